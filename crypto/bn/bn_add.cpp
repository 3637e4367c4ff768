// Signed and unsigned addition and subtraction.
#include "internal/bn.h"

#include "internal/err.h"

extern "C" {

// Adds magnitudes and ignores both signs. r may be a or b: the lengths are read before r changes,
// and the word pointers are taken after it has grown.
int BN_uadd(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
    if (a->top < b->top) {
        const BIGNUM *tmp = a;
        a = b;
        b = tmp;
    }
    int max = a->top;
    int min = b->top;
    int dif = max - min;
    // One word more than the longer operand, for a carry out of the top.
    if (bn_wexpand(r, max + 1) == nullptr) {
        return 0;
    }
    r->top = max;
    const BN_ULONG *ap = a->d;
    BN_ULONG *rp = r->d;
    BN_ULONG carry = bn_add_words(rp, ap, b->d, min);
    rp += min;
    ap += min;
    while (dif-- != 0) {
        BN_ULONG t1 = *(ap++);
        BN_ULONG t2 = t1 + carry;
        *(rp++) = t2;
        // The carry goes on only if the word wrapped to 0, as all ones plus 1 does; once it is 0,
        // the loop just copies.
        carry &= (t2 == 0) ? 1 : 0;
    }
    *rp = carry;
    r->top += static_cast<int>(carry);
    r->neg = 0;
    return 1;
}

int BN_usub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
    int max = a->top;
    int min = b->top;
    int dif = max - min;
    // |a| < |b| has no non-negative result; refuse it rather than hand back
    // a wrapped value (equal word counts included).
    if (dif < 0 || (dif == 0 && BN_ucmp(a, b) < 0)) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_ARG2_LT_ARG3);
        return 0;
    }
    if (bn_wexpand(r, max) == nullptr) {
        return 0;
    }
    const BN_ULONG *ap = a->d;
    BN_ULONG *rp = r->d;
    BN_ULONG borrow = bn_sub_words(rp, ap, b->d, min);
    ap += min;
    rp += min;
    while (dif-- != 0) {
        BN_ULONG t1 = *(ap++);
        BN_ULONG t2 = t1 - borrow;
        *(rp++) = t2;
        // Subtracting a borrow from 0 wraps, so only then does it pass to the next word.
        borrow &= (t1 == 0) ? 1 : 0;
    }
    // Drops leading zero words so that top counts only significant ones; equal operands end with
    // top 0.
    while (max != 0 && *--rp == 0) {
        --max;
    }
    r->top = max;
    r->neg = 0;
    return 1;
}

// Equal signs add the magnitudes; otherwise the smaller is taken from the larger, whose sign wins:
// 3 + (-5) gives -(5 - 3).
int BN_add(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
    int ret, r_neg;
    if (a->neg == b->neg) {
        r_neg = a->neg;
        ret = BN_uadd(r, a, b);
    } else {
        int cmp_res = BN_ucmp(a, b);
        if (cmp_res > 0) {
            r_neg = a->neg;
            ret = BN_usub(r, a, b);
        } else if (cmp_res < 0) {
            r_neg = b->neg;
            ret = BN_usub(r, b, a);
        } else {
            r_neg = 0;
            BN_zero(r);
            ret = 1;
        }
    }
    // Set last, because BN_uadd and BN_usub clear it. The signs were read earlier, since r may be
    // a or b.
    r->neg = r_neg;
    return ret;
}

int BN_sub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
    int ret, r_neg;
    if (a->neg != b->neg) {
        r_neg = a->neg;
        ret = BN_uadd(r, a, b);
    } else {
        int cmp_res = BN_ucmp(a, b);
        if (cmp_res > 0) {
            r_neg = a->neg;
            ret = BN_usub(r, a, b);
        } else if (cmp_res < 0) {
            // The operands are swapped, so the sign flips: 3 - 5 gives -(5 - 3), and -3 - (-5)
            // gives 2.
            r_neg = !b->neg;
            ret = BN_usub(r, b, a);
        } else {
            r_neg = 0;
            BN_zero(r);
            ret = 1;
        }
    }
    r->neg = r_neg;
    return ret;
}

}  // extern "C"
