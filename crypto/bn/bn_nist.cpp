// Fast reduction modulo the NIST primes (FIPS 186-4 appendix D.2): a
// number below p^2 reduces by adding and subtracting word-permuted copies
// of its upper half, then by a correction with a multiple of p chosen by
// the signed carry, and a final masked subtraction.
#include "internal/bn.h"

#include "internal/core.h"

#include <cstring>

namespace {

#include "bn_tables.inc"

constexpr int kMaxWords = 17;
constexpr int kMaxTerms = 10;

// One term of a reduction formula: a coefficient and, for each result
// word (least significant first), the index of the input word or -1.
struct Term {
    int coef;
    int8_t idx[12];
};

struct Formula {
    int w;  // words of p
    int nterms;
    Term terms[kMaxTerms];
};

// clang-format off
#define T_LOW(w) {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}

constexpr Formula kP192 = {6, 4, {
    T_LOW(6),
    {1, {6, 7, 6, 7, -1, -1}},
    {1, {-1, -1, 8, 9, 8, 9}},
    {1, {10, 11, 10, 11, 10, 11}},
}};

constexpr Formula kP224 = {7, 5, {
    T_LOW(7),
    {1, {-1, -1, -1, 7, 8, 9, 10}},
    {1, {-1, -1, -1, 11, 12, 13, -1}},
    {-1, {7, 8, 9, 10, 11, 12, 13}},
    {-1, {11, 12, 13, -1, -1, -1, -1}},
}};

constexpr Formula kP256 = {8, 9, {
    T_LOW(8),
    {2, {-1, -1, -1, 11, 12, 13, 14, 15}},
    {2, {-1, -1, -1, 12, 13, 14, 15, -1}},
    {1, {8, 9, 10, -1, -1, -1, 14, 15}},
    {1, {9, 10, 11, 13, 14, 15, 13, 8}},
    {-1, {11, 12, 13, -1, -1, -1, 8, 10}},
    {-1, {12, 13, 14, 15, -1, -1, 9, 11}},
    {-1, {13, 14, 15, 8, 9, 10, -1, 12}},
    {-1, {14, 15, -1, 9, 10, 11, -1, 13}},
}};

constexpr Formula kP384 = {12, 10, {
    T_LOW(12),
    {2, {-1, -1, -1, -1, 21, 22, 23, -1, -1, -1, -1, -1}},
    {1, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
    {1, {21, 22, 23, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
    {1, {-1, 23, -1, 20, 12, 13, 14, 15, 16, 17, 18, 19}},
    {1, {-1, -1, -1, -1, 20, 21, 22, 23, -1, -1, -1, -1}},
    {1, {20, -1, -1, 21, 22, 23, -1, -1, -1, -1, -1, -1}},
    {-1, {23, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
    {-1, {-1, 20, 21, 22, 23, -1, -1, -1, -1, -1, -1, -1}},
    {-1, {-1, -1, -1, 23, 23, -1, -1, -1, -1, -1, -1, -1}},
}};

// clang-format on
#undef T_LOW

constexpr BIGNUM kPrime192 = kvrl::bn::static_number(k_nist_p192, 6);
constexpr BIGNUM kPrime224 = kvrl::bn::static_number(k_nist_p224, 7);
constexpr BIGNUM kPrime256 = kvrl::bn::static_number(k_nist_p256, 8);
constexpr BIGNUM kPrime384 = kvrl::bn::static_number(k_nist_p384, 12);
constexpr BIGNUM kPrime521 = kvrl::bn::static_number(k_nist_p521, 17);
constexpr BIGNUM kSqr192 = kvrl::bn::static_number(k_nist_p192_sqr, 12);
constexpr BIGNUM kSqr224 = kvrl::bn::static_number(k_nist_p224_sqr, 14);
constexpr BIGNUM kSqr256 = kvrl::bn::static_number(k_nist_p256_sqr, 16);
constexpr BIGNUM kSqr384 = kvrl::bn::static_number(k_nist_p384_sqr, 24);
constexpr BIGNUM kSqr521 = kvrl::bn::static_number(k_nist_p521_sqr, 33);

// The steps every prime shares before its own reduction: the slow path for
// negative or large inputs and the cases a <= p.  Returns -1 when the fast
// path is to run (with r holding a's low w words), else the result.
int prologue(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *psqr, int w, BN_CTX *ctx) {
    if (BN_is_negative(a) || BN_ucmp(a, psqr) >= 0) {
        return BN_nnmod(r, a, p, ctx);
    }
    int i = BN_ucmp(p, a);
    if (i == 0) {
        BN_zero(r);
        return 1;
    }
    if (i > 0) {
        return (r == a) ? 1 : (BN_copy(r, a) != nullptr);
    }
    if (r != a) {
        if (bn_wexpand(r, w) == nullptr) {
            return 0;
        }
        std::memcpy(r->d, a->d, sizeof(BN_ULONG) * static_cast<size_t>(w));
    }
    return -1;
}

// The generalized Mersenne reduction of the four primes with formulas.
int reduce(BIGNUM *r, const BIGNUM *a, const Formula &f, const BIGNUM *p, const BIGNUM *psqr,
           const BN_ULONG (*mult)[kMaxWords], int rows, BN_CTX *ctx) {
    int w = f.w;
    int pre = prologue(r, a, p, psqr, w, ctx);
    if (pre >= 0) {
        return pre;
    }
    // The input words, the upper ones zero-filled to 2w.
    BN_ULONG in[2 * 12];
    for (int i = 0; i < 2 * w; ++i) {
        in[i] = i < a->top ? a->d[i] : 0;
    }
    int64_t carry = 0;
    BN_ULONG *rp = r->d;
    for (int i = 0; i < w; ++i) {
        int64_t acc = carry;
        for (int t = 0; t < f.nterms; ++t) {
            int ix = f.terms[t].idx[i];
            if (ix >= 0) {
                acc += f.terms[t].coef * static_cast<int64_t>(in[ix]);
            }
        }
        rp[i] = static_cast<BN_ULONG>(acc);
        carry = acc >> BN_BITS2;  // arithmetic: the floor of acc / 2^32
    }
    int c = static_cast<int>(carry);
    KVRL_ASSERT(c <= rows && -c <= rows);
    BN_ULONG flag;
    bool subtract_p = true;
    if (c > 0) {
        flag = bn_sub_words(rp, rp, mult[c - 1], w);
    } else if (c < 0) {
        flag = bn_add_words(rp, rp, mult[-c - 1], w);
        subtract_p = flag != 0;
    } else {
        flag = 1;
    }
    BN_ULONG t[12];
    BN_ULONG o = subtract_p ? bn_sub_words(t, rp, p->d, w) : bn_add_words(t, rp, p->d, w);
    const auto keep = kvrl::ct::Mask<BN_ULONG>::from_bit(o & flag);
    for (int i = 0; i < w; ++i) {
        rp[i] = keep.select(rp[i], t[i]);
    }
    r->top = w;
    bn_correct_top(r);
    return 1;
}

// The multiples padded to the widest row type.
template <int W, int R>
struct Rows {
    BN_ULONG v[R][kMaxWords];
};

template <int W, int R>
constexpr Rows<W, R> pad(const BN_ULONG (&m)[R][W]) {
    Rows<W, R> out{};
    for (int k = 0; k < R; ++k) {
        for (int i = 0; i < W; ++i) {
            out.v[k][i] = m[k][i];
        }
    }
    return out;
}

constexpr auto kMult192 = pad<6, 3>(k_nist_p192_mult);
constexpr auto kMult224 = pad<7, 2>(k_nist_p224_mult);
constexpr auto kMult256 = pad<8, 5>(k_nist_p256_mult);
constexpr auto kMult384 = pad<12, 5>(k_nist_p384_mult);

}  // namespace

extern "C" {

const BIGNUM *BN_get0_nist_prime_192(void) { return &kPrime192; }
const BIGNUM *BN_get0_nist_prime_224(void) { return &kPrime224; }
const BIGNUM *BN_get0_nist_prime_256(void) { return &kPrime256; }
const BIGNUM *BN_get0_nist_prime_384(void) { return &kPrime384; }
const BIGNUM *BN_get0_nist_prime_521(void) { return &kPrime521; }

int BN_nist_mod_192(BIGNUM *r, const BIGNUM *a, const BIGNUM *, BN_CTX *ctx) {
    return reduce(r, a, kP192, &kPrime192, &kSqr192, kMult192.v, 3, ctx);
}
int BN_nist_mod_224(BIGNUM *r, const BIGNUM *a, const BIGNUM *, BN_CTX *ctx) {
    return reduce(r, a, kP224, &kPrime224, &kSqr224, kMult224.v, 2, ctx);
}
int BN_nist_mod_256(BIGNUM *r, const BIGNUM *a, const BIGNUM *, BN_CTX *ctx) {
    return reduce(r, a, kP256, &kPrime256, &kSqr256, kMult256.v, 5, ctx);
}
int BN_nist_mod_384(BIGNUM *r, const BIGNUM *a, const BIGNUM *, BN_CTX *ctx) {
    return reduce(r, a, kP384, &kPrime384, &kSqr384, kMult384.v, 5, ctx);
}

// p = 2^521 - 1: the bits from 521 up are added to the low 521 bits.
int BN_nist_mod_521(BIGNUM *r, const BIGNUM *a, const BIGNUM *, BN_CTX *ctx) {
    constexpr int w = 17;
    int pre = prologue(r, a, &kPrime521, &kSqr521, w, ctx);
    if (pre >= 0) {
        return pre;
    }
    BN_ULONG upper[w];
    for (int i = 0; i < w; ++i) {
        BN_ULONG lo = 16 + i < a->top ? a->d[16 + i] : 0;
        BN_ULONG hi = 17 + i < a->top ? a->d[17 + i] : 0;
        upper[i] = (lo >> 9) | (hi << (BN_BITS2 - 9));
    }
    BN_ULONG *rp = r->d;
    rp[16] &= 0x1FF;
    bn_add_words(rp, rp, upper, w);
    BN_ULONG t[w];
    const auto keep = kvrl::ct::Mask<BN_ULONG>::from_bit(bn_sub_words(t, rp, kPrime521.d, w));
    for (int i = 0; i < w; ++i) {
        rp[i] = keep.select(rp[i], t[i]);
    }
    r->top = w;
    bn_correct_top(r);
    return 1;
}

BN_nist_mod_func_t BN_nist_mod_func(const BIGNUM *p) {
    if (BN_ucmp(&kPrime192, p) == 0) {
        return BN_nist_mod_192;
    }
    if (BN_ucmp(&kPrime224, p) == 0) {
        return BN_nist_mod_224;
    }
    if (BN_ucmp(&kPrime256, p) == 0) {
        return BN_nist_mod_256;
    }
    if (BN_ucmp(&kPrime384, p) == 0) {
        return BN_nist_mod_384;
    }
    if (BN_ucmp(&kPrime521, p) == 0) {
        return BN_nist_mod_521;
    }
    return nullptr;
}

}  // extern "C"
