// RTT statistics: the estimator of RFC 9002 section 5 step by step.
#include "ssl/quic/quic_statm.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t ms(uint64_t n) { return n * KVRL_TIME_MS; }
constexpr uint64_t kAll = ~uint64_t(0);

KVRL_RTT_INFO info_of(const KVRL_STATM &s) {
    KVRL_RTT_INFO i;
    kvrl_statm_copy_rtt(&s, &i);
    return i;
}

TEST(QuicStatm, FreshRecordHasTheInitialEstimate) {
    KVRL_STATM s;
    ASSERT_EQ(kvrl_statm_setup(&s), 1);
    const KVRL_RTT_INFO i = info_of(s);
    EXPECT_EQ(i.smoothed_rtt, ms(333));
    EXPECT_EQ(i.rtt_variance, 166500000u);
    EXPECT_EQ(i.latest_rtt, 0u);
    EXPECT_EQ(i.min_rtt, kAll);
    kvrl_statm_destroy(&s);
}

TEST(QuicStatm, FirstSampleSetsEverythingWhateverTheDelay) {
    KVRL_STATM s;
    kvrl_statm_setup(&s);
    kvrl_statm_update_rtt(&s, ms(100), ms(40));
    const KVRL_RTT_INFO i = info_of(s);
    EXPECT_EQ(i.smoothed_rtt, ms(40));
    EXPECT_EQ(i.min_rtt, ms(40));
    EXPECT_EQ(i.latest_rtt, ms(40));
    EXPECT_EQ(i.rtt_variance, ms(20));

    // A zero first sample with no latest one still counts as the first.
    KVRL_STATM z;
    kvrl_statm_setup(&z);
    kvrl_statm_update_rtt(&z, 0, 0);
    EXPECT_EQ(z.have_first_sample, 1);
    EXPECT_EQ(z.smoothed_rtt, 0u);
    EXPECT_EQ(z.min_rtt, 0u);
    EXPECT_EQ(z.rtt_variance, 0u);
}

// With min_rtt 10 ms and a 30 ms sample, the delay is only taken off when
// the rest stays at or above the minimum.
TEST(QuicStatm, AckDelayAdjustmentOnlyAboveMinPlusDelay) {
    struct Case {
        uint64_t ack_delay, adjusted;
    };
    const Case cases[] = {{ms(25), ms(30)}, {ms(15), ms(15)}, {ms(20), ms(10)}, {0, ms(30)}};
    for (const Case &c : cases) {
        KVRL_STATM s;
        kvrl_statm_setup(&s);
        kvrl_statm_update_rtt(&s, 0, ms(10));  // min = smoothed = 10, variance 5
        kvrl_statm_update_rtt(&s, c.ack_delay, ms(30));
        const uint64_t dev = c.adjusted > ms(10) ? c.adjusted - ms(10) : ms(10) - c.adjusted;
        EXPECT_EQ(s.rtt_variance, (3 * ms(5) + dev) / 4) << c.ack_delay;
        EXPECT_EQ(s.smoothed_rtt, (7 * ms(10) + c.adjusted) / 8) << c.ack_delay;
        EXPECT_EQ(s.latest_rtt, ms(30));
        EXPECT_EQ(s.min_rtt, ms(10));
    }
}

TEST(QuicStatm, NewMinimumComesBeforeTheAdjustment) {
    KVRL_STATM s;
    kvrl_statm_setup(&s);
    kvrl_statm_update_rtt(&s, 0, ms(50));
    // 20 ms with 15 ms delay: the minimum becomes 20 first, so 20 < 20 + 15
    // and nothing is taken off.
    kvrl_statm_update_rtt(&s, ms(15), ms(20));
    EXPECT_EQ(s.min_rtt, ms(20));
    EXPECT_EQ(s.smoothed_rtt, (7 * ms(50) + ms(20)) / 8);
    EXPECT_EQ(s.rtt_variance, (3 * ms(25) + ms(30)) / 4);
    // A tie leaves the minimum.
    kvrl_statm_update_rtt(&s, 0, ms(20));
    EXPECT_EQ(s.min_rtt, ms(20));
}

TEST(QuicStatm, ZeroSampleReusesTheLatest) {
    KVRL_STATM s;
    kvrl_statm_setup(&s);
    kvrl_statm_update_rtt(&s, 0, ms(8));
    kvrl_statm_update_rtt(&s, 0, ms(16));
    const uint64_t smoothed = s.smoothed_rtt;
    kvrl_statm_update_rtt(&s, 0, 0);
    EXPECT_EQ(s.latest_rtt, ms(16));
    EXPECT_EQ(s.smoothed_rtt, (7 * smoothed + ms(16)) / 8);
}

TEST(QuicStatm, ProductsSaturate) {
    KVRL_STATM s;
    kvrl_statm_setup(&s);
    kvrl_statm_update_rtt(&s, 0, ms(1));
    s.smoothed_rtt = kAll;
    kvrl_statm_update_rtt(&s, 0, ms(1));
    EXPECT_EQ(s.smoothed_rtt, (uint64_t(1) << 61) - 1);

    kvrl_statm_setup(&s);
    kvrl_statm_update_rtt(&s, 0, ms(1));
    s.rtt_variance = kAll;
    kvrl_statm_update_rtt(&s, 0, ms(1));
    EXPECT_EQ(s.rtt_variance, (uint64_t(1) << 62) - 1);
}

}  // namespace
