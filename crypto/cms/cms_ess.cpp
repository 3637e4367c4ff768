// The ESS attributes of CMS signers: the signing-certificate attributes
// (CAdES-BES), added when signing with CMS_CADES and checked against the
// verified chain, and signed receipts (RFC 2634): receipt requests, the
// receipt a recipient signs and its check against the message answered.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/ess.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace kvrl::cms {

namespace {

template <class T>
bool add_encoded(CMS_SignerInfo *si, int nid, T *value, int (*i2d)(const T *, unsigned char **)) noexcept {
    unsigned char *der = nullptr;
    const int len = value != nullptr ? i2d(value, &der) : -1;
    kvrl::OwnedBlock<unsigned char> owned(der);
    return len > 0 && CMS_signed_add1_attr_by_NID(si, nid, V_ASN1_SEQUENCE, der, len) == 1;
}

template <class T>
T *decode_attr(const CMS_SignerInfo *si, int nid, T *(*d2i)(T **, const unsigned char **, long), bool *bad) noexcept {
    const auto *seq = static_cast<const ASN1_STRING *>(single_attr_value(si->signedAttrs, nid, V_ASN1_SEQUENCE));
    if (seq == nullptr) {
        return nullptr;
    }
    const unsigned char *p = seq->data;
    T *v = d2i(nullptr, &p, seq->length);
    if (v == nullptr) {
        *bad = true;
    }
    return v;
}

}  // namespace

bool add_signing_cert_attr(CMS_SignerInfo *si, X509 *signer, const EVP_MD *md) noexcept {
    if (EVP_MD_is_a(md, "SHA1")) {
        kvrl::Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> sc(KVRL_ESS_signing_cert_new_init(signer, nullptr, 1));
        return add_encoded(si, NID_id_smime_aa_signingCertificate, sc.get(), i2d_ESS_SIGNING_CERT);
    }
    kvrl::Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> sc(
        KVRL_ESS_signing_cert_v2_new_init(md, signer, nullptr, 1));
    return add_encoded(si, NID_id_smime_aa_signingCertificateV2, sc.get(), i2d_ESS_SIGNING_CERT_V2);
}

}  // namespace kvrl::cms

int kvrl_cms_check_signing_certs(const CMS_SignerInfo *si, const KOVREL_SK *chain) {
    bool bad = false;
    kvrl::Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> ss(
        kvrl::cms::decode_attr(si, NID_id_smime_aa_signingCertificate, d2i_ESS_SIGNING_CERT, &bad));
    kvrl::Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> ssv2(
        kvrl::cms::decode_attr(si, NID_id_smime_aa_signingCertificateV2, d2i_ESS_SIGNING_CERT_V2, &bad));
    if (bad) {
        return 0;
    }
    const CMS_CTX *ctx = si->cms_ctx;
    return KVRL_ESS_check_signing_certs_ex(ss.get(), ssv2.get(), chain, ctx != nullptr ? ctx->libctx : nullptr,
                                           ctx != nullptr ? ctx->propq : nullptr, 1) > 0;
}

// ---- Signed receipts (RFC 2634 section 2).

namespace kvrl::cms {

namespace {

void free_receipt(CMS_Receipt *r) noexcept { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(r), CMS_Receipt_it()); }
using Receipt = kvrl::Owned<CMS_Receipt, free_receipt>;

const ASN1_OBJECT *obj_of(int nid) noexcept { return OBJ_nid2obj(nid); }

// The msgSigDigest of a signer: its signed attributes digested as received
// (the SET tag, their own order) with the legacy digest its digest
// algorithm names, in the signer's library context.
bool msg_sig_digest(const CMS_SignerInfo *si, unsigned char *dig, unsigned *diglen) noexcept {
    const CMS_CTX *ctx = si->cms_ctx;
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, si->digestAlgorithm);
    const EVP_MD *md = obj != nullptr ? EVP_get_digestbyname(OBJ_nid2sn(OBJ_obj2nid(obj))) : nullptr;
    if (md == nullptr || si->signedAttrs == nullptr) {
        return false;
    }
    return ASN1_item_digest_ex(CMS_Attributes_Verify_it(), md, si->signedAttrs, dig, diglen,
                               ctx != nullptr ? ctx->libctx : nullptr, ctx != nullptr ? ctx->propq : nullptr) == 1;
}

}  // namespace

}  // namespace kvrl::cms

int kvrl_cms_msgSigDigest_add1(CMS_SignerInfo *dest, const CMS_SignerInfo *src) {
    unsigned char dig[EVP_MAX_MD_SIZE];
    unsigned diglen = 0;
    if (!kvrl::cms::msg_sig_digest(src, dig, &diglen)) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_MSGSIGDIGEST_ERROR);
        return 0;
    }
    if (CMS_signed_add1_attr_by_NID(dest, NID_id_smime_aa_msgSigDigest, V_ASN1_OCTET_STRING, dig,
                                    static_cast<int>(diglen)) != 1) {
        KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
        return 0;
    }
    return 1;
}

ASN1_OCTET_STRING *kvrl_cms_encode_Receipt(CMS_SignerInfo *si) {
    CMS_ReceiptRequest *rr = nullptr;
    if (CMS_get1_ReceiptRequest(si, &rr) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_RECEIPT_REQUEST);
        return nullptr;
    }
    kvrl::Owned<CMS_ReceiptRequest, CMS_ReceiptRequest_free> owned_rr(rr);
    auto *ctype = static_cast<ASN1_OBJECT *>(
        CMS_signed_get0_data_by_OBJ(si, kvrl::cms::obj_of(NID_contentType), -3, V_ASN1_OBJECT));
    if (ctype == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_CONTENT_TYPE);
        return nullptr;
    }
    // Every field is borrowed: the record is only encoded.
    CMS_Receipt rct{1, ctype, rr->signedContentIdentifier, si->signature};
    unsigned char *der = nullptr;
    const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(&rct), &der, CMS_Receipt_it());
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
        return nullptr;
    }
    ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
    if (os == nullptr) {
        KVRL_FREE(der);
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    ASN1_STRING_set0(os, der, len);
    return os;
}

int kvrl_cms_Receipt_verify(CMS_ContentInfo *rcms, CMS_ContentInfo *ocms) {
    KOVREL_SK *osis = CMS_get0_SignerInfos(ocms);
    KOVREL_SK *rsis = osis != nullptr ? CMS_get0_SignerInfos(rcms) : nullptr;
    if (osis == nullptr || rsis == nullptr) {
        return 0;
    }
    if (KOVREL_sk_count(rsis) != 1) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NEED_ONE_SIGNER);
        return 0;
    }
    auto *rsi = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(rsis, 0));
    if (OBJ_obj2nid(CMS_get0_eContentType(rcms)) != NID_id_smime_ct_receipt) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_A_SIGNED_RECEIPT);
        return 0;
    }
    ASN1_OCTET_STRING **pcont = CMS_get0_content(rcms);
    if (pcont == nullptr || *pcont == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_CONTENT);
        return 0;
    }
    const unsigned char *p = (*pcont)->data;
    kvrl::cms::Receipt rct(
        reinterpret_cast<CMS_Receipt *>(ASN1_item_d2i(nullptr, &p, (*pcont)->length, CMS_Receipt_it())));
    if (rct == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_RECEIPT_DECODE_ERROR);
        return 0;
    }
    CMS_SignerInfo *osi = nullptr;
    for (int i = 0; i < KOVREL_sk_count(osis) && osi == nullptr; ++i) {
        auto *candidate = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(osis, i));
        if (candidate->signature != nullptr &&
            ASN1_STRING_cmp(candidate->signature, rct->originatorSignatureValue) == 0) {
            osi = candidate;
        }
    }
    if (osi == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_MATCHING_SIGNATURE);
        return 0;
    }
    const auto *msig = static_cast<const ASN1_OCTET_STRING *>(
        CMS_signed_get0_data_by_OBJ(rsi, kvrl::cms::obj_of(NID_id_smime_aa_msgSigDigest), -3, V_ASN1_OCTET_STRING));
    if (msig == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_MSGSIGDIGEST);
        return 0;
    }
    unsigned char dig[EVP_MAX_MD_SIZE];
    unsigned diglen = 0;
    if (!kvrl::cms::msg_sig_digest(osi, dig, &diglen)) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_MSGSIGDIGEST_ERROR);
        return 0;
    }
    if (static_cast<unsigned>(msig->length) != diglen) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_MSGSIGDIGEST_WRONG_LENGTH);
        return 0;
    }
    if (std::memcmp(dig, msig->data, diglen) != 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_MSGSIGDIGEST_VERIFICATION_FAILURE);
        return 0;
    }
    const auto *octype = static_cast<const ASN1_OBJECT *>(
        CMS_signed_get0_data_by_OBJ(osi, kvrl::cms::obj_of(NID_contentType), -3, V_ASN1_OBJECT));
    if (octype == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_CONTENT_TYPE);
        return 0;
    }
    if (OBJ_cmp(octype, rct->contentType) != 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CONTENT_TYPE_MISMATCH);
        return 0;
    }
    CMS_ReceiptRequest *rr = nullptr;
    if (CMS_get1_ReceiptRequest(osi, &rr) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_RECEIPT_REQUEST);
        return 0;
    }
    kvrl::Owned<CMS_ReceiptRequest, CMS_ReceiptRequest_free> owned_rr(rr);
    if (ASN1_STRING_cmp(rr->signedContentIdentifier, rct->signedContentIdentifier) != 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CONTENTIDENTIFIER_MISMATCH);
        return 0;
    }
    return 1;
}

extern "C" {

CMS_ReceiptRequest *CMS_ReceiptRequest_create0_ex(unsigned char *id, int idlen, int allorfirst, KOVREL_SK *receipt_list,
                                                  KOVREL_SK *receipts_to, KVRL_LIB_CTX *libctx) {
    kvrl::Owned<CMS_ReceiptRequest, CMS_ReceiptRequest_free> rr(CMS_ReceiptRequest_new());
    if (rr == nullptr || (rr->receiptsFrom == nullptr && (rr->receiptsFrom = static_cast<CMS_ReceiptsFrom *>(
                                                              KVRL_ZALLOC(sizeof(CMS_ReceiptsFrom)))) == nullptr)) {
        KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
        return nullptr;
    }
    if (id == nullptr) {
        // Ownership of the caller's lists passes only on success, so every
        // step that can fail comes first.
        constexpr int kIdLen = 32;
        auto *rnd = static_cast<unsigned char *>(KVRL_MALLOC(kIdLen));
        if (rnd == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
            return nullptr;
        }
        if (RAND_bytes_ex(libctx, rnd, kIdLen, 0) <= 0) {
            KVRL_FREE(rnd);
            return nullptr;
        }
        ASN1_STRING_set0(rr->signedContentIdentifier, rnd, kIdLen);
    } else {
        ASN1_STRING_set0(rr->signedContentIdentifier, id, idlen);
    }
    if (receipt_list != nullptr) {
        rr->receiptsFrom->type = 1;
        rr->receiptsFrom->d.receiptList = receipt_list;
    } else {
        rr->receiptsFrom->type = 0;
        rr->receiptsFrom->d.allOrFirstTier = allorfirst;
    }
    if (receipts_to != nullptr) {
        KOVREL_sk_release(rr->receiptsTo);  // the new record's empty list
        rr->receiptsTo = receipts_to;
    }
    return rr.release();
}

CMS_ReceiptRequest *CMS_ReceiptRequest_create0(unsigned char *id, int idlen, int allorfirst, KOVREL_SK *receipt_list,
                                               KOVREL_SK *receipts_to) {
    return CMS_ReceiptRequest_create0_ex(id, idlen, allorfirst, receipt_list, receipts_to, nullptr);
}

int CMS_add1_ReceiptRequest(CMS_SignerInfo *si, CMS_ReceiptRequest *rr) {
    unsigned char *der = nullptr;
    const int len = rr != nullptr ? i2d_CMS_ReceiptRequest(rr, &der) : -1;
    kvrl::OwnedBlock<unsigned char> owned(der);
    if (len <= 0 || CMS_signed_add1_attr_by_NID(si, NID_id_smime_aa_receiptRequest, V_ASN1_SEQUENCE, der, len) != 1) {
        KVRL_RAISE(ERR_LIB_CMS, kvrl::cms::kCmsLib);
        return 0;
    }
    return 1;
}

int CMS_get1_ReceiptRequest(CMS_SignerInfo *si, CMS_ReceiptRequest **prr) {
    const auto *seq = static_cast<const ASN1_STRING *>(
        kvrl::cms::single_attr_value(si->signedAttrs, NID_id_smime_aa_receiptRequest, V_ASN1_SEQUENCE));
    if (seq == nullptr) {
        return 0;
    }
    const unsigned char *p = seq->data;
    CMS_ReceiptRequest *rr = d2i_CMS_ReceiptRequest(nullptr, &p, seq->length);
    if (rr == nullptr) {
        return -1;
    }
    if (prr != nullptr) {
        *prr = rr;
    } else {
        CMS_ReceiptRequest_free(rr);
    }
    return 1;
}

void CMS_ReceiptRequest_get0_values(CMS_ReceiptRequest *rr, ASN1_STRING **pcid, int *pallorfirst, KOVREL_SK **plist,
                                    KOVREL_SK **prto) {
    if (pcid != nullptr) {
        *pcid = rr->signedContentIdentifier;
    }
    const bool listed = rr->receiptsFrom->type == 1;
    if (pallorfirst != nullptr) {
        *pallorfirst = listed ? -1 : static_cast<int>(rr->receiptsFrom->d.allOrFirstTier);
    }
    if (plist != nullptr) {
        *plist = listed ? rr->receiptsFrom->d.receiptList : nullptr;
    }
    if (prto != nullptr) {
        *prto = rr->receiptsTo;
    }
}

CMS_ContentInfo *CMS_sign_receipt(CMS_SignerInfo *si, X509 *signcert, EVP_PKEY *pkey, KOVREL_SK *certs,
                                  unsigned int flags) {
    if (si == nullptr || signcert == nullptr || pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_KEY_OR_CERT);
        return nullptr;
    }
    flags &= ~static_cast<unsigned>(CMS_STREAM | CMS_TEXT);
    flags |= CMS_PARTIAL | CMS_BINARY | CMS_DETACHED;
    const CMS_CTX *ctx = si->cms_ctx;
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(CMS_sign_ex(nullptr, nullptr, certs, nullptr, flags,
                                                                       ctx != nullptr ? ctx->libctx : nullptr,
                                                                       ctx != nullptr ? ctx->propq : nullptr));
    if (cms == nullptr || !CMS_set1_eContentType(cms.get(), OBJ_nid2obj(NID_id_smime_ct_receipt))) {
        return nullptr;
    }
    CMS_SignerInfo *rct = CMS_add1_signer(cms.get(), signcert, pkey, nullptr, flags);
    if (rct == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_ADD_SIGNER_ERROR);
        return nullptr;
    }
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> os(kvrl_cms_encode_Receipt(si));
    if (os == nullptr || !kvrl_cms_msgSigDigest_add1(rct, si)) {
        return nullptr;
    }
    kvrl::own::Bio in(BIO_new_mem_buf(os->data, os->length));
    if (in == nullptr || !CMS_final(cms.get(), in.get(), nullptr, flags)) {
        return nullptr;
    }
    // The receipt was signed detached; now it is the message's content.
    ASN1_OCTET_STRING **pos = CMS_get0_content(cms.get());
    if (pos == nullptr) {
        return nullptr;
    }
    ASN1_OCTET_STRING_free(*pos);
    *pos = os.release();
    return cms.release();
}

int CMS_verify_receipt(CMS_ContentInfo *rcms, CMS_ContentInfo *ocms, KOVREL_SK *certs, X509_STORE *store,
                       unsigned int flags) {
    flags &= ~static_cast<unsigned>(CMS_DETACHED | CMS_TEXT);
    const int r = CMS_verify(rcms, certs, store, nullptr, nullptr, flags);
    if (r <= 0) {
        return r;
    }
    return kvrl_cms_Receipt_verify(rcms, ocms) ? 1 : 0;
}

}  // extern "C"
