// Montgomery arithmetic (Montgomery, "Modular multiplication without trial
// division", 1985): the context of a modulus, conversions into and out of
// Montgomery form, the product and the word-level reduction.
#include "internal/bn.h"

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"

namespace {

// r = a*b in a*b's full word count, by rows: only the word counts steer it.
bool mul_schoolbook(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) {
    const int top = a->top + b->top;
    if (bn_wexpand(r, top) == nullptr) {
        return false;
    }
    if (a->top == 0 || b->top == 0) {
        for (int i = 0; i < top; ++i) {
            r->d[i] = 0;
        }
    } else {
        bn_mul_normal(r->d, a->d, a->top, b->d, b->top);
    }
    r->top = top;
    r->neg = a->neg ^ b->neg;
    return true;
}

// -N^-1 mod 2^64 for an odd N from its low 64 bits, by Newton's iteration
// x := x (2 - n x), each step doubling the correct low bits (an odd n is
// its own inverse mod 8: three bits to start).  No branch and no table.
uint64_t neg_inverse64(uint64_t n) {
    uint64_t x = n;
    for (int i = 0; i < 5; ++i) {  // 3, 6, 12, 24, 48, 96 bits
        x *= 2 - n * x;
    }
    return 0 - x;
}

// The context of a secret modulus (flagged BN_FLG_CONSTTIME): n0 by
// Newton's iteration, R as 2^(32 top), and RR = R^2 mod N by doubling 1
// with a masked subtraction at each step.  CT: the word count leaks (and
// that N is odd, which every modulus of this form is); the words do not.
// Done once per key.
int mont_ctx_set_consttime(BN_MONT_CTX *mont, const BIGNUM *mod, BN_CTX *ctx) {
    using M = kvrl::ct::Mask<BN_ULONG>;
    const int top = mod->top;
    if (top == 0) {
        return 0;
    }
    if (!kvrl::ct::declassify(BN_is_odd(mod))) {
        // An even modulus has no inverse modulo 2^64: the same answer as the
        // plain set-up, whose inversion reports it.
        KVRL_RAISE(ERR_LIB_BN, BN_R_NO_INVERSE);
        return 0;
    }
    if (BN_copy(&mont->N, mod) == nullptr) {
        return 0;
    }
    BN_set_flags(&mont->N, BN_FLG_CONSTTIME);
    mont->N.neg = 0;
    const uint64_t low = static_cast<uint64_t>(mod->d[0]) | (top > 1 ? static_cast<uint64_t>(mod->d[1]) << 32 : 0);
    const uint64_t n0 = neg_inverse64(low);
    mont->n0[0] = static_cast<BN_ULONG>(n0);
    mont->n0[1] = static_cast<BN_ULONG>(n0 >> 32);
    mont->ri = top * BN_BITS2;

    kvrl::bn::Frame frame(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    BIGNUM *rr = &mont->RR;
    if (t == nullptr || bn_wexpand(t, top) == nullptr || bn_wexpand(rr, top) == nullptr) {
        return 0;
    }
    BN_set_flags(rr, BN_FLG_CONSTTIME);
    const kvrl::bn::ClearedAtExit clear(t);
    for (int i = 0; i < top; ++i) {
        rr->d[i] = i == 0 ? 1 : 0;
    }
    // Below N before each doubling, so one subtraction brings 2 rr below N
    // again: keep the difference unless it borrowed without a carry out.
    // Step 0 only reduces the starting 1 (for N = 1).
    const BN_ULONG *np = mont->N.d;
    for (int i = 0; i <= 2 * mont->ri; ++i) {
        const BN_ULONG carry = i == 0 ? 0 : bn_add_words(rr->d, rr->d, rr->d, top);
        const BN_ULONG borrow = bn_sub_words(t->d, rr->d, np, top);
        const M take = M::from_bit(carry | (borrow ^ 1));
        for (int j = 0; j < top; ++j) {
            rr->d[j] = take.select(t->d[j], rr->d[j]);
        }
    }
    rr->top = top;
    rr->neg = 0;
    return 1;
}

// Every field zero or empty, with the given flags.
void set_up(BN_MONT_CTX *ctx, int flags) {
    ctx->ri = 0;
    bn_init(&ctx->RR);
    bn_init(&ctx->N);
    bn_init(&ctx->Ni);
    ctx->n0[0] = ctx->n0[1] = 0;
    ctx->flags = flags;
}

}  // namespace

extern "C" {

void BN_MONT_CTX_init(BN_MONT_CTX *ctx) { set_up(ctx, 0); }

BN_MONT_CTX *BN_MONT_CTX_new(void) {
    auto *ret = static_cast<BN_MONT_CTX *>(KVRL_MALLOC(sizeof(BN_MONT_CTX)));
    if (ret == nullptr) {
        return nullptr;
    }
    set_up(ret, BN_FLG_MALLOCED);
    return ret;
}

void BN_MONT_CTX_free(BN_MONT_CTX *mont) {
    if (mont == nullptr) {
        return;
    }
    BN_clear_free(&mont->RR);
    BN_clear_free(&mont->N);
    BN_clear_free(&mont->Ni);
    if ((mont->flags & BN_FLG_MALLOCED) != 0) {
        KVRL_FREE(mont);
    }
}

int BN_MONT_CTX_set(BN_MONT_CTX *mont, const BIGNUM *mod, BN_CTX *ctx) {
    // A secret modulus (an RSA prime) takes the set-up without long
    // division, whose quotient corrections branch on the words; its
    // fields are the same.
    if (BN_get_flags(mod, BN_FLG_CONSTTIME) != 0) {
        return mont_ctx_set_consttime(mont, mod, ctx);
    }
    if (BN_is_zero(mod)) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *Ri = BN_CTX_get(ctx);
    if (Ri == nullptr) {
        return 0;
    }
    BIGNUM *R = &mont->RR;
    if (BN_copy(&mont->N, mod) == nullptr) {
        return 0;
    }
    if (BN_get_flags(mod, BN_FLG_CONSTTIME) != 0) {
        BN_set_flags(&mont->N, BN_FLG_CONSTTIME);
    }
    mont->N.neg = 0;

    mont->ri = (BN_num_bits(mod) + (BN_BITS2 - 1)) / BN_BITS2 * BN_BITS2;

    // n0 = -N^-1 mod 2^64, from the low two words T of N only:
    // ((2^64)^-1 mod T) * 2^64 - 1, divided by T.  An even N has no
    // inverse: the inversion reports it.
    static_assert(BN_BITS2 == 32, "n0 is two 32-bit words");
    BN_ULONG buf[2] = {mod->d[0], mod->top > 1 ? mod->d[1] : 0};
    BIGNUM tmod;
    bn_init(&tmod);
    tmod.d = buf;
    tmod.dmax = 2;
    tmod.top = buf[1] != 0 ? 2 : (buf[0] != 0 ? 1 : 0);
    tmod.flags = BN_FLG_STATIC_DATA;
    if (BN_get_flags(mod, BN_FLG_CONSTTIME) != 0) {
        BN_set_flags(&tmod, BN_FLG_CONSTTIME);
    }

    BN_zero(R);
    if (!BN_set_bit(R, 2 * BN_BITS2)) {
        return 0;
    }
    if (BN_is_one(&tmod)) {
        BN_zero(Ri);
    } else if (BN_mod_inverse(Ri, R, &tmod, ctx) == nullptr) {
        return 0;
    }
    if (!BN_lshift(Ri, Ri, 2 * BN_BITS2)) {
        return 0;
    }
    if (!BN_is_zero(Ri)) {
        if (!BN_sub_word(Ri, 1)) {
            return 0;
        }
    } else {
        // 2^64 - 1: two all-ones words.
        if (bn_wexpand(Ri, 2) == nullptr) {
            return 0;
        }
        Ri->neg = 0;
        Ri->d[0] = BN_MASK2;
        Ri->d[1] = BN_MASK2;
        Ri->top = 2;
    }
    if (!BN_div(Ri, nullptr, Ri, &tmod, ctx)) {
        return 0;
    }
    mont->n0[0] = Ri->top > 0 ? Ri->d[0] : 0;
    mont->n0[1] = Ri->top > 1 ? Ri->d[1] : 0;

    // RR = 2^(2 ri) mod N, padded to N's word count.
    BN_zero(&mont->RR);
    if (!BN_set_bit(&mont->RR, mont->ri * 2)) {
        return 0;
    }
    if (!BN_div(nullptr, &mont->RR, &mont->RR, &mont->N, ctx)) {
        return 0;
    }
    int ntop = mont->N.top;
    if (bn_wexpand(&mont->RR, ntop) == nullptr) {
        return 0;
    }
    for (int i = mont->RR.top; i < ntop; ++i) {
        mont->RR.d[i] = 0;
    }
    mont->RR.top = ntop;
    return 1;
}

BN_MONT_CTX *BN_MONT_CTX_copy(BN_MONT_CTX *to, BN_MONT_CTX *from) {
    if (to == from) {
        return to;
    }
    if (BN_copy(&to->RR, &from->RR) == nullptr || BN_copy(&to->N, &from->N) == nullptr ||
        BN_copy(&to->Ni, &from->Ni) == nullptr) {
        return nullptr;
    }
    to->ri = from->ri;
    to->n0[0] = from->n0[0];
    to->n0[1] = from->n0[1];
    return to;
}

BN_MONT_CTX *BN_MONT_CTX_set_locked(BN_MONT_CTX **pmont, CRYPTO_LOCK *lock, const BIGNUM *mod, BN_CTX *ctx) {
    if (!CRYPTO_lock_shared(lock)) {
        return nullptr;
    }
    BN_MONT_CTX *ret = *pmont;
    CRYPTO_lock_leave(lock);
    if (ret != nullptr) {
        return ret;
    }
    // The set-up runs outside the lock; the first context stored wins.
    ret = BN_MONT_CTX_new();
    if (ret == nullptr) {
        return nullptr;
    }
    if (!BN_MONT_CTX_set(ret, mod, ctx)) {
        BN_MONT_CTX_free(ret);
        return nullptr;
    }
    if (!CRYPTO_lock_exclusive(lock)) {
        BN_MONT_CTX_free(ret);
        return nullptr;
    }
    if (*pmont != nullptr) {
        BN_MONT_CTX_free(ret);
        ret = *pmont;
    } else {
        *pmont = ret;
    }
    CRYPTO_lock_leave(lock);
    return ret;
}

int kvrl_bn_mont_ctx_set(BN_MONT_CTX *ctx, const BIGNUM *modulus, int ri, const unsigned char *rr, size_t rrlen,
                         uint32_t nlo, uint32_t nhi) {
    if (BN_copy(&ctx->N, modulus) == nullptr) {
        return 0;
    }
    if (BN_bin2bn(rr, static_cast<int>(rrlen), &ctx->RR) == nullptr) {
        return 0;
    }
    ctx->ri = ri;
    ctx->n0[0] = nlo;
    ctx->n0[1] = nhi;
    return 1;
}

int kvrl_bn_mont_ctx_eq(const BN_MONT_CTX *m1, const BN_MONT_CTX *m2) {
    if (m1->ri != m2->ri) {
        return 0;
    }
    if (BN_cmp(&m1->RR, &m2->RR) != 0) {
        return 0;
    }
    if (m1->flags != m2->flags) {
        return 0;
    }
    return m1->n0[0] == m2->n0[0] && m1->n0[1] == m2->n0[1];
}

// CT: the word counts leak, the values do not.  t < N*R; t is scratch and
// its upper half is wiped.
int bn_from_montgomery_word(BIGNUM *ret, BIGNUM *r, BN_MONT_CTX *mont) {
    BIGNUM *n = &mont->N;
    int nl = n->top;
    if (nl == 0) {
        ret->top = 0;
        return 1;
    }
    int max = 2 * nl;
    if (bn_wexpand(r, max) == nullptr) {
        return 0;
    }
    r->neg ^= n->neg;
    BN_ULONG *np = n->d;
    BN_ULONG *rp = r->d;
    using M = kvrl::ct::Mask<BN_ULONG>;
    // Zero the words above r's top without branching on it.
    for (int rtop = r->top, i = 0; i < max; ++i) {
        rp[i] = M::less(static_cast<BN_ULONG>(i), static_cast<BN_ULONG>(rtop)).if_set(rp[i]);
    }
    r->top = max;
    BN_ULONG n0 = mont->n0[0];
    // The carry out of word i+n lives in a word of its own and joins the
    // next row at word i+n+1.
    BN_ULONG carry = 0;
    for (int i = 0; i < nl; ++i, ++rp) {
        BN_ULLONG v = static_cast<BN_ULLONG>(bn_mul_add_words(rp, np, nl, rp[0] * n0)) + carry + rp[nl];
        rp[nl] = static_cast<BN_ULONG>(v);
        carry = static_cast<BN_ULONG>(v >> BN_BITS2);
    }
    if (bn_wexpand(ret, nl) == nullptr) {
        return 0;
    }
    ret->top = nl;
    ret->neg = r->neg;
    rp = ret->d;
    BN_ULONG *ap = &r->d[nl];
    // Keep t's upper half when subtracting N underflowed and no carry
    // word is set.
    const M keep = M::from_bit(bn_sub_words(rp, ap, np, nl) & ~carry);
    for (int i = 0; i < nl; ++i) {
        rp[i] = keep.select(ap[i], rp[i]);
        ap[i] = 0;
    }
    return 1;
}

int bn_from_mont_fixed_top(BIGNUM *ret, const BIGNUM *a, BN_MONT_CTX *mont, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    if (t == nullptr || BN_copy(t, a) == nullptr) {
        return 0;
    }
    return bn_from_montgomery_word(ret, t, mont);
}

int BN_from_montgomery(BIGNUM *ret, const BIGNUM *a, BN_MONT_CTX *mont, BN_CTX *ctx) {
    int retn = bn_from_mont_fixed_top(ret, a, mont, ctx);
    bn_correct_top(ret);
    return retn;
}

int bn_mul_mont_fixed_top(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_MONT_CTX *mont, BN_CTX *ctx) {
    int num = mont->N.top;
    if (num > 1 && num <= 1024 && a->top == num && b->top == num) {
        if (bn_wexpand(r, num) == nullptr) {
            return 0;
        }
        if (bn_mul_mont(r->d, a->d, b->d, mont->N.d, mont->n0, num) != 0) {
            r->neg = a->neg ^ b->neg;
            r->top = num;
            return 1;
        }
    }
    if ((a->top + b->top) > 2 * num) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *tmp = BN_CTX_get(ctx);
    if (tmp == nullptr) {
        return 0;
    }
    if (BN_get_flags(a, BN_FLG_CONSTTIME) != 0 || BN_get_flags(b, BN_FLG_CONSTTIME) != 0 ||
        BN_get_flags(&mont->N, BN_FLG_CONSTTIME) != 0) {
        // The schoolbook product: the Karatsuba split of bn_mul_fixed_top
        // compares the operands' halves.
        if (!mul_schoolbook(tmp, a, b)) {
            return 0;
        }
    } else if (a == b) {
        if (!bn_sqr_fixed_top(tmp, a, ctx)) {
            return 0;
        }
    } else if (!bn_mul_fixed_top(tmp, a, b, ctx)) {
        return 0;
    }
    return bn_from_montgomery_word(r, tmp, mont);
}

int BN_mod_mul_montgomery(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_MONT_CTX *mont, BN_CTX *ctx) {
    int ret = bn_mul_mont_fixed_top(r, a, b, mont, ctx);
    bn_correct_top(r);
    return ret;
}

int bn_to_mont_fixed_top(BIGNUM *r, const BIGNUM *a, BN_MONT_CTX *mont, BN_CTX *ctx) {
    return bn_mul_mont_fixed_top(r, a, &mont->RR, mont, ctx);
}

int BN_to_montgomery(BIGNUM *r, const BIGNUM *a, BN_MONT_CTX *mont, BN_CTX *ctx) {
    return BN_mod_mul_montgomery(r, a, &mont->RR, mont, ctx);
}

}  // extern "C"
