/*
 * Kovrel async jobs and wait contexts.
 *
 * A job would run a function on an execution context of its own, so that
 * it can pause (while an engine or a remote key store works) and be
 * resumed.  This platform has no such contexts: no job is ever created,
 * ASYNC_supported answers 0 and ASYNC_start_job answers
 * ASYNC_RESULT_NO_JOBS for every new job.  The wait contexts, through
 * which a job tells its caller what to wait on, work fully.
 */
#ifndef KOVREL_ASYNC_H
#define KOVREL_ASYNC_H

#include <stddef.h>

#include <kovrel/crypto.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_async_job_st ASYNC_JOB;
typedef struct kvrl_async_wait_ctx_st ASYNC_WAIT_CTX;

/* Results of ASYNC_start_job. */
#define ASYNC_RESULT_ERROR 0
#define ASYNC_RESULT_NO_JOBS 1
#define ASYNC_RESULT_PAUSED 2
#define ASYNC_RESULT_FINISHED 3

/* States of a job. */
#define ASYNC_JOB_STATE_RUNNING 0
#define ASYNC_JOB_STATE_PAUSING 1
#define ASYNC_JOB_STATE_PAUSED 2
#define ASYNC_JOB_STATE_STOPPING 3

/* A job's function, given the job's copy of the caller's arguments. */
typedef int (*ASYNC_job_fn)(void *arguments);
/* Run for each descriptor still registered when its wait context is freed
 * (ASYNC_WAIT_CTX_remove_fd hands the descriptor back without it). */
typedef void (*ASYNC_WAIT_CTX_cleanup_fn)(ASYNC_WAIT_CTX *ctx, const void *key, int fd, void *custom_data);
/* The wake-up callback of a wait context. */
typedef int (*ASYNC_callback_fn)(void *arg);
/* Stack allocators of job execution contexts (never used here). */
typedef void *(*ASYNC_stack_alloc_fn)(size_t *num);
typedef void (*ASYNC_stack_free_fn)(void *addr);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/async.h>

#endif
