// Differential tests against GMP (host build only): many random operands of
// shapes that stress the word routines, the Karatsuba boundaries and the
// exponentiation methods.  The seed of each run is printed.
#include "test/crypto/bn/bn_helpers.h"

#include <gmp.h>

#include <cstring>
#include <random>

namespace bn_test {
namespace {

// Owns one GMP integer and converts to and from BIGNUM through hex text, so the two libraries
// share no knowledge of each other's word layout. Results are compared as strings in the form
// hex_of() gives.
class Mpz {
  public:
    Mpz() { mpz_init(v_); }
    // Delegating to the default constructor initialises the integer first, as mpz_set_str
    // requires.
    explicit Mpz(const BIGNUM *b) : Mpz() { set(b); }
    ~Mpz() { mpz_clear(v_); }
    // An mpz_t holds a pointer to its digits; a memberwise copy would make two destructors clear
    // the same memory.
    Mpz(const Mpz &) = delete;
    Mpz &operator=(const Mpz &) = delete;
    mpz_ptr get() { return v_; }
    void set(const BIGNUM *b) {
        std::string h = hex_of(b);
        mpz_set_str(v_, h.c_str(), 16);
    }
    std::string hex() const {
        // With a null buffer GMP allocates the string through its own allocator, so it has to go
        // back through the matching free function. That function also wants the size, the text
        // plus its terminating zero.
        char *s = mpz_get_str(nullptr, 16, v_);
        std::string out(s);
        void (*freefn)(void *, size_t);
        mp_get_memory_functions(nullptr, nullptr, &freefn);
        freefn(s, out.size() + 1);
        for (char &c : out) {
            // GMP writes base 16 in lower case, so 243 arrives as "f3" and becomes "F3"; a minus
            // sign passes unchanged. The cast avoids handing toupper a negative value.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return out;
    }

  private:
    mpz_t v_;
};

// Supplies the tests with operands drawn from one generator, with BIGNUM results checked against
// GMP on the same values. The seed is new for each test and is printed and repeated in many of the
// failure messages, so a failing sequence can be reproduced by seeding the generator with it.
class GmpTest : public BnTest {
  protected:
    void SetUp() override {
        BnTest::SetUp();
        seed_ = std::random_device{}();
        rng_.seed(seed_);
        std::printf("GMP differential seed %u\n", seed_);
    }

    // A number of `words` words: random, all ones, a single top bit, or
    // ones with a random hole; negative one time in four when allowed.
    Bn operand(int words, bool allow_neg = true) {
        Bn b = new_bn();
        // Zero words means the number zero. Returning early also keeps w.back() below from
        // reaching into an empty vector.
        if (words == 0) {
            return b;
        }
        std::vector<BN_ULONG> w(static_cast<size_t>(words));
        // The default branch takes two of the five values, so fully random numbers come up twice
        // as often as any special shape.
        switch (rng_() % 5) {
        case 0:
            for (auto &x : w) {
                x = 0xFFFFFFFF;
            }
            break;
        case 1:
            // The other words stay zero; for two words this is 2^63.
            w.back() = 0x80000000;
            break;
        case 2:
            for (auto &x : w) {
                x = 0xFFFFFFFF;
            }
            // The flipped word may be the top one and may become zero; setting its lowest bit
            // afterwards keeps the number at the full word count.
            w[rng_() % w.size()] ^= static_cast<BN_ULONG>(rng_());
            w.back() |= 1;
            break;
        default:
            for (auto &x : w) {
                x = static_cast<BN_ULONG>(rng_());
            }
            // Sets one random bit of the top word, so that word cannot be zero and the operand has
            // exactly the requested length.
            w.back() |= 0x80000000u >> (rng_() % 32);
            break;
        }
        // The least significant word comes first. The check is an EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(bn_set_words(b.get(), w.data(), words));
        if (allow_neg && rng_() % 4 == 0) {
            BN_set_negative(b.get(), 1);
        }
        return b;
    }

    int pick(std::initializer_list<int> options) {
        std::vector<int> v(options);
        return v[rng_() % v.size()];
    }

    unsigned seed_ = 0;
    std::mt19937 rng_;
};

TEST_F(GmpTest, ProductsAndSquaresAcrossTheRoutineBoundaries) {
    Mpz ga, gb, gr;
    for (int i = 0; i < 400; ++i) {
        // The sizes cluster around 8, 16, 32 and 64 words, one below and one above, where a change
        // of routine is most likely to go wrong.
        int wa = pick({1, 4, 7, 8, 9, 15, 16, 17, 18, 24, 31, 32, 33, 47, 64, 65, 100, 128});
        // Equal lengths are listed twice to make them more frequent, and lengths one apart
        // exercise slightly unbalanced products.
        int wb = pick({wa, wa, wa + 1, wa - 1, 1, 8, 16, 33});
        // A one-word first operand makes wa - 1 zero; the second operand is kept at one word or
        // more.
        if (wb <= 0) {
            wb = 1;
        }
        Bn a = operand(wa), b = operand(wb), r = new_bn();
        ga.set(a.get());
        gb.set(b.get());
        ASSERT_TRUE(BN_mul(r.get(), a.get(), b.get(), ctx()));
        mpz_mul(gr.get(), ga.get(), gb.get());
        ASSERT_EQ(hex_of(r.get()), gr.hex()) << wa << "x" << wb << " words, seed " << seed_;
        ASSERT_TRUE(BN_sqr(r.get(), a.get(), ctx()));
        mpz_mul(gr.get(), ga.get(), ga.get());
        ASSERT_EQ(hex_of(r.get()), gr.hex()) << wa << " words squared, seed " << seed_;
    }
}

TEST_F(GmpTest, DivisionAndReduction) {
    Mpz ga, gb, gq, gr;
    for (int i = 0; i < 400; ++i) {
        int wb = pick({1, 2, 3, 8, 16, 17, 33, 64});
        // An offset of -1 makes the dividend shorter than the divisor, and zero when the divisor
        // has one word. The divisor itself is never zero, since an operand of one word or more has
        // a nonzero top word.
        int wa = wb + pick({-1, 0, 0, 1, 2, 5, 40});
        if (wa < 0) {
            wa = 0;
        }
        Bn a = operand(wa), b = operand(wb), q = new_bn(), r = new_bn();
        ga.set(a.get());
        gb.set(b.get());
        ASSERT_TRUE(BN_div(q.get(), r.get(), a.get(), b.get(), ctx()));
        // Both libraries truncate toward zero here, so the remainder has the sign of the dividend:
        // -7 by 2 gives -3 and -1.
        mpz_tdiv_qr(gq.get(), gr.get(), ga.get(), gb.get());
        ASSERT_EQ(hex_of(q.get()), gq.hex()) << "seed " << seed_;
        ASSERT_EQ(hex_of(r.get()), gr.hex()) << "seed " << seed_;
        ASSERT_TRUE(BN_nnmod(r.get(), a.get(), b.get(), ctx()));
        // mpz_mod ignores the divisor's sign and never returns a negative value, which matches
        // BN_nnmod: -7 mod 2 is 1.
        mpz_mod(gr.get(), ga.get(), gb.get());
        ASSERT_EQ(hex_of(r.get()), gr.hex()) << "seed " << seed_;
    }
}

TEST_F(GmpTest, ExponentiationMethodsAgree) {
    Mpz ga, gp, gm, gr;
    for (int i = 0; i < 60; ++i) {
        int wm = pick({1, 2, 3, 4, 5, 7, 8, 12, 16, 31, 32, 33, 34, 48});
        Bn m = operand(wm, false);
        // Three rounds in four have an odd modulus, because the Montgomery methods can run only on
        // those.
        bool odd = i % 4 != 0;
        if (odd) {
            BN_set_bit(m.get(), 0);
        } else {
            BN_clear_bit(m.get(), 0);
            // Clearing the lowest bit turns a modulus of 1 into 0, which cannot be a modulus; 2
            // takes its place.
            if (BN_is_zero(m.get())) {
                BN_set_word(m.get(), 2);
            }
        }
        // The base may be negative and up to three times as long as the modulus, so the methods
        // must reduce it themselves. The exponent below is never negative.
        Bn a = operand(pick({wm, wm + 1, 1, 3 * wm}));
        Bn p = operand(pick({1, 2, 3, wm}), false);
        ga.set(a.get());
        gp.set(p.get());
        gm.set(m.get());
        mpz_powm(gr.get(), ga.get(), gp.get(), gm.get());
        std::string want = gr.hex();
        Bn r = new_bn();
        ASSERT_TRUE(BN_mod_exp(r.get(), a.get(), p.get(), m.get(), ctx()));
        ASSERT_EQ(hex_of(r.get()), want) << "BN_mod_exp, seed " << seed_;
        ASSERT_TRUE(BN_mod_exp_recp(r.get(), a.get(), p.get(), m.get(), ctx()));
        ASSERT_EQ(hex_of(r.get()), want) << "recp, seed " << seed_;
        ASSERT_TRUE(BN_mod_exp_simple(r.get(), a.get(), p.get(), m.get(), ctx()));
        ASSERT_EQ(hex_of(r.get()), want) << "simple, seed " << seed_;
        if (odd) {
            ASSERT_TRUE(BN_mod_exp_mont(r.get(), a.get(), p.get(), m.get(), ctx(), nullptr));
            ASSERT_EQ(hex_of(r.get()), want) << "mont, seed " << seed_;
            ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), ctx(), nullptr));
            ASSERT_EQ(hex_of(r.get()), want) << "consttime, seed " << seed_;
            // A flagged modulus: the products outside the word routines
            // take the schoolbook path.
            Bn mc(BN_dup(m.get()));
            BN_set_flags(mc.get(), BN_FLG_CONSTTIME);
            ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), mc.get(), ctx(), nullptr));
            ASSERT_EQ(hex_of(r.get()), want) << "consttime, flagged modulus, seed " << seed_;
            Bn a2 = operand(wm), p2 = operand(2, false);
            Mpz g2, gp2, t;
            g2.set(a2.get());
            gp2.set(p2.get());
            mpz_powm(t.get(), g2.get(), gp2.get(), gm.get());
            // gr still holds a^p mod m from above, so multiplying it by the second power and
            // reducing gives the expected double exponentiation.
            mpz_mul(t.get(), t.get(), gr.get());
            mpz_mod(t.get(), t.get(), gm.get());
            ASSERT_TRUE(BN_mod_exp2_mont(r.get(), a.get(), p.get(), a2.get(), p2.get(), m.get(), ctx(), nullptr));
            ASSERT_EQ(hex_of(r.get()), t.hex()) << "exp2, seed " << seed_;
        }
    }
}

TEST_F(GmpTest, GcdInverseAndSquareRoots) {
    Mpz ga, gb, gr;
    for (int i = 0; i < 150; ++i) {
        Bn a = operand(pick({1, 2, 5, 17, 70})), b = operand(pick({1, 3, 17, 70}));
        // The factor has two words with a nonzero top word, so it is greater than 1. Every third
        // round therefore has no inverse and exercises the failure path.
        if (i % 3 == 0) {
            // A shared factor.
            Bn f = operand(2, false);
            ASSERT_TRUE(BN_mul(a.get(), a.get(), f.get(), ctx()));
            ASSERT_TRUE(BN_mul(b.get(), b.get(), f.get(), ctx()));
        }
        // The GMP copies are taken only now, after the shared factor has been multiplied in.
        ga.set(a.get());
        gb.set(b.get());
        Bn r = new_bn();
        ASSERT_TRUE(BN_gcd(r.get(), a.get(), b.get(), ctx()));
        mpz_gcd(gr.get(), ga.get(), gb.get());
        ASSERT_EQ(hex_of(r.get()), gr.hex()) << "gcd, seed " << seed_;
        // A modulus of 1 or -1 counts as having no inverse on the BIGNUM side, whatever GMP
        // returns for it.
        bool has_inverse = mpz_invert(gr.get(), ga.get(), gb.get()) != 0 && !BN_abs_is_word(b.get(), 1);
        mpz_mod(gr.get(), gr.get(), gb.get());  // GMP's inverse is in [0, |b|)
        // The variable-time methods, then the constant-time one with a, b
        // or both flagged.
        for (int flagged = 0; flagged < 2; ++flagged) {
            Bn fa(BN_dup(a.get())), fb(BN_dup(b.get()));
            if (flagged != 0) {
                // The remainder of i by 3 selects the flags: 0 marks a, 1 marks b, 2 marks both.
                // They go on fresh duplicates, so the unflagged pass and the original operands are
                // not affected.
                BN_set_flags((i % 3 != 1 ? fa : fb).get(), BN_FLG_CONSTTIME);
                if (i % 3 == 2) {
                    BN_set_flags(fb.get(), BN_FLG_CONSTTIME);
                }
            }
            BIGNUM *inv = BN_mod_inverse(r.get(), fa.get(), fb.get(), ctx());
            ASSERT_EQ(inv != nullptr, has_inverse) << "flagged " << flagged << ", seed " << seed_;
            if (has_inverse) {
                ASSERT_EQ(hex_of(r.get()), gr.hex()) << "inverse, flagged " << flagged << ", seed " << seed_;
            } else {
                expect_error(ERR_LIB_BN, BN_R_NO_INVERSE);
            }
        }
    }
    // Square roots modulo random primes of every shape of p - 1.
    for (int i = 0; i < 40; ++i) {
        Bn p = operand(pick({1, 2, 4, 8}), false);
        BN_set_bit(p.get(), 0);
        Mpz gp(p.get());
        // Moves on to the next prime above the random starting value, so the prime can be one word
        // longer than the operand.
        mpz_nextprime(gp.get(), gp.get());
        std::string ph = gp.hex();
        Bn pp = hex(ph);
        Bn x = operand(2, false), sq = new_bn(), r = new_bn();
        // Squaring a random number guarantees that a root exists, so a null result below is a real
        // failure.
        ASSERT_TRUE(BN_mod_sqr(sq.get(), x.get(), pp.get(), ctx()));
        ASSERT_NE(BN_mod_sqrt(r.get(), sq.get(), pp.get(), ctx()), nullptr) << ph;
        Bn back = new_bn();
        // Squaring the root again accepts either of the two roots, without needing to know which
        // one the routine returns.
        ASSERT_TRUE(BN_mod_sqr(back.get(), r.get(), pp.get(), ctx()));
        ASSERT_EQ(BN_cmp(back.get(), sq.get()), 0) << ph;
    }
}

TEST_F(GmpTest, TextConversionsRoundTrip) {
    for (int i = 0; i < 100; ++i) {
        Bn a = operand(pick({1, 2, 9, 33}));
        Mpz ga(a.get());
        // Each string belongs to the library that made it and is released below with that
        // library's own function.
        char *dec = BN_bn2dec(a.get());
        char *gdec = mpz_get_str(nullptr, 10, ga.get());
        ASSERT_STREQ(dec, gdec);
        void (*freefn)(void *, size_t);
        mp_get_memory_functions(nullptr, nullptr, &freefn);
        freefn(gdec, std::strlen(gdec) + 1);
        BIGNUM *back = nullptr;
        // BN_dec2bn returns the number of characters it read, so the comparison shows that the
        // whole text was taken, minus sign included. The null pointer makes it allocate the
        // number, which is freed here.
        ASSERT_EQ(BN_dec2bn(&back, dec), static_cast<int>(std::strlen(dec)));
        ASSERT_EQ(BN_cmp(back, a.get()), 0);
        BN_free(back);
        CRYPTO_mem_release(dec, __FILE__, __LINE__);
    }
}

// Every built-in MODP prime is a safe prime (GMP's own primality test).
TEST_F(GmpTest, ModpPrimesAreSafePrimes) {
    for (auto get :
         {BN_get_rfc2409_prime_768, BN_get_rfc2409_prime_1024, BN_get_rfc3526_prime_1536, BN_get_rfc3526_prime_2048,
          BN_get_rfc3526_prime_3072, BN_get_rfc3526_prime_4096, BN_get_rfc3526_prime_6144, BN_get_rfc3526_prime_8192}) {
        // A null argument makes the getter allocate a new number, which the holder then frees.
        Bn p(get(nullptr));
        Mpz gp(p.get()), gq;
        // p is odd, so shifting right by one gives (p - 1) / 2, as 23 gives 11. A safe prime needs
        // this half to be prime too.
        mpz_fdiv_q_2exp(gq.get(), gp.get(), 1);
        // GMP returns 0 only for a number it has shown to be composite. EXPECT lets the remaining
        // primes be tested after a failure, and the bit count tells which one failed.
        EXPECT_NE(mpz_probab_prime_p(gp.get(), 10), 0) << BN_num_bits(p.get());
        EXPECT_NE(mpz_probab_prime_p(gq.get(), 10), 0) << BN_num_bits(p.get());
    }
}

}  // namespace
}  // namespace bn_test
