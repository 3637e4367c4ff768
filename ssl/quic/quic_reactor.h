// The reactor: the event loop under a QUIC engine.  It calls the engine's
// tick, remembers what the last tick asked for (to read, to write, a
// deadline) and, for blocking calls, waits in select on the network
// descriptors until a caller's predicate holds.  Every call is made with
// the engine mutex held; the reactor releases it only around select.
#pragma once

#include "../rio/rio_notifier.h"
#include "quic_reactor_wait_ctx.h"

#include <kovrel/bio.h>

#include "internal/core.h"
#include "internal/platform.h"

#include <cstdint>

// What every tick reports: the next deadline (all ones for none) and three
// wishes, each 0 or 1.
struct QUIC_TICK_RESULT {
    KVRL_TIME_VALUE tick_deadline;
    uint8_t net_read_desired;
    uint8_t net_write_desired;
    uint8_t notify_other_threads;
};

// Merges r into res: wishes or-ed, the earlier deadline kept.
void kvrl_quic_tick_result_merge_into(QUIC_TICK_RESULT *res, const QUIC_TICK_RESULT *r);

// Tick flags: a channel-only tick leaves the TLS handshake alone.
constexpr uint32_t QUIC_REACTOR_TICK_FLAG_CHANNEL_ONLY = 1;
// Block flags: the first pass does not tick.
constexpr uint32_t SKIP_FIRST_TICK = 1;
// Reactor flags: ask for a notifier (blocking from several threads).
constexpr uint64_t QUIC_REACTOR_FLAG_USE_NOTIFIER = 1;

typedef void (*QUIC_REACTOR_TICK_CB)(QUIC_TICK_RESULT *res, void *arg, uint32_t flags);
typedef int (*QUIC_REACTOR_PRED_CB)(void *arg);

struct QUIC_REACTOR {
    BIO_POLL_HANDLE poll_r;
    BIO_POLL_HANDLE poll_w;
    KVRL_TIME_VALUE tick_deadline;
    QUIC_REACTOR_TICK_CB tick_cb;
    void *tick_cb_arg;
    kvrl::sys::Mutex *mutex;  // borrowed; may be null
    RIO_SOCKET_NOTIFIER notifier;
    void *notifier_cv;
    size_t cur_blocking_waiters;
    unsigned net_read_desired : 1;
    unsigned net_write_desired : 1;
    unsigned can_poll_r : 1;
    unsigned can_poll_w : 1;
    unsigned have_notifier : 1;
    unsigned signalled_notifier : 1;
    uint64_t cur_epoch;
};

// 1, or 0 when a notifier was asked for and cannot be had (on this
// platform never: it has no condition variables).
int kvrl_quic_reactor_setup(QUIC_REACTOR *rtor, QUIC_REACTOR_TICK_CB tick_cb, void *tick_cb_arg,
                            kvrl::sys::Mutex *mutex, KVRL_TIME_VALUE initial_tick_deadline, uint64_t flags);
// Null accepted.
void kvrl_quic_reactor_cleanup(QUIC_REACTOR *rtor);

// Copies the descriptor (null: none); only a socket descriptor can be polled.
void kvrl_quic_reactor_set_poll_r(QUIC_REACTOR *rtor, const BIO_POLL_HANDLE *r);
void kvrl_quic_reactor_set_poll_w(QUIC_REACTOR *rtor, const BIO_POLL_HANDLE *w);
const BIO_POLL_HANDLE *kvrl_quic_reactor_get_poll_r(const QUIC_REACTOR *rtor);
const BIO_POLL_HANDLE *kvrl_quic_reactor_get_poll_w(const QUIC_REACTOR *rtor);
int kvrl_quic_reactor_can_poll_r(const QUIC_REACTOR *rtor);
int kvrl_quic_reactor_can_poll_w(const QUIC_REACTOR *rtor);
int kvrl_quic_reactor_can_support_poll_descriptor(const QUIC_REACTOR *rtor, const BIO_POLL_HANDLE *d);
int kvrl_quic_reactor_net_read_desired(const QUIC_REACTOR *rtor);
int kvrl_quic_reactor_net_write_desired(const QUIC_REACTOR *rtor);
KVRL_TIME_VALUE kvrl_quic_reactor_get_tick_deadline(const QUIC_REACTOR *rtor);
// The notifier, or null without one.
RIO_SOCKET_NOTIFIER *kvrl_quic_reactor_get0_notifier(QUIC_REACTOR *rtor);

// Ticks once and stores the answer.  Returns 1.
int kvrl_quic_reactor_tick(QUIC_REACTOR *rtor, uint32_t flags);
// Work was queued outside a tick, which the last tick's answer does not
// know of: the next tick is due at once.  A wait that starts now ends at
// once and ticks, and the event timeout reads zero; the next tick sets
// the deadline again.
void kvrl_quic_reactor_set_tick_due(QUIC_REACTOR *rtor);

// Ticks and waits until pred answers non-zero (that answer is returned).
// 0 when nothing could change (no wish and no deadline), or the poll
// failed: a descriptor that is no socket, a socket of -1 or of 256 or
// more, nothing to wait on, a failed select.
int kvrl_quic_reactor_block_until_pred(QUIC_REACTOR *rtor, QUIC_REACTOR_PRED_CB pred, void *pred_arg, uint32_t flags);

void kvrl_quic_reactor_enter_blocking_section(QUIC_REACTOR *rtor);
// 1 when the caller must still wait for the other waiters (on *epoch).
int kvrl_quic_reactor_leave_blocking_section(QUIC_REACTOR *rtor, uint64_t *epoch);
void kvrl_quic_reactor_wait_for_notifier(QUIC_REACTOR *rtor, uint64_t epoch);

namespace kvrl::quic {
// The select timeout for a deadline at `now`: the time left (0 once
// passed) rounded up to whole microseconds.
void reactor_timeout(KVRL_TIME_VALUE deadline, KVRL_TIME_VALUE now, uint32_t *sec, uint32_t *usec);
}  // namespace kvrl::quic
