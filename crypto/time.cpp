// Time, pauses, the fatal stop and small runtime services.
#include <kovrel/crypto.h>
#include <kovrel/stack.h>

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/platform.h"

#include <cstdarg>
#include <cstdio>

extern "C" {

// Nanoseconds since the Unix epoch, built from a clock that counts microseconds, so the result is
// a multiple of 1000. Zero means the clock could not be read, and an error has then been raised.
KVRL_TIME_VALUE kvrl_time_now(void) {
    struct kvrl_timeval tv;
    if (task_gettimeofday(&tv, nullptr) != 0) {
        KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling gettimeofday()");
        return 0;
    }
    // Seconds are widened before the multiplication so that it runs in 64 bits: 2 s and 5 us give
    // 2000005 us, returned as 2000005000.
    return (static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec)) * 1000u;
}

void KVRL_pause_ms(uint64_t millis) {
    // The deadline is kept on a clock that needs no task record, so a task
    // without a timer still gets its pause, through the system's own wait.
    uint64_t now = kvrl::sys::monotonic_ns();
    // Comparing by division first keeps both the product and the sum from wrapping. A pause too
    // long to express gets the largest deadline instead of one already past.
    uint64_t deadline = millis > (UINT64_MAX - now) / 1000000u ? UINT64_MAX : now + millis * 1000000u;
    for (;;) {
        // The wait takes whole seconds and leftover microseconds: 2500 ms becomes 2 and 500000.
        if (!kvrl::sys::task_timer_wait(millis / 1000, static_cast<uint32_t>(millis % 1000) * 1000)) {
            kvrl::sys::sleep_ns(millis > UINT64_MAX / 1000000u ? UINT64_MAX : millis * 1000000u);
        }
        now = kvrl::sys::monotonic_ns();
        if (now >= deadline) {
            return;
        }
        // A wait that ends early is followed by one for the remainder, rounded down to whole
        // milliseconds: 1700000 ns left asks for 1 ms.
        millis = (deadline - now) / 1000000u;
    }
}

void kvrl_internal_error_message(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fatal_error_requester(0, nullptr, buf, nullptr);
}

void kvrl_fatal_internal_error(const char *message, const char *file, int line) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s:%d: Kovrel internal error: %s\n", file, line, message);
    fatal_error_requester(2, nullptr, buf, "Suspend");
    kvrl::sys::suspend_task();
}

const char *kvrl_getenv_checked(const char *name) {
    if (KOVREL_runs_privileged()) {
        return nullptr;
    }
    return kvrl::sys::getenv(name);
}

// A program never runs with more rights than its caller on this platform,
// so environment variables are always read.
int KOVREL_runs_privileged(void) { return 0; }

const void *kvrl_binary_search(const void *key, const void *base, int count, int size,
                               int (*cmp)(const void *, const void *),
                               int (*adapter)(int (*)(const void *, const void *), const void *, const void *),
                               int flags) {
    // The product is formed in 64 bits, so the limit is tested without int overflow.
    if (count <= 0 || size < 1 || static_cast<int64_t>(count) * size > 0x7FFFFFFF) {
        return nullptr;
    }
    const char *b = static_cast<const char *>(base);
    auto compare = [&](int i) {
        const void *e = b + static_cast<size_t>(i) * static_cast<size_t>(size);
        return adapter != nullptr ? kvrl::call_app(adapter, cmp, key, e) : kvrl::call_app(cmp, key, e);
    };
    int lo = 0, hi = count, mid = 0;
    while (lo < hi) {
        mid = lo + (hi - lo) / 2;
        int c = compare(mid);
        if (c < 0) {
            hi = mid;
        } else if (c > 0) {
            lo = mid + 1;
        } else {
            // With bit 2 set, a hit among duplicates steps back to the first of the equal run.
            if (flags & 2) {
                while (mid > 0 && compare(mid - 1) == 0) {
                    --mid;
                }
            }
            return b + static_cast<size_t>(mid) * static_cast<size_t>(size);
        }
    }
    // With bit 1 set, a miss gives the last element probed, which may lie on either side of the
    // key: in 10, 20, 30 both 25 and 35 give 30.
    return (flags & 1) ? b + static_cast<size_t>(mid) * static_cast<size_t>(size) : nullptr;
}

void *kvrl_builtin_compressions(void) { return nullptr; }

void kvrl_compression_list_release(KOVREL_SK *list) {
    KOVREL_sk_release_all(list, [](void *method) { KVRL_FREE(method); });
}

// This platform has no stream files.
void *kvrl_file_open_stub(const char *, const char *) { return nullptr; }

int KOVREL_host_query(void) { return 0; }
void KOVREL_init_noop(void) {}

}  // extern "C"
