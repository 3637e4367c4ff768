// TLS 1.3 pre-shared keys against GnuTLS's programs on loopback:
// gnutls-cli resuming with our server's tickets (also with 0-RTT early
// data, accepted and rejected), our client resuming with gnutls-serv's
// tickets, and external PSKs in both directions (--pskusername/--pskkey,
// --pskpasswd).
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "test/ssl/interop/tls_peers.h"
#include "test/support/opener.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs real TLS 1.3 handshakes between our library and GnuTLS's command-line programs, and checks
// what both ends report. When we are the server, a test opens a listener, starts gnutls-cli, and
// hands each accepted socket to OurServer::serve, which returns a Result to check. When we are the
// client, gnutls-serv is started on a free port and connect_ours makes one connection per call,
// passing back the session so that a later call can offer it. The external PSK tests give both
// ends the same identity and hex key, turned into a session by psk_session. All tests share one
// temporary directory and one set of certificates.
constexpr const char *kHost = "server.test";
constexpr const char *kTls13Only = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// NORMAL leaves out the PSK key exchanges, so GnuTLS uses an external PSK only when they are added
// by name.
constexpr const char *kTls13Psk = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+ECDHE-PSK:+DHE-PSK:+PSK";
// 64 hex digits, so a 32-byte key. GnuTLS gets this text as it stands and our side decodes it, so
// a change here reaches both ends.
constexpr const char *kPskHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char *kPskUser = "alice";

std::vector<unsigned char> psk_bytes() {
    std::vector<unsigned char> k;
    // Takes two digits at a time: i = 0 gives "00", i = 2 gives "11", and i = 62 the last byte,
    // 0xff. The i + 1 bound keeps a pair from running past the end of the string.
    for (size_t i = 0; i + 1 < std::strlen(kPskHex); i += 2) {
        k.push_back(static_cast<unsigned char>(std::stoi(std::string(kPskHex + i, 2), nullptr, 16)));
    }
    return k;
}

// Wraps the shared key in a new session that the caller owns, or returns null when any step fails.
// The bytes 0x13, 0x01 name TLS_AES_128_GCM_SHA256, which ties the PSK to SHA-256: a handshake
// that settles on a SHA-384 suite cannot use it.
SSL_SESSION *psk_session(SSL *s) {
    static const unsigned char kAes128GcmSha256[2] = {0x13, 0x01};
    const std::vector<unsigned char> key = psk_bytes();
    SSL_SESSION *ss = SSL_SESSION_create();
    const SSL_CIPHER_SUITE *suite = ssl_method_cipher_by_bytes(s, kAes128GcmSha256);
    if (ss == nullptr || suite == nullptr || SSL_SESSION_store_master_key(ss, key.data(), key.size()) != 1 ||
        SSL_SESSION_store_cipher(ss, suite) != 1 || SSL_SESSION_store_version(ss, TLS1_3_VERSION) != 1) {
        SSL_SESSION_release(ss);
        return nullptr;
    }
    return ss;
}

// The server's lookup. An unknown identity is no error: it returns 1 with a null session, and the
// handshake may go on without the PSK. The length is compared first because id is not a terminated
// string and memcmp must not read beyond it.
int find_psk(SSL *s, const unsigned char *id, size_t len, SSL_SESSION **sess) {
    *sess = len == std::strlen(kPskUser) && std::memcmp(id, kPskUser, len) == 0 ? psk_session(s) : nullptr;
    return 1;
}

// The client's side of the same key. The identity handed back points at a constant, so it stays
// valid after the callback returns; the session is a new one for each call.
int use_psk(SSL *s, const EVP_MD *, const unsigned char **id, size_t *idlen, SSL_SESSION **sess) {
    *sess = psk_session(s);
    *id = reinterpret_cast<const unsigned char *>(kPskUser);
    *idlen = std::strlen(kPskUser);
    return *sess != nullptr ? 1 : 0;
}

// Returning 0 refuses the early data only; the resumption itself still goes through.
int reject_early(SSL *, void *) { return 0; }

class PskInterop : public kvrl_test::OpenerTest {
  protected:
    static void SetUpTestSuite() {
        // The directory has to exist before the keys and certificates are written into it, and it
        // outlives pki_ in the teardown.
        dir_ = new tls_peers::TempDir;
        pki_ = new tls_peers::Pki(tls_peers::make_pki_in(dir_->path(), tls_peers::KeyKind::ecdsa_p256, kHost));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete dir_;
        pki_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        // An assertion and not a skip: a machine without the GnuTLS programs fails these tests.
        ASSERT_TRUE(tls_peers::have_program("gnutls-cli")) << "gnutls-cli is not installed";
        ASSERT_TRUE(tls_peers::have_program("gnutls-serv")) << "gnutls-serv is not installed";
        ASSERT_TRUE(pki_->ok);
    }
    static std::string log(const char *what) { return dir_->file(std::string(what) + ".log"); }

    static tls_peers::TempDir *dir_;
    static tls_peers::Pki *pki_;
};
tls_peers::TempDir *PskInterop::dir_ = nullptr;
tls_peers::Pki *PskInterop::pki_ = nullptr;

// Our server's side of the connections gnutls-cli makes.
struct OurServer {
    SSL_CTX *ctx = nullptr;
    // ctx stays null when it cannot be created, so tests check it before they call serve.
    explicit OurServer(const tls_peers::Pki &p) {
        ctx = SSL_CTX_create(TLS_server_role_method());
        if (ctx != nullptr) {
            SSL_CTX_use_certificate_file(ctx, p.leaf.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, p.leaf_key.c_str(), SSL_FILETYPE_PEM);
        }
    }
    ~OurServer() { SSL_CTX_release(ctx); }

    struct Result {
        int handshake = 0;
        // -1 means the handshake never completed, which keeps a failure apart from 0, a full
        // handshake.
        int reused = -1;
        std::string early, data, errors;
        // Stays -1 when early data was not asked for or when the first attempt to read it failed.
        int early_result = -1;
    };

    // One connection: the handshake (reading early data first when asked),
    // what the client sends until it closes, an answer; tickets go out with
    // the first read.
    Result serve(int fd, bool read_early, const std::string &answer) {
        Result r;
        tls_peers::SocketPump pump(fd);
        SSL *ssl = SSL_new(ctx);
        if (ssl == nullptr || !pump.ok()) {
            SSL_release(ssl);
            return r;
        }
        SSL_set_server_role(ssl);
        pump.attach(ssl);
        if (read_early) {
            char buf[1024];
            for (int i = 0; i < 16; ++i) {
                size_t n = 0;
                const int e = tls_peers::drive(ssl, pump, [&] {
                    const int v = SSL_read_early_data(ssl, buf, sizeof buf, &n);
                    // SSL_read_early_data has three outcomes, but drive is given the 1 or -1 of an
                    // ordinary SSL call. Success and finish both become 1 and are told apart below
                    // by n.
                    return v == SSL_READ_EARLY_DATA_ERROR ? -1 : 1;
                });
                if (e != 1) {
                    break;
                }
                if (n == 0) {
                    // The end of early data must not hide that some arrived. With 15 bytes read in
                    // the first pass and none in the second, the result stays SUCCESS; with none
                    // in the first pass it becomes FINISH.
                    r.early_result =
                        r.early_result == SSL_READ_EARLY_DATA_SUCCESS ? r.early_result : SSL_READ_EARLY_DATA_FINISH;
                    break;
                }
                r.early.append(buf, n);
                r.early_result = SSL_READ_EARLY_DATA_SUCCESS;
            }
        }
        // Needed after early data too: reading it to its end does not yet complete the handshake.
        r.handshake = tls_peers::drive(ssl, pump, [&] { return SSL_do_handshake(ssl); });
        if (r.handshake == 1) {
            r.reused = SSL_session_was_reused(ssl);
            char buf[4096];
            // Stops at the blank line that ends a request. The whole of r.data is searched each
            // time, so a terminator split over two reads is still found. A client that closes
            // without sending ends the loop through n <= 0.
            for (int i = 0; i < 32 && r.data.find("\r\n\r\n") == std::string::npos; ++i) {
                const int n = tls_peers::drive(ssl, pump, [&] { return SSL_read(ssl, buf, sizeof buf); });
                if (n <= 0) {
                    break;
                }
                r.data.append(buf, size_t(n));
            }
            if (!answer.empty()) {
                tls_peers::drive(ssl, pump, [&] { return SSL_write(ssl, answer.data(), int(answer.size())); });
            }
            tls_peers::drive(ssl, pump, [&] { return SSL_shutdown(ssl); });
        }
        // Collected before the teardown, so that the text describes the connection and not its
        // cleanup.
        r.errors = tls_peers::take_errors();
        pump.hang_up();
        SSL_release(ssl);
        return r;
    }
};

// The closing blank line is what serve waits for before it answers.
const std::string kGet = "GET / HTTP/1.0\r\nHost: server.test\r\n\r\n";

// gnutls-cli --resume: the second connection resumes with our ticket.
TEST_F(PskInterop, GnutlsClientResumesWithOurTickets) {
    for (const char *groups : {"+GROUP-X25519", "+GROUP-SECP256R1"}) {
        SCOPED_TRACE(groups);
        // One context serves both connections of a round, since a ticket issued by the first must
        // be recognised by the second.
        OurServer srv(*pki_);
        ASSERT_NE(nullptr, srv.ctx);
        tls_peers::Listener l;
        ASSERT_GE(l.fd, 0);
        tls_peers::Child cli(
            {"gnutls-cli", "--port", std::to_string(l.port), "--x509cafile", pki_->ca, "--verify-hostname", kHost,
             "--resume", "--priority", std::string(kTls13Only) + ":-GROUP-ALL:" + groups, "127.0.0.1"},
            log("cli-resume"));
        ASSERT_TRUE(cli.started());
        int fd = l.accept_one();
        ASSERT_GE(fd, 0) << cli.output();
        const OurServer::Result first = srv.serve(fd, false, "");
        EXPECT_EQ(1, first.handshake) << first.errors << cli.output();
        EXPECT_EQ(0, first.reused);
        fd = l.accept_one();
        ASSERT_GE(fd, 0) << cli.output();
        // Sent only once the second connection is accepted, so the request travels over the
        // resumed session and not the first one.
        cli.send(kGet);
        cli.close_stdin();
        const OurServer::Result second = srv.serve(fd, false, "HTTP/1.0 200 OK\r\n\r\nresumed\r\n");
        cli.wait_exit(5000);
        EXPECT_EQ(1, second.handshake) << second.errors << cli.output();
        EXPECT_EQ(1, second.reused) << cli.output();
        EXPECT_NE(std::string::npos, cli.output().find("This is a resumed session")) << cli.output();
    }
}

// gnutls-cli --earlydata on the resumed connection: accepted, and rejected
// by our filter (the data then comes after the handshake).
TEST_F(PskInterop, GnutlsClientEarlyDataAcceptedAndRejected) {
    const std::string early_file = dir_->file("early.txt");
    const std::string early = "early request\r\n";
    ASSERT_TRUE(tls_peers::write_text(early_file, early));
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "rejected");
        OurServer srv(*pki_);
        ASSERT_NE(nullptr, srv.ctx);
        // Must be set before the first connection, because the ticket issued there carries the
        // limit that lets the client send early data on the next.
        ASSERT_EQ(1, SSL_CTX_set_early_data_limit(srv.ctx, 16384));
        if (!accept) {
            SSL_CTX_set_early_data_filter(srv.ctx, reject_early, nullptr);
        }
        tls_peers::Listener l;
        ASSERT_GE(l.fd, 0);
        tls_peers::Child cli(
            {"gnutls-cli", "--port", std::to_string(l.port), "--x509cafile", pki_->ca, "--verify-hostname", kHost,
             "--resume", "--earlydata=" + early_file, "--priority", kTls13Only, "127.0.0.1"},
            log(accept ? "cli-early" : "cli-early-rejected"));
        ASSERT_TRUE(cli.started());
        int fd = l.accept_one();
        ASSERT_GE(fd, 0) << cli.output();
        // No ticket exists yet, so there is no early data to read here; the call goes straight on
        // to the ordinary handshake.
        const OurServer::Result first = srv.serve(fd, true, "");
        EXPECT_EQ(1, first.handshake) << first.errors << cli.output();
        fd = l.accept_one();
        ASSERT_GE(fd, 0) << cli.output();
        cli.send(kGet);
        cli.close_stdin();
        const OurServer::Result second = srv.serve(fd, true, "HTTP/1.0 200 OK\r\n\r\nearly\r\n");
        cli.wait_exit(5000);
        EXPECT_EQ(1, second.handshake) << second.errors << cli.output();
        EXPECT_EQ(1, second.reused) << cli.output();
        if (accept) {
            EXPECT_EQ(SSL_READ_EARLY_DATA_SUCCESS, second.early_result) << second.errors << cli.output();
            EXPECT_EQ(early, second.early);
        } else {
            EXPECT_EQ(SSL_READ_EARLY_DATA_FINISH, second.early_result) << second.errors << cli.output();
            EXPECT_EQ("", second.early);
        }
    }
}

// gnutls-cli with an external PSK against our server's find-session hook.
TEST_F(PskInterop, GnutlsClientExternalPsk) {
    OurServer srv(*pki_);
    ASSERT_NE(nullptr, srv.ctx);
    SSL_CTX_set_psk_find_session_fn(srv.ctx, find_psk);
    tls_peers::Listener l;
    ASSERT_GE(l.fd, 0);
    // Only AES-128-GCM is left on offer, to match the SHA-256 suite that psk_session puts in the
    // session.
    tls_peers::Child cli({"gnutls-cli", "--port", std::to_string(l.port), "--pskusername", kPskUser, "--pskkey",
                          kPskHex, "--priority", std::string(kTls13Psk) + ":-CIPHER-ALL:+AES-128-GCM", "127.0.0.1"},
                         log("cli-psk"));
    ASSERT_TRUE(cli.started());
    const int fd = l.accept_one();
    ASSERT_GE(fd, 0) << cli.output();
    cli.send(kGet);
    cli.close_stdin();
    const OurServer::Result r = srv.serve(fd, false, "HTTP/1.0 200 OK\r\n\r\npsk\r\n");
    cli.wait_exit(5000);
    EXPECT_EQ(1, r.handshake) << r.errors << cli.output();
    EXPECT_EQ(1, r.reused) << "an external PSK handshake counts as resumed";
    EXPECT_EQ(kGet, r.data) << cli.output();
}

// Our client: one connection to gnutls-serv; with resume the session of an
// earlier one is offered, with external the PSK callback.
struct ClientResult {
    int handshake = 0;
    int reused = -1;
    std::string answer, errors;
    // A reference the caller must release; null unless the handshake completed.
    SSL_SESSION *session = nullptr;
};

ClientResult connect_ours(int port, const std::string &ca, SSL_SESSION *resume, bool external) {
    ClientResult r;
    const int fd = tls_peers::connect_loopback(port);
    if (fd < 0) {
        return r;
    }
    tls_peers::SocketPump pump(fd);
    SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
    // A PSK handshake brings no server certificate, so the CA and peer verification are set up
    // only for the ticket case.
    if (!external) {
        SSL_CTX_load_verify_file_path(ctx, ca.c_str());
        SSL_CTX_set_peer_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_psk_use_session_fn(ctx, use_psk);
    }
    SSL *ssl = SSL_new(ctx);
    SSL_control(ssl, 55, 0, const_cast<char *>(kHost));
    SSL_set_expected_host(ssl, kHost);
    SSL_set_tls13_suite_list(ssl, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
    if (resume != nullptr) {
        SSL_install_session(ssl, resume);
    }
    SSL_set_client_role(ssl);
    pump.attach(ssl);
    r.handshake = tls_peers::drive(ssl, pump, [&] { return SSL_do_handshake(ssl); });
    if (r.handshake == 1) {
        r.reused = SSL_session_was_reused(ssl);
        tls_peers::drive(ssl, pump, [&] { return SSL_write(ssl, kGet.data(), int(kGet.size())); });
        char buf[4096];
        // Reading on until the server closes also takes in its tickets, which in TLS 1.3 arrive
        // after the handshake.
        for (int i = 0; i < 64; ++i) {
            const int n = tls_peers::drive(ssl, pump, [&] { return SSL_read(ssl, buf, sizeof buf); });
            if (n <= 0) {
                break;
            }
            r.answer.append(buf, size_t(n));
        }
        // Taken after the reads: a session fetched right after the handshake could still lack its
        // ticket.
        r.session = SSL_acquire_session(ssl);
        tls_peers::drive(ssl, pump, [&] { return SSL_shutdown(ssl); });
    }
    r.errors = tls_peers::take_errors();
    SSL_release(ssl);
    SSL_CTX_release(ctx);
    return r;
}

TEST_F(PskInterop, OurClientResumesWithGnutlsTickets) {
    struct Server {
        // Declared before child because members are initialised in this order and child's
        // arguments use the port.
        int port = tls_peers::free_port();
        tls_peers::Child child;
        Server(const tls_peers::Pki &p, const std::string &log)
            : child({"gnutls-serv", "--http", "--port", std::to_string(port), "--x509certfile", p.leaf, "--x509keyfile",
                     p.leaf_key, "--disable-client-cert", "--priority", kTls13Only},
                    log) {}
    } srv(*pki_, log("serv-resume"));
    ASSERT_TRUE(srv.child.started());
    ClientResult first = connect_ours(srv.port, pki_->ca, nullptr, false);
    ASSERT_EQ(1, first.handshake) << first.errors << srv.child.output();
    EXPECT_EQ(0, first.reused);
    ASSERT_NE(nullptr, first.session);
    ASSERT_EQ(1, SSL_SESSION_holds_ticket(first.session)) << "gnutls-serv's ticket arrived with the answer";
    ClientResult second = connect_ours(srv.port, pki_->ca, first.session, false);
    // Both sessions are released before the next ASSERT, which would leave the test early on
    // failure.
    SSL_SESSION_release(first.session);
    SSL_SESSION_release(second.session);
    ASSERT_EQ(1, second.handshake) << second.errors << srv.child.output();
    EXPECT_EQ(1, second.reused) << srv.child.output();
    EXPECT_NE(std::string::npos, second.answer.find("HTTP/1.0 200")) << second.answer;
}

TEST_F(PskInterop, OurClientExternalPskWithGnutlsServer) {
    const std::string passwd = dir_->file("psk.passwd");
    // One line per user, the name, a colon and the key in hex, here "alice:0011...eeff".
    ASSERT_TRUE(tls_peers::write_text(passwd, std::string(kPskUser) + ":" + kPskHex + "\n"));
    struct Server {
        int port = tls_peers::free_port();
        tls_peers::Child child;
        Server(const std::string &passwd, const std::string &log)
            : child({"gnutls-serv", "--http", "--port", std::to_string(port), "--pskpasswd", passwd, "--priority",
                     kTls13Psk},
                    log) {}
    } srv(passwd, log("serv-psk"));
    ASSERT_TRUE(srv.child.started());
    ClientResult r = connect_ours(srv.port, pki_->ca, nullptr, true);
    SSL_SESSION_release(r.session);
    ASSERT_EQ(1, r.handshake) << r.errors << srv.child.output();
    // As on the server side, an external PSK handshake is reported as a reused session, although
    // no earlier connection took place.
    EXPECT_EQ(1, r.reused);
    EXPECT_NE(std::string::npos, r.answer.find("HTTP/1.0 200")) << r.answer;
}

}  // namespace
