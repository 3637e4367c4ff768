// Whirlpool: the ISO/IEC 10118-3 test strings and padding boundaries, the
// streaming properties, bit-oriented input split at any bit, the 256-bit
// length counter and the final's refusals and wiping.
#include "internal/whrlpool.h"

#include "test/crypto/digest_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using kvrl_test::to_hex;

const kvrl_test::DigestImpl kWhirlpool =
    kvrl_test::make_digest<WHIRLPOOL_CTX, kvrl_whirlpool_init, kvrl_whirlpool_update, kvrl_whirlpool_final>("WHIRLPOOL",
                                                                                                            64);

TEST(Whirlpool, KnownAnswers) { kvrl_test::check_known_answers(kWhirlpool, "WHIRLPOOL"); }

TEST(Whirlpool, Streaming) { kvrl_test::check_streaming(kWhirlpool); }

// Feeds bits [from, from + n) of msg (most significant bit of byte 0 first)
// in the right-aligned form kvrl_whirlpool_bit_update takes.
void feed_bits(WHIRLPOOL_CTX *c, const std::vector<uint8_t> &msg, size_t from, size_t n) {
    auto bit = [&](size_t i) { return (msg[i / 8] >> (7 - i % 8)) & 1; };
    std::vector<uint8_t> buf((n + 7) / 8, 0);
    const size_t lead = n % 8 == 0 ? 8 : n % 8;  // bits in the first byte
    size_t i = from;
    for (size_t k = 0; k < lead && k < n; ++k, ++i) {
        buf[0] = static_cast<uint8_t>(buf[0] << 1 | bit(i));
    }
    for (size_t byte = 1; byte < buf.size(); ++byte) {
        for (int k = 0; k < 8; ++k, ++i) {
            buf[byte] = static_cast<uint8_t>(buf[byte] << 1 | bit(i));
        }
    }
    kvrl_whirlpool_bit_update(c, buf.data(), n);
}

TEST(Whirlpool, BitInputSplitAnywhere) {
    // 101 then 10011 is the byte 0xB3.
    {
        WHIRLPOOL_CTX c;
        kvrl_whirlpool_init(&c);
        const uint8_t a = 0x05, b = 0x13;
        kvrl_whirlpool_bit_update(&c, &a, 3);
        kvrl_whirlpool_bit_update(&c, &b, 5);
        uint8_t out[64];
        ASSERT_EQ(1, kvrl_whirlpool_final(out, &c));
        EXPECT_EQ(to_hex(kWhirlpool.digest({0xb3})), to_hex(out, 64));
    }
    // A 130-byte message cut into bit strings at varied points (each path
    // of the bit update: equal and unequal offsets, a realigned tail that
    // runs past the end of the block, whole blocks in place).
    const auto msg = kvrl_test::pattern(130, 5);
    const std::string want = to_hex(kWhirlpool.digest(msg));
    const std::vector<std::vector<size_t>> splits = {
        {509, 6, 525},        {3, 5, 1032},      {1, 1, 1, 1, 1, 1, 1, 1, 1032},
        {7, 9, 1024},         {511, 1, 512, 16}, {505, 14, 521},
        {100, 412, 528},      {13, 1000, 27},    {63 * 8 + 3, 8, 525},
        {250, 250, 250, 290},
    };
    for (const auto &cuts : splits) {
        size_t total = 0;
        for (size_t n : cuts) {
            total += n;
        }
        ASSERT_EQ(msg.size() * 8, total);
        WHIRLPOOL_CTX c;
        kvrl_whirlpool_init(&c);
        size_t at = 0;
        for (size_t n : cuts) {
            feed_bits(&c, msg, at, n);
            at += n;
        }
        uint8_t out[64];
        ASSERT_EQ(1, kvrl_whirlpool_final(out, &c));
        EXPECT_EQ(want, to_hex(out, 64)) << "split starting " << cuts[0] << ", " << cuts[1];
    }
}

TEST(Whirlpool, BitCountCarriesThroughAllWords) {
    WHIRLPOOL_CTX c;
    kvrl_whirlpool_init(&c);
    c.bit_count[0] = 0xfffffff8u;
    kvrl_whirlpool_update(&c, "ab", 2);
    EXPECT_EQ(8u, c.bit_count[0]);
    EXPECT_EQ(1u, c.bit_count[1]);

    kvrl_whirlpool_init(&c);
    for (auto &w : c.bit_count) {
        w = 0xffffffffu;
    }
    c.bit_count[0] = 0xfffffff8u;
    c.bit_count[7] = 0;
    kvrl_whirlpool_update(&c, "ab", 2);
    EXPECT_EQ(8u, c.bit_count[0]);
    for (int i = 1; i < 7; ++i) {
        EXPECT_EQ(0u, c.bit_count[i]) << i;
    }
    EXPECT_EQ(1u, c.bit_count[7]);
}

TEST(Whirlpool, FinalRefusesNullOutputAndWipes) {
    WHIRLPOOL_CTX c;
    kvrl_whirlpool_init(&c);
    kvrl_whirlpool_update(&c, "abc", 3);
    EXPECT_EQ(0, kvrl_whirlpool_final(nullptr, &c));

    kvrl_whirlpool_init(&c);
    kvrl_whirlpool_update(&c, "abc", 3);
    uint8_t out[64];
    ASSERT_EQ(1, kvrl_whirlpool_final(out, &c));
    WHIRLPOOL_CTX zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, std::memcmp(&zero, &c, sizeof(c)));
}

}  // namespace
