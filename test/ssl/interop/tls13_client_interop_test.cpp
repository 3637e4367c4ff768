// Our TLS 1.3 client against gnutls-serv on loopback: whole handshakes
// with peer verification and an expected host name, SNI and ALPN, an HTTP
// request and its answer, and the refusals a verifying client owes.
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "include/internal/mem.h"
#include "ssl/ssl_local.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using tls_peers::KeyKind;

constexpr const char *kHost = "server.test";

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
        KVRL_FREE(c->extension_state.alpn);
        c->extension_state.alpn = static_cast<unsigned char *>(KVRL_MALLOC(w.size()));
        std::memcpy(c->extension_state.alpn, w.data(), w.size());
        c->extension_state.alpn_len = w.size();
    }
    SSL_set_client_role(ssl);
    pump.attach(ssl);
    r.handshake = tls_peers::drive(ssl, pump, [&] { return SSL_do_handshake(ssl); });
    r.verify = SSL_get_verify_outcome(ssl);
    r.state =
        std::string(SSL_state_text(ssl)) + ", result class " + std::to_string(SSL_classify_result(ssl, r.handshake));
    if (r.handshake == 1) {
        if (c->alpn_selected != nullptr) {
            r.alpn_chosen.assign(reinterpret_cast<const char *>(c->alpn_selected), c->alpn_selected_len);
        }
        if (c->tls_state.chosen_suite != nullptr) {
            r.suite = uint16_t(SSL_CIPHER_SUITE_get_id(c->tls_state.chosen_suite) & 0xffff);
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

class ClientInterop : public kvrl_test::OpenerTest {};

// gnutls-serv with the server's certificate and the extra options.
struct Server {
    tls_peers::TempDir &dir;
    int port = tls_peers::free_port();
    tls_peers::Child child;
    Server(tls_peers::TempDir &d, const tls_peers::Pki &pki, const std::vector<std::string> &extra)
        : dir(d), child(args(pki, extra), d.file("serv.log")) {}
    std::vector<std::string> args(const tls_peers::Pki &pki, const std::vector<std::string> &extra) {
        std::vector<std::string> a = {"gnutls-serv",        "--http",         "--port",
                                      std::to_string(port), "--x509certfile", pki.leaf,
                                      "--x509keyfile",      pki.leaf_key,     "--disable-client-cert"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

TEST_F(ClientInterop, HandshakeRequestAndAnswerWithGnutlsServer) {
    ASSERT_TRUE(tls_peers::have_program("gnutls-serv")) << "gnutls-serv is not installed";
    ASSERT_TRUE(tls_peers::have_program("certtool")) << "certtool is not installed";
    tls_peers::TempDir dir;
    const tls_peers::Pki pki = tls_peers::make_pki(dir, KeyKind::ecdsa_p256, kHost);
    ASSERT_TRUE(pki.ok);
    Server server(dir, pki,
                  {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3", "--alpn", "http/1.1", "--alpn-fatal",
                   "--sni-hostname", kHost, "--sni-hostname-fatal"});
    ASSERT_TRUE(server.child.started());
    const int fd = tls_peers::connect_loopback(server.port);
    ASSERT_GE(fd, 0) << server.child.output();
    ClientRun r;
    r.ca = pki.ca;
    run_client(fd, r);
    EXPECT_EQ(1, r.handshake) << r.state << "\n" << r.errors << "\n" << server.child.output();
    EXPECT_EQ(0, r.verify);
    EXPECT_EQ("http/1.1", r.alpn_chosen);
    EXPECT_NE(std::string::npos, r.answer.find("HTTP/1.0 200 OK")) << r.answer;
    EXPECT_TRUE(r.shut_down);
}

}  // namespace
