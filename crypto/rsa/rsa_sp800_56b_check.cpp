// The key checks of SP 800-56B rev. 2 section 6.4 (public key, private
// exponent, key pair with two primes) and the predicates key generation
// shares with them.
#include "internal/owned.h"
#include "internal/rsa.h"

#include <kovrel/err.h>

#include "internal/bn.h"
#include "internal/err.h"
#include "internal/mem.h"

namespace {

// Decides whether RSA key numbers fit together, from single properties up to a whole key pair.
// Small predicates test the exponent, one prime, the distance between primes, d and the CRT
// values; the key pair check first compares n with the product of the primes and then chains them.
// The public check works from n and e alone, the private one from d and n. Temporaries come from a
// BN_CTX frame, and those that hold secrets are cleared before the frame gives them back. Results
// are 1 or 0, except that the distance test also returns -1 when the arithmetic fails.
constexpr int kPublicMrIterations = 5;  // SP 800-89 / FIPS 186-5 table B.1 for the modulus test
constexpr int kSmallModulusBits = 511;

// Asks the bignum routines for their constant-time paths, since these temporaries hold values
// derived from the primes or d.
void set_ct(std::initializer_list<BIGNUM *> numbers) noexcept {
    for (BIGNUM *b : numbers) {
        BN_set_flags(b, BN_FLG_CONSTTIME);
    }
}

// 1 < x < m - 1 for a prime m's exponent, or 1 < x < m.
bool strictly_between_one_and(const BIGNUM *x, const BIGNUM *m) noexcept {
    // Both ends are excluded. Called with p - 1 as m, it gives 1 < x < p - 1.
    return BN_cmp(x, BN_value_one()) > 0 && BN_cmp(x, m) < 0;
}

}  // namespace

extern "C" {

// Refuses 0, 1 and even values; 3 is the smallest accepted. No upper bound is applied.
int kvrl_rsa_public_exponent_ok(const BIGNUM *e) { return BN_is_odd(e) && !BN_is_one(e) ? 1 : 0; }

// Returns 1 when |p - q| > 2^(nbits/2 - 100), 0 when not, and -1 on failure. Callers must compare
// with 1, as -1 is also true in a condition. diff is overwritten.
int kvrl_rsa_primes_far_apart(BIGNUM *diff, const BIGNUM *p, const BIGNUM *q, int nbits) {
    if (!BN_sub(diff, p, q)) {
        return -1;
    }
    BN_set_negative(diff, 0);
    // Equal numbers end here, because taking 1 from zero would turn negative.
    if (BN_is_zero(diff)) {
        return 0;
    }
    // Subtracting 1 makes the bit count an exact strict comparison. For nbits 2048 the limit is
    // 2^924: a difference of 2^924 becomes 2^924 - 1 with 924 bits and fails, while 2^924 + 1
    // becomes 2^924 with 925 bits and passes.
    if (!BN_sub_word(diff, 1)) {
        return -1;
    }
    return BN_num_bits(diff) > nbits / 2 - 100 ? 1 : 0;
}

// Divides (p - 1)(q - 1) by its gcd: p = 11 and q = 13 give 10 * 12 / 2 = 60. The chain stops at
// the first failure. p1 and q1 are results as well, which the derivation of the CRT exponents
// reuses.
int kvrl_rsa_lcm_of_primes(BN_CTX *ctx, const BIGNUM *p, const BIGNUM *q, BIGNUM *lcm, BIGNUM *gcd, BIGNUM *p1,
                           BIGNUM *q1, BIGNUM *p1q1) {
    return BN_sub(p1, p, BN_value_one()) && BN_sub(q1, q, BN_value_one()) && BN_mul(p1q1, p1, q1, ctx) &&
                   BN_gcd(gcd, p1, q1, ctx) && BN_div(lcm, nullptr, p1q1, gcd, ctx)
               ? 1
               : 0;
}

int kvrl_rsa_prime_factor_in_range(const BIGNUM *p, int nbits, BN_CTX *ctx) {
    const int half = nbits >> 1;
    if (BN_num_bits(p) != half) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *low = BN_CTX_get(ctx);
    if (low == nullptr || BN_copy(low, &kvrl_bn_inv_sqrt_2) == nullptr) {
        return 0;
    }
    // (1/sqrt 2) 2^(nbits/2), from the 256-bit constant.
    const bool scaled = half >= 256 ? BN_lshift(low, low, half - 256) != 0 : BN_rshift(low, low, 256 - half) != 0;
    // With half = 1024 the constant was shifted left by 768 bits, with half = 128 right by 128.
    // The bound squares to 2^(nbits - 1), the least value of a modulus with nbits bits.
    return scaled && BN_cmp(p, low) > 0 ? 1 : 0;
}

int kvrl_rsa_prime_factor_ok(const BIGNUM *p, const BIGNUM *e, int nbits, BN_CTX *ctx) {
    // Compared with 1 because the primality test can also report an error with a negative value.
    if (BN_check_prime(p, ctx, nullptr) != 1 || !kvrl_rsa_prime_factor_in_range(p, nbits, ctx)) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *p1 = BN_CTX_get(ctx), *gcd = BN_CTX_get(ctx);
    // Once BN_CTX_get fails, later calls in the frame fail too, so testing the last number covers
    // both.
    if (gcd == nullptr) {
        return 0;
    }
    // Declared after frame and so destroyed before it: the numbers are cleared while they still
    // belong to this frame.
    const kvrl::bn::ClearedAtExit clear(p1, gcd);
    set_ct({p1, gcd});
    // e needs an inverse modulo p - 1. For p = 13, e = 3 shares the factor 3 with 12 and is
    // refused, while e = 7 passes.
    return BN_sub(p1, p, BN_value_one()) && BN_gcd(gcd, p1, e, ctx) && BN_is_one(gcd) ? 1 : 0;
}

int kvrl_rsa_private_exponent_ok(const RSA *rsa, int nbits, BN_CTX *ctx) {
    // d must exceed 2^(nbits/2) in size: for nbits 2048 it needs at least 1025 bits.
    if (BN_num_bits(rsa->d) <= nbits >> 1) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *r = BN_CTX_get(ctx), *p1 = BN_CTX_get(ctx), *q1 = BN_CTX_get(ctx), *lcm = BN_CTX_get(ctx),
           *p1q1 = BN_CTX_get(ctx), *gcd = BN_CTX_get(ctx);
    if (gcd == nullptr) {
        return 0;
    }
    const kvrl::bn::ClearedAtExit clear(r, p1, q1, lcm, p1q1, gcd);
    set_ct({r, p1, q1, lcm, p1q1, gcd});
    // The bound d < lcm admits a single d for each e. With lcm 60 and e = 7, d = 43 passes as 301
    // = 5 * 60 + 1; 103 is an inverse too but is refused as too large.
    return kvrl_rsa_lcm_of_primes(ctx, rsa->p, rsa->q, lcm, gcd, p1, q1, p1q1) && BN_cmp(rsa->d, lcm) < 0 &&
                   BN_mod_mul(r, rsa->e, rsa->d, lcm, ctx) && BN_is_one(r)
               ? 1
               : 0;
}

int kvrl_rsa_crt_components_ok(const RSA *rsa, BN_CTX *ctx) {
    // The three CRT values are optional only together: none passes, some but not all fails.
    if (rsa->dmp1 == nullptr) {
        return rsa->dmq1 == nullptr && rsa->iqmp == nullptr ? 1 : 0;
    }
    if (rsa->dmq1 == nullptr || rsa->iqmp == nullptr) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *r = BN_CTX_get(ctx), *p1 = BN_CTX_get(ctx), *q1 = BN_CTX_get(ctx);
    if (q1 == nullptr) {
        return 0;
    }
    const kvrl::bn::ClearedAtExit clear(r, p1, q1);
    set_ct({r, p1, q1});
    // For p = 11, q = 13, e = 7 the values 3, 7 and 6 pass: 3 * 7 = 21 is 1 mod 10, 7 * 7 = 49 is
    // 1 mod 12, and 6 * 13 = 78 is 1 mod 11.
    return BN_sub(p1, rsa->p, BN_value_one()) && BN_sub(q1, rsa->q, BN_value_one()) &&
                   strictly_between_one_and(rsa->dmp1, p1) && strictly_between_one_and(rsa->dmq1, q1) &&
                   strictly_between_one_and(rsa->iqmp, rsa->p) && BN_mod_mul(r, rsa->dmp1, rsa->e, p1, ctx) &&
                   BN_is_one(r) && BN_mod_mul(r, rsa->dmq1, rsa->e, q1, ctx) && BN_is_one(r) &&
                   BN_mod_mul(r, rsa->iqmp, rsa->q, rsa->p, ctx) && BN_is_one(r)
               ? 1
               : 0;
}

int kvrl_rsa_sp800_56b_check_public(const RSA *rsa) {
    if (rsa->n == nullptr || rsa->e == nullptr) {
        return 0;
    }
    const int nbits = BN_num_bits(rsa->n);
    // Comes before the gcd and the primality test, whose cost grows with the size of n.
    if (nbits > KVRL_RSA_MAX_MODULUS_BITS) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_MODULUS_TOO_LARGE);
        return 0;
    }
    // Section 6.4.2.1: an odd n, an odd e above 1, no small factors, and
    // n not a prime or a prime power.
    if (!BN_is_odd(rsa->n)) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_MODULUS);
        return 0;
    }
    if (!kvrl_rsa_public_exponent_ok(rsa->e)) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_PUB_EXPONENT_OUT_OF_RANGE);
        return 0;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(rsa->libctx));
    if (ctx == nullptr) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx.get());
    BIGNUM *gcd = BN_CTX_get(ctx.get());
    if (gcd == nullptr || !BN_gcd(gcd, rsa->n, kvrl_bn_get0_small_factors(), ctx.get())) {
        return 0;
    }
    if (!BN_is_one(gcd)) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_MODULUS);
        return 0;
    }
    int status = 0;
    const int ran = kvrl_bn_miller_rabin_is_prime(rsa->n, kPublicMrIterations, ctx.get(), nullptr, 1, &status);
    // ran tells whether the test completed, status what it found. A modulus of up to 511 bits may
    // also be reported as composite with a factor; a larger one must be composite and not a prime
    // power.
    if (ran != 1 || (status != BN_PRIMETEST_COMPOSITE_NOT_POWER_OF_PRIME &&
                     (nbits > kSmallModulusBits || status != BN_PRIMETEST_COMPOSITE_WITH_FACTOR))) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_MODULUS);
        return 0;
    }
    return 1;
}

int kvrl_rsa_sp800_56b_check_private(const RSA *rsa) {
    if (rsa->d == nullptr || rsa->n == nullptr) {
        return 0;
    }
    // Accepts 1 <= d < n. Needing neither p nor q, it says nothing about d matching e.
    return BN_cmp(rsa->d, BN_value_one()) >= 0 && BN_ucmp(rsa->d, rsa->n) < 0 ? 1 : 0;
}

// A null efixed skips the comparison with e, and strength -1 skips the strength test.
int kvrl_rsa_sp800_56b_check_keypair(const RSA *rsa, const BIGNUM *efixed, int strength, int nbits) {
    if (rsa->p == nullptr || rsa->q == nullptr || rsa->e == nullptr || rsa->d == nullptr || rsa->n == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_REQUEST);
        return 0;
    }
    if (!kvrl_rsa_sp800_56b_validate_strength(nbits, strength)) {
        return 0;
    }
    if (efixed != nullptr && BN_cmp(efixed, rsa->e) != 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_REQUEST);
        return 0;
    }
    if (!kvrl_rsa_public_exponent_ok(rsa->e)) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_PUB_EXPONENT_OUT_OF_RANGE);
        return 0;
    }
    // nbits must be even, since each prime is required to have exactly half of it.
    if (nbits != BN_num_bits(rsa->n) || nbits <= 0 || (nbits & 1) != 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_KEYPAIR);
        return 0;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(rsa->libctx));
    if (ctx == nullptr) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx.get());
    BIGNUM *r = BN_CTX_get(ctx.get());
    if (r == nullptr || !BN_mul(r, rsa->p, rsa->q, ctx.get())) {
        return 0;
    }
    const kvrl::bn::ClearedAtExit clear(r);
    if (BN_cmp(r, rsa->n) != 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_REQUEST);
        return 0;
    }
    // r held the product until here and now serves as scratch for the difference. The order puts
    // the primes first, as the tests of d and the CRT values compute modulo numbers built from
    // them.
    const bool ok = kvrl_rsa_prime_factor_ok(rsa->p, rsa->e, nbits, ctx.get()) &&
                    kvrl_rsa_prime_factor_ok(rsa->q, rsa->e, nbits, ctx.get()) &&
                    kvrl_rsa_primes_far_apart(r, rsa->p, rsa->q, nbits) == 1 &&
                    kvrl_rsa_private_exponent_ok(rsa, nbits, ctx.get()) && kvrl_rsa_crt_components_ok(rsa, ctx.get());
    if (!ok) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_KEYPAIR);
        return 0;
    }
    return 1;
}

}  // extern "C"
