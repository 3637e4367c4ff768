// Contexts and connections under refused allocations: every refusal during
// creation gives null with an error, or a whole object, and leaves nothing
// behind (the leak checker of the sanitizer build sees what would be); a
// key-log line whose buffer is refused fails the step that asked for it.
#include "ssl/ssl_kex.h"
#include "ssl/ssl_local.h"
#include "ssl/statem/statem_local.h"
#include "ssl/ssl_methods.h"
#include "ssl/statem/statem_srvr_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/crypto.h>
#include <kovrel/ssl_ech.h>
#include <kovrel/vossik.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The allocation that many requests from now is refused, once.
int g_countdown = 0;
bool g_refused = false;
std::string g_refused_in;  // source file of the refused request

bool refuse_now(const char *file) {
    if (g_countdown > 0 && --g_countdown == 0) {
        g_refused = true;
        g_refused_in = file != nullptr ? file : "";
        return true;
    }
    return false;
}
void *refusing_alloc(size_t n, const char *file, int) { return refuse_now(file) ? nullptr : std::malloc(n); }
void *refusing_resize(void *p, size_t n, const char *file, int) {
    return refuse_now(file) ? nullptr : std::realloc(p, n);
}
void refusing_release(void *p, const char *, int) { std::free(p); }

// Runs make with the n-th allocation refused, for n = 1, 2, ... until a
// run meets no refusal; each result is checked and released.  Answers the
// number of runs.
template <class Make, class Release>
int sweep(Make make, Release release) {
    int n = 1;
    for (; n < 2000; ++n) {
        ERR_clear_all();
        g_refused = false;
        g_countdown = n;
        auto *obj = make();
        g_countdown = 0;
        if (obj == nullptr) {
            EXPECT_TRUE(g_refused) << "failed without a refusal at " << n;
            EXPECT_NE(ERR_peek_oldest_code(), 0u) << "failed without an error at " << n;
        }
        release(obj);
        if (!g_refused) {
            EXPECT_NE(obj, nullptr);
            break;
        }
    }
    ERR_clear_all();
    return n;
}

TEST(SslAllocationFailure, CreationFailsWholeOrNotAtAll) {
    kvrl_test::Opener o(false);
    o.run([&o] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(refusing_alloc, refusing_resize, refusing_release));
        int32_t errnum = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)}, {KVRL_TAG_END, 0}};
        ASSERT_EQ(0, o.iface()->vossik_init_task(o.iface(), tags));
        struct TaskEnd {
            KovrelIFace *iface;
            ~TaskEnd() { iface->vossik_cleanup_task(iface, nullptr); }
        } task_end{o.iface()};

        // A first context warms the library's caches (start-up, fetches), so
        // that the sweeps meet the context's own allocations.
        SSL_CTX *warm = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(warm, nullptr);

        const int ctx_runs = sweep([] { return SSL_CTX_create(DTLS_generic_method()); }, SSL_CTX_release);
        EXPECT_GT(ctx_runs, 10);
        const int conn_runs = sweep([warm] { return SSL_new(warm); }, SSL_release);
        EXPECT_GT(conn_runs, 5);
        // Every connection given back: only the context's own reference.
        EXPECT_EQ(warm->references, 1);
        SSL_CTX_release(warm);
    });
}

// Runs body in an opener of its own whose allocations go through the
// refusing hooks, inside a task of that opener.
template <class Body>
void in_refusing_opener(Body body) {
    kvrl_test::Opener o(false);
    o.run([&o, &body] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(refusing_alloc, refusing_resize, refusing_release));
        const kvrl_tag_item tags[] = {{KVRL_TAG_END, 0}};
        ASSERT_EQ(0, o.iface()->vossik_init_task(o.iface(), tags));
        struct TaskEnd {
            KovrelIFace *iface;
            ~TaskEnd() { iface->vossik_cleanup_task(iface, nullptr); }
        } task_end{o.iface()};
        body();
    });
}

// Makes contexts of method m with the n-th allocation refused, for n = 1,
// 2, ... until a run meets no refusal, in an opener of its own; each
// refused creation is handed to check with the refusal's number and the
// error codes it left.
template <class Check>
void sweep_contexts(const SSL_PROTOCOL_METHOD *(*m)(), Check check) {
    in_refusing_opener([m, &check] {
        SSL_CTX_release(SSL_CTX_create(m()));  // warms the caches
        for (int n = 1; n < 2000; ++n) {
            ERR_clear_all();
            g_refused = false;
            g_countdown = n;
            SSL_CTX *ctx = SSL_CTX_create(m());
            g_countdown = 0;
            std::vector<uint32_t> codes;
            for (uint32_t c = ERR_take_oldest_code(); c != 0; c = ERR_take_oldest_code()) {
                codes.push_back(c);
            }
            if (ctx == nullptr) {
                check(n, codes);
            }
            SSL_CTX_release(ctx);
            if (!g_refused) {
                break;
            }
        }
        ERR_clear_all();
    });
}

// A context refused for want of memory while its provider-built tables of
// groups and signature algorithms are made says so in the TLS library's
// own terms too, not only in the words of the allocator.
TEST(SslAllocationFailure, ARefusedGroupOrSignatureTableNamesTheTlsLibrary) {
    bool met_a_table = false;
    sweep_contexts(TLS_generic_method, [&met_a_table](int n, const std::vector<uint32_t> &codes) {
        if (g_refused_in.find("ssl/t1_groups") == std::string::npos &&
            g_refused_in.find("ssl/t1_sigalgs") == std::string::npos) {
            return;
        }
        met_a_table = true;
        bool tls_named = false;
        for (const uint32_t c : codes) {
            tls_named = tls_named || (ERR_CODE_LIB(c) == ERR_LIB_SSL &&
                                      ERR_CODE_REASON(c) == static_cast<int>(kvrl::ssl::kErrSslLib & ERR_REASON_MASK));
        }
        EXPECT_TRUE(tls_named) << "refusal " << n << " in " << g_refused_in;
    });
    EXPECT_TRUE(met_a_table);
}

// A QUIC client context whose token store cannot be made is refused
// without a reason of the TLS library's own: the store's allocation is
// what failed.
TEST(SslAllocationFailure, ARefusedTokenStoreAddsNoReason) {
    bool met_the_store = false;
    sweep_contexts(KVRL_QUIC_method_client, [&met_the_store](int n, const std::vector<uint32_t> &codes) {
        if (g_refused_in.find("quic_token_store") == std::string::npos) {
            return;
        }
        met_the_store = true;
        for (const uint32_t c : codes) {
            EXPECT_NE(ERR_CODE_LIB(c), ERR_LIB_SSL) << "refusal " << n << ": reason " << ERR_CODE_REASON(c);
        }
    });
    EXPECT_TRUE(met_the_store);
}

// An ECH name setter whose copy of the inner name is refused leaves the
// connection with no server name, not the one it had: the old name is
// let go before the copy is made.
TEST(SslAllocationFailure, RefusedEchInnerNameLeavesNone) {
    in_refusing_opener([] {
        SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx, nullptr);
        SSL *s = SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(1, SSL_ech_set1_server_names(s, "old.example", "outer.example", 0));
        auto *sc = reinterpret_cast<SSL_CONNECTION *>(s);
        g_refused = false;
        g_countdown = 1;
        EXPECT_EQ(0, SSL_ech_set1_server_names(s, "inner.example", "outer.example", 0));
        g_countdown = 0;
        EXPECT_TRUE(g_refused);
        EXPECT_EQ(nullptr, sc->extension_state.hostname);
        ERR_clear_all();
        SSL_release(s);
        SSL_CTX_release(ctx);
    });
}

// A handshake set-up whose transcript cannot be started fails with the
// reason the transcript gave, reported once: no second "internal error"
// follows it.
TEST(SslAllocationFailure, ARefusedTranscriptAtSetUpIsReportedOnce) {
    in_refusing_opener([] {
        SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx, nullptr);
        SSL *s = SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        ssl_test::give_memory_bio(s);
        auto *sc = reinterpret_cast<SSL_CONNECTION *>(s);
        sc->server = 0;
        ASSERT_EQ(1, tls_setup_handshake(sc));  // the ECH state is made
        bool met_a_refusal = false;
        for (int n = 1; n < 50; ++n) {
            ERR_clear_all();
            g_refused = false;
            g_countdown = n;
            const int r = tls_setup_handshake(sc);
            g_countdown = 0;
            if (!g_refused) {
                EXPECT_EQ(1, r);
                break;
            }
            met_a_refusal = true;
            EXPECT_EQ(0, r) << "refusal " << n << " in " << g_refused_in;
            std::vector<uint32_t> ssl_codes;
            for (uint32_t c = ERR_take_oldest_code(); c != 0; c = ERR_take_oldest_code()) {
                if (ERR_CODE_LIB(c) == ERR_LIB_SSL) {
                    ssl_codes.push_back(c);
                }
            }
            ASSERT_EQ(1u, ssl_codes.size()) << "refusal " << n << " in " << g_refused_in;
            EXPECT_NE(ERR_R_INTERNAL_ERROR, ERR_CODE_REASON(ssl_codes[0]));
        }
        EXPECT_TRUE(met_a_refusal);
        ERR_clear_all();
        SSL_release(s);
        SSL_CTX_release(ctx);
    });
}

// A NewSessionTicket refused an allocation: the TLS 1.3 session copy and
// the ticket's MAC context name the TLS library (its common reason), the
// other refusals whatever their step says; every refusal ends the step
// with an error, none with a ticket.
TEST(SslAllocationFailure, RefusedTicketStepsAndTheirReasons) {
    in_refusing_opener([] {
        SSL_CTX *ctx = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(ctx, nullptr);
        bool met_copy = false, met_mac = false;
        for (int n = 1; n < 400; ++n) {
            SSL *s = SSL_new(ctx);
            ASSERT_NE(s, nullptr);
            ssl_test::give_memory_bio(s);
            auto *sc = reinterpret_cast<SSL_CONNECTION *>(s);
            sc->server = 1;
            sc->base.method = ssl_test::method(kvrl::ssl::m_tls13_server);
            sc->version = TLS1_3_VERSION;
            sc->session = SSL_SESSION_create();
            ASSERT_NE(sc->session, nullptr);
            sc->session->ssl_version = TLS1_3_VERSION;
            sc->session->cipher = ssl3_cipher_by_id(0x03001301);
            sc->session->cipher_code = 0x03001301;
            sc->session->timeout = 7200ull * kvrl::ssl::ns_per_second;
            sc->tls_state.new_suite = sc->session->cipher;
            sc->sent_tickets = 1;  // a second ticket: the session is copied first
            BUF_MEM *buf = BUF_MEM_create();
            KVRL_PKT_WRITER w{};
            ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w, buf));
            ERR_clear_all();
            g_refused = false;
            g_countdown = n;
            const STATEM_CONSTRUCT_RESULT r = tls_construct_new_session_ticket(sc, &w);
            g_countdown = 0;
            const bool refused = g_refused;
            const char *func = nullptr;
            const uint32_t code = ERR_peek_newest_func(&func);
            kvrl_pkt_writer_discard(&w);
            BUF_MEM_release(buf);
            SSL_release(s);
            if (!refused) {
                EXPECT_EQ(CONSTRUCT_SUCCESS, r);
                break;
            }
            // A refusal the step could live without (a cache entry) may
            // still leave a ticket.
            if (r == CONSTRUCT_SUCCESS) {
                ERR_clear_all();
                continue;
            }
            EXPECT_EQ(CONSTRUCT_ERROR, r) << "refusal " << n << " in " << g_refused_in;
            EXPECT_NE(0u, code) << "refusal " << n << " in " << g_refused_in;
            const bool ssl_lib = ERR_CODE_LIB(code) == ERR_LIB_SSL &&
                                 ERR_CODE_REASON(code) == static_cast<int>(kvrl::ssl::kErrSslLib & ERR_REASON_MASK);
            const std::string f = func != nullptr ? func : "";
            if (g_refused_in.find("ssl/ssl_sess.cpp") != std::string::npos && f == "tls_construct_new_session_ticket") {
                met_copy = true;
                EXPECT_TRUE(ssl_lib) << "refusal " << n << ": reason " << ERR_CODE_REASON(code);
            }
            if (g_refused_in.find("crypto/evp/mac.cpp") != std::string::npos) {
                met_mac = true;
                EXPECT_EQ("construct_stateless_ticket", f);
                EXPECT_TRUE(ssl_lib) << "refusal " << n << ": reason " << ERR_CODE_REASON(code);
            }
            ERR_clear_all();
        }
        EXPECT_TRUE(met_copy);
        EXPECT_TRUE(met_mac);
        SSL_CTX_release(ctx);
    });
}

std::vector<std::string> g_key_log;
void keep_key_log_line(const SSL *, const char *line) { g_key_log.emplace_back(line); }

// A key-log line is formatted into a buffer of its own: without a callback
// nothing is allocated (and so nothing can fail); with one, a refused
// buffer fails the step that asked for the line with internal_error and
// "CRYPTO lib", and no line is delivered.
TEST(SslAllocationFailure, KeyLogLineBuffer) {
    in_refusing_opener([] {
        SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx, nullptr);
        SSL *s = SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        // The failure sends its alert, which needs somewhere to go.
        ssl_test::give_memory_bio(s);
        SSL_CONNECTION *sc = ssl_test::conn(s);
        const unsigned char secret[48] = {0xAB};

        g_refused = false;
        g_countdown = 1;
        EXPECT_EQ(1, ssl_log_labelled_secret(sc, "CLIENT_RANDOM", secret, sizeof secret));
        EXPECT_FALSE(g_refused) << "formatted without a callback";
        g_countdown = 0;

        SSL_CTX_set_key_log_callback(ctx, keep_key_log_line);
        g_key_log.clear();
        ERR_clear_all();
        g_refused = false;
        g_countdown = 1;
        EXPECT_EQ(0, ssl_log_labelled_secret(sc, "CLIENT_RANDOM", secret, sizeof secret));
        g_countdown = 0;
        EXPECT_TRUE(g_refused);
        EXPECT_TRUE(g_key_log.empty());
        // After the allocator's own report.
        const uint32_t last = ERR_peek_newest_code();
        EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(last));
        EXPECT_EQ(ERR_R_CRYPTO_LIB, ERR_CODE_REASON(last));
        EXPECT_EQ(80, sc->kex.fatal_alert);
        ERR_clear_all();
        SSL_release(s);
        SSL_CTX_release(ctx);
    });
}

}  // namespace
