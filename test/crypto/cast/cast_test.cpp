// CAST-128: RFC 2144 known answers (both round counts), the mode routines,
// and the key-length rules.
#include "test/crypto/block64_cipher.h"

#include "internal/cast.h"

namespace {

using kvrl_test::Bytes;

class Cast : public kvrl_test::Block64Cipher {
  public:
    void set_key(const Bytes &key, int) override { kvrl_cast_set_key(&k_, static_cast<int>(key.size()), key.data()); }
    void ecb(const uint8_t *in, uint8_t *out, int enc) override { kvrl_cast_ecb_encrypt(in, out, &k_, enc); }
    int cbc(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int enc) override {
        return kvrl_cast_cbc_encrypt(in, out, len, &k_, iv, enc);
    }
    void cfb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num, int enc) override {
        kvrl_cast_cfb64_encrypt(in, out, len, &k_, iv, num, enc);
    }
    void ofb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num) override {
        kvrl_cast_ofb64_encrypt(in, out, len, &k_, iv, num);
    }
    CAST_KEY k_;
};

TEST(Cast128, Rfc2144Vectors) {
    Cast c;
    kvrl_test::check_ecb_file(c, "kat/cast128.json");
}

TEST(Cast128, ModeRoutines) {
    for (size_t len : {size_t{5}, size_t{16}}) {  // both round counts
        Cast c;
        Bytes key(len);
        for (size_t i = 0; i < len; ++i) {
            key[i] = static_cast<uint8_t>(0x31 * i + 7);
        }
        c.set_key(key, 0);
        kvrl_test::check_modes(c);
    }
}

TEST(Cast128, KeyLengths) {
    struct Case {
        int len;
        int short_key;
    };
    const uint8_t key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    for (const Case c : {Case{10, 1}, Case{11, 0}, Case{1, 1}, Case{16, 0}, Case{20, 0}, Case{0, 1}}) {
        CAST_KEY k;
        kvrl_cast_set_key(&k, c.len, key);
        EXPECT_EQ(c.short_key, k.short_key) << c.len;
    }
    // Above 16 bytes the key is cut; a short key is zero-padded, so a 5-byte
    // key equals the same bytes with trailing zeros up to 10 bytes; below 1
    // byte gives the all-zero key.
    CAST_KEY a, b;
    kvrl_cast_set_key(&a, 20, key);
    kvrl_cast_set_key(&b, 16, key);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    const uint8_t five_padded[10] = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0};
    kvrl_cast_set_key(&a, 5, key);
    kvrl_cast_set_key(&b, 10, five_padded);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
    const uint8_t zeros[16] = {};
    kvrl_cast_set_key(&a, 0, key);
    kvrl_cast_set_key(&b, 1, zeros);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
}

}  // namespace
