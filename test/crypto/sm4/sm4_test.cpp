// SM4: GB/T 32907-2016 known answers.
#include "test/crypto/block128_kat.h"

#include "internal/sm4.h"

namespace {

// Runs the SM4 vectors of kat/sm4.json through the shared ECB checker; its three lambdas share one
// key schedule, so the key must be set before a block is processed.
TEST(Sm4, KnownAnswers) {
    SM4_KEY k;
    kvrl_test::Cipher128 c{[&](const std::vector<uint8_t> &key) { ASSERT_EQ(1, kvrl_sm4_set_key(key.data(), &k)); },
                           [&](const uint8_t *in, uint8_t *out) { kvrl_sm4_encrypt(in, out, &k); },
                           [&](const uint8_t *in, uint8_t *out) { kvrl_sm4_decrypt(in, out, &k); }};
    kvrl_test::check_ecb128_file(c, "kat/sm4.json");
}

}  // namespace
