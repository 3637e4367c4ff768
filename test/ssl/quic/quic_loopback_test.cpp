// Two transport stacks, client and server, wired packetiser -> QTX ->
// datagram relay -> QRX -> depacketiser with 1-RTT keys installed directly
// (no TLS), each sending many unidirectional streams to the other.  A
// seeded relay drops, duplicates and reorders datagrams.  Every stream must
// arrive intact and in order, with no protocol error (flow control and
// stream limits included), nothing leaked, and the ACK manager and NewReno
// agreeing on the bytes in flight at the end.
#include "ssl/quic/cc_newreno.h"
#include "ssl/quic/quic_rx_depack.h"
#include "ssl/quic/quic_txp.h"

#include "ssl/quic/quic_record_shared.h"
#include "test/support/opener.h"
#include "test/support/quic_real_channel.h"

#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

KVRL_TIME_VALUE clock_now = 0;
KVRL_TIME_VALUE now_fn(void *) { return clock_now; }

uint8_t byte_of(uint64_t id, uint64_t off) { return uint8_t((off * 131 + id * 7 + (off >> 9)) & 0xFF); }

constexpr uint64_t kConnWindow = 1 << 20;
constexpr uint64_t kStreamWindow = 1 << 17;
constexpr uint64_t kStreamCount = 8;

struct Side {
    bool server = false;
    QUIC_DEMUX *demux = nullptr;
    quic_test::RealChannel ch;
    // The channel's own objects.
    KVRL_QRX *qrx = nullptr;
    KVRL_QTX *qtx = nullptr;
    KVRL_CC_DATA *cc = nullptr;
    KVRL_ACKM *ackm = nullptr;
    KVRL_QUIC_TX_PACKETISER *txp = nullptr;
    QUIC_STREAM_MAP &qsm() { return ch->qsm; }
    KVRL_STATM &statm() { return ch->statm; }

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

    // A real channel of the role, with its receive layer on a demux of its
    // own and 1-RTT keys given directly, its peer's limits taken as the
    // channel's own.
    bool setup(bool is_server) {
        server = is_server;
        demux = kvrl_quic_demux_new();
        if (demux == nullptr) {
            return false;
        }
        quic_test::ChannelLimits lim;
        lim.max_data = kConnWindow;
        lim.max_stream_data = kStreamWindow;
        lim.max_streams_bidi = kStreamCount;
        lim.max_streams_uni = kStreamCount;
        lim.peer_max_stream_data = kStreamWindow;
        lim.now = now_fn;
        lim.demux = demux;
        ch.reset(server, lim);
        if (!ch.ok() || ch->qrx == nullptr) {
            return false;
        }
        qrx = ch->qrx;
        qtx = ch->qtx;
        cc = ch->cc_data;
        ackm = ch->ackm;
        txp = ch->txp;
        const Bytes secret(kvrl_qrl_get_suite_secret_len(QUIC_SUITE_AES128GCM), 0x42);
        if (!kvrl_qtx_provide_secret(qtx, QUIC_LEVEL_1RTT, QUIC_SUITE_AES128GCM, nullptr, secret.data(),
                                     secret.size()) ||
            !kvrl_qrx_provide_secret(qrx, QUIC_LEVEL_1RTT, QUIC_SUITE_AES128GCM, nullptr, secret.data(),
                                     secret.size())) {
            return false;
        }
        kvrl_qrx_allow_1rtt_processing(qrx);
        QUIC_CONN_ID dcid{};
        dcid.id_length = 8;
        std::memset(dcid.id_bytes, server ? 0xC1 : 0x5E, 8);
        if (!kvrl_quic_tx_packetiser_set_cur_dcid(txp, &dcid) || !quic_txfc_raise_limit(&ch->conn_txfc, kConnWindow)) {
            return false;
        }
        // As after a handshake: both sides confirmed (so that probes of the
        // application space are armed, RFC 9002 section 6.2.1), the
        // address validated.
        kvrl_quic_tx_packetiser_set_validated(txp);
        kvrl_quic_tx_packetiser_notify_handshake_complete(txp);
        kvrl_quic_tx_packetiser_notify_handshake_confirmed(txp);
        if (!kvrl_ackm_on_handshake_confirmed(ackm)) {
            return false;
        }
        ch->handshake_complete = 1;
        ch->handshake_confirmed = 1;
        QUIC_CHANNEL_DEPACK &st = ch->depack;
        st.max_local_streams_bidi = kStreamCount;
        st.max_local_streams_uni = kStreamCount;
        st.rx_ack_delay_exp = 3;
        st.txku_pn = ~uint64_t(0);
        return true;
    }

    ~Side() {
        ch.release();
        kvrl_quic_demux_free(demux);
    }

    // Opens what the peer allows and writes what the buffers take.
    void write() {
        for (Out &o : out) {
            if (o.finished) {
                continue;
            }
            QUIC_STREAM *s = nullptr;
            if (o.id == ~uint64_t(0)) {
                const uint64_t ordinal = ch->depack.next_local_stream_ordinal_uni;
                if (!kvrl_quic_stream_map_within_limit(&qsm(), ordinal, 1)) {
                    return;  // in order: later ones wait too
                }
                o.id = (ordinal << 2) | QUIC_STREAM_DIR_UNI | (server ? 1 : 0);
                s = kvrl_quic_stream_create(&qsm(), o.id, int(o.id & 3));
                ASSERT_NE(s, nullptr);
                ++ch->depack.next_local_stream_ordinal_uni;
                ASSERT_TRUE(kvrl_quic_txfc_setup(&s->txfc, &ch->conn_txfc));
                ASSERT_TRUE(quic_txfc_raise_limit(&s->txfc, kStreamWindow));
                ASSERT_NE(s->sstream = kvrl_quic_sstream_create(1 << 16), nullptr);
                ASSERT_TRUE(kvrl_quic_stream_map_use_send_part(&qsm(), s));
            } else {
                s = kvrl_quic_stream_map_find(&qsm(), o.id);
                if (s == nullptr) {
                    o.finished = true;  // collected
                    continue;
                }
            }
            if (s->sstream != nullptr && o.written < o.size) {
                Bytes b(size_t(std::min<uint64_t>(o.size - o.written, kvrl_quic_sstream_buffer_avail(s->sstream))));
                for (size_t i = 0; i < b.size(); ++i) {
                    b[i] = byte_of(o.id, o.written + i);
                }
                size_t used = 0;
                ASSERT_TRUE(kvrl_quic_sstream_append(s->sstream, b.data(), b.size(), &used));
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
    }

    // Accepts and reads the peer's streams, giving credit back.
    void read() {
        for (QUIC_STREAM *s; (s = kvrl_quic_stream_map_peek_accept(&qsm())) != nullptr;) {
            kvrl_quic_stream_map_remove_accept(&qsm(), s, statm().smoothed_rtt);
            reading.push_back(s->id);
        }
        for (size_t i = 0; i < reading.size();) {
            QUIC_STREAM *s = kvrl_quic_stream_map_find(&qsm(), reading[i]);
            ASSERT_NE(s, nullptr);
            uint8_t buf[4096];
            size_t n = 0;
            int f = 0;
            while (s->rstream != nullptr && kvrl_quic_rstream_read(s->rstream, buf, sizeof buf, &n, &f) && n > 0) {
                uint64_t &off = got[s->id];
                for (size_t k = 0; k < n; ++k) {
                    ASSERT_EQ(buf[k], byte_of(s->id, off + k)) << "stream " << s->id << " offset " << off + k;
                }
                off += n;
                ASSERT_TRUE(kvrl_quic_rxfc_retire(&s->rxfc, n, statm().smoothed_rtt));
                if (f) {
                    break;
                }
            }
            uint64_t final_size = 0;
            if (s->recv_state == QUIC_RSTREAM_STATE_DATA_RECVD && kvrl_quic_rxfc_final_size(&s->rxfc, &final_size) &&
                got[s->id] == final_size) {
                ASSERT_TRUE(kvrl_quic_stream_map_notify_all_read(&qsm(), s));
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
    }

    bool done() const {
        for (const Out &o : out) {
            if (!o.finished) {
                return false;
            }
        }
        return true;
    }
};

struct Relay {
    std::mt19937_64 rng;
    double loss;
    std::deque<Bytes> held;  // for reordering

    void deliver(Side &to, const Bytes &d) {
        QUIC_URXE *e = kvrl_quic_demux_get_urxe(to.demux, d.size());
        ASSERT_NE(e, nullptr);
        std::memcpy(e->data(), d.data(), d.size());
        e->time = clock_now;
        kvrl_qrx_inject_datagram(to.qrx, e);
        for (QUIC_RX_PACKET *pkt; kvrl_qrx_next_packet(to.qrx, &pkt);) {
            const int rc = kvrl_quic_handle_frames(to.ch.get(), pkt);
            kvrl_qrx_packet_release(pkt);
            ASSERT_EQ(rc, 1) << to.ch.reason() << " (" << to.ch.src_func() << ")";
        }
    }

    void send(Side &to, Bytes d) {
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng) < loss) {
            return;
        }
        if (u(rng) < loss) {
            deliver(to, d);  // a duplicate
        }
        if (u(rng) < loss) {
            held.push_back(std::move(d));  // arrives up to three later
            return;
        }
        deliver(to, d);
        if (held.size() >= 3 || (!held.empty() && u(rng) < 0.5)) {
            deliver(to, held.front());
            held.pop_front();
        }
    }

    void flush(Side &to) {
        while (!held.empty()) {
            deliver(to, held.front());
            held.pop_front();
        }
    }
};

void pump(Side &from, Side &to, Relay &relay) {
    if (const KVRL_TIME_VALUE d = kvrl_ackm_get_loss_detection_deadline(from.ackm); d != 0 && clock_now >= d) {
        kvrl_ackm_on_timeout(from.ackm);
    }
    for (int i = 0; i < 64; ++i) {
        QUIC_TXP_STATUS status{};
        const int rc = kvrl_quic_tx_packetiser_generate(from.txp, &status);
        ASSERT_EQ(rc, 1);
        BIO_MSG m{};
        while (kvrl_qtx_take_datagram(from.qtx, &m)) {
            const auto *p = static_cast<const uint8_t *>(m.data);
            relay.send(to, Bytes(p, p + m.data_len));
        }
        if (status.sent_pkt == 0) {
            break;
        }
    }
}

class QuicLoopback : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<double> {};

TEST_P(QuicLoopback, StreamsBothWaysArriveIntact) {
    const double loss = GetParam();
    const uint64_t seed = 0x5EED0000 + uint64_t(loss * 1000);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", loss " << loss);
    clock_now = 1000 * KVRL_TIME_MS;
    Side client, server;
    ASSERT_TRUE(client.setup(false));
    ASSERT_TRUE(server.setup(true));
    const std::vector<uint64_t> sizes = {
        0, 1, 1000, 1200, 70000, 300000, 0, 5, 1 << 20, 33333, 4096, 2, loss == 0 ? uint64_t(4) << 20 : 200000};
    for (uint64_t n : sizes) {
        client.out.push_back({n});
        server.out.push_back({n / 2 + 3});
    }
    Relay to_server{std::mt19937_64(seed), loss, {}};
    Relay to_client{std::mt19937_64(seed + 1), loss, {}};
    int rounds = 0;
    for (; rounds < 200000 && !(client.done() && server.done() && client.reading.empty() && server.reading.empty() &&
                                server.fin.size() == sizes.size() && client.fin.size() == sizes.size());
         ++rounds) {
        clock_now += KVRL_TIME_MS / 4;
        ASSERT_NO_FATAL_FAILURE(client.write());
        ASSERT_NO_FATAL_FAILURE(server.write());
        ASSERT_NO_FATAL_FAILURE(pump(client, server, to_server));
        ASSERT_NO_FATAL_FAILURE(pump(server, client, to_client));
        if (rounds % 16 == 0) {
            ASSERT_NO_FATAL_FAILURE(to_server.flush(server));
            ASSERT_NO_FATAL_FAILURE(to_client.flush(client));
        }
        ASSERT_NO_FATAL_FAILURE(client.read());
        ASSERT_NO_FATAL_FAILURE(server.read());
        kvrl_quic_stream_map_gc(&client.qsm());
        kvrl_quic_stream_map_gc(&server.qsm());
    }
    if (rounds >= 200000) {
        for (Side *sd : {&client, &server}) {
            const auto *nr = reinterpret_cast<const KVRL_CC_NEWRENO *>(sd->cc);
            printf("side %d: inflight %llu cwnd %llu loss_dl %llu now %llu pto %u %u %u\n", sd->server,
                   (unsigned long long)sd->ackm->bytes_in_flight, (unsigned long long)nr->cong_wnd,
                   (unsigned long long)kvrl_ackm_get_loss_detection_deadline(sd->ackm), (unsigned long long)clock_now,
                   kvrl_ackm_get_probe_request(sd->ackm)->pto[0], kvrl_ackm_get_probe_request(sd->ackm)->pto[1],
                   kvrl_ackm_get_probe_request(sd->ackm)->pto[2]);
            for (const Side::Out &o : sd->out) {
                QUIC_STREAM *st = o.id == ~uint64_t(0) ? nullptr : kvrl_quic_stream_map_find(&sd->qsm(), o.id);
                printf("  out id %lld size %llu written %llu fin %d", (long long)o.id, (unsigned long long)o.size,
                       (unsigned long long)o.written, o.finished);
                if (st != nullptr) {
                    printf(" state %d active %d pending %d acked %d consumed %llu limit %llu", int(st->send_state),
                           int(st->active), st->sstream ? kvrl_quic_sstream_has_pending(st->sstream) : -1,
                           st->sstream ? kvrl_quic_sstream_all_acked(st->sstream) : -1,
                           (unsigned long long)kvrl_quic_txfc_consumed(&st->txfc),
                           (unsigned long long)kvrl_quic_txfc_limit(&st->txfc));
                }
                printf("\n");
            }
            for (uint64_t id : sd->reading) {
                QUIC_STREAM *st = kvrl_quic_stream_map_find(&sd->qsm(), id);
                printf("  in id %llu got %llu recv_state %d rxfc limit %llu received %llu\n", (unsigned long long)id,
                       (unsigned long long)sd->got[id], int(st->recv_state),
                       (unsigned long long)kvrl_quic_rxfc_limit(&st->rxfc),
                       (unsigned long long)kvrl_quic_rxfc_received(&st->rxfc));
            }
            printf(
                "  conn txfc consumed %llu limit %llu; conn rxfc limit %llu recv %llu; max_local_uni %llu next %llu\n",
                (unsigned long long)kvrl_quic_txfc_consumed(&sd->ch->conn_txfc),
                (unsigned long long)kvrl_quic_txfc_limit(&sd->ch->conn_txfc),
                (unsigned long long)kvrl_quic_rxfc_limit(&sd->ch->conn_rxfc),
                (unsigned long long)kvrl_quic_rxfc_received(&sd->ch->conn_rxfc),
                (unsigned long long)sd->ch->depack.max_local_streams_uni,
                (unsigned long long)sd->ch->depack.next_local_stream_ordinal_uni);
        }
    }
    ASSERT_LT(rounds, 200000) << "transfer did not finish";
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(server.got[client.out[i].id], sizes[i]) << i;
        EXPECT_EQ(client.got[server.out[i].id], sizes[i] / 2 + 3) << i;
    }
    EXPECT_EQ(client.ch.raised(), 0) << client.ch.reason();
    EXPECT_EQ(server.ch.raised(), 0) << server.ch.reason();
    for (Side *s : {&client, &server}) {
        const auto *nr = reinterpret_cast<const KVRL_CC_NEWRENO *>(s->cc);
        EXPECT_EQ(s->ackm->bytes_in_flight, nr->bytes_in_flight);
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, QuicLoopback, ::testing::Values(0.0, 0.02, 0.10));

}  // namespace
