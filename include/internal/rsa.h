// RSA inside the library: the key record, its key method and the
// operations on it (crypto/rsa).  None of this is exported: applications
// reach RSA keys through EVP_PKEY, and the providers' RSA implementations
// call these functions directly.
//
// Results follow the library's rule: 1 for success and 0 for failure, the
// output length or -1 for the padding and raw operations, null for a
// failed constructor.  Every failure raises once, where it is found.
//
// Secrets: d, p, q, the CRT values and every number of an extra prime carry
// BN_FLG_CONSTTIME and are cleared before they are freed.
#pragma once

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/ex_data.h>
#include <kovrel/rsa.h>
#include <kovrel/stack.h>

#include "internal/sparse_array.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef struct rsa_st RSA;
typedef struct rsa_key_method_st RSA_KEY_METHOD;
typedef struct rsa_prime_info_st RSA_PRIME_INFO;

// ---------------------------------------------------------------------------
// Flags of the key (RSA_add_flags) and of a key method.

constexpr uint32_t KVRL_RSA_FLAG_CACHE_PUBLIC = 0x0002;   // Montgomery context of n
constexpr uint32_t KVRL_RSA_FLAG_CACHE_PRIVATE = 0x0004;  // ... of p, q, the extra primes: the fast CRT path
constexpr uint32_t KVRL_RSA_FLAG_BLINDING = 0x0008;
constexpr uint32_t KVRL_RSA_FLAG_EXT_PKEY = 0x0020;  // the private key is held outside
constexpr uint32_t KVRL_RSA_FLAG_NO_BLINDING = 0x0080;
constexpr uint32_t KVRL_RSA_FLAG_METHOD_ONLY = 0x0400;  // a method's own flag, never a key's
constexpr uint32_t KVRL_RSA_FLAG_TYPE_MASK = 0xF000;
constexpr uint32_t KVRL_RSA_FLAG_TYPE_RSA = 0x0000;
constexpr uint32_t KVRL_RSA_FLAG_TYPE_PSS = 0x1000;  // restricted to PSS signatures

// At most five primes: p, q and three extra ones.
constexpr int KVRL_RSA_MAX_PRIME_NUM = 5;
constexpr int KVRL_RSA_MAX_MODULUS_BITS = 16384;
// Above this many bits of n the public exponent must fit in 64 bits.
constexpr int KVRL_RSA_SMALL_MODULUS_BITS = 3072;
constexpr int KVRL_RSA_MAX_PUBEXP_BITS = 64;
// Overhead of a PKCS #1 v1.5 block: 00, type, eight padding bytes, 00.
constexpr int KVRL_RSA_PKCS1_PADDING_SIZE = 11;

// ---------------------------------------------------------------------------
// The key method: the operations of a key.  Any slot may be null, and any
// may be the application's: every call goes through kvrl::call_app.

extern "C" {
typedef int (*kvrl_rsa_crypt_fn)(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding);
typedef int (*kvrl_rsa_mod_exp_fn)(BIGNUM *r0, const BIGNUM *i, RSA *rsa, BN_CTX *ctx);
typedef int (*kvrl_rsa_bn_mod_exp_fn)(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx,
                                      BN_MONT_CTX *m_ctx);
typedef int (*kvrl_rsa_init_fn)(RSA *rsa);
typedef int (*kvrl_rsa_finish_fn)(RSA *rsa);
typedef int (*kvrl_rsa_sign_fn)(int type, const unsigned char *m, unsigned int m_length, unsigned char *sigret,
                                unsigned int *siglen, const RSA *rsa);
typedef int (*kvrl_rsa_verify_fn)(int dtype, const unsigned char *m, unsigned int m_length, const unsigned char *sigbuf,
                                  unsigned int siglen, const RSA *rsa);
typedef int (*kvrl_rsa_keygen_fn)(RSA *rsa, int bits, BIGNUM *e, BN_GENCB *cb);
typedef int (*kvrl_rsa_multi_prime_keygen_fn)(RSA *rsa, int bits, int primes, BIGNUM *e, BN_GENCB *cb);
}

struct rsa_key_method_st {
    const char *name;
    kvrl_rsa_crypt_fn rsa_pub_enc;
    kvrl_rsa_crypt_fn rsa_pub_dec;
    kvrl_rsa_crypt_fn rsa_priv_enc;
    kvrl_rsa_crypt_fn rsa_priv_dec;
    kvrl_rsa_mod_exp_fn rsa_mod_exp;    // the private exponentiation
    kvrl_rsa_bn_mod_exp_fn bn_mod_exp;  // the big-number exponentiation
    kvrl_rsa_init_fn init;
    kvrl_rsa_finish_fn finish;
    uint32_t flags;
    void *app_data;
    kvrl_rsa_sign_fn rsa_sign;
    kvrl_rsa_verify_fn rsa_verify;
    kvrl_rsa_keygen_fn rsa_keygen;
    kvrl_rsa_multi_prime_keygen_fn rsa_multi_prime_keygen;
};

// The restrictions of an RSA-PSS key; all zero means none.
struct RSA_PSS_RESTRICTIONS {
    int32_t hash_nid;
    int32_t mask_gen_nid;
    int32_t mgf1_hash_nid;
    int32_t salt_length;
    int32_t trailer_field;
};

// One extra prime of a multi-prime key.
struct rsa_prime_info_st {
    BIGNUM *r;       // the prime
    BIGNUM *d;       // d mod (r - 1)
    BIGNUM *t;       // the inverse of pp modulo r
    BIGNUM *pp;      // the product of the primes before this one
    BN_MONT_CTX *m;  // Montgomery context of r, filled on first use
};

struct rsa_st {
    int32_t pad;  // always 0
    KVRL_LIB_CTX *libctx;
    int32_t version;  // 0 two primes, 1 multi-prime
    const RSA_KEY_METHOD *meth;
    BIGNUM *n;
    BIGNUM *e;
    BIGNUM *d;
    BIGNUM *p;
    BIGNUM *q;
    BIGNUM *dmp1;
    BIGNUM *dmq1;
    BIGNUM *iqmp;
    RSA_PSS_RESTRICTIONS pss_params;
    RSA_PSS_PARAMS *pss;     // the decoded RSASSA-PSS parameters of the legacy method
    KOVREL_SK *prime_infos;  // of RSA_PRIME_INFO: the third to fifth primes
    CRYPTO_EXTRA_DATA ex_data;
    std::atomic<int32_t> references;
    uint32_t flags;
    BN_MONT_CTX *mont_n;
    BN_MONT_CTX *mont_p;
    BN_MONT_CTX *mont_q;
    KVRL_SPARSE_ARRAY *blindings;  // one BN_BLINDING per thread
    CRYPTO_LOCK *lock;             // guards the caches above
    std::atomic<int32_t> dirty_cnt;
};

extern "C" {

// ---------------------------------------------------------------------------
// The key record (rsa_lib.cpp)

RSA *RSA_create(void);
RSA *kvrl_rsa_new_for_libctx(KVRL_LIB_CTX *libctx);
// Null for any handle given (there are no engines).
RSA *RSA_create_for_engine(void *handle);
void RSA_release(RSA *rsa);
// 1 when the count after the increment is above 1.
// The public exponent of key generation, taken by the context: after success
// (above 0) a provider context frees the exponent it kept before and keeps this
// one, freed with the context; on failure (0 or below: -1 for a null context or
// one not of an RSA or RSA-PSS key, else the control's result) the caller keeps
// it.  Not exported: the exported setter copies the caller's number.
int EVP_PKEY_CTX_give_rsa_keygen_pubexp(EVP_PKEY_CTX *ctx, BIGNUM *pubexp);
int RSA_add_ref(RSA *rsa);
KVRL_LIB_CTX *kvrl_rsa_libctx(RSA *rsa);
void kvrl_rsa_set_libctx(RSA *rsa, KVRL_LIB_CTX *libctx);
int RSA_set_extra_data(RSA *rsa, int idx, void *value);
void *RSA_get_extra_data(const RSA *rsa, int idx);

const RSA_KEY_METHOD *RSA_get_key_method(const RSA *rsa);
// Finishes the old method, installs the new one and runs its init: 0 when
// that init fails (the new method stays installed).
int RSA_set_key_method(RSA *rsa, const RSA_KEY_METHOD *meth);
const RSA_KEY_METHOD *RSA_get_default_key_method(void);
void RSA_set_default_key_method(const RSA_KEY_METHOD *meth);
const RSA_KEY_METHOD *RSA_builtin_key_method(void);
const RSA_KEY_METHOD *RSA_null_key_method(void);

// Setters: each non-null argument replaces (and frees) what the key holds;
// 0 without a change when a required value is neither given nor held.
int RSA_set0_key_parts(RSA *rsa, BIGNUM *n, BIGNUM *e, BIGNUM *d);
int RSA_set0_prime_factors(RSA *rsa, BIGNUM *p, BIGNUM *q);
int RSA_set0_crt_values(RSA *rsa, BIGNUM *dmp1, BIGNUM *dmq1, BIGNUM *iqmp);
// count extra primes with their exponents and coefficients; on failure the
// caller keeps every number.
int RSA_set0_extra_primes(RSA *rsa, BIGNUM *primes[], BIGNUM *exponents[], BIGNUM *coefficients[], int count);
// Stacks of BIGNUM: p, q, r3...; dmp1, dmq1, d3...; iqmp, t3....  The
// numbers taken belong to the key; p and q (and the CRT values) stored
// stay stored when a later step fails.
int kvrl_rsa_set0_all_factors(RSA *rsa, KOVREL_SK *primes, KOVREL_SK *exponents, KOVREL_SK *coefficients);

// Every number of from (n, e, d, the primes and CRT values, the extra
// primes and the version) into to, whose own numbers and the caches made
// for them (Montgomery contexts, blindings) go to from in exchange.  The
// parameter import reads into a spare key and takes its numbers over only
// when all of them were accepted: importing straight into the key would
// leave a public import into a private key with the old private numbers
// (of another modulus) and their caches.
void kvrl_rsa_take_numbers(RSA *to, RSA *from);

void RSA_get0_key_parts(const RSA *rsa, const BIGNUM **n, const BIGNUM **e, const BIGNUM **d);
void RSA_get0_prime_factors(const RSA *rsa, const BIGNUM **p, const BIGNUM **q);
void RSA_get0_crt_values(const RSA *rsa, const BIGNUM **dmp1, const BIGNUM **dmq1, const BIGNUM **iqmp);
const BIGNUM *RSA_get0_modulus(const RSA *rsa);
const BIGNUM *RSA_get0_public_exponent(const RSA *rsa);
const BIGNUM *RSA_get0_private_exponent(const RSA *rsa);
const BIGNUM *RSA_get0_prime_p(const RSA *rsa);
const BIGNUM *RSA_get0_prime_q(const RSA *rsa);
const BIGNUM *RSA_get0_exponent_dp(const RSA *rsa);
const BIGNUM *RSA_get0_exponent_dq(const RSA *rsa);
const BIGNUM *RSA_get0_coefficient_qinv(const RSA *rsa);
int RSA_get_extra_prime_count(const RSA *rsa);
int RSA_get0_extra_primes(const RSA *rsa, const BIGNUM *primes[]);
int RSA_get0_extra_prime_crt_values(const RSA *rsa, const BIGNUM *exponents[], const BIGNUM *coefficients[]);
// Appends p, q, the extra primes (borrowed) to primes, ... in the order of
// kvrl_rsa_set0_all_factors; 1 without adding anything for a key without p.
int kvrl_rsa_collect_all_factors(const RSA *rsa, KOVREL_SK *primes, KOVREL_SK *exponents, KOVREL_SK *coefficients);
// 1 when no private number has more bits than n.
int kvrl_rsa_check_factor_set(const RSA *rsa);

int RSA_get_modulus_bits(const RSA *rsa);
int RSA_get_modulus_bytes(const RSA *rsa);
int RSA_get_security_strength(const RSA *rsa);
// The security strength in bits of an RSA, DH or DSA modulus of n bits
// (SP 800-56B appendix D, FIPS 140-2 IG 7.5 for other sizes).
uint16_t kvrl_modulus_security_bits(int n);
int kvrl_rsa_max_prime_count(int bits);

void RSA_add_flags(RSA *rsa, uint32_t flags);
void RSA_remove_flags(RSA *rsa, uint32_t flags);
uint32_t RSA_check_flag_bits(const RSA *rsa, uint32_t flags);
void RSA_disable_blinding(RSA *rsa);
int RSA_enable_blinding(RSA *rsa);
int RSA_get_key_version(const RSA *rsa);

RSA_PSS_RESTRICTIONS *kvrl_rsa_get0_pss_restrictions(RSA *rsa);
const RSA_PSS_PARAMS *kvrl_rsa_get0_legacy_pss_params(const RSA *rsa);
int kvrl_rsa_set0_legacy_pss_params(RSA *rsa, RSA_PSS_PARAMS *params);

// Extra-prime records (rsa_mp.cpp).
RSA_PRIME_INFO *kvrl_rsa_prime_info_new(void);
void kvrl_rsa_prime_info_free(RSA_PRIME_INFO *info);
void kvrl_rsa_prime_info_free_product(RSA_PRIME_INFO *info);
int kvrl_rsa_compute_prime_products(RSA *rsa);

// ---------------------------------------------------------------------------
// Operations through the key's method (rsa_crpt.cpp): the output length,
// or -1.  to holds RSA_get_modulus_bytes(rsa) bytes.

int RSA_encrypt_with_public(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding);
int RSA_encrypt_with_private(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding);
int RSA_decrypt_with_private(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding);
int RSA_recover_with_public(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding);
uint32_t RSA_get_method_flags(const RSA *rsa);

// Blinding: a new record for the key; the calling thread's record (it
// stays in the key's cache); the cache itself.
BN_BLINDING *RSA_setup_blinding(RSA *rsa, BN_CTX *ctx);
BN_BLINDING *kvrl_rsa_thread_blinding(RSA *rsa, BN_CTX *ctx);
KVRL_SPARSE_ARRAY *kvrl_rsa_new_blinding_cache(void);
void kvrl_rsa_free_thread_blindings(RSA *rsa);

// The built-in method (rsa_kvrl.cpp).
int rsa_kvrl_public_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding);
int rsa_kvrl_public_decrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding);
int rsa_kvrl_private_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding);
int rsa_kvrl_private_decrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding);
// r0 = i^d mod n by the Chinese remainder theorem for two to five primes,
// checked against i with e and redone with d when the check fails.
// CT: the key's sizes and the count of primes leak; nothing of their values.
int rsa_kvrl_crt_mod_exp(BIGNUM *r0, const BIGNUM *i, RSA *rsa, BN_CTX *ctx);
int rsa_kvrl_init_hook(RSA *rsa);
int rsa_kvrl_finish_hook(RSA *rsa);

// ---------------------------------------------------------------------------
// Block formats on plain buffers (rsa_pk1.cpp, rsa_x931.cpp, rsa_none.cpp).
// from is the decrypted block of flen bytes, num the modulus length.

int RSA_padding_add_PKCS1_type_1(unsigned char *to, int tlen, const unsigned char *from, int flen);
int RSA_padding_check_PKCS1_type_1(unsigned char *to, int tlen, const unsigned char *from, int flen, int num);
int kvrl_rsa_padding_add_PKCS1_type_2_ex(KVRL_LIB_CTX *libctx, unsigned char *to, int tlen, const unsigned char *from,
                                         int flen);
int RSA_padding_add_PKCS1_type_2_noctx(unsigned char *to, int tlen, const unsigned char *from, int flen);
// CT: the lengths and the verdict leak, nothing of the message; the error
// queue looks the same for a good and a bad block.
int RSA_padding_check_PKCS1_type_2(unsigned char *to, int tlen, const unsigned char *from, int flen, int num);
// Implicit rejection: a bad block yields a message derived from kdk (the
// key's and the ciphertext's) instead of a failure.  CT: only the
// lengths of the buffers leak; the result length is as secret as the
// message.
int kvrl_rsa_padding_check_PKCS1_type_2(KVRL_LIB_CTX *libctx, unsigned char *to, int tlen, const unsigned char *from,
                                        int flen, int num, const unsigned char *kdk);
// The pseudo-random function of implicit rejection: tlen bytes from kdk
// and label; 0, or -1.
int kvrl_rsa_prf(KVRL_LIB_CTX *libctx, unsigned char *to, int tlen, const char *label, int llen,
                 const unsigned char *kdk, uint16_t bitlen);
// A TLS RSA premaster secret: 48, the secret or random bytes when the
// padding or the version is bad.  CT: only the lengths leak.
int kvrl_rsa_padding_check_PKCS1_type_2_TLS(KVRL_LIB_CTX *libctx, unsigned char *to, size_t tlen,
                                            const unsigned char *from, size_t flen, int client_version,
                                            int alt_version);
int RSA_padding_add_X931(unsigned char *to, int tlen, const unsigned char *from, int flen);
int RSA_padding_check_X931(unsigned char *to, int tlen, const unsigned char *from, int flen, int num);
int RSA_X931_digest_code(int nid);
int RSA_padding_add_none(unsigned char *to, int tlen, const unsigned char *from, int flen);
int RSA_padding_check_none(unsigned char *to, int tlen, const unsigned char *from, int flen, int num);

// ---------------------------------------------------------------------------
// OAEP and MGF1 (rsa_oaep.cpp).  Null digests mean SHA-1; a null MGF1
// digest the main one.

int kvrl_rsa_padding_add_PKCS1_OAEP_mgf1_ex(KVRL_LIB_CTX *libctx, unsigned char *to, int tlen,
                                            const unsigned char *from, int flen, const unsigned char *param, int plen,
                                            const EVP_MD *md, const EVP_MD *mgf1md);
int RSA_padding_add_PKCS1_OAEP_mgf1_noctx(unsigned char *to, int tlen, const unsigned char *from, int flen,
                                          const unsigned char *param, int plen, const EVP_MD *md, const EVP_MD *mgf1md);
int RSA_padding_add_PKCS1_OAEP_sha1(unsigned char *to, int tlen, const unsigned char *from, int flen,
                                    const unsigned char *param, int plen);
// CT: the lengths and the verdict leak, nothing of the message or of why a
// block failed.
int RSA_padding_check_PKCS1_OAEP_mgf1(unsigned char *to, int tlen, const unsigned char *from, int flen, int num,
                                      const unsigned char *param, int plen, const EVP_MD *md, const EVP_MD *mgf1md);
int RSA_padding_check_PKCS1_OAEP_sha1(unsigned char *to, int tlen, const unsigned char *from, int flen, int num,
                                      const unsigned char *param, int plen);
// 0, or -1.
int kvrl_rsa_mgf1_expand(unsigned char *mask, long len, const unsigned char *seed, long seedlen, const EVP_MD *dgst);

// ---------------------------------------------------------------------------
// PSS (rsa_pss.cpp).  sLen: a length or a KVRL_RSA_PSS_SALTLEN_* rule.

int kvrl_rsa_padding_add_PKCS1_PSS_mgf1(RSA *rsa, unsigned char *EM, const unsigned char *mHash, const EVP_MD *Hash,
                                        const EVP_MD *mgf1Hash, int *sLen);
int kvrl_rsa_verify_PKCS1_PSS_mgf1(RSA *rsa, const unsigned char *mHash, const EVP_MD *Hash, const EVP_MD *mgf1Hash,
                                   const unsigned char *EM, int *sLen);
int RSA_pss_encode_with_mgf1(RSA *rsa, unsigned char *EM, const unsigned char *mHash, const EVP_MD *Hash,
                             const EVP_MD *mgf1Hash, int sLen);
int RSA_pss_encode(RSA *rsa, unsigned char *EM, const unsigned char *mHash, const EVP_MD *Hash, int sLen);
int RSA_pss_verify_with_mgf1(RSA *rsa, const unsigned char *mHash, const EVP_MD *Hash, const EVP_MD *mgf1Hash,
                             const unsigned char *EM, int sLen);
int RSA_pss_verify(RSA *rsa, const unsigned char *mHash, const EVP_MD *Hash, const unsigned char *EM, int sLen);

int kvrl_rsa_pss_restrictions_set_defaults(RSA_PSS_RESTRICTIONS *rsp);
int kvrl_rsa_pss_restrictions_is_default(const RSA_PSS_RESTRICTIONS *rsp);
int kvrl_rsa_pss_restrictions_copy(RSA_PSS_RESTRICTIONS *to, const RSA_PSS_RESTRICTIONS *from);
int kvrl_rsa_pss_restrictions_set_digest_nid(RSA_PSS_RESTRICTIONS *rsp, int nid);
int kvrl_rsa_pss_restrictions_set_mgf1_digest_nid(RSA_PSS_RESTRICTIONS *rsp, int nid);
int kvrl_rsa_pss_restrictions_set_salt_length(RSA_PSS_RESTRICTIONS *rsp, int len);
int kvrl_rsa_pss_restrictions_set_trailer(RSA_PSS_RESTRICTIONS *rsp, int trailer);
int kvrl_rsa_pss_restrictions_digest_nid(const RSA_PSS_RESTRICTIONS *rsp);
int kvrl_rsa_pss_restrictions_mgf_nid(const RSA_PSS_RESTRICTIONS *rsp);
int kvrl_rsa_pss_restrictions_mgf1_digest_nid(const RSA_PSS_RESTRICTIONS *rsp);
int kvrl_rsa_pss_restrictions_salt_length(const RSA_PSS_RESTRICTIONS *rsp);
int kvrl_rsa_pss_restrictions_trailer(const RSA_PSS_RESTRICTIONS *rsp);
const char *kvrl_rsa_pss_digest_nid_to_name(int nid);
int kvrl_rsa_pss_digest_to_nid(const EVP_MD *md);
const char *kvrl_rsa_mgf_nid_to_name(int nid);
// EVP_MD_is_a for the digest tables above.
int kvrl_rsa_md_is_named(const EVP_MD *md, const char *name);

// ---------------------------------------------------------------------------
// PKCS #1 v1.5 signatures over a digest (rsa_sign.cpp, rsa_saos.cpp).

int RSA_sign(int type, const unsigned char *m, unsigned int m_len, unsigned char *sigret, unsigned int *siglen,
             RSA *rsa);
int RSA_verify_digest(int type, const unsigned char *m, unsigned int m_len, const unsigned char *sigbuf,
                      unsigned int siglen, RSA *rsa);
// With rm non-null the digest is recovered into rm (*prm_len its length)
// instead of compared with m.
int kvrl_rsa_verify(int type, const unsigned char *m, unsigned int m_len, unsigned char *rm, unsigned int *prm_len,
                    const unsigned char *sigbuf, unsigned int siglen, RSA *rsa);
// The DER DigestInfo prefix of a digest, or null.
const unsigned char *kvrl_rsa_digestinfo_prefix(int md_nid, unsigned int *len);
int RSA_sign_ASN1_OCTET_STRING(int type, const unsigned char *m, unsigned int m_len, unsigned char *sigret,
                               unsigned int *siglen, RSA *rsa);
int RSA_verify_ASN1_OCTET_STRING(int type, const unsigned char *m, unsigned int m_len, unsigned char *sigbuf,
                                 unsigned int siglen, RSA *rsa);

// ---------------------------------------------------------------------------
// Key generation (rsa_gen.cpp, rsa_sp800_56b_gen.cpp).  BN_GENCB events
// besides those of the prime search: 2 (with a retry count) when a prime or
// a product is rejected, 3 (with the prime's index) when a prime is kept.

int RSA_make_two_prime_key(RSA *rsa, int bits, BIGNUM *e, BN_GENCB *cb);
int RSA_make_multiprime_key_default(RSA *rsa, int bits, int primes, BIGNUM *e, BN_GENCB *cb);
// nmod8p, nmod8q: the residues of p and q modulo 8 (FIPS 186-5 A.1.3), 0
// for none.
int RSA_make_multiprime_key(RSA *rsa, int bits, int primes, BIGNUM *e, BN_GENCB *cb, int nmod8p, int nmod8q);
int kvrl_rsa_sp800_56b_make_key(RSA *rsa, int nbits, const BIGNUM *efixed, BN_GENCB *cb, int nmod8p, int nmod8q);
int kvrl_rsa_fips186_5_gen_prob_primes(RSA *rsa, int nbits, const BIGNUM *e, BN_CTX *ctx, BN_GENCB *cb, int nmod8p,
                                       int nmod8q);
// 1, 0 when d came out too small, -1 on failure.
int kvrl_rsa_sp800_56b_derive_from_pq(RSA *rsa, int nbits, const BIGNUM *efixed, BN_CTX *ctx);
int kvrl_rsa_sp800_56b_pairwise_test(RSA *rsa, BN_CTX *ctx);
int kvrl_rsa_sp800_56b_validate_strength(int nbits, int strength);
int kvrl_rsa_derive_multiprime_values(const RSA *rsa, int bits, int primes, BIGNUM *e_value, KOVREL_SK *factors,
                                      KOVREL_SK *exps, KOVREL_SK *coeffs);

// ---------------------------------------------------------------------------
// Key checks (rsa_chk.cpp, rsa_sp800_56b_check.cpp).

// 1 valid, 0 invalid (every failed test raised), -1 could not run.
int RSA_check_key_with_callback(const RSA *rsa, BN_GENCB *cb);
int RSA_check_key_plain(const RSA *rsa);
int kvrl_rsa_check_pair(const RSA *rsa);
int kvrl_rsa_sp800_56b_check_public(const RSA *rsa);
int kvrl_rsa_sp800_56b_check_private(const RSA *rsa);
int kvrl_rsa_sp800_56b_check_keypair(const RSA *rsa, const BIGNUM *efixed, int strength, int nbits);
int kvrl_rsa_public_exponent_ok(const BIGNUM *e);
int kvrl_rsa_primes_far_apart(BIGNUM *diff, const BIGNUM *p, const BIGNUM *q, int nbits);
int kvrl_rsa_lcm_of_primes(BN_CTX *ctx, const BIGNUM *p, const BIGNUM *q, BIGNUM *lcm, BIGNUM *gcd, BIGNUM *p1,
                           BIGNUM *q1, BIGNUM *p1q1);
int kvrl_rsa_prime_factor_in_range(const BIGNUM *p, int nbits, BN_CTX *ctx);
int kvrl_rsa_prime_factor_ok(const BIGNUM *p, const BIGNUM *e, int nbits, BN_CTX *ctx);
int kvrl_rsa_private_exponent_ok(const RSA *rsa, int nbits, BN_CTX *ctx);
int kvrl_rsa_crt_components_ok(const RSA *rsa, BN_CTX *ctx);

// ---------------------------------------------------------------------------
// ASN.1 (rsa_asn1.cpp): RFC 8017 RSAPrivateKey (with OtherPrimeInfos) and
// RSAPublicKey decode into and encode from the record.

const ASN1_ITEM *kvrl_rsa_private_key_item(void);
const ASN1_ITEM *kvrl_rsa_public_key_item(void);
const ASN1_ITEM *kvrl_rsa_prime_info_item(void);
RSA *d2i_RSA_private_key(RSA **a, const unsigned char **in, long len);
int i2d_RSA_private_key(const RSA *a, unsigned char **out);
RSA *d2i_RSA_public_key(RSA **a, const unsigned char **in, long len);
int i2d_RSA_public_key(const RSA *a, unsigned char **out);
RSA *RSA_private_key_copy(const RSA *rsa);
RSA *RSA_public_key_copy(const RSA *rsa);

}  // extern "C"

// ---------------------------------------------------------------------------
// Key data conversion (rsa_backend.cpp).

#include <kovrel/params.h>

// The entries of a parameter array an RSA key knows, each the caller's
// entry of that key or null.
constexpr int KVRL_RSA_PARAM_FACTORS = 10;
struct kvrl_rsa_located {
    KVRL_PARAM *n, *e, *d, *derive_from_pq;
    KVRL_PARAM *factors[KVRL_RSA_PARAM_FACTORS];           // "rsa-factor1" ...: p, q, the extra primes
    KVRL_PARAM *exponents[KVRL_RSA_PARAM_FACTORS];         // "rsa-exponent1" ...
    KVRL_PARAM *coefficients[KVRL_RSA_PARAM_FACTORS - 1];  // "rsa-coefficient1" ...: qInv first
};

// Import into a key: "n" and "e" must be there ("passed a null parameter");
// with include_private "d" and the primes, CRT exponents and coefficients
// that are given, or, with "rsa-derive-from-pq" non-zero and only primes,
// the CRT values computed from them.  Private numbers carry the
// constant-time flag.  1, or 0 (a refused import leaves the key as it was).
// A key named twice fails with the provider's "repeated parameter".
int kvrl_rsa_fromdata_parsed(RSA *rsa, const kvrl_rsa_located *loc, int include_private);
int rsa_key_fromdata_decoder(RSA *rsa, const KVRL_PARAM params[], int include_private);
// Export: "n", "e" and, with include_private and d, "d" and every prime,
// exponent and coefficient in order; into the builder, else into the
// located entries (or the caller's array) that are there.  1, or 0.
int kvrl_rsa_key_to_builder(const RSA *rsa, KVRL_PARAM_BLD *bld, kvrl_rsa_located *loc, int include_private);
int rsa_key_todata_decoder(const RSA *rsa, KVRL_PARAM_BLD *bld, KVRL_PARAM params[], int include_private);

// PSS restrictions from "digest", "mgf" (MGF1 only), "mgf1-digest",
// "saltlen" and "properties" (the query for the digest fetches); the
// record is set to the defaults first when *defaults_set is 0 and any
// restriction is given.  Export writes "digest" and "mgf1-digest" when not
// SHA-1 and always "saltlen", nothing for an unrestricted record.
// The decoders locate the keys of an array first (a key named twice fails
// with the provider's "repeated parameter"); the parsed forms take the
// located entries, into the builder when one is given.
struct kvrl_rsa_pss_located {
    KVRL_PARAM *digest, *mgf, *mgf1_digest, *saltlen, *properties;
};
int kvrl_rsa_pss_restrictions_from_parsed(RSA_PSS_RESTRICTIONS *rsp, int *defaults_set, const kvrl_rsa_pss_located *loc,
                                          KVRL_LIB_CTX *libctx);
int rsa_pss_fromdata_decoder(RSA_PSS_RESTRICTIONS *rsp, int *defaults_set, const KVRL_PARAM params[],
                             KVRL_LIB_CTX *libctx);
int kvrl_rsa_pss_restrictions_to_builder(const RSA_PSS_RESTRICTIONS *rsp, KVRL_PARAM_BLD *bld,
                                         kvrl_rsa_pss_located *loc);
int rsa_pss_todata_decoder(const RSA_PSS_RESTRICTIONS *rsp, KVRL_PARAM_BLD *bld, KVRL_PARAM params[]);

// 1 when the key's method is not the built-in one.
int kvrl_rsa_has_custom_method(const RSA *rsa);
int kvrl_rsa_check_public_part(const RSA *rsa);
int kvrl_rsa_check_private_part(const RSA *rsa);
// A copy for the selection (1 private: also d, the primes and CRT values;
// 1 or 2: n and e); version, flags, PSS restrictions and parameters and
// the extra data always.  Null for a key with its own method, or on
// failure.
RSA *kvrl_rsa_duplicate(const RSA *rsa, int selection);

// RSASSA-PSS-params (RFC 4055 section 3.1) of an AlgorithmIdentifier's
// SEQUENCE parameter, with the MGF1 hash decoded into maskHash; null when
// there is none, it does not decode, or its mask function is not MGF1.
RSA_PSS_PARAMS *kvrl_rsa_pss_params_from_algor(const X509_ALGOR *alg);
// The digests (SHA-1 for an absent one), salt length (20 when absent, -1
// when negative or too large) and trailer field (1 when absent) of the
// parameters; any out may be null.  0 when a digest is unknown.
int kvrl_rsa_pss_params_unpack(const RSA_PSS_PARAMS *pss, const EVP_MD **pmd, const EVP_MD **pmgf1md, int *psaltlen,
                               int *ptrailer);
// The PSS parameters of an RSASSA-PSS key algorithm into the key (its
// legacy parameters and its restrictions; rsa may be null to check only).
// Another algorithm, or RSASSA-PSS without parameters, changes nothing:
// 1.  Parameters that are no SEQUENCE or do not decode raise "invalid pss
// parameters", a negative salt length "invalid salt length", a trailer
// other than 1 "invalid trailer": 0, the key unchanged.
int kvrl_rsa_param_decode(RSA *rsa, const X509_ALGOR *alg);
// A new key of a PrivateKeyInfo's RSAPrivateKey (failure: "RSA lib") and
// algorithm (kvrl_rsa_param_decode), its type flag set by the algorithm
// (RSASSA-PSS: KVRL_RSA_FLAG_TYPE_PSS).  Null on failure.
RSA *kvrl_rsa_key_from_pkcs8(const PKCS8_PRIV_KEY_INFO *p8, KVRL_LIB_CTX *libctx, const char *propq);

// ---------------------------------------------------------------------------
// The legacy key method's PSS calls (rsa_ameth.cpp).

// RSASSA-PSS-params of the digest, the MGF1 digest (null: the digest) and
// the salt length (20, the default, left out); SHA-1 identifiers are left
// out too.  Null on failure.
RSA_PSS_PARAMS *kvrl_rsa_pss_params_build(const EVP_MD *md, const EVP_MD *mgf1md, int saltlen);
// The parameters a signing context's settings give (its digest, MGF1
// digest and salt-length rule resolved against the key), DER-packed into a
// new OCTET STRING; null on failure.
ASN1_STRING *kvrl_rsa_ctx_pss_params_packed(EVP_PKEY_CTX *ctx);
// The checks of use of unpacked parameters, each value only when given: a
// negative salt length ("invalid salt length"), a trailer field other than
// 1 ("invalid trailer").  The digests are not checked.  1 or 0.
int rsa_pss_verify_param(const EVP_MD **pmd, const EVP_MD **pmgf1md, const int *psaltlen, const int *ptrailer);
// kvrl_rsa_pss_params_unpack, then rsa_pss_verify_param with the salt
// length and the trailer field.  1 or 0.
int kvrl_rsa_pss_params_checked(const RSA_PSS_PARAMS *pss, const EVP_MD **pmd, const EVP_MD **pmgf1md, int *psaltlen);
// A verification set up from an RSASSA-PSS signature AlgorithmIdentifier:
// with a key, verification on ctx starts with the parameters' digest; with
// none, pkctx's digest must be the parameters' ("digest does not match").
// PSS padding, salt length and MGF1 digest are then set on the context.
// 1, or -1 ("unsupported signature type" for another algorithm, "invalid
// pss parameters").
int kvrl_rsa_pss_to_ctx(EVP_MD_CTX *ctx, EVP_PKEY_CTX *pkctx, const X509_ALGOR *sigalg, EVP_PKEY *pkey);
