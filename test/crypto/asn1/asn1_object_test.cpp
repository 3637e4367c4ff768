// OBJECT IDENTIFIER values: dotted text to content octets (X.690 8.19),
// content and DER to records, records to DER and to text.
#include "test/support/bio_sink.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/asn1.h"

#include <string>
#include <vector>

namespace {

using Asn1Object = kvrl_test::OpenerTest;
using kvrl_test::from_hex;
using kvrl_test::to_hex;

struct TextCase {
    const char *text;
    const char *content;  // hex, or null when the text is refused
    int reason;           // the ASN1 reason of a refusal (0: none raised)
};

// X.690 8.19.4 (the first two arcs are joined as 40 X + Y; under arc 2 the
// second arc is unbounded, so 2.999 is 40 * 2 + 999 = 1079 = 0x88 0x37) and
// 8.19.2 (base 128, most significant group first).
const TextCase kTexts[] = {
    {"1.2.840.113549", "2a864886f70d", 0},
    {"1 2 840 113549", "2a864886f70d", 0},
    {"2.5.4.3", "550403", 0},
    {"2.999", "8837", 0},
    {"2.999.3", "883703", 0},
    {"0.39", "27", 0},
    {"1.39", "4f", 0},
    {"2.40", "78", 0},
    {"0.0", "00", 0},
    {"1.3.6.1.4.1.311.60.2.1.1", "2b0601040182373c020101", 0},
    {"1.2.4294967295", "2a8fffffff7f", 0},
    // Arcs past 32 bits, converted through a big number.
    {"1.2.4294967296", "2a9080808000", 0},
    {"1.2.18446744073709551616", "2a82808080808080808000", 0},
    {"2.4294967215", "8fffffff7f", 0},  // 40 * 2 added stays within a word
    {"2.4294967216", "9080808000", 0},  // the addition carries into a big number
    {"2.18446744073709551536", "82808080808080808000", 0},
    {"1.40", nullptr, ASN1_R_SECOND_NUMBER_TOO_LARGE},
    {"0.40", nullptr, ASN1_R_SECOND_NUMBER_TOO_LARGE},
    // A second arc too large for a word is still checked.
    {"1.4294967296", nullptr, ASN1_R_SECOND_NUMBER_TOO_LARGE},
    {"0.99999999999999999999", nullptr, ASN1_R_SECOND_NUMBER_TOO_LARGE},
    {"3.1", nullptr, ASN1_R_FIRST_NUM_TOO_LARGE},
    {"x.1", nullptr, ASN1_R_FIRST_NUM_TOO_LARGE},
    {"1", nullptr, ASN1_R_MISSING_SECOND_NUMBER},
    {"1-2", nullptr, ASN1_R_INVALID_SEPARATOR},
    {"12", nullptr, 0},  // two characters: no identifier and no error
    {"1x", nullptr, 0},
    {"1.2a", nullptr, ASN1_R_INVALID_DIGIT},
    {"1.2.-3", nullptr, ASN1_R_INVALID_DIGIT},
    // An empty arc reads as 0 and a separator at the very end closes the
    // text.
    {"1.", nullptr, 0},
    {"1..2", "2802", 0},
    {"1..", "28", 0},
    {"1.2.", "2a", 0},
    {"1.2..3", "2a0003", 0},
    {"1.2.840 ", "2a8648", 0},
    {"", nullptr, 0},
};

TEST_F(Asn1Object, DottedTextToContent) {
    for (const TextCase &c : kTexts) {
        SCOPED_TRACE(c.text);
        ERR_clear_all();
        const int need = a2d_ASN1_OBJECT(nullptr, 0, c.text, -1);
        if (c.content == nullptr) {
            EXPECT_EQ(0, need);
            EXPECT_EQ(c.reason == 0 ? 0u : ERR_PACK(ERR_LIB_ASN1, c.reason), ERR_peek_oldest_code());
            continue;
        }
        const std::vector<uint8_t> want = from_hex(c.content);
        ASSERT_EQ(static_cast<int>(want.size()), need);
        std::vector<uint8_t> out(want.size());
        ASSERT_EQ(need, a2d_ASN1_OBJECT(out.data(), need, c.text, -1));
        EXPECT_EQ(c.content, to_hex(out));
        // One byte less does not fit.
        ERR_clear_all();
        EXPECT_EQ(0, a2d_ASN1_OBJECT(out.data(), need - 1, c.text, -1));
        EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_BUFFER_TOO_SMALL), ERR_peek_oldest_code());
    }
}

TEST_F(Asn1Object, TextLengthArgument) {
    unsigned char out[8];
    // Only the first num characters count.
    EXPECT_EQ(3, a2d_ASN1_OBJECT(out, sizeof out, "2.5.4.3.garbage", 7));
    EXPECT_EQ("550403", to_hex(out, 3));
    EXPECT_EQ(0, a2d_ASN1_OBJECT(out, sizeof out, "2.5.4.3", 0));
    ERR_clear_all();
    EXPECT_EQ(0, a2d_ASN1_OBJECT(out, sizeof out, "2.5.4.3", -2));
    EXPECT_NE(0u, ERR_peek_oldest_code());
}

ASN1_OBJECT *from_content(const std::vector<uint8_t> &c, ASN1_OBJECT **slot = nullptr) {
    const unsigned char *p = c.data();
    return kvrl::asn1::kvrl_c2i_ASN1_OBJECT(slot, &p, static_cast<long>(c.size()));
}

TEST_F(Asn1Object, MalformedContentIsRefused) {
    for (const char *hex : {"8001", "2a86", "2a808648", "2a80", "2a0680", "80"}) {
        SCOPED_TRACE(hex);
        ERR_clear_all();
        const std::vector<uint8_t> c = from_hex(hex);
        ASN1_OBJECT *kept = nullptr;
        EXPECT_EQ(nullptr, from_content(c, &kept));
        EXPECT_EQ(nullptr, kept);
        EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_INVALID_OBJECT_ENCODING), ERR_peek_oldest_code());
    }
    const unsigned char *p = nullptr;
    EXPECT_EQ(nullptr, kvrl::asn1::kvrl_c2i_ASN1_OBJECT(nullptr, &p, 3));
    const unsigned char one = 0x2A;
    p = &one;
    EXPECT_EQ(nullptr, kvrl::asn1::kvrl_c2i_ASN1_OBJECT(nullptr, &p, 0));
}

TEST_F(Asn1Object, KnownContentGivesTheSharedRecord) {
    const std::vector<uint8_t> c = from_hex("2a864886f70d");
    ASN1_OBJECT *slot = ASN1_OBJECT_create(0, const_cast<uint8_t *>(from_hex("2a03").data()), 2, nullptr, nullptr);
    const unsigned char *p = c.data();
    ASN1_OBJECT *o = kvrl::asn1::kvrl_c2i_ASN1_OBJECT(&slot, &p, static_cast<long>(c.size()));
    EXPECT_EQ(OBJ_nid2obj(NID_rsadsi), o);  // the caller's record was released
    EXPECT_EQ(o, slot);
    EXPECT_EQ(c.data() + c.size(), p);
    EXPECT_EQ(NID_rsadsi, OBJ_obj2nid(o));
    ASN1_OBJECT_free(o);  // leaves the shared record alone
    EXPECT_STREQ("rsadsi", OBJ_nid2sn(NID_rsadsi));
    EXPECT_EQ(6, OBJ_length(OBJ_nid2obj(NID_rsadsi)));
}

// A record the caller hands in is reused for new content; the NID of what
// it held before must not survive into the new identifier.
TEST_F(Asn1Object, ReusedRecordForgetsItsNid) {
    std::vector<uint8_t> old_content = from_hex("2a0304");
    ASN1_OBJECT *slot = ASN1_OBJECT_create(4000, old_content.data(), 3, "oldShort", "old long");
    ASSERT_NE(nullptr, slot);
    ASSERT_EQ(4000, OBJ_obj2nid(slot));
    const std::vector<uint8_t> c = from_hex("2a030405");
    ASN1_OBJECT *o = from_content(c, &slot);
    ASSERT_EQ(slot, o);
    EXPECT_EQ(NID_UNDEF, OBJ_obj2nid(o));
    EXPECT_EQ(nullptr, OBJ_nid2sn(4000));  // nothing was added either
    char text[32];
    EXPECT_EQ(9, OBJ_obj2txt(text, sizeof text, o, 0));
    EXPECT_STREQ("1.2.3.4.5", text);
    // Shorter content fits the buffer the record has.
    const unsigned char *before = OBJ_get0_data(o);
    const std::vector<uint8_t> shorter = from_hex("2a03");
    ASSERT_EQ(o, from_content(shorter, &slot));
    EXPECT_EQ(before, OBJ_get0_data(o));
    EXPECT_EQ(2, OBJ_length(o));
    ASN1_OBJECT_free(o);
}

TEST_F(Asn1Object, DerForms) {
    // d2i: the header must carry tag 6.
    struct Case {
        const char *hex;
        int reason;  // 0: decodes
    } const cases[] = {
        {"0603550403", 0},
        {"0603550403ffff", 0},  // trailing bytes are the caller's
        {"0403550403", ASN1_R_EXPECTING_AN_OBJECT},
        // Only the tag number is looked at, not the class or the form.
        {"8603550403", 0},
        {"2603550403", 0},
        {"060455", ASN1_R_BAD_OBJECT_HEADER},
        {"0602", ASN1_R_BAD_OBJECT_HEADER},
        {"0600", ASN1_R_INVALID_OBJECT_ENCODING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        const std::vector<uint8_t> in = from_hex(c.hex);
        const unsigned char *p = in.data();
        ERR_clear_all();
        ASN1_OBJECT *o = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(in.size()));
        if (c.reason != 0) {
            EXPECT_EQ(nullptr, o);
            EXPECT_EQ(in.data(), p);
            EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, c.reason), ERR_peek_newest_code());
            continue;
        }
        ASSERT_NE(nullptr, o);
        EXPECT_EQ(in.data() + 5, p);
        EXPECT_EQ(NID_CN, OBJ_obj2nid(o));
    }

    // i2d of an unknown identifier: measured, written at a cursor, or into
    // a buffer of its own.
    ASN1_OBJECT *o = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(0, OBJ_obj2nid(o));
    const std::string want = "06092b06010401868d1f01";
    EXPECT_EQ(11, i2d_ASN1_OBJECT(o, nullptr));
    unsigned char buf[16];
    unsigned char *p = buf;
    EXPECT_EQ(11, i2d_ASN1_OBJECT(o, &p));
    EXPECT_EQ(buf + 11, p);
    EXPECT_EQ(want, to_hex(buf, 11));
    unsigned char *mine = nullptr;
    EXPECT_EQ(11, i2d_ASN1_OBJECT(o, &mine));
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(want, to_hex(mine, 11));
    // ... and decoded again it is the same identifier.
    const unsigned char *q = mine;
    ASN1_OBJECT *back = d2i_ASN1_OBJECT(nullptr, &q, 11);
    EXPECT_EQ(0, OBJ_cmp(o, back));
    ASN1_OBJECT_free(back);
    KOVREL_free(mine);
    ASN1_OBJECT_free(o);
    EXPECT_EQ(0, i2d_ASN1_OBJECT(nullptr, nullptr));
    EXPECT_EQ(0, i2d_ASN1_OBJECT(OBJ_nid2obj(NID_HMAC), nullptr));  // a name without an identifier
}

TEST_F(Asn1Object, TextToBio) {
    {
        kvrl_test::BioSink sink;
        EXPECT_EQ(4, i2a_ASN1_OBJECT(sink.bio(), nullptr));
        EXPECT_EQ("NULL", sink.text());
    }
    {
        kvrl_test::BioSink sink;
        EXPECT_EQ(10, i2a_ASN1_OBJECT(sink.bio(), OBJ_nid2obj(NID_CN)));
        EXPECT_EQ("commonName", sink.text());
    }
    {
        // Text longer than the first try's 80 bytes.
        std::string dotted = "1.2";
        for (int i = 0; i < 30; ++i) {
            dotted += ".4294967295";
        }
        ASN1_OBJECT *o = OBJ_txt2obj(dotted.c_str(), 1);
        ASSERT_NE(nullptr, o);
        kvrl_test::BioSink sink;
        EXPECT_EQ(static_cast<int>(dotted.size()), i2a_ASN1_OBJECT(sink.bio(), o));
        EXPECT_EQ(dotted, sink.text());
        char small[8];
        EXPECT_EQ(static_cast<int>(dotted.size()), i2t_ASN1_OBJECT(small, sizeof small, o));
        EXPECT_STREQ("1.2.429", small);
        ASN1_OBJECT_free(o);
    }
    {
        // Malformed content is shown as such, with its bytes.
        std::vector<uint8_t> bad = from_hex("2a86");
        ASN1_OBJECT *o = ASN1_OBJECT_create(0, bad.data(), 2, nullptr, nullptr);
        kvrl_test::BioSink sink;
        const int n = i2a_ASN1_OBJECT(sink.bio(), o);
        EXPECT_EQ(static_cast<int>(sink.text().size()), n);
        EXPECT_EQ(0u, sink.text().rfind("<INVALID>", 0));
        EXPECT_NE(std::string::npos, sink.text().find("2a 86"));
        ASN1_OBJECT_free(o);
    }
}

TEST_F(Asn1Object, CreatedRecordsOwnCopies) {
    std::vector<uint8_t> content = from_hex("2a0304");
    char sn[] = "myShort";
    ASN1_OBJECT *o = ASN1_OBJECT_create(0, content.data(), 3, sn, "my long");
    ASSERT_NE(nullptr, o);
    content[0] = 0;
    sn[0] = 'X';
    char text[16];
    EXPECT_EQ(7, OBJ_obj2txt(text, sizeof text, o, 1));
    EXPECT_STREQ("1.2.3.4", text);
    ASN1_OBJECT_free(o);
    ASN1_OBJECT_free(nullptr);
}

}  // namespace
