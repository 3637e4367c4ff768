// Operations of a number with one word: add, subtract, multiply, divide
// and remainder.  The word results use BN_MASK2 as their error value.
#include "internal/bn.h"

extern "C" {

// Combines a number with a single word, working on the magnitude words d, least significant first,
// with the sign kept apart in neg. Division and remainder walk from the top word down and carry
// the remainder along. Addition and subtraction pass negative numbers to each other with the sign
// cleared, so their carry and borrow loops see only non-negative values.
BN_ULONG BN_mod_word(const BIGNUM *a, BN_ULONG w) {
    if (w == 0) {
        return BN_MASK2;
    }
    BN_ULLONG ret = 0;
    for (int i = a->top - 1; i >= 0; --i) {
        ret = ((ret << BN_BITS2) | a->d[i]) % w;
    }
    return static_cast<BN_ULONG>(ret);
}

BN_ULONG BN_div_word(BIGNUM *a, BN_ULONG w) {
    if (w == 0) {
        return BN_MASK2;
    }
    if (a->top == 0) {
        return 0;
    }
    // The divisor is shifted until its top bit is set and a by the same amount, so the quotient is
    // unchanged and only the remainder has to be shifted back.
    int j = BN_BITS2 - BN_num_bits_word(w);
    w <<= j;
    if (!BN_lshift(a, a, j)) {
        return BN_MASK2;
    }
    BN_ULONG ret = 0;
    for (int i = a->top - 1; i >= 0; --i) {
        BN_ULONG l = a->d[i];
        BN_ULONG d = bn_div_words(ret, l, w);
        ret = l - d * w;
        a->d[i] = d;
    }
    if (a->top > 0 && a->d[a->top - 1] == 0) {
        a->top--;
    }
    ret >>= j;
    if (a->top == 0) {
        a->neg = 0;
    }
    return ret;
}

int BN_add_word(BIGNUM *a, BN_ULONG w) {
    if (w == 0) {
        return 1;
    }
    if (BN_is_zero(a)) {
        return BN_set_word(a, w);
    }
    if (a->neg) {
        a->neg = 0;
        int i = BN_sub_word(a, w);
        if (!BN_is_zero(a)) {
            // With a = -3 and w = 5 the subtraction gives 3 - 5 = -2, and the flip makes it 2.
            a->neg = !(a->neg);
        }
        return i;
    }
    int i = 0;
    for (; w != 0 && i < a->top; ++i) {
        BN_ULONG l = a->d[i] + w;
        a->d[i] = l;
        // The sum wrapped exactly when it is smaller than the word added.
        w = (w > l) ? 1 : 0;
    }
    if (w != 0 && i == a->top) {
        if (bn_wexpand(a, a->top + 1) == nullptr) {
            return 0;
        }
        a->top++;
        a->d[i] = w;
    }
    return 1;
}

int BN_sub_word(BIGNUM *a, BN_ULONG w) {
    if (w == 0) {
        return 1;
    }
    if (BN_is_zero(a)) {
        int i = BN_set_word(a, w);
        if (i != 0) {
            BN_set_negative(a, 1);
        }
        return i;
    }
    if (a->neg) {
        a->neg = 0;
        int i = BN_add_word(a, w);
        a->neg = 1;
        return i;
    }
    if (a->top == 1 && a->d[0] < w) {
        a->d[0] = w - a->d[0];
        a->neg = 1;
        return 1;
    }
    int i = 0;
    for (;;) {
        // The borrow ends inside the number: a one-word value below w was handled above, and a
        // longer one has a nonzero top word to take it.
        if (a->d[i] >= w) {
            a->d[i] -= w;
            break;
        }
        a->d[i] -= w;
        ++i;
        w = 1;
    }
    if (a->d[i] == 0 && i == a->top - 1) {
        a->top--;
    }
    return 1;
}

int BN_mul_word(BIGNUM *a, BN_ULONG w) {
    if (a->top != 0) {
        if (w == 0) {
            BN_zero(a);
        } else {
            BN_ULONG ll = bn_mul_words(a->d, a->d, a->top, w);
            if (ll != 0) {
                if (bn_wexpand(a, a->top + 1) == nullptr) {
                    return 0;
                }
                a->d[a->top++] = ll;
            }
        }
    }
    return 1;
}

}  // extern "C"
