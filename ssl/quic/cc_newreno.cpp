// NewReno congestion control.
#include "cc_newreno.h"

#include "quic_types.h"

#include "internal/mem.h"

#include <kovrel/params.h>

#include <cstring>

namespace {

// Tracks the bytes in flight against a congestion window and tells the sender how much more it may
// send. Sent, acknowledged, lost and invalidated bytes all adjust the same in-flight total;
// acknowledgements can grow the window, while losses and ECN marks shrink it. Losses come in
// batches: on_data_lost only notes that a reduction is due, and on_data_lost_finished carries it
// out once, so each batch must end with that call. The send time of a packet, compared with the
// start of the last recovery, decides whether it may change the window at all.
constexpr uint64_t kNoThresh = ~uint64_t(0);
constexpr uint32_t kMinDgram = 1200;           // RFC 9000 section 14.1
constexpr uint64_t kInitialWindowCap = 14720;  // RFC 9002 section 7.2

constexpr const char kKeyMaxDgram[] = "max_dgram_payload_len";
constexpr const char kKeyCwnd[] = "cur_cwnd_size";
constexpr const char kKeyMinCwnd[] = "min_cwnd_size";
constexpr const char kKeyInFlight[] = "bytes_in_flight";
constexpr const char kKeyState[] = "cur_state";

// The handle must come from newreno_create, since the cast checks nothing.
KVRL_CC_NEWRENO *nr(KVRL_CC_DATA *d) { return reinterpret_cast<KVRL_CC_NEWRENO *>(d); }

uint32_t state_letter(const KVRL_CC_NEWRENO *s) {
    if (s->in_recovery) {
        return 'R';
    }
    return s->cong_wnd < s->slow_start_thresh ? 'S' : 'A';
}

// Writes through the bound pointers only, so a bound variable must stay alive until it is unbound
// or the controller is destroyed.
void publish(const KVRL_CC_NEWRENO *s) {
    if (s->diag_max_dgram != nullptr) {
        *s->diag_max_dgram = s->max_dgram_size;
    }
    if (s->diag_cwnd != nullptr) {
        *s->diag_cwnd = s->cong_wnd;
    }
    if (s->diag_min_cwnd != nullptr) {
        *s->diag_min_cwnd = s->min_wnd;
    }
    if (s->diag_in_flight != nullptr) {
        *s->diag_in_flight = s->bytes_in_flight;
    }
    if (s->diag_state != nullptr) {
        *s->diag_state = state_letter(s);
    }
}

void set_dgram_size(KVRL_CC_NEWRENO *s, uint32_t size) {
    const bool smaller = size < s->max_dgram_size;
    s->max_dgram_size = size;
    s->min_wnd = 2 * uint64_t(size);
    // The initial window is ten datagrams, capped at the larger of 14720 and two datagrams. Size
    // 1200 gives 12000, 1500 gives 14720 rather than 15000, and 9000 gives 18000.
    const uint64_t floor = s->min_wnd > kInitialWindowCap ? s->min_wnd : kInitialWindowCap;
    s->init_wnd = 10 * uint64_t(size) < floor ? 10 * uint64_t(size) : floor;
    // Only a shrinking datagram size restarts the window; a larger one leaves the current window
    // alone and moves just the limits.
    if (smaller) {
        s->cong_wnd = s->init_wnd;
    }
}

void newreno_reset(KVRL_CC_DATA *d) {
    KVRL_CC_NEWRENO *s = nr(d);
    s->loss_factor_num = 1;
    s->loss_factor_den = 2;
    s->cong_wnd = s->init_wnd;
    s->bytes_in_flight = 0;
    s->bytes_acked = 0;
    // With the threshold at its maximum the window is in slow start until the first congestion
    // event sets a real one.
    s->slow_start_thresh = kNoThresh;
    // Zero lets a packet with any nonzero send time count as sent after recovery.
    s->recovery_start = 0;
    s->processing_loss = 0;
    s->last_loss_time = 0;
    s->in_recovery = 0;
}

KVRL_CC_DATA *newreno_create(KVRL_CC_NOW_FN now, void *now_arg) {
    auto *s = static_cast<KVRL_CC_NEWRENO *>(KVRL_ZALLOC(sizeof(KVRL_CC_NEWRENO)));
    if (s == nullptr) {
        return nullptr;
    }
    s->now = now;
    s->now_arg = now_arg;
    // The size must be set before the reset, which copies init_wnd into the window.
    set_dgram_size(s, kMinDgram);
    publish(s);
    newreno_reset(reinterpret_cast<KVRL_CC_DATA *>(s));
    return reinterpret_cast<KVRL_CC_DATA *>(s);
}

void newreno_destroy(KVRL_CC_DATA *d) { KVRL_FREE(d); }

int newreno_set_options(KVRL_CC_DATA *d, const KVRL_PARAM *params) {
    KVRL_CC_NEWRENO *s = nr(d);
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, kKeyMaxDgram);
    if (p == nullptr) {
        return 1;
    }
    size_t size;
    // The range check comes before any change, so a rejected size leaves the controller as it was.
    // The upper bound keeps the cast to 32 bits exact.
    if (!KVRL_PARAM_get_size_t(p, &size) || size < kMinDgram || size > UINT32_MAX) {
        return 0;
    }
    set_dgram_size(s, uint32_t(size));
    publish(s);
    return 1;
}

// An entry without a data location binds its output to nothing, which
// leaves that output unbound.
bool is_uint_of(const KVRL_PARAM *p, uint32_t size) {
    return p->data_type == KVRL_PARAM_UNSIGNED_INTEGER && p->data_size == size;
}

int newreno_bind_diag(KVRL_CC_DATA *d, KVRL_PARAM *params) {
    KVRL_CC_NEWRENO *s = nr(d);
    KVRL_PARAM *max_dgram = KVRL_PARAM_find(params, kKeyMaxDgram);
    KVRL_PARAM *cwnd = KVRL_PARAM_find(params, kKeyCwnd);
    KVRL_PARAM *min_cwnd = KVRL_PARAM_find(params, kKeyMinCwnd);
    KVRL_PARAM *in_flight = KVRL_PARAM_find(params, kKeyInFlight);
    KVRL_PARAM *state = KVRL_PARAM_find(params, kKeyState);
    // All entries are checked before the first is bound, so a wrong type or size in one of them
    // binds none.
    if ((max_dgram != nullptr && !is_uint_of(max_dgram, 4)) || (cwnd != nullptr && !is_uint_of(cwnd, 8)) ||
        (min_cwnd != nullptr && !is_uint_of(min_cwnd, 8)) || (in_flight != nullptr && !is_uint_of(in_flight, 8)) ||
        (state != nullptr && !is_uint_of(state, 4))) {
        return 0;
    }
    if (max_dgram != nullptr) {
        s->diag_max_dgram = static_cast<uint32_t *>(max_dgram->data);
    }
    if (cwnd != nullptr) {
        s->diag_cwnd = static_cast<uint64_t *>(cwnd->data);
    }
    if (min_cwnd != nullptr) {
        s->diag_min_cwnd = static_cast<uint64_t *>(min_cwnd->data);
    }
    if (in_flight != nullptr) {
        s->diag_in_flight = static_cast<uint64_t *>(in_flight->data);
    }
    if (state != nullptr) {
        s->diag_state = static_cast<uint32_t *>(state->data);
    }
    publish(s);
    return 1;
}

int newreno_unbind_diag(KVRL_CC_DATA *d, KVRL_PARAM *params) {
    KVRL_CC_NEWRENO *s = nr(d);
    if (KVRL_PARAM_find(params, kKeyMaxDgram) != nullptr) {
        s->diag_max_dgram = nullptr;
    }
    if (KVRL_PARAM_find(params, kKeyCwnd) != nullptr) {
        s->diag_cwnd = nullptr;
    }
    if (KVRL_PARAM_find(params, kKeyMinCwnd) != nullptr) {
        s->diag_min_cwnd = nullptr;
    }
    if (KVRL_PARAM_find(params, kKeyInFlight) != nullptr) {
        s->diag_in_flight = nullptr;
    }
    if (KVRL_PARAM_find(params, kKeyState) != nullptr) {
        s->diag_state = nullptr;
    }
    return 1;
}

uint64_t newreno_get_send_allowance(KVRL_CC_DATA *d) {
    const KVRL_CC_NEWRENO *s = nr(d);
    // The window can drop below what is already in flight, so the difference is clamped to 0
    // instead of wrapping.
    return s->bytes_in_flight < s->cong_wnd ? s->cong_wnd - s->bytes_in_flight : 0;
}

KVRL_TIME_VALUE newreno_get_wakeup_deadline(KVRL_CC_DATA *d) {
    // Zero means sending is possible now. Infinity means that time alone will not help: only an
    // acknowledgement, loss or invalidation frees room.
    return newreno_get_send_allowance(d) > 0 ? 0 : KVRL_TIME_INFINITE;
}

int newreno_on_data_sent(KVRL_CC_DATA *d, uint64_t n) {
    KVRL_CC_NEWRENO *s = nr(d);
    s->bytes_in_flight += n;
    publish(s);
    return 1;
}

int newreno_on_data_invalidated(KVRL_CC_DATA *d, uint64_t n) {
    KVRL_CC_NEWRENO *s = nr(d);
    s->bytes_in_flight -= n;
    publish(s);
    return 1;
}

// RFC 9002 section 7.8: only grow the window when it is what limits us.
bool congestion_limited(const KVRL_CC_NEWRENO *s) {
    if (s->bytes_in_flight >= s->cong_wnd) {
        return true;
    }
    const uint64_t rem = s->cong_wnd - s->bytes_in_flight;
    // Slow start counts as limited once half the window is used: 6000 of 12000 is enough.
    // Otherwise at most three datagrams may be left, 3600 bytes at size 1200.
    if (s->cong_wnd < s->slow_start_thresh && rem <= s->cong_wnd / 2) {
        return true;
    }
    return rem <= 3 * uint64_t(s->max_dgram_size);
}

int newreno_on_data_acked(KVRL_CC_DATA *d, const KVRL_CC_ACK_INFO *info) {
    KVRL_CC_NEWRENO *s = nr(d);
    s->bytes_in_flight -= info->tx_size;
    // Packets sent before or at the start of recovery say nothing about the reduced window, so
    // they do not grow it. One sent later also ends recovery.
    if (congestion_limited(s) && info->tx_time > s->recovery_start) {
        if (s->cong_wnd < s->slow_start_thresh) {
            s->cong_wnd += info->tx_size;
        } else {
            s->bytes_acked += info->tx_size;
            if (s->bytes_acked >= s->cong_wnd) {
                // The surplus carries over to the next round. With a window of 12000 and 12500
                // bytes acknowledged, 500 remain and the window grows by one datagram.
                s->bytes_acked -= s->cong_wnd;
                s->cong_wnd += s->max_dgram_size;
            }
        }
        s->in_recovery = 0;
    }
    publish(s);
    return 1;
}

// RFC 9002 appendix B.6, OnCongestionEvent.
void congestion_event(KVRL_CC_NEWRENO *s, KVRL_TIME_VALUE sent_time) {
    // The window was already cut after this packet was sent, so a second cut for the same round
    // trip is skipped.
    if (sent_time <= s->recovery_start) {
        return;
    }
    s->in_recovery = 1;
    s->recovery_start = s->now(s->now_arg);
    const uint64_t w = s->cong_wnd;
    const uint64_t num = s->loss_factor_num, den = s->loss_factor_den;
    uint64_t thresh;
    if (den == 0) {
        thresh = kNoThresh;
    } else if (num == 0 || w <= ~uint64_t(0) / num) {
        thresh = w * num / den;
    } else {
        // Used when w * num would overflow. Dividing first and adding the remainder's share gives
        // the same floor: 7 at 1/2 is 3 + 1/2, so 3.
        thresh = w / den * num + (w % den) * num / den;
    }
    s->slow_start_thresh = thresh;
    // The window has a floor but the threshold does not. At size 1200, a window of 3000 gives
    // threshold 1500 and window 2400, which is congestion avoidance.
    s->cong_wnd = thresh > s->min_wnd ? thresh : s->min_wnd;
}

int newreno_on_data_lost(KVRL_CC_DATA *d, const KVRL_CC_LOSS_INFO *info) {
    KVRL_CC_NEWRENO *s = nr(d);
    if (info->tx_size > s->bytes_in_flight) {
        return 0;
    }
    s->bytes_in_flight -= info->tx_size;
    // A batch opens only for a packet sent later than any loss handled so far; stragglers from an
    // earlier loss just leave the in-flight total.
    if (!s->processing_loss && info->tx_time > s->last_loss_time) {
        s->processing_loss = 1;
        s->bytes_acked = 0;
    }
    if (info->tx_time > s->last_loss_time) {
        s->last_loss_time = info->tx_time;
    }
    publish(s);
    return 1;
}

int newreno_on_data_lost_finished(KVRL_CC_DATA *d, uint32_t flags) {
    KVRL_CC_NEWRENO *s = nr(d);
    if (s->processing_loss) {
        // The newest send time of the batch decides, so one packet sent after the last recovery
        // began is enough to cut the window.
        congestion_event(s, s->last_loss_time);
        // This must follow congestion_event, whose window it overrides. Clearing the recovery
        // start lets later acknowledgements grow the window at once.
        if (flags & KVRL_CC_LOST_FLAG_PERSISTENT_CONGESTION) {
            s->cong_wnd = s->min_wnd;
            s->recovery_start = 0;
        }
        s->processing_loss = 0;
    }
    publish(s);
    return 1;
}

int newreno_on_ecn(KVRL_CC_DATA *d, const KVRL_CC_ECN_INFO *info) {
    KVRL_CC_NEWRENO *s = nr(d);
    // An ECN mark acts as a complete loss batch by itself, with no bytes leaving flight here; the
    // acknowledgement accounts for those.
    s->bytes_acked = 0;
    s->last_loss_time = info->largest_acked_time;
    congestion_event(s, info->largest_acked_time);
    s->processing_loss = 0;
    publish(s);
    return 1;
}

}  // namespace

const KVRL_CC_METHOD kvrl_cc_newreno_method = {
    newreno_create,
    newreno_destroy,
    newreno_reset,
    newreno_set_options,
    newreno_bind_diag,
    newreno_unbind_diag,
    newreno_get_send_allowance,
    newreno_get_wakeup_deadline,
    newreno_on_data_sent,
    newreno_on_data_acked,
    newreno_on_data_lost,
    newreno_on_data_lost_finished,
    newreno_on_data_invalidated,
    newreno_on_ecn,
};
