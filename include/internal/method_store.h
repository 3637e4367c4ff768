// The method store: method records by a positive integer key, each with the
// implementations that providers supplied (their parsed definitions and
// their provider), and a query cache of earlier answers keyed by (key,
// provider, query text).
//
// The fetch keys a method by name number * 256 + operation number.  The
// store treats method records as opaque: each holder (an implementation, a
// cache entry, a caller) holds one reference, taken and given back through
// the up_ref and free callbacks supplied with the method.
//
// References: every successful lookup (kvrl_method_store_fetch,
// kvrl_method_store_cache_get) hands the caller one new reference, which
// the caller gives back through the method's free callback.
//
// Locks.  The store has four shards (by key); each shard has a lock, taken
// shared by fetch and do-all and exclusively by every change of its
// implementations or its query cache.  Cache lookups take no shard lock:
// they walk the cache inside a read section of the shard's read-copy-update
// lock, and writers free an unlinked cache entry only after a
// synchronisation, when no reader can stand on it.  The store lock
// serialises the construction of methods into the store and is taken only
// through kvrl_method_lock_store.  Callbacks (up_ref, free, do-all) run
// outside the shard locks, except up_ref during lookups.
#pragma once

#include <kovrel/crypto.h>

#include <cstddef>

typedef struct kvrl_provider_st KVRL_PROVIDER;
struct KVRL_METHOD_STORE;

typedef int (*kvrl_method_up_ref_fn)(void *method);
typedef void (*kvrl_method_free_fn)(void *method);

KVRL_METHOD_STORE *kvrl_method_store_new(KVRL_LIB_CTX *ctx);
void kvrl_method_store_free(KVRL_METHOD_STORE *store);

// Adds an implementation of key from prov, with its definition text (null:
// empty), taking one reference on method.  1 added; 0 on bad arguments, a
// definition that does not parse, no memory, or a duplicate (a live
// implementation of the same key and provider with the same definition).
int kvrl_method_store_add(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov, int key, const char *properties,
                          void *method, kvrl_method_up_ref_fn up_ref, kvrl_method_free_fn method_free);

// The best implementation of key for the query (null: none) merged with the
// context's default query, from *prov when prov and *prov are given.  With
// a query without optional entries the first implementation that satisfies
// it wins; with optional ones the highest score, the earlier on a tie.  1
// with *method holding a new reference (and *prov the implementation's
// provider when prov is given), else 0.
int kvrl_method_store_fetch(KVRL_METHOD_STORE *store, int key, const char *prop_query, const KVRL_PROVIDER **prov,
                            void **method);

// The query cache.  An answer is cached for one provider pointer; a null
// provider stands for fetches that name none, and a fetch from one provider
// is answered only by entries cached for that provider.
// 1 with *method holding a new reference, else 0.
int kvrl_method_store_cache_get(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov, int key, const char *prop_query,
                                void **method);
// Caches method (taking a reference) as the answer for (key, prov, query),
// replacing an earlier one; a null method removes the answer.  Only the
// store's own answers are kept: a method that is no (longer a) live
// implementation of key is not cached, so an answer fetched just before its
// provider was removed cannot outlive the removal.  1; 0 on bad
// arguments, no memory, or a method the store does not hold.
int kvrl_method_store_cache_set(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov, int key, const char *prop_query,
                                void *method, kvrl_method_up_ref_fn up_ref, kvrl_method_free_fn method_free);
// Empties the query cache; the references it held are given back.  1.
int kvrl_method_store_cache_flush_all(KVRL_METHOD_STORE *store);

// Removes (and releases) every implementation from prov, and every cached
// answer for the keys it had and for prov itself.  1.
int kvrl_method_store_remove_all_provided(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov);

// Calls fn(key, method, arg) for every implementation, outside the locks
// (each method held by a reference of its own for the call).
void kvrl_method_store_do_all(KVRL_METHOD_STORE *store, void (*fn)(int key, void *method, void *arg), void *arg);

// Removes the first implementation of key whose record is method.  1, or 0.
int kvrl_method_store_drop_method(KVRL_METHOD_STORE *store, int key, const void *method);

int kvrl_method_lock_store(KVRL_METHOD_STORE *store);
int kvrl_method_unlock_store(KVRL_METHOD_STORE *store);

namespace kvrl::method_store {

inline constexpr int kShards = 4;
inline constexpr int kCacheBuckets = 8;  // per shard

// The number of answers the query cache holds, for the tests.
size_t cache_size(KVRL_METHOD_STORE *store);

}  // namespace kvrl::method_store
