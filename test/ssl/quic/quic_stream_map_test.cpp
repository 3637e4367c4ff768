// Stream map: initial part states by role and type, lookup and duplicate
// ids, the stream limit gating activity, the round-robin order of the
// active ring, the accept queue, the state machines of both parts with
// their refusals, collection, and the shutdown flush telling the channel
// once.
#include "ssl/quic/quic_stream_map.h"

#include "test/support/opener.h"
#include "test/support/quic_real_channel.h"

#include <vector>

namespace {

// Clock for the receive flow controllers. Time stands still, so results do not depend on how long
// a test runs, and the argument is unused, which is why null is passed for it.
KVRL_TIME_VALUE fixed_now(void *) { return 1000; }

// Fixture that joins a stream map to a real channel, connection send credit and a stream-count
// controller for each direction. Tests often write stream fields directly, in place of the
// packetiser or the receive path, and then call update_state, which works out again whether the
// stream is active, finished or collectable. Without that call a changed field or limit does not
// show in the active ring.
class QuicStreamMap : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        kvrl_test::OpenerTest::SetUp();
        setup(false);
    }
    void TearDown() override {
        // The map was given pointers to the channel and controllers of this fixture, so it is
        // cleaned up while they still exist.
        kvrl_quic_stream_map_cleanup(&qsm_);
        kvrl_test::OpenerTest::TearDown();
    }
    void setup(bool server) {
        // Runs before the channel is replaced, because the old map refers to the old channel. The
        // first call meets the zeroed qsm_; later ones come from tests that switch roles.
        kvrl_quic_stream_map_cleanup(&qsm_);
        ch_.reset(server);
        ASSERT_TRUE(ch_.ok());
        // These two count streams, not bytes: each starts with a window of 4 streams, and
        // accepting a stream retires one.
        ASSERT_TRUE(kvrl_quic_rxfc_setup_standalone(&bidi_, 4, fixed_now, nullptr));
        ASSERT_TRUE(kvrl_quic_rxfc_setup_standalone(&uni_, 4, fixed_now, nullptr));
        ASSERT_TRUE(kvrl_quic_txfc_setup(&conn_txfc_, nullptr));
        // 1048576 bytes for the connection against 65536 for a stream made by sending, so in these
        // tests the stream's own credit is what runs out first.
        ASSERT_TRUE(quic_txfc_raise_limit(&conn_txfc_, 1 << 20));
        ASSERT_TRUE(kvrl_quic_stream_map_setup(&qsm_, limit_cb, this, &bidi_, &uni_, ch_.get()));
    }
    // Reads the members at the time of the call, so a test changes a limit by assigning
    // bidi_limit_ and updating the stream.
    static uint64_t limit_cb(int uni, void *arg) {
        auto *t = static_cast<QuicStreamMap *>(arg);
        return uni ? t->uni_limit_ : t->bidi_limit_;
    }
    // A stream with a send buffer holding n bytes and credit for all.
    QUIC_STREAM *sending(uint64_t id, size_t n) {
        // The low two bits of a QUIC stream id are its type: bit 0 is set for server-initiated,
        // bit 1 for unidirectional. The rest is the ordinal, so id 8 is type 0, ordinal 2.
        QUIC_STREAM *s = kvrl_quic_stream_create(&qsm_, id, int(id & 3));
        EXPECT_NE(s, nullptr);
        // ASSERT_NE cannot be used in a function that returns a value, so null is handled by hand.
        if (s == nullptr) {
            return nullptr;
        }
        // n must not exceed these 256 bytes, or the check on consumed below fails.
        s->sstream = kvrl_quic_sstream_create(256);
        EXPECT_TRUE(kvrl_quic_txfc_setup(&s->txfc, &conn_txfc_));
        EXPECT_TRUE(quic_txfc_raise_limit(&s->txfc, 1 << 16));
        std::vector<unsigned char> b(n, 0x5A);
        size_t consumed = 0;
        EXPECT_TRUE(kvrl_quic_sstream_append(s->sstream, b.data(), b.size(), &consumed));
        EXPECT_EQ(consumed, n);
        return s;
    }
    // Lists the ids of the active streams in ring order. It is not a pure query: the 1 passed to
    // init lets the walk advance the start for the next one, so the number of walks in a test
    // matters.
    std::vector<uint64_t> walk() {
        std::vector<uint64_t> ids;
        QUIC_STREAM_ITER it;
        for (kvrl_quic_stream_iter_init(&it, &qsm_, 1); it.stream != nullptr; kvrl_quic_stream_iter_next(&it)) {
            ids.push_back(it.stream->id);
        }
        return ids;
    }

    quic_test::RealChannel ch_;
    QUIC_RXFC bidi_{}, uni_{};
    QUIC_TXFC conn_txfc_{};
    QUIC_STREAM_MAP qsm_{};
    uint64_t bidi_limit_ = 100, uni_limit_ = 100;
};

TEST_F(QuicStreamMap, InitialStatesByRoleAndType) {
    struct Case {
        bool server;
        uint64_t id;
        int send, recv;
    };
    const Case cases[] = {
        {false, 0, QUIC_SSTREAM_STATE_READY, QUIC_RSTREAM_STATE_RECV},  // local bidi
        {false, 2, QUIC_SSTREAM_STATE_READY, QUIC_RSTREAM_STATE_NONE},  // local uni
        {false, 1, QUIC_SSTREAM_STATE_READY, QUIC_RSTREAM_STATE_RECV},  // peer bidi
        {false, 3, QUIC_SSTREAM_STATE_NONE, QUIC_RSTREAM_STATE_RECV},   // peer uni
        {true, 1, QUIC_SSTREAM_STATE_READY, QUIC_RSTREAM_STATE_RECV},
        {true, 3, QUIC_SSTREAM_STATE_READY, QUIC_RSTREAM_STATE_NONE},
        {true, 0, QUIC_SSTREAM_STATE_READY, QUIC_RSTREAM_STATE_RECV},
        {true, 2, QUIC_SSTREAM_STATE_NONE, QUIC_RSTREAM_STATE_RECV},
    };
    for (const Case &c : cases) {
        // A new map for each case, since the role belongs to the channel and an id such as 1
        // appears under both roles.
        setup(c.server);
        QUIC_STREAM *s = kvrl_quic_stream_create(&qsm_, c.id, int(c.id & 3));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(int(s->send_state), c.send) << c.server << " " << c.id;
        EXPECT_EQ(int(s->recv_state), c.recv) << c.server << " " << c.id;
        // All ones means that no final size has been fixed yet.
        EXPECT_EQ(s->send_final_size, ~uint64_t(0));
        EXPECT_EQ(s->as_server, c.server ? 1u : 0u);
    }
}

TEST_F(QuicStreamMap, DuplicateIdLeavesTheExistingStream) {
    QUIC_STREAM *s = kvrl_quic_stream_create(&qsm_, 4, 0);
    ASSERT_NE(s, nullptr);
    // A mark on the first stream: had the second create reused or reinitialised it, the 77 would
    // be gone.
    s->stop_sending_aec = 77;
    EXPECT_EQ(kvrl_quic_stream_create(&qsm_, 4, 0), nullptr);
    EXPECT_EQ(kvrl_quic_stream_map_find(&qsm_, 4), s);
    EXPECT_EQ(s->stop_sending_aec, 77u);
    // Ids equal in their low 32 bits are still different streams.
    QUIC_STREAM *far = kvrl_quic_stream_create(&qsm_, 4 + (uint64_t(1) << 32), 0);
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(kvrl_quic_stream_map_find(&qsm_, 4), s);
    EXPECT_EQ(kvrl_quic_stream_map_find(&qsm_, 4 + (uint64_t(1) << 32)), far);
    EXPECT_EQ(kvrl_quic_stream_map_find(&qsm_, 8), nullptr);
    int seen = 0;
    kvrl_quic_stream_map_visit(
        &qsm_, [](QUIC_STREAM *, void *arg) { ++*static_cast<int *>(arg); }, &seen);
    // The refused duplicate was not added, so only 4 and 4294967300 are visited.
    EXPECT_EQ(seen, 2);
}

TEST_F(QuicStreamMap, StreamLimitGatesActivity) {
    bidi_limit_ = 2;
    // A limit of 2 admits ordinals 0 and 1, so this stream has data and credit but must wait until
    // the limit is 3.
    QUIC_STREAM *s = sending(8, 10);  // ordinal 2: at the limit
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(s->active, 0u);
    EXPECT_FALSE(kvrl_quic_stream_map_within_limit(&qsm_, 2, 0));
    EXPECT_TRUE(kvrl_quic_stream_map_within_limit(&qsm_, 1, 0));
    bidi_limit_ = 3;
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(s->active, 1u);
    // A peer stream is not limited by our peer's limit.
    bidi_limit_ = 0;
    // Id 1 is server-initiated and this map is a client's, so even a limit of 0 does not hold it
    // back.
    QUIC_STREAM *peer = sending(1, 10);
    kvrl_quic_stream_map_update_state(&qsm_, peer);
    EXPECT_EQ(peer->active, 1u);
}

TEST_F(QuicStreamMap, ActivityNeedsCreditOrAControlFrame) {
    QUIC_STREAM *s = sending(0, 10);
    // Setting the controller up again drops the credit that sending gave, leaving 10 bytes that
    // may not be sent.
    ASSERT_TRUE(kvrl_quic_txfc_setup(&s->txfc, &conn_txfc_));  // limit 0
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(s->active, 0u);
    s->want_max_stream_data = 1;  // receive part in RECV
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(s->active, 1u);
    s->want_max_stream_data = 0;
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(s->active, 0u);
    // One byte of credit is enough for activity, although 10 are waiting.
    ASSERT_TRUE(quic_txfc_raise_limit(&s->txfc, 1));
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(s->active, 1u);
    // Once the peer has asked us to stop, pending data and credit no longer make the stream
    // active.
    s->peer_stop_sending = 1;
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(s->active, 0u);
}

TEST_F(QuicStreamMap, RoundRobinRotatesAndHandsOnTheStart) {
    QUIC_STREAM *a = sending(0, 10);
    QUIC_STREAM *b = sending(4, 10);
    QUIC_STREAM *c = sending(8, 10);
    kvrl_quic_stream_map_update_state(&qsm_, a);
    kvrl_quic_stream_map_update_state(&qsm_, b);
    // The start advances with each walk: the first begins at 0, the second at 4, and the third at
    // 0 again.
    EXPECT_EQ(walk(), (std::vector<uint64_t>{0, 4}));
    EXPECT_EQ(walk(), (std::vector<uint64_t>{4, 0}));
    EXPECT_EQ(walk(), (std::vector<uint64_t>{0, 4}));
    kvrl_quic_stream_map_update_state(&qsm_, c);  // joins after every active one
    // The ring is 0, 4, 8 and the start had reached 4, so the walk goes round as 4, 8, 0 and
    // leaves the start at 8.
    EXPECT_EQ(walk(), (std::vector<uint64_t>{4, 8, 0}));
    // The start is now c; c becoming inactive hands it to a.
    ASSERT_EQ(qsm_.rr_cur, c);
    c->peer_stop_sending = 1;
    kvrl_quic_stream_map_update_state(&qsm_, c);
    EXPECT_EQ(qsm_.rr_cur, a);
    EXPECT_EQ(walk(), (std::vector<uint64_t>{0, 4}));
    // Stepping 2: the start moves every second walk.
    kvrl_quic_stream_map_set_rr_stepping(&qsm_, 2);
    // The previous walk left the start at 4. With a stepping of 2 it serves two walks before
    // moving on to 0.
    EXPECT_EQ(walk(), (std::vector<uint64_t>{4, 0}));
    EXPECT_EQ(walk(), (std::vector<uint64_t>{4, 0}));
    EXPECT_EQ(walk(), (std::vector<uint64_t>{0, 4}));
    // Releasing the stream at the start never leaves it dangling.
    kvrl_quic_stream_map_release(&qsm_, qsm_.rr_cur);
    EXPECT_EQ(walk().size(), 1u);
    kvrl_quic_stream_map_release(&qsm_, qsm_.rr_cur);
    EXPECT_EQ(qsm_.rr_cur, nullptr);
    EXPECT_TRUE(walk().empty());
}

TEST_F(QuicStreamMap, AcceptQueueByDirectionWithCredit) {
    QUIC_STREAM *b1 = kvrl_quic_stream_create(&qsm_, 1, 1);
    QUIC_STREAM *u1 = kvrl_quic_stream_create(&qsm_, 3, 3);
    QUIC_STREAM *b2 = kvrl_quic_stream_create(&qsm_, 5, 1);
    EXPECT_EQ(kvrl_quic_stream_map_find_accept(&qsm_, 1), nullptr);  // count 0
    kvrl_quic_stream_map_push_accept(&qsm_, b1);
    // A queue that holds only a bidirectional stream has nothing for the other direction.
    EXPECT_EQ(kvrl_quic_stream_map_find_accept(&qsm_, 1), nullptr);
    kvrl_quic_stream_map_push_accept(&qsm_, u1);
    kvrl_quic_stream_map_push_accept(&qsm_, b2);
    EXPECT_EQ(kvrl_quic_stream_map_peek_accept(&qsm_), b1);
    EXPECT_EQ(kvrl_quic_stream_map_find_accept(&qsm_, 1), u1);  // skips the older bidi
    EXPECT_EQ(kvrl_quic_stream_map_find_accept(&qsm_, 0), b1);
    EXPECT_EQ(kvrl_quic_stream_map_accept_count(&qsm_, 0), 2u);
    EXPECT_EQ(kvrl_quic_stream_map_accept_count(&qsm_, 1), 1u);
    EXPECT_EQ(kvrl_quic_stream_map_total_accept_count(&qsm_), 3u);

    // Accepting retires one stream of credit in the direction's count.
    ASSERT_TRUE(kvrl_quic_rxfc_on_frame(&bidi_, 2, 0));
    // The controller was told of 2 streams above, one each for b1 and b2. Removing b1 retires the
    // first and crediting b2 the second.
    kvrl_quic_stream_map_remove_accept(&qsm_, b1, 0);
    EXPECT_EQ(kvrl_quic_rxfc_retired(&bidi_), 1u);
    EXPECT_EQ(kvrl_quic_stream_map_peek_accept(&qsm_), u1);
    EXPECT_EQ(kvrl_quic_stream_map_accept_count(&qsm_, 0), 1u);
    // Gives the credit without taking the stream out, so retired rises to 2 while the queue count
    // stays at 1.
    kvrl_quic_stream_map_credit_stream(&qsm_, b2, 0);
    EXPECT_EQ(kvrl_quic_rxfc_retired(&bidi_), 2u);
    EXPECT_EQ(kvrl_quic_stream_map_accept_count(&qsm_, 0), 1u);  // still queued

    // A stream released while queued leaves the counts true.
    kvrl_quic_stream_map_release(&qsm_, u1);
    // u1 was the only unidirectional stream queued. Releasing it also unlinks it, so the head
    // moves on to b2.
    EXPECT_EQ(kvrl_quic_stream_map_accept_count(&qsm_, 1), 0u);
    EXPECT_EQ(kvrl_quic_stream_map_peek_accept(&qsm_), b2);
    EXPECT_EQ(kvrl_quic_stream_map_total_accept_count(&qsm_), 1u);

    // Taking out a stream that is no longer queued changes no count and
    // gives no second credit.
    kvrl_quic_stream_map_remove_accept(&qsm_, b1, 0);
    EXPECT_EQ(kvrl_quic_stream_map_accept_count(&qsm_, 0), 1u);
    EXPECT_EQ(kvrl_quic_rxfc_retired(&bidi_), 2u);
    EXPECT_EQ(kvrl_quic_stream_map_peek_accept(&qsm_), b2);
}

TEST_F(QuicStreamMap, SendPartTransitions) {
    QUIC_STREAM *s = sending(0, 10);
    EXPECT_TRUE(kvrl_quic_stream_map_use_send_part(&qsm_, s));
    EXPECT_EQ(int(s->send_state), QUIC_SSTREAM_STATE_SEND);
    // Bytes alone do not end the stream. The move to DATA_SENT needs the final size, which the
    // send buffer has only once its FIN is set.
    EXPECT_FALSE(kvrl_quic_stream_map_notify_all_sent(&qsm_, s));  // no final size yet
    kvrl_quic_sstream_set_fin(s->sstream);
    EXPECT_TRUE(kvrl_quic_stream_map_notify_all_sent(&qsm_, s));
    EXPECT_EQ(s->send_final_size, 10u);
    EXPECT_EQ(int(s->send_state), QUIC_SSTREAM_STATE_DATA_SENT);
    // Acknowledging everything finishes the part through the state update.
    ASSERT_TRUE(kvrl_quic_sstream_mark_sent(s->sstream, 0, 9));
    ASSERT_TRUE(kvrl_quic_sstream_mark_fin_sent(s->sstream, 10));
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(int(s->send_state), QUIC_SSTREAM_STATE_DATA_SENT);
    ASSERT_TRUE(kvrl_quic_sstream_mark_acked(s->sstream, 0, 9));
    ASSERT_TRUE(kvrl_quic_sstream_mark_fin_acked(s->sstream));
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(int(s->send_state), QUIC_SSTREAM_STATE_DATA_RECVD);
    EXPECT_EQ(s->send_finished, 1u);
    // The buffer is freed when the send part finishes, so nothing may use s->sstream after this
    // update.
    EXPECT_EQ(s->sstream, nullptr);
    EXPECT_FALSE(kvrl_quic_stream_map_reset_send(&qsm_, s, 9));  // DATA_RECVD

    QUIC_STREAM *none = kvrl_quic_stream_create(&qsm_, 3, 3);  // peer uni: no send part
    EXPECT_FALSE(kvrl_quic_stream_map_use_send_part(&qsm_, none));
    EXPECT_FALSE(kvrl_quic_stream_map_reset_send(&qsm_, none, 1));
}

TEST_F(QuicStreamMap, ResetSendFinalSizeAndRepeats) {
    QUIC_STREAM *ready = sending(0, 10);
    EXPECT_TRUE(kvrl_quic_stream_map_reset_send(&qsm_, ready, 42));
    EXPECT_EQ(int(ready->send_state), QUIC_SSTREAM_STATE_RESET_SENT);
    // The final size of a reset comes from the credit consumed, not from the 10 bytes in the
    // buffer, which were never sent.
    EXPECT_EQ(ready->send_final_size, 0u);  // nothing consumed
    EXPECT_EQ(ready->reset_stream_aec, 42u);
    EXPECT_EQ(ready->want_reset_stream, 1u);
    EXPECT_EQ(ready->sstream, nullptr);
    EXPECT_EQ(ready->active, 1u);  // to send the RESET_STREAM
    // Repeating a reset succeeds but changes nothing: the first code, 42, stays.
    EXPECT_TRUE(kvrl_quic_stream_map_reset_send(&qsm_, ready, 43));
    EXPECT_EQ(ready->reset_stream_aec, 42u);
    // After a reset only its own acknowledgement moves the send part on; word that all data was
    // acknowledged is refused.
    EXPECT_FALSE(kvrl_quic_stream_map_notify_all_acked(&qsm_, ready));
    EXPECT_TRUE(kvrl_quic_stream_map_notify_reset_acked(&qsm_, ready));
    EXPECT_EQ(int(ready->send_state), QUIC_SSTREAM_STATE_RESET_RECVD);
    EXPECT_TRUE(kvrl_quic_stream_map_notify_reset_acked(&qsm_, ready));
    EXPECT_TRUE(kvrl_quic_stream_map_reset_send(&qsm_, ready, 44));

    QUIC_STREAM *sent = sending(4, 10);
    // Stands for 7 of the 10 bytes having been sent, which makes 7 the final size of the reset.
    ASSERT_TRUE(kvrl_quic_txfc_consume(&sent->txfc, 7));
    ASSERT_TRUE(kvrl_quic_stream_map_use_send_part(&qsm_, sent));
    EXPECT_TRUE(kvrl_quic_stream_map_reset_send(&qsm_, sent, 1));
    EXPECT_EQ(sent->send_final_size, 7u);

    QUIC_STREAM *fin = sending(8, 10);
    ASSERT_TRUE(kvrl_quic_txfc_consume(&fin->txfc, 10));
    ASSERT_TRUE(kvrl_quic_stream_map_use_send_part(&qsm_, fin));
    kvrl_quic_sstream_set_fin(fin->sstream);
    ASSERT_TRUE(kvrl_quic_stream_map_notify_all_sent(&qsm_, fin));
    EXPECT_TRUE(kvrl_quic_stream_map_reset_send(&qsm_, fin, 1));
    EXPECT_EQ(fin->send_final_size, 10u);  // kept from DATA_SENT

    QUIC_STREAM *fresh = sending(12, 1);
    // No reset was sent on this stream, so there is none to acknowledge.
    EXPECT_FALSE(kvrl_quic_stream_map_notify_reset_acked(&qsm_, fresh));
}

TEST_F(QuicStreamMap, ReceivePartTransitions) {
    struct Case {
        int from;
        bool known;  // a final size 10 recorded by the flow controller
        uint64_t reset_size;
        int rc;
        int to;
    };
    // A reset must agree with a final size already known: with 10 recorded, 10 is accepted, while
    // 11 and 9 are refused and leave the state alone. Once the data has been read or a reset has
    // arrived, a further one succeeds without effect, even with size 3. A stream with no receive
    // part refuses it.
    const Case cases[] = {
        {QUIC_RSTREAM_STATE_RECV, false, 5, 1, QUIC_RSTREAM_STATE_RESET_RECVD},
        {QUIC_RSTREAM_STATE_SIZE_KNOWN, true, 10, 1, QUIC_RSTREAM_STATE_RESET_RECVD},
        {QUIC_RSTREAM_STATE_SIZE_KNOWN, true, 11, 0, QUIC_RSTREAM_STATE_SIZE_KNOWN},
        {QUIC_RSTREAM_STATE_DATA_RECVD, true, 9, 0, QUIC_RSTREAM_STATE_DATA_RECVD},
        {QUIC_RSTREAM_STATE_DATA_RECVD, true, 10, 1, QUIC_RSTREAM_STATE_RESET_RECVD},
        {QUIC_RSTREAM_STATE_DATA_READ, true, 3, 1, QUIC_RSTREAM_STATE_DATA_READ},
        {QUIC_RSTREAM_STATE_RESET_RECVD, false, 3, 1, QUIC_RSTREAM_STATE_RESET_RECVD},
        {QUIC_RSTREAM_STATE_RESET_READ, false, 3, 1, QUIC_RSTREAM_STATE_RESET_READ},
        {QUIC_RSTREAM_STATE_NONE, false, 3, 0, QUIC_RSTREAM_STATE_NONE},
    };
    uint64_t id = 1;
    for (const Case &c : cases) {
        QUIC_STREAM *s = kvrl_quic_stream_create(&qsm_, id, 1);
        // The next id of the same type, since a map refuses an id it already holds.
        id += 4;
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(kvrl_quic_rxfc_setup_standalone(&s->rxfc, 100, fixed_now, nullptr));
        if (c.known) {
            // A frame ending at 10 with the FIN flag, which is how the controller learns the final
            // size.
            ASSERT_TRUE(kvrl_quic_rxfc_on_frame(&s->rxfc, 10, 1));
        }
        // The state is set directly rather than reached through the notify calls, so the
        // controller has to be prepared to match it.
        s->recv_state = uint32_t(c.from);
        // Set beforehand to show that an accepted reset withdraws a STOP_SENDING not yet sent.
        s->want_stop_sending = 1;
        EXPECT_EQ(kvrl_quic_stream_map_notify_reset_received(&qsm_, s, 99, c.reset_size), c.rc) << c.from;
        EXPECT_EQ(int(s->recv_state), c.to) << c.from;
        if (c.to == QUIC_RSTREAM_STATE_RESET_RECVD && c.from != c.to) {
            EXPECT_EQ(s->peer_reset_stream_aec, 99u);
            EXPECT_EQ(s->want_stop_sending, 0u);
        }
    }

    QUIC_STREAM *s = kvrl_quic_stream_create(&qsm_, 0, 0);
    // The receive part moves strictly from RECV through SIZE_KNOWN and DATA_RECVD to DATA_READ. A
    // step taken early or twice is refused, and so is reading a reset that never came.
    EXPECT_FALSE(kvrl_quic_stream_map_notify_all_received(&qsm_, s));
    EXPECT_TRUE(kvrl_quic_stream_map_notify_size_known(&qsm_, s));
    EXPECT_FALSE(kvrl_quic_stream_map_notify_size_known(&qsm_, s));
    EXPECT_FALSE(kvrl_quic_stream_map_notify_all_read(&qsm_, s));
    EXPECT_TRUE(kvrl_quic_stream_map_notify_all_received(&qsm_, s));
    EXPECT_TRUE(kvrl_quic_stream_map_notify_all_read(&qsm_, s));
    EXPECT_EQ(int(s->recv_state), QUIC_RSTREAM_STATE_DATA_READ);
    EXPECT_FALSE(kvrl_quic_stream_map_notify_reset_read(&qsm_, s));
}

TEST_F(QuicStreamMap, StopSendingAndItsResend) {
    QUIC_STREAM *s = kvrl_quic_stream_create(&qsm_, 1, 1);
    EXPECT_FALSE(kvrl_quic_stream_map_resend_stop_sending(&qsm_, s));  // never asked
    EXPECT_TRUE(kvrl_quic_stream_map_stop_sending(&qsm_, s, 5));
    EXPECT_EQ(s->stop_sending_aec, 5u);
    EXPECT_EQ(s->want_stop_sending, 1u);
    EXPECT_EQ(s->active, 1u);
    EXPECT_FALSE(kvrl_quic_stream_map_stop_sending(&qsm_, s, 6));  // already asked
    s->want_stop_sending = 0;                                      // the packetiser sent it; then it was lost
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(s->active, 0u);
    EXPECT_TRUE(kvrl_quic_stream_map_resend_stop_sending(&qsm_, s));
    EXPECT_EQ(s->want_stop_sending, 1u);
    EXPECT_EQ(s->active, 1u);
    s->want_stop_sending = 0;
    s->recv_state = QUIC_RSTREAM_STATE_DATA_RECVD;
    // With all data received the call still reports success, but asks for no frame.
    EXPECT_TRUE(kvrl_quic_stream_map_resend_stop_sending(&qsm_, s));
    EXPECT_EQ(s->want_stop_sending, 0u);  // nothing more to stop

    QUIC_STREAM *tx_only = kvrl_quic_stream_create(&qsm_, 2, 2);
    // Id 2 is our own unidirectional stream, so there is no receive part to stop.
    EXPECT_FALSE(kvrl_quic_stream_map_stop_sending(&qsm_, tx_only, 1));
}

TEST_F(QuicStreamMap, CollectionAfterDeleteAndBothPartsDone) {
    QUIC_STREAM *s = kvrl_quic_stream_create(&qsm_, 3, 3);  // peer uni
    s->deleted = 1;
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(s->ready_for_gc, 0u);  // still receiving
    // The receive part is still in RECV, but an acknowledged STOP_SENDING counts as the end of it
    // for collection. Id 3 has no send part to wait for.
    s->acked_stop_sending = 1;
    kvrl_quic_stream_map_update_state(&qsm_, s);
    EXPECT_EQ(s->ready_for_gc, 1u);
    EXPECT_EQ(s->active, 0u);

    QUIC_STREAM *b = sending(0, 4);
    b->recv_state = QUIC_RSTREAM_STATE_DATA_READ;
    b->deleted = 1;
    kvrl_quic_stream_map_update_state(&qsm_, b);
    EXPECT_EQ(b->ready_for_gc, 0u);  // send part still going
    // Deleting the stream does not drop its data: the 4 bytes still have to go out.
    EXPECT_EQ(b->active, 1u);
    ASSERT_TRUE(kvrl_quic_stream_map_reset_send(&qsm_, b, 0));
    ASSERT_TRUE(kvrl_quic_stream_map_notify_reset_acked(&qsm_, b));
    // Clears the request as the packetiser does after sending the frame; a control frame still
    // wanted would keep the stream from being finished with.
    b->want_reset_stream = 0;
    kvrl_quic_stream_map_update_state(&qsm_, b);
    EXPECT_EQ(b->ready_for_gc, 1u);
    EXPECT_EQ(b->active, 0u);  // a collectable stream is never active

    // Until now the streams were only flagged. gc frees them, so s and b must not be used below
    // and the checks look up ids.
    kvrl_quic_stream_map_gc(&qsm_);
    EXPECT_EQ(kvrl_quic_stream_map_find(&qsm_, 3), nullptr);
    EXPECT_EQ(kvrl_quic_stream_map_find(&qsm_, 0), nullptr);
}

TEST_F(QuicStreamMap, ShutdownFlushTellsTheChannelOnce) {
    QUIC_STREAM *a = sending(0, 4);
    QUIC_STREAM *b = sending(4, 4);
    QUIC_STREAM *idle = sending(8, 4);  // READY: not counted
    (void)idle;
    for (QUIC_STREAM *s : {a, b}) {
        ASSERT_TRUE(kvrl_quic_stream_map_use_send_part(&qsm_, s));
        ASSERT_TRUE(kvrl_quic_sstream_mark_sent(s->sstream, 0, 3));
    }
    kvrl_quic_sstream_set_fin(b->sstream);
    ASSERT_TRUE(kvrl_quic_stream_map_notify_all_sent(&qsm_, b));
    ASSERT_TRUE(kvrl_quic_sstream_mark_fin_sent(b->sstream, 4));
    // The streams to wait for are counted here, so their states have to be set up before. a is in
    // SEND and b in DATA_SENT, which gives 2, while idle is still READY.
    kvrl_quic_stream_map_begin_shutdown_flush(&qsm_);
    EXPECT_EQ(qsm_.num_shutdown_flush, 2u);
    EXPECT_FALSE(kvrl_quic_stream_map_shutdown_flushed(&qsm_));

    ASSERT_TRUE(kvrl_quic_sstream_mark_acked(a->sstream, 0, 3));  // SEND, all acknowledged
    // a has no FIN, yet it leaves the count because the bytes it holds are all acknowledged; its
    // send part does not finish.
    kvrl_quic_stream_map_update_state(&qsm_, a);
    EXPECT_EQ(qsm_.num_shutdown_flush, 1u);
    EXPECT_EQ(0, kvrl_quic_channel_is_term_any(ch_.get()));  // still flushing
    ASSERT_TRUE(kvrl_quic_sstream_mark_acked(b->sstream, 0, 3));
    ASSERT_TRUE(kvrl_quic_sstream_mark_fin_acked(b->sstream));
    // b is the last stream counted, so this update brings the count to 0 and makes the map tell
    // the channel.
    kvrl_quic_stream_map_update_state(&qsm_, b);
    EXPECT_EQ(int(b->send_state), QUIC_SSTREAM_STATE_DATA_RECVD);
    EXPECT_TRUE(kvrl_quic_stream_map_shutdown_flushed(&qsm_));
    // The channel moved on to closing and queued its CONNECTION_CLOSE.
    EXPECT_EQ(1, kvrl_quic_channel_is_closing(ch_.get()));
    EXPECT_EQ(1u, ch_->txp->want_conn_close);
    // Later updates do not close again: no second CONNECTION_CLOSE is
    // queued once the first went out.
    ch_->txp->want_conn_close = 0;
    // Both streams have already left the count. If either update reached the channel again, the
    // flag cleared above would be set once more.
    kvrl_quic_stream_map_update_state(&qsm_, a);
    kvrl_quic_stream_map_update_state(&qsm_, b);
    EXPECT_EQ(0u, ch_->txp->want_conn_close);
    EXPECT_EQ(1, kvrl_quic_channel_is_closing(ch_.get()));
}

}  // namespace
