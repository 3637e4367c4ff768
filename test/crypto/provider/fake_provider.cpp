// The fake providers of the provider framework's tests.
#include "test/crypto/provider/fake_provider.h"

#include "internal/evp_fetch.h"
#include "internal/provider.h"

#include <string_view>

namespace kvrl_fake {

namespace {

// Defines three in-memory providers over constant algorithm tables, and the method callbacks that
// evp_generic_fetch uses to turn a table entry into a counted Method. A fetch builds a Method
// holding its implementation's tag and a provider reference; tag_of reads the tag and gives the
// method back. The provider objects and the live-method count are process-wide, so contexts and
// tests share them.
std::atomic<int> g_live{0};

// One fake implementation: function 1 answers its tag.
template <int Tag>
int tag_fn() {
    return Tag;
}

// Each tag gets its own table, so the function reached through a fetched algorithm shows which
// entry was chosen: kImpl<201> answers 201.
template <int Tag>
const KVRL_DISPATCH kImpl[] = {{1, reinterpret_cast<void (*)(void)>(&tag_fn<Tag>)}, {0, nullptr}};

using kvrl_test::algorithms;

constexpr auto kDigestsA = algorithms(
    KVRL_ALGORITHM{"FAKE-SHA:FAKESHA:1.2.3.4", "provider=fake-a,fips=yes,fake.speed=3", kImpl<101>, "fake SHA of a"},
    KVRL_ALGORITHM{"FAKE-MD", "provider=fake-a,fips=no,output=der", kImpl<102>, nullptr},
    KVRL_ALGORITHM{"FAKE-XOF", "provider=fake-a,fake.label='two words'", kImpl<103>, nullptr});
constexpr auto kDigestsB =
    algorithms(KVRL_ALGORITHM{"FAKE-SHA:FAKE-SHA-ALT", "provider=fake-b,fips=no,fake.speed=7", kImpl<201>, nullptr},
               KVRL_ALGORITHM{"FAKE-MD", "provider=fake-b,output=pem", kImpl<202>, nullptr});
constexpr auto kCiphersB = algorithms(KVRL_ALGORITHM{"FAKE-CIPHER", "provider=fake-b", kImpl<203>, nullptr});
constexpr auto kVolatile = algorithms(KVRL_ALGORITHM{"FAKE-VOLATILE", "provider=fake-nostore", kImpl<301>, nullptr});

kvrl_test::TestProvider g_a{"fake-a", {{KVRL_OP_DIGEST, kDigestsA.data()}}};
kvrl_test::TestProvider g_b{"fake-b", {{KVRL_OP_DIGEST, kDigestsB.data()}, {KVRL_OP_CIPHER, kCiphersB.data()}}};
kvrl_test::TestProvider g_nostore{"fake-nostore", {{KVRL_OP_DIGEST, kVolatile.data()}}, false};

}  // namespace

void *new_method(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store) {
    auto *m = new Method;
    m->no_store = no_store;
    m->name_id = name_id;
    // Only the fake implementations answer a tag: a real provider's first
    // function (a digest's newctx, say) is not called, as it would make a
    // context nobody frees.
    const bool fake = std::string_view(algo->algorithm_names).starts_with("FAKE-");
    // The prefix is tested on the start of the whole name list, so an entry's first name decides.
    // Other methods keep tag 0.
    m->tag = fake ? reinterpret_cast<int (*)()>(algo->implementation[0].function)() : 0;
    m->prov = prov;
    // Paired with the release in free_method, so the provider outlives its methods.
    kvrl_provider_up_ref(prov);
    ++g_live;
    return m;
}

int up_ref(void *method) {
    static_cast<Method *>(method)->refs.fetch_add(1);
    return 1;
}

void free_method(void *method) {
    auto *m = static_cast<Method *>(method);
    // fetch_sub returns the count before the decrement, so 1 marks the last reference.
    if (m != nullptr && m->refs.fetch_sub(1) == 1) {
        kvrl_provider_free(m->prov);
        delete m;
        --g_live;
    }
}

int live_methods() { return g_live.load(); }

Method *fetch(KVRL_LIB_CTX *ctx, const char *name, const char *query, int operation) {
    return static_cast<Method *>(evp_generic_fetch(ctx, operation, name, query, new_method, up_ref, free_method));
}

int tag_of(KVRL_LIB_CTX *ctx, const char *name, const char *query, int operation) {
    Method *m = fetch(ctx, name, query, operation);
    if (m == nullptr) {
        return 0;
    }
    // Copied first, because giving back the reference may delete the method.
    const int tag = m->tag;
    free_method(m);
    return tag;
}

void release(Method *m) { free_method(m); }

int fake_a_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    return kvrl_test::init<g_a>(handle, in, out, provctx);
}
int fake_b_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    return kvrl_test::init<g_b>(handle, in, out, provctx);
}
int fake_nostore_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                      void **provctx) {
    return kvrl_test::init<g_nostore>(handle, in, out, provctx);
}

Counters &counters_a() { return g_a.log; }
Counters &counters_b() { return g_b.log; }
Counters &counters_nostore() { return g_nostore.log; }

void reset_counters() {
    // The live-method count is not reset; tests compare it with a value taken earlier.
    for (kvrl_test::TestProvider *p : {&g_a, &g_b, &g_nostore}) {
        p->log.reset();
    }
}

bool register_all(KVRL_LIB_CTX *ctx) {
    // Stops at the first failure, leaving earlier registrations in place.
    return kvrl_test::add_builtin<g_a>(ctx) && kvrl_test::add_builtin<g_b>(ctx) &&
           kvrl_test::add_builtin<g_nostore>(ctx);
}

}  // namespace kvrl_fake
