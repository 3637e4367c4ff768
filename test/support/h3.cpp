/*
 * Builds and reads HTTP/3 bytes for tests: variable-length integers at the bottom, then frames,
 * then QPACK field sections, then whole requests and responses. The encoders append to a byte
 * vector and use just the static table and plain strings, while the decoder also takes Huffman
 * strings and refuses whatever needs a dynamic table. On the reading side MessageReader hands its
 * input to a FrameReader, which buffers it until a frame is whole; header payloads then go through
 * decode_fields and data payloads are appended to the body. The static table and the Huffman
 * tables are read-only and shared by all calls.
 */
#include "test/support/h3.h"

#include <algorithm>
#include <array>

namespace kvrl_test::h3 {

// Writes the shortest QUIC form, big-endian, with the length's base-2 logarithm in the top two
// bits of the first byte. For example, 300 is 0x012c, needs two bytes and becomes 0x41 0x2c. A
// value over varint_max appends nothing, so out is unchanged when the answer is false.
bool put_varint(Bytes &out, uint64_t v) {
    if (v > varint_max) {
        return false;
    }
    int len = 8;
    uint8_t top = 0xc0;
    if (v < 64) {
        len = 1;
        top = 0x00;
    } else if (v < 16384) {
        len = 2;
        top = 0x40;
    } else if (v < (uint64_t(1) << 30)) {
        len = 4;
        top = 0x80;
    }
    for (int i = len - 1; i >= 0; --i) {
        uint8_t b = uint8_t(v >> (8 * i));
        if (i == len - 1) {
            b |= top;
        }
        out.push_back(b);
    }
    return true;
}

// The top two bits of the first byte give the size: 0x41 has 01 there, so two bytes are read. pos
// and v change only on success, which lets a caller with a partial buffer try again later from the
// same place. Forms longer than needed are accepted: 0x40 0x05 reads as 5.
bool get_varint(const uint8_t *in, size_t len, size_t &pos, uint64_t &v) {
    if (pos >= len) {
        return false;
    }
    const size_t n = size_t(1) << (in[pos] >> 6);
    // Written as a subtraction because pos < len holds here, so it can't wrap.
    if (len - pos < n) {
        return false;
    }
    uint64_t r = in[pos] & 0x3f;
    for (size_t i = 1; i < n; ++i) {
        r = (r << 8) | in[pos + i];
    }
    pos += n;
    v = r;
    return true;
}

// Matches 0x21, 0x40, 0x5f and so on in steps of 0x1f, the types HTTP/3 sets aside to be ignored
// by receivers. The lower bound must be tested first: the subtraction is unsigned and would wrap
// for smaller types.
bool is_reserved_frame_type(uint64_t type) { return type >= 0x21 && (type - 0x21) % 0x1f == 0; }

// The length counts the payload alone, not the type or itself. An empty payload still gives a
// frame, with length 0.
void put_frame(Bytes &out, uint64_t type, const uint8_t *payload, size_t len) {
    put_varint(out, type);
    put_varint(out, len);
    out.insert(out.end(), payload, payload + len);
}

Bytes settings_payload(const Settings &settings) {
    Bytes out;
    for (const auto &[id, value] : settings) {
        put_varint(out, id);
        put_varint(out, value);
    }
    return out;
}

// Reads identifier and value pairs until the payload is used up, keeping their order. An empty
// payload is valid and gives an empty list, which is not the same as nullopt. A pair cut short
// fails the whole payload.
std::optional<Settings> parse_settings(const uint8_t *in, size_t len) {
    Settings s;
    size_t pos = 0;
    while (pos < len) {
        uint64_t id = 0, value = 0;
        if (!get_varint(in, len, pos, id) || !get_varint(in, len, pos, value)) {
            return std::nullopt;
        }
        // These identifiers belonged to HTTP/2 settings with no HTTP/3 meaning, and HTTP/3 makes
        // receiving them an error.
        if (id >= 0x2 && id <= 0x5) {
            return std::nullopt;
        }
        // An identifier may occur once in a SETTINGS frame, so a repeat is refused even with the
        // same value.
        for (const auto &seen : s) {
            if (seen.first == id) {
                return std::nullopt;
            }
        }
        s.emplace_back(id, value);
    }
    return s;
}

// The stream type has to come first and SETTINGS has to be the first frame after it. Both QPACK
// limits are 0, which tells the peer not to use a dynamic table; decode_fields relies on this, as
// it can't resolve such references.
Bytes control_stream_preamble() {
    Bytes out;
    put_varint(out, stream_control);
    put_frame(out, frame_settings,
              settings_payload({{setting_qpack_max_table_capacity, 0}, {setting_qpack_blocked_streams, 0}}));
    return out;
}

namespace {

struct StaticEntry {
    const char *name;
    const char *value;
};

// QPACK's static table, indexed from 0.
constexpr StaticEntry static_table[] = {
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
};
constexpr size_t static_count = sizeof static_table / sizeof static_table[0];
// An entry's position is its number on the wire, so a lost or added row would shift the ones after
// it. This catches a wrong count, but not two rows swapped.
static_assert(static_count == 99);

// The Huffman code's length for each symbol (256 is the end of string).
// The code is canonical: codes of one length are consecutive in symbol
// order and follow the shorter ones, so the lengths define it.
constexpr uint8_t huffman_lengths[257] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28,
    28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,  5,  5,  5,  6,  6,  6,  6,  6,  6,  6,
    7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
    7,  8,  7,  8,  13, 19, 13, 14, 6,  15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,
    5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28, 20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23, 24,
    24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22,
    23, 23, 21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23, 26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26,
    27, 27, 26, 24, 25, 19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23,
    22, 22, 25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26, 30,
};
constexpr int huffman_max_length = 30;

// The canonical decoding tables: per length, the first code, how many
// codes have it and where its symbols start in the sorted list.
struct HuffmanTables {
    // Indexed by code length, so slot 0 stays unused and the arrays need one element more than the
    // longest length.
    std::array<uint32_t, huffman_max_length + 1> first{};
    std::array<uint32_t, huffman_max_length + 1> count{};
    std::array<uint32_t, huffman_max_length + 1> offset{};
    std::array<uint16_t, 257> symbols{};
};

// Derives the codes from the lengths alone. The first code of a length is the one after the last
// code of the length before, shifted left by one. If ten codes had length 5 and none were shorter,
// first[5] would be 0 and first[6] would be (0 + 10) << 1 = 20.
HuffmanTables make_huffman_tables() {
    HuffmanTables t;
    for (uint8_t len : huffman_lengths) {
        ++t.count[len];
    }
    uint32_t code = 0, index = 0;
    for (int len = 1; len <= huffman_max_length; ++len) {
        t.first[len] = code;
        t.offset[len] = index;
        index += t.count[len];
        code = (code + t.count[len]) << 1;
    }
    // A separate copy serves as the next free slot per length, since offset itself must keep
    // pointing at the start of each group. Going through the symbols in ascending order gives the
    // order within a length that the canonical code demands.
    std::array<uint32_t, huffman_max_length + 1> fill = t.offset;
    for (uint16_t sym = 0; sym < 257; ++sym) {
        t.symbols[fill[huffman_lengths[sym]]++] = sym;
    }
    return t;
}

// Built on the first call and kept; the language makes that initialisation happen once even with
// several threads.
const HuffmanTables &huffman_tables() {
    static const HuffmanTables t = make_huffman_tables();
    return t;
}

// Prefix integers of field lines: the low `bits` bits of the first byte,
// continued in 7-bit groups when they are all ones.
void put_prefix_int(Bytes &out, uint8_t flags, int bits, uint64_t v) {
    const uint64_t max = (uint64_t(1) << bits) - 1;
    if (v < max) {
        out.push_back(uint8_t(flags | v));
        return;
    }
    out.push_back(uint8_t(flags | max));
    v -= max;
    while (v >= 128) {
        out.push_back(uint8_t(0x80 | (v & 0x7f)));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

// The reverse of put_prefix_int; flag bits above the prefix are masked off, so callers look at
// them beforehand. On failure v is untouched but pos may have moved, so callers give up rather
// than retry.
bool get_prefix_int(const uint8_t *in, size_t len, size_t &pos, int bits, uint64_t &v) {
    if (pos >= len) {
        return false;
    }
    const uint64_t max = (uint64_t(1) << bits) - 1;
    uint64_t r = in[pos++] & max;
    if (r == max) {
        for (int shift = 0;; shift += 7) {
            // Allows nine continuation bytes, at shifts 0 to 56. That is 63 bits plus a prefix of
            // at most 255, so the sum can't overflow 64 bits.
            if (pos >= len || shift > 56) {
                return false;
            }
            const uint8_t b = in[pos++];
            r += uint64_t(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                break;
            }
        }
    }
    v = r;
    return true;
}

// A string whose length prefix has `bits` bits, the Huffman flag just
// above them.
void put_string(Bytes &out, uint8_t flags, int bits, const std::string &s) {
    put_prefix_int(out, flags, bits, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

bool get_string(const uint8_t *in, size_t len, size_t &pos, int bits, std::string &s) {
    if (pos >= len) {
        return false;
    }
    // Has to be read before get_prefix_int, which moves pos past this byte.
    const bool huffman = (in[pos] & (1u << bits)) != 0;
    uint64_t n = 0;
    // n is the encoded size, before any Huffman decoding. Comparing it with what remains, rather
    // than adding it to pos, avoids overflow with a huge length.
    if (!get_prefix_int(in, len, pos, bits, n) || n > len - pos) {
        return false;
    }
    if (huffman) {
        auto d = huffman_decode(in + pos, size_t(n));
        if (!d) {
            return false;
        }
        s = std::move(*d);
    } else {
        s.assign(reinterpret_cast<const char *>(in + pos), size_t(n));
    }
    pos += size_t(n);
    return true;
}

}  // namespace

size_t static_table_size() { return static_count; }

std::optional<Field> static_entry(size_t index) {
    if (index >= static_count) {
        return std::nullopt;
    }
    return Field{static_table[index].name, static_table[index].value};
}

// Takes bits from the highest down and tries for a symbol after each one. The byte 0x07 gives "0":
// five zero bits are the first 5-bit code, and the three ones left over are padding. Empty input
// gives an empty string.
std::optional<std::string> huffman_decode(const uint8_t *in, size_t len) {
    const HuffmanTables &t = huffman_tables();
    std::string out;
    uint32_t code = 0;
    int bits = 0;
    bool all_ones = true;
    for (size_t i = 0; i < len; ++i) {
        for (int b = 7; b >= 0; --b) {
            const uint32_t bit = (in[i] >> b) & 1;
            code = (code << 1) | bit;
            all_ones = all_ones && bit == 1;
            ++bits;
            // Also keeps bits a valid index into the tables below.
            if (bits > huffman_max_length) {
                return std::nullopt;
            }
            // One unsigned comparison checks both ends of the range: a code below first wraps
            // round to a large number and fails.
            if (code - t.first[bits] < t.count[bits]) {
                const uint16_t sym = t.symbols[t.offset[bits] + (code - t.first[bits])];
                // The end-of-string symbol may appear only as cut-off padding, so a complete one
                // is an error.
                if (sym == 256) {
                    return std::nullopt;
                }
                out.push_back(char(sym));
                code = 0;
                bits = 0;
                // The flag covers just the bits since the last symbol, which are the ones that may
                // turn out to be padding.
                all_ones = true;
            }
        }
    }
    // What is left must be a prefix of the end-of-string code: at most
    // seven one bits.
    if (bits > 7 || !all_ones) {
        return std::nullopt;
    }
    return out;
}

// Each field takes the shortest form the static table offers: a whole entry, a name from the table
// with a literal value, or both as literals. Names are compared exactly, so they should be given
// in lower case, as HTTP/3 requires.
Bytes encode_fields(const FieldSection &fields) {
    // Required insert count 0, base 0: nothing refers to the dynamic table.
    Bytes out{0x00, 0x00};
    for (const Field &f : fields) {
        // static_count stands for "not found". The search ends at the first full match, while
        // name_index keeps the lowest entry with the name.
        size_t name_index = static_count, full_index = static_count;
        for (size_t i = 0; i < static_count && full_index == static_count; ++i) {
            if (f.name == static_table[i].name) {
                if (name_index == static_count) {
                    name_index = i;
                }
                if (f.value == static_table[i].value) {
                    full_index = i;
                }
            }
        }
        if (full_index != static_count) {
            // ":method" with "GET" is entry 17, which makes the single byte 0xc0 | 17 = 0xd1.
            put_prefix_int(out, 0xc0, 6, full_index);  // indexed, static
        } else if (name_index != static_count) {
            // ":status" with "201" matches by name alone, first at entry 24. That exceeds the
            // 4-bit prefix, so it is written as 0x5f 0x09, followed by the value.
            put_prefix_int(out, 0x50, 4, name_index);  // literal, static name
            put_string(out, 0x00, 7, f.value);
        } else {
            put_string(out, 0x20, 3, f.name);  // literal name
            put_string(out, 0x00, 7, f.value);
        }
    }
    return out;
}

// The highest set bit of each line's first byte picks its form, so the tests must stay in this
// order. An error anywhere discards the fields read so far. A section with nothing after its
// prefix gives an empty list.
std::optional<FieldSection> decode_fields(const uint8_t *in, size_t len) {
    size_t pos = 0;
    uint64_t insert_count = 0, delta_base = 0;
    // A non-zero insert count would mean the section needs dynamic entries. The base is read to
    // get past it, and its value has no effect without them.
    if (!get_prefix_int(in, len, pos, 8, insert_count) || insert_count != 0 ||
        !get_prefix_int(in, len, pos, 7, delta_base)) {
        return std::nullopt;
    }
    FieldSection fields;
    while (pos < len) {
        const uint8_t b = in[pos];
        Field f;
        uint64_t index = 0;
        if ((b & 0x80) != 0) {  // indexed field line
            // Bit 0x40 marks the static table here, and bit 0x10 does so in the name reference
            // form below. Clear, they point to the dynamic table.
            if ((b & 0x40) == 0 || !get_prefix_int(in, len, pos, 6, index) || index >= static_count) {
                return std::nullopt;
            }
            f = Field{static_table[index].name, static_table[index].value};
        } else if ((b & 0x40) != 0) {  // literal with name reference
            if ((b & 0x10) == 0 || !get_prefix_int(in, len, pos, 4, index) || index >= static_count ||
                !get_string(in, len, pos, 7, f.value)) {
                return std::nullopt;
            }
            f.name = static_table[index].name;
        } else if ((b & 0x20) != 0) {  // literal with literal name
            if (!get_string(in, len, pos, 3, f.name) || !get_string(in, len, pos, 7, f.value)) {
                return std::nullopt;
            }
        } else {  // post-base references: the dynamic table
            return std::nullopt;
        }
        fields.push_back(std::move(f));
    }
    return fields;
}

// Parses on a local position and moves pos_ only once the whole frame is there. After Status::more
// the header is simply parsed again next time: 00 05 and two payload bytes leave everything in
// place until three more arrive. frame is written only with Status::frame.
FrameReader::Status FrameReader::next(Frame &frame) {
    size_t pos = pos_;
    uint64_t type = 0, len = 0;
    if (!get_varint(buf_.data(), buf_.size(), pos, type) || !get_varint(buf_.data(), buf_.size(), pos, len)) {
        return Status::more;
    }
    // Checked before waiting for the payload, so an oversized length is refused at once instead of
    // being buffered towards.
    if (len > max_payload_) {
        return Status::error;
    }
    if (buf_.size() - pos < len) {
        return Status::more;
    }
    frame.type = type;
    frame.payload.assign(buf_.begin() + long(pos), buf_.begin() + long(pos + len));
    pos_ = pos + size_t(len);
    // Drop what was taken once it is a good share of the buffer, so a
    // long body does not keep every byte.
    if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + long(pos_));
        pos_ = 0;
    }
    return Status::frame;
}

// Gives the first match. MessageReader appends trailers after headers, so a header hides a trailer
// of the same name.
std::optional<std::string> Message::field(std::string_view name) const {
    for (const Field &f : fields) {
        if (f.name == name) {
            return f.value;
        }
    }
    return std::nullopt;
}

namespace {

// A chunk of 0 puts the body in one frame; 10 bytes with a chunk of 4 give frames of 4, 4 and 2.
// An empty body writes no data frame, and the loop doesn't start, so a step of 0 can't run
// forever.
void put_headers_and_body(Bytes &out, const FieldSection &fields, const Bytes &body, size_t chunk) {
    put_frame(out, frame_headers, encode_fields(fields));
    if (chunk == 0) {
        chunk = body.size();
    }
    for (size_t off = 0; off < body.size(); off += chunk) {
        put_frame(out, frame_data, body.data() + off, std::min(chunk, body.size() - off));
    }
}

}  // namespace

Bytes encode_request(const std::string &method, const std::string &authority, const std::string &path,
                     const Bytes &body, size_t chunk) {
    // Fields whose names start with a colon must come before ordinary ones, so content-length is
    // added at the end.
    FieldSection fields{{":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
    if (!body.empty()) {
        fields.push_back({"content-length", std::to_string(body.size())});
    }
    Bytes out;
    put_headers_and_body(out, fields, body, chunk);
    return out;
}

Bytes encode_response(int status, const Bytes &body, const std::string &content_type, size_t chunk) {
    // Unlike a request, a response carries content-length even for an empty body, where "0" is a
    // full static table match.
    const FieldSection fields{{":status", std::to_string(status)},
                              {"content-type", content_type},
                              {"content-length", std::to_string(body.size())}};
    Bytes out;
    put_headers_and_body(out, fields, body, chunk);
    return out;
}

// Input may be split anywhere. The answer is more or error, never a sign of completion: a message
// has no end marker in its frames, so the caller must know when the stream ends. An error is
// permanent, and later input is dropped.
MessageReader::Status MessageReader::feed(const uint8_t *in, size_t len) {
    if (error_) {
        return Status::error;
    }
    frames_.feed(in, len);
    for (;;) {
        FrameReader::Frame f;
        const FrameReader::Status s = frames_.next(f);
        if (s == FrameReader::Status::more) {
            return Status::more;
        }
        bool ok = s == FrameReader::Status::frame;
        if (ok && f.type == frame_headers && !have_trailers_) {
            auto fields = decode_fields(f.payload.data(), f.payload.size());
            ok = fields.has_value();
            if (ok) {
                msg_.fields.insert(msg_.fields.end(), fields->begin(), fields->end());
                // Must come before have_headers_ is set: the first block finds it false and counts
                // as headers, the second finds it true and counts as trailers.
                have_trailers_ = have_headers_;
                have_headers_ = true;
            }
        } else if (ok && f.type == frame_data && have_headers_ && !have_trailers_) {
            msg_.body.insert(msg_.body.end(), f.payload.begin(), f.payload.end());
        } else if (ok) {
            // Reached by data before the headers or after the trailers, by a third header block
            // and by other types. Reserved types are skipped, and the rest are errors.
            ok = is_reserved_frame_type(f.type);
        }
        if (!ok) {
            error_ = true;
            return Status::error;
        }
    }
}

}  // namespace kvrl_test::h3
