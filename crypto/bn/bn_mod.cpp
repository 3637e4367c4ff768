// Modular reduction and the modular add, subtract, multiply, square and
// shift operations, with the quick forms for reduced inputs and the
// constant-time fixed-top forms.
#include "internal/bn.h"

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"

namespace {

using M = kvrl::ct::Mask<BN_ULONG>;

// 1 while the word index i is inside x's allocation: the read index of the
// fixed-top forms stops at the last allocated word.
int next_word(int i, const BIGNUM *x) {
    return static_cast<int>(M::less(static_cast<BN_ULONG>(i), static_cast<BN_ULONG>(x->dmax)).if_set(1));
}

}  // namespace

extern "C" {

int BN_nnmod(BIGNUM *r, const BIGNUM *m, const BIGNUM *d, BN_CTX *ctx) {
    // r = d would destroy the divisor while it is still needed.
    if (r == d) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if (!BN_div(nullptr, r, m, d, ctx)) {
        return 0;
    }
    if (!r->neg) {
        return 1;
    }
    return (d->neg ? BN_sub : BN_add)(r, r, d);
}

int BN_mod_add(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BN_CTX *ctx) {
    if (!BN_add(r, a, b)) {
        return 0;
    }
    return BN_nnmod(r, r, m, ctx);
}

// CT: only the modulus' word count leaks.  a and b in [0, m).
int bn_mod_add_fixed_top(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m) {
    int mtop = m->top;
    if (bn_wexpand(r, mtop) == nullptr) {
        return 0;
    }
    BN_ULONG storage[1024 / BN_BITS2];
    BN_ULONG *tp = storage;
    if (mtop > static_cast<int>(sizeof(storage) / sizeof(storage[0]))) {
        tp = static_cast<BN_ULONG *>(KVRL_MALLOC_ARRAY(static_cast<size_t>(mtop), sizeof(BN_ULONG)));
        if (tp == nullptr) {
            return 0;
        }
    }
    const BN_ULONG *ap = a->d != nullptr ? a->d : tp;
    const BN_ULONG *bp = b->d != nullptr ? b->d : tp;
    BN_ULONG carry = 0;
    for (int i = 0, ai = 0, bi = 0; i < mtop;) {
        const BN_ULONG ta = M::less(static_cast<BN_ULONG>(i), static_cast<BN_ULONG>(a->top)).if_set(ap[ai]);
        const BN_ULONG tb = M::less(static_cast<BN_ULONG>(i), static_cast<BN_ULONG>(b->top)).if_set(bp[bi]);
        const BN_ULLONG sum = static_cast<BN_ULLONG>(ta) + tb + carry;
        tp[i] = static_cast<BN_ULONG>(sum);
        carry = static_cast<BN_ULONG>(sum >> BN_BITS2);
        ++i;
        ai += next_word(i, a);
        bi += next_word(i, b);
    }
    BN_ULONG *rp = r->d;
    // Keep the sum when subtracting m underflowed and the sum had no carry.
    const M keep_sum = M::from_bit(bn_sub_words(rp, tp, m->d, mtop) & ~carry);
    for (int i = 0; i < mtop; ++i) {
        rp[i] = keep_sum.select(tp[i], rp[i]);
        reinterpret_cast<volatile BN_ULONG *>(tp)[i] = 0;
    }
    r->top = mtop;
    r->neg = 0;
    if (tp != storage) {
        KVRL_FREE(tp);
    }
    return 1;
}

int BN_mod_add_quick(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m) {
    int ret = bn_mod_add_fixed_top(r, a, b, m);
    if (ret != 0) {
        bn_correct_top(r);
    }
    return ret;
}

int BN_mod_sub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BN_CTX *ctx) {
    if (!BN_sub(r, a, b)) {
        return 0;
    }
    return BN_nnmod(r, r, m, ctx);
}

// CT: only the modulus' word count leaks.  a in [0, m), b in [0, 2^w)
// with w the bit length of m.
int bn_mod_sub_fixed_top(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m) {
    int mtop = m->top;
    if (bn_wexpand(r, mtop) == nullptr) {
        return 0;
    }
    BN_ULONG *rp = r->d;
    const BN_ULONG *ap = a->d != nullptr ? a->d : rp;
    const BN_ULONG *bp = b->d != nullptr ? b->d : rp;
    BN_ULONG borrow = 0;
    for (int i = 0, ai = 0, bi = 0; i < mtop;) {
        const BN_ULONG ta = M::less(static_cast<BN_ULONG>(i), static_cast<BN_ULONG>(a->top)).if_set(ap[ai]);
        const BN_ULONG tb = M::less(static_cast<BN_ULONG>(i), static_cast<BN_ULONG>(b->top)).if_set(bp[bi]);
        // A borrow wraps the double word: its high half is then all ones.
        const BN_ULLONG diff = static_cast<BN_ULLONG>(ta) - tb - borrow;
        rp[i] = static_cast<BN_ULONG>(diff);
        borrow = static_cast<BN_ULONG>(diff >> BN_BITS2) & 1;
        ++i;
        ai += next_word(i, a);
        bi += next_word(i, b);
    }
    // Add m back while the difference is negative: at most twice, since b
    // is below 2m.
    const BN_ULONG *mp = m->d;
    for (int pass = 0; pass < 2; ++pass) {
        const M negative = M::from_bit(borrow);
        BN_ULONG carry = 0;
        for (int i = 0; i < mtop; ++i) {
            const BN_ULLONG sum = static_cast<BN_ULLONG>(rp[i]) + negative.if_set(mp[i]) + carry;
            rp[i] = static_cast<BN_ULONG>(sum);
            carry = static_cast<BN_ULONG>(sum >> BN_BITS2);
        }
        borrow -= carry;
    }
    r->top = mtop;
    r->neg = 0;
    return 1;
}

int BN_mod_sub_quick(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m) {
    if (r == m) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if (!BN_sub(r, a, b)) {
        return 0;
    }
    if (r->neg) {
        return BN_add(r, r, m);
    }
    return 1;
}

int BN_mod_mul(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    if (t == nullptr) {
        return 0;
    }
    if (a == b) {
        if (!BN_sqr(t, a, ctx)) {
            return 0;
        }
    } else if (!BN_mul(t, a, b, ctx)) {
        return 0;
    }
    return BN_nnmod(r, t, m, ctx);
}

int BN_mod_sqr(BIGNUM *r, const BIGNUM *a, const BIGNUM *m, BN_CTX *ctx) {
    if (!BN_sqr(r, a, ctx)) {
        return 0;
    }
    // The square is never negative, so the plain remainder is in [0, |m|).
    return BN_div(nullptr, r, r, m, ctx);
}

int BN_mod_lshift1(BIGNUM *r, const BIGNUM *a, const BIGNUM *m, BN_CTX *ctx) {
    if (!BN_lshift1(r, a)) {
        return 0;
    }
    return BN_nnmod(r, r, m, ctx);
}

int BN_mod_lshift1_quick(BIGNUM *r, const BIGNUM *a, const BIGNUM *m) {
    if (!BN_lshift1(r, a)) {
        return 0;
    }
    if (BN_cmp(r, m) >= 0) {
        return BN_sub(r, r, m);
    }
    return 1;
}

int BN_mod_lshift_quick(BIGNUM *r, const BIGNUM *a, int n, const BIGNUM *m) {
    if (r != a && BN_copy(r, a) == nullptr) {
        return 0;
    }
    while (n > 0) {
        int max_shift = BN_num_bits(m) - BN_num_bits(r);
        if (max_shift < 0) {
            KVRL_RAISE(ERR_LIB_BN, BN_R_INPUT_NOT_REDUCED);
            return 0;
        }
        if (max_shift > n) {
            max_shift = n;
        }
        if (max_shift != 0) {
            if (!BN_lshift(r, r, max_shift)) {
                return 0;
            }
            n -= max_shift;
        } else {
            if (!BN_lshift1(r, r)) {
                return 0;
            }
            --n;
        }
        if (BN_cmp(r, m) >= 0 && !BN_sub(r, r, m)) {
            return 0;
        }
    }
    return 1;
}

int BN_mod_lshift(BIGNUM *r, const BIGNUM *a, int n, const BIGNUM *m, BN_CTX *ctx) {
    if (!BN_nnmod(r, a, m, ctx)) {
        return 0;
    }
    BIGNUM *abs_m = nullptr;
    if (m->neg) {
        abs_m = BN_dup(m);
        if (abs_m == nullptr) {
            return 0;
        }
        abs_m->neg = 0;
    }
    int ret = BN_mod_lshift_quick(r, r, n, abs_m != nullptr ? abs_m : m);
    BN_free(abs_m);
    return ret;
}

}  // extern "C"
