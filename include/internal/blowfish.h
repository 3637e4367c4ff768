// Blowfish: key schedule, block functions and the byte-oriented mode
// routines (ECB, CBC with IV update, CFB-64 and OFB with a position
// counter).  Blocks are two 32-bit words from bytes 0-3 and 4-7, read
// big-endian.
#pragma once

#include <kovrel/blowfish.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Key schedule from len key bytes, used cyclically; a length above 72 is
// cut to 72.  A null key or a length below 1 (no key bytes to cycle
// through) leaves the record as it was.
void kvrl_bf_set_key(BF_KEY *key, int len, const unsigned char *data);

// Block functions, in place.
void kvrl_bf_encrypt(uint32_t data[2], const BF_KEY *key);
void kvrl_bf_decrypt(uint32_t data[2], const BF_KEY *key);

// CFB and OFB always use the encryption function.
void kvrl_bf_ecb_encrypt(const unsigned char in[8], unsigned char out[8], const BF_KEY *key, int enc);
// CBC, the IV buffer ending as the last ciphertext block; when encrypting,
// a trailing partial block of 1 to 7 bytes is taken with zero bytes
// appended and written whole (out needs room for len rounded up to 8);
// decryption runs over whole blocks.  in == out is allowed.
void kvrl_bf_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const BF_KEY *key,
                         unsigned char ivec[8], int enc);
// Byte by byte; only the low three bits of *num are read, the final
// position is stored back.
void kvrl_bf_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const BF_KEY *key,
                           unsigned char ivec[8], int *num, int enc);
void kvrl_bf_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const BF_KEY *key,
                           unsigned char ivec[8], int *num);
// "blowfish(ptr)".
const char *kvrl_bf_options(void);

}  // extern "C"
