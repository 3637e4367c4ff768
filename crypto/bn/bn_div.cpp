// Long division (Knuth, TAOCP vol. 2, 4.3.1 algorithm D).  The number of
// quotient steps depends only on the operands' word counts: the dividend
// is always shifted into one more word, and the add-back uses a mask.
#include "internal/bn.h"

#include "internal/ct.h"
#include "internal/err.h"

extern "C" {

int bn_div_fixed_top(BIGNUM *dv, BIGNUM *rm, const BIGNUM *num, const BIGNUM *divisor, BN_CTX *ctx) {
    // dv or rm may be num or divisor: keep the signs before anything is written.
    const int num_neg = num->neg;
    const int div_neg = divisor->neg;
    kvrl::bn::Frame frame(ctx);
    BIGNUM *res = dv == nullptr ? BN_CTX_get(ctx) : dv;
    BIGNUM *tmp, *snum, *sdiv;
    if (!frame.get(&tmp, &snum, &sdiv) || res == nullptr) {
        return 0;
    }

    // Normalise the divisor so that its top word has its top bit set; the
    // shift-out mask makes a zero shift cost the same.
    if (BN_copy(sdiv, divisor) == nullptr) {
        return 0;
    }
    int norm_shift;
    {
        BN_ULONG *d = sdiv->d;
        int top = sdiv->top;
        unsigned s = static_cast<unsigned>(BN_BITS2 - BN_num_bits_word(d[top - 1]));
        unsigned rs = (BN_BITS2 - s) % BN_BITS2;
        const auto rmask = kvrl::ct::Mask<BN_ULONG>::is_nonzero(rs);
        BN_ULONG carry = 0;
        for (int i = 0; i < top; ++i) {
            BN_ULONG n = d[i];
            d[i] = (n << s) | carry;
            carry = rmask.if_set(n >> rs);
        }
        norm_shift = static_cast<int>(s);
    }
    sdiv->neg = 0;
    if (!bn_lshift_fixed_top(snum, num, norm_shift)) {
        return 0;
    }

    int div_n = sdiv->top;
    int num_n = snum->top;
    if (num_n <= div_n) {
        if (bn_wexpand(snum, div_n + 1) == nullptr) {
            return 0;
        }
        for (int i = num_n; i <= div_n; ++i) {
            snum->d[i] = 0;
        }
        snum->top = num_n = div_n + 1;
    }
    int loop = num_n - div_n;
    BN_ULONG *wnum = &snum->d[loop];  // window base
    BN_ULONG *wnumtop = &snum->d[num_n - 1];
    BN_ULONG d0 = sdiv->d[div_n - 1];
    BN_ULONG d1 = div_n == 1 ? 0 : sdiv->d[div_n - 2];

    if (bn_wexpand(res, loop) == nullptr) {
        return 0;
    }
    res->neg = num_neg ^ div_neg;
    res->top = loop;
    BN_ULONG *resp = &res->d[loop];
    if (bn_wexpand(tmp, div_n + 1) == nullptr) {
        return 0;
    }

    for (int i = 0; i < loop; ++i, --wnumtop) {
        BN_ULONG q;
        BN_ULONG n0 = wnumtop[0];
        BN_ULONG n1 = wnumtop[-1];
        if (n0 == d0) {
            q = BN_MASK2;
        } else {
            BN_ULONG n2 = (wnumtop == wnum) ? 0 : wnumtop[-2];
            q = bn_div_words(n0, n1, d0);
            BN_ULONG rem = n1 - q * d0;
            BN_ULLONG t2 = static_cast<BN_ULLONG>(d1) * q;
            for (;;) {
                if (t2 <= ((static_cast<BN_ULLONG>(rem) << BN_BITS2) | n2)) {
                    break;
                }
                --q;
                rem += d0;
                if (rem < d0) {
                    break;  // the remainder wrapped: no further correction
                }
                t2 -= d1;
            }
        }
        BN_ULONG l0 = bn_mul_words(tmp->d, sdiv->d, div_n, q);
        tmp->d[div_n] = l0;
        --wnum;
        // Subtract q*sdiv from the window; on a borrow add sdiv back once.
        l0 = bn_sub_words(wnum, wnum, tmp->d, div_n + 1);
        q -= l0;
        const auto add_back = kvrl::ct::Mask<BN_ULONG>::from_bit(l0);
        for (int j = 0; j < div_n; ++j) {
            tmp->d[j] = add_back.if_set(sdiv->d[j]);
        }
        l0 = bn_add_words(wnum, wnum, tmp->d, div_n);
        (*wnumtop) += l0;
        *--resp = q;
    }
    snum->neg = num_neg;
    snum->top = div_n;
    if (rm != nullptr && !bn_rshift_fixed_top(rm, snum, norm_shift)) {
        return 0;
    }
    return 1;
}

int BN_div(BIGNUM *dv, BIGNUM *rm, const BIGNUM *num, const BIGNUM *divisor, BN_CTX *ctx) {
    if (BN_is_zero(divisor)) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_DIV_BY_ZERO);
        return 0;
    }
    // The top word must be non-zero: the normalisation step needs its bit
    // length, and a fixed-top divisor would lose the quotient's size.
    if (divisor->d[divisor->top - 1] == 0) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_NOT_INITIALIZED);
        return 0;
    }
    int ret = bn_div_fixed_top(dv, rm, num, divisor, ctx);
    if (ret != 0) {
        if (dv != nullptr) {
            bn_correct_top(dv);
        }
        if (rm != nullptr) {
            bn_correct_top(rm);
        }
    }
    return ret;
}

}  // extern "C"
