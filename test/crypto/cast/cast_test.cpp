// CAST-128: the key-length rules (the RFC 2144 known answers and the mode
// routines are rows of test/crypto/block64_test.cpp).
#include "internal/cast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(Cast128, KeyLengths) {
    struct Case {
        int len;
        int short_key;
    };
    const uint8_t key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    for (const Case c : {Case{10, 1}, Case{11, 0}, Case{1, 1}, Case{16, 0}, Case{20, 0}, Case{0, 1}}) {
        CAST_KEY k;
        kvrl_cast_set_key(&k, c.len, key);
        EXPECT_EQ(c.short_key, k.short_key) << c.len;
    }
    // Above 16 bytes the key is cut; a short key is zero-padded, so a 5-byte
    // key equals the same bytes with trailing zeros up to 10 bytes; below 1
    // byte gives the all-zero key.
    CAST_KEY a, b;
    kvrl_cast_set_key(&a, 20, key);
    kvrl_cast_set_key(&b, 16, key);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    const uint8_t five_padded[10] = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0};
    kvrl_cast_set_key(&a, 5, key);
    kvrl_cast_set_key(&b, 10, five_padded);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    const uint8_t zeros[16] = {};
    kvrl_cast_set_key(&a, 0, key);
    kvrl_cast_set_key(&b, 1, zeros);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
}

}  // namespace
