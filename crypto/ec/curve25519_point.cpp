// The edwards25519 group law (Hisil, Wong, Carter and Dawson, "Twisted
// Edwards curves revisited", for a = -1), the conversions between the point
// forms, and the 32-byte encoding.  Every formula is a fixed sequence of
// field operations whose sums and differences go into the next product
// uncarried.
//
// CT: the formulas and the encoding; the decoding is variable time and only
// ever sees public bytes.
#include "internal/curve25519.h"

#include <initializer_list>

namespace kvrl::curve25519 {
namespace {

// The sum and difference halves shared by the four additions: with
// (qp, qm) the operand's (y + x, y - x) forms, in that order for an
// addition and exchanged for a subtraction.
inline void add_core(ed25519_point_completed &r, const ed25519_point_ext &p, const fe25519 &qp, const fe25519 &qm,
                     const fe25519 &qt, const fe25519 &z2, bool subtract) noexcept {
    fe25519 t0;
    fe25519_add(r.X, p.Y, p.X);
    fe25519_sub(r.Y, p.Y, p.X);
    fe25519_mul(r.Z, r.X, qp);
    fe25519_mul(r.Y, r.Y, qm);
    fe25519_mul(r.T, qt, p.T);
    fe25519_add(t0, z2, z2);
    fe25519_sub(r.X, r.Z, r.Y);
    fe25519_add(r.Y, r.Z, r.Y);
    if (subtract) {
        fe25519_sub(r.Z, t0, r.T);
        fe25519_add(r.T, t0, r.T);
    } else {
        fe25519_add(r.Z, t0, r.T);
        fe25519_sub(r.T, t0, r.T);
    }
}

}  // namespace

void ed25519_point_add(ed25519_point_completed &r, const ed25519_point_ext &p, const ed25519_point_cached &q) noexcept {
    fe25519 zz;
    fe25519_mul(zz, p.Z, q.Z);
    add_core(r, p, q.YplusX, q.YminusX, q.T2d, zz, false);
}

void ed25519_point_sub(ed25519_point_completed &r, const ed25519_point_ext &p, const ed25519_point_cached &q) noexcept {
    fe25519 zz;
    fe25519_mul(zz, p.Z, q.Z);
    add_core(r, p, q.YminusX, q.YplusX, q.T2d, zz, true);
}

void ed25519_point_madd(ed25519_point_completed &r, const ed25519_point_ext &p,
                        const ed25519_point_precomp &q) noexcept {
    add_core(r, p, q.yplusx, q.yminusx, q.xy2d, p.Z, false);
}

void ed25519_point_msub(ed25519_point_completed &r, const ed25519_point_ext &p,
                        const ed25519_point_precomp &q) noexcept {
    add_core(r, p, q.yminusx, q.yplusx, q.xy2d, p.Z, true);
}

void ed25519_point_double(ed25519_point_completed &r, const ed25519_point_proj &p) noexcept {
    fe25519 t0;
    fe25519_sqr(r.X, p.X);
    fe25519_sqr(r.Z, p.Y);
    fe25519_sqr_double(r.T, p.Z);
    fe25519_add(r.Y, p.X, p.Y);
    fe25519_sqr(t0, r.Y);
    fe25519_add(r.Y, r.Z, r.X);
    fe25519_sub(r.Z, r.Z, r.X);
    fe25519_sub(r.X, t0, r.Y);
    fe25519_sub(r.T, r.T, r.Z);
}

void ed25519_completed_to_proj(ed25519_point_proj &r, const ed25519_point_completed &p) noexcept {
    fe25519_mul(r.X, p.X, p.T);
    fe25519_mul(r.Y, p.Y, p.Z);
    fe25519_mul(r.Z, p.Z, p.T);
}

void ed25519_completed_to_ext(ed25519_point_ext &r, const ed25519_point_completed &p) noexcept {
    fe25519_mul(r.X, p.X, p.T);
    fe25519_mul(r.Y, p.Y, p.Z);
    fe25519_mul(r.Z, p.Z, p.T);
    fe25519_mul(r.T, p.X, p.Y);
}

void ed25519_ext_to_cached(ed25519_point_cached &r, const ed25519_point_ext &p) noexcept {
    fe25519_add(r.YplusX, p.Y, p.X);
    fe25519_sub(r.YminusX, p.Y, p.X);
    fe25519_copy(r.Z, p.Z);
    fe25519_mul(r.T2d, p.T, kD2);
}

void ed25519_point_encode(uint8_t s[32], const ed25519_point_proj &p) noexcept {
    fe25519 zi, x, y;
    fe25519_invert(zi, p.Z);
    fe25519_mul(x, p.X, zi);
    fe25519_mul(y, p.Y, zi);
    fe25519_to_bytes(s, y);
    s[31] = static_cast<uint8_t>(s[31] ^ (fe25519_is_negative(x) << 7));
}

void ed25519_point_encode(uint8_t s[32], const ed25519_point_ext &p) noexcept {
    ed25519_point_encode(s, ed25519_point_proj{p.X, p.Y, p.Z});
}

int ed25519_point_decode(ed25519_point_ext &h, const uint8_t s[32]) noexcept {
    fe25519 u, v, v3, vxx, check;
    fe25519_from_bytes(h.Y, s);
    fe25519_one(h.Z);
    // x^2 = u / v with u = y^2 - 1, v = d y^2 + 1.
    fe25519_sqr(u, h.Y);
    fe25519_mul(v, u, kD);
    fe25519_sub(u, u, h.Z);
    fe25519_add(v, v, h.Z);
    // x = u (u v)^((p-5)/8): a root of u/v, or sqrt(-1) times one, when
    // u/v is a square (RFC 8032 section 5.1.3, step 3).
    fe25519_mul(v3, u, v);
    fe25519_pow_p58(h.X, v3);
    fe25519_mul(h.X, h.X, u);
    fe25519_sqr(vxx, h.X);
    fe25519_mul(vxx, vxx, v);
    fe25519_sub(check, vxx, u);
    if (fe25519_is_nonzero(check)) {
        fe25519_add(check, vxx, u);
        if (fe25519_is_nonzero(check)) {
            return -1;
        }
        fe25519_mul(h.X, h.X, kSqrtM1);
    }
    // The sign bit chooses between x and -x; x = 0 with the bit set stays 0.
    if (fe25519_is_negative(h.X) != (s[31] >> 7)) {
        fe25519_neg(h.X, h.X);
    }
    fe25519_mul(h.T, h.X, h.Y);
    return 0;
}

}  // namespace kvrl::curve25519

int kvrl_ed25519_public_key_check(const uint8_t *pub, size_t len) {
    kvrl::curve25519::ed25519_point_ext p;
    return len == 32 && pub != nullptr && kvrl::curve25519::ed25519_point_decode(p, pub) == 0 ? 1 : 0;
}
