// ML-DSA (FIPS 204): the three parameter sets, the key object, the key and
// signature encodings, the ring arithmetic, the samplers, key generation,
// signing and verification.  The provider key management, signature and
// key codecs and the ML-DSA-MU digest call these; nothing else does.
//
// A key holds its vectors in normal form (coefficients in [0, q)): t1 on
// the plain heap; s1, s2 and t0 in one secure block; both encodings; and,
// when generated from one, the seed xi.  Secrets (s1, s2, t0, K, the seed,
// the private encoding) are wiped when released.
#pragma once

#include <kovrel/crypto.h>
#include <kovrel/evp.h>

#include <cstddef>
#include <cstdint>

#define KVRL_ML_DSA_Q 8380417
#define KVRL_ML_DSA_DEGREE 256
#define KVRL_ML_DSA_D 13  // dropped bits of t
#define KVRL_ML_DSA_SEED_BYTES 32
#define KVRL_ML_DSA_RHO_BYTES 32
#define KVRL_ML_DSA_K_BYTES 32
#define KVRL_ML_DSA_TR_BYTES 64
#define KVRL_ML_DSA_MU_BYTES 64
#define KVRL_ML_DSA_RND_BYTES 32
#define KVRL_ML_DSA_MAX_CONTEXT 255

#define KVRL_NID_ML_DSA_44 1457
#define KVRL_NID_ML_DSA_65 1458
#define KVRL_NID_ML_DSA_87 1459

// Key selections (the key management's bits).
#define KVRL_ML_DSA_SELECT_PRIVATE 1
#define KVRL_ML_DSA_SELECT_PUBLIC 2

// The provider's flags (3 at creation).
#define KVRL_ML_DSA_FLAG_PREFER_SEED 1
#define KVRL_ML_DSA_FLAG_RETAIN_SEED 2

// One FIPS 204 parameter set (table 1 and 2).
typedef struct {
    const char *alg;  // "ML-DSA-44", ...
    int32_t nid;
    int32_t tau;           // +-1 coefficients of the challenge
    int32_t bit_strength;  // lambda; c-tilde is lambda / 4 bytes
    int32_t gamma1;
    int32_t gamma2;
    int32_t k;  // rows of A
    int32_t l;  // columns of A
    int32_t eta;
    int32_t beta;   // tau eta
    int32_t omega;  // most hint bits
    int32_t security_category;
    int32_t sk_len;
    int32_t pk_len;
    int32_t sig_len;
} ML_DSA_PARAM_SET;

// 256 coefficients, each in [0, q) (LowBits' outputs excepted: signed).
typedef struct {
    uint32_t coeff[KVRL_ML_DSA_DEGREE];
} ML_DSA_POLYNOMIAL;

// A run of polynomials that the record does not own.
typedef struct {
    ML_DSA_POLYNOMIAL *poly;
    uint32_t num_poly;
} ML_DSA_POLY_VECTOR;

// Row-major: element (i, j) is polynomial i * l + j.
typedef struct {
    ML_DSA_POLYNOMIAL *m_poly;
    uint32_t k;
    uint32_t l;
} ML_DSA_POLY_MATRIX;

// The transforms a library instance runs, in this order: inverse, forward,
// NTT-domain multiply.
typedef struct {
    void (*inverse_ntt)(ML_DSA_POLYNOMIAL *p);
    void (*forward_ntt)(ML_DSA_POLYNOMIAL *p);
    void (*mul_ntt)(const ML_DSA_POLYNOMIAL *a, const ML_DSA_POLYNOMIAL *b, ML_DSA_POLYNOMIAL *out);
} ML_DSA_NTT_DISPATCH;

typedef struct kvrl_ml_dsa_key_st {
    KVRL_LIB_CTX *libctx;  // borrowed
    const ML_DSA_PARAM_SET *params;
    EVP_MD *shake128_md;  // the provider's digests of the key's property query, which the
    EVP_MD *shake256_md;  // sampling, mu and signing draw on
    uint8_t rho[KVRL_ML_DSA_RHO_BYTES];
    uint8_t tr[KVRL_ML_DSA_TR_BYTES];
    uint8_t K[KVRL_ML_DSA_K_BYTES];
    uint8_t *pub_encoding;   // plain heap, pk_len; null until the key has a public part
    uint8_t *priv_encoding;  // secure, sk_len; also where a staged private key waits
    uint8_t *seed;           // secure, 32 bytes: xi
    uint32_t prov_flags;
    ML_DSA_POLY_VECTOR t1;  // k polynomials, plain heap, coefficients below 2^10
    ML_DSA_POLY_VECTOR t0;  // k, inside the private block
    ML_DSA_POLY_VECTOR s2;  // k, inside the private block
    ML_DSA_POLY_VECTOR s1;  // l: the start of the private block (l + 2k polynomials, secure)
} ML_DSA_KEY;

// A signature's parts in the signer's or verifier's memory.
typedef struct {
    ML_DSA_POLY_VECTOR z;     // l polynomials
    ML_DSA_POLY_VECTOR hint;  // k polynomials of 0 and 1
    uint8_t *c_tilde;
    size_t c_tilde_len;
} ML_DSA_SIGNATURE_PARTS;

// The three expansions every caller reaches them through (FIPS 204 ExpandA,
// ExpandS, ExpandMask), each drawing on the caller's digest context.
typedef struct {
    int (*matrix)(EVP_MD_CTX *ctx, const EVP_MD *shake128, const uint8_t rho[32], ML_DSA_POLY_MATRIX *a);
    int (*secret_vectors)(EVP_MD_CTX *ctx, const EVP_MD *shake256, int eta, const uint8_t rho_prime[64],
                          ML_DSA_POLY_VECTOR *s1, ML_DSA_POLY_VECTOR *s2);
    int (*mask_vector)(ML_DSA_POLY_VECTOR *y, const uint8_t rho_pp[64], uint32_t kappa, uint32_t gamma1,
                       EVP_MD_CTX *ctx, const EVP_MD *shake256);
} ML_DSA_SAMPLING_OPS;

// RejBoundedPoly's coefficient from a 4-bit value: 1 with the coefficient
// written (held mod q), or 0 when the value is rejected.
typedef int (*ML_DSA_COEFF_MAPPER)(uint32_t v, uint32_t *coeff);

extern "C" {

// Parameter sets and the key object.
const ML_DSA_PARAM_SET *kvrl_ml_dsa_param_set_by_nid(int nid);
// A key without material for the NID (null, no error, for any other).
ML_DSA_KEY *kvrl_ml_dsa_key_create(KVRL_LIB_CTX *libctx, const char *propq, int nid);
void kvrl_ml_dsa_key_release(ML_DSA_KEY *key);
void kvrl_ml_dsa_key_clear_material(ML_DSA_KEY *key);
int kvrl_ml_dsa_key_fetch_digests(ML_DSA_KEY *key, const char *propq);
// Stages a 32-byte seed and/or a private-key encoding in an empty key for
// a later generation or decoding; sets and clears provider flags.  1/0.
int kvrl_ml_dsa_key_stage_material(ML_DSA_KEY *key, uint32_t flags_set, uint32_t flags_clr, const uint8_t *seed,
                                   size_t seed_len, const uint8_t *sk, size_t sk_len);
ML_DSA_KEY *kvrl_ml_dsa_key_duplicate(const ML_DSA_KEY *key, int selection);
// 1 when equal in the selected parts: the public encodings when both have
// one; otherwise the private encodings, in constant time.
int kvrl_ml_dsa_key_equal(const ML_DSA_KEY *key1, const ML_DSA_KEY *key2, int selection);
int kvrl_ml_dsa_key_has(const ML_DSA_KEY *key, int selection);
// 1 when t1 and t0 are what rho, s1 and s2 give.
// CT: only the verdict leaks.
int kvrl_ml_dsa_key_pairwise_check(const ML_DSA_KEY *key);
int kvrl_ml_dsa_alloc_public_vector(ML_DSA_KEY *key);
int kvrl_ml_dsa_alloc_private_vectors(ML_DSA_KEY *key);

const ML_DSA_PARAM_SET *kvrl_ml_dsa_key_param_set(const ML_DSA_KEY *key);
const uint8_t *kvrl_ml_dsa_key_seed(const ML_DSA_KEY *key);
uint32_t kvrl_ml_dsa_key_prov_flags(const ML_DSA_KEY *key);
const uint8_t *kvrl_ml_dsa_key_public_encoding(const ML_DSA_KEY *key);
const uint8_t *kvrl_ml_dsa_key_private_encoding(const ML_DSA_KEY *key);
int kvrl_ml_dsa_key_matches_nid(const ML_DSA_KEY *key, int nid);
size_t kvrl_ml_dsa_key_public_length(const ML_DSA_KEY *key);
size_t kvrl_ml_dsa_key_private_length(const ML_DSA_KEY *key);
size_t kvrl_ml_dsa_key_signature_length(const ML_DSA_KEY *key);
int kvrl_ml_dsa_key_security_bits(const ML_DSA_KEY *key);
int kvrl_ml_dsa_key_security_category(const ML_DSA_KEY *key);
const char *kvrl_ml_dsa_key_alg_name(const ML_DSA_KEY *key);
KVRL_LIB_CTX *kvrl_ml_dsa_key_libctx(const ML_DSA_KEY *key);

// Encodings (FIPS 204 algorithms 22 to 29).  1/0.
int kvrl_ml_dsa_encode_public_key(ML_DSA_KEY *key);
int kvrl_ml_dsa_encode_private_key(ML_DSA_KEY *key);
// pkDecode into an empty key, with tr.
int kvrl_ml_dsa_read_public_key(ML_DSA_KEY *key, const uint8_t *in, size_t in_len);
// skDecode with the checks: every s1, s2 coefficient within eta, and t0 and
// tr what rho, s1 and s2 give (PROV "invalid key", the key then cleared).
// CT: only which check failed leaks.
int kvrl_ml_dsa_sk_decode(ML_DSA_KEY *key, const uint8_t *in, size_t in_len);
int kvrl_ml_dsa_check_private_key_parts(ML_DSA_KEY *key);
int kvrl_ml_dsa_encode_signature(const ML_DSA_SIGNATURE_PARTS *sig, const ML_DSA_PARAM_SET *params, uint8_t *out);
int kvrl_ml_dsa_decode_signature(ML_DSA_SIGNATURE_PARTS *sig, const uint8_t *in, size_t in_len,
                                 const ML_DSA_PARAM_SET *params);
int kvrl_ml_dsa_encode_w1(const ML_DSA_POLY_VECTOR *w1, uint32_t gamma2, uint8_t *out, size_t out_len);
int kvrl_ml_dsa_unpack_z_poly(ML_DSA_POLYNOMIAL *p, const uint8_t *in, size_t in_len, uint32_t gamma1);

// Ring arithmetic (FIPS 204 section 7.5 and 7.4).  The forward transform
// takes zetas in Montgomery form (radix 2^32), so it leaves no factor; a
// product in the NTT domain carries 2^-32 and the inverse transform 2^32,
// so forward, multiply, inverse is exact.
// CT: none of these branches or indexes on coefficients, apply_hint
// (verification only) excepted.
void kvrl_ml_dsa_poly_to_ntt(ML_DSA_POLYNOMIAL *p);
void kvrl_ml_dsa_poly_from_ntt(ML_DSA_POLYNOMIAL *p);
void kvrl_ml_dsa_poly_mul_ntt(const ML_DSA_POLYNOMIAL *a, const ML_DSA_POLYNOMIAL *b, ML_DSA_POLYNOMIAL *out);
void kvrl_ml_dsa_matrix_times_vector(const ML_DSA_POLY_MATRIX *a, const ML_DSA_POLY_VECTOR *v, ML_DSA_POLY_VECTOR *out);
void kvrl_ml_dsa_round_power2(uint32_t a, uint32_t *r1, uint32_t *r0);
uint32_t kvrl_ml_dsa_high_part(uint32_t r, uint32_t gamma2);
int32_t kvrl_ml_dsa_low_part(uint32_t r, uint32_t gamma2);
uint32_t kvrl_ml_dsa_split_high_low(uint32_t r, uint32_t gamma2, uint32_t *r1, int32_t *r0);
uint32_t kvrl_ml_dsa_hint_bit(uint32_t ct0, uint32_t cs2, uint32_t gamma2, uint32_t w);
uint32_t kvrl_ml_dsa_apply_hint(uint32_t hint, uint32_t r, uint32_t gamma2);

// Sampling (FIPS 204 section 7.3) and t = A s1 + s2 with Power2Round.
// CT: the secret vectors' rejection reveals only where nibbles out of range
// were dropped (the accepted values are independent of that); the mask is
// not rejected at all; the matrix and the challenge are public.
const ML_DSA_SAMPLING_OPS *kvrl_ml_dsa_sampling_ops(void);
// Each 1, or 0 when a digest step fails (the output is then meaningless).
int kvrl_ml_dsa_sample_matrix(EVP_MD_CTX *ctx, const EVP_MD *shake128, const uint8_t rho[32], ML_DSA_POLY_MATRIX *a);
int kvrl_ml_dsa_sample_secret_vectors(EVP_MD_CTX *ctx, const EVP_MD *shake256, int eta, const uint8_t rho_prime[64],
                                      ML_DSA_POLY_VECTOR *s1, ML_DSA_POLY_VECTOR *s2);
int kvrl_ml_dsa_sample_mask_vector(ML_DSA_POLY_VECTOR *y, const uint8_t rho_pp[64], uint32_t kappa, uint32_t gamma1,
                                   EVP_MD_CTX *ctx, const EVP_MD *shake256);
int kvrl_ml_dsa_sample_challenge(ML_DSA_POLYNOMIAL *c, const uint8_t *c_tilde, size_t c_tilde_len, EVP_MD_CTX *ctx,
                                 const EVP_MD *shake256, int tau);
// RejBoundedPoly over SHAKE256(seed) through the mapper of eta.
int kvrl_ml_dsa_sample_bounded_poly(EVP_MD_CTX *ctx, const EVP_MD *shake256, ML_DSA_COEFF_MAPPER mapper,
                                    const uint8_t *seed, size_t seed_len, ML_DSA_POLYNOMIAL *out);
int kvrl_ml_dsa_sample_mask_poly(ML_DSA_POLYNOMIAL *out, const uint8_t *seed, size_t seed_len, uint32_t gamma1,
                                 EVP_MD_CTX *ctx, const EVP_MD *md);
// t1 and t0 from the key's rho, s1 and s2; 1, or 0 when scratch memory
// cannot be had or the matrix expansion fails.
int kvrl_ml_dsa_derive_public_vectors(const ML_DSA_KEY *key, EVP_MD_CTX *ctx, const ML_DSA_SAMPLING_OPS *ops,
                                      ML_DSA_POLY_VECTOR *t1, ML_DSA_POLY_VECTOR *t0);

// Key generation from the key's seed (drawn from the private generator
// when it has none); a staged private key must be the one the seed gives.
// CT: xi, rho', K, s1, s2 and t0 stay secret; rho, t1 and the public key
// become public.
int kvrl_ml_dsa_generate_key(ML_DSA_KEY *key);
int kvrl_ml_dsa_keygen_from_seed(ML_DSA_KEY *key);

// mu = SHAKE256(tr || M', 64) through an envelope context, for callers that
// hash a message in pieces (the ML-DSA-MU digest, streaming signatures).
// With message encoding M' starts with the pre-hash flag, the context
// length and the context (at most 255 bytes).
EVP_MD_CTX *kvrl_ml_dsa_mu_start(const EVP_MD *shake256, const uint8_t *tr, size_t tr_len, int encode, int prehash,
                                 const uint8_t *ctx, size_t ctx_len);
EVP_MD_CTX *kvrl_ml_dsa_mu_start_for_key(const ML_DSA_KEY *key, int encode, const uint8_t *ctx, size_t ctx_len);
int kvrl_ml_dsa_mu_absorb(EVP_MD_CTX *mctx, const uint8_t *msg, size_t msg_len);
int kvrl_ml_dsa_mu_finalize(EVP_MD_CTX *mctx, uint8_t *mu, size_t mu_len);

// Signing (FIPS 204 ML-DSA.Sign_internal over mu) of a message, or of mu
// itself when msg_is_mu; rnd all zero is the deterministic variant.  A null
// sig asks for the length.  1/0.
// CT: s1, s2, t0, K, rnd and every attempt's y, z and r0 stay secret; what
// leaks is what FIPS 204 lets an implementation reveal: each attempt's
// accept or reject and its commitment hash c-tilde (a hash of w1, which
// depends on y and the public A only), then the signature.
int kvrl_ml_dsa_sign_message(const ML_DSA_KEY *key, int msg_is_mu, const uint8_t *msg, size_t msg_len,
                             const uint8_t *context, size_t context_len, const uint8_t *rnd, size_t rnd_len, int encode,
                             uint8_t *sig, size_t *sig_len, size_t sig_size);
// 1 when the signature is valid for the message (or mu), else 0.
int kvrl_ml_dsa_verify_message(const ML_DSA_KEY *key, int msg_is_mu, const uint8_t *msg, size_t msg_len,
                               const uint8_t *context, size_t context_len, int encode, const uint8_t *sig,
                               size_t sig_len);

}  // extern "C"
