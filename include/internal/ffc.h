// Finite-field domain parameters (p, q, g) shared by DH and DSA keys
// (crypto/ffc): the record with its generation evidence, the built-in
// named groups (RFC 7919, RFC 3526, RFC 5114), FIPS 186-4 and FIPS 186-2
// generation and validation, and the private- and public-value rules.
//
// Nothing here is exported.  The DH and DSA records (internal/dh.h,
// internal/dsa.h) hold an FFC_PARAMS by value; the providers' key
// management uses the same calls.  Unless said otherwise a call returns 1
// on success and 0 on failure and raises nothing: its caller raises.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/core.h>
#include <kovrel/params.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The record

// Validation flags.
constexpr uint32_t FFC_FLAG_VALIDATE_PQ = 0x01;      // p and q from the seed and counter
constexpr uint32_t FFC_FLAG_VALIDATE_G = 0x02;       // g
constexpr uint32_t FFC_FLAG_VALIDATE_LEGACY = 0x04;  // by FIPS 186-2 rather than FIPS 186-4
constexpr uint32_t FFC_FLAG_VALIDATE_PQG = FFC_FLAG_VALIDATE_PQ | FFC_FLAG_VALIDATE_G;

struct FFC_PARAMS {
    BIGNUM *p;  // the prime modulus
    BIGNUM *q;  // the order of g; optional for DH
    BIGNUM *g;
    BIGNUM *j;            // the cofactor (p - 1) / q when known
    unsigned char *seed;  // FIPS 186 domain-parameter seed, owned; null for none
    size_t seedlen;
    int32_t pcounter;   // counter at which p was found; -1 unknown
    int32_t nid;        // the named group the parameters are known to be (kept by DH); 0 none
    int32_t gindex;     // index of a canonical g; -1: g is unverifiable
    int32_t h;          // the h an unverifiable g came from ("hindex"); 0 unknown
    uint32_t flags;     // FFC_FLAG_*
    char *mdname;       // digest of generation and validation, owned; null: chosen from the sizes
    char *mdprops;      // its property query, owned; may be null
    int32_t keylength;  // private-value bits recommended by the named group; 0 none
};

void kvrl_ffc_params_setup(FFC_PARAMS *params) noexcept;
// Frees every owned part and sets the record up again.
void kvrl_ffc_params_clear(FFC_PARAMS *params) noexcept;
// Makes dst a copy of src (shared constants by pointer); 0 on allocation
// failure, dst then cleared.
int kvrl_ffc_params_duplicate_into(FFC_PARAMS *dst, const FFC_PARAMS *src) noexcept;
// 1 when p and g are equal and, unless ignore_q, q too.
int kvrl_ffc_params_equal(const FFC_PARAMS *a, const FFC_PARAMS *b, int ignore_q) noexcept;

void kvrl_ffc_params_get0_numbers(const FFC_PARAMS *params, const BIGNUM **p, const BIGNUM **q,
                                  const BIGNUM **g) noexcept;
// Each non-null number replaces the one held (freed unless it is the same).
void kvrl_ffc_params_set0_numbers(FFC_PARAMS *params, BIGNUM *p, BIGNUM *q, BIGNUM *g) noexcept;
void kvrl_ffc_params_set0_cofactor(FFC_PARAMS *params, BIGNUM *j) noexcept;
// Stores a copy of the seed (none for a null seed or length 0); the very
// buffer already held changes nothing.  0 on allocation failure.
int kvrl_ffc_params_store_seed(FFC_PARAMS *params, const unsigned char *seed, size_t seedlen) noexcept;
// The same, and pcounter = counter.
int kvrl_ffc_params_store_validation(FFC_PARAMS *params, const unsigned char *seed, size_t seedlen,
                                     int counter) noexcept;
void kvrl_ffc_params_get_validation(const FFC_PARAMS *params, unsigned char **seed, size_t *seedlen,
                                    int *pcounter) noexcept;
void kvrl_ffc_params_store_gindex(FFC_PARAMS *params, int index) noexcept;
void kvrl_ffc_params_store_pcounter(FFC_PARAMS *params, int counter) noexcept;
void kvrl_ffc_params_store_h(FFC_PARAMS *params, int h) noexcept;
void kvrl_ffc_params_store_flags(FFC_PARAMS *params, uint32_t flags) noexcept;
void kvrl_ffc_params_toggle_flags(FFC_PARAMS *params, uint32_t bits, int enable) noexcept;
// Copies of the digest name and property query (either may be null); 0
// when a copy cannot be made.
int kvrl_ffc_params_store_digest(FFC_PARAMS *params, const char *mdname, const char *mdprops) noexcept;

// The parameter keys of the record.
#define KVRL_FFC_PARAM_GROUP "group"
#define KVRL_FFC_PARAM_P "p"
#define KVRL_FFC_PARAM_Q "q"
#define KVRL_FFC_PARAM_G "g"
#define KVRL_FFC_PARAM_COFACTOR "j"
#define KVRL_FFC_PARAM_GINDEX "gindex"
#define KVRL_FFC_PARAM_PCOUNTER "pcounter"
#define KVRL_FFC_PARAM_H "hindex"
#define KVRL_FFC_PARAM_SEED "seed"
#define KVRL_FFC_PARAM_VALIDATE_PQ "validate-pq"
#define KVRL_FFC_PARAM_VALIDATE_G "validate-g"
#define KVRL_FFC_PARAM_VALIDATE_LEGACY "validate-legacy"
#define KVRL_FFC_PARAM_DIGEST "digest"
#define KVRL_FFC_PARAM_DIGEST_PROPS "properties"

// Imports the record's keys from a parameter array (a named group first,
// then the numbers, the evidence, the flags and the digest), each key from
// its first entry; it raises nothing of its own.  Every key absent leaves
// its field, except the cofactor: an import without "j" removes it.  0 on
// a wrongly typed entry, an unknown group name or allocation failure, with
// the fields set so far kept.
int kvrl_ffc_params_from_param_array(FFC_PARAMS *params, const KVRL_PARAM *array) noexcept;

// Where an export writes without a builder: the caller's entries of each
// key (null for a key its array lacks).
struct kvrl_ffc_param_slots {
    KVRL_PARAM *p, *q, *g, *j;
    KVRL_PARAM *gindex, *pcounter, *h, *seed, *group;
    KVRL_PARAM *validate_pq, *validate_g, *validate_legacy;
    KVRL_PARAM *digest, *digest_props;
};
// Exports to the builder when one is given, else into the slots (which
// may then be null: nothing is written).  0 when a push fails or the
// recorded group is not in the table.
int kvrl_ffc_params_to_builder(const FFC_PARAMS *params, KVRL_PARAM_BLD *bld,
                               const kvrl_ffc_param_slots *slots) noexcept;

// Prints "prime P:", "generator G:", "subgroup order Q:", "subgroup factor:",
// the seed and the counter at the indent; 0 when a write fails.
int kvrl_ffc_params_write_text(BIO *out, const FFC_PARAMS *params, int indent) noexcept;

// ---------------------------------------------------------------------------
// Named groups

struct FFC_NAMED_GROUP {
    const char *name;
    int32_t uid;  // the group's NID (safe-prime groups) or 1..3 (RFC 5114)
    int32_t nbits;
    int32_t keylength;  // recommended private-value bits; 0 none
    const BIGNUM *p;
    const BIGNUM *q;
    const BIGNUM *g;
};

// The RFC 5114 groups' uids; every uid above them is a safe-prime group.
constexpr int32_t KVRL_FFC_GROUP_DH_1024_160 = 1;
constexpr int32_t KVRL_FFC_GROUP_DH_2048_224 = 2;
constexpr int32_t KVRL_FFC_GROUP_DH_2048_256 = 3;

// ASCII letter case ignored.
const FFC_NAMED_GROUP *kvrl_ffc_named_group_by_name(const char *name) noexcept;
const FFC_NAMED_GROUP *kvrl_ffc_named_group_by_uid(int uid) noexcept;
// The first group whose p and g (and q, when given) are these.
const FFC_NAMED_GROUP *kvrl_ffc_named_group_by_values(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g) noexcept;
int kvrl_ffc_named_group_uid(const FFC_NAMED_GROUP *group) noexcept;
const char *kvrl_ffc_named_group_name(const FFC_NAMED_GROUP *group) noexcept;
int kvrl_ffc_named_group_keylength(const FFC_NAMED_GROUP *group) noexcept;
const BIGNUM *kvrl_ffc_named_group_q(const FFC_NAMED_GROUP *group) noexcept;
// Hands the group's constants to params, sets its key length and clears
// the recorded group (the DH layer records it); 0 when either is null.
int kvrl_ffc_named_group_apply(FFC_PARAMS *params, const FFC_NAMED_GROUP *group) noexcept;

// ---------------------------------------------------------------------------
// Generation and validation (FIPS 186-4 appendix A, FIPS 186-2 appendix 2)

constexpr int FFC_KIND_DSA = 0;
constexpr int FFC_KIND_DH = 1;
constexpr int FFC_RUN_VERIFY = 0;
constexpr int FFC_RUN_GENERATE = 1;
constexpr int FFC_STATUS_FAILED = 0;
constexpr int FFC_STATUS_OK = 1;
constexpr int FFC_STATUS_G_UNVERIFIED = 2;  // g only checked to be a generator

// Bits of the result word of the parameter routines.
constexpr int FFC_FAULT_P_NOT_PRIME = 0x00001;
constexpr int FFC_FAULT_BAD_GENERATOR = 0x00008;
constexpr int FFC_FAULT_Q_NOT_PRIME = 0x00010;
constexpr int FFC_FAULT_BAD_Q_SIZE = 0x00020;
constexpr int FFC_FAULT_NO_SEED_OR_COUNTER = 0x00200;
constexpr int FFC_FAULT_BAD_G = 0x00400;
constexpr int FFC_FAULT_P_Q_UNPAIRED = 0x00800;
constexpr int FFC_FAULT_COUNTER_TOO_LARGE = 0x01000;
constexpr int FFC_FAULT_P_DIFFERS = 0x02000;
constexpr int FFC_FAULT_Q_DIFFERS = 0x04000;
constexpr int FFC_FAULT_G_DIFFERS = 0x08000;
constexpr int FFC_FAULT_COUNTER_DIFFERS = 0x10000;
constexpr int FFC_FAULT_L_N_REFUSED = 0x20000;
constexpr int FFC_FAULT_SEED_TOO_SHORT = 0x40000;

// Bits of the result word of the value checks.
constexpr int FFC_KEY_FAULT_PUB_TOO_SMALL = 0x01;
constexpr int FFC_KEY_FAULT_PUB_TOO_LARGE = 0x02;
constexpr int FFC_KEY_FAULT_PUB_NOT_IN_GROUP = 0x04;
constexpr int FFC_KEY_FAULT_PRIV_TOO_SMALL = 0x10;
constexpr int FFC_KEY_FAULT_PRIV_TOO_LARGE = 0x20;
constexpr int FFC_KEY_FAULT_MISSING_INPUT = 0x40;

// FIPS 186-4 A.1.1.2 (p, q) with A.2.1 or A.2.3 (g), generating or
// verifying params (never changed in verify mode; in generate mode changed
// only on success).  L and N are the bits of p and q (N = 0: from L or the
// named digest).  The (L, N) pair is refused with DH "bad ffc parameters"
// or DSA "bad ffc parameters" (and the pair in the data text) as the type
// says.  The status, with the reasons of a failure in *res.
int kvrl_ffc_fips186_4_run(KVRL_LIB_CTX *libctx, FFC_PARAMS *params, int mode, int type, size_t L, size_t N, int *res,
                           BN_GENCB *cb) noexcept;
int kvrl_ffc_fips186_4_make(KVRL_LIB_CTX *libctx, FFC_PARAMS *params, int type, size_t L, size_t N, int *res,
                            BN_GENCB *cb) noexcept;
// Verify mode with L and N from p and q; 0 when p or q is missing.
int kvrl_ffc_fips186_4_check(KVRL_LIB_CTX *libctx, const FFC_PARAMS *params, int type, int *res, BN_GENCB *cb) noexcept;
// FIPS 186-2 appendix 2 (q from SHA-1 style seed halves, L rounded to 64).
// A seed whose q is not prime, or whose p is not found within the counter,
// is replaced by a random one, in verify mode too (q is not compared).
int kvrl_ffc_fips186_2_run(KVRL_LIB_CTX *libctx, FFC_PARAMS *params, int mode, int type, size_t L, size_t N, int *res,
                           BN_GENCB *cb) noexcept;
// Generates and marks the parameters FFC_FLAG_VALIDATE_LEGACY: 1 or 0.
int kvrl_ffc_fips186_2_make(KVRL_LIB_CTX *libctx, FFC_PARAMS *params, int type, size_t L, size_t N, int *res,
                            BN_GENCB *cb) noexcept;
int kvrl_ffc_fips186_2_check(KVRL_LIB_CTX *libctx, const FFC_PARAMS *params, int type, int *res, BN_GENCB *cb) noexcept;

// The digest, (L, N) and g checks without regenerating p and q; raises DH
// "not suitable generator" for a bad g.  res may be null.
int kvrl_ffc_params_simple_validate(KVRL_LIB_CTX *libctx, const FFC_PARAMS *params, int type, int *res) noexcept;
// With a seed, the full regeneration (its status); without one, the simple
// validation and primality of q and p (DSA "q not prime", "p not prime").
int kvrl_ffc_params_full_validate(KVRL_LIB_CTX *libctx, const FFC_PARAMS *params, int type, int *res) noexcept;
// 1 when 1 < g < p and g^q = 1 mod p; else FFC_FAULT_BAD_GENERATOR and 0
// (0 without the bit when the exponentiation fails).
int kvrl_ffc_generator_check(BN_CTX *ctx, BN_MONT_CTX *mont, const BIGNUM *p, const BIGNUM *q, const BIGNUM *g,
                             BIGNUM *tmp, int *res) noexcept;

// A private value in [1, min(2^N, q) - 1] (SP 800-56A 5.6.1.1.4), N = 0
// meaning the group's key length or 2s; fails for s = 0 or N outside
// [2s, bits of q].  priv carries BN_FLG_CONSTTIME.
// CT: the number of draws and the word count of the value leak.
int kvrl_ffc_draw_private_value(BN_CTX *ctx, const FFC_PARAMS *params, int N, int s, BIGNUM *priv) noexcept;
// SP 800-56A 5.6.2.3.2 partial check: 2 <= pub <= p - 2; the bits tell.
// 1 when the check ran.
int kvrl_ffc_public_value_range_check(const FFC_PARAMS *params, const BIGNUM *pub, int *res) noexcept;
// The full check: the range, then pub^q = 1 mod p when q is known.
int kvrl_ffc_public_value_check(const FFC_PARAMS *params, const BIGNUM *pub, int *res) noexcept;
// 1 only when 1 <= priv < upper.
int kvrl_ffc_private_value_check(const BIGNUM *upper, const BIGNUM *priv, int *res) noexcept;

// ---------------------------------------------------------------------------
// Numbers that hold secrets, seen word by word without a branch on their
// value or length.

namespace kvrl::ffc {

// Word i of a: zero at or above its top (masked) or past its allocation.
// CT: only i and the allocation leak.
BN_ULONG ct_word(const BIGNUM *a, int i) noexcept;
// a as exactly len big-endian bytes; a must be below 2^(8 len).
// CT: only len and the allocation leak.
void ct_to_bytes(const BIGNUM *a, unsigned char *out, size_t len) noexcept;
// a is n words (n >= its top) with leading zero words allowed: the form in
// which fixed-length exponents and secrets are handed on.  0 on allocation
// failure.  CT: only n leaks.
[[nodiscard]] bool ct_fix_words(BIGNUM *a, int n) noexcept;
// out = the len big-endian bytes of in, as n words (n * BN_BYTES >= len;
// leading zero words allowed).  0 on allocation failure.  CT: only len and
// n leak.
[[nodiscard]] bool ct_from_bytes(const unsigned char *in, size_t len, BIGNUM *out, int n) noexcept;
// buf (len bytes) = a number below 2^bits, big-endian, drawn from the
// private generator of ctx's library context.  0 when the generator fails
// or bits do not fit.  CT: only len and bits leak.
[[nodiscard]] bool ct_draw_bits(BN_CTX *ctx, unsigned char *buf, size_t len, int bits, unsigned strength) noexcept;
// All ones when a < b over their first n words (both non-negative), else
// 0.  CT: only n leaks.
BN_ULONG ct_less(const BIGNUM *a, const BIGNUM *b, int n) noexcept;
// Makes a number computed from secrets public from here on (its words and
// length): a value its caller publishes, such as a signature's r and s.
void declassify(BIGNUM *a) noexcept;
// A value recomputed from a secret (a pair-wise check's g^x) compared with
// the published one it must equal: it is made public first, as it is the
// published value whenever the check passes.
bool matches_published(BIGNUM *computed, const BIGNUM *published) noexcept;

}  // namespace kvrl::ffc

// The security strength in bits of an RSA, DH or DSA modulus of n bits
// (SP 800-56B appendix D, FIPS 140-2 IG 7.5 for other sizes); defined with
// the RSA key code, declared alike in internal/rsa.h.
extern "C" uint16_t kvrl_modulus_security_bits(int n);
