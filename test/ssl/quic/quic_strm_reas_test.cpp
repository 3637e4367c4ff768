// Stream frame reassembly: runs joined in any arrival order, duplicates and
// overlaps stored once, the read position and a held head respected, the
// final-size and gap errors raised on the channel with their exact codes,
// inline storage of small pieces, secure clearing, and a seeded run of
// overlapping, out-of-order frames checked against a plain byte model.
#include "ssl/quic/quic_strm_reas.h"

#include "test/support/opener.h"
#include "test/support/quic_real_channel.h"
#include "test/support/released_blocks.h"

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Byte i of every test stream.
unsigned char byte_at(uint64_t i) { return static_cast<unsigned char>(i * 31 + 7); }

// Gives each test a set bound to limits made for its own channel, plus a fake packet. put() feeds
// in ranges of one fixed stream, and peek_all() checks whatever comes out against that same
// stream, so content errors show up without a test spelling out any bytes.
class SframeSet : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        kvrl_test::OpenerTest::SetUp();
        // A fatal failure here skips the test body, but gtest still runs TearDown; that is why
        // limits_ and set_ have initialisers.
        ASSERT_NE(limits_ = kvrl_sframe_limits_create(ch_.get()), nullptr);
        // Fake packets carry no reference count: copy every frame.
        limits_->max_overhead = 0;
        pkt_.datagram_len = 1200;
        kvrl_sframe_set_init(&set_, limits_);
    }
    void TearDown() override {
        // The set goes before the limits it was initialised with.
        kvrl_sframe_set_destroy(&set_);
        kvrl_sframe_limits_free(limits_);
        kvrl_test::OpenerTest::TearDown();
    }
    // Inserts [s, e) of the test stream.
    int put(uint64_t s, uint64_t e, int fin = 0) {
        // A byte's value depends only on its stream offset, so overlapping frames agree: put(5,
        // 15) starts with byte_at(5) = 162, the value put(0, 10) has at index 5. The buffer dies
        // on return, so later peeks rely on the set having copied it.
        Bytes b(size_t(e - s));
        for (uint64_t i = s; i < e; ++i) {
            b[size_t(i - s)] = byte_at(i);
        }
        const SFRAME_RANGE r{s, e};
        return kvrl_sframe_set_insert(&set_, &r, &pkt_, b.data(), fin);
    }
    // Counts bytes that are contiguous from the read position, not all that is stored: with [0,
    // 10) and [20, 30) held it gives 10.
    uint64_t readable() {
        uint64_t n = 0;
        int fin = 0;
        EXPECT_EQ(kvrl_sframe_set_readable(&set_, &n, &fin), 1);
        return n;
    }
    // The call's result is not checked here; fin starts at 0, so a call that leaves it alone
    // counts as no FIN.
    int readable_fin() {
        uint64_t n = 0;
        int fin = 0;
        kvrl_sframe_set_readable(&set_, &n, &fin);
        return fin;
    }
    // Every readable byte through peek, checked against the stream.
    uint64_t peek_all() {
        // A null iterator starts the walk at the read position. Peeking consumes nothing, so this
        // can be called repeatedly between inserts and drops.
        void *it = nullptr;
        SFRAME_RANGE r;
        const unsigned char *d;
        int fin;
        // Each piece must start where the one before ended, so a gap or a doubled byte between
        // pieces fails even when the bytes themselves are right.
        uint64_t next = set_.read_offset;
        while (kvrl_sframe_set_peek(&set_, &it, &r, &d, &fin)) {
            EXPECT_EQ(r.start, next);
            for (uint64_t i = r.start; i < r.end; ++i) {
                EXPECT_EQ(d[i - r.start], byte_at(i)) << i;
            }
            next = r.end;
        }
        return next - set_.read_offset;
    }
    quic_test::RealChannel ch_;
    SFRAME_LIMITS *limits_ = nullptr;
    QUIC_RX_PACKET pkt_{};
    SFRAME_SET set_{};
};

// Joining merges runs, not frames: [10, 20) closes the gap, leaving one run that is still made of
// three stored frames.
TEST_F(SframeSet, OutOfOrderFramesJoinIntoOneRun) {
    EXPECT_EQ(put(0, 10), 1);
    EXPECT_EQ(readable(), 10u);
    EXPECT_EQ(put(20, 30), 1);
    EXPECT_EQ(readable(), 10u);
    EXPECT_EQ(kvrl_sframe_set_range_count(&set_), 2u);
    EXPECT_EQ(put(10, 20), 1);
    EXPECT_EQ(readable(), 30u);
    EXPECT_EQ(kvrl_sframe_set_range_count(&set_), 1u);
    EXPECT_EQ(kvrl_sframe_set_frame_count(&set_), 3u);
    EXPECT_EQ(peek_all(), 30u);
}

// A walk through the readable run goes on into the frames a join has just
// added behind the one it last returned.
TEST_F(SframeSet, PeekContinuesIntoAJoinedRun) {
    ASSERT_EQ(put(0, 10), 1);
    ASSERT_EQ(put(20, 30), 1);
    void *it = nullptr;
    SFRAME_RANGE r;
    const unsigned char *d;
    int fin;
    ASSERT_EQ(kvrl_sframe_set_peek(&set_, &it, &r, &d, &fin), 1);
    EXPECT_EQ(r.end, 10u);
    ASSERT_EQ(put(10, 20), 1);
    for (const uint64_t end : {20, 30}) {
        ASSERT_EQ(kvrl_sframe_set_peek(&set_, &it, &r, &d, &fin), 1) << end;
        EXPECT_EQ(r.start, end - 10);
        EXPECT_EQ(r.end, end);
        EXPECT_EQ(d[0], byte_at(end - 10));
    }
    // Past the last piece peek returns 0, yet still sets the range start to the end of the
    // readable data and puts the iterator back to null.
    EXPECT_EQ(kvrl_sframe_set_peek(&set_, &it, &r, &d, &fin), 0);
    EXPECT_EQ(r.start, 30u);
    EXPECT_EQ(it, nullptr);
}

// (frames already there, new frame, frames and runs after, readable after)
struct OverlapCase {
    const char *name;
    std::vector<std::pair<uint64_t, uint64_t>> before;
    std::pair<uint64_t, uint64_t> frame;
    uint32_t frames, runs;
    // Counted from offset 0, so it is 0 whenever the first run starts later, however much is
    // stored.
    uint64_t readable;
};

TEST_F(SframeSet, OverlapsAndDuplicatesAreStoredOnce) {
    // Bridging, for example: [15, 35) against [0, 20) and [30, 40) adds only 20 to 30 as a third
    // frame, and one run of 40 bytes results. A frame that covers whole stored frames replaces
    // them instead: [5, 45) leaves one frame, with nothing readable because 0 to 5 is missing.
    const OverlapCase cases[] = {
        {"tail overlap keeps only the new end", {{0, 10}}, {5, 15}, 2, 1, 15},
        {"exact duplicate stores nothing", {{0, 10}}, {0, 10}, 1, 1, 10},
        {"inside an existing run", {{0, 20}}, {3, 17}, 1, 1, 20},
        {"head overlap before a run", {{10, 30}}, {0, 15}, 2, 1, 30},
        {"covering two runs and the gap", {{10, 20}, {30, 40}}, {5, 45}, 1, 1, 0},
        {"bridging two runs", {{0, 20}, {30, 40}}, {15, 35}, 3, 1, 40},
        {"covering one run of three", {{0, 10}, {20, 30}, {40, 50}}, {15, 35}, 3, 3, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty set; the limits are kept.
        kvrl_sframe_set_destroy(&set_);
        kvrl_sframe_set_init(&set_, limits_);
        for (const auto &f : c.before) {
            ASSERT_EQ(put(f.first, f.second), 1);
        }
        EXPECT_EQ(put(c.frame.first, c.frame.second), 1);
        EXPECT_EQ(kvrl_sframe_set_frame_count(&set_), c.frames);
        EXPECT_EQ(kvrl_sframe_set_range_count(&set_), c.runs);
        EXPECT_EQ(readable(), c.readable);
        EXPECT_EQ(peek_all(), c.readable);
    }
    EXPECT_EQ(ch_.raised(), 0);
}

TEST_F(SframeSet, ReadPositionTrimsOldData) {
    ASSERT_EQ(put(0, 100), 1);
    // The argument is an absolute stream offset, not a byte count.
    ASSERT_EQ(kvrl_sframe_set_drop(&set_, 100), 1);
    EXPECT_EQ(set_.read_offset, 100u);
    EXPECT_EQ(kvrl_sframe_set_frame_count(&set_), 0u);
    // Data wholly behind the read position is accepted, since a late retransmission is no error,
    // but nothing is stored.
    EXPECT_EQ(put(50, 90), 1);
    EXPECT_EQ(kvrl_sframe_set_frame_count(&set_), 0u);
    // Only 100 to 120 is kept; the part from 50 to 100 was already read.
    EXPECT_EQ(put(50, 120), 1);
    EXPECT_EQ(readable(), 20u);
    EXPECT_EQ(peek_all(), 20u);
}

TEST_F(SframeSet, TheRunAfterTheLimitIsRefused) {
    // Ranges [1, 5), [11, 15) and so on never touch, so each one uses up a run until the limit is
    // reached exactly.
    for (uint64_t i = 0; i < SFRAME_DEFAULT_MAX_RANGES; ++i) {
        ASSERT_EQ(put(10 * i + 1, 10 * i + 5), 1) << i;
    }
    EXPECT_EQ(ch_.raised(), 0);
    // Extending an existing run is still accepted.
    EXPECT_EQ(put(5, 7), 1);
    EXPECT_EQ(kvrl_sframe_set_range_count(&set_), SFRAME_DEFAULT_MAX_RANGES);
    const uint32_t frames = kvrl_sframe_set_frame_count(&set_);
    // Refused with FIN: the final size stays unknown.
    EXPECT_EQ(put(100000, 100001, 1), 0);
    EXPECT_EQ(kvrl_sframe_set_frame_count(&set_), frames);
    EXPECT_EQ(set_.have_final_size, 0u);
    EXPECT_EQ(ch_.raised(), 1);
    EXPECT_EQ(ch_.error_code(), 0x03u);
    // The type is 0x08 here although the refused frame carried FIN; the final-size errors below
    // report 0x09 for such frames.
    EXPECT_EQ(ch_.frame_type(), 0x08u);
    EXPECT_EQ(ch_.reason(), "too many gaps in stream data");
    EXPECT_EQ(ch_.src_func(), "is_range_limit_exceeded");
    EXPECT_EQ(ch_.src_file(), "ssl/quic/quic_strm_reas");
}

struct FinalSizeCase {
    const char *name;
    std::vector<std::tuple<uint64_t, uint64_t, int>> before;  // accepted
    std::tuple<uint64_t, uint64_t, int> frame;
    // The type the error must name: 0x09 when the offending frame carries FIN (STREAM with its FIN
    // bit), 0x08 when it does not. No STREAM frame has type 0, which leaves 0 free to mean
    // success.
    uint64_t frame_type;  // 0: accepted
};

TEST_F(SframeSet, FinalSizeErrorsWhereTheyBelong) {
    // With [0, 60) received, a FIN at 50 contradicts data already held. With the size fixed at 50,
    // [45, 51) runs one byte over, and a FIN at 40 or 60 names a different size. A FIN that
    // repeats 50 is accepted.
    const FinalSizeCase cases[] = {
        {"first FIN below data received", {{0, 60, 0}}, {40, 50, 1}, 0x09},
        {"data beyond the final size", {{0, 50, 1}}, {45, 51, 0}, 0x08},
        {"a second, smaller FIN", {{0, 50, 1}}, {30, 40, 1}, 0x09},
        {"a second, larger FIN", {{0, 50, 1}}, {30, 60, 1}, 0x09},
        {"FIN beyond a gap", {{0, 10, 0}, {20, 30, 0}}, {30, 40, 1}, 0},
        {"repeated FIN", {{0, 50, 1}}, {40, 50, 1}, 0},
        {"data up to the final size", {{40, 50, 1}}, {0, 50, 0}, 0},
        {"empty FIN at the end", {{0, 50, 0}}, {50, 50, 1}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kvrl_sframe_set_destroy(&set_);
        kvrl_sframe_set_init(&set_, limits_);
        // The raised count must start at zero for each case, and the limits keep a channel pointer
        // of their own, so it is set again after the reset.
        ch_.reset();
        limits_->channel = ch_.get();
        for (const auto &[s, e, fin] : c.before) {
            ASSERT_EQ(put(s, e, fin), 1);
        }
        const auto &[s, e, fin] = c.frame;
        // Taken before the insert to show that a refused frame leaves both the stored frames and
        // the final size as they were.
        const uint32_t frames = kvrl_sframe_set_frame_count(&set_);
        const uint64_t final_size = set_.final_size;
        EXPECT_EQ(put(s, e, fin), c.frame_type == 0 ? 1 : 0);
        if (c.frame_type != 0) {
            EXPECT_EQ(ch_.raised(), 1);
            EXPECT_EQ(ch_.error_code(), 0x06u);
            EXPECT_EQ(ch_.frame_type(), c.frame_type);
            EXPECT_EQ(ch_.reason(), "stream final size error");
            EXPECT_EQ(ch_.src_func(), "kvrl_sframe_set_insert");
            EXPECT_EQ(kvrl_sframe_set_frame_count(&set_), frames);
            EXPECT_EQ(set_.final_size, final_size);
        } else {
            EXPECT_EQ(ch_.raised(), 0);
        }
    }
}

TEST_F(SframeSet, EmptyFinRecordsTheSizeAndPeekReportsIt) {
    ASSERT_EQ(put(0, 10), 1);
    EXPECT_EQ(readable_fin(), 0);
    // An empty FIN stores no frame but fixes the final size at 10.
    ASSERT_EQ(put(10, 10, 1), 1);
    EXPECT_EQ(kvrl_sframe_set_frame_count(&set_), 1u);
    EXPECT_EQ(readable_fin(), 1);
    void *it = nullptr;
    SFRAME_RANGE r;
    const unsigned char *d;
    int fin = 0;
    ASSERT_EQ(kvrl_sframe_set_peek(&set_, &it, &r, &d, &fin), 1);
    EXPECT_EQ(fin, 1);
    // The end of the walk still reports position and FIN, with null data, so a reader learns of
    // the stream's end even when no bytes are left. The same holds below after everything has been
    // dropped.
    EXPECT_EQ(kvrl_sframe_set_peek(&set_, &it, &r, &d, &fin), 0);
    EXPECT_EQ(r.start, 10u);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(fin, 1);
    ASSERT_EQ(kvrl_sframe_set_drop(&set_, 10), 1);
    it = nullptr;
    EXPECT_EQ(kvrl_sframe_set_peek(&set_, &it, &r, &d, &fin), 0);
    EXPECT_EQ(fin, 1);
    EXPECT_EQ(readable_fin(), 1);
}

TEST_F(SframeSet, SmallPiecesFillOneInlineFrame) {
    // Eight single bytes share one frame; the ninth, below, needs a second.
    for (uint64_t i = 0; i < 8; ++i) {
        ASSERT_EQ(put(i, i + 1), 1);
        EXPECT_EQ(kvrl_sframe_set_frame_count(&set_), 1u) << i;
    }
    ASSERT_EQ(put(8, 9), 1);
    EXPECT_EQ(kvrl_sframe_set_frame_count(&set_), 2u);
    // Small pieces in front of an inline frame join it too.
    ASSERT_EQ(put(20, 23), 1);
    // These three bytes go in front of [20, 23), making one frame of six: the third, after [0, 8)
    // and [8, 9).
    ASSERT_EQ(put(17, 20), 1);
    EXPECT_EQ(kvrl_sframe_set_frame_count(&set_), 3u);
    // A few bytes around a lone inline frame replace it.
    ASSERT_EQ(put(30, 32), 1);
    // [29, 34) covers [30, 32) on both sides, and its five bytes still take a single frame, the
    // fourth. The runs are now [0, 9), [17, 23) and [29, 34).
    ASSERT_EQ(put(29, 34), 1);
    EXPECT_EQ(kvrl_sframe_set_frame_count(&set_), 4u);
    EXPECT_EQ(kvrl_sframe_set_range_count(&set_), 3u);
    // Fills both remaining gaps at once while overlapping the middle run.
    ASSERT_EQ(put(9, 29), 1);
    EXPECT_EQ(kvrl_sframe_set_range_count(&set_), 1u);
    EXPECT_EQ(peek_all(), 34u);
}

TEST_F(SframeSet, DropInsideAnInlineFrameAndWhileLocked) {
    ASSERT_EQ(put(0, 6), 1);
    ASSERT_EQ(put(6, 30), 1);
    // Stops inside the first frame, whose last two bytes must stay readable: 30 - 4 = 26.
    ASSERT_EQ(kvrl_sframe_set_drop(&set_, 4), 1);
    EXPECT_EQ(readable(), 26u);
    EXPECT_EQ(peek_all(), 26u);
    // Outside the lowest run, or backwards.
    EXPECT_EQ(kvrl_sframe_set_drop(&set_, 31), 0);
    EXPECT_EQ(kvrl_sframe_set_drop(&set_, 3), 0);
    const SFRAME_RANGE head{4, 6};
    // The range starts at the read position and ends with the first frame. While it is held, a
    // second lock and any drop are refused.
    ASSERT_EQ(kvrl_sframe_set_lock_head(&set_, &head), 1);
    EXPECT_EQ(kvrl_sframe_set_lock_head(&set_, &head), 0);
    EXPECT_EQ(kvrl_sframe_set_drop(&set_, 6), 0);
    EXPECT_EQ(set_.read_offset, 4u);
    // New data over the held bytes does not replace them.
    const unsigned char *held = nullptr;
    void *it = nullptr;
    SFRAME_RANGE r;
    int fin;
    ASSERT_EQ(kvrl_sframe_set_peek(&set_, &it, &r, &held, &fin), 1);
    // A frame covering stored ones normally replaces them, which would leave the held pointer
    // dangling. Here the head stays in place, and the bytes from 30 to 40 are still taken in.
    ASSERT_EQ(put(0, 40), 1);
    const unsigned char *again = nullptr;
    it = nullptr;
    ASSERT_EQ(kvrl_sframe_set_peek(&set_, &it, &r, &again, &fin), 1);
    EXPECT_EQ(again, held);
    kvrl_sframe_set_unlock_head(&set_);
    EXPECT_EQ(kvrl_sframe_set_drop(&set_, 6), 1);
    EXPECT_EQ(peek_all(), 34u);
    // With the read position at 6, the first range starts too early and the second is empty.
    const SFRAME_RANGE bad[] = {{5, 8}, {6, 6}};
    for (const auto &b : bad) {
        EXPECT_EQ(kvrl_sframe_set_lock_head(&set_, &b), 0);
    }
}

TEST_F(SframeSet, SecureClearZeroesCopiedSkippedAndDuplicateBytes) {
    set_.secure_clear = 1;
    // Does the work of put() but returns the caller's buffer, to show what the insert left in it.
    const auto frame = [&](uint64_t s, uint64_t e) {
        Bytes b(size_t(e - s));
        for (uint64_t i = s; i < e; ++i) {
            b[size_t(i - s)] = byte_at(i);
        }
        const SFRAME_RANGE r{s, e};
        EXPECT_EQ(kvrl_sframe_set_insert(&set_, &r, &pkt_, b.data(), 0), 1);
        return b;
    };
    const Bytes zero20(20, 0);
    EXPECT_EQ(frame(0, 20), zero20);  // copied
    EXPECT_EQ(frame(5, 25), zero20);  // partly a duplicate
    EXPECT_EQ(frame(0, 20), zero20);  // all a duplicate
    ASSERT_EQ(kvrl_sframe_set_drop(&set_, 25), 1);
    EXPECT_EQ(frame(5, 25), zero20);   // already read
    EXPECT_EQ(frame(15, 35), zero20);  // partly read
    // Of [15, 35), only the bytes from 25 on were unread.
    EXPECT_EQ(peek_all(), 10u);
}

// A copied frame that was read in part still holds its unread bytes at
// the end of its buffer: with secure clearing they are wiped before the
// buffer goes back, whether the set is destroyed or the rest is dropped.
TEST(SframeSetWipe, PartlyReadCopiedFramesLeaveNothingBehind) {
    kvrl_test::Opener o(false);
    o.run([&] {
        // Installed before the limits and the set exist, so their blocks go through the recording
        // hooks. The vectors and the string here use the standard allocator instead.
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        Bytes stream(40);
        for (size_t i = 0; i < stream.size(); ++i) {
            stream[i] = byte_at(i);
        }
        // Bytes 30 to 40 are still unread after the drop to 10, so finding them in a released
        // block means it was not wiped.
        const std::string tail(reinterpret_cast<const char *>(stream.data()) + 30, 10);
        for (const bool destroy : {true, false}) {
            SCOPED_TRACE(destroy ? "destroyed" : "dropped");
            SFRAME_LIMITS *limits = kvrl_sframe_limits_create(nullptr);
            ASSERT_NE(limits, nullptr);
            limits->max_overhead = 0;  // copy
            QUIC_RX_PACKET pkt{};
            pkt.datagram_len = 1200;
            SFRAME_SET set;
            kvrl_sframe_set_init(&set, limits);
            set.secure_clear = 1;
            // A fresh copy each round, because secure clearing zeroes the buffer passed in.
            Bytes data = stream;
            const SFRAME_RANGE r{0, 40};
            ASSERT_EQ(kvrl_sframe_set_insert(&set, &r, &pkt, data.data(), 0), 1);
            ASSERT_EQ(kvrl_sframe_set_drop(&set, 10), 1);
            // Only blocks released from here on count.
            kvrl_test::g_released.clear();
            // Dropping to 40 releases the frame by reading it out; otherwise the destroy below
            // meets it with 30 bytes unread.
            if (!destroy) {
                ASSERT_EQ(kvrl_sframe_set_drop(&set, 40), 1);
            }
            kvrl_sframe_set_destroy(&set);
            EXPECT_FALSE(kvrl_test::released_holds(tail));
            kvrl_sframe_limits_free(limits);
        }
    });
}

// Frames of a random stream arriving out of order, overlapping and
// repeated, with reads at random points: every byte comes out once, in
// order, and the stored runs always match a bitmap of what arrived.
TEST_F(SframeSet, RandomArrivalsRebuildTheStream) {
    // Fixed seeds make a failure repeatable: the standard defines the output of mt19937 exactly.
    for (const unsigned seed : {1234u, 99u}) {
        std::mt19937 rng(seed);
        for (int round = 0; round < 6; ++round) {
            kvrl_sframe_set_destroy(&set_);
            kvrl_sframe_set_init(&set_, limits_);
            const uint64_t size = 1 + rng() % 2000;
            std::vector<bool> have(size_t(size), false);
            uint64_t read = 0;
            int guard = 0;
            while (read < size && ++guard < 100000) {
                const uint64_t s = rng() % size;
                // About a quarter of the frames have 0 to 5 bytes, to exercise the inline storage;
                // the others have up to 199.
                const uint64_t len = rng() % 4 == 0 ? rng() % 6 : rng() % 200;
                const uint64_t e = s + len > size ? size : s + len;
                // FIN is set only on frames that end at the true size, so no final-size error can
                // arise.
                ASSERT_EQ(put(s, e, e == size && rng() % 2), 1);
                for (uint64_t i = s; i < e; ++i) {
                    have[size_t(i)] = true;
                }
                uint64_t runs = 0;
                for (uint64_t i = read; i < size; ++i) {
                    // A run starts at a byte that is present after a missing one, or at the read
                    // position itself: bytes before that have left the set, though the bitmap
                    // still marks them.
                    if (have[size_t(i)] && (i == read || !have[size_t(i - 1)])) {
                        ++runs;
                    }
                }
                ASSERT_EQ(kvrl_sframe_set_range_count(&set_), runs);
                uint64_t expect = 0;
                while (read + expect < size && have[size_t(read + expect)]) {
                    ++expect;
                }
                ASSERT_EQ(readable(), expect);
                // A zero expect must be ruled out, as it is the divisor below.
                if (rng() % 3 == 0 && expect != 0) {
                    ASSERT_EQ(peek_all(), expect);
                    // Lies between read + 1 and read + expect, so each drop makes progress and
                    // stays within the readable bytes.
                    const uint64_t to = read + 1 + rng() % expect;
                    ASSERT_EQ(kvrl_sframe_set_drop(&set_, to), 1);
                    read = to;
                }
            }
            // Also catches a loop that ended on the guard with part of the stream still missing.
            ASSERT_EQ(read + readable(), size);
            EXPECT_EQ(ch_.raised(), 0);
        }
    }
}

}  // namespace
