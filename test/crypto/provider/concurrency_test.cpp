// Tasks fetching at once while providers come and go, in a context of
// their own and in the opener's default context.  The checks hold in every
// build; the ThreadSanitizer build runs these suites to find the races no
// assertion sees, and LeakSanitizer finds what a lost reference leaves.
#include "test/crypto/provider/fake_provider.h"
#include "test/support/opener.h"
#include "test/support/task.h"

#include <kovrel/err.h>
#include <kovrel/provider.h>

#include "internal/provider.h"

#include <atomic>
#include <set>

namespace {

using kvrl_fake::tag_of;
using kvrl_test::at_once;
using kvrl_test::Task;

// Three tasks fetch FAKE-SHA and FAKE-MD under several queries while a
// fourth loads and releases fake-b again and again: every answer is one
// that some state of the providers gives, and everything fetched is gone
// with the context.
TEST(ProviderConcurrency, FetchesWhileAProviderIsLoadedAndReleased) {
    kvrl_test::Opener o(false);
    KVRL_LIB_CTX *ctx = o.run([] { return KVRL_LIB_CTX_new(); });
    ASSERT_NE(nullptr, ctx);
    const int live = kvrl_fake::live_methods();
    KVRL_PROVIDER *a = o.run([&] {
        EXPECT_TRUE(kvrl_fake::register_all(ctx));
        return KVRL_PROVIDER_activate_by_name(ctx, "fake-a");
    });
    ASSERT_NE(nullptr, a);
    constexpr int kFetchers = 3, kRounds = 150;
    std::atomic<int> wrong{0};
    std::atomic<bool> loading{true};
    at_once(kFetchers + 1, [&](int i) {
        Task task(o);
        ASSERT_TRUE(task.ok());
        if (i == kFetchers) {
            for (int r = 0; r < kRounds; ++r) {
                KVRL_PROVIDER *b = KVRL_PROVIDER_activate_by_name(ctx, "fake-b");
                if (b == nullptr || tag_of(ctx, "FAKE-MD", "output=pem") != 202) {
                    ++wrong;
                }
                KVRL_PROVIDER_release(b);
            }
            loading = false;
            return;
        }
        const struct {
            const char *name, *query;
            std::set<int> answers;  // 0: fake-b was not there
        } asks[] = {
            {"FAKE-SHA", "fips=yes", {101}},           {"FAKE-SHA", nullptr, {101, 201}},
            {"FAKE-SHA", "provider=fake-b", {201, 0}}, {"FAKE-MD", "?output=pem", {102, 202}},
            {"FAKE-MD", "output=pem", {202, 0}},       {"1.2.3.4", "fake.speed=3", {101}},
        };
        for (int r = 0; loading.load() || r < kRounds; ++r) {
            for (const auto &ask : asks) {
                const int tag = tag_of(ctx, ask.name, ask.query);
                if (ask.answers.count(tag) == 0) {
                    ++wrong;
                }
            }
            ERR_clear_all();
        }
    });
    EXPECT_EQ(0, wrong.load());
    o.run([&] {
        EXPECT_EQ(1, KVRL_PROVIDER_release(a));
        KVRL_LIB_CTX_free(ctx);
    });
    EXPECT_EQ(live, kvrl_fake::live_methods());
}

// Tasks whose first fetch comes at once in the opener's default context:
// the context is set up once and "default" is activated once.
TEST(ProviderConcurrency, TheDefaultContextAndItsFallbackAreSetUpOnce) {
    kvrl_test::Opener o(false);
    constexpr int kTasks = 4;
    std::atomic<KVRL_LIB_CTX *> seen[kTasks] = {};
    at_once(kTasks, [&](int i) {
        Task task(o);
        ASSERT_TRUE(task.ok());
        seen[i] = KVRL_LIB_CTX_get0_global_default();
        EXPECT_EQ(1, KVRL_PROVIDER_available(nullptr, "default"));
        EXPECT_EQ(0, tag_of(nullptr, "FAKE-SHA", nullptr));  // nothing offers it
        ERR_clear_all();
    });
    for (auto &s : seen) {
        EXPECT_EQ(seen[0].load(), s.load());
    }
    o.run([] {
        KVRL_PROVIDER *d = kvrl_provider_find(nullptr, "default", 1);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(1, kvrl::provider::activation_count(d));
        kvrl_provider_free(d);
    });
}

}  // namespace
