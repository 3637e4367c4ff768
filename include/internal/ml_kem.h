// ML-KEM (FIPS 203): the three variants, the key object with its seed and
// expanded forms, the key encodings with their checks, key generation,
// encapsulation and decapsulation.  The provider key management, KEM and
// key codecs call these; nothing else does.
//
// A key holds its public key expanded: t and the matrix (the transpose of
// FIPS 203's A-hat, row i column j sampled from rho, i, j) in the NTT
// domain, every coefficient in [0, 3329), so encapsulation and
// decapsulation sample nothing public.  The private part is s (NTT domain),
// z and, for a key generated from a seed, d.  Secrets (s, z, d, a pending
// seed, a pending private-key encoding) live in secure blocks, wiped when
// released.
#pragma once

#include <kovrel/crypto.h>
#include <kovrel/evp.h>

#include <cstddef>
#include <cstdint>

#define KVRL_ML_KEM_DEGREE 256
#define KVRL_ML_KEM_Q 3329
#define KVRL_ML_KEM_SEED_BYTES 64    // d || z
#define KVRL_ML_KEM_RANDOM_BYTES 32  // d, z, m, rho
#define KVRL_ML_KEM_SHARED_SECRET_BYTES 32
#define KVRL_ML_KEM_PKHASH_BYTES 32

// Key types (object database NIDs) of the three variants.
#define KVRL_NID_ML_KEM_512 1454
#define KVRL_NID_ML_KEM_768 1455
#define KVRL_NID_ML_KEM_1024 1456

// Selection bits of a duplicate.
#define KVRL_ML_KEM_SELECT_PRIVATE 1
#define KVRL_ML_KEM_SELECT_PUBLIC 2

// The provider's flags (initially 13: random pairwise test, prefer seed,
// retain seed).
#define KVRL_ML_KEM_FLAG_RANDOM_PCT 0x01
#define KVRL_ML_KEM_FLAG_FIXED_PCT 0x02
#define KVRL_ML_KEM_FLAG_PREFER_SEED 0x04
#define KVRL_ML_KEM_FLAG_RETAIN_SEED 0x08
#define KVRL_ML_KEM_FLAGS_DEFAULT 13

// One FIPS 203 parameter set.  Sizes in bytes; a polynomial takes 512.
typedef struct {
    const char *name;        // "ML-KEM-512", ...
    int32_t prvkey_bytes;    // encoded decapsulation key, 768k + 96
    int32_t prvalloc;        // s, z, d
    int32_t pubkey_bytes;    // encoded encapsulation key, 384k + 32
    int32_t puballoc;        // t and the matrix
    int32_t ctext_bytes;     // 32 (du k + dv)
    int32_t vector_bytes;    // one vector at 12 bits a coefficient
    int32_t u_vector_bytes;  // the compressed u of a ciphertext
    int32_t evp_type;        // 1454, 1455, 1456
    int32_t bits;            // 512, 768, 1024
    int32_t rank;            // k
    int32_t du;
    int32_t dv;
    int32_t secbits;  // the strength asked of the random generator
    int32_t security_category;
} ML_KEM_VARIANT_INFO;

// A polynomial: 256 coefficients in [0, 3329); in the NTT domain the 128
// degree-one residues, pair i at coefficients 2i and 2i + 1.
typedef struct {
    uint16_t c[KVRL_ML_KEM_DEGREE];
} ML_KEM_POLY;

typedef struct kvrl_ml_kem_key_st {
    const ML_KEM_VARIANT_INFO *vinfo;
    KVRL_LIB_CTX *libctx;  // borrowed
    EVP_MD *shake128_md;   // the provider's digests of the key's property
    EVP_MD *shake256_md;   // query (owned): matrix and noise sampling and
    EVP_MD *sha3_256_md;   // the public-key hash run on digest contexts
    EVP_MD *sha3_512_md;   // bound to them
    uint8_t *rho;          // into rho_buf while the key has material
    uint8_t *pkhash;       // into pkhash_buf: SHA3-256 of the public key
    ML_KEM_POLY *t;        // public block: t (k), then the matrix (k * k); null without a public key
    ML_KEM_POLY *m;
    ML_KEM_POLY *s;  // private block (secure): s (k), then z, then d; null without a private key
    uint8_t *z;
    uint8_t *d;  // null when the private key was read from its encoding
    int32_t prov_flags;
    uint8_t rho_buf[KVRL_ML_KEM_RANDOM_BYTES];
    uint8_t pkhash_buf[KVRL_ML_KEM_PKHASH_BYTES];
    uint8_t *seedbuf;     // secure, 64 bytes: z then d, while a stored seed waits for generation
    uint8_t *encoded_dk;  // secure: a private-key encoding placed by the key decoder
} ML_KEM_KEY;

extern "C" {

// The variant of a key type, or null.
const ML_KEM_VARIANT_INFO *kvrl_ml_kem_variant_info(int evp_type);

// A key without material, its digests fetched with the property query;
// null (CRYPTO "passed invalid argument" or "internal error") on failure.
ML_KEM_KEY *kvrl_ml_kem_key_new(KVRL_LIB_CTX *libctx, const char *properties, int evp_type);
// 1 when all four digests could be fetched (again).
int kvrl_ml_kem_key_fetch_digests(ML_KEM_KEY *key, const char *properties);
// A copy with the selected parts (bits 1 private, 2 public); null for a
// key with a pending seed or encoding, or on allocation failure.
ML_KEM_KEY *kvrl_ml_kem_key_duplicate(const ML_KEM_KEY *key, int selection);
// 1 when both public keys hash alike, or neither key has one.
int kvrl_ml_kem_key_equal(const ML_KEM_KEY *key1, const ML_KEM_KEY *key2);
// Back to a key without material; secrets wiped.
void kvrl_ml_kem_key_wipe_material(ML_KEM_KEY *key);
void kvrl_ml_kem_key_release(ML_KEM_KEY *key);

// Stores FIPS 203's 64-byte seed d || z for a later generation: the key, or
// null when refused (wrong length, a key with a public key or a seed).
ML_KEM_KEY *kvrl_ml_kem_store_seed(const uint8_t *seed, size_t seedlen, ML_KEM_KEY *key);
// Writes d || z (outlen 64) of a key that has d; 1/0.
int kvrl_ml_kem_write_seed(uint8_t *out, size_t outlen, const ML_KEM_KEY *key);

// The FIPS 203 encodings; 1/0.  The writers need exactly the encoding's
// length; the readers fill an empty key (or one with a pending seed) and
// check every coefficient below q (and, for a private key, the stored hash
// of its public key): PROV "invalid key" when one fails, the key then
// empty.
int kvrl_ml_kem_write_public_key(uint8_t *out, size_t outlen, const ML_KEM_KEY *key);
int kvrl_ml_kem_write_private_key(uint8_t *out, size_t outlen, const ML_KEM_KEY *key);
int kvrl_ml_kem_read_public_key(const uint8_t *in, size_t len, ML_KEM_KEY *key);
int kvrl_ml_kem_read_private_key(const uint8_t *in, size_t len, ML_KEM_KEY *key);

// Key generation from the stored seed, or from 64 bytes of the private
// generator; the public-key encoding into pubenc when given (publen must
// be its length).  1/0; a failure leaves the key empty.
// CT: d and z, s, e and everything derived from them but rho and the
// public key stay secret.
int kvrl_ml_kem_generate(uint8_t *pubenc, size_t publen, ML_KEM_KEY *key);
// Encapsulation with the 32 random bytes given, or drawn from the public
// generator.  1/0.
// CT: m, K and r stay secret; only the ciphertext becomes public.
int kvrl_ml_kem_encaps_seeded(uint8_t *ctext, size_t clen, uint8_t *shared_secret, size_t slen, const uint8_t *entropy,
                              size_t elen, const ML_KEM_KEY *key);
int kvrl_ml_kem_encaps_random(uint8_t *ctext, size_t clen, uint8_t *shared_secret, size_t slen, const ML_KEM_KEY *key);
// Decapsulation with implicit rejection: 1 for every well-formed call,
// the shared secret of the ciphertext, or SHAKE256(z || ciphertext) when it
// does not re-encrypt to itself.  0 for a key without private key or an
// out below 32 bytes (out untouched); for other malformed calls 0 with 32
// random bytes in out.
// CT: the re-encryption comparison and the choice of the secret run
// without a branch; s, z, m' and K' stay secret.
int kvrl_ml_kem_decaps(uint8_t *shared_secret, size_t slen, const uint8_t *ctext, size_t clen, const ML_KEM_KEY *key);

}  // extern "C"
