// Punycode decoding with the samples of RFC 3492 section 7.1, and the
// conversion of host names to UTF-8.
#include "test/support/opener.h"

#include "internal/punycode.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The name conversion builds its output through a packet writer, whose
// record comes from the opener's allocator.
class Punycode : public kvrl_test::OpenerTest {};

std::vector<unsigned int> decode(const std::string &enc, unsigned int cap, int *ok) {
    std::vector<unsigned int> out(cap + 1, 0xDEAD);
    unsigned int n = cap;
    *ok = kvrl_punycode_decode(enc.data(), enc.size(), out.data(), &n);
    out.resize(*ok ? n : 0);
    return out;
}

std::vector<unsigned int> points(const std::u32string &s) { return {s.begin(), s.end()}; }

// RFC 3492 section 7.1: the encoded samples and the strings they stand for.
TEST_F(Punycode, Rfc3492Samples) {
    const struct {
        const char *name;
        const char *encoded;
        std::u32string decoded;
    } samples[] = {
        {"A Arabic (Egyptian)", "egbpdaj6bu4bxfgehfvwxn", U"ليهمابتكلموشعربي؟"},
        {"B Chinese (simplified)", "ihqwcrb4cv8a8dqg056pqjye", U"他们为什么不说中文"},
        {"C Chinese (traditional)", "ihqwctvzc91f659drss3x8bo0yb", U"他們爲什麽不說中文"},
        {"D Czech", "Proprostnemluvesky-uyb24dma41a", U"Pročprostěnemluvíčesky"},
        {"E Hebrew", "4dbcagdahymbxekheh6e0a7fei0b", U"למההםפשוטלאמדבריםעברית"},
        {"F Hindi (Devanagari)", "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd", U"यहलोगहिन्दीक्योंनहींबोलसकतेहैं"},
        {"G Japanese (kanji and hiragana)", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa",
         U"なぜみんな日本語を話してくれないのか"},
        {"H Korean (Hangul syllables)", "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c",
         U"세계의모든사람들이한국어를이해한다면얼마나좋을까"},
        {"I Russian (Cyrillic)", "b1abfaaepdrnnbgefbaDotcwatmq2g4l", U"почемужеонинеговорятпорусски"},
        {"J Spanish", "PorqunopuedensimplementehablarenEspaol-fmd56a", U"PorquénopuedensimplementehablarenEspañol"},
        {"K Vietnamese", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g", U"TạisaohọkhôngthểchỉnóitiếngViệt"},
        {"L", "3B-ww4c5e180e575a65lsy2b", U"3年B組金八先生"},
        {"M", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n", U"安室奈美恵-with-SUPER-MONKEYS"},
        {"N", "Hello-Another-Way--fc4qua05auwb3674vfr0b", U"Hello-Another-Way-それぞれの場所"},
        {"O", "2-u9tlzr9756bt3uc0v", U"ひとつ屋根の下2"},
        {"P", "MajiKoi5-783gue6qz075azm5e", U"MajiでKoiする5秒前"},
        {"Q", "de-jg4avhby1noc0d", U"パフィーdeルンバ"},
        {"R", "d9juau41awczczp", U"そのスピードで"},
        {"S", "-> $1.00 <--", U"-> $1.00 <-"},
    };
    for (const auto &s : samples) {
        int ok = 0;
        EXPECT_EQ(points(s.decoded), decode(s.encoded, 512, &ok)) << s.name;
        EXPECT_EQ(1, ok) << s.name;
        // One code point less room than needed fails.
        decode(s.encoded, static_cast<unsigned int>(s.decoded.size() - 1), &ok);
        EXPECT_EQ(0, ok) << s.name;
    }
}

TEST_F(Punycode, MalformedInput) {
    const struct {
        std::string encoded;
        const char *why;
    } bad[] = {
        {"bcher-kv!", "a character outside the digit set"},
        {"bcher-k", "input ends inside a number"},  // "k" is 10, above the threshold: more digits needed
        {"-abc", "a leading delimiter is read as a digit"},
        {"b\xC3\xBC"
         "cher-kva",
         "a basic code point of 0x80 or more"},
        {"99999999999", "the delta overflows 32 bits"},
        {"4z902716a", "the code point overflows 32 bits"},  // delta 0xFFFFFFF0 above n = 128
    };
    for (const auto &b : bad) {
        int ok = 1;
        decode(b.encoded, 512, &ok);
        EXPECT_EQ(0, ok) << b.why;
    }
    int ok = 0;
    EXPECT_TRUE(decode("", 4, &ok).empty());
    EXPECT_EQ(1, ok);
    unsigned int n = 4, out[4];
    EXPECT_EQ(0, kvrl_punycode_decode("x", 0xFFFFFFFFu, out, &n));
    // One below: a code point far beyond Unicode decodes, the UTF-8 form refuses it.
    const std::vector<unsigned int> big = {0xFFFFFF80u};
    EXPECT_EQ(big, decode("9s902716a", 4, &ok));
    char text[16];
    EXPECT_EQ(-1, kvrl_ascii_labels_to_utf8("xn--9s902716a", text, sizeof text));
}

TEST_F(Punycode, LabelsToUtf8) {
    const struct {
        const char *in;
        size_t size;
        int result;
        const char *out;  // checked when result is 1
    } cases[] = {
        {"xn--bcher-kva.example", 64, 1, "bücher.example"},
        {"xn--bcher-kva.example", 16, 1, "bücher.example"},  // 15 bytes and the NUL
        {"xn--bcher-kva.example", 15, 0, nullptr},
        {"www.example.com", 16, 1, "www.example.com"},
        {"www.example.com", 15, 0, nullptr},
        {"XN--bcher-kva.example", 64, 1, "XN--bcher-kva.example"},  // the prefix is lower case only
        {"xn--.example", 64, 1, ".example"},
        {"a.xn--3B-ww4c5e180e575a65lsy2b.b", 64, 1, "a.3年B組金八先生.b"},
        {"", 1, 1, ""},
        {"xn--bcher-kv!.example", 64, -1, nullptr},
        {"xn--bcher-kva.example", 0, -1, nullptr},
    };
    for (const auto &c : cases) {
        char out[64];
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(c.result, kvrl_ascii_labels_to_utf8(c.in, out, c.size)) << c.in << " " << c.size;
        if (c.result == 1) {
            EXPECT_STREQ(c.out, out) << c.in;
        }
    }
    EXPECT_EQ(-1, kvrl_ascii_labels_to_utf8("a", nullptr, 10));
}

TEST_F(Punycode, AfterAPartThatDidNotFitAShorterOneMayStillBeWritten) {
    char out[8];
    std::memset(out, 'Z', sizeof out);
    // "abcdefghij" does not fit, "." and "x" do, the NUL then does too.
    EXPECT_EQ(0, kvrl_ascii_labels_to_utf8("abcdefghij.x", out, sizeof out));
    EXPECT_EQ(std::string(".x", 3), std::string(out, 3));
}

TEST_F(Punycode, CodePointsUpToU10FFFFConvert) {
    // Every code point up to U+10FFFF takes the UTF-8 form of its range,
    // the surrogate values included; U+110000 has none.
    const struct {
        const char *label;
        unsigned int cp;
        int result;
        const char *utf8;
    } cases[] = {{"xn--hb9b", 0xD7FF, 1, "\xED\x9F\xBF"},
                 {"xn--ib9b", 0xD800, 1, "\xED\xA0\x80"},
                 {"xn--zy0c", 0xDFFF, 1, "\xED\xBF\xBF"},
                 {"xn--en32g", 0x110000, -1, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        int ok = 0;
        const std::vector<unsigned int> want = {c.cp};
        EXPECT_EQ(want, decode(c.label + 4, 4, &ok));
        EXPECT_EQ(1, ok);
        char out[32];
        EXPECT_EQ(c.result, kvrl_ascii_labels_to_utf8(c.label, out, sizeof out));
        if (c.utf8 != nullptr) {
            EXPECT_STREQ(c.utf8, out);
        }
    }
}

}  // namespace
