// Square roots modulo an odd prime: one exponentiation for p = 3 mod 4,
// Atkin's formula for p = 5 mod 8, Tonelli-Shanks otherwise (Cohen, A
// Course in Computational Algebraic Number Theory, algorithm 1.5.1).  Every
// result is checked by squaring it.
#include "internal/bn.h"

#include "internal/err.h"

extern "C" {

BIGNUM *BN_mod_sqrt(BIGNUM *in, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx) {
    BIGNUM *ret = in;
    auto result_word = [&](BN_ULONG w) -> BIGNUM * {
        if (ret == nullptr) {
            ret = BN_new();
        }
        if (ret == nullptr) {
            return nullptr;
        }
        if (!BN_set_word(ret, w)) {
            if (ret != in) {
                BN_free(ret);
            }
            return nullptr;
        }
        return ret;
    };
    if (!BN_is_odd(p) || BN_abs_is_word(p, 1)) {
        if (BN_abs_is_word(p, 2)) {
            return result_word(static_cast<BN_ULONG>(BN_is_bit_set(a, 0)));
        }
        KVRL_RAISE(ERR_LIB_BN, BN_R_P_IS_NOT_PRIME);
        return nullptr;
    }
    if (BN_is_zero(a) || BN_is_one(a)) {
        return result_word(static_cast<BN_ULONG>(BN_is_one(a)));
    }

    kvrl::bn::Frame frame(ctx);
    BIGNUM *A = BN_CTX_get(ctx);
    BIGNUM *b = BN_CTX_get(ctx);
    BIGNUM *q = BN_CTX_get(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    BIGNUM *x = BN_CTX_get(ctx);
    BIGNUM *y = BN_CTX_get(ctx);
    if (y == nullptr) {
        return nullptr;
    }
    if (ret == nullptr) {
        ret = BN_new();
    }
    if (ret == nullptr) {
        return nullptr;
    }
    auto fail = [&]() -> BIGNUM * {
        if (ret != in) {
            BN_clear_free(ret);
        }
        return nullptr;
    };

    // A = a mod p
    if (!BN_nnmod(A, a, p, ctx)) {
        return fail();
    }
    // p - 1 = 2^e * q with q odd
    int e = 1;
    while (!BN_is_bit_set(p, e)) {
        ++e;
    }

    bool verify = true;
    [&] {
        if (e == 1) {
            // p = 3 mod 4: A^((p+1)/4) is a root when A is a square.
            if (!BN_rshift(q, p, 2)) {
                verify = false;
                e = -1;
                return;
            }
            q->neg = 0;
            if (!BN_add_word(q, 1) || !BN_mod_exp(ret, A, q, p, ctx)) {
                e = -1;
            }
            return;
        }
        if (e == 2) {
            // p = 5 mod 8 (Atkin): t = 2A, b = t^((p-5)/8), y = b^2 t, and
            // x = A b (y - 1) is a root.
            if (!BN_mod_lshift1_quick(t, A, p)) {
                e = -1;
                return;
            }
            if (!BN_rshift(q, p, 3)) {
                e = -1;
                return;
            }
            q->neg = 0;
            if (!BN_mod_exp(b, t, q, p, ctx) || !BN_mod_sqr(y, b, p, ctx) || !BN_mod_mul(t, t, y, p, ctx) ||
                !BN_sub_word(t, 1) || !BN_mod_mul(x, A, b, p, ctx) || !BN_mod_mul(x, x, t, p, ctx) ||
                BN_copy(ret, x) == nullptr) {
                e = -1;
            }
            return;
        }
        // e > 2: find a non-residue y, small numbers first, then random ones.
        if (BN_copy(q, p) == nullptr) {
            e = -1;
            return;
        }
        q->neg = 0;
        int i = 2;
        for (;;) {
            if (i < 22) {
                if (!BN_set_word(y, static_cast<BN_ULONG>(i))) {
                    e = -1;
                    return;
                }
            } else {
                if (!BN_priv_rand_ex(y, BN_num_bits(p), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, 0, ctx)) {
                    e = -1;
                    return;
                }
                if (BN_ucmp(y, p) >= 0 && !(p->neg ? BN_add : BN_sub)(y, y, p)) {
                    e = -1;
                    return;
                }
                if (BN_is_zero(y) && !BN_set_word(y, static_cast<BN_ULONG>(i))) {
                    e = -1;
                    return;
                }
            }
            int r = BN_kronecker(y, q, ctx);
            if (r < -1) {
                e = -1;
                return;
            }
            if (r == 0) {
                KVRL_RAISE(ERR_LIB_BN, BN_R_P_IS_NOT_PRIME);
                e = -1;
                return;
            }
            if (r == -1) {
                break;
            }
            if (++i >= 82) {
                KVRL_RAISE(ERR_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
                e = -1;
                return;
            }
        }
        // q = (p - 1) / 2^e; y = y^q generates the 2-Sylow subgroup.
        if (!BN_rshift(q, q, e) || !BN_mod_exp(y, y, q, p, ctx)) {
            e = -1;
            return;
        }
        if (BN_is_one(y)) {
            KVRL_RAISE(ERR_LIB_BN, BN_R_P_IS_NOT_PRIME);
            e = -1;
            return;
        }
        // x = A^((q-1)/2), b = A x^2 = A^q, x = A x = A^((q+1)/2).
        if (!BN_rshift1(t, q)) {
            e = -1;
            return;
        }
        if (BN_is_zero(t)) {
            if (!BN_nnmod(t, A, p, ctx)) {
                e = -1;
                return;
            }
            if (BN_is_zero(t)) {
                BN_zero(ret);
                verify = false;
                return;
            }
            if (!BN_set_word(x, 1)) {
                e = -1;
                return;
            }
        } else {
            if (!BN_mod_exp(x, A, t, p, ctx)) {
                e = -1;
                return;
            }
            if (BN_is_zero(x)) {
                BN_zero(ret);
                verify = false;
                return;
            }
        }
        if (!BN_mod_sqr(b, x, p, ctx) || !BN_mod_mul(b, b, A, p, ctx) || !BN_mod_mul(x, x, A, p, ctx)) {
            e = -1;
            return;
        }
        for (;;) {
            // b = A^q * y^k with x^2 = A b; each pass halves b's order.
            if (BN_is_one(b)) {
                if (BN_copy(ret, x) == nullptr) {
                    e = -1;
                }
                return;
            }
            int k = 1;
            if (!BN_mod_sqr(t, b, p, ctx)) {
                e = -1;
                return;
            }
            while (!BN_is_one(t)) {
                ++k;
                if (k == e) {
                    KVRL_RAISE(ERR_LIB_BN, BN_R_NOT_A_SQUARE);
                    e = -1;
                    return;
                }
                if (!BN_mod_mul(t, t, t, p, ctx)) {
                    e = -1;
                    return;
                }
            }
            if (BN_copy(t, y) == nullptr) {
                e = -1;
                return;
            }
            for (int j = e - k - 1; j > 0; --j) {
                if (!BN_mod_sqr(t, t, p, ctx)) {
                    e = -1;
                    return;
                }
            }
            if (!BN_mod_mul(y, t, t, p, ctx) || !BN_mod_mul(x, x, t, p, ctx) || !BN_mod_mul(b, b, y, p, ctx)) {
                e = -1;
                return;
            }
            e = k;
        }
    }();
    if (e == -1) {
        return fail();
    }
    if (verify) {
        // Check: ret^2 = A (the methods above assume that A is a square).
        if (!BN_mod_sqr(x, ret, p, ctx)) {
            return fail();
        }
        if (BN_cmp(x, A) != 0) {
            KVRL_RAISE(ERR_LIB_BN, BN_R_NOT_A_SQUARE);
            return fail();
        }
    }
    return ret;
}

}  // extern "C"
