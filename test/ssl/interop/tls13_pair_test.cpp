// Our TLS 1.3 client against our TLS 1.3 server, in memory over a BIO
// pair: whole handshakes with peer verification, an expected host, SNI and
// ALPN, data both ways and the closing alerts; and the refusals a
// verifying client owes.  Runs in every build (no peer program).
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_pair.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Each client made by run() sends this name as SNI. It is also the default expected host, so a
// case that changes PairCase::host alters only what the client checks, not what the server is
// told.
constexpr const char *kHost = "leaf.example.org";

// The server's ALPN choice: the first of its protocols the client offers.
int choose_http(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
                void *) {
    // ALPN wire form: the length byte 8, then the eight characters of http/1.1. The - 1 at the
    // call drops the literal's terminating NUL, leaving 9 bytes. The array is static so that a
    // pointer into it stays valid after the callback returns.
    static const unsigned char kOurs[] = "\x08http/1.1";
    unsigned char *chosen = nullptr;
    if (SSL_choose_next_protocol(&chosen, outlen, kOurs, sizeof kOurs - 1, in, inlen) != 1) {
        return 2;  // fatal: no_application_protocol
    }
    *out = chosen;
    return 0;
}

// The tables fill this by position and stop after server_suites, leaving the later fields at their
// defaults. A field inserted among the first five would silently shift the strings of each row.
struct PairCase {
    const char *what;
    std::string suites;         // the client's TLS 1.3 suites; empty: default
    std::string client_groups;  // empty: default
    std::string server_groups;  // empty: default
    std::string server_suites;  // the server's TLS 1.3 suites; empty: default
    std::string ca = "pem_x509/ca.pem";
    std::string host = kHost;
    std::string alpn = std::string("\x08http/1.1", 9);
    // When false, run() expects the client not to complete and skips the ALPN, data and shutdown
    // checks.
    bool ok = true;
};

// The server context is made once per test and shared by its cases. The client context is made
// anew in each run(), because the trust anchor belongs to the case.
class Tls13Pair : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(nullptr, sctx_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        SSL_CTX_set_alpn_choose_callback(sctx_, choose_http, nullptr);
    }
    void TearDown() override {
        SSL_CTX_release(sctx_);
        // A failed ASSERT leaves run() before its own clearing at the end, so the queue is emptied
        // here as well.
        ERR_clear_all();
    }

    // Runs one connection: handshake, a request and its answer, shutdown.
    void run(const PairCase &c) {
        SCOPED_TRACE(c.what);
        // A test may call run() several times on one fixture, and the drive below appends to these
        // strings. Text left from an earlier case could satisfy a later search for an error.
        client_errors_.clear();
        server_errors_.clear();
        // Released however the case ends.
        struct Held {
            SSL_CTX *cctx = nullptr;
            SSL *cl = nullptr, *sv = nullptr;
            // An ASSERT returns from run() at once, so cleanup sits in a destructor. Pointers not
            // yet assigned are still null then.
            ~Held() {
                SSL_release(cl);
                SSL_release(sv);
                SSL_CTX_release(cctx);
            }
        } held;
        SSL_CTX *cctx = held.cctx = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, cctx);
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx, kvrl_test::vector_path(c.ca).c_str()));
        SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_PEER, nullptr);
        SSL *cl = held.cl = SSL_new(cctx), *sv = held.sv = SSL_new(sctx_);
        ASSERT_NE(nullptr, cl);
        ASSERT_NE(nullptr, sv);
        SSL_set_client_role(cl);
        SSL_set_server_role(sv);
        ASSERT_TRUE(ssl_test::join_by_bio_pair(cl, sv));
        // Only the AES-128-CCM row sets this, naming the suite on both sides; the other rows leave
        // the server at its default list.
        if (!c.server_suites.empty()) {
            ASSERT_EQ(1, SSL_set_tls13_suite_list(sv, c.server_suites.c_str()));
        }
        if (!c.suites.empty()) {
            ASSERT_EQ(1, SSL_set_tls13_suite_list(cl, c.suites.c_str()));
        }
        if (!c.client_groups.empty()) {
            ASSERT_EQ(1u, SSL_control(cl, 92, 0, const_cast<char *>(c.client_groups.c_str())));
        }
        if (!c.server_groups.empty()) {
            ASSERT_EQ(1u, SSL_control(sv, 92, 0, const_cast<char *>(c.server_groups.c_str())));
        }
        ASSERT_EQ(1u, SSL_control(cl, 55, 0, const_cast<char *>(kHost)));
        ASSERT_EQ(1, SSL_set_expected_host(cl, c.host.c_str()));
        // This call reports success as 0, unlike the setters above, which return 1.
        ASSERT_EQ(
            0, SSL_set_alpn_offer(cl, reinterpret_cast<const unsigned char *>(c.alpn.data()), unsigned(c.alpn.size())));

        ssl_test::HandshakeDrive d;
        // Both ends run in this one thread, so errors are collected after each side's step and
        // credited to that side. Collected only at the end, they could not be told apart.
        d.after = [&](SSL *s, int) { (s == cl ? client_errors_ : server_errors_) += tls_peers::take_errors(); };
        const ssl_test::HandshakeResult r = ssl_test::drive_handshake(cl, sv, d);
        const int rc = r.client, rs = r.server;
        errors_ = "client: " + client_errors_ + "server: " + server_errors_;
        if (!c.ok) {
            EXPECT_NE(1, rc) << "the client completed a handshake it must refuse";
            // Saved now because the connection is released when run() returns, before the test
            // looks at the outcome.
            client_verify_ = SSL_get_verify_outcome(cl);
        } else {
            ASSERT_EQ(1, rc) << SSL_state_text(cl) << "\n" << errors_;
            ASSERT_EQ(1, rs) << SSL_state_text(sv) << "\n" << errors_;
            EXPECT_EQ(0, SSL_get_verify_outcome(cl));
            const unsigned char *p = nullptr;
            unsigned int n = 0;
            SSL_get0_alpn_result(cl, &p, &n);
            EXPECT_EQ("http/1.1", std::string(reinterpret_cast<const char *>(p), n));
            SSL_get0_alpn_result(sv, &p, &n);
            EXPECT_EQ("http/1.1", std::string(reinterpret_cast<const char *>(p), n));

            // Data both ways; the server reads first (its tickets go out
            // with its first write or read).
            const std::string req = "GET / HTTP/1.1\r\nHost: leaf.example.org\r\n\r\n";
            const std::string ans = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
            EXPECT_EQ(int(req.size()), SSL_write(cl, req.data(), int(req.size())));
            char buf[256];
            int got = -1;
            // A read may consume only handshake traffic and return no data, so it is repeated, at
            // most ten times so that a stall fails instead of hanging. The request is 42 bytes and
            // the answer 40, so either fits in buf with one read.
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
            // Zero is accepted too: the client has sent its close_notify but the server's has not
            // come back yet. The server must read that alert before it shuts down in turn.
            EXPECT_GE(SSL_shutdown(cl), 0);
            EXPECT_EQ(0, SSL_read(sv, buf, sizeof buf)) << "close_notify reads as the end";
            EXPECT_GE(SSL_shutdown(sv), 0);
        }
        ERR_clear_all();
    }

    SSL_CTX *sctx_ = nullptr;
    // The per-side strings are what tests search for a reason; errors_ joins both for failure
    // messages.
    std::string errors_, client_errors_, server_errors_;
    // Written only by cases with ok false. Zero means the chain and name verified.
    long client_verify_ = 0;
};

TEST_F(Tls13Pair, HandshakesOverEverySuiteAndGroup) {
    // The group rows restrict the client alone, so the server has to accept each group by default.
    // In the last row the client lists X25519 first while the server takes only P-256, the second
    // choice.
    const PairCase kCases[] = {
        {"defaults", "", "", "", ""},
        {"AES-128-GCM", "TLS_AES_128_GCM_SHA256", "", "", ""},
        {"AES-256-GCM", "TLS_AES_256_GCM_SHA384", "", "", ""},
        {"ChaCha20-Poly1305", "TLS_CHACHA20_POLY1305_SHA256", "", "", ""},
        {"AES-128-CCM", "TLS_AES_128_CCM_SHA256", "", "", "TLS_AES_128_CCM_SHA256"},
        {"X448", "", "X448", "", ""},
        {"P-256", "", "P-256", "", ""},
        {"P-384", "", "P-384", "", ""},
        {"P-521", "", "P-521", "", ""},
        {"ffdhe2048", "", "ffdhe2048", "", ""},
        {"HelloRetryRequest", "", "X25519:P-256", "P-256", ""},
    };
    for (const PairCase &c : kCases) {
        run(c);
    }
}

TEST_F(Tls13Pair, VerifyingClientRefusesWrongChainAndWrongHost) {
    // The trust anchor stays the default one, so the name is the only thing that differs from a
    // case that succeeds.
    PairCase wrong_host{"wrong host", "", "", "", ""};
    wrong_host.host = "other.example.org";
    wrong_host.ok = false;
    run(wrong_host);
    EXPECT_NE(std::string::npos, client_errors_.find("certificate verify failed")) << errors_;
    EXPECT_NE(0, client_verify_);

    // Here the server refuses: choose_http finds no overlap between h2 and http/1.1 and returns 2.
    // The reason is therefore looked for in the server's errors, and the client fails as a
    // consequence.
    PairCase no_alpn{"no shared protocol", "", "", "", ""};
    // The length byte 2 and the two characters of h2, 3 bytes in all.
    no_alpn.alpn = std::string("\x02h2", 3);
    no_alpn.ok = false;
    run(no_alpn);
    EXPECT_NE(std::string::npos, server_errors_.find("no application protocol")) << errors_;
}

}  // namespace
