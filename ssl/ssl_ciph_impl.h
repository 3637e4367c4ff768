// The cipher and digest implementations of a context's suites: one fetched
// cipher per cipher bit and one digest per digest index, and the suite bits
// the context cannot use because its providers lack the implementation.
#ifndef KOVREL_SSL_CIPH_IMPL_H
#define KOVREL_SSL_CIPH_IMPL_H

#include "ssl_ciph.h"

#include <kovrel/evp.h>

struct ssl_ctx_st;
struct ssl_session_st;

// Fills the context's cipher and digest implementations, MAC key types and
// sizes and disabled suite bits at its creation: 1, or 0 when a digest
// reports a size of 0 or less (nothing is kept then).  Missing
// implementations never fail; they only disable bits.  Errors of the
// fetches are discarded.
int ssl_load_cipher_implementations(struct ssl_ctx_st *ctx);

// The context's digest at an index 0..14, else null (no new reference).
const EVP_MD *ssl_md_by_index(const struct ssl_ctx_st *ctx, int index);
// The digest table index of a digest's object number, or -1.
int ssl_digest_index_by_nid(int nid);
// The cipher of a suite with a new reference (release with
// ssl_release_fetched_cipher);
// null and 1 when the suite's bit has no table entry; 0 when unavailable.
int ssl_tls13_cipher_impl(const struct ssl_ctx_st *ctx, const SSL_CIPHER_SUITE *c, const EVP_CIPHER **out);
// The MAC digest of a suite with a new reference; null and 1 for AEAD.
int ssl_tls13_digest_impl(const struct ssl_ctx_st *ctx, const SSL_CIPHER_SUITE *c, const EVP_MD **out, int *mac_type,
                          size_t *mac_size);
// Per-record expansion of a suite at a protocol version (the DTLS MTU
// computation); 0 when it cannot be told.
int ssl_suite_record_overhead(const SSL_CIPHER_SUITE *c, int version, size_t *mac, size_t *padding, size_t *block,
                              size_t *explicit_overhead);
// Whether the built-in certificate kind of a key slot is unusable here.
int ssl_cert_kind_is_disabled(const struct ssl_ctx_st *ctx, size_t index);
bool ssl_cipher_is_aead(const EVP_CIPHER *cipher);

// The implementations of a session's suite from the context's, each with a
// new reference: the cipher (and, when rn_enc is given, the DTLS 1.3
// record-number cipher), the MAC digest with its key type and secret size
// (none for AEAD suites); a CBC or stream cipher with HMAC becomes the
// provider's combined implementation when there is one, unless
// encrypt-then-MAC is in use.  Compression is always none.  0 when an
// implementation is missing; nothing raised.
int ssl_session_cipher_impls(struct ssl_ctx_st *ctx, const struct ssl_session_st *s, const EVP_CIPHER **rn_enc,
                             const EVP_CIPHER **enc, const EVP_MD **md, int *mac_pkey_type, size_t *mac_secret_size,
                             const SSL_COMP **comp, int use_etm);
// The record-number cipher of a suite (new reference); null and 1 when
// its bits have no table entry, 0 for a cipher without one.
int ssl_header_protection_cipher(struct ssl_ctx_st *ctx, const SSL_CIPHER_SUITE *c, const EVP_CIPHER **out);

// Fetches a cipher for TLS records: null when it cannot be fetched or
// reports itself decrypt-only; errors of the fetch are discarded.
EVP_CIPHER *ssl_fetch_cipher_for_tls(KVRL_LIB_CTX *libctx, const char *name, const char *propq);
// Release and take a reference only on provider-fetched objects; built-in
// descriptors are left alone (holding one answers 1).
void ssl_release_fetched_cipher(const EVP_CIPHER *cipher);
void ssl_release_fetched_md(const EVP_MD *md);
int ssl_hold_fetched_cipher(const EVP_CIPHER *cipher);
int ssl_hold_fetched_md(const EVP_MD *md);

#endif
