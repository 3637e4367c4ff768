/*
 * Kovrel elliptic curves: groups (one curve over a prime or binary field
 * with its generator, order and cofactor), points, the 82 built-in curves,
 * point octets and their hexadecimal text, scalar multiplication, groups
 * from parameter arrays, the DER of EC parameters and the ECDSA signature
 * value.
 *
 * A group does no arithmetic of its own: it carries a constant record of
 * field routines (EC_FIELD_METHOD) chosen when it is made, and every call
 * below goes through it.  Points belong to the method of the group they were
 * made for; a point of a named group may be used with a copy of that group
 * and with an unnamed group of the same method.
 */
#ifndef KOVREL_EC_H
#define KOVREL_EC_H

#include <stddef.h>
#include <stdint.h>

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/params.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ec_group_st EC_GROUP;
/* An EC key: a group, a public point and an optional private scalar
 * (opaque; reached through EVP_PKEY, handed out by the typed getters and
 * readers with a reference that EC_KEY_release drops). */
typedef struct ec_key_st EC_KEY;
typedef struct ec_point_st EC_POINT;
typedef struct ec_field_method_st EC_FIELD_METHOD;
/* The DER records of ECParameters and ECPKParameters (X9.62, RFC 5480),
 * and an ECDSA or SM2 signature value (r, s). */
typedef struct ECPARAMETERS ECPARAMETERS;
typedef struct ECPKPARAMETERS ECPKPARAMETERS;
typedef struct ecdsa_sig_value_st ECDSA_SIG_VALUE;

/* Point conversion forms (SEC 1 section 2.3.3): the first octet of an
 * encoding is the form, plus the parity of y for the compressed and hybrid
 * forms; 0 alone is the point at infinity. */
#define EC_POINT_FORM_COMPRESSED 2
#define EC_POINT_FORM_UNCOMPRESSED 4
#define EC_POINT_FORM_HYBRID 6

/* A group's parameter encoding: explicit parameters or a named curve. */
#define EC_ENCODING_EXPLICIT 0
#define EC_ENCODING_NAMED_CURVE 1

/* Field kinds (the object identifiers "prime-field" and
 * "characteristic-two-field"). */
#define EC_FIELD_PRIME 406
#define EC_FIELD_CHARACTERISTIC_TWO 407

/* Basis kinds of a binary field's polynomial. */
#define EC_BASIS_TRINOMIAL 682
#define EC_BASIS_PENTANOMIAL 683

/* One entry of EC_GROUP_list_builtin_curves. */
typedef struct ec_builtin_curve_st {
    int nid;
    const char *comment;
} EC_BUILTIN_CURVE;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ec.h>

#endif
