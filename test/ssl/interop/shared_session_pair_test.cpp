// One session in several client connections, as an application resuming
// from a shared client-side cache has it: our clients resume it against
// our server in memory, one after another and from several tasks at once.
// Resumption must leave the shared session as it was, and a TLS 1.3 ticket
// the client cache treats as single-use must not be offered once a
// handshake with it has completed.
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/ssl_session.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_pair.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/task.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *kHost = "leaf.example.org";
constexpr long kSetSessionCacheMode = 44, kSetHostName = 55, kSetMaxVersion = 124;
constexpr int kTls12 = 0x303, kTls13 = 0x304;

// One client and one server connection, each on a BIO pair whose far ends
// pump() joins.
class Pair {
  public:
    Pair(SSL_CTX *cctx, SSL_CTX *sctx, SSL_SESSION *resume, int max_version, const char *suites) {
        cl_ = SSL_new(cctx);
        sv_ = SSL_new(sctx);
        BIO *c = nullptr, *s = nullptr;
        if (cl_ == nullptr || sv_ == nullptr || BIO_new_pair(&c, 0, &cwire_, 0) != 1 ||
            BIO_new_pair(&s, 0, &swire_, 0) != 1) {
            return;
        }
        SSL_set_client_role(cl_);
        SSL_set_server_role(sv_);
        SSL_set_bio_pair(cl_, c, c);
        SSL_set_bio_pair(sv_, s, s);
        ok_ = SSL_control(cl_, kSetHostName, 0, const_cast<char *>(kHost)) == 1 &&
              SSL_set_expected_host(cl_, kHost) == 1 && SSL_control(cl_, kSetMaxVersion, max_version, nullptr) != 0 &&
              (suites == nullptr || SSL_set_tls13_suite_list(cl_, suites) == 1) &&
              (resume == nullptr || SSL_install_session(cl_, resume) == 1);
    }
    ~Pair() {
        // A connection that ends without close_notify evicts its session.
        for (SSL *s : {cl_, sv_}) {
            if (s != nullptr && SSL_is_handshake_done(s) == 1) {
                SSL_shutdown(s);
            }
        }
        ERR_clear_all();
        SSL_release(cl_);
        SSL_release(sv_);
        BIO_free(cwire_);
        BIO_free(swire_);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    bool ok() const { return ok_; }
    SSL *client() const { return cl_; }
    const std::string &errors() const { return errors_; }

    // The client's first flight, written and not yet delivered.
    void start() {
        (void)SSL_do_handshake(cl_);
        errors_ += tls_peers::take_errors();
    }

    // Drives both sides until both are done or one has failed; true when
    // both are done.
    bool handshake() {
        return ssl_test::drive_handshake(
                   cl_, sv_,
                   ssl_test::pumped(
                       50, [this] { return pump(); }, [this](SSL *, int) { errors_ += tls_peers::take_errors(); }))
            .done();
    }

    // The server's greeting read by the client; TLS 1.3 tickets come with
    // it.  True when it arrived whole.
    bool greeting() {
        static const char kHello[] = "hello";
        if (SSL_write(sv_, kHello, sizeof kHello - 1) != int(sizeof kHello - 1)) {
            return false;
        }
        char buf[64];
        int got = -1;
        for (int turn = 0; turn < 10 && got <= 0; ++turn) {
            pump();
            got = SSL_read(cl_, buf, sizeof buf);
        }
        errors_ += tls_peers::take_errors();
        return got == int(sizeof kHello - 1);
    }

  private:
    bool pump() {
        bool moved = false;
        unsigned char buf[16384];
        for (BIO *from : {cwire_, swire_}) {
            BIO *to = from == cwire_ ? swire_ : cwire_;
            for (int n; (n = BIO_read(from, buf, sizeof buf)) > 0;) {
                moved = true;
                if (BIO_write(to, buf, n) != n) {
                    return false;
                }
            }
        }
        return moved;
    }

    SSL *cl_ = nullptr, *sv_ = nullptr;
    BIO *cwire_ = nullptr, *swire_ = nullptr;
    bool ok_ = false;
    std::string errors_;
};

// What a resumption could have written into a session, by name.
std::map<std::string, std::string> fields(const SSL_SESSION *ss) {
    return {
        {"cipher", ss->cipher != nullptr ? SSL_CIPHER_SUITE_get_standard_name(ss->cipher) : "none"},
        {"cipher_code", std::to_string(ss->cipher_code)},
        {"compression_id", std::to_string(ss->compression_id)},
        {"kex_group", std::to_string(ss->kex_group)},
        {"flags", std::to_string(ss->flags)},
        {"max_fragment_len_mode", std::to_string(ss->tlsext_max_fragment_len_mode)},
        {"max_early_data", std::to_string(ss->max_early_data)},
        {"early_secret", kvrl_test::to_hex(ss->early_secret, sizeof ss->early_secret)},
        {"master_key", kvrl_test::to_hex(ss->master_key, ss->master_key_length)},
        {"session_id", kvrl_test::to_hex(ss->session_id, ss->session_id_length)},
        {"ticket", kvrl_test::to_hex(ss->tlsext_tick, ss->tlsext_tick_length)},
        {"ticket_age_add", std::to_string(ss->tlsext_tick_age_add)},
        {"hostname", ss->tlsext_hostname != nullptr ? ss->tlsext_hostname : "none"},
        {"version", std::to_string(ss->ssl_version)},
        {"time", std::to_string(ss->time)},
        {"verify_result", std::to_string(ss->verify_result)},
    };
}

class SharedSession : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(nullptr, sctx_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        cctx_ = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, cctx_);
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx_, kvrl_test::vector_path("pem_x509/ca.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx_, SSL_VERIFY_PEER, nullptr);
    }
    void TearDown() override {
        SSL_SESSION_release(shared_);
        SSL_CTX_release(sctx_);
        SSL_CTX_release(cctx_);
        ERR_clear_all();
    }

    void client_cache(bool on) {
        SSL_CTX_control(cctx_, kSetSessionCacheMode, on ? SSL_SESS_CACHE_CLIENT : SSL_SESS_CACHE_OFF, nullptr);
    }

    // A full handshake whose resumable session (with a ticket) becomes
    // shared_.
    void first_connection(int max_version, const char *suites) {
        Pair p(cctx_, sctx_, nullptr, max_version, suites);
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p.handshake()) << p.errors();
        ASSERT_TRUE(p.greeting()) << p.errors();
        SSL_SESSION_release(shared_);
        shared_ = SSL_acquire_session(p.client());
        ASSERT_NE(nullptr, shared_);
        ASSERT_EQ(1, SSL_SESSION_holds_ticket(shared_));
        ASSERT_EQ(1, SSL_SESSION_can_resume(shared_));
    }

    bool cached(const SSL_SESSION *ss) const {
        return KOVREL_lhash_find(cctx_->sessions, const_cast<SSL_SESSION *>(ss)) == ss;
    }

    SSL_CTX *sctx_ = nullptr, *cctx_ = nullptr;
    SSL_SESSION *shared_ = nullptr;
};

// A resumption that negotiates what the session did not hold (another
// TLS 1.3 suite of the same hash, another group) records it in the
// connection's own session; the session it was given stays as it was.
TEST_F(SharedSession, ResumingLeavesTheSharedSessionAsItWas) {
    struct Case {
        const char *what;
        int version;
        const char *first_suites, *resume_suites;
        const char *resume_groups;  // null: the default list
    } const kCases[] = {
        {"TLS 1.3, another suite of the same hash", kTls13, "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256",
         nullptr},
        {"TLS 1.3, another group", kTls13, nullptr, nullptr, "P-256"},
        {"TLS 1.3, the same suite and group", kTls13, nullptr, nullptr, nullptr},
        {"TLS 1.2 ticket", kTls12, nullptr, nullptr, nullptr},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        first_connection(c.version, c.first_suites);
        const auto before = fields(shared_);
        for (int round = 0; round < 2; ++round) {
            Pair p(cctx_, sctx_, shared_, c.version, c.resume_suites);
            ASSERT_TRUE(p.ok());
            if (c.resume_groups != nullptr) {
                ASSERT_EQ(1u, SSL_control(p.client(), 92, 0, const_cast<char *>(c.resume_groups)));
            }
            ASSERT_TRUE(p.handshake()) << p.errors();
            EXPECT_EQ(1, SSL_session_was_reused(p.client()));
            if (c.resume_suites != nullptr) {
                const SSL_CIPHER_SUITE *now = SSL_get_session_cipher(p.client());
                ASSERT_NE(nullptr, now);
                EXPECT_STREQ(c.resume_suites, SSL_CIPHER_SUITE_get_standard_name(now))
                    << "the connection's own session has it";
            }
            EXPECT_EQ(before, fields(shared_)) << "round " << round;
            EXPECT_EQ(1, SSL_SESSION_can_resume(shared_));
        }
    }
}

// With the client cache on, a TLS 1.3 ticket is for one use (RFC 8446
// appendix C.4): the first handshake that completes with it takes its
// session out of the client cache, and nobody offers it afterwards.  Two
// connections that offered it before either had finished both resume (the
// server alone can refuse a ticket seen twice).
TEST_F(SharedSession, ACompletedHandshakeRetiresASingleUseTicket) {
    client_cache(true);
    first_connection(kTls13, nullptr);
    EXPECT_TRUE(cached(shared_)) << "the ticket's session waits in the client cache";
    const auto before = fields(shared_);
    {
        Pair a(cctx_, sctx_, shared_, kTls13, nullptr);
        Pair b(cctx_, sctx_, shared_, kTls13, nullptr);
        ASSERT_TRUE(a.ok());
        ASSERT_TRUE(b.ok());
        a.start();
        b.start();
        EXPECT_TRUE(cached(shared_)) << "offering the ticket leaves it in the cache";
        ASSERT_TRUE(a.handshake()) << a.errors();
        EXPECT_FALSE(cached(shared_)) << "the completed handshake took it out";
        EXPECT_EQ(0, SSL_SESSION_can_resume(shared_));
        ASSERT_TRUE(b.handshake()) << b.errors();
        EXPECT_EQ(1, SSL_session_was_reused(a.client()));
        EXPECT_EQ(1, SSL_session_was_reused(b.client())) << "b offered it before a had finished";
        ASSERT_TRUE(a.greeting()) << a.errors();
        ASSERT_TRUE(b.greeting()) << b.errors();
    }
    EXPECT_EQ(0, SSL_SESSION_can_resume(shared_));
    EXPECT_FALSE(cached(shared_));
    auto after = fields(shared_);
    EXPECT_EQ(before, after);

    Pair late(cctx_, sctx_, shared_, kTls13, nullptr);
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(late.handshake()) << late.errors();
    EXPECT_EQ(0, SSL_session_was_reused(late.client()));
}

// Tasks resuming one session at once, each with its own connections: the
// session is only read (ThreadSanitizer sees no write into it), every
// handshake completes, and a single-use ticket is offered by no
// connection that starts after a handshake with it has completed: each
// task's second round starts after its first has, so only first rounds
// resume it, at least one of them.
using SharedSessionConcurrency = SharedSession;

TEST_F(SharedSessionConcurrency, ClientsResumeOneSessionAtOnce) {
    constexpr int kTasks = 4;
    struct Case {
        const char *what;
        int version;
        bool client_cache;
        bool single_use;
    } const kCases[] = {
        {"TLS 1.3 without a client cache", kTls13, false, false},
        {"TLS 1.3 from the client cache", kTls13, true, true},
        {"TLS 1.2 ticket from the client cache", kTls12, true, false},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        client_cache(c.client_cache);
        first_connection(c.version, nullptr);
        const auto before = fields(shared_);
        std::atomic<int> reused{0}, failed{0};
        std::vector<std::string> errors(kTasks);
        kvrl_test::at_once(kTasks, [&](int t) {
            kvrl_test::Task task(opener_);
            if (!task.ok()) {
                ++failed;
                return;
            }
            // Two rounds: the second finds sessions the first cached.
            for (int round = 0; round < 2; ++round) {
                Pair p(cctx_, sctx_, shared_, c.version, nullptr);
                if (!p.ok() || !p.handshake() || !p.greeting()) {
                    errors[t] += p.errors();
                    ++failed;
                    return;
                }
                reused += SSL_session_was_reused(p.client());
            }
        });
        for (const std::string &e : errors) {
            EXPECT_EQ("", e);
        }
        EXPECT_EQ(0, failed.load());
        if (c.single_use) {
            EXPECT_LE(1, reused.load());
            EXPECT_GE(kTasks, reused.load());
        } else {
            EXPECT_EQ(2 * kTasks, reused.load());
        }
        EXPECT_EQ(c.single_use ? 0 : 1, SSL_SESSION_can_resume(shared_));
        auto after = fields(shared_);
        EXPECT_EQ(before, after);
    }
}

}  // namespace
