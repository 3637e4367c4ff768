// The ESS signing-certificate attributes of CMS signers (CAdES-BES): added
// when signing with CMS_CADES, checked against the verified chain.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/err.h"
#include "internal/ess.h"
#include "internal/mem.h"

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

bool check_signing_certs(const CMS_SignerInfo *si, const KOVREL_SK *chain) noexcept {
    bool bad = false;
    kvrl::Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> ss(
        decode_attr(si, NID_id_smime_aa_signingCertificate, d2i_ESS_SIGNING_CERT, &bad));
    kvrl::Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> ssv2(
        decode_attr(si, NID_id_smime_aa_signingCertificateV2, d2i_ESS_SIGNING_CERT_V2, &bad));
    if (bad) {
        return false;
    }
    const CMS_CTX *ctx = si->cms_ctx;
    return KVRL_ESS_check_signing_certs_ex(ss.get(), ssv2.get(), chain, ctx != nullptr ? ctx->libctx : nullptr,
                                           ctx != nullptr ? ctx->propq : nullptr, 1) > 0;
}

}  // namespace kvrl::cms
