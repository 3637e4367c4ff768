// RC2: the key rules (the RFC 2268 known answers and the mode routines are
// rows of test/crypto/block64_test.cpp).
#include "internal/rc2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Rc2, KeyRules) {
    Bytes key(140);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    RC2_KEY a, b;
    // Effective bits outside 1..1024 mean 1024.
    for (int bits : {0, -1, 1025}) {
        kvrl_rc2_set_key(&a, 16, key.data(), bits);
        kvrl_rc2_set_key(&b, 16, key.data(), 1024);
        EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << bits;
    }
    // Keys are cut to 128 bytes.
    kvrl_rc2_set_key(&a, 140, key.data(), 1024);
    kvrl_rc2_set_key(&b, 128, key.data(), 1024);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    // No key bytes: the expansion would read before the key; the record
    // stays as it was.
    std::memset(&a, 0x33, sizeof a);
    b = a;
    kvrl_rc2_set_key(&a, 0, key.data(), 64);
    kvrl_rc2_set_key(&a, 8, nullptr, 64);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
}

}  // namespace
