// SEED: RFC 4269 known answers through the block functions and ECB.
#include "test/crypto/block128_kat.h"

#include "include/internal/seed.h"

namespace {

TEST(Seed, KnownAnswers) {
    SEED_KEY k;
    kvrl_test::Cipher128 c{[&](const std::vector<uint8_t> &key) { kvrl_seed_set_key(key.data(), &k); },
                           [&](const uint8_t *in, uint8_t *out) { kvrl_seed_encrypt(in, out, &k); },
                           [&](const uint8_t *in, uint8_t *out) { kvrl_seed_decrypt(in, out, &k); }};
    kvrl_test::check_ecb128_file(c, "kat/seed.json");
    kvrl_test::Cipher128 ecb{[&](const std::vector<uint8_t> &key) { kvrl_seed_set_key(key.data(), &k); },
                             [&](const uint8_t *in, uint8_t *out) { kvrl_seed_ecb_encrypt(in, out, &k, 1); },
                             [&](const uint8_t *in, uint8_t *out) { kvrl_seed_ecb_encrypt(in, out, &k, 0); }};
    kvrl_test::check_ecb128_file(ecb, "kat/seed.json");
}

}  // namespace
