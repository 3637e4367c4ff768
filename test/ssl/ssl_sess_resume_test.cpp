// New sessions and their ids, the server's choice of a session to resume
// from the cache, and what the cache keeps after a handshake.
#include "ssl_test_support.h"
#include "test/support/opener.h"
#include "test/support/task.h"

#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

using ssl_test::Reason;
using ssl_test::take_reason;

// Tests call the session code directly, without a handshake. The fixture's open builds a new
// context and connection and writes version and role into it; helpers then make sessions, cache
// entries and ClientHellos by hand. The id generator and the new-session callback are plain
// functions, so a test steers them through thread-local pointers to a plan, which must be set
// before any call that reaches them. Outcomes are read from the connection's fields, the cache's
// element count, the sessions' reference counts and the queued error.
constexpr Reason kNone{0, 0};
// Pairs a reason with the SSL library's number, so that an expected error compares with
// take_reason in one step. kNone is the expected answer where a call succeeds or turns something
// down without queuing an error.
constexpr Reason ssl_reason(int r) { return {ERR_LIB_SSL, r}; }

// What the test's generator answers.
struct GeneratorPlan {
    int result = 1;
    // The length the generator reports, independent of how many bytes it writes. A case can
    // therefore claim 33 bytes without overrunning the buffer.
    unsigned int len = 32;
    unsigned char fill = 0;
    int calls = 0;
};
// Points at a plan on the running test's stack, and TearDown sets it back to null. Other threads
// see their own null pointer, so plan_generator may be installed from them but must not run there.
thread_local GeneratorPlan *g_plan = nullptr;

int plan_generator(SSL *, unsigned char *id, unsigned int *len) {
    ++g_plan->calls;
    // The fill uses the length the caller offered, before *len is overwritten with the plan's. In
    // the other order a plan of 33 would write past a 32-byte id.
    std::memset(id, g_plan->fill, *len);
    *len = g_plan->len;
    return g_plan->result;
}

// The new-session callback: how often, and whether it keeps the reference.
struct NewSessionPlan {
    // The callback's answer: 0 hands the session reference back to the library, 1 says the
    // callback keeps it and will release it.
    int keep = 0;
    // Bare pointers without a reference of their own; the tests use the number of entries, not the
    // sessions behind them.
    std::vector<SSL_SESSION *> seen;
};
thread_local NewSessionPlan *g_new = nullptr;

int plan_new_session(SSL *, SSL_SESSION *ss) {
    g_new->seen.push_back(ss);
    return g_new->keep;
}

// Does nothing. The caching table needs a remove callback to be present on the context, not to
// act.
void removed(SSL_CTX *, SSL_SESSION *) {}

// Holds one context and one connection at a time, and open replaces both so that a loop can give
// each case a clean start. sc_ is a view into s_ without a reference of its own: once close has
// run, it must not be used until open sets it again.
class SessionRole : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override {
        close();
        g_plan = nullptr;
        g_new = nullptr;
    }
    void close() {
        // The first open of a test gets here with both pointers still null, so the release calls
        // have to accept null. Setting the pointers back to null afterwards lets TearDown call
        // close again.
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        s_ = nullptr;
        ctx_ = nullptr;
    }
    void open(kvrl::ssl::Method m, int32_t version, bool server = true) {
        close();
        ctx_ = SSL_CTX_create(ssl_test::method(m));
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        sc_ = ssl_test::conn(s_);
        // Version and role are normally settled while connecting. Nothing is negotiated here, so
        // they are written straight into the connection, which also lets a test choose a version
        // its method would not.
        sc_->version = version;
        sc_->server = server ? 1 : 0;
        // Leaves the queue empty, so that take_reason reports what the tested call raised and not
        // something from the setup.
        ERR_clear_all();
    }
    // A resumable session of the connection's version and id context, with
    // id bytes all `id` and a master secret.
    SSL_SESSION *session(unsigned char id, unsigned id_len = 32) {
        SSL_SESSION *ss = SSL_SESSION_create();
        EXPECT_NE(ss, nullptr);
        // A length of 0 gives a session with an empty id, which the caching table needs for one of
        // its cases.
        std::vector<unsigned char> bytes(id_len, id);
        EXPECT_EQ(SSL_SESSION_set1_id(ss, bytes.data(), id_len), 1);
        // The id context is copied from the connection at this moment. A test that wants the two
        // to match must set the connection's context before it calls session or cached.
        EXPECT_EQ(SSL_SESSION_set1_id_context(ss, sc_->session_id_context,
                                              static_cast<unsigned>(sc_->session_id_context_length)),
                  1);
        ss->ssl_version = sc_->version;
        // A recognizable value. Finding 7 in a connection's verify_result later shows that it was
        // taken over from the session.
        ss->verify_result = 7;
        ss->master_key_length = 48;
        std::memset(ss->master_key, 0x33, 48);
        return ss;
    }
    // Puts a session into the cache, which keeps its own reference.
    SSL_SESSION *cached(unsigned char id, unsigned id_len = 32) {
        SSL_SESSION *ss = session(id, id_len);
        EXPECT_EQ(SSL_CTX_cache_session(ctx_, ss), 1);
        // The caller's reference is dropped and the cache's remains, so the returned pointer is
        // good only while the session stays in the cache.
        SSL_SESSION_release(ss);
        return ss;
    }
    // A ClientHello offering the id (filled with `id`, or empty) and no
    // extensions.
    SSL_CLIENT_HELLO_RECORD hello(unsigned char id, unsigned id_len = 32) {
        SSL_CLIENT_HELLO_RECORD ch{};
        ch.legacy_session_id_len = id_len;
        std::memset(ch.legacy_session_id, id, id_len);
        // The record points into the fixture's array instead of owning its extensions. A second
        // hello therefore wipes what an earlier one refers to.
        ch.collected_extensions = exts_;
        std::memset(exts_, 0, sizeof exts_);
        return ch;
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    SSL_CONNECTION *sc_ = nullptr;
    SSL_RAW_EXTENSION exts_[EXT_IDX_COUNT]{};
};

// ---- New sessions ----

TEST_F(SessionRole, NewSessionPerVersion) {
    const struct {
        kvrl::ssl::Method method;
        int32_t version;
        bool ticket;
        unsigned id_len;
    } cases[] = {
        {kvrl::ssl::m_tls13_generic, TLS1_3_VERSION, false, 0},   // TLS 1.3 names sessions by tickets
        {kvrl::ssl::m_tls12_generic, TLS1_2_VERSION, false, 32},  // a random 32-byte id
        {kvrl::ssl::m_tls12_generic, TLS1_2_VERSION, true, 0},    // a ticket goes with an empty id
        {kvrl::ssl::m_dtls12_generic, DTLS1_2_VERSION, false, 32},
    };
    for (const auto &c : cases) {
        open(c.method, c.version);
        ASSERT_EQ(SSL_set_session_id_context(s_, reinterpret_cast<const unsigned char *>("app"), 3), 1);
        // 77 is set on the context so that the session's lifetime can be told from a built-in
        // default.
        SSL_CTX_store_session_timeout(ctx_, 77);
        sc_->extension_state.ticket_expected = c.ticket ? 1 : 0;
        // Marks extended master secret as used on the connection; the new session must carry that
        // over into its own flags.
        sc_->tls_state.state_flags |= S3FLAG_EMS_USED;
        // The second argument asks for a session id. Whether one is made still depends on the
        // version and on the expected ticket, as the table shows.
        ASSERT_EQ(ssl_get_new_session(sc_, 1), 1) << c.version;
        const SSL_SESSION *ss = sc_->session;
        ASSERT_NE(ss, nullptr);
        EXPECT_EQ(ss->session_id_length, c.id_len) << c.version;
        EXPECT_EQ(ss->ssl_version, c.version);
        EXPECT_EQ(ss->verify_result, 0);
        EXPECT_EQ(SSL_SESSION_read_timeout(ss), 77);
        EXPECT_EQ(ss->session_id_context_length, 3u);
        EXPECT_EQ(std::memcmp(ss->session_id_context, "app", 3), 0);
        EXPECT_NE(ss->flags & kvrl::ssl::session_flag_extms, 0u);
        EXPECT_EQ(take_reason(), kNone);
    }
    // Two fresh ids differ, and without the flag there is none.
    open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
    ASSERT_EQ(ssl_get_new_session(sc_, 1), 1);
    // The id is copied out because the next call replaces the connection's session, and with it
    // the bytes being compared.
    std::vector<unsigned char> first(sc_->session->session_id, sc_->session->session_id + 32);
    ASSERT_EQ(ssl_get_new_session(sc_, 1), 1);
    EXPECT_NE(std::memcmp(first.data(), sc_->session->session_id, 32), 0);
    ASSERT_EQ(ssl_get_new_session(sc_, 0), 1);
    EXPECT_EQ(sc_->session->session_id_length, 0u);
    // The connection was opened anew after the loop and has no extended master secret flag, so the
    // session must not claim one.
    EXPECT_EQ(sc_->session->flags & kvrl::ssl::session_flag_extms, 0u);
    // A context without a default lifetime takes the method's.
    SSL_CTX_store_session_timeout(ctx_, 0);
    ASSERT_EQ(ssl_get_new_session(sc_, 0), 1);
    // Compares the field itself, since the method's default is in the same clock units;
    // SSL_SESSION_read_timeout would give seconds.
    EXPECT_EQ(sc_->session->timeout, sc_->base.method->default_timeout());
}

TEST_F(SessionRole, GeneratorAnswers) {
    GeneratorPlan plan;
    g_plan = &plan;
    const struct {
        const char *what;
        int result;
        unsigned len;
        unsigned char fill;
        int ok;
        Reason reason;
    } cases[] = {
        {"short id", 1, 5, 0xAB, 1, kNone},
        {"refused", 0, 32, 0xAB, 0, ssl_reason(SSL_R_SSL_SESSION_ID_CALLBACK_FAILED)},
        {"empty id", 1, 0, 0xAB, 0, ssl_reason(SSL_R_SSL_SESSION_ID_HAS_BAD_LENGTH)},
        {"longer than offered", 1, 33, 0xAB, 0, ssl_reason(SSL_R_SSL_SESSION_ID_HAS_BAD_LENGTH)},
        {"cached id", 1, 32, 0x77, 0, ssl_reason(SSL_R_SSL_SESSION_ID_CONFLICT)},
    };
    for (const auto &c : cases) {
        open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
        // Only the last case collides with this entry: its generator answers 32 bytes of 0x77,
        // while the others fill with 0xAB.
        cached(0x77);
        // The connection already exists and has no generator of its own. The single call counted
        // below shows that it falls back to the one its context holds by then.
        ASSERT_EQ(SSL_CTX_set_session_id_generator(ctx_, plan_generator), 1);
        // Also sets the call count back to 0 for this case.
        plan = {c.result, c.len, c.fill, 0};
        EXPECT_EQ(ssl_get_new_session(sc_, 1), c.ok) << c.what;
        // One call even for the colliding id: an application's generator is not asked again,
        // unlike the default one, which draws anew.
        EXPECT_EQ(plan.calls, 1) << c.what;
        EXPECT_EQ(take_reason(), c.reason) << c.what;
        if (c.ok == 1) {
            EXPECT_EQ(sc_->session->session_id_length, c.len);
            EXPECT_EQ(sc_->session->session_id[0], c.fill);
        } else {
            EXPECT_EQ(sc_->session, nullptr) << c.what << ": nothing left installed";
        }
    }
    // The id is 32 bytes long from the start and keeps that length when the
    // generator refuses.
    open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_session_id_generator(ctx_, plan_generator), 1);
    // The generator writes 5 into the length and then refuses. The session must still say 32, so
    // the reported length may be taken over only after a success.
    plan = {0, 5, 0xAB, 0};
    SSL_SESSION *refused = SSL_SESSION_create();
    EXPECT_EQ(ssl_generate_session_id(sc_, refused), 0);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_SSL_SESSION_ID_CALLBACK_FAILED));
    EXPECT_EQ(refused->session_id_length, 32u);
    SSL_SESSION_release(refused);
    // The connection's own generator comes before the context's.
    open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_session_id_generator(ctx_, plan_generator), 1);
    ASSERT_EQ(SSL_set_session_id_generator(s_,
                                           [](SSL *, unsigned char *id, unsigned int *len) {
                                               std::memset(id, 0x5C, *len);
                                               return 1;
                                           }),
              1);
    // Resets the count, so that 0 calls below proves the context's generator was passed over.
    plan = {};
    ASSERT_EQ(ssl_get_new_session(sc_, 1), 1);
    EXPECT_EQ(plan.calls, 0);
    // Checks the last of the 32 bytes, which shows that the full id length was offered to the
    // generator.
    EXPECT_EQ(sc_->session->session_id[31], 0x5C);
}

TEST_F(SessionRole, UnknownVersionGetsNoId) {
    // open stores 0x0300, the number of SSL 3.0, in a connection made with the TLS 1.2 method.
    // Asking for an id must then fail with an error rather than guess a length.
    open(kvrl::ssl::m_tls12_generic, 0x0300);
    EXPECT_EQ(ssl_get_new_session(sc_, 1), 0);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_UNSUPPORTED_SSL_VERSION));
}

// A connection made while another task installs the context's generator
// copies it under the context's lock: it gets the one before or the one
// after, and ThreadSanitizer sees the two tasks ordered.
using SessionIdGeneratorConcurrency = SessionRole;

// Is not run; the test needs a second address to alternate with plan_generator.
int other_generator(SSL *, unsigned char *, unsigned int *) { return 0; }

TEST_F(SessionIdGeneratorConcurrency, NewConnectionsCopyTheContextsGeneratorUnderItsLock) {
    open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
    constexpr int kRounds = 200;
    // The workers just count, and the expectations are checked once after at_once has returned.
    std::atomic<int> failed{0}, wrong{0};
    kvrl_test::at_once(3, [&](int t) {
        kvrl_test::Task task(opener_);
        if (!task.ok()) {
            ++failed;
            return;
        }
        for (int i = 0; i < kRounds; ++i) {
            // Worker 0 keeps swapping the context's generator while workers 1 and 2 create
            // connections, 200 rounds each.
            if (t == 0) {
                if (SSL_CTX_set_session_id_generator(ctx_, i % 2 == 0 ? plan_generator : other_generator) != 1) {
                    ++failed;
                }
                continue;
            }
            SSL *s = SSL_new(ctx_);
            if (s == nullptr) {
                ++failed;
                continue;
            }
            // Reads the connection's own copy. Null is allowed too, since a connection may be made
            // before the first install; any other address would mean a damaged copy.
            const SSL_SESSION_ID_GENERATOR_CB cb = ssl_test::conn(s)->generate_session_id_cb;
            if (cb != nullptr && cb != plan_generator && cb != other_generator) {
                ++wrong;
            }
            SSL_release(s);
        }
    });
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, wrong.load());
}

// The default generator draws again on a collision, ten times at most.
TEST_F(SessionRole, DefaultGeneratorGivesUpOnAFullIdSpace) {
    open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
    unsigned char id = 0;
    // A one-byte id has just 256 possible values, few enough to fill the whole id space in the
    // loop below.
    unsigned int len = 1;
    EXPECT_EQ(kvrl::ssl::ssl_default_session_id_generator(s_, &id, &len), 1);
    for (int b = 0; b < 256; ++b) {
        cached(static_cast<unsigned char>(b), 1);
    }
    // With the values 0 to 255 all cached, each draw collides and the generator has to stop with 0
    // instead of looping on.
    EXPECT_EQ(kvrl::ssl::ssl_default_session_id_generator(s_, &id, &len), 0);
}

// ---- The session id calls ----

TEST_F(SessionRole, IdContextLimits) {
    open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
    // One byte more than the longest id context allowed, so the same buffer serves both the
    // accepted 32 and the refused 33.
    unsigned char bytes[33];
    std::memset(bytes, 0x42, sizeof bytes);
    EXPECT_EQ(SSL_set_session_id_context(s_, bytes, 32), 1);
    EXPECT_EQ(sc_->session_id_context_length, 32u);
    EXPECT_EQ(SSL_set_session_id_context(s_, bytes, 33), 0);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_SSL_SESSION_ID_CONTEXT_TOO_LONG));
    EXPECT_EQ(sc_->session_id_context_length, 32u) << "a refused context changes nothing";
    EXPECT_EQ(SSL_CTX_set_session_id_context(ctx_, bytes, 33), 0);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_SSL_SESSION_ID_CONTEXT_TOO_LONG));
    EXPECT_EQ(SSL_CTX_set_session_id_context(ctx_, bytes, 0), 1);
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(SSL_set_session_id_context(listener.get(), bytes, 1), 0);
}

TEST_F(SessionRole, IdInCacheMatchesVersionAndBytes) {
    open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
    cached(0x11);
    unsigned char id[33];
    std::memset(id, 0x11, sizeof id);
    EXPECT_EQ(SSL_session_id_in_cache(s_, id, 32), 1);
    // The first 31 bytes agree with the cached id, so a lookup that compared a prefix would
    // wrongly match.
    EXPECT_EQ(SSL_session_id_in_cache(s_, id, 31), 0);
    // 33 bytes are more than a session id can hold; the answer must be a plain no.
    EXPECT_EQ(SSL_session_id_in_cache(s_, id, 33), 0);
    // Changing the connection's version alone hides the session, because the version is part of
    // what the lookup compares.
    sc_->version = TLS1_1_VERSION;
    EXPECT_EQ(SSL_session_id_in_cache(s_, id, 32), 0) << "another version's session";
    EXPECT_EQ(SSL_CTX_get_session_table(ctx_), ctx_->sessions);
}

TEST_F(SessionRole, CopySessionIdSharesSessionCertificatesAndContext) {
    open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
    SSL *other = SSL_new(ctx_);
    ASSERT_NE(other, nullptr);
    SSL_CONNECTION *oc = ssl_test::conn(other);
    ASSERT_EQ(SSL_set_session_id_context(s_, reinterpret_cast<const unsigned char *>("ctx"), 3), 1);
    SSL_SESSION *ss = session(0x21);
    ASSERT_EQ(SSL_install_session(s_, ss), 1);
    // The connection has taken a reference of its own, so the session stays alive and ss can still
    // be compared below.
    SSL_SESSION_release(ss);
    EXPECT_EQ(SSL_copy_session_id(other, s_), 1);
    EXPECT_EQ(oc->session, ss);
    // The certificate settings are shared by address, not duplicated.
    EXPECT_EQ(oc->cert, sc_->cert);
    EXPECT_EQ(oc->session_id_context_length, 3u);
    EXPECT_EQ(oc->verify_result, 7);
    SSL_release(other);

    ssl_test::FakeObject quic(SSL_KIND_QUIC_CONNECTION);
    EXPECT_EQ(SSL_copy_session_id(quic.get(), s_), 0);
    EXPECT_EQ(SSL_copy_session_id(s_, quic.get()), 0);
    // Connections with different key-slot counts cannot share certificates.
    SSL *third = SSL_new(ctx_);
    ASSERT_NE(third, nullptr);
    ssl_test::conn(third)->key_slot_count += 1;
    EXPECT_EQ(SSL_copy_session_id(third, s_), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT}));
    // Puts the true count back, so that the connection is released in the state it was built in.
    ssl_test::conn(third)->key_slot_count -= 1;
    SSL_release(third);
}

// ---- The server's choice from the cache ----

TEST_F(SessionRole, PrevSessionFromTheCache) {
    const auto id_ctx = reinterpret_cast<const unsigned char *>("srv");
    struct Case {
        const char *what;
        unsigned char offered;  // id bytes in the ClientHello (0: none)
        // Runs after the session is cached and before the lookup, to break one condition. It is a
        // plain function pointer, so the lambdas in the table cannot capture anything.
        void (*alter)(SSL_SESSION *ss, SSL_CONNECTION *sc);
        // 1 means resumed and 0 means no session to resume, with no error queued. -1 is a failure
        // that comes with a reason.
        int result;
        Reason reason;
        // The statistic that must rise by exactly one; null where the case checks none.
        int32_t SSL_CTX::*counter;
    };
    const Case cases[] = {
        {"hit", 0x44, nullptr, 1, kNone, &SSL_CTX::stat_hit},
        {"miss", 0x45, nullptr, 0, kNone, &SSL_CTX::stat_miss},
        {"no id offered", 0, nullptr, 0, kNone, nullptr},
        {"expired", 0x44,
         [](SSL_SESSION *ss, SSL_CONNECTION *) {
             ss->time = 0;
             ss->timeout = 1;
             // Expiry is kept as a separate value, so after direct writes to time and timeout it
             // has to be computed again or the session would still count as valid.
             kvrl::ssl::ssl_session_compute_expiry(ss);
         },
         0, kNone, &SSL_CTX::stat_timeout},
        {"other id context", 0x44, [](SSL_SESSION *ss, SSL_CONNECTION *) { ss->session_id_context[0] ^= 1; }, 0, kNone,
         nullptr},
        {"peer verified without an id context", 0x44,
         [](SSL_SESSION *ss, SSL_CONNECTION *sc) {
             sc->verify_mode = SSL_VERIFY_PEER;
             // With both id contexts empty the two compare as equal. The lookup thus gets past the
             // context comparison and reaches the rule that verifying peers requires an id
             // context.
             sc->session_id_context_length = 0;
             ss->session_id_context_length = 0;
         },
         -1, ssl_reason(SSL_R_SESSION_ID_CONTEXT_UNINITIALIZED), nullptr},
        {"session made with EMS, peer without", 0x44,
         [](SSL_SESSION *ss, SSL_CONNECTION *) { ss->flags |= kvrl::ssl::session_flag_extms; }, -1,
         ssl_reason(SSL_R_INCONSISTENT_EXTMS), nullptr},
        {"peer with EMS, session without", 0x44,
         [](SSL_SESSION *, SSL_CONNECTION *sc) { sc->tls_state.state_flags |= S3FLAG_EMS_USED; }, 0, kNone, nullptr},
    };
    for (const Case &c : cases) {
        open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
        // Must come before cached, which copies this context into the session.
        ASSERT_EQ(SSL_set_session_id_context(s_, id_ctx, 3), 1);
        SSL_SESSION *ss = cached(0x44);
        if (c.alter != nullptr) {
            c.alter(ss, sc_);
        }
        const int32_t before = c.counter != nullptr ? ctx_->*c.counter : 0;
        // The cache holds an id of 0x44 bytes, so a case offering 0x45 misses. An offered value of
        // 0 becomes a hello with an empty id.
        SSL_CLIENT_HELLO_RECORD ch = hello(c.offered, c.offered != 0 ? 32 : 0);
        EXPECT_EQ(ssl_get_prev_session(sc_, &ch), c.result) << c.what;
        EXPECT_EQ(take_reason(), c.reason) << c.what;
        if (c.counter != nullptr) {
            EXPECT_EQ(ctx_->*c.counter, before + 1) << c.what;
        }
        if (c.result == 1) {
            EXPECT_EQ(sc_->session, ss);
            EXPECT_EQ(sc_->verify_result, 7);
            EXPECT_EQ(sc_->extension_state.ticket_expected, 0) << "a cached session needs no new ticket";
        } else {
            EXPECT_EQ(sc_->session, nullptr) << c.what;
        }
        // This check is tied to the label's text: renaming the case in the table would silently
        // skip it.
        if (std::strcmp(c.what, "expired") == 0) {
            EXPECT_EQ(KOVREL_lhash_count(ctx_->sessions), 0u) << "an expired session leaves the cache";
        }
    }
}

TEST_F(SessionRole, PrevSessionInTls13WithoutPskIsNotResumed) {
    open(kvrl::ssl::m_tls13_generic, TLS1_3_VERSION);
    SSL_SESSION *old = session(0x10);
    // The connection takes over the test's only reference, so the test doesn't release the session
    // itself.
    sc_->session = old;
    // The hello repeats the old session's id but has no extensions. TLS 1.3 resumes through a
    // pre-shared key, so the id alone must not bring the session back.
    SSL_CLIENT_HELLO_RECORD ch = hello(0x10);
    EXPECT_EQ(ssl_get_prev_session(sc_, &ch), 0);
    EXPECT_EQ(sc_->session, nullptr) << "the previous session is let go";
    EXPECT_EQ(sc_->extension_state.ticket_expected, 1);
}

// ---- Caching after a handshake ----

TEST_F(SessionRole, CachingDecisionTable) {
    using kvrl::ssl::Method;
    struct Case {
        const char *what;
        Method method;
        int32_t version;
        bool server;
        uint32_t mode;
        bool resumed;
        uint64_t options;
        bool remove_cb;
        bool verify_peer_no_ctx;
        bool empty_id;
        // The last two fields are the expected outcome: whether the session ends up in the
        // internal cache, and whether the new-session callback is told about it. The two are
        // independent, as the case without an internal store shows.
        bool cached;
        bool told;
    };
    constexpr uint32_t S = SSL_SESS_CACHE_SERVER, C = SSL_SESS_CACHE_CLIENT;
    // In TLS 1.2 a session is stored and reported when it is new, has an id and belongs to a side
    // named in the mode. In TLS 1.3 resumed connections count as well. A TLS 1.3 server reports by
    // default but stores only with a remove callback or stateful tickets.
    const Case cases[] = {
        {"TLS 1.2 server", kvrl::ssl::m_tls12_generic, TLS1_2_VERSION, true, S, false, 0, false, false, false, true,
         true},
        {"TLS 1.2 server, resumed", kvrl::ssl::m_tls12_generic, TLS1_2_VERSION, true, S, true, 0, false, false, false,
         false, false},
        {"TLS 1.2 server, no internal store", kvrl::ssl::m_tls12_generic, TLS1_2_VERSION, true,
         S | SSL_SESS_CACHE_NO_INTERNAL_STORE, false, 0, false, false, false, false, true},
        {"TLS 1.2 server, client-side cache only", kvrl::ssl::m_tls12_generic, TLS1_2_VERSION, true, C, false, 0, false,
         false, false, false, false},
        {"TLS 1.2 client, server-side cache only", kvrl::ssl::m_tls12_generic, TLS1_2_VERSION, false, S, false, 0,
         false, false, false, false, false},
        {"TLS 1.2 client", kvrl::ssl::m_tls12_generic, TLS1_2_VERSION, false, C, false, 0, false, false, false, true,
         true},
        {"verify peer without id context", kvrl::ssl::m_tls12_generic, TLS1_2_VERSION, true, S, false, 0, false, true,
         false, false, false},
        {"empty id", kvrl::ssl::m_tls12_generic, TLS1_2_VERSION, true, S, false, 0, false, false, true, false, false},
        {"TLS 1.3 server, defaults", kvrl::ssl::m_tls13_generic, TLS1_3_VERSION, true, S, false, 0, false, false, false,
         false, true},
        {"TLS 1.3 server, resumed", kvrl::ssl::m_tls13_generic, TLS1_3_VERSION, true, S, true, 0, false, false, false,
         false, true},
        {"TLS 1.3 server, remove callback", kvrl::ssl::m_tls13_generic, TLS1_3_VERSION, true, S, false, 0, true, false,
         false, true, true},
        {"TLS 1.3 server, stateful tickets", kvrl::ssl::m_tls13_generic, TLS1_3_VERSION, true, S, false,
         SSL_OPTION_NO_TICKET, false, false, false, true, true},
        {"TLS 1.3 client, resumed", kvrl::ssl::m_tls13_generic, TLS1_3_VERSION, false, C, true, 0, false, false, false,
         true, true},
    };
    for (const Case &c : cases) {
        open(c.method, c.version, c.server);
        NewSessionPlan plan;
        g_new = &plan;
        SSL_CTX_store_new_session_cb(ctx_, plan_new_session);
        if (c.remove_cb) {
            SSL_CTX_store_remove_session_cb(ctx_, removed);
        }
        ctx_->session_cache_mode = c.mode;
        sc_->session_reused = c.resumed ? 1 : 0;
        sc_->options = c.options;
        SSL_SESSION *ss = session(0x66, c.empty_id ? 0 : 32);
        if (c.verify_peer_no_ctx) {
            sc_->verify_mode = SSL_VERIFY_PEER;
        }
        // The id context is empty in every case, but only the one that also verifies the peer is
        // turned away. An empty context alone does not prevent caching.
        ss->session_id_context_length = 0;
        sc_->session = ss;
        ssl_cache_session_after_handshake(sc_, c.server ? S : C);
        EXPECT_EQ(KOVREL_lhash_count(ctx_->sessions), c.cached ? 1u : 0u) << c.what;
        EXPECT_EQ(plan.seen.size(), c.told ? 1u : 0u) << c.what;
        // One reference belongs to the connection and one more to the cache if it stored the
        // session. A count above that would mean the reference offered to the callback had leaked.
        EXPECT_EQ(ss->reference_count, 1 + (c.cached ? 1 : 0)) << c.what << ": the callback gave its reference back";
    }
}

TEST_F(SessionRole, NewSessionCallbackKeepsTheReferenceItAnswersFor) {
    open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
    NewSessionPlan plan;
    plan.keep = 1;
    g_new = &plan;
    SSL_CTX_store_new_session_cb(ctx_, plan_new_session);
    // Without the internal store the cache adds no reference, so the count of 2 below is the
    // connection's plus the one the callback kept.
    ctx_->session_cache_mode = SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL_STORE;
    SSL_SESSION *ss = session(0x67);
    sc_->session = ss;
    ssl_cache_session_after_handshake(sc_, SSL_SESS_CACHE_SERVER);
    ASSERT_EQ(plan.seen.size(), 1u);
    EXPECT_EQ(ss->reference_count, 2);
    // Gives back the reference the callback kept; the connection's own goes when the fixture
    // closes.
    SSL_SESSION_release(ss);
}

// Every 256th handshake of the side sweeps expired sessions, unless the
// mode says not to or the side does not cache.
TEST_F(SessionRole, PurgeEvery256thHandshake) {
    const struct {
        uint32_t mode;
        bool server;
        // Successful handshakes counted for the side. A sweep is due when the count modulo 256 is
        // 255: that holds for 255 and 511 (256 + 255), but not for 254 or 256.
        int32_t count;
        bool purged;
    } cases[] = {
        {SSL_SESS_CACHE_SERVER, true, 255, true},
        {SSL_SESS_CACHE_SERVER, true, 511, true},
        {SSL_SESS_CACHE_SERVER, true, 254, false},
        {SSL_SESS_CACHE_SERVER, true, 256, false},
        {SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR, true, 255, false},
        {SSL_SESS_CACHE_SERVER, false, 255, false},
        {SSL_SESS_CACHE_BOTH, false, 255, true},
    };
    for (const auto &c : cases) {
        open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION, c.server);
        ctx_->session_cache_mode = c.mode;
        SSL_SESSION *old = cached(0x01);
        old->time = 0;
        old->timeout = 1;
        // The cached session becomes expired only here, when its expiry is worked out again from
        // the changed fields.
        kvrl::ssl::ssl_session_compute_expiry(old);
        // The other side's counter stays 0, so a sweep that looked at the wrong one would not fire
        // and the case would fail.
        ctx_->stat_accept_good = c.server ? c.count : 0;
        ctx_->stat_connect_good = c.server ? 0 : c.count;
        // The finished handshake resumed, so only the purge can act.
        sc_->session_reused = 1;
        sc_->session = session(0x02);
        ssl_cache_session_after_handshake(sc_, c.server ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_CLIENT);
        EXPECT_EQ(KOVREL_lhash_count(ctx_->sessions), c.purged ? 0u : 1u)
            << c.mode << " " << c.server << " " << c.count;
    }
}

}  // namespace
