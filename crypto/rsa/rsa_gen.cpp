// RSA key generation: the front ends that honour a key method's own
// generator, and the built-in multi-prime generator for two to five primes
// (RFC 8017 section 3.2).  Two-prime keys of 2048 bits and more with a
// public exponent above 16 bits go to SP 800-56B (rsa_sp800_56b_gen.cpp).
#include "internal/owned.h"
#include "internal/rsa.h"

#include <kovrel/err.h>

#include "internal/bn.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <utility>

namespace {

// Smaller moduli are refused before a number of the key is touched.
constexpr int kMinModulusBits = 512;
// With two to four primes, the fourth product of the wrong size for one prime position discards
// the primes found so far and starts again from the first.
constexpr int kRetriesBeforeRestart = 4;
constexpr int kEventRejected = 2;
constexpr int kEventAccepted = 3;

// The list release calls take a destructor for void pointers, hence these two adapters.
void free_number(void *b) { BN_clear_free(static_cast<BIGNUM *>(b)); }
void free_prime_info(void *p) { kvrl_rsa_prime_info_free(static_cast<RSA_PRIME_INFO *>(p)); }
using NumberList = kvrl::Owned<KOVREL_SK, KOVREL_sk_release>;

// Returns null on allocation failure. The flag asks the BN routines for their constant-time paths,
// since the callers keep primes, exponents and their inverses in these numbers.
BIGNUM *secure_number() noexcept {
    BIGNUM *b = BN_secure_new();
    if (b != nullptr) {
        BN_set_flags(b, BN_FLG_CONSTTIME);
    }
    return b;
}

// Here i counts from the third prime, so prime number 2 of the generator is record 0; callers pass
// i - 2.
RSA_PRIME_INFO *extra_prime(const RSA *rsa, int i) {
    return static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(rsa->prime_infos, i));
}

// The generator of one key: the numbers it fills and where they go.  Its
// refusals are the generator's own, recorded under rsa_multiprime_keygen.
class MultiPrime {
  public:
    MultiPrime(RSA *rsa, int bits, int primes, const BIGNUM *e, BN_GENCB *cb, BN_CTX *ctx) noexcept
        : rsa_(rsa), bits_(bits), primes_(primes), e_value_(e), cb_(cb), ctx_(ctx) {}

    // The order matters. Primes must exist before p and q can be swapped, the swap must precede
    // the CRT values because those are tied to which prime is p, and the CRT values reduce the d
    // made just before them. The first step to fail ends the run, and numbers already stored stay
    // in the key.
    [[nodiscard]] bool run() noexcept {
        return check_arguments() && make_numbers() && generate_primes() && order_p_above_q() && private_exponent() &&
               crt_values();
    }

  private:
    [[nodiscard]] bool check_arguments() const noexcept {
        if (bits_ < kMinModulusBits) {
            raise(RSA_R_KEY_SIZE_TOO_SMALL);
            return false;
        }
        // Nothing is substituted for a missing exponent here; the keygen function below sends a
        // null exponent elsewhere only for two primes and 2048 bits or more.
        if (e_value_ == nullptr) {
            raise(RSA_R_BAD_E_VALUE);
            return false;
        }
        if (!kvrl_rsa_public_exponent_ok(e_value_)) {
            raise(RSA_R_PUB_EXPONENT_OUT_OF_RANGE);
            return false;
        }
        // The upper limit depends on the modulus size, so a count accepted for a large key may be
        // refused for a smaller one.
        if (primes_ < 2 || primes_ > kvrl_rsa_max_prime_count(bits_)) {
            raise(RSA_R_KEY_PRIME_NUM_INVALID);
            return false;
        }
        return true;
    }

    // n and e plain; d, p, q and the extra records secret.
    [[nodiscard]] bool make_numbers() noexcept {
        rsa_->dirty_cnt.fetch_add(1, std::memory_order_relaxed);
        // Numbers the key already has are reused and overwritten, so only absent ones are
        // allocated.
        for (BIGNUM **b : {&rsa_->n, &rsa_->e}) {
            if (*b == nullptr && (*b = BN_new()) == nullptr) {
                return bn_lib();
            }
        }
        for (BIGNUM **b : {&rsa_->d, &rsa_->p, &rsa_->q}) {
            if (*b == nullptr && (*b = secure_number()) == nullptr) {
                return bn_lib();
            }
            BN_set_flags(*b, BN_FLG_CONSTTIME);
        }
        // Version 1 marks a key with extra primes. The new list is created before the old one is
        // released, so a failed allocation leaves the old records in place.
        if (primes_ > 2) {
            rsa_->version = 1;
            KOVREL_SK *list = KOVREL_sk_create_reserved(nullptr, primes_ - 2);
            if (list == nullptr) {
                return bn_lib();
            }
            KOVREL_sk_release_all(rsa_->prime_infos, free_prime_info);
            // The key owns the list before it is filled, so records appended before a failure
            // belong to the key and need no cleanup here.
            rsa_->prime_infos = list;
            for (int i = 2; i < primes_; ++i) {
                RSA_PRIME_INFO *info = kvrl_rsa_prime_info_new();
                // A record the list did not take has no other owner and is freed on the spot.
                if (info == nullptr || !KOVREL_sk_append(list, info)) {
                    kvrl_rsa_prime_info_free(info);
                    return bn_lib();
                }
            }
        }
        return BN_copy(rsa_->e, e_value_) != nullptr || bn_lib();
    }

    // Reads the key's pointers at call time, so after order_p_above_q index 0 is the larger of the
    // first two primes.
    BIGNUM *prime(int i) const noexcept { return i == 0 ? rsa_->p : i == 1 ? rsa_->q : extra_prime(rsa_, i - 2)->r; }

    // Splits the modulus length evenly and gives the remainder to the first primes, so the shares
    // add up to bits_. For 2048 bits and three primes, 2048 / 3 is 682 with 2 left over, giving
    // 683, 683 and 682.
    int share(int i) const noexcept { return bits_ / primes_ + (i < bits_ % primes_ ? 1 : 0); }

    // Primes one after the other, each of its share of the bits, with
    // (prime - 1) coprime to e, and the running product kept at its full
    // length by its top four bits.
    [[nodiscard]] bool generate_primes() noexcept {
        kvrl::bn::Frame frame(ctx_);
        BIGNUM *r1 = BN_CTX_get(ctx_), *r2 = BN_CTX_get(ctx_), *product = BN_CTX_get(ctx_);
        // Only the last number is tested, which relies on BN_CTX_get continuing to fail once it
        // has failed in a context.
        if (product == nullptr) {
            return bn_lib();
        }
        // Declared after the frame and so destroyed before it: the numbers are wiped while the
        // context still holds them for this function. The jump back to restart stays inside their
        // scope.
        const kvrl::bn::ClearedAtExit clear(r1, r2, product);
        BN_set_flags(product, BN_FLG_CONSTTIME);
        // Set before the restart label, so the numbers reported for rejections keep rising when
        // the search starts over.
        int counter = 0;
    restart:
        int bitst = 0;
        for (int i = 0; i < primes_; ++i) {
            int adj = 0;
            int retries = 0;
            bitst += share(i);
            BIGNUM *prime_i = prime(i);
            for (;;) {
                if (!new_prime(prime_i, share(i) + adj, i, r1, r2, counter)) {
                    return false;
                }
                // The first prime has no product to test. The product is first filled from p times
                // q in the next round, which is why that round multiplies by p instead.
                if (i == 0) {
                    break;
                }
                if (!BN_mul(r1, i == 1 ? rsa_->p : product, prime_i, ctx_)) {
                    return bn_lib();
                }
                BN_set_flags(r1, BN_FLG_CONSTTIME);
                // Keeps the top four bits of a product of bitst bits. With shares 683 and 683,
                // bitst is 1366 and the shift is 1362: a full-length product gives 8 to 15, a
                // shorter one less than 8, a longer one 16 or more. The value 8 is turned down
                // too, leaving a margin above the shortest full-length product.
                if (!BN_rshift(r2, r1, bitst - 4)) {
                    return bn_lib();
                }
                const BN_ULONG top = BN_get_word(r2);
                if (top >= 9 && top <= 15) {
                    break;
                }
                if (!BN_GENCB_call(cb_, kEventRejected, counter++)) {
                    return false;
                }
                // Five primes or more adjust the length of the next candidate instead of
                // restarting: one bit longer when the product was too small, one shorter when too
                // large. The adjustment adds up over retries and is reset for the next prime.
                if (primes_ > 4) {
                    adj += top < 9 ? 1 : -1;
                } else if (++retries == kRetriesBeforeRestart) {
                    goto restart;
                }
            }
            // Must run before product is overwritten below: pp is the product of the primes before
            // this one, without the prime itself.
            if (i >= 2 && BN_copy(extra_prime(rsa_, i - 2)->pp, product) == nullptr) {
                return bn_lib();
            }
            if (i >= 1 && BN_copy(product, r1) == nullptr) {
                return bn_lib();
            }
            if (!BN_GENCB_call(cb_, kEventAccepted, i)) {
                return false;
            }
        }
        return BN_copy(rsa_->n, product) != nullptr || bn_lib();
    }

    // A probable prime of bits bits unlike the ones before it, with
    // gcd(prime - 1, e) = 1.
    [[nodiscard]] bool new_prime(BIGNUM *prime_i, int bits, int i, BIGNUM *r1, BIGNUM *r2, int &counter) noexcept {
        // A duplicate is retried without a callback event; a prime that fails the gcd test is
        // reported as a rejection.
        for (;;) {
            if (!BN_generate_prime_ex2(prime_i, bits, 0, nullptr, nullptr, cb_, ctx_)) {
                return false;
            }
            BN_set_flags(prime_i, BN_FLG_CONSTTIME);
            bool seen = false;
            for (int j = 0; j < i; ++j) {
                seen = seen || BN_cmp(prime_i, prime(j)) == 0;
            }
            if (seen) {
                continue;
            }
            if (!BN_sub(r2, prime_i, BN_value_one())) {
                return bn_lib();
            }
            int noinv = 0;
            // An inverse exists exactly when prime - 1 and e share no factor; its value is not
            // used. With e = 3, the prime 7 is rejected because 6 is divisible by 3, while 11
            // passes with 10. noinv tells this ordinary rejection from a real failure, which ends
            // the search.
            if (int_bn_mod_inverse(r1, r2, rsa_->e, ctx_, &noinv) != nullptr) {
                return true;
            }
            if (!noinv) {
                return bn_lib();
            }
            if (!BN_GENCB_call(cb_, kEventRejected, counter++)) {
                return false;
            }
        }
    }

    // Swapping the pointers is enough: n, the pp products and the product of (prime - 1) do not
    // depend on the order of p and q. The CRT values do, so they are computed afterwards.
    [[nodiscard]] bool order_p_above_q() noexcept {
        if (BN_cmp(rsa_->p, rsa_->q) < 0) {
            std::swap(rsa_->p, rsa_->q);
        }
        return true;
    }

    // d = e^-1 mod the product of (r_i - 1); an extra prime's r - 1 is
    // held in its record's d until the CRT values replace it.
    [[nodiscard]] bool private_exponent() noexcept {
        kvrl::bn::Frame frame(ctx_);
        BIGNUM *r0 = BN_CTX_get(ctx_), *r1 = BN_CTX_get(ctx_);
        if (r1 == nullptr) {
            return bn_lib();
        }
        const kvrl::bn::ClearedAtExit clear(r0, r1);
        BN_set_flags(r0, BN_FLG_CONSTTIME);
        BN_set_flags(r1, BN_FLG_CONSTTIME);
        if (!BN_set_word(r0, 1)) {
            return bn_lib();
        }
        // p - 1 and q - 1 share the scratch r1, as each is needed for one multiplication. Toy
        // numbers: p = 11, q = 5, a third prime 17 and e = 3 give 10 * 4 * 16 = 640 and d = 427,
        // since 3 * 427 = 1281 = 2 * 640 + 1.
        for (int i = 0; i < primes_; ++i) {
            BIGNUM *r_1 = i < 2 ? r1 : extra_prime(rsa_, i - 2)->d;
            if (!BN_sub(r_1, prime(i), BN_value_one()) || !BN_mul(r0, r0, r_1, ctx_)) {
                return bn_lib();
            }
        }
        return BN_mod_inverse(rsa_->d, rsa_->e, r0, ctx_) != nullptr || bn_lib();
    }

    [[nodiscard]] bool crt_values() noexcept {
        // factors borrows the key's own primes, so these holders must release the lists without
        // freeing the numbers in them.
        NumberList factors(KOVREL_sk_create()), exps(KOVREL_sk_create()), coeffs(KOVREL_sk_create());
        if (factors == nullptr || exps == nullptr || coeffs == nullptr) {
            return bn_lib();
        }
        for (int i = 0; i < primes_; ++i) {
            if (!KOVREL_sk_append(factors.get(), prime(i))) {
                return bn_lib();
            }
        }
        if (!kvrl_rsa_derive_multiprime_values(rsa_, bits_, primes_, rsa_->e, factors.get(), exps.get(),
                                               coeffs.get())) {
            return bn_lib();
        }
        auto take = [](KOVREL_SK *list, int i) { return static_cast<BIGNUM *>(KOVREL_sk_get(list, i)); };
        // The old values go only after the derivation has succeeded. From here the numbers in exps
        // and coeffs belong to the key.
        BN_clear_free(rsa_->dmp1);
        BN_clear_free(rsa_->dmq1);
        BN_clear_free(rsa_->iqmp);
        rsa_->dmp1 = take(exps.get(), 0);
        rsa_->dmq1 = take(exps.get(), 1);
        rsa_->iqmp = take(coeffs.get(), 0);
        for (int i = 2; i < primes_; ++i) {
            RSA_PRIME_INFO *info = extra_prime(rsa_, i - 2);
            BN_clear_free(info->d);
            BN_clear_free(info->t);
            info->d = take(exps.get(), i);
            // Coefficients are one fewer than exponents: entry 0 is q^-1 mod p, so the third prime
            // (i = 2) takes entry 1.
            info->t = take(coeffs.get(), i - 1);
        }
        return true;
    }

    // The default argument is evaluated at the call site, so the error carries the line of the
    // failing check.
    static void raise(int reason, int line = __builtin_LINE()) noexcept {
        kvrl_err_raise(ERR_LIB_RSA, reason, __FILE__, line, "rsa_multiprime_keygen", nullptr);
    }

    // Returns false so that a failing expression can record its error and give its result in one
    // step, as in "call || bn_lib()".
    static bool bn_lib(int line = __builtin_LINE()) noexcept {
        raise(ERR_R_BN_LIB, line);
        return false;
    }

    RSA *rsa_;
    int bits_;
    int primes_;
    // Borrowed from the caller; make_numbers copies it into the key, and later steps read that
    // copy.
    const BIGNUM *e_value_;
    BN_GENCB *cb_;
    BN_CTX *ctx_;
};

int rsa_multiprime_keygen(KVRL_LIB_CTX *libctx, RSA *rsa, int bits, int primes, BIGNUM *e_value, BN_GENCB *cb,
                          int nmod8p, int nmod8q) {
    // The exponent 65537 has 17 bits and takes this path; 3 does not. nmod8p and nmod8q have an
    // effect on this path alone.
    if (primes == 2 && bits >= 2048 && (e_value == nullptr || BN_num_bits(e_value) > 16)) {
        return kvrl_rsa_sp800_56b_make_key(rsa, bits, e_value, cb, nmod8p, nmod8q);
    }
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new_ex(libctx));
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_BN_LIB);
        return 0;
    }
    return MultiPrime(rsa, bits, primes, e_value, cb, ctx.get()).run() ? 1 : 0;
}

}  // namespace

extern "C" {

int RSA_make_two_prime_key(RSA *rsa, int bits, BIGNUM *e, BN_GENCB *cb) {
    if (rsa->meth != nullptr && rsa->meth->rsa_keygen != nullptr) {
        return kvrl::call_app(rsa->meth->rsa_keygen, rsa, bits, e, cb);
    }
    // A method with just a multi-prime generator is still honoured, because the call ends in
    // RSA_make_multiprime_key, which looks for one.
    return RSA_make_multiprime_key_default(rsa, bits, 2, e, cb);
}

int RSA_make_multiprime_key_default(RSA *rsa, int bits, int primes, BIGNUM *e, BN_GENCB *cb) {
    return RSA_make_multiprime_key(rsa, bits, primes, e, cb, 0, 0);
}

int RSA_make_multiprime_key(RSA *rsa, int bits, int primes, BIGNUM *e, BN_GENCB *cb, int nmod8p, int nmod8q) {
    if (rsa->meth != nullptr && rsa->meth->rsa_multi_prime_keygen != nullptr) {
        return kvrl::call_app(rsa->meth->rsa_multi_prime_keygen, rsa, bits, primes, e, cb);
    }
    // A method that can make only two-prime keys refuses other counts; the built-in generator does
    // not step in for it.
    if (rsa->meth != nullptr && rsa->meth->rsa_keygen != nullptr) {
        return primes == 2 ? kvrl::call_app(rsa->meth->rsa_keygen, rsa, bits, e, cb) : 0;
    }
    return rsa_multiprime_keygen(rsa->libctx, rsa, bits, primes, e, cb, nmod8p, nmod8q);
}

// Appends primes exponents and primes - 1 coefficients to the caller's lists, which own the new
// numbers on success. The factors must be in the order p, q, extras, and d must already be set.
int kvrl_rsa_derive_multiprime_values(const RSA *rsa, int, int primes, BIGNUM *e_value, KOVREL_SK *factors,
                                      KOVREL_SK *exps, KOVREL_SK *coeffs) {
    if (primes < 2 || KOVREL_sk_count(factors) < primes || rsa->d == nullptr) {
        return 0;
    }
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new_ex(rsa->libctx));
    if (ctx == nullptr) {
        return 0;
    }
    auto factor = [&](int i) { return static_cast<const BIGNUM *>(KOVREL_sk_get(factors, i)); };
    NumberList made_exps(KOVREL_sk_create()), made_coeffs(KOVREL_sk_create()), products(KOVREL_sk_create());
    // Frees the numbers as well as the lists, for use while the numbers still belong to this
    // function.
    auto fail = [&] {
        KOVREL_sk_release_all(made_exps.release(), free_number);
        KOVREL_sk_release_all(made_coeffs.release(), free_number);
        KOVREL_sk_release_all(products.release(), free_number);
        return 0;
    };
    if (made_exps == nullptr || made_coeffs == nullptr || products == nullptr) {
        return fail();
    }
    kvrl::own::SecretBn t(secure_number()), inv(secure_number());
    // Room for every number first, so that nothing is left half appended.
    if (t == nullptr || inv == nullptr || !KOVREL_sk_reserve(exps, primes) || !KOVREL_sk_reserve(coeffs, primes - 1)) {
        return fail();
    }
    // p - 1 must be invertible modulo e.
    int noinv = 0;
    if (!BN_sub(t.get(), factor(0), BN_value_one()) ||
        int_bn_mod_inverse(inv.get(), t.get(), e_value, ctx.get(), &noinv) == nullptr) {
        return fail();
    }
    // The products of the primes before each extra prime.
    for (int i = 2; i < primes; ++i) {
        kvrl::own::SecretBn pr(secure_number());
        // Entry i - 3 holds the product of the first i - 1 primes, so multiplying by factor(i - 1)
        // extends it by one. For 11, 5, 17 the single entry is 55.
        const BIGNUM *before = i == 2 ? factor(0) : static_cast<const BIGNUM *>(KOVREL_sk_get(products.get(), i - 3));
        if (pr == nullptr || !BN_mul(pr.get(), before, i == 2 ? factor(1) : factor(i - 1), ctx.get()) ||
            !KOVREL_sk_append(products.get(), pr.get())) {
            return fail();
        }
        // The list now owns the number; giving it up only after the append keeps it freed exactly
        // once on either outcome.
        pr.release();
    }
    // d mod (r_i - 1) for every prime.
    for (int i = 0; i < primes; ++i) {
        kvrl::own::SecretBn dr(secure_number());
        // With no quotient wanted, the division leaves just the remainder. For d = 427 and primes
        // 11, 5, 17 the exponents are 7, 3 and 11.
        if (dr == nullptr || !BN_sub(t.get(), factor(i), BN_value_one()) ||
            !BN_div(nullptr, dr.get(), rsa->d, t.get(), ctx.get()) || !KOVREL_sk_append(made_exps.get(), dr.get())) {
            return fail();
        }
        dr.release();
    }
    // q^-1 mod p, then the inverse of each product modulo its prime.
    for (int i = 1; i < primes; ++i) {
        kvrl::own::SecretBn c(secure_number());
        // The first round pairs q with modulus p, the reverse of the later rounds, where the
        // modulus is the later prime. With 11, 5, 17: 5^-1 mod 11 = 9, and 55^-1 mod 17 = 13, as
        // 55 is 4 modulo 17 and 4 * 13 = 52 = 3 * 17 + 1.
        const BIGNUM *a = i == 1 ? factor(1) : static_cast<const BIGNUM *>(KOVREL_sk_get(products.get(), i - 2));
        const BIGNUM *m = i == 1 ? factor(0) : factor(i);
        if (c == nullptr || BN_mod_inverse(c.get(), a, m, ctx.get()) == nullptr ||
            !KOVREL_sk_append(made_coeffs.get(), c.get())) {
            return fail();
        }
        c.release();
    }
    // Copies pointers, not numbers; the working lists are then released without their contents.
    for (int i = 0; i < KOVREL_sk_count(made_exps.get()); ++i) {
        if (!KOVREL_sk_append(exps, KOVREL_sk_get(made_exps.get(), i))) {
            return fail();
        }
    }
    for (int i = 0; i < KOVREL_sk_count(made_coeffs.get()); ++i) {
        if (!KOVREL_sk_append(coeffs, KOVREL_sk_get(made_coeffs.get(), i))) {
            return fail();
        }
    }
    // The products were needed only for the coefficients, so unlike the other two lists this one
    // is freed with its numbers.
    KOVREL_sk_release_all(products.release(), free_number);
    return 1;
}

}  // extern "C"
