// gnutls-cli --udp and botan tls_client --type=udp through our DTLS
// listener on a loopback UDP socket, with the cookie exchange run by the
// listener's connection: the peer's line reaches the accepted connection,
// which echoes it and closes.  GnuTLS takes no HelloVerifyRequest cookie
// longer than 32 bytes, so with it the application's (shorter) cookie
// callbacks stand in for the listener's 40-byte cookie; Botan takes the
// listener's own.
//
// The stateless DTLSv1_listen on an unconnected socket too: gnutls-cli and
// our client are answered at the address they wrote from, and the
// connection the call gives finishes the handshake with them.
#include "ssl/ssl_methods.h"
#include "test/ssl/interop/dtls_listener_fixture.h"

#include <sys/stat.h>

#include <memory>

namespace {

using namespace dtls_listener_test;

struct PeerCase {
    const char *name;
    bool botan;
    const char *priority;  // gnutls-cli's
    bool app_cookies;
};

class DtlsListenerProgram : public DtlsListenerPeers, public ::testing::WithParamInterface<PeerCase> {
  protected:
    tls_peers::TempDir dir_;
};

TEST_P(DtlsListenerProgram, HandshakesEchoesAndCloses) {
    const PeerCase &c = GetParam();
    std::vector<std::string> argv;
    if (c.botan) {
        ASSERT_TRUE(tls_peers::have_program("botan")) << "botan is not installed";
        ASSERT_EQ(0, mkdir(dir_.file("pki").c_str(), 0700));
        const tls_peers::Pki p = tls_peers::make_pki_in(dir_.file("pki"), tls_peers::KeyKind::ecdsa_p256, "localhost");
        ASSERT_TRUE(p.ok);
        ASSERT_NO_FATAL_FAILURE(listen(p.leaf, p.leaf_key, c.app_cookies));
        argv = {"botan",
                "tls_client",
                "localhost",
                "--port=" + std::to_string(port()),
                "--type=udp",
                "--trusted-cas=" + p.ca,
                "--skip-system-cert-store"};
    } else {
        ASSERT_TRUE(tls_peers::have_program("gnutls-cli")) << "gnutls-cli is not installed";
        ASSERT_NO_FATAL_FAILURE(listen(vec("server_p256.pem"), vec("server_p256.key"), c.app_cookies));
        argv = {"gnutls-cli",
                "--udp",
                "--port",
                std::to_string(port()),
                "--x509cafile",
                vec("root.pem"),
                "--verify-hostname=tls12.example",
                "--priority",
                c.priority,
                "127.0.0.1"};
    }
    tls_peers::Child cli(argv, dir_.file("peer.log"));
    ASSERT_TRUE(cli.started());
    for (int r = 0; r < 1000 && (done_.empty() || !done_[0]); ++r) {
        serve_round();
        usleep(10000);
    }
    ASSERT_EQ(1u, accepted_.size()) << errors_ << cli.output();
    ASSERT_TRUE(done_[0]) << SSL_state_text(accepted_[0]) << "\n" << errors_ << cli.output();
    // The peer proved its address by the cookie before it was handed out.
    EXPECT_EQ(1, hvr_sent);
    EXPECT_EQ(1u, conn(accepted_[0])->dtls_state->cookie_verified);
    const std::string line = "hello from the peer\n";
    ASSERT_TRUE(cli.send(line));
    const std::string got = read_from(accepted_[0], 500);
    ASSERT_EQ(line, got) << errors_ << cli.output();
    const std::string echo = "echo: " + got;
    ASSERT_EQ(int(echo.size()), SSL_write(accepted_[0], echo.data(), int(echo.size())));
    EXPECT_GE(SSL_shutdown(accepted_[0]), 0);
    cli.close_stdin();
    EXPECT_TRUE(cli.wait_for_output("echo: hello from the peer", 10000)) << cli.output();
    cli.wait_exit(5000);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, DtlsListenerProgram,
    ::testing::Values(
        PeerCase{"GnutlsCliAesGcm", false, "NORMAL:-VERS-ALL:+VERS-DTLS1.2:-CIPHER-ALL:+AES-128-GCM", true},
        PeerCase{"GnutlsCliChaCha20", false, "NORMAL:-VERS-ALL:+VERS-DTLS1.2:-CIPHER-ALL:+CHACHA20-POLY1305", true},
        PeerCase{"GnutlsCliAesCbc", false, "NORMAL:-VERS-ALL:+VERS-DTLS1.2:-CIPHER-ALL:+AES-128-CBC", true},
        PeerCase{"BotanTlsClient", true, "", false}),
    [](const ::testing::TestParamInfo<PeerCase> &i) { return std::string(i.param.name); });

// Our server on an unconnected UDP socket with one datagram BIO over it
// for both directions: every ClientHello is answered at the address it came
// from, by DTLSv1_listen or by the handshake's own cookie exchange, and the
// handshake and a line each way follow on the one connection.
struct StatelessCase {
    const char *name;
    bool gnutls;         // gnutls-cli --udp, else our client
    bool listen;         // DTLSv1_listen first, else the handshake's exchange
    bool dtls12_method;  // the DTLS 1.2 server method, else any version
};

struct AddrFree {
    void operator()(BIO_ADDR *a) const { BIO_ADDR_free(a); }
};
using Addr = std::unique_ptr<BIO_ADDR, AddrFree>;

class DtlsStatelessListen : public DtlsListenerPeers, public ::testing::WithParamInterface<StatelessCase> {
  protected:
    void TearDown() override {
        SSL_release(sv_);
        SSL_release(cl_);
        SSL_CTX_release(cctx_);
        DtlsListenerPeers::TearDown();
    }
    // A datagram socket on 127.0.0.1 at a port the kernel chose, in a
    // non-blocking datagram BIO; `at` receives its address.
    BIO *loopback_socket(BIO_ADDR *at) {
        const unsigned char lo[4] = {127, 0, 0, 1};
        const int u = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
        if (u < 0 || BIO_ADDR_set_raw(at, BIO_AF_INET, lo, 4, 0) != 1 || BIO_bind(u, at, 0) != 1) {
            return nullptr;
        }
        BIO_SOCKINFO info{at};
        BIO *b = BIO_new_datagram(u, BIO_CLOSE_ON_FREE);
        if (b == nullptr || BIO_sock_info(u, BIO_SOCKINFO_LOCAL_ADDRESS, &info) != 1 ||
            BIO_ctrl(b, BIO_C_SET_NONBLOCKING, 1, nullptr) != 1) {
            BIO_free(b);
            return nullptr;
        }
        return b;
    }
    // One step of our client, when there is one.
    void step_client() {
        if (cl_ != nullptr && !client_done_) {
            client_done_ = SSL_do_handshake(cl_) == 1;
            errors_ += tls_peers::take_errors();
        }
    }
    SSL_CTX *cctx_ = nullptr;
    SSL *sv_ = nullptr, *cl_ = nullptr;
    bool client_done_ = false;
    tls_peers::TempDir dir_;
};

TEST_P(DtlsStatelessListen, TheClientIsAnsweredWhereItWroteFrom) {
    const StatelessCase &c = GetParam();
    sctx_ = SSL_CTX_create(c.dtls12_method ? kvrl::ssl::dtls12_server_method() : DTLS_server_role_method());
    ASSERT_NE(nullptr, sctx_);
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, vec("server_p256.pem").c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, vec("server_p256.key").c_str(), SSL_FILETYPE_PEM));
    hvr_sent = 0;
    SSL_CTX_set_message_callback(sctx_, count_hvr);
    SSL_CTX_store_cookie_generate_cb(sctx_, app_cookie);
    SSL_CTX_store_cookie_verify_cb(sctx_, check_app_cookie);
    addr_ = BIO_ADDR_new();
    ASSERT_NE(nullptr, addr_);
    BIO *sb = loopback_socket(addr_);
    ASSERT_NE(nullptr, sb);
    sv_ = SSL_new(sctx_);
    ASSERT_NE(nullptr, sv_);
    SSL_set_server_role(sv_);
    SSL_set_bio_pair(sv_, sb, sb);
    if (!c.listen) {
        SSL_add_option_bits(sv_, SSL_OPTION_COOKIE_EXCHANGE);
    }

    const Addr client_at(BIO_ADDR_new());
    ASSERT_NE(nullptr, client_at);
    std::unique_ptr<tls_peers::Child> cli;
    if (c.gnutls) {
        ASSERT_TRUE(tls_peers::have_program("gnutls-cli")) << "gnutls-cli is not installed";
        cli = std::make_unique<tls_peers::Child>(
            std::vector<std::string>{"gnutls-cli", "--udp", "--port", std::to_string(port()), "--x509cafile",
                                     vec("root.pem"), "--verify-hostname=tls12.example", "--priority",
                                     "NORMAL:-VERS-ALL:+VERS-DTLS1.2", "127.0.0.1"},
            dir_.file("peer.log"));
        ASSERT_TRUE(cli->started());
    } else {
        cctx_ = SSL_CTX_create(DTLS_client_role_method());
        ASSERT_NE(nullptr, cctx_);
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx_, vec("root.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx_, SSL_VERIFY_PEER, nullptr);
        cl_ = SSL_new(cctx_);
        ASSERT_NE(nullptr, cl_);
        SSL_set_client_role(cl_);
        ASSERT_NE(0u, SSL_control(cl_, kSetMaxVersion, DTLS1_2_VERSION, nullptr));
        ASSERT_EQ(1, SSL_set_expected_host(cl_, "tls12.example"));
        BIO *cb = loopback_socket(client_at.get());
        ASSERT_NE(nullptr, cb);
        ASSERT_GT(BIO_ctrl(cb, BIO_DGRAM_C_SET_PEER, 0, addr_), 0);
        SSL_set_bio_pair(cl_, cb, cb);
    }

    if (c.listen) {
        const Addr from(BIO_ADDR_new());
        ASSERT_NE(nullptr, from);
        int rl = 0;
        for (int r = 0; r < 1000 && rl == 0; ++r) {
            step_client();
            rl = DTLSv1_listen(sv_, from.get());
            errors_ += tls_peers::take_errors();
            if (rl == 0) {
                usleep(10000);
            }
        }
        EXPECT_EQ(1, rl) << errors_ << (cli ? cli->output() : "");
        // The call names the client it accepted.
        EXPECT_EQ(BIO_AF_INET, BIO_ADDR_family(from.get()));
        if (cl_ != nullptr) {
            EXPECT_EQ(BIO_ADDR_rawport(client_at.get()), BIO_ADDR_rawport(from.get()));
        }
        ASSERT_EQ(1, rl);
    }
    bool done = false;
    for (int r = 0; r < 2000 && !(done && (cl_ == nullptr || client_done_)); ++r) {
        step_client();
        if (!done) {
            const int rs = SSL_do_handshake(sv_);
            errors_ += tls_peers::take_errors();
            ASSERT_NE(0, rs) << errors_;
            done = rs == 1;
        }
        if (r % 50 == 49) {
            SSL_control(sv_, kHandleTimeout, 0, nullptr);
            if (cl_ != nullptr) {
                SSL_control(cl_, kHandleTimeout, 0, nullptr);
            }
        }
        usleep(5000);
    }
    ASSERT_TRUE(done) << SSL_state_text(sv_) << "\n" << errors_ << (cli ? cli->output() : "");
    ASSERT_TRUE(cl_ == nullptr || client_done_) << SSL_state_text(cl_) << "\n" << errors_;
    // The client proved its address with the cookie (a client that gave up
    // waiting may have asked twice).
    EXPECT_GE(hvr_sent, 1);
    EXPECT_EQ(DTLS1_2_VERSION, SSL_get_protocol_version(sv_));

    const std::string line = "hello from the peer\n";
    if (cli) {
        ASSERT_TRUE(cli->send(line));
    } else {
        ASSERT_EQ(int(line.size()), SSL_write(cl_, line.data(), int(line.size())));
    }
    const std::string got = read_from(sv_, 500);
    ASSERT_EQ(line, got) << errors_ << (cli ? cli->output() : "");
    const std::string echo = "echo: " + got;
    ASSERT_EQ(int(echo.size()), SSL_write(sv_, echo.data(), int(echo.size())));
    if (cli) {
        EXPECT_GE(SSL_shutdown(sv_), 0);
        cli->close_stdin();
        EXPECT_TRUE(cli->wait_for_output("echo: hello from the peer", 10000)) << cli->output();
        cli->wait_exit(5000);
    } else {
        EXPECT_EQ(echo, read_from(cl_, 500)) << errors_;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, DtlsStatelessListen,
    ::testing::Values(StatelessCase{"GnutlsCliThroughTheListen", true, true, false},
                      StatelessCase{"GnutlsCliThroughTheListenDtls12Method", true, true, true},
                      StatelessCase{"GnutlsCliThroughTheHandshakesCookieExchange", true, false, false},
                      StatelessCase{"OurClientThroughTheListen", false, true, false},
                      StatelessCase{"OurClientThroughTheListenDtls12Method", false, true, true},
                      StatelessCase{"OurClientThroughTheHandshakesCookieExchange", false, false, false}),
    [](const ::testing::TestParamInfo<StatelessCase> &i) { return std::string(i.param.name); });

}  // namespace
