// RSA primes with auxiliary primes, FIPS 186-5 appendix A.1.6 (probable
// primes with conditions based on auxiliary probable primes) and B.9
// (construction of a prime from auxiliary primes).
#include "internal/bn.h"

#include "internal/err.h"

namespace {

struct Limits {
    int aux_bits;      // length of p1 and p2
    int aux_rounds;    // Miller-Rabin rounds for p1 and p2
    int max_sum;       // bits(p1) + bits(p2) must stay below this
    int prime_rounds;  // Miller-Rabin rounds for p
};

// FIPS 186-5 table A.1 (probable primes, with the auxiliary lengths of
// table A.1 and the rounds of table B.1).
bool limits_for(int nlen, Limits &out) {
    if (nlen >= 4096) {
        out = {201, 44, 2030, 4};
    } else if (nlen >= 3072) {
        out = {171, 41, 1518, 4};
    } else if (nlen >= 2048) {
        out = {141, 38, 1007, 5};
    } else {
        return false;
    }
    return true;
}

int prime_rounds(int nlen) { return nlen >= 3072 ? 4 : nlen >= 2048 ? 5 : 0; }

}  // namespace

extern "C" {

int bn_rsa_fips186_5_find_aux_prob_prime(const BIGNUM *Xp1, BIGNUM *p1, BN_CTX *ctx, int rounds, BN_GENCB *cb) {
    // The search steps by 2: an even start would never meet a prime.
    if (!BN_is_odd(Xp1)) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if (BN_copy(p1, Xp1) == nullptr) {
        return 0;
    }
    BN_set_flags(p1, BN_FLG_CONSTTIME);
    // The first prime at or above the start is well within this bound for
    // the lengths used (prime gaps near 2^201 are far below 2^20).
    constexpr int kMaxSteps = 1 << 20;
    for (int i = 1; i <= kMaxSteps; ++i) {
        BN_GENCB_call(cb, 0, i);
        int rc = kvrl_bn_check_generated_prime(p1, rounds, ctx, cb);
        if (rc > 0) {
            BN_GENCB_call(cb, 2, i);
            return 1;
        }
        if (rc < 0) {
            return 0;
        }
        if (!BN_add_word(p1, 2)) {
            return 0;
        }
    }
    KVRL_RAISE(ERR_LIB_BN, BN_R_NO_PRIME_CANDIDATE);
    return 0;
}

int kvrl_bn_rsa_fips186_5_derive_prime(BIGNUM *Y, BIGNUM *X, const BIGNUM *Xin, const BIGNUM *r1, const BIGNUM *r2,
                                       int nlen, const BIGNUM *e, BN_CTX *ctx, BN_GENCB *cb, int a) {
    int bits = nlen >> 1;
    kvrl::bn::Frame frame(ctx);
    BIGNUM *base = BN_CTX_get(ctx);
    BIGNUM *range = BN_CTX_get(ctx);
    BIGNUM *R = BN_CTX_get(ctx);
    BIGNUM *tmp = BN_CTX_get(ctx);
    BIGNUM *r1r2x2 = BN_CTX_get(ctx);
    BIGNUM *y1 = BN_CTX_get(ctx);
    BIGNUM *r1x2 = BN_CTX_get(ctx);
    if (r1x2 == nullptr) {
        return 0;
    }
    int ret = 0;
    [&] {
        if (Xin != nullptr && BN_copy(X, Xin) == nullptr) {
            return;
        }
        if (Xin == nullptr) {
            // X in [2^(bits-1/2), 2^bits): base = ceil(2^256/sqrt(2)) shifted up.
            if (bits < BN_num_bits(&kvrl_bn_inv_sqrt_2)) {
                return;
            }
            if (!BN_lshift(base, &kvrl_bn_inv_sqrt_2, bits - BN_num_bits(&kvrl_bn_inv_sqrt_2)) ||
                !BN_lshift(range, BN_value_one(), bits) || !BN_sub(range, range, base)) {
                return;
            }
        }
        // R = 1 mod 2r1 and R = -1 mod r2 (CRT); no inverse means
        // gcd(2r1, r2) != 1.
        if (!BN_lshift1(r1x2, r1) || BN_mod_inverse(tmp, r1x2, r2, ctx) == nullptr ||
            BN_mod_inverse(R, r2, r1x2, ctx) == nullptr || !BN_mul(R, R, r2, ctx) || !BN_mul(tmp, tmp, r1x2, ctx) ||
            !BN_sub(R, R, tmp) || !BN_mul(r1r2x2, r1x2, r2, ctx)) {
            return;
        }
        if (BN_is_negative(R) && !BN_add(R, R, r1r2x2)) {
            return;
        }
        // With a residue condition mod 8 the step keeps it: 8 r1 r2.
        int step_shift = a != 0 ? 2 : 0;
        BIGNUM *step = tmp;
        if (!BN_lshift(step, r1r2x2, step_shift)) {
            return;
        }
        for (;;) {
            if (Xin == nullptr) {
                if (!BN_priv_rand_range_ex(X, range, 0, ctx) || !BN_add(X, X, base)) {
                    return;
                }
            }
            // Y = X + ((R - X) mod 2 r1 r2)
            if (!BN_mod_sub(Y, R, X, r1r2x2, ctx) || !BN_add(Y, Y, X)) {
                return;
            }
            if (a != 0) {
                for (int k = 0; k < 3 && BN_mod_word(Y, 8) != static_cast<BN_ULONG>(a); ++k) {
                    if (!BN_add(Y, Y, r1r2x2)) {
                        return;
                    }
                }
            }
            for (int i = 0; BN_num_bits(Y) <= bits;) {
                BN_GENCB_call(cb, 0, 2);
                if (BN_copy(y1, Y) == nullptr || !BN_sub_word(y1, 1)) {
                    return;
                }
                if (BN_are_coprime(y1, e, ctx)) {
                    int rc = kvrl_bn_check_generated_prime(Y, prime_rounds(nlen), ctx, cb);
                    if (rc > 0) {
                        BN_GENCB_call(cb, 3, 0);
                        ret = 1;
                        return;
                    }
                    if (rc < 0) {
                        return;
                    }
                }
                if (++i >= 20 * bits) {
                    KVRL_RAISE(ERR_LIB_BN, BN_R_NO_PRIME_CANDIDATE);
                    return;
                }
                if (!BN_add(Y, Y, step)) {
                    return;
                }
            }
            // Y left the length: a fixed start cannot be retried.
            if (Xin != nullptr) {
                return;
            }
        }
    }();
    BN_clear(y1);
    return ret;
}

int kvrl_bn_rsa_fips186_5_gen_prob_primes(BIGNUM *p, BIGNUM *Xpout, BIGNUM *p1, BIGNUM *p2, const BIGNUM *Xp,
                                          const BIGNUM *Xp1, const BIGNUM *Xp2, int nlen, const BIGNUM *e, BN_CTX *ctx,
                                          BN_GENCB *cb, int a) {
    if (p == nullptr || Xpout == nullptr) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *p1i = p1 != nullptr ? nullptr : BN_CTX_get(ctx);
    BIGNUM *p2i = p2 != nullptr ? nullptr : BN_CTX_get(ctx);
    BIGNUM *Xp1i = Xp1 != nullptr ? nullptr : BN_CTX_get(ctx);
    BIGNUM *Xp2i = Xp2 != nullptr ? nullptr : BN_CTX_get(ctx);
    if (p1 == nullptr) {
        p1 = p1i;
    }
    if (p2 == nullptr) {
        p2 = p2i;
    }
    if (p1 == nullptr || p2 == nullptr || (Xp1 == nullptr && Xp1i == nullptr) || (Xp2 == nullptr && Xp2i == nullptr)) {
        return 0;
    }
    int ret = 0;
    [&] {
        Limits lim;
        if (!limits_for(nlen, lim)) {
            return;
        }
        if (Xp1 == nullptr) {
            if (!BN_priv_rand_ex(Xp1i, lim.aux_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD, 0, ctx)) {
                return;
            }
            Xp1 = Xp1i;
        }
        if (Xp2 == nullptr) {
            if (!BN_priv_rand_ex(Xp2i, lim.aux_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD, 0, ctx)) {
                return;
            }
            Xp2 = Xp2i;
        }
        if (!bn_rsa_fips186_5_find_aux_prob_prime(Xp1, p1, ctx, lim.aux_rounds, cb) ||
            !bn_rsa_fips186_5_find_aux_prob_prime(Xp2, p2, ctx, lim.aux_rounds, cb)) {
            return;
        }
        int max_sum = lim.max_sum - (a != 0 ? 3 : 0);
        if (BN_num_bits(p1) + BN_num_bits(p2) >= max_sum) {
            return;
        }
        ret = kvrl_bn_rsa_fips186_5_derive_prime(p, Xpout, Xp, p1, p2, nlen, e, ctx, cb, a);
    }();
    BN_clear(p1i);
    BN_clear(p2i);
    BN_clear(Xp1i);
    BN_clear(Xp2i);
    return ret;
}

}  // extern "C"
