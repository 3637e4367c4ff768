// Test support: allocator hooks that fail one chosen allocation and keep
// the blocks they gave out, to walk every allocation of a path and see
// what each failure reports and leaves behind.  Install them first thing
// in an opener of the test's own
// (CRYPTO_mem_set_hooks(kvrl_test::failing_alloc, kvrl_test::failing_resize,
// kvrl_test::failing_release)); then set g_failing.fail_at to n to fail the
// n-th allocation (or resize) from then on, -1 to fail none.
#pragma once

#include "test/support/opener.h"

#include <kovrel/crypto.h>
#include <kovrel/platform.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <unordered_set>

namespace kvrl_test {

struct FailingAllocations {
    std::unordered_set<void *> live;
    long fail_at = -1;    // counts down; the allocation that finds 0 fails
    bool failed = false;  // an allocation was failed since fail_at was set
    // Where the failed allocation was asked for (as its caller named it).
    std::string failed_in;
    void arm(long n) {
        fail_at = n;
        failed = false;
        failed_in.clear();
    }
    bool take(const char *file = nullptr, int line = 0) {
        if (fail_at >= 0 && fail_at-- == 0) {
            failed = true;
            failed_in = std::string(file != nullptr ? file : "?") + ":" + std::to_string(line);
            return true;
        }
        return false;
    }
};
inline FailingAllocations g_failing;

inline void *failing_alloc(size_t n, const char *file, int line) {
    if (g_failing.take(file, line)) {
        return nullptr;
    }
    void *p = std::malloc(n);
    g_failing.live.insert(p);
    return p;
}
inline void *failing_resize(void *p, size_t n, const char *file, int line) {
    if (g_failing.take(file, line)) {
        return nullptr;
    }
    g_failing.live.erase(p);
    void *q = std::realloc(p, n);
    g_failing.live.insert(q);
    return q;
}
inline void failing_release(void *p, const char *, int) {
    g_failing.live.erase(p);
    std::free(p);
}

// Runs body in o (an opener made without a task, Opener(false)) with the
// hooks above installed, then its task set up (the hooks must come first);
// the task is cleaned up after body, whatever it asserted.
template <class F>
void run_with_failing_hooks(Opener &o, F &&body) {
    o.run([&o, &body] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(failing_alloc, failing_resize, failing_release));
        const kvrl_tag_item none[] = {{KVRL_TAG_END, 0}};
        ASSERT_EQ(0, o.iface()->vossik_init_task(o.iface(), none));
        struct CleanUp {
            Opener &o;
            ~CleanUp() { o.iface()->vossik_cleanup_task(o.iface(), nullptr); }
        } clean_up{o};
        body();
    });
}

// Empties the calling task's error queue together with the text blocks
// its records keep for reuse, so that the blocks an operation leaves can
// be counted whatever it raised.
inline void drop_error_records() {
    ERR_QUEUE *q = ERR_queue_create();
    ERR_queue_save(q);
    ERR_queue_destroy(q);
    ERR_clear_all();
}

// One operation under every refusal in turn: op() is run with its n-th
// allocation refused, for n = 0, 1, ... until a run meets no refusal (or
// limit runs).  op makes and frees everything it uses and answers whether
// the operation succeeded; it may check its results itself (a success must
// be the same success as without the refusal).  Each run must succeed, or
// fail with an error on the queue; the blocks still live after a run must
// be those live before it (op may warm the library's caches once before
// the sweep, so that a run adds nothing to them).  what names the operation
// in the failures.  Answers the number of runs.
template <class Op>
long sweep_refusals(const std::string &what, Op &&op, long limit = 20000) {
    long n = 0;
    for (; n < limit; ++n) {
        drop_error_records();
        const size_t baseline = g_failing.live.size();
        g_failing.arm(n);
        const bool ok = op();
        const bool refused = g_failing.failed;
        const std::string in = g_failing.failed_in;
        g_failing.arm(-1);
        if (!ok) {
            EXPECT_TRUE(refused) << what << ": failed without a refusal, run " << n;
            EXPECT_NE(ERR_peek_oldest_code(), 0u) << what << ": failed without an error, refusal " << n << " at " << in;
        }
        drop_error_records();  // the queued records are blocks too
        EXPECT_EQ(g_failing.live.size(), baseline) << what << ": blocks left behind, refusal " << n << " at " << in;
        if (!refused || ::testing::Test::HasFatalFailure()) {
            break;
        }
    }
    EXPECT_LT(n, limit) << what << ": every run met a refusal";
    return n;
}

}  // namespace kvrl_test
