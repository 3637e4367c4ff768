// Signers of every kind the library signs with: EdDSA (RFC 8419), ML-DSA
// and SLH-DSA, whose keys sign the message itself, and the SHAKE digests
// with their fixed output lengths (RFC 8702 section 2: 32 bytes for
// SHAKE128, 64 for SHAKE256).  Each signs with and without signed
// attributes, attached and detached, over empty and non-empty content;
// the identifiers written are the RFCs' and a changed content or
// signature is refused with its reason.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/x509v3.h>

#include "internal/cms.h"

#include <cstring>
#include <iterator>

namespace {

using namespace cms_test;

using Ctx = kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release>;

Key generate(const char *type) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr));
    if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1) {
        return Key();
    }
    EVP_PKEY *k = nullptr;
    if (EVP_PKEY_generate(c.get(), &k) != 1) {
        return Key();
    }
    return Key(k);
}

// A self-signed certificate of the key (its signature made by the key's
// own method).
Cert self_signed(EVP_PKEY *key, const char *cn) {
    Cert x(X509_new());
    EXPECT_EQ(X509_set_version(x.get(), 2), 1);
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> sn(ASN1_INTEGER_new());
    EXPECT_EQ(ASN1_INTEGER_set(sn.get(), 7), 1);
    EXPECT_EQ(X509_set_serialNumber(x.get(), sn.get()), 1);
    kvrl::Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                                         -1, -1, 0),
              1);
    EXPECT_EQ(X509_set_subject_name(x.get(), name.get()), 1);
    EXPECT_EQ(X509_set_issuer_name(x.get(), name.get()), 1);
    kvrl::Owned<ASN1_TIME, ASN1_TIME_free> t(ASN1_TIME_new());
    EXPECT_EQ(ASN1_TIME_set_string(t.get(), "250101000000Z"), 1);
    EXPECT_EQ(X509_set1_notBefore(x.get(), t.get()), 1);
    EXPECT_EQ(ASN1_TIME_set_string(t.get(), "20491231235959Z"), 1);
    EXPECT_EQ(X509_set1_notAfter(x.get(), t.get()), 1);
    EXPECT_EQ(X509_set_pubkey(x.get(), key), 1);
    EXPECT_GT(X509_sign(x.get(), key, nullptr), 0);
    // Read back from its DER, as a peer would hold it.
    unsigned char *der = nullptr;
    const int n = i2d_X509(x.get(), &der);
    EXPECT_GT(n, 0);
    const unsigned char *p = der;
    Cert back(d2i_X509(nullptr, &p, n));
    KVRL_FREE(der);
    return back;
}

std::string oid_of(const X509_ALGOR *alg) {
    const ASN1_OBJECT *obj = nullptr;
    const void *pval = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    char buf[80] = {0};
    OBJ_obj2txt(buf, sizeof(buf), obj, 1);
    return buf;
}

bool params_absent(const X509_ALGOR *alg) {
    int ptype = 0;
    X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
    return ptype == V_ASN1_UNDEF;
}

CMS_SignerInfo *first_signer(CMS_ContentInfo *cms) {
    return static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms), 0));
}

// The messageDigest attribute's length, -1 when there is none.
int message_digest_length(CMS_SignerInfo *si) {
    const int at = CMS_signed_get_attr_by_NID(si, NID_messageDigest, -1);
    if (at < 0) {
        return -1;
    }
    X509_ATTRIBUTE *attr = CMS_signed_get_attr(si, at);
    const ASN1_TYPE *v = X509_ATTRIBUTE_get0_type(attr, 0);
    return v != nullptr && v->type == V_ASN1_OCTET_STRING ? v->value.octet_string->length : -1;
}

constexpr const char *kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char *kSha512 = "2.16.840.1.101.3.4.2.3";
constexpr const char *kShake128 = "2.16.840.1.101.3.4.2.11";
constexpr const char *kShake256 = "2.16.840.1.101.3.4.2.12";

struct Kind {
    const char *key;
    const char *signature;       // the signature algorithm written, its parameters absent
    const char *digest_attrs;    // the digest named with signed attributes; null: no such signer
    int digest_len;              // the messageDigest attribute's length
    const char *digest_noattrs;  // the digest named without them
    int sig_len;
    bool every_case;  // false: half the cases (a slow key), each flag and content still met
};

// The digests: RFC 8419 section 3 (Ed25519 SHA-512; Ed448 SHAKE256 with
// 512 bits of output without signed attributes; with them Ed448 would take
// its key's default digest, which it reports none of), SHAKE256 for ML-DSA with signed attributes and
// SHA-512 without, RFC 9814 for SLH-DSA (SHA-256 for the SHA2-128 sets,
// SHAKE128 for the SHAKE-128 ones).
constexpr Kind kKinds[] = {
    {"ED25519", "1.3.101.112", kSha512, 64, kSha512, 64, true},
    {"ED448", "1.3.101.113", nullptr, -1, kShake256, 114, true},
    {"ML-DSA-44", "2.16.840.1.101.3.4.3.17", kShake256, 64, kSha512, 2420, true},
    {"ML-DSA-65", "2.16.840.1.101.3.4.3.18", kShake256, 64, kSha512, 3309, true},
    {"ML-DSA-87", "2.16.840.1.101.3.4.3.19", kShake256, 64, kSha512, 4627, true},
    {"SLH-DSA-SHA2-128f", "2.16.840.1.101.3.4.3.21", kSha256, 32, kSha256, 17088, true},
    {"SLH-DSA-SHAKE-128f", "2.16.840.1.101.3.4.3.27", kShake128, 32, kShake128, 17088, false},
};

class SignerKindTest : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(SignerKindTest, SignsVerifiesAndRefusesChanges) {
    const Kind &k = GetParam();
    Key pkey = generate(k.key);
    ASSERT_NE(pkey, nullptr) << ERR_peek_oldest_code();
    Cert signer = self_signed(pkey.get(), k.key);
    Store none = store(false);
    // The signer's certificate is its own; the signatures are what is
    // checked here.
    const unsigned vflags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
    const unsigned kFlags[] = {0u, CMS_NOATTR, CMS_DETACHED, CMS_NOATTR | CMS_DETACHED};
    const std::string kContents[] = {std::string(), std::string("Hello, CMS world!\n")};
    for (size_t fi = 0; fi < std::size(kFlags); ++fi) {
        for (size_t ci = 0; ci < std::size(kContents); ++ci) {
            if (!k.every_case && (fi + ci) % 2 != 0) {
                continue;
            }
            const unsigned flags = kFlags[fi];
            const std::string &content = kContents[ci];
            const std::string where = std::string(k.key) + ((flags & CMS_NOATTR) ? " noattr" : " attrs") +
                                      ((flags & CMS_DETACHED) ? " detached " : " attached ") +
                                      std::to_string(content.size());
            SCOPED_TRACE(where);
            const bool attrs = (flags & CMS_NOATTR) == 0;
            const bool detached = (flags & CMS_DETACHED) != 0;
            Bio data = mem_of(content);
            Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY | flags));
            if (attrs && k.digest_attrs == nullptr) {
                EXPECT_EQ(cms, nullptr);
                EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NO_DEFAULT_DIGEST));
                // A digest of the caller's does not stand in for it.
                Cms partial(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
                ASSERT_NE(partial, nullptr);
                EXPECT_EQ(CMS_add1_signer(partial.get(), signer.get(), pkey.get(), EVP_sha512(), flags), nullptr);
                ERR_clear_all();
                continue;
            }
            ASSERT_NE(cms, nullptr) << ERR_peek_oldest_code();
            const Bytes der = der_of(cms.get());
            ASSERT_FALSE(der.empty());

            Cms back = decode(der);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(der_of(back.get()), der);
            CMS_SignerInfo *si = first_signer(back.get());
            ASSERT_NE(si, nullptr);
            X509_ALGOR *dig = nullptr;
            X509_ALGOR *sig = nullptr;
            CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &sig);
            EXPECT_EQ(oid_of(dig), attrs ? k.digest_attrs : k.digest_noattrs);
            EXPECT_TRUE(params_absent(dig));
            EXPECT_EQ(oid_of(sig), k.signature);
            EXPECT_TRUE(params_absent(sig));
            EXPECT_EQ(message_digest_length(si), attrs ? k.digest_len : -1);
            EXPECT_EQ(CMS_SignerInfo_get0_signature(si)->length, k.sig_len);
            // The SignedData's digest list names the signer's digest.
            ASSERT_EQ(KOVREL_sk_count(back->d.signedData->digestAlgorithms), 1);
            EXPECT_EQ(oid_of(static_cast<X509_ALGOR *>(KOVREL_sk_get(back->d.signedData->digestAlgorithms, 0))),
                      oid_of(dig));

            // Embedded content is read from the message, also by a signer
            // that signed the content itself; detached content is given.
            Bio dcont = mem_of(content);
            Bio out(BIO_new(BIO_s_mem()));
            ASSERT_EQ(CMS_verify(back.get(), nullptr, none.get(), detached ? dcont.get() : nullptr, out.get(), vflags),
                      1)
                << ERR_peek_oldest_code();
            EXPECT_EQ(bytes_of(out.get()), Bytes(content.begin(), content.end()));
            EXPECT_EQ(ERR_peek_oldest_code(), 0u);
            if (!detached) {
                // The same signature with the content passed separately.
                Cms apart = decode(der);
                ASSERT_EQ(CMS_set_detached(apart.get(), 1), 1);
                Bio separate = mem_of(content);
                EXPECT_EQ(CMS_verify(apart.get(), nullptr, none.get(), separate.get(), nullptr, vflags), 1)
                    << ERR_peek_oldest_code();
            }

            // A changed content: one more byte.  With signed attributes
            // the messageDigest no longer matches; without, the signature
            // over the content fails.
            const std::string changed = content + "x";
            Cms altered = decode(der);
            Bio other = mem_of(changed);
            if (!detached) {
                ASN1_OCTET_STRING *econt = altered->d.signedData->encapContentInfo->eContent;
                ASSERT_NE(econt, nullptr);
                ASSERT_EQ(ASN1_OCTET_STRING_set(econt, reinterpret_cast<const unsigned char *>(changed.data()),
                                                static_cast<int>(changed.size())),
                          1);
            }
            ERR_clear_all();
            EXPECT_EQ(CMS_verify(altered.get(), nullptr, none.get(), detached ? other.get() : nullptr, nullptr, vflags),
                      0);
            EXPECT_TRUE(raised(ERR_LIB_CMS, attrs ? CMS_R_CONTENT_VERIFY_ERROR : CMS_R_VERIFICATION_FAILURE));

            // A changed signature.
            Cms forged = decode(der);
            ASN1_OCTET_STRING *s = CMS_SignerInfo_get0_signature(first_signer(forged.get()));
            s->data[s->length / 2] ^= 0x01;
            Bio dcont2 = mem_of(content);
            EXPECT_EQ(CMS_verify(forged.get(), nullptr, none.get(), detached ? dcont2.get() : nullptr, nullptr, vflags),
                      0);
            EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SignerKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                             std::string n = info.param.key;
                             for (char &c : n) {
                                 if (c == '-') {
                                     c = '_';
                                 }
                             }
                             return n;
                         });

}  // namespace
