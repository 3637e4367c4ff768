// Whole Montgomery products of word arrays: r = a*b*2^(-32n) mod N for
// a, b < N, N odd, n0 = -N^-1 mod 2^32.  Two routines with the selection
// rule of bn_mul_mont: a one-word-of-b-per-pass routine for 5..31 words and
// a routine for multiples of four words with its own squaring path.  Both
// are written once over a set of word primitives: the processor's (the
// PowerPC forms on that build) and the portable ones, so that the tests can
// compare them.  CT: only the word count leaks; the final subtraction of N
// is chosen by a mask.
#include "internal/bn.h"

#include <cstring>

namespace {

constexpr int kMaxWords = 1024;

struct AsmPrims {
    static BN_ULONG mul_add(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) { return bn_mul_add_words(r, a, n, w); }
    static BN_ULONG mul(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) { return bn_mul_words(r, a, n, w); }
    static BN_ULONG add(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) { return bn_add_words(r, a, b, n); }
    static BN_ULONG sub(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) { return bn_sub_words(r, a, b, n); }
    static void sqr(BN_ULONG *r, const BN_ULONG *a, int n) { bn_sqr_words(r, a, n); }
};

struct CPrims {
    static BN_ULONG mul_add(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) {
        return kvrl_bn_mul_add_words_c(r, a, n, w);
    }
    static BN_ULONG mul(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) { return kvrl_bn_mul_words_c(r, a, n, w); }
    static BN_ULONG add(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
        return kvrl_bn_add_words_c(r, a, b, n);
    }
    static BN_ULONG sub(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
        return kvrl_bn_sub_words_c(r, a, b, n);
    }
    static void sqr(BN_ULONG *r, const BN_ULONG *a, int n) { kvrl_bn_sqr_words_c(r, a, n); }
};

// Adds c at t[0] and carries upward through at most `room` words.
inline void add_carry(BN_ULONG *t, BN_ULONG c, int room) {
    for (int k = 0; k < room && c != 0; ++k) {
        BN_ULONG v = t[k] + c;
        c = v < c ? 1 : 0;
        t[k] = v;
    }
}

// r = (t[n..2n] - N) or t[n..2n-1], whichever is in [0, N); t[2n] is the
// carry word.  Wipes t.
template <class P>
void final_sub(BN_ULONG *rp, BN_ULONG *t, const BN_ULONG *np, int num, int twords) {
    BN_ULONG *hi = t + num;
    BN_ULONG borrow = P::sub(rp, hi, np, num);
    // All ones when the subtraction underflowed and no carry word is set.
    BN_ULONG mask = hi[num] - borrow;
    for (int i = 0; i < num; ++i) {
        rp[i] = (hi[i] & mask) | (rp[i] & ~mask);
    }
    KOVREL_mem_wipe(t, sizeof(BN_ULONG) * static_cast<size_t>(twords));
}

// Interleaved product and reduction, one word of b per pass.  t holds
// 2n + 2 words.
template <class P>
void mont_mul(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, BN_ULONG n0, int num,
              BN_ULONG *t) {
    std::memset(t, 0, sizeof(BN_ULONG) * static_cast<size_t>(2 * num + 2));
    for (int i = 0; i < num; ++i) {
        BN_ULONG c = P::mul_add(t + i, ap, num, bp[i]);
        add_carry(t + i + num, c, num + 2 - i);
        BN_ULONG m = t[i] * n0;
        c = P::mul_add(t + i, np, num, m);
        add_carry(t + i + num, c, num + 2 - i);
    }
    final_sub<P>(rp, t, np, num, 2 * num + 2);
}

// Squaring path: the full square (cross products doubled plus the
// diagonal), then the reduction.  t holds 3n + 2 words.
template <class P>
void mont_sqr(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *np, BN_ULONG n0, int num, BN_ULONG *t) {
    BN_ULONG *sq = t;                  // 2n + 2 words
    BN_ULONG *diag = t + 2 * num + 2;  // n words: the squares of half of a
    std::memset(sq, 0, sizeof(BN_ULONG) * static_cast<size_t>(2 * num + 2));
    for (int i = 0; i < num - 1; ++i) {
        sq[i + num] = P::mul_add(sq + 2 * i + 1, ap + i + 1, num - 1 - i, ap[i]);
    }
    // The cross products sum to less than a^2 / 2: doubling stays in 2n words.
    P::add(sq, sq, sq, 2 * num);
    for (int half = 0; half < 2; ++half) {
        int base = half * (num / 2);
        int cnt = num / 2;
        P::sqr(diag, ap + base, cnt);
        BN_ULONG c = P::add(sq + 2 * base, sq + 2 * base, diag, 2 * cnt);
        add_carry(sq + 2 * base + 2 * cnt, c, 2 * num + 2 - 2 * base - 2 * cnt);
    }
    for (int i = 0; i < num; ++i) {
        BN_ULONG m = sq[i] * n0;
        BN_ULONG c = P::mul_add(sq + i, np, num, m);
        add_carry(sq + i + num, c, num + 2 - i);
    }
    final_sub<P>(rp, t, np, num, 3 * num + 2);
}

template <class P>
int mul_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                 int num) {
    if (num < 1 || num >= 32) {
        return 0;
    }
    BN_ULONG t[2 * 32 + 2];
    mont_mul<P>(rp, ap, bp, np, n0[0], num, t);
    return 1;
}

template <class P>
int mul4x_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                   int num) {
    if (num < 4 || num % 4 != 0 || num > kMaxWords) {
        return 0;
    }
    BN_ULONG t[3 * kMaxWords + 2];
    if (num % 8 == 0 && ap == bp) {
        mont_sqr<P>(rp, ap, np, n0[0], num, t);
    } else {
        mont_mul<P>(rp, ap, bp, np, n0[0], num, t);
    }
    return 1;
}

}  // namespace

extern "C" {

int bn_mul_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                    int num) {
    return mul_mont_int<AsmPrims>(rp, ap, bp, np, n0, num);
}

int bn_mul4x_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                      int num) {
    return mul4x_mont_int<AsmPrims>(rp, ap, bp, np, n0, num);
}

int kvrl_bn_mul_mont_int_c(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                           int num) {
    return mul_mont_int<CPrims>(rp, ap, bp, np, n0, num);
}

int kvrl_bn_mul4x_mont_int_c(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                             const BN_ULONG *n0, int num) {
    return mul4x_mont_int<CPrims>(rp, ap, bp, np, n0, num);
}

int bn_mul_mont(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0, int num) {
    if (num < 4) {
        return 0;
    }
    if (num % 4 == 0) {
        return bn_mul4x_mont_int(rp, ap, bp, np, n0, num);
    }
    return bn_mul_mont_int(rp, ap, bp, np, n0, num);
}

}  // extern "C"
