// The ACK manager against RFC 9002 with a scripted clock and a congestion
// controller that records every call.
#include "ssl/quic/quic_ackm.h"

#include "test/support/opener.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr uint64_t ms(uint64_t n) { return n * KVRL_TIME_MS; }
constexpr uint64_t us(uint64_t n) { return n * 1000; }
constexpr uint64_t kNone = ~uint64_t(0);

// The controller's calls, one text each ("sent 100", "acked 3", ...), the
// packet named by its send time in microseconds.
struct Recorder {
    std::vector<std::string> calls;
    uint64_t in_flight = 0;
};

Recorder *rec(KVRL_CC_DATA *d) { return reinterpret_cast<Recorder *>(d); }

const KVRL_CC_METHOD kRecordingCc = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](KVRL_CC_DATA *d, uint64_t n) {
        rec(d)->in_flight += n;
        rec(d)->calls.push_back("sent " + std::to_string(n));
        return 1;
    },
    [](KVRL_CC_DATA *d, const KVRL_CC_ACK_INFO *i) {
        rec(d)->in_flight -= i->tx_size;
        rec(d)->calls.push_back("acked " + std::to_string(i->tx_time / 1000));
        return 1;
    },
    [](KVRL_CC_DATA *d, const KVRL_CC_LOSS_INFO *i) {
        rec(d)->in_flight -= i->tx_size;
        rec(d)->calls.push_back("lost " + std::to_string(i->tx_time / 1000));
        return 1;
    },
    [](KVRL_CC_DATA *d, uint32_t flags) {
        rec(d)->calls.push_back("lost_finished " + std::to_string(flags));
        return 1;
    },
    [](KVRL_CC_DATA *d, uint64_t n) {
        rec(d)->in_flight -= n;
        rec(d)->calls.push_back("invalidated " + std::to_string(n));
        return 1;
    },
    [](KVRL_CC_DATA *d, const KVRL_CC_ECN_INFO *i) {
        rec(d)->calls.push_back("ecn " + std::to_string(i->largest_acked_time / 1000));
        return 1;
    },
};

// One sent packet and what became of it.
struct Sent {
    KVRL_ACKM_TX_PKT pkt;
    std::string fate;  // "", "acked", "lost" or "discarded"
};

class QuicAckm : public kvrl_test::OpenerTest {
  protected:
    void make(bool is_server) {
        kvrl_ackm_free(ackm_);
        kvrl_statm_setup(&statm_);
        cc_ = Recorder{};
        ackm_ = kvrl_ackm_create([](void *arg) { return *static_cast<KVRL_TIME_VALUE *>(arg); }, &now_, &statm_,
                                 &kRecordingCc, reinterpret_cast<KVRL_CC_DATA *>(&cc_), is_server);
        ASSERT_NE(ackm_, nullptr);
    }
    void SetUp() override { make(false); }
    void TearDown() override { kvrl_ackm_free(ackm_); }

    // Sends packet pn in space at time t (ACK-eliciting and in flight unless
    // said otherwise).
    Sent &send(uint32_t space, uint64_t pn, KVRL_TIME_VALUE t, uint32_t bytes = 1000, bool eliciting = true,
               uint64_t largest_acked = kNone) {
        sent_.emplace_back();
        Sent &s = sent_.back();
        s.pkt.pkt_num = pn;
        s.pkt.num_bytes = bytes;
        s.pkt.time = t;
        s.pkt.largest_acked = largest_acked;
        s.pkt.pkt_space = space;
        s.pkt.is_inflight = 1;
        s.pkt.is_ack_eliciting = eliciting ? 1 : 0;
        s.pkt.on_acked = [](void *a) { fate_of(a, "acked"); };
        s.pkt.on_lost = [](void *a) { fate_of(a, "lost"); };
        s.pkt.on_discarded = [](void *a) { fate_of(a, "discarded"); };
        s.pkt.cb_arg = &s;
        now_ = t;
        EXPECT_EQ(kvrl_ackm_on_tx_packet(ackm_, &s.pkt), 1) << "packet " << pn;
        return s;
    }
    static void fate_of(void *arg, const char *what) {
        Sent *s = static_cast<Sent *>(arg);
        EXPECT_EQ(s->fate, "") << "a second callback for one packet";
        s->fate = what;
    }
    // An ACK frame from ranges given highest first.
    int ack(uint32_t space, std::vector<QUIC_ACK_RANGE> ranges, KVRL_TIME_VALUE at, KVRL_TIME_VALUE delay = 0) {
        now_ = at;
        QUIC_FRAME_ACK f{};
        f.ranges = ranges.data();
        f.range_count = ranges.size();
        f.ack_delay = delay;
        return kvrl_ackm_on_rx_ack_frame(ackm_, &f, space);
    }
    void receive(uint32_t space, uint64_t pn, KVRL_TIME_VALUE t, bool eliciting = true) {
        now_ = t;
        KVRL_ACKM_RX_PKT p{};
        p.pkt_num = pn;
        p.time = t;
        p.pkt_space = space;
        p.is_ack_eliciting = eliciting ? 1 : 0;
        ASSERT_EQ(kvrl_ackm_on_rx_packet(ackm_, &p), 1);
    }
    std::string fates() const {
        std::string s;
        for (const Sent &x : sent_) {
            s += x.fate.empty() ? "-" : x.fate.substr(0, 1);
        }
        return s;
    }

    KVRL_TIME_VALUE now_ = 0;
    KVRL_STATM statm_{};
    Recorder cc_;
    KVRL_ACKM *ackm_ = nullptr;
    std::deque<Sent> sent_;
};

// RFC 9002 section 6.1.1: with 0 to 9 sent and 9 acknowledged, 0 to 6 are
// lost by the packet threshold and 7 and 8 wait on the time threshold.
TEST_F(QuicAckm, PacketThresholdLossAndSurvivorsLossTime) {
    for (uint64_t pn = 0; pn < 10; ++pn) {
        send(QUIC_SPACE_APP, pn, ms(100) + us(10 * pn));
    }
    ASSERT_EQ(ack(QUIC_SPACE_APP, {{9, 9}}, ms(150)), 1);
    EXPECT_EQ(fates(), "lllllll--a");
    EXPECT_EQ(kvrl_ackm_get_largest_acked(ackm_, QUIC_SPACE_APP), 9u);
    // The sample is 150 ms - 100.09 ms; the loss delay 9/8 of it.
    EXPECT_EQ(statm_.latest_rtt, ms(150) - ms(100) - us(90));
    const uint64_t loss_delay = statm_.latest_rtt * 9 / 8;
    EXPECT_EQ(ackm_->loss_time[QUIC_SPACE_APP], ms(100) + us(70) + loss_delay);
    EXPECT_EQ(kvrl_ackm_get_loss_detection_deadline(ackm_), ms(100) + us(70) + loss_delay);
    const std::vector<std::string> want = {"lost 100000", "lost 100010",     "lost 100020",
                                           "lost 100030", "lost 100040",     "lost 100050",
                                           "lost 100060", "lost_finished 0", "acked 100090"};
    EXPECT_EQ(std::vector<std::string>(cc_.calls.begin() + 10, cc_.calls.end()), want);
    EXPECT_EQ(ackm_->bytes_in_flight, 2000u);
    EXPECT_EQ(cc_.in_flight, 2000u);

    // At the loss time 7 goes; 8 stays behind with the next loss time.
    now_ = ackm_->loss_time[QUIC_SPACE_APP];
    ASSERT_EQ(kvrl_ackm_on_timeout(ackm_), 1);
    EXPECT_EQ(fates(), "llllllll-a");
    EXPECT_EQ(ackm_->loss_time[QUIC_SPACE_APP], ms(100) + us(80) + loss_delay);
    EXPECT_EQ(ackm_->pto_count, 0u) << "a loss timeout is no probe timeout";
}

// RFC 9002 section 6.1.2: lost when sent at least 9/8 of the larger RTT
// ago, and the delay is never below 1 ms.
TEST_F(QuicAckm, TimeThresholdLoss) {
    struct Case {
        const char *name;
        KVRL_TIME_VALUE second_sent, acked_at;
        const char *fates;
        KVRL_TIME_VALUE loss_time;  // of the survivor, 0 for none
    };
    const Case cases[] = {
        // RTT 10 ms: delay 11.25 ms, so a packet sent 100 ms before the ACK is lost.
        {"old packet", ms(200), ms(210), "la", 0},
        // RTT 0.1 ms: the delay is the 1 ms floor, so 0 waits until 101 ms.
        {"granularity floor", ms(100) + us(100), ms(100) + us(200), "-a", ms(101)},
    };
    for (const Case &c : cases) {
        make(false);
        sent_.clear();
        send(QUIC_SPACE_APP, 0, ms(100));
        send(QUIC_SPACE_APP, 1, c.second_sent);
        ASSERT_EQ(ack(QUIC_SPACE_APP, {{1, 1}}, c.acked_at), 1) << c.name;
        EXPECT_EQ(fates(), c.fates) << c.name;
        EXPECT_EQ(ackm_->loss_time[QUIC_SPACE_APP], c.loss_time) << c.name;
    }
}

// The earliest loss time is taken as RFC 9002's GetLossTimeAndSpace takes
// it: Handshake, then Application, replace the time held when it is 0 or
// when their own is smaller, so a space without a pending loss (0) after a
// space with one leaves no loss time, and the timer falls back to the PTO.
TEST_F(QuicAckm, EarliestLossTimeAsGetLossTimeAndSpace) {
    struct Case {
        KVRL_TIME_VALUE initial, handshake, app;
        KVRL_TIME_VALUE deadline;  // 0: the PTO time
    };
    const Case cases[] = {
        {ms(5), 0, 0, 0},
        {ms(5), ms(3), 0, 0},
        {0, 0, ms(7), ms(7)},
        {ms(5), ms(3), ms(4), ms(3)},
        {ms(5), ms(6), ms(9), ms(5)},
        {0, ms(6), 0, 0},
    };
    for (const Case &c : cases) {
        make(false);
        sent_.clear();
        send(QUIC_SPACE_INITIAL, 0, ms(1));
        ackm_->loss_time[QUIC_SPACE_INITIAL] = c.initial;
        ackm_->loss_time[QUIC_SPACE_HANDSHAKE] = c.handshake;
        ackm_->loss_time[QUIC_SPACE_APP] = c.app;
        ASSERT_EQ(kvrl_ackm_on_handshake_confirmed(ackm_), 1);  // re-arms
        const KVRL_TIME_VALUE pto = ms(1) + kvrl_ackm_get_pto_duration(ackm_) - ackm_->rx_max_ack_delay;
        EXPECT_EQ(kvrl_ackm_get_loss_detection_deadline(ackm_), c.deadline != 0 ? c.deadline : pto)
            << c.initial << " " << c.handshake << " " << c.app;
    }

    // An Initial loss pending behind a Handshake space without one: the
    // timeout is a probe timeout, and the packet waits for the next ACK.
    make(false);
    sent_.clear();
    send(QUIC_SPACE_INITIAL, 0, ms(100));
    send(QUIC_SPACE_INITIAL, 1, ms(101));
    ASSERT_EQ(ack(QUIC_SPACE_INITIAL, {{1, 1}}, ms(121)), 1);
    ASSERT_EQ(ackm_->loss_time[QUIC_SPACE_INITIAL], ms(100) + ms(20) * 9 / 8);
    ASSERT_EQ(ackm_->loss_time[QUIC_SPACE_HANDSHAKE], 0u);
    now_ = kvrl_ackm_get_loss_detection_deadline(ackm_);
    ASSERT_EQ(kvrl_ackm_on_timeout(ackm_), 1);
    EXPECT_EQ(fates(), "-a");
    EXPECT_EQ(ackm_->pto_count, 1u);
}

// RFC 9002 section 5.3: the sample, and the ACK delay limited by the
// peer's max_ack_delay only once the handshake is confirmed.
TEST_F(QuicAckm, RttSampleAndAckDelay) {
    send(QUIC_SPACE_APP, 0, ms(1000));
    ASSERT_EQ(ack(QUIC_SPACE_APP, {{0, 0}}, ms(1040), ms(500)), 1);
    EXPECT_EQ(statm_.smoothed_rtt, ms(40)) << "the first sample ignores the delay";
    EXPECT_EQ(ackm_->first_rtt_sample, ms(1040));

    struct Case {
        bool confirmed;
        KVRL_TIME_VALUE delay, adjusted;
    };
    // min 40 ms, sample 100 ms: an unlimited 50 ms delay is taken off whole;
    // once confirmed it is limited to the 25 ms max_ack_delay.
    const Case cases[] = {{false, ms(50), ms(50)}, {false, ms(70), ms(100)}, {true, ms(50), ms(75)}};
    uint64_t pn = 1;
    for (const Case &c : cases) {
        if (c.confirmed) {
            kvrl_ackm_on_handshake_confirmed(ackm_);
        }
        const KVRL_STATM before = statm_;
        send(QUIC_SPACE_APP, pn, ms(2000) * pn);
        ASSERT_EQ(ack(QUIC_SPACE_APP, {{pn, pn}}, ms(2000) * pn + ms(100), c.delay), 1);
        EXPECT_EQ(statm_.smoothed_rtt, (7 * before.smoothed_rtt + c.adjusted) / 8) << pn;
        statm_ = before;  // each case from the same estimate
        ++pn;
    }

    // No sample when the largest was acknowledged before, nor when every
    // newly acknowledged packet is not ACK-eliciting.
    const KVRL_STATM before = statm_;
    send(QUIC_SPACE_APP, 10, ms(9000));
    send(QUIC_SPACE_APP, 11, ms(9001), 1000, false);
    ASSERT_EQ(ack(QUIC_SPACE_APP, {{11, 11}}, ms(9030)), 1);
    ASSERT_EQ(ack(QUIC_SPACE_APP, {{10, 11}}, ms(9035)), 1);
    EXPECT_EQ(fates().substr(4), "aa");
    EXPECT_EQ(statm_.latest_rtt, before.latest_rtt);
    EXPECT_EQ(statm_.smoothed_rtt, before.smoothed_rtt);
}

TEST_F(QuicAckm, UnsentAndRepeatedAcks) {
    // A space that has sent nothing takes no ACK at all, not even of 0, and
    // a Handshake ACK of that kind does not count as address validation.
    EXPECT_EQ(ack(QUIC_SPACE_HANDSHAKE, {{0, 0}}, ms(10)), 0);
    EXPECT_EQ(ackm_->peer_completed_addr_validation, 0);
    EXPECT_EQ(kvrl_ackm_get_largest_acked(ackm_, QUIC_SPACE_HANDSHAKE), kNone);

    send(QUIC_SPACE_APP, 0, ms(100));
    send(QUIC_SPACE_APP, 1, ms(101));
    EXPECT_EQ(ack(QUIC_SPACE_APP, {{2, 2}}, ms(120)), 0);
    EXPECT_EQ(kvrl_ackm_get_largest_acked(ackm_, QUIC_SPACE_APP), kNone);
    EXPECT_EQ(fates(), "--");

    ASSERT_EQ(ack(QUIC_SPACE_APP, {{0, 1}}, ms(120)), 1);
    const size_t calls = cc_.calls.size();
    ASSERT_EQ(ack(QUIC_SPACE_APP, {{0, 1}}, ms(130)), 1);
    EXPECT_EQ(cc_.calls.size(), calls) << "a repeated ACK reaches nobody";
    EXPECT_EQ(fates(), "aa");
    uint64_t pn;
    EXPECT_EQ(kvrl_ackm_get_largest_unacked(ackm_, QUIC_SPACE_APP, &pn), 0);
}

TEST_F(QuicAckm, TxPacketRefusals) {
    send(QUIC_SPACE_APP, 5, ms(100));
    struct Case {
        const char *name;
        uint64_t pn;
        KVRL_TIME_VALUE time;
        uint32_t bytes;
        bool inflight, eliciting;
    };
    const Case cases[] = {
        {"zero time", 6, 0, 100, true, true},
        {"time before the last eliciting send", 6, ms(99), 100, true, true},
        {"zero size", 6, ms(101), 0, true, true},
        {"eliciting but not in flight", 6, ms(101), 100, false, true},
        {"below the watermark", 4, ms(101), 100, true, true},
        {"already present", 5, ms(101), 100, true, true},
    };
    for (const Case &c : cases) {
        KVRL_ACKM_TX_PKT p{};
        p.pkt_num = c.pn;
        p.time = c.time;
        p.num_bytes = c.bytes;
        p.pkt_space = QUIC_SPACE_APP;
        p.is_inflight = c.inflight;
        p.is_ack_eliciting = c.eliciting;
        p.largest_acked = kNone;
        EXPECT_EQ(kvrl_ackm_on_tx_packet(ackm_, &p), 0) << c.name;
    }
    KVRL_ACKM_TX_PKT linked{};
    linked.pkt_num = 9;
    linked.time = ms(101);
    linked.num_bytes = 1;
    linked.next = &linked;
    EXPECT_EQ(kvrl_ackm_on_tx_packet(ackm_, &linked), 0) << "already linked";
    EXPECT_EQ(ackm_->bytes_in_flight, 1000u);
    EXPECT_EQ(ackm_->tx[QUIC_SPACE_APP].count, 1u);

    KVRL_ACKM_TX_PKT ack_only{};
    ack_only.pkt_num = 6;
    ack_only.pkt_space = QUIC_SPACE_APP;
    EXPECT_EQ(kvrl_ackm_on_tx_ack_only_packet(ackm_, &ack_only), 1);
    EXPECT_EQ(ackm_->tx[QUIC_SPACE_APP].highest_sent, 6u);
    ack_only.is_ack_eliciting = 1;
    EXPECT_EQ(kvrl_ackm_on_tx_ack_only_packet(ackm_, &ack_only), 0);
    EXPECT_EQ(kvrl_ackm_on_tx_ack_only_packet(ackm_, nullptr), 0);
}

// RFC 9002 section 6.2: the probe timeout, its space and its backoff.
TEST_F(QuicAckm, ProbeTimeoutDurationSpaceAndBackoff) {
    const KVRL_TIME_VALUE base = ms(333) + 4 * 166500000;  // no sample yet
    EXPECT_EQ(kvrl_ackm_get_pto_duration(ackm_), base + ms(25));

    send(QUIC_SPACE_INITIAL, 0, ms(1000));
    EXPECT_EQ(kvrl_ackm_get_loss_detection_deadline(ackm_), ms(1000) + base);
    KVRL_ACKM_PROBE_INFO *probe = kvrl_ackm_get_probe_request(ackm_);
    for (uint32_t n = 1; n <= 20; ++n) {
        now_ = kvrl_ackm_get_loss_detection_deadline(ackm_);
        ASSERT_EQ(kvrl_ackm_on_timeout(ackm_), 1);
        EXPECT_EQ(probe->pto[QUIC_SPACE_INITIAL], n);
        const uint64_t factor = uint64_t(1) << (n < 16 ? n : 16);
        EXPECT_EQ(kvrl_ackm_get_loss_detection_deadline(ackm_), ms(1000) + base * factor) << n;
    }

    // Discarding a space resets the backoff; the Application space counts
    // only after confirmation, and then with the peer's max_ack_delay.
    ASSERT_EQ(kvrl_ackm_on_pkt_space_discarded(ackm_, QUIC_SPACE_INITIAL), 1);
    EXPECT_EQ(ackm_->pto_count, 0u);
    send(QUIC_SPACE_HANDSHAKE, 0, ms(2000));
    send(QUIC_SPACE_APP, 0, ms(2001));
    EXPECT_EQ(kvrl_ackm_get_loss_detection_deadline(ackm_), ms(2000) + base);
    ASSERT_EQ(kvrl_ackm_on_pkt_space_discarded(ackm_, QUIC_SPACE_HANDSHAKE), 1);
    ASSERT_EQ(kvrl_ackm_on_handshake_confirmed(ackm_), 1);
    EXPECT_EQ(kvrl_ackm_get_loss_detection_deadline(ackm_), ms(2001) + base + ms(25));
    now_ = kvrl_ackm_get_loss_detection_deadline(ackm_);
    kvrl_ackm_on_timeout(ackm_);
    EXPECT_EQ(probe->pto[QUIC_SPACE_APP], 1u);
    EXPECT_EQ(kvrl_ackm_get_loss_detection_deadline(ackm_), ms(2001) + 2 * (base + ms(25)));

    // An acknowledgement after address validation resets the backoff.
    send(QUIC_SPACE_APP, 1, now_);
    ASSERT_EQ(ack(QUIC_SPACE_APP, {{1, 1}}, now_ + ms(30)), 1);
    EXPECT_EQ(ackm_->pto_count, 0u);
}

// RFC 9002 section 6.2.2.1: a client whose peer has not validated its
// address keeps a timer running with nothing in flight.
TEST_F(QuicAckm, ClientAntiDeadlockProbes) {
    send(QUIC_SPACE_INITIAL, 0, ms(100));
    ASSERT_EQ(ack(QUIC_SPACE_INITIAL, {{0, 0}}, ms(110)), 1);
    const KVRL_TIME_VALUE pto = ms(10) + ms(1) * 20;  // smoothed 10, 4 x variance 20
    EXPECT_EQ(kvrl_ackm_get_loss_detection_deadline(ackm_), ms(110) + pto);
    now_ = ms(110) + pto;
    kvrl_ackm_on_timeout(ackm_);
    KVRL_ACKM_PROBE_INFO *probe = kvrl_ackm_get_probe_request(ackm_);
    EXPECT_EQ(probe->anti_deadlock_initial, 1u);
    EXPECT_EQ(kvrl_ackm_get_loss_detection_deadline(ackm_), now_ + 2 * pto);

    ASSERT_EQ(kvrl_ackm_on_pkt_space_discarded(ackm_, QUIC_SPACE_INITIAL), 1);
    now_ = kvrl_ackm_get_loss_detection_deadline(ackm_);
    kvrl_ackm_on_timeout(ackm_);
    EXPECT_EQ(probe->anti_deadlock_handshake, 1u);

    // Once the peer has validated the address nothing is armed.
    ASSERT_EQ(kvrl_ackm_on_pkt_space_discarded(ackm_, QUIC_SPACE_HANDSHAKE), 1);
    EXPECT_EQ(kvrl_ackm_get_loss_detection_deadline(ackm_), 0u);
}

TEST_F(QuicAckm, DiscardingASpace) {
    send(QUIC_SPACE_INITIAL, 0, ms(100), 1200);
    send(QUIC_SPACE_INITIAL, 1, ms(101), 300);
    send(QUIC_SPACE_APP, 0, ms(102), 50);
    ASSERT_EQ(kvrl_ackm_on_pkt_space_discarded(ackm_, QUIC_SPACE_INITIAL), 1);
    EXPECT_EQ(fates(), "dd-");
    EXPECT_EQ(cc_.calls.back(), "invalidated 1500");
    EXPECT_EQ(ackm_->bytes_in_flight, 50u);
    EXPECT_EQ(cc_.in_flight, 50u);
    EXPECT_EQ(kvrl_ackm_on_pkt_space_discarded(ackm_, QUIC_SPACE_INITIAL), 0);
    EXPECT_EQ(kvrl_ackm_is_rx_pn_processable(ackm_, 0, QUIC_SPACE_INITIAL), 0);
    KVRL_ACKM_TX_PKT late{};
    late.pkt_num = 2;
    late.time = ms(103);
    late.num_bytes = 10;
    late.pkt_space = QUIC_SPACE_INITIAL;
    EXPECT_EQ(kvrl_ackm_on_tx_packet(ackm_, &late), 0);
}

// After a Retry the Initial packets are forgotten without a congestion
// signal, and their owners still hear that they were lost.
TEST_F(QuicAckm, PseudoLossAfterRetry) {
    send(QUIC_SPACE_INITIAL, 0, ms(100), 1200);
    send(QUIC_SPACE_INITIAL, 1, ms(101), 1200);
    uint64_t pn;
    while (kvrl_ackm_get_largest_unacked(ackm_, QUIC_SPACE_INITIAL, &pn)) {
        ASSERT_EQ(kvrl_ackm_mark_packet_pseudo_lost(ackm_, QUIC_SPACE_INITIAL, pn), 1);
    }
    EXPECT_EQ(fates(), "ll");
    const std::vector<std::string> want = {"sent 1200",       "sent 1200",        "invalidated 1200",
                                           "lost_finished 0", "invalidated 1200", "lost_finished 0"};
    EXPECT_EQ(cc_.calls, want);
    EXPECT_EQ(kvrl_ackm_mark_packet_pseudo_lost(ackm_, QUIC_SPACE_INITIAL, 0), 0);
    EXPECT_EQ(ackm_->bytes_in_flight, 0u);
}

TEST_F(QuicAckm, EcnCeIncreaseSignalsTheController) {
    send(QUIC_SPACE_APP, 0, ms(100));
    send(QUIC_SPACE_APP, 1, ms(101));
    now_ = ms(130);
    QUIC_ACK_RANGE r{0, 0};
    QUIC_FRAME_ACK f{};
    f.ranges = &r;
    f.range_count = 1;
    f.ecn_present = 1;
    f.ecn_ce = 1;
    ASSERT_EQ(kvrl_ackm_on_rx_ack_frame(ackm_, &f, QUIC_SPACE_APP), 1);
    EXPECT_EQ(cc_.calls[2], "ecn 100000");
    r = {1, 1};
    ASSERT_EQ(kvrl_ackm_on_rx_ack_frame(ackm_, &f, QUIC_SPACE_APP), 1);  // CE count unchanged
    EXPECT_EQ(std::count(cc_.calls.begin(), cc_.calls.end(), "ecn 100000"), 1);
    EXPECT_EQ(ackm_->peer_ecnce[QUIC_SPACE_APP], 1u);
}

// RFC 9000 section 13.2: when an ACK frame is wanted.
TEST_F(QuicAckm, AckDesiredRules) {
    struct Case {
        uint32_t space;
        bool second_at_once;  // one more in-order packet after the first ACK
    };
    for (const Case c :
         {Case{QUIC_SPACE_INITIAL, true}, Case{QUIC_SPACE_HANDSHAKE, true}, Case{QUIC_SPACE_APP, false}}) {
        make(false);
        receive(c.space, 0, ms(10));
        EXPECT_EQ(kvrl_ackm_is_ack_desired(ackm_, c.space), 1) << "first packet of space " << c.space;
        EXPECT_EQ(kvrl_ackm_get_ack_deadline(ackm_, c.space), 0u);
        const QUIC_FRAME_ACK *f = kvrl_ackm_get_ack_frame(ackm_, c.space);
        ASSERT_EQ(f->range_count, 1u);
        EXPECT_EQ(kvrl_ackm_is_ack_desired(ackm_, c.space), 0);
        receive(c.space, 1, ms(20));
        EXPECT_EQ(kvrl_ackm_is_ack_desired(ackm_, c.space), c.second_at_once ? 1 : 0) << c.space;
        if (!c.second_at_once) {
            EXPECT_EQ(kvrl_ackm_get_ack_deadline(ackm_, c.space), ms(45));
            now_ = ms(45);
            EXPECT_EQ(kvrl_ackm_is_ack_desired(ackm_, c.space), 1);
            now_ = ms(21);
            receive(c.space, 2, ms(21));
            EXPECT_EQ(kvrl_ackm_get_ack_deadline(ackm_, c.space), 0u) << "the second packet wants it now";
            now_ = ms(30);
            f = kvrl_ackm_get_ack_frame(ackm_, c.space);
            EXPECT_EQ(f->ack_delay, ms(9)) << "from the largest packet's arrival";
        }
        // Non-eliciting packets never ask for an ACK.
        kvrl_ackm_get_ack_frame(ackm_, c.space);
        receive(c.space, 3, ms(40), false);
        EXPECT_EQ(kvrl_ackm_get_ack_deadline(ackm_, c.space), KVRL_TIME_INFINITE);
    }
}

TEST_F(QuicAckm, GapsDuplicatesAndTheRangeLimit) {
    receive(QUIC_SPACE_APP, 0, ms(1));
    receive(QUIC_SPACE_APP, 2, ms(2));
    const QUIC_FRAME_ACK *f = kvrl_ackm_get_ack_frame(ackm_, QUIC_SPACE_APP);
    ASSERT_EQ(f->range_count, 2u);
    EXPECT_EQ(f->ranges[0].start_pn, 2u);
    receive(QUIC_SPACE_APP, 1, ms(3));
    EXPECT_EQ(kvrl_ackm_is_ack_desired(ackm_, QUIC_SPACE_APP), 1) << "filling a reported gap";
    kvrl_ackm_get_ack_frame(ackm_, QUIC_SPACE_APP);
    // A newly visible gap above the last ACK wants one at once too.
    receive(QUIC_SPACE_APP, 5, ms(4));
    EXPECT_EQ(kvrl_ackm_is_ack_desired(ackm_, QUIC_SPACE_APP), 1);
    kvrl_ackm_get_ack_frame(ackm_, QUIC_SPACE_APP);
    // A duplicate counts nothing.
    receive(QUIC_SPACE_APP, 5, ms(5));
    EXPECT_EQ(kvrl_ackm_get_ack_deadline(ackm_, QUIC_SPACE_APP), KVRL_TIME_INFINITE);
    EXPECT_EQ(kvrl_ackm_is_rx_pn_processable(ackm_, 5, QUIC_SPACE_APP), 0);

    // 33 disjoint ranges: the lowest is dropped and forgotten.
    make(false);
    for (uint64_t pn = 0; pn <= 64; pn += 2) {
        receive(QUIC_SPACE_APP, pn, ms(1) + pn);
    }
    EXPECT_EQ(ackm_->rx[QUIC_SPACE_APP].set.count, 32u);
    EXPECT_EQ(ackm_->rx[QUIC_SPACE_APP].watermark, 1u);
    EXPECT_EQ(kvrl_ackm_is_rx_pn_processable(ackm_, 0, QUIC_SPACE_APP), 0);
    EXPECT_EQ(kvrl_ackm_is_rx_pn_processable(ackm_, 1, QUIC_SPACE_APP), 1);
    f = kvrl_ackm_get_ack_frame(ackm_, QUIC_SPACE_APP);
    ASSERT_EQ(f->range_count, 32u);
    EXPECT_EQ(f->ranges[0].end_pn, 64u);
    EXPECT_EQ(f->ranges[31].start_pn, 2u);
}

// Each space keeps its own last frame: discarding one space leaves the
// others' frames and their gap detection as they were, and the discarded
// space reports no ranges.
TEST_F(QuicAckm, EachSpaceKeepsItsLastFrameAcrossDiscards) {
    const struct {
        uint32_t space;
        uint64_t base;
    } spaces[] = {{QUIC_SPACE_INITIAL, 0}, {QUIC_SPACE_HANDSHAKE, 10}, {QUIC_SPACE_APP, 20}};
    std::vector<const QUIC_FRAME_ACK *> frames;
    for (const auto &c : spaces) {
        receive(c.space, c.base, ms(1));
        receive(c.space, c.base + 2, ms(2));
        frames.push_back(kvrl_ackm_get_ack_frame(ackm_, c.space));
        ASSERT_NE(frames.back(), nullptr);
        ASSERT_EQ(frames.back()->range_count, 2u);
    }
    ASSERT_EQ(kvrl_ackm_on_pkt_space_discarded(ackm_, QUIC_SPACE_INITIAL), 1);
    const QUIC_FRAME_ACK *initial = kvrl_ackm_get_ack_frame(ackm_, QUIC_SPACE_INITIAL);
    ASSERT_NE(initial, nullptr);
    EXPECT_EQ(initial->range_count, 0u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(frames[i]->ranges[0].start_pn, spaces[i].base + 2);
        EXPECT_EQ(frames[i]->ranges[1].end_pn, spaces[i].base);
        receive(spaces[i].space, spaces[i].base + 1, ms(3));
        EXPECT_EQ(kvrl_ackm_is_ack_desired(ackm_, spaces[i].space), 1) << "filling a reported gap";
    }
    ASSERT_EQ(kvrl_ackm_on_pkt_space_discarded(ackm_, QUIC_SPACE_HANDSHAKE), 1);
    const QUIC_FRAME_ACK *app = kvrl_ackm_get_ack_frame(ackm_, QUIC_SPACE_APP);
    ASSERT_EQ(app->range_count, 1u);
    EXPECT_EQ(app->ranges[0].start_pn, 20u);
    EXPECT_EQ(app->ranges[0].end_pn, 22u);
}

// Once the peer acknowledges a packet that carried our ACK of up to N, the
// numbers 0 to N need no acknowledging again.
TEST_F(QuicAckm, AckOfAnAckForgetsRanges) {
    for (uint64_t pn = 0; pn < 6; ++pn) {
        receive(QUIC_SPACE_APP, pn, ms(1) + pn);
    }
    receive(QUIC_SPACE_APP, 8, ms(2));
    send(QUIC_SPACE_APP, 0, ms(10), 100, true, 5);
    ASSERT_EQ(ack(QUIC_SPACE_APP, {{0, 0}}, ms(20)), 1);
    EXPECT_EQ(ackm_->rx[QUIC_SPACE_APP].watermark, 6u);
    const QUIC_FRAME_ACK *f = kvrl_ackm_get_ack_frame(ackm_, QUIC_SPACE_APP);
    ASSERT_EQ(f->range_count, 1u);
    EXPECT_EQ(f->ranges[0].start_pn, 8u);
    EXPECT_EQ(kvrl_ackm_is_rx_pn_processable(ackm_, 3, QUIC_SPACE_APP), 0);
}

// The hooks report every deadline change.
TEST_F(QuicAckm, DeadlineHooks) {
    std::vector<KVRL_TIME_VALUE> loss, acks;
    kvrl_ackm_set_loss_detection_deadline_callback(
        ackm_, [](KVRL_TIME_VALUE d, void *arg) { static_cast<std::vector<KVRL_TIME_VALUE> *>(arg)->push_back(d); },
        &loss);
    kvrl_ackm_set_ack_deadline_callback(
        ackm_,
        [](KVRL_TIME_VALUE d, uint32_t, void *arg) { static_cast<std::vector<KVRL_TIME_VALUE> *>(arg)->push_back(d); },
        &acks);
    kvrl_ackm_set_rx_max_ack_delay(ackm_, ms(10));
    kvrl_ackm_set_tx_max_ack_delay(ackm_, ms(5));
    send(QUIC_SPACE_APP, 0, ms(100));
    ASSERT_EQ(loss.size(), 1u);
    EXPECT_EQ(loss[0], kvrl_ackm_get_loss_detection_deadline(ackm_));
    receive(QUIC_SPACE_APP, 0, ms(100));
    kvrl_ackm_get_ack_frame(ackm_, QUIC_SPACE_APP);
    receive(QUIC_SPACE_APP, 1, ms(101));
    EXPECT_EQ(acks, (std::vector<KVRL_TIME_VALUE>{0, KVRL_TIME_INFINITE, ms(106)}));
    EXPECT_EQ(kvrl_ackm_get_pto_duration(ackm_), ms(333) + 4 * 166500000 + ms(10));
}

}  // namespace
