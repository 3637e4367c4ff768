// The word-array primitives: known edge cases, the two-digit division
// against 64-bit division, and every word form of kWordForms (the PowerPC
// form on that build, the portable form everywhere) against double-word
// arithmetic written out here, including the whole Montgomery product
// routines against the generic product.
#include "test/crypto/bn/bn_helpers.h"

#include "internal/cpu.h"

#include <random>

namespace kvrl::bn {
// A form prints as its name in the test listings.
void PrintTo(const WordForm &f, std::ostream *os) { *os << f.name; }
}  // namespace kvrl::bn

namespace bn_test {
namespace {

using Words = std::vector<BN_ULONG>;
using kvrl::bn::WordForm;

// Random words of one of four shapes: random, all ones, words of all ones
// or zeros, and words of random length (long carry chains in the second
// and third).
Words random_words(std::mt19937 &rng, size_t n, int shape) {
    Words w(n);
    for (size_t i = 0; i < n; ++i) {
        // Taking the remainder lets a caller pass a running trial number and cycle through the
        // shapes: trial 6 gives shape 2, trial 7 shape 3.
        switch (shape % 4) {
        case 0:
            w[i] = static_cast<BN_ULONG>(rng());
            break;
        case 1:
            w[i] = 0xFFFFFFFF;
            break;
        case 2:
            w[i] = (rng() & 1) != 0 ? 0xFFFFFFFF : 0;
            break;
        default:
            // A shift of 31 leaves a single bit and a shift of 0 the full word, so short words,
            // zero included, are mixed with long ones.
            w[i] = static_cast<BN_ULONG>(rng()) >> (rng() % 32);
            break;
        }
    }
    return w;
}

// The primitives in double-word arithmetic, one word at a time.
BN_ULONG model_add(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    uint64_t c = 0;
    for (int i = 0; i < n; ++i) {
        // The carry coming in is 0 or 1, so the sum is at most 2^33 - 1 and the 64-bit accumulator
        // cannot overflow. Both inputs are read before r[i] is stored, which lets r be a or b.
        c += uint64_t(a[i]) + b[i];
        r[i] = BN_ULONG(c);
        c >>= 32;
    }
    return BN_ULONG(c);
}

BN_ULONG model_sub(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n) {
    BN_ULONG borrow = 0;
    for (int i = 0; i < n; ++i) {
        // Kept in 64 bits because b[i] + borrow can reach 2^32: with a[i] = 0, b[i] = 0xFFFFFFFF
        // and a borrow of 1, need is 2^32, the stored word is 0 and the borrow stays 1. In 32 bits
        // need would wrap to 0 and the borrow would be lost. r may be b, since need is taken
        // before the store, but not a, which is read again after it.
        uint64_t need = uint64_t(b[i]) + borrow;
        r[i] = BN_ULONG(uint64_t(a[i]) - need);
        borrow = uint64_t(a[i]) < need ? 1 : 0;
    }
    return borrow;
}

// Models two primitives: with add set, the product a * w is added to what r holds; without it, r
// is simply overwritten and its old content does not matter. The returned word is the carry out of
// the top.
BN_ULONG model_mul_add(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG w, bool add) {
    uint64_t c = 0;
    for (int i = 0; i < n; ++i) {
        // The largest case just fits: (2^32 - 1)^2 for the product plus 2^32 - 1 each for the old
        // word and the carry is exactly 2^64 - 1.
        c += uint64_t(a[i]) * w + (add ? r[i] : 0);
        r[i] = BN_ULONG(c);
        c >>= 32;
    }
    return BN_ULONG(c);
}

// The full product of a (na words) and b (nb words).
Words model_product(const BN_ULONG *a, int na, const BN_ULONG *b, int nb) {
    // The zero fill matters because the first row already adds to r rather than overwriting it.
    Words r(size_t(na + nb), 0);
    for (int j = 0; j < nb; ++j) {
        // Row j covers words j to j + na - 1, and its carry goes into word na + j, which no
        // earlier row has reached. A plain store is therefore enough there.
        r[size_t(na + j)] = model_mul_add(r.data() + j, a, na, b[j], true);
    }
    return r;
}

// The form's name becomes the suffix of the test name, so it has to be unique within the table and
// made of characters googletest accepts in a test name.
std::string form_name(const testing::TestParamInfo<WordForm> &info) { return info.param.name; }

// Runs every TEST_P below once for each entry of kWordForms, reaching the routines through the
// function pointers of that entry.
class BnWordForm : public testing::TestWithParam<WordForm> {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a form's routines are not called on
        // a processor that runs() rejects for it.
        if (!kvrl::bn::runs(GetParam(), kvrl_cpu_caps())) {
            GTEST_SKIP() << GetParam().name << " does not run on this processor";
        }
    }
    const WordForm &f() const { return GetParam(); }
    // The seed is fixed and googletest builds a new fixture for each test, so each form starts
    // from the same sequence and a failure can be repeated.
    std::mt19937 rng_{12345};
    kvrl_test::Opener opener_;
};

INSTANTIATE_TEST_SUITE_P(Forms, BnWordForm, testing::ValuesIn(kvrl::bn::kWordForms), form_name);

TEST_P(BnWordForm, KnownEdgeCases) {
    BN_ULONG r[16];
    const BN_ULONG a[2] = {0xFFFFFFFF, 0xFFFFFFFF}, b[2] = {1, 0};
    // 2^64 - 1 plus 1: the carry has to pass through both words and come out at the top, leaving
    // zeros behind.
    EXPECT_EQ(f().add_words(r, a, b, 2), 1u);
    EXPECT_EQ(r[0] | r[1], 0u);
    const BN_ULONG z[1] = {0}, one[1] = {1};
    EXPECT_EQ(f().sub_words(r, z, one, 1), 1u);
    EXPECT_EQ(r[0], 0xFFFFFFFFu);
    // With a length of 0 there is nothing to add, subtract or multiply, and the carry or borrow
    // returned must be 0.
    EXPECT_EQ(f().sub_words(r, z, one, 0), 0u);
    EXPECT_EQ(f().add_words(r, z, one, 0), 0u);
    EXPECT_EQ(f().mul_words(r, z, 0, 5), 0u);
    EXPECT_EQ(f().mul_add_words(r, z, 0, 5), 0u);
    const BN_ULONG m[1] = {0xFFFFFFFF};
    // (2^32 - 1)^2 is 0xFFFFFFFE00000001: the low word 1 is stored and the high word is returned
    // as the carry.
    EXPECT_EQ(f().mul_words(r, m, 1, 0xFFFFFFFF), 0xFFFFFFFEu);
    EXPECT_EQ(r[0], 1u);
    BN_ULONG ones[8];
    std::fill(ones, ones + 8, 0xFFFFFFFF);
    // (2^256 - 1)^2 = 2^512 - 2^257 + 1. That is 1 in word 0, zeros in words 1 to 7, 0xFFFFFFFE in
    // word 8 and all ones above, so a carry lost in any column shows up.
    f().mul_comba8(r, ones, ones);
    EXPECT_EQ(r[0], 1u);
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(r[i], 0u);
    }
    EXPECT_EQ(r[8], 0xFFFFFFFEu);
    for (int i = 9; i < 16; ++i) {
        EXPECT_EQ(r[i], 0xFFFFFFFFu);
    }
}

TEST_P(BnWordForm, PrimitivesMatchDoubleWordArithmetic) {
    for (int trial = 0; trial < 300; ++trial) {
        const int n = static_cast<int>(rng_() % 41);  // 0 .. 40 words
        const size_t un = size_t(n);
        // Dividing the trial number by 4 for b makes its shape change once per full cycle of a's,
        // so 16 successive trials cover all pairs of shapes.
        Words a = random_words(rng_, un, trial), b = random_words(rng_, un, trial / 4);
        const BN_ULONG w = trial % 7 == 0 ? 0xFFFFFFFF : static_cast<BN_ULONG>(rng_());
        // Twice n words are needed for sqr_words. The extra word, and the words above n in the
        // other calls, should stay equal in both arrays, so comparing whole vectors also catches a
        // store just past the result.
        Words got(2 * un + 1), want(2 * un + 1);
        EXPECT_EQ(f().add_words(got.data(), a.data(), b.data(), n), model_add(want.data(), a.data(), b.data(), n));
        EXPECT_EQ(got, want) << "add " << n;
        EXPECT_EQ(f().sub_words(got.data(), a.data(), b.data(), n), model_sub(want.data(), a.data(), b.data(), n));
        EXPECT_EQ(got, want) << "sub " << n;
        EXPECT_EQ(f().mul_words(got.data(), a.data(), n, w), model_mul_add(want.data(), a.data(), n, w, false));
        EXPECT_EQ(got, want) << "mul " << n;
        // b's words serve as the starting content of r here. got and want must begin equal,
        // because mul_add_words reads r as well as writing it.
        got.assign(b.begin(), b.end());
        got.resize(2 * un + 1);
        want = got;
        EXPECT_EQ(f().mul_add_words(got.data(), a.data(), n, w), model_mul_add(want.data(), a.data(), n, w, true));
        EXPECT_EQ(got, want) << "mul_add " << n;
        f().sqr_words(got.data(), a.data(), n);
        // sqr_words squares each word separately into its own pair of result words, with no cross
        // products and no carry from one pair to the next. Word 2n is not written and keeps its
        // earlier value in both arrays.
        for (int i = 0; i < n; ++i) {
            const uint64_t sq = uint64_t(a[size_t(i)]) * a[size_t(i)];
            want[2 * size_t(i)] = BN_ULONG(sq);
            want[2 * size_t(i) + 1] = BN_ULONG(sq >> 32);
        }
        EXPECT_EQ(got, want) << "sqr " << n;
        // In place: r = a and r = b.
        Words i1 = a, i2 = a;
        EXPECT_EQ(f().add_words(i1.data(), i1.data(), b.data(), n), model_add(i2.data(), i2.data(), b.data(), n));
        EXPECT_EQ(i1, i2) << "add in place " << n;
        i1 = b;
        i2 = b;
        // The subtraction is checked with r on top of b, an overlap model_sub can take as well, so
        // both sides run in place.
        EXPECT_EQ(f().sub_words(i1.data(), a.data(), i1.data(), n), model_sub(i2.data(), a.data(), i2.data(), n));
        EXPECT_EQ(i1, i2) << "sub in place " << n;
        i1 = a;
        i2 = a;
        EXPECT_EQ(f().mul_words(i1.data(), i1.data(), n, w), model_mul_add(i2.data(), i2.data(), n, w, false));
        EXPECT_EQ(i1, i2) << "mul in place " << n;
    }
}

TEST_P(BnWordForm, ColumnRoutinesMatchTheSchoolbookProduct) {
    for (int trial = 0; trial < 50; ++trial) {
        Words a = random_words(rng_, 8, trial), b = random_words(rng_, 8, trial + 2);
        BN_ULONG got[16];
        f().mul_comba8(got, a.data(), b.data());
        EXPECT_EQ(Words(got, got + 16), model_product(a.data(), 8, b.data(), 8)) << "comba8 " << trial;
        f().sqr_comba8(got, a.data());
        EXPECT_EQ(Words(got, got + 16), model_product(a.data(), 8, a.data(), 8)) << "sqr comba8 " << trial;
        // The four-word routines fill just eight words. The upper half of got still holds the
        // eight-word square, which is why only the first eight are compared.
        f().mul_comba4(got, a.data(), b.data());
        EXPECT_EQ(Words(got, got + 8), model_product(a.data(), 4, b.data(), 4)) << "comba4 " << trial;
        f().sqr_comba4(got, a.data());
        EXPECT_EQ(Words(got, got + 8), model_product(a.data(), 4, a.data(), 4)) << "sqr comba4 " << trial;
    }
}

// Montgomery reduction written out: (x + m*N) / 2^(32n) with m chosen word
// by word, then one subtraction of N.
Words model_redc(Words x, const Words &np, BN_ULONG n0) {
    const size_t n = np.size();
    // The product fills 2n words, but adding m*N can carry out of them; the additional word
    // catches that carry.
    x.resize(2 * n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        // n0 is -N^-1 mod 2^32, so adding m*N turns word i into zero. With a lowest modulus word
        // of 3, n0 is 0x55555555; for x[i] = 1, m is 0x55555555 too, m * 3 is 0xFFFFFFFF, and
        // adding 1 leaves a zero word and a carry.
        const BN_ULONG m = x[i] * n0;
        BN_ULONG c = model_mul_add(x.data() + i, np.data(), int(n), m, true);
        // The row's carry belongs just above its n words and may ripple further, so it is added
        // upward until it dies out.
        for (size_t k = i + n; c != 0 && k < x.size(); ++k) {
            const uint64_t s = uint64_t(x[k]) + c;
            x[k] = BN_ULONG(s);
            c = BN_ULONG(s >> 32);
        }
    }
    // The low n words are zero by now, so dropping them is the exact division by 2^(32n). For
    // operands below N the quotient is below 2N, which is why a single subtraction completes the
    // reduction.
    Words hi(x.begin() + long(n), x.end()), diff(n + 1);
    Words npad = np;
    // N gets a zero top word so that the subtraction spans all n + 1 words of hi, including a
    // carry in its highest one.
    npad.push_back(0);
    const BN_ULONG borrow = model_sub(diff.data(), hi.data(), npad.data(), int(n + 1));
    // A borrow means hi was already below N and is kept; otherwise the difference is the result.
    // Either way the top word is zero and can be cut off.
    Words r = borrow != 0 ? hi : diff;
    r.resize(n);
    return r;
}

// Both whole-product routines of each form, on moduli whose words make
// carries run far (all ones) and on random moduli, with operands at the
// top of the range (N - 1) and random ones.
TEST_P(BnWordForm, MontgomeryRoutinesMatchTheReduction) {
    // The counts lie on both sides of the routines' limits: 31 suits the one-word routine alone,
    // 32 the four-word one alone, and 33 neither.
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 31, 32, 33, 64}) {
        for (int shape = 0; shape < 4; ++shape) {
            const size_t un = size_t(n);
            Words np = random_words(rng_, un, shape == 3 ? 0 : shape);
            // The modulus must be odd, or it has no inverse modulo 2^32 and n0 does not exist.
            np[0] |= 1;
            np.back() |= shape == 0 ? 0x80000000u : 1u;  // top bit set and clear
            // n0 = -N^-1 mod 2^32 by Newton's iteration.
            BN_ULONG inv = np[0];
            // An odd word is its own inverse modulo 8, so the start is right to 3 bits and each
            // step doubles that: 6, 12, 24, 48. Four steps already cover 32 bits and the fifth
            // changes nothing. For np[0] = 3 the first step gives -21, and 3 * -21 = -63 is 1
            // modulo 64.
            for (int k = 0; k < 5; ++k) {
                inv *= 2 - np[0] * inv;
            }
            const BN_ULONG n0[2] = {BN_ULONG(0) - inv, 0};
            // a, b below N: N - 1, or N with its top word halved.
            Words a = np, b = np;
            // N is odd, so subtracting 1 from the lowest word cannot borrow.
            a[0] -= 1;
            // The top word of N was made nonzero above, so halving it puts b strictly below N
            // whatever the lower words are.
            b.back() >>= 1;
            if (shape == 3) {
                b = random_words(rng_, un, 0);
                b.back() = np.back() >> 1;
            }
            const Words want = model_redc(model_product(a.data(), n, b.data(), n), np, n0[0]);
            const Words want_sq = model_redc(model_product(a.data(), n, a.data(), n), np, n0[0]);
            const struct {
                kvrl::bn::MontProductFn fn;
                const char *name;
                bool applies;
            } routines[] = {
                {f().mul_mont_int, "one-word", n < 32},
                {f().mul4x_mont_int, "four-word", n % 4 == 0},
            };
            for (const auto &rt : routines) {
                Words r(un);
                const int rc = rt.fn(r.data(), a.data(), b.data(), np.data(), n0, n);
                // A routine answers 0 for a word count it does not handle. The result is then not
                // looked at, since no product is promised.
                EXPECT_EQ(rc != 0, rt.applies) << rt.name << " n=" << n;
                if (rc == 0) {
                    continue;
                }
                EXPECT_EQ(r, want) << rt.name << " n=" << n << " shape " << shape;
                // The same pointer for both operands also reaches any separate path a routine may
                // have for squares.
                ASSERT_EQ(rt.fn(r.data(), a.data(), a.data(), np.data(), n0, n), 1);
                EXPECT_EQ(r, want_sq) << rt.name << " square n=" << n << " shape " << shape;
                // In place: r = a.
                Words in = a;
                // Writing over an operand shows whether a routine stores result words before it
                // has finished reading a.
                ASSERT_EQ(rt.fn(in.data(), in.data(), b.data(), np.data(), n0, n), 1);
                EXPECT_EQ(in, want) << rt.name << " in place n=" << n;
            }
        }
    }
}

class BnWords : public BnTest {
  protected:
    std::mt19937 rng_{12345};
};

// The 64-bit limb form against the portable 32-bit form, both called
// directly, for every word count 2 .. 66: moduli 2^(32n) - 1, 2^(32n-1) + 1
// and random ones (top bit set and clear), operands 0, 1, N - 1, words of
// all ones or zeros below N and random ones below N; products, squares
// (a == b) and products and squares in place (r == a).  Both must refuse the same
// word counts and give the same words.
TEST_F(BnWords, LimbFormMatchesThePortableForm) {
#if defined(KVRL_BN_MONT64)
    const WordForm *limbs = nullptr, *portable = nullptr;
    // The loop variable is a reference, so the pointers kept refer to the table's own entries and
    // stay valid after the loop. The address comparison with kWords below depends on this too.
    for (const WordForm &f : kvrl::bn::kWordForms) {
        limbs = std::string(f.name) == "c64" ? &f : limbs;
        portable = std::string(f.name) == "c" ? &f : portable;
    }
    ASSERT_NE(limbs, nullptr);
    ASSERT_NE(portable, nullptr);
    EXPECT_EQ(&kvrl::bn::kWords, limbs) << "the library runs the limb form on this host";
    for (int n = 2; n <= 66; ++n) {
        const size_t un = size_t(n);
        Words all_ones(un, 0xFFFFFFFF), half_plus_one(un, 0);
        half_plus_one[0] = 1;
        half_plus_one.back() = 0x80000000;
        Words rand_top = random_words(rng_, un, 0), rand_low = random_words(rng_, un, 3);
        rand_top[0] |= 1;
        rand_top.back() |= 0x80000000;
        rand_low[0] |= 1;
        // The shift clears the top eight bits of the modulus, and setting the lowest bit keeps its
        // top word nonzero, as the operands built below require.
        rand_low.back() = (rand_low.back() >> 8) | 1;
        for (const Words &np : {all_ones, half_plus_one, rand_top, rand_low}) {
            BN_ULONG inv = np[0];
            for (int k = 0; k < 5; ++k) {
                inv *= 2 - np[0] * inv;
            }
            const BN_ULONG n0[2] = {BN_ULONG(0) - inv, 0};
            Words zero(un, 0), one(un, 0), top = np, pattern = random_words(rng_, un, 2),
                                           random = random_words(rng_, un, 0);
            one[0] = 1;
            top[0] -= 1;
            for (size_t i = 0; i < un; ++i) {
                // Masking with N's words keeps the pattern from exceeding N; halving its top word
                // afterwards makes it strictly smaller.
                pattern[i] &= np[i];
            }
            pattern.back() >>= 1;
            // A top word below N's puts the whole number below N, so the lower words can stay
            // random. The remainder is defined because all four moduli have a nonzero top word.
            random.back() = BN_ULONG(rng_() % np.back());
            const Words operands[] = {zero, one, top, pattern, random};
            for (const Words &a : operands) {
                for (const Words &b : operands) {
                    // Member pointers let one loop body take the same routine from both forms.
                    for (auto pick : {&WordForm::mul_mont_int, &WordForm::mul4x_mont_int}) {
                        Words got(un), want(un);
                        const int rc = (portable->*pick)(want.data(), a.data(), b.data(), np.data(), n0, n);
                        // Comparing the return codes first establishes that both forms accept or
                        // both refuse this count, so one test of rc covers the two of them.
                        ASSERT_EQ((limbs->*pick)(got.data(), a.data(), b.data(), np.data(), n0, n), rc) << "n=" << n;
                        if (rc == 0) {
                            continue;
                        }
                        EXPECT_EQ(got, want) << "n=" << n;
                        ASSERT_EQ((portable->*pick)(want.data(), a.data(), a.data(), np.data(), n0, n), 1);
                        ASSERT_EQ((limbs->*pick)(got.data(), a.data(), a.data(), np.data(), n0, n), 1);
                        EXPECT_EQ(got, want) << "square n=" << n;
                        // Each form gets its own copy, because the call replaces the operand with
                        // the result.
                        Words in_want = a, in_got = a;
                        ASSERT_EQ((portable->*pick)(in_want.data(), in_want.data(), b.data(), np.data(), n0, n), 1);
                        ASSERT_EQ((limbs->*pick)(in_got.data(), in_got.data(), b.data(), np.data(), n0, n), 1);
                        EXPECT_EQ(in_got, in_want) << "in place n=" << n;
                        in_want = a;
                        in_got = a;
                        // Here the result and both operands are one array, the tightest overlap
                        // tested.
                        ASSERT_EQ((portable->*pick)(in_want.data(), in_want.data(), in_want.data(), np.data(), n0, n),
                                  1);
                        ASSERT_EQ((limbs->*pick)(in_got.data(), in_got.data(), in_got.data(), np.data(), n0, n), 1);
                        EXPECT_EQ(in_got, in_want) << "square in place n=" << n;
                    }
                }
            }
        }
    }
#else
    GTEST_SKIP() << "this build has no 64-bit limb form";
#endif
}

TEST_F(BnWords, DivisionAndComparisonEdgeCases) {
    // The dividend is the two-word number 1:0, that is 2^32, and half of it is 0x80000000.
    EXPECT_EQ(bn_div_words(1, 0, 2), 0x80000000u);
    // A zero divisor is answered with all ones instead of a trap.
    EXPECT_EQ(bn_div_words(0, 7, 0), 0xFFFFFFFFu);
    // The high word is one less than the divisor, the largest that still lets the quotient fit:
    // (2^63 - 1) / 2^31 rounds down to 0xFFFFFFFF.
    EXPECT_EQ(bn_div_words(0x7FFFFFFF, 0xFFFFFFFF, 0x80000000), 0xFFFFFFFFu);
    const BN_ULONG pa[3] = {5, 5, 0}, pb[3] = {1, 1, 7};
    // The -1 says that b has one word more than the two in common. That word is 7, so b is larger
    // although a's common words are 5 against 1.
    EXPECT_EQ(bn_cmp_part_words(pa, pb, 2, -1), -1);
    EXPECT_EQ(bn_cmp_part_words(pb, pa, 2, 1), 1);
    // With no extra words the third one is ignored, and 5 against 1 decides.
    EXPECT_EQ(bn_cmp_part_words(pa, pb, 2, 0), 1);
    EXPECT_EQ(bn_cmp_words(pa, pb, 0), 0);
}

TEST_F(BnWords, TwoDigitDivisionMatchesDoubleWordDivision) {
    const BN_ULONG special[] = {1,          2,          3,          0xFFFF,     0x10000,   0x10001,
                                0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
    auto check = [](BN_ULONG h, BN_ULONG l, BN_ULONG d) {
        // Once h is below d, the dividend is less than d * 2^32 and the quotient is below 2^32.
        h %= d;  // the quotient must fit a word
        BN_ULLONG n = (static_cast<BN_ULLONG>(h) << 32) | l;
        // Inside a lambda a failed ASSERT leaves just the lambda, so the loops go on to the next
        // triple.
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
        // The shift can reduce the divisor to 0, which the remainder and the 64-bit division in
        // check cannot take.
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
        int dl = static_cast<int>(rng_() % 15) - 7;  // past one pass of four
        // cl words are common to both operands, and the sign of dl says which has |dl| more: a
        // when positive, b when negative. For cl = 3 and dl = -5, n is 8, with three words from a
        // and eight from b.
        int n = cl + (dl < 0 ? -dl : dl);
        Words a = random_words(rng_, static_cast<size_t>(n), trial),
              b = random_words(rng_, static_cast<size_t>(n), trial + 1);
        // The shorter operand's missing words count as zero.
        Words az = a, bz = b;
        if (dl < 0) {
            std::fill(az.begin() + cl, az.end(), 0);
        } else {
            std::fill(bz.begin() + cl, bz.end(), 0);
        }
        Words want(static_cast<size_t>(n)), got(static_cast<size_t>(n));
        BN_ULONG c1 = model_sub(want.data(), az.data(), bz.data(), n);
        // The routine gets the originals, whose words past the shorter operand's end are not
        // cleared. If it read them instead of taking zero, the result would normally differ from
        // the model's.
        BN_ULONG c2 = bn_sub_part_words(got.data(), a.data(), b.data(), cl, dl);
        EXPECT_EQ(got, want) << cl << "/" << dl;
        EXPECT_EQ(c1, c2) << cl << "/" << dl;
    }
}

// The selection of bn_mul_mont and the public product through it and
// through the generic path, trimmed operands included.
TEST_F(BnWords, MontgomeryProductSelectionAndGenericPath) {
    for (int n : {2, 3, 4, 5, 6, 7, 8, 12, 16, 31, 32, 33, 34, 64}) {
        for (int trial = 0; trial < 3; ++trial) {
            Words nw = random_words(rng_, static_cast<size_t>(n), trial);
            nw[0] |= 1;
            nw.back() |= trial == 0 ? 0x80000000u : 1u;  // top bit set and clear
            Bn m = new_bn();
            ASSERT_TRUE(bn_set_words(m.get(), nw.data(), n));
            Mont mont(BN_MONT_CTX_new());
            ASSERT_TRUE(BN_MONT_CTX_set(mont.get(), m.get(), ctx()));
            Bn a = new_bn(), b = new_bn();
            Words aw = random_words(rng_, static_cast<size_t>(n), trial + 5),
                  bw = random_words(rng_, static_cast<size_t>(n), trial + 6);
            ASSERT_TRUE(bn_set_words(a.get(), aw.data(), n));
            ASSERT_TRUE(bn_set_words(b.get(), bw.data(), n));
            ASSERT_TRUE(BN_nnmod(a.get(), a.get(), m.get(), ctx()));
            ASSERT_TRUE(BN_nnmod(b.get(), b.get(), m.get(), ctx()));
            // The reduction may leave fewer than n words in use. bn_mul_mont below is handed the
            // bare word arrays with the count n, so both operands are brought back to exactly n
            // words first.
            ASSERT_TRUE(bn_set_top_fixed(a.get(), n));
            ASSERT_TRUE(bn_set_top_fixed(b.get(), n));
            // The generic path: a product and the word reduction.
            Bn t = new_bn(), want = new_bn();
            ASSERT_TRUE(bn_mul_fixed_top(t.get(), a.get(), b.get(), ctx()));
            ASSERT_TRUE(bn_from_montgomery_word(want.get(), t.get(), mont.get()));
            Words r(static_cast<size_t>(n));
            // n < 4 takes no routine; 33 and 34 none either.
            bool selected = bn_mul_mont(r.data(), a->d, b->d, m->d, mont->n0, n) != 0;
            // The selection is narrower than the routines themselves: the one-word routine accepts
            // 1 to 3 words when called directly, but bn_mul_mont declines them.
            EXPECT_EQ(selected, n >= 4 && (n % 4 == 0 || n < 32)) << "n=" << n;
            if (selected) {
                // All n words are compared, leading zeros included, so want must not be trimmed
                // before this point.
                EXPECT_TRUE(std::equal(r.begin(), r.end(), want->d)) << "n=" << n;
            }
            // And the public product agrees, trimmed or not.
            Bn prod = new_bn();
            ASSERT_TRUE(BN_mod_mul_montgomery(prod.get(), a.get(), b.get(), mont.get(), ctx()));
            // BN_cmp is meant for numbers in normal form, so the leading zero words of the
            // fixed-length result are dropped first.
            bn_correct_top(want.get());
            EXPECT_EQ(BN_cmp(prod.get(), want.get()), 0) << "n=" << n;
            // After trimming, the operands can have fewer words than the modulus, and the product
            // must still come out the same.
            bn_correct_top(a.get());
            bn_correct_top(b.get());
            ASSERT_TRUE(BN_mod_mul_montgomery(prod.get(), a.get(), b.get(), mont.get(), ctx()));
            EXPECT_EQ(BN_cmp(prod.get(), want.get()), 0) << "trimmed, n=" << n;
        }
    }
}

}  // namespace
}  // namespace bn_test
