// The fake providers of the provider framework's tests.
#include "test/crypto/provider/fake_provider.h"

#include "internal/evp_fetch.h"
#include "internal/provider.h"

namespace kvrl_fake {

namespace {

std::atomic<int> g_live{0};

// One fake implementation: function 1 answers its tag.
template <int Tag>
int tag_fn() {
    return Tag;
}

template <int Tag>
const KVRL_DISPATCH kImpl[] = {{1, reinterpret_cast<void (*)(void)>(&tag_fn<Tag>)}, {0, nullptr}};

const KVRL_ALGORITHM kDigestsA[] = {
    {"FAKE-SHA:FAKESHA:1.2.3.4", "provider=fake-a,fips=yes,fake.speed=3", kImpl<101>, "fake SHA of a"},
    {"FAKE-MD", "provider=fake-a,fips=no,output=der", kImpl<102>, nullptr},
    {"FAKE-XOF", "provider=fake-a,fake.label='two words'", kImpl<103>, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const KVRL_ALGORITHM kDigestsB[] = {
    {"FAKE-SHA:FAKE-SHA-ALT", "provider=fake-b,fips=no,fake.speed=7", kImpl<201>, nullptr},
    {"FAKE-MD", "provider=fake-b,output=pem", kImpl<202>, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const KVRL_ALGORITHM kCiphersB[] = {
    {"FAKE-CIPHER", "provider=fake-b", kImpl<203>, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
const KVRL_ALGORITHM kVolatile[] = {
    {"FAKE-VOLATILE", "provider=fake-nostore", kImpl<301>, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

Counters g_a, g_b, g_nostore;

const KVRL_ALGORITHM *query_a(void *provctx, int operation, int *no_store) {
    ++static_cast<Counters *>(provctx)->queries;
    *no_store = 0;
    return operation == KVRL_OP_DIGEST ? kDigestsA : nullptr;
}
const KVRL_ALGORITHM *query_b(void *provctx, int operation, int *no_store) {
    ++static_cast<Counters *>(provctx)->queries;
    *no_store = 0;
    return operation == KVRL_OP_DIGEST ? kDigestsB : operation == KVRL_OP_CIPHER ? kCiphersB : nullptr;
}
const KVRL_ALGORITHM *query_nostore(void *provctx, int operation, int *no_store) {
    ++static_cast<Counters *>(provctx)->queries;
    *no_store = 1;
    return operation == KVRL_OP_DIGEST ? kVolatile : nullptr;
}
void teardown(void *provctx) { ++static_cast<Counters *>(provctx)->teardowns; }

template <const KVRL_ALGORITHM *(*Query)(void *, int, int *)>
const KVRL_DISPATCH kProvider[] = {
    {KVRL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(Query)},
    {KVRL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(&teardown)},
    {0, nullptr},
};

int init(Counters &c, const KVRL_DISPATCH *table, const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in,
         const KVRL_DISPATCH **out, void **provctx) {
    ++c.inits;
    c.core = in;
    c.handle = handle;
    *out = table;
    *provctx = &c;
    return 1;
}

}  // namespace

void *new_method(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int /*no_store*/) {
    auto *m = new Method;
    m->name_id = name_id;
    m->tag = reinterpret_cast<int (*)()>(algo->implementation[0].function)();
    m->prov = prov;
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
    const int tag = m->tag;
    free_method(m);
    return tag;
}

void release(Method *m) { free_method(m); }

int fake_a_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    return init(g_a, kProvider<query_a>, handle, in, out, provctx);
}
int fake_b_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    return init(g_b, kProvider<query_b>, handle, in, out, provctx);
}
int fake_nostore_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                      void **provctx) {
    return init(g_nostore, kProvider<query_nostore>, handle, in, out, provctx);
}

Counters &counters_a() { return g_a; }
Counters &counters_b() { return g_b; }
Counters &counters_nostore() { return g_nostore; }

void reset_counters() {
    for (Counters *c : {&g_a, &g_b, &g_nostore}) {
        c->inits = 0;
        c->teardowns = 0;
        c->queries = 0;
        c->core = nullptr;
        c->handle = nullptr;
    }
}

bool register_all(KVRL_LIB_CTX *ctx) {
    return KVRL_PROVIDER_add_builtin(ctx, "fake-a", fake_a_init) &&
           KVRL_PROVIDER_add_builtin(ctx, "fake-b", fake_b_init) &&
           KVRL_PROVIDER_add_builtin(ctx, "fake-nostore", fake_nostore_init);
}

}  // namespace kvrl_fake
