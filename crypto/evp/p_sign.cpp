// The sign final: a plain digest context's digest finished and signed
// with a key.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_envelope.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"

#include <memory>

namespace {

using kvrl::envelope::KeyCtx;

struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// The digest the context has taken so far, leaving the context able to
// take more unless it finishes in place.
bool kvrl_evp_finished_digest(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *mdlen) {
    if (EVP_MD_CTX_test_flags(ctx, EVP_MD_CTX_FLAG_FINALISE) != 0) {
        return EVP_DigestFinal_ex(ctx, md, mdlen) == 1;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> copy(EVP_MD_CTX_new());
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return false;
    }
    // A context that cannot be copied is finished itself.
    EVP_MD_CTX *which = EVP_MD_CTX_copy_ex(copy.get(), ctx) == 1 ? copy.get() : ctx;
    return EVP_DigestFinal_ex(which, md, mdlen) == 1;
}

// A key context for the key set up for signing (verifying) with the digest
// context's digest; null when that cannot be done.
EVP_PKEY_CTX *kvrl_evp_signing_context(EVP_PKEY *pkey, const EVP_MD_CTX *ctx, bool sign, KVRL_LIB_CTX *libctx,
                                       const char *propq) {
    KeyCtx c(EVP_PKEY_CTX_new_for_key(libctx, pkey, propq));
    if (c == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return nullptr;
    }
    const int r = sign ? EVP_PKEY_init_sign(c.get()) : EVP_PKEY_init_verify(c.get());
    if (r <= 0 || EVP_PKEY_CTX_choose_signature_md(c.get(), EVP_MD_CTX_get0_md(ctx)) <= 0) {
        return nullptr;
    }
    return c.release();
}

extern "C" {

int EVP_SignFinal_ex(EVP_MD_CTX *ctx, unsigned char *sigret, unsigned int *siglen, EVP_PKEY *pkey, KVRL_LIB_CTX *libctx,
                     const char *propq) {
    if (ctx == nullptr || siglen == nullptr || pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *siglen = 0;
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> md;
    unsigned int mdlen = 0;
    if (!kvrl_evp_finished_digest(ctx, md.v, &mdlen)) {
        return 0;
    }
    const int size = EVP_PKEY_get_size(pkey);
    KeyCtx c(kvrl_evp_signing_context(pkey, ctx, true, libctx, propq));
    size_t len = size > 0 ? static_cast<size_t>(size) : 0;
    if (c == nullptr || EVP_PKEY_sign(c.get(), sigret, &len, md.v, mdlen) <= 0) {
        return 0;
    }
    *siglen = static_cast<unsigned int>(len);
    return 1;
}

int EVP_SignFinal_plain(EVP_MD_CTX *ctx, unsigned char *sigret, unsigned int *siglen, EVP_PKEY *pkey) {
    return EVP_SignFinal_ex(ctx, sigret, siglen, pkey, nullptr, nullptr);
}

}  // extern "C"
