// RIPEMD-160 on the 64-byte-block scheme: five little-endian chaining
// words, a 20-byte digest.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct kvrl_ripemd160_ctx_st {
    uint32_t h[5];
    uint32_t bits_lo;
    uint32_t bits_hi;
    uint8_t block[64];
    uint32_t fill;
} RIPEMD160_CTX;

extern "C" {
// All return 1; the final wipes the buffered message bytes.
int kvrl_ripemd160_init(RIPEMD160_CTX *c);
int kvrl_ripemd160_update(RIPEMD160_CTX *c, const void *data, size_t len);
int kvrl_ripemd160_final(uint8_t *out, RIPEMD160_CTX *c);
void kvrl_ripemd160_block(RIPEMD160_CTX *c, const void *data, size_t n);
}
