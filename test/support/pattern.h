// Test data: n bytes of a fixed pseudo-random sequence, a different one
// for each seed.  Only for inputs whose expected results the test computes
// another way; never the source of a known answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvrl_test {

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto &b : v) {
        x = x * 1103515245u + 12345;
        b = static_cast<uint8_t>(x >> 23);
    }
    return v;
}

}  // namespace kvrl_test
