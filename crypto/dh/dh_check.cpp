// Checks of DH parameters, public and private values and key pairs: the
// mask forms report each problem as a bit and return 1 when they could
// run; the _ex forms raise one error per bit.
#include "internal/dh.h"

#include <kovrel/bn.h>
#include <kovrel/self_test.h>

#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

namespace {

// One error per set bit, in the order of the table; 1 for an empty word.
struct BitReason {
    // One or more fault bits; a row fires when the word shares a bit with it.
    int bit;
    int reason;
};
// A word with two known bits raises two errors and gives 0. A bit without a row raises nothing but
// still gives 0, so a new fault bit needs a row to be reported.
template <size_t N>
int raise_bits(int word, const BitReason (&rows)[N]) noexcept {
    for (const BitReason &r : rows) {
        if ((word & r.bit) != 0) {
            KVRL_RAISE(ERR_LIB_DH, r.reason);
        }
    }
    return word == 0 ? 1 : 0;
}

}  // namespace

// The cheap checks, with no primality test: p is only tested for being odd. A return of 1 says
// that the checks ran, not that the parameters are good; the verdict is in *ret.
int DH_check_params_mask(const DH *dh, int *ret) {
    *ret = 0;
    const BIGNUM *p = dh->params.p, *g = dh->params.g;
    // Missing numbers are a verdict, not a failure to run, hence the 1.
    if (p == nullptr || g == nullptr) {
        *ret = DH_FAULT_P_NOT_PRIME | DH_FAULT_BAD_GENERATOR;
        return 1;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(dh->libctx));
    if (ctx == nullptr) {
        return 0;
    }
    const kvrl::bn::Frame frame(ctx.get());
    BIGNUM *tmp = BN_CTX_get(ctx.get());
    if (tmp == nullptr || BN_copy(tmp, p) == nullptr || !BN_sub_word(tmp, 1)) {
        return 0;
    }
    if (!BN_is_odd(p)) {
        *ret |= DH_FAULT_P_NOT_PRIME;
    }
    // Accepts 2 to p - 2. With p = 23, tmp is 22, so g = 21 passes and g = 22, which is -1 mod p
    // and has order 2, is flagged.
    if (BN_is_negative(g) || BN_is_zero(g) || BN_is_one(g) || BN_cmp(g, tmp) >= 0) {
        *ret |= DH_FAULT_BAD_GENERATOR;
    }
    if (BN_num_bits(p) < KVRL_DH_MIN_MODULUS_BITS) {
        *ret |= DH_FAULT_MODULUS_TOO_SMALL;
    }
    if (BN_num_bits(p) > KVRL_DH_MAX_MODULUS_BITS) {
        *ret |= DH_FAULT_MODULUS_TOO_LARGE;
    }
    return 1;
}

int DH_check_params_ex(const DH *dh) {
    int word = 0;
    if (!DH_check_params_mask(dh, &word)) {
        return 0;
    }
    static constexpr BitReason kRows[] = {{DH_FAULT_P_NOT_PRIME, DH_R_CHECK_P_NOT_PRIME},
                                          {DH_FAULT_BAD_GENERATOR, DH_R_NOT_SUITABLE_GENERATOR},
                                          {DH_FAULT_MODULUS_TOO_SMALL, DH_R_MODULUS_TOO_SMALL},
                                          {DH_FAULT_MODULUS_TOO_LARGE, DH_R_MODULUS_TOO_LARGE}};
    return raise_bits(word, kRows);
}

namespace {

// The q tests of the full check: the order of g, the primality of q, q
// dividing p - 1 and the cofactor.  false when a step could not run.
[[nodiscard]] bool check_q(const DH *dh, BN_CTX *ctx, int *ret) noexcept {
    const BIGNUM *p = dh->params.p, *q = dh->params.q, *g = dh->params.g;
    // A q as large as p cannot divide p - 1. Stopping here also bounds the size of q before it is
    // used as an exponent and tested for primality. The verdict is reached, so the result is true.
    if (BN_ucmp(p, q) <= 0) {
        *ret |= DH_FAULT_BAD_Q;
        return true;
    }
    const kvrl::bn::Frame frame(ctx);
    BIGNUM *t1 = BN_CTX_get(ctx), *t2 = BN_CTX_get(ctx);
    // Once BN_CTX_get fails, later calls on the same context fail too, so testing the last number
    // covers both.
    if (t2 == nullptr) {
        return false;
    }
    if (BN_cmp(g, BN_value_one()) > 0 && BN_cmp(g, p) < 0) {
        // g must lie in the subgroup of order q, so g^q mod p has to be 1. For p = 23 and q = 11,
        // g = 2 gives 2048 mod 23 = 1 and passes, while g = 5 gives 22 and is flagged.
        if (!BN_mod_exp(t1, g, q, p, ctx)) {
            return false;
        }
        if (!BN_is_one(t1)) {
            *ret |= DH_FAULT_BAD_GENERATOR;
        }
    } else {
        *ret |= DH_FAULT_BAD_GENERATOR;
    }
    const int prime = BN_check_prime(q, ctx, nullptr);
    if (prime < 0) {
        return false;
    }
    if (prime == 0) {
        *ret |= DH_FAULT_Q_NOT_PRIME;
    }
    // q divides p - 1 exactly when p leaves the remainder 1. 23 / 11 gives t1 = 2 and t2 = 1, so q
    // is fine and a stored j has to be 2.
    if (!BN_div(t1, t2, p, q, ctx)) {
        return false;
    }
    if (!BN_is_one(t2)) {
        *ret |= DH_FAULT_BAD_Q;
    }
    if (dh->params.j != nullptr && BN_cmp(dh->params.j, t1) != 0) {
        *ret |= DH_FAULT_BAD_J;
    }
    return true;
}

}  // namespace

int DH_check(const DH *dh, int *ret) {
    *ret = 0;
    const BIGNUM *p = dh->params.p;
    if (p == nullptr || dh->params.g == nullptr) {
        *ret = DH_FAULT_P_NOT_PRIME | DH_FAULT_BAD_GENERATOR;
        return 1;
    }
    // A named group is known good.
    if (DH_get_named_group_nid(dh) != 0) {
        // *ret is still 0, so the group passes without any of the costly tests below.
        return 1;
    }
    // Stands before the primality tests, whose cost grows steeply with the size of p. The mask is
    // filled in, yet the result is 0, so DH_check_ex stops with the one error raised here.
    if (BN_num_bits(p) > KVRL_DH_CHECK_MAX_MODULUS_BITS) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_MODULUS_TOO_LARGE);
        *ret = DH_FAULT_P_NOT_PRIME | DH_FAULT_MODULUS_TOO_LARGE;
        return 0;
    }
    // This call starts by clearing *ret, so it must come before check_q and the prime tests, which
    // add their bits to it.
    if (!DH_check_params_mask(dh, ret)) {
        return 0;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(dh->libctx));
    if (ctx == nullptr) {
        return 0;
    }
    if (dh->params.q != nullptr && !check_q(dh, ctx.get(), ret)) {
        return 0;
    }
    const int prime = BN_check_prime(p, ctx.get(), nullptr);
    if (prime < 0) {
        return 0;
    }
    if (prime == 0) {
        *ret |= DH_FAULT_P_NOT_PRIME;
    } else if (dh->params.q == nullptr) {
        // Without q, p should be a safe prime, so (p - 1) / 2 is tested too. The shift drops the
        // low bit of an odd p: 23 becomes 11, which is prime, while 13 becomes 6 and is flagged.
        kvrl::Owned<BIGNUM, BN_free> half(BN_new());
        if (half == nullptr || !BN_rshift1(half.get(), p)) {
            return 0;
        }
        const int safe = BN_check_prime(half.get(), ctx.get(), nullptr);
        if (safe < 0) {
            return 0;
        }
        if (safe == 0) {
            *ret |= DH_FAULT_P_NOT_SAFE_PRIME;
        }
    }
    return 1;
}

int DH_check_ex(const DH *dh) {
    int word = 0;
    // A 0 here means the check could not finish; the bits gathered so far are then not turned into
    // errors.
    if (!DH_check(dh, &word)) {
        return 0;
    }
    static constexpr BitReason kRows[] = {{DH_FAULT_BAD_GENERATOR, DH_R_NOT_SUITABLE_GENERATOR},
                                          {DH_FAULT_Q_NOT_PRIME, DH_R_CHECK_Q_NOT_PRIME},
                                          {DH_FAULT_BAD_Q, DH_R_CHECK_INVALID_Q_VALUE},
                                          {DH_FAULT_BAD_J, DH_R_CHECK_INVALID_J_VALUE},
                                          {DH_FAULT_CANNOT_CHECK_GENERATOR, DH_R_UNABLE_TO_CHECK_GENERATOR},
                                          {DH_FAULT_P_NOT_PRIME, DH_R_CHECK_P_NOT_PRIME},
                                          {DH_FAULT_P_NOT_SAFE_PRIME, DH_R_CHECK_P_NOT_SAFE_PRIME},
                                          {DH_FAULT_MODULUS_TOO_SMALL, DH_R_MODULUS_TOO_SMALL},
                                          {DH_FAULT_MODULUS_TOO_LARGE, DH_R_MODULUS_TOO_LARGE}};
    return raise_bits(word, kRows);
}

int DH_check_pub_key(const DH *dh, const BIGNUM *pub_key, int *ret) {
    *ret = 0;
    const BIGNUM *p = dh->params.p, *q = dh->params.q;
    if (p == nullptr) {
        *ret = DH_PUB_FAULT_INVALID;
        return 1;
    }
    if (BN_num_bits(p) > KVRL_DH_CHECK_MAX_MODULUS_BITS) {
        KVRL_RAISE(ERR_LIB_DH, DH_R_MODULUS_TOO_LARGE);
        *ret = DH_FAULT_MODULUS_TOO_LARGE | DH_PUB_FAULT_INVALID;
        return 0;
    }
    // Settled before the full check of the value, which is not run with a q larger than p. As the
    // verdict is known, the result is 1.
    if (q != nullptr && BN_ucmp(p, q) < 0) {
        *ret |= DH_PUB_FAULT_INVALID | DH_FAULT_BAD_Q;
        return 1;
    }
    return kvrl_ffc_public_value_check(&dh->params, pub_key, ret);
}

int DH_check_pub_key_ex(const DH *dh, const BIGNUM *pub_key) {
    int word = 0;
    if (!DH_check_pub_key(dh, pub_key, &word)) {
        return 0;
    }
    // The bad-q bit has no row of its own; DH_check_pub_key sets it together with the invalid bit,
    // which does raise an error.
    static constexpr BitReason kRows[] = {{DH_PUB_FAULT_TOO_SMALL, DH_R_CHECK_PUBKEY_TOO_SMALL},
                                          {DH_PUB_FAULT_TOO_LARGE, DH_R_CHECK_PUBKEY_TOO_LARGE},
                                          {DH_PUB_FAULT_INVALID, DH_R_CHECK_PUBKEY_INVALID}};
    return raise_bits(word, kRows);
}

int kvrl_dh_public_partial_check(const DH *dh, const BIGNUM *pub_key, int *ret) {
    // Unlike the mask forms, this gives 1 only when the range check ran and found nothing, so the
    // result alone is the verdict.
    return kvrl_ffc_public_value_range_check(&dh->params, pub_key, ret) && *ret == 0 ? 1 : 0;
}

int kvrl_dh_private_check(const DH *dh, const BIGNUM *priv_key, int *ret) {
    *ret = 0;
    const FFC_PARAMS &fp = dh->params;
    // Without q there is no range to test against, so the bit length decides. This branch leaves
    // *ret at 0 even when it refuses the value; the verdict is the return value.
    if (fp.q == nullptr) {
        if (fp.p == nullptr) {
            return 0;
        }
        // The length of a value drawn without q (the value is secret; only
        // the verdict leaks).
        const int bits = kvrl::ct::declassify(BN_num_bits(priv_key));
        if (dh->length == 0) {
            // With no length set, any size from 2 bits up to one bit less than p will do: 2 to
            // 2047 bits for a 2048-bit p. With a length set, the match must be exact.
            return bits > 1 && bits <= BN_num_bits(fp.p) - 1 ? 1 : 0;
        }
        return bits == dh->length ? 1 : 0;
    }
    kvrl::Owned<BIGNUM, BN_free> bound;
    const BIGNUM *upper = fp.q;
    if (DH_get_named_group_nid(dh) != 0 && dh->length != 0 && dh->length < BN_num_bits(fp.q)) {
        // 2^length < q: the values of a named group are drawn below it.
        bound.reset(BN_new());
        // For length 3 and q = 11, which has 4 bits, the bound is 1 shifted left by 3, so 8
        // replaces 11 as the upper limit.
        if (bound == nullptr || !BN_set_word(bound.get(), 1) || !BN_lshift(bound.get(), bound.get(), dh->length)) {
            return 0;
        }
        upper = bound.get();
    }
    return kvrl_ffc_private_value_check(upper, priv_key, ret);
}

// Recomputes the public value from the private one and compares it with the stored value. If p, g
// or either key value is absent, the caller's own choice in missing is returned and no self-test
// event is sent.
int kvrl_dh_pairwise_check(const DH *dh, int missing) {
    const FFC_PARAMS &fp = dh->params;
    if (fp.p == nullptr || fp.g == nullptr || dh->priv_key == nullptr || dh->pub_key == nullptr) {
        return missing;
    }
    KVRL_CALLBACK cb = nullptr;
    void *cbarg = nullptr;
    KVRL_SELF_TEST_get_callback(dh->libctx, &cb, &cbarg);
    kvrl::Owned<KVRL_SELF_TEST, KVRL_SELF_TEST_free> st(KVRL_SELF_TEST_new(cb, cbarg));
    if (st == nullptr) {
        return 0;
    }
    KVRL_SELF_TEST_onbegin(st.get(), "Conditional_PCT", "DH");
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(dh->libctx));
    kvrl::Owned<BIGNUM, BN_free> pub(BN_new());
    // Failures are folded into ok instead of returning early, so that each onbegin is matched by
    // an onend that reports the result.
    const int ok = ctx != nullptr && pub != nullptr &&
                           kvrl_dh_compute_public_value(ctx.get(), dh, dh->priv_key, pub.get()) &&
                           kvrl::ffc::matches_published(pub.get(), dh->pub_key)
                       ? 1
                       : 0;
    KVRL_SELF_TEST_onend(st.get(), ok);
    return ok;
}
