// The ECDSA signature value: r and s with their DER form SEQUENCE
// { INTEGER r, INTEGER s } (SEC 1 appendix C.8, RFC 5480 section 2.2.3),
// the same form as a DSA signature's.
#include "internal/ecdsa.h"

#include <kovrel/bn.h>

#include "internal/der.h"
#include "internal/err.h"
#include "internal/mem.h"

extern "C" {

ECDSA_SIG_VALUE *ECDSA_SIG_VALUE_create(void) {
    auto *sig = static_cast<ECDSA_SIG_VALUE *>(KVRL_ZALLOC(sizeof(ECDSA_SIG_VALUE)));
    if (sig == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_MALLOC_FAILURE);
    }
    return sig;
}

void ECDSA_SIG_VALUE_release(ECDSA_SIG_VALUE *sig) {
    if (sig == nullptr) {
        return;
    }
    BN_clear_free(sig->r);
    BN_clear_free(sig->s);
    KVRL_FREE(sig);
}

void ECDSA_SIG_VALUE_get0(const ECDSA_SIG_VALUE *sig, const BIGNUM **r, const BIGNUM **s) {
    if (r != nullptr) {
        *r = sig->r;
    }
    if (s != nullptr) {
        *s = sig->s;
    }
}

const BIGNUM *ECDSA_SIG_VALUE_get0_r(const ECDSA_SIG_VALUE *sig) { return sig->r; }

const BIGNUM *ECDSA_SIG_VALUE_get0_s(const ECDSA_SIG_VALUE *sig) { return sig->s; }

int ECDSA_SIG_VALUE_set0(ECDSA_SIG_VALUE *sig, BIGNUM *r, BIGNUM *s) {
    if (sig == nullptr || r == nullptr || s == nullptr) {
        return 0;
    }
    if (sig->r != r) {
        BN_clear_free(sig->r);
    }
    if (sig->s != s) {
        BN_clear_free(sig->s);
    }
    sig->r = r;
    sig->s = s;
    return 1;
}

int i2d_ECDSA_SIG_VALUE(const ECDSA_SIG_VALUE *sig, unsigned char **out) {
    if (sig == nullptr) {
        return -1;
    }
    return kvrl_i2d_dsa_sig(sig->r, sig->s, out);
}

ECDSA_SIG_VALUE *d2i_ECDSA_SIG_VALUE(ECDSA_SIG_VALUE **psig, const unsigned char **in, long len) {
    if (len < 0 || in == nullptr || *in == nullptr) {
        return nullptr;
    }
    ECDSA_SIG_VALUE *sig = psig != nullptr ? *psig : nullptr;
    const bool made = sig == nullptr;
    if (made && (sig = ECDSA_SIG_VALUE_create()) == nullptr) {
        return nullptr;
    }
    if ((sig->r == nullptr && (sig->r = BN_new()) == nullptr) ||
        (sig->s == nullptr && (sig->s = BN_new()) == nullptr) ||
        kvrl_decode_dsa_sig(sig->r, sig->s, in, static_cast<size_t>(len)) == 0) {
        if (made) {
            ECDSA_SIG_VALUE_release(sig);
        }
        return nullptr;
    }
    if (psig != nullptr && *psig == nullptr) {
        *psig = sig;
    }
    return sig;
}

}  // extern "C"
