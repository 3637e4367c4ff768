// Flow control: send credit, receive limits with their violations
// (RFC 9000 sections 4.1 and 4.5), window tuning and the limit cap.
#include "ssl/quic/quic_fc.h"

#include "ssl/quic/quic_types.h"
#include "ssl/quic/quic_wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace {

// Checks the flow controllers for sending and receiving, where a stream's record points to its
// connection's and charges both. Send tests raise a limit, consume credit and read the blocked
// flag. Receive tests report a frame's end offset, read the error, then retire bytes, which may
// raise the limit and widen the window. The receive records take their time from here, a variable
// of the test, so window tuning depends on no real clock. A last test compares random frames with
// a small model of the same rules.
KVRL_TIME_VALUE clock_of(void *arg) { return *static_cast<KVRL_TIME_VALUE *>(arg); }

TEST(QuicTxfc, ConsumingCredit) {
    struct Case {
        uint64_t n;
        int result;
        uint64_t consumed;
        int blocked;
    };
    // Each case starts with 60 of 100 consumed, so 40 are left. Asking for 50 fails but still uses
    // up those 40, which leaves 100 consumed and the record blocked; asking for 10 gives 70 and
    // does not block.
    const Case cases[] = {{40, 1, 100, 1}, {50, 0, 100, 1}, {0, 1, 60, 0}, {10, 1, 70, 0}};
    for (const Case &c : cases) {
        QUIC_TXFC fc;
        ASSERT_EQ(kvrl_quic_txfc_setup(&fc, nullptr), 1);
        ASSERT_EQ(quic_txfc_raise_limit(&fc, 100), 1);
        ASSERT_EQ(kvrl_quic_txfc_consume_local(&fc, 60), 1);
        EXPECT_EQ(kvrl_quic_txfc_consume_local(&fc, c.n), c.result) << c.n;
        EXPECT_EQ(kvrl_quic_txfc_consumed(&fc), c.consumed) << c.n;
        // The 1 clears the flag as it is read, so the second read finds 0 in each case.
        EXPECT_EQ(kvrl_quic_txfc_became_blocked(&fc, 1), c.blocked) << c.n;
        EXPECT_EQ(kvrl_quic_txfc_became_blocked(&fc, 0), 0);
    }
}

TEST(QuicTxfc, TwoLevels) {
    QUIC_TXFC conn, strm, grandchild;
    ASSERT_EQ(kvrl_quic_txfc_setup(&conn, nullptr), 1);
    ASSERT_EQ(kvrl_quic_txfc_setup(&strm, &conn), 1);
    EXPECT_EQ(kvrl_quic_txfc_setup(&grandchild, &strm), 0) << "only two levels";
    EXPECT_EQ(kvrl_quic_txfc_parent(&strm), &conn);
    ASSERT_EQ(quic_txfc_raise_limit(&strm, 1000), 1);
    ASSERT_EQ(quic_txfc_raise_limit(&conn, 500), 1);
    // A raise to the limit already in force is refused like a lower one, so a result of 1 means
    // that the limit really grew.
    EXPECT_EQ(quic_txfc_raise_limit(&conn, 500), 0) << "limits never go down";
    EXPECT_EQ(quic_txfc_raise_limit(&conn, 400), 0);
    EXPECT_EQ(kvrl_quic_txfc_limit(&conn), 500u);
    ASSERT_EQ(kvrl_quic_txfc_consume_local(&conn, 200), 1);
    // The smaller of both levels counts: the stream has 1000 left and the connection 500 - 200 =
    // 300. The second argument is taken off that, so 100 leaves 200, and 400 gives 0 instead of
    // wrapping.
    EXPECT_EQ(kvrl_quic_txfc_credit(&strm, 0), 300u);
    EXPECT_EQ(kvrl_quic_txfc_credit(&strm, 100), 200u);
    EXPECT_EQ(kvrl_quic_txfc_credit(&strm, 400), 0u) << "no credit is not wrapped credit";
    EXPECT_EQ(kvrl_quic_txfc_credit_local(&strm, 2000), 0u);
    // The connection is charged in full but only up to its own credit.
    EXPECT_EQ(kvrl_quic_txfc_consume(&strm, 400), 0);
    EXPECT_EQ(kvrl_quic_txfc_consumed(&strm), 400u);
    EXPECT_EQ(kvrl_quic_txfc_consumed(&conn), 500u);
    EXPECT_EQ(kvrl_quic_txfc_became_blocked(&conn, 0), 1);
}

class QuicRxfc : public ::testing::Test {
  protected:
    // Tests also call this directly to start again from fresh records. The connection's window is
    // far above the stream's, so in most checks it is the stream's limit that is hit first.
    void SetUp() override {
        ASSERT_EQ(kvrl_quic_rxfc_setup(&conn_, nullptr, 100000, 1000000, clock_of, &now_), 1);
        ASSERT_EQ(kvrl_quic_rxfc_setup(&strm_, &conn_, 1000, 4000, clock_of, &now_), 1);
    }
    KVRL_TIME_VALUE now_ = 1000;
    QUIC_RXFC conn_, strm_;
};

TEST_F(QuicRxfc, LimitsAndFinalSize) {
    struct Step {
        uint64_t end;
        int fin;
        int error;
    };
    struct Case {
        const char *name;
        Step steps[3];
    };
    const Case cases[] = {
        {"up to the window", {{1000, 0, 0}, {500, 0, 0}, {1000, 1, 0}}},
        {"beyond the window", {{1001, 0, int(QUIC_ERR_FLOW_CONTROL_ERROR)}, {0, 0, 0}, {0, 0, 0}}},
        {"data past the final size", {{800, 1, 0}, {900, 0, int(QUIC_ERR_FINAL_SIZE_ERROR)}, {0, 0, 0}}},
        {"final size changed", {{800, 1, 0}, {700, 1, int(QUIC_ERR_FINAL_SIZE_ERROR)}, {0, 0, 0}}},
        {"data below the final size", {{800, 1, 0}, {700, 0, 0}, {800, 1, 0}}},
        {"FIN below data seen", {{900, 0, 0}, {700, 1, int(QUIC_ERR_FINAL_SIZE_ERROR)}, {0, 0, 0}}},
    };
    for (const Case &c : cases) {
        SetUp();
        for (const Step &s : c.steps) {
            // An end of 0 marks the unused steps of a case.
            if (s.end == 0) {
                break;
            }
            // A violation is not a failed call: the frame is accepted with 1 and the fault is kept
            // in the record, where the next line reads and clears it before the following step.
            ASSERT_EQ(kvrl_quic_rxfc_on_frame(&strm_, s.end, s.fin), 1);
            EXPECT_EQ(kvrl_quic_rxfc_error(&strm_, 1), s.error) << c.name << " at " << s.end;
        }
    }
    // Only growth is charged, on both levels; a violation charges the credit.
    SetUp();
    kvrl_quic_rxfc_on_frame(&strm_, 600, 0);
    kvrl_quic_rxfc_on_frame(&strm_, 300, 0);
    // The stream had counted 600, so this end adds 900. The connection is charged all of it, 1500
    // in total, while the stream's count stops at its limit of 1000. The final size is recorded as
    // 1500 despite the violation.
    kvrl_quic_rxfc_on_frame(&strm_, 1500, 1);
    EXPECT_EQ(kvrl_quic_rxfc_received(&strm_), 1000u);
    EXPECT_EQ(kvrl_quic_rxfc_received(&conn_), 1500u);
    EXPECT_EQ(kvrl_quic_rxfc_credit(&strm_), 0u);
    uint64_t fs = 0;
    EXPECT_EQ(kvrl_quic_rxfc_final_size(&strm_, &fs), 1);
    EXPECT_EQ(fs, 1500u);
    EXPECT_EQ(kvrl_quic_rxfc_error(&strm_, 0), int(QUIC_ERR_FLOW_CONTROL_ERROR));

    // The connection's error shows through the stream's record.
    SetUp();
    QUIC_RXFC other;
    // This stream's own window of 200000 admits the frame below; the connection's 100000 is passed
    // by one byte, so the error belongs to the connection.
    ASSERT_EQ(kvrl_quic_rxfc_setup(&other, &conn_, 200000, 200000, clock_of, &now_), 1);
    kvrl_quic_rxfc_on_frame(&other, 100001, 0);
    EXPECT_EQ(kvrl_quic_rxfc_error(&strm_, 1), int(QUIC_ERR_FLOW_CONTROL_ERROR));
    // The read through strm_ cleared the connection's error, and this stream has none of its own,
    // so nothing is left to report.
    EXPECT_EQ(kvrl_quic_rxfc_error(&other, 0), 0);

    QUIC_RXFC orphan;
    ASSERT_EQ(kvrl_quic_rxfc_setup(&orphan, nullptr, 10, 10, clock_of, &now_), 1);
    // A record from the ordinary set-up without a parent stands for a connection. It is charged
    // only through its streams, so frames and retirements given to it directly are refused.
    EXPECT_EQ(kvrl_quic_rxfc_on_frame(&orphan, 5, 0), 0);
    EXPECT_EQ(kvrl_quic_rxfc_retire(&orphan, 1, 0), 0);
    // A stream's record cannot be a parent: there are only two levels.
    EXPECT_EQ(kvrl_quic_rxfc_setup(&orphan, &strm_, 10, 10, clock_of, &now_), 0);
    EXPECT_EQ(kvrl_quic_rxfc_parent(&strm_), &conn_);
    EXPECT_EQ(kvrl_quic_rxfc_parent(&conn_), nullptr);
}

TEST_F(QuicRxfc, RetiringRaisesTheLimit) {
    struct Case {
        uint64_t retire;
        KVRL_TIME_VALUE rtt;
        uint64_t limit;
        int changed;
    };
    // 1000 received: retiring 250 leaves 750 granted, at the threshold; the
    // first epoch has dt 0, so the window doubles for any rtt above 0.
    const Case cases[] = {{250, 1, 250 + 2000, 1}, {249, 1, 1000, 0}, {250, 0, 250 + 1000, 1}};
    for (const Case &c : cases) {
        SetUp();
        kvrl_quic_rxfc_on_frame(&strm_, 1000, 0);
        ASSERT_EQ(kvrl_quic_rxfc_retire(&strm_, c.retire, c.rtt), 1);
        // The new limit is the retired count plus the window. Retiring 249 leaves 751 granted,
        // just above the threshold, so the limit stays at 1000; an rtt of 0 raises it without
        // doubling the window.
        EXPECT_EQ(kvrl_quic_rxfc_limit(&strm_), c.limit) << c.retire;
        EXPECT_EQ(kvrl_quic_rxfc_limit_changed(&strm_, 1), c.changed) << c.retire;
        EXPECT_EQ(kvrl_quic_rxfc_limit_changed(&strm_, 0), 0);
        EXPECT_EQ(kvrl_quic_rxfc_retired(&strm_), c.retire);
    }
    SetUp();
    kvrl_quic_rxfc_on_frame(&strm_, 100, 0);
    // Retiring 101 of 100 received bytes is refused as a whole, so the retired count stays at 0.
    // Retiring nothing is allowed.
    EXPECT_EQ(kvrl_quic_rxfc_retire(&strm_, 101, 1), 0) << "more than was received";
    EXPECT_EQ(kvrl_quic_rxfc_retired(&strm_), 0u);
    EXPECT_EQ(kvrl_quic_rxfc_retire(&strm_, 0, 1), 1);
}

TEST_F(QuicRxfc, WindowDoublesOnlyWhenConsumedFastAndStopsAtTheMaximum) {
    // Consume a window in 1 ms per step with rtt 1 ms (fast: doubles) and
    // then with rtt 0.1 ms (slow: stays).
    kvrl_quic_rxfc_on_frame(&strm_, 1000, 0);
    // No time has passed since the start, so the window doubles to 2000 and the limit becomes 1000
    // + 2000 = 3000.
    ASSERT_EQ(kvrl_quic_rxfc_retire(&strm_, 1000, KVRL_TIME_MS), 1);
    EXPECT_EQ(strm_.window, 2000u);
    EXPECT_EQ(conn_.window, 100000u) << "the connection window is at least the stream's";
    uint64_t off = 1000;
    for (uint64_t want : {4000u, 4000u}) {
        now_ += KVRL_TIME_MS;
        // Moves the offset right up to the limit, so each round receives and retires a full
        // window. The first goes to 3000 and doubles the window to 4000; the second goes to 7000,
        // where another doubling would pass the maximum.
        off += strm_.limit - off;
        kvrl_quic_rxfc_on_frame(&strm_, off, 0);
        ASSERT_EQ(kvrl_quic_rxfc_retire(&strm_, off - strm_.retired, KVRL_TIME_MS), 1);
        EXPECT_EQ(strm_.window, want) << "capped at the maximum window";
    }
    // With the maximum lifted, the cap can no longer be what holds the window at 4000 below; only
    // the slow pace can.
    kvrl_quic_rxfc_set_max_window(&strm_, 1000000);
    now_ += 100 * KVRL_TIME_MS;
    off = strm_.limit;
    kvrl_quic_rxfc_on_frame(&strm_, off, 0);
    ASSERT_EQ(kvrl_quic_rxfc_retire(&strm_, off - strm_.retired, KVRL_TIME_MS / 10), 1);
    EXPECT_EQ(strm_.window, 4000u) << "slow consumption keeps the window";

    // Once the final size is known no raise is wanted.
    const uint64_t limit = strm_.limit;
    // The FIN arrives exactly at the limit, so it is no violation. Retiring all of it would
    // normally raise the limit, but no data can follow the final size.
    kvrl_quic_rxfc_on_frame(&strm_, strm_.limit, 1);
    kvrl_quic_rxfc_retire(&strm_, strm_.received - strm_.retired, KVRL_TIME_MS);
    EXPECT_EQ(strm_.limit, limit);
}

// A new limit never passes what MAX_DATA, MAX_STREAM_DATA (2^62 - 1) or
// MAX_STREAMS (2^60) can carry.
TEST(QuicRxfcCap, NewLimitsAreCapped) {
    KVRL_TIME_VALUE now = 5;
    QUIC_RXFC conn, strm;
    const uint64_t big = QUIC_MAX_STREAM_OFFSET - 1;
    ASSERT_EQ(kvrl_quic_rxfc_setup(&conn, nullptr, big, ~uint64_t(0), clock_of, &now), 1);
    ASSERT_EQ(kvrl_quic_rxfc_setup(&strm, &conn, big, ~uint64_t(0), clock_of, &now), 1);
    kvrl_quic_rxfc_on_frame(&strm, big - 4, 0);
    // Only 4 bytes stay granted, which calls for a raise, and retired count plus window would go
    // far past the cap. The limit already stands at the cap, so nothing changes and no update is
    // flagged.
    ASSERT_EQ(kvrl_quic_rxfc_retire(&strm, big - 4, 1), 1);
    EXPECT_EQ(kvrl_quic_rxfc_limit(&strm), big);
    EXPECT_EQ(kvrl_quic_rxfc_limit(&conn), big);
    EXPECT_EQ(kvrl_quic_rxfc_limit_changed(&strm, 1), 0) << "the capped limit is no change";

    QUIC_RXFC streams;
    const uint64_t most = uint64_t(1) << 60;
    // Unlike the ordinary set-up without a parent, a standalone record takes frames and
    // retirements itself.
    ASSERT_EQ(kvrl_quic_rxfc_setup_standalone(&streams, most - 10, clock_of, &now), 1);
    kvrl_quic_rxfc_on_frame(&streams, most - 10, 0);
    // 10 are still granted, and the new limit would be well above 2^60. It is cut to 2^60, which
    // is 10 more than before, so this time the change is flagged.
    ASSERT_EQ(kvrl_quic_rxfc_retire(&streams, most - 20, 1), 1);
    EXPECT_EQ(kvrl_quic_rxfc_limit(&streams), most);
    EXPECT_EQ(kvrl_quic_rxfc_limit_changed(&streams, 1), 1);
}

// Random frames and retirements against a plain model of the rules.
TEST(QuicRxfcModel, MatchesAModelUnderRandomFrames) {
    constexpr unsigned kSeed = 0xf10c;
    std::printf("seed %u\n", kSeed);
    std::mt19937_64 rng(kSeed);
    for (int round = 0; round < 200; ++round) {
        KVRL_TIME_VALUE now = 1;
        QUIC_RXFC conn, strm;
        kvrl_quic_rxfc_setup(&conn, nullptr, 1 << 20, 1 << 24, clock_of, &now);
        kvrl_quic_rxfc_setup(&strm, &conn, 1 << 12, 1 << 16, clock_of, &now);
        // All bits set means that the final size is not known yet.
        uint64_t highest = 0, final_size = ~uint64_t(0);
        for (int step = 0; step < 100; ++step) {
            now += rng() % 1000000;
            // Ends run from 0 to 63 past the limit, so a violation is possible in each step but
            // most frames pass.
            const uint64_t end = rng() % (strm.limit + 64);
            const int fin = rng() % 10 == 0;
            int want = 0;
            // The order of the checks matters: a frame beyond both a known final size and the
            // limit counts as a final size error, while a FIN below data already seen is looked at
            // only after the limit.
            if (final_size != ~uint64_t(0) && ((fin && end != final_size) || end > final_size)) {
                want = int(QUIC_ERR_FINAL_SIZE_ERROR);
            } else if (end > strm.limit) {
                want = int(QUIC_ERR_FLOW_CONTROL_ERROR);
            } else if (fin && end < highest) {
                want = int(QUIC_ERR_FINAL_SIZE_ERROR);
            }
            ASSERT_EQ(kvrl_quic_rxfc_on_frame(&strm, end, fin), 1);
            ASSERT_EQ(kvrl_quic_rxfc_error(&strm, 1), want) << "round " << round << " step " << step;
            // The model does not describe a record after a violation, so the round ends here.
            if (want != 0) {
                break;
            }
            if (fin) {
                final_size = end;
            }
            highest = end > highest ? end : highest;
            ASSERT_EQ(kvrl_quic_rxfc_received(&strm), highest);
            // Picks between 0 and all that was received but not yet retired, so the retirement
            // below has to succeed.
            const uint64_t n = rng() % (strm.received - strm.retired + 1);
            const uint64_t limit = strm.limit;
            // The rtt varies up to twice the largest clock step, so windows are consumed both
            // faster and slower than the doubling rule asks. Either way the limit must not shrink,
            // and the connection's window must not fall below the stream's.
            ASSERT_EQ(kvrl_quic_rxfc_retire(&strm, n, rng() % 2000000), 1);
            ASSERT_GE(strm.limit, limit);
            ASSERT_LE(strm.window, 1u << 16);
            ASSERT_GE(conn.window, strm.window);
        }
    }
}

}  // namespace
