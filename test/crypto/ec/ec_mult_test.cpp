// Scalar multiplication: the ladder, the windowed engine and plain
// double-and-add agree; the engine the shape of a call selects; the edge
// scalars; the generator table; refusals; and ACVP's KAS-ECC CDH
// component vectors as raw scalar multiplications.
#include "test/crypto/ec/ec_helpers.h"

#include "test/support/json.h"

#include "crypto/ec/ec_local.h"
#include "internal/err.h"

#include <random>

namespace ec_test {
namespace {

class EcMult : public EcTest {};

// k x P by double-and-add over the generic point calls.
Point double_and_add(const EC_GROUP *g, const BIGNUM *k, const EC_POINT *p, BN_CTX *ctx) {
    Point r(EC_POINT_new(g));
    EXPECT_TRUE(EC_POINT_set_to_infinity(g, r.get()));
    for (int i = BN_num_bits(k) - 1; i >= 0; --i) {
        EXPECT_TRUE(EC_POINT_dbl(g, r.get(), r.get(), ctx));
        if (BN_is_bit_set(k, i)) {
            EXPECT_TRUE(EC_POINT_add(g, r.get(), r.get(), p, ctx));
        }
    }
    return r;
}

// k x P by the windowed engine: a second term with scalar 0 keeps the call
// away from the ladder.
Point windowed(const EC_GROUP *g, const BIGNUM *k, const EC_POINT *p, BN_CTX *ctx) {
    Point r(EC_POINT_new(g));
    Bn zero(BN_new());
    const EC_POINT *points[2] = {p, p};
    const BIGNUM *scalars[2] = {k, zero.get()};
    EXPECT_TRUE(kvrl_ec_wNAF_mul(g, r.get(), nullptr, 2, points, scalars, ctx));
    return r;
}

Bn random_below(const BIGNUM *n, std::mt19937 &rng) {
    std::vector<uint8_t> buf(static_cast<size_t>(BN_num_bytes(n)));
    for (auto &b : buf) {
        b = static_cast<uint8_t>(rng());
    }
    Bn k = bytes(buf);
    Ctx c(BN_CTX_new());
    EXPECT_TRUE(BN_nnmod(k.get(), k.get(), n, c.get()));
    return k;
}

// A prime curve of nine words, which no fixed-width form covers, so that
// the Montgomery record runs on its numbers: y^2 = x^3 + 1 over a 288-bit
// p = 2 mod 3, supersingular with p + 1 points; G = (2, y).
Group nine_word_curve(BN_CTX *ctx) {
    Bn p = hex("800000000000000000000000000000000000000000000000000000000000000000000111");
    Group g(EC_GROUP_new_prime_curve(p.get(), word(0).get(), word(1).get(), ctx));
    EXPECT_NE(g, nullptr);
    Point gen(EC_POINT_new(g.get()));
    EXPECT_TRUE(EC_POINT_set_compressed_coordinates(g.get(), gen.get(), word(2).get(), 0, ctx));
    Bn order(BN_dup(p.get()));
    EXPECT_TRUE(BN_add_word(order.get(), 1));
    EXPECT_TRUE(EC_GROUP_set_generator(g.get(), gen.get(), order.get(), BN_value_one()));
    return g;
}

// The three engines agree on random scalars, on the generator and on
// another point, for prime curves of 8, 9 and 10 words and binary curves.
TEST_F(EcMult, EnginesAgree) {
    const unsigned seed = 20260101;
    std::mt19937 rng(seed);
    for (int nid : {kP256, kBrainpoolP320r1, 0, kSect283r1, kSect163k1}) {
        SCOPED_TRACE(nid);
        SCOPED_TRACE(seed);
        Group g = nid != 0 ? named(nid) : nine_word_curve(ctx());
        const BIGNUM *n = EC_GROUP_get0_order_bn(g.get());
        const EC_POINT *gen = EC_GROUP_get0_generator_point(g.get());
        Point q(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), q.get(), random_below(n, rng).get(), nullptr, nullptr, ctx()));
        for (int round = 0; round < 4; ++round) {
            Bn k = random_below(n, rng);
            for (const EC_POINT *base : {gen, static_cast<const EC_POINT *>(q.get())}) {
                Point lad(EC_POINT_new(g.get()));
                ASSERT_TRUE(
                    kvrl_ec_scalar_mul_ladder(g.get(), lad.get(), k.get(), base == gen ? nullptr : base, ctx()));
                Point win = windowed(g.get(), k.get(), base, ctx());
                Point dad = double_and_add(g.get(), k.get(), base, ctx());
                EXPECT_EQ(EC_POINT_cmp(g.get(), lad.get(), dad.get(), ctx()), 0) << hex_of(k.get());
                EXPECT_EQ(EC_POINT_cmp(g.get(), win.get(), dad.get(), ctx()), 0) << hex_of(k.get());
                EXPECT_EQ(affine(g.get(), lad.get()), affine(g.get(), dad.get()));
            }
            // Two terms (verification's shape): k G + k2 Q.
            Bn k2 = random_below(n, rng);
            Point two(EC_POINT_new(g.get()));
            ASSERT_TRUE(EC_POINT_mul(g.get(), two.get(), k.get(), q.get(), k2.get(), ctx()));
            Point a = double_and_add(g.get(), k.get(), gen, ctx());
            Point b = double_and_add(g.get(), k2.get(), q.get(), ctx());
            ASSERT_TRUE(EC_POINT_add(g.get(), a.get(), a.get(), b.get(), ctx()));
            EXPECT_EQ(EC_POINT_cmp(g.get(), two.get(), a.get(), ctx()), 0);
        }
    }
}

TEST_F(EcMult, EdgeScalars) {
    for (int nid : {kP256, kP384, kBrainpoolP320r1, kSect233k1}) {
        SCOPED_TRACE(nid);
        Group g = named(nid);
        const BIGNUM *n = EC_GROUP_get0_order_bn(g.get());
        const EC_POINT *gen = EC_GROUP_get0_generator_point(g.get());
        Point r(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), BN_value_one(), nullptr, nullptr, ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), gen, ctx()), 0);
        Bn nm1(BN_dup(n));
        ASSERT_TRUE(BN_sub_word(nm1.get(), 1));
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), nm1.get(), nullptr, nullptr, ctx()));
        Point neg(EC_POINT_duplicate(gen, g.get()));
        ASSERT_TRUE(EC_POINT_invert(g.get(), neg.get(), ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), neg.get(), ctx()), 0);
        // A separate number equal to n (the ladder) and the order itself
        // (the windowed engine) both give infinity; so do 0 and 2n.
        Bn ncopy(BN_dup(n));
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), ncopy.get(), nullptr, nullptr, ctx()));
        EXPECT_TRUE(EC_POINT_is_at_infinity(g.get(), r.get()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), n, nullptr, nullptr, ctx()));
        EXPECT_TRUE(EC_POINT_is_at_infinity(g.get(), r.get()));
        Bn zero(BN_new());
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), zero.get(), nullptr, nullptr, ctx()));
        EXPECT_TRUE(EC_POINT_is_at_infinity(g.get(), r.get()));
        // A negative scalar and one above the cardinality are reduced first.
        Bn minus1(BN_dup(BN_value_one()));
        BN_set_negative(minus1.get(), 1);
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), nullptr, gen, minus1.get(), ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), neg.get(), ctx()), 0);
        Bn big(BN_new());
        ASSERT_TRUE(BN_lshift(big.get(), n, 70) && BN_add_word(big.get(), 5));
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), big.get(), nullptr, nullptr, ctx()));
        Point five(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), five.get(), word(5).get(), nullptr, nullptr, ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), five.get(), ctx()), 0);
        // Both scalars null, and a lone scalar on the point at infinity.
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), nullptr, nullptr, nullptr, ctx()));
        EXPECT_TRUE(EC_POINT_is_at_infinity(g.get(), r.get()));
        Point inf(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), nullptr, inf.get(), word(7).get(), nullptr));
        EXPECT_TRUE(EC_POINT_is_at_infinity(g.get(), r.get()));
    }
}

// Without a known order or cofactor the ladder cannot run: a lone scalar
// then takes the windowed engine and still gives the right point, while
// the ladder itself refuses; the group check's own order object is
// multiplied as well.
TEST_F(EcMult, UnknownCofactorTakesTheWindowedEngine) {
    for (int nid : {kP256, kSect163k1}) {
        SCOPED_TRACE(nid);
        Group fresh = named(nid);
        Point seven(EC_POINT_new(fresh.get()));
        ASSERT_TRUE(EC_POINT_mul(fresh.get(), seven.get(), word(7).get(), nullptr, nullptr, ctx()));
        Group g = named(nid);
        // The numbers are written directly.
        BN_zero(g->cofactor);
        Point r(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), word(7).get(), nullptr, nullptr, ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), seven.get(), ctx()), 0);
        ASSERT_TRUE(
            EC_POINT_mul(g.get(), r.get(), nullptr, EC_GROUP_get0_generator_point(g.get()), word(7).get(), ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), seven.get(), ctx()), 0);
        EXPECT_EQ(EC_GROUP_check(g.get(), ctx()), 1);
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), word(3).get(), EC_GROUP_get0_generator_point(g.get()), word(4).get(),
                                 ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), seven.get(), ctx()), 0);
        EXPECT_FALSE(kvrl_ec_scalar_mul_ladder(g.get(), r.get(), word(3).get(), nullptr, ctx()));
        expect_error(ERR_LIB_EC, EC_R_UNKNOWN_COFACTOR);
        BN_zero(g->order);
        ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), word(7).get(), nullptr, nullptr, ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), seven.get(), ctx()), 0);
        EXPECT_FALSE(kvrl_ec_scalar_mul_ladder(g.get(), r.get(), word(3).get(), nullptr, ctx()));
        expect_error(ERR_LIB_EC, EC_R_UNKNOWN_ORDER);
    }
}

// A random source that fails: the ladder's start fails with it, keeping its
// error; the blinding of the windowed engine's accumulator is skipped.
int failing_rand(KVRL_LIB_CTX *, int, unsigned char *, size_t, unsigned int) {
    KVRL_RAISE(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
    return 0;
}

TEST_F(EcMult, RandomFailures) {
    for (int nid : {kP256, kBrainpoolP320r1}) {
        SCOPED_TRACE(nid);
        Group g = named(nid);
        Point r(EC_POINT_new(g.get()));
        kvrl_bn_set_sources(failing_rand, nullptr);
        // The ladder blinds the point with random factors, for a point and
        // for the generator alike.
        EXPECT_EQ(EC_POINT_mul(g.get(), r.get(), nullptr, EC_GROUP_get0_generator_point(g.get()), word(3).get(), ctx()),
                  0);
        expect_newest_error(ERR_LIB_EC, EC_R_LADDER_PRE_FAILURE);
        ERR_clear_all();
        EXPECT_EQ(EC_POINT_mul(g.get(), r.get(), word(3).get(), nullptr, nullptr, ctx()), 0);
        expect_newest_error(ERR_LIB_EC, EC_R_LADDER_PRE_FAILURE);
        ERR_clear_all();
        Bn zero(BN_new()), three = word(3);
        const EC_POINT *points[2] = {EC_GROUP_get0_generator_point(g.get()), EC_GROUP_get0_generator_point(g.get())};
        const BIGNUM *scalars[2] = {three.get(), zero.get()};
        // The windowed engine's scalars are public: its accumulator goes
        // unblinded, with the generator's errors taken back off the queue.
        EXPECT_TRUE(kvrl_ec_wNAF_mul(g.get(), r.get(), nullptr, 2, points, scalars, ctx()));
        EXPECT_EQ(ERR_peek_newest_code(), 0u);
        Point p(EC_POINT_duplicate(EC_GROUP_get0_generator_point(g.get()), g.get()));
        Point before(EC_POINT_duplicate(p.get(), g.get()));
        ASSERT_TRUE(kvrl_ec_point_blind(g.get(), p.get(), ctx()));
        EXPECT_EQ(ERR_peek_newest_code(), 0u);
        EXPECT_TRUE(p->z_one);
        for (auto [now, was] : {std::pair{p->x, before->x}, {p->y, before->y}, {p->z, before->z}}) {
            EXPECT_EQ(BN_cmp(now, was), 0);
        }
        kvrl_bn_set_sources(nullptr, nullptr);
        Point want(EC_POINT_new(g.get()));
        EXPECT_TRUE(EC_POINT_mul(g.get(), want.get(), word(3).get(), nullptr, nullptr, ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), want.get(), ctx()), 0);
    }
}

// The ladder's first step: r = 2P and s = P as x-only projective values
// X / Z with random factors (fresh each run, never 0; below 2^m on binary
// fields), and a P that is not affine refused with no error of its own.
TEST_F(EcMult, LadderFirstStep) {
    for (int nid : {kP256, kBrainpoolP320r1, 0, kSect163k1}) {
        SCOPED_TRACE(nid);
        Group g = nid != 0 ? named(nid) : nine_word_curve(ctx());
        const bool binary = EC_GROUP_get_field_kind(g.get()) == EC_FIELD_CHARACTERISTIC_TWO;
        const EC_FIELD_METHOD &m = *g->method;
        Bn p(BN_new());
        ASSERT_TRUE(EC_GROUP_get_curve(g.get(), p.get(), nullptr, nullptr, ctx()));
        Point gen(EC_POINT_duplicate(EC_GROUP_get0_generator_point(g.get()), g.get()));
        Point two(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_dbl(g.get(), two.get(), gen.get(), ctx()));
        // x = X / Z of a working point, as a plain number.
        auto x_of = [&](const EC_POINT *w) {
            Bn x(BN_dup(w->x)), z(BN_dup(w->z));
            if (m.fe_from_internal != nullptr) {
                EXPECT_TRUE(m.fe_from_internal(g.get(), x.get(), x.get(), ctx()));
                EXPECT_TRUE(m.fe_from_internal(g.get(), z.get(), z.get(), ctx()));
            }
            Bn q(BN_new());
            if (binary) {
                EXPECT_TRUE(BN_GF2m_mod_div(q.get(), x.get(), z.get(), p.get(), ctx()));
            } else {
                EXPECT_NE(BN_mod_inverse(z.get(), z.get(), p.get(), ctx()), nullptr);
                EXPECT_TRUE(BN_mod_mul(q.get(), x.get(), z.get(), p.get(), ctx()));
            }
            return hex_of(q.get());
        };
        std::string factor;
        for (int run = 0; run < 2; ++run) {
            Point r(EC_POINT_new(g.get())), s(EC_POINT_new(g.get()));
            ASSERT_TRUE(m.ladder_begin(g.get(), r.get(), s.get(), gen.get(), ctx()));
            EXPECT_FALSE(r->z_one);
            EXPECT_FALSE(s->z_one);
            EXPECT_EQ(x_of(r.get()), affine(g.get(), two.get()).first);
            EXPECT_EQ(x_of(s.get()), affine(g.get(), gen.get()).first);
            for (const BIGNUM *f : {r->y, s->z}) {
                EXPECT_FALSE(BN_is_zero(f));
                if (binary) {
                    EXPECT_LT(BN_num_bits(f), BN_num_bits(p.get()));
                }
            }
            EXPECT_NE(hex_of(s->z), factor);
            factor = hex_of(s->z);
        }
        Point r(EC_POINT_new(g.get())), s(EC_POINT_new(g.get()));
        gen->z_one = 0;
        EXPECT_EQ(m.ladder_begin(g.get(), r.get(), s.get(), gen.get(), ctx()), 0);
        EXPECT_EQ(ERR_peek_newest_code(), 0u);
    }
}

TEST_F(EcMult, BlindingKeepsThePoint) {
    Group g = named(kP256);
    Point p(EC_POINT_duplicate(EC_GROUP_get0_generator_point(g.get()), g.get()));
    ASSERT_TRUE(p->z_one);
    ASSERT_TRUE(kvrl_ec_point_blind(g.get(), p.get(), ctx()));
    EXPECT_FALSE(p->z_one);
    EXPECT_EQ(EC_POINT_cmp(g.get(), p.get(), EC_GROUP_get0_generator_point(g.get()), ctx()), 0);
    EXPECT_EQ(EC_POINT_is_on_curve(g.get(), p.get(), ctx()), 1);
    // The binary method has no blinding.
    Group b = named(kSect163k1);
    Point q(EC_POINT_duplicate(EC_GROUP_get0_generator_point(b.get()), b.get()));
    EXPECT_TRUE(kvrl_ec_point_blind(b.get(), q.get(), ctx()));
    EXPECT_TRUE(q->z_one);
}

TEST_F(EcMult, GeneratorTable) {
    Group g = named(kP256);
    ASSERT_TRUE(EC_GROUP_precompute_generator(g.get(), ctx()));
    ASSERT_EQ(g->precomp_kind, EC_PRECOMP_WNAF);
    Group copy(EC_GROUP_duplicate(g.get()));
    EXPECT_EQ(copy->precomp, g->precomp);  // shared
    std::mt19937 rng(7);
    Group plain = named(kP256);
    for (int round = 0; round < 4; ++round) {
        Bn k = random_below(EC_GROUP_get0_order_bn(g.get()), rng);
        Bn k2 = random_below(EC_GROUP_get0_order_bn(g.get()), rng);
        if (round == 0) {
            ASSERT_TRUE(BN_rshift(k.get(), k.get(), 200));  // a short scalar: one block
        }
        Point a(EC_POINT_new(g.get())), b(EC_POINT_new(plain.get()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), a.get(), k.get(), EC_GROUP_get0_generator_point(g.get()), k2.get(), ctx()));
        ASSERT_TRUE(
            EC_POINT_mul(plain.get(), b.get(), k.get(), EC_GROUP_get0_generator_point(plain.get()), k2.get(), ctx()));
        EXPECT_EQ(affine(g.get(), a.get()), affine(plain.get(), b.get()));
    }
    g.reset();  // the copy keeps the table alive
    Bn k = word(12345);
    Point a(EC_POINT_new(copy.get())), b(EC_POINT_new(plain.get()));
    ASSERT_TRUE(EC_POINT_mul(copy.get(), a.get(), k.get(), EC_GROUP_get0_generator_point(copy.get()), k.get(), ctx()));
    ASSERT_TRUE(
        EC_POINT_mul(plain.get(), b.get(), k.get(), EC_GROUP_get0_generator_point(plain.get()), k.get(), ctx()));
    EXPECT_EQ(affine(copy.get(), a.get()), affine(plain.get(), b.get()));
    // The binary method has its own multiplication and no table.
    Group bin = named(kSect163k1);
    EXPECT_TRUE(EC_GROUP_precompute_generator(bin.get(), ctx()));
    EXPECT_EQ(bin->precomp_kind, EC_PRECOMP_NONE);
}

// A sum of several multiples in one call is the sum of the single
// multiples, on a prime curve (the windowed engine, or the ladder for one
// term) and on a binary one (its method's multiplication); no term and no
// scalar give infinity; a point of another method is refused.
TEST_F(EcMult, SumsOfSeveralMultiples) {
    std::mt19937 rng(11);
    for (const int nid : {kP256, kP384, kSect163k1}) {
        SCOPED_TRACE(nid);
        Group g = named(nid);
        const BIGNUM *order = EC_GROUP_get0_order_bn(g.get());
        const EC_POINT *gen = EC_GROUP_get0_generator_point(g.get());
        Bn a = random_below(order, rng), b = random_below(order, rng), c = random_below(order, rng);
        Bn pk = random_below(order, rng), qk = random_below(order, rng);
        Point p(EC_POINT_new(g.get())), q(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), p.get(), pk.get(), nullptr, nullptr, ctx()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), q.get(), qk.get(), nullptr, nullptr, ctx()));
        // a x G + b x P + c x Q, term by term.
        Point want(EC_POINT_new(g.get())), term(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), want.get(), a.get(), p.get(), b.get(), ctx()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), term.get(), nullptr, q.get(), c.get(), ctx()));
        ASSERT_TRUE(EC_POINT_add(g.get(), want.get(), want.get(), term.get(), ctx()));

        const EC_POINT *points[] = {p.get(), q.get()};
        const BIGNUM *scalars[] = {b.get(), c.get()};
        Point r(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINTs_mul(g.get(), r.get(), a.get(), 2, points, scalars, nullptr));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), want.get(), ctx()), 0);
        // One term without a scalar of G; the generator alone.
        ASSERT_TRUE(EC_POINTs_mul(g.get(), r.get(), nullptr, 1, points, scalars, ctx()));
        ASSERT_TRUE(EC_POINT_mul(g.get(), want.get(), nullptr, p.get(), b.get(), ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), want.get(), ctx()), 0);
        ASSERT_TRUE(EC_POINTs_mul(g.get(), r.get(), pk.get(), 0, nullptr, nullptr, ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), p.get(), ctx()), 0);
        // With the generator as a term, the same as the generator's scalar.
        const EC_POINT *gen_term[] = {gen};
        const BIGNUM *gen_scalar[] = {pk.get()};
        ASSERT_TRUE(EC_POINTs_mul(g.get(), r.get(), nullptr, 1, gen_term, gen_scalar, ctx()));
        EXPECT_EQ(EC_POINT_cmp(g.get(), r.get(), p.get(), ctx()), 0);
        ASSERT_TRUE(EC_POINTs_mul(g.get(), r.get(), nullptr, 0, nullptr, nullptr, ctx()));
        EXPECT_EQ(EC_POINT_is_at_infinity(g.get(), r.get()), 1);
    }
    Group prime = named(kP256), binary = named(kSect163k1);
    Point foreign(EC_POINT_new(binary.get())), r(EC_POINT_new(prime.get()));
    Bn one = word(1);
    const EC_POINT *points[] = {EC_GROUP_get0_generator_point(prime.get()), foreign.get()};
    const BIGNUM *scalars[] = {one.get(), one.get()};
    EXPECT_EQ(EC_POINTs_mul(prime.get(), r.get(), nullptr, 2, points, scalars, ctx()), 0);
    expect_error(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    Point wrong_r(EC_POINT_new(binary.get()));
    EXPECT_EQ(EC_POINTs_mul(prime.get(), wrong_r.get(), one.get(), 0, nullptr, nullptr, ctx()), 0);
    expect_error(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
}

// Affine form and Jacobian coordinates: a sum has Z other than one and
// X / Z^2, Y / Z^3 are its affine coordinates; made affine (one point or
// several) it keeps its value and has Z = 1.  The Jacobian getter is for
// prime fields only; a point of another method is refused.
TEST_F(EcMult, AffineFormAndJacobianCoordinates) {
    Group g = named(kP256);
    const EC_POINT *gen = EC_GROUP_get0_generator_point(g.get());
    Bn p(BN_new());
    ASSERT_TRUE(EC_GROUP_get_curve(g.get(), p.get(), nullptr, nullptr, ctx()));
    std::vector<Point> pts;
    for (int i = 0; i < 3; ++i) {
        pts.emplace_back(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_dbl(g.get(), pts.back().get(), i == 0 ? gen : pts[i - 1].get(), ctx()));
        ASSERT_TRUE(EC_POINT_add(g.get(), pts.back().get(), pts.back().get(), gen, ctx()));
    }
    const auto want = affine(g.get(), pts[0].get());
    Bn x(BN_new()), y(BN_new()), z(BN_new()), t(BN_new()), u(BN_new());
    ASSERT_TRUE(EC_POINT_get_Jprojective_coordinates_GFp(g.get(), pts[0].get(), x.get(), y.get(), z.get(), ctx()));
    EXPECT_FALSE(BN_is_one(z.get()));
    ASSERT_TRUE(BN_mod_sqr(t.get(), z.get(), p.get(), ctx()));           // Z^2
    ASSERT_TRUE(BN_mod_mul(u.get(), t.get(), z.get(), p.get(), ctx()));  // Z^3
    ASSERT_NE(BN_mod_inverse(t.get(), t.get(), p.get(), ctx()), nullptr);
    ASSERT_NE(BN_mod_inverse(u.get(), u.get(), p.get(), ctx()), nullptr);
    ASSERT_TRUE(BN_mod_mul(t.get(), t.get(), x.get(), p.get(), ctx()));
    ASSERT_TRUE(BN_mod_mul(u.get(), u.get(), y.get(), p.get(), ctx()));
    EXPECT_EQ(hex_of(t.get()), want.first);
    EXPECT_EQ(hex_of(u.get()), want.second);
    // Only the coordinates asked for.
    Bn z_only(BN_new());
    ASSERT_TRUE(EC_POINT_get_Jprojective_coordinates_GFp(g.get(), pts[0].get(), nullptr, nullptr, z_only.get(), ctx()));
    EXPECT_EQ(BN_cmp(z_only.get(), z.get()), 0);

    ASSERT_TRUE(EC_POINT_make_affine(g.get(), pts[0].get(), ctx()));
    ASSERT_TRUE(EC_POINT_get_Jprojective_coordinates_GFp(g.get(), pts[0].get(), x.get(), y.get(), z.get(), ctx()));
    EXPECT_TRUE(BN_is_one(z.get()));
    EXPECT_EQ(hex_of(x.get()), want.first);
    EXPECT_EQ(hex_of(y.get()), want.second);

    std::vector<std::pair<std::string, std::string>> before;
    EC_POINT *arr[3];
    for (int i = 0; i < 3; ++i) {
        before.push_back(affine(g.get(), pts[i].get()));
        arr[i] = pts[i].get();
    }
    ASSERT_TRUE(EC_POINTs_make_affine(g.get(), 3, arr, ctx()));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(EC_POINT_get_Jprojective_coordinates_GFp(g.get(), arr[i], x.get(), y.get(), z.get(), ctx()));
        EXPECT_TRUE(BN_is_one(z.get()));
        EXPECT_EQ(std::make_pair(hex_of(x.get()), hex_of(y.get())), before[i]);
    }

    // A binary field has no Jacobian getter; it still makes points affine.
    Group bin = named(kSect163k1);
    Point b(EC_POINT_new(bin.get()));
    ASSERT_TRUE(EC_POINT_dbl(bin.get(), b.get(), EC_GROUP_get0_generator_point(bin.get()), ctx()));
    const auto bwant = affine(bin.get(), b.get());
    EXPECT_EQ(EC_POINT_get_Jprojective_coordinates_GFp(bin.get(), b.get(), x.get(), y.get(), z.get(), ctx()), 0);
    expect_error(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    ASSERT_TRUE(EC_POINT_make_affine(bin.get(), b.get(), ctx()));
    EXPECT_EQ(affine(bin.get(), b.get()), bwant);
    EC_POINT *bin_arr[] = {b.get()};
    ASSERT_TRUE(EC_POINTs_make_affine(bin.get(), 1, bin_arr, ctx()));
    EXPECT_EQ(affine(bin.get(), b.get()), bwant);

    // Points of another method.
    EXPECT_EQ(EC_POINT_get_Jprojective_coordinates_GFp(g.get(), b.get(), x.get(), y.get(), z.get(), ctx()), 0);
    expect_error(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    EXPECT_EQ(EC_POINT_make_affine(g.get(), b.get(), ctx()), 0);
    expect_error(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    EC_POINT *mixed[] = {pts[1].get(), b.get()};
    EXPECT_EQ(EC_POINTs_make_affine(g.get(), 2, mixed, ctx()), 0);
    expect_error(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
}

// ACVP KAS-ECC-CDH-Component (SP 800-56A rev. 3): the ECC CDH primitive
// z = x(h x d x Q), with the cofactor h (2 on the binary curves of the file).
TEST_F(EcMult, AcvpCdhComponent) {
    const auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("acvp/kas_ecc_cdh_component.json"));
    size_t curves = 0;
    for (const auto &group : doc["testGroups"].array()) {
        const std::string curve = group["curve"].str();
        const int nid = EC_curve_nist_name_to_nid(curve.c_str());
        ASSERT_NE(nid, 0) << curve;
        Group g = named(nid);
        ++curves;
        const size_t len = (static_cast<size_t>(EC_GROUP_get_degree(g.get())) + 7) / 8;
        for (const auto &t : group["tests"].array()) {
            SCOPED_TRACE(curve + " #" + std::to_string(t["tcId"].integer()));
            Point q(EC_POINT_new(g.get()));
            ASSERT_TRUE(EC_POINT_set_affine_coordinates(g.get(), q.get(), bytes(t.hex("publicServerX")).get(),
                                                        bytes(t.hex("publicServerY")).get(), ctx()));
            Bn d = bytes(t.hex("privateIut"));
            Bn hd(BN_new());
            ASSERT_TRUE(BN_mul(hd.get(), d.get(), EC_GROUP_get0_cofactor_bn(g.get()), ctx()));
            Point r(EC_POINT_new(g.get()));
            ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), nullptr, q.get(), hd.get(), ctx()));
            Bn x(BN_new());
            ASSERT_TRUE(EC_POINT_get_affine_coordinates(g.get(), r.get(), x.get(), nullptr, ctx()));
            std::vector<uint8_t> z(len);
            ASSERT_EQ(BN_bn2binpad(x.get(), z.data(), static_cast<int>(len)), static_cast<int>(len));
            EXPECT_EQ(kvrl_test::to_hex(z), kvrl_test::to_hex(t.hex("z")));
            // The IUT's public key is its scalar times the generator.
            Point pub(EC_POINT_new(g.get()));
            ASSERT_TRUE(EC_POINT_mul(g.get(), pub.get(), d.get(), nullptr, nullptr, ctx()));
            const auto [px, py] = affine(g.get(), pub.get());
            EXPECT_EQ(px, hex_of(bytes(t.hex("publicIutX")).get()));
            EXPECT_EQ(py, hex_of(bytes(t.hex("publicIutY")).get()));
        }
    }
    EXPECT_EQ(curves, 3u);
}

}  // namespace
}  // namespace ec_test
