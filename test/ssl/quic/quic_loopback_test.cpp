// Two transport stacks, client and server, wired packetiser -> QTX ->
// datagram relay -> QRX -> depacketiser with 1-RTT keys installed directly
// (no TLS), each sending many unidirectional streams to the other.  A
// seeded relay drops, duplicates and reorders datagrams.  Every stream must
// arrive intact and in order, with no protocol error (flow control and
// stream limits included), nothing leaked, and the ACK manager and NewReno
// agreeing on the bytes in flight at the end.
#include "test/support/quic_loopback.h"

#include "test/support/opener.h"

#include <cstdio>
#include <vector>

namespace {

using quic_test::LoopbackRelay;
using Side = quic_test::LoopbackSide;

// The parameter is the relay's loss rate, from 0 to 0.10.
class QuicLoopback : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<double> {};

TEST_P(QuicLoopback, StreamsBothWaysArriveIntact) {
    const double loss = GetParam();
    // The seed follows from the loss rate alone (0.02 adds 20, 0.10 adds 100), so a failing run
    // can be repeated with the same relay decisions.
    const uint64_t seed = 0x5EED0000 + uint64_t(loss * 1000);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", loss " << loss);
    // Both sides share this clock and it outlives a single run, so each run sets it back to the
    // same start before setup.
    quic_test::loopback_clock = 1000 * KVRL_TIME_MS;
    Side client, server;
    ASSERT_TRUE(client.setup(false)) << client.error;
    ASSERT_TRUE(server.setup(true)) << server.error;
    // Covers empty and tiny streams, some around the size of one datagram, and some that need
    // many. The last is 4 MiB without loss but 200000 bytes with it, which keeps lossy runs
    // shorter.
    const std::vector<uint64_t> sizes = {
        0, 1, 1000, 1200, 70000, 300000, 0, 5, 1 << 20, 33333, 4096, 2, loss == 0 ? uint64_t(4) << 20 : 200000};
    for (uint64_t n : sizes) {
        client.out.push_back({n});
        // The server's sizes derive from the client's: 0 gives 3 and 300000 gives 150003, so only
        // the client sends empty streams.
        server.out.push_back({n / 2 + 3});
    }
    // Each direction has its own generator, with seeds one apart, so the two do not share one
    // pattern of drops.
    LoopbackRelay to_server{std::mt19937_64(seed), loss, {}};
    LoopbackRelay to_client{std::mt19937_64(seed + 1), loss, {}};
    int rounds = 0;
    // Ends when both sides have settled; the cap turns a stalled transfer into a test failure
    // instead of an endless loop.
    for (; rounds < 200000 && !quic_test::loopback_settled(client, server); ++rounds) {
        ASSERT_TRUE(quic_test::loopback_round(client, server, to_server, to_client, rounds))
            << "client: " << client.error << "; server: " << server.error;
    }
    // Prints the state of both sides before the assertion below fails, to show what a stalled
    // transfer was waiting for: congestion window, probes, stream credit or connection credit.
    if (rounds >= 200000) {
        for (Side *sd : {&client, &server}) {
            // The cast holds only while both sides run NewReno as their congestion controller; the
            // check at the end depends on this too.
            const auto *nr = reinterpret_cast<const KVRL_CC_NEWRENO *>(sd->cc);
            printf("side %d: inflight %llu cwnd %llu loss_dl %llu now %llu pto %u %u %u\n", sd->server,
                   (unsigned long long)sd->ackm->bytes_in_flight, (unsigned long long)nr->cong_wnd,
                   (unsigned long long)kvrl_ackm_get_loss_detection_deadline(sd->ackm),
                   (unsigned long long)quic_test::loopback_clock, kvrl_ackm_get_probe_request(sd->ackm)->pto[0],
                   kvrl_ackm_get_probe_request(sd->ackm)->pto[1], kvrl_ackm_get_probe_request(sd->ackm)->pto[2]);
            for (const Side::Out &o : sd->out) {
                // An ID of all ones marks a stream that was not opened yet, so there is nothing to
                // look up.
                QUIC_STREAM *st = o.id == ~uint64_t(0) ? nullptr : kvrl_quic_stream_map_find(&sd->qsm(), o.id);
                printf("  out id %lld size %llu written %llu fin %d", (long long)o.id, (unsigned long long)o.size,
                       (unsigned long long)o.written, o.finished);
                if (st != nullptr) {
                    // A -1 for pending or acked means the stream has no send buffer any more, or
                    // never had one.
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
        // Pairs streams by their place in out, so that order must match sizes. For i = 4 the
        // server must have 70000 bytes and the client 35003.
        EXPECT_EQ(server.got[client.out[i].id], sizes[i]) << i;
        EXPECT_EQ(client.got[server.out[i].id], sizes[i] / 2 + 3) << i;
    }
    EXPECT_EQ(client.ch.raised(), 0) << client.ch.reason();
    EXPECT_EQ(server.ch.raised(), 0) << server.ch.reason();
    for (Side *s : {&client, &server}) {
        const auto *nr = reinterpret_cast<const KVRL_CC_NEWRENO *>(s->cc);
        // The ACK manager and the congestion controller count separately, so a packet that was
        // acknowledged, lost or dropped in only one of them would show up as a difference. The
        // count itself need not be zero.
        EXPECT_EQ(s->ackm->bytes_in_flight, nr->bytes_in_flight);
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, QuicLoopback, ::testing::Values(0.0, 0.02, 0.10));

}  // namespace
