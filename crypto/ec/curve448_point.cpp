// Points of the internal curve -x^2 + y^2 = 1 + d' x^2 y^2, d' = -39082,
// which is 4-isogenous to edwards448 (x^2 + y^2 = 1 - 39081 x^2 y^2): the
// group law in extended coordinates (Hisil, Wong, Carter and Dawson, for
// a = -1), the niels forms, and the maps to and from the Ed448 and X448
// encodings (the isogeny and its dual, so that decoding and encoding again
// multiplies by 4).
//
// CT: the formulas and the encodings; the Ed448 decoding is written with
// masks too, though it only sees public bytes.
#include "internal/curve448.h"

#include "internal/ct.h"
#include "internal/mem.h"

namespace kvrl::curve448 {
namespace {

constexpr uint32_t kD = 39082;  // -d'
constexpr fe448 kTwo = {{2}};

// The shared part of niels addition and subtraction: (qa, qb) are the
// operand's (y - x)/2 and (y + x)/2, exchanged for a subtraction.
void add_niels_core(pt448 &p, const fe448 &qa, const fe448 &qb, const fe448 &qc, bool subtract,
                    bool before_double) noexcept {
    fe448 A, B, K, H, E, F, G;
    fe448_sub(B, p.y, p.x);
    fe448_mul(A, qa, B);
    fe448_add(B, p.x, p.y);
    fe448_mul(B, qb, B);
    fe448_mul(K, qc, p.t);
    fe448_add(H, A, B);
    fe448_sub(E, B, A);
    if (subtract) {
        fe448_add(F, p.z, K);
        fe448_sub(G, p.z, K);
    } else {
        fe448_sub(F, p.z, K);
        fe448_add(G, p.z, K);
    }
    fe448_mul(p.z, G, F);
    fe448_mul(p.x, F, E);
    fe448_mul(p.y, G, H);
    if (!before_double) {
        fe448_mul(p.t, E, H);
    }
}

}  // namespace

void pt448_double(pt448 &out, const pt448 &p, bool before_double) noexcept {
    fe448 a, b, c, d, t, zz;
    fe448_sqr(c, p.x);
    fe448_sqr(a, p.y);
    fe448_add(d, c, a);
    fe448_add(t, p.x, p.y);
    fe448_sqr(t, t);
    fe448_sub_biased(b, t, d, 3);  // 2xy
    fe448_weak_reduce(b);
    fe448_sub(t, a, c);  // y^2 - x^2
    // For a = -1 the denominator of y is 2 + x^2 - y^2, so the factor is
    // 2z^2 - t.  RFC 8032 section 5.2.4's 2 - x^2 - y^2 (2z^2 - d) is the
    // a = 1 form and would take the point off this curve.
    fe448_sqr(zz, p.z);
    fe448_add(zz, zz, zz);
    fe448_sub_biased(a, zz, t, 4);  // 2z^2 - (y^2 - x^2)
    fe448_weak_reduce(a);
    fe448_mul(out.x, a, b);
    fe448_mul(out.z, t, a);
    fe448_mul(out.y, t, d);
    if (!before_double) {
        fe448_mul(out.t, b, d);
    }
}

void pt448_add_niels(pt448 &p, const pt448_niels &q, bool before_double) noexcept {
    add_niels_core(p, q.a, q.b, q.c, false, before_double);
}

void pt448_sub_niels(pt448 &p, const pt448_niels &q, bool before_double) noexcept {
    add_niels_core(p, q.b, q.a, q.c, true, before_double);
}

void pt448_add_pniels(pt448 &p, const pt448_pniels &q, bool before_double) noexcept {
    fe448_mul(p.z, p.z, q.z);
    pt448_add_niels(p, q.n, before_double);
}

void pt448_sub_pniels(pt448 &p, const pt448_pniels &q, bool before_double) noexcept {
    fe448_mul(p.z, p.z, q.z);
    pt448_sub_niels(p, q.n, before_double);
}

void pt448_to_pniels(pt448_pniels &out, const pt448 &p) noexcept {
    fe448_sub(out.n.a, p.y, p.x);
    fe448_add(out.n.b, p.x, p.y);
    fe448_mul_word(out.n.c, p.t, 2 * kD);
    fe448_neg(out.n.c, out.n.c);
    fe448_add(out.z, p.z, p.z);
}

void pt448_from_pniels(pt448 &out, const pt448_pniels &q) noexcept {
    fe448 e, h;
    fe448_sub(e, q.n.b, q.n.a);
    fe448_add(h, q.n.b, q.n.a);
    fe448_mul(out.x, q.z, e);
    fe448_mul(out.y, q.z, h);
    fe448_sqr(out.z, q.z);
    fe448_mul(out.t, e, h);
}

void pt448_from_niels(pt448 &out, const pt448_niels &q) noexcept {
    fe448_sub(out.x, q.b, q.a);
    fe448_add(out.y, q.b, q.a);
    out.z = kOne;
    fe448_mul(out.t, out.x, out.y);
}

void pt448_to_niels(pt448_niels &out, const pt448 &p) noexcept {
    fe448 zi, x, y, half;
    fe448_invert(zi, p.z);
    fe448_mul(x, p.x, zi);
    fe448_mul(y, p.y, zi);
    fe448_invert(half, kTwo);
    fe448_sub(out.a, y, x);
    fe448_mul(out.a, out.a, half);
    fe448_add(out.b, y, x);
    fe448_mul(out.b, out.b, half);
    fe448_mul(out.c, x, y);
    fe448_mul_word(out.c, out.c, kD);
    fe448_neg(out.c, out.c);
    fe448_canonical(out.a);
    fe448_canonical(out.b);
    fe448_canonical(out.c);
}

void pt448_identity(pt448 &p) noexcept {
    p.x = kZero;
    p.y = kOne;
    p.z = kOne;
    p.t = kZero;
}

mask_t pt448_equal(const pt448 &p, const pt448 &q) noexcept {
    fe448 a, b;
    fe448_mul(a, p.y, q.x);
    fe448_mul(b, q.y, p.x);
    return fe448_equal(a, b);
}

mask_t pt448_valid(const pt448 &p) noexcept {
    fe448 a, b, c;
    fe448_mul(a, p.x, p.y);
    fe448_mul(b, p.z, p.t);
    mask_t ok = fe448_equal(a, b);
    fe448_sqr(a, p.x);
    fe448_sqr(b, p.y);
    fe448_sub(a, b, a);  // y^2 - x^2
    fe448_sqr(b, p.t);
    fe448_mul_word(c, b, kD);
    fe448_sqr(b, p.z);
    fe448_sub(b, b, c);  // z^2 - 39082 t^2
    ok &= fe448_equal(a, b);
    ok &= ~fe448_equal(p.z, kZero);
    return ok;
}

void pt448_wipe(pt448 &p) noexcept { KOVREL_mem_wipe(&p, sizeof p); }

void pt448_to_ed448_bytes(uint8_t out[57], const pt448 &p) noexcept {
    // The dual isogeny: (x, y) -> (2xy / (x^2 + y^2), (y^2 - x^2) / (2 - y^2 + x^2)).
    Wiped<fe448[8]> w;
    fe448 &u = w.v[0], &v = w.v[1], &s = w.v[2], &r = w.v[3], &q = w.v[4], &A = w.v[5], &B = w.v[6], &D = w.v[7];
    fe448_sqr(u, p.x);
    fe448_sqr(v, p.y);
    fe448_add(s, u, v);  // w = x^2 + y^2
    fe448_add(r, p.x, p.y);
    fe448_sqr(r, r);
    fe448_sub(r, r, s);  // 2xy
    fe448_sub(q, v, u);  // y^2 - x^2
    fe448_sqr(v, p.z);
    fe448_add(v, v, v);
    fe448_sub(v, v, q);  // 2z^2 - q
    fe448_mul(A, v, r);
    fe448_mul(B, q, s);
    fe448_mul(D, s, v);
    fe448_invert(D, D);
    fe448_mul(A, A, D);  // x'
    fe448_mul(B, B, D);  // y'
    fe448_to_bytes(out, B);
    out[56] = static_cast<uint8_t>(fe448_low_bit(A) & 0x80);
}

mask_t pt448_from_ed448_bytes(pt448 &out, const uint8_t in[57]) noexcept {
    using Mask = ct::Mask<uint32_t>;
    Wiped<fe448[8]> w;
    fe448 &x = w.v[0], &y = w.v[1], &y2 = w.v[2], &num = w.v[3], &den = w.v[4], &r = w.v[5], &c = w.v[6], &d = w.v[7];
    const mask_t sign = Mask::from_bit(uint32_t(in[56]) >> 7).value();
    mask_t ok = Mask::is_zero(in[56] & 0x7Fu).value();
    ok &= fe448_from_bytes(y, in, true, 0);
    // x^2 = (1 - y^2) / (1 + 39081 y^2) (RFC 8032 section 5.2.3).
    fe448_sqr(y2, y);
    fe448_sub(num, kOne, y2);
    fe448_mul_word(den, y2, kD - 1);
    fe448_sub(den, kZero, den);
    fe448_sub(den, kOne, den);
    fe448_mul(r, num, den);
    ok &= fe448_inv_sqrt(r, r);
    fe448_mul(x, num, r);
    fe448_neg(r, x);
    fe448_cond_copy(x, r, fe448_low_bit(x) ^ sign);
    // The isogeny to the internal curve, written like a doubling.
    fe448_sqr(c, x);
    fe448_add(d, c, y2);  // x^2 + y^2
    fe448_add(r, x, y);
    fe448_sqr(r, r);
    fe448_sub(r, r, d);       // b = 2xy
    fe448_sub(c, y2, c);      // t = y^2 - x^2
    fe448_sub(num, kTwo, d);  // 2 - d
    fe448_mul(out.x, num, r);
    fe448_mul(out.z, c, num);
    fe448_mul(out.y, c, d);
    fe448_mul(out.t, r, d);
    return ok;
}

void pt448_to_x448_bytes(uint8_t out[56], const pt448 &p) noexcept {
    fe448 u;
    fe448_invert(u, p.x);
    fe448_mul(u, u, p.y);
    fe448_sqr(u, u);
    fe448_to_bytes(out, u);
    KOVREL_mem_wipe(&u, sizeof u);
}

}  // namespace kvrl::curve448
