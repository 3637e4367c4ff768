// Shared helpers of the parameter tests: the error queue as a list of
// codes, and integers in native byte order from big-endian text.
#pragma once

#include "test/support/json.h"

#include <gtest/gtest.h>

#include <kovrel/bn.h>
#include <kovrel/err.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace params_test {

// Takes every record off the calling thread's queue, oldest first.
inline std::vector<uint32_t> drain_errors() {
    std::vector<uint32_t> codes;
    for (uint32_t c; (c = ERR_take_oldest_code()) != 0;) {
        codes.push_back(c);
    }
    return codes;
}

// The one code a failure should have raised (library 15).
inline std::vector<uint32_t> crypto_error(int reason) { return {ERR_PACK(ERR_LIB_CRYPTO, reason)}; }

// Big-endian hexadecimal text as a native-order integer of its width.
inline std::vector<uint8_t> native_from_be(const std::string &hex) {
    std::vector<uint8_t> v = kvrl_test::from_hex(hex);
    if constexpr (std::endian::native == std::endian::little) {
        std::reverse(v.begin(), v.end());
    }
    return v;
}

// A native-order integer as big-endian hexadecimal text.
inline std::string be_from_native(const void *p, size_t n) {
    std::vector<uint8_t> v(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    if constexpr (std::endian::native == std::endian::little) {
        std::reverse(v.begin(), v.end());
    }
    return kvrl_test::to_hex(v);
}

// A number owned by the test.
struct Bn {
    BIGNUM *p = nullptr;
    explicit Bn(const char *hex) { EXPECT_NE(0, BN_hex2bn(&p, hex)) << hex; }
    Bn() : p(BN_new()) {}
    ~Bn() { BN_free(p); }
    Bn(const Bn &) = delete;
    Bn &operator=(const Bn &) = delete;
    std::string hex() const {
        char *h = BN_bn2hex(p);
        std::string s = h != nullptr ? h : "null";
        CRYPTO_mem_release(h, __FILE__, __LINE__);
        return s;
    }
};

}  // namespace params_test
