// HKDF-Expand-Label with the "tls13 " prefix, over RFC 9001 appendix A's
// QUIC key derivations (which use it with no context data).
#include "ssl/tls13_enc.h"

#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::to_hex;

Bytes expand(const EVP_MD *md, const Bytes &secret, const std::string &label, size_t n) {
    Bytes out(n);
    if (!tls13_hkdf_expand_label(nullptr, nullptr, md, secret.data(), reinterpret_cast<const uint8_t *>(label.data()),
                                 label.size(), nullptr, 0, out.data(), out.size(), 1)) {
        return {};
    }
    return out;
}

class Tls13Enc : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        ASSERT_NE(nullptr, sha256_);
    }
    void TearDown() override { EVP_MD_free(sha256_); }
    EVP_MD *sha256_ = nullptr;
};

// RFC 9001 A.1 (both Initial secrets from the common one, then each side's
// key, IV and header-protection key) and A.5 (ChaCha20's keys and the next
// secret of a key update).
TEST_F(Tls13Enc, Rfc9001Derivations) {
    const kvrl_test::Json v = kvrl_test::Json::parse_file(kvrl_test::vector_path("quic/rfc9001-appendix-a.json"));
    const Bytes initial = v.hex("initial_secret");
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
    ASSERT_EQ(1, tls13_hkdf_expand_label(nullptr, nullptr, sha256_, secret.data(), label, 3, nullptr, 0, a, 32, 1));
    ASSERT_EQ(1, tls13_hkdf_expand_label(nullptr, nullptr, sha256_, secret.data(), label, 3, data, 3, b, 32, 1));
    EXPECT_NE(to_hex(a, 32), to_hex(b, 32));
    const std::string ok249(249, 'x'), long250(250, 'x');
    EXPECT_EQ(32u, expand(sha256_, secret, ok249, 32).size());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_TRUE(expand(sha256_, secret, long250, 32).empty());
    EXPECT_EQ(ERR_PACK(ERR_LIB_SSL, SSL_R_TLS_ILLEGAL_EXPORTER_LABEL), ERR_peek_oldest_code());
    ERR_clear_all();
    EXPECT_EQ(0, tls13_hkdf_expand_label(nullptr, nullptr, sha256_, secret.data(),
                                         reinterpret_cast<const uint8_t *>(long250.data()), long250.size(), nullptr, 0,
                                         a, 32, 0));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // No digest: "internal error" when raising.
    EXPECT_EQ(0, tls13_hkdf_expand_label(nullptr, nullptr, nullptr, secret.data(), label, 3, nullptr, 0, a, 32, 1));
    EXPECT_EQ(ERR_R_INTERNAL_ERROR, ERR_CODE_REASON(ERR_peek_oldest_code()));
}

}  // namespace
