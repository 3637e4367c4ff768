// The concurrent hash table: cache-line buckets of four slots, no chains,
// the bucket array replaced wholesale and published under read-copy-update.
#include "internal/hashtable.h"

#include "internal/bridge.h"
#include "internal/threads.h"
#include "internal/mem.h"
#include "internal/platform.h"

#include <cstring>

namespace {

// Maps hashed keys to heap records that carry the caller's payload pointer. An insert builds a
// record, tries to place it in the current array and, when there is no room, grows the array and
// tries again. A table with its own locks publishes each new array or record with an RCU store and
// defers the release of the old one until the writer's unlock synchronises, so readers can go on
// using what they found. Writers must therefore run between the write lock and unlock calls, and
// readers between the read ones. With caller_locks, the same functions use plain loads and stores
// and free memory at once.
constexpr size_t kDefaultBuckets = 16;
// Each growth at least doubles the array, so one insert makes at most six placement attempts; a
// table of 16 buckets would by then have 512 or more.
constexpr int kMaxGrowthsPerInsert = 5;
constexpr size_t kCacheLine = 64;

using ht_slot = kvrl_ht_slot;
using ht_bucket = kvrl_ht_bucket;
using ht_array = kvrl_ht_array;

// Stands in when the configuration has no free_fn, so that free_value can call one without a test.
void free_nothing(KVRL_HT_VALUE *) {}

uint64_t default_hash(KVRL_HT_KEY *key) { return kvrl_fnv1a_hash64(key->keybuf, key->keysize); }

// True when the table does its own locking. This includes readers_unlocked tables, since create
// refuses that option together with caller_locks.
bool locked(const KVRL_HASHTABLE *ht) { return !ht->config.caller_locks; }

// Returns an array whose slots are all empty, or null. The bucket count must be a power of two,
// because the mask made from it selects a bucket: with 16 buckets the mask is 15 and hash 0x123
// falls in bucket 3.
ht_array *array_new(size_t buckets) {
    auto *md = static_cast<ht_array *>(KVRL_ZALLOC(sizeof(ht_array)));
    if (md == nullptr) {
        return nullptr;
    }
    void *block = nullptr;
    auto *b = static_cast<ht_bucket *>(
        CRYPTO_mem_alloc_aligned_array(buckets, sizeof(ht_bucket), kCacheLine, &block, __FILE__, __LINE__));
    // Alignment only serves speed, so an unaligned array is accepted when the aligned allocation
    // fails. The block is then the bucket pointer itself.
    if (b == nullptr) {
        b = static_cast<ht_bucket *>(KVRL_MALLOC_ARRAY(buckets, sizeof(ht_bucket)));
        block = b;
    }
    if (b == nullptr) {
        KVRL_FREE(md);
        return nullptr;
    }
    // A null value marks a slot as empty, so the memory must be zeroed before anything scans it.
    std::memset(static_cast<void *>(b), 0, buckets * sizeof(ht_bucket));
    md->buckets = b;
    // The aligned bucket pointer may lie inside the allocation; array_free must release this block
    // and not the buckets.
    md->block = block;
    md->mask = buckets - 1;
    return md;
}

// Leaves the records alone, as after a growth the new array holds the same ones. Null is accepted
// because create comes here when its array allocation failed.
void array_free(ht_array *md) {
    if (md != nullptr) {
        KVRL_FREE(md->block);
        KVRL_FREE(md);
    }
}

// The callback gets the whole record, payload included, and so runs before the record is freed. It
// is found through the record's table pointer, so the table must outlive any deferred call of this
// function.
void free_value(KVRL_HT_VALUE *v) {
    kvrl::call_app(v->ht->config.free_fn, v);
    KVRL_FREE(v);
}

void array_free_with_values(ht_array *md) {
    for (uint64_t i = 0; i <= md->mask; ++i) {
        for (ht_slot &s : md->buckets[i].slots) {
            if (s.value != nullptr) {
                free_value(s.value);
            }
        }
    }
    array_free(md);
}

// Deferred releases, run at the next synchronisation.
void deferred_free_array(void *p) { array_free(static_cast<ht_array *>(p)); }
void deferred_free_array_with_values(void *p) { array_free_with_values(static_cast<ht_array *>(p)); }
void deferred_free_value(void *p) { free_value(static_cast<KVRL_HT_VALUE *>(p)); }
void deferred_free_record(void *p) { KVRL_FREE(p); }

// Callers load the array once and keep to that pointer for the whole search: a writer may publish
// another array meanwhile, and its mask would not fit these buckets.
ht_array *read_md(const KVRL_HASHTABLE *ht) {
    return locked(ht) ? static_cast<ht_array *>(kvrl_rcu_read_ptr(reinterpret_cast<void *const *>(&ht->md))) : ht->md;
}

void publish_md(KVRL_HASHTABLE *ht, ht_array *md) {
    if (locked(ht)) {
        void *p = md;
        kvrl_rcu_assign_ptr(reinterpret_cast<void **>(&ht->md), &p);
    } else {
        ht->md = md;
    }
}

KVRL_HT_VALUE *read_value(const KVRL_HASHTABLE *ht, const ht_slot &s) {
    return locked(ht) ? static_cast<KVRL_HT_VALUE *>(kvrl_rcu_read_ptr(reinterpret_cast<void *const *>(&s.value)))
                      : s.value;
}

void publish_value(KVRL_HASHTABLE *ht, ht_slot &s, KVRL_HT_VALUE *v) {
    if (locked(ht)) {
        void *p = v;
        kvrl_rcu_assign_ptr(reinterpret_cast<void **>(&s.value), &p);
    } else {
        s.value = v;
    }
}

// Readers may load a hash while a writer stores it, so a table with its own locks goes through the
// locked 64-bit load. False means the load failed and the output is not to be used.
bool read_hash(KVRL_HASHTABLE *ht, ht_slot &s, uint64_t *h) {
    if (!locked(ht)) {
        *h = s.hash;
        return true;
    }
    return CRYPTO_locked_load64(&s.hash, h, ht->hash_lock) != 0;
}

bool store_hash(KVRL_HASHTABLE *ht, ht_slot &s, uint64_t h) {
    if (!locked(ht)) {
        s.hash = h;
        return true;
    }
    return CRYPTO_locked_store64(&s.hash, h, ht->hash_lock) != 0;
}

uint64_t hash_of(KVRL_HASHTABLE *ht, KVRL_HT_KEY *key) {
    // Zero means not yet computed. The result is cached in the caller's key, so a key reused with
    // other bytes needs its hash set back to 0, or the old hash is used. A hash that really is 0
    // is computed again at each call.
    if (key->hash == 0) {
        auto fn = ht->config.hash_fn;
        if (is_native_code(reinterpret_cast<const void *>(fn))) {
            key->hash = fn(key);
        } else {
            // 68k code returns 32 bits in D0; they are taken as signed.
            auto fn32 = reinterpret_cast<int32_t (*)(KVRL_HT_KEY *)>(reinterpret_cast<void (*)()>(fn));
            // The sign extension fills the upper half: a D0 of 0x80000001 becomes
            // 0xFFFFFFFF80000001, while 0x00000001 stays 1.
            key->hash = static_cast<uint64_t>(static_cast<int64_t>(kvrl::call_app(fn32, key)));
        }
    }
    return key->hash;
}

// Keys match when their hashes are equal and so are their bytes; a key
// without bytes matches on its hash alone.
bool keys_match(uint64_t slot_hash, const KVRL_HT_VALUE *stored, const KVRL_HT_KEY *key, uint64_t h) {
    if (slot_hash != h) {
        return false;
    }
    if (key->keybuf == nullptr || stored->key.keybuf == nullptr) {
        return true;
    }
    __builtin_prefetch(key->keybuf);
    __builtin_prefetch(stored->key.keybuf);
    // The sizes are compared first, so memcmp never reads past the shorter key.
    return key->keysize == stored->key.keysize && std::memcmp(key->keybuf, stored->key.keybuf, key->keysize) == 0;
}

// Hints the next bucket into the cache while this one is scanned.
void prefetch(const ht_array *md, uint64_t idx) { __builtin_prefetch(&md->buckets[(idx + 1) & md->mask]); }

}  // namespace

// Doubles the bucket array (more, should a home bucket overflow); 1 on
// success, 0 refused or out of memory, the old array then still in place.
int kvrl_hashtable_grow(KVRL_HASHTABLE *ht, size_t oldsize) {
    // Readers of such a table may hold no lock, so the old array could never be released under
    // them; its size stays as created.
    if (ht->config.readers_unlocked) {
        return 0;
    }
    ht_array *old = ht->md;
    // Doubling keeps the count a power of two. Going from 16 to 32 buckets, hash 0x13 moves from
    // bucket 3 to bucket 19, while hash 0x03 stays in bucket 3.
    size_t count = oldsize * 2;
    for (;;) {
        // Repeated doubling of a power of two ends by wrapping to 0, which the first test catches;
        // the second keeps the byte size from overflowing.
        if (count == 0 || count > SIZE_MAX / sizeof(ht_bucket)) {
            return 0;
        }
        ht_array *md = array_new(count);
        if (md == nullptr) {
            return 0;
        }
        bool placed_all = true;
        for (uint64_t i = 0; i <= old->mask && placed_all; ++i) {
            for (const ht_slot &s : old->buckets[i].slots) {
                if (s.value == nullptr) {
                    continue;
                }
                // The hash is read without the lock helper because only writers store hashes, and
                // the caller is the writer.
                ht_bucket &home = md->buckets[s.hash & md->mask];
                ht_slot *free_slot = nullptr;
                for (ht_slot &t : home.slots) {
                    if (t.value == nullptr) {
                        free_slot = &t;
                        break;
                    }
                }
                if (free_slot == nullptr) {
                    placed_all = false;
                    break;
                }
                *free_slot = s;  // the new array is not visible yet
            }
        }
        if (!placed_all) {
            // Only the trial array goes: its slots are copies, and the records still belong to the
            // old array.
            array_free(md);
            count *= 2;
            continue;
        }
        kvrl_rcu_cb *cb = nullptr;
        // The callback record is allocated before publication, the last point at which the growth
        // can still be given up with the old array in place.
        if (locked(ht) && (cb = kvrl_rcu_cb_new()) == nullptr) {
            array_free(md);
            return 0;
        }
        ht->bucket_count = count;
        publish_md(ht, md);
        if (locked(ht)) {
            // Readers may still be scanning the old array, so it is released only after they are
            // done; needs_sync makes the write unlock wait for that.
            kvrl_rcu_defer(ht->lock, cb, deferred_free_array, old);
            ht->needs_sync = 1;
        } else {
            array_free(old);
        }
        return 1;
    }
}

namespace {

constexpr int kNoRoom = -2;

// One attempt to place the record: 1 placed or replaced, 0 refused, kNoRoom.
int place(KVRL_HASHTABLE *ht, KVRL_HT_VALUE *rec, uint64_t h, KVRL_HT_VALUE **olddata) {
    // A plain load will do, as only the writer replaces the array. On 0 or kNoRoom nothing has
    // been stored and the record still belongs to the caller.
    ht_array *md = ht->md;
    const uint64_t start = h & md->mask;
    uint64_t idx = start;
    ht_slot *free_slot = nullptr;
    do {
        prefetch(md, idx);
        for (ht_slot &s : md->buckets[idx].slots) {
            KVRL_HT_VALUE *v = read_value(ht, s);
            if (v == nullptr) {
                free_slot = &s;
                // Without deletions slots fill in probe order, so the first empty one proves that
                // the key is not further on. Other tables can have gaps left by deletions and must
                // scan the rest of the bucket for the key first.
                if (ht->config.readers_unlocked) {
                    goto found_free;
                }
                continue;
            }
            uint64_t sh;
            if (!read_hash(ht, s, &sh)) {
                return 0;
            }
            if (!keys_match(sh, v, &rec->key, h)) {
                continue;
            }
            // Without a place to hand back the old record, a duplicate key is refused and the
            // stored value stays.
            if (olddata == nullptr) {
                return 0;
            }
            kvrl_rcu_cb *cb = nullptr;
            if (locked(ht) && (cb = kvrl_rcu_cb_new()) == nullptr) {
                return 0;
            }
            // The hash goes in before the record is published, since readers load the value first
            // and the hash second. The count does not change on a replacement.
            if (!store_hash(ht, s, h)) {
                kvrl_rcu_cb_free(cb);
                return 0;
            }
            *olddata = v;
            publish_value(ht, s, rec);
            if (locked(ht)) {
                // Only the record's memory: the caller owns the payload now.
                kvrl_rcu_defer(ht->lock, cb, deferred_free_record, v);
                ht->needs_sync = 1;
            }
            return 1;
        }
        // Ordinary tables use the home bucket alone, so a fifth record there forces a growth. Only
        // readers_unlocked tables, which cannot grow, probe on through the following buckets,
        // wrapping at the end.
        if (!ht->config.readers_unlocked) {
            break;
        }
        idx = (idx + 1) & md->mask;
    } while (idx != start);
    if (free_slot == nullptr) {
        return kNoRoom;
    }
found_free:
    if (!store_hash(ht, *free_slot, h)) {
        return 0;
    }
    publish_value(ht, *free_slot, rec);
    ++ht->count;
    return 1;
}

size_t round_up_pow2(size_t n) {
    size_t p = 1;
    // 20 becomes 32, and 16 stays 16. The second condition stops at the highest power of two; one
    // more shift would give 0 and the loop would never end.
    while (p < n && p <= SIZE_MAX / 2) {
        p <<= 1;
    }
    return p;
}

}  // namespace

extern "C" {

// FNV-1a: each byte is mixed in before the multiplication, which wraps modulo 2^64. Empty input
// returns the starting value.
uint64_t kvrl_fnv1a_hash64(const uint8_t *data, size_t len) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

KVRL_HASHTABLE *kvrl_hashtable_create(const KVRL_HASHTABLE_CONFIG *conf) {
    // Readers that take no lock rely on the RCU stores, which caller_locks turns off, so the two
    // options exclude each other.
    if (conf->readers_unlocked && conf->caller_locks) {
        return nullptr;
    }
    auto *ht = static_cast<KVRL_HASHTABLE *>(KVRL_ZALLOC(sizeof(KVRL_HASHTABLE)));
    if (ht == nullptr) {
        return nullptr;
    }
    ht->config = *conf;
    if (locked(ht) && (ht->hash_lock = CRYPTO_lock_create()) == nullptr) {
        KVRL_FREE(ht);
        return nullptr;
    }
    ht->bucket_count = conf->initial_buckets == 0 ? kDefaultBuckets : round_up_pow2(conf->initial_buckets);
    if (ht->config.free_fn == nullptr) {
        ht->config.free_fn = free_nothing;
    }
    if (ht->config.hash_fn == nullptr) {
        ht->config.hash_fn = default_hash;
    }
    ht->md = array_new(ht->bucket_count);
    if (ht->md == nullptr || (locked(ht) && (ht->lock = kvrl_rcu_lock_create()) == nullptr)) {
        array_free(ht->md);
        CRYPTO_lock_destroy(ht->hash_lock);
        KVRL_FREE(ht);
        return nullptr;
    }
    return ht;
}

void kvrl_hashtable_destroy(KVRL_HASHTABLE *ht) {
    if (ht == nullptr) {
        return;
    }
    if (!locked(ht)) {
        array_free_with_values(ht->md);
        KVRL_FREE(ht);
        return;
    }
    kvrl_hashtable_write_lock(ht);
    // Flushing moves the records to a deferred release, which the unlock below runs by
    // synchronising. Those callbacks still read the table's configuration, so the table itself is
    // freed last.
    const int flushed = kvrl_hashtable_flush(ht);
    kvrl_hashtable_write_unlock(ht);
    CRYPTO_lock_destroy(ht->hash_lock);
    kvrl_rcu_lock_destroy(ht->lock);
    // After a flush the current array is the new empty one. If the flush ran out of memory, the
    // records are still in the current array and are freed with it.
    if (flushed) {
        array_free(ht->md);
    } else {
        array_free_with_values(ht->md);
    }
    KVRL_FREE(ht);
}

// Swaps in an empty array of the default size, whatever the table had grown to. On 0 nothing has
// changed, as both allocations come before the publication.
int kvrl_hashtable_flush(KVRL_HASHTABLE *ht) {
    ht_array *md = array_new(kDefaultBuckets);
    if (md == nullptr) {
        return 0;
    }
    kvrl_rcu_cb *cb = nullptr;
    if (locked(ht) && (cb = kvrl_rcu_cb_new()) == nullptr) {
        array_free(md);
        return 0;
    }
    ht_array *old = ht->md;
    publish_md(ht, md);
    ht->bucket_count = kDefaultBuckets;
    ht->count = 0;
    if (locked(ht)) {
        kvrl_rcu_defer(ht->lock, cb, deferred_free_array_with_values, old);
        ht->needs_sync = 1;
    } else {
        array_free_with_values(old);
    }
    return 1;
}

// Returns 1 when stored, 0 when refused (a null payload, a duplicate without olddata, or a failure
// inside place), and -1 when memory or room ran out. Unless it returns 1, the payload stays the
// caller's.
int kvrl_hashtable_insert(KVRL_HASHTABLE *ht, KVRL_HT_KEY *key, const KVRL_HT_VALUE *data, KVRL_HT_VALUE **olddata) {
    if (data->value == nullptr) {
        return 0;
    }
    // With copy_keys the record keeps its own copy of the key bytes, so
    // that keys of the same 64-bit hash are told apart by their bytes;
    // without, the record holds no key bytes and the hash alone decides.
    const bool copy = ht->config.copy_keys != 0 && key->keybuf != nullptr;
    const size_t extra = copy ? key->keysize : 0;
    if (extra > SIZE_MAX - sizeof(KVRL_HT_VALUE)) {
        return -1;
    }
    auto *rec = static_cast<KVRL_HT_VALUE *>(KVRL_ZALLOC(sizeof(KVRL_HT_VALUE) + extra));
    if (rec == nullptr) {
        return -1;
    }
    rec->value = data->value;
    rec->type_id = data->type_id;
    rec->ht = ht;
    if (copy) {
        rec->key.keysize = key->keysize;
        // The key bytes lie directly behind the record in the same allocation, so freeing the
        // record frees them too.
        rec->key.keybuf = reinterpret_cast<uint8_t *>(rec + 1);
        if (extra > 0) {
            std::memcpy(rec->key.keybuf, key->keybuf, extra);
        }
    }
    const uint64_t h = hash_of(ht, key);
    rec->key.hash = h;
    for (int growths = 0;; ++growths) {
        const int r = place(ht, rec, h, olddata);
        if (r == 1) {
            return 1;
        }
        if (r == 0) {
            KVRL_FREE(rec);
            return 0;
        }
        // The growth starts from the current bucket_count, which the previous round may have
        // raised. A readers_unlocked table fails here as soon as every slot is taken.
        if (growths == kMaxGrowthsPerInsert || !kvrl_hashtable_grow(ht, ht->bucket_count)) {
            KVRL_FREE(rec);
            return -1;
        }
    }
}

// The record found may be freed once a writer replaces or deletes it and synchronises, so a reader
// must be done with it before it leaves its read section.
KVRL_HT_VALUE *kvrl_hashtable_lookup(KVRL_HASHTABLE *ht, KVRL_HT_KEY *key) {
    const uint64_t h = hash_of(ht, key);
    ht_array *md = read_md(ht);
    const uint64_t start = h & md->mask;
    uint64_t idx = start;
    do {
        prefetch(md, idx);
        for (ht_slot &s : md->buckets[idx].slots) {
            KVRL_HT_VALUE *v = read_value(ht, s);
            if (v == nullptr) {
                if (ht->config.readers_unlocked) {
                    return nullptr;  // nothing is ever deleted: nothing lies beyond
                }
                continue;
            }
            uint64_t sh;
            if (!read_hash(ht, s, &sh)) {
                return nullptr;
            }
            if (keys_match(sh, v, key, h)) {
                return v;
            }
        }
        // The search must follow the same path as place: the home bucket alone, or for
        // readers_unlocked tables the following buckets until it is back at the start.
        if (!ht->config.readers_unlocked) {
            break;
        }
        idx = (idx + 1) & md->mask;
    } while (idx != start);
    return nullptr;
}

int kvrl_hashtable_delete(KVRL_HASHTABLE *ht, KVRL_HT_KEY *key) {
    // An emptied slot would end the probing of lookups early and hide records placed beyond it.
    if (ht->config.readers_unlocked) {
        return 0;
    }
    const uint64_t h = hash_of(ht, key);
    ht_array *md = ht->md;
    for (ht_slot &s : md->buckets[h & md->mask].slots) {
        KVRL_HT_VALUE *v = s.value;
        if (v == nullptr || !keys_match(s.hash, v, key, h)) {
            continue;
        }
        if (locked(ht)) {
            // Allocated before the slot is touched, so that running out of memory leaves the entry
            // in place.
            kvrl_rcu_cb *cb = kvrl_rcu_cb_new();
            if (cb == nullptr) {
                return 0;
            }
            if (!store_hash(ht, s, 0)) {
                kvrl_rcu_cb_free(cb);
                return 0;
            }
            publish_value(ht, s, nullptr);
            // Unlike a replacement, a deletion hands nothing back, so the deferred release also
            // passes the record to free_fn.
            kvrl_rcu_defer(ht->lock, cb, deferred_free_value, v);
        } else {
            s.hash = 0;
            s.value = nullptr;
            free_value(v);
        }
        --ht->count;
        ht->needs_sync = 1;
        return 1;
    }
    return 0;
}

void kvrl_hashtable_for_each(KVRL_HASHTABLE *ht, int (*cb)(KVRL_HT_VALUE *v, void *arg), void *arg) {
    ht_array *md = read_md(ht);
    for (uint64_t i = 0; i <= md->mask; ++i) {
        for (ht_slot &s : md->buckets[i].slots) {
            KVRL_HT_VALUE *v = read_value(ht, s);
            // A callback result of 0 ends the whole walk, not just the current bucket.
            if (v != nullptr && kvrl::call_app(cb, v, arg) == 0) {
                return;
            }
        }
    }
}

KVRL_HT_VALUE_LIST *kvrl_hashtable_filter(KVRL_HASHTABLE *ht, size_t max_len,
                                          int (*filter)(KVRL_HT_VALUE *v, void *arg), void *arg) {
    if (max_len > (SIZE_MAX - sizeof(KVRL_HT_VALUE_LIST)) / sizeof(KVRL_HT_VALUE *)) {
        return nullptr;
    }
    // The header and the pointer array share one allocation, so a single free releases the list.
    // The records are not copied and stay the table's, subject to the same lifetime as a lookup's
    // result.
    auto *list =
        static_cast<KVRL_HT_VALUE_LIST *>(KVRL_ZALLOC(sizeof(KVRL_HT_VALUE_LIST) + max_len * sizeof(KVRL_HT_VALUE *)));
    if (list == nullptr) {
        return nullptr;
    }
    list->list = reinterpret_cast<KVRL_HT_VALUE **>(list + 1);
    ht_array *md = read_md(ht);
    for (uint64_t i = 0; i <= md->mask && list->list_len < max_len; ++i) {
        for (ht_slot &s : md->buckets[i].slots) {
            KVRL_HT_VALUE *v = read_value(ht, s);
            if (v != nullptr && kvrl::call_app(filter, v, arg) != 0) {
                list->list[list->list_len++] = v;
                // Leaves the bucket as soon as the list is full, since the outer condition is
                // tested only between buckets. A max_len of 0 gives an empty list, not null.
                if (list->list_len == max_len) {
                    break;
                }
            }
        }
    }
    return list;
}

void kvrl_hashtable_value_list_free(KVRL_HT_VALUE_LIST *list) { KVRL_FREE(list); }

size_t kvrl_hashtable_count(KVRL_HASHTABLE *ht) { return ht->count; }

int kvrl_hashtable_read_lock(KVRL_HASHTABLE *ht) { return locked(ht) ? kvrl_rcu_enter_read(ht->lock) : 1; }

void kvrl_hashtable_read_unlock(KVRL_HASHTABLE *ht) {
    if (locked(ht)) {
        kvrl_rcu_leave_read(ht->lock);
    }
}

void kvrl_hashtable_write_lock(KVRL_HASHTABLE *ht) {
    if (locked(ht)) {
        kvrl_rcu_enter_write(ht->lock);
        // Each write section starts with nothing to wait for; the operations that defer a release
        // set the flag.
        ht->needs_sync = 0;
    }
}

void kvrl_hashtable_write_unlock(KVRL_HASHTABLE *ht) {
    if (!locked(ht)) {
        return;
    }
    // The flag is read and cleared while the lock is still held, because the next writer may
    // change it right after the release.
    const int sync = ht->needs_sync;
    ht->needs_sync = 0;
    kvrl_rcu_leave_write(ht->lock);
    if (sync) {
        // Waiting comes after leaving the write section, so other writers are not held up by slow
        // readers. Sections that deferred nothing skip the wait.
        kvrl_rcu_synchronize(ht->lock);
    }
}

void *kvrl_hashtable_inner_value(KVRL_HASHTABLE *ht, KVRL_HT_VALUE *v) {
    return locked(ht) ? kvrl_rcu_read_ptr(&v->value) : v->value;
}

// Takes the payload out of a record that an insert handed back through olddata. With caller_locks
// the record is freed here; otherwise its release is already deferred, so this must be called
// before the write unlock.
void *kvrl_hashtable_release_value(KVRL_HASHTABLE *ht, KVRL_HT_VALUE *v) {
    void *payload = v->value;
    if (!locked(ht)) {
        KVRL_FREE(v);
    }
    return payload;
}

}  // extern "C"
