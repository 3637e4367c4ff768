// Character strings: the UTF-8 reader and writer, conversion of text in the
// four input formats into the narrowest permitted string type, the
// one-byte classification, the string table and the default mask.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/asn1_text.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using asn1_test::Str;
using asn1_test::unhex;

using Asn1Mbstring = kvrl_test::OpenerTest;

// Uses the stored length, so zero bytes inside the text survive, and turns a null data pointer
// into an empty string.
std::string bytes(const ASN1_STRING *s) {
    return s->data == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(s->data), s->length);
}

std::string hex(const ASN1_STRING *s) { return asn1_test::hex(s->data, static_cast<size_t>(s->length)); }

// The functions under test take unsigned bytes, while literals such as "\xFF" are arrays of plain
// char.
const unsigned char *u(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

// The oldest error's reason, and the queue cleared.
int reason() {
    // The oldest error is the first one the failing call queued. Clearing the rest gives the next
    // check an empty queue, but it also drops the error's text, so oldest_data() has to be called
    // before this function.
    const uint32_t e = ERR_take_oldest_code();
    ERR_clear_all();
    // Only the reason part is returned, so the callers' comparisons do not check which library
    // raised the error.
    return ERR_CODE_REASON(e);
}

// Peeks without removing the error, so reason() can still take it afterwards. An error without
// text, or an empty queue, gives an empty string.
std::string oldest_data() {
    const char *data = nullptr;
    int flags = 0;
    ERR_peek_oldest_with_data(&data, &flags);
    return data != nullptr ? data : "";
}

// The encodings of RFC 3629, section 7, and the edges of each length.
TEST_F(Asn1Mbstring, Utf8ReadsAndWritesEveryLength) {
    struct Case {
        const char *utf8;
        uint32_t value;
    };
    // The lower rows are the first and last values of each length, and D7FF and E000, the
    // neighbours of the surrogate range. As an example of the arithmetic, E2 89 A2 carries the
    // bits 2, 09 and 22, and 0x2000 + 0x240 + 0x22 is 0x2262.
    const Case kCases[] = {
        {"\x41", 0x41},
        {"\xE2\x89\xA2", 0x2262},       // NOT IDENTICAL TO
        {"\xCE\x91", 0x391},            // GREEK CAPITAL LETTER ALPHA
        {"\xED\x95\x9C", 0xD55C},       // the first character of "hangugeo"
        {"\xE6\x97\xA5", 0x65E5},       // the first character of "nihongo"
        {"\xF0\xA3\x8E\xB4", 0x233B4},  // the character of RFC 3629's last example
        {"\x7F", 0x7F},
        {"\xC2\x80", 0x80},
        {"\xDF\xBF", 0x7FF},
        {"\xE0\xA0\x80", 0x800},
        {"\xED\x9F\xBF", 0xD7FF},
        {"\xEE\x80\x80", 0xE000},
        {"\xEF\xBF\xBF", 0xFFFF},
        {"\xF0\x90\x80\x80", 0x10000},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.value);
        const auto n = static_cast<int>(std::strlen(c.utf8));
        uint32_t v = 0;
        ASSERT_EQ(n, UTF8_getc(u(c.utf8), n, &v));
        EXPECT_EQ(c.value, v);
        unsigned char out[4] = {};
        // With no output buffer the writer only returns the length needed, and the buffer size of
        // 0 does not count as too short.
        EXPECT_EQ(n, UTF8_putc(nullptr, 0, c.value));
        ASSERT_EQ(n, UTF8_putc(out, sizeof out, c.value));
        EXPECT_EQ(0, std::memcmp(out, c.utf8, static_cast<size_t>(n)));
        // For a one-byte character this passes a size of 0 with a real buffer, which is refused,
        // unlike the null buffer above.
        EXPECT_EQ(-1, UTF8_putc(out, n - 1, c.value));  // one byte short
    }
}

TEST_F(Asn1Mbstring, Utf8RefusesMalformedSequences) {
    struct Case {
        const char *bytes;
        int len;
        int result;
    };
    // The results tell the faults apart: -1 for missing bytes, -2 for a bad lead byte or a
    // surrogate, -3 for a bad continuation byte, -4 for an overlong form or a value above
    // 0x10FFFF. C1 BF, for instance, decodes to 0x7F, which fits in one byte, so it is overlong
    // and gives -4.
    const Case kCases[] = {
        {"", 0, 0},
        {"\xC3", 1, -1},                  // cut short
        {"\xE2\x89", 2, -1},              // cut short
        {"\xF0\xA3\x8E", 3, -1},          // cut short
        {"\xE2\x41\xA2", 2, -1},          // a missing byte is found before a bad one
        {"\x80", 1, -2},                  // a continuation byte as lead
        {"\xBF\x80", 2, -2},              //
        {"\xF8\x88\x80\x80\x80", 5, -2},  // five-byte forms are gone (RFC 3629)
        {"\xFF", 1, -2},                  //
        {"\xED\xA0\x80", 3, -2},          // U+D800, a surrogate
        {"\xED\xBF\xBF", 3, -2},          // U+DFFF
        {"\xC3\x28", 2, -3},              // bad continuation
        {"\xE2\x89\x41", 3, -3},          //
        {"\xC0\x80", 2, -4},              // overlong NUL
        {"\xC1\xBF", 2, -4},              // overlong 0x7F
        {"\xE0\x9F\xBF", 3, -4},          // overlong 0x7FF
        {"\xF0\x8F\xBF\xBF", 4, -4},      // overlong 0xFFFF
        {"\xF4\x90\x80\x80", 4, -4},      // 0x110000
        {"\xF7\xBF\xBF\xBF", 4, -4},      // 0x1FFFFF
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<unsigned char>(c.bytes, c.bytes + c.len)));
        // A marker value that none of the cases encodes; it must still be there after the call,
        // since a refused sequence may not write to the output.
        uint32_t v = 0xABCD;
        EXPECT_EQ(c.result, UTF8_getc(u(c.bytes), c.len, &v));
        EXPECT_EQ(0xABCDu, v);  // untouched
    }
    unsigned char out[4];
    // The writer has one code, -2, for every value it cannot encode. The reader instead separates
    // a surrogate (-2) from a value that is too large (-4).
    EXPECT_EQ(-2, UTF8_putc(out, 4, 0xD800));
    EXPECT_EQ(-2, UTF8_putc(out, 4, 0xDFFF));
    EXPECT_EQ(-2, UTF8_putc(out, 4, 0x110000));
    // The character is valid here, so the -1 is about the missing room alone.
    EXPECT_EQ(-1, UTF8_putc(out, 0, 0x41));
}

// Text and mask to type and bytes (in hexadecimal).
TEST_F(Asn1Mbstring, ConversionChoosesTheNarrowestType) {
    // The mask holds the permitted types, and the result is the first of them that can hold every
    // character: Numeric, Printable, IA5, T61, then BMP before UTF8. The digits and space of
    // 30203132 stay Numeric, while the x in 30783132 moves that text to Printable. The mask never
    // widens by itself: e acute with only Printable permitted is refused.
    struct Case {
        const char *in;
        int inform;
        unsigned long mask;
        int type;         // -1: refused
        const char *out;  // the bytes made
        int reason;       // of a refusal
    };
    // clang-format off
    const Case kCases[] = {
        {"48656C6C6F", MBSTRING_ASC, DIRSTRING_TYPE, V_ASN1_PRINTABLESTRING, "48656C6C6F", 0},  // Hello
        {"612A62", MBSTRING_ASC, DIRSTRING_TYPE, V_ASN1_T61STRING, "612A62", 0},              // a*b
        {"612A62", MBSTRING_ASC, 0, V_ASN1_T61STRING, "612A62", 0},                           // 0: DIRSTRING_TYPE
        {"612A62", MBSTRING_ASC, B_ASN1_PRINTABLE, V_ASN1_IA5STRING, "612A62", 0},
        {"30203132", MBSTRING_ASC, B_ASN1_NUMERICSTRING | B_ASN1_PRINTABLESTRING, V_ASN1_NUMERICSTRING, "30203132", 0},
        {"30783132", MBSTRING_ASC, B_ASN1_NUMERICSTRING | B_ASN1_PRINTABLESTRING, V_ASN1_PRINTABLESTRING, "30783132", 0},
        {"C3A9", MBSTRING_UTF8, B_ASN1_UTF8STRING, V_ASN1_UTF8STRING, "C3A9", 0},             // e acute
        {"C3A9", MBSTRING_UTF8, B_ASN1_BMPSTRING, V_ASN1_BMPSTRING, "00E9", 0},
        {"C3A9", MBSTRING_UTF8, B_ASN1_T61STRING, V_ASN1_T61STRING, "E9", 0},
        {"C3A9", MBSTRING_UTF8, B_ASN1_UNIVERSALSTRING, V_ASN1_UNIVERSALSTRING, "000000E9", 0},
        {"C3A9", MBSTRING_UTF8, B_ASN1_PRINTABLESTRING, -1, "", ASN1_R_ILLEGAL_CHARACTERS},
        {"E9", MBSTRING_ASC, B_ASN1_UTF8STRING, V_ASN1_UTF8STRING, "C3A9", 0},
        {"20AC", MBSTRING_BMP, DIRSTRING_TYPE, V_ASN1_BMPSTRING, "20AC", 0},                   // euro sign
        {"20AC", MBSTRING_BMP, B_ASN1_UTF8STRING, V_ASN1_UTF8STRING, "E282AC", 0},
        {"0041", MBSTRING_BMP, B_ASN1_IA5STRING | B_ASN1_BMPSTRING, V_ASN1_IA5STRING, "41", 0},
        {"0001F600", MBSTRING_UNIV, DIRSTRING_TYPE, V_ASN1_UTF8STRING, "F09F9880", 0},
        {"0001F600", MBSTRING_UNIV, B_ASN1_BMPSTRING, -1, "", ASN1_R_ILLEGAL_CHARACTERS},
        {"0000D800", MBSTRING_UNIV, B_ASN1_UTF8STRING, -1, "", ASN1_R_ILLEGAL_CHARACTERS},
        {"00110000", MBSTRING_UNIV, B_ASN1_UNIVERSALSTRING | B_ASN1_UTF8STRING, V_ASN1_UNIVERSALSTRING, "00110000", 0},
        {"78", MBSTRING_ASC, B_ASN1_VISIBLESTRING, V_ASN1_UTF8STRING, "78", 0},                // unknown bits: UTF8String
        {"78", MBSTRING_ASC, B_ASN1_VISIBLESTRING | B_ASN1_IA5STRING, V_ASN1_IA5STRING, "78", 0},
        {"", MBSTRING_ASC, DIRSTRING_TYPE, V_ASN1_PRINTABLESTRING, "", 0},
        {"", MBSTRING_UTF8, B_ASN1_BMPSTRING, V_ASN1_BMPSTRING, "", 0},
        {"004100", MBSTRING_BMP, DIRSTRING_TYPE, -1, "", ASN1_R_INVALID_BMPSTRING_LENGTH},
        {"000041", MBSTRING_UNIV, DIRSTRING_TYPE, -1, "", ASN1_R_INVALID_UNIVERSALSTRING_LENGTH},
        {"C080", MBSTRING_UTF8, DIRSTRING_TYPE, -1, "", ASN1_R_INVALID_UTF8STRING},
        {"EDA080", MBSTRING_UTF8, DIRSTRING_TYPE, -1, "", ASN1_R_INVALID_UTF8STRING},
        {"C3", MBSTRING_UTF8, DIRSTRING_TYPE, -1, "", ASN1_R_INVALID_UTF8STRING},
        {"78", MBSTRING_FLAG | 3, DIRSTRING_TYPE, -1, "", ASN1_R_UNKNOWN_FORMAT},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << c.in << " mask " << c.mask);
        ERR_clear_all();
        const std::vector<unsigned char> in = unhex(c.in);
        const int len = static_cast<int>(in.size());
        // Without a slot only the type is found.
        EXPECT_EQ(c.type, ASN1_mbstring_copy(nullptr, in.data(), len, c.inform, c.mask));
        // The call without a slot queues the same refusal as the one that follows. It is cleared
        // so that reason() reports on the second call.
        ERR_clear_all();
        ASN1_STRING *s = nullptr;
        const int t = ASN1_mbstring_copy(&s, in.data(), len, c.inform, c.mask);
        // Ownership is taken before the checks, so the string is freed on the continue path and
        // when an assertion leaves the test early. After a refusal this holds null.
        Str owned(s);
        EXPECT_EQ(c.type, t);
        if (c.type < 0) {
            // A refusal must not leave a new string in a slot that was empty before.
            EXPECT_EQ(nullptr, s);
            EXPECT_EQ(c.reason, reason());
            continue;
        }
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(c.type, s->type);
        EXPECT_EQ(c.out, hex(s));
        ASSERT_NE(nullptr, s->data);
        EXPECT_EQ(0, s->data[s->length]);  // a zero byte behind the text
        // Types that were tried and found too narrow may not leave errors behind when a wider one
        // succeeds.
        EXPECT_EQ(0u, ERR_peek_oldest_code());
    }
}

TEST_F(Asn1Mbstring, LengthsAndLimits) {
    ASN1_STRING *s = nullptr;
    // A length of -1 means text that ends at its zero byte, as the calls further down use it. Any
    // other negative length, such as -2, is an invalid argument.
    EXPECT_EQ(-1, ASN1_mbstring_copy(&s, u("x"), -2, MBSTRING_ASC, 0));
    EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT, reason());
    // The literal has only one character, so the length has to be refused before any of the text
    // is read.
    EXPECT_EQ(-1, ASN1_mbstring_copy(&s, u("x"), 0x7FFFFFFF, MBSTRING_ASC, 0));
    EXPECT_EQ(ASN1_R_STRING_TOO_LONG, reason());
    EXPECT_EQ(nullptr, s);

    // Limits count characters, not bytes: three characters in six bytes.
    const char *text = "\xC3\xA9\xC3\xA9\xC3\xA9";
    // Both limits are inclusive, so three characters pass with a minimum and a maximum of 3. They
    // are checked even when no slot is given.
    EXPECT_EQ(V_ASN1_UTF8STRING, ASN1_mbstring_ncopy(nullptr, u(text), -1, MBSTRING_UTF8, B_ASN1_UTF8STRING, 3, 3));
    EXPECT_EQ(-1, ASN1_mbstring_ncopy(&s, u(text), -1, MBSTRING_UTF8, B_ASN1_UTF8STRING, 4, 0));
    // The text of the error names the limit that was broken. It is read first because reason()
    // empties the queue.
    EXPECT_EQ("minsize=4", oldest_data());
    EXPECT_EQ(ASN1_R_STRING_TOO_SHORT, reason());
    EXPECT_EQ(-1, ASN1_mbstring_ncopy(&s, u(text), -1, MBSTRING_UTF8, B_ASN1_UTF8STRING, 0, 2));
    EXPECT_EQ("maxsize=2", oldest_data());
    EXPECT_EQ(ASN1_R_STRING_TOO_LONG, reason());
    EXPECT_EQ(nullptr, s);
}

// A string in the slot is reused: its record stays, its bytes and type are new.
TEST_F(Asn1Mbstring, ReusesTheStringInTheSlot) {
    Str kept(ASN1_STRING_type_new(V_ASN1_OCTET_STRING));
    ASSERT_EQ(1, ASN1_STRING_set1_text(kept.get(), "old bytes"));
    // A second pointer to the record that kept owns. It must not be wrapped in a Str of its own,
    // or the record would be freed twice.
    ASN1_STRING *s = kept.get();
    // Each ASCII character becomes two bytes, high byte first: a is 0061 and b is 0062.
    EXPECT_EQ(V_ASN1_BMPSTRING, ASN1_mbstring_copy(&s, u("ab"), 2, MBSTRING_ASC, B_ASN1_BMPSTRING));
    EXPECT_EQ(kept.get(), s);
    EXPECT_EQ(V_ASN1_BMPSTRING, s->type);
    EXPECT_EQ("00610062", hex(s));
    // A failure leaves the reused record in the slot (emptied), not freed.
    EXPECT_EQ(-1, ASN1_mbstring_copy(&s, u("\xFF"), 1, MBSTRING_UTF8, B_ASN1_BMPSTRING));
    // kept still owns the record and frees it at the end of the test, so a conversion that freed
    // it on failure would cause a double free.
    EXPECT_EQ(kept.get(), s);
    ERR_clear_all();
}

// The result depends on the worst character: all printable gives PrintableString, any other ASCII
// character gives IA5String, and a byte with the high bit set gives T61String. Null text counts as
// printable whatever the length says, and an explicit length hides what lies behind it, as with
// the @ in "ab@" and length 2.
TEST_F(Asn1Mbstring, PrintableType) {
    EXPECT_EQ(V_ASN1_PRINTABLESTRING, ASN1_PRINTABLE_type(u("A-Z a-z 0-9 '()+,-./:=?"), -1));
    EXPECT_EQ(V_ASN1_PRINTABLESTRING, ASN1_PRINTABLE_type(nullptr, 5));
    EXPECT_EQ(V_ASN1_PRINTABLESTRING, ASN1_PRINTABLE_type(u(""), -1));
    EXPECT_EQ(V_ASN1_IA5STRING, ASN1_PRINTABLE_type(u("a@b"), -1));
    EXPECT_EQ(V_ASN1_IA5STRING, ASN1_PRINTABLE_type(u("a\0b"), 3));  // NUL is no printable character
    EXPECT_EQ(V_ASN1_PRINTABLESTRING, ASN1_PRINTABLE_type(u("ab@"), 2));
    EXPECT_EQ(V_ASN1_T61STRING, ASN1_PRINTABLE_type(u("caf\xE9"), -1));
}

// Narrowing keeps the last byte of each four-byte group, which works only if the other three are
// zero. Eight bytes become the two characters AB, and the type is then chosen from the narrowed
// text.
TEST_F(Asn1Mbstring, UniversalStringNarrowing) {
    Str s(ASN1_STRING_type_new(V_ASN1_UNIVERSALSTRING));
    // The length is given explicitly because the text begins with zero bytes.
    ASSERT_EQ(1, ASN1_STRING_set1_data(s.get(), "\0\0\0A\0\0\0B", 8));
    ASSERT_EQ(1, ASN1_UNIVERSALSTRING_to_string(s.get()));
    EXPECT_EQ(V_ASN1_PRINTABLESTRING, s->type);
    EXPECT_EQ("AB", bytes(s.get()));
    // The zero byte behind the shortened text, at index 2 after two characters.
    EXPECT_EQ(0, s->data[2]);

    Str wide(ASN1_STRING_type_new(V_ASN1_UNIVERSALSTRING));
    // The second character is 0x100, one more than a single byte can hold. The first would fit, so
    // all groups must be checked before any byte is moved, or the string would be left half
    // narrowed.
    ASSERT_EQ(1, ASN1_STRING_set1_data(wide.get(), "\0\0\0A\0\0\x01\0", 8));
    EXPECT_EQ(0, ASN1_UNIVERSALSTRING_to_string(wide.get()));
    EXPECT_EQ(8, wide->length);  // unchanged
    EXPECT_EQ(V_ASN1_UNIVERSALSTRING, wide->type);
    // Five bytes are not a whole number of four-byte characters.
    ASSERT_EQ(1, ASN1_STRING_set1_data(wide.get(), "\0\0\0A\0", 5));
    EXPECT_EQ(0, ASN1_UNIVERSALSTRING_to_string(wide.get()));
    wide->type = V_ASN1_BMPSTRING;
    EXPECT_EQ(0, ASN1_UNIVERSALSTRING_to_string(wide.get()));

    // Borrowed bytes are the caller's: the narrowing leaves them alone.
    static const unsigned char kBorrowed[] = {0, 0, 0, 0xE9};
    Str b(ASN1_STRING_type_new_borrowed(V_ASN1_UNIVERSALSTRING, kBorrowed, 4));
    // The result must go to storage of the string's own. Narrowing in place would write to a
    // constant array, which is undefined behaviour.
    ASSERT_EQ(1, ASN1_UNIVERSALSTRING_to_string(b.get()));
    EXPECT_EQ(V_ASN1_T61STRING, b->type);
    EXPECT_EQ("\xE9", bytes(b.get()));
    EXPECT_EQ(0xE9, kBorrowed[3]);
    EXPECT_EQ(0, kBorrowed[0]);
}

TEST_F(Asn1Mbstring, StringTableRows) {
    // A size of -1 means that the row sets no limit on that side. STABLE_NO_MASK keeps the row's
    // mask from being combined with the default mask.
    struct Row {
        int nid;
        long minsize, maxsize;
        unsigned long mask, flags;
    };
    // A few rows of the table, from the attribute definitions.
    const Row kRows[] = {
        {NID_CN, 1, 64, DIRSTRING_TYPE, 0},
        {NID_C, 2, 2, B_ASN1_PRINTABLESTRING, STABLE_NO_MASK},
        {NID_emailAddress, 1, 128, B_ASN1_IA5STRING, STABLE_NO_MASK},
        {NID_friendlyName, -1, -1, B_ASN1_BMPSTRING, STABLE_NO_MASK},
        {NID_dnsName, 0, -1, B_ASN1_UTF8STRING, STABLE_NO_MASK},
        {NID_id_on_SmtpUTF8Mailbox, 1, 128, B_ASN1_UTF8STRING, STABLE_NO_MASK},
    };
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.nid);
        const ASN1_STRING_TABLE *e = ASN1_STRING_TABLE_get(r.nid);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(r.nid, e->nid);
        EXPECT_EQ(r.minsize, e->minsize);
        EXPECT_EQ(r.maxsize, e->maxsize);
        EXPECT_EQ(r.mask, e->mask);
        EXPECT_EQ(r.flags, e->flags);
    }
    // A nid without a row is an ordinary miss, null with no error queued. Nid 0 is an invalid
    // argument and does queue one.
    EXPECT_EQ(nullptr, ASN1_STRING_TABLE_get(NID_rsaEncryption));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(nullptr, ASN1_STRING_TABLE_get(0));
    EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT, reason());
}

TEST_F(Asn1Mbstring, StringsByAttribute) {
    // The expectations below rest on this default, so the test stops here if it differs.
    ASSERT_EQ(static_cast<unsigned long>(B_ASN1_UTF8STRING), ASN1_STRING_get_default_mask());
    // The default mask leaves CN only UTF8String; C ignores the mask.
    Str cn(ASN1_STRING_set_by_NID(nullptr, u("Example"), -1, MBSTRING_ASC, NID_CN));
    ASSERT_NE(nullptr, cn);
    EXPECT_EQ(V_ASN1_UTF8STRING, cn->type);
    Str c(ASN1_STRING_set_by_NID(nullptr, u("DE"), -1, MBSTRING_ASC, NID_C));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(V_ASN1_PRINTABLESTRING, c->type);

    // Three characters exceed the maximum of 2 and none fall below the minimum of 2, so both ends
    // of the row's range are tried with the same nid.
    EXPECT_EQ(nullptr, ASN1_STRING_set_by_NID(nullptr, u("USA"), -1, MBSTRING_ASC, NID_C));
    EXPECT_EQ("maxsize=2", oldest_data());
    EXPECT_EQ(ASN1_R_STRING_TOO_LONG, reason());
    EXPECT_EQ(nullptr, ASN1_STRING_set_by_NID(nullptr, u(""), -1, MBSTRING_ASC, NID_C));
    EXPECT_EQ("minsize=2", oldest_data());
    EXPECT_EQ(ASN1_R_STRING_TOO_SHORT, reason());

    // Into the caller's slot; a nid without an entry takes the default mask.
    ASN1_STRING *slot = nullptr;
    ASSERT_NE(nullptr, ASN1_STRING_set_by_NID(&slot, u("x"), 1, MBSTRING_ASC, NID_rsaEncryption));
    // The call gives the string back in the slot as well as by its result. Only the slot's pointer
    // is wrapped, so it is freed once.
    Str owned(slot);
    EXPECT_EQ(V_ASN1_UTF8STRING, slot->type);

    // The wider default now leaves PrintableString among the types permitted for CN, so the same
    // text as before gets that narrower type.
    ASN1_STRING_set_default_mask(DIRSTRING_TYPE);
    Str cn2(ASN1_STRING_set_by_NID(nullptr, u("Example"), -1, MBSTRING_ASC, NID_CN));
    ASSERT_NE(nullptr, cn2);
    EXPECT_EQ(V_ASN1_PRINTABLESTRING, cn2->type);
}

// The prefix picks the base: 0x2002, 8194 and octal 020002 are the same number, as 2 * 4096 + 2 =
// 8194. At least one digit is needed and the whole rest must be digits of that base, so 09 fails
// as octal, and a sign, a space or a value too large for the type is refused as well. Keywords
// must match in case: pkix works and PKIX does not.
TEST_F(Asn1Mbstring, DefaultMaskKeywords) {
    struct Case {
        const char *text;
        int ok;
        unsigned long mask;  // when ok
    };
    const Case kCases[] = {
        {"MASK:0x2002", 1, 0x2002},
        {"MASK:8194", 1, 0x2002},
        {"MASK:020002", 1, 0x2002},
        {"MASK:0", 1, 0},
        {"MASK:", 0, 0},
        {"MASK:12x", 0, 0},
        {"MASK:0x", 0, 0},
        {"MASK:09", 0, 0},
        {"MASK:-1", 0, 0},
        {"MASK: 5", 0, 0},
        {"MASK:0x1FFFFFFFFFFFFFFFFF", 0, 0},
        {"nombstr", 1, ~static_cast<unsigned long>(B_ASN1_BMPSTRING | B_ASN1_UTF8STRING)},
        {"pkix", 1, ~static_cast<unsigned long>(B_ASN1_T61STRING)},
        {"utf8only", 1, B_ASN1_UTF8STRING},
        {"default", 1, ~0UL},
        {"PKIX", 0, 0},
        {"utf8", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.text);
        // A known mask is set before each case. A refused text must leave it in place, and it
        // differs from every mask that a good text sets.
        ASN1_STRING_set_default_mask(0x1234);
        EXPECT_EQ(c.ok, ASN1_STRING_set_default_mask_asc(c.text));
        EXPECT_EQ(c.ok ? c.mask : 0x1234UL, ASN1_STRING_get_default_mask());
    }
    EXPECT_EQ(0, ASN1_STRING_set_default_mask_asc(nullptr));
}

// Added entries: the first copies the built-in row, later ones change only
// what they give; the clean-up brings the built-in row back.
TEST_F(Asn1Mbstring, AddedEntries) {
    // A size of -1 and a mask of 0 mean "not given", so the minimum of 1 and the mask come from
    // the built-in row and only the maximum changes.
    ASSERT_EQ(1, ASN1_STRING_TABLE_add(NID_CN, -1, 200, 0, 0));
    const ASN1_STRING_TABLE *e = ASN1_STRING_TABLE_get(NID_CN);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(1, e->minsize);
    EXPECT_EQ(200, e->maxsize);
    EXPECT_EQ(static_cast<unsigned long>(DIRSTRING_TYPE), e->mask);
    EXPECT_EQ(static_cast<unsigned long>(STABLE_FLAGS_MALLOC), e->flags);
    // Now only the minimum and a flag are given; the maximum of 200 from the first call has to
    // stay.
    ASSERT_EQ(1, ASN1_STRING_TABLE_add(NID_CN, 5, -1, 0, STABLE_NO_MASK));
    EXPECT_EQ(e, ASN1_STRING_TABLE_get(NID_CN));  // updated in place
    EXPECT_EQ(5, e->minsize);
    EXPECT_EQ(200, e->maxsize);
    EXPECT_EQ(static_cast<unsigned long>(DIRSTRING_TYPE), e->mask);
    EXPECT_EQ(static_cast<unsigned long>(STABLE_NO_MASK | STABLE_FLAGS_MALLOC), e->flags);

    // A nid without a row starts empty; entries stay found whatever the order.
    ASSERT_EQ(1, ASN1_STRING_TABLE_add(NID_rsaEncryption, -1, -1, B_ASN1_IA5STRING, 0));
    // There is no built-in row to copy here, so the sizes stay at -1, no limit.
    ASSERT_EQ(1, ASN1_STRING_TABLE_add(NID_C, 1, 3, 0, 0));
    const ASN1_STRING_TABLE *r = ASN1_STRING_TABLE_get(NID_rsaEncryption);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(-1, r->minsize);
    EXPECT_EQ(static_cast<unsigned long>(B_ASN1_IA5STRING), r->mask);
    EXPECT_EQ(3, ASN1_STRING_TABLE_get(NID_C)->maxsize);
    // Adding entries for other nids must not move existing ones, because callers such as this test
    // hold on to the pointer.
    EXPECT_EQ(e, ASN1_STRING_TABLE_get(NID_CN));
    // Three letters are accepted only because the added entry raised the maximum for C from 2 to
    // 3.
    Str usa(ASN1_STRING_set_by_NID(nullptr, u("USA"), -1, MBSTRING_ASC, NID_C));
    EXPECT_NE(nullptr, usa);
    Str cn(ASN1_STRING_set_by_NID(nullptr, u("four"), -1, MBSTRING_ASC, NID_CN));
    EXPECT_EQ(nullptr, cn);  // below the new minimum of 5
    EXPECT_EQ(ASN1_R_STRING_TOO_SHORT, reason());

    EXPECT_EQ(0, ASN1_STRING_TABLE_add(0, -1, -1, 0, 0));
    EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT, reason());
    // The two sizes are also checked against each other: a minimum of 10 above a maximum of 9 is
    // refused.
    EXPECT_EQ(0, ASN1_STRING_TABLE_add(NID_CN, 10, 9, 0, 0));
    EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT, reason());

    // This releases the added entries, so e and r must not be used from here on. The checks below
    // look each nid up again.
    ASN1_STRING_TABLE_cleanup();
    EXPECT_EQ(64, ASN1_STRING_TABLE_get(NID_CN)->maxsize);
    EXPECT_EQ(0UL, ASN1_STRING_TABLE_get(NID_CN)->flags);
    EXPECT_EQ(nullptr, ASN1_STRING_TABLE_get(NID_rsaEncryption));
    ASN1_STRING_TABLE_cleanup();  // nothing left to release

    // Entries left at the end go with the library's clean-up.
    ASSERT_EQ(1, ASN1_STRING_TABLE_add(NID_O, 2, -1, 0, 0));
}

}  // namespace
