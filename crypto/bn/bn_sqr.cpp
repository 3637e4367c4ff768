// Squaring: the 4- and 8-word column routines, Karatsuba squaring for word
// counts that are powers of two from 16 up, schoolbook squaring otherwise.
#include "internal/bn.h"

#include "internal/mem.h"

#include <cstring>

namespace {

// Squares a number by choosing a word routine from its length, with the result always twice as
// long as the input before trimming. The word routines read the input after they start writing the
// result, so the two must not overlap, and squaring in place goes through a scratch number. This
// limit also sizes the stack buffer for short schoolbook squares.
constexpr int kSqrRecursiveSizeNormal = 16;

}  // namespace

extern "C" {

// r of 2n words, tmp of 2n words.
void bn_sqr_normal(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG *tmp) {
    int max = n * 2;
    const BN_ULONG *ap = a;
    BN_ULONG *rp = r;
    // The cross products below never write these two words, yet the doubling reads them.
    rp[0] = rp[max - 1] = 0;
    ++rp;
    int j = n;
    if (--j > 0) {
        ++ap;
        rp[j] = bn_mul_words(rp, ap, j, ap[-1]);
        rp += 2;
    }
    for (int i = n - 2; i > 0; --i) {
        --j;
        ++ap;
        rp[j] = bn_mul_add_words(rp, ap, j, ap[-1]);
        rp += 2;
    }
    // Each cross product was summed once but counts twice. With decimal digits for words, 34 gives
    // 3 * 4 = 12 one place up, 120, doubled to 240; the squares 9 and 16 add 916, making 1156.
    bn_add_words(r, r, r, max);
    bn_sqr_words(tmp, a, n);
    bn_add_words(r, r, tmp, max);
}

// Karatsuba square of n2 words (a power of two, at least 8): r of 2*n2
// words, t of 4*n2 words.
void bn_sqr_recursive(BN_ULONG *r, const BN_ULONG *a, int n2, BN_ULONG *t) {
    int n = n2 / 2;
    if (n2 == 8) {
        bn_sqr_comba8(r, a);
        return;
    }
    if (n2 < kSqrRecursiveSizeNormal) {
        bn_sqr_normal(r, a, n2, t);
        return;
    }
    int c1 = bn_cmp_words(a, &a[n], n);
    bool zero = false;
    // The difference is squared, so its sign does not matter and the smaller half is taken from
    // the larger to avoid a borrow.
    if (c1 > 0) {
        bn_sub_words(t, a, &a[n], n);
    } else if (c1 < 0) {
        bn_sub_words(t, &a[n], a, n);
    } else {
        zero = true;
    }
    // The first n2 words of t hold the difference and later the sum, the next n2 its square; the
    // remaining 2 * n2 are what a half-size call needs.
    BN_ULONG *p = &t[n2 * 2];
    if (!zero) {
        bn_sqr_recursive(&t[n2], t, n, p);
    } else {
        std::memset(&t[n2], 0, sizeof(BN_ULONG) * static_cast<size_t>(n2));
    }
    bn_sqr_recursive(r, a, n, p);
    bn_sqr_recursive(&r[n2], &a[n], n, p);

    // The middle term is always subtracted: (a_lo - a_hi)^2.
    int c = static_cast<int>(bn_add_words(t, r, &r[n2], n2));
    // For 34 the sum is 16 + 9 = 25 and the squared difference 1, leaving 24 = 2 * 3 * 4 to add n
    // words up.
    c -= static_cast<int>(bn_sub_words(&t[n2], t, &t[n2], n2));
    c += static_cast<int>(bn_add_words(&r[n], &r[n], &t[n2], n2));
    if (c != 0) {
        BN_ULONG *pp = &r[n + n2];
        BN_ULONG ln = *pp + static_cast<BN_ULONG>(c);
        *pp = ln;
        // A wrapped word passes a carry on; the square fits in 2 * n2 words, so this stops inside
        // r.
        if (ln < static_cast<BN_ULONG>(c)) {
            do {
                ++pp;
                ln = *pp + 1;
                *pp = ln;
            } while (ln == 0);
        }
    }
}

int bn_sqr_fixed_top(BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    int al = a->top;
    if (al <= 0) {
        r->top = 0;
        r->neg = 0;
        return 1;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *rr = (a != r) ? r : BN_CTX_get(ctx);
    BIGNUM *tmp = BN_CTX_get(ctx);
    if (rr == nullptr || tmp == nullptr) {
        return 0;
    }
    int max = 2 * al;
    if (bn_wexpand(rr, max) == nullptr) {
        return 0;
    }
    if (al == 4) {
        bn_sqr_comba4(rr->d, a->d);
    } else if (al == 8) {
        bn_sqr_comba8(rr->d, a->d);
    } else if (al < kSqrRecursiveSizeNormal) {
        kvrl::Wiped<BN_ULONG[kSqrRecursiveSizeNormal * 2]> t;
        bn_sqr_normal(rr->d, a->d, al, t.v);
    } else {
        int j = BN_num_bits_word(static_cast<BN_ULONG>(al));
        // The largest power of two not above al: 24 gives 16 and takes schoolbook, 32 gives 32 and
        // takes Karatsuba.
        j = 1 << (j - 1);
        if (al == j) {
            if (bn_wexpand(tmp, al * 4) == nullptr) {
                return 0;
            }
            bn_sqr_recursive(rr->d, a->d, al, tmp->d);
        } else {
            if (bn_wexpand(tmp, max) == nullptr) {
                return 0;
            }
            bn_sqr_normal(rr->d, a->d, al, tmp->d);
        }
    }
    rr->neg = 0;
    rr->top = max;
    if (rr != r && BN_copy(r, rr) == nullptr) {
        return 0;
    }
    return 1;
}

int BN_sqr(BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    int ret = bn_sqr_fixed_top(r, a, ctx);
    bn_correct_top(r);
    return ret;
}

}  // extern "C"
