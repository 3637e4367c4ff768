// Times at the edges of the forms RFC 5280 (4.1.2.5) prescribes: the
// UTCTime century pivot, field ranges, the calendar's ends, and the strict
// certificate form that ASN1_TIME_set_string_X509 accepts.  The seconds
// since 1970 come from Python's datetime.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>

#include <cstring>
#include <string>

namespace {

using Asn1TimeRfc5280 = kvrl_test::OpenerTest;

TEST_F(Asn1TimeRfc5280, FieldRangesAndCenturies) {
    struct Case {
        int type;
        const char *text;
        int64_t posix;  // or kRefused
    };
    constexpr int64_t kRefused = asn1_test::kRefused;
    constexpr int kUtc = V_ASN1_UTCTIME;
    constexpr int kGen = V_ASN1_GENERALIZEDTIME;
    // clang-format off
    const Case kCases[] = {
        // YY of 50 or more is 19YY, below 50 is 20YY.
        {kUtc, "000101000000Z", 946684800},
        {kUtc, "991231235959Z", 946684799},
        {kUtc, "491231235959Z", 2524607999},
        {kUtc, "500101000000Z", -631152000},
        {kUtc, "241231235959Z", 1735689599},
        // Field ranges.
        {kUtc, "241301000000Z", kRefused},
        {kUtc, "240001000000Z", kRefused},
        {kUtc, "240100000000Z", kRefused},
        {kUtc, "240132000000Z", kRefused},
        {kUtc, "240431000000Z", kRefused},  // April has 30 days
        {kUtc, "240101240000Z", kRefused},
        {kUtc, "240101126000Z", kRefused},
        {kUtc, "2401011200a0Z", kRefused},
        {kUtc, "24010112000-Z", kRefused},
        {kUtc, "240101120000Z0", kRefused},  // text after the zone
        {kUtc, "240101120000z", kRefused},
        {kUtc, "", kRefused},
        // GeneralizedTime: the whole calendar, leap days by the Gregorian rules.
        {kGen, "00010101000000Z", -62135596800},
        {kGen, "99991231235959Z", 253402300799},
        {kGen, "00000101000000Z", -62167219200LL},  // year 0, a leap year, counts back from 0001
        {kGen, "21000229120000Z", kRefused},
        {kGen, "21000228120000Z", 4107499200},
        {kGen, "24000229000000Z", 13574563200},
        {kGen, "2024010112000Z", kRefused},  // 14 characters
    };
    // clang-format on
    for (const Case &c : kCases) {
        asn1_test::expect_time(c.type, c.text, c.posix);
    }
}

// The certificate form: 13 characters as UTCTime or 15 as GeneralizedTime,
// ending in Z, no fraction and no offset; 1950 to 2049 stored as UTCTime.
TEST_F(Asn1TimeRfc5280, CertificateForm) {
    struct Case {
        const char *text;
        int type;  // 0: refused
        const char *stored;
    };
    // clang-format off
    const Case kCases[] = {
        {"240101120000Z", V_ASN1_UTCTIME, "240101120000Z"},
        {"20240101120000Z", V_ASN1_UTCTIME, "240101120000Z"},
        {"19500101000000Z", V_ASN1_UTCTIME, "500101000000Z"},
        {"19491231235959Z", V_ASN1_GENERALIZEDTIME, "19491231235959Z"},
        {"20491231235959Z", V_ASN1_UTCTIME, "491231235959Z"},
        {"20500101000000Z", V_ASN1_GENERALIZEDTIME, "20500101000000Z"},
        {"99991231235959Z", V_ASN1_GENERALIZEDTIME, "99991231235959Z"},
        {"20240101120000.5Z", 0, ""},
        {"240101120000+0000", 0, ""},
        {"20240101120000+0000", 0, ""},
        {"2401011200Z", 0, ""},
        {"20240101120000", 0, ""},
        {"20241301120000Z", 0, ""},
        {"20240101120000z", 0, ""},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.text);
        ASN1_TIME *t = ASN1_TIME_new();
        ASSERT_NE(nullptr, t);
        ASSERT_EQ(1, ASN1_TIME_set_string(t, "20240606060606Z"));
        const int ok = ASN1_TIME_set_string_X509(t, c.text);
        EXPECT_EQ(c.type != 0, ok == 1);
        EXPECT_EQ(c.type != 0 ? 1 : 0, ASN1_TIME_set_string_X509(nullptr, c.text));  // checks only
        if (c.type != 0) {
            EXPECT_EQ(c.type, t->type);
            EXPECT_EQ(c.stored, std::string(reinterpret_cast<char *>(t->data), static_cast<size_t>(t->length)));
        } else {
            // A refused text leaves the value as it was.
            EXPECT_EQ("20240606060606Z",
                      std::string(reinterpret_cast<char *>(t->data), static_cast<size_t>(t->length)));
        }
        ASN1_TIME_free(t);
        ERR_clear_all();
    }
}

}  // namespace
