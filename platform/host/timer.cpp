/*
 * Serves time, delays, random bytes and zone offsets from the Linux host, with overrides for
 * tests. A port comes first, a request is opened on it, and the request's unit decides whether
 * entropy may be read. Overrides sit in one process-wide state, which timer_system_time,
 * timer_read_entropy and the offset functions check before asking the host. Offsets count minutes
 * west of UTC as positive, so local time is UTC minus the offset.
 */
#include "platform/host/timer.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace hostos {
namespace {

// Eight years with two leap days: 2922 days of 86400 seconds.
constexpr uint64_t kSeconds1970To1978 = 252460800;

struct TimerState {
    std::mutex lock;                      // guards the fixed time (no 64-bit atomics on the target)
    std::atomic<bool> fixed_time{false};  // set under the lock, read first without it
    uint64_t seconds = 0;
    uint32_t micros = 0;
    std::atomic<bool> fixed_tz{false};
    std::atomic<int32_t> tz{0};
    std::atomic<bool> fixed_locale{false};
    std::atomic<int32_t> locale{0};
    std::atomic<bool> available{true};
    std::atomic<testing::entropy_fn> entropy{nullptr};
};

std::atomic<unsigned> g_fork_generation{0};  // the host process's own
std::once_flag g_fork_once;

TimerState &state() {
    static TimerState s;  // the device's own state
    return s;
}

// tm_gmtoff is seconds east of UTC, hence the sign change: 3600 gives -60, and -18000 gives 300.
int32_t offset_minutes_at(time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    return static_cast<int32_t>(-tm.tm_gmtoff / 60);
}

int32_t host_offset_minutes() { return offset_minutes_at(time(nullptr)); }

// The host's offset at now, asked of the host once per minute and task: a
// zone's offset changes on a whole minute, and the system time is read on
// every request of the random generators.
int32_t host_offset_minutes_cached(time_t now) {
    // Starting at -1 forces a lookup on a thread's first call.
    thread_local time_t minute = -1;
    thread_local int32_t offset = 0;
    if (now / 60 != minute) {
        offset = offset_minutes_at(now);
        minute = now / 60;
    }
    return offset;
}

}  // namespace

struct MsgPort {
    int signal;
};

struct TimeRequest {
    MsgPort *port;
    unsigned unit;
};

MsgPort *port_create(int signal) {
    auto *p = static_cast<MsgPort *>(std::malloc(sizeof(MsgPort)));
    if (p != nullptr) {
        p->signal = signal < 0 ? 16 : signal;
    }
    return p;
}

void port_delete(MsgPort *port) { std::free(port); }

// Refuses a null port, units other than 0 and 5, and opens while the device is marked unavailable.
// The request borrows the port; timer_close does not free it.
TimeRequest *timer_open(MsgPort *port, unsigned unit, size_t) {
    if (port == nullptr || !state().available || (unit != 0 && unit != 5)) {
        return nullptr;
    }
    auto *r = static_cast<TimeRequest *>(std::malloc(sizeof(TimeRequest)));
    if (r != nullptr) {
        r->port = port;
        r->unit = unit;
    }
    return r;
}

void timer_close(TimeRequest *req) { std::free(req); }

void timer_system_time(TimeRequest *, uint64_t *seconds, uint32_t *micros) {
    if (state().fixed_time) {
        std::lock_guard<std::mutex> g(state().lock);
        // Checked again because clear_system_time may have run between the first look and taking
        // the lock.
        if (state().fixed_time) {
            *seconds = state().seconds;
            *micros = state().micros;
            return;
        }
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int32_t off = state().fixed_tz ? state().tz.load() : host_offset_minutes_cached(ts.tv_sec);
    // The system clock runs on local time since 1978.
    int64_t local = static_cast<int64_t>(ts.tv_sec) - static_cast<int64_t>(off) * 60;
    *seconds = static_cast<uint64_t>(local - static_cast<int64_t>(kSeconds1970To1978));
    *micros = static_cast<uint32_t>(ts.tv_nsec / 1000);
}

void timer_wait(TimeRequest *, uint64_t seconds, uint32_t micros) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(micros) * 1000;
    // When a signal interrupts the sleep, nanosleep has written the remaining time to ts, so the
    // next pass sleeps just the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

size_t timer_entropy(TimeRequest *req, void *buf, size_t len) {
    if (req == nullptr || req->unit != 5) {
        return 0;
    }
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked, so each pass continues behind what has
    // arrived; an error other than an interruption ends the loop with a short count.
    while (got < len) {
        ssize_t n = getrandom(static_cast<char *>(buf) + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

bool timer_read_entropy(TimeRequest *req, void *buf, size_t len, size_t *actual) {
    *actual = 0;
    if (req == nullptr || req->unit != 5) {
        return false;
    }
    // A test source replaces getrandom but not the unit check above.
    if (testing::entropy_fn fn = state().entropy.load()) {
        return fn(buf, len, actual);
    }
    *actual = timer_entropy(req, buf, len);
    return *actual == len;
}

// The handler runs in the child alone: a parent at 0 stays at 0 while its child reads 1. Forks
// before the first call here go uncounted.
unsigned fork_generation() {
    std::call_once(g_fork_once, [] { pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); }); });
    return g_fork_generation.load();
}

bool timezone_offset(int32_t *minutes) {
    *minutes = state().fixed_tz ? state().tz.load() : host_offset_minutes();
    return true;
}

bool locale_gmt_offset(int32_t *minutes) {
    *minutes = state().fixed_locale ? state().locale.load() : host_offset_minutes();
    return true;
}

namespace testing {
void set_entropy_source(entropy_fn fn) { state().entropy.store(fn); }
void set_system_time(uint64_t seconds, uint32_t micros) {
    std::lock_guard<std::mutex> g(state().lock);
    state().seconds = seconds;
    state().micros = micros;
    state().fixed_time = true;
}
void clear_system_time() {
    std::lock_guard<std::mutex> g(state().lock);
    state().fixed_time = false;
}
void set_timezone_offset(int32_t minutes) {
    // The value goes in before the flag, so a reader that sees the flag set finds an offset
    // already stored.
    state().tz = minutes;
    state().fixed_tz = true;
}
void set_locale_offset(int32_t minutes) {
    state().locale = minutes;
    state().fixed_locale = true;
}
void clear_offsets() {
    state().fixed_tz = false;
    state().fixed_locale = false;
}
// Affects later timer_open calls; requests already open keep working.
void set_timer_available(bool available) { state().available = available; }
}  // namespace testing

}  // namespace hostos
