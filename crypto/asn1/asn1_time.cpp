// Time values (UTCTime, GeneralizedTime) and the calendar conversions
// under them, all in UTC within 0001-01-01 .. 9999-12-31.
#include "internal/asn1_item.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/asn1.h"
#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinPosix = -62135596800LL;
constexpr int64_t kMaxPosix = 253402300799LL;

// Lowest and highest value of each two-digit field of a time text: century, year within it, month,
// day, hour, minute, second, then the hours and minutes of the zone offset. A UTCTime has no
// century and begins at index 1. A leap second, 60, is out of range.
constexpr int kMin[9] = {0, 0, 1, 1, 0, 0, 0, 0, 0};
constexpr int kMax[9] = {99, 99, 12, 31, 23, 59, 59, 12, 59};
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int64_t y, int m /* 1..12 */) { return m == 2 && leap(y) ? 29 : kMonthDays[m - 1]; }

// Rounds down where C++ division rounds towards zero, so an instant before 1970 falls on its own
// day: -1 second belongs to day -1, at second 86399 of it, and not to day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0 && ((a < 0) != (b < 0))) ? 1 : 0); }

}  // namespace

// Fields out of range are refused, not carried over into the next unit, and *out is then left as
// it was.
int kvrl_tm_fields_to_posix(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                            int64_t *out) noexcept {
    // Year 0 is a leap year of the proleptic calendar; an instant of it is
    // still refused wherever seconds are turned back into a calendar time.
    if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > month_days(year, static_cast<int>(month)) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return 0;
    }
    // Years are counted from March, so the leap day comes last and does not shift the months
    // before it. January and February belong to the year before; for year 0 that is -1, which
    // floor_div places in era -1 as year 399.
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t mp = month <= 2 ? month + 9 : month - 3;
    // (153 * mp + 2) / 5 is the number of days before month mp, counted from March: 0, 31, 61, 92
    // and so on.
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to
    // 1970-01-01. For the latter date era is 4, yoe 369, doy 306 and doe 135080, so 584388 +
    // 135080 - 719468 = 0.
    const int64_t days = era * 146097 + doe - 719468;
    *out = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return 1;
}

// The reverse of kvrl_tm_fields_to_posix, through the same years counted from March. Outputs are
// written after the range check, so a refused t leaves them alone.
int kvrl_posix_to_tm_fields(int64_t t, int64_t *year, int64_t *month, int64_t *day, int64_t *hour, int64_t *minute,
                            int64_t *second) noexcept {
    if (t < kMinPosix || t > kMaxPosix) {
        return 0;
    }
    const int64_t days = floor_div(t, kSecondsPerDay);
    const int64_t sod = t - days * kSecondsPerDay;
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era, a 29 February: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give
    // 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp 0 to 9 are March to December; 10 and 11 are January and February of the next calendar
    // year, hence the 1 added to the year below.
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    *year = yoe + era * 400 + (m <= 2 ? 1 : 0);
    *month = m;
    *day = d;
    *hour = sod / 3600;
    *minute = sod / 60 % 60;
    *second = sod % 60;
    return 1;
}

namespace {

// Widening before the additions keeps extreme tm_year and tm_mon values from overflowing int. The
// weekday, day of the year and daylight saving fields play no part.
bool tm_to_posix(const struct tm *tm, int64_t *out) {
    return kvrl_tm_fields_to_posix(static_cast<int64_t>(tm->tm_year) + 1900, static_cast<int64_t>(tm->tm_mon) + 1,
                                   tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, out) != 0;
}

bool posix_to_tm(int64_t t, struct tm *tm) {
    int64_t y, mo, d, h, mi, s;
    if (!kvrl_posix_to_tm_fields(t, &y, &mo, &d, &h, &mi, &s)) {
        return false;
    }
    // Clearing comes after the range check, so a refused t leaves tm alone. tm_wday and tm_yday
    // are not worked out here and stay 0.
    std::memset(tm, 0, sizeof *tm);
    tm->tm_year = static_cast<int>(y - 1900);
    tm->tm_mon = static_cast<int>(mo - 1);
    tm->tm_mday = static_cast<int>(d);
    tm->tm_hour = static_cast<int>(h);
    tm->tm_min = static_cast<int>(mi);
    tm->tm_sec = static_cast<int>(s);
    return true;
}

// "Now" is the platform's own time, an unsigned 32-bit count of seconds.
bool now_tm(struct tm *tm) {
    const auto now = static_cast<KOVREL_TIME_T>(kvrl_time_now() / 1000000000u);
    return KOVREL_gmtime(&now, tm) != nullptr;
}

// Weekday (0 = Sunday) and day of the year of a valid date.
void fill_week(struct tm *tm) {
    const int64_t y = static_cast<int64_t>(tm->tm_year) + 1900;
    int64_t t;
    if (kvrl_tm_fields_to_posix(y, static_cast<int64_t>(tm->tm_mon) + 1, tm->tm_mday, 0, 0, 0, &t)) {
        // 1970-01-01 was a Thursday, 4. The remainder may be as low as -6, so 11, which is 4 + 7,
        // keeps the sum positive: day -1 gives 10 % 7 = 3, a Wednesday.
        tm->tm_wday = static_cast<int>((floor_div(t, kSecondsPerDay) % 7 + 11) % 7);
    }
    // 1 March 2024 gives 59 + 1 - 1 + 1 = 60. tm_mon indexes the table, so the month must have
    // been checked before the call.
    tm->tm_yday = kDaysBefore[tm->tm_mon] + tm->tm_mday - 1 + (tm->tm_mon > 1 && leap(y) ? 1 : 0);
}

// Shifts tm by way of a count of seconds, so carries into months and years come from the
// conversion back. An invalid tm or a sum past 64 bits leaves it unchanged; a result outside the
// calendar leaves it zeroed.
bool gmtime_adj(struct tm *tm, int offset_day, long offset_sec) noexcept {
    int64_t t;
    if (!tm_to_posix(tm, &t)) {
        return false;
    }
    const int64_t add = static_cast<int64_t>(offset_day) * kSecondsPerDay;
    if ((add > 0 && t > INT64_MAX - add) || (add < 0 && t < INT64_MIN - add)) {
        return false;
    }
    t += add;
    if ((offset_sec > 0 && t > INT64_MAX - offset_sec) || (offset_sec < 0 && t < INT64_MIN - offset_sec)) {
        return false;
    }
    t += offset_sec;
    std::memset(tm, 0, sizeof *tm);
    return posix_to_tm(t, tm);
}

}  // namespace

// Reads either time type and gives the fields in UTC. out may be null when just the text is to be
// checked; it is written at the very end, so a failed parse leaves it alone.
int kvrl_asn1_time_to_tm(struct tm *out, const ASN1_TIME *d) noexcept {
    if (d == nullptr || d->data == nullptr) {
        return 0;
    }
    const bool gen = d->type == V_ASN1_GENERALIZEDTIME;
    if (!gen && d->type != V_ASN1_UTCTIME) {
        return 0;
    }
    const int min_length = gen ? 15 : 13;
    constexpr int end = 7;  // the fields run up to the seconds (index 6)
    const int l = d->length;
    const unsigned char *a = d->data;
    if (l < min_length) {
        return 0;
    }
    struct tm tmp {};
    int o = 0;
    int i = gen ? 0 : 1;
    for (; i < end; ++i) {
        // Seconds may be left out, but the length test has already refused the short form ending
        // in Z. What gets through has an offset, such as YYMMDDHHMM+0100, and its seconds stay 0.
        if (i == 6 && (a[o] == 'Z' || a[o] == '+' || a[o] == '-')) {
            i++;
            break;
        }
        if (o + 2 > l || a[o] < '0' || a[o] > '9' || a[o + 1] < '0' || a[o + 1] > '9') {
            return 0;
        }
        const int n = (a[o] - '0') * 10 + (a[o + 1] - '0');
        o += 2;
        // This also guarantees that a[o] can be read in the next round and after the loop.
        if (o >= l) {
            return 0;  // a field may not end the text
        }
        if (n < kMin[i] || n > kMax[i]) {
            return 0;
        }
        switch (i) {
        case 0:
            // The year is built in two rounds: for 2024, 20 * 100 - 1900 = 100, then 24 is added
            // to give 124.
            tmp.tm_year = n * 100 - 1900;
            break;
        case 1:
            if (!gen) {
                // Two digits cover 1950 to 2049: 49 becomes 149, and 50 stays 50.
                tmp.tm_year = n < 50 ? n + 100 : n;
            } else {
                tmp.tm_year += n;
            }
            break;
        case 2:
            tmp.tm_mon = n - 1;
            break;
        case 3:
            // Year and month were stored in earlier rounds, so the day can be held to the real
            // length of its month; kMax alone would let 30 February through.
            if (n > month_days(static_cast<int64_t>(tmp.tm_year) + 1900, tmp.tm_mon + 1)) {
                return 0;
            }
            tmp.tm_mday = n;
            fill_week(&tmp);
            break;
        case 4:
            tmp.tm_hour = n;
            break;
        case 5:
            tmp.tm_min = n;
            break;
        case 6:
            tmp.tm_sec = n;
            break;
        default:
            break;
        }
    }
    // The fraction is checked and dropped, as struct tm has no place for it. It needs at least one
    // digit and a zone after it. In a UTCTime the dot reaches the final else and is refused.
    if (gen && a[o] == '.') {
        if (++o >= l) {
            return 0;
        }
        const int start = o;
        while (o < l && a[o] >= '0' && a[o] <= '9') {
            ++o;
        }
        if (o == start || o >= l) {
            return 0;
        }
    }
    long offset = 0;
    if (a[o] == 'Z') {
        ++o;
    } else if (a[o] == '+' || a[o] == '-') {
        // The offset tells how far local time is ahead of UTC, so it is taken away: 12:00 at +0100
        // becomes 11:00, and 12:00 at -0500 becomes 17:00.
        const int sign = a[o] == '-' ? 1 : -1;
        ++o;
        // Exactly four digits must remain, so the loop below can read them without further length
        // tests. Its k picks the offset limits, at most 12 for the hours and 59 for the minutes.
        if (o + 4 != l) {
            return 0;
        }
        for (int k = 7; k < 9; ++k) {
            if (a[o] < '0' || a[o] > '9' || a[o + 1] < '0' || a[o + 1] > '9') {
                return 0;
            }
            const int n = (a[o] - '0') * 10 + (a[o + 1] - '0');
            if (n < kMin[k] || n > kMax[k]) {
                return 0;
            }
            offset += k == 7 ? n * 3600L : n * 60L;
            o += 2;
        }
        offset *= sign;
        if (offset != 0 && out != nullptr && !gmtime_adj(&tmp, 0, offset)) {
            return 0;
        }
    } else {
        return 0;
    }
    if (o != l) {
        return 0;
    }
    if (out != nullptr) {
        *out = tmp;
    }
    return 1;
}

// Everything is checked before the caller's value is touched, so a failed
// write leaves a given value's text as it was.
ASN1_TIME *kvrl_asn1_time_from_tm(ASN1_TIME *s, const struct tm *ts, int type) noexcept {
    // -1 chooses by year: UTCTime for 1950 to 2049, GeneralizedTime otherwise. An explicit UTCTime
    // outside those years is refused, as its two digits would be read back as another century.
    if (type == -1) {
        type = ts->tm_year >= 50 && ts->tm_year < 150 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
    } else if (type == V_ASN1_UTCTIME) {
        if (ts->tm_year < 50 || ts->tm_year >= 150) {
            return nullptr;
        }
    } else if (type != V_ASN1_GENERALIZEDTIME) {
        return nullptr;
    }
    if (ts->tm_mon == INT_MAX || (type == V_ASN1_GENERALIZEDTIME && ts->tm_year > INT_MAX - 1900)) {
        return nullptr;
    }
    char text[32];
    int n;
    if (type == V_ASN1_GENERALIZEDTIME) {
        n = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", ts->tm_year + 1900, ts->tm_mon + 1,
                          ts->tm_mday, ts->tm_hour, ts->tm_min, ts->tm_sec);
    } else {
        n = std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", ts->tm_year % 100, ts->tm_mon + 1,
                          ts->tm_mday, ts->tm_hour, ts->tm_min, ts->tm_sec);
    }
    // A regular text has 13 or 15 characters. snprintf returns the length it wanted, so a text cut
    // short by the buffer is caught here too.
    if (n < 0 || n > 19) {
        return nullptr;
    }
    ASN1_TIME *tmps = s != nullptr ? s : ASN1_STRING_new();
    if (tmps == nullptr) {
        return nullptr;
    }
    if (!kvrl::asn1::kvrl_asn1_string_set_internal(tmps, text, n, true)) {
        if (tmps != s) {
            ASN1_STRING_free(tmps);
        }
        return nullptr;
    }
    tmps->type = type;
    return tmps;
}

// Returns 1 when the time was printed, 0 when a write failed and -1 when the value is bad but the
// notice about it went out; ASN1_TIME_print_ex turns the -1 into 0.
int kvrl_asn1_time_print_ex(BIO *bp, const ASN1_TIME *tm, unsigned long flags) noexcept {
    struct tm stm;
    if (!kvrl_asn1_time_to_tm(&stm, tm)) {
        return BIO_write(bp, "Bad time value", 14) > 0 ? -1 : 0;
    }
    const int l = tm->length;
    const char *v = reinterpret_cast<const char *>(tm->data);
    const bool iso = (flags & ASN1_DTFLGS_TYPE_MASK) == ASN1_DTFLGS_ISO8601;
    const int year = stm.tm_year + 1900;
    int r;
    int f_len = 0;
    const char *f = nullptr;
    // Parsing dropped the fraction, so it is taken from the text, where the dot follows 14 digits.
    // f_len counts the dot: 20240102030405.5Z gives ".5" with length 2. Offsets are whole minutes,
    // so the fraction still holds after the shift to UTC.
    if (tm->type == V_ASN1_GENERALIZEDTIME && l > 15 && v[14] == '.') {
        f = &v[14];
        f_len = 1;
        while (14 + f_len < l && v[14 + f_len] >= '0' && v[14 + f_len] <= '9') {
            ++f_len;
        }
        if (f_len == 1) {
            f = nullptr;
        }
    }
    if (f != nullptr) {
        if (iso) {
            r = BIO_printf(bp, "%4d-%02d-%02d %02d:%02d:%02d%.*sZ", year, stm.tm_mon + 1, stm.tm_mday, stm.tm_hour,
                           stm.tm_min, stm.tm_sec, f_len, f);
        } else {
            r = BIO_printf(bp, "%s %2d %02d:%02d:%02d%.*s %d GMT", kMonths[stm.tm_mon], stm.tm_mday, stm.tm_hour,
                           stm.tm_min, stm.tm_sec, f_len, f, year);
        }
    } else if (iso) {
        r = BIO_printf(bp, "%4d-%02d-%02d %02d:%02d:%02dZ", year, stm.tm_mon + 1, stm.tm_mday, stm.tm_hour, stm.tm_min,
                       stm.tm_sec);
    } else {
        r = BIO_printf(bp, "%s %2d %02d:%02d:%02d %d GMT", kMonths[stm.tm_mon], stm.tm_mday, stm.tm_hour, stm.tm_min,
                       stm.tm_sec, year);
    }
    return r > 0 ? 1 : 0;
}

namespace {

bool value_or_now(const ASN1_TIME *t, struct tm *tm) {
    return t == nullptr ? now_tm(tm) : kvrl_asn1_time_to_tm(tm, t) != 0;
}

// With report set, an error is raised when t cannot be converted. A failed shift or write returns
// null without raising one here.
ASN1_TIME *adj(ASN1_TIME *s, KOVREL_TIME_T t, int offset_day, long offset_sec, int type, bool report) {
    struct tm data;
    if (!posix_to_tm(static_cast<int64_t>(t), &data)) {
        if (report) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ERROR_GETTING_TIME);
        }
        return nullptr;
    }
    if ((offset_day != 0 || offset_sec != 0) && !gmtime_adj(&data, offset_day, offset_sec)) {
        return nullptr;
    }
    return kvrl_asn1_time_from_tm(s, &data, type);
}

int set_string_typed(ASN1_TIME *s, const char *str, int type) {
    const size_t len = std::strlen(str);
    if (len > 0x7FFFFFFE) {
        return 0;
    }
    ASN1_TIME t{};
    t.length = static_cast<int>(len);
    t.data = reinterpret_cast<unsigned char *>(const_cast<char *>(str));
    t.type = type;
    if (!kvrl_asn1_time_to_tm(nullptr, &t)) {
        return 0;
    }
    // The text is stored as given, with its offset and fraction. Parsing came first, so a bad text
    // does not reach s, and a null s makes the call a mere check.
    if (s != nullptr && !ASN1_STRING_copy(s, &t)) {
        return 0;
    }
    return 1;
}

// -2 means failure, so callers must test for it before taking a negative result as "earlier".
int compare_tm(const struct tm &a, const struct tm &b) {
    int64_t x = 0, y = 0;
    if (!tm_to_posix(&a, &x) || !tm_to_posix(&b, &y)) {
        return -2;
    }
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// *s must be initialised: null asks for a new string, anything else is rewritten in place. It is
// assigned after success, so a failure does not lose the caller's pointer.
int kvrl_asn1_time_from_posix(int64_t t, ASN1_TIME **s) noexcept {
    struct tm tm;
    if (s == nullptr || !posix_to_tm(t, &tm)) {
        return 0;
    }
    ASN1_TIME *ret = kvrl_asn1_time_from_tm(*s, &tm, -1);
    if (ret == nullptr) {
        return 0;
    }
    *s = ret;
    return 1;
}

int kvrl_asn1_utctime_to_tm(struct tm *tm, const ASN1_UTCTIME *d) noexcept {
    return d != nullptr && d->type == V_ASN1_UTCTIME ? kvrl_asn1_time_to_tm(tm, d) : 0;
}

// The result must fit an unsigned 32-bit count, that is 1970-01-01 to 2106-02-07T06:28:15Z;
// earlier and later times are refused.
int kvrl_timegm(const struct tm *tm, KOVREL_TIME_T *out) noexcept {
    int64_t t;
    if (!tm_to_posix(tm, &t) || t < 0 || t > static_cast<int64_t>(UINT32_MAX)) {
        return 0;
    }
    *out = static_cast<KOVREL_TIME_T>(t);
    return 1;
}

int kvrl_gmtime(const KOVREL_TIME_T *timer, struct tm *result) noexcept {
    return posix_to_tm(static_cast<int64_t>(*timer), result) ? 1 : 0;
}

extern "C" {

struct tm *KOVREL_gmtime(const KOVREL_TIME_T *timer, struct tm *result) {
    return posix_to_tm(static_cast<int64_t>(*timer), result) ? result : nullptr;
}

int KOVREL_gmtime_adj(struct tm *tm, int offset_day, long offset_sec) {
    return gmtime_adj(tm, offset_day, offset_sec) ? 1 : 0;
}

int KOVREL_gmtime_diff(int *pday, int *psec, const struct tm *from, const struct tm *to) {
    int64_t f, t;
    if (!tm_to_posix(from, &f) || !tm_to_posix(to, &t)) {
        return 0;
    }
    // Division rounds towards zero, so both parts take the sign of the difference: 36 hours
    // backwards gives -1 day and -43200 seconds.
    const int64_t diff = t - f;
    if (pday != nullptr) {
        *pday = static_cast<int>(diff / kSecondsPerDay);
    }
    if (psec != nullptr) {
        *psec = static_cast<int>(diff % kSecondsPerDay);
    }
    return 1;
}

int KOVREL_tm_to_posix(const struct tm *t, int64_t *out) { return tm_to_posix(t, out) ? 1 : 0; }

int KOVREL_posix_to_tm(int64_t time, struct tm *out) { return posix_to_tm(time, out) ? 1 : 0; }

int KOVREL_timegm(const struct tm *tm, KOVREL_TIME_T *out) { return kvrl_timegm(tm, out); }

ASN1_TIME *ASN1_TIME_adj(ASN1_TIME *s, KOVREL_TIME_T t, int offset_day, long offset_sec) {
    return adj(s, t, offset_day, offset_sec, -1, true);
}
ASN1_TIME *ASN1_TIME_set(ASN1_TIME *s, KOVREL_TIME_T t) { return ASN1_TIME_adj(s, t, 0, 0); }
ASN1_UTCTIME *ASN1_UTCTIME_adj(ASN1_UTCTIME *s, KOVREL_TIME_T t, int offset_day, long offset_sec) {
    return adj(s, t, offset_day, offset_sec, V_ASN1_UTCTIME, false);
}
ASN1_UTCTIME *ASN1_UTCTIME_set(ASN1_UTCTIME *s, KOVREL_TIME_T t) { return ASN1_UTCTIME_adj(s, t, 0, 0); }
ASN1_GENERALIZEDTIME *ASN1_GENERALIZEDTIME_adj(ASN1_GENERALIZEDTIME *s, KOVREL_TIME_T t, int offset_day,
                                               long offset_sec) {
    return adj(s, t, offset_day, offset_sec, V_ASN1_GENERALIZEDTIME, false);
}
ASN1_GENERALIZEDTIME *ASN1_GENERALIZEDTIME_set(ASN1_GENERALIZEDTIME *s, KOVREL_TIME_T t) {
    return ASN1_GENERALIZEDTIME_adj(s, t, 0, 0);
}

int ASN1_UTCTIME_check(const ASN1_UTCTIME *d) {
    return d != nullptr && d->type == V_ASN1_UTCTIME && kvrl_asn1_time_to_tm(nullptr, d) ? 1 : 0;
}
int ASN1_GENERALIZEDTIME_check(const ASN1_GENERALIZEDTIME *d) {
    return d != nullptr && d->type == V_ASN1_GENERALIZEDTIME && kvrl_asn1_time_to_tm(nullptr, d) ? 1 : 0;
}
int ASN1_TIME_check(const ASN1_TIME *t) {
    if (t == nullptr) {
        return 0;
    }
    return t->type == V_ASN1_GENERALIZEDTIME ? ASN1_GENERALIZEDTIME_check(t) : ASN1_UTCTIME_check(t);
}

int ASN1_UTCTIME_set_string(ASN1_UTCTIME *s, const char *str) { return set_string_typed(s, str, V_ASN1_UTCTIME); }
int ASN1_GENERALIZEDTIME_set_string(ASN1_GENERALIZEDTIME *s, const char *str) {
    return set_string_typed(s, str, V_ASN1_GENERALIZEDTIME);
}
int ASN1_TIME_set_string(ASN1_TIME *s, const char *str) {
    // The UTCTime reading goes first, so it wins for a text that both would accept.
    return ASN1_UTCTIME_set_string(s, str) || ASN1_GENERALIZEDTIME_set_string(s, str) ? 1 : 0;
}

int ASN1_TIME_set_string_X509(ASN1_TIME *s, const char *str) {
    const size_t len = std::strlen(str);
    // These two lengths with a final Z leave no room for an offset or a fraction. The length is
    // tested first, so an empty text is not indexed before its start.
    if ((len != 13 && len != 15) || str[len - 1] != 'Z') {
        return 0;
    }
    ASN1_TIME t{};
    t.length = static_cast<int>(len);
    t.data = reinterpret_cast<unsigned char *>(const_cast<char *>(str));
    t.type = len == 13 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
    struct tm tm;
    if (!kvrl_asn1_time_to_tm(&tm, &t)) {
        return 0;
    }
    if (s == nullptr) {
        return 1;
    }
    const char *text = str;
    // 20240101000000Z is stored as the UTCTime 240101000000Z, while 20500101000000Z, with tm_year
    // 150, keeps its digits and becomes a GeneralizedTime.
    if (len == 15 && tm.tm_year >= 50 && tm.tm_year < 150) {
        text = str + 2;  // the years a UTCTime covers are written as one
    }
    return ASN1_UTCTIME_set_string(s, text) || ASN1_GENERALIZEDTIME_set_string(s, text) ? 1 : 0;
}

int ASN1_TIME_to_tm(const ASN1_TIME *s, struct tm *tm) {
    if (s == nullptr) {
        std::memset(tm, 0, sizeof *tm);
        return now_tm(tm) ? 1 : 0;
    }
    return kvrl_asn1_time_to_tm(tm, s);
}

ASN1_GENERALIZEDTIME *ASN1_TIME_to_generalizedtime(const ASN1_TIME *t, ASN1_GENERALIZEDTIME **out) {
    struct tm tm;
    if (!value_or_now(t, &tm)) {
        return nullptr;
    }
    // An existing *out is rewritten in place, so the return value and *out name one string, to be
    // freed once. The text is rebuilt from tm, so an offset or fraction in t does not carry over.
    ASN1_GENERALIZEDTIME *ret = kvrl_asn1_time_from_tm(out != nullptr ? *out : nullptr, &tm, V_ASN1_GENERALIZEDTIME);
    if (ret != nullptr && out != nullptr) {
        *out = ret;
    }
    return ret;
}

int ASN1_TIME_normalize(ASN1_TIME *t) {
    struct tm tm;
    if (t == nullptr || !kvrl_asn1_time_to_tm(&tm, t)) {
        return 0;
    }
    // Rewrites t in UTC, without a fraction and with the type its year calls for:
    // 20240101120000+0100 becomes the UTCTime 240101110000Z.
    return kvrl_asn1_time_from_tm(t, &tm, -1) != nullptr ? 1 : 0;
}

int ASN1_TIME_diff(int *pday, int *psec, const ASN1_TIME *from, const ASN1_TIME *to) {
    struct tm a, b;
    if (!value_or_now(from, &a) || !value_or_now(to, &b)) {
        return 0;
    }
    return KOVREL_gmtime_diff(pday, psec, &a, &b);
}

int ASN1_TIME_compare(const ASN1_TIME *a, const ASN1_TIME *b) {
    struct tm x, y;
    if (!value_or_now(a, &x) || !value_or_now(b, &y)) {
        return -2;
    }
    // Fractions are gone by now, so two times within the same second compare equal.
    return compare_tm(x, y);
}

int ASN1_TIME_cmp_time_t(const ASN1_TIME *s, KOVREL_TIME_T t) {
    struct tm x, y;
    if (!value_or_now(s, &x) || !posix_to_tm(static_cast<int64_t>(t), &y)) {
        return -2;
    }
    return compare_tm(x, y);
}

int ASN1_UTCTIME_cmp_time_t(const ASN1_UTCTIME *s, KOVREL_TIME_T t) {
    // Null is an error here, whereas ASN1_TIME_cmp_time_t takes it as the present moment.
    if (s == nullptr || s->type != V_ASN1_UTCTIME) {
        return -2;
    }
    return ASN1_TIME_cmp_time_t(s, t);
}

int ASN1_TIME_print_ex(BIO *bp, const ASN1_TIME *tm, unsigned long flags) {
    return kvrl_asn1_time_print_ex(bp, tm, flags) > 0 ? 1 : 0;
}
int ASN1_TIME_print(BIO *bp, const ASN1_TIME *tm) { return ASN1_TIME_print_ex(bp, tm, 0); }
int ASN1_UTCTIME_print(BIO *bp, const ASN1_UTCTIME *tm) {
    return tm != nullptr && tm->type == V_ASN1_UTCTIME ? ASN1_TIME_print(bp, tm) : 0;
}
int ASN1_GENERALIZEDTIME_print(BIO *bp, const ASN1_GENERALIZEDTIME *tm) {
    return tm != nullptr && tm->type == V_ASN1_GENERALIZEDTIME ? ASN1_TIME_print(bp, tm) : 0;
}

ASN1_TIME *ASN1_TIME_dup(const ASN1_TIME *t) { return static_cast<ASN1_TIME *>(ASN1_item_dup(ASN1_TIME_it(), t)); }
ASN1_UTCTIME *ASN1_UTCTIME_dup(const ASN1_UTCTIME *t) {
    return static_cast<ASN1_UTCTIME *>(ASN1_item_dup(ASN1_UTCTIME_it(), t));
}
ASN1_GENERALIZEDTIME *ASN1_GENERALIZEDTIME_dup(const ASN1_GENERALIZEDTIME *t) {
    return static_cast<ASN1_GENERALIZEDTIME *>(ASN1_item_dup(ASN1_GENERALIZEDTIME_it(), t));
}

}  // extern "C"
