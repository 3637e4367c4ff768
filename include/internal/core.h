// Core runtime internals shared across the library: threads, run-once
// stages, thread-local slots, read-copy-update locks, thread-stop
// handlers, time, internal-error stops and small services.
#pragma once

#include <kovrel/crypto.h>

#include <cstddef>
#include <cstdint>

struct KVRL_RCU_LOCK;
struct kvrl_rcu_cb;

typedef uint64_t KVRL_TIME_VALUE;

extern "C" {

// Operating-system primitives.
struct kvrl_mutex;
kvrl_mutex *kvrl_mutex_create(void);
void kvrl_mutex_obtain(kvrl_mutex *m);
void kvrl_mutex_release(kvrl_mutex *m);
void kvrl_mutex_destroy(kvrl_mutex **m);
void *kvrl_condvar_create(void);
void kvrl_condvar_wait(void *cond, kvrl_mutex *m);
void kvrl_condvar_notify(void *cond);
void kvrl_condvar_destroy(void *cond);
int kvrl_threads_open(void);
// The allocator's per-opener state (the sizes of secure blocks).
int kvrl_mem_open(void);
void kvrl_mem_close(void);
int kvrl_threads_close(void);
CRYPTO_TASK_ID kvrl_current_thread(void);
int kvrl_fork_id(void);

// Runs the destructors of every task-local key for the calling task's
// values (at the task's clean-up).
void kvrl_task_local_run_destructors(void);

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
    KVRL_SLOT_RAND_PUBLIC = 1,
    KVRL_SLOT_RAND_PRIVATE = 2,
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
// The concrete context of a pointer (null: the default context).  Until
// library contexts exist this is the pointer itself.
KVRL_LIB_CTX *kvrl_lib_ctx_get_concrete(KVRL_LIB_CTX *ctx);

// Initialisation and clean-up.
void kvrl_library_cleanup(void);
void kvrl_init_base(void);
int kvrl_thread_init_key(void);
int kvrl_thread_add_stop_handler(void *owner, void *arg, void (*handler)(void *));
void kvrl_thread_stop_for_context(KVRL_LIB_CTX *ctx);
int kvrl_thread_remove_stop_handlers(void *owner);

// Time, pauses and the fatal stop.
KVRL_TIME_VALUE kvrl_time_now(void);
[[noreturn]] void kvrl_fatal_internal_error(const char *message, const char *file, int line);
void kvrl_internal_error_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *kvrl_getenv_checked(const char *name);
const void *kvrl_binary_search(const void *key, const void *base, int count, int size,
                               int (*cmp)(const void *, const void *),
                               int (*adapter)(int (*)(const void *, const void *), const void *, const void *),
                               int flags);
void *kvrl_builtin_compressions(void);
void kvrl_compression_list_release(struct kvrl_stack_st *list);
void *kvrl_file_open_stub(const char *path, const char *mode);

// The processor capability word (KOVREL_PPC_* bits).
uint32_t kvrl_cpu_caps(void);
void KOVREL_cpu_probe(void);
const char *kvrl_default_modules_dir(void);

}  // extern "C"

// Internal consistency checks: a broken invariant stops the task.
#define KVRL_ASSERT(cond) \
    ((cond) ? (void)0 : kvrl_fatal_internal_error("assertion failed: " #cond, __FILE__, __LINE__))
