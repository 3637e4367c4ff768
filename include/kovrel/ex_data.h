/*
 * Kovrel extra data: numbered pointer slots that the library's objects
 * carry for their users.  An application registers an index in a class of
 * objects, with callbacks that run in every object of that class when it
 * is made (new), copied (dup) and released (free); it then keeps its own
 * pointer in that slot of each object.
 */
#ifndef KOVREL_EX_DATA_H
#define KOVREL_EX_DATA_H

#include <kovrel/crypto.h>
#include <kovrel/stack.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The classes of objects.  Classes 10, 13, 15 and 16 take registrations,
 * but no object of the library belongs to them: an application may use
 * them for objects of its own (13 is meant for that). */
#define CRYPTO_EX_INDEX_SSL 0
#define CRYPTO_EX_INDEX_SSL_CTX 1
#define CRYPTO_EX_INDEX_SSL_SESSION 2
#define CRYPTO_EX_INDEX_X509 3
#define CRYPTO_EX_INDEX_X509_STORE 4
#define CRYPTO_EX_INDEX_X509_STORE_CTX 5
#define CRYPTO_EX_INDEX_DH 6
#define CRYPTO_EX_INDEX_DSA 7
#define CRYPTO_EX_INDEX_EC_KEY 8
#define CRYPTO_EX_INDEX_RSA 9
#define CRYPTO_EX_INDEX_UI 11
#define CRYPTO_EX_INDEX_BIO 12
#define CRYPTO_EX_INDEX_APP 13
#define CRYPTO_EX_INDEX_UI_METHOD 14
#define CRYPTO_EX_INDEX_EVP_PKEY 17
#define CRYPTO_EX_INDEX__COUNT 18

/* The extra data of one object: the library context whose registrations
 * apply (null: the default) and the slots (null until the first store).
 * An application that gives objects of its own extra data embeds one,
 * zeroed, and hands it to CRYPTO_ex_data_create. */
typedef struct kvrl_ex_data_st {
    KVRL_LIB_CTX *ctx;
    KOVREL_SK *sk;
} CRYPTO_EXTRA_DATA;

/* Called for an object of the class when it is made (ptr is null; the
 * callback usually stores its value with CRYPTO_set_ex_data) and when it
 * is released (ptr is the slot's value). */
typedef void (*CRYPTO_EX_new_fn)(void *parent, void *ptr, CRYPTO_EXTRA_DATA *ad, int idx, long argl, void *argp);
typedef void (*CRYPTO_EX_free_fn)(void *parent, void *ptr, CRYPTO_EXTRA_DATA *ad, int idx, long argl, void *argp);
/* Called when the extra data of from is copied to to: *from_d holds the
 * source's value and may be replaced by the value the copy gets.  0 stops
 * the copy. */
typedef int (*CRYPTO_EX_dup_fn)(CRYPTO_EXTRA_DATA *to, const CRYPTO_EXTRA_DATA *from, void **from_d, int idx, long argl,
                                void *argp);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ex_data.h>

#endif
