// The frame-in-flight dispatcher over a real ACK manager, control-frame
// queue, packet pool and send streams.
#include "ssl/quic/quic_fifd.h"

#include "test/support/opener.h"

#include <string>
#include <vector>

namespace {

constexpr uint64_t kCrypto = QUIC_TXPIM_CRYPTO_STREAM;

class QuicFifd : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        kvrl_statm_setup(&statm_);
        ASSERT_NE(ackm_ = kvrl_ackm_create([](void *a) { return *static_cast<KVRL_TIME_VALUE *>(a); }, &now_, &statm_,
                                           nullptr, nullptr, 0),
                  nullptr);
        ASSERT_NE(cfq_ = kvrl_quic_cfq_create(), nullptr);
        ASSERT_NE(pim_ = kvrl_quic_txpim_create(), nullptr);
        ASSERT_NE(s4_ = kvrl_quic_sstream_create(1000), nullptr);
        ASSERT_NE(crypto_ = kvrl_quic_sstream_create(1000), nullptr);
        ASSERT_EQ(kvrl_quic_fifd_setup(&fifd_, cfq_, ackm_, pim_, get_sstream, this, frame_cb<'R'>, this, frame_cb<'C'>,
                                       this, updated_cb, this),
                  1);
    }
    void TearDown() override {
        kvrl_ackm_free(ackm_);
        kvrl_quic_txpim_free(pim_);
        kvrl_quic_cfq_free(cfq_);
        kvrl_quic_sstream_destroy(s4_);
        kvrl_quic_sstream_destroy(crypto_);
        kvrl_quic_fifd_cleanup(&fifd_);
    }
    static QUIC_SSTREAM *get_sstream(uint64_t id, uint32_t, void *arg) {
        auto *t = static_cast<QuicFifd *>(arg);
        return id == 4 && !t->stream_gone_ ? t->s4_ : id == kCrypto ? t->crypto_ : nullptr;
    }
    template <char kind>
    static void frame_cb(uint64_t type, uint64_t id, QUIC_TXPIM_PKT *, void *arg) {
        static_cast<QuicFifd *>(arg)->calls_.push_back(std::string(1, kind) + " " + std::to_string(type) + " " +
                                                       (id == kCrypto ? "-" : std::to_string(id)));
    }
    static void updated_cb(uint64_t id, void *arg) {
        static_cast<QuicFifd *>(arg)->calls_.push_back("U " + std::to_string(id));
    }

    // Commits packet pn of the Application space with the chunks given.
    QUIC_TXPIM_PKT *commit(uint64_t pn, std::vector<QUIC_TXPIM_CHUNK> chunks, uint32_t space = QUIC_SPACE_APP) {
        QUIC_TXPIM_PKT *p = kvrl_quic_txpim_pkt_alloc(pim_);
        p->ackm_pkt.pkt_num = pn;
        p->ackm_pkt.num_bytes = 100;
        p->ackm_pkt.time = now_;
        p->ackm_pkt.largest_acked = ~uint64_t(0);
        p->ackm_pkt.pkt_space = space;
        p->ackm_pkt.is_inflight = 1;
        p->ackm_pkt.is_ack_eliciting = 1;
        for (const QUIC_TXPIM_CHUNK &c : chunks) {
            EXPECT_EQ(kvrl_quic_txpim_pkt_append_chunk(p, &c), 1);
        }
        return p;
    }
    int ack(uint64_t pn, uint32_t space = QUIC_SPACE_APP) {
        now_ += 10 * KVRL_TIME_MS;
        QUIC_ACK_RANGE r{pn, pn};
        QUIC_FRAME_ACK f{};
        f.ranges = &r;
        f.range_count = 1;
        return kvrl_ackm_on_rx_ack_frame(ackm_, &f, space);
    }

    KVRL_TIME_VALUE now_ = 1000 * KVRL_TIME_MS;
    KVRL_STATM statm_;
    KVRL_ACKM *ackm_ = nullptr;
    QUIC_CFQ *cfq_ = nullptr;
    QUIC_TXPIM *pim_ = nullptr;
    QUIC_SSTREAM *s4_ = nullptr, *crypto_ = nullptr;
    QUIC_FIFD fifd_{};
    bool stream_gone_ = false;
    std::vector<std::string> calls_;
};

QUIC_TXPIM_CHUNK chunk(uint64_t id, uint64_t start, uint64_t end, bool fin = false) {
    QUIC_TXPIM_CHUNK c{};
    c.stream_id = id;
    c.start = start;
    c.end = end;
    c.has_fin = fin;
    return c;
}

TEST_F(QuicFifd, SetupNeedsItsParts) {
    QUIC_FIFD f;
    EXPECT_EQ(kvrl_quic_fifd_setup(&f, nullptr, ackm_, pim_, get_sstream, this, frame_cb<'R'>, this, nullptr, nullptr,
                                   nullptr, nullptr),
              0);
    EXPECT_EQ(kvrl_quic_fifd_setup(&f, cfq_, ackm_, pim_, get_sstream, this, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
              0);
}

TEST_F(QuicFifd, LostStreamDataAndFinComeBack) {
    unsigned char data[100] = {};
    size_t used;
    ASSERT_EQ(kvrl_quic_sstream_append(s4_, data, 100, &used), 1);
    kvrl_quic_sstream_set_fin(s4_);
    QUIC_TXPIM_PKT *p = commit(0, {chunk(4, 0, 99, true)});
    ASSERT_EQ(kvrl_quic_fifd_pkt_commit(&fifd_, p), 1);
    EXPECT_EQ(kvrl_quic_sstream_has_pending(s4_), 0);
    EXPECT_EQ(s4_->fin_sent, 1);
    ASSERT_EQ(kvrl_ackm_mark_packet_pseudo_lost(ackm_, QUIC_SPACE_APP, 0), 1);
    EXPECT_EQ(calls_, (std::vector<std::string>{"R 17 4", "U 4"}));
    EXPECT_EQ(s4_->fin_sent, 0);
    QUIC_FRAME_STREAM h{};
    KVRL_QTX_IOVEC iov[2];
    size_t n = 2;
    ASSERT_EQ(kvrl_quic_sstream_next_frame(s4_, 0, &h, iov, &n), 1);
    EXPECT_EQ(h.offset, 0u);
    EXPECT_EQ(h.length, 100u);
    EXPECT_EQ(h.is_fin, 1u);
    EXPECT_EQ(kvrl_quic_txpim_get_in_use(pim_), 0u) << "the record went back to the pool";
}

TEST_F(QuicFifd, FinAloneOnAnEmptyStream) {
    // A FIN at offset 0 (an empty stream, as the packetiser records it):
    // its chunk ends one below 0, which wraps to 2^64 - 1.  Sending, losing
    // and acknowledging it must still leave the stream's end right.
    kvrl_quic_sstream_set_fin(s4_);
    QUIC_TXPIM_PKT *p = commit(0, {chunk(4, 0, ~uint64_t(0), true)});
    ASSERT_EQ(kvrl_quic_fifd_pkt_commit(&fifd_, p), 1);
    EXPECT_EQ(s4_->fin_sent, 1);
    ASSERT_EQ(kvrl_ackm_mark_packet_pseudo_lost(ackm_, QUIC_SPACE_APP, 0), 1);
    EXPECT_EQ(s4_->fin_sent, 0);
    QUIC_TXPIM_PKT *again = commit(1, {chunk(4, 0, ~uint64_t(0), true)});
    ASSERT_EQ(kvrl_quic_fifd_pkt_commit(&fifd_, again), 1);
    ASSERT_EQ(ack(1), 1);
    EXPECT_EQ(kvrl_quic_sstream_all_acked(s4_), 1);
}

TEST_F(QuicFifd, AcknowledgedAfterTheStreamWentAway) {
    unsigned char data[10] = {};
    size_t used;
    kvrl_quic_sstream_append(s4_, data, 10, &used);
    unsigned char frame[9] = {0x1b};
    int freed = 0;
    QUIC_CFQ_ITEM *item = kvrl_quic_cfq_queue_frame(
        cfq_, 1, QUIC_SPACE_APP, 0x19, 0, frame, 9, [](unsigned char *, size_t, void *a) { ++*static_cast<int *>(a); },
        &freed);
    QUIC_TXPIM_PKT *p = commit(0, {chunk(4, 0, 9)});
    kvrl_quic_txpim_pkt_add_cfq_item(p, item);
    ASSERT_EQ(kvrl_quic_fifd_pkt_commit(&fifd_, p), 1);
    EXPECT_EQ(kvrl_quic_cfq_item_get_state(item), QUIC_CFQ_STATE_TX);
    stream_gone_ = true;
    ASSERT_EQ(ack(0), 1);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(kvrl_quic_txpim_get_in_use(pim_), 0u);
}

TEST_F(QuicFifd, ResetStreamOnlyPacket) {
    QUIC_TXPIM_CHUNK c = chunk(8, 1, 0);
    c.has_reset_stream = 1;
    // Stream 8 has no send stream to look up: its RESET_STREAM is still
    // confirmed on acknowledgement.
    QUIC_TXPIM_PKT *p = commit(0, {c});
    ASSERT_EQ(kvrl_quic_fifd_pkt_commit(&fifd_, p), 1);
    ASSERT_EQ(ack(0), 1);
    EXPECT_EQ(calls_, (std::vector<std::string>{"C 4 8"}));

    calls_.clear();
    c.stream_id = 4;
    p = commit(1, {c});
    ASSERT_EQ(kvrl_quic_fifd_pkt_commit(&fifd_, p), 1);
    ASSERT_EQ(kvrl_ackm_mark_packet_pseudo_lost(ackm_, QUIC_SPACE_APP, 1), 1);
    EXPECT_EQ(calls_, (std::vector<std::string>{"R 4 4", "R 17 4"}));
}

// A stream without a send part still gets its control frames back: a
// receive-only stream its credit and its STOP_SENDING, a reset stream
// (the reset gives up the send part) its RESET_STREAM.
TEST_F(QuicFifd, LostControlFramesOfAStreamWithoutASendPartAreRegenerated) {
    struct Row {
        const char *name;
        bool stop_sending, reset_stream;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"credit only", false, false, {"R 17 4"}},
        {"STOP_SENDING of a receive-only stream", true, false, {"R 5 4", "R 17 4"}},
        {"RESET_STREAM after the reset", false, true, {"R 4 4", "R 17 4"}},
        {"both", true, true, {"R 5 4", "R 4 4", "R 17 4"}},
    };
    stream_gone_ = true;
    uint64_t pn = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        calls_.clear();
        QUIC_TXPIM_CHUNK c = chunk(4, 1, 0);
        c.has_stop_sending = r.stop_sending;
        c.has_reset_stream = r.reset_stream;
        QUIC_TXPIM_PKT *p = commit(pn, {c});
        ASSERT_EQ(kvrl_quic_fifd_pkt_commit(&fifd_, p), 1);
        ASSERT_EQ(kvrl_ackm_mark_packet_pseudo_lost(ackm_, QUIC_SPACE_APP, pn), 1);
        EXPECT_EQ(calls_, r.calls);
        ++pn;
    }
}

TEST_F(QuicFifd, LostFlagsAreRegeneratedInOrderAfterTheRest) {
    unsigned char crypto[20] = {};
    size_t used;
    kvrl_quic_sstream_append(crypto_, crypto, 20, &used);
    unsigned char frame[9] = {0x1b};
    QUIC_CFQ_ITEM *pr = kvrl_quic_cfq_queue_frame(cfq_, 0, QUIC_SPACE_APP, 0x1b, QUIC_CFQ_ITEM_FLAG_UNRELIABLE, frame,
                                                  9, nullptr, nullptr);
    QUIC_CFQ_ITEM *rel = kvrl_quic_cfq_queue_frame(cfq_, 1, QUIC_SPACE_APP, 0x19, 0, frame, 2, nullptr, nullptr);
    QUIC_TXPIM_PKT *p = commit(0, {chunk(kCrypto, 0, 19)});
    kvrl_quic_txpim_pkt_add_cfq_item(p, pr);
    kvrl_quic_txpim_pkt_add_cfq_item(p, rel);
    p->had_handshake_done_frame = 1;
    p->had_max_data_frame = 1;
    p->had_ack_frame = 1;
    p->had_conn_close = 1;
    ASSERT_EQ(kvrl_quic_fifd_pkt_commit(&fifd_, p), 1);
    kvrl_quic_fifd_pkt_discard_unreliable(&fifd_, p);
    EXPECT_EQ(kvrl_quic_cfq_item_get_state(pr), QUIC_CFQ_STATE_FREE);
    EXPECT_EQ(p->retx_head, rel);
    EXPECT_EQ(rel->pkt_prev, nullptr);
    ASSERT_EQ(kvrl_ackm_mark_packet_pseudo_lost(ackm_, QUIC_SPACE_APP, 0), 1);
    EXPECT_EQ(calls_, (std::vector<std::string>{"R 17 -", "R 30 -", "R 16 -", "R 3 -"}));
    EXPECT_EQ(kvrl_quic_cfq_item_get_state(rel), QUIC_CFQ_STATE_NEW) << "resent unchanged";
    EXPECT_EQ(kvrl_quic_sstream_has_pending(crypto_), 1);
}

TEST_F(QuicFifd, DiscardReleasesWithoutLookingAtChunks) {
    QUIC_CFQ_ITEM *rel = kvrl_quic_cfq_queue_frame(cfq_, 1, QUIC_SPACE_INITIAL, 0x07, 0, nullptr, 0, nullptr, nullptr);
    QUIC_TXPIM_PKT *p = commit(0, {chunk(kCrypto, 0, 9)}, QUIC_SPACE_INITIAL);
    kvrl_quic_txpim_pkt_add_cfq_item(p, rel);
    unsigned char crypto[10] = {};
    size_t used;
    kvrl_quic_sstream_append(crypto_, crypto, 10, &used);
    ASSERT_EQ(kvrl_quic_fifd_pkt_commit(&fifd_, p), 1);
    ASSERT_EQ(kvrl_ackm_on_pkt_space_discarded(ackm_, QUIC_SPACE_INITIAL), 1);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(kvrl_quic_cfq_item_get_state(rel), QUIC_CFQ_STATE_FREE);
    EXPECT_EQ(kvrl_quic_txpim_get_in_use(pim_), 0u);

    // A FIN the stream does not have is refused at commit.
    p = commit(0, {chunk(4, 1, 0, true)});
    EXPECT_EQ(kvrl_quic_fifd_pkt_commit(&fifd_, p), 0);
    kvrl_quic_txpim_pkt_release(pim_, p);
}

}  // namespace
