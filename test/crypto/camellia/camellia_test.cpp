// Camellia: RFC 3713 known answers for every key length and the
// key-schedule results.
#include "test/crypto/block128_kat.h"

#include "include/internal/camellia.h"

#include <cstring>

namespace {

TEST(Camellia, KnownAnswers) {
    CAMELLIA_KEY k;
    kvrl_test::Cipher128 c{
        [&](const std::vector<uint8_t> &key) {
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

}  // namespace
