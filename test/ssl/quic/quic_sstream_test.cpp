// Send stream buffers: appends, frames offered, marks, release from the
// front, resizing, and a seeded run of sends, losses and acknowledgements
// checked against the bytes appended.
#include "ssl/quic/quic_sstream.h"

#include "test/support/opener.h"

#include <cstdio>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Fixture around one send stream, s_, which the tests drive without a channel or packets. append
// feeds it, next shows the frame it would offer, and the mark calls tell it what was sent, lost or
// acknowledged. Asking for a frame changes nothing: the same bytes or FIN are offered again until
// they are marked sent, so a test has to mark what it takes. Sent ranges are given as first and
// last byte, both included.
class QuicSstream : public kvrl_test::OpenerTest {
  protected:
    // May be called repeatedly in one test: the stream of the previous call is destroyed first, so
    // pointers into it do not survive. It returns void because ASSERT_NE can only be used in a
    // void function.
    void make(uint32_t cap) {
        kvrl_quic_sstream_destroy(s_);
        ASSERT_NE(s_ = kvrl_quic_sstream_create(cap), nullptr);
    }
    void TearDown() override { kvrl_quic_sstream_destroy(s_); }
    size_t append(size_t n, unsigned char fill = 'x') {
        const Bytes b(n, fill);
        // Starts at a value no caller expects, so that a returned 0 shows the call wrote the
        // count.
        size_t used = 99;
        // A full buffer is still a success with a smaller count, possibly 0. Only an append after
        // the FIN fails, so this helper is for streams that have not ended.
        EXPECT_EQ(kvrl_quic_sstream_append(s_, b.data(), b.size(), &used), 1);
        return used;
    }
    // The next frame as (offset, length, fin, vector count); offset ~0 when
    // none is offered.
    struct Frame {
        uint64_t offset, length;
        int fin;
        size_t iovs;
    };
    Frame next(size_t skip) {
        QUIC_FRAME_STREAM h{};
        KVRL_QTX_IOVEC iov[2];
        // On entry the number of vectors available, on return the number filled: 0 for a lone FIN,
        // 2 when the run wraps.
        size_t n = 2;
        if (!kvrl_quic_sstream_next_frame(s_, skip, &h, iov, &n)) {
            return {~uint64_t(0), 0, 0, 0};
        }
        size_t total = 0;
        for (size_t i = 0; i < n; ++i) {
            total += iov[i].buf_len;
        }
        // The vectors have to cover exactly the length in the header, whichever way the run is
        // split.
        EXPECT_EQ(total, h.length);
        return {h.offset, h.length, int(h.is_fin), n};
    }
    QUIC_SSTREAM *s_ = nullptr;
};

TEST_F(QuicSstream, AppendStopsWhenFullAndAfterTheEnd) {
    make(8);
    EXPECT_EQ(append(10), 8u);
    EXPECT_EQ(append(1), 0u);
    EXPECT_EQ(kvrl_quic_sstream_buffer_used(s_), 8u);
    EXPECT_EQ(kvrl_quic_sstream_buffer_avail(s_), 0u);
    kvrl_quic_sstream_set_fin(s_);
    const unsigned char b = 0;
    // Set to 7 to show that a refused append also writes the count, as 0.
    size_t used = 7;
    EXPECT_EQ(kvrl_quic_sstream_append(s_, &b, 1, &used), 0);
    EXPECT_EQ(used, 0u);
    uint64_t fs = 0;
    EXPECT_EQ(quic_sstream_final_size(s_, &fs), 1);
    // The final size counts the 8 bytes taken, not the 10 asked for.
    EXPECT_EQ(fs, 8u);
    EXPECT_EQ(kvrl_quic_sstream_cur_size(s_), 8u);
}

TEST_F(QuicSstream, FinOnlyFrame) {
    make(16);
    EXPECT_EQ(next(0).offset, ~uint64_t(0));
    EXPECT_EQ(kvrl_quic_sstream_has_pending(s_), 0);
    // With no FIN set there is no final size, and the query answers 0 here with a null output
    // pointer.
    EXPECT_EQ(quic_sstream_final_size(s_, nullptr), 0);
    kvrl_quic_sstream_set_fin(s_);
    Frame f = next(0);
    EXPECT_EQ(f.offset, 0u);
    EXPECT_EQ(f.length, 0u);
    EXPECT_EQ(f.fin, 1);
    EXPECT_EQ(f.iovs, 0u);
    // The caller passes the final size along with the mark. This stream ended with no bytes, so 1
    // is refused and 0 accepted.
    EXPECT_EQ(kvrl_quic_sstream_mark_fin_sent(s_, 1), 0) << "not the final size";
    EXPECT_EQ(kvrl_quic_sstream_mark_fin_sent(s_, 0), 1);
    EXPECT_EQ(next(0).offset, ~uint64_t(0));
    EXPECT_EQ(kvrl_quic_sstream_mark_fin_lost(s_), 1);
    EXPECT_EQ(next(0).fin, 1);
    EXPECT_EQ(kvrl_quic_sstream_all_acked(s_), 0);
    // The FIN is marked lost at this point, yet a late acknowledgement of it is still taken.
    EXPECT_EQ(kvrl_quic_sstream_mark_fin_acked(s_), 1);
    EXPECT_EQ(kvrl_quic_sstream_mark_fin_lost(s_), 0) << "an acknowledged FIN is never lost";
    EXPECT_EQ(kvrl_quic_sstream_all_acked(s_), 1);
}

TEST_F(QuicSstream, SkipOverPendingRanges) {
    // After 300 bytes with 100..199 sent, the pending ranges are 0..99 and 200..299. skip counts
    // ranges: 0 gives the first and 1 the second. With the FIN set, the range ending at 300
    // carries it, 2 reaches a FIN-only frame at 300, and 3 finds nothing.
    struct Case {
        size_t skip;
        bool fin_set;
        uint64_t offset, length;
        int fin;
    };
    const Case cases[] = {
        {0, false, 0, 100, 0}, {1, false, 200, 100, 0}, {2, false, ~uint64_t(0), 0, 0},
        {2, true, 300, 0, 1},  {1, true, 200, 100, 1},  {3, true, ~uint64_t(0), 0, 0},
    };
    for (const Case &c : cases) {
        make(1000);
        append(300);
        ASSERT_EQ(kvrl_quic_sstream_mark_sent(s_, 100, 199), 1);
        if (c.fin_set) {
            kvrl_quic_sstream_set_fin(s_);
        }
        const Frame f = next(c.skip);
        EXPECT_EQ(f.offset, c.offset) << c.skip << c.fin_set;
        EXPECT_EQ(f.length, c.length) << c.skip << c.fin_set;
        EXPECT_EQ(f.fin, c.fin) << c.skip << c.fin_set;
    }
    // Fewer than two vectors offered: nothing.
    QUIC_FRAME_STREAM h{};
    KVRL_QTX_IOVEC iov[1];
    size_t n = 1;
    // s_ is left over from the last case with 0..99 still pending, so it is the vector count that
    // causes the refusal.
    EXPECT_EQ(kvrl_quic_sstream_next_frame(s_, 0, &h, iov, &n), 0);
}

TEST_F(QuicSstream, WrappingRunIsTwoVectorsAndReleaseIsFromTheFront) {
    make(100);
    append(60);
    ASSERT_EQ(kvrl_quic_sstream_mark_sent(s_, 0, 59), 1);
    // Out of order: nothing released until the front is acknowledged.
    ASSERT_EQ(kvrl_quic_sstream_mark_acked(s_, 30, 59), 1);
    EXPECT_EQ(kvrl_quic_sstream_buffer_used(s_), 60u);
    ASSERT_EQ(kvrl_quic_sstream_mark_acked(s_, 0, 29), 1);
    EXPECT_EQ(kvrl_quic_sstream_buffer_used(s_), 0u);
    // Writing resumes at position 60 of 100, so 40 bytes go up to the end of the storage and the
    // other 40 to its start.
    EXPECT_EQ(append(80, 'w'), 80u);
    const Frame f = next(0);
    EXPECT_EQ(f.offset, 60u);
    EXPECT_EQ(f.length, 80u);
    EXPECT_EQ(f.iovs, 2u) << "the run wraps the storage";
}

TEST_F(QuicSstream, AllAckedInAnyOrder) {
    make(64);
    EXPECT_EQ(kvrl_quic_sstream_all_acked(s_), 1) << "empty, not ended";
    append(30);
    kvrl_quic_sstream_set_fin(s_);
    kvrl_quic_sstream_mark_sent(s_, 0, 29);
    kvrl_quic_sstream_mark_fin_sent(s_, 30);
    // The FIN is acknowledged ahead of the data, which is not enough: 20..29 and then 0..19 must
    // follow before the stream counts as done.
    EXPECT_EQ(kvrl_quic_sstream_mark_fin_acked(s_), 1);
    EXPECT_EQ(kvrl_quic_sstream_all_acked(s_), 0);
    kvrl_quic_sstream_mark_acked(s_, 20, 29);
    EXPECT_EQ(kvrl_quic_sstream_all_acked(s_), 0);
    kvrl_quic_sstream_mark_acked(s_, 0, 19);
    EXPECT_EQ(kvrl_quic_sstream_all_acked(s_), 1);
}

TEST_F(QuicSstream, ResizeKeepsTheBytes) {
    make(16);
    const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    size_t used;
    ASSERT_EQ(kvrl_quic_sstream_append(s_, in.data(), in.size(), &used), 1);
    kvrl_quic_sstream_mark_sent(s_, 0, 7);
    kvrl_quic_sstream_mark_acked(s_, 0, 7);  // the held bytes are 9..12
    EXPECT_EQ(kvrl_quic_sstream_resize(s_, 3), 0) << "below the bytes held";
    EXPECT_EQ(kvrl_quic_sstream_buffer_size(s_), 16u);
    EXPECT_EQ(kvrl_quic_sstream_resize(s_, 16), 1);
    // Four bytes are held, so 5 is enough room although 12 were appended in all.
    EXPECT_EQ(kvrl_quic_sstream_resize(s_, 5), 1);
    EXPECT_EQ(kvrl_quic_sstream_buffer_size(s_), 5u);
    QUIC_FRAME_STREAM h{};
    KVRL_QTX_IOVEC iov[2];
    size_t n = 2;
    ASSERT_EQ(kvrl_quic_sstream_next_frame(s_, 0, &h, iov, &n), 1);
    Bytes got;
    for (size_t i = 0; i < n; ++i) {
        // The held bytes may lie in one or two vectors after the move, so they are joined before
        // the comparison.
        got.insert(got.end(), iov[i].buf, iov[i].buf + iov[i].buf_len);
    }
    // Resizing moves storage, not stream offsets: the first unsent byte is still number 8.
    EXPECT_EQ(h.offset, 8u);
    EXPECT_EQ(got, (Bytes{9, 10, 11, 12}));

    // A stream made without storage gets its first on resize.
    make(0);
    EXPECT_EQ(append(4), 0u);
    EXPECT_EQ(kvrl_quic_sstream_resize(s_, 10), 1);
    kvrl_quic_sstream_set_secure(s_, 1);
    EXPECT_EQ(append(4), 4u);

    // Emptied and resized to 0 it holds no storage, as at creation, and
    // takes bytes again after the next resize.
    kvrl_quic_sstream_mark_sent(s_, 0, 3);
    kvrl_quic_sstream_mark_acked(s_, 0, 3);
    EXPECT_EQ(kvrl_quic_sstream_resize(s_, 0), 1);
    EXPECT_EQ(kvrl_quic_sstream_buffer_size(s_), 0u);
    EXPECT_EQ(s_->ring.data, nullptr);
    EXPECT_EQ(append(4), 0u);
    EXPECT_EQ(kvrl_quic_sstream_resize(s_, 8), 1);
    EXPECT_EQ(append(4), 4u);
    // Offsets carry on across the time without storage: 0..3 were acknowledged before it, so the
    // new bytes start at 4.
    EXPECT_EQ(next(0).offset, 4u);
}

// With secure clearing every released byte is zeroed, down to a single
// acknowledged first byte; bytes acknowledged out of order stay until the
// front is acknowledged, and bytes still held are untouched.
TEST_F(QuicSstream, SecureClearZeroesEveryReleasedByte) {
    make(16);
    kvrl_quic_sstream_set_secure(s_, 1);
    EXPECT_EQ(append(8, 's'), 8u);
    kvrl_quic_sstream_mark_sent(s_, 0, 7);
    // Reads the storage itself, since released bytes are no longer offered by any frame. The 8
    // bytes sit at the start of 16, so positions equal offsets.
    const auto held = [&] { return Bytes(s_->ring.data, s_->ring.data + 8); };
    ASSERT_EQ(kvrl_quic_sstream_mark_acked(s_, 0, 0), 1);
    EXPECT_EQ(held(), (Bytes{0, 's', 's', 's', 's', 's', 's', 's'}));
    ASSERT_EQ(kvrl_quic_sstream_mark_acked(s_, 4, 5), 1);
    EXPECT_EQ(held(), (Bytes{0, 's', 's', 's', 's', 's', 's', 's'}));
    // Closing the gap moves the front from 1 to 6, so 4..5, acknowledged earlier, are cleared
    // together with 1..3.
    ASSERT_EQ(kvrl_quic_sstream_mark_acked(s_, 1, 3), 1);
    EXPECT_EQ(held(), (Bytes{0, 0, 0, 0, 0, 0, 's', 's'}));
    EXPECT_EQ(kvrl_quic_sstream_buffer_used(s_), 2u);
}

TEST(QuicSstreamTrim, TrimIov) {
    unsigned char b[8] = {};
    KVRL_QTX_IOVEC iov[3] = {{b, 3}, {b, 4}, {b, 2}};
    // 5 bytes are 3 from the first vector and 2 of the 4 in the second. The third stays in the
    // array with length 0.
    kvrl_quic_sstream_trim_iov(5, iov, 3);
    EXPECT_EQ(iov[0].buf_len, 3u);
    EXPECT_EQ(iov[1].buf_len, 2u);
    EXPECT_EQ(iov[2].buf_len, 0u);
}

// Sends, losses and acknowledgements at random: every byte the stream
// offers is one appended, and once everything is acknowledged the receiver
// has each byte in order.
TEST_F(QuicSstream, RandomSendLossAndAckDeliversEveryByte) {
    constexpr unsigned kSeed = 0x55ea;
    std::printf("seed %u\n", kSeed);
    std::mt19937 rng(kSeed);
    for (int round = 0; round < 40; ++round) {
        make(64 + rng() % 512);
        kvrl_quic_sstream_set_secure(s_, round & 1);
        // At least 2000 bytes against at most 575 of storage, so the data cannot fit at once and
        // appends depend on acknowledgements freeing room.
        Bytes data(2000 + rng() % 4000);
        for (unsigned char &c : data) {
            c = static_cast<unsigned char>(rng());
        }
        Bytes got(data.size(), 0);
        std::vector<bool> have(data.size(), false);
        struct Flight {
            // end is the last byte, included. A FIN-only flight at 2000 has end 1999, so the test
            // end + 1 > start is false and no byte range is marked for it.
            uint64_t start, end;
            bool fin;
        };
        std::vector<Flight> flight;
        size_t fed = 0;
        bool fin_acked = false;
        // The step limit keeps a stream that stops making progress from looping forever; the
        // assertion after the loop tells that case from a finished one.
        for (int step = 0; step < 200000 && !(fin_acked && kvrl_quic_sstream_all_acked(s_)); ++step) {
            const unsigned what = rng() % 4;
            if (what == 0 && fed < data.size()) {
                size_t used;
                ASSERT_EQ(kvrl_quic_sstream_append(s_, data.data() + fed, 1 + rng() % (data.size() - fed), &used), 1);
                fed += used;
                if (fed == data.size()) {
                    kvrl_quic_sstream_set_fin(s_);
                }
            } else if (what == 1) {
                QUIC_FRAME_STREAM h{};
                KVRL_QTX_IOVEC iov[2];
                size_t n = 2;
                if (!kvrl_quic_sstream_next_frame(s_, rng() % 2, &h, iov, &n)) {
                    continue;
                }
                // The packetiser may send less than offered.
                uint64_t len = h.length == 0 ? 0 : 1 + rng() % h.length;
                kvrl_quic_sstream_trim_iov(size_t(len), iov, n);
                uint64_t off = h.offset;
                for (size_t i = 0; i < n; ++i) {
                    for (size_t k = 0; k < iov[i].buf_len; ++k, ++off) {
                        ASSERT_EQ(iov[i].buf[k], data[off]) << "offset " << off;
                    }
                }
                // The FIN goes out only with the whole offered run. If 60 of 100 bytes are sent,
                // it stays pending for a later frame.
                const bool fin = h.is_fin && len == h.length;
                if (len > 0) {
                    ASSERT_EQ(kvrl_quic_sstream_mark_sent(s_, h.offset, h.offset + len - 1), 1);
                }
                if (fin) {
                    ASSERT_EQ(kvrl_quic_sstream_mark_fin_sent(s_, h.offset + len), 1);
                }
                if (len > 0 || fin) {
                    flight.push_back({h.offset, h.offset + len - 1, fin});
                    // Filled on sending, even if the flight is lost later. The contents were
                    // compared above, so got records which offsets were sent.
                    for (uint64_t o = h.offset; o < h.offset + len; ++o) {
                        got[o] = data[o];
                        have[o] = true;
                    }
                }
            } else if (!flight.empty()) {
                // Reached by 2 and 3, and also by 0 once all data is fed. That 0 counts as a loss,
                // so from then on losses are drawn about twice as often as acknowledgements.
                const size_t i = rng() % flight.size();
                const Flight f = flight[i];
                flight.erase(flight.begin() + long(i));
                if (what == 2) {  // acknowledged
                    if (f.end + 1 > f.start) {
                        ASSERT_EQ(kvrl_quic_sstream_mark_acked(s_, f.start, f.end), 1);
                    }
                    if (f.fin) {
                        ASSERT_EQ(kvrl_quic_sstream_mark_fin_acked(s_), 1);
                        fin_acked = true;
                    }
                } else {  // lost
                    if (f.end + 1 > f.start) {
                        ASSERT_EQ(kvrl_quic_sstream_mark_lost(s_, f.start, f.end), 1);
                    }
                    if (f.fin) {
                        kvrl_quic_sstream_mark_fin_lost(s_);
                    }
                }
            }
        }
        ASSERT_TRUE(fin_acked && kvrl_quic_sstream_all_acked(s_)) << "round " << round;
        ASSERT_EQ(got, data) << "round " << round;
        EXPECT_EQ(kvrl_quic_sstream_buffer_used(s_), 0u);
    }
}

}  // namespace
