// SM3 (GB/T 32905-2016) on the 64-byte-block scheme: eight big-endian
// chaining words, a 32-byte digest.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct kvrl_sm3_ctx_st {
    uint32_t h[8];
    uint32_t bits_lo;
    uint32_t bits_hi;
    uint8_t block[64];
    uint32_t fill;
} SM3_CTX;

extern "C" {
// All return 1; the final wipes the buffered message bytes.
int kvrl_sm3_init(SM3_CTX *c);
int kvrl_sm3_update(SM3_CTX *c, const void *data, size_t len);
int kvrl_sm3_final(uint8_t *out, SM3_CTX *c);
void kvrl_sm3_block(SM3_CTX *c, const void *data, size_t n);
}
