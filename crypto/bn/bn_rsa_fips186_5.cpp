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

// An auxiliary start: the caller's, or a random odd number of aux_bits
// bits with its top bit set in own.
[[nodiscard]] bool random_start(const BIGNUM *&start, BIGNUM *own, int aux_bits, BN_CTX *ctx) {
    if (start != nullptr) {
        return true;
    }
    if (!BN_priv_rand_ex(own, aux_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD, 0, ctx)) {
        return false;
    }
    start = own;
    return true;
}

enum class Search { prime, left_the_length, failed };

// The numbers of the derivation of a prime from its auxiliary primes.
struct Derivation {
    BIGNUM *base, *range;  // random starts lie in [base, base + range)
    BIGNUM *R;             // 1 mod 2 r1, -1 mod r2
    BIGNUM *r1r2x2;        // 2 r1 r2
    BIGNUM *step;          // 2 r1 r2, or 8 r1 r2 with a residue condition
    BIGNUM *y1;            // Y - 1, wiped at the end
    BIGNUM *r1x2, *tmp;    // scratch of crt_start

    // [base, 2^bits) with base = ceil(2^256 / sqrt(2)) shifted up: the
    // numbers of bits bits at least 2^(bits - 1/2).
    [[nodiscard]] bool start_range(int bits) {
        const int inv_bits = BN_num_bits(&kvrl_bn_inv_sqrt_2);
        return bits >= inv_bits && BN_lshift(base, &kvrl_bn_inv_sqrt_2, bits - inv_bits) &&
               BN_lshift(range, BN_value_one(), bits) && BN_sub(range, range, base);
    }

    // R by the Chinese remainder theorem, and the step; no inverse means
    // gcd(2 r1, r2) != 1.
    [[nodiscard]] bool crt_start(const BIGNUM *r1, const BIGNUM *r2, int a, BN_CTX *ctx) {
        if (!BN_lshift1(r1x2, r1) || BN_mod_inverse(tmp, r1x2, r2, ctx) == nullptr ||
            BN_mod_inverse(R, r2, r1x2, ctx) == nullptr || !BN_mul(R, R, r2, ctx) || !BN_mul(tmp, tmp, r1x2, ctx) ||
            !BN_sub(R, R, tmp) || !BN_mul(r1r2x2, r1x2, r2, ctx)) {
            return false;
        }
        if (BN_is_negative(R) && !BN_add(R, R, r1r2x2)) {
            return false;
        }
        // With a residue condition mod 8 the step keeps it: 8 r1 r2.
        return BN_lshift(step, r1r2x2, a != 0 ? 2 : 0);
    }

    // Y = X + ((R - X) mod 2 r1 r2), then up to three steps of 2 r1 r2
    // towards Y = a (mod 8).
    [[nodiscard]] bool first_candidate(BIGNUM *Y, const BIGNUM *X, int a, BN_CTX *ctx) const {
        if (!BN_mod_sub(Y, R, X, r1r2x2, ctx) || !BN_add(Y, Y, X)) {
            return false;
        }
        for (int k = 0; a != 0 && k < 3 && BN_mod_word(Y, 8) != static_cast<BN_ULONG>(a); ++k) {
            if (!BN_add(Y, Y, r1r2x2)) {
                return false;
            }
        }
        return true;
    }

    // Y, Y + step, ... while Y keeps its length: the first with
    // gcd(Y - 1, e) = 1 that passes the prime test, at most 20 bits
    // candidates.
    Search search(BIGNUM *Y, int bits, int nlen, const BIGNUM *e, BN_CTX *ctx, BN_GENCB *cb) const {
        for (int i = 0; BN_num_bits(Y) <= bits;) {
            BN_GENCB_call(cb, 0, 2);
            if (BN_copy(y1, Y) == nullptr || !BN_sub_word(y1, 1)) {
                return Search::failed;
            }
            if (BN_are_coprime(y1, e, ctx)) {
                const int rc = kvrl_bn_check_generated_prime(Y, prime_rounds(nlen), ctx, cb);
                if (rc > 0) {
                    return Search::prime;
                }
                if (rc < 0) {
                    return Search::failed;
                }
            }
            if (++i >= 20 * bits) {
                KVRL_RAISE(ERR_LIB_BN, BN_R_NO_PRIME_CANDIDATE);
                return Search::failed;
            }
            if (!BN_add(Y, Y, step)) {
                return Search::failed;
            }
        }
        return Search::left_the_length;
    }
};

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
    // An odd start meets a prime: the search ends with it, or with a failure
    // or a stop of the test.
    for (int i = 1;; ++i) {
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
}

int kvrl_bn_rsa_fips186_5_derive_prime(BIGNUM *Y, BIGNUM *X, const BIGNUM *Xin, const BIGNUM *r1, const BIGNUM *r2,
                                       int nlen, const BIGNUM *e, BN_CTX *ctx, BN_GENCB *cb, int a) {
    const int bits = nlen >> 1;
    kvrl::bn::Frame frame(ctx);
    Derivation d{};
    const bool got = frame.get(&d.base, &d.range, &d.R, &d.step, &d.r1r2x2, &d.y1, &d.r1x2, &d.tmp);
    const kvrl::bn::ClearedAtExit clear(d.y1);
    if (!got) {
        return 0;
    }
    if (Xin != nullptr ? BN_copy(X, Xin) == nullptr : !d.start_range(bits)) {
        return 0;
    }
    if (!d.crt_start(r1, r2, a, ctx)) {
        return 0;
    }
    for (;;) {
        if (Xin == nullptr && (!BN_priv_rand_range_ex(X, d.range, 0, ctx) || !BN_add(X, X, d.base))) {
            return 0;
        }
        if (!d.first_candidate(Y, X, a, ctx)) {
            return 0;
        }
        switch (d.search(Y, bits, nlen, e, ctx, cb)) {
        case Search::prime:
            BN_GENCB_call(cb, 3, 0);
            return 1;
        case Search::left_the_length:
            // A fixed start cannot be retried.
            if (Xin != nullptr) {
                return 0;
            }
            break;
        default:
            return 0;
        }
    }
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
    const kvrl::bn::ClearedAtExit clear(p1i, p2i, Xp1i, Xp2i);
    if (p1 == nullptr) {
        p1 = p1i;
    }
    if (p2 == nullptr) {
        p2 = p2i;
    }
    if (p1 == nullptr || p2 == nullptr || (Xp1 == nullptr && Xp1i == nullptr) || (Xp2 == nullptr && Xp2i == nullptr)) {
        return 0;
    }
    Limits lim;
    if (!limits_for(nlen, lim)) {
        return 0;
    }
    if (!random_start(Xp1, Xp1i, lim.aux_bits, ctx) || !random_start(Xp2, Xp2i, lim.aux_bits, ctx)) {
        return 0;
    }
    if (!bn_rsa_fips186_5_find_aux_prob_prime(Xp1, p1, ctx, lim.aux_rounds, cb) ||
        !bn_rsa_fips186_5_find_aux_prob_prime(Xp2, p2, ctx, lim.aux_rounds, cb)) {
        return 0;
    }
    const int max_sum = lim.max_sum - (a != 0 ? 3 : 0);
    if (BN_num_bits(p1) + BN_num_bits(p2) >= max_sum) {
        return 0;
    }
    return kvrl_bn_rsa_fips186_5_derive_prime(p, Xpout, Xp, p1, p2, nlen, e, ctx, cb, a);
}

}  // extern "C"
