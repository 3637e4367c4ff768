// The HMAC context (RFC 2104) over the library's digest contexts: the
// engine of the providers' HMAC and of the library's own keyed digests.
// It keeps no key bytes, only the digest states after the two pad blocks.
#pragma once

#include <kovrel/evp.h>

#include <cstddef>

// The largest digest block the context accepts.
constexpr size_t KVRL_HMAC_MAX_MD_CBLOCK = 144;

struct HMAC_CTX {
    const EVP_MD *md;    // borrowed; null until the first keyed init
    EVP_MD_CTX *md_ctx;  // the message
    EVP_MD_CTX *i_ctx;   // the state after the inner pad
    EVP_MD_CTX *o_ctx;   // the state after the outer pad
};

// Each returns 1 / 0 (null for the constructor) and raises nothing of its
// own; the digest layer's errors stay on the queue.
HMAC_CTX *kvrl_hmac_ctx_new(void);
int kvrl_hmac_ctx_reset(HMAC_CTX *ctx);
void kvrl_hmac_ctx_free(HMAC_CTX *ctx);
// A null key restarts the message under the key already set (same or null
// digest); reserved must be null.
int kvrl_hmac_init(HMAC_CTX *ctx, const void *key, int len, const EVP_MD *md, void *reserved);
int kvrl_hmac_init_with_reset(HMAC_CTX *ctx, const void *key, int len, const EVP_MD *md);
int kvrl_hmac_update(HMAC_CTX *ctx, const unsigned char *data, size_t len);
int kvrl_hmac_final(HMAC_CTX *ctx, unsigned char *md, unsigned int *len);
size_t kvrl_hmac_size(const HMAC_CTX *ctx);
int kvrl_hmac_ctx_copy(HMAC_CTX *dctx, HMAC_CTX *sctx);
void kvrl_hmac_ctx_set_flags(HMAC_CTX *ctx, unsigned long flags);
const EVP_MD *kvrl_hmac_ctx_get_md(const HMAC_CTX *ctx);
