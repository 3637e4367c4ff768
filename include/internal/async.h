// The async layer's records and its calls inside the library.
//
// Job state is per task: the async context (the running job and its pause
// blocks) in thread-local slot 4 and the pool of idle jobs in slot 5, both
// made at a task's first start or init and freed by the thread-stop handler
// or ASYNC_thread_pool_release.  A job needs an execution context of its
// own, which this platform cannot make, so no job record is ever created:
// the pool stays empty and every new job is answered ASYNC_RESULT_NO_JOBS.
// The bookkeeping of the job states is kept whole for the records that a
// pool may hold.
#pragma once

#include <kovrel/async.h>
#include <kovrel/stack.h>

#include <cstddef>
#include <cstdint>

struct kvrl_async_job_st {
    uint32_t execution_context;  // never created here
    ASYNC_job_fn function;
    void *arguments;  // owned copy of the caller's argument block, or null
    int result;
    uint32_t status;           // ASYNC_JOB_STATE_*
    ASYNC_WAIT_CTX *wait_ctx;  // borrowed
    KVRL_LIB_CTX *library_context;
};

struct kvrl_async_wait_entry {
    const void *key;
    int fd;
    void *user_data;
    ASYNC_WAIT_CTX_cleanup_fn cleanup;
    bool added;    // since the last settle
    bool removed;  // marked, after a settle, until the next one
    kvrl_async_wait_entry *next;
};

struct kvrl_async_wait_ctx_st {
    kvrl_async_wait_entry *entries;  // newest first
    uint32_t added_count;
    uint32_t removed_count;
    ASYNC_callback_fn callback;
    void *callback_arg;
    int status;
};

namespace kvrl::async {

// The task's async context and job pool.
struct Context {
    uint32_t home_context;
    ASYNC_JOB *current_job;
    uint32_t pause_blocks;
};
struct Pool {
    KOVREL_SK *idle_jobs;
    size_t current_size;
    size_t size_limit;  // 0: no limit
};

// The start-up stage (1: nothing to set up) and its clean-up step.
int async_stage_init() noexcept;
void async_stage_cleanup() noexcept;

// The task's async context (slot 4).  Nothing calls it: the async calls
// read the slot themselves.
Context *async_thread_context() noexcept;
// Releases what a task's async layer keeps besides its pool and context:
// nothing here.
void async_local_release() noexcept;
// The routine a job's execution context starts in: runs the current job's
// function, marks it stopping and switches back to the task.  No execution
// context is ever made here, so nothing enters it.
void async_start_func() noexcept;
// Gives a finished or failed job back to the task's pool, without its
// argument copy; "internal error" when the task has no pool.
void async_release_job(ASYNC_JOB *job) noexcept;
// Ends a round of changes: both counts go to 0, entries marked removed are
// unlinked and freed, the others lose their added mark.
void async_wait_ctx_settle(ASYNC_WAIT_CTX *ctx) noexcept;

}  // namespace kvrl::async

// The thread-stop handler: frees the task's pool (with its idle jobs) and
// async context.
extern "C" void async_thread_state_free(void *arg);
