// The envelope-layer calls of the item utilities and the signing of item
// values, waiting for the envelope layer (see internal/asn1_evp.h).  Each
// fails with "unsupported"; none reports success.
#include "internal/asn1_evp.h"

#include <kovrel/err.h>

#include "internal/err.h"

namespace kvrl::asn1::evp {

namespace {

void waiting() noexcept { KVRL_RAISE_DATA(ERR_LIB_ASN1, ERR_R_UNSUPPORTED, "%s", "no envelope layer"); }

}  // namespace

bool digest(const EVP_MD *, const unsigned char *, size_t, unsigned char *, unsigned int *, KVRL_LIB_CTX *,
            const char *) noexcept {
    waiting();
    return false;
}

EVP_MD_CTX *sign_context(EVP_PKEY *, const EVP_MD *, const ASN1_OCTET_STRING *, KVRL_LIB_CTX *, const char *) noexcept {
    waiting();
    return nullptr;
}

EVP_MD_CTX *verify_context(EVP_PKEY *, const ASN1_OCTET_STRING *, KVRL_LIB_CTX *, const char *) noexcept {
    waiting();
    return nullptr;
}

void context_free(EVP_MD_CTX *) noexcept {}

bool digest_sign(EVP_MD_CTX *, const unsigned char *, size_t, unsigned char **, size_t *) noexcept {
    waiting();
    return false;
}

int digest_verify(EVP_MD_CTX *, const X509_ALGOR *, const unsigned char *, size_t, const unsigned char *, size_t,
                  KVRL_LIB_CTX *, const char *) noexcept {
    waiting();
    return -1;
}

// No context can exist before the envelope layer makes one.
bool context_ready(const EVP_MD_CTX *ctx) noexcept { return ctx != nullptr && false; }

// No key can exist before the envelope layer makes one; nothing to release.
void release_key(EVP_PKEY *) noexcept {}

}  // namespace kvrl::asn1::evp
