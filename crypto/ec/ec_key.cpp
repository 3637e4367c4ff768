// The EC key record: creation and release, copies, the accessors, the
// setters with the record's hooks, and the private scalar as octets.
#include "internal/ec_key.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "ec_local.h"
#include "internal/bridge.h"
#include "internal/ex_data.h"
#include "internal/mem.h"

#include <limits>
#include <new>

namespace {

// The SM2 curve.
constexpr int kNidSm2 = 1172;

// Runs a hook of the key's record when it is set; `absent` when it is not.
template <class R, class... P, class... A>
R run_hook(R (*fn)(P...), R absent, A &&...args) noexcept {
    // The callers here pass 1 for `absent`, so a hook that is not set counts as one that agreed.
    return fn == nullptr ? absent : kvrl::call_app(fn, static_cast<A &&>(args)...);
}

void run_destroy(EC_KEY *key) noexcept {
    if (key->key_ops->on_destroy != nullptr) {
        kvrl::call_app(key->key_ops->on_destroy, key);
    }
}

// The group's key_release_extra, when the key has a group and the method
// the slot.
void release_extra(EC_KEY *key) noexcept {
    // Reads the method through the group, so it has to run before the group is released.
    if (key->curve_group != nullptr && key->curve_group->method->key_release_extra != nullptr) {
        key->curve_group->method->key_release_extra(key);
    }
}

void drop_private(EC_KEY *key) noexcept {
    // The scalar is wiped before its memory is returned, and the null afterwards lets the key be
    // dropped or freed again without touching the old number.
    BN_clear_free(key->private_scalar);
    key->private_scalar = nullptr;
}

// Only frees what the record owns: no hooks and no extra data. The constructor calls it directly
// for failures that come before the extra data exists; afterwards EC_KEY_release is the way out.
void free_record(EC_KEY *key) noexcept {
    EC_GROUP_release(key->curve_group);
    EC_POINT_release(key->public_point);
    BN_clear_free(key->private_scalar);
    KVRL_FREE(key->prop_query);
    // The record was built by placement new in a raw block, so the destructor is called by hand
    // before the block is wiped and freed.
    key->~EC_KEY();
    KVRL_CLEAR_FREE(key, sizeof *key);
}

bool usable_order(const EC_GROUP *group) noexcept {
    return group != nullptr && group->order != nullptr && !BN_is_zero(group->order);
}

}  // namespace

// Accepts 1 to order - 1; with order 7 that is 1 to 6. BN_ucmp compares magnitudes only, so
// without the sign test -3 would pass as 3.
bool kvrl::ec::scalar_in_range(const BIGNUM *d, const BIGNUM *order) noexcept {
    return !BN_is_negative(d) && !BN_is_zero(d) && BN_ucmp(d, order) < 0;
}

extern "C" {

// The common constructor behind the public ones. The caller gets the single reference; propq is
// cloned, so the caller's string need not outlive the call.
EC_KEY *kvrl_ec_key_new_method_int(KVRL_LIB_CTX *libctx, const char *propq) {
    void *block = KVRL_ZALLOC(sizeof(EC_KEY));
    if (block == nullptr) {
        return nullptr;
    }
    EC_KEY *key = new (block) EC_KEY{};
    key->lib_ctx = libctx;
    // Relaxed order is enough because no other thread can know the record yet.
    key->ref_count.store(1, std::memory_order_relaxed);
    if (propq != nullptr) {
        key->prop_query = KOVREL_str_clone(propq, __FILE__, __LINE__);
        if (key->prop_query == nullptr) {
            free_record(key);
            return nullptr;
        }
    }
    key->format_version = 1;
    key->key_ops = EC_KEY_OPS_get_default();
    if (!kvrl_ex_data_create_ex(libctx, CRYPTO_EX_INDEX_EC_KEY, key, &key->extra_data)) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_CRYPTO_LIB);
        free_record(key);
        return nullptr;
    }
    // The hook runs last, on a record that is otherwise complete. From here on a failure goes
    // through EC_KEY_release, which also destroys the extra data and runs on_destroy, even though
    // on_create reported failure.
    if (run_hook(key->key_ops->on_create, 1, key) == 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_INIT_FAIL);
        EC_KEY_release(key);
        return nullptr;
    }
    return key;
}

EC_KEY *EC_KEY_create(void) { return kvrl_ec_key_new_method_int(nullptr, nullptr); }

EC_KEY *EC_KEY_new_for_libctx(KVRL_LIB_CTX *libctx, const char *propq) {
    return kvrl_ec_key_new_method_int(libctx, propq);
}

// An engine cannot be honoured, so a non-null one is refused with a null result rather than
// ignored.
EC_KEY *EC_KEY_create_checked(void *engine) { return engine != nullptr ? nullptr : EC_KEY_create(); }

EC_KEY *EC_KEY_new_for_curve(KVRL_LIB_CTX *libctx, const char *propq, int nid) {
    EC_KEY *key = kvrl_ec_key_new_method_int(libctx, propq);
    if (key == nullptr) {
        return nullptr;
    }
    // The key takes over this fresh group without duplicating it. The hook sees the group already
    // installed, whereas EC_KEY_assign_group asks the hook first; a refusal here releases key and
    // group together.
    key->curve_group = EC_GROUP_new_by_curve_name_ex(libctx, propq, nid);
    if (key->curve_group == nullptr || run_hook(key->key_ops->on_set_group, 1, key, key->curve_group) == 0) {
        EC_KEY_release(key);
        return nullptr;
    }
    return key;
}

EC_KEY *EC_KEY_for_curve_nid(int nid) { return EC_KEY_new_for_curve(nullptr, nullptr, nid); }

// The result is 1 when the count is at least 2 afterwards, which holds whenever the caller already
// owned a reference.
int EC_KEY_add_ref(EC_KEY *key) { return key->ref_count.fetch_add(1, std::memory_order_relaxed) + 1 > 1 ? 1 : 0; }

void EC_KEY_release(EC_KEY *key) {
    // Only the call that takes the count from 1 to 0 goes on. The acquire-release order makes
    // writes by threads that dropped their references earlier visible to the one that tears the
    // key down.
    if (key == nullptr || key->ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) {
        return;
    }
    // The hooks and the extra data come first because they are handed the key itself, with its
    // group, point and scalar still in place.
    run_destroy(key);
    release_extra(key);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_EC_KEY, key, &key->extra_data);
    free_record(key);
}

// Overwrites dst part by part and returns it, or null on failure. There is no rollback: after a
// failure dst may hold a mix of new and old parts.
EC_KEY *EC_KEY_copy(EC_KEY *dst, const EC_KEY *src) {
    if (dst == nullptr || src == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // State kept by the old operations or the old method must be released while dst still has its
    // former key_ops and group.
    if (dst->key_ops != src->key_ops) {
        run_destroy(dst);
        release_extra(dst);
    }
    dst->lib_ctx = src->lib_ctx;
    // Without a source group the destination keeps its own. Otherwise the group is made anew with
    // the source's method, so the contents are copied between groups of one method.
    if (src->curve_group != nullptr) {
        EC_GROUP_release(dst->curve_group);
        dst->curve_group = kvrl_ec_group_new_ex(src->lib_ctx, src->prop_query, src->curve_group->method);
        if (dst->curve_group == nullptr || !EC_GROUP_copy(dst->curve_group, src->curve_group)) {
            return nullptr;
        }
    }
    // A part the source lacks does not survive from the destination's old
    // key: a scalar left beside a new group or point would make a pair that
    // belongs together with nothing.
    EC_POINT_release(dst->public_point);
    dst->public_point = nullptr;
    if (src->public_point != nullptr && src->curve_group != nullptr) {
        dst->public_point = EC_POINT_duplicate(src->public_point, src->curve_group);
        if (dst->public_point == nullptr) {
            return nullptr;
        }
    }
    if (src->private_scalar == nullptr) {
        drop_private(dst);
    } else {
        if (dst->private_scalar == nullptr) {
            dst->private_scalar = BN_new();
        }
        if (dst->private_scalar == nullptr || BN_copy(dst->private_scalar, src->private_scalar) == nullptr) {
            return nullptr;
        }
        // The flag is set on the destination's number itself, so that later arithmetic on the
        // scalar takes the constant-time paths.
        BN_set_flags(dst->private_scalar, BN_FLG_CONSTTIME);
        const EC_FIELD_METHOD *m = src->curve_group != nullptr ? src->curve_group->method : nullptr;
        // Method-specific key data accompanies the private scalar, so this step is skipped when
        // the source has none.
        if (m != nullptr && m->key_copy_extra != nullptr && m->key_copy_extra(dst, src) == 0) {
            return nullptr;
        }
    }
    dst->encoding_flags = src->encoding_flags;
    dst->format_version = src->format_version;
    dst->key_flags = src->key_flags;
    if (!CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_EC_KEY, &dst->extra_data, &src->extra_data)) {
        return nullptr;
    }
    dst->key_ops = src->key_ops;
    // The copy hook comes after every other part, when dst already has the source's operations,
    // and can still make the whole copy fail.
    if (run_hook(src->key_ops->on_copy, 1, dst, src) == 0) {
        return nullptr;
    }
    ++dst->dirty_count;
    return dst;
}

EC_KEY *EC_KEY_duplicate(const EC_KEY *key) { return kvrl_ec_key_dup(key, EC_KEY_SELECT_ALL); }

// Makes a separate key with the parts named in selection. Until the final release() the owner
// frees the key on each early return. Parts that the source lacks are passed over without an
// error.
EC_KEY *kvrl_ec_key_dup(const EC_KEY *src, int selection) {
    if (src == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    kvrl::Owned<EC_KEY, EC_KEY_release> key(kvrl_ec_key_new_method_int(src->lib_ctx, src->prop_query));
    if (key == nullptr) {
        return nullptr;
    }
    if ((selection & EC_KEY_SELECT_DOMAIN) != 0 && src->curve_group != nullptr) {
        key->curve_group = kvrl_ec_group_new_ex(src->lib_ctx, src->prop_query, src->curve_group->method);
        if (key->curve_group == nullptr || !EC_GROUP_copy(key->curve_group, src->curve_group)) {
            return nullptr;
        }
        // The operations travel with the group; a duplicate made without the domain keeps the
        // default ones set by the constructor.
        key->key_ops = src->key_ops;
    }
    if ((selection & EC_KEY_SELECT_PUBLIC) != 0 && src->public_point != nullptr) {
        // A point has no meaning without its group, so selecting the public part without the
        // domain fails when the source has a point. The private part below follows the same rule.
        if (key->curve_group == nullptr) {
            return nullptr;
        }
        key->public_point = EC_POINT_duplicate(src->public_point, key->curve_group);
        if (key->public_point == nullptr) {
            return nullptr;
        }
    }
    if ((selection & EC_KEY_SELECT_PRIVATE) != 0 && src->private_scalar != nullptr) {
        if (key->curve_group == nullptr) {
            return nullptr;
        }
        key->private_scalar = BN_dup(src->private_scalar);
        if (key->private_scalar == nullptr) {
            return nullptr;
        }
        BN_set_flags(key->private_scalar, BN_FLG_CONSTTIME);
        const EC_FIELD_METHOD *m = key->curve_group->method;
        if (m->key_copy_extra != nullptr && m->key_copy_extra(key.get(), src) == 0) {
            return nullptr;
        }
    }
    if ((selection & EC_KEY_SELECT_OTHER) != 0) {
        key->encoding_flags = src->encoding_flags;
    }
    // The version, the key flags and the extra data are copied whatever the selection is.
    key->format_version = src->format_version;
    key->key_flags = src->key_flags;
    if (!CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_EC_KEY, &key->extra_data, &src->extra_data)) {
        return nullptr;
    }
    if (key->key_ops->on_copy != nullptr) {
        constexpr int kPair = EC_KEY_SELECT_PRIVATE | EC_KEY_SELECT_PUBLIC;
        // The hook is run only for a full key pair. With a hook set, any selection lacking the
        // private or the public part makes the duplication fail.
        if ((selection & kPair) != kPair || kvrl::call_app(key->key_ops->on_copy, key.get(), src) == 0) {
            return nullptr;
        }
    }
    return key.release();
}

// ---------------------------------------------------------------------------

const EC_GROUP *EC_KEY_get0_curve_group(const EC_KEY *key) { return key->curve_group; }
const EC_POINT *EC_KEY_get0_public_point(const EC_KEY *key) { return key->public_point; }
const BIGNUM *EC_KEY_get0_private_bn(const EC_KEY *key) { return key->private_scalar; }
KVRL_LIB_CTX *kvrl_ec_key_libctx(const EC_KEY *key) { return key->lib_ctx; }
const char *kvrl_ec_key_propq(const EC_KEY *key) { return key->prop_query; }
void kvrl_ec_key_set_libctx(EC_KEY *key, KVRL_LIB_CTX *libctx) { key->lib_ctx = libctx; }
unsigned int EC_KEY_get_flag_bits(const EC_KEY *key) { return key->key_flags; }

void EC_KEY_add_flags(EC_KEY *key, unsigned int bits) {
    key->key_flags |= bits;
    ++key->dirty_count;
}

void EC_KEY_remove_flags(EC_KEY *key, unsigned int bits) {
    key->key_flags &= ~bits;
    ++key->dirty_count;
}

unsigned int EC_KEY_get_encoding_flags(const EC_KEY *key) { return key->encoding_flags; }
void EC_KEY_set_encoding_flags(EC_KEY *key, unsigned int flags) { key->encoding_flags = flags; }

int EC_KEY_get_point_form(const EC_KEY *key) {
    // The form is stored in the group, not in the key, so a key without a group reports the
    // uncompressed default.
    return key->curve_group != nullptr ? EC_GROUP_get_point_form(key->curve_group) : EC_POINT_FORM_UNCOMPRESSED;
}

void EC_KEY_set_point_form(EC_KEY *key, int form) {
    // Without a group there is nowhere to keep the form, and the request is dropped silently.
    if (key->curve_group != nullptr) {
        EC_GROUP_set_point_form(key->curve_group, form);
    }
}

void EC_KEY_set_group_encoding_flag(EC_KEY *key, int flag) {
    if (key->curve_group != nullptr) {
        EC_GROUP_set_encoding_flag(key->curve_group, flag);
    }
}

int EC_KEY_precompute_generator(EC_KEY *key, BN_CTX *ctx) {
    return key->curve_group != nullptr ? EC_GROUP_precompute_generator(key->curve_group, ctx) : 0;
}

int EC_KEY_group_came_from_explicit(const EC_KEY *key) {
    // Here -1 means that there is no key or no group to ask; other values come from the group.
    return key == nullptr || key->curve_group == nullptr ? -1 : key->curve_group->from_explicit;
}

int EC_KEY_signing_allowed(const EC_KEY *key) {
    // Bit value 4 of a method's flags marks a method that cannot sign; no
    // built-in method sets it.
    constexpr uint32_t kNoSigning = 4;
    return key->curve_group != nullptr && key->curve_group->method != nullptr &&
                   (key->curve_group->method->method_flags & kNoSigning) == 0
               ? 1
               : 0;
}

const EC_KEY_OPS *EC_KEY_get_ops(const EC_KEY *key) { return key->key_ops; }

// The old operations clean up before the switch and the new ones then set up the key. The pointer
// is stored without a copy, so ops must outlive its use by the key. A failing on_create leaves the
// new operations installed.
int EC_KEY_set_ops(EC_KEY *key, const EC_KEY_OPS *ops) {
    run_destroy(key);
    key->key_ops = ops;
    return run_hook(ops->on_create, 1, key);
}

// ---------------------------------------------------------------------------

int EC_KEY_assign_group(EC_KEY *key, const EC_GROUP *group) {
    // The hook can refuse before anything changes, in which case the old group stays.
    if (run_hook(key->key_ops->on_set_group, 1, key, group) == 0) {
        return 0;
    }
    EC_GROUP_release(key->curve_group);
    // The key keeps a duplicate, so the caller still owns its group. A null group removes the
    // current one and returns 0, the same result as a failed duplication.
    key->curve_group = group != nullptr ? EC_GROUP_duplicate(group) : nullptr;
    if (key->curve_group != nullptr && key->curve_group->curve_nid == kNidSm2) {
        key->key_flags |= EC_KEY_FLAG_SM2_RANGE;
        ++key->dirty_count;
    }
    ++key->dirty_count;
    return key->curve_group != nullptr ? 1 : 0;
}

// Needs a group with a nonzero order. The method and then the hook may refuse the scalar before
// the key changes. The range is not tested here; scalar_in_range expresses that rule.
int EC_KEY_store_private_bn(EC_KEY *key, const BIGNUM *scalar) {
    const EC_GROUP *group = key->curve_group;
    if (group == nullptr || group->method == nullptr || !usable_order(group)) {
        return 0;
    }
    if (group->method->private_set != nullptr && group->method->private_set(key, scalar) == 0) {
        return 0;
    }
    if (run_hook(key->key_ops->on_set_private, 1, key, scalar) == 0) {
        return 0;
    }
    // A null scalar removes the stored one, yet the result is 0, so a caller clearing the key
    // cannot read that as failure.
    if (scalar == nullptr) {
        drop_private(key);
        return 0;
    }
    // The copy is finished before the old scalar is freed, so running out of memory leaves the key
    // as it was. For a 256-bit order in 64-bit words it is given room for 4 + 2 = 6 words.
    BIGNUM *copy = BN_dup(scalar);
    if (copy == nullptr) {
        return 0;
    }
    BN_set_flags(copy, BN_FLG_CONSTTIME);
    // Room for the ladder's padded scalar, so its word count never depends
    // on the value.
    if (bn_wexpand(copy, bn_get_top(group->order) + 2) == nullptr) {
        BN_clear_free(copy);
        return 0;
    }
    BN_clear_free(key->private_scalar);
    key->private_scalar = copy;
    ++key->dirty_count;
    return 1;
}

int EC_KEY_store_public_point(EC_KEY *key, const EC_POINT *point) {
    if (run_hook(key->key_ops->on_set_public, 1, key, point) == 0) {
        return 0;
    }
    EC_POINT_release(key->public_point);
    // The key stores its own duplicate, made for its current group, so the group has to be set
    // before the point. A null point clears the old one and returns 0.
    key->public_point = point != nullptr ? EC_POINT_duplicate(point, key->curve_group) : nullptr;
    ++key->dirty_count;
    return key->public_point != nullptr ? 1 : 0;
}

int EC_KEY_set_public_key_affine_coordinates(EC_KEY *key, const BIGNUM *x, const BIGNUM *y) {
    if (key == nullptr || key->curve_group == nullptr || x == nullptr || y == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Declared ahead of the frame and the point, so it is destroyed after them; the frame borrows
    // its numbers from this context.
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new_ex(key->lib_ctx));
    if (ctx == nullptr) {
        return 0;
    }
    kvrl::bn::Frame frame(ctx.get());
    kvrl::ec::PointHolder point(EC_POINT_new(key->curve_group));
    BIGNUM *tx = nullptr;
    BIGNUM *ty = nullptr;
    if (point.get() == nullptr || !frame.get(&tx, &ty) ||
        !EC_POINT_set_affine_coordinates(key->curve_group, point.get(), x, y, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(key->curve_group, point.get(), tx, ty, ctx.get())) {
        return 0;
    }
    // The setter reduces nothing, but a coordinate given as p + x would
    // name the same point: refuse what does not read back unchanged.
    if (BN_cmp(x, tx) != 0 || BN_cmp(y, ty) != 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_COORDINATES_OUT_OF_RANGE);
        return 0;
    }
    // Success needs both steps: the point is stored first because EC_KEY_check_key examines the
    // key, not a loose point.
    return EC_KEY_store_public_point(key, point.get()) && EC_KEY_check_key(key) ? 1 : 0;
}

int EC_KEY_public_from_octets(EC_KEY *key, const unsigned char *buf, size_t len, BN_CTX *ctx) {
    if (key->curve_group == nullptr) {
        return 0;
    }
    // An existing point is reused and decoded into, so an empty key and one with an old point end
    // up the same.
    if (key->public_point == nullptr) {
        key->public_point = EC_POINT_new(key->curve_group);
        if (key->public_point == nullptr) {
            return 0;
        }
    }
    if (!EC_POINT_oct2point(key->curve_group, key->public_point, buf, len, ctx)) {
        return 0;
    }
    ++key->dirty_count;
    if ((key->curve_group->method->method_flags & EC_METHOD_FLAG_CUSTOM_CURVE) == 0) {
        // The lowest bit of the first octet carries the y choice, the rest the form: 0x02 and 0x03
        // both give 2 (compressed), 0x04 gives 4. The key will then write its point in the form it
        // was read. Custom curves do not use this leading octet and are left out.
        EC_GROUP_set_point_form(key->curve_group, buf[0] & 0xFE);
    }
    return 1;
}

// Returns the length, or 0 on failure.
size_t EC_KEY_public_to_buffer(const EC_KEY *key, int form, unsigned char **out, BN_CTX *ctx) {
    if (key == nullptr || key->public_point == nullptr || key->curve_group == nullptr) {
        return 0;
    }
    return EC_POINT_to_alloc_octets(key->curve_group, key->public_point, form, out, ctx);
}

// ---------------------------------------------------------------------------

size_t EC_KEY_priv2oct(const EC_KEY *key, unsigned char *buf, size_t len) {
    if (key->curve_group == nullptr || key->curve_group->method == nullptr) {
        return 0;
    }
    // The encoding belongs to the group's method; one that offers none is reported as an error,
    // while a key without a group just gives 0.
    if (key->curve_group->method->private_to_octets == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return key->curve_group->method->private_to_octets(key, buf, len);
}

int EC_KEY_oct2priv(EC_KEY *key, const unsigned char *buf, size_t len) {
    if (key->curve_group == nullptr || key->curve_group->method == nullptr) {
        return 0;
    }
    if (key->curve_group->method->private_from_octets == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    // The count moves only on success, as dirty_count marks changes to the key's contents.
    const int ok = key->curve_group->method->private_from_octets(key, buf, len);
    if (ok == 1) {
        ++key->dirty_count;
    }
    return ok;
}

size_t kvrl_ec_key_simple_priv2oct(const EC_KEY *key, unsigned char *buf, size_t len) {
    // The width follows from the order, not the scalar, so small scalars are padded with zeros and
    // the length reveals nothing about the value. For a 521-bit order it is (521 + 7) / 8 = 66
    // bytes.
    const size_t fixed = (static_cast<size_t>(EC_GROUP_get_order_bit_count(key->curve_group)) + 7) / 8;
    if (key->private_scalar == nullptr) {
        return 0;
    }
    // A null buffer asks for the length. A key without a scalar has already given 0 by then, so
    // the query also tells whether there is anything to write.
    if (buf == nullptr) {
        return fixed;
    }
    if (len < fixed) {
        return 0;
    }
    // Fails when the scalar needs more than the fixed width, which can happen since the setters do
    // not check its range.
    if (BN_bn2binpad(key->private_scalar, buf, static_cast<int>(fixed)) < 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
        return 0;
    }
    return fixed;
}

int kvrl_ec_key_simple_oct2priv(EC_KEY *key, const unsigned char *buf, size_t len) {
    // BN_bin2bn takes its length as an int; a larger size would change value in the cast below.
    if (len > static_cast<size_t>(std::numeric_limits<int>::max())) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if (key->private_scalar == nullptr) {
        key->private_scalar = BN_secure_new();
        if (key->private_scalar == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            return 0;
        }
    }
    // The words are made first, with room for the ladder's padded scalar
    // (so that their count never depends on the value), and the read fills
    // them in place.  The range is the key checks' business.
    BIGNUM *d = key->private_scalar;
    const BIGNUM *order = key->curve_group->order;
    // A group without an order gives no word count to reserve, so the read then sizes the number
    // itself.
    if ((order != nullptr && bn_wexpand(d, bn_get_top(order) + 2) == nullptr) ||
        BN_bin2bn(buf, static_cast<int>(len), d) == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    BN_set_flags(d, BN_FLG_CONSTTIME);
    ++key->dirty_count;
    return 1;
}

size_t EC_KEY_private_to_buffer(const EC_KEY *key, unsigned char **out) {
    // The first call only asks for the length; a missing scalar, group or method shows up here as
    // 0 before anything is allocated.
    const size_t len = EC_KEY_priv2oct(key, nullptr, 0);
    if (len == 0) {
        return 0;
    }
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(len));
    if (buf == nullptr) {
        return 0;
    }
    if (EC_KEY_priv2oct(key, buf, len) == 0) {
        // The buffer may hold part of the scalar.
        KVRL_CLEAR_FREE(buf, len);
        return 0;
    }
    *out = buf;
    // The caller now owns the buffer, which holds the private scalar. *out is written only on this
    // path and stays untouched on failure.
    return len;
}

}  // extern "C"
