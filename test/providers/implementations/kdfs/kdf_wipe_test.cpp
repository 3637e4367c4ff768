// Secrets held by the KDF contexts are wiped before their memory goes back:
// when a new value replaces them, at a reset and when the context is
// freed.  An opener of its own whose allocator records what every release
// finds in its block.
#include "test/providers/implementations/kdfs/kdf_support.h"

#include "test/support/opener.h"
#include "test/support/released_blocks.h"

#include <kovrel/crypto.h>

#include <cstring>
#include <string>

namespace {

using kvrl_test::Kdf;
using kvrl_test::Params;

using kvrl_test::g_released;
using kvrl_test::released_holds;

struct Case {
    const char *kdf;
    const char *secret_key;   // the parameter that holds a secret
    void (*setup)(Params &);  // what the context needs besides it
};

TEST(KdfWipe, SecretsAreWipedWhenReplacedResetAndFreed) {
    // clang-format off
    const Case cases[] = {
        // The previous secret of the TLS 1.3 step is held as its salt.
        {"TLS13-KDF", "salt",    [](Params &p) { p.str("digest", "SHA256").str("mode", "EXTRACT_ONLY"); }},
        {"X942KDF",   "secret",  [](Params &p) { p.str("digest", "SHA256"); }},
        {"HKDF",      "key",     [](Params &p) { p.str("digest", "SHA256"); }},
        {"HKDF",      "salt",    [](Params &p) { p.str("digest", "SHA256"); }},
        {"SSKDF",     "secret",  [](Params &p) { p.str("digest", "SHA256"); }},
        {"X963KDF",   "key",     [](Params &p) { p.str("digest", "SHA256"); }},
        {"TLS1-PRF",  "secret",  [](Params &p) { p.str("digest", "SHA256"); }},
        {"IKEV2KDF",  "secret",  [](Params &p) { p.str("digest", "SHA256"); }},
        {"KBKDF",     "key",     [](Params &) {}},
        {"SSHKDF",    "key",     [](Params &p) { p.str("digest", "SHA256"); }},
        {"KRB5KDF",   "key",     [](Params &) {}},
        {"HMAC-DRBG-KDF", "entropy", [](Params &p) { p.str("digest", "SHA256"); }},
    };
    // clang-format on
    kvrl_test::Opener o(false);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.kdf) + " " + k.secret_key);
            const std::string first = std::string("FIRST-SECRET-") + k.kdf;
            const std::string second = std::string("SECOND-SECRET-") + k.kdf;
            g_released.clear();
            {
                Kdf kdf(k.kdf);
                ASSERT_NE(kdf.get(), nullptr);
                Params a, b, c;
                k.setup(a);
                k.setup(c);
                a.text(k.secret_key, first);
                b.text(k.secret_key, second);
                c.text(k.secret_key, second);
                ASSERT_EQ(1, kdf.set(a));
                ASSERT_EQ(1, kdf.set(b));  // replaces the first value
                EXPECT_FALSE(released_holds(first)) << "replaced";
                EVP_KDF_CTX_reset(kdf.get());
                EXPECT_FALSE(released_holds(second)) << "reset";
                ASSERT_EQ(1, kdf.set(c));
            }
            EXPECT_FALSE(released_holds(second)) << "freed";
        }
        ERR_clear_all();
    });
}

}  // namespace
