// A derive allocates nothing beyond its context: once a context has
// derived (and bound its HMAC), HKDF and the TLS 1.3 KDF derive again,
// also with their inputs given to each derive, without an allocation, and
// PBKDF2 (which makes its two HMAC contexts per derive) and the PKCS#12
// KDF make as many allocations at 1000 iterations as at one.  An opener of
// its own whose allocator counts.
#include "test/providers/implementations/kdfs/kdf_support.h"

#include <kovrel/crypto.h>

#include "test/support/allocation_count.h"

#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::Kdf;
using kvrl_test::Params;

using kvrl_test::g_allocations;

// The allocations of three derives on a context that has derived once.
size_t allocations_of(Kdf &kdf, size_t len, Params &each) {
    EXPECT_EQ(kdf.derive(len, each).size(), len);
    const size_t before = g_allocations;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kdf.derive(len, each).size(), len);
    }
    return g_allocations - before;
}

struct Case {
    const char *what;
    const char *kdf;
    size_t len;
    void (*setup)(Params &);
    void (*each)(Params &);
};

TEST(KdfAllocations, DerivesAllocateNothingBeyondTheirContext) {
    // clang-format off
    const Case cases[] = {
        {"HKDF", "HKDF", 32,
         [](Params &p) { p.str("digest", "SHA256").oct("key", Bytes(32, 1)).oct("salt", Bytes(32, 2)).oct("info", Bytes(16, 3)); },
         [](Params &) {}},
        {"HKDF, 32 blocks", "HKDF", 1024,
         [](Params &p) { p.str("digest", "SHA384").oct("key", Bytes(32, 1)).oct("salt", Bytes(32, 2)); },
         [](Params &) {}},
        {"HKDF-SHA256, inputs with the derive", "HKDF-SHA256", 42,
         [](Params &) {},
         [](Params &p) { p.oct("key", Bytes(22, 1)).oct("salt", Bytes(13, 2)).oct("info", Bytes(10, 3)).oct("info", Bytes(4, 5)); }},
        {"TLS13-KDF expand", "TLS13-KDF", 32,
         [](Params &p) { p.str("digest", "SHA256").str("mode", "EXPAND_ONLY").text("prefix", "tls13 "); },
         [](Params &p) { p.oct("key", Bytes(32, 1)).text("label", "c hs traffic").oct("data", Bytes(32, 2)); }},
        {"TLS13-KDF extract", "TLS13-KDF", 48,
         [](Params &p) { p.str("digest", "SHA384").str("mode", "EXTRACT_ONLY").text("prefix", "tls13 ").text("label", "derived"); },
         [](Params &p) { p.oct("salt", Bytes(48, 1)).oct("key", Bytes(48, 2)); }},
    };
    // clang-format on
    kvrl_test::Opener o(false);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::counting_alloc, kvrl_test::counting_resize,
                                          kvrl_test::counting_release));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Kdf kdf(c.kdf);
            Params setup, each;
            c.setup(setup);
            c.each(each);
            ASSERT_EQ(1, kdf.set(setup));
            EXPECT_EQ(allocations_of(kdf, c.len, each), 0u);
        }
        // The password KDFs' allocations do not grow with the iterations.
        for (const char *name : {"PBKDF2", "PKCS12KDF"}) {
            for (const char *digest : {"SHA1", "SHA256", "SHA512"}) {
                SCOPED_TRACE(std::string(name) + " " + digest);
                size_t counts[2] = {};
                const size_t iters[2] = {1, 1000};
                for (int i = 0; i < 2; ++i) {
                    Kdf kdf(name);
                    Params setup, none;
                    setup.str("digest", digest).hex("pass", "007000610073007300000000").hex("salt", "0102030405060708");
                    setup.size("iter", iters[i]);
                    ASSERT_EQ(1, kdf.set(setup));
                    counts[i] = allocations_of(kdf, 70, none);
                }
                EXPECT_EQ(counts[0], counts[1]);
            }
        }
        ERR_clear_all();
    });
}

}  // namespace
