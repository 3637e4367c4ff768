// RC2: RFC 2268 known answers, the mode routines, and the key rules.
#include "test/crypto/block64_cipher.h"

#include "internal/rc2.h"

namespace {

using kvrl_test::Bytes;

class Rc2 : public kvrl_test::Block64Cipher {
  public:
    void set_key(const Bytes &key, int bits) override {
        ASSERT_EQ(1, kvrl_rc2_set_key(&k_, static_cast<int>(key.size()), key.data(), bits));
    }
    void ecb(const uint8_t *in, uint8_t *out, int enc) override { kvrl_rc2_ecb_encrypt(in, out, &k_, enc); }
    int cbc(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int enc) override {
        return kvrl_rc2_cbc_encrypt(in, out, len, &k_, iv, enc);
    }
    void cfb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num, int enc) override {
        kvrl_rc2_cfb64_encrypt(in, out, len, &k_, iv, num, enc);
    }
    void ofb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num) override {
        kvrl_rc2_ofb64_encrypt(in, out, len, &k_, iv, num);
    }
    RC2_KEY k_;
};

TEST(Rc2, Rfc2268Vectors) {
    Rc2 c;
    kvrl_test::check_ecb_file(c, "kat/rc2.json");
}

TEST(Rc2, ModeRoutines) {
    Rc2 c;
    c.set_key({0x88, 0xbc, 0xa9, 0x0e, 0x90, 0x87, 0x5a, 0x7f}, 64);
    kvrl_test::check_modes(c);
}

TEST(Rc2, KeyRules) {
    Bytes key(140);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    RC2_KEY a, b;
    // Effective bits outside 1..1024 mean 1024.
    for (int bits : {0, -1, 1025}) {
        ASSERT_EQ(1, kvrl_rc2_set_key(&a, 16, key.data(), bits));
        ASSERT_EQ(1, kvrl_rc2_set_key(&b, 16, key.data(), 1024));
        EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << bits;
    }
    // Keys are cut to 128 bytes.
    ASSERT_EQ(1, kvrl_rc2_set_key(&a, 140, key.data(), 1024));
    ASSERT_EQ(1, kvrl_rc2_set_key(&b, 128, key.data(), 1024));
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    // No key bytes: the expansion would read before the key; refused.
    std::memset(&a, 0x33, sizeof a);
    b = a;
    EXPECT_EQ(0, kvrl_rc2_set_key(&a, 0, key.data(), 64));
    EXPECT_EQ(0, kvrl_rc2_set_key(&a, 8, nullptr, 64));
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
}

}  // namespace
