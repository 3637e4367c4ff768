// KEM recipients (RFC 9629): an OtherRecipientInfo of type id-smime-ori-kem
// whose KEMRecipientInfo carries the ciphertext of a secret encapsulated to
// the recipient's key (ML-KEM, for one), the KDF that turns the secret into
// the key-encryption key over the DER CMSORIforKEMOtherInfo (HKDF-SHA256
// unless the key names another), and the content key wrapped under it;
// the key types' own step is in cms_kem.cpp.
//
// As for key agreement, the KEM context serves one operation: the
// key-encryption step releases it, so a recipient encrypts once and a
// decrypting caller sets its private key again before every attempt.  The
// secret, the KEK and every unwrap output that is not handed on are wiped.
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

// Tolerates a null ctx, as propq_of does, giving null for both. CMS_RecipientInfo_kemri_set0_pkey
// below uses the pair through their qualified names.
KVRL_LIB_CTX *libctx_of(const CMS_CTX *ctx) noexcept { return ctx != nullptr ? ctx->libctx : nullptr; }
const char *propq_of(const CMS_CTX *ctx) noexcept { return ctx != nullptr ? ctx->propq : nullptr; }

void raise_not_kem() noexcept { KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_KEM); }

// The longest KEK this code derives.
constexpr size_t kMaxKek = 64;

// A KDF context for the recipient's kdf: parameters must be absent or NULL;
// the KDF is fetched by the identifier's dotted text.
EVP_KDF_CTX *create_kdf_ctx(const X509_ALGOR *kdf, const CMS_CTX *ctx) noexcept {
    // ptype starts as undefined, the value that stands for absent parameters. Any real parameters
    // are refused rather than ignored, since the KDF would otherwise run with settings other than
    // those the message states.
    const ASN1_OBJECT *obj = nullptr;
    int ptype = V_ASN1_UNDEF;
    X509_ALGOR_get0(&obj, &ptype, nullptr, kdf);
    if (ptype != V_ASN1_UNDEF && ptype != V_ASN1_NULL) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_KDF_ALGORITHM);
        return nullptr;
    }
    char name[80];
    if (obj == nullptr || OBJ_obj2txt(name, sizeof(name), obj, 1) <= 0) {
        return nullptr;
    }
    kvrl::own::Kdf k(EVP_KDF_fetch(libctx_of(ctx), name, propq_of(ctx)));
    return k != nullptr ? EVP_KDF_CTX_new(k.get()) : nullptr;
}

// Derives the KEK from the secret, then wraps or unwraps `in` under it into
// a new buffer.  Whatever happens, the KEK is wiped, the wrap context reset
// and the KEM context released.
bool cms_kek_cipher(CMS_KEMRecipientInfo *kemri, unsigned char **out, size_t *outlen, const unsigned char *secret,
                    size_t secretlen, const unsigned char *in, size_t inlen, bool enc) noexcept {
    unsigned char kek[kMaxKek];
    unsigned char *der = nullptr;
    unsigned char *buf = nullptr;
    size_t buflen = 0;
    int n = 0;
    bool ok = true;
    // kekLength is read from the message when decrypting, so it is checked against the fixed
    // buffer before anything is derived. It must also equal the wrap cipher's key length, which
    // the envelope step in cms_kem sets on encryption and verifies on decryption.
    const int32_t keklen = kemri->kekLength;
    if (keklen <= 0 || static_cast<size_t>(keklen) > kMaxKek) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_KEY_LENGTH);
        ok = false;
    }
    ok = ok && inlen <= INT_MAX;
    // The wrap algorithm, the user keying material and the KEK length all feed the derivation.
    // Both sides must encode the same values or they arrive at different KEKs. -1 keeps derlen
    // invalid when an earlier check failed.
    const int derlen = ok ? kem_other_info_encode(&der, kemri->wrap, kemri->ukm, keklen) : -1;
    ok = ok && derlen > 0;
    kvrl::own::KdfCtx kctx(ok ? create_kdf_ctx(kemri->kdf, kemri->cms_ctx) : nullptr);
    ok = ok && kctx != nullptr;
    if (ok) {
        // The array borrows secret and der for the length of the call; the const_cast is there
        // because the constructor takes a non-const pointer.
        const KVRL_PARAM params[] = {
            KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(secret), secretlen),
            KVRL_PARAM_make_octet_string("info", der, static_cast<size_t>(derlen)), KVRL_PARAM_make_end()};
        ok = EVP_KDF_derive(kctx.get(), kek, static_cast<size_t>(keklen), params) > 0;
    }
    if (ok) {
        ok = EVP_CipherInit_ex(kemri->ctx, nullptr, nullptr, kek, nullptr, enc ? 1 : 0) > 0;
        // The size query already refuses a length the wrap cannot take.
        if (ok && (EVP_CipherUpdate(kemri->ctx, nullptr, &n, in, static_cast<int>(inlen)) <= 0 || n < 0)) {
            KVRL_RAISE(ERR_LIB_CMS, enc ? CMS_R_WRAP_ERROR : CMS_R_UNWRAP_ERROR);
            ok = false;
        }
    }
    if (ok) {
        // Large enough for input and output alike. With AES key wrap a 32-byte key wraps to 40
        // bytes and fills the buffer; unwrapping 40 bytes leaves n = 32, and the 8 bytes after it
        // are wiped below.
        buflen = std::max(inlen, static_cast<size_t>(n));
        buf = static_cast<unsigned char *>(KVRL_MALLOC(buflen > 0 ? buflen : 1));
        ok = buf != nullptr;
        if (ok && (EVP_CipherUpdate(kemri->ctx, buf, &n, in, static_cast<int>(inlen)) <= 0 || n <= 0)) {
            // Under a wrong key the unwrap's integrity check fails here.
            KVRL_RAISE(ERR_LIB_CMS, enc ? CMS_R_WRAP_ERROR : CMS_R_UNWRAP_ERROR);
            ok = false;
        }
    }
    KOVREL_mem_wipe(kek, sizeof(kek));
    KVRL_FREE(der);
    if (ok) {
        if (static_cast<size_t>(n) < buflen) {
            KOVREL_mem_wipe(buf + n, buflen - static_cast<size_t>(n));
        }
        *out = buf;
        *outlen = static_cast<size_t>(n);
    } else if (buf != nullptr) {
        // An unwrap may have written key bytes before its check failed.
        wipe_key(&buf, &buflen);
    }
    // Reached on success and failure alike. The caller must load a wrap cipher and set a KEM
    // context again before another attempt.
    EVP_CIPHER_CTX_reset(kemri->ctx);
    EVP_PKEY_CTX_release(kemri->pctx);
    kemri->pctx = nullptr;
    return ok;
}

}  // namespace

// Builds a KEM recipient for the certificate and leaves its context ready to encapsulate. Each
// structure is attached to its parent as soon as it exists, so after a failure the partial result
// is left with ri.
int kvrl_cms_RecipientInfo_kemri_init(CMS_RecipientInfo *ri, X509 *recip, EVP_PKEY *recip_pub, unsigned flags,
                                      const CMS_CTX *ctx) noexcept {
    auto *ori = reinterpret_cast<CMS_OtherRecipientInfo *>(ASN1_item_new(CMS_OtherRecipientInfo_it()));
    if (ori == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return false;
    }
    ri->d.ori = ori;
    // On the wire this is an OtherRecipientInfo, but the code here dispatches on type, so the two
    // fields differ on purpose.
    ri->encoded_type = kCmsRecipOther;
    ri->type = kCmsRecipKem;
    ASN1_OBJECT *type = OBJ_nid2obj(NID_id_smime_ori_kem);
    if (type == nullptr) {
        return false;
    }
    ASN1_OBJECT_free(ori->oriType);
    ori->oriType = type;
    auto *kemri = reinterpret_cast<CMS_KEMRecipientInfo *>(ASN1_item_new(CMS_KEMRecipientInfo_it()));
    if (kemri == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return false;
    }
    ori->d.kemri = kemri;
    kemri->version = 0;
    // Borrowed: ctx has to outlive the recipient, as CMS_RecipientInfo_kemri_set0_pkey and the KDF
    // fetch read it later.
    kemri->cms_ctx = ctx;
    const bool keyid = (flags & CMS_USE_KEYID) != 0;
    if (!kvrl_cms_set1_SignerIdentifier(kemri->rid, recip,
                                        keyid ? CMS_SIGNERINFO_KEYIDENTIFIER : CMS_SIGNERINFO_ISSUER_SERIAL, ctx)) {
        return false;
    }
    X509_ALGOR *alg = nullptr;
    // The KEM is identified by the algorithm in the certificate's public key, copied with its
    // parameters, so the message names exactly what the certificate does.
    const X509_PUBKEY *xpk = X509_get0_key(recip);
    if (xpk == nullptr || X509_PUBKEY_get0_components(nullptr, nullptr, nullptr, &alg, xpk) <= 0 || alg == nullptr ||
        X509_ALGOR_copy(kemri->kem, alg) <= 0) {
        return false;
    }
    kemri->pctx = EVP_PKEY_CTX_new_for_key(libctx_of(ctx), recip_pub, propq_of(ctx));
    return kemri->pctx != nullptr && EVP_PKEY_init_encapsulate(kemri->pctx, nullptr) > 0;
}

// Hands out a pointer to kekLength itself, not a copy, so writing through it changes the
// recipient.
int kvrl_cms_RecipientInfo_kemri_get0_alg(CMS_RecipientInfo *ri, int32_t **kek_length, X509_ALGOR **wrap) noexcept {
    if (ri->type != kCmsRecipKem) {
        raise_not_kem();
        return false;
    }
    if (kek_length != nullptr) {
        *kek_length = &ri->d.ori->d.kemri->kekLength;
    }
    if (wrap != nullptr) {
        *wrap = ri->d.ori->d.kemri->wrap;
    }
    return true;
}

// Encapsulates a fresh secret to the recipient's key and wraps the content key under the KEK
// derived from it. The results are stored in the recipient only after every step has succeeded.
int kvrl_cms_RecipientInfo_kemri_encrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri) noexcept {
    if (ri->type != kCmsRecipKem) {
        raise_not_kem();
        return false;
    }
    CMS_KEMRecipientInfo *kemri = ri->d.ori->d.kemri;
    CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms);
    // The order counts: wrap_init loads the cipher, and the envelope step then takes the KEK
    // length and wrap identifier from it. Both go into the derivation.
    if (ec == nullptr || !kvrl_cms_RecipientInfo_wrap_init(ri, ec->cipher) || !kvrl_cms_env_asn1_ctrl(ri, 0)) {
        return false;
    }
    size_t ctlen = 0;
    size_t seclen = 0;
    // The first call only asks for the two lengths. ctlen is bounded because it is cast to int
    // when the ciphertext is stored.
    if (EVP_PKEY_encapsulate(kemri->pctx, nullptr, &ctlen, nullptr, &seclen) <= 0 || ctlen == 0 || seclen == 0 ||
        ctlen > INT_MAX) {
        return false;
    }
    kvrl::OwnedBlock<unsigned char> ct(static_cast<unsigned char *>(KVRL_MALLOC(ctlen)));
    auto *secret = static_cast<unsigned char *>(KVRL_MALLOC(seclen));
    bool ok =
        ct != nullptr && secret != nullptr && EVP_PKEY_encapsulate(kemri->pctx, ct.get(), &ctlen, secret, &seclen) > 0;
    unsigned char *out = nullptr;
    size_t outlen = 0;
    ok = ok && cms_kek_cipher(kemri, &out, &outlen, secret, seclen, ec->key, ec->keylen, true);
    // The secret goes whether or not the wrap worked; nothing needs it once the KEK has been
    // derived.
    if (secret != nullptr) {
        wipe_key(&secret, &seclen);
    }
    if (!ok) {
        // Released here when the key-encryption step did not run.
        EVP_PKEY_CTX_release(kemri->pctx);
        kemri->pctx = nullptr;
        return false;
    }
    // The recipient takes over both buffers. ctlen is the length reported by the second
    // encapsulate call, which may differ from the size query.
    ASN1_STRING_set0(kemri->kemct, ct.release(), static_cast<int>(ctlen));
    ASN1_STRING_set0(kemri->encryptedKey, out, static_cast<int>(outlen));
    return true;
}

// Recovers the content key with the private key given through CMS_RecipientInfo_kemri_set0_pkey.
// That call has to be repeated after each attempt that gets as far as decapsulation, because the
// context is released either way.
int kvrl_cms_RecipientInfo_kemri_decrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri) noexcept {
    if (ri->type != kCmsRecipKem) {
        raise_not_kem();
        return false;
    }
    CMS_KEMRecipientInfo *kemri = ri->d.ori->d.kemri;
    if (kemri->pctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_PRIVATE_KEY);
        return false;
    }
    CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms);
    if (ec == nullptr || !kvrl_cms_env_asn1_ctrl(ri, 1)) {
        return false;
    }
    const ASN1_OCTET_STRING *ct = kemri->kemct;
    size_t seclen = 0;
    if (EVP_PKEY_decapsulate(kemri->pctx, nullptr, &seclen, ct->data, static_cast<size_t>(ct->length)) <= 0 ||
        seclen < 1) {
        EVP_PKEY_CTX_release(kemri->pctx);
        kemri->pctx = nullptr;
        return false;
    }
    auto *secret = static_cast<unsigned char *>(KVRL_MALLOC(seclen));
    // Success here does not prove the key is the right one: ML-KEM answers a mismatched ciphertext
    // with an unrelated secret instead of an error. A wrong key then shows up as a failed
    // integrity check in the unwrap.
    bool ok = secret != nullptr &&
              EVP_PKEY_decapsulate(kemri->pctx, secret, &seclen, ct->data, static_cast<size_t>(ct->length)) > 0;
    unsigned char *out = nullptr;
    size_t outlen = 0;
    const ASN1_OCTET_STRING *ek = kemri->encryptedKey;
    ok = ok && cms_kek_cipher(kemri, &out, &outlen, secret, seclen, ek->data, static_cast<size_t>(ek->length), false);
    if (secret != nullptr) {
        wipe_key(&secret, &seclen);
    }
    if (!ok) {
        EVP_PKEY_CTX_release(kemri->pctx);
        kemri->pctx = nullptr;
        return false;
    }
    // The previous content key stays in place until an unwrap has succeeded, then it is wiped and
    // ec takes ownership of out.
    wipe_key(&ec->key, &ec->keylen);
    ec->key = out;
    ec->keylen = outlen;
    return true;
}

}  // namespace kvrl::cms

extern "C" {

int CMS_RecipientInfo_kemri_cert_cmp(CMS_RecipientInfo *ri, X509 *cert) {
    if (ri->type != kCmsRecipKem) {
        kvrl::cms::raise_not_kem();
        return -2;
    }
    // The comparison result is passed on as it comes, so callers should take 0 as a match and
    // anything else as none.
    return kvrl_cms_SignerIdentifier_cert_cmp(ri->d.ori->d.kemri->rid, cert);
}

// Replaces the KEM context, including the one made for encapsulation at creation, with one for
// decapsulating with pk. A null pk drops the context and succeeds, after which kemri_decrypt
// reports that there is no private key.
int CMS_RecipientInfo_kemri_set0_pkey(CMS_RecipientInfo *ri, EVP_PKEY *pk) {
    if (ri->type != kCmsRecipKem) {
        kvrl::cms::raise_not_kem();
        return 0;
    }
    CMS_KEMRecipientInfo *kemri = ri->d.ori->d.kemri;
    EVP_PKEY_CTX_release(kemri->pctx);
    kemri->pctx = nullptr;
    if (pk == nullptr) {
        return 1;
    }
    kemri->pctx =
        EVP_PKEY_CTX_new_for_key(kvrl::cms::libctx_of(kemri->cms_ctx), pk, kvrl::cms::propq_of(kemri->cms_ctx));
    if (kemri->pctx == nullptr || EVP_PKEY_init_decapsulate(kemri->pctx, nullptr) <= 0) {
        // A context that could not be initialised is not kept, so a non-null pctx after this call
        // is ready for use.
        EVP_PKEY_CTX_release(kemri->pctx);
        kemri->pctx = nullptr;
        return 0;
    }
    return 1;
}

// Gives callers the wrap context, for example to load their own wrap cipher before encryption. It
// stays owned by the recipient, and a key-encryption step resets it.
EVP_CIPHER_CTX *CMS_RecipientInfo_kemri_get0_ctx(CMS_RecipientInfo *ri) {
    return ri->type == kCmsRecipKem ? ri->d.ori->d.kemri->ctx : nullptr;
}

X509_ALGOR *CMS_RecipientInfo_kemri_get0_kdf_alg(CMS_RecipientInfo *ri) {
    return ri->type == kCmsRecipKem ? ri->d.ori->d.kemri->kdf : nullptr;
}

// Sets the user keying material, copying the caller's bytes. It goes into the KEK derivation, so
// on the sending side it must be set before encryption.
int CMS_RecipientInfo_kemri_set_ukm(CMS_RecipientInfo *ri, const unsigned char *ukm, int ukmLength) {
    if (ri->type != kCmsRecipKem) {
        kvrl::cms::raise_not_kem();
        return 0;
    }
    // Null with length 0 passes and stores an empty string, which is not the same as having no
    // ukm. A negative length with a non-null pointer is refused below, before the setter sees it.
    if (ukm == nullptr && ukmLength != 0) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> s(ASN1_OCTET_STRING_new());
    if (s == nullptr || ukmLength < 0 || ASN1_OCTET_STRING_set(s.get(), ukm, ukmLength) <= 0) {
        return 0;
    }
    CMS_KEMRecipientInfo *kemri = ri->d.ori->d.kemri;
    // The old value is freed only after the new string is complete, so a failure keeps the earlier
    // ukm.
    ASN1_OCTET_STRING_free(kemri->ukm);
    kemri->ukm = s.release();
    return 1;
}

}  // extern "C"
