// SLH-DSA (FIPS 205): the twelve parameter sets, the key object, the
// hashing record with the SHAKE and SHA-2 hash families and both address
// layouts, WOTS+, XMSS, the hypertree and FORS, key generation, signing and
// verification.  The provider key management, signature and key codecs
// call these; nothing else does.
//
// A key holds SK.seed || SK.prf || PK.seed || PK.root in one array; the
// secret half is wiped when the key is released or its material dropped.
// Every hash goes through the hashing record made for the key, which keeps
// the state that has absorbed PK.seed, so each F and PRF (and each SHA-256
// H and T_l) starts from a copy of it.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/evp.h>

#include "internal/packet.h"
#include "internal/sha.h"
#include "internal/sha3.h"

#include <cstddef>
#include <cstdint>

#define KVRL_SLH_DSA_MAX_N 32
#define KVRL_SLH_DSA_MAX_M 49
#define KVRL_SLH_DSA_MAX_LEN 67        // WOTS+ chains for n = 32
#define KVRL_SLH_DSA_MAX_K 35          // FORS trees
#define KVRL_SLH_DSA_ADDRESS_BYTES 32  // the full layout; the compressed one uses 22
#define KVRL_SLH_DSA_MAX_CONTEXT 255

// Address types (FIPS 205 section 4.2).
#define KVRL_SLH_DSA_WOTS_HASH 0
#define KVRL_SLH_DSA_WOTS_PK 1
#define KVRL_SLH_DSA_TREE 2
#define KVRL_SLH_DSA_FORS_TREE 3
#define KVRL_SLH_DSA_FORS_ROOTS 4
#define KVRL_SLH_DSA_WOTS_PRF 5
#define KVRL_SLH_DSA_FORS_PRF 6

// Key selections (the key management's bits).
#define KVRL_SLH_DSA_SELECT_PRIVATE 1
#define KVRL_SLH_DSA_SELECT_PUBLIC 2

// One FIPS 205 parameter set (table 2); family 0 is SHA2, 1 SHAKE.
typedef struct {
    const char *name;  // "SLH-DSA-SHA2-128s", ...
    int32_t object_nid;
    int32_t family;
    int32_t n;
    int32_t h;   // total height
    int32_t d;   // layers
    int32_t hp;  // height of one XMSS tree
    int32_t a;   // FORS tree height
    int32_t k;   // FORS trees
    int32_t m;   // bytes of H_msg
    int32_t category;
    int32_t public_key_bytes;
    int32_t signature_bytes;
    int32_t sha2_block_bytes;  // 64 (SHA-256), 128 (SHA-512), 0 (SHAKE); informational
} SLH_DSA_PARAM_SET;

struct slh_dsa_hash_ctx_st;
typedef struct slh_dsa_hash_ctx_st SLH_DSA_HASH_CONTEXT;

// The hash functions of a family (FIPS 205 section 11).  Each writes exactly
// n bytes (m for H_msg, len n for wots_chain_ends; PRF_msg appends its n
// bytes to the writer) and returns 1; H_msg, PRF_msg and the state set-up
// return 0 when a step failed.  Outputs may alias F's input and H's inputs.
typedef struct {
    int (*seed_state_init)(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *pk_seed, size_t n);
    int (*state_dup)(SLH_DSA_HASH_CONTEXT *dst, const SLH_DSA_HASH_CONTEXT *src);
    int (*H_msg)(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *r, const uint8_t *pk_seed, const uint8_t *pk_root,
                 const uint8_t *msg, size_t msg_len, uint8_t *out, size_t out_len);
    int (*PRF)(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *pk_seed, const uint8_t *sk_seed, const uint8_t *adrs,
               uint8_t *out, size_t out_len);
    int (*PRF_msg)(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *sk_prf, const uint8_t *opt_rand, const uint8_t *msg,
                   size_t msg_len, KVRL_PKT_WRITER *pkt);
    int (*F)(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *pk_seed, const uint8_t *adrs, const uint8_t *in, size_t in_len,
             uint8_t *out, size_t out_len);
    int (*H)(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *pk_seed, const uint8_t *adrs, const uint8_t *left,
             const uint8_t *right, uint8_t *out, size_t out_len);
    int (*T_l)(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *pk_seed, const uint8_t *adrs, const uint8_t *in,
               size_t in_len, uint8_t *out, size_t out_len);
    int (*wots_chain_ends)(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *sk_seed, const uint8_t *pk_seed, uint8_t *adrs,
                           uint8_t *out, size_t out_len);
} SLH_DSA_HASH_OPS;

// The address of a family: the full 32-byte layout (SHAKE) or the
// compressed 22-byte ADRSc (SHA2), every field big-endian.
typedef struct {
    void (*setLayerAddress)(uint8_t *adrs, uint32_t layer);
    void (*setTreeAddress)(uint8_t *adrs, uint64_t tree);
    void (*setTypeAndClear)(uint8_t *adrs, uint32_t type);
    void (*setKeyPairAddress)(uint8_t *adrs, uint32_t index);
    void (*takeKeyPairAddress)(uint8_t *dst, const uint8_t *src);
    void (*setChainAddress)(uint8_t *adrs, uint32_t index);
    void (*setTreeHeight)(uint8_t *adrs, uint32_t height);
    void (*setHashAddress)(uint8_t *adrs, uint32_t index);
    void (*setTreeIndex)(uint8_t *adrs, uint32_t index);
    void (*zeroAll)(uint8_t *adrs);
    void (*copyAll)(uint8_t *dst, const uint8_t *src);
} SLH_DSA_ADDRESS_OPS;

typedef struct {
    uint8_t key_bytes[4 * KVRL_SLH_DSA_MAX_N];  // SK.seed, SK.prf, PK.seed, PK.root (n bytes each)
    uint8_t *public_part;                       // key_bytes + 2n, or null without a public part
    KVRL_LIB_CTX *library_context;              // borrowed
    char *property_query;
    int holds_private;
    const SLH_DSA_PARAM_SET *parameter_set;
    const SLH_DSA_ADDRESS_OPS *address_ops;
    const SLH_DSA_HASH_OPS *hash_ops;
    EVP_MD *digest;        // SHAKE-256 or SHA2-256
    EVP_MD *wide_digest;   // SHA2-512 for the SHA2 sets of categories 3 and 5
    EVP_MAC *hmac_method;  // the SHA2 sets' PRF_msg
} SLH_DSA_KEY;

// The states a key's operations hash from, owned blocks: for SHAKE a fresh
// SHAKE-256 state (reset for every H_msg and PRF_msg) and a copy of it that
// has absorbed PK.seed; for SHA2 a SHA-256 state that has absorbed PK.seed
// and zeros to one whole block; and a scratch state each hash copies the
// seeded one into (or starts afresh in).  None of them before PK.seed is
// known.
struct slh_dsa_hash_ctx_st {
    const SLH_DSA_KEY *key;         // borrowed
    KECCAK1600_CTX *message_state;  // SHAKE only
    void *seeded_state;             // KECCAK1600_CTX or SHA256_CTX
    size_t state_bytes;             // of message_state and seeded_state
    void *scratch_state;            // KECCAK1600_CTX, or room for a SHA512_CTX
    size_t scratch_bytes;
    EVP_MAC_CTX *hmac_ctx;  // SHA2 only
    int hmac_ready;         // the digest (and properties) given to hmac_ctx
};

extern "C" {

// Parameter sets and the key object.
const SLH_DSA_PARAM_SET *kvrl_slh_dsa_params_by_name(const char *name);  // exact name, or null
SLH_DSA_KEY *kvrl_slh_dsa_key_create(KVRL_LIB_CTX *libctx, const char *propq, const char *name);
void kvrl_slh_dsa_key_release(SLH_DSA_KEY *key);
// A copy with the selected parts (1 private, 2 public); the secret half is
// copied only with the private part.
SLH_DSA_KEY *kvrl_slh_dsa_key_duplicate(const SLH_DSA_KEY *key, int selection);
// The public parts when both have one; else the private seeds, in
// constant time.
int kvrl_slh_dsa_key_equal(const SLH_DSA_KEY *key1, const SLH_DSA_KEY *key2, int selection);
int kvrl_slh_dsa_key_has(const SLH_DSA_KEY *key, int selection);
void kvrl_slh_dsa_key_reset(SLH_DSA_KEY *key);
// Raw keys of exactly 4n or 2n bytes; 0 leaves the key as it was.
int kvrl_slh_dsa_key_load_private(SLH_DSA_KEY *key, const uint8_t *in, size_t len);
int kvrl_slh_dsa_key_load_public(SLH_DSA_KEY *key, const uint8_t *in, size_t len);
// The key import's two octet-string entries (either may be null); a failure
// leaves the key without material.
int kvrl_slh_dsa_key_from_params(SLH_DSA_KEY *key, const KVRL_PARAM *pub, const KVRL_PARAM *priv, int include_private);

const uint8_t *kvrl_slh_dsa_key_public_bytes(const SLH_DSA_KEY *key);
const uint8_t *kvrl_slh_dsa_key_private_bytes(const SLH_DSA_KEY *key);
size_t kvrl_slh_dsa_key_public_length(const SLH_DSA_KEY *key);
size_t kvrl_slh_dsa_key_private_length(const SLH_DSA_KEY *key);
size_t kvrl_slh_dsa_key_n(const SLH_DSA_KEY *key);
int kvrl_slh_dsa_key_security_category(const SLH_DSA_KEY *key);
size_t kvrl_slh_dsa_key_signature_length(const SLH_DSA_KEY *key);
const char *kvrl_slh_dsa_key_alg_name(const SLH_DSA_KEY *key);
int kvrl_slh_dsa_key_nid(const SLH_DSA_KEY *key);
KVRL_LIB_CTX *kvrl_slh_dsa_key_libctx(const SLH_DSA_KEY *key);
int kvrl_slh_dsa_key_is_named(const SLH_DSA_KEY *key, const char *name);  // ignoring ASCII case
// The text form: "<set> Private-Key:" and "priv:" (4n bytes) for the
// private bit, else "<set> Public-Key:" for the public bit, then always
// "pub:" (2n bytes).  1, or 0 with PROV "missing key" ("no <set> key
// material available") for a key without its public part (or without its
// private part when that is asked for), "passed a null parameter", or a
// refused write.
int kvrl_slh_dsa_key_to_text(BIO *out, const SLH_DSA_KEY *key, int selection);

// The hashing record of a key (its states made when the key has a public
// part); one per thread at a time.
SLH_DSA_HASH_CONTEXT *kvrl_slh_dsa_hash_ctx_create(const SLH_DSA_KEY *key);
SLH_DSA_HASH_CONTEXT *kvrl_slh_dsa_hash_ctx_duplicate(const SLH_DSA_HASH_CONTEXT *hctx);
void kvrl_slh_dsa_hash_ctx_release(SLH_DSA_HASH_CONTEXT *hctx);
const SLH_DSA_HASH_OPS *kvrl_slh_dsa_hash_ops(int family, int category);
const SLH_DSA_ADDRESS_OPS *kvrl_slh_dsa_address_ops(int family);

// Key generation from SK.seed || SK.prf || PK.seed (3n bytes) or from the
// random generators; the record must be fresh for this key.  1/0; a
// failure leaves the key without material.
int kvrl_slh_dsa_generate_key_pair(SLH_DSA_HASH_CONTEXT *hctx, SLH_DSA_KEY *key, KVRL_LIB_CTX *libctx,
                                   const uint8_t *entropy, size_t entropy_len);
// PK.root from SK.seed and PK.seed: stored in the key, or (compare) 1 only
// when it equals the key's.
int kvrl_slh_dsa_compute_root(SLH_DSA_HASH_CONTEXT *hctx, SLH_DSA_KEY *key, int compare);
int kvrl_slh_dsa_key_pairwise_check(const SLH_DSA_KEY *key);
// M' = 0 || |ctx| || ctx || M (or M itself without encoding), in buf when
// it fits, else in a new allocation of *out_len bytes (the caller wipes and
// frees it); null on failure.
uint8_t *kvrl_slh_dsa_encode_message(const uint8_t *msg, size_t msg_len, const uint8_t *ctx, size_t ctx_len, int encode,
                                     uint8_t *buf, size_t buf_size, size_t *out_len);
// The tree and leaf indices from the digest bytes after md.
int kvrl_slh_dsa_digest_indices(kvrl::PacketReader *rd, const SLH_DSA_PARAM_SET *params, uint64_t *tree_id,
                                uint32_t *leaf_id);
// Signing (slh_sign_internal over M'); add_rand n bytes or null for the
// deterministic variant; a null sig asks for the length.  1/0.
int kvrl_slh_dsa_sign_message(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, size_t msg_len, const uint8_t *ctx,
                              size_t ctx_len, const uint8_t *add_rand, int encode, uint8_t *sig, size_t *sig_len,
                              size_t sig_size);
// 1 for a valid signature, else 0.
int kvrl_slh_dsa_verify_message(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, size_t msg_len, const uint8_t *ctx,
                                size_t ctx_len, int encode, const uint8_t *sig, size_t sig_len);

}  // extern "C"
