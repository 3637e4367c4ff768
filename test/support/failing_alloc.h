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
#include <unordered_set>

namespace kvrl_test {

struct FailingAllocations {
    std::unordered_set<void *> live;
    long fail_at = -1;    // counts down; the allocation that finds 0 fails
    bool failed = false;  // an allocation was failed since fail_at was set
    void arm(long n) {
        fail_at = n;
        failed = false;
    }
    bool take() {
        if (fail_at >= 0 && fail_at-- == 0) {
            failed = true;
            return true;
        }
        return false;
    }
};
inline FailingAllocations g_failing;

inline void *failing_alloc(size_t n, const char *, int) {
    if (g_failing.take()) {
        return nullptr;
    }
    void *p = std::malloc(n);
    g_failing.live.insert(p);
    return p;
}
inline void *failing_resize(void *p, size_t n, const char *, int) {
    if (g_failing.take()) {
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

}  // namespace kvrl_test
