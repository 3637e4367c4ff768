// Prime-field point arithmetic on Jacobian coordinates: sum, double,
// negation, the on-curve test and comparison.  These serve public data (the
// windowed multiplication, decoded points) and branch on the z_one flags
// and on zero tests.
#include "ec_local.h"

namespace kvrl::ec::prime {

// Scales both points to the common denominator Za Zb, then works with the differences and sums of
// the scaled coordinates. Returns 1, or 0 on failure, when r may be partly written. r may be a or
// b: on the general path its coordinates are written only after the last read of the inputs they
// replace.
int add(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, const EC_POINT *b, BN_CTX *ctx) {
    if (a == b) {
        return EC_POINT_dbl(group, r, a, ctx);
    }
    if (EC_POINT_is_at_infinity(group, a)) {
        return EC_POINT_copy(r, b);
    }
    if (EC_POINT_is_at_infinity(group, b)) {
        return EC_POINT_copy(r, a);
    }
    Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    const Ops o{group, ctx};
    bool doubling = false;
    {
        bn::Frame frame(ctx);
        BIGNUM *t0, *t1, *t2, *t3, *t4, *t5, *t6;
        if (!frame.get(&t0, &t1, &t2, &t3, &t4, &t5, &t6)) {
            return 0;
        }
        // t1 = Xa Zb^2, t2 = Ya Zb^3.
        if (b->z_one) {
            if (BN_copy(t1, a->x) == nullptr || BN_copy(t2, a->y) == nullptr) {
                return 0;
            }
        } else if (!o.sqr(t0, b->z) || !o.mul(t1, a->x, t0) || !o.mul(t0, t0, b->z) || !o.mul(t2, a->y, t0)) {
            return 0;
        }
        // t3 = Xb Za^2, t4 = Yb Za^3.
        if (a->z_one) {
            if (BN_copy(t3, b->x) == nullptr || BN_copy(t4, b->y) == nullptr) {
                return 0;
            }
        } else if (!o.sqr(t0, a->z) || !o.mul(t3, b->x, t0) || !o.mul(t0, t0, a->z) || !o.mul(t4, b->y, t0)) {
            return 0;
        }
        if (!o.sub(t5, t1, t3) || !o.sub(t6, t2, t4)) {
            return 0;
        }
        // t5 = 0 means equal affine x, which leaves two cases: equal y, the same point held in two
        // objects, or opposite y, whose sum is infinity, stored as Z = 0. The general formula
        // would give Z = 0 for both, so the doubling must be split off here.
        if (BN_is_zero(t5)) {
            if (BN_is_zero(t6)) {
                doubling = true;  // a = b: double, after the frame closes
            } else {
                // a = -b.
                BN_zero(r->z);
                r->z_one = 0;
                return 1;
            }
        } else {
            if (!o.add(t1, t1, t3) || !o.add(t2, t2, t4)) {
                return 0;
            }
            if (a->z_one && b->z_one) {
                if (BN_copy(r->z, t5) == nullptr) {
                    return 0;
                }
            } else {
                // Z = Za Zb t5, with a factor known to be 1 left out.
                const BIGNUM *z;
                if (a->z_one) {
                    z = b->z;
                } else if (b->z_one) {
                    z = a->z;
                } else {
                    if (!o.mul(t0, a->z, b->z)) {
                        return 0;
                    }
                    z = t0;
                }
                if (!o.mul(r->z, z, t5)) {
                    return 0;
                }
            }
            // With the flag left set, later calls would skip Z and read X and Y as affine
            // coordinates.
            r->z_one = 0;
            // X = t6^2 - t1 t5^2.
            if (!o.sqr(t0, t6) || !o.sqr(t4, t5) || !o.mul(t3, t1, t4) || !o.sub(r->x, t0, t3)) {
                return 0;
            }
            // Y = (t1 t5^2 - 2X) t6 - t2 t5^3, halved.
            if (!o.dbl(t0, r->x) || !o.sub(t0, t3, t0) || !o.mul(t0, t0, t6) || !o.mul(t5, t4, t5) ||
                !o.mul(t1, t2, t5) || !o.sub(t0, t0, t1)) {
                return 0;
            }
            // Halving modulo the odd prime: an odd value first gets the prime added, which makes
            // it even without changing its residue. With p = 97, 5 becomes 102 and then 51, and 2
            // x 51 = 102 = 5 mod 97.
            if (BN_is_odd(t0) && !BN_add(t0, t0, group->field)) {
                return 0;
            }
            return BN_rshift1(r->y, t0);
        }
    }
    return doubling ? EC_POINT_dbl(group, r, a, ctx) : 0;
}

// Doubles through the tangent slope t1 / Z without any inversion. On y^2 = x^3 + 2x + 3 mod 97,
// the affine point (3, 6) gives t1 = 29, Z = 12, t2 = 44, X = 74 and Y = 14, which is the affine
// point (80, 10).
int dbl(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, BN_CTX *ctx) {
    if (EC_POINT_is_at_infinity(group, a)) {
        BN_zero(r->z);
        r->z_one = 0;
        return 1;
    }
    Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    const Ops o{group, ctx};
    bn::Frame frame(ctx);
    BIGNUM *t0, *t1, *t2, *t3;
    if (!frame.get(&t0, &t1, &t2, &t3)) {
        return 0;
    }
    // t1 = the slope's numerator, 3X^2 + a Z^4.
    if (a->z_one) {
        if (!o.sqr(t0, a->x) || !o.dbl(t1, t0) || !o.add(t0, t0, t1) || !o.add(t1, t0, group->a)) {
            return 0;
        }
    } else if (group->a_minus_3) {
        // For a = -3 the numerator factors as 3 (X + Z^2)(X - Z^2), one squaring and one product
        // in place of three squarings and a product.
        if (!o.sqr(t1, a->z) || !o.add(t0, a->x, t1) || !o.sub(t2, a->x, t1) || !o.mul(t1, t0, t2) || !o.dbl(t0, t1) ||
            !o.add(t1, t0, t1)) {
            return 0;
        }
    } else if (!o.sqr(t0, a->x) || !o.dbl(t1, t0) || !o.add(t0, t0, t1) || !o.sqr(t1, a->z) || !o.sqr(t1, t1) ||
               !o.mul(t1, t1, group->a) || !o.add(t1, t1, t0)) {
        return 0;
    }
    // Z = 2 Y Z.
    if (a->z_one) {
        if (BN_copy(t0, a->y) == nullptr) {
            return 0;
        }
    } else if (!o.mul(t0, a->y, a->z)) {
        return 0;
    }
    // A point with Y = 0 gets Z = 0 here, so its double comes out as infinity without a case of
    // its own. When r is a, this overwrites a's Z, which is not needed again.
    if (!o.dbl(r->z, t0)) {
        return 0;
    }
    r->z_one = 0;
    // t2 = 4 X Y^2; X = t1^2 - 2 t2.
    if (!o.sqr(t3, a->y) || !o.mul(t2, a->x, t3) || !o.shl(t2, t2, 2) || !o.dbl(t0, t2) || !o.sqr(r->x, t1) ||
        !o.sub(r->x, r->x, t0)) {
        return 0;
    }
    // Y = t1 (t2 - X) - 8 Y^4.
    return o.sqr(t0, t3) && o.shl(t3, t0, 3) && o.sub(t0, t2, r->x) && o.mul(t0, t1, t0) && o.sub(r->y, t0, t3);
}

// Negates in place as p - Y; X and Z stay. Y = 0 leaves early because p - 0 would store p itself,
// which is outside the reduced range 0 to p - 1.
int invert(const EC_GROUP *group, EC_POINT *point, BN_CTX *) {
    if (EC_POINT_is_at_infinity(group, point) || BN_is_zero(point->y)) {
        return 1;
    }
    return BN_usub(point->y, group->field, point->y);
}

// Returns 1 on the curve, 0 off it and -1 on an error, so a plain truth test would accept an
// error.
int is_on_curve(const EC_GROUP *group, const EC_POINT *point, BN_CTX *ctx) {
    if (EC_POINT_is_at_infinity(group, point)) {
        return 1;
    }
    Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return -1;
    }
    ctx = own.get();
    const Ops o{group, ctx};
    bn::Frame frame(ctx);
    BIGNUM *rh, *tmp, *z4, *z6;
    if (!frame.get(&rh, &tmp, &z4, &z6)) {
        return -1;
    }
    // Y^2 = X^3 + a X Z^4 + b Z^6.
    if (!o.sqr(rh, point->x)) {
        return -1;
    }
    if (!point->z_one) {
        if (!o.sqr(tmp, point->z) || !o.sqr(z4, tmp) || !o.mul(z6, z4, tmp)) {
            return -1;
        }
        // rh holds X^2 here; the right side is built as (X^2 + a Z^4) X + b Z^6, and a = -3 turns
        // the product by a into subtracting 3 Z^4.
        if (group->a_minus_3) {
            if (!o.dbl(tmp, z4) || !o.add(tmp, tmp, z4) || !o.sub(rh, rh, tmp)) {
                return -1;
            }
        } else if (!o.mul(tmp, z4, group->a) || !o.add(rh, rh, tmp)) {
            return -1;
        }
        if (!o.mul(rh, rh, point->x) || !o.mul(tmp, group->b, z6) || !o.add(rh, rh, tmp)) {
            return -1;
        }
    } else if (!o.add(rh, rh, group->a) || !o.mul(rh, rh, point->x) || !o.add(rh, rh, group->b)) {
        return -1;
    }
    if (!o.sqr(tmp, point->y)) {
        return -1;
    }
    return BN_ucmp(tmp, rh) == 0 ? 1 : 0;
}

// Returns 0 for the same point, 1 for different points and -1 on an error; 1 gives no ordering.
// The same point can have many X, Y, Z triples, so coordinates are compared directly only when
// both Z are 1, and are cross-multiplied otherwise.
int cmp(const EC_GROUP *group, const EC_POINT *a, const EC_POINT *b, BN_CTX *ctx) {
    if (EC_POINT_is_at_infinity(group, a)) {
        return EC_POINT_is_at_infinity(group, b) ? 0 : 1;
    }
    if (EC_POINT_is_at_infinity(group, b)) {
        return 1;
    }
    if (a->z_one && b->z_one) {
        return BN_cmp(a->x, b->x) == 0 && BN_cmp(a->y, b->y) == 0 ? 0 : 1;
    }
    Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return -1;
    }
    ctx = own.get();
    const Ops o{group, ctx};
    bn::Frame frame(ctx);
    BIGNUM *t1, *t2, *zb, *za;
    if (!frame.get(&t1, &t2, &zb, &za)) {
        return -1;
    }
    // Xa Zb^2 = Xb Za^2 and Ya Zb^3 = Yb Za^3.
    const BIGNUM *u1 = a->x;
    const BIGNUM *u2 = b->x;
    if (!b->z_one) {
        if (!o.sqr(zb, b->z) || !o.mul(t1, a->x, zb)) {
            return -1;
        }
        u1 = t1;
    }
    if (!a->z_one) {
        if (!o.sqr(za, a->z) || !o.mul(t2, b->x, za)) {
            return -1;
        }
        u2 = t2;
    }
    // Different x settles the answer before any cube of Z is computed.
    if (BN_cmp(u1, u2) != 0) {
        return 1;
    }
    u1 = a->y;
    u2 = b->y;
    if (!b->z_one) {
        // zb still holds Zb^2 from the x step, which ran under the same flag test, so one product
        // makes it Zb^3; za is treated alike below.
        if (!o.mul(zb, zb, b->z) || !o.mul(t1, a->y, zb)) {
            return -1;
        }
        u1 = t1;
    }
    if (!a->z_one) {
        if (!o.mul(za, za, a->z) || !o.mul(t2, b->y, za)) {
            return -1;
        }
        u2 = t2;
    }
    return BN_cmp(u1, u2) != 0 ? 1 : 0;
}

}  // namespace kvrl::ec::prime
