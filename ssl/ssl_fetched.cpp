// Cipher and digest objects for the TLS code: fetching a cipher the record
// layer can use in both directions, and holding and releasing objects that
// may be either provider-fetched (counted) or built-in descriptors (never
// counted, never freed).
#include "ssl_ciph_impl.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/err.h"

EVP_CIPHER *ssl_fetch_cipher_for_tls(KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    // A missing cipher only disables suites: its errors are not the caller's.
    kvrl::err::Mark mark;
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(libctx, name, propq);
    if (cipher != nullptr) {
        // A cipher that can only decrypt could never protect our records.
        int decrypt_only = 0;
        KVRL_PARAM params[] = {KVRL_PARAM_make_int("decrypt-only", &decrypt_only), KVRL_PARAM_make_end()};
        if (EVP_CIPHER_get_params(cipher, params) != 0 && decrypt_only != 0) {
            EVP_CIPHER_free(cipher);
            cipher = nullptr;
        }
    }
    return cipher;
}

void ssl_release_fetched_cipher(const EVP_CIPHER *cipher) {
    if (cipher != nullptr && EVP_CIPHER_get0_provider(cipher) != nullptr) {
        EVP_CIPHER_free(const_cast<EVP_CIPHER *>(cipher));
    }
}

void ssl_release_fetched_md(const EVP_MD *md) {
    if (md != nullptr && EVP_MD_get0_provider(md) != nullptr) {
        EVP_MD_free(const_cast<EVP_MD *>(md));
    }
}

int ssl_hold_fetched_cipher(const EVP_CIPHER *cipher) {
    return EVP_CIPHER_get0_provider(cipher) != nullptr ? EVP_CIPHER_up_ref(const_cast<EVP_CIPHER *>(cipher)) : 1;
}

int ssl_hold_fetched_md(const EVP_MD *md) {
    return EVP_MD_get0_provider(md) != nullptr ? EVP_MD_up_ref(const_cast<EVP_MD *>(md)) : 1;
}
