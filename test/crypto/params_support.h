// Shared helpers of the parameter tests: the error queue as a list of
// codes, and integers in native byte order from big-endian text.
#pragma once

#include "test/support/json.h"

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

}  // namespace params_test
