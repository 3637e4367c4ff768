// Child contexts: the legacy provider's context mirrors the providers
// activated in the context that loaded it, and follows its default query
// until its own is set.
#include "test/crypto/provider/provider_support.h"

#include <kovrel/evp.h>

#include "internal/prov_common.h"
#include "internal/provider.h"

namespace {

using kvrl_fake::tag_of;

class Child : public kvrl_provider_test::ProviderTest {
  protected:
    // Loads "legacy" and finds its child context.
    KVRL_LIB_CTX *load_legacy() {
        legacy_ = load("legacy");
        if (legacy_ == nullptr) {
            return nullptr;
        }
        return kvrl_prov_ctx_get0_libctx(static_cast<PROV_CTX *>(KVRL_PROVIDER_get0_provider_ctx(legacy_)));
    }
    void TearDown() override {
        KVRL_PROVIDER_release(legacy_);
        ProviderTest::TearDown();
    }
    KVRL_PROVIDER *legacy_ = nullptr;
};

TEST_F(Child, ProvidersActivatedInTheParentAreMirrored) {
    KVRL_PROVIDER *a = load("fake-a");  // before the child exists
    KVRL_LIB_CTX *child = load_legacy();
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(1, KVRL_PROVIDER_available(child, "fake-a"));
    EXPECT_EQ(0, KVRL_PROVIDER_available(child, "fake-b"));
    KVRL_PROVIDER *b = load("fake-b");  // after
    EXPECT_EQ(1, KVRL_PROVIDER_available(child, "fake-b"));
    // The mirrors run the parent's implementations on the parent's
    // provider contexts: nothing is initialised again.
    EXPECT_EQ(201, tag_of(child, "FAKE-SHA", "provider=fake-b"));
    EXPECT_EQ(101, tag_of(child, "FAKE-SHA", "fips=yes"));
    EXPECT_EQ(1, kvrl_fake::counters_a().inits.load());
    EXPECT_EQ(1, kvrl_fake::counters_b().inits.load());
    KVRL_PROVIDER *mirror = kvrl_provider_find(child, "fake-b", 1);
    ASSERT_NE(nullptr, mirror);
    EXPECT_EQ(1, kvrl_provider_is_child_provider(mirror));
    EXPECT_EQ(KVRL_PROVIDER_get0_provider_ctx(b), KVRL_PROVIDER_get0_provider_ctx(mirror));
    kvrl_provider_free(mirror);

    // The parent's last release takes the mirror's activation away.
    ASSERT_EQ(1, KVRL_PROVIDER_release(b));
    EXPECT_EQ(0, KVRL_PROVIDER_available(child, "fake-b"));
    EXPECT_EQ(0, tag_of(child, "FAKE-SHA", "provider=fake-b"));
    ERR_clear_all();
    EXPECT_EQ(101, tag_of(child, "FAKE-SHA", nullptr));
    // The child hears of the first activation and the last release only.
    KVRL_PROVIDER *again = load("fake-a");
    KVRL_PROVIDER *ma = kvrl_provider_find(child, "fake-a", 1);
    ASSERT_NE(nullptr, ma);
    EXPECT_EQ(1, kvrl::provider::activation_count(ma));
    ASSERT_EQ(1, KVRL_PROVIDER_release(again));
    EXPECT_EQ(1, KVRL_PROVIDER_available(child, "fake-a"));
    kvrl_provider_free(ma);
    ASSERT_EQ(1, KVRL_PROVIDER_release(a));
    EXPECT_EQ(0, KVRL_PROVIDER_available(child, "fake-a"));
    EXPECT_EQ(0, kvrl_fake::counters_a().teardowns.load()) << "mirrors never tear their parent down";
}

TEST_F(Child, TheChildFollowsTheParentsDefaultQueryUntilItSetsItsOwn) {
    KVRL_LIB_CTX *child = load_legacy();
    ASSERT_NE(nullptr, child);
    ASSERT_EQ(1, EVP_default_properties_set(ctx(), "provider=fake-b"));
    char *text = EVP_default_properties_get1(child);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("provider='fake-b'", text);
    KOVREL_free(text);
    ASSERT_EQ(1, EVP_default_properties_set(child, "fips=yes"));
    ASSERT_EQ(1, EVP_default_properties_set(ctx(), "provider=fake-a"));
    text = EVP_default_properties_get1(child);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("fips=yes", text);
    KOVREL_free(text);
}

// A mirror activated in the child with upcalls holds an activation of its
// parent provider, given back with the child's release.
TEST_F(Child, ActivatingAMirrorInTheChildActivatesItsParent) {
    KVRL_PROVIDER *a = load("fake-a");
    KVRL_LIB_CTX *child = load_legacy();
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(1, kvrl::provider::activation_count(a));
    KVRL_PROVIDER *ma = KVRL_PROVIDER_activate_by_name(child, "fake-a");
    ASSERT_NE(nullptr, ma);
    EXPECT_EQ(2, kvrl::provider::activation_count(a));
    ASSERT_EQ(1, KVRL_PROVIDER_release(ma));
    EXPECT_EQ(1, kvrl::provider::activation_count(a));
    ASSERT_EQ(1, KVRL_PROVIDER_release(a));
}

}  // namespace
