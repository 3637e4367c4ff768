// What the provider digests share beside the record operations: the inner
// digest of the digests that run their work through the envelope.
#include "digestcommon.h"

#include "internal/strings.h"

void kvrl::digests::inner_free(Inner &in) noexcept {
    KVRL_FREE(in.propq);
    EVP_MD_free(in.md);
    EVP_MD_CTX_free(in.ctx);
    in = Inner{};
}

bool kvrl::digests::inner_dup(Inner &dst, const Inner &src) noexcept {
    dst = Inner{};
    bool ok = src.md == nullptr || EVP_MD_up_ref(src.md) == 1;
    if (ok) {
        dst.md = src.md;
    }
    if (ok && src.ctx != nullptr) {
        dst.ctx = EVP_MD_CTX_new();
        ok = dst.ctx != nullptr && EVP_MD_CTX_copy_ex(dst.ctx, src.ctx) == 1;
    }
    if (ok && src.propq != nullptr) {
        dst.propq = KVRL_STRDUP(src.propq);
        ok = dst.propq != nullptr;
    }
    if (!ok) {
        inner_free(dst);
    }
    return ok;
}

bool kvrl::digests::set_propq(Inner &in, const KVRL_PARAM &p) noexcept {
    const char *s = nullptr;
    if (p.data_type != KVRL_PARAM_UTF8_TEXT || KVRL_PARAM_get_utf8_string_ptr(&p, &s) == 0) {
        return false;
    }
    KVRL_FREE(in.propq);
    in.propq = s != nullptr ? KVRL_STRDUP(s) : nullptr;
    return s == nullptr || in.propq != nullptr;
}
