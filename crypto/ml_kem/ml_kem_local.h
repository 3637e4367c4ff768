// The arithmetic of FIPS 203 over Z_q[X]/(X^256 + 1), q = 3329, as the key
// object, the codecs and the three operations share it.  Every coefficient
// is kept fully reduced, in [0, q), after every step.
//
// CT: everything here but sample_matrix (the public matrix) and the range
// checks of decode12 runs without a branch or a table index on
// coefficient values: the reductions subtract q by mask.
#pragma once

#include "internal/ct.h"
#include "internal/ml_kem.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvrl::ml_kem {

using Poly = ML_KEM_POLY;
using Info = ML_KEM_VARIANT_INFO;

inline constexpr uint32_t kQ = KVRL_ML_KEM_Q;
inline constexpr size_t kN = KVRL_ML_KEM_DEGREE;
inline constexpr size_t kPolyBytes12 = 384;  // one polynomial at 12 bits a coefficient
inline constexpr size_t kMaxRank = 4;

// Reduces r < 2q once: r - q unless that is negative, chosen by the sign
// of r - q as a 16-bit number.
[[gnu::always_inline]] inline uint16_t reduce_once(uint32_t r) noexcept {
    const auto d = static_cast<uint16_t>(r - kQ);
    return static_cast<uint16_t>(d + ct::Mask<uint16_t>::from_bit(static_cast<uint16_t>(d >> 15)).if_set(kQ));
}

// Barrett reduction of x <= 3328 + 2 * 3328^2 (a sum of two products and a
// reduced value): the quotient estimate floor(x * 5039 / 2^24) is at most
// one short, so x - Q q lies in [0, 2q) and one subtraction completes it.
[[gnu::always_inline]] inline uint16_t barrett(uint32_t x) noexcept {
    const auto quot = static_cast<uint32_t>((uint64_t{x} * 5039) >> 24);
    return reduce_once(x - quot * kQ);
}

[[gnu::always_inline]] inline uint16_t add_mod(uint16_t a, uint16_t b) noexcept { return reduce_once(uint32_t{a} + b); }
[[gnu::always_inline]] inline uint16_t sub_mod(uint16_t a, uint16_t b) noexcept {
    return reduce_once(uint32_t{a} + kQ - b);
}

// FIPS 203 algorithms 9 and 10, in place.  The inverse includes the factor
// 128^-1 (3303), so that ntt then inverse_ntt is the identity.
void ntt(Poly &p) noexcept;
void inverse_ntt(Poly &p) noexcept;
// out = a o b in the NTT domain (FIPS 203 algorithm 11); the _acc form adds
// the product to out.  out may be a or b for the plain form.
void basemul(Poly &out, const Poly &a, const Poly &b) noexcept;
void basemul_acc(Poly &out, const Poly &a, const Poly &b) noexcept;
void add(Poly &out, const Poly &a) noexcept;  // out += a
void sub(Poly &out, const Poly &a) noexcept;  // out -= a

// Feeds in to ctx (already initialised for its digest) and finishes it to
// exactly outlen bytes: an extendable-output digest is finished to that
// length, any other succeeds only when its size is outlen.  1/0.
[[nodiscard]] int digest_to_length(uint8_t *out, size_t outlen, const uint8_t *in, size_t inlen,
                                   EVP_MD_CTX *ctx) noexcept;
// Fills the key's matrix, row i column j SampleNTT(SHAKE128(rho || i || j)):
// the transpose of FIPS 203's A-hat (which reads rho || j || i).  1/0 (a
// digest failure).
[[nodiscard]] int sample_matrix(EVP_MD_CTX *ctx, ML_KEM_KEY *key) noexcept;
// One noise polynomial CBD_eta(SHAKE256(in, 64 eta)), in being a 32-byte
// seed and a nonce byte.  1/0.
[[nodiscard]] int cbd_eta2(Poly *out, const uint8_t in[33], EVP_MD_CTX *ctx, const ML_KEM_KEY *key) noexcept;
[[nodiscard]] int cbd_eta3(Poly *out, const uint8_t in[33], EVP_MD_CTX *ctx, const ML_KEM_KEY *key) noexcept;
using CbdFn = int (*)(Poly *, const uint8_t *, EVP_MD_CTX *, const ML_KEM_KEY *) noexcept;
// count noise polynomials from seed and the nonces *nonce, *nonce + 1, ...
// (the cell is advanced), each transformed.  1/0 at the first failure.
[[nodiscard]] int sample_noise_vector_ntt(Poly *out, CbdFn cbd, uint8_t *nonce, const uint8_t seed[32], size_t count,
                                          EVP_MD_CTX *ctx, const ML_KEM_KEY *key) noexcept;
// eta1 of a variant: 3 for ML-KEM-512, else 2.
inline int eta1(const Info &v) noexcept { return v.evp_type == KVRL_NID_ML_KEM_512 ? 3 : 2; }
inline CbdFn cbd_eta1(const Info &v) noexcept { return eta1(v) == 3 ? cbd_eta3 : cbd_eta2; }

// Compress_d and Decompress_d (FIPS 203 section 4.2.1) of one coefficient.
uint16_t compress(uint16_t x, unsigned d) noexcept;
uint16_t decompress(uint16_t y, unsigned d) noexcept;

// ByteEncode_d / ByteDecode_d of 256 d-bit fields (32 d bytes), least
// significant bit first.  Decoding d < 12 cannot fail; decode12 answers
// whether every coefficient was below q (and stores them all either way).
void encode(uint8_t *out, const Poly &p, unsigned d) noexcept;
void decode(Poly &p, const uint8_t *in, unsigned d) noexcept;
void encode12(uint8_t *out, const Poly &p) noexcept;
[[nodiscard]] ct::Mask<uint32_t> decode12(Poly &p, const uint8_t *in) noexcept;

// The ciphertext's u (du bits) and v (dv bits): compress then pack, and
// unpack then decompress.
void compress_pack(uint8_t *out, const Poly &p, unsigned d) noexcept;
void unpack_decompress(Poly &p, const uint8_t *in, unsigned d) noexcept;
// Message bits to coefficients (Decompress_1, 1665 for a set bit) and back
// (Compress_1).
void message_to_poly(Poly &p, const uint8_t msg[32]) noexcept;
void poly_to_message(uint8_t msg[32], const Poly &p) noexcept;

// The key's pieces as the codecs and operations share them.
inline size_t rank(const ML_KEM_KEY &key) noexcept { return static_cast<size_t>(key.vinfo->rank); }
// Writes t, then rho (the encapsulation key).
void encode_public_key(uint8_t *out, const ML_KEM_KEY &key) noexcept;
// Points rho and the hash at the key's storage and t, m, s, z at the two
// blocks (either may be null); d stays null.
void attach_blocks(ML_KEM_KEY &key, uint8_t *pub, uint8_t *prv) noexcept;

// K-PKE.Encrypt of FIPS 203 (algorithm 14) with the key's t and matrix:
// the ciphertext of the 32-byte message m under the 32-byte randomness r.
// scratch holds 2k polynomials.  1/0 (a digest failure).
// CT: m, r and everything derived from them stay secret; the ciphertext is
// written without a branch on them.
[[nodiscard]] int kpke_encrypt(uint8_t *ctext, const uint8_t m[32], const uint8_t r[32], Poly *scratch, EVP_MD_CTX *ctx,
                               const ML_KEM_KEY &key) noexcept;

}  // namespace kvrl::ml_kem
