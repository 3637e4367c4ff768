// The ACK manager, the frame-in-flight dispatcher and NewReno together: a
// sender whose packets are acknowledged, lost or reordered at random keeps
// the bytes in flight of the ACK manager and of the controller equal, its
// send streams whole, and the packet pool empty at the end.
#include "ssl/quic/cc_newreno.h"
#include "ssl/quic/quic_fifd.h"

#include "test/support/opener.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <deque>
#include <random>
#include <vector>

namespace {

// One run's shared state: a clock moved by hand, the ACK manager, the controller and the send
// stream. Its address is the argument of the clock, stream lookup and regeneration callbacks, so
// it has to stay in place until those objects are freed. Each loss rate starts with a new one.
struct World {
    KVRL_TIME_VALUE now = 1000 * KVRL_TIME_MS;
    KVRL_STATM statm{};
    KVRL_CC_DATA *cc = nullptr;
    KVRL_ACKM *ackm = nullptr;
    QUIC_CFQ *cfq = nullptr;
    QUIC_TXPIM *pim = nullptr;
    QUIC_SSTREAM *stream = nullptr;
    QUIC_FIFD fifd{};
    uint64_t regens = 0;
};

// Both the ACK manager and NewReno read this clock, so they agree on the time, which moves only
// when the step loop adds to it.
KVRL_TIME_VALUE clock_of(void *arg) { return static_cast<World *>(arg)->now; }

TEST(QuicRecovery, AckManagerAndNewRenoAgreeUnderRandomLoss) {
    kvrl_test::Opener opener;
    // A fixed seed repeats the same losses and jitter on each run. The generator is not reseeded
    // between loss rates, so the draws of a later rate depend on the earlier ones.
    constexpr unsigned kSeed = 0x2ec0;
    std::printf("seed %u\n", kSeed);
    std::mt19937 rng(kSeed);
    for (const unsigned loss_pct : {0u, 2u, 10u}) {
        World w;
        kvrl_statm_setup(&w.statm);
        w.cc = kvrl_cc_newreno_method.create(clock_of, &w);
        ASSERT_NE(w.cc, nullptr);
        w.ackm = kvrl_ackm_create(clock_of, &w, &w.statm, &kvrl_cc_newreno_method, w.cc, 0);
        w.cfq = kvrl_quic_cfq_create();
        w.pim = kvrl_quic_txpim_create();
        w.stream = kvrl_quic_sstream_create(1 << 16);
        ASSERT_TRUE(w.ackm && w.cfq && w.pim && w.stream);
        ASSERT_EQ(
            kvrl_quic_fifd_setup(
                &w.fifd, w.cfq, w.ackm, w.pim,
                [](uint64_t id, uint32_t, void *a) { return id == 0 ? static_cast<World *>(a)->stream : nullptr; }, &w,
                [](uint64_t, uint64_t, QUIC_TXPIM_PKT *, void *a) { ++static_cast<World *>(a)->regens; }, &w, nullptr,
                nullptr, nullptr, nullptr),
            1);
        kvrl_ackm_on_handshake_confirmed(w.ackm);
        // The cast holds because the object came from NewReno's own create; it exposes the
        // counters compared below.
        const auto *nr = reinterpret_cast<const KVRL_CC_NEWRENO *>(w.cc);

        std::vector<unsigned char> data(200000);
        for (unsigned char &c : data) {
            c = static_cast<unsigned char>(rng());
        }
        size_t fed = 0;
        uint64_t pn = 0;
        struct Wire {
            uint64_t pn;
            KVRL_TIME_VALUE arrives;
        };
        std::deque<Wire> wire;  // packets on their way; their ACKs come back at `arrives`
        std::vector<uint64_t> received;
        // The bound is 200000 steps of 0.1 ms, 20 s of simulated time, so a stalled transfer ends
        // in a failed expectation rather than a hang.
        for (int step = 0; step < 200000 && !(fed == data.size() && kvrl_quic_sstream_all_acked(w.stream)); ++step) {
            w.now += 100000;  // 0.1 ms
            if (fed < data.size()) {
                size_t used;
                // The stream is created with 65536 bytes for 200000 bytes of data, so an append
                // may take only part; `used` says how far to advance, and the FIN waits for the
                // last byte.
                kvrl_quic_sstream_append(w.stream, data.data() + fed, data.size() - fed, &used);
                fed += used;
                if (fed == data.size()) {
                    kvrl_quic_sstream_set_fin(w.stream);
                }
            }
            // Send while the controller allows.
            while (kvrl_cc_newreno_method.get_send_allowance(w.cc) >= 1200) {
                QUIC_FRAME_STREAM h{};
                KVRL_QTX_IOVEC iov[2];
                size_t n = 2;
                if (!kvrl_quic_sstream_next_frame(w.stream, 0, &h, iov, &n)) {
                    break;
                }
                // At most 1100 bytes plus the 60 counted as overhead make 1160, which stays within
                // the 1200 the loop asks of the controller.
                const uint64_t len = h.length < 1100 ? h.length : 1100;
                QUIC_TXPIM_PKT *p = kvrl_quic_txpim_pkt_alloc(w.pim);
                ASSERT_NE(p, nullptr);
                QUIC_TXPIM_CHUNK c{};
                c.stream_id = 0;
                c.start = h.offset;
                // The end is inclusive: offset 2200 with 1100 bytes gives 2200 to 3299.
                c.end = h.offset + len - 1;
                // A frame cut to 1100 bytes must not carry the FIN, since its tail is still to be
                // sent.
                c.has_fin = h.is_fin && len == h.length;
                ASSERT_EQ(kvrl_quic_txpim_pkt_append_chunk(p, &c), 1);
                p->ackm_pkt.pkt_num = pn;
                p->ackm_pkt.num_bytes = uint32_t(len + 60);
                p->ackm_pkt.time = w.now;
                p->ackm_pkt.largest_acked = ~uint64_t(0);
                p->ackm_pkt.pkt_space = QUIC_SPACE_APP;
                p->ackm_pkt.is_inflight = 1;
                p->ackm_pkt.is_ack_eliciting = 1;
                ASSERT_EQ(kvrl_quic_fifd_pkt_commit(&w.fifd, p), 1);
                // The loss is drawn after the commit, so the sender counts a dropped packet as in
                // flight. At 2 percent the draws 0 and 1 drop it; at 0 none do, leaving only
                // reordering.
                if (rng() % 100 >= loss_pct) {
                    // Round trip 20 ms, jitter up to 3 ms (reordering).
                    wire.push_back({pn, w.now + 20 * KVRL_TIME_MS + rng() % (3 * KVRL_TIME_MS)});
                }
                ++pn;
            }
            // ACKs that have come back, each for everything received so far.
            bool any = false;
            // Jitter leaves the arrival times unsorted, so the whole queue is searched, not just
            // its front.
            for (auto it = wire.begin(); it != wire.end();) {
                if (it->arrives <= w.now) {
                    received.push_back(it->pn);
                    it = wire.erase(it);
                    any = true;
                } else {
                    ++it;
                }
            }
            if (any) {
                std::sort(received.begin(), received.end(), std::greater<>());
                std::vector<QUIC_ACK_RANGE> ranges;
                for (uint64_t r : received) {
                    // Descending order lets one pass build the ranges, highest first: 9, 8, 5
                    // gives 8 to 9, then 5 to 5. A repeated number would match neither branch and
                    // be skipped.
                    if (!ranges.empty() && ranges.back().start_pn == r + 1) {
                        ranges.back().start_pn = r;
                    } else if (ranges.empty() || ranges.back().start_pn > r) {
                        ranges.push_back({r, r});
                    }
                }
                if (ranges.size() > 32) {
                    // Cutting the tail drops the lowest packet numbers and keeps the newest 32
                    // ranges.
                    ranges.resize(32);
                }
                QUIC_FRAME_ACK f{};
                f.ranges = ranges.data();
                f.range_count = ranges.size();
                ASSERT_EQ(kvrl_ackm_on_rx_ack_frame(w.ackm, &f, QUIC_SPACE_APP), 1);
            }
            const KVRL_TIME_VALUE deadline = kvrl_ackm_get_loss_detection_deadline(w.ackm);
            // A deadline of zero is taken as no timer set.
            if (deadline != 0 && deadline <= w.now) {
                kvrl_ackm_on_timeout(w.ackm);
                KVRL_ACKM_PROBE_INFO *probe = kvrl_ackm_get_probe_request(w.ackm);
                if (probe->pto[QUIC_SPACE_APP] > 0) {
                    // The probe: the oldest unacknowledged packet is given up
                    // so its bytes are sent again.
                    --probe->pto[QUIC_SPACE_APP];
                    uint64_t oldest;
                    if (w.ackm->tx[QUIC_SPACE_APP].head != nullptr) {
                        oldest = w.ackm->tx[QUIC_SPACE_APP].head->pkt_num;
                        kvrl_ackm_mark_packet_pseudo_lost(w.ackm, QUIC_SPACE_APP, oldest);
                    }
                }
            }
            // Compared after sending, ACKs and timeouts, so a disagreement is caught in the step
            // that caused it.
            ASSERT_EQ(nr->bytes_in_flight, w.ackm->bytes_in_flight) << "step " << step;
            ASSERT_GE(nr->cong_wnd, nr->min_wnd);
        }
        EXPECT_TRUE(kvrl_quic_sstream_all_acked(w.stream)) << "loss " << loss_pct;
        EXPECT_EQ(nr->bytes_in_flight, w.ackm->bytes_in_flight);
        if (loss_pct > 0) {
            EXPECT_GT(w.regens, 0u);
        }
        // Packets whose ACKs never came are still held: give them up.
        uint64_t left;
        while (kvrl_ackm_get_largest_unacked(w.ackm, QUIC_SPACE_APP, &left)) {
            // The assertion also ends the loop: if marking failed, the same packet could be
            // returned forever.
            ASSERT_EQ(kvrl_ackm_mark_packet_pseudo_lost(w.ackm, QUIC_SPACE_APP, left), 1);
        }
        EXPECT_EQ(nr->bytes_in_flight, 0u);
        kvrl_ackm_free(w.ackm);
        // Read after the ACK manager is gone but before the pool itself is freed.
        EXPECT_EQ(kvrl_quic_txpim_get_in_use(w.pim), 0u) << "loss " << loss_pct;
        kvrl_quic_txpim_free(w.pim);
        kvrl_quic_cfq_free(w.cfq);
        kvrl_quic_sstream_destroy(w.stream);
        kvrl_cc_newreno_method.destroy(w.cc);
    }
}

}  // namespace
