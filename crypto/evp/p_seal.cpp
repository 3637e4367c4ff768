// Sealing: a fresh symmetric key and IV, the key encrypted for each
// recipient's public key, then symmetric encryption.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/evp_envelope.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"
#include "internal/provider.h"

#include <memory>

namespace {

using kvrl::envelope::KeyCtx;

// The symmetric key wrapped for one recipient: outlen holds the buffer's
// size (the key's largest output) going in and the length written after.
[[nodiscard]] bool wrap_for(KVRL_LIB_CTX *libctx, EVP_PKEY *pubk, const unsigned char *key, size_t keylen,
                            unsigned char *out, int *outlen) {
    // The room offered to the encryption comes from the key's reported size. *outlen is written on
    // success but not read, so out must have space for EVP_PKEY_get_size(pubk) bytes.
    const int size = EVP_PKEY_get_size(pubk);
    KeyCtx c(EVP_PKEY_CTX_new_for_key(libctx, pubk, nullptr));
    if (c == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return false;
    }
    // A size of zero or less becomes a capacity of 0; casting a negative int straight to size_t
    // would announce an enormous buffer.
    size_t len = size > 0 ? static_cast<size_t>(size) : 0;
    if (EVP_PKEY_init_encrypt(c.get()) <= 0 || EVP_PKEY_encrypt(c.get(), out, &len, key, keylen) <= 0) {
        return false;
    }
    *outlen = static_cast<int>(len);
    return true;
}

}  // namespace

extern "C" {

// Returns npubk once every recipient has a wrapped key, 1 when there are no recipients to serve,
// and 0 on failure. A null type keeps the cipher already in ctx, so the cipher can be set in one
// call and the keys made in a later one.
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
    // The sign is tested before the cast to size_t. A null iv is accepted when the cipher's IV
    // length is 0.
    if (ivlen < 0 || (ivlen > 0 && iv == nullptr) ||
        RAND_priv_bytes_ex(libctx, iv, static_cast<size_t>(ivlen), 0) <= 0) {
        return 0;
    }
    const int keylen = EVP_CIPHER_CTX_get_key_length(ctx);
    // The range check also protects the loop below, which reads keylen bytes from the fixed-size
    // key buffer.
    if (keylen < 0 || keylen > EVP_MAX_KEY_LENGTH || EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.v, iv) != 1) {
        return 0;
    }
    // The first failure ends the loop with earlier entries of ek and ekl already filled and ctx
    // already keyed, so the outputs count only when npubk is returned.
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

}  // extern "C"
