// QUIC version 1 frames and transport-parameter entries.
#include "quic_wire.h"

#include "quic_reader_face.h"

#include "internal/endian.h"

#include <cstring>

namespace {

// Encodes and decodes QUIC version 1 frames and transport-parameter entries, keeping no state
// between calls. Encoders put their fields in wire order through a PacketWriterRef and report the
// outcome once, at the end. Frame decoders work through a ReaderFace on the caller's reader and
// expect the type varint to be still unread, so a dispatcher peeks at the type and then calls the
// matching decoder. Decoded data, tokens and close reasons are handed out as pointers to the input
// bytes, while connection ids and reset tokens are copied. The constant is the first value too
// large for a varint.
constexpr uint64_t kVarintLimit = uint64_t(1) << 62;

// The names of the frame types, indexed by type.
constexpr const char *kFrameNames[] = {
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
// Ties the table's length to the highest type, 30, so a missing or extra name stops the build. It
// cannot see two names swapped: their order has to follow the type values.
static_assert(sizeof kFrameNames / sizeof kFrameNames[0] == QUIC_FRAME_TYPE_HANDSHAKE_DONE + 1);

// The names of the transport error codes, indexed by code.
constexpr const char *kErrorNames[] = {
    "NO_ERROR",
    "INTERNAL_ERROR",
    "CONNECTION_REFUSED",
    "FLOW_CONTROL_ERROR",
    "STREAM_LIMIT_ERROR",
    "STREAM_STATE_ERROR",
    "FINAL_SIZE_ERROR",
    "FRAME_ENCODING_ERROR",
    "TRANSPORT_PARAMETER_ERROR",
    "CONNECTION_ID_LIMIT_ERROR",
    "PROTOCOL_VIOLATION",
    "INVALID_TOKEN",
    "APPLICATION_ERROR",
    "CRYPTO_BUFFER_EXCEEDED",
    "KEY_UPDATE_ERROR",
    "AEAD_LIMIT_REACHED",
    "NO_VIABLE_PATH",
};
// The same guard on length for the error names; codes run from 0 to 16 without a hole, so position
// and code must stay equal.
static_assert(sizeof kErrorNames / sizeof kErrorNames[0] == QUIC_ERR_NO_VIABLE_PATH + 1);

// A frame with only its type.
int write_type_only(KVRL_PKT_WRITER *pkt, uint64_t type) {
    kvrl::PacketWriterRef w(pkt);
    return w.put_varint(type) ? 1 : 0;
}

// A type and one or two integers.
int write_ints(KVRL_PKT_WRITER *pkt, uint64_t type, uint64_t a) {
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(type);
    w.put_varint(a);
    // The results of the single puts are not looked at. The writer's ok() answers for all of them,
    // which also covers a value of 2^62 or more that no varint can hold.
    return w.ok() ? 1 : 0;
}
int write_ints(KVRL_PKT_WRITER *pkt, uint64_t type, uint64_t a, uint64_t b) {
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(type);
    w.put_varint(a);
    w.put_varint(b);
    return w.ok() ? 1 : 0;
}

// The len data bytes behind a CRYPTO or STREAM frame header: claimed, and
// filled from data when there is something to copy into; their address
// (null when counting), or null when they do not fit.
void *claim_frame_data(KVRL_PKT_WRITER *pkt, const uint8_t *data, uint64_t len) {
    kvrl::PacketWriterRef w(pkt);
    uint8_t *p = nullptr;
    // Narrowing to size_t loses nothing, because both callers refuse lengths above UINT32_MAX
    // before they get here.
    if (!w.claim(static_cast<size_t>(len), &p)) {
        return nullptr;
    }
    // With no source data the room stays claimed but unfilled, so a caller can pass null data and
    // write the bytes at the returned address itself.
    if (data != nullptr && p != nullptr && len != 0) {
        std::memcpy(p, data, static_cast<size_t>(len));
    }
    return p;
}

// Takes the type and checks it is one of [lo, hi].
bool take_type(kvrl::PacketReader &r, uint64_t lo, uint64_t hi, uint64_t *type = nullptr) {
    uint64_t t = 0;
    // Compares the decoded value, not the number of bytes it was encoded in. A caller that cares
    // about the shortest encoding has to ask kvrl_quic_wire_peek_frame_type first.
    if (!r.get_varint(t) || t < lo || t > hi) {
        return false;
    }
    if (type != nullptr) {
        *type = t;
    }
    return true;
}

// Reads a frame made of its type and one integer. The output is written after both reads succeed,
// so a failure leaves it alone, and it may be null when the caller just wants to get past the
// frame.
bool read_one(kvrl::PacketReader &r, uint64_t type, uint64_t *a) {
    uint64_t x = 0;
    if (!take_type(r, type, type) || !r.get_varint(x)) {
        return false;
    }
    if (a != nullptr) {
        *a = x;
    }
    return true;
}

// The two-integer form of read_one. Both values are held in locals until the whole frame has
// parsed, so a is never set without b having been read. CRYPTO and NEW_CONN_ID use it for their
// leading fields too.
bool read_two(kvrl::PacketReader &r, uint64_t type, uint64_t *a, uint64_t *b) {
    uint64_t x = 0, y = 0;
    if (!take_type(r, type, type) || !r.get_varint(x) || !r.get_varint(y)) {
        return false;
    }
    if (a != nullptr) {
        *a = x;
    }
    if (b != nullptr) {
        *b = y;
    }
    return true;
}

}  // namespace

// Gives null for a type past the table, so callers must be ready for that before printing. The
// bound is checked on the full 64-bit value, before it is used as an index.
const char *kvrl_quic_frame_type_to_string(uint64_t frame_type) {
    return frame_type < sizeof kFrameNames / sizeof kFrameNames[0] ? kFrameNames[frame_type] : nullptr;
}

// Null for any code above 16, which includes the CRYPTO_ERROR codes that carry a TLS alert, since
// those start at 0x100.
const char *kvrl_quic_err_to_string(uint64_t error_code) {
    return error_code < sizeof kErrorNames / sizeof kErrorNames[0] ? kErrorNames[error_code] : nullptr;
}

// Encoders.

int kvrl_quic_wire_write_padding(KVRL_PKT_WRITER *pkt, size_t num_bytes) {
    kvrl::PacketWriterRef w(pkt);
    // PADDING is type 0 and has no fields, so each zero byte is a whole frame: num_bytes of 5
    // writes five frames. kvrl_quic_wire_skip_padding is the counterpart.
    return w.fill(0, num_bytes) ? 1 : 0;
}

int kvrl_quic_wire_write_frame_ping(KVRL_PKT_WRITER *pkt) { return write_type_only(pkt, QUIC_FRAME_TYPE_PING); }

int kvrl_quic_wire_write_frame_handshake_done(KVRL_PKT_WRITER *pkt) {
    return write_type_only(pkt, QUIC_FRAME_TYPE_HANDSHAKE_DONE);
}

int kvrl_quic_wire_write_frame_ack(KVRL_PKT_WRITER *pkt, uint32_t ack_delay_exponent, const QUIC_FRAME_ACK *ack) {
    // An ACK frame cannot be empty: its first range is mandatory, and the lines below read
    // ranges[0] without a further check.
    if (ack == nullptr || ack->range_count == 0 || ack->ranges == nullptr) {
        return 0;
    }
    // The delay is held in nanoseconds but sent in units of 2^exponent microseconds. With exponent
    // 3, 25,007,999 ns becomes 25,007 us and then 3125, which the peer reads back as 25,000,000
    // ns; the rounding is always down.
    const uint64_t usec = ack->ack_delay / 1000;
    // Shifting a 64-bit value by 64 or more is undefined in C++, so such an exponent gives 0
    // instead.
    const uint64_t delay = ack_delay_exponent >= 64 ? 0 : usec >> ack_delay_exponent;
    const QUIC_ACK_RANGE *r = ack->ranges;
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(ack->ecn_present ? QUIC_FRAME_TYPE_ACK_WITH_ECN : QUIC_FRAME_TYPE_ACK_WITHOUT_ECN);
    // Ranges come in descending order, so the end of the first one is the largest packet number
    // acknowledged, and the rest of the frame is expressed as distances below it.
    w.put_varint(r[0].end_pn);
    w.put_varint(delay);
    // The wire counts the ranges after the first, so a single range is sent as 0. The first range
    // is then written as a length alone, with no gap.
    w.put_varint(ack->range_count - 1);
    // A range that runs backwards gives a value too large for the writer.
    w.put_varint(r[0].end_pn - r[0].start_pn);
    for (size_t i = 1; i < ack->range_count; ++i) {
        // Ranges descend and never touch: gap = previous start - end - 2.
        const uint64_t prev_start = r[i - 1].start_pn;
        // For ranges 90..100 and 80..85 the gap is 90 - 85 - 2 = 3 and the length that follows is
        // 5. Ranges that touch, overlap or ascend, or an end_pn so large that adding 2 wraps, give
        // UINT64_MAX. That does not fit a varint, so the final ok() fails.
        const uint64_t gap =
            prev_start >= r[i].end_pn + 2 && r[i].end_pn + 2 > r[i].end_pn ? prev_start - r[i].end_pn - 2 : UINT64_MAX;
        w.put_varint(gap);
        w.put_varint(r[i].end_pn - r[i].start_pn);
    }
    if (ack->ecn_present) {
        w.put_varint(ack->ect0);
        w.put_varint(ack->ect1);
        w.put_varint(ack->ecn_ce);
    }
    return w.ok() ? 1 : 0;
}

int kvrl_quic_wire_write_frame_reset_stream(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_RESET_STREAM *f) {
    if (f == nullptr) {
        return 0;
    }
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(QUIC_FRAME_TYPE_RESET_STREAM);
    w.put_varint(f->stream_id);
    w.put_varint(f->app_error_code);
    w.put_varint(f->final_size);
    return w.ok() ? 1 : 0;
}

int kvrl_quic_wire_write_frame_stop_sending(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_STOP_SENDING *f) {
    return f != nullptr ? write_ints(pkt, QUIC_FRAME_TYPE_STOP_SENDING, f->stream_id, f->app_error_code) : 0;
}

int kvrl_quic_wire_write_frame_crypto_header(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_CRYPTO *f) {
    return f != nullptr ? write_ints(pkt, QUIC_FRAME_TYPE_CRYPTO, f->offset, f->length) : 0;
}

void *kvrl_quic_wire_write_frame_crypto(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_CRYPTO *f) {
    // The length is checked before the header goes out, so an oversized request writes nothing. If
    // the data then do not fit, nothing here takes the header back, so the caller has to undo it
    // or drop the packet.
    if (f == nullptr || f->length > UINT32_MAX || !kvrl_quic_wire_write_frame_crypto_header(pkt, f)) {
        return nullptr;
    }
    return claim_frame_data(pkt, f->data, f->length);
}

int kvrl_quic_wire_write_frame_new_token(KVRL_PKT_WRITER *pkt, const uint8_t *token, size_t token_len) {
    // Refused before the span is built, because a null pointer with a non-zero length would be
    // read from. A null token of length 0 passes.
    if (token == nullptr && token_len != 0) {
        return 0;
    }
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(QUIC_FRAME_TYPE_NEW_TOKEN);
    w.put_varint(token_len);
    w.put(std::span<const uint8_t>(token, token_len));
    return w.ok() ? 1 : 0;
}

int kvrl_quic_wire_write_frame_stream_header(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_STREAM *f) {
    if (f == nullptr) {
        return 0;
    }
    // The low three bits of a STREAM type say which fields follow. Offset 0 with an explicit
    // length and FIN gives type 11, STREAM_LEN_FIN, and no offset field.
    uint64_t type = QUIC_FRAME_TYPE_STREAM;
    type |= f->offset != 0 ? QUIC_STREAM_FLAG_OFF : 0;
    type |= f->has_explicit_length ? QUIC_STREAM_FLAG_LEN : 0;
    type |= f->is_fin ? QUIC_STREAM_FLAG_FIN : 0;
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(type);
    w.put_varint(f->stream_id);
    if (f->offset != 0) {
        w.put_varint(f->offset);
    }
    // Without a length field the data run to the end of the packet, so such a frame has to be the
    // last one in it. This function does not check that; the choice is the caller's.
    if (f->has_explicit_length) {
        w.put_varint(f->length);
    }
    return w.ok() ? 1 : 0;
}

void *kvrl_quic_wire_write_frame_stream(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_STREAM *f) {
    // f->length is used for claiming the data even when has_explicit_length is off and the length
    // is not on the wire.
    if (f == nullptr || f->length > UINT32_MAX || !kvrl_quic_wire_write_frame_stream_header(pkt, f)) {
        return nullptr;
    }
    return claim_frame_data(pkt, f->data, f->length);
}

int kvrl_quic_wire_write_frame_max_data(KVRL_PKT_WRITER *pkt, uint64_t max_data) {
    return write_ints(pkt, QUIC_FRAME_TYPE_MAX_DATA, max_data);
}

int kvrl_quic_wire_write_frame_max_stream_data(KVRL_PKT_WRITER *pkt, uint64_t stream_id, uint64_t max_data) {
    return write_ints(pkt, QUIC_FRAME_TYPE_MAX_STREAM_DATA, stream_id, max_data);
}

int kvrl_quic_wire_write_frame_max_streams(KVRL_PKT_WRITER *pkt, int is_uni, uint64_t max_streams) {
    return write_ints(pkt, is_uni ? QUIC_FRAME_TYPE_MAX_STREAMS_UNI : QUIC_FRAME_TYPE_MAX_STREAMS_BIDI, max_streams);
}

int kvrl_quic_wire_write_frame_data_blocked(KVRL_PKT_WRITER *pkt, uint64_t max_data) {
    return write_ints(pkt, QUIC_FRAME_TYPE_DATA_BLOCKED, max_data);
}

int kvrl_quic_wire_write_frame_stream_data_blocked(KVRL_PKT_WRITER *pkt, uint64_t stream_id, uint64_t max_data) {
    return write_ints(pkt, QUIC_FRAME_TYPE_STREAM_DATA_BLOCKED, stream_id, max_data);
}

int kvrl_quic_wire_write_frame_streams_blocked(KVRL_PKT_WRITER *pkt, int is_uni, uint64_t max_streams) {
    return write_ints(pkt, is_uni ? QUIC_FRAME_TYPE_STREAMS_BLOCKED_UNI : QUIC_FRAME_TYPE_STREAMS_BLOCKED_BIDI,
                      max_streams);
}

int kvrl_quic_wire_write_frame_new_conn_id(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_NEW_CONN_ID *f) {
    // This frame may not carry an empty id, unlike the connection-id transport parameters. The
    // upper bound also keeps the span below inside id_bytes.
    if (f == nullptr || f->conn_id.id_length < 1 || f->conn_id.id_length > QUIC_MAX_CONN_ID_LEN) {
        return 0;
    }
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(QUIC_FRAME_TYPE_NEW_CONN_ID);
    w.put_varint(f->seq_num);
    w.put_varint(f->retire_prior_to);
    // The id length is a single plain byte here, not a varint, and the reset token after the id
    // has no length field because its size is fixed.
    w.put_u8(f->conn_id.id_length);
    w.put(std::span<const uint8_t>(f->conn_id.id_bytes, f->conn_id.id_length));
    w.put(f->reset_token.token);
    return w.ok() ? 1 : 0;
}

int kvrl_quic_wire_write_frame_retire_conn_id(KVRL_PKT_WRITER *pkt, uint64_t seq_num) {
    return write_ints(pkt, QUIC_FRAME_TYPE_RETIRE_CONN_ID, seq_num);
}

int kvrl_quic_wire_write_frame_path_challenge(KVRL_PKT_WRITER *pkt, uint64_t data) {
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(QUIC_FRAME_TYPE_PATH_CHALLENGE);
    // Path data are eight fixed bytes, not a varint, so the full 64-bit range can be sent.
    // read_path loads them big-endian.
    w.put_u64(data);
    return w.ok() ? 1 : 0;
}

int kvrl_quic_wire_write_frame_path_response(KVRL_PKT_WRITER *pkt, uint64_t data) {
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(QUIC_FRAME_TYPE_PATH_RESPONSE);
    w.put_u64(data);
    return w.ok() ? 1 : 0;
}

int kvrl_quic_wire_write_frame_conn_close(KVRL_PKT_WRITER *pkt, const QUIC_FRAME_CONN_CLOSE *f) {
    if (f == nullptr || (f->reason == nullptr && f->reason_length != 0)) {
        return 0;
    }
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(f->is_app ? QUIC_FRAME_TYPE_CONN_CLOSE_APP : QUIC_FRAME_TYPE_CONN_CLOSE_TRANSPORT);
    w.put_varint(f->error_code);
    // An application close has no frame-type field. Writing one would make the peer take it for
    // the reason length.
    if (!f->is_app) {
        w.put_varint(f->frame_type);
    }
    w.put_varint(f->reason_length);
    w.put(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(f->reason), f->reason_length));
    return w.ok() ? 1 : 0;
}

size_t kvrl_quic_wire_crypto_header_len(const QUIC_FRAME_CRYPTO *f) {
    if (f == nullptr) {
        return 0;
    }
    const size_t a = kvrl_quic_varint_len(f->offset), b = kvrl_quic_varint_len(f->length);
    // The leading 1 is the type, which fits a one-byte varint as it is below 64. Offset 100 and
    // length 50 give 1 + 2 + 1 = 4. The result 0 means a field cannot be encoded. The data bytes
    // are not counted.
    return a == 0 || b == 0 ? 0 : 1 + a + b;
}

size_t kvrl_quic_wire_stream_header_len(const QUIC_FRAME_STREAM *f) {
    if (f == nullptr) {
        return 0;
    }
    const size_t id = kvrl_quic_varint_len(f->stream_id);
    // The same conditions as in kvrl_quic_wire_write_frame_stream_header decide which fields
    // count. The two must change together, or room planned from this size will not match what is
    // written.
    const size_t off = f->offset != 0 ? kvrl_quic_varint_len(f->offset) : 0;
    const size_t len = f->has_explicit_length ? kvrl_quic_varint_len(f->length) : 0;
    // A size of 0 is ambiguous for the optional fields: it can mean absent or too large to encode.
    // Checking it together with the field's condition tells the two apart.
    if (id == 0 || (f->offset != 0 && off == 0) || (f->has_explicit_length && len == 0)) {
        return 0;
    }
    return 1 + id + off + len;
}

// Decoders.

int kvrl_quic_wire_read_frame_ping(KVRL_PKT_READER *in) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    return take_type(pkt, QUIC_FRAME_TYPE_PING, QUIC_FRAME_TYPE_PING) ? 1 : 0;
}

int kvrl_quic_wire_read_frame_handshake_done(KVRL_PKT_READER *in) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    return take_type(pkt, QUIC_FRAME_TYPE_HANDSHAKE_DONE, QUIC_FRAME_TYPE_HANDSHAKE_DONE) ? 1 : 0;
}

int kvrl_quic_wire_read_frame_ack(KVRL_PKT_READER *in, uint32_t ack_delay_exponent, QUIC_FRAME_ACK *ack,
                                  uint64_t *total_ranges) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    uint64_t type = 0, largest = 0, raw_delay = 0, count = 0, first = 0;
    if (!take_type(pkt, QUIC_FRAME_TYPE_ACK_WITHOUT_ECN, QUIC_FRAME_TYPE_ACK_WITH_ECN, &type) ||
        !pkt.get_varint(largest) || !pkt.get_varint(raw_delay) || !pkt.get_varint(count) || !pkt.get_varint(first)) {
        return 0;
    }
    // A first range longer than the largest packet number would reach below packet 0, and the
    // subtraction that gives its start would wrap.
    if (first > largest || count > UINT32_MAX) {
        return 0;
    }
    // range_count is read here as the room in ranges and may be lowered further down to the number
    // stored. A caller reusing the struct must set it again before each call.
    const size_t capacity = ack != nullptr && ack->ranges != nullptr ? ack->range_count : 0;
    if (ack != nullptr) {
        // raw * 2^exponent * 1000 ns, saturating to an infinite delay.
        uint64_t scaled = UINT64_MAX;
        if (raw_delay == 0) {
            scaled = 0;  // no exponent makes nothing larger
        } else if (ack_delay_exponent < 64 && raw_delay <= (UINT64_MAX >> ack_delay_exponent)) {
            // Neither step can overflow: the condition above bounds the shift, and the next line
            // bounds the multiplication. Raw 3125 with exponent 3 gives 25,000 us, stored as
            // 25,000,000 ns.
            const uint64_t us = raw_delay << ack_delay_exponent;
            scaled = us <= UINT64_MAX / 1000 ? us * 1000 : UINT64_MAX;
        }
        ack->ack_delay = scaled;
        if (capacity >= 1) {
            ack->ranges[0].start_pn = largest - first;
            ack->ranges[0].end_pn = largest;
        }
    }
    if (count != 0 && pkt.empty()) {
        return 0;
    }
    uint64_t start = largest - first;
    // Each further range is worked out downwards from the start of the one before. After 90..100,
    // gap 3 and length 5 give end 90 - 3 - 2 = 85 and start 80. A huge count costs little, since
    // every round has to find two more varints in the input.
    for (uint64_t k = 1; k <= count; ++k) {
        uint64_t gap = 0, len = 0;
        if (!pkt.get_varint(gap) || !pkt.get_varint(len)) {
            return 0;
        }
        // gap + 2 cannot wrap: a varint is below 2^62.
        if (start < gap + 2) {
            return 0;
        }
        const uint64_t end = start - gap - 2;
        // A length greater than the end would again go below packet 0.
        if (end < len) {
            return 0;
        }
        start = end - len;
        // Ranges beyond the caller's room are still parsed and checked, just not stored, so a
        // small array never makes a valid frame fail. Those kept are the ones with the highest
        // packet numbers.
        if (k < capacity) {
            ack->ranges[k].start_pn = start;
            ack->ranges[k].end_pn = end;
        }
        if (k != count && pkt.empty()) {
            return 0;
        }
    }
    // When the frame has as many ranges as there is room for, or more, range_count already equals
    // the number stored and stays. total_ranges, compared with it, shows whether some were
    // dropped.
    if (ack != nullptr && capacity > count + 1) {
        ack->range_count = static_cast<size_t>(count + 1);
    }
    if (total_ranges != nullptr) {
        *total_ranges = count + 1;
    }
    // The ECN counts come last, after ack and total_ranges have been filled, so a frame cut short
    // here returns 0 with those already changed. The outputs count only when the result is 1.
    if (type == QUIC_FRAME_TYPE_ACK_WITH_ECN) {
        uint64_t e0 = 0, e1 = 0, ce = 0;
        if (!pkt.get_varint(e0) || !pkt.get_varint(e1) || !pkt.get_varint(ce)) {
            return 0;
        }
        if (ack != nullptr) {
            ack->ect0 = e0;
            ack->ect1 = e1;
            ack->ecn_ce = ce;
            ack->ecn_present = 1;
        }
    } else if (ack != nullptr) {
        // The three counters keep their earlier values for this type, so readers of the struct
        // must look at ecn_present first.
        ack->ecn_present = 0;
    }
    return 1;
}

int kvrl_quic_wire_read_frame_reset_stream(KVRL_PKT_READER *in, QUIC_FRAME_RESET_STREAM *f) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    QUIC_FRAME_RESET_STREAM x{};
    if (!take_type(pkt, QUIC_FRAME_TYPE_RESET_STREAM, QUIC_FRAME_TYPE_RESET_STREAM) || !pkt.get_varint(x.stream_id) ||
        !pkt.get_varint(x.app_error_code) || !pkt.get_varint(x.final_size)) {
        return 0;
    }
    if (f != nullptr) {
        *f = x;
    }
    return 1;
}

int kvrl_quic_wire_read_frame_stop_sending(KVRL_PKT_READER *in, QUIC_FRAME_STOP_SENDING *f) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    QUIC_FRAME_STOP_SENDING x{};
    if (!read_two(pkt, QUIC_FRAME_TYPE_STOP_SENDING, &x.stream_id, &x.app_error_code)) {
        return 0;
    }
    if (f != nullptr) {
        *f = x;
    }
    return 1;
}

int kvrl_quic_wire_read_frame_crypto(KVRL_PKT_READER *in, int nodata, QUIC_FRAME_CRYPTO *f) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    uint64_t offset = 0, len = 0;
    if (f == nullptr || !read_two(pkt, QUIC_FRAME_TYPE_CRYPTO, &offset, &len)) {
        return 0;
    }
    // RFC 9000 section 19.6: no byte of the stream at 2^62 or beyond.
    if (len > UINT32_MAX || offset + len >= kVarintLimit) {
        return 0;
    }
    // These are set before the data are fetched, so a frame whose data are cut short returns 0
    // with offset and length already in f.
    f->offset = offset;
    f->length = len;
    // With nodata the frame is taken as a header alone: the length is reported, but no data bytes
    // are looked for or consumed.
    if (nodata) {
        f->data = nullptr;
        return 1;
    }
    std::span<const uint8_t> data;
    if (!pkt.get_bytes(static_cast<size_t>(len), data)) {
        return 0;
    }
    // Points at the bytes get_bytes handed out; nothing is copied here, so the input must outlive
    // the use of f.
    f->data = data.data();
    return 1;
}

int kvrl_quic_wire_read_frame_new_token(KVRL_PKT_READER *in, const uint8_t **token, size_t *token_len) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    uint64_t len = 0;
    std::span<const uint8_t> data;
    if (!read_one(pkt, QUIC_FRAME_TYPE_NEW_TOKEN, &len) || len > UINT32_MAX ||
        !pkt.get_bytes(static_cast<size_t>(len), data)) {
        return 0;
    }
    if (token != nullptr) {
        *token = data.data();
    }
    if (token_len != nullptr) {
        *token_len = data.size();
    }
    return 1;
}

int kvrl_quic_wire_read_frame_stream(KVRL_PKT_READER *in, int nodata, QUIC_FRAME_STREAM *f) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    uint64_t type = 0, id = 0, offset = 0, len = 0;
    if (f == nullptr || !take_type(pkt, QUIC_FRAME_TYPE_STREAM, QUIC_FRAME_TYPE_STREAM_OFF_LEN_FIN, &type) ||
        !pkt.get_varint(id)) {
        return 0;
    }
    if ((type & QUIC_STREAM_FLAG_OFF) != 0 && !pkt.get_varint(offset)) {
        return 0;
    }
    const bool explicit_len = (type & QUIC_STREAM_FLAG_LEN) != 0;
    if (explicit_len) {
        if (!pkt.get_varint(len)) {
            return 0;
        }
    } else {
        // No length field means the data are whatever is left in the reader. A reader that spans
        // more than one packet's payload would therefore give too long a frame. With nodata there
        // is nothing to measure and the length is 0.
        len = nodata ? 0 : pkt.remaining();
    }
    // RFC 9000 section 19.8: offset + length below 2^62.
    if (offset + len >= kVarintLimit) {
        return 0;
    }
    f->stream_id = id;
    f->offset = offset;
    f->length = len;
    // Kept so that the same struct passed to the header encoder gives the same choice of length
    // field.
    f->has_explicit_length = explicit_len;
    f->is_fin = (type & QUIC_STREAM_FLAG_FIN) != 0;
    if (nodata) {
        f->data = nullptr;
        return 1;
    }
    std::span<const uint8_t> data;
    if (len > UINT32_MAX || !pkt.get_bytes(static_cast<size_t>(len), data)) {
        return 0;
    }
    f->data = data.data();
    return 1;
}

int kvrl_quic_wire_read_frame_max_data(KVRL_PKT_READER *in, uint64_t *max_data) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    return read_one(pkt, QUIC_FRAME_TYPE_MAX_DATA, max_data) ? 1 : 0;
}

int kvrl_quic_wire_read_frame_max_stream_data(KVRL_PKT_READER *in, uint64_t *stream_id, uint64_t *max_data) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    return read_two(pkt, QUIC_FRAME_TYPE_MAX_STREAM_DATA, stream_id, max_data) ? 1 : 0;
}

int kvrl_quic_wire_read_frame_max_streams(KVRL_PKT_READER *in, uint64_t *max_streams) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    uint64_t v = 0;
    // Accepts the bidirectional and the unidirectional type alike and does not report which it
    // was. The caller has to know from the type it peeked at.
    if (!take_type(pkt, QUIC_FRAME_TYPE_MAX_STREAMS_BIDI, QUIC_FRAME_TYPE_MAX_STREAMS_UNI) || !pkt.get_varint(v)) {
        return 0;
    }
    if (max_streams != nullptr) {
        *max_streams = v;
    }
    return 1;
}

int kvrl_quic_wire_read_frame_data_blocked(KVRL_PKT_READER *in, uint64_t *max_data) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    return read_one(pkt, QUIC_FRAME_TYPE_DATA_BLOCKED, max_data) ? 1 : 0;
}

int kvrl_quic_wire_read_frame_stream_data_blocked(KVRL_PKT_READER *in, uint64_t *stream_id, uint64_t *max_data) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    return read_two(pkt, QUIC_FRAME_TYPE_STREAM_DATA_BLOCKED, stream_id, max_data) ? 1 : 0;
}

int kvrl_quic_wire_read_frame_streams_blocked(KVRL_PKT_READER *in, uint64_t *max_streams) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    uint64_t v = 0;
    // As with MAX_STREAMS, both directions are accepted and the direction is known from the peeked
    // type alone.
    if (!take_type(pkt, QUIC_FRAME_TYPE_STREAMS_BLOCKED_BIDI, QUIC_FRAME_TYPE_STREAMS_BLOCKED_UNI) ||
        !pkt.get_varint(v)) {
        return 0;
    }
    if (max_streams != nullptr) {
        *max_streams = v;
    }
    return 1;
}

int kvrl_quic_wire_read_frame_new_conn_id(KVRL_PKT_READER *in, QUIC_FRAME_NEW_CONN_ID *f) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    uint64_t seq = 0, retire = 0;
    uint8_t len = 0;
    std::span<const uint8_t> id, token;
    // Everything is parsed into locals before f is touched, so a bad frame leaves f unchanged. A
    // retire_prior_to above the frame's own sequence number is refused, since the frame would
    // retire the id it brings.
    if (f == nullptr || !read_two(pkt, QUIC_FRAME_TYPE_NEW_CONN_ID, &seq, &retire) || retire > seq ||
        !pkt.get_u8(len) || len < 1 || len > QUIC_MAX_CONN_ID_LEN || !pkt.get_bytes(len, id) ||
        !pkt.get_bytes(QUIC_STATELESS_RESET_TOKEN_LEN, token)) {
        return 0;
    }
    f->seq_num = seq;
    f->retire_prior_to = retire;
    // Clearing the whole id first leaves the bytes past id_length zero, with nothing left over
    // from a reused struct.
    f->conn_id = QUIC_CONN_ID{};
    f->conn_id.id_length = len;
    std::memcpy(f->conn_id.id_bytes, id.data(), len);
    std::memcpy(f->reset_token.token, token.data(), QUIC_STATELESS_RESET_TOKEN_LEN);
    return 1;
}

int kvrl_quic_wire_read_frame_retire_conn_id(KVRL_PKT_READER *in, uint64_t *seq_num) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    return read_one(pkt, QUIC_FRAME_TYPE_RETIRE_CONN_ID, seq_num) ? 1 : 0;
}

namespace {

// Shared by PATH_CHALLENGE and PATH_RESPONSE, which differ in type alone. The big-endian load
// matches the byte order of the encoders, so a value echoed in a response compares equal to the
// one sent.
int read_path(kvrl::PacketReader &pkt, uint64_t type, uint64_t *data) {
    std::span<const uint8_t> b;
    if (!take_type(pkt, type, type) || !pkt.get_bytes(8, b)) {
        return 0;
    }
    if (data != nullptr) {
        *data = kvrl::load_be64(b.data());
    }
    return 1;
}

}  // namespace

int kvrl_quic_wire_read_frame_path_challenge(KVRL_PKT_READER *in, uint64_t *data) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    return read_path(pkt, QUIC_FRAME_TYPE_PATH_CHALLENGE, data);
}

int kvrl_quic_wire_read_frame_path_response(KVRL_PKT_READER *in, uint64_t *data) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    return read_path(pkt, QUIC_FRAME_TYPE_PATH_RESPONSE, data);
}

int kvrl_quic_wire_read_frame_conn_close(KVRL_PKT_READER *in, QUIC_FRAME_CONN_CLOSE *f) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    uint64_t type = 0, code = 0, frame_type = 0, len = 0;
    std::span<const uint8_t> reason;
    if (f == nullptr || !take_type(pkt, QUIC_FRAME_TYPE_CONN_CLOSE_TRANSPORT, QUIC_FRAME_TYPE_CONN_CLOSE_APP, &type) ||
        !pkt.get_varint(code)) {
        return 0;
    }
    // The two close types are neighbours, 28 for transport and 29 for application, so the low bit
    // tells them apart.
    const bool is_app = (type & 1) != 0;
    if (!is_app && !pkt.get_varint(frame_type)) {
        return 0;
    }
    if (!pkt.get_varint(len) || len > UINT32_MAX || !pkt.get_bytes(static_cast<size_t>(len), reason)) {
        return 0;
    }
    f->is_app = is_app;
    f->error_code = code;
    // Stays 0 for an application close, which has no such field; is_app tells that apart from a
    // real frame type 0.
    f->frame_type = frame_type;
    // The reason is not NUL-terminated: it has to be used together with reason_length and is not a
    // C string.
    f->reason = reinterpret_cast<const char *>(reason.data());
    f->reason_length = reason.size();
    return 1;
}

// Works on a view of the const reader, so the type remains there for the decoder that is called
// next. was_minimal compares the shortest length for the value with the bytes used: type 1 sent in
// two bytes reports 0.
int kvrl_quic_wire_peek_frame_type(const KVRL_PKT_READER *in, uint64_t *type, int *was_minimal) {
    const kvrl::PacketReader pkt = kvrl::quic::ReaderFace::view(in);
    uint64_t v = 0;
    size_t n = 0;
    if (type == nullptr || !pkt.peek_varint(v, &n)) {
        return 0;
    }
    *type = v;
    if (was_minimal != nullptr) {
        *was_minimal = kvrl_quic_varint_len(v) == n;
    }
    return 1;
}

// Consumes the type. The frame decoders here read the type themselves, so calling one of them
// after this would make it take the first field for the type; use the peek when dispatching to
// them.
int kvrl_quic_wire_read_frame_type(KVRL_PKT_READER *in, uint64_t *type) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    uint64_t v = 0;
    if (type == nullptr || !pkt.get_varint(v)) {
        return 0;
    }
    *type = v;
    return 1;
}

size_t kvrl_quic_wire_skip_padding(KVRL_PKT_READER *in) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    const std::span<const uint8_t> rest = pkt.rest();
    size_t n = 0;
    // Stops at the first non-zero byte or the end of the input. The return value is the number of
    // PADDING frames passed, and 0 is a normal result, not a failure.
    while (n < rest.size() && rest[n] == 0) {
        ++n;
    }
    (void)pkt.skip(n);
    return n;
}

int kvrl_quic_wire_peek_ack_range_count(const KVRL_PKT_READER *in, uint64_t *total_ranges) {
    const kvrl::PacketReader pkt = kvrl::quic::ReaderFace::view(in);
    // Parsing goes on in a copy, so the caller's reader stays at the start of the frame and
    // kvrl_quic_wire_read_frame_ack can follow.
    kvrl::PacketReader r = pkt;
    uint64_t v = 0, count = 0;
    if (total_ranges == nullptr || !take_type(r, QUIC_FRAME_TYPE_ACK_WITHOUT_ECN, QUIC_FRAME_TYPE_ACK_WITH_ECN) ||
        !r.get_varint(v) || !r.get_varint(v) || !r.get_varint(count) || !r.get_varint(v)) {
        return 0;
    }
    // Walks the gap and length pairs before the count is reported. A short frame that claims a
    // billion ranges gives 0, so a caller can size its range array from the answer. The range
    // arithmetic and any ECN counts are left to the real decoder.
    for (uint64_t k = 0; k < count; ++k) {
        if (!r.get_varint(v) || !r.get_varint(v)) {
            return 0;
        }
    }
    *total_ranges = count + 1;
    return 1;
}

int kvrl_quic_frame_ack_contains_pn(const QUIC_FRAME_ACK *ack, uint64_t pn) {
    if (ack == nullptr || ack->ranges == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < ack->range_count; ++i) {
        // Both ends belong to the range, so a range for one packet has start_pn equal to end_pn.
        // The scan does not depend on the ranges being ordered.
        if (ack->ranges[i].start_pn <= pn && pn <= ack->ranges[i].end_pn) {
            return 1;
        }
    }
    return 0;
}

// Transport parameters.

uint8_t *kvrl_quic_wire_write_tparam_bytes(KVRL_PKT_WRITER *pkt, uint64_t id, const uint8_t *value, size_t value_len) {
    // Without a value the entry's room is only reserved, for the caller to
    // fill.
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(id);
    w.put_varint(value_len);
    uint8_t *p = nullptr;
    if (!w.ok()) {
        return nullptr;
    }
    if (value_len == 0) {
        return w.cursor();
    }
    // Null is returned as well when the claim succeeds but yields no address, so for a non-empty
    // value null does not always mean a lack of room.
    if (!w.claim(value_len, &p) || p == nullptr) {
        return nullptr;
    }
    if (value != nullptr) {
        std::memcpy(p, value, value_len);
    }
    return p;
}

int kvrl_quic_wire_write_tparam_int(KVRL_PKT_WRITER *pkt, uint64_t id, uint64_t value) {
    const size_t n = kvrl_quic_varint_len(value);
    if (n == 0) {
        return 0;
    }
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(id);
    // An integer entry holds a varint inside a length-prefixed value, so the length is the encoded
    // size: 30000 takes four bytes and is written as id, 4, value. A value too large to encode was
    // refused before anything was written.
    w.put_varint(n);
    w.put_varint(value);
    return w.ok() ? 1 : 0;
}

int kvrl_quic_wire_write_tparam_conn_id(KVRL_PKT_WRITER *pkt, uint64_t id, const QUIC_CONN_ID *cid) {
    // Length 0 is allowed here, as an endpoint may choose an empty connection id; the entry is
    // then an id and a zero length.
    if (cid == nullptr || cid->id_length > QUIC_MAX_CONN_ID_LEN) {
        return 0;
    }
    kvrl::PacketWriterRef w(pkt);
    w.put_varint(id);
    w.put_varint(cid->id_length);
    w.put(std::span<const uint8_t>(cid->id_bytes, cid->id_length));
    return w.ok() ? 1 : 0;
}

int kvrl_quic_wire_peek_tparam_id(const KVRL_PKT_READER *in, uint64_t *id) {
    const kvrl::PacketReader pkt = kvrl::quic::ReaderFace::view(in);
    uint64_t v = 0;
    if (id == nullptr || !pkt.peek_varint(v)) {
        return 0;
    }
    *id = v;
    return 1;
}

const uint8_t *kvrl_quic_wire_read_tparam_bytes(KVRL_PKT_READER *in, uint64_t *id, size_t *len) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    // Parsing happens in a copy that is stored back on success, so a truncated entry leaves the
    // reader at its start and does not set id or len.
    kvrl::PacketReader r = pkt;
    uint64_t i = 0, n = 0;
    std::span<const uint8_t> value;
    if (len == nullptr || !r.get_varint(i) || !r.get_varint(n) || n > UINT32_MAX ||
        !r.get_bytes(static_cast<size_t>(n), value)) {
        return nullptr;
    }
    pkt = r;
    if (id != nullptr) {
        *id = i;
    }
    *len = value.size();
    // A value of length 0 still has an address: where it would begin.
    return value.data();
}

int kvrl_quic_wire_read_tparam_int(KVRL_PKT_READER *in, uint64_t *id, uint64_t *value) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    size_t len = 0;
    const uint8_t *p = kvrl_quic_wire_read_tparam_bytes(pkt.raw(), id, &len);
    uint64_t v = 0;
    if (p == nullptr || value == nullptr || len == 0) {
        return 0;
    }
    // The value gets a reader of its own, bounded by the entry, so a varint cannot run on into the
    // next entry. It must also fill the entry exactly: a two-byte varint in an entry of length 4
    // is refused.
    kvrl::PacketReader r(p, len);
    if (!r.get_varint(v) || !r.empty()) {
        return 0;
    }
    *value = v;
    return 1;
}

// Takes one entry holding a connection id of 0 to 20 bytes. id is set as soon as the entry itself
// parses, so it can be filled although the result is 0 because the value is too long.
int kvrl_quic_wire_read_tparam_conn_id(KVRL_PKT_READER *in, uint64_t *id, QUIC_CONN_ID *cid) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    size_t len = 0;
    const uint8_t *p = kvrl_quic_wire_read_tparam_bytes(pkt.raw(), id, &len);
    if (p == nullptr || cid == nullptr || len > QUIC_MAX_CONN_ID_LEN) {
        return 0;
    }
    *cid = QUIC_CONN_ID{};
    cid->id_length = static_cast<uint8_t>(len);
    if (len != 0) {
        std::memcpy(cid->id_bytes, p, len);
    }
    return 1;
}

int kvrl_quic_wire_read_tparam_preferred_addr(KVRL_PKT_READER *in, QUIC_PREFERRED_ADDR *pa) {
    kvrl::quic::ReaderFace face(in);
    kvrl::PacketReader &pkt = face.r();
    // RFC 9000 section 18.2: 4 + 2 + 16 + 2 + 1 + 0..20 + 16 bytes.
    constexpr size_t kMin = 41, kMax = 61;
    uint64_t id = 0;
    size_t len = 0;
    // The entry is read before its id is compared, so the caller should peek at the id and come
    // here when it is the preferred address.
    const uint8_t *p = kvrl_quic_wire_read_tparam_bytes(pkt.raw(), &id, &len);
    if (p == nullptr || pa == nullptr || id != QUIC_TPARAM_PREFERRED_ADDR || len < kMin || len > kMax) {
        return 0;
    }
    kvrl::PacketReader r(p, len);
    // Built up locally and copied to pa at the very end, so a refused entry leaves the caller's
    // struct unchanged. Zeroing also clears the unused bytes of the connection id.
    QUIC_PREFERRED_ADDR a{};
    uint8_t cid_len = 0;
    std::span<const uint8_t> cid;
    // The fields are read in wire order: IPv4 address and port, IPv6 address and port, the id with
    // its length byte, then the reset token. The bound on cid_len has to come before its bytes are
    // fetched, because the later copy goes into a 20-byte array.
    if (!r.copy(a.ipv4_address) || !r.get_u16(a.ipv4_port) || !r.copy(a.ipv6_address) || !r.get_u16(a.ipv6_port) ||
        !r.get_u8(cid_len) || cid_len > QUIC_MAX_CONN_ID_LEN || !r.get_bytes(cid_len, cid) ||
        !r.copy(a.reset_token.token)) {
        return 0;
    }
    a.conn_id.id_length = cid_len;
    if (cid_len != 0) {
        std::memcpy(a.conn_id.id_bytes, cid.data(), cid_len);
    }
    *pa = a;
    return 1;
}
