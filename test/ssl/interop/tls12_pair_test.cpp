// Our client against our server in TLS 1.2 (and 1.0/1.1 at security level
// 0), in memory over a BIO pair: whole handshakes over the ECDHE, RSA and
// PSK (plain, ECDHE-PSK, DHE-PSK) key exchanges with every record
// protection, encrypt-then-MAC and the extended master secret as
// negotiated, client certificates in TLS 1.2 and TLS 1.3 with the verify
// modes, and data both ways.  Runs in every build (no peer program).
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ocsp.h>
#include <kovrel/pem.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>

#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_cert_fixtures.h"
#include "test/ssl/ssl_pair.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kHost = "tls12.example";
// Control numbers for SSL_control and SSL_CTX_control. The getters among them answer through the
// return value, as kGetExtms does, or through the pointer argument as well, as kGetRawClientSuites
// does.
constexpr long kSetMinVersion = 123, kSetMaxVersion = 124, kSetGroups = 92, kSetHostName = 55, kGetExtms = 122,
               kSetDhAuto = 118, kGetRawClientSuites = 110;
constexpr uint64_t kOptNoEtm = 0x80000;
constexpr uint64_t kOptNoExtms = 0x1;
constexpr int kTls10 = 0x301, kTls11 = 0x302, kTls12 = 0x303, kTls13 = 0x304;

std::string vec(const char *name) { return kvrl_test::vector_path(std::string("tls12/") + name); }

// What the server's message callback saw: whether its ServerHello carried
// encrypt_then_mac (RFC 7366), and the handshake message types it read.
struct Seen {
    bool etm = false;
    bool psk_offered = false;  // the first ClientHello carried pre_shared_key
    std::vector<int> read_types;
};

// Walks a raw ClientHello or ServerHello, header included, and reports whether an extension of the
// given type is in it. A message that is cut short, or an extension block said to reach past n,
// gives false. The walk covers the extension headers alone and doesn't look into their bodies.
bool hello_has_extension(const unsigned char *p, size_t n, unsigned type) {
    // type(1) len(3) version(2) random(32) sid_len(1) sid, then in a
    // ServerHello suite(2) comp(1), in a ClientHello suites(2+n) comps(1+n);
    // then the extensions.
    if (n < 4 + 2 + 32 + 1) {
        return false;
    }
    // Offset 38 holds the session id's length. With a 32-byte id the next line moves off to 38 + 1
    // + 32 = 71, the first byte after the id.
    size_t off = 4 + 2 + 32;
    off += 1 + p[off];
    if (p[0] == 1) {
        if (off + 2 > n) {
            return false;
        }
        off += 2 + ((size_t(p[off]) << 8) | p[off + 1]);
        if (off + 1 > n) {
            return false;
        }
        off += 1 + p[off];
    } else {
        // Two bytes of suite and one of compression. For an empty session id that takes off from
        // 39 to 42, where the extensions' length stands. The bounds check that follows covers this
        // step too.
        off += 3;
    }
    if (off + 2 > n) {
        return false;
    }
    // end is the offset just past the extensions. With off at 42 and a block of 20 bytes it is 42
    // + 2 + 20 = 64, and the first extension starts at 44.
    const size_t end = off + 2 + ((size_t(p[off]) << 8) | p[off + 1]);
    off += 2;
    // At least four bytes must be left for a type and a length. An extension with an empty body
    // still moves off by 4, so the loop always gets on, and one whose length runs past the block
    // ends it.
    while (off + 4 <= end && end <= n) {
        const unsigned t = (unsigned(p[off]) << 8) | p[off + 1];
        const size_t len = (size_t(p[off + 2]) << 8) | p[off + 3];
        if (t == type) {
            return true;
        }
        off += 4 + len;
    }
    return false;
}

// Watches the handshake from the server's side, so read messages are the client's and written ones
// are the server's own. Records other than handshake records (type 22), and anything shorter than
// the 4-byte message header, are passed over.
void server_messages(int write_p, int, int content_type, const void *buf, size_t len, SSL *s, void *) {
    auto *seen = static_cast<Seen *>(SSL_get_extra_data(s, 0));
    if (seen == nullptr || content_type != 22 || len < 4) {
        return;
    }
    const auto *p = static_cast<const unsigned char *>(buf);
    if (write_p != 0 && p[0] == 2) {
        // The 22 here is the extension number of encrypt_then_mac and has nothing to do with the
        // equal content type tested above.
        seen->etm = hello_has_extension(p, len, 22);
    }
    // An empty read_types means that no client message has been seen yet, so a second ClientHello
    // after a HelloRetryRequest doesn't overwrite the answer. The push_back below must therefore
    // come after this test. Extension 41 is pre_shared_key.
    if (write_p == 0 && p[0] == 1 && seen->read_types.empty()) {
        seen->psk_offered = hello_has_extension(p, len, 41);
    }
    if (write_p == 0) {
        seen->read_types.push_back(p[0]);
    }
}

// Declared ahead because the fixture's run() installs it, while its body needs the fixture's
// held_stem_ and so has to follow the class.
int answer_with(SSL *, X509 **x509, EVP_PKEY **pkey);

// The key both sides hold for the identity "kovrel-user".
constexpr const char *kPskIdentity = "kovrel-user";
// Used by both callbacks in this file, so the two sides agree by construction. It ends in a zero
// byte, and sizeof gives the right length of 16 where strlen would not.
constexpr unsigned char kPsk[16] = {0x6b, 0x6f, 0x76, 0x72, 0x65, 0x6c, 0x2d, 0x70,
                                    0x73, 0x6b, 0x2d, 0x6b, 0x65, 0x79, 0x21, 0x00};

// The hint the client's callback was last given ("(none)" for none).
std::string psk_hint_seen;

unsigned int psk_client(SSL *, const char *hint, char *identity, unsigned int max_identity_len, unsigned char *psk,
                        unsigned int max_psk_len) {
    // A null hint is stored as "(none)", which keeps "called without a hint" apart from the
    // cleared string that means "not called at all".
    psk_hint_seen = hint != nullptr ? hint : "(none)";
    if (max_identity_len < std::strlen(kPskIdentity) || max_psk_len < sizeof kPsk) {
        return 0;
    }
    std::strcpy(identity, kPskIdentity);
    std::memcpy(psk, kPsk, sizeof kPsk);
    return sizeof kPsk;
}

// Looks the identity up and returns the key's length, or 0 when the identity is another one or the
// buffer is too small for 16 bytes.
unsigned int psk_server(SSL *, const char *identity, unsigned char *psk, unsigned int max_len) {
    if (std::strcmp(identity, kPskIdentity) != 0 || max_len < sizeof kPsk) {
        return 0;
    }
    std::memcpy(psk, kPsk, sizeof kPsk);
    return sizeof kPsk;
}

// One connection's settings. Tests fill the first few members by position (what, suites, server
// certificate, groups) and set the others by name afterwards, so the order of those four must stay
// as it is.
struct Case {
    const char *what;
    std::string suites;  // the client's TLS 1.2 suites (rules)
    std::string server_cert = "server_rsa";
    std::string groups = {};  // the client's groups; empty: default
    // For versions below TLS 1.3 run() makes this the lowest version as well. At TLS 1.3 the
    // client's lowest version stays at the default, so a server held to TLS 1.2 through server_max
    // can still be reached.
    int version = kTls12;     // the client's highest (and lowest) version
    uint64_t client_options = 0;
    // Client certificates: the server's verify mode (0: none asked) and
    // what the client holds ("" none, else a file stem under tls12/).
    int server_verify = 0;
    std::string client_cert = {};
    bool by_callback = false;  // the client certificate comes from the callback
    int security_level = -1;   // both sides; -1 the default
    // False for a connection that must be refused. run() then checks just that the handshake
    // didn't complete, and returns before the checks on version, certificates and data.
    bool ok = true;
    bool expect_etm = false;
    bool psk = false;               // both sides hold the PSK callbacks
    std::string hint = {};          // the server's PSK identity hint; empty: none
    int server_max = 0;             // the server's highest version; 0: its default
    std::string server_tls13 = {};  // the server's TLS 1.3 suites; empty: the default
};

class Tls12Pair : public kvrl_test::OpenerTest {
  protected:
    // Empties the error queue so that errors left by a refused handshake don't carry over into the
    // next test.
    void TearDown() override { ERR_clear_all(); }

    static bool use_cert(SSL_CTX *ctx, const std::string &stem) {
        return SSL_CTX_use_certificate_file(ctx, vec((stem + ".pem").c_str()).c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_use_PrivateKey_file(ctx, vec((stem + ".key").c_str()).c_str(), SSL_FILETYPE_PEM) == 1;
    }

    // One connection: handshake, a request and its answer, shutdown.
    void run(const Case &c) {
        SCOPED_TRACE(c.what);
        errors_.clear();
        lookups_ = 0;
        // Releases the four handles on whichever path leaves the function, since an ASSERT macro
        // returns at once on failure. The connections go before the contexts they were made from.
        struct Held {
            SSL_CTX *cctx = nullptr, *sctx = nullptr;
            SSL *cl = nullptr, *sv = nullptr;
            ~Held() {
                SSL_release(cl);
                SSL_release(sv);
                SSL_CTX_release(cctx);
                SSL_CTX_release(sctx);
            }
        } h;
        Seen seen;
        h.sctx = SSL_CTX_create(TLS_server_role_method());
        h.cctx = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, h.sctx);
        ASSERT_NE(nullptr, h.cctx);
        ASSERT_TRUE(use_cert(h.sctx, c.server_cert));
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(h.cctx, vec("root.pem").c_str()));
        SSL_CTX_set_peer_verify(h.cctx, SSL_VERIFY_PEER, nullptr);
        // The server needs an anchor of its own to check client certificates. In the other runs it
        // asks for none and stays without one.
        if (c.server_verify != 0) {
            ASSERT_EQ(1, SSL_CTX_load_verify_file_path(h.sctx, vec("root.pem").c_str()));
            SSL_CTX_set_peer_verify(h.sctx, c.server_verify, nullptr);
        }
        if (!c.client_cert.empty()) {
            if (c.by_callback) {
                // The stem travels through a static member because the callback has no argument
                // for it. It has to be set anew for each run, since answer_with may change it.
                held_stem_ = c.client_cert;
                SSL_CTX_store_client_cert_cb(h.cctx, answer_with);
            } else {
                ASSERT_TRUE(use_cert(h.cctx, c.client_cert));
            }
        }
        if (c.psk) {
            SSL_CTX_set_psk_client_callback_fn(h.cctx, psk_client);
            SSL_CTX_set_psk_server_callback_fn(h.sctx, psk_server);
            // Automatic DH parameters let the server make the finite-field share that the DHE-PSK
            // suites need. It is set for all PSK runs and makes no difference to those without
            // such a share.
            ASSERT_EQ(1u, SSL_CTX_control(h.sctx, kSetDhAuto, 1, nullptr));
            if (!c.hint.empty()) {
                ASSERT_EQ(1, SSL_CTX_use_psk_identity_hint(h.sctx, c.hint.c_str()));
            }
            psk_hint_seen.clear();
        }
        // The level goes on the contexts before SSL_new, and both connections take their settings
        // from there.
        if (c.security_level >= 0) {
            SSL_CTX_set_security_strength_level(h.cctx, c.security_level);
            SSL_CTX_set_security_strength_level(h.sctx, c.security_level);
        }
        SSL *cl = h.cl = SSL_new(h.cctx), *sv = h.sv = SSL_new(h.sctx);
        ASSERT_NE(nullptr, cl);
        ASSERT_NE(nullptr, sv);
        SSL_set_client_role(cl);
        SSL_set_server_role(sv);
        SSL_set_extra_data(sv, 0, &seen);
        SSL_set_message_callback(sv, server_messages);
        // After this the two connections exchange bytes in memory, so one thread can serve both,
        // taking turns.
        ASSERT_TRUE(ssl_test::join_by_bio_pair(cl, sv));
        ASSERT_NE(0u, SSL_control(cl, kSetMaxVersion, c.version, nullptr));
        // The minimum is pinned for the older versions and not for TLS 1.3, where the server's
        // limit may bring the result down to 0x303.
        if (c.version != kTls13) {
            ASSERT_NE(0u, SSL_control(cl, kSetMinVersion, c.version, nullptr));
        }
        if (!c.server_tls13.empty()) {
            ASSERT_EQ(1, SSL_set_tls13_suite_list(sv, c.server_tls13.c_str()));
        }
        if (c.server_max != 0) {
            ASSERT_NE(0u, SSL_control(sv, kSetMaxVersion, c.server_max, nullptr));
        }
        // Lowered for the refused runs as well as the allowed ones. The server's range therefore
        // admits the version in both, and the refusal must come from elsewhere, namely the
        // security level.
        if (c.version < kTls12) {
            // The server's default range starts at TLS 1.2.
            ASSERT_NE(0u, SSL_control(sv, kSetMinVersion, c.version, nullptr));
        }
        // Both sides get the same rules, including any "@SECLEVEL=0" part, so the suite under test
        // is the one they have in common up to TLS 1.2.
        if (!c.suites.empty()) {
            ASSERT_EQ(1, SSL_set_cipher_list(cl, c.suites.c_str())) << c.suites;
            ASSERT_EQ(1, SSL_set_cipher_list(sv, c.suites.c_str())) << c.suites;
        }
        if (!c.groups.empty()) {
            ASSERT_EQ(1u, SSL_control(cl, kSetGroups, 0, const_cast<char *>(c.groups.c_str())));
        }
        if (c.client_options != 0) {
            SSL_add_option_bits(cl, c.client_options);
        }
        ASSERT_EQ(1u, SSL_control(cl, kSetHostName, 0, const_cast<char *>(kHost)));
        ASSERT_EQ(1, SSL_set_expected_host(cl, kHost));

        // The hook gathers each side's errors under its name after a step. It counts as a lookup a
        // client step that didn't finish and is classified as 4, the same value the drive is told
        // to wait on, so a callback that asks to be called again doesn't end the handshake.
        ssl_test::HandshakeDrive d;
        d.client_also_waits = 4;
        d.after = [&](SSL *s, int rc) {
            errors_ += (s == cl ? "client: " : "server: ") + tls_peers::take_errors();
            lookups_ += s == cl && rc != 1 && SSL_classify_result(cl, rc) == 4 ? 1 : 0;
        };
        const ssl_test::HandshakeResult r = ssl_test::drive_handshake(cl, sv, d);
        // Stored before the early return below, so tests of refused connections can ask which side
        // failed and with what error.
        client_ok_ = r.client == 1;
        server_ok_ = r.server == 1;
        read_types_ = seen.read_types;
        psk_offered_ = seen.psk_offered;
        if (!c.ok) {
            EXPECT_FALSE(r.done()) << "a handshake completed that must fail";
            ERR_clear_all();
            return;
        }
        ASSERT_EQ(1, r.client) << SSL_state_text(cl) << "\n" << errors_;
        ASSERT_EQ(1, r.server) << SSL_state_text(sv) << "\n" << errors_;
        // The version both must report is the server's limit where one is set. A client at 0x304
        // with server_max 0x303 gives 0x303.
        const int version = c.server_max != 0 ? c.server_max : c.version;
        EXPECT_EQ(version, SSL_get_protocol_version(cl));
        EXPECT_EQ(version, SSL_get_protocol_version(sv));
        EXPECT_EQ(0, SSL_get_verify_outcome(cl));
        // TLS 1.3 has neither extension: its records are all AEAD and its key schedule covers the
        // transcript by design. The checks therefore apply to the older versions.
        if (version != kTls13) {
            EXPECT_EQ(c.expect_etm, seen.etm);
            // Both sides are asked because each keeps its own record of the negotiation, and they
            // must agree for the master secrets to match.
            const bool extms = (c.client_options & kOptNoExtms) == 0;
            EXPECT_EQ(extms ? 1u : 0u, SSL_control(cl, kGetExtms, 0, nullptr));
            EXPECT_EQ(extms ? 1u : 0u, SSL_control(sv, kGetExtms, 0, nullptr));
        }
        // SSL_get1_peer_cert hands over a reference, which has to be released. Just the fact that
        // there was a certificate is kept.
        X509 *peer = SSL_get1_peer_cert(sv);
        server_saw_cert_ = peer != nullptr;
        X509_free(peer);
        X509 *server_cert = SSL_get1_peer_cert(cl);
        client_saw_cert_ = server_cert != nullptr;
        X509_free(server_cert);
        const SSL_CIPHER_SUITE *suite = SSL_get_session_cipher(cl);
        suite_ = suite != nullptr ? SSL_CIPHER_SUITE_get_name(suite) : "";
        // Left out for TLS 1.3, where the server may prefer its certificate to the key. Tests of
        // that version check the outcome themselves.
        if (c.psk && version != kTls13) {
            const char *id = SSL_get_session_psk_identity(sv);
            EXPECT_STREQ(kPskIdentity, id != nullptr ? id : "(none)");
            EXPECT_EQ(c.hint.empty() ? "(none)" : c.hint, psk_hint_seen);
            EXPECT_FALSE(client_saw_cert_) << "a PSK suite sends no certificate";
        }

        const std::string req = "GET / HTTP/1.1\r\nHost: tls12.example\r\n\r\n";
        const std::string ans = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
        EXPECT_EQ(int(req.size()), SSL_write(cl, req.data(), int(req.size())));
        char buf[256];
        int got = -1;
        // A read may come back without application data, for instance after handling a handshake
        // message that follows the TLS 1.3 handshake. It is tried up to ten times, and the limit
        // keeps a lost record from hanging the test.
        for (int turn = 0; turn < 10 && got <= 0; ++turn) {
            got = SSL_read(sv, buf, sizeof buf);
        }
        ASSERT_GT(got, 0) << tls_peers::take_errors();
        EXPECT_EQ(req, std::string(buf, size_t(got)));
        EXPECT_EQ(int(ans.size()), SSL_write(sv, ans.data(), int(ans.size())));
        got = -1;
        for (int turn = 0; turn < 10 && got <= 0; ++turn) {
            got = SSL_read(cl, buf, sizeof buf);
        }
        ASSERT_GT(got, 0) << tls_peers::take_errors();
        EXPECT_EQ(ans, std::string(buf, size_t(got)));
        // The client closes first and has not seen the server's close_notify, so 0 is as good as 1
        // here. The server's read then has to return 0, the orderly end, and not an error.
        EXPECT_GE(SSL_shutdown(cl), 0);
        EXPECT_EQ(0, SSL_read(sv, buf, sizeof buf)) << "close_notify reads as the end";
        EXPECT_GE(SSL_shutdown(sv), 0);
        ERR_clear_all();
    }

    std::string errors_;
    int lookups_ = 0;  // handshake calls that returned for a certificate lookup
    bool client_ok_ = false, server_ok_ = false, server_saw_cert_ = false;
    std::string suite_;  // the suite the client negotiated
    bool client_saw_cert_ = false;
    bool psk_offered_ = false;  // the first ClientHello offered a PSK
    std::vector<int> read_types_;

  public:
    // Static and public so that answer_with, a plain function, can reach it. Prefixes on the stem
    // steer the callback: "later:" makes it ask for a second call and "cert-only:" holds back the
    // key.
    static std::string held_stem_;
};

std::string Tls12Pair::held_stem_;

// The client-certificate callback: the certificate and key of the stem the
// test chose; "cert-only" hands over no key.
int answer_with(SSL *, X509 **x509, EVP_PKEY **pkey) {
    // rfind with position 0 tests for a prefix. "later:client_p256" loses its first 6 characters
    // and is stored as "client_p256", so the next call doesn't come in here again and hands over
    // the certificate.
    if (Tls12Pair::held_stem_.rfind("later:", 0) == 0) {
        // Asks to be called again once, then answers.
        Tls12Pair::held_stem_ = Tls12Pair::held_stem_.substr(6);
        return -1;
    }
    const bool cert_only = Tls12Pair::held_stem_.rfind("cert-only:", 0) == 0;
    // The prefix "cert-only:" is 10 characters long, so "cert-only:client_p256" yields the stem
    // "client_p256".
    const std::string stem = cert_only ? Tls12Pair::held_stem_.substr(10) : Tls12Pair::held_stem_;
    BIO *cb = BIO_new_file(vec((stem + ".pem").c_str()).c_str(), "r");
    BIO *kb = BIO_new_file(vec((stem + ".key").c_str()).c_str(), "r");
    *x509 = cb != nullptr ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    *pkey = kb != nullptr && !cert_only ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cb);
    BIO_free(kb);
    // Also 1 when there is no key, which claims success with half an answer. The test with the
    // "cert-only:" stem relies on this to see how the library treats it.
    return 1;
}

TEST_F(Tls12Pair, EcdheAndRsaOverEveryRecordProtection) {
    // AEAD suites throughout, so expect_etm keeps its default of false: encrypt-then-MAC concerns
    // CBC records. A row without a certificate uses server_rsa.
    const Case kCases[] = {
        {"ECDHE-RSA AES-128-GCM", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA AES-256-GCM", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"ECDHE-RSA ChaCha20-Poly1305", "ECDHE-RSA-CHACHA20-POLY1305"},
        {"ECDHE-ECDSA AES-128-GCM", "ECDHE-ECDSA-AES128-GCM-SHA256", "server_p256"},
        {"ECDHE-ECDSA AES-256-GCM", "ECDHE-ECDSA-AES256-GCM-SHA384", "server_p256"},
        {"ECDHE-ECDSA ChaCha20-Poly1305", "ECDHE-ECDSA-CHACHA20-POLY1305", "server_p256"},
        {"ECDHE-ECDSA AES-128-CCM", "ECDHE-ECDSA-AES128-CCM", "server_p256"},
        {"ECDHE-ECDSA AES-256-CCM", "ECDHE-ECDSA-AES256-CCM", "server_p256"},
        {"ECDHE-RSA P-384", "ECDHE-RSA-AES128-GCM-SHA256", "server_rsa", "P-384"},
        {"ECDHE-ECDSA P-256 and P-384 offered", "ECDHE-ECDSA-AES128-GCM-SHA256", "server_p256", "P-384:P-256"},
        {"ECDHE-RSA P-256", "ECDHE-RSA-AES128-GCM-SHA256", "server_rsa", "P-256"},
        {"ECDHE-RSA X448", "ECDHE-RSA-AES128-GCM-SHA256", "server_rsa", "X448"},
        {"RSA AES-128-GCM", "AES128-GCM-SHA256"},
        {"RSA AES-256-GCM", "AES256-GCM-SHA384"},
    };
    for (const Case &c : kCases) {
        run(c);
    }
}

TEST_F(Tls12Pair, CbcSuitesWithAndWithoutEncryptThenMac) {
    struct Cbc {
        const char *what, *suite, *cert;
    };
    const Cbc kSuites[] = {
        {"ECDHE-RSA AES-128-CBC-SHA", "ECDHE-RSA-AES128-SHA", "server_rsa"},
        {"ECDHE-RSA AES-256-CBC-SHA384", "ECDHE-RSA-AES256-SHA384", "server_rsa"},
        {"ECDHE-ECDSA AES-128-CBC-SHA256", "ECDHE-ECDSA-AES128-SHA256", "server_p256"},
        {"ECDHE-ECDSA AES-256-CBC-SHA", "ECDHE-ECDSA-AES256-SHA", "server_p256"},
        {"RSA AES-128-CBC-SHA", "AES128-SHA", "server_rsa"},
        {"RSA AES-256-CBC-SHA256", "AES256-SHA256", "server_rsa"},
    };
    // Two connections per suite. The first must negotiate encrypt-then-MAC. In the second the
    // client leaves it out through its options, so the server must not answer with it, and the
    // data has to get through with the older MAC-then-encrypt order.
    for (const Cbc &s : kSuites) {
        Case with{s.what, s.suite, s.cert};
        with.expect_etm = true;
        run(with);
        Case without{s.what, s.suite, s.cert};
        without.client_options = kOptNoEtm;
        run(without);
    }
}

TEST_F(Tls12Pair, ExtendedMasterSecretFollowsTheClientsOffer) {
    Case with{"with the extended master secret", "ECDHE-RSA-AES128-GCM-SHA256"};
    run(with);
    Case without{"without it", "ECDHE-RSA-AES128-GCM-SHA256"};
    without.client_options = kOptNoExtms;
    run(without);
    // With RSA key transport the premaster secret comes from the client alone, a separate path to
    // the master secret, so the fallback is tried there too.
    Case rsa_without{"RSA key transport without it", "AES128-GCM-SHA256"};
    rsa_without.client_options = kOptNoExtms;
    run(rsa_without);
}

TEST_F(Tls12Pair, OlderVersionsOnlyAtSecurityLevelZero) {
    for (const int v : {kTls10, kTls11}) {
        // The same suite as in the next run but without the level rule, and with the default level
        // on both sides. Failure here and success there puts the refusal down to the level.
        Case refused{"refused at the default level", "ECDHE-RSA-AES128-SHA"};
        refused.version = v;
        refused.ok = false;
        run(refused);
        EXPECT_FALSE(client_ok_);
        Case allowed{"allowed at level 0", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"};
        allowed.version = v;
        allowed.security_level = 0;
        allowed.expect_etm = true;
        run(allowed);
        Case with_cert{"a client certificate at level 0", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"};
        with_cert.version = v;
        with_cert.security_level = 0;
        with_cert.expect_etm = true;
        // Requiring the certificate makes the run fail if the client sends none or its signature
        // doesn't verify. Before TLS 1.2 that signature takes a different form, which is why it is
        // tried here as well.
        with_cert.server_verify = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        with_cert.client_cert = "client_rsa";
        run(with_cert);
        EXPECT_TRUE(server_saw_cert_);
        Case rsa{"RSA key transport at level 0", "AES256-SHA:@SECLEVEL=0"};
        rsa.version = v;
        rsa.security_level = 0;
        rsa.expect_etm = true;
        run(rsa);
    }
}

TEST_F(Tls12Pair, ClientCertificatesInTls12AndTls13) {
    constexpr int kAsk = SSL_VERIFY_PEER;
    // The second flag turns a request into a demand. With kAsk a client without a certificate is
    // let in, with kRequire the server ends the handshake.
    constexpr int kRequire = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    for (const int v : {kTls12, kTls13}) {
        for (const char *stem : {"client_p256", "client_rsa"}) {
            Case given{"a certificate from the configuration", "ECDHE-RSA-AES128-GCM-SHA256"};
            given.version = v;
            given.server_verify = kRequire;
            given.client_cert = stem;
            run(given);
            EXPECT_TRUE(server_saw_cert_) << stem;

            // The server's certificate is ECDSA here and RSA in the run above, so each client key
            // type meets both.
            Case from_cb{"a certificate from the callback", "ECDHE-ECDSA-AES128-GCM-SHA256", "server_p256"};
            from_cb.version = v;
            from_cb.server_verify = kRequire;
            from_cb.client_cert = stem;
            from_cb.by_callback = true;
            run(from_cb);
            EXPECT_TRUE(server_saw_cert_) << stem;
        }
        Case later{"the callback asks to be called again", "ECDHE-RSA-AES128-GCM-SHA256"};
        later.version = v;
        later.server_verify = kRequire;
        later.client_cert = "later:client_p256";
        later.by_callback = true;
        run(later);
        EXPECT_TRUE(server_saw_cert_);
        // The prefix costs one extra step: the first call returns -1, the handshake stops with the
        // lookup reason, and the next attempt gets the certificate. A count of 0 would mean that
        // the pause never reached the caller.
        EXPECT_EQ(1, lookups_) << "one return with the certificate-lookup reason";

        Case none{"no certificate, the server only asks", "ECDHE-RSA-AES128-GCM-SHA256"};
        none.version = v;
        none.server_verify = kAsk;
        run(none);
        EXPECT_FALSE(server_saw_cert_);

        Case refused{"no certificate, the server requires one", "ECDHE-RSA-AES128-GCM-SHA256"};
        refused.version = v;
        refused.server_verify = kRequire;
        refused.ok = false;
        run(refused);
        // Checked on the server alone. In TLS 1.3 the client finishes as soon as it has sent its
        // last messages, before the server has turned it down, so the client's own result may well
        // be 1.
        EXPECT_FALSE(server_ok_);
        EXPECT_NE(std::string::npos, errors_.find("peer did not return a certificate")) << errors_;

        Case half{"the callback hands over no key", "ECDHE-RSA-AES128-GCM-SHA256"};
        half.version = v;
        half.server_verify = kAsk;
        half.client_cert = "cert-only:client_p256";
        half.by_callback = true;
        // The run is expected to succeed: the client reports the half answer as an error, then
        // goes on as if it had no certificate, which a server that merely asks accepts.
        run(half);
        EXPECT_FALSE(server_saw_cert_);
        EXPECT_NE(std::string::npos, errors_.find("bad data returned by callback")) << errors_;
    }
}

TEST_F(Tls12Pair, Tls12ClientWithoutCertificateSendsNoCertificateVerify) {
    Case none{"no certificate", "ECDHE-RSA-AES128-GCM-SHA256"};
    none.server_verify = SSL_VERIFY_PEER;
    run(none);
    // Certificate (11), ClientKeyExchange (16), then Finished (20): no
    // CertificateVerify (15).
    for (int t : read_types_) {
        // CertificateVerify signs with the certificate's key, so a client that sent an empty
        // Certificate message has nothing to prove. The loop goes over what the server read in the
        // run just made.
        EXPECT_NE(15, t);
    }
    Case with{"a certificate", "ECDHE-RSA-AES128-GCM-SHA256"};
    with.server_verify = SSL_VERIFY_PEER;
    with.client_cert = "client_p256";
    run(with);
    // The counterpart to the loop above. It shows that message 15 is seen when there is a
    // certificate, so its absence before is a real result and not a blind spot of the callback.
    bool verify_seen = false;
    for (int t : read_types_) {
        verify_seen = verify_seen || t == 15;
    }
    EXPECT_TRUE(verify_seen);
}

// The PSK key exchanges: plain PSK, PSK with an ephemeral ECDH or
// finite-field DH share, with and without the server's identity hint.
TEST_F(Tls12Pair, PskKeyExchanges) {
    struct Psk {
        const char *what, *suite;
        std::string hint;
        // True for the two CBC suites and false for the AEAD ones, following the record protection
        // and not the key exchange.
        bool etm;
    };
    const Psk kCases[] = {
        {"PSK AES-128-GCM", "PSK-AES128-GCM-SHA256", "", false},
        {"PSK with an identity hint", "PSK-AES128-GCM-SHA256", "kovrel server", false},
        {"PSK AES-128-CBC-SHA256", "PSK-AES128-CBC-SHA256", "", true},
        {"ECDHE-PSK ChaCha20-Poly1305", "ECDHE-PSK-CHACHA20-POLY1305", "hint", false},
        {"ECDHE-PSK AES-128-CBC-SHA256", "ECDHE-PSK-AES128-CBC-SHA256", "", true},
        {"DHE-PSK AES-128-GCM", "DHE-PSK-AES128-GCM-SHA256", "", false},
        {"DHE-PSK ChaCha20-Poly1305", "DHE-PSK-CHACHA20-POLY1305", "hint", false},
    };
    for (const Psk &p : kCases) {
        Case c{p.what, p.suite};
        c.psk = true;
        c.hint = p.hint;
        c.expect_etm = p.etm;
        run(c);
        // run() compares identity, hint and version, but the suite is left to the caller, so it is
        // checked here.
        EXPECT_EQ(p.suite, suite_);
    }
}

// A client with a PSK callback and TLS 1.3 enabled next to TLS 1.2 offers
// its key in the first ClientHello too, and the hello goes out: a TLS 1.2
// server takes a PSK suite, a TLS 1.3 server completes its handshake and
// takes the key where its suites allow.
TEST_F(Tls12Pair, PskCallbackWithTls13AlsoEnabled) {
    Case tls12{"a TLS 1.2 server", "PSK-AES128-GCM-SHA256"};
    tls12.version = kTls13;
    tls12.psk = true;
    // The client goes up to 0x304 and the server stops at 0x303. The connection must end up in TLS
    // 1.2 with the PSK suite, although the client's first hello was also made for TLS 1.3.
    tls12.server_max = kTls12;
    run(tls12);
    EXPECT_EQ("PSK-AES128-GCM-SHA256", suite_);
    Case ecdhe{"a TLS 1.2 server, ECDHE-PSK", "ECDHE-PSK-CHACHA20-POLY1305"};
    ecdhe.version = kTls13;
    ecdhe.psk = true;
    ecdhe.server_max = kTls12;
    run(ecdhe);
    EXPECT_EQ("ECDHE-PSK-CHACHA20-POLY1305", suite_);
    Case tls13{"a TLS 1.3 server", "PSK-AES128-GCM-SHA256"};
    tls13.version = kTls13;
    tls13.psk = true;
    run(tls13);
    // The server may pick a suite whose hash doesn't fit the key and authenticate with its
    // certificate instead. So the offer is checked, and neither the suite nor the absence of a
    // certificate is.
    EXPECT_TRUE(psk_offered_);
    // A server whose suites share the PSK's hash takes the key: no
    // certificate comes.
    Case taken{"a TLS 1.3 server that takes the PSK", "PSK-AES128-GCM-SHA256"};
    taken.version = kTls13;
    taken.psk = true;
    // One suite with SHA-256 on the server's side makes the outcome certain, which allows the
    // stricter checks that follow.
    taken.server_tls13 = "TLS_AES_128_GCM_SHA256";
    run(taken);
    EXPECT_TRUE(psk_offered_);
    EXPECT_EQ("TLS_AES_128_GCM_SHA256", suite_);
    EXPECT_FALSE(client_saw_cert_) << "the server authenticated with the PSK";
}

// One server connection serves one client after another: after a completed
// handshake, data and close_notify both ways, SSL_clear takes it back to
// where a new connection starts, so a fresh client on new BIOs (whose
// renegotiation_info is empty, RFC 5746 section 3.4) is served too, and a
// server that asks for a client certificate once per connection asks each
// new client.  Both versions the server speaks, and a second reset in a row.
TEST_F(Tls12Pair, ResetServerServesTheNextClient) {
    for (const int version : {kTls12, kTls13}) {
        SCOPED_TRACE(version == kTls12 ? "TLS 1.2" : "TLS 1.3");
        SSL_CTX *sctx = SSL_CTX_create(TLS_server_role_method());
        SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, sctx);
        ASSERT_NE(nullptr, cctx);
        ASSERT_TRUE(use_cert(sctx, "server_rsa"));
        ASSERT_TRUE(use_cert(cctx, "client_p256"));
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx, vec("root.pem").c_str()));
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(sctx, vec("root.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_PEER, nullptr);
        // CLIENT_ONCE asks for the certificate at the first handshake of a connection and not
        // again. If SSL_clear left the earlier client's certificate or state behind, the next
        // client would not be asked.
        SSL_CTX_set_peer_verify(sctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, nullptr);
        // Made once per version and kept through all three rounds, while each round has a new
        // client. That is the point of the test, so sv is released after the loop.
        SSL *sv = SSL_new(sctx);
        ASSERT_NE(nullptr, sv);
        SSL_set_server_role(sv);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("client " + std::to_string(round + 1));
            SSL *cl = SSL_new(cctx);
            ASSERT_NE(nullptr, cl);
            SSL_set_client_role(cl);
            ASSERT_NE(0u, SSL_control(cl, kSetMaxVersion, version, nullptr));
            ASSERT_NE(0u, SSL_control(cl, kSetHostName, 0, const_cast<char *>(kHost)));
            // Joins the same server to new BIOs in each round, so no unread bytes from the
            // previous client can reach the next.
            ASSERT_TRUE(ssl_test::join_by_bio_pair(cl, sv));
            std::string errors;
            ssl_test::HandshakeDrive d;
            d.after = [&](SSL *s, int) { errors += (s == cl ? "client: " : "server: ") + tls_peers::take_errors(); };
            const ssl_test::HandshakeResult r = ssl_test::drive_handshake(cl, sv, d);
            EXPECT_EQ(1, r.client) << errors;
            EXPECT_EQ(1, r.server) << SSL_state_text(sv) << "\n" << errors;
            if (r.done()) {
                EXPECT_EQ(version, SSL_get_protocol_version(sv));
                EXPECT_NE(nullptr, SSL_get0_peer_cert(sv)) << "the server asked this client for its certificate";
                const std::string msg = "round " + std::to_string(round);
                EXPECT_EQ(int(msg.size()), SSL_write(cl, msg.data(), int(msg.size())));
                char buf[64];
                int got = -1;
                for (int turn = 0; turn < 10 && got <= 0; ++turn) {
                    got = SSL_read(sv, buf, sizeof buf);
                }
                // A failed read leaves got at or below 0. Cast to size_t, -1 would become an
                // enormous length, so it is replaced by 0 and the comparison fails cleanly.
                EXPECT_EQ(msg, std::string(buf, size_t(got > 0 ? got : 0)));
                EXPECT_GE(SSL_shutdown(cl), 0);
                EXPECT_EQ(0, SSL_read(sv, buf, sizeof buf)) << "close_notify reads as the end";
                // The read above has taken in the client's close_notify, so sending our own
                // completes the exchange in both directions and the result is 1, not 0.
                EXPECT_EQ(1, SSL_shutdown(sv));
            }
            SSL_release(cl);
            ERR_clear_all();
            // The reset comes after the old client is gone and before the next join. It runs after
            // the last round too, so the check below covers three resets.
            ASSERT_EQ(1, SSL_clear(sv));
            const unsigned char *raw = nullptr;
            EXPECT_EQ(0u, SSL_control(sv, kGetRawClientSuites, 0, &raw)) << "no client's suite list before a hello";
        }
        SSL_release(sv);
        SSL_CTX_release(cctx);
        SSL_CTX_release(sctx);
    }
}

// What a client's status callback found on its connection: the stapled
// responses (control 142) by position, in DER.
struct Stapled {
    int calls = 0;
    std::vector<std::string> der;
};

int read_stapled(SSL *s, void *arg) {
    auto *st = static_cast<Stapled *>(arg);
    ++st->calls;
    KOVREL_SK *list = nullptr;
    const long n = long(SSL_control(s, 142, 0, &list));
    // A count of zero or less skips the loop. An entry that is null or can't be encoded is stored
    // as an empty string, so later responses keep their positions.
    for (int i = 0; i < int(n); ++i) {
        const auto *r = static_cast<const OCSP_RESPONSE *>(KOVREL_sk_get(list, i));
        // Starting from null makes the encoder allocate the buffer, which is why it is freed in
        // each turn after the bytes have been copied.
        unsigned char *der = nullptr;
        const int len = r != nullptr ? i2d_OCSP_RESPONSE(r, &der) : 0;
        st->der.emplace_back(len > 0 ? std::string(reinterpret_cast<char *>(der), size_t(len)) : std::string());
        KOVREL_free(der);
    }
    return 1;
}

// The server's status callback installs the responses for its chain as a
// list (control 143), one per chain position.
std::vector<std::string> g_to_staple;

// The return values differ from the client callback's, where 1 lets the handshake go on. On the
// server 0 means that the response is to be sent, and 2 reports that the list couldn't be
// installed.
int staple_list(SSL *s, void *) { return tls_peers::install_stapled_list(s, g_to_staple) == 1 ? 0 : 2; }

// Responses installed as a list are stapled: in TLS 1.2 the leaf's in the
// CertificateStatus message, in TLS 1.3 each certificate's in its own
// entry of the Certificate message (the intermediate's too).
TEST_F(Tls12Pair, StapledResponsesInstalledAsAList) {
    const ssl_cert_test::Pki &pki = ssl_cert_test::Pki::get();
    ASSERT_TRUE(pki.ok());
    X509 *leaf = pki.cert("p256.pem"), *inter = pki.cert("inter.pem"), *root = pki.cert("root.pem");
    EVP_PKEY *inter_key = pki.key("inter.key"), *root_key = pki.key("root.key");
    ASSERT_NE(nullptr, leaf);
    ASSERT_NE(nullptr, inter);
    ASSERT_NE(nullptr, root);
    // Each response is signed by the issuer of the certificate it speaks for: the intermediate
    // signs for the leaf and the root for the intermediate.
    g_to_staple = {tls_peers::good_ocsp_response(leaf, inter, inter_key),
                   tls_peers::good_ocsp_response(inter, root, root_key)};
    // Released before the two fatal checks below, so an empty response doesn't leave these objects
    // behind.
    X509_free(leaf);
    X509_free(inter);
    X509_free(root);
    EVP_PKEY_release(inter_key);
    EVP_PKEY_release(root_key);
    ASSERT_FALSE(g_to_staple[0].empty());
    ASSERT_FALSE(g_to_staple[1].empty());

    // The expected counts follow from the protocols: CertificateStatus in TLS 1.2 has room for the
    // leaf's response alone, while TLS 1.3 gives each of the two certificates sent its own.
    struct Row {
        int version;
        size_t stapled;  // responses the client receives
    };
    for (const Row row : {Row{kTls12, 1}, Row{kTls13, 2}}) {
        SCOPED_TRACE(row.version == kTls12 ? "TLS 1.2" : "TLS 1.3");
        SSL_CTX *sctx = SSL_CTX_create(TLS_server_role_method());
        SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, sctx);
        ASSERT_NE(nullptr, cctx);
        // The chain file supplies the leaf together with the intermediate. With the leaf alone
        // there would be no second Certificate entry to carry the other response.
        ASSERT_EQ(1, SSL_CTX_use_chain_file(sctx, pki.path("chain.pem").c_str()));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx, pki.path("p256.key").c_str(), SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_callback_control(sctx, 63, reinterpret_cast<SSL_CALLBACK_FN>(staple_list)));
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx, pki.path("root.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_PEER, nullptr);
        Stapled st;
        ASSERT_EQ(1, SSL_CTX_callback_control(cctx, 63, reinterpret_cast<SSL_CALLBACK_FN>(read_stapled)));
        ASSERT_EQ(1u, SSL_CTX_control(cctx, 64, 0, &st));
        ASSERT_EQ(1u, SSL_CTX_control(cctx, 65, 1, nullptr));
        SSL *cl = SSL_new(cctx), *sv = SSL_new(sctx);
        ASSERT_NE(nullptr, cl);
        ASSERT_NE(nullptr, sv);
        SSL_set_client_role(cl);
        SSL_set_server_role(sv);
        ASSERT_NE(0u, SSL_control(cl, kSetMaxVersion, row.version, nullptr));
        ASSERT_TRUE(ssl_test::join_by_bio_pair(cl, sv));
        std::string errors;
        ssl_test::HandshakeDrive d;
        d.after = [&](SSL *s, int) { errors += (s == cl ? "client: " : "server: ") + tls_peers::take_errors(); };
        const ssl_test::HandshakeResult r = ssl_test::drive_handshake(cl, sv, d);
        EXPECT_TRUE(r.done()) << errors;
        EXPECT_EQ(row.version, SSL_get_protocol_version(cl));
        EXPECT_EQ(1, st.calls);
        // Fatal because the loop below indexes st.der up to row.stapled, and a shorter list would
        // be read past its end.
        ASSERT_EQ(row.stapled, st.der.size());
        for (size_t i = 0; i < row.stapled; ++i) {
            EXPECT_EQ(g_to_staple[i], st.der[i]) << "position " << i;
        }
        SSL_release(cl);
        SSL_release(sv);
        SSL_CTX_release(cctx);
        SSL_CTX_release(sctx);
        ERR_clear_all();
    }
}

}  // namespace
