// ESS signing-certificate attributes: the identifiers built for a signer
// (RFC 2634 section 5.4, RFC 5035 section 4) and the chain check with its
// wrong-order and not-found cases; CAdES signing and verification in CMS.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/ess.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/ess.h"

namespace {

using namespace cms_test;

using SigningCert = kvrl::Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free>;
using SigningCertV2 = kvrl::Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>;

class EssTest : public kvrl_test::OpenerTest {
  protected:
    Cert signer_ = cert("rsa");
    Cert ca_ = cert("ca");
    Cert other_ = cert("ec");
};

TEST_F(EssTest, V2IdentifiersHashAlgorithm) {
    struct Row {
        const EVP_MD *md;
        bool has_alg;
        int hash_len;
    };
    const Row rows[] = {{EVP_sha256(), false, 32}, {EVP_sha384(), true, 48}, {EVP_sha512(), true, 64}};
    for (const Row &r : rows) {
        kvrl::Owned<ESS_CERT_ID_V2, ESS_CERT_ID_V2_free> id(ESS_CERT_ID_V2_new_init(r.md, signer_.get(), 1));
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(id->hash_alg != nullptr, r.has_alg);
        EXPECT_EQ(id->hash->length, r.hash_len);
        ASSERT_NE(id->issuer_serial, nullptr);
        EXPECT_EQ(KOVREL_sk_count(id->issuer_serial->issuer), 1);
        // The DER round trip keeps it.
        unsigned char *der = nullptr;
        const int len = i2d_ESS_CERT_ID_V2(id.get(), &der);
        ASSERT_GT(len, 0);
        const unsigned char *p = der;
        kvrl::Owned<ESS_CERT_ID_V2, ESS_CERT_ID_V2_free> back(d2i_ESS_CERT_ID_V2(nullptr, &p, len));
        ASSERT_NE(back, nullptr);
        unsigned char *der2 = nullptr;
        EXPECT_EQ(i2d_ESS_CERT_ID_V2(back.get(), &der2), len);
        EXPECT_EQ(0, std::memcmp(der, der2, static_cast<size_t>(len)));
        KVRL_FREE(der);
        KVRL_FREE(der2);
    }
    kvrl::Owned<ESS_CERT_ID, ESS_CERT_ID_free> v1(ESS_CERT_ID_new_init(signer_.get(), 0));
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(v1->hash->length, 20);
    EXPECT_EQ(v1->issuer_serial, nullptr);
}

TEST_F(EssTest, ChainCheck) {
    KOVREL_SK *chain = cert_list({signer_.get(), ca_.get()});
    KOVREL_SK *with_ca = cert_list({ca_.get()});
    KOVREL_SK *wrong = cert_list({signer_.get()});
    KOVREL_SK *foreign = cert_list({other_.get()});
    struct Row {
        const char *name;
        ESS_SIGNING_CERT *ss;
        ESS_SIGNING_CERT_V2 *ssv2;
        int require;
        int expect;
        int reason;
    };
    SigningCert plain(KVRL_ESS_signing_cert_new_init(signer_.get(), nullptr, 1));
    SigningCert both(KVRL_ESS_signing_cert_new_init(signer_.get(), with_ca, 0));
    SigningCert twice(KVRL_ESS_signing_cert_new_init(signer_.get(), wrong, 0));
    SigningCert absent(KVRL_ESS_signing_cert_new_init(signer_.get(), foreign, 0));
    SigningCertV2 v2(KVRL_ESS_signing_cert_v2_new_init(EVP_sha512(), signer_.get(), with_ca, 1));
    SigningCert empty(ESS_SIGNING_CERT_new());
    // An issuer and serial naming another issuer does not match.
    SigningCert renamed(KVRL_ESS_signing_cert_new_init(signer_.get(), nullptr, 1));
    auto *id0 = static_cast<ESS_CERT_ID *>(KOVREL_sk_get(renamed->cert_ids, 0));
    auto *gn = static_cast<GENERAL_NAME *>(KOVREL_sk_get(id0->issuer_serial->issuer, 0));
    X509_NAME_free(gn->d.directoryName);
    gn->d.directoryName = X509_NAME_dup(X509_get0_subject(signer_.get()));
    const Row rows[] = {
        {"v1 signer", plain.get(), nullptr, 1, 1, 0},
        {"v1 signer and ca", both.get(), nullptr, 1, 1, 0},
        {"v2 sha512", nullptr, v2.get(), 1, 1, 0},
        {"both attributes", both.get(), v2.get(), 1, 1, 0},
        {"signer twice", twice.get(), nullptr, 1, -1, ESS_R_ESS_CERT_ID_WRONG_ORDER},
        {"not in chain", absent.get(), nullptr, 1, 0, ESS_R_ESS_CERT_ID_NOT_FOUND},
        {"other issuer", renamed.get(), nullptr, 1, 0, ESS_R_ESS_CERT_ID_NOT_FOUND},
        {"none required", nullptr, nullptr, 1, -1, ESS_R_MISSING_SIGNING_CERTIFICATE_ATTRIBUTE},
        {"none optional", nullptr, nullptr, 0, 1, 0},
        {"empty list", empty.get(), nullptr, 1, -1, ESS_R_EMPTY_ESS_CERT_ID_LIST},
    };
    for (const Row &r : rows) {
        ERR_clear_all();
        EXPECT_EQ(KVRL_ESS_check_signing_certs(r.ss, r.ssv2, chain, r.require), r.expect) << r.name;
        if (r.reason != 0) {
            EXPECT_TRUE(raised(ERR_LIB_ESS, r.reason)) << r.name;
        }
    }
    // A stored hash shorter than the digest's: "ess cert digest error".
    auto *v2id = static_cast<ESS_CERT_ID_V2 *>(KOVREL_sk_get(v2->cert_ids, 0));
    v2id->hash->length = 32;
    EXPECT_EQ(KVRL_ESS_check_signing_certs(nullptr, v2.get(), chain, 1), -1);
    EXPECT_TRUE(raised(ERR_LIB_ESS, ESS_R_ESS_CERT_DIGEST_ERROR));
    for (KOVREL_SK *sk : {chain, with_ca, wrong, foreign}) {
        KOVREL_sk_release(sk);
    }
}

// CAdES-BES: signing adds signingCertificateV2 (SHA-256, so no hash
// algorithm); verification with CMS_CADES checks it against the chain.
TEST_F(EssTest, CadesSignAndVerify) {
    Key pkey = key("rsa");
    Bio data = mem_of(std::string("cades\n"));
    Cms cms(CMS_sign(signer_.get(), pkey.get(), nullptr, data.get(), CMS_BINARY | CMS_CADES));
    ASSERT_NE(cms, nullptr);
    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
    EXPECT_GE(CMS_signed_get_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2, -1), 0);
    Cms back = decode(der_of(cms.get()));
    Store trust = store();
    EXPECT_EQ(CMS_verify(back.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY | CMS_CADES), 1)
        << ERR_peek_oldest_code();
    // A message without the attribute fails under CAdES.
    Bio again = mem_of(std::string("cades\n"));
    Cms plain(CMS_sign(signer_.get(), pkey.get(), nullptr, again.get(), CMS_BINARY));
    EXPECT_EQ(CMS_verify(plain.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY | CMS_CADES), 0);
    ERR_clear_all();
}

}  // namespace
