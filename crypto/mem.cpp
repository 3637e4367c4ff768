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

// The default path: the standard allocation calls, which draw from the
// opener's memory pool (the platform's runtime).
void *default_alloc(size_t n) { return kvrl::sys::runtime_malloc(n); }
void default_free(void *p) { kvrl::sys::runtime_free(p); }
void *default_resize(void *p, size_t n) { return kvrl::sys::runtime_realloc(p, n); }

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
        p = default_alloc(num);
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
    if (all_default(*g_mem) && addr == nullptr) {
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

// Volatile stores, so that no wipe is dropped as dead: a short range byte
// by byte; a longer one byte by byte up to a 4-byte boundary, then by
// 32-bit words, then the 0 to 3 bytes left.
void KOVREL_mem_wipe(void *addr, size_t len) {
    volatile unsigned char *p = static_cast<volatile unsigned char *>(addr);
    if (len < 7) {
        for (size_t i = 0; i < len; ++i) {
            p[i] = 0;
        }
        return;
    }
    size_t i = 0;
    while ((reinterpret_cast<uintptr_t>(p + i) & 3) != 0) {
        p[i++] = 0;
    }
    for (; i + 4 <= len; i += 4) {
        *reinterpret_cast<volatile uint32_t *>(p + i) = 0;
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
    return g_secure->lock != nullptr;
}

// At the opener's last close: the records of secure blocks still held go.
void kvrl_mem_close(void) {
    secure_state &st = *g_secure;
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
