// ECDSA against Nettle's hogweed (an independent implementation), both
// ways, on the NIST curves it has: our signatures verify there and
// Nettle's here, and a changed digest fails on both sides.  The host build
// links hogweed and GMP; without them the case fails, saying what to install.
#include "test/crypto/ec/ecdsa_support.h"

#if defined(KOVREL_HAVE_NETTLE)
#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/knuth-lfib.h>
#endif

namespace ec_test {
namespace {

// Each round makes a key with the library and copies its public point and private scalar into
// Nettle's types, so both sides work on one key pair. Numbers cross between BIGNUM and GMP as
// hexadecimal text, through Mpz one way and bn_of the other. The small structs pair each init with
// its clear, so an ASSERT that leaves the test early still frees what was built. Without
// KOVREL_HAVE_NETTLE, a test of the same name takes the place of the real one.
class EcdsaPeer : public EcTest {};

#if defined(KOVREL_HAVE_NETTLE)

struct Mpz {
    mpz_t v;
    explicit Mpz(const BIGNUM *b) {
        mpz_init(v);
        // EXPECT, not ASSERT: a fatal assertion returns from the function, which GoogleTest does
        // not allow in a constructor.
        EXPECT_EQ(mpz_set_str(v, hex_of(b).c_str(), 16), 0);
    }
    ~Mpz() { mpz_clear(v); }
    // A copy would share the limbs of v, and both destructors would clear them.
    Mpz(const Mpz &) = delete;
    Mpz &operator=(const Mpz &) = delete;
};

Bn bn_of(const mpz_t v) {
    char *s = mpz_get_str(nullptr, 16, v);
    Bn b = hex(s);
    // GMP allocated the string, so it must go back through GMP's own release function, which also
    // wants the block's size: the text and its terminating zero.
    void (*release)(void *, size_t) = nullptr;
    mp_get_memory_functions(nullptr, nullptr, &release);
    release(s, std::strlen(s) + 1);
    return b;
}

struct NettleKey {
    struct ecc_point pub;
    struct ecc_scalar priv;
    explicit NettleKey(const struct ecc_curve *c) {
        ecc_point_init(&pub, c);
        ecc_scalar_init(&priv, c);
    }
    ~NettleKey() {
        ecc_point_clear(&pub);
        ecc_scalar_clear(&priv);
    }
};
struct NettleSig {
    struct dsa_signature s;
    NettleSig() { dsa_signature_init(&s); }
    ~NettleSig() { dsa_signature_clear(&s); }
};

TEST_F(EcdsaPeer, BothWays) {
    struct Curve {
        int nid;
        const struct ecc_curve *(*get)(void);
    };
    const Curve curves[] = {{kP192, nettle_get_secp_192r1},
                            {kP224, nettle_get_secp_224r1},
                            {kP256, nettle_get_secp_256r1},
                            {kP384, nettle_get_secp_384r1},
                            {kP521, nettle_get_secp_521r1}};
    struct knuth_lfib_ctx rng;
    knuth_lfib_init(&rng, 4711);
    for (const Curve &c : curves) {
        for (int round = 0; round < 4; ++round) {
            Key key = generated_key(c.nid);
            ASSERT_NE(key, nullptr);
            const EC_GROUP *g = EC_KEY_get0_curve_group(key.get());
            NettleKey nk(c.get());
            Bn x(BN_new()), y(BN_new());
            ASSERT_EQ(
                1, EC_POINT_get_affine_coordinates(g, EC_KEY_get0_public_point(key.get()), x.get(), y.get(), nullptr));
            const Mpz mx(x.get()), my(y.get()), md(EC_KEY_get0_private_bn(key.get()));
            ASSERT_EQ(1, ecc_point_set(&nk.pub, mx.v, my.v));
            ASSERT_EQ(1, ecc_scalar_set(&nk.priv, md.v));
            // Digests shorter and longer than the order.
            Bytes dg(round % 2 == 0 ? 20 : 64);
            knuth_lfib_random(&rng, dg.size(), dg.data());

            // Ours to Nettle.
            unsigned char der[160];
            unsigned int len = 0;
            ASSERT_EQ(1, ECDSA_sign_nosetup(0, dg.data(), static_cast<int>(dg.size()), der, &len, key.get()));
            // The decoder advances the pointer it is given, so it gets a copy of der's address.
            const unsigned char *p = der;
            Sig mine(d2i_ECDSA_SIG_VALUE(nullptr, &p, len));
            ASSERT_NE(mine, nullptr);
            NettleSig ns;
            mpz_set_str(ns.s.r, hex_of(ECDSA_SIG_VALUE_get0_r(mine.get())).c_str(), 16);
            mpz_set_str(ns.s.s, hex_of(ECDSA_SIG_VALUE_get0_s(mine.get())).c_str(), 16);
            EXPECT_EQ(1, ecdsa_verify(&nk.pub, dg.size(), dg.data(), &ns.s)) << c.nid;
            Bytes other = dg;
            // The first byte survives truncation; on P-256 a change past byte 31 of a 64-byte
            // digest would be dropped and the signature would still verify.
            other[0] ^= 0x80;
            EXPECT_EQ(0, ecdsa_verify(&nk.pub, other.size(), other.data(), &ns.s)) << c.nid;

            // Nettle's to us.
            NettleSig theirs;
            ecdsa_sign(&nk.priv, &rng, reinterpret_cast<nettle_random_func *>(knuth_lfib_random), dg.size(), dg.data(),
                       &theirs.s);
            Sig v(ECDSA_SIG_VALUE_create());
            // On success the signature owns both numbers, hence the release() calls.
            ASSERT_EQ(1, ECDSA_SIG_VALUE_set0(v.get(), bn_of(theirs.s.r).release(), bn_of(theirs.s.s).release()));
            EXPECT_EQ(1, ECDSA_do_verify(dg.data(), static_cast<int>(dg.size()), v.get(), key.get())) << c.nid;
            EXPECT_EQ(0, ECDSA_do_verify(other.data(), static_cast<int>(other.size()), v.get(), key.get())) << c.nid;
            ERR_clear_all();
        }
    }
}

#else

TEST_F(EcdsaPeer, BothWays) {
    FAIL() << "built without Nettle's hogweed; install nettle-dev and libgmp-dev (the install step does)";
}

#endif

}  // namespace
}  // namespace ec_test
