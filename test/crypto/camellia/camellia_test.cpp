// Camellia: RFC 3713 known answers for every key length, the key-schedule
// results, and the CBC routine's chaining rules (its known answers run
// with the other ciphers' in the modes' Wycheproof tests).
#include "test/crypto/block128_kat.h"
#include "test/support/opener.h"

#include "internal/camellia.h"

#include <kovrel/modes.h>

#include <cstring>

namespace {

TEST(Camellia, KnownAnswers) {
    CAMELLIA_KEY k;
    kvrl_test::Cipher128 c{[&](const std::vector<uint8_t> &key) {
                               ASSERT_EQ(0, kvrl_camellia_set_key(key.data(), static_cast<int>(8 * key.size()), &k));
                               EXPECT_EQ(key.size() == 16 ? 3 : 4, k.grand_rounds);
                           },
                           [&](const uint8_t *in, uint8_t *out) { kvrl_camellia_encrypt(in, out, &k); },
                           [&](const uint8_t *in, uint8_t *out) { kvrl_camellia_decrypt(in, out, &k); }};
    kvrl_test::check_ecb128_file(c, "kat/camellia.json");
}

TEST(Camellia, KeyScheduleResults) {
    const uint8_t key[32] = {9, 8, 7};
    CAMELLIA_KEY k;
    EXPECT_EQ(0, kvrl_camellia_set_key(key, 192, &k));
    EXPECT_EQ(4, k.grand_rounds);
    EXPECT_EQ(-1, kvrl_camellia_set_key(nullptr, 128, &k));
    EXPECT_EQ(-1, kvrl_camellia_set_key(key, 128, nullptr));
    for (int bits : {0, 64, 160, 255, 257}) {
        EXPECT_EQ(-2, kvrl_camellia_set_key(key, bits, &k)) << bits;
    }
}

class CamelliaCbc : public kvrl_test::OpenerTest {};

TEST_F(CamelliaCbc, ChainsAcrossCallsInPlaceAndPadsAPartialBlock) {
    // The providers hand the routine to the modes as the cipher's bulk CBC.
    const cbc128_f routine = kvrl_camellia_cbc_encrypt;
    std::vector<uint8_t> key(32), msg(64), iv0(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(0xA0 ^ i);
    for (size_t i = 0; i < iv0.size(); ++i) iv0[i] = static_cast<uint8_t>(0xF0 + i);
    CAMELLIA_KEY k;
    ASSERT_EQ(0, kvrl_camellia_set_key(key.data(), 256, &k));

    std::vector<uint8_t> ct(64), iv = iv0;
    routine(msg.data(), ct.data(), msg.size(), &k, iv.data(), 1);
    // Each block is the block function over the plaintext XOR the previous
    // ciphertext block (the IV first), and the IV buffer ends as the last.
    for (size_t b = 0; b < 4; ++b) {
        uint8_t x[16], y[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = static_cast<uint8_t>(msg[16 * b + i] ^ (b == 0 ? iv0[i] : ct[16 * (b - 1) + i]));
        }
        kvrl_camellia_encrypt(x, y, &k);
        EXPECT_EQ(0, std::memcmp(y, ct.data() + 16 * b, 16)) << b;
    }
    EXPECT_EQ(0, std::memcmp(iv.data(), ct.data() + 48, 16));

    // Two calls carry the chain through the IV buffer; in place gives the
    // same; decryption in place restores the message.
    std::vector<uint8_t> split = msg, ivs = iv0;
    kvrl_camellia_cbc_encrypt(split.data(), split.data(), 32, &k, ivs.data(), 1);
    kvrl_camellia_cbc_encrypt(split.data() + 32, split.data() + 32, 32, &k, ivs.data(), 1);
    EXPECT_EQ(split, ct);
    EXPECT_EQ(ivs, iv);
    ivs = iv0;
    kvrl_camellia_cbc_encrypt(split.data(), split.data(), 48, &k, ivs.data(), 0);
    kvrl_camellia_cbc_encrypt(split.data() + 48, split.data() + 48, 16, &k, ivs.data(), 0);
    EXPECT_EQ(split, msg);
    EXPECT_EQ(ivs, iv);

    // Length 0 touches nothing; a final partial block is padded with zeros
    // and written whole, and decrypts back to its bytes alone.
    for (int enc : {1, 0}) {
        std::vector<uint8_t> out(64, 0xEE), ivp = iv0;
        kvrl_camellia_cbc_encrypt(msg.data(), out.data(), 0, &k, ivp.data(), enc);
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE)) << " enc " << enc;
        EXPECT_EQ(ivp, iv0) << " enc " << enc;
    }
    std::vector<uint8_t> out(64, 0xEE), ivp = iv0;
    kvrl_camellia_cbc_encrypt(msg.data(), out.data(), 33, &k, ivp.data(), 1);
    EXPECT_EQ(0, std::memcmp(out.data(), ct.data(), 32));
    uint8_t x[16], last[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = static_cast<uint8_t>((i == 0 ? msg[32] : 0) ^ ct[16 + i]);
    }
    kvrl_camellia_encrypt(x, last, &k);
    EXPECT_EQ(0, std::memcmp(out.data() + 32, last, 16));
    EXPECT_EQ(0, std::memcmp(ivp.data(), last, 16));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 48, out.end()), std::vector<uint8_t>(16, 0xEE));
    std::vector<uint8_t> back(64, 0xEE);
    ivp = iv0;
    kvrl_camellia_cbc_encrypt(out.data(), back.data(), 33, &k, ivp.data(), 0);
    EXPECT_EQ(0, std::memcmp(back.data(), msg.data(), 33));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 33, back.end()), std::vector<uint8_t>(31, 0xEE));
    EXPECT_EQ(0, std::memcmp(ivp.data(), last, 16));
}

}  // namespace
