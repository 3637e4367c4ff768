// Tasks sharing digest and MAC methods at once: stored methods are shared
// without being counted, no-store methods are counted by every context
// that holds them.  The checks hold in every build; the ThreadSanitizer
// build finds the races no assertion sees, and LeakSanitizer what a lost
// reference leaves.
#include "test/crypto/evp/fake_evp_provider.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/task.h"

#include <kovrel/evp.h>
#include <kovrel/provider.h>

#include "internal/evp.h"

#include <atomic>

namespace {

using kvrl_test::at_once;
using kvrl_test::Task;

TEST(EvpConcurrency, TasksShareStoredAndCountedMethods) {
    kvrl_test::Opener o(false);
    KVRL_LIB_CTX *ctx = o.run([] { return KVRL_LIB_CTX_new(); });
    ASSERT_NE(nullptr, ctx);
    KVRL_PROVIDER *prov = o.run([&] {
        EXPECT_TRUE(KVRL_PROVIDER_add_builtin(ctx, "fake-evp", kvrl_fake_evp::fake_evp_init));
        EXPECT_TRUE(KVRL_PROVIDER_add_builtin(ctx, "fake-evp-nostore", kvrl_fake_evp::fake_evp_nostore_init));
        return KVRL_PROVIDER_activate_by_name(ctx, "fake-evp");
    });
    KVRL_PROVIDER *ns = o.run([&] { return KVRL_PROVIDER_activate_by_name(ctx, "fake-evp-nostore"); });
    ASSERT_NE(nullptr, prov);
    ASSERT_NE(nullptr, ns);
    // One no-store method shared by every task's contexts.
    EVP_MD *shared = o.run([&] { return EVP_MD_fetch(ctx, "FAKE-FNV-NS", nullptr); });
    ASSERT_NE(nullptr, shared);
    constexpr int kTasks = 4, kRounds = 100;
    std::atomic<int> wrong{0};
    at_once(kTasks, [&](int i) {
        Task task(o);
        ASSERT_TRUE(task.ok());
        const unsigned char msg[] = {'a'};
        for (int r = 0; r < kRounds; ++r) {
            EVP_MD *md = EVP_MD_fetch(ctx, (i + r) % 2 != 0 ? "FAKE-FNV" : "FAKE-FNV-NS", nullptr);
            EVP_MD_CTX *a = EVP_MD_CTX_new();
            EVP_MD_CTX *b = EVP_MD_CTX_new();
            unsigned char out[8], copy[8];
            const bool ok = md != nullptr && a != nullptr && b != nullptr &&
                            EVP_DigestInit_ex2(a, r % 3 == 0 ? shared : md, nullptr) && EVP_DigestUpdate(a, msg, 1) &&
                            EVP_MD_CTX_copy_ex(b, a) && EVP_DigestFinal_ex(a, out, nullptr) &&
                            EVP_DigestFinal_ex(b, copy, nullptr);
            if (!ok || kvrl_test::to_hex(out, 8) != "af63dc4c8601ec8c" ||
                kvrl_test::to_hex(copy, 8) != "af63dc4c8601ec8c") {
                ++wrong;
            }
            EVP_MD_CTX_free(a);
            EVP_MD_CTX_free(b);
            EVP_MD_free(md);
            unsigned char tag[8];
            if (EVP_Q_mac(ctx, r % 2 != 0 ? "FAKE-MAC" : "FAKE-MAC-NS", nullptr, nullptr, nullptr, "k", 1, msg, 1, tag,
                          sizeof tag, nullptr) == nullptr) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    // Every context's reference went back: the caller's alone is left.
    EXPECT_EQ(shared->refcnt.load(), 1);
    o.run([&] {
        EVP_MD_free(shared);
        KVRL_PROVIDER_release(prov);
        KVRL_PROVIDER_release(ns);
        KVRL_LIB_CTX_free(ctx);
        return 0;
    });
    EXPECT_EQ(kvrl_fake_evp::counters().digest_states.load(), 0);
    EXPECT_EQ(kvrl_fake_evp::counters().mac_states.load(), 0);
}

}  // namespace
