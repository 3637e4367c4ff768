// Camellia (RFC 3713).  Bytes map to words big-endian; the block functions
// read all 16 input bytes before writing, so in == out is allowed.
#pragma once

#include <kovrel/camellia.h>

extern "C" {

// bits: 128, 192 or 256.  Returns 0, -1 for a null key or record, -2 for
// another length.
int kvrl_camellia_set_key(const unsigned char *user_key, int bits, CAMELLIA_KEY *key);
void kvrl_camellia_encrypt(const unsigned char in[16], unsigned char out[16], const CAMELLIA_KEY *key);
void kvrl_camellia_decrypt(const unsigned char in[16], unsigned char out[16], const CAMELLIA_KEY *key);

}  // extern "C"
