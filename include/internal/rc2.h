// RC2 (RFC 2268): key schedule, block functions and the byte-oriented mode
// routines (ECB, CBC with IV update, CFB-64 and OFB with a position
// counter).  Blocks are two 32-bit words from bytes 0-3 and 4-7, read
// little-endian.
#pragma once

#include <kovrel/rc2.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Key schedule from len key bytes (cut to 128) limited to bits effective
// key bits (below 1 or above 1024 taken as 1024).  A null key or a length
// below 1 (no key bytes to expand from) leaves the record as it was.
void kvrl_rc2_set_key(RC2_KEY *key, int len, const unsigned char *data, int bits);

// Block functions, in place.
void kvrl_rc2_encrypt(uint32_t data[2], const RC2_KEY *key);
void kvrl_rc2_decrypt(uint32_t data[2], const RC2_KEY *key);

// CFB and OFB always use the encryption function.
void kvrl_rc2_ecb_encrypt(const unsigned char in[8], unsigned char out[8], const RC2_KEY *key, int enc);
// CBC, the IV buffer ending as the last ciphertext block; when encrypting,
// a trailing partial block of 1 to 7 bytes is taken with zero bytes
// appended and written whole (out needs room for len rounded up to 8);
// decryption runs over whole blocks.  in == out is allowed.
void kvrl_rc2_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const RC2_KEY *key,
                          unsigned char ivec[8], int enc);
// Byte by byte; only the low three bits of *num are read, the final
// position is stored back.
void kvrl_rc2_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const RC2_KEY *key,
                            unsigned char ivec[8], int *num, int enc);
void kvrl_rc2_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const RC2_KEY *key,
                            unsigned char ivec[8], int *num);

}  // extern "C"
