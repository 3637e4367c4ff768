// The method store: best match by query, the provider filter, duplicates,
// removal of a provider's implementations, the query cache,
// the references every holder keeps, and fetches on several tasks while a
// provider comes and goes.
#include "test/crypto/property/context_test.h"

#include "internal/method_store.h"
#include "internal/property.h"

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvrl_property_test::ContextTest;

// A method record that counts its references.
struct Method {
    int id = 0;
    std::atomic<int> refs{0};
    std::atomic<int> taken{0};  // every reference ever taken
};

int up_ref(void *m) {
    ++static_cast<Method *>(m)->refs;
    ++static_cast<Method *>(m)->taken;
    return 1;
}
void give_back(void *m) { --static_cast<Method *>(m)->refs; }
int refuse_ref(void *) { return 0; }

// Providers are opaque to the store: any distinct pointers do.
char g_providers[4];
const KVRL_PROVIDER *provider(int i) { return reinterpret_cast<const KVRL_PROVIDER *>(&g_providers[i]); }
const KVRL_PROVIDER *const kDefault = provider(0);
const KVRL_PROVIDER *const kLegacy = provider(1);
const KVRL_PROVIDER *const kOther = provider(2);

constexpr int kKey = (5 << 8) | 1;  // name number 5, operation 1
constexpr int kOtherKey = (6 << 8) | 1;

class MethodStore : public ContextTest {
  protected:
    void SetUp() override {
        ContextTest::SetUp();
        store_ = kvrl_method_store_new(ctx());
        ASSERT_NE(nullptr, store_);
        for (int i = 0; i < 8; ++i) {
            m_[i].id = i;
        }
        // The values the queries name, as definitions of other providers
        // would have interned them.
        ASSERT_NE(nullptr, kvrl::property::List(kvrl_parse_property(ctx(), "provider=legacy,provider.x=other")));
    }
    void TearDown() override {
        kvrl_method_store_free(store_);
        for (const Method &m : m_) {
            EXPECT_EQ(0, m.refs.load()) << "method " << m.id << " leaked or was released once too often";
        }
        ContextTest::TearDown();
    }

  public:  // for the callbacks too
    int add(const KVRL_PROVIDER *prov, const char *defn, Method &m, int key = kKey) {
        return kvrl_method_store_add(store_, prov, key, defn, &m, up_ref, give_back);
    }
    // The fetched method's id (its reference given back), or -1.
    int fetch(const char *query, const KVRL_PROVIDER *from = nullptr, int key = kKey) {
        const KVRL_PROVIDER *prov = from;
        void *m = nullptr;
        if (!kvrl_method_store_fetch(store_, key, query, &prov, &m)) {
            return -1;
        }
        auto *method = static_cast<Method *>(m);
        EXPECT_TRUE(from == nullptr || prov == from);
        give_back(method);
        return method->id;
    }
    int cached(const KVRL_PROVIDER *prov, const char *query, int key = kKey) {
        void *m = nullptr;
        if (!kvrl_method_store_cache_get(store_, prov, key, query, &m)) {
            return -1;
        }
        give_back(m);
        return static_cast<Method *>(m)->id;
    }
    int cache(const KVRL_PROVIDER *prov, const char *query, Method &m, int key = kKey) {
        return kvrl_method_store_cache_set(store_, prov, key, query, &m, up_ref, give_back);
    }

    KVRL_METHOD_STORE *store_ = nullptr;
    Method m_[8];
};

// Implementations in the order they are added, a query, an optional
// provider filter, and the implementation expected (-1: none).
struct Match {
    const char *name;
    std::vector<std::pair<int, const char *>> impls;  // (provider, definition)
    const char *query;
    int from;  // provider filter, -1: none
    int expected;
};

const Match kMatches[] = {
    {"no query takes the first", {{0, "provider=default"}, {1, "provider=legacy"}}, nullptr, -1, 0},
    {"mandatory: default added last", {{1, "provider=legacy"}, {0, "provider=default"}}, "provider=default", -1, 1},
    {"mandatory: the first that satisfies",
     {{1, "provider=legacy,fips=no"}, {0, "provider=default,fips=yes"}, {2, "provider=other,fips=yes"}},
     "fips=yes",
     -1,
     1},
    {"optional: the higher score wins", {{0, "provider=default"}, {1, "provider=legacy"}}, "?provider=legacy", -1, 1},
    {"optional: the earlier wins a tie",
     {{0, "provider=default"}, {2, "provider=other"}, {1, "provider=legacy"}},
     "?provider=nosuch",
     -1,
     0},
    {"optional: a failing mandatory entry never wins",
     {{0, "provider=default,fips=no"}, {1, "provider=legacy,fips=yes"}},
     "fips=yes,?provider=default",
     -1,
     1},
    {"nothing satisfies", {{0, "provider=default"}, {1, "provider=legacy"}}, "fips=yes", -1, -1},
    {"negation", {{0, "provider=default"}, {1, "provider=legacy"}}, "provider!=default", -1, 1},
    {"numbers", {{0, "a.level=1"}, {1, "a.level=2"}, {2, "a.level=3"}}, "a.level=0x2", -1, 1},
    {"quoted values", {{0, "provider.x='Other One'"}, {1, "provider.x=other"}}, "provider.x='other'", -1, 1},
    {"removal", {{0, "fips=yes"}, {1, "fips=no"}}, "-fips", -1, 0},
    {"the provider filter", {{0, "provider=default"}, {1, "provider=legacy"}}, "?provider=default", 1, 1},
    {"the filter and no query", {{0, "provider=default"}, {1, "provider=legacy"}}, nullptr, 1, 1},
    {"the filter and no match", {{0, "provider=default"}, {1, "provider=legacy"}}, "provider=default", 1, -1},
    {"the empty query", {{0, "provider=default"}, {1, "provider=legacy"}}, "", -1, 0},
};

TEST_F(MethodStore, BestMatch) {
    for (const Match &c : kMatches) {
        KVRL_METHOD_STORE *fresh = kvrl_method_store_new(ctx());
        std::swap(fresh, store_);
        for (size_t i = 0; i < c.impls.size(); ++i) {
            ASSERT_EQ(1, add(provider(c.impls[i].first), c.impls[i].second, m_[i])) << c.name;
        }
        EXPECT_EQ(c.expected, fetch(c.query, c.from < 0 ? nullptr : provider(c.from))) << c.name;
        kvrl_method_store_free(store_);
        store_ = fresh;
    }
}

TEST_F(MethodStore, TheDefaultQueryJoinsEveryFetch) {
    ASSERT_EQ(1, add(kDefault, "provider=default,fips=no", m_[0]));
    ASSERT_EQ(1, add(kLegacy, "provider=legacy,fips=yes", m_[1]));
    ASSERT_EQ(1, kvrl_global_props_set(ctx(), kvrl_parse_query(ctx(), "fips=yes", 1)));
    EXPECT_EQ(1, fetch(nullptr));
    EXPECT_EQ(1, fetch("provider=legacy"));
    EXPECT_EQ(-1, fetch("provider=default"));
    EXPECT_EQ(0, fetch("provider=default,-fips"));  // the caller's removal hides the default's entry
    EXPECT_EQ(0, fetch("fips=no"));                 // the caller's entry wins
}

TEST_F(MethodStore, ADuplicateKeepsTheFirst) {
    ASSERT_EQ(1, add(kDefault, "provider=default", m_[0]));
    EXPECT_EQ(0, add(kDefault, "provider=default", m_[1]));
    EXPECT_EQ(0, m_[1].refs.load());
    EXPECT_EQ(0, fetch(nullptr));
    // Another definition or another provider is no duplicate.
    EXPECT_EQ(1, add(kDefault, "provider=default,fips=no", m_[1]));
    EXPECT_EQ(1, add(kLegacy, "provider=default", m_[2]));
    EXPECT_EQ(1, m_[2].refs.load());
}

TEST_F(MethodStore, RefusedArguments) {
    for (int key : {0, -1, -256}) {
        EXPECT_EQ(0, add(kDefault, "provider=default", m_[0], key));
        EXPECT_EQ(-1, fetch(nullptr, nullptr, key));
        EXPECT_EQ(0, cache(kDefault, "", m_[0], key));
        EXPECT_EQ(-1, cached(kDefault, "", key));
    }
    EXPECT_EQ(0, kvrl_method_store_add(store_, nullptr, kKey, "", &m_[0], up_ref, give_back));
    EXPECT_EQ(0, kvrl_method_store_add(store_, kDefault, kKey, "", nullptr, up_ref, give_back));
    EXPECT_EQ(0, cache(kDefault, nullptr, m_[0]));
    EXPECT_EQ(0, cache(nullptr, "", m_[0]));  // answers are cached for the provider that gave them
    // A definition that does not parse, and a reference that cannot be had.
    EXPECT_EQ(0, add(kDefault, "foo=1", m_[0]));
    EXPECT_EQ(0, kvrl_method_store_add(store_, kDefault, kKey, "", &m_[0], refuse_ref, give_back));
    EXPECT_EQ(0, m_[0].refs.load());
    EXPECT_EQ(-1, fetch(nullptr));
    // A query that does not parse finds nothing.
    ASSERT_EQ(1, add(kDefault, "provider=default", m_[0]));
    EXPECT_EQ(-1, fetch("provider=="));
}

// Every lookup hands out one new reference, cache hits included; the
// store's implementations and cache entries hold one each, and keep it
// until the store goes: nothing the store holds is freed before it.
TEST_F(MethodStore, ReferencesOfEveryHolder) {
    Method &m = m_[0];
    ASSERT_EQ(1, add(kDefault, "provider=default", m));
    ASSERT_EQ(1, add(kLegacy, "provider=legacy", m_[1]));
    EXPECT_EQ(1, m.refs.load());  // the implementation's
    void *got = nullptr;
    ASSERT_EQ(1, kvrl_method_store_fetch(store_, kKey, "", nullptr, &got));
    EXPECT_EQ(&m, got);
    EXPECT_EQ(2, m.refs.load());  // the caller's
    ASSERT_EQ(1, cache(kDefault, "", m));
    EXPECT_EQ(4, m.refs.load());  // the provider's answer and the provider-less copy
    give_back(got);
    for (const KVRL_PROVIDER *prov : {kDefault, static_cast<const KVRL_PROVIDER *>(nullptr)}) {
        got = nullptr;
        ASSERT_EQ(1, kvrl_method_store_cache_get(store_, prov, kKey, "", &got));
        EXPECT_EQ(&m, got);
        EXPECT_EQ(4, m.refs.load());
        give_back(got);
    }
    // Replacing the provider's answer leaves the old entry dead, with its
    // reference; the provider-less copy stays.
    ASSERT_EQ(1, cache(kDefault, "", m_[1]));
    EXPECT_EQ(3, m.refs.load());
    EXPECT_EQ(2, m_[1].refs.load());
    EXPECT_EQ(1, cached(kDefault, ""));
    EXPECT_EQ(0, cached(nullptr, ""));
    // Flushed or removed, nothing is given back before the store goes.
    ASSERT_EQ(1, kvrl_method_store_cache_flush_all(store_));
    EXPECT_EQ(-1, cached(nullptr, ""));
    EXPECT_EQ(-1, cached(kDefault, ""));
    ASSERT_EQ(1, kvrl_method_store_remove_all_provided(store_, kDefault));
    EXPECT_EQ(1, fetch(nullptr));
    EXPECT_EQ(3, m.refs.load());
    EXPECT_EQ(2, m_[1].refs.load());
    kvrl_method_store_free(store_);
    store_ = nullptr;
    EXPECT_EQ(0, m.refs.load());
    EXPECT_EQ(0, m_[1].refs.load());
}

// An answer cached for a provider answers fetches from it and, as the
// provider-less copy, fetches that name none; setting the provider's
// answer again replaces only the provider's entry.
TEST_F(MethodStore, CachedAnswersAndTheirProviderLessCopy) {
    ASSERT_EQ(1, add(kDefault, "provider=default", m_[0]));
    ASSERT_EQ(1, add(kLegacy, "provider=legacy", m_[1]));
    ASSERT_EQ(1, add(kOther, "provider.x=other", m_[2]));
    ASSERT_EQ(1, cache(kLegacy, "fips=yes", m_[1]));
    EXPECT_EQ(1, cached(kLegacy, "fips=yes"));
    EXPECT_EQ(1, cached(nullptr, "fips=yes"));
    EXPECT_EQ(-1, cached(kDefault, "fips=yes"));
    // A live provider-less copy is kept: another provider's answer adds
    // only its own entry.
    ASSERT_EQ(1, cache(kDefault, "fips=yes", m_[0]));
    EXPECT_EQ(0, cached(kDefault, "fips=yes"));
    EXPECT_EQ(1, cached(nullptr, "fips=yes"));
    ASSERT_EQ(1, cache(kLegacy, "fips=yes", m_[2]));
    EXPECT_EQ(2, cached(kLegacy, "fips=yes"));
    EXPECT_EQ(1, cached(nullptr, "fips=yes"));
    // The query text and the key are part of the answer's key.
    EXPECT_EQ(-1, cached(nullptr, "fips=yes "));
    EXPECT_EQ(-1, cached(nullptr, "fips=yes", kOtherKey));
    // A null method invalidates the provider's answer only.
    ASSERT_EQ(1, kvrl_method_store_cache_set(store_, kLegacy, kKey, "fips=yes", nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, cached(kLegacy, "fips=yes"));
    EXPECT_EQ(1, cached(nullptr, "fips=yes"));
    // A null provider caches nothing.
    EXPECT_EQ(0, cache(nullptr, "other", m_[2]));
    EXPECT_EQ(-1, cached(nullptr, "other"));
}

TEST_F(MethodStore, RemovingAProvider) {
    ASSERT_EQ(1, add(kLegacy, "provider=legacy", m_[0]));
    ASSERT_EQ(1, add(kDefault, "provider=default", m_[1]));
    ASSERT_EQ(1, add(kLegacy, "provider=legacy", m_[2], kOtherKey));
    ASSERT_EQ(1, add(kDefault, "provider=default", m_[3], kOtherKey));
    ASSERT_EQ(1, add(kDefault, "provider=default", m_[4], kOtherKey + 1));
    ASSERT_EQ(1, cache(kLegacy, "", m_[0]));
    ASSERT_EQ(1, cache(kDefault, "x", m_[3], kOtherKey));
    ASSERT_EQ(1, cache(kDefault, "", m_[4], kOtherKey + 1));
    ASSERT_EQ(1, kvrl_method_store_remove_all_provided(store_, kLegacy));
    EXPECT_EQ(1, fetch(nullptr));
    EXPECT_EQ(3, fetch(nullptr, nullptr, kOtherKey));
    EXPECT_EQ(-1, fetch(nullptr, kLegacy));
    EXPECT_EQ(-1, fetch(nullptr, kLegacy, kOtherKey));
    // The answers for the provider's keys are gone; a key it never had
    // keeps its answer.
    EXPECT_EQ(-1, cached(nullptr, ""));
    EXPECT_EQ(-1, cached(kLegacy, ""));
    EXPECT_EQ(-1, cached(kDefault, "x", kOtherKey));
    EXPECT_EQ(4, cached(kDefault, "", kOtherKey + 1));
    EXPECT_EQ(4, cached(nullptr, "", kOtherKey + 1));
    // Marked removed, they keep their references until the store goes.
    EXPECT_EQ(3, m_[0].refs.load());
    EXPECT_EQ(1, m_[2].refs.load());
    // Its implementations may come back.
    ASSERT_EQ(1, add(kLegacy, "provider=legacy", m_[0]));
    EXPECT_EQ(0, fetch("provider=legacy"));
}

TEST_F(MethodStore, AddingAnImplementationDropsTheKeysAnswers) {
    ASSERT_EQ(1, add(kDefault, "provider=default", m_[0]));
    ASSERT_EQ(1, add(kDefault, "provider=default", m_[5], kOtherKey));
    ASSERT_EQ(1, cache(kDefault, "", m_[0]));
    ASSERT_EQ(1, cache(kDefault, "", m_[5], kOtherKey));
    ASSERT_EQ(1, add(kLegacy, "provider=legacy", m_[1]));
    EXPECT_EQ(-1, cached(nullptr, ""));
    EXPECT_EQ(5, cached(nullptr, "", kOtherKey));
    // A refused addition drops them too, a duplicate or one whose
    // definition does not parse: they go before the store reads the
    // definition or looks for a duplicate.
    const struct {
        const char *defn;
        Method &m;
    } refused[] = {{"provider=legacy", m_[2]}, {"foo=1", m_[3]}};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.defn);
        ASSERT_EQ(1, cache(kLegacy, "", m_[1]));
        ASSERT_EQ(1, cached(nullptr, ""));
        EXPECT_EQ(0, add(kLegacy, r.defn, r.m));
        EXPECT_EQ(0, r.m.refs.load());
        EXPECT_EQ(-1, cached(nullptr, ""));
        EXPECT_EQ(5, cached(nullptr, "", kOtherKey));
    }
}

// The cache keeps every answer until it is flushed, each with its own
// reference (the provider's entry and the provider-less copy).
TEST_F(MethodStore, TheCacheKeepsEveryAnswer) {
    constexpr size_t kAnswers = 3 * 256 + 7;
    ASSERT_EQ(1, add(kDefault, "", m_[0]));
    for (size_t i = 0; i < kAnswers; ++i) {
        const std::string q = "a.q=" + std::to_string(i);
        ASSERT_EQ(1, cache(kDefault, q.c_str(), m_[0]));
        ASSERT_EQ(1 + 2 * (static_cast<int>(i) + 1), m_[0].refs.load());
    }
    // The first answer is still there, and so is the newest.
    EXPECT_EQ(0, cached(nullptr, "a.q=0"));
    EXPECT_EQ(0, cached(nullptr, ("a.q=" + std::to_string(kAnswers - 1)).c_str()));
    ASSERT_EQ(1, add(kDefault, "", m_[1], kKey + 1));
    ASSERT_EQ(1, cache(kDefault, "", m_[1], kKey + 1));
    EXPECT_EQ(1, cached(nullptr, "", kKey + 1));
}

TEST_F(MethodStore, FlushingEmptiesTheCacheOnly) {
    ASSERT_EQ(1, add(kDefault, "provider=default", m_[0]));
    for (int key = kKey; key < kKey + 8; ++key) {
        ASSERT_EQ(1, add(kLegacy, "provider=legacy", m_[1], key));
        ASSERT_EQ(1, cache(kDefault, "", m_[1], key));
    }
    ASSERT_EQ(1, kvrl_method_store_cache_flush_all(store_));
    for (int key = kKey; key < kKey + 8; ++key) {
        EXPECT_EQ(-1, cached(kDefault, "", key));
    }
    // The implementations stay; the flushed entries keep their references
    // until the store goes.
    EXPECT_EQ(8 + 16, m_[1].refs.load());
    EXPECT_EQ(0, fetch(nullptr));
}

TEST_F(MethodStore, DoAllAndDrop) {
    ASSERT_EQ(1, add(kDefault, "provider=default", m_[0]));
    ASSERT_EQ(1, add(kLegacy, "provider=legacy", m_[1]));
    ASSERT_EQ(1, add(kDefault, "provider=default", m_[2], kOtherKey));
    struct Seen {
        MethodStore *test;
        std::vector<std::pair<int, int>> visits;  // (key, method id)
    } seen{this, {}};
    kvrl_method_store_do_all(
        store_,
        [](int key, void *m, void *arg) {
            auto *s = static_cast<Seen *>(arg);
            auto *method = static_cast<Method *>(m);
            s->visits.emplace_back(key, method->id);
            // Only the implementation holds it; the function is free to use
            // the store.
            EXPECT_EQ(1, method->refs.load());
            EXPECT_NE(-1, s->test->fetch(nullptr, nullptr, key));
        },
        &seen);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{kKey, 0}, {kKey, 1}, {kOtherKey, 2}}), seen.visits);
    EXPECT_EQ(1, m_[0].refs.load());
    ASSERT_EQ(1, cache(kDefault, "", m_[0]));
    EXPECT_EQ(1, kvrl_method_store_drop_method(store_, kKey, &m_[0]));
    EXPECT_EQ(0, kvrl_method_store_drop_method(store_, kKey, &m_[0]));
    EXPECT_EQ(2, m_[0].refs.load());  // the dropped implementation's went; the dead entries keep theirs
    EXPECT_EQ(-1, cached(nullptr, ""));
    EXPECT_EQ(1, fetch(nullptr));
}

TEST_F(MethodStore, TheStoreLock) {
    EXPECT_EQ(1, kvrl_method_lock_store(store_));
    EXPECT_EQ(1, kvrl_method_unlock_store(store_));
    EXPECT_EQ(0, kvrl_method_lock_store(nullptr));
    EXPECT_EQ(0, kvrl_method_unlock_store(nullptr));
}

// Tasks fetch as the generic fetch does (cache, then store, then cache the
// answer) while another task adds a provider's implementations and removes
// them again, and a third flushes the cache.  Every method a task holds has
// the key it asked for and a live reference; at the end every reference
// has been given back.
TEST_F(MethodStore, FetchesWhileAProviderComesAndGoes) {
    constexpr int kKeys = 12, kFetchers = 3, kRounds = 200;
    constexpr int kGenerations = 2;  // the coming provider's methods alternate
    struct Keyed : Method {
        int key = 0;
    };
    std::vector<Keyed> steady(kKeys), coming(kKeys * kGenerations);
    auto key_of = [](int k) { return ((k + 1) << 8) | (1 + k % 3); };
    for (int k = 0; k < kKeys; ++k) {
        steady[k].key = key_of(k);
        ASSERT_EQ(
            1, kvrl_method_store_add(store_, kDefault, key_of(k), "provider=default", &steady[k], up_ref, give_back));
        for (int g = 0; g < kGenerations; ++g) {
            coming[k * kGenerations + g].key = key_of(k);
        }
    }
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, hits{0};
    std::vector<std::thread> tasks;
    tasks.emplace_back([&] {
        kvrl_test::Opener::Install in(opener_);
        for (int r = 0; r < kRounds; ++r) {
            for (int k = 0; k < kKeys; ++k) {
                Keyed &m = coming[k * kGenerations + r % kGenerations];
                if (kvrl_method_store_add(store_, kLegacy, key_of(k), "provider=legacy", &m, up_ref, give_back) != 1) {
                    ++bad;
                }
            }
            std::this_thread::yield();
            kvrl_method_store_remove_all_provided(store_, kLegacy);
        }
    });
    tasks.emplace_back([&] {
        kvrl_test::Opener::Install in(opener_);
        for (int r = 0; r < kRounds; ++r) {
            kvrl_method_store_cache_flush_all(store_);
            std::this_thread::yield();
        }
    });
    const char *queries[] = {"", "?provider=legacy", "provider=legacy", "provider!=legacy"};
    for (int f = 0; f < kFetchers; ++f) {
        tasks.emplace_back([&, f] {
            kvrl_test::Opener::Install in(opener_);
            std::mt19937 rng(static_cast<unsigned>(f + 1));
            for (int n = 0; !done || n < 400; ++n) {
                const int k = static_cast<int>(rng() % kKeys);
                const char *q = queries[rng() % 4];
                const KVRL_PROVIDER *from = rng() % 4 == 0 ? kLegacy : nullptr;
                void *m = nullptr;
                if (kvrl_method_store_cache_get(store_, from, key_of(k), q, &m)) {
                    ++hits;
                } else {
                    const KVRL_PROVIDER *prov = from;
                    if (!kvrl_method_store_fetch(store_, key_of(k), q, &prov, &m)) {
                        continue;
                    }
                    kvrl_method_store_cache_set(store_, prov, key_of(k), q, m, up_ref, give_back);
                }
                auto *held = static_cast<Keyed *>(m);
                if (held->key != key_of(k) || held->refs.load() < 1) {
                    ++bad;
                }
                give_back(held);
            }
        });
    }
    tasks[0].join();
    tasks[1].join();
    done = true;
    for (size_t t = 2; t < tasks.size(); ++t) {
        tasks[t].join();
    }
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(hits.load(), 0);
    // Only the store holds references now; freeing it gives them all back.
    kvrl_method_store_remove_all_provided(store_, kLegacy);
    kvrl_method_store_free(store_);
    store_ = nullptr;
    for (const Keyed &m : coming) {
        EXPECT_EQ(0, m.refs.load()) << "key " << m.key;
    }
    for (const Keyed &m : steady) {
        EXPECT_EQ(0, m.refs.load());
        EXPECT_GT(m.taken.load(), 1);
    }
}

}  // namespace
