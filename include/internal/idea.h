// IDEA: key schedule, block functions and the byte-oriented mode
// routines (ECB, CBC with IV update, CFB-64 and OFB with a position
// counter).  Blocks are two 32-bit words from bytes 0-3 and 4-7, read
// big-endian.
#pragma once

#include <kovrel/idea.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Encryption schedule of 16 key bytes, and the decryption schedule derived
// from an encryption schedule (ek and dk must be distinct records).
void kvrl_idea_set_encrypt_key(const unsigned char key[16], IDEA_KEY *ks);
void kvrl_idea_set_decrypt_key(const IDEA_KEY *ek, IDEA_KEY *dk);

// The block function, in place: encrypts with an encryption schedule and
// decrypts with a decryption schedule.
void kvrl_idea_encrypt(uint32_t data[2], const IDEA_KEY *ks);

// The direction comes from the schedule passed: ECB always runs the block
// function, CBC uses enc only for the chaining (pass the decryption
// schedule to decrypt); CFB and OFB take the encryption schedule in both
// directions.  A negative position counter makes CFB and OFB set it to -1
// and return without touching anything.
void kvrl_idea_ecb_encrypt(const unsigned char in[8], unsigned char out[8], const IDEA_KEY *ks);
// CBC, the IV buffer ending as the last ciphertext block; when encrypting,
// a trailing partial block of 1 to 7 bytes is taken with zero bytes
// appended and written whole (out needs room for len rounded up to 8);
// decryption runs over whole blocks.  in == out is allowed.
void kvrl_idea_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const IDEA_KEY *key,
                           unsigned char ivec[8], int enc);
// Byte by byte; only the low three bits of *num are read, the final
// position is stored back.
void kvrl_idea_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const IDEA_KEY *key,
                             unsigned char ivec[8], int *num, int enc);
void kvrl_idea_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const IDEA_KEY *key,
                             unsigned char ivec[8], int *num);
// "idea(int)".
const char *kvrl_idea_options(void);

}  // extern "C"
