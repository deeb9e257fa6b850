#include "util/sys/timewait.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/timezone.h"

namespace {

FILETIME FileTimeOfUnix(LONGLONG unixSeconds) {
    ULONGLONG q = static_cast<ULONGLONG>(unixSeconds + 11644473600LL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(q), static_cast<DWORD>(q >> 32)};
}

TEST(QuarterHoursTest, WholeQuartersRoundedToTheSecond) {
    const COleDateTime base(2004, 1, 1, 0, 0, 0);
    struct Case {
        COleDateTime later;
        int quarters;
    } cases[] = {
        {COleDateTime(2004, 1, 1, 0, 14, 59), 0},
        {COleDateTime(2004, 1, 1, 0, 15, 0), 1},
        {COleDateTime(2004, 1, 2, 0, 0, 0), 96},
        {COleDateTime(2003, 12, 31, 23, 40, 0), -1},
        {COleDateTime(2003, 12, 31, 23, 45, 0), -1},
        {COleDateTime(2003, 12, 31, 23, 44, 59), -1},
        {COleDateTime(2003, 12, 31, 23, 30, 0), -2},
        {COleDateTime(2004, 1, 1, 0, 0, 0), 0},
        // Half a second short of a quarter rounds up to it.
        {COleDateTime(DATE(COleDateTime(2004, 1, 1, 0, 15, 0)) - 0.4 / 86400), 1},
        {COleDateTime(DATE(COleDateTime(2004, 1, 1, 0, 15, 0)) - 0.6 / 86400), 0},
        // A build stamp many years on.
        {COleDateTime(2024, 6, 15, 12, 0, 0), 717264},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetElapsedQuarterHours(c.later, base), c.quarters) << DATE(c.later);
}

TEST(QuarterHoursTest, DatesBeforeDayZeroSubtractOnTheContinuousCount) {
    // 1899-12-29 06:00 is stored as -1.25; six hours later is 1899-12-29 12:00
    // (-1.5), not a span of -0.25 days.
    COleDateTime morning(1899, 12, 29, 6, 0, 0), noon(1899, 12, 29, 12, 0, 0);
    EXPECT_EQ(GetElapsedQuarterHours(noon, morning), 24);
    EXPECT_EQ(GetElapsedQuarterHours(COleDateTime(1899, 12, 30, 0, 0, 0), morning), 72);
}

TEST(QuarterHoursTest, FileTimesCountInLocalTime) {
    testsupport::TimeZoneRestorer restore;
    const FILETIME march = FileTimeOfUnix(1078099200);  // 2004-03-01 00:00 UTC
    const FILETIME april = FileTimeOfUnix(1080777600);  // 2004-04-01 00:00 UTC
    testsupport::SetTimeZone("UTC0");
    EXPECT_EQ(GetFileTimeQuarterHours(april, march), 31 * 96);
    // Summer time began in between: the local clocks are an hour further apart.
    testsupport::SetTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(GetFileTimeQuarterHours(april, march), 31 * 96 + 4);
    EXPECT_EQ(GetFileTimeQuarterHours(march, april), -(31 * 96 + 4));

    // A file time that cannot be converted counts as 1899-12-30 00:00.
    testsupport::SetTimeZone("UTC0");
    const FILETIME bad{0xFFFFFFFFu, 0xFFFFFFFFu};
    const FILETIME dayOne = FileTimeOfUnix(-2209075200LL);  // 1899-12-31 00:00 UTC
    EXPECT_EQ(GetFileTimeQuarterHours(bad, dayOne), -96);
    EXPECT_EQ(GetFileTimeQuarterHours(dayOne, bad), 96);
}

TEST(RandomSeedTest, MadeFromCounterAndTicks) {
    struct Case {
        ULONGLONG counter;
        DWORD tick;
        ULONGLONG seed;
    } cases[] = {
        {0, 0x12345678, 0x1234567878e78dccULL},  // no counter: ticks in the high half
        {1000, 5, 0x60bbf2d4ULL},
        {0xFFFFFFFFFFFFFFFFULL, 0xFF, 0xde53ccddULL},  // wraps at 64 bits
    };
    for (const auto& c : cases) EXPECT_EQ(MakeRandomSeedFrom(c.counter, c.tick), c.seed) << c.tick;
    EXPECT_NE(MakeRandomSeed(), 0u);
}

TEST(PerformanceCounterTest, SinceIsTheDifference) {
    ULONGLONG start = GetPerformanceCounter();
    ASSERT_NE(start, 0u);
    ULONGLONG since = GetPerformanceCounterSince(start);
    ULONGLONG after = GetPerformanceCounter();
    EXPECT_LE(since, after - start);
    // A start in the future gives the 64-bit difference, wrapped.
    EXPECT_GT(GetPerformanceCounterSince(after + 1000000000ULL), 0xFFFFFFFF00000000ULL);
}

TEST(WaitTest, WaitsLastAtLeastTheirTime) {
    using Clock = std::chrono::steady_clock;
    for (DWORD ms : {0u, 30u}) {
        auto t0 = Clock::now();
        PumpMessagesFor(ms);
        auto pumped = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_GE(pumped, static_cast<long long>(ms) - 1);

        t0 = Clock::now();
        SleepPumping(ms);
        auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_GE(slept, static_cast<long long>(ms) - 1);
    }
}

}  // namespace
