// The extension framework against GnuTLS in both directions: our server
// collects and parses every extension of gnutls-cli's ClientHellos, takes
// a key share and reads the name and protocols asked for; gnutls-serv
// answers a ClientHello carrying our client's extensions with a
// ServerHello whose extensions our client reads.  Everything runs on
// loopback with bounded waits, and the test stops every peer it starts.
#include "include/internal/mem.h"
#include "include/internal/strings.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/json.h"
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

namespace {

using Bytes = std::vector<uint8_t>;

// Runs gnutls-cli with the arguments against a listener and returns the
// first handshake message it sends (empty on failure).
Bytes capture_client_hello(const std::vector<std::string> &args) {
    // The address leaves the port at zero, so bind takes a free one and getsockname reads back
    // which; the number then goes to gnutls-cli on its command line. Because listen comes before
    // fork, the child can connect as soon as it runs and needs no retry.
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
        // The pointers in cargv point into the strings of argv, so argv must be complete before
        // this loop: a later push_back could move the strings and leave the pointers dangling.
        // execvp finds the end by the null pointer added last.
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
        // Reached when the exec failed. exit would run the test process's own exit handlers and
        // flush its buffers a second time, in the copy; _exit does neither. The parent sees no
        // connection, waits out its ten seconds and returns an empty message.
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
                // Bytes 3 and 4 are the record length, 6 to 8 the message length. With 0x0200
                // (512) and 0x0001fc (508), the message is whole once 5 + 512 bytes are in, and 4
                // + 508 bytes are copied from offset 5. A message spread over two records never
                // meets the second condition, so the result stays empty.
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
    // The peer never gets an answer to its hello, so it is killed instead of waited for. waitpid
    // then reaps it, or each case would leave a zombie behind.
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
    // The chain reads the fields in wire order and stops at the first that fails, so the order of
    // the operands is the message format. An empty result stands for a malformed hello as well as
    // for an empty block; the caller refuses both.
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
    // Passed to gnutls-cli unchanged. The test looks for the version in the last argument, so a
    // priority string that limits the version has to stay at the end.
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
        // The last argument decides: "NORMAL:-VERS-ALL:+VERS-TLS1.2" contains the text and gives
        // false, while "h2" and the group priority do not and give true. No handshake runs here,
        // so method, version and suite, which negotiation would settle, are set by hand from this
        // flag.
        const bool tls13 = c.args.back().find("VERS-TLS1.2") == std::string::npos;
        s->base.method = ssl_test::method_at(tls13 ? kvrl::ssl::m_tls13_server : kvrl::ssl::m_tls12_server);
        s->version = tls13 ? 0x0304 : 0x0303;
        s->tls_state.new_suite = kvrl::ssl::suite_by_id(tls13 ? 0x03001301 : 0x0300C02F);
        if (s->session == nullptr) {
            s->session = SSL_SESSION_create();
        }
        KVRL_PKT_READER r;
        kvrl_pkt_reader_init(&r, exts.data(), exts.size());
        SSL_RAW_EXTENSION *raw = nullptr;
        // This one is an assertion because parsing needs the array that collection allocates. The
        // last argument of the parse call below also runs the final handlers, so a required
        // extension that gnutls-cli left out would fail the test too.
        ASSERT_EQ(1, tls_collect_extensions(s, &r, EXT_CTX_CLIENT_HELLO, &raw, nullptr, 1))
            << c.what << " " << ssl_test::take_reason();
        EXPECT_EQ(1, tls_parse_raw_extensions(s, EXT_CTX_CLIENT_HELLO, raw, nullptr, 0, 1))
            << c.what << " " << ssl_test::take_reason();
        KVRL_FREE(raw);
        EXPECT_EQ(0, kvrl_statem_has_failed(s)) << c.what;
        if (tls13) {
            EXPECT_NE(nullptr, s->tls_state.peer_ephemeral_key) << c.what;
        }
        if (c.host != nullptr) {
            ASSERT_NE(nullptr, s->extension_state.hostname) << c.what;
            EXPECT_STREQ(c.host, s->extension_state.hostname) << c.what;
        } else {
            EXPECT_EQ(nullptr, s->extension_state.hostname) << c.what;
        }
        if (c.alpn) {
            // The stored list is in wire form, a length byte before each name, in the order of the
            // command line and without the two-byte length of the whole list.
            const Bytes want = {8, 'h', 't', 't', 'p', '/', '1', '.', '1', 2, 'h', '2'};
            EXPECT_EQ(want, Bytes(s->tls_state.alpn_offered, s->tls_state.alpn_offered + s->tls_state.alpn_offered_len))
                << c.what;
        }
        EXPECT_GT(s->tls_state.peer_sigalgs_len, 0u) << c.what;
        SSL_release(ssl);
        SSL_CTX_release(ctx);
        // Errors left in the queue would be taken for the next case's reason.
        ERR_clear_all();
    }
}

// A port the kernel has just handed out (and taken back).
int free_port() {
    // The socket never listens or connects, so closing it leaves no waiting connection that could
    // keep gnutls-serv from binding the port. The result is 0 when a step fails.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &alen) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// gnutls-serv on the port with the certificate and key, until stopped.
struct GnutlsServer {
    // Stays -1 until the fork and after a failed one. The destructor signals a positive value
    // only, because kill treats 0 and -1 as whole groups of processes.
    pid_t pid = -1;
    int port = 0;
    GnutlsServer(const std::string &cert, const std::string &key) {
        port = free_port();
        pid = fork();
        if (pid == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const std::string p = std::to_string(port);
            // The name appears twice: once to be looked up in the path, once as the program's own
            // first argument. The constructor returns without knowing whether the exec worked or
            // the server listens; connect_to finds that out.
            execlp("gnutls-serv", "gnutls-serv", "--port", p.c_str(), "--x509certfile", cert.c_str(), "--x509keyfile",
                   key.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    // Runs as well when a failed assertion leaves the test early, so the server is stopped on that
    // path too.
    ~GnutlsServer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // A connection to it, retried for up to five seconds while it starts.
    int connect_to() const {
        for (int tries = 0; tries < 50; ++tries) {
            // Every try takes a new socket, since the state of one whose connect failed is
            // unspecified. The caller owns the descriptor returned and closes it.
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(uint16_t(port));
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                return fd;
            }
            if (fd >= 0) {
                close(fd);
            }
            usleep(100000);
        }
        return -1;
    }
};

// Reads one TLS record (five-byte header and body) within ten seconds.
Bytes read_record(int fd) {
    Bytes buf;
    for (int tries = 0; tries < 100; ++tries) {
        // The check stands before the wait, so a record that is already whole is returned without
        // another poll. A length of 0x007a (122) makes 127 bytes; if one read brought 300, the
        // other 173 belong to later records and are dropped, as the caller looks at the first
        // alone.
        if (buf.size() >= 5 && buf.size() >= 5 + size_t(buf[3] << 8 | buf[4])) {
            buf.resize(5 + size_t(buf[3] << 8 | buf[4]));
            return buf;
        }
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 100) == 1) {
            uint8_t chunk[4096];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            buf.insert(buf.end(), chunk, chunk + n);
        }
    }
    return {};
}

// Our client's ClientHello extensions, in a ClientHello around them,
// answered by gnutls-serv with a ServerHello that our client reads: the
// version, the key share (and the derived handshake secret).
TEST_F(ExtensionsPeer, GnutlsServerAnswersOurClientHelloExtensions) {
    GnutlsServer server(kvrl_test::vector_path("pem_x509/leaf.pem"), kvrl_test::vector_path("pem_x509/leaf_key.pem"));
    // Tells of a failed fork only. A program that is not installed shows up in connect_to, after
    // its retries.
    ASSERT_GT(server.pid, 0);
    const int fd = server.connect_to();
    ASSERT_GE(fd, 0) << "gnutls-serv did not start (is gnutls-bin installed?)";

    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(ctx, nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_CONNECTION *c = ssl_test::conn(ssl);
    c->server = 0;
    if (c->session == nullptr) {
        c->session = SSL_SESSION_create();
    }
    c->extension_state.hostname = KVRL_STRDUP("leaf.example.org");
    std::vector<uint8_t> buf(16384);
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_fixed(buf));
    w.put_u8(1);  // ClientHello
    {
        // The three-byte message length belongs to this object, so the block has to end before
        // finish is called and the total is read.
        auto body = w.prefixed(3);
        // TLS 1.3 keeps this field at the TLS 1.2 value; the versions really offered are in
        // supported_versions, which the extension writer adds below.
        w.put_u16(0x0303);
        w.fill(0x5a, 32);  // random
        w.put_u8(32);
        w.fill(0xa5, 32);  // legacy session id
        w.put_u16(6);
        w.put_u16(0x1301);
        w.put_u16(0x1302);
        w.put_u16(0x1303);
        w.put_u8(1);
        w.put_u8(0);
        const char *file = nullptr, *func = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        const int built = tls_construct_extensions(c, w.raw(), EXT_CTX_CLIENT_HELLO, nullptr, 0);
        ERR_peek_oldest_full(&file, &line, &func, &data, &flags);
        ASSERT_EQ(1, built) << (func != nullptr ? func : "") << ":" << line;
    }
    size_t n = 0;
    ASSERT_TRUE(w.finish());
    kvrl_pkt_writer_total(w.raw(), &n);
    // A handshake record header: the type, a legacy version and the length. For n = 300 (0x012c)
    // the last two bytes are 0x01 and 0x2c. The 16384 bytes of buf are also the most that one
    // plaintext record may carry.
    Bytes record = {0x16, 0x03, 0x01, uint8_t(n >> 8), uint8_t(n)};
    record.insert(record.end(), buf.begin(), buf.begin() + long(n));
    ASSERT_EQ(ssize_t(record.size()), write(fd, record.data(), record.size()));

    const Bytes reply = read_record(fd);
    // Closed before the first assertion on the reply, so that a failing one does not leak the
    // descriptor.
    close(fd);
    ASSERT_GE(reply.size(), 9u);
    // When the server refuses the hello it sends an alert record, whose level is byte 5 and whose
    // description is byte 6; that is why the message prints byte 6.
    ASSERT_EQ(0x16, reply[0]) << "gnutls-serv answered with record type " << int(reply[0]) << ", alert "
                              << (reply.size() >= 7 ? int(reply[6]) : -1);
    kvrl::PacketReader r(reply.data() + 5, reply.size() - 5), body, sid, exts;
    uint8_t type = 0, comp = 1;
    uint32_t len = 0;
    uint16_t version = 0, suite = 0;
    std::span<const uint8_t> random;
    ASSERT_TRUE(r.get_u8(type) && type == 2 && r.get_u24(len) && r.sub(len, body) && body.get_u16(version) &&
                body.get_bytes(32, random) && body.get_prefixed(1, sid) && body.get_u16(suite) && body.get_u8(comp) &&
                body.whole_prefixed(2, exts));
    static const uint8_t kHrrRandom[4] = {0xcf, 0x21, 0xad, 0x74};
    // A HelloRetryRequest has the same message type as a ServerHello and is told apart by a fixed
    // random. Four bytes of it are enough here: a true random value would match them once in 2^32.
    ASSERT_NE(0, std::memcmp(random.data(), kHrrRandom, 4)) << "a HelloRetryRequest";
    EXPECT_EQ(0x0303, version);
    EXPECT_EQ(0x13, suite >> 8);

    c->base.method = kvrl::ssl::tls13_client_method();
    // Internal suite ids carry 0x0300 above the two wire bytes, so an answer of 0x1302 is looked
    // up as 0x03001302. The suite must be in place before the key share is parsed, since that step
    // derives the handshake secret.
    c->tls_state.new_suite = kvrl::ssl::suite_by_id(0x03000000u | suite);
    ASSERT_NE(nullptr, c->tls_state.new_suite);
    // Collection passes over types it has no row for, so an unknown type in the answer is caught
    // by this separate check and not by the calls after it.
    EXPECT_EQ(1, tls_validate_no_unknown_extensions(c, exts.raw(), EXT_CTX_TLS1_3_SERVER_HELLO));
    KVRL_PKT_READER er = exts.c();
    SSL_RAW_EXTENSION *raw = nullptr;
    ASSERT_EQ(1, tls_collect_extensions(c, &er, EXT_CTX_TLS1_3_SERVER_HELLO, &raw, nullptr, 1))
        << ssl_test::take_reason();
    EXPECT_EQ(1, tls_parse_raw_extensions(c, EXT_CTX_TLS1_3_SERVER_HELLO, raw, nullptr, 0, 1))
        << ssl_test::take_reason();
    KVRL_FREE(raw);
    EXPECT_EQ(0x0304, c->version);
    EXPECT_EQ(1, c->tls_state.key_exchange_done);
    EXPECT_EQ(0, kvrl_statem_has_failed(c));

    SSL_release(ssl);
    SSL_CTX_release(ctx);
    ERR_clear_all();
}

}  // namespace
