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

// 1 when the first n words of a and b agree, else 0, without a branch on
// them.
unsigned same_words(const BIGNUM *a, const BIGNUM *b, int n) {
    BN_ULONG diff = 0;
    for (int i = 0; i < n; ++i) {
        diff |= a->d[i] ^ b->d[i];
    }
    return static_cast<unsigned>(kvrl::ct::Mask<BN_ULONG>::is_zero(diff).value() & 1);
}

// The draw of a private scalar, uniform in 1..bound-1.  With the
// Montgomery context of the (odd) order n: d = c x R^-1 mod n for a random
// c two words longer than n, uniform within 2^-64 (FIPS 186-5 appendix
// A.2.1's extra bits), redrawn when it is 0 (or n - 1 in SM2 mode, where
// the bound is n - 1); only those verdicts and the word count are made
// public, neither of which tells anything of a scalar that is kept.
// Constant time.  Without that context the plain range draw serves.
[[nodiscard]] bool draw_scalar(EC_KEY *key, BIGNUM *d, const BIGNUM *bound, BN_CTX *ctx) {
    const EC_GROUP *group = key->curve_group;
    const BIGNUM *n = group->order;
    kvrl::bn::Frame frame(ctx);
    BIGNUM *span = nullptr;
    BIGNUM *c = nullptr;
    if (!frame.get(&span, &c) || BN_copy(span, bound) == nullptr || !BN_sub_word(span, 1)) {
        return false;
    }
    BN_set_flags(d, BN_FLG_CONSTTIME);
    if (group->order_mont == nullptr) {
        return BN_priv_rand_range_ex(d, span, 0, ctx) && BN_add_word(d, 1);
    }
    const bool sm2 = BN_cmp(bound, n) != 0;
    const int nwords = bn_get_top(n);
    const int words = nwords + 2;
    const size_t len = sizeof(BN_ULONG) * static_cast<size_t>(words);
    BN_set_flags(c, BN_FLG_CONSTTIME);
    if (bn_wexpand(c, words) == nullptr || bn_wexpand(d, words) == nullptr || bn_wexpand(span, nwords) == nullptr ||
        !bn_set_top_fixed(span, nwords)) {
        return false;
    }
    constexpr int kTries = 64;
    bool kept = false;
    for (int i = 0; i < kTries && !kept; ++i) {
        if (kvrl_bn_rand_bytes(key->lib_ctx, 1, reinterpret_cast<unsigned char *>(c->d), len, 0) <= 0) {
            KOVREL_mem_wipe(c->d, len);
            return false;
        }
        c->top = words;
        if (!bn_from_mont_fixed_top(d, c, group->order_mont, ctx) || !bn_set_top_fixed(d, nwords)) {
            KOVREL_mem_wipe(c->d, len);
            return false;
        }
        const unsigned zero = static_cast<unsigned>(kvrl_bn_is_word_fixed_top(d, 0));
        const unsigned last = sm2 ? same_words(d, span, nwords) : 0u;
        kept = kvrl::ct::declassify(zero | last) == 0;
    }
    KOVREL_mem_wipe(c->d, len);
    if (!kept) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_TOO_MANY_RETRIES);
        return false;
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
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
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
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
        return false;
    }
    kvrl::own::SecretBn fresh_d(key->private_scalar == nullptr ? BN_secure_new() : nullptr);
    BIGNUM *d = key->private_scalar != nullptr ? key->private_scalar : fresh_d.get();
    if (d == nullptr || !draw_scalar(key, d, bound.get(), ctx)) {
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
    bool ok = order != nullptr && kvrl::ec::scalar_in_range(key->private_scalar, order);
    // SM2 signing divides by 1 + d: d = n - 1 is no SM2 key.
    if (ok && (key->key_flags & EC_KEY_FLAG_SM2_RANGE) != 0) {
        kvrl::own::SecretBn last(BN_dup(order));
        ok = last != nullptr && BN_sub_word(last.get(), 1) && BN_ucmp(key->private_scalar, last.get()) < 0;
    }
    if (!ok) {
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
