// NewReno against RFC 9002 section 7 and appendix B, watched through its
// diagnostics.
#include "ssl/quic/cc_newreno.h"

#include "ssl/quic/quic_types.h"

#include "test/support/opener.h"

#include <kovrel/params.h>

namespace {

class NewReno : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        cc_ = m_.create([](void *arg) { return *static_cast<KVRL_TIME_VALUE *>(arg); }, &now_);
        ASSERT_NE(cc_, nullptr);
        KVRL_PARAM diag[] = {
            {"max_dgram_payload_len", KVRL_PARAM_UNSIGNED_INTEGER, &max_dgram_, 4, KVRL_PARAM_UNSET},
            {"cur_cwnd_size", KVRL_PARAM_UNSIGNED_INTEGER, &cwnd_, 8, KVRL_PARAM_UNSET},
            {"min_cwnd_size", KVRL_PARAM_UNSIGNED_INTEGER, &min_cwnd_, 8, KVRL_PARAM_UNSET},
            {"bytes_in_flight", KVRL_PARAM_UNSIGNED_INTEGER, &in_flight_, 8, KVRL_PARAM_UNSET},
            {"cur_state", KVRL_PARAM_UNSIGNED_INTEGER, &state_, 4, KVRL_PARAM_UNSET},
            {nullptr, 0, nullptr, 0, 0},
        };
        ASSERT_EQ(m_.bind_diag(cc_, diag), 1);
    }
    void TearDown() override { m_.destroy(cc_); }

    int set_dgram(uint64_t size) {
        KVRL_PARAM opt[] = {{"max_dgram_payload_len", KVRL_PARAM_UNSIGNED_INTEGER, &size, 8, KVRL_PARAM_UNSET},
                            {nullptr, 0, nullptr, 0, 0}};
        return m_.set_options(cc_, opt);
    }
    void sent(uint64_t n) { m_.on_data_sent(cc_, n); }
    void acked(KVRL_TIME_VALUE t, uint32_t z) {
        const KVRL_CC_ACK_INFO i{t, z};
        m_.on_data_acked(cc_, &i);
    }
    int lost(KVRL_TIME_VALUE t, uint32_t z) {
        const KVRL_CC_LOSS_INFO i{t, z};
        return m_.on_data_lost(cc_, &i);
    }

    const KVRL_CC_METHOD &m_ = kvrl_cc_newreno_method;
    KVRL_CC_DATA *cc_ = nullptr;
    KVRL_TIME_VALUE now_ = 1000;
    uint32_t max_dgram_ = 0, state_ = 0;
    uint64_t cwnd_ = 0, min_cwnd_ = 0, in_flight_ = 0;
};

TEST_F(NewReno, InitialAndMinimumWindows) {
    EXPECT_EQ(cwnd_, 12000u);
    EXPECT_EQ(min_cwnd_, 2400u);
    EXPECT_EQ(in_flight_, 0u);
    EXPECT_EQ(max_dgram_, 1200u);
    EXPECT_EQ(state_, uint32_t('S'));
    EXPECT_EQ(m_.get_send_allowance(cc_), 12000u);
    EXPECT_EQ(m_.get_wakeup_deadline(cc_), 0u);

    struct Case {
        uint64_t size;
        int ok;
        uint64_t min_wnd, init_wnd, cwnd;
    };
    // A larger datagram leaves the window; a smaller one resets it.
    const Case cases[] = {{1500, 1, 3000, 14720, 12000}, {1200, 1, 2400, 12000, 12000}, {1199, 0, 2400, 12000, 12000}};
    for (const Case &c : cases) {
        EXPECT_EQ(set_dgram(c.size), c.ok) << c.size;
        const auto *s = reinterpret_cast<const KVRL_CC_NEWRENO *>(cc_);
        EXPECT_EQ(s->min_wnd, c.min_wnd) << c.size;
        EXPECT_EQ(s->init_wnd, c.init_wnd) << c.size;
        EXPECT_EQ(cwnd_, c.cwnd) << c.size;
    }
    KVRL_PARAM none[] = {{nullptr, 0, nullptr, 0, 0}};
    EXPECT_EQ(m_.set_options(cc_, none), 1);

    sent(12000);
    EXPECT_EQ(m_.get_send_allowance(cc_), 0u);
    EXPECT_EQ(m_.get_wakeup_deadline(cc_), KVRL_TIME_INFINITE);
    EXPECT_EQ(in_flight_, 12000u);
}

// RFC 9002 section 7.8: the window grows only while it limits the sender.
TEST_F(NewReno, SlowStartGrowsOnlyWhenCongestionLimited) {
    struct Case {
        uint64_t in_flight;  // before the ACK
        uint64_t cwnd_after;
    };
    const Case cases[] = {{2400, 12000}, {11000, 13200}, {12000, 13200}, {6000, 12000}};
    for (const Case &c : cases) {
        m_.reset(cc_);
        sent(c.in_flight);
        acked(500, 1200);
        EXPECT_EQ(cwnd_, c.cwnd_after) << c.in_flight;
    }
}

TEST_F(NewReno, OneReductionPerRecoveryPeriod) {
    sent(12000);
    EXPECT_EQ(lost(10, 1200), 1);
    EXPECT_EQ(lost(20, 1200), 1);
    EXPECT_EQ(cwnd_, 12000u) << "nothing changes before the batch ends";
    now_ = 5000;
    m_.on_data_lost_finished(cc_, 0);
    EXPECT_EQ(cwnd_, 6000u);
    EXPECT_EQ(state_, uint32_t('R'));
    const auto *s = reinterpret_cast<const KVRL_CC_NEWRENO *>(cc_);
    EXPECT_EQ(s->recovery_start, 5000u);
    EXPECT_EQ(s->slow_start_thresh, 6000u);

    // A packet sent at 15, before the last loss, opens no new batch.
    EXPECT_EQ(lost(15, 1200), 1);
    m_.on_data_lost_finished(cc_, 0);
    EXPECT_EQ(cwnd_, 6000u);
    EXPECT_EQ(in_flight_, 12000u - 3600);
    // A loss report beyond the bytes in flight is ignored.
    EXPECT_EQ(lost(6000, 100000), 0);
    EXPECT_EQ(in_flight_, 12000u - 3600);

    // ACKs of packets sent before the recovery began never grow the window;
    // one sent after it does and ends recovery.
    acked(4000, 1200);
    EXPECT_EQ(cwnd_, 6000u);
    EXPECT_EQ(state_, uint32_t('R'));
    acked(6000, 1200);
    EXPECT_EQ(state_, uint32_t('A'));
    EXPECT_EQ(s->bytes_acked, 1200u);

    // A later loss of a packet sent during recovery but before its start
    // does not reduce again either.
    EXPECT_EQ(lost(4500, 1200), 1);
    m_.on_data_lost_finished(cc_, 0);
    EXPECT_EQ(cwnd_, 6000u);
}

// RFC 9002 section 7.3.3: one max_dgram per window of acknowledged bytes.
TEST_F(NewReno, CongestionAvoidance) {
    sent(12000);
    lost(10, 1200);
    now_ = 100;
    m_.on_data_lost_finished(cc_, 0);
    ASSERT_EQ(cwnd_, 6000u);
    sent(12000);  // far beyond the window: limited throughout
    for (int i = 0; i < 4; ++i) {
        acked(200, 1200);
        EXPECT_EQ(cwnd_, 6000u) << i;
    }
    acked(200, 1200);
    EXPECT_EQ(cwnd_, 7200u);
    const auto *s = reinterpret_cast<const KVRL_CC_NEWRENO *>(cc_);
    EXPECT_EQ(s->bytes_acked, 0u);
    EXPECT_EQ(state_, uint32_t('A'));
}

TEST_F(NewReno, EcnAndPersistentCongestion) {
    sent(5000);
    now_ = 300;
    const KVRL_CC_ECN_INFO e{200};
    m_.on_ecn(cc_, &e);
    EXPECT_EQ(cwnd_, 6000u);
    EXPECT_EQ(state_, uint32_t('R'));
    m_.on_ecn(cc_, &e);  // the same period: no second reduction
    EXPECT_EQ(cwnd_, 6000u);

    lost(400, 1000);
    m_.on_data_lost_finished(cc_, KVRL_CC_LOST_FLAG_PERSISTENT_CONGESTION);
    EXPECT_EQ(cwnd_, 2400u);
    const auto *s = reinterpret_cast<const KVRL_CC_NEWRENO *>(cc_);
    EXPECT_EQ(s->recovery_start, 0u);
    m_.on_data_invalidated(cc_, 4000);
    EXPECT_EQ(in_flight_, 0u);
}

TEST_F(NewReno, DiagnosticsBindingChecksTypes) {
    uint32_t small = 0;
    uint64_t other = 0;
    KVRL_PARAM bad[] = {{"bytes_in_flight", KVRL_PARAM_UNSIGNED_INTEGER, &other, 8, KVRL_PARAM_UNSET},
                        {"cur_cwnd_size", KVRL_PARAM_UNSIGNED_INTEGER, &small, 4, KVRL_PARAM_UNSET},
                        {nullptr, 0, nullptr, 0, 0}};
    EXPECT_EQ(m_.bind_diag(cc_, bad), 0);
    sent(10);
    EXPECT_EQ(other, 0u) << "nothing bound on a failed bind";
    EXPECT_EQ(in_flight_, 10u);
    KVRL_PARAM unbind[] = {{"bytes_in_flight", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 8, KVRL_PARAM_UNSET},
                           {nullptr, 0, nullptr, 0, 0}};
    EXPECT_EQ(m_.unbind_diag(cc_, unbind), 1);
    sent(10);
    EXPECT_EQ(in_flight_, 10u) << "unbound";
    EXPECT_EQ(cwnd_, 12000u) << "still bound";

    // An entry of the right type without a data location is accepted: it
    // leaves its output unbound, and the other entries are bound.
    uint32_t state = 0;
    KVRL_PARAM no_data[] = {{"cur_cwnd_size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 8, KVRL_PARAM_UNSET},
                            {"cur_state", KVRL_PARAM_UNSIGNED_INTEGER, &state, 4, KVRL_PARAM_UNSET},
                            {nullptr, 0, nullptr, 0, 0}};
    EXPECT_EQ(m_.bind_diag(cc_, no_data), 1);
    EXPECT_EQ(state, uint32_t('S')) << "bound and published";
    sent(10);
    EXPECT_EQ(cwnd_, 12000u);
    EXPECT_EQ(in_flight_, 10u);
}

}  // namespace
