// Blowfish: the published test vectors, the mode routines, key lengths.
#include "test/crypto/block64_cipher.h"

#include "internal/blowfish.h"

namespace {

using kvrl_test::Bytes;

class Blowfish : public kvrl_test::Block64Cipher {
  public:
    void set_key(const Bytes &key, int) override {
        ASSERT_EQ(1, kvrl_bf_set_key(&k_, static_cast<int>(key.size()), key.data()));
    }
    void ecb(const uint8_t *in, uint8_t *out, int enc) override { kvrl_bf_ecb_encrypt(in, out, &k_, enc); }
    int cbc(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int enc) override {
        return kvrl_bf_cbc_encrypt(in, out, len, &k_, iv, enc);
    }
    void cfb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num, int enc) override {
        kvrl_bf_cfb64_encrypt(in, out, len, &k_, iv, num, enc);
    }
    void ofb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num) override {
        kvrl_bf_ofb64_encrypt(in, out, len, &k_, iv, num);
    }
    BF_KEY k_;
};

TEST(Blowfish, PublishedVectors) {
    Blowfish c;
    kvrl_test::check_ecb_file(c, "kat/blowfish.json");
    kvrl_test::check_mode_file(c, "kat/blowfish.json");
}

TEST(Blowfish, ModeRoutines) {
    Blowfish c;
    c.set_key({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0xe1}, 0);
    kvrl_test::check_modes(c);
}

// Keys longer than 72 bytes are cut to 72; a key of no bytes is refused
// (its bytes are taken modulo the length) and leaves the record alone.
TEST(Blowfish, KeyLengths) {
    Bytes key(80);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    BF_KEY a, b;
    ASSERT_EQ(1, kvrl_bf_set_key(&a, 80, key.data()));
    ASSERT_EQ(1, kvrl_bf_set_key(&b, 72, key.data()));
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    std::memset(&a, 0x77, sizeof a);
    BF_KEY before = a;
    EXPECT_EQ(0, kvrl_bf_set_key(&a, 0, key.data()));
    EXPECT_EQ(0, kvrl_bf_set_key(&a, -5, key.data()));
    EXPECT_EQ(0, kvrl_bf_set_key(&a, 8, nullptr));
    EXPECT_EQ(0, std::memcmp(&a, &before, sizeof a));
    EXPECT_STREQ("blowfish(ptr)", kvrl_bf_options());
}

}  // namespace
