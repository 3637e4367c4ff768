// The content cipher of every encrypted CMS content (EncryptedData,
// EnvelopedData, AuthEnvelopedData): one cipher filter BIO set up from an
// EncryptedContentInfo, with the content key and IV made here when
// encrypting and the algorithm parameters (IV, the AEAD nonce and tag)
// read when decrypting; and the two EncryptedData steps.
//
// CT: a content key that a recipient step left missing or of the wrong
// length is replaced by a random one without any report (unless the
// caller asked for CMS_DEBUG_DECRYPT), so a wrong recipient key shows only
// as a failed padding or tag check at the end of the content.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/evp.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace kvrl::cms {

void wipe_key(unsigned char **key, size_t *keylen) noexcept {
    if (*key != nullptr) {
        KVRL_CLEAR_FREE(*key, *keylen);
    }
    *key = nullptr;
    *keylen = 0;
}

namespace {

KVRL_LIB_CTX *libctx_of(const CMS_CTX *ctx) noexcept { return ctx != nullptr ? ctx->libctx : nullptr; }
const char *propq_of(const CMS_CTX *ctx) noexcept { return ctx != nullptr ? ctx->propq : nullptr; }

bool is_aead(const EVP_CIPHER *c) noexcept { return (EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0; }

// The cipher of the set-up: the creator's when encrypting, else the one
// the content-encryption OID names, fetched in the message's context with
// the built-in descriptor as fallback.  Lookup errors of a fallback that
// works leave no trace.
const EVP_CIPHER *choose_cipher(CMS_EncryptedContentInfo *ec, const CMS_CTX *ctx, bool enc,
                                kvrl::own::Cipher &fetched) noexcept {
    ERR_place_mark();
    const EVP_CIPHER *desc = nullptr;
    char name[50];
    const char *fetch_name = nullptr;
    if (enc) {
        desc = ec->cipher;
        fetch_name = EVP_CIPHER_get0_name(desc);
    } else {
        const int nid = OBJ_obj2nid(ec->contentEncryptionAlgorithm->algorithm);
        desc = nid != NID_UNDEF ? EVP_get_cipherbyname(OBJ_nid2sn(nid)) : nullptr;
        if (desc != nullptr) {
            fetch_name = EVP_CIPHER_get0_name(desc);
        } else if (OBJ_obj2txt(name, sizeof(name), ec->contentEncryptionAlgorithm->algorithm, 1) > 0) {
            fetch_name = name;
        }
    }
    if (fetch_name != nullptr) {
        fetched.reset(EVP_CIPHER_fetch(libctx_of(ctx), fetch_name, propq_of(ctx)));
    }
    const EVP_CIPHER *use = fetched != nullptr ? fetched.get() : desc;
    if (use == nullptr) {
        ERR_drop_last_mark();
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNKNOWN_CIPHER);
        return nullptr;
    }
    ERR_unwind_to_mark();
    return use;
}

struct Setup {
    CMS_EncryptedContentInfo *ec;
    const CMS_CTX *ctx;
    bool auth;
    bool enc;
    EVP_CIPHER_CTX *cctx = nullptr;
    unsigned char *tkey = nullptr;  // the random key
    size_t tkeylen = 0;
    bool generated = false;  // the record's key was made here while encrypting
};

// Steps 3 to 10 of the set-up on the BIO's context.
bool run_setup(Setup &s) noexcept {
    CMS_EncryptedContentInfo *ec = s.ec;
    X509_ALGOR *calg = ec->contentEncryptionAlgorithm;
    kvrl::own::Cipher fetched;
    const EVP_CIPHER *use = choose_cipher(ec, s.ctx, s.enc, fetched);
    if (s.enc && ec->key != nullptr) {
        // A caller's key (EncryptedData): a later set-up of the record decrypts.
        ec->cipher = nullptr;
    }
    if (use == nullptr) {
        return false;
    }
    if (EVP_CipherInit_ex(s.cctx, use, nullptr, nullptr, nullptr, s.enc ? 1 : 0) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CIPHER_INITIALISATION_ERROR);
        return false;
    }
    const EVP_CIPHER *cipher = EVP_CIPHER_CTX_get0_cipher(s.cctx);
    const bool aead = is_aead(cipher);
    unsigned char iv[EVP_MAX_IV_LENGTH];
    int ivlen = 0;
    const unsigned char *piv = nullptr;
    if (s.enc) {
        ASN1_OBJECT *obj = OBJ_nid2obj(EVP_CIPHER_get_type(cipher));
        if (obj == nullptr || OBJ_length(obj) == 0) {
            ASN1_OBJECT_free(obj);
            obj = OBJ_txt2obj(EVP_CIPHER_get0_name(cipher), 0);
        }
        if (obj == nullptr || OBJ_length(obj) == 0) {
            ASN1_OBJECT_free(obj);
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_CONTENT_ENCRYPTION_ALGORITHM);
            return false;
        }
        ASN1_OBJECT_free(calg->algorithm);
        calg->algorithm = obj;
        ivlen = EVP_CIPHER_CTX_get_iv_length(s.cctx);
        if (ivlen > static_cast<int>(sizeof(iv))) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
            return false;
        }
        if (ivlen > 0) {
            if (RAND_bytes_ex(libctx_of(s.ctx), iv, static_cast<size_t>(ivlen), 0) <= 0) {
                return false;
            }
            piv = iv;
        }
    } else {
        if (aead) {
            // The GCM nonce (RFC 5084 section 3.2) or,
            // for an AEAD without one, the IV installed into the context.
            evp_cipher_aead_asn1_params ap{};
            if (evp_cipher_asn1_to_param_ex(s.cctx, calg->parameter, &ap) <= 0 ||
                (ap.iv_len > 0 && ap.iv_len != EVP_CIPHER_CTX_get_iv_length(s.cctx) &&
                 EVP_CIPHER_CTX_ctrl(s.cctx, EVP_CTRL_AEAD_SET_IVLEN, ap.iv_len, nullptr) <= 0)) {
                KVRL_RAISE(ERR_LIB_CMS, CMS_R_CIPHER_PARAMETER_INITIALISATION_ERROR);
                return false;
            }
            if (ap.iv_len > 0) {
                std::memcpy(iv, ap.iv, static_cast<size_t>(ap.iv_len));
                ivlen = ap.iv_len;
                piv = iv;
            }
        } else if (EVP_CIPHER_asn1_to_param(s.cctx, calg->parameter) <= 0) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_CIPHER_PARAMETER_INITIALISATION_ERROR);
            return false;
        }
        if (aead && !s.auth) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_CIPHER_AEAD_IN_ENVELOPED_DATA);
            return false;
        }
        if (aead && (ec->taglen < 4 || ec->taglen > 16 || ec->tag == nullptr ||
                     EVP_CIPHER_CTX_ctrl(s.cctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(ec->taglen), ec->tag) <= 0)) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_CIPHER_AEAD_SET_TAG_ERROR);
            return false;
        }
        if (!aead && s.auth) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_CONTENT_ENCRYPTION_ALGORITHM);
            return false;
        }
    }
    const int klen = EVP_CIPHER_CTX_get_key_length(s.cctx);
    if (klen <= 0) {
        return false;
    }
    if (!s.enc || ec->key == nullptr) {
        s.tkeylen = static_cast<size_t>(klen);
        s.tkey = static_cast<unsigned char *>(KVRL_MALLOC(s.tkeylen));
        if (s.tkey == nullptr || EVP_CIPHER_CTX_rand_key(s.cctx, s.tkey) <= 0) {
            return false;
        }
        if (ec->key == nullptr) {
            ec->key = s.tkey;
            ec->keylen = s.tkeylen;
            s.tkey = nullptr;
            s.tkeylen = 0;
            if (s.enc) {
                s.generated = true;
            } else {
                ERR_clear_all();
            }
        }
    }
    if (ec->keylen != static_cast<size_t>(klen)) {
        if (EVP_CIPHER_CTX_set_key_length(s.cctx, static_cast<int>(ec->keylen)) <= 0) {
            if (s.enc || ec->debug) {
                KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_KEY_LENGTH);
                return false;
            }
            // A recipient's key that does not fit: the random one takes
            // its place, and nothing tells the two apart.
            wipe_key(&ec->key, &ec->keylen);
            ec->key = s.tkey;
            ec->keylen = s.tkeylen;
            s.tkey = nullptr;
            s.tkeylen = 0;
            ERR_clear_all();
        }
    }
    if (EVP_CipherInit_ex(s.cctx, nullptr, nullptr, ec->key, piv, s.enc ? 1 : 0) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CIPHER_INITIALISATION_ERROR);
        return false;
    }
    if (s.enc) {
        ASN1_TYPE *param = ASN1_TYPE_new();
        if (param == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
            return false;
        }
        ASN1_TYPE_free(calg->parameter);
        calg->parameter = param;
        evp_cipher_aead_asn1_params ap{};
        if (aead) {
            if (ivlen > static_cast<int>(sizeof ap.iv)) {
                KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
                return false;
            }
            const int taglen = EVP_CIPHER_CTX_get_tag_length(s.cctx);
            if (taglen <= 0) {
                return false;
            }
            std::memcpy(ap.iv, iv, static_cast<size_t>(ivlen));
            ap.iv_len = ivlen;
            ap.tag_len = taglen;
        }
        if (evp_cipher_param_to_asn1_ex(s.cctx, param, aead ? &ap : nullptr) <= 0) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_CIPHER_PARAMETER_INITIALISATION_ERROR);
            return false;
        }
        if (param->type == V_ASN1_UNDEF) {
            ASN1_TYPE_free(param);
            calg->parameter = nullptr;
        }
    }
    return true;
}

}  // namespace
}  // namespace kvrl::cms

using namespace kvrl::cms;

BIO *kvrl_cms_EncryptedContent_init_bio(CMS_EncryptedContentInfo *ec, const CMS_CTX *ctx, int authenticated) {
    kvrl::own::Bio b(BIO_new(BIO_f_cipher()));
    if (b == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_BIO_LIB);
        return nullptr;
    }
    Setup s{ec, ctx, authenticated != 0, ec->cipher != nullptr};
    BIO_ctrl(b.get(), BIO_C_GET_CIPHER_CTX, 0, &s.cctx);
    const bool ok = s.cctx != nullptr && run_setup(s);
    if (!(ok && s.generated)) {
        wipe_key(&ec->key, &ec->keylen);
    }
    wipe_key(&s.tkey, &s.tkeylen);
    if (!ok) {
        return nullptr;
    }
    return b.release();
}

int kvrl_cms_EncryptedContent_init(CMS_EncryptedContentInfo *ec, const EVP_CIPHER *cipher, const unsigned char *key,
                                   size_t keylen, const CMS_CTX *) {
    ec->cipher = cipher;
    if (key != nullptr) {
        auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(keylen));
        if (copy == nullptr) {
            return 0;
        }
        std::memcpy(copy, key, keylen);
        wipe_key(&ec->key, &ec->keylen);
        ec->key = copy;
    }
    ec->keylen = keylen;
    if (cipher != nullptr) {
        ASN1_OBJECT_free(ec->contentType);
        ec->contentType = OBJ_nid2obj(NID_pkcs7_data);
    }
    return 1;
}

BIO *kvrl_cms_EncryptedData_init_bio(CMS_ContentInfo *cms) {
    CMS_EncryptedData *enc = cms->d.encryptedData;
    if (enc == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CONTENT_NOT_FOUND);
        return nullptr;
    }
    if (enc->encryptedContentInfo->cipher != nullptr && enc->unprotectedAttrs != nullptr) {
        enc->version = 2;
    }
    return kvrl_cms_EncryptedContent_init_bio(enc->encryptedContentInfo, &cms->ctx, 0);
}

extern "C" {

int CMS_EncryptedData_set1_key(CMS_ContentInfo *cms, const EVP_CIPHER *ciph, const unsigned char *key, size_t keylen) {
    if (key == nullptr || keylen == 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_KEY);
        return 0;
    }
    if (ciph != nullptr) {
        if ((EVP_CIPHER_get_flags(ciph) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_CONTENT_ENCRYPTION_ALGORITHM);
            return 0;
        }
        auto *enc = reinterpret_cast<CMS_EncryptedData *>(ASN1_item_new(CMS_EncryptedData_it()));
        if (enc == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
            return 0;
        }
        // Whatever content the object held goes, but only once its
        // replacement exists: a refused allocation leaves the object whole.
        kvrl::cms::release_content(cms);
        ASN1_OBJECT_free(cms->contentType);
        cms->contentType = OBJ_nid2obj(NID_pkcs7_encryptedData);
        cms->d.encryptedData = enc;
        enc->version = 0;
        return kvrl_cms_EncryptedContent_init(enc->encryptedContentInfo, ciph, key, keylen, &cms->ctx);
    }
    if (OBJ_obj2nid(cms->contentType) != NID_pkcs7_encryptedData || cms->d.encryptedData == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_ENCRYPTED_DATA);
        return 0;
    }
    return kvrl_cms_EncryptedContent_init(cms->d.encryptedData->encryptedContentInfo, nullptr, key, keylen, &cms->ctx);
}

}  // extern "C"
