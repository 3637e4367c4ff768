// Test support for SM2 signatures and encryption through EVP: the key of
// the worked examples of GB/T 32918.5-2017 (appendices A and C, on the
// recommended SM2 curve: one private key serves both), their nonce k, and
// a random source that hands k out.
#pragma once

#include "test/providers/implementations/ec_support.h"

#include "internal/bn.h"

#include <cstring>
#include <string>

namespace kvrl_test::sm2 {

using namespace kvrl_test::ec;

constexpr const char *kD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
constexpr const char *kX = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
constexpr const char *kY = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
constexpr const char *kK = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";

// The examples' key as an SM2 key (pair or public only).
inline Key standard_key(bool with_private = true) {
    return ec_key("SM2", uncompressed(kX, kY, 32), with_private ? kD : "", "SM2");
}

inline Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// Every draw of random bytes gets the low bytes of 00 || k, repeated: a
// range draw below the 256-bit order takes 33 bytes and masks the top one
// away, so the nonce is k (the ladder's blinding draws get the same bytes,
// which changes nothing of its result).
inline int standard_k(KVRL_LIB_CTX *, int, unsigned char *buf, size_t len, unsigned int) {
    Bytes k = from_hex(kK);
    k.insert(k.begin(), 0);
    for (size_t i = 0; i < len; ++i) {
        buf[len - 1 - i] = k[k.size() - 1 - i % k.size()];
    }
    return 1;
}

// Runs body with the nonce fixed to k.
template <class F>
auto with_standard_k(F body) {
    struct Restore {
        ~Restore() { kvrl_bn_set_sources(nullptr, nullptr); }
    } restore;
    kvrl_bn_set_sources(standard_k, nullptr);
    return body();
}

}  // namespace kvrl_test::sm2
