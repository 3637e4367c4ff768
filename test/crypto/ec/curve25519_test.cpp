// Curve25519: the field against a big-number model, the edwards25519 group
// and its tables, X25519 (RFC 7748, Wycheproof) and the scalars mod L.
#include "test/crypto/ec/ecx_support.h"
#include "test/support/opener.h"

#include "internal/curve25519.h"

#include <cstring>
#include <type_traits>

namespace {

using kvrl_test::Bytes;
using kvrl_test::hex;
using kvrl_test::Json;
using kvrl_test::le_bytes;
using kvrl_test::le_mod;
using kvrl_test::le_number;
using kvrl_test::Number;
using kvrl_test::NumberCtx;
using kvrl_test::power_minus;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
namespace c = kvrl::curve25519;

// Checks Curve25519 arithmetic by computing each result a second way and comparing encodings.
// Field and scalar tests feed the same bytes to the code and to a BIGNUM model, then compare
// canonical 32-byte strings, because limb patterns for one value can differ. Group tests set the
// table-driven multiplications against each other and against the base point's known encoding, and
// rely on the scalar arithmetic mod L to predict results. X25519 is checked through its C
// interface with published vectors and with algebraic identities. Random tests put their seed in
// the failure output, and the fixture holds the prime p and a BN_CTX as scratch space for the
// model.
class Curve25519 : public kvrl_test::OpenerTest {
  protected:
    // p = 2^255 - 19, the modulus for the model's field results.
    Number p_ = power_minus(255, 19);
    NumberCtx ctx_{BN_CTX_new()};

    // Loading reports no failure: bit 255 is dropped and values from p to 2^255 - 1 are taken as
    // their residues, so any 32 random bytes are a usable operand.
    static c::fe25519 load(const Bytes &b) {
        c::fe25519 f;
        c::fe25519_from_bytes(f, b.data());
        return f;
    }
    // A template so that the same helper serialises both fe25519 and fe25519_25. The output is the
    // canonical residue, which is what makes a comparison of bytes a comparison of values.
    template <class F>
    static Bytes bytes(const F &f) {
        Bytes b(32);
        c::fe25519_to_bytes(b.data(), f);
        return b;
    }
    // The model's value of a byte string (bit 255 dropped).
    Number value(Bytes b) {
        // The argument is a copy, so the caller's bytes keep their top bit. The result may still
        // be p or more; the modular BN calls that take it do the reduction.
        b[31] &= 0x7F;
        return le_number(b);
    }
    // The expected product as 32 little-endian bytes. The check inside is EXPECT and not ASSERT
    // because ASSERT returns without a value, which a function returning Bytes cannot do.
    Bytes model_mul(const Bytes &a, const Bytes &b) {
        Number r(BN_new());
        EXPECT_TRUE(BN_mod_mul(r.get(), value(a).get(), value(b).get(), p_.get(), ctx_.get()));
        return le_bytes(r.get(), 32);
    }
    // Little-endian field encoding of a 32-bit value: 121666 is 0x1DB42 and becomes 42 DB 01 00
    // followed by zeros.
    Bytes small(uint32_t v) {
        Bytes b(32);
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<uint8_t>(v >> (8 * i));
        }
        return b;
    }
};

// ---------------------------------------------------------------------------
// The field

TEST_F(Curve25519, FieldLoadsAndSerialisesEdgeValues) {
    // p in little-endian order: the low byte is 0xED = 256 - 19 and the top byte 0x7F.
    const Bytes p = hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    const c::fe25519 fp = load(p);
    // Stronger than a check of the value: the limbs themselves must be zero, so loading has to
    // reduce p and not just keep something congruent to 0.
    for (const auto limb : fp.v) {
        EXPECT_EQ(limb, 0) << "p loads as zero limbs";
    }
    EXPECT_EQ(bytes(fp), Bytes(32, 0));
    EXPECT_EQ(c::fe25519_is_nonzero(fp), 0);
    // 2^255 - 1 (bit 255 dropped from 0xFF...) is 18 mod p.
    EXPECT_EQ(bytes(load(Bytes(32, 0xFF))), small(18));
    // p + k serialises as k, for every k below 19.
    for (uint32_t k = 0; k < 19; ++k) {
        Bytes pk = p;
        // Adding to the low byte alone is enough, since 0xED + 18 = 0xFF and no k in the loop
        // carries into the next byte.
        pk[0] = static_cast<uint8_t>(pk[0] + k);
        EXPECT_EQ(bytes(load(pk)), small(k)) << k;
    }
    // p + 1 loads as 1: odd and non-zero.
    Bytes p1 = p;
    p1[0] = 0xEE;
    // The sign is the parity of the reduced value. The raw low byte 0xEE is even while the residue
    // 1 is odd, so a result of 1 shows that reduction comes first.
    EXPECT_EQ(c::fe25519_is_negative(load(p1)), 1);
    EXPECT_EQ(c::fe25519_is_nonzero(load(p1)), 1);
    // A negative element serialises canonically: h0 = -5 is p - 5.
    c::fe25519 neg{};
    // Limbs are signed and the other limbs are zero, so the element is exactly -5. The expected
    // low byte is 0xED - 5 = 0xE8, again without a borrow.
    neg.v[0] = -5;
    Bytes pm5 = p;
    pm5[0] = 0xE8;
    EXPECT_EQ(bytes(neg), pm5);
    // Bit 255 is ignored.
    kvrl_test::Random rnd;
    Bytes r = rnd.bytes(32);
    // The bit is forced on here and off in the copy, so the two inputs differ in bit 255 whatever
    // the generator returned.
    r[31] |= 0x80;
    Bytes clear = r;
    clear[31] &= 0x7F;
    EXPECT_EQ(bytes(load(r)), bytes(load(clear))) << "seed " << rnd.seed();
    // Inversion: 1/0 = 0 and 1/1 = 1.
    c::fe25519 z, one, out;
    c::fe25519_zero(z);
    c::fe25519_one(one);
    // Zero has no inverse, yet the call gives 0 and no error. A caller that must tell the cases
    // apart has to test for zero itself.
    c::fe25519_invert(out, z);
    EXPECT_EQ(bytes(out), Bytes(32, 0));
    c::fe25519_invert(out, one);
    EXPECT_EQ(bytes(out), small(1));
}

TEST_F(Curve25519, FieldAgreesWithTheModel) {
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    for (int n = 0; n < 200; ++n) {
        // Bit 255 may be set in these strings; load() and value() both drop it, so the code and
        // the model still start from the same number.
        const Bytes a = rnd.bytes(32), b = rnd.bytes(32), d = rnd.bytes(32);
        const c::fe25519 fa = load(a), fb = load(b), fd = load(d);
        c::fe25519 t;
        c::fe25519_mul(t, fa, fb);
        ASSERT_EQ(bytes(t), model_mul(a, b));
        c::fe25519_sqr(t, fa);
        ASSERT_EQ(bytes(t), model_mul(a, a));
        // Doubles the square, giving 2a^2 and not (2a)^2, hence the model's extra factor of 2.
        c::fe25519_sqr_double(t, fa);
        ASSERT_EQ(bytes(t), model_mul(model_mul(a, a), small(2)));
        c::fe25519_mul_121666(t, fa);
        ASSERT_EQ(bytes(t), model_mul(a, small(121666)));
        // Sums of three carried elements go into products unreduced, and
        // products feed further products.
        c::fe25519 s, u;
        // Builds s = a + b + d and u = d - a - b, then t = s * u * s. The second multiplication
        // takes the first one's output as it stands, in place, with t as both input and result.
        c::fe25519_add(s, fa, fb);
        c::fe25519_add(s, s, fd);
        c::fe25519_sub(u, fd, fa);
        c::fe25519_sub(u, u, fb);
        c::fe25519_mul(t, s, u);
        c::fe25519_mul(t, t, s);
        // The model repeats the same steps but reduces after each one, so a mismatch points at the
        // unreduced limbs on the other side.
        Number ms(BN_new()), mu(BN_new()), mt(BN_new());
        BN_mod_add(ms.get(), value(a).get(), value(b).get(), p_.get(), ctx_.get());
        BN_mod_add(ms.get(), ms.get(), value(d).get(), p_.get(), ctx_.get());
        BN_mod_sub(mu.get(), value(d).get(), value(a).get(), p_.get(), ctx_.get());
        BN_mod_sub(mu.get(), mu.get(), value(b).get(), p_.get(), ctx_.get());
        BN_mod_mul(mt.get(), ms.get(), mu.get(), p_.get(), ctx_.get());
        BN_mod_mul(mt.get(), mt.get(), ms.get(), p_.get(), ctx_.get());
        ASSERT_EQ(bytes(t), le_bytes(mt.get(), 32));
        // The inverse and the (p-5)/8 power.
        if (n % 20 == 0) {
            c::fe25519_invert(t, fa);
            Number inv(BN_new());
            Number va = value(a);
            // The 255-bit value can be p or above, so it is reduced first. This lets the zero test
            // below also catch an input equal to p.
            BN_nnmod(va.get(), va.get(), p_.get(), ctx_.get());
            // BN_mod_inverse fails for zero, so there would be no model value to compare. The
            // code's own answer for zero is covered by the edge-value test.
            if (!BN_is_zero(va.get())) {
                BN_mod_inverse(inv.get(), va.get(), p_.get(), ctx_.get());
                ASSERT_EQ(bytes(t), le_bytes(inv.get(), 32));
            }
            c::fe25519_pow_p58(t, fa);
            // (p - 5)/8 = (2^255 - 24)/8 = 2^252 - 3, the exponent of the power being checked.
            // Zero needs no exception here.
            Number e = power_minus(252, 3), r(BN_new());
            BN_mod_exp(r.get(), va.get(), e.get(), p_.get(), ctx_.get());
            ASSERT_EQ(bytes(t), le_bytes(r.get(), 32));
        }
        // Masked moves and swaps.
        c::fe25519 x = fa, y = fb;
        // After the swap x holds b and y holds a. One side is checked at once and the other after
        // the swap with flag 0, so that second call must also leave y as it was.
        c::fe25519_cswap(x, y, 1);
        ASSERT_EQ(bytes(x), bytes(fb));
        c::fe25519_cswap(x, y, 0);
        ASSERT_EQ(bytes(y), bytes(fa));
        // Flag 0 must keep x, which still holds b, and flag 1 must replace it by d.
        c::fe25519_cmov(x, fd, 0);
        ASSERT_EQ(bytes(x), bytes(fb));
        c::fe25519_cmov(x, fd, 1);
        ASSERT_EQ(bytes(x), bytes(fd));
    }
}

// Elements with every limb at the edge of the carried range (even limbs
// +-2^25, odd limbs +-2^24), and sums and differences of three of them,
// multiplied and squared: the products' sums and the multiples of 19 must
// not overflow (the sanitizers see it), the value must be the model's, and
// every result of a carrying operation is carried again (rounding carries:
// odd limbs within 2^24, give or take the small late carry of limbs 1 and
// 5).
TEST_F(Curve25519, FieldProductsOfExtremeLimbs) {
    // Index 0 is the negative edge and index 1 the positive one in both arrays; the pattern loop
    // depends on that order when it flips signs.
    const int32_t even[] = {-(int32_t(1) << 25), int32_t(1) << 25};
    const int32_t odd[] = {-(int32_t(1) << 24), int32_t(1) << 24};
    auto carried = [](const c::fe25519_25 &f) {
        for (int i = 0; i < 10; ++i) {
            // Both bounds are inclusive. An even limb may reach 2^25 = 33554432, and an odd one
            // 2^24 + 2^20 = 17825792, the 2^20 being the room left for the late carry.
            const int64_t bound = (i % 2 == 0) ? int64_t(1) << 25 : (int64_t(1) << 24) + (int64_t(1) << 20);
            if (f.v[i] < -bound || f.v[i] > bound) {
                return false;
            }
        }
        return true;
    };
    // The value of a 25.5-bit element in the model.
    auto model = [&](const c::fe25519_25 &f) {
        // Adds up limb times 2^pos with signs kept, then reduces. This works directly on the
        // limbs, so it does not lean on the serialisation that is under test.
        Number acc(BN_new()), limb(BN_new());
        BN_zero(acc.get());
        // Bit weight of each limb, 25.5 * i rounded up: limb 1 starts at 26, limb 2 at 51, limb 3
        // at 77. Even limbs therefore span 26 bits and odd limbs 25.
        const int pos[10] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230};
        for (int i = 9; i >= 0; --i) {
            const int32_t v = f.v[i];
            // BN_set_word takes an unsigned magnitude, so the sign is applied separately. Widening
            // before the negation keeps it defined for every int32_t.
            BN_set_word(limb.get(), static_cast<unsigned long>(v < 0 ? -int64_t(v) : v));
            BN_set_negative(limb.get(), v < 0);
            BN_lshift(limb.get(), limb.get(), pos[i]);
            BN_add(acc.get(), acc.get(), limb.get());
        }
        // The sum can be negative. BN_nnmod returns a value from 0 to p - 1, where plain BN_mod
        // could keep the minus sign.
        BN_nnmod(acc.get(), acc.get(), p_.get(), ctx_.get());
        return le_bytes(acc.get(), 32);
    };
    for (int pattern = 0; pattern < 8; ++pattern) {
        c::fe25519_25 f, g;
        for (int i = 0; i < 10; ++i) {
            // Limb i follows bit i % 3 of the pattern. Pattern 5 (binary 101) makes limb 0 +2^25,
            // limb 1 -2^24 and limb 2 +2^25, then repeats.
            const int pick = (pattern >> (i % 3)) & 1;
            f.v[i] = (i % 2 == 0) ? even[pick] : odd[pick];
            // Odd limbs of g oppose those of f. Even limbs equal f's for an even pattern and
            // oppose them for an odd one, so in an odd pattern g = -f and the difference built
            // below is -3f, with even limbs of size 3 * 2^25.
            g.v[i] = (i % 2 == 0) ? even[pick ^ (pattern & 1)] : odd[1 - pick];
        }
        SCOPED_TRACE("pattern " + std::to_string(pattern));
        c::fe25519_25 s, d, t;
        c::fe25519_add(s, f, g);
        c::fe25519_add(s, s, f);  // a sum of three
        c::fe25519_sub(d, g, f);
        c::fe25519_sub(d, d, f);  // a difference of three
        for (const auto *x : {&f, &s, &d}) {
            // Nine products per pattern. They include s by s and d by d, where both factors are
            // sums of three and the partial products are largest.
            for (const auto *y : {&g, &s, &d}) {
                c::fe25519_mul(t, *x, *y);
                ASSERT_EQ(bytes(t), model_mul(model(*x), model(*y)));
                ASSERT_TRUE(carried(t)) << "mul";
            }
            c::fe25519_sqr(t, *x);
            ASSERT_EQ(bytes(t), model_mul(model(*x), model(*x)));
            ASSERT_TRUE(carried(t)) << "sqr";
        }
        c::fe25519_sqr_double(t, f);
        ASSERT_EQ(bytes(t), model_mul(model_mul(model(f), model(f)), small(2)));
        // d becomes a difference of two for this operation. Its even limbs reach 2^26, and 2^26 *
        // 121666 is about 8.2 * 10^12, far beyond 32 bits, so the intermediate must be wide.
        c::fe25519_sub(d, g, f);
        c::fe25519_mul_121666(t, d);
        ASSERT_EQ(bytes(t), model_mul(model(d), small(121666)));
        ASSERT_TRUE(carried(t)) << "mul_121666";
    }
}

TEST_F(Curve25519, Constants) {
    // d = -121665/121666, 2d, sqrt(-1)^2 = -1.
    c::fe25519 t;
    // Checked without a division: d * 121666 + 121665 must be 0 mod p.
    c::fe25519_mul(t, c::kD, load(small(121666)));
    c::fe25519_add(t, t, load(small(121665)));
    EXPECT_EQ(bytes(t), Bytes(32, 0));
    // Compared as bytes, because the uncarried sum may have other limbs than the stored constant
    // for the same value.
    c::fe25519_add(t, c::kD, c::kD);
    EXPECT_EQ(bytes(t), bytes(c::kD2));
    c::fe25519_sqr(t, c::kSqrtM1);
    c::fe25519_add(t, t, load(small(1)));
    EXPECT_EQ(bytes(t), Bytes(32, 0));
}

// ---------------------------------------------------------------------------
// The group

const char *const kBase = "5866666666666666666666666666666666666666666666666666666666666666";

// Coordinates carry a Z factor, so one point has many representations. Comparing encodings
// compares the points.
Bytes encode(const c::ed25519_point_ext &p) {
    Bytes b(32);
    c::ed25519_point_encode(b.data(), p);
    return b;
}
// The same for the projective form, which the double multiplication returns.
Bytes encode(const c::ed25519_point_proj &p) {
    Bytes b(32);
    c::ed25519_point_encode(b.data(), p);
    return b;
}
// The point (0, 1): y = 1 with the sign bit clear. The same 32 bytes are also the field element 1,
// and the table test uses them that way.
const Bytes kIdentity = hex("0100000000000000000000000000000000000000000000000000000000000000");

TEST_F(Curve25519, PointDecodingIsLenient) {
    c::ed25519_point_ext P;
    // Decoding returns 0 for success and -1 for failure. The temporary from hex() lives until the
    // call has finished, so the pointer stays valid.
    ASSERT_EQ(c::ed25519_point_decode(P, hex(kBase).data()), 0);
    EXPECT_EQ(to_hex(encode(P)), kBase);
    // y = p + 1 is y = 1: the identity.
    ASSERT_EQ(
        c::ed25519_point_decode(P, hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").data()), 0);
    EXPECT_EQ(encode(P), kIdentity);
    // x = 0 with the sign bit set gives x = 0.
    ASSERT_EQ(
        c::ed25519_point_decode(P, hex("0100000000000000000000000000000000000000000000000000000000000080").data()), 0);
    EXPECT_EQ(encode(P), kIdentity);
    // y = 2 has no x.
    EXPECT_EQ(
        c::ed25519_point_decode(P, hex("0200000000000000000000000000000000000000000000000000000000000000").data()), -1);
    // The opposite convention to decoding: 1 accepts and 0 refuses. A wrong length or a null
    // pointer is refused and not treated as a caller's error.
    EXPECT_EQ(kvrl_ed25519_public_key_check(hex(kBase).data(), 32), 1);
    EXPECT_EQ(kvrl_ed25519_public_key_check(hex(kBase).data(), 31), 0);
    EXPECT_EQ(kvrl_ed25519_public_key_check(nullptr, 32), 0);
}

TEST_F(Curve25519, TableSelection) {
    c::ed25519_point_precomp t;
    // Digit 0 has no table entry and must give the neutral one. For the point (0, 1), y + x and y
    // - x are 1 and the xy product is 0.
    c::ed25519_table_select(t, 5, 0);
    EXPECT_EQ(bytes(t.yplusx), kIdentity);
    EXPECT_EQ(bytes(t.yminusx), kIdentity);
    EXPECT_EQ(bytes(t.xy2d), Bytes(32, 0));
    // Digit b selects entry b - 1 of the row, so a row serves digits from -8 to 8 with the
    // negative ones derived from the positive.
    for (int8_t b = 1; b <= 8; ++b) {
        c::ed25519_table_select(t, 7, b);
        EXPECT_EQ(bytes(t.yplusx), bytes(c::ed25519_base_table[7][b - 1].yplusx));
        // Negation maps (x, y) to (-x, y): y + x and y - x trade places and the xy term changes
        // sign. The cast is needed because unary minus promotes to int.
        c::ed25519_table_select(t, 7, static_cast<int8_t>(-b));
        EXPECT_EQ(bytes(t.yplusx), bytes(c::ed25519_base_table[7][b - 1].yminusx));
        EXPECT_EQ(bytes(t.yminusx), bytes(c::ed25519_base_table[7][b - 1].yplusx));
        // The selected term plus the stored one must cancel to 0, which proves the sign change
        // whatever limbs represent it.
        c::fe25519 sum;
        c::fe25519_add(sum, t.xy2d, c::ed25519_base_table[7][b - 1].xy2d);
        EXPECT_EQ(bytes(sum), Bytes(32, 0));
    }
}

TEST_F(Curve25519, FixedBaseAndDoubleMultiplication) {
    Bytes one(32, 0);
    one[0] = 1;
    c::ed25519_point_ext P;
    c::ed25519_base_mul(P, one.data());
    EXPECT_EQ(to_hex(encode(P)), kBase);
    c::ed25519_point_ext B;
    ASSERT_EQ(c::ed25519_point_decode(B, hex(kBase).data()), 0);
    const Bytes zero(32, 0);
    c::ed25519_point_proj R;
    // The arguments are a, A, b for a A + b B. With both scalars zero there is no digit to add, so
    // the result must be the starting identity.
    c::ed25519_double_mul_vartime(R, zero.data(), B, zero.data());
    EXPECT_EQ(encode(R), kIdentity);
    // a A + b B against the fixed-base multiplication: with A = cB,
    // a A + b B = (a c + b) B.
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    for (int n = 0; n < 20; ++n) {
        Bytes a = rnd.bytes(64), b = rnd.bytes(64), cc = rnd.bytes(64);
        // Reduction works in place on 64 bytes and leaves its result in the lower 32. The resize
        // below drops the upper half, which is not part of the result.
        c::sc25519_reduce(a.data());
        c::sc25519_reduce(b.data());
        c::sc25519_reduce(cc.data());
        a.resize(32);
        b.resize(32);
        cc.resize(32);
        c::ed25519_point_ext A, want;
        // A is a multiple of B, so its order divides L. Only then may the predicted scalar be
        // reduced mod L without changing the point.
        c::ed25519_base_mul(A, cc.data());
        c::ed25519_double_mul_vartime(R, zero.data(), A, b.data());
        c::ed25519_base_mul(want, b.data());
        ASSERT_EQ(encode(R), encode(want)) << "a = 0 gives b B";
        Bytes sum(32);
        // Computes a * cc + b mod L; the last argument is the one added.
        c::sc25519_muladd(sum.data(), a.data(), cc.data(), b.data());
        c::ed25519_double_mul_vartime(R, a.data(), A, b.data());
        c::ed25519_base_mul(want, sum.data());
        ASSERT_EQ(encode(R), encode(want));
    }
}

// The fixed odd multiples of B are the eight that digits up to 15 reach:
// entry k is (2k + 1) B.
TEST_F(Curve25519, BaseOddMultiplesAreBTo15B) {
    static_assert(std::extent_v<decltype(c::ed25519_base_odd_multiples)> == 8);
    for (int k = 0; k < 8; ++k) {
        c::ed25519_point_ext id, got, want;
        c::ed25519_point_completed r;
        // The neutral point in extended coordinates: X = 0, Y = 1, Z = 1 and T = 0, since T stands
        // for XY/Z.
        c::fe25519_zero(id.X);
        c::fe25519_one(id.Y);
        c::fe25519_one(id.Z);
        c::fe25519_zero(id.T);
        // A precomputed entry cannot be encoded directly. Adding it to the identity turns it into
        // a full point with the same value.
        c::ed25519_point_madd(r, id, c::ed25519_base_odd_multiples[k]);
        c::ed25519_completed_to_ext(got, r);
        Bytes scalar(32, 0);
        scalar[0] = static_cast<uint8_t>(2 * k + 1);
        c::ed25519_base_mul(want, scalar.data());
        EXPECT_EQ(encode(got), encode(want)) << k;
    }
}

TEST_F(Curve25519, SlidingDigitsRecodeExactly) {
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    const Number two(BN_new());
    for (int n = 0; n < 100; ++n) {
        // Both scalars of the double multiplication use odd digits up to 15.
        const int limit = 15;
        Bytes a = rnd.bytes(32);
        a[31] &= 0x7F;  // below 2^255
        // The first two rounds use 2^255 - 1, a run of 255 one bits. Written as 2^255 minus 1 it
        // needs a digit at position 255, the last slot of the array.
        if (n < 2) {
            a.assign(32, 0xFF);
            a[31] = 0x7F;
        }
        int8_t r[256];
        c::ed25519_sliding_digits(r, a.data());
        Number sum(BN_new()), term(BN_new());
        // Rebuilds the number from the top digit down as sum = 2 * sum + digit. With r[5] = 1 and
        // r[0] = -1 the sum goes 1, 2, 4, 8, 16, then 32 - 1 = 31.
        for (int i = 255; i >= 0; --i) {
            ASSERT_TRUE(r[i] == 0 || (r[i] % 2 != 0 && r[i] >= -limit && r[i] <= limit)) << i << ": " << int(r[i]);
            BN_lshift1(sum.get(), sum.get());
            BN_set_word(term.get(), static_cast<BN_ULONG>(r[i] < 0 ? -r[i] : r[i]));
            (r[i] < 0 ? BN_sub : BN_add)(sum.get(), sum.get(), term.get());
        }
        ASSERT_EQ(BN_cmp(sum.get(), le_number(a).get()), 0);
    }
}

// ---------------------------------------------------------------------------
// X25519

struct X25519Case {
    // Hex of 32-byte little-endian strings: the private scalar before clamping, the peer's u
    // coordinate and the expected secret.
    const char *priv, *peer, *shared;
};

// clang-format off
const X25519Case kRfc7748[] = {
    // Section 5.2.
    {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    // Section 6.1: Alice's key with Bob's public value, and the reverse.
    {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
     "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
     "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
};
// clang-format on

Bytes x25519(const Bytes &priv, const Bytes &peer, int *ok = nullptr) {
    // Returns the buffer whatever the status was, so that tests can check the contents of a
    // refused result too. The status is passed on only when ok is given.
    Bytes out(32);
    const int r = kvrl_x25519_shared_secret(out.data(), priv.data(), peer.data());
    if (ok != nullptr) {
        *ok = r;
    }
    return out;
}

TEST_F(Curve25519, X25519Rfc7748) {
    for (const X25519Case &k : kRfc7748) {
        int ok = 0;
        EXPECT_EQ(to_hex(x25519(hex(k.priv), hex(k.peer), &ok)), k.shared);
        EXPECT_EQ(ok, 1);
    }
    // Section 6.1's public values.
    Bytes pub(32);
    // Rows 2 and 3 of the table are the two sides of one exchange: each row's private key must
    // produce the other row's peer value. Reordering the table breaks these indices.
    kvrl_x25519_derive_public(pub.data(), hex(kRfc7748[2].priv).data());
    EXPECT_EQ(to_hex(pub), kRfc7748[3].peer);
    kvrl_x25519_derive_public(pub.data(), hex(kRfc7748[3].priv).data());
    EXPECT_EQ(to_hex(pub), kRfc7748[2].peer);
}

// Section 5.2's iterations: k = X25519(k, u), u = the old k, from k = u = 9.
TEST_F(Curve25519, X25519Rfc7748Iterations) {
    Bytes k(32, 0), u(32, 0);
    k[0] = u[0] = 9;
    for (int i = 1; i <= 1000; ++i) {
        // The result goes to a temporary because the old k is still needed as the next u.
        // Assigning k before u would lose it.
        Bytes next = x25519(k, u);
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Wycheproof's X25519 cases.  An all-zero shared secret is refused (the
// result 0), which Wycheproof leaves "acceptable": those cases must fail
// here; every other case, valid or acceptable, gives its secret.
TEST_F(Curve25519, X25519Wycheproof) {
    const Json doc = Json::parse_file(vector_path("wycheproof/x25519_test.json"));
    int zero = 0, cases = 0;
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            const Bytes shared = t.hex("shared");
            // The file is expected to hold no case marked invalid; one that appears stops the test
            // here, since the branches below have no rule for it.
            ASSERT_EQ(t["result"].str() == "invalid", false);
            // Starts at a value that is neither status, so a status left unset cannot pass for 0
            // or 1.
            int ok = -1;
            const Bytes out = x25519(t.hex("private"), t.hex("public"), &ok);
            EXPECT_EQ(out, shared);
            if (shared == Bytes(32, 0)) {
                EXPECT_EQ(ok, 0);
                ++zero;
            } else {
                EXPECT_EQ(ok, 1);
            }
            ++cases;
        }
    }
    // These totals keep the test from passing on an empty or cut-down file, and show that the
    // refusal branch has run.
    EXPECT_GT(zero, 0);
    EXPECT_GT(cases, 500);
}

TEST_F(Curve25519, X25519EdgeCases) {
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    const Bytes priv = rnd.bytes(32), keep = priv;
    int ok = -1;
    // u = 0 and u = p + 1 (that is 1): small order, all-zero output, 0.
    EXPECT_EQ(x25519(priv, Bytes(32, 0), &ok), Bytes(32, 0));
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(x25519(priv, hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), &ok), Bytes(32, 0));
    EXPECT_EQ(ok, 0);
    for (int n = 0; n < 20; ++n) {
        Bytes k = rnd.bytes(32), u = rnd.bytes(32);
        // Bit 255 of u is ignored.
        Bytes u_high = u;
        u_high[31] ^= 0x80;
        ASSERT_EQ(x25519(k, u), x25519(k, u_high));
        // The clamped bits of the key do not count.
        Bytes k2 = k;
        // Flips some of the low three bits of byte 0, and below of the top two bits of byte 31.
        // These are the bits clamping overwrites, so both keys stand for one scalar.
        k2[0] ^= static_cast<uint8_t>(rnd.below(8));
        k2[31] ^= static_cast<uint8_t>(rnd.below(4) << 6);
        ASSERT_EQ(x25519(k, u), x25519(k2, u));
        // The fixed-base public value is the ladder on u = 9.
        Bytes nine(32, 0), pub(32);
        nine[0] = 9;
        // The public value and the general function reach the same point by separate entry points,
        // so neither is checked only against itself.
        kvrl_x25519_derive_public(pub.data(), k.data());
        ASSERT_EQ(pub, x25519(k, nine));
    }
    EXPECT_EQ(priv, keep) << "the caller's key is left alone";
}

// ---------------------------------------------------------------------------
// Scalars mod L

TEST_F(Curve25519, ScalarReductionAgreesWithTheModel) {
    const Number L = [] {
        Number l = kvrl_test::dec_number("27742317777372353535851937790883648493");
        Number two(BN_new());
        // Setting bit 252 of a fresh zero makes this variable 2^252, so L = 2^252 +
        // 27742317777372353535851937790883648493.
        BN_set_bit(two.get(), 252);
        BN_add(l.get(), l.get(), two.get());
        return l;
    }();
    const Bytes lb = le_bytes(L.get(), 32);
    // L reduces to 0, L - 1 to itself, 2^512 - 1 to its residue; the upper
    // half of the buffer is left alone.
    Bytes s(64, 0);
    std::memcpy(s.data(), lb.data(), 32);
    c::sc25519_reduce(s.data());
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 32), Bytes(32, 0));
    // The previous call overwrote the lower half with 0, so L is put back before 1 is taken off.
    // Its low byte is 0xED, so there is no borrow.
    std::memcpy(s.data(), lb.data(), 32);
    s[0] = static_cast<uint8_t>(s[0] - 1);
    c::sc25519_reduce(s.data());
    Bytes lm1 = lb;
    lm1[0] = static_cast<uint8_t>(lm1[0] - 1);
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 32), lm1);
    s.assign(64, 0xFF);
    c::sc25519_reduce(s.data());
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 32), le_mod(le_number(Bytes(64, 0xFF)).get(), L.get(), 32));
    // Callers may therefore resize to 32 bytes, as the multiplication test does, but must not
    // expect the upper half to be cleared.
    EXPECT_EQ(Bytes(s.begin() + 32, s.end()), Bytes(32, 0xFF));

    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    NumberCtx ctx(BN_CTX_new());
    for (int n = 0; n < 200; ++n) {
        Bytes w = rnd.bytes(64);
        // Taken before the call, because the reduction overwrites its input.
        const Bytes want = le_mod(le_number(w).get(), L.get(), 32);
        c::sc25519_reduce(w.data());
        ASSERT_EQ(Bytes(w.begin(), w.begin() + 32), want);
        // Multiply-add of any 32-byte values (a clamped scalar exceeds L).
        Bytes a = rnd.bytes(32), b = rnd.bytes(32), cc = rnd.bytes(32), out(32);
        // The largest input: with N = 2^256 - 1, N * N + N = N * 2^256 = 2^512 - 2^256, which
        // still fits in 512 bits.
        if (n == 0) {
            a.assign(32, 0xFF);
            b.assign(32, 0xFF);
            cc.assign(32, 0xFF);
        }
        c::sc25519_muladd(out.data(), a.data(), b.data(), cc.data());
        Number m(BN_new());
        BN_mul(m.get(), le_number(a).get(), le_number(b).get(), ctx.get());
        BN_add(m.get(), m.get(), le_number(cc).get());
        ASSERT_EQ(out, le_mod(m.get(), L.get(), 32));
    }
}

}  // namespace
