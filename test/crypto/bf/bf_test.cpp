// Blowfish: the key-length rules (the known answers and the mode routines
// are rows of test/crypto/block64_test.cpp).
#include "internal/blowfish.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Keys longer than 72 bytes are cut to 72; a key of no bytes (its bytes
// are taken modulo the length) leaves the record alone.
TEST(Blowfish, KeyLengths) {
    Bytes key(80);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    BF_KEY a, b;
    kvrl_bf_set_key(&a, 80, key.data());
    kvrl_bf_set_key(&b, 72, key.data());
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    std::memset(&a, 0x77, sizeof a);
    BF_KEY before = a;
    kvrl_bf_set_key(&a, 0, key.data());
    kvrl_bf_set_key(&a, -5, key.data());
    kvrl_bf_set_key(&a, 8, nullptr);
    EXPECT_EQ(0, std::memcmp(&a, &before, sizeof a));
    EXPECT_STREQ("blowfish(ptr)", kvrl_bf_options());
}

}  // namespace
