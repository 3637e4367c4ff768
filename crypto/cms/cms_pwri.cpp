// Password recipients (RFC 3211, RFC 5652 section 6.2.4): the content key
// wrapped under a key-encryption key that PBKDF2 derives from a password,
// with id-alg-PWRI-KEK: a length byte, three check bytes (the first key
// bytes complemented), the key and random padding to whole blocks,
// encrypted twice in CBC mode.
//
// CT: a wrong password is caught by the check bytes and the length byte
// alone, combined into one verdict.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>
#include <kovrel/x509.h>

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <climits>
#include <cstring>

namespace kvrl::cms {

namespace {

KVRL_LIB_CTX *libctx_of(const CMS_CTX *ctx) noexcept { return ctx != nullptr ? ctx->libctx : nullptr; }
const char *propq_of(const CMS_CTX *ctx) noexcept { return ctx != nullptr ? ctx->propq : nullptr; }

// The wrapped length of an n-byte key under b-byte blocks: whole blocks
// holding n + 4 bytes, at least two; 0 when it cannot be wrapped.  A short
// key is padded up to the two blocks the unwrap needs rather than refused
// (RFC 3211 section 2.3.1): a 5-byte key under AES wraps to 32 bytes.
size_t wrapped_length(size_t n, size_t b) noexcept {
    // The check bytes complement the first three key bytes: a shorter key
    // would wrap into something no unwrap accepts.
    if (n < 3 || n > 255 || b == 0) {
        return 0;
    }
    const size_t len = b * ((n + b + 3) / b);
    return len < 2 * b ? 2 * b : len;
}

// RFC 3211 section 2.3.2: the outer CBC layer is undone from its last two
// blocks, which give the inner layer's chaining value; then the whole.
bool kek_unwrap(unsigned char *out, size_t *outlen, const unsigned char *in, size_t inlen,
                EVP_CIPHER_CTX *ctx) noexcept {
    const int bl = EVP_CIPHER_CTX_get_block_size(ctx);
    if (bl < 4 || inlen < 2 * static_cast<size_t>(bl) || inlen > INT_MAX || inlen % static_cast<size_t>(bl) != 0) {
        return false;
    }
    const size_t b = static_cast<size_t>(bl);
    auto *tmp = static_cast<unsigned char *>(KVRL_MALLOC(inlen));
    if (tmp == nullptr) {
        return false;
    }
    unsigned char oiv[EVP_MAX_IV_LENGTH];
    const int ivlen = EVP_CIPHER_CTX_get_iv_length(ctx);
    if (ivlen < 0 || ivlen > EVP_MAX_IV_LENGTH ||
        (ivlen > 0 && EVP_CIPHER_CTX_get_original_iv(ctx, oiv, static_cast<size_t>(ivlen)) <= 0)) {
        KVRL_FREE(tmp);
        return false;
    }
    int outl = 0;
    bool ok = EVP_DecryptUpdate(ctx, tmp + inlen - 2 * b, &outl, in + inlen - 2 * b, static_cast<int>(2 * b)) > 0 &&
              EVP_DecryptUpdate(ctx, tmp, &outl, tmp + inlen - b, static_cast<int>(b)) > 0 &&
              EVP_DecryptUpdate(ctx, tmp, &outl, in, static_cast<int>(inlen - b)) > 0 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, ivlen > 0 ? oiv : nullptr) > 0 &&
              EVP_DecryptUpdate(ctx, tmp, &outl, tmp, static_cast<int>(inlen)) > 0;
    if (ok) {
        using kvrl::ct::Mask;
        const unsigned check = (tmp[1] ^ tmp[4]) & (tmp[2] ^ tmp[5]) & (tmp[3] ^ tmp[6]);
        const Mask<size_t> good =
            Mask<size_t>::equal(check, 0xFF) & ~Mask<size_t>::less(inlen, static_cast<size_t>(tmp[0]) + 4);
        ok = good.as_bool();
    }
    if (ok) {
        // A key that passed its check is the content key, whose length the
        // content cipher makes public anyway.
        *outlen = kvrl::ct::declassify(static_cast<size_t>(tmp[0]));
        std::memcpy(out, tmp + 4, *outlen);
    }
    KVRL_CLEAR_FREE(tmp, inlen);
    return ok;
}

// RFC 3211 section 2.3.1: format, then encrypt twice, the second pass
// continuing the first's CBC chain.
bool kek_wrap(unsigned char *out, size_t outlen, const unsigned char *in, size_t inlen, EVP_CIPHER_CTX *ctx,
              const CMS_CTX *cms_ctx) noexcept {
    out[0] = static_cast<unsigned char>(inlen);
    out[1] = static_cast<unsigned char>(in[0] ^ 0xFF);
    out[2] = static_cast<unsigned char>(in[1] ^ 0xFF);
    out[3] = static_cast<unsigned char>(in[2] ^ 0xFF);
    std::memcpy(out + 4, in, inlen);
    if (outlen > inlen + 4 && RAND_bytes_ex(libctx_of(cms_ctx), out + 4 + inlen, outlen - 4 - inlen, 0) <= 0) {
        return false;
    }
    int outl = 0;
    return EVP_EncryptUpdate(ctx, out, &outl, out, static_cast<int>(outlen)) > 0 &&
           EVP_EncryptUpdate(ctx, out, &outl, out, static_cast<int>(outlen)) > 0;
}

}  // namespace

int kvrl_cms_RecipientInfo_pwri_crypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri, int enc) noexcept {
    CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms);
    if (ec == nullptr) {
        return false;
    }
    CMS_PasswordRecipientInfo *pwri = ri->d.pwri;
    if (pwri->pass == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_PASSWORD);
        return false;
    }
    const X509_ALGOR *algtmp = pwri->keyEncryptionAlgorithm;
    if (algtmp == nullptr || OBJ_obj2nid(algtmp->algorithm) != NID_id_alg_PWRI_KEK) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_KEY_ENCRYPTION_ALGORITHM);
        return false;
    }
    kvrl::own::Algor kekalg(static_cast<X509_ALGOR *>(ASN1_TYPE_unpack_sequence(X509_ALGOR_it(), algtmp->parameter)));
    if (kekalg == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_KEY_ENCRYPTION_PARAMETER);
        return false;
    }
    char name[50];
    kvrl::own::Cipher kekcipher;
    if (OBJ_obj2txt(name, sizeof(name), kekalg->algorithm, 0) > 0) {
        kekcipher.reset(EVP_CIPHER_fetch(libctx_of(pwri->cms_ctx), name, propq_of(pwri->cms_ctx)));
    }
    if (kekcipher == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNKNOWN_CIPHER);
        return false;
    }
    kvrl::own::CipherCtx kekctx(EVP_CIPHER_CTX_new());
    if (kekctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
        return false;
    }
    if (EVP_CipherInit_ex(kekctx.get(), kekcipher.get(), nullptr, nullptr, nullptr, enc ? 1 : 0) <= 0 ||
        EVP_CIPHER_CTX_set_padding(kekctx.get(), 0) <= 0 ||
        EVP_CIPHER_asn1_to_param(kekctx.get(), kekalg->parameter) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CIPHER_PARAMETER_INITIALISATION_ERROR);
        return false;
    }
    X509_ALGOR *kdf = pwri->keyDerivationAlgorithm;
    if (kdf == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CMS, CMS_R_INVALID_KEY_ENCRYPTION_PARAMETER, "Missing KeyDerivationAlgorithm");
        return false;
    }
    if (pwri->passlen > INT_MAX ||
        EVP_PBE_CipherInit_ex(kdf->algorithm, reinterpret_cast<const char *>(pwri->pass),
                              static_cast<int>(pwri->passlen), kdf->parameter, kekctx.get(), enc ? 1 : 0,
                              libctx_of(pwri->cms_ctx), propq_of(pwri->cms_ctx)) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
        return false;
    }
    if (enc) {
        size_t keylen = wrapped_length(ec->keylen, static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(kekctx.get())));
        if (keylen == 0 || ec->keylen == 0) {
            return false;
        }
        auto *key = static_cast<unsigned char *>(KVRL_MALLOC(keylen));
        if (key == nullptr) {
            return false;
        }
        if (!kek_wrap(key, keylen, ec->key, ec->keylen, kekctx.get(), pwri->cms_ctx)) {
            wipe_key(&key, &keylen);
            return false;
        }
        ASN1_STRING_set0(pwri->encryptedKey, key, static_cast<int>(keylen));
        return true;
    }
    size_t cap = static_cast<size_t>(pwri->encryptedKey->length);
    auto *key = static_cast<unsigned char *>(KVRL_MALLOC(cap > 0 ? cap : 1));
    if (key == nullptr) {
        return false;
    }
    size_t keylen = 0;
    if (!kek_unwrap(key, &keylen, pwri->encryptedKey->data, cap, kekctx.get())) {
        KVRL_CLEAR_FREE(key, cap > 0 ? cap : 1);
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNWRAP_FAILURE);
        return false;
    }
    wipe_key(&ec->key, &ec->keylen);
    ec->key = key;
    ec->keylen = keylen;
    if (cap > keylen) {
        KOVREL_mem_wipe(key + keylen, cap - keylen);
    }
    return true;
}

}  // namespace kvrl::cms

extern "C" {

int CMS_RecipientInfo_set0_password(CMS_RecipientInfo *ri, unsigned char *pass, int passlen) {
    if (ri->type != kCmsRecipPwri) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_PWRI);
        return 0;
    }
    if (pass != nullptr && passlen < 0) {
        passlen = static_cast<int>(std::strlen(reinterpret_cast<const char *>(pass)));
    }
    ri->d.pwri->pass = pass;
    ri->d.pwri->passlen = passlen > 0 ? static_cast<size_t>(passlen) : 0;
    return 1;
}

CMS_RecipientInfo *CMS_add0_recipient_password(CMS_ContentInfo *cms, int iter, int wrap_nid, int pbe_nid,
                                               unsigned char *pass, int passlen, const EVP_CIPHER *kekciph) {
    (void)pbe_nid;
    KOVREL_SK **ris = kvrl::cms::recipient_list(cms);
    CMS_EncryptedContentInfo *ec = ris != nullptr ? kvrl_cms_get0_encrypted_content(cms) : nullptr;
    if (ec == nullptr) {
        return nullptr;
    }
    if (wrap_nid <= 0) {
        wrap_nid = NID_id_alg_PWRI_KEK;
    }
    if (kekciph == nullptr) {
        kekciph = ec->cipher;
    }
    if (kekciph == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_CIPHER);
        return nullptr;
    }
    if ((EVP_CIPHER_get_flags(kekciph) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_KEK_ALGORITHM);
        return nullptr;
    }
    if (wrap_nid != NID_id_alg_PWRI_KEK) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_KEY_ENCRYPTION_ALGORITHM);
        return nullptr;
    }
    // The KEK cipher's identifier, with a fresh IV.
    kvrl::own::Algor encalg(X509_ALGOR_new());
    kvrl::own::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (encalg == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx.get(), kekciph, nullptr, nullptr, nullptr) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
        return nullptr;
    }
    const int ivlen = EVP_CIPHER_CTX_get_iv_length(ctx.get());
    if (ivlen < 0 || ivlen > EVP_MAX_IV_LENGTH) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
        return nullptr;
    }
    if (ivlen > 0) {
        unsigned char iv[EVP_MAX_IV_LENGTH];
        if (RAND_bytes_ex(cms->ctx.libctx, iv, static_cast<size_t>(ivlen), 0) <= 0) {
            return nullptr;
        }
        if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) <= 0) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
            return nullptr;
        }
        encalg->parameter = ASN1_TYPE_new();
        if (encalg->parameter == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
            return nullptr;
        }
        if (EVP_CIPHER_param_to_asn1(ctx.get(), encalg->parameter) <= 0) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_CIPHER_PARAMETER_INITIALISATION_ERROR);
            return nullptr;
        }
    }
    ASN1_OBJECT_free(encalg->algorithm);
    encalg->algorithm = OBJ_nid2obj(EVP_CIPHER_get_type(EVP_CIPHER_CTX_get0_cipher(ctx.get())));
    ctx.reset();

    kvrl::Owned<CMS_RecipientInfo, kvrl::cms::free_recipient> ri(
        reinterpret_cast<CMS_RecipientInfo *>(ASN1_item_new(CMS_RecipientInfo_it())));
    auto *pwri = ri != nullptr
                     ? reinterpret_cast<CMS_PasswordRecipientInfo *>(ASN1_item_new(CMS_PasswordRecipientInfo_it()))
                     : nullptr;
    if (pwri == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    ri->d.pwri = pwri;
    ri->encoded_type = kCmsRecipPwri;
    ri->type = kCmsRecipPwri;
    pwri->cms_ctx = &cms->ctx;
    ASN1_TYPE *param = ASN1_TYPE_pack_sequence(X509_ALGOR_it(), encalg.get(), nullptr);
    if (param == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    ASN1_OBJECT_free(pwri->keyEncryptionAlgorithm->algorithm);
    pwri->keyEncryptionAlgorithm->algorithm = OBJ_nid2obj(NID_id_alg_PWRI_KEK);
    ASN1_TYPE_free(pwri->keyEncryptionAlgorithm->parameter);
    pwri->keyEncryptionAlgorithm->parameter = param;
    pwri->keyDerivationAlgorithm = PKCS5_pbkdf2_set_ex(iter, nullptr, 0, -1, -1, cms->ctx.libctx);
    if (pwri->keyDerivationAlgorithm == nullptr) {
        return nullptr;
    }
    if (*ris == nullptr && (*ris = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    if (KOVREL_sk_append(*ris, ri.get()) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    // Nothing fails from here on: the password moves in.
    pwri->version = 0;
    CMS_RecipientInfo_set0_password(ri.get(), pass, passlen);
    return ri.release();
}

int CMS_decrypt_set1_password(CMS_ContentInfo *cms, unsigned char *pass, int passlen) {
    KOVREL_SK **list = kvrl::cms::recipient_list(cms);
    CMS_EncryptedContentInfo *ec = list != nullptr ? kvrl_cms_get0_encrypted_content(cms) : nullptr;
    if (ec == nullptr) {
        return 0;
    }
    kvrl::cms::wipe_key(&ec->key, &ec->keylen);
    bool tried = false;
    // Recipients the password did not open before the one it did leave no
    // errors behind a success; a failure keeps them all.
    kvrl::err::Mark attempts;
    for (int i = 0; i < KOVREL_sk_count(*list); ++i) {
        auto *ri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(*list, i));
        if (ri->type != kCmsRecipPwri) {
            continue;
        }
        tried = true;
        // The caller's password is lent to the recipient for this attempt
        // only; a password the recipient owns stays its own.
        unsigned char *own = ri->d.pwri->pass;
        const size_t ownlen = ri->d.pwri->passlen;
        CMS_RecipientInfo_set0_password(ri, pass, passlen);
        const int r = CMS_RecipientInfo_decrypt(cms, ri);
        ri->d.pwri->pass = own;
        ri->d.pwri->passlen = ownlen;
        if (r > 0) {
            attempts.unwind();
            return 1;
        }
    }
    attempts.keep();
    if (!tried) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_MATCHING_RECIPIENT);
    }
    return 0;
}

}  // extern "C"
