/*
 * Checks the Win32 time layer against fixed tables of instants, calendar dates and zones, mostly
 * by converting a value one way, comparing it and converting it back. Small helpers build
 * SYSTEMTIME and FILETIME values from plain fields and turn fields into text, so that one
 * comparison covers a whole struct. Tests that depend on TZ, the test clock or the tick offset
 * share a fixture, because those settings belong to the whole process and would leak into later
 * tests. Zone tests must set the zone before they convert, and tests of failure clear the last
 * error before the call they examine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "platform/wintime.h"
#include "tests/support/timezone.h"

namespace {

using testsupport::SetTimeZone;
using testsupport::TimeZoneRestorer;

// Each test may set TZ; the previous value comes back afterwards, and the
// test clock and tick offset are put back to the real ones.
class ZoneTest : public ::testing::Test {
protected:
    // Runs even when a failed ASSERT leaves the test body early, so a frozen clock or shifted tick
    // count does not reach the next test.
    void TearDown() override {
        ClearTestClock();
        SetTestTickOffset(0);
    }

private:
    // Lives as long as the fixture object, which is built anew for each test and destroyed after
    // TearDown.
    TimeZoneRestorer zone_;
};

// POSIX rule strings need no zone database on the machine.
constexpr const char* kJapan = "JST-9";
// POSIX offsets count westward, so -1 means one hour ahead of UTC. Summer time runs from the last
// Sunday in March at 02:00 (the default hour) to the last Sunday in October at 03:00 summer time.
// In 2024 these are 31 March and 27 October, both at 01:00 UTC.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Does no range check, so the tests can build invalid dates with it. wDayOfWeek stays 0, and a
// test that compares the weekday must fill it in itself.
SYSTEMTIME Fields(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    st.wMilliseconds = static_cast<WORD>(ms);
    return st;
}

// Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value; a failed
// conversion is reported and the test goes on. The result does not depend on TZ, so tables may be
// built before the zone is set.
FILETIME FromFields(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    const SYSTEMTIME st = Fields(y, mo, d, h, mi, s);
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}

// The weekday is part of the text, so callers must set or zero it on both sides before comparing.
// Eight WORDs of at most five digits plus the separators need 51 bytes with the terminator, which
// fits the buffer.
std::string Show(const SYSTEMTIME& st) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow%u", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
    return buf;
}

}  // namespace

// Known instants, with their FILETIME counts and Unix seconds worked out
// independently of this code.
TEST(FileTime, KnownInstantsBothWays) {
    struct Case {
        ULONGLONG quad;
        __time64_t unix;
        SYSTEMTIME fields;
        WORD dayOfWeek;
    };
    // The 2038 row is 2^31 seconds, one more than a signed 32-bit count holds. The 1900 row lies
    // at -2203846184.75 seconds and so belongs to second -2203846185; division that truncates
    // toward zero would give -2203846184.
    const Case cases[] = {
        {0ULL, -11644473600LL, Fields(1601, 1, 1), 1},
        {116444736000000000ULL, 0, Fields(1970, 1, 1), 4},
        {116443872000000000ULL, -86400, Fields(1969, 12, 31), 3},
        {137919572480000000ULL, 2147483648LL, Fields(2038, 1, 19, 3, 14, 8), 2},
        {138534624000000000ULL, 2208988800LL, Fields(2040, 1, 1), 0},
        {94406274152500000ULL, -2203846185LL, Fields(1900, 3, 1, 12, 30, 15, 250), 4},
        {125963423999990000ULL, 951868799LL, Fields(2000, 2, 29, 23, 59, 59, 999), 2},
        {2650467743990000000ULL, 253402300799LL, Fields(9999, 12, 31, 23, 59, 59), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.fields));
        const FILETIME ft = FileTimeFromQuad(c.quad);
        EXPECT_EQ(FileTimeToUnixTime(ft), c.unix);

        FILETIME built{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.fields, &built));
        EXPECT_EQ(FileTimeToQuad(built), c.quad);

        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        SYSTEMTIME expected = c.fields;
        expected.wDayOfWeek = c.dayOfWeek;
        EXPECT_EQ(Show(back), Show(expected));

        // Unix seconds carry no fraction, so only rows on a whole second can return to the same
        // count. The 1900 and 2000 rows are left out here.
        if (c.quad % kFileTimePerSecond == 0) {
            EXPECT_EQ(FileTimeToQuad(UnixTimeToFileTime(c.unix)), c.quad);
        }
    }
}

TEST(FileTime, SubSecondAndOutOfRangeValues) {
    // Half a second before 1970 belongs to second -1, and its fraction counts forward.
    const FILETIME halfBefore = FileTimeFromQuad(kFileTimeUnixEpoch - 5000000);
    // 5000000 units of 100 ns are half a second. The instant -0.5 s is held as second -1 plus
    // 500000000 ns, which keeps tv_nsec from going negative.
    EXPECT_EQ(FileTimeToUnixTime(halfBefore), -1);
    const timespec ts = FileTimeToTimespec(halfBefore);
    EXPECT_EQ(ts.tv_sec, -1);
    EXPECT_EQ(ts.tv_nsec, 500000000);
    EXPECT_EQ(FileTimeToQuad(TimespecToFileTime(ts)), FileTimeToQuad(halfBefore));

    const timespec fine{1700000000, 123456789};
    const timespec fineBack = FileTimeToTimespec(TimespecToFileTime(fine));
    EXPECT_EQ(fineBack.tv_sec, fine.tv_sec);
    EXPECT_EQ(fineBack.tv_nsec, 123456700);  // 100 ns resolution

    // Before 1601 there is no FILETIME; past year 30828 the largest one stands in.
    EXPECT_EQ(FileTimeToQuad(UnixTimeToFileTime(-11644473601LL)), 0u);
    // 2^40 seconds is about 1.1e19 units, above 2^63 - 1 yet below 2^64. The limit is thus the
    // signed maximum, the last value FileTimeToSystemTime accepts.
    EXPECT_EQ(FileTimeToQuad(UnixTimeToFileTime(1LL << 40)), 0x7FFFFFFFFFFFFFFFULL);
}

TEST(FileTime, LargestValueAndTopBitRejected) {
    SYSTEMTIME st{};
    const FILETIME largest = FileTimeFromQuad(0x7FFFFFFFFFFFFFFFULL);
    ASSERT_TRUE(FileTimeToSystemTime(&largest, &st));
    // 2^63 - 1 units leave 4775807 units past the whole second, or 0.4775807 s, and the
    // milliseconds are cut to 477. The result cannot be converted back, since SystemTimeToFileTime
    // refuses year 30828.
    EXPECT_EQ(Show(st), Show([] {
                  SYSTEMTIME e = Fields(30828, 9, 14, 2, 48, 5, 477);
                  e.wDayOfWeek = 4;
                  return e;
              }()));

    SetLastError(0);
    // Year 1234 is before the first FILETIME, so no successful conversion could produce it;
    // finding it afterwards shows that the failed call left the output alone.
    const SYSTEMTIME sentinel = Fields(1234, 5, 6);
    st = sentinel;
    const FILETIME topBit = FileTimeFromQuad(0x8000000000000000ULL);
    EXPECT_FALSE(FileTimeToSystemTime(&topBit, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Show(st), Show(sentinel));
    FILETIME local{};
    // Cleared again, or the error left by the previous failure would satisfy the check below.
    SetLastError(0);
    EXPECT_FALSE(FileTimeToLocalFileTime(&topBit, &local));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FileTime, SystemTimeValidity) {
    struct Case {
        SYSTEMTIME st;
        bool ok;
    };
    // 1900 is no leap year because it divides by 100 but not by 400, while 2000 divides by both. A
    // leap second (second 60) is refused.
    const Case cases[] = {
        {Fields(2024, 13, 1), false},          {Fields(2024, 0, 1), false},
        {Fields(2024, 2, 30), false},          {Fields(2023, 2, 29), false},
        {Fields(1900, 2, 29), false},          {Fields(2024, 4, 31), false},
        {Fields(2024, 1, 0), false},           {Fields(2024, 1, 1, 24), false},
        {Fields(2024, 1, 1, 0, 60), false},    {Fields(2024, 1, 1, 0, 0, 60), false},
        {Fields(2024, 1, 1, 0, 0, 0, 1000), false}, {Fields(1600, 12, 31, 23, 59, 59), false},
        {Fields(30828, 1, 1), false},
        {Fields(2000, 2, 29), true},           {Fields(2024, 2, 29), true},
        {Fields(1601, 1, 1), true},            {Fields(30827, 12, 31, 23, 59, 59, 999), true},
        {Fields(2024, 4, 30, 23, 59, 59, 999), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.st));
        FILETIME ft{0x1234, 0x5678};
        SetLastError(0);
        EXPECT_EQ(SystemTimeToFileTime(&c.st, &ft), c.ok ? TRUE : FALSE);
        if (c.ok) {
            SYSTEMTIME back{};
            ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
            // The conversion fills in the real weekday, but the rows leave it 0.
            back.wDayOfWeek = 0;
            EXPECT_EQ(Show(back), Show(c.st));
        } else {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            EXPECT_EQ(ft.dwLowDateTime, 0x1234u);  // output untouched
            EXPECT_EQ(ft.dwHighDateTime, 0x5678u);
        }
    }
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FileTime, CompareIsUnsignedAcrossBothHalves) {
    struct Case {
        FILETIME a, b;
        LONG result;
    };
    // Initialisers give the low half first. Row one compares 2^32 with 2^32 - 1, so the high half
    // must decide; the rows with 0x80000000 would come out reversed if either half were compared
    // as signed.
    const Case cases[] = {
        {{0, 1}, {0xFFFFFFFFu, 0}, 1},
        {{0xFFFFFFFFu, 0}, {0, 1}, -1},
        {{0x80000000u, 5}, {0x7FFFFFFFu, 5}, 1},
        {{7, 0x80000000u}, {7, 0x7FFFFFFFu}, 1},
        {{42, 42}, {42, 42}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareFileTime(&c.a, &c.b), c.result);
}

TEST(Calendar, DayCountsAndLeapYears) {
    struct Case {
        int y, m, d;
        LONGLONG days;
    };
    // The absolute counts are pinned here, because the long walk below takes its starting value
    // from DaysFromCivil itself and proves only that the days are consecutive.
    const Case cases[] = {
        {1970, 1, 1, 0},        {2000, 3, 1, 11017},  {1600, 2, 29, -135081}, {1899, 12, 30, -25569},
        {100, 1, 1, -683003},   {9999, 12, 31, 2932896},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
        int y = 0, m = 0, d = 0;
        CivilFromDays(c.days, y, m, d);
        // Packs the date into one number, such as 20000301; month and day stay below 100, so
        // different dates cannot collide.
        EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d);
    }
    // Every day from year 1 to 10000 maps back onto itself, one day apart.
    LONGLONG expected = DaysFromCivil(1, 1, 1);
    for (int y = 1; y <= 10000; ++y) {
        for (int m = 1; m <= 12; ++m) {
            // The running count is not reset at a new month or year, so a wrong month length in
            // DaysInMonth shows up as a mismatch on the first day of the next month.
            for (int d = 1; d <= DaysInMonth(y, m); ++d, ++expected) {
                ASSERT_EQ(DaysFromCivil(y, m, d), expected) << y << "-" << m << "-" << d;
            }
        }
    }
    EXPECT_EQ(DaysInMonth(1900, 2), 28);
    EXPECT_EQ(DaysInMonth(2000, 2), 29);
    EXPECT_EQ(DaysInMonth(2100, 2), 28);
    EXPECT_EQ(DaysInMonth(2024, 13), 0);
}

TEST_F(ZoneTest, LocalFileTimeFollowsTheZoneAtThatInstant) {
    struct Case {
        const char* tz;
        FILETIME utc;
        SYSTEMTIME local;
    };
    // The 1960 row has a negative Unix time, and the last two rows lie on either side of the
    // summer-time change, one second apart.
    const Case cases[] = {
        {"UTC0", FromFields(2024, 1, 15, 12), Fields(2024, 1, 15, 12)},
        {kJapan, FromFields(2024, 3, 5, 23, 59, 59), Fields(2024, 3, 6, 8, 59, 59)},
        {kJapan, FromFields(1960, 6, 1, 20), Fields(1960, 6, 2, 5)},
        {kCentralEurope, FromFields(2024, 1, 15, 12), Fields(2024, 1, 15, 13)},
        {kCentralEurope, FromFields(2024, 7, 15, 12), Fields(2024, 7, 15, 14)},
        // The change to summer time: 01:00 UTC is 03:00 local, one second earlier 01:59:59.
        {kCentralEurope, FromFields(2024, 3, 31, 0, 59, 59), Fields(2024, 3, 31, 1, 59, 59)},
        {kCentralEurope, FromFields(2024, 3, 31, 1), Fields(2024, 3, 31, 3)},
    };
    for (const Case& c : cases) {
        SetTimeZone(c.tz);
        SCOPED_TRACE(std::string(c.tz) + " " + Show(c.local));
        FILETIME lft{};
        ASSERT_TRUE(FileTimeToLocalFileTime(&c.utc, &lft));
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&lft, &st));
        st.wDayOfWeek = 0;
        EXPECT_EQ(Show(st), Show(c.local));

        // The way back gives one answer because no row falls in the hour that the autumn change
        // repeats.
        FILETIME back{};
        ASSERT_TRUE(LocalFileTimeToFileTime(&lft, &back));
        EXPECT_EQ(FileTimeToQuad(back), FileTimeToQuad(c.utc));

        // The same instant taken as fields with a null zone, meaning the current one, must agree
        // with the FILETIME route.
        SYSTEMTIME utcFields{}, viaZone{};
        ASSERT_TRUE(FileTimeToSystemTime(&c.utc, &utcFields));
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utcFields, &viaZone));
        viaZone.wDayOfWeek = 0;
        EXPECT_EQ(Show(viaZone), Show(c.local));
    }
}

// Local times that a change of offset skips or shows twice resolve the same
// way whatever the process converted before (the C library's mktime keeps a
// guess from its previous call): a skipped time moves forward past the gap,
// a repeated one is its first (summer-time) occurrence.
TEST_F(ZoneTest, SkippedAndRepeatedLocalTimesDoNotDependOnEarlierConversions) {
    struct Case {
        const char* what;
        SYSTEMTIME local;
        FILETIME utc;
    };
    // Skipped 02:30 read at the winter offset is 01:30 UTC, when the clock already shows 03:30.
    // Repeated 02:30 occurs at 00:30 and 01:30 UTC, and the earlier one is wanted. 03:00 occurs
    // once, at 02:00 UTC, because the clock goes from 02:59:59 back to 02:00.
    const Case cases[] = {
        {"skipped 02:30 is 03:30 summer time", Fields(2024, 3, 31, 2, 30), FromFields(2024, 3, 31, 1, 30)},
        {"repeated 02:30 is the summer one", Fields(2024, 10, 27, 2, 30), FromFields(2024, 10, 27, 0, 30)},
        {"03:00 after the change is winter time", Fields(2024, 10, 27, 3, 0), FromFields(2024, 10, 27, 2, 0)},
        {"01:59:59 before the change is summer time", Fields(2024, 10, 27, 1, 59, 59),
         FromFields(2024, 10, 26, 23, 59, 59)},
    };
    SetTimeZone(kCentralEurope);
    // One winter and one summer date, so that a guess kept from either offset would be exposed.
    const SYSTEMTIME warmUps[] = {Fields(2024, 1, 15, 12), Fields(2024, 7, 15, 12)};
    for (const SYSTEMTIME& warmUp : warmUps) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " after " + Show(warmUp));
            FILETIME lft{}, utc{};
            ASSERT_TRUE(SystemTimeToFileTime(&warmUp, &lft));
            // Only the side effect matters; the result is overwritten below. Repeating it before
            // each case keeps the preceding case from being the last conversion.
            ASSERT_TRUE(LocalFileTimeToFileTime(&lft, &utc));
            ASSERT_TRUE(SystemTimeToFileTime(&c.local, &lft));
            ASSERT_TRUE(LocalFileTimeToFileTime(&lft, &utc));
            EXPECT_EQ(FileTimeToQuad(utc), FileTimeToQuad(c.utc));
        }
    }
}

TEST_F(ZoneTest, LocalConversionKeepsFractionsAndRejectsOtherZones) {
    SetTimeZone(kJapan);
    // 1234567 units are 0.1234567 s, finer than SYSTEMTIME's milliseconds, so a conversion that
    // went through fields would lose the tail.
    const FILETIME utc = FileTimeFromQuad(FileTimeToQuad(FromFields(2024, 3, 5)) + 1234567);
    FILETIME lft{}, back{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &lft));
    EXPECT_EQ(FileTimeToQuad(lft) - FileTimeToQuad(utc), 9ULL * 3600 * kFileTimePerSecond);
    ASSERT_TRUE(LocalFileTimeToFileTime(&lft, &back));
    EXPECT_EQ(FileTimeToQuad(back), FileTimeToQuad(utc));

    // A zone changed in the environment is honoured without the caller's tzset.
    setenv("TZ", "UTC0", 1);
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &lft));
    EXPECT_EQ(FileTimeToQuad(lft), FileTimeToQuad(utc));
    // The next check needs a zone ahead of UTC: local zero less nine hours falls below the
    // FILETIME range, whereas under UTC0 it would simply be zero.
    setenv("TZ", kJapan, 1);

    // A local time before 1601-01-01 09:00 in Japan has no UTC FILETIME.
    const FILETIME earliest{0, 0};
    SetLastError(0);
    EXPECT_FALSE(LocalFileTimeToFileTime(&earliest, &back));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // wintime.h only declares TIME_ZONE_INFORMATION, so no object of that type can be made here;
    // aligned bytes supply a non-null pointer.
    alignas(8) unsigned char someZone[172] = {};
    const SYSTEMTIME st = Fields(2024, 1, 1);
    SYSTEMTIME out{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(reinterpret_cast<const TIME_ZONE_INFORMATION*>(someZone), &st, &out));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

TEST_F(ZoneTest, TestClockDrivesEveryWallClockReading) {
    SetTimeZone(kJapan);
    // 14:59:59 UTC is 23:59:59 in Japan, one second before local midnight.
    SetTestClock(FromFields(2024, 3, 5, 14, 59, 59));

    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    EXPECT_EQ(Show(utc), Show([] { SYSTEMTIME e = Fields(2024, 3, 5, 14, 59, 59); e.wDayOfWeek = 2; return e; }()));
    EXPECT_EQ(Show(local), Show([] { SYSTEMTIME e = Fields(2024, 3, 5, 23, 59, 59); e.wDayOfWeek = 2; return e; }()));
    EXPECT_EQ(_time64(nullptr), 1709650799LL);

    // It stands still until moved; then local midnight passes.
    GetLocalTime(&local);
    EXPECT_EQ(local.wSecond, 59);
    // Moves the clock to 15:00:00.5 UTC. Whole seconds rise by one, the half second shows only in
    // the finer readings, and the local date and weekday move on.
    AdvanceTestClock(1500);
    __time64_t stored = 0;
    EXPECT_EQ(_time64(&stored), 1709650800LL);
    EXPECT_EQ(stored, 1709650800LL);
    GetLocalTime(&local);
    EXPECT_EQ(Show(local), Show([] { SYSTEMTIME e = Fields(2024, 3, 6, 0, 0, 0, 500); e.wDayOfWeek = 3; return e; }()));
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    EXPECT_EQ(FileTimeToQuad(now), FileTimeToQuad(FromFields(2024, 3, 5, 15, 0, 0)) + 5000000);

    ClearTestClock();
    EXPECT_FALSE(IsTestClockSet());
    EXPECT_GT(_time64(nullptr), 1735689600LL);  // the real clock is past 2025
}

TEST_F(ZoneTest, TickCountWrapsAfter32Bits) {
    // The offset must be off for this reading, or it would be counted twice in the sum below.
    SetTestTickOffset(0);
    const ULONGLONG real = GetTickCount64();
    // Bring the count to 1000 ms before the wrap.
    SetTestTickOffset(static_cast<LONGLONG>((1ULL << 32) - 1000 - real));
    const DWORD before = GetTickCount();
    const ULONGLONG before64 = GetTickCount64();
    EXPECT_GE(before, 0xFFFFFFFFu - 1000u);  // holds unless this thread stalled for a second
    // Carries the count from about 2^32 - 1000 to about 2^32 + 1000 without waiting.
    SetTestTickOffset(GetTestTickOffset() + 2000);
    const DWORD after = GetTickCount();
    const ULONGLONG after64 = GetTickCount64();

    EXPECT_LT(after, before);                          // the 32-bit count wrapped ...
    EXPECT_EQ(after, static_cast<DWORD>(after64));     // ... as the low half of the 64-bit count
    EXPECT_GE(after64, 1ULL << 32);
    // With before at 4294966296 and after at 1000, the subtraction modulo 2^32 gives 2000.
    const DWORD elapsed = after - before;              // unsigned difference still measures it
    EXPECT_GE(elapsed, 2000u);
    EXPECT_EQ(static_cast<ULONGLONG>(elapsed), after64 - before64);
}

TEST(Clocks, PerformanceCounterAndSleep) {
    LARGE_INTEGER freq{}, a{}, b{};
    ASSERT_TRUE(QueryPerformanceFrequency(&freq));
    // Checked first because the elapsed time below is read directly as nanoseconds.
    EXPECT_EQ(freq.QuadPart, 1000000000LL);
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    Sleep(30);
    ASSERT_TRUE(QueryPerformanceCounter(&b));
    // Only a lower bound holds, since the scheduler may wake the thread late.
    EXPECT_GE(b.QuadPart - a.QuadPart, 30LL * 1000000);  // slept at least as long as asked
    SetLastError(0);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
