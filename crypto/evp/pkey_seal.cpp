// Compositions of the key operations with the symmetric envelope: sealing
// (a fresh symmetric key and IV, the key encrypted for each recipient, then
// symmetric encryption), opening (the key decrypted with a private key,
// then symmetric decryption), and the sign and verify finals that finish a
// plain digest context and sign or verify its digest with a key.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"
#include "internal/provider.h"

#include <memory>

namespace {

struct CtxRelease {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_release(c); }
};
using KeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxRelease>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// The symmetric key wrapped for one recipient: outlen holds the buffer's
// size (the key's largest output) going in and the length written after.
[[nodiscard]] bool wrap_for(KVRL_LIB_CTX *libctx, EVP_PKEY *pubk, const unsigned char *key, size_t keylen,
                            unsigned char *out, int *outlen) {
    const int size = EVP_PKEY_get_size(pubk);
    KeyCtx c(EVP_PKEY_CTX_new_for_key(libctx, pubk, nullptr));
    if (c == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return false;
    }
    size_t len = size > 0 ? static_cast<size_t>(size) : 0;
    if (EVP_PKEY_init_encrypt(c.get()) <= 0 || EVP_PKEY_encrypt(c.get(), out, &len, key, keylen) <= 0) {
        return false;
    }
    *outlen = static_cast<int>(len);
    return true;
}

// The digest the context has taken so far, leaving the context able to
// take more unless it finishes in place.
[[nodiscard]] bool finished_digest(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *mdlen) {
    if (EVP_MD_CTX_test_flags(ctx, EVP_MD_CTX_FLAG_FINALISE) != 0) {
        return EVP_DigestFinal_ex(ctx, md, mdlen) == 1;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> copy(EVP_MD_CTX_new());
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return false;
    }
    // A context that cannot be copied is finished itself.
    EVP_MD_CTX *which = EVP_MD_CTX_copy_ex(copy.get(), ctx) == 1 ? copy.get() : ctx;
    return EVP_DigestFinal_ex(which, md, mdlen) == 1;
}

// A key context for the key set up for signing (verifying) with the digest
// context's digest; null when that cannot be done.
KeyCtx signing_context(EVP_PKEY *pkey, const EVP_MD_CTX *ctx, bool sign, KVRL_LIB_CTX *libctx, const char *propq) {
    KeyCtx c(EVP_PKEY_CTX_new_for_key(libctx, pkey, propq));
    if (c == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return nullptr;
    }
    const int r = sign ? EVP_PKEY_init_sign(c.get()) : EVP_PKEY_init_verify(c.get());
    if (r <= 0 || EVP_PKEY_CTX_choose_signature_md(c.get(), EVP_MD_CTX_get0_md(ctx)) <= 0) {
        return nullptr;
    }
    return c;
}

}  // namespace

extern "C" {

int EVP_SealInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *type, unsigned char **ek, int *ekl, unsigned char *iv,
                 EVP_PKEY **pubk, int npubk) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (type != nullptr) {
        EVP_CIPHER_CTX_reset(ctx);
        if (EVP_EncryptInit_ex(ctx, type, nullptr, nullptr, nullptr) != 1) {
            return 0;
        }
    }
    const EVP_CIPHER *cipher = EVP_CIPHER_CTX_get0_cipher(ctx);
    const KVRL_PROVIDER *prov = cipher != nullptr ? EVP_CIPHER_get0_provider(cipher) : nullptr;
    KVRL_LIB_CTX *libctx = prov != nullptr ? kvrl_provider_libctx(prov) : nullptr;
    if (npubk <= 0 || pubk == nullptr) {
        return 1;
    }
    if (ek == nullptr || ekl == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    kvrl::Wiped<unsigned char[EVP_MAX_KEY_LENGTH]> key;
    if (EVP_CIPHER_CTX_rand_key(ctx, key.v) <= 0) {
        return 0;
    }
    const int ivlen = EVP_CIPHER_CTX_get_iv_length(ctx);
    if (ivlen < 0 || (ivlen > 0 && iv == nullptr) ||
        RAND_priv_bytes_ex(libctx, iv, static_cast<size_t>(ivlen), 0) <= 0) {
        return 0;
    }
    const int keylen = EVP_CIPHER_CTX_get_key_length(ctx);
    if (keylen < 0 || keylen > EVP_MAX_KEY_LENGTH || EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.v, iv) != 1) {
        return 0;
    }
    for (int i = 0; i < npubk; ++i) {
        if (!wrap_for(libctx, pubk[i], key.v, static_cast<size_t>(keylen), ek[i], &ekl[i])) {
            return 0;
        }
    }
    return npubk;
}

int EVP_SealFinish(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) {
    if (EVP_EncryptFinal_ex(ctx, out, outl) != 1) {
        return 0;
    }
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nullptr);
}

int EVP_OpenInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *type, const unsigned char *ek, int ekl, const unsigned char *iv,
                 EVP_PKEY *priv) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (type != nullptr) {
        EVP_CIPHER_CTX_reset(ctx);
        if (EVP_DecryptInit_ex(ctx, type, nullptr, nullptr, nullptr) != 1) {
            return 0;
        }
    }
    if (priv == nullptr) {
        return 1;
    }
    // An empty wrapped key goes to the decryption, which answers for it.
    if (ek == nullptr || ekl < 0) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    KeyCtx c(EVP_PKEY_CTX_new_for_key(nullptr, priv, nullptr));
    if (c == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return 0;
    }
    if (EVP_PKEY_init_decrypt(c.get()) <= 0) {
        return 0;
    }
    // The decryption's own errors are the only report of a wrapped key it
    // refuses.
    size_t keylen = 0;
    if (EVP_PKEY_decrypt(c.get(), nullptr, &keylen, ek, static_cast<size_t>(ekl)) <= 0) {
        return 0;
    }
    const size_t size = keylen != 0 ? keylen : 1;
    auto *key = static_cast<unsigned char *>(KVRL_MALLOC(size));
    if (key == nullptr) {
        return 0;
    }
    const bool ok = EVP_PKEY_decrypt(c.get(), key, &keylen, ek, static_cast<size_t>(ekl)) > 0 &&
                    keylen <= static_cast<size_t>(EVP_MAX_KEY_LENGTH) &&
                    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keylen)) == 1 &&
                    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1;
    // The whole buffer: a refused decryption may have written into it.
    KVRL_CLEAR_FREE(key, size);
    return ok ? 1 : 0;
}

int EVP_OpenFinish(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) {
    if (EVP_DecryptFinal_ex(ctx, out, outl) != 1) {
        return 0;
    }
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nullptr);
}

int EVP_SignFinal_ex(EVP_MD_CTX *ctx, unsigned char *sigret, unsigned int *siglen, EVP_PKEY *pkey, KVRL_LIB_CTX *libctx,
                     const char *propq) {
    if (ctx == nullptr || siglen == nullptr || pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *siglen = 0;
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> md;
    unsigned int mdlen = 0;
    if (!finished_digest(ctx, md.v, &mdlen)) {
        return 0;
    }
    const int size = EVP_PKEY_get_size(pkey);
    KeyCtx c = signing_context(pkey, ctx, true, libctx, propq);
    size_t len = size > 0 ? static_cast<size_t>(size) : 0;
    if (c == nullptr || EVP_PKEY_sign(c.get(), sigret, &len, md.v, mdlen) <= 0) {
        return 0;
    }
    *siglen = static_cast<unsigned int>(len);
    return 1;
}

int EVP_SignFinal_plain(EVP_MD_CTX *ctx, unsigned char *sigret, unsigned int *siglen, EVP_PKEY *pkey) {
    return EVP_SignFinal_ex(ctx, sigret, siglen, pkey, nullptr, nullptr);
}

int EVP_VerifyFinal_ex(EVP_MD_CTX *ctx, const unsigned char *sigbuf, unsigned int siglen, EVP_PKEY *pkey,
                       KVRL_LIB_CTX *libctx, const char *propq) {
    if (ctx == nullptr || pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> md;
    unsigned int mdlen = 0;
    if (!finished_digest(ctx, md.v, &mdlen)) {
        return 0;
    }
    KeyCtx c = signing_context(pkey, ctx, false, libctx, propq);
    if (c == nullptr) {
        return -1;
    }
    return EVP_PKEY_verify(c.get(), sigbuf, siglen, md.v, mdlen);
}

int EVP_VerifyFinal_plain(EVP_MD_CTX *ctx, const unsigned char *sigbuf, unsigned int siglen, EVP_PKEY *pkey) {
    return EVP_VerifyFinal_ex(ctx, sigbuf, siglen, pkey, nullptr, nullptr);
}

}  // extern "C"
