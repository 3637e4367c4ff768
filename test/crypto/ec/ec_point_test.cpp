// Points: the generic layer's checks, coordinates, arithmetic, and the
// octet forms of SEC 1 section 2.3.3 with their decoding rules, the
// hexadecimal text and the affine-to-octets routine; Wycheproof's
// ecpoint files as decoding (and multiplication) tests.
#include "test/crypto/ec/ec_helpers.h"

#include "crypto/ec/ec_local.h"

#include "test/support/json.h"

#include <cstring>
#include <random>

namespace ec_test {
namespace {

class EcPoint : public EcTest {};

std::vector<uint8_t> encode(const EC_GROUP *g, const EC_POINT *p, int form) {
    const size_t n = EC_POINT_point2oct(g, p, form, nullptr, 0, nullptr);
    std::vector<uint8_t> out(n);
    EXPECT_EQ(EC_POINT_point2oct(g, p, form, out.data(), out.size(), nullptr), n);
    return out;
}

// A point k x G by the group's own multiplication.
Point multiple(const EC_GROUP *g, const BIGNUM *k) {
    Point p(EC_POINT_new(g));
    EXPECT_TRUE(EC_POINT_mul(g, p.get(), k, nullptr, nullptr, nullptr));
    return p;
}

TEST_F(EcPoint, Compatibility) {
    Group a = named(kP256), b = named(kP384), k = named(kSect163k1);
    Point pa(EC_POINT_new(a.get())), pb(EC_POINT_new(b.get())), pk(EC_POINT_new(k.get()));
    EXPECT_FALSE(EC_POINT_copy(pa.get(), pk.get()));
    expect_error(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    EXPECT_FALSE(EC_POINT_copy(pa.get(), pb.get()));  // same method, other curve
    expect_error(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    EXPECT_TRUE(EC_POINT_copy(pa.get(), pa.get()));
    EXPECT_FALSE(EC_POINT_add(a.get(), pa.get(), pa.get(), pb.get(), nullptr));
    expect_error(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    EXPECT_EQ(EC_POINT_cmp(a.get(), pa.get(), pk.get(), nullptr), -1);
    expect_error(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    EXPECT_FALSE(EC_POINT_set_to_infinity(a.get(), pk.get()));
    expect_error(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    EXPECT_FALSE(EC_POINT_set_Jprojective_coordinates_GFp(k.get(), pk.get(), nullptr, nullptr, nullptr, nullptr));
    expect_error(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    EXPECT_EQ(EC_POINT_new(nullptr), nullptr);
    expect_error(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
    // A point of an unnamed copy of the group works with the named group.
    Group c(EC_GROUP_duplicate(a.get()));
    EC_GROUP_assign_curve_nid(c.get(), 0);
    Point pc(EC_POINT_new(c.get()));
    EXPECT_TRUE(EC_POINT_copy(pc.get(), EC_GROUP_get0_generator_point(a.get())));
    EXPECT_EQ(EC_POINT_cmp(a.get(), pc.get(), EC_GROUP_get0_generator_point(a.get()), nullptr), 0);
}

TEST_F(EcPoint, Coordinates) {
    Group g = named(kP256);
    const EC_POINT *gen = EC_GROUP_get0_generator_point(g.get());
    const auto [gx, gy] = affine(g.get(), gen);
    EXPECT_EQ(gx, "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296");
    EXPECT_EQ(gy, "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
    Point inf(EC_POINT_new(g.get()));
    EXPECT_TRUE(EC_POINT_set_to_infinity(g.get(), inf.get()));
    Bn x(BN_new()), y(BN_new());
    EXPECT_FALSE(EC_POINT_get_affine_coordinates(g.get(), inf.get(), x.get(), y.get(), nullptr));
    expect_error(ERR_LIB_EC, EC_R_POINT_AT_INFINITY);
    // Off the curve: refused, the coordinates kept.
    Bn gy1 = hex(gy);
    ASSERT_TRUE(BN_add_word(gy1.get(), 1));
    Point q(EC_POINT_new(g.get()));
    EXPECT_FALSE(EC_POINT_set_affine_coordinates(g.get(), q.get(), hex(gx).get(), gy1.get(), nullptr));
    expect_error(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
    EXPECT_FALSE(EC_POINT_set_affine_coordinates(g.get(), q.get(), nullptr, gy1.get(), nullptr));
    expect_error(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
    // Jacobian: (l^2 x, l^3 y, l) is the same point; z = p + 1 reduces to one.
    Bn p(BN_dup(EC_GROUP_get0_field_bn(g.get())));
    Bn l = word(12345), l2(BN_new()), l3(BN_new()), X(BN_new()), Y(BN_new());
    ASSERT_TRUE(BN_mod_sqr(l2.get(), l.get(), p.get(), ctx()) &&
                BN_mod_mul(l3.get(), l2.get(), l.get(), p.get(), ctx()));
    ASSERT_TRUE(BN_mod_mul(X.get(), l2.get(), hex(gx).get(), p.get(), ctx()) &&
                BN_mod_mul(Y.get(), l3.get(), hex(gy).get(), p.get(), ctx()));
    Point j(EC_POINT_new(g.get()));
    ASSERT_TRUE(EC_POINT_set_Jprojective_coordinates_GFp(g.get(), j.get(), X.get(), Y.get(), l.get(), ctx()));
    EXPECT_FALSE(j->z_one);
    EXPECT_EQ(EC_POINT_is_on_curve(g.get(), j.get(), ctx()), 1);
    EXPECT_EQ(EC_POINT_cmp(g.get(), j.get(), gen, ctx()), 0);
    EXPECT_EQ(affine(g.get(), j.get()), affine(g.get(), gen));
    Bn p1(BN_dup(p.get()));
    ASSERT_TRUE(BN_add_word(p1.get(), 1));
    ASSERT_TRUE(
        EC_POINT_set_Jprojective_coordinates_GFp(g.get(), j.get(), hex(gx).get(), hex(gy).get(), p1.get(), ctx()));
    EXPECT_TRUE(j->z_one);
    // The Montgomery form of one: R = 2^256 mod p, R tied to the 32-bit word.
    static_assert(BN_BITS2 == 32);
    Bn r(BN_new());
    ASSERT_TRUE(BN_set_bit(r.get(), BN_BITS2 * bn_get_top(p.get())));
    ASSERT_TRUE(BN_nnmod(r.get(), r.get(), p.get(), ctx()));
    EXPECT_EQ(BN_cmp(j->z, r.get()), 0);
    EXPECT_EQ(BN_cmp(static_cast<const BIGNUM *>(g->method_data_2), r.get()), 0);
    // fe_inv of R gives the plain R^-1.
    Bn rinv(BN_new()), want(BN_new());
    ASSERT_TRUE(g->method->fe_inv(g.get(), rinv.get(), r.get(), ctx()));
    ASSERT_NE(BN_mod_inverse(want.get(), r.get(), p.get(), ctx()), nullptr);
    EXPECT_EQ(BN_cmp(rinv.get(), want.get()), 0);
    EXPECT_FALSE(g->method->fe_inv(g.get(), rinv.get(), word(0).get(), ctx()));
    expect_error(ERR_LIB_EC, EC_R_CANNOT_INVERT);
}

// The point arithmetic of both prime-field records and of the binary
// record against each other: sums, doubles, negation and the cases of
// infinity and of a point added to itself or to its negation.
TEST_F(EcPoint, Arithmetic) {
    for (int nid : {kP256, kBrainpoolP320r1, kSect163k1, kP521}) {
        SCOPED_TRACE(nid);
        Group g = named(nid);
        const EC_POINT *gen = EC_GROUP_get0_generator_point(g.get());
        Point two(EC_POINT_new(g.get())), three(EC_POINT_new(g.get())), t(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_dbl(g.get(), two.get(), gen, ctx()));
        ASSERT_TRUE(EC_POINT_add(g.get(), three.get(), two.get(), gen, ctx()));
        Point m3 = multiple(g.get(), word(3).get());
        EXPECT_EQ(EC_POINT_cmp(g.get(), three.get(), m3.get(), ctx()), 0);
        // P + P given as two objects takes the doubling path.
        Point gcopy(EC_POINT_duplicate(gen, g.get()));
        ASSERT_TRUE(EC_POINT_add(g.get(), t.get(), gen, gcopy.get(), ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), t.get(), two.get(), ctx()), 0);
        // r aliasing an operand.
        ASSERT_TRUE(EC_POINT_copy(t.get(), two.get()));
        ASSERT_TRUE(EC_POINT_add(g.get(), t.get(), t.get(), gen, ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), t.get(), three.get(), ctx()), 0);
        // P + (-P) = O; O + P = P; -(-P) = P.
        Point neg(EC_POINT_duplicate(three.get(), g.get()));
        ASSERT_TRUE(EC_POINT_invert(g.get(), neg.get(), ctx()));
        EXPECT_NE(EC_POINT_cmp(g.get(), neg.get(), three.get(), ctx()), 0);
        ASSERT_TRUE(EC_POINT_add(g.get(), t.get(), three.get(), neg.get(), ctx()));
        EXPECT_TRUE(EC_POINT_is_at_infinity(g.get(), t.get()));
        ASSERT_TRUE(EC_POINT_add(g.get(), t.get(), t.get(), gen, ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), t.get(), gen, ctx()), 0);
        ASSERT_TRUE(EC_POINT_invert(g.get(), neg.get(), ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), neg.get(), three.get(), ctx()), 0);
        Point inf(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_set_to_infinity(g.get(), inf.get()));
        ASSERT_TRUE(EC_POINT_dbl(g.get(), t.get(), inf.get(), ctx()));
        EXPECT_TRUE(EC_POINT_is_at_infinity(g.get(), t.get()));
        EXPECT_EQ(EC_POINT_is_on_curve(g.get(), inf.get(), ctx()), 1);
        EXPECT_EQ(EC_POINT_cmp(g.get(), inf.get(), t.get(), ctx()), 0);
        ASSERT_TRUE(EC_POINT_add(g.get(), t.get(), inf.get(), inf.get(), ctx()));
        EXPECT_TRUE(EC_POINT_is_at_infinity(g.get(), t.get()));
    }
}

// The Montgomery record gives what the plain arithmetic gives: the same
// point computed on a copy of the curve through the prime-field simple
// record, for fields of 4 to 17 words.
TEST_F(EcPoint, MontgomeryFormMatchesThePlainRecord) {
    for (int nid :
         {kSecp112r1, kSecp160r1, kP192, kP224, kP256, kSecp256k1, kBrainpoolP320r1, kP384, kBrainpoolP512r1, kP521}) {
        SCOPED_TRACE(nid);
        Group g = named(nid);
        Bn p(BN_new()), a(BN_new()), b(BN_new());
        ASSERT_TRUE(EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), ctx()));
        Group s(kvrl_ec_group_new_ex(nullptr, nullptr, kvrl_ec_prime_simple_method_get()));
        ASSERT_TRUE(EC_GROUP_set_curve(s.get(), p.get(), a.get(), b.get(), ctx()));
        const auto [gx, gy] = affine(g.get(), EC_GROUP_get0_generator_point(g.get()));
        Point sg(EC_POINT_new(s.get()));
        ASSERT_TRUE(EC_POINT_set_affine_coordinates(s.get(), sg.get(), hex(gx).get(), hex(gy).get(), ctx()));
        ASSERT_TRUE(EC_GROUP_set_generator(s.get(), sg.get(), EC_GROUP_get0_order_bn(g.get()), BN_value_one()));
        std::mt19937 rng(static_cast<unsigned>(nid));
        for (int round = 0; round < 3; ++round) {
            Bn k(BN_new());
            ASSERT_TRUE(BN_set_word(k.get(), rng()));
            ASSERT_TRUE(BN_lshift(k.get(), k.get(), 200) && BN_add_word(k.get(), rng()));
            Point r1(EC_POINT_new(g.get())), r2(EC_POINT_new(s.get()));
            ASSERT_TRUE(EC_POINT_mul(g.get(), r1.get(), k.get(), nullptr, nullptr, ctx()));
            ASSERT_TRUE(EC_POINT_mul(s.get(), r2.get(), k.get(), nullptr, nullptr, ctx()));
            EXPECT_EQ(affine(g.get(), r1.get()), affine(s.get(), r2.get()));
            // A sum of two terms runs the windowed engine over the point sums.
            ASSERT_TRUE(
                EC_POINT_mul(g.get(), r1.get(), k.get(), EC_GROUP_get0_generator_point(g.get()), k.get(), ctx()));
            ASSERT_TRUE(EC_POINT_mul(s.get(), r2.get(), k.get(), sg.get(), k.get(), ctx()));
            EXPECT_EQ(affine(g.get(), r1.get()), affine(s.get(), r2.get()));
        }
    }
}

// The on-curve test of affine and Jacobian points on and off the curve.
TEST_F(EcPoint, OnCurveTestOfAffineAndJacobianPoints) {
    for (int nid : {kP224, kP256, kP384, kP521, kSm2}) {
        SCOPED_TRACE(nid);
        Group g = named(nid);
        const BIGNUM *p = EC_GROUP_get0_field_bn(g.get());
        const auto [gx, gy] = affine(g.get(), EC_GROUP_get0_generator_point(g.get()));
        // (l^2 x, l^3 y, l) for l = 1 (affine) and l = 12345; y + dy.
        struct Case {
            BN_ULONG l;
            BN_ULONG dy;
            int on;
        };
        for (const Case &c : {Case{1, 0, 1}, Case{1, 1, 0}, Case{12345, 0, 1}, Case{12345, 1, 0}}) {
            SCOPED_TRACE(c.l * 10 + c.dy);
            Bn l = word(c.l), l2(BN_new()), l3(BN_new()), X(BN_new()), Y(hex(gy));
            ASSERT_TRUE(BN_add_word(Y.get(), c.dy));
            ASSERT_TRUE(BN_mod_sqr(l2.get(), l.get(), p, ctx()) && BN_mod_mul(l3.get(), l2.get(), l.get(), p, ctx()));
            ASSERT_TRUE(BN_mod_mul(X.get(), l2.get(), hex(gx).get(), p, ctx()) &&
                        BN_mod_mul(Y.get(), l3.get(), Y.get(), p, ctx()));
            Point j(EC_POINT_new(g.get()));
            ASSERT_TRUE(EC_POINT_set_Jprojective_coordinates_GFp(g.get(), j.get(), X.get(), Y.get(), l.get(), ctx()));
            EXPECT_EQ(EC_POINT_is_on_curve(g.get(), j.get(), ctx()), c.on);
        }
    }
}

// Uncompressed and hybrid octets decode to the point the affine setter
// makes of the same coordinates, number for number in the group's form,
// and are refused for a coordinate not below p, a point off the curve and
// a hybrid parity that is not y's; also on a P-256 group with another
// generator.
TEST_F(EcPoint, DecodedOctetsMatchTheAffineSetter) {
    for (int nid : {kP224, kP256, kP384, kP521, kSm2, 0}) {
        SCOPED_TRACE(nid);
        Group g = named(nid != 0 ? nid : kP256);
        Point base = multiple(g.get(), word(0xBEEF).get());
        if (nid == 0) {
            ASSERT_TRUE(EC_GROUP_set_generator(g.get(), base.get(), EC_GROUP_get0_order_bn(g.get()),
                                               EC_GROUP_get0_cofactor_bn(g.get())));
        }
        Point p = multiple(g.get(), word(0x1234567).get());
        const size_t len = (static_cast<size_t>(EC_GROUP_get_degree(g.get())) + 7) / 8;
        const auto [xs, ys] = affine(g.get(), p.get());
        Point want(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_set_affine_coordinates(g.get(), want.get(), hex(xs).get(), hex(ys).get(), ctx()));
        for (int form : {EC_POINT_FORM_UNCOMPRESSED, EC_POINT_FORM_HYBRID}) {
            std::vector<uint8_t> enc = encode(g.get(), p.get(), form);
            Point q(EC_POINT_new(g.get()));
            ASSERT_TRUE(EC_POINT_oct2point(g.get(), q.get(), enc.data(), enc.size(), ctx()));
            for (const auto &[got, exp] : {std::pair{q->x, want->x}, {q->y, want->y}, {q->z, want->z}}) {
                EXPECT_EQ(BN_cmp(got, exp), 0) << form;
            }
            EXPECT_EQ(q->z_one, 1);
        }
        // x = p, y = p, y off the curve, and the negation p - y with the
        // parity of y in a hybrid encoding.
        const BIGNUM *prime = EC_GROUP_get0_field_bn(g.get());
        Bn x = hex(xs), y = hex(ys), y1 = hex(ys), neg_y(BN_new());
        ASSERT_TRUE(BN_add_word(y1.get(), 1) && BN_sub(neg_y.get(), prime, y.get()));
        const struct {
            int first;
            const BIGNUM *x, *y;
            int reason;
        } bad[] = {{4, prime, y.get(), EC_R_INVALID_ENCODING},
                   {4, x.get(), prime, EC_R_INVALID_ENCODING},
                   {4, x.get(), y1.get(), EC_R_POINT_IS_NOT_ON_CURVE},
                   {6 | BN_is_odd(y.get()), x.get(), neg_y.get(), EC_R_INVALID_ENCODING}};
        for (const auto &b : bad) {
            SCOPED_TRACE(b.reason);
            std::vector<uint8_t> enc(1 + 2 * len);
            enc[0] = static_cast<uint8_t>(b.first);
            ASSERT_GE(BN_bn2binpad(b.x, enc.data() + 1, static_cast<int>(len)), 0);
            ASSERT_GE(BN_bn2binpad(b.y, enc.data() + 1 + len, static_cast<int>(len)), 0);
            Point q(EC_POINT_new(g.get()));
            EXPECT_FALSE(EC_POINT_oct2point(g.get(), q.get(), enc.data(), enc.size(), ctx()));
            expect_error(ERR_LIB_EC, b.reason);
        }
    }
}

// Every form of every built-in curve: decode(encode(P)) = P.
TEST_F(EcPoint, RoundTripEveryForm) {
    EC_BUILTIN_CURVE list[82];
    EC_GROUP_list_builtin_curves(list, 82);
    for (const EC_BUILTIN_CURVE &c : list) {
        SCOPED_TRACE(c.nid);
        Group g = named(c.nid);
        Point p = multiple(g.get(), word(0x1234567).get());
        const int degree = EC_GROUP_get_degree(g.get());
        const size_t len = (static_cast<size_t>(degree) + 7) / 8;
        for (int form : {EC_POINT_FORM_COMPRESSED, EC_POINT_FORM_UNCOMPRESSED, EC_POINT_FORM_HYBRID}) {
            std::vector<uint8_t> enc = encode(g.get(), p.get(), form);
            EXPECT_EQ(enc.size(), form == EC_POINT_FORM_COMPRESSED ? 1 + len : 1 + 2 * len);
            EXPECT_EQ(enc[0] & ~1, form);
            Point q(EC_POINT_new(g.get()));
            ASSERT_TRUE(EC_POINT_oct2point(g.get(), q.get(), enc.data(), enc.size(), ctx())) << form;
            EXPECT_EQ(EC_POINT_cmp(g.get(), p.get(), q.get(), ctx()), 0);
            // The other parity decodes to the negation (compressed) or not at all (hybrid).
            enc[0] ^= 1;
            if (form == EC_POINT_FORM_COMPRESSED) {
                ASSERT_TRUE(EC_POINT_oct2point(g.get(), q.get(), enc.data(), enc.size(), ctx()));
                Point neg(EC_POINT_duplicate(p.get(), g.get()));
                ASSERT_TRUE(EC_POINT_invert(g.get(), neg.get(), ctx()));
                EXPECT_EQ(EC_POINT_cmp(g.get(), neg.get(), q.get(), ctx()), 0);
            } else {
                EXPECT_FALSE(EC_POINT_oct2point(g.get(), q.get(), enc.data(), enc.size(), ctx()));
                expect_error(ERR_LIB_EC, EC_R_INVALID_ENCODING);
            }
        }
    }
}

TEST_F(EcPoint, OctetRules) {
    Group g = named(kP256);
    const EC_POINT *gen = EC_GROUP_get0_generator_point(g.get());
    EXPECT_EQ(EC_POINT_point2oct(g.get(), gen, 4, nullptr, 0, nullptr), 65u);
    EXPECT_EQ(EC_POINT_point2oct(g.get(), gen, 2, nullptr, 0, nullptr), 33u);
    EXPECT_EQ(EC_POINT_point2oct(g.get(), gen, 6, nullptr, 0, nullptr), 65u);
    EXPECT_EQ(EC_POINT_point2oct(g.get(), nullptr, 4, nullptr, 0, nullptr), 0u);
    expect_error(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
    EXPECT_EQ(EC_POINT_point2oct(g.get(), gen, 5, nullptr, 0, nullptr), 0u);
    expect_error(ERR_LIB_EC, EC_R_INVALID_FORM);
    uint8_t buf[65];
    EXPECT_EQ(EC_POINT_point2oct(g.get(), gen, 4, buf, 64, nullptr), 0u);
    expect_error(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(EC_POINT_point2oct(g.get(), gen, 4, buf, 65, nullptr), 65u);
    // SEC 1: 0x04 || x || y; compressed 0x02 + (y mod 2) || x (the
    // generator's y is odd).
    const std::vector<uint8_t> want = kvrl_test::from_hex(
        "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C2964FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE3357"
        "6B315ECECBB6406837BF51F5");
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 65), want);
    EXPECT_EQ(encode(g.get(), gen, 2)[0], 0x03);
    // The point at infinity: 0x00 alone, in every form.
    Point inf(EC_POINT_new(g.get()));
    for (int form : {2, 4, 6}) {
        EXPECT_EQ(encode(g.get(), inf.get(), form), std::vector<uint8_t>{0});
    }
    EXPECT_EQ(EC_POINT_point2oct(g.get(), inf.get(), 4, buf, 0, nullptr), 0u);
    expect_error(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
    // Rejected encodings.
    Point q(EC_POINT_new(g.get()));
    std::vector<uint8_t> e0 = {0, 0};
    std::vector<uint8_t> e1 = {1};
    std::vector<uint8_t> e5 = want;
    e5[0] = 5;
    std::vector<uint8_t> e8 = want;
    e8[0] = 8;
    std::vector<uint8_t> xp = want;  // x = p
    const auto pbytes = kvrl_test::from_hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
    std::copy(pbytes.begin(), pbytes.end(), xp.begin() + 1);
    std::vector<uint8_t> shortv(want.begin(), want.end() - 1);
    for (const auto *bad : {&e0, &e1, &e5, &e8, &xp, &shortv}) {
        EXPECT_FALSE(EC_POINT_oct2point(g.get(), q.get(), bad->data(), bad->size(), ctx()));
        expect_error(ERR_LIB_EC, EC_R_INVALID_ENCODING);
    }
    EXPECT_FALSE(EC_POINT_oct2point(g.get(), q.get(), want.data(), 0, ctx()));
    expect_error(ERR_LIB_EC, EC_R_BUFFER_TOO_SMALL);
    std::vector<uint8_t> zero = {0};
    EXPECT_TRUE(EC_POINT_oct2point(g.get(), q.get(), zero.data(), 1, ctx()));
    EXPECT_TRUE(EC_POINT_is_at_infinity(g.get(), q.get()));
    // An uncompressed point off the curve is never accepted.
    std::vector<uint8_t> off = want;
    off[64] ^= 1;
    EXPECT_FALSE(EC_POINT_oct2point(g.get(), q.get(), off.data(), off.size(), ctx()));
    expect_error(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
}

TEST_F(EcPoint, Compression) {
    Group g = named(kP256);
    // x = 1 is no x-coordinate of P-256 (1 - 3 + b is a non-residue):
    // "invalid compressed point", with no big-number error left behind.
    Point q(EC_POINT_new(g.get()));
    EXPECT_FALSE(EC_POINT_set_compressed_coordinates(g.get(), q.get(), word(1).get(), 0, ctx()));
    const uint32_t code = ERR_peek_newest_code();
    EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_EC);
    EXPECT_EQ(ERR_CODE_REASON(code), EC_R_INVALID_COMPRESSED_POINT);
    EXPECT_EQ(ERR_CODE_LIB(ERR_peek_oldest_code()), ERR_LIB_EC);
    ERR_clear_all();
    // Compressed and uncompressed decoding agree (Montgomery record).
    Point p = multiple(g.get(), word(77).get());
    const auto [x, y] = affine(g.get(), p.get());
    Bn yb = hex(y);
    ASSERT_TRUE(EC_POINT_set_compressed_coordinates(g.get(), q.get(), hex(x).get(), BN_is_odd(yb.get()), ctx()));
    EXPECT_EQ(EC_POINT_cmp(g.get(), p.get(), q.get(), ctx()), 0);
    // A root y = 0 has no other parity: on y^2 = x^3 + 6 over GF(11) the
    // point (3, 0) asked for with parity 1 fails by the Kronecker symbol of
    // x (3 is a square mod 11: "invalid compression bit").
    Group small(EC_GROUP_new_prime_curve(word(11).get(), word(0).get(), word(6).get(), ctx()));
    ASSERT_NE(small, nullptr);
    Point z(EC_POINT_new(small.get()));
    ASSERT_TRUE(EC_POINT_set_compressed_coordinates(small.get(), z.get(), word(3).get(), 0, ctx()));
    EXPECT_EQ(affine(small.get(), z.get()), std::make_pair(std::string("03"), std::string("0")));
    EXPECT_FALSE(EC_POINT_set_compressed_coordinates(small.get(), z.get(), word(3).get(), 1, ctx()));
    expect_newest_error(ERR_LIB_EC, EC_R_INVALID_COMPRESSION_BIT);
}

TEST_F(EcPoint, BinaryOctets) {
    Group g = named(kSect163k1);
    const EC_POINT *gen = EC_GROUP_get0_generator_point(g.get());
    EXPECT_EQ(encode(g.get(), gen, 2).size(), 22u);
    EXPECT_EQ(encode(g.get(), gen, 4).size(), 43u);
    // x with 164 bits is no field element.
    std::vector<uint8_t> enc = encode(g.get(), gen, 4);
    enc[1] |= 0x08;
    Point q(EC_POINT_new(g.get()));
    EXPECT_FALSE(EC_POINT_oct2point(g.get(), q.get(), enc.data(), enc.size(), ctx()));
    expect_error(ERR_LIB_EC, EC_R_INVALID_ENCODING);
    // x = 0: y = sqrt(b) whatever the parity bit; a hybrid x = 0 with the bit set is refused.
    std::vector<uint8_t> zc(22, 0);
    zc[0] = 3;
    ASSERT_TRUE(EC_POINT_oct2point(g.get(), q.get(), zc.data(), zc.size(), ctx()));
    std::vector<uint8_t> h = encode(g.get(), q.get(), 6);
    EXPECT_EQ(h[0], 6);
    EXPECT_EQ(encode(g.get(), q.get(), 2)[0], 2);
    h[0] = 7;
    EXPECT_FALSE(EC_POINT_oct2point(g.get(), q.get(), h.data(), h.size(), ctx()));
    expect_error(ERR_LIB_EC, EC_R_INVALID_ENCODING);
    // Negation is (x, x + y), twice the identity.
    Point n(EC_POINT_duplicate(gen, g.get()));
    ASSERT_TRUE(EC_POINT_invert(g.get(), n.get(), ctx()));
    Bn x(BN_new()), y(BN_new()), sum(BN_new());
    ASSERT_TRUE(EC_POINT_get_affine_coordinates(g.get(), n.get(), x.get(), y.get(), ctx()));
    Bn gx(BN_new()), gy(BN_new());
    ASSERT_TRUE(EC_POINT_get_affine_coordinates(g.get(), gen, gx.get(), gy.get(), ctx()));
    ASSERT_TRUE(BN_GF2m_add(sum.get(), gx.get(), gy.get()));
    EXPECT_EQ(BN_cmp(y.get(), sum.get()), 0);
    // A compressed x off the curve (z^2 + z = x + a + b/x^2 unsolvable).
    bool refused = false;
    for (BN_ULONG v = 1; v < 64 && !refused; ++v) {
        if (!EC_POINT_set_compressed_coordinates(g.get(), q.get(), word(v).get(), 0, ctx())) {
            expect_newest_error(ERR_LIB_EC, EC_R_INVALID_COMPRESSED_POINT);
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
}

TEST_F(EcPoint, HexText) {
    Group g = named(kP256);
    char *text = EC_POINT_to_hex(g.get(), EC_GROUP_get0_generator_point(g.get()), 4, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), 130u);
    EXPECT_EQ(std::string(text, 2), "04");
    EXPECT_EQ(std::string(text).find_first_of("abcdef"), std::string::npos);
    EC_POINT *p = EC_POINT_from_hex(g.get(), text, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(EC_POINT_cmp(g.get(), p, EC_GROUP_get0_generator_point(g.get()), nullptr), 0);
    std::string odd(text);
    odd.pop_back();
    EXPECT_EQ(EC_POINT_from_hex(g.get(), odd.c_str(), nullptr, nullptr), nullptr);
    ERR_clear_all();
    std::string bad(text);
    bad[10] = 'G';
    EXPECT_EQ(EC_POINT_from_hex(g.get(), bad.c_str(), p, nullptr), nullptr);
    ERR_clear_all();
    EXPECT_EQ(EC_POINT_from_hex(nullptr, text, nullptr, nullptr), nullptr);
    EC_POINT_release(p);  // the caller's point survives a failed decode
    KOVREL_free(text);
}

TEST_F(EcPoint, AffineToOctets) {
    unsigned char *out = nullptr;
    size_t len = 0;
    Bn x = word(0x1234), y = word(0x5678);
    ASSERT_TRUE(EVP_EC_affine2oct(x.get(), y.get(), 2048, &out, &len));
    EXPECT_EQ(len, 4097u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[2047], 0x12);
    EXPECT_EQ(out[2048], 0x34);
    EXPECT_EQ(out[4096], 0x78);
    KOVREL_free(out);
    EXPECT_FALSE(EVP_EC_affine2oct(x.get(), y.get(), 2049, &out, &len));
    kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.lib, ERR_LIB_CRYPTO);
    EXPECT_EQ(e.data, "The value of field_len is unreasonably large");
    ERR_clear_all();
    Bn big(BN_new());
    ASSERT_TRUE(BN_set_bit(big.get(), 8 * 33 - 1));
    EXPECT_FALSE(EVP_EC_affine2oct(big.get(), y.get(), 32, &out, &len));
    e = kvrl_test::oldest_error();
    EXPECT_EQ(e.data, "EC affine coordinate exceeds field length");
    ERR_clear_all();
    EXPECT_FALSE(EVP_EC_affine2oct(nullptr, y.get(), 32, &out, &len));
    expect_error(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
}

// Wycheproof's ecpoint files: every public point that the file calls
// invalid is refused by the decoder, every other decodes, and its multiple
// by the private scalar has the shared x.  One test per file, so that the
// files run side by side.
struct EcpointFile {
    const char *name;
    const char *file;
    int nid;
};

class EcpointVectors : public EcTest, public ::testing::WithParamInterface<EcpointFile> {};

TEST_P(EcpointVectors, DecodeAndMultiply) {
    const EcpointFile &f = GetParam();
    Group g = named(f.nid);
    const auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path(f.file));
    const size_t flen = static_cast<size_t>(BN_num_bytes(EC_GROUP_get0_field_bn(g.get())));
    size_t cases = 0;
    for (const auto &group : doc["testGroups"].array()) {
        for (const auto &t : group["tests"].array()) {
            SCOPED_TRACE(std::string(f.file) + " #" + std::to_string(t["tcId"].integer()));
            ++cases;
            const std::vector<uint8_t> pub = t.hex("public");
            Point q(EC_POINT_new(g.get()));
            const bool decoded = EC_POINT_oct2point(g.get(), q.get(), pub.data(), pub.size(), ctx()) == 1;
            ERR_clear_all();
            if (t["result"].str() == "invalid") {
                EXPECT_FALSE(decoded);
                continue;
            }
            ASSERT_TRUE(decoded);
            Bn d = bytes(t.hex("private"));
            Point r(EC_POINT_new(g.get()));
            ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), nullptr, q.get(), d.get(), ctx()));
            Bn x(BN_new());
            ASSERT_TRUE(EC_POINT_get_affine_coordinates(g.get(), r.get(), x.get(), nullptr, ctx()));
            std::vector<uint8_t> shared(flen);
            ASSERT_EQ(BN_bn2binpad(x.get(), shared.data(), static_cast<int>(flen)), static_cast<int>(flen));
            EXPECT_EQ(shared, t.hex("shared"));
        }
    }
    EXPECT_GT(cases, 0u);
}

INSTANTIATE_TEST_SUITE_P(Wycheproof, EcpointVectors,
                         ::testing::Values(EcpointFile{"P224", "wycheproof/ecdh_secp224r1_ecpoint_test.json", kP224},
                                           EcpointFile{"P256", "wycheproof/ecdh_secp256r1_ecpoint_test.json", kP256},
                                           EcpointFile{"P384", "wycheproof/ecdh_secp384r1_ecpoint_test.json", kP384},
                                           EcpointFile{"P521", "wycheproof/ecdh_secp521r1_ecpoint_test.json", kP521}),
                         [](const ::testing::TestParamInfo<EcpointFile> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ec_test
