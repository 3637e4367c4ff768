// The extension cache computed under every refused allocation in turn, for
// an end-entity certificate and a self-signed CA.  The cache is computed
// once and its verdict published whatever the computation met: a refusal in
// the SHA-1 digest publishes a cache without the fingerprint, one in an
// extension's decoder marks the certificate invalid, as any extension that
// cannot be read does ("invalid certificate" alone on the queue, the
// decoders' own errors dropped).  A later call answers the published
// verdict without a new error, and no run leaves anything allocated.
#include "test/support/failing_alloc.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/owned.h"
#include "internal/x509_cert.h"

#include <string>
#include <vector>

namespace {

using Cert = kvrl::Owned<X509, X509_free>;

bool invalid_certificate_raised() {
    const uint32_t code = ERR_peek_newest_code();
    return ERR_CODE_LIB(code) == ERR_LIB_X509V3 && ERR_CODE_REASON(code) == X509V3_R_INVALID_CERTIFICATE &&
           ERR_peek_oldest_code() == code;
}

TEST(PurposeAllocations, CacheVerdictUnderRefusals) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        for (const char *name : {"pem_x509/leaf.pem", "pem_x509/ca.pem"}) {
            SCOPED_TRACE(name);
            BIO *b = BIO_new_file(kvrl_test::vector_path(name).c_str(), "r");
            Cert ref(b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr);
            BIO_free(b);
            ASSERT_NE(ref, nullptr);
            unsigned char *out = nullptr;
            const int n = i2d_X509(ref.get(), &out);
            ASSERT_GT(n, 0);
            const std::vector<unsigned char> der(out, out + n);
            KOVREL_free(out);
            ASSERT_EQ(1, X509_check_purpose(ref.get(), -1, 0));
            const uint32_t want = X509_get_extension_flags(ref.get());
            const int want_ca = X509_check_ca(ref.get());
            ASSERT_EQ(0u, want & (EXFLAG_INVALID | EXFLAG_NO_FINGERPRINT));
            ERR_clear_all();

            int invalid_runs = 0, no_fingerprint_runs = 0;
            const long runs = kvrl_test::sweep_refusals(name, [&] {
                Cert x(kvrl_test::without_refusal([&] {
                    const unsigned char *p = der.data();
                    return d2i_X509(nullptr, &p, n);
                }));
                if (x == nullptr) {
                    ADD_FAILURE() << "decoding met the refusal";
                    return false;
                }
                const int r = X509_check_purpose(x.get(), -1, 0);
                const bool refused = kvrl_test::g_failing.failed;
                const bool raised = invalid_certificate_raised();
                return kvrl_test::without_refusal([&] {
                    const uint32_t flags = kvrl::x509::ext_flags_of(x.get());
                    EXPECT_NE(0u, flags & EXFLAG_SET) << "a computed cache is published";
                    if (r == 1) {
                        // Only the digest may have been lost.
                        EXPECT_EQ(want, flags & ~uint32_t{EXFLAG_NO_FINGERPRINT});
                        EXPECT_EQ(want_ca, X509_check_ca(x.get()));
                        if ((flags & EXFLAG_NO_FINGERPRINT) != 0) {
                            EXPECT_TRUE(refused);
                            ++no_fingerprint_runs;
                        }
                        return true;
                    }
                    EXPECT_EQ(-1, r);
                    EXPECT_NE(0u, flags & EXFLAG_INVALID);
                    EXPECT_TRUE(raised) << "the verdict, and only it, is reported";
                    const uint32_t newest = ERR_peek_newest_code();
                    EXPECT_EQ(-1, X509_check_purpose(x.get(), -1, 0)) << "the verdict stays";
                    EXPECT_EQ(0, X509_check_ca(x.get()));
                    EXPECT_EQ(newest, ERR_peek_newest_code()) << "and is not reported again";
                    ++invalid_runs;
                    return false;
                });
            });
            EXPECT_GT(runs, 5);
            EXPECT_GT(no_fingerprint_runs, 0);
            EXPECT_GT(invalid_runs, 0);
        }
    });
}

}  // namespace
