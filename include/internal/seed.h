// SEED (RFC 4269).  Bytes map to words big-endian; the block functions
// read all 16 input bytes before writing, so in == out is allowed.
#pragma once

#include <kovrel/seed.h>

#include <cstddef>

extern "C" {

void kvrl_seed_set_key(const unsigned char key[16], SEED_KEY *ks);
void kvrl_seed_encrypt(const unsigned char in[16], unsigned char out[16], const SEED_KEY *ks);
void kvrl_seed_decrypt(const unsigned char in[16], unsigned char out[16], const SEED_KEY *ks);
// kvrl_seed_encrypt with a non-zero enc, else kvrl_seed_decrypt.
void kvrl_seed_ecb_encrypt(const unsigned char in[16], unsigned char out[16], const SEED_KEY *ks, int enc);

// The byte-oriented modes over the generic ones; in == out is allowed.
//
// CBC with the IV buffer updated to the last ciphertext block (enc
// non-zero encrypts).  Whole blocks only: a length that is not a multiple
// of 16 (or 0) reads and writes nothing.
void kvrl_seed_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const SEED_KEY *ks,
                           unsigned char ivec[16], int enc);
// CFB with 128-bit feedback and OFB, with *num the position in the current
// keystream block, carried from call to call; both run the encryption
// function in either direction.  A negative *num is set to -1 and nothing
// else happens.
void kvrl_seed_cfb128_encrypt(const unsigned char *in, unsigned char *out, size_t len, const SEED_KEY *ks,
                              unsigned char ivec[16], int *num, int enc);
void kvrl_seed_ofb128_encrypt(const unsigned char *in, unsigned char *out, size_t len, const SEED_KEY *ks,
                              unsigned char ivec[16], int *num);

}  // extern "C"
