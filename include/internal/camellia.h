// Camellia (RFC 3713).  Bytes map to words big-endian; the block functions
// read all 16 input bytes before writing, so in == out is allowed.
#pragma once

#include <kovrel/camellia.h>

#include <cstddef>

extern "C" {

// bits: 128, 192 or 256.  Returns 0, -1 for a null key or record, -2 for
// another length.
int kvrl_camellia_set_key(const unsigned char *user_key, int bits, CAMELLIA_KEY *key);
void kvrl_camellia_encrypt(const unsigned char in[16], unsigned char out[16], const CAMELLIA_KEY *key);
void kvrl_camellia_decrypt(const unsigned char in[16], unsigned char out[16], const CAMELLIA_KEY *key);
// CBC with the IV buffer updated to the last ciphertext block: encryption
// with a non-zero enc, else decryption, both from the one key record.  It
// has the form of a cbc128_f, so key is a CAMELLIA_KEY.  Whole blocks
// only: a length that is not a multiple of 16 (or 0) reads and writes
// nothing.  in == out is allowed; other overlaps are not.
void kvrl_camellia_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                               unsigned char ivec[16], int enc);

}  // extern "C"
