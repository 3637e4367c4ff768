// Async jobs: what the calls answer on a platform that cannot run a job,
// the pool sizes, the job states of the records a pool may hold, the
// start-up stage, and the task's async state going with the task.
#include "test/support/opener.h"

#include <kovrel/async.h>
#include <kovrel/err.h>
#include <kovrel/vossik.h>

#include "internal/async.h"

#include <thread>

namespace {

class Async : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override {
        ASYNC_thread_pool_release();
        ERR_clear_all();
    }
};

int never_runs(void *) {
    ADD_FAILURE() << "a job ran";
    return 0;
}

TEST_F(Async, EveryNewJobIsAnsweredNoJobs) {
    EXPECT_EQ(0, ASYNC_supported());
    ASYNC_WAIT_CTX *wait = ASYNC_WAIT_CTX_new();
    int args = 7, ret = -5;
    for (int round = 0; round < 3; ++round) {
        ASYNC_JOB *job = nullptr;
        EXPECT_EQ(ASYNC_RESULT_NO_JOBS, ASYNC_start_job(&job, wait, &ret, never_runs, &args, sizeof args));
        EXPECT_EQ(nullptr, job);
    }
    EXPECT_EQ(-5, ret);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(ASYNC_RESULT_ERROR, ASYNC_start_job(nullptr, wait, &ret, never_runs, nullptr, 0));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASYNC, ERR_R_PASSED_NULL_PARAMETER), ERR_peek_oldest_code());
    // Outside a job there is nothing to pause or block.
    EXPECT_EQ(nullptr, ASYNC_get_current_job());
    EXPECT_EQ(1, ASYNC_pause_job());
    ASYNC_pause_block_enter();
    ASYNC_pause_block_leave();
    EXPECT_EQ(nullptr, ASYNC_job_wait_context(nullptr));
    // No stacks are ever allocated.
    EXPECT_EQ(0, ASYNC_set_stack_allocator([](size_t *) -> void * { return nullptr; }, [](void *) {}));
    ASYNC_stack_alloc_fn alloc_fn = [](size_t *) -> void * { return nullptr; };
    ASYNC_stack_free_fn free_fn = [](void *) {};
    ASYNC_get_stack_allocator(&alloc_fn, &free_fn);
    EXPECT_EQ(nullptr, alloc_fn);
    EXPECT_EQ(nullptr, free_fn);
    ASYNC_get_stack_allocator(nullptr, nullptr);
    ASYNC_WAIT_CTX_free(wait);
}

TEST_F(Async, PoolSizes) {
    // The idle-job stack is made with room for the initial jobs: room that
    // no stack can hold fails as the stack's making does.
    const uint32_t invalid = ERR_PACK(ERR_LIB_ASYNC, ASYNC_R_INVALID_POOL_SIZE);
    const struct {
        size_t max_size, init_size;
        int ok;
        uint32_t newest;  // the last error raised, 0 for none
    } cases[] = {
        {4, 8, 0, invalid},
        {8, 4, 1, 0},
        {0, 0, 1, 0},
        {SIZE_MAX / 2, 0, 1, 0},
        {SIZE_MAX / 2, SIZE_MAX / 2, 0, ERR_PACK(ERR_LIB_ASYNC, ERR_R_CRYPTO_LIB)},
        {SIZE_MAX / 2 + 1, 0, 0, invalid},
        {SIZE_MAX, SIZE_MAX, 0, invalid},
    };
    for (const auto &c : cases) {
        ERR_clear_all();
        EXPECT_EQ(c.ok, ASYNC_init_thread(c.max_size, c.init_size)) << c.max_size << " " << c.init_size;
        EXPECT_EQ(c.newest, ERR_peek_newest_code()) << c.max_size << " " << c.init_size;
    }
    // The pool holds no job: the first start finds none and cannot make one.
    ASSERT_EQ(1, ASYNC_init_thread(8, 4));
    ASYNC_JOB *job = nullptr;
    int ret = 0;
    EXPECT_EQ(ASYNC_RESULT_NO_JOBS, ASYNC_start_job(&job, nullptr, &ret, never_runs, nullptr, 0));
    ASYNC_thread_pool_release();
    ASYNC_thread_pool_release();
    EXPECT_EQ(ASYNC_RESULT_NO_JOBS, ASYNC_start_job(&job, nullptr, &ret, never_runs, nullptr, 0));
}

// A job record as a pool would hold it (none can be made here), in a state.
ASYNC_JOB *job_in(uint32_t status, int result = 0) {
    auto *j = static_cast<ASYNC_JOB *>(KOVREL_zalloc(sizeof(ASYNC_JOB)));
    j->status = status;
    j->result = result;
    return j;
}

// The state machine over such records: a stopped job finishes and goes to
// the pool, from which the next start takes it and fails at the switch
// into it; a pausing job pauses and fails when resumed; any other state is
// an internal error.
TEST_F(Async, JobStatesOfPooledRecords) {
    ASSERT_EQ(1, ASYNC_init_thread(0, 0));
    ASYNC_WAIT_CTX *wait = ASYNC_WAIT_CTX_new();
    ASYNC_JOB *stopped = job_in(ASYNC_JOB_STATE_STOPPING, 42);
    stopped->wait_ctx = wait;
    ASYNC_JOB *job = stopped;
    int ret = 0;
    EXPECT_EQ(ASYNC_RESULT_FINISHED, ASYNC_start_job(&job, nullptr, &ret, never_runs, nullptr, 0));
    EXPECT_EQ(42, ret);
    EXPECT_EQ(nullptr, job);
    EXPECT_EQ(nullptr, ASYNC_job_wait_context(stopped));
    EXPECT_EQ(nullptr, ASYNC_get_current_job());

    int args[4] = {1, 2, 3, 4};
    EXPECT_EQ(ASYNC_RESULT_ERROR, ASYNC_start_job(&job, wait, &ret, never_runs, args, sizeof args));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASYNC, ASYNC_R_FAILED_TO_SWAP_CONTEXT), ERR_peek_oldest_code());
    EXPECT_EQ(nullptr, job);
    EXPECT_EQ(nullptr, stopped->arguments);  // the copy went back with the job
    EXPECT_EQ(nullptr, ASYNC_get_current_job());
    ERR_clear_all();

    ASYNC_JOB *pausing = job_in(ASYNC_JOB_STATE_PAUSING);
    job = pausing;
    EXPECT_EQ(ASYNC_RESULT_PAUSED, ASYNC_start_job(&job, wait, &ret, never_runs, nullptr, 0));
    EXPECT_EQ(pausing, job);
    EXPECT_EQ(static_cast<uint32_t>(ASYNC_JOB_STATE_PAUSED), pausing->status);
    EXPECT_EQ(ASYNC_RESULT_ERROR, ASYNC_start_job(&job, wait, &ret, never_runs, nullptr, 0));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASYNC, ASYNC_R_FAILED_TO_SWAP_CONTEXT), ERR_peek_oldest_code());
    EXPECT_EQ(nullptr, job);
    ERR_clear_all();

    job = job_in(ASYNC_JOB_STATE_RUNNING);
    EXPECT_EQ(ASYNC_RESULT_ERROR, ASYNC_start_job(&job, wait, &ret, never_runs, nullptr, 0));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASYNC, ERR_R_INTERNAL_ERROR), ERR_peek_oldest_code());
    EXPECT_EQ(nullptr, job);
    ASYNC_WAIT_CTX_free(wait);
    // The pool's records are freed with it (TearDown).
}

TEST_F(Async, TheCallsFailWhenTheStartUpStageCannotRun) {
    kvrl_library_close_cleanup();
    ASYNC_JOB *job = nullptr;
    int ret = 0;
    EXPECT_EQ(ASYNC_RESULT_ERROR, ASYNC_start_job(&job, nullptr, &ret, never_runs, nullptr, 0));
    EXPECT_EQ(0, ASYNC_init_thread(1, 0));
    EXPECT_EQ(nullptr, ASYNC_get_current_job());
    ASYNC_pause_block_enter();
    ASYNC_pause_block_leave();
    // The wait contexts need no start-up.
    ASYNC_WAIT_CTX *wait = ASYNC_WAIT_CTX_new();
    EXPECT_NE(nullptr, wait);
    ASYNC_WAIT_CTX_free(wait);
}

// A task's async state goes with the task (LeakSanitizer would see it
// left behind).
TEST_F(Async, TheTasksStateGoesWithTheTask) {
    std::thread other([this] {
        int32_t e = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&e)}, {KVRL_TAG_END, 0}};
        ASSERT_EQ(0u, opener_.iface()->vossik_init_task(opener_.iface(), tags));
        {
            kvrl_test::Session::Install in(opener_);
            ASSERT_EQ(1, ASYNC_init_thread(2, 1));
            ASYNC_JOB *job = nullptr;
            int ret = 0;
            EXPECT_EQ(ASYNC_RESULT_NO_JOBS, ASYNC_start_job(&job, nullptr, &ret, never_runs, nullptr, 0));
            ASSERT_EQ(1, ASYNC_init_thread(3, 0));  // replaces the pool
        }
        opener_.iface()->vossik_cleanup_task(opener_.iface(), nullptr);
    });
    other.join();
}

}  // namespace
