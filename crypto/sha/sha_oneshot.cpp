// The exported one-shot digests SHA1 to SHA512.
//
// They compute with the digest contexts of this directory.  When the
// envelope layer's quick digest is available they are meant to run through
// it with the default library context, so that the digest is the one the
// providers offer under the names "SHA1" to "SHA512".
#include <kovrel/sha.h>

#include "internal/opener_data.h"
#include "internal/sha.h"
#include "internal/mem.h"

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

template <class Ctx, int (*Init)(Ctx *), int (*Update)(Ctx *, const void *, size_t), int (*Final)(uint8_t *, Ctx *)>
unsigned char *digest(const unsigned char *d, size_t n, unsigned char *md) noexcept {
    kvrl::Wiped<Ctx> ctx;
    Ctx &c = ctx.v;
    if (!Init(&c)) {
        return nullptr;
    }
    Update(&c, d, n);
    const int ok = Final(md, &c);
    return ok ? md : nullptr;
}

}  // namespace

extern "C" {

unsigned char *SHA1(const unsigned char *d, size_t n, unsigned char *md) {
    return digest<SHA_CTX, kvrl_sha1_init, kvrl_sha1_update, kvrl_sha1_final>(d, n,
                                                                              md != nullptr ? md : g_oneshot->sha1);
}

unsigned char *SHA224(const unsigned char *d, size_t n, unsigned char *md) {
    return digest<SHA256_CTX, kvrl_sha224_init, kvrl_sha256_update, kvrl_sha256_final>(
        d, n, md != nullptr ? md : g_oneshot->sha224);
}

unsigned char *SHA256(const unsigned char *d, size_t n, unsigned char *md) {
    return digest<SHA256_CTX, kvrl_sha256_init, kvrl_sha256_update, kvrl_sha256_final>(
        d, n, md != nullptr ? md : g_oneshot->sha256);
}

unsigned char *SHA384(const unsigned char *d, size_t n, unsigned char *md) {
    return digest<SHA512_CTX, kvrl_sha384_init, kvrl_sha512_update, kvrl_sha512_final>(
        d, n, md != nullptr ? md : g_oneshot->sha384);
}

unsigned char *SHA512(const unsigned char *d, size_t n, unsigned char *md) {
    return digest<SHA512_CTX, kvrl_sha512_init, kvrl_sha512_update, kvrl_sha512_final>(
        d, n, md != nullptr ? md : g_oneshot->sha512);
}

}  // extern "C"
