// The ANSI X9.63 key derivation of ECDH with a KDF step and of SM2
// encryption (SEC 1 section 3.6.1), run by the provider KDF "X963KDF"
// rather than computed here.
#include "internal/ecdsa.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/mem.h"

extern "C" {

int kvrl_ecdh_x963_kdf_derive(unsigned char *out, size_t outlen, const unsigned char *secret, size_t secret_len,
                              const unsigned char *info, size_t info_len, const EVP_MD *md, KVRL_LIB_CTX *libctx,
                              const char *propq) {
    const char *mdname = md != nullptr ? EVP_MD_get0_name(md) : nullptr;
    if (mdname == nullptr) {
        return 0;
    }
    EVP_KDF *kdf = EVP_KDF_fetch(libctx, "X963KDF", propq);
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr);
    EVP_KDF_free(kdf);  // the context holds its own reference
    if (!kctx) {
        return 0;
    }
    // An empty shared info is an empty octet string, never a null pointer
    // with a length.
    static const unsigned char kNothing[1] = {0};
    KVRL_PARAM params[4] = {
        KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(mdname), 0),
        KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(secret), secret_len),
        KVRL_PARAM_make_octet_string("info", const_cast<unsigned char *>(info != nullptr ? info : kNothing),
                                     info != nullptr ? info_len : 0),
        KVRL_PARAM_make_end(),
    };
    return EVP_KDF_derive(kctx.get(), out, outlen, params) > 0 ? 1 : 0;
}

int kvrl_ecdh_x963_kdf_plain(unsigned char *out, size_t outlen, const unsigned char *secret, size_t secret_len,
                             const unsigned char *info, size_t info_len, const EVP_MD *md) {
    return kvrl_ecdh_x963_kdf_derive(out, outlen, secret, secret_len, info, info_len, md, nullptr, nullptr);
}

}  // extern "C"
