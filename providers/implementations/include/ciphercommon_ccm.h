// The CCM engine (RFC 3610, SP 800-38C) of the providers' CCM ciphers.  CCM
// needs the message length before any data, so a message is one update.
// The TLS record mode: a 4-byte fixed nonce part ("tlsivfixed"), the
// 13-byte header per record ("tlsaad"), then one record per update laid out
// as explicit nonce (8), payload, tag (M).
#pragma once

#include "ciphercommon.h"

#include <kovrel/modes.h>

struct prov_ccm_hw_st;
using PROV_CCM_HW = prov_ccm_hw_st;

struct PROV_CCM_CTX {
    unsigned int encrypting : 1;
    unsigned int key_set : 1;
    unsigned int iv_set : 1;
    unsigned int tag_set : 1;
    unsigned int len_set : 1;
    size_t l;  // size of the length field, 2 to 8; the nonce is 15 - l bytes
    size_t m;  // tag length: even, 4 to 16
    size_t key_len;
    size_t tls_aad_len;  // all ones, or 13 while a TLS header is stored
    size_t tls_aad_pad_sz;
    unsigned char iv[16];
    unsigned char buf[16];  // expected tag, or the stored TLS header
    CCM128_CONTEXT ccm;
    ccm128_f ccm_stream_fn;
    const PROV_CCM_HW *hw;
};

struct prov_ccm_hw_st {
    int (*setkey)(PROV_CCM_CTX *ctx, const unsigned char *key, size_t keylen);
    int (*setiv)(PROV_CCM_CTX *ctx, const unsigned char *nonce, size_t noncelen, size_t mlen);
    int (*setaad)(PROV_CCM_CTX *ctx, const unsigned char *aad, size_t aadlen);
    int (*auth_encrypt)(PROV_CCM_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len, unsigned char *tag,
                        size_t taglen);
    int (*auth_decrypt)(PROV_CCM_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len,
                        unsigned char *expected_tag, size_t taglen);
    int (*gettag)(PROV_CCM_CTX *ctx, unsigned char *tag, size_t taglen);
};

extern "C" {

void kvrl_ccm_initctx(PROV_CCM_CTX *ctx, size_t keybits, const PROV_CCM_HW *hw);
int kvrl_ccm_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                   const KVRL_PARAM params[]);
int kvrl_ccm_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                   const KVRL_PARAM params[]);
int kvrl_ccm_stream_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                           size_t inl);
int kvrl_ccm_stream_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize);
int kvrl_ccm_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl);
int kvrl_ccm_get_ctx_params(void *vctx, KVRL_PARAM params[]);
int kvrl_ccm_set_ctx_params(void *vctx, const KVRL_PARAM params[]);
const KVRL_PARAM *kvrl_ccm_gettable_ctx_params(void *cctx, void *provctx);
const KVRL_PARAM *kvrl_ccm_settable_ctx_params(void *cctx, void *provctx);

int kvrl_ccm_generic_setiv(PROV_CCM_CTX *ctx, const unsigned char *nonce, size_t nlen, size_t mlen);
int kvrl_ccm_generic_setaad(PROV_CCM_CTX *ctx, const unsigned char *aad, size_t alen);
int kvrl_ccm_generic_auth_encrypt(PROV_CCM_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len,
                                  unsigned char *tag, size_t taglen);
int kvrl_ccm_generic_auth_decrypt(PROV_CCM_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len,
                                  unsigned char *expected_tag, size_t taglen);
int kvrl_ccm_generic_gettag(PROV_CCM_CTX *ctx, unsigned char *tag, size_t taglen);

}  // extern "C"

// The engine's entries of a dispatch table, which a module completes with
// its algorithm's (kvrl::ciphers::algorithm).
inline constexpr kvrl::ciphers::Entries kCcmEntries =
    KVRL_CIPHER_ENTRIES(kvrl_ccm, kvrl_ccm_stream_update, kvrl_ccm_stream_final, kvrl_ccm_cipher);
