// The concurrent hash table: keys of arbitrary bytes to value records, for
// many readers and few writers.  Writers replace the bucket array as a
// whole and publish it under read-copy-update, so a reader never sees a
// half-built array; storage a writer gives up is released at the next
// synchronisation (a write unlock after a change).
//
// Calling order: writers bracket insert, delete and flush with the write
// lock (or hold a lock of their own that excludes other writers); readers
// bracket lookup, for-each and filter with the read lock, unless the table
// has readers_unlocked.  Values a lookup returns stay valid until the next
// synchronisation.
#pragma once

#include <kovrel/crypto.h>

#include "internal/threads.h"

#include <cstddef>
#include <cstdint>

struct KVRL_HASHTABLE;

// The key header; a caller embeds it at the head of a key record whose
// bytes follow it.  A caller reusing a header for another key zeroes hash.
struct KVRL_HT_KEY {
    uint64_t hash;    // 0: not computed yet (the table fills it in)
    size_t keysize;   // key bytes compared
    size_t bufsize;   // size of the caller's key buffer; not read by the table
    uint8_t *keybuf;  // the key; null makes the key match on its hash alone
};

// A stored value record, made by the table at insertion.
struct KVRL_HT_VALUE {
    void *value;         // the caller's payload, never null when stored
    uintptr_t *type_id;  // opaque tag, stored and returned unchanged
    KVRL_HT_KEY key;     // hash, length and the table's copy of the key bytes
    KVRL_HASHTABLE *ht;  // the owning table
};

struct KVRL_HT_VALUE_LIST {
    size_t list_len;
    KVRL_HT_VALUE **list;
};

struct KVRL_HASHTABLE_CONFIG {
    KVRL_LIB_CTX *ctx;
    void (*free_fn)(KVRL_HT_VALUE *v);      // releases a discarded value's payload; null: nothing
    uint64_t (*hash_fn)(KVRL_HT_KEY *key);  // null: FNV-1a over the key bytes
    size_t initial_buckets;                 // rounded up to a power of two; 0: 16
    // 1: each value record keeps a private copy of its key bytes and keys
    // compare exactly; 0: the records hold no key bytes, so two keys of the
    // same 64-bit hash are the same key.
    int copy_keys;
    int readers_unlocked;  // lookups take no lock; the table then never deletes or grows
    int caller_locks;      // no locks at all: the caller serialises every access
};

// The table's records, for the tests.  A bucket is one 64-byte cache line
// of four slots.
struct kvrl_ht_slot {
    uint64_t hash;
    KVRL_HT_VALUE *value;  // null: the slot is free
};

struct alignas(64) kvrl_ht_bucket {
    kvrl_ht_slot slots[4];
};
static_assert(sizeof(kvrl_ht_bucket) == 64, "a bucket is one cache line");

// The bucket array, replaced as a whole on growth and flush.
struct kvrl_ht_array {
    kvrl_ht_bucket *buckets;
    void *block;    // the allocation holding the aligned array
    uint64_t mask;  // bucket count - 1
};

struct KVRL_HASHTABLE {
    KVRL_HASHTABLE_CONFIG config;
    KVRL_RCU_LOCK *lock;     // absent with caller_locks
    CRYPTO_LOCK *hash_lock;  // guards the slots' hash words; absent with caller_locks
    kvrl_ht_array *md;       // published
    size_t bucket_count;
    size_t count;
    int needs_sync;
};

extern "C" {
KVRL_HASHTABLE *kvrl_hashtable_create(const KVRL_HASHTABLE_CONFIG *conf);
void kvrl_hashtable_destroy(KVRL_HASHTABLE *ht);
int kvrl_hashtable_flush(KVRL_HASHTABLE *ht);
// 1 inserted or replaced (the old record through *olddata); 0 not inserted
// (null payload, key present without olddata, lock failure); -1 no memory
// or no room.
int kvrl_hashtable_insert(KVRL_HASHTABLE *ht, KVRL_HT_KEY *key, const KVRL_HT_VALUE *data, KVRL_HT_VALUE **olddata);
KVRL_HT_VALUE *kvrl_hashtable_lookup(KVRL_HASHTABLE *ht, KVRL_HT_KEY *key);
int kvrl_hashtable_delete(KVRL_HASHTABLE *ht, KVRL_HT_KEY *key);
void kvrl_hashtable_for_each(KVRL_HASHTABLE *ht, int (*cb)(KVRL_HT_VALUE *v, void *arg), void *arg);
KVRL_HT_VALUE_LIST *kvrl_hashtable_filter(KVRL_HASHTABLE *ht, size_t max_len,
                                          int (*filter)(KVRL_HT_VALUE *v, void *arg), void *arg);
void kvrl_hashtable_value_list_free(KVRL_HT_VALUE_LIST *list);
// The growth step of insert: the bucket array doubled from oldsize buckets.
int kvrl_hashtable_grow(KVRL_HASHTABLE *ht, size_t oldsize);
size_t kvrl_hashtable_count(KVRL_HASHTABLE *ht);
int kvrl_hashtable_read_lock(KVRL_HASHTABLE *ht);
void kvrl_hashtable_read_unlock(KVRL_HASHTABLE *ht);
void kvrl_hashtable_write_lock(KVRL_HASHTABLE *ht);
void kvrl_hashtable_write_unlock(KVRL_HASHTABLE *ht);
void *kvrl_hashtable_inner_value(KVRL_HASHTABLE *ht, KVRL_HT_VALUE *v);
void *kvrl_hashtable_release_value(KVRL_HASHTABLE *ht, KVRL_HT_VALUE *v);
// The 64-bit FNV-1a hash (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t kvrl_fnv1a_hash64(const uint8_t *data, size_t len);
}
