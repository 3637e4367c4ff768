// The CTR_DRBG mechanism's record, for the generator and for the tests
// that set its counter.
#pragma once

#include <kovrel/evp.h>

#include <cstddef>

namespace kvrl::drbg {

constexpr size_t kBlock = 16;
constexpr size_t kMaxKey = 32;
constexpr size_t kMaxSeed = kMaxKey + kBlock;
constexpr size_t kMaxRequest = 65536;  // bytes per request

}  // namespace kvrl::drbg

struct PROV_DRBG_CTR {
    EVP_CIPHER_CTX *ctx_ecb;  // keyed with K: the update step
    EVP_CIPHER_CTX *ctx_ctr;  // keyed with K: output generation
    EVP_CIPHER_CTX *ctx_df;   // keyed with the derivation function's constant key
    EVP_CIPHER *cipher_ecb;
    EVP_CIPHER *cipher_ctr;
    size_t keylen;  // 0 until a cipher is set
    int use_df;
    unsigned char K[kvrl::drbg::kMaxKey];
    unsigned char V[kvrl::drbg::kBlock];
    unsigned char bltmp[kvrl::drbg::kBlock];  // the derivation function's staged input
    size_t bltmp_pos;
    unsigned char KX[kvrl::drbg::kMaxSeed];  // derivation output and BCC chaining values
};
