// The expansions of ML-DSA (FIPS 204 section 7.3): ExpandA with
// RejNTTPoly, ExpandS with RejBoundedPoly, ExpandMask and SampleInBall; and
// t = A s1 + s2 split by Power2Round, which key generation, private-key
// decoding and the pairwise check share.
#include "ml_dsa_local.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::ml_dsa {
namespace {

constexpr size_t kShake128Rate = 168;
constexpr size_t kShake256Rate = 136;

// The caller's context started afresh on the digest with the seed absorbed
// in one update.
[[nodiscard]] bool absorb_seed(EVP_MD_CTX *ctx, const EVP_MD *md, const uint8_t *seed, size_t seed_len) noexcept {
    return EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, seed, seed_len) == 1;
}

// RejNTTPoly (FIPS 204 algorithm 30) over SHAKE128(rho || j || i): three
// bytes give a 23-bit candidate, kept when at most q - 1.  Public data.
[[nodiscard]] bool rej_ntt_poly(EVP_MD_CTX *ctx, const EVP_MD *md, Poly &out, const uint8_t rho[32], uint8_t row,
                                uint8_t col) noexcept {
    uint8_t in[34];
    std::memcpy(in, rho, 32);
    in[32] = col;
    in[33] = row;
    if (!absorb_seed(ctx, md, in, sizeof in)) {
        return false;
    }
    uint8_t block[kShake128Rate];
    size_t n = 0;
    while (n < kN) {
        if (EVP_DigestSqueeze(ctx, block, sizeof block) != 1) {
            return false;
        }
        for (size_t off = 0; off < sizeof block && n < kN; off += 3) {
            const uint32_t c = block[off] | uint32_t{block[off + 1]} << 8 | (uint32_t{block[off + 2]} & 0x7f) << 16;
            if (c <= kQ - 1) {
                out.coeff[n++] = c;
            }
        }
    }
    return true;
}

// CoeffFromHalfByte (FIPS 204 algorithm 15), one mapper per eta: 1 and the
// coefficient (held mod q) for a nibble in range, else 0.
int coeff_from_nibble_eta4(uint32_t v, uint32_t *coeff) noexcept {
    *coeff = lift(4 - v);
    return ct::Mask<uint32_t>::less(v, 9).as_bool() ? 1 : 0;
}
int coeff_from_nibble_eta2(uint32_t v, uint32_t *coeff) noexcept {
    const uint32_t mod5 = v - 5 * ((v * 13109) >> 16);
    *coeff = lift(2 - mod5);
    return ct::Mask<uint32_t>::less(v, 15).as_bool() ? 1 : 0;
}

}  // namespace
}  // namespace kvrl::ml_dsa

namespace dsa = kvrl::ml_dsa;

namespace {

constexpr ML_DSA_SAMPLING_OPS kSamplingOps = {kvrl_ml_dsa_sample_matrix, kvrl_ml_dsa_sample_secret_vectors,
                                              kvrl_ml_dsa_sample_mask_vector};

}  // namespace

extern "C" {

const ML_DSA_SAMPLING_OPS *kvrl_ml_dsa_sampling_ops(void) { return &kSamplingOps; }

// ExpandA (FIPS 204 algorithm 32): A-hat directly in the NTT domain.
int kvrl_ml_dsa_sample_matrix(EVP_MD_CTX *ctx, const EVP_MD *shake128, const uint8_t rho[32], ML_DSA_POLY_MATRIX *a) {
    for (uint32_t i = 0; i < a->k; ++i) {
        for (uint32_t j = 0; j < a->l; ++j) {
            if (!dsa::rej_ntt_poly(ctx, shake128, a->m_poly[i * a->l + j], rho, static_cast<uint8_t>(i),
                                   static_cast<uint8_t>(j))) {
                return 0;
            }
        }
    }
    return 1;
}

// RejBoundedPoly (FIPS 204 algorithm 31), low nibble first.  Whether a
// nibble is kept is made public: it tells only that the nibble was out of
// range, and the values kept are independent of where that happened.
int kvrl_ml_dsa_sample_bounded_poly(EVP_MD_CTX *ctx, const EVP_MD *shake256, ML_DSA_COEFF_MAPPER mapper,
                                    const uint8_t *seed, size_t seed_len, ML_DSA_POLYNOMIAL *out) {
    if (!dsa::absorb_seed(ctx, shake256, seed, seed_len)) {
        return 0;
    }
    kvrl::Wiped<uint8_t[dsa::kShake256Rate]> block;
    size_t n = 0;
    while (n < dsa::kN) {
        if (EVP_DigestSqueeze(ctx, block.v, sizeof block.v) != 1) {
            return 0;
        }
        for (size_t off = 0; off < sizeof block.v && n < dsa::kN; ++off) {
            for (const uint32_t v : {uint32_t{block.v[off]} & 15, uint32_t{block.v[off]} >> 4}) {
                uint32_t coeff;
                if (mapper(v, &coeff) != 0 && n < dsa::kN) {
                    out->coeff[n++] = coeff;
                }
            }
        }
    }
    return 1;
}

// ExpandS (FIPS 204 algorithm 33): s1 from rho' || 0 .. l - 1, s2 from
// rho' || l .. l + k - 1.
int kvrl_ml_dsa_sample_secret_vectors(EVP_MD_CTX *ctx, const EVP_MD *shake256, int eta, const uint8_t rho_prime[64],
                                      ML_DSA_POLY_VECTOR *s1, ML_DSA_POLY_VECTOR *s2) {
    const ML_DSA_COEFF_MAPPER mapper = eta == 4 ? dsa::coeff_from_nibble_eta4 : dsa::coeff_from_nibble_eta2;
    kvrl::Wiped<uint8_t[66]> seed;
    std::memcpy(seed.v, rho_prime, 64);
    uint16_t r = 0;
    for (ML_DSA_POLY_VECTOR *v : {s1, s2}) {
        for (uint32_t i = 0; i < v->num_poly; ++i, ++r) {
            kvrl::store_le16(seed.v + 64, r);
            if (kvrl_ml_dsa_sample_bounded_poly(ctx, shake256, mapper, seed.v, sizeof seed.v, &v->poly[i]) == 0) {
                return 0;
            }
        }
    }
    return 1;
}

int kvrl_ml_dsa_sample_mask_poly(ML_DSA_POLYNOMIAL *out, const uint8_t *seed, size_t seed_len, uint32_t gamma1,
                                 EVP_MD_CTX *ctx, const EVP_MD *md) {
    const unsigned w = dsa::z_bits(gamma1);
    kvrl::Wiped<uint8_t[640]> buf;
    if (!dsa::absorb_seed(ctx, md, seed, seed_len) || EVP_DigestSqueeze(ctx, buf.v, 32 * size_t{w}) != 1) {
        return 0;
    }
    dsa::unpack_centred(*out, buf.v, gamma1, w);
    return 1;
}

// ExpandMask (FIPS 204 algorithm 34): y[r] from rho'' || kappa + r.
int kvrl_ml_dsa_sample_mask_vector(ML_DSA_POLY_VECTOR *y, const uint8_t rho_pp[64], uint32_t kappa, uint32_t gamma1,
                                   EVP_MD_CTX *ctx, const EVP_MD *shake256) {
    kvrl::Wiped<uint8_t[66]> seed;
    std::memcpy(seed.v, rho_pp, 64);
    for (uint32_t r = 0; r < y->num_poly; ++r) {
        kvrl::store_le16(seed.v + 64, static_cast<uint16_t>(kappa + r));
        if (kvrl_ml_dsa_sample_mask_poly(&y->poly[r], seed.v, sizeof seed.v, gamma1, ctx, shake256) == 0) {
            return 0;
        }
    }
    return 1;
}

// SampleInBall (FIPS 204 algorithm 29) on a public c-tilde.
int kvrl_ml_dsa_sample_challenge(ML_DSA_POLYNOMIAL *c, const uint8_t *c_tilde, size_t c_tilde_len, EVP_MD_CTX *ctx,
                                 const EVP_MD *shake256, int tau) {
    kvrl::Wiped<uint8_t[dsa::kShake256Rate]> block;
    if (!dsa::absorb_seed(ctx, shake256, c_tilde, c_tilde_len) ||
        EVP_DigestSqueeze(ctx, block.v, sizeof block.v) != 1) {
        return 0;
    }
    uint64_t signs = kvrl::load_le64(block.v);
    size_t pos = 8;
    std::memset(c, 0, sizeof *c);
    for (size_t i = dsa::kN - static_cast<size_t>(tau); i < dsa::kN; ++i) {
        size_t j;
        do {
            if (pos == sizeof block.v) {
                if (EVP_DigestSqueeze(ctx, block.v, sizeof block.v) != 1) {
                    return 0;
                }
                pos = 0;
            }
            j = block.v[pos++];
        } while (j > i);
        c->coeff[i] = c->coeff[j];
        c->coeff[j] = (signs & 1) != 0 ? dsa::kQ - 1 : 1;
        signs >>= 1;
    }
    return 1;
}

// t = NTT^-1(A-hat NTT(s1)) + s2, then Power2Round into t1 and t0.
int kvrl_ml_dsa_derive_public_vectors(const ML_DSA_KEY *key, EVP_MD_CTX *ctx, const ML_DSA_SAMPLING_OPS *ops,
                                      ML_DSA_POLY_VECTOR *t1, ML_DSA_POLY_VECTOR *t0) {
    const size_t k = static_cast<size_t>(key->params->k), l = static_cast<size_t>(key->params->l);
    const size_t count = k + l + k * l;
    auto *scratch = static_cast<dsa::Poly *>(KVRL_MALLOC_ARRAY(count, sizeof(dsa::Poly)));
    if (scratch == nullptr) {
        return 0;
    }
    dsa::Poly *t = scratch, *s1_hat = scratch + k, *a_hat = scratch + k + l;
    ML_DSA_POLY_MATRIX a{a_hat, static_cast<uint32_t>(k), static_cast<uint32_t>(l)};
    int ok = ops->matrix(ctx, key->shake128_md, key->rho, &a);
    if (ok != 0) {
        std::memcpy(s1_hat, key->s1.poly, l * sizeof(dsa::Poly));
        for (size_t j = 0; j < l; ++j) {
            kvrl_ml_dsa_poly_to_ntt(&s1_hat[j]);
        }
        ML_DSA_POLY_VECTOR s1v = dsa::vec(s1_hat, l), tv = dsa::vec(t, k);
        kvrl_ml_dsa_matrix_times_vector(&a, &s1v, &tv);
        for (size_t i = 0; i < k; ++i) {
            kvrl_ml_dsa_poly_from_ntt(&t[i]);
            for (size_t n = 0; n < dsa::kN; ++n) {
                kvrl_ml_dsa_round_power2(dsa::add_mod(t[i].coeff[n], key->s2.poly[i].coeff[n]), &t1->poly[i].coeff[n],
                                         &t0->poly[i].coeff[n]);
            }
        }
    }
    KOVREL_mem_wipe(scratch, (k + l) * sizeof(dsa::Poly));
    KVRL_FREE(scratch);
    return ok;
}

}  // extern "C"
