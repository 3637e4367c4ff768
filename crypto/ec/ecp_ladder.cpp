// The prime-field steps of the Montgomery ladder (an x-only ladder on
// y^2 = x^3 + ax + b in homogeneous (X : Z) with randomised starting
// values, and the recovery of the full affine result) and the blinding of
// a point's Jacobian coordinates.  The steps follow "Montgomery ladder
// formulas for short Weierstrass curves" (Izu and Takagi, differential
// addition with the difference point P; Brier and Joye's recovery of y).
#include "ec_local.h"

#include "internal/ct.h"
#include "internal/err.h"

namespace kvrl::ec::prime {

// A random non-zero element below p from the private generator.
static bool draw_nonzero(BIGNUM *r, const EC_GROUP *group, BN_CTX *ctx) {
    do {
        if (!BN_priv_rand_range_ex(r, group->field, 0, ctx)) {
            return false;
        }
    } while (BN_is_zero(r));
    return true;
}

}  // namespace kvrl::ec::prime

extern "C" int kvrl_ec_GFp_simple_blind_coordinates(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx) {
    kvrl::bn::Frame frame(ctx);
    BIGNUM *lambda, *t;
    if (!frame.get(&lambda, &t)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    // Blinding only serves the windowed engine, whose scalars are public:
    // without random numbers (a generator not yet seeded) the point stays
    // as it is and the multiplication goes on, with the generator's errors
    // taken back off the queue.
    bool drawn;
    {
        kvrl::err::Mark mark;
        drawn = kvrl::ec::prime::draw_nonzero(lambda, group, ctx);
        mark.unwind();
    }
    if (!drawn) {
        return 1;
    }
    const kvrl::ec::prime::Ops o{group, ctx};
    // (X, Y, Z) = (lambda^2 X, lambda^3 Y, lambda Z).
    if (!o.to(lambda) || !o.mul(point->z, point->z, lambda) || !o.sqr(t, lambda) || !o.mul(point->x, point->x, t) ||
        !o.mul(t, t, lambda) || !o.mul(point->y, point->y, t)) {
        return 0;
    }
    point->z_one = 0;
    return 1;
}

namespace kvrl::ec::prime {

int ladder_pre(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx) {
    if (!p->z_one) {
        return 0;
    }
    const Ops o{group, ctx};
    const BIGNUM *x = p->x;
    // r = 2P: X = (x^2 - a)^2 - 8 b x, Z = 4 (x^3 + a x + b).
    if (!o.sqr(s->x, x) || !o.sub(r->x, s->x, group->a) || !o.sqr(r->x, r->x) || !o.mul(s->y, x, group->b) ||
        !o.shl(s->y, s->y, 3) || !o.sub(r->x, r->x, s->y) || !o.add(s->z, s->x, group->a) || !o.mul(r->z, x, s->z) ||
        !o.add(r->z, group->b, r->z) || !o.shl(r->z, r->z, 2)) {
        return 0;
    }
    // Random projective factors: r.Y for 2P, s.Z for P.
    if (!draw_nonzero(r->y, group, ctx) || !draw_nonzero(s->z, group, ctx) || !o.to(r->y) || !o.to(s->z)) {
        return 0;
    }
    if (!o.mul(r->z, r->z, r->y) || !o.mul(r->x, r->x, r->y) || !o.mul(s->x, x, s->z)) {
        return 0;
    }
    r->z_one = 0;
    s->z_one = 0;
    return 1;
}

// s = r + s (difference P), r = 2r: 35 field operations in a fixed order.
int ladder_step(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx) {
    declassify_blinded(r);
    declassify_blinded(s);
    const Ops o{group, ctx};
    bn::Frame frame(ctx);
    BIGNUM *t0, *t1, *t2, *t3, *t4, *t5, *t6;
    if (!frame.get(&t0, &t1, &t2, &t3, &t4, &t5, &t6)) {
        return 0;
    }
    const BIGNUM *a = group->a;
    const BIGNUM *b = group->b;
    return o.mul(t6, r->x, s->x) && o.mul(t0, r->z, s->z) && o.mul(t4, r->x, s->z) && o.mul(t3, r->z, s->x) &&
           o.mul(t5, a, t0) && o.add(t5, t6, t5) && o.add(t6, t3, t4) && o.mul(t5, t6, t5) && o.sqr(t0, t0) &&
           o.shl(t2, b, 2) && o.mul(t0, t2, t0) && o.dbl(t5, t5) && o.sub(t3, t4, t3) && o.sqr(s->z, t3) &&
           o.mul(t4, s->z, p->x) && o.add(t0, t0, t5) && o.sub(s->x, t0, t4) && o.sqr(t4, r->x) && o.sqr(t5, r->z) &&
           o.mul(t6, t5, a) && o.add(t1, r->x, r->z) && o.sqr(t1, t1) && o.sub(t1, t1, t4) && o.sub(t1, t1, t5) &&
           o.sub(t3, t4, t6) && o.sqr(t3, t3) && o.mul(t0, t5, t1) && o.mul(t0, t2, t0) && o.sub(r->x, t3, t0) &&
           o.add(t3, t4, t6) && o.sqr(t4, t5) && o.mul(t4, t4, t2) && o.mul(t1, t1, t3) && o.dbl(t1, t1) &&
           o.add(r->z, t4, t1);
}

// r = the affine point with x = r.X / r.Z, y recovered from s = r + P and P.
int ladder_post(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx) {
    declassify_blinded(r);
    declassify_blinded(s);
    if (BN_is_zero(r->z)) {
        return EC_POINT_set_to_infinity(group, r);
    }
    if (BN_is_zero(s->z)) {
        return EC_POINT_copy(r, p) && EC_POINT_invert(group, r, ctx);
    }
    const Ops o{group, ctx};
    bn::Frame frame(ctx);
    BIGNUM *t0, *t1, *t2, *t3, *t4, *t5, *t6;
    if (!frame.get(&t0, &t1, &t2, &t3, &t4, &t5, &t6)) {
        return 0;
    }
    const BIGNUM *x = p->x;
    const BIGNUM *y = p->y;
    const EC_FIELD_METHOD &m = *group->method;
    if (!o.dbl(t4, y) || !o.mul(t6, r->x, t4) || !o.mul(t6, s->z, t6) || !o.mul(t5, r->z, t6) || !o.dbl(t1, group->b) ||
        !o.mul(t1, s->z, t1) || !o.sqr(t3, r->z) || !o.mul(t2, t3, t1) || !o.mul(t6, r->z, group->a) ||
        !o.mul(t1, x, r->x) || !o.add(t1, t1, t6) || !o.mul(t1, s->z, t1) || !o.mul(t0, x, r->z) ||
        !o.add(t6, r->x, t0) || !o.mul(t6, t6, t1) || !o.add(t6, t6, t2) || !o.sub(t0, t0, r->x) || !o.sqr(t0, t0) ||
        !o.mul(t0, t0, s->x) || !o.sub(t0, t6, t0) || !o.mul(t1, s->z, t4) || !o.mul(t1, t3, t1)) {
        return 0;
    }
    // One inversion for both coordinates, on plain numbers.  The value
    // inverted carries the ladder's random projective factors, which is
    // what protects it from the variable-time inversion.
    if (m.fe_from_internal != nullptr && !m.fe_from_internal(group, t1, t1, ctx)) {
        return 0;
    }
    ct::declassify_range(bn_get_words(t1), sizeof(BN_ULONG) * static_cast<size_t>(bn_get_dmax(t1)));
    if (!m.fe_inv(group, t1, t1, ctx) || !o.to(t1)) {
        return 0;
    }
    if (!o.mul(r->x, t5, t1) || !o.mul(r->y, t0, t1)) {
        return 0;
    }
    if (m.fe_one != nullptr ? !m.fe_one(group, r->z, ctx) : !BN_set_word(r->z, 1)) {
        return 0;
    }
    r->z_one = 1;
    return 1;
}

}  // namespace kvrl::ec::prime
