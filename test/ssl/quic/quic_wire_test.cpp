// QUIC frames and transport-parameter entries: every frame encoded to known
// bytes and decoded back, every strict prefix refused, and the decoders'
// limits from RFC 9000 sections 18 and 19.
#include "ssl/quic/quic_wire.h"

#include "test/support/json.h"
#include "test/support/opener.h"

#include "internal/packet.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::from_hex;
using kvrl_test::to_hex;

// Runs an encoder over a fixed buffer and returns what it wrote (empty on
// failure).
Bytes encode(const std::function<bool(KVRL_PKT_WRITER *)> &enc, size_t room = 4096) {
    // The fixed buffer cannot grow, so an encoder that needs more than room bytes fails. Tests
    // pass a small room to provoke exactly that.
    Bytes buf(room);
    kvrl::PacketWriter w;
    // An encoder that returned true without writing a byte would look the same as a refusal,
    // because both come back as an empty vector. Tests that expect a refusal therefore check for
    // empty, and the encoders used here write at least one byte when they succeed.
    if (!w.init_fixed(buf) || !enc(w.raw())) {
        return {};
    }
    // Cuts the buffer down to the bytes written, so the result's size is the encoded length and
    // unused room never reaches a comparison.
    buf.resize(w.total());
    return buf;
}

class QuicWire : public kvrl_test::OpenerTest {};

// The array holds four bytes with its terminating NUL. The frames that use it pass the length 3 or
// 0 themselves, so the NUL is not sent.
const char kReason[] = "bye";
const uint8_t kData[] = {0xde, 0xad, 0xbe, 0xef, 0x01};

// Each frame: its encoder, the bytes it must give, and a decoder that must
// take those bytes whole and give the values back.
struct FrameCase {
    // Printed with each failed check, since one loop runs through all the cases.
    const char *name;
    std::function<bool(KVRL_PKT_WRITER *)> enc;
    // Lower-case hex, compared as text with what to_hex gives for the encoder's output.
    const char *hex;
    // Returns true only if the frame is read and its values match. It does not check that the
    // input is used up; the loop that calls it does that.
    std::function<bool(kvrl::PacketReader &)> dec;
};

// Adding a frame here puts it through every check of the loop below: exact bytes, round trip, type
// name, refusal of every cut and refusal of a short buffer. A form whose prefixes are themselves
// valid frames would need an exception there, as PADDING has.
std::vector<FrameCase> frame_cases() {
    std::vector<FrameCase> v;
    // Padding is a run of zero bytes, and the skipper returns how many it passed rather than a
    // success flag, hence the comparison with 3.
    v.push_back({"PADDING", [](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_padding(w, 3) == 1; }, "000000",
                 [](kvrl::PacketReader &r) { return kvrl_quic_wire_skip_padding(r.raw()) == 3; }});
    v.push_back({"PING", [](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_ping(w) == 1; }, "01",
                 [](kvrl::PacketReader &r) { return kvrl_quic_wire_read_frame_ping(r.raw()) == 1; }});
    v.push_back({"ACK with ECN",
                 [](KVRL_PKT_WRITER *w) {
                     // Ranges are given highest first with both ends inclusive, so {10, 10} is a
                     // single packet number.
                     QUIC_ACK_RANGE ranges[] = {{90, 100}, {50, 60}, {10, 10}};
                     // After the range pointer and count come the delay in nanoseconds, the ECT0,
                     // ECT1 and CE counts, and the flag that selects type 03 and appends those
                     // counts.
                     QUIC_FRAME_ACK a{ranges, 3, 800000, 1, 2, 3, 1};
                     return kvrl_quic_wire_write_frame_ack(w, 3, &a) == 1;
                 },
                 // largest 100, delay 800000ns/1000 >> 3 = 100, 2 more ranges,
                 // first 10; gap 90-60-2 = 28, len 10; gap 50-10-2 = 38, len 0.
                 "03"
                 "40"
                 "64"
                 "40"
                 "64"
                 "02"
                 "0a"
                 "1c"
                 "0a"
                 "26"
                 "00"
                 "01"
                 "02"
                 "03",
                 [](kvrl::PacketReader &r) {
                     // One slot more than needed, so that a range_count of 3 after decoding is the
                     // number found and not the capacity left untouched.
                     QUIC_ACK_RANGE got[4] = {};
                     // range_count works both ways: going in it is the room in the array, coming
                     // out it is the number of ranges stored.
                     QUIC_FRAME_ACK a{got, 4, 0, 0, 0, 0, 0};
                     uint64_t total = 0;
                     return kvrl_quic_wire_read_frame_ack(r.raw(), 3, &a, &total) == 1 && total == 3 &&
                            a.range_count == 3 && a.ack_delay == 800000 && a.ecn_present && a.ect0 == 1 &&
                            a.ect1 == 2 && a.ecn_ce == 3 && got[0].start_pn == 90 && got[0].end_pn == 100 &&
                            got[1].start_pn == 50 && got[1].end_pn == 60 && got[2].start_pn == 10 &&
                            got[2].end_pn == 10;
                 }});
    v.push_back({"ACK without ECN",
                 [](KVRL_PKT_WRITER *w) {
                     QUIC_ACK_RANGE ranges[] = {{0, 5}};
                     // A delay of 999 ns is less than one microsecond and is rounded down, so the
                     // field on the wire is 0 and the decoder gives 0 back, not 999.
                     QUIC_FRAME_ACK a{ranges, 1, 999, 0, 0, 0, 0};
                     return kvrl_quic_wire_write_frame_ack(w, 0, &a) == 1;
                 },
                 "02"
                 "05"
                 "00"
                 "00"
                 "05",
                 [](kvrl::PacketReader &r) {
                     QUIC_ACK_RANGE got[1] = {};
                     // The delay and the ECN flag start at 1 so that the checks for 0 prove the
                     // decoder overwrote them. The null total below shows that this output may be
                     // left out.
                     QUIC_FRAME_ACK a{got, 1, 1, 0, 0, 0, 1};
                     return kvrl_quic_wire_read_frame_ack(r.raw(), 0, &a, nullptr) == 1 && !a.ecn_present &&
                            a.ack_delay == 0 && got[0].start_pn == 0 && got[0].end_pn == 5;
                 }});
    v.push_back({"RESET_STREAM",
                 [](KVRL_PKT_WRITER *w) {
                     // The two top bits of a varint give its size. 0x1234 fits 14 bits and becomes
                     // 0x4000 | 0x1234 = 5234; 70000 is 0x11170, needs four bytes and becomes
                     // 80011170.
                     QUIC_FRAME_RESET_STREAM f{4, 0x1234, 70000};
                     return kvrl_quic_wire_write_frame_reset_stream(w, &f) == 1;
                 },
                 "04"
                 "04"
                 "5234"
                 "80011170",
                 [](kvrl::PacketReader &r) {
                     QUIC_FRAME_RESET_STREAM f{};
                     return kvrl_quic_wire_read_frame_reset_stream(r.raw(), &f) == 1 && f.stream_id == 4 &&
                            f.app_error_code == 0x1234 && f.final_size == 70000;
                 }});
    v.push_back({"STOP_SENDING",
                 [](KVRL_PKT_WRITER *w) {
                     QUIC_FRAME_STOP_SENDING f{8, 9};
                     return kvrl_quic_wire_write_frame_stop_sending(w, &f) == 1;
                 },
                 "05"
                 "08"
                 "09",
                 [](kvrl::PacketReader &r) {
                     QUIC_FRAME_STOP_SENDING f{};
                     return kvrl_quic_wire_read_frame_stop_sending(r.raw(), &f) == 1 && f.stream_id == 8 &&
                            f.app_error_code == 9;
                 }});
    v.push_back({"CRYPTO",
                 [](KVRL_PKT_WRITER *w) {
                     // An offset of 64 is the smallest value that no longer fits a one-byte
                     // varint, which ends at 63, so it is written as 4040.
                     QUIC_FRAME_CRYPTO f{64, sizeof kData, kData};
                     // This encoder returns a pointer to the data area instead of 1, so success is
                     // any non-null result.
                     return kvrl_quic_wire_write_frame_crypto(w, &f) != nullptr;
                 },
                 "06"
                 "4040"
                 "05"
                 "deadbeef01",
                 [](kvrl::PacketReader &r) {
                     QUIC_FRAME_CRYPTO f{};
                     // The 0 asks for the data as well as the header, so f.data must point at the
                     // five bytes that follow the length.
                     return kvrl_quic_wire_read_frame_crypto(r.raw(), 0, &f) == 1 && f.offset == 64 && f.length == 5 &&
                            std::memcmp(f.data, kData, 5) == 0;
                 }});
    v.push_back({"NEW_TOKEN", [](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_new_token(w, kData, 2) == 1; },
                 "07"
                 "02"
                 "dead",
                 [](kvrl::PacketReader &r) {
                     // The token comes back as a pointer and a length, so both must be set by the
                     // decoder for the checks to hold.
                     const uint8_t *t = nullptr;
                     size_t n = 0;
                     return kvrl_quic_wire_read_frame_new_token(r.raw(), &t, &n) == 1 && n == 2 && t[0] == 0xde;
                 }});
    v.push_back({"STREAM_OFF_LEN_FIN",
                 [](KVRL_PKT_WRITER *w) {
                     // The type byte is built from 08 plus 04 for a non-zero offset, 02 for an
                     // explicit length and 01 for FIN, giving 0f. The offset 1000 is 0x3e8,
                     // written as 43e8.
                     QUIC_FRAME_STREAM f{1, 1000, 3, kData, 1, 1};
                     return kvrl_quic_wire_write_frame_stream(w, &f) != nullptr;
                 },
                 "0f"
                 "01"
                 "43e8"
                 "03"
                 "deadbe",
                 [](kvrl::PacketReader &r) {
                     QUIC_FRAME_STREAM f{};
                     return kvrl_quic_wire_read_frame_stream(r.raw(), 0, &f) == 1 && f.stream_id == 1 &&
                            f.offset == 1000 && f.length == 3 && f.has_explicit_length && f.is_fin && f.data[2] == 0xbe;
                 }});
    v.push_back({"STREAM_LEN_FIN without offset",
                 [](KVRL_PKT_WRITER *w) {
                     // A zero offset is left out and its 04 bit stays clear, so the type is 0b and
                     // the length follows the stream id directly. The decoder must report the
                     // missing offset as 0.
                     QUIC_FRAME_STREAM f{2, 0, 5, kData, 1, 1};
                     return kvrl_quic_wire_write_frame_stream(w, &f) != nullptr;
                 },
                 "0b"
                 "02"
                 "05"
                 "deadbeef01",
                 [](kvrl::PacketReader &r) {
                     QUIC_FRAME_STREAM f{};
                     return kvrl_quic_wire_read_frame_stream(r.raw(), 0, &f) == 1 && f.offset == 0 && f.length == 5 &&
                            f.is_fin;
                 }});
    // 1 << 20 is 0x100000, beyond the 16383 a two-byte varint can hold, so it takes four bytes
    // with the prefix 80.
    v.push_back({"MAX_DATA", [](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_max_data(w, 1u << 20) == 1; },
                 "10"
                 "80100000",
                 [](kvrl::PacketReader &r) {
                     uint64_t m = 0;
                     return kvrl_quic_wire_read_frame_max_data(r.raw(), &m) == 1 && m == (1u << 20);
                 }});
    v.push_back({"MAX_STREAM_DATA",
                 [](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_max_stream_data(w, 3, 7) == 1; },
                 "11"
                 "03"
                 "07",
                 [](kvrl::PacketReader &r) {
                     uint64_t s = 0, m = 0;
                     return kvrl_quic_wire_read_frame_max_stream_data(r.raw(), &s, &m) == 1 && s == 3 && m == 7;
                 }});
    // The direction is carried by the low bit of the type: 12 and 13 for MAX_STREAMS, 16 and 17
    // for STREAMS_BLOCKED. The decoders take either type and do not say which they saw, so the
    // direction is checked through the hex alone.
    for (int uni = 0; uni < 2; ++uni) {
        v.push_back({uni ? "MAX_STREAMS_UNI" : "MAX_STREAMS_BIDI",
                     [uni](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_max_streams(w, uni, 100) == 1; },
                     uni ? "13"
                           "4064"
                         : "12"
                           "4064",
                     [](kvrl::PacketReader &r) {
                         uint64_t m = 0;
                         return kvrl_quic_wire_read_frame_max_streams(r.raw(), &m) == 1 && m == 100;
                     }});
        v.push_back({uni ? "STREAMS_BLOCKED_UNI" : "STREAMS_BLOCKED_BIDI",
                     [uni](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_streams_blocked(w, uni, 6) == 1; },
                     uni ? "17"
                           "06"
                         : "16"
                           "06",
                     [](kvrl::PacketReader &r) {
                         uint64_t m = 0;
                         return kvrl_quic_wire_read_frame_streams_blocked(r.raw(), &m) == 1 && m == 6;
                     }});
    }
    v.push_back({"DATA_BLOCKED", [](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_data_blocked(w, 5) == 1; },
                 "14"
                 "05",
                 [](kvrl::PacketReader &r) {
                     uint64_t m = 0;
                     return kvrl_quic_wire_read_frame_data_blocked(r.raw(), &m) == 1 && m == 5;
                 }});
    v.push_back({"STREAM_DATA_BLOCKED",
                 [](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_stream_data_blocked(w, 4, 5) == 1; },
                 "15"
                 "04"
                 "05",
                 [](kvrl::PacketReader &r) {
                     uint64_t s = 0, m = 0;
                     return kvrl_quic_wire_read_frame_stream_data_blocked(r.raw(), &s, &m) == 1 && s == 4 && m == 5;
                 }});
    v.push_back({"NEW_CONNECTION_ID",
                 [](KVRL_PKT_WRITER *w) {
                     QUIC_FRAME_NEW_CONN_ID f{};
                     f.seq_num = 2;
                     f.retire_prior_to = 1;
                     f.conn_id.id_length = 4;
                     std::memcpy(f.conn_id.id_bytes, "\x01\x02\x03\x04", 4);
                     std::memset(f.reset_token.token, 0xaa, 16);
                     return kvrl_quic_wire_write_frame_new_conn_id(w, &f) == 1;
                 },
                 "18"
                 "02"
                 "01"
                 "04"
                 "01020304"
                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                 [](kvrl::PacketReader &r) {
                     QUIC_FRAME_NEW_CONN_ID f{};
                     // Fills the id with 0x55 beforehand so that the zero checks on bytes 4 and 19
                     // prove the decoder clears what lies beyond the four id bytes. Without the
                     // fill, the zeroed frame would satisfy them by itself.
                     std::memset(&f.conn_id, 0x55, sizeof f.conn_id);
                     return kvrl_quic_wire_read_frame_new_conn_id(r.raw(), &f) == 1 && f.seq_num == 2 &&
                            f.retire_prior_to == 1 && f.conn_id.id_length == 4 && f.conn_id.id_bytes[3] == 4 &&
                            f.conn_id.id_bytes[4] == 0 && f.conn_id.id_bytes[19] == 0 &&
                            f.reset_token.token[15] == 0xaa;
                 }});
    v.push_back({"RETIRE_CONNECTION_ID",
                 [](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_retire_conn_id(w, 9) == 1; },
                 "19"
                 "09",
                 [](kvrl::PacketReader &r) {
                     uint64_t s = 0;
                     return kvrl_quic_wire_read_frame_retire_conn_id(r.raw(), &s) == 1 && s == 9;
                 }});
    // The value is eight raw bytes, most significant first, and not a varint; the asymmetric
    // digits would show a byte order mistake.
    v.push_back(
        {"PATH_CHALLENGE",
         [](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_path_challenge(w, 0x0102030405060708ull) == 1; },
         "1a"
         "0102030405060708",
         [](kvrl::PacketReader &r) {
             uint64_t d = 0;
             return kvrl_quic_wire_read_frame_path_challenge(r.raw(), &d) == 1 && d == 0x0102030405060708ull;
         }});
    // The value has its top bits set and lies above 2^62, so it could not pass through a varint.
    // That it comes back whole shows the field is treated as raw bytes.
    v.push_back(
        {"PATH_RESPONSE",
         [](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_path_response(w, 0xfffefdfc00000001ull) == 1; },
         "1b"
         "fffefdfc00000001",
         [](kvrl::PacketReader &r) {
             uint64_t d = 0;
             return kvrl_quic_wire_read_frame_path_response(r.raw(), &d) == 1 && d == 0xfffefdfc00000001ull;
         }});
    v.push_back({"CONNECTION_CLOSE transport",
                 [](KVRL_PKT_WRITER *w) {
                     // The transport form, type 1c, carries the type of the frame that caused the
                     // error between the error code and the reason length.
                     QUIC_FRAME_CONN_CLOSE f{0, QUIC_ERR_PROTOCOL_VIOLATION, 0x06, kReason, 3};
                     return kvrl_quic_wire_write_frame_conn_close(w, &f) == 1;
                 },
                 "1c"
                 "0a"
                 "06"
                 "03"
                 "627965",
                 [](kvrl::PacketReader &r) {
                     QUIC_FRAME_CONN_CLOSE f{};
                     return kvrl_quic_wire_read_frame_conn_close(r.raw(), &f) == 1 && !f.is_app &&
                            f.error_code == 0x0a && f.frame_type == 6 && f.reason_length == 3 &&
                            std::memcmp(f.reason, "bye", 3) == 0;
                 }});
    v.push_back({"CONNECTION_CLOSE application",
                 [](KVRL_PKT_WRITER *w) {
                     // The application form has no frame type field, so the 0x06 given here must
                     // not appear in the output: after 1d come the code 77 as 404d and a zero
                     // reason length.
                     QUIC_FRAME_CONN_CLOSE f{1, 77, 0x06, kReason, 0};
                     return kvrl_quic_wire_write_frame_conn_close(w, &f) == 1;
                 },
                 "1d"
                 "404d"
                 "00",
                 [](kvrl::PacketReader &r) {
                     QUIC_FRAME_CONN_CLOSE f{};
                     // Preset to a wrong value to prove that the decoder sets frame_type to 0 for
                     // the application form instead of leaving it alone.
                     f.frame_type = 5;
                     return kvrl_quic_wire_read_frame_conn_close(r.raw(), &f) == 1 && f.is_app && f.error_code == 77 &&
                            f.frame_type == 0 && f.reason_length == 0;
                 }});
    v.push_back({"HANDSHAKE_DONE", [](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_handshake_done(w) == 1; },
                 "1e", [](kvrl::PacketReader &r) { return kvrl_quic_wire_read_frame_handshake_done(r.raw()) == 1; }});
    return v;
}

// Takes each case through its encoder, compares the bytes, then feeds those same bytes to the
// decoder. Later checks work from the encoded bytes, so a failed encoding also makes the checks
// after it fail for that case.
TEST_F(QuicWire, EveryFrameEncodedDecodedAndPrefixesRefused) {
    for (const FrameCase &c : frame_cases()) {
        const Bytes got = encode(c.enc);
        EXPECT_EQ(c.hex, to_hex(got)) << c.name;
        kvrl::PacketReader r(got);
        EXPECT_TRUE(c.dec(r)) << c.name;
        // The decoder must stop exactly at the frame's end; leftover bytes would mean a field was
        // missed.
        EXPECT_TRUE(r.empty()) << c.name;
        // The name table agrees with the type on the wire.
        uint64_t type = 0;
        int minimal = 0;
        // Peeks through a fresh reader, because r has already been moved to the end. It stops the
        // test on failure since type steers the steps below.
        ASSERT_EQ(1, kvrl_quic_wire_peek_frame_type(&kvrl::PacketReader(got).c(), &type, &minimal)) << c.name;
        // The encoders must use the shortest form of the type, which for these frames is a single
        // byte.
        EXPECT_EQ(1, minimal);
        EXPECT_NE(nullptr, kvrl_quic_frame_type_to_string(type));
        // Every strict prefix fails (the STREAM and padding forms that run
        // to the packet's end excepted: any prefix of them is a frame).
        if (type == QUIC_FRAME_TYPE_PADDING) {
            // Leaves the short-buffer check out for padding as well, not just the prefixes.
            continue;
        }
        // Starts at zero bytes, so empty input is covered too. The STREAM cases in the table carry
        // explicit lengths, so their prefixes are not exempt and must fail like the rest.
        for (size_t n = 0; n < got.size(); ++n) {
            kvrl::PacketReader p(got.data(), n);
            EXPECT_FALSE(c.dec(p)) << c.name << " cut to " << n;
        }
        // Encoders into a buffer one byte short fail.
        EXPECT_TRUE(encode(c.enc, got.size() - 1).empty()) << c.name;
    }
}

// Each decoder refuses the other types.
TEST_F(QuicWire, DecodersRefuseOtherTypes) {
    // A lone PING is complete and valid, so a refusal below is due to its type and not to a lack
    // of input.
    const Bytes ping = from_hex("01");
    kvrl::PacketReader r(ping);
    QUIC_FRAME_CRYPTO c{};
    QUIC_FRAME_STREAM s{};
    QUIC_FRAME_CONN_CLOSE cc{};
    uint64_t x = 0;
    EXPECT_EQ(0, kvrl_quic_wire_read_frame_crypto(r.raw(), 0, &c));
    // Starts a new reader before each call, so no check depends on where a refused decoder left
    // the previous one.
    r = kvrl::PacketReader(ping);
    EXPECT_EQ(0, kvrl_quic_wire_read_frame_stream(r.raw(), 0, &s));
    r = kvrl::PacketReader(ping);
    EXPECT_EQ(0, kvrl_quic_wire_read_frame_conn_close(r.raw(), &cc));
    r = kvrl::PacketReader(ping);
    EXPECT_EQ(0, kvrl_quic_wire_read_frame_max_data(r.raw(), &x));
    r = kvrl::PacketReader(ping);
    // The frame pointer is null, so this call relies on the type being refused before anything is
    // stored through it.
    EXPECT_EQ(0, kvrl_quic_wire_read_frame_ack(r.raw(), 3, nullptr, nullptr));
    const Bytes hd = from_hex("1e");
    r = kvrl::PacketReader(hd);
    // The reverse direction: PING has no fields after its type, so the type is all that its
    // decoder can object to.
    EXPECT_EQ(0, kvrl_quic_wire_read_frame_ping(r.raw()));
}

// ACK frames as received: the range walk, the capacity rules and the delay.
TEST_F(QuicWire, AckDecoding) {
    // The range cases start from a largest number of 10. A first range of 2 reaches down to 8; the
    // next range then ends at 8 - gap - 2. A gap of 6 gives 0 and is accepted, a gap of 7 would
    // give -1 and is refused. With gap 0 the range ends at 6, so a length of 7 also falls below 0
    // and is refused.
    struct {
        const char *name;
        const char *hex;
        // The delay field is shifted left by this, giving microseconds. Large values are included
        // because shifting a 64-bit number by 64 or more is undefined in C++, so the decoder has
        // to handle them apart.
        uint32_t exponent;
        // Room in the range array. Too little of it is not an error: the decoder keeps walking and
        // checking the ranges and stores those that fit.
        size_t capacity;
        int ok;
        // Ranges in the frame, whether stored or not. With 100, 98 and 96 acknowledged and a
        // capacity of 1, total is 3 and stored is 1.
        uint64_t total;
        size_t stored;
        // The ranges expected in the array, highest first, so this holds as many entries as stored
        // says.
        std::vector<QUIC_ACK_RANGE> ranges;
        // Nanoseconds, held at UINT64_MAX on overflow. 100 at exponent 3 is 800 microseconds, so
        // 800000. 2^62 - 1 at exponent 0 survives the shift but overflows when multiplied by 1000.
        // At exponent 64 a delay of 1 saturates while 0 stays 0.
        uint64_t delay;
    } const cases[] = {
        {"first range reaches 0",
         "02"
         "0a"
         "00"
         "00"
         "0a",
         3,
         4,
         1,
         1,
         1,
         {{0, 10}},
         0},
        {"first range past 0",
         "02"
         "0a"
         "00"
         "00"
         "0b",
         3,
         4,
         0,
         0,
         0,
         {},
         0},
        {"gap below 0",
         "02"
         "0a"
         "00"
         "01"
         "02"
         "07"
         "00",
         3,
         4,
         0,
         0,
         0,
         {},
         0},
        {"gap to exactly 0",
         "02"
         "0a"
         "00"
         "01"
         "02"
         "06"
         "00",
         3,
         4,
         1,
         2,
         2,
         {{8, 10}, {0, 0}},
         0},
        {"range length below 0",
         "02"
         "0a"
         "00"
         "01"
         "02"
         "00"
         "07",
         3,
         4,
         0,
         0,
         0,
         {},
         0},
        {"three ranges, capacity 1",
         "02"
         "4064"
         "00"
         "02"
         "00"
         "00"
         "00"
         "00"
         "00",
         3,
         1,
         1,
         3,
         1,
         {{100, 100}},
         0},
        {"count without pairs",
         "02"
         "4064"
         "00"
         "01"
         "00",
         3,
         4,
         0,
         0,
         0,
         {},
         0},
        {"delay 100 at exponent 3",
         "02"
         "05"
         "4064"
         "00"
         "00",
         3,
         1,
         1,
         1,
         1,
         {{5, 5}},
         800000},
        {"delay 2^61 at exponent 20",
         "02"
         "05"
         "e000000000000000"
         "00"
         "00",
         20,
         1,
         1,
         1,
         1,
         {{5, 5}},
         UINT64_MAX},
        {"delay overflowing only the nanoseconds",
         "02"
         "05"
         "ffffffffffffffff"
         "00"
         "00",
         0,
         1,
         1,
         1,
         1,
         {{5, 5}},
         UINT64_MAX},
        {"exponent 64",
         "02"
         "05"
         "01"
         "00"
         "00",
         64,
         1,
         1,
         1,
         1,
         {{5, 5}},
         UINT64_MAX},
        {"no delay at exponent 64",
         "02"
         "05"
         "00"
         "00"
         "00",
         64,
         1,
         1,
         1,
         1,
         {{5, 5}},
         0},
        {"ECN counts cut",
         "03"
         "05"
         "00"
         "00"
         "00"
         "01"
         "02",
         3,
         1,
         0,
         0,
         0,
         {},
         0},
        {"range count above 32 bits",
         "02"
         "05"
         "00"
         "c000000100000000"
         "00",
         3,
         1,
         0,
         0,
         0,
         {},
         0},
    };
    for (const auto &c : cases) {
        const Bytes in = from_hex(c.hex);
        kvrl::PacketReader r(in);
        // Sized to exactly the capacity handed to the decoder, so a store beyond it would be
        // outside the vector.
        std::vector<QUIC_ACK_RANGE> store(c.capacity);
        QUIC_FRAME_ACK a{store.data(), c.capacity, 0, 0, 0, 0, 0};
        uint64_t total = 0;
        ASSERT_EQ(c.ok, kvrl_quic_wire_read_frame_ack(r.raw(), c.exponent, &a, &total)) << c.name;
        // After a refusal the outputs are not examined; the test makes no promise about what they
        // hold.
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(c.total, total) << c.name;
        EXPECT_EQ(c.stored, a.range_count) << c.name;
        EXPECT_EQ(c.delay, a.ack_delay) << c.name;
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(c.ranges[i].start_pn, store[i].start_pn) << c.name << " range " << i;
            EXPECT_EQ(c.ranges[i].end_pn, store[i].end_pn) << c.name << " range " << i;
        }
        uint64_t peeked = 0;
        // The peek needs no array and gives the count of all ranges, so it must agree with total
        // even where the capacity was too small. It gets a new reader because r has moved past the
        // frame.
        EXPECT_EQ(1, kvrl_quic_wire_peek_ack_range_count(&kvrl::PacketReader(in).c(), &peeked)) << c.name;
        EXPECT_EQ(c.total, peeked) << c.name;
    }
}

// The encoder: ranges must descend without touching, and the delay scales.
TEST_F(QuicWire, AckEncoding) {
    // Takes the ranges by value and points the frame at that copy, which lives until the encoding
    // is done. A refusal shows up as an empty string.
    auto write = [](std::vector<QUIC_ACK_RANGE> ranges, uint64_t delay, uint32_t exp) {
        QUIC_FRAME_ACK a{ranges.data(), ranges.size(), delay, 0, 0, 0, 0};
        return to_hex(encode([&](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_ack(w, exp, &a) == 1; }));
    };
    // An ACK must acknowledge something: its first range is a fixed part of the frame, so an empty
    // list has no encoding.
    EXPECT_EQ("", write({}, 0, 3));
    EXPECT_EQ("", write({{10, 5}}, 0, 3));            // runs backwards
    // The gap is the upper start minus the lower end minus 2, so here 10 - 9 - 2 = -1, which
    // cannot be written. Neighbouring ranges have to be merged by the caller.
    EXPECT_EQ("", write({{10, 20}, {5, 9}}, 0, 3));   // touches
    EXPECT_EQ("", write({{10, 20}, {5, 25}}, 0, 3));  // ascends
    // The closest pair that can be written: packet 9 alone is missing, so the gap is 10 - 8 - 2 =
    // 0, and the range from 5 to 8 has length 3.
    EXPECT_EQ(
        "02"
        "14"
        "00"
        "01"
        "0a"
        "00"
        "03",
        write({{10, 20}, {5, 8}}, 0, 3));
    // 800999 ns is cut to 800 microseconds and then shifted right by 3 to 100, so the odd 999 ns
    // are lost and the field is 4064.
    EXPECT_EQ(
        "02"
        "14"
        "4064"
        "00"
        "0a",
        write({{10, 20}}, 800999, 3));
    // With an exponent of 64 every bit of the delay is shifted out. The result has to be a plain
    // 0, even for the largest delay, rather than whatever an undefined shift would give.
    EXPECT_EQ(
        "02"
        "14"
        "00"
        "00"
        "0a",
        write({{10, 20}}, UINT64_MAX, 64));
    // Decoding what was written gives the ranges back, and the membership
    // test follows them.
    QUIC_ACK_RANGE in[] = {{1000, 1000}, {500, 998}, {3, 7}};
    // The first two ranges lie as close as the format allows, with 999 the one number between
    // them, so their gap field is 0.
    QUIC_FRAME_ACK a{in, 3, 0, 0, 0, 0, 0};
    const Bytes b = encode([&](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_ack(w, 3, &a) == 1; });
    QUIC_ACK_RANGE out[3];
    QUIC_FRAME_ACK d{out, 3, 0, 0, 0, 0, 0};
    kvrl::PacketReader r(b);
    ASSERT_EQ(1, kvrl_quic_wire_read_frame_ack(r.raw(), 3, &d, nullptr));
    // Picks the numbers on both sides of each range's ends, where a mistake of one in the walk or
    // in the comparison would show.
    const uint64_t probes[] = {0, 2, 3, 7, 8, 499, 500, 998, 999, 1000, 1001};
    for (uint64_t pn : probes) {
        // Compares the original with the decoded frame. The fixed answers after the loop are
        // needed as well, since two equally wrong answers would agree here.
        EXPECT_EQ(kvrl_quic_frame_ack_contains_pn(&a, pn), kvrl_quic_frame_ack_contains_pn(&d, pn)) << pn;
    }
    EXPECT_EQ(1, kvrl_quic_frame_ack_contains_pn(&d, 999 - 1));
    EXPECT_EQ(0, kvrl_quic_frame_ack_contains_pn(&d, 999));
    // Points at an array that still holds decoded ranges but gives a count of 0, so the answer
    // must come from the count and not from the memory.
    QUIC_FRAME_ACK empty{out, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, kvrl_quic_frame_ack_contains_pn(&empty, 0));
}

// STREAM and CRYPTO: no byte at 2^62 or beyond, data complete, the implicit
// length running to the end.
TEST_F(QuicWire, StreamAndCryptoLimits) {
    // Offset plus length may reach 2^62 - 1 but not 2^62. The hex fffffffffffffff6 is the varint
    // for 2^62 - 10, so a length of 9 is accepted and 10 is refused. An implicit length counts as
    // well: offset 2^62 - 2 with two bytes left is refused.
    struct {
        const char *name;
        const char *hex;
        // When set, the decoder reads the header alone and the data need not be there. The cut
        // STREAM frame, which announces 5 bytes and has 4, is refused with 0 and accepted with 1.
        int nodata;
        int ok;
        // With nodata set, an explicit length is reported as written, 5 in the cut frame, but an
        // implicit one is reported as 0 whatever bytes follow.
        uint64_t length;
    } const cases[] = {
        {"STREAM offset 2^62-10 length 10",
         "0e"
         "00"
         "fffffffffffffff6"
         "0a"
         "00000000000000000000",
         0, 0, 0},
        {"STREAM offset 2^62-10 length 9",
         "0e"
         "00"
         "fffffffffffffff6"
         "09"
         "000000000000000000",
         0, 1, 9},
        {"STREAM implicit length",
         "08"
         "04"
         "0102030405",
         0, 1, 5},
        {"STREAM implicit length, no data",
         "08"
         "04"
         "0102030405",
         1, 1, 0},
        {"STREAM data cut",
         "0a"
         "04"
         "05"
         "01020304",
         0, 0, 0},
        {"STREAM data cut, no data",
         "0a"
         "04"
         "05"
         "01020304",
         1, 1, 5},
        {"STREAM length above 32 bits",
         "0a"
         "04"
         "c000000100000000",
         0, 0, 0},
        {"STREAM implicit with offset near the end",
         "0c"
         "00"
         "fffffffffffffffe"
         "0102",
         0, 0, 0},
        {"CRYPTO offset 2^62-10 length 10",
         "06"
         "fffffffffffffff6"
         "0a"
         "00000000000000000000",
         0, 0, 0},
        {"CRYPTO offset 2^62-10 length 9",
         "06"
         "fffffffffffffff6"
         "09"
         "000000000000000000",
         0, 1, 9},
        {"CRYPTO data cut",
         "06"
         "00"
         "03"
         "0102",
         0, 0, 0},
        {"CRYPTO length above 32 bits",
         "06"
         "00"
         "c000000100000000",
         1, 0, 0},
    };
    for (const auto &c : cases) {
        const Bytes in = from_hex(c.hex);
        kvrl::PacketReader r(in);
        uint64_t len = 0;
        int got = 0;
        // These types fit in one byte, so the first byte of the input is enough to pick the
        // decoder.
        if (in[0] == QUIC_FRAME_TYPE_CRYPTO) {
            QUIC_FRAME_CRYPTO f{};
            got = kvrl_quic_wire_read_frame_crypto(r.raw(), c.nodata, &f);
            len = f.length;
            // On success the data pointer must be null exactly when nodata was set; after a
            // refusal it is not looked at.
            EXPECT_TRUE(!got || (c.nodata ? f.data == nullptr : f.data != nullptr)) << c.name;
        } else {
            QUIC_FRAME_STREAM f{};
            got = kvrl_quic_wire_read_frame_stream(r.raw(), c.nodata, &f);
            len = f.length;
            EXPECT_TRUE(!got || (c.nodata ? f.data == nullptr : f.data != nullptr)) << c.name;
        }
        EXPECT_EQ(c.ok, got) << c.name;
        // The length is compared after a success alone, since a refused frame may have been partly
        // filled.
        if (got) {
            EXPECT_EQ(c.length, len) << c.name;
        }
    }
}

// The STREAM header's type bits and sizes, and the length estimates.
TEST_F(QuicWire, StreamHeaderForms) {
    // Covers each optional header field both present and absent. The last case also crosses size
    // limits: 1 << 14 is one more than a two-byte varint holds and becomes 80004000, and 64
    // becomes 4040.
    struct {
        uint64_t offset, length;
        // When explicit_len is false the length is not written, so the same 5 bytes of data give
        // 0b0405 in the first case and 0804 in the second.
        bool explicit_len, fin;
        const char *hex;
    } const cases[] = {
        {0, 5, true, true,
         "0b"
         "04"
         "05"},
        {0, 5, false, false,
         "08"
         "04"},
        {7, 5, false, true,
         "0d"
         "04"
         "07"},
        {7, 5, true, false,
         "0e"
         "04"
         "07"
         "05"},
        {1u << 14, 64, true, true,
         "0f"
         "04"
         "80004000"
         "4040"},
    };
    for (const auto &c : cases) {
        // The data pointer is null because the header writer is given the length but is not
        // expected to copy any data.
        QUIC_FRAME_STREAM f{4, c.offset, c.length, nullptr, c.explicit_len, c.fin};
        const Bytes b =
            encode([&](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_stream_header(w, &f) == 1; });
        EXPECT_EQ(c.hex, to_hex(b));
        // A caller can use the estimate to plan a packet, so it has to match the bytes written and
        // not just bound them.
        EXPECT_EQ(b.size(), kvrl_quic_wire_stream_header_len(&f));
        // CRYPTO has neither type bits nor optional fields: offset and length are written in every
        // case, even an offset of 0.
        QUIC_FRAME_CRYPTO cf{c.offset, c.length, nullptr};
        const Bytes cb =
            encode([&](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_crypto_header(w, &cf) == 1; });
        EXPECT_EQ(cb.size(), kvrl_quic_wire_crypto_header_len(&cf));
    }
    // The first field is the stream id, so here it is the id that has no varint form; in the
    // CRYPTO frame below it is the offset. A length of 0 signals this, as a real header has at
    // least its type byte.
    QUIC_FRAME_STREAM big{uint64_t(1) << 62, 0, 0, nullptr, 0, 0};
    EXPECT_EQ(0u, kvrl_quic_wire_stream_header_len(&big));
    QUIC_FRAME_CRYPTO bigc{uint64_t(1) << 62, 0, nullptr};
    EXPECT_EQ(0u, kvrl_quic_wire_crypto_header_len(&bigc));
    // The data area is reserved (and copied into when data is given).
    Bytes buf(64, 0xee);
    // Writes straight into buf instead of going through encode, because the returned pointer is to
    // be compared with the buffer's own address.
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_fixed(buf));
    // Type, stream id and length take one byte each and the zero offset takes none. The data area
    // therefore starts at byte 3, and the total with 3 reserved bytes is 6.
    QUIC_FRAME_STREAM f{4, 0, 3, nullptr, 1, 0};
    uint8_t *area = static_cast<uint8_t *>(kvrl_quic_wire_write_frame_stream(w.raw(), &f));
    ASSERT_EQ(buf.data() + 3, area);
    EXPECT_EQ(6u, w.total());
    // A length of 2^32 cannot fit in the 58 bytes left, and the encoder must answer with null
    // rather than a pointer into the buffer.
    QUIC_FRAME_CRYPTO huge{0, uint64_t(1) << 32, nullptr};
    EXPECT_EQ(nullptr, kvrl_quic_wire_write_frame_crypto(w.raw(), &huge));
}

// Each refused input breaks one rule and is otherwise complete, so a failure points at that rule.
// The 21-byte id, for example, really is followed by 21 bytes and a full token, which leaves its
// length as the one reason to refuse it.
TEST_F(QuicWire, NewConnIdRefusals) {
    struct {
        const char *name;
        const char *hex;
    } const cases[] = {
        {"retire prior to above sequence",
         "18"
         "04"
         "05"
         "04"
         "01020304"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"id length 0",
         "18"
         "04"
         "00"
         "00"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"id length 21",
         "18"
         "04"
         "00"
         "15"
         "000102030405060708090a0b0c0d0e0f1011121314"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"reset token of 15",
         "18"
         "04"
         "00"
         "04"
         "01020304"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    for (const auto &c : cases) {
        const Bytes in = from_hex(c.hex);
        kvrl::PacketReader r(in);
        QUIC_FRAME_NEW_CONN_ID f{};
        EXPECT_EQ(0, kvrl_quic_wire_read_frame_new_conn_id(r.raw(), &f)) << c.name;
    }
    // The accepted limits: retire_prior_to may equal the sequence number, and an id may have 20
    // bytes (0x14).
    const Bytes ok = from_hex(
        "18"
        "05"
        "05"
        "14"
        "000102030405060708090a0b0c0d0e0f10111213"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    kvrl::PacketReader r(ok);
    QUIC_FRAME_NEW_CONN_ID f{};
    EXPECT_EQ(1, kvrl_quic_wire_read_frame_new_conn_id(r.raw(), &f));
    EXPECT_EQ(20u, f.conn_id.id_length);
    // The encoder keeps the same bounds of 1 to 20. It starts from the frame just decoded, so the
    // id length is the one field out of range.
    for (uint8_t len : {uint8_t(0), uint8_t(21)}) {
        f.conn_id.id_length = len;
        EXPECT_TRUE(
            encode([&](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_new_conn_id(w, &f) == 1; }).empty());
    }
}

// RFC 9000 appendix A.1's samples read as frame types, with the
// minimal-encoding flag, and values at 2^62 refused by every encoder.
TEST_F(QuicWire, FrameTypeVarints) {
    // In 4025 the top bits 01 announce two bytes and the remaining 14 bits hold 37, the same value
    // as the single byte 25. The long form is legal as a varint, so it is read, but it is flagged
    // as not minimal.
    struct {
        const char *hex;
        uint64_t value;
        int minimal;
    } const cases[] = {
        {"c2197c5eff14e88c", 151288809941952652ull, 1},
        {"9d7f3e7d", 494878333, 1},
        {"7bbd", 15293, 1},
        {"25", 37, 1},
        {"4025", 37, 0},
        {"8000001e", 0x1e, 0},
    };
    for (const auto &c : cases) {
        const Bytes in = from_hex(c.hex);
        kvrl::PacketReader r(in);
        uint64_t v = 0;
        // Set to a value that is neither answer, so a flag left unwritten would fail the
        // comparison.
        int minimal = -1;
        ASSERT_EQ(1, kvrl_quic_wire_peek_frame_type(&r.c(), &v, &minimal)) << c.hex;
        EXPECT_EQ(c.value, v) << c.hex;
        EXPECT_EQ(c.minimal, minimal) << c.hex;
        // Peeking must leave the reader where it was; the read that follows then consumes the same
        // bytes, non-minimal forms included.
        EXPECT_EQ(in.size(), r.remaining());
        ASSERT_EQ(1, kvrl_quic_wire_read_frame_type(r.raw(), &v));
        EXPECT_TRUE(r.empty());
        // Cut short: nothing.
        kvrl::PacketReader cut(in.data(), in.size() - 1);
        // Without its last byte a varint is shorter than its own prefix announces, or is empty in
        // the one-byte case. The null shows that the minimal flag is an optional output.
        EXPECT_EQ(0, kvrl_quic_wire_peek_frame_type(&cut.c(), &v, nullptr)) << c.hex;
    }
    // A varint has 62 bits for its value, so this is the first number it cannot hold.
    const uint64_t too_big = uint64_t(1) << 62;
    EXPECT_TRUE(
        encode([&](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_max_data(w, too_big) == 1; }).empty());
    EXPECT_TRUE(
        encode([&](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_tparam_int(w, 1, too_big) == 1; }).empty());
    // 2^62 - 1 is the largest varint and must still be written, which pins the limit from both
    // sides.
    EXPECT_FALSE(
        encode([&](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_frame_max_data(w, too_big - 1) == 1; }).empty());
}

// Skipping stops at the first non-zero byte and leaves it unread. With no padding at all it
// returns 0 and does not move, so it can be called without checking first.
TEST_F(QuicWire, PaddingAndNames) {
    const Bytes in = from_hex("000000000001");
    kvrl::PacketReader r(in);
    EXPECT_EQ(5u, kvrl_quic_wire_skip_padding(r.raw()));
    EXPECT_EQ(1u, r.remaining());
    EXPECT_EQ(0u, kvrl_quic_wire_skip_padding(r.raw()));
    EXPECT_EQ(1u, r.remaining());
    // A null entry means the number has no name. EXPECT_STREQ takes two nulls as equal, so named
    // and unnamed values share one loop.
    struct {
        // The same number is looked up in two separate tables: 0x0b is a STREAM form as a frame
        // type and INVALID_TOKEN as an error, while 0x11 is a frame type but has no error name.
        // 2^32 + 1 would turn into 1 if either lookup cut its argument to 32 bits.
        uint64_t v;
        const char *frame, *error;
    } const names[] = {
        {0x00, "PADDING", "NO_ERROR"},
        {0x0b, "STREAM_LEN_FIN", "INVALID_TOKEN"},
        {0x10, "MAX_DATA", "NO_VIABLE_PATH"},
        {0x11, "MAX_STREAM_DATA", nullptr},
        {0x1e, "HANDSHAKE_DONE", nullptr},
        {0x1f, nullptr, nullptr},
        {0x100, nullptr, nullptr},
        {0x1ff, nullptr, nullptr},
        {(uint64_t(1) << 32) + 1, nullptr, nullptr},
        {UINT64_MAX, nullptr, nullptr},
    };
    for (const auto &n : names) {
        const char *f = kvrl_quic_frame_type_to_string(n.v);
        const char *e = kvrl_quic_err_to_string(n.v);
        EXPECT_STREQ(n.frame, f) << n.v;
        EXPECT_STREQ(n.error, e) << n.v;
    }
}

// Every type of QUIC version 1 has its name, and no other value has one,
// however large (DATAGRAM's 0x30 and 0x31 included: never offered).
TEST_F(QuicWire, FrameTypeNames) {
    // The position in this array is the frame type itself, so the order must follow the wire
    // values from 0x00 to 0x1e.
    const char *const names[] = {
        "PADDING",
        "PING",
        "ACK_WITHOUT_ECN",
        "ACK_WITH_ECN",
        "RESET_STREAM",
        "STOP_SENDING",
        "CRYPTO",
        "NEW_TOKEN",
        "STREAM",
        "STREAM_FIN",
        "STREAM_LEN",
        "STREAM_LEN_FIN",
        "STREAM_OFF",
        "STREAM_OFF_FIN",
        "STREAM_OFF_LEN",
        "STREAM_OFF_LEN_FIN",
        "MAX_DATA",
        "MAX_STREAM_DATA",
        "MAX_STREAMS_BIDI",
        "MAX_STREAMS_UNI",
        "DATA_BLOCKED",
        "STREAM_DATA_BLOCKED",
        "STREAMS_BLOCKED_BIDI",
        "STREAMS_BLOCKED_UNI",
        "NEW_CONN_ID",
        "RETIRE_CONN_ID",
        "PATH_CHALLENGE",
        "PATH_RESPONSE",
        "CONN_CLOSE_TRANSPORT",
        "CONN_CLOSE_APP",
        "HANDSHAKE_DONE",
    };
    // Stops the build if an entry is added or dropped, which would otherwise shift later names or
    // let the loop read past the array.
    static_assert(sizeof names / sizeof names[0] == QUIC_FRAME_TYPE_HANDSHAKE_DONE + 1);
    for (uint64_t t = QUIC_FRAME_TYPE_PADDING; t <= QUIC_FRAME_TYPE_HANDSHAKE_DONE; ++t) {
        EXPECT_STREQ(names[t], kvrl_quic_frame_type_to_string(t)) << t;
    }
    // 0x1f is the first value after the last type. Several of the others have low bytes or a low
    // half that match a real type, such as 2^32, which cut to 32 bits would be 0 and get the name
    // PADDING.
    const uint64_t others[] = {
        0x1f, 0x30, 0x31, 0x40, 0x100, uint64_t(1) << 32, (uint64_t(1) << 62) - 1, uint64_t(1) << 62, UINT64_MAX};
    for (uint64_t v : others) {
        EXPECT_EQ(nullptr, kvrl_quic_frame_type_to_string(v)) << v;
    }
}

// Transport-parameter entries (RFC 9000 section 18).
TEST_F(QuicWire, TransportParameters) {
    // Used for the round trip first and then, with its length changed to 21, for the refusal at
    // the end of this test.
    QUIC_CONN_ID cid{};
    cid.id_length = 3;
    std::memcpy(cid.id_bytes, "\x0a\x0b\x0c", 3);
    // Every entry is an id, a length and a value, with id and length as varints. The id 0x4000
    // therefore takes four bytes, 80004000, and the integer 0 still needs one value byte. The &&
    // chain stops at the first failure, and encode then returns nothing.
    const Bytes b = encode([&](KVRL_PKT_WRITER *w) {
        return kvrl_quic_wire_write_tparam_int(w, 0x04, 1048576) == 1 &&
               kvrl_quic_wire_write_tparam_conn_id(w, 0x0f, &cid) == 1 &&
               kvrl_quic_wire_write_tparam_bytes(w, 0x4000, kData, 2) != nullptr &&
               kvrl_quic_wire_write_tparam_bytes(w, 0x0c, nullptr, 0) != nullptr &&
               kvrl_quic_wire_write_tparam_int(w, 0x01, 0) == 1;
    });
    EXPECT_EQ(
        "04"
        "04"
        "80100000"
        "0f"
        "03"
        "0a0b0c"
        "80004000"
        "02"
        "dead"
        "0c"
        "00"
        "01"
        "01"
        "00",
        to_hex(b));
    // The entries are read back in the order they were written, each call taking up where the last
    // one ended, so these reads cannot be reordered.
    kvrl::PacketReader r(b);
    uint64_t id = 0, v = 0;
    // The peek does not consume the entry, which is why the integer read below still finds id
    // 0x04.
    ASSERT_EQ(1, kvrl_quic_wire_peek_tparam_id(&r.c(), &id));
    EXPECT_EQ(0x04u, id);
    ASSERT_EQ(1, kvrl_quic_wire_read_tparam_int(r.raw(), &id, &v));
    EXPECT_EQ(1048576u, v);
    QUIC_CONN_ID got{};
    ASSERT_EQ(1, kvrl_quic_wire_read_tparam_conn_id(r.raw(), &id, &got));
    EXPECT_EQ(0x0fu, id);
    EXPECT_EQ("0a0b0c", to_hex(got.id_bytes, got.id_length));
    size_t len = 0;
    // Returns a pointer to the value and sets its length. Null means failure.
    const uint8_t *p = kvrl_quic_wire_read_tparam_bytes(r.raw(), &id, &len);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0x4000u, id);
    EXPECT_EQ(2u, len);
    // An entry without a value is a success, so the pointer must be non-null although there is
    // nothing to read behind it; callers have to go by len.
    ASSERT_NE(nullptr, kvrl_quic_wire_read_tparam_bytes(r.raw(), &id, &len));
    EXPECT_EQ(0u, len);
    // The id output may be null when the caller has no use for it.
    ASSERT_EQ(1, kvrl_quic_wire_read_tparam_int(r.raw(), nullptr, &v));
    EXPECT_EQ(0u, v);
    EXPECT_TRUE(r.empty());

    // An integer has to fill its entry exactly. In 2500 the 25 is a complete one-byte varint and
    // leaves a stray 00, so the entry is refused; 40 announces two bytes with one present and is
    // refused as well.
    struct {
        const char *name;
        const char *hex;
        int ok;
    } const ints[] = {
        {"integer filling its entry",
         "01"
         "02"
         "4025",
         1},
        {"integer of 1 byte in a 2-byte entry",
         "01"
         "02"
         "2500",
         0},
        {"empty integer entry",
         "01"
         "00",
         0},
        {"integer cut",
         "01"
         "02"
         "40",
         0},
        {"entry past the end",
         "01"
         "04"
         "4025",
         0},
    };
    for (const auto &c : ints) {
        const Bytes in = from_hex(c.hex);
        kvrl::PacketReader ri(in);
        EXPECT_EQ(c.ok, kvrl_quic_wire_read_tparam_int(ri.raw(), nullptr, &v)) << c.name;
    }
    // The entry is well formed and holds all of its 21 bytes, so it is the 20-byte limit on
    // connection ids that refuses it.
    const Bytes long_cid = from_hex(
        "0f"
        "15"
        "000102030405060708090a0b0c0d0e0f1011121314");
    kvrl::PacketReader rc(long_cid);
    EXPECT_EQ(0, kvrl_quic_wire_read_tparam_conn_id(rc.raw(), nullptr, &got));
    // The encoder applies the same limit to the length it is given.
    cid.id_length = 21;
    EXPECT_TRUE(
        encode([&](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_tparam_conn_id(w, 0x0f, &cid) == 1; }).empty());
}

// An entry written without its value: the room is reserved behind the id
// and length, and the caller fills it in place; with no room, null.
TEST_F(QuicWire, TransportParameterRoomReservedForItsValue) {
    // Shows that a null value with a non-zero length reserves room, where the same null with
    // length 0 writes a finished empty entry.
    const Bytes b = encode([&](KVRL_PKT_WRITER *w) {
        uint8_t *p = kvrl_quic_wire_write_tparam_bytes(w, 0x10, nullptr, 3);
        if (p == nullptr) {
            return false;
        }
        std::memcpy(p, "\x01\x02\x03", 3);
        // Writing another entry after the fill shows that the writer had already moved past the
        // reserved bytes; had it not, this entry would overwrite them.
        return kvrl_quic_wire_write_tparam_int(w, 0x01, 5) == 1;
    });
    EXPECT_EQ(
        "10"
        "03"
        "010203"
        "01"
        "01"
        "05",
        to_hex(b));
    // The id, the length and 3 bytes of value need 5 bytes, one more than the room of 4. The
    // lambda returns the pointer itself, which std::function converts to bool, so null becomes a
    // failure.
    EXPECT_TRUE(
        encode([&](KVRL_PKT_WRITER *w) { return kvrl_quic_wire_write_tparam_bytes(w, 0x10, nullptr, 3); }, 4).empty());
}

// The preferred address: 41 bytes with an empty id, 61 with a 20-byte one;
// one byte short of either, a wrong id or an id length past the entry fails.
TEST_F(QuicWire, PreferredAddress) {
    // Builds an entry from its parts. Addresses, ports and the id length take 4 + 2 + 16 + 2 + 1 =
    // 25 bytes and the token 16, giving 41 plus the id. extra appends bytes after the token, and
    // len_delta makes the length field differ from the bytes present.
    auto entry = [](uint64_t id, size_t cid_len, size_t extra, int len_delta) {
        // The id and length bytes first, filled in once the value is known.
        Bytes e = from_hex(
            "0000"
            "c0000201"
            "1151"
            "20010db8000000000000000000000001"
            "01bb");
        e.push_back(static_cast<uint8_t>(cid_len));
        for (size_t i = 0; i < cid_len; ++i) {
            e.push_back(static_cast<uint8_t>(0x30 + i));
        }
        // The token, the id and the extra bytes have different fills, so a token read from the
        // wrong place would not consist of 0x77 throughout.
        e.resize(e.size() + 16, 0x77);
        e.resize(e.size() + extra, 0x99);
        e[0] = static_cast<uint8_t>(id);
        // The id and length bytes are not part of the value, hence the 2. Both are stored as
        // single bytes, which is a valid varint up to 63; the largest value built here is 62, so
        // bigger cases would need a longer length field.
        e[1] = static_cast<uint8_t>(static_cast<int>(e.size() - 2) + len_delta);
        return e;
    };
    // The token cut case passes the minimum size but not the sum: a 10-byte id needs 51 bytes,
    // while the length says 51 - 5 = 46, so the token would run past the entry. The 8-byte id with
    // 4 more bytes, 53 in all, is accepted with its tail left over.
    struct {
        const char *name;
        Bytes in;
        int ok;
        // Compared after a success alone, so the refused cases leave it at 0.
        size_t cid_len;
    } const cases[] = {
        {"41 bytes", entry(0x0d, 0, 0, 0), 1, 0},
        {"61 bytes", entry(0x0d, 20, 0, 0), 1, 20},
        {"41 bytes with 8-byte id and 4 more", entry(0x0d, 8, 4, 0), 1, 8},
        {"40 bytes", entry(0x0d, 0, 0, -1), 0, 0},
        {"62 bytes", entry(0x0d, 20, 1, 0), 0, 0},
        {"wrong id", entry(0x0c, 0, 0, 0), 0, 0},
        {"id length 21", entry(0x0d, 21, 0, 0), 0, 0},
        {"token cut by the id", entry(0x0d, 10, 0, -5), 0, 0},
    };
    for (const auto &c : cases) {
        kvrl::PacketReader r(c.in);
        QUIC_PREFERRED_ADDR pa{};
        ASSERT_EQ(c.ok, kvrl_quic_wire_read_tparam_preferred_addr(r.raw(), &pa)) << c.name;
        if (c.ok) {
            EXPECT_EQ(0x1151, pa.ipv4_port) << c.name;
            EXPECT_EQ(443, pa.ipv6_port) << c.name;
            EXPECT_EQ("c0000201", to_hex(pa.ipv4_address, 4)) << c.name;
            // The last byte of the IPv6 address, right before its port, shows that all 16 bytes
            // were taken.
            EXPECT_EQ(0x01, pa.ipv6_address[15]) << c.name;
            EXPECT_EQ(c.cid_len, pa.conn_id.id_length) << c.name;
            // Checks both ends of the token, since its position moves with the length of the id in
            // front of it.
            EXPECT_EQ(0x77, pa.reset_token.token[0]) << c.name;
            EXPECT_EQ(0x77, pa.reset_token.token[15]) << c.name;
        }
    }
}

}  // namespace
