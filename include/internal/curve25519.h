// Curve25519: the field GF(2^255 - 19) in ten signed limbs of 25.5 bits,
// the edwards25519 group with its base-point tables, X25519 (RFC 7748) and
// Ed25519, Ed25519ctx and Ed25519ph (RFC 8032 section 5.1).
//
// Everything below the kvrl_ functions is pure computation on caller-owned
// storage: no allocation, no errors.  Every field and point operation may
// be given one element as output and input.  Encodings are little-endian,
// read and written byte by byte.
#pragma once

#include <kovrel/core.h>

#include <cstddef>
#include <cstdint>

namespace kvrl::curve25519 {

// A field element: ten signed limbs of radix 2^25.5: limb i holds bits
// from ceil(25.5 i) on, even limbs 26 bits wide, odd limbs 25; every
// product an exact signed 32 x 32 -> 64-bit product.  Limbs are signed and
// the value need not be below p; only fe25519_to_bytes gives the canonical
// value.  An element out of a carrying operation (from_bytes, mul, sqr,
// sqr_double, mul_121666) is "carried": |limb| <= 2^25 for even limbs,
// 2^24 for odd ones, give or take one small carry.  mul and sqr take sums
// and differences of up to three carried elements unreduced.
struct fe25519_25 {
    int32_t v[10];
};
using fe25519 = fe25519_25;

// CT: none of the field operations branches on or indexes by a value.
void fe25519_from_bytes(fe25519_25 &h, const uint8_t s[32]) noexcept;  // bit 255 ignored
void fe25519_to_bytes(uint8_t s[32], const fe25519_25 &h) noexcept;    // canonical
void fe25519_mul(fe25519_25 &h, const fe25519_25 &f, const fe25519_25 &g) noexcept;
void fe25519_sqr(fe25519_25 &h, const fe25519_25 &f) noexcept;
void fe25519_sqr_double(fe25519_25 &h, const fe25519_25 &f) noexcept;  // 2 f^2
void fe25519_mul_121666(fe25519_25 &h, const fe25519_25 &f) noexcept;
void fe25519_invert(fe25519_25 &out, const fe25519_25 &z) noexcept;   // z^(p-2); 0 for 0
void fe25519_pow_p58(fe25519_25 &out, const fe25519_25 &z) noexcept;  // z^((p-5)/8)
// 1 when f is not 0 mod p, else 0.
[[nodiscard]] int fe25519_is_nonzero(const fe25519_25 &f) noexcept;
// Bit 0 of the canonical encoding.
[[nodiscard]] int fe25519_is_negative(const fe25519_25 &f) noexcept;
// f = g when b is 1, unchanged when b is 0.  CT: masks only.
void fe25519_cmov(fe25519_25 &f, const fe25519_25 &g, uint32_t b) noexcept;
// f and g exchanged when b is 1.  CT: masks only.
void fe25519_cswap(fe25519_25 &f, fe25519_25 &g, uint32_t b) noexcept;

// The limb-wise operations of either form.
template <class F>
inline void fe25519_zero(F &h) noexcept {
    for (auto &x : h.v) {
        x = 0;
    }
}
template <class F>
inline void fe25519_one(F &h) noexcept {
    fe25519_zero(h);
    h.v[0] = 1;
}
template <class F>
inline void fe25519_copy(F &h, const F &f) noexcept {
    h = f;
}
template <class F>
inline void fe25519_add(F &h, const F &f, const F &g) noexcept {
    for (size_t i = 0; i < sizeof h.v / sizeof h.v[0]; ++i) {
        h.v[i] = f.v[i] + g.v[i];
    }
}
template <class F>
inline void fe25519_sub(F &h, const F &f, const F &g) noexcept {
    for (size_t i = 0; i < sizeof h.v / sizeof h.v[0]; ++i) {
        h.v[i] = f.v[i] - g.v[i];
    }
}
template <class F>
inline void fe25519_neg(F &h, const F &f) noexcept {
    for (size_t i = 0; i < sizeof h.v / sizeof h.v[0]; ++i) {
        h.v[i] = -f.v[i];
    }
}

// An affine point prepared for mixed addition, in either field form.
template <class F>
struct ed25519_precomp_of {
    F yplusx, yminusx, xy2d;
};

// Points of -x^2 + y^2 = 1 + d x^2 y^2.
struct ed25519_point_proj {  // x = X/Z, y = Y/Z
    fe25519 X, Y, Z;
};
struct ed25519_point_ext {  // as projective, T = XY/Z
    fe25519 X, Y, Z, T;
};
struct ed25519_point_completed {  // x = X/Z, y = Y/T
    fe25519 X, Y, Z, T;
};
using ed25519_point_precomp = ed25519_precomp_of<fe25519>;
struct ed25519_point_cached {  // extended, prepared for addition
    fe25519 YplusX, YminusX, Z, T2d;
};

// The read-only data (tools/gen_curve_tables.py): the curve's d, 2d and
// sqrt(-1) = 2^((p-1)/4), carried; row i entry j of the base table is
// (j + 1) 2^(8i) B; the odd multiples B, 3B, ..., 15B.
extern const fe25519 kD;
extern const fe25519 kD2;
extern const fe25519 kSqrtM1;
extern const ed25519_point_precomp ed25519_base_table[32][8];
extern const ed25519_point_precomp ed25519_base_odd_multiples[8];

void ed25519_point_add(ed25519_point_completed &r, const ed25519_point_ext &p, const ed25519_point_cached &q) noexcept;
void ed25519_point_sub(ed25519_point_completed &r, const ed25519_point_ext &p, const ed25519_point_cached &q) noexcept;
void ed25519_point_madd(ed25519_point_completed &r, const ed25519_point_ext &p,
                        const ed25519_point_precomp &q) noexcept;
void ed25519_point_msub(ed25519_point_completed &r, const ed25519_point_ext &p,
                        const ed25519_point_precomp &q) noexcept;
void ed25519_point_double(ed25519_point_completed &r, const ed25519_point_proj &p) noexcept;
void ed25519_completed_to_proj(ed25519_point_proj &r, const ed25519_point_completed &p) noexcept;
void ed25519_completed_to_ext(ed25519_point_ext &r, const ed25519_point_completed &p) noexcept;
void ed25519_ext_to_cached(ed25519_point_cached &r, const ed25519_point_ext &p) noexcept;

// The 32-byte encoding (RFC 8032 section 5.1.2).
void ed25519_point_encode(uint8_t s[32], const ed25519_point_ext &p) noexcept;
void ed25519_point_encode(uint8_t s[32], const ed25519_point_proj &p) noexcept;
// 0, or -1 when (y^2 - 1)/(d y^2 + 1) has no square root.  More lenient
// than RFC 8032 section 5.1.3: a y from p to 2^255 - 1 is taken mod p, and
// x = 0 with the sign bit set gives x = 0.  Variable time: public input only.
[[nodiscard]] int ed25519_point_decode(ed25519_point_ext &p, const uint8_t s[32]) noexcept;

// b times the base point of row `row` (0..31) of the base table:
// (|b|) 2^(8 row) B, negated for b < 0; b in -8..8.  CT: every entry of
// the row is read, whatever b is.
void ed25519_table_select(ed25519_point_precomp &t, int row, int8_t b) noexcept;
// a B for a 32-byte little-endian a with a[31] <= 127.  CT: the same
// operations for every scalar.
void ed25519_base_mul(ed25519_point_ext &h, const uint8_t a[32]) noexcept;
// a A + b B.  Variable time: public scalars and points only.
void ed25519_double_mul_vartime(ed25519_point_proj &r, const uint8_t a[32], const ed25519_point_ext &A,
                                const uint8_t b[32]) noexcept;
// The signed odd digits of a scalar below 2^255 (every non-zero digit odd,
// within -15..15; the sum of r[i] 2^i is the scalar).  Variable time.
void ed25519_sliding_digits(int8_t r[256], const uint8_t a[32]) noexcept;

// Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493.
// s[0..31] = s mod L for a 64-byte s (s[32..63] left alone).  CT.
void sc25519_reduce(uint8_t s[64]) noexcept;
// out = (a b + c) mod L for 32-byte a, b, c of any value.  CT.
void sc25519_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) noexcept;

}  // namespace kvrl::curve25519

extern "C" {

// X25519 (RFC 7748 section 5) of a 32-byte private key and a peer's
// u-coordinate (bit 255 ignored, values from p up taken mod p).  The output
// is always written; 1, or 0 when it is all zero (a point of small order).
// CT: only that verdict leaks.
int kvrl_x25519_shared_secret(uint8_t out[32], const uint8_t priv[32], const uint8_t peer[32]);
// X25519(priv, 9), through the fixed-base multiplication.  CT.
void kvrl_x25519_derive_public(uint8_t out[32], const uint8_t priv[32]);

// The public key of a 32-byte Ed25519 private key; 0 when SHA-512 cannot be
// fetched or computed.  CT: nothing of the key leaks.
int kvrl_ed25519_derive_public(KVRL_LIB_CTX *libctx, uint8_t out[32], const uint8_t priv[32], const char *propq);
// Signs the message (for Ed25519ph the 64-byte SHA-512 of it) with the
// RFC 8032 variant the flags choose: Ed25519 (0, 0, 0, no context),
// Ed25519ctx (1, 0, 1, 1..255 bytes), Ed25519ph (1, 1, 0, 0..255 bytes).
// pub must be the public key of priv; the key object checks that when it
// takes both.  1, or 0 on any failure (no error raised).
// CT: only the lengths of the message and the context leak.
int kvrl_ed25519_sign_message(uint8_t sig[64], const uint8_t *msg, size_t msg_len, const uint8_t pub[32],
                              const uint8_t priv[32], uint8_t prefix, uint8_t prehash, uint8_t context_required,
                              const uint8_t *context, size_t context_len, KVRL_LIB_CTX *libctx, const char *propq);
// 1 when sig is a valid signature of the message under pub (S < L, the key
// decodes, no cofactor), else 0.  Variable time: public data only.
int kvrl_ed25519_verify_signature(const uint8_t *msg, size_t msg_len, const uint8_t sig[64], const uint8_t pub[32],
                                  uint8_t prefix, uint8_t prehash, uint8_t context_required, const uint8_t *context,
                                  size_t context_len, KVRL_LIB_CTX *libctx, const char *propq);
// 1 when len is 32 and the bytes decode as a point, else 0.
int kvrl_ed25519_public_key_check(const uint8_t *pub, size_t len);

}  // extern "C"
