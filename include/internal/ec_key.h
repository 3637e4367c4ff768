// The EC key: a curve group, an optional public point, an optional private
// scalar, flag words that steer its encoding and use, and a record of
// replaceable key operations (EC_KEY_OPS).  The provider key management,
// ECDSA, ECDH, SM2, the DER codecs and the parameter import and export all
// work on this object.  None of these calls is exported.
//
// Every slot of an EC_KEY_OPS record may be the application's, so every call
// through one goes through kvrl::call_app.  The built-in record is constant;
// a key takes the opener's default record when it is made.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/ec.h>
#include <kovrel/ex_data.h>

#include "internal/ec.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef struct ec_key_ops_st EC_KEY_OPS;

// Key flags.
constexpr unsigned EC_KEY_FLAG_SM2_RANGE = 0x4;            // private scalars in 1..order-2
constexpr unsigned EC_KEY_FLAG_COFACTOR_ECDH = 0x1000;     // ECDH multiplies by the cofactor
constexpr unsigned EC_KEY_FLAG_CHECK_NAMED = 0x2000;       // the group must be a named curve
constexpr unsigned EC_KEY_FLAG_CHECK_NAMED_NIST = 0x4000;  // ... a NIST named curve
constexpr unsigned EC_KEY_FLAG_GROUP_CHECK_MASK = 0x6000;

// Encoding flags: what the ECPrivateKey encoding leaves out.
constexpr unsigned EC_KEY_ENC_NO_PARAMETERS = 0x1;
constexpr unsigned EC_KEY_ENC_NO_PUBLIC_KEY = 0x2;

// The selection bits of kvrl_ec_key_dup.
constexpr int EC_KEY_SELECT_PRIVATE = 0x1;
constexpr int EC_KEY_SELECT_PUBLIC = 0x2;
constexpr int EC_KEY_SELECT_DOMAIN = 0x4;
constexpr int EC_KEY_SELECT_OTHER = 0x80;
constexpr int EC_KEY_SELECT_ALL = 0x87;

// The record flag of a run-time record (EC_KEY_OPS_create).
constexpr uint32_t EC_KEY_OPS_FLAG_DYNAMIC = 0x1;

struct ec_key_st {
    const EC_KEY_OPS *key_ops;  // never null after creation
    int32_t format_version;     // the ECPrivateKey version
    EC_GROUP *curve_group;
    EC_POINT *public_point;
    BIGNUM *private_scalar;  // constant-time flagged, wiped when freed
    uint32_t encoding_flags;
    std::atomic<int32_t> ref_count;
    uint32_t key_flags;
    CRYPTO_EXTRA_DATA extra_data;
    KVRL_LIB_CTX *lib_ctx;  // borrowed
    char *prop_query;       // owned, or null
    int32_t dirty_count;
};

// The signature value of ECDSA and SM2: SEQUENCE { INTEGER r, INTEGER s }.
struct ecdsa_sig_value_st {
    BIGNUM *r;
    BIGNUM *s;
};

extern "C" {
typedef int (*kvrl_ec_key_create_fn)(EC_KEY *key);
typedef void (*kvrl_ec_key_destroy_fn)(EC_KEY *key);
typedef int (*kvrl_ec_key_copy_fn)(EC_KEY *dst, const EC_KEY *src);
typedef int (*kvrl_ec_key_set_group_fn)(EC_KEY *key, const EC_GROUP *group);
typedef int (*kvrl_ec_key_set_private_fn)(EC_KEY *key, const BIGNUM *scalar);
typedef int (*kvrl_ec_key_set_public_fn)(EC_KEY *key, const EC_POINT *point);
typedef int (*kvrl_ec_key_keygen_fn)(EC_KEY *key);
typedef int (*kvrl_ec_key_shared_secret_fn)(unsigned char **secret, size_t *secret_len, const EC_POINT *peer,
                                            const EC_KEY *key);
typedef int (*kvrl_ec_key_sign_der_fn)(int type, const unsigned char *digest, int digest_len, unsigned char *sig,
                                       unsigned int *sig_len, const BIGNUM *kinv, const BIGNUM *r, EC_KEY *key);
typedef int (*kvrl_ec_key_sign_setup_fn)(EC_KEY *key, BN_CTX *ctx, BIGNUM **kinv, BIGNUM **r);
typedef ECDSA_SIG_VALUE *(*kvrl_ec_key_sign_value_fn)(const unsigned char *digest, int digest_len, const BIGNUM *kinv,
                                                      const BIGNUM *r, EC_KEY *key);
typedef int (*kvrl_ec_key_verify_der_fn)(int type, const unsigned char *digest, int digest_len,
                                         const unsigned char *sig, int sig_len, EC_KEY *key);
typedef int (*kvrl_ec_key_verify_value_fn)(const unsigned char *digest, int digest_len, const ECDSA_SIG_VALUE *sig,
                                           EC_KEY *key);
// The KDF of ECDH_compute_key: (secret, its length, out, in/out length).
typedef void *(*kvrl_ecdh_kdf_fn)(const void *in, size_t in_len, void *out, size_t *out_len);
}

// Fifteen words; slots 2 to 14 may be null.
struct ec_key_ops_st {
    const char *label;
    uint32_t ops_flags;  // EC_KEY_OPS_FLAG_DYNAMIC
    kvrl_ec_key_create_fn on_create;
    kvrl_ec_key_destroy_fn on_destroy;
    kvrl_ec_key_copy_fn on_copy;
    kvrl_ec_key_set_group_fn on_set_group;
    kvrl_ec_key_set_private_fn on_set_private;
    kvrl_ec_key_set_public_fn on_set_public;
    kvrl_ec_key_keygen_fn make_key_pair;
    kvrl_ec_key_shared_secret_fn compute_shared_secret;
    kvrl_ec_key_sign_der_fn sign_der;
    kvrl_ec_key_sign_setup_fn precompute_sign;
    kvrl_ec_key_sign_value_fn sign_value;
    kvrl_ec_key_verify_der_fn verify_der;
    kvrl_ec_key_verify_value_fn verify_value;
};

extern "C" {

// ---------------------------------------------------------------------------
// Creation and lifetime.  Constructors give null on failure.

// A key with no group in libctx with a copy of propq (either may be null),
// the default record, and its on_create hook run.
EC_KEY *kvrl_ec_key_new_method_int(KVRL_LIB_CTX *libctx, const char *propq);
EC_KEY *EC_KEY_create(void);
EC_KEY *EC_KEY_new_for_libctx(KVRL_LIB_CTX *libctx, const char *propq);
// Null for any non-null argument, else EC_KEY_create().
EC_KEY *EC_KEY_create_checked(void *engine);
// A key with the built-in curve nid as its group.
EC_KEY *EC_KEY_new_for_curve(KVRL_LIB_CTX *libctx, const char *propq, int nid);
EC_KEY *EC_KEY_for_curve_nid(int nid);
// 1 when the count after the increment is above 1.
int EC_KEY_add_ref(EC_KEY *key);
// Drops a reference; at zero runs the hooks and frees the key, wiping the
// scalar.  Null ignored.
void EC_KEY_release(EC_KEY *key);
// Copies group, point, scalar, flags, extra data and record of src into
// dst; a part src lacks is cleared in dst.  dst, or null (dst then partly
// updated).
EC_KEY *EC_KEY_copy(EC_KEY *dst, const EC_KEY *src);
EC_KEY *EC_KEY_duplicate(const EC_KEY *key);
// A new key with the parts of the selection (EC_KEY_SELECT_*); null on
// failure.
EC_KEY *kvrl_ec_key_dup(const EC_KEY *key, int selection);

// ---------------------------------------------------------------------------
// Accessors.
const EC_GROUP *EC_KEY_get0_curve_group(const EC_KEY *key);
const EC_POINT *EC_KEY_get0_public_point(const EC_KEY *key);
const BIGNUM *EC_KEY_get0_private_bn(const EC_KEY *key);
KVRL_LIB_CTX *kvrl_ec_key_libctx(const EC_KEY *key);
const char *kvrl_ec_key_propq(const EC_KEY *key);
void kvrl_ec_key_set_libctx(EC_KEY *key, KVRL_LIB_CTX *libctx);
unsigned int EC_KEY_get_flag_bits(const EC_KEY *key);
void EC_KEY_add_flags(EC_KEY *key, unsigned int bits);
void EC_KEY_remove_flags(EC_KEY *key, unsigned int bits);
unsigned int EC_KEY_get_encoding_flags(const EC_KEY *key);
void EC_KEY_set_encoding_flags(EC_KEY *key, unsigned int flags);
// The group's point form; uncompressed without a group.
int EC_KEY_get_point_form(const EC_KEY *key);
void EC_KEY_set_point_form(EC_KEY *key, int form);
void EC_KEY_set_group_encoding_flag(EC_KEY *key, int flag);
// 0 without a group.
int EC_KEY_precompute_generator(EC_KEY *key, BN_CTX *ctx);
// The group's decoded-from-explicit flag; -1 for a null key or no group.
int EC_KEY_group_came_from_explicit(const EC_KEY *key);
// 1 when the key's group's method may sign.
int EC_KEY_signing_allowed(const EC_KEY *key);
const EC_KEY_OPS *EC_KEY_get_ops(const EC_KEY *key);
// Runs the old record's on_destroy and the new one's on_create, whose
// result it gives (1 without one).
int EC_KEY_set_ops(EC_KEY *key, const EC_KEY_OPS *ops);

// ---------------------------------------------------------------------------
// Setters, each after the record's hook.
// Stores a copy of group (the SM2 curve adds the SM2 range flag); 0 for a
// refusal, a null group or a failed copy (the key then has no group).
int EC_KEY_assign_group(EC_KEY *key, const EC_GROUP *group);
// Stores a copy of scalar, which must lie in 1..order-1; a null scalar
// removes the key's scalar and gives 0.
int EC_KEY_store_private_bn(EC_KEY *key, const BIGNUM *scalar);
// Stores a copy of point (null removes it); 1 when a point is stored.
int EC_KEY_store_public_point(EC_KEY *key, const EC_POINT *point);
// The public point (x, y), which must lie on the curve, then the whole key
// checked (EC_KEY_check_key).
int EC_KEY_set_public_key_affine_coordinates(EC_KEY *key, const BIGNUM *x, const BIGNUM *y);
// Decodes octets into the public point; the group's point form follows
// the encoding's.  0 without a group.
int EC_KEY_public_from_octets(EC_KEY *key, const unsigned char *buf, size_t len, BN_CTX *ctx);
// A new allocation with the public point in form; its length, 0 on failure.
size_t EC_KEY_public_to_buffer(const EC_KEY *key, int form, unsigned char **out, BN_CTX *ctx);

// ---------------------------------------------------------------------------
// The private scalar as big-endian octets of the order's length.
// Length written (or needed, for a null buf); 0 on failure.
size_t EC_KEY_priv2oct(const EC_KEY *key, unsigned char *buf, size_t len);
// Reads the scalar from octets; it must lie in 1..order-1.
int EC_KEY_oct2priv(EC_KEY *key, const unsigned char *buf, size_t len);
// A new allocation with the scalar's octets; the caller wipes and frees it.
size_t EC_KEY_private_to_buffer(const EC_KEY *key, unsigned char **out);
// The built-in field-method slots behind the two.
size_t kvrl_ec_key_simple_priv2oct(const EC_KEY *key, unsigned char *buf, size_t len);
int kvrl_ec_key_simple_oct2priv(EC_KEY *key, const unsigned char *buf, size_t len);

// ---------------------------------------------------------------------------
// The key-operations records.
const EC_KEY_OPS *EC_KEY_OPS_builtin(void);
const EC_KEY_OPS *EC_KEY_OPS_get_default(void);
// Null restores the built-in record.
void EC_KEY_OPS_set_default(const EC_KEY_OPS *ops);
// A run-time record, a copy of tmpl when given; null on failure.
EC_KEY_OPS *EC_KEY_OPS_create(const EC_KEY_OPS *tmpl);
// Frees a run-time record; a constant one is left alone.
void EC_KEY_OPS_release(EC_KEY_OPS *ops);
void EC_KEY_OPS_set_hooks(EC_KEY_OPS *ops, kvrl_ec_key_create_fn on_create, kvrl_ec_key_destroy_fn on_destroy,
                          kvrl_ec_key_copy_fn on_copy, kvrl_ec_key_set_group_fn on_set_group,
                          kvrl_ec_key_set_private_fn on_set_private, kvrl_ec_key_set_public_fn on_set_public);
void EC_KEY_OPS_set_make_key_pair(EC_KEY_OPS *ops, kvrl_ec_key_keygen_fn make_key_pair);
void EC_KEY_OPS_set_compute_shared_secret(EC_KEY_OPS *ops, kvrl_ec_key_shared_secret_fn compute);
void EC_KEY_OPS_set_signers(EC_KEY_OPS *ops, kvrl_ec_key_sign_der_fn sign_der, kvrl_ec_key_sign_setup_fn setup,
                            kvrl_ec_key_sign_value_fn sign_value);
void EC_KEY_OPS_set_verifiers(EC_KEY_OPS *ops, kvrl_ec_key_verify_der_fn verify_der,
                              kvrl_ec_key_verify_value_fn verify_value);
// Each output pointer may be null and is then skipped.
void EC_KEY_OPS_get_hooks(const EC_KEY_OPS *ops, kvrl_ec_key_create_fn *on_create, kvrl_ec_key_destroy_fn *on_destroy,
                          kvrl_ec_key_copy_fn *on_copy, kvrl_ec_key_set_group_fn *on_set_group,
                          kvrl_ec_key_set_private_fn *on_set_private, kvrl_ec_key_set_public_fn *on_set_public);
void EC_KEY_OPS_get_make_key_pair(const EC_KEY_OPS *ops, kvrl_ec_key_keygen_fn *make_key_pair);
void EC_KEY_OPS_get_compute_shared_secret(const EC_KEY_OPS *ops, kvrl_ec_key_shared_secret_fn *compute);
void EC_KEY_OPS_get_signers(const EC_KEY_OPS *ops, kvrl_ec_key_sign_der_fn *sign_der, kvrl_ec_key_sign_setup_fn *setup,
                            kvrl_ec_key_sign_value_fn *sign_value);
void EC_KEY_OPS_get_verifiers(const EC_KEY_OPS *ops, kvrl_ec_key_verify_der_fn *verify_der,
                              kvrl_ec_key_verify_value_fn *verify_value);

// ---------------------------------------------------------------------------
// Key generation and checks.
// Runs the record's make_key_pair; 0 with "operation not supported" without
// one.
int EC_KEY_generate_key(EC_KEY *key);
// The built-in make_key_pair: the group's key_generate.
int EC_KEY_default_keygen(EC_KEY *key);
// The built-in key_generate: a scalar uniform in 1..n-1 (1..n-2 with the
// SM2 range flag) and its public point.  Constant time: the scalar leaks
// only through its word count.
int ec_generate_key(EC_KEY *key);
// The built-in public_from_private: the key's public point (which must
// exist) set to scalar x G.  Constant time in the scalar.
int EC_KEY_compute_public_from_private(EC_KEY *key);
// The group's key_check on the key.
int EC_KEY_check_key(const EC_KEY *key);
// The built-in key_check: the public point, and with a scalar its range and
// the pair.
int kvrl_ec_key_simple_check_key(const EC_KEY *key);
// The point is finite, inside the field and on the curve.
int kvrl_ec_key_public_check_quick(const EC_KEY *key, BN_CTX *ctx);
// ... and of the group's order (skipped for a cofactor of 1).
int kvrl_ec_key_public_check(const EC_KEY *key, BN_CTX *ctx);
// 1 <= scalar < order (with the SM2 range flag: scalar <= order - 2).
int kvrl_ec_key_private_check(const EC_KEY *key);
// scalar x G equals the public point.
int kvrl_ec_key_pairwise_check(const EC_KEY *key, BN_CTX *ctx);

// ---------------------------------------------------------------------------
// The key codecs (SEC 1 section C.4, RFC 5915), under the DER writers'
// output convention; the decoders give null on failure, leaving a key the
// caller gave in *out (it may have lost its group).
EC_KEY *d2i_ECPrivateKey(EC_KEY **out, const unsigned char **in, long len);
int i2d_ECPrivateKey(const EC_KEY *key, unsigned char **out);
// The key's group as ECPKParameters.
EC_KEY *d2i_ECParameters(EC_KEY **out, const unsigned char **in, long len);
int i2d_ECParameters(const EC_KEY *key, unsigned char **out);
// The public point as octets in the key's point form (len bytes are read).
EC_KEY *o2i_ECPublicKey(EC_KEY **key, const unsigned char **in, long len);
int i2o_ECPublicKey(const EC_KEY *key, unsigned char **out);
// The longest DER of a signature value for the key's group; 0 without one.
int ECDSA_sig_max_der_size(const EC_KEY *key);

// ---------------------------------------------------------------------------
// Keys and groups as parameter arrays (the provider key management's
// traffic).  The importers sort an array with their decoder (a key that
// stands twice: "repeated parameter"), then apply the record.

// The group-check bits of a name (null: "default"); 0 for an unknown name.
int kvrl_ec_key_set_group_check_from_name(EC_KEY *key, const char *name);
// Sets (1) or clears (0) cofactor ECDH; 1 without change on a cofactor of
// 1; 0 for another mode or a group without a cofactor.
int kvrl_ec_key_set_cofactor_mode(EC_KEY *key, int mode);
// 1 when the key's record is not the built-in one.
int kvrl_ec_key_has_custom_method(const EC_KEY *key);
// "pub" and (with include_private) "priv" into the key, which must have a
// group; a scalar alone gets its public point computed.
int kvrl_ec_key_from_parsed_params(EC_KEY *key, const EC_GROUP_PARSED_PARAMS *slots, int include_private);
// A group from the record, assigned to the key (no group when it fails).
int kvrl_ec_key_group_from_parsed_params(EC_KEY *key, const EC_GROUP_PARSED_PARAMS *slots);
// "use-cofactor-flag", "include-public", "point-format", "group-check".
int kvrl_ec_key_otherparams_from_parsed(EC_KEY *key, const EC_GROUP_PARSED_PARAMS *slots);
int kvrl_ec_key_import_group(EC_KEY *key, const KVRL_PARAM *params);
int kvrl_ec_key_import_material(EC_KEY *key, const KVRL_PARAM *params, int include_private);
int kvrl_ec_key_import_settings(EC_KEY *key, const KVRL_PARAM *params);
// Writes the group to the builder (the curve name of a named curve, else
// the explicit description) or into the entries the record points at
// (every one asked for, and the name of a named curve).  *genbuf receives
// the encoded generator when one is written; the caller frees it.  The
// curve's numbers come from ctx: the caller's frame must last until the
// builder has made its array.
int kvrl_ec_group_todata_parsed(const EC_GROUP *group, KVRL_PARAM_BLD *bld, const EC_GROUP_PARSED_PARAMS *slots,
                                KVRL_LIB_CTX *libctx, const char *propq, BN_CTX *ctx, unsigned char **genbuf);
// The same after sorting params (null: no record).
int ec_group_todata_decoder(const EC_GROUP *group, KVRL_PARAM_BLD *bld, const KVRL_PARAM *params, KVRL_LIB_CTX *libctx,
                            const char *propq, BN_CTX *ctx, unsigned char **genbuf);

// ---------------------------------------------------------------------------
// ECDH (SEC 1 section 3.3.1, with the cofactor variant).
// The key's compute_shared_secret, then kdf (when given) or a copy of the
// first out_len bytes; the length written, 0 on failure.
int ECDH_compute_key(void *out, size_t out_len, const EC_POINT *peer, const EC_KEY *key, kvrl_ecdh_kdf_fn kdf);
// The built-in compute_shared_secret: the group's ecdh_secret.  On success
// *secret is a new allocation of *secret_len bytes the caller wipes and
// frees.
int kvrl_ecdh_compute_key(unsigned char **secret, size_t *secret_len, const EC_POINT *peer, const EC_KEY *key);
// The built-in ecdh_secret: the x-coordinate of d x peer (h x d x peer in
// cofactor mode), left-padded to the field's length.  The peer point must
// lie on the curve.  Constant time in d.
int kvrl_ecdh_simple_compute_key(unsigned char **secret, size_t *secret_len, const EC_POINT *peer, const EC_KEY *key);

// ---------------------------------------------------------------------------
// Keys from the X.509 and PKCS#8 forms (RFC 5480 section 2.1.1, RFC 5915
// with RFC 5958).
// A new key in libctx whose group the identifier's parameter gives: a named
// curve's OBJECT (the group marked named) or ECParameters in a SEQUENCE
// (built-in curves only).  Null with EC "decode error" for another
// parameter or unreadable parameters; null without a raise of its own for
// an unknown curve.
EC_KEY *kvrl_ec_key_param_from_x509_algor(const X509_ALGOR *alg, KVRL_LIB_CTX *libctx, const char *propq);
// 1 when the identifier's parameter is the SM2 curve: its OBJECT, or
// ECParameters in a SEQUENCE that are the built-in SM2 curve's; else 0.
int kvrl_algor_names_sm2_curve(const X509_ALGOR *alg);
// The key of a PrivateKeyInfo (the ECPrivateKey DER), the group from the
// algorithm; null with EC "decode error" when the ECPrivateKey is
// unreadable.
EC_KEY *kvrl_ec_key_from_pkcs8(const PKCS8_PRIV_KEY_INFO *p8, KVRL_LIB_CTX *libctx, const char *propq);

// ---------------------------------------------------------------------------
// Text forms.
// The group as text at the indent (capped at 128): "ASN1 OID:" and "NIST
// CURVE:" lines for a group marked named, else the field type (and basis),
// the prime or polynomial, A, B, the generator in the group's point form,
// the order, the cofactor and the seed when the group has them.  1, or 0
// with EC "passed a null parameter", "BN lib", "EC lib" (parts missing) or
// "BIO lib" (a refused write); what was written stays written.
int ECPKParameters_print(BIO *bp, const EC_GROUP *group, int off);
// The label, then the bytes as colon-joined hex pairs, 16 a line, each line
// after a newline and the indent plus four spaces; a final newline.  A null
// buffer writes nothing.  1, or 0 on a refused write.
int ecpk_print_octets(BIO *bp, const char *label, const unsigned char *buf, size_t len, int off);

}  // extern "C"
