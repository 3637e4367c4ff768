// The binary-field method: curves y^2 + xy = x^3 + ax^2 + b over GF(2^m)
// with the field given by a trinomial or pentanomial, on the big-number
// module's GF(2^m) arithmetic.  Points outside the ladder are affine (Z = 1,
// or Z = 0 for the point at infinity); the arithmetic is affine with one
// field division per sum.  The number contexts this method makes for
// itself have no library context.
#include "ec_local.h"
#include "internal/ec_key.h"
#include "internal/ecdsa.h"

namespace kvrl::ec::binary {

namespace {

// Words needed for a field element of m bits, where m is the leading exponent. With 64-bit words,
// m = 163 gives (163 + 63) / 64 = 3. The exponents must be set before this is called.
int words_of(const EC_GROUP *group) { return (group->poly_exponents[0] + BN_BITS2 - 1) / BN_BITS2; }

// Makes room for the given number of words and clears those above the value in use, so that a
// short coefficient can be read at the full field width without meeting leftover memory.
bool widen(BIGNUM *v, int words) {
    if (bn_wexpand(v, words) == nullptr) {
        return false;
    }
    kvrl_bn_zero_unused_words(v);
    return true;
}

// The fields shared with the prime method are wiped there; the exponent list exists only for
// binary fields and is reset here. The -1 in the last slot keeps the list terminated.
void group_wipe(EC_GROUP *group) {
    prime::group_wipe(group);
    for (int i = 0; i < 5; ++i) {
        group->poly_exponents[i] = 0;
    }
    group->poly_exponents[5] = -1;
}

// The exponents have to be copied before words_of reads them from dst. The widening is then
// repeated for the copy, so that its a and b have the same room as those set by the curve setter.
int group_copy_fields(EC_GROUP *dst, const EC_GROUP *src) {
    if (!prime::group_copy_fields(dst, src)) {
        return 0;
    }
    for (int i = 0; i < 6; ++i) {
        dst->poly_exponents[i] = src->poly_exponents[i];
    }
    const int words = words_of(dst);
    return widen(dst->a, words) && widen(dst->b, words);
}

// Each output is optional: a null pointer skips that value, and the call fails only if a requested
// copy fails.
int group_get_curve(const EC_GROUP *group, BIGNUM *p, BIGNUM *a, BIGNUM *b, BN_CTX *) {
    return (p == nullptr || BN_copy(p, group->field) != nullptr) && (a == nullptr || BN_copy(a, group->a) != nullptr) &&
           (b == nullptr || BN_copy(b, group->b) != nullptr);
}

// The field polynomial has its top bit at position m, so it is m + 1 bits long: 164 bits for m =
// 163. Elements have at most m bits.
int field_degree(const EC_GROUP *group) { return BN_num_bits(group->field) - 1; }

// Products and squares reduce by the exponent list, which needs only a few shifts and sums for a
// sparse polynomial. Division below takes the polynomial itself, so group->field and
// poly_exponents must describe the same field.
int field_mul(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    Ctx own(ctx, nullptr);
    return own.get() != nullptr && BN_GF2m_mod_mul_arr(r, a, b, group->poly_exponents, own.get());
}

int field_sqr(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    Ctx own(ctx, nullptr);
    return own.get() != nullptr && BN_GF2m_mod_sqr_arr(r, a, group->poly_exponents, own.get());
}

int field_div(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    Ctx own(ctx, nullptr);
    return own.get() != nullptr && BN_GF2m_mod_div(r, a, b, group->field, own.get());
}

// Works on affine copies of both inputs and writes r only at the end, so r may be the same point
// as a or b. The slope is left in s by either branch, and the final formula for y2 serves both.
int add(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, const EC_POINT *b, BN_CTX *ctx) {
    if (EC_POINT_is_at_infinity(group, a)) {
        return EC_POINT_copy(r, b);
    }
    if (EC_POINT_is_at_infinity(group, b)) {
        return EC_POINT_copy(r, a);
    }
    Ctx own(ctx, nullptr);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *x0, *y0, *x1, *y1, *x2, *y2, *s, *t;
    if (!frame.get(&x0, &y0, &x1, &y1, &x2, &y2, &s, &t)) {
        return 0;
    }
    // With z_one set the stored X and Y already are the affine coordinates. Otherwise the getter
    // is asked, and its refusal fails the sum.
    if (a->z_one) {
        if (BN_copy(x0, a->x) == nullptr || BN_copy(y0, a->y) == nullptr) {
            return 0;
        }
    } else if (!EC_POINT_get_affine_coordinates(group, a, x0, y0, ctx)) {
        return 0;
    }
    if (b->z_one) {
        if (BN_copy(x1, b->x) == nullptr || BN_copy(y1, b->y) == nullptr) {
            return 0;
        }
    } else if (!EC_POINT_get_affine_coordinates(group, b, x1, y1, ctx)) {
        return 0;
    }
    // Different x values give an ordinary chord. Equal ones would make the divisor x0 + x1 zero,
    // so they are handled apart.
    if (BN_ucmp(x0, x1) != 0) {
        // lambda = (y0 + y1) / (x0 + x1); x2 = lambda^2 + lambda + a + x0 + x1.
        if (!BN_GF2m_add(t, x0, x1) || !BN_GF2m_add(s, y0, y1) || !field_div(group, s, s, t, ctx) ||
            !field_sqr(group, x2, s, ctx) || !BN_GF2m_add(x2, x2, group->a) || !BN_GF2m_add(x2, x2, s) ||
            !BN_GF2m_add(x2, x2, t)) {
            return 0;
        }
    } else {
        // The negative of (x, y) is (x, x + y). Equal x with different y therefore means opposite
        // points, and a point with x = 0 is its own negative; both sums are the point at infinity.
        // This also keeps the division by x1 below away from zero.
        if (BN_ucmp(y0, y1) != 0 || BN_is_zero(x1)) {
            return EC_POINT_set_to_infinity(group, r);
        }
        // Doubling: lambda = x1 + y1 / x1; x2 = lambda^2 + lambda + a.
        if (!field_div(group, s, y1, x1, ctx) || !BN_GF2m_add(s, s, x1) || !field_sqr(group, x2, s, ctx) ||
            !BN_GF2m_add(x2, x2, s) || !BN_GF2m_add(x2, x2, group->a)) {
            return 0;
        }
    }
    // y2 = (x1 + x2) lambda + x2 + y1.
    if (!BN_GF2m_add(y2, x1, x2) || !field_mul(group, y2, y2, s, ctx) || !BN_GF2m_add(y2, y2, x2) ||
        !BN_GF2m_add(y2, y2, y1)) {
        return 0;
    }
    // For a doubling, x1 lambda = x1^2 + y1, so the shared formula above comes down to the usual
    // y2 = x1^2 + (lambda + 1) x2.
    return EC_POINT_set_affine_coordinates(group, r, x2, y2, ctx);
}

// Passing the point twice makes both coordinates equal, which leads add to its doubling branch, or
// to infinity when x = 0.
int dbl(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, BN_CTX *ctx) { return add(group, r, a, a, ctx); }

int invert(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx) {
    if (EC_POINT_is_at_infinity(group, point) || BN_is_zero(point->y)) {
        return 1;
    }
    // The sum below holds for affine coordinates only, so Z has to be 1 before it.
    if (group->method->point_normalise == nullptr || !group->method->point_normalise(group, point, ctx)) {
        return 0;
    }
    return BN_GF2m_add(point->y, point->x, point->y);
}

// Returns 1 for a point on the curve, 0 for one that is not and -1 when no answer could be
// computed. Callers must not read the result as a plain boolean, since -1 is non-zero.
int is_on_curve(const EC_GROUP *group, const EC_POINT *point, BN_CTX *ctx) {
    if (EC_POINT_is_at_infinity(group, point)) {
        return 1;
    }
    // The equation is evaluated on X and Y as they stand, which means nothing for a point that is
    // not affine.
    if (!point->z_one) {
        return -1;
    }
    Ctx own(ctx, nullptr);
    if (own.get() == nullptr) {
        return -1;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *lh, *y2;
    if (!frame.get(&lh, &y2)) {
        return -1;
    }
    // ((x + a) x + y) x + b + y^2 = 0.
    if (!BN_GF2m_add(lh, point->x, group->a) || !field_mul(group, lh, lh, point->x, ctx) ||
        !BN_GF2m_add(lh, lh, point->y) || !field_mul(group, lh, lh, point->x, ctx) || !BN_GF2m_add(lh, lh, group->b) ||
        !field_sqr(group, y2, point->y, ctx) || !BN_GF2m_add(lh, lh, y2)) {
        return -1;
    }
    // In characteristic two subtraction is addition, so moving y^2 to the other side is just one
    // more sum, and the equation holds exactly when the total is zero.
    return BN_is_zero(lh) ? 1 : 0;
}

// Returns 0 for equal points, 1 for different ones and -1 on failure. Infinity is settled first
// because it has no affine coordinates to compare.
int cmp(const EC_GROUP *group, const EC_POINT *a, const EC_POINT *b, BN_CTX *ctx) {
    if (EC_POINT_is_at_infinity(group, a)) {
        return EC_POINT_is_at_infinity(group, b) ? 0 : 1;
    }
    if (EC_POINT_is_at_infinity(group, b)) {
        return 1;
    }
    // Two affine points need neither a context nor copies, as equal points then have equal X and
    // Y.
    if (a->z_one && b->z_one) {
        return BN_cmp(a->x, b->x) == 0 && BN_cmp(a->y, b->y) == 0 ? 0 : 1;
    }
    Ctx own(ctx, nullptr);
    if (own.get() == nullptr) {
        return -1;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *ax, *ay, *bx, *by;
    if (!frame.get(&ax, &ay, &bx, &by) || !EC_POINT_get_affine_coordinates(group, a, ax, ay, ctx) ||
        !EC_POINT_get_affine_coordinates(group, b, bx, by, ctx)) {
        return -1;
    }
    return BN_cmp(ax, bx) == 0 && BN_cmp(ay, by) == 0 ? 0 : 1;
}

// Points already affine, and infinity, are left untouched. For the rest the coordinates go through
// temporaries, and z_one is set only after all three coordinates have been stored.
int make_affine(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx) {
    if (point->z_one || EC_POINT_is_at_infinity(group, point)) {
        return 1;
    }
    Ctx own(ctx, nullptr);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *x, *y;
    if (!frame.get(&x, &y) || !EC_POINT_get_affine_coordinates(group, point, x, y, ctx) ||
        BN_copy(point->x, x) == nullptr || BN_copy(point->y, y) == nullptr || !BN_set_word(point->z, 1)) {
        return 0;
    }
    point->z_one = 1;
    return 1;
}

// Stops at the first failure; points before it stay normalised, so a failed call may leave the
// array partly converted.
int points_make_affine(const EC_GROUP *group, size_t num, EC_POINT *points[], BN_CTX *ctx) {
    for (size_t i = 0; i < num; ++i) {
        if (!group->method->point_normalise(group, points[i], ctx)) {
            return 0;
        }
    }
    return 1;
}

// Slots not set stay null (the octet slots, the generator table, the
// internal-form conversions, blinding and the ECDSA slots).
constexpr EC_FIELD_METHOD kBinary = [] {
    // Value initialisation is what makes the unset slots null. The whole table is built at compile
    // time, so it can be used during the start-up of other modules.
    EC_FIELD_METHOD m{};
    m.method_flags = EC_METHOD_FLAG_BUILTIN_OCTETS;
    m.field_kind = EC_FIELD_CHARACTERISTIC_TWO;
    m.group_setup = prime::group_setup;
    m.group_teardown = prime::group_teardown;
    m.group_wipe = group_wipe;
    m.group_copy_fields = group_copy_fields;
    m.curve_set = kvrl_ec_GF2m_simple_group_set_curve;
    m.curve_get = group_get_curve;
    m.field_degree = field_degree;
    m.order_bit_length = kvrl::ec::order_bit_length;
    m.discriminant_check = kvrl_ec_GF2m_simple_group_check_discriminant;
    m.point_setup = prime::point_setup;
    m.point_teardown = prime::point_teardown;
    m.point_wipe = prime::point_wipe;
    m.point_copy_fields = prime::point_copy_fields;
    m.point_to_infinity = prime::point_to_infinity;
    m.affine_set = kvrl_ec_GF2m_simple_point_set_affine_coordinates;
    m.affine_get = kvrl_ec_GF2m_simple_point_get_affine_coordinates;
    m.point_sum = add;
    m.point_double = dbl;
    m.point_negate = invert;
    m.infinity_test = prime::infinity_test;
    m.on_curve_test = is_on_curve;
    m.point_compare = cmp;
    m.point_normalise = make_affine;
    m.points_normalise = points_make_affine;
    m.multi_scalar_mul = ec_GF2m_simple_points_mul;
    m.fe_mul = field_mul;
    m.fe_sqr = field_sqr;
    m.fe_div = field_div;
    m.fe_inv = ec_GF2m_simple_field_inv;
    // The three ladder slots belong together: the first randomises and prepares r and s, the round
    // expects their difference to stay P, and the last recovers y from that same relation.
    // Replacing one alone breaks the result.
    m.ladder_begin = ec_GF2m_simple_ladder_pre;
    m.ladder_round = kvrl::ec::binary::ladder_step;
    m.ladder_finish = ec_GF2m_simple_ladder_post;
    m.private_to_octets = kvrl_ec_key_simple_priv2oct;
    m.private_from_octets = kvrl_ec_key_simple_oct2priv;
    m.key_generate = ec_generate_key;
    m.key_check = kvrl_ec_key_simple_check_key;
    m.public_from_private = EC_KEY_compute_public_from_private;
    m.ecdh_secret = kvrl_ecdh_simple_compute_key;
    m.ecdsa_prepare = kvrl_ecdsa_random_sign_setup;
    m.ecdsa_sign = kvrl_ecdsa_simple_sign_sig;
    m.ecdsa_verify = kvrl_ecdsa_simple_verify_sig;
    return m;
}();

}  // namespace

}  // namespace kvrl::ec::binary

extern "C" {

// Sets the field first, since reducing a and b needs its exponents. A failure part of the way
// leaves the group with the new field but without matching coefficients.
int kvrl_ec_GF2m_simple_group_set_curve(EC_GROUP *group, const BIGNUM *p, const BIGNUM *a, const BIGNUM *b, BN_CTX *) {
    if (BN_copy(group->field, p) == nullptr) {
        return 0;
    }
    // The count includes the terminating -1: a trinomial gives three exponents and 4, a
    // pentanomial five and 6. Other lengths are refused, and 6 is also all that the array holds.
    const int n = BN_GF2m_poly2arr(group->field, group->poly_exponents, 6);
    if (n != 6 && n != 4) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNSUPPORTED_FIELD);
        return 0;
    }
    const int words = kvrl::ec::binary::words_of(group);
    return BN_GF2m_mod_arr(group->a, a, group->poly_exponents) && kvrl::ec::binary::widen(group->a, words) &&
           BN_GF2m_mod_arr(group->b, b, group->poly_exponents) && kvrl::ec::binary::widen(group->b, words);
}

// For this curve form the discriminant is b itself, so the curve is singular exactly when b
// reduces to zero. A result of 0 covers both a zero b and a failed computation.
int kvrl_ec_GF2m_simple_group_check_discriminant(const EC_GROUP *group, BN_CTX *ctx) {
    kvrl::ec::Ctx own(ctx, nullptr);
    if (own.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    kvrl::bn::Frame frame(own.get());
    BIGNUM *b;
    if (!frame.get(&b) || !BN_GF2m_mod_arr(b, group->b, group->poly_exponents)) {
        return 0;
    }
    return BN_is_zero(b) ? 0 : 1;
}

// Stores the coordinates as given, without reducing them or testing the curve equation; that is
// left to the callers. Both values are required, unlike in the getter.
int kvrl_ec_GF2m_simple_point_set_affine_coordinates(const EC_GROUP *, EC_POINT *point, const BIGNUM *x,
                                                     const BIGNUM *y, BN_CTX *) {
    if (x == nullptr || y == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (BN_copy(point->x, x) == nullptr || BN_copy(point->y, y) == nullptr || !BN_set_word(point->z, 1)) {
        return 0;
    }
    // Field elements have no sign, so one carried in with the copied number is dropped; it would
    // otherwise upset comparisons with BN_cmp.
    BN_set_negative(point->x, 0);
    BN_set_negative(point->y, 0);
    point->z_one = 1;
    return 1;
}

// Either output may be null when only the other coordinate is wanted. No inversion is done: a
// finite point whose Z is not 1 is refused rather than converted, because projective values are
// turned back by the ladder's last step.
int kvrl_ec_GF2m_simple_point_get_affine_coordinates(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x, BIGNUM *y,
                                                     BN_CTX *) {
    if (EC_POINT_is_at_infinity(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_POINT_AT_INFINITY);
        return 0;
    }
    if (BN_cmp(point->z, BN_value_one()) != 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (x != nullptr) {
        if (BN_copy(x, point->x) == nullptr) {
            return 0;
        }
        BN_set_negative(x, 0);
    }
    if (y != nullptr) {
        if (BN_copy(y, point->y) == nullptr) {
            return 0;
        }
        BN_set_negative(y, 0);
    }
    return 1;
}

// Zero has no inverse and ends in EC_R_CANNOT_INVERT, as does any other failure of the inversion.
// The ladder's last step rules out a zero Z in both points before it comes here.
int ec_GF2m_simple_field_inv(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    kvrl::ec::Ctx own(ctx, nullptr);
    if (own.get() == nullptr) {
        return 0;
    }
    if (!BN_GF2m_mod_inv(r, a, group->field, own.get())) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CANNOT_INVERT);
        return 0;
    }
    return 1;
}

// The table is a static constant: callers share it and must not free it.
const EC_FIELD_METHOD *kvrl_ec_binary_method_get(void) { return &kvrl::ec::binary::kBinary; }

}  // extern "C"
