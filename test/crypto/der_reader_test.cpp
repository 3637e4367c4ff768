// The DER reader: identifier and length octets in strict and lenient
// mode, INTEGERs in their shortest form, optional elements.
#include "test/support/json.h"

#include "internal/der_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kvrl::der::Lengths;
using kvrl_test::from_hex;
using kvrl_test::to_hex;

std::string hex_of(const kvrl::PacketReader &r) { return to_hex(r.data(), r.remaining()); }

// One OCTET STRING header per row, read in both modes.  The contents
// column is what a successful read gives (empty text: the read fails).
TEST(DerReader, LengthsInStrictAndLenientMode) {
    const std::string long128(256, 'a');  // 128 content bytes of 0xaa
    struct Case {
        const char *name;
        std::string hex;
        bool strict_ok;
        bool lenient_ok;
        size_t content_len;
    };
    const Case cases[] = {
        {"short form", "0403aabbcc", true, true, 3},
        {"empty contents", "0400", true, true, 0},
        {"one length octet at its shortest", "048180" + long128, true, true, 128},
        {"long form where the short would do", "048103aabbcc", false, true, 3},
        {"two length octets for a short length", "04820003aabbcc", false, true, 3},
        {"leading zero length octet", "04820080" + long128, false, true, 128},
        {"fifteen length octets, all but one zero", "048f" + std::string(28, '0') + "03aabbcc", false, true, 3},
        {"indefinite length", "0480aabb0000", false, false, 0},
        {"reserved length octet", "04ffaabb", false, false, 0},
        {"length past the end", "0405aabbcc", false, false, 0},
        {"length octets cut short", "0482ff", false, false, 0},
        // 2^32 in five octets: past the end on a 64-bit host, beyond
        // size_t on a 32-bit one; either way no read.
        {"length beyond 32 bits", "04850100000000aabb", false, false, 0},
        {"four length octets of all ones", "0484ffffffffaabb", false, false, 0},
        {"nine length octets", "0489010000000000000000aa", false, false, 0},
        {"other tag", "0503aabbcc", false, false, 0},
        {"header cut short", "04", false, false, 0},
        {"nothing", "", false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> in = from_hex(c.hex);
        for (Lengths mode : {Lengths::strict, Lengths::lenient}) {
            const bool want = mode == Lengths::strict ? c.strict_ok : c.lenient_ok;
            SCOPED_TRACE(mode == Lengths::strict ? "strict" : "lenient");
            kvrl::der::Reader r(in, mode);
            kvrl::PacketReader content;
            ASSERT_EQ(want, r.expect(kvrl::der::kOctetString, content));
            if (!want) {
                EXPECT_EQ(in.size(), r.remaining());  // nothing read
                continue;
            }
            EXPECT_EQ(c.content_len, content.remaining());
            EXPECT_EQ(in.data() + in.size(), content.data() + content.remaining());
            EXPECT_TRUE(r.empty());
            // Every strict prefix of an element that reads fails to.
            for (size_t cut = 0; cut < in.size(); ++cut) {
                kvrl::der::Reader shorter(std::span<const uint8_t>(in.data(), cut), mode);
                EXPECT_FALSE(shorter.expect(kvrl::der::kOctetString, content)) << cut;
                EXPECT_EQ(cut, shorter.remaining());
            }
        }
    }
}

// INTEGERs: not empty, no redundant leading 00 or FF octet (X.690 8.3.2),
// not negative; positive also refuses zero.
TEST(DerReader, MinimalIntegers) {
    struct Case {
        const char *hex;
        const char *content;  // null: refused as unsigned
        bool positive;
    };
    const Case cases[] = {
        {"020100", "00", false},         // zero
        {"020101", "01", true},          // one
        {"02017f", "7f", true},          // the largest one-octet value
        {"02020080", "0080", true},      // the sign octet a top bit needs
        {"0203010000", "010000", true},  // zero octets after the first
        {"020180", nullptr, false},      // negative
        {"0202ff80", nullptr, false},    // negative, and a redundant FF
        {"0202007f", nullptr, false},    // redundant leading zero
        {"02020000", nullptr, false},    // zero with a redundant octet
        {"0200", nullptr, false},        // no contents
        {"02810101", nullptr, false},    // non-minimal length
        {"030100", nullptr, false},      // not an INTEGER
        {"020201", nullptr, false},      // cut short
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        const std::vector<uint8_t> in = from_hex(c.hex);
        kvrl::der::Reader r(in);
        std::span<const uint8_t> content;
        ASSERT_EQ(c.content != nullptr, r.unsigned_integer(content));
        if (c.content == nullptr) {
            EXPECT_EQ(in.size(), r.remaining());
        } else {
            EXPECT_EQ(c.content, to_hex(content.data(), content.size()));
            EXPECT_TRUE(r.empty());
        }
        kvrl::der::Reader p(in);
        ASSERT_EQ(c.positive, p.positive_integer(content));
        EXPECT_EQ(c.positive ? 0 : in.size(), p.remaining());
    }
}

// A structure read the way the in-place decoders read one: nested
// sub-readers, an OPTIONAL element present and absent, the peeks, the
// whole element, and the caller's end-empty check catching a trailing
// element.
TEST(DerReader, NestedStructureWithOptionalElements) {
    // SEQUENCE { INTEGER 1, OCTET STRING aabb, [1] { BIT STRING 00 04 05 06 } }
    kvrl::der::Reader seq;
    const std::vector<uint8_t> good = from_hex(
        "300f020101"
        "0402aabb"
        "a106030400040506");
    kvrl::der::Reader r(good);
    uint8_t tag = 0;
    ASSERT_TRUE(r.peek_tag(tag));
    EXPECT_EQ(kvrl::der::kSequence, tag);
    ASSERT_TRUE(r.expect(kvrl::der::kSequence, seq));
    EXPECT_TRUE(r.empty());
    std::span<const uint8_t> version;
    ASSERT_TRUE(seq.positive_integer(version));
    kvrl::PacketReader octets, params, pub;
    bool present = true;
    ASSERT_TRUE(seq.optional(kvrl::der::context(0), params, present));
    EXPECT_FALSE(present);
    ASSERT_TRUE(seq.expect(kvrl::der::kOctetString, octets));
    EXPECT_EQ("aabb", hex_of(octets));
    EXPECT_TRUE(seq.next_is(kvrl::der::context(1)));
    ASSERT_TRUE(seq.optional(kvrl::der::context(1), pub, present));
    EXPECT_TRUE(present);
    EXPECT_TRUE(seq.empty());
    kvrl::der::Reader inner(pub);
    std::span<const uint8_t> whole;
    ASSERT_TRUE(inner.element(kvrl::der::kBitString, whole));
    EXPECT_EQ("030400040506", to_hex(whole.data(), whole.size()));
    EXPECT_TRUE(inner.empty());
    // Nothing left: an OPTIONAL element is absent, a required one fails.
    ASSERT_TRUE(seq.optional(kvrl::der::context(2), params, present));
    EXPECT_FALSE(present);
    EXPECT_FALSE(seq.peek_tag(tag));
    EXPECT_FALSE(seq.expect(kvrl::der::kNull, params));

    // An element after the SEQUENCE's last expected one: the reader does
    // not end empty, which the caller checks.
    const std::vector<uint8_t> extra = from_hex("30050201010500");
    kvrl::der::Reader e(extra), eseq;
    ASSERT_TRUE(e.expect(kvrl::der::kSequence, eseq));
    ASSERT_TRUE(eseq.positive_integer(version));
    EXPECT_FALSE(eseq.empty());
    // A present OPTIONAL element with a bad length is an error, not absence.
    const std::vector<uint8_t> bad = from_hex("a005020101");
    kvrl::der::Reader b(bad);
    EXPECT_FALSE(b.optional(kvrl::der::context(0), params, present));
    EXPECT_TRUE(present);
    EXPECT_EQ(bad.size(), b.remaining());
    // The indefinite form is seen by a peek, never followed.
    const std::vector<uint8_t> indef = from_hex("30800201010000");
    kvrl::der::Reader ind(indef, Lengths::lenient);
    EXPECT_TRUE(ind.next_is_indefinite(kvrl::der::kSequence));
    EXPECT_FALSE(ind.expect(kvrl::der::kSequence, seq));
    EXPECT_FALSE(kvrl::der::Reader(good).next_is_indefinite(kvrl::der::kSequence));
}

}  // namespace
