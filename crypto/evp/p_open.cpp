// Opening: the wrapped symmetric key decrypted with a private key, then
// symmetric decryption.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_envelope.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"

#include <memory>

namespace {

using kvrl::envelope::KeyCtx;

}  // namespace

extern "C" {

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

}  // extern "C"
