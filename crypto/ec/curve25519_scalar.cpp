// Scalars modulo L = 2^252 + 27742317777372353535851937790883648493, the
// order of the edwards25519 base point, in limbs of 21 bits held in signed
// 64-bit integers.  A limb k >= 12 stands 2^(21 (k - 12)) times 2^252, and
// 2^252 = 666643 + 470296 2^21 + 654183 2^42 - 997805 2^63 + 136657 2^84
// - 683901 2^105 (mod L): folding it adds those six digits times the limb
// into limbs k - 12 .. k - 7.
//
// CT: fixed sequences of products, folds and carries; no branch on a value.
#include "internal/curve25519.h"

#include "internal/mem.h"

namespace kvrl::curve25519 {
namespace {

constexpr int64_t kMask21 = (int64_t(1) << 21) - 1;

// Limb k of a little-endian byte string (bits 21k .. 21k + 20; the top
// limb, when `top`, takes every bit above).
int64_t limb(const uint8_t *s, int k, bool top) noexcept {
    const uint8_t *p = s + (21 * k) / 8;
    const uint64_t w = uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
    const uint64_t v = w >> ((21 * k) % 8);
    return static_cast<int64_t>(top ? v : v & kMask21);
}

inline void fold(int64_t *s, int k) noexcept {
    s[k - 12] += s[k] * 666643;
    s[k - 11] += s[k] * 470296;
    s[k - 10] += s[k] * 654183;
    s[k - 9] -= s[k] * 997805;
    s[k - 8] += s[k] * 136657;
    s[k - 7] -= s[k] * 683901;
    s[k] = 0;
}

// Rounding carry: limb i keeps a value in [-2^20, 2^20).
inline void carry_round(int64_t *s, int i) noexcept {
    const int64_t c = (s[i] + (int64_t(1) << 20)) >> 21;
    s[i + 1] += c;
    s[i] -= c * (int64_t(1) << 21);
}

// Floor carry: limb i keeps a value in [0, 2^21).
inline void carry_floor(int64_t *s, int i) noexcept {
    const int64_t c = s[i] >> 21;
    s[i + 1] += c;
    s[i] -= c * (int64_t(1) << 21);
}

// s[0..23] (21-bit limbs, the top ones may be wider) reduced mod L into 32
// bytes.  Every intermediate stays far inside 64 bits.
void reduce_limbs(uint8_t out[32], int64_t *s) noexcept {
    for (int k = 23; k >= 18; --k) {
        fold(s, k);
    }
    for (int i = 6; i <= 16; i += 2) {
        carry_round(s, i);
    }
    for (int i = 7; i <= 15; i += 2) {
        carry_round(s, i);
    }
    for (int k = 17; k >= 12; --k) {
        fold(s, k);
    }
    for (int i = 0; i <= 10; i += 2) {
        carry_round(s, i);
    }
    for (int i = 1; i <= 11; i += 2) {
        carry_round(s, i);
    }
    fold(s, 12);
    for (int i = 0; i <= 11; ++i) {
        carry_floor(s, i);
    }
    fold(s, 12);
    for (int i = 0; i <= 10; ++i) {
        carry_floor(s, i);
    }
    // Limbs 0..10 hold 21 bits each now, limb 11 the rest of a value below L.
    uint64_t acc = 0;
    int bits = 0, n = 0;
    for (int i = 0; i < 12; ++i) {
        acc |= static_cast<uint64_t>(s[i]) << bits;
        bits += 21;
        while (bits >= 8 && n < 32) {
            out[n++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    while (n < 32) {
        out[n++] = static_cast<uint8_t>(acc);
        acc >>= 8;
    }
}

}  // namespace

void sc25519_reduce(uint8_t s[64]) noexcept {
    Wiped<int64_t[24]> l;
    for (int k = 0; k < 24; ++k) {
        l.v[k] = limb(s, k, k == 23);
    }
    reduce_limbs(s, l.v);
}

void sc25519_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) noexcept {
    Wiped<int64_t[12]> al, bl;
    Wiped<int64_t[24]> w;
    int64_t *s = w.v;
    for (int k = 0; k < 12; ++k) {
        al.v[k] = limb(a, k, k == 11);
        bl.v[k] = limb(b, k, k == 11);
        s[k] = limb(c, k, k == 11);
    }
    for (int i = 0; i < 12; ++i) {
        for (int j = 0; j < 12; ++j) {
            s[i + j] += al.v[i] * bl.v[j];
        }
    }
    for (int i = 0; i <= 22; i += 2) {
        carry_round(s, i);
    }
    for (int i = 1; i <= 21; i += 2) {
        carry_round(s, i);
    }
    reduce_limbs(out, s);
}

}  // namespace kvrl::curve25519
