// The packet writer, QUIC variable-length integers and the packet reader.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/buffer.h>

#include "internal/der.h"
#include "internal/packet.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl_test::from_hex;
using kvrl_test::to_hex;

class PacketTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        buf_ = BUF_MEM_create();
        ASSERT_NE(nullptr, buf_);
    }
    void TearDown() override {
        kvrl_pkt_writer_discard(&w_);
        BUF_MEM_release(buf_);
    }
    // The bytes written so far by a forward writer over buf_.
    std::string forward_bytes() const { return to_hex(reinterpret_cast<const uint8_t *>(buf_->data), w_.written); }
    // The bytes of a backward writer over out: its last written bytes.
    std::string backward_bytes(const std::vector<uint8_t> &out) const {
        return to_hex(out.data() + out.size() - w_.written, w_.written);
    }
    size_t total() const {
        size_t n = 0;
        EXPECT_EQ(1, kvrl_pkt_writer_total(&w_, &n));
        return n;
    }

    BUF_MEM *buf_ = nullptr;
    KVRL_PKT_WRITER w_{};
};

// RFC 9000 appendix A.1: the sample encodings and their values; the two-byte
// 0x4025 is a valid non-minimal encoding of 37.
struct VarintVector {
    const char *hex;
    uint64_t value;
    bool shortest;
};
constexpr VarintVector kRfc9000Samples[] = {
    {"c2197c5eff14e88c", 151288809941952652ull, true},
    {"9d7f3e7d", 494878333, true},
    {"7bbd", 15293, true},
    {"25", 37, true},
    {"4025", 37, false},
};

TEST_F(PacketTest, QuicVarintRfc9000Samples) {
    for (const auto &v : kRfc9000Samples) {
        SCOPED_TRACE(v.hex);
        const std::vector<uint8_t> in = from_hex(v.hex);
        uint64_t got = 0;
        EXPECT_EQ(static_cast<int>(in.size()), kvrl_quic_varint_decode(in.data(), in.size(), &got));
        EXPECT_EQ(v.value, got);
        EXPECT_EQ(v.value, kvrl_quic_varint_read(in.data()));
        // Every strict prefix is too short.
        for (size_t n = 0; n < in.size(); ++n) {
            EXPECT_EQ(0, kvrl_quic_varint_decode(in.data(), n, &got));
        }
        if (v.shortest) {
            uint8_t out[8] = {};
            ASSERT_EQ(in.size(), kvrl_quic_varint_encode(out, v.value));
            EXPECT_EQ(v.hex, to_hex(out, in.size()));
        }
    }
}

// The length boundaries of RFC 9000 section 16, written through the writer.
TEST_F(PacketTest, QuicVarintLengthBoundaries) {
    const struct {
        uint64_t value;
        const char *hex;  // null: refused
    } cases[] = {
        {0, "00"},
        {63, "3f"},
        {64, "4040"},
        {16383, "7fff"},
        {16384, "80004000"},
        {(1ull << 30) - 1, "bfffffff"},
        {1ull << 30, "c000000040000000"},
        {KVRL_QUIC_VARINT_MAX, "ffffffffffffffff"},
        {KVRL_QUIC_VARINT_MAX + 1, nullptr},
        {~0ull, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
        EXPECT_EQ(c.hex != nullptr ? 1 : 0, kvrl_pkt_writer_put_quic_varint(&w_, c.value));
        EXPECT_EQ(c.hex != nullptr ? c.hex : "", forward_bytes());
        uint8_t out[9];
        std::memset(out, 0xEE, sizeof out);
        const size_t n = kvrl_quic_varint_encode(out, c.value);
        if (c.hex == nullptr) {
            // Values of 2^62 and above lose their top two bits: 8 bytes of
            // the value's low 62 bits.
            EXPECT_EQ(8u, n);
            EXPECT_EQ(c.value & KVRL_QUIC_VARINT_MAX, kvrl_quic_varint_read(out));
            EXPECT_EQ(0xEE, out[8]);
        } else {
            EXPECT_EQ(c.hex, to_hex(out, n));
            EXPECT_EQ(c.value, kvrl_quic_varint_read(out));
        }
        ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    }
}

TEST_F(PacketTest, QuicVarintFixedLengthForms) {
    const struct {
        uint64_t value;
        size_t n;
        const char *hex;  // null: does not fit
    } cases[] = {
        {5, 1, "05"},     {5, 2, "4005"},      {5, 4, "80000005"},       {5, 8, "c000000000000005"},
        {64, 1, nullptr}, {16384, 2, nullptr}, {1ull << 30, 4, nullptr}, {KVRL_QUIC_VARINT_MAX + 1, 8, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        uint8_t out[8];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(c.hex != nullptr ? 1 : 0, kvrl_quic_varint_encode_n(out, c.value, c.n));
        if (c.hex != nullptr) {
            EXPECT_EQ(c.hex, to_hex(out, c.n));
        } else {
            EXPECT_EQ("eeeeeeeeeeeeeeee", to_hex(out, sizeof out));
        }
    }
}

TEST_F(PacketTest, MemoryBufferGrowsAtLeastTwofold) {
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
    ASSERT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0xAB, 1));
    EXPECT_EQ(256u, buf_->length);
    ASSERT_EQ(1, kvrl_pkt_writer_fill(&w_, 0x11, 255));
    EXPECT_EQ(256u, buf_->length);
    ASSERT_EQ(1, kvrl_pkt_writer_fill(&w_, 0x22, 1));
    EXPECT_EQ(512u, buf_->length);
    ASSERT_EQ(1, kvrl_pkt_writer_fill(&w_, 0x33, 2000));
    EXPECT_EQ(4000u, buf_->length);  // twice the request when it is the larger
    EXPECT_EQ(2257u, total());
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ(0xAB, static_cast<uint8_t>(buf_->data[0]));
    EXPECT_EQ(0x22, buf_->data[256]);
    EXPECT_EQ(0x33, buf_->data[2256]);
}

TEST_F(PacketTest, PutUintWritesBigEndianAndFlagsValuesTooWide) {
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
    EXPECT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0x010203, 3));
    EXPECT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0x0102030405060708ull, 8));
    // Too wide for one byte: the low byte stays written and claimed.
    EXPECT_EQ(0, kvrl_pkt_writer_put_uint(&w_, 0x1234, 1));
    EXPECT_EQ(0, kvrl_pkt_writer_put_uint(&w_, 1, 0));
    EXPECT_EQ(0, kvrl_pkt_writer_put_uint(&w_, 1, 9));
    EXPECT_EQ("010203010203040506070834", forward_bytes());
    // A counting writer checks no width, and counts the byte as the real
    // writer claims it.
    kvrl_pkt_writer_discard(&w_);
    ASSERT_EQ(1, kvrl_pkt_writer_init_counting(&w_, 0));
    EXPECT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0x1234, 1));
    EXPECT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0x1234, 2));
    EXPECT_EQ(3u, total());
}

// Length prefixes on close: big-endian, QUIC, and the flags.
TEST_F(PacketTest, PrefixedSubPacketsOnClose) {
    const struct {
        const char *name;
        size_t prefix;  // big-endian prefix bytes; 0 with quic set
        bool quic;
        uint64_t quic_bound;
        uint32_t flags;
        size_t content;
        const char *prefix_hex;  // null: the close fails
    } cases[] = {
        {"2-byte prefix, 300 bytes", 2, false, 0, 0, 300, "012c"},
        {"1-byte prefix, 255 bytes", 1, false, 0, 0, 255, "ff"},
        {"1-byte prefix, 256 bytes", 1, false, 0, 0, 256, nullptr},
        {"3-byte prefix, empty", 3, false, 0, 0, 0, "000000"},
        {"quic 4-byte, 5 bytes", 0, true, 1u << 20, 0, 5, "80000005"},
        {"quic bound 63, 63 bytes", 0, true, 63, 0, 63, "3f"},
        {"quic bound 63, 64 bytes", 0, true, 63, 0, 64, nullptr},
        {"quic bound 64, 64 bytes", 0, true, 64, 0, 64, "4040"},
        {"non-empty flag, empty", 2, false, 0, KVRL_PKT_FLAG_NON_EMPTY, 0, nullptr},
        {"non-empty flag, 1 byte", 2, false, 0, KVRL_PKT_FLAG_NON_EMPTY, 1, "0001"},
        {"drop-empty flag, 1 byte", 2, false, 0, KVRL_PKT_FLAG_DROP_EMPTY, 1, "0001"},
        {"drop-empty flag, empty", 2, false, 0, KVRL_PKT_FLAG_DROP_EMPTY, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
        ASSERT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0xEE, 1));  // something before
        if (c.quic) {
            ASSERT_EQ(1, kvrl_pkt_writer_open_quic_sub_bound(&w_, c.quic_bound));
        } else {
            ASSERT_EQ(1, kvrl_pkt_writer_open_sub_len(&w_, c.prefix));
        }
        if (c.flags != 0) {
            ASSERT_EQ(1, kvrl_pkt_writer_set_sub_flags(&w_, c.flags | (c.quic ? KVRL_PKT_FLAG_QUIC_VARINT : 0)));
        }
        ASSERT_EQ(1, kvrl_pkt_writer_fill(&w_, 0x5A, c.content));
        size_t sublen = 0;
        ASSERT_EQ(1, kvrl_pkt_writer_sub_length(&w_, &sublen));
        EXPECT_EQ(c.content, sublen);
        if (c.prefix_hex == nullptr) {
            EXPECT_EQ(0, kvrl_pkt_writer_close_sub(&w_));
            EXPECT_NE(nullptr, w_.subs->parent);  // still open
            kvrl_pkt_writer_discard(&w_);
            continue;
        }
        ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
        ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
        const std::string plen = c.prefix_hex;
        EXPECT_EQ(1 + plen.size() / 2 + c.content, w_.written);
        EXPECT_EQ("ee" + plen, forward_bytes().substr(0, 2 + plen.size()));
    }
}

TEST_F(PacketTest, TopLevelPrefixAndItsLimit) {
    // init_fixed with a 1-byte prefix over 1000 bytes: 255 bytes of
    // contents plus the prefix.
    std::vector<uint8_t> out(1000, 0);
    ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&w_, out.data(), out.size(), 1));
    EXPECT_EQ(256u, w_.max_size);
    EXPECT_EQ(1, kvrl_pkt_writer_fill(&w_, 0x01, 255));
    EXPECT_EQ(0, kvrl_pkt_writer_fill(&w_, 0x01, 1));
    EXPECT_EQ(256u, total());  // the failed write changed nothing
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ(0xFF, out[0]);
    EXPECT_EQ(nullptr, w_.subs);
    EXPECT_EQ(0, kvrl_pkt_writer_put_uint(&w_, 1, 1));  // finished: no more writes

    // A memory buffer with a 2-byte top-level prefix.
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer_len(&w_, buf_, 2));
    EXPECT_EQ(65537u, w_.max_size);
    ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "abc", 3));
    EXPECT_EQ(0, kvrl_pkt_writer_set_max_size(&w_, 65538));
    EXPECT_EQ(0, kvrl_pkt_writer_set_max_size(&w_, 4));  // below written
    EXPECT_EQ(1, kvrl_pkt_writer_set_max_size(&w_, 6));
    EXPECT_EQ(0, kvrl_pkt_writer_put_data(&w_, "defg", 4));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ("0003616263", forward_bytes());
}

TEST_F(PacketTest, FixedBufferBounds) {
    uint8_t out[4] = {};
    EXPECT_EQ(0, kvrl_pkt_writer_init_fixed(&w_, nullptr, 4, 0));
    EXPECT_EQ(0, kvrl_pkt_writer_init_fixed(&w_, out, 0, 0));
    EXPECT_EQ(0, kvrl_pkt_writer_init_buffer(&w_, nullptr));
    ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&w_, out, sizeof out, 0));
    EXPECT_EQ(1, kvrl_pkt_writer_put_data(&w_, "\x01\x02\x03", 3));
    EXPECT_EQ(0, kvrl_pkt_writer_put_data(&w_, "\x04\x05", 2));
    EXPECT_EQ(0, kvrl_pkt_writer_put_quic_varint(&w_, 64));
    EXPECT_EQ(1, kvrl_pkt_writer_put_quic_varint(&w_, 4));
    EXPECT_EQ(4u, total());
    EXPECT_EQ(0, kvrl_pkt_writer_claim(&w_, 1, nullptr));
    EXPECT_EQ(0, kvrl_pkt_writer_claim(&w_, 0, nullptr));
    EXPECT_EQ(1, kvrl_pkt_writer_put_data(&w_, nullptr, 0));  // nothing is fine
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ("01020304", to_hex(out, 4));
}

TEST_F(PacketTest, DropEmptyTakesThePrefixBack) {
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
    ASSERT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0x0A, 1));
    ASSERT_EQ(1, kvrl_pkt_writer_open_sub_len(&w_, 2));
    ASSERT_EQ(1, kvrl_pkt_writer_set_sub_flags(&w_, KVRL_PKT_FLAG_DROP_EMPTY));
    EXPECT_EQ(3u, total());
    // Lengths may not be filled in while a dropped sub-packet would vanish.
    EXPECT_EQ(0, kvrl_pkt_writer_fill_lengths(&w_));
    ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
    EXPECT_EQ(1u, total());
    ASSERT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0x0B, 1));
    // With extra bytes behind its prefix, all of them go: no unwritten
    // bytes stay behind in the encoding.
    ASSERT_EQ(1, kvrl_pkt_writer_open_sub_ex(&w_, 3, 8));
    ASSERT_EQ(1, kvrl_pkt_writer_set_sub_flags(&w_, KVRL_PKT_FLAG_DROP_EMPTY));
    ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
    EXPECT_EQ(2u, total());
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ("0a0b", forward_bytes());
}

TEST_F(PacketTest, ExtraBytesAfterThePrefixDoNotCount) {
    // A DTLS-style handshake header: 3-byte length, then 8 bytes reserved.
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
    ASSERT_EQ(1, kvrl_pkt_writer_open_sub_ex(&w_, 3, 8));
    EXPECT_EQ(11u, total());
    ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "hello", 5));
    ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ(
        "0000050000000000000000"
        "68656c6c6f",
        forward_bytes());
}

TEST_F(PacketTest, FillLengthsWritesEveryOpenPrefixWithoutClosing) {
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer_len(&w_, buf_, 2));
    ASSERT_EQ(1, kvrl_pkt_writer_open_sub_len(&w_, 1));
    ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "xy", 2));
    ASSERT_EQ(1, kvrl_pkt_writer_fill_lengths(&w_));
    EXPECT_EQ("0003027879", forward_bytes());
    ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "z", 1));  // still open
    ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ("00040378797a", forward_bytes());
}

TEST_F(PacketTest, FinishAndCloseNeedTheRightLevel) {
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
    EXPECT_EQ(0, kvrl_pkt_writer_close_sub(&w_));  // the top level
    ASSERT_EQ(1, kvrl_pkt_writer_open_sub_len(&w_, 1));
    EXPECT_EQ(0, kvrl_pkt_writer_finish(&w_));  // a sub-packet is open
    ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
    EXPECT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ(0, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ(0, kvrl_pkt_writer_open_sub(&w_));
    EXPECT_EQ(0, kvrl_pkt_writer_fill_lengths(&w_));
    EXPECT_EQ(0, kvrl_pkt_writer_set_sub_flags(&w_, 0));
}

TEST_F(PacketTest, ShorthandsAndSubReserve) {
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
    ASSERT_EQ(1, kvrl_pkt_writer_put_prefixed(&w_, "ab", 2, 1));
    unsigned char *p = nullptr;
    ASSERT_EQ(1, kvrl_pkt_writer_claim_prefixed(&w_, 3, &p, 2));
    ASSERT_NE(nullptr, p);
    std::memcpy(p, "cde", 3);
    ASSERT_EQ(1, kvrl_pkt_writer_claim_quic_prefixed(&w_, 1, &p));
    *p = 'f';
    EXPECT_EQ(0, kvrl_pkt_writer_claim_prefixed(&w_, 0, &p, 1));  // nothing to claim
    kvrl_pkt_writer_discard(&w_);
    EXPECT_EQ(
        "0261620003636465"
        "0166",
        forward_bytes().substr(0, 20));

    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
    unsigned char *q = nullptr;
    ASSERT_EQ(1, kvrl_pkt_writer_sub_reserve(&w_, 4, &q, 2));
    EXPECT_EQ(reinterpret_cast<unsigned char *>(buf_->data) + 2, q);
    EXPECT_EQ(0u, total());  // reserved, not claimed
    EXPECT_EQ(0, kvrl_pkt_writer_sub_reserve(&w_, 0, &q, 0));
    EXPECT_EQ(0, kvrl_pkt_writer_sub_reserve(&w_, 1, nullptr, 0));
}

// Backward mode: the DER length octets of X.690 8.1.3 go in front of the
// contents, and a counting backward writer measures exactly.
TEST_F(PacketTest, BackwardSubPacketsGetDerLengths) {
    const struct {
        size_t content;
        const char *length_hex;
    } cases[] = {
        {0, "00"},     {5, "05"},     {127, "7f"},     {128, "8180"},
        {200, "81c8"}, {255, "81ff"}, {256, "820100"}, {65536, "83010000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        std::vector<uint8_t> out(70000, 0);
        ASSERT_EQ(1, kvrl_pkt_writer_init_backward(&w_, out.data(), out.size()));
        ASSERT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0x33, 1));  // written first: ends up last
        ASSERT_EQ(1, kvrl_pkt_writer_open_sub(&w_));
        ASSERT_EQ(1, kvrl_pkt_writer_fill(&w_, 0x44, c.content));
        ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
        ASSERT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0x30, 1));
        ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
        const std::string len = c.length_hex;
        const std::string got = backward_bytes(out);
        EXPECT_EQ("30" + len, got.substr(0, 2 + len.size()));
        EXPECT_EQ("33", got.substr(got.size() - 2));
        const size_t written = w_.written;

        ASSERT_EQ(1, kvrl_pkt_writer_init_counting_backward(&w_));
        ASSERT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0x33, 1));
        ASSERT_EQ(1, kvrl_pkt_writer_open_sub(&w_));
        ASSERT_EQ(1, kvrl_pkt_writer_fill(&w_, 0x44, c.content));
        ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
        ASSERT_EQ(1, kvrl_pkt_writer_put_uint(&w_, 0x30, 1));
        EXPECT_EQ(written, total());
        ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    }
}

// In backward mode a DER length is written by the close alone: filling the
// lengths in early writes nothing, since what comes later lands in front.
TEST_F(PacketTest, BackwardFillLengthsLeavesDerLengthsToTheClose) {
    std::vector<uint8_t> out(8, 0);
    ASSERT_EQ(1, kvrl_pkt_writer_init_backward(&w_, out.data(), out.size()));
    ASSERT_EQ(1, kvrl_pkt_writer_open_sub(&w_));
    ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "\x02", 1));
    ASSERT_EQ(1, kvrl_pkt_writer_fill_lengths(&w_));
    EXPECT_EQ(1u, total());
    ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "\x01", 1));
    ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
    ASSERT_EQ(1, kvrl_pkt_writer_put_uint(&w_, KVRL_DER_SEQUENCE, 1));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ("30020102", backward_bytes(out));
}

TEST_F(PacketTest, BackwardModeRefusesPrefixesAndStaysInBounds) {
    uint8_t out[3] = {};
    ASSERT_EQ(1, kvrl_pkt_writer_init_backward(&w_, out, sizeof out));
    EXPECT_EQ(0, kvrl_pkt_writer_open_sub_len(&w_, 2));
    unsigned char *q = nullptr;
    EXPECT_EQ(0, kvrl_pkt_writer_sub_reserve(&w_, 1, &q, 1));
    ASSERT_EQ(1, kvrl_pkt_writer_open_sub(&w_));
    ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "\x01\x02", 2));
    EXPECT_EQ(out + 1, kvrl_pkt_writer_cursor(&w_));
    // The length octet fits; an identifier in front of it would not.
    ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
    EXPECT_EQ(0, kvrl_pkt_writer_put_uint(&w_, 0x04, 1));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ("020102", to_hex(out, 3));
}

TEST_F(PacketTest, CountingWriterHasNoCursor) {
    ASSERT_EQ(1, kvrl_pkt_writer_init_counting(&w_, 1));
    EXPECT_EQ(1, kvrl_pkt_writer_has_no_buffer(&w_));
    EXPECT_EQ(nullptr, kvrl_pkt_writer_cursor(&w_));
    unsigned char *p = reinterpret_cast<unsigned char *>(&w_);
    ASSERT_EQ(1, kvrl_pkt_writer_claim(&w_, 10, &p));
    EXPECT_EQ(nullptr, p);
    // The 1-byte prefix sets the limit, 256, although the prefix itself is
    // neither reserved nor counted.
    EXPECT_EQ(0, kvrl_pkt_writer_fill(&w_, 0, 247));
    EXPECT_EQ(1, kvrl_pkt_writer_fill(&w_, 0, 246));
    EXPECT_EQ(256u, total());
    // The top level has no prefix of its own: any limit is taken.
    EXPECT_EQ(1, kvrl_pkt_writer_set_max_size(&w_, 100000));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
}

// A failed open leaves nothing behind that a close or finish could write
// through: the writer stays as it was, so the close that follows finds only
// the top level and fails.  Each target has guard bytes behind it.
TEST_F(PacketTest, FailedOpenLeavesNothingToWriteThrough) {
    const struct {
        const char *name;
        size_t prefix, extra;
    } cases[] = {
        {"prefix past the end", 4, 0},
        {"prefix fits, extra bytes do not", 1, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out(10 + 8, 0xEE);
        ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&w_, out.data(), 10, 0));
        ASSERT_EQ(1, kvrl_pkt_writer_fill(&w_, 0x11, 8));
        EXPECT_EQ(0, kvrl_pkt_writer_open_sub_ex(&w_, c.prefix, c.extra));
        EXPECT_EQ(8u, total());
        EXPECT_EQ(0, kvrl_pkt_writer_close_sub(&w_));
        ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "\x22\x33", 2));
        ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
        EXPECT_EQ("11111111111111112233eeeeeeeeeeeeeeee", to_hex(out.data(), out.size()));
    }
    // A growable writer limited to nothing has no block at all.
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
    ASSERT_EQ(1, kvrl_pkt_writer_set_max_size(&w_, 0));
    EXPECT_EQ(0, kvrl_pkt_writer_open_sub_len(&w_, 2));
    EXPECT_EQ(0, kvrl_pkt_writer_close_sub(&w_));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ(0u, w_.written);
    // Inside an open sub-packet the close after a failed open closes that
    // sub-packet, with its own length.
    uint8_t small[4] = {};
    ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&w_, small, sizeof small, 0));
    ASSERT_EQ(1, kvrl_pkt_writer_open_sub_len(&w_, 1));
    ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "a", 1));
    EXPECT_EQ(0, kvrl_pkt_writer_open_sub_len(&w_, 4));
    ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ("0161", to_hex(small, 2));
}

// A failed init leaves a writer that refuses everything, whatever the
// record held before.
TEST_F(PacketTest, FailedInitRefusesEverything) {
    uint8_t out[4] = {};
    const struct {
        const char *name;
        int (*init)(KVRL_PKT_WRITER *w, uint8_t *out);
    } cases[] = {
        {"fixed, null buffer",
         [](KVRL_PKT_WRITER *w, uint8_t *) { return kvrl_pkt_writer_init_fixed(w, nullptr, 4, 0); }},
        {"fixed, no room", [](KVRL_PKT_WRITER *w, uint8_t *o) { return kvrl_pkt_writer_init_fixed(w, o, 0, 0); }},
        {"fixed, prefix longer than the buffer",
         [](KVRL_PKT_WRITER *w, uint8_t *o) { return kvrl_pkt_writer_init_fixed(w, o, 4, 5); }},
        {"backward, null buffer",
         [](KVRL_PKT_WRITER *w, uint8_t *) { return kvrl_pkt_writer_init_backward(w, nullptr, 4); }},
        {"memory, null buffer",
         [](KVRL_PKT_WRITER *w, uint8_t *) { return kvrl_pkt_writer_init_buffer_len(w, nullptr, 2); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KVRL_PKT_WRITER w;
        std::memset(&w, 0xA5, sizeof w);  // what a stack record may hold
        EXPECT_EQ(0, c.init(&w, out));
        EXPECT_EQ(0, kvrl_pkt_writer_put_data(&w, "x", 1));
        EXPECT_EQ(0, kvrl_pkt_writer_open_sub_len(&w, 1));
        EXPECT_EQ(0, kvrl_pkt_writer_close_sub(&w));
        EXPECT_EQ(0, kvrl_pkt_writer_fill_lengths(&w));
        EXPECT_EQ(0, kvrl_pkt_writer_finish(&w));
        kvrl_pkt_writer_discard(&w);
    }
    EXPECT_EQ("00000000", to_hex(out, sizeof out));
}

// A limit above a fixed buffer's length is refused, so no write runs past
// the buffer; in backward mode a smaller limit leaves the buffer's end where
// it is, so the encoding stays in one piece.
TEST_F(PacketTest, MaxSizeStaysWithinAFixedBuffer) {
    std::vector<uint8_t> out(10 + 20, 0xEE);
    ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&w_, out.data(), 10, 0));
    EXPECT_EQ(0, kvrl_pkt_writer_set_max_size(&w_, 100));
    EXPECT_EQ(0, kvrl_pkt_writer_set_max_size(&w_, 11));
    EXPECT_EQ(0, kvrl_pkt_writer_put_data(&w_, std::string(20, 'x').data(), 20));
    EXPECT_EQ(1, kvrl_pkt_writer_set_max_size(&w_, 10));
    EXPECT_EQ(1, kvrl_pkt_writer_put_data(&w_, std::string(10, 'x').data(), 10));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ(std::string(20, 'e') + std::string(20, 'e'), to_hex(out.data() + 10, 20));

    std::vector<uint8_t> back(8, 0);
    ASSERT_EQ(1, kvrl_pkt_writer_init_backward(&w_, back.data(), back.size()));
    EXPECT_EQ(0, kvrl_pkt_writer_set_max_size(&w_, 9));
    ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "\x03", 1));
    ASSERT_EQ(1, kvrl_pkt_writer_set_max_size(&w_, 3));
    ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "\x01\x02", 2));
    EXPECT_EQ(0, kvrl_pkt_writer_put_data(&w_, "\x00", 1));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ("0000000000010203", to_hex(back.data(), back.size()));
}

// Extra bytes come only with a prefix: without one they are not reserved,
// and the sub-packet's length counts from where it opened.
TEST_F(PacketTest, ExtraBytesWithoutAPrefixAreNone) {
    std::vector<uint8_t> out(16, 0);
    ASSERT_EQ(1, kvrl_pkt_writer_init_backward(&w_, out.data(), out.size()));
    ASSERT_EQ(1, kvrl_pkt_writer_open_sub_ex(&w_, 0, 5));
    size_t sublen = 99;
    ASSERT_EQ(1, kvrl_pkt_writer_sub_length(&w_, &sublen));
    EXPECT_EQ(0u, sublen);
    ASSERT_EQ(1, kvrl_pkt_writer_put_data(&w_, "\x07", 1));
    ASSERT_EQ(1, kvrl_pkt_writer_close_sub(&w_));
    ASSERT_EQ(1, kvrl_pkt_writer_finish(&w_));
    EXPECT_EQ("0107", backward_bytes(out));
}

// A counting writer writes no length and so checks none, nor a value's
// width; a real writer refuses the same steps.  Both count the same bytes
// (the counting writer leaves its top-level prefix out).
TEST_F(PacketTest, CountingWriterChecksNoLengthOrWidth) {
    using Step = int (*)(KVRL_PKT_WRITER * w);
    struct Row {
        Step step;
        int real;   // the fixed writer's result
        int count;  // the counting writer's
    };
    const struct {
        const char *name;
        size_t top_prefix;
        std::vector<Row> steps;
    } scripts[] = {
        {"1-byte prefix, 256 bytes",
         0,
         {{[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_open_sub_len(w, 1); }, 1, 1},
          {[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_fill(w, 0, 256); }, 1, 1},
          {[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_close_sub(w); }, 0, 1}}},
        {"QUIC prefix for 63, 64 bytes",
         0,
         {{[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_open_quic_sub_bound(w, 63); }, 1, 1},
          {[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_fill(w, 0, 64); }, 1, 1},
          {[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_close_sub(w); }, 0, 1}}},
        {"QUIC flag on a 3-byte prefix",
         0,
         {{[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_open_sub_len(w, 3); }, 1, 1},
          {[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_set_sub_flags(w, KVRL_PKT_FLAG_QUIC_VARINT); }, 1, 1},
          {[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_fill(w, 0, 1); }, 1, 1},
          {[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_close_sub(w); }, 0, 1}}},
        {"value too wide for its width",
         0,
         {{[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_put_uint(w, 0x10000, 2); }, 0, 1},
          {[](KVRL_PKT_WRITER *w) { return kvrl_pkt_writer_put_uint(w, 0xFFFF, 2); }, 1, 1}}},
    };
    for (const auto &sc : scripts) {
        SCOPED_TRACE(sc.name);
        std::vector<uint8_t> out(1000, 0);
        KVRL_PKT_WRITER real{}, count{};
        ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&real, out.data(), out.size(), sc.top_prefix));
        ASSERT_EQ(1, kvrl_pkt_writer_init_counting(&count, sc.top_prefix));
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(sc.steps[i].real, sc.steps[i].step(&real));
            EXPECT_EQ(sc.steps[i].count, sc.steps[i].step(&count));
            EXPECT_EQ(real.written, count.written + sc.top_prefix);
        }
        kvrl_pkt_writer_discard(&real);
        kvrl_pkt_writer_discard(&count);
    }
}

// The C++ writer: guards back-patch their lengths when they end, and the
// first failure sticks.
TEST_F(PacketTest, GuardsBackPatchNestedLengths) {
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_buffer(buf_));
    {
        auto outer = w.prefixed(2);
        w.put_u8(1);
        {
            auto inner = w.prefixed(1);
            w.put(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>("abc"), 3));
        }
        auto q = w.quic_prefixed(100);
        w.put_u16(0xBEEF);
        EXPECT_TRUE(q.close());
        EXPECT_FALSE(q.close());  // once only
    }
    EXPECT_EQ(11u, w.total());
    ASSERT_TRUE(w.finish());
    // A bound of 100 takes the two-byte QUIC form.
    EXPECT_EQ(
        "00090103616263"
        "4002beef",
        to_hex(reinterpret_cast<const uint8_t *>(buf_->data), 11));
}

TEST_F(PacketTest, GuardFailureSticks) {
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_buffer(buf_));
    {
        auto s = w.prefixed(1);
        w.fill(0, 256);
        EXPECT_FALSE(s.close());  // 256 bytes do not fit a 1-byte length
    }
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.put_u8(1));
    EXPECT_FALSE(w.finish());
    // A guard closed out of order fails the writer instead of closing the
    // inner sub-packet in its place.
    kvrl::PacketWriter w2;
    ASSERT_TRUE(w2.init_counting());
    auto a = w2.prefixed(1);
    auto b = w2.prefixed(1);
    EXPECT_FALSE(a.close());
    EXPECT_FALSE(w2.ok());
    EXPECT_FALSE(b.close());
}

// A second init discards what the first left open, and a guard of the first
// run closes nothing of the second, even where a new record took the old
// one's address.
TEST_F(PacketTest, ReinitDiscardsAndOldGuardsCloseNothing) {
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_counting());
    auto stale = w.prefixed(1);
    auto stale_inner = w.prefixed(2);
    ASSERT_TRUE(w.init_buffer(buf_));
    {
        auto fresh = w.prefixed(1);
        w.put_u8(0xAA);
        EXPECT_FALSE(stale_inner.close());
        EXPECT_FALSE(stale.close());
        EXPECT_TRUE(w.ok());
        EXPECT_TRUE(fresh.close());
    }
    ASSERT_TRUE(w.finish());
    EXPECT_EQ("01aa", to_hex(reinterpret_cast<const uint8_t *>(buf_->data), w.total()));
}

TEST_F(PacketTest, GuardFlagsDropEmpty) {
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_buffer(buf_));
    w.put_u8(7);
    { auto opt = w.prefixed(2, KVRL_PKT_FLAG_DROP_EMPTY); }
    {
        auto must = w.prefixed(1);
        EXPECT_TRUE(must.set_flags(KVRL_PKT_FLAG_NON_EMPTY));
        EXPECT_FALSE(must.close());
    }
    EXPECT_EQ(2u, w.total());
    EXPECT_FALSE(w.ok());
}

TEST(PacketReaderTest, ReadsAreBoundedAndLeaveTheReaderOnFailure) {
    const uint8_t in[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    kvrl::PacketReader r(in, sizeof in);
    uint8_t b = 0;
    uint64_t v = 0;
    ASSERT_TRUE(r.get_u8(b));
    EXPECT_EQ(1, b);
    EXPECT_FALSE(r.get_be(v, 5));
    EXPECT_EQ(4u, r.remaining());
    ASSERT_TRUE(r.get_be(v, 2));
    EXPECT_EQ(0x0203u, v);
    kvrl::PacketReader child;
    EXPECT_FALSE(r.sub(3, child));
    ASSERT_TRUE(r.sub(2, child));
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(2u, child.remaining());
    std::span<const uint8_t> s;
    ASSERT_TRUE(child.get_bytes(2, s));
    EXPECT_EQ(in + 3, s.data());
    EXPECT_FALSE(child.get_u8(b));
    EXPECT_FALSE(child.get_be(v, 0));
}

// Codec properties over generated values: every QUIC integer up to the
// maximum round-trips at its shortest length, and arbitrary bytes never
// make a decoder read past what it was given (the sanitizers watch).
TEST(QuicVarintProperty, RoundTripAndArbitraryInput) {
    uint64_t state = 0x9E3779B97F4A7C15ull;  // fixed seed: the run is repeatable
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 2000; ++i) {
        const uint64_t v = next() >> (next() % 64) & KVRL_QUIC_VARINT_MAX;
        uint8_t buf[8];
        const size_t n = kvrl_quic_varint_encode(buf, v);
        ASSERT_EQ(kvrl_quic_varint_len(v), n) << v;
        uint64_t back = 0;
        ASSERT_EQ(static_cast<int>(n), kvrl_quic_varint_decode(buf, n, &back)) << v;
        ASSERT_EQ(v, back);
        ASSERT_EQ(0, kvrl_quic_varint_decode(buf, n - 1, &back)) << v;
    }
    for (int i = 0; i < 2000; ++i) {
        const size_t len = next() % 9;
        std::vector<uint8_t> in(len);
        for (auto &b : in) {
            b = static_cast<uint8_t>(next());
        }
        uint64_t v = 0;
        const int used = kvrl_quic_varint_decode(in.data(), in.size(), &v);
        ASSERT_LE(static_cast<size_t>(used), len);
        kvrl::PacketReader r(in.data(), in.size()), sub;
        if (kvrl_decode_der_length(&r, &sub)) {
            ASSERT_LE(sub.remaining() + r.remaining(), len);
        }
    }
}

}  // namespace
