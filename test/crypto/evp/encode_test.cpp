// Base64 through the block calls and the streaming coder: the RFC 4648
// vectors, line streams as PEM writes them, the decoder's rules for
// separators, padding and the end marker, and GNU coreutils as a peer.
#include "test/crypto/evp/base64_test.h"
#include "test/support/opener.h"

#include <kovrel/evp.h>

#include "internal/evp_encode.h"
#include "internal/mem.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace {

using base64_test::Coreutils;
using base64_test::kBytes0To99Lines;

const unsigned char *u(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
std::string str(const std::vector<unsigned char> &v, size_t n) { return std::string(v.begin(), v.begin() + n); }

using Ctx = kvrl::Owned<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free>;

// Every output buffer below has exactly the size the calls' contract asks
// for, so AddressSanitizer sees a byte written past it; the encoders read
// their input from a copy of exactly its size, so it sees a byte read past
// it too (the encoder reads words of eight bytes where they fit).
std::string block_encode(const std::string &in) {
    std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
    const std::vector<unsigned char> bytes(in.begin(), in.end());
    const int n = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_GE(n, 0);
    EXPECT_EQ('\0', out[static_cast<size_t>(n)]);
    return str(out, static_cast<size_t>(n));
}

// The streaming encoder fed in pieces of the given size.
std::string stream_encode(const std::string &in, size_t piece) {
    Ctx ctx(EVP_ENCODE_CTX_new());
    EVP_EncodeInit(ctx.get());
    std::string text;
    for (size_t at = 0; at < in.size(); at += piece) {
        const size_t n = std::min(piece, in.size() - at);
        const size_t lines = (static_cast<size_t>(EVP_ENCODE_CTX_num(ctx.get())) + n) / 48;
        std::vector<unsigned char> out(lines * 65 + 1);
        const std::vector<unsigned char> bytes(in.begin() + static_cast<ptrdiff_t>(at),
                                               in.begin() + static_cast<ptrdiff_t>(at + n));
        int outl = -1;
        EXPECT_EQ(1, EVP_EncodeUpdate(ctx.get(), out.data(), &outl, bytes.data(), static_cast<int>(n)));
        text += str(out, static_cast<size_t>(outl));
    }
    std::vector<unsigned char> out(66);
    int outl = -1;
    EVP_EncodeFinal(ctx.get(), out.data(), &outl);
    text += str(out, static_cast<size_t>(outl));
    EXPECT_EQ(0, EVP_ENCODE_CTX_num(ctx.get()));
    return text;
}

struct Decoded {
    int update = 0;  // the last update's result
    int final = -1;  // the final's, when no update failed
    std::string bytes;
    int held = 0;  // characters held after the updates
};

// The streaming decoder fed in pieces until an update answers 0 or -1,
// then its final unless an update failed.
using DecodeUpdateFn = int (*)(EVP_ENCODE_CTX *, unsigned char *, int *, const unsigned char *, int);

Decoded stream_decode(const std::string &text, size_t piece, DecodeUpdateFn update = EVP_DecodeUpdate) {
    Ctx ctx(EVP_ENCODE_CTX_new());
    EVP_DecodeInit(ctx.get());
    Decoded d;
    for (size_t at = 0; at < text.size(); at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        std::vector<unsigned char> out(
            std::max<size_t>(1, (static_cast<size_t>(EVP_ENCODE_CTX_num(ctx.get())) + n) / 4 * 3));
        int outl = -1;
        d.update = update(ctx.get(), out.data(), &outl, u(text) + at, static_cast<int>(n));
        EXPECT_GE(outl, 0);
        d.bytes += str(out, static_cast<size_t>(outl));
        if (d.update <= 0) {
            break;
        }
    }
    d.held = EVP_ENCODE_CTX_num(ctx.get());
    if (d.update < 0) {
        return d;
    }
    std::vector<unsigned char> out(48);
    int outl = -1;
    d.final = EVP_DecodeFinal(ctx.get(), out.data(), &outl);
    EXPECT_EQ(0, outl);
    return d;
}

int block_decode(const std::string &text, std::string *bytes) {
    std::vector<unsigned char> out(std::max<size_t>(1, text.size() / 4 * 3));
    const int n = EVP_DecodeBlock(out.data(), u(text), static_cast<int>(text.size()));
    if (n >= 0) {
        *bytes = str(out, static_cast<size_t>(n));
    }
    return n;
}

class Base64 : public kvrl_test::OpenerTest {};

// RFC 4648, section 10.
struct Rfc4648 {
    const char *data;
    const char *text;
};
constexpr Rfc4648 kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST_F(Base64, Rfc4648VectorsInEveryForm) {
    for (const Rfc4648 &v : kRfc4648) {
        const std::string data = v.data;
        const std::string text = v.text;
        SCOPED_TRACE(data);
        EXPECT_EQ(text, block_encode(data));
        EXPECT_EQ(data.empty() ? "" : text + "\n", stream_encode(data, 1));
        // The block decoder gives whole groups: padding decodes as zero bytes.
        std::string bytes;
        ASSERT_EQ(static_cast<int>(text.size() / 4 * 3), block_decode(text, &bytes));
        EXPECT_EQ(data, bytes.substr(0, data.size()));
        EXPECT_EQ(std::string(bytes.size() - data.size(), '\0'), bytes.substr(data.size()));
        // The streaming decoder gives the bytes and says the end came with padding.
        const Decoded d = stream_decode(text + "\n", text.size() + 1);
        EXPECT_EQ(data, d.bytes);
        EXPECT_EQ(text.empty() || text.back() != '=' ? 1 : 0, d.update);
        EXPECT_EQ(1, d.final);
    }
}

TEST_F(Base64, EncoderWritesLinesOf48BytesAsPemDoes) {
    const std::string data = base64_test::bytes_0_to_99();
    // Any way of cutting the input gives the lines coreutils writes.
    for (size_t piece : {1u, 2u, 7u, 47u, 48u, 49u, 96u, 100u}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(kBytes0To99Lines, stream_encode(data, piece));
    }
    // A whole line leaves at once; 47 bytes wait for the final.
    Ctx ctx(EVP_ENCODE_CTX_new());
    EVP_EncodeInit(ctx.get());
    std::vector<unsigned char> out(66);
    int outl = -1;
    ASSERT_EQ(1, EVP_EncodeUpdate(ctx.get(), out.data(), &outl, u(data), 48));
    EXPECT_EQ(std::string(kBytes0To99Lines, 65), str(out, static_cast<size_t>(outl)));
    EXPECT_EQ('\0', out[65]);
    EXPECT_EQ(0, EVP_ENCODE_CTX_num(ctx.get()));
    ASSERT_EQ(1, EVP_EncodeUpdate(ctx.get(), out.data(), &outl, u(data), 47));
    EXPECT_EQ(0, outl);
    EXPECT_EQ(47, EVP_ENCODE_CTX_num(ctx.get()));
    EVP_EncodeFinal(ctx.get(), out.data(), &outl);
    ASSERT_EQ(65, outl);
    EXPECT_EQ(block_encode(data.substr(0, 47)) + "\n", str(out, 65));
    // Nothing to write: no output, and 0 from an update without input.
    EVP_EncodeFinal(ctx.get(), out.data(), &outl);
    EXPECT_EQ(0, outl);
    EXPECT_EQ(0, EVP_EncodeUpdate(ctx.get(), out.data(), &outl, u(data), 0));
}

TEST_F(Base64, ACopiedStateGoesOnLikeTheOriginal) {
    const std::string data = base64_test::bytes_0_to_99();
    Ctx a(EVP_ENCODE_CTX_new());
    Ctx b(EVP_ENCODE_CTX_new());
    EVP_EncodeInit(a.get());
    std::vector<unsigned char> out(200);
    int outl = 0;
    ASSERT_EQ(1, EVP_EncodeUpdate(a.get(), out.data(), &outl, u(data), 30));
    ASSERT_EQ(1, EVP_ENCODE_CTX_copy(b.get(), a.get()));
    EXPECT_EQ(30, EVP_ENCODE_CTX_num(b.get()));
    for (EVP_ENCODE_CTX *c : {a.get(), b.get()}) {
        std::string text;
        ASSERT_EQ(1, EVP_EncodeUpdate(c, out.data(), &outl, u(data) + 30, 70));
        text += str(out, static_cast<size_t>(outl));
        EVP_EncodeFinal(c, out.data(), &outl);
        text += str(out, static_cast<size_t>(outl));
        EXPECT_EQ(std::string(kBytes0To99Lines), text);
    }
    EXPECT_EQ(0, EVP_ENCODE_CTX_copy(nullptr, a.get()));
    EXPECT_EQ(0, EVP_ENCODE_CTX_num(nullptr));
    EVP_ENCODE_CTX_free(nullptr);
}

// The decoder holds the characters of an unfinished group (and of a
// chunk it has not decoded yet) in its state; a copy decodes them as the
// original does, cut anywhere, the padding included.
TEST_F(Base64, ACopiedDecodingStateGoesOnLikeTheOriginal) {
    const std::string data = base64_test::bytes_0_to_99();
    const std::string text = kBytes0To99Lines;
    for (size_t cut : {size_t{1}, size_t{30}, size_t{63}, size_t{66}, text.size() - 3, text.size() - 2}) {
        SCOPED_TRACE(cut);
        Ctx a(EVP_ENCODE_CTX_new());
        Ctx b(EVP_ENCODE_CTX_new());
        EVP_DecodeInit(a.get());
        std::vector<unsigned char> out(200);
        int outl = 0;
        ASSERT_EQ(1, EVP_DecodeUpdate(a.get(), out.data(), &outl, u(text), static_cast<int>(cut)));
        const std::string first = str(out, static_cast<size_t>(outl));
        ASSERT_EQ(1, EVP_ENCODE_CTX_copy(b.get(), a.get()));
        for (EVP_ENCODE_CTX *c : {a.get(), b.get()}) {
            ASSERT_EQ(0, EVP_DecodeUpdate(c, out.data(), &outl, u(text) + cut, static_cast<int>(text.size() - cut)));
            EXPECT_EQ(data, first + str(out, static_cast<size_t>(outl)));
        }
    }
}

TEST_F(Base64, EncodeBlockEdges) {
    unsigned char out[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(0, EVP_EncodeBlock(out, u("x"), 0));
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ(4, EVP_EncodeBlock(out, u("\xff"), 1));
    EXPECT_EQ("/w==", std::string(reinterpret_cast<char *>(out)));
    EXPECT_EQ(4, EVP_EncodeBlock(out, u("\xfb\xff"), 2));
    EXPECT_EQ("+/8=", std::string(reinterpret_cast<char *>(out)));
    // A length whose encoding would not fit the int result is refused
    // before a byte is read or written (the input here is far shorter).
    out[0] = 0x55;
    EXPECT_EQ(-1, EVP_EncodeBlock(out, u("abc"), INT_MAX));
    EXPECT_EQ(0x55, out[0]);
}

// The streaming decoder's answers: the last update's result, the bytes,
// the characters held, the final's result.
struct DecodeCase {
    const char *name;
    std::string text;
    int update;
    std::string bytes;
    int held;
    int final;
};

const DecodeCase kDecodeCases[] = {
    {"group and newline", "QUJD\n", 1, "ABC", 0, 1},
    {"one pad ends the data", "QUI=\n", 0, "AB", 0, 1},
    {"two pads end the data", "QQ==\r\n", 0, "A", 0, 1},
    {"end marker", "QUJD-", 0, "ABC", 0, 1},
    {"end marker: the rest is not read", "QUJD\n-----END\x80", 0, "ABC", 0, 1},
    {"separators anywhere", " Q U\tJ\r\nD\r\n", 1, "ABC", 0, 1},
    {"separators after padding", "QQ==\n\t \r\n", 0, "A", 0, 1},
    {"data after padding", "QQ==QUJD\n", -1, "", 4, -1},
    {"padding in the middle of a line", "QQ=D\n", -1, "", 3, -1},
    {"three pads", "QQ===\n", -1, "", 4, -1},
    {"incomplete group waits", "QUJ", 1, "", 3, -1},
    {"incomplete group before the end marker", "QUJ-", -1, "", 3, -1},
    {"vertical tab", "QU\vJD\n", -1, "", 2, -1},
    {"form feed", "QUJD\f", -1, "", 4, -1},
    {"byte above 0x7f", "QU\xc3JD\n", -1, "", 2, -1},
    {"NUL", std::string("QU\0JD", 5), -1, "", 2, -1},
    {"colon of a header", "Header: value\n", -1, "", 6, -1},
    {"empty line", "\n", 1, "", 0, 1},
};

// One update over the whole text (fed in pieces, a decoder stops at the
// first update that answers 0, as at the padding of "data after padding").
TEST_F(Base64, DecoderRules) {
    for (const DecodeCase &c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        const Decoded d = stream_decode(c.text, c.text.size());
        EXPECT_EQ(c.update, d.update);
        EXPECT_EQ(c.bytes, d.bytes);
        EXPECT_EQ(c.held, d.held);
        EXPECT_EQ(c.final, d.final);
    }
}

// A call given a whole chunk of characters while it holds none decodes the
// chunk in one step.  Blanks change no decoding state but keep any 64
// characters from being a whole chunk: each text decodes as the same text
// with a blank every 32 characters does, whatever breaks a chunk and where
// (an invalid character, padding, the end mark, white space, characters
// held from before).
TEST_F(Base64, WholeChunksDecodeAsCharactersHeldOneByOne) {
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) {
        all_bytes += static_cast<char>(b);
    }
    const std::string body = block_encode(all_bytes + all_bytes);  // 684 characters, no newline
    std::vector<std::string> texts = {body, body + "\n", body.substr(0, 256), kBytes0To99Lines};
    for (size_t line : {64, 76, 65, 128}) {
        std::string t;
        for (size_t at = 0; at < body.size(); at += line) {
            t += body.substr(at, line) + "\n";
        }
        texts.push_back(t);
    }
    for (size_t k = 0; k < 64; ++k) {
        for (const char *breaker : {"*", "-", "\n", " ", "\x80"}) {
            std::string t = body.substr(0, 256);
            t.insert(64 + k, breaker);
            texts.push_back(t);
        }
        // 1 to 3 characters held before the chunks.
        texts.push_back(body.substr(0, 1 + k % 3) + "\n" + body.substr(0, 192));
    }
    // Padding ends the data (a decoder fed piece by piece stops there):
    // in every group of the chunk after a whole one.
    for (size_t g = 0; g < 16; ++g) {
        for (const char *last : {"QQ==", "QUI=", "QUI=\n"}) {
            texts.push_back(body.substr(0, 64 + 4 * g) + last);
        }
    }
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        std::string spaced;
        for (size_t at = 0; at < text.size(); at += 32) {
            spaced += text.substr(at, 32) + " ";
        }
        const Decoded want = stream_decode(spaced, spaced.size());
        const Decoded got = stream_decode(text, text.size());
        EXPECT_EQ(want.update, got.update);
        EXPECT_EQ(want.bytes, got.bytes);
        EXPECT_EQ(want.held, got.held);
        EXPECT_EQ(want.final, got.final);
    }
}

// PEM bodies: 64-character lines, LF or CRLF, a last line with or without
// its newline, fed whole, by line and one byte at a time.
TEST_F(Base64, DecoderReadsLineStreams) {
    const std::string data = base64_test::bytes_0_to_99();
    const std::string lf = kBytes0To99Lines;
    std::string crlf;
    for (char ch : lf) {
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    const std::string forms[] = {lf, crlf, lf.substr(0, lf.size() - 1), "  " + lf + "\n\n", lf + "-----END X-----\n"};
    for (const std::string &text : forms) {
        for (size_t piece : {text.size(), size_t{65}, size_t{1}}) {
            SCOPED_TRACE(testing::Message() << "piece " << piece << " of " << text);
            const Decoded d = stream_decode(text, piece);
            EXPECT_EQ(0, d.update);  // the padding ends the data
            EXPECT_EQ(data, d.bytes);
            EXPECT_EQ(1, d.final);
        }
    }
    // Unpadded data that ends without a newline: nothing held, more may follow.
    const std::string text = block_encode(data.substr(0, 99));
    for (size_t piece : {text.size(), size_t{1}}) {
        const Decoded d = stream_decode(text, piece);
        EXPECT_EQ(1, d.update);
        EXPECT_EQ(data.substr(0, 99), d.bytes);
        EXPECT_EQ(1, d.final);
    }
}

TEST_F(Base64, DecodeBlockRules) {
    struct Case {
        std::string text;
        int result;
        std::string bytes;
    };
    const Case cases[] = {
        {"  QUJD \r\n", 3, "ABC"},
        {"QUJD\n-", 3, "ABC"},
        {"QUJDR", -1, ""},
        {"QQ==QUJD", 6, std::string("A\0\0ABC", 6)},  // "=" is zero bits wherever it stands
        {"QU JD", -1, ""},
        {"QU\vD", -1, ""},
        {"", 0, ""},
        {"   ", 0, ""},  // spaces in front go: nothing is left
        {"QUJD   ", 3, "ABC"},
        {"QUJD  =", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string bytes;
        EXPECT_EQ(c.result, block_decode(c.text, &bytes));
        if (c.result >= 0) {
            EXPECT_EQ(c.bytes, bytes);
        }
    }
}

// The decoder core with a padding count: -1 counts the "=" among the last
// group's last two characters (each on its own), 0..2 is taken as given,
// anything else is refused.
TEST_F(Base64, DecoderCorePaddingCount) {
    struct Case {
        std::string text;
        int pad;
        int result;
    };
    const Case cases[] = {
        {"QUJD", -1, 3},     {"QUI=", -1, 2}, {"QQ==", -1, 1}, {"QU=D", -1, 2}, {"Q=B=", -1, 2},
        {"QUJDQQ==", -1, 4}, {"QQ==", 0, 3},  {"QUJD", 2, 1},  {"QUJD", 3, -1}, {"QUJD", -2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text + " pad " + std::to_string(c.pad));
        std::vector<unsigned char> out(c.text.size());
        EXPECT_EQ(c.result, kvrl::evp::evp_base64_decode_block(nullptr, out.data(), u(c.text), c.text.size(), c.pad));
    }
}

TEST_F(Base64, EveryLengthRoundTrips) {
    for (size_t n = 0; n <= 200; ++n) {
        const std::string data = base64_test::pseudo_random(n, static_cast<uint32_t>(n) + 1);
        for (size_t piece : {size_t{1}, size_t{5}, size_t{48}, std::max<size_t>(n, 1)}) {
            const std::string text = stream_encode(data, piece);
            const Decoded d = stream_decode(text, piece + 3);
            ASSERT_EQ(data, d.bytes) << n << " bytes in pieces of " << piece;
            EXPECT_EQ(1, d.final);
        }
        std::string bytes;
        const std::string text = block_encode(data);
        ASSERT_EQ(static_cast<int>(text.size() / 4 * 3), block_decode(text, &bytes));
        EXPECT_EQ(data, bytes.substr(0, n));
    }
}

// The encoder turns several bytes into characters in one word: a plain
// encoder, a character at a time from the alphabet, says what every form
// must give.  The input puts each byte value at each of six places (both
// word sizes' groups), over zeros and over ones, then runs of every length
// around the group and line boundaries; the streaming calls are fed whole
// and in pieces that cut groups and lines anywhere.
std::string plain_encode(const std::string &in, bool lines) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = std::min<size_t>(3, in.size() - i);
        uint32_t w = 0;
        for (size_t j = 0; j < 3; ++j) {
            w = w << 8 | (j < n ? static_cast<unsigned char>(in[i + j]) : 0u);
        }
        for (size_t j = 0; j < 4; ++j) {
            out += j <= n ? kAlphabet[(w >> (18 - 6 * j)) & 63] : '=';
        }
        if (lines && ((i + 3) % 48 == 0 || i + 3 >= in.size())) {
            out += '\n';
        }
    }
    return out;
}

TEST_F(Base64, EveryValueInEveryPlaceAsAPlainEncoderWritesIt) {
    std::vector<std::string> inputs;
    for (const char fill : {'\0', '\xFF'}) {
        std::string all;
        for (int place = 0; place < 6; ++place) {
            for (int v = 0; v < 256; ++v) {
                std::string group(6, fill);
                group[static_cast<size_t>(place)] = static_cast<char>(v);
                all += group;
            }
        }
        inputs.push_back(all);
    }
    for (size_t n = 0; n <= 2 * 48 + 7; ++n) {
        inputs.push_back(base64_test::pseudo_random(n, 0x5EED + static_cast<uint32_t>(n)));
    }
    for (const std::string &in : inputs) {
        SCOPED_TRACE(in.size());
        EXPECT_EQ(plain_encode(in, false), block_encode(in));
        const std::string want = plain_encode(in, true);
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{6}, size_t{47}, size_t{48}, size_t{49},
                             size_t{97}, std::max<size_t>(in.size(), 1)}) {
            ASSERT_EQ(want, stream_encode(in, piece)) << "pieces of " << piece;
        }
    }
}

// GNU coreutils' base64, an independent implementation, both ways.
TEST_F(Base64, AgreesWithCoreutils) {
    if (!Coreutils::available()) {
        GTEST_SKIP() << "GNU coreutils' base64 does not run here";
    }
    for (size_t n : {0u, 1u, 2u, 47u, 48u, 49u, 1000u, 4096u}) {
        SCOPED_TRACE(n);
        const std::string data = base64_test::pseudo_random(n, 0xB64u + static_cast<uint32_t>(n));
        std::string theirs;
        ASSERT_TRUE(Coreutils::encode(data, &theirs));
        EXPECT_EQ(theirs, stream_encode(data, 13));
        EXPECT_EQ(data, stream_decode(theirs, 17).bytes);
        std::string back;
        ASSERT_TRUE(Coreutils::decode(stream_encode(data, 100), &back));
        EXPECT_EQ(data, back);
        ASSERT_TRUE(Coreutils::decode(block_encode(data), &back));
        EXPECT_EQ(data, back);
    }
}

}  // namespace
