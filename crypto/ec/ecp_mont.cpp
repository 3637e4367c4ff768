// The prime-field Montgomery method, the record of every prime-field group
// the library makes, and the prime-field simple record.  Field elements are
// held as x R mod p with R = 2^(32 x words of p), the choice of
// BN_MONT_CTX_set; the Montgomery record owns that context and R mod p
// (one), and wraps the shared set-up, copy and curve routines to manage
// them.
#include "ec_local.h"
#include "internal/ec_key.h"
#include "internal/ecdsa.h"

#include "internal/mem.h"

namespace kvrl::ec::mont {

namespace {

// The two method_data slots belong to the group: the Montgomery context of p in the first, R mod p
// in the second. Both are null until a curve is set, so the field routines test for null before
// they use them.
BN_MONT_CTX *mont_of(const EC_GROUP *g) { return static_cast<BN_MONT_CTX *>(g->method_data_1); }
BIGNUM *one_of(const EC_GROUP *g) { return static_cast<BIGNUM *>(g->method_data_2); }

// Nulling the slots makes a second call harmless, since both free functions accept null; setting a
// curve and then tearing the group down relies on that.
void drop(EC_GROUP *group) {
    BN_MONT_CTX_free(mont_of(group));
    BN_free(one_of(group));
    group->method_data_1 = nullptr;
    group->method_data_2 = nullptr;
}

}  // namespace

int group_setup(EC_GROUP *group) {
    const int ok = prime::group_setup(group);
    // Cleared even when the shared set-up failed, so that a later teardown or curve change finds
    // null rather than a stray pointer to free.
    group->method_data_1 = nullptr;
    group->method_data_2 = nullptr;
    return ok;
}

void group_teardown(EC_GROUP *group) {
    // The Montgomery data goes first, then the shared routine releases p, a and b, which it knows
    // nothing beyond.
    drop(group);
    prime::group_teardown(group);
}

// Same order as the teardown, but the stored one is zeroed before it is released and the shared
// part wipes p, a and b as well.
void group_wipe(EC_GROUP *group) {
    BN_MONT_CTX_free(mont_of(group));
    BN_clear_free(one_of(group));
    group->method_data_1 = nullptr;
    group->method_data_2 = nullptr;
    prime::group_wipe(group);
}

// Deep copy: the destination gets its own context and its own one, because each group frees what
// its slots point to and a shared pointer would be freed twice. The old pair is released and
// nulled first, so a failure in the shared copy leaves no context of the former field behind.
int group_copy_fields(EC_GROUP *dst, const EC_GROUP *src) {
    BN_MONT_CTX_free(mont_of(dst));
    BN_clear_free(one_of(dst));
    dst->method_data_1 = nullptr;
    dst->method_data_2 = nullptr;
    if (!prime::group_copy_fields(dst, src)) {
        return 0;
    }
    // A source whose curve has not been set has no context; the destination then stays without one
    // too, and the copy still succeeds.
    if (mont_of(src) != nullptr) {
        BN_MONT_CTX *m = BN_MONT_CTX_new();
        if (m == nullptr || BN_MONT_CTX_copy(m, mont_of(src)) == nullptr) {
            // One branch serves a failed allocation and a failed copy, as freeing null does
            // nothing.
            BN_MONT_CTX_free(m);
            return 0;
        }
        dst->method_data_1 = m;
    }
    if (one_of(src) != nullptr) {
        dst->method_data_2 = BN_dup(one_of(src));
        if (dst->method_data_2 == nullptr) {
            // The context copied just above is taken back, so a failed copy leaves neither half of
            // the pair.
            BN_MONT_CTX_free(mont_of(dst));
            dst->method_data_1 = nullptr;
            return 0;
        }
    }
    return 1;
}

// Builds the context and the one for the new p, installs them, then lets the shared routine store
// the curve. Whatever step fails, the group ends with both slots null and the field routines
// refuse to run until a curve is set successfully.
int kvrl_ec_GFp_mont_group_set_curve(EC_GROUP *group, const BIGNUM *p, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    // The old context is tied to the old p and would give wrong products under a new one, so it
    // goes before anything can fail.
    drop(group);
    Ctx own(ctx, group->lib_context);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    BN_MONT_CTX *m = BN_MONT_CTX_new();
    if (m == nullptr) {
        return 0;
    }
    if (!BN_MONT_CTX_set(m, p, ctx)) {
        BN_MONT_CTX_free(m);
        KVRL_RAISE(ERR_LIB_EC, ERR_R_BN_LIB);
        return 0;
    }
    BIGNUM *one = BN_new();
    // Converting 1 gives R mod p. For p = 23, one word long, R = 2^32 and 2^11 = 1 mod 23, so the
    // stored one is 2^10 mod 23 = 12.
    if (one == nullptr || !BN_to_montgomery(one, BN_value_one(), m, ctx)) {
        BN_free(one);
        BN_MONT_CTX_free(m);
        return 0;
    }
    // Installed first: the shared set-up converts a and b through them.
    group->method_data_1 = m;
    // From here the group owns both objects, so the failure path below goes through drop instead
    // of freeing the locals.
    group->method_data_2 = one;
    const int ok = prime::kvrl_ec_GFp_simple_group_set_curve(group, p, a, b, ctx);
    if (!ok) {
        drop(group);
    }
    return ok;
}

// Returns a b R^-1 mod p. Two internal operands x R and y R give x y R, again internal; one
// internal and one plain operand give the plain product, which the affine conversion uses to save
// a decoding step.
int kvrl_ec_GFp_mont_field_mul(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
    if (mont_of(group) == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_NOT_INITIALIZED);
        return 0;
    }
    Ctx own(ctx, group->lib_context);
    return own.get() != nullptr && BN_mod_mul_montgomery(r, a, b, mont_of(group), own.get());
}

// A square is the product with both operands the same, so it keeps the same rule: x R becomes x^2
// R.
int kvrl_ec_GFp_mont_field_sqr(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    if (mont_of(group) == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_NOT_INITIALIZED);
        return 0;
    }
    Ctx own(ctx, group->lib_context);
    return own.get() != nullptr && BN_mod_mul_montgomery(r, a, a, mont_of(group), own.get());
}

// a^-1 = a^(p - 2) mod p on plain numbers (Fermat); the exponent is public,
// so the ordinary exponentiation runs.
int kvrl_ec_GFp_mont_field_inv(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    if (mont_of(group) == nullptr) {
        return 0;
    }
    Ctx own(ctx, group->lib_context, true);
    if (own.get() == nullptr) {
        return 0;
    }
    ctx = own.get();
    bn::Frame frame(ctx);
    BIGNUM *e;
    // Input and result are plain numbers, unlike those of the product; the group's context only
    // saves the exponentiation from building its own. For p = 23 and a = 5 the exponent is 21 and
    // the result 14, and 5 * 14 = 70 = 1 mod 23. A caller passing x R gets the plain 1 / (x R) and
    // has to correct for it.
    if (!frame.get(&e) || !BN_set_word(e, 2) || !BN_sub(e, group->field, e) ||
        !BN_mod_exp_mont(r, a, e, group->field, ctx, mont_of(group))) {
        return 0;
    }
    // Zero has no inverse, and 0^(p - 2) is 0, so with p prime a zero result means a zero input.
    if (BN_is_zero(r)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_CANNOT_INVERT);
        return 0;
    }
    return 1;
}

// Takes a plain x below p to x R mod p; with p = 23 the number 1 becomes 12.
int kvrl_ec_GFp_mont_field_encode(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    if (mont_of(group) == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_NOT_INITIALIZED);
        return 0;
    }
    Ctx own(ctx, group->lib_context);
    return own.get() != nullptr && BN_to_montgomery(r, a, mont_of(group), own.get());
}

// Multiplies by R^-1, undoing the encoding: with p = 23 the internal 12 becomes 1 again.
int kvrl_ec_GFp_mont_field_decode(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
    if (mont_of(group) == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_NOT_INITIALIZED);
        return 0;
    }
    Ctx own(ctx, group->lib_context);
    return own.get() != nullptr && BN_from_montgomery(r, a, mont_of(group), own.get());
}

// Copies the stored R mod p instead of converting 1 afresh, which is why no scratch context is
// needed.
int kvrl_ec_GFp_mont_field_set_to_one(const EC_GROUP *group, BIGNUM *r, BN_CTX *) {
    if (one_of(group) == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_NOT_INITIALIZED);
        return 0;
    }
    return BN_copy(r, one_of(group)) != nullptr;
}

}  // namespace kvrl::ec::mont

namespace {

namespace pr = kvrl::ec::prime;
namespace mo = kvrl::ec::mont;

// The slots both prime-field records fill alike; the others (the octet
// slots, the multiplication engine, division, the key slots) stay null.
constexpr EC_FIELD_METHOD prime_shared() {
    // The empty braces null every slot, so one not assigned below reads as absent to code that
    // tests for it.
    EC_FIELD_METHOD m{};
    m.method_flags = EC_METHOD_FLAG_BUILTIN_OCTETS;
    m.field_kind = EC_FIELD_PRIME;
    m.curve_get = pr::group_get_curve;
    m.field_degree = pr::field_degree;
    m.order_bit_length = kvrl::ec::order_bit_length;
    m.discriminant_check = pr::kvrl_ec_GFp_simple_group_check_discriminant;
    m.point_setup = pr::point_setup;
    m.point_teardown = pr::point_teardown;
    m.point_wipe = pr::point_wipe;
    m.point_copy_fields = pr::point_copy_fields;
    m.point_to_infinity = pr::point_to_infinity;
    m.affine_set = pr::kvrl_ec_GFp_simple_point_set_affine_coordinates;
    m.affine_get = pr::kvrl_ec_GFp_simple_point_get_affine_coordinates;
    m.point_sum = pr::add;
    m.point_double = pr::dbl;
    m.point_negate = pr::invert;
    m.infinity_test = pr::infinity_test;
    m.on_curve_test = pr::is_on_curve;
    m.point_compare = pr::cmp;
    m.point_normalise = pr::kvrl_ec_GFp_simple_make_affine;
    m.points_normalise = pr::kvrl_ec_GFp_simple_points_make_affine;
    m.coordinates_blind = kvrl_ec_GFp_simple_blind_coordinates;
    m.ladder_begin = pr::ladder_pre;
    m.ladder_round = pr::ladder_step;
    m.ladder_finish = pr::ladder_post;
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
}

// Montgomery form: its own set-up, copy and curve routines (which manage
// the Montgomery context of p) and its field arithmetic and conversions.
constexpr EC_FIELD_METHOD kPrimeMont = [] {
    EC_FIELD_METHOD m = prime_shared();
    // These four must be the Montgomery versions: the shared ones handle p, a and b but not the
    // context and the one.
    m.group_setup = mo::group_setup;
    m.group_teardown = mo::group_teardown;
    m.group_wipe = mo::group_wipe;
    m.group_copy_fields = mo::group_copy_fields;
    m.curve_set = mo::kvrl_ec_GFp_mont_group_set_curve;
    m.fe_mul = mo::kvrl_ec_GFp_mont_field_mul;
    m.fe_sqr = mo::kvrl_ec_GFp_mont_field_sqr;
    m.fe_inv = mo::kvrl_ec_GFp_mont_field_inv;
    m.fe_to_internal = mo::kvrl_ec_GFp_mont_field_encode;
    m.fe_from_internal = mo::kvrl_ec_GFp_mont_field_decode;
    m.fe_one = mo::kvrl_ec_GFp_mont_field_set_to_one;
    return m;
}();

// The identity form: plain modular arithmetic, no conversions.
constexpr EC_FIELD_METHOD kPrimeSimple = [] {
    // fe_to_internal, fe_from_internal and fe_one stay null here. The shared code reads that as a
    // sign that elements are plain numbers, and copies or sets 1 directly.
    EC_FIELD_METHOD m = prime_shared();
    m.group_setup = pr::group_setup;
    m.group_teardown = pr::group_teardown;
    m.group_wipe = pr::group_wipe;
    m.group_copy_fields = pr::group_copy_fields;
    m.curve_set = pr::kvrl_ec_GFp_simple_group_set_curve;
    m.fe_mul = pr::simple_field_mul;
    m.fe_sqr = pr::simple_field_sqr;
    m.fe_inv = pr::kvrl_ec_GFp_simple_field_inv;
    return m;
}();

}  // namespace

extern "C" {

// The address identifies the record: the fixed-width code compares a group's method pointer with
// it before reading method_data_1 as a Montgomery context.
const EC_FIELD_METHOD *kvrl_ec_prime_mont_method_get(void) { return &kPrimeMont; }
const EC_FIELD_METHOD *kvrl_ec_prime_simple_method_get(void) { return &kPrimeSimple; }

}  // extern "C"
