// The reactor: ticking, and blocking in select until a predicate holds.
#include "quic_reactor.h"

#include <kovrel/crypto.h>

#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/sockets.h"
#include "internal/threads.h"

namespace {

// The largest time value stands for no deadline, so it loses to a real deadline whenever the
// earlier one is chosen.
constexpr KVRL_TIME_VALUE kInfinite = ~KVRL_TIME_VALUE(0);

void clear_handle(BIO_POLL_HANDLE *d) {
    d->kind = BIO_POLL_DESCRIPTOR_TYPE_NONE;
    d->value.custom = nullptr;
}

// Obtains and releases the reactor's mutex when it has one.
void lock(QUIC_REACTOR *rtor) {
    if (rtor->mutex != nullptr) {
        kvrl_mutex_obtain(rtor->mutex);
    }
}
void unlock(QUIC_REACTOR *rtor) {
    if (rtor->mutex != nullptr) {
        kvrl_mutex_release(rtor->mutex);
    }
}

// The socket of a descriptor: -2 for a descriptor that takes no part, -1
// for one that makes the poll fail.
int poll_socket(const BIO_POLL_HANDLE &d) {
    if (d.kind == BIO_POLL_DESCRIPTOR_TYPE_NONE) {
        return -2;
    }
    // select works on fixed-size sets, so a descriptor at or above KVRL_FD_SETSIZE has no bit in
    // them and must be refused rather than set.
    if (d.kind != BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD || d.value.fd < 0 || d.value.fd >= KVRL_FD_SETSIZE) {
        return -1;
    }
    return d.value.fd;
}

// One wait in select for the reactor's wishes, the deadline and the
// notifier.  The mutex is released only around select itself.
int poll_once(QUIC_REACTOR *rtor, int notify_fd) {
    const int rfd = poll_socket(rtor->poll_r);
    const int wfd = poll_socket(rtor->poll_w);
    if (rfd == -1 || wfd == -1) {
        return 0;
    }
    const KVRL_TIME_VALUE deadline = rtor->tick_deadline;
    if (rfd < 0 && wfd < 0 && deadline == kInfinite) {
        return 0;  // nothing could end the wait
    }
    kvrl_fd_set rset, wset, eset;
    kvrl_fd_zero(&rset);
    kvrl_fd_zero(&wset);
    kvrl_fd_zero(&eset);
    int maxfd = -1;
    if (rfd >= 0) {
        if (rtor->net_read_desired) {
            kvrl_fd_set_bit(rfd, &rset);
        }
        // Errors are watched even when reading is not desired, so a failing socket still ends the
        // wait.
        kvrl_fd_set_bit(rfd, &eset);
        maxfd = rfd;
    }
    if (wfd >= 0) {
        if (rtor->net_write_desired) {
            kvrl_fd_set_bit(wfd, &wset);
        }
        kvrl_fd_set_bit(wfd, &eset);
        maxfd = wfd > maxfd ? wfd : maxfd;
    }
    // The notifier lets another thread's tick wake this wait. If its descriptor does not fit the
    // set it is left out, and the wait goes on without it.
    if (notify_fd >= 0 && notify_fd < KVRL_FD_SETSIZE) {
        kvrl_fd_set_bit(notify_fd, &rset);
        kvrl_fd_set_bit(notify_fd, &eset);
        maxfd = notify_fd > maxfd ? notify_fd : maxfd;
    }
    // select overwrites its sets, so each retry after an interrupting signal starts from these
    // copies. The timeout is also worked out anew from the absolute deadline, so repeated signals
    // do not prolong the wait.
    const kvrl_fd_set r0 = rset, w0 = wset, e0 = eset;
    unlock(rtor);
    int r;
    do {
        rset = r0;
        wset = w0;
        eset = e0;
        kvrl_sock_timeval tv{};
        kvrl_sock_timeval *tvp = nullptr;
        if (deadline != kInfinite) {
            uint32_t sec = 0, usec = 0;
            kvrl::quic::reactor_timeout(deadline, kvrl_time_now(), &sec, &usec);
            tv.tv_sec = sec > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sec);
            tv.tv_usec = static_cast<int32_t>(usec);
            tvp = &tv;
        }
        r = bridge_select(maxfd + 1, &rset, &wset, &eset, tvp);
    } while (r < 0 && get_task_errno() == kvrl::errnum::kEINTR);
    lock(rtor);
    return r >= 0 ? 1 : 0;
}

}  // namespace

namespace kvrl::quic {

// Rounds up to whole microseconds, so that the wait does not end just before the deadline and
// cause a tick with nothing due. 1500 ns left gives (1500 + 999) / 1000 = 2 microseconds. A
// deadline already past gives 0, and the guard keeps the addition from overflowing.
void reactor_timeout(KVRL_TIME_VALUE deadline, KVRL_TIME_VALUE now, uint32_t *sec, uint32_t *usec) {
    const KVRL_TIME_VALUE left = deadline > now ? deadline - now : 0;
    const KVRL_TIME_VALUE rounded = left > kInfinite - 999 ? kInfinite : left + 999;
    const uint64_t us = rounded / 1000u;
    const uint64_t s = us / 1000000u;
    *sec = s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
    *usec = static_cast<uint32_t>(us % 1000000u);
}

}  // namespace kvrl::quic

// Folds r into res: a wish in either one is kept, and the earlier deadline wins.
void kvrl_quic_tick_result_merge_into(QUIC_TICK_RESULT *res, const QUIC_TICK_RESULT *r) {
    res->net_read_desired = (res->net_read_desired | r->net_read_desired) != 0 ? 1 : 0;
    res->net_write_desired = (res->net_write_desired | r->net_write_desired) != 0 ? 1 : 0;
    res->notify_other_threads = (res->notify_other_threads | r->notify_other_threads) != 0 ? 1 : 0;
    if (r->tick_deadline < res->tick_deadline) {
        res->tick_deadline = r->tick_deadline;
    }
}

int kvrl_quic_reactor_setup(QUIC_REACTOR *rtor, QUIC_REACTOR_TICK_CB tick_cb, void *tick_cb_arg,
                            kvrl::sys::Mutex *mutex, KVRL_TIME_VALUE initial_tick_deadline, uint64_t flags) {
    *rtor = QUIC_REACTOR{};
    clear_handle(&rtor->poll_r);
    clear_handle(&rtor->poll_w);
    rtor->notifier.rfd = -1;
    rtor->notifier.wfd = -1;
    rtor->tick_cb = tick_cb;
    rtor->tick_cb_arg = tick_cb_arg;
    rtor->mutex = mutex;
    rtor->tick_deadline = initial_tick_deadline;
    if ((flags & QUIC_REACTOR_FLAG_USE_NOTIFIER) == 0) {
        return 1;
    }
    // have_notifier is set only once both the notifier and its condition variable exist. On
    // failure the notifier is released here and the reactor is left without one.
    if (!kvrl_rio_notifier_init(&rtor->notifier)) {
        return 0;
    }
    rtor->notifier_cv = kvrl_condvar_create();
    if (rtor->notifier_cv == nullptr) {
        kvrl_rio_notifier_release(&rtor->notifier);
        return 0;
    }
    rtor->have_notifier = 1;
    return 1;
}

// Clears what it releases, so a second call does nothing. A null reactor is accepted.
void kvrl_quic_reactor_cleanup(QUIC_REACTOR *rtor) {
    if (rtor == nullptr) {
        return;
    }
    if (rtor->have_notifier) {
        kvrl_rio_notifier_release(&rtor->notifier);
        rtor->have_notifier = 0;
    }
    if (rtor->notifier_cv != nullptr) {
        kvrl_condvar_destroy(rtor->notifier_cv);
        rtor->notifier_cv = nullptr;
    }
}

void kvrl_quic_reactor_set_poll_r(QUIC_REACTOR *rtor, const BIO_POLL_HANDLE *r) {
    if (r == nullptr) {
        clear_handle(&rtor->poll_r);
    } else {
        rtor->poll_r = *r;
    }
    // Recomputed on each change, so the cached answer matches the descriptor just stored.
    rtor->can_poll_r = kvrl_quic_reactor_can_support_poll_descriptor(rtor, &rtor->poll_r);
}

void kvrl_quic_reactor_set_poll_w(QUIC_REACTOR *rtor, const BIO_POLL_HANDLE *w) {
    if (w == nullptr) {
        clear_handle(&rtor->poll_w);
    } else {
        rtor->poll_w = *w;
    }
    rtor->can_poll_w = kvrl_quic_reactor_can_support_poll_descriptor(rtor, &rtor->poll_w);
}

const BIO_POLL_HANDLE *kvrl_quic_reactor_get_poll_r(const QUIC_REACTOR *rtor) { return &rtor->poll_r; }
const BIO_POLL_HANDLE *kvrl_quic_reactor_get_poll_w(const QUIC_REACTOR *rtor) { return &rtor->poll_w; }
int kvrl_quic_reactor_can_poll_r(const QUIC_REACTOR *rtor) { return rtor->can_poll_r; }
int kvrl_quic_reactor_can_poll_w(const QUIC_REACTOR *rtor) { return rtor->can_poll_w; }

// Judges the kind alone. Whether the descriptor number fits select is checked later, in
// poll_socket.
int kvrl_quic_reactor_can_support_poll_descriptor(const QUIC_REACTOR *, const BIO_POLL_HANDLE *d) {
    return d != nullptr && d->kind == BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD ? 1 : 0;
}

int kvrl_quic_reactor_net_read_desired(const QUIC_REACTOR *rtor) { return rtor->net_read_desired; }
int kvrl_quic_reactor_net_write_desired(const QUIC_REACTOR *rtor) { return rtor->net_write_desired; }
KVRL_TIME_VALUE kvrl_quic_reactor_get_tick_deadline(const QUIC_REACTOR *rtor) { return rtor->tick_deadline; }

// The notifier stays the reactor's; the result is null when the reactor was set up without one.
RIO_SOCKET_NOTIFIER *kvrl_quic_reactor_get0_notifier(QUIC_REACTOR *rtor) {
    return rtor->have_notifier ? &rtor->notifier : nullptr;
}

// Runs the callback and replaces the stored wishes and deadline with its result. If other threads
// must be told and some are blocked, it wakes them and waits until the last has left its blocking
// section. The caller must hold the mutex and not count as a waiter itself, or the wait would not
// end.
int kvrl_quic_reactor_tick(QUIC_REACTOR *rtor, uint32_t flags) {
    QUIC_TICK_RESULT res{};
    kvrl::call_app(rtor->tick_cb, &res, rtor->tick_cb_arg, flags);
    rtor->tick_deadline = res.tick_deadline;
    rtor->net_read_desired = res.net_read_desired != 0;
    rtor->net_write_desired = res.net_write_desired != 0;
    if (res.notify_other_threads && rtor->have_notifier && rtor->cur_blocking_waiters > 0) {
        // One wake serves the whole group, because the notifier stays readable until the last
        // waiter clears it.
        if (!rtor->signalled_notifier) {
            kvrl_rio_notifier_wake(&rtor->notifier);
            rtor->signalled_notifier = 1;
        }
        while (rtor->signalled_notifier) {
            kvrl_condvar_wait(rtor->notifier_cv, rtor->mutex);
        }
    }
    return 1;
}

// Zero is no later than the current time, so the next wait gets a zero timeout and returns at
// once.
void kvrl_quic_reactor_set_tick_due(QUIC_REACTOR *rtor) { rtor->tick_deadline = 0; }

void kvrl_quic_reactor_enter_blocking_section(QUIC_REACTOR *rtor) { ++rtor->cur_blocking_waiters; }

// Must be called with the mutex held. With three waiters and a wake pending, the first two to
// leave get 1 and the current epoch, and must wait for it to pass; the third clears the notifier,
// advances the epoch and gets 0. epoch is written only when the result is 1.
int kvrl_quic_reactor_leave_blocking_section(QUIC_REACTOR *rtor, uint64_t *epoch) {
    if (rtor->cur_blocking_waiters > 0) {
        --rtor->cur_blocking_waiters;
    }
    if (!rtor->have_notifier || !rtor->signalled_notifier) {
        return 0;
    }
    if (rtor->cur_blocking_waiters == 0) {
        kvrl_rio_notifier_clear(&rtor->notifier);
        rtor->signalled_notifier = 0;
        ++rtor->cur_epoch;
        kvrl_condvar_notify(rtor->notifier_cv);
        return 0;
    }
    *epoch = rtor->cur_epoch;
    return 1;
}

// Takes the mutex itself, so the caller must not hold it. The epoch matters because a new wake may
// be signalled before this thread runs again; the flag alone would then hold it for another round.
void kvrl_quic_reactor_wait_for_notifier(QUIC_REACTOR *rtor, uint64_t epoch) {
    lock(rtor);
    while (rtor->have_notifier && rtor->signalled_notifier && rtor->cur_epoch == epoch) {
        kvrl_condvar_wait(rtor->notifier_cv, rtor->mutex);
    }
    unlock(rtor);
}

// Returns the predicate's first nonzero value, or 0 if waiting is pointless or fails. The mutex
// must be held on entry, since poll_once releases it. The predicate is tested after each tick and
// before each wait, so progress made by the tick is not slept through.
int kvrl_quic_reactor_block_until_pred(QUIC_REACTOR *rtor, QUIC_REACTOR_PRED_CB pred, void *pred_arg, uint32_t flags) {
    const int notify_fd = rtor->have_notifier ? rtor->notifier.rfd : -1;
    for (bool first = true;; first = false) {
        if (!first || (flags & SKIP_FIRST_TICK) == 0) {
            kvrl_quic_reactor_tick(rtor, 0);
        }
        const int res = kvrl::call_app(pred, pred_arg);
        if (res != 0) {
            return res;
        }
        // With no network wish and no deadline, neither I/O nor time could bring progress, so it
        // gives up instead of blocking.
        if (!rtor->net_read_desired && !rtor->net_write_desired && rtor->tick_deadline == kInfinite) {
            return 0;
        }
        kvrl_quic_reactor_enter_blocking_section(rtor);
        const int ok = poll_once(rtor, notify_fd);
        uint64_t epoch = 0;
        if (kvrl_quic_reactor_leave_blocking_section(rtor, &epoch)) {
            // The same wait as in kvrl_quic_reactor_wait_for_notifier, written out because the
            // mutex is already held. Without it this thread could re-enter select while the
            // notifier is still readable and return at once, over and over.
            while (rtor->have_notifier && rtor->signalled_notifier && rtor->cur_epoch == epoch) {
                kvrl_condvar_wait(rtor->notifier_cv, rtor->mutex);
            }
        }
        // Checked only after the blocking section has been left, so a failed poll still lowers the
        // waiter count and a ticking thread is not left waiting.
        if (!ok) {
            return 0;
        }
    }
}
