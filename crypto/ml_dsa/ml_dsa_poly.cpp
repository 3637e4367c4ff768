// The ring arithmetic of ML-DSA over Z_q[X]/(X^256 + 1), q = 8380417: the
// NTT and its inverse (FIPS 204 algorithms 41 and 42) with Montgomery
// multiplication, the matrix product, and the rounding functions
// (algorithms 35 to 40).
#include "ml_dsa_local.h"

#include "internal/mem.h"
#include "internal/opener_data.h"

#include <cstring>

namespace kvrl::ml_dsa {
namespace {

constexpr uint32_t pow_mod(uint64_t b, uint32_t e) {
    uint64_t r = 1;
    for (; e != 0; e >>= 1, b = b * b % kQ) {
        if ((e & 1) != 0) {
            r = r * b % kQ;
        }
    }
    return static_cast<uint32_t>(r);
}

constexpr uint32_t bitrev8(uint32_t m) {
    uint32_t r = 0;
    for (int b = 0; b < 8; ++b) {
        r |= ((m >> b) & 1) << (7 - b);
    }
    return r;
}

// zeta^brv8(m) for zeta = 1753 (FIPS 204 appendix B), times 2^32 mod q.
struct Zetas {
    uint32_t z[256];
};
constexpr Zetas make_zetas() {
    Zetas t{};
    for (uint32_t m = 0; m < 256; ++m) {
        t.z[m] = static_cast<uint32_t>((uint64_t{pow_mod(1753, bitrev8(m))} << 32) % kQ);
    }
    return t;
}
constexpr Zetas kZetas = make_zetas();
static_assert(kZetas.z[0] == 4193792 && kZetas.z[1] == 25847, "Montgomery form of FIPS 204 appendix B");
// 2^64 / 256 mod q: the inverse transform's scale, leaving a net 2^32; and
// its product with q' for the Montgomery step.
constexpr uint32_t kInvScale = 41978;
static_assert(uint64_t{kInvScale} * 256 % kQ == pow_mod(2, 64), "2^64 / 256");
constexpr uint32_t kInvScaleQInv = 8395782;
static_assert(static_cast<uint32_t>(kInvScale * kQInvNeg) == kInvScaleQInv, "41978 q' mod 2^32");

void ntt_c(Poly *p) noexcept {
    uint32_t *a = p->coeff;
    size_t m = 0;
    for (size_t len = 128; len >= 1; len >>= 1) {
        for (size_t start = 0; start < kN; start += 2 * len) {
            const uint32_t z = kZetas.z[++m];
            for (size_t j = start; j < start + len; ++j) {
                const uint32_t t = mont_mul(z, a[j + len]);
                a[j + len] = sub_mod(a[j], t);
                a[j] = add_mod(a[j], t);
            }
        }
    }
}

void inverse_ntt_c(Poly *p) noexcept {
    uint32_t *a = p->coeff;
    size_t m = 256;
    for (size_t len = 1; len < kN; len <<= 1) {
        for (size_t start = 0; start < kN; start += 2 * len) {
            const uint32_t z = kQ - kZetas.z[--m];
            for (size_t j = start; j < start + len; ++j) {
                const uint32_t t = a[j], u = a[j + len];
                a[j] = add_mod(t, u);
                // t - u lifted into [1, 2q): the product stays below 2^32 q.
                a[j + len] = mont_mul(z, t + kQ - u);
            }
        }
    }
    for (uint32_t &v : p->coeff) {
        const uint32_t m = v * kInvScaleQInv;
        v = reduce_once(static_cast<uint32_t>((uint64_t{v} * kInvScale + uint64_t{m} * kQ) >> 32));
    }
}

void mul_ntt_c(const Poly *a, const Poly *b, Poly *out) noexcept {
    for (size_t i = 0; i < kN; ++i) {
        out->coeff[i] = mont_mul(a->coeff[i], b->coeff[i]);
    }
}

// The transforms every call goes through, per opener: set up once on the
// first call, they stay the portable routines above (a processor's own
// form would be installed here).
struct NttDispatch {
    ML_DSA_NTT_DISPATCH table;
    CRYPTO_ONCE_WORD once;
};
KVRL_OPENER_DATA kvrl::OpenerVar<NttDispatch> g_ntt{NttDispatch{{inverse_ntt_c, ntt_c, mul_ntt_c}, 0}};

void ntt_dispatch_init() {}

const ML_DSA_NTT_DISPATCH &ntt() noexcept {
    CRYPTO_once_run(&g_ntt->once, ntt_dispatch_init);
    return g_ntt->table;
}

}  // namespace

uint32_t infinity_norm(const Poly *p, size_t count) noexcept {
    uint32_t max = 0;
    for (size_t i = 0; i < count; ++i) {
        for (uint32_t c : p[i].coeff) {
            const uint32_t m = magnitude(c);
            max = ct::Mask<uint32_t>::less(max, m).select(m, max);
        }
    }
    return max;
}

}  // namespace kvrl::ml_dsa

using kvrl::ct::Mask;
using kvrl::ml_dsa::kGamma2Large;
using kvrl::ml_dsa::kQ;

extern "C" {

void kvrl_ml_dsa_poly_to_ntt(ML_DSA_POLYNOMIAL *p) { kvrl::ml_dsa::ntt().forward_ntt(p); }
void kvrl_ml_dsa_poly_from_ntt(ML_DSA_POLYNOMIAL *p) { kvrl::ml_dsa::ntt().inverse_ntt(p); }
void kvrl_ml_dsa_poly_mul_ntt(const ML_DSA_POLYNOMIAL *a, const ML_DSA_POLYNOMIAL *b, ML_DSA_POLYNOMIAL *out) {
    kvrl::ml_dsa::ntt().mul_ntt(a, b, out);
}

// Row i of the output is the sum over j of a(i, j) o v[j], each product
// made in a scratch polynomial and added reduced.
void kvrl_ml_dsa_matrix_times_vector(const ML_DSA_POLY_MATRIX *a, const ML_DSA_POLY_VECTOR *v,
                                     ML_DSA_POLY_VECTOR *out) {
    if (out->poly != nullptr) {
        std::memset(out->poly, 0, size_t{a->k} * sizeof(ML_DSA_POLYNOMIAL));
    }
    ML_DSA_POLYNOMIAL tmp;
    for (uint32_t i = 0; i < a->k; ++i) {
        const ML_DSA_POLYNOMIAL *row = a->m_poly + size_t{i} * a->l;
        uint32_t *o = out->poly[i].coeff;
        for (uint32_t j = 0; j < a->l; ++j) {
            kvrl_ml_dsa_poly_mul_ntt(&row[j], &v->poly[j], &tmp);
            for (size_t n = 0; n < kvrl::ml_dsa::kN; ++n) {
                o[n] = kvrl::ml_dsa::add_mod(o[n], tmp.coeff[n]);
            }
        }
    }
    KOVREL_mem_wipe(&tmp, sizeof tmp);
}

// Power2Round (FIPS 204 algorithm 35): r0 = a mod+- 2^13 held mod q.
void kvrl_ml_dsa_round_power2(uint32_t a, uint32_t *r1, uint32_t *r0) {
    const uint32_t b = a & ((1u << KVRL_ML_DSA_D) - 1);
    const auto up = Mask<uint32_t>::less(1u << (KVRL_ML_DSA_D - 1), b);
    *r1 = (a >> KVRL_ML_DSA_D) + (up.value() & 1);
    *r0 = b + up.if_set(kQ - (1u << KVRL_ML_DSA_D));
}

uint32_t kvrl_ml_dsa_high_part(uint32_t r, uint32_t gamma2) { return kvrl::ml_dsa::high_bits(r, gamma2); }

// r - 2 gamma2 r1, less q above (q - 1) / 2 (FIPS 204 algorithm 36).
int32_t kvrl_ml_dsa_low_part(uint32_t r, uint32_t gamma2) {
    const uint32_t r1 = kvrl::ml_dsa::high_bits(r, gamma2);
    const uint32_t g = gamma2 == kGamma2Large ? kGamma2Large : (kQ - 1) / 88;
    uint32_t r0 = r - 2 * g * r1;  // in (-q, q) as a signed number
    r0 -= Mask<uint32_t>::from_bit(((kQ - 1) / 2 - r0) >> 31).if_set(kQ);
    return static_cast<int32_t>(r0);
}

uint32_t kvrl_ml_dsa_split_high_low(uint32_t r, uint32_t gamma2, uint32_t *r1, int32_t *r0) {
    *r1 = kvrl::ml_dsa::high_bits(r, gamma2);
    *r0 = kvrl_ml_dsa_low_part(r, gamma2);
    return r;
}

// MakeHint (FIPS 204 algorithm 39) for h = MakeHint(-ct0, w - cs2 + ct0):
// whether adding ct0 to w - cs2 changes its high part.
uint32_t kvrl_ml_dsa_hint_bit(uint32_t ct0, uint32_t cs2, uint32_t gamma2, uint32_t w) {
    const uint32_t r = kvrl::ml_dsa::sub_mod(w, cs2);
    const uint32_t v = kvrl::ml_dsa::add_mod(r, ct0);
    return Mask<uint32_t>::equal(kvrl::ml_dsa::high_bits(v, gamma2), kvrl::ml_dsa::high_bits(r, gamma2)).select(0, 1);
}

// UseHint (FIPS 204 algorithm 40), on public values.
uint32_t kvrl_ml_dsa_apply_hint(uint32_t hint, uint32_t r, uint32_t gamma2) {
    const uint32_t r1 = kvrl::ml_dsa::high_bits(r, gamma2);
    const int32_t r0 = kvrl_ml_dsa_low_part(r, gamma2);
    if (hint == 0) {
        return r1;
    }
    if (gamma2 == kGamma2Large) {
        return (r0 > 0 ? r1 + 1 : r1 - 1) & 15;
    }
    if (r0 > 0) {
        return r1 == 43 ? 0 : r1 + 1;
    }
    return r1 == 0 ? 43 : r1 - 1;
}

}  // extern "C"
