// Initialisation stages and the library clean-up.
#include "test/support/opener.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/provider.h>

#include "internal/init.h"
#include "internal/threads.h"

#include <kovrel/vossik.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Init = kvrl_test::OpenerTest;

TEST_F(Init, BaseStageOnlyAndRepeatedCalls) {
    EXPECT_EQ(1, KOVREL_init_crypto(0, nullptr));
    EXPECT_EQ(1, KOVREL_init_crypto(0, nullptr));
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr));
}

TEST_F(Init, LoadAndSkipShareTheirStage) {
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_ERROR_STRINGS, nullptr));
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_SKIP_ERROR_STRINGS, nullptr));
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CIPHER_NAMES | KOVREL_INITOPT_DIGEST_NAMES |
                                        KOVREL_INITOPT_TLS_STRINGS | KOVREL_INITOPT_SKIP_CONFIG,
                                    nullptr));
    // Bits without an effect are recorded all the same.
    EXPECT_EQ(1, KOVREL_init_crypto(0x1000000000ull | 0x400, nullptr));
}

// The async stage starts (jobs need nothing set up here), is recorded,
// and its clean-up runs at the close.
TEST_F(Init, TheAsyncStageSucceeds) {
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_ASYNC, nullptr));
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_ASYNC | KOVREL_INITOPT_BASE_ONLY, nullptr));
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_ASYNC, nullptr));
}

// Without settings the configuration stage has no file to read and
// succeeds: the default context's fetches run it first.
TEST_F(Init, TheConfigurationStageWithoutSettingsSucceeds) {
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_SKIP_CONFIG, nullptr));
}

// A configuration stage that fails (here its loader refuses) fails the call
// that asked for it, and a later call of the same task fails too: it is
// not taken for a call from inside the stage.
int refusing_loader(const KOVREL_INIT_CONFIG *) { return 0; }

TEST_F(Init, AFailedConfigurationStageKeepsFailing) {
    kvrl_config_set_loader(refusing_loader);
    EXPECT_EQ(0, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ(0, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    kvrl_config_set_loader(nullptr);
}

// Every stage runs once, whichever option asked for it first.
TEST_F(Init, EveryStage) {
    const uint64_t stages[] = {KOVREL_INITOPT_SKIP_ERROR_STRINGS,
                               KOVREL_INITOPT_ERROR_STRINGS,
                               KOVREL_INITOPT_SKIP_TLS_STRINGS,
                               KOVREL_INITOPT_TLS_STRINGS,
                               KOVREL_INITOPT_SKIP_CIPHER_NAMES,
                               KOVREL_INITOPT_CIPHER_NAMES,
                               KOVREL_INITOPT_SKIP_DIGEST_NAMES,
                               KOVREL_INITOPT_DIGEST_NAMES,
                               KOVREL_INITOPT_SKIP_CONFIG,
                               KOVREL_INITOPT_CONFIG,
                               KOVREL_INITOPT_ASYNC};
    for (uint64_t opt : stages) {
        EXPECT_EQ(1, KOVREL_init_crypto(opt, nullptr)) << std::hex << opt;
        EXPECT_EQ(1, KOVREL_init_crypto(opt, nullptr)) << std::hex << opt;
    }
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// A provider loaded into the opener's default context is torn down with
// it by the clean-up, before the thread-stop handlers' registry goes.
int g_teardowns;
int counted_init(const KVRL_CORE_HANDLE *, const KVRL_DISPATCH *, const KVRL_DISPATCH **out, void **provctx) {
    static const KVRL_DISPATCH table[] = {
        {KVRL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(+[](void *) { ++g_teardowns; })}, {0, nullptr}};
    *out = table;
    *provctx = nullptr;
    return 1;
}

TEST_F(Init, TheCleanUpTearsTheDefaultContextDown) {
    ASSERT_EQ(1, KVRL_PROVIDER_add_builtin(nullptr, "counted", counted_init));
    KVRL_PROVIDER *p = KVRL_PROVIDER_activate_by_name(nullptr, "counted");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, KVRL_PROVIDER_release(p));
    g_teardowns = 0;
    kvrl_library_close_cleanup();
    EXPECT_EQ(1, g_teardowns);
    // There is no default context afterwards.
    EXPECT_EQ(nullptr, KVRL_LIB_CTX_get0_global_default());
    EXPECT_EQ(nullptr, KVRL_LIB_CTX_get_data(nullptr, KVRL_LIB_CTX_PROVIDER_STORE_INDEX));
}

TEST_F(Init, AnUnavailableFacilityFailsEveryTime) {
    EXPECT_EQ(0, KOVREL_init_crypto(KOVREL_INITOPT_UNAVAILABLE, nullptr));
    EXPECT_EQ(0, KOVREL_init_crypto(KOVREL_INITOPT_UNAVAILABLE, nullptr));
}

TEST_F(Init, AfterTheCleanUpEveryInitialisationFails) {
    ASSERT_EQ(1, KOVREL_init_crypto(0, nullptr));
    kvrl_library_close_cleanup();
    ERR_clear_all();
    EXPECT_EQ(0, KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // The queue is gone with the library's state; the raise finds none, and
    // nothing crashes.
    EXPECT_EQ(0, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
}

// "init fail" reaches a task whose queue outlived the clean-up.
TEST(InitFail, IsRaisedOnAnExistingQueue) {
    kvrl_test::Opener o(false);
    uint32_t code = 0;
    bool ready = false, cleaned = false;
    std::mutex m;
    std::condition_variable cv;
    std::thread other([&] {
        int32_t e = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&e)}, {KVRL_TAG_END, 0}};
        o.iface()->vossik_init_task(o.iface(), tags);
        kvrl_test::Opener::Install in(o);
        ERR_clear_all();  // makes this task's queue
        {
            std::unique_lock<std::mutex> l(m);
            ready = true;
            cv.notify_all();
            cv.wait(l, [&] { return cleaned; });
        }
        EXPECT_EQ(0, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
        code = ERR_take_oldest_code();
        // Every start-up call fails alike.
        for (uint64_t opt :
             {KOVREL_INITOPT_SKIP_ERROR_STRINGS, KOVREL_INITOPT_ERROR_STRINGS, KOVREL_INITOPT_CIPHER_NAMES,
              KOVREL_INITOPT_DIGEST_NAMES, KOVREL_INITOPT_SKIP_CIPHER_NAMES, KOVREL_INITOPT_SKIP_DIGEST_NAMES,
              KOVREL_INITOPT_SKIP_CONFIG, KOVREL_INITOPT_ASYNC, KOVREL_INITOPT_UNAVAILABLE,
              KOVREL_INITOPT_SKIP_TLS_STRINGS, KOVREL_INITOPT_TLS_STRINGS, 0ull}) {
            EXPECT_EQ(0, KOVREL_init_crypto(opt, nullptr)) << std::hex << opt;
            EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_INIT_FAIL), ERR_take_oldest_code()) << std::hex << opt;
        }
        o.iface()->vossik_cleanup_task(o.iface(), nullptr);
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return ready; });
    }
    o.run([] { kvrl_library_close_cleanup(); });
    {
        std::lock_guard<std::mutex> l(m);
        cleaned = true;
        cv.notify_all();
    }
    other.join();
    EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_INIT_FAIL), code);
}

int g_stop_runs;
void count_stop(void *) { ++g_stop_runs; }

TEST_F(Init, StopHandlersForOneContext) {
    ASSERT_EQ(1, KOVREL_init_crypto(0, nullptr));
    int ctx_a, ctx_b;
    g_stop_runs = 0;
    ASSERT_EQ(1, kvrl_thread_add_stop_handler(&ctx_a, nullptr, count_stop));
    ASSERT_EQ(1, kvrl_thread_add_stop_handler(&ctx_b, nullptr, count_stop));
    kvrl_thread_stop_for_context(reinterpret_cast<KVRL_LIB_CTX *>(&ctx_a));
    EXPECT_EQ(1, g_stop_runs);
    kvrl_thread_stop_for_context(reinterpret_cast<KVRL_LIB_CTX *>(&ctx_a));
    EXPECT_EQ(1, g_stop_runs);
    // Removal drops without running.
    ASSERT_EQ(1, kvrl_thread_remove_stop_handlers(&ctx_b));
    kvrl_thread_stop_all();
    EXPECT_EQ(1, g_stop_runs);
}

TEST_F(Init, StoppingTheDefaultContextLeavesOtherHandlers) {
    ASSERT_EQ(1, KOVREL_init_crypto(0, nullptr));
    int ctx_a;
    g_stop_runs = 0;
    ERR_begin_record();
    ERR_record_location("kept.c", 1, nullptr);
    ERR_record_reason(ERR_LIB_BN, 100, nullptr);
    ASSERT_EQ(1, kvrl_thread_add_stop_handler(&ctx_a, nullptr, count_stop));
    // Only the default context's handlers may run: neither another
    // context's nor the task's error queue.
    KOVREL_thread_stop_context(nullptr);
    EXPECT_EQ(0, g_stop_runs);
    EXPECT_EQ(ERR_PACK(ERR_LIB_BN, 100), ERR_peek_oldest_code());
    kvrl_thread_stop_for_context(reinterpret_cast<KVRL_LIB_CTX *>(&ctx_a));
    EXPECT_EQ(1, g_stop_runs);
}

}  // namespace
