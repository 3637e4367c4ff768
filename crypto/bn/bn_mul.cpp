// Multiplication: the 8-word column routine, Karatsuba recursion for
// operands of at least 16 words whose lengths differ by at most one, and
// schoolbook products otherwise.  All scratch is taken before the
// recursion starts; the recursion allocates nothing.
#include "internal/bn.h"

#include <cstring>

namespace {

constexpr int kMulRecursiveSizeNormal = 16;  // Karatsuba from 16 words on
constexpr int kMulLowRecursiveSizeNormal = 32;

void zero_words(BN_ULONG *p, int n) {
    if (n > 0) {
        std::memset(p, 0, sizeof(BN_ULONG) * static_cast<size_t>(n));
    }
}

// Adds the carry c into r from word 0 upward while words wrap.
void carry_up(BN_ULONG *p, BN_ULONG c) {
    BN_ULONG ln = *p + c;
    *p = ln;
    if (ln < c) {
        do {
            ++p;
            ln = *p + 1;
            *p = ln;
        } while (ln == 0);
    }
}

// The combination step shared by both Karatsuba forms: t[0..n2) = lo + hi,
// the middle product t[n2..2n2) added (or subtracted when neg), into r[n..].
void karatsuba_combine(BN_ULONG *r, BN_ULONG *t, int n, int n2, bool neg) {
    int c1 = static_cast<int>(bn_add_words(t, r, &r[n2], n2));
    if (neg) {
        c1 -= static_cast<int>(bn_sub_words(&t[n2], t, &t[n2], n2));
    } else {
        c1 += static_cast<int>(bn_add_words(&t[n2], &t[n2], t, n2));
    }
    c1 += static_cast<int>(bn_add_words(&r[n], &r[n], &t[n2], n2));
    if (c1 != 0) {
        carry_up(&r[n + n2], static_cast<BN_ULONG>(c1));
    }
}

}  // namespace

extern "C" {

void bn_mul_normal(BN_ULONG *r, BN_ULONG *a, int na, BN_ULONG *b, int nb) {
    if (na < nb) {
        int itmp = na;
        na = nb;
        nb = itmp;
        BN_ULONG *ltmp = a;
        a = b;
        b = ltmp;
    }
    BN_ULONG *rr = &r[na];
    if (nb <= 0) {
        (void)bn_mul_words(r, a, na, 0);
        return;
    }
    rr[0] = bn_mul_words(r, a, na, b[0]);
    for (;;) {
        if (--nb <= 0) {
            return;
        }
        rr[1] = bn_mul_add_words(&r[1], a, na, b[1]);
        if (--nb <= 0) {
            return;
        }
        rr[2] = bn_mul_add_words(&r[2], a, na, b[2]);
        if (--nb <= 0) {
            return;
        }
        rr[3] = bn_mul_add_words(&r[3], a, na, b[3]);
        if (--nb <= 0) {
            return;
        }
        rr[4] = bn_mul_add_words(&r[4], a, na, b[4]);
        rr += 4;
        r += 4;
        b += 4;
    }
}

// The low n words of a * b: row k adds a * b[k] into the n - k words
// from r[k], unrolled four rows at a time.
void bn_mul_low_normal(BN_ULONG *r, BN_ULONG *a, BN_ULONG *b, int n) {
    bn_mul_words(r, a, n, b[0]);
    for (;;) {
        if (--n <= 0) {
            return;
        }
        bn_mul_add_words(&r[1], a, n, b[1]);
        if (--n <= 0) {
            return;
        }
        bn_mul_add_words(&r[2], a, n, b[2]);
        if (--n <= 0) {
            return;
        }
        bn_mul_add_words(&r[3], a, n, b[3]);
        if (--n <= 0) {
            return;
        }
        bn_mul_add_words(&r[4], a, n, b[4]);
        r += 4;
        b += 4;
    }
}

// Karatsuba: a of n2+dna words, b of n2+dnb words (dna, dnb in {0, -1}),
// r of 2*n2 words, t of 4*n2 words.
void bn_mul_recursive(BN_ULONG *r, BN_ULONG *a, BN_ULONG *b, int n2, int dna, int dnb, BN_ULONG *t) {
    int n = n2 / 2;
    int tna = n + dna;
    int tnb = n + dnb;
    if (n2 == 8 && dna == 0 && dnb == 0) {
        bn_mul_comba8(r, a, b);
        return;
    }
    if (n2 < kMulRecursiveSizeNormal) {
        bn_mul_normal(r, a, n2 + dna, b, n2 + dnb);
        if ((dna + dnb) < 0) {
            zero_words(&r[2 * n2 + dna + dnb], -(dna + dnb));
        }
        return;
    }
    int c1 = bn_cmp_part_words(a, &a[n], tna, n - tna);
    int c2 = bn_cmp_part_words(&b[n], b, tnb, tnb - n);
    bool zero = false, neg = false;
    switch (c1 * 3 + c2) {
    case -4:
        bn_sub_part_words(t, &a[n], a, tna, tna - n);
        bn_sub_part_words(&t[n], b, &b[n], tnb, n - tnb);
        break;
    case -2:
        bn_sub_part_words(t, &a[n], a, tna, tna - n);
        bn_sub_part_words(&t[n], &b[n], b, tnb, tnb - n);
        neg = true;
        break;
    case 2:
        bn_sub_part_words(t, a, &a[n], tna, n - tna);
        bn_sub_part_words(&t[n], b, &b[n], tnb, n - tnb);
        neg = true;
        break;
    case 4:
        bn_sub_part_words(t, a, &a[n], tna, n - tna);
        bn_sub_part_words(&t[n], &b[n], b, tnb, tnb - n);
        break;
    default:
        zero = true;
        break;
    }
    if (n == 8 && dna == 0 && dnb == 0) {
        if (!zero) {
            bn_mul_comba8(&t[n2], t, &t[n]);
        } else {
            zero_words(&t[n2], 16);
        }
        bn_mul_comba8(r, a, b);
        bn_mul_comba8(&r[n2], &a[n], &b[n]);
    } else {
        BN_ULONG *p = &t[n2 * 2];
        if (!zero) {
            bn_mul_recursive(&t[n2], t, &t[n], n, 0, 0, p);
        } else {
            zero_words(&t[n2], n2);
        }
        bn_mul_recursive(r, a, b, n, 0, 0, p);
        bn_mul_recursive(&r[n2], &a[n], &b[n], n, dna, dnb, p);
    }
    karatsuba_combine(r, t, n, n2, neg);
}

// Karatsuba for a of n+tna and b of n+tnb words (0 <= tna, tnb < n),
// r of 4*n words, t of 8*n words.
void bn_mul_part_recursive(BN_ULONG *r, BN_ULONG *a, BN_ULONG *b, int n, int tna, int tnb, BN_ULONG *t) {
    int n2 = n * 2;
    if (n < 8) {
        bn_mul_normal(r, a, n + tna, b, n + tnb);
        return;
    }
    int c1 = bn_cmp_part_words(a, &a[n], tna, n - tna);
    int c2 = bn_cmp_part_words(&b[n], b, tnb, tnb - n);
    bool neg = false;
    switch (c1 * 3 + c2) {
    case -4:
        bn_sub_part_words(t, &a[n], a, tna, tna - n);
        bn_sub_part_words(&t[n], b, &b[n], tnb, n - tnb);
        break;
    case -3:
    case -2:
        bn_sub_part_words(t, &a[n], a, tna, tna - n);
        bn_sub_part_words(&t[n], &b[n], b, tnb, tnb - n);
        neg = true;
        break;
    case -1:
    case 0:
    case 1:
    case 2:
        bn_sub_part_words(t, a, &a[n], tna, n - tna);
        bn_sub_part_words(&t[n], b, &b[n], tnb, n - tnb);
        neg = true;
        break;
    default:  // 3, 4
        bn_sub_part_words(t, a, &a[n], tna, n - tna);
        bn_sub_part_words(&t[n], &b[n], b, tnb, tnb - n);
        break;
    }
    if (n == 8) {
        bn_mul_comba8(&t[n2], t, &t[n]);
        bn_mul_comba8(r, a, b);
        bn_mul_normal(&r[n2], &a[n], tna, &b[n], tnb);
        zero_words(&r[n2 + tna + tnb], n2 - tna - tnb);
    } else {
        BN_ULONG *p = &t[n2 * 2];
        bn_mul_recursive(&t[n2], t, &t[n], n, 0, 0, p);
        bn_mul_recursive(r, a, b, n, 0, 0, p);
        int i = n / 2;
        int j = (tna > tnb ? tna : tnb) - i;
        if (j == 0) {
            bn_mul_recursive(&r[n2], &a[n], &b[n], i, tna - i, tnb - i, p);
            zero_words(&r[n2 + i * 2], n2 - i * 2);
        } else if (j > 0) {
            bn_mul_part_recursive(&r[n2], &a[n], &b[n], i, tna - i, tnb - i, p);
            zero_words(&r[n2 + tna + tnb], n2 - tna - tnb);
        } else {
            zero_words(&r[n2], n2);
            if (tna < kMulRecursiveSizeNormal && tnb < kMulRecursiveSizeNormal) {
                bn_mul_normal(&r[n2], &a[n], tna, &b[n], tnb);
            } else {
                for (;;) {
                    i /= 2;
                    // The smaller operand decides where the recursion fits.
                    if (i < tna || i < tnb) {
                        bn_mul_part_recursive(&r[n2], &a[n], &b[n], i, tna - i, tnb - i, p);
                        break;
                    }
                    if (i == tna || i == tnb) {
                        bn_mul_recursive(&r[n2], &a[n], &b[n], i, tna - i, tnb - i, p);
                        break;
                    }
                }
            }
        }
    }
    karatsuba_combine(r, t, n, n2, neg);
}

// The low n2 words of the product of two n2-word arrays; t of 2*n2 words.
void bn_mul_low_recursive(BN_ULONG *r, BN_ULONG *a, BN_ULONG *b, int n2, BN_ULONG *t) {
    int n = n2 / 2;
    bn_mul_recursive(r, a, b, n, 0, 0, &t[0]);
    if (n >= kMulLowRecursiveSizeNormal) {
        bn_mul_low_recursive(&t[0], &a[0], &b[n], n, &t[n2]);
        bn_add_words(&r[n], &r[n], &t[0], n);
        bn_mul_low_recursive(&t[0], &a[n], &b[0], n, &t[n2]);
        bn_add_words(&r[n], &r[n], &t[0], n);
    } else {
        bn_mul_low_normal(&t[0], &a[0], &b[n], n);
        bn_mul_low_normal(&t[n], &a[n], &b[0], n);
        bn_add_words(&r[n], &r[n], &t[0], n);
        bn_add_words(&r[n], &r[n], &t[n], n);
    }
}

int bn_mul_fixed_top(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    int al = a->top;
    int bl = b->top;
    if (al == 0 || bl == 0) {
        BN_zero(r);
        return 1;
    }
    int top = al + bl;
    int ret = 0;
    kvrl::bn::Frame frame(ctx);
    BIGNUM *rr = r;
    if (r == a || r == b) {
        rr = BN_CTX_get(ctx);
        if (rr == nullptr) {
            return 0;
        }
    }
    int i = al - bl;
    if (i == 0 && al == 8) {
        if (bn_wexpand(rr, 16) == nullptr) {
            return 0;
        }
        rr->top = 16;
        bn_mul_comba8(rr->d, a->d, b->d);
    } else if (al >= kMulRecursiveSizeNormal && bl >= kMulRecursiveSizeNormal && i >= -1 && i <= 1 &&
               BN_get_flags(a, BN_FLG_CONSTTIME) == 0 && BN_get_flags(b, BN_FLG_CONSTTIME) == 0) {
        // The Karatsuba split compares halves of the operands: flagged
        // (secret) operands take the schoolbook product below.
        // j: the largest power of two not above the longer operand.
        int j = (i >= 0) ? BN_num_bits_word(static_cast<BN_ULONG>(al)) : BN_num_bits_word(static_cast<BN_ULONG>(bl));
        j = 1 << (j - 1);
        int k = j + j;
        BIGNUM *t = BN_CTX_get(ctx);
        if (t == nullptr) {
            return 0;
        }
        if (al > j || bl > j) {
            if (bn_wexpand(t, k * 4) == nullptr || bn_wexpand(rr, k * 4) == nullptr) {
                return 0;
            }
            bn_mul_part_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
        } else {
            if (bn_wexpand(t, k * 2) == nullptr || bn_wexpand(rr, k * 2) == nullptr) {
                return 0;
            }
            bn_mul_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
        }
        rr->top = top;
    } else {
        if (bn_wexpand(rr, top) == nullptr) {
            return 0;
        }
        rr->top = top;
        bn_mul_normal(rr->d, a->d, al, b->d, bl);
    }
    rr->neg = a->neg ^ b->neg;
    if (r != rr && BN_copy(r, rr) == nullptr) {
        return 0;
    }
    ret = 1;
    return ret;
}

int BN_mul(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    int ret = bn_mul_fixed_top(r, a, b, ctx);
    bn_correct_top(r);
    return ret;
}

}  // extern "C"
