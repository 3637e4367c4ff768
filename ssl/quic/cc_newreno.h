// NewReno congestion control (RFC 9002 section 7 and appendix B), reached
// through its operation table.  The controller can publish its state into
// variables the caller binds ("diagnostics") after every change.
#pragma once

#include "quic_cc.h"

extern const KVRL_CC_METHOD kvrl_cc_newreno_method;

// The state, read by tests and diagnostics; only the table's operations
// change it.
struct KVRL_CC_NEWRENO {
    KVRL_CC_NOW_FN now;
    void *now_arg;
    uint64_t init_wnd;
    uint64_t min_wnd;
    uint32_t loss_factor_num;
    uint32_t loss_factor_den;
    uint32_t max_dgram_size;
    uint64_t bytes_in_flight;
    uint64_t cong_wnd;
    uint64_t slow_start_thresh;  // all ones: none yet
    uint64_t bytes_acked;
    KVRL_TIME_VALUE recovery_start;
    uint8_t processing_loss;
    KVRL_TIME_VALUE last_loss_time;
    uint8_t in_recovery;
    uint32_t *diag_max_dgram;
    uint64_t *diag_cwnd;
    uint64_t *diag_min_cwnd;
    uint64_t *diag_in_flight;
    uint32_t *diag_state;
};
