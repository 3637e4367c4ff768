// The signature records of DSA, ECDSA and SM2, { BIGNUM *r, *s } with the
// DER form SEQUENCE { INTEGER r, INTEGER s }: their accessors and decoder,
// written once for both record types.
#pragma once

#include <kovrel/bn.h>

#include "internal/der.h"

#include <cstddef>

namespace kvrl::sig_pair {

template <class Sig>
void get0(const Sig *sig, const BIGNUM **r, const BIGNUM **s) noexcept {
    if (r != nullptr) {
        *r = sig->r;
    }
    if (s != nullptr) {
        *s = sig->s;
    }
}

// Takes both numbers, wiping and freeing the old ones: 1; 0 when either is
// null.
template <class Sig>
int set0(Sig *sig, BIGNUM *r, BIGNUM *s) noexcept {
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

// The decoder of the d2i convention: into *psig (which may gain new r and
// s even on failure) or a new record, stored in *psig when that was null.
template <class Sig, Sig *(*Create)(), void (*Release)(Sig *)>
Sig *d2i(Sig **psig, const unsigned char **in, long len) noexcept {
    if (len < 0 || in == nullptr || *in == nullptr) {
        return nullptr;
    }
    Sig *sig = psig != nullptr ? *psig : nullptr;
    const bool made = sig == nullptr;
    if (made && (sig = Create()) == nullptr) {
        return nullptr;
    }
    if ((sig->r == nullptr && (sig->r = BN_new()) == nullptr) ||
        (sig->s == nullptr && (sig->s = BN_new()) == nullptr) ||
        kvrl_decode_dsa_sig(sig->r, sig->s, in, static_cast<size_t>(len)) == 0) {
        if (made) {
            Release(sig);
        }
        return nullptr;
    }
    if (psig != nullptr && *psig == nullptr) {
        *psig = sig;
    }
    return sig;
}

}  // namespace kvrl::sig_pair
