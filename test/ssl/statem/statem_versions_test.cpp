// Version negotiation: the usable range, the version a client offers, the
// client's check of the server's choice with the downgrade sentinels
// (RFC 8446 section 4.1.3), and the server's choice from a ClientHello.
#include "ssl/ech/ech_local.h"
#include "test/ssl/ssl_cert_fixtures.h"
#include "test/ssl/statem/dtls_state_support.h"
#include "test/ssl/statem/statem_msgs_support.h"

namespace {

using msgs_test::MsgsTest;

constexpr uint64_t kNoTls10 = 0x04000000, kNoTls11 = 0x10000000, kNoTls12 = 0x08000000, kNoTls13 = 0x20000000;
constexpr unsigned char kDowngrd[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};

class Versions : public MsgsTest {
  protected:
    // A server random ending in "DOWNGRD" and the marker byte (-1: none).
    static void server_random(SSL_CONNECTION *c, int marker) {
        std::memset(c->tls_state.server_random, 0x5a, 32);
        if (marker >= 0) {
            std::memcpy(c->tls_state.server_random + 24, kDowngrd, 7);
            c->tls_state.server_random[31] = static_cast<unsigned char>(marker);
        }
    }
};

TEST_F(Versions, RangeIsTheLowestUsableRunAndItsTableRun) {
    kvrl::ssl::own_cert(sc_)->security_level = 0;
    sc_->options |= kNoTls12;
    int lo = 0, hi = 0, real = 0;
    EXPECT_EQ(0, ssl_compute_enabled_version_range(sc_, &lo, &hi, &real));
    EXPECT_EQ(TLS1_VERSION, lo);
    EXPECT_EQ(TLS1_1_VERSION, hi);
    EXPECT_EQ(TLS1_3_VERSION, real);

    sc_->options &= ~kNoTls12;
    EXPECT_EQ(0, ssl_compute_enabled_version_range(sc_, &lo, &hi, &real));
    EXPECT_EQ(TLS1_VERSION, lo);
    EXPECT_EQ(TLS1_3_VERSION, hi);

    // The default security level refuses versions below 1.2.
    kvrl::ssl::own_cert(sc_)->security_level = 2;
    EXPECT_EQ(0, ssl_compute_enabled_version_range(sc_, &lo, &hi, nullptr));
    EXPECT_EQ(TLS1_2_VERSION, lo);

    sc_->options |= kNoTls10 | kNoTls11 | kNoTls12 | kNoTls13;
    EXPECT_EQ(SSL_R_NO_PROTOCOLS_AVAILABLE, ssl_compute_enabled_version_range(sc_, &lo, &hi, nullptr));

    // A fixed-version method has no real maximum to give.
    use_method(sc_, kvrl::ssl::m_tls12_client);
    EXPECT_EQ(0, ssl_compute_enabled_version_range(sc_, &lo, &hi, nullptr));
    EXPECT_EQ(TLS1_2_VERSION, hi);
    EXPECT_EQ(static_cast<int>(ERR_R_INTERNAL_ERROR), ssl_compute_enabled_version_range(sc_, &lo, &hi, &real));
}

TEST_F(Versions, BoundsCheckTheFamily) {
    int32_t bound = 7;
    EXPECT_EQ(1, ssl_version_is_valid_for_method(TLS_ANY_VERSION, 0, &bound));
    EXPECT_EQ(0, bound);
    EXPECT_EQ(1, ssl_version_is_valid_for_method(TLS_ANY_VERSION, TLS1_2_VERSION, &bound));
    EXPECT_EQ(TLS1_2_VERSION, bound);
    // The other family's version is valid and leaves the bound alone.
    EXPECT_EQ(1, ssl_version_is_valid_for_method(TLS_ANY_VERSION, DTLS1_2_VERSION, &bound));
    EXPECT_EQ(TLS1_2_VERSION, bound);
    EXPECT_EQ(0, ssl_version_is_valid_for_method(TLS_ANY_VERSION, 0x0300, &bound));
    EXPECT_EQ(0, ssl_version_is_valid_for_method(DTLS_ANY_VERSION, 0xFEFB, &bound));
    EXPECT_EQ(1, ssl_version_is_valid_for_method(DTLS_ANY_VERSION, DTLS1_BAD_VER, &bound));
    EXPECT_EQ(DTLS1_BAD_VER, bound);
}

TEST_F(Versions, ClientOffersItsMaximumBehindALegacy12) {
    EXPECT_EQ(0, ssl_set_client_hello_version(sc_));
    EXPECT_EQ(TLS1_3_VERSION, sc_->version);
    EXPECT_EQ(TLS1_2_VERSION, sc_->client_version);

    SSL_CONNECTION *c = another();
    kvrl::ssl::own_cert(c)->security_level = 0;
    c->max_proto_version = TLS1_1_VERSION;
    EXPECT_EQ(0, ssl_set_client_hello_version(c));
    EXPECT_EQ(TLS1_1_VERSION, c->client_version);
}

// Each row: the client's maximum and fallback mode, the version the server
// chose, the sentinel in its random, and the reason of the refusal (0: the
// version is taken).
struct ChoiceRow {
    int max;
    bool fallback;
    int chosen;
    int marker;
    int reason;
};

TEST_F(Versions, ClientChecksTheDowngradeSentinels) {
    const ChoiceRow rows[] = {
        {0, false, TLS1_2_VERSION, 1, SSL_R_INAPPROPRIATE_FALLBACK},
        {0, false, TLS1_2_VERSION, 0, SSL_R_INAPPROPRIATE_FALLBACK},
        {0, false, TLS1_2_VERSION, -1, 0},
        {0, false, TLS1_3_VERSION, 1, 0},
        {TLS1_2_VERSION, false, TLS1_2_VERSION, 1, 0},
        {TLS1_2_VERSION, false, TLS1_1_VERSION, 1, SSL_R_INAPPROPRIATE_FALLBACK},
        {TLS1_2_VERSION, false, TLS1_1_VERSION, 0, SSL_R_INAPPROPRIATE_FALLBACK},
        // A client falling back on purpose still knows of 1.3.
        {TLS1_2_VERSION, true, TLS1_2_VERSION, 1, SSL_R_INAPPROPRIATE_FALLBACK},
        {0, false, 0x0300, -1, SSL_R_UNSUPPORTED_PROTOCOL},
    };
    for (const ChoiceRow &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.max << " " << r.chosen << " " << r.marker);
        SSL_CONNECTION *c = another();
        kvrl::ssl::own_cert(c)->security_level = 0;
        c->max_proto_version = r.max;
        if (r.fallback) {
            c->mode |= 0x80;
        }
        ASSERT_EQ(0, ssl_set_client_hello_version(c));
        const int offered = c->version;
        server_random(c, r.marker);
        const int ok = ssl_choose_client_version(c, r.chosen, nullptr);
        if (r.reason == 0) {
            EXPECT_EQ(1, ok);
            EXPECT_EQ(r.chosen, c->version);
            EXPECT_EQ(r.chosen, c->base.method->version);
            EXPECT_EQ(r.chosen, c->instance_version);
            expect_ok(c);
        } else {
            EXPECT_EQ(0, ok);
            const int alert = r.reason == SSL_R_INAPPROPRIATE_FALLBACK ? AD_ILLEGAL_PARAMETER : AD_PROTOCOL_VERSION;
            expect_fatal(c, alert, r.reason);
            EXPECT_EQ(offered, c->version);
            EXPECT_EQ(TLS_ANY_VERSION, c->base.method->version);
        }
    }
}

TEST_F(Versions, ClientAfterHelloRetryRequestNeeds13) {
    ASSERT_EQ(0, ssl_set_client_hello_version(sc_));
    sc_->hrr_state = HRR_RECEIVED;
    EXPECT_EQ(0, ssl_choose_client_version(sc_, TLS1_2_VERSION, nullptr));
    expect_fatal(sc_, AD_PROTOCOL_VERSION, SSL_R_WRONG_SSL_VERSION);

    SSL_CONNECTION *c = another();
    use_method(c, kvrl::ssl::m_tls12_client);
    EXPECT_EQ(0, ssl_choose_client_version(c, TLS1_1_VERSION, nullptr));
    expect_fatal(c, AD_PROTOCOL_VERSION, SSL_R_WRONG_SSL_VERSION);
}

class ServerVersions : public Versions {
  protected:
    void SetUp() override {
        Versions::SetUp();
        raw_.resize(EXT_IDX_COUNT);
        hello_.collected_extensions = raw_.data();
        hello_.legacy_version = TLS1_2_VERSION;
        sc_->server = 1;
    }
    void give_certificate(SSL_CONNECTION *c) {
        const ssl_cert_test::Pki &pki = ssl_cert_test::Pki::get();
        ASSERT_TRUE(pki.ok());
        X509 *x = pki.cert("p256.pem");
        EVP_PKEY *k = pki.key("p256.key");
        ASSERT_EQ(1, SSL_use_certificate(&c->base, x));
        ASSERT_EQ(1, SSL_use_PrivateKey(&c->base, k));
        X509_free(x);
        EVP_PKEY_release(k);
    }
    void supported_versions(const std::vector<unsigned char> &body) {
        body_ = body;
        SSL_RAW_EXTENSION &e = raw_[EXT_IDX_SUPPORTED_VERSIONS];
        e.present = 1;
        e.parsed = 0;
        kvrl_pkt_reader_init(&e.data, body_.data(), body_.size());
    }
    std::vector<SSL_RAW_EXTENSION> raw_;
    std::vector<unsigned char> body_;
    SSL_CLIENT_HELLO_RECORD hello_{};
};

TEST_F(ServerVersions, PicksTheBestSupportedListedVersion) {
    give_certificate(sc_);
    supported_versions({4, 0x7f, 0x1c, 0x03, 0x04});
    int dgrd = -1;
    EXPECT_EQ(0, ssl_choose_server_version(sc_, &hello_, &dgrd));
    EXPECT_EQ(TLS1_3_VERSION, sc_->version);
    EXPECT_EQ(kvrl::ssl::tls13_server_method(), sc_->base.method);
    EXPECT_EQ(DOWNGRADE_NONE, dgrd);
    EXPECT_EQ(1, raw_[EXT_IDX_SUPPORTED_VERSIONS].parsed);
    EXPECT_EQ(TLS1_2_VERSION, sc_->client_version);
    EXPECT_EQ(1, ssl_check_version_downgrade(sc_));
}

TEST_F(ServerVersions, A13CapableServerMarksA12Choice) {
    give_certificate(sc_);
    supported_versions({2, 0x03, 0x03});
    int dgrd = -1;
    EXPECT_EQ(0, ssl_choose_server_version(sc_, &hello_, &dgrd));
    EXPECT_EQ(TLS1_2_VERSION, sc_->version);
    EXPECT_EQ(DOWNGRADE_TO_1_2, dgrd);
    EXPECT_EQ(0, ssl_check_version_downgrade(sc_));

    // The same without supported_versions, from the legacy field.
    SSL_CONNECTION *c = another();
    c->server = 1;
    give_certificate(c);
    hello_.collected_extensions = nullptr;
    EXPECT_EQ(0, ssl_choose_server_version(c, &hello_, &dgrd));
    EXPECT_EQ(TLS1_2_VERSION, c->version);
    EXPECT_EQ(DOWNGRADE_TO_1_2, dgrd);
}

// A server fixed to TLS 1.3 that reads a supported_versions list naming it
// keeps its method (it has no other to take).
TEST_F(ServerVersions, AServerFixedToOneVersionKeepsItsMethod) {
    give_certificate(sc_);
    use_method(sc_, kvrl::ssl::m_tls13_server);
    supported_versions({4, 0x03, 0x04, 0x03, 0x03});
    int dgrd = -1;
    EXPECT_EQ(0, ssl_choose_server_version(sc_, &hello_, &dgrd));
    EXPECT_EQ(TLS1_3_VERSION, sc_->version);
    EXPECT_EQ(kvrl::ssl::tls13_server_method(), sc_->base.method);
    const SSL_PROTOCOL_METHOD *m = nullptr;
    EXPECT_EQ(1, ssl_version_supported(sc_, TLS1_3_VERSION, &m));
    EXPECT_EQ(sc_->base.method, m);
    EXPECT_EQ(0, ssl_version_supported(sc_, TLS1_2_VERSION, &m));
}

// Without a key that can sign a TLS 1.3 CertificateVerify, and without a
// callback that could still provide one, 1.3 is not supported: 1.2 is no
// downgrade then.
TEST_F(ServerVersions, WithoutASigningKey13IsNotOffered) {
    supported_versions({4, 0x03, 0x04, 0x03, 0x03});
    int dgrd = -1;
    EXPECT_EQ(0, ssl_choose_server_version(sc_, &hello_, &dgrd));
    EXPECT_EQ(TLS1_2_VERSION, sc_->version);
    EXPECT_EQ(DOWNGRADE_NONE, dgrd);
}

// An EC key signs a TLS 1.3 CertificateVerify only with a scheme of the
// configured signature list (else the default one) that names its curve:
// a list without it leaves 1.3 unsupported.
TEST_F(ServerVersions, AnEcKeyQualifiesOnlyThroughTheSignatureListInForce) {
    give_certificate(sc_);
    EXPECT_EQ(1, ssl_version_supported(sc_, TLS1_3_VERSION, nullptr)) << "the default list has ECDSA P-256";
    ASSERT_EQ(1u, SSL_control(&sc_->base, 98, 0, const_cast<char *>("rsa_pss_rsae_sha256:ECDSA+SHA384")));
    EXPECT_EQ(0, ssl_version_supported(sc_, TLS1_3_VERSION, nullptr)) << "P-384's scheme only";
    ASSERT_EQ(1u, SSL_control(&sc_->base, 98, 0, const_cast<char *>("ECDSA+SHA256")));
    EXPECT_EQ(1, ssl_version_supported(sc_, TLS1_3_VERSION, nullptr));
}

TEST_F(ServerVersions, MalformedListsAndLegacyVersions) {
    struct Row {
        std::vector<unsigned char> body;  // empty vector: no extension
        uint32_t legacy;
        int32_t hrr;
        int reason;
    };
    const Row rows[] = {
        {{3, 0x03, 0x04, 0x03}, TLS1_2_VERSION, HRR_NOT_SEEN, SSL_R_LENGTH_MISMATCH},  // odd list
        {{2, 0x03, 0x04, 0x00}, TLS1_2_VERSION, HRR_NOT_SEEN, SSL_R_LENGTH_MISMATCH},  // trailing byte
        {{5, 0x03, 0x04}, TLS1_2_VERSION, HRR_NOT_SEEN, SSL_R_LENGTH_MISMATCH},        // list longer than body
        {{0}, TLS1_2_VERSION, HRR_NOT_SEEN, SSL_R_UNSUPPORTED_PROTOCOL},               // empty list
        {{2, 0x03, 0x04}, 0x0300, HRR_NOT_SEEN, SSL_R_BAD_LEGACY_VERSION},             // SSL 3 legacy field
        {{2, 0x03, 0x03}, TLS1_2_VERSION, HRR_RECEIVED, SSL_R_UNSUPPORTED_PROTOCOL},   // 1.2 after HRR
        {{}, TLS1_2_VERSION, HRR_RECEIVED, SSL_R_UNSUPPORTED_PROTOCOL},                // no list after HRR
        {{}, 0x0300, HRR_NOT_SEEN, SSL_R_VERSION_TOO_LOW},                             // nothing old enough
        {{}, 0, HRR_NOT_SEEN, SSL_R_WRONG_SSL_VERSION},                                // no legacy version
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.body.size() << " " << std::hex << r.legacy);
        SSL_CONNECTION *c = another();
        c->server = 1;
        give_certificate(c);
        c->hrr_state = r.hrr;
        raw_[EXT_IDX_SUPPORTED_VERSIONS] = SSL_RAW_EXTENSION{};
        if (!r.body.empty()) {
            supported_versions(r.body);
        }
        hello_.legacy_version = r.legacy;
        int dgrd = -1;
        EXPECT_EQ(r.reason, ssl_choose_server_version(c, &hello_, &dgrd));
        EXPECT_EQ(TLS_ANY_VERSION, c->base.method->version);
    }
}

// The inner ClientHello of an accepted ECH offer can only negotiate TLS
// 1.3: a list without it, or no list, is refused, and 1.3 is taken.
TEST_F(ServerVersions, AnAcceptedEchOfferNegotiatesOnly13) {
    struct Row {
        std::vector<unsigned char> body;  // empty vector: no extension
        int reason;
    };
    const Row rows[] = {
        {{2, 0x03, 0x03}, SSL_R_UNSUPPORTED_PROTOCOL},
        {{}, SSL_R_UNSUPPORTED_PROTOCOL},
        {{4, 0x03, 0x04, 0x03, 0x03}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.body.size());
        SSL_CONNECTION *c = another();
        c->server = 1;
        give_certificate(c);
        SSL_ECH_STATE *e = &c->ech;
        ASSERT_NE(nullptr, e);
        e->ech_success = 1;
        raw_[EXT_IDX_SUPPORTED_VERSIONS] = SSL_RAW_EXTENSION{};
        if (!r.body.empty()) {
            supported_versions(r.body);
        }
        int dgrd = -1;
        EXPECT_EQ(r.reason, ssl_choose_server_version(c, &hello_, &dgrd));
        EXPECT_EQ(r.reason == 0 ? TLS1_3_VERSION : TLS_ANY_VERSION, c->base.method->version);
    }
}

// A DTLS server keeps its downgrade decision: the ClientHello that answers
// its HelloVerifyRequest finds the connection fixed to DTLS 1.2 and still
// gets the sentinel of a server that could do DTLS 1.3.
TEST_F(ServerVersions, DtlsKeepsTheDecisionForTheSecondClientHello) {
    SSL_CONNECTION *c = another();
    use_method(c, kvrl::ssl::m_dtls_server);
    ASSERT_NE(nullptr, ssl_test::dtls_state(c));
    c->server = 1;
    give_certificate(c);
    supported_versions({2, 0xFE, 0xFD});
    hello_.legacy_version = DTLS1_2_VERSION;
    int dgrd = -1;
    ASSERT_EQ(0, ssl_choose_server_version(c, &hello_, &dgrd));
    EXPECT_EQ(DTLS1_2_VERSION, c->version);
    EXPECT_EQ(DOWNGRADE_TO_1_2, dgrd);

    raw_[EXT_IDX_SUPPORTED_VERSIONS] = SSL_RAW_EXTENSION{};
    dgrd = -1;
    EXPECT_EQ(0, ssl_choose_server_version(c, &hello_, &dgrd));
    EXPECT_EQ(kvrl::ssl::dtls12_server_method(), c->base.method);
    EXPECT_EQ(DOWNGRADE_TO_1_2, dgrd);
}

}  // namespace
