// The receive depacketiser over a real stream map, ACK manager,
// control-frame queue, flow controllers and receive streams, with the
// recording channel: which packet types may carry which frames (every
// frame type against every packet type, with the texts), frame-header
// errors, implicit stream creation, flow-control and final-size errors,
// the stream, CRYPTO, ACK, PATH_CHALLENGE, NEW_TOKEN and HANDSHAKE_DONE
// handling, the message callback and what the ACK manager is told.
#include "ssl/quic/quic_rx_depack.h"
#include "ssl/quic/quic_token_store.h"
#include "ssl/ssl_local.h"

#include "test/support/opener.h"
#include "test/support/quic_real_channel.h"

#include "internal/mem.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

KVRL_TIME_VALUE now_fn(void *) { return 5 * KVRL_TIME_MS; }

// Frame bytes built by hand, integers in their shortest QUIC form.
struct Wire {
    Bytes b;
    Wire &v(uint64_t x) {
        if (x < 64) {
            b.push_back(uint8_t(x));
        } else if (x < 16384) {
            b.push_back(uint8_t(0x40 | (x >> 8)));
            b.push_back(uint8_t(x));
        } else if (x < (uint64_t(1) << 30)) {
            for (int i = 3; i >= 0; --i) {
                b.push_back(uint8_t((i == 3 ? 0x80 : 0) | uint8_t(x >> (8 * i))));
            }
        } else {
            for (int i = 7; i >= 0; --i) {
                b.push_back(uint8_t((i == 7 ? 0xC0 : 0) | uint8_t(x >> (8 * i))));
            }
        }
        return *this;
    }
    Wire &raw(std::initializer_list<uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
    Wire &fill(size_t n, uint8_t c) {
        b.insert(b.end(), n, c);
        return *this;
    }
    Wire &stream(uint64_t id, uint64_t off, size_t len, bool fin) {
        v(0x0E | (fin ? 1 : 0)).v(id).v(off).v(len);
        return fill(len, 'd');
    }
};

constexpr uint8_t kTypes[] = {QUIC_PACKET_TYPE_INITIAL, QUIC_PACKET_TYPE_0RTT, QUIC_PACKET_TYPE_HANDSHAKE,
                              QUIC_PACKET_TYPE_1RTT};

class QuicRxDepack : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { make(false); }
    void TearDown() override {
        destroy();
        ch_.release();  // before the sent packets its ACK manager points into
    }

    void destroy() {
        qsm_ = nullptr;
        ackm_ = nullptr;
        cfq_ = nullptr;
        txp_ = nullptr;
        BIO_ADDR_free(peer_);
        peer_ = nullptr;
    }

    // A fresh channel of the role: four streams of each kind and 100 bytes
    // of each stream's data and of CRYPTO data at each level are allowed
    // the peer; the handshake is complete (a HANDSHAKE_DONE may come) and
    // the peer's connection ID is 8 bytes long (its NEW_CONNECTION_ID
    // frames are taken).  The depacketiser works on the channel's own
    // stream map, flow controllers, ACK manager, frame queue and
    // packetiser.
    void make(bool server) {
        destroy();
        quic_test::ChannelLimits lim;
        lim.max_streams_bidi = 4;
        lim.max_streams_uni = 4;
        lim.max_stream_data = 100;
        lim.peer_max_stream_data = 0;
        lim.now = now_fn;
        ch_.reset(server, lim);
        ASSERT_TRUE(ch_.ok());
        QUIC_CHANNEL *ch = ch_.get();
        ch->handshake_complete = 1;
        ch->cur_remote_dcid.id_length = 8;
        std::memset(ch->cur_remote_dcid.id_bytes, 0x5C, 8);
        ch->sreas_pool->max_overhead = 0;  // copy every frame: the payloads are temporary
        for (QUIC_RXFC &rxfc : ch->crypto_rxfc) {
            ASSERT_TRUE(kvrl_quic_rxfc_setup_standalone(&rxfc, 100, now_fn, nullptr));
        }
        qsm_ = &ch->qsm;
        conn_txfc_ = &ch->conn_txfc;
        conn_rxfc_ = &ch->conn_rxfc;
        limits_ = ch->sreas_pool;
        ackm_ = ch->ackm;
        cfq_ = ch->cfq;
        txp_ = ch->txp;
        // A client context with a token store, as a client's channel has;
        // NEW_TOKEN tokens are kept under the peer's address.
        ctx_ = SSL_get_context(ch->tls);
        if (ctx_->token_store == nullptr) {
            ASSERT_NE(ctx_->token_store = kvrl_quic_token_store_new(), nullptr);
        }
        const uint8_t ip[4] = {192, 0, 2, 7};
        ASSERT_NE(peer_ = BIO_ADDR_new(), nullptr);
        ASSERT_EQ(BIO_ADDR_set_raw(peer_, BIO_AF_INET, ip, 4, 443), 1);
        ch->depack.peer_addr = peer_;
        ch->depack.txku_pn = ~uint64_t(0);
    }

    int run(uint8_t type, const Bytes &payload, uint64_t pn = 0) {
        hdr_ = QUIC_PACKET_HEADER{};
        hdr_.packet_type = type;
        hdr_.payload = payload.data();
        hdr_.payload_length = payload.size();
        QUIC_RX_PACKET pkt{};
        pkt.hdr = &hdr_;
        pkt.pn = pn;
        pkt.rx_time = now_fn(nullptr);
        pkt.datagram_len = 1200;
        return kvrl_quic_handle_frames(ch_.get(), &pkt);
    }
    int run1(const Wire &w, uint64_t pn = 0) { return run(QUIC_PACKET_TYPE_1RTT, w.b, pn); }

    void expect_error(uint64_t code, uint64_t frame_type, const std::string &reason, const std::string &func) {
        EXPECT_EQ(ch_.raised(), 1);
        EXPECT_EQ(ch_.error_code(), code);
        EXPECT_EQ(ch_.frame_type(), frame_type);
        EXPECT_EQ(ch_.reason(), reason);
        EXPECT_EQ(ch_.src_func(), func);
        EXPECT_EQ(ch_.src_file(), "ssl/quic/quic_rx_depack");
    }

    // A locally opened stream with buffers, as the application would open it.
    QUIC_STREAM *open_local(uint64_t id) {
        QUIC_STREAM *s = kvrl_quic_stream_create(qsm_, id, int(id & 3));
        EXPECT_NE(s, nullptr);
        EXPECT_TRUE(kvrl_quic_txfc_setup(&s->txfc, conn_txfc_));
        s->sstream = kvrl_quic_sstream_create(256);
        if ((id & 2) == 0) {
            EXPECT_TRUE(kvrl_quic_rxfc_setup(&s->rxfc, conn_rxfc_, 100, 1200, now_fn, nullptr));
            s->rstream = kvrl_quic_rstream_create(nullptr, nullptr, limits_);
        }
        uint64_t &next =
            (id & 2) ? ch_->depack.next_local_stream_ordinal_uni : ch_->depack.next_local_stream_ordinal_bidi;
        next = (id >> 2) + 1;
        return s;
    }

    // Registers a sent, ACK-eliciting packet so that ACKs of it are valid.
    void sent(uint64_t pn, uint32_t space) {
        tx_.push_back(KVRL_ACKM_TX_PKT{});
        KVRL_ACKM_TX_PKT &p = tx_.back();
        p.pkt_num = pn;
        p.num_bytes = 100;
        p.time = 1;
        p.largest_acked = ~uint64_t(0);
        p.pkt_space = space;
        p.is_inflight = 1;
        p.is_ack_eliciting = 1;
        p.on_lost = p.on_acked = p.on_discarded = [](void *) {};
        ASSERT_TRUE(kvrl_ackm_on_tx_packet(ackm_, &p));
    }

    bool reported(uint32_t space, uint64_t pn) {
        const QUIC_FRAME_ACK *ack = kvrl_ackm_get_ack_frame(ackm_, space);
        return ack != nullptr && ack->range_count > 0 && ack->ranges[0].end_pn == pn;
    }

    quic_test::RealChannel ch_;
    SSL_CTX *ctx_ = nullptr;
    BIO_ADDR *peer_ = nullptr;
    QUIC_PACKET_HEADER hdr_{};
    // The channel's own objects.
    SFRAME_LIMITS *limits_ = nullptr;
    QUIC_RXFC *conn_rxfc_ = nullptr;
    QUIC_TXFC *conn_txfc_ = nullptr;
    QUIC_STREAM_MAP *qsm_ = nullptr;
    KVRL_ACKM *ackm_ = nullptr;
    QUIC_CFQ *cfq_ = nullptr;
    KVRL_QUIC_TX_PACKETISER *txp_ = nullptr;
    std::deque<KVRL_ACKM_TX_PKT> tx_;  // the manager keeps pointers into it
};

// A minimal well-formed frame of each type 0x00 to 0x1E.
Bytes minimal_frame(uint64_t type) {
    Wire w;
    switch (type) {
    case 0x02:
        return w.raw({0x02, 0, 0, 0, 0}).b;
    case 0x03:
        return w.raw({0x03, 0, 0, 0, 0, 0, 0, 0}).b;
    case 0x04:
        return w.raw({0x04, 1, 0, 0}).b;
    case 0x05:
        return w.raw({0x05, 1, 0}).b;
    case 0x06:
        return w.raw({0x06, 0, 1, 'c'}).b;
    case 0x07:
        return w.raw({0x07, 1, 't'}).b;
    case 0x10:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x16:
    case 0x17:
        return w.raw({uint8_t(type), 5}).b;
    case 0x11:
    case 0x15:
        return w.raw({uint8_t(type), 1, 5}).b;
    case 0x18:
        return w.raw({0x18, 1, 0, 8}).fill(8, 0xC1).fill(16, 0x7E).b;
    case 0x19:
        return w.raw({0x19, 0}).b;
    case 0x1A:
    case 0x1B:
        return w.raw({uint8_t(type)}).fill(8, 0xAB).b;
    case 0x1C:
        return w.raw({0x1C, 0, 0, 0}).b;
    case 0x1D:
        return w.raw({0x1D, 0, 0}).b;
    default:
        if (type >= 0x08 && type <= 0x0F) {
            w.raw({uint8_t(type), 1});
            if (type & QUIC_STREAM_FLAG_OFF) {
                w.v(0);
            }
            if (type & QUIC_STREAM_FLAG_LEN) {
                w.v(1);
            }
            return w.raw({'s'}).b;
        }
        return w.raw({uint8_t(type)}).b;  // PADDING, PING, HANDSHAKE_DONE
    }
}

TEST_F(QuicRxDepack, PermissionOfEveryFrameTypeInEveryPacketType) {
    // RFC 9000 section 12.4, table 3: I(nitial), 0(-RTT), H(andshake), 1(-RTT).
    struct Row {
        uint64_t type;
        const char *allowed;
        uint64_t error_frame_type;  // 0: the frame's own
        const char *reason;
    };
    const Row rows[] = {
        {0x00, "I0H1", 0, ""},
        {0x01, "I0H1", 0, ""},
        {0x02, "IH1", 0, "ACK not valid in 0-RTT"},
        {0x03, "IH1", 0, "ACK not valid in 0-RTT"},
        {0x04, "01", 0x04, "RESET_STREAM not valid in INITIAL/HANDSHAKE"},
        {0x05, "01", 0x05, "STOP_SENDING not valid in INITIAL/HANDSHAKE"},
        {0x06, "IH1", 0x06, "CRYPTO frame not valid in 0-RTT"},
        {0x07, "1", 0x07, "NEW_TOKEN valid only in 1-RTT"},
        {0x08, "01", 0, "STREAM valid only in 0/1-RTT"},
        {0x09, "01", 0, "STREAM valid only in 0/1-RTT"},
        {0x0A, "01", 0, "STREAM valid only in 0/1-RTT"},
        {0x0B, "01", 0, "STREAM valid only in 0/1-RTT"},
        {0x0C, "01", 0, "STREAM valid only in 0/1-RTT"},
        {0x0D, "01", 0, "STREAM valid only in 0/1-RTT"},
        {0x0E, "01", 0, "STREAM valid only in 0/1-RTT"},
        {0x0F, "01", 0, "STREAM valid only in 0/1-RTT"},
        {0x10, "01", 0x10, "MAX_DATA valid only in 0/1-RTT"},
        {0x11, "01", 0x11, "MAX_STREAM_DATA valid only in 0/1-RTT"},
        {0x12, "01", 0, "MAX_STREAMS valid only in 0/1-RTT"},
        {0x13, "01", 0, "MAX_STREAMS valid only in 0/1-RTT"},
        {0x14, "01", 0x14, "DATA_BLOCKED valid only in 0/1-RTT"},
        {0x15, "01", 0x15, "STREAM_DATA_BLOCKED valid only in 0/1-RTT"},
        {0x16, "01", 0, "STREAMS valid only in 0/1-RTT"},
        {0x17, "01", 0, "STREAMS valid only in 0/1-RTT"},
        {0x18, "01", 0x18, "NEW_CONN_ID valid only in 0/1-RTT"},
        {0x19, "01", 0x19, "RETIRE_CONN_ID valid only in 0/1-RTT"},
        {0x1A, "01", 0x1A, "PATH_CHALLENGE valid only in 0/1-RTT"},
        {0x1B, "1", 0x1B, "PATH_RESPONSE valid only in 1-RTT"},
        {0x1C, "I0H1", 0, ""},
        {0x1D, "01", 0x1D, "CONN_CLOSE (APP) valid only in 0/1-RTT"},
        {0x1E, "1", 0x1E, "HANDSHAKE_DONE valid only in 1-RTT"},
    };
    const char kLetter[] = {'I', '0', 'H', '1'};
    for (const Row &row : rows) {
        for (size_t t = 0; t < 4; ++t) {
            make(false);
            const bool allowed = std::string(row.allowed).find(kLetter[t]) != std::string::npos;
            const int rc = run(kTypes[t], minimal_frame(row.type));
            SCOPED_TRACE(testing::Message() << "frame 0x" << std::hex << row.type << " in " << kLetter[t]);
            if (allowed) {
                // Allowed frames may still fail on their own merits, but not
                // on the permission check.
                EXPECT_TRUE(rc == 1 || ch_.src_func() != "depack_process_frames") << ch_.reason();
            } else {
                EXPECT_EQ(rc, 0);
                expect_error(QUIC_ERR_PROTOCOL_VIOLATION, row.error_frame_type ? row.error_frame_type : row.type,
                             row.reason, "depack_process_frames");
            }
        }
    }
}

TEST_F(QuicRxDepack, FrameHeaderErrors) {
    struct Case {
        Bytes payload;
        uint64_t code, frame_type;
        const char *reason;
    };
    const Case cases[] = {
        {{}, QUIC_ERR_PROTOCOL_VIOLATION, 0, "empty packet payload"},
        {{0x40}, QUIC_ERR_PROTOCOL_VIOLATION, 0, "malformed frame header"},
        {{0x40, 0x01}, QUIC_ERR_PROTOCOL_VIOLATION, 0x01, "non-minimal frame type encoding"},
        {{0x1F}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x1F, "Unknown frame type received"},
        {Wire().v(uint64_t(1) << 32).b, QUIC_ERR_FRAME_ENCODING_ERROR, uint64_t(1) << 32,
         "Unknown frame type received"},
        // DATAGRAM frames are never offered: unknown like any other type.
        {{0x30}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x30, "Unknown frame type received"},
        {{0x31, 0}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x31, "Unknown frame type received"},
        {{0x01, 0x10}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x10, "decode error"},  // MAX_DATA cut short
        {{0x02, 5}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x02, "decode error"},
        {{0x1C, 0, 0}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x1C, "decode error"},
    };
    for (const Case &c : cases) {
        make(false);
        EXPECT_EQ(run(QUIC_PACKET_TYPE_1RTT, c.payload), 0);
        EXPECT_EQ(ch_.raised(), 1) << c.reason;
        EXPECT_EQ(ch_.error_code(), c.code) << c.reason;
        EXPECT_EQ(ch_.frame_type(), c.frame_type) << c.reason;
        EXPECT_EQ(ch_.reason(), c.reason);
        EXPECT_FALSE(reported(QUIC_SPACE_APP, 0));  // a failed packet is never reported
    }
    // Packets without frames fail quietly.
    make(false);
    EXPECT_EQ(run(QUIC_PACKET_TYPE_RETRY, {0x01}), 0);
    EXPECT_EQ(run(QUIC_PACKET_TYPE_VERSION_NEG, {0x01}), 0);
    EXPECT_EQ(ch_.raised(), 0);
}

// Types above HANDSHAKE_DONE are unknown: each is refused as such in
// every packet type, before any permission check, after frames that went
// before it, and without the packet being reported.
TEST_F(QuicRxDepack, FrameTypesAboveHandshakeDone) {
    const uint64_t kLargest = (uint64_t(1) << 62) - 1;
    struct Case {
        Bytes payload;
        uint64_t code, frame_type;
    };
    const Case cases[] = {
        {{0x30}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x30},  // DATAGRAM, never offered
        {{0x31, 0x01, 0xAA}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x31},
        {{0x01, 0x30, 0x00}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x30},  // after a PING
        {{0x2F}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x2F},
        {{0x32}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x32},
        {{0x3F}, QUIC_ERR_FRAME_ENCODING_ERROR, 0x3F},
        {Wire().v(0x30 + 0x100).b, QUIC_ERR_FRAME_ENCODING_ERROR, 0x130},
        {Wire().v(kLargest).b, QUIC_ERR_FRAME_ENCODING_ERROR, kLargest},
    };
    for (const Case &c : cases) {
        for (uint8_t type : kTypes) {
            SCOPED_TRACE(testing::Message()
                         << "frame 0x" << std::hex << c.frame_type << " in packet type " << int(type));
            make(false);
            EXPECT_EQ(run(type, c.payload, 4), 0);
            expect_error(c.code, c.frame_type, "Unknown frame type received", "depack_process_frames");
            EXPECT_FALSE(reported(type == QUIC_PACKET_TYPE_INITIAL     ? QUIC_SPACE_INITIAL
                                  : type == QUIC_PACKET_TYPE_HANDSHAKE ? QUIC_SPACE_HANDSHAKE
                                                                       : QUIC_SPACE_APP,
                                  4));
        }
    }
}

// RFC 9002 section 2: a 1-RTT packet holding one frame of any type is
// ACK-eliciting unless the frame is PADDING, ACK or CONNECTION_CLOSE.
TEST_F(QuicRxDepack, EveryFrameTypeButPaddingAckAndCloseElicitsAnAck) {
    for (uint64_t type = QUIC_FRAME_TYPE_PADDING; type <= QUIC_FRAME_TYPE_HANDSHAKE_DONE; ++type) {
        SCOPED_TRACE(testing::Message() << "frame 0x" << std::hex << type);
        // Only a server has connection IDs the peer may retire.
        make(type == QUIC_FRAME_TYPE_RETIRE_CONN_ID);
        sent(0, QUIC_SPACE_APP);
        ASSERT_EQ(run(QUIC_PACKET_TYPE_1RTT, minimal_frame(type), 3), 1) << ch_.reason();
        const bool eliciting = type != QUIC_FRAME_TYPE_PADDING && type != QUIC_FRAME_TYPE_ACK_WITHOUT_ECN &&
                               type != QUIC_FRAME_TYPE_ACK_WITH_ECN && type != QUIC_FRAME_TYPE_CONN_CLOSE_TRANSPORT &&
                               type != QUIC_FRAME_TYPE_CONN_CLOSE_APP;
        EXPECT_EQ(eliciting, kvrl_ackm_get_ack_deadline(ackm_, QUIC_SPACE_APP) != KVRL_TIME_INFINITE);
        EXPECT_TRUE(reported(QUIC_SPACE_APP, 3));
    }
}

TEST_F(QuicRxDepack, AckElicitingAndTheReport) {
    sent(0, QUIC_SPACE_APP);
    EXPECT_EQ(run1(Wire().raw({0x00, 0x00, 0x00}).raw({0x02, 0, 0, 0, 0})), 1);
    EXPECT_EQ(ch_->depack.diag_num_rx_ack, 1);
    // (Asking for the deadline first: taking the ACK frame answers it.)
    EXPECT_EQ(kvrl_ackm_get_ack_deadline(ackm_, QUIC_SPACE_APP), KVRL_TIME_INFINITE);  // not ACK-eliciting
    EXPECT_TRUE(reported(QUIC_SPACE_APP, 0));
    EXPECT_EQ(txp_->force_ack_eliciting, 0u);

    EXPECT_EQ(run1(Wire().raw({0x01}), 1), 1);
    EXPECT_NE(kvrl_ackm_get_ack_deadline(ackm_, QUIC_SPACE_APP), KVRL_TIME_INFINITE);
    EXPECT_TRUE(reported(QUIC_SPACE_APP, 1));
    EXPECT_EQ(txp_->force_ack_eliciting, 0u);  // answered by the ACK alone

    // A Handshake packet validates a server's peer's address; 0-RTT counts
    // in App.
    make(true);
    EXPECT_EQ(txp_->unvalidated_credit, 0u);
    EXPECT_EQ(run(QUIC_PACKET_TYPE_HANDSHAKE, {0x01}, 7), 1);
    EXPECT_EQ(txp_->unvalidated_credit, QUIC_TXP_UNVALIDATED_UNLIMITED);
    EXPECT_TRUE(reported(QUIC_SPACE_HANDSHAKE, 7));
    EXPECT_EQ(run(QUIC_PACKET_TYPE_0RTT, {0x01}, 2), 1);
    EXPECT_TRUE(reported(QUIC_SPACE_APP, 2));

    // A frame failing after earlier ones aborts the whole packet.
    EXPECT_EQ(run1(Wire().raw({0x01, 0x1F}), 3), 0);
    EXPECT_FALSE(reported(QUIC_SPACE_APP, 3));
}

TEST_F(QuicRxDepack, AckFrames) {
    EXPECT_EQ(run1(Wire().raw({0x02, 5, 0, 0, 0})), 0);  // nothing sent
    expect_error(QUIC_ERR_PROTOCOL_VIOLATION, 0x02, "ACK for unsent packet number", "depack_do_frame_ack");

    // Many ranges grow the scratch array to the frame's count.
    make(false);
    for (uint64_t pn = 0; pn <= 40; ++pn) {
        sent(pn, QUIC_SPACE_APP);
    }
    Wire many;
    many.v(0x02).v(40).v(0).v(19).v(0);  // 20 ranges: 40, 38, ..., 2
    for (int i = 0; i < 19; ++i) {
        many.v(0).v(0);
    }
    EXPECT_EQ(run1(many), 1) << ch_.reason();
    EXPECT_EQ(ch_->depack.num_ack_range_scratch, 20u);
    EXPECT_EQ(kvrl_ackm_get_largest_acked(ackm_, QUIC_SPACE_APP), 40u);

    // RFC 9001 section 6.2: acknowledging our new-key packet before the
    // peer has updated.
    make(false);
    sent(0, QUIC_SPACE_APP);
    sent(1, QUIC_SPACE_APP);
    ch_->depack.rxku_expected = 1;
    ch_->depack.txku_pn = 1;
    EXPECT_EQ(run1(Wire().raw({0x02, 1, 0, 0, 0})), 0);
    expect_error(QUIC_ERR_KEY_UPDATE_ERROR, 0x02,
                 "acked packet which initiated a key update without a corresponding key update", "depack_do_frame_ack");
    make(false);
    sent(0, QUIC_SPACE_APP);
    ch_->depack.rxku_expected = 1;
    ch_->depack.txku_pn = 1;
    EXPECT_EQ(run1(Wire().raw({0x02, 0, 0, 0, 0})), 1);  // below the new keys
}

TEST_F(QuicRxDepack, ImplicitStreamCreation) {
    // Client: stream 13 is the server's fourth bidirectional stream.
    EXPECT_EQ(run1(Wire().stream(13, 0, 3, false)), 1) << ch_.reason();
    for (uint64_t id : {1, 5, 9, 13}) {
        EXPECT_NE(kvrl_quic_stream_map_find(qsm_, id), nullptr) << id;
    }
    EXPECT_EQ(kvrl_quic_stream_map_accept_count(qsm_, 0), 4u);
    EXPECT_EQ(ch_->depack.next_remote_stream_ordinal_bidi, 4u);
    size_t avail = 0;
    int fin = 0;
    ASSERT_TRUE(kvrl_quic_rstream_readable_bytes(kvrl_quic_stream_map_find(qsm_, 13)->rstream, &avail, &fin));
    EXPECT_EQ(avail, 3u);

    // A freed stream's late frames are ignored.
    kvrl_quic_stream_map_release(qsm_, kvrl_quic_stream_map_find(qsm_, 5));
    EXPECT_EQ(run1(Wire().stream(5, 0, 2, false)), 1);
    EXPECT_EQ(kvrl_quic_stream_map_find(qsm_, 5), nullptr);
    EXPECT_EQ(ch_->depack.next_remote_stream_ordinal_bidi, 4u);  // not made again

    // One beyond the four advertised.
    EXPECT_EQ(run1(Wire().stream(17, 0, 1, false)), 0);
    expect_error(QUIC_ERR_STREAM_LIMIT_ERROR, 0x0E, "exceeded maximum allowed streams",
                 "depack_do_implicit_stream_create");

    // Our own streams: never opened is an error, opened and gone ignored.
    make(false);
    EXPECT_EQ(run1(Wire().stream(8, 0, 1, false)), 0);
    expect_error(QUIC_ERR_STREAM_STATE_ERROR, 0x0E, "STREAM frame for nonexistent stream",
                 "depack_do_implicit_stream_create");
    make(false);
    open_local(8);
    kvrl_quic_stream_map_release(qsm_, kvrl_quic_stream_map_find(qsm_, 8));
    EXPECT_EQ(run1(Wire().raw({0x11, 8, 9})), 1);  // MAX_STREAM_DATA for it: ignored
    EXPECT_EQ(ch_.raised(), 0);

    // The channel failing to make a stream.
    make(false);
    // (A connection controller that itself has a parent refuses to be one.)
    QUIC_TXFC grandparent{};
    ch_->conn_txfc.parent = &grandparent;
    EXPECT_EQ(run1(Wire().stream(1, 0, 1, false)), 0);
    ch_->conn_txfc.parent = nullptr;
    expect_error(QUIC_ERR_INTERNAL_ERROR, 0x0E, "internal error (stream allocation)",
                 "depack_do_implicit_stream_create");

    // A server sees the client's streams as the peer's.
    make(true);
    EXPECT_EQ(run1(Wire().stream(2, 0, 1, false)), 1);
    EXPECT_NE(kvrl_quic_stream_map_find(qsm_, 2), nullptr);
    EXPECT_EQ(ch_->depack.next_remote_stream_ordinal_uni, 1u);
}

TEST_F(QuicRxDepack, StreamDataFlowControlAndFinalSize) {
    // Past the stream's window of 100.
    EXPECT_EQ(run1(Wire().stream(1, 90, 11, false)), 0);
    expect_error(QUIC_ERR_FLOW_CONTROL_ERROR, 0x0E, "flow control violation", "depack_do_frame_stream");

    // The FIN makes the size known; the last byte completes the stream.
    make(false);
    EXPECT_EQ(run1(Wire().stream(1, 5, 5, true)), 1);
    QUIC_STREAM *s = kvrl_quic_stream_map_find(qsm_, 1);
    EXPECT_EQ(int(s->recv_state), QUIC_RSTREAM_STATE_SIZE_KNOWN);
    EXPECT_EQ(run1(Wire().stream(1, 0, 5, false)), 1);
    EXPECT_EQ(int(s->recv_state), QUIC_RSTREAM_STATE_DATA_RECVD);
    // Data past a known final size.
    EXPECT_EQ(run1(Wire().stream(1, 8, 5, false)), 0);
    expect_error(QUIC_ERR_FINAL_SIZE_ERROR, 0x0E, "flow control violation", "depack_do_frame_stream");

    // A RESET_STREAM contradicting the FIN.
    make(false);
    EXPECT_EQ(run1(Wire().stream(1, 0, 4, true)), 1);
    EXPECT_EQ(run1(Wire().raw({0x04, 1, 7, 6})), 0);
    expect_error(QUIC_ERR_FINAL_SIZE_ERROR, 0x04, "flow control violation", "depack_do_frame_reset_stream");

    // A matching one resets the receiving part.
    make(false);
    EXPECT_EQ(run1(Wire().stream(1, 0, 4, false)), 1);
    EXPECT_EQ(run1(Wire().raw({0x04, 1, 7, 6})), 1);
    s = kvrl_quic_stream_map_find(qsm_, 1);
    EXPECT_EQ(int(s->recv_state), QUIC_RSTREAM_STATE_RESET_RECVD);
    EXPECT_EQ(s->peer_reset_stream_aec, 7u);
    EXPECT_EQ(s->rstream, nullptr);
    EXPECT_EQ(run1(Wire().stream(1, 0, 4, false)), 1);  // ignored now

    // After our STOP_SENDING: counted by flow control, not buffered.
    make(false);
    EXPECT_EQ(run1(Wire().stream(1, 0, 2, false)), 1);
    s = kvrl_quic_stream_map_find(qsm_, 1);
    ASSERT_TRUE(kvrl_quic_stream_map_stop_sending(qsm_, s, 3));
    EXPECT_EQ(run1(Wire().stream(1, 2, 30, false)), 1);
    EXPECT_EQ(kvrl_quic_rxfc_received(&s->rxfc), 32u);
    size_t avail = 0;
    int fin = 0;
    ASSERT_TRUE(kvrl_quic_rstream_readable_bytes(s->rstream, &avail, &fin));
    EXPECT_EQ(avail, 2u);
}

TEST_F(QuicRxDepack, StreamFramesOnTheWrongPart) {
    struct Case {
        Bytes frame;
        uint64_t frame_type;
        const char *reason;
        const char *func;
    };
    // Client: stream 3 is the server's unidirectional (receive only), 2 our
    // own unidirectional (send only).
    const Case cases[] = {
        {Wire().stream(2, 0, 1, false).b, 0x0E, "STREAM frame for TX only stream", "depack_do_frame_stream"},
        {{0x04, 2, 0, 0}, 0x04, "RESET_STREAM frame for TX only stream", "depack_do_frame_reset_stream"},
        {{0x05, 3, 0}, 0x05, "STOP_SENDING frame for RX only stream", "depack_do_frame_stop_sending"},
        {{0x11, 3, 9}, 0x11, "MAX_STREAM_DATA frame for RX only stream", "depack_do_frame_max_stream_data"},
        {{0x15, 2, 9}, 0x15, "STREAM_DATA_BLOCKED frame for TX only stream", "depack_do_frame_stream_data_blocked"},
    };
    for (const Case &c : cases) {
        make(false);
        open_local(2);
        EXPECT_EQ(run(QUIC_PACKET_TYPE_1RTT, c.frame), 0);
        expect_error(QUIC_ERR_STREAM_STATE_ERROR, c.frame_type, c.reason, c.func);
    }
}

TEST_F(QuicRxDepack, StopSendingResetsOurSendingPart) {
    QUIC_STREAM *s = open_local(0);
    EXPECT_EQ(run1(Wire().raw({0x05, 0, 0x2A})), 1);
    EXPECT_EQ(s->peer_stop_sending, 1u);
    EXPECT_EQ(s->peer_stop_sending_aec, 0x2Au);
    EXPECT_EQ(int(s->send_state), QUIC_SSTREAM_STATE_RESET_SENT);
    EXPECT_EQ(s->reset_stream_aec, 0x2Au);
    EXPECT_EQ(s->want_reset_stream, 1u);
}

TEST_F(QuicRxDepack, FlowControlFramesAndLimits) {
    QUIC_STREAM *s = open_local(0);
    EXPECT_EQ(run1(Wire().raw({0x10}).v(5000).raw({0x11, 0}).v(700)), 1);
    EXPECT_EQ(kvrl_quic_txfc_limit(conn_txfc_), 5000u);
    EXPECT_EQ(kvrl_quic_txfc_limit(&s->txfc), 700u);
    EXPECT_EQ(run1(Wire().raw({0x10}).v(10)), 1);  // never lowered
    EXPECT_EQ(kvrl_quic_txfc_limit(conn_txfc_), 5000u);

    const uint64_t k60 = uint64_t(1) << 60;
    EXPECT_EQ(run1(Wire().raw({0x12}).v(k60)), 1);
    EXPECT_EQ(ch_->depack.max_local_streams_bidi, k60);
    EXPECT_EQ(run1(Wire().raw({0x12}).v(3)), 1);
    EXPECT_EQ(ch_->depack.max_local_streams_bidi, k60);
    EXPECT_EQ(run1(Wire().raw({0x13}).v(9)), 1);
    EXPECT_EQ(ch_->depack.max_local_streams_uni, 9u);
    EXPECT_EQ(run1(Wire().raw({0x14, 1, 0x16, 2})), 1);  // blocked frames: read and let be
    EXPECT_EQ(run1(Wire().raw({0x13}).v(k60 + 1)), 0);
    expect_error(QUIC_ERR_FRAME_ENCODING_ERROR, 0x13, "invalid max streams value", "depack_do_frame_max_streams");

    make(false);
    EXPECT_EQ(run1(Wire().raw({0x17}).v(k60)), 1);
    EXPECT_EQ(run1(Wire().raw({0x17}).v(k60 + 1)), 0);
    expect_error(QUIC_ERR_STREAM_LIMIT_ERROR, 0x17, "invalid stream count limit", "depack_do_frame_streams_blocked");
}

TEST_F(QuicRxDepack, CryptoFrames) {
    EXPECT_EQ(run(QUIC_PACKET_TYPE_HANDSHAKE, Wire().raw({0x06, 0, 3, 'a', 'b', 'c'}).b), 1);
    EXPECT_EQ(ch_->depack.did_crypto_frame, 1);
    size_t avail = 0;
    int fin = 0;
    ASSERT_TRUE(kvrl_quic_rstream_readable_bytes(ch_->crypto_recv[QUIC_SPACE_HANDSHAKE], &avail, &fin));
    EXPECT_EQ(avail, 3u);
    EXPECT_EQ(run(QUIC_PACKET_TYPE_INITIAL, {0x01}), 1);
    EXPECT_EQ(ch_->depack.did_crypto_frame, 0);  // cleared for every packet

    EXPECT_EQ(run(QUIC_PACKET_TYPE_INITIAL, Wire().raw({0x06, 0x40, 98, 3}).fill(3, 'x').b), 0);
    expect_error(QUIC_ERR_CRYPTO_BUFFER_EXCEEDED, 0x06, "exceeded maximum crypto buffer", "depack_do_frame_crypto");

    // A discarded level drops the packet without an error.
    make(false);
    ch_->depack.crypto_recv[QUIC_SPACE_INITIAL] = nullptr;
    EXPECT_EQ(run(QUIC_PACKET_TYPE_INITIAL, Wire().raw({0x06, 0, 1, 'a'}).b), 0);
    EXPECT_EQ(ch_.raised(), 0);
    EXPECT_EQ(run(QUIC_PACKET_TYPE_INITIAL, Wire().raw({0x06, 0, 0}).b), 1);  // empty: nothing to store
}

TEST_F(QuicRxDepack, PathChallengeAnsweredOncePerPacketAndBounded) {
    const Bytes one = Wire().raw({0x1A}).raw({1, 2, 3, 4, 5, 6, 7, 8}).b;
    Bytes two = one;
    two.insert(two.end(), one.begin(), one.end());
    EXPECT_EQ(run(QUIC_PACKET_TYPE_1RTT, two), 1);
    EXPECT_EQ(ch_->depack.diag_num_rx_path_challenge, 2u);
    EXPECT_EQ(ch_->depack.num_path_responses_pending, 1u);
    QUIC_CFQ_ITEM *item = kvrl_quic_cfq_get_priority_head(cfq_, QUIC_SPACE_APP);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(kvrl_quic_cfq_item_get_frame_type(item), QUIC_FRAME_TYPE_PATH_RESPONSE);
    EXPECT_TRUE(kvrl_quic_cfq_item_is_unreliable(item));
    ASSERT_EQ(kvrl_quic_cfq_item_get_encoded_len(item), 9u);
    const unsigned char *enc = kvrl_quic_cfq_item_get_encoded(item);
    EXPECT_EQ(Bytes(enc, enc + 9), (Bytes{0x1B, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(kvrl_quic_cfq_item_get_priority_next(item, QUIC_SPACE_APP), nullptr);
    kvrl_quic_cfq_release(cfq_, item);
    EXPECT_EQ(ch_->depack.num_path_responses_pending, 0u);
    EXPECT_EQ(ch_->depack.diag_num_path_responses_released, 1u);

    ch_->depack.num_path_responses_pending = QUIC_MAX_PENDING_PATH_RESPONSES;
    EXPECT_EQ(run(QUIC_PACKET_TYPE_1RTT, one), 1);
    EXPECT_EQ(ch_->depack.diag_num_rx_path_challenge, 3u);
    EXPECT_EQ(kvrl_quic_cfq_get_priority_head(cfq_, QUIC_SPACE_APP), nullptr);
    ch_->depack.num_path_responses_pending = 0;
}

TEST_F(QuicRxDepack, NewTokenHandshakeDoneAndConnectionIds) {
    EXPECT_EQ(run1(Wire().raw({0x07, 3, 'a', 'b', 'c'})), 1);
    QUIC_PEER_TOKEN *kept = nullptr;
    ASSERT_EQ(kvrl_quic_peer_token_get(ctx_, peer_, &kept), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(kept->token), kept->token_len), "abc");
    kvrl_quic_peer_token_release(kept);
    EXPECT_EQ(run1(Wire().raw({0x07, 0})), 0);
    expect_error(QUIC_ERR_FRAME_ENCODING_ERROR, 0x07, "zero-length NEW_TOKEN", "depack_do_frame_new_token");
    // A client without a token store drops the token but still processes
    // (and acknowledges) the packet that carried it.
    make(false);
    kvrl_quic_token_store_free(ctx_->token_store);
    ctx_->token_store = nullptr;
    EXPECT_EQ(run1(Wire().raw({0x07, 1, 'a'}).raw({0x1E})), 1);
    EXPECT_EQ(ch_.raised(), 0);
    EXPECT_EQ(ch_->handshake_confirmed, 1u);

    make(false);
    EXPECT_EQ(run1(Wire().raw({0x1E})), 1);
    EXPECT_EQ(ch_->handshake_confirmed, 1u);
    EXPECT_EQ(run1(Wire().raw({0x19, 0})), 0);
    expect_error(QUIC_ERR_PROTOCOL_VIOLATION, 0x19, "conn has zero-length CID", "depack_do_frame_retire_conn_id");

    make(true);
    EXPECT_EQ(run1(Wire().raw({0x07, 1, 'a'})), 0);
    expect_error(QUIC_ERR_PROTOCOL_VIOLATION, 0x07, "NEW_TOKEN can only be sent by a server",
                 "depack_do_frame_new_token");
    // RFC 9000 section 19.20: a server never accepts HANDSHAKE_DONE.
    make(true);
    EXPECT_EQ(run1(Wire().raw({0x1E})), 0);
    expect_error(QUIC_ERR_PROTOCOL_VIOLATION, 0x1E, "HANDSHAKE_DONE received by server",
                 "depack_do_frame_handshake_done");
    EXPECT_EQ(ch_->handshake_confirmed, 0u);

    make(true);
    EXPECT_EQ(run1(Wire().raw({0x19, 0})), 1);
    // An active channel takes the peer's new connection ID and the peer's
    // CONNECTION_CLOSE, on which it drains.
    ch_.activate();
    EXPECT_EQ(run1(Wire().raw({0x18, 1, 0, 8}).fill(8, 1).fill(16, 2)), 1);
    EXPECT_EQ(ch_->num_new_conn_id_seq_raised, 1u);
    EXPECT_EQ(ch_->cur_remote_dcid.id_bytes[0], 1u);  // sending to it now
    EXPECT_EQ(ch_.raised(), 0) << ch_.reason();
    EXPECT_EQ(run(QUIC_PACKET_TYPE_INITIAL, {0x1C, 0x0A, 0, 0}), 1);
    EXPECT_EQ(1, kvrl_quic_channel_is_draining(ch_.get()));
    EXPECT_EQ(ch_->terminate_cause.remote, 1u);
    EXPECT_EQ(ch_->terminate_cause.error_code, 0x0Au);
}

TEST_F(QuicRxDepack, MessageCallbackPerFrame) {
    struct Seen {
        int type;
        size_t len;
        uint8_t first;
    };
    static std::vector<Seen> seen;
    seen.clear();
    ch_->depack.msg_callback = [](int write_p, int version, int type, const void *buf, size_t len, void *, void *) {
        EXPECT_EQ(write_p, 0);
        EXPECT_EQ(version, 1);
        seen.push_back({type, len, *static_cast<const uint8_t *>(buf)});
    };
    EXPECT_EQ(run1(Wire().fill(4, 0).raw({0x01}).stream(1, 0, 5, false).raw({0x10, 9})), 1);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].type, 0x204);
    EXPECT_EQ(seen[0].len, 4u);
    EXPECT_EQ(seen[1].type, 0x202);
    EXPECT_EQ(seen[1].len, 1u);
    EXPECT_EQ(seen[2].type, 0x203);
    EXPECT_EQ(seen[2].len, 4u);  // type, id, offset, length: the header only
    EXPECT_EQ(seen[2].first, 0x0E);
    EXPECT_EQ(seen[3].type, 0x202);
    EXPECT_EQ(seen[3].len, 2u);
}

}  // namespace
