// Contexts and connections under refused allocations: every refusal during
// creation gives null with an error, or a whole object, and leaves nothing
// behind (the leak checker of the sanitizer build sees what would be).
#include "ssl/ssl_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/crypto.h>
#include <kovrel/vossik.h>

#include <cstdlib>
#include <string>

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

// A context refused for want of memory while its provider-built tables of
// groups and signature algorithms are made says so in the TLS library's
// own terms too, not only in the words of the allocator.
TEST(SslAllocationFailure, ARefusedGroupOrSignatureTableNamesTheTlsLibrary) {
    kvrl_test::Opener o(false);
    o.run([&o] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(refusing_alloc, refusing_resize, refusing_release));
        const kvrl_tag_item tags[] = {{KVRL_TAG_END, 0}};
        ASSERT_EQ(0, o.iface()->vossik_init_task(o.iface(), tags));
        struct TaskEnd {
            KovrelIFace *iface;
            ~TaskEnd() { iface->vossik_cleanup_task(iface, nullptr); }
        } task_end{o.iface()};
        SSL_CTX_release(SSL_CTX_create(TLS_generic_method()));  // warms the caches
        bool met_a_table = false;
        for (int n = 1; n < 2000; ++n) {
            ERR_clear_all();
            g_refused = false;
            g_countdown = n;
            SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
            g_countdown = 0;
            bool tls_named = false;
            for (uint32_t c = ERR_take_oldest_code(); c != 0; c = ERR_take_oldest_code()) {
                tls_named =
                    tls_named || (ERR_CODE_LIB(c) == ERR_LIB_SSL &&
                                  ERR_CODE_REASON(c) == static_cast<int>(kvrl::ssl::kErrSslLib & ERR_REASON_MASK));
            }
            const bool in_table = g_refused_in.find("ssl/t1_groups") != std::string::npos ||
                                  g_refused_in.find("ssl/t1_sigalgs") != std::string::npos;
            if (ctx == nullptr && in_table) {
                met_a_table = true;
                EXPECT_TRUE(tls_named) << "refusal " << n << " in " << g_refused_in;
            }
            SSL_CTX_release(ctx);
            if (!g_refused) {
                break;
            }
        }
        EXPECT_TRUE(met_a_table);
        ERR_clear_all();
    });
}

// A QUIC client context whose token store cannot be made is refused
// without a reason of the TLS library's own: the store's allocation is
// what failed.
TEST(SslAllocationFailure, ARefusedTokenStoreAddsNoReason) {
    kvrl_test::Opener o(false);
    o.run([&o] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(refusing_alloc, refusing_resize, refusing_release));
        const kvrl_tag_item tags[] = {{KVRL_TAG_END, 0}};
        ASSERT_EQ(0, o.iface()->vossik_init_task(o.iface(), tags));
        struct TaskEnd {
            KovrelIFace *iface;
            ~TaskEnd() { iface->vossik_cleanup_task(iface, nullptr); }
        } task_end{o.iface()};
        SSL_CTX_release(SSL_CTX_create(KVRL_QUIC_method_client()));  // warms the caches
        bool met_the_store = false;
        for (int n = 1; n < 2000; ++n) {
            ERR_clear_all();
            g_refused = false;
            g_countdown = n;
            SSL_CTX *ctx = SSL_CTX_create(KVRL_QUIC_method_client());
            g_countdown = 0;
            if (ctx == nullptr && g_refused_in.find("quic_token_store") != std::string::npos) {
                met_the_store = true;
                for (uint32_t c = ERR_take_oldest_code(); c != 0; c = ERR_take_oldest_code()) {
                    EXPECT_NE(ERR_CODE_LIB(c), ERR_LIB_SSL) << "refusal " << n << ": reason " << ERR_CODE_REASON(c);
                }
            }
            SSL_CTX_release(ctx);
            if (!g_refused) {
                break;
            }
        }
        EXPECT_TRUE(met_the_store);
        ERR_clear_all();
    });
}

}  // namespace
