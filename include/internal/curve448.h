// Curve448: the field GF(2^448 - 2^224 - 1) in sixteen 28-bit limbs, the
// scalars modulo the group order, the points of the twisted Edwards curve
// -x^2 + y^2 = 1 - 39082 x^2 y^2 that is 4-isogenous to edwards448 (the
// internal curve), X448 (RFC 7748) and Ed448, Ed448ph (RFC 8032 section
// 5.2).
//
// Yes/no answers are masks: all ones (-1) for yes, 0 for no.  Encodings
// are little-endian, read and written byte by byte.  Nothing allocates.
#pragma once

#include <kovrel/core.h>

#include "internal/opener_data.h"

#include <cstddef>
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kvrl::curve448 {

using mask_t = uint32_t;

// A field element: value sum limb[i] 2^(28 i).  Kept weakly reduced
// between operations (every limb below 2^28 plus a small carry, the value
// not necessarily below p); canonical only where serialised, compared or
// tested for parity.
struct fe448 {
    uint32_t limb[16];
};

// CT: no field operation branches on or indexes by a value.
void fe448_mul(fe448 &out, const fe448 &a, const fe448 &b) noexcept;
void fe448_sqr(fe448 &out, const fe448 &a) noexcept;
void fe448_mul_word(fe448 &out, const fe448 &a, uint32_t w) noexcept;  // w below 2^20
void fe448_add(fe448 &out, const fe448 &a, const fe448 &b) noexcept;
void fe448_sub(fe448 &out, const fe448 &a, const fe448 &b) noexcept;  // a - b + 2p
void fe448_neg(fe448 &out, const fe448 &a) noexcept;                  // 0 - a + 2p
// a - b + k p limb by limb for k = 3 or 4, not carried: the doubling's
// differences, where a wider operand range is expected; the caller carries
// with fe448_weak_reduce where it needs a reduced value.
void fe448_sub_biased(fe448 &out, const fe448 &a, const fe448 &b, uint32_t bias_p) noexcept;
void fe448_weak_reduce(fe448 &a) noexcept;
void fe448_canonical(fe448 &a) noexcept;
void fe448_to_bytes(uint8_t out[56], const fe448 &a) noexcept;
// -1 when the 56 bytes (the last ANDed with ~last_byte_mask) encode a value
// below p and, without with_high_bit, not above (p - 1)/2; out is written
// either way.
[[nodiscard]] mask_t fe448_from_bytes(fe448 &out, const uint8_t in[56], bool with_high_bit,
                                      uint8_t last_byte_mask) noexcept;
[[nodiscard]] mask_t fe448_equal(const fe448 &a, const fe448 &b) noexcept;
[[nodiscard]] mask_t fe448_low_bit(const fe448 &a) noexcept;   // the canonical a is odd
[[nodiscard]] mask_t fe448_high_bit(const fe448 &a) noexcept;  // a > (p - 1)/2
// out = a^((p - 3)/4), -1 when a out^2 = 1 (a is a non-zero square).
mask_t fe448_inv_sqrt(fe448 &out, const fe448 &a) noexcept;
// out = 1/a (0 for 0), as (inv_sqrt(a^2))^2 a.
void fe448_invert(fe448 &out, const fe448 &a) noexcept;
// a = b where the mask is set.
void fe448_cond_copy(fe448 &a, const fe448 &b, mask_t m) noexcept;

inline constexpr fe448 kZero = {{0}};
inline constexpr fe448 kOne = {{1}};

// Scalars modulo l = 2^446 - 13818066809895115352007386748515426880336692474882178609894547503885:
// fourteen 32-bit words, least significant first, kept below l.
struct sc448 {
    uint32_t w[14];
};

// CT: carries and borrows are masks, every conditional addition is made.
void sc448_add(sc448 &out, const sc448 &a, const sc448 &b) noexcept;
void sc448_sub(sc448 &out, const sc448 &a, const sc448 &b) noexcept;
void sc448_mul(sc448 &out, const sc448 &a, const sc448 &b) noexcept;
void sc448_halve(sc448 &out, const sc448 &a) noexcept;
// -1 when the 56 bytes encode a value below l; out is the value mod l.
mask_t sc448_from_bytes(sc448 &out, const uint8_t in[56]) noexcept;
// The little-endian integer of any length reduced mod l.
void sc448_from_bytes_wide(sc448 &out, const uint8_t *in, size_t len) noexcept;
void sc448_to_bytes(uint8_t out[56], const sc448 &a) noexcept;
void sc448_wipe(sc448 &a) noexcept;

inline constexpr sc448 kScalarZero = {{0}};
inline constexpr sc448 kScalarOne = {{1}};

// The scalar constants (generated): l, R^2 mod l with R = 2^448,
// -1/l mod 2^32, and (2^450 - 1) mod l, the comb's adjustment.  The one
// word is a constant here (an extern word would sit in PowerPC's writable
// small data); the generated tables check its value.
extern const sc448 kOrder;
extern const sc448 kOrderR2;
inline constexpr uint32_t kOrderFactor = 0xAE918BC5;
extern const sc448 kCombAdjustment;

// Points of the internal curve.
struct pt448 {  // extended: affine (x/z, y/z), x y = z t
    fe448 x, y, z, t;
};
struct pt448_niels {  // affine: a = (y - x)/2, b = (y + x)/2, c = -39082 x y
    fe448 a, b, c;
};
struct pt448_pniels {  // projective: a = Y - X, b = Y + X, c = -78164 T, z = 2 Z
    pt448_niels n;
    fe448 z;
};

// 2p; with before_double the next step is another doubling and t is left.
void pt448_double(pt448 &out, const pt448 &p, bool before_double) noexcept;
void pt448_add_niels(pt448 &p, const pt448_niels &q, bool before_double) noexcept;
void pt448_sub_niels(pt448 &p, const pt448_niels &q, bool before_double) noexcept;
void pt448_add_pniels(pt448 &p, const pt448_pniels &q, bool before_double) noexcept;
void pt448_sub_pniels(pt448 &p, const pt448_pniels &q, bool before_double) noexcept;
void pt448_to_pniels(pt448_pniels &out, const pt448 &p) noexcept;
void pt448_from_pniels(pt448 &out, const pt448_pniels &q) noexcept;
void pt448_from_niels(pt448 &out, const pt448_niels &q) noexcept;
// The affine niels form of p (one inversion).
void pt448_to_niels(pt448_niels &out, const pt448 &p) noexcept;
void pt448_identity(pt448 &p) noexcept;  // (0, 1, 1, 0)
[[nodiscard]] mask_t pt448_equal(const pt448 &p, const pt448 &q) noexcept;
[[nodiscard]] mask_t pt448_valid(const pt448 &p) noexcept;
void pt448_wipe(pt448 &p) noexcept;

// The comb tables of the base point: 5 combs of 16 niels points.
using pt448_comb_table = pt448_niels[5][16];
// s B by the comb over `comb` (*g_comb_table).  CT: the same operations for
// every s.
void pt448_base_mul(pt448 &out, const pt448_comb_table &comb, const sc448 &s) noexcept;
// s1 B + s2 P.  Variable time: public scalars and points only.
void pt448_double_mul_public(pt448 &out, const sc448 &s1, const pt448 &P, const sc448 &s2) noexcept;

// One digit of a wNAF recoding: the power of two and the odd digit; a
// power of -1 ends the list.
struct pt448_wnaf {
    int power;
    int digit;
};
// The digits of s for a table of 2^w entries, most significant first;
// `out` has room for 446/(w + 1) + 3 records.  The count of digits.
int pt448_wnaf_recode(pt448_wnaf *out, const sc448 &s, int w) noexcept;

// The encodings.  Decoding an Ed448 encoding of E and encoding the result
// gives the encoding of 4E.
void pt448_to_ed448_bytes(uint8_t out[57], const pt448 &p) noexcept;
[[nodiscard]] mask_t pt448_from_ed448_bytes(pt448 &out, const uint8_t in[57]) noexcept;
void pt448_to_x448_bytes(uint8_t out[56], const pt448 &p) noexcept;

// -1 when len is 57 and the bytes decode as a point, else 0.
[[nodiscard]] mask_t ed448_public_key_check(const uint8_t *pub, size_t len) noexcept;
// SHAKE256(in) to out_len bytes through the library context's providers;
// -1, or 0 when it cannot be fetched or computed.
[[nodiscard]] mask_t ed448_shake256_oneshot(KVRL_LIB_CTX *libctx, uint8_t *out, size_t out_len, const uint8_t *in,
                                            size_t in_len, const char *propq) noexcept;
// Starts SHAKE256 on ctx with RFC 8032's dom4: "SigEd448", the flag byte
// 2 - (1 if not prehashed) - (1 if not for-prehash), the context length
// and the context (at most 255 bytes).  -1, or 0.
[[nodiscard]] mask_t ed448_hash_init_dom(KVRL_LIB_CTX *libctx, EVP_MD_CTX *ctx, uint8_t prehashed, uint8_t for_prehash,
                                         const uint8_t *context, size_t context_len, const char *propq) noexcept;

// The tables (generated): the comb, 5 combs of 16 entries, entry (j, t)
// the niels form of (2^72 + sum_k (2 bit_k(t) - 1) 2^(18 k)) 2^(90 j) B;
// and the odd multiples (2i + 1) B, i = 0..31, of the wNAF.
extern const pt448_comb_table kCombTable;
extern const pt448_niels kWnafTable[32];
// The tables as each opener reaches them: pointers in the opener's data,
// set to the read-only tables above.
extern kvrl::OpenerVar<const pt448_comb_table *> g_comb_table;
extern kvrl::OpenerVar<const pt448_niels *> g_wnaf_table;

}  // namespace kvrl::curve448

extern "C" {

// X448 (RFC 7748 section 5): the output is always written; 1, or 0 when
// it is all zero.  CT: only that verdict leaks.
int kvrl_x448_shared_secret(uint8_t out[56], const uint8_t priv[56], const uint8_t peer[56]);
// X448(priv, 5) through the comb.  CT.
void kvrl_x448_derive_public(uint8_t out[56], const uint8_t priv[56]);

// The public key of a 57-byte Ed448 private key; 0 when SHAKE256 cannot be
// fetched or computed.  CT.
int kvrl_ed448_derive_public(KVRL_LIB_CTX *libctx, uint8_t out[57], const uint8_t priv[57], const char *propq);
// Ed448 (prehash 0) or Ed448ph (prehash 1, the message is its 64-byte
// SHAKE256) with a context of 0..255 bytes.  pub must be the public key of
// priv; the key object checks that when it takes both.  1 or 0.
// CT: only the lengths leak.
int kvrl_ed448_sign_message(KVRL_LIB_CTX *libctx, uint8_t sig[114], const uint8_t *msg, size_t msg_len,
                            const uint8_t pub[57], const uint8_t priv[57], const uint8_t *context, size_t context_len,
                            uint8_t prehash, const char *propq);
// 1 valid, 0 otherwise.  Variable time: public data only.
int kvrl_ed448_verify_signature(KVRL_LIB_CTX *libctx, const uint8_t *msg, size_t msg_len, const uint8_t sig[114],
                                const uint8_t pub[57], const uint8_t *context, uint8_t context_len, uint8_t prehash,
                                const char *propq);

}  // extern "C"
