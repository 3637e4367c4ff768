// Helpers shared by the built-in providers and their implementations: the
// provider-side context, configuration parameters read from the core, the
// default provider's capability lists, the seeding upcalls, the filtering
// of algorithm tables by availability, provider-side BIOs over the core's
// BIOs, holders of a fetched cipher or digest, MAC-context loading and two
// byte helpers.
//
// Every upcall is the core's function as the core's table gave it: called
// through the callback bridge, so a table of entries (an application's
// core, were a built-in provider ever loaded from one) works as well.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/core.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include <cstddef>

using kvrl_core_get_params_fn = int (*)(const KVRL_CORE_HANDLE *handle, KVRL_PARAM params[]);

// What every implementation of a built-in provider receives.
struct PROV_CTX {
    const KVRL_CORE_HANDLE *handle;
    KVRL_LIB_CTX *libctx;
    BIO_METHOD *corebiometh;
    kvrl_core_get_params_fn core_get_params;
};

PROV_CTX *kvrl_prov_ctx_new(void);
void kvrl_prov_ctx_release(PROV_CTX *ctx);
void kvrl_prov_ctx_attach_libctx(PROV_CTX *ctx, KVRL_LIB_CTX *libctx);
void kvrl_prov_ctx_attach_handle(PROV_CTX *ctx, const KVRL_CORE_HANDLE *handle);
void kvrl_prov_ctx_attach_core_bio_method(PROV_CTX *ctx, BIO_METHOD *method);
void kvrl_prov_ctx_attach_get_params(PROV_CTX *ctx, kvrl_core_get_params_fn fn);
KVRL_LIB_CTX *kvrl_prov_ctx_get0_libctx(const PROV_CTX *ctx);
const KVRL_CORE_HANDLE *kvrl_prov_ctx_handle(const PROV_CTX *ctx);
BIO_METHOD *kvrl_prov_ctx_core_bio_method(const PROV_CTX *ctx);
kvrl_core_get_params_fn kvrl_prov_ctx_get_params_fn(const PROV_CTX *ctx);

// A configuration parameter of the provider, as the core holds it, or dflt.
const char *kvrl_prov_ctx_get_param(const PROV_CTX *ctx, const char *name, const char *dflt);
// The same read as a flag ("1", "yes", "true", "on" / "0", "no", "false",
// "off", letter case ignored), or dflt.
int kvrl_prov_ctx_get_bool_param(const PROV_CTX *ctx, const char *name, int dflt);

// The default provider's capabilities: "TLS-GROUP" and "TLS-SIGALG" (letter
// case ignored), one parameter array per record handed to cb in table
// order; 0 when cb answers 0 or for any other name.
int kvrl_prov_list_capabilities(void *provctx, const char *capability, KVRL_CALLBACK cb, void *arg);

// The seeding upcalls of the core's table (identifiers 96 to 99 and 101 to
// 104), kept per opener.  1, or 0 when the table offers a function other
// than the one already known for an identifier.
int kvrl_prov_seeding_upcalls_take(const KVRL_DISPATCH *in);
size_t kvrl_prov_entropy_request(const PROV_CTX *ctx, unsigned char **pout, int entropy, size_t min_len,
                                 size_t max_len);
void kvrl_prov_entropy_release(const PROV_CTX *ctx, unsigned char *buf, size_t len);
size_t kvrl_prov_nonce_request(const PROV_CTX *ctx, unsigned char **pout, size_t min_len, size_t max_len,
                               const void *salt, size_t salt_len);
void kvrl_prov_nonce_release(const PROV_CTX *ctx, unsigned char *buf, size_t len);

// An algorithm entry with the test that says whether it may be offered.
struct KVRL_CAPABLE_ALGORITHM {
    KVRL_ALGORITHM alg;
    int (*capable)(void);  // null: always
};
// Copies, in order, the entries whose test passes into out (which has room
// for all of them and the end entry), then the end entry; nothing when out
// already holds entries.
void kvrl_prov_filter_capable_algorithms(const KVRL_CAPABLE_ALGORITHM *in, KVRL_ALGORITHM *out);

// The core BIO upcalls of the built-in providers (identifiers 40 to 46 and
// 48 to 50), kept per opener; the first table stored stays.  1.
int kvrl_prov_take_bio_upcalls(const KVRL_DISPATCH *in);
KVRL_CORE_BIO *kvrl_prov_upcall_new_file(const char *filename, const char *mode);
KVRL_CORE_BIO *kvrl_prov_upcall_new_membuf(const void *buf, int len);
int kvrl_prov_upcall_read_ex(KVRL_CORE_BIO *bio, void *data, size_t len, size_t *read);
int kvrl_prov_upcall_write_ex(KVRL_CORE_BIO *bio, const void *data, size_t len, size_t *written);
int kvrl_prov_upcall_gets(KVRL_CORE_BIO *bio, char *buf, int size);
int kvrl_prov_upcall_puts(KVRL_CORE_BIO *bio, const char *text);
int kvrl_prov_upcall_ctrl(KVRL_CORE_BIO *bio, int cmd, long num, void *ptr);
int kvrl_prov_upcall_up_ref(KVRL_CORE_BIO *bio);
int kvrl_prov_upcall_free(KVRL_CORE_BIO *bio);
int kvrl_prov_upcall_vprintf(KVRL_CORE_BIO *bio, const char *fmt, va_list args);
// The run-time method "BIO to Core filter" over the upcalls, or null.
BIO_METHOD *kvrl_prov_make_core_bio_method(void);
// A BIO of the provider's core BIO method over a core BIO, or null.
BIO *kvrl_bio_new_from_core_bio(const PROV_CTX *ctx, KVRL_CORE_BIO *corebio);
int kvrl_prov_core_bio_printf(KVRL_CORE_BIO *bio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A copy of len bytes of src (null src: null and 0) into *dst and *dst_len.
int kvrl_prov_memdup(const void *src, size_t len, unsigned char **dst, size_t *dst_len);
// Fills a cipher's partial block from the input; the whole-block bytes
// left in the input.
size_t kvrl_cipher_fillblock(unsigned char *buf, size_t *buflen, size_t blocksize, const unsigned char **in,
                             size_t *inlen);

// A cipher or digest an implementation uses underneath (a KDF's, a MAC's):
// the one in use and, when the holder fetched it, the same pointer holding
// the fetch's reference.
struct PROV_CIPHER {
    const EVP_CIPHER *cipher;
    EVP_CIPHER *alloc_cipher;
};
struct PROV_DIGEST {
    const EVP_MD *md;
    EVP_MD *alloc_md;
};

void kvrl_prov_cipher_reset(PROV_CIPHER *pc);
int kvrl_prov_cipher_copy(PROV_CIPHER *dst, const PROV_CIPHER *src);
const EVP_CIPHER *kvrl_prov_cipher_cipher(const PROV_CIPHER *pc);
// From the entries a caller located (a "cipher" or "digest" name and a
// "properties" query, each may be null): 1 with nothing to change or after
// a fetch, 0 for an entry that is no UTF-8 text or a failed fetch.
int kvrl_prov_cipher_load_from_params(PROV_CIPHER *pc, const KVRL_PARAM *name, const KVRL_PARAM *propq,
                                      KVRL_LIB_CTX *libctx);
void kvrl_prov_digest_reset(PROV_DIGEST *pd);
int kvrl_prov_digest_copy(PROV_DIGEST *dst, const PROV_DIGEST *src);
const EVP_MD *kvrl_prov_digest_md(const PROV_DIGEST *pd);
const EVP_MD *kvrl_prov_digest_fetch(PROV_DIGEST *pd, KVRL_LIB_CTX *libctx, const char *name, const char *propq);
// Takes over md's reference.
void kvrl_prov_digest_set_md(PROV_DIGEST *pd, EVP_MD *md);
int kvrl_prov_digest_load_from_params(PROV_DIGEST *pd, const KVRL_PARAM *name, const KVRL_PARAM *propq,
                                      KVRL_LIB_CTX *libctx);

// Sets "digest", "cipher" and "properties" (each when given) and the extra
// parameters on a MAC context: EVP_MAC_CTX_set_params's answer.
int kvrl_prov_macctx_set_names(EVP_MAC_CTX *macctx, const char *cipher, const char *digest, const char *propq,
                               const KVRL_PARAM extra[]);
// Makes *macctx for the MAC named (by macname, else its entry) and sets its
// cipher and digest (given names win over entries); 1 also when there is
// nothing to do, 0 on a bad entry or failure (then *macctx is freed).
int kvrl_prov_macctx_load_from_params(EVP_MAC_CTX **macctx, const KVRL_PARAM *mac_entry, const KVRL_PARAM *cipher_entry,
                                      const KVRL_PARAM *digest_entry, const KVRL_PARAM *propq_entry,
                                      const char *macname, const char *ciphername, const char *mdname,
                                      KVRL_LIB_CTX *libctx);
