// Memory allocation with the caller's file and line.
#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/lhash.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/platform.h"
#include "internal/threads.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// The hooks, and whether they may still change.  The first allocation
// through the default path freezes them.  They are read without a lock:
// changing them is for the start of the program, before other tasks
// allocate.  Frozen hooks never change again.  (may_change is reached
// through std::atomic_ref: opener data stays trivially copyable.)
//
// Hooks frozen at the three defaults also set `all_default`, and a call
// that sees it set takes the default path without looking at the hooks:
// it reads nothing the freezing task wrote, so a relaxed load is enough.
// That spares the acquire load per allocation and per release (on
// PowerPC a load, a compare, a branch and an isync; qemu-ppc ends its
// translated block at every isync and goes back to its main loop).
struct mem_state {
    CRYPTO_mem_alloc_fn alloc;
    CRYPTO_mem_resize_fn resize;
    CRYPTO_mem_release_fn release;
    int may_change;
    int all_default;
};

KVRL_OPENER_DATA kvrl::OpenerVar<mem_state> g_mem{
    mem_state{CRYPTO_mem_alloc, CRYPTO_mem_resize, CRYPTO_mem_release, 1, 0}};

// The number of requests the allocator answered with no block, so far: a
// caller whose attempt swallows its errors can still tell that memory ran
// out meanwhile (kvrl_mem_refusals).  Only counted, never reset.
struct refusal_count {
    uint32_t n;
};
KVRL_OPENER_DATA kvrl::OpenerVar<refusal_count> g_refusals{refusal_count{0}};

void note_refusal() { std::atomic_ref<uint32_t>(g_refusals->n).fetch_add(1, std::memory_order_relaxed); }

std::atomic_ref<int> may_change(mem_state &m) { return std::atomic_ref<int>(m.may_change); }

bool all_default(mem_state &m) { return std::atomic_ref<int>(m.all_default).load(std::memory_order_relaxed) != 0; }

struct hooks {
    CRYPTO_mem_alloc_fn alloc;
    CRYPTO_mem_resize_fn resize;
    CRYPTO_mem_release_fn release;
};

// The hooks one call works with.  An allocation that will use the default
// allocator (a size other than 0) says so, and freezes the hooks when it
// finds the default one.
hooks current_hooks(bool allocating) {
    mem_state &m = *g_mem;
    if (may_change(m).load(std::memory_order_acquire) == 0) {
        return {m.alloc, m.resize, m.release};
    }
    const hooks h{m.alloc, m.resize, m.release};
    if (allocating && h.alloc == CRYPTO_mem_alloc) {
        may_change(m).store(0, std::memory_order_release);
        if (h.resize == CRYPTO_mem_resize && h.release == CRYPTO_mem_release) {
            std::atomic_ref<int>(m.all_default).store(1, std::memory_order_relaxed);
        }
    }
    return h;
}

constexpr size_t kLimit32 = 0xFFFFFFFFu;

// Small blocks of the default path are kept for reuse.  Every allocation
// and release goes through the opener's pool, which the platform locks; a
// decoding makes and frees a hundred small blocks, and the lock and the
// pool's bookkeeping were a third of its work.  So each block of the
// default path carries a header with its capacity (a small request is
// rounded up to its size class), and a released small block goes into the
// opener's cache of its class instead of back to the pool.  The cache is a
// row of slots per class, each null or holding a block that belongs to
// the cache: a taker swaps the slot to null (whoever gets the block owns
// it) and a giver fills only an empty slot, so no compare ever meets a
// block that was taken and given back meanwhile, and no lock is needed.
// The blocks stay the pool's: the cache is emptied into it when the opener
// closes, and a full class releases to the pool at once.  A cached block
// holds what its last owner left in it, as a released one does: secrets
// are wiped before they are released (and secure blocks by the release).
//
// Built with KOVREL_SYSTEM_ALLOC (the sanitizer builds) there is no cache
// and no header: every block is the system allocator's own, so that a use
// after free or a leak is reported where the cache would have hidden it.
#if defined(KOVREL_SYSTEM_ALLOC)
constexpr bool kCache = false;
#else
constexpr bool kCache = true;
#endif
constexpr size_t kHeader =
    alignof(std::max_align_t) < 2 * sizeof(size_t) ? 2 * sizeof(size_t) : alignof(std::max_align_t);
// Classes 16 bytes apart up to 256, then at most an eighth apart: every
// live object of a kind pays its class's rounding, and a connection keeps
// several objects of a few hundred bytes (a record-layer instance of 776
// bytes took a 1,024-byte block with classes a half apart).  Sixteen slots
// a class keep the cache's slots, and what it may hold, about where twelve
// classes of 32 slots had them.
constexpr size_t kClassSizes[] = {16,  32,  48,  64,  80,  96,  112, 128, 144, 160, 176, 192, 208, 224, 240, 256,
                                  288, 320, 352, 384, 416, 448, 480, 512, 576, 640, 704, 768, 832, 896, 960, 1024};
constexpr size_t kClasses = sizeof kClassSizes / sizeof kClassSizes[0];
constexpr size_t kLargestClass = kClassSizes[kClasses - 1];
constexpr size_t kSlotsPerClass = 16;  // a power of two
static_assert((kSlotsPerClass & (kSlotsPerClass - 1)) == 0);

// The class of each multiple of 16 up to the largest class.
struct class_table {
    uint8_t of[kLargestClass / 16 + 1];
};
constexpr class_table make_class_table() {
    class_table t{};
    size_t c = 0;
    for (size_t i = 0; i <= kLargestClass / 16; ++i) {
        while (kClassSizes[c] < i * 16) {
            ++c;
        }
        t.of[i] = static_cast<uint8_t>(c);
    }
    return t;
}
constexpr class_table kClassOf = make_class_table();
static_assert(kClassSizes[kClassOf.of[1]] == 16 && kClassSizes[kClassOf.of[kLargestClass / 16]] == kLargestClass);

// The class of a request of n bytes (0 < n <= kLargestClass).
constexpr size_t class_of(size_t n) { return kClassOf.of[(n + 15) / 16]; }

// Each class's slots are used as a stack: `top` is where the last block
// went in and `filled` how many slots hold one.  Both are hints, kept
// after the slot changed, so that an allocation from an empty class or a
// release into a full one goes to the pool at once and a hit takes one
// probe; the slots alone say what the cache holds.  The hints are plain
// stores, not locked read-modify-writes (each was a locked instruction
// per allocation and per release): two tasks may lose an update, and a
// walk of the row that finds the hint wrong sets it to what it found.
struct block_cache {
    void *slot[kClasses][kSlotsPerClass];  // whole pool blocks, header first
    uint32_t top[kClasses];
    int32_t filled[kClasses];
    int open;  // between the opener's set-up and its close
};

KVRL_OPENER_DATA kvrl::OpenerVar<block_cache> g_cache;

std::atomic_ref<void *> cache_slot(block_cache &c, size_t cls, size_t i) {
    return std::atomic_ref<void *>(c.slot[cls][i]);
}

size_t &capacity_of(void *block) { return *static_cast<size_t *>(block); }
void *user_of(void *block) { return static_cast<unsigned char *>(block) + kHeader; }
void *block_of(void *user) { return static_cast<unsigned char *>(user) - kHeader; }

#if defined(__SANITIZE_ADDRESS__)
// A cached block is out of bounds for everyone until it is handed out again.
void cache_poison(void *block) { ASAN_POISON_MEMORY_REGION(block, kHeader + capacity_of(block)); }
void cache_unpoison(void *block) {
    ASAN_UNPOISON_MEMORY_REGION(block, kHeader);
    ASAN_UNPOISON_MEMORY_REGION(block, kHeader + capacity_of(block));
}
#else
void cache_poison(void *) {}
void cache_unpoison(void *) {}
#endif

// A block of the default path for a request of n (> 0) bytes: the user's
// address, or null.
[[gnu::noinline]] void *default_alloc(size_t n) {
    if constexpr (!kCache) {
        return kvrl::sys::runtime_malloc(n);
    }
    if (n <= kLargestClass) {
        const size_t cls = class_of(n);
        block_cache &c = *g_cache;
        std::atomic_ref<int32_t> filled(c.filled[cls]);
        if (filled.load(std::memory_order_relaxed) > 0) {
            std::atomic_ref<uint32_t> top(c.top[cls]);
            const size_t start = top.load(std::memory_order_relaxed);
            // Downwards from the newest block, round the row once.
            for (size_t k = 0; k < kSlotsPerClass; ++k) {
                const size_t i = (start - 1 - k) & (kSlotsPerClass - 1);
                auto s = cache_slot(c, cls, i);
                if (s.load(std::memory_order_relaxed) != nullptr) {
                    if (void *b = s.exchange(nullptr, std::memory_order_acquire)) {
                        top.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
                        filled.store(filled.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
                        cache_unpoison(b);
                        return user_of(b);
                    }
                }
            }
            // The hint was wrong (a race between two tasks' updates): the
            // row was empty when looked at.
            filled.store(0, std::memory_order_relaxed);
        }
        n = kClassSizes[cls];
    } else if (n > SIZE_MAX - kHeader) {
        return nullptr;
    }
    void *b = kvrl::sys::runtime_malloc(kHeader + n);
    if (b == nullptr) {
        return nullptr;
    }
    capacity_of(b) = n;
    return user_of(b);
}

// Releases a block of the default path (given by the user's address).
[[gnu::noinline]] void default_free(void *user) {
    if constexpr (!kCache) {
        kvrl::sys::runtime_free(user);
        return;
    }
    void *b = block_of(user);
    const size_t cap = capacity_of(b);
    block_cache &c = *g_cache;
    if (cap <= kLargestClass && std::atomic_ref<int>(c.open).load(std::memory_order_relaxed) != 0) {
        const size_t cls = class_of(cap);
        std::atomic_ref<int32_t> filled(c.filled[cls]);
        if (filled.load(std::memory_order_relaxed) < static_cast<int32_t>(kSlotsPerClass)) {
            std::atomic_ref<uint32_t> top(c.top[cls]);
            const size_t start = top.load(std::memory_order_relaxed);
            cache_poison(b);
            // Upwards from the free slot above the newest block, round the row once.
            for (size_t k = 0; k < kSlotsPerClass; ++k) {
                const size_t i = (start + k) & (kSlotsPerClass - 1);
                auto s = cache_slot(c, cls, i);
                void *expected = nullptr;
                if (s.load(std::memory_order_relaxed) == nullptr &&
                    s.compare_exchange_strong(expected, b, std::memory_order_release, std::memory_order_relaxed)) {
                    top.store(static_cast<uint32_t>((i + 1) & (kSlotsPerClass - 1)), std::memory_order_relaxed);
                    filled.store(filled.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                    return;
                }
            }
            filled.store(static_cast<int32_t>(kSlotsPerClass), std::memory_order_relaxed);  // it was full
            cache_unpoison(b);
        }
    }
    kvrl::sys::runtime_free(b);
}

// The hot entries (CRYPTO_mem_alloc, _zero, _release) first try the one
// slot the hints point at, written into them: a key read makes and frees a
// hundred blocks, and the whole walk of a row made them big enough to save
// and restore a dozen registers on every call (and each call of a helper
// costs two block look-ups under qemu-ppc).  Anything else goes the full
// way, default_alloc and default_free.

// The newest cached block of n's class (0 < n <= kLargestClass), or null.
[[gnu::always_inline]] inline void *cache_take_one(size_t n) {
    if constexpr (!kCache) {
        return nullptr;
    }
    const size_t cls = class_of(n);
    block_cache &c = *g_cache;
    std::atomic_ref<int32_t> filled(c.filled[cls]);
    const int32_t f = filled.load(std::memory_order_relaxed);
    if (f <= 0) {
        return nullptr;
    }
    std::atomic_ref<uint32_t> top(c.top[cls]);
    const size_t i = (top.load(std::memory_order_relaxed) - 1) & (kSlotsPerClass - 1);
    auto s = cache_slot(c, cls, i);
    if (s.load(std::memory_order_relaxed) == nullptr) {
        return nullptr;
    }
    void *b = s.exchange(nullptr, std::memory_order_acquire);
    if (b == nullptr) {
        return nullptr;
    }
    top.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
    filled.store(f - 1, std::memory_order_relaxed);
    cache_unpoison(b);
    return user_of(b);
}

// Puts a block of the default path into the free slot above its class's
// newest block; false (the block untouched) when that is not at hand.
[[gnu::always_inline]] inline bool cache_give_one(void *user) {
    if constexpr (!kCache) {
        return false;
    }
    void *b = block_of(user);
    const size_t cap = capacity_of(b);
    block_cache &c = *g_cache;
    if (cap > kLargestClass || std::atomic_ref<int>(c.open).load(std::memory_order_relaxed) == 0) {
        return false;
    }
    const size_t cls = class_of(cap);
    std::atomic_ref<int32_t> filled(c.filled[cls]);
    const int32_t f = filled.load(std::memory_order_relaxed);
    if (f >= static_cast<int32_t>(kSlotsPerClass)) {
        return false;
    }
    std::atomic_ref<uint32_t> top(c.top[cls]);
    const size_t i = top.load(std::memory_order_relaxed) & (kSlotsPerClass - 1);
    auto s = cache_slot(c, cls, i);
    if (s.load(std::memory_order_relaxed) != nullptr) {
        return false;
    }
    cache_poison(b);
    void *expected = nullptr;
    if (!s.compare_exchange_strong(expected, b, std::memory_order_release, std::memory_order_relaxed)) {
        cache_unpoison(b);
        return false;
    }
    top.store(static_cast<uint32_t>((i + 1) & (kSlotsPerClass - 1)), std::memory_order_relaxed);
    filled.store(f + 1, std::memory_order_relaxed);
    return true;
}

// Resizes a block of the default path to n (> 0) bytes; null (the block
// unchanged) when no memory is left.
void *default_resize(void *user, size_t n) {
    if constexpr (!kCache) {
        return kvrl::sys::runtime_realloc(user, n);
    }
    void *b = block_of(user);
    const size_t cap = capacity_of(b);
    if (cap <= kLargestClass && n <= cap && class_of(n) == class_of(cap)) {
        return user;
    }
    if (cap > kLargestClass && n > kLargestClass) {
        if (n > SIZE_MAX - kHeader) {
            return nullptr;
        }
        void *nb = kvrl::sys::runtime_realloc(b, kHeader + n);
        if (nb == nullptr) {
            return nullptr;
        }
        capacity_of(nb) = n;
        return user_of(nb);
    }
    // Into another class, or between a class and the pool's own sizes.
    void *p = default_alloc(n);
    if (p == nullptr) {
        return nullptr;
    }
    std::memcpy(p, user, cap < n ? cap : n);
    default_free(user);
    return p;
}

// At the opener's close: the cached blocks go back to the pool.
void empty_cache() {
    block_cache &c = *g_cache;
    std::atomic_ref<int>(c.open).store(0);
    for (size_t cls = 0; cls < kClasses; ++cls) {
        for (size_t i = 0; i < kSlotsPerClass; ++i) {
            if (void *b = cache_slot(c, cls, i).exchange(nullptr)) {
                cache_unpoison(b);
                kvrl::sys::runtime_free(b);
            }
        }
        std::atomic_ref<int32_t>(c.filled[cls]).store(0);
    }
}

// Errors of the allocator name no function: only the caller's place.
void raise_at(const char *file, int line, int reason) {
    if (file == nullptr && line == 0) {
        return;
    }
    kvrl_err_raise(ERR_LIB_CRYPTO, reason, file, line, nullptr, nullptr);
}

// count * size in *n, when it fits in 32 bits; else "integer overflow" at
// the caller's place.
[[nodiscard]] bool checked_product(size_t count, size_t size, const char *file, int line, size_t *n) {
    if (size != 0 && count > kLimit32 / size) {
        raise_at(file, line, CRYPTO_R_INTEGER_OVERFLOW);
        return false;
    }
    *n = count * size;
    return true;
}

// There is no secure heap on this platform: secure blocks are ordinary
// blocks whose sizes the opener remembers, so that every release of one
// (secure or not, whatever size the caller names) wipes all of it.
struct secure_block {
    const void *p;
    size_t n;
};

// Every release looks its block up while any secure block lives (a PEM
// key body lives through a whole decoding, and the decoding frees hundreds
// of blocks): `filter` counts the live secure blocks per bucket of their
// addresses, so a release whose bucket is empty skips the lock and the
// table.  A block is counted before it is handed out and uncounted when its
// release finds it, so its own release always sees its bucket non-empty.
constexpr size_t kFilterBuckets = 256;

struct secure_state {
    kvrl::sys::Mutex *lock;
    KOVREL_LHASH_TABLE *blocks;
    uint32_t count;
    int busy;  // the table itself is being changed (its own blocks are never secure)
    uint32_t filter[kFilterBuckets];
};

KVRL_OPENER_DATA kvrl::OpenerVar<secure_state> g_secure;

uint32_t block_hash(const void *b) {
    auto v = reinterpret_cast<uintptr_t>(static_cast<const secure_block *>(b)->p);
    return static_cast<uint32_t>(v >> 4) ^ static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
}

std::atomic_ref<uint32_t> filter_bucket(secure_state &st, const void *p) {
    const auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    return std::atomic_ref<uint32_t>(st.filter[((v >> 4) ^ (v >> 10) ^ (v >> 16)) % kFilterBuckets]);
}

int block_cmp(const void *a, const void *b) {
    return static_cast<const secure_block *>(a)->p == static_cast<const secure_block *>(b)->p ? 0 : 1;
}

bool remember_block(const void *p, size_t n) {
    secure_state &st = *g_secure;
    if (st.lock == nullptr) {
        return false;
    }
    auto *rec = static_cast<secure_block *>(CRYPTO_mem_alloc(sizeof(secure_block), nullptr, 0));
    if (rec == nullptr) {
        return false;
    }
    *rec = {p, n};
    bool ok = false;
    void *old = nullptr;
    {
        kvrl::MutexLock hold(st.lock);
        st.busy = 1;
        if (st.blocks == nullptr) {
            st.blocks = KOVREL_lhash_create(block_hash, block_cmp);
        }
        if (st.blocks != nullptr) {
            old = KOVREL_lhash_put(st.blocks, rec);
            ok = KOVREL_lhash_error(st.blocks) == 0;
            if (ok && old == nullptr) {
                filter_bucket(st, p).fetch_add(1);
                std::atomic_ref<uint32_t>(st.count).fetch_add(1);
            }
        }
        st.busy = 0;
    }
    CRYPTO_mem_release(old, nullptr, 0);
    if (!ok) {
        CRYPTO_mem_release(rec, nullptr, 0);
    }
    return ok;
}

// forget_block's look-up in the table, for a block whose bucket is not empty.
[[gnu::noinline]] size_t forget_listed(secure_state &st, const void *p) {
    secure_block probe{p, 0};
    secure_block *rec = nullptr;
    {
        kvrl::MutexLock hold(st.lock);
        if (st.busy) {  // the table's own bucket array or node, changing right now
            return 0;
        }
        st.busy = 1;
        rec = static_cast<secure_block *>(KOVREL_lhash_remove(st.blocks, &probe));
        if (rec != nullptr) {
            filter_bucket(st, p).fetch_sub(1);
            std::atomic_ref<uint32_t>(st.count).fetch_sub(1);
        }
        st.busy = 0;
    }
    const size_t n = rec != nullptr ? rec->n : 0;
    CRYPTO_mem_release(rec, nullptr, 0);
    return n;
}

// The remembered size of a secure block, which is forgotten; 0 for any
// other block.  Costs two loads while no secure block shares p's bucket.
// Relaxed loads are enough: a secure block is counted before it is handed
// out, and its release is ordered after that by whatever handed the block
// on, so the loads see at least its own count.  (Sequentially consistent
// loads were a sync and an isync each, twice per release.)
[[gnu::always_inline]] inline bool maybe_secure(const void *p) {
    secure_state &st = *g_secure;
    return p != nullptr && std::atomic_ref<uint32_t>(st.count).load(std::memory_order_relaxed) != 0 &&
           filter_bucket(st, p).load(std::memory_order_relaxed) != 0;
}

[[gnu::always_inline]] inline size_t forget_block(const void *p) {
    return maybe_secure(p) ? forget_listed(*g_secure, p) : 0;
}

}  // namespace

extern "C" {

int CRYPTO_mem_set_hooks(CRYPTO_mem_alloc_fn alloc_fn, CRYPTO_mem_resize_fn resize_fn,
                         CRYPTO_mem_release_fn release_fn) {
    mem_state &m = *g_mem;
    if (may_change(m).load(std::memory_order_acquire) == 0) {
        return 0;
    }
    if (alloc_fn != nullptr) {
        m.alloc = alloc_fn;
    }
    if (resize_fn != nullptr) {
        m.resize = resize_fn;
    }
    if (release_fn != nullptr) {
        m.release = release_fn;
    }
    return 1;
}

void CRYPTO_mem_get_hooks(CRYPTO_mem_alloc_fn *alloc_fn, CRYPTO_mem_resize_fn *resize_fn,
                          CRYPTO_mem_release_fn *release_fn) {
    const mem_state &m = *g_mem;
    if (alloc_fn != nullptr) {
        *alloc_fn = m.alloc;
    }
    if (resize_fn != nullptr) {
        *resize_fn = m.resize;
    }
    if (release_fn != nullptr) {
        *release_fn = m.release;
    }
}

}  // extern "C"

namespace {

[[gnu::always_inline]] inline void *mem_alloc(size_t num, const char *file, int line) {
    void *p = nullptr;
    if (all_default(*g_mem)) {
        if (num == 0) {
            return nullptr;
        }
        p = num <= kLargestClass ? cache_take_one(num) : nullptr;
        if (p == nullptr) {
            p = default_alloc(num);
        }
    } else {
        const hooks m = current_hooks(num != 0);
        if (m.alloc == CRYPTO_mem_alloc) {
            if (num == 0) {
                return nullptr;
            }
            p = default_alloc(num);
        } else {
            p = kvrl::call_app(m.alloc, num, file, line);
        }
    }
    if (p != nullptr) {
        return p;
    }
    if (num != 0) {
        note_refusal();
        raise_at(file, line, ERR_R_MALLOC_FAILURE);
    }
    return nullptr;
}

}  // namespace

extern "C" {

void *CRYPTO_mem_alloc(size_t num, const char *file, int line) { return mem_alloc(num, file, line); }

void *CRYPTO_mem_alloc_zero(size_t num, const char *file, int line) {
    void *p = mem_alloc(num, file, line);
    if (p != nullptr) {
        std::memset(p, 0, num);
    }
    return p;
}

void *CRYPTO_mem_resize(void *addr, size_t num, const char *file, int line) {
    if (addr != nullptr && std::atomic_ref<uint32_t>(g_secure->count).load(std::memory_order_relaxed) != 0) {
        if (size_t old = forget_block(addr)) {
            // A secure block moves to a new secure block; the old one is wiped.
            if (num == 0) {
                KOVREL_mem_wipe(addr, old);
                CRYPTO_mem_release(addr, file, line);
                return nullptr;
            }
            void *p = CRYPTO_secure_mem_alloc(num, file, line);
            if (p == nullptr) {
                remember_block(addr, old);  // the old block stays valid, and secure
                return nullptr;
            }
            std::memcpy(p, addr, old < num ? old : num);
            KOVREL_mem_wipe(addr, old);
            CRYPTO_mem_release(addr, file, line);
            return p;
        }
    }
    const hooks m = current_hooks(false);
    void *p;
    if (m.resize == CRYPTO_mem_resize) {
        if (addr == nullptr) {
            return CRYPTO_mem_alloc(num, file, line);
        }
        if (num == 0) {
            CRYPTO_mem_release(addr, file, line);
            return nullptr;
        }
        p = default_resize(addr, num);
    } else {
        p = kvrl::call_app(m.resize, addr, num, file, line);
        if (num == 0) {
            return p;
        }
    }
    if (p == nullptr) {
        note_refusal();
        raise_at(file, line, ERR_R_MALLOC_FAILURE);
    }
    return p;
}

uint32_t kvrl_mem_refusals(void) { return std::atomic_ref<uint32_t>(g_refusals->n).load(std::memory_order_relaxed); }

}  // extern "C"

namespace {

// CRYPTO_mem_release beyond its fast path.
[[gnu::noinline]] void mem_release(void *addr, const char *file, int line) {
    if (size_t n = forget_block(addr)) {
        KOVREL_mem_wipe(addr, n);
    }
    if (all_default(*g_mem)) {
        if (addr != nullptr) {
            default_free(addr);
        }
        return;
    }
    const hooks m = current_hooks(false);
    if (m.release == CRYPTO_mem_release) {
        if (addr != nullptr) {
            default_free(addr);
        }
    } else {
        kvrl::call_app(m.release, addr, file, line);
    }
}

}  // namespace

extern "C" {

void CRYPTO_mem_release(void *addr, const char *file, int line) {
    if (all_default(*g_mem) && (addr == nullptr || (!maybe_secure(addr) && cache_give_one(addr)))) {
        return;
    }
    mem_release(addr, file, line);
}

void *CRYPTO_mem_resize_wipe(void *addr, size_t old_num, size_t num, const char *file, int line) {
    if (addr == nullptr) {
        return CRYPTO_mem_alloc(num, file, line);
    }
    if (num == 0) {
        CRYPTO_mem_wipe_release(addr, old_num, file, line);
        return nullptr;
    }
    if (num < old_num) {
        KOVREL_mem_wipe(static_cast<unsigned char *>(addr) + num, old_num - num);
        return addr;
    }
    void *p = CRYPTO_mem_alloc(num, file, line);
    if (p == nullptr) {
        return nullptr;
    }
    if (old_num > 0) {
        std::memcpy(p, addr, old_num);
    }
    CRYPTO_mem_wipe_release(addr, old_num, file, line);
    return p;
}

void CRYPTO_mem_wipe_release(void *addr, size_t num, const char *file, int line) {
    if (addr == nullptr) {
        return;
    }
    if (num != 0) {
        KOVREL_mem_wipe(addr, num);
    }
    CRYPTO_mem_release(addr, file, line);
}

void *CRYPTO_mem_alloc_aligned(size_t num, size_t alignment, void **freeptr, const char *file, int line) {
    *freeptr = nullptr;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 0x10000) {
        raise_at(file, line, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    if (num > kLimit32 - alignment) {
        raise_at(file, line, CRYPTO_R_INTEGER_OVERFLOW);
        return nullptr;
    }
    void *p = CRYPTO_mem_alloc(num + alignment, file, line);
    *freeptr = p;
    if (p == nullptr) {
        return nullptr;
    }
    auto a = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<void *>((a + alignment - 1) & ~(uintptr_t(alignment) - 1));
}

void *CRYPTO_mem_alloc_array(size_t count, size_t size, const char *file, int line) {
    size_t n;
    return checked_product(count, size, file, line, &n) ? CRYPTO_mem_alloc(n, file, line) : nullptr;
}

void *CRYPTO_mem_alloc_array_zero(size_t count, size_t size, const char *file, int line) {
    size_t n;
    return checked_product(count, size, file, line, &n) ? CRYPTO_mem_alloc_zero(n, file, line) : nullptr;
}

void *CRYPTO_mem_alloc_aligned_array(size_t count, size_t size, size_t alignment, void **freeptr, const char *file,
                                     int line) {
    size_t n;
    *freeptr = nullptr;
    return checked_product(count, size, file, line, &n) ? CRYPTO_mem_alloc_aligned(n, alignment, freeptr, file, line)
                                                        : nullptr;
}

void *CRYPTO_mem_resize_array(void *addr, size_t count, size_t size, const char *file, int line) {
    size_t n;
    return checked_product(count, size, file, line, &n) ? CRYPTO_mem_resize(addr, n, file, line) : nullptr;
}

void *CRYPTO_mem_resize_wipe_array(void *addr, size_t old_count, size_t count, size_t size, const char *file,
                                   int line) {
    size_t old_n, n;
    return checked_product(old_count, size, file, line, &old_n) && checked_product(count, size, file, line, &n)
               ? CRYPTO_mem_resize_wipe(addr, old_n, n, file, line)
               : nullptr;
}

// There is no secure heap on this platform.  The secure calls allocate
// ordinary blocks, and the opener's table of secure blocks remembers each
// one's size, so that every release wipes the whole block, even when the
// caller does not say how large it was.
void *CRYPTO_secure_mem_alloc(size_t num, const char *file, int line) {
    void *p = CRYPTO_mem_alloc(num, file, line);
    if (p != nullptr && !remember_block(p, num)) {
        // A secure block that could not be remembered would not be wiped.
        CRYPTO_mem_release(p, nullptr, 0);
        raise_at(file, line, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    return p;
}

void *CRYPTO_secure_mem_alloc_zero(size_t num, const char *file, int line) {
    void *p = CRYPTO_secure_mem_alloc(num, file, line);
    if (p != nullptr) {
        std::memset(p, 0, num);
    }
    return p;
}

void *CRYPTO_secure_mem_alloc_array(size_t count, size_t size, const char *file, int line) {
    size_t n;
    return checked_product(count, size, file, line, &n) ? CRYPTO_secure_mem_alloc(n, file, line) : nullptr;
}

void *CRYPTO_secure_mem_alloc_array_zero(size_t count, size_t size, const char *file, int line) {
    size_t n;
    return checked_product(count, size, file, line, &n) ? CRYPTO_secure_mem_alloc_zero(n, file, line) : nullptr;
}

// Releases wipe a secure block whole (CRYPTO_mem_release does); any other
// block is released as it is.
void CRYPTO_secure_mem_release(void *addr, const char *file, int line) { CRYPTO_mem_release(addr, file, line); }

void CRYPTO_secure_mem_wipe_release(void *addr, size_t num, const char *file, int line) {
    CRYPTO_mem_wipe_release(addr, num, file, line);
}

int CRYPTO_secure_heap_init(size_t, size_t) { return 0; }
int CRYPTO_secure_heap_done(void) { return 0; }
int CRYPTO_secure_heap_ready(void) { return 0; }
size_t CRYPTO_secure_heap_used(void) { return 0; }
int CRYPTO_secure_mem_owned(const void *) { return 0; }
size_t CRYPTO_secure_mem_block_size(void *) { return 0; }

// Volatile stores, so that no wipe is dropped as dead: bytes up to a word
// boundary, then words of the processor's width four at a time, then the
// rest.  (Keys, pads and states are wiped on every message: the loop's
// overhead counts.)  Long spans (record buffers, wiped whole on every
// release) take the C library's fill instead, kept by a compiler barrier
// that counts as reading the bytes.
void KOVREL_mem_wipe(void *addr, size_t len) {
    using Word = uintptr_t;
    constexpr size_t w = sizeof(Word);
    if (len >= 512) {
        std::memset(addr, 0, len);
        __asm__ __volatile__("" : : "r"(addr) : "memory");
        return;
    }
    volatile unsigned char *p = static_cast<volatile unsigned char *>(addr);
    if (len < 2 * w) {
        for (size_t i = 0; i < len; ++i) {
            p[i] = 0;
        }
        return;
    }
    size_t i = 0;
    while ((reinterpret_cast<uintptr_t>(p + i) & (w - 1)) != 0) {
        p[i++] = 0;
    }
    for (; i + 4 * w <= len; i += 4 * w) {
        auto *q = reinterpret_cast<volatile Word *>(p + i);
        q[0] = 0;
        q[1] = 0;
        q[2] = 0;
        q[3] = 0;
    }
    for (; i + w <= len; i += w) {
        *reinterpret_cast<volatile Word *>(p + i) = 0;
    }
    for (; i < len; ++i) {
        p[i] = 0;
    }
}

// CT: only the length leaks.
int CRYPTO_mem_differ(const void *a, const void *b, size_t len) {
    const auto same = kvrl::ct::equal(static_cast<const uint8_t *>(a), static_cast<const uint8_t *>(b), len);
    return static_cast<int>((~same).value() & 1);
}

int kvrl_mem_open(void) {
    g_secure->lock = kvrl::sys::mutex_create();
    std::atomic_ref<int>(g_cache->open).store(1);
    return g_secure->lock != nullptr;
}

// At the opener's last close: the records of secure blocks still held go.
void kvrl_mem_close(void) {
    secure_state &st = *g_secure;
    empty_cache();
    std::atomic_ref<uint32_t>(st.count).store(0);  // the records are not blocks to wipe
    for (uint32_t &bucket : st.filter) {
        std::atomic_ref<uint32_t>(bucket).store(0);
    }
    if (st.blocks != nullptr) {
        KOVREL_lhash_for_each(st.blocks, [](void *rec) { CRYPTO_mem_release(rec, nullptr, 0); });
        KOVREL_lhash_release(st.blocks);
        st.blocks = nullptr;
    }
    kvrl::free_mutex(st.lock);
}

}  // extern "C"

size_t kvrl::small_block_capacity(size_t n) noexcept {
    return n != 0 && n <= kLargestClass ? kClassSizes[class_of(n)] : n;
}
