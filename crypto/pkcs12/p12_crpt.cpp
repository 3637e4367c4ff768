// The key generator of the PKCS#12 PBE algorithms (RFC 7292, appendix
// C): key and IV from the PKCS#12 key derivation over the PBEPARAM's salt
// and iteration count, the password read as UTF-8.
#include <kovrel/pkcs12.h>

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/evp_pbe.h"
#include "internal/mem.h"

extern "C" {

int PKCS12_PBE_keyivgen_ex(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param,
                           const EVP_CIPHER *cipher, const EVP_MD *md, int en_de, KVRL_LIB_CTX *libctx,
                           const char *propq) {
    if (cipher == nullptr) {
        return 0;
    }
    kvrl::Owned<PBEPARAM, PBEPARAM_free> pbe(static_cast<PBEPARAM *>(ASN1_TYPE_unpack_sequence(PBEPARAM_it(), param)));
    if (pbe == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR);
        return 0;
    }
    const int iter = pbe->iter != nullptr ? static_cast<int>(ASN1_INTEGER_get(pbe->iter)) : 1;
    // The key and IV buffers hold what the PBE table's ciphers need.
    const int kl = EVP_CIPHER_get_key_length(cipher);
    const int ivl = EVP_CIPHER_get_iv_length(cipher);
    if (kl <= 0 || kl > EVP_MAX_KEY_LENGTH) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
        return 0;
    }
    if (ivl < 0 || ivl > EVP_MAX_IV_LENGTH) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_IV_LENGTH);
        return 0;
    }
    unsigned char *salt = pbe->salt->data;
    const int saltlen = pbe->salt->length;
    kvrl::pbe::SecretBlock<EVP_MAX_KEY_LENGTH + EVP_MAX_IV_LENGTH> secret;
    if (!secret) {
        return 0;
    }
    unsigned char *key = secret.get(), *iv = key + EVP_MAX_KEY_LENGTH;
    if (PKCS12_key_gen_utf8_ex(pass, passlen, salt, saltlen, PKCS12_KEY_ID, iter, kl, key, md, libctx, propq) != 1) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_KEY_GEN_ERROR);
        return 0;
    }
    if (ivl > 0 &&
        PKCS12_key_gen_utf8_ex(pass, passlen, salt, saltlen, PKCS12_IV_ID, iter, ivl, iv, md, libctx, propq) != 1) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_IV_GEN_ERROR);
        return 0;
    }
    return EVP_CipherInit_ex(ctx, cipher, nullptr, key, ivl > 0 ? iv : nullptr, en_de) == 1 ? 1 : 0;
}

int PKCS12_PBE_keyivgen(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param, const EVP_CIPHER *cipher,
                        const EVP_MD *md, int en_de) {
    return PKCS12_PBE_keyivgen_ex(ctx, pass, passlen, param, cipher, md, en_de, nullptr, nullptr);
}

void PKCS12_PBE_add(void) {}

}  // extern "C"
