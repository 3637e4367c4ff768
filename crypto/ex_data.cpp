// Extra data slots: the registry of a library context and the per-object
// slots.
#include "internal/ex_data.h"

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/stack.h"
#include "internal/threads.h"

#include <algorithm>
#include <cstddef>

namespace {

// One registered index.  Callers copy these out under the registry lock and
// call the copies, so that a drop (which rewrites a record under the lock)
// never meets a reader outside it.
struct CRYPTO_EX_CALLBACK {
    long argl;
    void *argp;
    // This value orders free callbacks alone: creation and copying go by index and never read it.
    int priority;
    CRYPTO_EX_new_fn new_func;
    CRYPTO_EX_free_fn free_func;
    CRYPTO_EX_dup_fn dup_func;
};

// What a dropped index calls instead of its callbacks.
void kvrl_ex_dummy_new(void *, void *, CRYPTO_EXTRA_DATA *, int, long, void *) {}
void kvrl_ex_dummy_free(void *, void *, CRYPTO_EXTRA_DATA *, int, long, void *) {}
// Returning 1 without touching the value makes CRYPTO_ex_data_copy carry a dropped index's pointer
// over unchanged instead of failing the copy.
int kvrl_ex_dummy_dup(CRYPTO_EXTRA_DATA *, const CRYPTO_EXTRA_DATA *, void **, int, long, void *) { return 1; }

// A copy of a class's callbacks: an index's record, when it has one.
struct Entry {
    int idx;
    // False for index 0, which registration reserves with a null record; cb is then zeroed and its
    // functions must not be called.
    bool present;
    CRYPTO_EX_CALLBACK cb;
};

// Up to kLocal entries live on the stack; more come from the allocator.
class Scratch {
  public:
    static constexpr int kLocal = 9;
    Scratch() noexcept = default;
    ~Scratch() {
        // p_ leaves local_ only when resize went to the allocator, so this comparison alone
        // decides whether there is memory to free.
        if (p_ != local_) {
            KVRL_FREE(p_);
        }
    }
    // A memberwise copy would either point into the other object's local_ or free the same
    // allocation twice.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    // Room for n entries; false when it cannot be had.
    [[nodiscard]] bool resize(int n) noexcept {
        // Call this at most once per object, since a second large request would overwrite the
        // pointer to the first. Allocated entries get no constructor run, so each is assigned as a
        // whole before it is read, and Entry has to stay a plain record for that to hold.
        if (n > kLocal) {
            p_ = static_cast<Entry *>(KVRL_MALLOC_ARRAY(static_cast<size_t>(n), sizeof(Entry)));
            if (p_ == nullptr) {
                return false;
            }
        }
        // Set only on success: after a failure the size is still 0 and a loop over the entries
        // does nothing.
        n_ = n;
        return true;
    }
    int size() const noexcept { return n_; }
    Entry *begin() noexcept { return p_; }
    Entry *end() noexcept { return p_ + n_; }
    Entry &operator[](int i) noexcept { return p_[i]; }

  private:
    Entry local_[kLocal];
    Entry *p_ = local_;
    int n_ = 0;
};

// The class entry of a registry with the registry's lock taken, shared for
// read and exclusive otherwise; null when the class is bad or the registry
// has no lock.  The caller releases the lock (release_lock).
KOVREL_SK **get_and_lock(CRYPTO_EX_REGISTRY *r, int class_index, bool read) {
    // Both checks come before the lock is taken, so a null result means that nothing is held and
    // release_lock must not be called. A bad class raises an error here, while a missing registry
    // or lock returns null without one.
    if (class_index < 0 || class_index >= CRYPTO_EX_INDEX__COUNT) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    if (r == nullptr || r->lock == nullptr) {
        return nullptr;
    }
    if (read) {
        CRYPTO_lock_shared(r->lock);
    } else {
        CRYPTO_lock_exclusive(r->lock);
    }
    // The address of the class's slot is returned, not the stack, because the first registration
    // has to store a new stack there. It may be used only until release_lock.
    return &r->classes[class_index];
}

void release_lock(CRYPTO_EX_REGISTRY *r) { CRYPTO_lock_leave(r->lock); }

int class_count(const KOVREL_SK *stack) { return stack == nullptr ? 0 : KOVREL_sk_count(stack); }

// The callbacks of the first n indexes of a class (all: n negative) in the
// registry of ctx, copied under the lock; false when the class is bad, the
// registry has no lock or the scratch cannot be had.
[[nodiscard]] bool copy_callbacks(KVRL_LIB_CTX *ctx, int class_index, int n, Scratch &out) {
    CRYPTO_EX_REGISTRY *r = kvrl_lib_ctx_get_ex_data_global(ctx);
    KOVREL_SK **entry = get_and_lock(r, class_index, true);
    if (entry == nullptr) {
        return false;
    }
    const int count = class_count(*entry);
    // A request beyond the registered indexes is cut down, not refused: asking for 6 of 3 gives 3
    // entries, so callers that need a certain index must check size().
    n = n < 0 ? count : std::min(n, count);
    const bool ok = out.resize(n);
    for (int i = 0; ok && i < n; ++i) {
        const auto *cb = static_cast<const CRYPTO_EX_CALLBACK *>(KOVREL_sk_get(*entry, i));
        // The whole record is copied, not its address, so the entry stays usable after the lock is
        // released even if the index is dropped meanwhile.
        out[i] = {i, cb != nullptr, cb != nullptr ? *cb : CRYPTO_EX_CALLBACK{}};
    }
    release_lock(r);
    return ok;
}

void kvrl_ex_callback_release(void *cb) { kvrl::destroy(static_cast<CRYPTO_EX_CALLBACK *>(cb)); }

// Free callbacks run by priority, highest first; entries without a record
// go last.  Equal priorities run in index order.
bool kvrl_ex_callback_order(const Entry &a, const Entry &b) noexcept {
    if (a.present != b.present) {
        return a.present;
    }
    if (a.present && a.cb.priority != b.cb.priority) {
        return a.cb.priority > b.cb.priority;
    }
    return a.idx < b.idx;
}

}  // namespace

namespace kvrl::exdata {

bool init_registry(CRYPTO_EX_REGISTRY &r) noexcept {
    // The old contents are overwritten without being released, so the registry must be new or
    // already cleaned up.
    r = {};
    r.lock = CRYPTO_lock_create();
    return r.lock != nullptr;
}

// No lock is taken here, so no other thread may still be using the registry. Afterwards the null
// lock makes get_and_lock refuse it, and lookups fail instead of reaching released stacks.
void cleanup_registry(CRYPTO_EX_REGISTRY &r) noexcept {
    for (KOVREL_SK *&stack : r.classes) {
        KOVREL_sk_release_all(stack, kvrl_ex_callback_release);
        stack = nullptr;
    }
    CRYPTO_lock_destroy(r.lock);
    r.lock = nullptr;
}

}  // namespace kvrl::exdata

int kvrl_ex_data_init_context(KVRL_LIB_CTX *ctx) {
    CRYPTO_EX_REGISTRY *r = kvrl_lib_ctx_get_ex_data_global(ctx);
    return r != nullptr && kvrl::exdata::init_registry(*r) ? 1 : 0;
}

void kvrl_ex_data_cleanup_context(KVRL_LIB_CTX *ctx) {
    if (CRYPTO_EX_REGISTRY *r = kvrl_lib_ctx_get_ex_data_global(ctx)) {
        kvrl::exdata::cleanup_registry(*r);
    }
}

int kvrl_crypto_get_ex_new_index_ex(KVRL_LIB_CTX *ctx, int class_index, long argl, void *argp,
                                    CRYPTO_EX_new_fn new_func, CRYPTO_EX_dup_fn dup_func, CRYPTO_EX_free_fn free_func,
                                    int priority) {
    CRYPTO_EX_REGISTRY *r = kvrl_lib_ctx_get_ex_data_global(ctx);
    KOVREL_SK **entry = get_and_lock(r, class_index, false);
    if (entry == nullptr) {
        return -1;
    }
    // The class's stack is made on its first registration, with a null record at index 0. The
    // first index handed out is therefore 1, and slot 0 can hold a value that has no callbacks.
    if (*entry == nullptr) {
        KOVREL_SK *stack = KOVREL_sk_create();
        if (stack == nullptr || !KOVREL_sk_append(stack, nullptr)) {
            KOVREL_sk_release(stack);
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_CRYPTO_LIB);
            release_lock(r);
            return -1;
        }
        *entry = stack;
    }
    auto *cb =
        kvrl::create<CRYPTO_EX_CALLBACK>(CRYPTO_EX_CALLBACK{argl, argp, priority, new_func, free_func, dup_func});
    if (cb == nullptr) {
        release_lock(r);
        return -1;
    }
    if (!KOVREL_sk_append(*entry, cb)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_CRYPTO_LIB);
        kvrl::destroy(cb);
        release_lock(r);
        return -1;
    }
    // The record was just appended, so its position is the count less one: with the reserved
    // record and one callback the count is 2 and the index is 1. The count must be read before the
    // lock is released, or another registration could change it.
    const int idx = KOVREL_sk_count(*entry) - 1;
    release_lock(r);
    return idx;
}

int kvrl_ex_data_drop_index_ex(KVRL_LIB_CTX *ctx, int class_index, int idx) {
    CRYPTO_EX_REGISTRY *r = kvrl_lib_ctx_get_ex_data_global(ctx);
    KOVREL_SK **entry = get_and_lock(r, class_index, false);
    if (entry == nullptr) {
        return 0;
    }
    int ok = 0;
    if (idx >= 0 && idx < class_count(*entry)) {
        if (auto *cb = static_cast<CRYPTO_EX_CALLBACK *>(KOVREL_sk_get(*entry, idx))) {
            // The record stays in the stack with its functions replaced, so later indexes keep
            // their numbers and this one is not handed out again. Values already stored under it
            // stay in their objects, but their free callback no longer runs. Dropping it twice
            // succeeds both times.
            cb->new_func = kvrl_ex_dummy_new;
            cb->free_func = kvrl_ex_dummy_free;
            cb->dup_func = kvrl_ex_dummy_dup;
            ok = 1;
        }
    }
    release_lock(r);
    return ok;
}

int kvrl_ex_data_create_ex(KVRL_LIB_CTX *ctx, int class_index, void *obj, CRYPTO_EXTRA_DATA *ad) {
    *ad = {ctx, nullptr};
    Scratch entries;
    if (!copy_callbacks(ctx, class_index, -1, entries)) {
        return 0;
    }
    // The callbacks run on copies with the registry unlocked, so one of them may register or drop
    // an index without deadlock; such a change does not affect this loop.
    for (const Entry &e : entries) {
        if (e.present && e.cb.new_func != nullptr) {
            kvrl::call_app(e.cb.new_func, obj, nullptr, ad, e.idx, e.cb.argl, e.cb.argp);
        }
    }
    return 1;
}

int kvrl_ex_data_alloc_slot_worker(int class_index, void *obj, CRYPTO_EXTRA_DATA *ad, int idx) {
    if (idx < 0) {
        return 0;
    }
    Scratch entries;
    // Copying idx + 1 records is enough to reach idx. If the class has fewer, the copy is shorter:
    // with 3 records and idx 5, size() is 3 and the call fails.
    if (!copy_callbacks(ad->ctx, class_index, idx + 1, entries) || entries.size() <= idx) {
        return 0;
    }
    const Entry &e = entries[idx];
    if (!e.present || e.cb.new_func == nullptr) {
        return 0;
    }
    kvrl::call_app(e.cb.new_func, obj, nullptr, ad, idx, e.cb.argl, e.cb.argp);
    // Success means that the callback ran, not that it stored a value in the slot.
    return 1;
}

extern "C" {

int CRYPTO_ex_data_new_index(int class_index, long argl, void *argp, CRYPTO_EX_new_fn new_func,
                             CRYPTO_EX_dup_fn dup_func, CRYPTO_EX_free_fn free_func) {
    return kvrl_crypto_get_ex_new_index_ex(nullptr, class_index, argl, argp, new_func, dup_func, free_func, 0);
}

int CRYPTO_ex_data_drop_index(int class_index, int idx) {
    return kvrl_ex_data_drop_index_ex(nullptr, class_index, idx);
}

int CRYPTO_ex_data_create(int class_index, void *obj, CRYPTO_EXTRA_DATA *ad) {
    return kvrl_ex_data_create_ex(nullptr, class_index, obj, ad);
}

int CRYPTO_set_ex_data(CRYPTO_EXTRA_DATA *ad, int idx, void *val) {
    if (ad == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (ad->sk == nullptr && (ad->sk = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_CRYPTO_LIB);
        return 0;
    }
    // Slots are filled with nulls up to idx: setting index 3 on an empty stack appends four. A
    // negative idx skips the loop and is refused below. The registry is not consulted, so idx need
    // not be registered.
    while (KOVREL_sk_count(ad->sk) <= idx) {
        if (!KOVREL_sk_append(ad->sk, nullptr)) {
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_CRYPTO_LIB);
            return 0;
        }
    }
    if (idx < 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    KOVREL_sk_set(ad->sk, idx, val);
    return 1;
}

int CRYPTO_ex_data_copy(int class_index, CRYPTO_EXTRA_DATA *to, const CRYPTO_EXTRA_DATA *from) {
    if (to == nullptr || from == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    to->ctx = from->ctx;
    if (from->sk == nullptr) {
        return 1;
    }
    Scratch entries;
    if (!copy_callbacks(from->ctx, class_index, KOVREL_sk_count(from->sk), entries)) {
        return 0;
    }
    // This is the smaller of the source's slot count and the class's index count; slots past the
    // registered indexes are not copied.
    const int n = entries.size();
    if (n == 0) {
        return 1;
    }
    // Room for every slot first, so that the loop below only stores.
    if (!CRYPTO_set_ex_data(to, n - 1, CRYPTO_fetch_ex_data(to, n - 1))) {
        return 0;
    }
    for (const Entry &e : entries) {
        // The callback gets the address of this local and may replace the pointer, for instance
        // with a deep copy. Without a callback the pointer itself is copied, and both objects then
        // refer to the same data.
        void *value = CRYPTO_fetch_ex_data(from, e.idx);
        if (e.present && e.cb.dup_func != nullptr &&
            kvrl::call_app(e.cb.dup_func, to, from, &value, e.idx, e.cb.argl, e.cb.argp) == 0) {
            // Slots handled before the failure keep their new values in the destination, so the
            // caller still has to destroy it.
            return 0;
        }
        KOVREL_sk_set(to->sk, e.idx, value);
    }
    return 1;
}

void CRYPTO_ex_data_destroy(int class_index, void *obj, CRYPTO_EXTRA_DATA *ad) {
    if (ad == nullptr) {
        return;
    }
    Scratch entries;
    if (copy_callbacks(ad->ctx, class_index, -1, entries)) {
        std::sort(entries.begin(), entries.end(), kvrl_ex_callback_order);
        for (const Entry &e : entries) {
            if (e.present && e.cb.free_func != nullptr) {
                // Each value is fetched just before its callback, so a change made by an earlier
                // callback is seen. The slot stack must outlive this loop, as callbacks may read
                // other slots through ad.
                kvrl::call_app(e.cb.free_func, obj, CRYPTO_fetch_ex_data(ad, e.idx), ad, e.idx, e.cb.argl, e.cb.argp);
            }
        }
    }
    KOVREL_sk_release(ad->sk);
    *ad = {nullptr, nullptr};
}

int CRYPTO_ex_data_alloc_slot(int class_index, void *obj, CRYPTO_EXTRA_DATA *ad, int idx) {
    if (ad == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A slot that already has a value is left alone, so repeated calls run the new callback only
    // while the slot is null.
    if (CRYPTO_fetch_ex_data(ad, idx) != nullptr) {
        return 1;
    }
    return kvrl_ex_data_alloc_slot_worker(class_index, obj, ad, idx);
}

void *CRYPTO_fetch_ex_data(const CRYPTO_EXTRA_DATA *ad, int idx) {
    // An index beyond the slots reads as null, just like a slot never set, so objects made before
    // an index was registered need no special case.
    if (ad == nullptr || ad->sk == nullptr || idx < 0 || idx >= KOVREL_sk_count(ad->sk)) {
        return nullptr;
    }
    return KOVREL_sk_get(ad->sk, idx);
}

}  // extern "C"
