// The binary-field multiplication entry and the steps of its Montgomery
// ladder: the x-only ladder of López and Dahab ("Fast multiplication on
// elliptic curves over GF(2^m) without precomputation", CHES 1999) in
// projective (X : Z) with randomised starting values, and the recovery of
// the affine result.
#include "ec_local.h"

#include "internal/ct.h"

namespace kvrl::ec::binary {

namespace {

struct Ops {
    const EC_GROUP *g;
    BN_CTX *ctx;
    bool mul(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) const { return g->method->fe_mul(g, r, a, b, ctx) != 0; }
    bool sqr(BIGNUM *r, const BIGNUM *a) const { return g->method->fe_sqr(g, r, a, ctx) != 0; }
    static bool add(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) { return BN_GF2m_add(r, a, b) != 0; }
};

// A random non-zero element below 2^m from the private generator.
bool draw(BIGNUM *r, const EC_GROUP *group, BN_CTX *ctx) {
    do {
        if (!BN_priv_rand_ex(r, BN_num_bits(group->field) - 1, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, 0, ctx)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            return false;
        }
    } while (BN_is_zero(r));
    return true;
}

}  // namespace

extern "C" int ec_GF2m_simple_ladder_pre(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx) {
    if (!p->z_one) {
        return 0;
    }
    const Ops o{group, ctx};
    const BIGNUM *x = p->x;
    // s = P with factor s.Z; r = 2P (X = x^4 + b, Z = x^2) with factor r.Y.
    if (!draw(s->z, group, ctx) || !o.mul(s->x, x, s->z) || !draw(r->y, group, ctx) || !o.sqr(r->z, x) ||
        !o.sqr(r->x, r->z) || !Ops::add(r->x, r->x, group->b) || !o.mul(r->z, r->z, r->y) || !o.mul(r->x, r->x, r->y)) {
        return 0;
    }
    s->z_one = 0;
    r->z_one = 0;
    return 1;
}

// s = r + s (difference P), r = 2r: six products, five squares, three sums.
int ladder_step(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx) {
    declassify_blinded(r);
    declassify_blinded(s);
    const Ops o{group, ctx};
    return o.mul(r->y, r->z, s->x) && o.mul(s->x, r->x, s->z) && o.sqr(s->y, r->z) && o.sqr(r->z, r->x) &&
           Ops::add(s->z, r->y, s->x) && o.sqr(s->z, s->z) && o.mul(s->x, r->y, s->x) && o.mul(r->y, s->z, p->x) &&
           Ops::add(s->x, s->x, r->y) && o.sqr(r->y, r->z) && o.mul(r->z, r->z, s->y) && o.sqr(s->y, s->y) &&
           o.mul(s->y, s->y, group->b) && Ops::add(r->x, r->y, s->y);
}

extern "C" int ec_GF2m_simple_ladder_post(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx) {
    declassify_blinded(r);
    declassify_blinded(s);
    if (BN_is_zero(r->z)) {
        return EC_POINT_set_to_infinity(group, r);
    }
    if (BN_is_zero(s->z)) {
        if (!EC_POINT_copy(r, p) || !EC_POINT_invert(group, r, ctx)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            return 0;
        }
        return 1;
    }
    const Ops o{group, ctx};
    bn::Frame frame(ctx);
    BIGNUM *t0, *t1, *t2;
    if (!frame.get(&t0, &t1, &t2)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    const BIGNUM *x = p->x;
    const BIGNUM *y = p->y;
    // The value inverted carries the ladder's random projective factors.
    if (!o.mul(t0, r->z, s->z) || !o.mul(t1, x, r->z) || !Ops::add(t1, r->x, t1) || !o.mul(t2, x, s->z) ||
        !o.mul(r->z, r->x, t2) || !Ops::add(t2, t2, s->x) || !o.mul(t1, t1, t2) || !o.sqr(t2, x) ||
        !Ops::add(t2, y, t2) || !o.mul(t2, t2, t0) || !Ops::add(t1, t2, t1) || !o.mul(t2, x, t0)) {
        return 0;
    }
    ct::declassify_range(bn_get_words(t2), sizeof(BN_ULONG) * static_cast<size_t>(bn_get_dmax(t2)));
    if (!group->method->fe_inv(group, t2, t2, ctx) || !o.mul(t1, t1, t2) || !o.mul(r->x, r->z, t2) ||
        !Ops::add(t2, x, r->x) || !o.mul(t2, t2, t1) || !Ops::add(r->y, y, t2) || !BN_set_word(r->z, 1)) {
        return 0;
    }
    r->z_one = 1;
    BN_set_negative(r->x, 0);
    BN_set_negative(r->y, 0);
    return 1;
}

extern "C" int ec_GF2m_simple_points_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, size_t num,
                                         const EC_POINT *points[], const BIGNUM *scalars[], BN_CTX *ctx) {
    if (scalar == nullptr && num == 0) {
        return EC_POINT_set_to_infinity(group, r);
    }
    if (num > 1 || BN_is_zero(group->order) || BN_is_zero(group->cofactor)) {
        return kvrl_ec_wNAF_mul(group, r, scalar, num, points, scalars, ctx);
    }
    if (scalar != nullptr && num == 0) {
        return kvrl_ec_scalar_mul_ladder(group, r, scalar, nullptr, ctx);
    }
    if (scalar == nullptr && num == 1) {
        return kvrl_ec_scalar_mul_ladder(group, r, scalars[0], points[0], ctx);
    }
    // scalar x G + k x Q, as in signature verification: two ladders and a sum.
    PointHolder t(EC_POINT_new(group));
    if (t.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    return kvrl_ec_scalar_mul_ladder(group, t.get(), scalar, nullptr, ctx) &&
           kvrl_ec_scalar_mul_ladder(group, r, scalars[0], points[0], ctx) && EC_POINT_add(group, r, t.get(), r, ctx);
}

}  // namespace kvrl::ec::binary
