// DTLS 1.2 against GnuTLS's and Botan's programs on loopback, in both roles:
// our connection's datagram pair is carried to and from a UDP socket.  The
// cookie exchange, suites, resumption, client certificates, a small MTU
// that cuts the certificate flights, and SRTP with its keying material.
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "test/ssl/interop/tls_peers.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr long kSetMinVersion = 123, kSetMaxVersion = 124, kHandleTimeout = 74, kSetMtu = 17;
constexpr uint64_t kOptNoMtuQuery = 0x1000, kOptCookieExchange = 0x2000, kOptNoTicket = 0x4000;

std::string vec(const std::string &name) { return kvrl_test::vector_path("tls12/" + name); }

// A free UDP port on loopback, as the kernel hands it out.
int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// Carries datagrams between a UDP socket connected to the peer and the
// test's half of the connection's datagram pair.
struct UdpPump {
    int fd = -1;
    BIO *half = nullptr;
    size_t largest = 0;  // the largest datagram we sent
    sockaddr_in peer{};  // when set, the only peer, on an unconnected socket
    // Connected to the peer's port, from `local_port` when not 0.
    explicit UdpPump(int port, int local_port = 0) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (local_port != 0 && fd >= 0) {
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            a.sin_port = htons(uint16_t(local_port));
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
            }
        }
        a.sin_port = htons(uint16_t(port));
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~UdpPump() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Sends what the connection wrote, then waits up to ms for the peer.
    bool step(int ms) {
        unsigned char buf[65536];
        for (;;) {
            const int n = BIO_read(half, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            const ssize_t sent =
                peer.sin_family == AF_INET
                    ? sendto(fd, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(&peer), sizeof peer)
                    : send(fd, buf, size_t(n), 0);
            if (sent != n) {
                return false;
            }
            largest = size_t(n) > largest ? size_t(n) : largest;
        }
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, ms) == 1) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
            ms = 0;
            if (peer.sin_family == AF_INET &&
                (from.sin_port != peer.sin_port || from.sin_addr.s_addr != peer.sin_addr.s_addr)) {
                continue;  // another client's datagram
            }
            if (n <= 0 || BIO_write(half, buf, int(n)) != int(n)) {
                return false;
            }
        }
        return true;
    }
};

class Dtls12Interop : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ASSERT_TRUE(tls_peers::have_program("gnutls-serv")) << "gnutls-serv is not installed"; }
    tls_peers::TempDir dir_;
};

// Our client over its own UDP socket to a server program on loopback.
struct OurClient {
    UdpPump pump;
    SSL *ssl = nullptr;
    int rc = -1;
    std::string errors;
    explicit OurClient(int port, int local_port = 0) : pump(port, local_port) {}
    int local_port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        return getsockname(pump.fd, reinterpret_cast<sockaddr *>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
    }
    ~OurClient() {
        SSL_release(ssl);
        BIO_free(pump.half);
    }
    OurClient(const OurClient &) = delete;
    OurClient &operator=(const OurClient &) = delete;
    // The handshake to DTLS 1.2, the connection set up by `setup` first.
    bool handshake(SSL_CTX *ctx, const char *host, int mtu, const std::function<void(SSL *)> &setup = {}) {
        ssl = SSL_new(ctx);
        if (ssl == nullptr || pump.fd < 0) {
            return false;
        }
        SSL_set_client_role(ssl);
        SSL_control(ssl, kSetMaxVersion, DTLS1_2_VERSION, nullptr);
        SSL_control(ssl, kSetMinVersion, DTLS1_2_VERSION, nullptr);
        if (host != nullptr) {
            SSL_set_expected_host(ssl, host);
        }
        if (mtu != 0) {
            SSL_add_option_bits(ssl, kOptNoMtuQuery);
            SSL_control(ssl, kSetMtu, mtu, nullptr);
        }
        if (setup) {
            setup(ssl);
        }
        BIO *a = nullptr;
        if (BIO_new_datagram_pair(&a, 0, &pump.half, 0) != 1) {
            return false;
        }
        SSL_set_bio_pair(ssl, a, a);
        for (int turn = 0; turn < 100 && rc != 1; ++turn) {
            rc = SSL_do_handshake(ssl);
            errors += tls_peers::take_errors();
            if (rc != 1) {
                if (!pump.step(200)) {
                    return false;
                }
                SSL_control(ssl, kHandleTimeout, 0, nullptr);
            }
        }
        return rc == 1 && pump.step(0);
    }
    // A line written and the echo read; what came back.
    std::string echo(const std::string &line) {
        if (SSL_write(ssl, line.data(), int(line.size())) != int(line.size())) {
            return "(write failed)";
        }
        std::string got;
        char buf[256];
        for (int turn = 0; turn < 50 && got.size() < line.size(); ++turn) {
            if (!pump.step(100)) {
                break;
            }
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, size_t(n));
            }
        }
        return got;
    }
    // Our close_notify; with `await_answer`, then the server's own, after
    // which the server sends this socket nothing more.  Closing the socket
    // before that answer arrives gets the server "port unreachable" from
    // the kernel, and a server whose socket is connected to ours (Botan's
    // tls_server) then fails to wait for its next client.  True when the
    // answer came or was not awaited.
    bool close(bool await_answer = false) {
        SSL_shutdown(ssl);
        if (!await_answer) {
            return pump.step(0);
        }
        char buf[256];
        for (int turn = 0; turn < 50 && (SSL_get_shutdown_state(ssl) & SSL_SHUTDOWN_RECEIVED_FLAG) == 0; ++turn) {
            if (!pump.step(100)) {
                break;
            }
            (void)SSL_read(ssl, buf, sizeof buf);
        }
        return (SSL_get_shutdown_state(ssl) & SSL_SHUTDOWN_RECEIVED_FLAG) != 0;
    }
};

SSL_CTX *our_client_ctx(const std::string &ca) {
    SSL_CTX *ctx = SSL_CTX_create(DTLS_client_role_method());
    if (ctx != nullptr) {
        SSL_CTX_load_verify_file_path(ctx, ca.c_str());
        SSL_CTX_set_peer_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

// gnutls-serv --udp --echo on a fresh port (set in `port`), waited for
// until its IPv4 socket is bound.  It prints the "listening" line before
// it binds and, when the bind fails, carries on with IPv6 alone; so its
// "done" is what counts, and a port taken by another program between
// free_udp_port and that bind gets a new one.
std::unique_ptr<tls_peers::Child> start_gnutls_serv(int &port, const std::vector<std::string> &options,
                                                    const std::string &log) {
    std::unique_ptr<tls_peers::Child> serv;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_udp_port();
        std::vector<std::string> argv = {"gnutls-serv", "--udp", "--echo", "--port", std::to_string(port)};
        argv.insert(argv.end(), options.begin(), options.end());
        serv = std::make_unique<tls_peers::Child>(argv, log);
        const std::string bound = "listening on IPv4 0.0.0.0 port " + std::to_string(port) + "...done";
        for (int t = 0; serv->started() && port != 0 && t < 10000; t += 50) {
            const std::string out = serv->output();
            if (out.find(bound) != std::string::npos) {
                return serv;
            }
            if (out.find("bind() failed") != std::string::npos) {
                break;
            }
            usleep(50000);
        }
    }
    ADD_FAILURE() << "gnutls-serv did not start: " << serv->output();
    return serv;
}

TEST_F(Dtls12Interop, OurClientAgainstGnutlsServ) {
    struct Row {
        const char *priority;
        const char *cert;
        int mtu = 0;               // both sides; 0: the defaults
        bool client_cert = false;  // gnutls-serv requires and verifies ours
    };
    const Row rows[] = {
        {"NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-128-GCM", "server_rsa"},
        {"NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-ECDSA:-CIPHER-ALL:+CHACHA20-POLY1305", "server_p256"},
        {"NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-128-CBC:-MAC-ALL:+SHA1:+SHA256",
         "server_rsa"},
        // The certificate flight cut into fragments both ways.
        {"NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-128-GCM", "server_rsa", 300},
        // Our certificate asked for, and both certificate flights cut.
        {"NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-ECDSA:-CIPHER-ALL:+AES-256-GCM", "server_p256", 0, true},
        {"NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-128-GCM", "server_rsa", 300, true},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.priority) + (r.client_cert ? " client certificate" : "") + " mtu " +
                     std::to_string(r.mtu));
        int port = 0;
        std::vector<std::string> opts = {"--priority",     r.priority,
                                         "--x509certfile", vec(std::string(r.cert) + ".pem"),
                                         "--x509keyfile",  vec(std::string(r.cert) + ".key")};
        if (r.client_cert) {
            opts.insert(opts.end(), {"--require-client-cert", "--verify-client-cert", "--x509cafile", vec("root.pem")});
        } else {
            opts.push_back("--disable-client-cert");
        }
        if (r.mtu != 0) {
            opts.push_back("--mtu=" + std::to_string(r.mtu));
        }
        auto serv = start_gnutls_serv(port, opts, dir_.file("serv" + std::to_string(n++) + ".log"));
        SSL_CTX *ctx = our_client_ctx(vec("root.pem"));
        ASSERT_NE(nullptr, ctx);
        if (r.client_cert) {
            ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx, vec("client_p256.pem").c_str(), SSL_FILETYPE_PEM));
            ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, vec("client_p256.key").c_str(), SSL_FILETYPE_PEM));
        }
        {
            OurClient cl(port);
            EXPECT_TRUE(cl.handshake(ctx, "tls12.example", r.mtu)) << SSL_state_text(cl.ssl) << "\n"
                                                                   << cl.errors << serv->output();
            if (cl.rc == 1) {
                EXPECT_EQ(DTLS1_2_VERSION, SSL_get_protocol_version(cl.ssl));
                if (r.mtu != 0) {
                    EXPECT_LE(cl.pump.largest, size_t(r.mtu));
                }
                EXPECT_EQ("hello over DTLS\n", cl.echo("hello over DTLS\n")) << tls_peers::take_errors();
            }
        }
        SSL_CTX_release(ctx);
        ERR_clear_all();
    }
}

// A second connection offers the first one's session and the server takes
// it up: gnutls-serv (its session cache and tickets) and Botan's tls_server.
TEST_F(Dtls12Interop, OurClientResumesWithGnutlsAndBotanServers) {
    ASSERT_TRUE(tls_peers::have_program("botan")) << "botan is not installed";
    struct Row {
        const char *name;
        bool botan;
        bool no_ticket;  // ours and gnutls-serv's: the session id instead
        bool ticket;     // the server issues one
    };
    const Row rows[] = {{"gnutls-serv, ticket", false, false, true},
                        {"gnutls-serv, session id", false, true, false},
                        {"botan tls_server", true, false, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int port = free_udp_port();  // gnutls-serv rows take a new one
        ASSERT_NE(0, port);
        std::unique_ptr<tls_peers::Child> serv;
        const std::string log =
            dir_.file(std::string(r.botan ? "botan" : "gnutls") + (r.no_ticket ? "-id" : "") + ".log");
        if (r.botan) {
            serv = std::make_unique<tls_peers::Child>(
                std::vector<std::string>{"botan", "tls_server", vec("server_p256.pem"), vec("server_p256.p8"),
                                         "--port=" + std::to_string(port), "--type=udp"},
                log);
            ASSERT_TRUE(serv->started());
            ASSERT_TRUE(serv->wait_for_output("port", 10000)) << serv->output();
        } else {
            std::vector<std::string> opts = {"--x509certfile", vec("server_p256.pem"), "--x509keyfile",
                                             vec("server_p256.key"), "--disable-client-cert"};
            if (r.no_ticket) {
                opts.push_back("--noticket");
            }
            serv = start_gnutls_serv(port, opts, log);
        }
        SSL_CTX *ctx = our_client_ctx(vec("root.pem"));
        ASSERT_NE(nullptr, ctx);
        if (r.no_ticket) {
            SSL_CTX_add_option_bits(ctx, kOptNoTicket);
        }
        SSL_SESSION *session = nullptr;
        // Botan's server answers one client address: the second connection
        // comes from the first one's port.
        int local_port = 0;
        for (int conn = 0; conn < 2; ++conn) {
            SCOPED_TRACE("connection " + std::to_string(conn));
            OurClient cl(port, local_port);
            local_port = r.botan ? cl.local_port() : 0;
            ASSERT_TRUE(cl.handshake(ctx, "tls12.example", 0,
                                     [&](SSL *s) {
                                         if (session != nullptr) {
                                             EXPECT_EQ(1, SSL_install_session(s, session));
                                         }
                                     }))
                << SSL_state_text(cl.ssl) << "\n"
                << cl.errors << serv->output();
            EXPECT_EQ(conn, SSL_session_was_reused(cl.ssl));
            const std::string got = cl.echo("resumed line\n");
            EXPECT_NE(std::string::npos, got.find("resumed line")) << got << serv->output();
            if (conn == 0) {
                session = SSL_acquire_session(cl.ssl);
                ASSERT_NE(nullptr, session);
                EXPECT_EQ(r.ticket, SSL_SESSION_holds_ticket(session) == 1);
            }
            // Botan's server answers the close and then waits for the next
            // client on its socket, still connected to this one's address:
            // the next connection starts when that answer is in.
            // gnutls-serv answers none, and its socket takes any client.
            EXPECT_TRUE(cl.close(r.botan)) << tls_peers::take_errors() << serv->output();
        }
        SSL_SESSION_release(session);
        SSL_CTX_release(ctx);
        ERR_clear_all();
    }
}

// Botan's tls_server over UDP, which echoes what it reads, with each suite
// our client asks for alone.
TEST_F(Dtls12Interop, OurClientSuitesAgainstBotanServer) {
    ASSERT_TRUE(tls_peers::have_program("botan")) << "botan is not installed";
    struct Row {
        const char *cert, *suite;
    };
    const Row rows[] = {
        {"server_p256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"server_p256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"server_rsa", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"server_rsa", "ECDHE-RSA-AES128-SHA256"},
    };
    const std::string policy = dir_.file("policy.txt");
    ASSERT_TRUE(tls_peers::write_text(policy,
                                      "allow_tls10=false\nallow_tls11=false\nallow_tls12=true\n"
                                      "allow_dtls10=false\nallow_dtls12=true\n"
                                      "ciphers=AES-256/GCM AES-128/GCM ChaCha20Poly1305 AES-128 AES-256\n"
                                      "macs=AEAD SHA-256 SHA-384 SHA-1\n"
                                      "key_exchange_methods=ECDH\n"));
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.suite);
        const int port = free_udp_port();
        ASSERT_NE(0, port);
        tls_peers::Child serv(
            {"botan", "tls_server", vec(std::string(r.cert) + ".pem"), vec(std::string(r.cert) + ".p8"),
             "--port=" + std::to_string(port), "--type=udp", "--policy=" + policy},
            dir_.file("botan-suite" + std::to_string(n++) + ".log"));
        ASSERT_TRUE(serv.started());
        ASSERT_TRUE(serv.wait_for_output("port", 10000)) << serv.output();
        SSL_CTX *ctx = our_client_ctx(vec("root.pem"));
        ASSERT_NE(nullptr, ctx);
        {
            OurClient cl(port);
            EXPECT_TRUE(
                cl.handshake(ctx, "tls12.example", 0, [&](SSL *s) { EXPECT_EQ(1, SSL_set_cipher_list(s, r.suite)); }))
                << SSL_state_text(cl.ssl) << "\n"
                << cl.errors << serv.output();
            if (cl.rc == 1) {
                const SSL_CIPHER_SUITE *cs = SSL_get_session_cipher(cl.ssl);
                EXPECT_STREQ(r.suite, cs != nullptr ? SSL_CIPHER_SUITE_get_name(cs) : "");
                const std::string got = cl.echo("suite line\n");
                EXPECT_NE(std::string::npos, got.find("suite line")) << got << serv.output();
                cl.close();
            }
        }
        SSL_CTX_release(ctx);
        ERR_clear_all();
    }
}

// Our client offers two SRTP profiles against gnutls-serv's one.
TEST_F(Dtls12Interop, OurClientNegotiatesSrtpWithGnutlsServ) {
    int port = 0;
    auto serv = start_gnutls_serv(port,
                                  {"--x509certfile", vec("server_p256.pem"), "--x509keyfile", vec("server_p256.key"),
                                   "--disable-client-cert", "--srtp-profiles=SRTP_AES128_CM_HMAC_SHA1_80"},
                                  dir_.file("serv-srtp.log"));
    SSL_CTX *ctx = our_client_ctx(vec("root.pem"));
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, SSL_CTX_set_srtp_profile_list(ctx, "SRTP_AES128_CM_SHA1_32:SRTP_AES128_CM_SHA1_80"));
    {
        OurClient cl(port);
        ASSERT_TRUE(cl.handshake(ctx, "tls12.example", 0)) << cl.errors << serv->output();
        const SRTP_PROFILE_ENTRY *prof = SSL_get_negotiated_srtp_profile(cl.ssl);
        ASSERT_NE(nullptr, prof);
        EXPECT_STREQ("SRTP_AES128_CM_SHA1_80", prof->name);
        EXPECT_EQ(1u, prof->id);
        EXPECT_EQ("srtp line\n", cl.echo("srtp line\n"));
    }
    SSL_CTX_release(ctx);
}

// gnutls-cli --udp against our server, which asks for the cookie exchange
// (a callback pair of the test) and echoes one line.
int test_cookie(SSL *, unsigned char *cookie, unsigned int *len) {
    std::memcpy(cookie, "interop-cookie", 14);
    *len = 14;
    return 1;
}
int check_test_cookie(SSL *, const unsigned char *cookie, unsigned int len) {
    return len == 14 && std::memcmp(cookie, "interop-cookie", 14) == 0 ? 1 : 0;
}

// How our server meets one client program.
struct Serve {
    std::vector<std::string> argv;   // "{port}" stands for our port
    std::vector<std::string> again;  // when set, a second program for the next connection
    std::string cert, key, log;
    int conns = 1;  // connections in turn on one context (2 for a resumption)
    int mtu = 0;    // ours; 0: the default
    std::function<void(SSL_CTX *)> setup;
    std::function<void(SSL *, int conn, tls_peers::Child &)> check;  // after each handshake
};

// Waits for the first datagram of a client other than `old`; the pump
// answers only that client from then on.
bool take_client(UdpPump &pump, std::vector<unsigned char> &first, const sockaddr_in &old) {
    for (int turn = 0; turn < 200; ++turn) {
        pollfd p{pump.fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) {
            continue;
        }
        first.resize(65536);
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n = recvfrom(pump.fd, first.data(), first.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n <= 0) {
            return false;
        }
        if (from.sin_port == old.sin_port && from.sin_addr.s_addr == old.sin_addr.s_addr) {
            continue;  // a late datagram of the connection before
        }
        first.resize(size_t(n));
        pump.peer = from;
        return true;
    }
    return false;
}

void serve(Serve sv_opts) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    UdpPump pump(0);
    if (pump.fd >= 0) {
        close(pump.fd);
    }
    pump.fd = fd;  // closed with the pump
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen));
    for (std::vector<std::string> *argv : {&sv_opts.argv, &sv_opts.again}) {
        for (std::string &arg : *argv) {
            const size_t at = arg.find("{port}");
            if (at != std::string::npos) {
                arg.replace(at, 6, std::to_string(ntohs(a.sin_port)));
            }
        }
    }
    auto child = std::make_unique<tls_peers::Child>(sv_opts.argv, sv_opts.log);
    ASSERT_TRUE(child->started());
    SSL_CTX *ctx = SSL_CTX_create(DTLS_server_role_method());
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx, sv_opts.cert.c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, sv_opts.key.c_str(), SSL_FILETYPE_PEM));
    SSL_CTX_store_cookie_generate_cb(ctx, test_cookie);
    SSL_CTX_store_cookie_verify_cb(ctx, check_test_cookie);
    if (sv_opts.setup) {
        sv_opts.setup(ctx);
    }
    sockaddr_in prev{};
    for (int conn = 0; conn < sv_opts.conns; ++conn) {
        SCOPED_TRACE("connection " + std::to_string(conn));
        tls_peers::Child &cli = *child;
        std::vector<unsigned char> first;
        ASSERT_TRUE(take_client(pump, first, prev)) << cli.output();
        prev = pump.peer;
        SSL *sv = SSL_new(ctx);
        ASSERT_NE(nullptr, sv);
        SSL_set_server_role(sv);
        SSL_add_option_bits(sv, kOptCookieExchange);
        if (sv_opts.mtu != 0) {
            SSL_add_option_bits(sv, kOptNoMtuQuery);
            ASSERT_NE(0u, SSL_control(sv, kSetMtu, sv_opts.mtu, nullptr));
        }
        BIO *x = nullptr, *y = nullptr;
        ASSERT_EQ(1, BIO_new_datagram_pair(&x, 0, &y, 0));
        SSL_set_bio_pair(sv, x, x);
        pump.half = y;
        pump.largest = 0;
        ASSERT_EQ(int(first.size()), BIO_write(y, first.data(), int(first.size())));
        int rs = -1;
        std::string errors;
        for (int turn = 0; turn < 100 && rs != 1; ++turn) {
            rs = SSL_do_handshake(sv);
            errors += tls_peers::take_errors();
            if (rs != 1) {
                ASSERT_TRUE(pump.step(200));
                SSL_control(sv, kHandleTimeout, 0, nullptr);
            }
        }
        ASSERT_TRUE(pump.step(0));
        EXPECT_EQ(1, rs) << SSL_state_text(sv) << "\n" << errors << cli.output();
        if (rs == 1 && sv_opts.mtu != 0) {
            EXPECT_LE(pump.largest, size_t(sv_opts.mtu));
        }
        if (rs == 1 && sv_opts.check) {
            sv_opts.check(sv, conn, cli);
        }
        char buf[256];
        if (rs == 1 && conn + 1 < sv_opts.conns) {
            // The client leaves to come back: its close ends the reads.
            if (!sv_opts.again.empty()) {
                cli.close_stdin();
            }
            for (int turn = 0; turn < 30 && (SSL_get_shutdown_state(sv) & SSL_SHUTDOWN_RECEIVED_FLAG) == 0; ++turn) {
                ASSERT_TRUE(pump.step(100));
                (void)SSL_read(sv, buf, sizeof buf);
            }
            EXPECT_GE(SSL_shutdown(sv), 0);
            ASSERT_TRUE(pump.step(0));
            ERR_clear_all();
            if (!sv_opts.again.empty()) {
                cli.wait_exit(5000);
                child = std::make_unique<tls_peers::Child>(sv_opts.again, sv_opts.log + ".again");
                ASSERT_TRUE(child->started());
            }
        } else if (rs == 1) {
            const std::string line = "hello from the peer\n";
            ASSERT_TRUE(cli.send(line));
            int got = -1;
            for (int turn = 0; turn < 50 && got <= 0; ++turn) {
                ASSERT_TRUE(pump.step(100));
                got = SSL_read(sv, buf, sizeof buf);
            }
            ASSERT_GT(got, 0) << tls_peers::take_errors() << cli.output();
            EXPECT_EQ(line, std::string(buf, size_t(got)));
            EXPECT_EQ(got, SSL_write(sv, buf, got));
            ASSERT_TRUE(pump.step(0));
            // The close lets a client that buffers its output write it out.
            EXPECT_GE(SSL_shutdown(sv), 0);
            ASSERT_TRUE(pump.step(200));
            cli.close_stdin();
            cli.wait_exit(5000);
            EXPECT_NE(std::string::npos, cli.output().find("hello from the peer")) << cli.output();
        }
        SSL_release(sv);
        BIO_free(y);
        pump.half = nullptr;
        if (rs != 1) {
            break;
        }
    }
    SSL_CTX_release(ctx);
    ERR_clear_all();
}

void serve_one(std::vector<std::string> argv, const std::string &cert, const std::string &key, const std::string &log) {
    Serve s;
    s.argv = std::move(argv);
    s.cert = cert;
    s.key = key;
    s.log = log;
    serve(std::move(s));
}

TEST_F(Dtls12Interop, GnutlsCliAgainstOurServer) {
    ASSERT_TRUE(tls_peers::have_program("gnutls-cli")) << "gnutls-cli is not installed";
    serve_one(
        {"gnutls-cli", "--udp", "--port", "{port}", "--x509cafile", vec("root.pem"), "--verify-hostname=tls12.example",
         "--priority", "NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-ECDSA:-CIPHER-ALL:+AES-256-GCM", "127.0.0.1"},
        vec("server_p256.pem"), vec("server_p256.key"), dir_.file("cli.log"));
}

// gnutls-cli comes back with --resume and is taken up; it sends the client
// certificate our server asks for and checks; at an MTU of 300 on both sides
// both certificate flights are cut into fragments.
TEST_F(Dtls12Interop, GnutlsCliResumesAndAuthenticatesToOurServer) {
    ASSERT_TRUE(tls_peers::have_program("gnutls-cli")) << "gnutls-cli is not installed";
    struct Row {
        const char *name;
        std::vector<std::string> options;
        const char *cert;
        int conns = 1, mtu = 0;
        bool client_cert = false;
    };
    const std::vector<std::string> cert = {"--x509certfile", vec("client_p256.pem"), "--x509keyfile",
                                           vec("client_p256.key")};
    std::vector<std::string> small = cert;
    small.push_back("--mtu=300");
    const Row rows[] = {
        {"resumption", {"--resume"}, "server_p256", 2},
        {"client certificate", cert, "server_p256", 1, 0, true},
        {"client certificate, MTU 300", small, "server_rsa", 1, 300, true},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Serve s;
        s.argv = {"gnutls-cli",
                  "--udp",
                  "--port",
                  "{port}",
                  "--x509cafile",
                  vec("root.pem"),
                  "--verify-hostname=tls12.example",
                  "--priority",
                  "NORMAL:-VERS-ALL:+VERS-DTLS1.2"};
        s.argv.insert(s.argv.end(), r.options.begin(), r.options.end());
        s.argv.push_back("127.0.0.1");
        s.cert = vec(std::string(r.cert) + ".pem");
        s.key = vec(std::string(r.cert) + ".key");
        s.log = dir_.file("cli" + std::to_string(n++) + ".log");
        s.conns = r.conns;
        s.mtu = r.mtu;
        bool checked = false;
        if (r.client_cert) {
            s.setup = [&](SSL_CTX *ctx) {
                ASSERT_EQ(1, SSL_CTX_load_verify_file_path(ctx, vec("root.pem").c_str()));
                SSL_CTX_set_peer_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            };
        }
        s.check = [&](SSL *sv, int conn, tls_peers::Child &) {
            EXPECT_EQ(conn, SSL_session_was_reused(sv));
            EXPECT_EQ(r.client_cert, SSL_get0_peer_cert(sv) != nullptr);
            checked = conn + 1 == r.conns;
        };
        serve(std::move(s));
        EXPECT_TRUE(checked);
    }
}

// Botan's tls_client keeps its session in a database and resumes it in a
// second run.
TEST_F(Dtls12Interop, BotanClientResumesWithOurServer) {
    ASSERT_TRUE(tls_peers::have_program("botan")) << "botan is not installed";
    ASSERT_EQ(0, mkdir(dir_.file("pki").c_str(), 0700));
    const tls_peers::Pki p = tls_peers::make_pki_in(dir_.file("pki"), tls_peers::KeyKind::ecdsa_p256, "localhost");
    ASSERT_TRUE(p.ok);
    Serve s;
    s.argv = {"botan",
              "tls_client",
              "localhost",
              "--port={port}",
              "--type=udp",
              "--trusted-cas=" + p.ca,
              "--skip-system-cert-store",
              "--session-db=" + dir_.file("sessions.db"),
              "--session-db-pass=test-only"};
    s.again = s.argv;
    s.cert = p.leaf;
    s.key = p.leaf_key;
    s.log = dir_.file("botan.log");
    s.conns = 2;
    int checked = 0;
    s.check = [&](SSL *sv, int conn, tls_peers::Child &) {
        EXPECT_EQ(conn, SSL_session_was_reused(sv));
        ++checked;
    };
    serve(std::move(s));
    EXPECT_EQ(2, checked);
}

// The peer's hex dump after "label": the bytes it printed.
std::string hex_after(const std::string &text, const std::string &label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) {
        return "";
    }
    std::string out;
    for (size_t i = at + label.size(); i < text.size() && text[i] != '\n'; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(text[i])) != 0) {
            out += char(std::tolower(static_cast<unsigned char>(text[i])));
        }
    }
    return out;
}

// gnutls-cli offers two SRTP profiles in the other order than ours: our
// server's preference holds, and the keying material both export under
// "EXTRACTOR-dtls_srtp" (RFC 5764 section 4.2) is the same.
TEST_F(Dtls12Interop, SrtpProfileAndKeyingMaterialAgreeWithGnutlsCli) {
    ASSERT_TRUE(tls_peers::have_program("gnutls-cli")) << "gnutls-cli is not installed";
    Serve s;
    s.argv = {"gnutls-cli",
              "--udp",
              "--port",
              "{port}",
              "--x509cafile",
              vec("root.pem"),
              "--verify-hostname=tls12.example",
              "--srtp-profiles=SRTP_AES128_CM_HMAC_SHA1_32:SRTP_AES128_CM_HMAC_SHA1_80",
              "--keymatexport=EXTRACTOR-dtls_srtp",
              "--keymatexportsize=60",
              "127.0.0.1"};
    s.cert = vec("server_p256.pem");
    s.key = vec("server_p256.key");
    s.log = dir_.file("cli-srtp.log");
    s.setup = [](SSL_CTX *ctx) {
        ASSERT_EQ(0, SSL_CTX_set_srtp_profile_list(ctx, "SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32"));
    };
    bool checked = false;
    s.check = [&](SSL *sv, int, tls_peers::Child &cli) {
        checked = true;
        const SRTP_PROFILE_ENTRY *prof = SSL_get_negotiated_srtp_profile(sv);
        ASSERT_NE(nullptr, prof);
        EXPECT_STREQ("SRTP_AES128_CM_SHA1_80", prof->name);
        static const char kLabel[] = "EXTRACTOR-dtls_srtp";
        unsigned char km[60];
        ASSERT_EQ(1, SSL_export_key_material(sv, km, sizeof km, kLabel, sizeof kLabel - 1, nullptr, 0, 0));
        std::string ours;
        for (unsigned char b : km) {
            static const char kHex[] = "0123456789abcdef";
            ours += kHex[b >> 4];
            ours += kHex[b & 15];
        }
        ASSERT_TRUE(cli.wait_for_output("Key material: ", 5000)) << cli.output();
        EXPECT_EQ(ours, hex_after(cli.output(), "Key material: ")) << cli.output();
        EXPECT_NE(std::string::npos, cli.output().find("SRTP_AES128_CM_HMAC_SHA1_80")) << cli.output();
    };
    serve(std::move(s));
    EXPECT_TRUE(checked);
}

TEST_F(Dtls12Interop, BotanClientAgainstOurServer) {
    ASSERT_TRUE(tls_peers::have_program("botan")) << "botan is not installed";
    ASSERT_EQ(0, mkdir(dir_.file("pki").c_str(), 0700));
    const tls_peers::Pki p = tls_peers::make_pki_in(dir_.file("pki"), tls_peers::KeyKind::ecdsa_p256, "localhost");
    ASSERT_TRUE(p.ok);
    serve_one({"botan", "tls_client", "localhost", "--port={port}", "--type=udp", "--trusted-cas=" + p.ca,
               "--skip-system-cert-store"},
              p.leaf, p.leaf_key, dir_.file("botan.log"));
}

}  // namespace
