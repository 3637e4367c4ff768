// PKCS#12 passwords: the conversions to and from the UTF-16 form that the
// key derivation hashes (RFC 7292, appendix B.1), and the derivation from
// each form against GnuTLS's answers (test/vectors/pkcs12kdf/).
#include <gtest/gtest.h>

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/pkcs12.h>

#include "test/support/json.h"
#include "test/support/opener.h"

#include <string>
#include <vector>

namespace {

using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using Bytes = std::vector<uint8_t>;

class Pkcs12Passwords : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }

    // A conversion's buffer, freed after the copy.
    static Bytes take(unsigned char *buf, int len) {
        Bytes b(buf, buf + len);
        KOVREL_free(buf);
        return b;
    }
    static std::string take_text(char *text) {
        std::string s(text);
        KOVREL_free(text);
        return s;
    }
};

TEST_F(Pkcs12Passwords, AsciiBecomesUnitsWithATerminator) {
    unsigned char *uni = nullptr;
    int len = 0;
    unsigned char *r = KOVREL_asc2uni("pw", -1, &uni, &len);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, uni);
    EXPECT_EQ(to_hex(take(uni, len)), "007000770000");
    // A length cuts the text; the empty text is the two zero bytes, a null
    // one is no password at all.
    r = KOVREL_asc2uni("pwxyz", 2, nullptr, &len);
    EXPECT_EQ(to_hex(take(r, len)), "007000770000");
    r = KOVREL_asc2uni("", 0, nullptr, &len);
    EXPECT_EQ(to_hex(take(r, len)), "0000");
    // Bytes above 0x7F are characters of their own.
    r = KOVREL_asc2uni("\xe9", 1, nullptr, &len);
    EXPECT_EQ(to_hex(take(r, len)), "00e90000");
    EXPECT_EQ(KOVREL_asc2uni(nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(KOVREL_asc2uni("pw", -2, nullptr, nullptr), nullptr);
}

TEST_F(Pkcs12Passwords, Utf8BecomesUtf16AndOtherTextGoesByteByByte) {
    struct Case {
        const char *utf8;  // hex
        const char *want;  // hex, with the terminator
    };
    // clang-format off
    constexpr Case kCases[] = {
        {"",                 "0000"},
        {"41",               "00410000"},
        {"c3a9",             "00e90000"},          // U+00E9 in UTF-8
        {"e4b8ad",           "4e2d0000"},          // U+4E2D
        {"41f09f9880",       "0041d83dde000000"},  // U+1F600: a surrogate pair
        {"f48fbfbf",         "dbffdfff0000"},      // U+10FFFF, the last code point
        // Not UTF-8: every byte a character.
        {"e9",               "00e90000"},          // Latin-1 text
        {"41e9",             "004100e90000"},
        {"c080",             "00c000800000"},      // an overlong NUL
        {"e080af",           "00e0008000af0000"},  // an overlong '/'
        {"eda080",           "00ed00a000800000"},  // a surrogate
        {"f4908080",         "00f4009000800080" "0000"},  // above U+10FFFF
        {"e4b8",             "00e400b80000"},      // cut short
        {"e441ad",           "00e4004100ad0000"},  // a continuation byte missing
        {"80",               "00800000"},          // a continuation byte first
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.utf8);
        const Bytes in = from_hex(c.utf8);
        const std::string text(in.begin(), in.end());
        int len = 0;
        unsigned char *uni = KOVREL_utf82uni(text.c_str(), static_cast<int>(text.size()), nullptr, &len);
        ASSERT_NE(uni, nullptr);
        EXPECT_EQ(to_hex(take(uni, len)), c.want);
    }
    EXPECT_EQ(KOVREL_utf82uni(nullptr, 0, nullptr, nullptr), nullptr);
}

TEST_F(Pkcs12Passwords, UnitsBackToText) {
    struct Case {
        const char *uni;    // hex
        const char *ascii;  // KOVREL_uni2asc's text, hex
        const char *utf8;   // KOVREL_uni2utf8's text, hex
    };
    // clang-format off
    constexpr Case kCases[] = {
        {"",                 "",         ""},
        {"00410000",         "41",       "41"},
        {"0041",             "41",       "41"},        // no terminator: one is added
        {"004100420000",     "4142",     "4142"},
        {"00e9",             "e9",       "c3a9"},
        {"4e2d0000",         "2d",       "e4b8ad"},
        {"d83dde000000",     "3d",       "f09f9880"},  // a pair
        // Surrogates without their partner: the low bytes.
        {"d83d0041",         "3d41",     "3d41"},
        {"dc4100420000",     "4142",     "4142"},
        {"0041d83d",         "413d",     "413d"},      // a pair cut short
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.uni);
        const Bytes in = from_hex(c.uni);
        const int len = static_cast<int>(in.size());
        char *a = KOVREL_uni2asc(in.data(), len);
        char *u = KOVREL_uni2utf8(in.data(), len);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(u, nullptr);
        const std::string at = take_text(a), ut = take_text(u);
        EXPECT_EQ(to_hex(Bytes(at.begin(), at.end())), c.ascii);
        EXPECT_EQ(to_hex(Bytes(ut.begin(), ut.end())), c.utf8);
    }
    const unsigned char odd[] = {0x00, 0x41, 0x00};
    EXPECT_EQ(KOVREL_uni2asc(odd, 3), nullptr);
    EXPECT_EQ(KOVREL_uni2utf8(odd, 3), nullptr);
    EXPECT_EQ(KOVREL_uni2utf8(odd, -2), nullptr);
}

TEST_F(Pkcs12Passwords, Utf8SurvivesTheRoundTrip) {
    for (const char *text : {"pw", "p\xc3\xa4ssw\xc3\xb6rd", "\xe5\xaf\x86\xe7\xa0\x81", "\xf0\x9f\x94\x91 key"}) {
        SCOPED_TRACE(text);
        int len = 0;
        unsigned char *uni = KOVREL_utf82uni(text, -1, nullptr, &len);
        ASSERT_NE(uni, nullptr);
        EXPECT_EQ(take_text(KOVREL_uni2utf8(uni, len)), text);
        KOVREL_free(uni);
    }
}

class Pkcs12KeyGen : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
};

// The text of an ASCII password in its UTF-16 form (null when empty: no
// password bytes at all).
const char *ascii_of(const Bytes &uni, std::string &store) {
    if (uni.empty()) {
        return nullptr;
    }
    store.clear();
    for (size_t i = 1; i + 2 < uni.size(); i += 2) {
        store += static_cast<char>(uni[i]);
    }
    return store.c_str();
}

TEST_F(Pkcs12KeyGen, EveryFormDerivesGnutlsAnswers) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("pkcs12kdf/pkcs12kdf.json"));
    for (const Json &t : doc["tests"].array()) {
        const Bytes pass = t.hex("pass"), want = t.hex("key");
        Bytes salt = t.hex("salt");
        SCOPED_TRACE(t["digest"].str() + " " + t["pass"].str() + " id " + std::to_string(t["id"].integer()));
        EVP_MD *md = EVP_MD_fetch(nullptr, t["digest"].str().c_str(), nullptr);
        ASSERT_NE(md, nullptr);
        const int id = static_cast<int>(t["id"].integer()), iter = static_cast<int>(t["iter"].integer());
        const int n = static_cast<int>(want.size()), saltlen = static_cast<int>(salt.size());
        Bytes uni = pass, out(want.size());
        ASSERT_EQ(PKCS12_key_gen_uni(uni.empty() ? nullptr : uni.data(), static_cast<int>(uni.size()), salt.data(),
                                     saltlen, id, iter, n, out.data(), md),
                  1);
        EXPECT_EQ(out, want);
        std::string text;
        const char *p = ascii_of(pass, text);
        for (auto gen : {PKCS12_key_gen_asc, PKCS12_key_gen_utf8}) {
            Bytes got(want.size());
            ASSERT_EQ(gen(p, -1, salt.data(), saltlen, id, iter, n, got.data(), md), 1);
            EXPECT_EQ(got, want);
        }
        EVP_MD_free(md);
    }
}

TEST_F(Pkcs12KeyGen, TheEmptyPasswordIsNotNoPassword) {
    EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    ASSERT_NE(sha1, nullptr);
    unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes none(24), empty(24), empty_uni(24);
    ASSERT_EQ(PKCS12_key_gen_asc(nullptr, 0, salt, 8, PKCS12_KEY_ID, 3, 24, none.data(), sha1), 1);
    ASSERT_EQ(PKCS12_key_gen_utf8("", 0, salt, 8, PKCS12_KEY_ID, 3, 24, empty.data(), sha1), 1);
    unsigned char zeros[2] = {0, 0};
    ASSERT_EQ(PKCS12_key_gen_uni(zeros, 2, salt, 8, PKCS12_KEY_ID, 3, 24, empty_uni.data(), sha1), 1);
    EXPECT_NE(none, empty);
    EXPECT_EQ(empty, empty_uni);
    // Nothing to derive, and negative lengths, fail.
    EXPECT_EQ(PKCS12_key_gen_uni(zeros, 2, salt, 8, PKCS12_KEY_ID, 3, 0, empty.data(), sha1), 0);
    EXPECT_EQ(PKCS12_key_gen_uni(zeros, -1, salt, 8, PKCS12_KEY_ID, 3, 8, empty.data(), sha1), 0);
    EXPECT_EQ(PKCS12_key_gen_asc("pw", -3, salt, 8, PKCS12_KEY_ID, 3, 8, empty.data(), sha1), 0);
    EVP_MD_free(sha1);
}

TEST_F(Pkcs12KeyGen, Utf8PasswordsAreHashedAsUtf16) {
    // The UTF-8 form of a password and its UTF-16 form give one key; the
    // byte-by-byte (ASCII) reading of the same UTF-8 bytes another.
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ASSERT_NE(sha256, nullptr);
    unsigned char salt[4] = {9, 8, 7, 6};
    const char *text = "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80";
    const Bytes uni = from_hex(
        "00670072"
        "00fc00df"
        "0020"
        "d83dde00"
        "0000");
    Bytes a(32), b(32), c(32);
    ASSERT_EQ(PKCS12_key_gen_utf8(text, -1, salt, 4, PKCS12_IV_ID, 2, 32, a.data(), sha256), 1);
    ASSERT_EQ(PKCS12_key_gen_uni(const_cast<uint8_t *>(uni.data()), static_cast<int>(uni.size()), salt, 4, PKCS12_IV_ID,
                                 2, 32, b.data(), sha256),
              1);
    ASSERT_EQ(PKCS12_key_gen_asc(text, -1, salt, 4, PKCS12_IV_ID, 2, 32, c.data(), sha256), 1);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EVP_MD_free(sha256);
}

}  // namespace
