// Locks, run-once, task-local keys, locked arithmetic, read-copy-update
// locks and the per-task slot table.
#include "test/support/opener.h"

#include <kovrel/crypto.h>

#include "internal/threads.h"

#include <thread>
#include <vector>

namespace {

using Threads = kvrl_test::OpenerTest;

// Exercises the library's threading layer through one fixture whose opener_ each spawned thread
// installs for itself before it calls the library. The run-once and deferred-callback tests pass
// plain function pointers, so their results travel through the globals declared here and beside
// the later tests. Those globals outlive a test, so a test resets the ones it uses before its
// first call. Contention is checked by counting: threads are joined first, and only then is the
// total compared.
CRYPTO_ONCE_WORD g_outer_once, g_inner_once;  // test state, not library state
int g_outer_runs, g_inner_runs;
void inner_init() { ++g_inner_runs; }
void outer_init() {
    ++g_outer_runs;
    CRYPTO_once_run(&g_inner_once, inner_init);  // the global mutex is held: it must let us in again
}

TEST_F(Threads, RunOnceNestsAndRunsOnce) {
    // A word of 0 means "not run yet", so without this reset a repeated run of the test in one
    // process would skip both steps and count 0.
    g_outer_once = g_inner_once = 0;
    g_outer_runs = g_inner_runs = 0;
    EXPECT_EQ(1, CRYPTO_once_run(&g_outer_once, outer_init));
    EXPECT_EQ(1, CRYPTO_once_run(&g_outer_once, outer_init));
    EXPECT_EQ(1, g_outer_runs);
    EXPECT_EQ(1, g_inner_runs);
    EXPECT_EQ(1u, g_outer_once);
}

int g_failing_runs;
// The step returns nothing, so run-once cannot learn that it failed. The word is set after the
// first call, the second call does no work, and the count stays at 1.
void failing_init() { ++g_failing_runs; }  // reports failure through its own global

TEST_F(Threads, RunOnceWordIsSetEvenWhenTheStepFailed) {
    CRYPTO_ONCE_WORD once = 0;
    g_failing_runs = 0;
    CRYPTO_once_run(&once, failing_init);
    CRYPTO_once_run(&once, failing_init);
    EXPECT_EQ(1, g_failing_runs);
}

TEST_F(Threads, RunOnceUnderContention) {
    // The step passed below must convert to a plain function pointer, so its lambda cannot
    // capture. Static variables are reachable without a capture, but keep their values between
    // runs and are therefore zeroed by hand.
    static CRYPTO_ONCE_WORD once;
    static std::atomic<int> runs;
    once = 0;
    runs = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
        ts.emplace_back([this] {
            kvrl_test::Opener::Install in(opener_);
            CRYPTO_once_run(&once, [] { ++runs; });
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    EXPECT_EQ(1, runs.load());
}

TEST_F(Threads, TaskLocalKeys) {
    CRYPTO_TASK_LOCAL key = nullptr;
    ASSERT_EQ(1, CRYPTO_task_local_create(&key, nullptr));
    EXPECT_EQ(nullptr, CRYPTO_task_local_get(&key));
    // Storing null removes an entry, and with no entry to remove the call reports 0. The same call
    // further down returns 1, because by then a value is stored.
    EXPECT_EQ(0, CRYPTO_task_local_set(&key, nullptr));  // nothing stored yet
    int a = 1, b = 2;
    EXPECT_EQ(1, CRYPTO_task_local_set(&key, &a));
    EXPECT_EQ(1, CRYPTO_task_local_set(&key, &b));  // replaces
    EXPECT_EQ(&b, CRYPTO_task_local_get(&key));
    // Another task sees its own value.
    std::thread t([this, &key, &a] {
        kvrl_test::Opener::Install in(opener_);
        EXPECT_EQ(nullptr, CRYPTO_task_local_get(&key));
        EXPECT_EQ(1, CRYPTO_task_local_set(&key, &a));
        EXPECT_EQ(&a, CRYPTO_task_local_get(&key));
        // The task removes its own entry before it ends. The value stored by the main thread under
        // the same key is untouched, as the read after the join shows.
        EXPECT_EQ(1, CRYPTO_task_local_set(&key, nullptr));
    });
    t.join();
    EXPECT_EQ(&b, CRYPTO_task_local_get(&key));
    EXPECT_EQ(1, CRYPTO_task_local_set(&key, nullptr));  // the last entry frees the table
    EXPECT_EQ(nullptr, CRYPTO_task_local_get(&key));
    EXPECT_EQ(1, CRYPTO_task_local_destroy(&key));
    EXPECT_EQ(nullptr, key);
    // The first destroy set the variable to null, so a second one finds no key and reports 0
    // rather than touching freed memory.
    EXPECT_EQ(0, CRYPTO_task_local_destroy(&key));
    EXPECT_EQ(0, CRYPTO_task_local_set(nullptr, &a));
    EXPECT_EQ(nullptr, CRYPTO_task_local_get(nullptr));
    EXPECT_EQ(1, CRYPTO_task_same(kvrl_current_thread(), kvrl_current_thread()));
}

TEST_F(Threads, LockedArithmetic) {
    CRYPTO_LOCK *lock = CRYPTO_lock_create();
    ASSERT_NE(nullptr, lock);
    int v = 5, r = 0;
    // 5 + (-7) = -2 lands both in the variable and in the separate result.
    EXPECT_EQ(1, CRYPTO_locked_add(&v, -7, &r, lock));
    EXPECT_EQ(-2, v);
    EXPECT_EQ(-2, r);
    // Without a lock the addition is refused outright, so v stays at -2.
    EXPECT_EQ(0, CRYPTO_locked_add(&v, 1, &r, nullptr));
    EXPECT_EQ(-2, v);
    uint64_t w = 0xF0F0F0F0F0F0F0F0ull, wr = 0;
    // The low byte 0xF0 plus 0x10 overflows to 0x00 and carries into the next byte, turning 0xF0F0
    // into 0xF100. The mask in the following step then clears the second and fourth 16-bit groups.
    EXPECT_EQ(1, CRYPTO_locked_add64(&w, 0x10, &wr, lock));
    EXPECT_EQ(0xF0F0F0F0F0F0F100ull, wr);
    EXPECT_EQ(1, CRYPTO_locked_and64(&w, 0xFFFF0000FFFF0000ull, &wr, lock));
    EXPECT_EQ(0xF0F00000F0F00000ull, wr);
    EXPECT_EQ(1, CRYPTO_locked_or64(&w, 0xF, &wr, lock));
    EXPECT_EQ(0xF0F00000F0F0000Full, w);
    EXPECT_EQ(1, CRYPTO_locked_store64(&w, 3, lock));
    EXPECT_EQ(1, CRYPTO_locked_load64(&w, &wr, lock));
    EXPECT_EQ(3u, wr);
    uint32_t u = 0, ur = 1;
    EXPECT_EQ(1, CRYPTO_locked_store(&u, 9, lock));
    EXPECT_EQ(1, CRYPTO_locked_load(&u, &ur, lock));
    EXPECT_EQ(9u, ur);
    int iv = 4, ir = 0;
    EXPECT_EQ(1, CRYPTO_locked_load_int(&iv, &ir, lock));
    EXPECT_EQ(4, ir);
    for (auto fail : {CRYPTO_locked_load64(&w, &wr, nullptr), CRYPTO_locked_store(&u, 1, nullptr),
                      CRYPTO_locked_load(&u, &ur, nullptr), CRYPTO_locked_or64(&w, 1, &wr, nullptr)}) {
        EXPECT_EQ(0, fail);
    }
    int x = 1, y = 2;
    void *place = &x, *expected = &y, *got = nullptr;
    int result = 7;
    // The place holds &x but &y is expected, so nothing is exchanged and expected is rewritten to
    // &x. That makes the next call, with the same arguments, match and store &y.
    EXPECT_EQ(0, CRYPTO_locked_cmp_exch_ptr(&place, &expected, &y, lock, &result));
    EXPECT_EQ(&x, expected);  // the current value comes back
    EXPECT_EQ(0, result);
    EXPECT_EQ(1, CRYPTO_locked_cmp_exch_ptr(&place, &expected, &y, lock, nullptr));
    EXPECT_EQ(&y, place);
    // A return of 0 covers both a mismatch and a missing lock; result tells them apart. It was 0
    // after the mismatch above and becomes 1 here, where no comparison could be made.
    EXPECT_EQ(0, CRYPTO_locked_cmp_exch_ptr(&place, &expected, &x, nullptr, &result));
    EXPECT_EQ(1, result);
    EXPECT_EQ(1, CRYPTO_locked_load_ptr(&got, &place, lock));
    EXPECT_EQ(&y, got);
    CRYPTO_lock_destroy(lock);
}

TEST_F(Threads, LocksExcludeEachOther) {
    CRYPTO_LOCK *lock = CRYPTO_lock_create();
    int counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
        ts.emplace_back([this, lock, &counter] {
            kvrl_test::Opener::Install in(opener_);
            // Four threads adding 1 a thousand times must give exactly 4000; a single lost update
            // would leave the total lower. Each thread has its own r, so only counter is shared.
            for (int k = 0; k < 1000; ++k) {
                int r;
                CRYPTO_locked_add(&counter, 1, &r, lock);
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    EXPECT_EQ(4000, counter);
    // One thread takes the lock shared and then exclusive without leaving in between, so two
    // leaves are needed to balance the two entries.
    EXPECT_EQ(1, CRYPTO_lock_shared(lock));
    EXPECT_EQ(1, CRYPTO_lock_exclusive(lock));  // the holder may take it again
    EXPECT_EQ(1, CRYPTO_lock_leave(lock));
    EXPECT_EQ(1, CRYPTO_lock_leave(lock));
    CRYPTO_lock_destroy(lock);
}

TEST_F(Threads, MutexDestroyClearsTheVariable) {
    kvrl::sys::Mutex *m = kvrl_mutex_create();
    ASSERT_NE(nullptr, m);
    int counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
        ts.emplace_back([this, m, &counter] {
            kvrl_test::Opener::Install in(opener_);
            for (int k = 0; k < 1000; ++k) {
                kvrl_mutex_obtain(m);
                // The increment is an ordinary read, add and write, so the mutex around it is all
                // that keeps updates from being lost.
                ++counter;
                kvrl_mutex_release(m);
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    EXPECT_EQ(4000, counter);
    kvrl_mutex_destroy(&m);
    EXPECT_EQ(nullptr, m);
    kvrl_mutex_destroy(&m);  // a cleared variable is left alone
    EXPECT_EQ(nullptr, m);
}

int g_rcu_order[3], g_rcu_n;
// Appends the number behind arg to the order array, which has three places. The index is not
// checked, so g_rcu_n must be reset before callbacks are queued.
void rcu_cb(void *arg) { g_rcu_order[g_rcu_n++] = *static_cast<int *>(arg); }

TEST_F(Threads, DeferredCallbacksRunNewestFirst) {
    KVRL_RCU_LOCK *lock = kvrl_rcu_lock_create();
    ASSERT_NE(nullptr, lock);
    int one = 1, two = 2, three = 3;
    g_rcu_n = 0;
    kvrl_rcu_defer(lock, kvrl_rcu_cb_new(), rcu_cb, &one);
    kvrl_rcu_defer(lock, kvrl_rcu_cb_new(), rcu_cb, &two);
    // The two deferred callbacks have run by the time this returns. The one queued last ran first,
    // so 2 is at index 0 and 1 at index 1.
    kvrl_rcu_synchronize(lock);
    ASSERT_EQ(2, g_rcu_n);
    EXPECT_EQ(2, g_rcu_order[0]);
    EXPECT_EQ(1, g_rcu_order[1]);
    // Destroying the lock runs nothing that is still pending (the node
    // stays the caller's to free).
    kvrl_rcu_cb *pending = kvrl_rcu_cb_new();
    ASSERT_NE(nullptr, pending);
    kvrl_rcu_defer(lock, pending, rcu_cb, &three);
    kvrl_rcu_lock_destroy(lock);
    EXPECT_EQ(2, g_rcu_n);
    kvrl_rcu_cb_free(pending);
    void *p = &one, *q = &two;
    EXPECT_EQ(&one, kvrl_rcu_read_ptr(&p));
    // The new value is passed by address: p receives what q holds, which is &two, and not the
    // address of q.
    kvrl_rcu_assign_ptr(&p, &q);
    EXPECT_EQ(&two, p);
}

TEST_F(Threads, SlotsPerIndexAndContext) {
    int a = 1, b = 2;
    // The address of b serves only as a context value distinct from KVRL_NO_LIB_CTX; b is not a
    // real context object.
    auto *ctx = reinterpret_cast<KVRL_LIB_CTX *>(&b);
    EXPECT_EQ(nullptr, kvrl_thread_slot_get(10, KVRL_NO_LIB_CTX));
    EXPECT_EQ(0, kvrl_thread_slot_set(10, KVRL_NO_LIB_CTX, &a));
    EXPECT_EQ(0, kvrl_thread_slot_set(-1, KVRL_NO_LIB_CTX, &a));
    EXPECT_EQ(1, kvrl_thread_slot_set(7, KVRL_NO_LIB_CTX, &a));
    EXPECT_EQ(1, kvrl_thread_slot_set(7, ctx, &b));
    EXPECT_EQ(&a, kvrl_thread_slot_get(7, KVRL_NO_LIB_CTX));
    EXPECT_EQ(&b, kvrl_thread_slot_get(7, ctx));
    // Index and context must both match: 7 is filled for this context, but 6 is not.
    EXPECT_EQ(nullptr, kvrl_thread_slot_get(6, ctx));
    std::thread t([this] {
        kvrl_test::Opener::Install in(opener_);
        EXPECT_EQ(nullptr, kvrl_thread_slot_get(7, KVRL_NO_LIB_CTX));
    });
    t.join();
    kvrl_thread_slots_cleanup();
    EXPECT_EQ(nullptr, kvrl_thread_slot_get(7, KVRL_NO_LIB_CTX));
}

TEST_F(Threads, ConditionVariablesDoNotExist) {
    EXPECT_EQ(nullptr, kvrl_condvar_create());
    kvrl_condvar_wait(nullptr, nullptr);  // returns at once
    kvrl_condvar_notify(nullptr);
    EXPECT_EQ(0, kvrl_fork_id());
}

}  // namespace
