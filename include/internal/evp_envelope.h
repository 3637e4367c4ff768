// What the seal, open, sign and verify finals share: a key context held
// for one call, finishing a digest context's digest, and setting a key
// context up for the signature.
#pragma once

#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include <memory>

namespace kvrl::envelope {

struct KeyCtxRelease {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_release(c); }
};
using KeyCtx = std::unique_ptr<EVP_PKEY_CTX, KeyCtxRelease>;

}  // namespace kvrl::envelope

// The digest the context has taken so far, leaving the context able to
// take more unless it finishes in place; false when the digest cannot be
// finished ("EVP lib" when no copy of the context can be made).
bool kvrl_evp_finished_digest(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *mdlen);
// A new key context for the key, set up for signing (verifying) with the
// digest context's digest; null when that cannot be done ("EVP lib" when
// no key context can be made).
EVP_PKEY_CTX *kvrl_evp_signing_context(EVP_PKEY *pkey, const EVP_MD_CTX *ctx, bool sign, KVRL_LIB_CTX *libctx,
                                       const char *propq);
