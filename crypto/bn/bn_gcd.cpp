// Greatest common divisor and modular inverse.  The GCD is the constant-
// time binary algorithm of Bernstein and Yang ("Fast constant-time gcd
// computation and modular inversion", 2019): a fixed number of steps for
// given bit lengths.  The inverse has a binary method for odd moduli of up
// to 2048 bits, the extended Euclidean method with a cheap quotient guess,
// and a Euclidean method whose divisions run in constant-time form.
#include "internal/bn.h"

#include "internal/ct.h"
#include "internal/err.h"

namespace {

bool consttime(const BIGNUM *x) { return BN_get_flags(x, BN_FLG_CONSTTIME) != 0; }

using M = kvrl::ct::Mask<BN_ULONG>;

// All ones when g has a word and its low bit is set, without a branch
// (g's word array always holds at least one word here).
M g_is_odd(const BIGNUM *g) { return M::from_bit(M::is_nonzero(static_cast<BN_ULONG>(g->top)).if_set(g->d[0])); }

// The inverse worker's seven numbers and its alternating sign.
struct InvState {
    BIGNUM *A, *B, *X, *D, *M, *Y, *T;
    int sign;
};

// Constant-time Euclid: every division runs on constant-time views.
bool inverse_consttime(InvState &s, const BIGNUM *a, const BIGNUM *n, BN_CTX *ctx) {
    BIGNUM local_A;
    BIGNUM local_B;
    bn_init(&local_A);
    bn_init(&local_B);
    if (s.B->neg || BN_ucmp(s.B, s.A) >= 0) {
        // The first reduction of a as well.
        BN_with_flags(&local_B, s.B, BN_FLG_CONSTTIME);
        if (!BN_nnmod(s.B, &local_B, s.A, ctx)) {
            return false;
        }
    }
    (void)a;
    (void)n;
    while (!BN_is_zero(s.B)) {
        BN_with_flags(&local_A, s.A, BN_FLG_CONSTTIME);
        if (!BN_div(s.D, s.M, &local_A, s.B, ctx)) {
            return false;
        }
        BIGNUM *tmp = s.A;
        s.A = s.B;
        s.B = s.M;
        if (!BN_mul(tmp, s.D, s.X, ctx) || !BN_add(tmp, tmp, s.Y)) {
            return false;
        }
        s.M = s.Y;
        s.Y = s.X;
        s.X = tmp;
        s.sign = -s.sign;
    }
    return true;
}

// Binary inversion (HAC 14.61 in the form for odd moduli).
bool inverse_binary(InvState &s, const BIGNUM *n) {
    int shift;
    while (!BN_is_zero(s.B)) {
        // B := B / 2^k with X adjusted so that -sign*X*a = B stays true.
        shift = 0;
        while (!BN_is_bit_set(s.B, shift)) {
            ++shift;
            if (BN_is_odd(s.X) && !BN_uadd(s.X, s.X, n)) {
                return false;
            }
            if (!BN_rshift1(s.X, s.X)) {
                return false;
            }
        }
        if (shift > 0 && !BN_rshift(s.B, s.B, shift)) {
            return false;
        }
        shift = 0;
        while (!BN_is_bit_set(s.A, shift)) {
            ++shift;
            if (BN_is_odd(s.Y) && !BN_uadd(s.Y, s.Y, n)) {
                return false;
            }
            if (!BN_rshift1(s.Y, s.Y)) {
                return false;
            }
        }
        if (shift > 0 && !BN_rshift(s.A, s.A, shift)) {
            return false;
        }
        if (BN_ucmp(s.B, s.A) >= 0) {
            if (!BN_uadd(s.X, s.X, s.Y) || !BN_usub(s.B, s.B, s.A)) {
                return false;
            }
        } else {
            if (!BN_uadd(s.Y, s.Y, s.X) || !BN_usub(s.A, s.A, s.B)) {
                return false;
            }
        }
    }
    return true;
}

// Extended Euclid with the quotients 1, 2 and 3 found without a division.
bool inverse_general(InvState &s, BN_CTX *ctx) {
    while (!BN_is_zero(s.B)) {
        if (BN_num_bits(s.A) == BN_num_bits(s.B)) {
            if (!BN_set_word(s.D, 1) || !BN_usub(s.M, s.A, s.B)) {
                return false;
            }
        } else if (BN_num_bits(s.A) == BN_num_bits(s.B) + 1) {
            // A/B is 1, 2 or 3.
            if (!BN_lshift1(s.T, s.B)) {
                return false;
            }
            if (BN_ucmp(s.A, s.T) < 0) {
                if (!BN_set_word(s.D, 1) || !BN_usub(s.M, s.A, s.B)) {
                    return false;
                }
            } else {
                if (!BN_usub(s.M, s.A, s.T) || !BN_add(s.D, s.T, s.B)) {
                    return false;
                }
                if (BN_ucmp(s.A, s.D) < 0) {
                    if (!BN_set_word(s.D, 2)) {
                        return false;
                    }
                } else {
                    if (!BN_set_word(s.D, 3) || !BN_usub(s.M, s.M, s.B)) {
                        return false;
                    }
                }
            }
        } else if (!BN_div(s.D, s.M, s.A, s.B, ctx)) {
            return false;
        }
        BIGNUM *tmp = s.A;
        s.A = s.B;
        s.B = s.M;
        // X' = D*X + Y, with the cheap products first.
        if (BN_is_one(s.D)) {
            if (!BN_add(tmp, s.X, s.Y)) {
                return false;
            }
        } else {
            if (BN_is_word(s.D, 2)) {
                if (!BN_lshift1(tmp, s.X)) {
                    return false;
                }
            } else if (BN_is_word(s.D, 4)) {
                if (!BN_lshift(tmp, s.X, 2)) {
                    return false;
                }
            } else if (s.D->top == 1) {
                if (BN_copy(tmp, s.X) == nullptr || !BN_mul_word(tmp, s.D->d[0])) {
                    return false;
                }
            } else if (!BN_mul(tmp, s.D, s.X, ctx)) {
                return false;
            }
            if (!BN_add(tmp, tmp, s.Y)) {
                return false;
            }
        }
        s.M = s.Y;
        s.Y = s.X;
        s.X = tmp;
        s.sign = -s.sign;
    }
    return true;
}

}  // namespace

extern "C" {

BIGNUM *int_bn_mod_inverse(BIGNUM *in, const BIGNUM *a, const BIGNUM *n, BN_CTX *ctx, int *pnoinv) {
    if (BN_abs_is_word(n, 1) || BN_is_zero(n)) {
        if (pnoinv != nullptr) {
            *pnoinv = 1;
        }
        return nullptr;
    }
    if (pnoinv != nullptr) {
        *pnoinv = 0;
    }
    kvrl::bn::Frame frame(ctx);
    InvState s{};
    s.A = BN_CTX_get(ctx);
    s.B = BN_CTX_get(ctx);
    s.X = BN_CTX_get(ctx);
    s.D = BN_CTX_get(ctx);
    s.M = BN_CTX_get(ctx);
    s.Y = BN_CTX_get(ctx);
    s.T = BN_CTX_get(ctx);
    if (s.T == nullptr) {
        return nullptr;
    }
    BIGNUM *R = in != nullptr ? in : BN_new();
    if (R == nullptr) {
        return nullptr;
    }
    auto fail = [&]() -> BIGNUM * {
        if (in == nullptr) {
            BN_clear_free(R);
        }
        return nullptr;
    };
    BN_set_word(s.X, 1);
    BN_zero(s.Y);
    if (BN_copy(s.B, a) == nullptr || BN_copy(s.A, n) == nullptr) {
        return fail();
    }
    s.A->neg = 0;
    s.sign = -1;
    bool ok;
    if (consttime(a) || consttime(n)) {
        ok = inverse_consttime(s, a, n, ctx);
    } else {
        if (s.B->neg || BN_ucmp(s.B, s.A) >= 0) {
            if (!BN_nnmod(s.B, s.B, s.A, ctx)) {
                return fail();
            }
        }
        if (BN_is_odd(n) && BN_num_bits(n) <= 2048) {
            ok = inverse_binary(s, n);
        } else {
            ok = inverse_general(s, ctx);
        }
    }
    if (!ok) {
        return fail();
    }
    // Now Y*a = A (mod |n|) up to the sign, and A = gcd(a, n).
    if (s.sign < 0 && !BN_sub(s.Y, n, s.Y)) {
        return fail();
    }
    if (!BN_is_one(s.A)) {
        if (pnoinv != nullptr) {
            *pnoinv = 1;
        }
        return fail();
    }
    if (!s.Y->neg && BN_ucmp(s.Y, n) < 0) {
        if (BN_copy(R, s.Y) == nullptr) {
            return fail();
        }
    } else if (!BN_nnmod(R, s.Y, n, ctx)) {
        return fail();
    }
    return R;
}

BIGNUM *BN_mod_inverse(BIGNUM *in, const BIGNUM *a, const BIGNUM *n, BN_CTX *ctx) {
    BN_CTX *new_ctx = nullptr;
    if (ctx == nullptr) {
        ctx = new_ctx = BN_CTX_new_ex(nullptr);
        if (ctx == nullptr) {
            KVRL_RAISE(ERR_LIB_BN, ERR_R_BN_LIB);
            return nullptr;
        }
    }
    int noinv = 0;
    BIGNUM *rv = int_bn_mod_inverse(in, a, n, ctx, &noinv);
    if (noinv) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_NO_INVERSE);
    }
    BN_CTX_free(new_ctx);
    return rv;
}

int BN_are_coprime(const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    // The inverse runs on a constant-time view of a: the caller's number
    // keeps its own flags.
    BIGNUM a_ct;
    bn_init(&a_ct);
    BN_with_flags(&a_ct, a, BN_FLG_CONSTTIME);
    kvrl::bn::Frame frame(ctx);
    BIGNUM *tmp = BN_CTX_get(ctx);
    if (tmp == nullptr) {
        return 0;
    }
    ERR_place_mark();
    int ret = BN_mod_inverse(tmp, &a_ct, b, ctx) != nullptr ? 1 : 0;
    ERR_unwind_to_mark();
    return ret;
}

int BN_gcd(BIGNUM *r, const BIGNUM *in_a, const BIGNUM *in_b, BN_CTX *ctx) {
    if (BN_is_zero(in_b)) {
        int ret = BN_copy(r, in_a) != nullptr;
        r->neg = 0;
        return ret;
    }
    if (BN_is_zero(in_a)) {
        int ret = BN_copy(r, in_b) != nullptr;
        r->neg = 0;
        return ret;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *temp = BN_CTX_get(ctx);
    BIGNUM *g = BN_CTX_get(ctx);
    // Doubling makes both even and non-zero: the common shift is at least 1.
    if (g == nullptr || !BN_lshift1(g, in_b) || !BN_lshift1(r, in_a)) {
        return 0;
    }
    // The common trailing zero bits, counted without an early exit.
    int shifts = 0;
    BN_ULONG mask = ~static_cast<BN_ULONG>(0);  // all ones while no set bit was met
    int words = r->dmax < g->dmax ? r->dmax : g->dmax;
    for (int i = 0; i < r->top && i < g->top && i < words; ++i) {
        BN_ULONG pow2 = r->d[i] | g->d[i];
        for (int j = 0; j < BN_BITS2; ++j) {
            mask &= M::is_zero(pow2 & 1).value();
            shifts += static_cast<int>(1 & mask);
            pow2 >>= 1;
        }
    }
    if (!BN_rshift(r, r, shifts) || !BN_rshift(g, g, shifts)) {
        return 0;
    }
    int top = 1 + (r->top >= g->top ? r->top : g->top);
    if (bn_wexpand(r, top) == nullptr || bn_wexpand(g, top) == nullptr || bn_wexpand(temp, top) == nullptr) {
        return 0;
    }
    // Make r odd.
    BN_consttime_swap((~r->d[0]) & 1, r, g, top);

    int rlen = BN_num_bits(r);
    int glen = BN_num_bits(g);
    int m = 4 + 3 * (rlen >= glen ? rlen : glen);
    int delta = 1;
    for (int i = 0; i < m; ++i) {
        // cond: delta > 0 (so -delta has its sign bit set) and g odd and g
        // non-zero.
        const M cond = M::from_bit(static_cast<BN_ULONG>(-delta) >> (BN_BITS2 - 1)) & g_is_odd(g);
        delta = static_cast<int>(cond.select(static_cast<BN_ULONG>(-delta), static_cast<BN_ULONG>(delta)));
        r->neg ^= static_cast<int>(cond.if_set(1));
        BN_consttime_swap(cond.value(), r, g, top);
        delta++;
        if (!BN_add(temp, g, r)) {
            return 0;
        }
        BN_consttime_swap(g_is_odd(g).value(), g, temp, top);
        if (!BN_rshift1(g, g)) {
            return 0;
        }
    }
    r->neg = 0;
    if (!BN_lshift(r, r, shifts) || !BN_rshift1(r, r)) {
        return 0;
    }
    return 1;
}

}  // extern "C"
