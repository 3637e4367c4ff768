// The KEM key types' envelope step for KEM recipients (RFC 9629): before
// encryption, the KDF the recipient's key names (HKDF-SHA256 unless it
// names another) and the KEK length and wrap cipher; before decryption,
// the recipient's KEM context set up to decapsulate.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <algorithm>
#include <climits>

namespace kvrl::cms {

namespace {

// The KDF a key names for its KEM recipients ("kemri-kdf-alg", the DER of
// an AlgorithmIdentifier), or HKDF-SHA256 when it names none.
bool choose_kdf(CMS_KEMRecipientInfo *kemri, EVP_PKEY *pk) noexcept {
    unsigned char der[256];
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("kemri-kdf-alg", der, sizeof(der)), KVRL_PARAM_make_end()};
    if (EVP_PKEY_get_params(pk, params) <= 0) {
        return false;
    }
    const uint32_t got = params[0].return_size;
    if (got != KVRL_PARAM_UNSET && got > 0 && got <= sizeof(der)) {
        const unsigned char *p = der;
        kvrl::own::Algor alg(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(got)));
        return alg != nullptr && X509_ALGOR_copy(kemri->kdf, alg.get()) > 0;
    }
    return X509_ALGOR_set0(kemri->kdf, OBJ_nid2obj(NID_id_alg_hkdf_with_sha256), V_ASN1_UNDEF, nullptr) != 0;
}

bool kem_encrypt_prepare(CMS_RecipientInfo *ri) noexcept {
    CMS_KEMRecipientInfo *kemri = ri->d.ori->d.kemri;
    EVP_PKEY *pk = kemri->pctx != nullptr ? EVP_PKEY_CTX_get0_key(kemri->pctx) : nullptr;
    if (pk == nullptr || EVP_PKEY_get_security_bits(pk) <= 0) {
        return false;
    }
    if ((kemri->kdf->algorithm == nullptr || OBJ_obj2nid(kemri->kdf->algorithm) == NID_UNDEF) &&
        !choose_kdf(kemri, pk)) {
        return false;
    }
    const int keklen = EVP_CIPHER_CTX_get_key_length(kemri->ctx);
    if (keklen <= 0) {
        return false;
    }
    kemri->kekLength = keklen;
    return wrap_algor_set(kemri->wrap, kemri->ctx);
}

bool kem_cms_decrypt(CMS_RecipientInfo *ri) noexcept {
    CMS_KEMRecipientInfo *kemri = ri->d.ori->d.kemri;
    if (kemri->pctx == nullptr || kemri->ctx == nullptr || !wrap_cipher_load(kemri->ctx, kemri->wrap, kemri->cms_ctx)) {
        return false;
    }
    if (EVP_CIPHER_CTX_get_key_length(kemri->ctx) != kemri->kekLength) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_KEY_LENGTH);
        return false;
    }
    return true;
}

}  // namespace

int kvrl_cms_kem_envelope(CMS_RecipientInfo *ri, int cmd) noexcept {
    if (ri->type != kCmsRecipKem) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_KEM);
        return false;
    }
    if (cmd == 0) {
        return kem_encrypt_prepare(ri);
    }
    if (cmd == 1) {
        return kem_cms_decrypt(ri);
    }
    KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
    return false;
}

}  // namespace kvrl::cms
