// The text views of ASN.1 data: the structure dump of raw DER and BER, the
// item printer under its print-context flags, the tag names, and the print
// and scan contexts.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include "internal/asn1_item.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace {

using asn1_test::Bio;
using asn1_test::drain;
using asn1_test::kNest;
using asn1_test::Nest;
using asn1_test::unhex;

namespace tpl = kvrl::asn1::tpl;

// What BIO_dump_indent makes of the bytes (the dumps use it).
std::string hexdump(const std::vector<unsigned char> &bytes, int indent) {
    // The expected dumps come from the same function the printer uses, so the tests pin which
    // bytes are dumped and at which indent, not the look of a dump line.
    Bio b(BIO_new(BIO_s_mem()));
    BIO_dump_indent(b.get(), bytes.data(), static_cast<int>(bytes.size()), indent);
    return drain(b.get());
}

struct Dump {
    int result;
    std::string text;
};

// limit governs hex dumps of content: 0 makes none, -1 dumps all of it, and a positive number
// dumps at most that many octets.
Dump dump(const std::vector<unsigned char> &der, int indent = 0, int limit = 0) {
    Bio b(BIO_new(BIO_s_mem()));
    const int r = ASN1_parse_dump(b.get(), der.data(), static_cast<long>(der.size()), indent, limit);
    return {r, drain(b.get())};
}

using Asn1Parse = kvrl_test::OpenerTest;

// Each line gives the element's offset, depth, header length and content length. In 30 03 02 01 05
// the SEQUENCE is at 0 with l=3, and the INTEGER is at 2, one level deeper, with l=1 and the value
// 05. A length of inf marks the indefinite form.
TEST_F(Asn1Parse, OneLinePerElement) {
    struct Case {
        const char *der;
        // When nonzero, the type name moves right by one space per level of depth: with 1, INTEGER
        // at depth 1 gains a space and SEQUENCE at depth 0 does not.
        int indent;
        // 1 for a complete dump and 0 for an error. 2 means an end-of-contents at the top level
        // stopped it: in 00000201FF the INTEGER after the 00 00 is not printed.
        int result;
        // Names are padded to 18 columns, so trailing spaces count. A bad value is reported in the
        // line and the result stays 1: 02020001 has a needless leading zero and is a BAD INTEGER,
        // while 02020080 needs its zero to stay positive. A bad header ends the dump, after the
        // lines already written.
        const char *text;
    };
    // clang-format off
    const Case kCases[] = {
        {"3003020105", 0, 1,
         "    0:d=0  hl=2 l=   3 cons: SEQUENCE          \n"
         "    2:d=1  hl=2 l=   1 prim: INTEGER           :05\n"},
        {"3003020105", 1, 1,
         "    0:d=0  hl=2 l=   3 cons: SEQUENCE          \n"
         "    2:d=1  hl=2 l=   1 prim:  INTEGER           :05\n"},
        {"30800201050000", 0, 1,
         "    0:d=0  hl=2 l=inf  cons: SEQUENCE          \n"
         "    2:d=1  hl=2 l=   1 prim: INTEGER           :05\n"
         "    5:d=1  hl=2 l=   0 prim: EOC               \n"},
        // The end-of-contents closes the indefinite SET; the INTEGER after it is back at depth 1.
        {"30093180050000000201FF", 0, 1,
         "    0:d=0  hl=2 l=   9 cons: SEQUENCE          \n"
         "    2:d=1  hl=2 l=inf  cons: SET               \n"
         "    4:d=2  hl=2 l=   0 prim: NULL              \n"
         "    6:d=2  hl=2 l=   0 prim: EOC               \n"
         "    8:d=1  hl=2 l=   1 prim: INTEGER           :-01\n"},
        {"00000201FF", 0, 2, "    0:d=0  hl=2 l=   0 prim: EOC               \n"},
        {"0102FF00", 0, 1, "    0:d=0  hl=2 l=   2 prim: BOOLEAN           :BAD BOOLEAN:[FF00]:255\n"},
        {"0100", 0, 1, "    0:d=0  hl=2 l=   0 prim: BOOLEAN           :BAD BOOLEAN:[]\n"},
        {"0101FF", 0, 1, "    0:d=0  hl=2 l=   1 prim: BOOLEAN           :255\n"},
        {"04024869", 0, 1, "    0:d=0  hl=2 l=   2 prim: OCTET STRING      :Hi\n"},
        {"040201FF", 0, 1, "    0:d=0  hl=2 l=   2 prim: OCTET STRING      [HEX DUMP]:01FF\n"},
        {"0400", 0, 1, "    0:d=0  hl=2 l=   0 prim: OCTET STRING      \n"},
        {"1600", 0, 1, "    0:d=0  hl=2 l=   0 prim: IA5STRING         :\n"},
        {"130548656C6C6F", 0, 1, "    0:d=0  hl=2 l=   5 prim: PRINTABLESTRING   :Hello\n"},
        {"170D3234303130313132303030305A", 0, 1, "    0:d=0  hl=2 l=  13 prim: UTCTIME           :240101120000Z\n"},
        {"1E020041", 0, 1, "    0:d=0  hl=2 l=   2 prim: BMPSTRING         \n"},
        {"0603550403", 0, 1, "    0:d=0  hl=2 l=   3 prim: OBJECT            :commonName\n"},
        {"060180", 0, 1, "    0:d=0  hl=2 l=   1 prim: OBJECT            :BAD OBJECT:[80]\n"},
        {"0201FF", 0, 1, "    0:d=0  hl=2 l=   1 prim: INTEGER           :-01\n"},
        {"02020080", 0, 1, "    0:d=0  hl=2 l=   2 prim: INTEGER           :80\n"},
        {"020100", 0, 1, "    0:d=0  hl=2 l=   1 prim: INTEGER           :00\n"},
        {"02020001", 0, 1, "    0:d=0  hl=2 l=   2 prim: INTEGER           :BAD INTEGER:[0001]\n"},
        {"0A0105", 0, 1, "    0:d=0  hl=2 l=   1 prim: ENUMERATED        :05\n"},
        {"0A00", 0, 1, "    0:d=0  hl=2 l=   0 prim: ENUMERATED        :BAD ENUMERATED:[]\n"},
        {"0500", 0, 1, "    0:d=0  hl=2 l=   0 prim: NULL              \n"},
        {"0B00", 0, 1, "    0:d=0  hl=2 l=   0 prim: <ASN1 11>         \n"},
        {"1F1F00", 0, 1, "    0:d=0  hl=3 l=   0 prim: <ASN1 31>         \n"},
        {"A003020105", 0, 1,
         "    0:d=0  hl=2 l=   3 cons: cont [ 0 ]        \n"
         "    2:d=1  hl=2 l=   1 prim: INTEGER           :05\n"},
        {"8001AA", 0, 1, "    0:d=0  hl=2 l=   1 prim: cont [ 0 ]        \n"},
        {"4100", 0, 1, "    0:d=0  hl=2 l=   0 prim: appl [ 1 ]        \n"},
        {"C100", 0, 1, "    0:d=0  hl=2 l=   0 prim: priv [ 1 ]        \n"},
        {"308182", 0, 0, "Error in encoding\n"},
        {"3005020105", 0, 0, "Error in encoding\n"},
        {"3003020201", 0, 0,
         "    0:d=0  hl=2 l=   3 cons: SEQUENCE          \n"
         "Error in encoding\n"},
        {"", 0, 1, ""},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.der);
        const Dump d = dump(unhex(c.der), c.indent);
        EXPECT_EQ(c.result, d.result);
        EXPECT_EQ(c.text, d.text);
        // The malformed cases may leave entries in the error queue; they must not reach the next
        // case.
        ERR_clear_all();
    }
}

TEST_F(Asn1Parse, DecodingForTheTextLeavesNoErrors) {
    ERR_clear_all();
    // The SEQUENCE holds an INTEGER with a needless leading zero, an identifier cut off in the
    // middle (06 01 80) and a good INTEGER. The first two fail to decode for the text, yet the
    // dump succeeds and the queue must stay empty.
    const Dump d = dump(unhex("300A02020001060180020100"));
    EXPECT_EQ(1, d.result);
    EXPECT_EQ(0u, ERR_peek_oldest_code()) << d.text;
}

// Each element's header fields are the line prefix of the output BIO: a
// prefix BIO the caller hands in takes them in place of its own prefix, and
// gets its indent back afterwards.
TEST_F(Asn1Parse, HeaderFieldsAreTheLinePrefix) {
    Bio mem(BIO_new(BIO_s_mem()));
    BIO *prefix = BIO_new(BIO_f_prefix());
    ASSERT_NE(nullptr, prefix);
    // The prefix BIO sits in front of the memory BIO, and everything written to chain passes
    // through it.
    BIO *chain = BIO_push(prefix, mem.get());
    // Neither this prefix nor the indent of 4 shows in the expected output, since the dump sets
    // its own while it runs. The indent is read back afterwards to see it restored.
    ASSERT_EQ(1, BIO_ctrl(chain, BIO_C_SET_PREFIX, 0, const_cast<char *>("X: ")));
    ASSERT_EQ(1, BIO_ctrl(chain, BIO_C_SET_INDENT, 4, nullptr));
    const std::vector<unsigned char> der = unhex("3003020105");
    EXPECT_EQ(1, ASN1_parse(chain, der.data(), static_cast<long>(der.size()), 1));
    EXPECT_EQ(4, BIO_ctrl(chain, BIO_C_GET_INDENT, 0, nullptr));
    EXPECT_EQ(
        "    0:d=0  hl=2 l=   3 cons: SEQUENCE          \n"
        "    2:d=1  hl=2 l=   1 prim:  INTEGER           :05\n",
        drain(mem.get()));
    // Unlinked before it is freed, because the two have different owners: mem belongs to its Bio,
    // the prefix BIO to this test.
    BIO_pop(prefix);
    BIO_free(prefix);
}

TEST_F(Asn1Parse, HexDumpsOfBinaryContent) {
    const std::vector<unsigned char> bytes = unhex("000102030405060708090A0B0C0D0E0F10111213");
    // Tag 04 and a single length octet, which is enough for 20 octets because the short form
    // reaches 127.
    std::vector<unsigned char> der = {0x04, static_cast<unsigned char>(bytes.size())};
    der.insert(der.end(), bytes.begin(), bytes.end());
    const std::string head = "    0:d=0  hl=2 l=  20 prim: OCTET STRING      \n";
    // With a nonzero limit the content moves from the element's line into a dump below it,
    // indented by 6 here. A limit of 4 shortens the dump to four octets, while the header still
    // reports l=  20.
    EXPECT_EQ(head + hexdump(bytes, 6), dump(der, 0, -1).text);
    EXPECT_EQ(head + hexdump(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4), 6), dump(der, 0, 4).text);

    // Other universal types with content are dumped only under a limit.
    const std::vector<unsigned char> real = unhex("090380FB05");
    EXPECT_EQ("    0:d=0  hl=2 l=   3 prim: REAL              \n", dump(real).text);
    EXPECT_EQ("    0:d=0  hl=2 l=   3 prim: REAL              \n" + hexdump(unhex("80FB05"), 6),
              dump(real, 0, -1).text);
}

TEST_F(Asn1Parse, DepthLimit) {
    // n SEQUENCEs, each holding the next; the innermost is empty.
    auto nested = [](int n) {
        // Built from the inside out: 30 00, then 30 02 30 00, and so on, two octets more per
        // level. At 64 levels the content reaches 128 octets, and the next header becomes 30 82 00
        // 80.
        std::vector<unsigned char> der = {0x30, 0x00};
        for (int i = 1; i < n; ++i) {
            const size_t len = der.size();
            std::vector<unsigned char> outer = {0x30};
            if (len < 128) {
                outer.push_back(static_cast<unsigned char>(len));
            } else {
                // Two length octets are used for everything from 128 up, even where one would do.
                // The parser takes such BER lengths, and two octets hold up to 65535.
                outer.push_back(0x82);
                outer.push_back(static_cast<unsigned char>(len >> 8));
                outer.push_back(static_cast<unsigned char>(len));
            }
            outer.insert(outer.end(), der.begin(), der.end());
            der = outer;
        }
        return der;
    };
    // Depth counts from 0, so n nested SEQUENCEs end at depth n - 1. ASN1_PARSE_MAXDEPTH of them
    // reach 127, which puts the limit at 128.
    const Dump ok = dump(nested(ASN1_PARSE_MAXDEPTH));
    EXPECT_EQ(1, ok.result);
    EXPECT_NE(std::string::npos, ok.text.find(":d=127 "));
    // The innermost, empty SEQUENCE at the last depth has nothing below it.
    const Dump last = dump(nested(ASN1_PARSE_MAXDEPTH + 1));
    EXPECT_EQ(1, last.result) << last.text.substr(last.text.size() - 60);
    EXPECT_NE(std::string::npos, last.text.find(":d=128 "));
    // Now the SEQUENCE at depth 128 has content. Its own line is still printed, but going down to
    // 129 is refused.
    const Dump deep = dump(nested(ASN1_PARSE_MAXDEPTH + 2));
    EXPECT_EQ(0, deep.result);
    EXPECT_NE(std::string::npos, deep.text.find(":d=128 "));
    EXPECT_EQ(std::string::npos, deep.text.find(":d=129 "));
    // The message is 20 characters long with its newline, and it must be the last thing written.
    EXPECT_EQ("BAD RECURSION DEPTH\n", deep.text.substr(deep.text.size() - 20));
}

TEST_F(Asn1Parse, RefusesBadArgumentsAndFailedWrites) {
    const std::vector<unsigned char> der = unhex("3003020105");
    EXPECT_EQ(0, ASN1_parse(nullptr, der.data(), 5, 0));
    Bio b(BIO_new(BIO_s_mem()));
    EXPECT_EQ(0, ASN1_parse(b.get(), der.data(), -1, 0));
    EXPECT_EQ(0, ASN1_parse(b.get(), nullptr, 5, 0));
    static const char kFixed[] = "read only";
    // A BIO over a constant buffer takes no writes, so the very first line fails and the result
    // has to be 0, not a silent success.
    Bio ro(BIO_new_mem_buf(kFixed, -1));
    EXPECT_EQ(0, ASN1_parse(ro.get(), der.data(), 5, 0));
    ERR_clear_all();
}

// The types that mark negative values share the name of the plain type. Tags 0 to 30 have a name
// or, like 29, a numbered placeholder; beyond them comes "(unknown)". The dump differs there and
// writes <ASN1 31>.
TEST_F(Asn1Parse, TagNames) {
    EXPECT_STREQ("EOC", ASN1_tag2str(0));
    EXPECT_STREQ("INTEGER", ASN1_tag2str(V_ASN1_NEG_INTEGER));
    EXPECT_STREQ("ENUMERATED", ASN1_tag2str(V_ASN1_NEG_ENUMERATED));
    EXPECT_STREQ("OBJECT DESCRIPTOR", ASN1_tag2str(7));
    EXPECT_STREQ("<ASN1 29>", ASN1_tag2str(29));
    EXPECT_STREQ("BMPSTRING", ASN1_tag2str(30));
    EXPECT_STREQ("(unknown)", ASN1_tag2str(31));
    EXPECT_STREQ("(unknown)", ASN1_tag2str(-1));
    EXPECT_STREQ("(unknown)", ASN1_tag2str(0x101));
}

// A record with a field of each kind the printer treats apart.
struct Rec {
    // Decoded from kRecDer and printed through kRec. The printer shows the member names as labels
    // and takes the fields in the order of kRecFields.
    ASN1_INTEGER *num;
    // Null prints as <ABSENT> and a stack without elements as <EMPTY>; the two are different
    // states.
    KOVREL_SK *nums;  // SET OF INTEGER OPTIONAL
    ASN1_OCTET_STRING *oct;
    ASN1_UTF8STRING *name;
    ASN1_TYPE *any;
    // Besides false and true it can be -1, which stands for an absent BOOLEAN.
    int flag;  // BOOLEAN
    ASN1_TIME *when;
};

constexpr ASN1_TEMPLATE kRecFields[] = {
    KVRL_ASN1_FIELD(Rec, num, ASN1_INTEGER),      tpl::optional(tpl::set_of(KVRL_ASN1_FIELD(Rec, nums, ASN1_INTEGER))),
    KVRL_ASN1_FIELD(Rec, oct, ASN1_OCTET_STRING), KVRL_ASN1_FIELD(Rec, name, ASN1_UTF8STRING),
    KVRL_ASN1_FIELD(Rec, any, ASN1_ANY),          KVRL_ASN1_FIELD(Rec, flag, ASN1_BOOLEAN),
    KVRL_ASN1_FIELD(Rec, when, ASN1_TIME),
};
// The name given here is the heading of the printed record.
constexpr ASN1_ITEM kRec = tpl::sequence(kRecFields, sizeof(Rec), "Rec");

// 5, {1, 2}, 01 FF, "x", 7, TRUE, 2024-01-01 12:00:00.
constexpr const char *kRecDer =
    "3027"
    "020105"
    "3106020101020102"
    "040201FF"
    "0C0178"
    "020107"
    "0101FF"
    "170D3234303130313132303030305A";

// Each test gets a freshly decoded record, so tests may change rec_. The destructor frees it
// through kRec, so whatever a test puts into a field must be the record's to free.
class Asn1ItemPrint : public kvrl_test::OpenerTest {
  protected:
    Asn1ItemPrint() {
        const std::vector<unsigned char> der = unhex(kRecDer);
        const unsigned char *p = der.data();
        // The decoder advances the pointer it is given, so it gets p, a copy of the start of der.
        rec_ = reinterpret_cast<Rec *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), &kRec));
        EXPECT_NE(nullptr, rec_);
    }
    ~Asn1ItemPrint() override { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(rec_), &kRec); }

    static std::string print(const void *v, const ASN1_ITEM *it, const ASN1_PCTX *pctx, int indent = 0) {
        Bio b(BIO_new(BIO_s_mem()));
        const int r = ASN1_item_print(b.get(), static_cast<const ASN1_VALUE *>(v), indent, it, pctx);
        // A failed print is marked with a leading "!", followed by whatever was written before the
        // failure. One string comparison thus covers both the result and the text.
        return (r == 1 ? "" : "!") + drain(b.get());
    }
    // Prints with exactly these flags, as a new context starts with none. That is not the same as
    // a null context, whose defaults also show absent fields.
    std::string print_with(unsigned long flags) {
        ASN1_PCTX *ctx = ASN1_PCTX_new();
        ASN1_PCTX_set_flags(ctx, flags);
        const std::string s = print(rec_, &kRec, ctx);
        ASN1_PCTX_free(ctx);
        return s;
    }

    Rec *rec_ = nullptr;
};

TEST_F(Asn1ItemPrint, AlgorithmIdentifier) {
    X509_ALGOR *a = X509_ALGOR_new();
    // Type -1 leaves the parameter out, which prints as <ABSENT>. The NULL set further down is a
    // value that is present, and prints as NULL.
    ASSERT_EQ(1, X509_ALGOR_set0(a, OBJ_nid2obj(NID_rsaEncryption), -1, nullptr));
    EXPECT_EQ(
        "X509_ALGOR: \n"
        "  algorithm: rsaEncryption (1.2.840.113549.1.1.1)\n"
        "  parameter: <ABSENT>\n",
        print(a, X509_ALGOR_it(), nullptr));
    ASSERT_EQ(1, X509_ALGOR_set0(a, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr));
    EXPECT_EQ(
        "X509_ALGOR: \n"
        "  algorithm: rsaEncryption (1.2.840.113549.1.1.1)\n"
        "  parameter: NULL\n",
        print(a, X509_ALGOR_it(), nullptr));
    ASN1_PCTX *ctx = ASN1_PCTX_new();
    ASN1_PCTX_set_flags(ctx, ASN1_PCTX_FLAGS_SHOW_SEQUENCE);
    // The starting indent of 4 moves every line, heading and closing brace included, and the
    // fields stand two columns further in.
    EXPECT_EQ(
        "    X509_ALGOR:  {\n"
        "      algorithm: rsaEncryption (1.2.840.113549.1.1.1)\n"
        "      parameter: NULL\n"
        "    }\n",
        print(a, X509_ALGOR_it(), ctx, 4));
    ASN1_PCTX_free(ctx);
    X509_ALGOR_free(a);
}

TEST_F(Asn1ItemPrint, FieldsByKind) {
    ASSERT_NE(nullptr, rec_);
    // An OCTET STRING prints as a hex dump on the lines after its label, two columns deeper than
    // the label's 2.
    const std::string oct = hexdump(unhex("01FF"), 4);
    EXPECT_EQ(
        "Rec: \n"
        "  num: 5\n"
        "  nums:\n"
        "    1\n"
        "\n"
        "    2\n"
        "  oct: \n" +
            oct +
            "  name: x\n"
            "  any: INTEGER:7\n"
            "  flag: TRUE\n"
            "  when: Jan  1 12:00:00 2024 GMT\n",
        print(rec_, &kRec, nullptr));
}

TEST_F(Asn1ItemPrint, ContextFlags) {
    ASSERT_NE(nullptr, rec_);
    const std::string oct = hexdump(unhex("01FF"), 4);
    const std::string tail = "  name: x\n  any: INTEGER:7\n  flag: TRUE\n  when: Jan  1 12:00:00 2024 GMT\n";
    // SHOW_TYPE names the type each value really has, so the time field, which may hold either of
    // two types, shows UTCTIME. The ANY shows its type even without the flag.
    EXPECT_EQ(
        "Rec: \n  num: INTEGER:5\n  nums:\n    INTEGER:1\n\n    INTEGER:2\n  oct: OCTET STRING:\n" + oct +
            "  name: UTF8STRING:x\n  any: INTEGER:7\n  flag: BOOLEAN:TRUE\n  when: UTCTIME:Jan  1 12:00:00 2024 GMT\n",
        print_with(ASN1_PCTX_FLAGS_SHOW_TYPE));
    // This flag takes away just the type in front of the ANY value, so INTEGER:7 becomes 7.
    EXPECT_EQ("Rec: \n  num: 5\n  nums:\n    1\n\n    2\n  oct: \n" + oct +
                  "  name: x\n  any: 7\n  flag: TRUE\n  when: Jan  1 12:00:00 2024 GMT\n",
              print_with(ASN1_PCTX_FLAGS_NO_ANY_TYPE));
    // Two flags at once: one puts braces around the SEQUENCE, the other names the collection and
    // gives it braces of its own.
    EXPECT_EQ("Rec:  {\n  num: 5\n  SET OF nums {\n    1\n\n    2\n  }\n  oct: \n" + oct + tail + "}\n",
              print_with(ASN1_PCTX_FLAGS_SHOW_SEQUENCE | ASN1_PCTX_FLAGS_SHOW_SSOF));
    // The name in parentheses is that of the field's item. The SET OF line has none.
    EXPECT_EQ("Rec: \n  num (ASN1_INTEGER): 5\n  nums:\n    1\n\n    2\n  oct (ASN1_OCTET_STRING): \n" + oct +
                  "  name (ASN1_UTF8STRING): x\n  any (ASN1_ANY): INTEGER:7\n  flag (ASN1_BOOLEAN): TRUE\n"
                  "  when (ASN1_TIME): Jan  1 12:00:00 2024 GMT\n",
              print_with(ASN1_PCTX_FLAGS_SHOW_FIELD_STRUCT_NAME));
    // The heading goes, but the fields keep their indent of 2.
    EXPECT_EQ("  num: 5\n  nums:\n    1\n\n    2\n  oct: \n" + oct + tail, print_with(ASN1_PCTX_FLAGS_NO_STRUCT_NAME));
    // Without labels the OCTET STRING leaves a line with nothing but its indent before the dump,
    // and the line that introduces the SET OF disappears.
    EXPECT_EQ("Rec: \n  5\n    1\n\n    2\n  \n" + oct + "  x\n  INTEGER:7\n  TRUE\n  Jan  1 12:00:00 2024 GMT\n",
              print_with(ASN1_PCTX_FLAGS_NO_FIELD_NAME));
}

TEST_F(Asn1ItemPrint, AbsentAndEmptyFields) {
    ASSERT_NE(nullptr, rec_);
    // Freed before it is cleared, since this value does not come back. The stack in nums is merely
    // set aside and returns to the record below.
    ASN1_TYPE_free(rec_->any);
    rec_->any = nullptr;
    KOVREL_SK *nums = rec_->nums;
    rec_->nums = nullptr;
    rec_->flag = -1;
    const std::string oct = hexdump(unhex("01FF"), 4);
    const std::string rest = "  name: x\n  any: <ABSENT>\n  flag: BOOL ABSENT\n  when: Jan  1 12:00:00 2024 GMT\n";
    EXPECT_EQ("Rec: \n  num: 5\n  nums:\n    <ABSENT>\n  oct: \n" + oct + rest, print(rec_, &kRec, nullptr));
    // Without ASN1_PCTX_FLAGS_SHOW_ABSENT the absent ANY goes silently.
    EXPECT_EQ("Rec: \n  num: 5\n  nums:\n    <ABSENT>\n  oct: \n" + oct +
                  "  name: x\n  flag: BOOL ABSENT\n  when: Jan  1 12:00:00 2024 GMT\n",
              print_with(0));
    rec_->nums = nums;
    // Takes the elements out but keeps the stack, to get an empty set instead of an absent one. An
    // element taken out belongs to the caller, so each is freed here.
    while (KOVREL_sk_count(nums) > 0) {
        ASN1_INTEGER_free(static_cast<ASN1_INTEGER *>(KOVREL_sk_take_last(nums)));
    }
    EXPECT_EQ("Rec: \n  num: 5\n  nums:\n    <EMPTY>\n  oct: \n" + oct + rest, print(rec_, &kRec, nullptr));
}

// Values kept as whole encodings print as a structure dump.
TEST_F(Asn1ItemPrint, WholeEncodingsAsDumps) {
    ASSERT_NE(nullptr, rec_);
    ASN1_STRING *seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    // The string holds a complete encoding, header included, which is what the dump needs to
    // parse.
    ASSERT_EQ(1, ASN1_STRING_set1_data(seq, "\x30\x03\x02\x01\x05", 5));
    // The ANY takes over seq and drops the INTEGER it held, so the fixture frees seq along with
    // the record.
    ASN1_TYPE_set(rec_->any, V_ASN1_SEQUENCE, seq);
    const std::string s = print(rec_, &kRec, nullptr);
    // The dump counts offsets and depth from the start of the value, not of the record. The extra
    // space before INTEGER shows that it indents names by depth.
    EXPECT_NE(std::string::npos, s.find("  any: SEQUENCE:\n"
                                        "    0:d=0  hl=2 l=   3 cons: SEQUENCE          \n"
                                        "    2:d=1  hl=2 l=   1 prim:  INTEGER           :05\n"
                                        "  flag: TRUE\n"))
        << s;
}

TEST_F(Asn1ItemPrint, LargeAndNegativeIntegers) {
    ASSERT_NE(nullptr, rec_);
    struct Case {
        const char *der;
        const char *text;
    };
    // The switch from decimal to hex lies at 128 bits of magnitude: 2^127 - 1 has 127 and prints
    // in decimal, 2^127 has 128 and prints in hex. In the last case the two's complement octets FF
    // 7F...FF stand for -(2^127 + 1).
    const Case kCases[] = {
        {"0201FB", "-5"},
        {"0210"
         "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
         "170141183460469231731687303715884105727"},  // 2^127 - 1
        {"0211"
         "0080000000000000000000000000000000",
         "0x80000000000000000000000000000000"},  // 2^127
        {"0211"
         "FF7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
         "-0x80000000000000000000000000000001"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.der);
        const std::vector<unsigned char> der = unhex(c.der);
        const unsigned char *p = der.data();
        ASN1_INTEGER *v = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, v);
        // The old number goes first, then the record takes v over and frees it later.
        ASN1_INTEGER_free(rec_->num);
        rec_->num = v;
        const std::string s = print(rec_, &kRec, nullptr);
        // The newline in the searched text makes sure the number ends there and is not the start
        // of a longer one.
        EXPECT_NE(std::string::npos, s.find(std::string("  num: ") + c.text + "\n")) << s;
    }
}

// An ENUMERATED value prints as an INTEGER of the same number would.
TEST_F(Asn1ItemPrint, EnumeratedValues) {
    for (const long n : {1L, -3L}) {
        SCOPED_TRACE(n);
        ASN1_ENUMERATED *e = ASN1_ENUMERATED_new();
        ASSERT_EQ(1, ASN1_ENUMERATED_set(e, n));
        // A value printed on its own has no field label, so the item's name takes that place.
        EXPECT_EQ("ASN1_ENUMERATED: " + std::to_string(n) + "\n", print(e, ASN1_ENUMERATED_it(), nullptr));
        ASN1_ENUMERATED_free(e);
    }
}

// A CHOICE prints the chosen alternative under its own field name.
struct Pick {
    // The index in kPickFields of the alternative in use: 0 for number, 1 for bytes. Printing and
    // freeing both go by it.
    int type;
    union {
        ASN1_INTEGER *number;
        ASN1_OCTET_STRING *bytes;
    } d;
};
// Both entries name the same offset, that of the union, and the selector tells them apart. The [0]
// tag replaces the OCTET STRING tag, so the first tag of the input picks the alternative; 02 01 07
// picks number.
constexpr ASN1_TEMPLATE kPickFields[] = {
    tpl::field(offsetof(Pick, d), "number", ASN1_INTEGER_it),
    tpl::implicit_tag(0, tpl::field(offsetof(Pick, d), "bytes", ASN1_OCTET_STRING_it)),
};
constexpr ASN1_ITEM kPick = tpl::choice(kPickFields, offsetof(Pick, type), sizeof(Pick), "Pick");

TEST_F(Asn1ItemPrint, ChoiceAlternatives) {
    const std::vector<unsigned char> der = unhex("020107");
    const unsigned char *p = der.data();
    auto *pick = reinterpret_cast<Pick *>(ASN1_item_d2i(nullptr, &p, 3, &kPick));
    ASSERT_NE(nullptr, pick);
    EXPECT_EQ(0, pick->type);
    EXPECT_EQ("  number: 7\n", print(pick, &kPick, nullptr, 2));
    // Past the two alternatives. The printer reports this in its text and still returns success,
    // so no "!" is expected.
    pick->type = 5;
    EXPECT_EQ("ERROR: selector [5] invalid\n", print(pick, &kPick, nullptr, 2));
    // Put back before freeing, because the item needs a valid selector to find the INTEGER it has
    // to release.
    pick->type = 0;
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(pick), &kPick);
}

// Print callbacks of the application's items.
extern "C" int custom_print(int op, ASN1_VALUE **, const ASN1_ITEM *, void *exarg) {
    // For print operations exarg carries the output BIO and the current indent.
    auto *arg = static_cast<ASN1_PRINT_ARG *>(exarg);
    if (op == ASN1_OP_PRINT_PRE) {
        // Returning 2 tells the printer that the value is done, so the fields are skipped; 0 is a
        // failure and 1 lets the normal printing go on.
        return BIO_printf(arg->out, "%*s(custom)\n", arg->indent, "") > 0 ? 2 : 0;
    }
    return 1;
}
extern "C" int failing_print(int op, ASN1_VALUE **, const ASN1_ITEM *, void *) {
    // Fails in the step after the fields, so their text is already written when the print reports
    // failure.
    return op == ASN1_OP_PRINT_POST ? 0 : 1;
}
extern "C" int extern_print(BIO *out, const ASN1_VALUE **, int, const char *, const ASN1_PCTX *) {
    // No newline is written here: returning 2 leaves it to the printer to end the line, as the
    // expected "Ext: [extern]\n" shows.
    return BIO_puts(out, "[extern]") > 0 ? 2 : 0;
}

struct Small {
    ASN1_INTEGER *num;
};
constexpr ASN1_TEMPLATE kSmallFields[] = {KVRL_ASN1_FIELD(Small, num, ASN1_INTEGER)};
constexpr ASN1_AUX kCustomAux = {nullptr, 0, 0, 0, custom_print, 0, nullptr};
constexpr ASN1_AUX kFailingAux = {nullptr, 0, 0, 0, failing_print, 0, nullptr};
constexpr ASN1_ITEM kCustom = tpl::sequence(kSmallFields, sizeof(Small), "Custom", &kCustomAux);
constexpr ASN1_ITEM kFailing = tpl::sequence(kSmallFields, sizeof(Small), "Failing", &kFailingAux);
constexpr ASN1_EXTERN_FUNCS kExternFuncs = {nullptr, nullptr,      nullptr, nullptr, nullptr,
                                            nullptr, extern_print, nullptr, nullptr};
constexpr ASN1_ITEM kExtern = {ASN1_ITYPE_EXTERN, 0, nullptr, 0, &kExternFuncs, 0, "Ext"};
// An external item without functions; the printer falls back to a fixed line with the item's name.
constexpr ASN1_ITEM kBareExtern = {ASN1_ITYPE_EXTERN, 0, nullptr, 0, nullptr, 0, "Bare"};
constexpr ASN1_ITEM kOddKind = {3, 0, nullptr, 0, nullptr, 0, "Odd"};

TEST_F(Asn1ItemPrint, CallbacksAndOtherKinds) {
    // The struct is on the stack and only its INTEGER is allocated, so the test frees that member
    // rather than the item.
    Small small{ASN1_INTEGER_new()};
    ASSERT_EQ(1, ASN1_INTEGER_set(small.num, 3));
    // substr(2) cuts the two spaces before the heading. The callback's line has the same indent of
    // 2, so it receives the indent of the item, not that of its fields, and "num: 3" is missing
    // because it returned 2.
    EXPECT_EQ("Custom: \n  (custom)\n", print(&small, &kCustom, nullptr, 2).substr(2));
    EXPECT_EQ("!Failing: \n  num: 3\n", print(&small, &kFailing, nullptr));
    // An address is all these items need: extern_print ignores its value, and the other two lines
    // mention just the item.
    int dummy = 0;
    EXPECT_EQ("Ext: [extern]\n", print(&dummy, &kExtern, nullptr));
    EXPECT_EQ("Bare: :EXTERNAL TYPE Bare\n", print(&dummy, &kBareExtern, nullptr));
    EXPECT_EQ("!Unprocessed type 3\n", print(&dummy, &kOddKind, nullptr));
    ASN1_INTEGER_free(small.num);
    Bio b(BIO_new(BIO_s_mem()));
    EXPECT_EQ(0, ASN1_item_print(nullptr, nullptr, 0, &kCustom, nullptr));
    EXPECT_EQ(0, ASN1_item_print(b.get(), nullptr, 0, nullptr, nullptr));
    ERR_clear_all();
}

// A value nested deeper than any decodable one is refused, not followed
// until the stack runs out.

TEST_F(Asn1ItemPrint, NestingLimit) {
    // Links n values from the innermost outwards and returns the outermost, which owns the rest.
    auto chain = [](int n) {
        Nest *top = nullptr;
        for (int i = 0; i < n; ++i) {
            auto *outer = reinterpret_cast<Nest *>(ASN1_item_new(&kNest));
            outer->inner = top;
            top = outer;
        }
        return top;
    };
    // Both sides of the limit are tried: this depth still prints, starting with the heading's N,
    // and one level more is refused.
    Nest *ok = chain(kvrl::asn1::kMaxConstructedNest);
    ASN1_PCTX *quiet = ASN1_PCTX_new();
    EXPECT_EQ('N', print(ok, &kNest, quiet)[0]);
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(ok), &kNest);
    Nest *deep = chain(kvrl::asn1::kMaxConstructedNest + 1);
    // Cleared right before the print, so that the oldest error read below comes from it.
    ERR_clear_all();
    EXPECT_EQ('!', print(deep, &kNest, quiet)[0]);
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_NESTED_TOO_DEEP), ERR_take_oldest_code());
    // Freeing works one level past the print limit too; the outermost value takes the whole chain
    // with it.
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(deep), &kNest);
    ASN1_PCTX_free(quiet);
    ERR_clear_all();
}

TEST(Asn1Contexts, WordsAndAccessors) {
    // A plain TEST has no fixture, so it holds its own Opener until the end of the body.
    kvrl_test::Opener opener;
    ASN1_PCTX *p = ASN1_PCTX_new();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0UL, ASN1_PCTX_get_flags(p));
    EXPECT_EQ(0UL, ASN1_PCTX_get_str_flags(p));
    // A different number for each word, so a getter that reads the wrong one is noticed.
    ASN1_PCTX_set_flags(p, 1);
    ASN1_PCTX_set_nm_flags(p, 2);
    ASN1_PCTX_set_cert_flags(p, 3);
    ASN1_PCTX_set_oid_flags(p, 4);
    ASN1_PCTX_set_str_flags(p, 5);
    EXPECT_EQ(1UL, ASN1_PCTX_get_flags(p));
    EXPECT_EQ(2UL, ASN1_PCTX_get_nm_flags(p));
    EXPECT_EQ(3UL, ASN1_PCTX_get_cert_flags(p));
    EXPECT_EQ(4UL, ASN1_PCTX_get_oid_flags(p));
    EXPECT_EQ(5UL, ASN1_PCTX_get_str_flags(p));
    ASN1_PCTX_free(p);
    EXPECT_EQ(0UL, ASN1_PCTX_get_flags(nullptr));

    // The lambda captures nothing and so converts to the plain function pointer the scan context
    // expects.
    ASN1_SCTX_CB *cb = [](ASN1_SCTX *) { return 1; };
    ASN1_SCTX *s = ASN1_SCTX_new(cb);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(nullptr, ASN1_SCTX_get_item(s));
    EXPECT_EQ(nullptr, ASN1_SCTX_get_template(s));
    EXPECT_EQ(0UL, ASN1_SCTX_get_flags(s));
    EXPECT_EQ(nullptr, ASN1_SCTX_get_app_data(s));
    int data = 0;
    // The context keeps the bare pointer and hands the same address back; data stays the test's
    // own.
    ASN1_SCTX_set_app_data(s, &data);
    EXPECT_EQ(&data, ASN1_SCTX_get_app_data(s));
    ASN1_SCTX_free(s);
}

// The string fields follow the context's string flags.
TEST_F(Asn1ItemPrint, StringFlagsOfTheContext) {
    ASSERT_NE(nullptr, rec_);
    ASSERT_EQ(1, ASN1_STRING_set1_text(rec_->name, "a,b"));
    ASN1_PCTX *ctx = ASN1_PCTX_new();
    // With RFC 2253 escaping alone the comma would get a backslash; together with ESC_QUOTE the
    // whole string is put in quotes instead.
    ASN1_PCTX_set_str_flags(ctx, ASN1_STRFLGS_ESC_2253 | ASN1_STRFLGS_ESC_QUOTE);
    const std::string s = print(rec_, &kRec, ctx);
    EXPECT_NE(std::string::npos, s.find("  name: \"a,b\"\n")) << s;
    // An empty string prints as nothing, and the print goes on.
    ASSERT_EQ(1, ASN1_STRING_set1_text(rec_->name, ""));
    const std::string e = print(rec_, &kRec, ctx);
    // The search runs on into the next field, which shows that the empty value did not end the
    // print.
    EXPECT_NE(std::string::npos, e.find("  name: \n  any: INTEGER:7\n")) << e;
    ASN1_PCTX_free(ctx);
}

}  // namespace
