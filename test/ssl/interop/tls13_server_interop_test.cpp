// gnutls-cli against our TLS 1.3 server on loopback: whole handshakes for
// every suite, group and certificate kind, a HelloRetryRequest, SNI and
// ALPN, data both ways, a key update the client asks for, and a refused
// protocol.
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/ssl_alerts.h"
#include "ssl/ssl_local.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using tls_peers::KeyKind;

constexpr const char *kHost = "server.test";
constexpr const char *kTls13Only = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

struct Trace {
    std::vector<int> sent, received;  // handshake types; 257 a CCS
    int alert_sent = -1, alert_received = -1;
    int count(const std::vector<int> &v, int t) const { return int(std::count(v.begin(), v.end(), t)); }
};

void trace_message(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *arg) {
    Trace *t = static_cast<Trace *>(arg);
    const auto *b = static_cast<const uint8_t *>(buf);
    std::vector<int> &v = write_p != 0 ? t->sent : t->received;
    if (content_type == 22 && len >= 1) {
        v.push_back(b[0]);
    } else if (content_type == 20) {
        v.push_back(257);
    } else if (content_type == 21 && len >= 2) {
        (write_p != 0 ? t->alert_sent : t->alert_received) = b[1];
    }
}

// The server's ALPN choice: http/1.1 or the fatal no_application_protocol.
int choose_http(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
                void *) {
    static const unsigned char kOurs[] = "\x08http/1.1";
    unsigned char *chosen = nullptr;
    if (SSL_choose_next_protocol(&chosen, outlen, kOurs, sizeof kOurs - 1, in, inlen) != 1) {
        return 2;
    }
    *out = chosen;
    return 0;
}

struct ServerRun {
    std::string groups;  // our server's groups; empty: default
    std::string request_seen;
    std::string sni_seen;
    std::string alpn_chosen;
    uint16_t suite = 0;
    int handshake = 0;
    std::string errors, state;
    Trace trace;
    bool shut_down = false;
    // After the handshake, before the request is read: asks for a key
    // update both ways, or for the client's certificate.
    bool key_update = false;
    bool post_handshake_auth = false;
    int after_handshake = -1;  // the request call's result
    bool peer_cert = false;
};

int accept_any(int, struct x509_store_ctx_st *) { return 1; }

class ServerInterop : public kvrl_test::OpenerTest {
  protected:
    static void SetUpTestSuite() { dir_ = new tls_peers::TempDir; }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        pkis_.clear();
    }
    static const tls_peers::Pki &pki(KeyKind k) {
        auto it = pkis_.find(k);
        if (it == pkis_.end()) {
            const std::string sub = dir_->file("pki" + std::to_string(int(k)));
            mkdir(sub.c_str(), 0700);
            it = pkis_.emplace(k, tls_peers::make_pki_in(sub, k, kHost)).first;
        }
        return it->second;
    }
    void SetUp() override {
        ASSERT_TRUE(tls_peers::have_program("gnutls-cli")) << "gnutls-cli is not installed";
        ASSERT_TRUE(tls_peers::have_program("certtool")) << "certtool is not installed";
    }

    // gnutls-cli with the options against our server on a fresh listener;
    // the lines are what gnutls-cli sends once connected.
    void serve(const tls_peers::Pki &p, const std::vector<std::string> &cli_options, const std::string &lines,
               ServerRun &r, const std::string &answer = "HTTP/1.0 200 OK\r\n\r\nhello from kovrel\r\n") {
        tls_peers::Listener l;
        ASSERT_GE(l.fd, 0);
        std::vector<std::string> argv = {"gnutls-cli",        "--port", std::to_string(l.port), "--x509cafile", p.ca,
                                         "--verify-hostname", kHost,    "--sni-hostname",       kHost};
        argv.insert(argv.end(), cli_options.begin(), cli_options.end());
        argv.push_back("127.0.0.1");
        tls_peers::Child cli(argv, dir_->file("cli" + std::to_string(runs_++) + ".log"));
        ASSERT_TRUE(cli.started());
        const int fd = l.accept_one();
        ASSERT_GE(fd, 0) << cli.output();
        tls_peers::SocketPump pump(fd);
        ASSERT_TRUE(pump.ok());

        SSL_CTX *ctx = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx, p.leaf.c_str(), SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, p.leaf_key.c_str(), SSL_FILETYPE_PEM));
        SSL_CTX_set_alpn_choose_callback(ctx, choose_http, nullptr);
        SSL *ssl = SSL_new(ctx);
        ASSERT_NE(nullptr, ssl);
        SSL_set_message_callback(ssl, trace_message);
        SSL_control(ssl, 16, 0, &r.trace);
        if (!r.groups.empty()) {
            ASSERT_EQ(1u, SSL_control(ssl, 92, 0, const_cast<char *>(r.groups.c_str()))) << r.groups;
        }
        // AES-128-CCM too, which the default list leaves out.
        ASSERT_EQ(1, SSL_set_tls13_suite_list(ssl,
                                              "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                                              "TLS_AES_128_GCM_SHA256:TLS_AES_128_CCM_SHA256"));
        if (r.post_handshake_auth) {
            // The test's client shows a certificate; it need not be one a
            // verifying server would take, only arrive.
            SSL_set_peer_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE, accept_any);
        }
        SSL_set_server_role(ssl);
        pump.attach(ssl);
        r.handshake = tls_peers::drive(ssl, pump, [&] { return SSL_do_handshake(ssl); });
        r.state = SSL_state_text(ssl);
        if (r.handshake == 1) {
            const unsigned char *chosen = nullptr;
            unsigned int chosen_len = 0;
            SSL_get0_alpn_result(ssl, &chosen, &chosen_len);
            r.alpn_chosen.assign(reinterpret_cast<const char *>(chosen), chosen_len);
            if (const SSL_CIPHER_SUITE *cs = SSL_get_session_cipher(ssl); cs != nullptr) {
                r.suite = uint16_t(SSL_CIPHER_SUITE_get_id(cs) & 0xffff);
            }
            // The name the client asked for, as the extension recorded it.
            const char *name = ssl_test::conn(ssl)->extension_state.hostname;
            r.sni_seen = name != nullptr ? name : "";
            if (r.key_update) {
                // The update goes out ahead of a line the client shows, so
                // the client has it before it sends the request.
                r.after_handshake = SSL_key_update(ssl, 1);
                const std::string ping = "ping\r\n";
                EXPECT_EQ(int(ping.size()),
                          tls_peers::drive(ssl, pump, [&] { return SSL_write(ssl, ping.data(), int(ping.size())); }));
                EXPECT_TRUE(cli.wait_for_output("ping")) << cli.output();
            } else if (r.post_handshake_auth) {
                r.after_handshake = SSL_verify_client_post_handshake(ssl);
                // The request goes out ahead of a line the client shows, so
                // the client has answered it (Certificate, CertificateVerify)
                // before it sends the request; otherwise the request could
                // overtake the answer and the read below end before it.
                const std::string ping = "ping\r\n";
                EXPECT_EQ(int(ping.size()),
                          tls_peers::drive(ssl, pump, [&] { return SSL_write(ssl, ping.data(), int(ping.size())); }));
                EXPECT_TRUE(cli.wait_for_output("ping")) << cli.output();
            }
            cli.send(lines);
            char buf[4096];
            // Read until the request's end (an empty line) arrives.
            for (int i = 0; i < 32 && r.request_seen.find("\r\n\r\n") == std::string::npos; ++i) {
                const int n = tls_peers::drive(ssl, pump, [&] { return SSL_read(ssl, buf, sizeof buf); });
                if (n <= 0) {
                    break;
                }
                r.request_seen.append(buf, size_t(n));
            }
            r.peer_cert = SSL_get0_peer_cert(ssl) != nullptr;
            EXPECT_EQ(int(answer.size()),
                      tls_peers::drive(ssl, pump, [&] { return SSL_write(ssl, answer.data(), int(answer.size())); }));
            r.shut_down = tls_peers::drive(ssl, pump, [&] { return SSL_shutdown(ssl); }) >= 0;
            cli.close_stdin();
            cli.wait_exit(5000);
        }
        r.errors = tls_peers::take_errors();
        if (r.handshake != 1) {
            pump.hang_up();
            cli.wait_exit(5000);
        }
        cli_output_ = cli.output();
        SSL_release(ssl);
        SSL_CTX_release(ctx);
    }

    static tls_peers::TempDir *dir_;
    static std::map<KeyKind, tls_peers::Pki> pkis_;
    static int runs_;
    std::string cli_output_;
};
tls_peers::TempDir *ServerInterop::dir_ = nullptr;
std::map<KeyKind, tls_peers::Pki> ServerInterop::pkis_;
int ServerInterop::runs_ = 0;

const std::string kGet = "GET / HTTP/1.0\r\nHost: server.test\r\n\r\n";

struct MatrixCase {
    const char *what;
    KeyKind key;
    std::string client_priority;  // appended to kTls13Only
    std::string server_groups;    // empty: default
    uint16_t suite;               // expected, 0: any
    bool hrr;
};

TEST_F(ServerInterop, MatrixWithGnutlsClient) {
    const MatrixCase kCases[] = {
        {"AES-128-GCM", KeyKind::ecdsa_p256, ":-CIPHER-ALL:+AES-128-GCM", "", 0x1301, false},
        {"AES-256-GCM", KeyKind::ecdsa_p256, ":-CIPHER-ALL:+AES-256-GCM", "", 0x1302, false},
        {"ChaCha20-Poly1305", KeyKind::ecdsa_p256, ":-CIPHER-ALL:+CHACHA20-POLY1305", "", 0x1303, false},
        {"AES-128-CCM", KeyKind::ecdsa_p256, ":-CIPHER-ALL:+AES-128-CCM", "", 0x1304, false},
        {"X25519", KeyKind::ecdsa_p256, ":-GROUP-ALL:+GROUP-X25519", "", 0, false},
        {"X448", KeyKind::ecdsa_p256, ":-GROUP-ALL:+GROUP-X448", "", 0, false},
        {"P-256", KeyKind::ecdsa_p256, ":-GROUP-ALL:+GROUP-SECP256R1", "", 0, false},
        {"P-384", KeyKind::ecdsa_p256, ":-GROUP-ALL:+GROUP-SECP384R1", "", 0, false},
        {"P-521", KeyKind::ecdsa_p256, ":-GROUP-ALL:+GROUP-SECP521R1", "", 0, false},
        {"HelloRetryRequest for P-521", KeyKind::ecdsa_p256,
         ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP521R1", "P-521", 0, true},
        {"RSA-2048 certificate (RSA-PSS signature)", KeyKind::rsa2048, "", "", 0, false},
        {"ECDSA P-384 certificate", KeyKind::ecdsa_p384, "", "", 0, false},
        {"Ed25519 certificate", KeyKind::ed25519, "", "", 0, false},
        {"Ed448 certificate", KeyKind::ed448, "", "", 0, false},
    };
    for (const MatrixCase &c : kCases) {
        SCOPED_TRACE(c.what);
        const tls_peers::Pki &p = pki(c.key);
        ASSERT_TRUE(p.ok);
        ServerRun r;
        r.groups = c.server_groups;
        serve(p, {"--alpn", "http/1.1", "--priority", kTls13Only + c.client_priority}, kGet, r);
        EXPECT_EQ(1, r.handshake) << r.state << "\n" << r.errors << "\n" << cli_output_;
        if (r.handshake != 1) {
            continue;
        }
        if (c.suite != 0) {
            EXPECT_EQ(c.suite, r.suite);
        }
        EXPECT_EQ(c.hrr ? 2 : 1, r.trace.count(r.trace.received, 1)) << "ClientHellos";
        EXPECT_EQ("http/1.1", r.alpn_chosen);
        EXPECT_EQ(kHost, r.sni_seen);
        EXPECT_EQ(kGet, r.request_seen);
        EXPECT_NE(std::string::npos, cli_output_.find("hello from kovrel")) << cli_output_;
        EXPECT_TRUE(r.shut_down);
    }
}

// The client asks for a key update in the middle (gnutls-cli's inline
// command): our server takes the client's new keys, answers with its own
// update, and the data after it reads on both sides.
TEST_F(ServerInterop, KeyUpdateAskedByTheClient) {
    const tls_peers::Pki &p = pki(KeyKind::ecdsa_p256);
    ASSERT_TRUE(p.ok);
    ServerRun r;
    serve(p, {"--alpn", "http/1.1", "--priority", kTls13Only, "--inline-commands"},
          "GET / HTTP/1.0\r\n^rekey^\nHost: server.test\r\n\r\n", r);
    EXPECT_EQ(1, r.handshake) << r.state << "\n" << r.errors << "\n" << cli_output_;
    EXPECT_EQ(1, r.trace.count(r.trace.received, 24)) << "the client's KeyUpdate\n" << cli_output_;
    EXPECT_EQ(1, r.trace.count(r.trace.sent, 24)) << "our KeyUpdate in answer";
    EXPECT_NE(std::string::npos, r.request_seen.find("Host: server.test\r\n\r\n")) << r.request_seen;
    EXPECT_NE(std::string::npos, cli_output_.find("hello from kovrel")) << cli_output_;
}

// gnutls-cli asks twice, one KeyUpdate right after the other, while our
// server only reads: both move the server's read keys, and the one
// KeyUpdate the server owes, sent ahead of its answer, answers both.
TEST_F(ServerInterop, TwoKeyUpdatesAskedBeforeTheServerWrites) {
    const tls_peers::Pki &p = pki(KeyKind::ecdsa_p256);
    ASSERT_TRUE(p.ok);
    ServerRun r;
    serve(p, {"--alpn", "http/1.1", "--priority", kTls13Only, "--inline-commands"},
          "GET / HTTP/1.0\r\n^rekey^\n^rekey^\nHost: server.test\r\n\r\n", r);
    EXPECT_EQ(1, r.handshake) << r.state << "\n" << r.errors << "\n" << cli_output_;
    EXPECT_EQ(2, r.trace.count(r.trace.received, 24)) << "the client's KeyUpdates\n" << r.errors << cli_output_;
    EXPECT_EQ(1, r.trace.count(r.trace.sent, 24)) << "our KeyUpdate in answer";
    EXPECT_EQ(0, r.trace.alert_sent) << "no alert but our close_notify";
    EXPECT_NE(std::string::npos, r.request_seen.find("Host: server.test\r\n\r\n")) << r.request_seen;
    EXPECT_NE(std::string::npos, cli_output_.find("hello from kovrel")) << cli_output_;
}

// gnutls-cli's ClientHello arrives with a KeyUpdate after it in its record
// (GnuTLS never sends one there; the test adds it on the way): the keys
// change after a ClientHello, so our server refuses the record with
// unexpected_message before it sends anything of its flight, and
// gnutls-cli reports that alert.
TEST_F(ServerInterop, ClientHelloWithMoreInItsRecordIsRefused) {
    const tls_peers::Pki &p = pki(KeyKind::ecdsa_p256);
    ASSERT_TRUE(p.ok);
    tls_peers::Listener l;
    ASSERT_GE(l.fd, 0);
    tls_peers::Child cli({"gnutls-cli", "--port", std::to_string(l.port), "--x509cafile", p.ca, "--verify-hostname",
                          kHost, "--sni-hostname", kHost, "--priority", kTls13Only, "127.0.0.1"},
                         dir_->file("cli" + std::to_string(runs_++) + ".log"));
    ASSERT_TRUE(cli.started());
    const int fd = l.accept_one();
    ASSERT_GE(fd, 0) << cli.output();
    tls_peers::SocketPump pump(fd);
    ASSERT_TRUE(pump.ok());
    const std::vector<uint8_t> hello = tls_peers::read_record(fd, 5000);
    ASSERT_GE(hello.size(), 6u) << cli.output();
    ASSERT_EQ(22, hello[0]);
    ASSERT_EQ(1, hello[5]) << "a ClientHello";

    SSL_CTX *ctx = SSL_CTX_create(TLS_server_role_method());
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx, p.leaf.c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, p.leaf_key.c_str(), SSL_FILETYPE_PEM));
    SSL *ssl = SSL_new(ctx);
    ASSERT_NE(nullptr, ssl);
    Trace trace;
    SSL_set_message_callback(ssl, trace_message);
    SSL_control(ssl, 16, 0, &trace);
    SSL_set_server_role(ssl);
    pump.attach(ssl);
    pump.deliver(tls_peers::with_added(hello, {24, 0, 0, 1, 1}));
    EXPECT_NE(1, tls_peers::drive(ssl, pump, [&] { return SSL_do_handshake(ssl); }));
    const std::string errors = tls_peers::take_errors();
    pump.hang_up();
    cli.wait_exit(5000);
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, trace.alert_sent) << errors;
    EXPECT_NE(std::string::npos, errors.find("not on record boundary")) << errors;
    EXPECT_EQ(std::vector<int>{}, trace.sent) << "no message of the server's flight went out";
    EXPECT_NE(std::string::npos, cli.output().find("Received alert [10]")) << cli.output();
    SSL_release(ssl);
    SSL_CTX_release(ctx);
}

// Our server updates its keys and asks gnutls-cli to update too: the
// client answers with its own KeyUpdate and the request reads after it.
TEST_F(ServerInterop, KeyUpdateAskedOfTheClient) {
    const tls_peers::Pki &p = pki(KeyKind::ecdsa_p256);
    ASSERT_TRUE(p.ok);
    ServerRun r;
    r.key_update = true;
    serve(p, {"--alpn", "http/1.1", "--priority", kTls13Only}, kGet, r);
    EXPECT_EQ(1, r.handshake) << r.state << "\n" << r.errors << "\n" << cli_output_;
    EXPECT_EQ(1, r.after_handshake);
    EXPECT_EQ(1, r.trace.count(r.trace.sent, 24)) << "our KeyUpdate";
    EXPECT_EQ(1, r.trace.count(r.trace.received, 24)) << "the client's KeyUpdate in answer\n" << cli_output_;
    EXPECT_EQ(kGet, r.request_seen);
    EXPECT_NE(std::string::npos, cli_output_.find("hello from kovrel")) << cli_output_;
}

// gnutls-cli offers post-handshake authentication; after the handshake our
// server asks for its certificate, which arrives before the request.
TEST_F(ServerInterop, PostHandshakeAuthentication) {
    const tls_peers::Pki &p = pki(KeyKind::ecdsa_p256);
    ASSERT_TRUE(p.ok);
    ServerRun r;
    r.post_handshake_auth = true;
    serve(p,
          {"--alpn", "http/1.1", "--priority", kTls13Only, "--post-handshake-auth", "--x509certfile", p.leaf,
           "--x509keyfile", p.leaf_key},
          kGet, r);
    EXPECT_EQ(1, r.handshake) << r.state << "\n" << r.errors << "\n" << cli_output_;
    EXPECT_EQ(1, r.after_handshake) << r.errors;
    EXPECT_EQ(1, r.trace.count(r.trace.sent, 13)) << "our CertificateRequest";
    EXPECT_EQ(1, r.trace.count(r.trace.received, 11)) << "the client's Certificate\n" << cli_output_;
    EXPECT_EQ(1, r.trace.count(r.trace.received, 15)) << "its CertificateVerify";
    EXPECT_TRUE(r.peer_cert);
    EXPECT_EQ(kGet, r.request_seen);
    EXPECT_NE(std::string::npos, cli_output_.find("hello from kovrel")) << cli_output_;
}

TEST_F(ServerInterop, NoSharedProtocolIsRefused) {
    const tls_peers::Pki &p = pki(KeyKind::ecdsa_p256);
    ASSERT_TRUE(p.ok);
    ServerRun r;
    serve(p, {"--alpn", "h2", "--priority", kTls13Only}, kGet, r);
    EXPECT_NE(1, r.handshake);
    EXPECT_EQ(120, r.trace.alert_sent) << r.errors << cli_output_;
    EXPECT_NE(std::string::npos, r.errors.find("no application protocol")) << r.errors;
}

}  // namespace
