// The binary-field method: curves y^2 + xy = x^3 + ax^2 + b over GF(2^m)
// with the field given by a trinomial or pentanomial, on the big-number
// module's GF(2^m) arithmetic.  Points outside the ladder are affine (Z = 1,
// or Z = 0 for the point at infinity); the arithmetic is affine with one
// field division per sum.
#include "ec_local.h"

namespace kvrl::ec::binary {

namespace {

// Own contexts of this method have no library context.
class Ctx2 {
  public:
    explicit Ctx2(BN_CTX *given) noexcept : ctx_(given) {
        if (ctx_ == nullptr) {
            ctx_ = owned_ = BN_CTX_new();
        }
    }
    ~Ctx2() { BN_CTX_free(owned_); }
    Ctx2(const Ctx2 &) = delete;
    Ctx2 &operator=(const Ctx2 &) = delete;
    BN_CTX *get() const noexcept { return ctx_; }

  private:
    BN_CTX *ctx_ = nullptr;
    BN_CTX *owned_ = nullptr;
};

int words_of(const EC_GROUP *group) { return (group->poly_exponents[0] + BN_BITS2 - 1) / BN_BITS2; }

bool widen(BIGNUM *v, int words) {
    if (bn_wexpand(v, words) == nullptr) {
        return false;
    }
    kvrl_bn_zero_unused_words(v);
    return true;
}

int group_setup(EC_GROUP *group) {
    group->field = BN_new();
    group->a = BN_new();
    group->b = BN_new();
    if (group->field == nullptr || group->a == nullptr || group->b == nullptr) {
        BN_free(group->field);
        BN_free(group->a);
        BN_free(group->b);
        group->field = group->a = group->b = nullptr;
        return 0;
    }
    return 1;
}

void group_teardown(EC_GROUP *group) {
    BN_free(group->field);
    BN_free(group->a);
    BN_free(group->b);
}

void group_wipe(EC_GROUP *group) {
    BN_clear_free(group->field);
    BN_clear_free(group->a);
    BN_clear_free(group->b);
    for (int i = 0; i < 5; ++i) {
        group->poly_exponents[i] = 0;
    }
    group->poly_exponents[5] = -1;
}

int group_copy_fields(EC_GROUP *dst, const EC_GROUP *src) {
    if (BN_copy(dst->field, src->field) == nullptr || BN_copy(dst->a, src->a) == nullptr ||
        BN_copy(dst->b, src->b) == nullptr) {
        return 0;
    }
    for (int i = 0; i < 6; ++i) {
        dst->poly_exponents[i] = src->poly_exponents[i];
    }
    const int words = words_of(dst);
    return widen(dst->a, words) && widen(dst->b, words);
}

int group_set_curve(EC_GROUP *group, const BIGNUM *p, const BIGNUM *a, const BIGNUM *b, BN_CTX *) {
    if (BN_copy(group->field, p) == nullptr) {
        return 0;
    }
    const int n = BN_GF2m_poly2arr(group->field, group->poly_exponents, 6);
    if (n != 6 && n != 4) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNSUPPORTED_FIELD);
        return 0;
    }
    const int words = words_of(group);
    return BN_GF2m_mod_arr(group->a, a, group->poly_exponents) && widen(group->a, words) &&
           BN_GF2m_mod_arr(group->b, b, group->poly_exponents) && widen(group->b, words);
}

int group_get_curve(const EC_GROUP *group, BIGNUM *p, BIGNUM *a, BIGNUM *b, BN_CTX *) {
    return (p == nullptr || BN_copy(p, group->field) != nullptr) && (a == nullptr || BN_copy(a, group->a) != nullptr) &&
           (b == nullptr || BN_copy(b, group->b) != nullptr);
}

int field_degree(const EC_GROUP *group) { return BN_num_bits(group->field) - 1; }

int check_discriminant(const EC_GROUP *group, BN_CTX *ctx) {
    Ctx2 own(ctx);
    if (own.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    bn::Frame frame(own.get());
    BIGNUM *b;
    if (!frame.get(&b) || !BN_GF2m_mod_arr(b, group->b, group->poly_exponents)) {
        return 0;
    }
    return BN_is_zero(b) ? 0 : 1;
}

int point_setup(EC_POINT *point) { return prime::point_setup(point); }
void point_teardown(EC_POINT *point) { prime::point_teardown(point); }
void point_wipe(EC_POINT *point) { prime::point_wipe(point); }
int point_copy_fields(EC_POINT *dst, const EC_POINT *src) { return prime::point_copy_fields(dst, src); }
int point_to_infinity(const EC_GROUP *group, EC_POINT *point) { return prime::point_to_infinity(group, point); }
int infinity_test(const EC_GROUP *group, const EC_POINT *point) { return prime::infinity_test(group, point); }

int affine_set(const EC_GROUP *, EC_POINT *point, const BIGNUM *x, const BIGNUM *y, BN_CTX *) {
    if (x == nullptr || y == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (BN_copy(point->x, x) == nullptr || BN_copy(point->y, y) == nullptr || !BN_set_word(point->z, 1)) {
        return 0;
    }
    BN_set_negative(point->x, 0);
    BN_set_negative(point->y, 0);
    point->z_one = 1;
    return 1;
}

int affine_get(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x, BIGNUM *y, BN_CTX *) {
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

int field_mul(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    Ctx2 own(ctx);
    return own.get() != nullptr && BN_GF2m_mod_mul_arr(r, a, b, group->poly_exponents, own.get());
}

int field_sqr(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    Ctx2 own(ctx);
    return own.get() != nullptr && BN_GF2m_mod_sqr_arr(r, a, group->poly_exponents, own.get());
}

int field_div(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    Ctx2 own(ctx);
    return own.get() != nullptr && BN_GF2m_mod_div(r, a, b, group->field, own.get());
}

int field_inv(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    Ctx2 own(ctx);
    if (own.get() == nullptr) {
        return 0;
    }
    if (!BN_GF2m_mod_inv(r, a, group->field, own.get())) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CANNOT_INVERT);
        return 0;
    }
    return 1;
}

int add(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, const EC_POINT *b, BN_CTX *ctx) {
    if (EC_POINT_is_at_infinity(group, a)) {
        return EC_POINT_copy(r, b);
    }
    if (EC_POINT_is_at_infinity(group, b)) {
        return EC_POINT_copy(r, a);
    }
    Ctx2 own(ctx);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *x0, *y0, *x1, *y1, *x2, *y2, *s, *t;
    if (!frame.get(&x0, &y0, &x1, &y1, &x2, &y2, &s, &t)) {
        return 0;
    }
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
    if (BN_ucmp(x0, x1) != 0) {
        // lambda = (y0 + y1) / (x0 + x1); x2 = lambda^2 + lambda + a + x0 + x1.
        if (!BN_GF2m_add(t, x0, x1) || !BN_GF2m_add(s, y0, y1) || !field_div(group, s, s, t, ctx) ||
            !field_sqr(group, x2, s, ctx) || !BN_GF2m_add(x2, x2, group->a) || !BN_GF2m_add(x2, x2, s) ||
            !BN_GF2m_add(x2, x2, t)) {
            return 0;
        }
    } else {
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
    return EC_POINT_set_affine_coordinates(group, r, x2, y2, ctx);
}

int dbl(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, BN_CTX *ctx) { return add(group, r, a, a, ctx); }

int invert(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx) {
    if (EC_POINT_is_at_infinity(group, point) || BN_is_zero(point->y)) {
        return 1;
    }
    if (group->method->point_normalise == nullptr || !group->method->point_normalise(group, point, ctx)) {
        return 0;
    }
    return BN_GF2m_add(point->y, point->x, point->y);
}

int is_on_curve(const EC_GROUP *group, const EC_POINT *point, BN_CTX *ctx) {
    if (EC_POINT_is_at_infinity(group, point)) {
        return 1;
    }
    if (!point->z_one) {
        return -1;
    }
    Ctx2 own(ctx);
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
    return BN_is_zero(lh) ? 1 : 0;
}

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
    Ctx2 own(ctx);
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

int make_affine(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx) {
    if (point->z_one || EC_POINT_is_at_infinity(group, point)) {
        return 1;
    }
    Ctx2 own(ctx);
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

int points_make_affine(const EC_GROUP *group, size_t num, EC_POINT *points[], BN_CTX *ctx) {
    for (size_t i = 0; i < num; ++i) {
        if (!group->method->point_normalise(group, points[i], ctx)) {
            return 0;
        }
    }
    return 1;
}

constexpr EC_FIELD_METHOD kBinary = {
    .method_flags = EC_METHOD_FLAG_BUILTIN_OCTETS,
    .field_kind = EC_FIELD_CHARACTERISTIC_TWO,
    .group_setup = group_setup,
    .group_teardown = group_teardown,
    .group_wipe = group_wipe,
    .group_copy_fields = group_copy_fields,
    .curve_set = group_set_curve,
    .curve_get = group_get_curve,
    .field_degree = field_degree,
    .order_bit_length = kvrl::ec::order_bit_length,
    .discriminant_check = check_discriminant,
    .point_setup = point_setup,
    .point_teardown = point_teardown,
    .point_wipe = point_wipe,
    .point_copy_fields = point_copy_fields,
    .point_to_infinity = point_to_infinity,
    .affine_set = affine_set,
    .affine_get = affine_get,
    .compressed_set = nullptr,
    .point_encode = nullptr,
    .point_decode = nullptr,
    .point_sum = add,
    .point_double = dbl,
    .point_negate = invert,
    .infinity_test = infinity_test,
    .on_curve_test = is_on_curve,
    .point_compare = cmp,
    .point_normalise = make_affine,
    .points_normalise = points_make_affine,
    .multi_scalar_mul = points_mul,
    .generator_precompute = nullptr,
    .generator_precompute_test = nullptr,
    .fe_mul = field_mul,
    .fe_sqr = field_sqr,
    .fe_div = field_div,
    .fe_inv = field_inv,
    .fe_to_internal = nullptr,
    .fe_from_internal = nullptr,
    .fe_one = nullptr,
    .private_to_octets = nullptr,
    .private_from_octets = nullptr,
    .private_set = nullptr,
    .key_generate = nullptr,
    .key_check = nullptr,
    .public_from_private = nullptr,
    .key_copy_extra = nullptr,
    .key_release_extra = nullptr,
    .ecdh_secret = nullptr,
    .ecdsa_prepare = nullptr,
    .ecdsa_sign = nullptr,
    .ecdsa_verify = nullptr,
    .order_inverse = nullptr,
    .coordinates_blind = nullptr,
    .ladder_begin = ladder_pre,
    .ladder_round = ladder_step,
    .ladder_finish = ladder_post,
    .group_full_setup = nullptr,
};

}  // namespace

}  // namespace kvrl::ec::binary

extern "C" {

const EC_FIELD_METHOD *kvrl_ec_binary_method_get(void) { return &kvrl::ec::binary::kBinary; }

}  // extern "C"
