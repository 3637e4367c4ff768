// Key generation by SP 800-56B rev. 2 section 6.3.1.1 with the probable
// primes of FIPS 186-5 appendix A.1.3 (from auxiliary primes, B.9), the
// derivation of the private values from p and q, and the pairwise test of
// section 6.4.1.1.
#include "internal/rsa.h"

#include <kovrel/err.h>
#include <kovrel/rand.h>

#include "internal/bn.h"
#include "internal/err.h"
#include "internal/mem.h"

namespace {

// Generates an RSA key in stages that also work on their own: find p and q, derive e, d, n and the
// CRT values from them, then test the pair with one encryption and decryption. The full generator
// puts the larger prime first and starts over with new primes when d comes out too small. Results
// are stored in the RSA object; a failed prime search clears p and q, and a failed derivation
// clears the derived values but keeps the primes. Both stages raise the key's dirty_cnt when they
// succeed.
constexpr int kMinBits = 2048;
// Taken by key generation when the caller fixes no exponent.
constexpr BN_ULONG kDefaultExponent = 65537;

// The caller owns the number; null means that the allocation failed.
BIGNUM *secure_number() noexcept {
    BIGNUM *b = BN_secure_new();
    if (b != nullptr) {
        BN_set_flags(b, BN_FLG_CONSTTIME);
    }
    return b;
}

// Takes the pointer by reference and nulls it, so that the tests for absent numbers elsewhere hold
// and a second call does no harm.
void clear_free(BIGNUM *&b) noexcept {
    BN_clear_free(b);
    b = nullptr;
}

// Takes the private values away again after a failed derivation.
void drop_derived(RSA *rsa) noexcept {
    // e and n go as well, since a later attempt derives them anew; p and q are left alone.
    clear_free(rsa->e);
    clear_free(rsa->d);
    clear_free(rsa->n);
    clear_free(rsa->iqmp);
    clear_free(rsa->dmq1);
    clear_free(rsa->dmp1);
}

// x := a mod m in a secret number created when absent.
[[nodiscard]] bool mod_into(BIGNUM *&x, const BIGNUM *a, const BIGNUM *m, BN_CTX *ctx) noexcept {
    // A number created here belongs to the key at once, so after a failed division the caller's
    // drop_derived frees it. With a = 43 and m = 10, x becomes 3.
    if (x == nullptr && (x = secure_number()) == nullptr) {
        return false;
    }
    return BN_div(nullptr, x, a, m, ctx) != 0;
}

}  // namespace

extern "C" {

int kvrl_rsa_sp800_56b_validate_strength(int nbits, int strength) {
    // Strength -1 means that no particular strength is asked for.
    if (strength != -1 && kvrl_modulus_security_bits(nbits) != strength) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_STRENGTH);
        return 0;
    }
    return 1;
}

int kvrl_rsa_fips186_5_gen_prob_primes(RSA *rsa, int nbits, const BIGNUM *e, BN_CTX *ctx, BN_GENCB *cb, int nmod8p,
                                       int nmod8q) {
    if (nbits < kMinBits) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_KEY_SIZE_TOO_SMALL);
        return 0;
    }
    if (!kvrl_rsa_public_exponent_ok(e)) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_PUB_EXPONENT_OUT_OF_RANGE);
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *Xpo = BN_CTX_get(ctx), *Xqo = BN_CTX_get(ctx), *diff = BN_CTX_get(ctx);
    if (diff == nullptr) {
        return 0;
    }
    // The X values are the random starting points of the primes and as secret as the primes
    // themselves.
    const kvrl::bn::ClearedAtExit clear(Xpo, Xqo, diff);
    BN_set_flags(Xpo, BN_FLG_CONSTTIME);
    BN_set_flags(Xqo, BN_FLG_CONSTTIME);
    BN_set_flags(diff, BN_FLG_CONSTTIME);
    bool ok = (rsa->p != nullptr || (rsa->p = secure_number()) != nullptr) &&
              (rsa->q != nullptr || (rsa->q = secure_number()) != nullptr) &&
              kvrl_bn_rsa_fips186_5_gen_prob_primes(rsa->p, Xpo, nullptr, nullptr, nullptr, nullptr, nullptr, nbits, e,
                                                    ctx, cb, nmod8p);
    // |Xp - Xq| and |p - q| above 2^(nlen/2 - 100) (A.1.3 steps 5.4, 6).
    while (ok) {
        // p is kept, and each round draws only a new q and Xqo until both distances are large
        // enough.
        if (!kvrl_bn_rsa_fips186_5_gen_prob_primes(rsa->q, Xqo, nullptr, nullptr, nullptr, nullptr, nullptr, nbits, e,
                                                   ctx, cb, nmod8q)) {
            ok = false;
            break;
        }
        // The starting points are compared first, then the primes. Both comparisons share diff, as
        // only the verdict is needed.
        int apart = kvrl_rsa_primes_far_apart(diff, Xpo, Xqo, nbits);
        if (apart == 1) {
            apart = kvrl_rsa_primes_far_apart(diff, rsa->p, rsa->q, nbits);
        }
        // An arithmetic failure ends the loop through ok; a verdict of 0 falls through to the next
        // round.
        if (apart < 0) {
            ok = false;
        } else if (apart == 1) {
            break;
        }
    }
    if (!ok) {
        // Also clears numbers that were in the key before the call, because they may have been
        // overwritten by then.
        clear_free(rsa->p);
        clear_free(rsa->q);
        return 0;
    }
    rsa->dirty_cnt.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// Returns 1 on success, 0 when d is too small for these primes, and -1 on failure. With a null
// efixed, the e, d and n already in the key are kept and only the CRT values are computed again.
int kvrl_rsa_sp800_56b_derive_from_pq(RSA *rsa, int nbits, const BIGNUM *efixed, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *p1 = BN_CTX_get(ctx), *q1 = BN_CTX_get(ctx), *lcm = BN_CTX_get(ctx), *p1q1 = BN_CTX_get(ctx),
           *gcd = BN_CTX_get(ctx);
    if (gcd == nullptr) {
        drop_derived(rsa);
        return -1;
    }
    const kvrl::bn::ClearedAtExit clear(p1, q1, lcm, p1q1, gcd);
    for (BIGNUM *b : {p1, q1, lcm, p1q1, gcd}) {
        BN_set_flags(b, BN_FLG_CONSTTIME);
    }
    int ret = -1;
    // lambda(n) = lcm(p - 1, q - 1) (section 6.2.1).
    if (!kvrl_rsa_lcm_of_primes(ctx, rsa->p, rsa->q, lcm, gcd, p1, q1, p1q1)) {
        drop_derived(rsa);
        return -1;
    }
    if (efixed != nullptr) {
        // The key gets its own copy; efixed stays with the caller.
        BIGNUM *e = BN_dup(efixed);
        if (e == nullptr) {
            drop_derived(rsa);
            return -1;
        }
        BN_free(rsa->e);
        rsa->e = e;
        BIGNUM *d = secure_number();
        // Fails when e shares a factor with lcm. For lcm 60 and e = 7 the inverse is 43. Until it
        // is stored in rsa, d has to be freed here, since drop_derived does not know of it.
        if (d == nullptr || BN_mod_inverse(d, rsa->e, lcm, ctx) == nullptr) {
            BN_clear_free(d);
            drop_derived(rsa);
            return -1;
        }
        BN_clear_free(rsa->d);
        rsa->d = d;
        // d must be above 2^(nbits/2) (section 6.2.1, 6.3.1.1 step 5.b).
        if (BN_num_bits(rsa->d) <= nbits / 2) {
            // Returns 0 rather than -1, which tells the generator to try other primes.
            drop_derived(rsa);
            return 0;
        }
        if ((rsa->n == nullptr && (rsa->n = BN_new()) == nullptr) || !BN_mul(rsa->n, rsa->p, rsa->q, ctx)) {
            drop_derived(rsa);
            return -1;
        }
    }
    // Reached with a null d only when efixed is null and the key came without one.
    if (rsa->d == nullptr) {
        drop_derived(rsa);
        return -1;
    }
    BIGNUM *iqmp = secure_number();
    // p1 and q1 still hold p - 1 and q - 1 from the lcm step. For p = 11, q = 13, d = 43 the
    // results are 43 mod 10 = 3, 43 mod 12 = 7 and iqmp = 6, as 6 * 13 = 78 = 7 * 11 + 1.
    if (!mod_into(rsa->dmp1, rsa->d, p1, ctx) || !mod_into(rsa->dmq1, rsa->d, q1, ctx) || iqmp == nullptr ||
        BN_mod_inverse(iqmp, rsa->q, rsa->p, ctx) == nullptr) {
        BN_clear_free(iqmp);
        drop_derived(rsa);
        return -1;
    }
    BN_clear_free(rsa->iqmp);
    rsa->iqmp = iqmp;
    rsa->dirty_cnt.fetch_add(1, std::memory_order_relaxed);
    ret = 1;
    return ret;
}

int kvrl_rsa_sp800_56b_pairwise_test(RSA *rsa, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *k = BN_CTX_get(ctx), *tmp = BN_CTX_get(ctx);
    if (tmp == nullptr) {
        return 0;
    }
    const kvrl::bn::ClearedAtExit clear(k, tmp);
    BIGNUM d;
    // d borrows the digits of rsa->d and adds the constant-time flag without changing the key, so
    // it must not be freed.
    BN_with_flags(&d, rsa->d, BN_FLG_CONSTTIME);
    // Raises 2 to e and then to d modulo n and expects 2 back. With n = 143 and e = 7 the middle
    // value is 128, and 128^43 mod 143 is 2 again.
    const bool ok = BN_set_word(k, 2) && BN_mod_exp(tmp, k, rsa->e, rsa->n, ctx) &&
                    BN_mod_exp(tmp, tmp, &d, rsa->n, ctx) && BN_cmp(k, tmp) == 0;
    if (!ok) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_PAIRWISE_TEST_FAILURE);
    }
    return ok ? 1 : 0;
}

int kvrl_rsa_sp800_56b_make_key(RSA *rsa, int nbits, const BIGNUM *efixed, BN_GENCB *cb, int nmod8p, int nmod8q) {
    if (!kvrl_rsa_sp800_56b_validate_strength(nbits, -1)) {
        return 0;
    }
    // The primes must come from a generator of the key's strength.
    if (RAND_get0_private(rsa->libctx) == nullptr) {
        return 0;
    }
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new_ex(rsa->libctx));
    // Owns the default exponent. e merely points at it, so it must live until the loop has ended.
    kvrl::Owned<BIGNUM, BN_free> e_default;
    const BIGNUM *e = efixed;
    if (ctx == nullptr) {
        return 0;
    }
    if (e == nullptr) {
        e_default.reset(BN_new());
        if (e_default == nullptr || !BN_set_word(e_default.get(), kDefaultExponent)) {
            return 0;
        }
        e = e_default.get();
    }
    for (;;) {
        if (!kvrl_rsa_fips186_5_gen_prob_primes(rsa, nbits, e, ctx.get(), cb, nmod8p, nmod8q)) {
            return 0;
        }
        // The swap must come before the derivation: dmp1, dmq1 and iqmp depend on which prime is
        // p, and exchanging the primes later would leave them mismatched.
        if (BN_cmp(rsa->p, rsa->q) < 0) {
            BN_swap(rsa->p, rsa->q);
        }
        const int derived = kvrl_rsa_sp800_56b_derive_from_pq(rsa, nbits, e, ctx.get());
        if (derived < 0) {
            return 0;
        }
        // A result of 0 goes round again and replaces both primes.
        if (derived > 0) {
            break;
        }
    }
    return kvrl_rsa_sp800_56b_pairwise_test(rsa, ctx.get());
}

}  // extern "C"
