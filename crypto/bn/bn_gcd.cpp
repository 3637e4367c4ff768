// Greatest common divisor and modular inverse.  The GCD is the binary
// algorithm of Bernstein and Yang ("Fast constant-time gcd computation and
// modular inversion", 2019): a fixed number of steps for given bit lengths,
// though its signed additions and shifts still branch on the values.  The
// inverse has a binary method for odd moduli of up
// to 2048 bits and the extended Euclidean method with a cheap quotient
// guess; for operands flagged constant-time, a binary method of a fixed
// step count over word arrays, for odd and even moduli alike.
#include "internal/bn.h"

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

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

// ---------------------------------------------------------------------------
// The constant-time inverse works on word arrays of |n|'s word count t and
// runs a number of steps fixed by t.  Its core is the binary extended GCD
// for an odd modulus y (Stein's algorithm with cofactors): u, v start as
// x, y; A, C as 1, 0, so that A*x = u and C*x = v (mod y) throughout.  Each
// step makes u even (subtracting v after swapping them when u is the
// smaller and odd) and halves it; v stays odd, and the bit lengths of u and
// v together shrink by at least one a step, so 2 * 32t steps bring u to 0,
// with v = gcd(x, y) and C = x^-1 (mod y) when that is 1.
//
// An even n is handled by running the core the other way round: a is then
// odd (or there is no inverse), the core gives inv = n^-1 mod a, and
// a^-1 mod n = (1 + n*w) / a with w = (a - inv) mod a, an exact division
// done as a product with a^-1 mod 2^(32t) (Newton's iteration).  Both ways
// run every time; a mask picks the result.

// Word arrays of the inverse, of one length each, wiped and released on
// every exit.
class CtWords {
  public:
    CtWords(int len, int arrays) noexcept
        : len_(static_cast<size_t>(len)), block_(static_cast<size_t>(len) * static_cast<size_t>(arrays)) {}
    bool ok() const noexcept { return block_.get() != nullptr; }
    BN_ULONG *operator[](int i) const noexcept { return block_.get() + static_cast<size_t>(i) * len_; }

  private:
    size_t len_;
    kvrl::bn::ClearedBlock<BN_ULONG> block_;
};

void copy_words(BN_ULONG *r, const BN_ULONG *a, int n) { std::memcpy(r, a, sizeof(BN_ULONG) * static_cast<size_t>(n)); }

// r := the word w followed by n - 1 zero words.
void set_word(BN_ULONG *r, BN_ULONG w, int n) {
    std::memset(r, 0, sizeof(BN_ULONG) * static_cast<size_t>(n));
    r[0] = w;
}

// r += b where m is set; the carry out.
BN_ULONG add_if(M m, BN_ULONG *r, const BN_ULONG *b, int n) {
    BN_ULONG c = 0;
    for (int i = 0; i < n; ++i) {
        const BN_ULLONG s = static_cast<BN_ULLONG>(r[i]) + m.if_set(b[i]) + c;
        r[i] = static_cast<BN_ULONG>(s);
        c = static_cast<BN_ULONG>(s >> BN_BITS2);
    }
    return c;
}

// r -= b where m is set; the borrow out.
BN_ULONG sub_if(M m, BN_ULONG *r, const BN_ULONG *b, int n) {
    BN_ULONG c = 0;
    for (int i = 0; i < n; ++i) {
        const BN_ULLONG d = static_cast<BN_ULLONG>(r[i]) - m.if_set(b[i]) - c;
        r[i] = static_cast<BN_ULONG>(d);
        c = static_cast<BN_ULONG>(d >> BN_BITS2) & 1;
    }
    return c;
}

void swap_if(M m, BN_ULONG *a, BN_ULONG *b, int n) {
    for (int i = 0; i < n; ++i) {
        const BN_ULONG t = m.if_set(a[i] ^ b[i]);
        a[i] ^= t;
        b[i] ^= t;
    }
}

// a < b, from the borrow of a - b.
M less(const BN_ULONG *a, const BN_ULONG *b, int n) {
    BN_ULONG c = 0;
    for (int i = 0; i < n; ++i) {
        c = static_cast<BN_ULONG>((static_cast<BN_ULLONG>(a[i]) - b[i] - c) >> BN_BITS2) & 1;
    }
    return M::from_bit(c);
}

M equals_word(const BN_ULONG *a, int n, BN_ULONG w) {
    BN_ULONG acc = a[0] ^ w;
    for (int i = 1; i < n; ++i) {
        acc |= a[i];
    }
    return M::is_zero(acc);
}

// a := (a + top * 2^(32n)) / 2, for top 0 or 1.
void halve(BN_ULONG *a, BN_ULONG top, int n) {
    for (int i = 0; i < n - 1; ++i) {
        a[i] = (a[i] >> 1) | (a[i + 1] << (BN_BITS2 - 1));
    }
    a[n - 1] = (a[n - 1] >> 1) | (top << (BN_BITS2 - 1));
}

// C := x^-1 mod y for odd y, by the core above; the mask is set when
// gcd(x, y) = 1.  u, v and A are scratch of t words; x may equal u.
M inverse_odd(BN_ULONG *C, const BN_ULONG *x, const BN_ULONG *y, int t, BN_ULONG *u, BN_ULONG *v, BN_ULONG *A) {
    copy_words(u, x, t);
    copy_words(v, y, t);
    set_word(A, (~equals_word(y, t, 1)).if_set(1), t);  // 1, or 0 modulo 1
    set_word(C, 0, t);
    for (int step = 0; step < 2 * BN_BITS2 * t; ++step) {
        const M odd = M::from_bit(u[0]);
        const M swap = odd & less(u, v, t);
        swap_if(swap, u, v, t);
        swap_if(swap, A, C, t);
        // u -= v and A := A - C mod y where u is odd.
        (void)sub_if(odd, u, v, t);
        (void)add_if(M::from_bit(sub_if(odd, A, C, t)), A, y, t);
        // u /= 2 and A := A / 2 mod y, that is (A + y) / 2 for odd A.
        halve(u, 0, t);
        halve(A, add_if(M::from_bit(A[0]), A, y, t), t);
    }
    return equals_word(v, t, 1);
}

// r := a^-1 mod 2^(32t) for odd a: z := z*(2 - a*z) doubles the correct
// low bits of z, starting from the three of z = a (a*a = 1 mod 8).  s and
// two are scratch of t words.
void inverse_mod_2k(BN_ULONG *r, BN_ULONG *a, int t, BN_ULONG *s, BN_ULONG *two) {
    copy_words(r, a, t);
    for (int bits = 3; bits < BN_BITS2 * t; bits *= 2) {
        bn_mul_low_normal(s, a, r, t);
        set_word(two, 2, t);
        (void)bn_sub_words(s, two, s, t);
        bn_mul_low_normal(two, r, s, t);
        copy_words(r, two, t);
    }
}

// x := |a| mod n (t words), one bit of a at a time from the top; r and
// npad are scratch of t + 1 words.
void reduce(BN_ULONG *x, const BIGNUM *a, const BN_ULONG *n, int t, BN_ULONG *r, BN_ULONG *npad) {
    set_word(r, 0, t + 1);
    copy_words(npad, n, t);
    npad[t] = 0;
    for (int bit = BN_BITS2 * a->top - 1; bit >= 0; --bit) {
        for (int i = t; i > 0; --i) {
            r[i] = (r[i] << 1) | (r[i - 1] >> (BN_BITS2 - 1));
        }
        r[0] = (r[0] << 1) | ((a->d[bit / BN_BITS2] >> (bit % BN_BITS2)) & 1);
        // r < 2n: n comes off unless that underflows.
        (void)add_if(M::from_bit(bn_sub_words(r, r, npad, t + 1)), r, npad, t + 1);
    }
    copy_words(x, r, t);
}

// R := a^-1 mod |n| (see above), for a non-zero n whose word count t is
// public.  CT: the word counts of a and n, a's sign and whether an inverse
// exists leak (the last is the one bit declassified here); the step count
// and every memory access depend on the word counts only.
BIGNUM *inverse_consttime(BIGNUM *in, const BIGNUM *a, const BIGNUM *n, int *pnoinv) {
    const int t = n->top;
    enum { kX, kN, kU, kV, kA, kXs, kYs, kInv, kW, kK, kS, kT, kAinv, kRes, kArrays };
    CtWords w(t + 1, kArrays);
    if (!w.ok()) {
        return nullptr;
    }
    copy_words(w[kN], n->d, t);
    if (a->top > t) {
        reduce(w[kX], a, w[kN], t, w[kU], w[kV]);
    } else if (a->top > 0) {
        copy_words(w[kX], a->d, a->top);
    }
    const M n_odd = M::from_bit(w[kN][0]);
    const M a_odd = M::from_bit(w[kX][0]);
    // The core on (a, n) for odd n, else on (n, a).
    copy_words(w[kXs], w[kX], t);
    copy_words(w[kYs], w[kN], t);
    swap_if(~n_odd, w[kXs], w[kYs], t);
    M ok = inverse_odd(w[kInv], w[kXs], w[kYs], t, w[kU], w[kV], w[kA]);
    ok = ok & (n_odd | a_odd) & ~equals_word(w[kN], t, 1);
    // The way back for even n: w = (a - inv) mod a, (1 + n*w) * a^-1.
    const M inv_zero = equals_word(w[kInv], t, 0);
    copy_words(w[kW], w[kX], t);
    (void)bn_sub_words(w[kW], w[kW], w[kInv], t);
    for (int i = 0; i < t; ++i) {
        w[kW][i] = (~inv_zero).if_set(w[kW][i]);
    }
    bn_mul_low_normal(w[kK], w[kN], w[kW], t);
    set_word(w[kS], 1, t);
    (void)bn_add_words(w[kK], w[kK], w[kS], t);
    inverse_mod_2k(w[kAinv], w[kX], t, w[kS], w[kT]);
    bn_mul_low_normal(w[kS], w[kK], w[kAinv], t);
    for (int i = 0; i < t; ++i) {
        w[kRes][i] = n_odd.select(w[kInv][i], w[kS][i]);
    }
    if (a->neg) {
        // (-a)^-1 = n - a^-1, never n itself: n > 1.
        (void)bn_sub_words(w[kRes], w[kN], w[kRes], t);
    }
    if (!ok.as_bool()) {
        if (pnoinv != nullptr) {
            *pnoinv = 1;
        }
        return nullptr;
    }
    kvrl::Owned<BIGNUM, BN_clear_free> fresh(in == nullptr ? BN_new() : nullptr);
    BIGNUM *R = in != nullptr ? in : fresh.get();
    if (R == nullptr || bn_wexpand(R, t) == nullptr) {
        return nullptr;
    }
    copy_words(R->d, w[kRes], t);
    R->top = t;
    R->neg = 0;
    bn_correct_top_consttime(R);
    fresh.release();
    return R;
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
    if (pnoinv != nullptr) {
        *pnoinv = BN_is_zero(n) ? 1 : 0;
    }
    if (BN_is_zero(n)) {
        return nullptr;
    }
    if (consttime(a) || consttime(n)) {
        // |n| = 1 is found by the method itself, without a branch on n.
        return inverse_consttime(in, a, n, pnoinv);
    }
    if (BN_abs_is_word(n, 1)) {
        if (pnoinv != nullptr) {
            *pnoinv = 1;
        }
        return nullptr;
    }
    kvrl::bn::Frame frame(ctx);
    InvState s{};
    if (!frame.get(&s.A, &s.B, &s.X, &s.D, &s.M, &s.Y, &s.T)) {
        return nullptr;
    }
    kvrl::Owned<BIGNUM, BN_clear_free> fresh(in == nullptr ? BN_new() : nullptr);
    BIGNUM *R = in != nullptr ? in : fresh.get();
    if (R == nullptr || !BN_set_word(s.X, 1) || BN_copy(s.B, a) == nullptr || BN_copy(s.A, n) == nullptr) {
        return nullptr;
    }
    BN_zero(s.Y);
    s.A->neg = 0;
    s.sign = -1;
    if ((s.B->neg || BN_ucmp(s.B, s.A) >= 0) && !BN_nnmod(s.B, s.B, s.A, ctx)) {
        return nullptr;
    }
    const bool ok = BN_is_odd(n) && BN_num_bits(n) <= 2048 ? inverse_binary(s, n) : inverse_general(s, ctx);
    // Now Y*a = A (mod |n|) up to the sign, and A = gcd(a, n).
    if (!ok || (s.sign < 0 && !BN_sub(s.Y, n, s.Y))) {
        return nullptr;
    }
    if (!BN_is_one(s.A)) {
        if (pnoinv != nullptr) {
            *pnoinv = 1;
        }
        return nullptr;
    }
    if (!s.Y->neg && BN_ucmp(s.Y, n) < 0) {
        if (BN_copy(R, s.Y) == nullptr) {
            return nullptr;
        }
    } else if (!BN_nnmod(R, s.Y, n, ctx)) {
        return nullptr;
    }
    fresh.release();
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

int BN_are_coprime(BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    // Coprimality is asked of secrets (RSA key generation): the flag stays
    // on the caller's number.
    BN_set_flags(a, BN_FLG_CONSTTIME);
    kvrl::bn::Frame frame(ctx);
    BIGNUM *tmp = BN_CTX_get(ctx);
    if (tmp == nullptr) {
        return 0;
    }
    return kvrl::err::quietly([&] { return BN_mod_inverse(tmp, a, b, ctx) != nullptr ? 1 : 0; });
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
    BIGNUM *temp, *g;
    // Doubling makes both even and non-zero: the common shift is at least 1.
    if (!frame.get(&temp, &g) || !BN_lshift1(g, in_b) || !BN_lshift1(r, in_a)) {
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
