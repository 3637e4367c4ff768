// RTT statistics of one QUIC connection: the estimator of RFC 9002
// section 5 (latest sample, minimum, smoothed value and its variation).
// The record owns nothing and lives inside its owner.
#pragma once

#include "quic_types.h"

#include "internal/core.h"

struct KVRL_STATM {
    KVRL_TIME_VALUE smoothed_rtt;
    KVRL_TIME_VALUE latest_rtt;
    KVRL_TIME_VALUE min_rtt;  // all ones while no sample has been taken
    KVRL_TIME_VALUE rtt_variance;
    uint8_t have_first_sample;
};

// The copy handed out; the variance comes before the minimum here.
struct KVRL_RTT_INFO {
    KVRL_TIME_VALUE smoothed_rtt;
    KVRL_TIME_VALUE latest_rtt;
    KVRL_TIME_VALUE rtt_variance;
    KVRL_TIME_VALUE min_rtt;
};

// The initial estimate of RFC 9002 section 6.2.2 (333 ms, variation half of
// it), no minimum yet.  Returns 1.
int kvrl_statm_setup(KVRL_STATM *statm);
// Nothing to release; kept for the owner's symmetry.
void kvrl_statm_destroy(KVRL_STATM *statm);
// Folds one sample in.  ack_delay is the peer's reported delay, already
// limited by the caller; override_latest_rtt is the sample, 0 for "use the
// latest again".  The delay is only taken off a sample at least min_rtt +
// ack_delay (RFC 9002 section 5.3).
void kvrl_statm_update_rtt(KVRL_STATM *statm, KVRL_TIME_VALUE ack_delay, KVRL_TIME_VALUE override_latest_rtt);
void kvrl_statm_copy_rtt(const KVRL_STATM *statm, KVRL_RTT_INFO *out);
