// The verify final: a plain digest context's digest finished and its
// signature verified with a key.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_envelope.h"
#include "internal/mem.h"

#include <memory>

namespace {

using kvrl::envelope::KeyCtx;

}  // namespace

extern "C" {

// Three-way result: -1 for a null argument or a key that cannot be set up, 0 when the digest
// cannot be finished, otherwise whatever EVP_PKEY_verify returns. Callers must compare with 1,
// because -1 is also true in a plain condition.
int EVP_VerifyFinal_ex(EVP_MD_CTX *ctx, const unsigned char *sigbuf, unsigned int siglen, EVP_PKEY *pkey,
                       KVRL_LIB_CTX *libctx, const char *propq) {
    if (ctx == nullptr || pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> md;
    unsigned int mdlen = 0;
    if (!kvrl_evp_finished_digest(ctx, md.v, &mdlen)) {
        return 0;
    }
    // The false argument selects verify setup; the digest algorithm is read from ctx, which is
    // still needed after finishing.
    KeyCtx c(kvrl_evp_signing_context(pkey, ctx, false, libctx, propq));
    if (c == nullptr) {
        return -1;
    }
    return EVP_PKEY_verify(c.get(), sigbuf, siglen, md.v, mdlen);
}

int EVP_VerifyFinal_plain(EVP_MD_CTX *ctx, const unsigned char *sigbuf, unsigned int siglen, EVP_PKEY *pkey) {
    return EVP_VerifyFinal_ex(ctx, sigbuf, siglen, pkey, nullptr, nullptr);
}

}  // extern "C"
