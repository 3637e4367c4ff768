// Item values signed and verified with a provider's key (the toy key type,
// whose signature the object table learns for the test), and the
// AlgorithmIdentifier a key context exchanges with its provider.
#include "test/crypto/evp/pkey_support.h"

#include <kovrel/asn1.h>
#include <kovrel/objects.h>

#include <string>

namespace kvrl_pkey_test {
namespace {

// An AlgorithmIdentifier, freed at the end of its scope.
struct AlgorFree {
    void operator()(X509_ALGOR *a) const { X509_ALGOR_free(a); }
};
using Algor = std::unique_ptr<X509_ALGOR, AlgorFree>;
struct BitsFree {
    void operator()(ASN1_BIT_STRING *s) const { ASN1_BIT_STRING_free(s); }
};
using Bits = std::unique_ptr<ASN1_BIT_STRING, BitsFree>;

// The DER of an identifier.
std::string der_of(const X509_ALGOR *a) {
    unsigned char *der = nullptr;
    const int n = i2d_X509_ALGOR(a, &der);
    std::string s(n > 0 ? reinterpret_cast<const char *>(der) : "", n > 0 ? static_cast<size_t>(n) : 0);
    KOVREL_free(der);
    return s;
}

// The toy key type and its signature with SHA-256 in the object table.
class ItemSign : public PkeyDefaultTest {
  protected:
    void SetUp() override {
        PkeyDefaultTest::SetUp();
        key_nid_ = OBJ_create(toy::kKeyTypeOidText, "TOY", "toy key");
        sig_nid_ = OBJ_create(toy::kSignatureOidText, "toyWithSHA256", "toy signature with SHA-256");
        ASSERT_TRUE(key_nid_ != NID_UNDEF && sig_nid_ != NID_UNDEF);
        ASSERT_EQ(1, OBJ_add_sigid(sig_nid_, NID_SHA256, key_nid_));
        key_ = generate();
        ASSERT_NE(nullptr, key_);
        // The body: any item value.
        body_.reset(X509_ALGOR_new());
        ASSERT_EQ(1, X509_ALGOR_set0(body_.get(), OBJ_nid2obj(NID_SHA256), V_ASN1_NULL, nullptr));
        ERR_clear_all();
    }
    void TearDown() override {
        key_.reset();
        PkeyDefaultTest::TearDown();
    }

    int sign(EVP_PKEY *key, X509_ALGOR *a1, X509_ALGOR *a2, ASN1_BIT_STRING *sig) {
        return ASN1_item_sign_ex(X509_ALGOR_it(), a1, a2, sig, body_.get(), nullptr, key, md_, ctx(), nullptr);
    }
    int verify(EVP_PKEY *key, const X509_ALGOR *a, const ASN1_BIT_STRING *sig) {
        return ASN1_item_verify_ex(X509_ALGOR_it(), a, sig, body_.get(), nullptr, key, ctx(), nullptr);
    }

    int key_nid_ = NID_UNDEF;
    int sig_nid_ = NID_UNDEF;
    Key key_;
    Algor body_;
};

TEST_F(ItemSign, SignThenVerify) {
    Algor a1(X509_ALGOR_new()), a2(X509_ALGOR_new());
    Bits sig(ASN1_BIT_STRING_new());
    ASSERT_EQ(4, sign(key_.get(), a1.get(), a2.get(), sig.get()));
    EXPECT_EQ(4, sig->length);
    // Both identifiers are the provider's.
    EXPECT_EQ(sig_nid_, OBJ_obj2nid(a1->algorithm));
    const std::string want(reinterpret_cast<const char *>(toy::kSignatureOid), sizeof toy::kSignatureOid);
    EXPECT_EQ("\x30\x0e" + want + std::string("\x05\x00", 2), der_of(a1.get()));
    EXPECT_EQ(der_of(a1.get()), der_of(a2.get()));

    EXPECT_EQ(1, verify(key_.get(), a1.get(), sig.get()));
    // A signature that does not match: 0, not -1.
    sig->data[0] ^= 1;
    EXPECT_EQ(0, verify(key_.get(), a1.get(), sig.get()));
    ERR_clear_all();
}

TEST_F(ItemSign, VerificationRefusals) {
    Algor a(X509_ALGOR_new());
    Bits sig(ASN1_BIT_STRING_new());
    ASSERT_EQ(4, sign(key_.get(), a.get(), nullptr, sig.get()));

    // Unused bits in the signature.
    sig->flags |= 0x8 | 3;
    EXPECT_EQ(-1, verify(key_.get(), a.get(), sig.get()));
    EXPECT_EQ(ASN1_R_INVALID_BIT_STRING_BITS_LEFT, take_reason());
    sig->flags &= ~0x7L;

    // An identifier that names no signature.
    EXPECT_EQ(-1, verify(key_.get(), body_.get(), sig.get()));
    EXPECT_EQ(ASN1_R_UNKNOWN_SIGNATURE_ALGORITHM, take_reason());

    // A key of another type.
    Key nocheck = generate_nocheck();
    ASSERT_NE(nullptr, nocheck);
    EXPECT_EQ(-1, verify(nocheck.get(), a.get(), sig.get()));
    EXPECT_EQ(ASN1_R_WRONG_PUBLIC_KEY_TYPE, take_reason());

    // No context at all.
    EXPECT_EQ(-1, ASN1_item_verify_ctx(X509_ALGOR_it(), a.get(), sig.get(), body_.get(), nullptr));
    EXPECT_EQ(ASN1_R_CONTEXT_NOT_INITIALISED, take_reason());

    // No key: the contexts cannot be made, and that is told.
    ERR_clear_all();
    EXPECT_EQ(-1, verify(nullptr, a.get(), sig.get()));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ERR_R_EVP_LIB), ERR_peek_newest_code());
}

TEST_F(ItemSign, SigningNeedsASigningContext) {
    Algor a(X509_ALGOR_new());
    Bits sig(ASN1_BIT_STRING_new());
    MdCtx d(EVP_MD_CTX_new());
    ASSERT_EQ(1, EVP_DigestVerifyInit_by_name(d.get(), nullptr, "SHA2-256", ctx(), nullptr, key_.get(), nullptr));
    EXPECT_EQ(0, ASN1_item_sign_ctx(X509_ALGOR_it(), a.get(), nullptr, sig.get(), body_.get(), d.get()));
    EXPECT_EQ(ASN1_R_CONTEXT_NOT_INITIALISED, take_reason());
    EXPECT_EQ(0, sig->length);

    MdCtx plain(EVP_MD_CTX_new());
    EXPECT_EQ(0, ASN1_item_sign_ctx(X509_ALGOR_it(), a.get(), nullptr, sig.get(), body_.get(), plain.get()));
    EXPECT_EQ(ASN1_R_CONTEXT_NOT_INITIALISED, take_reason());
}

// The AlgorithmIdentifier of a key context's operation.
using PkeyAlgor = PkeyTest;

TEST_F(PkeyAlgor, TheProviderReportsAndTakesTheIdentifier) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_init_sign(c.get()));
    X509_ALGOR *got = nullptr;
    ASSERT_EQ(1, EVP_PKEY_CTX_get_algor(c.get(), &got));
    Algor whole(got);
    EXPECT_EQ(V_ASN1_NULL, whole->parameter->type);

    // New parameters: an OCTET STRING.
    Algor with(X509_ALGOR_new());
    ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
    ASSERT_EQ(1, ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char *>("\xab\xcd"), 2));
    ASSERT_EQ(1, X509_ALGOR_set0(with.get(), OBJ_nid2obj(NID_SHA256), V_ASN1_OCTET_STRING, os));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_algor_params(c.get(), with.get()));
    Algor read(X509_ALGOR_new());
    ASSERT_EQ(1, EVP_PKEY_CTX_get_algor_params(c.get(), read.get()));
    ASSERT_NE(nullptr, read->parameter);
    EXPECT_EQ(V_ASN1_OCTET_STRING, read->parameter->type);
    EXPECT_EQ(0, ASN1_TYPE_cmp(read->parameter, with->parameter));
    got = nullptr;
    ASSERT_EQ(1, EVP_PKEY_CTX_get_algor(c.get(), &got));
    Algor again(got);
    EXPECT_EQ(0, ASN1_TYPE_cmp(again->parameter, with->parameter));

    EXPECT_EQ(-1, EVP_PKEY_CTX_get_algor(c.get(), nullptr));
    EXPECT_EQ(-1, EVP_PKEY_CTX_get_algor_params(c.get(), nullptr));
    EXPECT_EQ(-1, EVP_PKEY_CTX_set_algor_params(c.get(), nullptr));
    EXPECT_EQ(0u, ERR_peek_oldest_code());  // failures without a record
    ERR_clear_all();

    // A generation reports none.
    Ctx g(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(g.get()));
    got = nullptr;
    EXPECT_EQ(-2, EVP_PKEY_CTX_get_algor(g.get(), &got));
    EXPECT_EQ(EVP_R_GETTING_ALGORITHMIDENTIFIER_NOT_SUPPORTED, take_reason());
    EXPECT_EQ(-1, EVP_PKEY_CTX_get_algor_params(g.get(), read.get()));
    ERR_clear_all();
}

}  // namespace
}  // namespace kvrl_pkey_test
