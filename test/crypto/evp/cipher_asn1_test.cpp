// Cipher AlgorithmIdentifier parameters over the toy ciphers: the IV as an
// OCTET STRING both ways, GCM's nonce and tag length, key wrap, the
// provider's own encoding, and the NID of a cipher's parameters.
#include "test/crypto/evp/cipher_support.h"

#include <kovrel/asn1.h>
#include <kovrel/objects.h>

#include "internal/evp.h"

#include <cstring>

namespace {

using kvrl_evp_test::CipherTest;
using kvrl_evp_test::Ctx;
using kvrl_evp_test::oldest_error;

const unsigned char kKey[32] = {9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
                                7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
const unsigned char kIv[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                               0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};

struct Type {
    ASN1_TYPE *t = ASN1_TYPE_new();
    ~Type() { ASN1_TYPE_free(t); }
    Type() = default;
    Type(const Type &) = delete;
    Type &operator=(const Type &) = delete;
};

// DER of a parameters value.
std::vector<unsigned char> der_of(const ASN1_TYPE *t) {
    unsigned char *der = nullptr;
    const int n = i2d_ASN1_TYPE(t, &der);
    std::vector<unsigned char> v(der, der + (n > 0 ? n : 0));
    KOVREL_free(der);
    return v;
}

using CipherParams = CipherTest;

TEST_F(CipherParams, TheIvTravelsAsAnOctetStringAndIsInstalledOnTheWayBack) {
    Ctx enc;
    ASSERT_EQ(1, EVP_EncryptInit_ex(enc, EVP_aes_128_cbc(), nullptr, kKey, kIv));
    Type t;
    ASSERT_EQ(1, EVP_CIPHER_param_to_asn1(enc, t.t));
    const std::vector<unsigned char> want = {0x04, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(want, der_of(t.t));  // the toy behind AES-128-CBC has an 8-byte IV
    Ctx dec;
    ASSERT_EQ(1, EVP_DecryptInit_ex(dec, EVP_aes_128_cbc(), nullptr, kKey, nullptr));
    EXPECT_EQ(8, EVP_CIPHER_asn1_to_param(dec, t.t));
    unsigned char iv[8];
    ASSERT_EQ(1, EVP_CIPHER_CTX_get_original_iv(dec, iv, sizeof iv));
    EXPECT_EQ(0, std::memcmp(kIv, iv, 8));
    EXPECT_EQ(0, EVP_CIPHER_CTX_is_encrypting(dec));  // the direction is kept
    // An OCTET STRING of another length is refused.
    Type wrong;
    ASN1_STRING *os = ASN1_OCTET_STRING_new();
    ASSERT_EQ(1, ASN1_STRING_set1_data(os, kIv, 16));
    ASN1_TYPE_set(wrong.t, V_ASN1_OCTET_STRING, os);
    EXPECT_EQ(-1, EVP_CIPHER_asn1_to_param(dec, wrong.t));
    EXPECT_EQ(EVP_R_CIPHER_PARAMETER_ERROR, oldest_error().reason);
}

TEST_F(CipherParams, ACipherWithAnIvNeedsAValue) {
    Ctx ctx;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, fetch("FAKE-STREAM"), kKey, kIv, nullptr));
    EXPECT_EQ(0, EVP_CIPHER_asn1_to_param(ctx, nullptr));
    EXPECT_EQ(EVP_R_CIPHER_PARAMETER_ERROR, oldest_error().reason);
    EXPECT_EQ(0, EVP_CIPHER_get_asn1_iv(ctx, nullptr));
}

// When the provider does not give its IV, no IV is known: the conversion
// fails and writes nothing (it used to store the IV length over no IV).
TEST_F(CipherParams, AnIvTheProviderDoesNotGiveIsNotWritten) {
    Ctx ctx;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, fetch("FAKE-ASN1"), kKey, kIv, nullptr));
    Type t;
    EXPECT_EQ(0, EVP_CIPHER_set_asn1_iv(ctx, t.t));
    EXPECT_EQ(V_ASN1_UNDEF, t.t->type);
}

// GCM's parameters are the nonce and then the tag length, the INTEGER
// always written (RFC 5084's GCMParameters order).  Reading takes the
// nonce into the record and leaves the record's tag length alone.
TEST_F(CipherParams, GcmParametersAreTheNonceAndTheTagLength) {
    Ctx ctx;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, fetch("FAKE-AEAD"), kKey, kIv, nullptr));
    for (const int tag_len : {16, 12}) {
        SCOPED_TRACE(tag_len);
        evp_cipher_aead_asn1_params out{};
        std::memcpy(out.iv, kIv, 12);
        out.iv_len = 12;
        out.tag_len = tag_len;
        Type t;
        ASSERT_EQ(1, evp_cipher_param_to_asn1_ex(ctx, t.t, &out));
        std::vector<unsigned char> want = {0x30, 0x11, 0x04, 0x0c};
        want.insert(want.end(), kIv, kIv + 12);
        want.insert(want.end(), {0x02, 0x01, static_cast<unsigned char>(tag_len)});
        EXPECT_EQ(want, der_of(t.t));
        evp_cipher_aead_asn1_params in{};
        in.tag_len = 99;
        EXPECT_EQ(12, evp_cipher_asn1_to_param_ex(ctx, t.t, &in));
        EXPECT_EQ(12, in.iv_len);
        EXPECT_EQ(99, in.tag_len);  // not taken from the parameters
        EXPECT_EQ(0, std::memcmp(kIv, in.iv, 12));
    }
    // Without a value or a record nothing is converted.
    evp_cipher_aead_asn1_params rec{};
    Type t;
    EXPECT_EQ(0, evp_cipher_param_to_asn1_ex(ctx, t.t, nullptr));
    EXPECT_EQ(EVP_R_CIPHER_PARAMETER_ERROR, oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(0, evp_cipher_asn1_to_param_ex(ctx, nullptr, &rec));
    EXPECT_EQ(EVP_R_CIPHER_PARAMETER_ERROR, oldest_error().reason);
    ERR_clear_all();
}

// A nonce of 1 to 16 bytes is read; anything else, or another form, fails
// with -1 and "cipher parameter error" last.
TEST_F(CipherParams, GcmParametersOfOtherLengthsAndForms) {
    Ctx ctx;
    ASSERT_EQ(1, EVP_DecryptInit_ex2(ctx, fetch("FAKE-AEAD"), kKey, nullptr, nullptr));
    const auto seq = [](std::vector<unsigned char> head, std::vector<unsigned char> tail) {
        std::vector<unsigned char> body = std::move(head);
        body.insert(body.end(), tail.begin(), tail.end());
        std::vector<unsigned char> der = {0x30, static_cast<unsigned char>(body.size())};
        der.insert(der.end(), body.begin(), body.end());
        return der;
    };
    const auto nonce = [](size_t n) {
        std::vector<unsigned char> v = {0x04, static_cast<unsigned char>(n)};
        for (size_t i = 0; i < n; ++i) {
            v.push_back(static_cast<unsigned char>(i + 1));
        }
        return v;
    };
    const std::vector<unsigned char> tag16 = {0x02, 0x01, 0x10};
    const struct {
        const char *name;
        std::vector<unsigned char> der;
        int result;
    } cases[] = {
        {"1-byte nonce", seq(nonce(1), tag16), 1},
        {"16-byte nonce", seq(nonce(16), tag16), 16},
        {"17-byte nonce", seq(nonce(17), tag16), -1},
        {"empty nonce", seq(nonce(0), tag16), -1},
        {"INTEGER first", seq(tag16, nonce(12)), -1},
        {"not a SEQUENCE", nonce(12), -1},
        // The DER form of the DEFAULT 12-byte ICV: the nonce alone.
        {"nonce alone", seq(nonce(12), {}), 12},
        {"17-byte nonce alone", seq(nonce(17), {}), -1},
        {"empty nonce alone", seq(nonce(0), {}), -1},
        {"nonce and a NULL", seq(nonce(12), {0x05, 0x00}), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Type t;
        const unsigned char *p = c.der.data();
        ASSERT_NE(nullptr, d2i_ASN1_TYPE(&t.t, &p, static_cast<long>(c.der.size())));
        evp_cipher_aead_asn1_params r{};
        EXPECT_EQ(c.result, evp_cipher_asn1_to_param_ex(ctx, t.t, &r));
        if (c.result > 0) {
            EXPECT_EQ(c.result, r.iv_len);
            EXPECT_EQ(c.result, r.iv[c.result - 1]);
        } else {
            EXPECT_EQ(EVP_R_CIPHER_PARAMETER_ERROR, ERR_CODE_REASON(ERR_peek_newest_code()));
        }
        ERR_clear_all();
    }
}

TEST_F(CipherParams, KeyWrapAndModesWithoutParameters) {
    Ctx des3;
    ASSERT_EQ(1, EVP_EncryptInit_ex(des3, EVP_des3_wrap(), nullptr, kKey, nullptr));
    Type t;
    EXPECT_EQ(1, EVP_CIPHER_param_to_asn1(des3, t.t));  // Triple-DES wrap: NULL
    EXPECT_EQ(V_ASN1_NULL, t.t->type);
    EXPECT_EQ(1, EVP_CIPHER_param_to_asn1(des3, nullptr));  // no value to set
    EXPECT_EQ(1, EVP_CIPHER_asn1_to_param(des3, t.t));
    Ctx other_wrap;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(other_wrap, fetch("FAKE-WRAP"), kKey, nullptr, nullptr));
    Type untouched;
    EXPECT_EQ(1, EVP_CIPHER_param_to_asn1(other_wrap, untouched.t));
    EXPECT_EQ(V_ASN1_UNDEF, untouched.t->type);
    // XTS and CCM have no parameters here, with an AEAD record or without.
    for (const char *name : {"FAKE-XTS", "FAKE-CCM"}) {
        SCOPED_TRACE(name);
        Ctx ctx;
        ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, fetch(name), nullptr, nullptr, nullptr));
        evp_cipher_aead_asn1_params rec{};
        rec.iv_len = 12;
        rec.tag_len = 16;
        for (evp_cipher_aead_asn1_params *r : {static_cast<evp_cipher_aead_asn1_params *>(nullptr), &rec}) {
            Type v;
            EXPECT_EQ(-1, evp_cipher_param_to_asn1_ex(ctx, v.t, r));
            EXPECT_EQ(EVP_R_UNSUPPORTED_CIPHER, oldest_error().reason);
            EXPECT_EQ(V_ASN1_UNDEF, v.t->type);
            ERR_clear_all();
            EXPECT_EQ(-1, evp_cipher_asn1_to_param_ex(ctx, t.t, r));
            EXPECT_EQ(EVP_R_UNSUPPORTED_CIPHER, oldest_error().reason);
            ERR_clear_all();
        }
    }
    Ctx none;
    EXPECT_EQ(-1, EVP_CIPHER_param_to_asn1(none, t.t));
}

TEST_F(CipherParams, ProvidersMayEncodeTheirOwnParameters) {
    Ctx ctx;
    ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, fetch("FAKE-ASN1"), kKey, kIv, nullptr));
    Type in;
    const unsigned char der[] = {0x02, 0x01, 0x05};  // INTEGER 5
    const unsigned char *p = der;
    ASSERT_NE(nullptr, d2i_ASN1_TYPE(&in.t, &p, sizeof der));
    ASSERT_EQ(1, EVP_CIPHER_asn1_to_param(ctx, in.t));
    Type out;
    ASSERT_EQ(1, EVP_CIPHER_param_to_asn1(ctx, out.t));
    EXPECT_EQ(std::vector<unsigned char>(der, der + sizeof der), der_of(out.t));
    X509_ALGOR *alg = nullptr;
    EXPECT_EQ(-2, EVP_CIPHER_CTX_get_algor(ctx, &alg));
    EXPECT_EQ(EVP_R_GETTING_ALGORITHMIDENTIFIER_NOT_SUPPORTED, oldest_error().reason);
}

TEST_F(CipherParams, VariantsEncodeUnderTheirFamilysNid) {
    const struct {
        const EVP_CIPHER *c;
        int type;
    } cases[] = {
        {EVP_aes_192_cfb8(), NID_AES_192_CFB},
        {EVP_aes_128_cfb1(), NID_AES_128_CFB},
        {EVP_rc4_40(), NID_RC4},
        {EVP_rc2_64_cbc(), NID_RC2_CBC},
        {EVP_des_ede3_cfb8(), NID_DES_EDE3_CFB},
        {EVP_aes_256_gcm(), NID_id_aes256_GCM},
        {EVP_enc_null(), 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.type, EVP_CIPHER_get_type(c.c)) << EVP_CIPHER_get_nid(c.c);
    }
    EXPECT_EQ(0, EVP_CIPHER_get_type(nullptr));
}

}  // namespace
