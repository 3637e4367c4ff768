// ChaCha20 over the generic stream path: the record that ChaCha20-Poly1305
// embeds as its keystream generator.
#pragma once

#include "ciphercommon.h"

#include <cstdint>

struct PROV_CHACHA20_CTX {
    PROV_CIPHER_CTX base;
    alignas(8) uint32_t key[8];  // the key as little-endian words
    uint32_t counter[4];         // block counter, then the nonce
    unsigned char buf[64];       // the keystream block in use
    uint32_t buf_used;           // bytes of buf used up; 0: none pending
};

extern "C" {
void kvrl_chacha20_initctx(PROV_CHACHA20_CTX *ctx);
int kvrl_chacha20_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                        const KVRL_PARAM params[]);
int kvrl_chacha20_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                        const KVRL_PARAM params[]);
}
