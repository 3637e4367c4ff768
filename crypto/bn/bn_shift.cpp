// Shifts by one bit and by any count, with the fixed-top forms that long
// division and the constant-time code rely on.
#include "internal/bn.h"

#include "internal/err.h"

extern "C" {

// Shifts the magnitude word by word and carries the sign over, so right shifts round towards zero.
// The fixed-top forms do the work for any count and may leave leading zero words, with a length
// that depends on the input's length and the count but not on its value; the plain forms check the
// count and then trim. The result may be the input itself, which is why left shifts by a count run
// from the top word down and right shifts by a count from the bottom up.
int BN_lshift1(BIGNUM *r, const BIGNUM *a) {
    if (r != a) {
        r->neg = a->neg;
        if (bn_wexpand(r, a->top + 1) == nullptr) {
            return 0;
        }
        r->top = a->top;
    } else {
        if (bn_wexpand(r, a->top + 1) == nullptr) {
            return 0;
        }
    }
    // Read only after the expansion, which may move the buffer that a shares with r when they are
    // the same number.
    const BN_ULONG *ap = a->d;
    BN_ULONG *rp = r->d;
    BN_ULONG c = 0;
    for (int i = 0; i < a->top; ++i) {
        BN_ULONG t = *(ap++);
        *(rp++) = (t << 1) | c;
        c = t >> (BN_BITS2 - 1);
    }
    *rp = c;
    // The carry is 0 or 1, so the length grows by a word just when the top bit was set.
    r->top += static_cast<int>(c);
    return 1;
}

int BN_rshift1(BIGNUM *r, const BIGNUM *a) {
    if (BN_is_zero(a)) {
        BN_zero(r);
        return 1;
    }
    int i = a->top;
    const BN_ULONG *ap = a->d;
    if (a != r) {
        if (bn_wexpand(r, i) == nullptr) {
            return 0;
        }
        r->neg = a->neg;
    }
    BN_ULONG *rp = r->d;
    r->top = i;
    BN_ULONG t = ap[--i];
    rp[i] = t >> 1;
    BN_ULONG c = t << (BN_BITS2 - 1);
    // A top word of 1 shifts to 0 and is dropped; for the value 1 this leaves no words, and the
    // sign is cleared below.
    r->top -= (t == 1) ? 1 : 0;
    while (i > 0) {
        t = ap[--i];
        rp[i] = (t >> 1) | c;
        c = t << (BN_BITS2 - 1);
    }
    if (r->top == 0) {
        r->neg = 0;
    }
    return 1;
}

int bn_lshift_fixed_top(BIGNUM *r, const BIGNUM *a, int n) {
    int nw = n / BN_BITS2;
    if (bn_wexpand(r, a->top + nw + 1) == nullptr) {
        return 0;
    }
    if (a->top != 0) {
        unsigned lb = static_cast<unsigned>(n) % BN_BITS2;
        unsigned rb = (BN_BITS2 - lb) % BN_BITS2;
        // All ones unless rb is 0 (a shift by whole words, where l >> rb
        // would bring the whole word down), without a branch.
        BN_ULONG rmask = static_cast<BN_ULONG>(0) - rb;
        // With 64-bit words and n = 70, nw = 1, lb = 6 and rb = 58. Negating 58 leaves a low byte
        // of C6, and this fills in its zero bits.
        rmask |= rmask >> 8;
        const BN_ULONG *f = &a->d[0];
        BN_ULONG *t = &r->d[nw];
        BN_ULONG l = f[a->top - 1];
        t[a->top] = (l >> rb) & rmask;
        for (int i = a->top - 1; i > 0; --i) {
            BN_ULONG m = l << lb;
            l = f[i - 1];
            t[i] = m | ((l >> rb) & rmask);
        }
        t[0] = l << lb;
    } else {
        r->d[nw] = 0;
    }
    // Cleared last, since in place these words still held input during the loop.
    for (int i = 0; i < nw; ++i) {
        r->d[i] = 0;
    }
    r->neg = a->neg;
    r->top = a->top + nw + 1;
    return 1;
}

int BN_lshift(BIGNUM *r, const BIGNUM *a, int n) {
    if (n < 0) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_INVALID_SHIFT);
        return 0;
    }
    int ret = bn_lshift_fixed_top(r, a, n);
    bn_correct_top(r);
    return ret;
}

int bn_rshift_fixed_top(BIGNUM *r, const BIGNUM *a, int n) {
    int nw = n / BN_BITS2;
    if (nw >= a->top) {
        BN_zero(r);
        return 1;
    }
    unsigned rb = static_cast<unsigned>(n) % BN_BITS2;
    unsigned lb = (BN_BITS2 - rb) % BN_BITS2;
    // All ones unless lb is 0, without a branch, as in the left shift.
    BN_ULONG lmask = static_cast<BN_ULONG>(0) - lb;
    lmask |= lmask >> 8;
    int top = a->top - nw;
    if (r != a && bn_wexpand(r, top) == nullptr) {
        return 0;
    }
    BN_ULONG *t = &r->d[0];
    const BN_ULONG *f = &a->d[nw];
    BN_ULONG m = f[0];
    int i = 0;
    for (; i < top - 1; ++i) {
        BN_ULONG l = f[i + 1];
        // Word i joins the high bits of f[i] to the low bits of f[i + 1]; for n = 70 that is f[i]
        // >> 6 and f[i + 1] << 58.
        t[i] = (m >> rb) | ((l << lb) & lmask);
        m = l;
    }
    t[i] = m >> rb;
    r->neg = a->neg;
    r->top = top;
    return 1;
}

int BN_rshift(BIGNUM *r, const BIGNUM *a, int n) {
    if (n < 0) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_INVALID_SHIFT);
        return 0;
    }
    int ret = bn_rshift_fixed_top(r, a, n);
    bn_correct_top(r);
    return ret;
}

}  // extern "C"
