// Diffie-Hellman inside the library (crypto/dh): the key record, its key
// method, the DER forms of DH parameters, the named groups, key
// generation, the shared secret, the X9.42 key derivation and the checks.
//
// Nothing but DHparams_it is exported: applications reach DH keys through
// EVP_PKEY, and the providers' DH key management and key exchange call
// these functions directly.  Results: 1 for success and 0 for failure
// unless a contract says otherwise; every failure is raised once, where it
// is found, on the DH library.
//
// Secrets: the private value carries BN_FLG_CONSTTIME and is cleared
// before it is freed.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/dh.h>
#include <kovrel/evp.h>
#include <kovrel/ex_data.h>

#include "internal/ffc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef struct dh_key_method_st DH_KEY_METHOD;

// Flags of a key (DH_add_flags) and of a key method.
constexpr uint32_t KVRL_DH_FLAG_CACHE_MONT_P = 0x0001;
constexpr uint32_t KVRL_DH_FLAG_METHOD = 0x0400;  // the built-in method's own flag
constexpr uint32_t KVRL_DH_FLAG_TYPE_MASK = 0xF000;
constexpr uint32_t KVRL_DH_FLAG_TYPE_DH = 0x0000;   // PKCS #3
constexpr uint32_t KVRL_DH_FLAG_TYPE_DHX = 0x1000;  // X9.42

// Limits on the sizes of p and q, in bits.
constexpr int KVRL_DH_MIN_MODULUS_BITS = 512;
constexpr int KVRL_DH_MAX_MODULUS_BITS = 10000;
constexpr int KVRL_DH_CHECK_MAX_MODULUS_BITS = 32768;
// The strength assumed when a private value is drawn from a group with a
// known q and no name.
constexpr int KVRL_DH_DEFAULT_STRENGTH = 80;

// Parameter generation types of kvrl_dh_generate_domain_params.
constexpr int KVRL_DH_PARAMGEN_SAFE_PRIME = 0;  // DH_make_parameters
constexpr int KVRL_DH_PARAMGEN_FIPS186_2 = 1;
constexpr int KVRL_DH_PARAMGEN_FIPS186_4 = 2;
constexpr int KVRL_DH_PARAMGEN_NAMED_GROUP = 3;  // kvrl_dh_new_by_nid_ex

// ---------------------------------------------------------------------------
// The key method.  Any slot may be null and any may be the application's:
// every call goes through kvrl::call_app.

extern "C" {
typedef int (*kvrl_dh_generate_key_fn)(DH *dh);
typedef int (*kvrl_dh_compute_key_fn)(unsigned char *key, const BIGNUM *pub_key, DH *dh);
typedef int (*kvrl_dh_bn_mod_exp_fn)(const DH *dh, BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m,
                                     BN_CTX *ctx, BN_MONT_CTX *m_ctx);
typedef int (*kvrl_dh_init_fn)(DH *dh);
typedef int (*kvrl_dh_finish_fn)(DH *dh);
typedef int (*kvrl_dh_generate_params_fn)(DH *dh, int prime_len, int generator, BN_GENCB *cb);
}

struct dh_key_method_st {
    const char *name;
    kvrl_dh_generate_key_fn generate_key;
    kvrl_dh_compute_key_fn compute_key;  // the secret, padded to the size of p
    kvrl_dh_bn_mod_exp_fn bn_mod_exp;
    kvrl_dh_init_fn init;
    kvrl_dh_finish_fn finish;
    uint32_t flags;
    void *app_data;
    kvrl_dh_generate_params_fn generate_params;
};

struct dh_st {
    int32_t pad;      // always 0
    int32_t version;  // always 0
    FFC_PARAMS params;
    int32_t length;  // bits of private values to draw; 0: chosen at key generation
    BIGNUM *pub_key;
    BIGNUM *priv_key;
    uint32_t flags;
    BN_MONT_CTX *method_mont_p;  // filled on first use under lock
    std::atomic<int32_t> references;
    CRYPTO_EXTRA_DATA ex_data;
    KVRL_LIB_CTX *libctx;
    const DH_KEY_METHOD *meth;
    CRYPTO_LOCK *lock;
    int32_t dirty_cnt;  // raised by every change of key material
};

// ---------------------------------------------------------------------------
// Life cycle and method

DH *kvrl_dh_new_for_libctx(KVRL_LIB_CTX *libctx);
DH *DH_create(void);
// Null when an engine is named: this library has none.
DH *DH_create_for_engine(void *engine);
int DH_add_ref(DH *dh);
extern "C" void DH_release(DH *dh);
// The old method's finish, then the new one's init: 1 whatever that init
// answers (the key keeps the new method).
int DH_set_key_method(DH *dh, const DH_KEY_METHOD *meth);
const DH_KEY_METHOD *DH_get_key_method(const DH *dh);
const DH_KEY_METHOD *DH_builtin_key_method(void);
const DH_KEY_METHOD *DH_get_default_key_method(void);
void DH_set_default_key_method(const DH_KEY_METHOD *meth);

// ---------------------------------------------------------------------------
// Accessors (the key is never null unless said)

KVRL_LIB_CTX *kvrl_dh_libctx(const DH *dh);
void kvrl_dh_set_libctx(DH *dh, KVRL_LIB_CTX *libctx);
int DH_set_extra_data(DH *dh, int idx, void *arg);
void *DH_get_extra_data(const DH *dh, int idx);
int DH_get_prime_bits(const DH *dh);   // -1 without p
int DH_get_prime_bytes(const DH *dh);  // -1 without p
int DH_get_security_strength(const DH *dh);
void DH_get0_domain_params(const DH *dh, const BIGNUM **p, const BIGNUM **q, const BIGNUM **g);
// 0 when p or g is null and the key has none; q may stay absent.  Notes
// the named group the numbers make.
int DH_set0_domain_params(DH *dh, BIGNUM *p, BIGNUM *q, BIGNUM *g);
int32_t DH_get_private_length(const DH *dh);
int DH_set_private_length(DH *dh, int32_t length);
void DH_get0_key_pair(const DH *dh, const BIGNUM **pub_key, const BIGNUM **priv_key);
int DH_set0_key_pair(DH *dh, BIGNUM *pub_key, BIGNUM *priv_key);
const BIGNUM *DH_get0_prime(const DH *dh);
const BIGNUM *DH_get0_subgroup_order(const DH *dh);
const BIGNUM *DH_get0_generator(const DH *dh);
const BIGNUM *DH_get0_private_bn(const DH *dh);
const BIGNUM *DH_get0_public_bn(const DH *dh);
void DH_remove_flags(DH *dh, uint32_t flags);
uint32_t DH_check_flag_bits(const DH *dh, uint32_t flags);
void DH_add_flags(DH *dh, uint32_t flags);
FFC_PARAMS *kvrl_dh_get0_ffc_params(DH *dh);
// The named group the parameters are (its NID or RFC 5114 uid); 0 for
// none or a null key.
int DH_get_named_group_nid(const DH *dh);
int kvrl_dh_group_nid(const DH *dh);
// 1 for a key of an RFC 7919 or RFC 3526 group (q = (p - 1) / 2).
int kvrl_dh_has_safe_prime_named_group(const DH *dh);

// ---------------------------------------------------------------------------
// Named groups

// A key in that group; "invalid parameter nid" and null for another nid.
DH *kvrl_dh_new_by_nid_ex(KVRL_LIB_CTX *libctx, int nid);
// Records the named group the key's p and g (and q) are, filling a missing
// q from the table; 0 and nothing recorded when they are none.
void kvrl_dh_note_named_group(DH *dh);
// The ffdhe group of that many bits of p (2048 to 8192), else 0.
int kvrl_dh_named_group_for_size(int pbits);

// The parameter-generation types by name ("group" 3 for either key type,
// "generator" 0 for DH, "fips186_4" 2 and "fips186_2" 1 for DHX).  The
// marker is the key's type flag word (KVRL_DH_FLAG_TYPE_DH or _DHX), or -1
// for either; names compare exactly.  -1 / null when none matches.
int kvrl_dh_gen_type_id_for_name(const char *name, int type_marker);
const char *kvrl_dh_gen_type_name_for_id(int id);

// Key data conversion (dh_backend.cpp).  Import: the finite-field keys
// into the parameters (a named group is noted) and "priv_len"; "pub" and,
// with include_private, "priv" (flagged constant-time), each replacing the
// key's value only when present.  Export: into the builder, else into the
// given entries (null entries are skipped); "priv_len" (a long) only when
// set.  1, or 0.
int kvrl_dh_params_from_param_array(DH *dh, const KVRL_PARAM params[]);
int kvrl_dh_key_from_param_array(DH *dh, const KVRL_PARAM params[], int include_private);
int kvrl_dh_params_to_builder(const DH *dh, KVRL_PARAM_BLD *bld, KVRL_PARAM *priv_len,
                              const struct kvrl_ffc_param_slots *slots);
int kvrl_dh_key_to_builder(const DH *dh, KVRL_PARAM_BLD *bld, KVRL_PARAM *pub, KVRL_PARAM *priv, int include_private);
// 1 when the key's method is not the built-in one.
int kvrl_dh_has_custom_method(const DH *dh);
// A copy for the selection: the private-value length and flags always,
// the parameters with bit 4, the public (2) and private (1) values only
// together with bit 4.  Null for a key with its own method, or on failure.
DH *kvrl_dh_duplicate(const DH *dh, int selection);
// A private key from a PrivateKeyInfo: the parameters from the
// algorithm's SEQUENCE (DHparams for dhKeyAgreement, X9.42 domain
// parameters for dhpublicnumber), the private value from the key's
// INTEGER, the public value computed from it.  Null on failure (DH "decode
// error" for a malformed structure, "bn error" for the value).
DH *kvrl_dh_key_from_pkcs8(const PKCS8_PRIV_KEY_INFO *p8inf, KVRL_LIB_CTX *libctx, const char *propq);

// ---------------------------------------------------------------------------
// DER (the ASN.1 codec's items)

// DHparams_it is exported (<kovrel/dh.h>).
extern "C" {
const ASN1_ITEM *int_dhvparams_it(void);
const ASN1_ITEM *int_dhx942_dh_it(void);
}
// PKCS #3 DHparams straight into or from a key.
DH *d2i_DH_domain_params(DH **dh, const unsigned char **in, long len);
int i2d_DH_domain_params(const DH *dh, unsigned char **out);
// X9.42 DomainParameters (RFC 3279 section 2.3.3).
DH *d2i_DH_x942_params(DH **dh, const unsigned char **in, long len);
int i2d_DH_x942_params(const DH *dh, unsigned char **out);

// The record behind the X9.42 item (p, g, q in the DER).
struct int_dhvparams {
    ASN1_BIT_STRING *seed;
    BIGNUM *counter;
};
struct int_dhx942_dh {
    BIGNUM *p;
    BIGNUM *q;
    BIGNUM *g;
    BIGNUM *j;
    int_dhvparams *vparams;
};
int_dhx942_dh *d2i_DH_x942_record(int_dhx942_dh **rec, const unsigned char **in, long len);
int i2d_DH_x942_record(const int_dhx942_dh *rec, unsigned char **out);

// ---------------------------------------------------------------------------
// Parameters, keys and the shared secret

// FIPS 186 parameters: type KVRL_DH_PARAMGEN_FIPS186_2, else FIPS 186-4.
// The status of the finite-field routine (above 0 on success).
int kvrl_dh_generate_domain_params(DH *dh, int type, int pbits, int qbits, BN_GENCB *cb);
// A safe prime p with generator g (p = 23 mod 24 for 2, 59 mod 60 for 5,
// 11 mod 12 otherwise), no q, and a private length of twice the strength.
int DH_make_parameters(DH *dh, int prime_len, int generator, BN_GENCB *cb);
// The method's key generation.
int DH_make_key_pair(DH *dh);
// g^priv mod p through the method's exponentiation, priv as a
// constant-time value.  CT: only the sizes leak.
int kvrl_dh_compute_public_value(BN_CTX *ctx, const DH *dh, const BIGNUM *priv, BIGNUM *pub);
extern "C" {
// The built-in slots.
int generate_key(DH *dh);
// The secret peer^priv mod p as bytes(p) big-endian bytes: bytes(p); 0 for
// a too small p; -1 otherwise.  The peer value is not range-checked here
// (kvrl_dh_buf2key and the key checks do that); a secret of 0, 1 or p - 1
// is refused ("invalid secret").  CT: the sizes and the verdict on the
// secret leak.
int kvrl_dh_compute_key(unsigned char *key, const BIGNUM *pub_key, DH *dh);
}
// The method's secret without its leading zero bytes: their count in
// constant time, then the rest moved to the front and the tail zeroed.
int DH_derive_shared_secret(unsigned char *key, const BIGNUM *pub_key, DH *dh);
// The method's secret left-padded with zeros to bytes(p).
int DH_derive_shared_secret_padded(unsigned char *key, const BIGNUM *pub_key, DH *dh);
// A public value from big-endian octets, checked to lie in [2, p - 2].
int kvrl_dh_buf2key(DH *dh, const unsigned char *buf, size_t len);
// The public value as bytes(p) octets: into *pbuf (a new buffer with alloc,
// else the caller's of size bytes), or only the size without pbuf; 0 on
// failure.
size_t kvrl_dh_key2buf(const DH *dh, unsigned char **pbuf, size_t size, int alloc);

// X9.42 key derivation (RFC 2631 section 2.1.2) by "X942KDF-ASN1": the
// key-wrap algorithm by name, the user keying material optional.
int kvrl_dh_x942_kdf_derive(unsigned char *out, size_t outlen, const unsigned char *Z, size_t Zlen, const char *cek_alg,
                            const unsigned char *ukm, size_t ukmlen, const EVP_MD *md, KVRL_LIB_CTX *libctx,
                            const char *propq);
int DH_x942_kdf_derive_by_oid(unsigned char *out, size_t outlen, const unsigned char *Z, size_t Zlen,
                              ASN1_OBJECT *key_oid, const unsigned char *ukm, size_t ukmlen, const EVP_MD *md);

// ---------------------------------------------------------------------------
// Checks: the mask forms return 1 when the check ran, the _ex forms raise
// one error per bit and return 1 only for an empty word.

constexpr int DH_FAULT_P_NOT_PRIME = 0x001;
constexpr int DH_FAULT_P_NOT_SAFE_PRIME = 0x002;
constexpr int DH_FAULT_CANNOT_CHECK_GENERATOR = 0x004;
constexpr int DH_FAULT_BAD_GENERATOR = 0x008;
constexpr int DH_FAULT_Q_NOT_PRIME = 0x010;
constexpr int DH_FAULT_BAD_Q = 0x020;
constexpr int DH_FAULT_BAD_J = 0x040;
constexpr int DH_FAULT_MODULUS_TOO_SMALL = 0x080;
constexpr int DH_FAULT_MODULUS_TOO_LARGE = 0x100;
constexpr int DH_PUB_FAULT_TOO_SMALL = 0x01;
constexpr int DH_PUB_FAULT_TOO_LARGE = 0x02;
constexpr int DH_PUB_FAULT_INVALID = 0x04;

int DH_check_params_mask(const DH *dh, int *ret);
int DH_check_params_ex(const DH *dh);
int DH_check(const DH *dh, int *ret);
int DH_check_ex(const DH *dh);
int DH_check_pub_key(const DH *dh, const BIGNUM *pub_key, int *ret);
int DH_check_pub_key_ex(const DH *dh, const BIGNUM *pub_key);
int kvrl_dh_public_partial_check(const DH *dh, const BIGNUM *pub_key, int *ret);
int kvrl_dh_private_check(const DH *dh, const BIGNUM *priv_key, int *ret);
// The conditional self-test "Conditional_PCT"/"DH": g^priv equals the
// public value; missing: returned when a number is absent.
int kvrl_dh_pairwise_check(const DH *dh, int missing);
