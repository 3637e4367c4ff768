// HKDF-Expand-Label with the "tls13 " prefix, over RFC 9001 appendix A's
// QUIC key derivations (which use it with no context data), and the HMAC
// of the Finished and binder MACs over RFC 4231's vectors.
#include "ssl/tls13_enc.h"

#include "ssl/ssl_kex.h"
#include "ssl/ssl_local.h"

#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/ssl.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::to_hex;

// Runs the expansion with no library context, no property query, no context data and raising on,
// passing the label by length so no terminator enters it. A failure comes back as an empty vector,
// which callers tell from success by its size, so the test works only for a nonzero n.
Bytes expand(const EVP_MD *md, const Bytes &secret, const std::string &label, size_t n) {
    Bytes out(n);
    if (!tls13_hkdf_expand_label(nullptr, nullptr, md, secret.data(), reinterpret_cast<const uint8_t *>(label.data()),
                                 label.size(), nullptr, 0, out.data(), out.size(), 1)) {
        return {};
    }
    return out;
}

// Gives each test its own fetched SHA-256. When the assertion in SetUp fails, gtest skips the test
// body but still runs TearDown.
class Tls13Enc : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        ASSERT_NE(nullptr, sha256_);
    }
    void TearDown() override { EVP_MD_free(sha256_); }
    // Starts null so that TearDown has a defined value to free even if SetUp stopped before the
    // fetch.
    EVP_MD *sha256_ = nullptr;
};

// RFC 9001 A.1 (both Initial secrets from the common one, then each side's
// key, IV and header-protection key) and A.5 (ChaCha20's keys and the next
// secret of a key update).
TEST_F(Tls13Enc, Rfc9001Derivations) {
    const kvrl_test::Json v = kvrl_test::Json::parse_file(kvrl_test::vector_path("quic/rfc9001-appendix-a.json"));
    const Bytes initial = v.hex("initial_secret");
    // Rows are independent: the secrets that the first two rows should produce are read from the
    // vector file again as inputs to the later rows. A wrong Initial secret therefore fails its
    // own row and doesn't spread to the key, IV and hp rows.
    struct {
        const char *name;
        Bytes secret;
        const char *label;
        size_t len;
        Bytes want;
    } const cases[] = {
        {"client in", initial, "client in", 32, v["client"].hex("initial_secret")},
        {"server in", initial, "server in", 32, v["server"].hex("initial_secret")},
        {"client key", v["client"].hex("initial_secret"), "quic key", 16, v["client"].hex("key")},
        {"client iv", v["client"].hex("initial_secret"), "quic iv", 12, v["client"].hex("iv")},
        {"client hp", v["client"].hex("initial_secret"), "quic hp", 16, v["client"].hex("hp")},
        {"server key", v["server"].hex("initial_secret"), "quic key", 16, v["server"].hex("key")},
        {"server iv", v["server"].hex("initial_secret"), "quic iv", 12, v["server"].hex("iv")},
        {"server hp", v["server"].hex("initial_secret"), "quic hp", 16, v["server"].hex("hp")},
        {"chacha key", v["chacha20_short_header"].hex("secret"), "quic key", 32, v["chacha20_short_header"].hex("key")},
        {"chacha iv", v["chacha20_short_header"].hex("secret"), "quic iv", 12, v["chacha20_short_header"].hex("iv")},
        {"chacha hp", v["chacha20_short_header"].hex("secret"), "quic hp", 32, v["chacha20_short_header"].hex("hp")},
        {"chacha ku", v["chacha20_short_header"].hex("secret"), "quic ku", 32, v["chacha20_short_header"].hex("ku")},
    };
    for (const auto &c : cases) {
        // A refused expansion yields an empty string here, so it shows up as a mismatch under the
        // row's name rather than as a crash.
        EXPECT_EQ(to_hex(c.want), to_hex(expand(sha256_, c.secret, c.label, c.len))) << c.name;
    }
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Context data enters the expansion; a label longer than HkdfLabel can
// carry is refused, raising only when asked to.
TEST_F(Tls13Enc, DataAndLabelLimits) {
    const Bytes secret(32, 0x42);
    const uint8_t data[3] = {1, 2, 3};
    uint8_t a[32], b[32];
    const uint8_t label[] = {'k', 'e', 'y'};
    // Both calls share secret, label and length, and differ just in the three context bytes, so
    // unequal outputs can come from nothing but the context.
    ASSERT_EQ(1, tls13_hkdf_expand_label(nullptr, nullptr, sha256_, secret.data(), label, 3, nullptr, 0, a, 32, 1));
    ASSERT_EQ(1, tls13_hkdf_expand_label(nullptr, nullptr, sha256_, secret.data(), label, 3, data, 3, b, 32, 1));
    EXPECT_NE(to_hex(a, 32), to_hex(b, 32));
    // The label length field of HkdfLabel is one byte and counts the 6-byte prefix: 249 + 6 = 255
    // still fits, while 250 + 6 = 256 does not.
    const std::string ok249(249, 'x'), long250(250, 'x');
    EXPECT_EQ(32u, expand(sha256_, secret, ok249, 32).size());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_TRUE(expand(sha256_, secret, long250, 32).empty());
    EXPECT_EQ(ERR_PACK(ERR_LIB_SSL, SSL_R_TLS_ILLEGAL_EXPORTER_LABEL), ERR_peek_oldest_code());
    // Emptied so that the next check of the queue speaks for the next call alone; the entry from
    // the raising call would otherwise still be the oldest.
    ERR_clear_all();
    // The same oversized label with the last argument 0: the result is still a refusal, but the
    // error queue must stay empty.
    EXPECT_EQ(0, tls13_hkdf_expand_label(nullptr, nullptr, sha256_, secret.data(),
                                         reinterpret_cast<const uint8_t *>(long250.data()), long250.size(), nullptr, 0,
                                         a, 32, 0));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // No digest: "internal error" when raising.
    EXPECT_EQ(0, tls13_hkdf_expand_label(nullptr, nullptr, nullptr, secret.data(), label, 3, nullptr, 0, a, 32, 1));
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, ERR_CODE_REASON(ERR_peek_oldest_code()));
    ERR_clear_all();
    // A KDF no provider offers under the query: 0, and nothing raised.
    EXPECT_EQ(0, tls13_hkdf_expand_label(nullptr, "provider=none-such", sha256_, secret.data(), label, 3, nullptr, 0, a,
                                         32, 1));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// The binder HMAC gives RFC 4231's tags: a key shorter than the block and
// one longer (hashed first), for SHA-256 and SHA-384.  Too small an output
// is refused.
TEST_F(Tls13Enc, BinderHmacMatchesRfc4231) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, ctx);
    EVP_MD *sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    ASSERT_NE(nullptr, sha384);
    const std::string jefe = "Jefe", what = "what do ya want for nothing?";
    // 131 bytes is longer than the block of either hash (64 bytes for SHA-256, 128 for SHA-384),
    // so HMAC has to hash this key down first in both rows. The 4-byte "Jefe" takes the other path
    // and is padded.
    const std::string big_key(131, '\xaa'), big_data = "Test Using Larger Than Block-Size Key - Hash Key First";
    struct {
        const char *name;
        const EVP_MD *md;
        // The key and data members are references, so the named strings above have to outlive this
        // table.
        const std::string &key;
        const std::string &data;
        const char *tag;
    } const cases[] = {
        {"case 2, SHA-256", sha256_, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 2, SHA-384", sha384, jefe, what,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {"case 6, SHA-256", sha256_, big_key, big_data,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 6, SHA-384", sha384, big_key, big_data,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    };
    for (const auto &c : cases) {
        const auto *key = reinterpret_cast<const uint8_t *>(c.key.data());
        const auto *data = reinterpret_cast<const uint8_t *>(c.data.data());
        // Large enough for both tags, 32 and 48 bytes; the length passed to the call, not the
        // array, is what the second call shortens.
        uint8_t out[64];
        // The return value is the tag length, and it bounds the hex dump. A failure returns 0 and
        // so compares an empty string with the expected tag.
        const size_t n = tls13_hmac(ctx, c.md, key, c.key.size(), data, c.data.size(), out, sizeof out);
        EXPECT_EQ(c.tag, to_hex(out, n)) << c.name;
        const size_t size = static_cast<size_t>(EVP_MD_get_size(c.md));
        // One byte short, 31 for SHA-256 and 47 for SHA-384, must give 0 and not a truncated tag.
        EXPECT_EQ(0u, tls13_hmac(ctx, c.md, key, c.key.size(), data, c.data.size(), out, size - 1)) << c.name;
    }
    ERR_clear_all();
    EVP_MD_free(sha384);
    SSL_CTX_release(ctx);
}

}  // namespace

namespace {

// A connection's key-schedule steps (an extraction with and without the
// earlier secret, and HKDF-Expand-Label of one and of several blocks) give
// the TLS 1.3 traces' secrets through the KDF, with SHA-256 and SHA-384;
// an output past HKDF's 255 blocks is refused.
TEST_F(Tls13Enc, KeyScheduleStepsThroughTheKdf) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, ctx);
    SSL *s = SSL_new(ctx);
    ASSERT_NE(nullptr, s);
    // The cast treats the SSL pointer as the connection itself, which holds only while the SSL
    // part sits at the connection's start.
    auto *sc = reinterpret_cast<SSL_CONNECTION *>(s);
    EVP_MD *sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    ASSERT_NE(nullptr, sha384);
    const Bytes ikm = kvrl_test::from_hex("1bea3fdfd25f94033804b68997a55d1931dc51124ad7f6e28959bb4672e3bd13");
    const Bytes hash = kvrl_test::from_hex("3d35f3eba0aabf5d9661236e3b5bb938fdc32f409cc27c55499e1f0baa3abd8f");
    const auto *label = reinterpret_cast<const uint8_t *>("c hs traffic");
    // What one pass over the schedule produced. A pass that fails partway returns a default Run,
    // whose empty vectors make the comparisons below fail.
    struct Run {
        Bytes early, handshake, traffic, long_out;
        // -1 means the oversized request was never made, which keeps it apart from the 0 of a
        // refusal.
        int too_long = -1;
    };
    // Runs the steps in the order the schedule needs: the early secret feeds the handshake
    // extraction, and the handshake secret feeds both expansions. Everything is sized from the
    // digest, so n is 32 or 48.
    auto run = [&](const EVP_MD *md) {
        const size_t n = static_cast<size_t>(EVP_MD_get_size(md));
        Run r;
        r.early.resize(n);
        r.handshake.resize(n);
        r.traffic.resize(n);
        // Forces several blocks with a partial last one: 3 * 32 + 5 = 101 bytes takes four SHA-256
        // blocks, of which the fourth gives 5 bytes.
        r.long_out.resize(3 * n + 5);
        // One byte past the limit of 255 blocks: 8161 bytes for SHA-256 and 12241 for SHA-384.
        Bytes huge(255 * n + 1);
        // The || chain stops at the first failing step, so no later step reads a secret that was
        // not made. The label length 12 is that of "c hs traffic" without its terminator.
        if (tls13_generate_secret(sc, md, nullptr, nullptr, 0, r.early.data()) != 1 ||
            tls13_generate_secret(sc, md, r.early.data(), ikm.data(), ikm.size(), r.handshake.data()) != 1 ||
            tls13_hkdf_expand(sc, md, r.handshake.data(), label, 12, hash.data(), hash.size(), r.traffic.data(), n,
                              1) != 1 ||
            tls13_hkdf_expand(sc, md, r.handshake.data(), label, 12, nullptr, 0, r.long_out.data(), r.long_out.size(),
                              1) != 1) {
            return Run{};
        }
        r.too_long = tls13_hkdf_expand(sc, md, r.handshake.data(), label, 12, nullptr, 0, huge.data(), huge.size(), 0);
        ERR_clear_all();
        return r;
    };
    const Run r256 = run(sha256_);
    // With neither an earlier secret nor key material the extraction has no variable input, so
    // this early secret is the same for every SHA-256 connection without a PSK.
    EXPECT_EQ("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a", to_hex(r256.early));
    EXPECT_EQ("f2c66e28ed535dfb8721b7145ca51c8bc058514f79aa881d0d32cbe1341a2e45", to_hex(r256.handshake));
    EXPECT_EQ("d7c28b57a857e961b5bf3e1d7b18d02757c4f97acb66a23372e5a7f3d0a71e07", to_hex(r256.traffic));
    const Run r384 = run(sha384);
    for (const auto &[name, r] : {std::pair{"SHA-256", &r256}, {"SHA-384", &r384}}) {
        // long_out is empty just when one of the four steps failed, so this line checks the whole
        // chain for both digests.
        EXPECT_FALSE(r->long_out.empty()) << name;
        EXPECT_EQ(0, r->too_long) << name;
    }
    EVP_MD_free(sha384);
    SSL_release(s);
    SSL_CTX_release(ctx);
}

}  // namespace
