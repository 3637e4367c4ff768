// The extension framework over ClientHellos written by GnuTLS's client
// (gnutls-cli): our server collects and parses every extension, takes a
// key share, and reads the name and protocols asked for.  The client runs
// against a loopback listener on a port the kernel picks; its ClientHello
// is all the test reads before it stops the client.
#include "include/internal/mem.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

// The ALPN choice of the server's message module: accepts.
int tls_handle_alpn(SSL_CONNECTION *) { return 1; }

namespace {

using Bytes = std::vector<uint8_t>;

// Runs gnutls-cli with the arguments against a listener and returns the
// first handshake message it sends (empty on failure).
Bytes capture_client_hello(const std::vector<std::string> &args) {
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &alen) != 0) {
        return {};
    }
    const std::string port = std::to_string(ntohs(addr.sin_port));
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> argv = {"gnutls-cli", "--insecure", "--port", port};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("127.0.0.1");
        std::vector<char *> cargv;
        for (std::string &a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);
        const int devnull = ::open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp("gnutls-cli", cargv.data());
        _exit(127);
    }
    Bytes hello;
    pollfd p{lfd, POLLIN, 0};
    if (pid > 0 && poll(&p, 1, 10000) == 1) {
        const int cfd = accept(lfd, nullptr, nullptr);
        Bytes buf;
        // One record holds the whole ClientHello; read until it is there
        // or ten seconds have passed.
        for (int tries = 0; cfd >= 0 && tries < 100; ++tries) {
            pollfd q{cfd, POLLIN, 0};
            if (poll(&q, 1, 100) == 1) {
                uint8_t chunk[4096];
                const ssize_t n = read(cfd, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                buf.insert(buf.end(), chunk, chunk + n);
            }
            if (buf.size() >= 9) {
                const size_t rec = size_t(buf[3] << 8 | buf[4]);
                const size_t msg = size_t(buf[6] << 16 | buf[7] << 8 | buf[8]);
                if (buf.size() >= 5 + rec && rec >= 4 + msg) {
                    hello.assign(buf.begin() + 5, buf.begin() + 5 + long(4 + msg));
                    break;
                }
            }
        }
        if (cfd >= 0) {
            close(cfd);
        }
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(lfd);
    return hello;
}

// The extension block of a ClientHello message (type, length, body).
Bytes extensions_of(const Bytes &hello) {
    kvrl::PacketReader r(hello.data(), hello.size()), body, sid, suites, comp, exts;
    uint8_t type = 0;
    uint32_t len = 0;
    uint16_t version = 0;
    std::span<const uint8_t> random;
    if (!r.get_u8(type) || type != 1 || !r.get_u24(len) || !r.sub(len, body) || !body.get_u16(version) ||
        !body.get_bytes(32, random) || !body.get_prefixed(1, sid) || !body.get_prefixed(2, suites) ||
        !body.get_prefixed(1, comp) || !body.whole_prefixed(2, exts)) {
        return {};
    }
    return Bytes(exts.data(), exts.data() + exts.remaining());
}

class ExtensionsPeer : public kvrl_test::OpenerTest {};

struct PeerCase {
    const char *what;
    std::vector<std::string> args;
    const char *host;  // expected server name, or null
    bool alpn;
};

TEST_F(ExtensionsPeer, GnutlsClientHellosParseOnOurServer) {
    const PeerCase kCases[] = {
        {"TLS 1.3 with a name and ALPN",
         {"--sni-hostname", "example.com", "--alpn", "http/1.1", "--alpn", "h2"},
         "example.com",
         true},
        {"TLS 1.3 with P-256 first",
         {"--sni-hostname", "example.com", "--priority", "NORMAL:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519"},
         "example.com",
         false},
        {"TLS 1.2 only", {"--disable-sni", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}, nullptr, false},
    };
    for (const PeerCase &c : kCases) {
        const Bytes hello = capture_client_hello(c.args);
        ASSERT_FALSE(hello.empty()) << c.what << ": gnutls-cli sent no ClientHello (is gnutls-bin installed?)";
        const Bytes exts = extensions_of(hello);
        ASSERT_FALSE(exts.empty()) << c.what;

        SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx, nullptr);
        SSL *ssl = SSL_new(ctx);
        SSL_CONNECTION *s = ssl_test::conn(ssl);
        s->server = 1;
        const bool tls13 = c.args.back().find("VERS-TLS1.2") == std::string::npos;
        s->base.method = kvrl::ssl::method_at(tls13 ? kvrl::ssl::m_tls13_server : kvrl::ssl::m_tls12_server);
        s->version = tls13 ? 0x0304 : 0x0303;
        s->tls_state.chosen_suite = kvrl::ssl::suite_by_id(tls13 ? 0x03001301 : 0x0300C02F);
        if (s->session == nullptr) {
            s->session = SSL_SESSION_create();
        }
        KVRL_PKT_READER r;
        kvrl_pkt_reader_init(&r, exts.data(), exts.size());
        SSL_RAW_EXTENSION *raw = nullptr;
        ASSERT_EQ(1, tls_collect_extensions(s, &r, EXT_CTX_CLIENT_HELLO, &raw, nullptr, 1))
            << c.what << " " << ssl_test::take_reason();
        EXPECT_EQ(1, tls_parse_raw_extensions(s, EXT_CTX_CLIENT_HELLO, raw, nullptr, 0, 1))
            << c.what << " " << ssl_test::take_reason();
        KVRL_FREE(raw);
        EXPECT_EQ(0, kvrl_statem_in_error(s)) << c.what;
        if (tls13) {
            EXPECT_NE(nullptr, s->peer_tmp_key) << c.what;
        }
        if (c.host != nullptr) {
            ASSERT_NE(nullptr, s->extension_state.hostname) << c.what;
            EXPECT_STREQ(c.host, s->extension_state.hostname) << c.what;
        } else {
            EXPECT_EQ(nullptr, s->extension_state.hostname) << c.what;
        }
        if (c.alpn) {
            const Bytes want = {8, 'h', 't', 't', 'p', '/', '1', '.', '1', 2, 'h', '2'};
            EXPECT_EQ(want, Bytes(s->alpn_proposed, s->alpn_proposed + s->alpn_proposed_len)) << c.what;
        }
        EXPECT_GT(s->tls_state.peer_sigalgs_len, 0u) << c.what;
        EVP_PKEY_release(s->peer_tmp_key);
        s->peer_tmp_key = nullptr;
        KVRL_FREE(s->alpn_proposed);
        KVRL_FREE(s->ext_peer_point_formats);
        SSL_release(ssl);
        SSL_CTX_release(ctx);
        ERR_clear_all();
    }
}

}  // namespace
