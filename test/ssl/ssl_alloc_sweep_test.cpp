// Whole connections under refused allocations: every allocation of a TLS
// or DTLS connection's life (both ends in one thread, in memory), from its
// creation through the handshake, data both ways, a key update and the
// closing alerts to its release, refused in turn.  Each run either
// succeeds as a run without the refusal does, or fails with an error on
// the queue; either way both connections are released and nothing is left
// behind (the sanitizers see a block released twice or used after its
// release; the harness counts the blocks still live).
#include "test/ssl/frozen_clock.h"
#include "test/ssl/ssl_cert_fixtures.h"
#include "test/ssl/ssl_pair.h"
#include "test/support/failing_alloc.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/x509v3.h>

#include "ssl/d1_lib.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

using kvrl_test::g_failing;
using ssl_cert_test::Pki;

constexpr uint32_t kSetSessionCacheMode = 44, kSetMtu = 17, kHandleTimeout = 74, kSetMinVersion = 123,
                   kSetMaxVersion = 124, kSetHostName = 55;
constexpr uint64_t kOptCookieExchange = 0x2000, kOptNoMtuQuery = 0x1000;
constexpr int kWantRead = 2, kWantWrite = 3;

struct SslFree {
    void operator()(SSL *s) const { SSL_release(s); }
};
using Conn = std::unique_ptr<SSL, SslFree>;
SSL_CONNECTION *conn(SSL *s) { return reinterpret_cast<SSL_CONNECTION *>(s); }

// What one run does after the handshake.
struct Steps {
    bool key_update = false;
    bool resumed = false;  // the client offers `session`, and the server takes it
    int version = TLS1_3_VERSION;
};

// The server's decrypt-ticket callback, answering so that the status
// stays as it was, and noting a ticket that gave no session: a session
// that cannot be decoded from a ticket (a refusal in the decoder among
// them) leaves the ticket unused, and the handshake goes on in full.
bool g_ticket_unused = false;
int keep_ticket_status(SSL *, SSL_SESSION *, const unsigned char *, size_t, int status, void *) {
    constexpr int kNoDecrypt = 4, kSuccess = 5, kSuccessRenew = 6;
    constexpr int kIgnoreRenew = 2, kUse = 3, kUseRenew = 4;
    if (status == kSuccess) {
        return kUse;
    }
    if (status == kSuccessRenew) {
        return kUseRenew;
    }
    g_ticket_unused = g_ticket_unused || status == kNoDecrypt;
    return kIgnoreRenew;
}

// The clock the DTLS sweeps hold still for their retransmission timers.
ssl_test::FrozenClock *g_clock = nullptr;
struct HeldClock {
    ssl_test::FrozenClock clock;
    HeldClock() { g_clock = &clock; }
    ~HeldClock() { g_clock = nullptr; }
};

int make_cookie(SSL *, unsigned char *cookie, unsigned int *len) {
    std::memcpy(cookie, "kovrel-sweep-cookie", 19);
    *len = 19;
    return 1;
}
int check_cookie(SSL *, const unsigned char *cookie, unsigned int len) {
    return len == 19 && std::memcmp(cookie, "kovrel-sweep-cookie", 19) == 0 ? 1 : 0;
}

// Reads what the peer wrote: the count read, or 0 when the read failed for
// good (a call that waits is called again, a few times).
int read_some(SSL *s, char *buf, int size, const std::function<void()> &pump) {
    for (int turn = 0; turn < 8; ++turn) {
        if (pump) {
            pump();
        }
        const int got = SSL_read(s, buf, size);
        if (got > 0) {
            return got;
        }
        const int kind = SSL_classify_result(s, got);
        if (kind != kWantRead && kind != kWantWrite) {
            return 0;
        }
    }
    ADD_FAILURE() << "a read kept waiting, refusal at " << g_failing.failed_in;
    return 0;
}

// Writes what and reads it at the other end; false when either end failed
// (a read of other bytes than were written is a failure of the test).
bool send_and_check(SSL *from, SSL *to, const std::string &what, const std::function<void()> &pump = {}) {
    if (SSL_write(from, what.data(), int(what.size())) != int(what.size())) {
        return false;
    }
    if (pump) {
        pump();
    }
    char buf[256];
    const int got = read_some(to, buf, sizeof buf, pump);
    if (got <= 0) {
        return false;
    }
    EXPECT_EQ(what, std::string(buf, size_t(got))) << "refusal at " << g_failing.failed_in;
    return what == std::string(buf, size_t(got));
}

// close_notify both ways: the client says goodbye, the server reads the end
// and answers, the client reads the answer.
bool close_both(SSL *cl, SSL *sv, const std::function<void()> &pump = {}) {
    if (SSL_shutdown(cl) < 0) {
        return false;
    }
    if (pump) {
        pump();
    }
    char buf[16];
    int got = -1;
    for (int turn = 0; turn < 8 && got < 0; ++turn) {
        got = SSL_read(sv, buf, sizeof buf);
        if (got < 0 && SSL_classify_result(sv, got) != kWantRead) {
            return false;
        }
    }
    if (got != 0) {
        EXPECT_EQ(0, got) << "the server read past close_notify, refusal at " << g_failing.failed_in;
        return false;
    }
    if (SSL_shutdown(sv) != 1) {
        return false;
    }
    if (pump) {
        pump();
    }
    const int rc = SSL_shutdown(cl);
    if (rc != 1) {
        return false;
    }
    return true;
}

// Moves the test's clock past the next retransmission of both DTLS ends
// and lets them retransmit; false when either failed.
bool run_out_timers(SSL *cl, SSL *sv) {
    if (g_clock != nullptr) {
        g_clock->advance(2'000'000'000ULL);
    }
    for (SSL *s : {cl, sv}) {
        if (static_cast<int>(SSL_control(s, kHandleTimeout, 0, nullptr)) < 0) {
            return false;
        }
    }
    return true;
}

// Drives both handshakes until both are done, stopping at the first call
// that fails (the state machine clears the error queue as it starts, so
// the other side is not called after a failure: its call would take the
// failed side's errors away).  pump, when given, carries what each side
// wrote; when both wait and nothing moved, timeout (DTLS) lets the timers
// run out.  True when both completed.
bool handshake(SSL *cl, SSL *sv, const std::function<bool()> &pump = {}, const std::function<bool()> &timeout = {}) {
    bool done[2] = {false, false};
    SSL *side[2] = {cl, sv};
    for (int turn = 0; turn < 60; ++turn) {
        for (int i = 0; i < 2; ++i) {
            if (done[i]) {
                continue;
            }
            const int rc = SSL_do_handshake(side[i]);
            const int kind = SSL_classify_result(side[i], rc);
            if (rc == 1) {
                done[i] = true;
            } else if (kind != kWantRead && kind != kWantWrite) {
                return false;
            }
        }
        if (done[0] && done[1]) {
            return true;
        }
        const bool moved = pump ? pump() : false;
        if (!moved && timeout && !timeout()) {
            return false;
        }
    }
    ADD_FAILURE() << "the handshakes kept waiting, refusal at " << g_failing.failed_in;
    return false;
}

class SslAllocationSweep : public ::testing::Test {
  protected:
    // A chain file: the leaf, then the intermediate that issued it.
    static std::string chain_of(const std::string &leaf) {
        const Pki &pki = Pki::get();
        const std::string path = pki.path(leaf + "-chain.pem");
        std::ofstream(path, std::ios::binary) << pki.text(leaf + ".pem") << pki.text("inter.pem");
        return path;
    }

    // A server context with leaf's key and chain, and a client context that
    // verifies the chain up to the root; no session cache on either side,
    // so that a run adds nothing to the contexts.
    static bool make_contexts(bool dtls, const std::string &leaf, SSL_CTX **cctx, SSL_CTX **sctx) {
        const Pki &pki = Pki::get();
        *sctx = SSL_CTX_create(dtls ? DTLS_server_role_method() : TLS_server_role_method());
        *cctx = SSL_CTX_create(dtls ? DTLS_client_role_method() : TLS_client_role_method());
        if (*sctx == nullptr || *cctx == nullptr) {
            return false;
        }
        SSL_CTX_control(*sctx, kSetSessionCacheMode, SSL_SESS_CACHE_OFF, nullptr);
        SSL_CTX_control(*cctx, kSetSessionCacheMode, SSL_SESS_CACHE_OFF, nullptr);
        SSL_CTX_set_peer_verify(*cctx, SSL_VERIFY_PEER, nullptr);
        if (dtls) {
            SSL_CTX_store_cookie_generate_cb(*sctx, make_cookie);
            SSL_CTX_store_cookie_verify_cb(*sctx, check_cookie);
        }
        if (SSL_CTX_use_chain_file(*sctx, chain_of(leaf).c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(*sctx, pki.path(leaf + ".key").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_file_path(*cctx, pki.path("root.pem").c_str()) != 1) {
            return false;
        }
        // The server certificate's extension cache is built on its first
        // use and stays with the certificate, like the contexts: build it
        // now, so that a run whose refusal leads it to the first use (the
        // TLS 1.2 suite choice reads the key usage) adds nothing.
        return X509_check_purpose(SSL_CTX_get_own_certificate(*sctx), -1, 0) == 1;
    }

    // One TLS connection's life, both ends over a BIO pair: true when
    // every step succeeded as it does without a refusal.  session, when
    // given, is offered for resumption; when saved is given, the client's
    // session afterwards lands there (a reference for the caller).
    static bool tls_once(SSL_CTX *cctx, SSL_CTX *sctx, const Steps &steps, SSL_SESSION *session,
                         SSL_SESSION **saved = nullptr) {
        Conn cl(SSL_new(cctx)), sv(SSL_new(sctx));
        if (cl == nullptr || sv == nullptr) {
            return false;
        }
        SSL_set_client_role(cl.get());
        SSL_set_server_role(sv.get());
        // A role's record-layer instances are made with it: a refusal there
        // is reported now (the next handshake call clears the queue).
        if (ERR_peek_oldest_code() != 0) {
            return false;
        }
        if (!ssl_test::join_by_bio_pair(cl.get(), sv.get())) {
            return false;
        }
        if (SSL_control(cl.get(), kSetMaxVersion, uint32_t(steps.version), nullptr) == 0 ||
            SSL_control(cl.get(), kSetHostName, 0, const_cast<char *>(ssl_cert_test::kHost)) != 1 ||
            SSL_set_expected_host(cl.get(), ssl_cert_test::kHost) != 1) {
            return false;
        }
        if (session != nullptr && SSL_install_session(cl.get(), session) != 1) {
            return false;
        }
        g_ticket_unused = false;
        if (!handshake(cl.get(), sv.get())) {
            return false;
        }
        const char *in = g_failing.failed_in.c_str();
        EXPECT_EQ(steps.version, SSL_get_protocol_version(cl.get())) << "refusal at " << in;
        EXPECT_EQ(0, SSL_get_verify_outcome(cl.get())) << "refusal at " << in;
        const int reused = steps.resumed && !g_ticket_unused ? 1 : 0;
        EXPECT_EQ(reused, SSL_session_was_reused(cl.get())) << "refusal at " << in;
        EXPECT_EQ(reused, SSL_session_was_reused(sv.get())) << "refusal at " << in;
        // The server's answer first: with it go its tickets.
        if (!send_and_check(sv.get(), cl.get(), "hello from the server") ||
            !send_and_check(cl.get(), sv.get(), "hello from the client")) {
            return false;
        }
        if (steps.key_update) {
            // The client asks the server to update too: both directions
            // move to new keys, and data goes on flowing both ways.
            if (SSL_key_update(cl.get(), 1) != 1 || !send_and_check(cl.get(), sv.get(), "after the update") ||
                !send_and_check(sv.get(), cl.get(), "answer after the update") ||
                !send_and_check(cl.get(), sv.get(), "once more")) {
                return false;
            }
        }
        if (saved != nullptr) {
            *saved = SSL_acquire_session(cl.get());
            if (*saved == nullptr) {
                return false;
            }
        }
        return close_both(cl.get(), sv.get());
    }

    // One DTLS connection's life with the server's cookie exchange, both
    // ends over a datagram pair each, joined by the test.
    static bool dtls_once(SSL_CTX *cctx, SSL_CTX *sctx, int version) {
        Conn cl(SSL_new(cctx)), sv(SSL_new(sctx));
        if (cl == nullptr || sv == nullptr) {
            return false;
        }
        SSL_set_client_role(cl.get());
        SSL_set_server_role(sv.get());
        // A role's record-layer instances are made with it: a refusal there
        // is reported now (the next handshake call clears the queue).
        if (ERR_peek_oldest_code() != 0) {
            return false;
        }
        SSL_add_option_bits(sv.get(), kOptCookieExchange);
        BIO *ca = nullptr, *cb = nullptr, *sa = nullptr, *sb = nullptr;
        if (BIO_new_datagram_pair(&ca, 0, &cb, 0) != 1) {
            return false;
        }
        SSL_set_bio_pair(cl.get(), ca, ca);
        std::unique_ptr<BIO, decltype(&BIO_free)> cwire(cb, BIO_free);
        if (BIO_new_datagram_pair(&sa, 0, &sb, 0) != 1) {
            return false;
        }
        SSL_set_bio_pair(sv.get(), sa, sa);
        std::unique_ptr<BIO, decltype(&BIO_free)> swire(sb, BIO_free);
        for (SSL *s : {cl.get(), sv.get()}) {
            SSL_add_option_bits(s, kOptNoMtuQuery);
            if (SSL_control(s, kSetMaxVersion, uint32_t(version), nullptr) == 0 ||
                SSL_control(s, kSetMinVersion, uint32_t(version), nullptr) == 0 ||
                SSL_control(s, kSetMtu, 1200, nullptr) == 0) {
                return false;
            }
        }
        if (SSL_control(cl.get(), kSetHostName, 0, const_cast<char *>(ssl_cert_test::kHost)) != 1 ||
            SSL_set_expected_host(cl.get(), ssl_cert_test::kHost) != 1) {
            return false;
        }
        // Moves every datagram waiting in one direction; true when any did.
        bool carried_ok = true;
        const auto carry = [&carried_ok](BIO *from, BIO *to) {
            bool moved = false;
            unsigned char buf[65536];
            for (int n; (n = BIO_read(from, buf, sizeof buf)) > 0;) {
                moved = true;
                carried_ok = carried_ok && BIO_write(to, buf, n) == n;
            }
            return moved;
        };
        const auto pump = [&] { return carry(cb, sb) | carry(sb, cb); };
        // When both wait and nothing moved: the timers run out.
        const auto timeout = [&] { return run_out_timers(cl.get(), sv.get()); };
        const bool done = handshake(cl.get(), sv.get(), pump, timeout);
        if (!carried_ok) {
            ADD_FAILURE() << "a datagram was not carried";
            return false;
        }
        if (!done) {
            return false;
        }
        const char *in = g_failing.failed_in.c_str();
        EXPECT_EQ(version, SSL_get_protocol_version(cl.get())) << "refusal at " << in;
        EXPECT_EQ(0, SSL_get_verify_outcome(cl.get())) << "refusal at " << in;
        EXPECT_EQ(1u, conn(sv.get())->extension_state.cookie_ok) << "refusal at " << in;
        const std::function<void()> each = [&] { pump(); };
        return send_and_check(cl.get(), sv.get(), "ping over DTLS", each) &&
               send_and_check(sv.get(), cl.get(), "pong over DTLS", each) && close_both(cl.get(), sv.get(), each);
    }

    // One DTLS 1.2 connection's life through the stateless listen: the
    // server's connection answers the client's first ClientHello with a
    // HelloVerifyRequest, returns on the one with the cookie, and the
    // handshake goes on from there; both ends on one datagram pair.
    static bool listened_once(SSL_CTX *cctx, SSL_CTX *sctx) {
        Conn cl(SSL_new(cctx)), sv(SSL_new(sctx));
        if (cl == nullptr || sv == nullptr) {
            return false;
        }
        SSL_set_client_role(cl.get());
        SSL_set_server_role(sv.get());
        // A role's record-layer instances are made with it: a refusal there
        // is reported now (the next handshake call clears the queue).
        if (ERR_peek_oldest_code() != 0) {
            return false;
        }
        BIO *a = nullptr, *b = nullptr;
        if (BIO_new_datagram_pair(&a, 0, &b, 0) != 1) {
            return false;
        }
        SSL_set_bio_pair(sv.get(), a, a);
        SSL_set_bio_pair(cl.get(), b, b);
        for (SSL *s : {cl.get(), sv.get()}) {
            if (SSL_control(s, kSetMaxVersion, DTLS1_2_VERSION, nullptr) == 0) {
                return false;
            }
        }
        if (SSL_control(cl.get(), kSetHostName, 0, const_cast<char *>(ssl_cert_test::kHost)) != 1 ||
            SSL_set_expected_host(cl.get(), ssl_cert_test::kHost) != 1) {
            return false;
        }
        std::unique_ptr<BIO_ADDR, decltype(&BIO_ADDR_free)> peer(BIO_ADDR_new(), BIO_ADDR_free);
        if (peer == nullptr) {
            return false;
        }
        const auto timeout = [&] { return run_out_timers(cl.get(), sv.get()); };
        int listened = 0;
        for (int turn = 0; turn < 20 && listened != 1; ++turn) {
            const int rc = SSL_do_handshake(cl.get());
            const int kind = SSL_classify_result(cl.get(), rc);
            if (rc == 1 || (kind != kWantRead && kind != kWantWrite)) {
                return false;
            }
            listened = DTLSv1_listen(sv.get(), peer.get());
            if (listened < 0) {
                return false;
            }
            // A ClientHello the listen could not answer is sent again
            // when the client's timer runs out.
            if (listened == 0 && turn > 1 && !timeout()) {
                return false;
            }
        }
        if (listened != 1) {
            ADD_FAILURE() << "the listen kept waiting, refusal at " << g_failing.failed_in;
            return false;
        }
        if (!handshake(cl.get(), sv.get(), {}, timeout)) {
            return false;
        }
        const char *in = g_failing.failed_in.c_str();
        EXPECT_EQ(DTLS1_2_VERSION, SSL_get_protocol_version(sv.get())) << "refusal at " << in;
        EXPECT_EQ(0, SSL_get_verify_outcome(cl.get())) << "refusal at " << in;
        return send_and_check(cl.get(), sv.get(), "ping through the listen") &&
               send_and_check(sv.get(), cl.get(), "pong through the listen") && close_both(cl.get(), sv.get());
    }

    // Runs body with the contexts of make_contexts, released afterwards.
    template <class Body>
    static void with_contexts(bool dtls, const std::string &leaf, Body &&body) {
        SCOPED_TRACE(leaf);
        SSL_CTX *cctx = nullptr, *sctx = nullptr;
        const bool made = make_contexts(dtls, leaf, &cctx, &sctx);
        EXPECT_TRUE(made);
        if (made) {
            body(cctx, sctx);
        }
        SSL_CTX_release(cctx);
        SSL_CTX_release(sctx);
        ERR_clear_all();
    }

    // Sweeps op (after one run without a refusal, which must succeed and
    // warms the caches), and says how long the sweep took.
    template <class Op>
    static void sweep(const std::string &what, Op &&op, long at_least) {
        ASSERT_TRUE(op()) << what << " fails without a refusal";
        ERR_clear_all();
        const auto start = std::chrono::steady_clock::now();
        const long runs = kvrl_test::sweep_refusals(what, op);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %ld runs, %lld ms\n", what.c_str(), runs, static_cast<long long>(ms));
        EXPECT_GT(runs, at_least) << what;
    }

    void SetUp() override { ASSERT_TRUE(Pki::get().ok()); }
};

TEST_F(SslAllocationSweep, Tls13FullHandshakesKeyUpdateAndClose) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [] {
        for (const char *leaf : {"p256", "rsa"}) {
            with_contexts(false, leaf, [&](SSL_CTX *cctx, SSL_CTX *sctx) {
                const Steps steps{.key_update = true};
                sweep(
                    std::string("TLS 1.3, ") + leaf, [&] { return tls_once(cctx, sctx, steps, nullptr); }, 300);
            });
        }
    });
}

TEST_F(SslAllocationSweep, Tls13ResumedHandshakes) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [] {
        with_contexts(false, "p256", [](SSL_CTX *cctx, SSL_CTX *sctx) {
            SSL_CTX_set_ticket_callbacks(sctx, nullptr, keep_ticket_status, nullptr);
            SSL_SESSION *ticket = nullptr;
            ASSERT_TRUE(tls_once(cctx, sctx, Steps{}, nullptr, &ticket)) << "no first connection";
            EXPECT_EQ(1, SSL_SESSION_holds_ticket(ticket));
            const Steps steps{.resumed = true};
            // Each run resumes a copy of its own: a connection that fails
            // makes the session it used unresumable.
            sweep(
                "TLS 1.3 resumed",
                [&] {
                    SSL_SESSION *copy = SSL_SESSION_clone(ticket);
                    const bool ok = copy != nullptr && tls_once(cctx, sctx, steps, copy);
                    SSL_SESSION_release(copy);
                    return ok;
                },
                100);
            SSL_SESSION_release(ticket);
        });
    });
}

TEST_F(SslAllocationSweep, Tls12Handshakes) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [] {
        for (const char *leaf : {"p256", "rsa"}) {
            with_contexts(false, leaf, [&](SSL_CTX *cctx, SSL_CTX *sctx) {
                const Steps steps{.version = TLS1_2_VERSION};
                sweep(
                    std::string("TLS 1.2, ") + leaf, [&] { return tls_once(cctx, sctx, steps, nullptr); }, 200);
            });
        }
    });
}

TEST_F(SslAllocationSweep, DtlsHandshakesWithACookie) {
    const HeldClock held;
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [] {
        for (const int version : {DTLS1_2_VERSION, DTLS1_3_VERSION}) {
            with_contexts(true, "p256", [&](SSL_CTX *cctx, SSL_CTX *sctx) {
                sweep(
                    version == DTLS1_2_VERSION ? "DTLS 1.2 with a cookie" : "DTLS 1.3 with a cookie",
                    [&] { return dtls_once(cctx, sctx, version); }, 200);
            });
        }
    });
}

TEST_F(SslAllocationSweep, Dtls12ThroughTheStatelessListen) {
    const HeldClock held;
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [] {
        with_contexts(true, "rsa", [](SSL_CTX *cctx, SSL_CTX *sctx) {
            sweep(
                "DTLS 1.2 through the listen", [&] { return listened_once(cctx, sctx); }, 200);
        });
    });
}

}  // namespace
