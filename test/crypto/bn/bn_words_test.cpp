// The word-array primitives: known edge cases, the two-digit division
// against 64-bit division, and the processor forms (PowerPC build) against
// the portable forms, including the whole Montgomery product routines.
#include "test/crypto/bn/bn_helpers.h"

#include <random>

namespace bn_test {
namespace {

using Words = std::vector<BN_ULONG>;

class BnWords : public BnTest {
  protected:
    Words random_words(size_t n, int shape) {
        Words w(n);
        for (size_t i = 0; i < n; ++i) {
            switch (shape % 4) {
            case 0:
                w[i] = static_cast<BN_ULONG>(rng_());
                break;
            case 1:
                w[i] = 0xFFFFFFFF;
                break;
            case 2:
                w[i] = (rng_() & 1) != 0 ? 0xFFFFFFFF : 0;
                break;
            default:
                w[i] = static_cast<BN_ULONG>(rng_()) >> (rng_() % 32);
                break;
            }
        }
        return w;
    }
    std::mt19937 rng_{12345};
};

TEST_F(BnWords, KnownEdgeCases) {
    BN_ULONG r[16];
    const BN_ULONG a[2] = {0xFFFFFFFF, 0xFFFFFFFF}, b[2] = {1, 0};
    EXPECT_EQ(bn_add_words(r, a, b, 2), 1u);
    EXPECT_EQ(r[0] | r[1], 0u);
    const BN_ULONG z[1] = {0}, one[1] = {1};
    EXPECT_EQ(bn_sub_words(r, z, one, 1), 1u);
    EXPECT_EQ(r[0], 0xFFFFFFFFu);
    EXPECT_EQ(bn_sub_words(r, z, one, 0), 0u);
    EXPECT_EQ(bn_add_words(r, z, one, 0), 0u);
    const BN_ULONG m[1] = {0xFFFFFFFF};
    EXPECT_EQ(bn_mul_words(r, m, 1, 0xFFFFFFFF), 0xFFFFFFFEu);
    EXPECT_EQ(r[0], 1u);
    EXPECT_EQ(bn_div_words(1, 0, 2), 0x80000000u);
    EXPECT_EQ(bn_div_words(0, 7, 0), 0xFFFFFFFFu);
    EXPECT_EQ(bn_div_words(0x7FFFFFFF, 0xFFFFFFFF, 0x80000000), 0xFFFFFFFFu);
    BN_ULONG ones[8];
    std::fill(ones, ones + 8, 0xFFFFFFFF);
    bn_mul_comba8(r, ones, ones);
    EXPECT_EQ(r[0], 1u);
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(r[i], 0u);
    }
    EXPECT_EQ(r[8], 0xFFFFFFFEu);
    for (int i = 9; i < 16; ++i) {
        EXPECT_EQ(r[i], 0xFFFFFFFFu);
    }
    const BN_ULONG pa[3] = {5, 5, 0}, pb[3] = {1, 1, 7};
    EXPECT_EQ(bn_cmp_part_words(pa, pb, 2, -1), -1);
    EXPECT_EQ(bn_cmp_part_words(pb, pa, 2, 1), 1);
    EXPECT_EQ(bn_cmp_part_words(pa, pb, 2, 0), 1);
    EXPECT_EQ(bn_cmp_words(pa, pb, 0), 0);
}

TEST_F(BnWords, TwoDigitDivisionMatchesDoubleWordDivision) {
    const BN_ULONG special[] = {1,          2,          3,          0xFFFF,     0x10000,   0x10001,
                                0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
    auto check = [](BN_ULONG h, BN_ULONG l, BN_ULONG d) {
        h %= d;  // the quotient must fit a word
        BN_ULLONG n = (static_cast<BN_ULLONG>(h) << 32) | l;
        ASSERT_EQ(bn_div_words(h, l, d), static_cast<BN_ULONG>(n / d)) << std::hex << h << ":" << l << "/" << d;
    };
    for (BN_ULONG d : special) {
        for (BN_ULONG h : special) {
            for (BN_ULONG l : special) {
                check(h, l, d);
            }
        }
    }
    for (int i = 0; i < 20000; ++i) {
        BN_ULONG d = static_cast<BN_ULONG>(rng_()) >> (rng_() % 32);
        if (d == 0) {
            d = 1;
        }
        check(static_cast<BN_ULONG>(rng_()), static_cast<BN_ULONG>(rng_()), d);
    }
}

TEST_F(BnWords, SubtractionOfParts) {
    // a - b where one operand has extra words, against the full subtraction.
    for (int trial = 0; trial < 200; ++trial) {
        int cl = 1 + static_cast<int>(rng_() % 6);
        int dl = static_cast<int>(rng_() % 9) - 4;
        int n = cl + (dl < 0 ? -dl : dl);
        Words a = random_words(static_cast<size_t>(n), trial), b = random_words(static_cast<size_t>(n), trial + 1);
        // The shorter operand's missing words count as zero.
        Words az = a, bz = b;
        if (dl < 0) {
            std::fill(az.begin() + cl, az.end(), 0);
        } else {
            std::fill(bz.begin() + cl, bz.end(), 0);
        }
        Words want(static_cast<size_t>(n)), got(static_cast<size_t>(n));
        BN_ULONG c1 = kvrl_bn_sub_words_c(want.data(), az.data(), bz.data(), n);
        BN_ULONG c2 = bn_sub_part_words(got.data(), a.data(), b.data(), cl, dl);
        EXPECT_EQ(got, want) << cl << "/" << dl;
        EXPECT_EQ(c1, c2) << cl << "/" << dl;
    }
}

// Every processor form against its portable form.  On builds without
// processor forms both sides are the portable code.
TEST_F(BnWords, ProcessorFormsMatchThePortableForms) {
    if (!kvrl_bn_have_asm()) {
        GTEST_SKIP() << "no processor forms in this build";
    }
    for (int trial = 0; trial < 300; ++trial) {
        int n = 1 + static_cast<int>(rng_() % 40);
        Words a = random_words(static_cast<size_t>(n), trial), b = random_words(static_cast<size_t>(n), trial / 4);
        BN_ULONG w = trial % 7 == 0 ? 0xFFFFFFFF : static_cast<BN_ULONG>(rng_());
        Words r1(2 * static_cast<size_t>(n)), r2(2 * static_cast<size_t>(n));
        EXPECT_EQ(bn_add_words(r1.data(), a.data(), b.data(), n),
                  kvrl_bn_add_words_c(r2.data(), a.data(), b.data(), n));
        EXPECT_EQ(r1, r2) << "add " << n;
        EXPECT_EQ(bn_sub_words(r1.data(), a.data(), b.data(), n),
                  kvrl_bn_sub_words_c(r2.data(), a.data(), b.data(), n));
        EXPECT_EQ(r1, r2) << "sub " << n;
        EXPECT_EQ(bn_mul_words(r1.data(), a.data(), n, w), kvrl_bn_mul_words_c(r2.data(), a.data(), n, w));
        EXPECT_EQ(r1, r2) << "mul " << n;
        r1 = b;
        r1.resize(2 * static_cast<size_t>(n));
        r2 = r1;
        EXPECT_EQ(bn_mul_add_words(r1.data(), a.data(), n, w), kvrl_bn_mul_add_words_c(r2.data(), a.data(), n, w));
        EXPECT_EQ(r1, r2) << "mul_add " << n;
        bn_sqr_words(r1.data(), a.data(), n);
        kvrl_bn_sqr_words_c(r2.data(), a.data(), n);
        EXPECT_EQ(r1, r2) << "sqr " << n;
        // In place: r = a.
        Words i1 = a, i2 = a;
        EXPECT_EQ(bn_add_words(i1.data(), i1.data(), b.data(), n),
                  kvrl_bn_add_words_c(i2.data(), i2.data(), b.data(), n));
        EXPECT_EQ(i1, i2);
        if (n >= 8) {
            BN_ULONG c1[16], c2[16];
            bn_mul_comba8(c1, a.data(), b.data());
            kvrl_bn_mul_comba8_c(c2, a.data(), b.data());
            EXPECT_TRUE(std::equal(c1, c1 + 16, c2)) << "comba8";
            bn_sqr_comba8(c1, a.data());
            kvrl_bn_sqr_comba8_c(c2, a.data());
            EXPECT_TRUE(std::equal(c1, c1 + 16, c2)) << "sqr comba8";
            bn_mul_comba4(c1, a.data(), b.data());
            kvrl_bn_mul_comba4_c(c2, a.data(), b.data());
            EXPECT_TRUE(std::equal(c1, c1 + 8, c2)) << "comba4";
            bn_sqr_comba4(c1, a.data());
            kvrl_bn_sqr_comba4_c(c2, a.data());
            EXPECT_TRUE(std::equal(c1, c1 + 8, c2)) << "sqr comba4";
        }
    }
}

TEST_F(BnWords, ColumnRoutinesMatchTheSchoolbookProduct) {
    for (int trial = 0; trial < 50; ++trial) {
        Words a = random_words(8, trial), b = random_words(8, trial + 2);
        BN_ULONG want[16], got[16];
        bn_mul_normal(want, a.data(), 8, b.data(), 8);
        bn_mul_comba8(got, a.data(), b.data());
        EXPECT_TRUE(std::equal(got, got + 16, want));
        bn_mul_normal(want, a.data(), 8, a.data(), 8);
        bn_sqr_comba8(got, a.data());
        EXPECT_TRUE(std::equal(got, got + 16, want));
        bn_mul_normal(want, a.data(), 4, b.data(), 4);
        bn_mul_comba4(got, a.data(), b.data());
        EXPECT_TRUE(std::equal(got, got + 8, want));
        bn_mul_normal(want, a.data(), 4, a.data(), 4);
        bn_sqr_comba4(got, a.data());
        EXPECT_TRUE(std::equal(got, got + 8, want));
    }
}

// Montgomery word routines: both processor routines (and their portable
// forms) against the generic product of bn_mul_mont_fixed_top.
TEST_F(BnWords, MontgomeryRoutinesAgreeWithTheGenericProduct) {
    for (int n : {2, 3, 4, 5, 6, 7, 8, 12, 16, 31, 32, 33, 34, 64}) {
        for (int trial = 0; trial < 3; ++trial) {
            Words nw = random_words(static_cast<size_t>(n), trial);
            nw[0] |= 1;
            nw.back() |= trial == 0 ? 0x80000000u : 1u;  // top bit set and clear
            Bn m = new_bn();
            ASSERT_TRUE(bn_set_words(m.get(), nw.data(), n));
            Mont mont(BN_MONT_CTX_new());
            ASSERT_TRUE(BN_MONT_CTX_set(mont.get(), m.get(), ctx()));
            Bn a = new_bn(), b = new_bn();
            Words aw = random_words(static_cast<size_t>(n), trial + 5),
                  bw = random_words(static_cast<size_t>(n), trial + 6);
            ASSERT_TRUE(bn_set_words(a.get(), aw.data(), n));
            ASSERT_TRUE(bn_set_words(b.get(), bw.data(), n));
            ASSERT_TRUE(BN_nnmod(a.get(), a.get(), m.get(), ctx()));
            ASSERT_TRUE(BN_nnmod(b.get(), b.get(), m.get(), ctx()));
            ASSERT_TRUE(bn_set_top_fixed(a.get(), n));
            ASSERT_TRUE(bn_set_top_fixed(b.get(), n));
            // The generic path: a product and the word reduction.
            Bn t = new_bn(), want = new_bn(), wantsq = new_bn();
            ASSERT_TRUE(bn_mul_fixed_top(t.get(), a.get(), b.get(), ctx()));
            ASSERT_TRUE(bn_from_montgomery_word(want.get(), t.get(), mont.get()));
            ASSERT_TRUE(bn_sqr_fixed_top(t.get(), a.get(), ctx()));
            ASSERT_TRUE(bn_from_montgomery_word(wantsq.get(), t.get(), mont.get()));
            Words r(static_cast<size_t>(n));
            auto same = [&](const BIGNUM *x) { return std::equal(r.begin(), r.end(), x->d); };
            using Fn = int (*)(BN_ULONG *, const BN_ULONG *, const BN_ULONG *, const BN_ULONG *, const BN_ULONG *, int);
            const struct {
                Fn f;
                const char *name;
                bool applies;
            } routines[] = {
                {bn_mul_mont_int, "bn_mul_mont_int", n < 32},
                {kvrl_bn_mul_mont_int_c, "portable one-word", n < 32},
                {bn_mul4x_mont_int, "bn_mul4x_mont_int", n % 4 == 0},
                {kvrl_bn_mul4x_mont_int_c, "portable four-word", n % 4 == 0},
            };
            for (const auto &rt : routines) {
                int rc = rt.f(r.data(), a->d, b->d, m->d, mont->n0, n);
                EXPECT_EQ(rc != 0, rt.applies) << rt.name << " n=" << n;
                if (rc != 0) {
                    EXPECT_TRUE(same(want.get())) << rt.name << " n=" << n;
                    ASSERT_EQ(rt.f(r.data(), a->d, a->d, m->d, mont->n0, n), 1);
                    EXPECT_TRUE(same(wantsq.get())) << rt.name << " square n=" << n;
                }
            }
            // The selection: n < 4 takes no routine; 33 and 34 none either.
            bool selected = bn_mul_mont(r.data(), a->d, b->d, m->d, mont->n0, n) != 0;
            EXPECT_EQ(selected, n >= 4 && (n % 4 == 0 || n < 32)) << "n=" << n;
            // And the public product agrees, trimmed or not.
            Bn prod = new_bn();
            ASSERT_TRUE(BN_mod_mul_montgomery(prod.get(), a.get(), b.get(), mont.get(), ctx()));
            bn_correct_top(want.get());
            EXPECT_EQ(BN_cmp(prod.get(), want.get()), 0) << "n=" << n;
            bn_correct_top(a.get());
            bn_correct_top(b.get());
            ASSERT_TRUE(BN_mod_mul_montgomery(prod.get(), a.get(), b.get(), mont.get(), ctx()));
            EXPECT_EQ(BN_cmp(prod.get(), want.get()), 0) << "trimmed, n=" << n;
        }
    }
}

}  // namespace
}  // namespace bn_test
