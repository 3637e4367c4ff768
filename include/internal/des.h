// DES single-block function and key set-up, as MDC2 calls them.
//
// The block is two 32-bit words: word 0 from bytes 0-3 and word 1 from
// bytes 4-7, each little-endian.  The schedule holds the 16 round keys in
// encryption order, two words each, in the arrangement the block function
// reads.  The DES module provides these; MDC2 uses only what is here.
#pragma once

#include <cstdint>

typedef struct kvrl_des_key_st {
    uint32_t round_keys[16][2];
} DES_KEY;

#define KVRL_DES_ENCRYPT 1
#define KVRL_DES_DECRYPT 0

extern "C" {
// Sets the low bit of each of the 8 bytes so that every byte has odd parity.
void kvrl_des_set_odd_parity(uint8_t key[8]);
// The schedule of the 8 key bytes; parity bits ignored, no weak-key check.
void kvrl_des_set_key_unchecked(const uint8_t key[8], DES_KEY *ks);
// Full DES on the block in place; enc non-zero encrypts.
void kvrl_des_encrypt1(uint32_t data[2], const DES_KEY *ks, int enc);
}
