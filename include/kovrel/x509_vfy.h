/*
 * Kovrel certificate verification: the verification result codes, trust
 * settings, verification parameters (with the named sets), the
 * verification context, and the certificate store with its lookups
 * (in memory, files, store URIs and hashed directories).
 *
 * Every record here is opaque; the calls of <kovrel/gen/x509_vfy.h> read
 * and change them.
 */
#ifndef KOVREL_X509_VFY_H
#define KOVREL_X509_VFY_H

#include <kovrel/asn1.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Verification result codes ------------------------------------------ */

/* X509_V_OK and the codes that <kovrel/x509.h> defines for the certificate
 * checks are not repeated here. */
#define X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT 2
#define X509_V_ERR_UNABLE_TO_GET_CRL 3
#define X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE 4
#define X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE 5
#define X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY 6
#define X509_V_ERR_CRL_SIGNATURE_FAILURE 8
#define X509_V_ERR_CERT_NOT_YET_VALID 9
#define X509_V_ERR_CERT_HAS_EXPIRED 10
#define X509_V_ERR_CRL_NOT_YET_VALID 11
#define X509_V_ERR_CRL_HAS_EXPIRED 12
#define X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD 13
#define X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD 14
#define X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD 15
#define X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD 16
#define X509_V_ERR_OUT_OF_MEM 17
#define X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT 18
#define X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN 19
#define X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY 20
#define X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE 21
#define X509_V_ERR_CERT_CHAIN_TOO_LONG 22
#define X509_V_ERR_CERT_REVOKED 23
#define X509_V_ERR_PATH_LENGTH_EXCEEDED 25
#define X509_V_ERR_UNSUITABLE_PURPOSE 26
#define X509_V_ERR_CERT_NOT_TRUSTED 27
#define X509_V_ERR_CERT_REJECTED 28
#define X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER 33
#define X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION 34
#define X509_V_ERR_KEYUSAGE_NO_CRL_SIGN 35
#define X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION 36
#define X509_V_ERR_INVALID_NON_CA 37
#define X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED 38
#define X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED 40
#define X509_V_ERR_INVALID_EXTENSION 41
#define X509_V_ERR_INVALID_POLICY_EXTENSION 42
#define X509_V_ERR_NO_EXPLICIT_POLICY 43
#define X509_V_ERR_DIFFERENT_CRL_SCOPE 44
#define X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE 45
#define X509_V_ERR_RESOURCE_NOT_SUBSET 46
#define X509_V_ERR_PERMITTED_SUBTREE_VIOLATION 47
#define X509_V_ERR_EXCLUDED_SUBTREE_VIOLATION 48
#define X509_V_ERR_SUBTREE_MIN_MAX_UNSUPPORTED 49
#define X509_V_ERR_APPLICATION_VERIFICATION 50
#define X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE 51
#define X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX 52
#define X509_V_ERR_UNSUPPORTED_NAME_SYNTAX 53
#define X509_V_ERR_CRL_PATH_VALIDATION_ERROR 54
#define X509_V_ERR_PATH_LOOP 55
#define X509_V_ERR_HOSTNAME_MISMATCH 62
#define X509_V_ERR_EMAIL_MISMATCH 63
#define X509_V_ERR_IP_ADDRESS_MISMATCH 64
#define X509_V_ERR_DANE_NO_MATCH 65
#define X509_V_ERR_EE_KEY_TOO_WEAK 66
#define X509_V_ERR_CA_KEY_TOO_WEAK 67
#define X509_V_ERR_CA_DIGEST_TOO_WEAK 68
#define X509_V_ERR_INVALID_CONTEXT 69
#define X509_V_ERR_ISSUER_LOOKUP_ERROR 70
#define X509_V_ERR_NO_VALID_SCTS 71
#define X509_V_ERR_PROXY_SUBJECT_NAME_VIOLATION 72
#define X509_V_ERR_OCSP_VERIFY_NEEDED 73
#define X509_V_ERR_OCSP_VERIFY_FAILED 74
#define X509_V_ERR_OCSP_CERT_UNKNOWN 75
#define X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY 78
#define X509_V_ERR_INVALID_CA 79
#define X509_V_ERR_PATHLEN_INVALID_FOR_NON_CA 80
#define X509_V_ERR_PATHLEN_WITHOUT_KU_KEY_CERT_SIGN 81
#define X509_V_ERR_KU_KEY_CERT_SIGN_INVALID_FOR_NON_CA 82
#define X509_V_ERR_ISSUER_NAME_EMPTY 83
#define X509_V_ERR_SUBJECT_NAME_EMPTY 84
#define X509_V_ERR_MISSING_AUTHORITY_KEY_IDENTIFIER 85
#define X509_V_ERR_MISSING_SUBJECT_KEY_IDENTIFIER 86
#define X509_V_ERR_EMPTY_SUBJECT_ALT_NAME 87
#define X509_V_ERR_EMPTY_SUBJECT_SAN_NOT_CRITICAL 88
#define X509_V_ERR_CA_BCONS_NOT_CRITICAL 89
#define X509_V_ERR_AUTHORITY_KEY_IDENTIFIER_CRITICAL 90
#define X509_V_ERR_SUBJECT_KEY_IDENTIFIER_CRITICAL 91
#define X509_V_ERR_CA_CERT_MISSING_KEY_USAGE 92
#define X509_V_ERR_EXTENSIONS_REQUIRE_VERSION_3 93
#define X509_V_ERR_EC_KEY_EXPLICIT_PARAMS 94
#define X509_V_ERR_RPK_UNTRUSTED 95
#define X509_V_ERR_OCSP_RESP_INVALID 96
#define X509_V_ERR_OCSP_SIGNATURE_FAILURE 97
#define X509_V_ERR_OCSP_NOT_YET_VALID 98
#define X509_V_ERR_OCSP_HAS_EXPIRED 99
#define X509_V_ERR_OCSP_NO_RESPONSE 100
#define X509_V_ERR_EMPTY_AUTHORITY_KEY_IDENTIFIER 102
#define X509_V_ERR_AKID_ISSUER_SERIAL_NOT_PAIRED 103
#define X509_V_ERR_DUPLICATE_EXTENSION 104

/* ---- Verification flags and inheritance flags --------------------------- */

#define X509_V_FLAG_USE_CHECK_TIME 0x2
#define X509_V_FLAG_CRL_CHECK 0x4
#define X509_V_FLAG_CRL_CHECK_ALL 0x8
#define X509_V_FLAG_IGNORE_CRITICAL 0x10
#define X509_V_FLAG_X509_STRICT 0x20
#define X509_V_FLAG_ALLOW_PROXY_CERTS 0x40
#define X509_V_FLAG_POLICY_CHECK 0x80
#define X509_V_FLAG_EXPLICIT_POLICY 0x100
#define X509_V_FLAG_INHIBIT_ANY 0x200
#define X509_V_FLAG_INHIBIT_MAP 0x400
#define X509_V_FLAG_NOTIFY_POLICY 0x800
#define X509_V_FLAG_EXTENDED_CRL_SUPPORT 0x1000
#define X509_V_FLAG_USE_DELTAS 0x2000
#define X509_V_FLAG_CHECK_SS_SIGNATURE 0x4000
#define X509_V_FLAG_TRUSTED_FIRST 0x8000
#define X509_V_FLAG_PARTIAL_CHAIN 0x80000
#define X509_V_FLAG_NO_ALT_CHAINS 0x100000
#define X509_V_FLAG_NO_CHECK_TIME 0x200000
#define X509_V_FLAG_OCSP_RESP_CHECK 0x400000
#define X509_V_FLAG_OCSP_RESP_CHECK_ALL 0x800000
/* The flags that ask for policy processing. */
#define X509_V_FLAG_POLICY_MASK \
    (X509_V_FLAG_POLICY_CHECK | X509_V_FLAG_EXPLICIT_POLICY | X509_V_FLAG_INHIBIT_ANY | X509_V_FLAG_INHIBIT_MAP)

#define X509_VP_FLAG_DEFAULT 0x1     /* a set source value replaces a set destination value */
#define X509_VP_FLAG_OVERWRITE 0x2   /* every field is copied, set or not */
#define X509_VP_FLAG_RESET_FLAGS 0x4 /* the destination's flags are cleared first */
#define X509_VP_FLAG_LOCKED 0x8      /* nothing is inherited */
#define X509_VP_FLAG_ONCE 0x10       /* the destination's inheritance flags are cleared */

/* ---- Trust settings ------------------------------------------------------ */

#define X509_TRUST_DEFAULT 0
#define X509_TRUST_COMPAT 1
#define X509_TRUST_SSL_CLIENT 2
#define X509_TRUST_SSL_SERVER 3
#define X509_TRUST_EMAIL 4
#define X509_TRUST_OBJECT_SIGN 5
#define X509_TRUST_OCSP_SIGN 6
#define X509_TRUST_OCSP_REQUEST 7
#define X509_TRUST_TSA 8
#define X509_TRUST_MIN 1
#define X509_TRUST_MAX 8

#define X509_TRUST_DYNAMIC 0x1      /* the record was allocated at run time */
#define X509_TRUST_DYNAMIC_NAME 0x2 /* its name is an owned copy */
#define X509_TRUST_NO_SS_COMPAT 0x4 /* self-signed certificates get no compatibility trust */
#define X509_TRUST_DO_SS_COMPAT 0x8 /* without trust lists, trust self-signed certificates */
#define X509_TRUST_OK_ANY_EKU 0x10  /* anyExtendedKeyUsage counts for every use */

/* Outcomes of X509_check_trust. */
#define X509_TRUST_TRUSTED 1
#define X509_TRUST_REJECTED 2
#define X509_TRUST_UNTRUSTED 3

/* One trust setting: id, flags, check, display name, the NID the check
 * looks for and the caller's data. */
typedef struct x509_trust_st X509_TRUST;
/* A setting's check: (setting, certificate, check flags) -> outcome. */
typedef int (*X509_TRUST_CHECK_FN)(X509_TRUST *, X509 *, int);
/* The check of ids in no table: (id, certificate, check flags) -> outcome. */
typedef int (*X509_TRUST_DEFAULT_FN)(int, X509 *, int);

/* ---- Verification parameters -------------------------------------------- */

typedef struct X509_VERIFY_PARAM_st X509_VERIFY_PARAM;
/* Application checks of expected identities: nonzero accepts. */
typedef int (*X509_VERIFY_PARAM_text_validate_fn)(const char *text, size_t len);
typedef int (*X509_VERIFY_PARAM_ip_validate_fn)(const unsigned char *address, size_t len);

/* ---- Store, entries and lookups ------------------------------------------ */

typedef struct x509_store_st X509_STORE;
typedef struct x509_object_st X509_OBJECT;
typedef struct x509_lookup_st X509_LOOKUP;
typedef struct x509_lookup_method_st X509_LOOKUP_METHOD;

/* The kinds of store entries. */
typedef int X509_LOOKUP_TYPE;
#define X509_LU_NONE 0
#define X509_LU_X509 1
#define X509_LU_CRL 2

/* Lookup control commands and file types. */
#define X509_L_FILE_LOAD 1
#define X509_L_ADD_DIR 2
#define X509_L_ADD_STORE 3
#define X509_L_LOAD_STORE 4
#define X509_FILETYPE_PEM 1
#define X509_FILETYPE_ASN1 2
#define X509_FILETYPE_DEFAULT 3
#define X509_LOOKUP_load_file(x, name, type) X509_LOOKUP_ctrl((x), X509_L_FILE_LOAD, (name), (long)(type), NULL)
#define X509_LOOKUP_add_dir(x, name, type) X509_LOOKUP_ctrl((x), X509_L_ADD_DIR, (name), (long)(type), NULL)
#define X509_LOOKUP_add_store(x, name) X509_LOOKUP_ctrl((x), X509_L_ADD_STORE, (name), 0, NULL)
#define X509_LOOKUP_load_store(x, name) X509_LOOKUP_ctrl((x), X509_L_LOAD_STORE, (name), 0, NULL)

/* The operations of a lookup method. */
typedef int (*X509_LOOKUP_new_item_fn)(X509_LOOKUP *ctx);
typedef void (*X509_LOOKUP_free_fn)(X509_LOOKUP *ctx);
typedef int (*X509_LOOKUP_init_fn)(X509_LOOKUP *ctx);
typedef int (*X509_LOOKUP_shutdown_fn)(X509_LOOKUP *ctx);
typedef int (*X509_LOOKUP_ctrl_fn)(X509_LOOKUP *ctx, int cmd, const char *argc, long argl, char **ret);
typedef int (*X509_LOOKUP_get_by_subject_fn)(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const X509_NAME *name,
                                             X509_OBJECT *ret);
typedef int (*X509_LOOKUP_get_by_issuer_serial_fn)(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const X509_NAME *name,
                                                   const ASN1_INTEGER *serial, X509_OBJECT *ret);
typedef int (*X509_LOOKUP_get_by_fingerprint_fn)(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const unsigned char *bytes,
                                                 int len, X509_OBJECT *ret);
typedef int (*X509_LOOKUP_get_by_alias_fn)(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const char *str, int len,
                                           X509_OBJECT *ret);

/* ---- The verification context's operations ------------------------------ */

typedef int (*X509_STORE_CTX_verify_cb)(int ok, X509_STORE_CTX *ctx);
typedef int (*X509_STORE_CTX_verify_fn)(X509_STORE_CTX *ctx);
typedef int (*X509_STORE_CTX_get_issuer_fn)(X509 **issuer, X509_STORE_CTX *ctx, X509 *x);
typedef int (*X509_STORE_CTX_check_issued_fn)(X509_STORE_CTX *ctx, X509 *x, X509 *issuer);
typedef int (*X509_STORE_CTX_check_revocation_fn)(X509_STORE_CTX *ctx);
typedef int (*X509_STORE_CTX_get_crl_fn)(X509_STORE_CTX *ctx, X509_CRL **crl, X509 *x);
typedef int (*X509_STORE_CTX_check_crl_fn)(X509_STORE_CTX *ctx, X509_CRL *crl);
typedef int (*X509_STORE_CTX_cert_crl_fn)(X509_STORE_CTX *ctx, X509_CRL *crl, X509 *x);
typedef int (*X509_STORE_CTX_check_policy_fn)(X509_STORE_CTX *ctx);
typedef KOVREL_SK *(*X509_STORE_CTX_lookup_certs_fn)(X509_STORE_CTX *ctx, const X509_NAME *nm);
typedef KOVREL_SK *(*X509_STORE_CTX_lookup_crls_fn)(const X509_STORE_CTX *ctx, const X509_NAME *nm);
typedef int (*X509_STORE_CTX_cleanup_fn)(X509_STORE_CTX *ctx);

/* The TLS layer's DANE record, opaque here. */
typedef struct ssl_dane_st SSL_DANE;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/x509_vfy.h>

#endif
