// The receive depacketiser over arbitrary decrypted payloads of every
// packet type, applied to one connection's real stream map, ACK manager,
// control-frame queue, flow controllers and receive streams with the
// recording channel:
// - nothing crashes or reads outside a payload;
// - a packet is refused exactly when a protocol error was raised on the
//   channel (every level has its CRYPTO stream and tokens are always
//   kept, so no refusal here may be silent), and an accepted one raises
//   nothing;
// - once refused, the connection takes no more packets, as a channel
//   terminating would.
//
// Input: a role byte (bit 0: server), then packets of a type byte (its low
// two bits pick Initial, 0-RTT, Handshake or 1-RTT), a 2-byte length and
// the payload.
#include "fuzz/fuzz.h"

#include "ssl/quic/quic_rx_depack.h"

#include "internal/mem.h"
#include "test/support/quic_test_channel.h"

#include <deque>

namespace {

KVRL_TIME_VALUE now_fn(void *) { return 5 * KVRL_TIME_MS; }

constexpr uint8_t kTypes[] = {QUIC_PACKET_TYPE_INITIAL, QUIC_PACKET_TYPE_0RTT, QUIC_PACKET_TYPE_HANDSHAKE,
                              QUIC_PACKET_TYPE_1RTT};

struct Conn {
    QUIC_CHANNEL ch;
    SFRAME_LIMITS *limits = nullptr;
    QUIC_RXFC conn_rxfc{}, bidi{}, uni{};
    QUIC_TXFC conn_txfc{};
    QUIC_STREAM_MAP qsm{};
    KVRL_STATM statm{};
    KVRL_ACKM *ackm = nullptr;
    QUIC_CFQ *cfq = nullptr;
    KVRL_QTX *qtx = nullptr;
    QUIC_TXPIM *txpim = nullptr;
    KVRL_QUIC_TX_PACKETISER *txp = nullptr;
    QUIC_RSTREAM *crypto[QUIC_SPACE_COUNT] = {};
    QUIC_RXFC crypto_rxfc[QUIC_SPACE_COUNT] = {};
    std::deque<KVRL_ACKM_TX_PKT> sent;  // the manager keeps pointers into it

    bool setup(bool server) {
        ch.is_server = server;
        limits = kvrl_sframe_limits_create(&ch);
        if (limits == nullptr) {
            return false;
        }
        limits->max_overhead = 0;  // the payloads do not outlive their packet
        kvrl_statm_setup(&statm);
        if (!kvrl_quic_rxfc_setup(&conn_rxfc, nullptr, 1 << 16, 1 << 18, now_fn, nullptr) ||
            !kvrl_quic_txfc_setup(&conn_txfc, nullptr) || !kvrl_quic_rxfc_setup_standalone(&bidi, 8, now_fn, nullptr) ||
            !kvrl_quic_rxfc_setup_standalone(&uni, 8, now_fn, nullptr) ||
            !kvrl_quic_stream_map_setup(&qsm, nullptr, nullptr, &bidi, &uni, &ch)) {
            return false;
        }
        ackm = kvrl_ackm_create(now_fn, nullptr, &statm, nullptr, nullptr, server);
        cfq = kvrl_quic_cfq_create();
        KVRL_QTX_ARGS qa{nullptr, nullptr, nullptr, 1200, nullptr, nullptr};
        qtx = kvrl_qtx_create(&qa);
        txpim = kvrl_quic_txpim_create();
        if (ackm == nullptr || cfq == nullptr || qtx == nullptr || txpim == nullptr) {
            return false;
        }
        KVRL_QUIC_TX_PACKETISER_ARGS ta{};
        ta.qtx = qtx;
        ta.txpim = txpim;
        ta.cfq = cfq;
        ta.ackm = ackm;
        ta.qsm = &qsm;
        ta.conn_txfc = &conn_txfc;
        ta.conn_rxfc = &conn_rxfc;
        ta.max_streams_bidi_rxfc = &bidi;
        ta.max_streams_uni_rxfc = &uni;
        ta.protocol_version = QUIC_VERSION_1;
        if ((txp = kvrl_quic_tx_packetiser_new(&ta)) == nullptr) {
            return false;
        }
        for (uint32_t i = 0; i < QUIC_SPACE_COUNT; ++i) {
            if (!kvrl_quic_rxfc_setup_standalone(&crypto_rxfc[i], 4096, now_fn, nullptr) ||
                (crypto[i] = kvrl_quic_rstream_create(nullptr, nullptr, limits)) == nullptr) {
                return false;
            }
        }
        // Packets 0 to 15 sent in every space, so that ACK frames can name
        // real ones.
        for (uint32_t space = 0; space < QUIC_SPACE_COUNT; ++space) {
            for (uint64_t pn = 0; pn < 16; ++pn) {
                sent.push_back(KVRL_ACKM_TX_PKT{});
                KVRL_ACKM_TX_PKT &p = sent.back();
                p.pkt_num = pn;
                p.num_bytes = 100;
                p.time = 1;
                p.largest_acked = ~uint64_t(0);
                p.pkt_space = space;
                p.is_inflight = 1;
                p.is_ack_eliciting = 1;
                p.on_lost = p.on_acked = p.on_discarded = [](void *) {};
                if (!kvrl_ackm_on_tx_packet(ackm, &p)) {
                    return false;
                }
            }
        }
        ch.conn_rxfc = &conn_rxfc;
        ch.conn_txfc = &conn_txfc;
        ch.limits = limits;
        ch.stream_window = 2048;
        QUIC_CHANNEL_DEPACK &st = ch.depack;
        st.is_server = server;
        st.qsm = &qsm;
        st.conn_txfc = &conn_txfc;
        st.max_streams_bidi_rxfc = &bidi;
        st.max_streams_uni_rxfc = &uni;
        st.ackm = ackm;
        st.cfq = cfq;
        st.txp = txp;
        st.ctx = nullptr;  // no token store: NEW_TOKEN tokens are dropped
        st.txku_pn = 12;
        st.next_local_stream_ordinal_bidi = 1;  // stream 0 or 1 opened by us, below
        for (uint32_t i = 0; i < QUIC_SPACE_COUNT; ++i) {
            st.crypto_recv[i] = crypto[i];
            st.crypto_rxfc[i] = &crypto_rxfc[i];
        }
        const uint64_t own = server ? 1 : 0;
        QUIC_STREAM *s = kvrl_quic_stream_create(&qsm, own, int(own));
        return s != nullptr && kvrl_quic_txfc_setup(&s->txfc, &conn_txfc) &&
               (s->sstream = kvrl_quic_sstream_create(64)) != nullptr &&
               kvrl_quic_rxfc_setup(&s->rxfc, &conn_rxfc, 2048, 4096, now_fn, nullptr) &&
               (s->rstream = kvrl_quic_rstream_create(nullptr, nullptr, limits)) != nullptr;
    }

    ~Conn() {
        kvrl_quic_stream_map_cleanup(&qsm);
        for (QUIC_RSTREAM *rs : crypto) {
            kvrl_quic_rstream_destroy(rs);
        }
        kvrl_quic_tx_packetiser_free(txp);
        kvrl_quic_txpim_free(txpim);
        kvrl_qtx_destroy(qtx);
        kvrl_quic_cfq_free(cfq);
        kvrl_ackm_free(ackm);
        kvrl_sframe_limits_free(limits);
        KVRL_FREE(ch.depack.ack_range_scratch);
    }
};

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    Conn c;
    if (!c.setup((data[0] & 1) != 0)) {
        return;
    }
    size_t pos = 1;
    uint64_t pn = 0;
    while (pos + 3 <= data.size()) {
        const uint8_t t = data[pos] & 3;
        size_t len = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        len = len < data.size() - pos ? len : data.size() - pos;
        QUIC_PACKET_HEADER hdr{};
        hdr.packet_type = kTypes[t];
        hdr.payload = data.data() + pos;
        hdr.payload_length = len;
        QUIC_RX_PACKET pkt{};
        pkt.hdr = &hdr;
        pkt.pn = pn++;
        pkt.time = now_fn(nullptr);
        pkt.datagram_len = 1200;
        pos += len;
        const int rc = kvrl_quic_handle_frames(&c.ch, &pkt);
        if (rc == 0) {
            // A receive buffer may raise first (final size, gaps); the
            // first error stands.
            FUZZ_CHECK(c.ch.raised >= 1);
            FUZZ_CHECK(!c.ch.reason.empty());
            break;
        }
        FUZZ_CHECK(c.ch.raised == 0);
        FUZZ_CHECK(c.ch.depack.num_path_responses_pending <= QUIC_MAX_PENDING_PATH_RESPONSES);
    }
}
