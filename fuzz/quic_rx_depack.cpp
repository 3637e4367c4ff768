// The receive depacketiser over arbitrary decrypted payloads of every
// packet type, applied to a real channel (not started, its handshake taken
// as complete) and its own stream map, ACK manager, control-frame queue,
// flow controllers and receive streams:
// - nothing crashes or reads outside a payload;
// - a packet is refused exactly when a protocol error was raised on the
//   channel (every level has its CRYPTO stream, so no refusal here may be
//   silent), and an accepted one raises nothing, but for the channel's own
//   refusal of a NEW_CONNECTION_ID frame;
// - once an error is raised, the connection takes no more packets, as a
//   channel terminating would.
//
// Input: a role byte (bit 0: server), then packets of a type byte (its low
// two bits pick Initial, 0-RTT, Handshake or 1-RTT), a 2-byte length and
// the payload.
#include "fuzz/fuzz.h"

#include "ssl/quic/quic_rx_depack.h"

#include "test/support/quic_real_channel.h"

#include <cstring>
#include <deque>

namespace {

KVRL_TIME_VALUE now_fn(void *) { return 5 * KVRL_TIME_MS; }

constexpr uint8_t kTypes[] = {QUIC_PACKET_TYPE_INITIAL, QUIC_PACKET_TYPE_0RTT, QUIC_PACKET_TYPE_HANDSHAKE,
                              QUIC_PACKET_TYPE_1RTT};

quic_test::ChannelLimits limits() {
    quic_test::ChannelLimits lim;
    lim.max_data = 1 << 16;
    lim.max_stream_data = 2048;
    lim.max_streams_bidi = 8;
    lim.max_streams_uni = 8;
    lim.now = now_fn;
    return lim;
}

struct Conn {
    explicit Conn(bool server) : ch(server, limits()) {}
    std::deque<KVRL_ACKM_TX_PKT> sent;  // the manager keeps pointers into it: it goes last
    quic_test::RealChannel ch;

    bool setup() {
        if (!ch.ok()) {
            return false;
        }
        ch->sreas_pool->max_overhead = 0;   // the payloads do not outlive their packet
        ch->handshake_complete = 1;         // a HANDSHAKE_DONE may come
        ch->cur_remote_dcid.id_length = 8;  // and NEW_CONNECTION_ID frames
        std::memset(ch->cur_remote_dcid.id_bytes, 0x5C, 8);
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
                if (!kvrl_ackm_on_tx_packet(ch->ackm, &p)) {
                    return false;
                }
            }
        }
        ch->depack.txku_pn = 12;
        // Stream 0 or 1 opened by us.
        return kvrl_quic_channel_new_stream_local(ch.get(), 0) != nullptr;
    }
};

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    Conn c((data[0] & 1) != 0);
    if (!c.setup()) {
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
        pkt.rx_time = now_fn(nullptr);
        pkt.datagram_len = 1200;
        pos += len;
        const int rc = kvrl_quic_handle_frames(c.ch.get(), &pkt);
        if (rc == 0) {
            // A receive buffer may raise first (final size, gaps); the
            // first error stands.
            FUZZ_CHECK(c.ch.raised() == 1);
            FUZZ_CHECK(!c.ch.reason().empty());
            break;
        }
        FUZZ_CHECK(c.ch->depack.num_path_responses_pending <= QUIC_MAX_PENDING_PATH_RESPONSES);
        if (c.ch.raised() != 0) {
            FUZZ_CHECK(c.ch.frame_type() == QUIC_FRAME_TYPE_NEW_CONN_ID);
            break;
        }
    }
}
