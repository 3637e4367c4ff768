// PBKDF2 with HMAC through the "PBKDF2" KDF.
#include "internal/evp_pbe.h"

#include <kovrel/params.h>

#include "internal/mem.h"

#include <cstring>

int kvrl_pkcs5_pbkdf2_hmac_ex(const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter,
                              const EVP_MD *md, int keylen, unsigned char *out, KVRL_LIB_CTX *libctx,
                              const char *propq) {
    static constexpr char kEmpty[] = "";
    if (pass == nullptr) {
        pass = kEmpty;
        passlen = 0;
    } else if (passlen == -1) {
        passlen = static_cast<int>(std::strlen(pass));
    }
    if (salt == nullptr && saltlen == 0) {
        salt = reinterpret_cast<const unsigned char *>(kEmpty);
    }
    if (md == nullptr || passlen < 0 || saltlen < 0 || keylen < 0 || salt == nullptr) {
        return 0;
    }
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(libctx, "PBKDF2", propq));
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (kctx == nullptr) {
        return 0;
    }
    uint64_t iterations = iter < 0 ? 0 : static_cast<uint64_t>(iter);
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string("pass", const_cast<char *>(pass), static_cast<size_t>(passlen)),
        KVRL_PARAM_make_octet_string("salt", const_cast<unsigned char *>(salt), static_cast<size_t>(saltlen)),
        KVRL_PARAM_make_uint64("iter", &iterations),
        KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0),
        KVRL_PARAM_make_end(),
    };
    return EVP_KDF_derive(kctx.get(), out, static_cast<size_t>(keylen), params) == 1 ? 1 : 0;
}

extern "C" {

int PKCS5_PBKDF2_HMAC(const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter,
                      const EVP_MD *digest, int keylen, unsigned char *out) {
    return kvrl_pkcs5_pbkdf2_hmac_ex(pass, passlen, salt, saltlen, iter, digest, keylen, out, nullptr, nullptr);
}

int PKCS5_PBKDF2_HMAC_SHA1(const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter, int keylen,
                           unsigned char *out) {
    kvrl::Owned<EVP_MD, EVP_MD_free> sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    if (sha1 == nullptr) {
        return 0;
    }
    return kvrl_pkcs5_pbkdf2_hmac_ex(pass, passlen, salt, saltlen, iter, sha1.get(), keylen, out, nullptr, nullptr);
}

}  // extern "C"
