// Our TLS 1.0-1.2 client against gnutls-serv and Botan's tls_server on
// loopback: whole handshakes over the ECDHE, DHE, RSA and PSK (plain,
// ECDHE-PSK, DHE-PSK) key exchanges with every record protection, client
// certificates where the server asks, the older versions at security level
// 0 only, and an HTTP request (or an echoed line) with its answer.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>

#include "test/ssl/interop/tls_peers.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Default peer name for run_client. It is sent as the server name and also checked against the
// certificate, so the tls12/ server certificates must carry it. The OCSP test makes its own
// certificates for another name and passes that name instead.
constexpr const char *kHost = "tls12.example";
// Control numbers for SSL_control. The two version setters take their value in the third argument,
// while groups and host name take a string through the fourth, which is why those call sites cast
// away const.
constexpr long kSetMinVersion = 123, kSetMaxVersion = 124, kSetGroups = 92, kSetHostName = 55;
constexpr uint64_t kOptNoEtm = 0x80000;
// The protocol versions as they stand on the wire, two bytes with the major number first. The same
// values are passed to the version controls and compared with what SSL_get_protocol_version
// returns.
constexpr int kTls10 = 0x301, kTls11 = 0x302, kTls12 = 0x303, kTls13 = 0x304;

std::string vec(const std::string &name) { return kvrl_test::vector_path("tls12/" + name); }

// The key our client and the peer's password file hold for "kovrel-user".
constexpr const char *kPskIdentity = "kovrel-user";
// The last byte is zero, so the key has to be handled as 16 binary bytes with sizeof and memcpy. A
// string function would stop after 15.
constexpr unsigned char kPsk[16] = {0x6b, 0x6f, 0x76, 0x72, 0x65, 0x6c, 0x2d, 0x70,
                                    0x73, 0x6b, 0x2d, 0x6b, 0x65, 0x79, 0x21, 0x00};
// The same 16 bytes as kPsk, written as 32 hex digits for gnutls-serv's password file. Change both
// together, or the two sides derive different keys and the PSK handshakes fail.
constexpr const char *kPskHex = "6b6f7672656c2d70736b2d6b65792100";

// Fills in the identity and key that go with the PSK suites. The return value is the key length in
// bytes, here 16, and 0 means there is no key to offer. The server's hint is ignored because the
// client holds a single identity.
unsigned int psk_client(SSL *, const char *, char *identity, unsigned int max_identity_len, unsigned char *psk,
                        unsigned int max_psk_len) {
    if (max_identity_len < std::strlen(kPskIdentity) || max_psk_len < sizeof kPsk) {
        return 0;
    }
    std::strcpy(identity, kPskIdentity);
    std::memcpy(psk, kPsk, sizeof kPsk);
    return sizeof kPsk;
}

// What our client does, and what it got.
struct ClientRun {
    std::string suites;  // TLS 1.2 suite rules; empty: the default
    std::string groups;  // empty: the default
    int version = kTls12;
    // Left at 0, the client's range is one version wide, so a finished handshake proves that
    // version. A test that wants a choice of versions sets this below version.
    int min_version = 0;  // 0: the same as version
    // A negative value leaves the library's default level alone. Zero can't serve as that mark,
    // since level 0 is a real setting the older-version test asks for.
    int security_level = -1;
    uint64_t options = 0;
    std::string client_cert;   // a stem under tls12/, or none
    bool psk = false;          // the client holds the PSK callback
    std::string ca_file;       // the trust anchor; empty: tls12/root.pem
    bool want_status = false;  // asks for a stapled OCSP response
    bool renegotiate = false;  // renegotiates before the request
    // The first five characters double as a stop mark for run_client's read loop, so a replacement
    // for an echoing peer should begin with text that doesn't turn up earlier in the answer.
    std::string request = "GET / HTTP/1.0\r\n\r\n";
    // Results.
    int handshake = 0;
    int negotiated = 0;
    std::string suite;
    std::string answer;
    std::string errors;
    // Starts at -1 so that a run which ended before the handshake can't pass for one with outcome
    // 0, the value the tests expect from a verified chain.
    long verify = -1;
    int renegotiated = 0;  // the renegotiation handshake's result
    int hellos = 0;        // ClientHellos the client wrote
    std::string stapled;   // the response the status callback was given
    int status_calls = 0;
};

// Counts the ClientHellos the client writes.
void count_hellos(int write_p, int, int content_type, const void *buf, size_t len, SSL *s, void *) {
    auto *r = static_cast<ClientRun *>(SSL_get_extra_data(s, 0));
    if (r != nullptr && write_p != 0 && content_type == 22 && len > 0 && static_cast<const uint8_t *>(buf)[0] == 1) {
        ++r->hellos;
    }
}

// The client's status callback: keeps the stapled response as received.
int keep_stapled(SSL *s, void *arg) {
    auto *r = static_cast<ClientRun *>(arg);
    ++r->status_calls;
    const unsigned char *p = nullptr;
    // The result is read as a signed 32-bit length, so a negative answer fails the test below and
    // is not taken for a huge size. The bytes are copied with that length because DER may contain
    // zeros.
    const auto n = static_cast<int32_t>(SSL_control(s, 70, 0, &p));
    if (n > 0 && p != nullptr) {
        r->stapled.assign(reinterpret_cast<const char *>(p), size_t(n));
    }
    return 1;
}

// Plays one whole client connection over an already connected socket: set up the context, then the
// connection, handshake, optional renegotiation, request, answer and shutdown. The results go into
// r. A fatal assertion here returns from this function alone, so the caller goes on with r as far
// as it was filled, with handshake still 0 if setup failed.
void run_client(int fd, ClientRun &r, const char *host = kHost) {
    tls_peers::SocketPump pump(fd);
    ASSERT_TRUE(pump.ok());
    SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, SSL_CTX_load_verify_file_path(ctx, r.ca_file.empty() ? vec("root.pem").c_str() : r.ca_file.c_str()));
    // With SSL_VERIFY_PEER a client ends the handshake when the server's chain doesn't verify, so
    // a handshake result of 1 already implies a chain up to the chosen anchor.
    SSL_CTX_set_peer_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Three steps belong together: install the callback, give it r as its argument, and turn the
    // request on. keep_stapled casts its argument to ClientRun without a check, so the pointer
    // passed here must be of that type.
    if (r.want_status) {
        ASSERT_EQ(1, SSL_CTX_callback_control(ctx, 63, reinterpret_cast<SSL_CALLBACK_FN>(keep_stapled)));
        ASSERT_EQ(1u, SSL_CTX_control(ctx, 64, 0, &r));
        ASSERT_EQ(1u, SSL_CTX_control(ctx, 65, 1, nullptr));
    }
    if (r.security_level >= 0) {
        SSL_CTX_set_security_strength_level(ctx, r.security_level);
    }
    // The stem names a pair of files. With "client_rsa", for example, the certificate comes from
    // tls12/client_rsa.pem and the key from tls12/client_rsa.key.
    if (!r.client_cert.empty()) {
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(ctx, vec(r.client_cert + ".pem").c_str(), SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, vec(r.client_cert + ".key").c_str(), SSL_FILETYPE_PEM));
    }
    if (r.psk) {
        SSL_CTX_set_psk_client_callback_fn(ctx, psk_client);
    }
    SSL *ssl = SSL_new(ctx);
    ASSERT_NE(nullptr, ssl);
    // Sets the version range. With the defaults both ends are 0x303, so TLS 1.2 is the one version
    // offered. The test with TLS 1.3 also enabled sets version 0x304 and min_version 0x303 and
    // gets a range of two.
    ASSERT_NE(0u, SSL_control(ssl, kSetMaxVersion, r.version, nullptr));
    ASSERT_NE(0u, SSL_control(ssl, kSetMinVersion, r.min_version != 0 ? r.min_version : r.version, nullptr));
    // This list governs the suites up to TLS 1.2. The TLS 1.3 runs may therefore carry a TLS 1.2
    // suite name here without limiting what TLS 1.3 picks.
    if (!r.suites.empty()) {
        ASSERT_EQ(1, SSL_set_cipher_list(ssl, r.suites.c_str())) << r.suites;
    }
    if (!r.groups.empty()) {
        ASSERT_EQ(1u, SSL_control(ssl, kSetGroups, 0, const_cast<char *>(r.groups.c_str()))) << r.groups;
    }
    if (r.options != 0) {
        SSL_add_option_bits(ssl, r.options);
    }
    // The host is set twice for two purposes. The first call puts it in the ClientHello for the
    // server to see, the second makes verification compare it with the names in the certificate.
    ASSERT_EQ(1u, SSL_control(ssl, kSetHostName, 0, const_cast<char *>(host)));
    ASSERT_EQ(1, SSL_set_expected_host(ssl, host));
    SSL_set_client_role(ssl);
    // The pump has to be attached before the first drive call, since it is what joins the
    // connection to the socket.
    pump.attach(ssl);
    r.handshake = tls_peers::drive(ssl, pump, [&] { return SSL_do_handshake(ssl); });
    // Read before the handshake result is looked at, so a refused connection still reports what
    // verification found.
    r.verify = SSL_get_verify_outcome(ssl);
    // The message callback goes on after the first handshake has finished, so hellos counts just
    // the ClientHellos of the renegotiation. Installing it earlier would add the first one, and
    // the test's expected count of 1 would no longer hold.
    if (r.handshake == 1 && r.renegotiate) {
        SSL_set_extra_data(ssl, 0, &r);
        SSL_set_message_callback(ssl, count_hellos);
        EXPECT_EQ(1, SSL_start_renegotiation(ssl)) << tls_peers::take_errors();
        r.renegotiated = tls_peers::drive(ssl, pump, [&] { return SSL_do_handshake(ssl); });
    }
    if (r.handshake == 1) {
        r.negotiated = SSL_get_protocol_version(ssl);
        const SSL_CIPHER_SUITE *c = SSL_get_session_cipher(ssl);
        r.suite = c != nullptr ? SSL_CIPHER_SUITE_get_name(c) : "";
        const int w =
            tls_peers::drive(ssl, pump, [&] { return SSL_write(ssl, r.request.data(), int(r.request.size())); });
        EXPECT_EQ(int(r.request.size()), w) << tls_peers::take_errors();
        char buf[4096];
        // Reads until the answer is recognisable, since an HTTP page or an echo may arrive in
        // several records. "200 OK" ends the loop for gnutls-serv. For Botan it is the first five
        // characters of the request, "hello" out of "hello from kovrel". The search covers the
        // whole text gathered so far, so a mark split over two reads is still found, and 64 reads
        // is the upper limit.
        for (int i = 0; i < 64 && r.answer.find(r.request.substr(0, 5)) == std::string::npos &&
                        r.answer.find("200 OK") == std::string::npos;
             ++i) {
            const int n = tls_peers::drive(ssl, pump, [&] { return SSL_read(ssl, buf, sizeof buf); });
            if (n <= 0) {
                break;
            }
            r.answer.append(buf, size_t(n));
        }
        (void)tls_peers::drive(ssl, pump, [&] { return SSL_shutdown(ssl); });
    }
    // Taken after the handshake, data and shutdown, so the text covers what is still queued from
    // the whole run. It is also reached after a failed handshake, which is when the tests print
    // it.
    r.errors = tls_peers::take_errors();
    SSL_release(ssl);
    SSL_CTX_release(ctx);
}

// Shared base for the tests against real peers. A missing peer program fails the test in SetUp
// instead of skipping it. Logs and generated files go into dir_, and n_ numbers the logs so that
// servers started in one loop don't share a file.
class Tls12ClientInterop : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tls_peers::have_program("gnutls-serv")) << "gnutls-serv is not installed";
        ASSERT_TRUE(tls_peers::have_program("botan")) << "botan is not installed";
    }
    tls_peers::TempDir dir_;
    int n_ = 0;
};

// gnutls-serv in HTTP mode with one of the server certificates.
struct GnutlsServer {
    int port = tls_peers::free_port();
    tls_peers::Child child;
    GnutlsServer(const std::string &log, const std::string &cert, const std::string &priority, bool ask_cert,
                 const std::string &psk_file = "")
        : child(args(cert, priority, ask_cert, psk_file), log) {}
    // Builds the command line from a certificate stem under tls12/. The certificate is passed for
    // PSK runs too, so whether it is used depends on the suites the client offers.
    std::vector<std::string> args(const std::string &cert, const std::string &priority, bool ask_cert,
                                  const std::string &psk_file) {
        std::vector<std::string> a = {"gnutls-serv",   "--http",          "--port",         std::to_string(port),
                                      "--priority",    priority,          "--x509certfile", vec(cert + ".pem"),
                                      "--x509keyfile", vec(cert + ".key")};
        // Asking comes with requiring and verifying against root.pem, the anchor for the client
        // certificates. There is no setting here for a server that asks but accepts none.
        if (ask_cert) {
            a.insert(a.end(), {"--require-client-cert", "--verify-client-cert", "--x509cafile", vec("root.pem")});
        } else {
            a.push_back("--disable-client-cert");
        }
        if (!psk_file.empty()) {
            a.insert(a.end(), {"--pskpasswd", psk_file});
        }
        // This machine's GnuTLS configuration turns the finite-field key
        // exchanges off; a run that asks for one gives gnutls-serv the
        // library's own defaults instead.
        if (priority.find("+DHE-") != std::string::npos) {
            a.insert(a.begin(), {"env", "GNUTLS_SYSTEM_PRIORITY_FILE=/dev/null"});
        }
        return a;
    }
};

// The defaulted options member comes last so that table rows can leave it out. Since rows are
// filled by position, a new member without a default would have to be added to all of them.
struct GnutlsCase {
    const char *what;
    std::string cert;      // server certificate stem
    std::string priority;  // gnutls-serv's
    std::string suites;    // our client's
    std::string groups;    // our client's
    std::string expect;    // the suite negotiated
    uint64_t options = 0;
};

// Base priority string: GnuTLS's normal set with all protocol versions removed and TLS 1.2 put
// back. Tests append further ":+NAME" parts to it, so it must not end in a colon.
constexpr const char *kTls12Only = "NORMAL:-VERS-ALL:+VERS-TLS1.2";

// (gnutls-serv 3.7 takes no DHE suite from a client whose supported_groups
// name no finite-field group, and in TLS 1.2 ours name none: DHE is tried
// against Botan below.)
TEST_F(Tls12ClientInterop, SuitesAndGroupsAgainstGnutlsServer) {
    const std::string p = kTls12Only;
    // Each row offers one suite, so the handshake either uses it or fails. The server's priority
    // is widened by the cipher, MAC or key exchange the row is about. In the group rows both sides
    // are cut down to the same single group, so a finished handshake shows that this group works
    // between the two libraries.
    const GnutlsCase kCases[] = {
        {"ECDHE-ECDSA AES-128-GCM", "server_p256", p, "ECDHE-ECDSA-AES128-GCM-SHA256", "",
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"ECDHE-ECDSA AES-256-GCM", "server_p256", p, "ECDHE-ECDSA-AES256-GCM-SHA384", "",
         "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"ECDHE-ECDSA ChaCha20", "server_p256", p, "ECDHE-ECDSA-CHACHA20-POLY1305", "",
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"ECDHE-ECDSA AES-128-CCM", "server_p256", p + ":+AES-128-CCM", "ECDHE-ECDSA-AES128-CCM", "",
         "ECDHE-ECDSA-AES128-CCM"},
        {"ECDHE-ECDSA AES-256-CCM", "server_p256", p + ":+AES-256-CCM", "ECDHE-ECDSA-AES256-CCM", "",
         "ECDHE-ECDSA-AES256-CCM"},
        {"ECDHE-ECDSA AES-128-CBC-SHA", "server_p256", p + ":+SHA1", "ECDHE-ECDSA-AES128-SHA", "",
         "ECDHE-ECDSA-AES128-SHA"},
        {"ECDHE-ECDSA AES-128-CBC-SHA without encrypt-then-MAC", "server_p256", p + ":+SHA1", "ECDHE-ECDSA-AES128-SHA",
         "", "ECDHE-ECDSA-AES128-SHA", kOptNoEtm},
        {"ECDHE-ECDSA AES-128-CBC-SHA256", "server_p256", p + ":+SHA256", "ECDHE-ECDSA-AES128-SHA256", "",
         "ECDHE-ECDSA-AES128-SHA256"},
        {"ECDHE-ECDSA AES-256-CBC-SHA384", "server_p256", p + ":+SHA384", "ECDHE-ECDSA-AES256-SHA384", "",
         "ECDHE-ECDSA-AES256-SHA384"},
        {"ECDHE-RSA AES-128-GCM", "server_rsa", p, "ECDHE-RSA-AES128-GCM-SHA256", "", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA ChaCha20", "server_rsa", p, "ECDHE-RSA-CHACHA20-POLY1305", "", "ECDHE-RSA-CHACHA20-POLY1305"},
        {"ECDHE-RSA AES-256-CBC-SHA without encrypt-then-MAC", "server_rsa", p + ":+SHA1", "ECDHE-RSA-AES256-SHA", "",
         "ECDHE-RSA-AES256-SHA", kOptNoEtm},
        {"ECDHE-RSA X25519", "server_rsa", p + ":-GROUP-ALL:+GROUP-X25519", "ECDHE-RSA-AES128-GCM-SHA256", "X25519",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA X448", "server_rsa", p + ":-GROUP-ALL:+GROUP-X448", "ECDHE-RSA-AES128-GCM-SHA256", "X448",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA P-256", "server_rsa", p + ":-GROUP-ALL:+GROUP-SECP256R1", "ECDHE-RSA-AES128-GCM-SHA256", "P-256",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA P-384", "server_rsa", p + ":-GROUP-ALL:+GROUP-SECP384R1", "ECDHE-RSA-AES128-GCM-SHA256", "P-384",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA P-521", "server_rsa", p + ":-GROUP-ALL:+GROUP-SECP521R1", "ECDHE-RSA-AES128-GCM-SHA256", "P-521",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"RSA AES-128-GCM", "server_rsa", p + ":+RSA", "AES128-GCM-SHA256", "", "AES128-GCM-SHA256"},
        {"RSA AES-256-CBC-SHA", "server_rsa", p + ":+RSA:+SHA1", "AES256-SHA", "", "AES256-SHA"},
    };
    for (const GnutlsCase &c : kCases) {
        SCOPED_TRACE(c.what);
        // Each row gets a server process, port and log of its own, as the priority string is fixed
        // when the server starts. The object lives to the end of the loop body, so its output is
        // still there for the failure messages.
        GnutlsServer server(dir_.file("serv" + std::to_string(n_++) + ".log"), c.cert, c.priority, false);
        ASSERT_TRUE(server.child.started());
        const int fd = tls_peers::connect_loopback(server.port);
        ASSERT_GE(fd, 0) << server.child.output();
        ClientRun r;
        r.suites = c.suites;
        r.groups = c.groups;
        r.options = c.options;
        run_client(fd, r);
        EXPECT_EQ(1, r.handshake) << r.errors << "\n" << server.child.output();
        // A failed handshake has been reported above. Skipping the rest avoids a string of
        // follow-on failures and lets the remaining rows run.
        if (r.handshake != 1) {
            continue;
        }
        EXPECT_EQ(0, r.verify);
        EXPECT_EQ(kTls12, r.negotiated);
        EXPECT_EQ(c.expect, r.suite);
        EXPECT_NE(std::string::npos, r.answer.find("HTTP/1.0 200 OK")) << r.answer;
    }
}

TEST_F(Tls12ClientInterop, ClientCertificatesWhereGnutlsServerAsks) {
    struct Version {
        int version;
        const char *priority;
    };
    // Both versions run with both key types, four servers in all. TLS 1.3 has its own message
    // layout and signature rules for client authentication, so a pass in TLS 1.2 says nothing
    // about it.
    for (const Version v : {Version{kTls12, kTls12Only}, Version{kTls13, "NORMAL:-VERS-ALL:+VERS-TLS1.3"}})
        for (const char *cert : {"client_p256", "client_rsa"}) {
            SCOPED_TRACE(std::string(cert) + " " + v.priority);
            GnutlsServer server(dir_.file("cc" + std::to_string(n_++) + ".log"), "server_rsa", v.priority, true);
            ASSERT_TRUE(server.child.started());
            const int fd = tls_peers::connect_loopback(server.port);
            ASSERT_GE(fd, 0) << server.child.output();
            ClientRun r;
            r.version = v.version;
            r.suites = "ECDHE-RSA-AES128-GCM-SHA256";
            r.client_cert = cert;
            run_client(fd, r);
            EXPECT_EQ(v.version, r.negotiated);
            EXPECT_EQ(1, r.handshake) << r.errors << "\n" << server.child.output();
            EXPECT_NE(std::string::npos, r.answer.find("HTTP/1.0 200 OK")) << r.answer;
            // gnutls-serv's page describes the peer's certificate.
            EXPECT_NE(std::string::npos, r.answer.find("Subject: CN=client")) << r.answer;
        }
    // Without a certificate the requiring server refuses.
    GnutlsServer server(dir_.file("cc-none.log"), "server_rsa", kTls12Only, true);
    ASSERT_TRUE(server.child.started());
    const int fd = tls_peers::connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    ClientRun r;
    r.suites = "ECDHE-RSA-AES128-GCM-SHA256";
    run_client(fd, r);
    // A refusal can show in two ways: the handshake fails on our side, or it ends and the server
    // never sends its page. Either one is accepted, so the check doesn't depend on when the
    // server's alert arrives.
    EXPECT_TRUE(r.handshake != 1 || r.answer.find("200 OK") == std::string::npos) << r.answer;
}

TEST_F(Tls12ClientInterop, OlderVersionsOnlyAtSecurityLevelZero) {
    for (const int v : {kTls10, kTls11}) {
        const std::string vers = v == kTls10 ? "+VERS-TLS1.0" : "+VERS-TLS1.1";
        // For 0x301 this gives "NORMAL:-VERS-ALL:+VERS-TLS1.0" plus the SHA-1 parts. The suite in
        // this test uses an HMAC with SHA-1, so the server has to allow that MAC.
        const std::string priority = "NORMAL:-VERS-ALL:" + vers + ":+SHA1:%VERIFY_ALLOW_SIGN_WITH_SHA1";
        // The server is started the same way for both levels. What differs is on the client's
        // side, so the failure at the default level is the client's own policy at work.
        for (const int level : {-1, 0}) {
            SCOPED_TRACE(std::to_string(v) + " at level " + std::to_string(level));
            GnutlsServer server(dir_.file("old" + std::to_string(n_++) + ".log"), "server_rsa", priority, false);
            ASSERT_TRUE(server.child.started());
            const int fd = tls_peers::connect_loopback(server.port);
            ASSERT_GE(fd, 0) << server.child.output();
            ClientRun r;
            r.version = v;
            r.security_level = level;
            // Level 0 is given in the suite rules as well as through the context in run_client.
            // The default run names the same suite without the rule, so the level is the one
            // difference.
            r.suites = level == 0 ? "ECDHE-RSA-AES128-SHA:@SECLEVEL=0" : "ECDHE-RSA-AES128-SHA";
            run_client(fd, r);
            if (level == 0) {
                EXPECT_EQ(1, r.handshake) << r.errors << "\n" << server.child.output();
                EXPECT_EQ(v, r.negotiated);
                EXPECT_NE(std::string::npos, r.answer.find("HTTP/1.0 200 OK")) << r.answer;
            } else {
                EXPECT_NE(1, r.handshake);
            }
        }
    }
}

// Botan's TLS server (TLS 1.2 at most), which echoes what it reads.
TEST_F(Tls12ClientInterop, SuitesAgainstBotanServer) {
    // Filled by position like the other tables. The certificate is a stem from which both the .pem
    // and the .p8 file names are made.
    struct BotanCase {
        const char *what, *cert, *suites, *expect;
    };
    const BotanCase kCases[] = {
        {"ECDHE-ECDSA AES-128-GCM", "server_p256", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"ECDHE-ECDSA ChaCha20", "server_p256", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"ECDHE-ECDSA AES-256-CCM", "server_p256", "ECDHE-ECDSA-AES256-CCM", "ECDHE-ECDSA-AES256-CCM"},
        {"ECDHE-RSA AES-256-GCM", "server_rsa", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"ECDHE-RSA AES-128-CBC-SHA256", "server_rsa", "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES128-SHA256"},
        {"DHE-RSA AES-128-GCM", "server_rsa", "DHE-RSA-AES128-GCM-SHA256", "DHE-RSA-AES128-GCM-SHA256"},
        {"DHE-RSA AES-256-CBC-SHA256", "server_rsa", "DHE-RSA-AES256-SHA256", "DHE-RSA-AES256-SHA256"},
        {"DHE-RSA ChaCha20", "server_rsa", "DHE-RSA-CHACHA20-POLY1305", "DHE-RSA-CHACHA20-POLY1305"},
    };
    // One policy serves all rows, written before the first server starts. It allows both key
    // exchanges and all the ciphers and MACs in the table, which leaves the choice of suite to the
    // client's list.
    const std::string policy = dir_.file("policy.txt");
    ASSERT_TRUE(tls_peers::write_text(policy,
                                      "allow_tls10=false\nallow_tls11=false\nallow_tls12=true\n"
                                      "ciphers=AES-256/GCM AES-128/GCM ChaCha20Poly1305 AES-256/CCM AES-128 AES-256\n"
                                      "macs=AEAD SHA-256 SHA-384 SHA-1\n"
                                      "key_exchange_methods=ECDH DH\n"));
    for (const BotanCase &c : kCases) {
        SCOPED_TRACE(c.what);
        const int port = tls_peers::free_port();
        // Botan takes the certificate and the key as positional arguments, in that order. The key
        // comes from the .p8 file here, not from the .key file that gnutls-serv and our client
        // read.
        tls_peers::Child server(
            {"botan", "tls_server", vec(std::string(c.cert) + ".pem"), vec(std::string(c.cert) + ".p8"),
             "--port=" + std::to_string(port), "--policy=" + policy},
            dir_.file("botan" + std::to_string(n_++) + ".log"));
        ASSERT_TRUE(server.started());
        const int fd = tls_peers::connect_loopback(port);
        ASSERT_GE(fd, 0) << server.output();
        ClientRun r;
        r.suites = c.suites;
        // This server echoes, so no "200 OK" will come. The request itself has to be what is
        // looked for, and it ends in a newline like a typed line.
        r.request = "hello from kovrel\n";
        run_client(fd, r);
        EXPECT_EQ(1, r.handshake) << r.errors << "\n" << server.output();
        if (r.handshake != 1) {
            continue;
        }
        EXPECT_EQ(0, r.verify);
        EXPECT_EQ(c.expect, r.suite);
        EXPECT_NE(std::string::npos, r.answer.find("hello from kovrel")) << r.answer << "\n" << server.output();
    }
}

// gnutls-serv with a PSK password file: the plain, ECDHE and DHE PSK key
// exchanges, an HTTP request and the page that names the key exchange.
TEST_F(Tls12ClientInterop, PskKeyExchangesAgainstGnutlsServer) {
    struct PskCase {
        const char *what, *priority, *suite, *kx;
    };
    const PskCase kCases[] = {
        {"PSK AES-128-GCM", ":+PSK", "PSK-AES128-GCM-SHA256", "PSK"},
        {"PSK AES-128-CBC-SHA256", ":+PSK:+SHA256", "PSK-AES128-CBC-SHA256", "PSK"},
        {"ECDHE-PSK ChaCha20-Poly1305", ":+ECDHE-PSK", "ECDHE-PSK-CHACHA20-POLY1305", "ECDHE-PSK"},
        {"ECDHE-PSK AES-128-CBC-SHA256", ":+ECDHE-PSK:+SHA256", "ECDHE-PSK-AES128-CBC-SHA256", "ECDHE-PSK"},
        {"DHE-PSK AES-128-GCM", ":+DHE-PSK", "DHE-PSK-AES128-GCM-SHA256", "DHE-PSK"},
        {"DHE-PSK ChaCha20-Poly1305", ":+DHE-PSK", "DHE-PSK-CHACHA20-POLY1305", "DHE-PSK"},
    };
    const std::string passwd = dir_.file("psk.txt");
    // One line per user, the identity and the hex key with a colon between them. The identity must
    // match the one psk_client copies out, or the server finds no key for it.
    ASSERT_TRUE(tls_peers::write_text(passwd, std::string(kPskIdentity) + ":" + kPskHex + "\n"));
    for (const PskCase &c : kCases) {
        SCOPED_TRACE(c.what);
        GnutlsServer server(dir_.file("psk" + std::to_string(n_++) + ".log"), "server_rsa",
                            std::string(kTls12Only) + c.priority, false, passwd);
        ASSERT_TRUE(server.child.started());
        const int fd = tls_peers::connect_loopback(server.port);
        ASSERT_GE(fd, 0) << server.child.output();
        ClientRun r;
        // Only the PSK suite is offered, so although the server also holds an RSA certificate it
        // can't fall back to a certificate suite.
        r.suites = c.suite;
        r.psk = true;
        run_client(fd, r);
        EXPECT_EQ(1, r.handshake) << r.errors << "\n" << server.child.output();
        if (r.handshake != 1) {
            continue;
        }
        EXPECT_EQ(kTls12, r.negotiated);
        EXPECT_EQ(c.suite, r.suite);
        EXPECT_NE(std::string::npos, r.answer.find("HTTP/1.0 200 OK")) << r.answer;
        // gnutls-serv's page names the key exchange it ran.
        if (c.kx != nullptr) {
            // The table cell tags are part of the search text so that the name matches in full.
            // Without them, looking for "PSK" would also succeed on a page that says "ECDHE-PSK".
            EXPECT_NE(std::string::npos, r.answer.find(std::string("Key Exchange:</TD><TD>") + c.kx + "</TD>"))
                << r.answer;
        }
    }
}

// A client with a PSK callback and TLS 1.2 and 1.3 both enabled: its first
// ClientHello goes out with the external PSK, and a TLS 1.2 server takes a
// PSK suite, and a TLS 1.3 one still completes its handshake.
TEST_F(Tls12ClientInterop, PskCallbackWithTls13AlsoEnabled) {
    const std::string passwd = dir_.file("psk13.txt");
    ASSERT_TRUE(tls_peers::write_text(passwd, std::string(kPskIdentity) + ":" + kPskHex + "\n"));
    // The expected key exchange may be null, for a row where the page's wording isn't checked.
    struct Both {
        const char *what;
        std::string priority;
        int expect;
        const char *kx;
    };
    const Both kCases[] = {
        {"a TLS 1.2 server", std::string(kTls12Only) + ":+PSK", kTls12, "PSK"},
        {"a TLS 1.2 server, ECDHE-PSK", std::string(kTls12Only) + ":+ECDHE-PSK", kTls12, "ECDHE-PSK"},
        // (gnutls-serv 3.7 completes its TLS 1.3 handshakes with its
        // certificate even for its own PSK client.)
        {"a TLS 1.3 server that may use its certificate", "NORMAL:-VERS-ALL:+VERS-TLS1.3:+ECDHE-PSK:+PSK", kTls13,
         nullptr},
    };
    for (const Both &c : kCases) {
        SCOPED_TRACE(c.what);
        GnutlsServer server(dir_.file("psk13-" + std::to_string(n_++) + ".log"), "server_rsa", c.priority, false,
                            passwd);
        ASSERT_TRUE(server.child.started());
        const int fd = tls_peers::connect_loopback(server.port);
        ASSERT_GE(fd, 0) << server.child.output();
        ClientRun r;
        // Range 0x303 to 0x304, unlike the other tests. The server's priority string allows one
        // version, and that decides the result compared with expect below.
        r.version = kTls13;
        r.min_version = kTls12;
        // Neither suite authenticates with a certificate, so a TLS 1.2 handshake can't complete
        // here without the pre-shared key.
        r.suites = "PSK-AES128-GCM-SHA256:ECDHE-PSK-CHACHA20-POLY1305";
        r.psk = true;
        run_client(fd, r);
        EXPECT_EQ(1, r.handshake) << r.errors << "\n" << server.child.output();
        if (r.handshake != 1) {
            continue;
        }
        EXPECT_EQ(c.expect, r.negotiated);
        EXPECT_NE(std::string::npos, r.answer.find("HTTP/1.0 200 OK")) << r.answer;
        if (c.kx != nullptr) {
            EXPECT_NE(std::string::npos, r.answer.find(std::string("Key Exchange:</TD><TD>") + c.kx + "</TD>"))
                << r.answer;
        }
    }
}

// gnutls-serv staples an OCSP response (written with our OCSP calls and
// signed by the test CA, which gnutls-serv checks against its certificate)
// in a TLS 1.2 CertificateStatus and in the TLS 1.3 certificate entry; our
// client's status callback gets the bytes as they were sent.
TEST_F(Tls12ClientInterop, StapledOcspResponseFromGnutlsServer) {
    const std::string host = "ocsp.example";
    // A fresh CA and leaf are made for this test because signing a response takes the CA's private
    // key. For the same reason the run below needs pki.ca as its anchor and host as its expected
    // name.
    const tls_peers::Pki pki = tls_peers::make_pki_in(dir_.path(), tls_peers::KeyKind::ecdsa_p256, host);
    ASSERT_TRUE(pki.ok);
    // Yields null both when the file can't be opened and when it holds no readable certificate, so
    // one check after the call covers both. The caller owns the result.
    const auto read_cert = [](const std::string &path) {
        BIO *b = BIO_new_file(path.c_str(), "r");
        X509 *x = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        return x;
    };
    X509 *leaf = read_cert(pki.leaf), *ca = read_cert(pki.ca);
    ASSERT_NE(nullptr, leaf);
    ASSERT_NE(nullptr, ca);
    BIO *kb = BIO_new_file(dir_.file("ca_key.pem").c_str(), "r");
    EVP_PKEY *ca_key = kb != nullptr ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(kb);
    ASSERT_NE(nullptr, ca_key);
    const std::string response = tls_peers::good_ocsp_response(leaf, ca, ca_key);
    ASSERT_FALSE(response.empty());
    EVP_PKEY_release(ca_key);
    X509_free(leaf);
    X509_free(ca);
    // The string holds binary DER and carries its length with it, so zero bytes reach the file
    // unchanged.
    ASSERT_TRUE(tls_peers::write_text(dir_.file("ocsp.der"), response));

    struct Version {
        int version;
        const char *priority;
    };
    for (const Version v : {Version{kTls12, kTls12Only}, Version{kTls13, "NORMAL:-VERS-ALL:+VERS-TLS1.3"}}) {
        SCOPED_TRACE(v.priority);
        const int port = tls_peers::free_port();
        // Started directly and not through GnutlsServer, which builds its file names from stems
        // under tls12/ and has no place for the OCSP option.
        tls_peers::Child server({"gnutls-serv", "--http", "--port", std::to_string(port), "--priority", v.priority,
                                 "--x509certfile", pki.leaf, "--x509keyfile", pki.leaf_key, "--disable-client-cert",
                                 "--ocsp-response", dir_.file("ocsp.der")},
                                dir_.file("ocsp" + std::to_string(n_++) + ".log"));
        ASSERT_TRUE(server.started());
        const int fd = tls_peers::connect_loopback(port);
        ASSERT_GE(fd, 0) << server.output();
        ClientRun r;
        r.version = v.version;
        // No suite list is set in this run, so the default one has to offer something that fits
        // the ECDSA leaf.
        r.ca_file = pki.ca;
        r.want_status = true;
        run_client(fd, r, host.c_str());
        EXPECT_EQ(1, r.handshake) << r.errors << "\n" << server.output();
        EXPECT_EQ(1, r.status_calls);
        // Compares byte for byte with the response written to the file. Decoding both and
        // comparing fields would miss a re-encoding on the way.
        EXPECT_EQ(response, r.stapled);
    }
}

// Our client renegotiates with gnutls-serv (secure renegotiation, RFC
// 5746) and then sends its request over the new keys.
TEST_F(Tls12ClientInterop, ClientRenegotiatesWithGnutlsServer) {
    GnutlsServer server(dir_.file("reneg.log"), "server_rsa", kTls12Only, false);
    ASSERT_TRUE(server.child.started());
    const int fd = tls_peers::connect_loopback(server.port);
    ASSERT_GE(fd, 0) << server.child.output();
    ClientRun r;
    // The version stays at the default TLS 1.2 because TLS 1.3 has no renegotiation.
    r.suites = "ECDHE-RSA-AES128-GCM-SHA256";
    r.renegotiate = true;
    run_client(fd, r);
    EXPECT_EQ(1, r.handshake) << r.errors << "\n" << server.child.output();
    EXPECT_EQ(1, r.renegotiated) << r.errors << "\n" << server.child.output();
    // Proves that a new ClientHello really went out. Without it, a second SSL_do_handshake that
    // returned 1 with nothing to do would pass as well.
    EXPECT_EQ(1, r.hellos) << "the renegotiation's ClientHello";
    EXPECT_NE(std::string::npos, r.answer.find("HTTP/1.0 200 OK")) << r.answer;
}

}  // namespace
