// QUIC packet headers, packet numbers, header protection and the Retry
// integrity tag, against RFC 9000 and RFC 9001's appendices.
#include "ssl/quic/quic_wire_pkt.h"

#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/packet.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::from_hex;
using kvrl_test::to_hex;

// Runs the QUIC header codec, the packet-number coding, header protection and the Retry tag over
// tables of cases and the RFC 9001 vectors. Decoding a datagram fills a header and a set of
// positions, both pointing into the input buffer. The protector works in place through those
// positions, so a protected packet is decoded partially, unprotected, then decoded again in full
// before its number is expanded and its payload opened. Sending goes the other way: encode the
// header, put the ciphertext behind it, then protect.
const kvrl_test::Json &rfc9001() {
    // Parsed on the first call and kept for the rest of the run, so the Json references held in
    // the case tables stay valid.
    static const kvrl_test::Json j =
        kvrl_test::Json::parse_file(kvrl_test::vector_path("quic/rfc9001-appendix-a.json"));
    return j;
}

// The caller keeps b within the size of id_bytes, as the length is not checked here. Bytes past
// id_length stay zero.
QUIC_CONN_ID conn_id(const Bytes &b) {
    QUIC_CONN_ID id{};
    id.id_length = static_cast<uint8_t>(b.size());
    // An empty vector may give a null data(), which memcpy must not be handed even for zero bytes.
    if (!b.empty()) {
        std::memcpy(id.id_bytes, b.data(), b.size());
    }
    return id;
}

Bytes id_bytes(const QUIC_CONN_ID &id) { return Bytes(id.id_bytes, id.id_bytes + id.id_length); }

// The reason of the oldest error record, 0 when the queue is empty.
int oldest_reason() { return ERR_CODE_REASON(ERR_peek_oldest_code()); }

// Holds a zeroed protector that tear-down cleans up, even in tests that never set it up;
// ProtectorRefusals checks that such a cleanup is accepted. Tests with a protector of their own
// clean it up themselves.
class QuicWirePkt : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { kvrl_quic_hdr_protector_cleanup(&hpr_); }
    QUIC_HDR_PROTECTOR hpr_{};
};

// RFC 9000 appendix A.3's example, the first packets of a connection
// (largest 0: every small number stays where it is, whatever its length),
// the windows' wraps both ways, the edge cases 0x00 after 255 and 0xFF after
// 300, and values at the top of the number space.
struct ExpandCase {
    uint64_t truncated;
    size_t len;
    // The highest packet number seen so far; the decoder expects the one after it. 0 also serves
    // for a connection that has seen nothing.
    uint64_t largest;
    uint64_t expect;
};
// The result is the number nearest to largest + 1 whose low bytes match. For 0xff after 300 the
// expected number is 301; 511 has the right low byte but lies 210 above, more than half of the 256
// window, so one window is taken off and 255 remains. For 0x00 after 2^62 - 2 the nearest match
// would be 2^62 itself, which is no packet number, so 2^62 - 256 stands.
constexpr ExpandCase kExpand[] = {
    {0x9b32, 2, 0xa82f30ea, 0xa82f9b32},
    {0x00, 1, 0, 0},
    {0x01, 1, 0, 1},
    {0x02, 1, 0, 2},
    {0x7f, 1, 0, 0x7f},
    {0x0001, 2, 0, 1},
    {0x000002, 3, 0, 2},
    {0x00000002, 4, 0, 2},
    {0x00000000, 4, 0, 0},
    {0x00, 1, 255, 256},
    {0xff, 1, 300, 255},
    {0x10, 1, 0x1f0, 0x210},  // wraps up past a 1-byte window
    {0xf0, 1, 0x210, 0x1f0},  // and back down
    {0x0005, 2, 0xfff0, 0x10005},
    {0xfffe, 2, 0x10002, 0xfffe},
    {0x000003, 3, 0xfffffe, 0x1000003},
    {0x00000001, 4, 0xfffffffe, 0x100000001},
    {0xffffffff, 4, 0x100000002, 0xffffffff},
    {0x00, 1, 0x80, 0x100},  // expected exactly half a window in
    {0x7f, 1, 0x80, 0x7f},
    // Near 2^62: a candidate a window up would leave the number space.
    {0x00, 1, (uint64_t(1) << 62) - 2, (uint64_t(1) << 62) - 256},
    {0xfe, 1, (uint64_t(1) << 62) - 0x80, (uint64_t(1) << 62) - 2},
};

TEST_F(QuicWirePkt, ExpandPacketNumber) {
    for (const ExpandCase &c : kExpand) {
        uint8_t enc[4] = {};
        // The expansion reads wire bytes, so the table's value is first written out in c.len
        // bytes, high byte first.
        ASSERT_EQ(1, kvrl_quic_wire_write_pn(c.truncated, enc, c.len));
        uint64_t got = 0;
        ASSERT_EQ(1, kvrl_quic_wire_expand_pn(enc, c.len, c.largest, &got));
        EXPECT_EQ(c.expect, got) << std::hex << "truncated 0x" << c.truncated << " length " << c.len << " largest 0x"
                                 << c.largest;
    }
    // Five bytes of room, so a length of 5 is refused for its value and not for want of space. The
    // 7 in got must survive both refusals, which shows that a failed expansion leaves its output
    // alone.
    uint8_t enc[5] = {};
    uint64_t got = 7;
    EXPECT_EQ(0, kvrl_quic_wire_expand_pn(enc, 0, 0, &got));
    EXPECT_EQ(0, kvrl_quic_wire_expand_pn(enc, 5, 0, &got));
    EXPECT_EQ(7u, got);
    EXPECT_EQ(0, kvrl_quic_wire_write_pn(1, enc, 0));
    EXPECT_EQ(0, kvrl_quic_wire_write_pn(1, enc, 5));
}

// Truncation then expansion gives the number back whenever the length was
// chosen for it (RFC 9000 section 17.1).
TEST_F(QuicWirePkt, ChosenLengthExpandsBack) {
    // UINT64_MAX means that nothing has been acknowledged yet.
    const uint64_t acked[] = {UINT64_MAX, 0, 1, 1000, 0xabe8b3, 0x7fffffff, (uint64_t(1) << 40)};
    // The gaps sit on and beside half of the 1-, 2- and 3-byte windows (128, 32768, 8388608),
    // where the chosen length changes; 2^30 needs four bytes.
    const uint64_t gaps[] = {1, 2, 127, 128, 129, 1000, 32767, 32768, 32769, 8388607, 8388608, 8388609, 1u << 30};
    for (uint64_t a : acked) {
        for (uint64_t g : gaps) {
            // With nothing acknowledged the gap counts from before packet 0, so a gap of 1 is
            // packet 0 and a gap of 128 is packet 127.
            const uint64_t pn = a == UINT64_MAX ? g - 1 : a + g;
            const size_t len = kvrl_quic_wire_choose_pn_len(pn, a);
            uint8_t enc[4];
            ASSERT_EQ(1, kvrl_quic_wire_write_pn(pn, enc, len));
            // The receiver has seen at least the acknowledged number.
            uint64_t got = 0;
            // The receiver side has no value for "nothing seen", so 0 takes the place of
            // UINT64_MAX. Passing UINT64_MAX on would make the expected number wrap.
            ASSERT_EQ(1, kvrl_quic_wire_expand_pn(enc, len, a == UINT64_MAX ? 0 : a, &got));
            EXPECT_EQ(pn, got) << "pn " << pn << " acked " << a << " length " << len;
        }
    }
}

// RFC 9000 appendix A.2 on section 17.1's examples, and the 127/128 edge.
TEST_F(QuicWirePkt, ChoosePacketNumberLength) {
    // The length follows from the distance pn - acked: up to 128 fits one byte, up to 32768 two,
    // up to 8388608 three, and anything larger takes four. So 228 after 100 (distance 128) needs
    // one byte and 229 needs two. With nothing acknowledged the distance is pn + 1, which puts the
    // edge between 127 and 128.
    struct {
        uint64_t pn, acked;
        size_t expect;
    } const cases[] = {
        {0xac5c02, 0xabe8b3, 2}, {0xace8fe, 0xabe8b3, 3}, {127, UINT64_MAX, 1}, {128, UINT64_MAX, 2},
        {0, UINT64_MAX, 1},      {228, 100, 1},           {229, 100, 2},        {32768 + 5, 5, 2},
        {32769 + 5, 5, 3},       {8388608, 0, 3},         {8388609, 0, 4},      {UINT64_MAX - 1, 0, 4},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expect, kvrl_quic_wire_choose_pn_len(c.pn, c.acked)) << c.pn << " after " << c.acked;
    }
}

// The decoder's refusals and edge cases, one table of datagrams.
struct DecodeCase {
    const char *name;
    const char *hex;
    // The destination id's length for a short header, which does not carry it on the wire. Long
    // headers state their own.
    size_t short_len;
    // Nonzero decodes a packet whose header protection is still on, so the packet number and its
    // length cannot be read yet.
    int partial;
    int ok;
    // The failure flags expected: 0 on success, 1 for a malformed header, 3 when the version is
    // the reason.
    uint64_t fail;
    uint8_t type;
    // What is left after the packet number. A Retry has no number, so its 5-byte token and 16-byte
    // tag count together as 21.
    uint64_t payload_length;
};
// A version-1 Initial: type byte, version, ids, token length, Length, pn.
const DecodeCase kDecode[] = {
    {"short header of 20 bytes", "400102030405060708090a0b0c0d0e0f10111213", 0, 0, 0, 1, 0, 0},
    {"short header of 21 bytes",
     "4000010203040506070809"
     "0a0b0c0d0e0f1011121314",
     0, 0, 1, 0, QUIC_PACKET_TYPE_1RTT, 20},
    {"short header without fixed bit",
     "0000010203040506070809"
     "0a0b0c0d0e0f1011121314",
     0, 0, 0, 1, 0, 0},
    {"short header id of 21",
     "40"
     "000102030405060708090a0b0c0d0e0f1011121314"
     "15161718191a1b1c1d1e1f",
     21, 0, 0, 1, 0, 0},
    {"short header in partial mode",
     "43"
     "0001020304050607"
     "08090a0b"
     "0c0d0e0f101112131415161718191a1b",
     8, 1, 1, 0, QUIC_PACKET_TYPE_1RTT, 16},
    {"fewer than 7 bytes", "c0000000010000", 0, 0, 0, 1, 0, 0},
    {"long dcid length 21",
     "c000000001"
     "15"
     "000102030405060708090a0b0c0d0e0f1011121314"
     "00"
     "000000",
     0, 0, 0, 1, 0, 0},
    {"Version Negotiation dcid length 21",
     "8000000000"
     "15"
     "000102030405060708090a0b0c0d0e0f1011121314"
     "00"
     "00000001",
     0, 0, 0, 1, 0, 0},
    {"Version Negotiation of 6 bytes",
     "80000000000000"
     "000000010000",
     0, 0, 0, 1, 0, 0},
    {"Version Negotiation of 8 bytes",
     "80000000000000"
     "00000001ff00001d",
     0, 0, 1, 0, QUIC_PACKET_TYPE_VERSION_NEG, 8},
    {"version 2",
     "d06b3343cf"
     "04"
     "01020304"
     "02"
     "0506"
     "00"
     "0000000000000000000000000000",
     0, 0, 0, 3, 0, 0},
    {"version 1 without fixed bit",
     "8000000001"
     "00"
     "00"
     "00"
     "04"
     "00000000"
     "0000000000000000000000",
     0, 0, 0, 1, 0, 0},
    {"Initial token length 0",
     "c000000001"
     "00"
     "00"
     "00"
     "05"
     "00"
     "000000000000000000000000000000",
     0, 0, 1, 0, QUIC_PACKET_TYPE_INITIAL, 4},
    {"Initial token past the end",
     "c000000001"
     "00"
     "00"
     "10"
     "05"
     "00"
     "0000000000000000000000000000",
     0, 0, 0, 1, 0, 0},
    {"Initial token of 2",
     "c000000001"
     "00"
     "00"
     "02abcd"
     "04"
     "00"
     "000000"
     "0000000000000000000000",
     0, 0, 1, 0, QUIC_PACKET_TYPE_INITIAL, 3},
    {"Handshake Length 3",
     "e000000001"
     "00"
     "00"
     "03"
     "00"
     "00000000000000000000000000000000",
     0, 0, 0, 1, 0, 0},
    {"Handshake Length 4 partial",
     "e000000001"
     "00"
     "00"
     "04"
     "00000000"
     "000000000000000000000000",
     0, 1, 1, 0, QUIC_PACKET_TYPE_HANDSHAKE, 0},
    {"Handshake Length past the end",
     "e000000001"
     "00"
     "00"
     "40ff"
     "00"
     "000000000000000000000000000000",
     0, 0, 0, 1, 0, 0},
    {"0-RTT Length varint cut",
     "d000000001"
     "00"
     "00"
     "80",
     0, 0, 0, 1, 0, 0},
    {"Retry",
     "f000000001"
     "00"
     "08f067a5502a4262b5"
     "746f6b656e"
     "04a265ba2eff4d829058fb3f0f2496ba",
     0, 0, 1, 0, QUIC_PACKET_TYPE_RETRY, 21},
};

TEST_F(QuicWirePkt, DecodeEdgeCases) {
    for (const DecodeCase &c : kDecode) {
        // Must outlive the reader, the header and the positions, which point into it.
        const Bytes in = from_hex(c.hex);
        kvrl::PacketReader r(in);
        QUIC_PACKET_HEADER h{};
        QUIC_PACKET_HEADER_POSITIONS pos{};
        // Starts at a value no row expects, so a success that left the flags unwritten would show.
        uint64_t fail = 99;
        EXPECT_EQ(c.ok, kvrl_quic_wire_read_header(r.raw(), c.short_len, c.partial, 0, &h, &pos, &fail)) << c.name;
        EXPECT_EQ(c.fail, fail) << c.name;
        if (c.ok) {
            EXPECT_EQ(c.type, h.packet_type) << c.name;
            EXPECT_EQ(c.payload_length, h.payload_length) << c.name;
            // The start is an address inside the input, which shows that the positions refer to
            // the caller's bytes and not to a copy.
            EXPECT_EQ(pos.start, in.data()) << c.name;
        }
    }
}

TEST_F(QuicWirePkt, UnsupportedVersionStillGivesIds) {
    const Bytes in = from_hex(
        "c0ff00001d"
        "04"
        "01020304"
        "02"
        "0506"
        "0000000000000000000000000000");
    kvrl::PacketReader r(in);
    QUIC_PACKET_HEADER h{};
    uint64_t fail = 0;
    // The call fails, yet the version and both ids are filled in: a server needs them to answer
    // with a Version Negotiation packet. The null positions argument is allowed.
    ASSERT_EQ(0, kvrl_quic_wire_read_header(r.raw(), 0, 0, 0, &h, nullptr, &fail));
    EXPECT_EQ(QUIC_HEADER_FAIL_DECODE | QUIC_HEADER_FAIL_VERSION, fail);
    EXPECT_EQ(0xff00001du, h.version);
    EXPECT_EQ("01020304", to_hex(id_bytes(h.dcid)));
    EXPECT_EQ("0506", to_hex(id_bytes(h.scid)));
}

TEST_F(QuicWirePkt, InitialFieldsAndTokenPointer) {
    // Token length 0: no token pointer.  Length 4 partial: the sample sits
    // right after the assumed 4-byte number and reaches the input's end.
    const Bytes in = from_hex(
        "c300000001"
        "02aabb"
        "01cc"
        "00"
        "4017"
        "00000007"
        "0102030405060708090a0b0c0d0e0f10"
        "111213"
        "ffff");
    kvrl::PacketReader r(in);
    QUIC_PACKET_HEADER h{};
    QUIC_PACKET_HEADER_POSITIONS pos{};
    // The header takes 1 type byte, 4 of version, 3 and 2 for the ids with their lengths, 1 token
    // length and 2 for Length, so the number starts at 13 and the payload at 17. Length 0x4017 is
    // the varint 23; less the 4-byte number, 19 bytes of payload remain.
    ASSERT_EQ(1, kvrl_quic_wire_read_header(r.raw(), 0, 0, 0, &h, &pos, nullptr));
    EXPECT_EQ(nullptr, h.token);
    EXPECT_EQ(4u, h.pn_length);
    EXPECT_EQ("00000007", to_hex(h.pn_bytes, 4));
    EXPECT_EQ(19u, h.payload_length);
    EXPECT_EQ(in.data() + 17, h.payload);
    EXPECT_EQ(in.data() + 13, pos.pn_field);
    EXPECT_EQ(in.data() + 17, pos.sample);
    // The sample's room runs to the end of the input, 21 bytes, and so counts the 2 bytes behind
    // this packet too.
    EXPECT_EQ(in.size() - 17, pos.sample_length);
    EXPECT_EQ(2u, r.remaining());  // the reader stands after the packet
    // With the no-data flag the reader stays after the packet number.
    kvrl::PacketReader r2(in);
    // h still holds the payload pointer from the first decode, so finding null afterwards shows
    // that the flag makes the decoder clear it.
    ASSERT_EQ(1, kvrl_quic_wire_read_header(r2.raw(), 0, 0, 1, &h, nullptr, nullptr));
    EXPECT_EQ(nullptr, h.payload);
    EXPECT_EQ(in.size() - 17, r2.remaining());
}

// Headers of every type encoded, measured and decoded back.
TEST_F(QuicWirePkt, EncodeDecodeRoundTrip) {
    const Bytes token = from_hex("0102030405");
    // The last two rows straddle a varint edge: a 2-byte number and 16382 bytes make a Length of
    // 16384, which needs four bytes, while 16381 make 16383, the largest that fits in two.
    struct {
        uint8_t type;
        size_t pn_len;
        uint64_t payload_len;
    } const cases[] = {
        {QUIC_PACKET_TYPE_INITIAL, 1, 20},      {QUIC_PACKET_TYPE_INITIAL, 4, 1200},
        {QUIC_PACKET_TYPE_0RTT, 2, 30},         {QUIC_PACKET_TYPE_HANDSHAKE, 3, 17},
        {QUIC_PACKET_TYPE_1RTT, 1, 40},         {QUIC_PACKET_TYPE_1RTT, 4, 16383},
        {QUIC_PACKET_TYPE_HANDSHAKE, 2, 16382}, {QUIC_PACKET_TYPE_HANDSHAKE, 2, 16381},
    };
    for (const auto &c : cases) {
        QUIC_PACKET_HEADER h{};
        h.packet_type = c.type;
        // A short header carries neither version nor source id. They stay zero here so that the
        // comparison with the decoded header holds.
        h.version = c.type == QUIC_PACKET_TYPE_1RTT ? 0 : 1;
        h.dcid = conn_id(from_hex("0011223344556677"));
        if (c.type != QUIC_PACKET_TYPE_1RTT) {
            h.scid = conn_id(from_hex("8899aa"));
        }
        h.pn_length = static_cast<uint8_t>(c.pn_len);
        h.reserved_bits = 0;
        // Key phase and spin exist only in the short header's first byte, so they are set for that
        // type alone.
        h.key_phase = c.type == QUIC_PACKET_TYPE_1RTT;
        h.spin = c.type == QUIC_PACKET_TYPE_1RTT;
        // Writes only the low pn_len bytes, so a length of 2 gives 03 04. The rest of pn_bytes
        // stays zero, which lets the comparison below cover all four.
        ASSERT_EQ(1, kvrl_quic_wire_write_pn(0x01020304, h.pn_bytes, c.pn_len));
        if (c.type == QUIC_PACKET_TYPE_INITIAL) {
            h.token = token.data();
            h.token_length = token.size();
        }
        h.payload_length = c.payload_len;
        Bytes buf(20000, 0xee);
        kvrl::PacketWriter w;
        ASSERT_TRUE(w.init_fixed(buf));
        QUIC_PACKET_HEADER_POSITIONS pos{};
        // The short id length passed here must equal the destination id's 8 bytes;
        // EncodeRefusalsAndRetry covers a mismatch.
        ASSERT_EQ(1, kvrl_quic_wire_write_header(w.raw(), 8, &h, &pos)) << int(c.type);
        const size_t hlen = kvrl_quic_wire_header_encoded_len(8, &h);
        // The room for the payload is made but not written.
        EXPECT_EQ(hlen, w.total());
        EXPECT_EQ(buf.data(), pos.start);
        EXPECT_EQ(buf.data() + hlen - c.pn_len, pos.pn_field);
        // The sample starts 4 bytes after the start of the number, whatever its real length. A
        // 1-byte number with 20 bytes of payload leaves 17.
        EXPECT_EQ(c.pn_len + c.payload_len - 4, pos.sample_length);
        // The filler in buf stands as the payload. The decoder needs those bytes present, since it
        // checks Length against the input.
        kvrl::PacketReader r(buf.data(), hlen + c.payload_len);
        QUIC_PACKET_HEADER d{};
        ASSERT_EQ(1, kvrl_quic_wire_read_header(r.raw(), 8, 0, 0, &d, nullptr, nullptr)) << int(c.type);
        EXPECT_EQ(h.packet_type, d.packet_type);
        EXPECT_EQ(h.pn_length, d.pn_length);
        EXPECT_EQ(0, std::memcmp(h.pn_bytes, d.pn_bytes, 4));
        EXPECT_EQ(h.payload_length, d.payload_length);
        EXPECT_EQ(h.key_phase, d.key_phase);
        EXPECT_EQ(h.spin, d.spin);
        EXPECT_TRUE(kvrl_quic_conn_id_eq(&h.dcid, &d.dcid));
        EXPECT_TRUE(kvrl_quic_conn_id_eq(&h.scid, &d.scid));
        EXPECT_EQ(h.token_length, d.token_length);
        EXPECT_TRUE(r.empty());
    }
}

TEST_F(QuicWirePkt, EncodeRefusalsAndRetry) {
    // A valid Handshake header, which the refusal cases copy and then spoil in one respect.
    QUIC_PACKET_HEADER h{};
    h.packet_type = QUIC_PACKET_TYPE_HANDSHAKE;
    h.version = 1;
    h.pn_length = 1;
    QUIC_PACKET_HEADER_POSITIONS pos{};
    // Positions into a growable buffer would dangle after it grows.
    BUF_MEM *mem = BUF_MEM_create();
    ASSERT_NE(nullptr, mem);
    kvrl::PacketWriter grow;
    ASSERT_TRUE(grow.init_buffer(mem));
    EXPECT_EQ(0, kvrl_quic_wire_write_header(grow.raw(), 0, &h, &pos));
    // The same header goes into the same writer once no positions are asked for, so the refusal
    // above was about the positions alone.
    EXPECT_EQ(1, kvrl_quic_wire_write_header(grow.raw(), 0, &h, nullptr));
    // The writer is given up before the buffer it writes into is released.
    grow.discard();
    BUF_MEM_release(mem);

    Bytes buf(100);
    kvrl::PacketWriter w;
    struct {
        const char *name;
        void (*edit)(QUIC_PACKET_HEADER &);
    } const refusals[] = {
        {"partial", [](QUIC_PACKET_HEADER &x) { x.partial = 1; }},
        {"pn length 0", [](QUIC_PACKET_HEADER &x) { x.pn_length = 0; }},
        {"pn length 5", [](QUIC_PACKET_HEADER &x) { x.pn_length = 5; }},
        {"dcid 21", [](QUIC_PACKET_HEADER &x) { x.dcid.id_length = 21; }},
        {"unknown type", [](QUIC_PACKET_HEADER &x) { x.packet_type = 7; }},
        {"Version Negotiation with a version",
         [](QUIC_PACKET_HEADER &x) { x.packet_type = QUIC_PACKET_TYPE_VERSION_NEG; }},
        {"short id length mismatch", [](QUIC_PACKET_HEADER &x) { x.packet_type = QUIC_PACKET_TYPE_1RTT; }},
    };
    for (const auto &c : refusals) {
        QUIC_PACKET_HEADER x = h;
        // A short header's id must match the length passed below, which is 4, so turning this
        // 3-byte id into a 1-RTT header is refused. The long types carry their own id lengths and
        // do not mind the difference.
        x.dcid.id_length = 3;
        c.edit(x);
        ASSERT_TRUE(w.init_fixed(buf));
        EXPECT_EQ(0, kvrl_quic_wire_write_header(w.raw(), 4, &x, &pos)) << c.name;
        // The measuring call refuses the same headers and says so with 0, so a caller can tell a
        // refusal from a real length.
        EXPECT_EQ(0u, kvrl_quic_wire_header_encoded_len(4, &x)) << c.name;
    }

    // A Retry: its token without a length, no Length, no packet number, no
    // positions; the bytes are RFC 9001 A.4's packet before its tag.
    const Bytes token = from_hex("746f6b656e");
    QUIC_PACKET_HEADER r{};
    r.packet_type = QUIC_PACKET_TYPE_RETRY;
    r.version = 1;
    // These fill the low four bits of the first byte, turning 0xf0 into the 0xff expected below.
    r.retry_bits = 0xf;
    r.scid = conn_id(from_hex("f067a5502a4262b5"));
    r.token = token.data();
    r.token_length = token.size();
    ASSERT_TRUE(w.init_fixed(buf));
    ASSERT_EQ(1, kvrl_quic_wire_write_header(w.raw(), 0, &r, &pos));
    // pos was also passed to the refused calls, so a Retry has to leave the fields that do not
    // apply to it null or zero.
    EXPECT_EQ(nullptr, pos.pn_field);
    EXPECT_EQ(0u, pos.sample_length);
    EXPECT_EQ("ff000000010008f067a5502a4262b5746f6b656e", to_hex(buf.data(), w.total()));
}

TEST_F(QuicWirePkt, PeekDestConnId) {
    // short_len matters only for short headers: the Initial yields its own 4-byte id although 8 is
    // passed. After a short header's id at least 20 bytes must follow, the longest packet number
    // and a 16-byte sample, so 19 are refused. The fixed bit is required except in Version
    // Negotiation, where the version is 0.
    struct {
        const char *name;
        const char *hex;
        size_t short_len;
        int ok;
        const char *dcid;
    } const cases[] = {
        {"Initial",
         "c000000001"
         "04aabbccdd"
         "00",
         8, 1, "aabbccdd"},
        {"Initial cut",
         "c000000001"
         "04aabbcc",
         8, 0, ""},
        {"Version Negotiation without fixed bit",
         "8000000000"
         "02aabb"
         "00",
         8, 1, "aabb"},
        {"version 1 without fixed bit",
         "8000000001"
         "02aabb",
         8, 0, ""},
        {"id length 21",
         "c000000001"
         "15"
         "000102030405060708090a0b0c0d0e0f1011121314",
         8, 0, ""},
        {"short",
         "40"
         "0102030405060708"
         "0000000000000000000000000000000000000000",
         8, 1, "0102030405060708"},
        {"short too short",
         "40"
         "0102030405060708"
         "00000000000000000000000000000000000000",
         8, 0, ""},
        {"short without fixed bit",
         "00"
         "0102030405060708"
         "0000000000000000000000000000000000000000",
         8, 0, ""},
        {"short id length 21",
         "40"
         "0102030405060708"
         "0000000000000000000000000000000000000000",
         21, 0, ""},
        {"6 bytes", "c00000000100", 0, 0, ""},
    };
    for (const auto &c : cases) {
        const Bytes in = from_hex(c.hex);
        QUIC_CONN_ID id{};
        EXPECT_EQ(c.ok, kvrl_quic_wire_peek_dest_conn_id(in.data(), in.size(), c.short_len, &id)) << c.name;
        // The id is compared only on success; for a refusal nothing is claimed about its contents.
        if (c.ok) {
            EXPECT_EQ(c.dcid, to_hex(id_bytes(id))) << c.name;
        }
    }
}

// An AEAD open as the receive layer does it: nonce = IV xor packet number,
// the header as additional data.
Bytes aead_open(const char *cipher_name, const Bytes &key, const Bytes &iv, uint64_t pn, const Bytes &aad,
                const Bytes &ct_and_tag) {
    Bytes nonce = iv;
    // The packet number goes in big-endian against the end of the IV: i = 0 takes its lowest byte
    // to the last nonce byte. Packet number 2 therefore changes that one byte only.
    for (size_t i = 0; i < 8; ++i) {
        nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
    }
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The last 16 bytes are the tag, so the input must hold at least that many.
    Bytes out(ct_and_tag.size() - 16);
    Bytes tag(ct_and_tag.end() - 16, ct_and_tag.end());
    int n = 0, m = 0;
    // The order matters: the header goes in with no output buffer, as additional data, before the
    // ciphertext, and the tag is set before the final call, which verifies it. The chain stops at
    // the first step that fails.
    bool ok = c != nullptr && ctx != nullptr && EVP_DecryptInit_ex2(ctx, c, key.data(), nonce.data(), nullptr) &&
              EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) &&
              EVP_DecryptUpdate(ctx, out.data(), &n, ct_and_tag.data(), static_cast<int>(out.size())) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    // Failure comes back as an empty vector, so an empty plaintext would look the same. The caller
    // here expects a payload each time.
    return ok ? out : Bytes{};
}

// RFC 9001 A.2, A.3 and A.5 received: partial decode, header protection
// removed at the decoded positions, full decode, the packet number expanded
// against what a fresh connection has seen, the payload opened.
TEST_F(QuicWirePkt, Rfc9001PacketsReceived) {
    const kvrl_test::Json &v = rfc9001();
    struct {
        const char *name;
        const kvrl_test::Json &pkt;
        Bytes key, iv, hp;
        uint32_t hp_id;
        const char *aead;
        size_t short_len;
        // The short header carries only the low bytes of a large packet number; the high ones come
        // from this value. With 0 the expansion would settle on a small number and the nonce would
        // be wrong.
        uint64_t largest;
        Bytes plain;
    } const cases[] = {
        {"A.2 client Initial", v["client_initial"], v["client"].hex("key"), v["client"].hex("iv"),
         v["client"].hex("hp"), QUIC_HP_CIPHER_AES_128, "AES-128-GCM", 0, 0, v["client_initial"].hex("crypto_frame")},
        {"A.3 server Initial", v["server_initial"], v["server"].hex("key"), v["server"].hex("iv"),
         v["server"].hex("hp"), QUIC_HP_CIPHER_AES_128, "AES-128-GCM", 0, 0, v["server_initial"].hex("payload")},
        {"A.5 ChaCha20 short header", v["chacha20_short_header"], v["chacha20_short_header"].hex("key"),
         v["chacha20_short_header"].hex("iv"), v["chacha20_short_header"].hex("hp"), QUIC_HP_CIPHER_CHACHA20,
         "ChaCha20-Poly1305", 0, 654360563, v["chacha20_short_header"].hex("payload_plaintext")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The vector file uses different key names from packet to packet, here and for the sample
        // and the number below. The copy is writable because unprotecting changes it in place.
        Bytes pkt = c.pkt.has("protected_packet") ? c.pkt.hex("protected_packet") : c.pkt.hex("packet");
        QUIC_HDR_PROTECTOR hpr{};
        ASSERT_EQ(1, kvrl_quic_hdr_protector_init(&hpr, nullptr, nullptr, c.hp_id, c.hp.data(), c.hp.size()));
        kvrl::PacketReader r(pkt);
        QUIC_PACKET_HEADER h{};
        QUIC_PACKET_HEADER_POSITIONS pos{};
        // Partial, because the low bits of the first byte and the packet number are still masked.
        // What counts here is the positions.
        ASSERT_EQ(1, kvrl_quic_wire_read_header(r.raw(), c.short_len, 1, 0, &h, &pos, nullptr));
        EXPECT_EQ(1u, h.partial);
        const Bytes sample = c.pkt.has("sample") ? c.pkt.hex("sample") : c.pkt.hex("hp_sample");
        EXPECT_EQ(to_hex(sample), to_hex(pos.sample, 16));
        // Writes through pos into pkt, so the decode that follows sees the clear header.
        ASSERT_EQ(1, kvrl_quic_hdr_protector_unprotect(&hpr, &pos));
        // A new reader is needed, since the first one has already moved past the packet.
        kvrl::PacketReader r2(pkt);
        ASSERT_EQ(1, kvrl_quic_wire_read_header(r2.raw(), c.short_len, 0, 0, &h, &pos, nullptr));
        const size_t hdr_len = static_cast<size_t>(h.payload - pkt.data());
        EXPECT_EQ(to_hex(c.pkt.hex("unprotected_header")), to_hex(pkt.data(), hdr_len));
        uint64_t pn = 0;
        ASSERT_EQ(1, kvrl_quic_wire_expand_pn(h.pn_bytes, h.pn_length, c.largest, &pn));
        EXPECT_EQ(static_cast<uint64_t>(c.pkt["packet_number"].is_null() ? c.pkt["pn"].integer()
                                                                         : c.pkt["packet_number"].integer()),
                  pn);
        // Taken after unprotecting: the AEAD covers the clear header, and with the masked bytes
        // the tag would not match.
        const Bytes aad(pkt.data(), pkt.data() + hdr_len);
        const Bytes body(h.payload, h.payload + h.payload_length);
        const Bytes plain = aead_open(c.aead, c.key, c.iv, pn, aad, body);
        ASSERT_FALSE(plain.empty());
        // The client's Initial is padded with zeros to 1162 bytes.
        ASSERT_GE(plain.size(), c.plain.size());
        EXPECT_EQ(to_hex(c.plain), to_hex(plain.data(), c.plain.size()));
        // Where the vector gives the whole payload this loop does not run.
        for (size_t i = c.plain.size(); i < plain.size(); ++i) {
            ASSERT_EQ(0, plain[i]) << i;
        }
        kvrl_quic_hdr_protector_cleanup(&hpr);
    }
    // A clean pass through decoding, unprotecting and opening must leave no error record behind.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// The same packets sent: the header encoded from the vector's fields, then
// protected at the encoder's positions over the vector's ciphertext.
TEST_F(QuicWirePkt, Rfc9001HeadersProtected) {
    const kvrl_test::Json &v = rfc9001();
    struct {
        const char *name;
        const kvrl_test::Json &pkt;
        Bytes hp;
        uint32_t hp_id;
        size_t short_len;
    } const cases[] = {
        {"A.2", v["client_initial"], v["client"].hex("hp"), QUIC_HP_CIPHER_AES_128, 0},
        {"A.3", v["server_initial"], v["server"].hex("hp"), QUIC_HP_CIPHER_AES_128, 0},
        {"A.5", v["chacha20_short_header"], v["chacha20_short_header"].hex("hp"), QUIC_HP_CIPHER_CHACHA20, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes want = c.pkt.has("protected_packet") ? c.pkt.hex("protected_packet") : c.pkt.hex("packet");
        const Bytes unprot = c.pkt.hex("unprotected_header");
        // The fields, read from the unprotected header.
        kvrl::PacketReader r(unprot);
        QUIC_PACKET_HEADER h{};
        // The unprotected header alone is too short to decode; take the
        // fields from it with the vector's ciphertext behind.
        Bytes joined = unprot;
        // Protection changes bits but no lengths, so the ciphertext starts at the same offset in
        // the protected packet as behind the clear header.
        joined.insert(joined.end(), want.begin() + static_cast<long>(unprot.size()), want.end());
        kvrl::PacketReader rj(joined);
        ASSERT_EQ(1, kvrl_quic_wire_read_header(rj.raw(), c.short_len, 0, 0, &h, nullptr, nullptr));
        Bytes out(want.size());
        kvrl::PacketWriter w;
        ASSERT_TRUE(w.init_fixed(out));
        QUIC_PACKET_HEADER_POSITIONS pos{};
        ASSERT_EQ(1, kvrl_quic_wire_write_header(w.raw(), c.short_len, &h, &pos));
        // The encoder must choose the same varint widths as the vector, or the ciphertext would
        // land at the wrong offset.
        ASSERT_EQ(unprot.size(), w.total());
        EXPECT_EQ(to_hex(unprot), to_hex(out.data(), unprot.size()));
        // The ciphertext has to be in place before the mask is made, because the sample is read
        // from it in out.
        std::memcpy(out.data() + unprot.size(), h.payload, static_cast<size_t>(h.payload_length));
        QUIC_HDR_PROTECTOR hpr{};
        ASSERT_EQ(1, kvrl_quic_hdr_protector_init(&hpr, nullptr, nullptr, c.hp_id, c.hp.data(), c.hp.size()));
        // One byte masks the first header byte, the other four the packet number.
        uint8_t mask[5];
        ASSERT_EQ(1, hdr_generate_mask(&hpr, pos.sample, pos.sample_length, mask));
        EXPECT_EQ(to_hex(c.pkt.has("mask") ? c.pkt.hex("mask") : c.pkt.hex("hp_mask")), to_hex(mask, 5));
        ASSERT_EQ(1, kvrl_quic_hdr_protector_protect(&hpr, &pos));
        // Comparing the whole buffer also shows that protecting touched nothing beyond the header.
        EXPECT_EQ(to_hex(want), to_hex(out));
        kvrl_quic_hdr_protector_cleanup(&hpr);
    }
}

TEST_F(QuicWirePkt, ProtectorRefusals) {
    // Cleanup of a protector never set up, twice.
    kvrl_quic_hdr_protector_cleanup(&hpr_);
    kvrl_quic_hdr_protector_cleanup(&hpr_);
    // Long enough for each length in the table, so a refusal comes from the length passed and not
    // from reading past the key.
    const Bytes key(32, 7);
    struct {
        const char *name;
        uint32_t id;
        size_t key_len;
        int reason;
    } const cases[] = {
        {"unknown cipher", 4, 16, ERR_R_UNSUPPORTED},
        {"cipher id 0", 0, 16, ERR_R_UNSUPPORTED},
        {"AES-128 with 32 bytes", QUIC_HP_CIPHER_AES_128, 32, ERR_R_EVP_LIB},
        {"AES-256 with 16 bytes", QUIC_HP_CIPHER_AES_256, 16, ERR_R_EVP_LIB},
        {"ChaCha20 with 16 bytes", QUIC_HP_CIPHER_CHACHA20, 16, ERR_R_EVP_LIB},
    };
    for (const auto &c : cases) {
        ERR_clear_all();
        EXPECT_EQ(0, kvrl_quic_hdr_protector_init(&hpr_, nullptr, nullptr, c.id, key.data(), c.key_len)) << c.name;
        EXPECT_EQ(ERR_PACK(ERR_LIB_SSL, c.reason), ERR_peek_oldest_code() & ~0u) << c.name;
        // A failed set-up leaves no context behind, so the next round and the tear-down can reuse
        // the protector.
        EXPECT_EQ(nullptr, hpr_.cipher_ctx);
    }
    // A sample of 15 bytes is local misuse: an error for every cipher.
    const uint32_t ids[] = {QUIC_HP_CIPHER_AES_128, QUIC_HP_CIPHER_AES_256, QUIC_HP_CIPHER_CHACHA20};
    // Key lengths, in the same order as ids.
    const size_t lens[] = {16, 32, 32};
    for (size_t i = 0; i < 3; ++i) {
        ERR_clear_all();
        ASSERT_EQ(1, kvrl_quic_hdr_protector_init(&hpr_, nullptr, nullptr, ids[i], key.data(), lens[i]));
        uint8_t sample[16] = {}, mask[5];
        EXPECT_EQ(0, hdr_generate_mask(&hpr_, sample, 15, mask));
        EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT, oldest_reason());
        EXPECT_EQ(1, hdr_generate_mask(&hpr_, sample, 16, mask));
        // The low two bits of 0xc3 announce a 4-byte number, so each of the four number bytes is
        // masked. Unprotecting must restore the first byte before it can tell how many of them to
        // restore.
        uint8_t first = 0xc3, pn[4] = {1, 2, 3, 4};
        // Protect then unprotect is the identity.
        ASSERT_EQ(1, kvrl_quic_hdr_protector_protect_fields(&hpr_, sample, 16, &first, pn));
        ASSERT_EQ(1, kvrl_quic_hdr_protector_unprotect_fields(&hpr_, sample, 16, &first, pn));
        EXPECT_EQ(0xc3, first);
        EXPECT_EQ("01020304", to_hex(pn, 4));
        // hpr_ is set up again in the next round, so its context is released here first.
        kvrl_quic_hdr_protector_cleanup(&hpr_);
    }
}

// RFC 9001 A.4: the Retry's tag for the client's original id; one bit
// changed in the tag, the token or the id and it is refused.
TEST_F(QuicWirePkt, Rfc9001RetryTag) {
    const Bytes packet = rfc9001()["retry"].hex("packet");
    // The original destination id is part of what the tag covers but does not travel in the Retry,
    // so both calls take it as an argument.
    const QUIC_CONN_ID odcid = conn_id(rfc9001().hex("client_dcid"));
    // The decoded header points into p, so the packet must live as long as the header is used.
    auto decode = [](const Bytes &p, QUIC_PACKET_HEADER &h) {
        kvrl::PacketReader r(p);
        return kvrl_quic_wire_read_header(r.raw(), 0, 0, 0, &h, nullptr, nullptr);
    };
    QUIC_PACKET_HEADER h{};
    ASSERT_EQ(1, decode(packet, h));
    uint8_t tag[16];
    ASSERT_EQ(1, kvrl_quic_calculate_retry_integrity_tag(nullptr, nullptr, &h, &odcid, tag));
    EXPECT_EQ(to_hex(packet.data() + packet.size() - 16, 16), to_hex(tag, 16));
    EXPECT_EQ(1, kvrl_quic_validate_retry_integrity_tag(nullptr, nullptr, &h, &odcid));
    struct {
        const char *name;
        // 1 to 16 falls in the tag, and 17 is the last byte of the token in front of it.
        size_t byte;  // from the packet's end; 0: the id
    } const flips[] = {{"tag", 1}, {"tag first byte", 16}, {"token", 17}, {"id", 0}};
    for (const auto &f : flips) {
        Bytes p = packet;
        QUIC_CONN_ID id = odcid;
        if (f.byte == 0) {
            id.id_bytes[3] ^= 0x10;
        } else {
            p[p.size() - f.byte] ^= 0x01;
        }
        QUIC_PACKET_HEADER x{};
        // The changed packet still decodes, as the decoder does not look at the tag; only the
        // validation tells it apart.
        ASSERT_EQ(1, decode(p, x));
        EXPECT_EQ(0, kvrl_quic_validate_retry_integrity_tag(nullptr, nullptr, &x, &id)) << f.name;
    }
    // A tag that does not match is an ordinary result and leaves no error record, while the misuse
    // below does.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // Not a Retry, or no room for a tag.
    QUIC_PACKET_HEADER bad = h;
    // One byte less than the tag needs.
    bad.payload_length = 15;
    EXPECT_EQ(0, kvrl_quic_calculate_retry_integrity_tag(nullptr, nullptr, &bad, &odcid, tag));
    EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT, oldest_reason());
    ERR_clear_all();
    // Starts again from the good header, so that the packet type is the only thing wrong.
    bad = h;
    bad.packet_type = QUIC_PACKET_TYPE_INITIAL;
    EXPECT_EQ(0, kvrl_quic_calculate_retry_integrity_tag(nullptr, nullptr, &bad, &odcid, tag));
    EXPECT_EQ(0, kvrl_quic_validate_retry_integrity_tag(nullptr, nullptr, nullptr, &odcid));
    ERR_clear_all();
    // A Retry header the encoder refuses gives no tag and no error of its
    // own.
    struct {
        const char *name;
        void (*edit)(QUIC_PACKET_HEADER &);
    } const unwritable[] = {
        {"21-byte source id", [](QUIC_PACKET_HEADER &x) { x.scid.id_length = 21; }},
        {"token length without its bytes",
         [](QUIC_PACKET_HEADER &x) {
             // Both fields change together: a length with no bytes behind it is what the encoder
             // refuses.
             x.token = nullptr;
             x.token_length = 5;
         }},
    };
    for (const auto &u : unwritable) {
        QUIC_PACKET_HEADER x = h;
        u.edit(x);
        EXPECT_EQ(0, kvrl_quic_calculate_retry_integrity_tag(nullptr, nullptr, &x, &odcid, tag)) << u.name;
        EXPECT_EQ(0u, ERR_peek_oldest_code()) << u.name;
        ERR_clear_all();
    }
}

// A Retry built for sending (token in the header fields, 16 bytes of
// payload for the tag) and the same Retry decoded give one tag, for ids and
// tokens up to the largest a server sends: ngtcp2's client over IPv6 (18-
// and 17-byte ids, an 82-byte token: a 133-byte pseudo-packet), and 20-byte
// ids with a 197-byte token.
TEST_F(QuicWirePkt, RetryTagBuiltAndDecodedAgree) {
    struct {
        // Lengths in bytes. The rows run from a small Retry with no destination id to full 20-byte
        // ids with a 1000-byte token.
        size_t odcid, dcid, scid, token;
    } const cases[] = {{8, 0, 8, 5}, {18, 17, 18, 82}, {20, 20, 20, 197}, {20, 20, 20, 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.token) + "-byte token");
        Bytes token(c.token), odcid_b(c.odcid), dcid_b(c.dcid), scid_b(c.scid);
        for (size_t i = 0; i < token.size(); ++i) {
            token[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        for (size_t i = 0; i < c.odcid; ++i) {
            // Each id starts from a different value, so ids mixed up in decoding would change the
            // tag.
            odcid_b[i] = static_cast<uint8_t>(0xa0 + i);
        }
        for (size_t i = 0; i < c.dcid; ++i) {
            dcid_b[i] = static_cast<uint8_t>(0x10 + i);
        }
        for (size_t i = 0; i < c.scid; ++i) {
            scid_b[i] = static_cast<uint8_t>(0x40 + i);
        }
        const QUIC_CONN_ID odcid = conn_id(odcid_b);
        QUIC_PACKET_HEADER h{};
        h.packet_type = QUIC_PACKET_TYPE_RETRY;
        h.version = 1;
        h.retry_bits = 0x5;
        h.dcid = conn_id(dcid_b);
        h.scid = conn_id(scid_b);
        h.token = token.data();
        h.token_length = token.size();
        uint8_t tag_room[16] = {};
        // The calculation wants at least 16 bytes of payload as room for the tag. The result goes
        // to tag, so this room stays zero.
        h.payload = tag_room;
        h.payload_length = 16;
        uint8_t tag[16];
        ASSERT_EQ(1, kvrl_quic_calculate_retry_integrity_tag(nullptr, nullptr, &h, &odcid, tag));
        // Send it: header with token, then the tag.
        Bytes out(2000);
        kvrl::PacketWriter w;
        ASSERT_TRUE(w.init_fixed(out));
        ASSERT_EQ(1, kvrl_quic_wire_write_header(w.raw(), h.dcid.id_length, &h, nullptr));
        // Cut to the bytes written, so that the tag follows the token directly.
        out.resize(w.total());
        out.insert(out.end(), tag, tag + 16);
        QUIC_PACKET_HEADER d{};
        kvrl::PacketReader r(out);
        ASSERT_EQ(1, kvrl_quic_wire_read_header(r.raw(), 0, 0, 0, &d, nullptr, nullptr));
        // Once decoded, token and tag form one payload, 82 + 16 = 98 in the second row, while the
        // built header kept the token apart with 16 bytes of payload. The tag must come out the
        // same from both shapes.
        EXPECT_EQ(c.token + 16, d.payload_length);
        EXPECT_EQ(1, kvrl_quic_validate_retry_integrity_tag(nullptr, nullptr, &d, &odcid));
    }
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

}  // namespace
