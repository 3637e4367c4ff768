// The exported one-shot digests SHA1 to SHA512.
//
// They run through the envelope layer's quick digest with the default
// library context, so that the digest is the one the providers offer
// under the names "SHA1" to "SHA512".
#include <kovrel/evp.h>
#include <kovrel/sha.h>

#include "internal/opener_data.h"

#include <kovrel/crypto.h>

namespace {

// The result buffers of the null-output calls, one per function.
struct OneShotBuffers {
    uint8_t sha1[SHA_DIGEST_LENGTH];
    uint8_t sha224[SHA224_DIGEST_LENGTH];
    uint8_t sha256[SHA256_DIGEST_LENGTH];
    uint8_t sha384[SHA384_DIGEST_LENGTH];
    uint8_t sha512[SHA512_DIGEST_LENGTH];
};
KVRL_OPENER_DATA kvrl::OpenerVar<OneShotBuffers> g_oneshot;

unsigned char *digest(const char *name, const unsigned char *d, size_t n, unsigned char *md) noexcept {
    return EVP_Q_digest(nullptr, name, nullptr, d, n, md, nullptr) ? md : nullptr;
}

}  // namespace

extern "C" {

unsigned char *SHA1(const unsigned char *d, size_t n, unsigned char *md) {
    return digest("SHA1", d, n, md != nullptr ? md : g_oneshot->sha1);
}

unsigned char *SHA224(const unsigned char *d, size_t n, unsigned char *md) {
    return digest("SHA224", d, n, md != nullptr ? md : g_oneshot->sha224);
}

unsigned char *SHA256(const unsigned char *d, size_t n, unsigned char *md) {
    return digest("SHA256", d, n, md != nullptr ? md : g_oneshot->sha256);
}

unsigned char *SHA384(const unsigned char *d, size_t n, unsigned char *md) {
    return digest("SHA384", d, n, md != nullptr ? md : g_oneshot->sha384);
}

unsigned char *SHA512(const unsigned char *d, size_t n, unsigned char *md) {
    return digest("SHA512", d, n, md != nullptr ? md : g_oneshot->sha512);
}

}  // extern "C"
