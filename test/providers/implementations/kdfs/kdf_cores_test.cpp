// The HMAC-based and hash-iterating KDFs run the default provider's SHA-1
// and SHA-2 on the raw cores (internal/hmac.h) and any other digest through
// digest and MAC contexts.  The two paths must agree: each KDF over each
// core against the same KDF over the same SHA computed by a test
// provider's own operations, for iteration counts, output lengths and
// password and key lengths on both sides of the block boundaries.
#include "test/providers/implementations/kdfs/kdf_support.h"

#include "test/support/wrapped_digests.h"

#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::Kdf;
using kvrl_test::Params;

struct Pair {
    const char *name;
    const char *wrapped;
    size_t size;
    size_t block;
};
constexpr Pair kPairs[] = {
    {"SHA1", "WRAPPED-SHA1", 20, 64},
    {"SHA2-224", "WRAPPED-SHA2-224", 28, 64},
    {"SHA2-256", "WRAPPED-SHA2-256", 32, 64},
    {"SHA2-384", "WRAPPED-SHA2-384", 48, 128},
    {"SHA2-512", "WRAPPED-SHA2-512", 64, 128},
    {"SHA2-512/224", "WRAPPED-SHA2-512/224", 28, 128},
    {"SHA2-512/256", "WRAPPED-SHA2-512/256", 32, 128},
};

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed * 29 + 7 * i);
    }
    return b;
}

class KdfCores : public kvrl_test::KdfTest {
  protected:
    void SetUp() override {
        KdfTest::SetUp();
        ASSERT_TRUE(digests_.ok());
    }
    // The KDF's output over the digest named and over its wrapped twin;
    // the caller compares them.
    template <class F>
    void agree(const char *kdf, const Pair &p, size_t len, F params) {
        Bytes out[2];
        const char *digests[2] = {p.name, p.wrapped};
        for (int i = 0; i < 2; ++i) {
            Kdf k(kdf, nullptr, digests_.lib());
            Params ps;
            ps.str("digest", digests[i]);
            params(ps);
            out[i] = k.derive(len, ps);
        }
        ASSERT_EQ(out[0].size(), len);
        EXPECT_EQ(out[0], out[1]);
    }

    kvrl_test::WrappedDigests digests_;
};

TEST_F(KdfCores, Pbkdf2) {
    for (const Pair &p : kPairs) {
        for (uint64_t iter : {1, 2, 3, 1000}) {
            for (size_t passlen : {size_t{1}, size_t{5}, p.block + 3}) {
                for (size_t len : {size_t{1}, p.size, 2 * p.size + 5}) {
                    SCOPED_TRACE(std::string(p.name) + " iter " + std::to_string(iter) + " pass " +
                                 std::to_string(passlen) + " out " + std::to_string(len));
                    agree("PBKDF2", p, len, [&](Params &ps) {
                        ps.oct("pass", pattern(passlen, 1)).oct("salt", pattern(16, 2));
                        ps.size("iter", static_cast<size_t>(iter));
                    });
                }
            }
        }
    }
}

TEST_F(KdfCores, Pkcs12Kdf) {
    for (const Pair &p : kPairs) {
        for (int iter : {1, 2, 10}) {
            for (size_t len : {size_t{3}, p.size, 2 * p.size + 3}) {
                SCOPED_TRACE(std::string(p.name) + " iter " + std::to_string(iter) + " out " + std::to_string(len));
                agree("PKCS12KDF", p, len, [&](Params &ps) {
                    ps.hex("pass", "007100750065006500670000").oct("salt", pattern(8, 3));
                    ps.num("id", 1).size("iter", static_cast<size_t>(iter));
                });
            }
        }
    }
}

TEST_F(KdfCores, HkdfAndTls13) {
    for (const Pair &p : kPairs) {
        SCOPED_TRACE(p.name);
        for (size_t keylen : {size_t{1}, p.block + 1}) {
            for (size_t len : {size_t{1}, p.size, 3 * p.size + 1}) {
                SCOPED_TRACE(std::to_string(keylen) + "-byte key, " + std::to_string(len) + " out");
                agree("HKDF", p, len, [&](Params &ps) {
                    ps.oct("key", pattern(keylen, 4)).oct("salt", pattern(keylen, 5)).oct("info", pattern(9, 6));
                });
                agree("HKDF", p, len, [&](Params &ps) {
                    ps.str("mode", "EXPAND_ONLY").oct("key", pattern(keylen, 4)).oct("info", pattern(9, 6));
                });
            }
            agree("HKDF", p, p.size, [&](Params &ps) {
                ps.str("mode", "EXTRACT_ONLY").oct("key", pattern(keylen, 4)).oct("salt", pattern(keylen, 5));
            });
        }
        // The key schedule's steps: derive-then-extract (with the digest of
        // the empty string) and HKDF-Expand-Label.
        agree("TLS13-KDF", p, p.size, [&](Params &ps) {
            ps.str("mode", "EXTRACT_ONLY").text("prefix", "tls13 ").text("label", "derived");
            ps.oct("salt", pattern(p.size, 7)).oct("key", pattern(p.size, 8));
        });
        agree("TLS13-KDF", p, 12, [&](Params &ps) {
            ps.str("mode", "EXPAND_ONLY").text("prefix", "tls13 ").text("label", "iv");
            ps.oct("key", pattern(p.size, 9)).oct("data", pattern(p.size, 10));
        });
    }
}

}  // namespace
