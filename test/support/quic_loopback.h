// Test support: two QUIC transport stacks, client and server, on real
// channels, wired packetiser -> QTX -> datagram relay -> QRX -> depacketiser
// with 1-RTT keys installed directly (no TLS) and a clock that moves only
// when the driver moves it.  Each side sends unidirectional streams of
// given sizes and reads what the peer sends; a seeded relay may drop,
// duplicate and reorder datagrams.  Shared by the loopback test and the
// transport benchmark, so the functions report a failure by returning
// false with the reason in `error`, not through the test framework.
#pragma once

#include "ssl/quic/cc_newreno.h"
#include "ssl/quic/quic_rx_depack.h"
#include "ssl/quic/quic_txp.h"

#include "ssl/quic/quic_record_shared.h"
#include "test/support/quic_real_channel.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quic_test {

// The loopback's clock: the channels read it, the driver advances it.
inline KVRL_TIME_VALUE loopback_clock = 0;
inline KVRL_TIME_VALUE loopback_now(void *) { return loopback_clock; }

// The byte at offset off of stream id: what a side writes and its peer
// checks.
inline uint8_t loopback_byte(uint64_t id, uint64_t off) { return uint8_t((off * 131 + id * 7 + (off >> 9)) & 0xFF); }

struct LoopbackLimits {
    uint64_t conn_window = 1 << 20;
    uint64_t stream_window = 1 << 17;
    uint64_t stream_count = 8;
    uint32_t suite = QUIC_SUITE_AES128GCM;
    // Whether streams carry loopback_byte() and the reader checks every
    // byte; without, a fixed pattern goes out and is read unchecked (the
    // benchmark, where the check would be timed with the transport).
    bool check = true;
};

struct LoopbackSide {
    using Bytes = std::vector<uint8_t>;

    bool server = false;
    LoopbackLimits lim;
    QUIC_DEMUX *demux = nullptr;
    RealChannel ch;
    // The channel's own objects.
    KVRL_QRX *qrx = nullptr;
    KVRL_QTX *qtx = nullptr;
    KVRL_CC_DATA *cc = nullptr;
    KVRL_ACKM *ackm = nullptr;
    KVRL_QUIC_TX_PACKETISER *txp = nullptr;
    QUIC_STREAM_MAP &qsm() { return ch->qsm; }
    KVRL_STATM &statm() { return ch->statm; }
    std::string error;  // the first failure

    struct Out {
        uint64_t size;
        uint64_t id = ~uint64_t(0);  // not opened yet
        uint64_t written = 0;
        bool finished = false;  // all acknowledged and collected
    };
    std::vector<Out> out;
    std::map<uint64_t, uint64_t> got;  // peer stream id -> bytes read
    std::map<uint64_t, bool> fin;
    std::vector<uint64_t> reading;  // accepted peer streams still read
    uint64_t bytes_read = 0;        // over all peer streams

    LoopbackSide() = default;
    LoopbackSide(const LoopbackSide &) = delete;
    LoopbackSide &operator=(const LoopbackSide &) = delete;
    ~LoopbackSide() {
        ch.release();
        kvrl_quic_demux_free(demux);
    }

    bool fail(std::string why) {
        if (error.empty()) {
            error = std::move(why);
        }
        return false;
    }

    // A real channel of the role, with its receive layer on a demux of its
    // own and 1-RTT keys of the suite given directly, its peer's limits
    // taken as the channel's own.
    bool setup(bool is_server, const LoopbackLimits &limits = {}) {
        server = is_server;
        lim = limits;
        demux = kvrl_quic_demux_new();
        if (demux == nullptr) {
            return fail("no demux");
        }
        ChannelLimits cl;
        cl.max_data = lim.conn_window;
        cl.max_stream_data = lim.stream_window;
        cl.max_streams_bidi = lim.stream_count;
        cl.max_streams_uni = lim.stream_count;
        cl.peer_max_stream_data = lim.stream_window;
        cl.now = loopback_now;
        cl.demux = demux;
        ch.reset(server, cl);
        if (!ch.ok() || ch->qrx == nullptr) {
            return fail("no channel");
        }
        qrx = ch->qrx;
        qtx = ch->qtx;
        cc = ch->cc_data;
        ackm = ch->ackm;
        txp = ch->txp;
        const Bytes secret(kvrl_qrl_get_suite_secret_len(lim.suite), 0x42);
        if (!kvrl_qtx_provide_secret(qtx, QUIC_LEVEL_1RTT, lim.suite, nullptr, secret.data(), secret.size()) ||
            !kvrl_qrx_provide_secret(qrx, QUIC_LEVEL_1RTT, lim.suite, nullptr, secret.data(), secret.size())) {
            return fail("1-RTT keys refused");
        }
        kvrl_qrx_allow_1rtt_processing(qrx);
        QUIC_CONN_ID dcid{};
        dcid.id_length = 8;
        std::memset(dcid.id_bytes, server ? 0xC1 : 0x5E, 8);
        if (!kvrl_quic_tx_packetiser_set_cur_dcid(txp, &dcid) ||
            !quic_txfc_raise_limit(&ch->conn_txfc, lim.conn_window)) {
            return fail("packetiser set-up failed");
        }
        // As after a handshake: both sides confirmed (so that probes of the
        // application space are armed, RFC 9002 section 6.2.1), the
        // address validated.
        kvrl_quic_tx_packetiser_set_validated(txp);
        kvrl_quic_tx_packetiser_notify_handshake_complete(txp);
        kvrl_quic_tx_packetiser_notify_handshake_confirmed(txp);
        if (!kvrl_ackm_on_handshake_confirmed(ackm)) {
            return fail("handshake confirmation refused");
        }
        ch->handshake_complete = 1;
        ch->handshake_confirmed = 1;
        QUIC_CHANNEL_DEPACK &st = ch->depack;
        st.max_local_streams_bidi = lim.stream_count;
        st.max_local_streams_uni = lim.stream_count;
        st.rx_ack_delay_exp = 3;
        st.txku_pn = ~uint64_t(0);
        return true;
    }

    // Opens what the peer allows and writes what the buffers take.
    bool write() {
        for (Out &o : out) {
            if (o.finished) {
                continue;
            }
            QUIC_STREAM *s = nullptr;
            if (o.id == ~uint64_t(0)) {
                const uint64_t ordinal = ch->depack.next_local_stream_ordinal_uni;
                if (!kvrl_quic_stream_map_within_limit(&qsm(), ordinal, 1)) {
                    return true;  // in order: later ones wait too
                }
                o.id = (ordinal << 2) | QUIC_STREAM_DIR_UNI | (server ? 1 : 0);
                s = kvrl_quic_stream_create(&qsm(), o.id, int(o.id & 3));
                if (s == nullptr) {
                    return fail("stream " + std::to_string(o.id) + " not created");
                }
                ++ch->depack.next_local_stream_ordinal_uni;
                if (!kvrl_quic_txfc_setup(&s->txfc, &ch->conn_txfc) ||
                    !quic_txfc_raise_limit(&s->txfc, lim.stream_window) ||
                    (s->sstream = kvrl_quic_sstream_create(1 << 16)) == nullptr ||
                    !kvrl_quic_stream_map_use_send_part(&qsm(), s)) {
                    return fail("stream " + std::to_string(o.id) + " send part not set up");
                }
            } else {
                s = kvrl_quic_stream_map_find(&qsm(), o.id);
                if (s == nullptr) {
                    o.finished = true;  // collected
                    continue;
                }
            }
            if (s->sstream != nullptr && o.written < o.size) {
                const size_t n =
                    size_t(std::min<uint64_t>(o.size - o.written, kvrl_quic_sstream_buffer_avail(s->sstream)));
                if (out_buf.size() < n) {
                    out_buf.resize(n);
                }
                for (size_t i = 0; i < n; ++i) {
                    out_buf[i] = lim.check ? loopback_byte(o.id, o.written + i) : uint8_t(i * 7);
                }
                size_t used = 0;
                if (!kvrl_quic_sstream_append(s->sstream, out_buf.data(), n, &used)) {
                    return fail("append to stream " + std::to_string(o.id) + " failed");
                }
                o.written += used;
                if (o.written == o.size) {
                    kvrl_quic_sstream_set_fin(s->sstream);
                }
            }
            if (o.size == 0 && s->sstream != nullptr && !quic_sstream_final_size(s->sstream, nullptr)) {
                kvrl_quic_sstream_set_fin(s->sstream);
            }
            if (s->send_state == QUIC_SSTREAM_STATE_DATA_RECVD) {
                s->deleted = 1;
            }
            kvrl_quic_stream_map_update_state(&qsm(), s);
        }
        return true;
    }

    // Accepts and reads the peer's streams, giving credit back.
    bool read() {
        for (QUIC_STREAM *s; (s = kvrl_quic_stream_map_peek_accept(&qsm())) != nullptr;) {
            kvrl_quic_stream_map_remove_accept(&qsm(), s, statm().smoothed_rtt);
            reading.push_back(s->id);
        }
        for (size_t i = 0; i < reading.size();) {
            QUIC_STREAM *s = kvrl_quic_stream_map_find(&qsm(), reading[i]);
            if (s == nullptr) {
                return fail("accepted stream " + std::to_string(reading[i]) + " vanished");
            }
            uint8_t buf[4096];
            size_t n = 0;
            int f = 0;
            while (s->rstream != nullptr && kvrl_quic_rstream_read(s->rstream, buf, sizeof buf, &n, &f) && n > 0) {
                uint64_t &off = got[s->id];
                for (size_t k = 0; lim.check && k < n; ++k) {
                    if (buf[k] != loopback_byte(s->id, off + k)) {
                        return fail("stream " + std::to_string(s->id) + " offset " + std::to_string(off + k) +
                                    ": wrong byte");
                    }
                }
                off += n;
                bytes_read += n;
                if (!kvrl_quic_rxfc_retire(&s->rxfc, n, statm().smoothed_rtt)) {
                    return fail("credit of stream " + std::to_string(s->id) + " not given back");
                }
                if (f) {
                    break;
                }
            }
            uint64_t final_size = 0;
            if (s->recv_state == QUIC_RSTREAM_STATE_DATA_RECVD && kvrl_quic_rxfc_final_size(&s->rxfc, &final_size) &&
                got[s->id] == final_size && !kvrl_quic_stream_map_notify_all_read(&qsm(), s)) {
                return fail("stream " + std::to_string(s->id) + " not marked read");
            }
            kvrl_quic_stream_map_update_state(&qsm(), s);
            if (s->recv_state == QUIC_RSTREAM_STATE_DATA_READ) {
                fin[s->id] = true;
                s->deleted = 1;
                kvrl_quic_stream_map_update_state(&qsm(), s);
                reading.erase(reading.begin() + long(i));
                continue;
            }
            ++i;
        }
        return true;
    }

    bool done() const {
        for (const Out &o : out) {
            if (!o.finished) {
                return false;
            }
        }
        return true;
    }

  private:
    Bytes out_buf;
};

struct LoopbackRelay {
    using Bytes = std::vector<uint8_t>;

    std::mt19937_64 rng;
    double loss = 0;
    std::deque<Bytes> held;  // for reordering
    // Given: the length of every datagram handed to the relay is added.
    std::vector<uint16_t> *trace = nullptr;

    bool deliver(LoopbackSide &to, const Bytes &d) {
        QUIC_URXE *e = kvrl_quic_demux_get_urxe(to.demux, d.size());
        if (e == nullptr) {
            return to.fail("no receive buffer");
        }
        std::memcpy(e->data(), d.data(), d.size());
        e->time = loopback_clock;
        kvrl_qrx_inject_datagram(to.qrx, e);
        for (QUIC_RX_PACKET *pkt; kvrl_qrx_next_packet(to.qrx, &pkt);) {
            const int rc = kvrl_quic_handle_frames(to.ch.get(), pkt);
            kvrl_qrx_packet_release(pkt);
            if (rc != 1) {
                return to.fail("frames refused: " + to.ch.reason() + " (" + to.ch.src_func() + ")");
            }
        }
        return true;
    }

    bool send(LoopbackSide &to, Bytes d) {
        if (trace != nullptr) {
            trace->push_back(uint16_t(d.size()));
        }
        if (loss == 0) {
            return deliver(to, d);
        }
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng) < loss) {
            return true;
        }
        if (u(rng) < loss && !deliver(to, d)) {  // a duplicate
            return false;
        }
        if (u(rng) < loss) {
            held.push_back(std::move(d));  // arrives up to three later
            return true;
        }
        if (!deliver(to, d)) {
            return false;
        }
        if (held.size() >= 3 || (!held.empty() && u(rng) < 0.5)) {
            const Bytes late = std::move(held.front());
            held.pop_front();
            return deliver(to, late);
        }
        return true;
    }

    bool flush(LoopbackSide &to) {
        while (!held.empty()) {
            const Bytes late = std::move(held.front());
            held.pop_front();
            if (!deliver(to, late)) {
                return false;
            }
        }
        return true;
    }
};

// What from has to send (up to 64 packets), through the relay to to; a
// loss-detection deadline that has passed fires first.
inline bool loopback_pump(LoopbackSide &from, LoopbackSide &to, LoopbackRelay &relay) {
    if (const KVRL_TIME_VALUE d = kvrl_ackm_get_loss_detection_deadline(from.ackm); d != 0 && loopback_clock >= d) {
        kvrl_ackm_on_timeout(from.ackm);
    }
    for (int i = 0; i < 64; ++i) {
        QUIC_TXP_STATUS status{};
        if (kvrl_quic_tx_packetiser_generate(from.txp, &status) != 1) {
            return from.fail("packetiser failed");
        }
        BIO_MSG m{};
        while (kvrl_qtx_take_datagram(from.qtx, &m)) {
            const auto *p = static_cast<const uint8_t *>(m.data);
            if (!relay.send(to, LoopbackRelay::Bytes(p, p + m.data_len))) {
                return false;
            }
        }
        if (status.sent_pkt == 0) {
            break;
        }
    }
    return true;
}

// One round of the loopback: the clock moves a quarter millisecond, both
// sides write, each sends to the other, every 16th round what the relays
// held back arrives, both sides read and collect finished streams.
inline bool loopback_round(LoopbackSide &client, LoopbackSide &server, LoopbackRelay &to_server,
                           LoopbackRelay &to_client, int round) {
    loopback_clock += KVRL_TIME_MS / 4;
    if (!client.write() || !server.write() || !loopback_pump(client, server, to_server) ||
        !loopback_pump(server, client, to_client)) {
        return false;
    }
    if (round % 16 == 0 && (!to_server.flush(server) || !to_client.flush(client))) {
        return false;
    }
    if (!client.read() || !server.read()) {
        return false;
    }
    kvrl_quic_stream_map_gc(&client.qsm());
    kvrl_quic_stream_map_gc(&server.qsm());
    return true;
}

// Whether every stream of both sides has been sent, acknowledged and
// collected, and every stream of the peer read to its end.
inline bool loopback_settled(const LoopbackSide &client, const LoopbackSide &server) {
    return client.done() && server.done() && client.reading.empty() && server.reading.empty() &&
           server.fin.size() == client.out.size() && client.fin.size() == server.out.size();
}

}  // namespace quic_test
