// The module registry with tasks at work at once: registering modules,
// running configurations (each run looks modules up and adds instances)
// and finishing instances, all on the lists published by read-copy-update.
// The ThreadSanitizer build runs this suite.
#include "test/support/session.h"
#include "test/support/task.h"

#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/provider.h>
#include <kovrel/vossik.h>

#include "internal/conf.h"
#include "internal/lib_ctx.h"
#include "internal/provider.h"

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared by the modules of all tasks. They are atomic because several threads run modules at once,
// and the test sets them to zero before it starts any thread.
std::atomic<int> g_inits{0}, g_finishes{0};
int count_init(CONF_IMODULE *, const CONF *) {
    ++g_inits;
    return 1;
}
void count_finish(CONF_IMODULE *) { ++g_finishes; }

TEST(ConfModulesConcurrency, TasksRegisterRunAndFinishModulesTogether) {
    kvrl_test::Session s(false);
    ASSERT_TRUE(s.ok());
    constexpr int kTasks = 4, kRounds = 40;
    g_inits = 0;
    g_finishes = 0;
    std::atomic<int> failures{0};
    // Holds the tasks back until all four have arrived, so that registrations and runs overlap
    // instead of following one another.
    std::latch start(kTasks);
    std::vector<std::thread> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.emplace_back([&, i] {
            // The task's tag list carries the address of this variable, so it is declared outside
            // the inner block and outlives the cleanup call at the end.
            int32_t errnum = 0;
            const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)}, {KVRL_TAG_END, 0}};
            if (s.iface()->vossik_init_task(s.iface(), tags) != 0) {
                ++failures;
                return;
            }
            {
                // Scoped to the inner block: its destructor runs before vossik_cleanup_task is
                // called.
                kvrl_test::Session::Install installed(s);
                start.arrive_and_wait();
                // Each task registers a name of its own, "kvconc0" to "kvconc3", so no two
                // registrations compete for one name.
                const std::string name = "kvconc" + std::to_string(i);
                if (CONF_module_add(name.c_str(), count_init, count_finish) != 1) {
                    ++failures;
                }
                // Two entries for one module: the name alone and the name with ".2" both reach the
                // same init function, so each run adds two instances.
                const std::string text = "kovrel_conf=m\n[m]\n" + name + "=x\n" + name + ".2=y\n";
                BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
                CONF *conf = NCONF_new(nullptr);
                if (NCONF_load_bio(conf, bio, nullptr) != 1) {
                    ++failures;
                }
                BIO_free(bio);
                for (int r = 0; r < kRounds; ++r) {
                    if (CONF_modules_load(conf, nullptr, CONF_MFLAGS_NO_DSO) != 1) {
                        ++failures;
                    }
                    // Only the first task finishes instances, in rounds 0, 8, 16, 24 and 32, while
                    // the others may still be adding theirs.
                    if (i == 0 && r % 8 == 0) {
                        CONF_modules_end_all();
                    }
                }
                NCONF_free(conf);
            }
            s.iface()->vossik_cleanup_task(s.iface(), nullptr);
        });
    }
    for (auto &t : tasks) {
        t.join();
    }
    // Finishes what was added since the last call in the loop; without it the finish count could
    // stay behind the init count.
    s.run([] { CONF_modules_end_all(); });
    EXPECT_EQ(0, failures.load());
    // 4 tasks * 40 rounds * 2 entries = 320 inits.
    EXPECT_EQ(kTasks * kRounds * 2, g_inits.load());
    // An instance lost from the list, or finished twice, would make the two counts differ.
    EXPECT_EQ(g_inits.load(), g_finishes.load());
}

// Tasks configuring one context at once: the providers section activates
// its provider once (the check and the activation are one step under the
// context's provider configuration lock), and one TLS instance links.
TEST(ConfProvidersConcurrency, TasksConfiguringOneContextActivateItsProviderOnce) {
    kvrl_test::Session s;
    ASSERT_TRUE(s.ok());
    KVRL_LIB_CTX *ctx = nullptr;
    s.run([&] { ctx = KVRL_LIB_CTX_new(); });
    ASSERT_NE(nullptr, ctx);
    constexpr int kTasks = 4, kRounds = 10;
    const std::string text =
        "kovrel_conf=m\n[m]\nproviders=p\nssl_conf=t\n[p]\nbase=b\n[b]\nactivate=1\n"
        "[t]\nsystem_default=c\n[c]\nMinProtocol=TLSv1.3\n";
    std::atomic<int> failures{0};
    kvrl_test::at_once(kTasks, [&](int) {
        kvrl_test::Task task(s);
        if (!task.ok()) {
            ++failures;
            return;
        }
        for (int r = 0; r < kRounds; ++r) {
            // Every round parses into its own objects, so the tasks share only the constant text
            // and the context.
            BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
            // Made for the shared context, so the run configures that one and not the default
            // context.
            CONF *conf = NCONF_new_ex(ctx, nullptr);
            if (NCONF_load_bio(conf, bio, nullptr) != 1 || CONF_modules_load(conf, nullptr, 0) != 1) {
                ++failures;
            }
            NCONF_free(conf);
            BIO_free(bio);
        }
    });
    EXPECT_EQ(0, failures.load());
    s.run([&] {
        KVRL_PROVIDER *base = kvrl_provider_find(ctx, "base", 1);
        ASSERT_NE(nullptr, base);
        // 40 runs asked for the activation, yet the count is 1: a run that finds the provider
        // already activated adds nothing.
        EXPECT_EQ(1, kvrl::provider::activation_count(base));
        kvrl_provider_free(base);
        const auto *md = static_cast<const CONF_IMODULE *>(KVRL_LIB_CTX_get_data(ctx, KVRL_LIB_CTX_SSL_CONF_IMODULE));
        ASSERT_NE(nullptr, md);
        EXPECT_EQ(ctx, md->libctx);
        // Comes before the context is freed, so the check below can still read the context and see
        // that the instance's end removed the link.
        CONF_modules_end_all();
        EXPECT_EQ(nullptr, KVRL_LIB_CTX_get_data(ctx, KVRL_LIB_CTX_SSL_CONF_IMODULE));
        KVRL_LIB_CTX_free(ctx);
    });
}

}  // namespace
