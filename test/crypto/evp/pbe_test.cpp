// The password-to-key calls: PBKDF2 with HMAC (RFC 6070 and RFC 7914
// examples) and scrypt (RFC 7914) through their KDFs, with the argument
// rules of the envelope (string lengths, null inputs, the scrypt limits).
#include <gtest/gtest.h>

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "test/support/json.h"
#include "test/support/opener.h"

#include <vector>

namespace {

using kvrl_test::from_hex;
using Bytes = std::vector<uint8_t>;

class PasswordToKey : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
};

TEST_F(PasswordToKey, Pbkdf2HmacSha1MeasuresTextPasswords) {
    // RFC 6070, the 4096-iteration example, with the password given by its
    // length and as text of length -1.
    const Bytes want = from_hex("4b007901b765489abead49d926f721d065a429c1");
    const unsigned char salt[] = {'s', 'a', 'l', 't'};
    for (int len : {8, -1}) {
        Bytes out(20);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1("password", len, salt, 4, 4096, 20, out.data()), 1) << len;
        EXPECT_EQ(out, want) << len;
    }
}

TEST_F(PasswordToKey, Pbkdf2HmacTakesTheDigest) {
    // RFC 7914, section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1, 64).
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ASSERT_NE(sha256, nullptr);
    Bytes out(64);
    const unsigned char salt[] = {'s', 'a', 'l', 't'};
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("passwd", 6, salt, 4, 1, sha256, 64, out.data()), 1);
    EXPECT_EQ(out, from_hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
    // A null password with any length and a null salt of length 0 are
    // empty: the same as empty ones given.
    Bytes a(20), b(20);
    const unsigned char none[1] = {0};
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(nullptr, 5, nullptr, 0, 2, sha256, 20, a.data()), 1);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("", 0, none, 0, 2, sha256, 20, b.data()), 1);
    EXPECT_EQ(a, b);
    // No iterations: the KDF refuses.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC("pw", 2, salt, 4, 0, sha256, 20, a.data()), 0);
    ERR_clear_all();
    EVP_MD_free(sha256);
}

TEST_F(PasswordToKey, ScryptDerivesAndChecksItsCosts) {
    // RFC 7914, section 12, the second example.
    Bytes out(64);
    const unsigned char salt[] = {'N', 'a', 'C', 'l'};
    ASSERT_EQ(EVP_PBE_scrypt_ex("password", 8, salt, 4, 1024, 8, 16, 0, out.data(), 64, nullptr, nullptr), 1);
    EXPECT_EQ(out, from_hex("fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
                            "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"));
    // A null key checks the costs only: the defaults of the KDF's first
    // example fit, N = 2^20 with r = 8 does not fit the 32 MiB default.
    EXPECT_EQ(EVP_PBE_scrypt_ex(nullptr, 0, nullptr, 0, 16, 1, 1, 0, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_PBE_scrypt_ex("pw", 2, salt, 4, uint64_t{1} << 20, 8, 1, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF, EVP_R_MEMORY_LIMIT_EXCEEDED);
    ERR_clear_all();
    // r and p are 32-bit counts.
    EXPECT_EQ(EVP_PBE_scrypt_ex("pw", 2, salt, 4, 16, uint64_t{1} << 32, 1, 0, out.data(), 16, nullptr, nullptr), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF, EVP_R_PARAMETER_TOO_LARGE);
    ERR_clear_all();
    EXPECT_EQ(EVP_PBE_scrypt_ex("pw", 2, salt, 4, 16, 1, uint64_t{1} << 32, 0, out.data(), 16, nullptr, nullptr), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF, EVP_R_PARAMETER_TOO_LARGE);
    ERR_clear_all();
}

}  // namespace
