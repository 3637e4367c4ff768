// A derive allocates nothing that grows with its work: HKDF's and the TLS
// 1.3 KDF's expansions make as many allocations for 32 blocks as for one
// (one HMAC context per expansion, none per block), and PBKDF2 (its two
// HMAC contexts per derive) and the PKCS#12 KDF as many at 1000
// iterations as at one.  An opener of its own whose allocator counts.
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

TEST(KdfAllocations, DerivesAllocateNothingThatGrowsWithTheirWork) {
    kvrl_test::Opener o(false);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::counting_alloc, kvrl_test::counting_resize,
                                          kvrl_test::counting_release));
        // HKDF's and the TLS 1.3 KDF's expansions, with their inputs in
        // the set call or in each derive.
        const Case expansions[] = {
            // clang-format off
            {"HKDF", "HKDF", 32,
             [](Params &p) { p.str("digest", "SHA256").oct("key", Bytes(32, 1)).oct("salt", Bytes(32, 2)).oct("info", Bytes(16, 3)); },
             [](Params &) {}},
            {"HKDF-SHA256, inputs with the derive", "HKDF-SHA256", 32,
             [](Params &) {},
             [](Params &p) { p.oct("key", Bytes(22, 1)).oct("salt", Bytes(13, 2)).oct("info", Bytes(10, 3)).oct("info", Bytes(4, 5)); }},
            {"TLS13-KDF expand", "TLS13-KDF", 32,
             [](Params &p) { p.str("digest", "SHA256").str("mode", "EXPAND_ONLY").text("prefix", "tls13 "); },
             [](Params &p) { p.oct("key", Bytes(32, 1)).text("label", "c hs traffic").oct("data", Bytes(32, 2)); }},
            // clang-format on
        };
        for (const Case &c : expansions) {
            SCOPED_TRACE(c.what);
            size_t counts[2] = {};
            const size_t lens[2] = {c.len, 32 * c.len};
            for (int i = 0; i < 2; ++i) {
                Kdf kdf(c.kdf);
                Params setup, each;
                c.setup(setup);
                c.each(each);
                ASSERT_EQ(1, kdf.set(setup));
                counts[i] = allocations_of(kdf, lens[i], each);
            }
            EXPECT_EQ(counts[0], counts[1]);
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
