// The method store and its query cache.
#include "internal/method_store.h"

#include <kovrel/stack.h>

#include "internal/bridge.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/property.h"
#include "internal/sparse_array.h"
#include "internal/threads.h"

#include <cstring>

namespace {

constexpr int kShards = 4;
constexpr int kCacheBuckets = 8;  // per shard

struct method_store_shard;

// One implementation of a key; it holds one reference to its method.
// Removed entries stay in their stack until the store goes, so a method
// handed out keeps the memory it points into.
struct method_impl_entry {
    int removed;
    const KVRL_PROVIDER *provider;
    const KVRL_PROPERTY_LIST *properties;  // from the definition cache: equal texts, one pointer
    void *method;
    kvrl_method_up_ref_fn up_ref;
    kvrl_method_free_fn free;
};

struct method_algorithm_entry {
    int key;
    KOVREL_SK *impls;  // of method_impl_entry, in the order they were added
};

// One cached answer, with its query text after it in the same block; it
// holds one reference to its method.  Its link and its dead flag are read
// and written only with the locked operations under the shard's cache
// lock, so readers walk the buckets without the shard lock.
struct query_cache_entry {
    query_cache_entry *next;
    method_store_shard *shard;
    int key;
    uint32_t dead;
    const KVRL_PROVIDER *provider;  // null for the provider-less copy
    const char *query;
    void *method;
    kvrl_method_up_ref_fn up_ref;
    kvrl_method_free_fn free;
};

struct method_store_shard {
    KVRL_SPARSE_ARRAY *algorithms;  // key to method_algorithm_entry
    query_cache_entry *buckets[kCacheBuckets];
    query_cache_entry *retired_list;  // dead entries unlinked from their bucket
    CRYPTO_LOCK *lock;
    CRYPTO_LOCK *cache_lock;
};

}  // namespace

struct KVRL_METHOD_STORE {
    KVRL_LIB_CTX *ctx;
    method_store_shard *shards;  // kShards of them
    CRYPTO_LOCK *lock;           // serialises method construction into the store
};

namespace {

method_store_shard &shard_of(KVRL_METHOD_STORE *store, int key) { return store->shards[key & (kShards - 1)]; }

// Bits 2 to 4 of the key: with keys of name number * 256 + operation, the
// shard and the bucket follow the operation number.
query_cache_entry **bucket_of(method_store_shard &s, int key) { return &s.buckets[(key / 4) & (kCacheBuckets - 1)]; }

method_algorithm_entry *algorithm_of(method_store_shard &s, int key) {
    return static_cast<method_algorithm_entry *>(kvrl_sparse_get(s.algorithms, static_cast<uint64_t>(key)));
}

method_impl_entry *impl_at(const method_algorithm_entry *alg, int i) {
    return static_cast<method_impl_entry *>(KOVREL_sk_get(alg->impls, i));
}

void give_back(void *method, kvrl_method_free_fn free_fn) { kvrl::call_app(free_fn, method); }

// The locked operations on a cache entry's link and flag.
bool load_link(method_store_shard &s, query_cache_entry **place, query_cache_entry **out) {
    void *v = nullptr;
    if (!CRYPTO_locked_load_ptr(&v, reinterpret_cast<void **>(place), s.cache_lock)) {
        return false;
    }
    *out = static_cast<query_cache_entry *>(v);
    return true;
}

bool is_dead(method_store_shard &s, query_cache_entry *e, bool *dead) {
    uint32_t v = 0;
    if (!CRYPTO_locked_load(&e->dead, &v, s.cache_lock)) {
        return false;
    }
    *dead = v != 0;
    return true;
}

void set_dead(method_store_shard &s, query_cache_entry *e) { (void)CRYPTO_locked_store(&e->dead, 1, s.cache_lock); }

// Compare-and-exchange of a link; *no_lock tells a failure for want of a
// lock from a changed link (then *expected holds the link's value).
bool exchange_link(method_store_shard &s, query_cache_entry **place, query_cache_entry **expected,
                   query_cache_entry *desired, bool *no_lock) {
    void *want = *expected;
    int nolock = 0;
    const int ok = CRYPTO_locked_cmp_exch_ptr(reinterpret_cast<void **>(place), &want, desired, s.cache_lock, &nolock);
    *expected = static_cast<query_cache_entry *>(want);
    *no_lock = nolock != 0;
    return ok != 0;
}

bool answers(const query_cache_entry *e, int key, const KVRL_PROVIDER *prov, const char *query) {
    return e->key == key && e->provider == prov && std::strcmp(e->query, query) == 0;
}

// The first live entry of (key, prov, query), or null (also when a load
// failed).
query_cache_entry *find_live(method_store_shard &s, int key, const KVRL_PROVIDER *prov, const char *query) {
    query_cache_entry *e = nullptr;
    if (!load_link(s, bucket_of(s, key), &e)) {
        return nullptr;
    }
    while (e != nullptr) {
        bool dead = true;
        if (!is_dead(s, e, &dead)) {
            return nullptr;
        }
        if (!dead && answers(e, key, prov, query)) {
            return e;
        }
        if (!load_link(s, &e->next, &e)) {
            return nullptr;
        }
    }
    return nullptr;
}

// Sets dead on every entry of the shard's buckets that pred selects.
template <class Pred>
void kill_if(method_store_shard &s, Pred pred) {
    for (query_cache_entry *&head : s.buckets) {
        query_cache_entry *e = nullptr;
        if (!load_link(s, &head, &e)) {
            continue;
        }
        while (e != nullptr) {
            if (pred(*e)) {
                set_dead(s, e);
            }
            if (!load_link(s, &e->next, &e)) {
                break;
            }
        }
    }
}

void kill_key(method_store_shard &s, int key) {
    kill_if(s, [key](const query_cache_entry &e) { return e.key == key; });
}

// Moves an entry just unlinked from its bucket onto the retired list; its
// link then leads there, where every entry is dead.  The shard lock is
// held exclusively, so only this collector changes the list or the link.
// Without the cache lock the entry stays out of every list (kept, not
// freed, rather than freed twice through a link into its old bucket).
void retire(method_store_shard &s, query_cache_entry *e) {
    query_cache_entry *old = nullptr;
    bool no_lock = false;
    if (!load_link(s, &e->next, &old)) {
        return;
    }
    while (!exchange_link(s, &e->next, &old, s.retired_list, &no_lock)) {
        if (no_lock) {
            return;
        }
    }
    s.retired_list = e;
}

enum class Unlinked { yes, changed, no_lock };

// Unlinks e, which *place links to, onto the retired list.  `changed` when
// another writer changed *place meanwhile (the bucket is walked again),
// `no_lock` when a locked operation had no lock (the bucket is left).
Unlinked unlink(method_store_shard &s, query_cache_entry **place, query_cache_entry *e) {
    query_cache_entry *after = nullptr;
    if (!load_link(s, &e->next, &after)) {
        return Unlinked::no_lock;
    }
    bool no_lock = false;
    query_cache_entry *expected = e;
    if (!exchange_link(s, place, &expected, after, &no_lock)) {
        return no_lock ? Unlinked::no_lock : Unlinked::changed;
    }
    retire(s, e);
    return Unlinked::yes;
}

// One bucket: its dead entries at the head, then every dead successor, the
// link re-read after each unlinking.  `yes` when the bucket was walked to
// its end.
Unlinked collect_bucket(method_store_shard &s, query_cache_entry **head) {
    query_cache_entry *prev = nullptr;
    for (;;) {
        bool dead = false;
        if (!load_link(s, head, &prev) || (prev != nullptr && !is_dead(s, prev, &dead))) {
            return Unlinked::no_lock;
        }
        if (prev == nullptr) {
            return Unlinked::yes;
        }
        if (!dead) {
            break;
        }
        if (const Unlinked r = unlink(s, head, prev); r != Unlinked::yes) {
            return r;
        }
    }
    for (;;) {
        query_cache_entry *e = nullptr;
        bool dead = false;
        if (!load_link(s, &prev->next, &e) || (e != nullptr && !is_dead(s, e, &dead))) {
            return Unlinked::no_lock;
        }
        if (e == nullptr) {
            return Unlinked::yes;
        }
        if (!dead) {
            prev = e;
        } else if (const Unlinked r = unlink(s, &prev->next, e); r != Unlinked::yes) {
            return r;
        }
    }
}

// Unlinks the dead entries of every bucket onto the retired list; called
// with the shard lock held exclusively.
void query_cache_collect(method_store_shard &s) {
    for (query_cache_entry *&head : s.buckets) {
        while (collect_bucket(s, &head) == Unlinked::changed) {
        }
    }
}

void free_impl(void *p) {
    auto *impl = static_cast<method_impl_entry *>(p);
    give_back(impl->method, impl->free);
    KVRL_FREE(impl);
}

void free_algorithm(uint64_t, void *value) {
    auto *alg = static_cast<method_algorithm_entry *>(value);
    KOVREL_sk_release_all(alg->impls, free_impl);
    KVRL_FREE(alg);
}

void free_cache_list(query_cache_entry *e) {
    while (e != nullptr) {
        query_cache_entry *next = e->next;
        give_back(e->method, e->free);
        KVRL_FREE(e);
        e = next;
    }
}

void method_shards_free(method_store_shard *shards) {
    for (int i = 0; i < kShards; ++i) {
        method_store_shard &s = shards[i];
        if (s.algorithms != nullptr) {
            kvrl_sparse_for_each(s.algorithms, free_algorithm);
            kvrl_sparse_release(s.algorithms);
        }
        for (query_cache_entry *head : s.buckets) {
            free_cache_list(head);
        }
        free_cache_list(s.retired_list);
        CRYPTO_lock_destroy(s.lock);
        CRYPTO_lock_destroy(s.cache_lock);
    }
    KVRL_FREE(shards);
}

// The parsed definition from the context's definition cache, parsed and
// put there on first use.
const KVRL_PROPERTY_LIST *definition(KVRL_LIB_CTX *ctx, const char *text) {
    if (const KVRL_PROPERTY_LIST *cached = kvrl_defn_cache_get(ctx, text)) {
        return cached;
    }
    KVRL_PROPERTY_LIST *parsed = kvrl_parse_property(ctx, text);
    if (parsed == nullptr) {
        return nullptr;
    }
    if (!kvrl_defn_cache_put(ctx, text, &parsed)) {
        kvrl_property_free(parsed);
        return nullptr;
    }
    return parsed;
}

// The query of a fetch: the caller's text merged with the context's
// default query, the caller's entries first.  True with *out (null: no
// query at all), false when the text does not parse or memory is short.
[[nodiscard]] bool fetch_query(KVRL_LIB_CTX *ctx, const char *text, kvrl::property::List *out) {
    kvrl::property::List query;
    if (text != nullptr) {
        query.reset(kvrl_parse_query(ctx, text, 0));
        if (query == nullptr) {
            return false;
        }
    }
    KVRL_PROPERTY_LIST *defaults = nullptr;
    if (!kvrl_global_props_dup(ctx, &defaults)) {
        return false;
    }
    kvrl::property::List held(defaults);
    if (held != nullptr && query != nullptr) {
        query.reset(kvrl_property_combine(query.get(), held.get()));
        if (query == nullptr) {
            return false;
        }
    } else if (held != nullptr) {
        query = std::move(held);
    }
    *out = std::move(query);
    return true;
}

// The implementation that answers a query best, or null.
const method_impl_entry *choose(const method_algorithm_entry &alg, const KVRL_PROPERTY_LIST *query,
                                const KVRL_PROVIDER *filter) {
    const method_impl_entry *best = nullptr;
    int best_score = -1;
    const int n = KOVREL_sk_count(alg.impls);
    for (int k = 0; k < n; ++k) {
        const method_impl_entry *i = impl_at(&alg, k);
        if (i->removed || (filter != nullptr && i->provider != filter)) {
            continue;
        }
        if (query == nullptr) {
            return i;
        }
        const int score = kvrl_property_score(query, i->properties);
        if (!query->has_optional) {
            if (score > -1) {
                return i;
            }
        } else if (score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

// Makes and publishes a cache entry at the head of its bucket, holding a
// reference of its own.  False (nothing kept) on failure.
bool publish(method_store_shard &s, const KVRL_PROVIDER *prov, int key, const char *query, void *method,
             kvrl_method_up_ref_fn up_ref, kvrl_method_free_fn free_fn) {
    const size_t len = std::strlen(query);
    auto *e = static_cast<query_cache_entry *>(KVRL_MALLOC(sizeof(query_cache_entry) + len + 1));
    if (e == nullptr) {
        return false;
    }
    char *text = reinterpret_cast<char *>(e + 1);
    std::memcpy(text, query, len + 1);
    *e = {nullptr, &s, key, 0, prov, text, method, up_ref, free_fn};
    if (kvrl::call_app(up_ref, method) == 0) {
        KVRL_FREE(e);
        return false;
    }
    query_cache_entry **bucket = bucket_of(s, key);
    query_cache_entry *head = nullptr;
    if (!load_link(s, bucket, &head)) {
        give_back(method, free_fn);
        KVRL_FREE(e);
        return false;
    }
    for (;;) {
        e->next = head;
        bool no_lock = false;
        if (exchange_link(s, bucket, &head, e, &no_lock)) {
            return true;
        }
        if (no_lock) {
            give_back(method, free_fn);
            KVRL_FREE(e);
            return false;
        }
    }
}

}  // namespace

KVRL_METHOD_STORE *kvrl_method_store_new(KVRL_LIB_CTX *ctx) {
    auto *store = static_cast<KVRL_METHOD_STORE *>(KVRL_ZALLOC(sizeof(KVRL_METHOD_STORE)));
    if (store == nullptr) {
        return nullptr;
    }
    store->ctx = ctx;
    store->shards = static_cast<method_store_shard *>(KVRL_ZALLOC(sizeof(method_store_shard) * kShards));
    bool ok = store->shards != nullptr;
    for (int i = 0; ok && i < kShards; ++i) {
        method_store_shard &s = store->shards[i];
        ok = (s.algorithms = kvrl_sparse_new()) != nullptr && (s.lock = CRYPTO_lock_create()) != nullptr &&
             (s.cache_lock = CRYPTO_lock_create()) != nullptr;
    }
    if (ok) {
        ok = (store->lock = CRYPTO_lock_create()) != nullptr;
    }
    if (!ok) {
        kvrl_method_store_free(store);
        return nullptr;
    }
    return store;
}

void kvrl_method_store_free(KVRL_METHOD_STORE *store) {
    if (store == nullptr) {
        return;
    }
    if (store->shards != nullptr) {
        method_shards_free(store->shards);
    }
    CRYPTO_lock_destroy(store->lock);
    KVRL_FREE(store);
}

int kvrl_method_store_add(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov, int key, const char *properties,
                          void *method, kvrl_method_up_ref_fn up_ref, kvrl_method_free_fn method_free) {
    if (key <= 0 || method == nullptr || store == nullptr || prov == nullptr) {
        return 0;
    }
    if (properties == nullptr) {
        properties = "";
    }
    auto *impl = static_cast<method_impl_entry *>(KVRL_ZALLOC(sizeof(method_impl_entry)));
    if (impl == nullptr) {
        return 0;
    }
    impl->method = method;
    impl->up_ref = up_ref;
    impl->free = method_free;
    if (kvrl::call_app(up_ref, method) == 0) {
        KVRL_FREE(impl);
        return 0;
    }
    impl->provider = prov;
    method_store_shard &s = shard_of(store, key);
    if (!CRYPTO_lock_exclusive(s.lock)) {
        free_impl(impl);
        return 0;
    }
    method_algorithm_entry *alg = algorithm_of(s, key);
    if (alg != nullptr) {
        // Cached answers of the key may no longer be the best.
        kill_key(s, key);
    }
    impl->properties = definition(store->ctx, properties);
    if (impl->properties == nullptr) {
        CRYPTO_lock_leave(s.lock);
        free_impl(impl);
        return 0;
    }
    if (alg == nullptr) {
        alg = static_cast<method_algorithm_entry *>(KVRL_ZALLOC(sizeof(method_algorithm_entry)));
        if (alg != nullptr && ((alg->impls = KOVREL_sk_create()) == nullptr ||
                               !kvrl_sparse_set(s.algorithms, static_cast<uint64_t>(key), alg))) {
            KOVREL_sk_release(alg->impls);
            KVRL_FREE(alg);
            alg = nullptr;
        }
        if (alg == nullptr) {
            CRYPTO_lock_leave(s.lock);
            free_impl(impl);
            return 0;
        }
        alg->key = key;
    }
    const int n = KOVREL_sk_count(alg->impls);
    for (int k = 0; k < n; ++k) {
        const method_impl_entry *i = impl_at(alg, k);
        if (!i->removed && i->provider == prov && i->properties == impl->properties) {
            CRYPTO_lock_leave(s.lock);
            free_impl(impl);
            return 0;
        }
    }
    const bool added = KOVREL_sk_append(alg->impls, impl) > 0;
    CRYPTO_lock_leave(s.lock);
    if (!added) {
        free_impl(impl);
    }
    return added ? 1 : 0;
}

int kvrl_method_store_fetch(KVRL_METHOD_STORE *store, int key, const char *prop_query, const KVRL_PROVIDER **prov,
                            void **method) {
    if (key <= 0 || method == nullptr || store == nullptr) {
        return 0;
    }
    if (kvrl_lib_ctx_is_current_default(store->ctx) && !KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr)) {
        return 0;
    }
    const KVRL_PROVIDER *filter = prov != nullptr ? *prov : nullptr;
    method_store_shard &s = shard_of(store, key);
    if (!CRYPTO_lock_shared(s.lock)) {
        return 0;
    }
    const method_algorithm_entry *alg = algorithm_of(s, key);
    if (alg == nullptr) {
        CRYPTO_lock_leave(s.lock);
        return 0;
    }
    kvrl::property::List query;
    int found = 0;
    if (fetch_query(store->ctx, prop_query, &query)) {
        if (const method_impl_entry *best = choose(*alg, query.get(), filter)) {
            // The caller gets a reference of its own (as a fetch hands out).
            if (kvrl::call_app(best->up_ref, best->method) != 0) {
                *method = best->method;
                if (prov != nullptr) {
                    *prov = best->provider;
                }
                found = 1;
            }
        }
    }
    CRYPTO_lock_leave(s.lock);
    return found;
}

int kvrl_method_store_cache_get(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov, int key, const char *prop_query,
                                void **method) {
    if (key <= 0 || store == nullptr || prop_query == nullptr || method == nullptr) {
        return 0;
    }
    method_store_shard &s = shard_of(store, key);
    query_cache_entry *e = find_live(s, key, prov, prop_query);
    // Entries live as long as the store, and each holds its method: the
    // caller's reference is taken from it.
    if (e == nullptr || kvrl::call_app(e->up_ref, e->method) == 0) {
        return 0;
    }
    *method = e->method;
    return 1;
}

int kvrl_method_store_cache_set(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov, int key, const char *prop_query,
                                void *method, kvrl_method_up_ref_fn up_ref, kvrl_method_free_fn method_free) {
    if (key <= 0 || store == nullptr || prop_query == nullptr || prov == nullptr) {
        return 0;
    }
    method_store_shard &s = shard_of(store, key);
    if (query_cache_entry *old = find_live(s, key, prov, prop_query)) {
        set_dead(s, old);
    }
    if (method == nullptr) {
        return 1;
    }
    if (!publish(s, prov, key, prop_query, method, up_ref, method_free)) {
        return 0;
    }
    // The same answer for fetches that name no provider, unless they have
    // one already.
    if (find_live(s, key, nullptr, prop_query) == nullptr &&
        !publish(s, nullptr, key, prop_query, method, up_ref, method_free)) {
        return 0;
    }
    return 1;
}

namespace {

// Runs change(shard) on each shard in turn under its exclusive lock, then
// collects the shard's dead cache entries.  1, or 0 when a lock could not
// be had (the shards before it were changed).
template <class Change>
int change_every_shard(KVRL_METHOD_STORE *store, Change change) {
    if (store == nullptr) {
        return 0;
    }
    for (int i = 0; i < kShards; ++i) {
        method_store_shard &s = store->shards[i];
        if (!CRYPTO_lock_exclusive(s.lock)) {
            return 0;
        }
        change(s);
        query_cache_collect(s);
        CRYPTO_lock_leave(s.lock);
    }
    return 1;
}

}  // namespace

int kvrl_method_store_cache_flush_all(KVRL_METHOD_STORE *store) {
    return change_every_shard(
        store, [](method_store_shard &s) { kill_if(s, [](const query_cache_entry &) { return true; }); });
}

namespace {

struct RemoveProvider {
    method_store_shard *shard;
    const KVRL_PROVIDER *prov;
};

void remove_from_algorithm(uint64_t key, void *value, void *arg) {
    auto *r = static_cast<RemoveProvider *>(arg);
    auto *alg = static_cast<method_algorithm_entry *>(value);
    bool any = false;
    for (int k = KOVREL_sk_count(alg->impls); k-- > 0;) {
        method_impl_entry *i = impl_at(alg, k);
        if (i->provider == r->prov && !i->removed) {
            i->removed = 1;
            any = true;
        }
    }
    if (any) {
        kill_key(*r->shard, static_cast<int>(key));
    }
}

}  // namespace

int kvrl_method_store_remove_all_provided(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov) {
    return change_every_shard(store, [prov](method_store_shard &s) {
        RemoveProvider r{&s, prov};
        kvrl_sparse_for_each_arg(s.algorithms, remove_from_algorithm, &r);
    });
}

namespace {

// A do-all snapshot of one algorithm entry: its key and its live
// implementations (not copies: they live as long as the store).
struct alg_snapshot {
    int key;
    KOVREL_SK *impls;
};

struct SnapshotWalk {
    KOVREL_SK *snapshots;
};

void snapshot_algorithm(uint64_t, void *value, void *arg) {
    auto *w = static_cast<SnapshotWalk *>(arg);
    const auto *alg = static_cast<const method_algorithm_entry *>(value);
    auto *snap = static_cast<alg_snapshot *>(KVRL_MALLOC(sizeof(alg_snapshot)));
    if (snap == nullptr) {
        return;
    }
    snap->key = alg->key;
    snap->impls = KOVREL_sk_create_reserved(nullptr, KOVREL_sk_count(alg->impls));
    bool ok = snap->impls != nullptr;
    const int n = KOVREL_sk_count(alg->impls);
    for (int k = 0; ok && k < n; ++k) {
        method_impl_entry *i = impl_at(alg, k);
        ok = i->removed || KOVREL_sk_append(snap->impls, i) > 0;
    }
    if (!ok || KOVREL_sk_append(w->snapshots, snap) <= 0) {
        KOVREL_sk_release(snap->impls);
        KVRL_FREE(snap);
    }
}

void free_snapshot(void *p) {
    auto *snap = static_cast<alg_snapshot *>(p);
    KOVREL_sk_release(snap->impls);
    KVRL_FREE(snap);
}

}  // namespace

void kvrl_method_store_do_all(KVRL_METHOD_STORE *store, void (*fn)(int key, void *method, void *arg), void *arg) {
    if (store == nullptr || fn == nullptr) {
        return;
    }
    for (int i = 0; i < kShards; ++i) {
        method_store_shard &s = store->shards[i];
        if (!CRYPTO_lock_shared(s.lock)) {
            return;
        }
        SnapshotWalk w{KOVREL_sk_create_reserved(nullptr, static_cast<int>(kvrl_sparse_count(s.algorithms)))};
        if (w.snapshots == nullptr) {
            CRYPTO_lock_leave(s.lock);
            return;
        }
        kvrl_sparse_for_each_arg(s.algorithms, snapshot_algorithm, &w);
        CRYPTO_lock_leave(s.lock);
        const int count = KOVREL_sk_count(w.snapshots);
        for (int k = 0; k < count; ++k) {
            const auto *snap = static_cast<const alg_snapshot *>(KOVREL_sk_get(w.snapshots, k));
            const int n = KOVREL_sk_count(snap->impls);
            for (int j = 0; j < n; ++j) {
                const auto *impl = static_cast<const method_impl_entry *>(KOVREL_sk_get(snap->impls, j));
                kvrl::call_app(fn, snap->key, impl->method, arg);
            }
        }
        KOVREL_sk_release_all(w.snapshots, free_snapshot);
    }
}

int kvrl_method_store_drop_method(KVRL_METHOD_STORE *store, int key, const void *method) {
    if (store == nullptr || key <= 0) {
        return 0;
    }
    method_store_shard &s = shard_of(store, key);
    if (!CRYPTO_lock_exclusive(s.lock)) {
        return 0;
    }
    int dropped = 0;
    kill_key(s, key);
    query_cache_collect(s);
    if (method_algorithm_entry *alg = algorithm_of(s, key)) {
        const int n = KOVREL_sk_count(alg->impls);
        for (int k = 0; k < n; ++k) {
            if (impl_at(alg, k)->method == method) {
                free_impl(KOVREL_sk_remove_at(alg->impls, k));
                dropped = 1;
                break;
            }
        }
    }
    CRYPTO_lock_leave(s.lock);
    return dropped;
}

int kvrl_method_lock_store(KVRL_METHOD_STORE *store) {
    return store != nullptr ? CRYPTO_lock_exclusive(store->lock) : 0;
}

int kvrl_method_unlock_store(KVRL_METHOD_STORE *store) { return store != nullptr ? CRYPTO_lock_leave(store->lock) : 0; }
