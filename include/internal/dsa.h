// DSA inside the library (crypto/dsa): the key record, its key method,
// the DER forms of keys and parameters, the signature value, signing and
// verification (FIPS 186-4 section 4.6, RFC 6979), key generation and the
// checks.
//
// Only the signature-value calls are exported (<kovrel/dsa.h>):
// applications reach DSA keys through EVP_PKEY, and the providers' DSA
// key management and signature implementation call these functions
// directly.  Results: 1 for success and 0 for failure unless a contract
// says otherwise; failures are raised once, on the DSA library.
//
// Secrets: the private value and the nonce carry BN_FLG_CONSTTIME and are
// cleared before they are freed.
#pragma once

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/dh.h>
#include <kovrel/dsa.h>
#include <kovrel/ex_data.h>

#include "internal/ffc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef struct dsa_key_method_st DSA_KEY_METHOD;

constexpr uint32_t KVRL_DSA_FLAG_CACHE_MONT_P = 0x0001;
constexpr uint32_t KVRL_DSA_FLAG_METHOD = 0x0400;  // a method's own flag, never a key's

constexpr int KVRL_DSA_MAX_MODULUS_BITS = 10000;
constexpr int KVRL_DSA_MIN_SIGN_Q_BITS = 128;
constexpr int KVRL_DSA_MAX_SIGN_ATTEMPTS = 10;
constexpr int KVRL_DSA_DEFAULT_STRENGTH = 80;

// Nonces of kvrl_dsa_sign_digest.
constexpr int KVRL_DSA_NONCE_RANDOM = 0;         // from x, the digest and fresh random bytes
constexpr int KVRL_DSA_NONCE_DETERMINISTIC = 1;  // RFC 6979

// Parameter generation types and check types.
constexpr int KVRL_DSA_PARAMGEN_FIPS186_2 = 1;
constexpr int KVRL_DSA_PARAMGEN_FIPS186_4 = 2;
constexpr int KVRL_DSA_CHECK_QUICK = 1;  // simple validation
constexpr int KVRL_DSA_CHECK_FULL = 2;

// ---------------------------------------------------------------------------
// The key method.  Any slot may be null and any may be the application's:
// every call goes through kvrl::call_app.

extern "C" {
typedef DSA_SIG *(*kvrl_dsa_sign_fn)(const unsigned char *dgst, int dlen, DSA *dsa);
typedef int (*kvrl_dsa_sign_setup_fn)(DSA *dsa, BN_CTX *ctx, BIGNUM **kinvp, BIGNUM **rp);
typedef int (*kvrl_dsa_verify_fn)(const unsigned char *dgst, int dgst_len, DSA_SIG *sig, DSA *dsa);
typedef int (*kvrl_dsa_mod_exp2_fn)(DSA *dsa, BIGNUM *rr, const BIGNUM *a1, const BIGNUM *p1, const BIGNUM *a2,
                                    const BIGNUM *p2, const BIGNUM *m, BN_CTX *ctx, BN_MONT_CTX *in_mont);
typedef int (*kvrl_dsa_bn_mod_exp_fn)(DSA *dsa, BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m,
                                      BN_CTX *ctx, BN_MONT_CTX *m_ctx);
typedef int (*kvrl_dsa_init_fn)(DSA *dsa);
typedef int (*kvrl_dsa_finish_fn)(DSA *dsa);
typedef int (*kvrl_dsa_paramgen_fn)(DSA *dsa, int bits, const unsigned char *seed, int seed_len, int *counter_ret,
                                    unsigned long *h_ret, BN_GENCB *cb);
typedef int (*kvrl_dsa_keygen_fn)(DSA *dsa);
}

struct dsa_key_method_st {
    const char *name;
    kvrl_dsa_sign_fn dsa_do_sign;
    kvrl_dsa_sign_setup_fn dsa_sign_setup;
    kvrl_dsa_verify_fn dsa_do_verify;
    kvrl_dsa_mod_exp2_fn dsa_mod_exp;
    kvrl_dsa_bn_mod_exp_fn bn_mod_exp;
    kvrl_dsa_init_fn init;
    kvrl_dsa_finish_fn finish;
    uint32_t flags;
    void *app_data;
    kvrl_dsa_paramgen_fn dsa_paramgen;
    kvrl_dsa_keygen_fn dsa_keygen;
};

struct dsa_st {
    int32_t pad;      // always 0
    int32_t version;  // of the DER private-key sequence; 0 in keys made here
    FFC_PARAMS params;
    BIGNUM *pub_key;
    BIGNUM *priv_key;
    uint32_t flags;
    BN_MONT_CTX *method_mont_p;  // filled on first use under lock
    std::atomic<int32_t> references;
    CRYPTO_EXTRA_DATA ex_data;
    const DSA_KEY_METHOD *meth;
    CRYPTO_LOCK *lock;
    KVRL_LIB_CTX *libctx;
    int32_t dirty_cnt;
};

struct DSA_SIG_st {
    BIGNUM *r;
    BIGNUM *s;
};

// ---------------------------------------------------------------------------
// Life cycle, method and accessors

DSA *kvrl_dsa_new_for_libctx(KVRL_LIB_CTX *libctx);
DSA *DSA_create(void);
DSA *DSA_create_for_engine(void *engine);  // null when an engine is named
int DSA_add_ref(DSA *dsa);
extern "C" void DSA_release(DSA *dsa);
// The old method's finish, then the new one's init; 1 whatever init answers.
int DSA_set_key_method(DSA *dsa, const DSA_KEY_METHOD *meth);
const DSA_KEY_METHOD *DSA_get_key_method(const DSA *dsa);
const DSA_KEY_METHOD *DSA_builtin_key_method(void);
const DSA_KEY_METHOD *DSA_get_default_key_method(void);
void DSA_set_default_key_method(const DSA_KEY_METHOD *meth);

KVRL_LIB_CTX *kvrl_dsa_libctx(const DSA *dsa);
void kvrl_dsa_set_libctx(DSA *dsa, KVRL_LIB_CTX *libctx);
int DSA_set_extra_data(DSA *dsa, int idx, void *arg);
void *DSA_get_extra_data(const DSA *dsa, int idx);
void DSA_get0_domain_params(const DSA *dsa, const BIGNUM **p, const BIGNUM **q, const BIGNUM **g);
// 0 when any of p, q, g is null and the key lacks it.
int DSA_set0_domain_params(DSA *dsa, BIGNUM *p, BIGNUM *q, BIGNUM *g);
const BIGNUM *DSA_get0_prime(const DSA *dsa);
const BIGNUM *DSA_get0_subgroup_order(const DSA *dsa);
const BIGNUM *DSA_get0_generator(const DSA *dsa);
const BIGNUM *DSA_get0_public_bn(const DSA *dsa);
const BIGNUM *DSA_get0_private_bn(const DSA *dsa);
void DSA_get0_key_pair(const DSA *dsa, const BIGNUM **pub_key, const BIGNUM **priv_key);
int DSA_set0_key_pair(DSA *dsa, BIGNUM *pub_key, BIGNUM *priv_key);
int DSA_get_security_strength(const DSA *dsa);  // -1 without p or q
int DSA_get_prime_bits(const DSA *dsa);         // -1 without p
void DSA_remove_flags(DSA *dsa, uint32_t flags);
uint32_t DSA_check_flag_bits(const DSA *dsa, uint32_t flags);
void DSA_add_flags(DSA *dsa, uint32_t flags);
FFC_PARAMS *kvrl_dsa_get0_ffc_params(DSA *dsa);
int kvrl_dsa_ffc_params_from_param_array(DSA *dsa, const KVRL_PARAM *params);
// A DH key with copies of the parameters and values; null for a private
// value without a public one, or on failure.
DH *DSA_convert_to_DH(const DSA *dsa);

// Key data conversion (dsa_backend.cpp).  "pub" and, with include_private,
// "priv" (flagged constant-time) replace the key's values when present; 1
// (also with neither), or 0 with the key unchanged.
int kvrl_dsa_key_from_param_array(DSA *dsa, const KVRL_PARAM params[], int include_private);
// 1 when the key's method is not the built-in one.
int kvrl_dsa_has_custom_method(const DSA *dsa);
// A copy for the selection, as kvrl_dh_duplicate without a private-value
// length.
DSA *kvrl_dsa_duplicate(const DSA *dsa, int selection);
// A private key from a PrivateKeyInfo: the parameters from the
// algorithm's SEQUENCE, the private value from the key's non-negative
// INTEGER, the public value computed from it.  Null on failure (DSA
// "decode error", "bn decode error", "BN lib" or "internal error").
DSA *kvrl_dsa_key_from_pkcs8(const PKCS8_PRIV_KEY_INFO *p8inf, KVRL_LIB_CTX *libctx, const char *propq);

// ---------------------------------------------------------------------------
// DER

extern "C" {
const ASN1_ITEM *DSA_private_key_item_it(void);
const ASN1_ITEM *DSA_public_key_item_it(void);
const ASN1_ITEM *DSA_params_item_it(void);
}
// SEQUENCE { version, p, q, g, pub_key, priv_key }.
int i2d_DSA_private_key(const DSA *dsa, unsigned char **out);
DSA *d2i_DSA_private_key(DSA **dsa, const unsigned char **in, long len);
// SEQUENCE { pub_key, p, q, g }.
int i2d_DSA_public_key(const DSA *dsa, unsigned char **out);
DSA *d2i_DSA_public_key(DSA **dsa, const unsigned char **in, long len);
// Dss-Parms, SEQUENCE { p, q, g } (RFC 3279 section 2.3.2).
int i2d_DSA_params(const DSA *dsa, unsigned char **out);
DSA *d2i_DSA_params(DSA **dsa, const unsigned char **in, long len);
DSA *DSA_duplicate_params(const DSA *dsa);
// The DER length of a signature whose r and s are both q; -1 without q.
int DSA_sig_max_der_size(const DSA *dsa);

// ---------------------------------------------------------------------------
// Signing and verification

// Signs the digest into sig (DSA_sig_max_der_size bytes; without sig only
// *siglen is set to that size), through the built-in path with the nonce
// asked for when the key uses the default method, else through the key's
// method.  1 or 0 (*siglen 0).
int kvrl_dsa_sign_digest(int type, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen,
                         DSA *dsa, unsigned int nonce_type, const char *digestname, KVRL_LIB_CTX *libctx,
                         const char *propq);
int DSA_sign_der(int type, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen, DSA *dsa);
// 1 valid, 0 invalid, -1 on error or a signature that is not exactly the
// DER of its value.
int DSA_verify_der(int type, const unsigned char *dgst, int dgst_len, const unsigned char *sigbuf, int siglen,
                   DSA *dsa);
DSA_SIG *DSA_sign_value(const unsigned char *dgst, int dlen, DSA *dsa);
int DSA_prepare_signature(DSA *dsa, BN_CTX *ctx, BIGNUM **kinvp, BIGNUM **rp);
int DSA_verify_value(const unsigned char *dgst, int dgst_len, DSA_SIG *sig, DSA *dsa);
// The signature of the built-in method, with the nonce of nonce_type.
// CT: the sizes of p and q, the number of attempts and the signature leak.
DSA_SIG *kvrl_dsa_do_sign_int(const unsigned char *dgst, int dlen, DSA *dsa, unsigned int nonce_type,
                              const char *digestname, KVRL_LIB_CTX *libctx, const char *propq);

// ---------------------------------------------------------------------------
// Generation and checks

// FIPS 186 parameters: type KVRL_DSA_PARAMGEN_FIPS186_2, else FIPS 186-4.
// The status of the finite-field routine (above 0 on success).
int kvrl_dsa_generate_domain_params(DSA *dsa, int type, int pbits, int qbits, BN_GENCB *cb);
int DSA_make_parameters(DSA *dsa, int bits, const unsigned char *seed, int seed_len, int *counter_ret,
                        unsigned long *h_ret, BN_GENCB *cb);
int DSA_make_key_pair(DSA *dsa);
// g^priv mod p with priv as a constant-time value.
int kvrl_dsa_compute_public_value(BN_CTX *ctx, const DSA *dsa, const BIGNUM *priv, BIGNUM *pub);
int kvrl_dsa_params_check(const DSA *dsa, int type, int *ret);
int kvrl_dsa_public_check(const DSA *dsa, const BIGNUM *pub_key, int *ret);
int kvrl_dsa_public_partial_check(const DSA *dsa, const BIGNUM *pub_key, int *ret);
int kvrl_dsa_private_check(const DSA *dsa, const BIGNUM *priv_key, int *ret);
int kvrl_dsa_pairwise_check(const DSA *dsa);
