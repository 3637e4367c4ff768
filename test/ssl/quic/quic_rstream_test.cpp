// Receive streams: reads in order with the FIN reported only at the end,
// peeks that keep everything, record-wise reads held and released, bad
// queueing refused with "internal error", and the bytes handed out retired
// with the stream's flow controller.
#include "ssl/quic/quic_rstream.h"

#include "test/support/opener.h"
#include "test/support/quic_real_channel.h"
#include "test/support/raised.h"

#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

unsigned char byte_at(uint64_t i) { return static_cast<unsigned char>(i * 13 + 1); }

KVRL_TIME_VALUE fixed_now(void *) { return 1000; }

class QuicRstream : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        kvrl_test::OpenerTest::SetUp();
        ASSERT_NE(limits_ = kvrl_sframe_limits_create(ch_.get()), nullptr);
        limits_->max_overhead = 0;  // fake packets: copy every frame
        pkt_.datagram_len = 1200;
        make(nullptr);
    }
    void TearDown() override {
        kvrl_quic_rstream_destroy(rs_);
        kvrl_sframe_limits_free(limits_);
        kvrl_test::OpenerTest::TearDown();
    }
    void make(QUIC_RXFC *rxfc) {
        kvrl_quic_rstream_destroy(rs_);
        ASSERT_NE(rs_ = kvrl_quic_rstream_create(rxfc, nullptr, limits_), nullptr);
    }
    int queue(uint64_t s, uint64_t e, int fin = 0) {
        Bytes b(size_t(e - s));
        for (uint64_t i = s; i < e; ++i) {
            b[size_t(i - s)] = byte_at(i);
        }
        return kvrl_quic_rstream_queue_data(rs_, &pkt_, s, b.data(), e - s, fin);
    }
    struct Got {
        int rc;
        Bytes bytes;
        int fin;
    };
    Got read(size_t n, bool peek = false) {
        Bytes b(n + 1);
        size_t got = 99;
        int fin = 7;
        const int rc = peek ? kvrl_quic_rstream_peek(rs_, b.data(), n, &got, &fin)
                            : kvrl_quic_rstream_read(rs_, b.data(), n, &got, &fin);
        b.resize(rc ? got : 0);
        return {rc, b, fin};
    }
    static Bytes stream(uint64_t s, uint64_t e) {
        Bytes b;
        for (uint64_t i = s; i < e; ++i) {
            b.push_back(byte_at(i));
        }
        return b;
    }
    quic_test::RealChannel ch_;
    SFRAME_LIMITS *limits_ = nullptr;
    QUIC_RX_PACKET pkt_{};
    QUIC_RSTREAM *rs_ = nullptr;
};

TEST_F(QuicRstream, ReadsReportFinOnlyAtTheEnd) {
    ASSERT_EQ(queue(0, 12, 1), 1);
    // (buffer size, bytes expected from, to, FIN)
    const struct {
        size_t size;
        uint64_t from, to;
        int fin;
    } steps[] = {{5, 0, 5, 0}, {0, 5, 5, 0}, {20, 5, 12, 1}, {20, 12, 12, 1}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.size);
        const Got g = read(s.size);
        EXPECT_EQ(g.rc, 1);
        EXPECT_EQ(g.bytes, stream(s.from, s.to));
        EXPECT_EQ(g.fin, s.fin);
    }
}

TEST_F(QuicRstream, NothingReadableBeforeTheFirstFrame) {
    ASSERT_EQ(queue(10, 20), 1);
    const Got g = read(30);
    EXPECT_EQ(g.rc, 1);
    EXPECT_TRUE(g.bytes.empty());
    EXPECT_EQ(g.fin, 0);
    size_t avail = 9;
    int fin = 9;
    EXPECT_EQ(kvrl_quic_rstream_readable_bytes(rs_, &avail, &fin), 1);
    EXPECT_EQ(avail, 0u);
    EXPECT_EQ(fin, 0);
}

TEST_F(QuicRstream, PeekKeepsWhatReadThenTakes) {
    ASSERT_EQ(queue(0, 10), 1);
    ASSERT_EQ(queue(10, 30, 1), 1);
    const Got p = read(25, true);
    EXPECT_EQ(p.bytes, stream(0, 25));
    EXPECT_EQ(p.fin, 0);
    size_t avail = 0;
    int fin = 0;
    ASSERT_EQ(kvrl_quic_rstream_readable_bytes(rs_, &avail, &fin), 1);
    EXPECT_EQ(avail, 30u);
    EXPECT_EQ(fin, 1);
    const Got r = read(25);
    EXPECT_EQ(r.bytes, p.bytes);
    const Got all = read(100, true);
    EXPECT_EQ(all.bytes, stream(25, 30));
    EXPECT_EQ(all.fin, 1);
}

TEST_F(QuicRstream, RecordsAreHeldUntilReleased) {
    ASSERT_EQ(queue(0, 10), 1);
    ASSERT_EQ(queue(10, 40, 1), 1);
    const unsigned char *rec = nullptr;
    size_t len = 0;
    int fin = 0;
    ASSERT_EQ(kvrl_quic_rstream_get_record(rs_, &rec, &len, &fin), 1);
    ASSERT_EQ(len, 10u);  // one stored frame
    EXPECT_EQ(Bytes(rec, rec + len), stream(0, 10));
    EXPECT_EQ(fin, 0);
    EXPECT_EQ(kvrl_quic_rstream_get_record(rs_, &rec, &len, &fin), 0);
    EXPECT_EQ(read(5).rc, 0);  // no ordinary read while held
    // Data arriving over the held bytes leaves them in place.
    ASSERT_EQ(queue(0, 20), 1);
    EXPECT_EQ(Bytes(rec, rec + 10), stream(0, 10));
    EXPECT_EQ(kvrl_quic_rstream_release_record(rs_, 11), 0);
    EXPECT_EQ(kvrl_quic_rstream_release_record(rs_, 4), 1);
    EXPECT_EQ(kvrl_quic_rstream_release_record(rs_, 1), 0);  // nothing held
    ASSERT_EQ(kvrl_quic_rstream_get_record(rs_, &rec, &len, &fin), 1);
    EXPECT_EQ(Bytes(rec, rec + len), stream(4, 10));
    EXPECT_EQ(kvrl_quic_rstream_release_record(rs_, std::numeric_limits<size_t>::max()), 1);
    ASSERT_EQ(kvrl_quic_rstream_get_record(rs_, &rec, &len, &fin), 1);
    EXPECT_EQ(Bytes(rec, rec + len), stream(10, 40));
    EXPECT_EQ(fin, 1);
    EXPECT_EQ(kvrl_quic_rstream_release_record(rs_, len), 1);
    ASSERT_EQ(kvrl_quic_rstream_get_record(rs_, &rec, &len, &fin), 1);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(fin, 1);
}

TEST_F(QuicRstream, BadQueueingIsAnInternalError) {
    ASSERT_EQ(kvrl_quic_rstream_queue_data(rs_, &pkt_, 7, nullptr, 0, 1), 1);
    EXPECT_EQ(rs_->frames.final_size, 7u);
    EXPECT_EQ(rs_->frames.have_final_size, 1u);
    const unsigned char b[4] = {1, 2, 3, 4};
    const struct {
        const unsigned char *data;
        uint64_t offset, len;
        int fin;
    } bad[] = {{b, 0, 0, 0}, {nullptr, 0, 3, 0}};
    for (const auto &c : bad) {
        ERR_clear_all();
        EXPECT_EQ(kvrl_quic_rstream_queue_data(rs_, &pkt_, c.offset, c.data, c.len, c.fin), 0);
        const char *file = nullptr, *func = nullptr;
        const uint32_t code = ERR_peek_oldest_full(&file, nullptr, &func, nullptr, nullptr);
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_SSL);
        EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, kvrl_test::common(ERR_R_INTERNAL_ERROR));
        EXPECT_NE(std::string(file != nullptr ? file : "").find("ssl/quic/quic_rstream"), std::string::npos);
        EXPECT_STREQ(func, "kvrl_quic_rstream_queue_data");
    }
    // A range that would wrap is the set's to refuse: 0, nothing raised
    // here and no protocol error on the channel.
    ERR_clear_all();
    EXPECT_EQ(kvrl_quic_rstream_queue_data(rs_, &pkt_, ~uint64_t{0} - 1, b, 4, 0), 0);
    EXPECT_EQ(kvrl_test::oldest_error().lib, 0);
    EXPECT_EQ(ch_.raised(), 0);
    // A protocol error from the set comes back as 0 too.
    EXPECT_EQ(queue(0, 8), 0);
    EXPECT_EQ(ch_.error_code(), 0x06u);
}

TEST_F(QuicRstream, BytesHandedOutAreRetired) {
    QUIC_RXFC conn{}, strm{};
    ASSERT_EQ(kvrl_quic_rxfc_setup(&conn, nullptr, 1000, 1000, fixed_now, nullptr), 1);
    ASSERT_EQ(kvrl_quic_rxfc_setup(&strm, &conn, 100, 100, fixed_now, nullptr), 1);
    make(&strm);
    ASSERT_EQ(kvrl_quic_rxfc_on_frame(&strm, 50, 0), 1);
    ASSERT_EQ(queue(0, 50), 1);
    EXPECT_EQ(read(0).rc, 1);
    EXPECT_EQ(kvrl_quic_rxfc_retired(&strm), 0u);
    EXPECT_EQ(read(7).bytes.size(), 7u);
    EXPECT_EQ(kvrl_quic_rxfc_retired(&strm), 7u);
    const unsigned char *rec;
    size_t len;
    int fin;
    ASSERT_EQ(kvrl_quic_rstream_get_record(rs_, &rec, &len, &fin), 1);
    ASSERT_EQ(kvrl_quic_rstream_release_record(rs_, 20), 1);
    EXPECT_EQ(kvrl_quic_rxfc_retired(&strm), 27u);
    // More handed out than the controller saw arrive: the read fails after
    // the data was taken.
    ASSERT_EQ(queue(50, 60), 1);
    EXPECT_EQ(read(100).rc, 0);
    EXPECT_EQ(kvrl_quic_rxfc_retired(&strm), 27u);
}

// Whatever a read or a release hands out, none included, is retired, so a
// controller that cannot retire (neither a stream's nor standalone) fails
// an empty read and an empty release as well.
TEST_F(QuicRstream, EvenNothingHandedOutIsRetired) {
    QUIC_RXFC conn{};
    ASSERT_EQ(kvrl_quic_rxfc_setup(&conn, nullptr, 1000, 1000, fixed_now, nullptr), 1);
    make(&conn);
    EXPECT_EQ(read(0).rc, 0);
    ASSERT_EQ(queue(0, 10), 1);
    const unsigned char *rec;
    size_t len;
    int fin;
    ASSERT_EQ(kvrl_quic_rstream_get_record(rs_, &rec, &len, &fin), 1);
    EXPECT_EQ(kvrl_quic_rstream_release_record(rs_, 0), 0);
    EXPECT_EQ(kvrl_quic_rxfc_retired(&conn), 0u);
}

}  // namespace

// A frame that reaches into a later one from below keeps only the bytes
// before it; the bytes read back are the stream's own.
TEST_F(QuicRstream, AFrameReachingIntoALaterOneReadsBackWhole) {
    limits_->max_ranges = 3;
    ASSERT_EQ(1, queue(455, 456));
    ASSERT_EQ(1, queue(185, 285));
    ASSERT_EQ(1, queue(0, 218));
    const Got g = read(258);
    ASSERT_EQ(1, g.rc);
    ASSERT_EQ(258u, g.bytes.size());
    for (size_t i = 0; i < g.bytes.size(); ++i) {
        if (g.bytes[i] != byte_at(i)) {
            ADD_FAILURE() << "first wrong byte at " << i;
            break;
        }
    }
    // A frame over the rest of the group and past the one-byte frame.
    ASSERT_EQ(1, queue(278, 462));
    const Got p = read(512, true);
    ASSERT_EQ(1, p.rc);
    ASSERT_EQ(204u, p.bytes.size());
    for (size_t i = 0; i < p.bytes.size(); ++i) {
        if (p.bytes[i] != byte_at(258 + i)) {
            ADD_FAILURE() << "first wrong byte at stream offset " << 258 + i;
            break;
        }
    }
    EXPECT_EQ(stream(258, 462), read(512).bytes);
}
