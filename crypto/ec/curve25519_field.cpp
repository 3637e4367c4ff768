// GF(2^255 - 19) in ten signed limbs of radix 2^25.5: every product is an
// exact signed 32 x 32 -> 64-bit product, every sum a 64-bit sum, so the
// same code is exact on the 32-bit target and the host.
//
// CT: no function here branches on or indexes by a value; conditional moves
// and swaps are masks.
#include "internal/curve25519.h"

#include "internal/ct.h"

#include <kovrel/crypto.h>

namespace kvrl::curve25519 {
namespace {

constexpr int64_t kBit24 = int64_t(1) << 24;

inline int64_t m(int32_t a, int32_t b) noexcept { return int64_t(a) * b; }

uint64_t load3(const uint8_t *s) noexcept { return uint64_t(s[0]) | uint64_t(s[1]) << 8 | uint64_t(s[2]) << 16; }
uint64_t load4(const uint8_t *s) noexcept { return load3(s) | uint64_t(s[3]) << 24; }

// The carries of the field, rounding: a limb of width w (26 for an even
// limb, 25 for an odd one) gives c = (h + 2^(w-1)) >> w and keeps
// h - c 2^w, in [-2^(w-1), 2^(w-1)).  Limb i + 1 takes c; out of limb 9
// the carry goes to limb 0 times 19, as 2^255 = 19 (mod p).  The part
// that stays needs only the low word: a 32-bit mask.
template <int i>
inline void carry(int64_t *h) noexcept {
    constexpr int width = (i % 2 == 0) ? 26 : 25;
    constexpr int64_t half = int64_t(1) << (width - 1);
    const int64_t t = h[i] + half;
    const int64_t c = t >> width;
    h[i] = static_cast<int32_t>(static_cast<uint32_t>(t) & ((uint32_t(1) << width) - 1)) - static_cast<int32_t>(half);
    if constexpr (i == 9) {
        h[0] += c * 19;
    } else {
        h[i + 1] += c;
    }
}

inline void store(fe25519_25 &out, const int64_t *h) noexcept {
    for (int i = 0; i < 10; ++i) {
        out.v[i] = static_cast<int32_t>(h[i]);
    }
}

// The carries of a product: 0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 9 (19 times its
// carry into limb 0), then 0 once more.  Limbs 1 and 5 take a carry after
// their own, a small one.
inline void carry_product(fe25519_25 &out, int64_t *h) noexcept {
    carry<0>(h);
    carry<4>(h);
    carry<1>(h);
    carry<5>(h);
    carry<2>(h);
    carry<6>(h);
    carry<3>(h);
    carry<7>(h);
    carry<4>(h);
    carry<8>(h);
    carry<9>(h);
    carry<0>(h);
    store(out, h);
}

// The carry order of from-bytes and the small multiple: 9, 1, 3, 5, 7,
// then 0, 2, 4, 6, 8.
inline void carry_odd_first(fe25519_25 &out, int64_t *h) noexcept {
    carry<9>(h);
    carry<1>(h);
    carry<3>(h);
    carry<5>(h);
    carry<7>(h);
    carry<0>(h);
    carry<2>(h);
    carry<4>(h);
    carry<6>(h);
    carry<8>(h);
    store(out, h);
}

// The ten 64-bit sums of f^2, doubled when `twice`.
inline void square_sums(int64_t *h, const fe25519_25 &f) noexcept {
    const int32_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const int32_t f5 = f.v[5], f6 = f.v[6], f7 = f.v[7], f8 = f.v[8], f9 = f.v[9];
    const int32_t f0_2 = 2 * f0, f1_2 = 2 * f1, f2_2 = 2 * f2, f3_2 = 2 * f3, f4_2 = 2 * f4;
    const int32_t f5_2 = 2 * f5, f6_2 = 2 * f6, f7_2 = 2 * f7, f8_2 = 2 * f8, f9_2 = 2 * f9;
    const int32_t f5_19 = 19 * f5, f6_19 = 19 * f6, f7_19 = 19 * f7, f8_19 = 19 * f8, f9_19 = 19 * f9;
    // 38 times an odd limb may not fit 32 bits: 2 f_i 38 f_j is 4 f_i 19 f_j.
    const int32_t f1_4 = 2 * f1_2, f3_4 = 2 * f3_2, f5_4 = 2 * f5_2, f7_4 = 2 * f7_2;
    h[0] = m(f0, f0) + m(f1_4, f9_19) + m(f2_2, f8_19) + m(f3_4, f7_19) + m(f4_2, f6_19) + m(f5_2, f5_19);
    h[1] = m(f0_2, f1) + m(f2_2, f9_19) + m(f3_2, f8_19) + m(f4_2, f7_19) + m(f5_2, f6_19);
    h[2] = m(f0_2, f2) + m(f1_2, f1) + m(f3_4, f9_19) + m(f4_2, f8_19) + m(f5_4, f7_19) + m(f6, f6_19);
    h[3] = m(f0_2, f3) + m(f1_2, f2) + m(f4_2, f9_19) + m(f5_2, f8_19) + m(f6_2, f7_19);
    h[4] = m(f0_2, f4) + m(f1_2, f3_2) + m(f2, f2) + m(f5_4, f9_19) + m(f6_2, f8_19) + m(f7_2, f7_19);
    h[5] = m(f0_2, f5) + m(f1_2, f4) + m(f2_2, f3) + m(f6_2, f9_19) + m(f7_2, f8_19);
    h[6] = m(f0_2, f6) + m(f1_2, f5_2) + m(f2_2, f4) + m(f3_2, f3) + m(f7_4, f9_19) + m(f8, f8_19);
    h[7] = m(f0_2, f7) + m(f1_2, f6) + m(f2_2, f5) + m(f3_2, f4) + m(f8_2, f9_19);
    h[8] = m(f0_2, f8) + m(f1_2, f7_2) + m(f2_2, f6) + m(f3_2, f5_2) + m(f4, f4) + m(f9_2, f9_19);
    h[9] = m(f0_2, f9) + m(f1_2, f8) + m(f2_2, f7) + m(f3_2, f6) + m(f4_2, f5);
}

// x^(2^k) by k squarings.
template <class F>
inline void sqr_times(F &out, const F &x, int k) noexcept {
    fe25519_sqr(out, x);
    for (int i = 1; i < k; ++i) {
        fe25519_sqr(out, out);
    }
}

// The shared part of the two exponentiation chains: e250 = z^(2^250 - 1)
// and z11 = z^11.  A fixed sequence of about 250 squarings and 10 products.
template <class F>
void chain_250(F &e250, F &z11, const F &z) noexcept {
    F t0, t1, t2, e10, e50;
    fe25519_sqr(t0, z);      // z^2
    sqr_times(t1, t0, 2);    // z^8
    fe25519_mul(t1, z, t1);  // z^9
    fe25519_mul(z11, t0, t1);
    fe25519_sqr(t2, z11);      // z^22
    fe25519_mul(t1, t1, t2);   // e5 = z^31
    sqr_times(t2, t1, 5);      //
    fe25519_mul(e10, t2, t1);  // e10
    sqr_times(t2, e10, 10);
    fe25519_mul(t2, t2, e10);  // e20
    sqr_times(t0, t2, 20);
    fe25519_mul(t0, t0, t2);  // e40
    sqr_times(t0, t0, 10);
    fe25519_mul(e50, t0, e10);  // e50
    sqr_times(t0, e50, 50);
    fe25519_mul(t0, t0, e50);  // e100
    sqr_times(t1, t0, 100);
    fe25519_mul(t1, t1, t0);  // e200
    sqr_times(t1, t1, 50);
    fe25519_mul(e250, t1, e50);
}

// z^(p-2) and z^((p-5)/8), and the tests of the canonical value, for
// either form.
template <class F>
void invert(F &out, const F &z) noexcept {
    F e250, z11;
    chain_250(e250, z11, z);
    sqr_times(e250, e250, 5);
    fe25519_mul(out, e250, z11);  // z^(2^255 - 21)
}

template <class F>
void pow_p58(F &out, const F &z) noexcept {
    F e250, z11;
    const F zc = z;  // out may be z
    chain_250(e250, z11, zc);
    sqr_times(e250, e250, 2);
    fe25519_mul(out, e250, zc);  // z^(2^252 - 3)
}

// The zero encoding the non-zero test compares with.
constexpr uint8_t kZeroEncoding[32] = {};

template <class F>
int is_nonzero(const F &f) noexcept {
    uint8_t s[32];
    fe25519_to_bytes(s, f);
    return CRYPTO_mem_differ(s, kZeroEncoding, sizeof s);
}

template <class F>
int is_negative(const F &f) noexcept {
    uint8_t s[32];
    fe25519_to_bytes(s, f);
    return s[0] & 1;
}

}  // namespace

void fe25519_from_bytes(fe25519_25 &out, const uint8_t s[32]) noexcept {
    int64_t h[10];
    h[0] = static_cast<int64_t>(load4(s));
    h[1] = static_cast<int64_t>(load3(s + 4) << 6);
    h[2] = static_cast<int64_t>(load3(s + 7) << 5);
    h[3] = static_cast<int64_t>(load3(s + 10) << 3);
    h[4] = static_cast<int64_t>(load3(s + 13) << 2);
    h[5] = static_cast<int64_t>(load4(s + 16));
    h[6] = static_cast<int64_t>(load3(s + 20) << 7);
    h[7] = static_cast<int64_t>(load3(s + 23) << 5);
    h[8] = static_cast<int64_t>(load3(s + 26) << 4);
    h[9] = static_cast<int64_t>((load3(s + 29) & 0x7FFFFF) << 2);
    carry_odd_first(out, h);
}

void fe25519_to_bytes(uint8_t s[32], const fe25519_25 &f) noexcept {
    int64_t h[10];
    for (int i = 0; i < 10; ++i) {
        h[i] = f.v[i];
    }
    // q = floor((value + 19) / 2^255): 1 from p up, -1 below 0, else 0.
    int64_t q = (19 * h[9] + kBit24) >> 25;
    for (int i = 0; i < 10; ++i) {
        q = (h[i] + q) >> ((i % 2 == 0) ? 26 : 25);
    }
    h[0] += 19 * q;
    // Floor carries; the carry out of limb 9 is 2^255 q and goes.
    for (int i = 0; i < 10; ++i) {
        const int width = (i % 2 == 0) ? 26 : 25;
        const int64_t c = h[i] >> width;
        h[i] -= c * (int64_t(1) << width);
        if (i < 9) {
            h[i + 1] += c;
        }
    }
    // Pack 26, 25, 26, ... bits little-endian; bit 255 stays 0.
    uint64_t acc = 0;
    int bits = 0, n = 0;
    for (int i = 0; i < 10; ++i) {
        acc |= static_cast<uint64_t>(h[i]) << bits;
        bits += (i % 2 == 0) ? 26 : 25;
        while (bits >= 8) {
            s[n++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    s[n] = static_cast<uint8_t>(acc);
}

namespace {

[[gnu::always_inline]] inline void mul25(fe25519_25 &out, const fe25519_25 &f, const fe25519_25 &g) noexcept {
    // g19[j - 1] = 19 g_j: the term f_i g_(k-i) of sum k wraps round to
    // 19 f_i g_(k-i+10) for i > k (2^255 = 19).
    int32_t g19[9];
    for (int j = 1; j < 10; ++j) {
        g19[j - 1] = 19 * g.v[j];
    }
    // One limb of f at a time into all ten sums: the sums stay in
    // registers and only one f limb is live, which on a 32-bit processor
    // spills less than sum by sum.  The odd limbs stand half a bit lower
    // than their weight: a product of two of them (odd i, even k) counts
    // twice.
    int64_t h[10] = {};
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
        const int32_t fi = f.v[i];
        const int32_t fi_odd = (i & 1) != 0 ? 2 * fi : fi;
#pragma GCC unroll 10
        for (int k = 0; k < 10; ++k) {
            h[k] += m((k & 1) == 0 ? fi_odd : fi, k >= i ? g.v[k - i] : g19[k - i + 9]);
        }
    }
    carry_product(out, h);
}

[[gnu::always_inline]] inline void sqr25(fe25519_25 &out, const fe25519_25 &f) noexcept {
    int64_t h[10];
    square_sums(h, f);
    carry_product(out, h);
}

}  // namespace

void fe25519_mul(fe25519_25 &out, const fe25519_25 &f, const fe25519_25 &g) noexcept { mul25(out, f, g); }
void fe25519_sqr(fe25519_25 &out, const fe25519_25 &f) noexcept { sqr25(out, f); }

void fe25519_sqr_double(fe25519_25 &out, const fe25519_25 &f) noexcept {
    int64_t h[10];
    square_sums(h, f);
    for (int64_t &x : h) {
        x += x;
    }
    carry_product(out, h);
}

void fe25519_mul_121666(fe25519_25 &out, const fe25519_25 &f) noexcept {
    int64_t h[10];
    for (int i = 0; i < 10; ++i) {
        h[i] = int64_t(f.v[i]) * 121666;
    }
    carry_odd_first(out, h);
}

void fe25519_cmov(fe25519_25 &f, const fe25519_25 &g, uint32_t b) noexcept {
    const auto mask = ct::Mask<uint32_t>::from_bit(b);
    for (int i = 0; i < 10; ++i) {
        f.v[i] = static_cast<int32_t>(mask.select(static_cast<uint32_t>(g.v[i]), static_cast<uint32_t>(f.v[i])));
    }
}

void fe25519_cswap(fe25519_25 &f, fe25519_25 &g, uint32_t b) noexcept {
    // Signed and unsigned forms of one type may alias.
    ct::cond_swap(ct::Mask<uint32_t>::from_bit(b), reinterpret_cast<uint32_t *>(f.v), reinterpret_cast<uint32_t *>(g.v),
                  10);
}

void fe25519_invert(fe25519_25 &out, const fe25519_25 &z) noexcept { invert(out, z); }
void fe25519_pow_p58(fe25519_25 &out, const fe25519_25 &z) noexcept { pow_p58(out, z); }
int fe25519_is_nonzero(const fe25519_25 &f) noexcept { return is_nonzero(f); }
int fe25519_is_negative(const fe25519_25 &f) noexcept { return is_negative(f); }

}  // namespace kvrl::curve25519
