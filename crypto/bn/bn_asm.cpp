// Word-array primitives, portable forms.  Every carry between words is
// handled here (and in the PowerPC forms of bn_ppc.cpp); nothing branches
// on the values except bn_div_words.
#include "internal/bn.h"

namespace {

inline BN_ULONG lw(BN_ULLONG t) { return static_cast<BN_ULONG>(t); }
inline BN_ULONG hw(BN_ULLONG t) { return static_cast<BN_ULONG>(t >> BN_BITS2); }

// (c2:c1:c0) += a*b, the accumulator of the column routines.
inline void mul_add_c(BN_ULONG a, BN_ULONG b, BN_ULONG &c0, BN_ULONG &c1, BN_ULONG &c2) {
    BN_ULLONG t = static_cast<BN_ULLONG>(a) * b + c0;
    c0 = lw(t);
    BN_ULLONG u = static_cast<BN_ULLONG>(hw(t)) + c1;
    c1 = lw(u);
    c2 += hw(u);
}

// (c2:c1:c0) += 2*a*b
inline void mul_add_c2(BN_ULONG a, BN_ULONG b, BN_ULONG &c0, BN_ULONG &c1, BN_ULONG &c2) {
    mul_add_c(a, b, c0, c1, c2);
    mul_add_c(a, b, c0, c1, c2);
}

template <int N>
void mul_comba(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) {
    BN_ULONG c0 = 0, c1 = 0, c2 = 0;
    for (int k = 0; k < 2 * N - 1; ++k) {
        int lo = k < N ? 0 : k - N + 1;
        int hi = k < N ? k : N - 1;
        for (int i = lo; i <= hi; ++i) {
            mul_add_c(a[i], b[k - i], c0, c1, c2);
        }
        r[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    r[2 * N - 1] = c0;
}

template <int N>
void sqr_comba(BN_ULONG *r, const BN_ULONG *a) {
    BN_ULONG c0 = 0, c1 = 0, c2 = 0;
    for (int k = 0; k < 2 * N - 1; ++k) {
        int lo = k < N ? 0 : k - N + 1;
        int hi = k < N ? k : N - 1;
        for (int i = lo; i <= hi; ++i) {
            int j = k - i;
            if (i < j) {
                mul_add_c2(a[i], a[j], c0, c1, c2);
            } else if (i == j) {
                mul_add_c(a[i], a[i], c0, c1, c2);
            }
        }
        r[k] = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
    r[2 * N - 1] = c0;
}

}  // namespace

extern "C" {

BN_ULONG kvrl_bn_add_words_c(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    BN_ULLONG ll = 0;
    for (int i = 0; i < n; ++i) {
        ll += static_cast<BN_ULLONG>(a[i]) + b[i];
        r[i] = lw(ll);
        ll >>= BN_BITS2;
    }
    return lw(ll);
}

BN_ULONG kvrl_bn_sub_words_c(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    BN_ULONG c = 0;
    for (int i = 0; i < n; ++i) {
        BN_ULONG t1 = a[i];
        BN_ULONG t2 = b[i];
        r[i] = t1 - t2 - c;
        // Borrow out when t1 < t2, or t1 == t2 with a borrow in.
        c = (kvrl::bn::lt_mask(t1, t2) | (kvrl::bn::lt_mask(t1 ^ t2, 1) & (0U - c))) & 1;
    }
    return c;
}

BN_ULONG kvrl_bn_mul_words_c(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) {
    BN_ULONG c = 0;
    for (int i = 0; i < n; ++i) {
        BN_ULLONG t = static_cast<BN_ULLONG>(a[i]) * w + c;
        r[i] = lw(t);
        c = hw(t);
    }
    return c;
}

BN_ULONG kvrl_bn_mul_add_words_c(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) {
    BN_ULONG c = 0;
    for (int i = 0; i < n; ++i) {
        // a*w + r + c never exceeds 2^64 - 1.
        BN_ULLONG t = static_cast<BN_ULLONG>(a[i]) * w + r[i] + c;
        r[i] = lw(t);
        c = hw(t);
    }
    return c;
}

void kvrl_bn_sqr_words_c(BN_ULONG *r, const BN_ULONG *a, int n) {
    for (int i = 0; i < n; ++i) {
        BN_ULLONG t = static_cast<BN_ULLONG>(a[i]) * a[i];
        r[2 * i] = lw(t);
        r[2 * i + 1] = hw(t);
    }
}

void kvrl_bn_mul_comba4_c(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) { mul_comba<4>(r, a, b); }
void kvrl_bn_mul_comba8_c(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) { mul_comba<8>(r, a, b); }
void kvrl_bn_sqr_comba4_c(BN_ULONG *r, const BN_ULONG *a) { sqr_comba<4>(r, a); }
void kvrl_bn_sqr_comba8_c(BN_ULONG *r, const BN_ULONG *a) { sqr_comba<8>(r, a); }

// Quotient of (h:l) / d by two 16-bit digits (Knuth, TAOCP 4.3.1 D), for
// h < d; 0xFFFFFFFF when d is zero.
BN_ULONG bn_div_words(BN_ULONG h, BN_ULONG l, BN_ULONG d) {
    if (d == 0) {
        return BN_MASK2;
    }
    constexpr BN_ULONG kHalf = 16;
    constexpr BN_ULONG kLowMask = 0xFFFF;
    int i = BN_num_bits_word(d);
    i = BN_BITS2 - i;
    if (h >= d) {
        h -= d;
    }
    if (i != 0) {
        d <<= i;
        h = (h << i) | (l >> (BN_BITS2 - i));
        l <<= i;
    }
    BN_ULONG dh = d >> kHalf;
    BN_ULONG dl = d & kLowMask;
    BN_ULONG ret = 0;
    for (int count = 2;;) {
        BN_ULONG q = (h >> kHalf) == dh ? kLowMask : h / dh;
        BN_ULONG th = q * dh;
        BN_ULONG tl = dl * q;
        for (;;) {
            BN_ULONG t = h - th;
            if ((t & ~kLowMask) != 0 || tl <= ((t << kHalf) | (l >> kHalf))) {
                break;
            }
            --q;
            th -= dh;
            tl -= dl;
        }
        BN_ULONG t = tl >> kHalf;
        tl = (tl << kHalf) & ~kLowMask;
        th += t;
        if (l < tl) {
            ++th;
        }
        l -= tl;
        if (h < th) {
            h += d;
            --q;
        }
        h -= th;
        if (--count == 0) {
            ret |= q;
            break;
        }
        ret = q << kHalf;
        h = (h << kHalf) | (l >> kHalf);
        l = (l & kLowMask) << kHalf;
    }
    return ret;
}

BN_ULONG bn_sub_part_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int cl, int dl) {
    BN_ULONG c = bn_sub_words(r, a, b, cl);
    if (dl == 0) {
        return c;
    }
    r += cl;
    a += cl;
    b += cl;
    if (dl < 0) {
        // b is longer: its extra words are subtracted from zero.
        for (int i = 0; i < -dl; ++i) {
            BN_ULONG t = b[i];
            r[i] = 0 - t - c;
            if (t != 0) {
                c = 1;
            }
        }
    } else {
        // a is longer: the borrow runs into its extra words.
        int i = 0;
        for (; i < dl && c != 0; ++i) {
            BN_ULONG t = a[i];
            r[i] = t - c;
            if (t != 0) {
                c = 0;
            }
        }
        for (; i < dl; ++i) {
            r[i] = a[i];
        }
    }
    return c;
}

#if !defined(__powerpc__)

BN_ULONG bn_add_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    return kvrl_bn_add_words_c(r, a, b, n);
}
BN_ULONG bn_sub_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    return kvrl_bn_sub_words_c(r, a, b, n);
}
BN_ULONG bn_mul_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) { return kvrl_bn_mul_words_c(r, a, n, w); }
BN_ULONG bn_mul_add_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) {
    return kvrl_bn_mul_add_words_c(r, a, n, w);
}
void bn_sqr_words(BN_ULONG *r, const BN_ULONG *a, int n) { kvrl_bn_sqr_words_c(r, a, n); }
void bn_mul_comba4(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) { kvrl_bn_mul_comba4_c(r, a, b); }
void bn_mul_comba8(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) { kvrl_bn_mul_comba8_c(r, a, b); }
void bn_sqr_comba4(BN_ULONG *r, const BN_ULONG *a) { kvrl_bn_sqr_comba4_c(r, a); }
void bn_sqr_comba8(BN_ULONG *r, const BN_ULONG *a) { kvrl_bn_sqr_comba8_c(r, a); }
int kvrl_bn_have_asm(void) { return 0; }

#endif

}  // extern "C"
