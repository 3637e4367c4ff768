// Every universal type, 1 to 30, as an ANY value: decoded, kept as the
// right kind of value, encoded back to the same bytes, and printed by the
// item printer.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>

#include <string>
#include <vector>

namespace {

using asn1_test::unhex;

using Asn1Universal = kvrl_test::OpenerTest;

TEST_F(Asn1Universal, EveryTagThroughAny) {
    struct Case {
        const char *der;
        int type;           // of the ANY value
        const char *print;  // what the printer writes after "ASN1_ANY: "
    };
    // clang-format off
    const Case kCases[] = {
        {"0101FF", V_ASN1_BOOLEAN, "BOOLEAN:TRUE\n"},
        {"020105", V_ASN1_INTEGER, "INTEGER:5\n"},
        {"0201FB", V_ASN1_INTEGER, "INTEGER:-5\n"},
        {"03020780", V_ASN1_BIT_STRING, nullptr},
        {"0401AA", V_ASN1_OCTET_STRING, nullptr},
        {"0500", V_ASN1_NULL, "NULL\n"},
        {"0603550403", V_ASN1_OBJECT, "OBJECT:commonName (2.5.4.3)\n"},
        {"070141", V_ASN1_OBJECT_DESCRIPTOR, "OBJECT DESCRIPTOR:A\n"},
        {"280A0603550403A003020105", V_ASN1_OTHER, nullptr},        // EXTERNAL, constructed
        {"090380FB05", V_ASN1_REAL, "REAL:\\80\\FB\\05\n"},
        {"0A0107", V_ASN1_ENUMERATED, "ENUMERATED:7\n"},
        {"2B00", V_ASN1_OTHER, nullptr},                            // EMBEDDED PDV, constructed
        {"0C02C3A9", V_ASN1_UTF8STRING, "UTF8STRING:\\E9\n"},
        {"0D028101", 13, "<ASN1 13>:\\81\\01\n"},                    // RELATIVE-OID
        {"0E0131", 14, "<ASN1 14>:1\n"},
        {"0F0131", 15, "<ASN1 15>:1\n"},
        {"3003020105", V_ASN1_SEQUENCE, nullptr},
        {"3103020105", V_ASN1_SET, nullptr},
        {"12023020", V_ASN1_NUMERICSTRING, "NUMERICSTRING:0 \n"},
        {"12023031", V_ASN1_NUMERICSTRING, "NUMERICSTRING:01\n"},
        {"13024142", V_ASN1_PRINTABLESTRING, "PRINTABLESTRING:AB\n"},
        {"1401E9", V_ASN1_T61STRING, "T61STRING:\\E9\n"},
        {"150141", V_ASN1_VIDEOTEXSTRING, "VIDEOTEXSTRING:A\n"},
        {"16026140", V_ASN1_IA5STRING, "IA5STRING:a@\n"},
        {"170D3234303130313132303030305A", V_ASN1_UTCTIME, "UTCTIME:Jan  1 12:00:00 2024 GMT\n"},
        {"180F32303234303130313132303030305A", V_ASN1_GENERALIZEDTIME, "GENERALIZEDTIME:Jan  1 12:00:00 2024 GMT\n"},
        {"190141", V_ASN1_GRAPHICSTRING, "GRAPHICSTRING:A\n"},
        {"1A0141", V_ASN1_VISIBLESTRING, "VISIBLESTRING:A\n"},
        {"1B0141", V_ASN1_GENERALSTRING, "GENERALSTRING:A\n"},
        {"1C0400000041", V_ASN1_UNIVERSALSTRING, "UNIVERSALSTRING:A\n"},
        {"3D00", V_ASN1_OTHER, nullptr},                            // CHARACTER STRING, constructed
        {"1E0220AC", V_ASN1_BMPSTRING, "BMPSTRING:\\U20AC\n"},
    };
    // clang-format on
    ASN1_PCTX *ctx = ASN1_PCTX_new();
    ASN1_PCTX_set_str_flags(ctx, ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_MSB);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.der);
        const std::vector<unsigned char> der = unhex(c.der);
        const unsigned char *p = der.data();
        ASN1_TYPE *v = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, v);
        EXPECT_EQ(der.data() + der.size(), p);
        EXPECT_EQ(c.type, v->type);
        unsigned char *out = nullptr;
        const int n = i2d_ASN1_TYPE(v, &out);
        ASSERT_EQ(static_cast<int>(der.size()), n);
        EXPECT_EQ(der, std::vector<unsigned char>(out, out + n));
        KOVREL_free(out);

        BIO *b = BIO_new(BIO_s_mem());
        EXPECT_EQ(1, ASN1_item_print(b, reinterpret_cast<ASN1_VALUE *>(v), 0, ASN1_ANY_it(), ctx));
        char buf[512] = {};
        const int got = BIO_read(b, buf, sizeof buf - 1);
        BIO_free(b);
        const std::string text(buf, got > 0 ? static_cast<size_t>(got) : 0);
        EXPECT_EQ(0u, text.find("ASN1_ANY: ")) << text;
        if (c.print != nullptr) {
            EXPECT_EQ(std::string("ASN1_ANY: ") + c.print, text);
        }
        ASN1_TYPE_free(v);
    }
    ASN1_PCTX_free(ctx);
}

// A BIT STRING whose unused bits are not all zero, or an empty one with a
// nonzero count, is BER only: the decoder keeps it and writes the DER form
// back.
TEST_F(Asn1Universal, BitStringUnusedBitsAreCleared) {
    struct Case {
        const char *der, *reencoded;
    } kCases[] = {
        {"030100", "030100"},
        {"03020780", "03020780"},
        {"030101", "030100"},      // empty, yet one bit unused
        {"03020781", "03020780"},  // the unused bit set
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.der);
        const std::vector<unsigned char> der = unhex(c.der);
        const unsigned char *p = der.data();
        ASN1_TYPE *v = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, v);
        unsigned char *out = nullptr;
        const int n = i2d_ASN1_TYPE(v, &out);
        ASSERT_GT(n, 0);
        EXPECT_EQ(unhex(c.reencoded), std::vector<unsigned char>(out, out + n));
        KOVREL_free(out);
        ASN1_TYPE_free(v);
    }
}

}  // namespace
