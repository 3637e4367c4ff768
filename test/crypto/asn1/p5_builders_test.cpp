// The builders of password-based encryption AlgorithmIdentifiers: their
// defaults, what they refuse, and what they write, read back with the
// parameter items and compared with what GnuTLS's certtool and Botan wrote
// for the same inputs.
#include "test/support/builtin_providers.h"
#include "test/support/opener.h"
#include "test/crypto/asn1/p5_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/provider.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using asn1_test::unhex;
using p5_test::encode_hex;
using p5_test::oid_text;
using p5_test::str_hex;

struct AlgorFree {
    void operator()(X509_ALGOR *a) const { X509_ALGOR_free(a); }
};
using Algor = std::unique_ptr<X509_ALGOR, AlgorFree>;

// RC2 lives in the legacy provider.
class P5Builders : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ERR_clear_all();
        providers_.emplace();
        ASSERT_TRUE(providers_->ok());
    }
    void TearDown() override {
        providers_.reset();
        ERR_clear_all();
    }
    std::optional<kvrl_test::BuiltinProviders> providers_;

    // The newest error's library and reason, the queue cleared.
    static std::pair<int, int> newest_error() {
        const uint32_t e = ERR_peek_newest_code();
        ERR_clear_all();
        return {ERR_CODE_LIB(e), ERR_CODE_REASON(e)};
    }
};

std::pair<int, int> error(int lib, int reason) { return {lib, reason}; }

template <typename T>
struct Unpacked {
    T *v = nullptr;
    const ASN1_ITEM *it = nullptr;
    Unpacked(const ASN1_ITEM *i, const ASN1_TYPE *t) : v(static_cast<T *>(ASN1_TYPE_unpack_sequence(i, t))), it(i) {}
    ~Unpacked() { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), it); }
    Unpacked(const Unpacked &) = delete;
    Unpacked &operator=(const Unpacked &) = delete;
    T *operator->() const { return v; }
};

TEST_F(P5Builders, PbeSetWritesWhatCerttoolWrites) {
    // certtool --pkcs-cipher 3des-pkcs12: pbeWithSHA1And3-KeyTripleDES-CBC
    // with its salt and 600000 iterations.
    X509_SIG *sig = p5_test::read_encrypted_key("certtool_3des-pkcs12.der");
    ASSERT_NE(sig, nullptr);
    const std::vector<unsigned char> salt = unhex("7BB8D440385BF28E");
    Algor alg(PKCS5_pbe_set(NID_PBE_SHA1_3DES, 600000, salt.data(), static_cast<int>(salt.size())));
    ASSERT_NE(alg, nullptr);
    EXPECT_EQ(encode_hex(alg.get(), X509_ALGOR_it()), encode_hex(sig->algor, X509_ALGOR_it()));
    X509_SIG_free(sig);
}

TEST_F(P5Builders, PbeSetDefaultsAndRefusals) {
    Algor a(PKCS5_pbe_set(NID_PBE_SHA1_3DES, 0, nullptr, 0));
    Algor b(PKCS5_pbe_set_ex(NID_PBE_SHA1_3DES, -5, nullptr, 0, nullptr));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    Unpacked<PBEPARAM> pa(PBEPARAM_it(), a->parameter), pb(PBEPARAM_it(), b->parameter);
    ASSERT_NE(pa.v, nullptr);
    ASSERT_NE(pb.v, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(pa->iter), 2048);
    EXPECT_EQ(ASN1_INTEGER_get(pb->iter), 2048);
    EXPECT_EQ(ASN1_STRING_length(pa->salt), 8);
    EXPECT_NE(str_hex(pa->salt), str_hex(pb->salt));  // drawn, not fixed

    EXPECT_EQ(PKCS5_pbe_set(NID_PBE_SHA1_3DES, 1, nullptr, -1), nullptr);

    // set0 changes the caller's identifier only when it succeeds.
    Algor c(X509_ALGOR_new());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(X509_ALGOR_set0(c.get(), OBJ_nid2obj(NID_SHA256), V_ASN1_NULL, nullptr), 1);
    const std::string before = encode_hex(c.get(), X509_ALGOR_it());
    EXPECT_EQ(PKCS5_pbe_set0_algor(c.get(), NID_PBE_SHA1_3DES, 1, nullptr, -1), 0);
    EXPECT_EQ(encode_hex(c.get(), X509_ALGOR_it()), before);
    const unsigned char salt[4] = {1, 2, 3, 4};
    ASSERT_EQ(PKCS5_pbe_set0_algor_ex(c.get(), NID_PBE_SHA1_3DES, 7, salt, 4, nullptr), 1);
    // { pbeWithSHA1And3-KeyTripleDES-CBC, { OCTET STRING 01020304, INTEGER 7 } }
    EXPECT_EQ(encode_hex(c.get(), X509_ALGOR_it()),
              "3017060A2A864886F70D010C0103"
              "3009"
              "040401020304"
              "020107");
}

TEST_F(P5Builders, Pbkdf2SetWritesWhatBotanWrites) {
    // Botan's PBES2(AES-256/CBC,SHA-512): PBKDF2 with a 12-byte salt, 6000
    // iterations, key length 32 and hmacWithSHA512 with a NULL parameter.
    X509_SIG *sig = p5_test::read_encrypted_key("botan_pbkdf2_sha512_aes256.der");
    ASSERT_NE(sig, nullptr);
    Unpacked<PBE2PARAM> pbe2(PBE2PARAM_it(), sig->algor->parameter);
    ASSERT_NE(pbe2.v, nullptr);
    const std::vector<unsigned char> salt = unhex("99C21383414D56A1B49B8FB4");
    Algor kdf(PKCS5_pbkdf2_set(6000, salt.data(), static_cast<int>(salt.size()), NID_hmacWithSHA512, 32));
    ASSERT_NE(kdf, nullptr);
    EXPECT_EQ(encode_hex(kdf.get(), X509_ALGOR_it()), encode_hex(pbe2->keyfunc, X509_ALGOR_it()));
    X509_SIG_free(sig);
}

TEST_F(P5Builders, Pbkdf2SetDefaultsAndRefusals) {
    Algor a(PKCS5_pbkdf2_set(0, nullptr, 0, NID_hmacWithSHA1, 0));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(oid_text(a->algorithm), "1.2.840.113549.1.5.12");
    Unpacked<PBKDF2PARAM> k(PBKDF2PARAM_it(), a->parameter);
    ASSERT_NE(k.v, nullptr);
    ASSERT_EQ(k->salt->type, V_ASN1_OCTET_STRING);
    EXPECT_EQ(ASN1_STRING_length(k->salt->value.octet_string), 16);
    EXPECT_EQ(ASN1_INTEGER_get(k->iter), 2048);
    EXPECT_EQ(k->keylength, nullptr);
    EXPECT_EQ(k->prf, nullptr);  // hmacWithSHA1 is the default, never written

    EXPECT_EQ(PKCS5_pbkdf2_set_ex(1, nullptr, -1, NID_hmacWithSHA256, 0, nullptr), nullptr);
    EXPECT_EQ(newest_error(), error(ERR_LIB_ASN1, ERR_R_PASSED_INVALID_ARGUMENT));
}

// PBES2 with PBKDF2 for the ciphers of the default and legacy providers:
// the PRF, IV and key length written, read back with the items.
TEST_F(P5Builders, Pbe2SetWritesCipherAndPrf) {
    const std::vector<unsigned char> salt = unhex("0102030405060708090A0B0C");
    const std::vector<unsigned char> iv = unhex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
    struct Case {
        const char *name;
        const EVP_CIPHER *cipher;
        int prf_in;       // -1: the default
        bool given_iv;    // the IV passed in (else random)
        const char *prf;  // written, "" none
        long keylen;      // written, -1 none
        int ivlen;
    };
    const Case cases[] = {
        {"aes-128-cbc default", EVP_aes_128_cbc(), -1, false, "1.2.840.113549.2.9", -1, 16},
        {"aes-256-cbc sha512", EVP_aes_256_cbc(), NID_hmacWithSHA512, true, "1.2.840.113549.2.11", -1, 16},
        {"des-ede3-cbc sha1", EVP_des_ede3_cbc(), NID_hmacWithSHA1, true, "", -1, 8},
        {"rc2-cbc", EVP_rc2_cbc(), -1, true, "1.2.840.113549.2.9", 16, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Algor alg(c.given_iv ? PKCS5_pbe2_set_iv(c.cipher, 1000, salt.data(), 12, iv.data(), c.prf_in)
                             : PKCS5_pbe2_set(c.cipher, 1000, salt.data(), 12));
        ASSERT_NE(alg, nullptr);
        EXPECT_EQ(oid_text(alg->algorithm), "1.2.840.113549.1.5.13");
        Unpacked<PBE2PARAM> pbe2(PBE2PARAM_it(), alg->parameter);
        ASSERT_NE(pbe2.v, nullptr);
        Unpacked<PBKDF2PARAM> kdf(PBKDF2PARAM_it(), pbe2->keyfunc->parameter);
        ASSERT_NE(kdf.v, nullptr);
        EXPECT_EQ(str_hex(kdf->salt->value.octet_string), "0102030405060708090A0B0C");
        EXPECT_EQ(ASN1_INTEGER_get(kdf->iter), 1000);
        EXPECT_EQ(kdf->prf != nullptr ? oid_text(kdf->prf->algorithm) : "", c.prf);
        EXPECT_EQ(kdf->keylength != nullptr ? ASN1_INTEGER_get(kdf->keylength) : -1, c.keylen);
        EXPECT_EQ(OBJ_obj2nid(pbe2->encryption->algorithm), EVP_CIPHER_get_type(c.cipher));

        // The cipher reads back the IV from what was written.
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_CipherInit_ex(ctx, c.cipher, nullptr, nullptr, nullptr, 0), 1);
        ASSERT_GT(EVP_CIPHER_asn1_to_param(ctx, pbe2->encryption->parameter), 0);
        std::vector<unsigned char> got(static_cast<size_t>(c.ivlen));
        ASSERT_EQ(EVP_CIPHER_CTX_get_original_iv(ctx, got.data(), got.size()), 1);
        if (c.given_iv) {
            EXPECT_EQ(got, std::vector<unsigned char>(iv.begin(), iv.begin() + c.ivlen));
        } else {
            EXPECT_NE(got, std::vector<unsigned char>(got.size(), 0));
        }
        EVP_CIPHER_CTX_free(ctx);
    }
}

TEST_F(P5Builders, Pbe2SetRefusesCiphersWithoutIdentifier) {
    EXPECT_EQ(PKCS5_pbe2_set(EVP_enc_null(), 1, nullptr, 0), nullptr);
    EXPECT_EQ(newest_error(), error(ERR_LIB_ASN1, ASN1_R_CIPHER_HAS_NO_OBJECT_IDENTIFIER));
    // No cipher has no identifier either.
    EXPECT_EQ(PKCS5_pbe2_set(nullptr, 1, nullptr, 0), nullptr);
    EXPECT_EQ(newest_error(), error(ERR_LIB_ASN1, ASN1_R_CIPHER_HAS_NO_OBJECT_IDENTIFIER));
}

TEST_F(P5Builders, Pbe2SetScryptWritesTheCosts) {
    const std::vector<unsigned char> salt = unhex("F786E8EE6901DFF74A5A1DD3");
    const std::vector<unsigned char> iv = unhex("E08C3DD1BF46872992774F4BC6C4193F");
    Algor alg(PKCS5_pbe2_set_scrypt(EVP_aes_128_cbc(), salt.data(), 12, iv.data(), 8192, 1, 1));
    ASSERT_NE(alg, nullptr);
    // What Botan's PBES2(AES-128/CBC,Scrypt) wrote for the same salt, IV
    // and costs, but for the key length: only RC2 needs it written.
    X509_SIG *sig = p5_test::read_encrypted_key("botan_scrypt_aes128.der");
    ASSERT_NE(sig, nullptr);
    Unpacked<PBE2PARAM> ours(PBE2PARAM_it(), alg->parameter), botan(PBE2PARAM_it(), sig->algor->parameter);
    ASSERT_NE(ours.v, nullptr);
    ASSERT_NE(botan.v, nullptr);
    EXPECT_EQ(encode_hex(ours->encryption, X509_ALGOR_it()), encode_hex(botan->encryption, X509_ALGOR_it()));
    EXPECT_EQ(oid_text(ours->keyfunc->algorithm), oid_text(botan->keyfunc->algorithm));
    Unpacked<SCRYPT_PARAMS> sp(SCRYPT_PARAMS_it(), ours->keyfunc->parameter),
        bsp(SCRYPT_PARAMS_it(), botan->keyfunc->parameter);
    ASSERT_NE(sp.v, nullptr);
    ASSERT_NE(bsp.v, nullptr);
    EXPECT_EQ(sp->keyLength, nullptr);
    ASN1_INTEGER_free(bsp->keyLength);
    bsp->keyLength = nullptr;
    EXPECT_EQ(encode_hex(sp.v, SCRYPT_PARAMS_it()), encode_hex(bsp.v, SCRYPT_PARAMS_it()));
    X509_SIG_free(sig);

    // A random salt of the default length, and RC2's key length written.
    Algor rc2(PKCS5_pbe2_set_scrypt(EVP_rc2_cbc(), nullptr, 0, nullptr, 1024, 8, 16));
    ASSERT_NE(rc2, nullptr);
    Unpacked<PBE2PARAM> rp(PBE2PARAM_it(), rc2->parameter);
    ASSERT_NE(rp.v, nullptr);
    Unpacked<SCRYPT_PARAMS> rsp(SCRYPT_PARAMS_it(), rp->keyfunc->parameter);
    ASSERT_NE(rsp.v, nullptr);
    EXPECT_EQ(ASN1_STRING_length(rsp->salt), 16);
    ASSERT_NE(rsp->keyLength, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(rsp->keyLength), 16);
}

TEST_F(P5Builders, Pbe2SetScryptRefusesBadCosts) {
    const struct {
        uint64_t n, r, p;
    } bad[] = {
        {0, 8, 1},  // N must be a power of two above 1
        {1, 8, 1},
        {1000, 8, 1},
        {1024, 0, 1},  // r and p at least 1
        {1024, 8, 0},
        {16, uint64_t{1} << 32, 1},  // r and p 32-bit counts
        {uint64_t{1} << 20, 8, 1},   // 1 GiB, beyond the default limit
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.r << " " << c.p);
        EXPECT_EQ(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, c.n, c.r, c.p), nullptr);
        EXPECT_EQ(newest_error(), error(ERR_LIB_ASN1, ASN1_R_INVALID_SCRYPT_PARAMETERS));
    }
    EXPECT_EQ(PKCS5_pbe2_set_scrypt(nullptr, nullptr, 0, nullptr, 1024, 8, 1), nullptr);
    EXPECT_EQ(newest_error(), error(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER));
    // A negative salt length: the copy refuses it, then the parameters'
    // builder and the whole step say "ASN1 lib".
    EXPECT_EQ(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, -1, nullptr, 1024, 8, 1), nullptr);
    for (int reason : {ASN1_R_TOO_LARGE, ERR_R_ASN1_LIB, ERR_R_ASN1_LIB}) {
        const uint32_t e = ERR_take_oldest_code();
        EXPECT_EQ(error(ERR_CODE_LIB(e), ERR_CODE_REASON(e)), error(ERR_LIB_ASN1, reason));
    }
    EXPECT_EQ(ERR_take_oldest_code(), 0u);
}

}  // namespace
