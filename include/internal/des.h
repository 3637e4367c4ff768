// DES (FIPS 46-3), triple DES (EDE) and DESX, with the key schedule.
//
// Blocks handed to the block functions are two 32-bit words, word 0 from
// bytes 0-3 and word 1 from bytes 4-7, each little-endian (first byte in
// the low eight bits).  Every caller converts this way.  No key check of
// any kind is made: keys of wrong parity and the weak and semi-weak keys
// are scheduled like any other.
#pragma once

#include <kovrel/des.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Key schedule of 8 key bytes; the parity bits (low bit of each byte) are
// ignored.
void kvrl_des_set_key_unchecked(const unsigned char key[8], DES_KEY *ks);
// Sets the low bit of each key byte so that every byte has odd parity.
void kvrl_des_set_odd_parity(unsigned char key[8]);

// Block functions, in place.  enc non-zero encrypts.  encrypt2 is the 16
// rounds without the initial and final permutations (for triple DES).
void kvrl_des_encrypt1(uint32_t data[2], const DES_KEY *ks, int enc);
void kvrl_des_encrypt2(uint32_t data[2], const DES_KEY *ks, int enc);
void kvrl_des_encrypt3(uint32_t data[2], const DES_KEY *ks1, const DES_KEY *ks2, const DES_KEY *ks3);
void kvrl_des_decrypt3(uint32_t data[2], const DES_KEY *ks1, const DES_KEY *ks2, const DES_KEY *ks3);
void kvrl_des_ecb_encrypt(const unsigned char in[8], unsigned char out[8], const DES_KEY *ks, int enc);

// CBC routines: the IV buffer ends as the last ciphertext block.  When
// encrypting, a trailing partial block of 1 to 7 bytes is taken with zero
// bytes appended and written as a whole block, so out needs room for len
// rounded up to a multiple of 8; decryption runs over whole blocks (the
// callers pass nothing else).  in == out is allowed.
void kvrl_des_ncbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks,
                           unsigned char ivec[8], int enc);
void kvrl_des_ede3_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks1,
                               const DES_KEY *ks2, const DES_KEY *ks3, unsigned char ivec[8], int enc);
// DESX in CBC form: c = DES(p ^ inw ^ chain) ^ outw.
void kvrl_des_xcbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks,
                           unsigned char ivec[8], const unsigned char inw[8], const unsigned char outw[8], int enc);

// CFB with 64-bit feedback and OFB, byte by byte; *num is the position in
// the current keystream block (only its low three bits are read) and is
// stored back.
void kvrl_des_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks,
                            unsigned char ivec[8], int *num, int enc);
void kvrl_des_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks,
                            unsigned char ivec[8], int *num);
// CFB with a segment of numbits (1 to 64; anything else does nothing) over
// whole segments of ceil(numbits / 8) bytes; a shorter remainder is neither
// read nor written.  The register is written back to ivec.
void kvrl_des_cfb_encrypt(const unsigned char *in, unsigned char *out, int numbits, size_t len, const DES_KEY *ks,
                          unsigned char ivec[8], int enc);

// Triple DES (EDE with ks1, ks2, ks3) in the same forms: one block, CFB and
// OFB with 64-bit feedback, and CFB with a numbits segment.
void kvrl_des_ecb3_encrypt(const unsigned char in[8], unsigned char out[8], const DES_KEY *ks1, const DES_KEY *ks2,
                           const DES_KEY *ks3, int enc);
void kvrl_des_ede3_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks1,
                                 const DES_KEY *ks2, const DES_KEY *ks3, unsigned char ivec[8], int *num, int enc);
void kvrl_des_ede3_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const DES_KEY *ks1,
                                 const DES_KEY *ks2, const DES_KEY *ks3, unsigned char ivec[8], int *num);
void kvrl_des_ede3_cfb_encrypt(const unsigned char *in, unsigned char *out, int numbits, size_t len, const DES_KEY *ks1,
                               const DES_KEY *ks2, const DES_KEY *ks3, unsigned char ivec[8], int enc);

// "des(long)", from a per-opener buffer.
const char *kvrl_des_options(void);

}  // extern "C"
