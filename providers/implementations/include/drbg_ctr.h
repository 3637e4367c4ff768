// The CTR_DRBG mechanism's record, for the generator and for the tests
// that set its counter.
#pragma once

#include "internal/aes.h"

#include <cstddef>

namespace kvrl::drbg {

constexpr size_t kBlock = 16;
constexpr size_t kMaxKey = 32;
constexpr size_t kMaxSeed = kMaxKey + kBlock;
constexpr size_t kMaxRequest = 65536;  // bytes per request

struct CtrState {
    const kvrl::aes::Form *form;
    AES_KEY ks;     // K's schedule
    AES_KEY df_ks;  // the derivation function's fixed key
    size_t keylen;  // 0 until a cipher is set
    int use_df;
    unsigned char K[kMaxKey];
    unsigned char V[kBlock];
    unsigned char KX[kMaxSeed];
    char name[12];  // "AES-nnn-CTR"
};

}  // namespace kvrl::drbg
