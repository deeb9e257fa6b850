#include "geo/gpsweek.h"

#include <gtest/gtest.h>

#include "tests/support/timezone.h"

namespace {

class GpsWeekTest : public testing::Test {
protected:
    void SetUp() override { testsupport::SetTimeZone("UTC0"); }
    testsupport::TimeZoneRestorer restore_;
};

void ExpectStart(const HxGpsWeek& w, int year, int month, int day) {
    EXPECT_EQ(w.start.GetYear(), year);
    EXPECT_EQ(w.start.GetMonth(), month);
    EXPECT_EQ(w.start.GetDay(), day);
    EXPECT_EQ(w.start.GetHour(), 0);
    EXPECT_EQ(w.start.GetMinute(), 0);
    EXPECT_EQ(w.start.GetDayOfWeek(), 1);  // a Sunday
}

TEST_F(GpsWeekTest, DayOfYear) {
    struct Case { int year, dayOfYear, y, m, d; } cases[] = {
        {1980, 6, 1980, 1, 6},    // the epoch itself
        {1980, 12, 1980, 1, 6},   // Saturday of the first week
        {1980, 13, 1980, 1, 13},
        {2000, 1, 1999, 12, 26},
        {1999, 366, 1999, 12, 26},  // past the end of the year: 2000-01-01
        {2000, 100, 2000, 4, 9},  // a Sunday in spring
        {2024, 60, 2024, 2, 25},  // 29 February, a Thursday
        {1980, 1, 1980, 1, 6},    // before the epoch the week count stays 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << " day " << c.dayOfYear);
        ExpectStart(HxGpsWeek(c.year, c.dayOfYear), c.y, c.m, c.d);
    }
}

TEST_F(GpsWeekTest, DatesTimesAndOleDates) {
    ExpectStart(HxGpsWeek(2000, 1, 1), 1999, 12, 26);
    ExpectStart(HxGpsWeek(2024, 2, 29), 2024, 2, 25);
    ExpectStart(HxGpsWeek(CTime(2024, 2, 29, 13, 45, 0)), 2024, 2, 25);
    ExpectStart(HxGpsWeek(COleDateTime(2024, 2, 29, 23, 59, 59)), 2024, 2, 25);
    ExpectStart(HxGpsWeek(COleDateTime(2024, 3, 3, 0, 0, 0)), 2024, 3, 3);
}

TEST_F(GpsWeekTest, EmptyAndUnplaceableWeeks) {
    EXPECT_EQ(HxGpsWeek().start.GetTime(), 0);
    EXPECT_EQ(HxGpsWeek(2000, 2, 30).start.GetTime(), 0);   // no such date
    EXPECT_EQ(HxGpsWeek(1960, 5).start.GetTime(), 0);       // before CTime's range
    EXPECT_EQ(HxGpsWeek(1969, 359).start.GetTime(), 0);     // its week starts in 1969
    EXPECT_EQ(HxGpsWeek(2000000000, 1).start.GetTime(), 0);
    EXPECT_EQ(HxGpsWeek(2000, 2000000000).start.GetTime(), 0);
    COleDateTime invalid;
    invalid.SetStatus(COleDateTime::invalid);
    EXPECT_EQ(HxGpsWeek(invalid).start.GetTime(), 0);
}

TEST_F(GpsWeekTest, TimeOfWeek) {
    HxGpsWeek w(2000, 1);
    CTime t = w.TimeOfWeek(86400);
    EXPECT_EQ(t.GetYear(), 1999);
    EXPECT_EQ(t.GetMonth(), 12);
    EXPECT_EQ(t.GetDay(), 27);
    EXPECT_EQ(t.GetHour(), 0);
    CTime u = w.TimeOfWeek(3 * 86400 + 3600 + 61);
    EXPECT_EQ(u.GetDay(), 29);
    EXPECT_EQ(u.GetHour(), 1);
    EXPECT_EQ(u.GetMinute(), 1);
    EXPECT_EQ(u.GetSecond(), 1);
}

TEST_F(GpsWeekTest, SummerTimeKeepsMidnightSundays) {
    testsupport::SetTimeZone("EST5EDT,M3.2.0,M11.1.0");
    // The epoch lies in standard time, these weeks in summer time.
    ExpectStart(HxGpsWeek(2000, 100), 2000, 4, 9);
    ExpectStart(HxGpsWeek(2000, 7, 15), 2000, 7, 9);
    ExpectStart(HxGpsWeek(2000, 3, 12), 2000, 3, 12);  // the day summer time begins
    CTime t = HxGpsWeek(2000, 100).TimeOfWeek(86400);
    EXPECT_EQ(t.GetDay(), 10);
    EXPECT_EQ(t.GetHour(), 0);
}

}  // namespace
