// The built-in curves: groups made from the curve table's data records
// (generated from ec_curves.txt), the list of the table, the reverse match
// of a group against it, and the groups of explicit prime- and binary-field
// parameters.
#include "ec_local.h"

#include "internal/lib_ctx.h"
#include "internal/mem.h"

#include <kovrel/objects.h>

#include <atomic>
#include <cstring>

namespace {

// A curve's data: the header of the record, then the seed and p, a, b, the
// generator's x and y and the order, each big-endian in param_len bytes.
struct CurveData {
    // Selects the constructor in ec_group_new_from_data, and is compared with the method's
    // field_kind in the reverse match, so both must use the same numbering.
    uint32_t field_nid;
    // Zero means the curve has no seed; the parameters then start at the first byte.
    uint32_t seed_len;
    // One width serves all six values, so a shorter value carries leading zero bytes. The reverse
    // match depends on that padding.
    uint32_t param_len;
    uint32_t cofactor;
    // Holds seed_len + 6 * param_len bytes with no separators; only the two lengths tell where a
    // value starts.
    const uint8_t *bytes;
};

// One built-in curve. The position of a row in kCurves is itself an identifier: CurveOid.row and
// the by-row functions refer to it.
struct CurveRow {
    int nid;
    const CurveData *data;
    const EC_FIELD_METHOD *(*method)(void);  // reserved: null in every row
    const char *comment;
};

// A curve's object identifier: its content octets and its row of kCurves.
struct CurveOid {
    // Only this many octets of content count; oid_order compares the length first and never reads
    // past it.
    uint8_t length;
    uint8_t content[10];
    // One byte is enough while the table has at most 256 rows; oids_sorted checks that the value
    // is below kCurveCount.
    uint8_t row;
};

#include "ec_curve_data.inc"

constexpr size_t kCurveCount = sizeof kCurves / sizeof kCurves[0];
static_assert(kCurveCount == 82);

// The order of the object table's content index: by length, then octets.
constexpr int oid_order(const CurveOid &e, const unsigned char *content, size_t len) {
    // Length outranks content, so a 5-octet identifier sorts before an 8-octet one whatever their
    // octets are. The result is negative when the entry sorts before the searched content.
    if (e.length != len) {
        return e.length < len ? -1 : 1;
    }
    for (size_t i = 0; i < len; ++i) {
        if (e.content[i] != content[i]) {
            return e.content[i] < content[i] ? -1 : 1;
        }
    }
    return 0;
}

// Evaluated at compile time. It guards what kvrl_ec_curve_row_by_oid relies on: row numbers that
// can index kCurves unchecked, and an order that a binary search can use.
constexpr bool oids_sorted() {
    for (const CurveOid &e : kCurveOids) {
        if (e.row >= kCurveCount) {
            return false;
        }
    }
    for (size_t i = 1; i < sizeof kCurveOids / sizeof kCurveOids[0]; ++i) {
        // Neighbours must be strictly ascending; an equal pair gives 0 and fails too, so an
        // identifier cannot stand for two rows.
        if (oid_order(kCurveOids[i - 1], kCurveOids[i].content, kCurveOids[i].length) >= 0) {
            return false;
        }
    }
    return true;
}
static_assert(oids_sorted(), "the generator writes kCurveOids sorted, each row once");

// Index 0 to 5 selects p, a, b, x, y or the order. With a 20-byte seed and 32-byte values, x
// (index 3) starts at byte 20 + 3 * 32 = 116.
const uint8_t *param(const CurveData &d, int index) { return d.bytes + d.seed_len + index * d.param_len; }

// The steps after the curve NID was found and the number context made;
// errors are recorded under the name of the curve-data constructor.
EC_GROUP *ec_group_new_from_data(BN_CTX *ctx, const CurveRow &row) {
    // Each failing step breaks out of the one-pass loop to the shared cleanup, which is why the
    // pointers released there start as null. The group is returned only once ok is set; otherwise
    // it is released with the rest.
    const CurveData &d = *row.data;
    const int len = static_cast<int>(d.param_len);
    BIGNUM *p = BN_bin2bn(param(d, 0), len, nullptr);
    BIGNUM *a = BN_bin2bn(param(d, 1), len, nullptr);
    BIGNUM *b = BN_bin2bn(param(d, 2), len, nullptr);
    BIGNUM *x = nullptr;
    BIGNUM *y = nullptr;
    BIGNUM *order = nullptr;
    BIGNUM *cofactor = nullptr;
    EC_POINT *g = nullptr;
    EC_GROUP *group = nullptr;
    bool ok = false;
    do {
        if (p == nullptr || a == nullptr || b == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            break;
        }
        // Any kind other than EC_FIELD_PRIME is built as a binary curve, where p is the reduction
        // polynomial rather than a prime.
        group = d.field_nid == EC_FIELD_PRIME ? EC_GROUP_new_prime_curve(p, a, b, ctx)
                                              : EC_GROUP_new_binary_curve(p, a, b, ctx);
        if (group == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            break;
        }
        EC_GROUP_assign_curve_nid(group, row.nid);
        g = EC_POINT_new(group);
        if (g == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            break;
        }
        x = BN_bin2bn(param(d, 3), len, nullptr);
        y = BN_bin2bn(param(d, 4), len, nullptr);
        if (x == nullptr || y == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            break;
        }
        // The coordinates are set through the group, so the curve equation has to be in place
        // before this step.
        if (!EC_POINT_set_affine_coordinates(group, g, x, y, ctx)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            break;
        }
        order = BN_bin2bn(param(d, 5), len, nullptr);
        cofactor = BN_new();
        if (order == nullptr || cofactor == nullptr || !BN_set_word(cofactor, d.cofactor)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
            break;
        }
        if (!EC_GROUP_set_generator(group, g, order, cofactor)) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            break;
        }
        // The seed is the first seed_len bytes of the record, ahead of p. A return of 0 from the
        // store counts as failure.
        if (d.seed_len != 0 && EC_GROUP_store_seed(group, d.bytes, d.seed_len) == 0) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            break;
        }
        if (group->encoding_flag == EC_ENCODING_NAMED_CURVE) {
            ASN1_OBJECT *obj = OBJ_nid2obj(row.nid);
            if (obj == nullptr) {
                KVRL_RAISE(ERR_LIB_EC, ERR_R_OBJ_LIB);
                break;
            }
            // A curve without an object identifier is written with explicit parameters.
            if (OBJ_length(obj) == 0) {
                EC_GROUP_set_encoding_flag(group, EC_ENCODING_EXPLICIT);
            }
            ASN1_OBJECT_free(obj);
        }
        ok = true;
    } while (false);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(x);
    BN_free(y);
    BN_free(order);
    BN_free(cofactor);
    EC_POINT_release(g);
    if (!ok) {
        EC_GROUP_release(group);
        return nullptr;
    }
    return group;
}

// A group of the row's curve on a number context of libctx; the caller
// adds the "unknown group" error on failure.  A context that cannot be made
// is recorded under the name of the public constructor.
EC_GROUP *group_of_row(KVRL_LIB_CTX *libctx, const CurveRow &row) {
    BN_CTX *ctx = BN_CTX_new_ex(libctx);
    if (ctx == nullptr) {
        kvrl_err_raise(ERR_LIB_EC, ERR_R_BN_LIB, __FILE__, __LINE__, "EC_GROUP_new_by_curve_name_ex", nullptr);
        return nullptr;
    }
    EC_GROUP *group = ec_group_new_from_data(ctx, row);
    BN_CTX_free(ctx);
    return group;
}

}  // namespace

extern "C" {

// The property query is accepted but unused. A NID of zero or below skips the table search, and an
// unlisted NID finds no row; both end in the same error as a curve that could not be built.
EC_GROUP *EC_GROUP_new_by_curve_name_ex(KVRL_LIB_CTX *libctx, const char *, int nid) {
    EC_GROUP *group = nullptr;
    if (nid > 0) {
        for (size_t i = 0; i < kCurveCount; ++i) {
            if (kCurves[i].nid == nid) {
                group = group_of_row(libctx, kCurves[i]);
                break;
            }
        }
    }
    // For a listed curve this entry comes on top of the more specific errors raised while
    // building. The short name may be missing for an unknown NID, hence the empty fallback.
    if (group == nullptr) {
        const char *sn = OBJ_nid2sn(nid);
        KVRL_RAISE_DATA(ERR_LIB_EC, EC_R_UNKNOWN_GROUP, "name=%s", sn != nullptr ? sn : "");
    }
    return group;
}

// Binary search over the half-open range [lo, hi). It returns a row of kCurves, not a NID, and -1
// when no entry has exactly these octets; row 0 is a valid result, so callers must test for a
// negative value.
int kvrl_ec_curve_row_by_oid(const unsigned char *content, size_t len) {
    size_t lo = 0;
    size_t hi = sizeof kCurveOids / sizeof kCurveOids[0];
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int c = oid_order(kCurveOids[mid], content, len);
        if (c == 0) {
            return kCurveOids[mid].row;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return -1;
}

// Gives 0 for a row out of range, so the -1 of a failed identifier search can be passed straight
// in.
int kvrl_ec_curve_row_nid(int row) { return row >= 0 && static_cast<size_t>(row) < kCurveCount ? kCurves[row].nid : 0; }

// Spares the NID search of EC_GROUP_new_by_curve_name_ex when the row is already known. An
// out-of-range row raises the error without a name, since there is no NID to look one up with.
EC_GROUP *kvrl_ec_group_new_by_row(KVRL_LIB_CTX *libctx, int row) {
    if (row < 0 || static_cast<size_t>(row) >= kCurveCount) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNKNOWN_GROUP);
        return nullptr;
    }
    EC_GROUP *group = group_of_row(libctx, kCurves[static_cast<size_t>(row)]);
    if (group == nullptr) {
        const char *sn = OBJ_nid2sn(kCurves[row].nid);
        KVRL_RAISE_DATA(ERR_LIB_EC, EC_R_UNKNOWN_GROUP, "name=%s", sn != nullptr ? sn : "");
    }
    return group;
}

EC_GROUP *EC_GROUP_new_by_curve_nid(int nid) { return EC_GROUP_new_by_curve_name_ex(nullptr, nullptr, nid); }

// The result is the full table size whatever was written, so a call with null entries asks how
// much room is needed. With count 10, ten entries are filled and 82 is returned.
size_t EC_GROUP_list_builtin_curves(EC_BUILTIN_CURVE *entries, size_t count) {
    if (entries != nullptr && count != 0) {
        const size_t n = count < kCurveCount ? count : kCurveCount;
        for (size_t i = 0; i < n; ++i) {
            entries[i].nid = kCurves[i].nid;
            entries[i].comment = kCurves[i].comment;
        }
    }
    return kCurveCount;
}

// The group takes its library context from ctx and uses the Montgomery prime-field method. It has
// no generator or order yet; the caller adds them. If the curve is refused, the half-made group is
// released here.
EC_GROUP *EC_GROUP_new_prime_curve(const BIGNUM *p, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    EC_GROUP *group = kvrl_ec_group_new_ex(kvrl_bn_get_libctx(ctx), nullptr, kvrl_ec_prime_mont_method_get());
    if (group == nullptr) {
        return nullptr;
    }
    if (!EC_GROUP_set_curve(group, p, a, b, ctx)) {
        EC_GROUP_release(group);
        return nullptr;
    }
    return group;
}

// The counterpart of EC_GROUP_new_prime_curve for binary fields; only the method differs, and p is
// the field's reduction polynomial.
EC_GROUP *EC_GROUP_new_binary_curve(const BIGNUM *p, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    EC_GROUP *group = kvrl_ec_group_new_ex(kvrl_bn_get_libctx(ctx), nullptr, kvrl_ec_binary_method_get());
    if (group == nullptr) {
        return nullptr;
    }
    if (!EC_GROUP_set_curve(group, p, a, b, ctx)) {
        EC_GROUP_release(group);
        return nullptr;
    }
    return group;
}

// Returns the NID of the matching row, 0 when no row matches, and -1 when the comparison could not
// be made, including for a group without order or generator.
int kvrl_ec_curve_nid_for_group(const EC_GROUP *group, BN_CTX *ctx) {
    const int nid = group->curve_nid;
    const int kind = group->method->field_kind;
    const unsigned char *seed = group->seed;
    const size_t seed_len = group->seed_length;
    if (group->order == nullptr || group->generator == nullptr) {
        return -1;
    }
    const size_t order_len = static_cast<size_t>(BN_num_bytes(group->order));
    const size_t field_len = static_cast<size_t>(BN_num_bytes(group->field));
    // The order can be longer than the field: secp160r1 has a 20-byte field and a 161-bit order,
    // so len is 21 and the buffer 126 bytes. The larger of the two must equal the row's param_len.
    const size_t len = order_len > field_len ? order_len : field_len;
    kvrl::bn::ClearedBlock<unsigned char> buf(6 * len);
    if (buf.get() == nullptr) {
        return -1;
    }
    kvrl::bn::Frame frame(ctx);
    BIGNUM *v[6];
    if (!frame.get(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) || !EC_GROUP_get_curve(group, v[0], v[1], v[2], ctx) ||
        !EC_POINT_get_affine_coordinates(group, group->generator, v[3], v[4], ctx) ||
        !EC_GROUP_fetch_order(group, v[5], ctx)) {
        return -1;
    }
    for (int i = 0; i < 6; ++i) {
        // Padding each value to len in the order p, a, b, x, y, order reproduces the layout of the
        // record after its seed, so a single memcmp can decide below.
        if (BN_bn2binpad(v[i], buf.get() + i * len, static_cast<int>(len)) < 0) {
            return -1;
        }
    }
    for (const CurveRow &row : kCurves) {
        const CurveData &d = *row.data;
        if (static_cast<int>(d.field_nid) != kind || d.param_len != len) {
            continue;
        }
        // A NID on the group narrows the search to its own row but proves nothing: the parameters
        // are still compared, and a NID that does not fit them gives 0.
        if (nid > 0 && nid != row.nid) {
            continue;
        }
        // A zero cofactor is taken as not known and does not rule out a row.
        if (!BN_is_zero(group->cofactor) && !BN_is_word(group->cofactor, d.cofactor)) {
            continue;
        }
        // Seeds are compared only when both sides have one; a group without a seed can still match
        // a row that has one.
        if (d.seed_len != 0 && seed != nullptr &&
            (d.seed_len != seed_len || std::memcmp(d.bytes, seed, seed_len) != 0)) {
            continue;
        }
        if (std::memcmp(d.bytes + d.seed_len, buf.get(), 6 * len) == 0) {
            return row.nid;
        }
    }
    return 0;
}

int EC_GROUP_check_named_curve(const EC_GROUP *group, int nist_only, BN_CTX *ctx) {
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    kvrl::ec::Ctx own(ctx, nullptr);
    if (own.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    int nid = kvrl_ec_curve_nid_for_group(group, own.get());
    // A match without a NIST name is turned into "no match" when only NIST curves are wanted. The
    // -1 of a failed lookup passes through unchanged.
    if (nid > 0 && nist_only != 0 && kvrl_ec_nist_name_lookup(nid) == nullptr) {
        nid = 0;
    }
    return nid;
}

int EC_GROUP_check(const EC_GROUP *group, BN_CTX *ctx) {
    if (group == nullptr || group->method == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Methods with this flag bring their own curve handling, so none of the generic checks below
    // apply and the group is accepted.
    if ((group->method->method_flags & EC_METHOD_FLAG_CUSTOM_CURVE) != 0) {
        return 1;
    }
    kvrl::ec::Ctx own(ctx, nullptr);
    if (own.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    ctx = own.get();
    if (!EC_GROUP_check_discriminant(group, ctx)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_DISCRIMINANT_IS_ZERO);
        return 0;
    }
    if (group->generator == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNDEFINED_GENERATOR);
        return 0;
    }
    // A negative result, meaning the test itself failed, is reported in the same way as a point
    // off the curve.
    if (EC_POINT_is_on_curve(group, group->generator, ctx) <= 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
        return 0;
    }
    kvrl::ec::PointHolder point(EC_POINT_new(group));
    if (point.get() == nullptr || group->order == nullptr) {
        return 0;
    }
    if (BN_is_zero(group->order)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNDEFINED_ORDER);
        return 0;
    }
    // The group's own order object: a public scalar, never given to the ladder.
    if (!EC_POINT_mul(group, point.get(), group->order, nullptr, nullptr, ctx)) {
        return 0;
    }
    // Order times generator must be the point at infinity. This holds for any multiple of the
    // generator's true order, so it shows that the order is consistent with the generator, not
    // that it is the smallest such value.
    if (!EC_POINT_is_at_infinity(group, point.get())) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
        return 0;
    }
    return 1;
}

}  // extern "C"
