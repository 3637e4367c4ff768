// The dynamic hash table: linear hashing that grows and shrinks one bucket
// per put or remove, so no operation rehashes the whole table.
#include "internal/lhash.h"

#include "internal/bridge.h"
#include "internal/mem.h"

#include <cstring>

namespace {

// Size of the first bucket array and the floor for shrinking: a removal shrinks the table only
// while more than this many buckets are in use.
constexpr uint32_t kMinBuckets = 16;

// Hashes and compares go through the adapters when set, each call through
// the callback bridge.
uint32_t hash_of(const KOVREL_LHASH_TABLE *t, const void *item) {
    if (t->hash_thunk != nullptr) {
        // The adapter receives the real callback as its last argument, so it can convert it back
        // to its own type before calling it.
        return kvrl::call_app(t->hash_thunk, item, t->hash);
    }
    return kvrl::call_app(t->hash, item);
}

int compare(const KOVREL_LHASH_TABLE *t, const void *stored, const void *key) {
    if (t->compare_thunk != nullptr) {
        return kvrl::call_app(t->compare_thunk, stored, key, t->compare);
    }
    return kvrl::call_app(t->compare, stored, key);
}

uint32_t default_hash(const void *item) { return KOVREL_lhash_str_hash(static_cast<const char *>(item)); }
int default_compare(const void *a, const void *b) {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Adds one bucket, splitting the chain at the split point.
bool grow(KOVREL_LHASH_TABLE *t) {
    // Between operations, buckets_in_use = split_point + split_limit and buckets_allocated = 2 *
    // split_limit. Buckets below split_point have already been split and are addressed modulo
    // buckets_allocated, the others modulo split_limit. grow, shrink and kvrl_lhash_locate all
    // depend on this.
    uint32_t p = t->split_point, m = t->split_limit, n = t->buckets_allocated;
    if (p + 1 < m) {
        t->split_point = p + 1;
    } else {
        // The last unsplit bucket is about to be split, so the array doubles and a new round
        // starts at split point 0. On failure the split fields are still unchanged.
        auto **b = static_cast<KOVREL_LHASH_NODE **>(
            CRYPTO_mem_resize_array(t->buckets, 2 * n, sizeof(KOVREL_LHASH_NODE *), __FILE__, __LINE__));
        if (b == nullptr) {
            ++t->error_count;
            return false;
        }
        // Resizing does not clear the added half.
        std::memset(b + n, 0, sizeof(*b) * n);
        t->buckets = b;
        t->buckets_allocated = 2 * n;
        t->split_limit = n;
        t->split_point = 0;
    }
    ++t->buckets_in_use;
    KOVREL_LHASH_NODE **from = &t->buckets[p];
    KOVREL_LHASH_NODE **to = &t->buckets[p + m];
    *to = nullptr;
    while (*from != nullptr) {
        KOVREL_LHASH_NODE *node = *from;
        // n is still the old allocation, twice m, even if the array has just doubled. With m = 8,
        // n = 16 and p = 3, hash 19 stays in bucket 3 while hash 27 moves to bucket 11.
        if (node->hash % n != p) {
            *from = node->next;
            node->next = *to;
            *to = node;
        } else {
            from = &node->next;
        }
    }
    return true;
}

void shrink(KOVREL_LHASH_TABLE *t) {
    // The reverse of grow: the last bucket's chain goes back to the bucket it was split from. It
    // is detached before the array can be cut down.
    uint32_t last = t->split_point + t->split_limit - 1;
    KOVREL_LHASH_NODE *chain = t->buckets[last];
    t->buckets[last] = nullptr;
    if (t->split_point != 0) {
        --t->split_point;
    } else {
        auto **b = static_cast<KOVREL_LHASH_NODE **>(
            CRYPTO_mem_resize_array(t->buckets, t->split_limit, sizeof(KOVREL_LHASH_NODE *), __FILE__, __LINE__));
        if (b == nullptr) {
            ++t->error_count;  // the larger array stays
        } else {
            t->buckets = b;
        }
        // Halved even if the resize failed, because this count is also the modulus used for
        // addressing. From limit 16 and point 0, the limit becomes 8 and the point 7, so bucket 15
        // joins bucket 7.
        t->buckets_allocated /= 2;
        t->split_limit /= 2;
        t->split_point = t->split_limit - 1;
    }
    --t->buckets_in_use;
    // Appending at the tail keeps the nodes already in the receiving bucket.
    KOVREL_LHASH_NODE **tail = &t->buckets[t->split_point];
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = chain;
}

uint32_t str_hash(const char *s, unsigned fold) {
    if (s == nullptr || *s == '\0') {
        return 0;
    }
    uint32_t r = 0, n = 0x100;
    for (; *s != '\0'; ++s) {
        // n grows by 0x100 per character, so equal characters at different positions mix in
        // different values.
        uint32_t v = n | (static_cast<unsigned char>(*s) & fold);
        n += 0x100;
        uint32_t sh = ((v >> 2) ^ v) & 15;
        // The & 31 covers sh = 0, where a shift by 32 would be undefined. For "a", v = 0x161 and
        // sh = 9, so r becomes 0x1E6C1 and the final fold returns 0x1E6C0.
        r = ((r << sh) | (r >> ((32 - sh) & 31))) ^ (v * v);
    }
    return r ^ (r >> 16);
}

}  // namespace

extern "C" {

void kvrl_lhash_for_each_worker(KOVREL_LHASH_TABLE *t, int with_arg, KOVREL_LHASH_DOALL_FN fn,
                                KOVREL_LHASH_DOALL_ARG_FN fn_arg, KOVREL_LHASH_DOALL_ARG_THUNK arg_thunk, void *arg) {
    if (t == nullptr) {
        return;
    }
    // Testing before the decrement lets the unsigned index reach bucket 0 and then stop.
    for (uint32_t i = t->buckets_in_use; i-- > 0;) {
        KOVREL_LHASH_NODE *n = t->buckets[i];
        while (n != nullptr) {
            KOVREL_LHASH_NODE *next = n->next;  // the callback may remove this item
            if (!with_arg) {
                if (t->walk_thunk != nullptr) {
                    kvrl::call_app(t->walk_thunk, n->item, fn);
                } else {
                    kvrl::call_app(fn, n->item);
                }
            } else if (arg_thunk != nullptr) {
                kvrl::call_app(arg_thunk, n->item, arg, fn_arg);
            } else {
                kvrl::call_app(fn_arg, n->item, arg);
            }
            n = next;
        }
    }
}

// Returns the link that points to the match, or the null link ending the chain, so put can append
// and remove can unlink through it without a second walk. A later grow or shrink may invalidate
// the link.
KOVREL_LHASH_NODE **kvrl_lhash_locate(KOVREL_LHASH_TABLE *t, const void *key, uint32_t *hash_out) {
    uint32_t h = hash_of(t, key);
    *hash_out = h;
    // With limit 8, point 3 and 16 allocated, hash 29 stays at bucket 5, but hash 26 first gives
    // 2, a split bucket, and so goes to 26 % 16 = 10.
    uint32_t b = h % t->split_limit;
    if (b < t->split_point) {
        b = h % t->buckets_allocated;
    }
    KOVREL_LHASH_NODE **link = &t->buckets[b];
    for (; *link != nullptr; link = &(*link)->next) {
        // Comparing the stored hashes first spares the callback for items that merely share a
        // bucket.
        if ((*link)->hash == h && compare(t, (*link)->item, key) == 0) {
            break;
        }
    }
    return link;
}

KOVREL_LHASH_TABLE *KOVREL_lhash_create(KOVREL_LHASH_HASH_FN hash, KOVREL_LHASH_COMP_FN cmp) {
    // The zeroed allocation matters: the adapters start out null, and the item and error counts
    // start at 0.
    auto *t = static_cast<KOVREL_LHASH_TABLE *>(KVRL_ZALLOC(sizeof(KOVREL_LHASH_TABLE)));
    if (t == nullptr) {
        return nullptr;
    }
    t->buckets = static_cast<KOVREL_LHASH_NODE **>(KVRL_ZALLOC_ARRAY(kMinBuckets, sizeof(KOVREL_LHASH_NODE *)));
    if (t->buckets == nullptr) {
        KVRL_FREE(t);
        return nullptr;
    }
    // Without callbacks, items are treated as null-terminated strings.
    t->hash = hash != nullptr ? hash : default_hash;
    t->compare = cmp != nullptr ? cmp : default_compare;
    t->buckets_allocated = kMinBuckets;
    t->buckets_in_use = kMinBuckets / 2;
    t->split_limit = kMinBuckets / 2;
    t->split_point = 0;
    // Loads are in 256ths of an item per bucket: grow at two items per bucket, shrink at one.
    t->upper_load = 512;
    t->lower_load = 256;
    return t;
}

KOVREL_LHASH_TABLE *KOVREL_lhash_set_thunks(KOVREL_LHASH_TABLE *t, KOVREL_LHASH_HASH_THUNK hash_thunk,
                                            KOVREL_LHASH_COMP_THUNK comp_thunk, KOVREL_LHASH_DOALL_THUNK walk_thunk,
                                            KOVREL_LHASH_DOALL_ARG_THUNK walk_arg_thunk) {
    if (t != nullptr) {
        t->hash_thunk = hash_thunk;
        t->compare_thunk = comp_thunk;
        t->walk_thunk = walk_thunk;
        t->walk_arg_thunk = walk_arg_thunk;
    }
    return t;
}

// Returns the replaced item, or null both for a new entry and for a failure; KOVREL_lhash_error
// tells those two apart. Growth is checked before the lookup, so even a replacement can trigger
// it: with 8 buckets and 16 items the load is 512, and the next put splits a bucket.
void *KOVREL_lhash_put(KOVREL_LHASH_TABLE *t, void *item) {
    t->error_count = 0;
    // The load in 64 bits: past 16,777,215 items the 32-bit product would
    // wrap, and the table would stop growing (and start shrinking) when full.
    if (uint64_t(t->count) * 256 / t->buckets_in_use >= t->upper_load && !grow(t)) {
        return nullptr;
    }
    uint32_t h;
    // Must follow grow, which can move the array and change the item's bucket.
    KOVREL_LHASH_NODE **link = kvrl_lhash_locate(t, item, &h);
    if (*link != nullptr) {
        // An equal item keeps its node and only the pointer changes; the old item goes back to the
        // caller, and the count stays.
        void *old = (*link)->item;
        (*link)->item = item;
        return old;
    }
    auto *n = static_cast<KOVREL_LHASH_NODE *>(KVRL_MALLOC(sizeof(KOVREL_LHASH_NODE)));
    if (n == nullptr) {
        ++t->error_count;
        return nullptr;
    }
    n->item = item;
    n->next = nullptr;
    // Kept so that splitting a bucket needs no call to the hash callback.
    n->hash = h;
    *link = n;
    ++t->count;
    return nullptr;
}

void *KOVREL_lhash_remove(KOVREL_LHASH_TABLE *t, const void *key) {
    t->error_count = 0;
    uint32_t h;
    KOVREL_LHASH_NODE **link = kvrl_lhash_locate(t, key, &h);
    if (*link == nullptr) {
        return nullptr;
    }
    KOVREL_LHASH_NODE *n = *link;
    void *item = n->item;
    *link = n->next;
    KVRL_FREE(n);
    --t->count;
    // With 17 buckets, dropping to 17 items gives a load of 256 and triggers a shrink to 16. A
    // failed resize there raises the error count, yet the item is still returned.
    if (t->buckets_in_use > kMinBuckets && t->lower_load >= uint64_t(t->count) * 256 / t->buckets_in_use) {
        shrink(t);
    }
    return item;
}

void *KOVREL_lhash_find(KOVREL_LHASH_TABLE *t, const void *key) {
    // Even a lookup writes to the table, so it is not a read-only operation for callers sharing
    // one.
    t->error_count = 0;
    uint32_t h;
    KOVREL_LHASH_NODE **link = kvrl_lhash_locate(t, key, &h);
    return *link != nullptr ? (*link)->item : nullptr;
}

void KOVREL_lhash_for_each(KOVREL_LHASH_TABLE *t, KOVREL_LHASH_DOALL_FN fn) {
    kvrl_lhash_for_each_worker(t, 0, fn, nullptr, nullptr, nullptr);
}

void KOVREL_lhash_for_each_arg(KOVREL_LHASH_TABLE *t, KOVREL_LHASH_DOALL_ARG_FN fn, void *arg) {
    // t is tested here because its adapter is read before the worker makes its own null check.
    kvrl_lhash_for_each_worker(t, 1, nullptr, fn, t != nullptr ? t->walk_arg_thunk : nullptr, arg);
}

void KOVREL_lhash_for_each_arg_thunk(KOVREL_LHASH_TABLE *t, KOVREL_LHASH_DOALL_ARG_THUNK thunk,
                                     KOVREL_LHASH_DOALL_ARG_FN fn, void *arg) {
    kvrl_lhash_for_each_worker(t, 1, nullptr, fn, thunk, arg);
}

// Frees the nodes but not the items, which remain the caller's. The bucket array keeps its grown
// size.
void KOVREL_lhash_flush(KOVREL_LHASH_TABLE *t) {
    if (t == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < t->buckets_in_use; ++i) {
        for (KOVREL_LHASH_NODE *n = t->buckets[i]; n != nullptr;) {
            KOVREL_LHASH_NODE *next = n->next;
            KVRL_FREE(n);
            n = next;
        }
        t->buckets[i] = nullptr;
    }
    t->count = 0;
}

void KOVREL_lhash_release(KOVREL_LHASH_TABLE *t) {
    if (t == nullptr) {
        return;
    }
    // The nodes must go first, since they are reachable only through the bucket array.
    KOVREL_lhash_flush(t);
    KVRL_FREE(t->buckets);
    KVRL_FREE(t);
}

unsigned long KOVREL_lhash_count(const KOVREL_LHASH_TABLE *t) { return t != nullptr ? t->count : 0; }

int KOVREL_lhash_error(const KOVREL_LHASH_TABLE *t) { return t != nullptr ? t->error_count : 0; }

unsigned long KOVREL_lhash_get_down_load(const KOVREL_LHASH_TABLE *t) { return t != nullptr ? t->lower_load : 0; }

void KOVREL_lhash_set_down_load(KOVREL_LHASH_TABLE *t, unsigned long load) {
    if (t != nullptr) {
        // In 256ths of an item per bucket, narrowed to 32 bits; it takes effect at the next
        // successful remove.
        t->lower_load = static_cast<uint32_t>(load);
    }
}

uint32_t KOVREL_lhash_str_hash(const char *s) { return str_hash(s, 0xFF); }
// 0xDF clears bit 5, so 'a' (0x61) and 'A' (0x41) hash alike; so do some non-letters, such as '{'
// and '['. A matching compare callback must decide real equality.
uint32_t KOVREL_lhash_str_hash_nocase(const char *s) { return str_hash(s, 0xDF); }

}  // extern "C"
