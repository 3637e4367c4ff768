// Signed receipts (RFC 2634 section 2): receipt requests made, added to a
// signer and read back; a receipt signed for a received message and checked
// against it, in the RFC's format; every way a receipt can fail to answer
// the message, each with its reason.  Then the signer's other accessors:
// unsigned attributes, the signer certificate, CRLs and capabilities.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/asn1.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/x509v3.h>

#include "internal/cms.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using namespace cms_test;

using Request = kvrl::Owned<CMS_ReceiptRequest, CMS_ReceiptRequest_free>;

void free_receipt(CMS_Receipt *r) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(r), CMS_Receipt_it()); }
using Receipt = kvrl::Owned<CMS_Receipt, free_receipt>;

CMS_SignerInfo *first_signer(CMS_ContentInfo *cms) {
    return static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms), 0));
}

Bytes string_bytes(const ASN1_STRING *s) { return Bytes(s->data, s->data + s->length); }

// A GeneralNames list holding one e-mail address.
KOVREL_SK *names_of(const char *email) {
    GENERAL_NAME *gn = GENERAL_NAME_new();
    ASN1_IA5STRING *ia5 = ASN1_IA5STRING_new();
    EXPECT_EQ(ASN1_OCTET_STRING_set(ia5, reinterpret_cast<const unsigned char *>(email),
                                    static_cast<int>(std::strlen(email))),
              1);
    GENERAL_NAME_set0_value(gn, GEN_EMAIL, ia5);
    KOVREL_SK *names = KOVREL_sk_create();
    KOVREL_sk_append(names, gn);
    return names;
}

// The header and content lengths of the DER element at p[at].
size_t header_len(const unsigned char *p, size_t at) { return (p[at + 1] & 0x80) ? 2 + (p[at + 1] & 0x7F) : 2; }
size_t content_len(const unsigned char *p, size_t at) {
    if (!(p[at + 1] & 0x80)) {
        return p[at + 1];
    }
    size_t n = 0;
    for (size_t i = 0; i < (p[at + 1] & 0x7Fu); ++i) {
        n = (n << 8) | p[at + 2 + i];
    }
    return n;
}

TEST(ReceiptRequest, CreatedEncodedAndReadBack) {
    kvrl_test::Opener opener;
    // Without an identifier: 32 random bytes, different each time.
    Request a(CMS_ReceiptRequest_create0(nullptr, 0, 1, nullptr, nullptr));
    Request b(CMS_ReceiptRequest_create0_ex(nullptr, 0, 0, nullptr, nullptr, nullptr));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASN1_STRING *ida = nullptr;
    ASN1_STRING *idb = nullptr;
    int allorfirst = 7;
    KOVREL_SK *list = reinterpret_cast<KOVREL_SK *>(1);
    CMS_ReceiptRequest_get0_values(a.get(), &ida, &allorfirst, &list, nullptr);
    CMS_ReceiptRequest_get0_values(b.get(), &idb, nullptr, nullptr, nullptr);
    ASSERT_EQ(ASN1_STRING_length(ida), 32);
    ASSERT_EQ(ASN1_STRING_length(idb), 32);
    EXPECT_NE(string_bytes(ida), string_bytes(idb));
    EXPECT_EQ(allorfirst, 1);
    EXPECT_EQ(list, nullptr);

    // With an identifier, a receipt list and receipts-to: all taken over,
    // and the encoding decodes to the same values.
    auto *id = static_cast<unsigned char *>(KVRL_MALLOC(5));
    std::memcpy(id, "msg-1", 5);
    KOVREL_SK *from = KOVREL_sk_create();
    KOVREL_sk_append(from, names_of("alice@example.org"));
    KOVREL_SK *to = KOVREL_sk_create();
    KOVREL_sk_append(to, names_of("bob@example.org"));
    Request c(CMS_ReceiptRequest_create0(id, 5, 0, from, to));
    ASSERT_NE(c, nullptr);
    unsigned char *der = nullptr;
    const int len = i2d_CMS_ReceiptRequest(c.get(), &der);
    ASSERT_GT(len, 0);
    kvrl::OwnedBlock<unsigned char> owned(der);
    const unsigned char *p = der;
    Request back(d2i_CMS_ReceiptRequest(nullptr, &p, len));
    ASSERT_NE(back, nullptr);
    ASN1_STRING *idc = nullptr;
    KOVREL_SK *rto = nullptr;
    CMS_ReceiptRequest_get0_values(back.get(), &idc, &allorfirst, &list, &rto);
    EXPECT_EQ(string_bytes(idc), Bytes({'m', 's', 'g', '-', '1'}));
    EXPECT_EQ(allorfirst, -1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KOVREL_sk_count(list), 1);
    ASSERT_NE(rto, nullptr);
    EXPECT_EQ(KOVREL_sk_count(rto), 1);
    auto *gn = static_cast<GENERAL_NAME *>(KOVREL_sk_get(static_cast<KOVREL_SK *>(KOVREL_sk_get(rto, 0)), 0));
    ASSERT_EQ(gn->type, GEN_EMAIL);
    const ASN1_STRING *email = gn->d.rfc822Name;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(email->data), static_cast<size_t>(email->length)),
              "bob@example.org");
    // receiptsFrom [1] IMPLICIT: the tag byte after the identifier is 0xA1.
    EXPECT_EQ(der[2 + 2 + 5], 0xA1);
}

// A message signed by "rsa" asking for a receipt, and its receipt signed by
// "ec", both through their encodings as sender and recipient see them.
class ReceiptTest : public kvrl_test::OpenerTest {
  public:  // the case table's steps use the helpers
    void SetUp() override {
        kvrl_test::OpenerTest::SetUp();
        rsa_ = cert("rsa");
        rsa_key_ = key("rsa");
        ec_ = cert("ec");
        ec_key_ = key("ec");
        trust_ = store();
        ocms_ = signed_message("Please confirm.\n", true);
        ASSERT_NE(ocms_, nullptr);
        rcms_ = receipt_for(ocms_.get());
        ASSERT_NE(rcms_, nullptr);
    }

    // A signed message, with a receipt request when asked.
    Cms signed_message(const std::string &text, bool request) {
        Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL));
        EXPECT_NE(cms, nullptr);
        CMS_SignerInfo *si = CMS_add1_signer(cms.get(), rsa_.get(), rsa_key_.get(), EVP_sha256(), CMS_PARTIAL);
        EXPECT_NE(si, nullptr);
        if (request) {
            auto *id = static_cast<unsigned char *>(KVRL_MALLOC(sizeof(kId)));
            std::memcpy(id, kId, sizeof(kId));
            Request rr(CMS_ReceiptRequest_create0(id, sizeof(kId), 0, nullptr, nullptr));
            EXPECT_EQ(CMS_add1_ReceiptRequest(si, rr.get()), 1);
        }
        Bio data = mem_of(text);
        EXPECT_EQ(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY), 1);
        return decode(der_of(cms.get()));
    }

    // The receipt the recipient ("ec") signs for the message's first signer.
    Cms receipt_for(CMS_ContentInfo *msg) {
        Cms received = decode(der_of(msg));
        EXPECT_EQ(CMS_verify(received.get(), nullptr, trust_.get(), nullptr, nullptr, 0), 1);
        Cms r(CMS_sign_receipt(first_signer(received.get()), ec_.get(), ec_key_.get(), nullptr, 0));
        return r != nullptr ? decode(der_of(r.get())) : nullptr;
    }

    Receipt receipt_of(CMS_ContentInfo *r) {
        ASN1_OCTET_STRING **pos = CMS_get0_content(r);
        const unsigned char *p = (*pos)->data;
        return Receipt(reinterpret_cast<CMS_Receipt *>(ASN1_item_d2i(nullptr, &p, (*pos)->length, CMS_Receipt_it())));
    }

    // Replaces the receipt message's content by the encoding of rct.
    void set_receipt(CMS_ContentInfo *r, const CMS_Receipt *rct) {
        unsigned char *der = nullptr;
        const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(rct), &der, CMS_Receipt_it());
        ASSERT_GT(len, 0);
        ASN1_OCTET_STRING **pos = CMS_get0_content(r);
        ASN1_STRING_set0(*pos, der, len);
    }

    static constexpr unsigned char kId[] = {0x52, 0x46, 0x43, 0x32, 0x36, 0x33, 0x34, 0x01};
    Cert rsa_, ec_;
    Key rsa_key_, ec_key_;
    Store trust_;
    Cms ocms_, rcms_;
};

TEST_F(ReceiptTest, SignedAndVerifiedInTheFormatOfRfc2634) {
    EXPECT_EQ(CMS_verify_receipt(rcms_.get(), ocms_.get(), nullptr, trust_.get(), 0), 1) << ERR_peek_oldest_code();
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);

    // The receipt message: SignedData of id-smime-ct-receipt, content embedded.
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(rcms_.get())), NID_id_smime_ct_receipt);
    EXPECT_EQ(CMS_is_detached(rcms_.get()), 0);
    CMS_SignerInfo *osi = first_signer(ocms_.get());
    Receipt rct = receipt_of(rcms_.get());
    ASSERT_NE(rct, nullptr);
    EXPECT_EQ(rct->version, 1);
    EXPECT_EQ(OBJ_obj2nid(rct->contentType), NID_pkcs7_data);
    EXPECT_EQ(string_bytes(rct->signedContentIdentifier), Bytes(std::begin(kId), std::end(kId)));
    EXPECT_EQ(string_bytes(rct->originatorSignatureValue), string_bytes(CMS_SignerInfo_get0_signature(osi)));

    // The receipt's signer: contentType id-smime-ct-receipt and msgSigDigest,
    // SHA-256 (the message signer's digest) over the DER of the message
    // signer's signed attributes under the SET tag, recomputed here from
    // the [0] IMPLICIT field of its encoding.
    CMS_SignerInfo *rsi = first_signer(rcms_.get());
    const auto *ctype = static_cast<const ASN1_OBJECT *>(
        CMS_signed_get0_data_by_OBJ(rsi, OBJ_nid2obj(NID_contentType), -3, V_ASN1_OBJECT));
    ASSERT_NE(ctype, nullptr);
    EXPECT_EQ(OBJ_obj2nid(ctype), NID_id_smime_ct_receipt);
    const auto *msig = static_cast<const ASN1_OCTET_STRING *>(
        CMS_signed_get0_data_by_OBJ(rsi, OBJ_nid2obj(NID_id_smime_aa_msgSigDigest), -3, V_ASN1_OCTET_STRING));
    ASSERT_NE(msig, nullptr);
    unsigned char *sider = nullptr;
    const int silen = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(osi), &sider, CMS_SignerInfo_it());
    ASSERT_GT(silen, 0);
    kvrl::OwnedBlock<unsigned char> owned(sider);
    // SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm, [0] signedAttrs, ... }
    Bytes attrs;
    size_t at = header_len(sider, 0);
    for (int skip = 0; skip < 3; ++skip) {
        at += header_len(sider, at) + content_len(sider, at);
    }
    ASSERT_EQ(sider[at], 0xA0);
    attrs.assign(sider + at, sider + at + header_len(sider, at) + content_len(sider, at));
    ASSERT_FALSE(attrs.empty());
    attrs[0] = 0x31;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    ASSERT_EQ(EVP_Digest(attrs.data(), attrs.size(), md, &mdlen, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(string_bytes(msig), Bytes(md, md + mdlen));

    // Written as S/MIME it is a signed receipt.
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(SMIME_write_CMS(out.get(), rcms_.get(), nullptr, 0), 1);
    const Bytes smime = bytes_of(out.get());
    EXPECT_NE(std::string(smime.begin(), smime.end()).find("smime-type=signed-receipt"), std::string::npos);
}

TEST_F(ReceiptTest, ReceiptSigningNeedsAKeyAndARequest) {
    CMS_SignerInfo *osi = first_signer(ocms_.get());
    EXPECT_EQ(CMS_sign_receipt(osi, ec_.get(), nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NO_KEY_OR_CERT));
    EXPECT_EQ(CMS_sign_receipt(osi, nullptr, ec_key_.get(), nullptr, 0), nullptr);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NO_KEY_OR_CERT));
    // A key that does not match the certificate.
    EXPECT_EQ(CMS_sign_receipt(osi, ec_.get(), rsa_key_.get(), nullptr, 0), nullptr);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_ADD_SIGNER_ERROR));

    Cms plain = signed_message("No receipt, thanks.\n", false);
    CMS_SignerInfo *psi = first_signer(plain.get());
    EXPECT_EQ(CMS_get1_ReceiptRequest(psi, nullptr), 0);
    EXPECT_EQ(CMS_sign_receipt(psi, ec_.get(), ec_key_.get(), nullptr, 0), nullptr);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NO_RECEIPT_REQUEST));

    // A request attribute that does not decode.
    static const unsigned char kBad[] = {0x30, 0x03, 0x02, 0x01, 0x05};  // SEQUENCE { INTEGER 5 }
    ASSERT_EQ(CMS_signed_add1_attr_by_NID(psi, NID_id_smime_aa_receiptRequest, V_ASN1_SEQUENCE, kBad, sizeof(kBad)), 1);
    EXPECT_EQ(CMS_get1_ReceiptRequest(psi, nullptr), -1);
    EXPECT_EQ(kvrl_cms_encode_Receipt(psi), nullptr);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NO_RECEIPT_REQUEST));

    // A signer whose digest algorithm names no digest has no msgSigDigest,
    // and that is the only error.
    ERR_clear_all();
    Cms odd = signed_message("Which digest?\n", true);
    CMS_SignerInfo *osi2 = first_signer(odd.get());
    ASSERT_EQ(X509_ALGOR_set0(osi2->digestAlgorithm, OBJ_txt2obj("1.2.3.4", 1), V_ASN1_UNDEF, nullptr), 1);
    EXPECT_EQ(kvrl_cms_msgSigDigest_add1(first_signer(rcms_.get()), osi2), 0);
    EXPECT_EQ(ERR_peek_oldest_code(), ERR_PACK(ERR_LIB_CMS, CMS_R_MSGSIGDIGEST_ERROR));
    EXPECT_EQ(ERR_peek_newest_code(), ERR_PACK(ERR_LIB_CMS, CMS_R_MSGSIGDIGEST_ERROR));
    ERR_clear_all();
}

// Every check of a receipt against the message it answers, failed one at a
// time on a copy of a good receipt.
TEST_F(ReceiptTest, EachMismatchHasItsReason) {
    struct Case {
        const char *name;
        int reason;
        std::function<void(ReceiptTest *, CMS_ContentInfo *r, CMS_ContentInfo *o)> spoil;
    };
    const Case cases[] = {
        {"two signers", CMS_R_NEED_ONE_SIGNER,
         [](ReceiptTest *t, CMS_ContentInfo *r, CMS_ContentInfo *) {
             ASSERT_NE(CMS_add1_signer(r, t->rsa_.get(), t->rsa_key_.get(), nullptr, CMS_PARTIAL), nullptr);
         }},
        {"not a receipt", CMS_R_NOT_A_SIGNED_RECEIPT,
         [](ReceiptTest *, CMS_ContentInfo *r, CMS_ContentInfo *) {
             ASSERT_EQ(CMS_set1_eContentType(r, OBJ_nid2obj(NID_pkcs7_data)), 1);
         }},
        {"detached", CMS_R_NO_CONTENT,
         [](ReceiptTest *, CMS_ContentInfo *r, CMS_ContentInfo *) { ASSERT_EQ(CMS_set_detached(r, 1), 1); }},
        {"undecodable", CMS_R_RECEIPT_DECODE_ERROR,
         [](ReceiptTest *, CMS_ContentInfo *r, CMS_ContentInfo *) {
             ASSERT_EQ(ASN1_OCTET_STRING_set(*CMS_get0_content(r),
                                             reinterpret_cast<const unsigned char *>("\x30\x03\x02\x01"), 4),
                       1);
         }},
        {"other signature", CMS_R_NO_MATCHING_SIGNATURE,
         [](ReceiptTest *t, CMS_ContentInfo *r, CMS_ContentInfo *) {
             // Everything else right: a receipt for another message with
             // the same request, checked against this one.
             Cms other = t->signed_message("Please confirm this too.\n", true);
             Cms theirs = t->receipt_for(other.get());
             ASSERT_NE(theirs, nullptr);
             Receipt rct = t->receipt_of(theirs.get());
             t->set_receipt(r, rct.get());
         }},
        {"no msgSigDigest", CMS_R_NO_MSGSIGDIGEST,
         [](ReceiptTest *, CMS_ContentInfo *r, CMS_ContentInfo *) {
             CMS_SignerInfo *rsi = first_signer(r);
             const int at = CMS_signed_get_attr_by_NID(rsi, NID_id_smime_aa_msgSigDigest, -1);
             ASSERT_GE(at, 0);
             X509_ATTRIBUTE_free(CMS_signed_delete_attr(rsi, at));
         }},
        {"short msgSigDigest", CMS_R_MSGSIGDIGEST_WRONG_LENGTH,
         [](ReceiptTest *, CMS_ContentInfo *r, CMS_ContentInfo *) {
             CMS_SignerInfo *rsi = first_signer(r);
             auto *msig = static_cast<ASN1_OCTET_STRING *>(
                 CMS_signed_get0_data_by_OBJ(rsi, OBJ_nid2obj(NID_id_smime_aa_msgSigDigest), -3, V_ASN1_OCTET_STRING));
             ASSERT_NE(msig, nullptr);
             ASSERT_EQ(ASN1_OCTET_STRING_set(msig, msig->data, msig->length - 1), 1);
         }},
        {"attributes reordered", CMS_R_MSGSIGDIGEST_VERIFICATION_FAILURE,
         [](ReceiptTest *, CMS_ContentInfo *, CMS_ContentInfo *o) {
             // The digest covers the order received: the same attributes
             // in another order no longer match.
             KOVREL_SK *attrs = first_signer(o)->signedAttrs;
             ASSERT_GE(KOVREL_sk_count(attrs), 2);
             void *first = KOVREL_sk_remove_at(attrs, 0);
             KOVREL_sk_append(attrs, first);
         }},
        {"content type", CMS_R_CONTENT_TYPE_MISMATCH,
         [](ReceiptTest *t, CMS_ContentInfo *r, CMS_ContentInfo *) {
             Receipt rct = t->receipt_of(r);
             ASN1_OBJECT_free(rct->contentType);
             rct->contentType = OBJ_nid2obj(NID_id_smime_ct_receipt);
             t->set_receipt(r, rct.get());
         }},
        {"content identifier", CMS_R_CONTENTIDENTIFIER_MISMATCH,
         [](ReceiptTest *t, CMS_ContentInfo *r, CMS_ContentInfo *) {
             Receipt rct = t->receipt_of(r);
             ASSERT_EQ(ASN1_OCTET_STRING_set(rct->signedContentIdentifier,
                                             reinterpret_cast<const unsigned char *>("another"), 7),
                       1);
             t->set_receipt(r, rct.get());
         }},
        {"no request", CMS_R_NO_RECEIPT_REQUEST,
         [](ReceiptTest *t, CMS_ContentInfo *r, CMS_ContentInfo *o) {
             // Everything else right for a signer that asked for nothing:
             // its signature, its msgSigDigest, its content type.
             Cms plain = t->signed_message("Please confirm.\n", false);
             CMS_SignerInfo *osi = first_signer(o);
             CMS_SignerInfo *psi = first_signer(plain.get());
             std::swap(*osi, *psi);
             std::swap(osi->cms_ctx, psi->cms_ctx);  // each stays bound to its own message
             Receipt rct = t->receipt_of(r);
             ASSERT_EQ(ASN1_STRING_copy(rct->originatorSignatureValue, osi->signature), 1);
             t->set_receipt(r, rct.get());
             CMS_SignerInfo *rsi = first_signer(r);
             X509_ATTRIBUTE_free(
                 CMS_signed_delete_attr(rsi, CMS_signed_get_attr_by_NID(rsi, NID_id_smime_aa_msgSigDigest, -1)));
             ASSERT_TRUE(kvrl_cms_msgSigDigest_add1(rsi, osi));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cms r = decode(der_of(rcms_.get()));
        Cms o = decode(der_of(ocms_.get()));
        ASSERT_NE(r, nullptr);
        ASSERT_NE(o, nullptr);
        ASSERT_TRUE(kvrl_cms_Receipt_verify(r.get(), o.get()));
        c.spoil(this, r.get(), o.get());
        EXPECT_FALSE(kvrl_cms_Receipt_verify(r.get(), o.get()));
        EXPECT_TRUE(raised(ERR_LIB_CMS, c.reason));
    }
}

// The whole check: the receipt's own signature first, then the receipt.
TEST_F(ReceiptTest, VerifyReceiptChecksTheSignatureFirst) {
    // Untrusted receipt signer: CMS_verify's failure comes back as it is.
    Store empty = store(false);
    EXPECT_EQ(CMS_verify_receipt(rcms_.get(), ocms_.get(), nullptr, empty.get(), 0), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_CERTIFICATE_VERIFY_ERROR));
    // A changed Receipt breaks the receipt signer's messageDigest.
    Cms r = decode(der_of(rcms_.get()));
    ASN1_OCTET_STRING *content = *CMS_get0_content(r.get());
    content->data[content->length - 1] ^= 0x01;
    EXPECT_EQ(CMS_verify_receipt(r.get(), ocms_.get(), nullptr, trust_.get(), 0), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE));
    // A good receipt against another message.
    Cms other = signed_message("Another message.\n", true);
    EXPECT_EQ(CMS_verify_receipt(rcms_.get(), other.get(), nullptr, trust_.get(), 0), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_NO_MATCHING_SIGNATURE));
    // CMS_DETACHED and CMS_TEXT are dropped: the receipt still verifies.
    EXPECT_EQ(CMS_verify_receipt(rcms_.get(), ocms_.get(), nullptr, trust_.get(), CMS_DETACHED | CMS_TEXT), 1);
}

}  // namespace

namespace {

using namespace cms_test;

// Unsigned attributes (a counter-signature's place, RFC 5652 section 11.4):
// added, found, read and deleted by each of the forms, kept out of the
// signature, and still there after encoding.
TEST(SignerAccessors, UnsignedAttributesAndSignerCertificate) {
    kvrl_test::Opener opener;
    Cert ec = cert("ec");
    Key ec_key = key("ec");
    Bio data = mem_of(std::string("Unsigned attributes.\n"));
    Cms cms(CMS_sign(ec.get(), ec_key.get(), nullptr, data.get(), CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    CMS_SignerInfo *si = first_signer(cms.get());
    EXPECT_EQ(CMS_unsigned_get_attr_count(si), -1);
    const ASN1_OBJECT *email = OBJ_nid2obj(NID_emailAddress);
    ASSERT_EQ(CMS_unsigned_add1_attr_by_NID(si, NID_emailAddress, V_ASN1_IA5STRING, "a@example.org", 13), 1);
    ASSERT_EQ(CMS_unsigned_add1_attr_by_OBJ(si, OBJ_nid2obj(NID_unstructuredName), V_ASN1_IA5STRING, "n1", 2), 1);
    ASSERT_EQ(CMS_unsigned_add1_attr_by_txt(si, "1.2.840.113549.1.9.2", V_ASN1_IA5STRING, "n2", 2), 1);
    X509_ATTRIBUTE *copy = X509_ATTRIBUTE_create_by_NID(nullptr, NID_emailAddress, V_ASN1_IA5STRING, "b@x", 3);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(CMS_unsigned_add1_attr(si, copy), 1);
    X509_ATTRIBUTE_free(copy);  // the signer holds its own copy
    EXPECT_EQ(CMS_unsigned_get_attr_count(si), 4);
    EXPECT_EQ(CMS_unsigned_get_attr_by_NID(si, NID_emailAddress, -1), 0);
    EXPECT_EQ(CMS_unsigned_get_attr_by_OBJ(si, email, 0), 3);
    EXPECT_EQ(CMS_unsigned_get_attr_by_NID(si, NID_unstructuredName, 1), 2);
    EXPECT_EQ(CMS_signed_get_attr_by_OBJ(si, email, -1), -1) << "not among the signed ones";
    // Two email attributes: the single-value read (-3) refuses them.
    EXPECT_EQ(CMS_unsigned_get0_data_by_OBJ(si, email, -3, V_ASN1_IA5STRING), nullptr);
    X509_ATTRIBUTE *gone = CMS_unsigned_delete_attr(si, 3);
    ASSERT_NE(gone, nullptr);
    X509_ATTRIBUTE_free(gone);
    const auto *mail = static_cast<const ASN1_STRING *>(CMS_unsigned_get0_data_by_OBJ(si, email, -3, V_ASN1_IA5STRING));
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mail->data), static_cast<size_t>(mail->length)),
              "a@example.org");
    EXPECT_NE(CMS_unsigned_get_attr(si, 1), nullptr);

    // The signature does not cover them: the message still verifies, and
    // they come back from the encoding.
    Cms back = decode(der_of(cms.get()));
    ASSERT_NE(back, nullptr);
    Store trust = store();
    EXPECT_EQ(CMS_verify(back.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY), 1);
    CMS_SignerInfo *bsi = first_signer(back.get());
    EXPECT_EQ(CMS_unsigned_get_attr_count(bsi), 3);

    // The signer certificate: found among given certificates or the
    // message's own (unless CMS_NOINTERN), and set by hand.
    Cms fresh = decode(der_of(cms.get()));
    CMS_SignerInfo *fsi = first_signer(fresh.get());
    EXPECT_EQ(CMS_SignerInfo_get0_signer_cert(fsi), nullptr);
    EXPECT_EQ(CMS_set1_signers_certs(fresh.get(), nullptr, CMS_NOINTERN), 0);
    KOVREL_SK *given = cert_list({ec.get()});
    EXPECT_EQ(CMS_set1_signers_certs(fresh.get(), given, CMS_NOINTERN), 1);
    KOVREL_sk_release(given);
    EXPECT_EQ(X509_compare(CMS_SignerInfo_get0_signer_cert(fsi), ec.get()), 0);
    EXPECT_EQ(CMS_set1_signers_certs(fresh.get(), nullptr, 0), 0) << "a signer with a certificate is passed over";
    Cert rsa = cert("rsa");
    CMS_SignerInfo_set1_signer_cert(fsi, rsa.get());
    EXPECT_EQ(CMS_SignerInfo_get0_signer_cert(fsi), rsa.get());
    CMS_SignerInfo_set1_signer_cert(fsi, nullptr);
    EXPECT_EQ(CMS_SignerInfo_get0_signer_cert(fsi), nullptr);
    EXPECT_NE(CMS_SignerInfo_get0_md_ctx(bsi), nullptr) << "made when the signer was verified";
}

// CRLs of a SignedData, and SMIMECapabilities built by hand (RFC 8551
// section 2.5.2).
TEST(SignerAccessors, CrlsAndCapabilities) {
    kvrl_test::Opener opener;
    Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    kvrl::Owned<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
    Cert ca = cert("ca");
    ASSERT_EQ(X509_CRL_set_issuer_name(crl.get(), X509_get0_subject(ca.get())), 1);
    ASSERT_EQ(CMS_add1_crl(cms.get(), crl.get()), 1);
    ASSERT_NE(CMS_add0_RevocationInfoChoice(cms.get()), nullptr);
    KOVREL_SK *crls = CMS_get1_crls(cms.get());
    ASSERT_NE(crls, nullptr);
    EXPECT_EQ(KOVREL_sk_count(crls), 1) << "only the CRL choice is a CRL";
    EXPECT_EQ(KOVREL_sk_get(crls, 0), crl.get());
    KOVREL_sk_release_all(crls, [](void *x) { X509_CRL_free(static_cast<X509_CRL *>(x)); });

    Cert ec = cert("ec");
    Key ec_key = key("ec");
    CMS_SignerInfo *si = CMS_add1_signer(cms.get(), ec.get(), ec_key.get(), nullptr, CMS_NOSMIMECAP | CMS_BINARY);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(CMS_signed_get_attr_by_NID(si, NID_SMIME_CAPS, -1), -1);
    KOVREL_SK *caps = nullptr;
    ASSERT_EQ(CMS_add_simple_smimecap(&caps, NID_AES_256_CBC, -1), 1);
    ASSERT_EQ(CMS_add_simple_smimecap(&caps, NID_RC2_CBC, 128), 1);
    ASSERT_EQ(CMS_add_smimecap(si, caps), 1);
    KOVREL_sk_release_all(caps, [](void *a) { X509_ALGOR_free(static_cast<X509_ALGOR *>(a)); });
    const auto *seq = static_cast<const ASN1_STRING *>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_SMIME_CAPS), -3, V_ASN1_SEQUENCE));
    ASSERT_NE(seq, nullptr);
    // SEQUENCE { SEQUENCE { aes256-CBC }, SEQUENCE { rc2-cbc, INTEGER 128 } }
    static const unsigned char kWant[] = {0x30, 0x1d, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                          0x03, 0x04, 0x01, 0x2a, 0x30, 0x0e, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                          0x86, 0xf7, 0x0d, 0x03, 0x02, 0x02, 0x02, 0x00, 0x80};
    EXPECT_EQ(Bytes(seq->data, seq->data + seq->length), Bytes(std::begin(kWant), std::end(kWant)));
    // The standard list starts with the strongest AES (RFC 8551).
    KOVREL_SK *std_caps = nullptr;
    ASSERT_EQ(CMS_add_standard_smimecap_ex(&std_caps, nullptr, nullptr), 1);
    ASSERT_GT(KOVREL_sk_count(std_caps), 1);
    const ASN1_OBJECT *first = nullptr;
    X509_ALGOR_get0(&first, nullptr, nullptr, static_cast<const X509_ALGOR *>(KOVREL_sk_get(std_caps, 0)));
    EXPECT_EQ(OBJ_obj2nid(first), NID_AES_256_CBC);
    KOVREL_sk_release_all(std_caps, [](void *a) { X509_ALGOR_free(static_cast<X509_ALGOR *>(a)); });
}

// A SignedData driven by hand: attributes added as records and by object,
// certificates and CRLs handed over (add0), the content through
// CMS_dataInit and CMS_dataFinal (attached) or CMS_dataFinal_ex (detached),
// and each signer checked over a read digest chain with
// CMS_SignerInfo_verify_ex: other detached content is a mismatch (0).
TEST(SignerAccessors, SignedDataByHand) {
    kvrl_test::Opener opener;
    const std::string text = "signed by hand";
    Cert ec = cert("ec");
    Key eck = key("ec");
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> private_oid(OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1));
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached);
        Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
        ASSERT_NE(cms, nullptr);
        CMS_SignerInfo *si = CMS_add1_signer(cms.get(), ec.get(), eck.get(), nullptr, CMS_BINARY);
        ASSERT_NE(si, nullptr);
        const int before = CMS_signed_get_attr_count(si);
        X509_ATTRIBUTE *attr =
            X509_ATTRIBUTE_create_by_NID(nullptr, NID_unstructuredName, V_ASN1_UTF8STRING, "hand", 4);
        ASSERT_NE(attr, nullptr);
        ASSERT_EQ(CMS_signed_add1_attr(si, attr), 1);
        X509_ATTRIBUTE_free(attr);
        ASSERT_EQ(CMS_signed_add1_attr_by_OBJ(si, private_oid.get(), V_ASN1_OCTET_STRING, "\x01\x02", 2), 1);
        EXPECT_EQ(CMS_signed_get_attr_count(si), before + 2);
        // Handed over: the message frees them.
        Cert ca = cert("ca");
        ASSERT_EQ(CMS_add0_cert(cms.get(), ca.release()), 1);
        // A CRL in the signer's name (only its encoding matters here).
        X509_CRL *crl = X509_CRL_new();
        kvrl::Owned<ASN1_TIME, ASN1_TIME_free> now(X509_time_adj_now(nullptr, -60));
        ASSERT_EQ(X509_CRL_set_version(crl, 1), 1);
        ASSERT_EQ(X509_CRL_set_issuer_name(crl, X509_get0_subject(ec.get())), 1);
        ASSERT_EQ(X509_CRL_set1_lastUpdate(crl, now.get()), 1);
        ASSERT_GT(X509_CRL_sign(crl, eck.get(), EVP_sha256()), 0);
        ASSERT_EQ(CMS_add0_crl(cms.get(), crl), 1);
        ASSERT_EQ(CMS_set_detached(cms.get(), detached ? 1 : 0), 1);
        Bio content = mem_of(text);
        BIO *chain = CMS_dataInit(cms.get(), nullptr);
        ASSERT_NE(chain, nullptr);
        ASSERT_EQ(BIO_write(chain, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
        ASSERT_EQ(BIO_ctrl(chain, BIO_C_FLUSH, 0, nullptr), 1);
        ASSERT_EQ(detached ? CMS_dataFinal_ex(cms.get(), chain, content.get()) : CMS_dataFinal(cms.get(), chain), 1)
            << ERR_peek_oldest_code();
        BIO_free_all(chain);

        Cms back = decode(der_of(cms.get()));
        ASSERT_NE(back, nullptr);
        KOVREL_SK *certs = CMS_get1_certs(back.get());
        EXPECT_EQ(KOVREL_sk_count(certs), 2) << "the signer's and the one handed over";
        KOVREL_sk_release_all(certs, [](void *x) { X509_free(static_cast<X509 *>(x)); });
        KOVREL_SK *crls = CMS_get1_crls(back.get());
        EXPECT_EQ(KOVREL_sk_count(crls), 1);
        KOVREL_sk_release_all(crls, [](void *x) { X509_CRL_free(static_cast<X509_CRL *>(x)); });
        auto *bsi = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(back.get()), 0));
        const auto *mine = static_cast<const ASN1_OCTET_STRING *>(
            CMS_signed_get0_data_by_OBJ(bsi, private_oid.get(), -3, V_ASN1_OCTET_STRING));
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(Bytes(mine->data, mine->data + mine->length), (Bytes{1, 2}));
        CMS_SignerInfo_set1_signer_cert(bsi, ec.get());
        ASSERT_EQ(CMS_SignerInfo_verify(bsi), 1);
        for (const bool same : {true, false}) {
            // The read chain ends in the detached content and frees it.
            BIO *dcont = detached ? mem_of(same ? text : text + "!").release() : nullptr;
            BIO *read = CMS_dataInit(back.get(), dcont);
            ASSERT_NE(read, nullptr);
            char buf[256];
            while (BIO_read(read, buf, sizeof buf) > 0) {
            }
            const int r = CMS_SignerInfo_verify_ex(bsi, read, dcont);
            EXPECT_EQ(r, same || !detached ? 1 : 0);
            BIO_free_all(read);
            ERR_clear_all();
            if (!detached) {
                break;
            }
        }
    }
}

// The standard capability list is the _ex form's without a context.
TEST(SignerAccessors, StandardCapabilities) {
    kvrl_test::Opener opener;
    KOVREL_SK *plain = nullptr;
    KOVREL_SK *ex = nullptr;
    ASSERT_EQ(CMS_add_standard_smimecap(&plain), 1);
    ASSERT_EQ(CMS_add_standard_smimecap_ex(&ex, nullptr, nullptr), 1);
    ASSERT_GT(KOVREL_sk_count(plain), 0);
    ASSERT_EQ(KOVREL_sk_count(plain), KOVREL_sk_count(ex));
    for (int i = 0; i < KOVREL_sk_count(plain); ++i) {
        EXPECT_EQ(X509_ALGOR_cmp(static_cast<const X509_ALGOR *>(KOVREL_sk_get(plain, i)),
                                 static_cast<const X509_ALGOR *>(KOVREL_sk_get(ex, i))),
                  0)
            << i;
    }
    KOVREL_sk_release_all(plain, [](void *a) { X509_ALGOR_free(static_cast<X509_ALGOR *>(a)); });
    KOVREL_sk_release_all(ex, [](void *a) { X509_ALGOR_free(static_cast<X509_ALGOR *>(a)); });
}

}  // namespace
