// Scalar multiplication on edwards25519: the constant-time fixed-base
// multiplication over the 256-entry base table (every secret scalar: key
// derivation, signing nonces, X25519 public values), and the variable-time
// double multiplication of verification.
#include "internal/curve25519.h"

#include "internal/ct.h"
#include "internal/mem.h"

#include <cstring>
#include <type_traits>

namespace kvrl::curve25519 {
namespace {

// An extended point is doubled as the projective point of its X, Y, Z.
void double_proj(ed25519_point_completed &r, const ed25519_point_ext &p) noexcept {
    ed25519_point_double(r, ed25519_point_proj{p.X, p.Y, p.Z});
}

// The odd multiple k B (k odd, 1..15).  Variable time.
const ed25519_point_precomp &odd_multiple(int k) noexcept { return ed25519_base_odd_multiples[k / 2]; }

}  // namespace

void ed25519_table_select(ed25519_point_precomp &t, int row, int8_t b) noexcept {
    // The sign and the magnitude without a branch: n from the sign bit, and
    // |b| = b - 2 (b AND -n) mod 256.
    const auto ub = static_cast<uint32_t>(static_cast<uint8_t>(b));
    const uint32_t n = ub >> 7;
    const uint32_t magnitude = (ub - 2 * (ub & (0u - n))) & 0xFF;
    fe25519_one(t.yplusx);
    fe25519_one(t.yminusx);
    fe25519_zero(t.xy2d);
    // Every entry of the row is read, whatever b is.
    for (uint32_t j = 1; j <= 8; ++j) {
        const uint32_t hit = ((magnitude ^ j) - 1) >> 31;
        const ed25519_point_precomp &e = ed25519_base_table[row][j - 1];
        fe25519_cmov(t.yplusx, e.yplusx, hit);
        fe25519_cmov(t.yminusx, e.yminusx, hit);
        fe25519_cmov(t.xy2d, e.xy2d, hit);
    }
    // -(x, y) = (-x, y): y + x and y - x change places and 2dxy its sign.
    Wiped<ed25519_point_precomp> minus;
    fe25519_copy(minus.v.yplusx, t.yminusx);
    fe25519_copy(minus.v.yminusx, t.yplusx);
    fe25519_neg(minus.v.xy2d, t.xy2d);
    fe25519_cmov(t.yplusx, minus.v.yplusx, n);
    fe25519_cmov(t.yminusx, minus.v.yminusx, n);
    fe25519_cmov(t.xy2d, minus.v.xy2d, n);
}

void ed25519_base_mul(ed25519_point_ext &h, const uint8_t a[32]) noexcept {
    // Sixty-four signed radix-16 digits, each in -8..7 (the last in -8..8):
    // a = sum e[i] 16^i.
    Wiped<int8_t[64]> e;
    for (int i = 0; i < 32; ++i) {
        e.v[2 * i] = static_cast<int8_t>(a[i] & 15);
        e.v[2 * i + 1] = static_cast<int8_t>(a[i] >> 4);
    }
    int carry = 0;
    for (int i = 0; i < 63; ++i) {
        int d = e.v[i] + carry;
        carry = (d + 8) >> 4;
        d -= carry * 16;
        e.v[i] = static_cast<int8_t>(d);
    }
    e.v[63] = static_cast<int8_t>(e.v[63] + carry);

    Wiped<ed25519_point_precomp> t;
    Wiped<ed25519_point_completed> r;
    // The extended identity (0, 1, 1, 0).
    fe25519_zero(h.X);
    fe25519_one(h.Y);
    fe25519_one(h.Z);
    fe25519_zero(h.T);
    // The odd digits first: row i/2 holds multiples of 256^(i/2) B, so these
    // sum to (sum e[2k+1] 256^k) B, which four doublings make 16 times
    // larger; then the even digits.  A zero digit adds the identity: the
    // same operations for every scalar.
    for (int i = 1; i < 64; i += 2) {
        ed25519_table_select(t.v, i / 2, e.v[i]);
        ed25519_point_madd(r.v, h, t.v);
        ed25519_completed_to_ext(h, r.v);
    }
    Wiped<ed25519_point_proj> s;
    double_proj(r.v, h);
    for (int k = 0; k < 3; ++k) {
        ed25519_completed_to_proj(s.v, r.v);
        ed25519_point_double(r.v, s.v);
    }
    ed25519_completed_to_ext(h, r.v);
    for (int i = 0; i < 64; i += 2) {
        ed25519_table_select(t.v, i / 2, e.v[i]);
        ed25519_point_madd(r.v, h, t.v);
        ed25519_completed_to_ext(h, r.v);
    }
}

void ed25519_sliding_digits(int8_t r[256], const uint8_t a[32]) noexcept {
    for (int i = 0; i < 256; ++i) {
        r[i] = static_cast<int8_t>(1 & (a[i >> 3] >> (i & 7)));
    }
    for (int i = 0; i < 256; ++i) {
        if (r[i] == 0) {
            continue;
        }
        for (int b = 1; b <= 6 && i + b < 256; ++b) {
            if (r[i + b] == 0) {
                continue;
            }
            const int up = r[i + b] * (1 << b);
            if (r[i] + up <= 15) {
                r[i] = static_cast<int8_t>(r[i] + up);
                r[i + b] = 0;
            } else if (r[i] - up >= -15) {
                r[i] = static_cast<int8_t>(r[i] - up);
                // Carry 2^(i+b) upward: ones become zeros up to the first zero.
                for (int k = i + b; k < 256; ++k) {
                    if (r[k] == 0) {
                        r[k] = 1;
                        break;
                    }
                    r[k] = 0;
                }
            } else {
                break;
            }
        }
    }
}

void ed25519_double_mul_vartime(ed25519_point_proj &r, const uint8_t a[32], const ed25519_point_ext &A,
                                const uint8_t b[32]) noexcept {
    // Signed odd digits up to 15 for both scalars: eight odd multiples of A
    // made here, the eight of B from the fixed table.
    int8_t aslide[256], bslide[256];
    ed25519_sliding_digits(aslide, a);
    ed25519_sliding_digits(bslide, b);

    // A, 3A, ..., 15A.
    ed25519_point_cached Ai[8];
    ed25519_point_completed t;
    ed25519_point_ext u, A2;
    ed25519_ext_to_cached(Ai[0], A);
    double_proj(t, A);
    ed25519_completed_to_ext(A2, t);
    for (int k = 0; k < 7; ++k) {
        ed25519_point_add(t, A2, Ai[k]);
        ed25519_completed_to_ext(u, t);
        ed25519_ext_to_cached(Ai[k + 1], u);
    }

    fe25519_zero(r.X);
    fe25519_one(r.Y);
    fe25519_one(r.Z);
    int i = 255;
    while (i >= 0 && aslide[i] == 0 && bslide[i] == 0) {
        --i;
    }
    for (; i >= 0; --i) {
        ed25519_point_double(t, r);
        if (aslide[i] > 0) {
            ed25519_completed_to_ext(u, t);
            ed25519_point_add(t, u, Ai[aslide[i] / 2]);
        } else if (aslide[i] < 0) {
            ed25519_completed_to_ext(u, t);
            ed25519_point_sub(t, u, Ai[-aslide[i] / 2]);
        }
        if (bslide[i] > 0) {
            ed25519_completed_to_ext(u, t);
            ed25519_point_madd(t, u, odd_multiple(bslide[i]));
        } else if (bslide[i] < 0) {
            ed25519_completed_to_ext(u, t);
            ed25519_point_msub(t, u, odd_multiple(-bslide[i]));
        }
        ed25519_completed_to_proj(r, t);
    }
}

}  // namespace kvrl::curve25519
