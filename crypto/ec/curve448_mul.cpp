// Scalar multiplication on the internal curve: the constant-time comb over
// the base point (five combs of five teeth spaced 18 apart, 450 signed
// binary digits), and the variable-time wNAF double multiplication of
// verification.
#include "internal/curve448.h"

#include "internal/ct.h"
#include "internal/mem.h"

namespace kvrl::curve448 {
namespace {

constexpr int kCombs = 5, kTeeth = 5, kSpacing = 18;
constexpr int kScalarBits = 446;
constexpr size_t kNielsWords = sizeof(pt448_niels) / sizeof(uint32_t);
static_assert(sizeof(pt448_niels) == 48 * sizeof(uint32_t), "a niels point is 48 limbs");

constexpr int kBaseWnafBits = 5;  // the wNAF base table: 2^5 odd multiples
constexpr int kVarWnafBits = 3;   // 8 odd multiples of the variable point

}  // namespace

void pt448_base_mul(pt448 &out, const pt448_comb_table &comb, const sc448 &s) noexcept {
    // The comb reads s' = (s + 2^450 - 1)/2 as signed digits 2 bit - 1 at
    // 450 positions: sum (2 bit_i - 1) 2^i = 2 s' - (2^450 - 1) = s.
    Wiped<sc448> sp;
    sc448_add(sp.v, s, kCombAdjustment);
    sc448_halve(sp.v, sp.v);
    Wiped<pt448_niels> ni;
    Wiped<fe448> neg;
    using Mask = ct::Mask<uint32_t>;
    for (int i = kSpacing - 1; i >= 0; --i) {
        if (i != kSpacing - 1) {
            pt448_double(out, out, false);
        }
        for (int j = 0; j < kCombs; ++j) {
            uint32_t v = 0;
            for (int k = 0; k < kTeeth; ++k) {
                const int bit = i + kSpacing * k + kSpacing * kTeeth * j;
                if (bit < kScalarBits) {
                    v |= ((sp.v.w[bit / 32] >> (bit % 32)) & 1) << k;
                }
            }
            // The top tooth chooses the sign: with it clear, the entry of
            // the complemented teeth, negated.
            const Mask invert = ~Mask::from_bit(v >> 4);
            const uint32_t index = (v ^ invert.value()) & 15;
            ct::lookup(reinterpret_cast<uint32_t *>(&ni.v), reinterpret_cast<const uint32_t *>(comb[j]), 16,
                       kNielsWords, index);
            ct::cond_swap(invert, ni.v.a.limb, ni.v.b.limb, 16);
            fe448_neg(neg.v, ni.v.c);
            fe448_cond_copy(ni.v.c, neg.v, invert.value());
            if (i == kSpacing - 1 && j == 0) {
                pt448_from_niels(out, ni.v);
            } else {
                pt448_add_niels(out, ni.v, j == kCombs - 1 && i != 0);
            }
        }
    }
}

int pt448_wnaf_recode(pt448_wnaf *out, const sc448 &s, int w) noexcept {
    const int size = kScalarBits / (w + 1) + 3;
    int position = size - 1;
    out[position--] = {-1, 0};
    const auto chunk = [&](int r) -> uint64_t { return (s.w[r / 2] >> (16 * (r % 2))) & 0xFFFF; };
    uint64_t current = chunk(0);
    const uint32_t mask = (1u << (w + 1)) - 1;
    for (int r = 1; r <= 29; ++r) {
        if (r <= 27) {
            current += chunk(r) << 16;
        }
        while ((current & 0xFFFF) != 0) {
            const int pos = __builtin_ctz(static_cast<uint32_t>(current));
            const uint32_t odd = static_cast<uint32_t>(current) >> pos;
            int32_t digit = static_cast<int32_t>(odd & mask);
            if ((odd & (1u << (w + 1))) != 0) {
                digit -= 1 << (w + 1);
            }
            current = static_cast<uint64_t>(static_cast<int64_t>(current) - int64_t(digit) * (int64_t(1) << pos));
            out[position--] = {pos + 16 * (r - 1), digit};
        }
        current >>= 16;
    }
    // Most significant first, from the front.
    const int count = size - 2 - position;
    for (int i = 0; i <= count; ++i) {
        out[i] = out[position + 1 + i];
    }
    return count;
}

void pt448_double_mul_public(pt448 &out, const sc448 &s1, const pt448 &P, const sc448 &s2) noexcept {
    // The control lists and the variable table are wiped on return.
    Wiped<pt448_wnaf[kScalarBits / (kBaseWnafBits + 1) + 3]> cb_w;
    Wiped<pt448_wnaf[kScalarBits / (kVarWnafBits + 1) + 3]> cv_w;
    pt448_wnaf *cb = cb_w.v, *cv = cv_w.v;
    pt448_wnaf_recode(cb, s1, kBaseWnafBits);
    pt448_wnaf_recode(cv, s2, kVarWnafBits);

    // P, 3P, ..., 15P.
    Wiped<pt448_pniels[8]> var_w;
    pt448_pniels(&var)[8] = var_w.v;
    pt448_pniels twice;
    pt448 t;
    pt448_double(t, P, false);
    pt448_to_pniels(twice, t);
    t = P;
    pt448_to_pniels(var[0], t);
    for (int i = 1; i < 8; ++i) {
        pt448_add_pniels(t, twice, false);
        pt448_to_pniels(var[i], t);
    }

    const pt448_niels *const base = *g_wnaf_table;
    int ib = 0, iv = 0;
    int i = cv[0].power;
    const int j = cb[0].power;
    if (i < 0 && j < 0) {
        pt448_identity(out);
        return;
    }
    // The leading digits are positive.
    if (i > j) {
        pt448_from_pniels(out, var[cv[iv++].digit >> 1]);
    } else if (i == j) {
        pt448_from_pniels(out, var[cv[iv++].digit >> 1]);
        pt448_add_niels(out, base[cb[ib++].digit >> 1], i != 0);
    } else {
        i = j;
        pt448_from_niels(out, base[cb[ib++].digit >> 1]);
    }
    for (--i; i >= 0; --i) {
        const bool hit_v = i == cv[iv].power, hit_b = i == cb[ib].power;
        pt448_double(out, out, i != 0 && !(hit_v || hit_b));
        if (hit_v) {
            const int d = cv[iv++].digit;
            if (d > 0) {
                pt448_add_pniels(out, var[d >> 1], i != 0 && !hit_b);
            } else {
                pt448_sub_pniels(out, var[(-d) >> 1], i != 0 && !hit_b);
            }
        }
        if (hit_b) {
            const int d = cb[ib++].digit;
            if (d > 0) {
                pt448_add_niels(out, base[d >> 1], i != 0);
            } else {
                pt448_sub_niels(out, base[(-d) >> 1], i != 0);
            }
        }
    }
}

}  // namespace kvrl::curve448
