// gnutls-cli and Botan's tls_client against our server in TLS 1.2 on
// loopback: every key exchange (ECDHE with ECDSA and RSA, DHE with the
// ffdhe groups, static RSA, PSK, ECDHE-PSK, DHE-PSK), the AEAD and CBC
// record protections with and without encrypt-then-MAC, the extended master
// secret both ways, resumption by session id and by ticket, a client
// certificate when asked for, and TLS 1.0/1.1 only at security level 0.
#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/ssl.h>

#include "ssl/ssl_local.h"
#include "ssl/ssl_session.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using tls_peers::KeyKind;

constexpr const char *kHost = "server.test";
constexpr const char *kTls12Only = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
constexpr uint32_t kSetMinVersion = 123;
constexpr uint32_t kSetMaxVersion = 124;
constexpr uint32_t kSetMsgCallbackArg = 16;
constexpr uint32_t kSetGroups = 92;
constexpr uint32_t kSetDhAuto = 118;
constexpr uint64_t kOptNoTicket = 0x4000;

// The PSK both sides know, for the identity "kovrel-user".
constexpr const char *kPskIdentity = "kovrel-user";
constexpr unsigned char kPsk[16] = {0x6b, 0x6f, 0x76, 0x72, 0x65, 0x6c, 0x2d, 0x70,
                                    0x73, 0x6b, 0x2d, 0x6b, 0x65, 0x79, 0x21, 0x00};
constexpr const char *kPskHex = "6b6f7672656c2d70736b2d6b65792100";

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

unsigned int psk_server(SSL *, const char *identity, unsigned char *psk, unsigned int max_len) {
    if (std::strcmp(identity, kPskIdentity) != 0 || max_len < sizeof kPsk) {
        return 0;
    }
    std::memcpy(psk, kPsk, sizeof kPsk);
    return sizeof kPsk;
}

// How our server is set up for one run.
struct ServerSetup {
    KeyKind key = KeyKind::ecdsa_p256;
    std::string ciphers = "ALL";  // TLS 1.2 rule list
    std::string groups;           // empty: default
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_2_VERSION;
    int security_level = -1;  // -1: default
    bool psk = false;
    std::string hint;  // PSK identity hint; empty: none
    bool ask_client_cert = false;
    bool client_cert_optional = false;  // asked for, not required
    bool no_tickets = false;
    bool local = false;  // the "localhost" certificates
    bool dh_auto = false;
    bool dh_configured = false;  // ffdhe3072's parameters set on the context
};

// What one connection of a run showed on our side.
struct Conn {
    int handshake = 0;
    uint16_t suite = 0;
    int version = 0;
    bool reused = false;
    bool extms = false;
    bool peer_cert = false;
    std::string psk_identity;
    std::string request_seen;
    bool shut_down = false;
    std::string errors, state;
    Trace trace;
};

const std::string kGet = "GET / HTTP/1.0\r\nHost: server.test\r\n\r\n";
const std::string kAnswer = "HTTP/1.0 200 OK\r\n\r\nhello from kovrel\r\n";

class Tls12Server : public kvrl_test::OpenerTest {
  protected:
    static void SetUpTestSuite() { dir_ = new tls_peers::TempDir; }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        pkis_.clear();
    }
    // The certificates for the host name gnutls-cli checks; with `local`
    // for "localhost", the name Botan's client connects to and checks.
    static const tls_peers::Pki &pki(KeyKind k, bool local = false) {
        const int id = int(k) + (local ? 100 : 0);
        auto it = pkis_.find(id);
        if (it == pkis_.end()) {
            const std::string sub = dir_->file("pki" + std::to_string(id));
            mkdir(sub.c_str(), 0700);
            it = pkis_.emplace(id, tls_peers::make_pki_in(sub, k, local ? "localhost" : kHost)).first;
        }
        return it->second;
    }
    void SetUp() override {
        ASSERT_TRUE(tls_peers::have_program("gnutls-cli")) << "gnutls-cli is not installed";
        ASSERT_TRUE(tls_peers::have_program("certtool")) << "certtool is not installed";
    }

    SSL_CTX *make_ctx(const ServerSetup &st) {
        const tls_peers::Pki &p = pki(st.key, st.local);
        SSL_CTX *ctx = SSL_CTX_create(TLS_server_role_method());
        if (ctx == nullptr) {
            return nullptr;
        }
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(1, SSL_CTX_use_certificate_file(ctx, p.leaf.c_str(), SSL_FILETYPE_PEM));
        EXPECT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, p.leaf_key.c_str(), SSL_FILETYPE_PEM));
        EXPECT_EQ(1u, SSL_CTX_control(ctx, kSetMinVersion, uint32_t(st.min_version), nullptr));
        EXPECT_EQ(1u, SSL_CTX_control(ctx, kSetMaxVersion, uint32_t(st.max_version), nullptr));
        if (st.security_level >= 0) {
            SSL_CTX_set_security_strength_level(ctx, st.security_level);
        }
        EXPECT_EQ(1, SSL_CTX_set_cipher_list(ctx, st.ciphers.c_str())) << st.ciphers;
        static const unsigned char kSidCtx[] = "tls12-interop";
        EXPECT_EQ(1, SSL_CTX_set_session_id_context(ctx, kSidCtx, sizeof kSidCtx - 1));
        if (st.psk) {
            SSL_CTX_set_psk_server_callback_fn(ctx, psk_server);
            if (!st.hint.empty()) {
                EXPECT_EQ(1, SSL_CTX_use_psk_identity_hint(ctx, st.hint.c_str()));
            }
        }
        if (st.ask_client_cert) {
            EXPECT_EQ(1, SSL_CTX_load_verify_file_path(ctx, p.ca.c_str()));
            SSL_CTX_set_peer_verify(
                ctx, SSL_VERIFY_PEER | (st.client_cert_optional ? 0 : SSL_VERIFY_FAIL_IF_NO_PEER_CERT), nullptr);
        }
        if (st.dh_configured) {
            EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_for_name(nullptr, "DH", nullptr);
            EVP_PKEY *dh = nullptr;
            EXPECT_EQ(1, EVP_PKEY_init_paramgen(pc));
            EXPECT_EQ(1, EVP_PKEY_CTX_set_group_name(pc, "ffdhe3072"));
            EXPECT_EQ(1, EVP_PKEY_paramgen(pc, &dh));
            EVP_PKEY_CTX_release(pc);
            EXPECT_EQ(1, SSL_CTX_set0_tmp_dh_pkey(ctx, dh));
        }
        if (st.dh_auto) {
            EXPECT_EQ(1u, SSL_CTX_control(ctx, kSetDhAuto, 1, nullptr));
        }
        if (st.no_tickets) {
            SSL_CTX_add_option_bits(ctx, kOptNoTicket);
        }
        return ctx;
    }

    // One connection on our side: the handshake, then either (last) the
    // client's request read and our answer written, or (not last) the
    // client's close awaited, and a close of our own.  With `reused` the
    // connection object is the caller's (and stays the caller's), else a
    // new one of the context.
    void run_conn(SSL_CTX *ctx, const ServerSetup &st, int fd, bool last, tls_peers::Child *cli,
                  const std::string &lines, Conn &c, SSL *reused = nullptr) {
        tls_peers::SocketPump pump(fd);
        ASSERT_TRUE(pump.ok());
        SSL *ssl = reused != nullptr ? reused : SSL_new(ctx);
        ASSERT_NE(nullptr, ssl);
        SSL_set_message_callback(ssl, trace_message);
        SSL_control(ssl, kSetMsgCallbackArg, 0, &c.trace);
        if (!st.groups.empty()) {
            EXPECT_EQ(1u, SSL_control(ssl, kSetGroups, 0, const_cast<char *>(st.groups.c_str()))) << st.groups;
        }
        SSL_set_server_role(ssl);
        pump.attach(ssl);
        c.handshake = tls_peers::drive(ssl, pump, [&] { return SSL_do_handshake(ssl); });
        c.state = SSL_state_text(ssl);
        if (c.handshake == 1) {
            if (const SSL_CIPHER_SUITE *cs = SSL_get_session_cipher(ssl); cs != nullptr) {
                c.suite = uint16_t(SSL_CIPHER_SUITE_get_id(cs) & 0xffff);
            }
            c.version = SSL_get_protocol_version(ssl);
            c.reused = SSL_session_was_reused(ssl) == 1;
            const SSL_SESSION *ss = ssl_test::conn(ssl)->session;
            c.extms = ss != nullptr && (ss->flags & kvrl::ssl::session_flag_extms) != 0;
            c.peer_cert = SSL_get0_peer_cert(ssl) != nullptr;
            const char *id = SSL_get_session_psk_identity(ssl);
            c.psk_identity = id != nullptr ? id : "";
            char buf[4096];
            if (last) {
                cli->send(lines);
                for (int i = 0; i < 32 && c.request_seen.find("\r\n\r\n") == std::string::npos; ++i) {
                    const int n = tls_peers::drive(ssl, pump, [&] { return SSL_read(ssl, buf, sizeof buf); });
                    if (n <= 0) {
                        break;
                    }
                    c.request_seen.append(buf, size_t(n));
                }
                EXPECT_EQ(int(kAnswer.size()), tls_peers::drive(ssl, pump, [&] {
                              return SSL_write(ssl, kAnswer.data(), int(kAnswer.size()));
                          }));
            } else {
                // The client leaves to come back: its close_notify ends the read.
                EXPECT_GE(0, tls_peers::drive(ssl, pump, [&] { return SSL_read(ssl, buf, sizeof buf); }));
            }
            c.shut_down = tls_peers::drive(ssl, pump, [&] { return SSL_shutdown(ssl); }) >= 0;
        }
        c.errors = tls_peers::take_errors();
        pump.hang_up();
        if (reused == nullptr) {
            SSL_release(ssl);
        }
    }

    // gnutls-cli with the options against our server; `conns` connections
    // (2 with --resume) on one context, so the second may resume the first.
    std::vector<Conn> serve(const ServerSetup &st, const std::vector<std::string> &cli_options, int conns = 1,
                            bool verify_server = true) {
        const tls_peers::Pki &p = pki(st.key);
        tls_peers::Listener l;
        EXPECT_GE(l.fd, 0);
        std::vector<std::string> argv = {"gnutls-cli", "--port", std::to_string(l.port)};
        // This machine's GnuTLS configuration turns the finite-field key
        // exchanges off; a run that asks for one gives gnutls-cli the
        // library's own defaults instead.
        const bool dhe = std::any_of(cli_options.begin(), cli_options.end(),
                                     [](const std::string &o) { return o.find("+DHE-") != std::string::npos; });
        if (dhe) {
            argv.insert(argv.begin(), {"env", "GNUTLS_SYSTEM_PRIORITY_FILE=/dev/null"});
        }
        if (verify_server) {
            argv.insert(argv.end(), {"--x509cafile", p.ca, "--verify-hostname", kHost});
        } else {
            argv.push_back("--insecure");
        }
        argv.insert(argv.end(), {"--sni-hostname", kHost});
        argv.insert(argv.end(), cli_options.begin(), cli_options.end());
        argv.push_back("127.0.0.1");
        return run_client(st, l, argv, conns);
    }

    // The client program of argv (already told the listener's port) against
    // our server.
    // A shared context (kept by the caller) carries the session cache and
    // ticket keys from one client run to the next.
    std::vector<Conn> run_client(const ServerSetup &st, const tls_peers::Listener &l,
                                 const std::vector<std::string> &argv, int conns = 1, SSL_CTX *shared = nullptr) {
        std::vector<Conn> out;
        out.resize(size_t(conns));
        tls_peers::Child cli(argv, dir_->file("cli" + std::to_string(runs_++) + ".log"));
        EXPECT_TRUE(cli.started());
        SSL_CTX *ctx = shared != nullptr ? shared : make_ctx(st);
        EXPECT_NE(nullptr, ctx);
        for (int i = 0; ctx != nullptr && i < conns; ++i) {
            const int fd = l.accept_one();
            if (fd < 0) {
                ADD_FAILURE() << "no connection " << i << "\n" << cli.output();
                break;
            }
            run_conn(ctx, st, fd, i == conns - 1, &cli, kGet, out[size_t(i)]);
            if (out[size_t(i)].handshake != 1) {
                break;
            }
        }
        cli.close_stdin();
        cli_status_ = cli.wait_exit(5000);
        cli_output_ = cli.output();
        if (shared == nullptr) {
            SSL_CTX_release(ctx);
        }
        return out;
    }

    // Checks a completed connection that carried the request and answer.
    void expect_data(const Conn &c) {
        EXPECT_EQ(1, c.handshake) << c.state << "\n" << c.errors << "\n" << cli_output_;
        if (c.handshake != 1) {
            return;
        }
        EXPECT_EQ(TLS1_2_VERSION, c.version);
        EXPECT_EQ(kGet, c.request_seen) << c.errors << "\n" << cli_output_;
        EXPECT_NE(std::string::npos, cli_output_.find("hello from kovrel")) << cli_output_;
        EXPECT_TRUE(c.shut_down);
    }

    static tls_peers::TempDir *dir_;
    static std::map<int, tls_peers::Pki> pkis_;
    static int runs_;
    std::string cli_output_;
    int cli_status_ = -1;
};
tls_peers::TempDir *Tls12Server::dir_ = nullptr;
std::map<int, tls_peers::Pki> Tls12Server::pkis_;
int Tls12Server::runs_ = 0;

struct SuiteCase {
    const char *what;
    KeyKind key;
    std::string client_priority;  // appended to kTls12Only
    uint16_t suite;               // expected
    std::string server_groups = "";
};

// Every certificate-based key exchange and record protection, one
// handshake each, with data both ways.
TEST_F(Tls12Server, SuitesWithGnutlsClient) {
    const std::string ecdsa = ":-KX-ALL:+ECDHE-ECDSA:-CIPHER-ALL:-MAC-ALL";
    const std::string ecrsa = ":-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:-MAC-ALL";
    const std::string dhe = ":-KX-ALL:+DHE-RSA:-CIPHER-ALL:-MAC-ALL:+AEAD:+AES-128-GCM";
    const SuiteCase kCases[] = {
        {"ECDHE-ECDSA AES-128-GCM", KeyKind::ecdsa_p256, ecdsa + ":+AEAD:+AES-128-GCM", 0xC02B},
        {"ECDHE-ECDSA AES-256-GCM", KeyKind::ecdsa_p256, ecdsa + ":+AEAD:+AES-256-GCM", 0xC02C},
        {"ECDHE-ECDSA ChaCha20-Poly1305", KeyKind::ecdsa_p256, ecdsa + ":+AEAD:+CHACHA20-POLY1305", 0xCCA9},
        {"ECDHE-ECDSA AES-128-CCM", KeyKind::ecdsa_p256, ecdsa + ":+AEAD:+AES-128-CCM", 0xC0AC},
        {"ECDHE-ECDSA AES-256-CCM", KeyKind::ecdsa_p256, ecdsa + ":+AEAD:+AES-256-CCM", 0xC0AD},
        {"ECDHE-ECDSA AES-128-CBC SHA-1", KeyKind::ecdsa_p256, ecdsa + ":+AES-128-CBC:+SHA1", 0xC009},
        {"ECDHE-ECDSA AES-256-CBC SHA-1", KeyKind::ecdsa_p256, ecdsa + ":+AES-256-CBC:+SHA1", 0xC00A},
        {"ECDHE-ECDSA AES-128-CBC SHA-256", KeyKind::ecdsa_p256, ecdsa + ":+AES-128-CBC:+SHA256", 0xC023},
        {"ECDHE-ECDSA AES-256-CBC SHA-384", KeyKind::ecdsa_p256, ecdsa + ":+AES-256-CBC:+SHA384", 0xC024},
        {"ECDHE-ECDSA AES-128-CBC SHA-1 without encrypt-then-MAC", KeyKind::ecdsa_p256,
         ecdsa + ":+AES-128-CBC:+SHA1:%NO_ETM", 0xC009},
        {"ECDHE-ECDSA AES-256-CBC SHA-384 without encrypt-then-MAC", KeyKind::ecdsa_p256,
         ecdsa + ":+AES-256-CBC:+SHA384:%NO_ETM", 0xC024},
        {"ECDHE-ECDSA P-384 key", KeyKind::ecdsa_p384, ecdsa + ":+AEAD:+AES-256-GCM", 0xC02C},
        {"ECDHE-RSA AES-128-GCM", KeyKind::rsa2048, ecrsa + ":+AEAD:+AES-128-GCM", 0xC02F},
        {"ECDHE-RSA AES-256-GCM", KeyKind::rsa2048, ecrsa + ":+AEAD:+AES-256-GCM", 0xC030},
        {"ECDHE-RSA ChaCha20-Poly1305", KeyKind::rsa2048, ecrsa + ":+AEAD:+CHACHA20-POLY1305", 0xCCA8},
        {"ECDHE-RSA AES-128-CBC SHA-1", KeyKind::rsa2048, ecrsa + ":+AES-128-CBC:+SHA1", 0xC013},
        {"ECDHE-RSA AES-128-CBC SHA-256", KeyKind::rsa2048, ecrsa + ":+AES-128-CBC:+SHA256", 0xC027},
        {"ECDHE-RSA AES-256-CBC SHA-384 without encrypt-then-MAC", KeyKind::rsa2048,
         ecrsa + ":+AES-256-CBC:+SHA384:%NO_ETM", 0xC028},
        {"ECDHE-RSA over X25519", KeyKind::rsa2048, ecrsa + ":+AEAD:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519", 0xC02F},
        {"ECDHE-RSA over P-521", KeyKind::rsa2048, ecrsa + ":+AEAD:+AES-128-GCM:-GROUP-ALL:+GROUP-SECP521R1", 0xC02F},
        {"DHE-RSA ffdhe2048", KeyKind::rsa2048, dhe + ":-GROUP-ALL:+GROUP-FFDHE2048", 0x009E},
        {"DHE-RSA ffdhe3072", KeyKind::rsa2048, dhe + ":-GROUP-ALL:+GROUP-FFDHE3072", 0x009E},
        {"DHE-RSA ffdhe4096 (our list names it)", KeyKind::rsa2048, dhe + ":-GROUP-ALL:+GROUP-FFDHE4096", 0x009E,
         "P-256:ffdhe4096"},
        {"DHE-RSA AES-256-CBC SHA-256", KeyKind::rsa2048,
         ":-KX-ALL:+DHE-RSA:-CIPHER-ALL:-MAC-ALL:+AES-256-CBC:+SHA256:-GROUP-ALL:+GROUP-FFDHE2048", 0x006B},
        {"DHE-RSA ChaCha20-Poly1305", KeyKind::rsa2048,
         ":-KX-ALL:+DHE-RSA:-CIPHER-ALL:-MAC-ALL:+AEAD:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-FFDHE2048", 0xCCAA},
        {"static RSA AES-128-GCM", KeyKind::rsa2048, ":-KX-ALL:+RSA:-CIPHER-ALL:-MAC-ALL:+AEAD:+AES-128-GCM", 0x009C},
        {"static RSA AES-256-CBC SHA-1", KeyKind::rsa2048, ":-KX-ALL:+RSA:-CIPHER-ALL:-MAC-ALL:+AES-256-CBC:+SHA1",
         0x0035},
    };
    for (const SuiteCase &c : kCases) {
        SCOPED_TRACE(c.what);
        ServerSetup st;
        st.key = c.key;
        st.groups = c.server_groups;
        const std::vector<Conn> r = serve(st, {"--priority", kTls12Only + c.client_priority});
        expect_data(r[0]);
        EXPECT_EQ(c.suite, r[0].suite);
        EXPECT_TRUE(r[0].extms) << "gnutls asks for the extended master secret";
    }
}

// Where the client names no finite-field group we share, the parameters
// come from the automatic choice (by the certificate key's strength) when
// that is on, else from those configured on the context; without either
// no DHE suite is chosen.
TEST_F(Tls12Server, DheParametersWithoutASharedGroup) {
    const std::vector<std::string> opts = {
        "--priority", std::string(kTls12Only) +
                          ":-KX-ALL:+DHE-RSA:-CIPHER-ALL:-MAC-ALL:+AEAD:+AES-128-GCM:-GROUP-ALL:+GROUP-SECP256R1"};
    {
        ServerSetup st;
        st.key = KeyKind::rsa2048;
        st.dh_auto = true;
        const std::vector<Conn> r = serve(st, opts);
        expect_data(r[0]);
        EXPECT_EQ(0x009E, r[0].suite);
        EXPECT_EQ(1, r[0].trace.count(r[0].trace.sent, 12)) << "ServerKeyExchange";
    }
    {
        ServerSetup st;
        st.key = KeyKind::rsa2048;
        st.dh_configured = true;
        const std::vector<Conn> r = serve(st, opts);
        expect_data(r[0]);
        EXPECT_EQ(0x009E, r[0].suite);
    }
    {
        ServerSetup st;
        st.key = KeyKind::rsa2048;
        const std::vector<Conn> r = serve(st, opts);
        EXPECT_NE(1, r[0].handshake);
        EXPECT_EQ(40, r[0].trace.alert_sent) << r[0].errors;
        EXPECT_NE(std::string::npos, r[0].errors.find("no shared cipher")) << r[0].errors;
    }
}

// Without the client's session_hash extension the handshake uses the
// classic master secret.
TEST_F(Tls12Server, ClassicMasterSecretWhenTheClientOmitsIt) {
    ServerSetup st;
    const std::vector<Conn> r =
        serve(st, {"--priority", std::string(kTls12Only) + ":-KX-ALL:+ECDHE-ECDSA:%NO_SESSION_HASH"});
    expect_data(r[0]);
    EXPECT_FALSE(r[0].extms);
}

struct PskCase {
    const char *what;
    std::string client_priority;
    uint16_t suite;
    std::string hint;
    // gnutls-cli 3.7 crashes printing the session of the ECDHE-PSK and
    // DHE-PSK key exchanges (it asks for the server's PSK user name on its
    // client session), after its handshake has succeeded and before any
    // data; for those only the handshake is checked.
    bool data = true;
};

TEST_F(Tls12Server, PskKeyExchanges) {
    const PskCase kCases[] = {
        {"PSK AES-128-GCM", ":-KX-ALL:+PSK:-CIPHER-ALL:-MAC-ALL:+AEAD:+AES-128-GCM", 0x00A8, ""},
        {"PSK with an identity hint", ":-KX-ALL:+PSK:-CIPHER-ALL:-MAC-ALL:+AEAD:+AES-128-GCM", 0x00A8, "kovrel server"},
        {"PSK AES-128-CBC SHA-256", ":-KX-ALL:+PSK:-CIPHER-ALL:-MAC-ALL:+AES-128-CBC:+SHA256", 0x00AE, ""},
        {"ECDHE-PSK AES-128-CBC SHA-256", ":-KX-ALL:+ECDHE-PSK:-CIPHER-ALL:-MAC-ALL:+AES-128-CBC:+SHA256", 0xC037, "",
         false},
        {"ECDHE-PSK ChaCha20-Poly1305", ":-KX-ALL:+ECDHE-PSK:-CIPHER-ALL:-MAC-ALL:+AEAD:+CHACHA20-POLY1305", 0xCCAC,
         "hint", false},
        {"DHE-PSK AES-128-GCM", ":-KX-ALL:+DHE-PSK:-CIPHER-ALL:-MAC-ALL:+AEAD:+AES-128-GCM", 0x00AA, "", false},
        {"DHE-PSK ChaCha20-Poly1305", ":-KX-ALL:+DHE-PSK:-CIPHER-ALL:-MAC-ALL:+AEAD:+CHACHA20-POLY1305", 0xCCAD, "",
         false},
    };
    for (const PskCase &c : kCases) {
        SCOPED_TRACE(c.what);
        ServerSetup st;
        st.psk = true;
        st.hint = c.hint;
        const std::vector<Conn> r = serve(
            st, {"--priority", kTls12Only + c.client_priority, "--pskusername", kPskIdentity, "--pskkey", kPskHex}, 1,
            false);
        if (c.data) {
            expect_data(r[0]);
        } else {
            // The client accepted our Finished (it raised no alert and did
            // not fail its handshake, which exits with status 1).
            EXPECT_EQ(1, r[0].handshake) << r[0].state << "\n" << r[0].errors << "\n" << cli_output_;
            EXPECT_EQ(-1, r[0].trace.alert_received);
            EXPECT_NE(1, cli_status_) << cli_output_;
        }
        EXPECT_EQ(c.suite, r[0].suite);
        EXPECT_EQ(kPskIdentity, r[0].psk_identity);
        EXPECT_EQ(0, r[0].trace.count(r[0].trace.sent, 11)) << "no Certificate with a PSK suite";
    }
}

TEST_F(Tls12Server, UnknownPskIdentityIsRefused) {
    ServerSetup st;
    st.psk = true;
    const std::vector<Conn> r = serve(
        st, {"--priority", std::string(kTls12Only) + ":-KX-ALL:+PSK", "--pskusername", "stranger", "--pskkey", kPskHex},
        1, false);
    EXPECT_NE(1, r[0].handshake);
    EXPECT_EQ(115, r[0].trace.alert_sent) << r[0].errors;
}

// gnutls-cli --resume: a full handshake, then a second connection that
// resumes it, by ticket or (tickets off on either side) by session id.
TEST_F(Tls12Server, Resumption) {
    struct Case {
        const char *what;
        bool server_tickets;
        bool client_tickets;
        std::string kx;
        KeyKind key;
    };
    const Case kCases[] = {
        {"ticket, ECDHE-ECDSA", true, true, "+ECDHE-ECDSA", KeyKind::ecdsa_p256},
        // gnutls-cli --noticket still sends an empty session_ticket
        // extension in TLS 1.2, and is sent a ticket it does not use.
        {"session id (gnutls-cli --noticket)", true, false, "+ECDHE-ECDSA", KeyKind::ecdsa_p256},
        {"session id (server without tickets)", false, true, "+ECDHE-RSA", KeyKind::rsa2048},
        {"ticket, DHE-RSA", true, true, "+DHE-RSA", KeyKind::rsa2048},
        {"session id, static RSA", false, true, "+RSA", KeyKind::rsa2048},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        ServerSetup st;
        st.key = c.key;
        st.no_tickets = !c.server_tickets;
        std::vector<std::string> opts = {"--priority", std::string(kTls12Only) + ":-KX-ALL:" + c.kx, "--resume"};
        if (!c.client_tickets) {
            opts.push_back("--noticket");
        }
        const std::vector<Conn> r = serve(st, opts, 2);
        EXPECT_EQ(1, r[0].handshake) << r[0].state << "\n" << r[0].errors << "\n" << cli_output_;
        EXPECT_FALSE(r[0].reused);
        EXPECT_EQ(c.server_tickets ? 1 : 0, r[0].trace.count(r[0].trace.sent, 4)) << "NewSessionTicket";
        expect_data(r[1]);
        EXPECT_TRUE(r[1].reused) << cli_output_;
        EXPECT_EQ(r[0].suite, r[1].suite);
        EXPECT_TRUE(r[1].extms);
        // An abbreviated handshake: no Certificate, no key exchange.
        EXPECT_EQ(0, r[1].trace.count(r[1].trace.sent, 11));
        EXPECT_EQ(0, r[1].trace.count(r[1].trace.received, 16));
        EXPECT_NE(std::string::npos, cli_output_.find("This is a resumed session")) << cli_output_;
    }
}

// Our server asks for a certificate; gnutls-cli sends one signed by the CA
// we trust, and its CertificateVerify is checked.
TEST_F(Tls12Server, ClientCertificate) {
    struct Case {
        const char *what;
        KeyKind key;
        std::string kx;
    };
    const Case kCases[] = {
        {"ECDSA client, ECDHE-ECDSA", KeyKind::ecdsa_p256, "+ECDHE-ECDSA"},
        {"RSA client, ECDHE-RSA", KeyKind::rsa2048, "+ECDHE-RSA"},
        {"RSA client, DHE-RSA", KeyKind::rsa2048, "+DHE-RSA"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        const tls_peers::Pki &p = pki(c.key);
        ASSERT_TRUE(p.ok);
        const std::string dir = p.ca.substr(0, p.ca.rfind('/'));
        const std::string cert = dir + "/client.pem", key = dir + "/client_key.pem", tmpl = dir + "/client.tmpl";
        ASSERT_TRUE(tls_peers::write_text(tmpl,
                                          "cn = \"kovrel client\"\ntls_www_client\nsigning_key\n"
                                          "expiration_days = 30\n"));
        ASSERT_TRUE(tls_peers::certtool(std::string("--generate-privkey ") + tls_peers::key_options(c.key) +
                                        " --outfile " + key));
        ASSERT_TRUE(tls_peers::certtool("--generate-certificate --load-privkey " + key + " --load-ca-certificate " +
                                        p.ca + " --load-ca-privkey " + dir + "/ca_key.pem --template " + tmpl +
                                        " --outfile " + cert));
        ServerSetup st;
        st.key = c.key;
        st.ask_client_cert = true;
        const std::vector<Conn> r = serve(st, {"--priority", std::string(kTls12Only) + ":-KX-ALL:" + c.kx,
                                               "--x509certfile", cert, "--x509keyfile", key});
        expect_data(r[0]);
        EXPECT_TRUE(r[0].peer_cert);
        EXPECT_EQ(1, r[0].trace.count(r[0].trace.sent, 13)) << "CertificateRequest";
        EXPECT_EQ(1, r[0].trace.count(r[0].trace.received, 15)) << "CertificateVerify";
    }
}

// A client without a certificate is refused when one is required, and
// goes on without one when it is only asked for.
TEST_F(Tls12Server, ClientWithoutCertificate) {
    {
        ServerSetup st;
        st.ask_client_cert = true;
        const std::vector<Conn> r = serve(st, {"--priority", std::string(kTls12Only) + ":-KX-ALL:+ECDHE-ECDSA"});
        EXPECT_NE(1, r[0].handshake);
        EXPECT_EQ(1, r[0].trace.count(r[0].trace.sent, 13)) << "CertificateRequest";
        EXPECT_EQ(40, r[0].trace.alert_sent) << "handshake_failure\n" << r[0].errors;
    }
    {
        ServerSetup st;
        st.ask_client_cert = true;
        st.client_cert_optional = true;
        const std::vector<Conn> r = serve(st, {"--priority", std::string(kTls12Only) + ":-KX-ALL:+ECDHE-ECDSA"});
        expect_data(r[0]);
        EXPECT_FALSE(r[0].peer_cert);
        EXPECT_EQ(1, r[0].trace.count(r[0].trace.received, 11)) << "the client's empty Certificate";
        EXPECT_EQ(0, r[0].trace.count(r[0].trace.received, 15)) << "no CertificateVerify";
    }
}

// TLS 1.0 and 1.1 complete only at security level 0.
TEST_F(Tls12Server, OldVersionsOnlyAtLevelZero) {
    struct Case {
        const char *what;
        std::string version;
        int wire;
    };
    const Case kCases[] = {{"TLS 1.0", "+VERS-TLS1.0", TLS1_VERSION}, {"TLS 1.1", "+VERS-TLS1.1", TLS1_1_VERSION}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string prio =
            "NORMAL:-VERS-ALL:" + c.version + ":-KX-ALL:+ECDHE-ECDSA:+SIGN-ALL:%VERIFY_ALLOW_SIGN_WITH_SHA1";
        {
            ServerSetup st;
            st.min_version = TLS1_VERSION;
            st.security_level = 0;
            const std::vector<Conn> r = serve(st, {"--priority", prio});
            EXPECT_EQ(1, r[0].handshake) << r[0].state << "\n" << r[0].errors << "\n" << cli_output_;
            EXPECT_EQ(c.wire, r[0].version);
            EXPECT_EQ(kGet, r[0].request_seen);
            EXPECT_NE(std::string::npos, cli_output_.find("hello from kovrel")) << cli_output_;
        }
        {
            ServerSetup st;
            st.min_version = TLS1_VERSION;
            const std::vector<Conn> r = serve(st, {"--priority", prio});
            EXPECT_NE(1, r[0].handshake) << cli_output_;
            EXPECT_EQ(70, r[0].trace.alert_sent) << "protocol_version\n" << r[0].errors;
        }
    }
}

// Botan's TLS 1.2 client (its own implementation, another reading of the
// RFCs): the policy picks the suite and whether encrypt-then-MAC and the
// extended master secret are asked for.
TEST_F(Tls12Server, SuitesWithBotanClient) {
    ASSERT_TRUE(tls_peers::have_program("botan")) << "botan is not installed";
    struct Case {
        const char *what;
        KeyKind key;
        std::string policy;  // lines added to the TLS 1.2-only policy
        const char *suite;   // as Botan names it
        bool extms;
    };
    const std::string ecdsa = "key_exchange_methods=ECDH\nsignature_methods=ECDSA\n";
    const std::string rsa = "key_exchange_methods=ECDH\nsignature_methods=RSA\n";
    const Case kCases[] = {
        {"ECDHE-ECDSA AES-256-GCM", KeyKind::ecdsa_p256, ecdsa + "ciphers=AES-256/GCM\n",
         "ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", true},
        {"ECDHE-ECDSA ChaCha20-Poly1305", KeyKind::ecdsa_p256, ecdsa + "ciphers=ChaCha20Poly1305\n",
         "ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", true},
        {"ECDHE-ECDSA AES-128-CCM", KeyKind::ecdsa_p256, ecdsa + "ciphers=AES-128/CCM\n",
         "ECDHE_ECDSA_WITH_AES_128_CCM", true},
        {"ECDHE-ECDSA AES-256-CBC SHA-384 with encrypt-then-MAC", KeyKind::ecdsa_p256,
         ecdsa + "ciphers=AES-256\nmacs=SHA-384\n", "ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", true},
        {"ECDHE-ECDSA AES-128-CBC SHA-1 without encrypt-then-MAC", KeyKind::ecdsa_p256,
         ecdsa + "ciphers=AES-128\nmacs=SHA-1\nnegotiate_encrypt_then_mac=false\n", "ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
         true},
        {"ECDHE-RSA AES-128-GCM", KeyKind::rsa2048, rsa + "ciphers=AES-128/GCM\n", "ECDHE_RSA_WITH_AES_128_GCM_SHA256",
         true},
        {"ECDHE-RSA AES-256-CBC SHA-384", KeyKind::rsa2048, rsa + "ciphers=AES-256\nmacs=SHA-384\n",
         "ECDHE_RSA_WITH_AES_256_CBC_SHA384", true},
        {"DHE-RSA AES-256-GCM (ffdhe)", KeyKind::rsa2048,
         "key_exchange_methods=DH\nsignature_methods=RSA\nciphers=AES-256/GCM\ngroups=ffdhe/ietf/2048\n",
         "DHE_RSA_WITH_AES_256_GCM_SHA384", true},
        {"static RSA AES-128-CCM", KeyKind::rsa2048,
         "key_exchange_methods=RSA\nsignature_methods=RSA IMPLICIT\nciphers=AES-128/CCM\n", "RSA_WITH_AES_128_CCM",
         true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        ServerSetup st;
        st.key = c.key;
        st.local = true;
        const tls_peers::Pki &p = pki(c.key, true);
        ASSERT_TRUE(p.ok);
        const std::string policy = "allow_tls10=false\nallow_tls11=false\nallow_tls12=true\n" + c.policy;
        const std::string policy_file = dir_->file("policy" + std::to_string(runs_) + ".txt");
        ASSERT_TRUE(tls_peers::write_text(policy_file, policy));
        tls_peers::Listener l;
        ASSERT_GE(l.fd, 0);
        const std::vector<Conn> r =
            run_client(st, l,
                       {"botan", "tls_client", "localhost", "--port=" + std::to_string(l.port), "--trusted-cas=" + p.ca,
                        "--skip-system-cert-store", "--policy=" + policy_file});
        expect_data(r[0]);
        EXPECT_EQ(c.extms, r[0].extms);
        EXPECT_NE(std::string::npos, cli_output_.find(std::string("using ") + c.suite)) << cli_output_;
    }
}

// Botan's client keeps its sessions in a database between runs: the second
// run resumes the first one's session, by ticket or (tickets off on our
// side) by session id.
TEST_F(Tls12Server, ResumptionWithBotanClient) {
    ASSERT_TRUE(tls_peers::have_program("botan")) << "botan is not installed";
    for (const bool tickets : {true, false}) {
        SCOPED_TRACE(tickets ? "ticket" : "session id");
        ServerSetup st;
        st.local = true;
        st.no_tickets = !tickets;
        const tls_peers::Pki &p = pki(st.key, true);
        ASSERT_TRUE(p.ok);
        const std::string policy_file = dir_->file("policy" + std::to_string(runs_) + ".txt");
        ASSERT_TRUE(tls_peers::write_text(policy_file,
                                          "allow_tls10=false\nallow_tls11=false\nallow_tls12=true\n"
                                          "key_exchange_methods=ECDH\nciphers=AES-128/GCM\n"));
        const std::string db = dir_->file("sessions" + std::to_string(runs_) + ".db");
        SSL_CTX *ctx = make_ctx(st);
        ASSERT_NE(nullptr, ctx);
        // Botan finds a session by host name and port: one listener.
        tls_peers::Listener l;
        ASSERT_GE(l.fd, 0);
        std::vector<Conn> runs;
        for (int i = 0; i < 2; ++i) {
            const std::vector<Conn> r =
                run_client(st, l,
                           {"botan", "tls_client", "localhost", "--port=" + std::to_string(l.port),
                            "--trusted-cas=" + p.ca, "--skip-system-cert-store", "--policy=" + policy_file,
                            "--session-db=" + db, "--session-db-pass=kovrel"},
                           1, ctx);
            expect_data(r[0]);
            runs.push_back(r[0]);
        }
        SSL_CTX_release(ctx);
        EXPECT_FALSE(runs[0].reused);
        EXPECT_EQ(tickets ? 1 : 0, runs[0].trace.count(runs[0].trace.sent, 4)) << "NewSessionTicket";
        EXPECT_TRUE(runs[1].reused);
        EXPECT_EQ(0, runs[1].trace.count(runs[1].trace.sent, 11)) << "no Certificate when resuming";
        EXPECT_EQ(runs[0].suite, runs[1].suite);
    }
}

// One server connection object serves gnutls-cli twice: after the first
// client's request, answer and close, SSL_clear makes it ready for the
// next client, which it serves the same way on a new socket.
TEST_F(Tls12Server, OneConnectionObjectServesTwoClientsAfterReset) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        ServerSetup st;
        st.max_version = version;
        const tls_peers::Pki &p = pki(st.key);
        SSL_CTX *ctx = make_ctx(st);
        ASSERT_NE(nullptr, ctx);
        SSL *ssl = SSL_new(ctx);
        ASSERT_NE(nullptr, ssl);
        tls_peers::Listener l;
        ASSERT_GE(l.fd, 0);
        const std::string priority = version == TLS1_2_VERSION ? kTls12Only : "NORMAL:-VERS-ALL:+VERS-TLS1.3";
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("client " + std::to_string(round + 1));
            tls_peers::Child cli(
                {"gnutls-cli", "--port", std::to_string(l.port), "--x509cafile", p.ca, "--verify-hostname", kHost,
                 "--sni-hostname", kHost, "--priority", priority, "127.0.0.1"},
                dir_->file("cli" + std::to_string(runs_++) + ".log"));
            ASSERT_TRUE(cli.started());
            const int fd = l.accept_one();
            ASSERT_GE(fd, 0) << cli.output();
            Conn c;
            run_conn(ctx, st, fd, true, &cli, kGet, c, ssl);
            cli.close_stdin();
            EXPECT_EQ(0, cli.wait_exit(5000)) << cli.output();
            EXPECT_EQ(1, c.handshake) << c.state << "\n" << c.errors << "\n" << cli.output();
            EXPECT_EQ(version, c.version);
            EXPECT_EQ(kGet, c.request_seen) << c.errors;
            EXPECT_NE(std::string::npos, cli.output().find("hello from kovrel")) << cli.output();
            EXPECT_TRUE(c.shut_down);
            ASSERT_EQ(1, SSL_clear(ssl));
        }
        SSL_release(ssl);
        SSL_CTX_release(ctx);
    }
}

// The responses our server staples (installed by its status callback as a
// list, control 143), in DER.
std::vector<std::string> g_staple;

int staple_list(SSL *s, void *) { return tls_peers::install_stapled_list(s, g_staple) == 1 ? 0 : 2; }

// gnutls-cli asks for the certificate's status and checks the stapled
// response (--ocsp) against the CA that signed it; what it saved is the
// response our status callback installed as a list, in TLS 1.2
// (CertificateStatus) and in TLS 1.3 (the certificate entry's extension).
TEST_F(Tls12Server, StapledResponseInstalledAsAListReachesGnutlsClient) {
    const tls_peers::Pki &p = pki(KeyKind::ecdsa_p256);
    const auto read_pem = [](const std::string &path, bool key) -> void * {
        BIO *b = BIO_new_file(path.c_str(), "r");
        void *x = b == nullptr ? nullptr
                  : key        ? static_cast<void *>(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr))
                               : static_cast<void *>(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
        BIO_free(b);
        return x;
    };
    auto *leaf = static_cast<X509 *>(read_pem(p.leaf, false));
    auto *ca = static_cast<X509 *>(read_pem(p.ca, false));
    auto *ca_key = static_cast<EVP_PKEY *>(read_pem(p.ca.substr(0, p.ca.rfind('/')) + "/ca_key.pem", true));
    ASSERT_NE(nullptr, leaf);
    ASSERT_NE(nullptr, ca);
    ASSERT_NE(nullptr, ca_key);
    g_staple = {tls_peers::good_ocsp_response(leaf, ca, ca_key)};
    ASSERT_FALSE(g_staple[0].empty());
    EVP_PKEY_release(ca_key);
    X509_free(leaf);
    X509_free(ca);

    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        ServerSetup st;
        st.max_version = version;
        SSL_CTX *ctx = make_ctx(st);
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(1, SSL_CTX_callback_control(ctx, 63, reinterpret_cast<SSL_CALLBACK_FN>(staple_list)));
        tls_peers::Listener l;
        ASSERT_GE(l.fd, 0);
        const std::string saved = dir_->file("ocsp" + std::to_string(runs_) + ".der");
        const std::string priority = version == TLS1_2_VERSION ? kTls12Only : "NORMAL:-VERS-ALL:+VERS-TLS1.3";
        const std::vector<Conn> r = run_client(
            st, l,
            {"gnutls-cli", "--port", std::to_string(l.port), "--x509cafile", p.ca, "--verify-hostname", kHost,
             "--sni-hostname", kHost, "--priority", priority, "--ocsp", "--save-ocsp=" + saved, "127.0.0.1"},
            1, ctx);
        SSL_CTX_release(ctx);
        EXPECT_EQ(1, r[0].handshake) << r[0].errors << "\n" << cli_output_;
        EXPECT_EQ(version, r[0].version);
        EXPECT_EQ(0, cli_status_) << cli_output_;
        EXPECT_EQ(g_staple[0], tls_peers::read_text(saved)) << cli_output_;
        if (version == TLS1_2_VERSION) {
            EXPECT_EQ(1, r[0].trace.count(r[0].trace.sent, 22)) << "CertificateStatus";
        }
    }
}

}  // namespace
