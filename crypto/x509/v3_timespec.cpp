// The TimeSpecification extension (X.509 attribute certificates): when an
// attribute certificate may be used, as an absolute interval or periodic
// bands of daytimes, days, weeks, months and years; its records and its
// text form.
#include "internal/x509_acert.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/stack.h>

#include "internal/asn1_item.h"

#include <cstddef>
#include <cstdint>

namespace {

namespace tpl = kvrl::asn1::tpl;

// DayTime ::= SEQUENCE { hour [0] INTEGER (0..24), minute [1] INTEGER
//     (0..59) DEFAULT 0, second [2] INTEGER (0..59) DEFAULT 0 }
constexpr ASN1_TEMPLATE kDayTimeFields[] = {
    tpl::explicit_tag(0, tpl::optional(KVRL_ASN1_FIELD(KVRL_DAY_TIME, hour, ASN1_INTEGER))),
    tpl::explicit_tag(1, tpl::optional(KVRL_ASN1_FIELD(KVRL_DAY_TIME, minute, ASN1_INTEGER))),
    tpl::explicit_tag(2, tpl::optional(KVRL_ASN1_FIELD(KVRL_DAY_TIME, second, ASN1_INTEGER))),
};
// The three fields have the same ASN.1 type, so only their context tags 0 to 2 tell them apart. An
// optional field left out of the encoding is a null pointer in the record, and the DEFAULT 0 of
// minute and second is applied by put_day_time, not by the template.
constexpr ASN1_ITEM kDayTime = tpl::sequence(kDayTimeFields, sizeof(KVRL_DAY_TIME), "KVRL_DAY_TIME");

}  // namespace

// The export stands outside the unnamed namespace because a name declared inside one has internal
// linkage and could not be reached from other sources. The items are built from the leaves upward,
// each one exported before the record that contains it.
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_DAY_TIME, kDayTime)

namespace {

// DayTimeBand ::= SEQUENCE { startDayTime [0] DayTime DEFAULT {hour 0},
//     endDayTime [1] DayTime DEFAULT {hour 23, minute 59, second 59} }
constexpr ASN1_TEMPLATE kBandFields[] = {
    tpl::explicit_tag(0, tpl::optional(KVRL_ASN1_FIELD(KVRL_DAY_TIME_BAND, startDayTime, KVRL_DAY_TIME))),
    tpl::explicit_tag(1, tpl::optional(KVRL_ASN1_FIELD(KVRL_DAY_TIME_BAND, endDayTime, KVRL_DAY_TIME))),
};
// Absent bounds stay null after decoding. put_period supplies the defaults as text, 00:00:00 for
// the start and 23:59:59 for the end.
constexpr ASN1_ITEM kBand = tpl::sequence(kBandFields, sizeof(KVRL_DAY_TIME_BAND), "KVRL_DAY_TIME_BAND");

// NamedDay ::= CHOICE { intNamedDays ENUMERATED, bitNamedDays BIT STRING }
constexpr ASN1_TEMPLATE kNamedDayFields[] = {
    tpl::set_of(KVRL_ASN1_FIELD(KVRL_NAMED_DAY, choice.intNamedDays, ASN1_ENUMERATED)),
    KVRL_ASN1_FIELD(KVRL_NAMED_DAY, choice.bitNamedDays, ASN1_BIT_STRING),
};
// The integer form is kept as a SET OF ENUMERATED, so put_named_day walks it as a list. The
// alternatives need no tags of their own, since SET and BIT STRING already differ on the wire.
constexpr ASN1_ITEM kNamedDay =
    tpl::choice(kNamedDayFields, offsetof(KVRL_NAMED_DAY, type), sizeof(KVRL_NAMED_DAY), "KVRL_NAMED_DAY");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_DAY_TIME_BAND, kBand)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_NAMED_DAY, kNamedDay)

namespace {

// XDayOf ::= CHOICE { first [1] NamedDay, second [2] NamedDay, third [3]
//     NamedDay, fourth [4] NamedDay, fifth [5] NamedDay }
constexpr ASN1_TEMPLATE kXDayOfFields[] = {
    tpl::explicit_tag(1, KVRL_ASN1_FIELD(KVRL_TIME_SPEC_X_DAY_OF, choice.first, KVRL_NAMED_DAY)),
    tpl::explicit_tag(2, KVRL_ASN1_FIELD(KVRL_TIME_SPEC_X_DAY_OF, choice.second, KVRL_NAMED_DAY)),
    tpl::explicit_tag(3, KVRL_ASN1_FIELD(KVRL_TIME_SPEC_X_DAY_OF, choice.third, KVRL_NAMED_DAY)),
    tpl::explicit_tag(4, KVRL_ASN1_FIELD(KVRL_TIME_SPEC_X_DAY_OF, choice.fourth, KVRL_NAMED_DAY)),
    tpl::explicit_tag(5, KVRL_ASN1_FIELD(KVRL_TIME_SPEC_X_DAY_OF, choice.fifth, KVRL_NAMED_DAY)),
};
// All five alternatives hold the same type, so the explicit tags alone carry which occurrence is
// meant. The selector also indexes kOrdinals when printing, so the order of the alternatives and
// of that table must stay in step.
constexpr ASN1_ITEM kXDayOf = tpl::choice(kXDayOfFields, offsetof(KVRL_TIME_SPEC_X_DAY_OF, type),
                                          sizeof(KVRL_TIME_SPEC_X_DAY_OF), "KVRL_TIME_SPEC_X_DAY_OF");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TIME_SPEC_X_DAY_OF, kXDayOf)

namespace {

// days CHOICE { intDay SET OF INTEGER, bitDay BIT STRING, dayOf XDayOf }
constexpr ASN1_TEMPLATE kDayFields[] = {
    tpl::set_of(KVRL_ASN1_FIELD(KVRL_TIME_SPEC_DAY, choice.intDay, ASN1_INTEGER)),
    KVRL_ASN1_FIELD(KVRL_TIME_SPEC_DAY, choice.bitDay, ASN1_BIT_STRING),
    KVRL_ASN1_FIELD(KVRL_TIME_SPEC_DAY, choice.dayOf, KVRL_TIME_SPEC_X_DAY_OF),
};
// An untagged CHOICE works only while its alternatives start with different tags. Here these are
// SET, BIT STRING and the context tags 1 to 5 of the nested choice, so a new alternative must not
// reuse one of them.
constexpr ASN1_ITEM kDay =
    tpl::choice(kDayFields, offsetof(KVRL_TIME_SPEC_DAY, type), sizeof(KVRL_TIME_SPEC_DAY), "KVRL_TIME_SPEC_DAY");

// weeks CHOICE { allWeeks NULL, intWeek SET OF INTEGER, bitWeek BIT STRING }
constexpr ASN1_TEMPLATE kWeeksFields[] = {
    KVRL_ASN1_FIELD(KVRL_TIME_SPEC_WEEKS, choice.allWeeks, ASN1_NULL),
    tpl::set_of(KVRL_ASN1_FIELD(KVRL_TIME_SPEC_WEEKS, choice.intWeek, ASN1_INTEGER)),
    KVRL_ASN1_FIELD(KVRL_TIME_SPEC_WEEKS, choice.bitWeek, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kWeeks = tpl::choice(kWeeksFields, offsetof(KVRL_TIME_SPEC_WEEKS, type),
                                         sizeof(KVRL_TIME_SPEC_WEEKS), "KVRL_TIME_SPEC_WEEKS");

// months CHOICE { allMonths NULL, intMonth SET OF INTEGER, bitMonth BIT STRING }
constexpr ASN1_TEMPLATE kMonthFields[] = {
    KVRL_ASN1_FIELD(KVRL_TIME_SPEC_MONTH, choice.allMonths, ASN1_NULL),
    tpl::set_of(KVRL_ASN1_FIELD(KVRL_TIME_SPEC_MONTH, choice.intMonth, ASN1_INTEGER)),
    KVRL_ASN1_FIELD(KVRL_TIME_SPEC_MONTH, choice.bitMonth, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kMonth = tpl::choice(kMonthFields, offsetof(KVRL_TIME_SPEC_MONTH, type),
                                         sizeof(KVRL_TIME_SPEC_MONTH), "KVRL_TIME_SPEC_MONTH");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TIME_SPEC_DAY, kDay)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TIME_SPEC_WEEKS, kWeeks)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TIME_SPEC_MONTH, kMonth)

namespace {

// Period ::= SEQUENCE { timesOfDay [0] SET OF DayTimeBand OPTIONAL,
//     days [1] OPTIONAL, weeks [2] OPTIONAL, months [3] OPTIONAL,
//     years [4] SET OF INTEGER OPTIONAL }
constexpr ASN1_TEMPLATE kPeriodFields[] = {
    tpl::explicit_tag(0, tpl::optional(tpl::set_of(KVRL_ASN1_FIELD(KVRL_TIME_PERIOD, timesOfDay, KVRL_DAY_TIME_BAND)))),
    tpl::explicit_tag(1, tpl::optional(KVRL_ASN1_FIELD(KVRL_TIME_PERIOD, days, KVRL_TIME_SPEC_DAY))),
    tpl::explicit_tag(2, tpl::optional(KVRL_ASN1_FIELD(KVRL_TIME_PERIOD, weeks, KVRL_TIME_SPEC_WEEKS))),
    tpl::explicit_tag(3, tpl::optional(KVRL_ASN1_FIELD(KVRL_TIME_PERIOD, months, KVRL_TIME_SPEC_MONTH))),
    tpl::explicit_tag(4, tpl::optional(tpl::set_of(KVRL_ASN1_FIELD(KVRL_TIME_PERIOD, years, ASN1_INTEGER)))),
};
// Weeks and months offer the same three shapes (NULL, SET, BIT STRING), so without their context
// tags a decoder could not tell which was present. The tags are explicit because a CHOICE has no
// single tag that an implicit one could replace. Any of the five fields may be null, and
// put_period tests each before use.
constexpr ASN1_ITEM kPeriod = tpl::sequence(kPeriodFields, sizeof(KVRL_TIME_PERIOD), "KVRL_TIME_PERIOD");

// absolute SEQUENCE { startTime [0] GeneralizedTime OPTIONAL,
//     endTime [1] GeneralizedTime OPTIONAL }
constexpr ASN1_TEMPLATE kAbsoluteFields[] = {
    tpl::explicit_tag(0, tpl::optional(KVRL_ASN1_FIELD(KVRL_TIME_SPEC_ABSOLUTE, startTime, ASN1_GENERALIZEDTIME))),
    tpl::explicit_tag(1, tpl::optional(KVRL_ASN1_FIELD(KVRL_TIME_SPEC_ABSOLUTE, endTime, ASN1_GENERALIZEDTIME))),
};
constexpr ASN1_ITEM kAbsolute =
    tpl::sequence(kAbsoluteFields, sizeof(KVRL_TIME_SPEC_ABSOLUTE), "KVRL_TIME_SPEC_ABSOLUTE");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TIME_PERIOD, kPeriod)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TIME_SPEC_ABSOLUTE, kAbsolute)

namespace {

// time CHOICE { absolute SEQUENCE, periodic SET OF Period }
constexpr ASN1_TEMPLATE kTimeFields[] = {
    KVRL_ASN1_FIELD(KVRL_TIME_SPEC_TIME, choice.absolute, KVRL_TIME_SPEC_ABSOLUTE),
    tpl::set_of(KVRL_ASN1_FIELD(KVRL_TIME_SPEC_TIME, choice.periodic, KVRL_TIME_PERIOD)),
};
// SEQUENCE against SET is what separates an absolute interval from periodic bands, so neither
// alternative needs a tag.
constexpr ASN1_ITEM kTime =
    tpl::choice(kTimeFields, offsetof(KVRL_TIME_SPEC_TIME, type), sizeof(KVRL_TIME_SPEC_TIME), "KVRL_TIME_SPEC_TIME");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TIME_SPEC_TIME, kTime)

namespace {

// TimeSpecification ::= SEQUENCE { time CHOICE, notThisTime BOOLEAN
//     DEFAULT FALSE, timeZone TimeZone OPTIONAL }
constexpr ASN1_TEMPLATE kSpecFields[] = {
    KVRL_ASN1_FIELD(KVRL_TIME_SPEC, time, KVRL_TIME_SPEC_TIME),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_TIME_SPEC, notThisTime, ASN1_FBOOLEAN)),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_TIME_SPEC, timeZone, ASN1_INTEGER)),
};
// ASN1_FBOOLEAN is the boolean whose default is false: an absent notThisTime reads as false, and a
// false value is left out when encoding. timeZone is null when absent, which the printer treats as
// nothing to say.
constexpr ASN1_ITEM kSpec = tpl::sequence(kSpecFields, sizeof(KVRL_TIME_SPEC), "KVRL_TIME_SPEC");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_TIME_SPEC, kSpec)

KVRL_ASN1_FUNCTIONS(KVRL_TIME_SPEC, KVRL_TIME_SPEC)
KVRL_ASN1_FUNCTIONS(KVRL_TIME_SPEC_TIME, KVRL_TIME_SPEC_TIME)
KVRL_ASN1_FUNCTIONS(KVRL_TIME_SPEC_ABSOLUTE, KVRL_TIME_SPEC_ABSOLUTE)
KVRL_ASN1_FUNCTIONS(KVRL_TIME_PERIOD, KVRL_TIME_PERIOD)
KVRL_ASN1_FUNCTIONS(KVRL_DAY_TIME_BAND, KVRL_DAY_TIME_BAND)
KVRL_ASN1_FUNCTIONS(KVRL_DAY_TIME, KVRL_DAY_TIME)
KVRL_ASN1_FUNCTIONS(KVRL_TIME_SPEC_DAY, KVRL_TIME_SPEC_DAY)
KVRL_ASN1_FUNCTIONS(KVRL_TIME_SPEC_X_DAY_OF, KVRL_TIME_SPEC_X_DAY_OF)
KVRL_ASN1_FUNCTIONS(KVRL_NAMED_DAY, KVRL_NAMED_DAY)
KVRL_ASN1_FUNCTIONS(KVRL_TIME_SPEC_WEEKS, KVRL_TIME_SPEC_WEEKS)
KVRL_ASN1_FUNCTIONS(KVRL_TIME_SPEC_MONTH, KVRL_TIME_SPEC_MONTH)

namespace {

// Both day numberings share this table. Bit strings count from 0, so bit 0 is SUN; integers and
// enumerated values count from 1, so callers pass first = 1 and the value 1 lands on SUN as well.
constexpr const char *kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
// Used for the bit form only, where bit 4 reads "final"; weeks given as integers are printed as
// plain numbers.
constexpr const char *kWeekWords[] = {"first", "second", "third", "fourth", "final"};
constexpr const char *kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// The ninth month's bit reads "SEPT".
constexpr const char *kMonthBitWords[] = {"JAN", "FEB", "MAR",  "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEPT", "OCT", "NOV", "DEC"};
// The trailing space is part of each word, because put_days writes the day names straight after
// it, as in "FIRST MON".
constexpr const char *kOrdinals[] = {"FIRST ", "SECOND ", "THIRD ", "FOURTH ", "FIFTH "};

// Writes through one stream and remembers the first failure.
class Out {
  public:
    // The stream is borrowed: it is neither freed nor checked here, and it must outlive this
    // object.
    explicit Out(BIO *bio) : bio_(bio) {}
    // The arguments go on to a C variadic function, so each must have exactly the type its format
    // names: long long for %lld, int for the width of %*s. The compiler may not catch a mismatch
    // through this template.
    template <typename... A>
    bool put(const char *fmt, A... args) {
        // Once good_ is false the stream is no longer touched, so a caller may ignore one result
        // and still see the failure from the next put or from good().
        if (good_ && BIO_printf(bio_, fmt, args...) < 0) {
            good_ = false;
        }
        return good_;
    }
    // For errors in the data, which no write would report. It returns false so that a helper can
    // record the failure and leave in one statement.
    bool fail() {
        good_ = false;
        return false;
    }
    [[nodiscard]] bool good() const { return good_; }
    // Lets put_absolute hand the stream to the library's time printer. Such writes bypass good_,
    // so their failures have to be reported through fail().
    BIO *bio() const { return bio_; }

  private:
    BIO *bio_;
    bool good_ = true;
};

// Fails on a null pointer and on a number that does not fit in 64 bits. *v is written only on
// success, so a caller's initial value survives a failure.
bool get_int(const ASN1_INTEGER *a, long long *v) {
    int64_t r = 0;
    if (a == nullptr || ASN1_INTEGER_get_int64(&r, a) == 0) {
        return false;
    }
    *v = static_cast<long long>(r);
    return true;
}

// A list of integers as words of the table (numbered from first), or as
// decimal numbers when there is no table; ", " between them.
bool put_numbers(Out &o, const KOVREL_SK *list, const char *const *words, long long first, long long count,
                 bool enumerated = false) {
    // An empty list prints nothing and still succeeds.
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        const auto *a = static_cast<const ASN1_INTEGER *>(KOVREL_sk_get(list, i));
        long long v = 0;
        int64_t r = 0;
        // The elements are ASN1_ENUMERATED when the flag is set, and those have a getter of their
        // own.
        if (enumerated) {
            if (ASN1_ENUMERATED_get_int64(&r, a) == 0) {
                return o.fail();
            }
            v = static_cast<long long>(r);
        } else if (!get_int(a, &v)) {
            return o.fail();
        }
        if (i > 0 && !o.put(", ")) {
            return false;
        }
        if (words == nullptr) {
            if (!o.put("%lld", v)) {
                return false;
            }
        } else {
            // Guards the table index below. With first 1 and count 12, the value 3 gives words[2],
            // "MAR", while 0 and 13 fail. Text written before the bad value stays in the output.
            if (v < first || v >= first + count) {
                return o.fail();
            }
            if (!o.put("%s", words[v - first])) {
                return false;
            }
        }
    }
    // good() rather than true, so that a label whose result the caller dropped still counts, even
    // when the list is empty.
    return o.good();
}

// The set bits of a bit string below count, as words; ", " between them.
bool put_bits(Out &o, const ASN1_BIT_STRING *bits, const char *const *words, int count) {
    // Separators depend on whether a word has been written, not on n, since the first set bit can
    // be anywhere. Day bits 1 and 3 give "MON, WED"; with no bit set, nothing is printed and the
    // call succeeds.
    bool any = false;
    for (int n = 0; n < count; ++n) {
        if (ASN1_BIT_STRING_get_bit(bits, n) != 0) {
            if (any && !o.put(", ")) {
                return false;
            }
            any = true;
            if (!o.put("%s", words[n])) {
                return false;
            }
        }
    }
    return o.good();
}

// The absent text stands in for a whole missing record. Inside a record, a missing minute or
// second counts as 0 but a missing hour is a failure: hour 9 alone prints "09:00:00".
bool put_day_time(Out &o, const KVRL_DAY_TIME *dt, const char *absent) {
    if (dt == nullptr) {
        return o.put("%s", absent);
    }
    long long h = 0, m = 0, s = 0;
    if (!get_int(dt->hour, &h)) {
        return o.fail();
    }
    if (dt->minute != nullptr && !get_int(dt->minute, &m)) {
        return o.fail();
    }
    if (dt->second != nullptr && !get_int(dt->second, &s)) {
        return o.fail();
    }
    return o.put("%02lld:%02lld:%02lld", h, m, s);
}

bool put_named_day(Out &o, const KVRL_NAMED_DAY *nd) {
    switch (nd->type) {
    case KVRL_NAMED_DAY_TYPE_INT:
        // The enumerated days of X.509 count from sunday (1).
        return put_numbers(o, nd->choice.intNamedDays, kDayNames, 1, 7, true);
    case KVRL_NAMED_DAY_TYPE_BIT:
        return put_bits(o, nd->choice.bitNamedDays, kDayNames, 7);
    default:
        return o.fail();
    }
}

// Takes the whole period, because what an integer day means depends on its neighbours. The days 2
// and 4 print as "Days of the week: MON, WED" beside weeks, as "Days of the month: 2, 4" beside
// months, and as "Days of the year: 2, 4" beside years alone.
bool put_days(Out &o, const KVRL_TIME_PERIOD *p, int in) {
    const KVRL_TIME_SPEC_DAY *d = p->days;
    switch (d->type) {
    case KVRL_TIME_SPEC_DAY_TYPE_INT:
        // Weeks are tested first, so they decide the meaning even when months or years are present
        // too. Only here must the values lie within 1 to 7.
        if (p->weeks != nullptr) {
            return o.put("%*sDays of the week: ", in, "") && put_numbers(o, d->choice.intDay, kDayNames, 1, 7);
        }
        // The results of these puts may be dropped, since Out remembers the failure and
        // put_numbers returns it. With neither months nor years, the numbers appear without label
        // or indent.
        if (p->months != nullptr) {
            o.put("%*sDays of the month: ", in, "");
        } else if (p->years != nullptr) {
            o.put("%*sDays of the year: ", in, "");
        }
        return put_numbers(o, d->choice.intDay, nullptr, 0, 0);
    case KVRL_TIME_SPEC_DAY_TYPE_BIT:
        return o.put("%*sDays: ", in, "") && put_bits(o, d->choice.bitDay, kDayNames, 7);
    case KVRL_TIME_SPEC_DAY_TYPE_DAY_OF: {
        const KVRL_TIME_SPEC_X_DAY_OF *x = d->choice.dayOf;
        if (!o.put("%*sDays: ", in, "")) {
            return false;
        }
        // Must come before the lookup, as type is used directly as an index into kOrdinals.
        if (x->type < 0 || x->type > KVRL_TIME_SPEC_X_DAY_OF_FIFTH) {
            return o.fail();
        }
        // Every member of the choice is a named day at the same place.
        return o.put("%s", kOrdinals[x->type]) && put_named_day(o, x->choice.first);
    }
    default:
        return o.fail();
    }
}

// Integer weeks take their label from months first, then years, in the same way as put_days. The
// other two forms use a plain label.
bool put_weeks(Out &o, const KVRL_TIME_PERIOD *p, int in) {
    const KVRL_TIME_SPEC_WEEKS *w = p->weeks;
    switch (w->type) {
    case KVRL_TIME_SPEC_WEEKS_TYPE_ALL:
        return o.put("%*sWeeks: ", in, "") && o.put("ALL");
    case KVRL_TIME_SPEC_WEEKS_TYPE_INT:
        if (p->months != nullptr) {
            o.put("%*sWeeks of the month: ", in, "");
        } else if (p->years != nullptr) {
            o.put("%*sWeeks of the year: ", in, "");
        }
        return put_numbers(o, w->choice.intWeek, nullptr, 0, 0);
    case KVRL_TIME_SPEC_WEEKS_TYPE_BIT:
        return o.put("%*sWeeks: ", in, "") && put_bits(o, w->choice.bitWeek, kWeekWords, 5);
    default:
        return o.fail();
    }
}

bool put_months(Out &o, const KVRL_TIME_SPEC_MONTH *m, int in) {
    if (!o.put("%*sMonths: ", in, "")) {
        return false;
    }
    switch (m->type) {
    case KVRL_TIME_SPEC_MONTH_TYPE_ALL:
        return o.put("ALL");
    case KVRL_TIME_SPEC_MONTH_TYPE_INT:
        // An integer month 9 reads "SEP" from this table, while the same month given as bit 8
        // reads "SEPT" from kMonthBitWords.
        return put_numbers(o, m->choice.intMonth, kMonthNames, 1, 12);
    case KVRL_TIME_SPEC_MONTH_TYPE_BIT:
        return put_bits(o, m->choice.bitMonth, kMonthBitWords, 12);
    default:
        return o.fail();
    }
}

// Indents grow from i: 8 for the heading, 12 for the fields, 16 for each band. "%*s" with an empty
// string writes just that many spaces.
bool put_period(Out &o, const KVRL_TIME_PERIOD *p, int i) {
    const int in = i + 12;
    if (!o.put("%*sPeriod:\n", i + 8, "")) {
        return false;
    }
    if (p->timesOfDay != nullptr) {
        if (!o.put("%*sDaytime bands:\n", in, "")) {
            return false;
        }
        for (int b = 0; b < KOVREL_sk_count(p->timesOfDay); ++b) {
            const auto *band = static_cast<const KVRL_DAY_TIME_BAND *>(KOVREL_sk_get(p->timesOfDay, b));
            // A band with only a start of hour 9 prints "09:00:00 - 23:59:59".
            if (!o.put("%*s", i + 16, "") || !put_day_time(o, band->startDayTime, "00:00:00") || !o.put(" - ") ||
                !put_day_time(o, band->endDayTime, "23:59:59") || !o.put("\n")) {
                return false;
            }
        }
    }
    if (p->days != nullptr && (!put_days(o, p, in) || !o.put("\n"))) {
        return false;
    }
    if (p->weeks != nullptr && (!put_weeks(o, p, in) || !o.put("\n"))) {
        return false;
    }
    if (p->months != nullptr && (!put_months(o, p->months, in) || !o.put("\n"))) {
        return false;
    }
    // Years come last and end without a newline; i2r_KVRL_TIME_SPEC writes the one that follows. A
    // period without years has already ended its line, so that newline leaves a blank line there.
    if (p->years != nullptr) {
        if (!o.put("%*sYears: ", in, "")) {
            return false;
        }
        for (int y = 0; y < KOVREL_sk_count(p->years); ++y) {
            long long v = 0;
            if (!get_int(static_cast<const ASN1_INTEGER *>(KOVREL_sk_get(p->years, y)), &v)) {
                return o.fail();
            }
            // Pads to four digits, so 987 prints as "0987".
            if ((y > 0 && !o.put(", ")) || !o.put("%04lld", v)) {
                return false;
            }
        }
    }
    return o.good();
}

bool put_absolute(Out &o, const KVRL_TIME_SPEC_ABSOLUTE *a, int i) {
    if (!o.put("%*sAbsolute: ", i + 4, "")) {
        return false;
    }
    // Turns a failure of the library printer into the remembered one, so that later puts stop as
    // well.
    auto time = [&o](const ASN1_GENERALIZEDTIME *t) {
        if (ASN1_TIME_print_ex(o.bio(), t, 0) <= 0) {
            return o.fail();
        }
        return true;
    };
    // The case with both bounds has to be tested first, or the single-bound tests below would
    // catch it and drop the other bound. The && chain keeps the order of the text and stops at the
    // first failure.
    if (a->startTime != nullptr && a->endTime != nullptr) {
        return o.put("Any time between ") && time(a->startTime) && o.put(" and ") && time(a->endTime);
    }
    if (a->startTime != nullptr) {
        return o.put("Any time after ") && time(a->startTime);
    }
    if (a->endTime != nullptr) {
        return o.put("Any time until ") && time(a->endTime);
    }
    // An interval without bounds is reported in the text but is not an error, so printing goes on.
    return o.put("INVALID (EMPTY)");
}

}  // namespace

// Returns 1 on success and 0 on failure; what was written before a failure stays in the stream.
// The value must be a KVRL_TIME_SPEC whose time member is set, as both are dereferenced without a
// test.
extern "C" int i2r_KVRL_TIME_SPEC(const X509V3_EXT_METHOD *, void *value, BIO *out, int i) {
    const auto *spec = static_cast<const KVRL_TIME_SPEC *>(value);
    Out o(out);
    if (spec->timeZone != nullptr) {
        long long tz = 0;
        // The sign is always shown and counts toward the width of three: 5 prints as "UTC+05:00"
        // and -8 as "UTC-08:00".
        if (!get_int(spec->timeZone, &tz) || !o.put("%*sTimezone: UTC%+03lld:00\n", i, "", tz)) {
            return 0;
        }
    }
    if (!(spec->notThisTime > 0 ? o.put("%*sNOT this time:\n", i, "") : o.put("%*sTime:\n", i, ""))) {
        return 0;
    }
    const KVRL_TIME_SPEC_TIME *t = spec->time;
    switch (t->type) {
    case KVRL_TIME_SPEC_TIME_TYPE_ABSOLUTE:
        if (!put_absolute(o, t->choice.absolute, i)) {
            return 0;
        }
        break;
    case KVRL_TIME_SPEC_TIME_TYPE_PERIODIC:
        if (!o.put("%*sPeriodic:\n", i + 4, "")) {
            return 0;
        }
        for (int n = 0; n < KOVREL_sk_count(t->choice.periodic); ++n) {
            // The newline goes before each period but the first, and the closing put supplies the
            // one after the last.
            if ((n > 0 && !o.put("\n")) ||
                !put_period(o, static_cast<const KVRL_TIME_PERIOD *>(KOVREL_sk_get(t->choice.periodic, n)), i)) {
                return 0;
            }
        }
        break;
    default:
        return 0;
    }
    // Out refuses to write after an earlier failure, so this last result covers the whole output.
    return o.put("\n") ? 1 : 0;
}
