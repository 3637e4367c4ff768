// The arithmetic against the independent case table (Python integers):
// every case runs through every routine that computes that operation,
// with distinct and aliased results.
#include "test/crypto/bn/bn_helpers.h"

namespace bn_test {
namespace {

// Drives the case table: the test body hands each row to run(), which chooses a branch by the
// operation name, calls the routines for that operation and compares results as hex text through
// expect(). Operands are parsed afresh for every case, so a branch may overwrite its inputs once
// it has no further use for them.
class ArithTable : public BnTest {
  protected:
    // Checks one case; returns a description of the first mismatch.
    void run(const Case &c);
    // Uses EXPECT, not ASSERT, so one wrong value does not hide the results of the other routines
    // run on the same case.
    void expect(const BIGNUM *got, const std::string &want, const char *what, const Case &c) {
        EXPECT_EQ(hex_of(got), want) << what << " (arith.txt line " << c.line << ")";
    }
};

// A failed ASSERT here returns from run() only; the loop in the test body still goes on to the
// next row.
void ArithTable::run(const Case &c) {
    BN_CTX *x = ctx();
    std::vector<Bn> in;
    // Every input column is parsed as hex, including shift counts and one-word operands. Those
    // branches read the column again from its text: a shift count "10" becomes sixteen here but is
    // used as ten.
    for (const std::string &s : c.in) {
        in.push_back(hex(s));
    }
    Bn r = new_bn();
    // A row may have no result column. The conditional then yields an empty string, and the
    // reference keeps that temporary alive until the function ends.
    const std::string &want = c.out.empty() ? std::string() : c.out[0];
    if (c.op == "add" || c.op == "sub") {
        auto f = c.op == "add" ? BN_add : BN_sub;
        ASSERT_TRUE(f(r.get(), in[0].get(), in[1].get()));
        expect(r.get(), want, c.op.c_str(), c);
        // The aliased calls work on duplicates, because the second one still needs the first
        // operand unchanged.
        Bn a(BN_dup(in[0].get()));
        ASSERT_TRUE(f(a.get(), a.get(), in[1].get()));
        expect(a.get(), want, "r = a", c);
        Bn b(BN_dup(in[1].get()));
        ASSERT_TRUE(f(b.get(), in[0].get(), b.get()));
        expect(b.get(), want, "r = b", c);
    } else if (c.op == "mul") {
        ASSERT_TRUE(BN_mul(r.get(), in[0].get(), in[1].get(), x));
        expect(r.get(), want, "BN_mul", c);
        Bn a(BN_dup(in[0].get()));
        ASSERT_TRUE(BN_mul(a.get(), a.get(), in[1].get(), x));
        expect(a.get(), want, "BN_mul r = a", c);
        // The fixed-top product has exactly the sum of the word counts.
        ASSERT_TRUE(bn_mul_fixed_top(r.get(), in[0].get(), in[1].get(), x));
        // A zero operand has no words, so the sum would only give the other operand's length; the
        // rule is checked for nonzero pairs.
        if (!BN_is_zero(in[0].get()) && !BN_is_zero(in[1].get())) {
            EXPECT_EQ(r->top, in[0]->top + in[1]->top);
        }
        // The fixed-top result can carry a zero top word: 1 times 1 fills two words with 1 and 0.
        // Normalising must follow the word count check above, since it lowers top.
        bn_correct_top(r.get());
        expect(r.get(), want, "bn_mul_fixed_top", c);
    } else if (c.op == "sqr") {
        ASSERT_TRUE(BN_sqr(r.get(), in[0].get(), x));
        expect(r.get(), want, "BN_sqr", c);
        ASSERT_TRUE(BN_mul(r.get(), in[0].get(), in[0].get(), x));
        expect(r.get(), want, "BN_mul(a, a)", c);
        Bn a(BN_dup(in[0].get()));
        ASSERT_TRUE(BN_sqr(a.get(), a.get(), x));
        expect(a.get(), want, "BN_sqr in place", c);
    } else if (c.op == "div") {
        Bn q = new_bn();
        ASSERT_TRUE(BN_div(q.get(), r.get(), in[0].get(), in[1].get(), x));
        expect(q.get(), c.out[0], "quotient", c);
        expect(r.get(), c.out[1], "remainder", c);
        // Results written over the dividend and over the divisor.
        Bn a(BN_dup(in[0].get()));
        // Each aliased call passes null for the result it does not want, so the output under test
        // is the only one written.
        ASSERT_TRUE(BN_div(a.get(), nullptr, a.get(), in[1].get(), x));
        expect(a.get(), c.out[0], "quotient over the dividend", c);
        Bn d(BN_dup(in[1].get()));
        ASSERT_TRUE(BN_div(nullptr, d.get(), in[0].get(), d.get(), x));
        expect(d.get(), c.out[1], "remainder over the divisor", c);
        // The reciprocal method gives the same quotient and remainder.
        BN_RECP_CTX *recp = BN_RECP_CTX_new();
        // The context takes the place of the divisor in the call below, so it must be set from the
        // same divisor first.
        ASSERT_TRUE(BN_RECP_CTX_set(recp, in[1].get(), x));
        ASSERT_TRUE(BN_div_recp(q.get(), r.get(), in[0].get(), recp, x));
        BN_RECP_CTX_free(recp);
        expect(q.get(), c.out[0], "BN_div_recp quotient", c);
        expect(r.get(), c.out[1], "BN_div_recp remainder", c);
    } else if (c.op == "nnmod") {
        ASSERT_TRUE(BN_nnmod(r.get(), in[0].get(), in[1].get(), x));
        expect(r.get(), want, "BN_nnmod", c);
    } else if (c.op == "lshift" || c.op == "rshift") {
        // The count is decimal, unlike the hex operands.
        int n = std::stoi(c.in[1]);
        auto f = c.op == "lshift" ? BN_lshift : BN_rshift;
        ASSERT_TRUE(f(r.get(), in[0].get(), n));
        expect(r.get(), want, c.op.c_str(), c);
        // This replaces the operand with its shifted value, which is why the shift by one below
        // parses the first column again.
        ASSERT_TRUE(f(in[0].get(), in[0].get(), n));
        expect(in[0].get(), want, "in place", c);
        if (n == 1) {
            Bn s = new_bn();
            ASSERT_TRUE((c.op == "lshift" ? BN_lshift1 : BN_rshift1)(s.get(), hex(c.in[0]).get()));
            expect(s.get(), want, "shift by one", c);
        }
    } else if (c.op == "divword") {
        BN_ULONG w = static_cast<BN_ULONG>(std::stoul(c.in[1], nullptr, 16));
        // The remainder alone has to be taken first: BN_div_word leaves the quotient in its
        // operand, and a later BN_mod_word would reduce the wrong number.
        BN_ULONG m = BN_mod_word(in[0].get(), w);
        BN_ULONG rem = BN_div_word(in[0].get(), w);
        expect(in[0].get(), c.out[0], "BN_div_word quotient", c);
        EXPECT_EQ(rem, static_cast<BN_ULONG>(std::stoul(c.out[1], nullptr, 16))) << "line " << c.line;
        EXPECT_EQ(m, rem) << "BN_mod_word, line " << c.line;
    } else if (c.op == "addword" || c.op == "subword" || c.op == "mulword") {
        BN_ULONG w = static_cast<BN_ULONG>(std::stoul(c.in[1], nullptr, 16));
        // The three word routines share one signature and work in place, so the operand is also
        // the result.
        auto f = c.op == "addword" ? BN_add_word : c.op == "subword" ? BN_sub_word : BN_mul_word;
        ASSERT_TRUE(f(in[0].get(), w));
        expect(in[0].get(), want, c.op.c_str(), c);
    } else if (c.op == "modmul") {
        const BIGNUM *a = in[0].get(), *b = in[1].get(), *m = in[2].get();
        ASSERT_TRUE(BN_mod_mul(r.get(), a, b, m, x));
        expect(r.get(), want, "BN_mod_mul", c);
        BN_RECP_CTX *recp = BN_RECP_CTX_new();
        ASSERT_TRUE(BN_RECP_CTX_set(recp, m, x));
        Bn aa = new_bn(), bb = new_bn();
        // Both factors are brought into the range 0 to |m| - 1 once, for the reciprocal product
        // and for the Montgomery steps further down, which then overwrite them.
        ASSERT_TRUE(BN_nnmod(aa.get(), a, m, x));
        ASSERT_TRUE(BN_nnmod(bb.get(), b, m, x));
        ASSERT_TRUE(BN_mod_mul_reciprocal(r.get(), aa.get(), bb.get(), recp, x));
        BN_RECP_CTX_free(recp);
        expect(r.get(), want, "BN_mod_mul_reciprocal", c);
        // Montgomery: into the form, multiply, out again.
        Mont mont(BN_MONT_CTX_new());
        ASSERT_TRUE(BN_MONT_CTX_set(mont.get(), m, x));
        // With R the Montgomery radix, the factors become aR and bR, their Montgomery product is
        // abR, and the last conversion gives ab mod m. The context needs an odd modulus, so the
        // rows of this operation must have one.
        ASSERT_TRUE(BN_to_montgomery(aa.get(), aa.get(), mont.get(), x));
        ASSERT_TRUE(BN_to_montgomery(bb.get(), bb.get(), mont.get(), x));
        ASSERT_TRUE(BN_mod_mul_montgomery(r.get(), aa.get(), bb.get(), mont.get(), x));
        ASSERT_TRUE(BN_from_montgomery(r.get(), r.get(), mont.get(), x));
        expect(r.get(), want, "Montgomery product", c);
    } else if (c.op == "modexp") {
        const BIGNUM *a = in[0].get(), *p = in[1].get(), *m = in[2].get();
        ASSERT_TRUE(BN_mod_exp(r.get(), a, p, m, x));
        expect(r.get(), want, "BN_mod_exp", c);
        ASSERT_TRUE(BN_mod_exp_recp(r.get(), a, p, m, x));
        expect(r.get(), want, "BN_mod_exp_recp", c);
        ASSERT_TRUE(BN_mod_exp_simple(r.get(), a, p, m, x));
        expect(r.get(), want, "BN_mod_exp_simple", c);
        // The Montgomery methods refuse an even modulus; such rows end after the three general
        // methods.
        if (BN_is_odd(m)) {
            ASSERT_TRUE(BN_mod_exp_mont(r.get(), a, p, m, x, nullptr));
            expect(r.get(), want, "BN_mod_exp_mont", c);
            ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), a, p, m, x, nullptr));
            expect(r.get(), want, "BN_mod_exp_mont_consttime", c);
            // A secret exponent routes the Montgomery method to the
            // constant-time one.
            Bn ps(BN_dup(p));
            // The flag goes on a copy because the one-word method below refuses a flagged exponent
            // and still has to accept p.
            BN_set_flags(ps.get(), BN_FLG_CONSTTIME);
            ASSERT_TRUE(BN_mod_exp(r.get(), a, ps.get(), m, x));
            expect(r.get(), want, "BN_mod_exp with a flagged exponent", c);
            // The second factor is 1 to the power p, so the double exponentiation must reduce to
            // the single one.
            ASSERT_TRUE(BN_mod_exp2_mont(r.get(), a, p, BN_value_one(), p, m, x, nullptr));
            expect(r.get(), want, "BN_mod_exp2_mont with a second base of one", c);
            if (a->top <= 1) {
                ASSERT_TRUE(BN_mod_exp_mont_word(r.get(), BN_get_word(a), p, m, x, nullptr));
                expect(r.get(), want, "BN_mod_exp_mont_word", c);
            }
        }
    } else if (c.op == "gcd") {
        ASSERT_TRUE(BN_gcd(r.get(), in[0].get(), in[1].get(), x));
        expect(r.get(), want, "BN_gcd", c);
        ASSERT_TRUE(BN_gcd(in[0].get(), in[0].get(), in[1].get(), x));
        expect(in[0].get(), want, "BN_gcd in place", c);
    } else if (c.op == "modinv") {
        ASSERT_NE(BN_mod_inverse(r.get(), in[0].get(), in[1].get(), x), nullptr) << "line " << c.line;
        expect(r.get(), want, "BN_mod_inverse", c);
        // Only the number is flagged, not the modulus, and the inverse must come out the same.
        BN_set_flags(in[0].get(), BN_FLG_CONSTTIME);
        ASSERT_NE(BN_mod_inverse(r.get(), in[0].get(), in[1].get(), x), nullptr) << "line " << c.line;
        expect(r.get(), want, "BN_mod_inverse, constant time", c);
    } else if (c.op == "kronecker") {
        // The symbol is the return value itself, so it is compared as an integer and r stays
        // unused.
        EXPECT_EQ(BN_kronecker(in[0].get(), in[1].get(), x), std::stoi(want)) << "line " << c.line;
    } else if (c.op == "sqrtcheck") {
        ASSERT_NE(BN_mod_sqrt(r.get(), in[0].get(), in[1].get(), x), nullptr) << "line " << c.line;
        Bn other = new_bn();
        // A square root has a partner, the modulus minus the root, and the routine may return
        // either. Modulo 7 the roots of 2 are 3 and 4, and a row listing one must accept the
        // other.
        ASSERT_TRUE(BN_sub(other.get(), in[1].get(), r.get()));
        std::string got = hex_of(r.get()), neg = hex_of(other.get());
        EXPECT_TRUE(got == want || neg == want) << "root " << got << ", line " << c.line;
    } else if (c.op == "sqrtfail") {
        EXPECT_EQ(BN_mod_sqrt(r.get(), in[0].get(), in[1].get(), x), nullptr) << "line " << c.line;
        // The failure must be accounted for here, before the closing check that no error is left.
        expect_error(ERR_LIB_BN, BN_R_NOT_A_SQUARE);
    } else {
        // An unrecognised name fails the test, so a misspelt row cannot pass without being run.
        ADD_FAILURE() << "unknown operation " << c.op;
    }
    // Also catches a routine that returns success but leaves an entry in the error queue.
    expect_no_error();
}

TEST_F(ArithTable, EveryCaseAgreesWithTheOracle) {
    const auto &cases = arith_cases();
    // Without this check a missing table would run no cases and the test would pass.
    ASSERT_FALSE(cases.empty()) << "test/vectors/bn/arith.txt not found";
    for (const Case &c : cases) {
        // The bare ASSERT_TRUE lines in run() do not name the row; this trace adds the operation
        // and the line to their messages.
        SCOPED_TRACE(c.op + " line " + std::to_string(c.line));
        run(c);
    }
}

}  // namespace
}  // namespace bn_test
