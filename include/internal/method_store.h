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
// the caller gives back through the method's free callback.  Nothing the
// store holds is freed before the store: a provider's removed
// implementations stay marked in their stacks, and dead cache entries move
// to a retired list, each with its reference.
//
// Locks.  The store has four shards (by key); each shard has a lock, taken
// shared by fetch and do-all and exclusively by every change of its
// implementations and by every unlinking of cache entries.  Cache lookups
// take no shard lock: every load, store and compare-exchange of a cache
// link or dead flag is a locked operation under the shard's cache lock, and
// an unlinked entry still leads a reader on, into the retired list, where
// every entry is dead.  The store lock serialises the construction of
// methods into the store and is taken only through kvrl_method_lock_store.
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

// The query cache: the first live answer cached for (key, prov, query),
// where a null prov finds the provider-less copies.  1 with *method
// holding a new reference, else 0.
int kvrl_method_store_cache_get(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov, int key, const char *prop_query,
                                void **method);
// Caches method (taking a reference) as the answer of provider prov for
// (key, query), replacing an earlier one, and as the provider-less answer
// unless there is a live one; a null method invalidates prov's answer.  1;
// 0 on bad arguments (a null prov among them) or no memory.
int kvrl_method_store_cache_set(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov, int key, const char *prop_query,
                                void *method, kvrl_method_up_ref_fn up_ref, kvrl_method_free_fn method_free);
// Invalidates every cached answer (the entries keep their references until
// the store goes).  1, or 0 when a shard lock could not be had.
int kvrl_method_store_cache_flush_all(KVRL_METHOD_STORE *store);

// Marks every implementation from prov removed and invalidates the cached
// answers of the keys it had.  1, or 0 when a shard lock could not be had.
int kvrl_method_store_remove_all_provided(KVRL_METHOD_STORE *store, const KVRL_PROVIDER *prov);

// Calls fn(key, method, arg) for every live implementation, outside the
// locks, from a snapshot of each shard.
void kvrl_method_store_do_all(KVRL_METHOD_STORE *store, void (*fn)(int key, void *method, void *arg), void *arg);

// Removes the first implementation of key whose record is method.  1, or 0.
int kvrl_method_store_drop_method(KVRL_METHOD_STORE *store, int key, const void *method);

int kvrl_method_lock_store(KVRL_METHOD_STORE *store);
int kvrl_method_unlock_store(KVRL_METHOD_STORE *store);
