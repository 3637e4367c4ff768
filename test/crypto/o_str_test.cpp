// String copies, bounded operations, comparisons, number parsing and
// hexadecimal conversion.
#include "test/support/opener.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/strings.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the string helpers mostly through tables of cases: each row holds an input and the result
// it must give, and a loop runs the rows and prints the input of a failing one. Failures that
// queue an error are checked through only_reason, which takes the error off the queue, so one test
// can check several failures in a row. SetUp empties the queue first, because an error left by
// earlier code would otherwise be taken for the test's own.
class StringsTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    // The reason of the only error on the queue (0 when there is none).
    static int only_reason() {
        // Taking the code removes it, so the peek that follows must find an empty queue. It also
        // leaves the queue clear for the next check.
        uint32_t code = ERR_take_oldest_code();
        EXPECT_EQ(0u, ERR_peek_oldest_code()) << "more than one error";
        return code == 0 ? 0 : ERR_CODE_REASON(code);
    }
};

TEST_F(StringsTest, CloneCopiesAndTerminates) {
    char *a = KVRL_STRDUP("abc");
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("abc", a);
    KOVREL_free(a);
    EXPECT_EQ(nullptr, KVRL_STRDUP(nullptr));

    // The copy ends at n characters or at the terminator, whichever comes first: 3 of "abcdef"
    // gives "abc", while 10 of "ab" gives just "ab". A count of 0 gives an allocated empty string,
    // not null.
    struct {
        const char *in;
        size_t n;
        const char *out;
    } const cases[] = {{"abcdef", 3, "abc"}, {"abcdef", 0, ""}, {"ab", 10, "ab"}, {"", 5, ""}};
    for (const auto &c : cases) {
        char *p = KVRL_STRNDUP(c.in, c.n);
        ASSERT_NE(nullptr, p);
        EXPECT_STREQ(c.out, p) << c.in << " " << c.n;
        KOVREL_free(p);
    }
    // The source needs no terminator within n bytes.
    const char unterminated[4] = {'w', 'x', 'y', 'z'};
    char *p = KVRL_STRNDUP(unterminated, 4);
    EXPECT_STREQ("wxyz", p);
    KOVREL_free(p);
    EXPECT_EQ(nullptr, KVRL_STRNDUP(nullptr, 4));
}

TEST_F(StringsTest, MemClone) {
    const unsigned char data[] = {0, 1, 2, 0xFF};
    auto *p = static_cast<unsigned char *>(KVRL_MEMDUP(data, sizeof data));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, std::memcmp(p, data, sizeof data));
    KOVREL_free(p);
    EXPECT_EQ(nullptr, KVRL_MEMDUP(nullptr, 4));
    EXPECT_EQ(nullptr, KVRL_MEMDUP(data, 0));
    // The array has four bytes, so this size must be refused before anything is copied. Like the
    // null source and the zero length above, the refusal queues no error.
    EXPECT_EQ(nullptr, KVRL_MEMDUP(data, size_t{0x7FFFFFFF}));
    EXPECT_EQ(0, only_reason());
}

TEST_F(StringsTest, LengthBounded) {
    EXPECT_EQ(3u, KOVREL_str_length_bounded("abc", 10));
    EXPECT_EQ(2u, KOVREL_str_length_bounded("abc", 2));
    EXPECT_EQ(0u, KOVREL_str_length_bounded("abc", 0));
    const char unterminated[2] = {'a', 'b'};
    // The bound is the full size of the array; looking for a terminator one byte further would
    // read outside it.
    EXPECT_EQ(2u, KOVREL_str_length_bounded(unterminated, 2));
}

TEST_F(StringsTest, CopyAndAppendBounded) {
    // The result is the length the whole string would have had, without its terminator, so a
    // result of size or more means the text was cut. Appending "abc" to "xy" with size 4 returns 5
    // and leaves "xya". When no terminator lies within size, the destination counts as size long:
    // 4 + 3 = 7.
    struct {
        const char *dst;  // initial contents (null: a buffer without terminator)
        const char *src;
        size_t size;
        bool append;
        size_t result;
        const char *after;
    } const cases[] = {
        {"", "abcdef", 4, false, 6, "abc"},    {"", "abcdef", 7, false, 6, "abcdef"}, {"", "abcdef", 1, false, 6, ""},
        {"xy", "abc", 8, true, 5, "xyabc"},    {"xy", "abc", 4, true, 5, "xya"},      {"xy", "abc", 3, true, 5, "xy"},
        {nullptr, "abc", 4, true, 7, nullptr},  // no terminator within size: nothing written
    };
    for (const auto &c : cases) {
        char buf[16];
        // The fill puts no zero byte in the buffer, which makes the row with a null dst
        // unterminated and lets a stray write show up.
        std::memset(buf, 'Q', sizeof buf);
        if (c.dst != nullptr) {
            std::strcpy(buf, c.dst);
        }
        size_t r =
            c.append ? KOVREL_str_append_bounded(buf, c.src, c.size) : KOVREL_str_copy_bounded(buf, c.src, c.size);
        EXPECT_EQ(c.result, r) << c.src << " " << c.size;
        if (c.after != nullptr) {
            EXPECT_STREQ(c.after, buf) << c.src << " " << c.size;
        } else {
            EXPECT_EQ(std::string(16, 'Q'), std::string(buf, 16));
        }
    }
    // With size 0 not even a terminator may be written, yet the source length is still returned.
    char untouched = 'Q';
    EXPECT_EQ(6u, KOVREL_str_copy_bounded(&untouched, "abcdef", 0));
    EXPECT_EQ('Q', untouched);
}

TEST_F(StringsTest, CompareNoCase) {
    // "[" and "{" differ by the same bit as an upper and a lower case letter, as do the bytes 0xC4
    // and 0xE4. They must stay different: case is ignored for ASCII letters only.
    struct {
        const char *a, *b;
        size_t n;  // 0: the unbounded form
        int sign;
    } const cases[] = {
        {"ABC", "abd", 0, -1}, {"ABC", "abd", 2, 0}, {"abc", "ABC", 0, 0},    {"abc", "ab", 0, 1},
        {"ab", "abc", 0, -1},  {"ab", "abc", 3, -1}, {"ab", "ABx", 2, 0},     {"[", "{", 0, -1},
        {"", "", 0, 0},        {"a", "b", 1, -1},    {"\xC4", "\xE4", 0, -1},
    };
    for (const auto &c : cases) {
        int r = c.n == 0 ? KOVREL_str_compare_nocase(c.a, c.b) : KOVREL_str_compare_nocase_n(c.a, c.b, c.n);
        // Just the sign of a comparison is compared, so this reduces r to -1, 0 or 1.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a << " " << c.b << " " << c.n;
    }
}

TEST_F(StringsTest, ToUlong) {
    // Without an end pointer the whole text must be a number, so "12x" fails; with one, parsing
    // stops at offset 2 and gives 12. A minus sign is refused even after a space, where plain
    // strtoul would wrap the value round. Base 0 goes by the prefix: "0x1F" is 16 + 15 = 31 and
    // "017" is 8 + 7 = 15.
    struct {
        const char *text;
        bool with_end;
        int base;
        int result;
        unsigned long value;  // checked when result is 1
        int end_offset;       // checked with an end pointer
    } const cases[] = {
        {"12", false, 10, 1, 12, 0},  {"12x", false, 10, 0, 0, 0},  {"12x", true, 10, 1, 12, 2},
        {"-1", false, 10, 0, 0, 0},   {" -1", false, 10, 0, 0, 0},  {"", false, 10, 0, 0, 0},
        {"x", true, 10, 0, 0, 0},     {"0x1F", false, 0, 1, 31, 0}, {"017", false, 0, 1, 15, 0},
        {"ff", false, 16, 1, 255, 0}, {" 7", false, 10, 1, 7, 0},
    };
    for (const auto &c : cases) {
        unsigned long v = 99;
        char *end = nullptr;
        int r = KOVREL_str_to_ulong(c.text, c.with_end ? &end : nullptr, c.base, &v);
        EXPECT_EQ(c.result, r) << c.text;
        if (r == 1) {
            EXPECT_EQ(c.value, v) << c.text;
        }
        if (c.with_end) {
            // This holds for failures too: "x" has no digits, so the end pointer must stay at its
            // start.
            EXPECT_EQ(c.text + c.end_offset, end) << c.text;
        }
    }
    unsigned long v = 0;
    EXPECT_EQ(0, KOVREL_str_to_ulong(nullptr, nullptr, 10, &v));
    EXPECT_EQ(0, KOVREL_str_to_ulong("1", nullptr, 10, nullptr));
    // Out of range: the error number tells why.
    const std::string too_big = std::to_string(ULONG_MAX) + "0";
    // The extra digit makes the number about ten times ULONG_MAX, so it is out of range whatever
    // the width of the type.
    EXPECT_EQ(0, KOVREL_str_to_ulong(too_big.c_str(), nullptr, 10, &v));
    EXPECT_EQ(34, opener_.errnum);
}

TEST_F(StringsTest, ToLong) {
    struct {
        const char *text;
        int result;
        long value;
    } const cases[] = {{"-5", 1, -5}, {"42", 1, 42}, {"4 2", 0, 0}, {"", 0, 0}, {"+3", 1, 3}, {"z", 0, 0}};
    for (const auto &c : cases) {
        // 77 is not a value in the table, so finding it afterwards shows that a failed call left
        // the output alone.
        long v = 77;
        EXPECT_EQ(c.result, kvrl_str_to_long(c.text, nullptr, 10, &v)) << c.text;
        EXPECT_EQ(c.result == 1 ? c.value : 77, v) << c.text;
    }
    const std::string too_small = std::to_string(LONG_MIN) + "0";
    long v = 77;
    EXPECT_EQ(0, kvrl_str_to_long(too_small.c_str(), nullptr, 10, &v));
    EXPECT_EQ(77, v);
    EXPECT_EQ(0, kvrl_str_to_long("1", nullptr, 10, nullptr));
}

TEST_F(StringsTest, HexDigitValue) {
    // The range covers each byte value and -1, so characters next to the digit ranges, such as
    // '/', ':', '@' and 'g', are checked to give -1.
    for (int c = -1; c < 256; ++c) {
        int want = -1;
        if (c >= '0' && c <= '9') {
            want = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            want = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            want = c - 'A' + 10;
        }
        EXPECT_EQ(want, KOVREL_hex_digit_value(c)) << c;
    }
    // The zeroed third byte ends the string for the comparison, whether or not the call writes a
    // terminator itself.
    char two[3] = {};
    EXPECT_EQ(2, kvrl_byte_to_hex(two, 0xA5));
    EXPECT_STREQ("A5", two);
}

TEST_F(StringsTest, HexToBuffer) {
    // Separators are skipped between pairs, where they may be missing or repeated, but not inside
    // a pair. A single digit counts as too short, whereas "012" has one full pair and then an odd
    // digit. A separator of 0 means none is accepted.
    struct {
        const char *text;
        char sep;
        std::vector<uint8_t> bytes;  // when reason is 0
        int reason;
    } const cases[] = {
        {"01:ab:FF", ':', {0x01, 0xAB, 0xFF}, 0},
        {"01abFF", ':', {0x01, 0xAB, 0xFF}, 0},
        {"01abFF", 0, {0x01, 0xAB, 0xFF}, 0},
        {"::01::", ':', {0x01}, 0},
        {"0", ':', {}, CRYPTO_R_HEX_STRING_TOO_SHORT},
        {"", ':', {}, CRYPTO_R_HEX_STRING_TOO_SHORT},
        {"012", ':', {}, CRYPTO_R_ODD_NUMBER_OF_DIGITS},
        {"0:12", ':', {}, CRYPTO_R_ILLEGAL_HEX_DIGIT},  // ':' in a pair is no digit
        {"0g", ':', {}, CRYPTO_R_ILLEGAL_HEX_DIGIT},
        {"01:ab", 0, {}, CRYPTO_R_ILLEGAL_HEX_DIGIT},  // no separator: ':' is a bad digit
    };
    for (const auto &c : cases) {
        // The odd starting value would make the vector below wrong if a successful call did not
        // set the length.
        long len = -7;
        unsigned char *p = kvrl_hexstr2buf_sep(c.text, &len, c.sep);
        if (c.reason == 0) {
            ASSERT_NE(nullptr, p) << c.text;
            EXPECT_EQ(c.bytes, std::vector<uint8_t>(p, p + len)) << c.text;
            EXPECT_EQ(0, only_reason());
        } else {
            EXPECT_EQ(nullptr, p) << c.text;
            EXPECT_EQ(c.reason, only_reason()) << c.text;
        }
        KOVREL_free(p);
    }
    long len = 0;
    unsigned char *p = KOVREL_hex_to_buffer("de:ad", &len);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(2, len);
    EXPECT_EQ(0xDE, p[0]);
    KOVREL_free(p);
}

TEST_F(StringsTest, HexParseIntoCountsAndChecksRoom) {
    size_t n = 0;
    // With a null buffer the call just counts: "0102:03" holds three bytes, and the room of 0 is
    // no error.
    EXPECT_EQ(1, KOVREL_hex_parse_into(nullptr, 0, &n, "0102:03", ':'));
    EXPECT_EQ(3u, n);
    unsigned char buf[2] = {};
    // Three bytes do not fit into two; the two bytes parsed further down fill the buffer exactly.
    EXPECT_EQ(0, KOVREL_hex_parse_into(buf, sizeof buf, &n, "010203", ':'));
    EXPECT_EQ(CRYPTO_R_TOO_SMALL_BUFFER, only_reason());
    EXPECT_EQ(1, KOVREL_hex_parse_into(buf, sizeof buf, &n, "0102", ':'));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(2, buf[1]);
}

TEST_F(StringsTest, BufferToHex) {
    // A separator stands between bytes and not after the last, so n bytes take 3n characters with
    // the terminator, and 2n + 1 without a separator. The three bytes in the last row need 9.
    // Empty input still needs 1 for the terminator.
    struct {
        std::vector<uint8_t> bytes;
        char sep;
        const char *text;
    } const cases[] = {
        {{0x01, 0xAB}, ':', "01:AB"}, {{0x01, 0xAB}, 0, "01AB"},          {{}, ':', ""}, {{}, 0, ""},
        {{0xFF}, '-', "FF"},          {{0, 0x10, 0xFE}, ' ', "00 10 FE"},
    };
    for (const auto &c : cases) {
        char *t = kvrl_buf2hexstr_sep(c.bytes.data(), static_cast<long>(c.bytes.size()), c.sep);
        ASSERT_NE(nullptr, t);
        EXPECT_STREQ(c.text, t);
        KOVREL_free(t);
        // The sized form reports the room needed, then fills exactly that.
        size_t need = 0;
        ASSERT_EQ(1, KOVREL_hex_format_into(nullptr, 0, &need, c.bytes.data(), c.bytes.size(), c.sep));
        EXPECT_EQ(std::max<size_t>(std::strlen(c.text) + 1, 1), need);
        std::vector<char> buf(need);
        EXPECT_EQ(1, KOVREL_hex_format_into(buf.data(), buf.size(), nullptr, c.bytes.data(), c.bytes.size(), c.sep));
        EXPECT_STREQ(c.text, buf.data());
        // Empty input needs one byte, so one less would be a size of 0; that case is left out
        // here.
        if (need > 1) {
            EXPECT_EQ(0, KOVREL_hex_format_into(buf.data(), need - 1, nullptr, c.bytes.data(), c.bytes.size(), c.sep));
            EXPECT_EQ(CRYPTO_R_TOO_SMALL_BUFFER, only_reason());
        }
    }
    char *t = KOVREL_buffer_to_hex(reinterpret_cast<const unsigned char *>("\x12\x34"), 2);
    EXPECT_STREQ("12:34", t);
    KOVREL_free(t);
    EXPECT_EQ(nullptr, kvrl_buf2hexstr_sep(nullptr, -1, ':'));
}

TEST_F(StringsTest, BufferToHexRefusesSizesThatOverflow) {
    const unsigned char b = 0;
    size_t need = 0;
    // Three characters for each byte: 0x55555555 * 3 is 0xFFFFFFFF, the largest size accepted
    // below, and one byte more passes 32 bits. Without a separator, 0x80000000 * 2 + 1 passes them
    // as well. Only one byte really exists, so the size must be worked out without reading the
    // data.
    EXPECT_EQ(0, KOVREL_hex_format_into(nullptr, 0, &need, &b, size_t{0x55555556}, ':'));
    EXPECT_EQ(CRYPTO_R_TOO_MANY_BYTES, only_reason());
    EXPECT_EQ(0, KOVREL_hex_format_into(nullptr, 0, &need, &b, size_t{0x80000000u}, 0));
    EXPECT_EQ(CRYPTO_R_TOO_MANY_BYTES, only_reason());
    EXPECT_EQ(1, KOVREL_hex_format_into(nullptr, 0, &need, &b, size_t{0x55555555}, ':'));
    EXPECT_EQ(size_t{0xFFFFFFFF}, need);
}

TEST_F(StringsTest, StrerrorCopy) {
    char buf[64];
    EXPECT_EQ(1, kvrl_strerror_copy(2, buf, sizeof buf));
    EXPECT_STREQ("No such file or directory", buf);
    // Five bytes hold four characters and the terminator: a cut message still counts as success.
    // Room for the terminator alone does not, as the call with size 1 shows.
    char small[5];
    EXPECT_EQ(1, kvrl_strerror_copy(2, small, sizeof small));
    EXPECT_STREQ("No s", small);
    EXPECT_EQ(0, kvrl_strerror_copy(2, buf, 1));
    EXPECT_EQ(0, kvrl_strerror_copy(100000, buf, sizeof buf));
    EXPECT_EQ(0, kvrl_strerror_copy(0, buf, sizeof buf));
}

}  // namespace
