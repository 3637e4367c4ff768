// SM4 (GB/T 32907-2016).  Bytes map to words big-endian; the block
// functions read all 16 input bytes before writing, so in == out is
// allowed.
#pragma once

#include <kovrel/sm4.h>

extern "C" {

// Always returns 1.
int kvrl_sm4_set_key(const unsigned char key[16], SM4_KEY *ks);
void kvrl_sm4_encrypt(const unsigned char in[16], unsigned char out[16], const SM4_KEY *ks);
void kvrl_sm4_decrypt(const unsigned char in[16], unsigned char out[16], const SM4_KEY *ks);

}  // extern "C"
