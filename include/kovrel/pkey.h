/*
 * Kovrel envelope layer for keys: key objects, key management through
 * providers and public-key operation contexts.
 *
 * An EVP_PKEY is the one handle of an asymmetric key, a set of domain
 * parameters or a MAC key.  It is blank (no type), legacy (a key structure
 * of a built-in type with its legacy method) or provider-backed (key data
 * of a provider with the key management, EVP_KEYMGMT, that made it).  Keys
 * are counted: EVP_PKEY_add_ref takes a reference, EVP_PKEY_release drops
 * one.  Several tasks may use one key object at once; typing, attaching and
 * releasing its key data must not run while another task uses it.
 *
 * An EVP_PKEY_CTX is the context of one public-key operation at a time
 * (parameter or key generation, import from data, signing, key exchange,
 * encapsulation, asymmetric encryption), made for a key, a key type name or
 * a legacy type id, and used by one task at a time.
 *
 * Fetched method records (key management and the operation methods) carry
 * a counted flag: only a record built outside the method store (its
 * provider asked that its methods not be cached) is counted by the public
 * add-reference and release calls; a record the store keeps lives as long
 * as the store keeps it, and those calls leave it alone.
 *
 * Operation calls return 1 for success, 0 for failure, -1 for a null or
 * uninitialised context and -2 for an operation the key type or its
 * provider does not support; legacy controls return a positive value on
 * success, 0 or -1 on failure and -2 for a command not supported.
 */
#ifndef KOVREL_PKEY_H
#define KOVREL_PKEY_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <kovrel/asn1.h> /* EVP_PKEY, ASN1_PCTX */
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/core.h>
#include <kovrel/evp.h> /* EVP_PKEY_CTX, EVP_MD, ENGINE, EVP_names_do_all_fn */
#include <kovrel/params.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The fetched method records of the key layer. */
typedef struct evp_keymgmt_st EVP_KEYMGMT;
typedef struct evp_signature_st EVP_SIGNATURE;
typedef struct evp_keyexch_st EVP_KEYEXCH;
typedef struct evp_kem_st EVP_KEM;
typedef struct evp_asym_cipher_st EVP_ASYM_CIPHER;
/* The constant per-key-type record of the operations on legacy keys. */
typedef struct evp_pkey_legacy_asn1_method_st EVP_PKEY_LEGACY_ASN1_METHOD;
/* The legacy key structures, opaque: reached through the key object. */
struct rsa_st;
struct dsa_st;
struct dh_st;
struct ec_key_st;

/* A key generation's progress callback: called with the context; 0 stops
 * the generation. */
typedef int (*EVP_PKEY_gen_cb)(EVP_PKEY_CTX *ctx);
/* Called with every key-management method the providers offer. */
typedef void (*EVP_KEYMGMT_provided_fn)(EVP_KEYMGMT *keymgmt, void *arg);
/* Called with every signature method the providers offer. */
typedef void (*EVP_SIGNATURE_provided_fn)(EVP_SIGNATURE *signature, void *arg);
/* Called with every key-exchange method the providers offer. */
typedef void (*EVP_KEYEXCH_provided_fn)(EVP_KEYEXCH *exchange, void *arg);
/* Called with every symmetric key-management method the providers offer. */
typedef void (*EVP_SKEYMGMT_provided_fn)(EVP_SKEYMGMT *skeymgmt, void *arg);
/* Called with every KEM method the providers offer. */
typedef void (*EVP_KEM_provided_fn)(EVP_KEM *kem, void *arg);
/* Called with every asymmetric-cipher method the providers offer. */
typedef void (*EVP_ASYM_CIPHER_provided_fn)(EVP_ASYM_CIPHER *cipher, void *arg);

/* Key selections: which parts of a key an operation concerns. */
#define KVRL_KEYMGMT_SELECT_PRIVATE_KEY 0x01
#define KVRL_KEYMGMT_SELECT_PUBLIC_KEY 0x02
#define KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS 0x04
#define KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS 0x80
#define KVRL_KEYMGMT_SELECT_ALL_PARAMETERS 0x84
#define KVRL_KEYMGMT_SELECT_KEYPAIR 0x03
#define KVRL_KEYMGMT_SELECT_ALL 0x87

/* Check types of a key-management validation. */
#define KVRL_KEYMGMT_VALIDATE_FULL_CHECK 0
#define KVRL_KEYMGMT_VALIDATE_QUICK_CHECK 1

/* Legacy key type ids: the numeric object identifier of the key type;
 * EVP_PKEY_KEYMGMT is a provider key type without legacy counterpart. */
#define EVP_PKEY_NONE 0
#define EVP_PKEY_KEYMGMT (-1)
#define EVP_PKEY_RSA 6
#define EVP_PKEY_RSA2 19
#define EVP_PKEY_RSA_PSS 912
#define EVP_PKEY_DH 28
#define EVP_PKEY_DHX 920
#define EVP_PKEY_DSA 116
#define EVP_PKEY_DSA1 67
#define EVP_PKEY_DSA2 70
#define EVP_PKEY_DSA3 113
#define EVP_PKEY_EC 408
#define EVP_PKEY_SM2 1172
#define EVP_PKEY_X25519 1034
#define EVP_PKEY_X448 1035
#define EVP_PKEY_ED25519 1087
#define EVP_PKEY_ED448 1088
#define EVP_PKEY_HMAC 855
#define EVP_PKEY_POLY1305 1061
#define EVP_PKEY_SIPHASH 1062

/* Operation codes of a key context: one bit each, so that a mask names a
 * group. */
#define EVP_PKEY_OP_UNDEFINED 0
#define EVP_PKEY_OP_PARAMGEN 0x2
#define EVP_PKEY_OP_KEYGEN 0x4
#define EVP_PKEY_OP_FROMDATA 0x8
#define EVP_PKEY_OP_SIGN 0x10
#define EVP_PKEY_OP_VERIFY 0x20
#define EVP_PKEY_OP_VERIFYRECOVER 0x40
#define EVP_PKEY_OP_SIGNCTX 0x80
#define EVP_PKEY_OP_VERIFYCTX 0x100
#define EVP_PKEY_OP_ENCRYPT 0x200
#define EVP_PKEY_OP_DECRYPT 0x400
#define EVP_PKEY_OP_DERIVE 0x800
#define EVP_PKEY_OP_ENCAPSULATE 0x1000
#define EVP_PKEY_OP_DECAPSULATE 0x2000
#define EVP_PKEY_OP_SIGNMSG 0x4000
#define EVP_PKEY_OP_VERIFYMSG 0x8000
/* The groups, as the operation-type masks of the legacy controls. */
#define EVP_PKEY_OP_TYPE_SIG 0xC1F0
#define EVP_PKEY_OP_TYPE_CRYPT 0x600
#define EVP_PKEY_OP_TYPE_KEM 0x3000
#define EVP_PKEY_OP_TYPE_GEN 0x6
#define EVP_PKEY_OP_TYPE_DERIVE 0x800

/* Generic legacy controls of a key context. */
#define EVP_PKEY_CTRL_MD 1
#define EVP_PKEY_CTRL_SET_MAC_KEY 6
#define EVP_PKEY_CTRL_GET_MD 13
#define EVP_PKEY_CTRL_SET1_ID 15
#define EVP_PKEY_CTRL_GET1_ID 16
#define EVP_PKEY_CTRL_GET1_ID_LEN 17
/* The algorithm-specific controls start here; the derive family's. */
#define EVP_PKEY_ALG_CTRL 0x1000
#define EVP_PKEY_CTRL_TLS_MD (EVP_PKEY_ALG_CTRL + 0)
#define EVP_PKEY_CTRL_TLS_SECRET (EVP_PKEY_ALG_CTRL + 1)
#define EVP_PKEY_CTRL_TLS_SEED (EVP_PKEY_ALG_CTRL + 2)
#define EVP_PKEY_CTRL_HKDF_MD (EVP_PKEY_ALG_CTRL + 3)
#define EVP_PKEY_CTRL_HKDF_SALT (EVP_PKEY_ALG_CTRL + 4)
#define EVP_PKEY_CTRL_HKDF_KEY (EVP_PKEY_ALG_CTRL + 5)
#define EVP_PKEY_CTRL_HKDF_INFO (EVP_PKEY_ALG_CTRL + 6)
#define EVP_PKEY_CTRL_HKDF_MODE (EVP_PKEY_ALG_CTRL + 7)
#define EVP_PKEY_CTRL_PASS (EVP_PKEY_ALG_CTRL + 8)
#define EVP_PKEY_CTRL_SCRYPT_SALT (EVP_PKEY_ALG_CTRL + 9)
#define EVP_PKEY_CTRL_SCRYPT_N (EVP_PKEY_ALG_CTRL + 10)
#define EVP_PKEY_CTRL_SCRYPT_R (EVP_PKEY_ALG_CTRL + 11)
#define EVP_PKEY_CTRL_SCRYPT_P (EVP_PKEY_ALG_CTRL + 12)
#define EVP_PKEY_CTRL_SCRYPT_MAXMEM_BYTES (EVP_PKEY_ALG_CTRL + 13)

/* Controls of a legacy key's method: the default digest (its numeric
 * object identifier), and setting and getting the encoded public key. */
#define EVP_PKEY_CTRL_DEFAULT_MD_NID 3
#define EVP_PKEY_CTRL_SET1_TLS_ENCPT 9
#define EVP_PKEY_CTRL_GET1_TLS_ENCPT 10

/* Key-management dispatch identifiers (operation KVRL_OP_KEYMGMT). */
/* (provctx) -> keydata */
#define KVRL_FUNC_KEYMGMT_NEW 1
/* (provctx, int selection, const KVRL_PARAM params[]) -> genctx */
#define KVRL_FUNC_KEYMGMT_GEN_INIT 2
/* (genctx, void *template keydata) -> int */
#define KVRL_FUNC_KEYMGMT_GEN_SET_TEMPLATE 3
/* (genctx, const KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS 4
/* (genctx or null, provctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS 5
/* (genctx, KVRL_CALLBACK progress, void *arg) -> keydata */
#define KVRL_FUNC_KEYMGMT_GEN 6
/* (genctx) */
#define KVRL_FUNC_KEYMGMT_GEN_CLEANUP 7
/* (const void *reference, size_t reference_size) -> keydata */
#define KVRL_FUNC_KEYMGMT_LOAD 8
/* (keydata) */
#define KVRL_FUNC_KEYMGMT_FREE 10
/* (keydata, KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_KEYMGMT_GET_PARAMS 11
/* (provctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS 12
/* (keydata, const KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_KEYMGMT_SET_PARAMS 13
/* (provctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_KEYMGMT_SETTABLE_PARAMS 14
/* (genctx, KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_KEYMGMT_GEN_GET_PARAMS 15
/* (genctx or null, provctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_KEYMGMT_GEN_GETTABLE_PARAMS 16
/* (provctx, const KVRL_PARAM params[]) -> keydata */
#define KVRL_FUNC_KEYMGMT_NEW_EX 17
/* (int operation) -> const char * or null */
#define KVRL_FUNC_KEYMGMT_QUERY_OPERATION_NAME 20
/* (const void *keydata, int selection) -> int */
#define KVRL_FUNC_KEYMGMT_HAS 21
/* (const void *keydata, int selection, int checktype) -> 1 valid, 0 invalid, -1 cannot check */
#define KVRL_FUNC_KEYMGMT_VALIDATE 22
/* (const void *keydata1, const void *keydata2, int selection) -> int */
#define KVRL_FUNC_KEYMGMT_MATCH 23
/* (keydata, int selection, const KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_KEYMGMT_IMPORT 40
/* (int selection) -> const KVRL_PARAM * */
#define KVRL_FUNC_KEYMGMT_IMPORT_TYPES 41
/* (keydata, int selection, KVRL_CALLBACK cb, void *arg) -> int */
#define KVRL_FUNC_KEYMGMT_EXPORT 42
/* (int selection) -> const KVRL_PARAM * */
#define KVRL_FUNC_KEYMGMT_EXPORT_TYPES 43
/* (const void *keydata, int selection) -> keydata */
#define KVRL_FUNC_KEYMGMT_DUP 44
/* (provctx, int selection) -> const KVRL_PARAM * */
#define KVRL_FUNC_KEYMGMT_IMPORT_TYPES_EX 45
#define KVRL_FUNC_KEYMGMT_EXPORT_TYPES_EX 46

/* Signature dispatch identifiers (operation KVRL_OP_SIGNATURE).  The inits
 * take (ctx, provider key data, const KVRL_PARAM params[]) -> int; the
 * digest-sign and digest-verify inits (ctx, const char *digest name or
 * null, provider key data, params). */
/* (provctx, const char *propq) -> ctx */
#define KVRL_FUNC_SIGNATURE_NEWCTX 1
#define KVRL_FUNC_SIGNATURE_SIGN_INIT 2
/* (ctx, unsigned char *sig or null, size_t *siglen, size_t sigsize, const unsigned char *tbs, size_t tbslen) */
#define KVRL_FUNC_SIGNATURE_SIGN 3
#define KVRL_FUNC_SIGNATURE_VERIFY_INIT 4
/* (ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) -> 1 valid, 0 not */
#define KVRL_FUNC_SIGNATURE_VERIFY 5
#define KVRL_FUNC_SIGNATURE_VERIFY_RECOVER_INIT 6
/* (ctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *sig, size_t siglen) */
#define KVRL_FUNC_SIGNATURE_VERIFY_RECOVER 7
#define KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT 8
/* (ctx, const unsigned char *data, size_t datalen) */
#define KVRL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE 9
/* (ctx, unsigned char *sig or null, size_t *siglen, size_t sigsize) */
#define KVRL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL 10
/* as KVRL_FUNC_SIGNATURE_SIGN */
#define KVRL_FUNC_SIGNATURE_DIGEST_SIGN 11
#define KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT 12
#define KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE 13
/* (ctx, const unsigned char *sig, size_t siglen) */
#define KVRL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL 14
/* as KVRL_FUNC_SIGNATURE_VERIFY */
#define KVRL_FUNC_SIGNATURE_DIGEST_VERIFY 15
/* (ctx) */
#define KVRL_FUNC_SIGNATURE_FREECTX 16
/* (ctx) -> ctx */
#define KVRL_FUNC_SIGNATURE_DUPCTX 17
/* (ctx, KVRL_PARAM params[]) -> int; (ctx or null, provctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS 18
#define KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS 19
#define KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS 20
#define KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS 21
/* The digest context's parameters: (ctx, params) -> int; (ctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_SIGNATURE_GET_CTX_MD_PARAMS 22
#define KVRL_FUNC_SIGNATURE_GETTABLE_CTX_MD_PARAMS 23
#define KVRL_FUNC_SIGNATURE_SET_CTX_MD_PARAMS 24
#define KVRL_FUNC_SIGNATURE_SETTABLE_CTX_MD_PARAMS 25
/* () -> const char ** (null-terminated key type names) */
#define KVRL_FUNC_SIGNATURE_QUERY_KEY_TYPES 26
#define KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_INIT 27
/* (ctx, const unsigned char *in, size_t inlen) */
#define KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_UPDATE 28
/* (ctx, unsigned char *sig or null, size_t *siglen, size_t sigsize) */
#define KVRL_FUNC_SIGNATURE_SIGN_MESSAGE_FINAL 29
#define KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_INIT 30
#define KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_UPDATE 31
/* (ctx) -> 1 valid, 0 not */
#define KVRL_FUNC_SIGNATURE_VERIFY_MESSAGE_FINAL 32

/* The signature a verify-message final checks. */
#define KVRL_SIGNATURE_PARAM_SIGNATURE "signature"

/* Key-exchange dispatch identifiers (operation KVRL_OP_KEYEXCH). */
/* (provctx) -> ctx */
#define KVRL_FUNC_KEYEXCH_NEWCTX 1
/* (ctx, provider key data, const KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_KEYEXCH_INIT 2
/* (ctx, unsigned char *secret or null, size_t *secretlen, size_t outlen) -> int */
#define KVRL_FUNC_KEYEXCH_DERIVE 3
/* (ctx, provider key data of the peer) -> int */
#define KVRL_FUNC_KEYEXCH_SET_PEER 4
/* (ctx) */
#define KVRL_FUNC_KEYEXCH_FREECTX 5
/* (ctx) -> ctx */
#define KVRL_FUNC_KEYEXCH_DUPCTX 6
/* (ctx, params) -> int; (ctx or null, provctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_KEYEXCH_SET_CTX_PARAMS 7
#define KVRL_FUNC_KEYEXCH_SETTABLE_CTX_PARAMS 8
#define KVRL_FUNC_KEYEXCH_GET_CTX_PARAMS 9
#define KVRL_FUNC_KEYEXCH_GETTABLE_CTX_PARAMS 10
/* (ctx, const char *key type, provctx, KVRL_CALLBACK import, size_t keylen, params) -> symmetric key data */
#define KVRL_FUNC_KEYEXCH_DERIVE_SKEY 11

/* Symmetric key-management dispatch identifiers (operation KVRL_OP_SKEYMGMT). */
/* (keydata) */
#define KVRL_FUNC_SKEYMGMT_FREE 1
/* (provctx, int selection, const KVRL_PARAM params[]) -> keydata */
#define KVRL_FUNC_SKEYMGMT_IMPORT 2
/* (keydata, int selection, KVRL_CALLBACK cb, void *arg) -> int */
#define KVRL_FUNC_SKEYMGMT_EXPORT 3
/* (provctx, const KVRL_PARAM params[]) -> keydata */
#define KVRL_FUNC_SKEYMGMT_GENERATE 4
/* (keydata) -> const char * alias or null */
#define KVRL_FUNC_SKEYMGMT_GET_KEY_ID 5
/* (provctx) -> const KVRL_PARAM *: what import and generation take */
#define KVRL_FUNC_SKEYMGMT_IMP_SETTABLE_PARAMS 6
#define KVRL_FUNC_SKEYMGMT_GEN_SETTABLE_PARAMS 7
/* (keydata, const unsigned char **id, size_t *idlen) -> int */
#define KVRL_FUNC_SKEYMGMT_GET_LOCAL_KEYID 8
/* (keydata, const unsigned char **oid, size_t *oidlen, const unsigned char **params, size_t *paramslen) -> int */
#define KVRL_FUNC_SKEYMGMT_GET_ALGORITHM_ID 9

/* Selections of an opaque symmetric key: its metadata, the secret key. */
#define KVRL_SKEYMGMT_SELECT_PARAMETERS 0x01
#define KVRL_SKEYMGMT_SELECT_SECRET_KEY 0x02
#define KVRL_SKEYMGMT_SELECT_ALL 0x03

/* Parameter names of opaque symmetric keys. */
#define KVRL_SKEY_PARAM_RAW_BYTES "raw-bytes"
#define KVRL_SKEY_PARAM_KEY_ALIAS "skey-alias"
#define KVRL_SKEY_PARAM_LOCAL_KEYID "skey-local-keyid"
#define KVRL_SKEY_PARAM_ALGORITHM_OID "skey-algorithm-oid"
#define KVRL_SKEY_PARAM_ALGORITHM_PARAMS "skey-algorithm-params"

/* KEM dispatch identifiers (operation KVRL_OP_KEM). */
/* (provctx) -> ctx */
#define KVRL_FUNC_KEM_NEWCTX 1
/* (ctx, provider key data, const KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_KEM_ENCAPSULATE_INIT 2
/* (ctx, unsigned char *wrapped or null, size_t *wrappedlen, unsigned char *secret or null, size_t *secretlen) */
#define KVRL_FUNC_KEM_ENCAPSULATE 3
/* (ctx, provider key data, const KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_KEM_DECAPSULATE_INIT 4
/* (ctx, unsigned char *secret or null, size_t *secretlen, const unsigned char *wrapped, size_t wrappedlen) */
#define KVRL_FUNC_KEM_DECAPSULATE 5
/* (ctx) */
#define KVRL_FUNC_KEM_FREECTX 6
/* (ctx) -> ctx */
#define KVRL_FUNC_KEM_DUPCTX 7
/* (ctx, params) -> int; (ctx or null, provctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_KEM_GET_CTX_PARAMS 8
#define KVRL_FUNC_KEM_GETTABLE_CTX_PARAMS 9
#define KVRL_FUNC_KEM_SET_CTX_PARAMS 10
#define KVRL_FUNC_KEM_SETTABLE_CTX_PARAMS 11
/* (ctx, provider key data, provider data of the sender's private key, params) -> int */
#define KVRL_FUNC_KEM_AUTH_ENCAPSULATE_INIT 12
/* (ctx, provider key data, provider data of the sender's public key, params) -> int */
#define KVRL_FUNC_KEM_AUTH_DECAPSULATE_INIT 13

/* Asymmetric-cipher dispatch identifiers (operation KVRL_OP_ASYM_CIPHER). */
/* (provctx) -> ctx */
#define KVRL_FUNC_ASYM_CIPHER_NEWCTX 1
/* (ctx, provider key data, const KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_ASYM_CIPHER_ENCRYPT_INIT 2
/* (ctx, unsigned char *out or null, size_t *outlen, size_t outsize, const unsigned char *in, size_t inlen) */
#define KVRL_FUNC_ASYM_CIPHER_ENCRYPT 3
#define KVRL_FUNC_ASYM_CIPHER_DECRYPT_INIT 4
/* as KVRL_FUNC_ASYM_CIPHER_ENCRYPT */
#define KVRL_FUNC_ASYM_CIPHER_DECRYPT 5
/* (ctx) */
#define KVRL_FUNC_ASYM_CIPHER_FREECTX 6
/* (ctx) -> ctx */
#define KVRL_FUNC_ASYM_CIPHER_DUPCTX 7
/* (ctx, params) -> int; (ctx or null, provctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS 8
#define KVRL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS 9
#define KVRL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS 10
#define KVRL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS 11

/* Parameter names of key objects and their key management. */
#define KVRL_PKEY_PARAM_BITS "bits"
#define KVRL_PKEY_PARAM_SECURITY_BITS "security-bits"
#define KVRL_PKEY_PARAM_SECURITY_CATEGORY "security-category"
#define KVRL_PKEY_PARAM_MAX_SIZE "max-size"
#define KVRL_PKEY_PARAM_DEFAULT_DIGEST "default-digest"
#define KVRL_PKEY_PARAM_MANDATORY_DIGEST "mandatory-digest"
#define KVRL_PKEY_PARAM_PRIV_KEY "priv"
#define KVRL_PKEY_PARAM_PUB_KEY "pub"
#define KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY "encoded-pub-key"
#define KVRL_PKEY_PARAM_GROUP_NAME "group"
#define KVRL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT "point-format"
#define KVRL_PKEY_PARAM_EC_FIELD_TYPE "field-type"
#define KVRL_PKEY_PARAM_CIPHER "cipher"
#define KVRL_PKEY_PARAM_PROPERTIES "properties"
/* Creation parameter of the "default" provider's key data: the address of
 * the key object's legacy key, which the provider may adopt. */
#define KVRL_PKEY_PARAM_LEGACY_OBJECT "legacy-object"
/* The numbers a generation reports to its progress callback. */
#define KVRL_GEN_PARAM_POTENTIAL "potential"
#define KVRL_GEN_PARAM_ITERATION "iteration"

/* The largest digest name the key layer reads. */
#define EVP_PKEY_MAX_DIGEST_NAME 80

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/pkey.h>

/* The variable-argument form of EVP_PKEY_Q_vkeygen: "RSA" takes a size_t
 * modulus length in bits, "EC" a group name, other types nothing. */
#define EVP_PKEY_Q_keygen EVP_PKEY_Q_vkeygen_varargs

#endif
