// The template codec: DER round trips of every universal type, decoding
// edge cases (lengths, tags, nesting), BER forms, the encoder's
// errors, SET OF order, and construction and release.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/bn.h>
#include <kovrel/cms.h>
#include <kovrel/dh.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/ocsp.h>
#include <kovrel/pkcs12.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1.h"
#include "internal/asn1_item.h"
#include "internal/mem.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace tpl = kvrl::asn1::tpl;
using Asn1Codec = kvrl_test::OpenerTest;

using asn1_test::unhex;

// Takes an int because the codec and ASN1_STRING report lengths as int. The value is cast to
// size_t, so a negative n would turn into a huge length; encode tests the sign before it calls
// this.
std::string hex(const unsigned char *p, int n) { return asn1_test::hex(p, static_cast<size_t>(n)); }

// Encodes with a fresh buffer; "" for -1.
std::string encode(const void *v, const ASN1_ITEM *it) {
    // A null pointer here asks ASN1_item_i2d to allocate the output itself. The buffer then
    // belongs to this function, which copies it to text and releases it before returning.
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(v), &out, it);
    // A failed encoding gives the text "-1", which no hex string can equal, while an encoding of
    // zero bytes gives "". Tests rely on that difference to tell an omitted value from an error.
    if (n < 0) {
        return "-1";
    }
    std::string s = hex(out, n);
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return s;
}

// The fault found deepest in the codec is queued first and its callers may queue more behind it,
// so the oldest entry holds the precise reason. The queue is emptied afterwards, so a second call
// for the same failure would find nothing.
int reason_of_oldest() {
    const uint32_t e = ERR_take_oldest_code();
    ERR_clear_all();
    return ERR_CODE_REASON(e);
}

// A record with one field of each kind of template.
struct Record {
    ASN1_INTEGER *num;       // [200] IMPLICIT INTEGER OPTIONAL
    ASN1_OCTET_STRING *oct;  // OCTET STRING
    KOVREL_SK *set;          // SET OF INTEGER OPTIONAL
    int flag;                // BOOLEAN DEFAULT TRUE
};

// Template order is the order of the elements in the encoding. oct is the one field not wrapped in
// optional, so "30020400" is the smallest record that decodes. Tag number 200 does not fit the low
// five bits of a tag octet and takes the long form: 200 = 1 * 128 + 72, written 9F 81 48.
constexpr ASN1_TEMPLATE kRecordFields[] = {
    tpl::optional(tpl::implicit_tag(200, KVRL_ASN1_FIELD(Record, num, ASN1_INTEGER))),
    KVRL_ASN1_FIELD(Record, oct, ASN1_OCTET_STRING),
    tpl::optional(tpl::set_of(KVRL_ASN1_FIELD(Record, set, ASN1_INTEGER))),
    tpl::optional(KVRL_ASN1_FIELD(Record, flag, ASN1_TBOOLEAN)),
};
// The sizeof tells the codec how much to allocate for a new record. That is what makes the casts
// between Record and ASN1_VALUE valid, as long as the same item is used to create, encode and free
// the value.
constexpr ASN1_ITEM kRecord = tpl::sequence(kRecordFields, sizeof(Record), "Record");

// A recursive type: Nest ::= SEQUENCE { inner Nest OPTIONAL }.
using asn1_test::kNest;
using asn1_test::Nest;

// Releases a record through its item, so the fields go with it. A field that a test has set to
// null is accepted.
struct RecordFree {
    void operator()(Record *r) const { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(r), &kRecord); }
};

// Returns a new record that the caller must free with kRecord, or null with the reason left in the
// error queue. The decoder moves p forward, so a local cursor is used and the vector's own pointer
// stays as it was.
Record *decode_record(const std::vector<unsigned char> &der) {
    const unsigned char *p = der.data();
    return reinterpret_cast<Record *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), &kRecord));
}

// Every universal type decodes and re-encodes to the same DER.
TEST_F(Asn1Codec, UniversalTypesRoundTrip) {
    // The rows name getter functions, which are called inside the loop. The DER is compared as
    // text with the output of hex, so it has to be written in upper case.
    struct Case {
        const ASN1_ITEM *(*item)(void);
        const char *der;
    };
    // clang-format off
    const Case kCases[] = {
        {ASN1_BOOLEAN_it, "0101FF"},
        {ASN1_INTEGER_it, "020100"}, {ASN1_INTEGER_it, "02020080"}, {ASN1_INTEGER_it, "0201FF"},
        {ASN1_INTEGER_it, "0209008000000000000001"}, {ASN1_ENUMERATED_it, "0A0105"},
        {ASN1_BIT_STRING_it, "030100"}, {ASN1_BIT_STRING_it, "03020780"}, {ASN1_BIT_STRING_it, "030300FFFF"},
        {ASN1_OCTET_STRING_it, "0400"}, {ASN1_OCTET_STRING_it, "0403010203"},
        {ASN1_NULL_it, "0500"}, {ASN1_OBJECT_it, "06092A864886F70D010101"},
        {ASN1_UTF8STRING_it, "0C03C3A961"}, {ASN1_PRINTABLESTRING_it, "130548656C6C6F"},
        {ASN1_T61STRING_it, "1401E9"}, {ASN1_IA5STRING_it, "16026162"},
        {ASN1_UTCTIME_it, "170D3234303130313132303030305A"},
        {ASN1_GENERALIZEDTIME_it, "180F32303234303130313132303030305A"},
        {ASN1_VISIBLESTRING_it, "1A0178"}, {ASN1_GENERALSTRING_it, "1B0178"},
        {ASN1_UNIVERSALSTRING_it, "1C0400000078"}, {ASN1_BMPSTRING_it, "1E0220AC"},
        {ASN1_SEQUENCE_it, "3003020105"}, {ASN1_ANY_it, "3003020105"}, {ASN1_ANY_it, "A003020105"},
        {ASN1_ANY_it, "0101FF"}, {ASN1_ANY_it, "0500"}, {ASN1_ANY_it, "0C0161"},
        {DIRECTORYSTRING_it, "0C0161"}, {ASN1_TIME_it, "170D3234303130313132303030305A"},
        {ASN1_SEQUENCE_ANY_it, "30050201050500"}, {ASN1_SET_ANY_it, "31050201050500"},
        {X509_ALGOR_it, "300D06092A864886F70D0101010500"}, {X509_ALGOR_it, "300B06092A864886F70D01010B"},
        {BIGNUM_it, "02020080"}, {INT32_it, "02048000000"}, {INT64_it, "0201FF"},
        {UINT64_it, "020900FFFFFFFFFFFFFFFF"},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.der);
        const std::vector<unsigned char> der = unhex(c.der);
        const unsigned char *p = der.data();
        const ASN1_ITEM *it = c.item();
        ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), it);
        // This row is recognised by its text, so a change to the string in the table must be made
        // here too, or the row would go down the path that expects a value.
        if (std::string(c.der) == "02048000000") {
            EXPECT_EQ(nullptr, v);  // a length past the input
            ERR_clear_all();
            continue;
        }
        ASSERT_NE(nullptr, v) << ERR_peek_oldest_code();
        // The cursor must stop exactly behind the element. A decoder that left bytes unread could
        // still re-encode correctly, and this check would catch it.
        EXPECT_EQ(der.data() + der.size(), p);
        EXPECT_EQ(c.der, encode(v, it));
        ASN1_item_free(v, it);
    }
}

// Decoding: lengths in every form, tags, nesting and the error each fault
// gives.
TEST_F(Asn1Codec, DecodeEdgeCases) {
    // Rows that decode may be BER, and the re-encoding is then the DER form. For example
    // "308103040100" writes its length in long form, 81 03, and comes back with the single octet
    // 03. The row "3005" "0400" "010101" holds a nonzero BOOLEAN, which reads as TRUE, equals the
    // default and is left out, giving "30020400".
    struct Case {
        const char *what;
        const char *der;
        int reason;  // 0: decodes
        // Must be set where reason is 0, because it is compared with a std::string; it is null in
        // the rows that are refused.
        const char *reencoded;
    };
    // clang-format off
    const Case kCases[] = {
        {"short length", "3003040100", 0, "3003040100"},
        {"long length", "308103040100", 0, "3003040100"},
        {"leading zero length octets", "30820003040100", 0, "3003040100"},
        {"indefinite length", "3080040100" "0000", 0, "3003040100"},
        {"indefinite without end of contents", "3080040100", ASN1_R_MISSING_EOC, nullptr},
        {"end of contents in a definite SEQUENCE", "30040000" "0400", ASN1_R_UNEXPECTED_EOC, nullptr},
        {"truncated content", "3005040300", ASN1_R_TOO_LONG, nullptr},
        {"truncated header", "3081", ASN1_R_HEADER_TOO_LONG, nullptr},
        {"length of 2^31", "3084800000000400", ASN1_R_HEADER_TOO_LONG, nullptr},
        {"constructed string, three pieces", "3080" "2480" "040161" "040162" "040163" "0000" "0000", 0,
         "3005" "0403616263"},
        {"high tag number", "3007" "9F81480105" "0400", 0, "3007" "9F81480105" "0400"},
        {"tag number with a leading zero group", "3008" "9F80814801" "05" "0400", 0, "3007" "9F81480105" "0400"},
        {"constructed string, definite length", "3007" "2405" "040161" "0400", 0, "3003040161"},
        {"absent optional fields", "30020400", 0, "30020400"},
        {"missing mandatory field", "3000", ASN1_R_FIELD_MISSING, nullptr},
        {"trailing element in the SEQUENCE", "30040400" "0500", ASN1_R_WRONG_TAG, nullptr},
        {"SET OF in any order", "300A" "0400" "3106020105020101", 0, "300A" "0400" "3106020101020105"},
        {"DEFAULT TRUE written", "3005" "0400" "0101FF", 0, "30020400"},
        {"FALSE kept", "3005" "0400" "010100", 0, "3005" "0400" "010100"},
        {"BOOLEAN neither 0x00 nor 0xFF", "3005" "0400" "010101", 0, "30020400"},
        {"BOOLEAN of two bytes", "3006" "0400" "0102FFFF", ASN1_R_BOOLEAN_IS_WRONG_LENGTH, nullptr},
        {"constructed INTEGER", "3008" "BF814803020105" "0400", ASN1_R_TYPE_NOT_PRIMITIVE, nullptr},
        {"INTEGER with needless padding", "3008" "9F8148020001" "0400", ASN1_R_ILLEGAL_PADDING, nullptr},
        {"primitive SEQUENCE", "10020400", ASN1_R_SEQUENCE_NOT_CONSTRUCTED, nullptr},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        // Errors left by an earlier row would otherwise be the oldest in the queue and be taken
        // for this row's reason.
        ERR_clear_all();
        Record *r = decode_record(unhex(c.der));
        if (c.reason == 0) {
            ASSERT_NE(nullptr, r);
            EXPECT_EQ(c.reencoded, encode(r, &kRecord));
            ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(r), &kRecord);
        } else {
            EXPECT_EQ(nullptr, r);
            // The oldest reason is compared, not just the null result, so a row that is refused
            // for a different fault than the one it was built for does not pass.
            EXPECT_EQ(c.reason, reason_of_oldest());
        }
    }
}

// X.690 8.10.1 and 8.12.1: a SEQUENCE OF and a SET OF are constructed.
// Their primitive form is refused.
TEST_F(Asn1Codec, PrimitiveCollectionsAreRefused) {
    // Holds the item itself and not a getter, because kRecord is a local constant that has no
    // getter function.
    struct Case {
        const char *what;
        const ASN1_ITEM *item;
        const char *der;
    };
    // clang-format off
    const Case kCases[] = {
        {"empty SET OF field", &kRecord, "3004" "0400" "1100"},
        {"SET OF field", &kRecord, "3007" "0400" "1103020105"},
        {"SET OF ANY", ASN1_SET_ANY_it(), "1100"},
        {"SEQUENCE OF ANY", ASN1_SEQUENCE_ANY_it(), "1003020105"},
        {"SEQUENCE OF AlgorithmIdentifier", X509_ALGORS_it(), "100F" "300D06092A864886F70D0101010500"},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        const std::vector<unsigned char> in = unhex(c.der);
        ERR_clear_all();
        const unsigned char *q = in.data();
        ASN1_VALUE *refused = ASN1_item_d2i(nullptr, &q, static_cast<long>(in.size()), c.item);
        // The text after the expectation is evaluated only if it fails. It then shows what the
        // decoder made of the input, and the null test keeps encode from being called without a
        // value.
        EXPECT_EQ(nullptr, refused) << "re-encodes as " << (refused != nullptr ? encode(refused, c.item) : "");
        ASN1_item_free(refused, c.item);
        EXPECT_EQ(ASN1_R_TYPE_NOT_CONSTRUCTED, reason_of_oldest());
        // The constructed form of the same content decodes.
        std::vector<unsigned char> constructed = in;
        // Sets the constructed bit 0x20 on the first byte equal to 0x10 or 0x11, so "3004" "0400"
        // "1100" becomes 30 04 04 00 31 00. The search compares plain bytes and does not parse, so
        // a new row must not have either value in a length or content byte ahead of the tag it
        // means to change.
        for (unsigned char &b : constructed) {
            if (b == 0x10 || b == 0x11) {
                b |= 0x20;
                break;
            }
        }
        const unsigned char *p = constructed.data();
        ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(constructed.size()), c.item);
        ASSERT_NE(nullptr, v);
        // The repaired input is itself DER, so it must come back byte for byte. This shows that
        // the missing constructed bit was the sole reason for the refusal above.
        EXPECT_EQ(asn1_test::hex(constructed.data(), constructed.size()), encode(v, c.item));
        ASN1_item_free(v, c.item);
    }
}

// Finds the exact limit: 30 nested SEQUENCEs decode and 31 do not. The specific reason is then
// checked with a shorter input, because the long failure does not keep its first error.
TEST_F(Asn1Codec, NestingStopsAtTheDepthLimit) {
    auto nested = [](int levels) {
        std::vector<unsigned char> der;
        for (int i = 0; i < levels; ++i) {
            // Wraps what has been built so far in one more SEQUENCE: one level is 3000, two are
            // 30023000. The length is a single short-form octet, which is enough here because the
            // outermost of 31 levels holds 60 bytes; contents of 128 bytes or more would need the
            // long form.
            std::vector<unsigned char> outer{0x30, static_cast<unsigned char>(der.size())};
            outer.insert(outer.end(), der.begin(), der.end());
            der = outer;
        }
        return der;
    };
    for (int levels : {30, 31}) {
        const std::vector<unsigned char> der = nested(levels);
        const unsigned char *p = der.data();
        ERR_clear_all();
        ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), &kNest);
        if (levels == 30) {
            ASSERT_NE(nullptr, v);
            EXPECT_EQ(hex(der.data(), static_cast<int>(der.size())), encode(v, &kNest));
            ASN1_item_free(v, &kNest);
        } else {
            EXPECT_EQ(nullptr, v);  // (the deepest errors have left the queue)
            ERR_clear_all();
        }
    }
    // The reason itself, from a decode that starts 29 levels down.
    const std::vector<unsigned char> two = nested(2);
    const unsigned char *p = two.data();
    ASN1_TLC tlc{};
    ASN1_VALUE *v = nullptr;
    // The argument 29 is the depth at which the decode starts. The outer SEQUENCE counts as level
    // 30 and is accepted, the inner one would be level 31 and is refused. With so few levels to
    // unwind, the first error is still in the queue.
    EXPECT_EQ(0, kvrl::asn1::asn1_item_embed_d2i(&v, &p, static_cast<long>(two.size()), &kNest, -1, 0, 0, &tlc, 29,
                                                 nullptr, nullptr));
    // The limit is met before the item is looked at: its error names no type.
    const char *data = nullptr;
    int dflags = 0;
    // Peeks, so that the entry stays in the queue for reason_of_oldest below, which removes it.
    EXPECT_EQ(ASN1_R_NESTED_TOO_DEEP, ERR_CODE_REASON(ERR_peek_oldest_with_data(&data, &dflags)));
    // The data pointer is read as text only when the flags say that it is text; otherwise the
    // comparison uses an empty string.
    EXPECT_STREQ("", data != nullptr && (dflags & ERR_DATA_TEXT) ? data : "");
    EXPECT_EQ(ASN1_R_NESTED_TOO_DEEP, reason_of_oldest());
    // Takes the address of the slot, as the decoder did, and releases whatever the failed decode
    // may have left in it.
    ASN1_item_ex_free(&v, &kNest);
}

// Constructed strings may nest 5 levels below the outer encoding.
TEST_F(Asn1Codec, ConstructedStringNesting) {
    // 5 is the deepest nesting that is accepted and 6 the first that is refused, so the pair fixes
    // the limit from both sides.
    for (int depth : {5, 6}) {
        std::vector<unsigned char> der{0x04, 0x01, 0x61};
        // The loop runs depth + 1 times because the outermost constructed string is not counted as
        // nested. Depth 5 therefore has six 0x24 wrappers around the primitive piece 04 01 61, and
        // depth 6 has seven.
        for (int i = 0; i < depth + 1; ++i) {
            std::vector<unsigned char> outer{0x24, static_cast<unsigned char>(der.size())};
            outer.insert(outer.end(), der.begin(), der.end());
            der = outer;
        }
        const unsigned char *p = der.data();
        ERR_clear_all();
        ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_OCTET_STRING_it());
        if (depth == 5) {
            ASSERT_NE(nullptr, v);
            // The wrappers vanish in the value: the pieces are joined into one string, which is
            // written in primitive form.
            EXPECT_EQ("040161", encode(v, ASN1_OCTET_STRING_it()));
            ASN1_item_free(v, ASN1_OCTET_STRING_it());
        } else {
            EXPECT_EQ(nullptr, v);
            EXPECT_EQ(ASN1_R_NESTED_ASN1_STRING, reason_of_oldest());
        }
    }
}

// INTEGER content: minimal two's complement both ways.
TEST_F(Asn1Codec, IntegerMinimalityAndSign) {
    struct Case {
        // Only the content octets; the test adds the header. An extra leading octet is allowed
        // just where the sign needs it: "0080" is 128 because "80" alone is -128, whereas "007F"
        // and "FF80" say the same as "7F" and "80" and are refused as padding. Empty content is a
        // separate error.
        const char *content;
        int64_t value;
        // 0 means that the content decodes. The value column is not looked at in the other rows.
        int reason;
    };
    // clang-format off
    const Case kCases[] = {
        {"00", 0, 0}, {"7F", 127, 0}, {"0080", 128, 0}, {"80", -128, 0}, {"FF", -1, 0}, {"FF7F", -129, 0},
        {"FF00", -256, 0}, {"8000000000000000", INT64_MIN, 0}, {"7FFFFFFFFFFFFFFF", INT64_MAX, 0},
        {"007F", 0, ASN1_R_ILLEGAL_PADDING}, {"FF80", 0, ASN1_R_ILLEGAL_PADDING}, {"", 0, ASN1_R_ILLEGAL_ZERO_CONTENT},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.content);
        // Two hex digits make one byte, so half the string length is the content length. It is
        // stored in one short-form octet, which limits a row to 127 content bytes.
        std::vector<unsigned char> der{0x02, static_cast<unsigned char>(std::strlen(c.content) / 2)};
        const std::vector<unsigned char> content = unhex(c.content);
        der.insert(der.end(), content.begin(), content.end());
        const unsigned char *p = der.data();
        ERR_clear_all();
        ASN1_INTEGER *a = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size()));
        if (c.reason != 0) {
            EXPECT_EQ(nullptr, a);
            EXPECT_EQ(c.reason, reason_of_oldest());
            continue;
        }
        ASSERT_NE(nullptr, a);
        int64_t v = 0;
        ASSERT_EQ(1, ASN1_INTEGER_get_int64(&v, a));
        EXPECT_EQ(c.value, v);
        // Set from the number: the same content again.
        ASN1_INTEGER *b = ASN1_INTEGER_new();
        ASSERT_EQ(1, ASN1_INTEGER_set_int64(b, c.value));
        EXPECT_EQ(hex(der.data(), static_cast<int>(der.size())), encode(b, ASN1_INTEGER_it()));
        ASN1_INTEGER_free(a);
        ASN1_INTEGER_free(b);
    }
    // Nine magnitude bytes do not fit 64 bits; 2^63 is too large as signed.
    const std::vector<unsigned char> big = unhex("0209010000000000000000");
    const unsigned char *p = big.data();
    ASN1_INTEGER *a = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(big.size()));
    // Decoding succeeds because an ASN1_INTEGER keeps its content at whatever length it has. The
    // value, 01 followed by eight zero bytes, is 2^64, and only the conversion to int64_t fails.
    ASSERT_NE(nullptr, a);
    int64_t v;
    EXPECT_EQ(0, ASN1_INTEGER_get_int64(&v, a));
    EXPECT_EQ(ASN1_R_TOO_LARGE, reason_of_oldest());
    ASN1_INTEGER_free(a);
}

// The first content octet of a BIT STRING says how many low bits of the last byte are unused. It
// may be 0 to 7, so "08" is refused, and so is empty content, which lacks the octet.
TEST_F(Asn1Codec, BitStringUnusedBits) {
    struct Case {
        const char *content;
        // The bytes as stored, with the unused bits cleared: "03FF" declares three unused bits, so
        // FF is kept as F8.
        const char *data;  // nullptr: refused
        int unused;
    };
    const Case kCases[] = {
        {"00", "", 0},         {"0780", "80", 7},  {"03FF", "F8", 3},
        {"0600C0", "00C0", 6}, {"08", nullptr, 0}, {"", nullptr, 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.content);
        std::vector<unsigned char> der{0x03, static_cast<unsigned char>(std::strlen(c.content) / 2)};
        const std::vector<unsigned char> content = unhex(c.content);
        der.insert(der.end(), content.begin(), content.end());
        const unsigned char *p = der.data();
        ERR_clear_all();
        ASN1_BIT_STRING *bs = d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(der.size()));
        // The refused rows check for a null result but not for a particular reason, so the queue
        // is just emptied before the next row.
        if (c.data == nullptr) {
            EXPECT_EQ(nullptr, bs);
            ERR_clear_all();
            continue;
        }
        ASSERT_NE(nullptr, bs);
        EXPECT_EQ(c.data, hex(bs->data, bs->length));
        size_t len;
        int unused;
        // The unused-bit count is read through the accessor, to show that it survives decoding
        // apart from the data bytes. In the row "0600C0" the data is 00C0 and the count 6.
        ASSERT_EQ(1, ASN1_BIT_STRING_get_length(bs, &len, &unused));
        EXPECT_EQ(c.unused, unused);
        ASN1_BIT_STRING_free(bs);
    }
    // Bits set one by one keep the count of the last byte's trailing zeros.
    ASN1_BIT_STRING *bs = ASN1_BIT_STRING_new();
    // Bit 0 is the top bit of the first byte, so the data is 80 with seven trailing zeros, and the
    // content is 07 80.
    ASSERT_EQ(1, ASN1_BIT_STRING_set_bit(bs, 0, 1));
    EXPECT_EQ("03020780", encode(bs, ASN1_BIT_STRING_it()));
    // Bit 9 lies in the second byte under the mask 0x80 >> 1 = 0x40. The string grows to 80 40,
    // whose last byte has six trailing zeros, so the count goes from 7 to 6.
    ASSERT_EQ(1, ASN1_BIT_STRING_set_bit(bs, 9, 1));
    EXPECT_EQ("0303068040", encode(bs, ASN1_BIT_STRING_it()));
    // Clearing the last set bit of the second byte also drops that byte. Without the trim the
    // encoding would keep a trailing zero byte and differ from the one before bit 9 was set.
    ASSERT_EQ(1, ASN1_BIT_STRING_set_bit(bs, 9, 0));
    EXPECT_EQ("03020780", encode(bs, ASN1_BIT_STRING_it()));
    // Bit 100 lies far beyond the one byte held. Clearing a bit that is not there counts as
    // success.
    EXPECT_EQ(1, ASN1_BIT_STRING_set_bit(bs, 100, 0));
    ASN1_BIT_STRING_free(bs);
}

// The encoder: DER order of SET OF elements, omitted defaults, and errors
// reported as -1 rather than as an empty encoding.
TEST_F(Asn1Codec, EncoderOrdersSetsAndReportsFailures) {
    // The stack is filled in the order INTEGER, BOOLEAN, which is the reverse of the DER order for
    // a set, so sorting is visible in the result.
    ASN1_SEQUENCE_ANY *any = KOVREL_sk_create();
    for (const char *der : {"020105", "0101FF"}) {
        const std::vector<unsigned char> in = unhex(der);
        const unsigned char *p = in.data();
        // The stack takes over each decoded ASN1_TYPE. The elements are released together with the
        // stack further down, not one by one here.
        KOVREL_sk_append(any, d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(in.size())));
    }
    unsigned char *out = nullptr;
    const int n = i2d_ASN1_SET_ANY(any, &out);
    ASSERT_GT(n, 0);
    // DER sorts SET OF elements by their encoded bytes, so 01 01 FF is written ahead of 02 01 05.
    EXPECT_EQ("31060101FF020105", hex(out, n));
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    // The plain SET OF leaves the stack as it was.
    EXPECT_EQ(V_ASN1_INTEGER, static_cast<ASN1_TYPE *>(KOVREL_sk_get(any, 0))->type);
    // A SEQUENCE OF is written in stack order, so this second encoding confirms for both elements
    // that sorting the set did not move them.
    EXPECT_EQ(
        "3006020105"
        "0101FF",
        encode(any, ASN1_SEQUENCE_ANY_it()));
    KOVREL_sk_release_all(any, reinterpret_cast<KOVREL_SK_FREEFUNC>(ASN1_TYPE_free));

    // A mandatory field with nothing to write.
    Record *r = reinterpret_cast<Record *>(ASN1_item_new(&kRecord));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, r->flag);  // DEFAULT TRUE
    // A new record has an empty string in oct, which is written as 04 00. The optional pointers
    // are null and flag equals its default, so nothing else appears.
    EXPECT_EQ("30020400", encode(r, &kRecord));
    // The string is freed before the pointer is cleared, as the record no longer refers to it
    // afterwards. A null pointer is a missing value, unlike the empty string above, and a
    // mandatory field cannot be left out.
    ASN1_OCTET_STRING_free(r->oct);
    r->oct = nullptr;
    ERR_clear_all();
    EXPECT_EQ("-1", encode(r, &kRecord));
    EXPECT_EQ(ASN1_R_ILLEGAL_ZERO_CONTENT, reason_of_oldest());
    RecordFree()(r);
}

// A streamable SEQUENCE { SET OF ANY (kept in DER order), OCTET STRING }.
struct Streamed {
    // The field order matches kStreamedFields. The stack and the string belong to the record and
    // are released through kStreamed.
    KOVREL_SK *set;
    ASN1_OCTET_STRING *oct;
};
// set_order is the difference from the set in Record: there the stack keeps its order after
// encoding, here it is rearranged to match what was written.
constexpr ASN1_TEMPLATE kStreamedFields[] = {
    tpl::set_order(tpl::set_of(KVRL_ASN1_FIELD(Streamed, set, ASN1_ANY))),
    KVRL_ASN1_FIELD(Streamed, oct, ASN1_OCTET_STRING),
};
// The NDEF item type merely permits the indefinite form. ASN1_item_i2d still writes definite
// lengths for this item, and ASN1_item_ndef_i2d has to be called to get the other form.
constexpr ASN1_ITEM kStreamed =
    tpl::sequence(kStreamedFields, sizeof(Streamed), "Streamed", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// The indefinite form only where it is asked for, and a set-order SET OF
// whose stack takes the encoded order once output was written.
TEST_F(Asn1Codec, StreamedSequencesAndOrderedSets) {
    auto *v = reinterpret_cast<Streamed *>(ASN1_item_new(&kStreamed));
    ASSERT_NE(nullptr, v);
    for (const char *der : {"020105", "0101FF"}) {
        const std::vector<unsigned char> in = unhex(der);
        const unsigned char *p = in.data();
        // The stack is used without being created here: the set is not optional, so ASN1_item_new
        // has already made an empty one. In Record the set is optional and would still be null at
        // this point.
        ASSERT_GT(KOVREL_sk_append(v->set, d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(in.size()))), 0);
    }
    ASSERT_EQ(1, ASN1_STRING_set1_data(v->oct, "\xAB", 1));
    // Reads the stack at the time of the call, so the same helper shows the order before and after
    // an encoding.
    auto first_type = [v] { return static_cast<ASN1_TYPE *>(KOVREL_sk_get(v->set, 0))->type; };

    // Measuring alone leaves the stack as it was.
    EXPECT_EQ(13, ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(v), nullptr, &kStreamed));
    EXPECT_EQ(V_ASN1_INTEGER, first_type());
    EXPECT_EQ("300B31060101FF0201050401AB", encode(v, &kStreamed));
    // encode has written output, so the stack now starts with the BOOLEAN. A caller that keeps an
    // index into such a stack must not expect it to name the same element after encoding.
    EXPECT_EQ(V_ASN1_BOOLEAN, first_type());

    unsigned char *out = nullptr;
    const int n = ASN1_item_ndef_i2d(reinterpret_cast<ASN1_VALUE *>(v), &out, &kStreamed);
    ASSERT_GT(n, 0);
    // The outer length is the octet 80 and the content is closed by 00 00. The SET and the string
    // inside keep their definite lengths.
    EXPECT_EQ("308031060101FF0201050401AB0000", hex(out, n));
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), &kStreamed);
}

// A callback that refuses the encoding makes it fail.
struct Guarded {
    ASN1_INTEGER *n;
};
// Returns 0 just for the step before encoding. The other operations get 1, because the same
// callback is asked while a value is created and freed, and a refusal there would stop the test
// before it reaches the encoder.
int refuse_encoding(int op, ASN1_VALUE **, const ASN1_ITEM *, void *) { return op == ASN1_OP_I2D_PRE ? 0 : 1; }
// The fields are set by position and the callback is the fifth. The flags are zero, so the
// callback is the one feature of this record that differs from a plain sequence.
constexpr ASN1_AUX kRefusingAux = {nullptr, 0, 0, 0, refuse_encoding, 0, nullptr};
constexpr ASN1_TEMPLATE kGuardedFields[] = {KVRL_ASN1_FIELD(Guarded, n, ASN1_INTEGER)};
constexpr ASN1_ITEM kGuarded = tpl::sequence(kGuardedFields, sizeof(Guarded), "Guarded", &kRefusingAux);
constexpr ASN1_ITEM kGuardedChoice =
    tpl::choice(kGuardedFields, offsetof(Guarded, n), sizeof(Guarded) + 8, "GuardedChoice", &kRefusingAux);

// ANY DEFINED BY with no row for the selector and no default.
struct Typed {
    // The object identifier in type decides how value is read and written. The two are tied
    // together by the table below, so changing type alone changes which row applies to value.
    ASN1_OBJECT *type;
    ASN1_TYPE *value;
};
constexpr ASN1_ADB_TABLE kTypedRows[] = {
    {NID_rsaEncryption, KVRL_ASN1_FIELD(Typed, value, ASN1_ANY)},
};
// Points the codec at the offset of type inside Typed and at a table of one row. The trailing null
// pointers leave it without a fallback for an identifier that the row does not match.
constexpr ASN1_ADB kTypedAdb = {0, offsetof(Typed, type), nullptr, kTypedRows, 1, nullptr, nullptr};
// A template refers to its item through a function that returns an ASN1_ITEM pointer, so the table
// is passed under that type. The flag ASN1_TFLG_ADB_OID in kTypedFields tells the codec that the
// pointer is really a selection table.
const ASN1_ITEM *typed_adb() { return reinterpret_cast<const ASN1_ITEM *>(&kTypedAdb); }
// The second entry gives 0 as its offset because the real field description, with the offset of
// value, comes from the row that the selector picks.
constexpr ASN1_TEMPLATE kTypedFields[] = {
    KVRL_ASN1_FIELD(Typed, type, ASN1_OBJECT),
    {ASN1_TFLG_ADB_OID, -1, 0, "value", typed_adb},
};
constexpr ASN1_ITEM kTyped = tpl::sequence(kTypedFields, sizeof(Typed), "Typed");

// Three ways for an encoding to fail: a callback that refuses it, in a sequence and in a choice,
// and a selector without a row. The result must be -1, since an empty encoding would look like an
// omitted value.
TEST_F(Asn1Codec, FailedCallbacksAndMissingTypesAreErrors) {
    auto *g = reinterpret_cast<Guarded *>(ASN1_item_new(&kGuarded));
    ASSERT_NE(nullptr, g);
    EXPECT_EQ("-1", encode(g, &kGuarded));
    // A null output pointer only asks for the length. The refusal must show up here too, otherwise
    // a caller could size a buffer for an encoding that cannot be made.
    EXPECT_EQ(-1, ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(g), nullptr, &kGuarded));
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(g), &kGuarded);

    ASN1_VALUE *c = ASN1_item_new(&kGuardedChoice);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(-1, ASN1_item_i2d(c, nullptr, &kGuardedChoice));
    ASN1_item_free(c, &kGuardedChoice);

    // The known row encodes; an unknown selector is an error, not "".
    auto *t = reinterpret_cast<Typed *>(ASN1_item_new(&kTyped));
    ASSERT_NE(nullptr, t);
    t->type = OBJ_nid2obj(NID_rsaEncryption);
    t->value = ASN1_TYPE_new();
    ASN1_TYPE_set(t->value, V_ASN1_NULL, nullptr);
    // The result is the AlgorithmIdentifier that the round-trip table also uses, because a Typed
    // with this selector has the same layout.
    EXPECT_EQ("300D06092A864886F70D0101010500", encode(t, &kTyped));
    // value stays as it was and just the selector changes, so the failure that follows comes from
    // the missing row and not from the content.
    t->type = OBJ_nid2obj(NID_SHA256);
    ERR_clear_all();
    EXPECT_EQ("-1", encode(t, &kTyped));
    EXPECT_EQ(ASN1_R_UNSUPPORTED_ANY_DEFINED_BY_TYPE, reason_of_oldest());
    // Puts the known selector back before the release. The row is also how the codec finds value
    // when it frees the record, so with an unknown selector the value would be left behind.
    t->type = OBJ_nid2obj(NID_rsaEncryption);
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(t), &kTyped);
}

// Strings held inside the record, in a record held inside another.
struct Body {
    // The two strings are members and not pointers, so they have the same lifetime as Body. Code
    // that frees a Body must release their data but not the ASN1_STRING structures.
    ASN1_STRING serial;  // INTEGER
    ASN1_STRING value;   // OCTET STRING
};
// Nests the embedding: serial and value sit inside body, which itself sits inside Holder, so a
// Holder is one block of memory plus the string data and the object.
struct Holder {
    Body body;
    ASN1_OBJECT *type;
};
// embed tells the codec that the field is the structure itself. Without it the first bytes of the
// ASN1_STRING would be taken for a pointer to one.
constexpr ASN1_TEMPLATE kBodyFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(Body, serial, ASN1_INTEGER)),
    tpl::embed(KVRL_ASN1_FIELD(Body, value, ASN1_OCTET_STRING)),
};
constexpr ASN1_ITEM kBody = tpl::sequence(kBodyFields, sizeof(Body), "Body");
// KVRL_ASN1_FIELD is given the type name Body in the Holder table, and the getter carries that
// name. It must therefore be declared ahead of kHolderFields.
const ASN1_ITEM *Body_it() { return &kBody; }
constexpr ASN1_TEMPLATE kHolderFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(Holder, body, Body)),
    KVRL_ASN1_FIELD(Holder, type, ASN1_OBJECT),
};
constexpr ASN1_ITEM kHolder = tpl::sequence(kHolderFields, sizeof(Holder), "Holder");

// Creation has to set up the embedded strings in place, with the type of their templates, and
// decoding has to fill them without replacing them.
TEST_F(Asn1Codec, EmbeddedStringsLiveInTheirRecord) {
    auto *h = reinterpret_cast<Holder *>(ASN1_item_new(&kHolder));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(V_ASN1_INTEGER, h->body.serial.type);
    EXPECT_EQ(V_ASN1_OCTET_STRING, h->body.value.type);
    // The flag marks a string that lives inside another object, so that releasing it frees its
    // data and leaves the structure alone.
    EXPECT_NE(0, h->body.serial.flags & ASN1_STRING_FLAG_EMBED);
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(h), &kHolder);

    // SEQUENCE { SEQUENCE { INTEGER 0x0102, OCTET STRING "ab" }, OID 2.5.4.3 }
    const std::vector<unsigned char> in = unhex("300f300802020102040261620603550403");
    const unsigned char *p = in.data();
    h = reinterpret_cast<Holder *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(in.size()), &kHolder));
    ASSERT_NE(nullptr, h);
    // The content 01 02 is held as two magnitude bytes, most significant first, so index 1 is the
    // low byte.
    EXPECT_EQ(2, h->body.serial.length);
    EXPECT_EQ(0x02, h->body.serial.data[1]);
    EXPECT_EQ("6162", hex(h->body.value.data, h->body.value.length));
    // Both sides go through hex, which makes the lower-case input comparable with the upper-case
    // output.
    EXPECT_EQ(hex(in.data(), static_cast<int>(in.size())), encode(h, &kHolder));
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(h), &kHolder);
}

// Numbers in every kind of place: plain, secure, a list of twenty, an
// explicitly tagged one, the same number in several places.  The DER is
// the same as from the rules, through a fresh buffer and through a
// caller's buffer sized by a measuring call.
struct Numbers {
    // The members are plain pointers and the test lets several of them refer to the same BIGNUM.
    // For that reason a Numbers value is built on the stack and is not released through its item.
    BIGNUM *plain;
    BIGNUM *secret;  // CBIGNUM
    KOVREL_SK *list;
    BIGNUM *tagged;  // [0] EXPLICIT
};
// Two wrappers add bytes of their own. seq_of puts the list in an inner SEQUENCE, and explicit_tag
// puts a complete INTEGER, header included, inside an A0 element.
constexpr ASN1_TEMPLATE kNumbersFields[] = {
    KVRL_ASN1_FIELD(Numbers, plain, BIGNUM),
    KVRL_ASN1_FIELD(Numbers, secret, CBIGNUM),
    tpl::seq_of(KVRL_ASN1_FIELD(Numbers, list, BIGNUM)),
    tpl::explicit_tag(0, KVRL_ASN1_FIELD(Numbers, tagged, BIGNUM)),
};
constexpr ASN1_ITEM kNumbers = tpl::sequence(kNumbersFields, sizeof(Numbers), "Numbers");

// A TLV in DER: the length in short or long form (contents below 64 KiB).
std::string tlv(const std::string &tag, const std::string &content_hex) {
    const size_t n = content_hex.size() / 2;
    // Holds the longest text that the formats can give: two digits of prefix, up to sixteen digits
    // of a 64-bit size_t, and the terminator.
    char len[24];
    // Lengths up to 7F take one octet. 80 becomes "8180" and 100 becomes "820100"; the first octet
    // says how many length octets follow.
    if (n < 0x80) {
        std::snprintf(len, sizeof len, "%02zX", n);
    } else if (n < 0x100) {
        std::snprintf(len, sizeof len, "81%02zX", n);
    } else {
        std::snprintf(len, sizeof len, "82%04zX", n);
    }
    return tag + len + content_hex;
}

TEST_F(Asn1Codec, NumbersKeepTheirDer) {
    // magnitude (hex, as BN_hex2bn takes it) -> INTEGER content
    struct Value {
        // A zero octet is put in front when the top bit of the magnitude is set, so "80" gives
        // "0080" while "7F" stays as it is. The sign is not written: "-5" gives "05".
        const char *bn;
        std::string content;
    };
    // 2 + 254 hex digits are 128 bytes. With the leading zero octet the content is 129 bytes, so
    // this value also exercises the long form of the length.
    const std::string big = "80" + std::string(254, 'A');  // 1024 bits, top bit set
    const Value values[] = {
        {"0", "00"},
        {"7F", "7F"},
        {"80", "0080"},
        {"FF", "00FF"},
        {"100", "0100"},
        {"-5", "05"},
        {"FFFF", "00FFFF"},
        {"123456789", "0123456789"},
        {big.c_str(), "00" + big},
        {"01"
         "00000000",
         "0100000000"},
    };
    // Holds each number once, however many places it is used in. The numbers are freed from this
    // list at the end, which avoids freeing a shared one twice.
    std::vector<BIGNUM *> owned;
    // Makes a BIGNUM from a row and records it in owned, so the returned pointer must not be freed
    // by the user. With secret set it also carries BN_FLG_CONSTTIME, which must not change the
    // DER.
    auto number = [&](const Value &v, bool secret) {
        BIGNUM *bn = nullptr;
        EXPECT_GT(BN_hex2bn(&bn, v.bn), 0) << v.bn;
        if (secret) {
            BN_set_flags(bn, BN_FLG_CONSTTIME);
        }
        owned.push_back(bn);
        return bn;
    };
    // Pairs each value with each value, itself included, in the plain and the secret field. With
    // ten rows that is 100 records.
    for (const Value &first : values) {
        for (const Value &second : values) {
            SCOPED_TRACE(std::string(first.bn) + " / " + second.bn);
            Numbers n{number(first, false), number(second, true), KOVREL_sk_create(), nullptr};
            ASSERT_NE(n.list, nullptr);
            std::string list;
            // Twenty numbers, the first two of them the fields' own again.
            for (int i = 0; i < 20; ++i) {
                // 7 and 10 have no common factor, so ten steps in a row visit all ten values. i =
                // 2 picks row 17 % 10 = 7 and i = 3 picks row 24 % 10 = 4. A row count that is a
                // multiple of 7 would pick the same row each time.
                const Value &v = values[(i * 7 + 3) % std::size(values)];
                // Odd positions hold numbers with the constant-time flag and even ones do not, so
                // one list mixes both kinds under the BIGNUM item.
                BIGNUM *bn = i == 0 ? n.plain : i == 1 ? n.secret : number(v, i % 2 == 1);
                ASSERT_GT(KOVREL_sk_append(n.list, bn), 0);
                list += tlv("02", i == 0 ? first.content : i == 1 ? second.content : v.content);
            }
            // The same object now stands in plain, in the first list place and in tagged. An
            // encoder that kept or changed state in a number while writing it would give a wrong
            // result in one of the later places.
            n.tagged = n.plain;
            // The expected DER is built from the inside out by tlv, independently of the
            // templates, so a wrong length or order in the codec does not repeat itself in the
            // expectation.
            const std::string want = tlv("30", tlv("02", first.content) + tlv("02", second.content) + tlv("30", list) +
                                                   tlv("A0", tlv("02", first.content)));
            EXPECT_EQ(want, encode(&n, &kNumbers));
            const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(&n), nullptr, &kNumbers);
            // The measured length sizes the buffer that the next call writes into, so it has to be
            // exact before that call is made.
            ASSERT_EQ(static_cast<size_t>(len), want.size() / 2);
            std::vector<unsigned char> buf(static_cast<size_t>(len));
            unsigned char *p = buf.data();
            // The encoder moves p to the end of what it wrote, which is why the comparison below
            // starts from buf.data() and not from p.
            EXPECT_EQ(len, ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(&n), &p, &kNumbers));
            EXPECT_EQ(want, hex(buf.data(), len));
            // Frees the stack alone. Its elements are still in owned, and some of them are fields
            // of this record as well.
            KOVREL_sk_release(n.list);
        }
    }
    for (BIGNUM *bn : owned) {
        BN_free(bn);
    }
}

// Follows the parameter of an AlgorithmIdentifier through its states: absent in a new one, an
// explicit NULL, absent again, and copied from another.
TEST_F(Asn1Codec, AlgorithmIdentifiers) {
    X509_ALGOR *a = X509_ALGOR_new();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(NID_UNDEF, OBJ_obj2nid(a->algorithm));
    EXPECT_EQ(nullptr, a->parameter);
    ASSERT_EQ(1, X509_ALGOR_set0(a, OBJ_nid2obj(NID_SHA256), V_ASN1_NULL, nullptr));
    EXPECT_EQ(
        "300D060960864801650304020105"
        "00",
        encode(a, X509_ALGOR_it()));
    // The copy has its own fields, so changing the parameter of b below leaves a as it was.
    X509_ALGOR *b = X509_ALGOR_dup(a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, X509_ALGOR_cmp(a, b));
    // V_ASN1_UNDEF removes the parameter altogether, whereas V_ASN1_NULL writes the element 05 00.
    ASSERT_EQ(1, X509_ALGOR_set0(b, OBJ_nid2obj(NID_SHA256), V_ASN1_UNDEF, nullptr));
    EXPECT_NE(0, X509_ALGOR_cmp(a, b));  // absent and NULL differ
    int ptype = 0;
    // Null is passed for the outputs that are not wanted; the type alone is enough to see that
    // there is no parameter.
    X509_ALGOR_get0(nullptr, &ptype, nullptr, b);
    EXPECT_EQ(V_ASN1_UNDEF, ptype);
    ASSERT_EQ(1, X509_ALGOR_copy(b, a));
    EXPECT_EQ(0, X509_ALGOR_cmp(a, b));
    X509_ALGOR_free(a);
    X509_ALGOR_free(b);
}

// An ANY that has a type but no value has no content: it is left out like
// an absent element, which an OPTIONAL field may be and a mandatory one
// may not.  NULL and BOOLEAN keep their values in the record itself.
TEST_F(Asn1Codec, AnAnyWithoutAValueIsLeftOut) {
    ASN1_TYPE *fresh = ASN1_TYPE_new();
    ASSERT_NE(nullptr, fresh);
    unsigned char *out = nullptr;
    // The result is 0 and not -1: nothing to write is not an error at this level. No buffer is
    // allocated either, so out stays null and there is nothing to release.
    EXPECT_EQ(0, i2d_ASN1_TYPE(fresh, &out));
    EXPECT_EQ(nullptr, out);
    for (const int type : {V_ASN1_OCTET_STRING, V_ASN1_INTEGER, V_ASN1_BIT_STRING, V_ASN1_OBJECT, V_ASN1_SEQUENCE,
                           V_ASN1_UTF8STRING, V_ASN1_OTHER}) {
        SCOPED_TRACE(type);
        // A null value replaces what the ANY held before, so one object can go through all the
        // types in turn.
        ASN1_TYPE_set(fresh, type, nullptr);
        EXPECT_EQ(0, i2d_ASN1_TYPE(fresh, nullptr));
        // The empty text shows a length of zero; encode would give "-1" if the codec had reported
        // an error.
        EXPECT_EQ("", encode(fresh, ASN1_ANY_it()));
    }
    ASN1_TYPE_set(fresh, V_ASN1_NULL, nullptr);
    EXPECT_EQ("0500", encode(fresh, ASN1_ANY_it()));
    // For a BOOLEAN the pointer argument is used just as a truth value, so null stores FALSE and
    // is written as 01 01 00.
    ASN1_TYPE_set(fresh, V_ASN1_BOOLEAN, nullptr);
    EXPECT_EQ("010100", encode(fresh, ASN1_ANY_it()));
    ASN1_TYPE_free(fresh);

    // The optional parameter of an AlgorithmIdentifier.
    X509_ALGOR *a = X509_ALGOR_new();
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(1, X509_ALGOR_set0(a, OBJ_nid2obj(NID_SHA256), V_ASN1_OCTET_STRING, nullptr));
    // The sequence length is 0B and covers the object identifier alone, the same bytes as with no
    // parameter set.
    EXPECT_EQ("300B0609608648016503040201", encode(a, X509_ALGOR_it()));
    const int n = i2d_X509_ALGOR(a, nullptr);
    // 2 header bytes and 11 of content. The measuring pass must leave the parameter out as the
    // writing pass does, or a caller's buffer would have the wrong size.
    EXPECT_EQ(13, n);
    X509_ALGOR_free(a);

    // A mandatory ANY with nothing to write.
    auto *t = reinterpret_cast<Typed *>(ASN1_item_new(&kTyped));
    ASSERT_NE(nullptr, t);
    t->type = OBJ_nid2obj(NID_rsaEncryption);
    t->value = ASN1_TYPE_new();
    ASN1_TYPE_set(t->value, V_ASN1_OCTET_STRING, nullptr);
    ERR_clear_all();
    // The same valueless OCTET STRING that an optional parameter may hold is an error here,
    // because the field picked by the table is mandatory.
    EXPECT_EQ("-1", encode(t, &kTyped));
    EXPECT_EQ(ASN1_R_ILLEGAL_ZERO_CONTENT, reason_of_oldest());
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(t), &kTyped);
}

// X509_PKEY's decoded key data is wiped before its memory goes back.
std::vector<unsigned char> g_released;  // what the hook saw of the key data
// Compared by address in the release hook. It is null except while the key data is being watched,
// so other releases pass through without being recorded.
const void *g_watched = nullptr;
// The three hooks have to be used as a set: memory from malloc and realloc is given back with
// std::free in watching_release.
void *plain_alloc(size_t n, const char *, int) { return std::malloc(n); }
void *plain_resize(void *p, size_t n, const char *, int) { return std::realloc(p, n); }
void watching_release(void *p, const char *, int) {
    if (p != nullptr && p == g_watched) {
        // The bytes are copied before std::free, since they cannot be read afterwards. The count 8
        // has to match the size of the key data allocated in the test.
        g_released.assign(static_cast<unsigned char *>(p), static_cast<unsigned char *>(p) + 8);
    }
    std::free(p);
}

TEST_F(Asn1Codec, KeyContainerWipesKeyData) {
    CRYPTO_mem_alloc_fn a0;
    CRYPTO_mem_resize_fn r0;
    CRYPTO_mem_release_fn f0;
    // The hooks are global to the process, so the ones in force are saved here and put back before
    // the result is checked.
    CRYPTO_mem_get_hooks(&a0, &r0, &f0);
    ASSERT_EQ(1, CRYPTO_mem_set_hooks(plain_alloc, plain_resize, watching_release));
    X509_PKEY *k = X509_PKEY_new();
    ASSERT_NE(nullptr, k);
    k->key_data = static_cast<char *>(KVRL_MALLOC(8));
    // Seven letters and the terminating zero fill the eight bytes exactly.
    std::memcpy(k->key_data, "secret!", 8);
    k->key_data_length = 8;
    // Marks the key data as belonging to the container. That makes X509_PKEY_free responsible for
    // wiping and releasing it.
    k->key_data_owned = 1;
    g_watched = k->key_data;
    X509_PKEY_free(k);
    CRYPTO_mem_set_hooks(a0, r0, f0);
    // Covers two things at once: the data was zero when it reached the hook, and it was released
    // at all. Without a release g_released would still be empty and would not equal eight zero
    // bytes.
    EXPECT_EQ(std::vector<unsigned char>(8, 0), g_released);
    g_watched = nullptr;
}

TEST_F(Asn1Codec, StandardItemsByName) {
    // Compares pointers, so the lookup must return the very item that the getter returns and not
    // an equal copy. The next check shows that names are matched with regard to case.
    EXPECT_EQ(X509_ALGOR_it(), ASN1_ITEM_lookup("X509_ALGOR"));
    EXPECT_EQ(nullptr, ASN1_ITEM_lookup("x509_algor"));
    // The list has 139 entries, so 138 is the last valid index. 139 and the largest size_t value
    // must give null and not read past the end.
    EXPECT_EQ(ZUINT64_it(), ASN1_ITEM_get(138));
    EXPECT_EQ(nullptr, ASN1_ITEM_get(139));
    EXPECT_EQ(nullptr, ASN1_ITEM_get(static_cast<size_t>(-1)));
    // The X.509, extension and parameter items are found by their names.
    const struct {
        const char *name;
        const ASN1_ITEM *item;
    } rows[] = {
        {"AUTHORITY_KEYID", AUTHORITY_KEYID_it()},
        {"BASIC_CONSTRAINTS", BASIC_CONSTRAINTS_it()},
        {"CRL_DIST_POINTS", CRL_DIST_POINTS_it()},
        {"GENERAL_NAMES", GENERAL_NAMES_it()},
        {"GENERAL_NAME", GENERAL_NAME_it()},
        {"IPAddressFamily", IPAddressFamily_it()},
        {"NAME_CONSTRAINTS", NAME_CONSTRAINTS_it()},
        {"NETSCAPE_SPKI", NETSCAPE_SPKI_it()},
        {"POLICYINFO", POLICYINFO_it()},
        {"X509_CRL", X509_CRL_it()},
        {"X509_EXTENSIONS", X509_EXTENSIONS_it()},
        {"X509_NAME", X509_NAME_it()},
        {"X509_REQ", X509_REQ_it()},
        {"X509_REVOKED", X509_REVOKED_it()},
        {"DHparams", DHparams_it()},
        {"PBE2PARAM", PBE2PARAM_it()},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.item, ASN1_ITEM_lookup(r.name)) << r.name;
    }
}

// Every row of the standard list holds its item, in the list's order, and
// each is found by its type name; the message, key-store and status items
// of the other subsystems included.
TEST_F(Asn1Codec, EveryStandardItemIsListedInOrder) {
    // The position in this array is the index that ASN1_ITEM_get expects. An item added in the
    // middle shifts the ones behind it, and the array size, the assertion below and the indexes
    // 138 and 139 in StandardItemsByName must then be changed together.
    static constexpr const char *kNames[] = {
        "ACCESS_DESCRIPTION",
        "ASIdOrRange",
        "ASIdentifierChoice",
        "ASIdentifiers",
        "ASN1_ANY",
        "ASN1_BIT_STRING",
        "ASN1_BMPSTRING",
        "ASN1_BOOLEAN",
        "ASN1_ENUMERATED",
        "ASN1_FBOOLEAN",
        "ASN1_GENERALIZEDTIME",
        "ASN1_GENERALSTRING",
        "ASN1_IA5STRING",
        "ASN1_INTEGER",
        "ASN1_NULL",
        "ASN1_OBJECT",
        "ASN1_OCTET_STRING_NDEF",
        "ASN1_OCTET_STRING",
        "ASN1_PRINTABLESTRING",
        "ASN1_PRINTABLE",
        "ASN1_SEQUENCE_ANY",
        "ASN1_SEQUENCE",
        "ASN1_SET_ANY",
        "ASN1_T61STRING",
        "ASN1_TBOOLEAN",
        "ASN1_TIME",
        "ASN1_UNIVERSALSTRING",
        "ASN1_UTCTIME",
        "ASN1_UTF8STRING",
        "ASN1_VISIBLESTRING",
        "ASRange",
        "AUTHORITY_INFO_ACCESS",
        "AUTHORITY_KEYID",
        "BASIC_CONSTRAINTS",
        "BIGNUM",
        "CBIGNUM",
        "CERTIFICATEPOLICIES",
        "CMS_ContentInfo",
        "CMS_EnvelopedData",
        "CMS_ReceiptRequest",
        "CRL_DIST_POINTS",
        "DHparams",
        "DIRECTORYSTRING",
        "DISPLAYTEXT",
        "DIST_POINT_NAME",
        "DIST_POINT",
        "EDIPARTYNAME",
        "EXTENDED_KEY_USAGE",
        "GENERAL_NAMES",
        "GENERAL_NAME",
        "GENERAL_SUBTREE",
        "IPAddressChoice",
        "IPAddressFamily",
        "IPAddressOrRange",
        "IPAddressRange",
        "ISSUING_DIST_POINT",
        "NAME_CONSTRAINTS",
        "NETSCAPE_CERT_SEQUENCE",
        "NETSCAPE_SPKAC",
        "NETSCAPE_SPKI",
        "NOTICEREF",
        "OCSP_BASICRESP",
        "OCSP_CERTID",
        "OCSP_CERTSTATUS",
        "OCSP_CRLID",
        "OCSP_ONEREQ",
        "OCSP_REQINFO",
        "OCSP_REQUEST",
        "OCSP_RESPBYTES",
        "OCSP_RESPDATA",
        "OCSP_RESPID",
        "OCSP_RESPONSE",
        "OCSP_REVOKEDINFO",
        "OCSP_SERVICELOC",
        "OCSP_SIGNATURE",
        "OCSP_SINGLERESP",
        "OTHERNAME",
        "PBE2PARAM",
        "PBEPARAM",
        "PBKDF2PARAM",
        "PKCS12_AUTHSAFES",
        "PKCS12_BAGS",
        "PKCS12_MAC_DATA",
        "PKCS12_SAFEBAGS",
        "PKCS12_SAFEBAG",
        "PKCS12",
        "PKCS7_ATTR_SIGN",
        "PKCS7_ATTR_VERIFY",
        "PKCS7_DIGEST",
        "PKCS7_ENCRYPT",
        "PKCS7_ENC_CONTENT",
        "PKCS7_ENVELOPE",
        "PKCS7_ISSUER_AND_SERIAL",
        "PKCS7_RECIP_INFO",
        "PKCS7_SIGNED",
        "PKCS7_SIGNER_INFO",
        "PKCS7_SIGN_ENVELOPE",
        "PKCS7",
        "PKCS8_PRIV_KEY_INFO",
        "PKEY_USAGE_PERIOD",
        "POLICYINFO",
        "POLICYQUALINFO",
        "POLICY_CONSTRAINTS",
        "POLICY_MAPPINGS",
        "POLICY_MAPPING",
        "PROXY_CERT_INFO_EXTENSION",
        "PROXY_POLICY",
        "SCRYPT_PARAMS",
        "SXNETID",
        "SXNET",
        "ISSUER_SIGN_TOOL",
        "USERNOTICE",
        "X509_ACERT",
        "X509_ALGORS",
        "X509_ALGOR",
        "X509_ATTRIBUTE",
        "X509_CERT_AUX",
        "X509_CINF",
        "X509_CRL_INFO",
        "X509_CRL",
        "X509_EXTENSIONS",
        "X509_EXTENSION",
        "X509_NAME_ENTRY",
        "X509_NAME",
        "X509_PUBKEY",
        "X509_REQ_INFO",
        "X509_REQ",
        "X509_REVOKED",
        "X509_SIG",
        "X509_VAL",
        "X509",
        "INT32",
        "UINT32",
        "ZINT32",
        "ZUINT32",
        "INT64",
        "UINT64",
        "ZINT64",
        "ZUINT64",
    };
    static_assert(std::size(kNames) == 139);
    for (size_t i = 0; i < std::size(kNames); ++i) {
        const ASN1_ITEM *it = ASN1_ITEM_get(i);
        // Stops the test on a null entry, because the next line reads the item's name through the
        // pointer.
        ASSERT_NE(nullptr, it) << i << " " << kNames[i];
        EXPECT_STREQ(kNames[i], it->sname) << i;
        // Looking the name up must lead back to the same item, which also shows that no earlier
        // entry answers to that name.
        EXPECT_EQ(it, ASN1_ITEM_lookup(kNames[i])) << kNames[i];
    }
    EXPECT_EQ(PKCS12_it(), ASN1_ITEM_lookup("PKCS12"));
    EXPECT_EQ(OCSP_RESPONSE_it(), ASN1_ITEM_lookup("OCSP_RESPONSE"));
    EXPECT_EQ(CMS_ContentInfo_it(), ASN1_ITEM_lookup("CMS_ContentInfo"));
    // The list has "DHparams" but not "DH", so a name has to match in full and not just at its
    // start.
    EXPECT_EQ(nullptr, ASN1_ITEM_lookup("DH"));
}

// Decoding into a value replaces its fields; a failure frees it and nulls
// the caller's slot.
TEST_F(Asn1Codec, DecodingIntoAnExistingValue) {
    Record *r =
        decode_record(unhex("3005"
                            "0403616263"));
    ASSERT_NE(nullptr, r);
    const std::vector<unsigned char> next = unhex(
        "3004"
        "04027879");
    const unsigned char *p = next.data();
    // The decoder returns the pointer it was given, so the record is filled again in place and
    // other pointers to it stay valid after a success.
    ASSERT_EQ(reinterpret_cast<ASN1_VALUE *>(r),
              ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(&r), &p, static_cast<long>(next.size()), &kRecord));
    EXPECT_EQ(
        "3004"
        "04027879",
        encode(r, &kRecord));
    const std::vector<unsigned char> bad = unhex(
        "3004"
        "02027879");
    p = bad.data();
    // The tag 02 stands where the OCTET STRING is required, so the decode fails and takes the
    // existing record with it. The test does not free r afterwards, and a caller that kept a
    // second pointer to the record would be left with a dangling one.
    EXPECT_EQ(nullptr, ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(&r), &p, static_cast<long>(bad.size()), &kRecord));
    EXPECT_EQ(nullptr, r);
    ERR_clear_all();
}

// A digest's AlgorithmIdentifier: its object, and no parameter for SHA-1
// and SHA-2, whose identifiers take none; SHA-1 needs no identifier where
// it is the default; null arguments are refused.
TEST_F(Asn1Codec, AlgorithmIdentifiersOfDigests) {
    // Fetched digests are owned by the test and are freed at the end, after the identifiers made
    // from them.
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    ASSERT_NE(nullptr, sha256);
    ASSERT_NE(nullptr, sha1);
    X509_ALGOR *a = X509_ALGOR_new();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(1, X509_ALGOR_set_md(a, sha256));
    EXPECT_EQ("300B0609608648016503040201", encode(a, X509_ALGOR_it()));
    EXPECT_EQ(1, X509_ALGOR_set_md(a, sha1));  // replaces the old object
    EXPECT_EQ("300706052B0E03021A", encode(a, X509_ALGOR_it()));
    EXPECT_EQ(0, X509_ALGOR_set_md(a, nullptr));
    EXPECT_EQ(0, X509_ALGOR_set_md(nullptr, sha1));
    X509_ALGOR_free(a);

    X509_ALGOR *made = nullptr;
    // Success with made still null is a valid outcome: it means that the default digest needs no
    // identifier. A caller must test the pointer as well as the return value.
    EXPECT_EQ(1, kvrl_x509_algor_new_from_md(&made, sha1));
    EXPECT_EQ(nullptr, made);
    EXPECT_EQ(1, kvrl_x509_algor_new_from_md(&made, sha256));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(NID_SHA256, OBJ_obj2nid(made->algorithm));
    X509_ALGOR_free(made);
    EVP_MD_free(sha256);
    EVP_MD_free(sha1);
}

// A digest over an item hashes its DER: the SHA-256 and SHA-1 of the
// AlgorithmIdentifier { sha256, NULL } (300d06096086480165030402010500), as
// coreutils' sha256sum and sha1sum give them.  Without a digest it fails.
// Signatures wait for key objects: they fail with an error, and nothing
// reports a good signature.
TEST_F(Asn1Codec, ItemDigestsHashTheDerAndSignaturesFailCleanlyForNow) {
    X509_ALGOR *a = X509_ALGOR_new();
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(1, X509_ALGOR_set0(a, OBJ_nid2obj(NID_SHA256), V_ASN1_NULL, nullptr));
    struct Case {
        const char *name;
        const char *digest;
    };
    for (const Case c : {Case{"SHA256", "21053e47babdda2a3bccc60a5152559dfda30b25cef8fe53853bea5bbed67f18"},
                         Case{"SHA1", "701ab8bd67b3f80a57543f46ab3ce129b8352dd8"}}) {
        EVP_MD *fetched = EVP_MD_fetch(nullptr, c.name, nullptr);
        ASSERT_NE(nullptr, fetched) << c.name;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdlen = 0;
        // Hashes the DER of a and not the structure in memory. mdlen is set by the call: 32 bytes
        // for SHA-256 and 20 for SHA-1.
        EXPECT_EQ(1, ASN1_item_digest(X509_ALGOR_it(), fetched, a, md, &mdlen)) << c.name;
        // Comparing vectors checks the length together with the bytes.
        EXPECT_EQ(unhex(c.digest), std::vector<unsigned char>(md, md + mdlen)) << c.name;
        EVP_MD_free(fetched);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    ERR_clear_all();
    EXPECT_EQ(0, ASN1_item_digest(X509_ALGOR_it(), nullptr, a, md, &mdlen));
    EXPECT_NE(0u, ERR_take_oldest_code());
    ASN1_BIT_STRING *sig = ASN1_BIT_STRING_new();
    EXPECT_EQ(0, ASN1_item_sign(X509_ALGOR_it(), a, nullptr, sig, a, nullptr, nullptr));
    EXPECT_NE(0u, ERR_take_oldest_code());
    // A failed signing must leave the signature empty, so that nothing in it can be taken for a
    // result.
    EXPECT_EQ(0, sig->length);
    // -1 reports that the check could not be carried out. It differs from 0, the usual answer for
    // a signature that does not match, and from 1 for a good one.
    EXPECT_EQ(-1, ASN1_item_verify(X509_ALGOR_it(), a, sig, a, nullptr));
    EXPECT_EQ(-1, ASN1_item_verify_ctx(X509_ALGOR_it(), a, sig, a, nullptr));
    // The calls above may have queued several errors. This takes them out one by one until the
    // queue returns 0 and keeps the last, which is the newest and so comes from the verify_ctx
    // call.
    EXPECT_EQ(ASN1_R_CONTEXT_NOT_INITIALISED, [] {
        uint32_t last = 0;
        for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
            last = e;
        }
        return ERR_CODE_REASON(last);
    }());
    ASN1_BIT_STRING_free(sig);
    X509_ALGOR_free(a);
}

// A certificate written by an independent tool (Botan 2's gen_self_signed,
// ECDSA P-256): its DER decodes as a SEQUENCE OF ANY and re-encodes to the
// same bytes; its signature algorithm reads as an AlgorithmIdentifier.
constexpr const char *kPeerCertificate =
    "308201853082012BA003020102021100DF3ADBE0B25C61C44E4A7622C8606829300A06082A8648CE3D04030230173115"
    "30130603550403130C746573742E6578616D706C65301E170D3236313232363233353830315A170D3237313232363233"
    "353830315A3017311530130603550403130C746573742E6578616D706C653059301306072A8648CE3D020106082A8648"
    "CE3D03010703420004282B604FE3EB74EB5726947B8F4C1CCF944A5AB904A9EB334FB05B21F9967607360DACC73D0841"
    "50752D1CD71273D3CAA9171BF49984305BA4A18BDD86149BAEA358305630210603551D0E041A0418E450600C732D411A"
    "F8C48ADCA96ACBF70A10531EC90FC6A7300C0603551D130101FF0402300030230603551D23041C301A8018E450600C73"
    "2D411AF8C48ADCA96ACBF70A10531EC90FC6A7300A06082A8648CE3D0403020348003045022100D1D4E5213CE5481668"
    "C52207CB8D785DDB9151ED9655E19D6C6CF52AF473D02F022026900241573E691B4DC118444D900E8F86D172202D7F1C"
    "22AE0A658885DF34AA";

// Reads a whole certificate without its own template: the outer level as a list of ANY values, and
// then one of them as a typed structure.
TEST_F(Asn1Codec, ReadsAPeersCertificate) {
    const std::vector<unsigned char> der = unhex(kPeerCertificate);
    const unsigned char *p = der.data();
    ASN1_VALUE *cert = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_SEQUENCE_ANY_it());
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(kPeerCertificate, encode(cert, ASN1_SEQUENCE_ANY_it()));
    // The value of a SEQUENCE OF item is the stack itself, with no record around it, which is what
    // makes this cast valid. cert still owns the stack.
    auto *fields = reinterpret_cast<KOVREL_SK *>(cert);
    // A certificate has three parts: the signed body, the signature algorithm and the signature.
    // Index 1 is therefore the algorithm.
    ASSERT_EQ(3, KOVREL_sk_count(fields));
    const auto *alg_any = static_cast<const ASN1_TYPE *>(KOVREL_sk_get(fields, 1));
    ASSERT_EQ(V_ASN1_SEQUENCE, alg_any->type);
    // An ANY keeps a SEQUENCE as its encoded bytes, and this decodes them into a new X509_ALGOR.
    // The result is separate from cert and is freed on its own.
    auto *alg = static_cast<X509_ALGOR *>(ASN1_TYPE_unpack_sequence(X509_ALGOR_it(), alg_any));
    ASSERT_NE(nullptr, alg);
    EXPECT_EQ(NID_ecdsa_with_SHA256, OBJ_obj2nid(alg->algorithm));
    EXPECT_EQ(nullptr, alg->parameter);
    X509_ALGOR_free(alg);
    ASN1_item_free(cert, ASN1_SEQUENCE_ANY_it());
}

// Native-integer items: the bounds of each cell.
TEST_F(Asn1Codec, NativeIntegerBounds) {
    struct Case {
        const ASN1_ITEM *(*item)(void);
        const char *der;
        // Wide enough for the values of the three item types in the table, UINT32_MAX included.
        // Rows that are refused leave it at 0 and it is not compared.
        int64_t value;
        // The refused rows lie just outside a limit or have the wrong sign. "0205FF7FFFFFFF" is
        // -2^31 - 1, one below INT32_MIN. "0209FF0000000000000001" is -(2^64 - 1): its magnitude
        // fits 64 bits, but negating it there would wrap to 1, so it has to be refused by its
        // size.
        int reason;  // 0: decodes
    };
    // clang-format off
    const Case kCases[] = {
        {INT32_it, "020480000000", INT32_MIN, 0},
        {INT32_it, "0205FF7FFFFFFF", 0, ASN1_R_TOO_SMALL},
        {INT32_it, "02050080000000", 0, ASN1_R_TOO_LARGE},
        {UINT32_it, "02050100000000", 0, ASN1_R_TOO_LARGE},
        {UINT32_it, "0201FF", 0, ASN1_R_ILLEGAL_NEGATIVE_VALUE},
        {UINT32_it, "020500FFFFFFFF", UINT32_MAX, 0},
        {INT64_it, "0201FF", -1, 0},
        {INT64_it, "0209008000000000000000", 0, ASN1_R_TOO_LARGE},
        {INT64_it, "02088000000000000000", INT64_MIN, 0},
        // Below -2^63 the magnitude still fits eight bytes; the cell does not.
        {INT64_it, "0209FF7FFFFFFFFFFFFFFF", 0, ASN1_R_TOO_SMALL},
        {INT64_it, "0209FF0000000000000001", 0, ASN1_R_TOO_SMALL},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.der);
        const std::vector<unsigned char> der = unhex(c.der);
        const unsigned char *p = der.data();
        const ASN1_ITEM *it = c.item();
        ERR_clear_all();
        ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), it);
        if (c.reason != 0) {
            EXPECT_EQ(nullptr, v);
            EXPECT_EQ(c.reason, reason_of_oldest());
            continue;
        }
        ASSERT_NE(nullptr, v);
        int64_t got;
        // The cell is as wide as its item's C type, so the number of bytes to copy depends on the
        // item. memcpy reads it without treating an ASN1_VALUE pointer as a pointer to an integer.
        if (it == INT64_it()) {
            std::memcpy(&got, v, sizeof got);
        } else if (it == INT32_it()) {
            int32_t x;
            std::memcpy(&x, v, sizeof x);
            got = x;
        } else {
            // The remaining item in the table is UINT32. Going through uint32_t keeps FFFFFFFF at
            // 4294967295 where int32_t would give -1. A row for another item type needs a branch
            // of its own, or it would be read here as 32 bits.
            uint32_t x;
            std::memcpy(&x, v, sizeof x);
            got = x;
        }
        EXPECT_EQ(c.value, got);
        EXPECT_EQ(c.der, encode(v, it));
        ASN1_item_free(v, it);
    }
}

}  // namespace
