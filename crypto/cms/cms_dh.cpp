// The finite-field step of key-agreement recipients (ESDH, RFC 2631 and
// RFC 3370): the ephemeral public value as a DER INTEGER in the originator
// key, id-smime-alg-ESDH as the key-encryption algorithm with the key wrap
// inside, and the X9.42 KDF of the derivation, which builds its input from
// the wrap cipher's identifier, the KEK length and the user keying
// material.  On the decrypting side the originator's value becomes the
// derivation peer on the recipient's own domain parameters.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <climits>

namespace kvrl::cms {

namespace {

// The KDF types of the DH derivation controls.
constexpr int kKdfNone = 1;
constexpr int kKdfX942 = 2;

using Integer = kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free>;

// A copy of the recipient's ukm for the derivation (it takes the buffer
// over), or an empty setting without one.
bool set_ukm(EVP_PKEY_CTX *pctx, const ASN1_OCTET_STRING *ukm) noexcept {
    if (ukm == nullptr || ukm->length <= 0) {
        return EVP_PKEY_CTX_set0_dh_kdf_ukm(pctx, nullptr, 0) > 0;
    }
    auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(ukm->length)));
    if (copy == nullptr) {
        return false;
    }
    memcpy(copy, ukm->data, static_cast<size_t>(ukm->length));
    if (EVP_PKEY_CTX_set0_dh_kdf_ukm(pctx, copy, ukm->length) <= 0) {
        KVRL_FREE(copy);
        return false;
    }
    return true;
}

// The peer key from the originator's public value on the own key's domain
// parameters; null on failure.
EVP_PKEY *rebuild_peer(EVP_PKEY *own, const X509_ALGOR *alg, const ASN1_BIT_STRING *pub) noexcept {
    const ASN1_OBJECT *obj = nullptr;
    int ptype = V_ASN1_UNDEF;
    X509_ALGOR_get0(&obj, &ptype, nullptr, alg);
    if (OBJ_obj2nid(obj) != NID_dhpublicnumber || (ptype != V_ASN1_UNDEF && ptype != V_ASN1_NULL)) {
        return nullptr;
    }
    if (own == nullptr || !EVP_PKEY_has_type_name(own, "DHX") || pub->length <= 0) {
        return nullptr;
    }
    const unsigned char *p = pub->data;
    Integer value(d2i_ASN1_INTEGER(nullptr, &p, pub->length));
    if (value == nullptr || p != pub->data + pub->length) {
        return nullptr;
    }
    kvrl::own::Bn bn(ASN1_INTEGER_to_BN(value.get(), nullptr));
    const int size = EVP_PKEY_get_size(own);
    if (bn == nullptr || BN_is_negative(bn.get()) || size <= 0 || BN_num_bytes(bn.get()) > size) {
        return nullptr;
    }
    // The value as the key's encoding holds it: big-endian, padded to the
    // size of the prime.
    unsigned char *buf = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(size)));
    if (buf == nullptr || BN_bn2binpad(bn.get(), buf, size) != size) {
        KVRL_FREE(buf);
        return nullptr;
    }
    kvrl::own::Pkey peer(EVP_PKEY_new());
    const bool ok = peer != nullptr && EVP_PKEY_copy_parameters(peer.get(), own) > 0 &&
                    EVP_PKEY_set1_encoded_pubkey(peer.get(), buf, static_cast<size_t>(size)) > 0;
    KVRL_FREE(buf);
    return ok ? peer.release() : nullptr;
}

bool set_peer(CMS_RecipientInfo *ri, EVP_PKEY_CTX *pctx) noexcept {
    X509_ALGOR *alg = nullptr;
    ASN1_BIT_STRING *pub = nullptr;
    if (CMS_RecipientInfo_kari_get0_orig_id(ri, &alg, &pub, nullptr, nullptr, nullptr) <= 0 || alg == nullptr ||
        pub == nullptr) {
        return false;
    }
    kvrl::own::Pkey peer(rebuild_peer(EVP_PKEY_CTX_get0_key(pctx), alg, pub));
    if (peer == nullptr || EVP_PKEY_derive_set_peer_ex(pctx, peer.get(), 1) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_PEER_KEY_ERROR);
        return false;
    }
    return true;
}

// The decrypting side's KDF and wrap cipher from keyEncryptionAlgorithm.
bool read_kdf(CMS_RecipientInfo *ri, EVP_PKEY_CTX *pctx) noexcept {
    CMS_KeyAgreeRecipientInfo *kari = ri->d.kari;
    const X509_ALGOR *kekalg = kari->keyEncryptionAlgorithm;
    if (OBJ_obj2nid(kekalg->algorithm) != NID_id_smime_alg_ESDH) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_KDF_PARAMETER_ERROR);
        return false;
    }
    if (EVP_PKEY_CTX_choose_dh_kdf_type(pctx, kKdfX942) <= 0 || EVP_PKEY_CTX_choose_dh_kdf_md(pctx, EVP_sha1()) <= 0) {
        return false;
    }
    kvrl::own::Algor wrap(kari_wrap_of(kekalg));
    if (wrap == nullptr || !wrap_cipher_load(kari->ctx, wrap.get(), kari->cms_ctx)) {
        return false;
    }
    const int keklen = EVP_CIPHER_CTX_get_key_length(kari->ctx);
    const EVP_CIPHER *wc = EVP_CIPHER_CTX_get0_cipher(kari->ctx);
    return keklen > 0 && wc != nullptr && EVP_PKEY_CTX_set_dh_kdf_outlen(pctx, keklen) > 0 &&
           EVP_PKEY_CTX_set0_dh_kdf_oid_value(pctx, OBJ_nid2obj(EVP_CIPHER_get_type(wc))) > 0 &&
           set_ukm(pctx, kari->ukm);
}

bool dh_decrypt(CMS_RecipientInfo *ri) noexcept {
    EVP_PKEY_CTX *pctx = ri->d.kari->pctx;
    if (pctx == nullptr) {
        return false;
    }
    if (EVP_PKEY_CTX_get0_peer(pctx) == nullptr && !set_peer(ri, pctx)) {
        return false;
    }
    if (!read_kdf(ri, pctx)) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_SHARED_INFO_ERROR);
        return false;
    }
    return true;
}

// The ephemeral public value as originator key: a DER INTEGER in the bit
// string, under dhpublicnumber without parameters.
bool write_originator(EVP_PKEY *own, X509_ALGOR *alg, ASN1_BIT_STRING *pub) noexcept {
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bignum_param(own, "pub", &raw) <= 0) {
        return false;
    }
    kvrl::own::Bn bn(raw);
    Integer value(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    unsigned char *der = nullptr;
    const int n = value != nullptr ? i2d_ASN1_INTEGER(value.get(), &der) : -1;
    if (n <= 0) {
        return false;
    }
    ASN1_STRING_set0(pub, der, n);
    pub->flags &= ~0x07;
    pub->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return X509_ALGOR_set0(alg, OBJ_nid2obj(NID_dhpublicnumber), V_ASN1_UNDEF, nullptr) != 0;
}

bool dh_encrypt(CMS_RecipientInfo *ri) noexcept {
    CMS_KeyAgreeRecipientInfo *kari = ri->d.kari;
    EVP_PKEY_CTX *pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
    EVP_PKEY *own = pctx != nullptr ? EVP_PKEY_CTX_get0_key(pctx) : nullptr;
    if (own == nullptr) {
        return false;
    }
    X509_ALGOR *alg = nullptr;
    ASN1_BIT_STRING *pub = nullptr;
    if (CMS_RecipientInfo_kari_get0_orig_id(ri, &alg, &pub, nullptr, nullptr, nullptr) <= 0 || alg == nullptr ||
        pub == nullptr) {
        return false;
    }
    if ((alg->algorithm == nullptr || OBJ_obj2nid(alg->algorithm) == NID_UNDEF) && !write_originator(own, alg, pub)) {
        return false;
    }

    // The message names X9.42 with SHA-1: an unset KDF becomes that, a
    // preset one must already be it.
    int kdf_type = EVP_PKEY_CTX_read_dh_kdf_type(pctx);
    if (kdf_type <= 0) {
        return false;
    }
    if (kdf_type == kKdfNone) {
        kdf_type = kKdfX942;
    } else if (kdf_type != kKdfX942) {
        return false;
    }
    const EVP_MD *md = nullptr;
    if (EVP_PKEY_CTX_read_dh_kdf_md(pctx, &md) <= 0) {
        md = nullptr;
    }
    if (md == nullptr) {
        md = EVP_sha1();
    } else if (EVP_MD_get_type(md) != NID_SHA1) {
        return false;
    }
    if (EVP_PKEY_CTX_choose_dh_kdf_type(pctx, kdf_type) <= 0 || EVP_PKEY_CTX_choose_dh_kdf_md(pctx, md) <= 0) {
        return false;
    }

    EVP_CIPHER_CTX *wctx = kari->ctx;
    const EVP_CIPHER *wc = EVP_CIPHER_CTX_get0_cipher(wctx);
    const int keklen = EVP_CIPHER_CTX_get_key_length(wctx);
    if (wc == nullptr || keklen <= 0 ||
        EVP_PKEY_CTX_set0_dh_kdf_oid_value(pctx, OBJ_nid2obj(EVP_CIPHER_get_type(wc))) <= 0) {
        return false;
    }
    kvrl::own::Algor wrap(X509_ALGOR_new());
    if (wrap == nullptr || !wrap_algor_set(wrap.get(), wctx) || EVP_PKEY_CTX_set_dh_kdf_outlen(pctx, keklen) <= 0 ||
        !set_ukm(pctx, kari->ukm)) {
        return false;
    }
    return kari_set_kekalg(kari, NID_id_smime_alg_ESDH, wrap.get());
}

}  // namespace

int kvrl_cms_dh_envelope(CMS_RecipientInfo *ri, int cmd) noexcept {
    if (cmd == 0) {
        return dh_encrypt(ri);
    }
    if (cmd == 1) {
        return dh_decrypt(ri);
    }
    KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
    return false;
}

}  // namespace kvrl::cms
