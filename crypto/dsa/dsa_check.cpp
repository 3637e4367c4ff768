// The checks of DSA parameters, public and private values and key pairs
// that key validation runs.
#include "internal/dsa.h"

#include <kovrel/bn.h>

#include "internal/err.h"
#include "internal/mem.h"

namespace {

// p and q present and of usable sizes: 1, else 0 with the word set.
int dsa_precheck_params(const DSA *dsa, int *ret) noexcept {
    const FFC_PARAMS &fp = dsa->params;
    int reason = 0;
    // The null test comes first because the size tests read both numbers. g is not examined, so a
    // caller that needs it must test it separately.
    if (fp.p == nullptr || fp.q == nullptr) {
        reason = DSA_R_BAD_FFC_PARAMETERS;
    } else if (BN_num_bits(fp.p) > KVRL_DSA_MAX_MODULUS_BITS) {
        reason = DSA_R_MODULUS_TOO_LARGE;
    } else if (BN_num_bits(fp.q) >= BN_num_bits(fp.p)) {
        // q divides p - 1 and so must be shorter than p; a 256-bit q with a 256-bit p fails here.
        reason = DSA_R_BAD_Q_VALUE;
    }
    // All three reasons set the same fault in the word; only the raised error tells them apart. On
    // success the word is left untouched.
    if (reason != 0) {
        KVRL_RAISE(ERR_LIB_DSA, reason);
        *ret = FFC_FAULT_P_Q_UNPAIRED;
        return 0;
    }
    return 1;
}

}  // namespace

int kvrl_dsa_params_check(const DSA *dsa, int type, int *ret) {
    if (!dsa_precheck_params(dsa, ret)) {
        return 0;
    }
    // Any type other than the quick one gets the full validation.
    if (type == KVRL_DSA_CHECK_QUICK) {
        return kvrl_ffc_params_simple_validate(dsa->libctx, &dsa->params, FFC_KIND_DSA, ret);
    }
    return kvrl_ffc_params_full_validate(dsa->libctx, &dsa->params, FFC_KIND_DSA, ret);
}

// Success needs both a check that ran to its end and a fault word of zero.
int kvrl_dsa_public_check(const DSA *dsa, const BIGNUM *pub_key, int *ret) {
    return dsa_precheck_params(dsa, ret) && kvrl_ffc_public_value_check(&dsa->params, pub_key, ret) && *ret == 0 ? 1
                                                                                                                 : 0;
}

int kvrl_dsa_public_partial_check(const DSA *dsa, const BIGNUM *pub_key, int *ret) {
    return dsa_precheck_params(dsa, ret) && kvrl_ffc_public_value_range_check(&dsa->params, pub_key, ret) && *ret == 0
               ? 1
               : 0;
}

// The word is cleared first because the precheck writes it only on failure. The private value is
// checked against q alone.
int kvrl_dsa_private_check(const DSA *dsa, const BIGNUM *priv_key, int *ret) {
    *ret = 0;
    return dsa_precheck_params(dsa, ret) && kvrl_ffc_private_value_check(dsa->params.q, priv_key, ret) ? 1 : 0;
}

// Recomputes g^x mod p and compares it with the stored public value. A failed allocation also
// returns 0, so 0 does not prove a mismatch.
int kvrl_dsa_pairwise_check(const DSA *dsa) {
    int res = 0;
    if (!dsa_precheck_params(dsa, &res) || dsa->params.g == nullptr || dsa->priv_key == nullptr ||
        dsa->pub_key == nullptr) {
        return 0;
    }
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new_ex(dsa->libctx));
    kvrl::Owned<BIGNUM, BN_free> pub(BN_new());
    return ctx != nullptr && pub != nullptr &&
                   kvrl_dsa_compute_public_value(ctx.get(), dsa, dsa->priv_key, pub.get()) &&
                   kvrl::ffc::matches_published(pub.get(), dsa->pub_key)
               ? 1
               : 0;
}
