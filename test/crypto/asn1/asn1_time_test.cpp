// Time values: the RFC 5280 forms of UTCTime and GeneralizedTime, the
// calendar conversions, printing, and the writer's care for the caller's
// value.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"

#include "internal/asn1_item.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

using asn1_test::text_time;

using Asn1Time = kvrl_test::OpenerTest;

// Prints through a memory BIO and folds the result into one string, so that a single comparison
// checks both text and outcome: a leading "!" marks a return of 0. BIO_read can give zero or less
// when nothing was written, hence the clamp before the size conversion. Text past 127 bytes would
// be cut.
std::string printed(const ASN1_TIME *t, unsigned long flags) {
    BIO *b = BIO_new(BIO_s_mem());
    const int ok = ASN1_TIME_print_ex(b, t, flags);
    char buf[128] = {};
    const int n = BIO_read(b, buf, sizeof buf - 1);
    BIO_free(b);
    return (ok ? "" : "!") + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// An offset is taken off the written time to reach UTC: +0100 on midnight gives 946684800 - 3600 =
// 946681200, and -0130 adds 5400 to 1704110400. A fraction is accepted but does not count in the
// seconds. The last case has a valid text under a type that is no time, so the type alone refuses
// it.
TEST_F(Asn1Time, ParsesTheRfc5280FormsAndRefusesTheRest) {
    struct Case {
        int type;
        const char *text;
        // The mark is the value of asn1_test::kRefused, so the valid time one second before 1970
        // cannot be listed here; -2 is taken in the same way by kNoSeconds.
        int64_t posix;  // -1: refused
    };
    // clang-format off
    const Case kCases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
        {V_ASN1_UTCTIME, "500101000000Z", -631152000},
        {V_ASN1_UTCTIME, "000101000000+0100", 946681200},   // 23:00 on 31 December 1999 UTC
        {V_ASN1_UTCTIME, "0001010000+0100", 946681200},     // seconds left out before an offset
        {V_ASN1_UTCTIME, "0001010000Z", -1},                // too short
        {V_ASN1_UTCTIME, "000101000060Z", -1},              // second 60
        {V_ASN1_UTCTIME, "000101000000", -1},               // no zone
        {V_ASN1_GENERALIZEDTIME, "20240229120000Z", 1709208000},
        {V_ASN1_GENERALIZEDTIME, "20230229120000Z", -1},
        {V_ASN1_GENERALIZEDTIME, "19000229120000Z", -1},
        {V_ASN1_GENERALIZEDTIME, "20000229120000Z", 951825600},
        {V_ASN1_GENERALIZEDTIME, "20240101120000.5Z", 1704110400},
        {V_ASN1_GENERALIZEDTIME, "20240101120000.Z", -1},
        {V_ASN1_GENERALIZEDTIME, "20240101120000.5", -1},
        {V_ASN1_GENERALIZEDTIME, "20240101120000+1300", -1},
        {V_ASN1_GENERALIZEDTIME, "20240101120000+0130Z", -1},
        {V_ASN1_GENERALIZEDTIME, "20240101120000-0130", 1704115800},
        {V_ASN1_OCTET_STRING, "20240101120000Z", -1},
    };
    // clang-format on
    for (const Case &c : kCases) {
        asn1_test::expect_time(c.type, c.text, c.posix);
    }
}

TEST_F(Asn1Time, CalendarRange) {
    struct tm tm {};
    // tm_year counts from 1900 and tm_mon from 0, but tm_mday from 1, so a zeroed tm needs the day
    // set to be a real date.
    tm.tm_year = 70;
    tm.tm_mday = 1;
    int64_t p = -1;
    ASSERT_EQ(1, KOVREL_tm_to_posix(&tm, &p));
    EXPECT_EQ(0, p);
    tm.tm_year = 1 - 1900;
    ASSERT_EQ(1, KOVREL_tm_to_posix(&tm, &p));
    EXPECT_EQ(-62135596800LL, p);
    // The last second of the year 9999. One second more, or one second before 0001-01-01, must be
    // refused.
    ASSERT_EQ(1, KOVREL_posix_to_tm(253402300799LL, &tm));
    EXPECT_EQ(9999 - 1900, tm.tm_year);
    EXPECT_EQ(11, tm.tm_mon);
    EXPECT_EQ(31, tm.tm_mday);
    EXPECT_EQ(59, tm.tm_sec);
    EXPECT_EQ(0, KOVREL_posix_to_tm(253402300800LL, &tm));
    EXPECT_EQ(0, KOVREL_posix_to_tm(-62135596801LL, &tm));

    struct tm from {
    }, to{};
    from.tm_year = to.tm_year = 124;
    from.tm_mday = 2;
    to.tm_mday = 1;
    to.tm_sec = 1;
    // Nonzero starting values show that the call really writes the 0 days.
    int days = 9, secs = 9;
    ASSERT_EQ(1, KOVREL_gmtime_diff(&days, &secs, &from, &to));
    EXPECT_EQ(0, days);
    // From midnight on the 2nd back to 00:00:01 on the 1st is less than a day, so it is 0 days and
    // -86399 seconds, not -1 day and +1 second.
    EXPECT_EQ(-86399, secs);
}

TEST_F(Asn1Time, WritingChoosesTheTypeByYear) {
    // With no value passed in, a new one is made, which this test owns and rewrites until the free
    // at the end.
    ASN1_TIME *t = ASN1_TIME_set(nullptr, 2524607999u);  // 2049-12-31T23:59:59Z
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(V_ASN1_UTCTIME, t->type);
    EXPECT_EQ("491231235959Z", std::string(reinterpret_cast<char *>(t->data), t->length));
    // One second past the last UTCTime moves into 2050, so the same object must change its type as
    // well as its text.
    ASSERT_NE(nullptr, ASN1_TIME_adj(t, 2524607999u, 0, 1));
    EXPECT_EQ(V_ASN1_GENERALIZEDTIME, t->type);
    EXPECT_EQ("20500101000000Z", std::string(reinterpret_cast<char *>(t->data), t->length));

    // These two only point at the literals and must not be freed.
    const ASN1_TIME utc = text_time(V_ASN1_UTCTIME, "240101120000Z");
    const ASN1_TIME gen = text_time(V_ASN1_GENERALIZEDTIME, "20240101120000Z");
    // Same instant, different types and texts: the comparison goes by time.
    EXPECT_EQ(0, ASN1_TIME_compare(&utc, &gen));
    EXPECT_EQ(1, ASN1_TIME_compare(t, &gen));

    EXPECT_EQ(1, ASN1_TIME_set_string_X509(t, "20490101000000Z"));
    EXPECT_EQ(V_ASN1_UTCTIME, t->type);
    EXPECT_EQ("490101000000Z", std::string(reinterpret_cast<char *>(t->data), t->length));
    EXPECT_EQ(1, ASN1_TIME_set_string_X509(t, "20500101000000Z"));
    EXPECT_EQ(V_ASN1_GENERALIZEDTIME, t->type);
    // 13 characters as a UTCTime has, but the last one is not Z.
    EXPECT_EQ(0, ASN1_TIME_set_string_X509(t, "490101000000+"));
    ASN1_TIME_free(t);
}

// A time that parses but lies before the calendar's first day cannot be
// ordered: the comparisons report it as invalid, never as some other time.
TEST_F(Asn1Time, ComparingATimeOfTheYearZero) {
    const ASN1_TIME year0 = text_time(V_ASN1_GENERALIZEDTIME, "00000101000000Z");
    const ASN1_TIME epoch = text_time(V_ASN1_GENERALIZEDTIME, "19700101000000Z");
    ASSERT_EQ(1, ASN1_TIME_check(&year0));
    // The expected results place year 0 before 1970 on whichever side it stands.
    EXPECT_EQ(-1, ASN1_TIME_compare(&year0, &epoch));
    EXPECT_EQ(1, ASN1_TIME_compare(&epoch, &year0));
    EXPECT_EQ(-1, ASN1_TIME_cmp_time_t(&year0, 0));
    int days = 0, secs = 1;
    EXPECT_EQ(1, ASN1_TIME_diff(&days, &secs, &year0, &epoch));
    // 719162 days from 0001-01-01 to 1970 plus the 366 of year 0.
    EXPECT_EQ(719528, days);  // year 0 is a leap year
    EXPECT_EQ(0, secs);
    // The last day of the year 0 has seconds; a day on, the calendar begins.
    struct tm last {};
    last.tm_year = -1900;
    last.tm_mon = 11;
    last.tm_mday = 31;
    int64_t t = 0;
    ASSERT_EQ(1, KOVREL_tm_to_posix(&last, &t));
    EXPECT_EQ(-62135596800LL - 86400, t);
    // The two directions differ in range: a tm in year 0 converts to seconds, but those seconds do
    // not convert back.
    EXPECT_EQ(0, KOVREL_posix_to_tm(t, &last));
    last = {};
    last.tm_year = -1900;
    last.tm_mon = 11;
    last.tm_mday = 31;
    // The starting day may lie in year 0 as long as the result falls inside the calendar.
    ASSERT_EQ(1, KOVREL_gmtime_adj(&last, 1, 0));
    EXPECT_EQ(1 - 1900, last.tm_year);
    EXPECT_EQ(0, last.tm_mon);
    EXPECT_EQ(1, last.tm_mday);
}

// A time the writer cannot express leaves the caller's value untouched.
TEST_F(Asn1Time, FailedWriteLeavesTheValueAlone) {
    ASN1_UTCTIME *t = ASN1_UTCTIME_new();
    ASSERT_EQ(1, ASN1_UTCTIME_set_string(t, "240101120000Z"));
    // Kept to show that the buffer itself stays, which equal text in a new allocation would hide.
    const unsigned char *data = t->data;
    EXPECT_EQ(nullptr, ASN1_UTCTIME_set(t, 4102444800u));  // 2100: no UTCTime
    EXPECT_EQ(data, t->data);
    EXPECT_EQ(13, t->length);
    EXPECT_EQ("240101120000Z", std::string(reinterpret_cast<char *>(t->data), t->length));
    // A month the writer refuses: neither the text nor the type changes.
    struct tm odd {};
    odd.tm_year = 124;
    // The largest int also catches month arithmetic done before the range check, since adding 1 to
    // it overflows. The type asked for differs from the one held, so a type stored too early would
    // show.
    odd.tm_mon = INT_MAX;
    odd.tm_mday = 1;
    EXPECT_EQ(nullptr, kvrl_asn1_time_from_tm(t, &odd, V_ASN1_GENERALIZEDTIME));
    EXPECT_EQ(V_ASN1_UTCTIME, t->type);
    EXPECT_EQ("240101120000Z", std::string(reinterpret_cast<char *>(t->data), t->length));
    ASN1_UTCTIME_free(t);
}

TEST_F(Asn1Time, Printing) {
    const ASN1_TIME frac = text_time(V_ASN1_GENERALIZEDTIME, "20240101120000.5Z");
    // Printing keeps the fraction that the conversion to seconds drops.
    EXPECT_EQ("Jan  1 12:00:00.5 2024 GMT", printed(&frac, 0));
    EXPECT_EQ("2024-01-01 12:00:00.5Z", printed(&frac, ASN1_DTFLGS_ISO8601));
    const ASN1_TIME offset = text_time(V_ASN1_UTCTIME, "000101000000+0100");
    // The offset is applied before printing, which here moves the day, month and year back.
    EXPECT_EQ("Dec 31 23:00:00 1999 GMT", printed(&offset, 0));
    const ASN1_TIME bad = text_time(V_ASN1_UTCTIME, "0001010000Z");
    // The "!" comes from printed(); the message itself is written even though the call reports
    // failure.
    EXPECT_EQ("!Bad time value", printed(&bad, 0));
}

// A bad value is told by -1 only when its message was written: a BIO that
// takes nothing gets 0.
TEST_F(Asn1Time, BadValueMessageThatCannotBeWritten) {
    const ASN1_TIME bad = text_time(V_ASN1_UTCTIME, "0001010000Z");
    BIO *readonly = BIO_new_mem_buf("x", 1);
    ASSERT_NE(nullptr, readonly);
    // Called directly because printed() tells only zero from nonzero and would take -1 for
    // success.
    EXPECT_EQ(0, kvrl_asn1_time_print_ex(readonly, &bad, 0));
    BIO *mem = BIO_new(BIO_s_mem());
    ASSERT_NE(nullptr, mem);
    EXPECT_EQ(-1, kvrl_asn1_time_print_ex(mem, &bad, 0));
    BIO_free(mem);
    BIO_free(readonly);
}

}  // namespace
