// String-type masks from lists of type names, and the bit lists of the
// generation language.
#include "test/support/opener.h"

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <string>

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

// Bit numbers of a BITLIST are ints: the largest one reaches the setting of
// the bit (here an allocator that refuses large blocks makes the growth
// fail), and one beyond an int is refused as a number, never cut to its low
// bits.
void *small_alloc(size_t n, const char *, int) { return n > (1u << 20) ? nullptr : std::malloc(n); }
void *small_resize(void *p, size_t n, const char *, int) { return n > (1u << 20) ? nullptr : std::realloc(p, n); }
void plain_release(void *p, const char *, int) { std::free(p); }

std::string taken_errors() {
    std::string out;
    while (const uint32_t code = ERR_take_oldest_code()) {
        out += (out.empty() ? "" : " | ") + std::to_string(ERR_CODE_LIB(code)) + "/" +
               std::to_string(ERR_CODE_REASON(code) & 0xFFF);
    }
    return out;
}

TEST(Asn1GenBits, BitNumbersBeyondAnIntAreRefusedNotCut) {
    kvrl_test::Opener opener(false);
    opener.run([] {
        ASSERT_TRUE(CRYPTO_mem_set_hooks(small_alloc, small_resize, plain_release));
        ERR_place_mark();
        ERR_clear_all();
        struct Case {
            const char *bits;
            const char *errors;
        };
        const Case cases[] = {
            {"2147483647", "15/256 | 13/13 | 13/188"},  // the bit's byte is asked for
            {"2147483640", "15/256 | 13/13 | 13/188"},
            {"2147483648", "13/187 | 13/188"},
            {"4294967297", "13/187 | 13/188"},  // its low 32 bits name bit 1
            {"1,18446744073709551617", "13/187 | 13/188"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.bits);
            const std::string text = std::string("FORMAT:BITLIST,BITSTR:") + c.bits;
            ASN1_TYPE *t = ASN1_generate_nconf(text.c_str(), nullptr);
            EXPECT_EQ(t, nullptr);
            ASN1_TYPE_free(t);
            EXPECT_EQ(c.errors, taken_errors());
        }
        // Small numbers are set as usual under the same allocator.
        ASN1_TYPE *t = ASN1_generate_nconf("FORMAT:BITLIST,BITSTR:1,5", nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(V_ASN1_BIT_STRING, ASN1_TYPE_get(t));
        EXPECT_EQ(1, ASN1_BIT_STRING_get_bit(t->value.bit_string, 5));
        EXPECT_EQ(0, ASN1_BIT_STRING_get_bit(t->value.bit_string, 2147483647));
        ASN1_TYPE_free(t);
    });
}

}  // namespace
