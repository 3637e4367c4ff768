// Identifier-and-length headers: reading every length form and tag form,
// the failures that leave the cursor where it was and the one that does
// not, and writing headers that read back as written.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>

#include <vector>

namespace {

using Asn1Header = kvrl_test::OpenerTest;
using kvrl_test::from_hex;

constexpr int kUnmoved = -1;

struct ReadCase {
    const char *name;
    const char *hex;  // the header and as much content as is available
    int ret;          // ASN1_get_object's flags
    int tag, xclass;
    long length;
    int header;  // bytes the cursor moves, or kUnmoved
    int reason;  // ASN1 reason raised, 0 for none
};

// X.690 8.1.2 (identifier octets) and 8.1.3 (length octets), and the
// library's limits: lengths below 2^31, tag numbers below 2^31.
const ReadCase kReads[] = {
    {"short definite", "0403616263", 0, 4, 0, 3, 2, 0},
    {"short, no content", "0500", 0, 5, 0, 0, 2, 0},
    {"long form, one octet",
     "048180"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000",
     0, 4, 0, 128, 3, 0},
    {"long form with leading zero octets", "0484000000050102030405", 0, 4, 0, 5, 6, 0},
    {"length of 2^31", "048480000000", 0x80, 4, 0, 0, kUnmoved, ASN1_R_HEADER_TOO_LONG},
    {"five significant length octets", "04850100000000", 0x80, 4, 0, 0, kUnmoved, ASN1_R_HEADER_TOO_LONG},
    {"largest length, past the input", "0485007FFFFFFF", 0x80, 4, 0, 0x7FFFFFFF, 7, ASN1_R_TOO_LONG},
    {"length octets missing", "048201", 0x80, 4, 0, 0, kUnmoved, ASN1_R_HEADER_TOO_LONG},
    {"no length octet", "04", 0x80, 0, 0, 0, kUnmoved, ASN1_R_HEADER_TOO_LONG},
    {"content shorter than the length", "0405010203", 0x80, 4, 0, 5, 2, ASN1_R_TOO_LONG},
    {"indefinite constructed", "30800000", 0x21, 16, 0, 0, 2, 0},
    {"indefinite primitive", "0480", 0x80, 4, 0, 0, kUnmoved, ASN1_R_HEADER_TOO_LONG},
    {"context-specific constructed", "A003020105", 0x20, 0, 0x80, 3, 2, 0},
    {"application primitive", "4101FF", 0, 1, 0x40, 1, 2, 0},
    {"private class", "DF2000", 0, 32, 0xC0, 0, 3, 0},
    {"high tag 31", "1F1F00", 0, 31, 0, 0, 3, 0},
    {"high tag 128", "1F810000", 0, 128, 0, 0, 4, 0},
    {"high tag 128, no byte for the length", "1F8100", 0x80, 0, 0, 0, kUnmoved, ASN1_R_HEADER_TOO_LONG},
    {"high tag, groups run out", "1F81", 0x80, 0, 0, 0, kUnmoved, ASN1_R_HEADER_TOO_LONG},
    {"largest high tag", "1F87FFFFFF7F00", 0, 0x7FFFFFFF, 0, 0, 7, 0},
    {"high tag past 2^31", "1F888080800000", 0x80, 0, 0, 0, kUnmoved, ASN1_R_HEADER_TOO_LONG},
};

class HeaderRead : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(HeaderRead, ReadsOrRefuses) {
    const ReadCase &c = GetParam();
    const std::vector<uint8_t> in = from_hex(c.hex);
    ERR_clear_all();
    const unsigned char *p = in.data();
    long length = -7;
    int tag = -7, xclass = -7;
    const int ret = ASN1_get_object(&p, &length, &tag, &xclass, static_cast<long>(in.size()));
    EXPECT_EQ(c.ret, ret);
    EXPECT_EQ(c.header == kUnmoved ? 0 : c.header, p - in.data());
    if (c.header != kUnmoved) {
        EXPECT_EQ(c.length, length);
    }
    if (c.tag != 0 || c.header != kUnmoved) {
        EXPECT_EQ(c.tag, tag);
        EXPECT_EQ(c.xclass, xclass);
    }
    EXPECT_EQ(c.reason == 0 ? 0u : ERR_PACK(ERR_LIB_ASN1, c.reason), ERR_peek_oldest_code());
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderRead, ::testing::ValuesIn(kReads),
                         [](const ::testing::TestParamInfo<ReadCase> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

TEST_F(Asn1Header, NothingAvailableIsTooSmall) {
    const unsigned char one = 0x04;
    const unsigned char *p = &one;
    long length = 0;
    int tag = 0, xclass = 0;
    ERR_clear_all();
    EXPECT_EQ(0x80, ASN1_get_object(&p, &length, &tag, &xclass, 0));
    EXPECT_EQ(&one, p);
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_TOO_SMALL), ERR_peek_oldest_code());
}

struct WriteCase {
    int constructed, length, tag, xclass;
    const char *hex;  // the header written
};

const WriteCase kWrites[] = {
    {0, 0, 5, V_ASN1_UNIVERSAL, "0500"},
    {0, 127, 4, V_ASN1_UNIVERSAL, "047F"},
    {0, 128, 4, V_ASN1_UNIVERSAL, "048180"},
    {0, 200, 2, V_ASN1_UNIVERSAL, "0281C8"},
    {0, 256, 4, V_ASN1_UNIVERSAL, "04820100"},
    {1, 0x10000, 16, V_ASN1_UNIVERSAL, "3083010000"},
    {1, 0x7FFFFFF0, 16, V_ASN1_UNIVERSAL, "30847FFFFFF0"},
    {2, 0, 16, V_ASN1_UNIVERSAL, "3080"},
    {1, 3, 0, V_ASN1_CONTEXT_SPECIFIC, "A003"},
    {0, 1, 30, V_ASN1_APPLICATION, "5E01"},
    {0, 5, 31, V_ASN1_UNIVERSAL, "1F1F05"},
    {0, 0, 128, V_ASN1_PRIVATE, "DF810000"},
    {0, 0, 0x7FFFFFFF, V_ASN1_UNIVERSAL, "1F87FFFFFF7F00"},
};

TEST_F(Asn1Header, WrittenHeadersReadBack) {
    for (const WriteCase &c : kWrites) {
        SCOPED_TRACE(c.hex);
        const std::vector<uint8_t> want = from_hex(c.hex);
        unsigned char buf[16] = {};
        unsigned char *p = buf;
        ASN1_put_object(&p, c.constructed, c.length, c.tag, c.xclass);
        ASSERT_EQ(want.size(), static_cast<size_t>(p - buf));
        EXPECT_EQ(kvrl_test::to_hex(want), kvrl_test::to_hex(buf, want.size()));
        // The size counts the header, the content and (indefinite) the end.
        const int size = ASN1_object_size(c.constructed, c.length, c.tag);
        EXPECT_EQ(static_cast<long>(want.size()) + c.length + (c.constructed == 2 ? 2 : 0), size);
        const unsigned char *q = buf;
        long length = 0;
        int tag = 0, xclass = 0;
        ERR_clear_all();
        const int ret = ASN1_get_object(&q, &length, &tag, &xclass, static_cast<long>(want.size()) + c.length);
        EXPECT_EQ((c.constructed ? 0x20 : 0) | (c.constructed == 2 ? 1 : 0), ret);
        EXPECT_EQ(c.tag, tag);
        EXPECT_EQ(c.xclass, xclass);
        EXPECT_EQ(c.constructed == 2 ? 0 : c.length, length);
    }
}

TEST_F(Asn1Header, ObjectSizes) {
    EXPECT_EQ(203, ASN1_object_size(0, 200, 2));
    EXPECT_EQ(14, ASN1_object_size(2, 10, 16));
    EXPECT_EQ(3, ASN1_object_size(0, 0, 31));
    EXPECT_EQ(-1, ASN1_object_size(0, -1, 4));
    // One identifier, five length octets: the total may not reach 2^31 - 1.
    EXPECT_EQ(0x7FFFFFFE, ASN1_object_size(0, 0x7FFFFFFE - 6, 4));
    EXPECT_EQ(-1, ASN1_object_size(0, 0x7FFFFFFF - 6, 4));
}

TEST_F(Asn1Header, EndOfContents) {
    unsigned char buf[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    unsigned char *p = buf;
    EXPECT_EQ(2, ASN1_put_eoc(&p));
    EXPECT_EQ(buf + 2, p);
    EXPECT_EQ(0, buf[0] | buf[1]);

    struct {
        const char *hex;
        long len;
        int ret;
        int moved;
    } const cases[] = {
        {"", 0, 1, 0}, {"", -1, 1, 0}, {"0000", 2, 1, 2}, {"000005", 3, 1, 2}, {"00", 1, 0, 0}, {"0001", 2, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<uint8_t> in = from_hex(c.hex);
        in.resize(4);
        const unsigned char *cp = in.data();
        EXPECT_EQ(c.ret, ASN1_const_check_infinite_end(&cp, c.len));
        EXPECT_EQ(c.moved, cp - in.data());
        unsigned char *mp = in.data();
        EXPECT_EQ(c.ret, ASN1_check_infinite_end(&mp, c.len));
        EXPECT_EQ(c.moved, mp - in.data());
    }
}

}  // namespace
