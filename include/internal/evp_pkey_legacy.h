// Legacy keys: the constant per-key-type record of the operations on a
// key object that holds a legacy key structure (an RSA, DH, DSA, EC or
// Edwards/Montgomery key), the registry that finds it by type id or PEM
// name, and the translation of legacy controls into parameters.
//
// The registry (crypto/asn1/ameth_lib.cpp) is a fixed table of the
// standard methods in ascending type id; aliases (an id that stands for
// another, such as 19 for RSA) carry only their base id.
//
// The translation (ctrl_params_translate.cpp) joins a context's numbered
// and string controls to the parameters of its provider operation, a
// parameter array on a context without provider operation to numbered
// controls, and a legacy key object's parameter requests to its legacy
// key, through two constant tables.  Results follow the control
// convention: above 0 success, 0 failure, -1 a failed check, -2 a control
// that no row serves here ("command not supported").
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/core.h>
#include <kovrel/pkey.h>

#include <cstdint>

// The X.509 layer's records, opaque here until it is built.
struct X509_pubkey_st;
struct pkcs8_priv_key_info_st;
struct x509_sig_info_st;

// The import function a legacy key's export hands its parameters to: a
// key management's import (target key data, selection, parameters) or
// the library's own filter of an export to a caller.
using kvrl_pkey_import_fn = int (*)(void *keydata, int selection, const KVRL_PARAM params[]);

// Steps the members share.  A DER INTEGER into a new number (secret: it
// carries the constant-time flag): 1, 0 when the bytes are no INTEGER, -1
// when the number cannot be made.
int kvrl_pkey_der_integer_to_bn(const unsigned char *der, int len, bool secret, BIGNUM **out);
// The content of a SEQUENCE algorithm parameter
// (null when the parameter is no SEQUENCE).
const ASN1_STRING *kvrl_pkey_sequence_param(const X509_ALGOR *alg);
// The finite-field members (DH, DSA): one parameter array of the parts
// given (p and g always, q when present, after p for DSA (q_before_g),
// after g for DH; the recommended private length when above 0, the public
// and the private value when present), handed to the importer with the
// selection of what it holds; the importer's result, or 0.
int kvrl_pkey_ffc_export(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g, bool q_before_g, long priv_len,
                         const BIGNUM *pub, const BIGNUM *priv, void *to_keydata, kvrl_pkey_import_fn importer);

// Flags of a legacy method.
inline constexpr uint32_t KVRL_PKEY_LEGACY_ALIAS = 0x1;          // nothing but the base id
inline constexpr uint32_t KVRL_PKEY_LEGACY_SIGPARAM_NULL = 0x4;  // signature identifiers carry a NULL parameter

// One key type's operations; any may be null (not supported).  "K" in the
// comments is the key object.
struct evp_pkey_legacy_asn1_method_st {
    int pkey_id = 0;       // the key type id
    int pkey_base_id = 0;  // the id this entry stands for
    uint32_t pkey_flags = 0;
    const char *pem_str = nullptr;  // the name the method is found by
    const char *info = nullptr;     // description
    int (*pub_decode)(EVP_PKEY *pk, const X509_pubkey_st *pub) = nullptr;
    int (*pub_encode)(X509_pubkey_st *pub, const EVP_PKEY *pk) = nullptr;
    int (*pub_cmp)(const EVP_PKEY *a, const EVP_PKEY *b) = nullptr;
    int (*pub_print)(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx) = nullptr;
    int (*priv_decode)(EVP_PKEY *pk, const pkcs8_priv_key_info_st *p8inf) = nullptr;
    int (*priv_encode)(pkcs8_priv_key_info_st *p8, const EVP_PKEY *pk) = nullptr;
    int (*priv_print)(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx) = nullptr;
    int (*pkey_size)(const EVP_PKEY *pk) = nullptr;
    int (*pkey_bits)(const EVP_PKEY *pk) = nullptr;
    int (*pkey_security_bits)(const EVP_PKEY *pk) = nullptr;
    int (*param_decode)(EVP_PKEY *pkey, const unsigned char **pder, int derlen) = nullptr;
    int (*param_encode)(const EVP_PKEY *pkey, unsigned char **pder) = nullptr;
    int (*param_missing)(const EVP_PKEY *pk) = nullptr;
    int (*param_copy)(EVP_PKEY *to, const EVP_PKEY *from) = nullptr;
    int (*param_cmp)(const EVP_PKEY *a, const EVP_PKEY *b) = nullptr;
    int (*param_print)(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *pctx) = nullptr;
    int (*sig_print)(BIO *out, const X509_ALGOR *sigalg, const ASN1_STRING *sig, int indent, ASN1_PCTX *pctx) = nullptr;
    void (*pkey_free)(EVP_PKEY *pkey) = nullptr;
    int (*pkey_ctrl)(EVP_PKEY *pkey, int op, long arg1, void *arg2) = nullptr;
    int (*old_priv_decode)(EVP_PKEY *pkey, const unsigned char **pder, int derlen) = nullptr;
    int (*old_priv_encode)(const EVP_PKEY *pkey, unsigned char **pder) = nullptr;
    int (*item_verify)(EVP_MD_CTX *ctx, const ASN1_ITEM *it, const void *data, const X509_ALGOR *a,
                       const ASN1_BIT_STRING *sig, EVP_PKEY *pkey) = nullptr;
    int (*item_sign)(EVP_MD_CTX *ctx, const ASN1_ITEM *it, const void *data, X509_ALGOR *alg1, X509_ALGOR *alg2,
                     ASN1_BIT_STRING *sig) = nullptr;
    int (*siginf_set)(x509_sig_info_st *siginf, const X509_ALGOR *alg, const ASN1_STRING *sig) = nullptr;
    int (*pkey_check)(const EVP_PKEY *pk) = nullptr;
    int (*pkey_public_check)(const EVP_PKEY *pk) = nullptr;
    int (*pkey_param_check)(const EVP_PKEY *pk) = nullptr;
    int (*set_priv_key)(EVP_PKEY *pk, const unsigned char *priv, size_t len) = nullptr;
    int (*set_pub_key)(EVP_PKEY *pk, const unsigned char *pub, size_t len) = nullptr;
    int (*get_priv_key)(const EVP_PKEY *pk, unsigned char *priv, size_t *len) = nullptr;
    int (*get_pub_key)(const EVP_PKEY *pk, unsigned char *pub, size_t *len) = nullptr;
    uint32_t (*dirty_cnt)(const EVP_PKEY *pk) = nullptr;
    // Builds one parameter array of the key and hands it to importer once,
    // with the selection bits of what it holds.
    int (*export_to)(const EVP_PKEY *from, void *to_keydata, kvrl_pkey_import_fn importer, KVRL_LIB_CTX *libctx,
                     const char *propq) = nullptr;
    // Builds a legacy key for the context's key object from an exported
    // array (the context is the callback argument).
    int (*import_from)(const KVRL_PARAM params[], void *vpctx) = nullptr;
    int (*copy)(EVP_PKEY *to, EVP_PKEY *from) = nullptr;
    int (*priv_decode_ex)(EVP_PKEY *pk, const pkcs8_priv_key_info_st *p8inf, KVRL_LIB_CTX *libctx,
                          const char *propq) = nullptr;
};

// Registry rows: a method, and an alias that stands for the base id.
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kvrl_pkey_legacy_alias(int id, int base) {
    EVP_PKEY_LEGACY_ASN1_METHOD m{};
    m.pkey_id = id;
    m.pkey_base_id = base;
    m.pkey_flags = KVRL_PKEY_LEGACY_ALIAS;
    return m;
}

// The members, each beside its key type.
extern const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_rsa_asn1_meth;      // 6
extern const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_rsa_pss_asn1_meth;  // 912
extern const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_dh_asn1_meth;       // 28
extern const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_dhx_asn1_meth;      // 920
extern const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_dsa_asn1_meth;      // 116
extern const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_ec_asn1_meth;       // 408
extern const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_x25519_asn1_meth;   // 1034
extern const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_x448_asn1_meth;     // 1035
extern const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_ed25519_asn1_meth;  // 1087
extern const EVP_PKEY_LEGACY_ASN1_METHOD kvrl_ed448_asn1_meth;    // 1088

// Method information through optional out pointers; 1, or 0 for a null
// method.
int kvrl_pkey_legacy_method_info(int *ppkey_id, int *pkey_base_id, int *ppkey_flags, const char **pinfo,
                                 const char **ppem_str, const EVP_PKEY_LEGACY_ASN1_METHOD *meth);
// The count of standard methods and the method at an index (null out of
// range).
int kvrl_pkey_legacy_method_count();
const EVP_PKEY_LEGACY_ASN1_METHOD *kvrl_pkey_legacy_method_at(int idx);

// The method of a type id, following aliases to their base; null when none.
const EVP_PKEY_LEGACY_ASN1_METHOD *kvrl_pkey_legacy_method_by_type(int type);
// The method whose PEM name is the text (len -1: the whole string; another
// negative length matches nothing), last entries first, aliases skipped,
// letter case ignored; null when none.
const EVP_PKEY_LEGACY_ASN1_METHOD *kvrl_pkey_legacy_method_by_name(const char *name, int len);

// The legacy key structure of a key object of the type (for a
// provider-backed key its cached downgraded copy), borrowed; null with
// "expecting an rsa key" / "expecting a dh key" otherwise.  RSA-PSS keys
// are RSA keys, X9.42 DH keys DH keys.
struct rsa_st *evp_pkey_get0_RSA_int(const EVP_PKEY *pkey);
struct dh_st *evp_pkey_get0_DH_int(const EVP_PKEY *pkey);
// The EC key of a key object of base type EC (so also an SM2 key),
// borrowed; null with "expecting an ec key" otherwise.
struct ec_key_st *evp_pkey_get0_EC_KEY_int(const EVP_PKEY *pkey);
// The ECX key of a key object whose base type is the wanted one (1034,
// 1035, 1087 or 1088), with a new reference; null with "expecting an ecx
// key".  The four takers name the type.
struct ECX_KEY *evp_pkey_get0_ECX_KEY(const EVP_PKEY *pkey, int type);
struct ECX_KEY *kvrl_pkey_take_x25519(const EVP_PKEY *pkey);
struct ECX_KEY *kvrl_pkey_take_x448(const EVP_PKEY *pkey);
struct ECX_KEY *kvrl_pkey_take_ed25519(const EVP_PKEY *pkey);
struct ECX_KEY *kvrl_pkey_take_ed448(const EVP_PKEY *pkey);

// The legacy way of EVP_PKEY_from_pkcs8_in_ctx: a key object typed by the
// PrivateKeyInfo's algorithm and read by that type's legacy method (its
// library-context form when it has one).  Null with "unsupported private
// key algorithm" ("TYPE=" and the algorithm), "private key decode error"
// or "method not supported".
EVP_PKEY *evp_pkcs82pkey_legacy(const pkcs8_priv_key_info_st *p8, KVRL_LIB_CTX *libctx, const char *propq);

// A private key of the type through its legacy method: the traditional
// form, else a PrivateKeyInfo of the same base type.  The target and
// cursor are as for d2i_PrivateKey.
EVP_PKEY *kvrl_d2i_PrivateKey_legacy(int keytype, EVP_PKEY **a, const unsigned char **pp, long length,
                                     KVRL_LIB_CTX *libctx, const char *propq);

// The base type the curve of an EC key decides (EVP_PKEY_SM2 for the SM2
// curve, else EVP_PKEY_EC), or 0 when the key has no group.
int kvrl_pkey_legacy_ec_curve_type(const void *ec_key);

// ---- The translation of legacy controls --------------------------------

// A numbered control on a context in provider state, as a parameter set on
// or read from its operation (keytype -1: the context's legacy type).
int evp_pkey_ctx_ctrl_to_param(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, int p1, void *p2);
// A string control on a context in provider state, as one parameter.
int evp_pkey_ctx_ctrl_str_translate(EVP_PKEY_CTX *ctx, const char *name, const char *value);
// A parameter array on a context without provider operation, as numbered
// controls; 0 at once when the context has a key management.
int evp_pkey_ctx_set_params_via_ctrl(EVP_PKEY_CTX *ctx, const KVRL_PARAM *params);
int evp_pkey_ctx_get_params_via_ctrl(EVP_PKEY_CTX *ctx, KVRL_PARAM *params);
// The walk behind the two: each parameter (dir 2 set, 1 get) becomes one
// numbered control on the context; 1, or 0 at the first that fails (the
// parameters before it stay applied).
int evp_pkey_ctx_params_to_ctrl(EVP_PKEY_CTX *ctx, int dir, KVRL_PARAM *params);
// A parameter request on a legacy key object, answered from its key: 1
// when every parameter was answered, 0 when one failed (the others are
// still answered), -2 at once for a key no row of the key table serves.
int evp_pkey_get_params_by_translation(const EVP_PKEY *pkey, KVRL_PARAM *params);
