// Async jobs: the per-task async context and job pool, and the job state
// machine, on a platform that cannot give a job an execution context of
// its own.  No job is ever made, so every new job is answered
// ASYNC_RESULT_NO_JOBS; a job taken from a pool (none can be there) fails
// at the switch into it.
#include "internal/async.h"

#include <kovrel/provider.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/threads.h"

#include <climits>
#include <cstring>

namespace {

using kvrl::async::Context;
using kvrl::async::Pool;

Context *task_context() noexcept {
    return static_cast<Context *>(kvrl_thread_slot_get(KVRL_SLOT_ASYNC_JOB, KVRL_NO_LIB_CTX));
}
Pool *task_pool() noexcept { return static_cast<Pool *>(kvrl_thread_slot_get(KVRL_SLOT_ASYNC_POOL, KVRL_NO_LIB_CTX)); }

// The library's async start-up stage has run.
[[nodiscard]] bool stage_ready() noexcept { return KOVREL_init_crypto(KOVREL_INITOPT_ASYNC, nullptr) != 0; }

// The task's async state is freed when the task stops: the handler is
// registered when the task gets its first piece of it, once, so that
// repeated init calls do not grow the task's list of stop handlers.
[[nodiscard]] bool watch_task() noexcept {
    if (task_context() != nullptr || task_pool() != nullptr) {
        return true;
    }
    return kvrl_thread_add_stop_handler(nullptr, nullptr, async_thread_state_free) != 0;
}

// A job runs on an execution context of its own (its own stack, switched
// to and from the task's).  This platform has none to give: making one
// fails, and so does every switch.
bool make_execution_context(uint32_t *) noexcept { return false; }
bool switch_context(uint32_t *, uint32_t) noexcept { return false; }

// A job record with its execution context; the context cannot be made, so
// the record goes again and there is no job.
ASYNC_JOB *new_job() noexcept {
    auto *j = static_cast<ASYNC_JOB *>(KVRL_ZALLOC(sizeof(ASYNC_JOB)));
    if (j != nullptr && !make_execution_context(&j->execution_context)) {
        KVRL_FREE(j);
        j = nullptr;
    }
    return j;
}

// The idle-job stack calls its element functions through the bridge, as
// every stack an application may reach does.
int cmp_adapter(KOVREL_SK_COMPFUNC fn, const void *a, const void *b) { return kvrl::call_app(fn, a, b); }
void free_adapter(KOVREL_SK_FREEFUNC fn, void *e) { kvrl::call_app(fn, e); }
void *copy_adapter(KOVREL_SK_COPYFUNC fn, const void *e) { return kvrl::call_app(fn, e); }

void free_job(void *job) {
    if (job != nullptr) {
        KVRL_FREE(static_cast<ASYNC_JOB *>(job)->arguments);
        KVRL_FREE(job);
    }
}

void free_pool(Pool *p) noexcept {
    if (p != nullptr) {
        KOVREL_sk_release_all(p->idle_jobs, free_job);
        KVRL_FREE(p);
    }
}

Context *new_context() noexcept {
    if (!watch_task()) {
        return nullptr;
    }
    auto *c = static_cast<Context *>(KVRL_ZALLOC(sizeof(Context)));
    if (c != nullptr && !kvrl_thread_slot_set(KVRL_SLOT_ASYNC_JOB, KVRL_NO_LIB_CTX, c)) {
        KVRL_FREE(c);
        return nullptr;
    }
    return c;
}

// Ends the job the task was in: back to the pool, and no job is current.
int leave_job(Context *c, ASYNC_JOB **job, int result) noexcept {
    kvrl::async::async_release_job(c->current_job);
    c->current_job = nullptr;
    *job = nullptr;
    return result;
}

// A start call that finds a current job: the job has stopped, is pausing,
// or is to be resumed.
int continue_job(Context *c, ASYNC_JOB **job, int *ret) noexcept {
    ASYNC_JOB *j = c->current_job;
    switch (j->status) {
    case ASYNC_JOB_STATE_STOPPING:
        if (ret != nullptr) {
            *ret = j->result;
        }
        j->wait_ctx = nullptr;
        return leave_job(c, job, ASYNC_RESULT_FINISHED);
    case ASYNC_JOB_STATE_PAUSING:
        *job = j;
        j->status = ASYNC_JOB_STATE_PAUSED;
        c->current_job = nullptr;
        return ASYNC_RESULT_PAUSED;
    case ASYNC_JOB_STATE_PAUSED:
        if (*job == nullptr) {
            return ASYNC_RESULT_ERROR;
        }
        {
            // The job runs with its own default library context; the
            // task's comes back when the job pauses or ends.
            KVRL_LIB_CTX *previous = KVRL_LIB_CTX_set0_default(j->library_context);
            if (previous == nullptr) {
                KVRL_RAISE(ERR_LIB_ASYNC, ERR_R_INTERNAL_ERROR);
                return leave_job(c, job, ASYNC_RESULT_ERROR);
            }
            j->library_context = KVRL_LIB_CTX_set0_default(previous);
        }
        // Resuming switches into the job's execution context, which
        // cannot happen here.
        KVRL_RAISE(ERR_LIB_ASYNC, ASYNC_R_FAILED_TO_SWAP_CONTEXT);
        return leave_job(c, job, ASYNC_RESULT_ERROR);
    default:
        KVRL_RAISE(ERR_LIB_ASYNC, ERR_R_INTERNAL_ERROR);
        return leave_job(c, job, ASYNC_RESULT_ERROR);
    }
}

// A job taken from the pool for a new start.
ASYNC_JOB *take_job(Pool *p) noexcept {
    auto *j = static_cast<ASYNC_JOB *>(KOVREL_sk_take_last(p->idle_jobs));
    if (j == nullptr && (p->size_limit == 0 || p->current_size < p->size_limit)) {
        if ((j = new_job()) != nullptr) {
            ++p->current_size;
        }
    }
    return j;
}

}  // namespace

namespace kvrl::async {

int async_stage_init() noexcept { return 1; }

void async_stage_cleanup() noexcept {}

void async_release_job(ASYNC_JOB *job) noexcept {
    Pool *p = task_pool();
    if (p == nullptr) {
        KVRL_RAISE(ERR_LIB_ASYNC, ERR_R_INTERNAL_ERROR);
        return;
    }
    KVRL_FREE(job->arguments);
    job->arguments = nullptr;
    if (!KOVREL_sk_append(p->idle_jobs, job)) {
        free_job(job);
    }
}

Context *async_thread_context() noexcept {
    return static_cast<Context *>(kvrl_thread_slot_get(KVRL_SLOT_ASYNC_JOB, KVRL_NO_LIB_CTX));
}

void async_local_release() noexcept {}

void async_start_func() noexcept {
    for (;;) {
        Context *c = task_context();
        if (c == nullptr) {
            KVRL_RAISE(ERR_LIB_ASYNC, ERR_R_INTERNAL_ERROR);
            return;
        }
        ASYNC_JOB *j = c->current_job;
        j->result = kvrl::call_app(j->function, j->arguments);
        j->status = ASYNC_JOB_STATE_STOPPING;
        // Back to the task; the next start of this job record resumes here
        // with its next function.
        if (!switch_context(&j->execution_context, c->home_context)) {
            KVRL_RAISE(ERR_LIB_ASYNC, ASYNC_R_FAILED_TO_SWAP_CONTEXT);
        }
    }
}

}  // namespace kvrl::async

extern "C" {

void async_thread_state_free(void *) {
    if (Pool *p = task_pool()) {
        free_pool(p);
        kvrl_thread_slot_set(KVRL_SLOT_ASYNC_POOL, KVRL_NO_LIB_CTX, nullptr);
    }
    kvrl::async::async_local_release();
    Context *c = task_context();
    if (kvrl_thread_slot_set(KVRL_SLOT_ASYNC_JOB, KVRL_NO_LIB_CTX, nullptr)) {
        KVRL_FREE(c);
    }
}

int ASYNC_init_thread(size_t max_size, size_t init_size) {
    if (init_size > max_size || max_size > SIZE_MAX / 2) {
        KVRL_RAISE(ERR_LIB_ASYNC, ASYNC_R_INVALID_POOL_SIZE);
        return 0;
    }
    if (!stage_ready() || !watch_task()) {
        return 0;
    }
    auto *p = static_cast<Pool *>(KVRL_ZALLOC(sizeof(Pool)));
    if (p == nullptr) {
        return 0;
    }
    if ((p->idle_jobs = KOVREL_sk_create_reserved(
             nullptr, init_size > INT_MAX ? INT_MAX : static_cast<int>(init_size))) == nullptr) {
        KVRL_RAISE(ERR_LIB_ASYNC, ERR_R_CRYPTO_LIB);
        KVRL_FREE(p);
        return 0;
    }
    KOVREL_sk_set_cmp_thunk(p->idle_jobs, cmp_adapter);
    KOVREL_sk_set_free_thunk(p->idle_jobs, free_adapter);
    KOVREL_sk_set_copy_thunk(p->idle_jobs, copy_adapter);
    p->size_limit = max_size;
    // The pool is filled up to init_size jobs; here the first already
    // cannot be made, so it starts empty.
    for (size_t i = 0; i < init_size; ++i) {
        ASYNC_JOB *j = new_job();
        if (j == nullptr) {
            break;
        }
        if (!KOVREL_sk_append(p->idle_jobs, j)) {
            free_job(j);
            break;
        }
        ++p->current_size;
    }
    // A second call replaces the task's pool; the old one goes with its
    // idle jobs (stored over, it would be lost with them).
    Pool *old = task_pool();
    if (!kvrl_thread_slot_set(KVRL_SLOT_ASYNC_POOL, KVRL_NO_LIB_CTX, p)) {
        KVRL_RAISE(ERR_LIB_ASYNC, ASYNC_R_FAILED_TO_SET_POOL);
        free_pool(p);
        return 0;
    }
    free_pool(old);
    return 1;
}

void ASYNC_thread_pool_release(void) {
    if (stage_ready()) {
        async_thread_state_free(nullptr);
    }
}

int ASYNC_start_job(ASYNC_JOB **job, ASYNC_WAIT_CTX *wait_ctx, int *ret, ASYNC_job_fn func, void *args, size_t size) {
    if (!stage_ready()) {
        return ASYNC_RESULT_ERROR;
    }
    if (job == nullptr) {
        KVRL_RAISE(ERR_LIB_ASYNC, ERR_R_PASSED_NULL_PARAMETER);
        return ASYNC_RESULT_ERROR;
    }
    Context *c = task_context();
    if (c == nullptr && (c = new_context()) == nullptr) {
        return ASYNC_RESULT_ERROR;
    }
    if (*job != nullptr) {
        c->current_job = *job;
    }
    if (c->current_job != nullptr) {
        return continue_job(c, job, ret);
    }
    Pool *p = task_pool();
    if (p == nullptr) {
        if (!ASYNC_init_thread(0, 0)) {
            return ASYNC_RESULT_ERROR;
        }
        p = task_pool();
    }
    ASYNC_JOB *j = take_job(p);
    if (j == nullptr) {
        return ASYNC_RESULT_NO_JOBS;
    }
    c->current_job = j;
    if (args != nullptr && size != 0) {
        if ((j->arguments = KVRL_MALLOC(size)) == nullptr) {
            return leave_job(c, job, ASYNC_RESULT_ERROR);
        }
        std::memcpy(j->arguments, args, size);
    }
    j->function = func;
    j->wait_ctx = wait_ctx;
    j->library_context = kvrl_lib_ctx_get_concrete(nullptr);
    j->status = ASYNC_JOB_STATE_RUNNING;
    // The switch into the job's execution context cannot happen here.
    KVRL_RAISE(ERR_LIB_ASYNC, ASYNC_R_FAILED_TO_SWAP_CONTEXT);
    return leave_job(c, job, ASYNC_RESULT_ERROR);
}

int ASYNC_pause_job(void) {
    Context *c = task_context();
    if (c == nullptr || c->current_job == nullptr || c->pause_blocks != 0) {
        return 1;
    }
    c->current_job->status = ASYNC_JOB_STATE_PAUSING;
    // Pausing switches back to the task's own context, which cannot
    // happen here.
    KVRL_RAISE(ERR_LIB_ASYNC, ASYNC_R_FAILED_TO_SWAP_CONTEXT);
    return 0;
}

ASYNC_JOB *ASYNC_get_current_job(void) {
    if (!stage_ready()) {
        return nullptr;
    }
    Context *c = task_context();
    return c != nullptr ? c->current_job : nullptr;
}

ASYNC_WAIT_CTX *ASYNC_job_wait_context(ASYNC_JOB *job) { return job != nullptr ? job->wait_ctx : nullptr; }

void ASYNC_pause_block_enter(void) {
    if (!stage_ready()) {
        return;
    }
    Context *c = task_context();
    if (c != nullptr && c->current_job != nullptr) {
        ++c->pause_blocks;
    }
}

void ASYNC_pause_block_leave(void) {
    if (!stage_ready()) {
        return;
    }
    Context *c = task_context();
    if (c != nullptr && c->current_job != nullptr && c->pause_blocks > 0) {
        --c->pause_blocks;
    }
}

int ASYNC_supported(void) { return 0; }

int ASYNC_set_stack_allocator(ASYNC_stack_alloc_fn, ASYNC_stack_free_fn) { return 0; }

void ASYNC_get_stack_allocator(ASYNC_stack_alloc_fn *alloc_fn, ASYNC_stack_free_fn *free_fn) {
    if (alloc_fn != nullptr) {
        *alloc_fn = nullptr;
    }
    if (free_fn != nullptr) {
        *free_fn = nullptr;
    }
}

}  // extern "C"
