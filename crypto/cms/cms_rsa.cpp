// The RSA signature identifiers of signers: PKCS#1 v1.5 (RFC 5754 section
// 3.2 allows rsaEncryption) and RSASSA-PSS (RFC 4056), written when signing
// and checked, with the PSS parameters set, when verifying; and the
// key-encryption identifiers of key-transport recipients: rsaEncryption
// (PKCS#1 v1.5) and rsaesOaep with its parameters (RFC 3560).
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/rsa.h>

#include "internal/asn1.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/rsa.h"

#include <cstring>

namespace kvrl::cms {

namespace {

// Takes the padding from si->pctx and writes the matching identifier: rsaEncryption with NULL
// parameters for PKCS#1 v1.5, RSASSA-PSS with its parameters for PSS, and failure for other
// paddings. Without a context the padding keeps its PKCS#1 v1.5 starting value, so a signer that
// has no context yet still gets an identifier.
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
    if (si->pctx->keymgmt != nullptr) {
        // A provider's context knows the exact identifier (digests, salt
        // length); one that cannot tell it leaves the signer without one.
        unsigned char aid[128];
        KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("algorithm-id", aid, sizeof(aid)), KVRL_PARAM_make_end()};
        // A size that is unset, zero or above the 128 bytes of aid fails the write, so the decode
        // below reads only bytes that were filled in.
        if (EVP_PKEY_CTX_get_params(si->pctx, params) <= 0 || params[0].return_size == 0 ||
            params[0].return_size == KVRL_PARAM_UNSET || params[0].return_size > sizeof(aid)) {
            return false;
        }
        // Decoded apart: a failed decode into the signer's own identifier
        // would free it under the signer info.
        const unsigned char *p = aid;
        kvrl::own::Algor alg(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(params[0].return_size)));
        return alg != nullptr && X509_ALGOR_copy(si->signatureAlgorithm, alg.get()) > 0;
    }
    // Without a provider behind the context, the identifier is assembled here from the context's
    // packed PSS parameters.
    ASN1_STRING *packed = kvrl_rsa_ctx_pss_params_packed(si->pctx);
    if (packed == nullptr) {
        return false;
    }
    // X509_ALGOR_set0 takes packed over only on success, so the failure branch still has to free
    // it.
    if (!X509_ALGOR_set0(si->signatureAlgorithm, OBJ_nid2obj(NID_RSASSA_PSS), V_ASN1_SEQUENCE, packed)) {
        ASN1_STRING_free(packed);
        return false;
    }
    return true;
}

// Runs before the signature itself is checked and needs si->pctx to be the verifying context,
// because a PSS identifier is accepted by loading its parameters into that context. The other
// accepted identifiers change nothing in it.
bool rsa_verify_check(CMS_SignerInfo *si) noexcept {
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, si->signatureAlgorithm);
    const int nid = OBJ_obj2nid(obj);
    if (nid == NID_RSASSA_PSS) {
        return kvrl_rsa_pss_to_ctx(nullptr, si->pctx, si->signatureAlgorithm, nullptr) > 0;
    }
    // A key restricted to PSS must not verify under a PKCS#1 v1.5 identifier, so this test stands
    // before both cases that accept one.
    if (EVP_PKEY_has_type_name(si->pkey, "RSA-PSS")) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE);
        return false;
    }
    if (nid == NID_rsaEncryption) {
        return true;
    }
    // Combined identifiers pass by their key half: sha256WithRSAEncryption splits into SHA-256 and
    // rsaEncryption and is accepted, while ecdsa-with-SHA256 names another key type and is
    // refused. The digest half is not asked for.
    int pknid = NID_UNDEF;
    return OBJ_find_sigid_algs(nid, nullptr, &pknid) && pknid == NID_rsaEncryption;
}

// Writes the identifier in place through alg, from the padding, digests and label set on the
// recipient's context. Without a context it is plain rsaEncryption.
bool rsa_envelope_write(CMS_RecipientInfo *ri) noexcept {
    X509_ALGOR *alg = nullptr;
    if (CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg) <= 0) {
        return false;
    }
    EVP_PKEY_CTX *pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
    int pad = KVRL_RSA_PAD_PKCS1;
    if (pctx != nullptr && EVP_PKEY_CTX_read_rsa_padding(pctx, &pad) <= 0) {
        return false;
    }
    if (pad == KVRL_RSA_PAD_PKCS1) {
        return X509_ALGOR_set0(alg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr) != 0;
    }
    if (pad != KVRL_RSA_PAD_OAEP) {
        return false;
    }
    const EVP_MD *md = nullptr, *mgf1md = nullptr;
    unsigned char *label = nullptr;
    if (EVP_PKEY_CTX_read_rsa_oaep_md(pctx, &md) <= 0 || EVP_PKEY_CTX_read_rsa_mgf1_md(pctx, &mgf1md) <= 0) {
        return false;
    }
    const int labellen = EVP_PKEY_CTX_get0_rsa_oaep_label(pctx, &label);
    if (labellen < 0) {
        return false;
    }
    kvrl::Owned<RSA_OAEP_PARAMS, RSA_OAEP_PARAMS_release> oaep(RSA_OAEP_PARAMS_create());
    if (oaep == nullptr || !kvrl_x509_algor_new_from_md(&oaep->hashFunc, md) ||
        !kvrl_x509_algor_md_to_mgf1(&oaep->maskGenFunc, mgf1md)) {
        return false;
    }
    // With a 5-byte label pSourceFunc becomes pSpecified around those 5 bytes; with none the field
    // stays absent, which by its default stands for the empty label.
    if (labellen > 0) {
        ASN1_OCTET_STRING *los = ASN1_OCTET_STRING_new();
        oaep->pSourceFunc = X509_ALGOR_new();
        // Handing los over is the last condition, so on each failure here it still belongs to this
        // function; pSourceFunc is freed with oaep.
        if (los == nullptr || oaep->pSourceFunc == nullptr || !ASN1_STRING_set1_data(los, label, labellen) ||
            !X509_ALGOR_set0(oaep->pSourceFunc, OBJ_nid2obj(NID_PSPECIFIED), V_ASN1_OCTET_STRING, los)) {
            ASN1_OCTET_STRING_free(los);
            return false;
        }
    }
    unsigned char *der = nullptr;
    const int len = i2d_RSA_OAEP_params(oaep.get(), &der);
    // A failed encoding also yields no seq, so one branch covers both failures and frees der.
    ASN1_STRING *seq = len > 0 ? ASN1_STRING_type_new(V_ASN1_SEQUENCE) : nullptr;
    if (seq == nullptr) {
        KVRL_FREE(der);
        return false;
    }
    // From here seq owns der, and freeing seq is enough.
    ASN1_STRING_set0(seq, der, len);
    if (!X509_ALGOR_set0(alg, OBJ_nid2obj(NID_RSAES_OAEP), V_ASN1_SEQUENCE, seq)) {
        ASN1_STRING_free(seq);
        return false;
    }
    return true;
}

// The reverse of rsa_envelope_write: sets the recipient's context up from the received identifier
// before the key is decrypted. rsaEncryption leaves the context as it is.
bool rsa_envelope_read(CMS_RecipientInfo *ri) noexcept {
    EVP_PKEY_CTX *pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
    X509_ALGOR *alg = nullptr;
    if (pctx == nullptr || CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg) <= 0) {
        return false;
    }
    const int nid = OBJ_obj2nid(alg->algorithm);
    if (nid == NID_rsaEncryption) {
        return true;
    }
    if (nid != NID_RSAES_OAEP) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_ENCRYPTION_TYPE);
        return false;
    }
    kvrl::Owned<RSA_OAEP_PARAMS, RSA_OAEP_PARAMS_release> oaep;
    if (alg->parameter != nullptr && alg->parameter->type == V_ASN1_SEQUENCE) {
        const ASN1_STRING *seq = alg->parameter->value.sequence;
        const unsigned char *p = ASN1_STRING_get0_data(seq);
        oaep.reset(d2i_RSA_OAEP_params(nullptr, &p, ASN1_STRING_length(seq)));
    }
    // Parameters that are absent, not a SEQUENCE or undecodable all arrive here as an empty oaep.
    if (oaep == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_OAEP_PARAMETERS);
        return false;
    }
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> mgf1hash;
    if (oaep->maskGenFunc != nullptr) {
        // The comma expression decodes the hash only once the function is known to be MGF1, then
        // tests the result.
        if (OBJ_obj2nid(oaep->maskGenFunc->algorithm) != NID_MGF1 ||
            (mgf1hash.reset(kvrl_x509_algor_mgf1_decode(oaep->maskGenFunc)), mgf1hash == nullptr)) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_OAEP_PARAMETERS);
            return false;
        }
    }
    const EVP_MD *mgf1md = kvrl_x509_algor_get_md(mgf1hash.get());
    const EVP_MD *md = kvrl_x509_algor_get_md(oaep->hashFunc);
    if (mgf1md == nullptr || md == nullptr) {
        return false;
    }
    unsigned char *label = nullptr;
    int labellen = 0;
    if (oaep->pSourceFunc != nullptr) {
        if (OBJ_obj2nid(oaep->pSourceFunc->algorithm) != NID_PSPECIFIED) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_LABEL_SOURCE);
            return false;
        }
        const ASN1_TYPE *plab = oaep->pSourceFunc->parameter;
        if (plab == nullptr || plab->type != V_ASN1_OCTET_STRING) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_LABEL);
            return false;
        }
        // An explicit empty label leaves label null and skips the last setting, the same outcome
        // as an absent pSourceFunc.
        labellen = ASN1_STRING_length(plab->value.octet_string);
        if (labellen > 0) {
            label = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(labellen)));
            if (label == nullptr) {
                return false;
            }
            std::memcpy(label, ASN1_STRING_get0_data(plab->value.octet_string), static_cast<size_t>(labellen));
        }
    }
    // The padding mode goes first, since the OAEP digest, MGF1 digest and label are settings of
    // that mode.
    if (EVP_PKEY_CTX_choose_rsa_padding(pctx, KVRL_RSA_PAD_OAEP) <= 0 ||
        EVP_PKEY_CTX_choose_rsa_oaep_md(pctx, md) <= 0 || EVP_PKEY_CTX_choose_rsa_mgf1_md(pctx, mgf1md) <= 0) {
        KVRL_FREE(label);
        return false;
    }
    // The context owns label once this succeeds; until then each failure path frees it.
    if (label != nullptr && EVP_PKEY_CTX_set0_rsa_oaep_label(pctx, label, labellen) <= 0) {
        KVRL_FREE(label);
        return false;
    }
    return true;
}

}  // namespace

// cmd 0 writes the identifier for encryption and 1 reads it for decryption; other values raise an
// error. The bool results become 1 or 0.
int kvrl_cms_rsa_envelope(CMS_RecipientInfo *ri, int cmd) noexcept {
    switch (cmd) {
    case 0:
        return rsa_envelope_write(ri);
    case 1:
        return rsa_envelope_read(ri);
    default:
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
        return false;
    }
}

// cmd 0 writes the signature identifier and 1 checks it against the key, the same numbering that
// cms_sd_asn1_ctrl passes on.
int kvrl_cms_rsa_sign(CMS_SignerInfo *si, int cmd) noexcept {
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
