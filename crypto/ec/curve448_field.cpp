// GF(p), p = 2^448 - 2^224 - 1, in sixteen unsigned 28-bit limbs.  With
// phi = 2^224, phi^2 = phi + 1 (mod p): a carry out of the top limb comes
// back into limbs 0 and 8, and a product of halves splits by one level of
// Karatsuba, (A0 + A1 phi)(B0 + B1 phi) = (A0 B0 + A1 B1)
// + ((A0 + A1)(B0 + B1) - A0 B0) phi.
//
// CT: fixed loops, masks instead of branches, no table look-ups.
#include "internal/curve448.h"

#include "internal/ct.h"

namespace kvrl::curve448 {
namespace {

constexpr uint32_t kMask28 = 0x0FFFFFFF;

// p's limbs, and 2p's, the bias of a subtraction of weakly reduced values.
constexpr uint32_t p_limb(int i) noexcept { return i == 8 ? 0x0FFFFFFE : 0x0FFFFFFF; }
constexpr uint32_t two_p_limb(int i) noexcept { return 2 * p_limb(i); }

using Mask = ct::Mask<uint32_t>;

// The carries out of limb 7 (weight phi) and limb 15 (weight phi^2 =
// phi + 1) of a column pass, folded into limbs 8 and 0.
inline void fold_top(uint32_t *c, uint64_t carry_lo, uint64_t carry_hi) noexcept {
    const uint64_t l8 = uint64_t(c[8]) + carry_lo + carry_hi;
    c[8] = static_cast<uint32_t>(l8) & kMask28;
    c[9] += static_cast<uint32_t>(l8 >> 28);
    const uint64_t l0 = uint64_t(c[0]) + carry_hi;
    c[0] = static_cast<uint32_t>(l0) & kMask28;
    c[1] += static_cast<uint32_t>(l0 >> 28);
}

// x^(2^n).
void sqr_times(fe448 &out, const fe448 &x, int n) noexcept {
    fe448_sqr(out, x);
    for (int i = 1; i < n; ++i) {
        fe448_sqr(out, out);
    }
}

}  // namespace

void fe448_weak_reduce(fe448 &a) noexcept {
    const uint32_t top = a.limb[15] >> 28;
    a.limb[8] += top;
    for (int i = 15; i > 0; --i) {
        a.limb[i] = (a.limb[i] & kMask28) + (a.limb[i - 1] >> 28);
    }
    a.limb[0] = (a.limb[0] & kMask28) + top;
}

void fe448_add(fe448 &out, const fe448 &a, const fe448 &b) noexcept {
    for (int i = 0; i < 16; ++i) {
        out.limb[i] = a.limb[i] + b.limb[i];
    }
    fe448_weak_reduce(out);
}

void fe448_sub(fe448 &out, const fe448 &a, const fe448 &b) noexcept {
    for (int i = 0; i < 16; ++i) {
        out.limb[i] = a.limb[i] - b.limb[i] + two_p_limb(i);
    }
    fe448_weak_reduce(out);
}

void fe448_neg(fe448 &out, const fe448 &a) noexcept { fe448_sub(out, kZero, a); }

void fe448_sub_biased(fe448 &out, const fe448 &a, const fe448 &b, uint32_t bias_p) noexcept {
    for (int i = 0; i < 16; ++i) {
        out.limb[i] = a.limb[i] - b.limb[i] + bias_p * p_limb(i);
    }
}

void fe448_mul(fe448 &out, const fe448 &as, const fe448 &bs) noexcept {
    const uint32_t *a = as.limb, *b = bs.limb;
    uint32_t aa[8], bb[8];
    for (int i = 0; i < 8; ++i) {
        aa[i] = a[i] + a[i + 8];
        bb[i] = b[i] + b[i + 8];
    }
    uint32_t c[16];
    uint64_t carry_lo = 0, carry_hi = 0;
    // Column j of the low half takes A0 B0 and A1 B1 at j, and S - A0 B0
    // (S the product of the half sums) at j + 8; column j of the high half
    // takes S - A0 B0 at j and A1 B1 + S at j + 8.  Every term is at most
    // 2^58 for weakly reduced operands and each side is a sum of
    // non-negative parts, so the 64-bit sums are exact.
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        uint64_t low = 0, high = 0, sums = 0;     // at j
        uint64_t low8 = 0, high8 = 0, sums8 = 0;  // at j + 8
#pragma GCC unroll 8
        for (int i = 0; i <= j; ++i) {
            low += uint64_t(a[i]) * b[j - i];
            high += uint64_t(a[i + 8]) * b[j - i + 8];
            sums += uint64_t(aa[i]) * bb[j - i];
        }
#pragma GCC unroll 8
        for (int i = j + 1; i < 8; ++i) {
            low8 += uint64_t(a[i]) * b[j + 8 - i];
            high8 += uint64_t(a[i + 8]) * b[j + 8 - i + 8];
            sums8 += uint64_t(aa[i]) * bb[j + 8 - i];
        }
        carry_lo += low + high + sums8 - low8;
        carry_hi += sums - low + high8 + sums8;
        c[j] = static_cast<uint32_t>(carry_lo) & kMask28;
        c[j + 8] = static_cast<uint32_t>(carry_hi) & kMask28;
        carry_lo >>= 28;
        carry_hi >>= 28;
    }
    fold_top(c, carry_lo, carry_hi);
    for (int i = 0; i < 16; ++i) {
        out.limb[i] = c[i];
    }
}

void fe448_sqr(fe448 &out, const fe448 &a) noexcept { fe448_mul(out, a, a); }

void fe448_mul_word(fe448 &out, const fe448 &a, uint32_t w) noexcept {
    uint32_t c[16];
    uint64_t carry_lo = 0, carry_hi = 0;
    for (int i = 0; i < 8; ++i) {
        carry_lo += uint64_t(a.limb[i]) * w;
        carry_hi += uint64_t(a.limb[i + 8]) * w;
        c[i] = static_cast<uint32_t>(carry_lo) & kMask28;
        c[i + 8] = static_cast<uint32_t>(carry_hi) & kMask28;
        carry_lo >>= 28;
        carry_hi >>= 28;
    }
    fold_top(c, carry_lo, carry_hi);
    for (int i = 0; i < 16; ++i) {
        out.limb[i] = c[i];
    }
}

void fe448_canonical(fe448 &a) noexcept {
    fe448_weak_reduce(a);  // now below 2p
    int64_t borrow = 0;
    for (int i = 0; i < 16; ++i) {
        borrow += int64_t(a.limb[i]) - p_limb(i);
        a.limb[i] = static_cast<uint32_t>(borrow) & kMask28;
        borrow >>= 28;  // 0 or -1
    }
    // Add p back when the subtraction went below zero.
    const Mask below = Mask::from_bit(static_cast<uint32_t>(borrow) & 1);
    uint64_t carry = 0;
    for (int i = 0; i < 16; ++i) {
        carry += uint64_t(a.limb[i]) + below.if_set(p_limb(i));
        a.limb[i] = static_cast<uint32_t>(carry) & kMask28;
        carry >>= 28;
    }
}

void fe448_to_bytes(uint8_t out[56], const fe448 &x) noexcept {
    fe448 a = x;
    fe448_canonical(a);
    for (int i = 0; i < 8; ++i) {
        // Two limbs, 56 bits, in seven bytes.
        const uint64_t v = uint64_t(a.limb[2 * i]) | uint64_t(a.limb[2 * i + 1]) << 28;
        for (int k = 0; k < 7; ++k) {
            out[7 * i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
    }
}

mask_t fe448_from_bytes(fe448 &out, const uint8_t in[56], bool with_high_bit, uint8_t last_byte_mask) noexcept {
    for (int i = 0; i < 8; ++i) {
        uint64_t v = 0;
        for (int k = 0; k < 7; ++k) {
            uint8_t byte = in[7 * i + k];
            if (7 * i + k == 55) {
                byte = static_cast<uint8_t>(byte & ~last_byte_mask);
            }
            v |= uint64_t(byte) << (8 * k);
        }
        out.limb[2 * i] = static_cast<uint32_t>(v) & kMask28;
        out.limb[2 * i + 1] = static_cast<uint32_t>(v >> 28) & kMask28;
    }
    // The value is below p when value - p borrows.
    int64_t borrow = 0;
    for (int i = 0; i < 16; ++i) {
        borrow = (borrow + int64_t(out.limb[i]) - p_limb(i)) >> 28;
    }
    Mask ok = Mask::from_bit(static_cast<uint32_t>(borrow) & 1);
    if (!with_high_bit) {
        ok = ok & ~Mask::from_bit(fe448_high_bit(out) & 1);
    }
    return ok.value();
}

mask_t fe448_equal(const fe448 &a, const fe448 &b) noexcept {
    fe448 d;
    fe448_sub(d, a, b);
    fe448_canonical(d);
    uint32_t any = 0;
    for (uint32_t l : d.limb) {
        any |= l;
    }
    return Mask::is_zero(any).value();
}

mask_t fe448_low_bit(const fe448 &a) noexcept {
    fe448 c = a;
    fe448_canonical(c);
    return Mask::from_bit(c.limb[0] & 1).value();
}

mask_t fe448_high_bit(const fe448 &a) noexcept {
    fe448 c;
    fe448_add(c, a, a);
    fe448_canonical(c);
    return Mask::from_bit(c.limb[0] & 1).value();
}

mask_t fe448_inv_sqrt(fe448 &out, const fe448 &a) noexcept {
    // (p - 3)/4 = 2^446 - 2^222 - 1 = (2^223 - 1) 2^223 + (2^222 - 1): with
    // e_k = a^(2^k - 1), out = e_223^(2^223) e_222.  The same 448 squarings
    // and 12 products for every a.
    fe448 e2, e3, e6, e12, e15, t, e111, e222;
    const fe448 x = a;  // out may be a
    fe448_sqr(t, x);
    fe448_mul(e2, t, x);
    fe448_sqr(t, e2);
    fe448_mul(e3, t, x);
    sqr_times(t, e3, 3);
    fe448_mul(e6, t, e3);
    sqr_times(t, e6, 6);
    fe448_mul(e12, t, e6);
    sqr_times(t, e12, 3);
    fe448_mul(e15, t, e3);
    sqr_times(t, e12, 12);
    fe448_mul(t, t, e12);  // e24
    fe448 e24 = t;
    sqr_times(t, e24, 24);
    fe448_mul(t, t, e24);  // e48
    fe448 e48 = t;
    sqr_times(t, e48, 48);
    fe448_mul(t, t, e48);  // e96
    sqr_times(t, t, 15);
    fe448_mul(e111, t, e15);
    sqr_times(t, e111, 111);
    fe448_mul(e222, t, e111);
    fe448_sqr(t, e222);
    fe448_mul(t, t, x);  // e223
    sqr_times(t, t, 223);
    fe448_mul(out, t, e222);
    // a out^2 = a^((p - 1)/2) = 1 exactly for a non-zero square.
    fe448_sqr(t, out);
    fe448_mul(t, t, x);
    return fe448_equal(t, kOne);
}

void fe448_invert(fe448 &out, const fe448 &a) noexcept {
    fe448 t;
    const fe448 x = a;
    fe448_sqr(t, x);
    (void)fe448_inv_sqrt(t, t);  // a^(-1) up to sign for a != 0
    fe448_sqr(t, t);
    fe448_mul(out, t, x);
}

void fe448_cond_copy(fe448 &a, const fe448 &b, mask_t m) noexcept {
    const Mask mask = Mask::from_bit(m & 1);
    for (int i = 0; i < 16; ++i) {
        a.limb[i] = mask.select(b.limb[i], a.limb[i]);
    }
}

}  // namespace kvrl::curve448
