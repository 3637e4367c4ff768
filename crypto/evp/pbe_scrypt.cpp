// scrypt for callers with a password in hand, through the "SCRYPT" KDF.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstdint>

namespace {

// A memory limit of 0 asks for the default one.
constexpr uint64_t kDefaultMaxMem = 32 * 1024 * 1024;

}  // namespace

// Returns 1 with keylen bytes derived into key, or 0 on failure.
extern "C" int EVP_PBE_scrypt_ex(const char *pass, size_t passlen, const unsigned char *salt, size_t saltlen,
                                 uint64_t N, uint64_t r_factor, uint64_t p_factor, uint64_t maxmem, unsigned char *key,
                                 size_t keylen, KVRL_LIB_CTX *ctx, const char *propq) {
    // The two factors arrive as 64-bit values but must fit in 32 bits: 4294967295 passes and
    // 4294967296 is refused. N has no such check here.
    if (r_factor > UINT32_MAX || p_factor > UINT32_MAX) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_PARAMETER_TOO_LARGE);
        return 0;
    }
    static constexpr unsigned char kEmpty[1] = {0};
    // A null password means an empty one. It is swapped for a real address with length 0, so a
    // nonzero passlen given with a null pointer is dropped and not read through. The salt gets the
    // same treatment.
    if (pass == nullptr) {
        pass = reinterpret_cast<const char *>(kEmpty);
        passlen = 0;
    }
    if (salt == nullptr) {
        salt = kEmpty;
        saltlen = 0;
    }
    if (maxmem == 0) {
        maxmem = kDefaultMaxMem;
    }
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(ctx, "SCRYPT", propq));
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    // This one test covers both a failed fetch and a failed context creation, since a null kdf
    // yields a null kctx.
    if (kctx == nullptr) {
        return 0;
    }
    // The numeric entries are built from the addresses of this function's own arguments, which
    // stay alive until the derivation returns.
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string("pass", const_cast<char *>(pass), passlen),
        KVRL_PARAM_make_octet_string("salt", const_cast<unsigned char *>(salt), saltlen),
        KVRL_PARAM_make_uint64("n", &N),
        KVRL_PARAM_make_uint64("r", &r_factor),
        KVRL_PARAM_make_uint64("p", &p_factor),
        KVRL_PARAM_make_uint64("maxmem_bytes", &maxmem),
        KVRL_PARAM_make_end(),
    };
    return EVP_KDF_derive(kctx.get(), key, keylen, params) == 1 ? 1 : 0;
}

extern "C" int EVP_PBE_scrypt(const char *pass, size_t passlen, const unsigned char *salt, size_t saltlen, uint64_t N,
                              uint64_t r_factor, uint64_t p_factor, uint64_t maxmem, unsigned char *key,
                              size_t keylen) {
    return EVP_PBE_scrypt_ex(pass, passlen, salt, saltlen, N, r_factor, p_factor, maxmem, key, keylen, nullptr,
                             nullptr);
}
