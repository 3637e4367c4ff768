// Tasks sharing digest and MAC methods at once: stored methods are shared
// without being counted, no-store methods are counted by every context
// that holds them.  The checks hold in every build; the ThreadSanitizer
// build finds the races no assertion sees, and LeakSanitizer what a lost
// reference leaves.
#include "test/crypto/evp/fake_evp_provider.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/task.h"

#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/evp.h>
#include <kovrel/provider.h>

#include "internal/evp.h"

#include <atomic>
#include <string>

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

// Tasks setting one context's default query at once, directly and through
// a configuration's "alg_section" (both stop the mirroring of a parent's
// query, a flag beside the query), while others fetch under it: each
// setting replaces the whole query, and one of them stands at the end.
TEST(EvpConcurrency, TasksSetTheDefaultQueryDirectlyAndByConfiguration) {
    kvrl_test::Opener o(false);
    KVRL_LIB_CTX *ctx = o.run([] { return KVRL_LIB_CTX_new(); });
    ASSERT_NE(nullptr, ctx);
    constexpr int kTasks = 4, kRounds = 40;
    const std::string text =
        "kovrel_conf = main\n[main]\nalg_section = algs\n[algs]\ndefault_properties = provider=two\n";
    std::atomic<int> failures{0};
    at_once(kTasks, [&](int i) {
        Task task(o);
        ASSERT_TRUE(task.ok());
        for (int r = 0; r < kRounds; ++r) {
            bool ok = true;
            switch (i % 3) {
            case 0:
                ok = EVP_default_properties_set(ctx, "provider=one") == 1;
                break;
            case 1: {
                BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
                CONF *conf = NCONF_new_ex(ctx, nullptr);
                ok = NCONF_load_bio(conf, bio, nullptr) == 1 && CONF_modules_load(conf, nullptr, 0) == 1;
                NCONF_free(conf);
                BIO_free(bio);
                break;
            }
            default: {
                char *q = EVP_default_properties_get1(ctx);
                ok = q != nullptr &&
                     (std::string(q) == "provider=one" || std::string(q) == "provider=two" || *q == '\0');
                KOVREL_free(q);
                break;
            }
            }
            if (!ok) {
                ++failures;
            }
        }
    });
    EXPECT_EQ(0, failures.load());
    o.run([&] {
        char *q = EVP_default_properties_get1(ctx);
        ASSERT_NE(nullptr, q);
        EXPECT_TRUE(std::string(q) == "provider=one" || std::string(q) == "provider=two") << q;
        KOVREL_free(q);
        CONF_modules_end_all();
        KVRL_LIB_CTX_free(ctx);
    });
}

}  // namespace
