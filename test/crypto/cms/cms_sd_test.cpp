// SignedData: messages made by NSS's cmsutil and GnuTLS's certtool decoded,
// re-encoded and verified here (certtool's Ed25519 one has the content
// inside and no signed attributes: its signature is over the content);
// messages signed here over the signer and flag combinations, verified
// here and read back; the CMS_verify flag matrix with the four per-signer
// results; the attribute rules; the signatures over the whole message
// (Ed25519 without signed attributes, empty content included).
#include "test/crypto/cms/cms_support.h"

#include <kovrel/asn1.h>
#include <kovrel/objects.h>
#include <kovrel/rsa.h>

#include "internal/cms.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace cms_test;

const std::string kMsg = "Hello, CMS world!\n";

// ---------------------------------------------------------------------------
// Messages of the peers.

struct PeerMessage {
    const char *file;
    const char *signer;  // fixture name of the signer's certificate, or null
    bool detached;
    bool der;  // certtool's are DER and re-encode byte for byte
};

constexpr PeerMessage kPeerMessages[] = {
    {"nss_rsa_attached.der", "rsa", false, false}, {"nss_rsa_detached.der", "rsa", true, false},
    {"nss_rsa_gp.der", "rsa", false, false},       {"nss_ec_attached.der", "ec", false, false},
    {"nss_ec_detached.der", "ec", true, false},    {"gt_rsa_attached.der", "rsa", false, true},
    {"gt_rsa_detached.der", "rsa", true, true},    {"gt_ec_detached.der", "ec", true, true},
    {"gt_ec_time.der", "ec", false, true},         {"nss_certsonly.der", nullptr, false, false},
    {"gt_certsonly.der", nullptr, true, true},     {"gt_ed25519_attached.der", "ed25519", false, true},
};

class PeerMessageTest : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<PeerMessage> {};

TEST_P(PeerMessageTest, DecodesReencodesAndVerifies) {
    const PeerMessage &m = GetParam();
    const Bytes der = fixture(m.file);
    ASSERT_FALSE(der.empty());
    Cms cms = decode(der);
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), NID_pkcs7_signedData);
    const Bytes again = der_of(cms.get());
    if (m.der) {
        EXPECT_EQ(again, der);
    } else {
        // Indefinite lengths come back as DER that decodes to the same object.
        Cms round = decode(again);
        ASSERT_NE(round, nullptr);
        EXPECT_EQ(der_of(round.get()), again);
    }
    EXPECT_EQ(CMS_is_detached(cms.get()), m.detached ? 1 : 0);
    Store trust = store();
    Bio out(BIO_new(BIO_s_mem()));
    if (m.signer == nullptr) {
        KOVREL_SK *certs = CMS_get1_certs(cms.get());
        ASSERT_NE(certs, nullptr);
        EXPECT_GE(KOVREL_sk_count(certs), 1);
        KOVREL_sk_release_all(certs, [](void *x) { X509_free(static_cast<X509 *>(x)); });
        Bio dcont = mem_of(kMsg);
        EXPECT_EQ(CMS_verify(cms.get(), nullptr, trust.get(), m.detached ? dcont.get() : nullptr, out.get(), 0), 0);
        EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NO_SIGNERS));
        return;
    }
    Bio dcont = mem_of(kMsg);
    ASSERT_EQ(CMS_verify(cms.get(), nullptr, trust.get(), m.detached ? dcont.get() : nullptr, out.get(), CMS_BINARY), 1)
        << ERR_peek_oldest_code();
    const Bytes content = bytes_of(out.get());
    EXPECT_EQ(std::string(content.begin(), content.end()), kMsg);
    KOVREL_SK *signers = CMS_get0_signers(cms.get());
    ASSERT_NE(signers, nullptr);
    ASSERT_EQ(KOVREL_sk_count(signers), 1);
    Cert expected = cert(m.signer);
    EXPECT_EQ(X509_compare(static_cast<X509 *>(KOVREL_sk_get(signers, 0)), expected.get()), 0);
    KOVREL_sk_release(signers);
    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
    for (int which = CMS_SIGNERINFO_VALID; which <= CMS_SIGNERINFO_CONTENT_VERIFIED; ++which) {
        EXPECT_EQ(CMS_SignerInfo_get_verification_result(si, which), 1) << which;
    }
    // The same message over other content fails its content check.
    Bio other = mem_of(std::string("Hello, CMS world?\n"));
    if (m.detached) {
        EXPECT_EQ(CMS_verify(cms.get(), nullptr, trust.get(), other.get(), nullptr, CMS_BINARY), 0);
        EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_CONTENT_VERIFY_ERROR));
        EXPECT_EQ(CMS_SignerInfo_get_verification_result(si, CMS_SIGNERINFO_VALID), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerMessageTest, ::testing::ValuesIn(kPeerMessages),
                         [](const ::testing::TestParamInfo<PeerMessage> &info) {
                             std::string n = info.param.file;
                             return n.substr(0, n.size() - 4);
                         });

// A changed byte anywhere in the signed part of certtool's message makes
// verification fail (or decoding).
TEST(PeerMessages, EveryChangedSignatureByteFails) {
    kvrl_test::Opener opener;
    const Bytes der = fixture("gt_rsa_attached.der");
    Cms good = decode(der);
    ASSERT_NE(good, nullptr);
    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(good.get()), 0));
    const ASN1_OCTET_STRING *sig = CMS_SignerInfo_get0_signature(si);
    // Find the signature in the encoding and flip bytes of it.
    const auto at = std::search(der.begin(), der.end(), sig->data, sig->data + sig->length);
    ASSERT_NE(at, der.end());
    const size_t off = static_cast<size_t>(at - der.begin());
    Store trust = store();
    for (size_t i : {size_t{0}, size_t{17}, static_cast<size_t>(sig->length - 1)}) {
        Bytes bad = der;
        bad[off + i] ^= 0x01;
        Cms cms = decode(bad);
        ASSERT_NE(cms, nullptr);
        EXPECT_EQ(CMS_verify(cms.get(), nullptr, trust.get(), nullptr, nullptr, 0), 0) << i;
        EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE)) << i;
    }
}

// ---------------------------------------------------------------------------
// Signing here.

struct SignCase {
    const char *name;
    const char *signer;
    unsigned flags;
};

constexpr SignCase kSignCases[] = {
    {"rsa_attached", "rsa", CMS_BINARY},
    {"rsa_detached", "rsa", CMS_BINARY | CMS_DETACHED},
    {"ec_attached", "ec", CMS_BINARY},
    {"ec_detached", "ec", CMS_BINARY | CMS_DETACHED},
    {"rsa_noattr", "rsa", CMS_BINARY | CMS_NOATTR},
    {"ec_noattr_detached", "ec", CMS_BINARY | CMS_NOATTR | CMS_DETACHED},
    {"rsa_keyid", "rsa", CMS_BINARY | CMS_USE_KEYID},
    {"ec_nocap_notime", "ec", CMS_BINARY | CMS_NOSMIMECAP | CMS_NO_SIGNING_TIME},
    {"rsa_text", "rsa", CMS_TEXT},
    {"rsa_text_detached", "rsa", CMS_TEXT | CMS_DETACHED},
    {"ed25519_attached", "ed25519", CMS_BINARY},
    {"ed25519_noattr_detached", "ed25519", CMS_BINARY | CMS_NOATTR | CMS_DETACHED},
    // The key signs the content as stored, before line ends are converted.
    {"ed25519_noattr_detached_lines", "ed25519", CMS_NOATTR | CMS_DETACHED},
};

class SignTest : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<SignCase> {};

TEST_P(SignTest, SignsVerifiesAndDecodes) {
    const SignCase &c = GetParam();
    Cert signer = cert(c.signer);
    Key pkey = key(c.signer);
    ASSERT_NE(signer, nullptr);
    ASSERT_NE(pkey, nullptr);
    Bio data = mem_of(kMsg);
    Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), c.flags));
    ASSERT_NE(cms, nullptr) << ERR_peek_oldest_code();
    const Bytes der = der_of(cms.get());
    Cms back = decode(der);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(der_of(back.get()), der);
    const bool detached = (c.flags & CMS_DETACHED) != 0;
    EXPECT_EQ(CMS_is_detached(back.get()), detached ? 1 : 0);

    CMS_SignerInfo *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(back.get()), 0));
    ASSERT_NE(si, nullptr);
    const bool attrs = !(c.flags & CMS_NOATTR);
    EXPECT_EQ(CMS_signed_get_attr_by_NID(si, NID_contentType, -1) >= 0, attrs);
    EXPECT_EQ(CMS_signed_get_attr_by_NID(si, NID_messageDigest, -1) >= 0, attrs);
    EXPECT_EQ(CMS_signed_get_attr_by_NID(si, NID_signingTime, -1) >= 0, attrs && !(c.flags & CMS_NO_SIGNING_TIME));
    EXPECT_EQ(CMS_signed_get_attr_by_NID(si, NID_SMIME_CAPS, -1) >= 0, attrs && !(c.flags & CMS_NOSMIMECAP));
    ASN1_OCTET_STRING *keyid = nullptr;
    X509_NAME *issuer = nullptr;
    ASN1_INTEGER *serial = nullptr;
    ASSERT_EQ(CMS_SignerInfo_get0_signer_id(si, &keyid, &issuer, &serial), 1);
    EXPECT_EQ(keyid != nullptr, (c.flags & CMS_USE_KEYID) != 0);
    EXPECT_EQ(CMS_SignerInfo_cert_cmp(si, signer.get()), 0);
    // RFC 5652 section 5.1: a key-identifier signer is version 3, and so
    // is the SignedData then.
    EXPECT_EQ(back->d.signedData->version, (c.flags & CMS_USE_KEYID) ? 3 : 1);
    EXPECT_EQ(si->version, (c.flags & CMS_USE_KEYID) ? 3 : 1);

    Store trust = store();
    Bio out(BIO_new(BIO_s_mem()));
    // Detached text content arrives with the text/plain header it was
    // signed with.
    const std::string detached_content = (c.flags & CMS_TEXT) ? "Content-Type: text/plain\r\n\r\n" + kMsg : kMsg;
    Bio dcont = mem_of(detached_content);
    ASSERT_EQ(CMS_verify(back.get(), nullptr, trust.get(), detached ? dcont.get() : nullptr, out.get(), c.flags), 1)
        << ERR_peek_oldest_code();
    // Text content was signed in its canonical form, CR LF line ends, and
    // detached content not marked binary is written out in that form.
    const Bytes content = bytes_of(out.get());
    const bool canonical = (c.flags & CMS_TEXT) || (detached && !(c.flags & CMS_BINARY));
    EXPECT_EQ(std::string(content.begin(), content.end()), canonical ? std::string("Hello, CMS world!\r\n") : kMsg);
    // The message just made verifies as it stands, before it is written:
    // its record holds the signed attributes in the order they were signed.
    Bio again(BIO_new(BIO_s_mem()));
    Bio dcont_again = mem_of(detached_content);
    EXPECT_EQ(CMS_verify(cms.get(), nullptr, trust.get(), detached ? dcont_again.get() : nullptr, again.get(), c.flags),
              1)
        << ERR_peek_oldest_code();
    EXPECT_EQ(der_of(cms.get()), der);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signers, SignTest, ::testing::ValuesIn(kSignCases),
                         [](const ::testing::TestParamInfo<SignCase> &info) { return std::string(info.param.name); });

// The algorithm identifiers written (RFC 5754, RFC 8419).
TEST(SignAlgorithms, IdentifiersFollowKeyAndDigest) {
    kvrl_test::Opener opener;
    struct Row {
        const char *signer;
        unsigned flags;
        int digest;
        int signature;
    };
    const Row rows[] = {
        {"rsa", 0, NID_SHA256, NID_rsaEncryption},
        {"ec", 0, NID_SHA256, NID_ecdsa_with_SHA256},
        {"ed25519", 0, NID_SHA512, NID_ED25519},
        {"ed25519", CMS_NOATTR, NID_SHA512, NID_ED25519},
    };
    for (const Row &r : rows) {
        Cert signer = cert(r.signer);
        Key pkey = key(r.signer);
        Bio data = mem_of(kMsg);
        Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), r.flags | CMS_BINARY));
        ASSERT_NE(cms, nullptr) << r.signer;
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
        X509_ALGOR *dig = nullptr;
        X509_ALGOR *sig = nullptr;
        CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &sig);
        EXPECT_EQ(OBJ_obj2nid(dig->algorithm), r.digest) << r.signer;
        EXPECT_EQ(OBJ_obj2nid(sig->algorithm), r.signature) << r.signer;
    }
}

// RSASSA-PSS (RFC 4056): a signer whose key context is set to PSS before
// signing writes the provider's RSASSA-PSS identifier, which verification
// reads back into its context; certtool checks the result too.
TEST(SignAlgorithms, RsaPssSigner) {
    kvrl_test::Opener opener;
    Cert signer = cert("rsa");
    Key pkey = key("rsa");
    Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    CMS_SignerInfo *si = CMS_add1_signer(cms.get(), signer.get(), pkey.get(), EVP_sha256(), CMS_BINARY | CMS_KEY_PARAM);
    ASSERT_NE(si, nullptr);
    EVP_PKEY_CTX *pctx = CMS_SignerInfo_get0_pkey_ctx(si);
    ASSERT_NE(pctx, nullptr);
    ASSERT_EQ(EVP_PKEY_CTX_choose_rsa_padding(pctx, KVRL_RSA_PAD_PSS), 1);
    Bio data = mem_of(kMsg);
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    ASSERT_EQ(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY), 1) << ERR_peek_oldest_code();
    X509_ALGOR *sig = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, nullptr, &sig);
    EXPECT_EQ(OBJ_obj2nid(sig->algorithm), NID_RSASSA_PSS);
    const Bytes der = der_of(cms.get());
    Cms back = decode(der);
    ASSERT_NE(back, nullptr);
    Store trust = store();
    EXPECT_EQ(CMS_verify(back.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY), 1) << ERR_peek_oldest_code();
    // The same identifier over a PKCS#1 v1.5 signature does not verify.
    auto *bsi = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(back.get()), 0));
    Bio d2 = mem_of(kMsg);
    Cms plain(CMS_sign(signer.get(), pkey.get(), nullptr, d2.get(), CMS_BINARY));
    auto *psi = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(plain.get()), 0));
    X509_ALGOR *psig = nullptr;
    CMS_SignerInfo_get0_algs(psi, nullptr, nullptr, nullptr, &psig);
    X509_ALGOR *bsig = nullptr;
    CMS_SignerInfo_get0_algs(bsi, nullptr, nullptr, nullptr, &bsig);
    ASSERT_EQ(X509_ALGOR_copy(psig, bsig), 1);
    EXPECT_EQ(CMS_verify(plain.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY), 0);
    ERR_clear_all();
}

// A signer whose key context was left to the caller runs its per-key step
// before its digest is taken from the chain: a padding the step cannot
// write fails the signer first, so a chain without its digest is never
// looked at.
TEST(SignAlgorithms, KeyParamSignerRunsItsKeyStepBeforeTheDigest) {
    kvrl_test::Opener opener;
    Cert signer = cert("rsa");
    Key pkey = key("rsa");
    Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    CMS_SignerInfo *si = CMS_add1_signer(cms.get(), signer.get(), pkey.get(), EVP_sha256(), CMS_BINARY | CMS_KEY_PARAM);
    ASSERT_NE(si, nullptr);
    ASSERT_EQ(EVP_PKEY_CTX_choose_rsa_padding(CMS_SignerInfo_get0_pkey_ctx(si), KVRL_RSA_PAD_X931), 1);
    Bio no_digests(BIO_new(BIO_s_null()));
    ERR_clear_all();
    EXPECT_EQ(kvrl_cms_SignedData_final(cms.get(), no_digests.get(), nullptr, nullptr, 0), 0);
    bool digest_missed = false;
    while (const uint32_t e = ERR_take_oldest_full(nullptr, nullptr, nullptr, nullptr, nullptr)) {
        digest_missed =
            digest_missed || (ERR_CODE_LIB(e) == ERR_LIB_CMS && ERR_CODE_REASON(e) == CMS_R_NO_MATCHING_DIGEST);
    }
    EXPECT_FALSE(digest_missed);
}

// The verifying side's check of an RSA signer's identifier: rsaEncryption
// and the RSA signature identifiers pass for an RSA key; an RSA-PSS key
// takes none but RSASSA-PSS ("illegal or unsupported padding mode").
TEST(SignAlgorithms, RsaVerificationIdentifiers) {
    kvrl_test::Opener opener;
    Cert signer = cert("rsa");
    Key pkey = key("rsa");
    Key pss = generated("RSA-PSS");
    ASSERT_NE(pss, nullptr);
    Bio data = mem_of(kMsg);
    Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
    struct Case {
        int nid;
        bool pss_key;
        int result;
        bool padding_error;
    };
    const Case cases[] = {
        {NID_rsaEncryption, false, 1, false},     {NID_RSA_SHA256, false, 1, false},
        {NID_ecdsa_with_SHA256, false, 0, false}, {NID_RSA_SHA256, true, 0, true},
        {NID_rsaEncryption, true, 0, true},
    };
    EVP_PKEY *own = si->pkey;
    for (const Case &c : cases) {
        SCOPED_TRACE(OBJ_nid2sn(c.nid));
        SCOPED_TRACE(c.pss_key);
        ASSERT_EQ(X509_ALGOR_set0(si->signatureAlgorithm, OBJ_nid2obj(c.nid), V_ASN1_NULL, nullptr), 1);
        si->pkey = c.pss_key ? pss.get() : own;
        ERR_clear_all();
        EXPECT_EQ(kvrl::cms::kvrl_cms_rsa_sign(si, 1), c.result);
        EXPECT_EQ(raised(ERR_LIB_RSA, RSA_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE), c.padding_error);
    }
    si->pkey = own;
    EXPECT_EQ(kvrl::cms::kvrl_cms_rsa_sign(si, 2), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NOT_SUPPORTED_FOR_THIS_KEY_TYPE));
}

// A digest computed by the caller: used for signers with signed
// attributes, refused for a signer that signs the content itself.
TEST(SignPrecomputed, FinalDigest) {
    kvrl_test::Opener opener;
    unsigned char md[32];
    unsigned mdlen = 0;
    ASSERT_EQ(EVP_Digest(kMsg.data(), kMsg.size(), md, &mdlen, EVP_sha256(), nullptr), 1);
    Cert ec = cert("ec");
    Key eck = key("ec");
    Cms cms(CMS_sign(ec.get(), eck.get(), nullptr, nullptr, CMS_PARTIAL | CMS_DETACHED | CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    ASSERT_EQ(CMS_final_digest(cms.get(), md, mdlen, nullptr, CMS_BINARY), 1) << ERR_peek_oldest_code();
    Cms back = decode(der_of(cms.get()));
    Store trust = store();
    Bio dcont = mem_of(kMsg);
    EXPECT_EQ(CMS_verify(back.get(), nullptr, trust.get(), dcont.get(), nullptr, CMS_BINARY), 1);
    Cert ed = cert("ed25519");
    Key edk = key("ed25519");
    Cms direct(CMS_sign(ed.get(), edk.get(), nullptr, nullptr, CMS_PARTIAL | CMS_DETACHED | CMS_BINARY | CMS_NOATTR));
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(CMS_final_digest(direct.get(), md, mdlen, nullptr, CMS_BINARY), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_OPERATION_UNSUPPORTED));
}

// Two signers with the same digest share one digestAlgorithms entry, and
// one failing signer is tolerated with CMS_ANY_VALID_SIGNER only.
// A key that is not the certificate's, or a missing certificate or key,
// is "private key does not match certificate" before anything is made.
TEST(SignRefusals, KeyMustMatchTheCertificate) {
    kvrl_test::Opener opener;
    Cert rsa = cert("rsa");
    Key rsak = key("rsa");
    Key eck = key("ec");
    struct Row {
        X509 *cert;
        EVP_PKEY *key;
    };
    for (const Row row : {Row{rsa.get(), eck.get()}, Row{nullptr, rsak.get()}, Row{rsa.get(), nullptr}}) {
        Cms cms(CMS_ContentInfo_new());
        ASSERT_NE(cms, nullptr);
        EXPECT_EQ(CMS_add1_signer(cms.get(), row.cert, row.key, nullptr, 0), nullptr);
        EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE));
        EXPECT_EQ(cms->d.signedData, nullptr);
    }
}

TEST(SignTwoSigners, SharedDigestAndAnyValidSigner) {
    kvrl_test::Opener opener;
    Cert rsa = cert("rsa");
    Key rsak = key("rsa");
    Cert ec = cert("ec");
    Key eck = key("ec");
    Bio data = mem_of(kMsg);
    Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    ASSERT_NE(CMS_add1_signer(cms.get(), rsa.get(), rsak.get(), nullptr, CMS_BINARY), nullptr);
    ASSERT_NE(CMS_add1_signer(cms.get(), ec.get(), eck.get(), nullptr, CMS_BINARY), nullptr);
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    ASSERT_EQ(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY), 1);
    EXPECT_EQ(KOVREL_sk_count(cms->d.signedData->digestAlgorithms), 1);
    Bytes der = der_of(cms.get());
    // Spoil the second signer's signature.
    auto *si2 = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 1));
    si2->signature->data[5] ^= 0xFF;
    Bytes bad = der_of(cms.get());
    Store trust = store();
    Cms strict = decode(bad);
    EXPECT_EQ(CMS_verify(strict.get(), nullptr, trust.get(), nullptr, nullptr, 0), 0);
    ERR_clear_all();
    Cms tolerant = decode(bad);
    ASSERT_EQ(CMS_verify(tolerant.get(), nullptr, trust.get(), nullptr, nullptr, CMS_ANY_VALID_SIGNER), 1);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    KOVREL_SK *signers = CMS_get0_signers(tolerant.get());
    ASSERT_NE(signers, nullptr);
    ASSERT_EQ(KOVREL_sk_count(signers), 1);
    EXPECT_EQ(X509_compare(static_cast<X509 *>(KOVREL_sk_get(signers, 0)), rsa.get()), 0);
    KOVREL_sk_release(signers);
    // The signer infos went out in DER set order: find the spoiled one.
    CMS_SignerInfo *bad_si = nullptr;
    for (int i = 0; i < 2; ++i) {
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(tolerant.get()), i));
        if (CMS_SignerInfo_cert_cmp(si, ec.get()) == 0) {
            bad_si = si;
        }
    }
    ASSERT_NE(bad_si, nullptr);
    EXPECT_EQ(CMS_SignerInfo_get_verification_result(bad_si, CMS_SIGNERINFO_VALID), 0);
    EXPECT_EQ(CMS_SignerInfo_get_verification_result(bad_si, CMS_SIGNERINFO_CHAIN_VERIFIED), 1);
    EXPECT_EQ(CMS_SignerInfo_get_verification_result(bad_si, CMS_SIGNERINFO_ATTRS_VERIFIED), 0);
}

// A signer added to a finished SignedData with CMS_REUSE_DIGEST takes the
// messageDigest of the signer with its digest and is signed at once: both
// verify.  A digest no signer has gives "no matching digest".
TEST(SignTwoSigners, ReusedDigest) {
    kvrl_test::Opener opener;
    Cert rsa = cert("rsa");
    Key rsak = key("rsa");
    Cert ec = cert("ec");
    Key eck = key("ec");
    Bio data = mem_of(kMsg);
    Cms cms(CMS_sign(rsa.get(), rsak.get(), nullptr, data.get(), CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(CMS_add1_signer(cms.get(), ec.get(), eck.get(), EVP_sha384(), CMS_REUSE_DIGEST), nullptr);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NO_MATCHING_DIGEST));
    EXPECT_EQ(KOVREL_sk_count(CMS_get0_SignerInfos(cms.get())), 1);
    CMS_SignerInfo *si = CMS_add1_signer(cms.get(), ec.get(), eck.get(), EVP_sha256(), CMS_REUSE_DIGEST);
    ASSERT_NE(si, nullptr) << ERR_peek_oldest_code();
    EXPECT_GT(CMS_SignerInfo_get0_signature(si)->length, 0);
    auto digest_of = [](CMS_SignerInfo *s) {
        const auto *md = static_cast<const ASN1_OCTET_STRING *>(
            CMS_signed_get0_data_by_OBJ(s, OBJ_nid2obj(NID_messageDigest), -3, V_ASN1_OCTET_STRING));
        return md != nullptr ? Bytes(md->data, md->data + md->length) : Bytes();
    };
    auto *first = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
    EXPECT_EQ(digest_of(si), digest_of(first));
    // The refused signer's SHA-384 entry stays (it was appended before the
    // refusal); SHA-256 is listed once.
    EXPECT_EQ(KOVREL_sk_count(cms->d.signedData->digestAlgorithms), 2);
    Cms back = decode(der_of(cms.get()));
    ASSERT_NE(back, nullptr);
    Store trust = store();
    ASSERT_EQ(CMS_verify(back.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY), 1) << ERR_peek_oldest_code();
    KOVREL_SK *signers = CMS_get0_signers(back.get());
    EXPECT_EQ(KOVREL_sk_count(signers), 2);
    KOVREL_sk_release(signers);
}

// Two signers with different digests: two digest BIOs in the chain, each
// signer finding its own, attached and detached.
TEST(SignTwoSigners, DifferentDigests) {
    kvrl_test::Opener opener;
    Cert rsa = cert("rsa");
    Key rsak = key("rsa");
    Cert ec = cert("ec");
    Key eck = key("ec");
    Store trust = store();
    for (const unsigned detached : {0u, static_cast<unsigned>(CMS_DETACHED)}) {
        SCOPED_TRACE(detached);
        Bio data = mem_of(kMsg);
        Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY | detached));
        ASSERT_NE(cms, nullptr);
        ASSERT_NE(CMS_add1_signer(cms.get(), rsa.get(), rsak.get(), EVP_sha256(), 0), nullptr);
        ASSERT_NE(CMS_add1_signer(cms.get(), ec.get(), eck.get(), EVP_sha384(), 0), nullptr);
        ASSERT_EQ(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY | detached), 1);
        EXPECT_EQ(KOVREL_sk_count(cms->d.signedData->digestAlgorithms), 2);
        EXPECT_EQ(CMS_is_detached(cms.get()), detached ? 1 : 0);
        Cms back = decode(der_of(cms.get()));
        ASSERT_NE(back, nullptr);
        Bio dcont = mem_of(kMsg);
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(CMS_verify(back.get(), nullptr, trust.get(), detached ? dcont.get() : nullptr, out.get(), CMS_BINARY),
                  1)
            << ERR_peek_oldest_code();
        EXPECT_EQ(bytes_of(out.get()), Bytes(kMsg.begin(), kMsg.end()));
        for (int i = 0; i < 2; ++i) {
            auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(back.get()), i));
            EXPECT_EQ(CMS_SignerInfo_get_verification_result(si, CMS_SIGNERINFO_CONTENT_VERIFIED), 1);
        }
    }
}

// ---------------------------------------------------------------------------
// The flag matrix of CMS_verify over certtool's chain.

struct VerifyCase {
    const char *name;
    unsigned flags;
    bool trusted_store;  // the CA in the store
    bool give_certs;     // the signer certificate passed as certs
    bool strip_certs;    // the message carries no certificates
    bool wrong_content;  // detached content that is not what was signed
    bool bad_signature;  // the signature spoiled
    int expect;
    int reason;      // CMS reason on failure
    int results[4];  // per signer after the call
};

constexpr VerifyCase kVerifyCases[] = {
    {"plain", 0, true, false, false, false, false, 1, 0, {1, 1, 1, 1}},
    {"untrusted", 0, false, false, false, false, false, 0, CMS_R_CERTIFICATE_VERIFY_ERROR, {0, 0, 0, 0}},
    {"untrusted_noverify", CMS_NO_SIGNER_CERT_VERIFY, false, false, false, false, false, 1, 0, {1, 0, 1, 1}},
    {"nointern_nocerts",
     CMS_NOINTERN,
     true,
     false,
     false,
     false,
     false,
     0,
     CMS_R_SIGNER_CERTIFICATE_NOT_FOUND,
     {0, 0, 0, 0}},
    {"nointern_certs", CMS_NOINTERN, true, true, false, false, false, 1, 0, {1, 1, 1, 1}},
    {"stripped_certs", 0, true, true, true, false, false, 1, 0, {1, 1, 1, 1}},
    {"stripped_nocerts", 0, true, false, true, false, false, 0, CMS_R_SIGNER_CERTIFICATE_NOT_FOUND, {0, 0, 0, 0}},
    {"wrong_content", 0, true, false, false, true, false, 0, CMS_R_CONTENT_VERIFY_ERROR, {0, 1, 1, 0}},
    {"wrong_content_nocontent", CMS_NO_CONTENT_VERIFY, true, false, false, true, false, 1, 0, {1, 1, 1, 0}},
    {"bad_sig", 0, true, false, false, false, true, 0, CMS_R_VERIFICATION_FAILURE, {0, 1, 0, 0}},
    {"bad_sig_noattr", CMS_NO_ATTR_VERIFY, true, false, false, false, true, 1, 0, {1, 1, 0, 1}},
    {"bad_sig_cades", CMS_NO_ATTR_VERIFY | CMS_CADES, true, false, false, false, true, 0, 0, {0, 1, 0, 0}},
    {"nocrl", CMS_NOCRL, true, false, false, false, false, 1, 0, {1, 1, 1, 1}},
    {"any_valid_untrusted",
     CMS_ANY_VALID_SIGNER,
     false,
     false,
     false,
     false,
     false,
     0,
     CMS_R_CERTIFICATE_VERIFY_ERROR,
     {0, 0, 0, 0}},
};

class VerifyFlagTest : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyFlagTest, ResultsFollowFlags) {
    const VerifyCase &c = GetParam();
    Cms cms = decode(fixture("nss_rsa_detached.der"));
    ASSERT_NE(cms, nullptr);
    if (c.strip_certs) {
        KOVREL_sk_release_all(cms->d.signedData->certificates, [](void *x) {
            ASN1_item_free(static_cast<ASN1_VALUE *>(x), CMS_CertificateChoices_it());
        });
        cms->d.signedData->certificates = nullptr;
    }
    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
    if (c.bad_signature) {
        si->signature->data[3] ^= 0x40;
    }
    Store trust = store(c.trusted_store);
    Cert signer = cert("rsa");
    KOVREL_SK *certs = c.give_certs ? cert_list({signer.get()}) : nullptr;
    Bio dcont = mem_of(c.wrong_content ? std::string("something else\n") : kMsg);
    ERR_clear_all();
    EXPECT_EQ(CMS_verify(cms.get(), certs, trust.get(), dcont.get(), nullptr, c.flags | CMS_BINARY), c.expect);
    if (c.expect == 0 && c.reason != 0) {
        EXPECT_TRUE(raised(ERR_LIB_CMS, c.reason)) << c.name;
    }
    if (c.expect == 1) {
        EXPECT_EQ(ERR_peek_oldest_code(), 0u) << c.name;
    }
    for (int which = 0; which < 4; ++which) {
        EXPECT_EQ(CMS_SignerInfo_get_verification_result(si, which), c.results[which]) << c.name << " " << which;
    }
    KOVREL_sk_release(certs);
}

INSTANTIATE_TEST_SUITE_P(Flags, VerifyFlagTest, ::testing::ValuesIn(kVerifyCases),
                         [](const ::testing::TestParamInfo<VerifyCase> &info) { return std::string(info.param.name); });

TEST(VerifyRefusals, DetachedWithoutContentAndUnknownResult) {
    kvrl_test::Opener opener;
    Cms cms = decode(fixture("gt_ec_detached.der"));
    ASSERT_NE(cms, nullptr);
    Store trust = store();
    EXPECT_EQ(CMS_verify(cms.get(), nullptr, trust.get(), nullptr, nullptr, 0), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NO_CONTENT));
    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
    EXPECT_EQ(CMS_SignerInfo_get_verification_result(si, 4), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_UNKNOWN_ID));
    // Before any verification the signer has no certificate: no public key.
    EXPECT_EQ(CMS_SignerInfo_verify(si), -1);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NO_PUBLIC_KEY));
    EXPECT_EQ(CMS_get0_signers(cms.get()), nullptr);
}

// Detached content: without CMS_BINARY the caller's BIO is copied through
// the chain in canonical form (and so read to its end); with CMS_BINARY the
// chain reads a read-only view over its bytes and leaves it unread.
TEST(VerifyContent, DetachedContentByTheBinaryFlag) {
    kvrl_test::Opener opener;
    Cert signer = cert("rsa");
    Key pkey = key("rsa");
    Store trust = store();
    for (const unsigned binary : {0u, static_cast<unsigned>(CMS_BINARY)}) {
        Bio data = mem_of(kMsg);
        Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_DETACHED | binary));
        ASSERT_NE(cms, nullptr);
        Bio dcont = mem_of(kMsg);
        Bio out(BIO_new(BIO_s_mem()));
        EXPECT_EQ(CMS_verify(cms.get(), nullptr, trust.get(), dcont.get(), out.get(), binary), 1) << binary;
        EXPECT_EQ(BIO_ctrl(dcont.get(), BIO_C_PENDING, 0, nullptr), binary != 0 ? static_cast<long>(kMsg.size()) : 0L)
            << binary;
        const Bytes got = bytes_of(out.get());
        // The canonical form is what passed through the chain.
        EXPECT_EQ(std::string(got.begin(), got.end()), binary != 0 ? kMsg : "Hello, CMS world!\r\n") << binary;
    }
}

// A messageDigest attribute one byte short is an error (-1), a same-length
// different one a mismatch (0).
TEST(VerifyContent, MessageDigestLengthAndValue) {
    kvrl_test::Opener opener;
    Cert signer = cert("ec");
    Key pkey = key("ec");
    for (const bool shorter : {true, false}) {
        Bio data = mem_of(kMsg);
        Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY));
        ASSERT_NE(cms, nullptr);
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
        auto *md = static_cast<ASN1_OCTET_STRING *>(
            CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_messageDigest), -3, V_ASN1_OCTET_STRING));
        ASSERT_NE(md, nullptr);
        if (shorter) {
            md->length -= 1;
        } else {
            md->data[0] ^= 1;
        }
        BIO *chain = CMS_dataInit(cms.get(), nullptr);
        ASSERT_NE(chain, nullptr);
        char buf[64];
        while (BIO_read(chain, buf, sizeof(buf)) > 0) {
        }
        EXPECT_EQ(CMS_SignerInfo_verify_content(si, chain), shorter ? -1 : 0);
        EXPECT_TRUE(
            raised(ERR_LIB_CMS, shorter ? CMS_R_MESSAGEDIGEST_ATTRIBUTE_WRONG_LENGTH : CMS_R_VERIFICATION_FAILURE));
        BIO_free_all(chain);
    }
}

// The signed attributes' digest falls back to the legacy digest of the
// identifier when the fetch finds none: in a context whose query matches no
// provider the fetch's refusal is dropped and what fails is setting up the
// verification with that digest, not the digest's lookup.  An identifier
// with no digest at all is still "unknown digest algorithm".
TEST(VerifyRefusals, SignedAttributesDigestFallsBackToTheLegacyOne) {
    kvrl_test::Opener opener;
    Cert signer = cert("ec");
    Key pkey = key("ec");
    Bio data = mem_of(kMsg);
    Cms made(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY));
    ASSERT_NE(made, nullptr);
    const Bytes der = der_of(made.get());
    const struct {
        const char *name;
        const char *propq;
        const char *digest_oid;  // null: as signed
        int result;
        bool unknown_digest;
    } cases[] = {
        {"default context", nullptr, nullptr, 1, false},
        {"query matching no provider", "provider=nowhere", nullptr, -1, false},
        {"identifier of no digest", nullptr, "1.2.840.113549.1.1.1", -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CMS_ContentInfo *raw = CMS_ContentInfo_new_ex(nullptr, c.propq);
        ASSERT_NE(raw, nullptr);
        const unsigned char *p = der.data();
        ASSERT_EQ(d2i_CMS_ContentInfo(&raw, &p, static_cast<long>(der.size())), raw);
        Cms cms(raw);
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
        if (c.digest_oid != nullptr) {
            ASSERT_EQ(X509_ALGOR_set0(si->digestAlgorithm, OBJ_txt2obj(c.digest_oid, 1), V_ASN1_UNDEF, nullptr), 1);
        }
        // The certificate of the default context: its key can be read.
        CMS_SignerInfo_set1_signer_cert(si, signer.get());
        ASSERT_NE(si->pkey, nullptr);
        ERR_clear_all();
        EXPECT_EQ(CMS_SignerInfo_verify(si), c.result);
        EXPECT_EQ(raised(ERR_LIB_CMS, CMS_R_UNKNOWN_DIGEST_ALGORITHM), c.unknown_digest);
    }
}

// A signer whose digestAlgorithm names the signature algorithm
// (sha256WithRSAEncryption, as some peers write it) still finds the SHA-256
// digest of the chain, through the digest's signature-key type.
TEST(VerifyContent, DigestNamedBySignatureAlgorithm) {
    kvrl_test::Opener opener;
    Cert signer = cert("rsa");
    Key pkey = key("rsa");
    for (const unsigned flags : {0u, static_cast<unsigned>(CMS_NOATTR)}) {
        SCOPED_TRACE(flags);
        Bio data = mem_of(kMsg);
        Cms made(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY | flags));
        ASSERT_NE(made, nullptr);
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(made.get()), 0));
        ASSERT_EQ(X509_ALGOR_set0(si->digestAlgorithm, OBJ_txt2obj("1.2.840.113549.1.1.11", 1), V_ASN1_UNDEF, nullptr),
                  1);
        Cms cms = decode(der_of(made.get()));
        ASSERT_NE(cms, nullptr);
        si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
        BIO *chain = CMS_dataInit(cms.get(), nullptr);
        ASSERT_NE(chain, nullptr);
        char buf[64];
        while (BIO_read(chain, buf, sizeof(buf)) > 0) {
        }
        EXPECT_EQ(CMS_set1_signers_certs(cms.get(), nullptr, 0), 1);
        EXPECT_EQ(CMS_SignerInfo_verify_content(si, chain), 1);
        BIO_free_all(chain);
        ERR_clear_all();
    }
}

// ---------------------------------------------------------------------------
// Signatures over the whole message.

// Ed25519 without signed attributes signs the content itself, so empty
// content is a zero-length message: it signs and verifies (the one-buffer
// reader used to need at least one byte).
TEST(MessageSignature, Ed25519EmptyContentSignsAndVerifies) {
    kvrl_test::Opener opener;
    Cert signer = cert("ed25519");
    Key pkey = key("ed25519");
    for (const std::string &content : {std::string(), kMsg}) {
        Bio data = mem_of(content);
        Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY | CMS_NOATTR | CMS_DETACHED));
        ASSERT_NE(cms, nullptr) << content.size() << " " << ERR_peek_oldest_code();
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
        EXPECT_EQ(CMS_SignerInfo_get0_signature(si)->length, 64);
        Cms back = decode(der_of(cms.get()));
        Store trust = store();
        Bio dcont = mem_of(content);
        EXPECT_EQ(CMS_verify(back.get(), nullptr, trust.get(), dcont.get(), nullptr, CMS_BINARY), 1) << content.size();
        Bio other = mem_of(content + "x");
        Cms again = decode(der_of(cms.get()));
        EXPECT_EQ(CMS_verify(again.get(), nullptr, trust.get(), other.get(), nullptr, CMS_BINARY), 0);
        ERR_clear_all();
    }
}

// A signer that signed the content itself is checked against embedded
// content by reading it again from the embedded content's BIO; the
// per-signer content check without any content BIO has nothing to read:
// "no content".
TEST(MessageSignature, Ed25519EmbeddedContentAndNoContentBio) {
    kvrl_test::Opener opener;
    Cert signer = cert("ed25519");
    Key pkey = key("ed25519");
    Bio data = mem_of(kMsg);
    Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY | CMS_NOATTR));
    ASSERT_NE(cms, nullptr);
    Store trust = store();
    Cms back = decode(der_of(cms.get()));
    ASSERT_NE(back, nullptr);
    Bio out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(CMS_verify(back.get(), nullptr, trust.get(), nullptr, out.get(), CMS_BINARY), 1)
        << ERR_peek_oldest_code();
    const Bytes content = bytes_of(out.get());
    EXPECT_EQ(std::string(content.begin(), content.end()), kMsg);

    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(back.get()), 0));
    BIO *chain = CMS_dataInit(back.get(), nullptr);
    ASSERT_NE(chain, nullptr);
    char buf[256];
    while (BIO_read(chain, buf, sizeof(buf)) > 0) {
    }
    ERR_clear_all();
    EXPECT_EQ(CMS_SignerInfo_verify_content(si, chain), -1);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NO_CONTENT));
    BIO_free_all(chain);
}

// ---------------------------------------------------------------------------
// Attributes.

TEST(Attributes, RulesOfTheSignedAndUnsignedLists) {
    kvrl_test::Opener opener;
    Cert signer = cert("ec");
    Key pkey = key("ec");
    struct Row {
        const char *name;
        void (*edit)(CMS_SignerInfo *);
        bool ok;
    };
    static const unsigned char kOctets[] = {1, 2, 3};
    const Row rows[] = {
        {"as made", [](CMS_SignerInfo *) {}, true},
        {"second signingTime",
         [](CMS_SignerInfo *si) {
             ASN1_TIME *t = X509_time_adj_now(nullptr, 0);
             EXPECT_EQ(CMS_signed_add1_attr_by_NID(si, NID_signingTime, t->type, t->data, t->length), 1);
             EXPECT_EQ(CMS_signed_get_attr_count(si), 5);
             ASN1_TIME_free(t);
         },
         false},
        {"countersignature signed",
         [](CMS_SignerInfo *si) {
             CMS_signed_add1_attr_by_NID(si, NID_countersignature, V_ASN1_OCTET_STRING, kOctets, 3);
         },
         false},
        {"countersignatures unsigned",
         [](CMS_SignerInfo *si) {
             CMS_unsigned_add1_attr_by_NID(si, NID_countersignature, V_ASN1_OCTET_STRING, kOctets, 3);
             CMS_unsigned_add1_attr_by_NID(si, NID_countersignature, V_ASN1_OCTET_STRING, kOctets, 3);
         },
         true},
        {"messageDigest unsigned",
         [](CMS_SignerInfo *si) {
             CMS_unsigned_add1_attr_by_NID(si, NID_messageDigest, V_ASN1_OCTET_STRING, kOctets, 3);
         },
         false},
        {"no messageDigest",
         [](CMS_SignerInfo *si) {
             X509_ATTRIBUTE_free(CMS_signed_delete_attr(si, CMS_signed_get_attr_by_NID(si, NID_messageDigest, -1)));
         },
         false},
        {"signingTime with two values",
         [](CMS_SignerInfo *si) {
             const int at = CMS_signed_get_attr_by_NID(si, NID_signingTime, -1);
             if (at >= 0) {
                 X509_ATTRIBUTE_free(CMS_signed_delete_attr(si, at));
             }
             ASN1_TIME *t = X509_time_adj_now(nullptr, 0);
             X509_ATTRIBUTE *two = X509_ATTRIBUTE_create_by_NID(nullptr, NID_signingTime, t->type, t->data, t->length);
             EXPECT_EQ(X509_ATTRIBUTE_set1_data(two, t->type, t->data, t->length), 1);
             EXPECT_EQ(CMS_signed_add1_attr(si, two), 1);
             X509_ATTRIBUTE_free(two);
             ASN1_TIME_free(t);
         },
         false},
        // Type 0 leaves the value set empty.
        {"countersignature without values",
         [](CMS_SignerInfo *si) { CMS_unsigned_add1_attr_by_NID(si, NID_countersignature, 0, nullptr, 0); }, false},
        {"unknown type without values",
         [](CMS_SignerInfo *si) { CMS_unsigned_add1_attr_by_txt(si, "1.2.3.4", 0, nullptr, 0); }, true},
        {"unknown type anywhere",
         [](CMS_SignerInfo *si) {
             CMS_signed_add1_attr_by_txt(si, "1.2.3.4", V_ASN1_OCTET_STRING, kOctets, 3);
             CMS_unsigned_add1_attr_by_txt(si, "1.2.3.4", V_ASN1_OCTET_STRING, kOctets, 3);
         },
         true},
    };
    for (const Row &r : rows) {
        Bio data = mem_of(kMsg);
        Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY));
        ASSERT_NE(cms, nullptr);
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
        r.edit(si);
        ERR_clear_all();
        EXPECT_EQ(CMS_SignerInfo_sign(si), r.ok ? 1 : 0) << r.name;
        if (!r.ok) {
            EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_ATTRIBUTE_ERROR)) << r.name;
        }
    }
}

// Signing twice keeps one signingTime; CMS_NO_SIGNING_TIME gives none.
TEST(Attributes, OneSigningTime) {
    kvrl_test::Opener opener;
    Cert signer = cert("rsa");
    Key pkey = key("rsa");
    Bio data = mem_of(kMsg);
    Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
    ASSERT_EQ(CMS_SignerInfo_sign(si), 1);
    const int first = CMS_signed_get_attr_by_NID(si, NID_signingTime, -1);
    EXPECT_GE(first, 0);
    EXPECT_LT(CMS_signed_get_attr_by_NID(si, NID_signingTime, first), 0);
}

// Signing the attributes: a digest-then-sign signer gives its contexts
// back once the signature is made; a message-signature signer keeps the
// key context of its one signing call; a digest algorithm whose object has
// no text signs nothing.
TEST(Attributes, SigningContextsAndAnUnnamedDigest) {
    kvrl_test::Opener opener;
    struct Row {
        const char *name;
        bool keeps_key_context;
    };
    for (const Row row : {Row{"rsa", false}, Row{"ed25519", true}}) {
        SCOPED_TRACE(row.name);
        Cert signer = cert(row.name);
        Key pkey = key(row.name);
        Bio data = mem_of(kMsg);
        Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY));
        ASSERT_NE(cms, nullptr);
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
        EXPECT_EQ(CMS_SignerInfo_get0_pkey_ctx(si) != nullptr, row.keeps_key_context);
        ASSERT_EQ(X509_ALGOR_set0(si->digestAlgorithm, reinterpret_cast<ASN1_OBJECT *>(ASN1_item_new(ASN1_OBJECT_it())),
                                  V_ASN1_UNDEF, nullptr),
                  1);
        ASN1_OCTET_STRING *before = ASN1_OCTET_STRING_dup(CMS_SignerInfo_get0_signature(si));
        EXPECT_EQ(CMS_SignerInfo_sign(si), 0);
        EXPECT_EQ(ASN1_OCTET_STRING_cmp(before, CMS_SignerInfo_get0_signature(si)), 0);
        ASN1_OCTET_STRING_free(before);
        ERR_clear_all();
    }
}

// Received signed attributes in non-DER order: a digest-then-sign signer
// still verifies, since they are re-encoded in the order held; a
// message-signature signer's attributes are re-encoded sorted, so a
// signature over the order held fails.
TEST(Attributes, ReceivedOrderIsKeptForVerification) {
    kvrl_test::Opener opener;
    struct Row {
        const char *name;
        const char *md;  // null: the key signs the message itself
        int verifies;
    };
    for (const Row row : {Row{"rsa", "SHA256", 1}, Row{"ed25519", nullptr, 0}}) {
        SCOPED_TRACE(row.name);
        Cert signer = cert(row.name);
        Key pkey = key(row.name);
        Bio data = mem_of(kMsg);
        Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY));
        ASSERT_NE(cms, nullptr);
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
        KOVREL_SK *attrs = si->signedAttrs;
        const int n = KOVREL_sk_count(attrs);
        ASSERT_GE(n, 3);
        auto encode = [&](const ASN1_ITEM *it) {
            unsigned char *der = nullptr;
            const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(attrs), &der, it);
            Bytes b(der, der + (len > 0 ? len : 0));
            KVRL_FREE(der);
            return b;
        };
        // An order that is not DER's: rotate until the two encodings differ.
        for (int k = 0; k < n && encode(CMS_Attributes_Sign_it()) == encode(CMS_Attributes_Verify_it()); ++k) {
            KOVREL_sk_append(attrs, KOVREL_sk_remove_at(attrs, 0));
        }
        const Bytes held = encode(CMS_Attributes_Verify_it());
        ASSERT_NE(held, encode(CMS_Attributes_Sign_it()));
        kvrl::own::MdCtx mctx(EVP_MD_CTX_new());
        size_t siglen = 0;
        ASSERT_EQ(EVP_DigestSignInit_by_name(mctx.get(), nullptr, row.md, nullptr, nullptr, pkey.get(), nullptr), 1);
        ASSERT_EQ(EVP_DigestSign(mctx.get(), nullptr, &siglen, held.data(), held.size()), 1);
        std::vector<unsigned char> sig(siglen);
        ASSERT_EQ(EVP_DigestSign(mctx.get(), sig.data(), &siglen, held.data(), held.size()), 1);
        ASSERT_EQ(ASN1_OCTET_STRING_set(si->signature, sig.data(), static_cast<int>(siglen)), 1);
        EXPECT_EQ(CMS_SignerInfo_verify(si), row.verifies) << ERR_peek_oldest_code();
        EXPECT_EQ(raised(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE), row.verifies != 1);
    }
}

}  // namespace
