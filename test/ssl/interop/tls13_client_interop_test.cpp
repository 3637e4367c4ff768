// Our TLS 1.3 client against gnutls-serv on loopback: whole handshakes
// with peer verification and an expected host name, SNI and ALPN, an HTTP
// request and its answer, and the refusals a verifying client owes.
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "include/internal/mem.h"
#include "ssl/ssl_alerts.h"
#include "ssl/ssl_local.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using tls_peers::KeyKind;

constexpr const char *kHost = "server.test";

// The protocol messages a connection sent and received, from its message
// callback: handshake messages by type, ChangeCipherSpec, alerts.
struct Trace {
    std::vector<int> sent, received;  // handshake types; 257 a CCS
    int alert_sent = -1, alert_received = -1;
    bool saw(const std::vector<int> &v, int t) const {
        for (int x : v) {
            if (x == t) {
                return true;
            }
        }
        return false;
    }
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

// What our client is asked to do, and what it saw.
struct ClientRun {
    // Settings.
    std::string ca;                     // trust anchor file
    std::string expected_host = kHost;  // empty: no host check
    std::string sni = kHost;            // empty: no server name sent
    std::vector<std::string> alpn = {"http/1.1"};
    std::string groups;  // empty: the library's default
    std::string suites;  // empty: the library's default
    std::string request = "GET / HTTP/1.0\r\n\r\n";
    bool key_update = false;  // ask for a key update both ways before the request
    // Results.
    int handshake = 0;
    std::string answer;
    std::string alpn_chosen;
    uint16_t suite = 0;
    uint32_t error = 0;  // the oldest error queued
    std::string errors;  // every error queued, as text
    long verify = -1;
    bool shut_down = false;
    std::string state;  // the handshake's state and result class after it
    Trace trace;
    bool hrr = false;  // a HelloRetryRequest was answered
};

std::vector<uint8_t> alpn_wire(const std::vector<std::string> &names) {
    std::vector<uint8_t> w;
    for (const std::string &n : names) {
        w.push_back(uint8_t(n.size()));
        w.insert(w.end(), n.begin(), n.end());
    }
    return w;
}

// Runs our client over the connected socket.
void run_client(int fd, ClientRun &r) {
    tls_peers::SocketPump pump(fd);
    ASSERT_TRUE(pump.ok());
    SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, SSL_CTX_load_verify_file_path(ctx, r.ca.c_str()));
    SSL_CTX_set_peer_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx);
    ASSERT_NE(nullptr, ssl);
    SSL_CONNECTION *c = ssl_test::conn(ssl);
    SSL_set_message_callback(ssl, trace_message);
    SSL_control(ssl, 16, 0, &r.trace);
    if (!r.groups.empty()) {
        ASSERT_EQ(1u, SSL_control(ssl, 92, 0, const_cast<char *>(r.groups.c_str()))) << r.groups;
    }
    if (!r.suites.empty()) {
        ASSERT_EQ(1, SSL_set_tls13_suite_list(ssl, r.suites.c_str())) << r.suites;
    }
    if (!r.sni.empty()) {
        ASSERT_EQ(1u, SSL_control(ssl, 55, 0, const_cast<char *>(r.sni.c_str())));
    }
    if (!r.expected_host.empty()) {
        ASSERT_EQ(1, SSL_set_expected_host(ssl, r.expected_host.c_str()));
    }
    if (!r.alpn.empty()) {
        const std::vector<uint8_t> w = alpn_wire(r.alpn);
        ASSERT_EQ(0, SSL_set_alpn_offer(ssl, w.data(), unsigned(w.size())));
    }
    SSL_set_client_role(ssl);
    pump.attach(ssl);
    r.handshake = tls_peers::drive(ssl, pump, [&] { return SSL_do_handshake(ssl); });
    r.verify = SSL_get_verify_outcome(ssl);
    r.hrr = std::count(r.trace.sent.begin(), r.trace.sent.end(), 1) == 2;
    r.state =
        std::string(SSL_state_text(ssl)) + ", result class " + std::to_string(SSL_classify_result(ssl, r.handshake));
    if (r.handshake == 1) {
        const unsigned char *chosen = nullptr;
        unsigned int chosen_len = 0;
        SSL_get0_alpn_result(ssl, &chosen, &chosen_len);
        r.alpn_chosen.assign(reinterpret_cast<const char *>(chosen), chosen_len);
        if (c->tls_state.new_suite != nullptr) {
            r.suite = uint16_t(SSL_CIPHER_SUITE_get_id(c->tls_state.new_suite) & 0xffff);
        }
        if (r.key_update) {
            EXPECT_EQ(1, SSL_key_update(ssl, 1)) << tls_peers::take_errors();
        }
        if (!r.request.empty()) {
            const int w =
                tls_peers::drive(ssl, pump, [&] { return SSL_write(ssl, r.request.data(), int(r.request.size())); });
            EXPECT_EQ(int(r.request.size()), w) << SSL_classify_result(ssl, w) << " " << tls_peers::take_errors();
        }
        char buf[4096];
        for (int i = 0; i < 64; ++i) {
            const int n = tls_peers::drive(ssl, pump, [&] { return SSL_read(ssl, buf, sizeof buf); });
            if (n <= 0) {
                break;
            }
            r.answer.append(buf, size_t(n));
        }
        r.shut_down = tls_peers::drive(ssl, pump, [&] { return SSL_shutdown(ssl); }) >= 0;
    }
    r.error = ERR_peek_oldest_code();
    r.errors = tls_peers::take_errors();
    SSL_release(ssl);
    SSL_CTX_release(ctx);
}

// One PKI per key kind, made once for the suite.
class ClientInterop : public kvrl_test::OpenerTest {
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
        ASSERT_TRUE(tls_peers::have_program("gnutls-serv")) << "gnutls-serv is not installed";
        ASSERT_TRUE(tls_peers::have_program("certtool")) << "certtool is not installed";
    }
    static tls_peers::TempDir *dir_;
    static std::map<KeyKind, tls_peers::Pki> pkis_;
};
tls_peers::TempDir *ClientInterop::dir_ = nullptr;
std::map<KeyKind, tls_peers::Pki> ClientInterop::pkis_;

// gnutls-serv (HTTP mode) with the server's certificate and the options.
struct Server {
    int port = tls_peers::free_port();
    tls_peers::Child child;
    Server(const std::string &log, const tls_peers::Pki &pki, const std::vector<std::string> &extra)
        : child(args(pki, extra), log) {}
    std::vector<std::string> args(const tls_peers::Pki &pki, const std::vector<std::string> &extra) {
        std::vector<std::string> a = {"gnutls-serv",        "--http",         "--port",
                                      std::to_string(port), "--x509certfile", pki.leaf,
                                      "--x509keyfile",      pki.leaf_key,     "--disable-client-cert"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

constexpr const char *kTls13Only = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

struct MatrixCase {
    const char *what;
    KeyKind key;
    std::string server_priority;  // appended to kTls13Only
    std::string client_groups;    // empty: the default
    std::string client_suites;    // empty: the default
    uint16_t suite;               // expected
    bool hrr;                     // a HelloRetryRequest expected
};

// Every suite, group and certificate kind, one row each, and a
// HelloRetryRequest: the server takes only a group our client offers but
// sent no key share for.  (gnutls-serv 3.7 takes no finite-field group
// in TLS 1.3 whatever its priorities say, so those groups are tried the
// other way round, against gnutls-cli.)
TEST_F(ClientInterop, MatrixAgainstGnutlsServer) {
    const MatrixCase kCases[] = {
        {"AES-128-GCM", KeyKind::ecdsa_p256, ":-CIPHER-ALL:+AES-128-GCM", "", "", 0x1301, false},
        {"AES-256-GCM", KeyKind::ecdsa_p256, ":-CIPHER-ALL:+AES-256-GCM", "", "", 0x1302, false},
        {"ChaCha20-Poly1305", KeyKind::ecdsa_p256, ":-CIPHER-ALL:+CHACHA20-POLY1305", "", "", 0x1303, false},
        {"AES-128-CCM", KeyKind::ecdsa_p256, ":-CIPHER-ALL:+AES-128-CCM", "", "TLS_AES_128_CCM_SHA256", 0x1304, false},
        {"X25519", KeyKind::ecdsa_p256, ":-GROUP-ALL:+GROUP-X25519", "X25519", "", 0, false},
        {"X448", KeyKind::ecdsa_p256, ":-GROUP-ALL:+GROUP-X448", "X448", "", 0, false},
        {"P-256", KeyKind::ecdsa_p256, ":-GROUP-ALL:+GROUP-SECP256R1", "P-256", "", 0, false},
        {"P-384", KeyKind::ecdsa_p256, ":-GROUP-ALL:+GROUP-SECP384R1", "P-384", "", 0, false},
        {"P-521", KeyKind::ecdsa_p256, ":-GROUP-ALL:+GROUP-SECP521R1", "P-521", "", 0, false},
        {"HelloRetryRequest for P-384", KeyKind::ecdsa_p256, ":-GROUP-ALL:+GROUP-SECP384R1", "X25519:P-384", "", 0,
         true},
        {"RSA-2048 certificate (RSA-PSS signature)", KeyKind::rsa2048, "", "", "", 0, false},
        {"ECDSA P-384 certificate", KeyKind::ecdsa_p384, "", "", "", 0, false},
        {"Ed25519 certificate", KeyKind::ed25519, "", "", "", 0, false},
        {"Ed448 certificate", KeyKind::ed448, "", "", "", 0, false},
    };
    int n = 0;
    for (const MatrixCase &c : kCases) {
        SCOPED_TRACE(c.what);
        const tls_peers::Pki &p = pki(c.key);
        ASSERT_TRUE(p.ok) << tls_peers::key_name(c.key);
        Server server(dir_->file("serv" + std::to_string(n++) + ".log"), p,
                      {"--priority", kTls13Only + c.server_priority, "--alpn", "http/1.1", "--sni-hostname", kHost});
        ASSERT_TRUE(server.child.started());
        const int fd = tls_peers::connect_loopback(server.port);
        ASSERT_GE(fd, 0) << server.child.output();
        ClientRun r;
        r.ca = p.ca;
        r.groups = c.client_groups;
        r.suites = c.client_suites;
        run_client(fd, r);
        EXPECT_EQ(1, r.handshake) << r.state << "\n" << r.errors << "\n" << server.child.output();
        if (r.handshake != 1) {
            continue;
        }
        EXPECT_EQ(0, r.verify);
        if (c.suite != 0) {
            EXPECT_EQ(c.suite, r.suite);
        }
        EXPECT_EQ(c.hrr, r.hrr);
        EXPECT_EQ("http/1.1", r.alpn_chosen);
        EXPECT_NE(std::string::npos, r.answer.find("HTTP/1.0 200 OK")) << r.answer;
        // Middlebox compatibility: our CCS goes before our Finished.
        EXPECT_TRUE(r.trace.saw(r.trace.sent, 257));
        EXPECT_TRUE(r.shut_down);
    }
}

// gnutls-serv's ServerHello arrives with a KeyUpdate after it in its
// record (GnuTLS never sends one there; the test adds it on the way): the
// keys change after a ServerHello, so our client refuses the record with
// unexpected_message and sends nothing after its ClientHello but the
// alert.  That alert is unprotected (the client has no handshake keys
// yet) while gnutls-serv already reads under its own: it drops it as
// undecryptable and ends the handshake.
TEST_F(ClientInterop, ServerHelloWithMoreInItsRecordIsRefused) {
    const tls_peers::Pki &p = pki(KeyKind::ecdsa_p256);
    ASSERT_TRUE(p.ok);
    Server server(dir_->file("serv-boundary.log"), p, {"--priority", kTls13Only});
    ASSERT_TRUE(server.child.started());
    const int fd = tls_peers::connect_loopback(server.port);
    ASSERT_GE(fd, 0) << server.child.output();
    tls_peers::SocketPump pump(fd);
    ASSERT_TRUE(pump.ok());
    SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, SSL_CTX_load_verify_file_path(ctx, p.ca.c_str()));
    SSL_CTX_set_peer_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx);
    ASSERT_NE(nullptr, ssl);
    Trace trace;
    SSL_set_message_callback(ssl, trace_message);
    SSL_control(ssl, 16, 0, &trace);
    ASSERT_EQ(1u, SSL_control(ssl, 55, 0, const_cast<char *>(kHost)));
    ASSERT_EQ(1, SSL_set_expected_host(ssl, kHost));
    SSL_set_client_role(ssl);
    pump.attach(ssl);
    const int first = SSL_do_handshake(ssl);
    EXPECT_EQ(2, SSL_classify_result(ssl, first)) << "waits for the ServerHello";
    pump.flush();
    const std::vector<uint8_t> hello = tls_peers::read_record(fd, 5000);
    ASSERT_GE(hello.size(), 6u) << server.child.output();
    ASSERT_EQ(22, hello[0]);
    ASSERT_EQ(2, hello[5]) << "a ServerHello";
    pump.deliver(tls_peers::with_added(hello, {24, 0, 0, 1, 0}));
    EXPECT_NE(1, tls_peers::drive(ssl, pump, [&] { return SSL_do_handshake(ssl); }));
    const std::string errors = tls_peers::take_errors();
    pump.hang_up();
    EXPECT_EQ(AD_UNEXPECTED_MESSAGE, trace.alert_sent) << errors;
    EXPECT_NE(std::string::npos, errors.find("not on record boundary")) << errors;
    EXPECT_EQ(std::vector<int>{1}, trace.sent) << "nothing but the ClientHello went out";
    EXPECT_TRUE(server.child.wait_for_output("Error in handshake")) << server.child.output();
    SSL_release(ssl);
    SSL_CTX_release(ctx);
}

TEST_F(ClientInterop, HandshakeRequestAndAnswerWithNameAndProtocolRequired) {
    const tls_peers::Pki &p = pki(KeyKind::ecdsa_p256);
    ASSERT_TRUE(p.ok);
    Server server(dir_->file("strict.log"), p,
                  {"--priority", kTls13Only, "--alpn", "http/1.1", "--alpn-fatal", "--sni-hostname", kHost,
                   "--sni-hostname-fatal"});
    ASSERT_TRUE(server.child.started());
    const int fd = tls_peers::connect_loopback(server.port);
    ASSERT_GE(fd, 0) << server.child.output();
    ClientRun r;
    r.ca = p.ca;
    run_client(fd, r);
    EXPECT_EQ(1, r.handshake) << r.state << "\n" << r.errors << "\n" << server.child.output();
    EXPECT_EQ(0, r.verify);
    EXPECT_EQ("http/1.1", r.alpn_chosen);
    EXPECT_NE(std::string::npos, r.answer.find("HTTP/1.0 200 OK")) << r.answer;
    EXPECT_TRUE(r.shut_down);
}

// Our client updates its keys and asks gnutls-serv to update too before
// its request: gnutls-serv answers with its own KeyUpdate, and the request
// and the answer read under the new keys.
TEST_F(ClientInterop, KeyUpdateAskedOfTheServer) {
    const tls_peers::Pki &p = pki(KeyKind::ecdsa_p256);
    ASSERT_TRUE(p.ok);
    Server server(dir_->file("keyupdate.log"), p, {"--priority", kTls13Only});
    ASSERT_TRUE(server.child.started());
    const int fd = tls_peers::connect_loopback(server.port);
    ASSERT_GE(fd, 0) << server.child.output();
    ClientRun r;
    r.ca = p.ca;
    r.key_update = true;
    run_client(fd, r);
    EXPECT_EQ(1, r.handshake) << r.state << "\n" << r.errors << "\n" << server.child.output();
    EXPECT_TRUE(r.trace.saw(r.trace.sent, 24)) << "our KeyUpdate";
    EXPECT_TRUE(r.trace.saw(r.trace.received, 24)) << "the server's KeyUpdate in answer";
    EXPECT_NE(std::string::npos, r.answer.find("HTTP/1.0 200 OK")) << r.answer << r.errors;
}

struct RefusalCase {
    const char *what;
    bool wrong_anchor;  // trust the other CA
    std::string host;   // expected host
    std::vector<std::string> alpn;
    int alert_sent;      // by our client, -1 none
    int alert_received;  // from the server, -1 none
    const char *reason;  // in our error queue
};

// A verifying client never completes against a chain it cannot verify or
// a certificate for another name; a server that insists on a protocol we
// do not offer ends the handshake with no_application_protocol.
TEST_F(ClientInterop, RefusalsAgainstGnutlsServer) {
    const RefusalCase kCases[] = {
        {"untrusted chain", true, kHost, {"http/1.1"}, 48, -1, "certificate verify failed"},
        {"wrong host name", false, "other.test", {"http/1.1"}, 42, -1, "certificate verify failed"},
        {"no shared protocol", false, kHost, {"h2"}, -1, 120, "SSL alert number 120"},
    };
    const tls_peers::Pki &p = pki(KeyKind::ecdsa_p256);
    ASSERT_TRUE(p.ok);
    int n = 0;
    for (const RefusalCase &c : kCases) {
        SCOPED_TRACE(c.what);
        Server server(dir_->file("refuse" + std::to_string(n++) + ".log"), p,
                      {"--priority", kTls13Only, "--alpn", "http/1.1", "--alpn-fatal"});
        ASSERT_TRUE(server.child.started());
        const int fd = tls_peers::connect_loopback(server.port);
        ASSERT_GE(fd, 0) << server.child.output();
        ClientRun r;
        r.ca = c.wrong_anchor ? p.other_ca : p.ca;
        r.expected_host = c.host;
        r.alpn = c.alpn;
        run_client(fd, r);
        EXPECT_NE(1, r.handshake);
        EXPECT_TRUE(r.answer.empty());
        EXPECT_EQ(c.alert_sent, r.trace.alert_sent);
        EXPECT_EQ(c.alert_received, r.trace.alert_received);
        EXPECT_NE(std::string::npos, r.errors.find(c.reason)) << r.errors;
        if (c.alert_sent != -1) {
            EXPECT_NE(0, r.verify);
        }
    }
}

}  // namespace
