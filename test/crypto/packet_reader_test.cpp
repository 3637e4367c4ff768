// The packet reader (KVRL_PKT_READER and its C++ face kvrl::PacketReader)
// and the borrowing writer view kvrl::PacketWriterRef.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/buffer.h>

#include "internal/endian.h"
#include "internal/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl_test::from_hex;
using kvrl_test::to_hex;

void expect_unchanged(const kvrl::PacketReader &r, const kvrl::PacketReader &before) {
    EXPECT_EQ(before.data(), r.data());
    EXPECT_EQ(before.remaining(), r.remaining());
}

// Every width from 1 to 8, through get_be and the typed getters, and every
// truncation of each: a short read fails and moves nothing.
TEST(PacketReader, IntegersOfEveryWidthAndTheirTruncations) {
    const std::vector<uint8_t> in = from_hex("8102030405060708ff");
    const uint64_t want[] = {
        0, 0x81, 0x8102, 0x810203, 0x81020304, 0x8102030405, 0x810203040506, 0x81020304050607, 0x8102030405060708};
    for (size_t width = 1; width <= 8; ++width) {
        SCOPED_TRACE(width);
        kvrl::PacketReader r(in.data(), in.size());
        uint64_t v = 0;
        ASSERT_TRUE(r.peek_be(v, width));
        EXPECT_EQ(want[width], v);
        EXPECT_EQ(in.size(), r.remaining());
        v = 0;
        ASSERT_TRUE(r.get_be(v, width));
        EXPECT_EQ(want[width], v);
        EXPECT_EQ(in.size() - width, r.remaining());
        EXPECT_EQ(width, r.consumed());
        for (size_t cut = 0; cut < width; ++cut) {
            kvrl::PacketReader shorter(in.data(), cut);
            const kvrl::PacketReader before = shorter;
            v = 7;
            EXPECT_FALSE(shorter.get_be(v, width)) << cut;
            EXPECT_EQ(7u, v);
            expect_unchanged(shorter, before);
        }
    }
    // The typed forms take the same bytes.
    kvrl::PacketReader r(in.data(), in.size());
    uint8_t b = 0;
    uint16_t s = 0;
    uint32_t t = 0, u = 0;
    ASSERT_TRUE(r.get_u8(b) && r.get_u16(s) && r.get_u24(t));
    EXPECT_EQ(0x81, b);
    EXPECT_EQ(0x0203, s);
    EXPECT_EQ(0x040506u, t);
    EXPECT_FALSE(r.get_u32(u));  // three bytes left
    ASSERT_TRUE(r.get_u24(t));
    EXPECT_EQ(0x0708ffu, t);
    uint64_t q = 0;
    kvrl::PacketReader r8(in.data(), in.size());
    ASSERT_TRUE(r8.get_u64(q));
    EXPECT_EQ(want[8], q);
    // Widths outside 1..8 are refused whatever remains.
    for (size_t width : {size_t(0), size_t(9)}) {
        kvrl::PacketReader z(in.data(), in.size());
        EXPECT_FALSE(z.get_be(q, width)) << width;
        EXPECT_EQ(in.size(), z.remaining());
    }
}

// QUIC variable-length integers at the edges of each length, the RFC 9000
// appendix A.1 examples, and longer forms than needed (which RFC 9000
// section 16 lets a sender use).  Every truncation fails and moves
// nothing.
TEST(PacketReader, QuicIntegersAtEveryBoundary) {
    struct Case {
        const char *hex;
        uint64_t value;
        bool shortest;
    };
    const Case cases[] = {
        {"00", 0, true},
        {"3f", 63, true},
        {"4040", 64, true},
        {"7fff", 16383, true},
        {"80004000", 16384, true},
        {"bfffffff", (uint64_t(1) << 30) - 1, true},
        {"c000000040000000", uint64_t(1) << 30, true},
        {"ffffffffffffffff", (uint64_t(1) << 62) - 1, true},
        {"25", 37, true},
        {"7bbd", 15293, true},
        {"9d7f3e7d", 494878333, true},
        {"c2197c5eff14e88c", 151288809941952652, true},
        {"4025", 37, false},
        {"8000003f", 63, false},
        {"c000000000003fff", 16383, false},
        {"4000", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<uint8_t> in = from_hex(c.hex);
        in.push_back(0xEE);  // a byte after it stays unread
        kvrl::PacketReader r(in.data(), in.size());
        uint64_t v = 0;
        ASSERT_TRUE(r.peek_varint(v));
        EXPECT_EQ(c.value, v);
        EXPECT_EQ(in.size(), r.remaining());
        ASSERT_TRUE(r.get_varint(v));
        EXPECT_EQ(c.value, v);
        EXPECT_EQ(1u, r.remaining());
        // The writer's encoding is the shortest, and the reader takes it.
        uint8_t enc[8];
        const size_t n = kvrl_quic_varint_encode(enc, c.value);
        EXPECT_EQ(c.shortest, n == in.size() - 1);
        for (size_t cut = 0; cut + 1 < in.size(); ++cut) {
            kvrl::PacketReader shorter(in.data(), cut);
            const kvrl::PacketReader before = shorter;
            v = 9;
            EXPECT_FALSE(shorter.get_varint(v)) << cut;
            EXPECT_EQ(9u, v);
            expect_unchanged(shorter, before);
        }
        // The C face agrees.
        KVRL_PKT_READER raw;
        ASSERT_EQ(1, kvrl_pkt_reader_init(&raw, in.data(), in.size()));
        ASSERT_EQ(1, kvrl_pkt_reader_get_quic_varint(&raw, &v));
        EXPECT_EQ(c.value, v);
        EXPECT_EQ(1u, kvrl_pkt_reader_remaining(&raw));
    }
}

// Prefixed sub-readers of 1, 2 and 3 length bytes and of a QUIC length:
// the child holds exactly the announced bytes, the parent steps past them,
// and a length running past the end (or a prefix cut short) takes
// nothing.
TEST(PacketReader, PrefixedSubReaders) {
    struct Case {
        size_t lenbytes;  // 0: a QUIC length
        const char *hex;
        const char *child;  // null: the read fails
        size_t left;
    };
    const Case cases[] = {
        {1, "03aabbcc", "aabbcc", 0},  {1, "00aa", "", 1},        {1, "04aabbcc", nullptr, 0},
        {2, "0002aabbcc", "aabb", 1},  {2, "0100aa", nullptr, 0}, {3, "000001ff", "ff", 0},
        {3, "010000", nullptr, 0},     {0, "02aabb", "aabb", 0},  {0, "4003aabbcc", "aabbcc", 0},
        {0, "4004aabbcc", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        const std::vector<uint8_t> in = from_hex(c.hex);
        kvrl::PacketReader r(in.data(), in.size()), child;
        const kvrl::PacketReader before = r;
        const bool ok = c.lenbytes == 0 ? r.get_varint_prefixed(child) : r.get_prefixed(c.lenbytes, child);
        ASSERT_EQ(c.child != nullptr, ok);
        if (!ok) {
            expect_unchanged(r, before);
            continue;
        }
        EXPECT_EQ(c.child, to_hex(child.data(), child.remaining()));
        EXPECT_EQ(c.left, r.remaining());
        EXPECT_EQ(child.data() + child.remaining(), r.data());
        // Every truncation of a block that was read fails.
        for (size_t cut = 0; cut < in.size() - c.left; ++cut) {
            kvrl::PacketReader shorter(in.data(), cut), sub;
            const kvrl::PacketReader b2 = shorter;
            EXPECT_FALSE(c.lenbytes == 0 ? shorter.get_varint_prefixed(sub) : shorter.get_prefixed(c.lenbytes, sub))
                << cut;
            expect_unchanged(shorter, b2);
        }
        // The C face takes the same bytes.
        if (c.lenbytes != 0) {
            KVRL_PKT_READER raw, sub;
            ASSERT_EQ(1, kvrl_pkt_reader_init(&raw, in.data(), in.size()));
            ASSERT_EQ(1, kvrl_pkt_reader_get_prefixed(&raw, &sub, c.lenbytes));
            EXPECT_EQ(child.data(), kvrl_pkt_reader_data(&sub));
            EXPECT_EQ(c.left, kvrl_pkt_reader_remaining(&raw));
        }
    }
    // Prefix widths other than 1 to 3 are refused.
    const uint8_t four[] = {0, 0, 0, 0};
    for (size_t lenbytes : {size_t(0), size_t(4)}) {
        kvrl::PacketReader r(four, sizeof four), child;
        EXPECT_FALSE(r.get_prefixed(lenbytes, child)) << lenbytes;
        EXPECT_EQ(sizeof four, r.remaining());
    }
}

// A prefixed block that must be all that remains: bytes after it fail the
// read, in both faces, and leave the reader where it was.  The same holds
// for a child whose parser stops early: the caller sees it is not empty.
TEST(PacketReader, SubReaderThatDoesNotEndEmpty) {
    const std::vector<uint8_t> exact = from_hex("0003010203");
    const std::vector<uint8_t> trailing = from_hex("000301020304");
    kvrl::PacketReader r(exact.data(), exact.size()), child;
    ASSERT_TRUE(r.whole_prefixed(2, child));
    EXPECT_TRUE(r.empty());
    uint16_t first = 0;
    ASSERT_TRUE(child.get_u16(first));
    EXPECT_EQ(0x0102, first);
    EXPECT_FALSE(child.empty());  // one byte the parser did not take

    kvrl::PacketReader t(trailing.data(), trailing.size());
    const kvrl::PacketReader before = t;
    EXPECT_FALSE(t.whole_prefixed(2, child));
    expect_unchanged(t, before);

    KVRL_PKT_READER raw, sub{};
    ASSERT_EQ(1, kvrl_pkt_reader_init(&raw, trailing.data(), trailing.size()));
    EXPECT_EQ(0, kvrl_pkt_reader_as_prefixed(&raw, &sub, 2));
    EXPECT_EQ(trailing.size(), kvrl_pkt_reader_remaining(&raw));
    ASSERT_EQ(1, kvrl_pkt_reader_init(&raw, exact.data(), exact.size()));
    ASSERT_EQ(1, kvrl_pkt_reader_as_prefixed(&raw, &sub, 2));
    EXPECT_EQ(3u, kvrl_pkt_reader_remaining(&sub));
    EXPECT_EQ(0u, kvrl_pkt_reader_remaining(&raw));
}

// Peeks read without moving; copies fill the destination only when the
// bytes are all there; copy_all takes the rest without advancing and
// refuses a destination too small; skip and take move exactly.
TEST(PacketReader, PeekCopySkipAndTake) {
    const std::vector<uint8_t> in = from_hex("0a0b0c0d0e");
    KVRL_PKT_READER raw;
    ASSERT_EQ(1, kvrl_pkt_reader_init(&raw, in.data(), in.size()));
    uint64_t v = 0;
    ASSERT_EQ(1, kvrl_pkt_reader_peek_uint(&raw, 2, &v));
    EXPECT_EQ(0x0a0bu, v);
    EXPECT_EQ(5u, kvrl_pkt_reader_remaining(&raw));
    uint8_t out[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(0, kvrl_pkt_reader_copy_bytes(&raw, out, 6));
    EXPECT_EQ(0x55, out[0]);
    EXPECT_EQ(5u, kvrl_pkt_reader_remaining(&raw));
    ASSERT_EQ(1, kvrl_pkt_reader_peek_copy_bytes(&raw, out, 2));
    EXPECT_EQ(5u, kvrl_pkt_reader_remaining(&raw));
    ASSERT_EQ(1, kvrl_pkt_reader_copy_bytes(&raw, out, 2));
    EXPECT_EQ("0a0b", to_hex(out, 2));
    EXPECT_EQ(3u, kvrl_pkt_reader_remaining(&raw));

    size_t len = 99;
    EXPECT_EQ(0, kvrl_pkt_reader_copy_all(&raw, out, 2, &len));
    EXPECT_EQ(99u, len);
    ASSERT_EQ(1, kvrl_pkt_reader_copy_all(&raw, out, sizeof out, &len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ("0c0d0e", to_hex(out, 3));
    EXPECT_EQ(3u, kvrl_pkt_reader_remaining(&raw));

    const unsigned char *p = nullptr;
    EXPECT_EQ(0, kvrl_pkt_reader_get_bytes(&raw, &p, 4));
    EXPECT_EQ(nullptr, p);
    ASSERT_EQ(1, kvrl_pkt_reader_peek_bytes(&raw, &p, 3));
    EXPECT_EQ(in.data() + 2, p);
    EXPECT_EQ(0, kvrl_pkt_reader_forward(&raw, 4));
    ASSERT_EQ(1, kvrl_pkt_reader_forward(&raw, 1));
    ASSERT_EQ(1, kvrl_pkt_reader_get_bytes(&raw, &p, 2));
    EXPECT_EQ(in.data() + 3, p);
    EXPECT_EQ(0u, kvrl_pkt_reader_remaining(&raw));
    EXPECT_EQ(0, kvrl_pkt_reader_get_uint(&raw, 1, &v));
    // The C++ face remembers where it began.
    kvrl::PacketReader r(raw);
    EXPECT_EQ(in.size(), r.consumed());
    EXPECT_EQ(in.data(), raw.msg_start);

    // No reader over a null range with a length.
    EXPECT_EQ(0, kvrl_pkt_reader_init(&raw, nullptr, 1));
    ASSERT_EQ(1, kvrl_pkt_reader_init(&raw, nullptr, 0));
    EXPECT_EQ(0u, kvrl_pkt_reader_remaining(&raw));
}

// Fixed-layout headers read their 24-bit lengths with the endian loads,
// other parsers with the reader: both must give the same value for every
// byte pattern, and the store must write what the writer writes.
class HeaderFieldTest : public kvrl_test::OpenerTest {};

TEST_F(HeaderFieldTest, TwentyFourBitFieldsAgreeWithTheReaderAndWriter) {
    for (const uint32_t v :
         {0x000000u, 0x000001u, 0x0000FFu, 0x000100u, 0x00FFFFu, 0x010000u, 0x123456u, 0x80FF01u, 0xFFFFFFu}) {
        SCOPED_TRACE(v);
        uint8_t stored[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        kvrl::store_be24(stored, v | 0x5A000000u);  // bits above 24 are dropped
        EXPECT_EQ(0xAA, stored[3]);
        kvrl::PacketReader r(stored, 3);
        uint32_t got = 0;
        ASSERT_TRUE(r.get_u24(got));
        EXPECT_EQ(v, got);
        EXPECT_EQ(v, kvrl::load_be24(stored));

        uint8_t written[3] = {};
        KVRL_PKT_WRITER pkt;
        ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&pkt, written, sizeof written, 0));
        ASSERT_EQ(1, kvrl_pkt_writer_put_uint(&pkt, v, 3));
        ASSERT_EQ(1, kvrl_pkt_writer_finish(&pkt));
        EXPECT_EQ(to_hex(written, 3), to_hex(stored, 3));
    }
}

// The borrowing writer view: the guards back-patch lengths into a writer
// its owner started and finishes, the view's first failure sticks, and a
// view of nothing refuses everything.
class PacketWriterRefTest : public kvrl_test::OpenerTest {};

// The in-place and split forms: room reserved, filled by a producer and
// claimed at the same place; a header whose length leaves its last bytes
// out; a sub-packet one function opens and another closes; the open
// prefixes written early so the bytes so far can be read back; and, as for
// every write, nothing after the first failure.
TEST_F(PacketWriterRefTest, RoomClaimedInPlaceAndSubPacketsClosedElsewhere) {
    std::vector<uint8_t> out(64, 0);
    KVRL_PKT_WRITER pkt;
    ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&pkt, out.data(), out.size(), 0));
    const std::string whole =
        "16"
        "00000b"
        "0000"
        "616263"
        "00026465"
        "0166"
        "0199";
    {
        kvrl::PacketWriterRef w(&pkt);
        w.put_u8(0x16);
        auto header = w.prefixed_after(3, 2);
        uint8_t *room = nullptr;
        uint8_t *claimed = nullptr;
        ASSERT_TRUE(w.reserve(8, &room));
        std::memcpy(room, "abc", 3);
        ASSERT_TRUE(w.claim(3, &claimed));
        EXPECT_EQ(room, claimed);
        ASSERT_TRUE(w.reserve_prefixed(8, &room, 2));
        std::memcpy(room, "de", 2);
        ASSERT_TRUE(w.claim_prefixed(2, &claimed, 2));
        EXPECT_EQ(room, claimed);
        const uint8_t f = 'f';
        ASSERT_TRUE(w.put_prefixed({&f, 1}, 1));
        ASSERT_TRUE(w.begin_prefixed(1));
        w.put_u8(0x99);
        ASSERT_TRUE(w.fill_lengths());
        EXPECT_EQ(whole, to_hex(w.cursor() - w.total(), w.total()));
        EXPECT_TRUE(w.end_prefixed());
        EXPECT_TRUE(header.close());
        EXPECT_FALSE(w.end_prefixed());  // the top level is not a sub-packet
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(w.reserve(1, &room));
        EXPECT_FALSE(w.put_prefixed({&f, 1}, 1));
        EXPECT_FALSE(w.begin_prefixed(1));
    }
    size_t total = 0;
    ASSERT_EQ(1, kvrl_pkt_writer_total(&pkt, &total));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&pkt));
    EXPECT_EQ(whole, to_hex(out.data(), total));
}

TEST_F(PacketWriterRefTest, WritesIntoABorrowedWriter) {
    BUF_MEM *buf = BUF_MEM_create();
    ASSERT_NE(nullptr, buf);
    KVRL_PKT_WRITER pkt;
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&pkt, buf));
    {
        kvrl::PacketWriterRef w(&pkt);
        w.put_u16(51);
        {
            auto body = w.prefixed(2);
            auto shares = w.prefixed(2);
            for (uint16_t group : {29, 23}) {
                w.put_u16(group);
                auto key = w.prefixed(2);
                w.put_u8(static_cast<uint8_t>(group));
            }
        }
        EXPECT_TRUE(w.ok());
    }
    size_t total = 0;
    ASSERT_EQ(1, kvrl_pkt_writer_total(&pkt, &total));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&pkt));
    EXPECT_EQ("0033000c000a001d00011d0017000117", to_hex(reinterpret_cast<const uint8_t *>(buf->data), total));

    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&pkt, buf));
    {
        kvrl::PacketWriterRef w(&pkt);
        {
            auto s = w.prefixed(1);
            w.fill(0, 300);
            EXPECT_FALSE(s.close());
        }
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(w.put_u8(1));
    }
    kvrl_pkt_writer_discard(&pkt);

    kvrl::PacketWriterRef none(nullptr);
    EXPECT_FALSE(none.ok());
    EXPECT_FALSE(none.put_u8(1));
    EXPECT_EQ(nullptr, none.cursor());
    EXPECT_FALSE(none.reserve(1));
    {
        auto s = none.prefixed(1);
        EXPECT_FALSE(s.close());
    }
    BUF_MEM_release(buf);
}

// reserve() makes room at the cursor without moving it, so a later claim of
// the same count lands where it pointed; room beyond a fixed buffer fails
// and, like any failure of the view, sticks.  A counting writer has no
// address to give.
TEST_F(PacketWriterRefTest, ReserveAndCursor) {
    uint8_t out[8] = {};
    KVRL_PKT_WRITER pkt;
    ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&pkt, out, sizeof out, 0));
    {
        kvrl::PacketWriterRef w(&pkt);
        EXPECT_EQ(out, w.cursor());
        ASSERT_TRUE(w.put_u16(0x0102));
        uint8_t *at = nullptr;
        ASSERT_TRUE(w.reserve(6, &at));
        EXPECT_EQ(out + 2, at);
        EXPECT_EQ(out + 2, w.cursor());
        EXPECT_EQ(2u, w.total());
        uint8_t *claimed = nullptr;
        ASSERT_TRUE(w.claim(6, &claimed));
        EXPECT_EQ(at, claimed);
        EXPECT_EQ(out + 8, w.cursor());
        EXPECT_FALSE(w.reserve(1));
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(w.put_u8(0));
    }
    kvrl_pkt_writer_discard(&pkt);

    ASSERT_EQ(1, kvrl_pkt_writer_init_counting(&pkt, 0));
    {
        kvrl::PacketWriterRef w(&pkt);
        uint8_t *at = out;
        EXPECT_TRUE(w.reserve(4, &at));
        EXPECT_EQ(nullptr, at);
        EXPECT_EQ(nullptr, w.cursor());
    }
    kvrl_pkt_writer_discard(&pkt);
}

// One writer's life split over several views, as the record methods split
// a record's: one starts it over its buffer and opens the length, another
// measures the open sub-packet and closes it, a third finishes, and the
// owner discards whatever it started.  A length asked with no sub-packet
// open, or a finish with one still open, fails and sticks.
TEST_F(PacketWriterRefTest, AWriterStartedMeasuredAndFinishedInTurn) {
    uint8_t out[16] = {};
    KVRL_PKT_WRITER pkt;
    {
        kvrl::PacketWriterRef w(&pkt);
        ASSERT_TRUE(w.start_fixed(out));
        w.put_u8(0x17);
        ASSERT_TRUE(w.begin_prefixed(2));
    }
    {
        kvrl::PacketWriterRef w(&pkt);
        size_t n = 99;
        ASSERT_TRUE(w.sub_length(n));
        EXPECT_EQ(0u, n);
        w.put({reinterpret_cast<const uint8_t *>("abc"), 3});
        ASSERT_TRUE(w.sub_length(n));
        EXPECT_EQ(3u, n);
        // The two bytes after the inner length belong to the outer
        // sub-packet, not to the inner one.
        ASSERT_TRUE(w.begin_prefixed_after(1, 2));
        w.put_u8(0xee);
        ASSERT_TRUE(w.sub_length(n));
        EXPECT_EQ(1u, n);
        ASSERT_TRUE(w.end_prefixed());
        ASSERT_TRUE(w.sub_length(n));
        EXPECT_EQ(7u, n);
        ASSERT_TRUE(w.end_prefixed());
    }
    {
        kvrl::PacketWriterRef w(&pkt);
        ASSERT_TRUE(w.finish_writer());
        EXPECT_EQ("170007616263010000ee", to_hex(out, w.total()));
        size_t n = 0;
        EXPECT_FALSE(w.sub_length(n));
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(w.put_u8(0));
    }
    kvrl::PacketWriterRef(&pkt).discard_writer();

    {
        kvrl::PacketWriterRef w(&pkt);
        ASSERT_TRUE(w.start_fixed(out));
        ASSERT_TRUE(w.begin_prefixed(1));
        EXPECT_FALSE(w.finish_writer());
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(w.end_prefixed());  // refused after the failure
        w.discard_writer();
    }
    kvrl::PacketWriterRef none(nullptr);
    EXPECT_FALSE(none.start_fixed(out));
    none.discard_writer();
}

}  // namespace
