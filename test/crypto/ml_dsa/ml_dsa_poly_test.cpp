// The arithmetic under ML-DSA: the NTT with its Montgomery factors against
// the schoolbook product in Z_q[X]/(X^256 + 1), the matrix product, the
// rounding functions against FIPS 204's definitions, the challenge, and the
// signature encoding's hint checks.
#include "crypto/ml_dsa/ml_dsa_local.h"

#include "internal/endian.h"
#include "internal/mem.h"
#include "test/support/opener.h"
#include "test/support/pattern.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The samplers run on the opener's sponge methods.
class MlDsaArithmetic : public kvrl_test::OpenerTest {};

using kvrl::ml_dsa::kQ;
using kvrl::ml_dsa::Poly;

constexpr uint32_t kMont = 4193792;  // 2^32 mod q
constexpr uint32_t kGammas[] = {(kQ - 1) / 88, (kQ - 1) / 32};

Poly random_poly(uint32_t seed) {
    const std::vector<uint8_t> b = kvrl_test::pattern(1024, seed);
    Poly p;
    for (size_t i = 0; i < 256; ++i) {
        p.coeff[i] = kvrl::load_le32(&b[4 * i]) % kQ;
    }
    return p;
}

Poly schoolbook(const Poly &a, const Poly &b) {
    std::vector<int64_t> acc(256);
    for (size_t i = 0; i < 256; ++i) {
        for (size_t j = 0; j < 256; ++j) {
            const int64_t prod = static_cast<int64_t>(uint64_t{a.coeff[i]} * b.coeff[j] % kQ);
            acc[(i + j) % 256] += i + j < 256 ? prod : -prod;
        }
    }
    Poly r;
    for (size_t i = 0; i < 256; ++i) {
        r.coeff[i] = static_cast<uint32_t>(((acc[i] % kQ) + kQ) % kQ);
    }
    return r;
}

bool same(const Poly &a, const Poly &b) {
    return std::equal(std::begin(a.coeff), std::end(a.coeff), std::begin(b.coeff));
}

// The forward transform leaves no factor and the inverse 2^32, which one
// product in the NTT domain (2^-32) cancels: forward then inverse
// multiplies by 2^32 mod q, and forward, multiply, inverse is the ring
// product.
TEST_F(MlDsaArithmetic, NttFactorsAndTheRingProduct) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const Poly a = random_poly(seed), b = random_poly(seed + 50);
        Poly t = a;
        kvrl_ml_dsa_poly_to_ntt(&t);
        for (uint32_t c : t.coeff) {
            ASSERT_LT(c, kQ);
        }
        kvrl_ml_dsa_poly_from_ntt(&t);
        for (size_t i = 0; i < 256; ++i) {
            ASSERT_EQ(t.coeff[i], uint64_t{a.coeff[i]} * kMont % kQ) << i;
        }
        Poly ah = a, bh = b, prod;
        kvrl_ml_dsa_poly_to_ntt(&ah);
        kvrl_ml_dsa_poly_to_ntt(&bh);
        kvrl_ml_dsa_poly_mul_ntt(&ah, &bh, &prod);
        kvrl_ml_dsa_poly_from_ntt(&prod);
        EXPECT_TRUE(same(prod, schoolbook(a, b))) << seed;
    }
    Poly one{}, b = random_poly(9);
    one.coeff[0] = 1;
    kvrl_ml_dsa_poly_to_ntt(&one);
    Poly bh = b;
    kvrl_ml_dsa_poly_to_ntt(&bh);
    kvrl_ml_dsa_poly_mul_ntt(&one, &bh, &bh);  // out may be an input
    kvrl_ml_dsa_poly_from_ntt(&bh);
    EXPECT_TRUE(same(bh, b));
}

// The sums of a row are reduced once; they equal the sum of the products.
TEST_F(MlDsaArithmetic, MatrixTimesVectorSumsTheRowProducts) {
    constexpr uint32_t k = 2, l = 7;
    std::vector<Poly> a(k * l), v(l), out(k);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = random_poly(static_cast<uint32_t>(10 + i));
    }
    for (size_t j = 0; j < l; ++j) {
        v[j] = random_poly(static_cast<uint32_t>(40 + j));
    }
    for (Poly &p : a) {  // the largest coefficients, the worst sums
        p.coeff[0] = kQ - 1;
    }
    for (Poly &p : v) {
        p.coeff[0] = kQ - 1;
    }
    ML_DSA_POLY_MATRIX m{a.data(), k, l};
    ML_DSA_POLY_VECTOR vv{v.data(), l}, ov{out.data(), k};
    kvrl_ml_dsa_matrix_times_vector(&m, &vv, &ov);
    for (uint32_t i = 0; i < k; ++i) {
        Poly want{};
        for (uint32_t j = 0; j < l; ++j) {
            Poly t;
            kvrl_ml_dsa_poly_mul_ntt(&a[i * l + j], &v[j], &t);
            for (size_t n = 0; n < 256; ++n) {
                want.coeff[n] = (want.coeff[n] + t.coeff[n]) % kQ;
            }
        }
        EXPECT_TRUE(same(out[i], want)) << i;
    }
}

// Decompose as FIPS 204 algorithm 36 defines it, with signed arithmetic.
void decompose(uint32_t r, uint32_t gamma2, uint32_t &r1, int32_t &r0) {
    const int64_t alpha = 2 * int64_t{gamma2};
    int64_t lo = r % alpha;
    if (lo > alpha / 2) {
        lo -= alpha;
    }
    if (int64_t{r} - lo == kQ - 1) {
        r1 = 0;
        r0 = static_cast<int32_t>(lo - 1);
    } else {
        r1 = static_cast<uint32_t>((int64_t{r} - lo) / alpha);
        r0 = static_cast<int32_t>(lo);
    }
}

TEST_F(MlDsaArithmetic, RoundingFunctionsFollowTheirDefinitions) {
    for (uint32_t gamma2 : kGammas) {
        for (uint32_t r = 0; r < kQ; r += 5) {
            uint32_t r1 = 0;
            int32_t r0 = 0;
            decompose(r, gamma2, r1, r0);
            ASSERT_EQ(kvrl_ml_dsa_high_part(r, gamma2), r1) << r;
            ASSERT_EQ(kvrl_ml_dsa_low_part(r, gamma2), r0) << r;
        }
        EXPECT_EQ(kvrl_ml_dsa_high_part(kQ - 1, gamma2), 0u);
        EXPECT_EQ(kvrl_ml_dsa_low_part(kQ - 1, gamma2), -1);
    }
    // Anything but (q - 1) / 32 counts as (q - 1) / 88.
    EXPECT_EQ(kvrl_ml_dsa_high_part(1000000, 7), kvrl_ml_dsa_high_part(1000000, (kQ - 1) / 88));
    uint32_t r1 = 0, r0 = 0;
    kvrl_ml_dsa_round_power2(4096, &r1, &r0);
    EXPECT_EQ(r1, 0u);
    EXPECT_EQ(r0, 4096u);
    kvrl_ml_dsa_round_power2(4097, &r1, &r0);
    EXPECT_EQ(r1, 1u);
    EXPECT_EQ(r0, kQ - 4095);
    for (uint32_t a = 0; a < kQ; a += 7) {
        kvrl_ml_dsa_round_power2(a, &r1, &r0);
        ASSERT_EQ((r1 * 8192 + r0) % kQ, a) << a;
        ASSERT_TRUE(r0 <= 4096 || r0 > kQ - 4096) << a;
    }
}

// UseHint(MakeHint(z, r), r) = HighBits(r + z) for |z| up to gamma2
// (FIPS 204 lemma in section 7.4), with the Part's argument order
// (ct0, cs2, gamma2, w): r = w - cs2, z = ct0.
TEST_F(MlDsaArithmetic, HintsRecoverTheHighBits) {
    const std::vector<uint8_t> b = kvrl_test::pattern(8 * 4000, 3);
    for (uint32_t gamma2 : kGammas) {
        for (size_t i = 0; i < 4000; ++i) {
            const uint32_t w = kvrl::load_le32(&b[8 * i]) % kQ;
            const uint32_t zmag = kvrl::load_le32(&b[8 * i + 4]) % gamma2;
            const uint32_t ct0 = (i & 1) != 0 ? zmag : (kQ - zmag) % kQ;
            const uint32_t h = kvrl_ml_dsa_hint_bit(ct0, 0, gamma2, w);
            // The verifier holds w + ct0 (here cs2 = 0) and recovers HighBits(w).
            ASSERT_EQ(kvrl_ml_dsa_apply_hint(h, (w + ct0) % kQ, gamma2), kvrl_ml_dsa_high_part(w, gamma2))
                << w << " " << ct0;
        }
    }
    // The wrap-around cases of UseHint.
    const uint32_t small = (kQ - 1) / 88, large = (kQ - 1) / 32;
    EXPECT_EQ(kvrl_ml_dsa_apply_hint(1, 43 * 2 * small + 1, small), 0u);
    EXPECT_EQ(kvrl_ml_dsa_apply_hint(1, 0, small), 43u);
    EXPECT_EQ(kvrl_ml_dsa_apply_hint(1, 15 * 2 * large + 1, large), 0u);
    EXPECT_EQ(kvrl_ml_dsa_apply_hint(1, 0, large), 15u);
    EXPECT_EQ(kvrl_ml_dsa_apply_hint(0, 0, large), 0u);
}

TEST_F(MlDsaArithmetic, ChallengeHasTauSignedOnes) {
    kvrl::Owned<EVP_MD, EVP_MD_free> shake256(EVP_MD_fetch(nullptr, "SHAKE-256", nullptr));
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    ASSERT_NE(shake256, nullptr);
    ASSERT_NE(ctx, nullptr);
    for (const int tau : {39, 49, 60}) {
        for (uint8_t n = 0; n < 20; ++n) {
            std::vector<uint8_t> c_tilde = kvrl_test::pattern(static_cast<size_t>(tau == 39 ? 32 : 48), n);
            Poly c;
            ASSERT_EQ(kvrl_ml_dsa_sample_challenge(&c, c_tilde.data(), c_tilde.size(), ctx.get(), shake256.get(), tau),
                      1);
            int ones = 0, zeros = 0;
            for (uint32_t v : c.coeff) {
                ones += v == 1 || v == kQ - 1;
                zeros += v == 0;
            }
            EXPECT_EQ(ones, tau);
            EXPECT_EQ(zeros, 256 - tau);
        }
    }
}

// A signature's hint area: the totals never fall nor pass omega, indices
// rise within a polynomial (and may restart in the next), unused index
// bytes are zero.
TEST_F(MlDsaArithmetic, SignatureDecodingChecksTheHints) {
    const ML_DSA_PARAM_SET *p = kvrl_ml_dsa_param_set_by_nid(KVRL_NID_ML_DSA_44);
    const size_t k = 4, l = 4, omega = 80, c_len = 32;
    std::vector<Poly> z(l), h(k);
    for (size_t j = 0; j < l; ++j) {
        z[j] = random_poly(static_cast<uint32_t>(j + 1));
        for (uint32_t &v : z[j].coeff) {
            v = v % (1u << 17);  // within gamma1
        }
    }
    for (Poly &q : h) {
        q = Poly{};
    }
    h[0].coeff[5] = h[0].coeff[200] = 1;
    h[1].coeff[3] = 1;  // restarts below the last index of h[0]
    h[3].coeff[255] = 1;
    std::vector<uint8_t> c_tilde = kvrl_test::pattern(c_len, 4);
    ML_DSA_SIGNATURE_PARTS parts{{z.data(), l}, {h.data(), k}, c_tilde.data(), c_len};
    std::vector<uint8_t> sig(static_cast<size_t>(p->sig_len));
    EXPECT_EQ(kvrl_ml_dsa_encode_signature(&parts, p, nullptr), 0);
    ASSERT_EQ(kvrl_ml_dsa_encode_signature(&parts, p, sig.data()), 1);

    std::vector<Poly> z2(l), h2(k);
    std::vector<uint8_t> c2(c_len);
    ML_DSA_SIGNATURE_PARTS back{{z2.data(), l}, {h2.data(), k}, c2.data(), c_len};
    ASSERT_EQ(kvrl_ml_dsa_decode_signature(&back, sig.data(), sig.size(), p), 1);
    EXPECT_EQ(c2, c_tilde);
    for (size_t j = 0; j < l; ++j) {
        EXPECT_TRUE(same(z2[j], z[j])) << j;
    }
    for (size_t i = 0; i < k; ++i) {
        EXPECT_TRUE(same(h2[i], h[i])) << i;
    }
    std::vector<uint8_t> again(sig.size());
    ASSERT_EQ(kvrl_ml_dsa_encode_signature(&back, p, again.data()), 1);
    EXPECT_EQ(again, sig);

    const size_t hints = sig.size() - omega - k;
    struct Case {
        const char *what;
        size_t at;
        uint8_t value;
    };
    for (const Case c : {Case{"a total falls", hints + omega + 1, 1},
                         Case{"a total passes omega", hints + omega + 3, 81}, Case{"an index repeats", hints + 1, 5},
                         Case{"indices fall", hints + 1, 4}, Case{"an unused byte is set", hints + 10, 1}}) {
        std::vector<uint8_t> bad = sig;
        bad[c.at] = c.value;
        EXPECT_EQ(kvrl_ml_dsa_decode_signature(&back, bad.data(), bad.size(), p), 0) << c.what;
    }
    EXPECT_EQ(kvrl_ml_dsa_decode_signature(&back, sig.data(), sig.size() - 1, p), 0);
    // No hints at all decodes to all zeros.
    std::vector<uint8_t> none = sig;
    std::fill(none.begin() + static_cast<long>(hints), none.end(), 0);
    ASSERT_EQ(kvrl_ml_dsa_decode_signature(&back, none.data(), none.size(), p), 1);
    for (size_t i = 0; i < k; ++i) {
        EXPECT_TRUE(same(h2[i], Poly{})) << i;
    }
}

}  // namespace
