// The DTLS handshake layer's own rules, without a record layer: the
// 12-byte header, fragment planning against the MTU, the reassembly
// bitmap, the receive queue (out of order, overlapping, too far ahead,
// restarted ClientHello), queue priorities, ACK noting and the release of
// acknowledged messages, the ACK body as read and written on a real
// DTLS 1.3 connection, and the HelloVerifyRequest on both sides.
#include "ssl/statem/statem_dtls.h"
#include "test/ssl/statem/dtls_state_support.h"
#include "test/ssl/statem/statem_msgs_support.h"

#include <kovrel/buffer.h>

#include "internal/mem.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using kvrl::dtls::AckNote;
using kvrl::dtls::FragmentContext;
using kvrl::dtls::FragmentHeader;
using kvrl::dtls::FragmentSource;
using kvrl::dtls::kFailed;
using kvrl::dtls::kNotRead;
using kvrl::dtls::kStored;

// A fragment's bytes from memory, taken in order; `left` bytes come, then
// nothing (a record cut short), and `then` runs before the last read
// returns (what the record layer may do meanwhile).
struct MemorySource {
    const unsigned char *at;
    size_t left = SIZE_MAX;
    std::function<void()> then = {};
    static bool read(void *arg, unsigned char *out, size_t len) {
        auto *m = static_cast<MemorySource *>(arg);
        if (len > m->left) {
            return false;
        }
        std::memcpy(out, m->at, len);
        m->at += len;
        m->left -= len;
        if (m->then) {
            m->then();
        }
        return true;
    }
    FragmentSource source() { return {read, this}; }
};

// The header goes through a packet writer, which needs the library.
class DtlsHeader : public kvrl_test::OpenerTest {};

TEST_F(DtlsHeader, WritesAndReadsEveryField) {
    unsigned char b[12];
    const FragmentHeader h{11, 0x012345, 0xBEEF, 0x00ABCD, 0x000102};
    ASSERT_EQ(1, kvrl::dtls::dtls1_write_message_header(b, h.type, h.msg_len, h.seq, h.frag_off, h.frag_len));
    const unsigned char want[12] = {11, 0x01, 0x23, 0x45, 0xBE, 0xEF, 0x00, 0xAB, 0xCD, 0x00, 0x01, 0x02};
    EXPECT_EQ(0, std::memcmp(b, want, 12));
    const FragmentHeader r = kvrl::dtls::read_header(b);
    EXPECT_EQ(h.type, r.type);
    EXPECT_EQ(h.msg_len, r.msg_len);
    EXPECT_EQ(h.seq, r.seq);
    EXPECT_EQ(h.frag_off, r.frag_off);
    EXPECT_EQ(h.frag_len, r.frag_len);
    // A field wider than its place is refused, not cut.
    EXPECT_EQ(0, kvrl::dtls::dtls1_write_message_header(b, 11, 0x1000000, 0, 0, 0));
    EXPECT_EQ(0, kvrl::dtls::dtls1_write_message_header(b, 11, 0, 0, 0x1000000, 0));
}

// An MTU of 1200 with 29 bytes of record overhead leaves 1171 bytes a
// record: 12 of header and 1159 of body.
TEST(DtlsFragments, CutToTheRoomOfEachRecord) {
    struct Row {
        size_t msg_len, room;
        std::vector<std::pair<size_t, size_t>> want;
    };
    const Row rows[] = {
        {3000, 1200 - 29, {{0, 1159}, {1159, 1159}, {2318, 682}}},
        {1159, 1171, {{0, 1159}}},
        {1160, 1171, {{0, 1159}, {1159, 1}}},
        {0, 1171, {{0, 0}}},
        {40, 13, {{0, 1}, {1, 1}}},  // only the first two shown below
    };
    for (const Row &r : rows) {
        for (size_t i = 0; i < r.want.size(); ++i) {
            size_t off = 0;
            size_t len = 0;
            ASSERT_TRUE(kvrl::dtls::plan_fragment(r.msg_len, r.room, i, &off, &len)) << r.msg_len << " #" << i;
            EXPECT_EQ(r.want[i].first, off);
            EXPECT_EQ(r.want[i].second, len);
        }
    }
    size_t off = 0;
    size_t len = 0;
    EXPECT_FALSE(kvrl::dtls::plan_fragment(3000, 1171, 3, &off, &len));
    EXPECT_FALSE(kvrl::dtls::plan_fragment(100, 12, 0, &off, &len));  // no room beyond the header
}

TEST(DtlsQueue, ChangeCipherSpecSitsJustBeforeItsFinished) {
    EXPECT_EQ(2 * 5 - 1, kvrl::dtls::queue_priority(5, true));
    EXPECT_EQ(2 * 5, kvrl::dtls::queue_priority(5, false));
    EXPECT_LT(kvrl::dtls::queue_priority(4, false), kvrl::dtls::queue_priority(5, true));
}

// Bit k of byte k/8 for body byte k, least significant first.
TEST(DtlsBitmap, SetsExactlyTheBytesOfEachFragment) {
    struct Row {
        size_t msg_len;
        std::vector<std::pair<size_t, size_t>> frags;
        bool complete;
    };
    const Row rows[] = {
        {180, {{100, 50}, {0, 100}, {150, 30}}, true},
        {180, {{100, 50}, {150, 30}}, false},
        {17, {{0, 3}, {3, 5}, {8, 9}}, true},
        {17, {{0, 16}}, false},
        {16, {{0, 16}}, true},
        {64, {{0, 33}, {20, 44}}, true},  // overlapping
        {64, {{1, 63}}, false},
        {9, {{8, 1}, {0, 8}}, true},
        {1, {{0, 1}}, true},
    };
    for (const Row &r : rows) {
        std::vector<unsigned char> bm(kvrl::dtls::bitmap_size(r.msg_len), 0);
        std::vector<bool> model(r.msg_len, false);
        for (auto [off, len] : r.frags) {
            kvrl::dtls::bitmap_set(bm.data(), off, len);
            for (size_t k = off; k < off + len; ++k) {
                model[k] = true;
            }
        }
        for (size_t k = 0; k < r.msg_len; ++k) {
            EXPECT_EQ(model[k], ((bm[k / 8] >> (k % 8)) & 1) != 0) << r.msg_len << " byte " << k;
        }
        // No bit beyond the message is ever set.
        if (r.msg_len % 8 != 0) {
            EXPECT_EQ(0, bm.back() >> (r.msg_len % 8)) << r.msg_len;
        }
        EXPECT_EQ(r.complete, kvrl::dtls::bitmap_complete(bm.data(), r.msg_len)) << r.msg_len;
    }
}

// A receive queue driven the way the reader drives it.
class Reassembly : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override {
        kvrl::dtls::purge_received(&d_);
        while (DTLS_PQUEUE_ITEM *item = pqueue_take_first(&d_.retransmit_queue)) {
            kvrl::dtls::dtls1_free_sent_message(kvrl::dtls::sent_of(item));
            pqueue_item_free(item);
        }
        kvrl::dtls::purge_acks(&d_);
    }
    // The sequences of the received messages queued, in queue order.
    std::vector<uint16_t> queued_seqs() const {
        std::vector<uint16_t> out;
        DTLS_PQUEUE_ITER it = pqueue_head(&d_.received_queue);
        while (const DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
            out.push_back(kvrl::dtls::received_of(item)->seq);
        }
        return out;
    }
    static std::vector<unsigned char> body(size_t n, uint8_t seed) {
        std::vector<unsigned char> v(n);
        for (size_t i = 0; i < n; ++i) {
            v[i] = static_cast<unsigned char>(seed + i * 7);
        }
        return v;
    }
    // One fragment as the reader offers it: to the current message's entry
    // when its sequence is the expected one, else to the future queue.
    int offer(uint8_t type, uint16_t seq, const std::vector<unsigned char> &msg, size_t off, size_t len,
              AckNote *note = nullptr) {
        AckNote n = AckNote::none;
        const FragmentHeader h{type, static_cast<uint32_t>(msg.size()), seq, static_cast<uint32_t>(off),
                               static_cast<uint32_t>(len)};
        MemorySource src{msg.data() + off};
        const int r = seq == d_.hs_read_seq && len < msg.size()
                          ? kvrl::dtls::place_fragment(&d_, h, src.source(), ctx_, &n)
                          : kvrl::dtls::queue_fragment(&d_, h, src.source(), ctx_, &n);
        if (note != nullptr) {
            *note = n;
        }
        return r;
    }
    // The next message in order, whole, or empty.
    std::vector<unsigned char> take() {
        bool restart = false;
        DTLS_RECEIVED_MESSAGE *m = kvrl::dtls::pop_ready(&d_, false, &restart);
        if (m == nullptr) {
            return {};
        }
        std::vector<unsigned char> out(m->body, m->body + m->msg_len);
        kvrl::dtls::free_received(m);
        ++d_.hs_read_seq;
        return out;
    }
    DTLS_CONN_STATE d_{};
    FragmentContext ctx_{12 + 16704, false, true, 0, false};
};

TEST_F(Reassembly, ThreeFragmentsInEveryOrderGiveOneMessage) {
    const std::vector<unsigned char> msg = body(180, 3);
    std::array<std::pair<size_t, size_t>, 3> frags{{{0, 100}, {100, 50}, {150, 30}}};
    std::sort(frags.begin(), frags.end());
    do {
        d_.hs_read_seq = 1;
        ASSERT_EQ(kStored, offer(11, 1, msg, frags[0].first, frags[0].second));
        EXPECT_FALSE(kvrl::dtls::next_buffered(&d_));
        ASSERT_EQ(kStored, offer(11, 1, msg, frags[1].first, frags[1].second));
        EXPECT_FALSE(kvrl::dtls::next_buffered(&d_));
        ASSERT_EQ(kStored, offer(11, 1, msg, frags[2].first, frags[2].second));
        EXPECT_TRUE(kvrl::dtls::next_buffered(&d_));
        EXPECT_EQ(msg, take());
        EXPECT_EQ(0u, pqueue_count(&d_.received_queue));
    } while (std::next_permutation(frags.begin(), frags.end()));
}

TEST_F(Reassembly, OverlapsAndDuplicatesLeaveTheBodyIntact) {
    const std::vector<unsigned char> msg = body(300, 9);
    d_.hs_read_seq = 2;
    ASSERT_EQ(kStored, offer(11, 2, msg, 50, 200));
    ASSERT_EQ(kStored, offer(11, 2, msg, 0, 60));
    ASSERT_EQ(kStored, offer(11, 2, msg, 50, 200));  // again
    ASSERT_EQ(kStored, offer(11, 2, msg, 240, 60));
    ASSERT_EQ(kStored, offer(11, 2, msg, 0, 0));  // empty: adds nothing
    EXPECT_EQ(msg, take());
}

TEST_F(Reassembly, FutureMessagesWaitForTheirTurnWithinTen) {
    const std::vector<unsigned char> b = body(30, 2);
    const std::vector<unsigned char> c = body(5, 3);
    d_.hs_read_seq = 0;
    ASSERT_EQ(kStored, offer(12, 2, c, 0, c.size()));
    ASSERT_EQ(kStored, offer(11, 1, b, 0, 10));
    ASSERT_EQ(kStored, offer(11, 1, b, 10, 20));
    EXPECT_TRUE(take().empty());  // sequence 0 has not come
    // Ten ahead waits; eleven ahead is dropped.
    ASSERT_EQ(kStored, offer(13, 10, c, 0, c.size()));
    ASSERT_EQ(kStored, offer(14, 11, c, 0, c.size()));
    // Sequence 0 itself the reader delivers at once, unqueued.
    d_.hs_read_seq = 1;
    EXPECT_EQ(b, take());
    EXPECT_EQ(c, take());
    EXPECT_TRUE(take().empty());  // 3 to 9 missing
    EXPECT_EQ((std::vector<uint16_t>{10}), queued_seqs());
}

TEST_F(Reassembly, OldEarlyFinishedAndRepeatedWholeMessagesAreDropped) {
    const std::vector<unsigned char> m = body(12, 4);
    d_.hs_read_seq = 0;
    // A Finished before anything else was read.
    ASSERT_EQ(kStored, offer(20, 3, m, 0, m.size()));
    EXPECT_EQ(0u, pqueue_count(&d_.received_queue));
    d_.hs_read_seq = 5;
    ASSERT_EQ(kStored, offer(11, 4, m, 0, m.size()));  // old
    ASSERT_EQ(kStored, offer(11, 5, m, 0, m.size()));  // the expected one is not queued here
    EXPECT_EQ(0u, pqueue_count(&d_.received_queue));
    ASSERT_EQ(kStored, offer(11, 6, m, 0, m.size()));
    ASSERT_EQ(kStored, offer(11, 6, m, 0, m.size()));  // a whole duplicate
    EXPECT_EQ(1u, queued_seqs().size());
}

TEST_F(Reassembly, FragmentsThatDisagreeOrOverflowAreRefused) {
    const std::vector<unsigned char> m = body(100, 5);
    d_.hs_read_seq = 1;
    ASSERT_EQ(kStored, offer(11, 1, m, 0, 50));
    // The same sequence with another length, or another type.
    const std::vector<unsigned char> other = body(120, 5);
    EXPECT_EQ(kFailed, offer(11, 1, other, 0, 50));
    EXPECT_EQ(kFailed, offer(12, 1, m, 50, 50));
    // Beyond the message.
    const FragmentHeader past{11, 100, 1, 90, 20};
    AckNote note = AckNote::none;
    MemorySource src{m.data()};
    EXPECT_EQ(kFailed, kvrl::dtls::place_fragment(&d_, past, src.source(), ctx_, &note));
    EXPECT_EQ(0, kvrl::dtls::queue_fragment(&d_, {11, 100, 3, 90, 20}, src.source(), ctx_, &note));
}

// The limit (16716, or a larger certificate limit) bounds the message
// length in the header, the body alone.
TEST_F(Reassembly, TheLargestMessageLengthIsTheLimit) {
    ctx_.max_message = 16716;
    std::vector<unsigned char> big(16716, 0x5A);
    d_.hs_read_seq = 0;
    EXPECT_EQ(kStored, offer(11, 1, big, 0, 8000));
    EXPECT_EQ(kStored, offer(12, 2, big, 0, big.size()));
    big.push_back(0x5A);  // 16717 bytes: one too many
    AckNote note = AckNote::none;
    const FragmentHeader h{11, 16717, 3, 0, 100};
    MemorySource src{big.data()};
    EXPECT_EQ(kFailed, kvrl::dtls::place_fragment(&d_, h, src.source(), ctx_, &note));
    EXPECT_EQ(0, kvrl::dtls::queue_fragment(&d_, {11, 16717, 3, 0, 16717}, src.source(), ctx_, &note));
}

// A fragment's bytes go straight into its entry.  When they do not all
// come, a new entry goes and a queued one keeps only what had come
// before, in the expected message's entry and in the queue alike; a
// repeat of a complete message is read and dropped.
TEST_F(Reassembly, BytesThatDoNotComeLeaveNoTrace) {
    const std::vector<unsigned char> m = body(100, 6);
    d_.hs_read_seq = 1;
    struct Row {
        const char *what;
        FragmentHeader h;
        bool expected;  // offered as part of the expected message
        int result;
    };
    const Row rows[] = {
        {"a first part", {11, 100, 1, 0, 40}, true, kNotRead},
        {"a part of a future message", {11, 100, 2, 0, 40}, false, 0},
        {"a whole future message", {12, 100, 3, 0, 100}, false, 0},
    };
    for (const Row &row : rows) {
        AckNote note = AckNote::none;
        MemorySource src{m.data(), 10};
        EXPECT_EQ(row.result, row.expected ? kvrl::dtls::place_fragment(&d_, row.h, src.source(), ctx_, &note)
                                           : kvrl::dtls::queue_fragment(&d_, row.h, src.source(), ctx_, &note))
            << row.what;
        EXPECT_TRUE(queued_seqs().empty()) << row.what;
    }
    // A queued entry keeps what it had.
    ASSERT_EQ(kStored, offer(11, 1, m, 0, 60));
    AckNote note = AckNote::none;
    MemorySource cut{m.data() + 60, 10};
    EXPECT_EQ(kNotRead, kvrl::dtls::place_fragment(&d_, {11, 100, 1, 60, 40}, cut.source(), ctx_, &note));
    EXPECT_FALSE(kvrl::dtls::next_buffered(&d_));
    ASSERT_EQ(kStored, offer(11, 1, m, 60, 40));
    // Complete now: a repeat is read (all of it) and dropped.
    MemorySource again{m.data()};
    EXPECT_EQ(kStored, kvrl::dtls::place_fragment(&d_, {11, 100, 1, 0, 60}, again.source(), ctx_, &note));
    EXPECT_EQ(m.data() + 60, again.at);
    EXPECT_EQ(m, take());
}

// The received messages purged while a fragment's bytes are read (new
// read keys): the entry the bytes were going to is not touched again, a
// new one is not queued, and the fragment counts as dropped.
TEST_F(Reassembly, APurgeWhileTheBytesAreReadDropsTheFragment) {
    const std::vector<unsigned char> m = body(100, 8);
    d_.hs_read_seq = 1;
    ASSERT_EQ(kStored, offer(11, 1, m, 0, 50));
    const FragmentHeader parts[] = {{11, 100, 1, 50, 50}, {11, 100, 1, 0, 50}, {12, 30, 2, 0, 30}};
    for (const FragmentHeader &h : parts) {
        AckNote note = AckNote::none;
        MemorySource src{m.data()};
        src.then = [this] {
            EXPECT_NE(nullptr, d_.held_fragment);
            kvrl::dtls::purge_received(&d_);
            d_.held_fragment = nullptr;
        };
        EXPECT_EQ(kStored, h.seq == 1 ? kvrl::dtls::place_fragment(&d_, h, src.source(), ctx_, &note)
                                      : kvrl::dtls::queue_fragment(&d_, h, src.source(), ctx_, &note));
        EXPECT_EQ(AckNote::none, note);
        EXPECT_TRUE(queued_seqs().empty());
        EXPECT_EQ(nullptr, d_.held_fragment);
    }
}

TEST_F(Reassembly, ARepeatedFirstClientHelloRestartsTheCount) {
    const std::vector<unsigned char> hello = body(40, 6);
    const std::vector<unsigned char> second = body(48, 7);
    // The first ClientHello (sequence 0) queued again after it was read.
    d_.hs_read_seq = 1;
    auto *m = static_cast<DTLS_RECEIVED_MESSAGE *>(KVRL_ZALLOC(sizeof(DTLS_RECEIVED_MESSAGE) + hello.size()));
    ASSERT_NE(nullptr, m);
    m->type = MT_CLIENT_HELLO;
    m->msg_len = static_cast<uint32_t>(hello.size());
    m->seq = 0;
    m->body = reinterpret_cast<unsigned char *>(m + 1);
    std::memcpy(m->body, hello.data(), hello.size());
    ASSERT_TRUE(ssl_test::queue_received(&d_, m));
    bool restart = false;
    // Outside the HelloVerifyRequest state it is stale and dropped.
    EXPECT_EQ(nullptr, kvrl::dtls::pop_ready(&d_, false, &restart));
    EXPECT_EQ(0u, pqueue_count(&d_.received_queue));
    // In it, it is the client starting over.
    m = static_cast<DTLS_RECEIVED_MESSAGE *>(KVRL_ZALLOC(sizeof(DTLS_RECEIVED_MESSAGE) + hello.size()));
    ASSERT_NE(nullptr, m);
    m->type = MT_CLIENT_HELLO;
    m->msg_len = static_cast<uint32_t>(hello.size());
    m->body = reinterpret_cast<unsigned char *>(m + 1);
    ASSERT_TRUE(ssl_test::queue_received(&d_, m));
    DTLS_RECEIVED_MESSAGE *got = kvrl::dtls::pop_ready(&d_, true, &restart);
    EXPECT_EQ(m, got);
    EXPECT_TRUE(restart);
    kvrl::dtls::free_received(got);
    // With the answer to the HelloVerifyRequest queued behind it, that one
    // is taken instead.
    ASSERT_EQ(kStored, offer(MT_CLIENT_HELLO, 2, second, 0, second.size()));  // a later one, waits
    m = static_cast<DTLS_RECEIVED_MESSAGE *>(KVRL_ZALLOC(sizeof(DTLS_RECEIVED_MESSAGE) + hello.size()));
    ASSERT_NE(nullptr, m);
    m->type = MT_CLIENT_HELLO;
    m->msg_len = static_cast<uint32_t>(hello.size());
    m->body = reinterpret_cast<unsigned char *>(m + 1);
    auto *one = static_cast<DTLS_RECEIVED_MESSAGE *>(KVRL_ZALLOC(sizeof(DTLS_RECEIVED_MESSAGE) + second.size()));
    ASSERT_NE(nullptr, one);
    one->type = MT_CLIENT_HELLO;
    one->msg_len = static_cast<uint32_t>(second.size());
    one->seq = 1;
    one->body = reinterpret_cast<unsigned char *>(one + 1);
    ASSERT_TRUE(ssl_test::queue_received(&d_, one));
    ASSERT_TRUE(ssl_test::queue_received(&d_, m));
    got = kvrl::dtls::pop_ready(&d_, true, &restart);
    EXPECT_EQ(one, got);
    EXPECT_FALSE(restart);
    kvrl::dtls::free_received(got);
}

TEST_F(Reassembly, Dtls13NotesWhatTheServerMustAcknowledge) {
    ctx_.dtls13 = true;
    ctx_.server = true;
    ctx_.record_epoch = 2;
    const std::vector<unsigned char> fin = body(32, 8);
    d_.hs_read_seq = 3;
    AckNote note = AckNote::none;
    ASSERT_EQ(kStored, offer(MT_FINISHED, 4, fin, 0, fin.size(), &note));
    EXPECT_EQ(AckNote::record, note);
    // A repeated client Finished (old sequence, epoch 2): acknowledged at
    // once, since our ACK must have been lost.
    ASSERT_EQ(kStored, offer(MT_FINISHED, 2, fin, 0, fin.size(), &note));
    EXPECT_EQ(AckNote::record_now, note);
    // A client acknowledges no Finished, a server no ServerHello.
    ctx_.server = false;
    ASSERT_EQ(kStored, offer(MT_FINISHED, 5, fin, 0, fin.size(), &note));
    EXPECT_EQ(AckNote::none, note);
    ASSERT_EQ(kStored, offer(MT_NEW_SESSION_TICKET, 6, fin, 0, fin.size(), &note));
    EXPECT_EQ(AckNote::record, note);
    // A record of another epoch than the current is not buffered.
    ctx_.current_epoch = false;
    ASSERT_EQ(kStored, offer(MT_NEW_SESSION_TICKET, 7, fin, 0, fin.size(), &note));
    for (uint16_t seq : queued_seqs()) {
        EXPECT_NE(7, seq);
    }
}

TEST_F(Reassembly, AckListHasNoDuplicatesAndAFixedLimit) {
    EXPECT_TRUE(kvrl::dtls::note_ack(&d_, 2, 7));
    EXPECT_TRUE(kvrl::dtls::note_ack(&d_, 2, 7));
    EXPECT_EQ(1u, d_.ack_list_count);
    for (uint64_t i = 0; i < 2000; ++i) {
        ASSERT_TRUE(kvrl::dtls::note_ack(&d_, 3, i));
    }
    EXPECT_EQ(1023u, d_.ack_list_count);
}

// A kept message with its sent records, as the record layer reports them.
DTLS_SENT_MESSAGE *kept(uint8_t type, uint16_t seq, uint32_t len, std::vector<std::array<uint64_t, 4>> recs) {
    const size_t bitmap = kvrl::dtls::bitmap_size(len);
    auto *m = static_cast<DTLS_SENT_MESSAGE *>(KVRL_ZALLOC(sizeof(DTLS_SENT_MESSAGE) + 12 + len + bitmap));
    m->record_type = 22;
    m->msg_type = type;
    m->seq = seq;
    m->msg_len = len;
    m->bytes = reinterpret_cast<unsigned char *>(m + 1);
    m->len = 12 + len;
    m->acked = m->bytes + m->len;
    m->unacknowledged = 1;
    for (const auto &r : recs) {
        auto *n = static_cast<DTLS_RECNUM_ENTRY *>(KVRL_ZALLOC(sizeof(DTLS_RECNUM_ENTRY)));
        n->epoch = r[0];
        n->seq = r[1];
        n->frag_off = static_cast<uint32_t>(r[2]);
        n->frag_len = static_cast<uint32_t>(r[3]);
        n->prev = m->records_tail;
        if (m->records_tail != nullptr) {
            m->records_tail->next = n;
        } else {
            m->records = n;
        }
        m->records_tail = n;
        ++m->record_count;
    }
    return m;
}

TEST_F(Reassembly, AcksReleaseMessagesRecordByRecord) {
    // A certificate in three records, then a Finished in one.
    DTLS_SENT_MESSAGE *cert =
        kept(MT_CERTIFICATE, 2, 3000, {{2, 10, 0, 1159}, {2, 11, 1159, 1159}, {2, 12, 2318, 682}});
    DTLS_SENT_MESSAGE *fin = kept(MT_FINISHED, 3, 32, {{2, 13, 0, 32}});
    ASSERT_TRUE(ssl_test::queue_sent(&d_, cert));
    ASSERT_TRUE(ssl_test::queue_sent(&d_, fin));
    EXPECT_TRUE(kvrl::dtls::apply_ack(&d_, 2, 10));
    EXPECT_TRUE(kvrl::dtls::apply_ack(&d_, 2, 12));
    EXPECT_FALSE(kvrl::dtls::apply_ack(&d_, 2, 99));  // matches nothing
    EXPECT_FALSE(kvrl::dtls::apply_ack(&d_, 1, 11));  // another epoch
    EXPECT_EQ(1u, cert->record_count);
    EXPECT_EQ(1u, cert->unacknowledged);
    EXPECT_TRUE(kvrl::dtls::any_unacked(&d_));
    EXPECT_TRUE(kvrl::dtls::apply_ack(&d_, 2, 13));
    EXPECT_EQ(0u, fin->unacknowledged);
    EXPECT_TRUE(kvrl::dtls::apply_ack(&d_, 2, 11));
    EXPECT_EQ(0u, cert->record_count);
    EXPECT_EQ(nullptr, cert->records);
    EXPECT_EQ(0u, cert->unacknowledged);
    EXPECT_FALSE(kvrl::dtls::any_unacked(&d_));
}

TEST_F(Reassembly, AKeyUpdateIsMarkedAcknowledged) {
    DTLS_SENT_MESSAGE *ku = kept(MT_KEY_UPDATE, 4, 1, {{3, 1, 0, 1}});
    ASSERT_TRUE(ssl_test::queue_sent(&d_, ku));
    EXPECT_EQ(0, d_.key_update_acked);
    EXPECT_TRUE(kvrl::dtls::apply_ack(&d_, 3, 1));
    EXPECT_EQ(1, d_.key_update_acked);
}

// The ACK body on a DTLS 1.3 connection, and the deferred key update.
class DtlsAck : public msgs_test::MsgsTest {
  protected:
    void SetUp() override {
        MsgsTest::SetUp();
        sc_->base.method = kvrl::ssl::dtls13_client_method();
        sc_->version = DTLS1_3_VERSION;
        d_ = ssl_test::dtls_state(sc_);
        ASSERT_NE(nullptr, d_);
        sc_->last_hs_epoch = 3;  // the ACKs below come in epoch 3
    }
    void TearDown() override {
        ssl_test::release_dtls_state(sc_);
        MsgsTest::TearDown();
    }
    STATEM_MSG_RESULT process(const std::vector<unsigned char> &body) {
        KVRL_PKT_READER r;
        EXPECT_EQ(1, kvrl_pkt_reader_init(&r, body.data(), body.size()));
        return dtls_process_ack(sc_, &r);
    }
    static std::vector<unsigned char> ack_of(std::vector<std::pair<uint64_t, uint64_t>> nums) {
        std::vector<unsigned char> b{static_cast<unsigned char>((nums.size() * 16) >> 8),
                                     static_cast<unsigned char>(nums.size() * 16)};
        for (auto [e, q] : nums) {
            for (int i = 7; i >= 0; --i) {
                b.push_back(static_cast<unsigned char>(e >> (8 * i)));
            }
            for (int i = 7; i >= 0; --i) {
                b.push_back(static_cast<unsigned char>(q >> (8 * i)));
            }
        }
        return b;
    }
    DTLS_CONN_STATE *d_ = nullptr;
};

// Whether a connection runs DTLS 1.3 comes from its method: the any-version
// method does not count even when the version it will offer or has chosen
// is 1.3; the version choice swaps in the 1.3 method.
TEST_F(DtlsAck, DtlsThirteenIsTheMethodsVersion) {
    struct Row {
        const SSL_PROTOCOL_METHOD *method;
        int version;
        bool dtls13;
    };
    const Row rows[] = {
        {DTLS_client_role_method(), DTLS1_3_VERSION, false},
        {DTLS_client_role_method(), DTLS1_2_VERSION, false},
        {kvrl::ssl::dtls13_client_method(), DTLS1_3_VERSION, true},
        {kvrl::ssl::dtls13_server_method(), DTLS1_3_VERSION, true},
        {kvrl::ssl::dtls12_client_method(), DTLS1_2_VERSION, false},
        {kvrl::ssl::dtls_prestandard_client_method(), DTLS1_BAD_VER, false},
    };
    for (const Row &r : rows) {
        sc_->base.method = r.method;
        sc_->version = r.version;
        EXPECT_EQ(r.dtls13, kvrl::dtls::is_dtls13(sc_)) << std::hex << r.method->version << " " << r.version;
    }
}

// Records of epochs below the given one leave every kept message's list,
// the others stay in their order; epochs compare unsigned.
TEST_F(DtlsAck, RecordsBelowAnEpochAreDropped) {
    DTLS_SENT_MESSAGE *cert = kept(MT_CERTIFICATE, 2, 3000, {{2, 10, 0, 1500}, {3, 1, 1500, 1500}, {2, 11, 0, 1500}});
    DTLS_SENT_MESSAGE *fin = kept(MT_FINISHED, 3, 32, {{~uint64_t{0}, 5, 0, 32}, {1, 4, 0, 32}});
    ASSERT_TRUE(ssl_test::queue_sent(d_, cert));
    ASSERT_TRUE(ssl_test::queue_sent(d_, fin));
    dtls1_drop_recnums_below(sc_, 3);
    ASSERT_EQ(1u, cert->record_count);
    ASSERT_NE(nullptr, cert->records);
    EXPECT_EQ(3u, cert->records->epoch);
    EXPECT_EQ(nullptr, cert->records->next);
    EXPECT_EQ(nullptr, cert->records->prev);
    ASSERT_EQ(1u, fin->record_count);
    EXPECT_EQ(~uint64_t{0}, fin->records->epoch);
    EXPECT_EQ(nullptr, fin->records->next);
}

TEST_F(DtlsAck, MalformedBodiesAreRefused) {
    EXPECT_EQ(MSG_RESULT_ERROR, process({0x00}));
    expect_fatal(sc_, AD_ILLEGAL_PARAMETER, SSL_R_LENGTH_TOO_LONG);
}

TEST_F(DtlsAck, ListLongerThanTheBodyIsRefused) {
    EXPECT_EQ(MSG_RESULT_ERROR, process({0x00, 0x20, 1, 2, 3}));
    expect_fatal(sc_, AD_ILLEGAL_PARAMETER, SSL_R_LENGTH_TOO_LONG);
}

TEST_F(DtlsAck, PartialRecordNumberIsRefused) {
    std::vector<unsigned char> b(2 + 17, 0);
    b[1] = 17;
    EXPECT_EQ(MSG_RESULT_ERROR, process(b));
    expect_fatal(sc_, AD_DECODE_ERROR, SSL_R_LENGTH_TOO_SHORT);
}

TEST_F(DtlsAck, EmptyAckIsValidAndDecidedByTheQueue) {
    EXPECT_EQ(MSG_RESULT_FINISHED_READING, process({0x00, 0x00}));
    expect_ok(sc_);
    ASSERT_TRUE(ssl_test::queue_sent(d_, kept(MT_FINISHED, 1, 32, {{2, 5, 0, 32}})));
    EXPECT_EQ(MSG_RESULT_CONTINUE_READING, process({0x00, 0x00}));
    EXPECT_EQ(MSG_RESULT_FINISHED_READING, process(ack_of({{2, 5}})));
    expect_ok(sc_);
}

TEST_F(DtlsAck, WrittenAckListsWhatWasNotedAndEmptiesTheList) {
    ASSERT_TRUE(kvrl::dtls::note_ack(d_, 2, 0x0102030405ULL));
    ASSERT_TRUE(kvrl::dtls::note_ack(d_, 3, 7));
    // After the first handshake every noted record is listed.
    sc_->tls_state.own_finished_value_len = 32;
    sc_->tls_state.peer_finished_value_len = 32;
    BUF_MEM *buf = BUF_MEM_create();
    KVRL_PKT_WRITER w;
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w, buf));
    ASSERT_EQ(CONSTRUCT_SUCCESS, dtls_construct_ack(sc_, &w));
    size_t n = 0;
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w));
    ASSERT_EQ(1, kvrl_pkt_writer_total(&w, &n));
    const std::vector<unsigned char> got(reinterpret_cast<unsigned char *>(buf->data),
                                         reinterpret_cast<unsigned char *>(buf->data) + n);
    EXPECT_EQ(ack_of({{2, 0x0102030405ULL}, {3, 7}}), got);
    EXPECT_EQ(0u, d_->ack_list_count);
    EXPECT_EQ(nullptr, d_->ack_list_head);
    BUF_MEM_release(buf);
}

TEST_F(DtlsAck, KeyChangeWaitsForEveryEarlierMessage) {
    // An earlier message (seq 3) and our KeyUpdate (seq 4).
    DTLS_SENT_MESSAGE *earlier = kept(MT_FINISHED, 3, 32, {{3, 1, 0, 32}});
    DTLS_SENT_MESSAGE *ku = kept(MT_KEY_UPDATE, 4, 1, {{3, 2, 0, 1}});
    ASSERT_TRUE(ssl_test::queue_sent(d_, earlier));
    ASSERT_TRUE(ssl_test::queue_sent(d_, ku));
    d_->hs_write_seq = 4;
    dtls13_mark_keyupdate_waiting(sc_);
    EXPECT_EQ(1, dtls13_own_keyupdate_waiting(sc_));
    EXPECT_EQ(1, dtls1_has_unacked_key_update(sc_));
    EXPECT_EQ(MSG_RESULT_CONTINUE_READING, process(ack_of({{3, 2}})));
    // Acknowledged, but the earlier message still waits: no key change.
    EXPECT_EQ(1, d_->key_update_acked);
    EXPECT_EQ(1, dtls13_own_keyupdate_waiting(sc_));
    EXPECT_EQ(0, dtls1_has_unacked_key_update(sc_));
}

// The HelloVerifyRequest (RFC 6347 section 4.2.1) on both sides.
class HelloVerify : public msgs_test::MsgsTest {
  protected:
    void TearDown() override {
        ssl_test::release_dtls_state(sc_);
        MsgsTest::TearDown();
    }
    void as(kvrl::ssl::Method m, int server) {
        sc_->base.method = ssl_test::method_at(m);
        sc_->server = server;
        sc_->version = DTLS1_2_VERSION;
        ASSERT_NE(nullptr, ssl_test::dtls_state(sc_));
    }
    STATEM_MSG_RESULT client_reads(const std::vector<unsigned char> &body) {
        KVRL_PKT_READER r;
        EXPECT_EQ(1, kvrl_pkt_reader_init(&r, body.data(), body.size()));
        return dtls_process_hello_verify(sc_, &r);
    }
    static size_t cookie_len;
    static int cookie_gen(SSL *, unsigned char *cookie, unsigned int *len) {
        std::memset(cookie, 0xC5, cookie_len > 255 ? 255 : cookie_len);
        *len = static_cast<unsigned int>(cookie_len);
        return 1;
    }
};
size_t HelloVerify::cookie_len = 0;

TEST_F(HelloVerify, ClientKeepsTheCookieForItsNextHello) {
    as(kvrl::ssl::m_dtls_client, 0);
    std::vector<unsigned char> body{0xFE, 0xFF, 20};
    body.insert(body.end(), 20, 0xAB);
    EXPECT_EQ(MSG_RESULT_FINISHED_READING, client_reads(body));
    expect_ok(sc_);
    const DTLS_CONN_STATE *d = sc_->dtls_state;
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(20u, d->cookie_len);
    EXPECT_EQ(std::vector<unsigned char>(20, 0xAB), std::vector<unsigned char>(d->cookie, d->cookie + 20));
    EXPECT_EQ(1, d->hello_verify_state);
}

TEST_F(HelloVerify, ClientRefusesShortBodies) {
    as(kvrl::ssl::m_dtls_client, 0);
    EXPECT_EQ(MSG_RESULT_ERROR, client_reads({0xFE, 0xFF, 4, 1, 2}));
    expect_fatal(sc_, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
}

TEST_F(HelloVerify, Dtls13OnlyClientRefusesTheExchange) {
    as(kvrl::ssl::m_dtls_client, 0);
    sc_->min_proto_version = DTLS1_3_VERSION;
    EXPECT_EQ(MSG_RESULT_ERROR, client_reads({0xFE, 0xFF, 1, 7}));
    expect_fatal(sc_, AD_PROTOCOL_VERSION, SSL_R_UNSUPPORTED_PROTOCOL);
}

TEST_F(HelloVerify, ServerWritesDtls10AndItsCookie) {
    as(kvrl::ssl::m_dtls12_server, 1);
    SSL_CTX_store_cookie_generate_cb(ctx_, cookie_gen);
    struct Row {
        size_t len;
        bool ok;
    };
    for (const Row r : {Row{0, true}, Row{32, true}, Row{255, true}, Row{256, false}}) {
        SCOPED_TRACE(r.len);
        cookie_len = r.len;
        BUF_MEM *buf = BUF_MEM_create();
        KVRL_PKT_WRITER w;
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w, buf));
        const STATEM_CONSTRUCT_RESULT got = dtls_construct_hello_verify_request(sc_, &w);
        if (r.ok) {
            ASSERT_EQ(CONSTRUCT_SUCCESS, got);
            size_t n = 0;
            ASSERT_EQ(1, kvrl_pkt_writer_finish(&w));
            ASSERT_EQ(1, kvrl_pkt_writer_total(&w, &n));
            std::vector<unsigned char> want{0xFE, 0xFF, static_cast<unsigned char>(r.len)};
            want.insert(want.end(), r.len, 0xC5);
            EXPECT_EQ(want, std::vector<unsigned char>(reinterpret_cast<unsigned char *>(buf->data),
                                                       reinterpret_cast<unsigned char *>(buf->data) + n));
            EXPECT_EQ(2, sc_->dtls_state->hello_verify_state);
            expect_ok(sc_);
        } else {
            kvrl_pkt_writer_discard(&w);
            EXPECT_EQ(CONSTRUCT_ERROR, got);
            // No alert: nothing is established with the peer.
            expect_fatal(sc_, -1, SSL_R_COOKIE_GEN_CALLBACK_FAILURE);
        }
        BUF_MEM_release(buf);
    }
}

TEST_F(HelloVerify, ServerWithoutGeneratorFailsSilently) {
    as(kvrl::ssl::m_dtls12_server, 1);
    BUF_MEM *buf = BUF_MEM_create();
    KVRL_PKT_WRITER w;
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w, buf));
    EXPECT_EQ(CONSTRUCT_ERROR, dtls_construct_hello_verify_request(sc_, &w));
    kvrl_pkt_writer_discard(&w);
    expect_fatal(sc_, -1, SSL_R_COOKIE_GEN_CALLBACK_FAILURE);
    BUF_MEM_release(buf);
}

// The data slot never splits application data across records.
TEST_F(HelloVerify, ApplicationWriteAboveOneRecordIsRefusedBeforeSending) {
    as(kvrl::ssl::m_dtls12_client, 0);
    sc_->handshake_machine.hand_state = HS_OK;
    sc_->handshake_machine.in_handshake = 0;
    std::vector<unsigned char> data(16385, 0x42);
    size_t written = 0;
    EXPECT_EQ(-1, dtls1_write_app_data_bytes(&sc_->base, 23, data.data(), data.size(), &written));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_DTLS_MESSAGE_TOO_BIG}), ssl_test::take_reason());
    EXPECT_EQ(0u, written);
}

// A write that runs the handshake passes a blocked handshake's result on
// unchanged; a failed one becomes -1 with a reason that names the write.
TEST_F(HelloVerify, ApplicationWriteReportsTheHandshakeItRan) {
    static int answer = 0;
    static int calls = 0;
    const struct {
        int answer;
        int result;
        bool raised;
    } cases[] = {{0, -1, true}, {-1, -1, false}, {-3, -3, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        as(kvrl::ssl::m_dtls12_client, 0);
        sc_->handshake_machine.hand_state = HS_CW_CLIENT_HELLO;
        sc_->handshake_machine.in_handshake = 1;
        answer = c.answer;
        calls = 0;
        sc_->handshake_entry = [](SSL *) {
            ++calls;
            return answer;
        };
        const unsigned char data[4] = {1, 2, 3, 4};
        size_t written = 0;
        EXPECT_EQ(c.result, dtls1_write_app_data_bytes(&sc_->base, 23, data, sizeof data, &written));
        EXPECT_EQ(1, calls);
        EXPECT_EQ(0u, written);
        const char *file = nullptr, *func = nullptr, *text = nullptr;
        int line = 0, flags = 0;
        const uint32_t code = ERR_peek_oldest_full(&file, &line, &func, &text, &flags);
        if (c.raised) {
            EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(code));
            EXPECT_EQ(SSL_R_SSL_HANDSHAKE_FAILURE, ERR_CODE_REASON(code));
            ASSERT_NE(nullptr, func);
            EXPECT_STREQ("dtls1_write_app_data_bytes", func);
            ASSERT_NE(nullptr, file);
            EXPECT_STREQ("ssl/d1_msg", file);
        } else {
            EXPECT_EQ(0u, code);
        }
        ERR_clear_all();
    }
}

}  // namespace
