// PKCS#12 under refused allocations: a container of a key, its
// certificate and a CA list created, and one parsed, with every allocation
// refused in turn.  Each run either gives what the run without refusal
// gives or fails with an error on the queue, and leaves nothing allocated.
#include "test/crypto/pkcs12/pkcs12_fixtures.h"
#include "test/support/failing_alloc.h"

#include "internal/mem.h"

namespace {

using namespace kvrl_test::p12;
using kvrl_test::sweep_refusals;
using kvrl_test::without_refusal;

const char kPass[] = "pass word";

// Parses the DER with the password and checks what comes out against the
// chain; false when a step fails.
bool parsed(const Bytes &der, const Chain &c) {
    const unsigned char *p = der.data();
    P12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (p12 == nullptr) {
        return false;
    }
    EVP_PKEY *k = nullptr;
    X509 *x = nullptr;
    CertList ca;
    if (PKCS12_parse(p12.get(), kPass, &k, &x, &ca.sk) != 1) {
        EXPECT_EQ(k, nullptr);
        EXPECT_EQ(x, nullptr);
        EXPECT_EQ(ca.sk, nullptr);
        return false;
    }
    Key kk(k);
    Cert xx(x);
    without_refusal([&] {
        ASSERT_NE(x, nullptr);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(cert_der(c.leaf.get()), cert_der(x));
        EXPECT_EQ(1, X509_check_private_key(x, k));
        ASSERT_EQ(2, ca.count());
        EXPECT_EQ(cert_der(c.sub.get()), cert_der(ca.at(0)));
        EXPECT_EQ(cert_der(c.root.get()), cert_der(ca.at(1)));
    });
    return true;
}

TEST(Pkcs12Allocations, CreateAndParse) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        Chain c;
        ASSERT_NE(c.leaf, nullptr);
        ASSERT_NE(c.k, nullptr);
        auto create = [&] {
            return P12(PKCS12_create(kPass, "friend", c.k.get(), c.leaf.get(), c.ca.sk, 0, 0, 10, 10, 0));
        };
        Bytes der;
        {
            P12 made = create();
            ASSERT_NE(made, nullptr);
            der = der_of(made.get());
            ASSERT_TRUE(parsed(der, c));
        }
        ERR_clear_all();
        const long creates = sweep_refusals("PKCS12_create", [&] {
            P12 made = create();
            if (made == nullptr) {
                return false;
            }
            unsigned char *out = nullptr;
            const int n = i2d_PKCS12(made.get(), &out);
            if (n <= 0) {
                return false;
            }
            const Bytes back(out, out + n);
            KVRL_FREE(out);
            EXPECT_TRUE(without_refusal([&] { return parsed(back, c); }));
            return true;
        });
        EXPECT_GT(creates, 10);
        const long parses = sweep_refusals("PKCS12_parse", [&] { return parsed(der, c); });
        EXPECT_GT(parses, 10);
    });
}

}  // namespace
