// Prime-field groups and points shared by both prime-field records: curve
// parameters, the discriminant, Jacobian coordinates (X, Y, Z) standing for
// (X/Z^2, Y/Z^3), affine conversion, simultaneous normalisation, and the
// simple record's field arithmetic.  Field products go through the
// record's slots so that the same code serves the plain and the
// Montgomery representation; sums, differences and small shifts modulo p
// act alike on both and use the "quick" calls directly.
#include "ec_local.h"

#include "internal/mem.h"

namespace kvrl::ec::prime {

namespace {

// Lets the shared code reach the record's slots, and so the right product for the group's
// representation.
const EC_FIELD_METHOD &meth(const EC_GROUP *g) { return *g->method; }

// The three numbers a group (p, a, b) or a point (X, Y, Z) owns: made all
// or none, freed (wiped with `wipe`), copied.
bool new_three(BIGNUM *&a, BIGNUM *&b, BIGNUM *&c) {
    a = BN_new();
    b = BN_new();
    c = BN_new();
    // Whatever was made is freed and all three pointers are nulled, so a later free of the same
    // owner does nothing.
    if (a == nullptr || b == nullptr || c == nullptr) {
        BN_free(a);
        BN_free(b);
        BN_free(c);
        a = b = c = nullptr;
        return false;
    }
    return true;
}
// The pointers come by value: the owner's fields keep their old addresses and must not be used
// afterwards. Null entries are accepted.
void free_three(BIGNUM *a, BIGNUM *b, BIGNUM *c, bool wipe) {
    for (BIGNUM *v : {a, b, c}) {
        if (wipe) {
            BN_clear_free(v);
        } else {
            BN_free(v);
        }
    }
}
// The destinations must exist already. The copy stops at the first failure, so some of them may
// then hold new values.
bool copy_three(BIGNUM *a, BIGNUM *b, BIGNUM *c, const BIGNUM *sa, const BIGNUM *sb, const BIGNUM *sc) {
    return BN_copy(a, sa) != nullptr && BN_copy(b, sb) != nullptr && BN_copy(c, sc) != nullptr;
}

}  // namespace

int group_setup(EC_GROUP *group) {
    if (!new_three(group->field, group->a, group->b)) {
        return 0;
    }
    // No curve yet, so the shortcut for a = -3 must be off.
    group->a_minus_3 = 0;
    return 1;
}

void group_teardown(EC_GROUP *group) { free_three(group->field, group->a, group->b, false); }

void group_wipe(EC_GROUP *group) { free_three(group->field, group->a, group->b, true); }

int group_copy_fields(EC_GROUP *dst, const EC_GROUP *src) {
    if (!copy_three(dst->field, dst->a, dst->b, src->field, src->a, src->b)) {
        return 0;
    }
    // The flag describes the a just copied and has to travel with it, since it selects the formula
    // used for a x.
    dst->a_minus_3 = src->a_minus_3;
    return 1;
}

// Stores p, then a and b reduced into 0 .. p - 1 and put in the record's representation. With the
// Montgomery record the context for this p must be in the group before the call, because the
// conversions below read it.
int kvrl_ec_GFp_simple_group_set_curve(EC_GROUP *group, const BIGNUM *p, const BIGNUM *a, const BIGNUM *b,
                                       BN_CTX *ctx) {
    // At least three bits and odd makes 5 the smallest p accepted. Primality is not tested here,
    // though the inversions depend on it.
    if (BN_num_bits(p) <= 2 || !BN_is_odd(p)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_FIELD);
        return 0;
    }
    Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *t;
    if (!frame.get(&t) || BN_copy(group->field, p) == nullptr) {
        return 0;
    }
    // Only the size of p was checked above; a negative sign is dropped here.
    BN_set_negative(group->field, 0);
    // The plain reduced a is kept in t, because the comparison with -3 further down cannot be made
    // on the internal form.
    if (!BN_nnmod(t, a, p, ctx)) {
        return 0;
    }
    if (meth(group).fe_to_internal != nullptr) {
        if (!meth(group).fe_to_internal(group, group->a, t, ctx)) {
            return 0;
        }
    } else if (BN_copy(group->a, t) == nullptr) {
        return 0;
    }
    if (!BN_nnmod(group->b, b, p, ctx)) {
        return 0;
    }
    if (meth(group).fe_to_internal != nullptr && !meth(group).fe_to_internal(group, group->b, group->b, ctx)) {
        return 0;
    }
    if (!BN_add_word(t, 3)) {
        return 0;
    }
    // t is now a + 3 with a below p, and equals p just when a = p - 3. With p = 23, a = 20 gives
    // 23 and sets the flag.
    group->a_minus_3 = BN_cmp(t, group->field) == 0;
    return 1;
}

// Returns plain numbers whatever the representation; any of the three outputs may be null.
int group_get_curve(const EC_GROUP *group, BIGNUM *p, BIGNUM *a, BIGNUM *b, BN_CTX *ctx) {
    if (p != nullptr && BN_copy(p, group->field) == nullptr) {
        return 0;
    }
    // p is held unconverted, so a caller who wants nothing else needs no scratch context.
    if (a == nullptr && b == nullptr) {
        return 1;
    }
    if (meth(group).fe_from_internal == nullptr) {
        return (a == nullptr || BN_copy(a, group->a) != nullptr) && (b == nullptr || BN_copy(b, group->b) != nullptr);
    }
    Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    return (a == nullptr || meth(group).fe_from_internal(group, a, group->a, own.get())) &&
           (b == nullptr || meth(group).fe_from_internal(group, b, group->b, own.get()));
}

int field_degree(const EC_GROUP *group) { return BN_num_bits(group->field); }

// Returns 1 for a usable curve and 0 both for a singular one and for a failed computation.
int kvrl_ec_GFp_simple_group_check_discriminant(const EC_GROUP *group, BN_CTX *ctx) {
    Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *a, *b, *t1, *t2, *t3;
    if (!frame.get(&a, &b, &t1, &t2, &t3)) {
        return 0;
    }
    const BIGNUM *p = group->field;
    if (meth(group).fe_from_internal != nullptr) {
        // Decoded copies are used because the arithmetic below is the ordinary modular one.
        if (!meth(group).fe_from_internal(group, a, group->a, ctx) ||
            !meth(group).fe_from_internal(group, b, group->b, ctx)) {
            return 0;
        }
    } else if (BN_copy(a, group->a) == nullptr || BN_copy(b, group->b) == nullptr) {
        return 0;
    }
    // 4a^3 + 27b^2 != 0 (mod p).
    if (BN_is_zero(a)) {
        // With a = 0 the sum is 27 b^2, which for a prime p above 3 vanishes only when b does.
        return BN_is_zero(b) ? 0 : 1;
    }
    if (BN_is_zero(b)) {
        // With b = 0 the sum is 4 a^3, and a is known to be non-zero here.
        return 1;
    }
    // The shift and the multiplication by 27 are not reduced; the final addition does that. With p
    // = 23, a = 20 and b = 2, a^3 is 19, so the sum is 76 + 108 = 184 = 8 * 23: zero, a singular
    // curve.
    if (!BN_mod_sqr(t1, a, p, ctx) || !BN_mod_mul(t2, t1, a, p, ctx) || !BN_lshift(t1, t2, 2) ||
        !BN_mod_sqr(t2, b, p, ctx) || !BN_mul_word(t2, 27) || !BN_mod_add(a, t1, t2, p, ctx)) {
        return 0;
    }
    return BN_is_zero(a) ? 0 : 1;
}

int point_setup(EC_POINT *point) {
    point->z_one = 0;
    return new_three(point->x, point->y, point->z) ? 1 : 0;
}

void point_teardown(EC_POINT *point) { free_three(point->x, point->y, point->z, false); }

void point_wipe(EC_POINT *point) {
    free_three(point->x, point->y, point->z, true);
    point->z_one = 0;
}

// The destination must have its three numbers already. z_one goes along, as it speaks about the Z
// just copied.
int point_copy_fields(EC_POINT *dst, const EC_POINT *src) {
    if (!copy_three(dst->x, dst->y, dst->z, src->x, src->y, src->z)) {
        return 0;
    }
    dst->curve_nid = src->curve_nid;
    dst->z_one = src->z_one;
    return 1;
}

// Z = 0 alone marks infinity; X and Y keep their old values and mean nothing. The flag is cleared
// because Z is no longer one.
int point_to_infinity(const EC_GROUP *, EC_POINT *point) {
    point->z_one = 0;
    BN_zero(point->z);
    return 1;
}

int infinity_test(const EC_GROUP *, const EC_POINT *point) { return BN_is_zero(point->z); }

// Affine coordinates are Jacobian ones with Z = 1. Both are required here, while the Jacobian
// setter accepts null for a coordinate to be left alone.
int kvrl_ec_GFp_simple_point_set_affine_coordinates(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x,
                                                    const BIGNUM *y, BN_CTX *ctx) {
    if (x == nullptr || y == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return EC_POINT_set_Jprojective_coordinates_GFp(group, point, x, y, BN_value_one(), ctx);
}

// Divides X by Z^2 and Y by Z^3 and returns plain numbers; x or y may be null if not wanted.
// Infinity has no affine form and is an error.
int kvrl_ec_GFp_simple_point_get_affine_coordinates(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x, BIGNUM *y,
                                                    BN_CTX *ctx) {
    if (EC_POINT_is_at_infinity(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_POINT_AT_INFINITY);
        return 0;
    }
    Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *z0, *z1, *z2, *z3;
    if (!frame.get(&z0, &z1, &z2, &z3)) {
        return 0;
    }
    const EC_FIELD_METHOD &m = meth(group);
    const bool mont = m.fe_to_internal != nullptr;
    const BIGNUM *z = point->z;
    if (m.fe_from_internal != nullptr) {
        // Z is decoded first: the test for one and the inversion both work on the plain value.
        if (!m.fe_from_internal(group, z0, point->z, ctx)) {
            return 0;
        }
        z = z0;
    }
    if (BN_is_one(z)) {
        // X and Y are the affine values already, so decoding or copying replaces the inversion.
        if (m.fe_from_internal != nullptr) {
            return (x == nullptr || m.fe_from_internal(group, x, point->x, ctx)) &&
                   (y == nullptr || m.fe_from_internal(group, y, point->y, ctx));
        }
        return (x == nullptr || BN_copy(x, point->x) != nullptr) && (y == nullptr || BN_copy(y, point->y) != nullptr);
    }
    // With p = 23 and Z = 2 this gives z1 = 12, and below z2 = 144 mod 23 = 6 and z3 = 6 * 12 mod
    // 23 = 3, the inverses of 4 and 8.
    if (!m.fe_inv(group, z1, z, ctx)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    // With the Montgomery record z1, z2 and z3 are plain numbers: a
    // Montgomery product of an internal X or Y with a plain number is the
    // plain product, so no conversion is needed.
    if (mont ? !BN_mod_sqr(z2, z1, group->field, ctx) : !m.fe_sqr(group, z2, z1, ctx)) {
        return 0;
    }
    if (x != nullptr && !m.fe_mul(group, x, point->x, z2, ctx)) {
        return 0;
    }
    if (y != nullptr) {
        // The cube is needed for y alone, so a caller asking only for x skips it.
        if (mont ? !BN_mod_mul(z3, z2, z1, group->field, ctx) : !m.fe_mul(group, z3, z2, z1, ctx)) {
            return 0;
        }
        if (!m.fe_mul(group, y, point->y, z3, ctx)) {
            return 0;
        }
    }
    return 1;
}

int kvrl_ec_GFp_simple_make_affine(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx) {
    // Infinity cannot be normalised and counts as done, which also keeps the affine getter below
    // from failing on it.
    if (point->z_one || EC_POINT_is_at_infinity(group, point)) {
        return 1;
    }
    Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *x, *y;
    if (!frame.get(&x, &y) || !EC_POINT_get_affine_coordinates(group, point, x, y, ctx) ||
        !EC_POINT_set_affine_coordinates(group, point, x, y, ctx)) {
        return 0;
    }
    // Storing a Z of one should have set the flag; later code trusts it, so its absence is an
    // error.
    if (!point->z_one) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

// Normalises many points with one inversion: running products of the Z are built, the last is
// inverted, and a backward pass splits off each 1 / Z. With p = 23 and Z = 2, 0, 3 the products
// are 2, 2, 6 and the inverse of 6 is 4; then 2 * 4 = 8 is 1/3, and 4 * 3 = 12 is 1/2. The point
// at infinity is passed over.
int kvrl_ec_GFp_simple_points_make_affine(const EC_GROUP *group, size_t num, EC_POINT *points[], BN_CTX *ctx) {
    if (num == 0) {
        return 1;
    }
    Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *tmp, *tmp_z;
    if (!frame.get(&tmp, &tmp_z)) {
        return 0;
    }
    struct Products {
        size_t n;
        BIGNUM **v;
        ~Products() {
            if (v != nullptr) {
                // The array starts zeroed and is filled in order, so the first null ends the
                // numbers made so far, even when an allocation failed midway.
                for (size_t i = 0; i < n && v[i] != nullptr; ++i) {
                    BN_clear_free(v[i]);
                }
                KVRL_FREE(v);
            }
        }
    } prod{num, static_cast<BIGNUM **>(KVRL_ZALLOC_ARRAY(num, sizeof(BIGNUM *)))};
    if (prod.v == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < num; ++i) {
        prod.v[i] = BN_new();
        if (prod.v[i] == nullptr) {
            return 0;
        }
    }
    const EC_FIELD_METHOD &m = meth(group);
    // Writes the record's own one, which is R mod p in Montgomery form and plain 1 otherwise.
    auto set_one = [&](BIGNUM *r) { return m.fe_one != nullptr ? m.fe_one(group, r, ctx) : BN_set_word(r, 1); };
    // The running products of the non-zero Z, then one inversion.
    if (BN_is_zero(points[0]->z)) {
        // Infinity counts as a factor of one; a zero here would make the whole product zero and
        // impossible to invert.
        if (!set_one(prod.v[0])) {
            return 0;
        }
    } else if (BN_copy(prod.v[0], points[0]->z) == nullptr) {
        return 0;
    }
    for (size_t i = 1; i < num; ++i) {
        if (!BN_is_zero(points[i]->z)) {
            if (!m.fe_mul(group, prod.v[i], prod.v[i - 1], points[i]->z, ctx)) {
                return 0;
            }
        } else if (BN_copy(prod.v[i], prod.v[i - 1]) == nullptr) {
            // Repeating the previous product keeps entry i - 1 valid for the backward pass.
            return 0;
        }
    }
    if (!m.fe_inv(group, tmp, prod.v[num - 1], ctx)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    if (m.fe_to_internal != nullptr) {
        // The Montgomery inversion turns R h into the plain 1 / (R h); two
        // multiplications by R give R (1 / h), the internal form of 1 / h.
        if (!m.fe_to_internal(group, tmp, tmp, ctx) || !m.fe_to_internal(group, tmp, tmp, ctx)) {
            return 0;
        }
    }
    // At the start of step i, tmp is the inverse of the product of the non-zero Z from 0 to i.
    // Times the product up to i - 1 it gives 1 / Z of point i; times that point's Z it becomes the
    // inverse for the next step. The old Z is needed for the second product, so it is overwritten
    // last.
    for (size_t i = num - 1; i > 0; --i) {
        if (!BN_is_zero(points[i]->z)) {
            if (!m.fe_mul(group, tmp_z, prod.v[i - 1], tmp, ctx) || !m.fe_mul(group, tmp, tmp, points[i]->z, ctx) ||
                BN_copy(points[i]->z, tmp_z) == nullptr) {
                return 0;
            }
        }
    }
    // All other factors have been multiplied away, so tmp is the inverse of the first Z.
    if (!BN_is_zero(points[0]->z) && BN_copy(points[0]->z, tmp) == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < num; ++i) {
        EC_POINT *p = points[i];
        if (BN_is_zero(p->z)) {
            continue;
        }
        // The Z fields hold 1 / Z at this point, so multiplying by their square and cube performs
        // the division. Z is set to one only after its last use.
        if (!m.fe_sqr(group, tmp, p->z, ctx) || !m.fe_mul(group, p->x, p->x, tmp, ctx) ||
            !m.fe_mul(group, tmp, tmp, p->z, ctx) || !m.fe_mul(group, p->y, p->y, tmp, ctx) || !set_one(p->z)) {
            return 0;
        }
        p->z_one = 1;
    }
    return 1;
}

// Also serves as the plain product for the affine conversion and the blinded inversion when the
// group uses the simple record.
int simple_field_mul(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    Ctx own(ctx, group->lib_context);
    return own.get() != nullptr && BN_mod_mul(r, a, b, group->field, own.get());
}

int simple_field_sqr(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    Ctx own(ctx, group->lib_context);
    return own.get() != nullptr && BN_mod_sqr(r, a, group->field, own.get());
}

// a^-1 = (a e)^-1 e for a random e != 0, which hides a from the timing of
// the extended Euclidean inversion.
int kvrl_ec_GFp_simple_field_inv(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    Ctx own(ctx, group->lib_context, true);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *e;
    if (!frame.get(&e)) {
        return 0;
    }
    // Drawn again on zero, since a zero factor would leave nothing to invert.
    do {
        if (!BN_priv_rand_range_ex(e, group->field, 0, ctx)) {
            return 0;
        }
    } while (BN_is_zero(e));
    // With p = 23, a = 5 and e = 3 the product is 15, its inverse 20, and 20 * 3 = 60 = 14 mod 23,
    // the inverse of 5. a is not read after this product, so r may be the same number as a.
    if (!meth(group).fe_mul(group, r, a, e, ctx)) {
        return 0;
    }
    // With p prime and e non-zero, the product has no inverse just when a is zero.
    if (BN_mod_inverse(r, r, group->field, ctx) == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CANNOT_INVERT);
        return 0;
    }
    return meth(group).fe_mul(group, r, r, e, ctx);
}

}  // namespace kvrl::ec::prime

extern "C" {

// Stores the coordinates that are given, reduced and in the record's representation; a null one
// leaves the point's old value in place.
int kvrl_ec_prime_jacobian_set(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x, const BIGNUM *y,
                               const BIGNUM *z, BN_CTX *ctx) {
    kvrl::ec::Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    const EC_FIELD_METHOD &m = *group->method;
    // Brings negative values and values of p or more into 0 .. p - 1, as the field arithmetic
    // expects.
    auto reduce = [&](BIGNUM *dst, const BIGNUM *v) { return BN_nnmod(dst, v, group->field, ctx) != 0; };
    auto set = [&](BIGNUM *dst, const BIGNUM *v) {
        return reduce(dst, v) && (m.fe_to_internal == nullptr || m.fe_to_internal(group, dst, dst, ctx));
    };
    if (x != nullptr && !set(point->x, x)) {
        return 0;
    }
    if (y != nullptr && !set(point->y, y)) {
        return 0;
    }
    if (z != nullptr) {
        if (!reduce(point->z, z)) {
            return 0;
        }
        // Tested after the reduction and before the encoding: with p = 23 a Z of 24 counts as one,
        // while the internal form of one is R mod p and would not compare equal to 1.
        const int one = BN_is_one(point->z);
        if (m.fe_to_internal != nullptr) {
            if (one && m.fe_one != nullptr) {
                // The stored one saves a conversion and gives the same value.
                if (!m.fe_one(group, point->z, ctx)) {
                    return 0;
                }
            } else if (!m.fe_to_internal(group, point->z, point->z, ctx)) {
                return 0;
            }
        }
        // Set only along with Z; a call that leaves Z alone leaves the flag as it was.
        point->z_one = one;
    }
    return 1;
}

// Hands out X, Y and Z as they stand, decoded but not divided by powers of Z, so infinity is
// returned as Z = 0 rather than refused. Outputs may be null.
int kvrl_ec_prime_jacobian_get(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x, BIGNUM *y, BIGNUM *z,
                               BN_CTX *ctx) {
    const EC_FIELD_METHOD &m = *group->method;
    if (m.fe_from_internal == nullptr) {
        return (x == nullptr || BN_copy(x, point->x) != nullptr) && (y == nullptr || BN_copy(y, point->y) != nullptr) &&
               (z == nullptr || BN_copy(z, point->z) != nullptr);
    }
    kvrl::ec::Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    return (x == nullptr || m.fe_from_internal(group, x, point->x, own.get())) &&
           (y == nullptr || m.fe_from_internal(group, y, point->y, own.get())) &&
           (z == nullptr || m.fe_from_internal(group, z, point->z, own.get()));
}

}  // extern "C"
