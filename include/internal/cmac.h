// CMAC (SP 800-38B) and SIV (RFC 5297) over envelope-layer contexts.
#pragma once

#include <kovrel/crypto.h>
#include <kovrel/modes.h>

#include <cstddef>
#include <cstdint>

// CMAC through an envelope cipher context that runs a CBC cipher with a
// zero IV, so that any provider cipher with a block of 8 or 16 bytes
// serves; the providers' CMAC MAC builds on it.  The chaining value is the
// cipher context's.
struct evp_cipher_ctx_st;
struct kvrl_param_st;
struct kvrl_cmac_ctx_st {
    evp_cipher_ctx_st *cctx;  // owned, encrypting in CBC mode
    unsigned char k1[32];
    unsigned char k2[32];
    unsigned char tbl[32];         // L during set-up, then the last processed ciphertext block
    unsigned char last_block[32];  // the pending last block
    int nlast_block;               // bytes in last_block; -1 while no key is set
};
typedef struct kvrl_cmac_ctx_st CMAC_CTX;

extern "C" {
CMAC_CTX *kvrl_cmac_ctx_new(void);
void kvrl_cmac_ctx_free(CMAC_CTX *ctx);
void kvrl_cmac_ctx_cleanup(CMAC_CTX *ctx);
evp_cipher_ctx_st *kvrl_cmac_ctx_get0_cipher_ctx(CMAC_CTX *ctx);
int kvrl_cmac_ctx_copy(CMAC_CTX *out, const CMAC_CTX *in);
// key and cipher may be null: a cipher alone sets it up without a key;
// neither with keylen 0 restarts the message under the same key.
int kvrl_cmac_init_ex(CMAC_CTX *ctx, const void *key, size_t keylen, const struct evp_cipher_st *cipher,
                      const struct kvrl_param_st *params);
// The same without parameters; 0 for a non-null reserved (no engines).
int kvrl_cmac_init(CMAC_CTX *ctx, const void *key, size_t keylen, const struct evp_cipher_st *cipher, void *reserved);
int kvrl_cmac_update(CMAC_CTX *ctx, const void *in, size_t len);
// Writes the MAC (block size bytes, also stored at outlen); out null: only the length.
int kvrl_cmac_final(CMAC_CTX *ctx, unsigned char *out, size_t *outlen);
int kvrl_cmac_resume(CMAC_CTX *ctx);
}

// SIV (RFC 5297) over envelope contexts: S2V over the "CMAC" MAC fetched
// from the caller's library context and query, keyed with K1 on the
// caller's CBC cipher, and the encryption on a counter-mode cipher context
// keyed with K2, so that any CBC and CTR ciphers of a provider serve.  One
// encryption or decryption per set-up unless the speed setting lifts the
// limit.
struct evp_mac_st;
struct evp_mac_ctx_st;
struct kvrl_siv128_ctx_st {
    unsigned char d[16];            // the S2V accumulator
    unsigned char tag[16];          // the synthetic IV
    evp_cipher_ctx_st *cipher_ctx;  // CTR under K2; owned
    evp_mac_st *mac;                // the fetched CMAC; one reference owned
    evp_mac_ctx_st *mac_ctx_init;   // CMAC under K1, never fed: each S2V step runs on a duplicate; owned
    int final_ret;                  // 0 after a successful operation, -1 otherwise
    int crypto_ok;                  // operations still allowed: 1 after set-up, -1 unlimited
};
typedef struct kvrl_siv128_ctx_st SIV128_CONTEXT;

extern "C" {
// key holds 2 * klen bytes: K1 (CMAC) then K2 (CTR).
int kvrl_siv128_init(SIV128_CONTEXT *ctx, const unsigned char *key, int klen, const struct evp_cipher_st *cbc,
                     const struct evp_cipher_st *ctr, KVRL_LIB_CTX *libctx, const char *propq);
SIV128_CONTEXT *kvrl_siv128_new(const unsigned char *key, int klen, const struct evp_cipher_st *cbc,
                                const struct evp_cipher_st *ctr, KVRL_LIB_CTX *libctx, const char *propq);
int kvrl_siv128_aad(SIV128_CONTEXT *ctx, const unsigned char *aad, size_t len);
int kvrl_siv128_encrypt(SIV128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len);
int kvrl_siv128_decrypt(SIV128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len);
int kvrl_siv128_set_tag(SIV128_CONTEXT *ctx, const unsigned char *tag, size_t len);
int kvrl_siv128_get_tag(SIV128_CONTEXT *ctx, unsigned char *tag, size_t len);
int kvrl_siv128_finish(SIV128_CONTEXT *ctx);
int kvrl_siv128_speed(SIV128_CONTEXT *ctx, int arg);
int kvrl_siv128_copy_ctx(SIV128_CONTEXT *dest, const SIV128_CONTEXT *src);
int kvrl_siv128_cleanup(SIV128_CONTEXT *ctx);
}
