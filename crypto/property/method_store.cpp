// The method store and its query cache.
#include "internal/method_store.h"

#include "internal/growable.h"

#include "internal/bridge.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/property.h"
#include "internal/sparse_array.h"
#include "internal/threads.h"

#include <atomic>
#include <cstring>

namespace {

using kvrl::Growable;
using kvrl::method_store::kCacheBuckets;
using kvrl::method_store::kShards;

// A reference to a method record and the callbacks that count it.
struct MethodRef {
    void *method;
    kvrl_method_up_ref_fn up_ref;
    kvrl_method_free_fn free;

    [[nodiscard]] bool take() const { return kvrl::call_app(up_ref, method) != 0; }
    void give_back() const { kvrl::call_app(free, method); }
};

// One implementation of a key; it holds one reference to its method.
struct Impl {
    MethodRef ref;
    const KVRL_PROVIDER *prov;
    const KVRL_PROPERTY_LIST *props;  // from the definition cache: equal texts, one pointer
    Impl *retired_next;
};

struct Algorithm {
    Growable<Impl *> impls;  // in the order they were added
};

// One cached answer, with its query text after it in the same block; it
// holds one reference to its method.  Readers follow next without a lock
// while a writer may unlink the entry, so next is atomic and an unlinked
// entry keeps it until the entry is freed.
struct CacheEntry {
    std::atomic<CacheEntry *> next;
    CacheEntry *retired_next;
    int key;
    const KVRL_PROVIDER *prov;
    MethodRef ref;

    const char *query() const { return reinterpret_cast<const char *>(this + 1); }
    bool answers(int k, const KVRL_PROVIDER *p, const char *q) const {
        return key == k && prov == p && std::strcmp(query(), q) == 0;
    }
};

}  // namespace

struct KVRL_METHOD_STORE {
    struct Shard {
        KVRL_SPARSE_ARRAY *algorithms;  // key to Algorithm
        CRYPTO_LOCK *lock;
        KVRL_RCU_LOCK *cache_readers;  // read sections of the cache walks
        std::atomic<CacheEntry *> buckets[kCacheBuckets];
        size_t cache_count;  // linked entries; under the exclusive lock
    };

    KVRL_LIB_CTX *ctx;
    Shard shards[kShards];
    CRYPTO_LOCK *lock;  // serialises method construction into the store
};

namespace {

using Shard = KVRL_METHOD_STORE::Shard;

Shard &shard_of(KVRL_METHOD_STORE *store, int key) { return store->shards[key & (kShards - 1)]; }

// Bits 2 to 4 of the key: with keys of name number * 256 + operation, the
// shard and the bucket follow the operation number.
std::atomic<CacheEntry *> &bucket_of(Shard &s, int key) { return s.buckets[(key / 4) & (kCacheBuckets - 1)]; }
static_assert(kCacheBuckets == 8, "the bucket is bits 2 to 4 of the key");

Algorithm *algorithm_of(Shard &s, int key) {
    return static_cast<Algorithm *>(kvrl_sparse_get(s.algorithms, static_cast<uint64_t>(key)));
}

// Whether method is a live implementation of key.
bool holds(Shard &s, int key, const void *method) {
    const Algorithm *alg = algorithm_of(s, key);
    if (alg != nullptr) {
        for (const Impl *i : alg->impls) {
            if (i->ref.method == method) {
                return true;
            }
        }
    }
    return false;
}

// What a change unlinked under the shard lock, released after the lock:
// the callbacks may come back into the store.  Cache entries are freed
// only after a synchronisation of the shard's readers, when no cache walk
// can stand on one.
class Retired {
  public:
    explicit Retired(Shard &s) : shard_(s) {}
    ~Retired() {
        if (entries_ != nullptr) {
            kvrl_rcu_synchronize(shard_.cache_readers);
        }
        while (CacheEntry *e = entries_) {
            entries_ = e->retired_next;
            e->ref.give_back();
            KVRL_FREE(e);
        }
        while (Impl *i = impls_) {
            impls_ = i->retired_next;
            i->ref.give_back();
            KVRL_FREE(i);
        }
    }
    Retired(const Retired &) = delete;
    Retired &operator=(const Retired &) = delete;

    void add(CacheEntry *e) {
        e->retired_next = entries_;
        entries_ = e;
    }
    void add(Impl *i) {
        i->retired_next = impls_;
        impls_ = i;
    }

  private:
    Shard &shard_;
    CacheEntry *entries_ = nullptr;
    Impl *impls_ = nullptr;
};

// Unlinks every cache entry of a bucket that pred selects; the shard lock
// is held exclusively, so this is the only writer.  A reader standing on an
// unlinked entry still follows its link into the list.
template <class Pred>
void unlink_if(Shard &s, std::atomic<CacheEntry *> &bucket, Retired &retired, Pred pred) {
    std::atomic<CacheEntry *> *link = &bucket;
    while (CacheEntry *e = link->load(std::memory_order_relaxed)) {
        if (pred(*e)) {
            link->store(e->next.load(std::memory_order_relaxed), std::memory_order_release);
            retired.add(e);
            --s.cache_count;
        } else {
            link = &e->next;
        }
    }
}

template <class Pred>
void unlink_all_if(Shard &s, Retired &retired, Pred pred) {
    for (std::atomic<CacheEntry *> &b : s.buckets) {
        unlink_if(s, b, retired, pred);
    }
}

void unlink_key(Shard &s, int key, Retired &retired) {
    unlink_if(s, bucket_of(s, key), retired, [key](const CacheEntry &e) { return e.key == key; });
}

void free_algorithm(uint64_t, void *value) {
    auto *alg = static_cast<Algorithm *>(value);
    for (Impl *i : alg->impls) {
        i->ref.give_back();
        KVRL_FREE(i);
    }
    kvrl::destroy(alg);
}

void free_shard(Shard &s) {
    if (s.algorithms != nullptr) {
        kvrl_sparse_for_each(s.algorithms, free_algorithm);
        kvrl_sparse_release(s.algorithms);
    }
    for (std::atomic<CacheEntry *> &b : s.buckets) {
        while (CacheEntry *e = b.load()) {
            b.store(e->next.load());
            e->ref.give_back();
            KVRL_FREE(e);
        }
    }
    CRYPTO_lock_destroy(s.lock);
    kvrl_rcu_lock_destroy(s.cache_readers);
}

// Runs change(shard, retired) on each shard in turn under its exclusive
// lock; what it unlinks is released after the lock.  1, or 0 when a lock
// could not be had (the shards before it were changed).
template <class Change>
int change_every_shard(KVRL_METHOD_STORE *store, Change change) {
    if (store == nullptr) {
        return 0;
    }
    for (Shard &s : store->shards) {
        Retired retired(s);
        if (!CRYPTO_lock_exclusive(s.lock)) {
            return 0;
        }
        change(s, retired);
        CRYPTO_lock_leave(s.lock);
    }
    return 1;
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
const Impl *choose(const Algorithm &alg, const KVRL_PROPERTY_LIST *query, const KVRL_PROVIDER *filter) {
    const Impl *best = nullptr;
    int best_score = -1;
    for (const Impl *i : alg.impls) {
        if (filter != nullptr && i->prov != filter) {
            continue;
        }
        if (query == nullptr) {
            return i;
        }
        const int score = kvrl_property_score(query, i->props);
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

}  // namespace

KVRL_METHOD_STORE *kvrl_method_store_new(KVRL_LIB_CTX *ctx) {
    auto *store = kvrl::create<KVRL_METHOD_STORE>();
    if (store == nullptr) {
        return nullptr;
    }
    store->ctx = ctx;
    bool ok = (store->lock = CRYPTO_lock_create()) != nullptr;
    for (Shard &s : store->shards) {
        ok = ok && (s.algorithms = kvrl_sparse_new()) != nullptr && (s.lock = CRYPTO_lock_create()) != nullptr &&
             (s.cache_readers = kvrl_rcu_lock_create()) != nullptr;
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
    for (Shard &s : store->shards) {
        free_shard(s);
    }
    CRYPTO_lock_destroy(store->lock);
    kvrl::destroy(store);
}

int kvrl_method_store_add(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov, int key, const char *properties,
                          void *method, kvrl_method_up_ref_fn up_ref, kvrl_method_free_fn method_free) {
    if (store == nullptr || prov == nullptr || key <= 0 || method == nullptr || up_ref == nullptr ||
        method_free == nullptr) {
        return 0;
    }
    const MethodRef ref{method, up_ref, method_free};
    auto *impl = static_cast<Impl *>(KVRL_MALLOC(sizeof(Impl)));
    if (impl == nullptr) {
        return 0;
    }
    if (!ref.take()) {
        KVRL_FREE(impl);
        return 0;
    }
    *impl = {ref, prov, nullptr, nullptr};
    Shard &s = shard_of(store, key);
    Retired retired(s);
    if (!CRYPTO_lock_exclusive(s.lock)) {
        retired.add(impl);
        return 0;
    }
    Algorithm *alg = algorithm_of(s, key);
    const bool fresh = alg == nullptr;
    if (!fresh) {
        // Cached answers of the key may no longer be the best; they go
        // whether or not this addition turns out to be a duplicate, or its
        // definition to be one that does not parse.
        unlink_key(s, key, retired);
    }
    const KVRL_PROPERTY_LIST *props = definition(store->ctx, properties != nullptr ? properties : "");
    if (props == nullptr) {
        CRYPTO_lock_leave(s.lock);
        retired.add(impl);
        return 0;
    }
    impl->props = props;
    if (fresh && (alg = kvrl::create<Algorithm>()) != nullptr &&
        !kvrl_sparse_set(s.algorithms, static_cast<uint64_t>(key), alg)) {
        kvrl::destroy(alg);
        alg = nullptr;
    }
    bool added = false;
    if (alg != nullptr) {
        bool duplicate = false;
        for (const Impl *i : alg->impls) {
            duplicate = duplicate || (i->prov == prov && i->props == props);
        }
        added = !duplicate && alg->impls.push(impl);
    }
    CRYPTO_lock_leave(s.lock);
    if (!added) {
        retired.add(impl);
    }
    return added ? 1 : 0;
}

int kvrl_method_store_fetch(KVRL_METHOD_STORE *store, int key, const char *prop_query, const KVRL_PROVIDER **prov,
                            void **method) {
    if (store == nullptr || key <= 0 || method == nullptr) {
        return 0;
    }
    if (kvrl_lib_ctx_is_current_default(store->ctx) && !KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr)) {
        return 0;
    }
    kvrl::property::List query;
    if (!fetch_query(store->ctx, prop_query, &query)) {
        return 0;
    }
    const KVRL_PROVIDER *filter = prov != nullptr ? *prov : nullptr;
    Shard &s = shard_of(store, key);
    if (!CRYPTO_lock_shared(s.lock)) {
        return 0;
    }
    int found = 0;
    const Algorithm *alg = algorithm_of(s, key);
    if (const Impl *best = alg != nullptr ? choose(*alg, query.get(), filter) : nullptr) {
        // The reference is taken while the shard lock keeps the
        // implementation (and so the method) alive.
        if (best->ref.take()) {
            *method = best->ref.method;
            if (prov != nullptr) {
                *prov = best->prov;
            }
            found = 1;
        }
    }
    CRYPTO_lock_leave(s.lock);
    return found;
}

int kvrl_method_store_cache_get(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov, int key, const char *prop_query,
                                void **method) {
    if (store == nullptr || key <= 0 || prop_query == nullptr || method == nullptr) {
        return 0;
    }
    Shard &s = shard_of(store, key);
    if (!kvrl_rcu_enter_read(s.cache_readers)) {
        return 0;
    }
    int found = 0;
    for (const CacheEntry *e = bucket_of(s, key).load(std::memory_order_acquire); e != nullptr;
         e = e->next.load(std::memory_order_acquire)) {
        if (e->answers(key, prov, prop_query)) {
            // Inside the read section the entry, and its reference, live.
            if (e->ref.take()) {
                *method = e->ref.method;
                found = 1;
            }
            break;
        }
    }
    kvrl_rcu_leave_read(s.cache_readers);
    return found;
}

int kvrl_method_store_cache_set(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov, int key, const char *prop_query,
                                void *method, kvrl_method_up_ref_fn up_ref, kvrl_method_free_fn method_free) {
    if (store == nullptr || key <= 0 || prop_query == nullptr ||
        (method != nullptr && (up_ref == nullptr || method_free == nullptr))) {
        return 0;
    }
    Shard &s = shard_of(store, key);
    Retired retired(s);
    CacheEntry *fresh = nullptr;
    if (method != nullptr) {
        const size_t len = std::strlen(prop_query);
        fresh = static_cast<CacheEntry *>(KVRL_MALLOC(sizeof(CacheEntry) + len + 1));
        if (fresh == nullptr) {
            return 0;
        }
        new (fresh) CacheEntry{{nullptr}, nullptr, key, prov, {method, up_ref, method_free}};
        std::memcpy(reinterpret_cast<char *>(fresh + 1), prop_query, len + 1);
        if (!fresh->ref.take()) {
            KVRL_FREE(fresh);
            return 0;
        }
    }
    if (!CRYPTO_lock_exclusive(s.lock)) {
        if (fresh != nullptr) {
            retired.add(fresh);
        }
        return 0;
    }
    std::atomic<CacheEntry *> &bucket = bucket_of(s, key);
    unlink_if(s, bucket, retired, [&](const CacheEntry &e) { return e.answers(key, prov, prop_query); });
    if (fresh != nullptr && !holds(s, key, method)) {
        // The implementation went away since it was fetched (its provider
        // was removed, say): an answer the store no longer gives is not kept.
        CRYPTO_lock_leave(s.lock);
        retired.add(fresh);
        return 0;
    }
    if (fresh != nullptr) {
        fresh->next.store(bucket.load(std::memory_order_relaxed), std::memory_order_relaxed);
        bucket.store(fresh, std::memory_order_release);
        ++s.cache_count;
    }
    CRYPTO_lock_leave(s.lock);
    return 1;
}

int kvrl_method_store_cache_flush_all(KVRL_METHOD_STORE *store) {
    return change_every_shard(
        store, [](Shard &s, Retired &retired) { unlink_all_if(s, retired, [](const CacheEntry &) { return true; }); });
}

namespace {

struct RemoveProvider {
    Shard *shard;
    const KVRL_PROVIDER *prov;
    Retired *retired;
};

void remove_from_algorithm(uint64_t key, void *value, void *arg) {
    auto *r = static_cast<RemoveProvider *>(arg);
    auto *alg = static_cast<Algorithm *>(value);
    bool any = false;
    for (size_t k = alg->impls.size(); k-- > 0;) {
        if (alg->impls[k]->prov == r->prov) {
            r->retired->add(alg->impls[k]);
            alg->impls.erase(k);
            any = true;
        }
    }
    if (any) {
        unlink_key(*r->shard, static_cast<int>(key), *r->retired);
    }
}

}  // namespace

int kvrl_method_store_remove_all_provided(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov) {
    return change_every_shard(store, [prov](Shard &s, Retired &retired) {
        RemoveProvider r{&s, prov, &retired};
        kvrl_sparse_for_each_arg(s.algorithms, remove_from_algorithm, &r);
        unlink_all_if(s, retired, [prov](const CacheEntry &e) { return e.prov == prov; });
    });
}

namespace {

struct Held {
    int key;
    MethodRef ref;
};

struct Snapshot {
    Growable<Held> *held;
    bool ok;
};

void snapshot_algorithm(uint64_t key, void *value, void *arg) {
    auto *snap = static_cast<Snapshot *>(arg);
    const auto *alg = static_cast<const Algorithm *>(value);
    if (!snap->ok || !snap->held->reserve(alg->impls.size())) {
        snap->ok = false;
        return;
    }
    for (const Impl *i : alg->impls) {
        if (i->ref.take()) {
            snap->held->push_reserved({static_cast<int>(key), i->ref});
        }
    }
}

}  // namespace

void kvrl_method_store_do_all(KVRL_METHOD_STORE *store, void (*fn)(int key, void *method, void *arg), void *arg) {
    if (store == nullptr || fn == nullptr) {
        return;
    }
    bool ok = true;
    for (Shard &s : store->shards) {
        if (!ok || !CRYPTO_lock_shared(s.lock)) {
            return;
        }
        // The methods are held by references of their own, so the function
        // runs outside the lock and may use the store.
        Growable<Held> held;
        Snapshot snap{&held, true};
        kvrl_sparse_for_each_arg(s.algorithms, snapshot_algorithm, &snap);
        CRYPTO_lock_leave(s.lock);
        ok = snap.ok;
        for (const Held &h : held) {
            if (ok) {
                kvrl::call_app(fn, h.key, h.ref.method, arg);
            }
            h.ref.give_back();
        }
    }
}

int kvrl_method_store_drop_method(KVRL_METHOD_STORE *store, int key, const void *method) {
    if (store == nullptr || key <= 0) {
        return 0;
    }
    Shard &s = shard_of(store, key);
    Retired retired(s);
    if (!CRYPTO_lock_exclusive(s.lock)) {
        return 0;
    }
    int dropped = 0;
    if (Algorithm *alg = algorithm_of(s, key)) {
        unlink_key(s, key, retired);
        for (size_t k = 0; k < alg->impls.size(); ++k) {
            if (alg->impls[k]->ref.method == method) {
                retired.add(alg->impls[k]);
                alg->impls.erase(k);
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

size_t kvrl::method_store::cache_size(KVRL_METHOD_STORE *store) {
    size_t n = 0;
    for (Shard &s : store->shards) {
        if (CRYPTO_lock_shared(s.lock)) {
            n += s.cache_count;
            CRYPTO_lock_leave(s.lock);
        }
    }
    return n;
}
