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
#include <kovrel/err.h>
#include <kovrel/platform.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#include <cstddef>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kvrl_test {

struct FailingAllocations {
    std::unordered_set<void *> live;
    // Where each live block was allocated (or last resized).
    std::unordered_map<void *, std::pair<const char *, int>> sites;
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
    g_failing.sites[p] = {file, line};
    return p;
}
inline void *failing_resize(void *p, size_t n, const char *file, int line) {
    if (g_failing.take(file, line)) {
        return nullptr;
    }
    g_failing.live.erase(p);
    g_failing.sites.erase(p);
    void *q = std::realloc(p, n);
    g_failing.live.insert(q);
    g_failing.sites[q] = {file, line};
    return q;
}
inline void failing_release(void *p, const char *, int) {
    g_failing.live.erase(p);
    g_failing.sites.erase(p);
    std::free(p);
}

// Where a block was allocated: the site the library named and (in the
// AddressSanitizer build) the frames of its allocation.
inline std::string site_of(void *p) {
    const auto it = g_failing.sites.find(p);
    std::string out = it != g_failing.sites.end() && it->second.first != nullptr
                          ? std::string(it->second.first) + ":" + std::to_string(it->second.second)
                          : std::string();
#if defined(__SANITIZE_ADDRESS__)
    void *frames[24];
    int thread = 0;
    const size_t n = __asan_get_alloc_stack(p, frames, 24, &thread);
    for (size_t i = 0; i < n; ++i) {
        char line[512];
        __sanitizer_symbolize_pc(frames[i], "%f %L", line, sizeof line);
        const std::string text = line;
        // The allocator's own frames say nothing.
        if (text.find("failing_") != std::string::npos || text.find("malloc") != std::string::npos ||
            text.find("crypto/mem.cpp") != std::string::npos) {
            continue;
        }
        out += "\n    " + text;
        if (text.find("/test/") != std::string::npos) {
            break;
        }
    }
#endif
    return out.empty() ? std::string("?") : out;
}

// The allocation sites of the blocks live now that were not live in
// before, one a line.
inline std::string sites_since(const std::unordered_set<void *> &before) {
    std::string out;
    for (void *p : g_failing.live) {
        if (before.count(p) == 0) {
            out += site_of(p) + "\n";
        }
    }
    return out;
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

// Runs f with no allocation refused, the countdown kept for what follows:
// for checks inside a sweep's op that must not meet the refusal themselves
// (a success checked against the expected result, say).
template <class F>
auto without_refusal(F &&f) {
    struct Keep {
        long fail_at = g_failing.fail_at;
        bool failed = g_failing.failed;
        Keep() { g_failing.fail_at = -1; }
        ~Keep() {
            g_failing.fail_at = fail_at;
            g_failing.failed = failed;
        }
    } keep;
    return f();
}

// Empties the task's error queue and frees the blocks its records keep for
// the next texts (ERR_clear_all keeps them), so that a count of the live
// blocks does not depend on which records held a text.
inline void drop_error_queue() {
    ERR_QUEUE *saved = ERR_queue_create();
    if (saved != nullptr) {
        ERR_queue_save(saved);
        ERR_queue_destroy(saved);
    } else {
        ERR_clear_all();
    }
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
        drop_error_queue();
        const std::unordered_set<void *> before = g_failing.live;
        const size_t baseline = before.size();
        g_failing.arm(n);
        const bool ok = op();
        const bool refused = g_failing.failed;
        const std::string in = g_failing.failed_in;
        g_failing.arm(-1);
        if (!ok) {
            EXPECT_TRUE(refused) << what << ": failed without a refusal, run " << n;
            EXPECT_NE(ERR_peek_oldest_code(), 0u) << what << ": failed without an error, refusal " << n << " at " << in;
        }
        // The queue's records own blocks of their own (their texts): they
        // go before the count.
        drop_error_queue();
        EXPECT_EQ(g_failing.live.size(), baseline)
            << what << ": blocks left behind, refusal " << n << " at " << in << ", allocated at\n"
            << sites_since(before);
        if (!refused || ::testing::Test::HasFatalFailure()) {
            break;
        }
    }
    EXPECT_LT(n, limit) << what << ": every run met a refusal";
    return n;
}

}  // namespace kvrl_test
