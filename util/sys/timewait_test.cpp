#include "util/sys/timewait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/procid.h"
#include "platform/wintime.h"
#include "platform/winuser.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/support/timezone.h"
#include "util/sys/profile.h"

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
    // Across the wrap of the 32-bit tick count the wait still lasts.
    SetTestTickOffset(static_cast<LONGLONG>(0x100000000ULL - 10) - static_cast<LONGLONG>(GetTickCount64()));
    auto t0 = Clock::now();
    PumpMessagesFor(50);
    auto pumped = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    SetTestTickOffset(0);
    EXPECT_GE(pumped, 49);
}

// A window of the test's thread that records the messages it receives.
class PumpTest : public ::testing::Test {
protected:
    static std::vector<UINT>& Received() {
        static std::vector<UINT> received;
        return received;
    }
    static LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message >= WM_USER || message == WM_TIMER || IsDropped(message)) Received().push_back(message);
        return DefWindowProcW(window, message, wParam, lParam);
    }
    static bool IsDropped(UINT m) {
        for (UINT d : kDropped)
            if (d == m) return true;
        return false;
    }
    static constexpr UINT kDropped[] = {WM_CONTEXTMENU, WM_NCLBUTTONDOWN, WM_NCRBUTTONDOWN, WM_NCMBUTTONDOWN,
                                        WM_SYSKEYDOWN,  WM_SYSCHAR,       WM_SYSCOMMAND,    WM_INITMENU,
                                        WM_MENUSELECT,  WM_LBUTTONDBLCLK, WM_RBUTTONDBLCLK, WM_MBUTTONDBLCLK};

    void SetUp() override {
        WNDCLASSW wc{};
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = u"TimeWaitPumpTest";
        RegisterClassW(&wc);  // once per process; later calls find it registered
        window = CreateWindowExW(0, u"TimeWaitPumpTest", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                 nullptr);
        ASSERT_NE(window, nullptr);
        Received().clear();
        PumpWaitingMessages(1 << 30);  // whatever creation queued
        Received().clear();
    }
    void TearDown() override { DestroyWindow(window); }

    void Post(UINT message, int times = 1) {
        for (int i = 0; i < times; ++i) ASSERT_TRUE(PostMessageW(window, message, 0, 0));
    }
    int Queued() {
        int n = 0;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ++n;
        return n;
    }
    int Count(UINT message) const {
        int n = 0;
        for (UINT m : Received()) n += m == message;
        return n;
    }

    HWND window = nullptr;
};

TEST_F(PumpTest, MenuFrameAndDoubleClickMessagesAreDroppedUnseen) {
    for (UINT dropped : kDropped) {
        Post(WM_USER + 1);
        Post(dropped);
        Post(WM_USER + 2);
    }
    PumpWaitingMessages(1000);
    std::vector<UINT> expected;
    for (size_t i = 0; i < std::size(kDropped); ++i) {
        expected.push_back(WM_USER + 1);
        expected.push_back(WM_USER + 2);
    }
    EXPECT_EQ(Received(), expected);
    EXPECT_EQ(Queued(), 0);
}

TEST_F(PumpTest, AtMostOneMoreThanTheMaximumIsDispatched) {
    struct Case {
        int maximum;
        int posted;
        int dispatched;
    } cases[] = {{0, 3, 1}, {2, 5, 3}, {2, 3, 3}, {5, 2, 2}, {-1, 2, 1}};
    for (const Case& c : cases) {
        Received().clear();
        Post(WM_SYSCOMMAND, 2);  // dropped ones do not count
        Post(WM_USER, c.posted);
        PumpWaitingMessages(c.maximum);
        EXPECT_EQ(static_cast<int>(Received().size()), c.dispatched) << c.maximum << " " << c.posted;
        EXPECT_EQ(Queued(), c.posted - c.dispatched) << c.maximum << " " << c.posted;
    }

    // PumpMessages stops after 1001; PumpMessagesFor(0) is exactly one round.
    Received().clear();
    Post(WM_USER, 1003);
    PumpMessages();
    EXPECT_EQ(Received().size(), 1001u);
    EXPECT_EQ(Queued(), 2);
    Received().clear();
    Post(WM_USER, 1003);
    PumpMessagesFor(0);
    EXPECT_EQ(Received().size(), 1001u);
    EXPECT_EQ(Queued(), 2);
}

TEST_F(PumpTest, WaitsDispatchWhatArrivesMeanwhile) {
    // A timer of 10 ms is one message at a time, made when it is due: a
    // wait that dispatches two dispatched one that came due within it. A
    // loaded machine may hold a wait's thread back; then another wait.
    constexpr int kMostWaits = 100;
    const auto mostInOneWait = [this](const std::function<void()>& wait) {
        int most = 0;
        for (int i = 0; i < kMostWaits && most < 2; ++i) {
            const int before = Count(WM_TIMER);
            wait();
            most = std::max(most, Count(WM_TIMER) - before);
        }
        return most;
    };
    ASSERT_NE(SetTimer(window, 7, 10, nullptr), 0u);
    EXPECT_GE(mostInOneWait([] { PumpMessagesFor(100); }), 2);
    // SleepPumping drops nothing.
    Received().clear();
    Post(WM_SYSCOMMAND);
    EXPECT_GE(mostInOneWait([] { SleepPumping(100); }), 2);
    KillTimer(window, 7);
    EXPECT_EQ(Count(WM_SYSCOMMAND), 1);
}

// A wait that meets WM_QUIT leaves it for the thread's own message loop,
// with its exit code, and stops pumping there.
TEST_F(PumpTest, QuitIsLeftForTheMessageLoop) {
    struct Case {
        const char* wait;
        void (*run)();
        bool stops;  // false: later rounds may take what came after the quit
    } cases[] = {
        {"PumpWaitingMessages", [] { PumpWaitingMessages(1000); }, true},
        {"PumpMessages", [] { PumpMessages(); }, true},
        {"SleepPumping", [] { SleepPumping(20); }, true},
        // Rounds of PumpMessages until the time is up: each round stops at
        // the quit message; how many rounds run depends on the clock.
        {"PumpMessagesFor", [] { PumpMessagesFor(20); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        Received().clear();
        Post(WM_USER + 1);
        ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 7, 0));
        Post(WM_USER + 2);
        c.run();

        // What the loop finds afterwards, without waiting.
        std::vector<UINT> left;
        WPARAM exitCode = 0;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            left.push_back(msg.message);
            if (msg.message == WM_QUIT) exitCode = msg.wParam;
        }
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(left.back(), static_cast<UINT>(WM_QUIT));
        EXPECT_EQ(std::count(left.begin(), left.end(), WM_QUIT), 1);
        EXPECT_EQ(exitCode, 7u);
        if (c.stops) {
            EXPECT_EQ(Received(), std::vector<UINT>{WM_USER + 1});
            EXPECT_EQ(left, (std::vector<UINT>{WM_USER + 2, WM_QUIT}));
        } else {
            EXPECT_EQ(Count(WM_USER + 1), 1);
            EXPECT_EQ(Count(WM_USER + 2) + std::count(left.begin(), left.end(), WM_USER + 2), 1);
        }
    }
}

class LocaleTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        if (const char* v = std::getenv("ZELSV_LOCALE")) saved = v;
        unsetenv("ZELSV_LOCALE");
    }
    void TearDown() override {
        if (saved)
            setenv("ZELSV_LOCALE", saved->c_str(), 1);
        else
            unsetenv("ZELSV_LOCALE");
    }
    testsupport::TempDir dir{"timewait"};
    std::optional<std::string> saved;
};

TEST_F(LocaleTimeTest, DatesAndTimesInTheUserLocale) {
    const COleDateTime date(2024, 3, 5, 13, 7, 9);
    EXPECT_EQ(GetCalendarType(), 1);
    // No settings file: the locale's long-date format, Japanese by default.
    EXPECT_EQ(FormatLongDate(date), CString(u"2024年3月5日"));
    EXPECT_EQ(FormatLocalTime(date), CString(u"13:07:09"));
    setenv("ZELSV_LOCALE", "1033", 1);
    EXPECT_EQ(FormatLongDate(date), CString(u"Tuesday, March 5, 2024"));
    EXPECT_EQ(FormatLocalTime(date), CString(u"1:07:09 PM"));
    unsetenv("ZELSV_LOCALE");

    COleDateTime bad;
    bad.SetStatus(COleDateTime::invalid);
    EXPECT_EQ(FormatLongDate(bad), CString());
    EXPECT_EQ(FormatLocalTime(bad), CString());

    // The settings file's [DATEFORMAT] FMT and CAL.
    const std::string ini = dir.path() + "/app.ini";
    testsupport::WriteAll(ini, "[Profile]\r\nSemaphore=0\r\n");
    HxProfile::InitProfile(CString::FromUtf8(ini));
    struct Case {
        const char16_t* format;  // null: not set
        const char16_t* flags;
        const char16_t* text;
    } cases[] = {
        {u"yyyy-MM-dd (ddd)", nullptr, u"2024-03-05 (火)"},
        {u"ggy'年'M'月'd'日'", u"4", u"令和6年3月5日"},
        // The locale's long-date format in the era calendar: "yyyy" is the
        // era year in two digits.
        {nullptr, u"4", u"06年3月5日"},
        {u"d", u"2", u""},  // flags that cannot go with a format: nothing
    };
    for (const Case& c : cases) {
        HxProfile::WriteProfileString(u"DATEFORMAT", u"FMT", c.format);
        HxProfile::WriteProfileString(u"DATEFORMAT", u"CAL", c.flags);
        EXPECT_EQ(FormatLongDate(date), CString(c.text)) << CString(c.text).ToUtf8();
    }
    const std::string reset = dir.path() + "/reset.ini";
    testsupport::WriteAll(reset, "[Profile]\r\nSemaphore=2\r\n");
    HxProfile::InitProfile(CString::FromUtf8(reset));
}

TEST(JapaneseUserTest, AskedOnceAndSettable) {
    std::optional<testsupport::ScopedEnv> locale;
    SetJapaneseUser(0);
    locale.emplace("ZELSV_LOCALE", "0x0411");
    EXPECT_TRUE(IsJapaneseUser());
    locale.emplace("ZELSV_LOCALE", "0x0409");
    EXPECT_TRUE(IsJapaneseUser());  // remembered
    SetJapaneseUser(-1);
    EXPECT_FALSE(IsJapaneseUser());
    SetJapaneseUser(5);
    EXPECT_TRUE(IsJapaneseUser());
    SetJapaneseUser(0);
    EXPECT_FALSE(IsJapaneseUser());  // asked again
    SetJapaneseUser(0);
}

}  // namespace
