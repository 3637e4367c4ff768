// String-type masks from lists of type names.
#include "test/support/opener.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>

namespace {

using Asn1Gen = kvrl_test::OpenerTest;

TEST_F(Asn1Gen, MasksFromTypeNames) {
    struct Case {
        const char *text;
        unsigned long mask;  // 0: refused
    };
    const Case cases[] = {
        {"PRINTABLE|IA5", B_ASN1_PRINTABLESTRING | B_ASN1_IA5STRING},
        {"DIR", B_ASN1_DIRECTORYSTRING},
        {"SEQ", B_ASN1_SEQUENCE},
        {" utf8String | bmp ", B_ASN1_UTF8STRING | B_ASN1_BMPSTRING},
        {"T61|TELETEXSTRING|NUMERIC|VISIBLE|UNIV|GENSTR|OCT|BITSTR|UTC|GENTIME",
         B_ASN1_T61STRING | B_ASN1_NUMERICSTRING | B_ASN1_VISIBLESTRING | B_ASN1_UNIVERSALSTRING |
             B_ASN1_GENERALSTRING | B_ASN1_OCTET_STRING | B_ASN1_BIT_STRING | B_ASN1_UTCTIME | B_ASN1_GENERALIZEDTIME},
        {"IMP", 0},             // a modifier
        {"BOOL", 0},            // a type that is no string
        {"dir", 0},             // "DIR" is written in capitals
        {"PRINTABLE||IA5", 0},  // an empty name
        {"PRINTABLESTRINGS", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned long mask = 0xDEAD;
        EXPECT_EQ(ASN1_str2mask(c.text, &mask), c.mask != 0 ? 1 : 0);
        if (c.mask != 0) {
            EXPECT_EQ(mask, c.mask);
        }
    }
    // The names before a bad one are in the mask.
    unsigned long mask = 0;
    EXPECT_EQ(ASN1_str2mask("IA5|BOOL|BMP", &mask), 0);
    EXPECT_EQ(mask, static_cast<unsigned long>(B_ASN1_IA5STRING));
    ERR_clear_all();
}

}  // namespace
