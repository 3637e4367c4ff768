// Library contexts: the set-up of a context's objects and what a failure
// part of the way leaves, the object indexes, the opener's global default
// and a task's own default, and a context freed while other tasks use it
// as their default.
#include "test/crypto/provider/provider_support.h"
#include "test/support/task.h"

#include <kovrel/provider.h>

#include "internal/conf.h"
#include "internal/lib_ctx.h"
#include "internal/prov_common.h"
#include "internal/provider.h"
#include "internal/rand.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace {

using Context = kvrl_test::OpenerTest;

// An allocator that fails the n-th allocation once armed and keeps the
// blocks it gave out, so that a test sees what a failure left behind.
struct Allocations {
    std::unordered_set<void *> live;
    long fail_at = -1;  // counts down; the allocation that finds 0 fails
};
Allocations g_alloc;

void *counting_alloc(size_t n, const char *, int) {
    if (g_alloc.fail_at >= 0 && g_alloc.fail_at-- == 0) {
        return nullptr;
    }
    void *p = std::malloc(n);
    g_alloc.live.insert(p);
    return p;
}
void *counting_resize(void *p, size_t n, const char *, int) {
    if (g_alloc.fail_at >= 0 && g_alloc.fail_at-- == 0) {
        return nullptr;
    }
    g_alloc.live.erase(p);
    void *q = std::realloc(p, n);
    g_alloc.live.insert(q);
    return q;
}
void counting_release(void *p, const char *, int) {
    g_alloc.live.erase(p);
    std::free(p);
}

bool all_zero(const KVRL_LIB_CTX &ctx) {
    const auto *b = reinterpret_cast<const unsigned char *>(&ctx);
    for (size_t i = 0; i < sizeof ctx; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

// Every allocation of the set-up may fail: each failure leaves a zeroed
// record and nothing allocated, until the set-up gets all it needs.
TEST(ContextSetUp, AFailureAtAnyStepLeavesNothingBehind) {
    kvrl_test::Opener opener(false);
    opener.run([] {
        ASSERT_TRUE(CRYPTO_mem_set_hooks(counting_alloc, counting_resize, counting_release));
        ERR_place_mark();
        ERR_clear_all();
        KVRL_LIB_CTX_free(KVRL_LIB_CTX_new());  // what a first context sets up once
        ERR_clear_all();
        const size_t baseline = g_alloc.live.size();
        int failures = 0;
        for (long n = 0;; ++n) {
            KVRL_LIB_CTX ctx{};
            g_alloc.fail_at = n;
            const int ok = kvrl_lib_ctx_setup(&ctx);
            g_alloc.fail_at = -1;
            if (ok) {
                kvrl_lib_ctx_teardown(&ctx);
                kvrl_ex_data_cleanup_context(&ctx);
                CRYPTO_lock_destroy(ctx.lock);
                break;
            }
            ++failures;
            EXPECT_TRUE(all_zero(ctx)) << "failing allocation " << n;
            ERR_clear_all();
            EXPECT_EQ(baseline, g_alloc.live.size()) << "failing allocation " << n;
        }
        EXPECT_GT(failures, 10);
        ERR_clear_all();
        EXPECT_EQ(baseline, g_alloc.live.size());
        // The same through KVRL_LIB_CTX_new, whose record is one more block.
        for (long n = 0;; ++n) {
            g_alloc.fail_at = n;
            KVRL_LIB_CTX *c = KVRL_LIB_CTX_new();
            g_alloc.fail_at = -1;
            ERR_clear_all();
            if (c != nullptr) {
                KVRL_LIB_CTX_free(c);
                break;
            }
            EXPECT_EQ(baseline, g_alloc.live.size()) << "failing allocation " << n;
        }
        EXPECT_EQ(baseline, g_alloc.live.size());
    });
}

TEST_F(Context, TheObjectIndexes) {
    KVRL_LIB_CTX *c = KVRL_LIB_CTX_new();
    ASSERT_NE(nullptr, c);
    for (int index : {0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 14, 15, 16, 17, 18, 20, 22}) {
        EXPECT_NE(nullptr, KVRL_LIB_CTX_get_data(c, index)) << index;
    }
    for (int index : {7, 8, 9, 13, 19, 24, 99, -1}) {
        EXPECT_EQ(nullptr, KVRL_LIB_CTX_get_data(c, index)) << index;
    }
    // The TLS configuration link of a context nothing configured.
    for (int index : {23}) {
        EXPECT_EQ(nullptr, KVRL_LIB_CTX_get_data(c, index)) << index;
    }
    // Index 21 is the address of the compression methods, inside the record.
    auto *field = static_cast<char *>(KVRL_LIB_CTX_get_data(c, KVRL_LIB_CTX_COMP_METHODS));
    EXPECT_TRUE(field >= reinterpret_cast<char *>(c) && field < reinterpret_cast<char *>(c + 1));
    EXPECT_EQ(nullptr, *reinterpret_cast<KOVREL_SK **>(field));
    // A null context is the current default's.
    EXPECT_EQ(KVRL_LIB_CTX_get_data(KVRL_LIB_CTX_get0_global_default(), 1), KVRL_LIB_CTX_get_data(nullptr, 1));
    KVRL_LIB_CTX_free(c);
}

// The random clean-up frees the global default's random data and clears
// its field; other contexts keep theirs.
TEST_F(Context, TheRandomCleanUpFreesTheGlobalDefaultsRandomData) {
    KVRL_LIB_CTX *global = KVRL_LIB_CTX_get0_global_default();
    ASSERT_NE(nullptr, global);
    KVRL_LIB_CTX *c = KVRL_LIB_CTX_new();
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, KVRL_LIB_CTX_get_data(global, KVRL_LIB_CTX_DRBG_INDEX));
    kvrl_rand_cleanup();
    EXPECT_EQ(nullptr, KVRL_LIB_CTX_get_data(global, KVRL_LIB_CTX_DRBG_INDEX));
    EXPECT_NE(nullptr, KVRL_LIB_CTX_get_data(c, KVRL_LIB_CTX_DRBG_INDEX));
    KVRL_LIB_CTX_free(c);
}

// A context holds at most one TLS configuration instance; either side
// can let go, and a context that goes takes its link with it.
TEST_F(Context, TheTlsConfigurationLink) {
    KVRL_LIB_CTX *c = KVRL_LIB_CTX_new();
    KVRL_LIB_CTX *other = KVRL_LIB_CTX_new();
    ASSERT_TRUE(c != nullptr && other != nullptr);
    CONF_IMODULE first{}, second{};
    EXPECT_EQ(0, kvrl_lib_ctx_link_ssl_conf_module(nullptr, &first));
    EXPECT_EQ(0, kvrl_lib_ctx_link_ssl_conf_module(c, nullptr));
    ASSERT_EQ(1, kvrl_lib_ctx_link_ssl_conf_module(c, &first));
    EXPECT_EQ(&first, KVRL_LIB_CTX_get_data(c, KVRL_LIB_CTX_SSL_CONF_IMODULE));
    EXPECT_EQ(c, first.libctx);
    EXPECT_EQ(0, kvrl_lib_ctx_link_ssl_conf_module(c, &second)) << "one link per context";
    EXPECT_EQ(nullptr, second.libctx);
    // Exactly one side is given.
    EXPECT_EQ(0, kvrl_lib_ctx_unlink_ssl_conf_module(c, &first));
    EXPECT_EQ(0, kvrl_lib_ctx_unlink_ssl_conf_module(nullptr, nullptr));
    // An instance that is not the context's link leaves the link alone.
    second.libctx = c;
    EXPECT_EQ(1, kvrl_lib_ctx_unlink_ssl_conf_module(nullptr, &second));
    EXPECT_EQ(nullptr, second.libctx);
    EXPECT_EQ(&first, KVRL_LIB_CTX_get_data(c, KVRL_LIB_CTX_SSL_CONF_IMODULE));
    EXPECT_EQ(1, kvrl_lib_ctx_unlink_ssl_conf_module(nullptr, &first));
    EXPECT_EQ(nullptr, first.libctx);
    EXPECT_EQ(nullptr, KVRL_LIB_CTX_get_data(c, KVRL_LIB_CTX_SSL_CONF_IMODULE));
    // From the context's side.
    ASSERT_EQ(1, kvrl_lib_ctx_link_ssl_conf_module(c, &second));
    EXPECT_EQ(1, kvrl_lib_ctx_unlink_ssl_conf_module(c, nullptr));
    EXPECT_EQ(nullptr, second.libctx);
    EXPECT_EQ(nullptr, KVRL_LIB_CTX_get_data(c, KVRL_LIB_CTX_SSL_CONF_IMODULE));
    // A context freed while linked clears the instance's back-link, so
    // that the instance's end does not reach into a freed record.
    ASSERT_EQ(1, kvrl_lib_ctx_link_ssl_conf_module(other, &first));
    KVRL_LIB_CTX_free(other);
    EXPECT_EQ(nullptr, first.libctx);
    EXPECT_EQ(1, kvrl_lib_ctx_unlink_ssl_conf_module(nullptr, &first));
    KVRL_LIB_CTX_free(c);
}

TEST_F(Context, ConfigurationDiagnosticsAndTheLock) {
    KVRL_LIB_CTX *c = KVRL_LIB_CTX_new();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, KVRL_LIB_CTX_get_conf_diagnostics(c));
    KVRL_LIB_CTX_set_conf_diagnostics(c, 1);
    EXPECT_EQ(1, KVRL_LIB_CTX_get_conf_diagnostics(c));
    EXPECT_EQ(0, KVRL_LIB_CTX_get_conf_diagnostics(nullptr));
    EXPECT_EQ(1, kvrl_lib_ctx_lock_exclusive(c));
    EXPECT_EQ(1, kvrl_lib_ctx_lock_release(c));
    EXPECT_EQ(1, kvrl_lib_ctx_lock_shared(nullptr));
    EXPECT_EQ(1, kvrl_lib_ctx_lock_release(nullptr));
    EXPECT_EQ(0, kvrl_lib_ctx_is_child_context(c));
    KVRL_LIB_CTX_free(c);
}

TEST_F(Context, TheGlobalDefaultAndATasksOwnDefault) {
    KVRL_LIB_CTX *global = KVRL_LIB_CTX_get0_global_default();
    ASSERT_NE(nullptr, global);
    EXPECT_EQ(global, KVRL_LIB_CTX_set0_default(nullptr)) << "a null context only asks";
    EXPECT_EQ(global, kvrl_lib_ctx_get_concrete(nullptr));
    EXPECT_STREQ("Global default library context", kvrl_lib_ctx_get_descriptor(nullptr));
    EXPECT_EQ(1, kvrl_lib_ctx_is_the_global_default(nullptr));

    KVRL_LIB_CTX *own = KVRL_LIB_CTX_new();
    ASSERT_NE(nullptr, own);
    EXPECT_STREQ("Non-default library context", kvrl_lib_ctx_get_descriptor(own));
    EXPECT_EQ(global, KVRL_LIB_CTX_set0_default(own));
    EXPECT_EQ(own, kvrl_lib_ctx_get_concrete(nullptr));
    EXPECT_EQ(1, kvrl_lib_ctx_is_current_default(own));
    EXPECT_EQ(0, kvrl_lib_ctx_is_current_default(global));
    EXPECT_STREQ("Thread-local default library context", kvrl_lib_ctx_get_descriptor(nullptr));
    EXPECT_STREQ("Thread-local default library context", kvrl_lib_ctx_get_descriptor(own));
    EXPECT_STREQ("Global default library context", kvrl_lib_ctx_get_descriptor(global));
    // Neither the global default nor the task's own is freed.
    KVRL_LIB_CTX_free(global);
    KVRL_LIB_CTX_free(own);
    EXPECT_NE(nullptr, KVRL_LIB_CTX_get_data(own, KVRL_LIB_CTX_PROVIDER_STORE_INDEX));
    // The global default as the task's default leaves it none of its own.
    EXPECT_EQ(own, KVRL_LIB_CTX_set0_default(global));
    EXPECT_EQ(global, kvrl_lib_ctx_get_concrete(nullptr));
    EXPECT_STREQ("Global default library context", kvrl_lib_ctx_get_descriptor(nullptr));
    KVRL_LIB_CTX_free(own);
}

// A provider whose teardown shows when its context went.
std::atomic<int> g_gone{0};
int gone_init(const KVRL_CORE_HANDLE *, const KVRL_DISPATCH *, const KVRL_DISPATCH **out, void **provctx) {
    static const KVRL_DISPATCH table[] = {
        {KVRL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(+[](void *) { ++g_gone; })}, {0, nullptr}};
    *out = table;
    *provctx = nullptr;
    return 1;
}

KVRL_LIB_CTX *context_with_a_probe() {
    KVRL_LIB_CTX *c = KVRL_LIB_CTX_new();
    EXPECT_NE(nullptr, c);
    EXPECT_EQ(1, KVRL_PROVIDER_add_builtin(c, "gone", gone_init));
    KVRL_PROVIDER *p = KVRL_PROVIDER_activate_by_name(c, "gone");
    EXPECT_NE(nullptr, p);
    kvrl_provider_free(p);  // the store's reference stays
    return c;
}

// Only the calling task's own default is kept from a free: a context that
// another task chose as its default goes at once, and that task's value of
// the key still names it until it chooses again.
TEST(ContextDefaultConcurrency, AContextAnotherTaskUsesGoesAtOnce) {
    kvrl_test::Opener o(false);
    KVRL_LIB_CTX *c = o.run(context_with_a_probe);
    g_gone = 0;
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    auto wait_for = [&](int s) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return stage >= s; });
    };
    auto reach = [&](int s) {
        std::lock_guard<std::mutex> l(m);
        stage = s;
        cv.notify_all();
    };
    std::thread other([&] {
        kvrl_test::Task task(o);
        ASSERT_TRUE(task.ok());
        KVRL_LIB_CTX *global = KVRL_LIB_CTX_set0_default(c);
        reach(1);
        wait_for(2);
        EXPECT_EQ(c, KVRL_LIB_CTX_set0_default(global));
    });
    wait_for(1);
    o.run([&] { KVRL_LIB_CTX_free(c); });
    EXPECT_EQ(1, g_gone.load());
    reach(2);
    other.join();
}

// A context that no task uses as its default goes at once.
TEST_F(Context, AContextNobodyUsesGoesAtOnce) {
    KVRL_LIB_CTX *c = context_with_a_probe();
    g_gone = 0;
    KVRL_LIB_CTX_free(c);
    EXPECT_EQ(1, g_gone.load());
    // Used and given up again by this task: the same.
    c = context_with_a_probe();
    KVRL_LIB_CTX *global = KVRL_LIB_CTX_set0_default(c);
    KVRL_LIB_CTX_set0_default(global);
    KVRL_LIB_CTX_free(c);
    EXPECT_EQ(2, g_gone.load());
}

// The legacy provider runs on a child context of the context that loaded
// it.
TEST_F(Context, TheLegacyProviderRunsOnAChildContext) {
    KVRL_LIB_CTX *c = KVRL_LIB_CTX_new();
    ASSERT_NE(nullptr, c);
    KVRL_PROVIDER *legacy = KVRL_PROVIDER_activate_by_name(c, "legacy");
    ASSERT_NE(nullptr, legacy);
    auto *pctx = static_cast<PROV_CTX *>(KVRL_PROVIDER_get0_provider_ctx(legacy));
    KVRL_LIB_CTX *child = kvrl_prov_ctx_get0_libctx(pctx);
    ASSERT_NE(nullptr, child);
    EXPECT_NE(c, child);
    EXPECT_EQ(1, kvrl_lib_ctx_is_child_context(child));
    EXPECT_EQ(0, kvrl_lib_ctx_is_child_context(c));
    EXPECT_EQ(1, KVRL_PROVIDER_release(legacy));
    KVRL_LIB_CTX_free(c);
}

}  // namespace
