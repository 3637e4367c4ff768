// CMS under refused allocations: a SignedData signed and verified, and an
// EnvelopedData sealed and opened for each recipient kind (key transport
// to RSA, key agreement with ECDH, KEK, password), with every allocation
// of each step refused in turn.  Each run either gives what the run
// without refusal gives or fails with an error on the queue, and leaves
// nothing allocated; the sanitizers catch what is freed twice.
#include "internal/cms.h"
#include "test/crypto/cms/cms_support.h"
#include "test/support/failing_alloc.h"

#include "internal/strings.h"

#include <cstring>

namespace {

using namespace cms_test;
using kvrl_test::g_failing;
using kvrl_test::sweep_refusals;
using kvrl_test::without_refusal;

const std::string kMsg = "Content under refused allocations, long enough for a few blocks of a cipher.\n";

// A memory BIO holding kMsg, or null when one of its allocations is refused.
Bio message_in() {
    Bio b(BIO_new_mem_buf(kMsg.data(), static_cast<int>(kMsg.size())));
    return b;
}

// The content that a BIO received, read without refusal.
std::string received(BIO *b) {
    return without_refusal([b] {
        const Bytes v = bytes_of(b);
        return std::string(v.begin(), v.end());
    });
}

// Every kind of recipient, set on the message being sealed and on the one
// being opened.
enum class Kind { Ktri, Kari, Kek, Password };

const unsigned char kKek[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kKekId[] = {'k', 'i', 'd'};
const char kPassword[] = "correct horse";

class CmsAllocations : public ::testing::Test {
  protected:
    kvrl_test::Opener o_{false};
};

TEST_F(CmsAllocations, SignedDataSignAndVerify) {
    kvrl_test::run_with_failing_hooks(o_, [&] {
        Cert signer = cert("rsa");
        Key pkey = key("rsa");
        Store trust = store();
        ASSERT_NE(signer, nullptr);
        ASSERT_NE(pkey, nullptr);

        auto verify = [&](const Bytes &der) {
            const unsigned char *p = der.data();
            Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
            Bio out(BIO_new(BIO_s_mem()));
            if (cms == nullptr || out == nullptr ||
                CMS_verify(cms.get(), nullptr, trust.get(), nullptr, out.get(), CMS_BINARY) != 1) {
                return false;
            }
            EXPECT_EQ(received(out.get()), kMsg);
            return true;
        };
        Bytes der;
        {
            Bio in = message_in();
            Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, in.get(), CMS_BINARY));
            ASSERT_NE(cms, nullptr);
            der = der_of(cms.get());
            ASSERT_TRUE(verify(der));
        }
        ERR_clear_all();

        const long signs = sweep_refusals("CMS_sign", [&] {
            Bio in = message_in();
            Cms cms(in != nullptr ? CMS_sign(signer.get(), pkey.get(), nullptr, in.get(), CMS_BINARY) : nullptr);
            if (cms == nullptr) {
                return false;
            }
            const Bytes signed_der = der_of(cms.get());
            if (signed_der.empty()) {
                return false;
            }
            EXPECT_TRUE(without_refusal([&] { return verify(signed_der); }));
            return true;
        });
        EXPECT_GT(signs, 10);
        const long verifies = sweep_refusals("CMS_verify", [&] { return verify(der); });
        EXPECT_GT(verifies, 10);

        // A message that carries a CRL too (collected for the chain checks,
        // not asked for here), verified with extra certificates.
        kvrl::Owned<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
        kvrl::Owned<ASN1_TIME, ASN1_TIME_free> when(ASN1_TIME_new());
        ASSERT_EQ(1, X509_CRL_set_issuer_name(crl.get(), X509_get0_issuer(signer.get())));
        ASSERT_EQ(1, ASN1_TIME_set_string(when.get(), "260101000000Z"));
        ASSERT_EQ(1, X509_CRL_set1_lastUpdate(crl.get(), when.get()));
        ASSERT_GT(X509_CRL_sign(crl.get(), pkey.get(), EVP_sha256()), 0);
        Bytes with_crl;
        {
            Bio in = message_in();
            Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, in.get(), CMS_BINARY | CMS_PARTIAL));
            ASSERT_NE(cms, nullptr);
            ASSERT_EQ(1, CMS_add1_crl(cms.get(), crl.get()));
            Bio again = message_in();
            ASSERT_EQ(1, CMS_final(cms.get(), again.get(), nullptr, CMS_BINARY));
            with_crl = der_of(cms.get());
        }
        Cert ca = cert("ca");
        ASSERT_NE(ca, nullptr);
        KOVREL_SK *extra = cert_list({ca.get(), signer.get()});
        auto verify_with = [&] {
            const unsigned char *p = with_crl.data();
            Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(with_crl.size())));
            Bio out(BIO_new(BIO_s_mem()));
            if (cms == nullptr || out == nullptr ||
                CMS_verify(cms.get(), extra, trust.get(), nullptr, out.get(), CMS_BINARY) != 1) {
                return false;
            }
            EXPECT_EQ(received(out.get()), kMsg);
            return true;
        };
        ASSERT_TRUE(verify_with());
        ERR_clear_all();
        const long verifies_with = sweep_refusals("CMS_verify with a CRL and extra certificates", verify_with);
        EXPECT_GT(verifies_with, 10);
        KOVREL_sk_release(extra);
    });
}

// Seals kMsg to one recipient of the kind; null when a step fails.
Cms seal(Kind kind, X509 *rcert) {
    Bio in = message_in();
    if (in == nullptr) {
        return Cms();
    }
    if (kind == Kind::Ktri || kind == Kind::Kari) {
        KOVREL_SK *certs = KOVREL_sk_create();
        if (certs == nullptr || KOVREL_sk_append(certs, rcert) == 0) {
            KOVREL_sk_release(certs);
            return Cms();
        }
        Cms cms(CMS_encrypt(certs, in.get(), EVP_aes_128_cbc(), CMS_BINARY));
        KOVREL_sk_release(certs);
        return cms;
    }
    Cms cms(CMS_EnvelopedData_create(EVP_aes_128_cbc()));
    if (cms == nullptr) {
        return cms;
    }
    if (kind == Kind::Kek) {
        auto *k = static_cast<unsigned char *>(KVRL_MALLOC(sizeof kKek));
        auto *id = static_cast<unsigned char *>(KVRL_MALLOC(sizeof kKekId));
        CMS_RecipientInfo *ri = nullptr;
        if (k != nullptr && id != nullptr) {
            std::memcpy(k, kKek, sizeof kKek);
            std::memcpy(id, kKekId, sizeof kKekId);
            ri = CMS_add0_recipient_key(cms.get(), 0, k, sizeof kKek, id, sizeof kKekId, nullptr, nullptr, nullptr);
        }
        if (ri == nullptr) {
            // Not taken over on failure.
            KVRL_FREE(k);
            KVRL_FREE(id);
            return Cms();
        }
    } else {
        auto *pass = reinterpret_cast<unsigned char *>(KVRL_STRDUP(kPassword));
        if (pass == nullptr) {
            return Cms();
        }
        if (CMS_add0_recipient_password(cms.get(), 0, 0, 0, pass, -1, nullptr) == nullptr) {
            KVRL_FREE(pass);
            return Cms();
        }
    }
    if (CMS_set_detached(cms.get(), 0) != 1 || CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1) {
        return Cms();
    }
    return cms;
}

// Opens a sealed message for the kind's recipient; false when a step fails.
bool open(Kind kind, const Bytes &der, EVP_PKEY *rkey, X509 *rcert) {
    const unsigned char *p = der.data();
    Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    Bio out(BIO_new(BIO_s_mem()));
    if (cms == nullptr || out == nullptr) {
        return false;
    }
    int r = 0;
    if (kind == Kind::Kek) {
        r = CMS_decrypt_set1_key(cms.get(), const_cast<unsigned char *>(kKek), sizeof kKek, kKekId, sizeof kKekId) == 1
                ? CMS_decrypt(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_BINARY)
                : 0;
    } else if (kind == Kind::Password) {
        unsigned char pw[sizeof kPassword];
        std::memcpy(pw, kPassword, sizeof pw);
        r = CMS_decrypt_set1_password(cms.get(), pw, -1) == 1
                ? CMS_decrypt(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_BINARY)
                : 0;
    } else {
        // A failed key transport is silent by design (the content is then
        // decrypted with a random key, and a CBC padding check passes now
        // and then); the debug flag makes it report itself.
        r = CMS_decrypt(cms.get(), rkey, rcert, nullptr, out.get(),
                        CMS_BINARY | (kind == Kind::Ktri ? CMS_DEBUG_DECRYPT : 0));
    }
    if (r != 1) {
        return false;
    }
    EXPECT_EQ(received(out.get()), kMsg);
    return true;
}

struct EnvelopeCase {
    const char *name;
    Kind kind;
    const char *fixture;  // recipient's certificate and key, or null
};

class CmsEnvelopeAllocations : public CmsAllocations, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(CmsEnvelopeAllocations, SealAndOpen) {
    const EnvelopeCase &c = GetParam();
    kvrl_test::run_with_failing_hooks(o_, [&] {
        Cert rcert;
        Key rkey;
        if (c.fixture != nullptr) {
            rcert = cert(c.fixture);
            rkey = key(c.fixture);
            ASSERT_NE(rcert, nullptr);
            ASSERT_NE(rkey, nullptr);
        }
        Bytes der;
        {
            Cms cms = seal(c.kind, rcert.get());
            ASSERT_NE(cms, nullptr);
            der = der_of(cms.get());
            ASSERT_TRUE(open(c.kind, der, rkey.get(), rcert.get()));
        }
        ERR_clear_all();
        const long seals = sweep_refusals(std::string("seal ") + c.name, [&] {
            Cms cms = seal(c.kind, rcert.get());
            if (cms == nullptr) {
                return false;
            }
            const Bytes sealed = der_of(cms.get());
            if (sealed.empty()) {
                return false;
            }
            EXPECT_TRUE(without_refusal([&] { return open(c.kind, sealed, rkey.get(), rcert.get()); }));
            return true;
        });
        EXPECT_GT(seals, 10);
        const long opens =
            sweep_refusals(std::string("open ") + c.name, [&] { return open(c.kind, der, rkey.get(), rcert.get()); });
        EXPECT_GT(opens, 10);
    });
}

constexpr EnvelopeCase kEnvelopeCases[] = {
    {"ktri_rsa", Kind::Ktri, "rsa"},
    {"kari_ecdh", Kind::Kari, "ec384"},
    {"kek", Kind::Kek, nullptr},
    {"password", Kind::Password, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Recipients, CmsEnvelopeAllocations, ::testing::ValuesIn(kEnvelopeCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Turning an object into an EncryptedData: when the new record cannot be
// made, the content the object held is still there (the content goes only
// once its replacement exists).
TEST_F(CmsAllocations, EncryptedDataKeyKeepsTheContentWhenRefused) {
    kvrl_test::run_with_failing_hooks(o_, [&] {
        Bio in = message_in();
        ASSERT_NE(in, nullptr);
        Cms cms(CMS_data_create(in.get(), CMS_BINARY));
        ASSERT_NE(cms, nullptr);
        g_failing.arm(0);
        EXPECT_EQ(CMS_EncryptedData_set1_key(cms.get(), EVP_aes_128_cbc(), kKek, sizeof kKek), 0);
        EXPECT_TRUE(g_failing.failed);
        g_failing.arm(-1);
        ERR_clear_all();
        EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), NID_pkcs7_data);
        ASN1_OCTET_STRING **content = CMS_get0_content(cms.get());
        ASSERT_NE(content, nullptr);
        ASSERT_NE(*content, nullptr);
        EXPECT_EQ(
            std::string(reinterpret_cast<const char *>((*content)->data), static_cast<size_t>((*content)->length)),
            kMsg);
    });
}

// A refused first addition of a certificate or CRL leaves no list behind:
// the SignedData still encodes without a certificates or crls field.
TEST_F(CmsAllocations, RefusedFirstAdditionLeavesNoList) {
    kvrl_test::run_with_failing_hooks(o_, [&] {
        Cert ca = cert("ca");
        ASSERT_NE(ca, nullptr);
        kvrl::Owned<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
        ASSERT_NE(crl, nullptr);
        bool met_refusal = false;
        for (long n = 0; n < 200; ++n) {
            Cms cms(CMS_ContentInfo_new());
            ASSERT_NE(cms, nullptr);
            ASSERT_EQ(CMS_SignedData_init(cms.get()), 1);
            kvrl_test::g_failing.arm(n);
            const int cert_added = CMS_add1_cert(cms.get(), ca.get());
            const int crl_added = CMS_add1_crl(cms.get(), crl.get());
            const bool refused = kvrl_test::g_failing.failed;
            kvrl_test::g_failing.arm(-1);
            met_refusal = met_refusal || refused;
            EXPECT_EQ(cert_added == 1, cms->d.signedData->certificates != nullptr) << n;
            EXPECT_EQ(crl_added == 1, cms->d.signedData->crls != nullptr) << n;
            ERR_clear_all();
            if (!refused) {
                break;
            }
        }
        EXPECT_TRUE(met_refusal);
    });
}

}  // namespace
