// ARIA: RFC 5794 known answers for every key length, the key-schedule
// results, and the stop on a transform without a schedule.
#include "test/crypto/block128_kat.h"
#include "test/support/opener.h"

#include "internal/aria.h"

#include <cstring>
#include <vector>

namespace {

TEST(Aria, KnownAnswers) {
    ARIA_KEY ek, dk;
    kvrl_test::Cipher128 c{[&](const std::vector<uint8_t> &key) {
                               const int bits = static_cast<int>(8 * key.size());
                               ASSERT_EQ(0, kvrl_aria_set_encrypt_key(key.data(), bits, &ek));
                               ASSERT_EQ(0, kvrl_aria_set_decrypt_key(key.data(), bits, &dk));
                               EXPECT_EQ(static_cast<uint32_t>((bits + 256) / 32), ek.rounds);
                           },
                           // Decryption is the same transform under the decryption schedule.
                           [&](const uint8_t *in, uint8_t *out) { kvrl_aria_encrypt(in, out, &ek); },
                           [&](const uint8_t *in, uint8_t *out) { kvrl_aria_encrypt(in, out, &dk); }};
    kvrl_test::check_ecb128_file(c, "kat/aria.json");
}

TEST(Aria, KeyScheduleResults) {
    const uint8_t key[32] = {1, 2, 3};
    ARIA_KEY k;
    std::memset(&k, 0xa5, sizeof k);
    const ARIA_KEY before = k;
    struct Case {
        const uint8_t *key;
        int bits;
        bool null_record;
        int want;
    };
    for (const Case c : {Case{key, 160, false, -2}, Case{key, 0, false, -2}, Case{key, 512, false, -2},
                         Case{nullptr, 128, false, -1}, Case{key, 128, true, -1}}) {
        ARIA_KEY *rec = c.null_record ? nullptr : &k;
        EXPECT_EQ(c.want, kvrl_aria_set_encrypt_key(c.key, c.bits, rec)) << c.bits;
        EXPECT_EQ(c.want, kvrl_aria_set_decrypt_key(c.key, c.bits, rec)) << c.bits;
        EXPECT_EQ(0, std::memcmp(&before, &k, sizeof k));
    }
    ASSERT_EQ(0, kvrl_aria_set_encrypt_key(key, 256, &k));
    EXPECT_EQ(16u, k.rounds);
    ASSERT_EQ(0, kvrl_aria_set_encrypt_key(key, 192, &k));
    EXPECT_EQ(14u, k.rounds);
}

// The transform does nothing without a usable schedule: a round count
// other than 12, 14 or 16, or a null pointer, leaves the output as it was.
TEST(Aria, TransformWithoutAScheduleDoesNothing) {
    const uint8_t key[16] = {};
    ARIA_KEY k;
    ASSERT_EQ(0, kvrl_aria_set_encrypt_key(key, 128, &k));
    const uint8_t in[16] = {1, 2, 3};
    for (uint32_t rounds : {13u, 0u, 17u}) {
        ARIA_KEY bad = k;
        bad.rounds = rounds;
        uint8_t out[16];
        std::memset(out, 0xa5, sizeof out);
        kvrl_aria_encrypt(in, out, &bad);
        EXPECT_EQ(std::vector<uint8_t>(16, 0xa5), std::vector<uint8_t>(out, out + 16)) << rounds;
    }
    uint8_t out[16];
    std::memset(out, 0xa5, sizeof out);
    kvrl_aria_encrypt(in, out, nullptr);
    kvrl_aria_encrypt(nullptr, out, &k);
    kvrl_aria_encrypt(in, nullptr, &k);
    EXPECT_EQ(std::vector<uint8_t>(16, 0xa5), std::vector<uint8_t>(out, out + 16));
}

}  // namespace
