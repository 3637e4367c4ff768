// Test support: the smallest HTTP/3 that ngtcp2's example programs will
// talk to.  A connection opens a control stream with SETTINGS (no QPACK
// dynamic table, no blocked streams); requests and responses are HEADERS
// and DATA frames on a bidirectional stream; field sections use QPACK's
// static table and literal values only, and decode the Huffman-coded
// strings a peer may send.  Anything that would need the dynamic table is
// refused, as a peer that was told its capacity is zero must not use it.
// Link h3.cpp once into a program that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvrl_test::h3 {

using Bytes = std::vector<uint8_t>;

// Variable-length integers of QUIC (1, 2, 4 or 8 bytes; at most 2^62 - 1).
constexpr uint64_t varint_max = (uint64_t(1) << 62) - 1;
// Appends v in its shortest form; false (and nothing appended) above the
// largest value.
bool put_varint(Bytes &out, uint64_t v);
// Reads one at pos, moving pos past it; false on a truncated input.
bool get_varint(const uint8_t *in, size_t len, size_t &pos, uint64_t &v);

// Frame and stream types.
enum : uint64_t {
    frame_data = 0x0,
    frame_headers = 0x1,
    frame_cancel_push = 0x3,
    frame_settings = 0x4,
    frame_push_promise = 0x5,
    frame_goaway = 0x7,
    frame_max_push_id = 0xd,
};
enum : uint64_t {
    stream_control = 0x0,
    stream_push = 0x1,
    stream_qpack_encoder = 0x2,
    stream_qpack_decoder = 0x3,
};
// Settings identifiers.
enum : uint64_t {
    setting_qpack_max_table_capacity = 0x1,
    setting_max_field_section_size = 0x6,
    setting_qpack_blocked_streams = 0x7,
};

// Frame types of the form 0x1f * N + 0x21 carry nothing and are skipped.
bool is_reserved_frame_type(uint64_t type);

void put_frame(Bytes &out, uint64_t type, const uint8_t *payload, size_t len);
inline void put_frame(Bytes &out, uint64_t type, const Bytes &payload) {
    put_frame(out, type, payload.data(), payload.size());
}

using Settings = std::vector<std::pair<uint64_t, uint64_t>>;
Bytes settings_payload(const Settings &settings);
// None when the payload is malformed, repeats an identifier or carries one
// of HTTP/2's settings (0x2-0x5), which HTTP/3 forbids.
std::optional<Settings> parse_settings(const uint8_t *in, size_t len);

// What a control stream starts with: its stream type and our SETTINGS
// (dynamic table capacity 0, no blocked streams).
Bytes control_stream_preamble();

struct Field {
    std::string name, value;
    bool operator==(const Field &o) const { return name == o.name && value == o.value; }
};
using FieldSection = std::vector<Field>;

// The static table: its size, and an entry (none past the end).
size_t static_table_size();
std::optional<Field> static_entry(size_t index);

// Encodes with static references where the table has the name (and, when
// it also has the value, the whole line) and literal strings otherwise; no
// Huffman coding.
Bytes encode_fields(const FieldSection &fields);
// Decodes a field section; none when it is malformed or refers to the
// dynamic table.
std::optional<FieldSection> decode_fields(const uint8_t *in, size_t len);

// Huffman-coded strings as field sections carry them; none on a code the
// table does not have, the end-of-string code, or padding longer than seven
// bits or not all ones.
std::optional<std::string> huffman_decode(const uint8_t *in, size_t len);

// Collects the frames of a stream whose bytes arrive in pieces.
class FrameReader {
  public:
    struct Frame {
        uint64_t type = 0;
        Bytes payload;
    };
    enum class Status { frame, more, error };
    explicit FrameReader(size_t max_payload = size_t(1) << 26) : max_payload_(max_payload) {}
    void feed(const uint8_t *in, size_t len) { buf_.insert(buf_.end(), in, in + len); }
    // The next whole frame (frame), none yet (more), or a length past the
    // bound (error).
    Status next(Frame &frame);
    // Whether every byte fed so far belongs to frames already returned.
    bool empty() const { return buf_.size() == pos_; }

  private:
    Bytes buf_;
    size_t pos_ = 0;
    size_t max_payload_;
};

// A request or response: its field section (pseudo-headers first) and body.
struct Message {
    FieldSection fields;
    Bytes body;
    // The value of the first field of the name, or none.
    std::optional<std::string> field(std::string_view name) const;
};

// A request stream's bytes: HEADERS, then the body in DATA frames of at
// most chunk bytes each.
Bytes encode_request(const std::string &method, const std::string &authority, const std::string &path,
                     const Bytes &body = {}, size_t chunk = 16384);
Bytes encode_response(int status, const Bytes &body, const std::string &content_type = "application/octet-stream",
                      size_t chunk = 16384);

// Reads a request or response from a bidirectional stream: one HEADERS
// frame, DATA frames, optionally trailing HEADERS (whose fields join the
// section); reserved frames are skipped.  Any other frame, DATA before
// HEADERS, or a field section that does not decode, is an error.
class MessageReader {
  public:
    enum class Status { more, error };
    Status feed(const uint8_t *in, size_t len);
    bool error() const { return error_; }
    bool have_headers() const { return have_headers_; }
    // Complete when the stream ended on a frame boundary after HEADERS.
    bool complete_at_fin() const { return !error_ && have_headers_ && frames_.empty(); }
    const Message &message() const { return msg_; }
    Message &message() { return msg_; }

  private:
    FrameReader frames_;
    Message msg_;
    bool have_headers_ = false;
    bool have_trailers_ = false;
    bool error_ = false;
};

}  // namespace kvrl_test::h3
