// Test support for the Edwards and Montgomery curves: byte strings, a
// seeded random source whose seed a failure prints, and a plain big-number
// model (little-endian integers through BIGNUM) of the field and scalar
// formulas.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/bn.h>

#include "internal/mem.h"
#include "test/support/json.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kvrl_test {

using Bytes = std::vector<uint8_t>;

// Random bytes from a seed that the test prints when it fails.
class Random {
  public:
    explicit Random(uint32_t seed = std::random_device{}()) : seed_(seed), gen_(seed) {}
    uint32_t seed() const { return seed_; }
    Bytes bytes(size_t n) {
        Bytes b(n);
        for (uint8_t &x : b) {
            x = static_cast<uint8_t>(gen_());
        }
        return b;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(gen_() % n); }

  private:
    uint32_t seed_;
    std::mt19937 gen_;
};

using Number = kvrl::Owned<BIGNUM, BN_free>;
using NumberCtx = kvrl::Owned<BN_CTX, BN_CTX_free>;

inline Number le_number(const uint8_t *p, size_t n) { return Number(BN_lebin2bn(p, static_cast<int>(n), nullptr)); }
inline Number le_number(const Bytes &b) { return le_number(b.data(), b.size()); }
inline Number dec_number(const char *dec) {
    BIGNUM *r = nullptr;
    BN_dec2bn(&r, dec);
    return Number(r);
}
inline Bytes le_bytes(const BIGNUM *a, size_t n) {
    Bytes b(n);
    EXPECT_EQ(BN_bn2lebinpad(a, b.data(), static_cast<int>(n)), static_cast<int>(n));
    return b;
}
// 2^k - c.
inline Number power_minus(int k, BN_ULONG c) {
    Number r(BN_new());
    BN_set_bit(r.get(), k);
    BN_sub_word(r.get(), c);
    return r;
}
// x mod m as n little-endian bytes.
inline Bytes le_mod(const BIGNUM *x, const BIGNUM *m, size_t n) {
    NumberCtx ctx(BN_CTX_new());
    Number r(BN_new());
    EXPECT_TRUE(BN_nnmod(r.get(), x, m, ctx.get()));
    return le_bytes(r.get(), n);
}

inline Bytes hex(const std::string &h) { return from_hex(h); }

}  // namespace kvrl_test
