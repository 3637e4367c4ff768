// MD4 (RFC 1320) on the 64-byte-block scheme: four little-endian chaining
// words, the bit count stored little-endian at final, a 16-byte digest.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct kvrl_md4_ctx_st {
    uint32_t h[4];
    uint32_t bits_lo;
    uint32_t bits_hi;
    uint8_t block[64];
    uint32_t fill;
} MD4_CTX;

extern "C" {
// All return 1; the final wipes the buffered message bytes.
int kvrl_md4_init(MD4_CTX *c);
int kvrl_md4_update(MD4_CTX *c, const void *data, size_t len);
int kvrl_md4_final(uint8_t *out, MD4_CTX *c);
// The RFC 1320 compression over n 64-byte blocks at any alignment.
void kvrl_md4_block(MD4_CTX *c, const void *data, size_t n);
}
