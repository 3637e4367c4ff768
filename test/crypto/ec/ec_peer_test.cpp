// Scalar multiplication against Nettle (an independent implementation) on
// the curves it has: k x G and k x Q for scalars spread over the order,
// those near its ends among them, through both our engines (the ladder for
// a lone scalar, the windowed engine for a sum), and a sum of two terms.
// Nettle's points come in through our octet decoder, ours go out through
// the encoder.  The host build links Nettle's hogweed and GMP; without
// them the cases fail, saying what to install.
#include "test/crypto/ec/ec_helpers.h"

#if defined(KOVREL_HAVE_NETTLE)
#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#endif

#include <random>

namespace ec_test {
namespace {

class EcPeer : public EcTest {};

#if defined(KOVREL_HAVE_NETTLE)

struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    explicit Mpz(const BIGNUM *b) {
        mpz_init(v);
        EXPECT_EQ(mpz_set_str(v, hex_of(b).c_str(), 16), 0);
    }
    ~Mpz() { mpz_clear(v); }
    Mpz(const Mpz &) = delete;
    Mpz &operator=(const Mpz &) = delete;
};

// The uncompressed octets of a Nettle point.
std::vector<uint8_t> octets(const struct ecc_point *p, size_t len) {
    Mpz x, y;
    ecc_point_get(p, x.v, y.v);
    std::vector<uint8_t> out(1 + 2 * len, 0);
    out[0] = 4;
    size_t n = 0;
    mpz_export(out.data() + 1 + len - (mpz_sizeinbase(x.v, 256)), &n, 1, 1, 1, 0, x.v);
    mpz_export(out.data() + 1 + 2 * len - (mpz_sizeinbase(y.v, 256)), &n, 1, 1, 1, 0, y.v);
    return out;
}

std::vector<uint8_t> ours(const EC_GROUP *g, const EC_POINT *p, BN_CTX *ctx) {
    std::vector<uint8_t> out(EC_POINT_point2oct(g, p, EC_POINT_FORM_UNCOMPRESSED, nullptr, 0, ctx));
    EXPECT_EQ(EC_POINT_point2oct(g, p, EC_POINT_FORM_UNCOMPRESSED, out.data(), out.size(), ctx), out.size());
    return out;
}

struct NettlePoint {
    struct ecc_point p;
    explicit NettlePoint(const struct ecc_curve *c) { ecc_point_init(&p, c); }
    ~NettlePoint() { ecc_point_clear(&p); }
};
struct NettleScalar {
    struct ecc_scalar s;
    NettleScalar(const struct ecc_curve *c, const BIGNUM *k) {
        ecc_scalar_init(&s, c);
        Mpz z(k);
        EXPECT_EQ(ecc_scalar_set(&s, z.v), 1);
    }
    ~NettleScalar() { ecc_scalar_clear(&s); }
};

TEST_F(EcPeer, NettleScalarMultiples) {
    const struct {
        int nid;
        const struct ecc_curve *(*curve)();
    } curves[] = {{kP192, nettle_get_secp_192r1},
                  {kP224, nettle_get_secp_224r1},
                  {kP256, nettle_get_secp_256r1},
                  {kP384, nettle_get_secp_384r1},
                  {kP521, nettle_get_secp_521r1}};
    std::mt19937 rng(20261228);
    for (const auto &c : curves) {
        SCOPED_TRACE(c.nid);
        Group g = named(c.nid);
        const struct ecc_curve *nc = c.curve();
        const BIGNUM *n = EC_GROUP_get0_order_bn(g.get());
        const size_t len = static_cast<size_t>(BN_num_bytes(EC_GROUP_get0_field_bn(g.get())));
        // Q: a multiple of G that Nettle makes and our decoder reads.
        Bn q_scalar = hex("C0FFEE1234567");
        NettleScalar qs(nc, q_scalar.get());
        NettlePoint nq(nc);
        ecc_point_mul_g(&nq.p, &qs.s);
        const std::vector<uint8_t> q_octets = octets(&nq.p, len);
        Point q(EC_POINT_new(g.get()));
        ASSERT_TRUE(EC_POINT_oct2point(g.get(), q.get(), q_octets.data(), q_octets.size(), ctx()));

        std::vector<Bn> scalars;
        scalars.push_back(word(1));
        scalars.push_back(word(2));
        Bn n1(BN_dup(n)), n2(BN_dup(n));
        ASSERT_TRUE(BN_sub_word(n1.get(), 1) && BN_sub_word(n2.get(), 2));
        scalars.push_back(std::move(n1));
        scalars.push_back(std::move(n2));
        for (int i = 0; i < 12; ++i) {
            std::vector<uint8_t> buf(static_cast<size_t>(BN_num_bytes(n)));
            for (auto &b : buf) {
                b = static_cast<uint8_t>(rng());
            }
            Bn k = bytes(buf);
            ASSERT_TRUE(BN_nnmod(k.get(), k.get(), n, ctx()));
            if (BN_is_zero(k.get())) {
                continue;
            }
            scalars.push_back(std::move(k));
        }
        Bn zero(BN_new());
        for (const Bn &k : scalars) {
            SCOPED_TRACE(hex_of(k.get()));
            NettleScalar ks(nc, k.get());
            NettlePoint kg(nc), kq(nc);
            ecc_point_mul_g(&kg.p, &ks.s);
            ecc_point_mul(&kq.p, &ks.s, &nq.p);
            Point r(EC_POINT_new(g.get()));
            // The ladder: a lone scalar.
            ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), k.get(), nullptr, nullptr, ctx()));
            EXPECT_EQ(ours(g.get(), r.get(), ctx()), octets(&kg.p, len));
            ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), nullptr, q.get(), k.get(), ctx()));
            EXPECT_EQ(ours(g.get(), r.get(), ctx()), octets(&kq.p, len));
            // The windowed engine: a second term of scalar zero.
            ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), zero.get(), q.get(), k.get(), ctx()));
            EXPECT_EQ(ours(g.get(), r.get(), ctx()), octets(&kq.p, len));
            // k x G + k x Q = k x (G + Q).
            ASSERT_TRUE(EC_POINT_mul(g.get(), r.get(), k.get(), q.get(), k.get(), ctx()));
            NettlePoint gq(nc), sum(nc);
            Bn qq(BN_new());
            ASSERT_TRUE(BN_add_word(qq.get(), 1) && BN_add(qq.get(), qq.get(), q_scalar.get()));
            ASSERT_TRUE(BN_mod_mul(qq.get(), qq.get(), k.get(), n, ctx()));
            if (!BN_is_zero(qq.get())) {
                NettleScalar s(nc, qq.get());
                ecc_point_mul_g(&sum.p, &s.s);
                EXPECT_EQ(ours(g.get(), r.get(), ctx()), octets(&sum.p, len));
            }
        }
    }
}

#else

TEST_F(EcPeer, NettleScalarMultiples) {
    FAIL() << "built without Nettle's hogweed and GMP; install nettle-dev and libgmp-dev (the install step does)";
}

#endif

}  // namespace
}  // namespace ec_test
