/*
 * Runs tables of dates, spans and instants through the OLE and CTime classes and compares the
 * results with fixed expected values. Most fields are compared as one text: the value goes through
 * its getters into Show, so a mismatch prints a whole date rather than a single number. Tests that
 * depend on the zone or the clock use the DateTimeTest fixture, which sets Japan's time first and
 * clears the test clock at the end. The plain tests work on zone-free OLE values, spans and the
 * exception type. A test that changes the zone must do so before it builds or shows a CTime,
 * because both steps read the zone in force at that moment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/datetime.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/timezone.h"

namespace {

using testsupport::SetTimeZone;
using testsupport::TimeZoneRestorer;

// Japan's time for each test unless the test sets another zone; the
// previous TZ comes back afterwards.
class DateTimeTest : public ::testing::Test {
protected:
    void SetUp() override { SetTimeZone("JST-9"); }
    // TearDown also runs after a failed ASSERT has ended the test early, so a clock set by one
    // test can't leak into the next.
    void TearDown() override { ClearTestClock(); }

private:
    // Constructed with the fixture, before SetUp changes TZ, and destroyed after TearDown. Moving
    // the SetTimeZone call into an earlier member's initializer would make the restorer start from
    // the wrong zone.
    TimeZoneRestorer zone_;
};

// A POSIX zone rule, where the sign is reversed: CET-1 is one hour ahead of UTC. Summer time
// starts on the last Sunday of March at 02:00, the default hour, and ends on the last Sunday of
// October at 03:00 summer time.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Plain ints, so that the tables can also hold fields out of range, such as hour 24 or minute -1.
struct Fields {
    int y, mo, d, h, mi, s;
};

std::string Show(const Fields& f) {
    char buf[48];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.y, f.mo, f.d, f.h, f.mi, f.s);
    return buf;
}
// The getters return -1 unless the status is valid, so an invalid date shows as "-001--1--1
// -1:-1:-1" and can't pass for a real one.
std::string Show(const COleDateTime& t) {
    return Show(Fields{t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(), t.GetMinute(), t.GetSecond()});
}
// Shows local fields, so the text for one and the same CTime changes with TZ.
std::string Show(const CTime& t) {
    return Show(Fields{t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(), t.GetMinute(), t.GetSecond()});
}

}  // namespace

// The OLE encoding: the day part counts from 1899-12-30 (negative before it)
// and the fraction is always the time since that day's midnight.
TEST(OleDate, EncodingOfDatesAroundAndBeforeDayZero) {
    struct Case {
        DATE value;
        Fields f;
        int dayOfWeek, dayOfYear;
    };
    // In -365.5 the day part -365 leads to 1898-12-30 and the .5 is noon of that day. 1899-12-30
    // is day 364 because 1899 has 365 days, and 2024-03-05 is day 31 + 29 + 5 = 65. The first and
    // last rows in date order are the two ends of the valid range.
    const Case cases[] = {
        {0.0, {1899, 12, 30, 0, 0, 0}, 7, 364},
        {1.0, {1899, 12, 31, 0, 0, 0}, 1, 365},
        {2.5, {1900, 1, 1, 12, 0, 0}, 2, 1},
        {-1.0, {1899, 12, 29, 0, 0, 0}, 6, 363},
        {-1.25, {1899, 12, 29, 6, 0, 0}, 6, 363},
        {-1.75, {1899, 12, 29, 18, 0, 0}, 6, 363},
        {-365.5, {1898, 12, 30, 12, 0, 0}, 6, 364},
        {-364.5, {1898, 12, 31, 12, 0, 0}, 7, 365},
        {36526.0, {2000, 1, 1, 0, 0, 0}, 7, 1},
        {45356.0 + 0.75, {2024, 3, 5, 18, 0, 0}, 3, 65},
        {-657434.0, {100, 1, 1, 0, 0, 0}, 6, 1},
        {2958465.0 + 86399.0 / 86400, {9999, 12, 31, 23, 59, 59}, 6, 365},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.f));
        const COleDateTime dt(c.value);
        ASSERT_EQ(dt.GetStatus(), COleDateTime::valid);
        EXPECT_EQ(Show(dt), Show(c.f));
        EXPECT_EQ(dt.GetDayOfWeek(), c.dayOfWeek);
        EXPECT_EQ(dt.GetDayOfYear(), c.dayOfYear);

        // The way back, from fields to the encoded value. The tolerance of 1e-9 days is about 0.09
        // ms, far below a second, yet still about two steps of a double near 2958465.
        const COleDateTime built(c.f.y, c.f.mo, c.f.d, c.f.h, c.f.mi, c.f.s);
        ASSERT_EQ(built.GetStatus(), COleDateTime::valid);
        EXPECT_NEAR(built.m_dt, c.value, 1e-9);

        SYSTEMTIME st{};
        ASSERT_TRUE(dt.GetAsSystemTime(st));
        EXPECT_EQ(Show(Fields{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond}), Show(c.f));
        // SYSTEMTIME counts Sunday as 0 while GetDayOfWeek counts it as 1, hence the + 1.
        EXPECT_EQ(st.wDayOfWeek + 1, c.dayOfWeek);
        EXPECT_NEAR(COleDateTime(st).m_dt, c.value, 1e-9);
    }
    // -0.5 and 0.5 are the same moment: the sign of day zero carries no date.
    EXPECT_EQ(Show(COleDateTime(-0.5)), Show(COleDateTime(0.5)));
    // Both have the continuous day count 0.5, so they must be equal although the raw doubles
    // differ.
    EXPECT_TRUE(COleDateTime(-0.5) == COleDateTime(0.5));
}

// Rounding moves forward in time, not to the nearest raw double. -2 - 86399.6 / 86400 is about
// -2.999995: day -2 is 1899-12-28, and its last half second rounds up to 1899-12-29. Rounding the
// raw value to -3 would give 1899-12-27.
TEST(OleDate, FieldsRoundToTheNearestSecond) {
    // 23:59:59.6 on 2024-03-05 shows as midnight of the next day.
    EXPECT_EQ(Show(COleDateTime(45356.0 + 86399.6 / 86400)), "2024-03-06 00:00:00");
    EXPECT_EQ(Show(COleDateTime(45356.0 + 86399.4 / 86400)), "2024-03-05 23:59:59");
    // The same before day zero, where the fraction is written negative.
    EXPECT_EQ(Show(COleDateTime(-2.0 - 86399.6 / 86400)), "1899-12-29 00:00:00");
}

TEST(OleDate, ArithmeticAndOrderUseTheContinuousDayCount) {
    struct Case {
        DATE start;
        double span;
        DATE result;
    };
    // The results follow from the day count: -1.25 counts as -0.75, and adding 1.0 gives 0.25. In
    // the last row 36526 - 36526.5 is -0.5, which is noon of day -1 and so is written -1.5.
    const Case cases[] = {
        {-1.25, 1.0, 0.25},    // 1899-12-29 06:00 + 1 day = 1899-12-30 06:00
        {0.25, -1.0, -1.25},
        {-1.25, 0.5, -1.75},   // 06:00 + 12 hours = 18:00 the same day
        {-1.75, 0.5, 0.25},    // 18:00 + 12 hours = 06:00 the next day
        {0.5, -0.75, -1.75},
        {-2.5, -1.5, -3.0},    // 1899-12-28 12:00 - 36 hours = 1899-12-27 00:00
        {36526.0, -36526.5, -1.5},
    };
    // One row checks three operations: start + span, result - start and result - span. The values
    // are multiples of a quarter, which a double holds exactly, so no tolerance for rounding is
    // needed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const COleDateTime sum = COleDateTime(c.start) + COleDateTimeSpan(c.span);
        EXPECT_EQ(sum.GetStatus(), COleDateTime::valid);
        EXPECT_DOUBLE_EQ(sum.m_dt, c.result);
        EXPECT_DOUBLE_EQ((COleDateTime(c.result) - COleDateTime(c.start)).GetTotalDays(), c.span);
        EXPECT_DOUBLE_EQ((COleDateTime(c.result) - COleDateTimeSpan(c.span)).m_dt, c.start);
    }
    // 18:00 is later than 06:00 on 1899-12-29, although -1.75 < -1.25.
    EXPECT_TRUE(COleDateTime(-1.75) > COleDateTime(-1.25));
    EXPECT_TRUE(COleDateTime(-1.25) < COleDateTime(0.0));
    // -2.0 is midnight and -1.75 is 18:00 of the following day, with day counts -2 and -0.25.
    EXPECT_TRUE(COleDateTime(-2.0) < COleDateTime(-1.75));
    EXPECT_FALSE(COleDateTime(-1.25) == COleDateTime(-1.75));

    // Quarter hours between two date-times come out of the difference exactly.
    const COleDateTimeSpan quarter = COleDateTime(2004, 1, 1, 0, 15, 0) - COleDateTime(2004, 1, 1, 0, 0, 0);
    // A quarter of an hour is 1/96 day, which has no exact binary form. Doubles near 37987
    // (2004-01-01) lie about 6e-7 seconds apart, well inside the tolerance.
    EXPECT_NEAR(quarter.GetTotalSeconds(), 900.0, 1e-4);
    // The operands are stored as 1.0 and -1.5. Subtracting the raw values would give 2.5 days; the
    // day counts 1.0 and -0.5 give the true 1.5.
    const COleDateTimeSpan across = COleDateTime(1899, 12, 31, 0, 0, 0) - COleDateTime(1899, 12, 29, 12, 0, 0);
    EXPECT_DOUBLE_EQ(across.GetTotalDays(), 1.5);
}

// A sum that lands a rounding error short of a midnight before day zero has
// a fraction that rounds to a whole day; it is that midnight, not a day or two
// earlier.
TEST(OleDate, SumsJustShortOfAMidnightBeforeDayZero) {
    struct Case {
        const char* what;
        COleDateTime sum;
        const char* shown;
    };
    COleDateTime at0712;
    at0712.SetTime(7, 12, 0);  // 0.3 days
    // In doubles 0.1 + 0.2 exceeds 0.3 by 2^-54, so the first row can end just below zero, like
    // the second. Splitting -2^-54 with floor gives day -1 and the fraction 1 - 2^-54, which a
    // double rounds to 1.0. Encoded as -1 - 1.0 that would be -2.0, two days early.
    const Case cases[] = {
        {"07:12 - (02:24 + 04:48)", at0712 - (COleDateTimeSpan(0, 2, 24, 0) + COleDateTimeSpan(0, 4, 48, 0)),
         "1899-12-30 00:00:00"},
        {"day zero - 2^-54", COleDateTime(0.0) + COleDateTimeSpan(-std::ldexp(1.0, -54)), "1899-12-30 00:00:00"},
        {"-1 day - 2^-52", COleDateTime(0.0) + COleDateTimeSpan(-1.0 - std::ldexp(1.0, -52)), "1899-12-29 00:00:00"},
        {"-1023 days - 2^-43", COleDateTime(0.0) + COleDateTimeSpan(-1023.0 - std::ldexp(1.0, -43)),
         "1897-03-12 00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.sum.GetStatus(), COleDateTime::valid);
        EXPECT_EQ(Show(c.sum), c.shown);
    }
}

TEST(OleDate, ValidityOfFieldsAndValues) {
    struct Case {
        Fields f;
        bool ok;
    };
    // 1900 is not a leap year, being divisible by 100 but not by 400, so its 29 February is
    // refused. The year rows sit just inside and just outside both ends of 100..9999.
    const Case cases[] = {
        {{99, 12, 31, 23, 59, 59}, false}, {{100, 1, 1, 0, 0, 0}, true},
        {{9999, 12, 31, 23, 59, 59}, true}, {{10000, 1, 1, 0, 0, 0}, false},
        {{2023, 2, 29, 0, 0, 0}, false},   {{2024, 2, 29, 0, 0, 0}, true},
        {{1900, 2, 29, 0, 0, 0}, false},   {{2024, 4, 31, 0, 0, 0}, false},
        {{2024, 0, 1, 0, 0, 0}, false},    {{2024, 13, 1, 0, 0, 0}, false},
        {{2024, 1, 0, 0, 0, 0}, false},    {{2024, 1, 1, 24, 0, 0}, false},
        {{2024, 1, 1, 0, 60, 0}, false},   {{2024, 1, 1, 0, 0, 60}, false},
        {{2024, 1, 1, -1, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.f));
        // Starts from a valid, non-zero value, so that the 0.0 expected after a failure proves
        // that SetDateTime cleared the old one.
        COleDateTime dt(45000.5);
        EXPECT_EQ(dt.SetDateTime(c.f.y, c.f.mo, c.f.d, c.f.h, c.f.mi, c.f.s), c.ok ? 0 : 1);
        EXPECT_EQ(dt.GetStatus(), c.ok ? COleDateTime::valid : COleDateTime::invalid);
        // The field constructor has no return value, so its status has to tell what the setter's 0
        // or 1 tells.
        EXPECT_EQ(COleDateTime(c.f.y, c.f.mo, c.f.d, c.f.h, c.f.mi, c.f.s).GetStatus(), dt.GetStatus());
        if (c.ok) {
            EXPECT_EQ(Show(dt), Show(c.f));
        } else {
            EXPECT_EQ(dt.m_dt, 0.0);
            EXPECT_EQ(dt.GetYear(), -1);
            EXPECT_EQ(dt.GetDayOfYear(), -1);
            SYSTEMTIME st{};
            EXPECT_FALSE(dt.GetAsSystemTime(st));
        }
    }

    struct Value {
        DATE v;
        bool ok;
    };
    // -657434.99 is smaller than -657434.0 but later on the same first day, so a lower limit
    // tested on the raw double would wrongly refuse it. -657435.0 is the day before. NaN fails
    // every ordered comparison, so a check that only asks "too small" or "too large" would let it
    // through.
    const Value values[] = {
        {-657434.0, true},  {-657434.99, true},  // 100-01-01 23:45:36
        {-657435.0, false}, {2958466.0, false},
        {2958465.0 + 86399.7 / 86400, false},   // rounds up into year 10000
        {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), false},
    };
    for (const Value& v : values) {
        EXPECT_EQ(COleDateTime(v.v).GetStatus(), v.ok ? COleDateTime::valid : COleDateTime::invalid) << v.v;
    }

    COleDateTime t;
    EXPECT_EQ(t.SetTime(6, 0, 0), 0);
    EXPECT_DOUBLE_EQ(t.m_dt, 0.25);
    // SetDate replaces the whole value: the 06:00 set just before is gone, otherwise the result
    // would be -1.25.
    EXPECT_EQ(t.SetDate(1899, 12, 29), 0);
    EXPECT_DOUBLE_EQ(t.m_dt, -1.0);
    // A failing setter turns a valid object invalid; it doesn't leave the earlier date in place.
    EXPECT_EQ(t.SetTime(25, 0, 0), 1);
    EXPECT_EQ(t.GetStatus(), COleDateTime::invalid);
}

TEST(OleDate, StatusCarriesThroughArithmetic) {
    const COleDateTime ok(1000.0);
    COleDateTime bad(1000.0);
    bad.SetStatus(COleDateTime::invalid);
    COleDateTime empty(1000.0);
    empty.SetStatus(COleDateTime::null);
    COleDateTimeSpan nullSpan(1.0);
    nullSpan.SetStatus(COleDateTimeSpan::null);

    EXPECT_EQ((ok + COleDateTimeSpan(1.0)).GetStatus(), COleDateTime::valid);
    EXPECT_EQ((ok + nullSpan).GetStatus(), COleDateTime::null);
    // Invalid wins over null, whichever side it stands on; the last subtraction below has them the
    // other way round.
    EXPECT_EQ((bad + nullSpan).GetStatus(), COleDateTime::invalid);
    EXPECT_EQ((ok - empty).GetStatus(), COleDateTimeSpan::null);
    EXPECT_EQ((empty - bad).GetStatus(), COleDateTimeSpan::invalid);
    // An invalid operand's value still takes part, as 0.0 after a failed conversion does.
    COleDateTime failed(FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu});
    EXPECT_EQ(failed.GetStatus(), COleDateTime::invalid);
    // The failed conversion left 0.0, so the difference is 1000 - 0, even though its status is
    // invalid.
    EXPECT_DOUBLE_EQ((ok - failed).GetTotalDays(), 1000.0);
    // Leaving the range makes the result invalid.
    EXPECT_EQ((COleDateTime(9999, 12, 31, 0, 0, 0) + COleDateTimeSpan(1.0)).GetStatus(), COleDateTime::invalid);
}

TEST(OleDateSpan, WholePartsCarryTheSign) {
    struct Case {
        double days;
        LONG d, h, m, s;
    };
    // Rounding to whole seconds comes before splitting. 0.99999999 days is 86399.999 seconds,
    // which becomes 86400 and so one full day, not 23:59:59. The last row is 21599.6 seconds,
    // which becomes 21600, or 6 hours.
    const Case cases[] = {
        {1.5, 1, 12, 0, 0},
        {-1.5, -1, -12, 0, 0},
        {1.0 + (2 * 3600 + 3 * 60 + 4) / 86400.0, 1, 2, 3, 4},
        {-(1.0 + (2 * 3600 + 3 * 60 + 4) / 86400.0), -1, -2, -3, -4},
        {0.99999999, 1, 0, 0, 0},  // rounded to the second first
        {0.25 - 0.4 / 86400, 0, 6, 0, 0},
    };
    for (const Case& c : cases) {
        const COleDateTimeSpan span(c.days);
        EXPECT_EQ(span.GetDays(), c.d) << c.days;
        EXPECT_EQ(span.GetHours(), c.h) << c.days;
        EXPECT_EQ(span.GetMinutes(), c.m) << c.days;
        EXPECT_EQ(span.GetSeconds(), c.s) << c.days;
    }
    const COleDateTimeSpan built(1, 2, 3, 4);
    // 86400 + 2 * 3600 + 3 * 60 + 4 = 93784 seconds.
    EXPECT_NEAR(built.GetTotalSeconds(), 93784.0, 1e-6);
    EXPECT_NEAR(built.GetTotalHours(), 93784.0 / 3600, 1e-9);
    EXPECT_NEAR((-built).GetTotalDays(), -93784.0 / 86400, 1e-12);
}

// The cast to __time64_t picks the constructor: a plain 0 would convert equally well to DATE and
// to __time64_t and wouldn't compile.
TEST_F(DateTimeTest, OleDateFromInstantsAndFileTimes) {
    // A time_t becomes local fields; a FILETIME keeps its own (UTC) fields.
    EXPECT_EQ(Show(COleDateTime(static_cast<__time64_t>(0))), "1970-01-01 09:00:00");
    EXPECT_EQ(Show(COleDateTime(UnixTimeToFileTime(0))), "1970-01-01 00:00:00");
    FILETIME local{};
    const FILETIME utc = UnixTimeToFileTime(1709650799);
    // The zone is applied here, outside COleDateTime, which then takes the local FILETIME's fields
    // as they stand.
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(Show(COleDateTime(local)), "2024-03-05 23:59:59");

    // The instant is one second before midnight in Japan, so advancing the clock by 1000 ms must
    // change the date as well as the time.
    SetTestClock(UnixTimeToFileTime(1709650799));
    EXPECT_EQ(Show(COleDateTime::GetCurrentTime()), "2024-03-05 23:59:59");
    AdvanceTestClock(1000);
    EXPECT_EQ(Show(COleDateTime::GetCurrentTime()), "2024-03-06 00:00:00");
}

TEST_F(DateTimeTest, CTimeFromLocalFields) {
    struct Case {
        const char* tz;
        Fields f;
        int dst;
        __time64_t expected;
        int dayOfWeek;
    };
    // 14:00 on 15 July is 12:00 UTC in summer time. With dst 0 it is read as winter time, 13:00
    // UTC, hence + 3600. 13:00 on 15 January is 12:00 UTC, and with dst 1 it becomes 11:00 UTC,
    // hence - 3600.
    const Case cases[] = {
        {"UTC0", {2000, 1, 1, 0, 0, 0}, -1, 946684800, 7},
        {"JST-9", {2024, 3, 5, 23, 59, 59}, -1, 1709650799, 3},
        {"JST-9", {1970, 1, 1, 9, 0, 0}, -1, 0, 5},
        {"JST-9", {2040, 1, 1, 9, 0, 0}, -1, 2208988800LL, 1},  // past 2038
        {kCentralEurope, {2024, 1, 15, 13, 0, 0}, -1, 1705320000, 2},
        {kCentralEurope, {2024, 7, 15, 14, 0, 0}, -1, 1721044800, 2},
        // An explicit flag overrides the zone's rule.
        {kCentralEurope, {2024, 7, 15, 14, 0, 0}, 0, 1721044800 + 3600, 2},
        {kCentralEurope, {2024, 1, 15, 13, 0, 0}, 1, 1705320000 - 3600, 2},
    };
    for (const Case& c : cases) {
        SetTimeZone(c.tz);
        SCOPED_TRACE(std::string(c.tz) + " " + Show(c.f));
        const CTime t(c.f.y, c.f.mo, c.f.d, c.f.h, c.f.mi, c.f.s, c.dst);
        EXPECT_EQ(t.GetTime(), c.expected);
        // With a flag that contradicts the zone, the instant shows an hour off the given fields:
        // the July row reads back as 15:00. Only rows with -1 can return their own fields.
        if (c.dst < 0) {
            EXPECT_EQ(Show(t), Show(c.f));
        }
        EXPECT_EQ(CTime(c.expected).GetDayOfWeek(), c.dayOfWeek);

        SYSTEMTIME st{};
        st.wYear = static_cast<WORD>(c.f.y);
        st.wMonth = static_cast<WORD>(c.f.mo);
        st.wDay = static_cast<WORD>(c.f.d);
        st.wHour = static_cast<WORD>(c.f.h);
        st.wMinute = static_cast<WORD>(c.f.mi);
        st.wSecond = static_cast<WORD>(c.f.s);
        EXPECT_EQ(CTime(st, c.dst).GetTime(), c.expected);
        EXPECT_EQ(CTime(UnixTimeToFileTime(c.expected)).GetTime(), c.expected);
        if (c.dst < 0) {
            SYSTEMTIME back{};
            ASSERT_TRUE(t.GetAsSystemTime(back));
            EXPECT_EQ(Show(Fields{back.wYear, back.wMonth, back.wDay, back.wHour, back.wMinute, back.wSecond}),
                      Show(c.f));
            EXPECT_EQ(back.wDayOfWeek + 1, c.dayOfWeek);
        }
    }
}

// Fields that the change to summer time skips or the change back shows
// twice give one instant, whatever the process converted before: a skipped
// time moves forward past the gap, a repeated one is its first occurrence.
TEST_F(DateTimeTest, CTimeOfSkippedAndRepeatedLocalTimesIsFixed) {
    struct Case {
        Fields f;
        __time64_t expected;
    };
    // The third row marks the end of the repeated hour. Clocks go from 03:00 summer time back to
    // 02:00, so 03:00 is shown just once, in winter time.
    const Case cases[] = {
        {{2024, 3, 31, 2, 30, 0}, 1711848600},   // 01:30 UTC, shown as 03:30 summer time
        {{2024, 10, 27, 2, 30, 0}, 1729989000},  // 00:30 UTC, the summer-time 02:30
        {{2024, 10, 27, 3, 0, 0}, 1729994400},   // 02:00 UTC, winter time
    };
    SetTimeZone(kCentralEurope);
    // The warm-ups leave a winter offset of one hour or a summer offset of two as the last one
    // used. A conversion that leaned on it would give different instants in the two passes.
    for (const Fields& warmUp : {Fields{2024, 1, 15, 12, 0, 0}, Fields{2024, 7, 15, 12, 0, 0}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(Show(c.f) + " after " + Show(warmUp));
            (void)CTime(warmUp.y, warmUp.mo, warmUp.d, warmUp.h, warmUp.mi, warmUp.s);
            EXPECT_EQ(CTime(c.f.y, c.f.mo, c.f.d, c.f.h, c.f.mi, c.f.s).GetTime(), c.expected);
        }
    }
}

TEST_F(DateTimeTest, CTimeRejectsFieldsItCannotHold) {
    // The day limit is 31 whatever the month, so 32 January is refused while 31 February rolls
    // over, as checked at the end.
    const Fields bad[] = {
        {1969, 12, 31, 23, 59, 59}, {3001, 1, 1, 0, 0, 0}, {2024, 0, 1, 0, 0, 0}, {2024, 13, 1, 0, 0, 0},
        {2024, 1, 0, 0, 0, 0},      {2024, 1, 32, 0, 0, 0}, {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, -1, 0, 0},
        {2024, 1, 1, 0, 60, 0},     {2024, 1, 1, 0, 0, 60},
        {1970, 1, 1, 0, 0, 0},  // in Japan that is 1969-12-31 15:00 UTC
    };
    for (const Fields& f : bad) {
        try {
            CTime t(f.y, f.mo, f.d, f.h, f.mi, f.s);
            // Reached only if the constructor returns. An exception of another type isn't caught
            // here and fails the test through the framework.
            ADD_FAILURE() << Show(f) << " accepted as " << t.GetTime();
        } catch (const CAtlException& e) {
            EXPECT_EQ(static_cast<HRESULT>(e), E_FAIL) << Show(f);
        }
    }
    EXPECT_THROW(CTime(FILETIME{0, 0}), CAtlException);  // 1601
    // A day past the month's end rolls over rather than failing.
    EXPECT_EQ(Show(CTime(2023, 2, 31, 12, 0, 0)), "2023-03-03 12:00:00");
}

TEST_F(DateTimeTest, CTimeArithmeticAndCurrentTime) {
    const CTime feb28(2024, 2, 28, 12, 0, 0);
    // A span of one day is 86400 seconds. It lands on the same clock time here because Japan's
    // zone has no summer time; across a change of offset the hour would move.
    const CTime next = feb28 + CTimeSpan(1, 0, 0, 0);
    EXPECT_EQ(Show(next), "2024-02-29 12:00:00");
    EXPECT_EQ(Show(next + CTimeSpan(1, 12, 0, 0)), "2024-03-02 00:00:00");
    // From noon on 28 February to midnight on 1 March is 12 + 24 hours, as 2024 has a 29 February.
    EXPECT_EQ((CTime(2024, 3, 1, 0, 0, 0) - feb28).GetTotalHours(), 36);
    CTime moving = next;
    moving -= CTimeSpan(0, 0, 0, 1);
    EXPECT_EQ(Show(moving), "2024-02-29 11:59:59");
    EXPECT_TRUE(moving < next);
    EXPECT_TRUE(next - feb28 > CTimeSpan(0, 23, 59, 59));

    SetTestClock(UnixTimeToFileTime(1709650799));
    EXPECT_EQ(CTime::GetCurrentTime().GetTime(), 1709650799);
    AdvanceTestClock(1000);
    EXPECT_EQ(Show(CTime::GetCurrentTime()), "2024-03-06 00:00:00");
}

TEST_F(DateTimeTest, CTimeFormat) {
    const CTime morning(2024, 3, 5, 8, 4, 9);   // a Tuesday
    const CTime evening(2024, 3, 5, 20, 4, 9);
    const CTime newYear(2023, 1, 1, 0, 0, 0);   // a Sunday
    const CTime monday(2023, 1, 2, 12, 0, 0);
    const CTime lastDay(2023, 12, 31, 0, 0, 0);
    struct Case {
        const CTime* t;
        const char16_t* format;
        const char16_t* expected;
    };
    // %U counts weeks from the first Sunday and %W from the first Monday, with days before it in
    // week 00. Sunday 1 January 2023 is therefore 01 and 00, and the Monday after it 01 and 01.
    // Midnight and noon are both hour 12 under %I, told apart by %p. The unknown %q and the lone %
    // at the end are copied unchanged.
    const Case cases[] = {
        {&morning, u"%Y-%m-%d %H:%M:%S", u"2024-03-05 08:04:09"},
        {&morning, u"%#d/%#m %#H:%M", u"5/3 8:04"},
        {&morning, u"%a %A %b %B", u"Tue Tuesday Mar March"},
        {&morning, u"%I %p|%y|%j|%w|%U|%W", u"08 AM|24|065|2|09|10"},
        {&evening, u"%I:%M %p", u"08:04 PM"},
        {&newYear, u"%a %U %W %j %I %p", u"Sun 01 00 001 12 AM"},
        {&monday, u"%a %U %W %I %p", u"Mon 01 01 12 PM"},
        {&lastDay, u"%a %U %W %j", u"Sun 53 52 365"},
        {&morning, u"%c", u"03/05/24 08:04:09"},
        {&morning, u"%x %X", u"03/05/24 08:04:09"},
        {&morning, u"%#x", u"Tuesday, March 5, 2024"},
        {&morning, u"%z %Z", u"+0900 JST"},
        {&morning, u"\u5E74%Y\u6708%#m", u"\u5E742024\u67083"},
        {&morning, u"100%% %q 5%", u"100% %q 5%"},
        {&morning, u"", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.t->Format(c.format).Str(), std::u16string(c.expected)) << Utf16ToUtf8(c.format);
    }
    // UTC fields for FormatGmt: 08:04 in Japan is 23:04 the day before.
    EXPECT_EQ(morning.FormatGmt(u"%Y-%m-%d %H:%M %z").Str(), u"2024-03-04 23:04 +0000");

    // A zone changed in the environment shows without the caller's tzset.
    setenv("TZ", "UTC0", 1);
    // TZ was changed with plain setenv, so Format has to pick up the new zone itself. The instant
    // is unchanged: 08:04 in Japan is 23:04 UTC.
    EXPECT_EQ(morning.Format(u"%H:%M").Str(), u"23:04");
}

TEST(TimeSpan, TotalsAndParts) {
    struct Case {
        CTimeSpan span;
        LONGLONG days, totalHours;
        LONG hours;
        LONGLONG totalMinutes;
        LONG minutes;
        LONGLONG totalSeconds;
        LONG seconds;
    };
    // Parts out of range carry over: 25 h 61 min 61 s is 93721 seconds, or 1 day 2:02:01. Division
    // truncates toward zero, so -59 seconds has zero minutes and keeps its sign in the seconds.
    // 25000 days is 2160000000 seconds, which needs 64-bit arithmetic when the span is built.
    const Case cases[] = {
        {CTimeSpan(1, 2, 3, 4), 1, 26, 2, 1563, 3, 93784, 4},
        {CTimeSpan(-1, -2, -3, -4), -1, -26, -2, -1563, -3, -93784, -4},
        {CTimeSpan(0, 25, 61, 61), 1, 26, 2, 1562, 2, 93721, 1},
        {CTimeSpan(25000, 0, 0, 0), 25000, 600000, 0, 36000000, 0, 2160000000LL, 0},  // past 2^31 seconds
        {CTimeSpan(static_cast<__time64_t>(-59)), 0, 0, 0, 0, 0, -59, -59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.span.GetTotalSeconds());
        EXPECT_EQ(c.span.GetDays(), c.days);
        EXPECT_EQ(c.span.GetTotalHours(), c.totalHours);
        EXPECT_EQ(c.span.GetHours(), c.hours);
        EXPECT_EQ(c.span.GetTotalMinutes(), c.totalMinutes);
        EXPECT_EQ(c.span.GetMinutes(), c.minutes);
        EXPECT_EQ(c.span.GetTotalSeconds(), c.totalSeconds);
        EXPECT_EQ(c.span.GetSeconds(), c.seconds);
    }
    EXPECT_EQ((CTimeSpan(1, 0, 0, 0) - CTimeSpan(0, 0, 0, 1)).GetTotalSeconds(), 86399);
}

TEST(AtlException, CarriesItsResultCode) {
    const CAtlException e(E_FAIL);
    EXPECT_EQ(static_cast<HRESULT>(e), E_FAIL);
    // E_FAIL is 0x80004005, and what() must contain its hex digits so that a log shows the code.
    EXPECT_NE(std::string(e.what()).find("80004005"), std::string::npos);
}
