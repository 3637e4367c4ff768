// Helpers the ML-DSA files share: the modulus, Montgomery multiplication,
// masked reductions, and the key's vectors.
#pragma once

#include "internal/ct.h"
#include "internal/ml_dsa.h"

#include <cstddef>
#include <cstdint>

namespace kvrl::ml_dsa {

using Poly = ML_DSA_POLYNOMIAL;
using Vec = ML_DSA_POLY_VECTOR;
using Params = ML_DSA_PARAM_SET;

inline constexpr uint32_t kQ = KVRL_ML_DSA_Q;
inline constexpr size_t kN = KVRL_ML_DSA_DEGREE;
inline constexpr uint32_t kQInvNeg = 4236238847u;  // -q^-1 mod 2^32
inline constexpr uint32_t kGamma2Large = 261888;   // (q - 1) / 32; anything else is (q - 1) / 88

// x - q where x >= q, for x < 2q.
[[gnu::always_inline]] inline uint32_t reduce_once(uint32_t x) noexcept {
    const uint32_t d = x - kQ;
    return d + ct::Mask<uint32_t>::from_bit(d >> 31).if_set(kQ);
}

// x + q where the signed value x is negative, for x in (-q, q).
[[gnu::always_inline]] inline uint32_t lift(uint32_t x) noexcept {
    return x + ct::Mask<uint32_t>::from_bit(x >> 31).if_set(kQ);
}

[[gnu::always_inline]] inline uint32_t add_mod(uint32_t a, uint32_t b) noexcept { return reduce_once(a + b); }
[[gnu::always_inline]] inline uint32_t sub_mod(uint32_t a, uint32_t b) noexcept { return lift(a - b); }

// Montgomery reduction of t < 2^32 q: t 2^-32 mod q in [0, q).
[[gnu::always_inline]] inline uint32_t mont_reduce(uint64_t t) noexcept {
    const auto m = static_cast<uint32_t>(static_cast<uint32_t>(t) * kQInvNeg);
    return reduce_once(static_cast<uint32_t>((t + uint64_t{m} * kQ) >> 32));
}
[[gnu::always_inline]] inline uint32_t mont_mul(uint32_t a, uint32_t b) noexcept {
    return mont_reduce(uint64_t{a} * b);
}

// The centred magnitude of a coefficient held mod q.
[[gnu::always_inline]] inline uint32_t magnitude(uint32_t a) noexcept {
    return ct::Mask<uint32_t>::less(a, (kQ - 1) / 2).select(a, kQ - a);
}

// Largest centred magnitude over count polynomials (no early exit).
uint32_t infinity_norm(const Poly *p, size_t count) noexcept;

inline Vec vec(Poly *p, size_t count) noexcept { return Vec{p, static_cast<uint32_t>(count)}; }

// The signed low part of Decompose (FIPS 204 algorithm 36).
[[gnu::always_inline]] inline uint32_t high_bits(uint32_t r, uint32_t gamma2) noexcept {
    const uint32_t a1 = (r + 127) >> 7;
    if (gamma2 == kGamma2Large) {
        return ((a1 * 1025 + (1u << 21)) >> 22) & 15;
    }
    const uint32_t r1 = (a1 * 11275 + (1u << 23)) >> 24;
    return ct::Mask<uint32_t>::less(43, r1).select(0, r1);
}

}  // namespace kvrl::ml_dsa

namespace kvrl::ml_dsa {

// The bit packings of FIPS 204 (algorithms 16 to 19): 256 fields of w bits,
// least significant bit first.  The centred forms store bound - c for the
// coefficient c (held mod q) and read back (bound - v) mod q.
// CT: the loops depend on w only.
void pack_plain(uint8_t *out, const Poly &p, unsigned w) noexcept;
void unpack_plain(Poly &p, const uint8_t *in, unsigned w) noexcept;
void pack_centred(uint8_t *out, const Poly &p, uint32_t bound, unsigned w) noexcept;
void unpack_centred(Poly &p, const uint8_t *in, uint32_t bound, unsigned w) noexcept;
// The width of z for gamma1 (18 or 20 bits), of w1 for gamma2 (6 or 4).
inline unsigned z_bits(uint32_t gamma1) noexcept { return gamma1 == (1u << 19) ? 20 : 18; }
inline unsigned w1_bits(uint32_t gamma2) noexcept { return gamma2 == kGamma2Large ? 4 : 6; }
inline unsigned eta_bits(int eta) noexcept { return eta == 4 ? 4 : 3; }

// out_len bytes of the XOF md over in, on ctx started afresh; false when a
// digest step fails.
[[nodiscard]] bool shake(EVP_MD_CTX *ctx, const EVP_MD *md, const uint8_t *in, size_t in_len, uint8_t *out,
                         size_t out_len) noexcept;

}  // namespace kvrl::ml_dsa
