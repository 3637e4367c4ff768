// The TX packetiser through the real QTX with fixed keys, over a real ACK
// manager, stream map, control-frame queue and flow controllers: the
// client's padded first flight, the anti-amplification limit, the three
// archetypes, the frame order of a packet, closing, rebuilt frames after
// loss, stream frames with implicit and explicit lengths, the setters'
// refusals and the frame-length choice.
#include "ssl/quic/quic_txp.h"

#include "ssl/quic/quic_record_shared.h"
#include "test/support/opener.h"
#include "test/support/quic_real_channel.h"
#include "test/support/raised.h"

#include "internal/mem.h"

#include <kovrel/err.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct FakeCc {
    uint64_t allowance = ~uint64_t(0);
};

KVRL_CC_DATA *as_cc(FakeCc *c) { return reinterpret_cast<KVRL_CC_DATA *>(c); }

const KVRL_CC_METHOD &fake_cc_method() {
    static const KVRL_CC_METHOD m = [] {
        KVRL_CC_METHOD x{};
        x.get_send_allowance = [](KVRL_CC_DATA *cc) { return reinterpret_cast<FakeCc *>(cc)->allowance; };
        x.get_wakeup_deadline = [](KVRL_CC_DATA *) { return KVRL_TIME_VALUE(777); };
        return x;
    }();
    return m;
}

TEST(QuicTxpChooseFrameLen, Table) {
    struct Row {
        uint64_t room, len, hdr;
        int ok;
        uint64_t want_hdr, want_data;
    };
    const Row rows[] = {
        {10, 100, 3, 1, 4, 6},   // 1-byte length field: 6 bytes
        {70, 100, 3, 1, 5, 65},  // 1 byte caps at 63, 2 bytes carry 65
        {100, 60, 3, 1, 4, 60},  // every size carries 60: the smallest field
        {4, 0, 3, 1, 4, 0},      // a FIN alone in exactly its header
        {3, 0, 3, 0, 0, 0},      // no room for the header
        {4, 5, 3, 0, 0, 0},      // a header and nothing else
        {20000, 20000, 3, 1, 7, 19993},
    };
    for (const Row &r : rows) {
        uint64_t h = 0, d = 0;
        ASSERT_EQ(txp_choose_frame_len(r.room, r.len, r.hdr, &h, &d), r.ok) << r.room << " " << r.len;
        if (r.ok) {
            EXPECT_EQ(h, r.want_hdr) << r.room << " " << r.len;
            EXPECT_EQ(d, r.want_data) << r.room << " " << r.len;
        }
    }
}

class QuicTxp : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { make(false); }
    void TearDown() override { destroy(); }

    static KVRL_TIME_VALUE now_fn(void *arg) { return *static_cast<KVRL_TIME_VALUE *>(arg); }

    void destroy() {
        // Records still tracked go back to the pool through the dispatcher.
        for (uint32_t i = 0; ackm_ != nullptr && i < QUIC_SPACE_COUNT; ++i) {
            kvrl_ackm_on_pkt_space_discarded(ackm_, i);
        }
        kvrl_quic_tx_packetiser_free(txp_);
        txp_ = nullptr;
        kvrl_quic_stream_map_cleanup(&qsm_);
        kvrl_ackm_free(ackm_);
        ackm_ = nullptr;
        kvrl_quic_txpim_free(txpim_);
        txpim_ = nullptr;
        kvrl_quic_cfq_free(cfq_);
        cfq_ = nullptr;
        for (QUIC_SSTREAM *&c : crypto_) {
            kvrl_quic_sstream_destroy(c);
            c = nullptr;
        }
        kvrl_qtx_destroy(qtx_);
        qtx_ = nullptr;
    }

    void make(bool server) {
        destroy();
        KVRL_QTX_ARGS qa{nullptr, nullptr, nullptr, 1200, nullptr, nullptr};
        ASSERT_NE(qtx_ = kvrl_qtx_create(&qa), nullptr);
        ASSERT_NE(txpim_ = kvrl_quic_txpim_create(), nullptr);
        ASSERT_NE(cfq_ = kvrl_quic_cfq_create(), nullptr);
        kvrl_statm_setup(&statm_);
        ASSERT_NE(ackm_ = kvrl_ackm_create(now_fn, &now_, &statm_, nullptr, nullptr, server), nullptr);
        ch_.reset(server);
        ASSERT_TRUE(ch_.ok());
        ASSERT_TRUE(kvrl_quic_stream_map_setup(&qsm_, nullptr, nullptr, &bidi_, &uni_, ch_.get()));
        ASSERT_TRUE(kvrl_quic_txfc_setup(&conn_txfc_, nullptr));
        ASSERT_TRUE(quic_txfc_raise_limit(&conn_txfc_, 1 << 20));
        ASSERT_TRUE(kvrl_quic_rxfc_setup(&conn_rxfc_, nullptr, 1000, 4000, now_fn, &now_));
        ASSERT_TRUE(kvrl_quic_rxfc_setup_standalone(&bidi_, 10, now_fn, &now_));
        ASSERT_TRUE(kvrl_quic_rxfc_setup_standalone(&uni_, 10, now_fn, &now_));
        KVRL_QUIC_TX_PACKETISER_ARGS a{};
        a.cur_dcid.id_length = 8;
        std::memset(a.cur_dcid.id_bytes, 0xDC, 8);
        a.cur_scid.id_length = 8;
        std::memset(a.cur_scid.id_bytes, 0x5C, 8);
        a.ack_delay_exponent = 3;
        a.qtx = qtx_;
        a.txpim = txpim_;
        a.cfq = cfq_;
        a.ackm = ackm_;
        a.qsm = &qsm_;
        a.conn_txfc = &conn_txfc_;
        a.conn_rxfc = &conn_rxfc_;
        a.max_streams_bidi_rxfc = &bidi_;
        a.max_streams_uni_rxfc = &uni_;
        a.cc_method = &fake_cc_method();
        a.cc_data = as_cc(&cc_);
        a.now = now_fn;
        a.now_arg = &now_;
        a.protocol_version = QUIC_VERSION_1;
        for (uint32_t i = 0; i < QUIC_SPACE_COUNT; ++i) {
            ASSERT_NE(crypto_[i] = kvrl_quic_sstream_create(4096), nullptr);
            a.crypto[i] = crypto_[i];
        }
        ASSERT_NE(txp_ = kvrl_quic_tx_packetiser_new(&a), nullptr);
        kvrl_quic_tx_packetiser_set_msg_callback(txp_, msg_cb, this);
        if (!server) {
            kvrl_quic_tx_packetiser_set_validated(txp_);
        }
        frames_.clear();
    }
    static void msg_cb(int write_p, int version, int type, const void *buf, size_t len, void *conn, void *) {
        auto *t = static_cast<QuicTxp *>(conn);
        EXPECT_EQ(write_p, 1);
        EXPECT_EQ(version, 1);
        const auto first = *static_cast<const uint8_t *>(buf);
        t->frames_.push_back(std::to_string(type - 0x200) + ":" + std::to_string(first) + "/" + std::to_string(len));
    }
    // Frame types written, in order (from the message callback).
    std::vector<int> types() const {
        std::vector<int> out;
        for (const std::string &f : frames_) {
            out.push_back(std::stoi(f.substr(2, f.find('/') - 2)));
        }
        return out;
    }
    void keys(uint32_t level) {
        const Bytes secret(kvrl_qrl_get_suite_secret_len(QUIC_SUITE_AES128GCM), uint8_t(level + 1));
        ASSERT_EQ(1, kvrl_qtx_provide_secret(qtx_, level, QUIC_SUITE_AES128GCM, nullptr, secret.data(), secret.size()));
    }
    void crypto_data(uint32_t space, size_t n) {
        Bytes b(n, 0xC7);
        size_t used = 0;
        ASSERT_TRUE(kvrl_quic_sstream_append(crypto_[space], b.data(), b.size(), &used));
        ASSERT_EQ(used, n);
    }
    std::vector<size_t> datagrams() {
        std::vector<size_t> out;
        BIO_MSG m{};
        while (kvrl_qtx_take_datagram(qtx_, &m)) {
            out.push_back(m.data_len);
        }
        return out;
    }
    int gen() {
        frames_.clear();
        status_ = QUIC_TXP_STATUS{};
        return kvrl_quic_tx_packetiser_generate(txp_, &status_);
    }
    // A received packet so that the ACK manager wants to acknowledge it.
    void received(uint32_t space, uint64_t pn) {
        KVRL_ACKM_RX_PKT r{};
        r.pkt_num = pn;
        r.time = now_;
        r.pkt_space = space;
        r.is_ack_eliciting = 1;
        ASSERT_TRUE(kvrl_ackm_on_rx_packet(ackm_, &r));
    }
    QUIC_STREAM *stream(uint64_t id, size_t n, bool fin, uint64_t credit = 1 << 16) {
        QUIC_STREAM *s = kvrl_quic_stream_create(&qsm_, id, int(id & 3));
        EXPECT_NE(s, nullptr);
        s->sstream = kvrl_quic_sstream_create(4096);
        EXPECT_TRUE(kvrl_quic_txfc_setup(&s->txfc, &conn_txfc_));
        EXPECT_TRUE(quic_txfc_raise_limit(&s->txfc, credit));
        EXPECT_TRUE(kvrl_quic_rxfc_setup(&s->rxfc, &conn_rxfc_, 100, 400, now_fn, &now_));
        Bytes b(n, 0x33);
        size_t used = 0;
        EXPECT_TRUE(kvrl_quic_sstream_append(s->sstream, b.data(), b.size(), &used));
        if (fin) {
            kvrl_quic_sstream_set_fin(s->sstream);
        }
        EXPECT_TRUE(kvrl_quic_stream_map_use_send_part(&qsm_, s));
        kvrl_quic_stream_map_update_state(&qsm_, s);
        return s;
    }

    KVRL_TIME_VALUE now_ = 1000 * KVRL_TIME_MS;
    FakeCc cc_;
    quic_test::RealChannel ch_;
    KVRL_QTX *qtx_ = nullptr;
    QUIC_TXPIM *txpim_ = nullptr;
    QUIC_CFQ *cfq_ = nullptr;
    KVRL_STATM statm_{};
    KVRL_ACKM *ackm_ = nullptr;
    QUIC_STREAM_MAP qsm_{};
    QUIC_TXFC conn_txfc_{};
    QUIC_RXFC conn_rxfc_{}, bidi_{}, uni_{};
    QUIC_SSTREAM *crypto_[QUIC_SPACE_COUNT] = {};
    KVRL_QUIC_TX_PACKETISER *txp_ = nullptr;
    QUIC_TXP_STATUS status_{};
    std::vector<std::string> frames_;
};

TEST_F(QuicTxp, ClientFirstFlightIsPaddedInTheInitialPacket) {
    keys(QUIC_LEVEL_INITIAL);
    crypto_data(QUIC_SPACE_INITIAL, 300);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(status_.sent_pkt, 1u);
    EXPECT_EQ(status_.sent_ack_eliciting, 1);
    EXPECT_EQ(datagrams(), std::vector<size_t>{1200});
    EXPECT_EQ(types(), (std::vector<int>{QUIC_FRAME_TYPE_CRYPTO, QUIC_FRAME_TYPE_PADDING}));
    EXPECT_EQ(kvrl_quic_tx_packetiser_get_next_pn(txp_, QUIC_SPACE_INITIAL), 1u);
    EXPECT_EQ(kvrl_quic_tx_packetiser_get_next_pn(txp_, QUIC_SPACE_HANDSHAKE), 0u);
    EXPECT_EQ(kvrl_quic_tx_packetiser_get_next_pn(txp_, 3), ~uint64_t(0));
    EXPECT_EQ(kvrl_quic_sstream_has_pending(crypto_[QUIC_SPACE_INITIAL]), 0);
    // In flight with the padding counted.
    EXPECT_EQ(ackm_->bytes_in_flight, 1200u);
    // Nothing more to send.
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(status_.sent_pkt, 0u);
}

// A discarded level builds no packet again, its CRYPTO stream is no longer
// asked, and the levels still in use go on sending; its staging room and
// piece list stay with the packetiser (kept across calls, they only grow).
// Discarding the 0-RTT level changes nothing.
TEST_F(QuicTxp, ADiscardedLevelStopsSendingAndKeepsItsStagingRoom) {
    keys(QUIC_LEVEL_INITIAL);
    keys(QUIC_LEVEL_HANDSHAKE);
    crypto_data(QUIC_SPACE_INITIAL, 300);
    ASSERT_EQ(gen(), 1);
    ASSERT_EQ(status_.sent_pkt, 1u);
    const KVRL_QUIC_TXP_LEVEL_BUF initial = txp_->el[QUIC_LEVEL_INITIAL];
    ASSERT_NE(initial.scratch, nullptr);
    ASSERT_NE(initial.iovec, nullptr);
    datagrams();

    const KVRL_QUIC_TXP_LEVEL_BUF zero_rtt = txp_->el[QUIC_LEVEL_0RTT];
    ASSERT_EQ(kvrl_quic_tx_packetiser_discard_enc_level(txp_, QUIC_LEVEL_0RTT), 1);
    for (uint32_t i = 0; i < QUIC_SPACE_COUNT; ++i) {
        EXPECT_EQ(txp_->args.crypto[i], crypto_[i]) << i;
    }
    EXPECT_EQ(std::memcmp(&txp_->el[QUIC_LEVEL_0RTT], &zero_rtt, sizeof zero_rtt), 0);

    ASSERT_EQ(kvrl_quic_tx_packetiser_discard_enc_level(txp_, QUIC_LEVEL_INITIAL), 1);
    ASSERT_EQ(kvrl_qtx_discard_enc_level(qtx_, QUIC_LEVEL_INITIAL), 1);
    EXPECT_EQ(txp_->args.crypto[QUIC_SPACE_INITIAL], nullptr);
    EXPECT_EQ(std::memcmp(&txp_->el[QUIC_LEVEL_INITIAL], &initial, sizeof initial), 0);

    crypto_data(QUIC_SPACE_INITIAL, 100);  // no longer asked
    crypto_data(QUIC_SPACE_HANDSHAKE, 200);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(status_.sent_pkt, 1u);
    EXPECT_EQ(datagrams().size(), 1u);
    EXPECT_EQ(kvrl_quic_tx_packetiser_get_next_pn(txp_, QUIC_SPACE_HANDSHAKE), 1u);
    EXPECT_EQ(kvrl_quic_tx_packetiser_get_next_pn(txp_, QUIC_SPACE_INITIAL), 1u);
    EXPECT_EQ(std::memcmp(&txp_->el[QUIC_LEVEL_INITIAL], &initial, sizeof initial), 0);
}

TEST_F(QuicTxp, UnvalidatedServerSendsAtMostThreeTimesWhatItReceived) {
    make(true);
    keys(QUIC_LEVEL_INITIAL);
    crypto_data(QUIC_SPACE_INITIAL, 3000);
    EXPECT_EQ(gen(), 2);  // nothing received yet
    EXPECT_EQ(kvrl_quic_tx_packetiser_get_next_pn(txp_, QUIC_SPACE_INITIAL), 0u);
    EXPECT_TRUE(datagrams().empty());
    kvrl_quic_tx_packetiser_add_unvalidated_credit(txp_, 800);  // 2400 bytes allowed
    ASSERT_EQ(gen(), 1);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(gen(), 2);  // the third would exceed it
    EXPECT_EQ(datagrams(), (std::vector<size_t>{1200, 1200}));
    EXPECT_EQ(kvrl_quic_tx_packetiser_get_next_pn(txp_, QUIC_SPACE_INITIAL), 2u);
    EXPECT_EQ(kvrl_quic_sstream_has_pending(crypto_[QUIC_SPACE_INITIAL]), 1);  // nothing lost
    kvrl_quic_tx_packetiser_set_validated(txp_);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(status_.sent_pkt, 1u);
}

TEST_F(QuicTxp, UnvalidatedCreditArithmetic) {
    make(true);
    EXPECT_FALSE(kvrl_quic_tx_packetiser_check_unvalidated_credit(txp_, 1));
    kvrl_quic_tx_packetiser_add_unvalidated_credit(txp_, 100);
    EXPECT_TRUE(kvrl_quic_tx_packetiser_check_unvalidated_credit(txp_, 300));
    EXPECT_FALSE(kvrl_quic_tx_packetiser_check_unvalidated_credit(txp_, 301));
    kvrl_quic_tx_packetiser_consume_unvalidated_credit(txp_, 1000);
    EXPECT_EQ(txp_->unvalidated_credit, 0u);
    kvrl_quic_tx_packetiser_add_unvalidated_credit(txp_, 0x7FFFFFFF);
    EXPECT_EQ(txp_->unvalidated_credit, 0xFFFFFFFEu);  // saturates below unlimited
    kvrl_quic_tx_packetiser_set_validated(txp_);
    kvrl_quic_tx_packetiser_consume_unvalidated_credit(txp_, 5);
    kvrl_quic_tx_packetiser_add_unvalidated_credit(txp_, 5);
    EXPECT_EQ(txp_->unvalidated_credit, QUIC_TXP_UNVALIDATED_UNLIMITED);
}

TEST_F(QuicTxp, AckOnlyArchetypeWithoutCongestionAllowance) {
    keys(QUIC_LEVEL_0RTT);
    keys(QUIC_LEVEL_1RTT);
    received(QUIC_SPACE_APP, 0);
    kvrl_quic_tx_packetiser_notify_handshake_complete(txp_);
    stream(0, 50, false);
    cc_.allowance = 0;
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(status_.sent_pkt, 1u);
    EXPECT_EQ(status_.sent_ack_eliciting, 0);
    EXPECT_EQ(types(), std::vector<int>{QUIC_FRAME_TYPE_ACK_WITHOUT_ECN});  // no stream data, no 0-RTT packet
    EXPECT_EQ(kvrl_quic_tx_packetiser_get_next_pn(txp_, QUIC_SPACE_APP), 1u);
    EXPECT_EQ(kvrl_quic_txpim_get_in_use(txpim_), 0u);  // not committed
    EXPECT_EQ(ackm_->bytes_in_flight, 0u);
    EXPECT_EQ(datagrams().size(), 1u);
    EXPECT_EQ(kvrl_quic_tx_packetiser_get_deadline(txp_), 777u);  // the controller's wake-up
}

TEST_F(QuicTxp, ProbeAddsAPingAndCountsAgainstThePto) {
    keys(QUIC_LEVEL_1RTT);
    received(QUIC_SPACE_APP, 0);
    cc_.allowance = 0;
    kvrl_ackm_get_probe_request(ackm_)->pto[QUIC_SPACE_APP] = 1;
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(types(), (std::vector<int>{QUIC_FRAME_TYPE_ACK_WITHOUT_ECN, QUIC_FRAME_TYPE_PING}));
    EXPECT_EQ(status_.sent_ack_eliciting, 1);
    EXPECT_EQ(kvrl_ackm_get_probe_request(ackm_)->pto[QUIC_SPACE_APP], 0u);
    EXPECT_GT(ackm_->bytes_in_flight, 0u);
}

TEST_F(QuicTxp, FrameOrderOfA1RttPacket) {
    keys(QUIC_LEVEL_1RTT);
    received(QUIC_SPACE_APP, 0);
    kvrl_quic_tx_packetiser_notify_handshake_complete(txp_);
    kvrl_quic_tx_packetiser_schedule_handshake_done(txp_);
    txp_->want_max_data = 1;
    static unsigned char ncid[] = {0x18, 1, 0, 4, 1, 2, 3, 4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    static unsigned char tok[] = {0x07, 2, 't', 't'};
    ASSERT_NE(kvrl_quic_cfq_queue_frame(cfq_, 1, QUIC_SPACE_APP, 0x18, 0, ncid, sizeof ncid, nullptr, nullptr),
              nullptr);
    ASSERT_NE(kvrl_quic_cfq_queue_frame(cfq_, 1, QUIC_SPACE_APP, 0x07, 0, tok, sizeof tok, nullptr, nullptr), nullptr);
    crypto_data(QUIC_SPACE_APP, 10);
    stream(0, 20, true);
    ASSERT_EQ(gen(), 1);
    // Queued frames go out as they are and are not reported; the ACK comes
    // before the first NEW_TOKEN.
    EXPECT_EQ(types(), (std::vector<int>{QUIC_FRAME_TYPE_HANDSHAKE_DONE, QUIC_FRAME_TYPE_MAX_DATA,
                                         QUIC_FRAME_TYPE_ACK_WITHOUT_ECN, QUIC_FRAME_TYPE_CRYPTO,
                                         QUIC_FRAME_TYPE_STREAM_LEN_FIN}));
    EXPECT_EQ(txp_->want_handshake_done, 0u);
    EXPECT_EQ(txp_->want_max_data, 0u);
    EXPECT_EQ(kvrl_quic_txpim_get_in_use(txpim_), 1u);
}

TEST_F(QuicTxp, StreamFrameLengths) {
    keys(QUIC_LEVEL_1RTT);
    kvrl_quic_tx_packetiser_notify_handshake_complete(txp_);
    QUIC_STREAM *a = stream(0, 100, false);
    ASSERT_EQ(gen(), 1);
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0], "3:8/2");  // STREAM: type and id, implicit length
    EXPECT_EQ(kvrl_quic_txfc_consumed(&a->txfc), 100u);

    // Two streams: the first frame needs an explicit length.
    make(false);
    keys(QUIC_LEVEL_1RTT);
    kvrl_quic_tx_packetiser_notify_handshake_complete(txp_);
    stream(0, 100, false);
    stream(4, 100, false);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(types(), (std::vector<int>{QUIC_FRAME_TYPE_STREAM_LEN, QUIC_FRAME_TYPE_STREAM}));

    // With FIN the one frame carries the FIN with an explicit length.
    make(false);
    keys(QUIC_LEVEL_1RTT);
    kvrl_quic_tx_packetiser_notify_handshake_complete(txp_);
    QUIC_STREAM *f = stream(0, 100, true);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(types(), std::vector<int>{QUIC_FRAME_TYPE_STREAM_LEN_FIN});
    EXPECT_EQ(int(f->send_state), QUIC_SSTREAM_STATE_DATA_SENT);

    // Flow control lets 10 bytes through: no FIN, credit consumed 10.
    make(false);
    keys(QUIC_LEVEL_1RTT);
    kvrl_quic_tx_packetiser_notify_handshake_complete(txp_);
    QUIC_STREAM *c = stream(0, 100, true, 10);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(types(), std::vector<int>{QUIC_FRAME_TYPE_STREAM_LEN});
    EXPECT_EQ(kvrl_quic_txfc_consumed(&c->txfc), 10u);
    EXPECT_EQ(int(c->send_state), QUIC_SSTREAM_STATE_SEND);

    // A reset stream sends RESET_STREAM with its final size.
    make(false);
    keys(QUIC_LEVEL_1RTT);
    kvrl_quic_tx_packetiser_notify_handshake_complete(txp_);
    QUIC_STREAM *r = stream(0, 100, false);
    ASSERT_TRUE(kvrl_quic_stream_map_reset_send(&qsm_, r, 9));
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(types(), std::vector<int>{QUIC_FRAME_TYPE_RESET_STREAM});
    EXPECT_EQ(r->want_reset_stream, 0u);
}

TEST_F(QuicTxp, AFrameFillingThePacketEndsIt) {
    // A's data fills the packet with an implicit length; B's STOP_SENDING
    // must wait for the next packet, not fail this one.
    keys(QUIC_LEVEL_1RTT);
    kvrl_quic_tx_packetiser_notify_handshake_complete(txp_);
    QUIC_STREAM *a = stream(0, 2000, false);
    QUIC_STREAM *b = stream(4, 0, false);
    ASSERT_TRUE(kvrl_quic_stream_map_stop_sending(&qsm_, b, 5));
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(types(), std::vector<int>{QUIC_FRAME_TYPE_STREAM});
    const std::vector<size_t> sent = datagrams();
    ASSERT_EQ(sent.size(), 1u);
    // 1,171 bytes of payload: the 2-byte header (type, id) and 2 bytes
    // kept for the 2-byte length field the frame does not write leave 1,167
    // bytes of data; the datagram is 2 bytes short of 1,200.
    EXPECT_EQ(kvrl_quic_txfc_consumed(&a->txfc), 1167u);
    EXPECT_EQ(sent[0], 1198u);
    ASSERT_EQ(gen(), 1);
    ASSERT_FALSE(types().empty());
    EXPECT_EQ(types()[0], QUIC_FRAME_TYPE_STOP_SENDING);
    EXPECT_EQ(b->want_stop_sending, 0u);
}

TEST_F(QuicTxp, ConnectionClose) {
    keys(QUIC_LEVEL_HANDSHAKE);
    std::string reason(1000, 'r');
    QUIC_FRAME_CONN_CLOSE f{};
    f.is_app = 1;
    f.error_code = 77;
    f.reason = reason.data();
    f.reason_length = reason.size();
    ASSERT_EQ(kvrl_quic_tx_packetiser_schedule_conn_close(txp_, &f), 1);
    EXPECT_EQ(txp_->conn_close_frame.reason_length, 600u);  // half the datagram limit
    QUIC_FRAME_CONN_CLOSE other{};
    other.error_code = 1;
    EXPECT_EQ(kvrl_quic_tx_packetiser_schedule_conn_close(txp_, &other), 0);
    ASSERT_EQ(gen(), 1);
    // RFC 9000 section 10.2.3: at the Handshake level an application close
    // becomes APPLICATION_ERROR with no reason: type, code, frame type,
    // reason length.
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0], "2:28/4");
    EXPECT_EQ(txp_->want_conn_close, 0u);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(status_.sent_pkt, 0u);  // sent once

    // While closing: at most three times what was received.
    make(false);
    keys(QUIC_LEVEL_1RTT);
    std::string r50(46, 'x');  // a 1-RTT application close of 50 bytes
    f.reason = r50.data();
    f.reason_length = r50.size();
    kvrl_quic_tx_packetiser_record_received_closing_bytes(txp_, 100);
    txp_->closing_bytes_xmit = 250;
    ASSERT_EQ(kvrl_quic_tx_packetiser_schedule_conn_close(txp_, &f), 1);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(frames_, std::vector<std::string>{"2:29/50"});
    txp_->want_conn_close = 0;
    std::string r60(56, 'x');
    f.reason = r60.data();
    f.reason_length = r60.size();
    ASSERT_EQ(kvrl_quic_tx_packetiser_schedule_conn_close(txp_, &f), 1);
    ASSERT_EQ(gen(), 1);
    EXPECT_TRUE(frames_.empty());  // 300 + 60 would exceed 300
}

// Before the handshake is confirmed the peer may have dropped the Handshake
// level already: the close goes out at every level with keys, each in its
// own packet; from confirmation on only at the lowest.
TEST_F(QuicTxp, ConnectionCloseAtEveryLevelUntilConfirmed) {
    for (const bool confirmed : {false, true}) {
        make(false);
        keys(QUIC_LEVEL_HANDSHAKE);
        keys(QUIC_LEVEL_1RTT);
        if (confirmed) {
            kvrl_quic_tx_packetiser_notify_handshake_confirmed(txp_);
        }
        std::string reason = "bye";
        QUIC_FRAME_CONN_CLOSE f{};
        f.is_app = 1;
        f.error_code = 77;
        f.reason = reason.data();
        f.reason_length = reason.size();
        ASSERT_EQ(kvrl_quic_tx_packetiser_schedule_conn_close(txp_, &f), 1);
        ASSERT_EQ(gen(), 1);
        if (confirmed) {
            EXPECT_EQ(frames_, std::vector<std::string>{"2:28/4"});
            EXPECT_EQ(status_.sent_pkt, 1u);
        } else {
            // Handshake: APPLICATION_ERROR without detail; 1-RTT: the
            // application's code and reason.
            EXPECT_EQ(frames_, (std::vector<std::string>{"2:28/4", "2:29/7"}));
            EXPECT_EQ(status_.sent_pkt, 2u);
        }
        EXPECT_EQ(txp_->want_conn_close, 0u) << confirmed;
        ASSERT_EQ(gen(), 1);
        EXPECT_EQ(status_.sent_pkt, 0u) << confirmed;  // sent once
    }
}

TEST_F(QuicTxp, MaxDataRebuiltAfterLoss) {
    keys(QUIC_LEVEL_1RTT);
    txp_->want_max_data = 1;
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(types(), std::vector<int>{QUIC_FRAME_TYPE_MAX_DATA});
    EXPECT_EQ(txp_->want_max_data, 0u);
    ASSERT_EQ(kvrl_ackm_mark_packet_pseudo_lost(ackm_, QUIC_SPACE_APP, 0), 1);
    EXPECT_EQ(txp_->want_max_data, 1u);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(types(), std::vector<int>{QUIC_FRAME_TYPE_MAX_DATA});
    EXPECT_EQ(kvrl_quic_tx_packetiser_get_next_pn(txp_, QUIC_SPACE_APP), 2u);
}

// A stream that only receives (the peer's unidirectional stream) has no
// send buffer and no STREAM chunk: the packet that granted it credit still
// records it, so that losing the packet sends MAX_STREAM_DATA again; else
// the peer's sender would stay blocked at the old limit for good.
TEST_F(QuicTxp, LostCreditOfAReceiveOnlyStreamIsSentAgain) {
    keys(QUIC_LEVEL_1RTT);
    kvrl_quic_tx_packetiser_notify_handshake_complete(txp_);
    QUIC_STREAM *s = kvrl_quic_stream_create(&qsm_, 3, 3);  // server-initiated, unidirectional
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->sstream, nullptr);
    ASSERT_TRUE(kvrl_quic_rxfc_setup(&s->rxfc, &conn_rxfc_, 100, 400, now_fn, &now_));
    s->want_max_stream_data = 1;
    kvrl_quic_stream_map_update_state(&qsm_, s);
    ASSERT_EQ(gen(), 1);
    ASSERT_EQ(types(), std::vector<int>{QUIC_FRAME_TYPE_MAX_STREAM_DATA});
    EXPECT_EQ(s->want_max_stream_data, 0u);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(status_.sent_pkt, 0u) << "nothing more wanted";

    ASSERT_EQ(kvrl_ackm_mark_packet_pseudo_lost(ackm_, QUIC_SPACE_APP, 0), 1);
    EXPECT_EQ(s->want_max_stream_data, 1u);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(types(), std::vector<int>{QUIC_FRAME_TYPE_MAX_STREAM_DATA});
    EXPECT_EQ(kvrl_quic_txpim_get_in_use(txpim_), 1u) << "tracked again";
}

// A reset gives up the stream's send buffer, so the RESET_STREAM's record
// names a stream without a send part; losing that packet must still send
// the RESET_STREAM again, or the peer never learns of the reset.  Likewise
// the STOP_SENDING of a stream that only receives.
TEST_F(QuicTxp, LostResetStreamAndStopSendingWithoutASendPartAreSentAgain) {
    keys(QUIC_LEVEL_1RTT);
    kvrl_quic_tx_packetiser_notify_handshake_complete(txp_);
    QUIC_STREAM *r = stream(0, 100, false);
    ASSERT_TRUE(kvrl_quic_stream_map_reset_send(&qsm_, r, 9));
    ASSERT_EQ(r->sstream, nullptr);
    ASSERT_EQ(gen(), 1);
    ASSERT_EQ(types(), std::vector<int>{QUIC_FRAME_TYPE_RESET_STREAM});
    ASSERT_EQ(kvrl_ackm_mark_packet_pseudo_lost(ackm_, QUIC_SPACE_APP, 0), 1);
    EXPECT_EQ(r->want_reset_stream, 1u);
    ASSERT_EQ(gen(), 1);
    // The lost packet's stream credit is asked for again with it.
    EXPECT_EQ(types(), (std::vector<int>{QUIC_FRAME_TYPE_RESET_STREAM, QUIC_FRAME_TYPE_MAX_STREAM_DATA}));

    QUIC_STREAM *u = kvrl_quic_stream_create(&qsm_, 3, 3);  // server-initiated, unidirectional
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->sstream, nullptr);
    ASSERT_TRUE(kvrl_quic_rxfc_setup(&u->rxfc, &conn_rxfc_, 100, 400, now_fn, &now_));
    ASSERT_TRUE(kvrl_quic_stream_map_stop_sending(&qsm_, u, 7));
    ASSERT_EQ(gen(), 1);
    ASSERT_EQ(types(), std::vector<int>{QUIC_FRAME_TYPE_STOP_SENDING});
    ASSERT_EQ(kvrl_ackm_mark_packet_pseudo_lost(ackm_, QUIC_SPACE_APP, 2), 1);
    EXPECT_EQ(u->want_stop_sending, 1u);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(types(), (std::vector<int>{QUIC_FRAME_TYPE_STOP_SENDING, QUIC_FRAME_TYPE_MAX_STREAM_DATA}));
}

TEST_F(QuicTxp, HeaderSettersAndTheAckCallback) {
    keys(QUIC_LEVEL_INITIAL);
    keys(QUIC_LEVEL_1RTT);
    QUIC_CONN_ID scid{4, {0xA1, 0xA2, 0xA3, 0xA4}};
    QUIC_CONN_ID dcid{8, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(kvrl_quic_tx_packetiser_set_cur_scid(txp_, &scid), 1);
    ASSERT_EQ(kvrl_quic_tx_packetiser_set_cur_dcid(txp_, &dcid), 1);
    ASSERT_EQ(kvrl_quic_tx_packetiser_set_protocol_version(txp_, QUIC_VERSION_1), 1);
    BIO_ADDR peer{};
    ASSERT_EQ(BIO_ADDR_set_raw(&peer, BIO_AF_INET, "\x7f\x00\x00\x01", 4, 4433), 1);
    ASSERT_EQ(kvrl_quic_tx_packetiser_set_peer_address(txp_, &peer), 1);
    struct Acks {
        std::vector<uint32_t> spaces;
    } acks;
    kvrl_quic_tx_packetiser_set_ack_tx_cb(
        txp_,
        [](const QUIC_FRAME_ACK *ack, uint32_t space, void *arg) {
            EXPECT_EQ(ack->ecn_present, 0u);
            static_cast<Acks *>(arg)->spaces.push_back(space);
        },
        &acks);
    received(QUIC_SPACE_INITIAL, 0);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(acks.spaces, std::vector<uint32_t>{QUIC_SPACE_INITIAL});
    BIO_MSG m{};
    ASSERT_EQ(kvrl_qtx_take_datagram(qtx_, &m), 1);
    ASSERT_NE(m.peer, nullptr);
    EXPECT_EQ(std::memcmp(m.peer, &peer, sizeof peer), 0);
    // Long header: flags, version, dcid length and bytes, scid length and
    // bytes (not touched by header protection).
    const auto *d = static_cast<const uint8_t *>(m.data);
    EXPECT_EQ(Bytes(d + 1, d + 5), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(Bytes(d + 5, d + 14), (Bytes{8, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(d + 14, d + 19), (Bytes{4, 0xA1, 0xA2, 0xA3, 0xA4}));

    // An ACK asked for explicitly goes out though the manager wants none.
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(status_.sent_pkt, 0u);
    kvrl_quic_tx_packetiser_schedule_ack(txp_, QUIC_SPACE_INITIAL);
    ASSERT_EQ(gen(), 1);
    EXPECT_EQ(status_.sent_pkt, 1u);
    EXPECT_EQ(acks.spaces.size(), 2u);
    ASSERT_EQ(kvrl_quic_tx_packetiser_set_peer_address(txp_, nullptr), 1);
    EXPECT_EQ(txp_->args.peer.sin.sin_family, 0u);
    // The event-log source given at creation can be replaced.
    int log_arg = 0;
    KVRL_QTX_GET_LOG_CB log_cb = [](void *) -> void * { return nullptr; };
    kvrl_quic_tx_packetiser_set_qlog_cb(txp_, log_cb, &log_arg);
    EXPECT_EQ(txp_->args.get_log_cb, log_cb);
    EXPECT_EQ(txp_->args.get_log_cb_arg, &log_arg);
}

// The packetiser keeps its own copy of the peer's address, made by the
// address record's copy: a family that copy refuses fails the setter and
// leaves no address, so the datagrams that follow carry none.
TEST_F(QuicTxp, APeerAddressOfAFamilyThatCannotBeCopiedIsRefused) {
    keys(QUIC_LEVEL_INITIAL);
    BIO_ADDR peer{};
    ASSERT_EQ(BIO_ADDR_set_raw(&peer, BIO_AF_INET, "\x7f\x00\x00\x01", 4, 4433), 1);
    ASSERT_EQ(kvrl_quic_tx_packetiser_set_peer_address(txp_, &peer), 1);
    BIO_ADDR odd{};
    odd.sin.sin_family = 10;
    EXPECT_EQ(kvrl_quic_tx_packetiser_set_peer_address(txp_, &odd), 0);
    EXPECT_EQ(BIO_ADDR_family(&txp_->args.peer), 0);
    received(QUIC_SPACE_INITIAL, 0);
    ASSERT_EQ(gen(), 1);
    BIO_MSG m{};
    ASSERT_EQ(kvrl_qtx_take_datagram(qtx_, &m), 1);
    EXPECT_EQ(m.peer, nullptr);
}

TEST_F(QuicTxp, SettersRefuseBadArguments) {
    ERR_clear_all();
    EXPECT_EQ(kvrl_quic_tx_packetiser_set_ack_delay_exponent(txp_, 21), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    ERR_clear_all();
    EXPECT_EQ(kvrl_quic_tx_packetiser_set_ack_delay_exponent(txp_, 20), 1);
    EXPECT_EQ(kvrl_quic_tx_packetiser_discard_enc_level(txp_, 4), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    ERR_clear_all();
    EXPECT_EQ(kvrl_quic_tx_packetiser_discard_enc_level(txp_, QUIC_LEVEL_0RTT), 1);
    EXPECT_EQ(txp_->args.crypto[QUIC_SPACE_APP], crypto_[QUIC_SPACE_APP]);
    EXPECT_EQ(kvrl_quic_tx_packetiser_discard_enc_level(txp_, QUIC_LEVEL_HANDSHAKE), 1);
    EXPECT_EQ(txp_->args.crypto[QUIC_SPACE_HANDSHAKE], nullptr);
    EXPECT_EQ(kvrl_quic_tx_packetiser_set_cur_dcid(txp_, nullptr), 0);
    ERR_clear_all();
    EXPECT_EQ(kvrl_quic_tx_packetiser_new(nullptr), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
    ERR_clear_all();

    // Tokens: 1040 bytes leave 160 of a 1200-byte datagram.
    static int freed = 0;
    auto free_cb = [](const unsigned char *t, size_t, void *) {
        ++freed;
        KVRL_FREE(const_cast<unsigned char *>(t));
    };
    auto *t1041 = static_cast<unsigned char *>(KVRL_ZALLOC(1041));
    EXPECT_EQ(kvrl_quic_tx_packetiser_set_initial_token(txp_, t1041, 1041, free_cb, nullptr), 0);
    KVRL_FREE(t1041);
    auto *t1040 = static_cast<unsigned char *>(KVRL_ZALLOC(1040));
    EXPECT_EQ(kvrl_quic_tx_packetiser_set_initial_token(txp_, t1040, 1040, free_cb, nullptr), 1);
    EXPECT_EQ(kvrl_quic_tx_packetiser_set_initial_token(txp_, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(freed, 1);  // the old token went back
}

}  // namespace
