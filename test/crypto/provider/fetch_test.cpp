// The generic fetch: by name and property query over the fake providers,
// the query cache and its references, the default query, flushing when
// providers come and go, and the errors of fetches that find nothing.
#include "test/crypto/provider/provider_support.h"

#include <kovrel/evp.h>

#include "internal/evp_fetch.h"
#include "internal/lib_ctx.h"
#include "internal/method_store.h"
#include "internal/namemap.h"
#include "internal/provider.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using kvrl_fake::tag_of;
using kvrl_provider_test::common;
using kvrl_provider_test::oldest_error;

class Fetch : public kvrl_provider_test::ProviderTest {
  protected:
    void SetUp() override {
        ProviderTest::SetUp();
        a_ = load("fake-a");
        b_ = load("fake-b");
    }
    void TearDown() override {
        KVRL_PROVIDER_release(a_);
        KVRL_PROVIDER_release(b_);
        ProviderTest::TearDown();
    }
    KVRL_METHOD_STORE *store() {
        return static_cast<KVRL_METHOD_STORE *>(KVRL_LIB_CTX_get_data(ctx(), KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX));
    }
    KVRL_PROVIDER *a_ = nullptr;
    KVRL_PROVIDER *b_ = nullptr;
};

TEST_F(Fetch, AnyAliasFetchesTheImplementationsOfItsName) {
    // Providers are walked in name order: fake-a's rows come first.
    for (const char *name : {"FAKE-SHA", "fake-sha", "FakeSha", "1.2.3.4", "FAKE-SHA-ALT"}) {
        EXPECT_EQ(101, tag_of(ctx(), name, nullptr)) << name;
    }
    EXPECT_EQ(203, tag_of(ctx(), "FAKE-CIPHER", nullptr, KVRL_OP_CIPHER));
    // A name is fetched per operation: the cipher is no digest.
    EXPECT_EQ(0, tag_of(ctx(), "FAKE-CIPHER", nullptr, KVRL_OP_DIGEST));
    ERR_clear_all();
}

TEST_F(Fetch, PropertyQueriesChooseTheImplementation) {
    const struct {
        const char *name, *query;
        int tag;  // 0: nothing answers
    } cases[] = {
        {"FAKE-SHA", "fips=yes", 101},
        {"FAKE-SHA", "fips=no", 201},
        {"FAKE-SHA", "fips!=yes", 201},
        {"FAKE-SHA", "fips!=no", 101},
        {"FAKE-SHA", "provider=fake-b", 201},
        {"FAKE-SHA", "provider=fake-a,fips=no", 0},
        // Numbers.
        {"FAKE-SHA", "fake.speed=7", 201},
        {"FAKE-SHA", "fake.speed=3", 101},
        {"FAKE-SHA", "fake.speed!=3", 201},
        {"FAKE-SHA", "fake.speed=5", 0},
        // Optional entries: the best score wins, the earlier on a tie.
        {"FAKE-SHA", "?provider=fake-b", 201},
        {"FAKE-SHA", "?fake.speed=7,?provider=fake-b", 201},
        {"FAKE-SHA", "?fips=yes,?fake.speed=7", 101},
        {"FAKE-SHA", "?provider=nobody", 101},
        // A name a definition does not hold counts as "no".
        {"FAKE-MD", "fips=no", 102},
        {"FAKE-MD", "fips=yes", 0},
        {"FAKE-MD", "output=pem", 202},
        {"FAKE-MD", "output!=der", 202},
        // Quoted values, in either quotes.
        {"FAKE-XOF", "fake.label='two words'", 103},
        {"FAKE-XOF", "fake.label=\"two words\"", 103},
        {"FAKE-XOF", "fake.label=two", 0},
        // A removal entry alone asks nothing of the definitions.
        {"FAKE-SHA", "-fips", 101},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.tag, tag_of(ctx(), c.name, c.query)) << c.name << " " << c.query;
        ERR_clear_all();
    }
}

TEST_F(Fetch, TheDefaultQueryJoinsEveryFetch) {
    ASSERT_EQ(1, EVP_default_properties_set(ctx(), "provider=fake-b"));
    EXPECT_EQ(201, tag_of(ctx(), "FAKE-SHA", nullptr));
    // The fetch's own entries win over the default's; "-" hides one.
    EXPECT_EQ(101, tag_of(ctx(), "FAKE-SHA", "provider=fake-a"));
    EXPECT_EQ(101, tag_of(ctx(), "FAKE-SHA", "-provider"));
    char *text = EVP_default_properties_get1(ctx());
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("provider='fake-b'", text);
    KOVREL_free(text);

    EXPECT_EQ(0, EVP_default_properties_has_fips(ctx()));
    ASSERT_EQ(1, EVP_default_properties_set_fips(ctx(), 1));
    EXPECT_EQ(1, EVP_default_properties_has_fips(ctx()));
    text = EVP_default_properties_get1(ctx());
    ASSERT_NE(nullptr, text);
    EXPECT_NE(nullptr, std::strstr(text, "provider='fake-b'"));
    EXPECT_NE(nullptr, std::strstr(text, "fips=yes"));
    KOVREL_free(text);
    // fake-b has no FIPS implementation: nothing answers now.
    EXPECT_EQ(0, tag_of(ctx(), "FAKE-SHA", nullptr));
    ERR_clear_all();
    ASSERT_EQ(1, EVP_default_properties_set_fips(ctx(), 0));
    EXPECT_EQ(0, EVP_default_properties_has_fips(ctx()));
    EXPECT_EQ(201, tag_of(ctx(), "FAKE-SHA", nullptr));

    // A query that does not parse changes nothing.
    EXPECT_EQ(0, EVP_default_properties_set(ctx(), "provider=="));
    EXPECT_EQ(ERR_PACK(ERR_LIB_EVP, EVP_R_DEFAULT_QUERY_PARSE_ERROR), ERR_peek_newest_code());
    ERR_clear_all();
    EXPECT_EQ(201, tag_of(ctx(), "FAKE-SHA", nullptr));
    ASSERT_EQ(1, EVP_default_properties_set(ctx(), nullptr));
    EXPECT_EQ(101, tag_of(ctx(), "FAKE-SHA", nullptr));
}

TEST_F(Fetch, MergingAQueryKeepsTheOtherEntries) {
    ASSERT_EQ(1, EVP_default_properties_set(ctx(), "provider=fake-a"));
    ASSERT_EQ(1, evp_default_properties_merge(ctx(), "fips=yes", 0));
    ASSERT_EQ(1, evp_default_properties_merge(ctx(), "provider=fake-b", 0));
    char *text = EVP_default_properties_get1(ctx());
    ASSERT_NE(nullptr, text);
    EXPECT_NE(nullptr, std::strstr(text, "provider='fake-b'"));
    EXPECT_NE(nullptr, std::strstr(text, "fips=yes"));
    EXPECT_EQ(nullptr, std::strstr(text, "fake-a"));
    KOVREL_free(text);
}

// A fetch hands its caller one new reference, whether the query cache
// answers or the store: a method is held by its implementation in the
// store, by each cached answer (the supplier's and the provider-less copy)
// and by each caller.
TEST_F(Fetch, EveryFetchHandsOutExactlyOneReference) {
    kvrl_fake::Method *first = kvrl_fake::fetch(ctx(), "FAKE-SHA", "fips=yes");
    ASSERT_NE(nullptr, first);
    auto holders = [](int entries, int callers) { return 1 + entries + callers; };
    EXPECT_EQ(holders(2, 1), first->refs.load());
    kvrl_fake::Method *hit = kvrl_fake::fetch(ctx(), "FAKE-SHA", "fips=yes");  // the cache answers
    ASSERT_EQ(first, hit);
    EXPECT_EQ(holders(2, 2), first->refs.load());
    kvrl_fake::Method *other = kvrl_fake::fetch(ctx(), "1.2.3.4", "fake.speed=3");  // the store answers
    ASSERT_EQ(first, other);
    EXPECT_EQ(holders(4, 3), first->refs.load());
    kvrl_fake::release(hit);
    kvrl_fake::release(other);
    kvrl_fake::release(first);
    EXPECT_EQ(holders(4, 0), first->refs.load());
    // Flushed, the cache answers no more, and its entries keep their
    // references until the context goes.
    ASSERT_EQ(1, kvrl_method_store_cache_flush_all(store()));
    EXPECT_EQ(holders(4, 0), first->refs.load());
}

TEST_F(Fetch, TheQueryCacheAnswersWithoutAskingTheProviders) {
    ASSERT_EQ(101, tag_of(ctx(), "FAKE-SHA", "fips=yes"));
    auto asked = [] { return kvrl_fake::counters_a().queries.load() + kvrl_fake::counters_b().queries.load(); };
    const int before = asked();
    const int live = kvrl_fake::live_methods();
    EXPECT_EQ(101, tag_of(ctx(), "FAKE-SHA", "fips=yes"));
    EXPECT_EQ(before, asked());
    // Another query misses the cache: the providers are asked for their
    // tables, but what was constructed once is not constructed again.
    EXPECT_EQ(201, tag_of(ctx(), "FAKE-SHA", "fake.speed=7"));
    EXPECT_EQ(live, kvrl_fake::live_methods());
    // An operation not constructed yet is.
    EXPECT_EQ(203, tag_of(ctx(), "FAKE-CIPHER", nullptr, KVRL_OP_CIPHER));
    EXPECT_EQ(live + 1, kvrl_fake::live_methods());
}

TEST_F(Fetch, ANoStoreTableIsConstructedAtEveryFetchAndNeverCached) {
    KVRL_PROVIDER *v = load("fake-nostore");
    ASSERT_EQ(101, tag_of(ctx(), "FAKE-SHA", nullptr));  // the other tables, constructed once
    const int live = kvrl_fake::live_methods();
    kvrl_fake::Method *m1 = kvrl_fake::fetch(ctx(), "FAKE-VOLATILE", nullptr);
    ASSERT_NE(nullptr, m1);
    EXPECT_EQ(1, m1->refs.load()) << "only the caller holds it";
    kvrl_fake::Method *m2 = kvrl_fake::fetch(ctx(), "FAKE-VOLATILE", nullptr);
    ASSERT_NE(nullptr, m2);
    EXPECT_NE(m1, m2);
    EXPECT_EQ(301, m2->tag);
    EXPECT_EQ(live + 2, kvrl_fake::live_methods());
    kvrl_fake::release(m1);
    kvrl_fake::release(m2);
    EXPECT_EQ(live, kvrl_fake::live_methods());
    EXPECT_EQ(1, KVRL_PROVIDER_release(v));
}

TEST_F(Fetch, ProvidersComingAndGoingChangeTheAnswers) {
    KVRL_PROVIDER_release(b_);
    b_ = nullptr;
    EXPECT_EQ(102, tag_of(ctx(), "FAKE-MD", nullptr));
    EXPECT_EQ(102, tag_of(ctx(), "FAKE-MD", "?output=pem"));  // cached
    // A first activation empties the caches: the new provider may answer better.
    b_ = load("fake-b");
    EXPECT_EQ(202, tag_of(ctx(), "FAKE-MD", "?output=pem"));
    EXPECT_EQ(202, tag_of(ctx(), "FAKE-MD", "output=pem"));
    const int asked_b = kvrl_fake::counters_b().queries.load();
    // The last release drops its methods: they are no longer fetched.
    ASSERT_EQ(1, KVRL_PROVIDER_release(b_));
    b_ = nullptr;
    EXPECT_EQ(0, tag_of(ctx(), "FAKE-MD", "output=pem"));
    ERR_clear_all();
    EXPECT_EQ(102, tag_of(ctx(), "FAKE-MD", nullptr));
    // Loaded again, it is asked again.
    b_ = load("fake-b");
    EXPECT_EQ(202, tag_of(ctx(), "FAKE-MD", "output=pem"));
    EXPECT_GT(kvrl_fake::counters_b().queries.load(), asked_b);
}

TEST_F(Fetch, NamesNobodyOffersAreUnsupported) {
    EXPECT_EQ(0, tag_of(ctx(), "NO-SUCH-THING", nullptr));
    auto e = oldest_error();
    EXPECT_EQ(ERR_LIB_EVP, e.lib);
    EXPECT_EQ(common(ERR_R_UNSUPPORTED), e.reason);
    EXPECT_EQ("Non-default library context, Algorithm (NO-SUCH-THING : 0), Properties (<null>)", e.data);
    ERR_clear_all();
    // A known name with a query nothing satisfies carries its number.
    EXPECT_EQ(0, tag_of(ctx(), "FAKE-SHA", "fake.speed=99"));
    e = oldest_error();
    EXPECT_EQ(common(ERR_R_UNSUPPORTED), e.reason);
    const int number = kvrl_namemap_name2num(kvrl_namemap_stored(ctx()), "FAKE-SHA");
    EXPECT_EQ("Non-default library context, Algorithm (FAKE-SHA : " + std::to_string(number) +
                  "), Properties (fake.speed=99)",
              e.data);
    ERR_clear_all();
}

// Answers are cached per provider: a provider-less answer does not answer
// a fetch from one provider, nor the other way round.
TEST_F(Fetch, AFetchFromOneProviderSeesOnlyIt) {
    auto from_b = [&] {
        auto *m = static_cast<kvrl_fake::Method *>(evp_generic_fetch_from_prov(
            b_, KVRL_OP_DIGEST, "FAKE-SHA", nullptr, kvrl_fake::new_method, kvrl_fake::up_ref, kvrl_fake::free_method));
        const int tag = m != nullptr ? m->tag : 0;
        kvrl_fake::release(m);
        return tag;
    };
    EXPECT_EQ(101, tag_of(ctx(), "FAKE-SHA", nullptr));
    EXPECT_EQ(201, from_b());
    EXPECT_EQ(201, from_b());
    EXPECT_EQ(101, tag_of(ctx(), "FAKE-SHA", nullptr));
}

TEST_F(Fetch, DoAllReachesTheMethodsOfEveryActivatedProvider) {
    std::vector<int> tags;
    evp_generic_do_all(
        ctx(), KVRL_OP_DIGEST,
        [](void *method, void *arg) {
            static_cast<std::vector<int> *>(arg)->push_back(static_cast<kvrl_fake::Method *>(method)->tag);
        },
        &tags, kvrl_fake::new_method, kvrl_fake::up_ref, kvrl_fake::free_method);
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ((std::vector<int>{101, 102, 103, 201, 202}), tags);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(Fetch, NamesOfAFetchedMethod) {
    kvrl_fake::Method *m = kvrl_fake::fetch(ctx(), "FAKE-SHA-ALT", nullptr);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(1, evp_is_a(m->prov, m->name_id, nullptr, "fakesha"));
    EXPECT_EQ(1, evp_is_a(m->prov, m->name_id, nullptr, "1.2.3.4"));
    EXPECT_EQ(0, evp_is_a(m->prov, m->name_id, nullptr, "FAKE-MD"));
    std::vector<std::string> names;
    EXPECT_EQ(
        1, evp_names_do_all(
               m->prov, m->name_id,
               [](const char *n, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(n); }, &names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"1.2.3.4", "FAKE-SHA", "FAKE-SHA-ALT", "FAKESHA"}), names);
    kvrl_fake::release(m);
}

// The operation-bit callbacks of method construction refuse a null result
// pointer with "passed a null parameter".
TEST_F(Fetch, TheConstructionConditionsRefuseANullResult) {
    for (auto *condition : {kvrl_method_construct_precondition, kvrl_method_construct_postcondition}) {
        ERR_clear_all();
        EXPECT_EQ(0, condition(a_, 1, 0, nullptr, nullptr));
        const auto e = oldest_error();
        EXPECT_EQ(ERR_LIB_CRYPTO, e.lib);
        EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), e.reason);
    }
    ERR_clear_all();
}

}  // namespace
