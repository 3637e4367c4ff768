// The DSA front ends: signing and verifying through a key's method, in the
// signature-value form and in DER.
#include "internal/dsa.h"

#include <kovrel/bn.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

DSA_SIG *DSA_sign_value(const unsigned char *dgst, int dlen, DSA *dsa) {
    if (dsa->meth->dsa_do_sign == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(dsa->meth->dsa_do_sign, dgst, dlen, dsa);
}

int DSA_prepare_signature(DSA *dsa, BN_CTX *ctx, BIGNUM **kinvp, BIGNUM **rp) {
    if (dsa->meth->dsa_sign_setup == nullptr) {
        return 0;
    }
    return kvrl::call_app(dsa->meth->dsa_sign_setup, dsa, ctx, kinvp, rp);
}

int DSA_verify_value(const unsigned char *dgst, int dgst_len, DSA_SIG *sig, DSA *dsa) {
    if (dsa->meth->dsa_do_verify == nullptr) {
        return -1;
    }
    return kvrl::call_app(dsa->meth->dsa_do_verify, dgst, dgst_len, sig, dsa);
}

int kvrl_dsa_sign_digest(int, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen, DSA *dsa,
                         unsigned int nonce_type, const char *digestname, KVRL_LIB_CTX *libctx, const char *propq) {
    if (sig == nullptr) {
        // A key without q has no size (-1): the caller is told 0 rather than
        // that -1 read as a length of 4 GiB.
        const int max = DSA_sig_max_der_size(dsa);
        *siglen = max > 0 ? static_cast<unsigned int>(max) : 0;
        return 1;
    }
    // A key on the default method signs with the nonce asked for; a key
    // given another method signs through it, in its own way.
    DSA_SIG *s = dsa->libctx != nullptr && dsa->meth == DSA_get_default_key_method()
                     ? kvrl_dsa_do_sign_int(dgst, dlen, dsa, nonce_type, digestname, libctx, propq)
                     : DSA_sign_value(dgst, dlen, dsa);
    if (s == nullptr) {
        *siglen = 0;
        return 0;
    }
    unsigned char *out = sig;
    const int n = i2d_DSA_SIG_value(s, &out);
    DSA_SIG_release(s);
    if (n < 0) {
        *siglen = 0;
        return 0;
    }
    *siglen = static_cast<unsigned int>(n);
    return 1;
}

int DSA_sign_der(int type, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen, DSA *dsa) {
    return kvrl_dsa_sign_digest(type, dgst, dlen, sig, siglen, dsa, KVRL_DSA_NONCE_RANDOM, nullptr, nullptr, nullptr);
}

int DSA_verify_der(int, const unsigned char *dgst, int dgst_len, const unsigned char *sigbuf, int siglen, DSA *dsa) {
    kvrl::Owned<DSA_SIG, DSA_SIG_release> s(DSA_SIG_create());
    if (s == nullptr || siglen < 0) {
        return -1;
    }
    DSA_SIG *into = s.get();
    const unsigned char *p = sigbuf;
    if (d2i_DSA_SIG_value(&into, &p, siglen) == nullptr) {
        return -1;
    }
    // Only the DER of the value itself: no padding, no trailing bytes.
    unsigned char *der = nullptr;
    const int derlen = i2d_DSA_SIG_value(s.get(), &der);
    const bool exact = derlen == siglen && std::memcmp(sigbuf, der, static_cast<size_t>(derlen)) == 0;
    if (der != nullptr) {
        KVRL_CLEAR_FREE(der, static_cast<size_t>(derlen));
    }
    if (!exact) {
        return -1;
    }
    return DSA_verify_value(dgst, dgst_len, s.get(), dsa);
}
