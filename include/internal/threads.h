// Threads over the platform's mutexes: locks, condition variables,
// read-copy-update, thread-local slots and thread-stop handlers.
#pragma once

#include <kovrel/crypto.h>

#include "internal/platform.h"

#include <cstddef>
#include <cstdint>

struct KVRL_RCU_LOCK;
struct kvrl_rcu_cb;

namespace kvrl {

// The library has one mutex type, the system's kvrl::sys::Mutex, which lets
// the task that holds it obtain it again (internal/platform.h makes, takes
// and frees it).  CRYPTO_LOCK is the same mutex under its public name.
//
// MutexLock holds a mutex for its scope.  A null mutex, one not made yet
// or gone at clean-up, is not taken.
class MutexLock {
  public:
    explicit MutexLock(sys::Mutex *m) noexcept : m_(m) {
        if (m_ != nullptr) {
            sys::mutex_obtain(m_);
        }
    }
    ~MutexLock() {
        if (m_ != nullptr) {
            sys::mutex_release(m_);
        }
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

  private:
    sys::Mutex *m_;
};

// Frees a mutex and forgets it; nothing for one never made.
inline void free_mutex(sys::Mutex *&m) noexcept {
    if (m != nullptr) {
        sys::mutex_free(m);
        m = nullptr;
    }
}

// The mutex behind a public lock handle.
inline sys::Mutex *mutex_of(CRYPTO_LOCK *lock) noexcept { return reinterpret_cast<sys::Mutex *>(lock); }

}  // namespace kvrl

extern "C" {

// The operating system's mutex: null when none can be made; obtain waits
// for it (its holder may obtain it again); destroy frees the mutex that a
// variable holds and sets the variable to null (nothing for null).
kvrl::sys::Mutex *kvrl_mutex_create(void);
void kvrl_mutex_obtain(kvrl::sys::Mutex *m);
void kvrl_mutex_release(kvrl::sys::Mutex *m);
void kvrl_mutex_destroy(kvrl::sys::Mutex **m);

// No condition variables on this platform: these are stubs.
void *kvrl_condvar_create(void);
void kvrl_condvar_wait(void *cond, kvrl::sys::Mutex *m);
void kvrl_condvar_notify(void *cond);
void kvrl_condvar_destroy(void *cond);
int kvrl_threads_open(void);
int kvrl_threads_close(void);
CRYPTO_TASK_ID kvrl_current_thread(void);
int kvrl_fork_id(void);

// Read-copy-update locks.
KVRL_RCU_LOCK *kvrl_rcu_lock_create(void);
void kvrl_rcu_lock_destroy(KVRL_RCU_LOCK *lock);
int kvrl_rcu_enter_read(KVRL_RCU_LOCK *lock);
void kvrl_rcu_leave_read(KVRL_RCU_LOCK *lock);
void kvrl_rcu_enter_write(KVRL_RCU_LOCK *lock);
void kvrl_rcu_leave_write(KVRL_RCU_LOCK *lock);
void kvrl_rcu_synchronize(KVRL_RCU_LOCK *lock);
kvrl_rcu_cb *kvrl_rcu_cb_new(void);
void kvrl_rcu_cb_free(kvrl_rcu_cb *node);
void kvrl_rcu_defer(KVRL_RCU_LOCK *lock, kvrl_rcu_cb *node, void (*cb)(void *), void *arg);
void *kvrl_rcu_read_ptr(void *const *p);
void kvrl_rcu_assign_ptr(void **p, void *const *v);

// Thread-local slots 0-9 per task and library context.  Context value 1
// means no context.
enum {
    KVRL_SLOT_RAND_PRIVATE = 1,
    KVRL_SLOT_RAND_PUBLIC = 2,
    KVRL_SLOT_ERR_QUEUE = 3,
    KVRL_SLOT_ASYNC_JOB = 4,
    KVRL_SLOT_ASYNC_POOL = 5,
    KVRL_SLOT_SEED_SOURCE = 9,
    KVRL_SLOT_COUNT = 10,
};
#define KVRL_NO_LIB_CTX ((KVRL_LIB_CTX *)1)
void *kvrl_thread_slot_get(int index, KVRL_LIB_CTX *ctx);
int kvrl_thread_slot_set(int index, KVRL_LIB_CTX *ctx, void *value);
void kvrl_thread_slots_cleanup(void);
// The concrete context of a pointer (null: the current default context;
// internal/lib_ctx.h).
KVRL_LIB_CTX *kvrl_lib_ctx_get_concrete(KVRL_LIB_CTX *ctx);

// Thread-stop handlers, run when a task cleans up or a context goes away.
int kvrl_thread_init_key(void);
int kvrl_thread_add_stop_handler(void *owner, void *arg, void (*handler)(void *));
void kvrl_thread_stop_for_context(KVRL_LIB_CTX *ctx);
int kvrl_thread_remove_stop_handlers(void *owner);

}  // extern "C"
