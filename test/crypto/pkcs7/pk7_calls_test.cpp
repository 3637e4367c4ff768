// The PKCS#7 calls a program drives by hand: one signer checked over a read
// chain (PKCS7_dataVerify) with the message's own CRLs, the certificate of
// a signer info, CRLs added, attribute lists replaced, SMIMECapabilities
// written and read back, EdDSA signers refused both ways, a recipient's
// failed decryption, the content taken over when a message is finished,
// messages without content refused by the adders, copies and printing.
#include "test/crypto/pkcs7/pk7_fixtures.h"

#include <kovrel/asn1.h>
#include <kovrel/cms.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/owned.h"
#include "internal/pkcs7.h"

#include <cstring>
#include <utility>

namespace {

using namespace kvrl_test::pk7;

using Crl = kvrl::Owned<X509_CRL, X509_CRL_free>;
using StoreCtx = kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free>;

class Pkcs7Calls : public kvrl_test::OpenerTest {};

const std::string kText = "Checked by hand.\n";

PKCS7_SIGNER_INFO *first_signer(PKCS7 *p7) {
    return static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(PKCS7_get_signer_info(p7), 0));
}

// A CRL of the fixtures' CA, revoking the certificate given (or nothing).
Crl ca_crl(X509 *revoked) {
    Cert ca = cert("ca");
    Key ca_key = key("ca");
    Crl crl(X509_CRL_new());
    EXPECT_EQ(X509_CRL_set_version(crl.get(), 1), 1);
    EXPECT_EQ(X509_CRL_set_issuer_name(crl.get(), X509_get0_subject(ca.get())), 1);
    kvrl::Owned<ASN1_TIME, ASN1_TIME_free> now(X509_time_adj_now(nullptr, -60));
    kvrl::Owned<ASN1_TIME, ASN1_TIME_free> next(X509_time_adj_now(nullptr, 86400));
    EXPECT_EQ(X509_CRL_set1_lastUpdate(crl.get(), now.get()), 1);
    EXPECT_EQ(X509_CRL_set1_nextUpdate(crl.get(), next.get()), 1);
    if (revoked != nullptr) {
        X509_REVOKED *rev = X509_REVOKED_new();
        EXPECT_EQ(X509_REVOKED_set_serialNumber(rev, const_cast<ASN1_INTEGER *>(X509_get0_serialNumber(revoked))), 1);
        EXPECT_EQ(X509_REVOKED_set_revocationDate(rev, now.get()), 1);
        EXPECT_EQ(X509_CRL_add0_revoked(crl.get(), rev), 1);
    }
    EXPECT_GT(X509_CRL_sign(crl.get(), ca_key.get(), EVP_sha256()), 0);
    return crl;
}

// Reads the content through the message's chain, then checks its first
// signer with PKCS7_dataVerify against a store (CRL checks as asked).
int data_verify(PKCS7 *p7, bool crl_check) {
    Store store = ca_store();
    if (crl_check) {
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    }
    StoreCtx ctx(X509_STORE_CTX_new());
    Bio chain(PKCS7_dataInit(p7, nullptr));
    if (chain == nullptr) {
        return -2;
    }
    char buf[256];
    while (BIO_read(chain.get(), buf, sizeof(buf)) > 0) {
    }
    return PKCS7_dataVerify(store.get(), ctx.get(), chain.get(), p7, first_signer(p7));
}

TEST_F(Pkcs7Calls, DataVerifyChecksOneSignerWithTheMessagesCrls) {
    Signer rsa = signer("rsa");
    P7 made = sign(rsa, kText, 0);
    ASSERT_NE(made, nullptr);
    P7 p7 = from_der(der_of(made.get()));
    ASSERT_NE(p7, nullptr);
    EXPECT_EQ(data_verify(p7.get(), false), 1) << ERR_peek_oldest_code();

    // Changed content: the chain's digest no longer matches.
    P7 changed = from_der(der_of(made.get()));
    ASN1_OCTET_STRING *inner = changed->d.sign->contents->d.data;
    inner->data[0] ^= 0x20;
    EXPECT_EQ(data_verify(changed.get(), false), 0);
    EXPECT_EQ(first_reason(), PKCS7_R_DIGEST_FAILURE);

    // An untrusted signer (the store holds another CA: none).
    {
        Store empty(X509_STORE_new());
        StoreCtx ctx(X509_STORE_CTX_new());
        Bio chain(PKCS7_dataInit(p7.get(), nullptr));
        char buf[256];
        while (BIO_read(chain.get(), buf, sizeof(buf)) > 0) {
        }
        EXPECT_EQ(PKCS7_dataVerify(empty.get(), ctx.get(), chain.get(), p7.get(), first_signer(p7.get())), 0);
        EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, ERR_R_X509_LIB & 0xFFF));
    }

    // Without its certificate in the message the signer is not found.
    P7 nocert = sign(rsa, kText, PKCS7_NOCERTS);
    ASSERT_NE(nocert, nullptr);
    EXPECT_EQ(data_verify(nocert.get(), false), 0);
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_UNABLE_TO_FIND_CERTIFICATE));

    // Not signed data; no content.
    P7 data(PKCS7_new());
    ASSERT_EQ(PKCS7_set_type(data.get(), NID_pkcs7_data), 1);
    StoreCtx ctx(X509_STORE_CTX_new());
    Store store = ca_store();
    EXPECT_EQ(PKCS7_dataVerify(store.get(), ctx.get(), nullptr, data.get(), first_signer(p7.get())), 0);
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_WRONG_PKCS7_TYPE));
    P7 empty(PKCS7_new());
    EXPECT_EQ(PKCS7_dataVerify(store.get(), ctx.get(), nullptr, empty.get(), first_signer(p7.get())), 0);
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT));
    EXPECT_EQ(PKCS7_dataVerify(store.get(), ctx.get(), nullptr, nullptr, first_signer(p7.get())), 0);
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER));
}

// The CRLs the message carries are the ones the chain check consults:
// with CRL checking on, a message without a CRL fails, one with the CA's
// empty CRL passes, one whose CRL revokes the signer fails.
TEST_F(Pkcs7Calls, DataVerifyUsesTheMessagesCrls) {
    Signer rsa = signer("rsa");
    P7 made = sign(rsa, kText, 0);
    ASSERT_NE(made, nullptr);
    {
        P7 p7 = from_der(der_of(made.get()));
        EXPECT_EQ(data_verify(p7.get(), true), 0);
        ERR_clear_all();
    }
    for (const bool revoke : {false, true}) {
        SCOPED_TRACE(revoke ? "revoking CRL" : "empty CRL");
        P7 with = from_der(der_of(made.get()));
        Crl crl = ca_crl(revoke ? rsa.x.get() : nullptr);
        ASSERT_EQ(PKCS7_add_crl(with.get(), crl.get()), 1);
        P7 p7 = from_der(der_of(with.get()));
        ASSERT_NE(p7, nullptr);
        ASSERT_EQ(KOVREL_sk_count(p7->d.sign->crl), 1);
        EXPECT_EQ(data_verify(p7.get(), true), revoke ? 0 : 1) << ERR_peek_oldest_code();
        ERR_clear_all();
    }
}

TEST_F(Pkcs7Calls, AddCrlTakesAReferenceAndChecksTheType) {
    Signer rsa = signer("rsa");
    P7 p7 = sign(rsa, kText, 0);
    ASSERT_NE(p7, nullptr);
    EXPECT_EQ(p7->d.sign->crl, nullptr);
    Crl a = ca_crl(nullptr);
    Crl b = ca_crl(rsa.x.get());
    ASSERT_EQ(PKCS7_add_crl(p7.get(), a.get()), 1);
    ASSERT_EQ(PKCS7_add_crl(p7.get(), b.get()), 1);
    X509_CRL *held = a.get();
    a.reset();  // the object keeps its own reference
    ASSERT_EQ(KOVREL_sk_count(p7->d.sign->crl), 2);
    EXPECT_EQ(KOVREL_sk_get(p7->d.sign->crl, 0), held);
    const Bytes der = der_of(p7.get());
    P7 back = from_der(der);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(KOVREL_sk_count(back->d.sign->crl), 2);
    EXPECT_EQ(X509_CRL_compare_fingerprint(static_cast<X509_CRL *>(KOVREL_sk_get(back->d.sign->crl, 1)), b.get()), 0);

    // Signed-and-enveloped data takes CRLs too; data and enveloped data do not.
    P7 se(PKCS7_new());
    ASSERT_EQ(PKCS7_set_type(se.get(), NID_pkcs7_signedAndEnvelopedData), 1);
    EXPECT_EQ(PKCS7_add_crl(se.get(), b.get()), 1);
    for (const int type : {NID_pkcs7_data, NID_pkcs7_envelopedData}) {
        P7 other(PKCS7_new());
        ASSERT_EQ(PKCS7_set_type(other.get(), type), 1);
        EXPECT_EQ(PKCS7_add_crl(other.get(), b.get()), 0);
        EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE));
    }
}

TEST_F(Pkcs7Calls, CertificateOfASignerInfo) {
    Signer rsa = signer("rsa");
    Signer p256 = signer("p256");
    P7 p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY));
    ASSERT_NE(p7, nullptr);
    ASSERT_NE(PKCS7_sign_add_signer(p7.get(), rsa.x.get(), rsa.k.get(), EVP_sha256(), PKCS7_BINARY), nullptr);
    ASSERT_NE(PKCS7_sign_add_signer(p7.get(), p256.x.get(), p256.k.get(), EVP_sha256(), PKCS7_BINARY), nullptr);
    Bio in = mem_of(kText);
    ASSERT_EQ(PKCS7_final(p7.get(), in.get(), PKCS7_BINARY), 1);
    P7 back = from_der(der_of(p7.get()));
    ASSERT_NE(back, nullptr);
    KOVREL_SK *sinfos = PKCS7_get_signer_info(back.get());
    ASSERT_EQ(KOVREL_sk_count(sinfos), 2);
    // Each signer info finds its own certificate (the SET of signer infos
    // comes back in DER order, so each is matched by its serial).
    for (int i = 0; i < 2; ++i) {
        auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(sinfos, i));
        X509 *x = PKCS7_cert_from_signer_info(back.get(), si);
        ASSERT_NE(x, nullptr);
        const bool is_rsa = ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(rsa.x.get())) == 0;
        EXPECT_EQ(X509_compare(x, is_rsa ? rsa.x.get() : p256.x.get()), 0) << i;
    }
    EXPECT_NE(PKCS7_cert_from_signer_info(back.get(), static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(sinfos, 0))),
              PKCS7_cert_from_signer_info(back.get(), static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(sinfos, 1))));
    // A signer whose certificate the message does not hold.
    P7 nocert = sign(rsa, kText, PKCS7_NOCERTS);
    EXPECT_EQ(PKCS7_cert_from_signer_info(nocert.get(), first_signer(nocert.get())), nullptr);
    ERR_clear_all();
}

// PKCS7_set_signed_attributes and PKCS7_set_attributes replace the list
// with a deep copy: the caller's list stays the caller's.
TEST_F(Pkcs7Calls, AttributeListsAreReplacedByCopies) {
    using SetFn = int (*)(PKCS7_SIGNER_INFO *, KOVREL_SK *);
    struct Row {
        const char *name;
        SetFn set;
        KOVREL_SK *PKCS7_SIGNER_INFO::*list;
    };
    const Row rows[] = {{"signed", PKCS7_set_signed_attributes, &PKCS7_SIGNER_INFO::auth_attr},
                        {"unsigned", PKCS7_set_attributes, &PKCS7_SIGNER_INFO::unauth_attr}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kvrl::Owned<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> si(PKCS7_SIGNER_INFO_new());
        ASSERT_NE(si, nullptr);
        // An old list, replaced.
        ASSERT_EQ(PKCS7_add_attribute(si.get(), NID_unstructuredName, V_ASN1_IA5STRING,
                                      [] {
                                          ASN1_STRING *s = ASN1_STRING_type_new(V_ASN1_IA5STRING);
                                          ASN1_STRING_set1_data(s, "old", 3);
                                          return s;
                                      }()),
                  1);
        ASSERT_EQ(PKCS7_add_signed_attribute(si.get(), NID_unstructuredName, V_ASN1_IA5STRING,
                                             [] {
                                                 ASN1_STRING *s = ASN1_STRING_type_new(V_ASN1_IA5STRING);
                                                 ASN1_STRING_set1_data(s, "old", 3);
                                                 return s;
                                             }()),
                  1);
        KOVREL_SK *mine = KOVREL_sk_create();
        ASN1_STRING *mail = ASN1_STRING_type_new(V_ASN1_IA5STRING);
        ASN1_STRING_set1_data(mail, "a@b.test", 8);
        X509_ATTRIBUTE *attr = X509_ATTRIBUTE_create(NID_emailAddress, V_ASN1_IA5STRING, mail);
        ASSERT_NE(attr, nullptr);
        KOVREL_sk_append(mine, attr);
        ASSERT_EQ(r.set(si.get(), mine), 1);
        KOVREL_SK *now = si.get()->*r.list;
        ASSERT_EQ(KOVREL_sk_count(now), 1);
        EXPECT_NE(KOVREL_sk_get(now, 0), attr) << "a copy, not the caller's attribute";
        KOVREL_sk_release_all(mine, [](void *a) { X509_ATTRIBUTE_free(static_cast<X509_ATTRIBUTE *>(a)); });
        const ASN1_TYPE *t = r.list == &PKCS7_SIGNER_INFO::auth_attr
                                 ? PKCS7_get_signed_attribute(si.get(), NID_emailAddress)
                                 : PKCS7_get_attribute(si.get(), NID_emailAddress);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(t->value.ia5string->data),
                              static_cast<size_t>(t->value.ia5string->length)),
                  "a@b.test");
        EXPECT_EQ(r.list == &PKCS7_SIGNER_INFO::auth_attr ? PKCS7_get_signed_attribute(si.get(), NID_unstructuredName)
                                                          : PKCS7_get_attribute(si.get(), NID_unstructuredName),
                  nullptr)
            << "the old list is gone";
    }
}

// SMIMECapabilities (RFC 8551 section 2.5.2): written from a list of
// algorithm identifiers, a key size as INTEGER parameter, and read back.
TEST_F(Pkcs7Calls, SmimeCapabilitiesWrittenAndReadBack) {
    kvrl::Owned<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> si(PKCS7_SIGNER_INFO_new());
    EXPECT_EQ(PKCS7_get_smimecap(si.get()), nullptr) << "none yet";
    KOVREL_SK *caps = KOVREL_sk_create();
    ASSERT_EQ(PKCS7_simple_smimecap(caps, NID_AES_256_CBC, 0), 1);
    ASSERT_EQ(PKCS7_simple_smimecap(caps, NID_RC2_CBC, 128), 1);
    ASSERT_EQ(PKCS7_add_attrib_smimecap(si.get(), caps), 1);
    KOVREL_sk_release_all(caps, [](void *a) { X509_ALGOR_free(static_cast<X509_ALGOR *>(a)); });
    const ASN1_TYPE *t = PKCS7_get_signed_attribute(si.get(), NID_SMIME_CAPS);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->type, V_ASN1_SEQUENCE);
    // SEQUENCE { SEQUENCE { aes256-CBC }, SEQUENCE { rc2-cbc, INTEGER 128 } }
    static const unsigned char kWant[] = {0x30, 0x1d, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                          0x03, 0x04, 0x01, 0x2a, 0x30, 0x0e, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                          0x86, 0xf7, 0x0d, 0x03, 0x02, 0x02, 0x02, 0x00, 0x80};
    EXPECT_EQ(Bytes(t->value.sequence->data, t->value.sequence->data + t->value.sequence->length),
              Bytes(std::begin(kWant), std::end(kWant)));
    KOVREL_SK *back = PKCS7_get_smimecap(si.get());
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(KOVREL_sk_count(back), 2);
    const auto *second = static_cast<const X509_ALGOR *>(KOVREL_sk_get(back, 1));
    const ASN1_OBJECT *obj = nullptr;
    int ptype = 0;
    const void *pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, second);
    EXPECT_EQ(OBJ_obj2nid(obj), NID_RC2_CBC);
    ASSERT_EQ(ptype, V_ASN1_INTEGER);
    EXPECT_EQ(ASN1_INTEGER_get(static_cast<const ASN1_INTEGER *>(pval)), 128);
    KOVREL_sk_release_all(back, [](void *a) { X509_ALGOR_free(static_cast<X509_ALGOR *>(a)); });

    // A value of another type is no capability list.
    kvrl::Owned<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> odd(PKCS7_SIGNER_INFO_new());
    ASN1_STRING *os = ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    ASN1_STRING_set1_data(os, "\x30\x00", 2);
    ASSERT_EQ(PKCS7_add_signed_attribute(odd.get(), NID_SMIME_CAPS, V_ASN1_OCTET_STRING, os), 1);
    EXPECT_EQ(PKCS7_get_smimecap(odd.get()), nullptr);
    ERR_clear_all();
}

// A PKCS#7 signer signs a digest, which EdDSA cannot: an Ed25519 signer is
// refused when signing (given a digest; without one the key names none)
// and, before any digest is used, when verifying a
// message made elsewhere (here by CMS, whose Ed25519 signer signs its
// signed attributes directly), with "signing not supported for this key
// type" both ways; the signature provider is never reached.
TEST_F(Pkcs7Calls, EdDsaSignersAreRefusedBothWays) {
    const auto pem_of = [](const char *name) {
        std::ifstream in(kvrl_test::vector_path(std::string("cms/") + name), std::ios::binary);
        return mem_of(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    };
    Bio cb = pem_of("ed25519.pem");
    Bio kb = pem_of("ed25519.key");
    Cert x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    Key k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(x != nullptr && k != nullptr);
    P7 partial(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, PKCS7_PARTIAL));
    ASSERT_NE(partial, nullptr);
    ERR_clear_all();
    EXPECT_EQ(PKCS7_sign_add_signer(partial.get(), x.get(), k.get(), EVP_sha512(), 0), nullptr);
    EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_SIGNING_NOT_SUPPORTED_FOR_THIS_KEY_TYPE));

    Bio in = mem_of(kText);
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(CMS_sign(x.get(), k.get(), nullptr, in.get(), CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    unsigned char *der = nullptr;
    const int n = i2d_CMS_ContentInfo(cms.get(), &der);
    ASSERT_GT(n, 0);
    P7 p7 = from_der(Bytes(der, der + n));
    KOVREL_free(der);
    ASSERT_NE(p7, nullptr);
    EXPECT_GT(KOVREL_sk_count(first_signer(p7.get())->auth_attr), 0);
    Store store = ca_store();
    ERR_clear_all();
    EXPECT_EQ(PKCS7_verify(p7.get(), nullptr, store.get(), nullptr, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY), 0);
    const uint32_t oldest = ERR_peek_oldest_code();
    EXPECT_EQ(ERR_CODE_LIB(oldest), ERR_LIB_PKCS7);
    EXPECT_EQ(ERR_CODE_REASON(oldest) & 0xFFF, PKCS7_R_SIGNING_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
    bool provider = false;
    for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
        provider = provider || ERR_CODE_LIB(e) == ERR_LIB_PROV;
    }
    EXPECT_FALSE(provider);
}

// Opening enveloped data for a named recipient: a key that cannot decrypt
// at all (an EC key for an RSA recipient) fails the call and its errors
// stay on the queue; the recipient's own key opens it.
TEST_F(Pkcs7Calls, DecodeForARecipientKeepsTheErrorsOfAFatalFailure) {
    Signer other = signer("other");
    Signer p256 = signer("p256");
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> recipients(KOVREL_sk_create());
    ASSERT_TRUE(KOVREL_sk_append(recipients.get(), other.x.get()));
    Bio in = mem_of(kText);
    P7 p = from_der(
        der_of(P7(PKCS7_encrypt(recipients.get(), in.get(), EVP_get_cipherbyname("AES-128-CBC"), PKCS7_BINARY)).get()));
    ASSERT_NE(p, nullptr);
    ERR_clear_all();
    EXPECT_EQ(PKCS7_dataDecode(p.get(), p256.k.get(), nullptr, other.x.get()), nullptr);
    EXPECT_NE(ERR_peek_oldest_code(), 0u) << "the failure left no error";
    ERR_clear_all();
    Bio chain(PKCS7_dataDecode(p.get(), other.k.get(), nullptr, other.x.get()));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    char buf[64];
    std::string got;
    for (int n; (n = BIO_read(chain.get(), buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, kText);
}

// Finishing signed data takes the content over from the chain's memory BIO
// without a copy: the inner data holds the BIO's own bytes, which the BIO,
// now read-only, still reads but no longer accepts writes to or frees.
TEST_F(Pkcs7Calls, FinalTakesTheContentOverFromTheMemoryBio) {
    Signer rsa = signer("rsa");
    P7 p(PKCS7_sign(rsa.x.get(), rsa.k.get(), nullptr, nullptr, PKCS7_PARTIAL | PKCS7_BINARY));
    ASSERT_NE(p, nullptr);
    Bio chain(PKCS7_dataInit(p.get(), nullptr));
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(BIO_write(chain.get(), kText.data(), static_cast<int>(kText.size())), static_cast<int>(kText.size()));
    ASSERT_EQ(PKCS7_dataFinal(p.get(), chain.get()), 1);
    BIO *mem = BIO_find_type(chain.get(), BIO_TYPE_MEM);
    ASSERT_NE(mem, nullptr);
    char *in_bio = nullptr;
    ASSERT_EQ(BIO_ctrl(mem, BIO_C_INFO, 0, &in_bio), static_cast<long>(kText.size()));
    const ASN1_OCTET_STRING *data = p->d.sign->contents->d.data;
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data->data), static_cast<size_t>(data->length)), kText);
    EXPECT_EQ(reinterpret_cast<const char *>(data->data), in_bio) << "the content was copied";
    ERR_clear_all();
    EXPECT_LE(BIO_write(mem, "x", 1), 0) << "the memory BIO still takes writes";
    ERR_clear_all();
    chain.reset();
    P7 back = from_der(der_of(p.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(data_verify(back.get(), false), 1);
}

// A decoded message that names its type but carries no content: every
// call that fills such a content refuses it with "no content".
TEST_F(Pkcs7Calls, CallsThatFillAContentRefuseAMessageWithout) {
    const auto bare = [](uint8_t last) {
        const Bytes der = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, last};
        return from_der(der);
    };
    Signer rsa = signer("rsa");
    Crl crl = ca_crl(nullptr);
    struct Row {
        const char *call;
        uint8_t type;  // last byte of the pkcs7 content-type OID
        int (*run)(PKCS7 *, const Signer &, X509_CRL *);
    } rows[] = {
        {"set_content", 2, [](PKCS7 *p, const Signer &, X509_CRL *) { return PKCS7_set_content(p, nullptr); }},
        {"set_content", 5, [](PKCS7 *p, const Signer &, X509_CRL *) { return PKCS7_set_content(p, nullptr); }},
        {"add_certificate", 2,
         [](PKCS7 *p, const Signer &s, X509_CRL *) { return PKCS7_add_certificate(p, s.x.get()); }},
        {"add_certificate", 4,
         [](PKCS7 *p, const Signer &s, X509_CRL *) { return PKCS7_add_certificate(p, s.x.get()); }},
        {"add_crl", 2, [](PKCS7 *p, const Signer &, X509_CRL *c) { return PKCS7_add_crl(p, c); }},
        {"add_signature", 2,
         [](PKCS7 *p, const Signer &s, X509_CRL *) {
             return PKCS7_add_signature(p, s.x.get(), s.k.get(), EVP_sha256()) != nullptr ? 1 : 0;
         }},
        {"add_recipient", 3,
         [](PKCS7 *p, const Signer &s, X509_CRL *) { return PKCS7_add_recipient(p, s.x.get()) != nullptr ? 1 : 0; }},
        {"set_cipher", 4,
         [](PKCS7 *p, const Signer &, X509_CRL *) { return PKCS7_set_cipher(p, EVP_get_cipherbyname("AES-128-CBC")); }},
        {"set_digest", 5, [](PKCS7 *p, const Signer &, X509_CRL *) { return PKCS7_set_digest(p, EVP_sha256()); }},
    };
    for (const Row &r : rows) {
        P7 p = bare(r.type);
        ASSERT_NE(p, nullptr) << r.call;
        ASSERT_EQ(p->d.ptr, nullptr);
        ERR_clear_all();
        EXPECT_EQ(r.run(p.get(), rsa, crl.get()), 0) << r.call << " on type " << int(r.type);
        EXPECT_TRUE(queue_has(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT)) << r.call << " on type " << int(r.type);
    }
}

// A copy encodes as the original, is independent of it and verifies; the
// printer names the parts.
TEST_F(Pkcs7Calls, DuplicatesAndPrints) {
    Signer p256 = signer("p256");
    P7 p7 = sign(p256, kText, 0);
    ASSERT_NE(p7, nullptr);
    P7 copy(PKCS7_dup(p7.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(der_of(copy.get()), der_of(p7.get()));
    first_signer(copy.get())->enc_digest->data[0] ^= 0x01;
    EXPECT_NE(der_of(copy.get()), der_of(p7.get()));
    Store store = ca_store();
    EXPECT_EQ(PKCS7_verify(p7.get(), nullptr, store.get(), nullptr, nullptr, PKCS7_BINARY), 1);
    EXPECT_EQ(PKCS7_verify(copy.get(), nullptr, store.get(), nullptr, nullptr, PKCS7_BINARY), 0);
    ERR_clear_all();

    Bio out = new_mem();
    ASSERT_GT(PKCS7_print_ctx(out.get(), p7.get(), 2, nullptr), 0);
    const std::string text = mem_text(out.get());
    for (const char *part : {"PKCS7", "signed", "signer_info", "issuer_and_serial", "enc_digest"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_EQ(text.rfind("  ", 0), 0u) << "indented";
}

Bytes name_der(const X509_NAME *n) {
    unsigned char *der = nullptr;
    const int len = i2d_X509_NAME(n, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    KOVREL_free(der);
    return out;
}

// A signed message put together from its pieces: a signer info set from
// the certificate and key, added; the signers read back; signing the
// signer info again gives the same PKCS#1 v1.5 signature over the same
// attributes; a recipient info set from a certificate names it, and the
// message made with it decrypts.
TEST_F(Pkcs7Calls, SignerAndRecipientInfosByHand) {
    Signer rsa = signer("rsa");
    P7 p7(PKCS7_new());
    ASSERT_EQ(PKCS7_set_type(p7.get(), NID_pkcs7_signedData), 1);
    PKCS7_SIGNER_INFO *si = PKCS7_SIGNER_INFO_new();
    ASSERT_EQ(PKCS7_SIGNER_INFO_set(si, rsa.x.get(), rsa.k.get(), EVP_sha256()), 1);
    EXPECT_EQ(ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(rsa.x.get())), 0);
    EXPECT_EQ(name_der(si->issuer_and_serial->issuer), name_der(X509_get0_issuer(rsa.x.get())));
    EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), NID_SHA256);
    // With an attribute, the signature covers the attributes (and
    // dataFinal adds the message digest to them).
    ASSERT_EQ(PKCS7_add_signed_attribute(si, NID_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)), 1);
    ASSERT_EQ(PKCS7_add_signer(p7.get(), si), 1);
    ASSERT_EQ(PKCS7_add_certificate(p7.get(), rsa.x.get()), 1);
    ASSERT_EQ(PKCS7_content_new(p7.get(), NID_pkcs7_data), 1);
    BIO *chain = PKCS7_dataInit(p7.get(), nullptr);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(BIO_write(chain, kText.data(), static_cast<int>(kText.size())), static_cast<int>(kText.size()));
    ASSERT_EQ(PKCS7_dataFinal(p7.get(), chain), 1) << ERR_peek_oldest_code();
    BIO_free_all(chain);
    P7 back = from_der(der_of(p7.get()));
    ASSERT_NE(back, nullptr);
    Store store = ca_store();
    Bio out = new_mem();
    EXPECT_EQ(PKCS7_verify(back.get(), nullptr, store.get(), nullptr, out.get(), PKCS7_BINARY), 1);
    EXPECT_EQ(mem_text(out.get()), kText);
    KOVREL_SK *signers = PKCS7_get0_signers(back.get(), nullptr, 0);
    ASSERT_EQ(KOVREL_sk_count(signers), 1);
    EXPECT_EQ(ASN1_INTEGER_cmp(X509_get0_serialNumber(static_cast<X509 *>(KOVREL_sk_get(signers, 0))),
                               X509_get0_serialNumber(rsa.x.get())),
              0);
    KOVREL_sk_release(signers);
    // Re-signing the same attributes gives the same deterministic signature.
    const Bytes before(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
    ASSERT_EQ(PKCS7_SIGNER_INFO_sign(si), 1) << ERR_peek_oldest_code();
    EXPECT_EQ(Bytes(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length), before);
    EXPECT_NE(PKCS7_get_signed_attribute(si, NID_messageDigest), nullptr);
    // Without a key there is nothing to sign with.
    PKCS7_SIGNER_INFO *bare = first_signer(back.get());
    EXPECT_NE(PKCS7_SIGNER_INFO_sign(bare), 1);
    ERR_clear_all();

    // A recipient named by hand, then the whole enveloped message.
    Signer other = signer("other");
    P7 env(PKCS7_new());
    ASSERT_EQ(PKCS7_set_type(env.get(), NID_pkcs7_envelopedData), 1);
    PKCS7_RECIP_INFO *ri = PKCS7_RECIP_INFO_new();
    ASSERT_EQ(PKCS7_RECIP_INFO_set(ri, other.x.get()), 1);
    EXPECT_EQ(ASN1_INTEGER_cmp(ri->issuer_and_serial->serial, X509_get0_serialNumber(other.x.get())), 0);
    EXPECT_EQ(ri->cert, other.x.get());
    X509_ALGOR *alg = nullptr;
    PKCS7_RECIP_INFO_get0_alg(ri, &alg);
    EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_rsaEncryption);
    ASSERT_EQ(PKCS7_add_recipient_info(env.get(), ri), 1);
    ASSERT_EQ(PKCS7_set_cipher(env.get(), EVP_aes_128_cbc()), 1);
    BIO *echain = PKCS7_dataInit(env.get(), nullptr);
    ASSERT_NE(echain, nullptr);
    ASSERT_EQ(BIO_write(echain, kText.data(), static_cast<int>(kText.size())), static_cast<int>(kText.size()));
    ASSERT_EQ(BIO_ctrl(echain, BIO_C_FLUSH, 0, nullptr), 1);
    ASSERT_EQ(PKCS7_dataFinal(env.get(), echain), 1) << ERR_peek_oldest_code();
    BIO_free_all(echain);
    P7 eback = from_der(der_of(env.get()));
    ASSERT_NE(eback, nullptr);
    Bio dout = new_mem();
    EXPECT_EQ(PKCS7_decrypt(eback.get(), other.k.get(), other.x.get(), dout.get(), 0), 1) << ERR_peek_oldest_code();
    EXPECT_EQ(mem_text(dout.get()), kText);
}

// A content of a type PKCS#7 does not define is held as it came and
// encodes back to the same bytes; the six defined types are not "other".
TEST_F(Pkcs7Calls, OtherContentTypes) {
    P7 p7(PKCS7_new());
    ASN1_TYPE *value = ASN1_TYPE_new();
    ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
    ASSERT_EQ(ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char *>("receipt"), 7), 1);
    ASN1_TYPE_set(value, V_ASN1_OCTET_STRING, os);
    ASSERT_EQ(PKCS7_set0_type_other(p7.get(), NID_id_smime_ct_receipt, value), 1);
    EXPECT_EQ(PKCS7_type_is_other(p7.get()), 1);
    const Bytes der = der_of(p7.get());
    P7 back = from_der(der);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(PKCS7_type_is_other(back.get()), 1);
    EXPECT_EQ(OBJ_obj2nid(back->type), NID_id_smime_ct_receipt);
    EXPECT_EQ(der_of(back.get()), der);
    for (const int nid : {NID_pkcs7_data, NID_pkcs7_signedData, NID_pkcs7_envelopedData,
                          NID_pkcs7_signedAndEnvelopedData, NID_pkcs7_digestData, NID_pkcs7_encryptedData}) {
        P7 typed(PKCS7_new());
        ASSERT_EQ(PKCS7_set_type(typed.get(), nid), 1);
        EXPECT_EQ(PKCS7_type_is_other(typed.get()), 0) << nid;
    }
}

// The _ex and streaming forms: PKCS7_sign_ex binds the message to the
// property query (a copy) and fetches under it; SMIME_read_PKCS7_ex reads
// into the caller's object and keeps its query; BIO_new_PKCS7 streams a
// signed message that verifies.
TEST_F(Pkcs7Calls, ExAndStreamingForms) {
    Signer rsa = signer("rsa");
    Store store = ca_store();
    const char *query = "provider=default";
    Bio data = mem_of(kText);
    P7 made(PKCS7_sign_ex(rsa.x.get(), rsa.k.get(), nullptr, data.get(), PKCS7_BINARY, nullptr, query));
    ASSERT_NE(made, nullptr) << ERR_peek_oldest_code();
    ASSERT_NE(made->ctx.propq, nullptr);
    EXPECT_STREQ(made->ctx.propq, query);
    EXPECT_NE(made->ctx.propq, query);
    Bio none = mem_of(kText);
    EXPECT_EQ(
        P7(PKCS7_sign_ex(rsa.x.get(), rsa.k.get(), nullptr, none.get(), PKCS7_BINARY, nullptr, "provider=nowhere")),
        nullptr);
    ERR_clear_all();

    Bio smime = new_mem();
    Bio content = mem_of(kText);
    ASSERT_EQ(SMIME_write_PKCS7(smime.get(), made.get(), content.get(), PKCS7_BINARY), 1);
    PKCS7 *into = PKCS7_new_ex(nullptr, query);
    PKCS7 *read = SMIME_read_PKCS7_ex(smime.get(), nullptr, &into);
    ASSERT_NE(read, nullptr) << ERR_peek_oldest_code();
    EXPECT_EQ(read, into);
    ASSERT_NE(read->ctx.propq, nullptr);
    EXPECT_STREQ(read->ctx.propq, query);
    Bio vout = new_mem();
    EXPECT_EQ(PKCS7_verify(read, nullptr, store.get(), nullptr, vout.get(), PKCS7_BINARY), 1);
    EXPECT_EQ(mem_text(vout.get()), kText);
    PKCS7_free(read);

    P7 streaming(PKCS7_sign(rsa.x.get(), rsa.k.get(), nullptr, nullptr, PKCS7_STREAM | PKCS7_BINARY));
    ASSERT_NE(streaming, nullptr);
    Bio out = new_mem();
    BIO *w = BIO_new_PKCS7(out.get(), streaming.get());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(BIO_write(w, kText.data(), static_cast<int>(kText.size())), static_cast<int>(kText.size()));
    ASSERT_EQ(BIO_ctrl(w, BIO_C_FLUSH, 0, nullptr), 1);
    while (w != nullptr && w != out.get()) {
        BIO *next = BIO_pop(w);
        BIO_free(w);
        w = next;
    }
    const std::string der = mem_text(out.get());
    ASSERT_GT(der.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(der[1]), 0x80) << "streamed with indefinite lengths";
    P7 back = from_der(Bytes(der.begin(), der.end()));
    ASSERT_NE(back, nullptr);
    Bio sout = new_mem();
    EXPECT_EQ(PKCS7_verify(back.get(), nullptr, store.get(), nullptr, sout.get(), PKCS7_BINARY), 1);
    EXPECT_EQ(mem_text(sout.get()), kText);
}

}  // namespace
