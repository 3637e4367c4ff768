// Key-agreement recipients (RFC 5652 section 6.2.2): a key-encryption key
// derived from a Diffie-Hellman exchange between an originator key (an
// ephemeral one made on the recipient's domain parameters) and the
// recipient's key, the content key wrapped under it, and the accessors
// through which the decrypting side finds its recipient.  The key-type
// steps that write the originator key and set the KDF up live in cms_ec.
//
// The derivation context serves one derivation only: the key-encryption
// step releases it, so the decrypting caller sets the private key again
// before every attempt.  The derived KEK and every unwrap output that is
// not handed on are wiped.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <algorithm>
#include <climits>

namespace kvrl::cms {

namespace {

// A null ctx is allowed and yields a null library context, and propq_of does the same for the
// query, so the helpers below never test ctx themselves. What they return is borrowed from ctx.
KVRL_LIB_CTX *libctx_of(const CMS_CTX *ctx) noexcept { return ctx != nullptr ? ctx->libctx : nullptr; }
const char *propq_of(const CMS_CTX *ctx) noexcept { return ctx != nullptr ? ctx->propq : nullptr; }

// The extern "C" accessors further down call this by its qualified name, which works because an
// unnamed namespace stays visible for the rest of the translation unit.
void raise_not_kari() noexcept { KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_KEY_AGREEMENT); }

// Deleter for the Owned handle in kvrl_cms_RecipientInfo_kari_init. It covers the gap between
// creating an encrypted-key entry and the recipient's stack taking it over.
void free_rek(CMS_RecipientEncryptedKey *rek) noexcept {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(rek), CMS_RecipientEncryptedKey_it());
}

// A derivation context for the key, set up for derivation; null on failure.
EVP_PKEY_CTX *derive_ctx_for(EVP_PKEY *pk, const CMS_CTX *ctx) noexcept {
    // The handle keeps the context until derivation init has succeeded, so a failed init frees it
    // here and the caller never sees a half-prepared one. On success the caller owns the result
    // and stores it in kari->pctx, which kari_crypt releases.
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(libctx_of(ctx), pk, propq_of(ctx)));
    if (pctx == nullptr || EVP_PKEY_derive_init_noparams(pctx.get()) <= 0) {
        return nullptr;
    }
    return pctx.release();
}

// The recipient identifier of the encrypted key: the certificate's subject
// key identifier, or its issuer and serial number.
bool set_rek_id(CMS_RecipientEncryptedKey *rek, X509 *cert, bool keyid) noexcept {
    CMS_KeyAgreeRecipientIdentifier *rid = rek->rid;
    if (keyid) {
        // The identifier belongs to the certificate, so it is duplicated below. A certificate
        // without one is an error; there is no fallback to issuer and serial number, because the
        // caller asked for the key identifier form.
        const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(cert);
        if (skid == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_CERTIFICATE_HAS_NO_KEYID);
            return false;
        }
        auto *rkid = reinterpret_cast<CMS_RecipientKeyIdentifier *>(ASN1_item_new(CMS_RecipientKeyIdentifier_it()));
        // If either allocation fails, copy ends up null, so the one branch below cleans up for
        // both.
        ASN1_OCTET_STRING *copy = rkid != nullptr ? ASN1_STRING_dup(skid) : nullptr;
        if (copy == nullptr) {
            ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(rkid), CMS_RecipientKeyIdentifier_it());
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
            return false;
        }
        // The new structure may already hold a string of its own, which has to go before the copy
        // takes its place.
        ASN1_OCTET_STRING_free(rkid->subjectKeyIdentifier);
        rkid->subjectKeyIdentifier = copy;
        // Everything that can fail is behind us, so the old identifier can be freed and d switched
        // over. type and d must change together, since readers pick the member of d by type.
        ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(rid->d.issuerAndSerialNumber), CMS_IssuerAndSerialNumber_it());
        rid->d.rKeyId = rkid;
        rid->type = 1;
        return true;
    }
    // A temporary signer identifier lends the shared setter the pointer held in rid. The setter
    // may replace the object, so the pointer is copied back afterwards; sid itself owns nothing
    // and is simply dropped.
    CMS_SignerIdentifier sid{};
    sid.type = CMS_SIGNERINFO_ISSUER_SERIAL;
    sid.d.issuerAndSerialNumber = rid->d.issuerAndSerialNumber;
    if (!kvrl_cms_set1_SignerIdentifier(&sid, cert, CMS_SIGNERINFO_ISSUER_SERIAL, nullptr)) {
        return false;
    }
    rid->d.issuerAndSerialNumber = sid.d.issuerAndSerialNumber;
    rid->type = 0;
    return true;
}

// The originator by the certificate's subject key identifier or issuer and
// serial number.
bool set_originator_id(CMS_OriginatorIdentifierOrKey *oik, X509 *cert, bool keyid) noexcept {
    // Same borrowing as in set_rek_id, except that the setter may also change the kind of
    // identifier, so sid.type decides which member is copied back.
    CMS_SignerIdentifier sid{};
    sid.type = CMS_SIGNERINFO_ISSUER_SERIAL;
    sid.d.issuerAndSerialNumber = oik->d.issuerAndSerialNumber;
    const int want = keyid ? CMS_SIGNERINFO_KEYIDENTIFIER : CMS_SIGNERINFO_ISSUER_SERIAL;
    if (!kvrl_cms_set1_SignerIdentifier(&sid, cert, want, nullptr)) {
        // Even on failure the setter may have replaced or dropped the old object. The pointer is
        // taken back if sid still holds the issuer form, and otherwise cleared so that oik does
        // not keep a stale one.
        oik->d.issuerAndSerialNumber = sid.type == CMS_SIGNERINFO_ISSUER_SERIAL ? sid.d.issuerAndSerialNumber : nullptr;
        return false;
    }
    if (sid.type == CMS_SIGNERINFO_KEYIDENTIFIER) {
        oik->d.subjectKeyIdentifier = sid.d.subjectKeyIdentifier;
        oik->type = 1;
    } else {
        oik->d.issuerAndSerialNumber = sid.d.issuerAndSerialNumber;
        oik->type = 0;
    }
    return true;
}

// Derives the KEK, then wraps or unwraps `in` under it into a new buffer.
// Whatever happens, the KEK is wiped, the wrap context reset and the
// derivation context released.
bool kari_crypt(CMS_KeyAgreeRecipientInfo *kari, unsigned char **out, size_t *outlen, const unsigned char *in,
                size_t inlen, bool enc) noexcept {
    unsigned char kek[64];
    // A negative key length becomes 0 here and is then turned away by the keklen > 0 test, as is a
    // context with no usable key length.
    size_t keklen = static_cast<size_t>(std::max(EVP_CIPHER_CTX_get_key_length(kari->ctx), 0));
    unsigned char *buf = nullptr;
    size_t buflen = 0;
    // inlen is cast to int for the cipher calls below, hence the INT_MAX bound. A failed check
    // does not return early, because the cleanup at the end has to run on every path.
    bool ok = kari->pctx != nullptr && keklen > 0 && keklen <= sizeof(kek) && inlen <= INT_MAX;
    if (ok) {
        ok = EVP_PKEY_derive(kari->pctx, kek, &keklen) > 0;
    }
    int n = 0;
    if (ok) {
        // The wrap cipher was loaded earlier without a key; this call adds the KEK and fixes the
        // direction. The update with a null output then asks for the output size and leaves it in
        // n.
        ok = EVP_CipherInit_ex(kari->ctx, nullptr, nullptr, kek, nullptr, enc ? 1 : 0) > 0 &&
             EVP_CipherUpdate(kari->ctx, nullptr, &n, in, static_cast<int>(inlen)) > 0 && n >= 0;
    }
    if (ok) {
        // The larger of the two lengths leaves room in both directions. AES key wrap adds 8 bytes:
        // wrapping a 16-byte key gives a 24-byte buffer that is filled, while unwrapping those 24
        // bytes also allocates 24 but yields n = 16, so the last 8 are wiped further down.
        buflen = std::max(inlen, static_cast<size_t>(n));
        buf = static_cast<unsigned char *>(KVRL_MALLOC(buflen));
        ok = buf != nullptr;
        if (ok && (EVP_CipherUpdate(kari->ctx, buf, &n, in, static_cast<int>(inlen)) <= 0 || n <= 0)) {
            // Under a wrong key the unwrap's integrity check fails here.
            KVRL_RAISE(ERR_LIB_CMS, enc ? CMS_R_WRAP_ERROR : CMS_R_UNWRAP_ERROR);
            ok = false;
        }
    }
    // Runs on failure too, since a derivation that went wrong may still have written part of the
    // KEK.
    KOVREL_mem_wipe(kek, sizeof(kek));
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
    // The reset drops the wrap cipher along with its key, so another attempt needs the cipher
    // loaded again as well as a new derivation context.
    EVP_CIPHER_CTX_reset(kari->ctx);
    EVP_PKEY_CTX_release(kari->pctx);
    kari->pctx = nullptr;
    return ok;
}

}  // namespace

// Builds the recipient with a single encrypted-key entry and a derivation context ready for
// kvrl_cms_RecipientInfo_kari_encrypt. The new kari is attached to ri straight away, so on a later
// failure the partly filled structure stays with ri and is not freed here.
int kvrl_cms_RecipientInfo_kari_init(CMS_RecipientInfo *ri, X509 *recip, EVP_PKEY *recip_pub, X509 *originator,
                                     EVP_PKEY *originator_priv, unsigned flags, const CMS_CTX *ctx) noexcept {
    auto *kari = reinterpret_cast<CMS_KeyAgreeRecipientInfo *>(ASN1_item_new(CMS_KeyAgreeRecipientInfo_it()));
    if (kari == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return false;
    }
    ri->d.kari = kari;
    ri->encoded_type = kCmsRecipKari;
    ri->type = kCmsRecipKari;
    // Borrowed, not copied: ctx must outlive the recipient, because later calls read the library
    // context and query through it.
    kari->cms_ctx = ctx;
    // RFC 5652 fixes the version of a key-agreement recipient at 3.
    kari->version = 3;

    kvrl::Owned<CMS_RecipientEncryptedKey, free_rek> rek(
        reinterpret_cast<CMS_RecipientEncryptedKey *>(ASN1_item_new(CMS_RecipientEncryptedKey_it())));
    if (rek == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return false;
    }
    if (kari->recipientEncryptedKeys == nullptr && (kari->recipientEncryptedKeys = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return false;
    }
    if (KOVREL_sk_append(kari->recipientEncryptedKeys, rek.get()) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return false;
    }
    // Once appended, the entry belongs to the stack, so the handle must let go or it would be
    // freed twice. Had the append failed, the handle would have freed it. From here on r is a
    // plain borrowed pointer.
    CMS_RecipientEncryptedKey *r = rek.release();
    if (!set_rek_id(r, recip, (flags & CMS_USE_KEYID) != 0)) {
        return false;
    }

    if (originator != nullptr || originator_priv != nullptr) {
        // A static originator needs the certificate to name it and the private key to derive with;
        // one without the other is an error.
        if (originator == nullptr || originator_priv == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_KEY_OR_CERT);
            return false;
        }
        if (!set_originator_id(kari->originator, originator, (flags & CMS_USE_ORIGINATOR_KEYID) != 0)) {
            return false;
        }
        kari->pctx = derive_ctx_for(originator_priv, ctx);
        if (kari->pctx == nullptr) {
            return false;
        }
    } else {
        // An ephemeral key on the recipient's domain parameters; the
        // derivation context keeps the only reference to it.
        kvrl::own::PkeyCtx gen(EVP_PKEY_CTX_new_for_key(libctx_of(ctx), recip_pub, propq_of(ctx)));
        EVP_PKEY *eph = nullptr;
        // keygen takes its parameters from the recipient's public key, so both sides of the
        // exchange share the same domain parameters.
        if (gen == nullptr || EVP_PKEY_init_keygen(gen.get()) <= 0 || EVP_PKEY_keygen(gen.get(), &eph) <= 0) {
            return false;
        }
        kari->pctx = derive_ctx_for(eph, ctx);
        // Dropped whether or not the context was made, so a failure does not leak the key.
        EVP_PKEY_release(eph);
        if (kari->pctx == nullptr) {
            return false;
        }
    }
    // The reference is taken before the pointer is stored, so r->pkey never holds a key it has no
    // claim on. kari_encrypt later uses it as the peer of the derivation.
    if (EVP_PKEY_add_ref(recip_pub) <= 0) {
        return false;
    }
    r->pkey = recip_pub;
    return true;
}

// Shared by key-agreement and KEM recipients: makes sure the wrap context has a cipher, choosing
// one to suit the content cipher when the caller set none. It has to run before the KEK is
// derived, because the KEK length is read from this context.
int kvrl_cms_RecipientInfo_wrap_init(CMS_RecipientInfo *ri, const EVP_CIPHER *content_cipher) noexcept {
    EVP_CIPHER_CTX *wctx = nullptr;
    const CMS_CTX *cctx = nullptr;
    if (ri->type == kCmsRecipKari) {
        wctx = ri->d.kari->ctx;
        cctx = ri->d.kari->cms_ctx;
    } else if (ri->type == kCmsRecipKem) {
        wctx = ri->d.ori->d.kemri->ctx;
        cctx = ri->d.ori->d.kemri->cms_ctx;
    } else {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_RECIPIENTINFO_TYPE);
        return false;
    }
    if (wctx == nullptr) {
        return false;
    }
    // A cipher the caller chose through the get0_ctx accessors is kept, provided it is a key-wrap
    // cipher; any other mode makes the call fail.
    if (const EVP_CIPHER *have = EVP_CIPHER_CTX_get0_cipher(wctx); have != nullptr) {
        return EVP_CIPHER_get_mode(have) == EVP_CIPH_WRAP_MODE;
    }
    if (content_cipher == nullptr) {
        return false;
    }
    const int keylen = EVP_CIPHER_get_key_length(content_cipher);
    if (keylen < 1) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_KEY_LENGTH);
        return false;
    }
    // The wrap is at least as strong as the content key is long: 16 bytes or fewer take AES-128,
    // 24 take AES-192, 32 take AES-256. Triple DES also has a 24-byte key, so it is tested by type
    // first or it would end up with AES-192.
    const char *name = EVP_CIPHER_get_type(content_cipher) == NID_DES_EDE3_CBC ? "id-smime-alg-CMS3DESwrap"
                       : keylen <= 16                                          ? "id-aes128-wrap"
                       : keylen <= 24                                          ? "id-aes192-wrap"
                                                                               : "id-aes256-wrap";
    kvrl::own::Cipher wrap(EVP_CIPHER_fetch(libctx_of(cctx), name, propq_of(cctx)));
    if (wrap == nullptr) {
        return false;
    }
    // No key yet: this only loads the cipher so that its key length can be read. The KEK follows
    // in the key-encryption step.
    return EVP_EncryptInit_ex(wctx, wrap.get(), nullptr, nullptr, nullptr) > 0;
}

// Describes the wrap cipher loaded in wctx as an AlgorithmIdentifier. It lies outside the unnamed
// namespace because the KEM envelope step calls it too.
bool wrap_algor_set(X509_ALGOR *out, EVP_CIPHER_CTX *wctx) noexcept {
    const EVP_CIPHER *wc = EVP_CIPHER_CTX_get0_cipher(wctx);
    if (wc == nullptr) {
        return false;
    }
    // The wrap cipher's own parameters, left out when it writes none.
    ASN1_TYPE *wparam = ASN1_TYPE_new();
    if (wparam == nullptr) {
        return false;
    }
    // A type that has not moved from its initial value shows that the cipher wrote no parameters,
    // and the field is then omitted rather than encoded empty.
    const int before = wparam->type;
    if (EVP_CIPHER_param_to_asn1(wctx, wparam) <= 0 || wparam->type == before || wparam->type == V_ASN1_UNDEF) {
        ASN1_TYPE_free(wparam);
        wparam = nullptr;
    }
    // Nothing after this point returns failure, so out is either left untouched or has both fields
    // replaced.
    ASN1_OBJECT_free(out->algorithm);
    out->algorithm = OBJ_nid2obj(EVP_CIPHER_get_type(wc));
    ASN1_TYPE_free(out->parameter);
    out->parameter = wparam;
    return true;
}

// The reverse of wrap_algor_set, for decryption: loads the cipher that a received
// AlgorithmIdentifier names into wctx, with its parameters if there are any.
bool wrap_cipher_load(EVP_CIPHER_CTX *wctx, const X509_ALGOR *wrap, const CMS_CTX *ctx) noexcept {
    char name[80];
    if (wrap == nullptr || wrap->algorithm == nullptr || OBJ_obj2txt(name, sizeof(name), wrap->algorithm, 0) <= 0) {
        return false;
    }
    kvrl::own::Cipher cipher(EVP_CIPHER_fetch(libctx_of(ctx), name, propq_of(ctx)));
    // The identifier comes from the message and could name any cipher, so one that is not in wrap
    // mode is refused.
    if (cipher == nullptr || EVP_CIPHER_get_mode(cipher.get()) != EVP_CIPH_WRAP_MODE) {
        return false;
    }
    // Encrypt here is provisional. The key-encryption step sets the real direction when it
    // supplies the KEK.
    return EVP_EncryptInit_ex(wctx, cipher.get(), nullptr, nullptr, nullptr) > 0 &&
           (wrap->parameter == nullptr || EVP_CIPHER_asn1_to_param(wctx, wrap->parameter) > 0);
}

// In a key-agreement recipient the key-encryption algorithm names the agreement scheme and carries
// the wrap algorithm as its parameter, encoded as a SEQUENCE. Null means there is no such
// parameter or it does not decode.
X509_ALGOR *kari_wrap_of(const X509_ALGOR *kekalg) noexcept {
    if (kekalg->parameter == nullptr || kekalg->parameter->type != V_ASN1_SEQUENCE) {
        return nullptr;
    }
    return static_cast<X509_ALGOR *>(ASN1_TYPE_unpack_sequence(X509_ALGOR_it(), kekalg->parameter));
}

bool kari_set_kekalg(CMS_KeyAgreeRecipientInfo *kari, int nid, X509_ALGOR *wrap) noexcept {
    // Packed before kekalg is touched, so a failure here leaves the old algorithm intact.
    ASN1_TYPE *packed = ASN1_TYPE_pack_sequence(X509_ALGOR_it(), wrap, nullptr);
    if (packed == nullptr) {
        return false;
    }
    X509_ALGOR *kekalg = kari->keyEncryptionAlgorithm;
    ASN1_OBJECT_free(kekalg->algorithm);
    kekalg->algorithm = OBJ_nid2obj(nid);
    ASN1_TYPE_free(kekalg->parameter);
    kekalg->parameter = packed;
    return true;
}

// Wraps the content key for this recipient. The order matters: load the wrap cipher, create the
// empty originator key, let the key type's envelope step work on both, then set the peer, derive
// and wrap.
int kvrl_cms_RecipientInfo_kari_encrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri) noexcept {
    if (ri->type != kCmsRecipKari) {
        raise_not_kari();
        return false;
    }
    CMS_KeyAgreeRecipientInfo *kari = ri->d.kari;
    CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms);
    if (ec == nullptr || !kvrl_cms_RecipientInfo_wrap_init(ri, ec->cipher)) {
        return false;
    }
    CMS_OriginatorIdentifierOrKey *oik = kari->originator;
    // -1 means no originator has been chosen, which is the ephemeral case. A certificate
    // originator has set 0 or 1 by now and is refused. A first run leaves 2 behind, so a second
    // call on the same recipient is refused as well.
    if (oik->type != -1) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_ERROR_UNSUPPORTED_STATIC_KEY_AGREEMENT);
        return false;
    }
    oik->d.originatorKey = reinterpret_cast<CMS_OriginatorPublicKey *>(ASN1_item_new(CMS_OriginatorPublicKey_it()));
    if (oik->d.originatorKey == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return false;
    }
    oik->type = 2;
    if (!kvrl_cms_env_asn1_ctrl(ri, 0)) {
        return false;
    }
    for (int i = 0; i < KOVREL_sk_count(kari->recipientEncryptedKeys); ++i) {
        auto *rek = static_cast<CMS_RecipientEncryptedKey *>(KOVREL_sk_get(kari->recipientEncryptedKeys, i));
        // kari_crypt clears pctx, so a second entry would fail this test. kari_init adds exactly
        // one entry per recipient, which is all that one derivation context can serve.
        if (kari->pctx == nullptr || EVP_PKEY_derive_set_peer_ex(kari->pctx, rek->pkey, 1) <= 0) {
            return false;
        }
        unsigned char *out = nullptr;
        size_t outlen = 0;
        if (!kari_crypt(kari, &out, &outlen, ec->key, ec->keylen, true)) {
            return false;
        }
        // Hands the buffer over to encryptedKey, so it is not freed here. The cast is sound
        // because outlen came from a positive int.
        ASN1_STRING_set0(rek->encryptedKey, out, static_cast<int>(outlen));
    }
    return true;
}

}  // namespace kvrl::cms

extern "C" {

// Either output may be null if it is not wanted. The pointers lead into the recipient and must not
// be freed by the caller.
int CMS_RecipientInfo_kari_get0_alg(CMS_RecipientInfo *ri, X509_ALGOR **palg, ASN1_OCTET_STRING **pukm) {
    if (ri->type != kCmsRecipKari) {
        kvrl::cms::raise_not_kari();
        return 0;
    }
    if (palg != nullptr) {
        *palg = ri->d.kari->keyEncryptionAlgorithm;
    }
    if (pukm != nullptr) {
        *pukm = ri->d.kari->ukm;
    }
    return 1;
}

KOVREL_SK *CMS_RecipientInfo_kari_get0_reks(CMS_RecipientInfo *ri) {
    if (ri->type != kCmsRecipKari) {
        kvrl::cms::raise_not_kari();
        return nullptr;
    }
    return ri->d.kari->recipientEncryptedKeys;
}

int CMS_RecipientInfo_kari_get0_orig_id(CMS_RecipientInfo *ri, X509_ALGOR **pubalg, ASN1_BIT_STRING **pubkey,
                                        ASN1_OCTET_STRING **keyid, X509_NAME **issuer, ASN1_INTEGER **sno) {
    if (ri->type != kCmsRecipKari) {
        kvrl::cms::raise_not_kari();
        return 0;
    }
    // All requested outputs are cleared first, so the caller can tell the originator's form from
    // which ones come back non-null, and nothing stale survives the failure return.
    for (void **p :
         {reinterpret_cast<void **>(pubalg), reinterpret_cast<void **>(pubkey), reinterpret_cast<void **>(keyid),
          reinterpret_cast<void **>(issuer), reinterpret_cast<void **>(sno)}) {
        if (p != nullptr) {
            *p = nullptr;
        }
    }
    const CMS_OriginatorIdentifierOrKey *oik = ri->d.kari->originator;
    // 0 is issuer and serial number, 1 a subject key identifier, 2 the originator's public key
    // itself. Any other value, such as the -1 of an originator not yet chosen, gives 0.
    switch (oik->type) {
    case 0:
        if (issuer != nullptr) {
            *issuer = oik->d.issuerAndSerialNumber->issuer;
        }
        if (sno != nullptr) {
            *sno = oik->d.issuerAndSerialNumber->serialNumber;
        }
        return 1;
    case 1:
        if (keyid != nullptr) {
            *keyid = oik->d.subjectKeyIdentifier;
        }
        return 1;
    case 2:
        if (pubalg != nullptr) {
            *pubalg = oik->d.originatorKey->algorithm;
        }
        if (pubkey != nullptr) {
            *pubkey = oik->d.originatorKey->publicKey;
        }
        return 1;
    default:
        return 0;
    }
}

// Returns 0 on a match, -1 on none and -2 for the wrong kind of recipient. An originator given as
// a bare public key carries no certificate identifier, so it gives -1 whatever the certificate.
int CMS_RecipientInfo_kari_orig_id_cmp(CMS_RecipientInfo *ri, X509 *cert) {
    if (ri->type != kCmsRecipKari) {
        kvrl::cms::raise_not_kari();
        return -2;
    }
    const CMS_OriginatorIdentifierOrKey *oik = ri->d.kari->originator;
    if (oik->type == 0) {
        // A stack view over the recipient's own identifier, made so the signer comparison can be
        // reused. It owns nothing and must not be freed.
        CMS_SignerIdentifier sid{};
        sid.type = CMS_SIGNERINFO_ISSUER_SERIAL;
        sid.d.issuerAndSerialNumber = oik->d.issuerAndSerialNumber;
        return kvrl_cms_SignerIdentifier_cert_cmp(&sid, cert) == 0 ? 0 : -1;
    }
    if (oik->type == 1) {
        CMS_SignerIdentifier sid{};
        sid.type = CMS_SIGNERINFO_KEYIDENTIFIER;
        sid.d.subjectKeyIdentifier = oik->d.subjectKeyIdentifier;
        return kvrl_cms_SignerIdentifier_cert_cmp(&sid, cert) == 0 ? 0 : -1;
    }
    return -1;
}

// Prepares one derivation, replacing any earlier context. Call it again before each decryption
// attempt, since kari_crypt uses the context up. A null pk just discards the current one and
// counts as success.
int CMS_RecipientInfo_kari_set0_pkey_and_peer(CMS_RecipientInfo *ri, EVP_PKEY *pk, X509 *peer) {
    if (ri->type != kCmsRecipKari) {
        kvrl::cms::raise_not_kari();
        return 0;
    }
    CMS_KeyAgreeRecipientInfo *kari = ri->d.kari;
    EVP_PKEY_CTX_release(kari->pctx);
    kari->pctx = nullptr;
    if (pk == nullptr) {
        return 1;
    }
    kari->pctx = kvrl::cms::derive_ctx_for(pk, kari->cms_ctx);
    if (kari->pctx == nullptr) {
        return 0;
    }
    if (peer != nullptr) {
        EVP_PKEY *pub = X509_get0_pkey(peer);
        if (pub == nullptr || EVP_PKEY_derive_set_peer_ex(kari->pctx, pub, 1) <= 0) {
            // A context without its peer is not left behind, so after a failure pctx is null and a
            // decryption attempt fails cleanly in kari_crypt.
            EVP_PKEY_CTX_release(kari->pctx);
            kari->pctx = nullptr;
            return 0;
        }
    }
    return 1;
}

int CMS_RecipientInfo_kari_set0_pkey(CMS_RecipientInfo *ri, EVP_PKEY *pk) {
    return CMS_RecipientInfo_kari_set0_pkey_and_peer(ri, pk, nullptr);
}

EVP_CIPHER_CTX *CMS_RecipientInfo_kari_get0_ctx(CMS_RecipientInfo *ri) {
    return ri->type == kCmsRecipKari ? ri->d.kari->ctx : nullptr;
}

// Needs the private key set beforehand with one of the set0_pkey calls. rek should be the entry
// that matches that key, found through get0_reks and CMS_RecipientEncryptedKey_cert_cmp.
int CMS_RecipientInfo_kari_decrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri, CMS_RecipientEncryptedKey *rek) {
    if (ri->type != kCmsRecipKari) {
        kvrl::cms::raise_not_kari();
        return 0;
    }
    CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms);
    // The envelope step with 1 prepares the recipient for decryption, and has to come before
    // kari_crypt, which reads the KEK length from the wrap context.
    if (ec == nullptr || rek == nullptr || !kvrl_cms_env_asn1_ctrl(ri, 1)) {
        return 0;
    }
    unsigned char *out = nullptr;
    size_t outlen = 0;
    if (!kvrl::cms::kari_crypt(ri->d.kari, &out, &outlen, rek->encryptedKey->data,
                               static_cast<size_t>(rek->encryptedKey->length), false)) {
        return 0;
    }
    // The old content key is wiped only once the new one is in hand, so a failed attempt leaves ec
    // as it was. ec then owns out.
    kvrl::cms::wipe_key(&ec->key, &ec->keylen);
    ec->key = out;
    ec->keylen = outlen;
    return 1;
}

// Fills the outputs that belong to the identifier's form and nulls the others the caller asked
// for. An identifier of neither form returns 0 with the outputs untouched. The pointers stay owned
// by rek.
int CMS_RecipientEncryptedKey_get0_id(CMS_RecipientEncryptedKey *rek, ASN1_OCTET_STRING **keyid,
                                      ASN1_GENERALIZEDTIME **tm, CMS_OtherKeyAttribute **other, X509_NAME **issuer,
                                      ASN1_INTEGER **sno) {
    const CMS_KeyAgreeRecipientIdentifier *rid = rek->rid;
    if (rid->type == 0) {
        if (issuer != nullptr) {
            *issuer = rid->d.issuerAndSerialNumber->issuer;
        }
        if (sno != nullptr) {
            *sno = rid->d.issuerAndSerialNumber->serialNumber;
        }
        if (keyid != nullptr) {
            *keyid = nullptr;
        }
        if (tm != nullptr) {
            *tm = nullptr;
        }
        if (other != nullptr) {
            *other = nullptr;
        }
        return 1;
    }
    if (rid->type == 1) {
        if (keyid != nullptr) {
            *keyid = rid->d.rKeyId->subjectKeyIdentifier;
        }
        if (tm != nullptr) {
            *tm = rid->d.rKeyId->date;
        }
        if (other != nullptr) {
            *other = rid->d.rKeyId->other;
        }
        if (issuer != nullptr) {
            *issuer = nullptr;
        }
        if (sno != nullptr) {
            *sno = nullptr;
        }
        return 1;
    }
    return 0;
}

// Returns 0 when the entry is addressed to this certificate and -1 otherwise, also for an
// identifier of unknown form. Callers walk the recipient's entries with it to find their own.
int CMS_RecipientEncryptedKey_cert_cmp(CMS_RecipientEncryptedKey *rek, X509 *cert) {
    const CMS_KeyAgreeRecipientIdentifier *rid = rek->rid;
    CMS_SignerIdentifier sid{};
    if (rid->type == 0) {
        sid.type = CMS_SIGNERINFO_ISSUER_SERIAL;
        sid.d.issuerAndSerialNumber = rid->d.issuerAndSerialNumber;
    } else if (rid->type == 1) {
        sid.type = CMS_SIGNERINFO_KEYIDENTIFIER;
        sid.d.subjectKeyIdentifier = rid->d.rKeyId->subjectKeyIdentifier;
    } else {
        return -1;
    }
    return kvrl_cms_SignerIdentifier_cert_cmp(&sid, cert) == 0 ? 0 : -1;
}

}  // extern "C"
