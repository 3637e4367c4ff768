// The generic layer of groups and points: it checks that objects fit
// together, picks the method's routine, supplies defaults where a method has
// none, and owns the group's own data (generator, order, cofactor, seed,
// the Montgomery context of the order, the generator table).
#include "ec_local.h"

#include "internal/mem.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

using kvrl::ec::compatible;

// Compares the method pointers alone. The curve name plays no part here, unlike in EC_POINT_copy.
bool same_method(const EC_GROUP *group, const EC_POINT *point) { return point->method == group->method; }

// The number context for a call that may be given none.
BN_CTX *own_or(BN_CTX *ctx, BN_CTX **owned, KVRL_LIB_CTX *libctx, bool secure) {
    // A context from the caller is handed back with *owned untouched. Callers must therefore start
    // their owned pointer at null, so that their closing BN_CTX_free does nothing to a context
    // they were lent.
    if (ctx != nullptr) {
        return ctx;
    }
    *owned = secure ? BN_CTX_secure_new_ex(libctx) : BN_CTX_new_ex(libctx);
    // If the allocation fails, both *owned and the result are null, so testing the result is
    // enough.
    return *owned;
}

// A record with the group's own settings and no curve data.
EC_GROUP *new_record(KVRL_LIB_CTX *libctx, const char *propq, const EC_FIELD_METHOD *method) {
    void *block = KVRL_ZALLOC(sizeof(EC_GROUP));
    if (block == nullptr) {
        return nullptr;
    }
    // The record is constructed in place in the zeroed block, which is why free_record calls the
    // destructor by hand before freeing the memory.
    auto *group = new (block) EC_GROUP{};
    group->lib_context = libctx;
    group->method = method;
    // A new group has no curve name yet, so its parameters are to be written out in full.
    // EC_GROUP_assign_curve_nid switches this when a name is given.
    group->encoding_flag = EC_ENCODING_EXPLICIT;
    group->point_form = EC_POINT_FORM_UNCOMPRESSED;
    if (propq != nullptr) {
        // The group keeps its own copy of the query, so the caller's string need not outlive this
        // call.
        group->property_query = KOVREL_str_clone(propq, __FILE__, __LINE__);
        if (group->property_query == nullptr) {
            KVRL_FREE(group);
            return nullptr;
        }
    }
    return group;
}

// Frees the property query and the record itself, nothing more. The generator, order, cofactor,
// seed and contexts must be gone by now, since their pointers vanish with the record.
void free_record(EC_GROUP *group) {
    KVRL_FREE(group->property_query);
    group->~EC_GROUP();
    KVRL_FREE(group);
}

// Copies everything of src but the method and the property query into dst
// (both of one method), in this order: context and curve name, the
// generator table's share, the order's Montgomery context, the generator,
// order and cofactor, the encoding settings, the seed, then the method's
// own fields.  A failure part-way leaves dst partly copied.
bool copy_group(EC_GROUP *dst, const EC_GROUP *src) {
    dst->lib_context = src->lib_context;
    dst->curve_nid = src->curve_nid;

    // The old table has to be dropped while precomp_kind and precomp still describe it. Once the
    // next two assignments have run, dst's hold on it could no longer be given up.
    if (dst->precomp_kind == EC_PRECOMP_WNAF) {
        kvrl_ec_group_drop_generator_table(dst);
    }
    dst->precomp_kind = src->precomp_kind;
    // A table is carried over for the WNAF kind alone; with another kind dst gets a null pointer.
    dst->precomp = src->precomp_kind == EC_PRECOMP_WNAF ? kvrl_ec_generator_table_share(src->precomp) : nullptr;

    if (src->order_mont != nullptr) {
        if (dst->order_mont == nullptr) {
            dst->order_mont = BN_MONT_CTX_new();
            if (dst->order_mont == nullptr) {
                return false;
            }
        }
        if (BN_MONT_CTX_copy(dst->order_mont, src->order_mont) == nullptr) {
            return false;
        }
    } else {
        // A source without a context must leave dst without one too. A leftover would belong to
        // dst's former order and give wrong results modulo the new one.
        BN_MONT_CTX_free(dst->order_mont);
        dst->order_mont = nullptr;
    }

    if (src->generator != nullptr) {
        if (dst->generator == nullptr) {
            // The curve name was copied into dst above, so the new point already carries it when
            // EC_POINT_copy compares names.
            dst->generator = EC_POINT_new(dst);
            if (dst->generator == nullptr) {
                return false;
            }
        }
        if (!EC_POINT_copy(dst->generator, src->generator)) {
            return false;
        }
    } else {
        EC_POINT_wipe_release(dst->generator);
        dst->generator = nullptr;
    }

    // Custom-curve methods get no order or cofactor numbers from kvrl_ec_group_new_ex, so there is
    // nothing that could be copied for them here.
    if ((src->method->method_flags & EC_METHOD_FLAG_CUSTOM_CURVE) == 0) {
        if (BN_copy(dst->order, src->order) == nullptr || BN_copy(dst->cofactor, src->cofactor) == nullptr) {
            return false;
        }
    }

    dst->encoding_flag = src->encoding_flag;
    dst->point_form = src->point_form;
    dst->from_explicit = src->from_explicit;

    // The seed and its length are cleared before the clone is tried, so a failed clone leaves dst
    // with no seed instead of a dangling pointer or a stale length.
    KVRL_FREE(dst->seed);
    dst->seed = nullptr;
    dst->seed_length = 0;
    if (src->seed != nullptr) {
        dst->seed = static_cast<unsigned char *>(KOVREL_mem_clone(src->seed, src->seed_length, __FILE__, __LINE__));
        if (dst->seed == nullptr) {
            return false;
        }
        dst->seed_length = src->seed_length;
    }
    return dst->method->group_copy_fields(dst, src) != 0;
}

}  // namespace

// Gives 0 for a group that has no order number. An order of 13, binary 1101, gives 4.
int kvrl::ec::order_bit_length(const EC_GROUP *group) {
    return group->order == nullptr ? 0 : BN_num_bits(group->order);
}

extern "C" {

EC_GROUP *kvrl_ec_group_new_ex(KVRL_LIB_CTX *libctx, const char *propq, const EC_FIELD_METHOD *method) {
    if (method == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_SLOT_FULL);
        return nullptr;
    }
    // A method without a setup routine cannot produce a usable group, so it is refused before
    // anything is allocated.
    if (method->group_setup == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return nullptr;
    }
    EC_GROUP *group = new_record(libctx, propq, method);
    if (group == nullptr) {
        return nullptr;
    }
    bool ok = true;
    // For ordinary methods the order and cofactor start as zero numbers, which the fetch functions
    // report as "not set". Methods with the custom-curve flag start with both pointers null.
    if ((method->method_flags & EC_METHOD_FLAG_CUSTOM_CURVE) == 0) {
        group->order = BN_new();
        group->cofactor = BN_new();
        ok = group->order != nullptr && group->cofactor != nullptr;
    }
    // Setup runs last and can count on the order and cofactor being there. If it fails,
    // group_teardown is not called, so a setup routine has to release whatever it took before it
    // returns 0.
    if (ok && method->group_setup(group) != 0) {
        return group;
    }
    BN_free(group->order);
    BN_free(group->cofactor);
    free_record(group);
    return nullptr;
}

void EC_GROUP_release(EC_GROUP *group) {
    if (group == nullptr) {
        return;
    }
    // The method's teardown comes first, while the rest of the group is still intact.
    if (group->method->group_teardown != nullptr) {
        group->method->group_teardown(group);
    }
    kvrl_ec_group_drop_generator_table(group);
    BN_MONT_CTX_free(group->order_mont);
    // The point is released through its own method pointer, so this does not depend on what the
    // group's teardown has already freed.
    EC_POINT_release(group->generator);
    BN_free(group->order);
    BN_free(group->cofactor);
    KVRL_FREE(group->seed);
    free_record(group);
}

int EC_GROUP_copy(EC_GROUP *dst, const EC_GROUP *src) {
    if (dst->method->group_copy_fields == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    // The method's own fields are copied by a single routine that has to understand both layouts,
    // so groups of different methods cannot be copied into each other, even when they describe the
    // same curve.
    if (dst->method != src->method) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    // Copying a group onto itself has to stop here. copy_group frees dst's seed before it reads
    // src's, so with one object the seed would be lost, and the generator table would be dropped
    // before it could be shared.
    if (dst == src) {
        return 1;
    }
    return copy_group(dst, src) ? 1 : 0;
}

EC_GROUP *EC_GROUP_duplicate(const EC_GROUP *src) {
    if (src == nullptr) {
        return nullptr;
    }
    // The property query is passed here because EC_GROUP_copy does not carry it over. Using src's
    // method also guarantees that the method check in the copy passes.
    EC_GROUP *t = kvrl_ec_group_new_ex(src->lib_context, src->property_query, src->method);
    if (t == nullptr) {
        return nullptr;
    }
    if (!EC_GROUP_copy(t, src)) {
        EC_GROUP_release(t);
        return nullptr;
    }
    return t;
}

// This and the two getters below lend the group's own object, which may be null. The caller must
// not free it, and it lasts no longer than the group.
const EC_POINT *EC_GROUP_get0_generator_point(const EC_GROUP *group) { return group->generator; }
const BIGNUM *EC_GROUP_get0_order_bn(const EC_GROUP *group) { return group->order; }
const BIGNUM *EC_GROUP_get0_cofactor_bn(const EC_GROUP *group) { return group->cofactor; }

int EC_GROUP_fetch_order(const EC_GROUP *group, BIGNUM *out, BN_CTX *) {
    if (group->order == nullptr || BN_copy(out, group->order) == nullptr) {
        return 0;
    }
    // A zero order means that no generator has been set yet, so the call reports failure although
    // out has been written.
    return !BN_is_zero(out);
}

int EC_GROUP_fetch_cofactor(const EC_GROUP *group, BIGNUM *out, BN_CTX *) {
    if (group->cofactor == nullptr || BN_copy(out, group->cofactor) == nullptr) {
        return 0;
    }
    // Zero is how EC_GROUP_set_generator records an unknown cofactor, so it is reported as a
    // failure and not as a value.
    return !BN_is_zero(group->cofactor);
}

int EC_GROUP_get_order_bit_count(const EC_GROUP *group) {
    if (group->method->order_bit_length == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return group->method->order_bit_length(group);
}

int EC_GROUP_get_security_strength(const EC_GROUP *group) {
    // Strength is about half the order's length, because generic discrete-logarithm attacks take
    // about the square root of the order in steps. The result is rounded down to a standard level:
    // 521 bits give 256, 384 give 192, and 255 give 112 because they fall just short of 256. Below
    // 160 bits it is plainly halved, so 113 gives 56, and a failed bit count of 0 gives 0.
    const int b = EC_GROUP_get_order_bit_count(group);
    if (b >= 512) {
        return 256;
    }
    if (b >= 384) {
        return 192;
    }
    if (b >= 256) {
        return 128;
    }
    if (b >= 224) {
        return 112;
    }
    if (b >= 160) {
        return 80;
    }
    return b / 2;
}

// The encoding follows the name: a non-zero nid selects the named form and 0 returns to explicit
// parameters. An encoding flag set earlier is overwritten, so EC_GROUP_set_encoding_flag has to
// come after this call. Points made earlier, the generator included, keep the nid they were
// created with.
void EC_GROUP_assign_curve_nid(EC_GROUP *group, int nid) {
    group->curve_nid = nid;
    group->encoding_flag = nid != 0 ? EC_ENCODING_NAMED_CURVE : EC_ENCODING_EXPLICIT;
}

int EC_GROUP_get_curve_nid(const EC_GROUP *group) { return group->curve_nid; }
int EC_GROUP_get_field_kind(const EC_GROUP *group) { return group->method->field_kind; }
const BIGNUM *EC_GROUP_get0_field_bn(const EC_GROUP *group) { return group->field; }
void EC_GROUP_set_encoding_flag(EC_GROUP *group, int flag) { group->encoding_flag = flag; }
int EC_GROUP_get_encoding_flag(const EC_GROUP *group) { return group->encoding_flag; }
void EC_GROUP_set_point_form(EC_GROUP *group, int form) { group->point_form = form; }
int EC_GROUP_get_point_form(const EC_GROUP *group) { return group->point_form; }

size_t EC_GROUP_store_seed(EC_GROUP *group, const unsigned char *seed, size_t len) {
    // The copy is made before the old seed goes, since the bytes given may
    // be the group's own seed; the old seed goes whether or not it succeeds.
    unsigned char *copy = nullptr;
    if (seed != nullptr && len != 0) {
        copy = static_cast<unsigned char *>(KOVREL_mem_clone(seed, len, __FILE__, __LINE__));
    }
    KVRL_FREE(group->seed);
    group->seed = copy;
    group->seed_length = copy != nullptr ? static_cast<uint32_t>(len) : 0;
    // Returns len when a seed was stored and 0 when the clone failed. Clearing the seed, with null
    // or a zero length, returns 1, which is also what storing a one-byte seed returns.
    if (seed != nullptr && len != 0) {
        return copy != nullptr ? len : 0;
    }
    return 1;
}

const unsigned char *EC_GROUP_get0_seed_bytes(const EC_GROUP *group) { return group->seed; }
size_t EC_GROUP_get_seed_length(const EC_GROUP *group) { return group->seed_length; }
const BN_MONT_CTX *EC_GROUP_get_order_mont_ctx(const EC_GROUP *group) { return group->order_mont; }

int EC_GROUP_set_curve(EC_GROUP *group, const BIGNUM *p, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    // A method table may leave a routine out. This function and the dispatchers like it raise an
    // error for a null slot instead of calling through it.
    if (group->method->curve_set == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return group->method->curve_set(group, p, a, b, ctx);
}

int EC_GROUP_get_curve(const EC_GROUP *group, BIGNUM *p, BIGNUM *a, BIGNUM *b, BN_CTX *ctx) {
    if (group->method->curve_get == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return group->method->curve_get(group, p, a, b, ctx);
}

int EC_GROUP_get_degree(const EC_GROUP *group) {
    if (group->method->field_degree == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return group->method->field_degree(group);
}

int EC_GROUP_check_discriminant(const EC_GROUP *group, BN_CTX *ctx) {
    if (group->method->discriminant_check == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return group->method->discriminant_check(group, ctx);
}

int EC_GROUP_get_basis_kind(const EC_GROUP *group) {
    if (group->method->field_kind != EC_FIELD_CHARACTERISTIC_TWO) {
        return 0;
    }
    int count = 0;
    // poly_exponents lists the exponents of the reduction polynomial from the highest down, and
    // the 0 of the constant term ends the count. x^233 + x^74 + 1 is stored as 233, 74, 0 and
    // counts 2, a trinomial. x^163 + x^7 + x^6 + x^3 + 1 counts 4, a pentanomial. The bound of 6
    // stops the scan if no zero turns up.
    while (count < 6 && group->poly_exponents[count] != 0) {
        ++count;
    }
    if (count == 2) {
        return EC_BASIS_TRINOMIAL;
    }
    if (count == 4) {
        return EC_BASIS_PENTANOMIAL;
    }
    return 0;
}

int EC_GROUP_get_trinomial_basis(const EC_GROUP *group, unsigned int *k) {
    if (group == nullptr) {
        return 0;
    }
    const int *e = group->poly_exponents;
    // Exactly two non-zero exponents must be followed by the zero. The test on e[2] is what keeps
    // a pentanomial from being taken for a trinomial.
    if (group->method->field_kind != EC_FIELD_CHARACTERISTIC_TWO || e[0] == 0 || e[1] == 0 || e[2] != 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    // The middle exponent is the answer: 233, 74, 0 gives 74. A null k turns the call into a mere
    // test of the basis.
    if (k != nullptr) {
        *k = static_cast<unsigned int>(e[1]);
    }
    return 1;
}

int EC_GROUP_get_pentanomial_basis(const EC_GROUP *group, unsigned int *k1, unsigned int *k2, unsigned int *k3) {
    if (group == nullptr) {
        return 0;
    }
    const int *e = group->poly_exponents;
    if (group->method->field_kind != EC_FIELD_CHARACTERISTIC_TWO || e[0] == 0 || e[1] == 0 || e[2] == 0 || e[3] == 0 ||
        e[4] != 0) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    // The outputs run in ascending order while the array descends, hence the reversed indexes.
    // From 163, 7, 6, 3, 0 the results are k1 = 3, k2 = 6 and k3 = 7.
    if (k1 != nullptr) {
        *k1 = static_cast<unsigned int>(e[3]);
    }
    if (k2 != nullptr) {
        *k2 = static_cast<unsigned int>(e[2]);
    }
    if (k3 != nullptr) {
        *k3 = static_cast<unsigned int>(e[1]);
    }
    return 1;
}

int EC_GROUP_set_generator(EC_GROUP *group, const EC_POINT *generator, const BIGNUM *order, const BIGNUM *cofactor) {
    if (generator == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The curve must be set before the generator, because the field's size is needed both for the
    // limit on the order and for working out the cofactor.
    if (group->field == nullptr || BN_is_zero(group->field) || BN_is_negative(group->field)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_FIELD);
        return 0;
    }
    // By the Hasse bound a curve over a field of q elements has at most q + 1 + 2*sqrt(q) points,
    // so its order can be no more than one bit longer than the field. With a 256-bit field, 257
    // bits pass and 258 are refused.
    if (order == nullptr || BN_is_zero(order) || BN_is_negative(order) ||
        BN_num_bits(order) > BN_num_bits(group->field) + 1) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
        return 0;
    }
    // A null or zero cofactor is accepted and means "unknown"; a negative one is an error.
    if (cofactor != nullptr && BN_is_negative(cofactor)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_UNKNOWN_COFACTOR);
        return 0;
    }
    if (group->generator == nullptr) {
        group->generator = EC_POINT_new(group);
        if (group->generator == nullptr) {
            return 0;
        }
    }
    // From here on the group is changed. A later failure returns 0 but leaves the new generator
    // and order in place, so a group must not be used after a failed call.
    if (!EC_POINT_copy(group->generator, generator) || BN_copy(group->order, order) == nullptr) {
        return 0;
    }

    // A cofactor from the caller is stored as given, without being checked against the order.
    // Otherwise it is derived, provided the order is long enough: with a 256-bit field the limit
    // is (256 + 1) / 2 + 3 = 131 bits, and an order of up to 131 bits leaves the cofactor at zero,
    // for unknown.
    if (cofactor != nullptr && !BN_is_zero(cofactor)) {
        if (BN_copy(group->cofactor, cofactor) == nullptr) {
            return 0;
        }
    } else if (BN_num_bits(group->order) <= (BN_num_bits(group->field) + 1) / 2 + 3) {
        // Too short an order to fix the cofactor from the Hasse bound.
        BN_zero(group->cofactor);
    } else {
        // h = floor((q + 1 + n/2) / n), the nearest integer to (q + 1) / n.
        BN_CTX *ctx = BN_CTX_new_ex(group->lib_context);
        bool ok = ctx != nullptr;
        if (ok) {
            // The frame lives inside this block so that its numbers go back to the context before
            // BN_CTX_free below.
            kvrl::bn::Frame frame(ctx);
            BIGNUM *q;
            ok = frame.get(&q);
            if (ok) {
                if (group->method->field_kind == EC_FIELD_PRIME) {
                    ok = BN_copy(q, group->field) != nullptr;
                } else {
                    // In characteristic two, field holds the reduction polynomial and not the
                    // field's size. A polynomial of degree m has m + 1 bits, so setting bit m
                    // gives q = 2^m; for degree 163 it has 164 bits and bit 163 is set.
                    BN_zero(q);
                    ok = BN_set_bit(q, BN_num_bits(group->field) - 1) != 0;
                }
            }
            // The cofactor itself serves as the accumulator. With q = 1009 and n = 257: half of n
            // is 128, adding q gives 1137, adding one gives 1138, and dividing by 257 gives 4.
            // That fits a curve of 4 * 257 = 1028 points.
            ok = ok && BN_rshift1(group->cofactor, group->order) && BN_add(group->cofactor, group->cofactor, q) &&
                 BN_add(group->cofactor, group->cofactor, BN_value_one()) &&
                 BN_div(group->cofactor, nullptr, group->cofactor, group->order, ctx);
        }
        BN_CTX_free(ctx);
        if (!ok) {
            // The accumulator may hold a half-finished sum, so it is reset to "unknown".
            BN_zero(group->cofactor);
            return 0;
        }
    }

    // Montgomery reduction needs an odd modulus, so a context is built for odd orders only.
    if (BN_is_odd(group->order)) {
        // The old context belongs to the previous order. It goes before the new one is attempted,
        // so a failure leaves the group without a context and not with one for the wrong modulus.
        BN_MONT_CTX_free(group->order_mont);
        group->order_mont = nullptr;
        BN_CTX *ctx = BN_CTX_new_ex(group->lib_context);
        BN_MONT_CTX *mont = BN_MONT_CTX_new();
        const bool ok = ctx != nullptr && mont != nullptr && BN_MONT_CTX_set(mont, group->order, ctx) != 0;
        BN_CTX_free(ctx);
        if (!ok) {
            BN_MONT_CTX_free(mont);
            return 0;
        }
        group->order_mont = mont;
        return 1;
    }
    // An even order leaves the group without a context, so kvrl_ec_group_inverse_mod_order then
    // works only where the method has an inverse routine of its own.
    BN_MONT_CTX_free(group->order_mont);
    group->order_mont = nullptr;
    return 1;
}

// Returns 0 for equal groups, 1 for different ones and -1 when no answer could be reached, so a
// caller must not treat every non-zero result as a proven difference.
int EC_GROUP_compare(const EC_GROUP *a, const EC_GROUP *b, BN_CTX *ctx) {
    if (a->method->field_kind != b->method->field_kind) {
        return 1;
    }
    // Names settle the matter only if both groups have one and they differ. A named group can
    // still equal an unnamed one with the same parameters.
    if (a->curve_nid != 0 && b->curve_nid != 0 && a->curve_nid != b->curve_nid) {
        return 1;
    }
    if ((a->method->method_flags & EC_METHOD_FLAG_CUSTOM_CURVE) != 0) {
        return 0;
    }
    BN_CTX *owned = nullptr;
    ctx = own_or(ctx, &owned, a->lib_context, false);
    if (ctx == nullptr) {
        return -1;
    }
    // Stays -1 if the frame cannot supply its six numbers.
    int r = -1;
    {
        kvrl::bn::Frame frame(ctx);
        BIGNUM *a1, *a2, *a3, *b1, *b2, *b3;
        if (frame.get(&a1, &a2, &a3, &b1, &b2, &b3)) {
            if (!a->method->curve_get(a, a1, a2, a3, ctx) || !b->method->curve_get(b, b1, b2, b3, ctx) ||
                BN_cmp(a1, b1) != 0 || BN_cmp(a2, b2) != 0 || BN_cmp(a3, b3) != 0) {
                r = 1;
            } else if (a->generator == nullptr || b->generator == nullptr) {
                // Without a generator on both sides the question is left open, although the curve
                // equations matched.
                r = -1;
            } else if (EC_POINT_cmp(a, a->generator, b->generator, ctx) != 0) {
                r = 1;
            } else if (a->order == nullptr || b->order == nullptr) {
                r = -1;
            } else if (BN_cmp(a->order, b->order) != 0) {
                r = 1;
            } else if (!BN_is_zero(a->cofactor) && !BN_is_zero(b->cofactor) && BN_cmp(a->cofactor, b->cofactor) != 0) {
                // Reached only when both cofactors are known. Since zero means unknown, a group
                // with cofactor 0 can still equal one with cofactor 1.
                r = 1;
            } else {
                r = 0;
            }
        }
    }
    // Frees only a context made here, as owned is still null if the caller supplied one. The frame
    // has already closed at the end of the block above.
    BN_CTX_free(owned);
    return r;
}

// ---------------------------------------------------------------------------
// Points.

EC_POINT *EC_POINT_new(const EC_GROUP *group) {
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (group->method->point_setup == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return nullptr;
    }
    auto *p = static_cast<EC_POINT *>(KVRL_ZALLOC(sizeof(EC_POINT)));
    if (p == nullptr) {
        return nullptr;
    }
    // The point carries its own method and curve name, so it can later be checked, copied and
    // released without its group.
    p->method = group->method;
    p->curve_nid = group->curve_nid;
    // If setup fails only the struct is freed, so the setup routine must not leave anything
    // allocated behind.
    if (!p->method->point_setup(p)) {
        KVRL_FREE(p);
        return nullptr;
    }
    return p;
}

// Accepts null. The memory is not cleared, so a point that holds secret values belongs in
// EC_POINT_wipe_release.
void EC_POINT_release(EC_POINT *point) {
    if (point == nullptr) {
        return;
    }
    if (point->method->point_teardown != nullptr) {
        point->method->point_teardown(point);
    }
    KVRL_FREE(point);
}

void EC_POINT_wipe_release(EC_POINT *point) {
    if (point == nullptr) {
        return;
    }
    // The method's wiping routine is preferred. Where there is none, its ordinary teardown runs
    // instead, and the struct itself is cleared in either case.
    if (point->method->point_wipe != nullptr) {
        point->method->point_wipe(point);
    } else if (point->method->point_teardown != nullptr) {
        point->method->point_teardown(point);
    }
    KVRL_CLEAR_FREE(point, sizeof(*point));
}

int EC_POINT_copy(EC_POINT *dst, const EC_POINT *src) {
    if (dst->method->point_copy_fields == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    // Names conflict only when both points have one. A named point may thus be copied into an
    // unnamed one of the same method.
    if (dst->method != src->method ||
        (dst->curve_nid != 0 && src->curve_nid != 0 && dst->curve_nid != src->curve_nid)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    // Tested after the checks above, so a self-copy with a method that has no copy routine still
    // fails.
    if (dst == src) {
        return 1;
    }
    return dst->method->point_copy_fields(dst, src);
}

EC_POINT *EC_POINT_duplicate(const EC_POINT *src, const EC_GROUP *group) {
    if (src == nullptr) {
        return nullptr;
    }
    // The new point takes its method and name from group, not from src. A group that does not suit
    // src therefore shows up as a failed copy, and the new point is released again.
    EC_POINT *t = EC_POINT_new(group);
    if (t == nullptr) {
        return nullptr;
    }
    if (!EC_POINT_copy(t, src)) {
        EC_POINT_release(t);
        return nullptr;
    }
    return t;
}

int EC_POINT_set_to_infinity(const EC_GROUP *group, EC_POINT *point) {
    if (group->method->point_to_infinity == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!same_method(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    return group->method->point_to_infinity(group, point);
}

namespace {

// Jacobian coordinates are the prime-field method's: whether the group is
// over a prime field and the point is of its method, raised where not.
bool jacobian_applies(const EC_GROUP *group, const EC_POINT *point) {
    // The functions below call the prime-field routines directly and not through a slot in the
    // method table, so this test takes the place of the usual null-slot check.
    if (group->method->field_kind != EC_FIELD_PRIME) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return false;
    }
    if (!compatible(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return false;
    }
    return true;
}

}  // namespace

int EC_POINT_set_Jprojective_coordinates_GFp(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x, const BIGNUM *y,
                                             const BIGNUM *z, BN_CTX *ctx) {
    if (!jacobian_applies(group, point)) {
        return 0;
    }
    return kvrl_ec_prime_jacobian_set(group, point, x, y, z, ctx);
}

int EC_POINT_get_Jprojective_coordinates_GFp(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x, BIGNUM *y,
                                             BIGNUM *z, BN_CTX *ctx) {
    if (!jacobian_applies(group, point)) {
        return 0;
    }
    return kvrl_ec_prime_jacobian_get(group, point, x, y, z, ctx);
}

int EC_POINT_make_affine(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx) {
    if (group->method->point_normalise == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!compatible(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    return group->method->point_normalise(group, point, ctx);
}

int EC_POINTs_make_affine(const EC_GROUP *group, size_t num, EC_POINT *points[], BN_CTX *ctx) {
    if (group->method->points_normalise == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    // The whole array is checked before the method runs, so one unsuitable point makes the call
    // fail with none of the points altered.
    for (size_t i = 0; i < num; ++i) {
        if (!compatible(group, points[i])) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
            return 0;
        }
    }
    return group->method->points_normalise(group, num, points, ctx);
}

int EC_POINT_set_affine_coordinates(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x, const BIGNUM *y,
                                    BN_CTX *ctx) {
    if (group->method->affine_set == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!compatible(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    if (!group->method->affine_set(group, point, x, y, ctx)) {
        return 0;
    }
    // The check needs the coordinates in place, so it follows the store. On failure the point
    // keeps the off-curve values and must not be used. Comparing with <= 0 rejects both "not on
    // the curve" and an error in the test itself.
    if (EC_POINT_is_on_curve(group, point, ctx) <= 0) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
        return 0;
    }
    return 1;
}

int EC_POINT_get_affine_coordinates(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x, BIGNUM *y, BN_CTX *ctx) {
    if (group->method->affine_get == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!compatible(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    // The point at infinity has no affine coordinates, so this must be ruled out before any are
    // read.
    if (EC_POINT_is_at_infinity(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_POINT_AT_INFINITY);
        return 0;
    }
    // Unless Z is known to be one, x and y cannot be read off directly and the method has to do
    // the conversion.
    if (!point->z_one) {
        return group->method->affine_get(group, point, x, y, ctx);
    }
    // An affine point: the coordinates are the stored ones.
    if (group->method->fe_from_internal == nullptr) {
        // Without a conversion routine the stored numbers are the plain coordinates and are simply
        // copied. Either output may be null if it is not wanted.
        return (x == nullptr || BN_copy(x, point->x) != nullptr) && (y == nullptr || BN_copy(y, point->y) != nullptr);
    }
    kvrl::ec::Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The stored coordinates are in the method's internal form, for example Montgomery form, and
    // have to be turned back into plain numbers. A null output is skipped here as well.
    return (x == nullptr || group->method->fe_from_internal(group, x, point->x, own.get())) &&
           (y == nullptr || group->method->fe_from_internal(group, y, point->y, own.get()));
}

int EC_POINT_add(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, const EC_POINT *b, BN_CTX *ctx) {
    if (group->method->point_sum == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    // The result point is checked along with the inputs, because the method's routine writes its
    // own kind of coordinates into it.
    if (!compatible(group, r) || !compatible(group, a) || !compatible(group, b)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    return group->method->point_sum(group, r, a, b, ctx);
}

int EC_POINT_dbl(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, BN_CTX *ctx) {
    if (group->method->point_double == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!compatible(group, r) || !compatible(group, a)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    return group->method->point_double(group, r, a, ctx);
}

// Negates the point in place, so a caller that still needs the original must duplicate it first.
int EC_POINT_invert(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx) {
    if (group->method->point_negate == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!compatible(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    return group->method->point_negate(group, point, ctx);
}

// A result of 0 means either that the point is not at infinity or that the check was refused, in
// which case an error has been raised.
int EC_POINT_is_at_infinity(const EC_GROUP *group, const EC_POINT *point) {
    if (group->method->infinity_test == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!compatible(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    return group->method->infinity_test(group, point);
}

int EC_POINT_is_on_curve(const EC_GROUP *group, const EC_POINT *point, BN_CTX *ctx) {
    if (group->method->on_curve_test == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!compatible(group, point)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return 0;
    }
    return group->method->on_curve_test(group, point, ctx);
}

// A refused comparison gives -1, so it cannot be mistaken for 0, which means the points are equal.
int EC_POINT_cmp(const EC_GROUP *group, const EC_POINT *a, const EC_POINT *b, BN_CTX *ctx) {
    if (group->method->point_compare == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return -1;
    }
    if (!compatible(group, a) || !compatible(group, b)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
        return -1;
    }
    return group->method->point_compare(group, a, b, ctx);
}

// ---------------------------------------------------------------------------
// Services of the other EC code.

int kvrl_ec_group_inverse_mod_order(const EC_GROUP *group, BIGNUM *r, const BIGNUM *x, BN_CTX *ctx) {
    // A method's own inverse takes precedence and needs no Montgomery context from the group.
    if (group->method->order_inverse != nullptr) {
        return group->method->order_inverse(group, r, x, ctx);
    }
    // There is no context before a generator is set or when the order is even. The call then fails
    // without raising an error.
    if (group->order_mont == nullptr) {
        return 0;
    }
    BN_CTX *owned = nullptr;
    // The context is a secure one, unlike in EC_GROUP_compare, because values derived from x pass
    // through it and x may be secret.
    ctx = own_or(ctx, &owned, group->lib_context, true);
    if (ctx == nullptr) {
        return 0;
    }
    int ok = 0;
    {
        kvrl::bn::Frame frame(ctx);
        // The exponent n - 2 is built in e by setting it to 2 and subtracting that from the order.
        // With n = 13 and x = 5, e becomes 11 and 5^11 mod 13 is 8; indeed 5 * 8 = 40 = 3 * 13 +
        // 1. The method relies on the order being prime, which is not tested here.
        BIGNUM *e;
        // Fermat's little theorem: x^(n - 2) = x^-1 mod the prime n.
        ok = frame.get(&e) && BN_set_word(e, 2) && BN_sub(e, group->order, e) &&
             bn_mod_exp_mont_fixed_top(r, x, e, group->order, ctx, group->order_mont);
        if (ok) {
            // The fixed-top exponentiation may leave leading zero words in r. They are trimmed in
            // constant time, so that the step does not reveal the length of the inverse.
            bn_correct_top_consttime(r);
        }
    }
    BN_CTX_free(owned);
    return ok;
}

int kvrl_ec_point_blind(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx) {
    // Having no blinding routine counts as success, so callers can make this call for any method.
    // A result of 1 is thus no proof that the coordinates were changed.
    if (group->method->coordinates_blind == nullptr) {
        return 1;
    }
    return group->method->coordinates_blind(group, point, ctx);
}

}  // extern "C"
