// Our DTLS 1.2 client against gnutls-serv --udp on loopback: the
// connection's datagram pair is carried to and from a UDP socket, and the
// handshake, a line and its echo go through.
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

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr long kSetMinVersion = 123, kSetMaxVersion = 124, kHandleTimeout = 74, kSetMtu = 17;
constexpr uint64_t kOptNoMtuQuery = 0x1000, kOptCookieExchange = 0x2000;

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
    explicit UdpPump(int port) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
            if (send(fd, buf, size_t(n), 0) != n) {
                return false;
            }
            largest = size_t(n) > largest ? size_t(n) : largest;
        }
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, ms) == 1) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || BIO_write(half, buf, int(n)) != int(n)) {
                return false;
            }
            ms = 0;
        }
        return true;
    }
};

class Dtls12Interop : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ASSERT_TRUE(tls_peers::have_program("gnutls-serv")) << "gnutls-serv is not installed"; }
    tls_peers::TempDir dir_;
};

TEST_F(Dtls12Interop, OurClientAgainstGnutlsServ) {
    struct Row {
        const char *priority;
        const char *cert;
        int mtu = 0;  // both sides; 0: the defaults
    };
    const Row rows[] = {
        {"NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-128-GCM", "server_rsa"},
        {"NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-ECDSA:-CIPHER-ALL:+CHACHA20-POLY1305", "server_p256"},
        {"NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-128-CBC:-MAC-ALL:+SHA1:+SHA256",
         "server_rsa"},
        // The certificate flight cut into fragments both ways.
        {"NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-128-GCM", "server_rsa", 300},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.priority);
        const int port = free_udp_port();
        ASSERT_NE(0, port);
        std::vector<std::string> argv = {"gnutls-serv",
                                         "--udp",
                                         "--echo",
                                         "--port",
                                         std::to_string(port),
                                         "--priority",
                                         r.priority,
                                         "--x509certfile",
                                         vec(std::string(r.cert) + ".pem"),
                                         "--x509keyfile",
                                         vec(std::string(r.cert) + ".key"),
                                         "--disable-client-cert"};
        if (r.mtu != 0) {
            argv.push_back("--mtu=" + std::to_string(r.mtu));
        }
        tls_peers::Child serv(argv, dir_.file("serv" + std::to_string(n++) + ".log"));
        ASSERT_TRUE(serv.started());
        ASSERT_TRUE(serv.wait_for_output("listening on IPv4", 10000)) << serv.output();
        SSL_CTX *ctx = SSL_CTX_create(DTLS_client_role_method());
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(ctx, vec("root.pem").c_str()));
        SSL_CTX_set_peer_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL *cl = SSL_new(ctx);
        ASSERT_NE(nullptr, cl);
        SSL_set_client_role(cl);
        ASSERT_NE(0u, SSL_control(cl, kSetMaxVersion, DTLS1_2_VERSION, nullptr));
        ASSERT_NE(0u, SSL_control(cl, kSetMinVersion, DTLS1_2_VERSION, nullptr));
        ASSERT_EQ(1, SSL_set_expected_host(cl, "tls12.example"));
        if (r.mtu != 0) {
            SSL_add_option_bits(cl, kOptNoMtuQuery);
            ASSERT_NE(0u, SSL_control(cl, kSetMtu, r.mtu, nullptr));
        }
        BIO *a = nullptr, *b = nullptr;
        ASSERT_EQ(1, BIO_new_datagram_pair(&a, 0, &b, 0));
        SSL_set_bio_pair(cl, a, a);
        UdpPump pump(port);
        pump.half = b;
        ASSERT_GE(pump.fd, 0);
        int rc = -1;
        std::string errors;
        for (int turn = 0; turn < 100 && rc != 1; ++turn) {
            rc = SSL_do_handshake(cl);
            errors += tls_peers::take_errors();
            if (rc != 1) {
                ASSERT_TRUE(pump.step(200));
                SSL_control(cl, kHandleTimeout, 0, nullptr);
            }
        }
        EXPECT_EQ(1, rc) << SSL_state_text(cl) << "\n" << errors << serv.output();
        if (rc == 1) {
            EXPECT_EQ(DTLS1_2_VERSION, SSL_get_protocol_version(cl));
            if (r.mtu != 0) {
                EXPECT_LE(pump.largest, size_t(r.mtu));
            }
            const std::string line = "hello over DTLS\n";
            EXPECT_EQ(int(line.size()), SSL_write(cl, line.data(), int(line.size())));
            char buf[256];
            int got = -1;
            for (int turn = 0; turn < 50 && got <= 0; ++turn) {
                ASSERT_TRUE(pump.step(100));
                got = SSL_read(cl, buf, sizeof buf);
            }
            ASSERT_GT(got, 0) << tls_peers::take_errors();
            EXPECT_EQ(line, std::string(buf, size_t(got)));
        }
        SSL_release(cl);
        BIO_free(b);
        SSL_CTX_release(ctx);
        ERR_clear_all();
    }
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

// One client program (its arguments with "{port}" for the port) against
// our server on a UDP socket, the server's certificate and key given.
void serve_one(std::vector<std::string> argv, const std::string &cert, const std::string &key, const std::string &log) {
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
    for (std::string &arg : argv) {
        const size_t at = arg.find("{port}");
        if (at != std::string::npos) {
            arg.replace(at, 6, std::to_string(ntohs(a.sin_port)));
        }
    }
    tls_peers::Child cli(argv, log);
    ASSERT_TRUE(cli.started());
    // The first datagram tells the client's address; the socket answers
    // only it from then on.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000)) << cli.output();
    unsigned char first[65536];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n0 = recvfrom(fd, first, sizeof first, 0, reinterpret_cast<sockaddr *>(&from), &flen);
    ASSERT_GT(n0, 0);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&from), flen));
    SSL_CTX *ctx = SSL_CTX_create(DTLS_server_role_method());
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM));
    SSL_CTX_store_cookie_generate_cb(ctx, test_cookie);
    SSL_CTX_store_cookie_verify_cb(ctx, check_test_cookie);
    SSL *sv = SSL_new(ctx);
    ASSERT_NE(nullptr, sv);
    SSL_set_server_role(sv);
    SSL_add_option_bits(sv, kOptCookieExchange);
    BIO *x = nullptr, *y = nullptr;
    ASSERT_EQ(1, BIO_new_datagram_pair(&x, 0, &y, 0));
    SSL_set_bio_pair(sv, x, x);
    pump.half = y;
    ASSERT_EQ(int(n0), BIO_write(y, first, int(n0)));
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
    if (rs == 1) {
        const std::string line = "hello from the peer\n";
        ASSERT_TRUE(cli.send(line));
        char buf[256];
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
    SSL_CTX_release(ctx);
    ERR_clear_all();
}

TEST_F(Dtls12Interop, GnutlsCliAgainstOurServer) {
    ASSERT_TRUE(tls_peers::have_program("gnutls-cli")) << "gnutls-cli is not installed";
    serve_one(
        {"gnutls-cli", "--udp", "--port", "{port}", "--x509cafile", vec("root.pem"), "--verify-hostname=tls12.example",
         "--priority", "NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+ECDHE-ECDSA:-CIPHER-ALL:+AES-256-GCM", "127.0.0.1"},
        vec("server_p256.pem"), vec("server_p256.key"), dir_.file("cli.log"));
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
