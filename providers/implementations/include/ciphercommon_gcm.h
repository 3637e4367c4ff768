// The GCM engine (SP 800-38D) of the providers' GCM ciphers: the context
// record a module begins its own with, the routine table it supplies, and
// the entries of its dispatch table.  Besides ordinary AEAD use (IV, AAD by
// update without output, data, tag) it has the TLS 1.2 record mode: a fixed
// IV part ("tlsivfixed"), the 13-byte header per record ("tlsaad"), then one
// record per update laid out as explicit nonce (8), payload, tag (16).
#pragma once

#include "ciphercommon.h"

#include <kovrel/modes.h>

inline constexpr size_t kGcmIvMax = 128;
inline constexpr size_t kGcmTagMax = 16;

enum GcmIvState : uint32_t { kIvUninit = 0, kIvBuffered = 1, kIvCopied = 2, kIvFinished = 3 };

struct prov_gcm_hw_st;
using PROV_GCM_HW = prov_gcm_hw_st;

struct PROV_GCM_CTX {
    uint32_t mode;
    size_t key_len;
    size_t iv_len;
    size_t tag_len;  // kUnset until a tag is given or an encryption is finalised
    size_t tls_aad_pad_sz;
    size_t tls_aad_len;  // kUnset, or 13 while a TLS header is stored
    uint64_t tls_enc_records;
    uint32_t iv_state;
    unsigned int encrypting : 1;
    unsigned int key_set : 1;
    unsigned int iv_gen_rand : 1;
    unsigned int iv_gen : 1;
    unsigned char iv[kGcmIvMax];
    unsigned char buf[16];  // the tag, or the stored TLS header
    KVRL_LIB_CTX *libctx;
    const PROV_GCM_HW *hw;
    GCM128_CONTEXT gcm;
    ctr128_f ctr_fn;
};

struct prov_gcm_hw_st {
    int (*setkey)(PROV_GCM_CTX *ctx, const unsigned char *key, size_t keylen);
    int (*setiv)(PROV_GCM_CTX *ctx, const unsigned char *iv, size_t ivlen);
    int (*aadupdate)(PROV_GCM_CTX *ctx, const unsigned char *aad, size_t aadlen);
    int (*cipherupdate)(PROV_GCM_CTX *ctx, const unsigned char *in, size_t len, unsigned char *out);
    int (*cipherfinal)(PROV_GCM_CTX *ctx, unsigned char *tag);
    int (*oneshot)(PROV_GCM_CTX *ctx, unsigned char *aad, size_t aad_len, const unsigned char *in, size_t in_len,
                   unsigned char *out, unsigned char *tag, size_t taglen);
};

extern "C" {

void kvrl_gcm_initctx(void *provctx, PROV_GCM_CTX *ctx, size_t keybits, const PROV_GCM_HW *hw);
int kvrl_gcm_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                   const KVRL_PARAM params[]);
int kvrl_gcm_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                   const KVRL_PARAM params[]);
int kvrl_gcm_stream_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                           size_t inl);
int kvrl_gcm_stream_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize);
int kvrl_gcm_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl);
int kvrl_gcm_get_ctx_params(void *vctx, KVRL_PARAM params[]);
int kvrl_gcm_set_ctx_params(void *vctx, const KVRL_PARAM params[]);
const KVRL_PARAM *kvrl_gcm_gettable_ctx_params(void *cctx, void *provctx);
const KVRL_PARAM *kvrl_gcm_settable_ctx_params(void *cctx, void *provctx);

// The generic routines of the table's slots 2 to 6 (slot 4 for ciphers
// without a counter routine).
int kvrl_gcm_setiv(PROV_GCM_CTX *ctx, const unsigned char *iv, size_t ivlen);
int kvrl_gcm_aad_update(PROV_GCM_CTX *ctx, const unsigned char *aad, size_t aadlen);
int kvrl_gcm_cipher_update(PROV_GCM_CTX *ctx, const unsigned char *in, size_t len, unsigned char *out);
int kvrl_gcm_cipher_final(PROV_GCM_CTX *ctx, unsigned char *tag);
int kvrl_gcm_one_shot(PROV_GCM_CTX *ctx, unsigned char *aad, size_t aad_len, const unsigned char *in, size_t in_len,
                      unsigned char *out, unsigned char *tag, size_t tag_len);

}  // extern "C"

// The engine's entries of a dispatch table, which a module completes with
// its algorithm's (kvrl::ciphers::algorithm).
inline constexpr kvrl::ciphers::Entries kGcmEntries =
    KVRL_CIPHER_ENTRIES(kvrl_gcm, kvrl_gcm_stream_update, kvrl_gcm_stream_final, kvrl_gcm_cipher);

namespace kvrl::ciphers {
// The tag lengths SP 800-38D allows: 4 and 8 (for restricted uses), 12 to 16.
constexpr bool gcm_tag_length_ok(size_t n) { return n == 4 || n == 8 || (n >= 12 && n <= 16); }
}  // namespace kvrl::ciphers
