// Printing strings and names: the escapes of RFC 4514 and RFC 4515, quoting,
// hex dumps, type names, conversion to UTF-8, and the distinguished-name
// printer over entries made by hand.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/asn1_text.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using asn1_test::Bio;
using asn1_test::drain;
using asn1_test::Str;
using asn1_test::unhex;

using Asn1StrPrint = kvrl_test::OpenerTest;

// A string of any type (a BIT STRING's bytes too) holding the bytes.
Str make(int type, const std::string &hex_bytes) {
    // The record starts with the default type and gets the wanted one after the bytes are in,
    // because the public setter refuses a BIT STRING. Nothing checks that the bytes suit the type,
    // which lets the tables hold malformed values.
    Str s(ASN1_STRING_new());
    const std::vector<unsigned char> b = unhex(hex_bytes);
    EXPECT_EQ(1, ASN1_STRING_set1_data(s.get(), b.data(), static_cast<int>(b.size())));
    s->type = type;
    return s;
}

// The type is set from the start here, so this does not work for a BIT STRING, and the value ends
// at the first zero byte. Use make for either.
Str text(int type, const char *t) {
    Str s(ASN1_STRING_type_new(type));
    EXPECT_EQ(1, ASN1_STRING_set1_text(s.get(), t));
    return s;
}

// What ASN1_STRING_print_ex writes, or "!" when it fails; the count it
// answers must be the length written and the count of a counting pass.
std::string printed(const ASN1_STRING *s, unsigned long flags) {
    Bio b(BIO_new(BIO_s_mem()));
    const int n = ASN1_STRING_print_ex(b.get(), s, flags);
    const std::string out = drain(b.get());
    if (n < 0) {
        // A null BIO asks for the count alone. Unreadable values have to fail in that pass too, so
        // a caller who measures first learns of them before writing.
        EXPECT_EQ(-1, ASN1_STRING_print_ex(nullptr, s, flags));
        return "!";
    }
    EXPECT_EQ(static_cast<int>(out.size()), n);
    EXPECT_EQ(n, ASN1_STRING_print_ex(nullptr, s, flags));
    return out;
}

TEST_F(Asn1StrPrint, EscapesAndQuotes) {
    // Without conversion, a character up to FF is written as one byte, a larger one as \U with
    // four digits, and one past FFFF as \W with eight. With conversion the escapes work on the
    // UTF-8 bytes: 20AC becomes E2 82 AC, and ESC_MSB then escapes each of the three.
    struct Case {
        int type;
        const char *hex;
        unsigned long flags;
        const char *out;
    };
    constexpr unsigned long k2253 = ASN1_STRFLGS_ESC_2253;
    // With quoting, a comma or an outer space puts the value in quotes instead of taking a
    // backslash. A quote or backslash in the value is still escaped, and alone it does not bring
    // quotes on.
    constexpr unsigned long kQuote = ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_ESC_QUOTE;
    // clang-format off
    const Case kCases[] = {
        {V_ASN1_UTF8STRING, "612C62", k2253, "a\\,b"},                       // a,b
        {V_ASN1_UTF8STRING, "612C62", kQuote, "\"a,b\""},
        {V_ASN1_UTF8STRING, "207820", k2253, "\\ x\\ "},                     // space x space
        {V_ASN1_UTF8STRING, "207820", kQuote, "\" x \""},
        {V_ASN1_UTF8STRING, "2378", k2253, "\\#x"},                          // #x
        {V_ASN1_UTF8STRING, "7823", k2253, "x#"},
        {V_ASN1_UTF8STRING, "23", k2253, "#"},                               // one character: only the last-character rule
        {V_ASN1_UTF8STRING, "20", k2253, "\\ "},
        {V_ASN1_UTF8STRING, "612B623B633C643E65", k2253, "a\\+b\\;c\\<d\\>e"},
        {V_ASN1_UTF8STRING, "61225C62", k2253, "a\\\"\\\\b"},                // a"\b
        {V_ASN1_UTF8STRING, "61225C62", kQuote, "a\\\"\\\\b"},               // neither is protected by quotes
        {V_ASN1_UTF8STRING, "613D622F", k2253, "a=b/"},
        {V_ASN1_UTF8STRING, "615C62", ASN1_STRFLGS_ESC_CTRL, "a\\\\b"},      // a backslash under any escape flag
        {V_ASN1_UTF8STRING, "615C62", 0, "a\\b"},
        {V_ASN1_UTF8STRING, "610A62", ASN1_STRFLGS_ESC_CTRL, "a\\0Ab"},
        {V_ASN1_UTF8STRING, "61007F", ASN1_STRFLGS_ESC_CTRL, "a\\00\\7F"},
        {V_ASN1_UTF8STRING, "612A62", ASN1_STRFLGS_ESC_2254, "a\\2Ab"},
        {V_ASN1_UTF8STRING, "28615C2900", ASN1_STRFLGS_ESC_2254, "\\28a\\5C\\29\\00"},  // RFC 4515 3
        {V_ASN1_T61STRING, "E9", ASN1_STRFLGS_ESC_MSB, "\\E9"},
        {V_ASN1_T61STRING, "E9", 0, "\xE9"},
        {V_ASN1_T61STRING, "E9", ASN1_STRFLGS_UTF8_CONVERT, "\xC3\xA9"},
        {V_ASN1_BMPSTRING, "20AC", 0, "\\U20AC"},
        {V_ASN1_BMPSTRING, "20AC", ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_MSB, "\\E2\\82\\AC"},
        {V_ASN1_BMPSTRING, "20AC", ASN1_STRFLGS_UTF8_CONVERT, "\xE2\x82\xAC"},
        {V_ASN1_BMPSTRING, "004100", 0, "!"},                                // odd length
        {V_ASN1_BMPSTRING, "D800", ASN1_STRFLGS_UTF8_CONVERT, "!"},          // a lone surrogate has no UTF-8
        {V_ASN1_UNIVERSALSTRING, "0001F600", 0, "\\W0001F600"},
        {V_ASN1_UNIVERSALSTRING, "0001F600", ASN1_STRFLGS_UTF8_CONVERT, "\xF0\x9F\x98\x80"},
        {V_ASN1_UNIVERSALSTRING, "00110000", 0, "!"},                        // past Unicode
        {V_ASN1_UNIVERSALSTRING, "000041", 0, "!"},
        {V_ASN1_UTF8STRING, "4CC48D69C487", ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_MSB,
         "L\\C4\\8Di\\C4\\87"},                                              // RFC 4514 4
        {V_ASN1_UTF8STRING, "C3", 0, "!"},                                   // cut short
        {V_ASN1_UTF8STRING, "C3A9", 0, "\xE9"},                              // read as UTF-8, written as one byte
        {V_ASN1_PRINTABLESTRING, "78", ASN1_STRFLGS_SHOW_TYPE, "PRINTABLESTRING:x"},
        {V_ASN1_OCTET_STRING, "01FF", ASN1_STRFLGS_DUMP_ALL, "#01FF"},
        {V_ASN1_OCTET_STRING, "01FF", ASN1_STRFLGS_DUMP_ALL | ASN1_STRFLGS_DUMP_DER, "#040201FF"},
        {V_ASN1_OCTET_STRING, "4869", ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER, "#04024869"},
        {V_ASN1_OCTET_STRING, "4869", 0, "Hi"},                              // unknown types print as bytes
        {V_ASN1_OCTET_STRING, "4869", ASN1_STRFLGS_DUMP_UNKNOWN, "#4869"},
        {V_ASN1_NEG_INTEGER, "01", ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER, "#0201FF"},
        {V_ASN1_BOOLEAN, "FF", ASN1_STRFLGS_DUMP_ALL | ASN1_STRFLGS_DUMP_DER, "#0101FF"},
        {V_ASN1_SEQUENCE, "3000", ASN1_STRFLGS_DUMP_ALL | ASN1_STRFLGS_DUMP_DER, "#3000"},
        {V_ASN1_UTF8STRING, "C3A9", ASN1_STRFLGS_IGNORE_TYPE | ASN1_STRFLGS_ESC_MSB, "\\C3\\A9"},
        {V_ASN1_UTF8STRING, "", kQuote, ""},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << c.hex << " flags " << c.flags);
        Str s = make(c.type, c.hex);
        EXPECT_EQ(c.out, printed(s.get(), c.flags));
        // Cases that expect "!" leave errors behind; clearing them keeps the cases independent.
        ERR_clear_all();
    }
}

TEST_F(Asn1StrPrint, ReasonsOfUnreadableValues) {
    // Three bytes do not divide into two-byte characters, and the five bytes further down do not
    // divide into four-byte ones. Each type reports its own reason.
    Str bmp = make(V_ASN1_BMPSTRING, "004100");
    ERR_clear_all();
    EXPECT_EQ(-1, ASN1_STRING_print_ex(nullptr, bmp.get(), 0));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_INVALID_BMPSTRING_LENGTH), ERR_take_oldest_code());
    Str univ = make(V_ASN1_UNIVERSALSTRING, "00000041FF");
    EXPECT_EQ(-1, ASN1_STRING_print_ex(nullptr, univ.get(), 0));
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_INVALID_UNIVERSALSTRING_LENGTH), ERR_take_oldest_code());
    EXPECT_EQ(-1, ASN1_STRING_print_ex(nullptr, nullptr, 0));
    ERR_clear_all();
}

TEST_F(Asn1StrPrint, ToUtf8) {
    // The length counts UTF-8 bytes, not characters: the T61 value has 4 bytes, and its E9 becomes
    // C3 A9, which makes 5.
    struct Case {
        int type;
        const char *hex;
        int length;  // -1: refused
        const char *utf8;
    };
    // clang-format off
    const Case kCases[] = {
        {V_ASN1_T61STRING, "636166E9", 5, "caf\xC3\xA9"},
        {V_ASN1_IA5STRING, "6162", 2, "ab"},
        {V_ASN1_PRINTABLESTRING, "", 0, ""},
        {V_ASN1_BMPSTRING, "20AC", 3, "\xE2\x82\xAC"},
        {V_ASN1_UNIVERSALSTRING, "0001F600", 4, "\xF0\x9F\x98\x80"},
        {V_ASN1_UTF8STRING, "C3A9", 2, "\xC3\xA9"},
        {V_ASN1_UTCTIME, "3234", 2, "24"},
        {V_ASN1_UTF8STRING, "C0AF", -1, ""},    // overlong '/'
        {V_ASN1_BMPSTRING, "DC00", -1, ""},     // a lone surrogate
        {V_ASN1_OCTET_STRING, "6162", -1, ""},  // no character string
        {V_ASN1_GENERALSTRING, "6162", -1, ""},
        {31, "6162", -1, ""},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.hex);
        Str s = make(c.type, c.hex);
        // A marker address that is never read through. Success must replace it without looking at
        // the old value, and failure must leave it alone.
        unsigned char *out = reinterpret_cast<unsigned char *>(1);
        const int n = ASN1_STRING_to_UTF8(&out, s.get());
        EXPECT_EQ(c.length, n);
        if (n >= 0) {
            // The expected text is built from a C string, so a case with a zero byte inside would
            // need another way to compare.
            EXPECT_EQ(std::string(c.utf8), std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n)));
            // The terminator lies just past the counted bytes and is not part of the answer.
            EXPECT_EQ(0, out[n]);
            KOVREL_free(out);
        } else {
            EXPECT_EQ(reinterpret_cast<unsigned char *>(1), out);  // untouched
        }
        ERR_clear_all();
    }
    unsigned char *out = nullptr;
    // A null string and a null place for the result are both refused with -1.
    EXPECT_EQ(-1, ASN1_STRING_to_UTF8(&out, nullptr));
    Str s = make(V_ASN1_IA5STRING, "61");
    EXPECT_EQ(-1, ASN1_STRING_to_UTF8(nullptr, s.get()));
}

TEST_F(Asn1StrPrint, PlainBytePrinter) {
    Bio b(BIO_new(BIO_s_mem()));
    // Seven bytes, seven characters: line feed and carriage return pass through, while 00, FF and
    // 7F come out as dots.
    Str s = make(V_ASN1_OCTET_STRING, "41000AFF0D7E7F");
    ASSERT_EQ(1, ASN1_STRING_print(b.get(), s.get()));
    EXPECT_EQ("A.\n.\r~.", drain(b.get()));
    // More than one buffer's worth comes out whole.
    const std::string longer(200, 'z');
    Str l = text(V_ASN1_IA5STRING, longer.c_str());
    ASSERT_EQ(1, ASN1_STRING_print(b.get(), l.get()));
    EXPECT_EQ(longer, drain(b.get()));
    EXPECT_EQ(0, ASN1_STRING_print(b.get(), nullptr));
    // A BIO that takes nothing fails the print.
    static const char kFixed[] = "read only";
    Bio ro(BIO_new_mem_buf(kFixed, -1));
    // The two printers report the same failure differently: this one answers 0, and the extended
    // one answers -1, since 0 there is a valid count for empty output.
    EXPECT_EQ(0, ASN1_STRING_print(ro.get(), s.get()));
    EXPECT_EQ(-1, ASN1_STRING_print_ex(ro.get(), s.get(), 0));
    ERR_clear_all();
}

// Distinguished names from entries made by hand, as a certificate holds
// them (first RDN first).
class Asn1NamePrint : public kvrl_test::OpenerTest {
  protected:
    // Neighbouring attributes with the same set number form one RDN and are joined by the plus
    // separator; a new number starts the next RDN.
    struct Attr {
        const char *oid;  // dotted or a short name
        int type;
        const char *value;  // bytes
        int set;
    };

    // Adds to what is already there and clears nothing. Each entry points at a record owned by
    // objects_ or values_; those vectors may move their owners as they grow, but the records stay
    // at their addresses.
    void build(std::initializer_list<Attr> attrs) {
        for (const Attr &a : attrs) {
            ASN1_OBJECT *o = OBJ_txt2obj(a.oid, 0);
            // A failed ASSERT leaves just this helper, so the calling test goes on with the
            // entries built so far.
            ASSERT_NE(nullptr, o) << a.oid;
            objects_.emplace_back(o);
            values_.push_back(text(a.type, a.value));
            entries_.push_back({o, values_.back().get(), a.set});
        }
    }

    // Gives the text, or "!" on failure, and checks that the count matches what reached the BIO.
    // An empty name is a success with count 0, so the two outcomes stay apart.
    std::string print(unsigned long flags, int indent = 0) {
        Bio b(BIO_new(BIO_s_mem()));
        const int n = kvrl::asn1::name_entries_print(b.get(), entries_, indent, flags);
        const std::string out = drain(b.get());
        if (n < 0) {
            return "!";
        }
        EXPECT_EQ(static_cast<int>(out.size()), n);
        return out;
    }

    struct ObjectFree {
        void operator()(ASN1_OBJECT *o) const { ASN1_OBJECT_free(o); }
    };
    std::vector<std::unique_ptr<ASN1_OBJECT, ObjectFree>> objects_;
    std::vector<Str> values_;
    // Plain pointers into the two vectors above. Being declared last, it is destroyed first,
    // before the records it points at.
    std::vector<kvrl::asn1::NameEntry> entries_;
};

// The examples of RFC 4514, section 4.
TEST_F(Asn1NamePrint, Rfc4514Examples) {
    // The attributes stand in stored order, and the text shows them reversed. The reversal also
    // swaps the members of one RDN: CN then OU in set 2 prints as OU=Sales+CN=J. Smith.
    struct Example {
        std::vector<Attr> attrs;
        const char *text;
    };
    const std::vector<Example> kExamples = {
        {{{"C", V_ASN1_PRINTABLESTRING, "GB", 0},
          {"O", V_ASN1_PRINTABLESTRING, "Isode Limited", 1},
          {"CN", V_ASN1_PRINTABLESTRING, "Steve Kille", 2}},
         "CN=Steve Kille,O=Isode Limited,C=GB"},
        {{{"DC", V_ASN1_IA5STRING, "net", 0},
          {"DC", V_ASN1_IA5STRING, "example", 1},
          {"CN", V_ASN1_UTF8STRING, "J. Smith", 2},
          {"OU", V_ASN1_UTF8STRING, "Sales", 2}},
         "OU=Sales+CN=J. Smith,DC=example,DC=net"},
        {{{"DC", V_ASN1_IA5STRING, "net", 0},
          {"DC", V_ASN1_IA5STRING, "example", 1},
          {"CN", V_ASN1_UTF8STRING, "James \"Jim\" Smith, III", 2}},
         "CN=James \\\"Jim\\\" Smith\\, III,DC=example,DC=net"},
        {{{"DC", V_ASN1_IA5STRING, "net", 0},
          {"DC", V_ASN1_IA5STRING, "example", 1},
          {"CN", V_ASN1_UTF8STRING, "Before\rAfter", 2}},
         "CN=Before\\0DAfter,DC=example,DC=net"},
        {{{"1.3.6.1.4.1.1466.0", V_ASN1_OCTET_STRING, "Hi", 0}}, "1.3.6.1.4.1.1466.0=#04024869"},
        {{{"CN", V_ASN1_UTF8STRING,
           "Lu\xC4\x8D"
           "i\xC4\x87",
           0}},
         "CN=Lu\\C4\\8Di\\C4\\87"},
    };
    for (const Example &e : kExamples) {
        SCOPED_TRACE(e.text);
        // All three are emptied together: build only adds, and once the owners are cleared
        // entries_ holds dead pointers until its own clear.
        objects_.clear();
        values_.clear();
        entries_.clear();
        for (const Attr &a : e.attrs) {
            // Added one at a time because build takes a braced list, which a vector does not
            // convert to.
            build({a});
        }
        // The numeric attribute type has no known name, so its value is dumped as DER: "Hi" gives
        // 04 02 48 69. The CN with letters past ASCII shows each UTF-8 byte escaped by itself.
        EXPECT_EQ(e.text, print(XN_FLAG_RFC2253));
    }
}

TEST_F(Asn1NamePrint, SeparatorsNamesAndOrder) {
    // OU and CN share set 2, so every row shows both separators, the one between RDNs and the one
    // inside an RDN.
    build({{"C", V_ASN1_PRINTABLESTRING, "DE", 0},
           {"O", V_ASN1_UTF8STRING, "Example", 1},
           {"OU", V_ASN1_UTF8STRING, "Dev", 2},
           {"CN", V_ASN1_UTF8STRING, "a+b", 2}});
    // The indent is written once for a single-line form and again on each line of the multiline
    // one. Alignment pads the name before the equals sign, short names to 10 columns and long ones
    // to 25: countryName has 11 letters and gets 14 spaces. FN_NONE drops the equals sign along
    // with the name.
    struct Case {
        unsigned long flags;
        int indent;
        const char *out;
    };
    // clang-format off
    const Case kCases[] = {
        {XN_FLAG_SEP_CPLUS_SPC, 0, "C=DE, O=Example, OU=Dev + CN=a+b"},
        {XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV, 0, "CN=a+b + OU=Dev, O=Example, C=DE"},
        {XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_ESC_2253, 0, "C=DE,O=Example,OU=Dev+CN=a\\+b"},
        {XN_FLAG_SEP_SPLUS_SPC | XN_FLAG_SPC_EQ, 2, "  C = DE; O = Example; OU = Dev + CN = a+b"},
        {XN_FLAG_SEP_MULTILINE | XN_FLAG_FN_LN, 2,
         "  countryName=DE\n  organizationName=Example\n  organizationalUnitName=Dev + commonName=a+b"},
        {XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_FN_LN | XN_FLAG_FN_ALIGN, 0,
         "countryName              =DE,organizationName         =Example,"
         "organizationalUnitName   =Dev+commonName               =a+b"},
        {XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_FN_ALIGN, 0, "C         =DE,O         =Example,OU        =Dev+CN        =a+b"},
        {XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_FN_OID, 0, "2.5.4.6=DE,2.5.4.10=Example,2.5.4.11=Dev+2.5.4.3=a+b"},
        {XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_FN_NONE, 0, "DE,Example,Dev+a+b"},
        {XN_FLAG_ONELINE, 0, "C = DE, O = Example, OU = Dev + CN = \"a+b\""},
        {XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_SHOW_TYPE, 0,
         "C=PRINTABLESTRING:DE,O=UTF8STRING:Example,OU=UTF8STRING:Dev+CN=UTF8STRING:a+b"},
        {0x50000, 0, "!"},  // no such separator
        {0, 0, "!"},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.out);
        // The separator is a required choice: flags that name none, or an unknown one, fail
        // instead of falling back to a default.
        EXPECT_EQ(c.out, print(c.flags, c.indent));
    }
}

TEST_F(Asn1NamePrint, UnknownAttributesAndFailures) {
    build({{"1.2.3.4", V_ASN1_UTF8STRING, "x", 0}, {"CN", V_ASN1_UTF8STRING, "y", 1}});
    // With no long name to be found, the dotted form stands in, even next to an attribute that has
    // one.
    EXPECT_EQ("1.2.3.4=x,commonName=y", print(XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_FN_LN));
    // The dump applies to the unknown attribute alone, and CN stays readable. With DUMP_DER the x
    // carries its header, 0C 01 78; without it just the content byte 78 is shown.
    EXPECT_EQ("1.2.3.4=#0C0178,CN=y",
              print(XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS | ASN1_STRFLGS_DUMP_DER));
    EXPECT_EQ("1.2.3.4=#78,CN=y", print(XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS));
    EXPECT_EQ("", [&] {
        // Clears the entries but not their owners, so the build below starts a new list while the
        // old records stay unused until the fixture goes.
        entries_.clear();
        return print(XN_FLAG_RFC2253);
    }());

    // A value that cannot be read fails the whole name.
    build({{"CN", V_ASN1_UTF8STRING, "ok", 0}});
    // One byte cannot make a two-byte character. The string is owned by the test and not by
    // values_, so its entry is good only while the test body runs.
    Str bad = make(V_ASN1_BMPSTRING, "00");
    // The object is shared with the entry before it. Its pointer is read into the new entry before
    // the vector grows, so a move of the elements does no harm.
    entries_.push_back({entries_.back().object, bad.get(), 1});
    // The first entry is readable, yet the result is a failure and not a shortened name.
    EXPECT_EQ("!", print(XN_FLAG_SEP_COMMA_PLUS));
    ERR_clear_all();
}

}  // namespace
