// Elliptic curves inside the library: the group, point and field-method
// records behind the opaque types of <kovrel/ec.h>, and the calls the rest
// of the EC code (keys, ECDSA, ECDH, SM2, the providers) builds on.
//
// A group owns its generator, order, cofactor, seed, the Montgomery context
// of an odd order and a share of its generator table; fields
// `field` to `reduce_fn` belong to the group's method, which alone creates,
// copies and frees them.  Every routine of a method record is the library's own code,
// so the generic layer calls through the records directly; a record an
// application could supply would be called through kvrl::call_app.
#pragma once

#include <kovrel/ec.h>

#include "internal/bn.h"

#include <cstddef>
#include <cstdint>

typedef struct ec_key_st EC_KEY;
typedef struct ecdsa_sig_value_st ECDSA_SIG_VALUE;

// Method flags.
// The point octet forms are the built-in ones of the field kind (the octet
// slots are not read).
constexpr uint32_t EC_METHOD_FLAG_BUILTIN_OCTETS = 1;
// The method brings its own curve data: no order or cofactor numbers.
constexpr uint32_t EC_METHOD_FLAG_CUSTOM_CURVE = 2;

// Kinds of a group's precomputation.
constexpr int EC_PRECOMP_NONE = 0;
constexpr int EC_PRECOMP_WNAF = 6;

struct ec_field_method_st {
    uint32_t method_flags;
    int field_kind;  // EC_FIELD_PRIME or EC_FIELD_CHARACTERISTIC_TWO

    int (*group_setup)(EC_GROUP *group);
    void (*group_teardown)(EC_GROUP *group);
    void (*group_wipe)(EC_GROUP *group);
    int (*group_copy_fields)(EC_GROUP *dst, const EC_GROUP *src);
    int (*curve_set)(EC_GROUP *group, const BIGNUM *p, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx);
    int (*curve_get)(const EC_GROUP *group, BIGNUM *p, BIGNUM *a, BIGNUM *b, BN_CTX *ctx);
    int (*field_degree)(const EC_GROUP *group);
    int (*order_bit_length)(const EC_GROUP *group);
    int (*discriminant_check)(const EC_GROUP *group, BN_CTX *ctx);

    int (*point_setup)(EC_POINT *point);
    void (*point_teardown)(EC_POINT *point);
    void (*point_wipe)(EC_POINT *point);
    int (*point_copy_fields)(EC_POINT *dst, const EC_POINT *src);
    int (*point_to_infinity)(const EC_GROUP *group, EC_POINT *point);
    int (*affine_set)(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x, const BIGNUM *y, BN_CTX *ctx);
    int (*affine_get)(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x, BIGNUM *y, BN_CTX *ctx);
    int (*compressed_set)(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x, int y_bit, BN_CTX *ctx);
    size_t (*point_encode)(const EC_GROUP *group, const EC_POINT *point, int form, unsigned char *buf, size_t len,
                           BN_CTX *ctx);
    int (*point_decode)(const EC_GROUP *group, EC_POINT *point, const unsigned char *buf, size_t len, BN_CTX *ctx);

    int (*point_sum)(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, const EC_POINT *b, BN_CTX *ctx);
    int (*point_double)(const EC_GROUP *group, EC_POINT *r, const EC_POINT *a, BN_CTX *ctx);
    int (*point_negate)(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx);
    int (*infinity_test)(const EC_GROUP *group, const EC_POINT *point);
    int (*on_curve_test)(const EC_GROUP *group, const EC_POINT *point, BN_CTX *ctx);
    int (*point_compare)(const EC_GROUP *group, const EC_POINT *a, const EC_POINT *b, BN_CTX *ctx);
    int (*point_normalise)(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx);
    int (*points_normalise)(const EC_GROUP *group, size_t num, EC_POINT *points[], BN_CTX *ctx);

    int (*multi_scalar_mul)(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, size_t num,
                            const EC_POINT *points[], const BIGNUM *scalars[], BN_CTX *ctx);
    int (*generator_precompute)(EC_GROUP *group, BN_CTX *ctx);
    int (*generator_precompute_test)(const EC_GROUP *group);

    int (*fe_mul)(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx);
    int (*fe_sqr)(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
    int (*fe_div)(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx);
    int (*fe_inv)(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
    int (*fe_to_internal)(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
    int (*fe_from_internal)(const EC_GROUP *group, BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
    int (*fe_one)(const EC_GROUP *group, BIGNUM *r, BN_CTX *ctx);

    // The EC key, ECDH and ECDSA slots, shared by the built-in methods and
    // filled by the key code.
    size_t (*private_to_octets)(const EC_KEY *key, unsigned char *buf, size_t len);
    int (*private_from_octets)(EC_KEY *key, const unsigned char *buf, size_t len);
    int (*private_set)(EC_KEY *key, const BIGNUM *scalar);
    int (*key_generate)(EC_KEY *key);
    int (*key_check)(const EC_KEY *key);
    int (*public_from_private)(EC_KEY *key);
    int (*key_copy_extra)(EC_KEY *dst, const EC_KEY *src);
    void (*key_release_extra)(EC_KEY *key);
    int (*ecdh_secret)(unsigned char **out, size_t *out_len, const EC_POINT *peer, const EC_KEY *key);
    int (*ecdsa_prepare)(EC_KEY *key, BN_CTX *ctx, BIGNUM **kinv, BIGNUM **r);
    ECDSA_SIG_VALUE *(*ecdsa_sign)(const unsigned char *digest, int digest_len, const BIGNUM *kinv, const BIGNUM *r,
                                   EC_KEY *key);
    int (*ecdsa_verify)(const unsigned char *digest, int digest_len, const ECDSA_SIG_VALUE *sig, EC_KEY *key);

    int (*order_inverse)(const EC_GROUP *group, BIGNUM *r, const BIGNUM *x, BN_CTX *ctx);
    int (*coordinates_blind)(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx);
    int (*ladder_begin)(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx);
    int (*ladder_round)(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx);
    int (*ladder_finish)(const EC_GROUP *group, EC_POINT *r, EC_POINT *s, EC_POINT *p, BN_CTX *ctx);
    int (*group_full_setup)(EC_GROUP *group, const void *curve_data);
};

// Precomputed odd multiples of the generator for the windowed engine,
// shared between group copies.
struct ec_generator_table_st;
typedef struct ec_generator_table_st EC_GENERATOR_TABLE;

struct ec_group_st {
    const EC_FIELD_METHOD *method;
    EC_POINT *generator;
    BIGNUM *order;
    BIGNUM *cofactor;
    int curve_nid;
    int encoding_flag;  // EC_ENCODING_*
    int from_explicit;
    int point_form;  // EC_POINT_FORM_*
    unsigned char *seed;
    uint32_t seed_length;

    // The method's fields.
    BIGNUM *field;          // p, or the binary reduction polynomial
    int poly_exponents[6];  // binary fields: the exponents, ending with -1
    BIGNUM *a;              // in the method's internal form
    BIGNUM *b;
    int a_minus_3;        // prime fields: a = -3
    void *method_data_1;  // Montgomery method: the BN_MONT_CTX of p
    void *method_data_2;  // Montgomery method: R mod p (one)
    int (*reduce_fn)(BIGNUM *r, const BIGNUM *a, const BIGNUM *field, BN_CTX *ctx);  // unused

    BN_MONT_CTX *order_mont;  // of an odd order, else null
    int precomp_kind;         // EC_PRECOMP_*
    EC_GENERATOR_TABLE *precomp;
    KVRL_LIB_CTX *lib_context;
    char *property_query;
};

struct ec_point_st {
    const EC_FIELD_METHOD *method;
    int curve_nid;
    BIGNUM *x;  // coordinates in the method's form (Jacobian for prime fields)
    BIGNUM *y;
    BIGNUM *z;
    int z_one;  // 1 when z is one: the point is affine
};

// The slots of a parameter array that the EC group and key decoders sort
// by key (slots 14, 15 and 20 to 32 belong to the provider key management).
enum EcParsedSlot {
    EC_PARSED_GROUP = 0,
    EC_PARSED_ENCODING,
    EC_PARSED_POINT_FORMAT,
    EC_PARSED_FIELD_TYPE,
    EC_PARSED_P,
    EC_PARSED_A,
    EC_PARSED_B,
    EC_PARSED_GENERATOR,
    EC_PARSED_ORDER,
    EC_PARSED_COFACTOR,
    EC_PARSED_SEED,
    EC_PARSED_DECODED_FROM_EXPLICIT,
    EC_PARSED_PUB = 12,
    EC_PARSED_PRIV = 13,
    EC_PARSED_ENCODED_PUB = 16,
    EC_PARSED_USE_COFACTOR_FLAG = 17,
    EC_PARSED_INCLUDE_PUBLIC = 18,
    EC_PARSED_GROUP_CHECK = 19,
    EC_PARSED_SLOTS = 33,
};
struct EC_GROUP_PARSED_PARAMS {
    const KVRL_PARAM *slot[EC_PARSED_SLOTS];
};

extern "C" {

// The method records.
const EC_FIELD_METHOD *kvrl_ec_prime_simple_method_get(void);
const EC_FIELD_METHOD *kvrl_ec_prime_mont_method_get(void);
const EC_FIELD_METHOD *kvrl_ec_binary_method_get(void);

// A new empty group of a method (no curve yet); null with an error.
EC_GROUP *kvrl_ec_group_new_ex(KVRL_LIB_CTX *libctx, const char *propq, const EC_FIELD_METHOD *method);

// r = x^-1 mod the order (ECDSA, SM2): the method's own inversion, else
// x^(order - 2) by the constant-time fixed-window exponentiation with the
// order's Montgomery context; 0 when the group has no Montgomery context
// of its order.  CT: only the order leaks.
int kvrl_ec_group_inverse_mod_order(const EC_GROUP *group, BIGNUM *r, const BIGNUM *x, BN_CTX *ctx);
// Randomises the projective form of a point (1 when the method has no
// blinding).
int kvrl_ec_point_blind(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx);

// Scalar multiplication: r = scalar x G + sum scalars[i] x points[i] by
// the engine the shape of the call selects (a lone scalar: the
// constant-time ladder; several terms, the order itself, or a group of
// unknown order or cofactor: the windowed engine); ctx live.
int kvrl_ec_wNAF_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, size_t count, const EC_POINT *points[],
                     const BIGNUM *scalars[], BN_CTX *ctx);
// r = scalar x point, or scalar x G when point is null, by the Montgomery
// ladder.  CT: the word counts of the scalar and the field leak, and
// whether the scalar exceeds order x cofactor; the scalar's value does not.
int kvrl_ec_scalar_mul_ladder(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, const EC_POINT *point,
                              BN_CTX *ctx);
int kvrl_ec_wNAF_precompute_mult(EC_GROUP *group, BN_CTX *ctx);
// r = scalar x G + sum of scalars[i] x points[i] for i < num, each point
// (and r) of the group's method, else "incompatible objects"; no scalar
// and no term sets r to infinity.  The method's own multiplication when it
// has one, else the engine kvrl_ec_wNAF_mul selects.  A null ctx is made
// here ("internal error" when it cannot be).
int EC_POINTs_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, size_t num, const EC_POINT *points[],
                  const BIGNUM *scalars[], BN_CTX *ctx);
// The point (each of num points) put in affine form by the method (z = 1
// for the prime-field methods): "called a function you should not call"
// for a method without it, "incompatible objects" for a point of another.
int EC_POINT_make_affine(const EC_GROUP *group, EC_POINT *point, BN_CTX *ctx);
int EC_POINTs_make_affine(const EC_GROUP *group, size_t num, EC_POINT *points[], BN_CTX *ctx);
// The Jacobian coordinates (X, Y, Z) of a point of a prime-field group,
// each only when its pointer is non-null: "called a function you should
// not call" for another field kind, "incompatible objects" for a point of
// another method.
int EC_POINT_get_Jprojective_coordinates_GFp(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x, BIGNUM *y,
                                             BIGNUM *z, BN_CTX *ctx);
EC_GENERATOR_TABLE *kvrl_ec_generator_table_share(EC_GENERATOR_TABLE *table);
void kvrl_ec_generator_table_release(EC_GENERATOR_TABLE *table);
void kvrl_ec_group_drop_generator_table(EC_GROUP *group);

// The built-in curves.
// The row of the curve table whose curve's object identifier has these
// content octets, or -1 when no built-in curve's has (no error raised):
// the curves' own index, so a named curve is read without a search of the
// whole object table.
int kvrl_ec_curve_row_by_oid(const unsigned char *content, size_t len);
// The NID of a row of the curve table (0 for a row out of range).
int kvrl_ec_curve_row_nid(int row);
// A new group of a row's curve for libctx, as EC_GROUP_new_by_curve_name_ex
// makes it; null with the error raised on failure.
EC_GROUP *kvrl_ec_group_new_by_row(KVRL_LIB_CTX *libctx, int row);
const char *kvrl_ec_curve_nid_to_name(int nid);
int kvrl_ec_curve_name_to_nid(const char *name);
const char *kvrl_ec_nist_name_lookup(int nid);
int kvrl_ec_nist_name_to_nid(const char *name);
// The NID of the built-in curve with exactly this group's parameters, 0
// when none, -1 on error; ctx live.
int kvrl_ec_curve_nid_for_group(const EC_GROUP *group, BN_CTX *ctx);

// Groups from parameter arrays.
int ec_group_fromdata_decoder(const KVRL_PARAM *params, EC_GROUP_PARSED_PARAMS *record);
EC_GROUP *kvrl_ec_group_new_from_params_parsed(const EC_GROUP_PARSED_PARAMS *record, KVRL_LIB_CTX *libctx,
                                               const char *propq);
int kvrl_ec_group_set_params_parsed(EC_GROUP *group, const EC_GROUP_PARSED_PARAMS *record);

// EC setting names (compared ignoring ASCII case).
int kvrl_ec_encoding_id_for_name(const char *name);
int kvrl_ec_point_form_id_for_name(const char *name);
const char *kvrl_ec_point_form_name(int value);
const char *kvrl_ec_group_check_type_name(int value);
// The key flag bits of a group-check name ("default" 0, null too); -1 for
// an unknown name.
int kvrl_ec_group_check_id_for_name(const char *name);
int kvrl_ec_point_form_from_param(const KVRL_PARAM *p, int *value);
int kvrl_ec_encoding_from_param(const KVRL_PARAM *p, int *value);

// The prime-field routines the generic layer calls directly.
int kvrl_ec_prime_jacobian_set(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x, const BIGNUM *y,
                               const BIGNUM *z, BN_CTX *ctx);
int kvrl_ec_prime_jacobian_get(const EC_GROUP *group, const EC_POINT *point, BIGNUM *x, BIGNUM *y, BIGNUM *z,
                               BN_CTX *ctx);
size_t kvrl_ec_GFp_simple_point2oct(const EC_GROUP *group, const EC_POINT *point, int form, unsigned char *buf,
                                    size_t len, BN_CTX *ctx);
int kvrl_ec_GFp_simple_oct2point(const EC_GROUP *group, EC_POINT *point, const unsigned char *buf, size_t len,
                                 BN_CTX *ctx);
int kvrl_ec_GFp_simple_set_compressed_coordinates(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x, int y_bit,
                                                  BN_CTX *ctx);
size_t kvrl_ec_GF2m_simple_point2oct(const EC_GROUP *group, const EC_POINT *point, int form, unsigned char *buf,
                                     size_t len, BN_CTX *ctx);
int kvrl_ec_GF2m_simple_oct2point(const EC_GROUP *group, EC_POINT *point, const unsigned char *buf, size_t len,
                                  BN_CTX *ctx);
int kvrl_ec_GF2m_simple_set_compressed_coordinates(const EC_GROUP *group, EC_POINT *point, const BIGNUM *x, int y_bit,
                                                   BN_CTX *ctx);

}  // extern "C"
