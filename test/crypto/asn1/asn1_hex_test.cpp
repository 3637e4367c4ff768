// The hex text form of INTEGER, ENUMERATED and string values, written and
// read back, and the printers of bytes and big numbers.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/rand.h>

#include <string>
#include <vector>

namespace {

using asn1_test::Bio;
using asn1_test::drain;
using asn1_test::Str;
using Asn1Hex = kvrl_test::OpenerTest;

// The length goes in next to the pointer, so zero bytes count as content. An empty vector gives a
// string of length 0, a case the writers are tested on.
Str string_of(int type, const std::vector<unsigned char> &bytes) {
    Str s(ASN1_STRING_type_new(type));
    ASN1_STRING_set1_data(s.get(), bytes.data(), static_cast<int>(bytes.size()));
    return s;
}

// Loads the text, then sets the result of reading the emptied BIO to 0, so that running out of
// text counts as end of input. The cases that stop after a continued line depend on this.
Bio text_bio(const std::string &s) {
    Bio b(BIO_new(BIO_s_mem()));
    BIO_write(b.get(), s.data(), static_cast<int>(s.size()));
    BIO_ctrl(b.get(), BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    return b;
}

std::string bytes_of(const ASN1_STRING *s) { return std::string(reinterpret_cast<char *>(s->data), s->length); }

// Byte i is i * 7 + 1 modulo 256, so byte 16 is 113 (0x71) and byte 37 wraps from 260 to 4. As 7
// is odd, no value repeats within 256 bytes, so a byte lost, doubled or swapped at a line break
// shows up.
std::vector<unsigned char> counting(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    return v;
}

// One BIO serves all the successful writes. Each drain has to take the whole output of the call
// before it, or the next comparison would see leftovers.
TEST_F(Asn1Hex, WritesUpperCasePairsInLinesOf35Bytes) {
    Bio out(BIO_new(BIO_s_mem()));
    Str neg = string_of(V_ASN1_NEG_INTEGER, {0x01});
    // The result counts characters, not bytes: one sign and two digits make 3.
    EXPECT_EQ(i2a_ASN1_INTEGER(out.get(), neg.get()), 3);
    EXPECT_EQ(drain(out.get()), "-01");
    Str empty = string_of(V_ASN1_INTEGER, {});
    EXPECT_EQ(i2a_ASN1_INTEGER(out.get(), empty.get()), 2);
    EXPECT_EQ(drain(out.get()), "00");
    Str e = string_of(V_ASN1_ENUMERATED, {0xAB, 0xCD});
    EXPECT_EQ(i2a_ASN1_ENUMERATED(out.get(), e.get()), 4);
    EXPECT_EQ(drain(out.get()), "ABCD");
    // A null value writes nothing. Stray characters would turn up in front of the long number in
    // the next drain.
    EXPECT_EQ(i2a_ASN1_INTEGER(out.get(), nullptr), 0);

    // 36 bytes are one more than a line holds: 72 digits plus the backslash and newline of the
    // break make 74. The last byte differs from the rest, so the comparison shows which byte went
    // to the second line.
    std::vector<unsigned char> b36(36, 0x5A);
    b36[35] = 0xF0;
    Str long_int = string_of(V_ASN1_INTEGER, b36);
    EXPECT_EQ(i2a_ASN1_INTEGER(out.get(), long_int.get()), 74);
    std::string expected;
    for (int i = 0; i < 35; ++i) {
        expected += "5A";
    }
    EXPECT_EQ(drain(out.get()), expected + "\\\nF0");

    // Strings: no sign, and "0" for no data.
    Str os_empty = string_of(V_ASN1_OCTET_STRING, {});
    EXPECT_EQ(i2a_ASN1_STRING(out.get(), os_empty.get(), V_ASN1_OCTET_STRING), 1);
    EXPECT_EQ(drain(out.get()), "0");
    // The string writer ignores the negative type. The integer writer would put a minus sign in
    // front and return 3 here.
    Str neg_str = string_of(V_ASN1_NEG_INTEGER, {0x7F});
    EXPECT_EQ(i2a_ASN1_STRING(out.get(), neg_str.get(), 0), 2);
    EXPECT_EQ(drain(out.get()), "7F");

    // A write that fails fails the call.
    static const char kNothing[] = "";
    // A memory BIO made over a caller's buffer is read-only, so the first write to it fails. The
    // writers report that as -1, which keeps it apart from the 0 for a null value.
    Bio ro(BIO_new_mem_buf(kNothing, 0));
    EXPECT_EQ(i2a_ASN1_INTEGER(ro.get(), neg.get()), -1);
    EXPECT_EQ(i2a_ASN1_STRING(ro.get(), e.get(), 0), -1);
    ERR_clear_all();
}

// Whatever i2a writes for a non-negative value, a2i reads back, at every
// length around the line breaks.
TEST_F(Asn1Hex, ReadsBackWhatItWrites) {
    // The buffer must hold a full line: 70 digits, a backslash and a newline are 72 characters.
    // The 400 digits of the 200-byte value don't fit, so the reader has to collect them line by
    // line.
    char buf[128];
    for (size_t n : {1, 2, 34, 35, 36, 69, 70, 71, 200}) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> v = counting(n);
        v[0] = 0x81;  // a leading byte that is not "00"
        for (int type : {V_ASN1_INTEGER, V_ASN1_ENUMERATED}) {
            Str s = string_of(type, v);
            Bio mem(BIO_new(BIO_s_mem()));
            BIO_ctrl(mem.get(), BIO_C_SET_EMPTY_RESULT, 0, nullptr);
            ASSERT_GT(i2a_ASN1_INTEGER(mem.get(), s.get()), 0);
            // The writer ends without a newline, so the test adds the one that closes the last
            // line.
            BIO_write(mem.get(), "\n", 1);
            // The target starts with another type and other content, so a reader that appended to
            // it or kept the old bytes would fail the comparison.
            Str back(ASN1_STRING_type_new(V_ASN1_OCTET_STRING));
            ASN1_STRING_set1_data(back.get(), "old", 3);  // replaced
            const int r = type == V_ASN1_INTEGER ? a2i_ASN1_INTEGER(mem.get(), back.get(), buf, sizeof buf)
                                                 : a2i_ASN1_ENUMERATED(mem.get(), back.get(), buf, sizeof buf);
            ASSERT_EQ(r, 1);
            // The enumerated reader reads an INTEGER too.
            Str want = string_of(V_ASN1_INTEGER, v);
            EXPECT_EQ(ASN1_STRING_cmp(back.get(), want.get()), 0);
        }
        // The string forms too.
        Str os = string_of(V_ASN1_OCTET_STRING, v);
        Bio mem(BIO_new(BIO_s_mem()));
        ASSERT_GT(i2a_ASN1_STRING(mem.get(), os.get(), 0), 0);
        // The string form is closed with CR LF, so that both line endings go through the round
        // trip.
        BIO_write(mem.get(), "\r\n", 2);
        Str back(ASN1_STRING_type_new(V_ASN1_OCTET_STRING));
        ASSERT_EQ(a2i_ASN1_STRING(mem.get(), back.get(), buf, sizeof buf), 1);
        EXPECT_EQ(ASN1_STRING_cmp(back.get(), os.get()), 0);
    }
}

// Reason 0 marks a case that must succeed. Bytes is null in the failing cases and is read only
// when reason is 0.
struct ReadCase {
    const char *in;
    int reason;         // 0: read, giving bytes
    const char *bytes;  // hex
};

// A leading pair 00 on the first line is dropped, so 0001 gives 01 and 00 alone gives no bytes. A
// lone digit is a short line, not an odd count. In -01 the digits end before they begin, so the
// minus sign that the writer puts out is not read back.
TEST_F(Asn1Hex, IntegerLines) {
    const ReadCase cases[] = {
        {"0001\n", 0, "01"},
        {"00\n", 0, ""},
        {"0A0b\r\n", 0, "0A0B"},
        {"12zz\n", 0, "12"},  // the line ends at its first non-digit
        {"1234\\\n5678\n", 0, "12345678"},
        {"0012\\\n0034\n", 0, "120034"},  // only the first line may start with 00
        {"123\n", ASN1_R_ODD_NUMBER_OF_CHARS, nullptr},
        {"1\n", ASN1_R_SHORT_LINE, nullptr},
        {"-01\n", ASN1_R_SHORT_LINE, nullptr},
        {"", ASN1_R_SHORT_LINE, nullptr},
        {"\n", ASN1_R_SHORT_LINE, nullptr},
        {"\r\n", ASN1_R_SHORT_LINE, nullptr},
        {"12\\\n", ASN1_R_SHORT_LINE, nullptr},  // continued, then the input ends
    };
    char buf[64];
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.in);
        Bio in = text_bio(c.in);
        Str s(ASN1_STRING_type_new(V_ASN1_INTEGER));
        // The check below takes the oldest error, so errors of earlier cases must be gone first.
        ERR_clear_all();
        const int r = a2i_ASN1_INTEGER(in.get(), s.get(), buf, sizeof buf);
        if (c.reason == 0) {
            ASSERT_EQ(r, 1);
            EXPECT_EQ(asn1_test::hex(s->data, static_cast<size_t>(s->length)), c.bytes);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(ERR_take_oldest_code(), ERR_PACK(ERR_LIB_ASN1, c.reason));
        }
    }
    ERR_clear_all();
}

// The string reader differs from the integer reader in three ways: no input is a success, a
// leading 00 stays, and the line is searched for a non-digit from its end. In "0x 01" that search
// stops at the space and leaves 0x, whose x is then refused as a non-hex character.
TEST_F(Asn1Hex, StringLines) {
    const ReadCase cases[] = {
        {"", 0, ""},  // no input at all: an empty string
        {"0001\n", 0, "0001"},
        {"0102\\\n0304\n", 0, "01020304"},
        {"01 02\n", 0, "01"},  // cut at the last character that is no digit
        {"0x 01\n", ASN1_R_NON_HEX_CHARACTERS, nullptr},
        {"123\n", ASN1_R_ODD_NUMBER_OF_CHARS, nullptr},
        {"0102\\\n", ASN1_R_SHORT_LINE, nullptr},
        {"\n", ASN1_R_SHORT_LINE, nullptr},
    };
    char buf[64];
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.in);
        Bio in = text_bio(c.in);
        Str s(ASN1_STRING_type_new(V_ASN1_OCTET_STRING));
        // The old content serves both outcomes: a success must replace it, even with an empty
        // string, and a failure must leave it as it was.
        ASN1_STRING_set1_data(s.get(), "old", 3);
        ERR_clear_all();
        const int r = a2i_ASN1_STRING(in.get(), s.get(), buf, sizeof buf);
        if (c.reason == 0) {
            ASSERT_EQ(r, 1);
            EXPECT_EQ(s->type, V_ASN1_OCTET_STRING);
            EXPECT_EQ(asn1_test::hex(s->data, static_cast<size_t>(s->length)), c.bytes);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(ERR_take_oldest_code(), ERR_PACK(ERR_LIB_ASN1, c.reason));
            EXPECT_EQ(ERR_take_oldest_code(), 0u);  // alone
            EXPECT_EQ(bytes_of(s.get()), "old");    // unchanged
        }
    }
    Bio in = text_bio("01\n");
    // The text is valid, so only the null target can cause this refusal.
    EXPECT_EQ(a2i_ASN1_STRING(in.get(), nullptr, buf, sizeof buf), 0);
    ERR_clear_all();
}

// 17 bytes fill one line and start a second. The colon follows every byte but the last, even at
// the end of a line, and the digits are lower case, unlike those of the i2a writers.
TEST_F(Asn1Hex, BytesPrintInIndentedLinesOf16) {
    Bio out(BIO_new(BIO_s_mem()));
    const std::vector<unsigned char> v = counting(17);
    ASSERT_EQ(ASN1_buf_print(out.get(), v.data(), v.size(), 3), 1);
    EXPECT_EQ(drain(out.get()),
              "   01:08:0f:16:1d:24:2b:32:39:40:47:4e:55:5c:63:6a:\n"
              "   71\n");
    // With no bytes, only the newline is printed, without the indentation.
    ASSERT_EQ(ASN1_buf_print(out.get(), v.data(), 0, 3), 1);
    EXPECT_EQ(drain(out.get()), "\n");
    // The indentation stops at 128.
    ASSERT_EQ(ASN1_buf_print(out.get(), v.data(), 1, 500), 1);
    EXPECT_EQ(drain(out.get()), std::string(128, ' ') + "01\n");
    static const char kNothing[] = "";
    Bio ro(BIO_new_mem_buf(kNothing, 0));
    // This printer reports a failed write as 0, not as the -1 of the i2a writers.
    EXPECT_EQ(ASN1_buf_print(ro.get(), v.data(), v.size(), 0), 0);
    ERR_clear_all();
}

// Values up to 0xFFFFFFFF print in decimal and hex on the label's line, and 0x100000000 already
// goes to byte lines. Those are indented four columns more than the label, so indent 2 puts them
// at column 6. No 00 is put in front of a leading 80.
TEST_F(Asn1Hex, NumbersPrintInDecimalAndHexOrAsBytes) {
    struct Case {
        const char *hex;  // BN_hex2bn form
        int indent;
        const char *out;
    };
    const Case cases[] = {
        {"FF", 0, "n: 255 (0xff)\n"},
        {"-FF", 2, "  n: -255 (-0xff)\n"},
        {"0", 1, " n: 0\n"},
        {"FFFFFFFF", 0, "n: 4294967295 (0xffffffff)\n"},
        {"-100000000", 0, "n: (Negative)\n    01:00:00:00:00\n"},
        {"100000000", 2, "  n:\n      01:00:00:00:00\n"},
        {"8000000000000000000000000000000001", 0, "n:\n    80:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:\n    01\n"},
    };
    Bio out(BIO_new(BIO_s_mem()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        // Starting from null makes BN_hex2bn allocate a new number for each case, which the loop
        // frees at its end.
        BIGNUM *bn = nullptr;
        ASSERT_GT(BN_hex2bn(&bn, c.hex), 0);
        ASSERT_EQ(ASN1_bn_print(out.get(), "n:", bn, nullptr, c.indent), 1);
        EXPECT_EQ(drain(out.get()), c.out);
        BN_free(bn);
    }
    // A null number is a success that prints nothing, not even the label.
    EXPECT_EQ(ASN1_bn_print(out.get(), "n:", nullptr, nullptr, 0), 1);
    EXPECT_EQ(drain(out.get()), "");
    BIGNUM *big = nullptr;
    // This value is wider than 32 bits, so the failing write is tried on the byte form.
    ASSERT_GT(BN_hex2bn(&big, "123456789ABCDEF"), 0);
    static const char kNothing[] = "";
    Bio ro(BIO_new_mem_buf(kNothing, 0));
    EXPECT_EQ(ASN1_bn_print(ro.get(), "n:", big, nullptr, 0), 0);
    BN_free(big);
    ERR_clear_all();
}

}  // namespace
