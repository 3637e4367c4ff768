// The envelope-layer calls of the item utilities and the signing of item
// values.  Digests go through the envelope layer; signing and verifying
// wait for key objects (see internal/asn1_evp.h): each of those calls
// fails with "unsupported", and none reports success.
#include "internal/asn1_evp.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"

namespace kvrl::asn1::evp {

namespace {

void waiting() noexcept { KVRL_RAISE_DATA(ERR_LIB_ASN1, ERR_R_UNSUPPORTED, "%s", "no envelope layer"); }

}  // namespace

bool digest(const EVP_MD *md, const unsigned char *data, size_t len, unsigned char *out, unsigned int *outlen,
            KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    // A legacy descriptor has no implementation of its own: hash with the
    // one its name fetches under the caller's context and query.
    EVP_MD *fetched = nullptr;
    if (md != nullptr && EVP_MD_get0_provider(md) == nullptr) {
        fetched = EVP_MD_fetch(libctx, EVP_MD_get0_name(md), propq);
        if (fetched == nullptr) {
            return false;
        }
        md = fetched;
    }
    const bool ok = EVP_Digest(data, len, out, outlen, md, nullptr) == 1;
    EVP_MD_free(fetched);
    return ok;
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
