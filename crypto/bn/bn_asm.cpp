// Word-array primitives: the portable form (kvrl::bn::c) and the bn_*
// entry points that run the form in use.  Every carry between words is
// handled here (and in the PowerPC form of bn_ppc.cpp); nothing branches
// on the values except bn_div_words.
#include "internal/bn.h"

#include "internal/ct.h"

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

namespace kvrl::bn::c {

BN_ULONG add_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    BN_ULLONG ll = 0;
    for (int i = 0; i < n; ++i) {
        ll += static_cast<BN_ULLONG>(a[i]) + b[i];
        r[i] = lw(ll);
        ll >>= BN_BITS2;
    }
    return lw(ll);
}

BN_ULONG sub_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    BN_ULONG c = 0;
    for (int i = 0; i < n; ++i) {
        // A borrow wraps the double word: its high half is then all ones.
        BN_ULLONG t = static_cast<BN_ULLONG>(a[i]) - b[i] - c;
        r[i] = lw(t);
        c = hw(t) & 1;
    }
    return c;
}

BN_ULONG mul_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) {
    BN_ULONG c = 0;
    for (int i = 0; i < n; ++i) {
        BN_ULLONG t = static_cast<BN_ULLONG>(a[i]) * w + c;
        r[i] = lw(t);
        c = hw(t);
    }
    return c;
}

BN_ULONG mul_add_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) {
    BN_ULONG c = 0;
    for (int i = 0; i < n; ++i) {
        // a*w + r + c never exceeds 2^64 - 1.
        BN_ULLONG t = static_cast<BN_ULLONG>(a[i]) * w + r[i] + c;
        r[i] = lw(t);
        c = hw(t);
    }
    return c;
}

void sqr_words(BN_ULONG *r, const BN_ULONG *a, int n) {
    for (int i = 0; i < n; ++i) {
        BN_ULLONG t = static_cast<BN_ULLONG>(a[i]) * a[i];
        r[2 * i] = lw(t);
        r[2 * i + 1] = hw(t);
    }
}

void mul_comba4(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) { mul_comba<4>(r, a, b); }
void mul_comba8(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) { mul_comba<8>(r, a, b); }
void sqr_comba4(BN_ULONG *r, const BN_ULONG *a) { sqr_comba<4>(r, a); }
void sqr_comba8(BN_ULONG *r, const BN_ULONG *a) { sqr_comba<8>(r, a); }

}  // namespace kvrl::bn::c

extern "C" {

BN_ULONG bn_add_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    return kvrl::bn::kWords.add_words(r, a, b, n);
}
BN_ULONG bn_sub_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    return kvrl::bn::kWords.sub_words(r, a, b, n);
}
BN_ULONG bn_mul_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) {
    return kvrl::bn::kWords.mul_words(r, a, n, w);
}
BN_ULONG bn_mul_add_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w) {
    return kvrl::bn::kWords.mul_add_words(r, a, n, w);
}
void bn_sqr_words(BN_ULONG *r, const BN_ULONG *a, int n) { kvrl::bn::kWords.sqr_words(r, a, n); }
void bn_mul_comba4(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) { kvrl::bn::kWords.mul_comba4(r, a, b); }
void bn_mul_comba8(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) { kvrl::bn::kWords.mul_comba8(r, a, b); }
void bn_sqr_comba4(BN_ULONG *r, const BN_ULONG *a) { kvrl::bn::kWords.sqr_comba4(r, a); }
void bn_sqr_comba8(BN_ULONG *r, const BN_ULONG *a) { kvrl::bn::kWords.sqr_comba8(r, a); }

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
    // No branch on the words: the borrow is carried by masks.
    using M = kvrl::ct::Mask<BN_ULONG>;
    // Four words a pass, then the remaining zero to three.
    if (dl < 0) {
        // b is longer: its extra words are subtracted from zero, and the
        // borrow stays once any of them is non-zero.
        const auto step = [&](int i) {
            const BN_ULONG t = b[i];
            r[i] = 0 - t - c;
            c |= M::is_nonzero(t).value() & 1;
        };
        const int n = -dl;
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            step(i);
            step(i + 1);
            step(i + 2);
            step(i + 3);
        }
        for (; i < n; ++i) {
            step(i);
        }
    } else {
        // a is longer: the borrow runs into its extra words until the
        // first non-zero one takes it.
        const auto step = [&](int i) {
            const BN_ULONG t = a[i];
            r[i] = t - c;
            c &= M::is_zero(t).value() & 1;
        };
        int i = 0;
        for (; i + 4 <= dl; i += 4) {
            step(i);
            step(i + 1);
            step(i + 2);
            step(i + 3);
        }
        for (; i < dl; ++i) {
            step(i);
        }
    }
    return c;
}

}  // extern "C"
