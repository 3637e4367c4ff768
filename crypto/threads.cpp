// Threads, locks, run-once, task-local keys, locked arithmetic,
// read-copy-update locks and the per-task slot table.
//
// Every lock is one system mutex: shared and exclusive locking take the
// same mutex, so readers exclude each other too.
#include <kovrel/crypto.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/threads.h"
#include "internal/lhash.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/platform.h"
#include "internal/sparse_array.h"

#include <atomic>
#include <cstring>

struct kvrl_lock_st {};  // stands for the system mutex behind the pointer

struct kvrl_task_local_st {
    kvrl::sys::Mutex *mutex;
    KOVREL_LHASH_TABLE *table;  // entries {task, value}; made on first store
};

struct KVRL_RCU_LOCK {
    kvrl::sys::Mutex *mutex;
    kvrl_rcu_cb *head;
};

struct kvrl_rcu_cb {
    void (*cb)(void *);
    void *arg;
    kvrl_rcu_cb *next;
};

namespace {

struct local_entry {
    void *task;
    void *value;
};

struct threads_state {
    kvrl::sys::Mutex *global;  // run-once steps
    CRYPTO_ONCE_WORD slots_once;
    int slots_key_made;
    CRYPTO_TASK_LOCAL slots_key;
};

KVRL_OPENER_DATA kvrl::OpenerVar<threads_state> g_threads;

// Runs f under the caller's lock; 0, touching nothing, without one.
template <class F>
int under(CRYPTO_LOCK *lock, F f) {
    if (lock == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(lock));
    f();
    return 1;
}

uint32_t entry_hash(const void *e) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(static_cast<const local_entry *>(e)->task) * 13u);
}

int entry_cmp(const void *a, const void *b) {
    return static_cast<const local_entry *>(a)->task == static_cast<const local_entry *>(b)->task ? 0 : 1;
}

void free_entry(void *e) { KVRL_FREE(e); }

void make_slots_key() {
    threads_state &t = *g_threads;
    t.slots_key_made = CRYPTO_task_local_create(&t.slots_key, nullptr);
}

// Releases a task's table of slots.  Its error queue goes too: a task
// that cleans up after the library's clean-up (whose stop handlers are
// gone by then), or never, still has one, which nothing else frees.
void release_slot_table(KVRL_SPARSE_ARRAY **table) {
    if (table[KVRL_SLOT_ERR_QUEUE] != nullptr) {
        kvrl_err_free_queue(kvrl_sparse_get(table[KVRL_SLOT_ERR_QUEUE], 0));
    }
    for (int i = 0; i < KVRL_SLOT_COUNT; ++i) {
        kvrl_sparse_release(table[i]);
    }
    KVRL_FREE(table);
}

// The calling task's table of ten sparse arrays.
KVRL_SPARSE_ARRAY **slot_table() {
    threads_state &t = *g_threads;
    return static_cast<KVRL_SPARSE_ARRAY **>(CRYPTO_task_local_get(&t.slots_key));
}

uint64_t slot_key(KVRL_LIB_CTX *ctx) {
    if (ctx == KVRL_NO_LIB_CTX) {
        return 0;
    }
    return reinterpret_cast<uintptr_t>(kvrl_lib_ctx_get_concrete(ctx));
}

}  // namespace

extern "C" {

kvrl::sys::Mutex *kvrl_mutex_create(void) { return kvrl::sys::mutex_create(); }
void kvrl_mutex_obtain(kvrl::sys::Mutex *m) { kvrl::sys::mutex_obtain(m); }
void kvrl_mutex_release(kvrl::sys::Mutex *m) { kvrl::sys::mutex_release(m); }
void kvrl_mutex_destroy(kvrl::sys::Mutex **m) {
    if (m != nullptr) {
        kvrl::free_mutex(*m);
    }
}

// No condition variables on this platform: waiters return at once and
// re-check their condition.
void *kvrl_condvar_create(void) { return nullptr; }
void kvrl_condvar_wait(void *, kvrl::sys::Mutex *) {}
void kvrl_condvar_notify(void *) {}
void kvrl_condvar_destroy(void *) {}

int kvrl_threads_open(void) {
    threads_state &t = *g_threads;
    t.global = kvrl::sys::mutex_create();
    return t.global != nullptr ? 1 : 0;
}

int kvrl_threads_close(void) {
    threads_state &t = *g_threads;
    if (t.slots_key_made) {
        // The tables of tasks that never cleaned up (a thread that used the
        // opener without setting itself up as a task, say).
        if (kvrl_task_local_st *k = t.slots_key; k != nullptr && k->table != nullptr) {
            KOVREL_lhash_for_each(k->table, [](void *e) {
                release_slot_table(static_cast<KVRL_SPARSE_ARRAY **>(static_cast<local_entry *>(e)->value));
            });
        }
        CRYPTO_task_local_destroy(&t.slots_key);
        t.slots_key_made = 0;
    }
    kvrl::free_mutex(t.global);
    return 1;
}

CRYPTO_TASK_ID kvrl_current_thread(void) { return kvrl::sys::current_task(); }
// 0 on the target, which has no fork.  A forked child on the host gets a
// new generation, so that its random generators reseed instead of
// repeating the parent's output.
int kvrl_fork_id(void) { return static_cast<int>(kvrl::sys::fork_generation()); }

CRYPTO_LOCK *CRYPTO_lock_create(void) { return reinterpret_cast<CRYPTO_LOCK *>(kvrl::sys::mutex_create()); }
int CRYPTO_lock_shared(CRYPTO_LOCK *lock) {
    kvrl::sys::mutex_obtain(kvrl::mutex_of(lock));
    return 1;
}
int CRYPTO_lock_exclusive(CRYPTO_LOCK *lock) {
    kvrl::sys::mutex_obtain(kvrl::mutex_of(lock));
    return 1;
}
int CRYPTO_lock_leave(CRYPTO_LOCK *lock) {
    kvrl::sys::mutex_release(kvrl::mutex_of(lock));
    return 1;
}
void CRYPTO_lock_destroy(CRYPTO_LOCK *lock) {
    if (lock != nullptr) {
        kvrl::sys::mutex_free(kvrl::mutex_of(lock));
    }
}

int CRYPTO_once_run(CRYPTO_ONCE_WORD *once, void (*init)(void)) {
    // A step that has run is seen without the mutex: its word turns 1 with
    // release order after everything the step wrote, so a task that reads
    // 1 here also sees what the step made.  (Every error-queue look-up runs
    // two steps' checks.)
    if (std::atomic_ref<CRYPTO_ONCE_WORD>(*once).load(std::memory_order_acquire) == 1) {
        return 1;
    }
    kvrl::sys::Mutex *g = g_threads->global;
    kvrl::sys::mutex_obtain(g);
    if (*once == 0) {
        // While the step runs its word is taken, so that a step that comes
        // back to itself (an allocation failure raising an error that starts
        // the same stage, say) returns at once instead of recursing.
        std::atomic_ref<CRYPTO_ONCE_WORD>(*once).store(2, std::memory_order_relaxed);
        kvrl::call_app(init);
        // Set even when the step failed: it is not retried.
        std::atomic_ref<CRYPTO_ONCE_WORD>(*once).store(1, std::memory_order_release);
    }
    kvrl::sys::mutex_release(g);
    return 1;
}

// The destructor is accepted and never called: a task's clean-up runs its
// stop handlers instead.
int CRYPTO_task_local_create(CRYPTO_TASK_LOCAL *key, void (*)(void *)) {
    auto *k = static_cast<kvrl_task_local_st *>(KVRL_ZALLOC(sizeof(kvrl_task_local_st)));
    if (k == nullptr) {
        return 0;
    }
    k->mutex = kvrl::sys::mutex_create();
    if (k->mutex == nullptr) {
        KVRL_FREE(k);
        return 0;
    }
    *key = k;
    return 1;
}

void *CRYPTO_task_local_get(CRYPTO_TASK_LOCAL *key) {
    kvrl_task_local_st *k = key != nullptr ? *key : nullptr;
    if (k == nullptr) {
        return nullptr;
    }
    local_entry probe{kvrl_current_thread(), nullptr};
    kvrl::MutexLock hold(k->mutex);
    if (k->table != nullptr) {
        if (auto *e = static_cast<local_entry *>(KOVREL_lhash_find(k->table, &probe))) {
            return e->value;
        }
    }
    return nullptr;
}

int CRYPTO_task_local_set(CRYPTO_TASK_LOCAL *key, void *value) {
    kvrl_task_local_st *k = key != nullptr ? *key : nullptr;
    if (k == nullptr) {
        return 0;
    }
    local_entry probe{kvrl_current_thread(), nullptr};
    int result = 0;
    kvrl::MutexLock hold(k->mutex);
    if (value != nullptr) {
        if (k->table == nullptr) {
            k->table = KOVREL_lhash_create(entry_hash, entry_cmp);
        }
        if (k->table != nullptr) {
            auto *e = static_cast<local_entry *>(KOVREL_lhash_find(k->table, &probe));
            if (e != nullptr) {
                e->value = value;
                result = 1;
            } else if ((e = static_cast<local_entry *>(KVRL_MALLOC(sizeof(local_entry)))) != nullptr) {
                *e = {probe.task, value};
                KOVREL_lhash_put(k->table, e);
                if (KOVREL_lhash_error(k->table) != 0) {
                    KVRL_FREE(e);
                } else {
                    result = 1;
                }
            }
        }
    } else if (k->table != nullptr) {
        if (void *e = KOVREL_lhash_remove(k->table, &probe)) {
            KVRL_FREE(e);
            result = 1;
            if (KOVREL_lhash_count(k->table) == 0) {
                KOVREL_lhash_release(k->table);
                k->table = nullptr;
            }
        }
    }
    return result;
}

int CRYPTO_task_local_destroy(CRYPTO_TASK_LOCAL *key) {
    kvrl_task_local_st *k = key != nullptr ? *key : nullptr;
    if (k == nullptr) {
        return 0;
    }
    if (k->table != nullptr) {
        KOVREL_lhash_for_each(k->table, free_entry);
        KOVREL_lhash_release(k->table);
    }
    kvrl::free_mutex(k->mutex);
    KVRL_FREE(k);
    *key = nullptr;
    return 1;
}

int CRYPTO_task_same(CRYPTO_TASK_ID a, CRYPTO_TASK_ID b) { return a == b; }

// Locked arithmetic: each runs under the caller's lock, and does nothing
// without one.
int CRYPTO_locked_add(int *val, int amount, int *ret, CRYPTO_LOCK *lock) {
    return under(lock, [&] {
        *val = static_cast<int>(static_cast<unsigned>(*val) + static_cast<unsigned>(amount));
        *ret = *val;
    });
}

int CRYPTO_locked_add64(uint64_t *val, uint64_t op, uint64_t *ret, CRYPTO_LOCK *lock) {
    return under(lock, [&] { *ret = *val += op; });
}

int CRYPTO_locked_and64(uint64_t *val, uint64_t op, uint64_t *ret, CRYPTO_LOCK *lock) {
    return under(lock, [&] { *ret = *val &= op; });
}

int CRYPTO_locked_or64(uint64_t *val, uint64_t op, uint64_t *ret, CRYPTO_LOCK *lock) {
    return under(lock, [&] { *ret = *val |= op; });
}

int CRYPTO_locked_load64(uint64_t *val, uint64_t *ret, CRYPTO_LOCK *lock) {
    return under(lock, [&] { *ret = *val; });
}

int CRYPTO_locked_store64(uint64_t *dst, uint64_t val, CRYPTO_LOCK *lock) {
    return under(lock, [&] { *dst = val; });
}

int CRYPTO_locked_load(uint32_t *val, uint32_t *ret, CRYPTO_LOCK *lock) {
    return under(lock, [&] { *ret = *val; });
}

int CRYPTO_locked_load_int(int *val, int *ret, CRYPTO_LOCK *lock) {
    return under(lock, [&] { *ret = *val; });
}

int CRYPTO_locked_store(uint32_t *dst, uint32_t val, CRYPTO_LOCK *lock) {
    return under(lock, [&] { *dst = val; });
}

int CRYPTO_locked_load_ptr(void **dst, void **src, CRYPTO_LOCK *lock) {
    return under(lock, [&] { *dst = *src; });
}

int CRYPTO_locked_cmp_exch_ptr(void **place, void **expected, void *desired, CRYPTO_LOCK *lock, int *result) {
    int local;
    if (result == nullptr) {
        result = &local;
    }
    *result = lock == nullptr ? 1 : 0;
    int ok = 0;
    under(lock, [&] {
        if (*place == *expected) {
            *place = desired;
            ok = 1;
        } else {
            *expected = *place;
        }
    });
    return ok;
}

// Read-copy-update on one mutex: readers and the writer exclude each other,
// deferred callbacks run at synchronisation, newest first.
KVRL_RCU_LOCK *kvrl_rcu_lock_create(void) {
    auto *l = static_cast<KVRL_RCU_LOCK *>(KVRL_ZALLOC(sizeof(KVRL_RCU_LOCK)));
    if (l == nullptr) {
        return nullptr;
    }
    l->mutex = kvrl::sys::mutex_create();
    if (l->mutex == nullptr) {
        KVRL_FREE(l);
        return nullptr;
    }
    return l;
}

void kvrl_rcu_lock_destroy(KVRL_RCU_LOCK *lock) {
    if (lock == nullptr) {
        return;
    }
    // Pending callbacks are not run: every user synchronises after its
    // last change, before it destroys the lock.
    kvrl::free_mutex(lock->mutex);
    KVRL_FREE(lock);
}

int kvrl_rcu_enter_read(KVRL_RCU_LOCK *lock) {
    kvrl::sys::mutex_obtain(lock->mutex);
    return 1;
}
void kvrl_rcu_leave_read(KVRL_RCU_LOCK *lock) { kvrl::sys::mutex_release(lock->mutex); }
void kvrl_rcu_enter_write(KVRL_RCU_LOCK *lock) { kvrl::sys::mutex_obtain(lock->mutex); }
void kvrl_rcu_leave_write(KVRL_RCU_LOCK *lock) { kvrl::sys::mutex_release(lock->mutex); }

void kvrl_rcu_synchronize(KVRL_RCU_LOCK *lock) {
    kvrl::MutexLock hold(lock->mutex);
    kvrl_rcu_cb *n = lock->head;
    lock->head = nullptr;
    while (n != nullptr) {
        kvrl_rcu_cb *next = n->next;
        kvrl::call_app(n->cb, n->arg);
        KVRL_FREE(n);
        n = next;
    }
}

kvrl_rcu_cb *kvrl_rcu_cb_new(void) { return static_cast<kvrl_rcu_cb *>(KVRL_ZALLOC(sizeof(kvrl_rcu_cb))); }
void kvrl_rcu_cb_free(kvrl_rcu_cb *node) { KVRL_FREE(node); }

void kvrl_rcu_defer(KVRL_RCU_LOCK *lock, kvrl_rcu_cb *node, void (*cb)(void *), void *arg) {
    kvrl::MutexLock hold(lock->mutex);
    node->cb = cb;
    node->arg = arg;
    node->next = lock->head;
    lock->head = node;
}

// Published pointers: a reader that sees the new pointer also sees what was
// written before it was published (readers without any lock rely on this).
void *kvrl_rcu_read_ptr(void *const *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void kvrl_rcu_assign_ptr(void **p, void *const *v) { __atomic_store_n(p, *v, __ATOMIC_RELEASE); }

void *kvrl_thread_slot_get(int index, KVRL_LIB_CTX *ctx) {
    threads_state &t = *g_threads;
    uint64_t k = slot_key(ctx);
    CRYPTO_once_run(&t.slots_once, make_slots_key);
    if (!t.slots_key_made || index < 0 || index >= KVRL_SLOT_COUNT) {
        return nullptr;
    }
    KVRL_SPARSE_ARRAY **table = slot_table();
    return table != nullptr ? kvrl_sparse_get(table[index], k) : nullptr;
}

int kvrl_thread_slot_set(int index, KVRL_LIB_CTX *ctx, void *value) {
    threads_state &t = *g_threads;
    uint64_t k = slot_key(ctx);
    CRYPTO_once_run(&t.slots_once, make_slots_key);
    if (!t.slots_key_made || index < 0 || index >= KVRL_SLOT_COUNT) {
        return 0;
    }
    KVRL_SPARSE_ARRAY **table = slot_table();
    if (table == nullptr) {
        table = static_cast<KVRL_SPARSE_ARRAY **>(KVRL_ZALLOC_ARRAY(KVRL_SLOT_COUNT, sizeof(*table)));
        if (table == nullptr) {
            return 0;
        }
        if (!CRYPTO_task_local_set(&t.slots_key, table)) {
            KVRL_FREE(table);
            return 0;
        }
    }
    if (table[index] == nullptr && (table[index] = kvrl_sparse_new()) == nullptr) {
        return 0;
    }
    return kvrl_sparse_set(table[index], k, value);
}

void kvrl_thread_slots_cleanup(void) {
    threads_state &t = *g_threads;
    // The key is read only once its step has finished (word 1, acquire
    // order), never while another task is still making it.  A task that
    // has a table went through that step itself.
    if (std::atomic_ref<CRYPTO_ONCE_WORD>(t.slots_once).load(std::memory_order_acquire) != 1 || !t.slots_key_made) {
        return;
    }
    KVRL_SPARSE_ARRAY **table = slot_table();
    if (table == nullptr) {
        return;
    }
    release_slot_table(table);
    CRYPTO_task_local_set(&t.slots_key, nullptr);
}

uint64_t KVRL_thread_pool_flags(void) { return 0; }
int KVRL_thread_pool_set_limit(KVRL_LIB_CTX *, uint64_t) { return 0; }
uint64_t KVRL_thread_pool_get_limit(KVRL_LIB_CTX *) { return 0; }

}  // extern "C"
