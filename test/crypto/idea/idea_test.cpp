// IDEA: known answers, the decryption schedule, and the mode routines with
// the direction carried by the schedule.
#include "test/crypto/block64_cipher.h"

#include "internal/idea.h"

namespace {

using kvrl_test::Bytes;

class Idea : public kvrl_test::Block64Cipher {
  public:
    void set_key(const Bytes &key, int) override {
        ASSERT_EQ(16u, key.size());
        kvrl_idea_set_encrypt_key(key.data(), &ek_);
        kvrl_idea_set_decrypt_key(&ek_, &dk_);
    }
    void ecb(const uint8_t *in, uint8_t *out, int enc) override { kvrl_idea_ecb_encrypt(in, out, enc ? &ek_ : &dk_); }
    int cbc(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int enc) override {
        return kvrl_idea_cbc_encrypt(in, out, len, enc ? &ek_ : &dk_, iv, enc);
    }
    void cfb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num, int enc) override {
        kvrl_idea_cfb64_encrypt(in, out, len, &ek_, iv, num, enc);
    }
    void ofb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num) override {
        kvrl_idea_ofb64_encrypt(in, out, len, &ek_, iv, num);
    }
    bool negative_position_stops() const override { return true; }
    IDEA_KEY ek_, dk_;
};

TEST(Idea, KnownAnswers) {
    Idea c;
    kvrl_test::check_ecb_file(c, "kat/idea.json");
}

TEST(Idea, ModeRoutines) {
    Idea c;
    c.set_key({0x2b, 0xd6, 0x45, 0x9f, 0x82, 0xc5, 0xb3, 0x00, 0x95, 0x2c, 0x49, 0x10, 0x48, 0x81, 0xff, 0x48}, 0);
    kvrl_test::check_modes(c);
}

// Keys whose subkeys include 0 (standing for 65536) and 1, the two values
// that are their own inverses, still decrypt what they encrypt.
TEST(Idea, DecryptionScheduleInverts) {
    const Bytes keys[] = {Bytes(16, 0x00),
                          Bytes(16, 0xff),
                          {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
                          {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    for (const auto &key : keys) {
        Idea c;
        c.set_key(key, 0);
        for (uint32_t s = 0; s < 40; ++s) {
            uint8_t pt[8], ct[8], back[8];
            for (int i = 0; i < 8; ++i) {
                pt[i] = static_cast<uint8_t>(s * 37 + i * 101);
            }
            c.ecb(pt, ct, 1);
            c.ecb(ct, back, 0);
            EXPECT_EQ(0, std::memcmp(pt, back, 8)) << kvrl_test::to_hex(key) << " " << s;
        }
    }
    EXPECT_STREQ("idea(int)", kvrl_idea_options());
}

}  // namespace
