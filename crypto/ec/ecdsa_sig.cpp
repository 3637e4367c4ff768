// The ECDSA signature value: r and s with their DER form SEQUENCE
// { INTEGER r, INTEGER s } (SEC 1 appendix C.8, RFC 5480 section 2.2.3),
// the same form as a DSA signature's.
#include "internal/ecdsa.h"

#include <kovrel/bn.h>

#include "internal/der.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/sig_pair.h"

extern "C" {

ECDSA_SIG_VALUE *ECDSA_SIG_VALUE_create(void) {
    return static_cast<ECDSA_SIG_VALUE *>(KVRL_ZALLOC(sizeof(ECDSA_SIG_VALUE)));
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
    kvrl::sig_pair::get0(sig, r, s);
}

const BIGNUM *ECDSA_SIG_VALUE_get0_r(const ECDSA_SIG_VALUE *sig) { return sig->r; }

const BIGNUM *ECDSA_SIG_VALUE_get0_s(const ECDSA_SIG_VALUE *sig) { return sig->s; }

int ECDSA_SIG_VALUE_set0(ECDSA_SIG_VALUE *sig, BIGNUM *r, BIGNUM *s) { return kvrl::sig_pair::set0(sig, r, s); }

int i2d_ECDSA_SIG_VALUE(const ECDSA_SIG_VALUE *sig, unsigned char **out) {
    if (sig == nullptr) {
        return -1;
    }
    return kvrl_der_sig_pair_i2d(sig->r, sig->s, out);
}

ECDSA_SIG_VALUE *d2i_ECDSA_SIG_VALUE(ECDSA_SIG_VALUE **psig, const unsigned char **in, long len) {
    return kvrl::sig_pair::d2i<ECDSA_SIG_VALUE, ECDSA_SIG_VALUE_create, ECDSA_SIG_VALUE_release>(psig, in, len);
}

}  // extern "C"
