// The RSA signature identifiers of signers: PKCS#1 v1.5 (RFC 5754 section
// 3.2 allows rsaEncryption) and RSASSA-PSS (RFC 4056), written when signing
// and checked, with the PSS parameters set, when verifying.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/rsa.h>

#include "internal/err.h"
#include "internal/rsa.h"

namespace kvrl::cms {

namespace {

bool rsa_sign_write(CMS_SignerInfo *si) noexcept {
    int pad = KVRL_RSA_PAD_PKCS1;
    if (si->pctx != nullptr && EVP_PKEY_CTX_read_rsa_padding(si->pctx, &pad) <= 0) {
        return false;
    }
    if (pad == KVRL_RSA_PAD_PKCS1) {
        return X509_ALGOR_set0(si->signatureAlgorithm, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr) != 0;
    }
    if (pad != KVRL_RSA_PAD_PSS) {
        return false;
    }
    // The provider knows the exact identifier (digests, salt length).
    unsigned char aid[128];
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("algorithm-id", aid, sizeof(aid)), KVRL_PARAM_make_end()};
    if (EVP_PKEY_CTX_get_params(si->pctx, params) > 0 && params[0].return_size > 0 &&
        params[0].return_size != KVRL_PARAM_UNSET) {
        const unsigned char *p = aid;
        X509_ALGOR *alg = si->signatureAlgorithm;
        return d2i_X509_ALGOR(&alg, &p, static_cast<long>(params[0].return_size)) != nullptr;
    }
    ASN1_STRING *packed = kvrl_rsa_ctx_pss_params_packed(si->pctx);
    if (packed == nullptr) {
        return false;
    }
    if (!X509_ALGOR_set0(si->signatureAlgorithm, OBJ_nid2obj(NID_RSASSA_PSS), V_ASN1_SEQUENCE, packed)) {
        ASN1_STRING_free(packed);
        return false;
    }
    return true;
}

bool rsa_verify_check(CMS_SignerInfo *si) noexcept {
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, si->signatureAlgorithm);
    const int nid = OBJ_obj2nid(obj);
    if (nid == NID_RSASSA_PSS) {
        return kvrl_rsa_pss_to_ctx(nullptr, si->pctx, si->signatureAlgorithm, nullptr) > 0;
    }
    if (EVP_PKEY_has_type_name(si->pkey, "RSA-PSS")) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE);
        return false;
    }
    if (nid == NID_rsaEncryption) {
        return true;
    }
    int pknid = NID_UNDEF;
    return OBJ_find_sigid_algs(nid, nullptr, &pknid) && pknid == NID_rsaEncryption;
}

}  // namespace

bool rsa_sign_step(CMS_SignerInfo *si, int cmd) noexcept {
    switch (cmd) {
    case 0:
        return rsa_sign_write(si);
    case 1:
        return rsa_verify_check(si);
    default:
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
        return false;
    }
}

}  // namespace kvrl::cms
