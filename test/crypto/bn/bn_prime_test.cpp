// GCD and inverses, primality testing, prime generation and the RSA prime
// derivation of FIPS 186-5 (against the NIST ACVP key-generation vectors).
#include "test/crypto/bn/bn_helpers.h"

#include "test/support/json.h"

namespace bn_test {
namespace {

class BnPrime : public BnTest {};
class BnPrimeLive : public BnLiveTest {};

TEST_F(BnPrime, GcdEdgeCases) {
    const struct {
        const char *a, *b, *gcd;
    } rows[] = {{"0", "-12", "12"},
                {"-12", "0", "12"},
                {"0", "0", "0"},
                {"-C", "12", "6"},
                {"100000000000", "400", "400"},
                {"1", "FFFFFFFFFFFFFFFFFFFF", "1"},
                {"FFFFFFFFFFFFFFFF", "FFFFFFFF", "FFFFFFFF"},
                {"25", "25", "25"}};
    for (auto r : rows) {
        Bn g = new_bn();
        ASSERT_TRUE(BN_gcd(g.get(), hex(r.a).get(), hex(r.b).get(), ctx()));
        EXPECT_EQ(hex_of(g.get()), r.gcd) << r.a << ", " << r.b;
    }
}

TEST_F(BnPrime, InversesByEveryMethod) {
    Bn big = new_bn();  // an odd modulus above 2048 bits: the general method
    ASSERT_TRUE(BN_set_bit(big.get(), 2100));
    ASSERT_TRUE(BN_add_word(big.get(), 1));
    const struct {
        const char *a, *n, *inv;
        bool consttime;
    } rows[] = {
        {"3", "B", "4", false}, {"3", "B", "4", true},   {"3", "A", "7", false}, {"-3", "B", "7", false},
        {"E", "B", "4", false}, {"3", "-B", "4", false}, {"3", "A", "7", true},  {"1", "2", "1", false},
    };
    for (auto r : rows) {
        Bn a = hex(r.a), n = hex(r.n);
        if (r.consttime) {
            BN_set_flags(a.get(), BN_FLG_CONSTTIME);
        }
        Bn inv(BN_mod_inverse(nullptr, a.get(), n.get(), ctx()));
        ASSERT_NE(inv, nullptr) << r.a << " mod " << r.n;
        EXPECT_EQ(hex_of(inv.get()), r.inv) << r.a << " mod " << r.n;
    }
    Bn a = hex("123456789ABCDEF"), inv = new_bn(), check = new_bn();
    ASSERT_NE(BN_mod_inverse(inv.get(), a.get(), big.get(), nullptr), nullptr);  // its own context
    ASSERT_TRUE(BN_mod_mul(check.get(), inv.get(), a.get(), big.get(), ctx()));
    EXPECT_TRUE(BN_is_one(check.get()));
    for (const char *n : {"1", "-1", "0", "C"}) {
        EXPECT_EQ(BN_mod_inverse(inv.get(), hex("6").get(), hex(n).get(), ctx()), nullptr) << n;
        expect_error(ERR_LIB_BN, BN_R_NO_INVERSE);
    }
    EXPECT_EQ(BN_mod_inverse(nullptr, new_bn().get(), hex("B").get(), ctx()), nullptr);
    expect_error(ERR_LIB_BN, BN_R_NO_INVERSE);
    int noinv = -1;
    EXPECT_EQ(int_bn_mod_inverse(inv.get(), hex("4").get(), hex("6").get(), ctx(), &noinv), nullptr);
    EXPECT_EQ(noinv, 1);
    expect_no_error();  // the worker itself raises nothing for a missing inverse
}

// The constant-time inverse (either operand flagged) at its edges: zero,
// one, n - 1, bases at or above n and wider than n, negative bases, odd
// and even moduli of one and of several words, a power of two, moduli of
// 1 and 2, and shared factors (both even, a common odd factor); inverses
// from Python's integers.  Results come back in normal form.
TEST_F(BnPrime, ConstantTimeInverseAtTheEdges) {
    const struct {
        const char *a, *n, *inv;  // inv null: no inverse
    } rows[] = {
        {"0", "B", nullptr},
        {"1", "A69E0D37F2A74DE452E6B439", "1"},
        {"A69E0D37F2A74DE452E6B438", "A69E0D37F2A74DE452E6B439", "A69E0D37F2A74DE452E6B438"},
        {"A69E0D37F2A74DE452E6B43E", "A69E0D37F2A74DE452E6B439", nullptr},
        {"1600A35A099950D836F675CC81E74EF5E8E25D940ED904759531985D5D9DC9F81818E811", "A69E0D37F2A74DE452E6B439",
         "125D4C040A2797C46C37B1B"},
        {"-47882E6B0D549B6F03675A", "A69E0D37F2A74DE452E6B439", "4C3F4F54E1BA64E8C41676F0"},
        {"3", "A", "7"},
        {"10001", "928B2F330C5C7FD0A6A3A4506513270C", "7B21DE2FFB940185B56F4CD28C8B3245"},
        {"3656A5138D116ECE1738F7D93D9C1725", "928B2F330C5C7FD0A6A3A4506513270C", "7C2EBDCD0A72EA2E714B5636D819B6B5"},
        {"6", "928B2F330C5C7FD0A6A3A4506513270C", nullptr},
        {"1681CDA7A3F2BAB09", "1F3DA27A7D7F5E9ACF8B41CAB", nullptr},
        {"5", "1", nullptr},
        {"3", "2", "1"},
        {"A139263059F28C105D1FB17C2390C192CFD3AC94AF0F21DDB7", "1000000000000000000000000", "6448787CDA256B9C81849007"},
        {"1", "928B2F330C5C7FD0A6A3A4506513270C", "1"},
        {"3", "-B", "4"},
    };
    for (const auto &r : rows) {
        for (int flagged : {1, 2, 3}) {  // a, n, both
            Bn a = hex(r.a), n = hex(r.n);
            if ((flagged & 1) != 0) {
                BN_set_flags(a.get(), BN_FLG_CONSTTIME);
            }
            if ((flagged & 2) != 0) {
                BN_set_flags(n.get(), BN_FLG_CONSTTIME);
            }
            SCOPED_TRACE(std::string(r.a) + " mod " + r.n + ", flags " + std::to_string(flagged));
            Bn inv = word(77);
            BIGNUM *got = BN_mod_inverse(inv.get(), a.get(), n.get(), ctx());
            if (r.inv == nullptr) {
                EXPECT_EQ(got, nullptr);
                expect_error(ERR_LIB_BN, BN_R_NO_INVERSE);
                continue;
            }
            ASSERT_EQ(got, inv.get());
            EXPECT_EQ(hex_of(inv.get()), r.inv);
            EXPECT_NE(inv->d[inv->top - 1], 0u);  // normal form
            Bn fresh(BN_mod_inverse(nullptr, a.get(), n.get(), ctx()));
            ASSERT_NE(fresh, nullptr);
            EXPECT_EQ(hex_of(fresh.get()), r.inv);
        }
    }
    // The worker reports a missing inverse without raising it, also for a
    // modulus of one.
    for (const char *n : {"6", "1"}) {
        Bn a = hex("4"), inv = new_bn();
        BN_set_flags(a.get(), BN_FLG_CONSTTIME);
        int noinv = -1;
        EXPECT_EQ(int_bn_mod_inverse(inv.get(), a.get(), hex(n).get(), ctx(), &noinv), nullptr);
        EXPECT_EQ(noinv, 1) << n;
        expect_no_error();
    }
}

TEST_F(BnPrime, CoprimalityLeavesNoErrorAndFlagsTheFirstNumber) {
    Bn six = word(6);
    EXPECT_EQ(BN_are_coprime(six.get(), word(35).get(), ctx()), 1);
    EXPECT_NE(BN_get_flags(six.get(), BN_FLG_CONSTTIME), 0);
    EXPECT_EQ(BN_are_coprime(six.get(), word(21).get(), ctx()), 0);
    expect_no_error();
    EXPECT_NE(BN_get_flags(six.get(), BN_FLG_CONSTTIME), 0);
}

TEST_F(BnPrime, TrialDivisionThenMillerRabin) {
    // Small values and the table primes themselves.
    for (int v : {2, 3, 5, 7, 311, 719, 17863}) {
        EXPECT_EQ(bn_is_prime_int(word(static_cast<BN_ULONG>(v)).get(), 0, ctx(), 1, nullptr), 1) << v;
    }
    for (int v : {0, 1, 4, 9, 15, 561, 17861}) {
        EXPECT_EQ(bn_is_prime_int(word(static_cast<BN_ULONG>(v)).get(), 0, ctx(), 1, nullptr), 0) << v;
    }
    EXPECT_EQ(bn_is_prime_int(hex("-7").get(), 0, ctx(), 1, nullptr), 0);
    EXPECT_EQ(bn_is_prime_int(word(5).get(), 0, ctx(), 0, nullptr), 1);
    // 17863^2 passes trial division at 29 bits and falls to Miller-Rabin.
    Bn sq = word(17863);
    ASSERT_TRUE(BN_sqr(sq.get(), sq.get(), ctx()));
    EXPECT_EQ(BN_num_bits(sq.get()), 29);
    EXPECT_EQ(bn_is_prime_int(sq.get(), 0, ctx(), 1, nullptr), 0);
    EXPECT_EQ(BN_check_prime(sq.get(), nullptr, nullptr), 0);
}

TEST_F(BnPrime, MillerRabinOnPrimesAndStrongPseudoprimes) {
    // Primes: Mersenne primes, a NIST prime, 2^255 - 19 and the MODP primes.
    Bn m127 = new_bn(), m521 = new_bn(), c25519 = new_bn();
    ASSERT_TRUE(BN_set_bit(m127.get(), 127) && BN_sub_word(m127.get(), 1));
    ASSERT_TRUE(BN_set_bit(m521.get(), 521) && BN_sub_word(m521.get(), 1));
    ASSERT_TRUE(BN_set_bit(c25519.get(), 255) && BN_sub_word(c25519.get(), 19));
    Bn modp(BN_get_rfc3526_prime_1536(nullptr));
    for (const BIGNUM *p : std::initializer_list<const BIGNUM *>{m127.get(), m521.get(), c25519.get(),
                                                                 BN_get0_nist_prime_384(), modp.get()}) {
        int status = -1;
        ASSERT_TRUE(kvrl_bn_miller_rabin_is_prime(p, 5, ctx(), nullptr, 1, &status));
        EXPECT_EQ(status, BN_PRIMETEST_PROBABLY_PRIME) << hex_of(p);
    }
    EXPECT_EQ(BN_check_prime(c25519.get(), ctx(), nullptr), 1);
    // Strong pseudoprimes to the first prime bases and Carmichael numbers:
    // random witnesses catch them.
    for (const char *w : {"7FF",                                  // 2047, base 2
                          "BFA17DC7",                             // 3215031751, bases 2..7
                          "351591274F9AF9FB",                     // 3825123056546413051, bases 2..23
                          "437AE92817F9FC85B7E5",                 // 318665857834031151167461, bases 2..37
                          "2BE6951ADC5B22410A5FD",                // 3317044064679887385961981, bases 2..41
                          "231", "A051", "C97B1", "13251481"}) {  // 561, 41041, 825265, 321197185
        Bn n = hex(w);
        int status = -1;
        ASSERT_TRUE(kvrl_bn_miller_rabin_is_prime(n.get(), 0, ctx(), nullptr, 0, &status)) << w;
        EXPECT_EQ(status, BN_PRIMETEST_COMPOSITE) << w;
        EXPECT_EQ(BN_check_prime(n.get(), ctx(), nullptr), 0) << w;
    }
    // The enhanced form: a prime power has a factor; a product of two
    // distinct primes is not a prime power (or shows a factor).
    Bn pp = new_bn(), pq = new_bn();
    ASSERT_TRUE(BN_sqr(pp.get(), m127.get(), ctx()));
    ASSERT_TRUE(BN_mul(pq.get(), m127.get(), c25519.get(), ctx()));
    int status = -1;
    ASSERT_TRUE(kvrl_bn_miller_rabin_is_prime(pp.get(), 3, ctx(), nullptr, 1, &status));
    EXPECT_EQ(status, BN_PRIMETEST_COMPOSITE_WITH_FACTOR);
    ASSERT_TRUE(kvrl_bn_miller_rabin_is_prime(pq.get(), 3, ctx(), nullptr, 1, &status));
    EXPECT_TRUE(status == BN_PRIMETEST_COMPOSITE_NOT_POWER_OF_PRIME || status == BN_PRIMETEST_COMPOSITE_WITH_FACTOR);
    // Even numbers and numbers up to 3 give no status.
    EXPECT_EQ(kvrl_bn_miller_rabin_is_prime(word(10).get(), 1, ctx(), nullptr, 0, &status), 0);
    EXPECT_EQ(kvrl_bn_miller_rabin_is_prime(word(3).get(), 1, ctx(), nullptr, 0, &status), 0);
}

// 2^k + c as a number.
Bn power_plus(int k, int c) {
    Bn n = new_bn();
    EXPECT_TRUE(BN_set_bit(n.get(), k));
    EXPECT_TRUE(c >= 0 ? BN_add_word(n.get(), static_cast<BN_ULONG>(c))
                       : BN_sub_word(n.get(), static_cast<BN_ULONG>(-c)));
    return n;
}

// The check of a search's candidates (trial division, then Miller-Rabin
// with the rounds asked for): primes of several word counts pass;
// composites that are base-2 pseudoprimes (Carmichael numbers and Fermat
// numbers) and ordinary composites without small factors fail.
TEST_F(BnPrime, GeneratedPrimeCheckOnPrimesAndPseudoprimes) {
    Bn modp1536(BN_get_rfc3526_prime_1536(nullptr));
    struct Case {
        Bn n;
        int prime;  // what the generated-prime check says
        bool pseudoprime;
    };
    Case cases[] = {
        {power_plus(127, -1), 1, false},  // 4 words, top word not full
        {power_plus(255, -19), 1, false},
        {Bn(BN_dup(BN_get0_nist_prime_384())), 1, false},
        {power_plus(521, -1), 1, false},  // 17 words
        {power_plus(607, -1), 1, false},
        {Bn(BN_dup(modp1536.get())), 1, false},
        {power_plus(89, -1), 1, false},  // 3 words
        // Base-2 pseudoprimes: (6k+1)(12k+1)(18k+1) with the three prime,
        // 2^128 + 1, 2^256 + 1 and 2^512 + 1.
        {hex("14400010EA6EC4B5CD8B14EB04D64F39"), 0, true},
        {hex("1440000000000002AD6EC0000000001E35A0A500000000719DC3A339"), 0, true},
        {hex("144000000000000000000000000000000063C3C6C000000000000000000000000000A3D5E240D5000000000000000000000000"
             "59AF3D9C911FD9"),
         0, true},
        {power_plus(128, 1), 0, true},
        {power_plus(256, 1), 0, true},
        {power_plus(512, 1), 0, true},
        // Ordinary composites without small factors.
        {Bn(), 0, false},
        {Bn(), 0, false},
    };
    Bn m127 = power_plus(127, -1), m521 = power_plus(521, -1);
    cases[13].n = new_bn();
    ASSERT_TRUE(BN_mul(cases[13].n.get(), m127.get(), m521.get(), ctx()));
    cases[14].n = new_bn();
    ASSERT_TRUE(BN_mul(cases[14].n.get(), m127.get(), modp1536.get(), ctx()));
    Bn two = word(2), nm1 = new_bn(), r = new_bn();
    for (const Case &c : cases) {
        ASSERT_NE(c.n, nullptr);
        const std::string name = hex_of(c.n.get()).substr(0, 24);
        if (c.pseudoprime) {
            // The pseudoprimes really are ones to base 2.
            ASSERT_TRUE(BN_copy(nm1.get(), c.n.get()) && BN_sub_word(nm1.get(), 1));
            ASSERT_TRUE(BN_mod_exp(r.get(), two.get(), nm1.get(), c.n.get(), ctx()));
            ASSERT_TRUE(BN_is_one(r.get())) << name;
        }
        // Every candidate without a small factor goes to Miller-Rabin, whose
        // first round draws its witness from the private generator.
        const size_t before = Sources::private_bytes();
        EXPECT_EQ(kvrl_bn_check_generated_prime(c.n.get(), 5, ctx(), nullptr), c.prime) << name;
        EXPECT_GT(Sources::private_bytes(), before) << name;
    }
}

TEST_F(BnPrime, NegativeRoundCountRunsTheMinimum) {
    // A negative count used to run no round and call anything prime.
    Bn n = hex("BFA17DC7");
    size_t before = Sources::private_bytes();
    int status = -1;
    ASSERT_TRUE(kvrl_bn_miller_rabin_is_prime(n.get(), -1, ctx(), nullptr, 0, &status));
    EXPECT_EQ(status, BN_PRIMETEST_COMPOSITE);
    EXPECT_GT(Sources::private_bytes(), before);
    EXPECT_EQ(bn_is_prime_int(n.get(), -5, ctx(), 0, nullptr), 0);
    // A prime still passes all the minimum rounds.
    int rounds = 0;
    BN_GENCB *cb = BN_GENCB_new();
    BN_GENCB_set(
        cb,
        [](int a, int, BN_GENCB *g) -> int {
            *static_cast<int *>(BN_GENCB_get_arg(g)) += a == 1 ? 1 : 0;
            return 1;
        },
        &rounds);
    ASSERT_TRUE(kvrl_bn_miller_rabin_is_prime(hex("FFFFFFFB").get(), -3, ctx(), cb, 0, &status));
    EXPECT_EQ(status, BN_PRIMETEST_PROBABLY_PRIME);
    EXPECT_EQ(rounds, bn_mr_min_checks(32));
    BN_GENCB_free(cb);
}

TEST_F(BnPrimeLive, GeneratedPrimes) {
    Bn p = new_bn();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(BN_generate_prime_ex2(p.get(), 2, 0, nullptr, nullptr, nullptr, ctx()));
        EXPECT_EQ(BN_get_word(p.get()), 3u);
        ASSERT_TRUE(BN_generate_prime_ex2(p.get(), 3, 1, nullptr, nullptr, nullptr, ctx()));
        EXPECT_EQ(BN_get_word(p.get()), 7u);
    }
    for (int bits : {1, -1}) {
        EXPECT_EQ(BN_generate_prime_ex2(p.get(), bits, 0, nullptr, nullptr, nullptr, ctx()), 0);
        expect_error(ERR_LIB_BN, BN_R_BITS_TOO_SMALL);
    }
    for (int bits : {4, 5}) {
        EXPECT_EQ(BN_generate_prime_ex2(p.get(), bits, 1, nullptr, nullptr, nullptr, ctx()), 0);
        expect_error(ERR_LIB_BN, BN_R_BITS_TOO_SMALL);
    }
    for (int bits : {16, 31, 32, 64, 200, 512}) {
        ASSERT_TRUE(BN_generate_prime_ex2(p.get(), bits, 0, nullptr, nullptr, nullptr, ctx())) << bits;
        EXPECT_EQ(BN_num_bits(p.get()), bits);
        EXPECT_TRUE(BN_is_bit_set(p.get(), bits - 2)) << bits;
        EXPECT_EQ(BN_check_prime(p.get(), ctx(), nullptr), 1) << bits;
    }
    // Safe primes: (p - 1) / 2 is prime too.
    ASSERT_TRUE(BN_generate_prime_ex(p.get(), 64, 1, nullptr, nullptr, nullptr));
    Bn q = new_bn();
    ASSERT_TRUE(BN_rshift1(q.get(), p.get()));
    EXPECT_EQ(BN_num_bits(p.get()), 64);
    EXPECT_EQ(BN_check_prime(p.get(), ctx(), nullptr), 1);
    EXPECT_EQ(BN_check_prime(q.get(), ctx(), nullptr), 1);
    // Residue classes.
    Bn add = word(12), rem = word(11);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(BN_generate_prime_ex2(p.get(), 48, 0, add.get(), rem.get(), nullptr, ctx()));
        EXPECT_EQ(BN_mod_word(p.get(), 12), 11u);
        EXPECT_EQ(BN_check_prime(p.get(), ctx(), nullptr), 1);
    }
    // A class without primes (3 mod 24 for a safe prime, 4 mod 12) is
    // refused instead of searched for ever.
    Bn add24 = word(24), rem23 = word(23);
    EXPECT_EQ(BN_generate_prime_ex2(p.get(), 64, 1, add24.get(), nullptr, nullptr, ctx()), 0);
    expect_error(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(BN_generate_prime_ex2(p.get(), 64, 0, add.get(), word(4).get(), nullptr, ctx()), 0);
    expect_error(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
    ASSERT_TRUE(BN_generate_prime_ex2(p.get(), 64, 1, add24.get(), rem23.get(), nullptr, ctx()));
    EXPECT_EQ(BN_mod_word(p.get(), 24), 23u);
    ASSERT_TRUE(BN_rshift1(q.get(), p.get()));
    EXPECT_EQ(BN_check_prime(q.get(), ctx(), nullptr), 1);
}

TEST_F(BnPrime, ProgressCallbackStopsGeneration) {
    BN_GENCB *cb = BN_GENCB_new();
    BN_GENCB_set(
        cb, [](int a, int, BN_GENCB *) -> int { return a == 0 ? 0 : 1; }, nullptr);
    Bn p = new_bn();
    EXPECT_EQ(BN_generate_prime_ex2(p.get(), 64, 0, nullptr, nullptr, cb, ctx()), 0);
    expect_no_error();
    // A stop inside the test is a failure of the test (-1).
    BN_GENCB_set(
        cb, [](int a, int, BN_GENCB *) -> int { return a == 1 ? 0 : 1; }, nullptr);
    EXPECT_EQ(bn_is_prime_int(hex("FFFFFFFB").get(), 5, ctx(), 1, cb), -1);
    BN_GENCB_free(cb);
    // Without random bytes nothing is generated.
    Sources::fail_draws(true);
    EXPECT_EQ(BN_generate_prime_ex2(p.get(), 64, 0, nullptr, nullptr, nullptr, ctx()), 0);
    Sources::fail_draws(false);
    ERR_clear_all();
}

TEST_F(BnPrime, SmallFactorProduct) {
    const BIGNUM *f = kvrl_bn_get0_small_factors();
    EXPECT_EQ(BN_num_bits(f), 1037);
    EXPECT_EQ(f->top, 33);
    for (BN_ULONG p : {3u, 5u, 751u}) {
        EXPECT_EQ(BN_mod_word(f, p), 0u);
    }
    EXPECT_NE(BN_mod_word(f, 757), 0u);
    EXPECT_NE(BN_mod_word(f, 2), 0u);
}

// The progress calls of a search, in order.
struct Progress {
    std::vector<std::pair<int, int>> calls;
    BN_GENCB *cb = BN_GENCB_new();
    Progress() {
        BN_GENCB_set(
            cb,
            [](int a, int b, BN_GENCB *g) -> int {
                static_cast<Progress *>(BN_GENCB_get_arg(g))->calls.emplace_back(a, b);
                return 1;
            },
            this);
    }
    ~Progress() { BN_GENCB_free(cb); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
};

// The odd primes of the library's trial division for a number of the given
// length.
std::vector<BN_ULONG> trial_primes(int bits) {
    std::vector<BN_ULONG> out;
    const size_t want = static_cast<size_t>(calc_trial_divisions(bits) - 1);
    for (BN_ULONG c = 3; out.size() < want; c += 2) {
        bool prime = true;
        for (BN_ULONG q : out) {
            if (q * q > c) {
                break;
            }
            prime = prime && c % q != 0;
        }
        if (prime) {
            out.push_back(c);
        }
    }
    return out;
}

// FIPS 186-5 A.1.6 with the fixed inputs of the ACVP key-generation test
// (probable primes with probable auxiliary primes): p follows from xP1,
// xP2, xP and e.  Each prime of a 4096-bit key costs seconds of search, so
// one case runs: the one whose p is found soonest (tcId 11).  Along the way
// every candidate whose predecessor is coprime to e goes through the prime
// check: each one with no factor among the trial-division primes reaches
// the check's progress call (1, -1) right after its own (0, 2), and no
// other does.
TEST_F(BnPrime, RsaPrimesFromAuxiliaryPrimesMatchAcvp) {
    auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("acvp/RSA-KeyGen-FIPS186-5/internalProjection.json"));
    int done = 0;
    for (const auto &group : doc["testGroups"].array()) {
        if (group["randPQ"].str() != "probableWithProbableAux") {
            continue;
        }
        int nlen = static_cast<int>(group["modulo"].integer());
        for (const auto &t : group["tests"].array()) {
            if (t["tcId"].integer() != 11) {
                continue;
            }
            auto num = [&](const char *k) { return hex(t[k].str()); };
            Bn e = num("e");
            for (const char *prime : {"p"}) {
                std::string x = prime == std::string("p") ? "xP" : "xQ";
                Bn X = num(x.c_str()), X1 = num((x + "1").c_str()), X2 = num((x + "2").c_str());
                Bn got = new_bn(), Xout = new_bn(), p1 = new_bn(), p2 = new_bn();
                Progress progress;
                ASSERT_TRUE(kvrl_bn_rsa_fips186_5_gen_prob_primes(got.get(), Xout.get(), p1.get(), p2.get(), X.get(),
                                                                  X1.get(), X2.get(), nlen, e.get(), ctx(), progress.cb,
                                                                  0))
                    << "tcId " << t["tcId"].integer() << " " << prime;
                EXPECT_EQ(hex_of(got.get()), t[prime].str()) << "tcId " << t["tcId"].integer() << " " << prime;
                EXPECT_EQ(BN_cmp(Xout.get(), X.get()), 0);
                // p1 | p - 1 and p2 | p + 1.
                Bn r = new_bn(), pm = new_bn();
                ASSERT_TRUE(BN_copy(pm.get(), got.get()) && BN_sub_word(pm.get(), 1));
                ASSERT_TRUE(BN_nnmod(r.get(), pm.get(), p1.get(), ctx()));
                EXPECT_TRUE(BN_is_zero(r.get()));
                ASSERT_TRUE(BN_add_word(pm.get(), 2));
                ASSERT_TRUE(BN_nnmod(r.get(), pm.get(), p2.get(), ctx()));
                EXPECT_TRUE(BN_is_zero(r.get()));
                // The derivation's candidates come after the (2, i) that
                // ends the second auxiliary search; whether each reached
                // the check.
                std::vector<bool> checked;
                int aux_done = 0;
                for (size_t i = 0; i < progress.calls.size(); ++i) {
                    aux_done += progress.calls[i].first == 2 ? 1 : 0;
                    if (aux_done == 2 && progress.calls[i] == std::make_pair(0, 2)) {
                        checked.push_back(i + 1 < progress.calls.size() &&
                                          progress.calls[i + 1] == std::make_pair(1, -1));
                    }
                }
                ASSERT_GT(checked.size(), 1u);
                // The candidates, back from the prime found: p - k 2 p1 p2.
                Bn step = new_bn(), y(BN_dup(got.get())), g = new_bn();
                ASSERT_TRUE(BN_mul(step.get(), p1.get(), p2.get(), ctx()) && BN_lshift1(step.get(), step.get()));
                const std::vector<BN_ULONG> primes = trial_primes(nlen / 2);
                int reached = 0;
                for (size_t k = checked.size(); k-- > 0;) {
                    bool small_factor = false;
                    for (BN_ULONG q : primes) {
                        small_factor = small_factor || BN_mod_word(y.get(), q) == 0;
                    }
                    ASSERT_TRUE(BN_sub(pm.get(), y.get(), BN_value_one()) && BN_gcd(g.get(), pm.get(), e.get(), ctx()));
                    EXPECT_EQ(checked[k], !small_factor && BN_is_one(g.get())) << "candidate " << k;
                    reached += checked[k] ? 1 : 0;
                    ASSERT_TRUE(BN_sub(y.get(), y.get(), step.get()));
                }
                EXPECT_GT(reached, 1);
            }
            ++done;
        }
    }
    EXPECT_GT(done, 0);
}

// Each row of the length table: the auxiliary primes' length and their
// Miller-Rabin rounds (the progress calls (1, i) before the (2, i) that
// ends an auxiliary search), from starts that the derivation then leaves
// at once (a fixed Xp of all ones: 0 without an error).
TEST_F(BnPrime, AuxiliaryPrimesFollowTheModulusLength) {
    const struct {
        int nlen, aux_bits, aux_rounds;
    } rows[] = {{2048, 141, 38}, {3071, 141, 38}, {3072, 171, 41}, {4095, 171, 41}, {4096, 201, 44}, {8192, 201, 44}};
    for (const auto &row : rows) {
        Progress progress;
        Bn p = new_bn(), X = new_bn(), p1 = new_bn(), p2 = new_bn(), Xp = new_bn();
        ASSERT_TRUE(BN_set_bit(Xp.get(), row.nlen / 2) && BN_sub_word(Xp.get(), 1));
        EXPECT_EQ(kvrl_bn_rsa_fips186_5_gen_prob_primes(p.get(), X.get(), p1.get(), p2.get(), Xp.get(), nullptr,
                                                        nullptr, row.nlen, word(65537).get(), ctx(), progress.cb, 0),
                  0);
        expect_no_error();
        EXPECT_EQ(BN_num_bits(p1.get()), row.aux_bits) << row.nlen;
        EXPECT_EQ(BN_num_bits(p2.get()), row.aux_bits) << row.nlen;
        std::vector<int> rounds;
        int run = 0;
        for (const auto &c : progress.calls) {
            if (c.first == 1 && c.second >= 0) {
                ++run;
            } else if (c.first == 2) {
                rounds.push_back(run);
            } else if (c.first == 0) {
                run = 0;
            }
        }
        EXPECT_EQ(rounds, std::vector<int>(2, row.aux_rounds)) << row.nlen;
    }
}

TEST_F(BnPrime, RsaPrimeDerivationProperties) {
    Bn e = word(65537);
    Bn p = new_bn(), X = new_bn(), p1 = new_bn(), p2 = new_bn();
    for (int a : {0, 3}) {
        ASSERT_TRUE(kvrl_bn_rsa_fips186_5_gen_prob_primes(p.get(), X.get(), p1.get(), p2.get(), nullptr, nullptr,
                                                          nullptr, 2048, e.get(), ctx(), nullptr, a));
        EXPECT_EQ(BN_num_bits(p.get()), 1024);
        EXPECT_EQ(BN_num_bits(p1.get()), 141);
        EXPECT_EQ(BN_num_bits(p2.get()), 141);
        Bn base = new_bn();
        ASSERT_TRUE(BN_lshift(base.get(), &kvrl_bn_inv_sqrt_2, 1024 - 256));
        EXPECT_GE(BN_cmp(p.get(), base.get()), 0);
        Bn pm = new_bn(), r = new_bn(), t = new_bn();
        ASSERT_TRUE(BN_copy(pm.get(), p.get()) && BN_sub_word(pm.get(), 1));
        ASSERT_TRUE(BN_lshift1(t.get(), p1.get()));
        ASSERT_TRUE(BN_nnmod(r.get(), pm.get(), t.get(), ctx()));
        EXPECT_TRUE(BN_is_zero(r.get()));  // 2 p1 | p - 1
        ASSERT_TRUE(BN_gcd(r.get(), pm.get(), e.get(), ctx()));
        EXPECT_TRUE(BN_is_one(r.get()));
        ASSERT_TRUE(BN_add_word(pm.get(), 2));
        ASSERT_TRUE(BN_nnmod(r.get(), pm.get(), p2.get(), ctx()));
        EXPECT_TRUE(BN_is_zero(r.get()));  // p2 | p + 1
        if (a != 0) {
            EXPECT_EQ(BN_mod_word(p.get(), 8), static_cast<BN_ULONG>(a));
        }
        EXPECT_EQ(BN_check_prime(p.get(), ctx(), nullptr), 1);
    }
    // Too short a modulus: refused without an error.
    EXPECT_EQ(kvrl_bn_rsa_fips186_5_gen_prob_primes(p.get(), X.get(), nullptr, nullptr, nullptr, nullptr, nullptr, 2047,
                                                    e.get(), ctx(), nullptr, 0),
              0);
    expect_no_error();
}

TEST_F(BnPrime, AuxiliaryPrimeSearchRefusesAnEvenStart) {
    Bn p1 = new_bn();
    Bn even = hex("1000000000000000000000000000000000000");
    EXPECT_EQ(bn_rsa_fips186_5_find_aux_prob_prime(even.get(), p1.get(), ctx(), 38, nullptr), 0);
    expect_error(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
    ASSERT_TRUE(BN_add_word(even.get(), 1));
    ASSERT_TRUE(bn_rsa_fips186_5_find_aux_prob_prime(even.get(), p1.get(), ctx(), 38, nullptr));
    EXPECT_GE(BN_cmp(p1.get(), even.get()), 0);
    EXPECT_EQ(BN_check_prime(p1.get(), ctx(), nullptr), 1);
    // The first prime at or above the start: nothing prime in between.
    Bn c(BN_dup(even.get()));
    while (BN_cmp(c.get(), p1.get()) < 0) {
        EXPECT_EQ(BN_check_prime(c.get(), ctx(), nullptr), 0);
        ASSERT_TRUE(BN_add_word(c.get(), 2));
    }
    // A fixed start whose candidates leave the length: 0 without an error.
    Bn Y = new_bn(), X = new_bn(), Xin = new_bn();
    ASSERT_TRUE(BN_set_bit(Xin.get(), 1024) && BN_sub_word(Xin.get(), 1));
    Bn r1 = word(65537), r2 = word(257);
    EXPECT_EQ(kvrl_bn_rsa_fips186_5_derive_prime(Y.get(), X.get(), Xin.get(), r1.get(), r2.get(), 2048,
                                                 word(65537).get(), ctx(), nullptr, 0),
              0);
}

}  // namespace
}  // namespace bn_test
