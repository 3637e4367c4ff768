// MDC-2: published digests, both pad types, the compression counts the
// padding rules imply, splits at every offset, and the final's wiping.
#include "internal/mdc2.h"

#include "internal/des.h"
#include "internal/endian.h"

#include "test/crypto/digest_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl_test::to_hex;

std::string mdc2(const std::vector<uint8_t> &msg, int pad_type = 1) {
    MDC2_CTX c;
    kvrl_mdc2_init(&c);
    c.pad_type = pad_type;
    kvrl_mdc2_update(&c, msg.data(), msg.size());
    uint8_t out[16];
    EXPECT_EQ(1, kvrl_mdc2_final(out, &c));
    return to_hex(out, 16);
}

// The DES the digest runs on: the FIPS 46-3 worked example.
TEST(Mdc2, DesBlockFunction) {
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    const uint8_t pt[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    DES_KEY ks;
    kvrl_des_set_key_unchecked(key, &ks);
    uint32_t w[2] = {kvrl::load_le32(pt), kvrl::load_le32(pt + 4)};
    kvrl_des_encrypt1(w, &ks, DES_ENCRYPT);
    uint8_t ct[8];
    kvrl::store_le32(ct, w[0]);
    kvrl::store_le32(ct + 4, w[1]);
    EXPECT_EQ("85e813540f0ab405", to_hex(ct, 8));
    kvrl_des_encrypt1(w, &ks, DES_DECRYPT);
    EXPECT_EQ(kvrl::load_le32(pt), w[0]);
    EXPECT_EQ(kvrl::load_le32(pt + 4), w[1]);
}

TEST(Mdc2, KnownAnswers) {
    const auto d = kvrl_test::make_digest<MDC2_CTX, kvrl_mdc2_init, kvrl_mdc2_update, kvrl_mdc2_final>("MDC2", 16);
    kvrl_test::check_known_answers(d, "MDC2");
}

TEST(Mdc2, PaddingRules) {
    // Pad type 1: the empty message is the initial value itself.
    EXPECT_EQ("52525252525252522525252525252525", mdc2({}));
    // 7 bytes are zero-filled into one block; 8 bytes take one block and
    // get no padding.
    const auto seven = kvrl_test::pattern(7);
    auto filled = seven;
    filled.push_back(0);
    EXPECT_EQ(mdc2(filled), mdc2(seven));
    EXPECT_NE(mdc2(filled), mdc2({}));
    // Pad type 2 always adds a block: 0x80 then zeros.
    const auto eight = kvrl_test::pattern(8);
    auto padded = eight;
    padded.insert(padded.end(), {0x80, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(mdc2(padded), mdc2(eight, 2));
    auto padded7 = seven;
    padded7.push_back(0x80);
    EXPECT_EQ(mdc2(padded7), mdc2(seven, 2));
    EXPECT_EQ(mdc2({0x80, 0, 0, 0, 0, 0, 0, 0}), mdc2({}, 2));
}

TEST(Mdc2, SplitsAtEveryOffset) {
    const auto msg = kvrl_test::pattern(45);
    const std::string want = mdc2(msg);
    for (size_t piece = 1; piece <= 9; ++piece) {
        MDC2_CTX c;
        kvrl_mdc2_init(&c);
        for (size_t off = 0; off < msg.size(); off += piece) {
            kvrl_mdc2_update(&c, msg.data() + off, std::min(piece, msg.size() - off));
        }
        uint8_t out[16];
        kvrl_mdc2_final(out, &c);
        EXPECT_EQ(want, to_hex(out, 16)) << "pieces of " << piece;
    }
    MDC2_CTX c;
    kvrl_mdc2_init(&c);
    kvrl_mdc2_update(&c, msg.data(), 3);
    const MDC2_CTX before = c;
    kvrl_mdc2_update(&c, nullptr, 0);
    EXPECT_EQ(0, std::memcmp(&before, &c, sizeof(c)));
}

TEST(Mdc2, FinalClearsBlock) {
    kvrl_test::check_final_clears_block(
        kvrl_test::make_digest<MDC2_CTX, kvrl_mdc2_init, kvrl_mdc2_update, kvrl_mdc2_final>("MDC2", 16), true);
}

}  // namespace
