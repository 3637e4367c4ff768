// The self-test of RFC 7693 appendix E, shared by the BLAKE2 digest and MAC
// tests: its deterministic input and, per family, the lengths it runs and
// the 32-byte hash over all its results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvrl_test {

inline std::vector<uint8_t> selftest_seq(size_t len, uint32_t seed) {
    std::vector<uint8_t> out(len);
    uint32_t a = 0xDEAD4BAD * seed, b = 1;
    for (size_t i = 0; i < len; ++i) {
        const uint32_t t = a + b;
        a = b;
        b = t;
        out[i] = static_cast<uint8_t>(t >> 24);
    }
    return out;
}

struct Blake2SelfTest {
    std::vector<size_t> md_lengths;
    std::vector<size_t> in_lengths;
    const char *grand;
};

inline const Blake2SelfTest kBlake2bSelfTest = {
    {20, 32, 48, 64}, {0, 3, 128, 129, 255, 1024}, "c23a7800d98123bd10f506c61e29da5603d763b8bbad2e737f5e765a7bccd475"};
inline const Blake2SelfTest kBlake2sSelfTest = {
    {16, 20, 28, 32}, {0, 3, 64, 65, 255, 1024}, "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe"};

}  // namespace kvrl_test
