// PBES1 (RFC 8018, section 6.1): the key and IV of a DES or RC2 cipher
// from one PBKDF1 block, through the "PBKDF1" KDF.
#include "internal/evp_pbe.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

extern "C" {

int PKCS5_PBE_keyivgen_ex(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param,
                          const EVP_CIPHER *cipher, const EVP_MD *md, int en_de, KVRL_LIB_CTX *libctx,
                          const char *propq) {
    if (cipher == nullptr || md == nullptr) {
        // Only a caller of its own (or an added row without them) gets here
        // without both; the lengths below would be read from nothing.
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (param == nullptr || param->type != V_ASN1_SEQUENCE || param->value.sequence == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_DECODE_ERROR);
        return 0;
    }
    kvrl::Owned<PBEPARAM, PBEPARAM_free> pbe(static_cast<PBEPARAM *>(ASN1_TYPE_unpack_sequence(PBEPARAM_it(), param)));
    if (pbe == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_DECODE_ERROR);
        return 0;
    }
    const int ivl = EVP_CIPHER_get_iv_length(cipher);
    const int kl = EVP_CIPHER_get_key_length(cipher);
    if (ivl < 0 || ivl > EVP_MAX_IV_LENGTH) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_IV_LENGTH);
        return 0;
    }
    if (kl < 0 || kl > EVP_MAX_KEY_LENGTH) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
        return 0;
    }
    int iter = pbe->iter != nullptr ? static_cast<int>(ASN1_INTEGER_get(pbe->iter)) : 1;
    const int mdsize = EVP_MD_get_size(md);
    if (mdsize <= 0 || mdsize > EVP_MAX_MD_SIZE) {
        return 0;
    }
    // The IV ends at byte 16 of the block and the key starts at byte 0, so
    // a digest shorter than either would leave bytes of them underived.
    if (ivl > 0 && mdsize < 16) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_IV_LENGTH);
        return 0;
    }
    if (kl > mdsize) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
        return 0;
    }
    static constexpr unsigned char kEmpty[1] = {0};
    if (pass == nullptr) {
        pass = reinterpret_cast<const char *>(kEmpty);
        passlen = 0;
    } else if (passlen == -1) {
        passlen = static_cast<int>(std::strlen(pass));
    }
    if (passlen < 0) {
        return 0;
    }
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(libctx, "PBKDF1", propq));
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (kctx == nullptr) {
        return 0;
    }
    const ASN1_OCTET_STRING *salt = pbe->salt;
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string("pass", const_cast<char *>(pass), static_cast<size_t>(passlen)),
        KVRL_PARAM_make_octet_string("salt", salt->data != nullptr ? salt->data : const_cast<unsigned char *>(kEmpty),
                                     static_cast<size_t>(salt->length)),
        KVRL_PARAM_make_int("iter", &iter),
        KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0),
        KVRL_PARAM_make_end(),
    };
    // The derived block, then the key and the IV.
    kvrl::pbe::SecretBlock<EVP_MAX_MD_SIZE + EVP_MAX_KEY_LENGTH + EVP_MAX_IV_LENGTH> secret;
    if (!secret) {
        return 0;
    }
    unsigned char *block = secret.get(), *key = block + EVP_MAX_MD_SIZE, *iv = key + EVP_MAX_KEY_LENGTH;
    if (EVP_KDF_derive(kctx.get(), block, static_cast<size_t>(mdsize), params) != 1) {
        return 0;
    }
    std::memcpy(key, block, static_cast<size_t>(kl));
    std::memcpy(iv, block + 16 - ivl, static_cast<size_t>(ivl));
    return EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, en_de) == 1 ? 1 : 0;
}

int PKCS5_PBE_keyivgen(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param, const EVP_CIPHER *cipher,
                       const EVP_MD *md, int en_de) {
    return PKCS5_PBE_keyivgen_ex(ctx, pass, passlen, param, cipher, md, en_de, nullptr, nullptr);
}

}  // extern "C"
