// Whirlpool (ISO/IEC 10118-3:2004, the final version, 512-bit output) with
// a 256-bit length counter and an update that takes messages of any
// length in bits.
#pragma once

#include <cstddef>
#include <cstdint>

#define KVRL_WHIRLPOOL_DIGEST_LENGTH 64
#define KVRL_WHIRLPOOL_BBLOCK 512  // bits

typedef struct kvrl_whirlpool_ctx_st {
    uint64_t h[8];          // chaining value, row i big-endian in h[i]
    uint8_t block[64];      // pending bits from the most significant bit of byte 0
    uint32_t bit_fill;      // bits held in block, 0 to 511
    uint32_t bit_count[8];  // message length in bits, least significant word first
} WHIRLPOOL_CTX;

extern "C" {
// Zeroes the record; 1.
int kvrl_whirlpool_init(WHIRLPOOL_CTX *c);
// Feeds whole bytes; 1.
int kvrl_whirlpool_update(WHIRLPOOL_CTX *c, const void *data, size_t bytes);
// Feeds a bit string held right-aligned in ceil(bits / 8) bytes: when bits
// is not a multiple of 8 the first byte gives only its (bits mod 8) least
// significant bits; every later byte gives all 8, most significant first.
void kvrl_whirlpool_bit_update(WHIRLPOOL_CTX *c, const void *data, size_t bits);
// Writes the 64-byte digest and wipes the context (1); 0 for a null output.
int kvrl_whirlpool_final(uint8_t *out, WHIRLPOOL_CTX *c);
// The compression function over n 64-byte blocks.
void kvrl_whirlpool_block(WHIRLPOOL_CTX *c, const void *data, size_t n);
}
