// RTT statistics (RFC 9002 section 5).
#include "quic_statm.h"

int kvrl_statm_setup(KVRL_STATM *statm) {
    statm->smoothed_rtt = 333 * KVRL_TIME_MS;
    statm->latest_rtt = 0;
    statm->min_rtt = KVRL_TIME_INFINITE;
    statm->rtt_variance = statm->smoothed_rtt / 2;
    statm->have_first_sample = 0;
    return 1;
}

void kvrl_statm_destroy(KVRL_STATM *) {}

void kvrl_statm_update_rtt(KVRL_STATM *statm, KVRL_TIME_VALUE ack_delay, KVRL_TIME_VALUE override_latest_rtt) {
    KVRL_TIME_VALUE sample = statm->latest_rtt;
    if (override_latest_rtt != 0) {
        sample = override_latest_rtt;
        statm->latest_rtt = sample;
    }
    if (statm->have_first_sample == 0) {
        statm->min_rtt = sample;
        statm->smoothed_rtt = sample;
        statm->rtt_variance = sample >> 1;
        statm->have_first_sample = 1;
        return;
    }
    if (sample < statm->min_rtt) {
        statm->min_rtt = sample;
    }
    // The delay may only be taken off when what is left is still a
    // plausible RTT, no less than the minimum.
    KVRL_TIME_VALUE adjusted = sample;
    if (sample >= kvrl_time_add(statm->min_rtt, ack_delay)) {
        adjusted = kvrl_time_sub(sample, ack_delay);
    }
    const KVRL_TIME_VALUE dev =
        statm->smoothed_rtt > adjusted ? statm->smoothed_rtt - adjusted : adjusted - statm->smoothed_rtt;
    // The variation is taken against the smoothed value before this sample.
    statm->rtt_variance = kvrl_time_add(kvrl_time_mul(statm->rtt_variance, 3), dev) >> 2;
    statm->smoothed_rtt = kvrl_time_add(kvrl_time_mul(statm->smoothed_rtt, 7), adjusted) >> 3;
}

void kvrl_statm_copy_rtt(const KVRL_STATM *statm, KVRL_RTT_INFO *out) {
    out->smoothed_rtt = statm->smoothed_rtt;
    out->latest_rtt = statm->latest_rtt;
    out->rtt_variance = statm->rtt_variance;
    out->min_rtt = statm->min_rtt;
}
