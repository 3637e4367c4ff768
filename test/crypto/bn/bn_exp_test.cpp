// Montgomery contexts and every exponentiation method: the shared rules,
// the window boundaries, the failure reasons, and agreement of all methods
// with each other.
#include "test/crypto/bn/bn_helpers.h"

namespace bn_test {
namespace {

// Gives the tests one shared check, all_methods(), which computes the same power by each method
// that accepts the operands and compares the hex results with one expected string. Tests with a
// flagged exponent call the methods directly, since several of them refuse it.
class BnExp : public BnTest {
  protected:
    // Every single-exponent method that applies to (a, p, m) gives `want`.
    void all_methods(const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, const std::string &want) {
        // One result object serves all the calls, so each method also has to cope with a
        // destination that still holds the previous value.
        Bn r = new_bn();
        BN_CTX *x = ctx();
        ASSERT_TRUE(BN_mod_exp(r.get(), a, p, m, x));
        EXPECT_EQ(hex_of(r.get()), want) << "BN_mod_exp";
        ASSERT_TRUE(BN_mod_exp_recp(r.get(), a, p, m, x));
        EXPECT_EQ(hex_of(r.get()), want) << "recp";
        ASSERT_TRUE(BN_mod_exp_simple(r.get(), a, p, m, x));
        EXPECT_EQ(hex_of(r.get()), want) << "simple";
        // The Montgomery methods refuse an even modulus, so for one only the three calls above
        // apply.
        if (BN_is_odd(m)) {
            ASSERT_TRUE(BN_mod_exp_mont(r.get(), a, p, m, x, nullptr));
            EXPECT_EQ(hex_of(r.get()), want) << "mont";
            ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), a, p, m, x, nullptr));
            EXPECT_EQ(hex_of(r.get()), want) << "consttime";
            // The base is passed as a plain machine word here, which can hold neither a sign nor a
            // second word.
            if (!BN_is_negative(a) && a->top <= 1) {
                ASSERT_TRUE(BN_mod_exp_mont_word(r.get(), BN_get_word(a), p, m, x, nullptr));
                EXPECT_EQ(hex_of(r.get()), want) << "word";
            }
        }
    }
};

TEST_F(BnExp, ZeroExponentAndZeroBase) {
    Bn zero = new_bn(), five = word(5), r = new_bn();
    // The strings are hex, so "10" is sixteen and is the one even modulus in the list; the others
    // also reach the Montgomery methods.
    for (const char *m : {"1", "-1", "7", "9", "10", "-7"}) {
        Bn mm = hex(m);
        // Everything is 0 modulo 1, even a zeroth power. So 5^0 is expected as 0 for "1" and "-1",
        // and as 1 for the rest, including "-7".
        std::string want = BN_abs_is_word(mm.get(), 1) ? "0" : "1";
        SCOPED_TRACE(m);
        all_methods(five.get(), zero.get(), mm.get(), want);
        if (BN_is_odd(mm.get())) {
            ASSERT_TRUE(
                BN_mod_exp2_mont(r.get(), five.get(), zero.get(), five.get(), zero.get(), mm.get(), ctx(), nullptr));
            EXPECT_EQ(hex_of(r.get()), "1");  // both exponents zero: 1 even modulo 1
        }
    }
    // The odd modulus takes a zero base through the Montgomery methods too; the next line, modulo
    // ten, covers the general ones.
    all_methods(zero.get(), five.get(), hex("7").get(), "0");
    all_methods(zero.get(), five.get(), hex("A").get(), "0");
    // One zero base makes the whole product zero: 0^5 * 5^5 mod 7.
    ASSERT_TRUE(
        BN_mod_exp2_mont(r.get(), zero.get(), five.get(), five.get(), five.get(), hex("7").get(), ctx(), nullptr));
    EXPECT_TRUE(BN_is_zero(r.get()));
    // The base one through the one-word method, modulo 1 and otherwise.
    all_methods(BN_value_one(), hex("123456789ABCDEF").get(), hex("1000001").get(), "1");
    // Modulo 1 the answer is 0 although the base is one, so a shortcut that returns 1 for this
    // base would be caught.
    all_methods(BN_value_one(), five.get(), hex("1").get(), "0");
}

TEST_F(BnExp, WindowBoundariesOfBothWindowRules) {
    const struct {
        // The entries come in pairs on the two sides of a step: 23 bits still use a window of 1
        // and 24 bits use 3, so a threshold moved by one bit fails.
        int bits, window;
    } sliding[] = {{23, 1}, {24, 3}, {79, 3}, {80, 4}, {239, 4}, {240, 5}, {671, 5}, {672, 6}};
    for (auto s : sliding) {
        EXPECT_EQ(BN_window_bits_for_exponent_size(s.bits), s.window) << s.bits;
    }
    // Sizes are given in 32-bit words: 2 words are 64 bits with window 3, 3 words are 96 bits with
    // window 4. The last step, at 30 words, is the 960 bits used in the list of exponents below.
    const struct { int words, window; } ctime[] = {{1, 3}, {2, 3}, {3, 4}, {9, 4}, {10, 5}, {29, 5}, {30, 6}};
    for (auto c : ctime) {
        EXPECT_EQ(BN_window_bits_for_ctime_exponent_size(32 * c.words), c.window) << c.words;
    }
    // Exponents at each boundary: every method agrees with the plain one.
    Bn m = hex("F1E2D3C4B5A6978877665544332211FFEEDDCCBBAA99887766554433221100FF");
    Bn a = hex("123456789ABCDEF0FEDCBA9876543210");
    for (int bits : {1, 23, 24, 79, 80, 239, 240, 671, 672, 960, 961}) {
        Bn p = new_bn();
        // Setting the top bit fixes the exponent's exact length, which is what selects the window.
        ASSERT_TRUE(BN_set_bit(p.get(), bits - 1));
        // Fills the low bits without changing the length, since the mask stays below the top bit.
        // For 24 bits the mask is 0x7FFFFF, the filler 0x25A5A5 and the exponent 0xA5A5A5. For 1
        // bit the mask is 0 and the exponent stays 1. From 28 bits on the shift stays at 27, so it
        // never exceeds the width of the integer.
        ASSERT_TRUE(BN_add_word(p.get(), 0x5A5A5A5 & ((1u << (bits < 28 ? bits - 1 : 27)) - 1)));
        Bn want = new_bn();
        // The plain method gives the reference value, so this test shows that the methods agree
        // with each other, not with an outside source.
        ASSERT_TRUE(BN_mod_exp_simple(want.get(), a.get(), p.get(), m.get(), ctx()));
        SCOPED_TRACE(bits);
        all_methods(a.get(), p.get(), m.get(), hex_of(want.get()));
    }
}

TEST_F(BnExp, ReducedAndUnreducedBasesAgree) {
    Bn m = hex("C90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD");
    Bn p = hex("ABCDEF0123456789ABCDEF0123456789");
    Bn a = hex("1234567890ABCDEF");
    Bn want = new_bn();
    ASSERT_TRUE(BN_mod_exp_simple(want.get(), a.get(), p.get(), m.get(), ctx()));
    // a + 3m and a - 5m reduce to the same base.
    Bn big = new_bn(), neg = new_bn(), t = new_bn();
    ASSERT_NE(BN_copy(t.get(), m.get()), nullptr);
    // Multiplies in place, so t no longer holds m and has to be copied again before the factor 5.
    ASSERT_TRUE(BN_mul_word(t.get(), 3));
    ASSERT_TRUE(BN_add(big.get(), a.get(), t.get()));
    ASSERT_TRUE(BN_copy(t.get(), m.get()) != nullptr && BN_mul_word(t.get(), 5));
    // The base a is much shorter than m, so a - 5m is negative and tests the sign handling as well
    // as the reduction.
    ASSERT_TRUE(BN_sub(neg.get(), a.get(), t.get()));
    all_methods(big.get(), p.get(), m.get(), hex_of(want.get()));
    all_methods(neg.get(), p.get(), m.get(), hex_of(want.get()));
    Bn r = new_bn();
    // Modulo m both bases equal a, so this is a^p * a^1, compared below with the reference power
    // multiplied once more by a.
    ASSERT_TRUE(BN_mod_exp2_mont(r.get(), neg.get(), p.get(), big.get(), BN_value_one(), m.get(), ctx(), nullptr));
    Bn w2 = new_bn();
    ASSERT_TRUE(BN_mod_mul(w2.get(), want.get(), a.get(), m.get(), ctx()));
    EXPECT_EQ(BN_cmp(r.get(), w2.get()), 0);
}

TEST_F(BnExp, FlaggedNumbersAndEvenModuliAreRefusedWhereTheyCannotBeHonoured) {
    Bn a = word(3), p = word(5), m = word(9), even = word(10), r = new_bn();
    // The flag is set on a duplicate; the plain p is still needed for the calls that must fail
    // because of the modulus alone.
    Bn pc(BN_dup(p.get()));
    BN_set_flags(pc.get(), BN_FLG_CONSTTIME);
    // Each refusal is followed at once by its error check, so a reason cannot be credited to the
    // wrong call.
    EXPECT_EQ(BN_mod_exp_mont_word(r.get(), 3, pc.get(), m.get(), ctx(), nullptr), 0);
    expect_error(ERR_LIB_BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    EXPECT_EQ(BN_mod_exp_recp(r.get(), a.get(), pc.get(), m.get(), ctx()), 0);
    expect_error(ERR_LIB_BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    EXPECT_EQ(BN_mod_exp_simple(r.get(), a.get(), pc.get(), m.get(), ctx()), 0);
    expect_error(ERR_LIB_BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    EXPECT_EQ(BN_exp(r.get(), a.get(), pc.get(), ctx()), 0);
    expect_error(ERR_LIB_BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    // An even modulus with a flagged number reaches the reciprocal method.
    EXPECT_EQ(BN_mod_exp(r.get(), a.get(), pc.get(), even.get(), ctx()), 0);
    expect_error(ERR_LIB_BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    // An odd modulus routes it to the constant-time method.
    ASSERT_TRUE(BN_mod_exp(r.get(), a.get(), pc.get(), m.get(), ctx()));
    EXPECT_EQ(hex_of(r.get()), "0");  // 3^5 = 243 = 27 * 9
    // The exponent is unflagged from here on, which leaves the even modulus as the only cause of
    // failure.
    for (auto f : {BN_mod_exp_mont, BN_mod_exp_mont_consttime}) {
        EXPECT_EQ(f(r.get(), a.get(), p.get(), even.get(), ctx(), nullptr), 0);
        expect_error(ERR_LIB_BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    }
    EXPECT_EQ(BN_mod_exp_mont_word(r.get(), 3, p.get(), even.get(), ctx(), nullptr), 0);
    expect_error(ERR_LIB_BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    EXPECT_EQ(BN_mod_exp2_mont(r.get(), a.get(), p.get(), a.get(), p.get(), even.get(), ctx(), nullptr), 0);
    expect_error(ERR_LIB_BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    // The plain method may not write over its modulus; over its exponent it may.
    Bn mm = word(11);
    // The result would destroy the modulus while it is still needed. The call must refuse before
    // writing, because mm is used below as 11 again.
    EXPECT_EQ(BN_mod_exp_simple(mm.get(), a.get(), p.get(), mm.get(), ctx()), 0);
    expect_error(ERR_LIB_BN, ERR_R_PASSED_INVALID_ARGUMENT);
    Bn pp = word(5);
    ASSERT_TRUE(BN_mod_exp_simple(pp.get(), a.get(), pp.get(), mm.get(), ctx()));
    EXPECT_EQ(BN_get_word(pp.get()), 1u);  // 243 mod 11
    // The previous call left its result in pp, so the exponent has to be set again.
    pp = word(5);
    ASSERT_TRUE(BN_mod_exp_recp(pp.get(), a.get(), pp.get(), mm.get(), ctx()));
    EXPECT_EQ(BN_get_word(pp.get()), 1u);
}

// The constant-time method takes bases of any word count and sign without
// comparing them with m: bases of three chunks of m's word count and their
// negatives, on moduli of the generic path (1 and 3 words) and of the word
// routines (8 words), with m plain and flagged; results from Python's
// integers.  Results with leading zero words come back normalised.
TEST_F(BnExp, ConstantTimeMethodTakesBasesOfAnyWidthAndSign) {
    // Rows come in pairs with the base and its negative. In the first two pairs the exponent is
    // even, so the sign drops out and both rows expect the same value. In the last pair it is odd,
    // so the two results add up to the modulus.
    const struct {
        const char *m, *a, *p, *want;
    } cases[] = {
        {"5E35049F", "3CE46146B94B5B574988232", "4A4242AADBC8F429A4", "2E0C8947"},
        {"5E35049F", "-3CE46146B94B5B574988232", "4A4242AADBC8F429A4", "2E0C8947"},
        {"7CF3BD58DA60FB1CEB7A7995", "9D2DF8DA1B195060C40EB788718C966F3D88F7F4B1B64633BE40F5515C61236C88C537",
         "35F9A3638E5B08ACC2", "24169ED1FE2A57FC775E0D06"},
        {"7CF3BD58DA60FB1CEB7A7995", "-9D2DF8DA1B195060C40EB788718C966F3D88F7F4B1B64633BE40F5515C61236C88C537",
         "35F9A3638E5B08ACC2", "24169ED1FE2A57FC775E0D06"},
        {"8CF197F45625871B82B9BFBC91BA7257DABE22CAD37B17C64A894DB7E48F12B9",
         "34EB5EC0BC49874428474C15E9ECBA7A6A86BD5A7550D23E085B021E0D44F2B135AB03D8DE49EB1B039EE169646A7184F3D9A4DE6CF02"
         "BB83D8E92DF2ADCC0EE683ACDF2060D7C4400CB70F964E03C0B4A3165DE1AB3E01A5240B6020D0B29C",
         "4894A2DE50FF542939", "4B541002F75B47FD5F06D646C467CECC3D04BBA0D1B9EFD1627495A92EA9519C"},
        {"8CF197F45625871B82B9BFBC91BA7257DABE22CAD37B17C64A894DB7E48F12B9",
         "-34EB5EC0BC49874428474C15E9ECBA7A6A86BD5A7550D23E085B021E0D44F2B135AB03D8DE49EB1B039EE169646A7184F3D9A4DE6CF0"
         "2BB83D8E92DF2ADCC0EE683ACDF2060D7C4400CB70F964E03C0B4A3165DE1AB3E01A5240B6020D0B29C",
         "4894A2DE50FF542939", "419D87F15ECA3F1E23B2E975CD52A38B9DB9672A01C127F4E814B80EB5E5C11D"},
    };
    Bn r = new_bn();
    for (const auto &c : cases) {
        Bn m = hex(c.m), a = hex(c.a), p = hex(c.p);
        SCOPED_TRACE(c.a);
        // No context is passed, so the method has to build its own; the second run below is given
        // a ready one.
        ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), ctx(), nullptr));
        EXPECT_EQ(hex_of(r.get()), c.want);
        // The flag must be set before the context is built, because the context takes it over
        // together with the modulus.
        BN_set_flags(m.get(), BN_FLG_CONSTTIME);
        Mont mont(BN_MONT_CTX_new());
        ASSERT_TRUE(BN_MONT_CTX_set(mont.get(), m.get(), ctx()));
        ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), ctx(), mont.get()));
        EXPECT_EQ(hex_of(r.get()), c.want) << "flagged modulus";
    }
    // m + 2, m and -m as bases: a one-word result and zeros, in normal form.
    Bn m = hex("8CF197F45625871B82B9BFBC91BA7257DABE22CAD37B17C64A894DB7E48F12B9"), one = word(1);
    Bn base(BN_dup(m.get()));
    ASSERT_TRUE(BN_add_word(base.get(), 2));
    // The base m + 2 to the power 1 leaves 2. The modulus has eight words, so seven leading zero
    // words must be stripped for top to be 1.
    ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), base.get(), one.get(), m.get(), ctx(), nullptr));
    EXPECT_EQ(hex_of(r.get()), "2");
    EXPECT_EQ(r->top, 1);
    for (int neg : {0, 1}) {
        // Copied anew in each round, since the first round starts with m + 2 still in base.
        ASSERT_NE(BN_copy(base.get(), m.get()), nullptr);
        BN_set_negative(base.get(), neg);
        ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), base.get(), hex("10001").get(), m.get(), ctx(), nullptr));
        EXPECT_TRUE(BN_is_zero(r.get())) << neg;
        EXPECT_EQ(r->top, 0);
        // Zero must not carry a sign, even when the base was -m and the exponent, 0x10001, is odd.
        EXPECT_EQ(r->neg, 0);
    }
}

TEST_F(BnExp, ConstantTimePairComputesTheSecondAfterAFailedFirst) {
    Bn r1 = word(77), r2 = new_bn();
    Bn a = word(3), p = word(5), even = word(10), m = word(11);
    // The first exponentiation fails on its even modulus, so the pair reports 0, yet the second
    // must still be carried out.
    EXPECT_EQ(BN_mod_exp_mont_consttime_x2(r1.get(), a.get(), p.get(), even.get(), nullptr, r2.get(), a.get(), p.get(),
                                           m.get(), nullptr, ctx()),
              0);
    // Drops the errors of the failed half, so they cannot be taken for errors of the next call.
    ERR_clear_all();
    // 3^5 = 243 = 22 * 11 + 1.
    EXPECT_EQ(BN_get_word(r2.get()), 1u);
    // The second half swaps base and exponent, so the two results differ, 1 and 4, and exchanged
    // outputs would show.
    ASSERT_TRUE(BN_mod_exp_mont_consttime_x2(r1.get(), a.get(), p.get(), m.get(), nullptr, r2.get(), p.get(), a.get(),
                                             m.get(), nullptr, ctx()));
    EXPECT_EQ(BN_get_word(r1.get()), 1u);
    EXPECT_EQ(BN_get_word(r2.get()), 4u);  // 125 mod 11
}

TEST_F(BnExp, PowersWithoutModulus) {
    Bn r = new_bn();
    // An odd power keeps the sign: (-3)^5 = -243, which is -F3 in hex.
    ASSERT_TRUE(BN_exp(r.get(), hex("-3").get(), word(5).get(), ctx()));
    EXPECT_EQ(hex_of(r.get()), "-F3");
    // 2^100 is a 1 followed by 100 / 4 = 25 hex zeros.
    ASSERT_TRUE(BN_exp(r.get(), word(2).get(), word(100).get(), ctx()));
    EXPECT_EQ(hex_of(r.get()), "10000000000000000000000000");
    Bn a = word(7);
    // The result overwrites the base, and a zero exponent must still give 1.
    ASSERT_TRUE(BN_exp(a.get(), a.get(), word(0).get(), ctx()));
    EXPECT_EQ(hex_of(a.get()), "1");
}

TEST_F(BnExp, MontgomeryContexts) {
    // A modulus of one word equal to 1.
    Mont one(BN_MONT_CTX_new());
    ASSERT_TRUE(BN_MONT_CTX_set(one.get(), BN_value_one(), ctx()));
    // For N = 1 the value -N^-1 mod 2^64 is 2^64 - 1, so both halves are all ones.
    EXPECT_EQ(one->n0[0], 0xFFFFFFFFu);
    EXPECT_EQ(one->n0[1], 0xFFFFFFFFu);
    // R^2 mod 1 is zero, but RR keeps the modulus's word count: one word holding 0, where a
    // normalised zero would have none.
    EXPECT_EQ(one->RR.top, 1);
    EXPECT_EQ(one->RR.d[0], 0u);
    // n0 = -N^-1 mod 2^64 and RR = R^2 mod N.
    Bn n = hex("F123456789ABCDEF0123456789ABCDEF1");
    Mont mont(BN_MONT_CTX_new());
    ASSERT_TRUE(BN_MONT_CTX_set(mont.get(), n.get(), ctx()));
    // The modulus has 33 hex digits, or 132 bits, which round up to five 32-bit words; R is
    // therefore 2^160.
    EXPECT_EQ(mont->ri, 160);
    BN_ULLONG n0 = (static_cast<BN_ULLONG>(mont->n0[1]) << 32) | mont->n0[0];
    BN_ULLONG nlow = (static_cast<BN_ULLONG>(n->d[1]) << 32) | n->d[0];
    EXPECT_EQ(static_cast<BN_ULLONG>(n0 * nlow), ~static_cast<BN_ULLONG>(0));  // n0 * N = -1 mod 2^64
    Bn rr = new_bn();
    // R^2 is 2^320, so bit 320 alone, reduced by N, gives the expected RR.
    ASSERT_TRUE(BN_set_bit(rr.get(), 320));
    ASSERT_TRUE(BN_nnmod(rr.get(), rr.get(), n.get(), ctx()));
    // RR may have leading zero words, and BN_cmp needs normalised numbers. A copy is corrected so
    // that the context keeps its fixed width, which is checked below.
    Bn got(BN_dup(&mont->RR));
    bn_correct_top(got.get());
    EXPECT_EQ(BN_cmp(got.get(), rr.get()), 0);
    EXPECT_EQ(mont->RR.top, n->top);
    // Zero and even moduli.
    Mont bad(BN_MONT_CTX_new());
    // A zero modulus fails without queuing an error, unlike the even one below.
    EXPECT_EQ(BN_MONT_CTX_set(bad.get(), new_bn().get(), ctx()), 0);
    expect_no_error();
    EXPECT_EQ(BN_MONT_CTX_set(bad.get(), word(10).get(), ctx()), 0);
    expect_error(ERR_LIB_BN, BN_R_NO_INVERSE);
    // Copies keep the destination's flags; a copy onto itself is itself.
    EXPECT_EQ(BN_MONT_CTX_copy(mont.get(), mont.get()), mont.get());
    BN_MONT_CTX local;
    BN_MONT_CTX_init(&local);
    ASSERT_EQ(BN_MONT_CTX_copy(&local, mont.get()), &local);
    // The destination is on the stack. Had it taken over the flags of an allocated context, the
    // free below would try to release the structure itself and not just its contents.
    EXPECT_EQ(local.flags, 0);
    EXPECT_EQ(BN_cmp(&local.N, &mont->N), 0);
    BN_MONT_CTX_free(&local);
    // The product reduction of N*R - 1 is fully reduced.
    Bn t = new_bn();
    // N*R - 1 is the largest input below N*R, the bound under which one reduction can give a
    // result below N, so it tests the final subtraction.
    ASSERT_TRUE(BN_lshift(t.get(), n.get(), mont->ri));
    ASSERT_TRUE(BN_sub_word(t.get(), 1));
    // The copy is made before the reduction, which uses t as its working space.
    Bn want(BN_dup(t.get())), r = new_bn();
    ASSERT_TRUE(bn_from_montgomery_word(r.get(), t.get(), mont.get()));
    bn_correct_top(r.get());
    EXPECT_LT(BN_cmp(r.get(), n.get()), 0);
    Bn back = new_bn();
    // Checks the reduction backwards: r * R must be congruent to the input modulo N. Both sides
    // come down to N - 1.
    ASSERT_TRUE(BN_lshift(back.get(), r.get(), mont->ri));
    ASSERT_TRUE(BN_nnmod(back.get(), back.get(), n.get(), ctx()));
    ASSERT_TRUE(BN_nnmod(want.get(), want.get(), n.get(), ctx()));
    EXPECT_EQ(BN_cmp(back.get(), want.get()), 0);
}

// A secret modulus (flagged) gets its context without division; it must be
// the same context: one word, two words, top bit set and clear, 1.
TEST_F(BnExp, FlaggedModulusGivesTheSameMontgomeryContext) {
    for (const char *m :
         {"1", "3", "FFFFFFFB", "F123456789ABCDEF0123456789ABCDEF1", "1000000000000000F",
          "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
          "D7518CCCB43925EF3BACAD5FB82A2F1D548BC5528D83FFE4D0EEF060258F9C0C99B1B27ADAB46F1D0F9166FDBD77A"
          "BADC83363C2685125EC1475A3B9AAD3E0B7"}) {
        // The same value is parsed twice, so the flag is the only difference between the two
        // set-ups.
        Bn n = hex(m), flagged = hex(m);
        BN_set_flags(flagged.get(), BN_FLG_CONSTTIME);
        Mont plain(BN_MONT_CTX_new()), secret(BN_MONT_CTX_new());
        ASSERT_TRUE(BN_MONT_CTX_set(plain.get(), n.get(), ctx())) << m;
        ASSERT_TRUE(BN_MONT_CTX_set(secret.get(), flagged.get(), ctx())) << m;
        EXPECT_EQ(secret->ri, plain->ri) << m;
        EXPECT_EQ(secret->n0[0], plain->n0[0]) << m;
        EXPECT_EQ(secret->n0[1], plain->n0[1]) << m;
        // The width of RR is compared as stored, before the copies below are normalised; a shorter
        // RR in the flagged case would depend on the value of the modulus.
        EXPECT_EQ(secret->RR.top, plain->RR.top) << m;
        EXPECT_EQ(BN_cmp(&secret->N, &plain->N), 0) << m;
        Bn rr(BN_dup(&secret->RR)), want(BN_dup(&plain->RR));
        bn_correct_top(rr.get());
        bn_correct_top(want.get());
        EXPECT_EQ(BN_cmp(rr.get(), want.get()), 0) << m;
        // The context's own modulus must stay flagged, since later operations are given only the
        // context and would otherwise lose the marking.
        EXPECT_NE(BN_get_flags(&secret->N, BN_FLG_CONSTTIME), 0) << m;
    }
    // An even modulus fails with the reason the plain set-up gives.
    Bn even = word(10);
    BN_set_flags(even.get(), BN_FLG_CONSTTIME);
    Mont bad(BN_MONT_CTX_new());
    EXPECT_EQ(BN_MONT_CTX_set(bad.get(), even.get(), ctx()), 0);
    expect_error(ERR_LIB_BN, BN_R_NO_INVERSE);
}

TEST_F(BnExp, SharedMontgomeryContextIsMadeOnce) {
    CRYPTO_LOCK *lock = CRYPTO_lock_create();
    ASSERT_NE(lock, nullptr);
    BN_MONT_CTX *shared = nullptr;
    Bn n = hex("FFFFFFFF00000001");
    // The pointer starts as null, so this call builds the context and stores it in shared.
    BN_MONT_CTX *first = BN_MONT_CTX_set_locked(&shared, lock, n.get(), ctx());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(shared, first);
    // The different modulus shows that an existing context is returned as it is, without regard to
    // the number passed; callers must keep one such pointer per modulus.
    EXPECT_EQ(BN_MONT_CTX_set_locked(&shared, lock, hex("7").get(), ctx()), first);
    // The caller owns the context. Both pointers name the same object, so it is freed once.
    BN_MONT_CTX_free(shared);
    CRYPTO_lock_destroy(lock);
}

}  // namespace
}  // namespace bn_test
