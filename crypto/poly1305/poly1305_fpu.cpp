// Poly1305 in double precision: h and r in six limbs of radix 2^22, each
// an integer held exactly in a double.  Every product of limbs and every
// sum of six of them stays below 2^53, so the arithmetic is exact.  Carries
// are cut with biased additions: (x + 1.5 * 2^74) - 1.5 * 2^74 is a
// multiple of 2^22 within 2^22 of x, and x minus it is exact, whatever the
// rounding mode.  Limbs are therefore signed; the emit routine brings them
// back to a non-negative integer.  Because no result depends on the
// rounding mode, the routines leave the floating-point status and control
// register as the caller set it.
#include "internal/poly1305.h"

#include "poly1305_local.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>
#include <new>

namespace kvrl {
namespace {

constexpr int kLimbs = 6;
constexpr double kBias22 = 0x1.8p74;  // ulp 2^22 for every |x| < 2^73
constexpr double kBias20 = 0x1.8p72;  // ulp 2^20, for the top limb (bits 110-129)
constexpr double kTwoMinus22 = 0x1p-22;
constexpr double kTwoMinus20 = 0x1p-20;

// Limb k stands for limb * 2^(22 k).  A product landing at 2^(22 k) with
// k >= 6 equals 2^132 * 2^(22 (k - 6)), and 2^132 == 20 modulo 2^130 - 5.
struct FpuState {
    double h[kLimbs];
    double r[kLimbs];
    double r20[kLimbs];
};
static_assert(sizeof(FpuState) <= sizeof(POLY1305_CTX::opaque));

// A multiple of 2^22 (2^20) within 2^22 (2^20) of x, |x| < 2^73.
inline double high22(double x) noexcept { return (x + kBias22) - kBias22; }
inline double high20(double x) noexcept { return (x + kBias20) - kBias20; }

// Splits a 128-bit value (four little-endian words) plus top * 2^128 into
// six 22-bit limbs (the last one holds bits 110 and up).
void to_limbs(const uint32_t w[4], uint32_t top, uint32_t out[kLimbs]) noexcept {
    out[0] = w[0] & 0x3fffff;
    out[1] = ((w[0] >> 22) | (w[1] << 10)) & 0x3fffff;
    out[2] = ((w[1] >> 12) | (w[2] << 20)) & 0x3fffff;
    out[3] = (w[2] >> 2) & 0x3fffff;
    out[4] = ((w[2] >> 24) | (w[3] << 8)) & 0x3fffff;
    out[5] = (w[3] >> 14) | (top << 18);
}

}  // namespace

void poly1305_init_fpu(void *state, const unsigned char key[16]) {
    auto *st = new (state) FpuState{};
    const uint32_t r[4] = {load_le32(key) & 0x0fffffff, load_le32(key + 4) & 0x0ffffffc,
                           load_le32(key + 8) & 0x0ffffffc, load_le32(key + 12) & 0x0ffffffc};
    uint32_t limbs[kLimbs];
    to_limbs(r, 0, limbs);
    for (int j = 0; j < kLimbs; ++j) {
        st->r[j] = static_cast<double>(limbs[j]);
        st->r20[j] = 20.0 * st->r[j];
    }
}

// The routines work on the state in the context itself: no copy of it is
// made, so none needs wiping; the final wipes the context once.
void poly1305_blocks_fpu(void *state, const unsigned char *in, size_t len, uint32_t padbit) {
    FpuState &st = *std::launder(static_cast<FpuState *>(state));
    double h[kLimbs];
    for (int k = 0; k < kLimbs; ++k) {
        h[k] = st.h[k];
    }
    while (len >= 16) {
        const uint32_t w[4] = {load_le32(in), load_le32(in + 4), load_le32(in + 8), load_le32(in + 12)};
        uint32_t m[kLimbs];
        to_limbs(w, padbit, m);
        for (int k = 0; k < kLimbs; ++k) {
            h[k] += static_cast<double>(m[k]);
        }
        // Here |h| < 2^23 per limb and r20 < 2^27: each sum of six products
        // stays below 2^53.
        double d[kLimbs];
        for (int k = 0; k < kLimbs; ++k) {
            double acc = 0;
            for (int i = 0; i <= k; ++i) {
                acc += h[i] * st.r[k - i];
            }
            for (int i = k + 1; i < kLimbs; ++i) {
                acc += h[i] * st.r20[kLimbs + k - i];
            }
            d[k] = acc;
        }
        for (int k = 0; k < kLimbs - 1; ++k) {
            const double hi = high22(d[k]);
            d[k] -= hi;
            d[k + 1] += hi * kTwoMinus22;
        }
        const double top = high20(d[5]);
        d[5] -= top;
        d[0] += 5.0 * (top * kTwoMinus20);  // 2^130 == 5
        const double hi = high22(d[0]);
        d[0] -= hi;
        d[1] += hi * kTwoMinus22;
        for (int k = 0; k < kLimbs; ++k) {
            h[k] = d[k];
        }
        in += 16;
        len -= 16;
    }
    for (int k = 0; k < kLimbs; ++k) {
        st.h[k] = h[k];
    }
}

void poly1305_emit_fpu(void *state, unsigned char mac[16], const uint32_t nonce[4]) {
    const FpuState &st = *std::launder(static_cast<const FpuState *>(state));
    // Signed limbs, |limb| < 2^23, value |h| < 2^131.  Adding 4p = 2^132 - 20
    // makes it positive without changing it modulo p; floor carries then
    // leave limbs 0-4 in [0, 2^22) and a positive top limb below 2^24.
    int64_t limb[kLimbs];
    for (int k = 0; k < kLimbs; ++k) {
        limb[k] = static_cast<int64_t>(st.h[k]);
    }
    limb[0] -= 20;
    limb[5] += int64_t{1} << 22;
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < kLimbs - 1; ++k) {
            const int64_t c = limb[k] >> 22;  // floor
            limb[k] -= c * (int64_t{1} << 22);
            limb[k + 1] += c;
        }
    }
    uint32_t h[5] = {};
    for (int k = 0; k < kLimbs; ++k) {
        const int shift = 22 * k;
        uint64_t v = static_cast<uint64_t>(limb[k]) << (shift % 32);  // below 2^56
        uint64_t carry = 0;
        for (int i = shift / 32; i < 5; ++i) {
            const uint64_t s = uint64_t(h[i]) + (v & 0xffffffffu) + carry;
            h[i] = static_cast<uint32_t>(s);
            carry = s >> 32;
            v >>= 32;
        }
    }
    poly1305_detail::finish(h, mac, nonce);
}

}  // namespace kvrl
