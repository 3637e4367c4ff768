/*
 * Kovrel PKCS#12 (RFC 7292): password conversion to and from the
 * big-endian UTF-16 form with its two terminating zero bytes that the
 * PKCS#12 key derivation hashes, that derivation, the key generator of the
 * six PKCS#12 PBE algorithms of the PBE table, the container with its safes,
 * bags and attributes, its integrity MAC (classic and PBMAC1), and the
 * creation, parsing and re-keying of whole files.
 */
#ifndef KOVREL_PKCS12_H
#define KOVREL_PKCS12_H

#include <kovrel/evp.h>
#include <kovrel/pkcs7.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The purposes of the PKCS#12 key derivation: cipher key, IV, MAC key. */
#define PKCS12_KEY_ID 1
#define PKCS12_IV_ID 2
#define PKCS12_MAC_ID 3

/* The iteration count of encryption and MAC when a caller gives 0, and the
 * salt length of the PKCS#12 PBE algorithms. */
#define PKCS12_DEFAULT_ITER 2048
#define PKCS12_SALT_LEN 8

/* The records, read and changed through the calls below. */
typedef struct PKCS12_st PKCS12;
typedef struct PKCS12_MAC_DATA_st PKCS12_MAC_DATA;
typedef struct PKCS12_SAFEBAG_st PKCS12_SAFEBAG;
typedef struct PKCS12_BAGS_st PKCS12_BAGS;

/* The per-bag callback of PKCS12_create_ex2: -1 fails the creation, 0
 * drops the bag, any other value keeps it. */
typedef int (*PKCS12_create_cb)(PKCS12_SAFEBAG *bag, void *cbarg);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/pkcs12.h>

#endif
