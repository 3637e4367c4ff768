// CAST-128 (RFC 2144): key schedule, block functions and the byte-oriented mode
// routines (ECB, CBC with IV update, CFB-64 and OFB with a position
// counter).  Blocks are two 32-bit words from bytes 0-3 and 4-7, read
// big-endian.
#pragma once

#include <kovrel/cast.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Key schedule: a length above 16 is cut to 16, the key padded with zero
// bytes to 16, a length below 1 gives the all-zero key.  Keys of at most
// 10 bytes (80 bits) run 12 rounds.
void kvrl_cast_set_key(CAST_KEY *key, int len, const unsigned char *data);

// Block functions, in place.
void kvrl_cast_encrypt(uint32_t data[2], const CAST_KEY *key);
void kvrl_cast_decrypt(uint32_t data[2], const CAST_KEY *key);

// CFB and OFB always use the encryption function.
void kvrl_cast_ecb_encrypt(const unsigned char in[8], unsigned char out[8], const CAST_KEY *key, int enc);
// CBC, the IV buffer ending as the last ciphertext block; when encrypting,
// a trailing partial block of 1 to 7 bytes is taken with zero bytes
// appended and written whole (out needs room for len rounded up to 8);
// decryption runs over whole blocks.  in == out is allowed.
void kvrl_cast_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const CAST_KEY *key,
                           unsigned char ivec[8], int enc);
// Byte by byte; only the low three bits of *num are read, the final
// position is stored back.
void kvrl_cast_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const CAST_KEY *key,
                             unsigned char ivec[8], int *num, int enc);
void kvrl_cast_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const CAST_KEY *key,
                             unsigned char ivec[8], int *num);

}  // extern "C"
