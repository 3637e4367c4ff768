// Square roots modulo an odd prime: one exponentiation for p = 3 mod 4,
// Atkin's formula for p = 5 mod 8, Tonelli-Shanks otherwise (Cohen, A
// Course in Computational Algebraic Number Theory, algorithm 1.5.1).  Every
// result is checked by squaring it.
#include "internal/bn.h"

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

namespace {

// in, or a new number owned by `fresh` when in is null.
BIGNUM *result_number(BIGNUM *in, kvrl::own::SecretBn &fresh) {
    if (in != nullptr) {
        return in;
    }
    fresh.reset(BN_new());
    return fresh.get();
}

// The result w (0 or 1) in in or a new number.
BIGNUM *result_word(BIGNUM *in, BN_ULONG w) {
    kvrl::own::SecretBn fresh;
    BIGNUM *ret = result_number(in, fresh);
    if (ret == nullptr || !BN_set_word(ret, w)) {
        return nullptr;
    }
    fresh.release();
    return ret;
}

// p = 3 mod 4: A^((p+1)/4) is a root when A is a square.
[[nodiscard]] bool sqrt_3_mod_4(BIGNUM *r, const BIGNUM *A, const BIGNUM *p, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *q = BN_CTX_get(ctx);
    if (q == nullptr || !BN_rshift(q, p, 2)) {
        return false;
    }
    q->neg = 0;
    return BN_add_word(q, 1) && BN_mod_exp(r, A, q, p, ctx);
}

// p = 5 mod 8 (Atkin): t = 2A, b = t^((p-5)/8), y = b^2 t, and
// x = A b (y - 1) is a root when A is a square.
[[nodiscard]] bool sqrt_5_mod_8(BIGNUM *r, const BIGNUM *A, const BIGNUM *p, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *b, *q, *t, *x, *y;
    if (!frame.get(&b, &q, &t, &x, &y) || !BN_mod_lshift1_quick(t, A, p) || !BN_rshift(q, p, 3)) {
        return false;
    }
    q->neg = 0;
    return BN_mod_exp(b, t, q, p, ctx) && BN_mod_sqr(y, b, p, ctx) && BN_mod_mul(t, t, y, p, ctx) &&
           BN_sub_word(t, 1) && BN_mod_mul(x, A, b, p, ctx) && BN_mod_mul(x, x, t, p, ctx) && BN_copy(r, x) != nullptr;
}

// y := a quadratic non-residue modulo p: 2 .. 21 first, then random
// numbers of p's length, 80 candidates in all.  q is |p|.
[[nodiscard]] bool find_non_residue(BIGNUM *y, const BIGNUM *q, const BIGNUM *p, BN_CTX *ctx) {
    for (int i = 2; i < 82; ++i) {
        if (i < 22) {
            if (!BN_set_word(y, static_cast<BN_ULONG>(i))) {
                return false;
            }
        } else {
            if (!BN_priv_rand_ex(y, BN_num_bits(p), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, 0, ctx)) {
                return false;
            }
            if (BN_ucmp(y, p) >= 0 && !(p->neg ? BN_add : BN_sub)(y, y, p)) {
                return false;
            }
            if (BN_is_zero(y) && !BN_set_word(y, static_cast<BN_ULONG>(i))) {
                return false;
            }
        }
        const int r = BN_kronecker(y, q, ctx);
        if (r < -1) {
            return false;
        }
        if (r == 0) {
            KVRL_RAISE(ERR_LIB_BN, BN_R_P_IS_NOT_PRIME);
            return false;
        }
        if (r == -1) {
            return true;
        }
    }
    KVRL_RAISE(ERR_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
    return false;
}

// |p| - 1 = 2^e * q with q odd, e > 2: Tonelli-Shanks.  *zero_root is set
// when the root found is 0 (returned without the final check).
[[nodiscard]] bool tonelli_shanks(BIGNUM *r, const BIGNUM *A, const BIGNUM *p, int e, BN_CTX *ctx, bool *zero_root) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *b, *q, *t, *x, *y;
    if (!frame.get(&b, &q, &t, &x, &y) || BN_copy(q, p) == nullptr) {
        return false;
    }
    q->neg = 0;
    if (!find_non_residue(y, q, p, ctx)) {
        return false;
    }
    // q = (|p| - 1) / 2^e; y = y^q generates the 2-Sylow subgroup.
    if (!BN_rshift(q, q, e) || !BN_mod_exp(y, y, q, p, ctx)) {
        return false;
    }
    if (BN_is_one(y)) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_P_IS_NOT_PRIME);
        return false;
    }
    // x = A^((q-1)/2), b = A x^2 = A^q, x = A x = A^((q+1)/2).
    if (!BN_rshift1(t, q)) {
        return false;
    }
    if (BN_is_zero(t)) {
        if (!BN_nnmod(t, A, p, ctx)) {
            return false;
        }
        if (BN_is_zero(t)) {
            BN_zero(r);
            *zero_root = true;
            return true;
        }
        if (!BN_set_word(x, 1)) {
            return false;
        }
    } else {
        if (!BN_mod_exp(x, A, t, p, ctx)) {
            return false;
        }
        if (BN_is_zero(x)) {
            BN_zero(r);
            *zero_root = true;
            return true;
        }
    }
    if (!BN_mod_sqr(b, x, p, ctx) || !BN_mod_mul(b, b, A, p, ctx) || !BN_mod_mul(x, x, A, p, ctx)) {
        return false;
    }
    // b = A^q * y^k with x^2 = A b; each pass halves b's order.
    while (!BN_is_one(b)) {
        // The least k with b^(2^k) = 1; none below e: A is no square.
        int k = 1;
        if (!BN_mod_sqr(t, b, p, ctx)) {
            return false;
        }
        while (!BN_is_one(t)) {
            if (++k == e) {
                KVRL_RAISE(ERR_LIB_BN, BN_R_NOT_A_SQUARE);
                return false;
            }
            if (!BN_mod_mul(t, t, t, p, ctx)) {
                return false;
            }
        }
        if (BN_copy(t, y) == nullptr) {
            return false;
        }
        for (int j = e - k - 1; j > 0; --j) {
            if (!BN_mod_sqr(t, t, p, ctx)) {
                return false;
            }
        }
        if (!BN_mod_mul(y, t, t, p, ctx) || !BN_mod_mul(x, x, t, p, ctx) || !BN_mod_mul(b, b, y, p, ctx)) {
            return false;
        }
        e = k;
    }
    return BN_copy(r, x) != nullptr;
}

}  // namespace

extern "C" {

BIGNUM *BN_mod_sqrt(BIGNUM *in, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx) {
    if (!BN_is_odd(p) || BN_abs_is_word(p, 1)) {
        if (BN_abs_is_word(p, 2)) {
            return result_word(in, static_cast<BN_ULONG>(BN_is_bit_set(a, 0)));
        }
        KVRL_RAISE(ERR_LIB_BN, BN_R_P_IS_NOT_PRIME);
        return nullptr;
    }
    if (BN_is_zero(a) || BN_is_one(a)) {
        return result_word(in, static_cast<BN_ULONG>(BN_is_one(a)));
    }

    kvrl::bn::Frame frame(ctx);
    BIGNUM *A, *check;
    if (!frame.get(&A, &check)) {
        return nullptr;
    }
    kvrl::own::SecretBn fresh;
    BIGNUM *ret = result_number(in, fresh);
    if (ret == nullptr || !BN_nnmod(A, a, p, ctx)) {
        return nullptr;
    }
    // |p| - 1 = 2^e * q with q odd.
    int e = 1;
    while (!BN_is_bit_set(p, e)) {
        ++e;
    }
    bool zero_root = false;
    const bool found = e == 1   ? sqrt_3_mod_4(ret, A, p, ctx)
                       : e == 2 ? sqrt_5_mod_8(ret, A, p, ctx)
                                : tonelli_shanks(ret, A, p, e, ctx, &zero_root);
    if (!found) {
        return nullptr;
    }
    // The methods assume that A is a square: ret^2 = A says whether it was.
    if (!zero_root) {
        if (!BN_mod_sqr(check, ret, p, ctx)) {
            return nullptr;
        }
        if (BN_cmp(check, A) != 0) {
            KVRL_RAISE(ERR_LIB_BN, BN_R_NOT_A_SQUARE);
            return nullptr;
        }
    }
    fresh.release();
    return ret;
}

}  // extern "C"
