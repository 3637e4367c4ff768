// Provider objects and the provider store: loading and releasing,
// activation counts, the "default" fallback, registered providers,
// configuration pairs, operation bits and what the core does for a
// provider through its table.
#include "test/crypto/provider/provider_support.h"
#include "test/support/active_providers.h"

#include <kovrel/objects.h>
#include <kovrel/params.h>

#include "internal/core_dispatch.h"
#include "internal/dispatch_table.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/provider.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using kvrl_provider_test::common;
using kvrl_provider_test::oldest_error;

using Providers = kvrl_provider_test::ProviderTest;

using kvrl_test::active_providers;

TEST_F(Providers, WithNothingActivatedTheDefaultProviderIsTheFallback) {
    // The flag is read on both sides of the walk because asking for the active providers is itself
    // what activates the default one. That uses the permission up, so these three lines cannot
    // change places.
    EXPECT_TRUE(kvrl::provider::fallbacks_allowed(ctx()));
    EXPECT_EQ((std::set<std::string>{"default"}), active_providers(ctx()));
    EXPECT_FALSE(kvrl::provider::fallbacks_allowed(ctx()));
    // Activated once: a later walk finds it and makes no second one.
    KVRL_PROVIDER *d = kvrl_provider_find(ctx(), "default", 1);
    ASSERT_NE(nullptr, d);
    // A find takes a reference but no activation, so the count stays at 1 while d is held. That is
    // also why d goes back through kvrl_provider_free; KVRL_PROVIDER_release would take away the
    // fallback's activation as well.
    EXPECT_EQ(1, kvrl::provider::activation_count(d));
    EXPECT_EQ((std::set<std::string>{"default"}), active_providers(ctx()));
    EXPECT_EQ(1, kvrl::provider::activation_count(d));
    kvrl_provider_free(d);
    EXPECT_EQ(1, KVRL_PROVIDER_available(ctx(), "default"));
}

TEST_F(Providers, LoadingAProviderTurnsTheFallbackOff) {
    KVRL_PROVIDER *a = load("fake-a");
    EXPECT_FALSE(kvrl::provider::fallbacks_allowed(ctx()));
    EXPECT_EQ((std::set<std::string>{"fake-a"}), active_providers(ctx()));
    // With the fallback off, asking for "default" does not bring it in on demand; the answer is
    // plainly no.
    EXPECT_EQ(0, KVRL_PROVIDER_available(ctx(), "default"));
    EXPECT_EQ(1, KVRL_PROVIDER_release(a));
}

TEST_F(Providers, ALoadThatRetainsTheFallbackKeepsIt) {
    // The last argument, 1, is what retains the fallback; a load through load() clears it. The
    // flag is still set right after this call, and the walk below then activates "default" beside
    // "fake-a".
    KVRL_PROVIDER *a = KVRL_PROVIDER_attempt_load(ctx(), "fake-a", 1);
    ASSERT_NE(nullptr, a);
    EXPECT_TRUE(kvrl::provider::fallbacks_allowed(ctx()));
    EXPECT_EQ((std::set<std::string>{"default", "fake-a"}), active_providers(ctx()));
    EXPECT_EQ(1, KVRL_PROVIDER_release(a));
}

TEST_F(Providers, ExplicitlyLoadedDefaultIsNotActivatedAgainAsTheFallback) {
    KVRL_PROVIDER *d = load("default");
    EXPECT_EQ((std::set<std::string>{"default"}), active_providers(ctx()));
    // Had the walk activated the fallback on top of the explicit load, the count would be 2 here.
    EXPECT_EQ(1, kvrl::provider::activation_count(d));
    // A second load is the same object with a second activation.
    KVRL_PROVIDER *again = load("default");
    EXPECT_EQ(d, again);
    EXPECT_EQ(2, kvrl::provider::activation_count(d));
    // Each load needs its own release even though both gave the same pointer. The count goes from
    // 2 to 1, which leaves the provider available, and then to 0, where it is gone because the
    // earlier load turned the fallback off.
    EXPECT_EQ(1, KVRL_PROVIDER_release(again));
    EXPECT_EQ(1, KVRL_PROVIDER_available(ctx(), "default"));
    EXPECT_EQ(1, KVRL_PROVIDER_release(d));
    EXPECT_EQ(0, KVRL_PROVIDER_available(ctx(), "default"));
}

TEST_F(Providers, TheInitRunsAtTheFirstActivationAndTheTeardownAtTheLastReference) {
    KVRL_PROVIDER *a = load("fake-a");
    KVRL_PROVIDER *again = load("fake-a");
    // Two loads, one init: the second load finds the object in the store and adds an activation.
    // The exact counts rely on SetUp having reset the counters before this test.
    EXPECT_EQ(1, kvrl_fake::counters_a().inits.load());
    EXPECT_EQ(1, KVRL_PROVIDER_release(again));
    EXPECT_EQ(1, KVRL_PROVIDER_release(a));
    // Deactivated, still in the store: torn down with it.
    EXPECT_EQ(0, kvrl_fake::counters_a().teardowns.load());
    EXPECT_EQ(0, KVRL_PROVIDER_available(ctx(), "fake-a"));
    KVRL_PROVIDER *back = load("fake-a");
    // The object was deactivated but never destroyed, so loading it again reuses its initialised
    // state. Code that expects a fresh init after the last release would not get one while the
    // context lives.
    EXPECT_EQ(1, kvrl_fake::counters_a().inits.load()) << "initialised once per object";
    EXPECT_EQ(1, KVRL_PROVIDER_release(back));
}

TEST_F(Providers, ARegisteredProviderIsFoundOnlyOnceLoaded) {
    EXPECT_EQ(nullptr, kvrl_provider_find(ctx(), "fake-a", 1));
    EXPECT_EQ(nullptr, kvrl_provider_find(ctx(), "legacy", 1));
    // Not finding a provider is an answer and no failure: the queue stays empty, so callers may
    // probe with a find and need not clean up. A load that finds no init function does raise, as
    // the next test shows.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(0, KVRL_PROVIDER_available(ctx(), "legacy"));
    KVRL_PROVIDER *l = load("legacy");
    EXPECT_EQ(1, KVRL_PROVIDER_available(ctx(), "legacy"));
    EXPECT_EQ(1, KVRL_PROVIDER_release(l));
}

// A name neither built in nor registered would be a module to load; no
// module is ever loaded, whatever the text names.
TEST_F(Providers, ANameWithoutAnInitFunctionLoadsNothing) {
    for (const char *name : {"no-such-provider", "Vossik:modules/evil.library", "../legacy"}) {
        EXPECT_EQ(nullptr, KVRL_PROVIDER_activate_by_name(ctx(), name)) << name;
        const auto e = oldest_error();
        EXPECT_EQ(ERR_LIB_CRYPTO, e.lib) << name;
        // The reason here is itself a library number: the error is raised by the crypto library
        // and names the shared-object layer as the one that failed. It is compared bare, without
        // common(), which the shared reason codes in these tests go through.
        EXPECT_EQ(ERR_LIB_DSO, e.reason) << name;
        EXPECT_EQ(std::string("name=") + name, e.data);
        EXPECT_EQ(0, KVRL_PROVIDER_available(ctx(), name));
        // oldest_error() looks at the front of the queue, so an entry left over from this name
        // would be taken for the next one's.
        ERR_clear_all();
    }
}

TEST_F(Providers, AddingABuiltinNeedsANameAndAnInitFunction) {
    EXPECT_EQ(0, KVRL_PROVIDER_add_builtin(ctx(), "x", nullptr));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(0, KVRL_PROVIDER_add_builtin(ctx(), nullptr, kvrl_fake::fake_a_init));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
}

// A predefined name keeps its own init function even when a registered
// provider has the same name.
TEST_F(Providers, APredefinedNameIsNotTakenOverByARegisteredOne) {
    // Registering under a predefined name is accepted and reports success. What is ignored is its
    // init function, and the count of fake-b's inits staying at 0 proves it.
    ASSERT_EQ(1, KVRL_PROVIDER_add_builtin(ctx(), "null", kvrl_fake::fake_b_init));
    KVRL_PROVIDER *n = load("null");
    EXPECT_EQ(0, kvrl_fake::counters_b().inits.load());
    // The provider built in as "null" offers no digests, where fake-b would have answered with a
    // table. The last argument may be null when the caller does not care whether the answer may be
    // cached.
    EXPECT_EQ(nullptr, KVRL_PROVIDER_ask_operation(n, KVRL_OP_DIGEST, nullptr));
    EXPECT_EQ(1, KVRL_PROVIDER_release(n));
}

// The second of two objects of one name to join the store goes; the
// caller gets the one that was there.
TEST_F(Providers, AddingANameTheStoreHoldsGivesBackTheStoredProvider) {
    KVRL_PROVIDER *first = kvrl_provider_create(ctx(), "fake-a", nullptr, nullptr);
    KVRL_PROVIDER *second = kvrl_provider_create(ctx(), "fake-a", nullptr, nullptr);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    // Both objects are activated before either joins the store, so each runs the init for itself
    // and the count is 2. Initialisation is once per object, not once per name.
    ASSERT_EQ(1, kvrl_provider_take_activation(first, 1, 0));
    ASSERT_EQ(1, kvrl_provider_take_activation(second, 1, 0));
    EXPECT_EQ(2, kvrl_fake::counters_a().inits.load());
    KVRL_PROVIDER *actual = nullptr;
    // The store takes over the reference that kvrl_provider_create gave, and actual comes back
    // with one of its own. So the test frees actual and never first, which stays valid through the
    // store's reference.
    ASSERT_EQ(1, kvrl_provider_add_to_store(first, &actual, 0));
    EXPECT_EQ(first, actual);
    kvrl_provider_free(actual);
    // This call succeeds although second is not kept. It is destroyed inside the call, with its
    // activation still on it, so the pointer must not be used after this line; actual is the one
    // to go on with.
    ASSERT_EQ(1, kvrl_provider_add_to_store(second, &actual, 0));
    EXPECT_EQ(first, actual);
    EXPECT_EQ(1, kvrl_fake::counters_a().teardowns.load()) << "the second object is gone";
    kvrl_provider_free(actual);
    KVRL_PROVIDER *found = kvrl_provider_find(ctx(), "fake-a", 1);
    EXPECT_EQ(first, found);
    kvrl_provider_free(found);
    // The activation taken on first before it joined the store is still outstanding, and this
    // gives it back.
    EXPECT_EQ(1, kvrl_provider_release_activation(first, 1));
}

// Registered records past the first tens of the information array, and
// providers that joined the store out of name order: each is found by name
// and carries its own record's pairs.
TEST_F(Providers, ManyRegisteredProvidersLoadedOutOfOrder) {
    constexpr int kCount = 25;
    // Starting at 100 keeps all numbers at three digits, "many-100" to "many-124", so that the
    // order of the names as text is also their order by index.
    auto name_of = [](int i) { return "many-" + std::to_string(100 + i); };
    for (int i = 0; i < kCount; ++i) {
        const std::string name = name_of(i);
        ASSERT_EQ(1, KVRL_PROVIDER_add_builtin(ctx(), name.c_str(), kvrl_fake::fake_a_init));
        // The record is built up empty, then given a copied name and one pair. Once it is added to
        // the store the test frees neither, since both went over with the record.
        KVRL_PROVIDER_INFO info{};
        ASSERT_NE(nullptr, info.name = KVRL_STRDUP(name.c_str()));
        ASSERT_EQ(1, kvrl_provider_info_add_pair(&info, "index", std::to_string(i).c_str()));
        ASSERT_EQ(1, kvrl_provider_info_add_to_store(ctx(), &info));
    }
    std::vector<KVRL_PROVIDER *> loaded;
    // Counts from 24 down to 0, so every provider joins the store ahead of all those loaded before
    // it in name order. A store that merely appended would be in exactly the wrong order for the
    // lookups below.
    for (int i = kCount; i-- > 0;) {
        loaded.push_back(load(name_of(i).c_str()));
    }
    for (int i = 0; i < kCount; ++i) {
        KVRL_PROVIDER *p = kvrl_provider_find(ctx(), name_of(i).c_str(), 1);
        ASSERT_NE(nullptr, p) << name_of(i);
        EXPECT_EQ(name_of(i), KVRL_PROVIDER_get0_name(p));
        // A pointer parameter receives the address of the provider's own text and no copy. Nothing
        // is freed here, and index is read before the reference to p is given up.
        char *index = nullptr;
        KVRL_PARAM out[] = {KVRL_PARAM_make_utf8_ptr("index", &index, 0), KVRL_PARAM_make_end()};
        ASSERT_EQ(1, KVRL_PROVIDER_copy_config_pairs(p, out));
        EXPECT_STREQ(std::to_string(i).c_str(), index);
        kvrl_provider_free(p);
    }
    // As text "many-99" sorts after "many-124", because 9 is greater than 1. This is a lookup that
    // runs past the last of these names, and it must end in null.
    EXPECT_EQ(nullptr, kvrl_provider_find(ctx(), "many-99", 1));
    for (KVRL_PROVIDER *p : loaded) {
        EXPECT_EQ(1, KVRL_PROVIDER_release(p));
    }
}

TEST_F(Providers, ConfigurationPairs) {
    const char *greeting = "hello";
    const char *flag = "On";
    KVRL_PARAM params[] = {
        KVRL_PARAM_make_utf8_string("greeting", const_cast<char *>(greeting), 0),
        KVRL_PARAM_make_utf8_string("flag", const_cast<char *>(flag), 0),
        KVRL_PARAM_make_int("number", nullptr),  // not text: not a pair
        KVRL_PARAM_make_end(),
    };
    KVRL_PROVIDER *a = KVRL_PROVIDER_activate_with_params(ctx(), "fake-a", params);
    ASSERT_NE(nullptr, a);
    // The default passed is 7, which no recognised word yields, so a 7 below means that the
    // default was used and a 0 or 1 means that the value was understood.
    EXPECT_EQ(1, KVRL_PROVIDER_config_flag(a, "flag", 7));
    EXPECT_EQ(7, KVRL_PROVIDER_config_flag(a, "other", 7));
    EXPECT_EQ(7, KVRL_PROVIDER_config_flag(a, "number", 7));
    const struct {
        const char *value;
        int flag;
    } words[] = {{"1", 1},     {"yes", 1}, {"TRUE", 1}, {"oN", 1}, {"0", 0},   {"No", 0},
                 {"false", 0}, {"OFF", 0}, {"2", 7},    {"", 7},   {"yess", 7}};
    // The pairs pile up under one name, and the newest alone is looked at. After "OFF" has given
    // 0, adding "2" gives 7: a word that is not recognised falls to the caller's default and not
    // back to the older pair. Case does not matter, but the whole word must match, so "yess" is no
    // "yes".
    for (const auto &w : words) {
        ASSERT_EQ(1, KVRL_PROVIDER_add_config_pair(a, "flag", w.value));  // the last pair wins
        EXPECT_EQ(w.flag, KVRL_PROVIDER_config_flag(a, "flag", 7)) << w.value;
    }
    char *got = nullptr, *absent = nullptr;
    KVRL_PARAM out[] = {
        KVRL_PARAM_make_utf8_ptr("greeting", &got, 0),
        KVRL_PARAM_make_utf8_ptr("absent", &absent, 0),
        KVRL_PARAM_make_end(),
    };
    // A name the provider has no pair for is no error: the call still answers 1, and the pointer
    // keeps the null it was initialised with.
    ASSERT_EQ(1, KVRL_PROVIDER_copy_config_pairs(a, out));
    EXPECT_STREQ("hello", got);
    EXPECT_EQ(nullptr, absent);
    EXPECT_EQ(1, KVRL_PROVIDER_release(a));
}

TEST_F(Providers, OperationBits) {
    KVRL_PROVIDER *a = load("fake-a");
    // Starting from -1 shows that the call really wrote its answer, since a 0 could otherwise be
    // the variable's old value.
    int set = -1;
    ASSERT_EQ(1, kvrl_provider_test_operation_bit(a, 200, &set));
    EXPECT_EQ(0, set) << "beyond the array: not constructed";
    ASSERT_EQ(1, kvrl_provider_mark_operation_bit(a, 21));
    ASSERT_EQ(1, kvrl_provider_test_operation_bit(a, 21, &set));
    EXPECT_EQ(1, set);
    // Bit 20 is the neighbour of the one just marked; packed eight to a byte both fall into byte 2
    // (20 / 8 and 21 / 8). Marking must set the one bit and leave the rest of its byte alone.
    ASSERT_EQ(1, kvrl_provider_test_operation_bit(a, 20, &set));
    EXPECT_EQ(0, set);
    EXPECT_EQ(0, kvrl_provider_test_operation_bit(a, 21, nullptr));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(1, KVRL_PROVIDER_release(a));
}

TEST_F(Providers, AskingAProviderForWhatItDoesNotOffer) {
    KVRL_PROVIDER *a = load("fake-a");
    EXPECT_STREQ("fake-a", KVRL_PROVIDER_get0_name(a));
    // The fake provider's init hands out the address of its counters as its provider context, and
    // the core passes that pointer on unchanged.
    EXPECT_EQ(&kvrl_fake::counters_a(), KVRL_PROVIDER_get0_provider_ctx(a));
    EXPECT_EQ(nullptr, KVRL_PROVIDER_describe_params(a));
    KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
    // The answers for what is not offered differ by call: querying parameters gives 0, while the
    // capabilities and the self-test below give 1, for having nothing to report is no failure
    // there.
    EXPECT_EQ(0, KVRL_PROVIDER_query_params(a, none));
    EXPECT_EQ(1, KVRL_PROVIDER_get_capabilities(a, "TLS-GROUP", nullptr, nullptr));
    EXPECT_EQ(1, KVRL_PROVIDER_run_self_test(a));
    int no_cache = -1;
    const KVRL_ALGORITHM *algs = KVRL_PROVIDER_ask_operation(a, KVRL_OP_DIGEST, &no_cache);
    ASSERT_NE(nullptr, algs);
    EXPECT_EQ(0, no_cache);
    // One row carries all names of an algorithm, separated by colons. This is the form in which
    // aliases, dotted identifiers among them, reach the name map.
    EXPECT_STREQ("FAKE-SHA:FAKESHA:1.2.3.4", algs[0].algorithm_names);
    // A table that was asked for is handed back once the caller is done with it, and algs is not
    // read after this. The cipher query that follows got null and so has nothing to return.
    KVRL_PROVIDER_return_operation(a, KVRL_OP_DIGEST, algs);
    EXPECT_EQ(nullptr, KVRL_PROVIDER_ask_operation(a, KVRL_OP_CIPHER, &no_cache));
    EXPECT_EQ(nullptr, KVRL_PROVIDER_get0_name(nullptr));
    EXPECT_EQ(nullptr, KVRL_PROVIDER_get0_provider_ctx(nullptr));
    EXPECT_EQ(1, KVRL_PROVIDER_release(a));
}

TEST_F(Providers, TheModuleDirectory) {
    EXPECT_EQ(nullptr, KVRL_PROVIDER_get0_module_dir(ctx()));
    ASSERT_EQ(1, KVRL_PROVIDER_set_module_dir(ctx(), "Work:providers"));
    EXPECT_STREQ("Work:providers", KVRL_PROVIDER_get0_module_dir(ctx()));
    // Null is a valid value and clears the directory, so the getter is back to the null it gave
    // before anything was set.
    ASSERT_EQ(1, KVRL_PROVIDER_set_module_dir(ctx(), nullptr));
    EXPECT_EQ(nullptr, KVRL_PROVIDER_get0_module_dir(ctx()));
}

// What the core does behind its table, called as an application's
// provider calls it (through the table its init was given).
class Core : public Providers {
  protected:
    // The base class must come first, since it resets the counters and makes the context. Loading
    // fake-a then runs its init, which leaves the core's table and handle in those counters for
    // the tests to pick up.
    void SetUp() override {
        Providers::SetUp();
        a_ = load("fake-a");
        core_ = kvrl_fake::counters_a().core;
        handle_ = kvrl_fake::counters_a().handle;
        ASSERT_TRUE(core_ != nullptr && handle_ != nullptr);
    }
    // The provider is released before the base class frees the context that holds it.
    void TearDown() override {
        KVRL_PROVIDER_release(a_);
        Providers::TearDown();
    }
    // Looks up a core function by its id and casts it to F. The table stores untyped function
    // pointers, so nothing checks that F is the signature the id stands for; each caller has to
    // spell it correctly.
    template <class F>
    F fn(int id) {
        auto f = kvrl::dispatch::find_as<F>(core_, id);
        EXPECT_NE(nullptr, reinterpret_cast<void *>(f)) << id;
        return f;
    }
    KVRL_PROVIDER *a_ = nullptr;
    const KVRL_DISPATCH *core_ = nullptr;
    const KVRL_CORE_HANDLE *handle_ = nullptr;
};

TEST_F(Core, TheTableHoldsItsFiftyThreeFunctionsInItsOrder) {
    // The ids are listed as the table holds them, which is not ascending: 4 stands before 3, and
    // 120 between 10 and 40. Adding, dropping or moving a function in the core's table means
    // changing this list too.
    const int order[] = {1,  2,  4,  3,  5,   6,  7,   8,  9,   10,  120, 40,  41,  42,  43,  49, 48, 50,
                         44, 45, 46, 47, 100, 95, 101, 98, 102, 96,  103, 99,  104, 97,  20,  21, 22, 23,
                         24, 25, 26, 27, 28,  29, 30,  31, 105, 106, 107, 108, 109, 110, 111, 11, 12};
    size_t k = 0;
    for (const KVRL_DISPATCH *d = core_; d->function_id != 0; ++d, ++k) {
        // Stops before order is read past its end if the table has grown. A table that has become
        // shorter is caught by the comparison of the lengths after the loop.
        ASSERT_LT(k, std::size(order));
        EXPECT_EQ(order[k], d->function_id);
        EXPECT_NE(nullptr, d->function);
    }
    EXPECT_EQ(std::size(order), k);
}

TEST_F(Core, TheProviderAsksForItsParameters) {
    auto get_params = fn<int (*)(const KVRL_CORE_HANDLE *, KVRL_PARAM *)>(KVRL_FUNC_CORE_GET_PARAMS);
    // The pair is added after the provider was initialised and is still found: the core looks at
    // the configuration at the time of the call, under any name that is not one of its own
    // parameters.
    ASSERT_EQ(1, KVRL_PROVIDER_add_config_pair(a_, "greeting", "hello"));
    char *version = nullptr, *name = nullptr, *module = nullptr, *greeting = nullptr;
    KVRL_PARAM params[] = {
        KVRL_PARAM_make_utf8_ptr(KVRL_PROV_PARAM_CORE_VERSION, &version, 0),
        KVRL_PARAM_make_utf8_ptr(KVRL_PROV_PARAM_CORE_PROV_NAME, &name, 0),
        KVRL_PARAM_make_utf8_ptr(KVRL_PROV_PARAM_CORE_MODULE_FILENAME, &module, 0),
        KVRL_PARAM_make_utf8_ptr("greeting", &greeting, 0),
        KVRL_PARAM_make_end(),
    };
    ERR_clear_all();
    ASSERT_EQ(1, get_params(handle_, params));
    EXPECT_STREQ("4.1.1", version);
    EXPECT_STREQ("fake-a", name);
    EXPECT_STREQ("hello", greeting);
    // No provider comes from a module file: null is stored, and the
    // shared-object layer's word for the missing module stays behind.
    EXPECT_EQ(nullptr, module);
    // The pointer was null to begin with, so its value alone proves nothing. The parameter's own
    // mark tells a null that was stored from an entry that was passed over.
    EXPECT_EQ(1, KVRL_PARAM_was_set(&params[2]));
    EXPECT_EQ(0u, params[2].return_size);
    const auto left = oldest_error();
    EXPECT_EQ(ERR_LIB_DSO, left.lib);
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), left.reason);
    ERR_clear_all();
    // Only what is asked is set.
    char *only = nullptr;
    KVRL_PARAM one[] = {KVRL_PARAM_make_utf8_ptr(KVRL_PROV_PARAM_CORE_PROV_NAME, &only, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, get_params(handle_, one));
    EXPECT_STREQ("fake-a", only);
    auto gettable = fn<const KVRL_PARAM *(*)(const KVRL_CORE_HANDLE *)>(KVRL_FUNC_CORE_GETTABLE_PARAMS);
    const KVRL_PARAM *described = gettable(handle_);
    ASSERT_NE(nullptr, KVRL_PARAM_find_const(described, KVRL_PROV_PARAM_CORE_MODULE_FILENAME));
    EXPECT_EQ(static_cast<uint32_t>(KVRL_PARAM_UTF8_TEXT_PTR), described[0].data_type);
    auto get_libctx = fn<KVRL_CORE_CTX *(*)(const KVRL_CORE_HANDLE *)>(KVRL_FUNC_CORE_GET_LIBCTX);
    // The core context a provider gets is opaque to it; converted back, it is the very library
    // context the provider was loaded into.
    EXPECT_EQ(ctx(), kvrl_lib_ctx_from_core(get_libctx(handle_)));
}

using VsetError = void (*)(const KVRL_CORE_HANDLE *, uint32_t, const char *, va_list);
// The core's function takes a va_list, and a list can be started only inside a variadic function,
// so this one stands in for the provider's own error helper. With a null fmt no arguments follow
// and the error carries no text.
void raise_through(VsetError f, const KVRL_CORE_HANDLE *h, uint32_t reason, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    f(h, reason, fmt, ap);
    va_end(ap);
}

TEST_F(Core, TheProviderRaisesUnderItsOwnLibrary) {
    auto new_error = fn<void (*)(const KVRL_CORE_HANDLE *)>(KVRL_FUNC_CORE_NEW_ERROR);
    auto debug =
        fn<void (*)(const KVRL_CORE_HANDLE *, const char *, int, const char *)>(KVRL_FUNC_CORE_SET_ERROR_DEBUG);
    auto vset = fn<VsetError>(KVRL_FUNC_CORE_VSET_ERROR);
    const int lib = kvrl_provider_error_library(a_);
    ASSERT_GE(lib, 128);
    ERR_clear_all();
    // One error takes three calls in this order: the first opens an entry, the second gives it a
    // place in the source, and the third its reason and text. The last two fill in the newest
    // entry, so without the first they would write into an older error.
    new_error(handle_);
    debug(handle_, "fake.c", 12, "fake_fn");
    // A bare reason such as 101 is filed under the provider's library number, and "x=%d" with 5
    // becomes the data "x=5".
    raise_through(vset, handle_, 101, "x=%d", 5);
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    EXPECT_EQ(ERR_PACK(lib, 101), ERR_peek_newest_full(&file, &line, &func, &data, &flags));
    EXPECT_STREQ("fake.c", file);
    EXPECT_EQ(12, line);
    EXPECT_STREQ("fake_fn", func);
    EXPECT_STREQ("x=5", data);
    // Library bits given: that library; bit 31: the system's error number.
    new_error(handle_);
    raise_through(vset, handle_, ERR_PACK(ERR_LIB_BIO, 102), nullptr);
    EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, 102), ERR_peek_newest_code());
    new_error(handle_);
    raise_through(vset, handle_, ERR_SYSTEM_FLAG | 5, nullptr);
    EXPECT_EQ(ERR_SYSTEM_FLAG | 5u, ERR_peek_newest_code());
    // Marks.
    auto mark = fn<int (*)(const KVRL_CORE_HANDLE *)>(KVRL_FUNC_CORE_SET_ERROR_MARK);
    auto count = fn<int (*)(const KVRL_CORE_HANDLE *)>(KVRL_FUNC_CORE_COUNT_TO_MARK);
    auto pop = fn<int (*)(const KVRL_CORE_HANDLE *)>(KVRL_FUNC_CORE_POP_ERROR_TO_MARK);
    // The mark sits on the newest entry, the system error 5. Reason 103 is the one error raised
    // above it, so the count is 1, and popping removes it and makes the system error the newest
    // again.
    ASSERT_EQ(1, mark(handle_));
    new_error(handle_);
    raise_through(vset, handle_, 103, nullptr);
    EXPECT_EQ(1, count(handle_));
    ASSERT_EQ(1, pop(handle_));
    EXPECT_EQ(ERR_SYSTEM_FLAG | 5u, ERR_peek_newest_code());
    ERR_clear_all();
}

TEST_F(Core, TheFormatterIntoABufferAnswersMinusOneWhenTheTextDoesNotFit) {
    using Vsnprintf = int (*)(char *, size_t, const char *, va_list);
    auto f = fn<Vsnprintf>(KVRL_FUNC_BIO_VSNPRINTF);
    auto call = [&](char *buf, size_t n, const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        const int r = f(buf, n, fmt, ap);
        va_end(ap);
        return r;
    };
    char buf[8];
    // "12-ab" is five characters and takes six bytes with its terminator, which fits into eight.
    EXPECT_EQ(5, call(buf, sizeof buf, "%d-%s", 12, "ab"));
    EXPECT_STREQ("12-ab", buf);
    // Eight characters need nine bytes, one more than there is. The C library's vsnprintf would
    // answer 8, the length wanted; this one answers -1, so a caller cannot learn the needed size
    // from it.
    EXPECT_EQ(-1, call(buf, sizeof buf, "%s", "eight ch"));
}

using ObjUpcall = int (*)(const KVRL_CORE_HANDLE *, const char *, const char *, const char *);

// Identifiers a provider brings: made once (the answer is the new NID),
// known ones (built in or made before, as dotted text or by a name)
// answer 1 as they are, a name or identifier taken by another object is
// refused.
TEST_F(Core, TheProviderMakesObjectIdentifiers) {
    auto create = fn<ObjUpcall>(KVRL_FUNC_CORE_OBJ_CREATE);
    constexpr int kNewNid = -1;  // the answer is the NID the object got
    // The rows run in order against one set of tables and build on each other: the second and the
    // fifth need the object made by the first, and the seventh is refused because the first took
    // its long name.
    struct Case {
        const char *oid, *sn, *ln;
        int result;
        int reason;  // of OBJ's error, 0 for none
    };
    // clang-format off
    const Case cases[] = {
        {"1.3.6.1.4.1.59999.7.1", "kvTestAlg", "kovrel test algorithm", kNewNid, 0},
        {"1.3.6.1.4.1.59999.7.1", "kvTestAlg", "kovrel test algorithm", 1, 0},  // made before
        {"2.16.840.1.101.3.4.2.1", "kvOtherName", nullptr, 1, 0},              // SHA256, built in
        {"SHA256", "kvOtherName", nullptr, 1, 0},                              // known by its name
        {"kvTestAlg", nullptr, nullptr, 1, 0},                                 // and a made one
        {"1.3.6.1.4.1.59999.7.2", "SHA256", nullptr, 0, OBJ_R_OID_EXISTS},      // a name taken
        {"1.3.6.1.4.1.59999.7.3", nullptr, "kovrel test algorithm", 0, OBJ_R_OID_EXISTS},
        {"1.3.6.1.4.1.59999.7.4", nullptr, nullptr, kNewNid, 0},                // no names
    };
    // clang-format on
    for (const Case &c : cases) {
        ERR_clear_all();
        const int r = create(handle_, c.oid, c.sn, c.ln);
        if (c.result == kNewNid) {
            // A new NID cannot be written into the table beforehand, so it is checked by its range
            // and by looking the identifier up. The range also keeps it apart from the plain 1
            // that means already known.
            EXPECT_GE(r, KOVREL_NUM_BUILTIN_NIDS) << c.oid;
            EXPECT_EQ(r, OBJ_txt2nid(c.oid)) << c.oid;
            continue;
        }
        EXPECT_EQ(c.result, r) << (c.oid ? c.oid : "null") << " " << c.sn;
        const auto e = oldest_error();
        EXPECT_EQ(c.reason, e.reason) << (c.oid ? c.oid : "null") << " " << c.sn;
        if (c.reason != 0) {
            EXPECT_EQ(ERR_LIB_OBJ, e.lib);
        }
    }
    const int nid = OBJ_txt2nid("1.3.6.1.4.1.59999.7.1");
    EXPECT_NE(NID_UNDEF, nid);
    EXPECT_EQ(nid, OBJ_sn2nid("kvTestAlg"));
    EXPECT_STREQ("kovrel test algorithm", OBJ_nid2ln(nid));
    EXPECT_EQ(NID_UNDEF, OBJ_sn2nid("kvOtherName")) << "a known identifier is left as it is";
    // A refused object leaves nothing behind: its short name was taken, so its identifier was not
    // entered either.
    EXPECT_EQ(NID_UNDEF, OBJ_txt2nid("1.3.6.1.4.1.59999.7.2"));
    // No identifier text is no known identifier: the object is made by its
    // names alone, and the answer is its new NID.
    ERR_clear_all();
    const int bare = create(handle_, nullptr, "kvNoIdentifier", nullptr);
    EXPECT_GE(bare, KOVREL_NUM_BUILTIN_NIDS);
    EXPECT_EQ(bare, OBJ_sn2nid("kvNoIdentifier"));
    // Text that is no identifier fails.
    ERR_clear_all();
    EXPECT_EQ(0, create(handle_, "1.x.3", "kvBroken", nullptr));
    EXPECT_EQ(NID_UNDEF, OBJ_sn2nid("kvBroken"));
    ERR_clear_all();
}

// Signature algorithms a provider registers by name: every name resolves
// (an empty digest name means none), and a signature known already keeps
// the triple it has.
TEST_F(Core, TheProviderRegistersSignatureAlgorithms) {
    auto create = fn<ObjUpcall>(KVRL_FUNC_CORE_OBJ_CREATE);
    auto sigid = fn<ObjUpcall>(KVRL_FUNC_CORE_OBJ_ADD_SIGID);
    // The algorithms below are registered by name, so the key and both signatures have to exist
    // first. The third is for a signature that goes without a digest.
    const int key = create(handle_, "1.3.6.1.4.1.59999.8.1", "kvTestKey", "kovrel test key");
    const int sig = create(handle_, "1.3.6.1.4.1.59999.8.2", "kvTestSig", "kovrel test signature");
    const int pure = create(handle_, "1.3.6.1.4.1.59999.8.3", "kvTestPureSig", nullptr);
    ASSERT_EQ(key, OBJ_sn2nid("kvTestKey"));
    ASSERT_EQ(sig, OBJ_sn2nid("kvTestSig"));
    ASSERT_EQ(pure, OBJ_sn2nid("kvTestPureSig"));
    ASSERT_GE(key, KOVREL_NUM_BUILTIN_NIDS);
    // The second row asks for SHA512 on a signature already bound to SHA256; it answers 1 and the
    // old triple stays. In the failing rows the NIDs are 0, which skips the look at the triple.
    struct Case {
        const char *sign, *digest, *pkey;
        int result;
        int sig_nid, dig_nid, key_nid;  // the triple afterwards, when sig_nid is non-zero
    };
    // clang-format off
    const Case cases[] = {
        {"kvTestSig", "SHA256", "kovrel test key", 1, sig, NID_SHA256, key},
        {"kvTestSig", "SHA512", "kvTestKey", 1, sig, NID_SHA256, key},         // known: unchanged
        {"1.3.6.1.4.1.59999.8.3", "", "kvTestKey", 1, pure, NID_UNDEF, key},
        {"RSA-SHA256", "SHA512", "kvTestKey", 1, NID_RSA_SHA256, NID_SHA256, NID_rsaEncryption},  // built in
        {"kvNoSuchSig", "SHA256", "kvTestKey", 0, 0, 0, 0},
        {"kvTestSig", "kvNoSuchDigest", "kvTestKey", 0, 0, 0, 0},
        {"kvTestSig", nullptr, "kvNoSuchKey", 0, 0, 0, 0},
        {"kvTestSig", "SHA256", nullptr, 0, 0, 0, 0},
    };
    // clang-format on
    for (const Case &c : cases) {
        ERR_clear_all();
        EXPECT_EQ(c.result, sigid(handle_, c.sign, c.digest, c.pkey)) << c.sign;
        if (c.result == 0) {
            EXPECT_EQ(ERR_LIB_OBJ, oldest_error().lib) << c.sign << ": a failure says why";
        }
        if (c.sig_nid != 0) {
            // Both start at -1, which no row expects, so an undefined digest has to be written by
            // the call and cannot be a value left untouched.
            int dig = -1, pk = -1;
            ASSERT_EQ(1, OBJ_find_sigid_algs(c.sig_nid, &dig, &pk)) << c.sign;
            EXPECT_EQ(c.dig_nid, dig) << c.sign;
            EXPECT_EQ(c.key_nid, pk) << c.sign;
        }
    }
    int found = 0;
    // The way back, from digest and key to the signature, has to agree with the table that leads
    // from the signature to its parts.
    ASSERT_EQ(1, OBJ_find_sigid_by_algs(&found, NID_SHA256, key));
    EXPECT_EQ(sig, found);
    ERR_clear_all();
}

// A provider whose init brings its identifiers, as a provider of the
// application's own does: after its load the tables know them.
int g_obj_init_result;
// Uses the core's table during the init itself, so the functions handed in must already work at
// that point. Its own table is empty, and static because the core keeps using it after the return.
int objects_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    auto create = kvrl::dispatch::find_as<ObjUpcall>(in, KVRL_FUNC_CORE_OBJ_CREATE);
    auto sigid = kvrl::dispatch::find_as<ObjUpcall>(in, KVRL_FUNC_CORE_OBJ_ADD_SIGID);
    static const KVRL_DISPATCH none[] = {{0, nullptr}};
    *out = none;
    *provctx = nullptr;
    // The chain stops at the first 0. Creating answers a new NID or 1, both of which count as
    // true, and the signature algorithm comes last because its names must resolve by then. The
    // result is also the init's return value, so any failure makes the load fail.
    g_obj_init_result = create != nullptr && sigid != nullptr &&
                        create(handle, "1.3.6.1.4.1.59999.9.1", "kvInitKey", "kovrel init key") &&
                        create(handle, "1.3.6.1.4.1.59999.9.2", "kvInitSig", "kovrel init signature") &&
                        sigid(handle, "kvInitSig", "SHA256", "kvInitKey");
    return g_obj_init_result;
}

TEST_F(Providers, AProvidersInitBringsItsObjectIdentifiers) {
    ASSERT_EQ(1, KVRL_PROVIDER_add_builtin(ctx(), "fake-objects", objects_init));
    EXPECT_EQ(NID_UNDEF, OBJ_sn2nid("kvInitSig"));
    ERR_clear_all();
    KVRL_PROVIDER *p = load("fake-objects");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, g_obj_init_result);
    int dig = 0, key = 0;
    ASSERT_EQ(1, OBJ_find_sigid_algs(OBJ_txt2nid("1.3.6.1.4.1.59999.9.2"), &dig, &key));
    EXPECT_EQ(NID_SHA256, dig);
    EXPECT_EQ(OBJ_sn2nid("kvInitKey"), key);
    EXPECT_STREQ("kovrel init signature", OBJ_nid2ln(OBJ_sn2nid("kvInitSig")));
    EXPECT_EQ(1, KVRL_PROVIDER_release(p));
}

int g_stops;
// Adds the value behind arg instead of 1, so the sum shows both that the handler ran and that it
// was given its own argument.
void count_stop(void *arg) { g_stops += *static_cast<int *>(arg); }

TEST_F(Core, ThreadStopHandlersBelongToTheProvider) {
    auto start =
        fn<int (*)(const KVRL_CORE_HANDLE *, KVRL_thread_stop_handler_fn, void *)>(KVRL_FUNC_CORE_THREAD_START);
    int weight = 3;
    g_stops = 0;
    ASSERT_EQ(1, start(handle_, count_stop, &weight));
    // The handlers registered through the table are filed under the provider and not under its
    // library context, so the provider's address is passed where a context is expected. A sum of 3
    // means that the handler ran exactly once.
    kvrl_thread_stop_for_context(reinterpret_cast<KVRL_LIB_CTX *>(a_));
    EXPECT_EQ(3, g_stops);
}

// A provider with reason texts: they are loaded under its library number
// at its initialisation, and a code that names a library fails it.
const ERR_STRING_ENTRY kReasons[] = {{101, "fake reason one"}, {102, "fake reason two"}, {0, nullptr}};
// The second entry has library bits in its code. A provider may give bare reasons only, since the
// core adds the library number itself.
const ERR_STRING_ENTRY kBadReasons[] = {{101, "fine"}, {ERR_PACK(ERR_LIB_BIO, 5), "a library's"}, {0, nullptr}};
int g_reason_teardowns;

// The list is a template argument because the callback, having no captures and a null provider
// context, has no other way to tell which list is meant. Each instantiation gets a table of its
// own.
template <const ERR_STRING_ENTRY *Reasons>
int reasons_init(const KVRL_CORE_HANDLE *, const KVRL_DISPATCH *, const KVRL_DISPATCH **out, void **provctx) {
    static const KVRL_DISPATCH table[] = {
        {KVRL_FUNC_PROVIDER_GET_REASON_STRINGS,
         reinterpret_cast<void (*)(void)>(+[](void *) -> const ERR_STRING_ENTRY * { return Reasons; })},
        {KVRL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(+[](void *) { ++g_reason_teardowns; })},
        {0, nullptr}};
    *out = table;
    *provctx = nullptr;
    return 1;
}

TEST_F(Providers, AProvidersReasonTextsAreLoadedUnderItsLibrary) {
    ASSERT_EQ(1, KVRL_PROVIDER_add_builtin(ctx(), "fake-reasons", reasons_init<kReasons>));
    ASSERT_EQ(1, KVRL_PROVIDER_add_builtin(ctx(), "fake-bad-reasons", reasons_init<kBadReasons>));
    ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_ERROR_STRINGS, nullptr));
    KVRL_PROVIDER *p = load("fake-reasons");
    // The library number is given out at run time, so codes are packed with what the provider
    // reports and never with a constant.
    const int lib = kvrl_provider_error_library(p);
    EXPECT_STREQ("fake reason two", ERR_reason_text(ERR_PACK(lib, 102)));
    EXPECT_STREQ("fake-reasons", ERR_library_text(ERR_PACK(lib, 0)));
    // Both instantiations count in the same variable. The good provider is still loaded while the
    // bad one fails, so the 1 below belongs to the bad one.
    g_reason_teardowns = 0;
    // Calls the library directly, as load() would report the expected null as a failure. The init
    // itself returns 1 and the reason texts are refused after it, which is why a teardown is due.
    EXPECT_EQ(nullptr, KVRL_PROVIDER_activate_by_name(ctx(), "fake-bad-reasons"));
    EXPECT_EQ(1, g_reason_teardowns) << "the failed provider is torn down again";
    ERR_clear_all();
    EXPECT_EQ(1, KVRL_PROVIDER_release(p));
}

// The context's objects go in their order: a provider torn down with its
// store still finds the name map and the method store of its context.
struct OrderProbe {
    const KVRL_CORE_HANDLE *handle;
    KVRL_CORE_CTX *(*get_libctx)(const KVRL_CORE_HANDLE *);
    bool namemap = false, evp_store = false, ran = false;
};
// The probe is the provider's context and is read after the provider is gone, so it has to outlive
// both the provider and its library context.
OrderProbe g_probe;

int order_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    static const KVRL_DISPATCH table[] = {
        {KVRL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(+[](void *arg) {
             auto *p = static_cast<OrderProbe *>(arg);
             // The handle kept from the init still leads to the library context during the
             // teardown, which is what lets a provider look at its surroundings at that point.
             KVRL_LIB_CTX *c = kvrl_lib_ctx_from_core(p->get_libctx(p->handle));
             p->namemap = KVRL_LIB_CTX_get_data(c, KVRL_LIB_CTX_NAMEMAP_INDEX) != nullptr;
             p->evp_store = KVRL_LIB_CTX_get_data(c, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX) != nullptr;
             p->ran = true;
         })},
        {0, nullptr}};
    // Assigning the whole struct also puts the three flags back to false, so nothing from an
    // earlier init can pass for a result.
    g_probe = {handle,
               kvrl::dispatch::find_as<KVRL_CORE_CTX *(*)(const KVRL_CORE_HANDLE *)>(in, KVRL_FUNC_CORE_GET_LIBCTX)};
    *out = table;
    *provctx = &g_probe;
    return 1;
}

// Uses no fixture, because the context has to be freed inside the test body for the probe to be
// read afterwards.
TEST(ProviderTeardown, ProvidersGoBeforeTheStoresAndTheNameMap) {
    kvrl_test::Opener opener;
    KVRL_LIB_CTX *c = KVRL_LIB_CTX_new();
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(1, KVRL_PROVIDER_add_builtin(c, "fake-order", order_init));
    KVRL_PROVIDER *p = KVRL_PROVIDER_activate_by_name(c, "fake-order");
    ASSERT_NE(nullptr, p);
    // Drops the reference and leaves the activation in place, so the provider is still active when
    // the context goes and its teardown runs within KVRL_LIB_CTX_free.
    kvrl_provider_free(p);  // the store's reference is the last one
    KVRL_LIB_CTX_free(c);
    // Checked first, since a teardown that never ran would leave the other two flags false as well
    // and look like a wrong order.
    EXPECT_TRUE(g_probe.ran);
    EXPECT_TRUE(g_probe.namemap);
    EXPECT_TRUE(g_probe.evp_store);
}

}  // namespace
