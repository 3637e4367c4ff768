// ARIA (RFC 5794).  Bytes map to words big-endian; the block function reads
// all 16 input bytes before writing, so in == out is allowed.
#pragma once

#include <kovrel/aria.h>

extern "C" {

// bits: 128, 192 or 256.  Returns 0, -1 for a null key or record, -2 for
// another length (the record is then left as it was).
int kvrl_aria_set_encrypt_key(const unsigned char *user_key, int bits, ARIA_KEY *key);
// The decryption schedule: the same codes, then the encryption schedule
// turned around for kvrl_aria_encrypt to decrypt with.
int kvrl_aria_set_decrypt_key(const unsigned char *user_key, int bits, ARIA_KEY *key);
// The ARIA transform with whichever schedule the record holds.  It does
// nothing (the output is not written) for a null pointer or a record whose
// round count is not 12, 14 or 16.
void kvrl_aria_encrypt(const unsigned char in[16], unsigned char out[16], const ARIA_KEY *key);

}  // extern "C"
