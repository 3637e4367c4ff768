// SEED (RFC 4269).  Bytes map to words big-endian; the block functions
// read all 16 input bytes before writing, so in == out is allowed.
#pragma once

#include <kovrel/seed.h>

extern "C" {

void kvrl_seed_set_key(const unsigned char key[16], SEED_KEY *ks);
void kvrl_seed_encrypt(const unsigned char in[16], unsigned char out[16], const SEED_KEY *ks);
void kvrl_seed_decrypt(const unsigned char in[16], unsigned char out[16], const SEED_KEY *ks);
// kvrl_seed_encrypt with a non-zero enc, else kvrl_seed_decrypt.
void kvrl_seed_ecb_encrypt(const unsigned char in[16], unsigned char out[16], const SEED_KEY *ks, int enc);

}  // extern "C"
