// Big numbers inside the library: the records behind the opaque types of
// <kovrel/bn.h>, the word-array primitives, the fixed-top routines of the
// constant-time code and the helpers other subsystems use.
//
// A number is (-1)^neg * sum d[i] * 2^(32 i) for i < top.  Public entry
// points return numbers in normal form (no leading zero word, zero never
// negative).  The fixed-top routines leave top at a count fixed by the
// operand sizes (leading zero words allowed); bn_correct_top brings such a
// number back to normal form.
#pragma once

#include <kovrel/bn.h>

#include "internal/cpu.h"
#include "internal/ct.h"
#include "internal/mem.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

typedef uint64_t BN_ULLONG;

struct bignum_st {
    BN_ULONG *d;  // word array, null while nothing is allocated
    int top;      // words in use
    int dmax;     // words allocated
    int neg;      // 1 when negative
    int flags;    // BN_FLG_*
};

struct bn_gencb_st {
    unsigned int ver;  // 1: old callback, 2: new callback
    void *arg;
    union {
        BN_GENCB_OLD_FN cb_1;
        BN_GENCB_FN cb_2;
    } cb;
};

struct bn_recp_ctx_st {
    BIGNUM N;      // the divisor
    BIGNUM Nr;     // floor(2^shift / N)
    int num_bits;  // bits of N
    int shift;     // exponent Nr was made for; 0 none yet, -1 failed
    int flags;     // BN_FLG_MALLOCED
};

struct bn_mont_ctx_st {
    BIGNUM RR;       // R^2 mod N, padded to N's word count
    BIGNUM N;        // the modulus, sign cleared
    BIGNUM Ni;       // unused by the set-up; kept empty
    BN_ULONG n0[2];  // -N^-1 mod 2^64, low word first
    int ri;          // bits of R
    int flags;       // BN_FLG_MALLOCED
};

struct bn_blinding_st {
    BIGNUM *A;
    BIGNUM *Ai;
    BIGNUM *e;
    BIGNUM *mod;
    CRYPTO_TASK_ID tid;
    int counter;
    unsigned long flags;
    BN_MONT_CTX *m_ctx;
    BN_BLINDING_MOD_EXP_FN bn_mod_exp;
    CRYPTO_LOCK *lock;
};

// Largest word array of one number: (2^31 - 1) / 128 words.
constexpr int BN_MAX_WORDS = 0x7FFFFFFF / (4 * BN_BITS2);
// Largest modulus for the constant-time exponentiation, in words.
constexpr int BN_CONSTTIME_SIZE_LIMIT = 2097151;
// Updates after which a blinding pair is made anew.
constexpr int BN_BLINDING_COUNTER = 32;
constexpr int BN_PRIME_TABLE_SIZE = 2048;

extern "C" {

// Storage and normal form.
void bn_init(BIGNUM *a);
BIGNUM *bn_wexpand(BIGNUM *a, int words);
BIGNUM *bn_expand2(BIGNUM *a, int words);
void bn_correct_top(BIGNUM *a);
void bn_correct_top_consttime(BIGNUM *a);
int bn_set_top_fixed(BIGNUM *a, int n);
BIGNUM *kvrl_bn_zero_unused_words(BIGNUM *a);
int bn_get_top(const BIGNUM *a);
int bn_get_dmax(const BIGNUM *a);
BN_ULONG *bn_get_words(const BIGNUM *a);
int bn_set_words(BIGNUM *a, const BN_ULONG *words, int n);
void bn_set_static_words(BIGNUM *a, const BN_ULONG *words, int n);
int bn_copy_words(BN_ULONG *out, const BIGNUM *a, int n);
int kvrl_bn_is_word_fixed_top(const BIGNUM *a, BN_ULONG w);
int kvrl_bn_mask_bits_fixed_top(BIGNUM *a, int n);
// Constant-time conversions and comparison for secret numbers (nonces,
// private keys); their word counts are public.
// a big-endian in exactly tolen bytes: 1, or 0 when it does not fit.  CT:
// only the sizes and whether it fits leak.
int kvrl_bn_bn2binpad_ct(const BIGNUM *a, unsigned char *to, int tolen);
// out = the big-endian bytes s[0, len), in ceil(len / BN_BYTES) words (its
// top not corrected): 1/0.  CT: only len leaks.
int kvrl_bn_bin2bn_fixed_top(const unsigned char *s, int len, BIGNUM *out);
// All ones when |a| < |b|, else 0.  CT: only the word counts leak.
BN_ULONG kvrl_bn_ucmp_less_ct(const BIGNUM *a, const BIGNUM *b);

// Word-array primitives: counts are word counts, carries 0 or 1.
BN_ULONG bn_add_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n);
BN_ULONG bn_sub_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n);
BN_ULONG bn_mul_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w);
BN_ULONG bn_mul_add_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w);
void bn_sqr_words(BN_ULONG *r, const BN_ULONG *a, int n);
BN_ULONG bn_div_words(BN_ULONG h, BN_ULONG l, BN_ULONG d);
void bn_mul_comba4(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b);
void bn_mul_comba8(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b);
void bn_sqr_comba4(BN_ULONG *r, const BN_ULONG *a);
void bn_sqr_comba8(BN_ULONG *r, const BN_ULONG *a);
BN_ULONG bn_sub_part_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int cl, int dl);
int bn_cmp_words(const BN_ULONG *a, const BN_ULONG *b, int n);
int bn_cmp_part_words(const BN_ULONG *a, const BN_ULONG *b, int cl, int dl);

// Multiplication internals.
// r = a b, its top the sum of the operands' tops.  CT: with either operand
// flagged BN_FLG_CONSTTIME only the word counts leak (the schoolbook
// product; the Karatsuba split compares halves).
int bn_mul_fixed_top(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx);
int bn_sqr_fixed_top(BIGNUM *r, const BIGNUM *a, BN_CTX *ctx);
void bn_mul_normal(BN_ULONG *r, BN_ULONG *a, int na, BN_ULONG *b, int nb);
void bn_mul_recursive(BN_ULONG *r, BN_ULONG *a, BN_ULONG *b, int n2, int dna, int dnb, BN_ULONG *t);
void bn_mul_part_recursive(BN_ULONG *r, BN_ULONG *a, BN_ULONG *b, int n, int tna, int tnb, BN_ULONG *t);
void bn_mul_low_normal(BN_ULONG *r, BN_ULONG *a, BN_ULONG *b, int n);
void bn_mul_low_recursive(BN_ULONG *r, BN_ULONG *a, BN_ULONG *b, int n2, BN_ULONG *t);
void bn_sqr_normal(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG *tmp);
void bn_sqr_recursive(BN_ULONG *r, const BN_ULONG *a, int n2, BN_ULONG *t);

// Shifts, division and modular forms for constant-time callers.
int bn_lshift_fixed_top(BIGNUM *r, const BIGNUM *a, int n);
int bn_rshift_fixed_top(BIGNUM *r, const BIGNUM *a, int n);
int bn_div_fixed_top(BIGNUM *dv, BIGNUM *rm, const BIGNUM *num, const BIGNUM *divisor, BN_CTX *ctx);
int bn_mod_add_fixed_top(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m);
int bn_mod_sub_fixed_top(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m);

// The context's library context (null for none).
KVRL_LIB_CTX *kvrl_bn_get_libctx(BN_CTX *ctx);
// Debug listing of a context (nothing in the library calls it): text and
// a line end; then the context's address and the allocated word count of
// every number in use; then a line with a "^^^" under the first number of
// each open frame.
void bn_ctx_dump(BIO *bio, const char *text, BN_CTX *ctx);

// Kronecker symbol, built-in primes, signed-window recoding.
signed char *bn_compute_wNAF(const BIGNUM *scalar, int w, size_t *ret_len);
// The RFC 3526 MODP primes as static numbers of the read-only data: the
// getters hand out copies, the named finite-field groups point at these.
extern const BIGNUM kvrl_bn_rfc3526_prime_1536;
extern const BIGNUM kvrl_bn_rfc3526_prime_2048;
extern const BIGNUM kvrl_bn_rfc3526_prime_3072;
extern const BIGNUM kvrl_bn_rfc3526_prime_4096;
extern const BIGNUM kvrl_bn_rfc3526_prime_6144;
extern const BIGNUM kvrl_bn_rfc3526_prime_8192;

// Montgomery arithmetic.
int kvrl_bn_mont_ctx_set(BN_MONT_CTX *ctx, const BIGNUM *modulus, int ri, const unsigned char *rr, size_t rrlen,
                         uint32_t nlo, uint32_t nhi);
int kvrl_bn_mont_ctx_eq(const BN_MONT_CTX *m1, const BN_MONT_CTX *m2);
int bn_mul_mont_fixed_top(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_MONT_CTX *mont, BN_CTX *ctx);
int bn_to_mont_fixed_top(BIGNUM *r, const BIGNUM *a, BN_MONT_CTX *mont, BN_CTX *ctx);
int bn_from_mont_fixed_top(BIGNUM *r, const BIGNUM *a, BN_MONT_CTX *mont, BN_CTX *ctx);
int bn_from_montgomery_word(BIGNUM *ret, BIGNUM *r, BN_MONT_CTX *mont);
int bn_mul_mont(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0, int num);
// The two whole-product routines of the word form in use (see kWordForms).
int bn_mul_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                    int num);
int bn_mul4x_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                      int num);

// Exponentiation.
int bn_mod_exp_mont_fixed_top(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx,
                              BN_MONT_CTX *in_mont);

// Inverses.
BIGNUM *int_bn_mod_inverse(BIGNUM *in, const BIGNUM *a, const BIGNUM *n, BN_CTX *ctx, int *pnoinv);

// Primes.
int kvrl_bn_miller_rabin_is_prime(const BIGNUM *w, int iterations, BN_CTX *ctx, BN_GENCB *cb, int enhanced,
                                  int *status);
int bn_is_prime_int(const BIGNUM *w, int checks, BN_CTX *ctx, int do_trial_division, BN_GENCB *cb);
int kvrl_bn_check_generated_prime(const BIGNUM *w, int checks, BN_CTX *ctx, BN_GENCB *cb);
int kvrl_bn_check_prime(const BIGNUM *w, int checks, BN_CTX *ctx, int do_trial_division, BN_GENCB *cb);
const BIGNUM *kvrl_bn_get0_small_factors(void);
int bn_mr_min_checks(int bits);
int calc_trial_divisions(int bits);

// Random numbers.  The workers take the generator selector flag
// (bn_rand.cpp's NORMAL 0, TESTING 1, PRIVATE 2).
int bnrand(int flag, BIGNUM *rnd, int bits, int top, int bottom, unsigned int strength, BN_CTX *ctx);
int bnrand_range(int flag, BIGNUM *r, const BIGNUM *range, unsigned int strength, BN_CTX *ctx);
int kvrl_bn_priv_rand_range_fixed_top(BIGNUM *r, const BIGNUM *range, unsigned int strength, BN_CTX *ctx);
int kvrl_bn_gen_dsa_nonce_fixed_top(BIGNUM *out, const BIGNUM *range, const BIGNUM *priv, const unsigned char *message,
                                    size_t message_len, BN_CTX *ctx);

// The random source and the digest of the nonce derivation.  Every draw of
// this module goes through kvrl_bn_rand_bytes; the nonce derivation's
// SHA-512 is the digest kvrl_bn_sha512 computes (the derivation fetches it
// once per call).  A source set with kvrl_bn_set_sources (tests) takes
// precedence.  Without one, kvrl_bn_rand_bytes draws from the library
// context's public (RAND_bytes_ex) or private (RAND_priv_bytes_ex)
// generator; kvrl_bn_sha512 (1 or 0)
// fetches "SHA512" in the given library context and raises "no suitable
// digest" when no provider offers it.
typedef int (*kvrl_bn_rand_fn)(KVRL_LIB_CTX *libctx, int priv, unsigned char *buf, size_t len, unsigned int strength);
typedef int (*kvrl_bn_digest_fn)(KVRL_LIB_CTX *libctx, const unsigned char *const *parts, const size_t *lens,
                                 size_t count, unsigned char out[64]);
void kvrl_bn_set_sources(kvrl_bn_rand_fn rand_fn, kvrl_bn_digest_fn sha512_fn);
int kvrl_bn_rand_bytes(KVRL_LIB_CTX *libctx, int priv, unsigned char *buf, size_t len, unsigned int strength);
int kvrl_bn_sha512(KVRL_LIB_CTX *libctx, const unsigned char *const *parts, const size_t *lens, size_t count,
                   unsigned char out[64]);

// Binary fields.
void bn_GF2m_mul_1x1(BN_ULONG *r1, BN_ULONG *r0, BN_ULONG a, BN_ULONG b);
// r = a^-1 mod p in GF(2)[x], by the binary extended Euclid (variable time).
int BN_GF2m_mod_inv_vartime(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx);

// RSA primes of FIPS 186-5 appendix A.1.6 / B.9.
extern const BIGNUM kvrl_bn_inv_sqrt_2;
int kvrl_bn_rsa_fips186_5_gen_prob_primes(BIGNUM *p, BIGNUM *Xpout, BIGNUM *p1, BIGNUM *p2, const BIGNUM *Xp,
                                          const BIGNUM *Xp1, const BIGNUM *Xp2, int nlen, const BIGNUM *e, BN_CTX *ctx,
                                          BN_GENCB *cb, int a);
int kvrl_bn_rsa_fips186_5_derive_prime(BIGNUM *Y, BIGNUM *X, const BIGNUM *Xin, const BIGNUM *r1, const BIGNUM *r2,
                                       int nlen, const BIGNUM *e, BN_CTX *ctx, BN_GENCB *cb, int a);
int bn_rsa_fips186_5_find_aux_prob_prime(const BIGNUM *Xp1, BIGNUM *p1, BN_CTX *ctx, int rounds, BN_GENCB *cb);

// Set-up of a caller-owned reciprocal context (flags 0): both numbers
// empty, no reciprocal yet.
void BN_RECP_CTX_init(BN_RECP_CTX *recp);

// The window widths of the sliding-window and the constant-time
// exponentiation for an exponent of b bits.
int BN_window_bits_for_exponent_size(int b);
int BN_window_bits_for_ctime_exponent_size(int b);

// Set-up of a caller-owned Montgomery context: every field zero or empty,
// flags 0 (BN_MONT_CTX_free then leaves the record itself alone).
void BN_MONT_CTX_init(BN_MONT_CTX *ctx);

}  // extern "C"

// The least significant word, 0 for zero.
inline BN_ULONG BN_lsw(const BIGNUM *a) { return a->top == 0 ? 0 : a->d[0]; }

namespace kvrl::bn {

// a brought to exactly words words (fixed top): zero words above its top
// added, or words cut where the caller knows the value to fit.  Constant
// time: a's word count may be secret (a top found by
// bn_correct_top_consttime); only words and a's allocation steer it.
[[nodiscard]] bool pad_consttime(BIGNUM *a, int words) noexcept;
// The tolen low bytes of a's magnitude, big-endian, into to: BN_bn2binpad
// for a caller that already knows the number to fit (it counted its bits),
// without counting them again.  tolen, or -1 for a negative tolen.  Constant
// time as BN_bn2binpad: only tolen and a's allocation steer it.
int bn2bin_exact(const BIGNUM *a, unsigned char *to, int tolen) noexcept;
// The content length of the DER INTEGER of a's magnitude (X.690 8.3: its
// bytes, behind a zero byte when the top bit is set; one zero byte for
// zero), the sign ignored.  CT: a's word count and the zero words under
// it leak, and the length returned, which the INTEGER's length octets
// show anyway; the bits of the top nonzero word are counted without a
// branch and made public only as that length.  Cost: one word counted,
// not the allocation, so a number's top is taken as public here, unlike
// BN_num_bits on a BN_FLG_CONSTTIME number.
int integer_content_length(const BIGNUM *a) noexcept;
// The len low bytes of a's magnitude, big-endian, into to, a word at a
// time; the words at and above a's top give zero bytes.  For a len from
// integer_content_length.  CT: a's word count and len leak, no value.
void integer_content(const BIGNUM *a, unsigned char *to, size_t len) noexcept;

// A BN_CTX frame that ends on every path.
//
//     kvrl::bn::Frame frame(ctx);
//     BIGNUM *q, *t;
//     if (!frame.get(&q, &t) || ...) {
class Frame {
  public:
    explicit Frame(BN_CTX *ctx) noexcept : ctx_(ctx) { BN_CTX_start(ctx_); }
    ~Frame() { BN_CTX_end(ctx_); }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;

    // Sets each pointer to a number of the frame, in order, as that many
    // BN_CTX_get calls would: true when every one was had.  A failed get
    // raised once and leaves that one and all after it null.
    template <class... P>
    requires(std::is_same_v<P, BIGNUM **> &&...) [[nodiscard]] bool get(P... out) noexcept {
        ((*out = BN_CTX_get(ctx_)), ...);
        return ((*out != nullptr) && ...);
    }

  private:
    BN_CTX *ctx_;
};

// Numbers (of a frame, or null) wiped with BN_clear when the scope ends,
// however it ends:
//     const kvrl::bn::ClearedAtExit clear(x, y, z);
template <size_t N>
class ClearedAtExit {
  public:
    template <class... T>
    explicit ClearedAtExit(T *...n) noexcept : n_{n...} {}
    ~ClearedAtExit() {
        for (BIGNUM *x : n_) {
            BN_clear(x);
        }
    }
    ClearedAtExit(const ClearedAtExit &) = delete;
    ClearedAtExit &operator=(const ClearedAtExit &) = delete;

  private:
    BIGNUM *n_[N];
};
template <class... T>
ClearedAtExit(T *...) -> ClearedAtExit<sizeof...(T)>;

// count zeroed elements from the library's allocator, wiped and released
// when the scope ends, however it ends; get() is null when the allocation
// failed.
template <class T>
class ClearedBlock {
  public:
    explicit ClearedBlock(size_t count) noexcept
        : count_(count), p_(static_cast<T *>(KVRL_ZALLOC_ARRAY(count, sizeof(T)))) {}
    ~ClearedBlock() {
        if (p_ != nullptr) {
            KVRL_CLEAR_FREE(p_, count_ * sizeof(T));
        }
    }
    ClearedBlock(const ClearedBlock &) = delete;
    ClearedBlock &operator=(const ClearedBlock &) = delete;
    T *get() const noexcept { return p_; }

  private:
    size_t count_;
    T *p_;
};

// A BN_CTX of our own when the caller gave none.
class CtxHolder {
  public:
    explicit CtxHolder(BN_CTX *given) noexcept : ctx_(given) {
        if (ctx_ == nullptr) {
            ctx_ = owned_ = BN_CTX_new();
        }
    }
    ~CtxHolder() { BN_CTX_free(owned_); }
    CtxHolder(const CtxHolder &) = delete;
    CtxHolder &operator=(const CtxHolder &) = delete;
    BN_CTX *get() const noexcept { return ctx_; }

  private:
    BN_CTX *ctx_ = nullptr;
    BN_CTX *owned_ = nullptr;
};

// ---------------------------------------------------------------------------
// The word-array routines come in forms: the portable one (namespace c,
// bn_asm.cpp) and, in the PowerPC build, one through the processor's carry
// bit (namespace ppc, bn_ppc.cpp); each has its two whole Montgomery
// product routines (bn_mont_words.cpp).  The bn_* primitives above run the
// first form of kWordForms; tests and benchmarks loop over all of them.

using MontProductFn = int (*)(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                              const BN_ULONG *n0, int num);

struct WordForm {
    const char *name;
    uint32_t needs;  // KOVREL_PPC_* bits; 0 runs everywhere
    BN_ULONG (*add_words)(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n);
    BN_ULONG (*sub_words)(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n);
    BN_ULONG (*mul_words)(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w);
    BN_ULONG (*mul_add_words)(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w);
    void (*sqr_words)(BN_ULONG *r, const BN_ULONG *a, int n);
    void (*mul_comba4)(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b);
    void (*mul_comba8)(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b);
    void (*sqr_comba4)(BN_ULONG *r, const BN_ULONG *a);
    void (*sqr_comba8)(BN_ULONG *r, const BN_ULONG *a);
    MontProductFn mul_mont_int;    // 1 .. 31 words, else 0 and nothing written
    MontProductFn mul4x_mont_int;  // multiples of 4 words up to 1024, else 0
};

// The routines each form defines in its own namespace.
#define KVRL_BN_WORD_FORM_ROUTINES                                                                                   \
    BN_ULONG add_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n);                                    \
    BN_ULONG sub_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n);                                    \
    BN_ULONG mul_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w);                                           \
    BN_ULONG mul_add_words(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w);                                       \
    void sqr_words(BN_ULONG *r, const BN_ULONG *a, int n);                                                           \
    void mul_comba4(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b);                                              \
    void mul_comba8(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b);                                              \
    void sqr_comba4(BN_ULONG *r, const BN_ULONG *a);                                                                 \
    void sqr_comba8(BN_ULONG *r, const BN_ULONG *a);                                                                 \
    int mul_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,   \
                     int num);                                                                                       \
    int mul4x_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0, \
                       int num);

namespace c {
KVRL_BN_WORD_FORM_ROUTINES
}  // namespace c
#if defined(__powerpc__)
namespace ppc {
KVRL_BN_WORD_FORM_ROUTINES
}  // namespace ppc
#endif
#undef KVRL_BN_WORD_FORM_ROUTINES

// On a little-endian host with 128-bit products an even number of words is
// the same bytes as half as many 64-bit limbs: the c64 form runs the whole
// Montgomery products on those (bn_mont_words.cpp), odd word counts on the
// portable routines; its other primitives are the portable ones.
#if defined(__SIZEOF_INT128__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KVRL_BN_MONT64 1
namespace c64 {
int mul_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0, int num);
int mul4x_mont_int(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np, const BN_ULONG *n0,
                   int num);
}  // namespace c64
#endif

// clang-format off
inline constexpr WordForm kWordForms[] = {
#if defined(__powerpc__)
    {"ppc", 0, ppc::add_words, ppc::sub_words, ppc::mul_words, ppc::mul_add_words, ppc::sqr_words,
     ppc::mul_comba4, ppc::mul_comba8, ppc::sqr_comba4, ppc::sqr_comba8, ppc::mul_mont_int, ppc::mul4x_mont_int},
#endif
#if defined(KVRL_BN_MONT64)
    {"c64", 0, c::add_words, c::sub_words, c::mul_words, c::mul_add_words, c::sqr_words,
     c::mul_comba4, c::mul_comba8, c::sqr_comba4, c::sqr_comba8, c64::mul_mont_int, c64::mul4x_mont_int},
#endif
    {"c", 0, c::add_words, c::sub_words, c::mul_words, c::mul_add_words, c::sqr_words,
     c::mul_comba4, c::mul_comba8, c::sqr_comba4, c::sqr_comba8, c::mul_mont_int, c::mul4x_mont_int},
};
// clang-format on

using kvrl::cpu::runs;

// The form the library runs, chosen when it is built: the first, since no
// form needs a capability that a PowerPC might lack (c64 where the host
// has it, ppc on PowerPC, else c).
inline constexpr const WordForm &kWords = kWordForms[0];
static_assert(kWords.needs == 0);

// A static number over constant words.
constexpr BIGNUM static_number(const BN_ULONG *words, int n) noexcept {
    return BIGNUM{const_cast<BN_ULONG *>(words), n, n, 0, BN_FLG_STATIC_DATA};
}

}  // namespace kvrl::bn
