// Flow control.
#include "quic_fc.h"

#include "quic_types.h"
#include "quic_wire.h"

namespace {

// The largest values MAX_DATA / MAX_STREAM_DATA and MAX_STREAMS can carry.
constexpr uint64_t kMaxByteLimit = QUIC_MAX_STREAM_OFFSET - 1;
constexpr uint64_t kMaxStreamLimit = uint64_t(1) << 60;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > ~uint64_t(0) - b ? ~uint64_t(0) : a + b; }

// dt * window / b, or, when the product overflows, (dt / b) * window +
// (dt mod b) * window / b; 0 when that overflows too.
uint64_t time_per_window(uint64_t dt, uint64_t window, uint64_t b) {
    constexpr uint64_t kMax = ~uint64_t(0);
    // Window 0 is tested first, because the overflow test divides by it. The divisor b must not be
    // 0; retire_one calls this for b > 0.
    if (window == 0 || dt <= kMax / window) {
        return dt * window / b;
    }
    // Splitting dt keeps the products small. With dt 7, window 10 and b 3, q is 2 and r is 1,
    // giving 20 + 10 / 3 = 23, the same as 70 / 3.
    const uint64_t q = dt / b, r = dt % b;
    if ((q != 0 && window > kMax / q) || (r != 0 && window > kMax / r)) {
        return 0;
    }
    const uint64_t hi = q * window, lo = r * window / b;
    return hi > kMax - lo ? 0 : hi + lo;
}

// A record with neither the flag nor a parent, such as a connection's, is charged and retired
// through its streams' records, not directly.
bool usable(const QUIC_RXFC *r) { return r->standalone || r->parent != nullptr; }

// Clamps received to the limit, so that limit - received cannot wrap later. With limit 100 and
// received 90, a delta of 15 records the error and leaves received at 100.
void charge(QUIC_RXFC *r, uint64_t delta) {
    const uint64_t credit = r->limit - r->received;
    if (delta > credit) {
        r->error_code = uint8_t(QUIC_ERR_FLOW_CONTROL_ERROR);
        r->received += credit;
    } else {
        r->received += delta;
    }
}

// Retires n on one record and, once enough of the window is used up, starts a new epoch and works
// out a new limit. The floor min_window is applied before max_window, so the maximum wins when the
// two conflict.
void retire_one(QUIC_RXFC *r, uint64_t n, uint64_t min_window, KVRL_TIME_VALUE rtt) {
    const KVRL_TIME_VALUE now = r->now(r->now_arg);
    // An epoch start of 0 means that no epoch is running. The first retirement opens one before
    // its own amount is added, so that amount counts towards the measured rate.
    if (r->epoch_start == 0) {
        r->epoch_start = now;
        r->epoch_retired = r->retired;
    }
    r->retired += n;
    // Three quarters of the window, without forming window * 3, which could overflow. A window of
    // 10 gives 6 + 1 = 7.
    const uint64_t threshold = r->window / 4 * 3 + (r->window % 4) * 3 / 4;
    // Once the final size is known, more credit is of no use, though the amount above is still
    // retired. Otherwise, with window and limit both 100, nothing moves until 25 are retired and
    // 75 remain.
    if (r->is_fin || r->limit - r->retired > threshold) {
        return;
    }
    uint64_t window = r->window;
    const uint64_t b = r->retired - r->epoch_retired;
    if (b > 0) {
        // A clock that stood still or went back counts as no elapsed time; the plain difference
        // would wrap to a huge one.
        const uint64_t dt = now > r->epoch_start ? now - r->epoch_start : 0;
        const uint64_t t_window = time_per_window(dt, r->window, b);
        // Compares the time a whole window would take at the measured rate with four round trips.
        // If 50 of a window of 100 went in 30 time units, the whole takes 60; with an rtt of 20
        // that is below 80, so the window doubles to 200.
        if (t_window < kvrl_time_mul(rtt, 4)) {
            window = kvrl_time_mul(window, 2);
        }
    }
    if (window < min_window) {
        window = min_window;
    }
    if (window > r->max_window) {
        window = r->max_window;
    }
    r->window = window;
    r->epoch_start = now;
    r->epoch_retired = r->retired;
    // The sum can pass what a frame carries, or wrap: cap it, or the new
    // limit could never be sent.
    const uint64_t cap = r->standalone ? kMaxStreamLimit : kMaxByteLimit;
    uint64_t limit = sat_add(r->retired, r->window);
    if (limit > cap) {
        limit = cap;
    }
    // The maximum window may have been lowered since the last grant, which can make the sum
    // smaller than the limit already given. Granted credit is not taken back, and the change flag
    // marks a real rise.
    if (limit > r->limit) {
        r->limit = limit;
        r->limit_changed = 1;
    }
}

}  // namespace

int kvrl_quic_txfc_setup(QUIC_TXFC *txfc, QUIC_TXFC *parent) {
    if (parent != nullptr && parent->parent != nullptr) {
        return 0;
    }
    *txfc = QUIC_TXFC{};
    txfc->parent = parent;
    return 1;
}

QUIC_TXFC *kvrl_quic_txfc_parent(QUIC_TXFC *txfc) { return txfc->parent; }

int quic_txfc_raise_limit(QUIC_TXFC *txfc, uint64_t limit) {
    if (limit <= txfc->limit) {
        return 0;
    }
    txfc->limit = limit;
    return 1;
}

uint64_t kvrl_quic_txfc_credit_local(QUIC_TXFC *txfc, uint64_t consumed_extra) {
    const uint64_t used = sat_add(txfc->consumed, consumed_extra);
    return used < txfc->limit ? txfc->limit - used : 0;
}

uint64_t kvrl_quic_txfc_credit(QUIC_TXFC *txfc, uint64_t consumed_extra) {
    uint64_t credit = kvrl_quic_txfc_credit_local(txfc, 0);
    if (txfc->parent != nullptr) {
        const uint64_t p = kvrl_quic_txfc_credit_local(txfc->parent, consumed_extra);
        if (p < credit) {
            credit = p;
        }
    }
    return credit;
}

int kvrl_quic_txfc_consume_local(QUIC_TXFC *txfc, uint64_t n) {
    // The subtraction relies on consumed <= limit, which the clamp below and limits that do not go
    // down preserve.
    const uint64_t credit = txfc->limit - txfc->consumed;
    int ok = 1;
    if (n > credit) {
        ok = 0;
        n = credit;
    }
    // Set by the call that uses up the last credit. At limit 100 and consumed 90, an n of 15 is
    // cut to 10, sets the flag and returns 0; another call with no credit left does not set it
    // again.
    if (n > 0 && n == credit) {
        txfc->became_blocked = 1;
    }
    txfc->consumed += n;
    return ok;
}

int kvrl_quic_txfc_consume(QUIC_TXFC *txfc, uint64_t n) {
    int ok = kvrl_quic_txfc_consume_local(txfc, n);
    // The parent is charged the full n even when the own record fell short, and each record clamps
    // to its own credit.
    if (txfc->parent != nullptr && !kvrl_quic_txfc_consume_local(txfc->parent, n)) {
        ok = 0;
    }
    return ok;
}

int kvrl_quic_txfc_became_blocked(QUIC_TXFC *txfc, int clear) {
    const int r = txfc->became_blocked;
    if (clear) {
        txfc->became_blocked = 0;
    }
    return r;
}

uint64_t kvrl_quic_txfc_limit(QUIC_TXFC *txfc) { return txfc->limit; }
uint64_t kvrl_quic_txfc_consumed(QUIC_TXFC *txfc) { return txfc->consumed; }

int kvrl_quic_rxfc_setup(QUIC_RXFC *rxfc, QUIC_RXFC *parent, uint64_t initial_window, uint64_t max_window,
                         QUIC_FC_NOW_FN now, void *now_arg) {
    if (parent != nullptr && parent->parent != nullptr) {
        return 0;
    }
    *rxfc = QUIC_RXFC{};
    rxfc->limit = initial_window;
    rxfc->window = initial_window;
    rxfc->max_window = max_window;
    rxfc->now = now;
    rxfc->now_arg = now_arg;
    rxfc->parent = parent;
    return 1;
}

int kvrl_quic_rxfc_setup_standalone(QUIC_RXFC *rxfc, uint64_t initial_window, QUIC_FC_NOW_FN now, void *now_arg) {
    // The initial window also serves as the maximum, so doubling has no effect until
    // kvrl_quic_rxfc_set_max_window raises it.
    kvrl_quic_rxfc_setup(rxfc, nullptr, initial_window, initial_window, now, now_arg);
    rxfc->standalone = 1;
    return 1;
}

void kvrl_quic_rxfc_set_max_window(QUIC_RXFC *rxfc, uint32_t max_window) { rxfc->max_window = max_window; }

int kvrl_quic_rxfc_on_frame(QUIC_RXFC *rxfc, uint64_t end_offset, int is_fin) {
    if (!usable(rxfc)) {
        return 0;
    }
    // RFC 9000 section 4.5: the final size never changes, and no data lies
    // beyond it.
    if (rxfc->is_fin && ((is_fin && end_offset != rxfc->highest) || end_offset > rxfc->highest)) {
        rxfc->error_code = uint8_t(QUIC_ERR_FINAL_SIZE_ERROR);
        return 1;
    }
    if (is_fin) {
        rxfc->is_fin = 1;
    }
    // Bytes are charged when they extend the highest offset, so repeated or overlapping frames
    // cost nothing. With highest 100, a frame ending at 140 charges 40 here and 40 to the parent.
    if (end_offset > rxfc->highest) {
        const uint64_t delta = end_offset - rxfc->highest;
        rxfc->highest = end_offset;
        charge(rxfc, delta);
        if (rxfc->parent != nullptr) {
            charge(rxfc->parent, delta);
        }
    } else if (end_offset < rxfc->highest && is_fin) {
        rxfc->error_code = uint8_t(QUIC_ERR_FINAL_SIZE_ERROR);
    }
    return 1;
}

int kvrl_quic_rxfc_retire(QUIC_RXFC *rxfc, uint64_t num_bytes, KVRL_TIME_VALUE rtt) {
    if (!usable(rxfc)) {
        return 0;
    }
    if (num_bytes == 0) {
        return 1;
    }
    // The second comparison catches a sum that wrapped. With 50 retired and 80 received, 30 more
    // is accepted and 31 is refused before either record changes.
    if (rxfc->retired + num_bytes > rxfc->received || rxfc->retired + num_bytes < rxfc->retired) {
        return 0;
    }
    retire_one(rxfc, num_bytes, 0, rtt);
    if (!rxfc->standalone && rxfc->parent != nullptr) {
        // The stream's window, possibly just doubled, is the floor for the connection's, so one
        // fast stream is not held back by a smaller connection window unless the connection's
        // maximum demands it.
        retire_one(rxfc->parent, num_bytes, rxfc->window, rtt);
    }
    return 1;
}

uint64_t kvrl_quic_rxfc_credit(QUIC_RXFC *rxfc) { return rxfc->limit - rxfc->received; }
uint64_t kvrl_quic_rxfc_limit(QUIC_RXFC *rxfc) { return rxfc->limit; }
uint64_t kvrl_quic_rxfc_received(QUIC_RXFC *rxfc) { return rxfc->received; }
uint64_t kvrl_quic_rxfc_retired(QUIC_RXFC *rxfc) { return rxfc->retired; }

int kvrl_quic_rxfc_limit_changed(QUIC_RXFC *rxfc, int clear) {
    const int r = rxfc->limit_changed;
    if (clear) {
        rxfc->limit_changed = 0;
    }
    return r;
}

int kvrl_quic_rxfc_error(QUIC_RXFC *rxfc, int clear) {
    int r = rxfc->error_code;
    if (r == 0 && rxfc->parent != nullptr) {
        r = rxfc->parent->error_code;
    }
    if (clear) {
        rxfc->error_code = 0;
        if (rxfc->parent != nullptr) {
            rxfc->parent->error_code = 0;
        }
    }
    return r;
}

int kvrl_quic_rxfc_final_size(const QUIC_RXFC *rxfc, uint64_t *final_size) {
    if (!rxfc->is_fin) {
        return 0;
    }
    if (final_size != nullptr) {
        *final_size = rxfc->highest;
    }
    return 1;
}

QUIC_RXFC *kvrl_quic_rxfc_parent(QUIC_RXFC *rxfc) { return rxfc->parent; }
