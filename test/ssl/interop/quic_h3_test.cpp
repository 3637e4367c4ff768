// The tests' minimal HTTP/3 against the published examples of QUIC's
// variable-length integers, QPACK's field sections and the HPACK Huffman
// code, and its frame and message readers on split and malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test/support/h3.h"

namespace h3 = kvrl_test::h3;

namespace {

// Exercises the tests' HTTP/3 helpers in memory, from the lowest layer up: integers, Huffman
// strings, field sections, frames and whole messages. Wire bytes come either from spaced hex text,
// turned into bytes by the function below, or from the helpers' own encoders, and go straight into
// the decoders. Fixed wires tie the code to known encodings, which a round trip alone could not do
// if both halves shared a mistake. The one-shot decoders refuse input with false or an empty
// optional. The two readers keep state between feeds and answer with a status. No test shares
// state with another.
h3::Bytes hex(const char *text) {
    h3::Bytes out;
    // The loop has no increment because a space moves the cursor by one and a byte by two. Spaces
    // may stand only between whole bytes, and the digits must come in pairs, since the end of the
    // text is looked for only where a pair starts.
    for (const char *p = text; p[0] != 0;) {
        if (p[0] == ' ') {
            ++p;
            continue;
        }
        // The base is 16, so "c2" gives 194. Text that does not start with a hex digit makes stoul
        // throw, which fails the test instead of yielding a wrong byte.
        out.push_back(uint8_t(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

TEST(H3Varint, PublishedEncodingsDecodeAndTheShortestFormIsWritten) {
    const struct {
        const char *wire;
        uint64_t value;
        bool shortest;
    } cases[] = {
        {"c2197c5eff14e88c", 151288809941952652ull, true},
        {"9d7f3e7d", 494878333, true},
        {"7bbd", 15293, true},
        {"25", 37, true},
        {"4025", 37, false},  // a longer form reads the same
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        const h3::Bytes w = hex(c.wire);
        // The position is both input and output: it starts at the integer's first byte and must
        // end just past its last, so reading too few or too many bytes fails even when the value
        // is right.
        size_t pos = 0;
        uint64_t v = 0;
        ASSERT_TRUE(h3::get_varint(w.data(), w.size(), pos, v));
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(pos, w.size());
        // The top two bits of the first byte give the length, so 0x40 0x25 is a two-byte 37.
        // Writing 37 gives the single byte 0x25, so that row can only be read, not compared with
        // the writer's output.
        if (c.shortest) {
            h3::Bytes out;
            ASSERT_TRUE(h3::put_varint(out, c.value));
            EXPECT_EQ(out, w);
        }
        // Every strict prefix is truncated.
        for (size_t n = 0; n < w.size(); ++n) {
            size_t p = 0;
            EXPECT_FALSE(h3::get_varint(w.data(), n, p, v)) << n;
            // A failed read must leave the position where it was, so that a caller can try again
            // at the same place once more bytes have come.
            EXPECT_EQ(p, 0u);
        }
    }
}

// Two bits of the first byte hold the length, which leaves 6, 14, 30 or 62 bits for the value.
// Each row pair sits on both sides of such a limit: 63 fits in one byte, 64 needs two.
TEST(H3Varint, LengthsChangeAtTheirBoundsAndTheLargestValueIsTheLast) {
    const struct {
        uint64_t value;
        size_t len;
    } cases[] = {
        {0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1u << 30) - 1, 4}, {1u << 30, 8}, {h3::varint_max, 8}};
    for (const auto &c : cases) {
        h3::Bytes out;
        ASSERT_TRUE(h3::put_varint(out, c.value));
        EXPECT_EQ(out.size(), c.len) << c.value;
        size_t pos = 0;
        uint64_t v = 0;
        ASSERT_TRUE(h3::get_varint(out.data(), out.size(), pos, v));
        EXPECT_EQ(v, c.value);
    }
    h3::Bytes out;
    EXPECT_FALSE(h3::put_varint(out, h3::varint_max + 1));
    // The refusal must come before anything is appended, or the caller's buffer would hold a stray
    // partial integer.
    EXPECT_TRUE(out.empty());
}

TEST(H3Huffman, PublishedStringsDecode) {
    const struct {
        const char *wire, *text;
    } cases[] = {
        {"f1e3 c2e5 f23a 6ba0 ab90 f4ff", "www.example.com"},
        {"a8eb 1064 9cbf", "no-cache"},
        {"25a8 49e9 5ba9 7d7f", "custom-key"},
        {"25a8 49e9 5bb8 e8b4 bf", "custom-value"},
        {"6402", "302"},
        {"aec3 771a 4b", "private"},
        {"d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
        {"9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3", "https://www.example.com"},
        {"", ""},
    };
    for (const auto &c : cases) {
        // The last row gives a length of zero and a data pointer that may be null. The decoder
        // must return an empty string for it, not a refusal.
        const h3::Bytes w = hex(c.wire);
        const auto d = h3::huffman_decode(w.data(), w.size());
        ASSERT_TRUE(d.has_value()) << c.text;
        EXPECT_EQ(*d, c.text);
    }
}

TEST(H3Huffman, BadPaddingAndTheEndOfStringCodeAreRefused) {
    const struct {
        const char *name, *wire;
    } cases[] = {
        // "www.example.com" with a whole byte of ones after it.
        {"padding of eight bits", "f1e3 c2e5 f23a 6ba0 ab90 f4ff ff"},
        // "0" (00000) padded with zeros.
        {"padding of zeros", "00"},
        // "0" padded with 011.
        {"padding not all ones", "03"},
        // The end-of-string code (thirty ones) inside the string.
        {"end of string", "ffff fffc"},
    };
    for (const auto &c : cases) {
        const h3::Bytes w = hex(c.wire);
        EXPECT_FALSE(h3::huffman_decode(w.data(), w.size()).has_value()) << c.name;
    }
    // Every byte value as a one-byte string: only those that hold whole
    // codes followed by proper padding decode.
    int decoded = 0;
    for (int b = 0; b < 256; ++b) {
        const uint8_t one = uint8_t(b);
        decoded += h3::huffman_decode(&one, 1).has_value() ? 1 : 0;
    }
    // Both outcomes must occur. For instance 0x07 is "0" (00000) followed by three ones and
    // decodes, while 0x00 has the same code with zero padding and is refused. A decoder that took
    // everything, or nothing, would fail here.
    EXPECT_GT(decoded, 0);
    EXPECT_LT(decoded, 256);
}

TEST(H3Qpack, TheNameReferenceExampleEncodesAndDecodes) {
    // A literal with a static name reference (:path) and a plain value.
    const h3::Bytes wire = hex("0000 510b 2f69 6e64 6578 2e68 746d 6c");
    const h3::FieldSection fields{{":path", "/index.html"}};
    // The exact comparison also fixes the encoder's choice of a plain value: 0x51 is a literal
    // whose name is static entry 1, and 0x0b is length 11 with the Huffman bit clear.
    EXPECT_EQ(h3::encode_fields(fields), wire);
    const auto d = h3::decode_fields(wire.data(), wire.size());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, fields);
}

TEST(H3Qpack, StaticTableEntriesAndLiteralsRoundTrip) {
    EXPECT_EQ(h3::static_table_size(), 99u);
    const struct {
        size_t index;
        const char *name, *value;
    } entries[] = {{0, ":authority", ""},
                   {1, ":path", "/"},
                   {4, "content-length", "0"},
                   {17, ":method", "GET"},
                   {20, ":method", "POST"},
                   {23, ":scheme", "https"},
                   {25, ":status", "200"},
                   {53, "content-type", "text/plain"},
                   {92, "server", ""},
                   {95, "user-agent", ""},
                   {98, "x-frame-options", "sameorigin"}};
    for (const auto &e : entries) {
        const auto f = h3::static_entry(e.index);
        ASSERT_TRUE(f.has_value()) << e.index;
        EXPECT_EQ(f->name, e.name) << e.index;
        EXPECT_EQ(f->value, e.value) << e.index;
    }
    // Indexes run from 0 to 98, so 99 is the first one past the end and must give no entry.
    EXPECT_FALSE(h3::static_entry(99).has_value());

    // Whole static lines take one byte; a static name with another value,
    // and a name the table lacks, are literals.
    const h3::FieldSection fields{
        {":method", "GET"},   {":scheme", "https"},          {":authority", "localhost:4433"},
        {":path", "/1m.bin"}, {"content-length", "1048576"}, {"x-kovrel-test", std::string(300, 'v')}};
    // The 300-character value does not fit the seven-bit length prefix, so its length needs
    // continuation bytes. The short values never reach that path.
    const h3::Bytes wire = h3::encode_fields(fields);
    // Bytes 0 and 1 are the section prefix, so field lines begin at index 2. The bits 0xc0 mark an
    // indexed line in the static table, and 17 fits in the six bits left, giving 0xd1.
    EXPECT_EQ(wire[2], 0xc0 | 17);
    EXPECT_EQ(wire[3], 0xc0 | 23);
    const auto d = h3::decode_fields(wire.data(), wire.size());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, fields);
    for (size_t n = 0; n < wire.size(); ++n) {
        const auto p = h3::decode_fields(wire.data(), n);
        // A prefix that ends between lines is a shorter section; one that
        // ends inside a line must fail.
        if (p.has_value()) {
            EXPECT_LT(p->size(), fields.size()) << n;
            // Whatever a shorter section yields must be the leading fields, unchanged and in
            // order. A cut inside the long value must not show up as a field with a shortened
            // value.
            for (size_t i = 0; i < p->size(); ++i) {
                EXPECT_EQ((*p)[i], fields[i]) << n;
            }
        }
    }
}

TEST(H3Qpack, HuffmanValuesAsAPeerSendsThemDecode) {
    // :status 200 indexed; content-length (static name 4) with the
    // Huffman-coded value 1048576; server (static name 92) with the coded
    // "nghttp3/ngtcp2 server".
    const h3::Bytes wire = hex("0000 d9 54 85 081a79b75c 5f 4d 8f aa69d29ad962a9924ac4a20b6772d9");
    // The name index 92 checks a prefix integer that spills over: 0x5f fills its four index bits
    // with 15, and 0x4d adds 77. The lengths 0x85 and 0x8f carry the Huffman bit, for 5 and 15
    // coded bytes.
    const auto d = h3::decode_fields(wire.data(), wire.size());
    ASSERT_TRUE(d.has_value());
    const h3::FieldSection want{{":status", "200"}, {"content-length", "1048576"}, {"server", "nghttp3/ngtcp2 server"}};
    EXPECT_EQ(*d, want);
}

// The decoder keeps no dynamic table, so a reference to one can only be refused. In the first row
// 0xd1 alone would be a valid static line, which leaves the nonzero insert count as the reason to
// refuse.
TEST(H3Qpack, DynamicTableAndMalformedSectionsAreRefused) {
    const struct {
        const char *name, *wire;
    } cases[] = {
        {"required insert count", "0100 d1"},
        {"indexed dynamic entry", "0000 81"},
        {"name reference into the dynamic table", "0000 4103 616263"},
        {"post-base index", "0000 10"},
        {"post-base name reference", "0000 0003 616263"},
        {"static index past the table", "0000 ff24"},  // 63 + 36 = 99
        {"value longer than the input", "0000 5105 2f"},
        {"literal name longer than the input", "0000 27"},
        {"truncated prefix", "00"},
        {"bad Huffman value", "0000 5181 00"},
    };
    for (const auto &c : cases) {
        const h3::Bytes w = hex(c.wire);
        EXPECT_FALSE(h3::decode_fields(w.data(), w.size()).has_value()) << c.name;
    }
}

TEST(H3Frames, SettingsAndTheControlStreamPreamble) {
    const h3::Bytes pre = h3::control_stream_preamble();
    // Stream type 0, then SETTINGS with capacity 0 and no blocked streams.
    EXPECT_EQ(pre, hex("00 04 04 0100 0700"));
    // Identifier 0x21 has no meaning to an HTTP/3 peer, yet the parser must accept it and hand it
    // back, since unknown settings are not errors.
    const h3::Bytes big = h3::settings_payload({{h3::setting_max_field_section_size, 16384}, {0x21, 7}});
    const auto s = h3::parse_settings(big.data(), big.size());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, (h3::Settings{{h3::setting_max_field_section_size, 16384}, {0x21, 7}}));
    const struct {
        const char *name, *wire;
    } bad[] = {{"repeated identifier", "0100 0105"},
               {"HTTP/2 setting", "0364"},
               {"value missing", "06"},
               {"truncated value", "06 40"}};
    for (const auto &c : bad) {
        const h3::Bytes w = hex(c.wire);
        EXPECT_FALSE(h3::parse_settings(w.data(), w.size()).has_value()) << c.name;
    }
}

TEST(H3Frames, ReaderTakesFramesFedByteByByteAndBoundsTheLength) {
    h3::Bytes wire;
    h3::put_frame(wire, h3::frame_headers, hex("0000 d1"));
    // The type is 33 + 93 = 126, one of the reserved values 0x21 + 0x1f * n. Being above 63 it
    // takes two bytes, so feeding single bytes also splits a frame type.
    h3::put_frame(wire, 0x21 + 0x1f * 3, hex("abcd"));
    const h3::Bytes body = std::vector<uint8_t>(70000, 0x5a);
    h3::put_frame(wire, h3::frame_data, body);
    h3::FrameReader r;
    std::vector<h3::FrameReader::Frame> got;
    for (uint8_t b : wire) {
        r.feed(&b, 1);
        h3::FrameReader::Frame f;
        // The reader is drained after each byte. A status other than a frame ends the inner loop,
        // so an error would show up below as too few frames.
        while (r.next(f) == h3::FrameReader::Status::frame) {
            got.push_back(f);
        }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, h3::frame_headers);
    EXPECT_TRUE(h3::is_reserved_frame_type(got[1].type));
    EXPECT_FALSE(h3::is_reserved_frame_type(h3::frame_data));
    // 0x22 is only one above 0x21, not a multiple of 0x1f, so it is unknown but not reserved.
    EXPECT_FALSE(h3::is_reserved_frame_type(0x22));
    EXPECT_EQ(got[2].payload, body);
    EXPECT_TRUE(r.empty());

    h3::FrameReader small(1000);
    h3::Bytes too_long;
    h3::put_frame(too_long, h3::frame_data, std::vector<uint8_t>(1001));
    // The header takes three bytes, one for the type and two for the length 1001, so only five
    // payload bytes are fed. The error must come from the announced length, before the payload is
    // buffered.
    small.feed(too_long.data(), 8);
    h3::FrameReader::Frame f;
    EXPECT_EQ(small.next(f), h3::FrameReader::Status::error);
}

TEST(H3Messages, RequestsAndResponsesRoundTripInAnySplit) {
    const h3::Bytes body = std::vector<uint8_t>(100000, 0xa5);
    const struct {
        const char *name;
        h3::Bytes wire;
        const char *pseudo, *value;
        size_t body_len;
    } cases[] = {
        {"GET", h3::encode_request("GET", "localhost:4433", "/1m.bin"), ":path", "/1m.bin", 0},
        {"POST", h3::encode_request("POST", "localhost:4433", "/up", body, 3000), ":method", "POST", body.size()},
        {"response", h3::encode_response(200, body), ":status", "200", body.size()},
    };
    for (const auto &c : cases) {
        // Pieces of 1 and 7 bytes cut through frame headers, 1500 is about a datagram, and the
        // last size feeds everything at once.
        for (size_t piece : {size_t(1), size_t(7), size_t(1500), c.wire.size()}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            h3::MessageReader r;
            for (size_t off = 0; off < c.wire.size(); off += piece) {
                // Even the final piece answers more, because further frames could still follow.
                // Only the end of the stream completes a message, so the caller has to ask
                // complete_at_fin then.
                ASSERT_EQ(r.feed(c.wire.data() + off, std::min(piece, c.wire.size() - off)),
                          h3::MessageReader::Status::more);
            }
            ASSERT_TRUE(r.complete_at_fin());
            EXPECT_EQ(r.message().field(c.pseudo), std::optional<std::string>(c.value));
            EXPECT_EQ(r.message().body.size(), c.body_len);
            if (c.body_len != 0) {
                EXPECT_EQ(r.message().body, body);
                EXPECT_EQ(r.message().field("content-length"), std::to_string(body.size()));
            }
        }
    }
}

TEST(H3Messages, FramesOutOfPlaceAreErrors) {
    h3::Bytes headers;
    h3::put_frame(headers, h3::frame_headers, h3::encode_fields({{":status", "200"}}));
    h3::Bytes data;
    h3::put_frame(data, h3::frame_data, hex("01020304"));
    // An empty SETTINGS payload is valid in itself, so the error can only come from the frame's
    // place on a request stream.
    h3::Bytes settings;
    h3::put_frame(settings, h3::frame_settings, h3::Bytes{});
    h3::Bytes bad_section;
    h3::put_frame(bad_section, h3::frame_headers, hex("0000 81"));
    const auto cat = [](std::initializer_list<h3::Bytes> parts) {
        h3::Bytes out;
        for (const h3::Bytes &p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // In the last row the second HEADERS frame is the trailer section, which ends the message, so
    // the DATA frame after it is the one at fault.
    const struct {
        const char *name;
        h3::Bytes wire;
    } cases[] = {
        {"DATA before HEADERS", cat({data, headers})},
        {"SETTINGS on a request stream", cat({headers, settings})},
        {"a field section that does not decode", bad_section},
        {"DATA after trailers", cat({headers, data, headers, data})},
    };
    for (const auto &c : cases) {
        h3::MessageReader r;
        EXPECT_EQ(r.feed(c.wire.data(), c.wire.size()), h3::MessageReader::Status::error) << c.name;
        EXPECT_FALSE(r.complete_at_fin()) << c.name;
    }
    // A stream that ends inside a frame is not a complete message.
    h3::MessageReader r;
    const h3::Bytes cut = cat({headers, data});
    // One of the four DATA bytes is held back, so the headers are complete but the last frame is
    // not.
    r.feed(cut.data(), cut.size() - 1);
    EXPECT_FALSE(r.complete_at_fin());
}

}  // namespace
