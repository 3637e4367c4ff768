// The elliptic-curve step of key-agreement recipients (RFC 5753): the
// ephemeral point as originator key, the dhSinglePass KDF scheme as the
// key-encryption algorithm with the key wrap inside, and the X9.63 KDF fed
// with the DER ECC-CMS-SharedInfo.  On the decrypting side the
// originator's point becomes the derivation peer and the scheme and wrap
// cipher are read back from the message.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

namespace kvrl::cms {

namespace {

// The KDF types of the derivation controls.
constexpr int kKdfNone = 1;
constexpr int kKdfX963 = 2;

// One key-agreement scheme: nid is what the message carries, md_nid the KDF digest and cofactor
// the Diffie-Hellman variant that go with it.
struct Scheme {
    int nid;
    int md_nid;
    bool cofactor;
};

// The dhSinglePass schemes: (digest, cofactor choice) to identifier.
const Scheme *find_scheme(int nid, int md_nid, int cofactor) noexcept {
    static constexpr Scheme kSchemes[] = {
        {NID_dhSinglePass_stdDH_sha1kdf_scheme, NID_SHA1, false},
        {NID_dhSinglePass_stdDH_sha224kdf_scheme, NID_SHA224, false},
        {NID_dhSinglePass_stdDH_sha256kdf_scheme, NID_SHA256, false},
        {NID_dhSinglePass_stdDH_sha384kdf_scheme, NID_SHA384, false},
        {NID_dhSinglePass_stdDH_sha512kdf_scheme, NID_SHA512, false},
        {NID_dhSinglePass_cofactorDH_sha1kdf_scheme, NID_SHA1, true},
        {NID_dhSinglePass_cofactorDH_sha224kdf_scheme, NID_SHA224, true},
        {NID_dhSinglePass_cofactorDH_sha256kdf_scheme, NID_SHA256, true},
        {NID_dhSinglePass_cofactorDH_sha384kdf_scheme, NID_SHA384, true},
        {NID_dhSinglePass_cofactorDH_sha512kdf_scheme, NID_SHA512, true},
    };
    for (const Scheme &s : kSchemes) {
        // A known nid decides alone; NID_UNDEF switches to the search by digest and cofactor.
        // NID_SHA256 with cofactor 0 gives the stdDH sha256 row, with 1 the cofactorDH one. An
        // unrecognised identifier from a message arrives as NID_UNDEF together with an undefined
        // digest, which no row has, so it gives null.
        if (nid != NID_UNDEF ? s.nid == nid : (s.md_nid == md_nid && s.cofactor == (cofactor == 1))) {
            return &s;
        }
    }
    return nullptr;
}

// The peer key from an originator's parameters and point; null on failure
// (with "decode error" where the parameters do not give a group).
EVP_PKEY *rebuild_peer(EVP_PKEY *own, const X509_ALGOR *alg, const ASN1_BIT_STRING *pub, const CMS_CTX *ctx) noexcept {
    const ASN1_OBJECT *obj = nullptr;
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    if (OBJ_obj2nid(obj) != NID_id_ecPublicKey) {
        return nullptr;
    }
    kvrl::own::Pkey peer;
    // Absent or NULL parameters mean that the originator shares the own key's group, so the domain
    // parameters are copied from there.
    if (ptype == V_ASN1_UNDEF || ptype == V_ASN1_NULL) {
        peer.reset(EVP_PKEY_new());
        if (peer == nullptr || EVP_PKEY_copy_parameters(peer.get(), own) <= 0) {
            return nullptr;
        }
    } else if (ptype == V_ASN1_SEQUENCE) {
        // Explicit domain parameters.
        const auto *seq = static_cast<const ASN1_STRING *>(pval);
        const unsigned char *p = seq->data;
        size_t len = static_cast<size_t>(seq->length);
        EVP_PKEY *dec = nullptr;
        // Only EC domain parameters are selected for decoding, as the point comes separately from
        // pub. The context's library and property query apply here as they do for a named group.
        kvrl::Owned<KVRL_DECODER_CTX, KVRL_DECODER_CTX_free> dctx(KVRL_DECODER_CTX_new_for_pkey(
            &dec, "DER", nullptr, "EC", KVRL_KEYMGMT_SELECT_ALL_PARAMETERS, ctx != nullptr ? ctx->libctx : nullptr,
            ctx != nullptr ? ctx->propq : nullptr));
        if (dctx == nullptr || KVRL_DECODER_from_data(dctx.get(), &p, &len) <= 0 || dec == nullptr) {
            EVP_PKEY_release(dec);
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_DECODE_ERROR);
            return nullptr;
        }
        peer.reset(dec);
    } else if (ptype == V_ASN1_OBJECT) {
        // A named group: parameters generated for it.
        const char *group = OBJ_nid2sn(OBJ_obj2nid(static_cast<const ASN1_OBJECT *>(pval)));
        kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_name(ctx != nullptr ? ctx->libctx : nullptr, "EC",
                                                          ctx != nullptr ? ctx->propq : nullptr));
        EVP_PKEY *params = nullptr;
        // Parameter generation for a named curve yields a key object that carries just the group,
        // ready to take the point.
        if (group == nullptr || pctx == nullptr || EVP_PKEY_init_paramgen(pctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_group_name(pctx.get(), group) <= 0 || EVP_PKEY_paramgen(pctx.get(), &params) <= 0) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_DECODE_ERROR);
            return nullptr;
        }
        peer.reset(params);
    } else {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_DECODE_ERROR);
        return nullptr;
    }
    // The point can be read only once the group is known, so this follows all the parameter forms.
    // A failure raises nothing here; set_peer reports it as a peer key error.
    if (pub->length <= 0 ||
        EVP_PKEY_set1_encoded_pubkey(peer.get(), pub->data, static_cast<size_t>(pub->length)) <= 0) {
        return nullptr;
    }
    return peer.release();
}

// Turns the originator key in the message into the derivation peer. It needs an originator given
// as a public key: a null alg or pub ends the step before anything is rebuilt.
bool set_peer(CMS_RecipientInfo *ri, EVP_PKEY_CTX *pctx) noexcept {
    X509_ALGOR *alg = nullptr;
    ASN1_BIT_STRING *pub = nullptr;
    if (CMS_RecipientInfo_kari_get0_orig_id(ri, &alg, &pub, nullptr, nullptr, nullptr) <= 0 || alg == nullptr ||
        pub == nullptr) {
        return false;
    }
    kvrl::own::Pkey peer(rebuild_peer(EVP_PKEY_CTX_get0_key(pctx), alg, pub, ri->d.kari->cms_ctx));
    // The 1 asks for validation of the peer key, which matters because the point comes from the
    // message.
    if (peer == nullptr || EVP_PKEY_derive_set_peer_ex(pctx, peer.get(), 1) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_PEER_KEY_ERROR);
        return false;
    }
    return true;
}

// Hands the DER shared information to the derivation as its ukm.
bool set_shared_info(EVP_PKEY_CTX *pctx, X509_ALGOR *wrap_alg, ASN1_OCTET_STRING *ukm, int keklen) noexcept {
    unsigned char *der = nullptr;
    const int n = shared_info_encode(&der, wrap_alg, ukm, keklen);
    if (n <= 0) {
        KVRL_FREE(der);
        return false;
    }
    // The context takes der over only when this succeeds, so the failure path has to free it and
    // the success path must not.
    if (EVP_PKEY_CTX_set0_ecdh_kdf_ukm(pctx, der, n) <= 0) {
        KVRL_FREE(der);
        return false;
    }
    return true;
}

// The decrypting side's KDF and wrap cipher from keyEncryptionAlgorithm.
bool read_kdf(CMS_RecipientInfo *ri, EVP_PKEY_CTX *pctx) noexcept {
    CMS_KeyAgreeRecipientInfo *kari = ri->d.kari;
    const X509_ALGOR *kekalg = kari->keyEncryptionAlgorithm;
    // The identifier alone selects the row, which then supplies both the cofactor mode and the
    // digest that the sender used.
    const Scheme *s = find_scheme(OBJ_obj2nid(kekalg->algorithm), NID_UNDEF, 0);
    if (s == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_KDF_PARAMETER_ERROR);
        return false;
    }
    if (EVP_PKEY_CTX_set_ecdh_cofactor_mode(pctx, s->cofactor ? 1 : 0) <= 0 ||
        EVP_PKEY_CTX_choose_ecdh_kdf_type(pctx, kKdfX963) <= 0 ||
        EVP_PKEY_CTX_choose_ecdh_kdf_md(pctx, EVP_get_digestbyname(OBJ_nid2sn(s->md_nid))) <= 0) {
        return false;
    }
    // The wrap cipher has to be loaded before the KDF set-up can finish: its key length is both
    // the KDF output length and an input to the shared information. An AES-256 wrap, for instance,
    // gives a keklen of 32.
    kvrl::own::Algor wrap(kari_wrap_of(kekalg));
    if (wrap == nullptr || !wrap_cipher_load(kari->ctx, wrap.get(), kari->cms_ctx)) {
        return false;
    }
    const int keklen = EVP_CIPHER_CTX_get_key_length(kari->ctx);
    return keklen > 0 && EVP_PKEY_CTX_set_ecdh_kdf_outlen(pctx, keklen) > 0 &&
           set_shared_info(pctx, wrap.get(), kari->ukm, keklen);
}

bool ecdh_decrypt(CMS_RecipientInfo *ri) noexcept {
    EVP_PKEY_CTX *pctx = ri->d.kari->pctx;
    if (pctx == nullptr) {
        return false;
    }
    // A peer already set on the context is kept, and the originator key in the message is then not
    // read.
    if (EVP_PKEY_CTX_get0_peer(pctx) == nullptr && !set_peer(ri, pctx)) {
        return false;
    }
    if (!read_kdf(ri, pctx)) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_SHARED_INFO_ERROR);
        return false;
    }
    return true;
}

// Prepares the sending side: it publishes the ephemeral key, fixes the KDF and digest, then
// records the scheme and wrap algorithm that read_kdf looks up on the other side.
bool ecdh_encrypt(CMS_RecipientInfo *ri) noexcept {
    CMS_KeyAgreeRecipientInfo *kari = ri->d.kari;
    EVP_PKEY_CTX *pctx = kari->pctx;
    if (pctx == nullptr) {
        return false;
    }
    EVP_PKEY *own = EVP_PKEY_CTX_get0_key(pctx);
    X509_ALGOR *alg = nullptr;
    ASN1_BIT_STRING *pub = nullptr;
    if (CMS_RecipientInfo_kari_get0_orig_id(ri, &alg, &pub, nullptr, nullptr, nullptr) <= 0 || alg == nullptr ||
        pub == nullptr) {
        return false;
    }
    // Only an empty originator field is filled; one that already names an algorithm keeps its
    // contents.
    if (alg->algorithm == nullptr || OBJ_obj2nid(alg->algorithm) == NID_UNDEF) {
        unsigned char *point = nullptr;
        const size_t plen = EVP_PKEY_get1_encoded_pubkey(own, &point);
        if (plen == 0 || plen > INT32_MAX) {
            KVRL_FREE(point);
            return false;
        }
        ASN1_STRING_set0(pub, point, static_cast<int>(plen));
        // The low three flag bits hold the number of unused bits in the last byte, here 0, and the
        // flag set next makes the encoder use that number. Without it, trailing zero bits of the
        // point would be counted as unused.
        pub->flags &= ~0x07;
        pub->flags |= ASN1_STRING_FLAG_BITS_LEFT;
        // The curve is left out of the message, so the receiver takes it from its own key, the
        // first branch of rebuild_peer.
        if (!X509_ALGOR_set0(alg, OBJ_nid2obj(NID_id_ecPublicKey), V_ASN1_UNDEF, nullptr)) {
            return false;
        }
    }

    int kdf_type = EVP_PKEY_CTX_read_ecdh_kdf_type(pctx);
    const EVP_MD *md = nullptr;
    const int cofactor = EVP_PKEY_CTX_get_ecdh_cofactor_mode(pctx);
    // No digest set reads as none (SHA-1 follows).
    if (EVP_PKEY_CTX_read_ecdh_kdf_md(pctx, &md) <= 0) {
        md = nullptr;
    }
    if (kdf_type <= 0 || cofactor < 0) {
        return false;
    }
    // Only an unset KDF is taken over: the message names X9.63.
    if (kdf_type != kKdfNone) {
        return false;
    }
    kdf_type = kKdfX963;
    if (md == nullptr) {
        md = EVP_sha1();
    }
    // The message can name only a digest that has a scheme. Any other one gives null, and the step
    // fails before the context's KDF is changed.
    const Scheme *s = find_scheme(NID_UNDEF, EVP_MD_get_type(md), cofactor);
    if (s == nullptr || EVP_PKEY_CTX_choose_ecdh_kdf_type(pctx, kdf_type) <= 0 ||
        EVP_PKEY_CTX_choose_ecdh_kdf_md(pctx, md) <= 0) {
        return false;
    }

    EVP_CIPHER_CTX *wctx = kari->ctx;
    const EVP_CIPHER *wc = EVP_CIPHER_CTX_get0_cipher(wctx);
    const int keklen = EVP_CIPHER_CTX_get_key_length(wctx);
    if (wc == nullptr || keklen <= 0) {
        return false;
    }
    kvrl::own::Algor wrap(X509_ALGOR_new());
    if (wrap == nullptr || !wrap_algor_set(wrap.get(), wctx)) {
        return false;
    }
    // wrap must be filled in by now, because its encoding is part of the shared information and
    // both sides have to feed the KDF the same bytes.
    if (EVP_PKEY_CTX_set_ecdh_kdf_outlen(pctx, keklen) <= 0 || !set_shared_info(pctx, wrap.get(), kari->ukm, keklen)) {
        return false;
    }
    // The same wrap is stored inside the key-encryption algorithm under the scheme's identifier,
    // so the receiver can rebuild the identical KDF input.
    return kari_set_kekalg(kari, s->nid, wrap.get());
}

}  // namespace

// A cmd of 0 prepares encryption and 1 decryption; another value raises an error. The bool results
// reach the caller as 1 or 0.
int kvrl_cms_ecdh_envelope(CMS_RecipientInfo *ri, int cmd) noexcept {
    if (cmd == 0) {
        return ecdh_encrypt(ri);
    }
    if (cmd == 1) {
        return ecdh_decrypt(ri);
    }
    KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
    return false;
}

}  // namespace kvrl::cms
