// Library initialisation in run-once stages, the clean-up at the opener's
// last close, and the per-task thread-stop handlers.
#include <kovrel/crypto.h>
#include <kovrel/stack.h>

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/cpu.h"
#include "internal/threads.h"
#include "internal/err.h"
#include "internal/init.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <atomic>

namespace {

struct stage {
    CRYPTO_ONCE_WORD once;
    int result;
};

struct stop_node {
    void *owner;
    void *arg;
    void (*handler)(void *);
    stop_node *next;
};

struct stop_registry {
    KOVREL_SK *lists;  // every task's list head
    kvrl::sys::Mutex *lock;
};

struct init_state {
    int stopped;
    int closing;
    int base_done;
    kvrl::sys::Mutex *options_lock;
    kvrl::sys::Mutex *startup_lock;
    uint64_t options_done;
    CRYPTO_TASK_LOCAL in_config_key;
    const KOVREL_INIT_CONFIG *settings;
    int async_done;
    stage base, err_strings, tls_strings, cipher_names, digest_names, config, async;
    CRYPTO_TASK_LOCAL stop_key;
    int stop_key_made;
    CRYPTO_ONCE_WORD registry_once;
    int registry_made;
    stop_registry *registry;
};

KVRL_OPENER_DATA kvrl::OpenerVar<init_state> g_init;

// A task's clean-up asks this without having run a set-up step (nothing of
// its own may have needed one), so the flag is read and written atomically:
// seeing it set also shows the key written before it.
bool has_stop_key() { return std::atomic_ref<int>(g_init->stop_key_made).load(std::memory_order_acquire) != 0; }

void free_locks(init_state &s) {
    kvrl::free_mutex(s.options_lock);
    kvrl::free_mutex(s.startup_lock);
}

// The stages.  Each sets its result word; the run-once word is set even
// when the step failed, so a failed stage is not retried.
void stage_base() {
    init_state &s = *g_init;
    s.options_lock = kvrl::sys::mutex_create();
    s.startup_lock = s.options_lock != nullptr ? kvrl::sys::mutex_create() : nullptr;
    if (s.startup_lock != nullptr) {
        KOVREL_cpu_probe();
    }
    if (s.startup_lock != nullptr && kvrl_thread_init_key() && CRYPTO_task_local_create(&s.in_config_key, nullptr)) {
        s.base_done = 1;
        s.base.result = 1;
        return;
    }
    free_locks(s);
    s.base.result = 0;
}

void stage_skip_err_strings() { g_init->err_strings.result = 1; }
void stage_load_err_strings() {
    void *parked = nullptr;
    if (!kvrl_err_shelve_queue(&parked)) {
        g_init->err_strings.result = 0;
        return;
    }
    g_init->err_strings.result = kvrl_err_load_all_strings();
    kvrl_err_unshelve_queue(parked);
}
void stage_skip_tls_strings() { g_init->tls_strings.result = 1; }
void stage_load_tls_strings() {
    kvrl_err_load_tls_strings();
    g_init->tls_strings.result = 1;
}
void stage_skip_cipher_names() { g_init->cipher_names.result = 1; }
void stage_cipher_names() {
    kvrl_register_legacy_cipher_names();
    g_init->cipher_names.result = 1;
}
void stage_skip_digest_names() { g_init->digest_names.result = 1; }
void stage_digest_names() {
    kvrl_register_legacy_digest_names();
    g_init->digest_names.result = 1;
}
void stage_skip_config() { g_init->config.result = kvrl_config_mark_loaded(1); }
void stage_config() { g_init->config.result = kvrl_config_int(g_init->settings); }
void stage_async() {
    int r = kvrl_async_init();
    g_init->async.result = r;
    g_init->async_done = r;
}

bool run_stage(stage &st, void (*fn)()) {
    CRYPTO_once_run(&st.once, fn);
    return st.result != 0;
}

// The registry stack's element calls go through the callback bridge.
int registry_cmp_adapter(KOVREL_SK_COMPFUNC fn, const void *a, const void *b) { return kvrl::call_app(fn, a, b); }
void registry_free_adapter(KOVREL_SK_FREEFUNC fn, void *e) { kvrl::call_app(fn, e); }
void *registry_copy_adapter(KOVREL_SK_COPYFUNC fn, const void *e) { return kvrl::call_app(fn, e); }

void kvrl_thread_registry_init() {
    init_state &s = *g_init;
    auto *r = static_cast<stop_registry *>(KVRL_ZALLOC(sizeof(stop_registry)));
    if (r != nullptr) {
        r->lists = KOVREL_sk_set_copy_thunk(
            KOVREL_sk_set_free_thunk(KOVREL_sk_set_cmp_thunk(KOVREL_sk_create(), registry_cmp_adapter),
                                     registry_free_adapter),
            registry_copy_adapter);
        r->lock = r->lists != nullptr ? kvrl::sys::mutex_create() : nullptr;
        if (r->lock == nullptr) {
            KOVREL_sk_release(r->lists);
            KVRL_FREE(r);
            r = nullptr;
        }
    }
    s.registry = r;
    s.registry_made = r != nullptr;
}

stop_registry *registry() {
    init_state &s = *g_init;
    CRYPTO_once_run(&s.registry_once, kvrl_thread_registry_init);
    return s.registry;
}

// The calling task's list head (a cell holding the first node).
stop_node **kvrl_thread_handler_list(void * /* ignored */, int create, int keep) {
    init_state &s = *g_init;
    if (!has_stop_key()) {
        return nullptr;
    }
    auto **head = static_cast<stop_node **>(CRYPTO_task_local_get(&s.stop_key));
    if (!create) {
        if (!keep) {
            CRYPTO_task_local_set(&s.stop_key, nullptr);
        }
        return head;
    }
    if (head != nullptr) {
        return head;
    }
    head = static_cast<stop_node **>(KVRL_ZALLOC(sizeof(stop_node *)));
    if (head == nullptr) {
        return nullptr;
    }
    if (!CRYPTO_task_local_set(&s.stop_key, head)) {
        KVRL_FREE(head);
        return nullptr;
    }
    stop_registry *r = registry();
    bool pushed = false;
    if (r != nullptr) {
        kvrl::MutexLock hold(r->lock);
        pushed = KOVREL_sk_append(r->lists, head) != 0;
    }
    if (!pushed) {
        CRYPTO_task_local_set(&s.stop_key, nullptr);
        KVRL_FREE(head);
        return nullptr;
    }
    return head;
}

// Runs (and frees) the handlers of an owner, or all of them without one.
// They are unlinked under the registry lock, so that an owner's removal
// never meets them, and run after it is released: a handler may take
// other locks (the run-once mutex, through a thread-local slot), and
// holding the registry lock around it would order that lock before them,
// against every task that registers a handler from inside a run-once step.
void kvrl_thread_run_stop_handlers(void *owner, stop_node **head) {
    if (head == nullptr) {
        return;
    }
    stop_registry *r = registry();
    if (r == nullptr) {
        return;
    }
    stop_node *due = nullptr;
    stop_node **due_tail = &due;
    {
        kvrl::MutexLock hold(r->lock);
        for (stop_node **link = head; *link != nullptr;) {
            stop_node *n = *link;
            if (owner == nullptr || n->owner == owner) {
                *link = n->next;
                n->next = nullptr;
                *due_tail = n;
                due_tail = &n->next;
            } else {
                link = &n->next;
            }
        }
    }
    while (due != nullptr) {
        stop_node *n = due;
        due = n->next;
        kvrl::call_app(n->handler, n->arg);
        KVRL_FREE(n);
    }
}

void kvrl_thread_forget_list(stop_node **head) {
    stop_registry *r = registry();
    if (r == nullptr) {
        return;
    }
    kvrl::MutexLock hold(r->lock);
    KOVREL_sk_remove_item(r->lists, head);
}

// Frees, without running them, the nodes of an owner (or all of them).
void free_nodes_of(stop_node **head, bool all, void *owner) {
    for (stop_node **link = head; *link != nullptr;) {
        stop_node *n = *link;
        if (all || n->owner == owner) {
            *link = n->next;
            KVRL_FREE(n);
        } else {
            link = &n->next;
        }
    }
}

void registry_cleanup() {
    init_state &s = *g_init;
    stop_registry *r = s.registry;
    s.registry = nullptr;
    if (r != nullptr) {
        for (int i = 0; i < KOVREL_sk_count(r->lists); ++i) {
            auto **head = static_cast<stop_node **>(KOVREL_sk_get(r->lists, i));
            free_nodes_of(head, true, nullptr);
            KVRL_FREE(head);
        }
        kvrl::free_mutex(r->lock);
        KOVREL_sk_release(r->lists);
        KVRL_FREE(r);
    }
    if (has_stop_key()) {
        CRYPTO_task_local_destroy(&s.stop_key);
        std::atomic_ref<int>(s.stop_key_made).store(0, std::memory_order_release);
    }
}

}  // namespace

extern "C" {

void kvrl_init_base(void) { stage_base(); }

int kvrl_thread_init_key(void) {
    init_state &s = *g_init;
    CRYPTO_TASK_LOCAL k = nullptr;
    // The task clean-up runs the handlers itself: the key needs no destructor.
    if (!CRYPTO_task_local_create(&k, nullptr)) {
        return 0;
    }
    s.stop_key = k;
    std::atomic_ref<int>(s.stop_key_made).store(1, std::memory_order_release);
    return 1;
}

int KOVREL_init_crypto(uint64_t opts, const KOVREL_INIT_CONFIG *settings) {
    init_state &s = *g_init;
    if (s.stopped) {
        if (!(opts & KOVREL_INITOPT_BASE_ONLY)) {
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INIT_FAIL);
        }
        return 0;
    }
    if (!run_stage(s.base, stage_base)) {
        return 0;
    }
    if (opts & KOVREL_INITOPT_BASE_ONLY) {
        return 1;
    }
    uint64_t done;
    {
        kvrl::MutexLock hold(s.options_lock);
        done = s.options_done;
    }
    if ((opts & done) == opts) {
        return 1;
    }
    uint64_t record = opts;
    if ((opts & KOVREL_INITOPT_SKIP_ERROR_STRINGS) && !run_stage(s.err_strings, stage_skip_err_strings)) {
        return 0;
    }
    if ((opts & KOVREL_INITOPT_ERROR_STRINGS) && !run_stage(s.err_strings, stage_load_err_strings)) {
        return 0;
    }
    if ((opts & KOVREL_INITOPT_SKIP_TLS_STRINGS) && !run_stage(s.tls_strings, stage_skip_tls_strings)) {
        return 0;
    }
    if ((opts & KOVREL_INITOPT_TLS_STRINGS) && !run_stage(s.tls_strings, stage_load_tls_strings)) {
        return 0;
    }
    if ((opts & KOVREL_INITOPT_SKIP_CIPHER_NAMES) && !run_stage(s.cipher_names, stage_skip_cipher_names)) {
        return 0;
    }
    if ((opts & KOVREL_INITOPT_CIPHER_NAMES) && !run_stage(s.cipher_names, stage_cipher_names)) {
        return 0;
    }
    if ((opts & KOVREL_INITOPT_SKIP_DIGEST_NAMES) && !run_stage(s.digest_names, stage_skip_digest_names)) {
        return 0;
    }
    if ((opts & KOVREL_INITOPT_DIGEST_NAMES) && !run_stage(s.digest_names, stage_digest_names)) {
        return 0;
    }
    if (opts & KOVREL_INITOPT_UNAVAILABLE) {
        return 0;
    }
    if ((opts & KOVREL_INITOPT_SKIP_CONFIG) && !run_stage(s.config, stage_skip_config)) {
        return 0;
    }
    if (opts & KOVREL_INITOPT_CONFIG) {
        if (CRYPTO_task_local_get(&s.in_config_key) != nullptr) {
            // Entered again from inside the configuration stage (a module
            // that creates objects looks them up first, and a lookup that
            // misses asks for the configuration): the load in progress is
            // not started again.
            record &= ~KOVREL_INITOPT_CONFIG;
        } else {
            // The mark says "in progress" for this task, and only while the
            // stage runs: a later request sees the stage's real result.
            if (!CRYPTO_task_local_set(&s.in_config_key, reinterpret_cast<void *>(-1))) {
                return 0;
            }
            int r;
            if (settings != nullptr) {
                kvrl::MutexLock hold(s.startup_lock);
                s.settings = settings;
                r = run_stage(s.config, stage_config) ? s.config.result : 0;
                s.settings = nullptr;
            } else {
                r = run_stage(s.config, stage_config) ? s.config.result : 0;
            }
            (void)CRYPTO_task_local_set(&s.in_config_key, nullptr);
            if (r <= 0) {
                return 0;
            }
        }
    }
    if ((opts & KOVREL_INITOPT_ASYNC) && !run_stage(s.async, stage_async)) {
        return 0;
    }
    kvrl::MutexLock hold(s.options_lock);
    s.options_done |= record;
    return 1;
}

void kvrl_library_close_cleanup(void) {
    g_init->closing = 1;
    kvrl_library_cleanup();
}

void kvrl_library_cleanup(void) {
    init_state &s = *g_init;
    if (!s.base_done || !s.closing || s.stopped) {
        return;
    }
    s.stopped = 1;
    kvrl_thread_stop_all();
    free_locks(s);
    CRYPTO_task_local_destroy(&s.in_config_key);
    if (s.async_done) {
        kvrl_async_deinit();
    }
    for (const kvrl_cleanup_step &step : kvrl_cleanup_steps_before_registry()) {
        step();
    }
    registry_cleanup();
    for (const kvrl_cleanup_step &step : kvrl_cleanup_steps_after_registry()) {
        step();
    }
    s.base_done = 0;
}

int kvrl_thread_add_stop_handler(void *owner, void *arg, void (*handler)(void *)) {
    stop_node **head = kvrl_thread_handler_list(nullptr, 1, 1);
    if (head == nullptr) {
        return 0;
    }
    auto *n = static_cast<stop_node *>(KVRL_MALLOC(sizeof(stop_node)));
    if (n == nullptr) {
        return 0;
    }
    *n = {owner, arg, handler, *head};
    *head = n;
    return 1;
}

void kvrl_thread_stop_for_context(KVRL_LIB_CTX *ctx) {
    // A null owner would mean every handler of the task (the error queue's
    // among them); a context that is not there owns none.
    if (ctx != nullptr && has_stop_key()) {
        kvrl_thread_run_stop_handlers(ctx, kvrl_thread_handler_list(nullptr, 0, 1));
    }
}

void KOVREL_thread_stop_context(KVRL_LIB_CTX *ctx) { kvrl_thread_stop_for_context(kvrl_lib_ctx_get_concrete(ctx)); }

void kvrl_thread_stop_all(void) {
    if (has_stop_key()) {
        stop_node **head = kvrl_thread_handler_list(nullptr, 0, 0);
        if (head != nullptr) {
            kvrl_thread_run_stop_handlers(nullptr, head);
            kvrl_thread_forget_list(head);
            KVRL_FREE(head);
        }
    }
    kvrl_thread_slots_cleanup();
}

int kvrl_thread_remove_stop_handlers(void *owner) {
    stop_registry *r = registry();
    if (r == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(r->lock);
    for (int i = 0; i < KOVREL_sk_count(r->lists); ++i) {
        free_nodes_of(static_cast<stop_node **>(KOVREL_sk_get(r->lists, i)), false, owner);
    }
    return 1;
}

}  // extern "C"
