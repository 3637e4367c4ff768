// Curve448: the field and the scalars against a big-number model, the
// internal curve's points, encodings and multiplications, and X448
// (RFC 7748, Wycheproof).
#include "test/crypto/ec/ecx_support.h"
#include "test/support/opener.h"

#include "internal/curve448.h"

#include <cstring>

namespace {

using kvrl_test::Bytes;
using kvrl_test::hex;
using kvrl_test::Json;
using kvrl_test::le_bytes;
using kvrl_test::le_mod;
using kvrl_test::le_number;
using kvrl_test::Number;
using kvrl_test::NumberCtx;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
namespace c = kvrl::curve448;

// Checks Curve448 arithmetic from the field up to X448, with a BIGNUM model for field elements and
// scalars and with independent routes to the same point for the group. Inputs are loaded into both
// sides, and results are compared as canonical bytes or through the code's own equality masks.
// Point tests rest on the scalar arithmetic mod l, which has its own test, and X448 is checked
// with published vectors and against the internal point encoding. Predicates in this code return a
// mask and not a bool: kYes, all ones, means true and 0 means false.
constexpr c::mask_t kYes = 0xFFFFFFFF;

class Curve448 : public kvrl_test::OpenerTest {
  protected:
    NumberCtx ctx_{BN_CTX_new()};
    // p = 2^448 - 2^224 - 1, built as 2^448 - 1 less the 2^224 held in phi. Setting a bit in a
    // fresh BIGNUM gives that power of two.
    Number p_ = [] {
        Number p = kvrl_test::power_minus(448, 1);
        Number phi(BN_new());
        BN_set_bit(phi.get(), 224);
        BN_sub(p.get(), p.get(), phi.get());
        return p;
    }();
    // The order l of the base point, 2^446 minus a 224-bit constant. Scalars are compared modulo
    // this number.
    Number l_ = [] {
        Number l(BN_new());
        BN_set_bit(l.get(), 446);
        BN_sub(l.get(), l.get(),
               kvrl_test::dec_number("13818066809895115352007386748515426880336692474882178609894547503885").get());
        return l;
    }();

    // Accepts the high half of the range and ignores the canonical mask, so values of p and above
    // can be used as operands: the limbs then hold the raw number.
    static c::fe448 load(const Bytes &b) {
        c::fe448 f;
        (void)c::fe448_from_bytes(f, b.data(), true, 0);
        return f;
    }
    static Bytes bytes(const c::fe448 &f) {
        Bytes b(56);
        c::fe448_to_bytes(b.data(), f);
        return b;
    }
    static Bytes bytes(const c::sc448 &s) {
        Bytes b(56);
        c::sc448_to_bytes(b.data(), s);
        return b;
    }
    // Takes a string of any length and reduces it mod l, so the result is a valid scalar even for
    // random bytes.
    static c::sc448 scalar(const Bytes &b) {
        c::sc448 s;
        c::sc448_from_bytes_wide(s, b.data(), b.size());
        return s;
    }
    // The model's expected strings: the residue in 56 little-endian bytes, for the field and for
    // the scalars.
    Bytes mod_p(const BIGNUM *x) { return le_mod(x, p_.get(), 56); }
    Bytes mod_l(const BIGNUM *x) { return le_mod(x, l_.get(), 56); }
};

// ---------------------------------------------------------------------------
// The field

TEST_F(Curve448, FieldEdgeValues) {
    // p itself serialises as zero, p + 1 as 1.
    c::fe448 p;
    for (int i = 0; i < 16; ++i) {
        // Sixteen limbs of 28 bits make 448 bits. Limb 8 starts at bit 224, so taking 2^224 from
        // 2^448 - 1 lowers that limb alone, to 0x0FFFFFFE.
        p.limb[i] = i == 8 ? 0x0FFFFFFE : 0x0FFFFFFF;
    }
    EXPECT_EQ(bytes(p), Bytes(56, 0));
    // Limb 0 becomes 0x10000000, one bit wider than a carried limb. Serialising has to carry as
    // well as subtract p to arrive at 1.
    p.limb[0] += 1;
    Bytes one(56, 0);
    one[0] = 1;
    EXPECT_EQ(bytes(p), one);
    // 56 bytes of 0xFF are not canonical, and the limbs hold the raw value.
    c::fe448 f;
    // 2^448 - 1 is above p, so the mask is 0, but f is filled all the same. A caller must look at
    // the mask before relying on the element.
    EXPECT_EQ(c::fe448_from_bytes(f, Bytes(56, 0xFF).data(), true, 0), 0u);
    for (uint32_t l : f.limb) {
        EXPECT_EQ(l, 0x0FFFFFFFu);
    }
    // p - 1 is canonical.
    const Bytes pm1 = le_bytes(kvrl_test::power_minus(448, 2).get(), 56);
    // The modulus 2^449 is larger than p, so nothing is reduced and this merely writes p as bytes.
    // Its low byte is 0xFF, so taking 1 off needs no borrow.
    Bytes pm1b = le_mod(p_.get(), kvrl_test::power_minus(449, 0).get(), 56);
    pm1b[0] = static_cast<uint8_t>(pm1b[0] - 1);
    EXPECT_EQ(c::fe448_from_bytes(f, pm1b.data(), true, 0), kYes);
    // Without the high-bit flag, (p - 1)/2 + 1 is refused and (p - 1)/2 taken.
    Number half(BN_new());
    // p is odd, so the shift gives (p - 1)/2, the last value accepted without the flag. The next
    // one up must be refused.
    BN_rshift1(half.get(), p_.get());
    EXPECT_EQ(c::fe448_from_bytes(f, le_bytes(half.get(), 56).data(), false, 0), kYes);
    BN_add_word(half.get(), 1);
    EXPECT_EQ(c::fe448_from_bytes(f, le_bytes(half.get(), 56).data(), false, 0), 0u);
    // equal(0, p) and the inverse square roots of 0 and of a non-square.
    for (int i = 0; i < 16; ++i) {
        // Sets p again, because limb 0 was raised to make p + 1 above.
        p.limb[i] = i == 8 ? 0x0FFFFFFE : 0x0FFFFFFF;
    }
    // The two operands have different limbs but the same value mod p, so equality has to reduce
    // before it compares.
    EXPECT_EQ(c::fe448_equal(c::kZero, p), kYes);
    c::fe448 r;
    // Zero has no inverse, so the mask is 0 although zero is a square.
    EXPECT_EQ(c::fe448_inv_sqrt(r, c::kZero), 0u);
    c::fe448 minus_one;
    c::fe448_neg(minus_one, c::kOne);  // -1 is no square: p = 3 mod 4
    EXPECT_EQ(c::fe448_inv_sqrt(r, minus_one), 0u);
    c::fe448 four = c::kZero;
    four.limb[0] = 4;
    EXPECT_EQ(c::fe448_inv_sqrt(r, four), kYes);
    // 4 has two inverse roots, 1/2 and -1/2. The test squares r and multiplies by 4, which gives 1
    // for either.
    c::fe448_mul(r, r, r);
    c::fe448_mul(r, r, four);
    EXPECT_EQ(bytes(r), one);
}

TEST_F(Curve448, FieldAgreesWithTheModel) {
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    for (int n = 0; n < 200; ++n) {
        Bytes a = rnd.bytes(56), b = rnd.bytes(56);
        if (n == 0) {
            // 2^448 - 1 = p + 2^224, so the first round runs every operation on operands that are
            // not canonical.
            a = le_bytes(kvrl_test::power_minus(448, 1).get(), 56);  // 2^448 - 1, above p
            b = a;
        }
        const c::fe448 fa = load(a), fb = load(b);
        const Number na = le_number(a), nb = le_number(b);
        Number t(BN_new());
        c::fe448 r;
        c::fe448_mul(r, fa, fb);
        BN_mod_mul(t.get(), na.get(), nb.get(), p_.get(), ctx_.get());
        ASSERT_EQ(bytes(r), le_bytes(t.get(), 56));
        // Products of sums and differences, fed back into products.
        c::fe448 s, d;
        // Sum and difference go into the product without a reduction between, and its output goes
        // into another: the value is (a + b)(a - b)(a + b).
        c::fe448_add(s, fa, fb);
        c::fe448_sub(d, fa, fb);
        c::fe448_mul(r, s, d);
        c::fe448_mul(r, r, s);
        Number ms(BN_new()), md(BN_new());
        BN_mod_add(ms.get(), na.get(), nb.get(), p_.get(), ctx_.get());
        BN_mod_sub(md.get(), na.get(), nb.get(), p_.get(), ctx_.get());
        BN_mod_mul(t.get(), ms.get(), md.get(), p_.get(), ctx_.get());
        BN_mod_mul(t.get(), t.get(), ms.get(), p_.get(), ctx_.get());
        ASSERT_EQ(bytes(r), le_bytes(t.get(), 56));
        const uint32_t w = 1 + rnd.below(78164);
        c::fe448_mul_word(r, fa, w);
        // BN_mul_word changes its operand, so it gets a copy and na stays intact for the inverse
        // below. The product is not reduced, hence mod_p.
        BN_copy(t.get(), na.get());
        BN_mul_word(t.get(), w);
        ASSERT_EQ(bytes(r), mod_p(t.get()));
        // Compares a possibly raw element with its canonical reload, so in round 0 the limbs
        // differ while the values agree.
        ASSERT_EQ(c::fe448_equal(fa, load(bytes(fa))), kYes);
        // The low bit is that of the reduced value. In round 0 the raw 2^448 - 1 is odd, but its
        // residue 2^224 is even, so the answer must be 0.
        ASSERT_EQ(c::fe448_low_bit(fa) & 1, static_cast<uint32_t>(BN_is_odd(le_number(bytes(fa)).get())));
        if (n % 25 == 0) {
            c::fe448_invert(r, fa);
            Number va(BN_new()), inv(BN_new());
            // na may be p or more, as in round 0; the inverse and the power are taken from its
            // residue.
            BN_nnmod(va.get(), na.get(), p_.get(), ctx_.get());
            BN_mod_inverse(inv.get(), va.get(), p_.get(), ctx_.get());
            ASSERT_EQ(bytes(r), le_bytes(inv.get(), 56));
            // inv_sqrt is a^((p-3)/4); its mask says whether a is a square.
            const c::mask_t sq = c::fe448_inv_sqrt(r, fa);
            Number e(BN_new());
            // BN_copy returns its destination, so the subtraction acts on e. Since p = 3 mod 4, p
            // - 3 is a multiple of 4 and the shift is exact.
            BN_sub_word(BN_copy(e.get(), p_.get()), 3);
            BN_rshift(e.get(), e.get(), 2);
            BN_mod_exp(t.get(), va.get(), e.get(), p_.get(), ctx_.get());
            // The output is this power even when a is not a square. For a square it is an inverse
            // root: its own square is a^((p-3)/2) = a^((p-1)/2) / a = 1/a.
            ASSERT_EQ(bytes(r), le_bytes(t.get(), 56));
            ASSERT_EQ(sq == kYes, BN_kronecker(va.get(), p_.get(), ctx_.get()) == 1);
        }
    }
}

// ---------------------------------------------------------------------------
// The scalars

TEST_F(Curve448, ScalarsAgreeWithTheModel) {
    const Bytes lb = le_bytes(l_.get(), 56);
    c::sc448 s;
    // Like the field decoding, l itself gives mask 0 and still leaves a reduced scalar, here 0.
    EXPECT_EQ(c::sc448_from_bytes(s, lb.data()), 0u);
    EXPECT_EQ(bytes(s), Bytes(56, 0));
    Bytes lm1 = lb;
    // The low byte of l is 0xF3, so neither this subtraction nor the later one of 2 borrows from
    // the next byte.
    lm1[0] = static_cast<uint8_t>(lm1[0] - 1);
    EXPECT_EQ(c::sc448_from_bytes(s, lm1.data()), kYes);
    EXPECT_EQ(bytes(s), lm1);
    // 1/2 = (l + 1)/2; 0 - 1 = l - 1; (l - 1) + (l - 1) = l - 2.
    c::sc448_halve(s, c::kScalarOne);
    Number half(BN_new());
    // An odd scalar cannot be shifted directly. Adding the odd l first makes it even without
    // changing its residue, so half of 1 is (1 + l)/2.
    BN_add_word(BN_copy(half.get(), l_.get()), 1);
    BN_rshift1(half.get(), half.get());
    EXPECT_EQ(bytes(s), le_bytes(half.get(), 56));
    c::sc448_sub(s, c::kScalarZero, c::kScalarOne);
    EXPECT_EQ(bytes(s), lm1);
    // Output and both inputs are the same object. The raw sum 2l - 2 exceeds l, so this also
    // exercises the final subtraction.
    c::sc448_add(s, s, s);
    Bytes lm2 = lb;
    lm2[0] = static_cast<uint8_t>(lm2[0] - 2);
    EXPECT_EQ(bytes(s), lm2);
    // An empty input is the number 0, and a null pointer is allowed when the length is 0.
    c::sc448_from_bytes_wide(s, nullptr, 0);
    EXPECT_EQ(bytes(s), Bytes(56, 0));

    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    for (int n = 0; n < 100; ++n) {
        // Wide decoding of every length the callers use, and others.
        for (size_t len : {size_t(1), size_t(55), size_t(56), size_t(57), size_t(100), size_t(114), size_t(200)}) {
            Bytes w = rnd.bytes(len);
            if (n == 0) {
                // The first round uses the largest number of each length, 2^(8 len) - 1.
                w.assign(len, 0xFF);
            }
            ASSERT_EQ(bytes(scalar(w)), mod_l(le_number(w).get())) << len;
        }
        // 57 bytes are 456 bits, more than the 446 of l, so the operands are spread over the
        // scalar range before they are reduced.
        const Bytes a = mod_l(le_number(rnd.bytes(57)).get()), b = mod_l(le_number(rnd.bytes(57)).get());
        const c::sc448 sa = scalar(a), sb = scalar(b);
        const Number na = le_number(a), nb = le_number(b);
        Number t(BN_new());
        c::sc448_mul(s, sa, sb);
        BN_mod_mul(t.get(), na.get(), nb.get(), l_.get(), ctx_.get());
        ASSERT_EQ(bytes(s), le_bytes(t.get(), 56));
        c::sc448_add(s, sa, sb);
        BN_mod_add(t.get(), na.get(), nb.get(), l_.get(), ctx_.get());
        ASSERT_EQ(bytes(s), le_bytes(t.get(), 56));
        c::sc448_sub(s, sa, sb);
        BN_mod_sub(t.get(), na.get(), nb.get(), l_.get(), ctx_.get());
        ASSERT_EQ(bytes(s), le_bytes(t.get(), 56));
        c::sc448_halve(s, sa);
        // Doubling the half must give back a, whether a was even and merely shifted or odd and had
        // l added first.
        c::sc448_add(s, s, s);
        ASSERT_EQ(bytes(s), a);
    }
}

// ---------------------------------------------------------------------------
// Points

const char *const kEd448Base =
    "14fa30f25b790898adc8d74e2c13bdfdc4397ce61cffd33ad7c2a0051e9c7887"
    "4098a36c7373ea4b62c7c9563720768824bcb66e71463f6900";

// An Ed448 encoding has 57 bytes: 56 for y and a last one that carries just the sign of x, as
// 0x80.
Bytes ed448_bytes(const c::pt448 &p) {
    Bytes b(57);
    c::pt448_to_ed448_bytes(b.data(), p);
    return b;
}

// s B by the comb table, the reference route that the other multiplications and encodings are
// compared with.
c::pt448 base_times(const c::sc448 &s) {
    c::pt448 P;
    c::pt448_base_mul(P, c::kCombTable, s);
    return P;
}

TEST_F(Curve448, EncodingsAndDecoding) {
    c::pt448 B;
    ASSERT_EQ(c::pt448_from_ed448_bytes(B, hex(kEd448Base).data()), kYes);
    EXPECT_EQ(c::pt448_valid(B), kYes);
    // The comb's base point is the decoded one, and decoding then encoding
    // multiplies by 4: (1/4) B encodes as the RFC 8032 base point.
    EXPECT_EQ(c::pt448_equal(base_times(c::kScalarOne), B), kYes);
    c::sc448 quarter;
    // Halving 1 twice gives 1/4 mod l, which cancels the factor 4 that encoding brings in.
    c::sc448_halve(quarter, c::kScalarOne);
    c::sc448_halve(quarter, quarter);
    EXPECT_EQ(to_hex(ed448_bytes(base_times(quarter))), kEd448Base);
    // X448(k, 5) is the X448 encoding of (k/2) B: the internal base point
    // encodes as X448(2, 5).
    kvrl_test::Random rnd;
    Bytes k = rnd.bytes(56), five(56, 0), u(56), want(56);
    five[0] = 5;
    // Clamps k by hand: low two bits clear, top bit set. X448 clamps its key itself, but the
    // scalar route below does not, and both must use the same number.
    k[0] &= 0xFC;
    k[55] |= 0x80;
    c::sc448 s;
    c::sc448_from_bytes_wide(s, k.data(), 56);
    // k reduced mod l and then halved mod l gives the scalar for (k/2) B. The reduction is
    // harmless because l B is the identity.
    c::sc448_halve(s, s);
    c::pt448_to_x448_bytes(u.data(), base_times(s));
    ASSERT_EQ(kvrl_x448_shared_secret(want.data(), k.data(), five.data()), 1);
    EXPECT_EQ(u, want) << "seed " << rnd.seed();

    // Refused encodings: a last byte other than 0x00 and 0x80, y >= p, and
    // a y with no x.
    c::pt448 P;
    Bytes bad = hex(kEd448Base);
    // The last byte may hold the sign bit and nothing else. Setting 0x80 instead just selects the
    // other x, so that encoding still decodes.
    bad[56] = 0x01;
    EXPECT_EQ(c::pt448_from_ed448_bytes(P, bad.data()), 0u);
    bad[56] = 0x80;
    EXPECT_EQ(c::pt448_from_ed448_bytes(P, bad.data()), kYes);
    Bytes high(57, 0xFF);
    // A last byte of 0 is valid, so the refusal must come from y = 2^448 - 1 being above p.
    high[56] = 0;
    EXPECT_EQ(c::pt448_from_ed448_bytes(P, high.data()), 0u);
    // Counts refusals among y = 2 to 39. At least one must occur, without the test fixing which
    // values have no x.
    int refused = 0;
    for (uint8_t y = 2; y < 40; ++y) {
        Bytes e(57, 0);
        e[0] = y;
        refused += c::pt448_from_ed448_bytes(P, e.data()) == 0 ? 1 : 0;
    }
    EXPECT_GT(refused, 0);
}

TEST_F(Curve448, MultiplicationsAgree) {
    c::pt448 B;
    ASSERT_EQ(c::pt448_from_ed448_bytes(B, hex(kEd448Base).data()), kYes);
    c::pt448 P;
    // The arguments are s1, Q, s2 for s1 B + s2 Q. With both scalars zero there are no digits to
    // process, and the identity must come out.
    c::pt448_double_mul_public(P, c::kScalarZero, B, c::kScalarZero);
    c::pt448 id;
    c::pt448_identity(id);
    EXPECT_EQ(c::pt448_equal(P, id), kYes);
    EXPECT_EQ(c::pt448_equal(base_times(c::kScalarZero), id), kYes);
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    for (int n = 0; n < 12; ++n) {
        const c::sc448 a = scalar(rnd.bytes(64)), b = scalar(rnd.bytes(64)), k = scalar(rnd.bytes(64));
        // s2 = 0 gives s1 B.
        c::pt448_double_mul_public(P, a, B, c::kScalarZero);
        ASSERT_EQ(c::pt448_equal(P, base_times(a)), kYes);
        // a B + b (k B) = (a + b k) B, and the comb agrees with the wNAF.
        const c::pt448 K = base_times(k);
        ASSERT_EQ(c::pt448_valid(K), kYes);
        c::pt448_double_mul_public(P, a, K, b);
        c::sc448 sum;
        c::sc448_mul(sum, b, k);
        c::sc448_add(sum, sum, a);
        ASSERT_EQ(c::pt448_equal(P, base_times(sum)), kYes);
        // Two independent comparisons of the same points: the one above uses the code's equality,
        // this one the encoded bytes.
        ASSERT_EQ(ed448_bytes(P), ed448_bytes(base_times(sum)));
    }
}

TEST_F(Curve448, WnafRecodingIsExact) {
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    for (int w : {3, 5}) {
        for (int n = 0; n < 40; ++n) {
            // In round 0 these bytes only fill s, which is then replaced by l - 1, the largest
            // scalar.
            const Bytes sb = n == 0 ? le_bytes(l_.get(), 56) : rnd.bytes(57);
            c::sc448 s = scalar(sb);
            if (n == 0) {
                c::sc448_sub(s, c::kScalarZero, c::kScalarOne);  // l - 1
            }
            // 446 / 4 + 3 = 114 entries. The size suits w = 3, the smaller width, whose digits lie
            // closer together, and includes the end marker.
            c::pt448_wnaf list[446 / 4 + 3];
            const int count = c::pt448_wnaf_recode(list, s, w);
            // The count leaves out the end marker, an entry with power -1 that follows the last
            // digit.
            ASSERT_EQ(list[count].power, -1);
            Number sum(BN_new()), term(BN_new());
            // Higher than any power in the list, so the first comparison passes. After that the
            // powers must strictly fall, which also rules out two digits at one position.
            int last = 1000;
            for (int i = 0; i < count; ++i) {
                ASSERT_LT(list[i].power, last);
                last = list[i].power;
                // Digits are odd and smaller than 2^(w + 1) in size: up to 15 for w = 3 and up to
                // 63 for w = 5.
                ASSERT_TRUE(list[i].digit % 2 != 0 && list[i].digit < (1 << (w + 1)) &&
                            -list[i].digit < (1 << (w + 1)));
                BN_set_word(term.get(), static_cast<BN_ULONG>(list[i].digit < 0 ? -list[i].digit : list[i].digit));
                BN_lshift(term.get(), term.get(), list[i].power);
                (list[i].digit < 0 ? BN_sub : BN_add)(sum.get(), sum.get(), term.get());
            }
            // The sum of digit * 2^power must equal s as an integer. It is compared with the
            // reduced s, since the random 57-byte string can be larger than l.
            ASSERT_EQ(BN_cmp(sum.get(), le_number(bytes(s)).get()), 0);
        }
    }
}

// ---------------------------------------------------------------------------
// X448

// clang-format off
struct X448Case {
    // Hex of 56-byte little-endian strings, with the private scalar not yet clamped.
    const char *priv, *peer, *shared;
};
const X448Case kRfc7748[] = {
    // Section 5.2.
    {"3d262fddf9ec8e88495266fea19a34d28882acef045104d0d1aae121700a779c984c24f8cdd78fbff44943eba368f54b29259a4f1c600ad3",
     "06fce640fa3487bfda5f6cf2d5263f8aad88334cbd07437f020f08f9814dc031ddbdc38c19c6da2583fa5429db94ada18aa7a7fb4ef8a086",
     "ce3e4ff95a60dc6697da1db1d85e6afbdf79b50a2412d7546d5f239fe14fbaadeb445fc66a01b0779d98223961111e21766282f73dd96b6f"},
    {"203d494428b8399352665ddca42f9de8fef600908e0d461cb021f8c538345dd77c3e4806e25f46d3315c44e0a5b4371282dd2c8d5be3095f",
     "0fbcc2f993cd56d3305b0b7d9e55d4c1a8fb5dbb52f8e9a1e9b6201b165d015894e56c4d3570bee52fe205e28a78b91cdfbde71ce8d157db",
     "884a02576239ff7a2f2f63b2db6a9ff37047ac13568e1e30fe63c4a7ad1b3ee3a5700df34321d62077e63633c575c1c954514e99da7c179d"},
    // Section 6.2.
    {"9a8f4925d1519f5775cf46b04b5800d4ee9ee8bae8bc5565d498c28dd9c9baf574a9419744897391006382a6f127ab1d9ac2d8c0a598726b",
     "3eb7a829b0cd20f5bcfc0b599b6feccf6da4627107bdb0d4f345b43027d8b972fc3e34fb4232a13ca706dcb57aec3dae07bdc1c67bf33609",
     "07fff4181ac6cc95ec1c16a94a0f74d12da232ce40a77552281d282bb60c0b56fd2464c335543936521c24403085d59a449a5037514a879d"},
    {"1c306a7ac2a0e2e0990b294470cba339e6453772b075811d8fad0d1d6927c120bb5ee8972b0d3e21374c9c921b09d1b0366f10b65173992d",
     "9b08f7cc31b7e3e67d22d5aea121074a273bd2b83de09c63faa73d2c22c5d9bbc836647241d953d40c5b12da88120d53177f80e532c41fa0",
     "07fff4181ac6cc95ec1c16a94a0f74d12da232ce40a77552281d282bb60c0b56fd2464c335543936521c24403085d59a449a5037514a879d"},
};
// clang-format on

Bytes x448(const Bytes &priv, const Bytes &peer, int *ok = nullptr) {
    // Hands back the output along with the status, so refused results can be inspected. It passes
    // bare pointers, so priv and peer must each have 56 bytes.
    Bytes out(56);
    const int r = kvrl_x448_shared_secret(out.data(), priv.data(), peer.data());
    if (ok != nullptr) {
        *ok = r;
    }
    return out;
}

TEST_F(Curve448, X448Rfc7748) {
    for (const X448Case &k : kRfc7748) {
        int ok = 0;
        EXPECT_EQ(to_hex(x448(hex(k.priv), hex(k.peer), &ok)), k.shared);
        EXPECT_EQ(ok, 1);
    }
    Bytes pub(56);
    // Rows 2 and 3 are the two sides of one exchange, so each private key must give the peer value
    // of the other row.
    kvrl_x448_derive_public(pub.data(), hex(kRfc7748[2].priv).data());
    EXPECT_EQ(to_hex(pub), kRfc7748[3].peer);
    kvrl_x448_derive_public(pub.data(), hex(kRfc7748[3].priv).data());
    EXPECT_EQ(to_hex(pub), kRfc7748[2].peer);
}

// Section 5.2's iterations from k = u = 5.
TEST_F(Curve448, X448Rfc7748Iterations) {
    Bytes k(56, 0), u(56, 0);
    k[0] = u[0] = 5;
    for (int i = 1; i <= 1000; ++i) {
        // Both old values are inputs, so the result waits in a temporary until u has taken the old
        // k.
        Bytes next = x448(k, u);
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(to_hex(k),
                      "3f482c8a9f19b01e6c46ee9711d9dc14fd4bf67af30765c2ae2b846a4d23a8cd0db897086239492caf350b51f833868b"
                      "9bc2b3bca9cf4113");
        }
    }
    EXPECT_EQ(to_hex(k),
              "aa3b4749d55b9daf1e5b00288826c467274ce3ebbdd5c17b975e09d4af6c67cf10d087202db88286e2b79fceea3ec353ef54fa"
              "a26e219f38");
}

// Wycheproof's X448 cases: the "invalid" ones are public values of another
// length, which the fixed-size interface cannot take; an all-zero secret
// ("acceptable" there) is refused here.
TEST_F(Curve448, X448Wycheproof) {
    const Json doc = Json::parse_file(vector_path("wycheproof/x448_test.json"));
    int zero = 0, cases = 0;
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            const Bytes pub = t.hex("public"), shared = t.hex("shared");
            if (t["result"].str() == "invalid") {
                // These cases must be skipped before the call: x448() hands over a pointer without
                // a length, and a short public value would be read past its end.
                EXPECT_NE(pub.size(), 56u);
                continue;
            }
            int ok = -1;
            EXPECT_EQ(x448(t.hex("private"), pub, &ok), shared);
            // The secret is compared in both cases, so a refused exchange must also leave 56 zero
            // bytes in the output.
            EXPECT_EQ(ok, shared == Bytes(56, 0) ? 0 : 1);
            zero += shared == Bytes(56, 0) ? 1 : 0;
            ++cases;
        }
    }
    // Guards against a file with few or no cases, where the loops would pass without testing
    // anything.
    EXPECT_GT(zero, 0);
    EXPECT_GT(cases, 450);
}

TEST_F(Curve448, X448EdgeCases) {
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    const Bytes priv = rnd.bytes(56), keep = priv;
    int ok = -1;
    // u = 0 yields the all-zero secret, which is written out and reported with status 0.
    EXPECT_EQ(x448(priv, Bytes(56, 0), &ok), Bytes(56, 0));
    EXPECT_EQ(ok, 0);
    // 56 bytes of 0xFF are taken as read.
    (void)x448(priv, Bytes(56, 0xFF), &ok);
    // The value is 2^224 mod p. The strict field decoding gives mask 0 for these bytes, whereas
    // X448 reduces them and succeeds.
    EXPECT_EQ(ok, 1);
    Bytes five(56, 0), pub(56);
    five[0] = 5;
    for (int n = 0; n < 10; ++n) {
        const Bytes k = rnd.bytes(56);
        // The public value must match the general function on u = 5 for unclamped random keys, so
        // both have to clamp alike.
        kvrl_x448_derive_public(pub.data(), k.data());
        ASSERT_EQ(pub, x448(k, five));
    }
    EXPECT_EQ(priv, keep);
}

}  // namespace
