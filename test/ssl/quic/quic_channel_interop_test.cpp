// The QUIC transport below the API against ngtcp2's example programs on
// loopback: our client channel completes handshakes with gtlsserver (peer
// verified against a certtool CA, ALPN "h3", with and without its Retry),
// and gtlsclient completes handshakes with our server port (address
// validation on and off).  The peers' exit status says nothing, so their
// logs are read.
#include "ssl/quic/quic_channel_local.h"
#include "ssl/quic/quic_port.h"

#include "test/ssl/quic/quic_udp.h"
#include "test/support/ngtcp2_peers.h"

#include <kovrel/ssl.h>

#include "ssl/ssl_local.h"

#include <string>
#include <vector>

namespace {

constexpr unsigned char kAlpn[] = {2, 'h', '3'};

int choose_h3(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
              void *) {
    for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
        if (in[i] == 2 && i + 3 <= inlen && in[i + 1] == 'h' && in[i + 2] == '3') {
            *out = in + i + 1;
            *outlen = 2;
            return 0;
        }
    }
    return 2;
}

struct Users {
    SSL_CTX *ctx = nullptr;
    std::vector<SSL *> made;
};

SSL *new_user(QUIC_CHANNEL *, void *arg) {
    auto *u = static_cast<Users *>(arg);
    SSL *s = SSL_new(u->ctx);
    if (s != nullptr && SSL_add_ref(s) == 1) {
        u->made.push_back(s);
    }
    return s;
}

class QuicChannelInterop : public quic_udp::UdpTest {
  protected:
    void SetUp() override {
        UdpTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        pki_ = kvrl_test::make_quic_pki(dir_.path());
        ASSERT_TRUE(pki_.ok) << "certtool could not make the certificates";
        docroot_ = dir_.subdir("doc");
        ASSERT_TRUE(kvrl_test::write_file(docroot_ + "/small.bin", kvrl_test::random_bytes(4096, 1)));
        mutex_ = kvrl::sys::mutex_create();
        QUIC_ENGINE_ARGS ea{nullptr, nullptr, mutex_, 0};
        qeng_ = kvrl_quic_engine_create(&ea);
        ASSERT_NE(nullptr, qeng_);
    }
    void TearDown() override {
        for (QUIC_CHANNEL *ch : channels_) {
            SSL_CONNECTION *sc = ch->tls != nullptr ? kvrl::ssl::connection_of(ch->tls) : nullptr;
            SSL *user = sc != nullptr && ch->is_server ? sc->user_object : nullptr;
            SSL_release(ch->tls);
            ch->tls = nullptr;
            kvrl_quic_channel_free(ch);
            SSL_release(user);
        }
        for (SSL *s : users_.made) {
            SSL_release(s);
        }
        kvrl_quic_port_free(port_);
        kvrl_quic_engine_free(qeng_);
        BIO_free(bio_);
        kvrl::sys::mutex_free(mutex_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
        UdpTest::TearDown();
    }
    // Our port on a UDP socket of its own: a server port that validates
    // addresses or not, or a client port.
    void make_port(bool server, bool validate) {
        ctx_ = SSL_CTX_create(server ? TLS_server_role_method() : TLS_client_role_method());
        ASSERT_NE(nullptr, ctx_);
        if (server) {
            ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx_, pki_.cert.c_str(), SSL_FILETYPE_PEM));
            ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx_, pki_.key.c_str(), SSL_FILETYPE_PEM));
            SSL_CTX_set_alpn_choose_callback(ctx_, choose_h3, nullptr);
            users_.ctx = ctx_;
        } else {
            ASSERT_EQ(0, SSL_CTX_set_alpn_offer(ctx_, kAlpn, sizeof kAlpn));
            SSL_CTX_set_peer_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        }
        QUIC_PORT_ARGS pa{nullptr, server ? new_user : nullptr, server ? &users_ : nullptr, ctx_, 1, validate ? 1 : 0};
        port_ = kvrl_quic_engine_create_port(qeng_, &pa);
        ASSERT_NE(nullptr, port_);
        const int fd = udp_socket(&udp_port_, false);
        bio_ = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
        ASSERT_EQ(1, kvrl_quic_port_set_net_rbio(port_, bio_));
        ASSERT_EQ(1, kvrl_quic_port_set_net_wbio(port_, bio_));
        kvrl_quic_port_set_allow_incoming(port_, server ? 1 : 0);
    }
    void tick() { ASSERT_EQ(1, kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(qeng_), 0)); }
    void gtlsclient_handshakes(bool validate);

    kvrl_test::ScratchDir dir_;
    kvrl_test::QuicPki pki_;
    std::string docroot_;
    kvrl::sys::Mutex *mutex_ = nullptr;
    QUIC_ENGINE *qeng_ = nullptr;
    QUIC_PORT *port_ = nullptr;
    BIO *bio_ = nullptr;
    uint16_t udp_port_ = 0;
    SSL_CTX *ctx_ = nullptr;
    Users users_;
    std::vector<QUIC_CHANNEL *> channels_;
};

TEST_F(QuicChannelInterop, OurClientChannelHandshakesWithGtlsserver) {
    const struct {
        const char *name;
        bool retry;        // gtlsserver -V
        bool right_ca;     // the CA that signed the server's certificate
        const char *host;  // the host name the certificate must carry
        bool completes;
    } cases[] = {
        {"verified", false, true, "localhost", true},
        {"verified after a Retry", true, true, "localhost", true},
        {"untrusted CA", false, false, "localhost", false},
        {"wrong host name", false, true, "other.test", false},
    };
    make_port(false, false);
    // A second CA that signed nothing here.
    kvrl_test::ScratchDir other;
    const kvrl_test::QuicPki other_pki = kvrl_test::make_quic_pki(other.path());
    ASSERT_TRUE(other_pki.ok);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kvrl_test::Ngtcp2Server server;
        std::vector<std::string> extra{"--no-quic-dump"};
        if (c.retry) {
            extra.push_back("-V");
        }
        ASSERT_TRUE(server.start({AF_INET, docroot_, pki_.key, pki_.cert,
                                  dir_.file(std::string("server-") + c.name + ".log"), false, extra}))
            << server.why();
        // A context per row: each trusts one CA only.
        SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, cctx);
        ASSERT_EQ(0, SSL_CTX_set_alpn_offer(cctx, kAlpn, sizeof kAlpn));
        SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_PEER, nullptr);
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx, (c.right_ca ? pki_.ca : other_pki.ca).c_str()));
        SSL *tls = SSL_new(cctx);
        SSL_CTX_release(cctx);
        ASSERT_NE(nullptr, tls);
        ASSERT_EQ(1, SSL_set_expected_host(tls, c.host));
        ASSERT_EQ(1u, SSL_control(tls, 55, 0, const_cast<char *>("localhost")));
        QUIC_CHANNEL *ch = kvrl_quic_port_create_outgoing(port_, tls);
        ASSERT_NE(nullptr, ch);
        channels_.push_back(ch);
        BIO_ADDR *to = quic_udp::loopback(uint16_t(server.port()));
        ASSERT_EQ(1, kvrl_quic_channel_set_peer_addr(ch, to));
        BIO_ADDR_free(to);
        ASSERT_EQ(1, kvrl_quic_channel_begin(ch));
        for (int i = 0; i < 5000 && !kvrl_quic_channel_is_handshake_complete(ch) && !kvrl_quic_channel_is_term_any(ch);
             ++i) {
            tick();
            KVRL_pause_ms(1);
        }
        EXPECT_EQ(c.completes ? 1 : 0, kvrl_quic_channel_is_handshake_complete(ch));
        if (c.completes) {
            EXPECT_EQ(0, kvrl_quic_channel_is_term_any(ch));
            EXPECT_EQ(c.retry ? 1 : 0, ch->doing_retry);
            const unsigned char *chosen = nullptr;
            unsigned int chosen_len = 0;
            SSL_get0_alpn_result(tls, &chosen, &chosen_len);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(chosen), chosen_len), "h3");
            // The server saw the handshake through (it prints the ALPN line
            // after the completion line: wait for both).
            for (int i = 0; i < 200 && (server.output().find("QUIC handshake has completed") == std::string::npos ||
                                        server.output().find("Negotiated ALPN is h3") == std::string::npos);
                 ++i) {
                tick();
                KVRL_pause_ms(5);
            }
            EXPECT_NE(server.output().find("QUIC handshake has completed"), std::string::npos);
            EXPECT_NE(server.output().find("Negotiated ALPN is h3"), std::string::npos);
            // The server's HANDSHAKE_DONE confirms the handshake for us.
            // Until then our close would go in a Handshake packet only,
            // which a server that has confirmed and dropped its Handshake
            // keys cannot read.
            for (int i = 0; i < 2000 && !ch->handshake_confirmed; ++i) {
                tick();
                KVRL_pause_ms(1);
            }
            EXPECT_EQ(1u, ch->handshake_confirmed);
        } else {
            EXPECT_EQ(1, kvrl_quic_channel_is_term_any(ch)) << "the handshake neither completed nor failed";
            EXPECT_EQ(server.output().find("QUIC handshake has completed"), std::string::npos);
        }
        // A local close reaches the server before we go.
        kvrl_quic_channel_local_close(ch, 0, nullptr);
        for (int i = 0; i < 50; ++i) {
            tick();
            KVRL_pause_ms(2);
        }
        if (c.completes) {
            for (int i = 0; i < 200 && server.output().find("Draining period has started") == std::string::npos; ++i) {
                KVRL_pause_ms(5);
            }
            const std::string out = server.output();
            EXPECT_NE(out.find("Draining period has started"), std::string::npos)
                << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
        }
        server.process().stop();
        ERR_clear_all();
    }
}

// gtlsclient's handshake with our server port; with validation the
// connection comes from the Initial our Retry asked for.
void QuicChannelInterop::gtlsclient_handshakes(bool validate) {
    make_port(true, validate);
    const std::string log = dir_.file("client.log");
    kvrl_test::PeerProcess client;
    const std::string prog = kvrl_test::find_program("gtlsclient");
    ASSERT_FALSE(prog.empty()) << "gtlsclient is not installed (package ngtcp2-client)";
    ASSERT_TRUE(client.start({prog, "--no-quic-dump", "--no-http-dump", "--timeout=5s", "127.0.0.1",
                              std::to_string(udp_port_), kvrl_test::local_uri(udp_port_, "/small.bin")},
                             log));
    QUIC_CHANNEL *sch = nullptr;
    for (int i = 0; i < 5000; ++i) {
        tick();
        if (sch == nullptr && (sch = kvrl_quic_port_pop_incoming(port_)) != nullptr) {
            channels_.push_back(sch);
        }
        if (sch != nullptr && kvrl_quic_channel_is_handshake_complete(sch) &&
            client.output().find("QUIC handshake has been confirmed") != std::string::npos) {
            break;
        }
        KVRL_pause_ms(1);
    }
    ASSERT_NE(nullptr, sch) << "our port made no channel\n" << client.output().substr(0, 4000);
    EXPECT_EQ(1, kvrl_quic_channel_is_handshake_complete(sch));
    const std::string out = client.output();
    EXPECT_NE(out.find("QUIC handshake has completed"), std::string::npos) << out.substr(0, 4000);
    EXPECT_NE(out.find("QUIC handshake has been confirmed"), std::string::npos);
    EXPECT_NE(out.find("Negotiated ALPN is h3"), std::string::npos);
    // After a Retry the channel knows the client's first destination ID.
    EXPECT_EQ(validate, sch->odcid.id_length != 0);
    // Our close reaches the client, which then ends.
    kvrl_quic_channel_local_close(sch, 0, nullptr);
    int status = -1;
    for (int i = 0; i < 3000 && (status = client.wait_exit(0)) < 0; ++i) {
        tick();
        KVRL_pause_ms(1);
    }
    EXPECT_GE(status, 0) << "gtlsclient did not end after our close";
    client.kill_now();
}

TEST_F(QuicChannelInterop, GtlsclientHandshakesWithOurServerPort) { gtlsclient_handshakes(false); }

TEST_F(QuicChannelInterop, GtlsclientHandshakesWithOurValidatingServerPort) { gtlsclient_handshakes(true); }

}  // namespace
