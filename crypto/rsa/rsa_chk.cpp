// The classic key-pair check for two to five primes: every test runs, and
// each failure raises its own error.
#include "internal/rsa.h"

#include <kovrel/err.h>

#include "internal/bn.h"
#include "internal/err.h"
#include "internal/mem.h"

namespace {

// The state of one check: a context, the verdict so far, and whether the
// arithmetic itself failed.  Each failure is the check's own, recorded
// under rsa_validate_keypair_multiprime.
class PairCheck {
  public:
    PairCheck(const RSA *rsa, BN_GENCB *cb) noexcept : rsa_(rsa), cb_(cb) {}

    // Returns 1 for a key that passes, 0 for one found wrong or incomplete, and -1 when the
    // context or the arithmetic fails. The -1 wins even if a test has already cleared valid_.
    int run() noexcept {
        // The later tests use these five without looking for null again, so this must stay first.
        if (rsa_->p == nullptr || rsa_->q == nullptr || rsa_->n == nullptr || rsa_->e == nullptr ||
            rsa_->d == nullptr) {
            raise(RSA_R_VALUE_MISSING);
            return 0;
        }
        extra_ = RSA_get_extra_prime_count(rsa_);
        // extra_ leaves out p and q, hence the + 2: a three-prime key has extra_ = 1 and compares
        // 3 with the limit for the size of n.
        if (rsa_->version == 1 && (extra_ < 1 || extra_ + 2 > kvrl_rsa_max_prime_count(BN_num_bits(rsa_->n)))) {
            raise(RSA_R_INVALID_MULTI_PRIME_KEY);
            return 0;
        }
        ctx_.reset(BN_CTX_new_ex(rsa_->libctx));
        if (ctx_ == nullptr) {
            raise(ERR_R_BN_LIB);
            return -1;
        }
        kvrl::bn::Frame frame(ctx_.get());
        // The loop variable is a reference to the pointer, so the assignment fills t_ itself.
        for (BIGNUM *&b : t_) {
            if ((b = BN_CTX_get(ctx_.get())) == nullptr) {
                raise(ERR_R_BN_LIB);
                return -1;
            }
            BN_set_flags(b, BN_FLG_CONSTTIME);
        }
        // Declared after frame, so it is destroyed first, while the five numbers still belong to
        // the frame.
        const kvrl::bn::ClearedAtExit clear(t_[0], t_[1], t_[2], t_[3], t_[4]);
        // The chain stops only when arithmetic fails. A member that finds a bad value calls fail()
        // and still returns true, so a key with a composite p and a wrong dmp1 gets both errors.
        if (!(exponent() && primes() && product() && congruence() && crt_values() && extra_values())) {
            return -1;
        }
        return valid_ ? 1 : 0;
    }

  private:
    // The default argument is evaluated at the call, so the error carries the caller's line.
    // fail() takes a line the same way and hands it on; otherwise every error would point into
    // fail().
    static void raise(int reason, int line = __builtin_LINE()) noexcept {
        kvrl_err_raise(ERR_LIB_RSA, reason, __FILE__, line, "rsa_validate_keypair_multiprime", nullptr);
    }

    void fail(int reason, int line = __builtin_LINE()) noexcept {
        raise(reason, line);
        valid_ = false;
    }

    RSA_PRIME_INFO *extra(int i) const noexcept {
        return static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(rsa_->prime_infos, i));
    }

    // An even e has no inverse modulo the even p - 1, and e = 1 would leave messages unchanged.
    // Nothing here can fail as arithmetic, so the result is always true.
    [[nodiscard]] bool exponent() noexcept {
        if (BN_is_one(rsa_->e) || !BN_is_odd(rsa_->e)) {
            fail(RSA_R_BAD_E_VALUE);
        }
        return true;
    }

    // BN_check_prime has three outcomes: negative is an error and ends the run, 0 is a composite
    // and goes on record, and anything else passes.
    [[nodiscard]] bool prime_test(const BIGNUM *r, int reason) noexcept {
        const int ok = BN_check_prime(r, ctx_.get(), cb_);
        if (ok < 0) {
            return false;
        }
        if (ok == 0) {
            fail(reason);
        }
        return true;
    }

    [[nodiscard]] bool primes() noexcept {
        if (!prime_test(rsa_->p, RSA_R_P_NOT_PRIME) || !prime_test(rsa_->q, RSA_R_Q_NOT_PRIME)) {
            return false;
        }
        for (int i = 0; i < extra_; ++i) {
            if (!prime_test(extra(i)->r, RSA_R_MP_R_NOT_PRIME)) {
                return false;
            }
        }
        return true;
    }

    // n = p q r_3 ...
    [[nodiscard]] bool product() noexcept {
        // The product grows in place: for primes 3, 5 and 7 it is 15, then 105.
        BIGNUM *prod = t_[0];
        if (!BN_mul(prod, rsa_->p, rsa_->q, ctx_.get())) {
            return false;
        }
        for (int i = 0; i < extra_; ++i) {
            if (!BN_mul(prod, prod, extra(i)->r, ctx_.get())) {
                return false;
            }
        }
        if (BN_cmp(prod, rsa_->n) != 0) {
            fail(extra_ > 0 ? RSA_R_N_NOT_PRODUCT_OF_PRIMES : RSA_R_N_DOES_NOT_EQUAL_P_Q);
        }
        return true;
    }

    // a := lcm(a, r - 1), through t.
    [[nodiscard]] bool lcm_with(BIGNUM *a, const BIGNUM *r) noexcept {
        // Computes a * (r - 1) / gcd(a, r - 1). With a = 4 and r = 7, that is 4 * 6 = 24, gcd 2,
        // result 12. The division comes last because it overwrites a, which the gcd still needs.
        // As t_[1] to t_[3] are used up here, a must not be one of them.
        BIGNUM *r1 = t_[1], *g = t_[2], *prod = t_[3];
        return BN_sub(r1, r, BN_value_one()) && BN_mul(prod, a, r1, ctx_.get()) && BN_gcd(g, a, r1, ctx_.get()) &&
               BN_div(a, nullptr, prod, g, ctx_.get());
    }

    // d e = 1 mod lambda(n), lambda = lcm(p - 1, q - 1, r_3 - 1, ...).
    [[nodiscard]] bool congruence() noexcept {
        // These two slots are the ones lcm_with leaves alone. For p = 5, q = 7 and e = 5, lambda
        // is 12, and d = 17 passes because 85 mod 12 is 1, although 85 mod 24, the full (p - 1)(q
        // - 1), is 13.
        BIGNUM *lambda = t_[0], *de = t_[4];
        if (!BN_sub(lambda, rsa_->p, BN_value_one()) || !lcm_with(lambda, rsa_->q)) {
            return false;
        }
        for (int i = 0; i < extra_; ++i) {
            if (!lcm_with(lambda, extra(i)->r)) {
                return false;
            }
        }
        if (!BN_mod_mul(de, rsa_->d, rsa_->e, lambda, ctx_.get())) {
            return false;
        }
        if (!BN_is_one(de)) {
            fail(RSA_R_D_E_NOT_CONGRUENT_TO_1);
        }
        return true;
    }

    // x = d mod (r - 1)?  Through t.
    [[nodiscard]] bool exponent_of(const BIGNUM *x, const BIGNUM *r, int reason) noexcept {
        BIGNUM *r1 = t_[1], *m = t_[2];
        // The null quotient asks for the remainder alone. The comparison is for equality, so x
        // must be fully reduced: with d = 17 and r = 7 only 5 passes, not 11.
        if (!BN_sub(r1, r, BN_value_one()) || !BN_div(nullptr, m, rsa_->d, r1, ctx_.get())) {
            return false;
        }
        if (BN_cmp(m, x) != 0) {
            fail(reason);
        }
        return true;
    }

    // x = a^-1 mod r?  A missing inverse is a failure of the key.
    [[nodiscard]] bool inverse_of(const BIGNUM *x, const BIGNUM *a, const BIGNUM *r, int reason) noexcept {
        BIGNUM *inv = t_[3];
        int noinv = 0;
        // A null result has two meanings, and noinv tells them apart: no inverse exists, as when a
        // equals r, or the computation itself broke down.
        if (int_bn_mod_inverse(inv, a, r, ctx_.get(), &noinv) == nullptr) {
            if (!noinv) {
                return false;
            }
            fail(reason);
            return true;
        }
        if (BN_cmp(inv, x) != 0) {
            fail(reason);
        }
        return true;
    }

    [[nodiscard]] bool crt_values() noexcept {
        // The three values are tested only as a full set; if one is null, none is tested and no
        // failure is recorded.
        if (rsa_->dmp1 == nullptr || rsa_->dmq1 == nullptr || rsa_->iqmp == nullptr) {
            return true;
        }
        return exponent_of(rsa_->dmp1, rsa_->p, RSA_R_DMP1_NOT_CONGRUENT_TO_D) &&
               exponent_of(rsa_->dmq1, rsa_->q, RSA_R_DMQ1_NOT_CONGRUENT_TO_D) &&
               inverse_of(rsa_->iqmp, rsa_->q, rsa_->p, RSA_R_IQMP_NOT_INVERSE_OF_Q);
    }

    [[nodiscard]] bool extra_values() noexcept {
        for (int i = 0; i < extra_; ++i) {
            const RSA_PRIME_INFO *info = extra(i);
            if (!exponent_of(info->d, info->r, RSA_R_MP_EXPONENT_NOT_CONGRUENT_TO_D) ||
                (info->pp != nullptr &&
                 !inverse_of(info->t, info->pp, info->r, RSA_R_MP_COEFFICIENT_NOT_INVERSE_OF_R))) {
                return false;
            }
        }
        return true;
    }

    const RSA *rsa_;
    BN_GENCB *cb_;
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx_;
    // Borrowed from ctx_ and valid only while run() holds its frame.
    BIGNUM *t_[5] = {};
    int extra_ = 0;
    bool valid_ = true;
};

int rsa_validate_keypair_multiprime(const RSA *rsa, BN_GENCB *cb) { return PairCheck(rsa, cb).run(); }

}  // namespace

extern "C" {

int RSA_check_key_with_callback(const RSA *rsa, BN_GENCB *cb) { return rsa_validate_keypair_multiprime(rsa, cb); }

int RSA_check_key_plain(const RSA *rsa) { return RSA_check_key_with_callback(rsa, nullptr); }

// Folds -1 into 0, so the caller cannot tell a bad key from a check that could not be completed.
int kvrl_rsa_check_pair(const RSA *rsa) { return RSA_check_key_plain(rsa) == 1 ? 1 : 0; }

}  // extern "C"
