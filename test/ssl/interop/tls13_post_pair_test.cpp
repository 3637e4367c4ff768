// Our TLS 1.3 client and server in memory after (and around) the
// handshake: a stateless HelloRetryRequest answered by a restarted server,
// key updates both ways, post-handshake authentication, extra tickets, and
// the requests refused while they are not allowed.
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/record/recordmethod.h"
#include "ssl/ssl_kex.h"
#include "ssl/ssl_local.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_test_support.h"
#include "test/ssl/ssl_pair.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl::ssl::ts_client_app_traffic;
using kvrl::ssl::ts_server_app_traffic;
using ssl_test::conn;
using Bytes = std::vector<uint8_t>;

const char kAppCookie[] = "restart-me";

int make_app_cookie(SSL *, unsigned char *out, size_t *len) {
    std::memcpy(out, kAppCookie, sizeof kAppCookie - 1);
    *len = sizeof kAppCookie - 1;
    return 1;
}
int check_app_cookie(SSL *, const unsigned char *c, size_t len) {
    return len == sizeof kAppCookie - 1 && std::memcmp(c, kAppCookie, len) == 0 ? 1 : 0;
}
int accept_any(int, struct x509_store_ctx_st *) { return 1; }

SSL_CTX *server_context() {
    SSL_CTX *ctx = SSL_CTX_create(TLS_server_role_method());
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_file(ctx, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(), SSL_FILETYPE_PEM) !=
            1) {
        SSL_CTX_release(ctx);
        return nullptr;
    }
    SSL_CTX_store_stateless_cookie_generate_cb(ctx, make_app_cookie);
    SSL_CTX_store_stateless_cookie_verify_cb(ctx, check_app_cookie);
    return ctx;
}

class PostPair : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sctx_ = server_context();
        ASSERT_NE(nullptr, sctx_);
        cctx_ = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, cctx_);
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx_, kvrl_test::vector_path("pem_x509/ca.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx_, SSL_VERIFY_PEER, nullptr);
        cl_ = SSL_new(cctx_);
        ASSERT_NE(nullptr, cl_);
        SSL_set_client_role(cl_);
        ASSERT_EQ(1, BIO_new_pair(&cbio_, 0, &sbio_, 0));
        SSL_set_bio_pair(cl_, cbio_, cbio_);
    }
    void TearDown() override {
        SSL_release(cl_);
        SSL_release(sv_);
        BIO_free(sbio_);  // the reference the pair was made with
        SSL_CTX_release(cctx_);
        SSL_CTX_release(sctx_);
        cl_ = sv_ = nullptr;
        sbio_ = cbio_ = nullptr;
        sctx_ = cctx_ = nullptr;
        ERR_clear_all();
    }
    // A server connection of the context on the server's half of the pair.
    SSL *attach_server(SSL_CTX *ctx) {
        SSL *sv = SSL_new(ctx);
        EXPECT_NE(nullptr, sv);
        BIO_up_ref(sbio_);
        SSL_set_bio_pair(sv, sbio_, sbio_);
        SSL_set_server_role(sv);
        return sv;
    }
    // Drives both sides until both finished the handshake (or one failed).
    bool handshake() {
        ssl_test::HandshakeDrive d;
        d.turns = 50;
        d.after = [this](SSL *, int) { errors_ += tls_peers::take_errors(); };
        return ssl_test::drive_handshake(cl_, sv_, d).done();
    }
    // Writes the text on one side and reads it on the other, each read
    // also driving whatever handshake traffic is due.
    static std::string send(SSL *from, SSL *to, const std::string &text) {
        if (SSL_write(from, text.data(), int(text.size())) != int(text.size())) {
            return "write failed: " + tls_peers::take_errors();
        }
        std::string got;
        char buf[512];
        for (int turn = 0; turn < 10 && got.size() < text.size(); ++turn) {
            const int n = SSL_read(to, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, size_t(n));
            }
        }
        return got;
    }
    // One full handshake on a fresh server connection.
    void connect() {
        sv_ = attach_server(sctx_);
        ASSERT_TRUE(handshake()) << errors_;
    }
    static const unsigned char *secret(SSL *s, int which) { return conn(s)->tls13_secrets[which]; }

    SSL_CTX *sctx_ = nullptr, *cctx_ = nullptr;
    SSL *cl_ = nullptr, *sv_ = nullptr;
    BIO *cbio_ = nullptr, *sbio_ = nullptr;
    std::string errors_;
};

// The server forgets the connection after its HelloRetryRequest; a new
// connection of the same context takes the second ClientHello on the
// cookie alone and finishes the handshake.
TEST_F(PostPair, StatelessRetryIsAnsweredByARestartedServer) {
    struct Case {
        const char *what;
        const char *client_groups, *server_groups;
        uint16_t group;
    } kCases[] = {
        {"the client's share usable", "X25519", "X25519", 0x001d},
        {"another group asked for", "X25519:P-256", "P-256", 0x0017},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_EQ(1u, SSL_control(cl_, 92, 0, const_cast<char *>(c.client_groups)));
        ASSERT_EQ(1u, SSL_CTX_control(sctx_, 92, 0, const_cast<char *>(c.server_groups)));
        EXPECT_NE(1, SSL_do_handshake(cl_));  // the first ClientHello
        SSL *first = attach_server(sctx_);
        EXPECT_EQ(0, SSL_stateless_accept(first)) << tls_peers::take_errors();
        SSL_release(first);  // everything the server knew is gone

        EXPECT_NE(1, SSL_do_handshake(cl_));  // the HelloRetryRequest, then the second ClientHello
        EXPECT_EQ(0u, conn(cl_)->ext_cookie_len) << "the cookie went out and was forgotten";
        sv_ = attach_server(sctx_);
        ASSERT_EQ(1, SSL_stateless_accept(sv_))
            << tls_peers::take_errors() << SSL_state_text(sv_) << " hrr " << conn(sv_)->hrr_state << " ok "
            << conn(sv_)->extension_state.cookie_ok;
        ASSERT_TRUE(handshake()) << errors_;
        EXPECT_EQ(c.group, conn(sv_)->tls_state.key_exchange_group);
        EXPECT_EQ("ping", send(cl_, sv_, "ping"));
        EXPECT_EQ("pong", send(sv_, cl_, "pong"));
    }
}

// A cookie made under another context's key, or the retry answered without
// one, fails the handshake.
TEST_F(PostPair, ForeignCookieIsRefused) {
    EXPECT_NE(1, SSL_do_handshake(cl_));
    SSL *first = attach_server(sctx_);
    EXPECT_EQ(0, SSL_stateless_accept(first));
    SSL_release(first);
    EXPECT_NE(1, SSL_do_handshake(cl_));
    SSL_CTX *other = server_context();
    ASSERT_NE(nullptr, other);
    sv_ = attach_server(other);
    EXPECT_EQ(-1, SSL_stateless_accept(sv_));
    EXPECT_NE(std::string::npos, tls_peers::take_errors().find("cookie mismatch"));
    SSL_CTX_release(other);
}

TEST_F(PostPair, KeyUpdatesBothWaysKeepDataFlowing) {
    connect();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Bytes c_before(secret(cl_, ts_client_app_traffic), secret(cl_, ts_client_app_traffic) + 32);
        const Bytes s_before(secret(sv_, ts_server_app_traffic), secret(sv_, ts_server_app_traffic) + 32);
        // The client updates and asks the server to update too.
        ASSERT_EQ(1, SSL_key_update(cl_, 1)) << tls_peers::take_errors();
        EXPECT_EQ(1, SSL_get_pending_key_update(cl_));
        EXPECT_EQ("after client update", send(cl_, sv_, "after client update"));
        EXPECT_EQ(-1, SSL_get_pending_key_update(cl_));
        EXPECT_EQ("answer", send(sv_, cl_, "answer"));
        EXPECT_NE(c_before, Bytes(secret(cl_, ts_client_app_traffic), secret(cl_, ts_client_app_traffic) + 32));
        EXPECT_NE(s_before, Bytes(secret(sv_, ts_server_app_traffic), secret(sv_, ts_server_app_traffic) + 32))
            << "the server answered the request with its own update";
        // The server updates on its own.
        ASSERT_EQ(1, SSL_key_update(sv_, 0));
        EXPECT_EQ("after server update", send(sv_, cl_, "after server update"));
        EXPECT_EQ("more", send(cl_, sv_, "more"));
    }
}

// A key update gives each direction whose keys move a new record
// instance and leaves the other direction's as it is; a server reading
// ahead, which takes the client's KeyUpdate and the record after it in one
// read, hands that record's bytes to the new instance, which opens it with
// the new keys.
TEST_F(PostPair, KeyUpdatesMakeNewRecordInstances) {
    sv_ = attach_server(sctx_);
    SSL_control(sv_, 41, 1, nullptr);  // read ahead
    ASSERT_EQ(1u, SSL_control(sv_, 40, 0, nullptr));
    ASSERT_TRUE(handshake()) << errors_;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const bool both = round == 1;  // the client asks the server to update too
        const KVRL_RECORD_LAYER *c_write = conn(cl_)->record_front.write_layer,
                                *c_read = conn(cl_)->record_front.read_layer;
        const KVRL_RECORD_LAYER *s_write = conn(sv_)->record_front.write_layer,
                                *s_read = conn(sv_)->record_front.read_layer;
        ASSERT_EQ(1, SSL_key_update(cl_, both ? 1 : 0)) << tls_peers::take_errors();
        const std::string text = "record " + std::to_string(round) + " under the new keys";
        // The write sends the KeyUpdate and the record behind it, which
        // the server reads at once.
        EXPECT_EQ(text, send(cl_, sv_, text));
        EXPECT_EQ("back", send(sv_, cl_, "back"));
        EXPECT_NE(c_write, conn(cl_)->record_front.write_layer);
        EXPECT_NE(s_read, conn(sv_)->record_front.read_layer);
        EXPECT_EQ(both, c_read != conn(cl_)->record_front.read_layer);
        EXPECT_EQ(both, s_write != conn(sv_)->record_front.write_layer);
    }
}

// Counts the KeyUpdate messages a connection sends.
void count_key_updates(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *arg) {
    if (write_p != 0 && content_type == 22 && len >= 1 && static_cast<const uint8_t *>(buf)[0] == 24) {
        ++*static_cast<int *>(arg);
    }
}

// Two KeyUpdates that ask for an answer reach a peer that has written
// nothing since the first: each one moves the peer's read keys, in either
// role.  When the second one is whole behind the first, the one KeyUpdate
// the peer owes answers both (RFC 8446 section 4.6.3); when its body comes
// in a record of its own, the peer answers the first before it has the
// second, and the record with the body is still read.
TEST_F(PostPair, TwoUpdateRequestsBeforeTheAnswerAreBothTaken) {
    struct Case {
        bool client_asks;
        bool split;  // the second KeyUpdate's header and body in two records
        int answers;
    };
    const Case kCases[] = {{true, false, 1}, {false, false, 1}, {true, true, 2}, {false, true, 2}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << (c.client_asks ? "the client asks" : "the server asks")
                                        << (c.split ? ", the second one split" : ""));
        SSL_release(cl_);
        SSL_release(sv_);
        sv_ = nullptr;
        BIO_free(sbio_);
        cl_ = SSL_new(cctx_);
        ASSERT_NE(nullptr, cl_);
        SSL_set_client_role(cl_);
        ASSERT_EQ(1, BIO_new_pair(&cbio_, 0, &sbio_, 0));
        SSL_set_bio_pair(cl_, cbio_, cbio_);
        connect();
        SSL *asker = c.client_asks ? cl_ : sv_;
        SSL *peer = c.client_asks ? sv_ : cl_;
        const int asker_write = c.client_asks ? ts_client_app_traffic : ts_server_app_traffic;
        const int peer_write = c.client_asks ? ts_server_app_traffic : ts_client_app_traffic;
        int answers = 0;
        SSL_set_message_callback(peer, count_key_updates);
        SSL_control(peer, 16, 0, &answers);
        ASSERT_EQ(1, SSL_key_update(asker, 1)) << tls_peers::take_errors();
        ASSERT_EQ(1, SSL_do_handshake(asker)) << tls_peers::take_errors();
        EXPECT_EQ(-1, SSL_get_pending_key_update(asker)) << "the KeyUpdate went out";
        if (c.split) {
            // Written past the handshake, which sends a message in one
            // record; then the write keys move as after a KeyUpdate.
            SSL_CONNECTION *a = conn(asker);
            const unsigned char header[] = {24, 0, 0, 1}, body[] = {1};
            for (TLS_WRITE_TEMPLATE t : {TLS_WRITE_TEMPLATE{22, TLS1_2_VERSION, 0, 0, header, sizeof header},
                                         TLS_WRITE_TEMPLATE{22, TLS1_2_VERSION, 0, 0, body, sizeof body}}) {
                ASSERT_EQ(1, a->record_front.write_method->write_records(a->record_front.write_layer, &t, 1));
            }
            ASSERT_EQ(1, tls13_update_key(a, 1));
        } else {
            ASSERT_EQ(1, SSL_key_update(asker, 1)) << tls_peers::take_errors();
            ASSERT_EQ(1, SSL_do_handshake(asker)) << tls_peers::take_errors();
        }
        EXPECT_EQ("after two updates", send(asker, peer, "after two updates")) << tls_peers::take_errors();
        EXPECT_EQ(0, std::memcmp(secret(asker, asker_write), secret(peer, asker_write), 32))
            << "the peer's read keys followed both updates";
        EXPECT_EQ("answer", send(peer, asker, "answer")) << tls_peers::take_errors();
        EXPECT_EQ(c.answers, answers);
        EXPECT_EQ(-1, SSL_get_pending_key_update(peer));
        EXPECT_EQ(0, std::memcmp(secret(asker, peer_write), secret(peer, peer_write), 32));
        EXPECT_EQ("and more", send(asker, peer, "and more"));
    }
}

// The request is recorded once; the exchange itself runs against
// gnutls-cli (the server interoperability test).
TEST_F(PostPair, ServerAsksForTheClientCertificateOnce) {
    SSL_allow_post_handshake_auth(cl_, 1);
    sv_ = attach_server(sctx_);
    SSL_set_peer_verify(sv_, SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE, accept_any);
    ASSERT_TRUE(handshake()) << errors_;
    EXPECT_EQ(nullptr, SSL_get0_peer_cert(sv_)) << "no certificate asked for in the handshake";
    EXPECT_EQ(0, SSL_is_handshaking(sv_));

    ASSERT_EQ(1, SSL_verify_client_post_handshake(sv_)) << tls_peers::take_errors();
    EXPECT_EQ(1, SSL_is_handshaking(sv_));
    // Asked again at once: the handshake the first request started is
    // still due.
    EXPECT_EQ(0, SSL_verify_client_post_handshake(sv_));
    std::string e = tls_peers::take_errors();
    EXPECT_NE(std::string::npos, e.find("still in init")) << e;
    // Once no handshake is running: a request still to send, or sent and
    // not yet answered.
    kvrl_statem_set_handshaking(conn(sv_), 0);
    EXPECT_EQ(0, SSL_verify_client_post_handshake(sv_));
    e = tls_peers::take_errors();
    EXPECT_NE(std::string::npos, e.find("request pending")) << e;
    conn(sv_)->pha_state = PHA_REQUESTED;
    EXPECT_EQ(0, SSL_verify_client_post_handshake(sv_));
    e = tls_peers::take_errors();
    EXPECT_NE(std::string::npos, e.find("request sent")) << e;
    EXPECT_EQ(PHA_REQUESTED, conn(sv_)->pha_state);
}

// The whole exchange: the server's request goes out with its next write,
// our client answers it while reading (Certificate, CertificateVerify,
// Finished), and the server reads the answer with the client's data.
TEST_F(PostPair, ClientAnswersThePostHandshakeRequest) {
    ASSERT_EQ(1, SSL_use_certificate_file(cl_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1,
              SSL_use_PrivateKey_file(cl_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(), SSL_FILETYPE_PEM));
    SSL_allow_post_handshake_auth(cl_, 1);
    sv_ = attach_server(sctx_);
    SSL_set_peer_verify(sv_, SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE, accept_any);
    ASSERT_TRUE(handshake()) << errors_;
    EXPECT_EQ(nullptr, SSL_get0_peer_cert(sv_));

    ASSERT_EQ(1, SSL_verify_client_post_handshake(sv_)) << tls_peers::take_errors();
    EXPECT_EQ("asking", send(sv_, cl_, "asking")) << tls_peers::take_errors();
    EXPECT_EQ("answered", send(cl_, sv_, "answered")) << tls_peers::take_errors();
    X509 *peer = SSL_get0_peer_cert(sv_);
    ASSERT_NE(nullptr, peer) << "the server holds the client's certificate";
    EXPECT_EQ(0, SSL_is_handshaking(sv_));
    EXPECT_EQ(0, SSL_is_handshaking(cl_));
    // Both sides go on with the same keys.
    EXPECT_EQ("after", send(sv_, cl_, "after"));
}

TEST_F(PostPair, ExtraTicketsOnlyFromAServer) {
    connect();
    EXPECT_EQ(1, SSL_request_extra_ticket(sv_));
    EXPECT_EQ(1, SSL_request_extra_ticket(sv_));
    EXPECT_EQ(2u, conn(sv_)->extra_tickets_pending);
    EXPECT_EQ(0, SSL_request_extra_ticket(cl_));
    EXPECT_EQ("x", send(sv_, cl_, "x"));
    EXPECT_EQ(0u, conn(sv_)->extra_tickets_pending) << "both tickets went out";
}

// Requests refused while they are not allowed leave the connection as it
// was.
TEST_F(PostPair, RequestsRefusedWithTheirReason) {
    auto reason_of = [](int r) {
        EXPECT_EQ(0, r);
        return tls_peers::take_errors();
    };
    // Objects without a TLS connection of their own.
    ssl_test::FakeObject quic(SSL_KIND_QUIC_CONNECTION), listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(-1, SSL_get_pending_key_update(quic.get()));
    EXPECT_EQ(0, SSL_get_pending_key_update(listener.get()));
    EXPECT_EQ(0, SSL_key_update(listener.get(), 0));
    EXPECT_EQ(0, SSL_key_update(nullptr, 0));
    EXPECT_NE(std::string::npos, reason_of(SSL_verify_client_post_handshake(quic.get())).find("wrong ssl version"));
    // Before the handshake.
    EXPECT_NE(std::string::npos, reason_of(SSL_key_update(cl_, 0)).find("wrong ssl version"))
        << "a client that has not negotiated runs no TLS 1.3 yet";
    connect();
    EXPECT_NE(std::string::npos, reason_of(SSL_key_update(cl_, 2)).find("invalid key update type"));
    EXPECT_EQ(-1, SSL_get_pending_key_update(cl_));
    EXPECT_NE(std::string::npos, reason_of(SSL_start_renegotiation(cl_)).find("wrong ssl version"));
    EXPECT_NE(std::string::npos, reason_of(SSL_start_abbreviated_renegotiation(sv_)).find("wrong ssl version"));
    EXPECT_EQ(0, SSL_renegotiation_requested(cl_));
    EXPECT_NE(std::string::npos, reason_of(SSL_verify_client_post_handshake(cl_)).find("not server"));
    EXPECT_NE(std::string::npos, reason_of(SSL_verify_client_post_handshake(sv_)).find("extension not received"));
    // A request inside a handshake still going on.
    conn(sv_)->handshake_machine.in_handshake = 1;
    conn(sv_)->handshake_machine.hand_state = HS_SW_CERT;
    EXPECT_NE(std::string::npos, reason_of(SSL_key_update(sv_, 0)).find("still in init"));
    conn(sv_)->handshake_machine.in_handshake = 0;
    conn(sv_)->handshake_machine.hand_state = HS_OK;
    // A server that verifies no client cannot ask after the handshake.
    conn(sv_)->pha_state = PHA_OFFER_RECEIVED;
    EXPECT_NE(std::string::npos, reason_of(SSL_verify_client_post_handshake(sv_)).find("invalid config"));
    EXPECT_EQ(PHA_OFFER_RECEIVED, conn(sv_)->pha_state);
    EXPECT_EQ(0, SSL_is_handshaking(sv_));
}

// TLS 1.2 and below: a renegotiation is recorded unless the option refuses
// it; a key update is not TLS 1.2's.
TEST_F(PostPair, RenegotiationBelowTls13) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, ctx);
    SSL *s = SSL_new(ctx);
    ASSERT_NE(nullptr, s);
    conn(s)->base.method = kvrl::ssl::tls12_client_method();
    conn(s)->version = TLS1_2_VERSION;
    SSL_set_client_role(s);
    conn(s)->base.method = kvrl::ssl::tls12_client_method();
    EXPECT_EQ(0, SSL_key_update(s, 0));
    EXPECT_NE(std::string::npos, tls_peers::take_errors().find("wrong ssl version"));
    SSL_add_option_bits(s, SSL_OPTION_NO_RENEGOTIATION);
    EXPECT_EQ(0, SSL_start_renegotiation(s));
    EXPECT_NE(std::string::npos, tls_peers::take_errors().find("no renegotiation"));
    EXPECT_EQ(0, SSL_renegotiation_requested(s));
    conn(s)->options &= ~uint64_t(SSL_OPTION_NO_RENEGOTIATION);
    EXPECT_EQ(1, SSL_start_abbreviated_renegotiation(s));
    EXPECT_EQ(1, SSL_renegotiation_requested(s));
    EXPECT_EQ(0, conn(s)->new_session);
    SSL_release(s);
    SSL_CTX_release(ctx);
}

}  // namespace
