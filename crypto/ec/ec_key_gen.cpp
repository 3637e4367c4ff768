// EC key generation and the key checks: the public point (finite, inside
// the field, on the curve, of the group's order), the private scalar's
// range and the pair.
#include "internal/ec_key.h"

#include <kovrel/err.h>

#include "ec_local.h"
#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/owned.h"

namespace {

using kvrl::ec::PointHolder;

// The draw of a private scalar: uniform in [0, bound), redrawn while it is
// 0, with no limit on the redraws, so uniform in 1..bound-1.  The range
// draw is the constant-time form of the private range draw (only its
// in-range verdicts are made public) and the zero test is a mask; a
// rejected draw tells nothing of the one kept.
[[nodiscard]] bool draw_scalar(BIGNUM *d, const BIGNUM *bound, BN_CTX *ctx) {
    BN_set_flags(d, BN_FLG_CONSTTIME);
    for (;;) {
        if (!kvrl_bn_priv_rand_range_fixed_top(d, bound, 0, ctx)) {
            return false;
        }
        if (kvrl::ct::declassify(kvrl_bn_is_word_fixed_top(d, 0)) == 0) {
            break;
        }
    }
    bn_correct_top_consttime(d);
    d->top = kvrl::ct::declassify(d->top);
    return true;
}

// The point q set to d x G.
[[nodiscard]] bool public_of(const EC_GROUP *group, EC_POINT *q, const BIGNUM *d, BN_CTX *ctx) {
    return EC_POINT_mul(group, q, d, nullptr, nullptr, ctx) == 1;
}

// The generation proper, into the key's own objects or new ones; on failure
// the caller clears what the key holds.
[[nodiscard]] bool generate(EC_KEY *key, BN_CTX *ctx) {
    const EC_GROUP *group = key->curve_group;
    const BIGNUM *order = group->order;
    if (order == nullptr) {
        return false;
    }
    kvrl::own::SecretBn bound(BN_dup(order));
    if (bound == nullptr) {
        return false;
    }
    if ((key->key_flags & EC_KEY_FLAG_SM2_RANGE) != 0 && !BN_sub_word(bound.get(), 1)) {
        return false;
    }
    if (BN_cmp(bound.get(), BN_value_one()) <= 0) {
        // Cited under the slot this helper serves.
        kvrl_err_raise(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER, __FILE__, __LINE__, "ec_generate_key", nullptr);
        return false;
    }
    kvrl::own::SecretBn fresh_d(key->private_scalar == nullptr ? BN_secure_new() : nullptr);
    BIGNUM *d = key->private_scalar != nullptr ? key->private_scalar : fresh_d.get();
    if (d == nullptr || !draw_scalar(d, bound.get(), ctx)) {
        return false;
    }
    // The ladder's scalar is padded to a fixed word count: give it the room
    // the stored scalar gets.
    if (bn_wexpand(d, bn_get_top(order) + 2) == nullptr) {
        return false;
    }
    PointHolder fresh_q(key->public_point == nullptr ? EC_POINT_new(group) : nullptr, true);
    EC_POINT *q = key->public_point != nullptr ? key->public_point : fresh_q.get();
    if (q == nullptr || !public_of(group, q, d, ctx)) {
        return false;
    }
    key->private_scalar = d;
    fresh_d.release();
    key->public_point = q;
    fresh_q.release();
    ++key->dirty_count;
    return true;
}

}  // namespace

extern "C" {

int EC_KEY_generate_key(EC_KEY *key) {
    if (key == nullptr || key->curve_group == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (key->key_ops->make_key_pair == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_OPERATION_NOT_SUPPORTED);
        return 0;
    }
    const int ok = kvrl::call_app(key->key_ops->make_key_pair, key);
    if (ok == 1) {
        ++key->dirty_count;
    }
    return ok;
}

int EC_KEY_default_keygen(EC_KEY *key) {
    const EC_FIELD_METHOD *m = key->curve_group->method;
    if (m->key_generate == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    const int ok = m->key_generate(key);
    if (ok == 1) {
        ++key->dirty_count;
    }
    return ok;
}

int ec_generate_key(EC_KEY *key) {
    kvrl::own::BnCtx ctx(BN_CTX_secure_new_ex(key->lib_ctx));
    if (ctx == nullptr) {
        return 0;
    }
    if (generate(key, ctx.get())) {
        return 1;
    }
    // Never leave a half-made pair that could pass for a key.
    if (key->private_scalar != nullptr) {
        BN_clear(key->private_scalar);
    }
    if (key->public_point != nullptr) {
        EC_POINT_set_to_infinity(key->curve_group, key->public_point);
    }
    return 0;
}

int EC_KEY_compute_public_from_private(EC_KEY *key) {
    kvrl::own::BnCtx ctx(BN_CTX_secure_new_ex(key->lib_ctx));
    if (ctx == nullptr || key->public_point == nullptr || key->private_scalar == nullptr ||
        !public_of(key->curve_group, key->public_point, key->private_scalar, ctx.get())) {
        return 0;
    }
    ++key->dirty_count;
    return 1;
}

int EC_KEY_check_key(const EC_KEY *key) {
    if (key == nullptr || key->curve_group == nullptr || key->public_point == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (key->curve_group->method->key_check == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return key->curve_group->method->key_check(key);
}

int kvrl_ec_key_simple_check_key(const EC_KEY *key) {
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(key->lib_ctx));
    if (ctx == nullptr) {
        return 0;
    }
    if (!kvrl_ec_key_public_check(key, ctx.get())) {
        return 0;
    }
    if (key->private_scalar != nullptr &&
        (!kvrl_ec_key_private_check(key) || !kvrl_ec_key_pairwise_check(key, ctx.get()))) {
        return 0;
    }
    return 1;
}

int kvrl_ec_key_public_check_quick(const EC_KEY *key, BN_CTX *ctx) {
    if (key == nullptr || key->curve_group == nullptr || key->public_point == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const EC_GROUP *group = key->curve_group;
    if (EC_POINT_is_at_infinity(group, key->public_point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_POINT_AT_INFINITY);
        return 0;
    }
    kvrl::ec::Ctx own(ctx, key->lib_ctx);
    if (own.get() == nullptr) {
        return 0;
    }
    bool in_range = false;
    {
        kvrl::bn::Frame frame(own.get());
        BIGNUM *x = nullptr;
        BIGNUM *y = nullptr;
        if (frame.get(&x, &y) && EC_POINT_get_affine_coordinates(group, key->public_point, x, y, own.get())) {
            if (EC_GROUP_get_field_kind(group) == EC_FIELD_PRIME) {
                in_range = !BN_is_negative(x) && !BN_is_negative(y) && BN_cmp(x, group->field) < 0 &&
                           BN_cmp(y, group->field) < 0;
            } else {
                const int m = EC_GROUP_get_degree(group);
                in_range = BN_num_bits(x) <= m && BN_num_bits(y) <= m;
            }
        }
    }
    if (!in_range) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_COORDINATES_OUT_OF_RANGE);
        return 0;
    }
    if (EC_POINT_is_on_curve(group, key->public_point, own.get()) <= 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
        return 0;
    }
    return 1;
}

int kvrl_ec_key_public_check(const EC_KEY *key, BN_CTX *ctx) {
    if (!kvrl_ec_key_public_check_quick(key, ctx)) {
        return 0;
    }
    const EC_GROUP *group = key->curve_group;
    if (group->cofactor != nullptr && BN_is_one(group->cofactor)) {
        return 1;
    }
    PointHolder point(EC_POINT_new(group));
    if (point.get() == nullptr) {
        return 0;
    }
    if (group->order == nullptr || BN_is_zero(group->order)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
        return 0;
    }
    // A public multiplication: the windowed engine, not the ladder.
    if (!EC_POINT_mul(group, point.get(), nullptr, key->public_point, group->order, ctx)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    if (!EC_POINT_is_at_infinity(group, point.get())) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_WRONG_ORDER);
        return 0;
    }
    return 1;
}

int kvrl_ec_key_private_check(const EC_KEY *key) {
    if (key == nullptr || key->curve_group == nullptr || key->private_scalar == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const BIGNUM *order = key->curve_group->order;
    // The SM2 flag narrows generation's range, not this test.
    if (order == nullptr || !kvrl::ec::scalar_in_range(key->private_scalar, order)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
        return 0;
    }
    return 1;
}

int kvrl_ec_key_pairwise_check(const EC_KEY *key, BN_CTX *ctx) {
    if (key == nullptr || key->curve_group == nullptr || key->public_point == nullptr ||
        key->private_scalar == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    PointHolder point(EC_POINT_new(key->curve_group), true);
    if (point.get() == nullptr) {
        return 0;
    }
    if (!public_of(key->curve_group, point.get(), key->private_scalar, ctx)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return 0;
    }
    if (EC_POINT_cmp(key->curve_group, point.get(), key->public_point, ctx) != 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
        return 0;
    }
    return 1;
}

}  // extern "C"
