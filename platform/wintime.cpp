/*
 * Provides the Windows time functions on Linux clocks: wall time, calendar and zone conversions,
 * ticks, a performance counter and sleeping. Conversions pass between FILETIME counts since 1601
 * and Unix seconds, with calendar fields going through day numbers counted from 1970. Wall-clock
 * readers share NowFileTime, where a test clock can replace the real one; ticks take a separate
 * test offset, while the performance counter and Sleep use the monotonic clock directly. Zone
 * offsets come from LocalOffsetAt, which remembers one answer per thread.
 */
#include "platform/wintime.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

constexpr LONGLONG kPerDay = 86400LL * kFileTimePerSecond;
// 1601-01-01 counted from 1970-01-01.
constexpr LONGLONG kDays1601 = -134774;
// A larger FILETIME would turn negative as a LONGLONG, so the signed conversions below refuse or
// clamp at this value.
constexpr LONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFLL;

std::atomic<bool> g_testClockOn{false};
std::atomic<LONGLONG> g_testClock{0};
std::atomic<LONGLONG> g_tickOffset{0};

// Rounds down where C++ division rounds toward zero: -1 / 400 is 0 with remainder -1, and the
// signs differ, so the result is -1. Eras before year 0 depend on this.
LONGLONG FloorDiv(LONGLONG a, LONGLONG b) {
    LONGLONG q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

ULONGLONG RealNowFileTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return FileTimeToQuad(TimespecToFileTime(ts));
}

ULONGLONG NowFileTime() {
    if (g_testClockOn.load(std::memory_order_acquire))
        return static_cast<ULONGLONG>(g_testClock.load(std::memory_order_acquire));
    return RealNowFileTime();
}

// Offset of local time from UTC, in seconds, at the instant t.
bool LocalOffsetAt(__time64_t t, LONGLONG& offset) {
    // The last answer of this thread, for the same second under the same
    // TZ: the clock is read for every log line, mostly within one second,
    // and the zone's conversion takes the C library's lock each time.
    struct Last {
        __time64_t t = 0;
        LONGLONG offset = 0;
        bool valid = false;
        bool tzSet = false;
        char tz[64] = {};
    };
    thread_local Last last;
    const char* tz = getenv("TZ");
    // A TZ of 64 characters or more would not fit with its terminator; it bypasses the cache and
    // marks the stored answer invalid.
    const bool cacheable = !tz || std::strlen(tz) < sizeof last.tz;
    // tzSet keeps an unset TZ apart from an empty one, since both are stored as an empty text.
    if (cacheable && last.valid && last.t == t && last.tzSet == (tz != nullptr) && (!tz || std::strcmp(tz, last.tz) == 0)) {
        offset = last.offset;
        return true;
    }
    tzset();  // localtime_r does not look at a changed TZ by itself
    time_t tt = static_cast<time_t>(t);
    tm local{};
    if (!localtime_r(&tt, &local)) return false;
    offset = local.tm_gmtoff;
    last.valid = cacheable;
    if (cacheable) {
        last.t = t;
        last.offset = offset;
        last.tzSet = tz != nullptr;
        std::strcpy(last.tz, tz ? tz : "");
    }
    return true;
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The largest signed count falls within the year 30828, so a time up to the end of 30827 converts
// without overflow. wDayOfWeek is not looked at.
bool ValidSystemTime(const SYSTEMTIME& st) {
    return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour <= 23 &&
           st.wMinute <= 59 && st.wSecond <= 59 && st.wMilliseconds <= 999;
}

ULONGLONG TicksNow() {
    timespec ts{};
    // CLOCK_BOOTTIME goes on counting while the machine is suspended.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const ULONGLONG ms = static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
    // A negative offset works through unsigned wraparound: 5000 ms with an offset of -2000 gives
    // 3000.
    return ms + static_cast<ULONGLONG>(g_tickOffset.load(std::memory_order_relaxed));
}

}  // namespace

// ---- calendar -------------------------------------------------------------

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The 0 makes ValidSystemTime's day check fail for a month out of range.
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Counts in 400-year eras of 146097 days, with years starting on 1 March so
// that the leap day falls at the end of the counted year.
LONGLONG DaysFromCivil(int year, int month, int day) {
    // January and February count as the end of the previous year. For 2000-03-01, y is 2000, era
    // 5, and yoe and doy are 0, so the result is 5 * 146097 - 719468 = 11017 days after
    // 1970-01-01.
    const LONGLONG y = static_cast<LONGLONG>(year) - (month <= 2 ? 1 : 0);
    const LONGLONG era = FloorDiv(y, 400);
    const LONGLONG yoe = y - era * 400;                                  // 0..399
    // March to July have 153 days in five months, and the pattern repeats, so (153 * m + 2) / 5
    // gives the days before month m counted from March: 31 for April (m = 1), 61 for May (m = 2).
    const LONGLONG doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // 0..365
    const LONGLONG doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // 0..146096
    return era * 146097 + doe - 719468;
}

void CivilFromDays(LONGLONG days, int& year, int& month, int& day) {
    const LONGLONG z = days + 719468;
    const LONGLONG era = FloorDiv(z, 146097);
    const LONGLONG doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. On an era's last day, 146096 / 365 alone
    // would give year 400; 146096 - 100 + 4 - 1 = 145999 gives the right 399.
    const LONGLONG yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const LONGLONG doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of DaysFromCivil: doy 31 gives 157 / 153 = 1, April, and the day
    // below becomes 31 - 31 + 1 = 1.
    const LONGLONG mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// ---- FILETIME and Unix time -----------------------------------------------

__time64_t FileTimeToUnixTime(const FILETIME& ft) {
    // Rounds down, before 1970 too: half a second before the epoch gives -1, not 0.
    return FileTimeToTimespec(ft).tv_sec;
}

FILETIME UnixTimeToFileTime(__time64_t t) {
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(t);
    return TimespecToFileTime(ts);
}

FILETIME TimespecToFileTime(const struct timespec& ts) {
    constexpr LONGLONG kFirst = -kFileTimeUnixEpoch / kFileTimePerSecond;
    constexpr LONGLONG kLast = (kMaxFileTime - kFileTimeUnixEpoch) / kFileTimePerSecond;
    // Both limits are tested before the multiplication, which could otherwise overflow. Times
    // outside the range are clamped, not reported; LocalFileTimeToFileTime detects this by
    // converting back.
    if (ts.tv_sec < kFirst) return FILETIME{0, 0};
    if (ts.tv_sec > kLast) return FileTimeFromQuad(kMaxFileTime);
    const LONGLONG whole = ts.tv_sec * kFileTimePerSecond + kFileTimeUnixEpoch;
    const LONGLONG fraction = ts.tv_nsec / 100;
    // Compares with the room left, because whole + fraction itself could overflow.
    return FileTimeFromQuad(static_cast<ULONGLONG>(whole > kMaxFileTime - fraction ? kMaxFileTime : whole + fraction));
}

struct timespec FileTimeToTimespec(const FILETIME& ft) {
    // Unsigned arithmetic throughout: every FILETIME value is accepted.
    constexpr ULONGLONG kEpoch = kFileTimeUnixEpoch;
    constexpr ULONGLONG kPerSecond = kFileTimePerSecond;
    const ULONGLONG q = FileTimeToQuad(ft);
    struct timespec ts{};
    if (q >= kEpoch) {
        ts.tv_sec = static_cast<time_t>((q - kEpoch) / kPerSecond);
        ts.tv_nsec = static_cast<LONGLONG>((q - kEpoch) % kPerSecond) * 100;
    } else {
        const ULONGLONG before = kEpoch - q;
        ts.tv_sec = -static_cast<time_t>(before / kPerSecond);
        const ULONGLONG rest = before % kPerSecond;
        // tv_nsec may not be negative, so a partial second before 1970 borrows a whole one: 1.5
        // seconds before the epoch becomes tv_sec -2 and tv_nsec 500000000.
        if (rest != 0) {
            ts.tv_sec -= 1;
            ts.tv_nsec = static_cast<LONGLONG>(kPerSecond - rest) * 100;
        }
    }
    return ts;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    const ULONGLONG x = FileTimeToQuad(*a), y = FileTimeToQuad(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- the wall clock -------------------------------------------------------

void GetSystemTimeAsFileTime(LPFILETIME utc) {
    *utc = FileTimeFromQuad(NowFileTime());
}

void GetSystemTime(LPSYSTEMTIME utc) {
    const FILETIME now = FileTimeFromQuad(NowFileTime());
    FileTimeToSystemTime(&now, utc);
}

void GetLocalTime(LPSYSTEMTIME local) {
    const FILETIME now = FileTimeFromQuad(NowFileTime());
    FILETIME lft{};
    // If the zone conversion fails, UTC is shown in place of local time.
    if (!FileTimeToLocalFileTime(&now, &lft)) lft = now;
    FileTimeToSystemTime(&lft, local);
}

__time64_t _time64(__time64_t* out) {
    const __time64_t t = FileTimeToUnixTime(FileTimeFromQuad(NowFileTime()));
    if (out) *out = t;
    return t;
}

// ---- conversions ----------------------------------------------------------

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
    if (!st || !ft || !ValidSystemTime(*st)) return Fail(ERROR_INVALID_PARAMETER);
    // kDays1601 is negative, so subtracting it moves the count to 1601: 1601-01-02 is day -134773
    // from 1970 and becomes 1.
    const LONGLONG days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kDays1601;
    const LONGLONG v = days * kPerDay +
                       (st->wHour * 3600LL + st->wMinute * 60LL + st->wSecond) * kFileTimePerSecond +
                       st->wMilliseconds * 10000LL;
    *ft = FileTimeFromQuad(static_cast<ULONGLONG>(v));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    if (!ft || !st) return Fail(ERROR_INVALID_PARAMETER);
    const ULONGLONG q = FileTimeToQuad(*ft);
    if (q > static_cast<ULONGLONG>(kMaxFileTime)) return Fail(ERROR_INVALID_PARAMETER);
    const LONGLONG v = static_cast<LONGLONG>(q);
    const LONGLONG days = v / kPerDay;
    LONGLONG rest = v % kPerDay;
    int y = 0, m = 0, d = 0;
    CivilFromDays(days + kDays1601, y, m, d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // Sunday is 0: day 6, 1601-01-07, gives 7 % 7 = 0.
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = static_cast<WORD>(rest / (3600 * kFileTimePerSecond));
    rest %= 3600 * kFileTimePerSecond;
    st->wMinute = static_cast<WORD>(rest / (60 * kFileTimePerSecond));
    rest %= 60 * kFileTimePerSecond;
    st->wSecond = static_cast<WORD>(rest / kFileTimePerSecond);
    st->wMilliseconds = static_cast<WORD>((rest % kFileTimePerSecond) / 10000);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
    if (!utc || !local) return Fail(ERROR_INVALID_PARAMETER);
    const ULONGLONG q = FileTimeToQuad(*utc);
    if (q > static_cast<ULONGLONG>(kMaxFileTime)) return Fail(ERROR_INVALID_PARAMETER);
    LONGLONG offset = 0;
    if (!LocalOffsetAt(FileTimeToUnixTime(*utc), offset)) return Fail(ERROR_INVALID_PARAMETER);
    const LONGLONG v = static_cast<LONGLONG>(q);
    const LONGLONG shift = offset * kFileTimePerSecond;
    // Tests the sum before it is made. With an offset of -18000 seconds, the first five hours of
    // 1601 have no local FILETIME and are refused.
    if ((shift < 0 && v < -shift) || (shift > 0 && v > kMaxFileTime - shift)) return Fail(ERROR_INVALID_PARAMETER);
    *local = FileTimeFromQuad(static_cast<ULONGLONG>(v + shift));
    return TRUE;
}

bool LocalSecondsToUnixTime(__time64_t localSeconds, __time64_t& utc) {
    // Not mktime: with tm_isdst -1 its answer for a repeated hour follows a
    // guess kept from its previous call. Instead: the offsets in force over
    // two days either side (wider than any offset) are the candidates; an
    // instant t = local - offset is an answer when that offset is in force
    // at t.
    constexpr LONGLONG kStep = 43200;
    LONGLONG offsets[9];
    // k - 4 runs from -4 to 4, so the samples lie 12 hours apart from -48 to +48 hours. The local
    // seconds serve as an approximate UTC instant here, which the wide span allows for.
    for (int k = 0; k < 9; ++k) {
        if (!LocalOffsetAt(localSeconds + (k - 4) * kStep, offsets[k])) return false;
    }
    bool found = false;
    LONGLONG largest = offsets[0];
    for (LONGLONG offset : offsets) {
        if (offset > largest) largest = offset;
        const __time64_t t = localSeconds - offset;
        LONGLONG actual = 0;
        if (!LocalOffsetAt(t, actual)) return false;
        // When clocks go back from +2 h to +1 h at 01:00 UTC, local 02:30 occurs at 00:30 and at
        // 01:30 UTC. Both candidates pass the offset check, and the smaller is kept whatever the
        // order of the samples.
        if (actual == offset && (!found || t < utc)) {  // the first occurrence
            utc = t;
            found = true;
        }
    }
    if (found) return true;
    // In a gap: read the fields with the offset in force just before it,
    // which lands past the gap.
    LONGLONG before = 0;
    // When clocks go forward from +1 h to +2 h at 01:00 UTC, local 02:30 does not exist. Taking
    // off the largest offset and a second lands just before 00:30 UTC, where +1 h is in force; the
    // answer is then 01:30 UTC, shown as 03:30.
    if (!LocalOffsetAt(localSeconds - largest - 1, before)) return false;
    utc = localSeconds - before;
    return true;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc) {
    if (!local || !utc) return Fail(ERROR_INVALID_PARAMETER);
    if (FileTimeToQuad(*local) > static_cast<ULONGLONG>(kMaxFileTime)) return Fail(ERROR_INVALID_PARAMETER);
    // The local wall-clock value read as seconds since 1970 as if it were
    // UTC; the zone then gives the instant that shows it.
    const struct timespec naive = FileTimeToTimespec(*local);
    struct timespec instant{};
    if (!LocalSecondsToUnixTime(naive.tv_sec, instant.tv_sec)) return Fail(ERROR_INVALID_PARAMETER);
    // The offset is in whole seconds, so the fraction carries over unchanged.
    instant.tv_nsec = naive.tv_nsec;
    const FILETIME result = TimespecToFileTime(instant);
    // TimespecToFileTime clamps an instant out of range, so a result that does not convert back to
    // the same instant is refused.
    const struct timespec back = FileTimeToTimespec(result);
    if (back.tv_sec != instant.tv_sec || back.tv_nsec != instant.tv_nsec) return Fail(ERROR_INVALID_PARAMETER);
    *utc = result;
    return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                     LPSYSTEMTIME local) {
    // Only the current zone, given as null, is supported.
    if (zone) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    FILETIME ft{}, lft{};
    // A null `utc` is refused inside the call, which has already set the last error.
    if (!SystemTimeToFileTime(utc, &ft)) return FALSE;
    if (!FileTimeToLocalFileTime(&ft, &lft)) return FALSE;
    if (!local) return Fail(ERROR_INVALID_PARAMETER);
    return FileTimeToSystemTime(&lft, local);
}

// ---- ticks, performance counter, sleeping ---------------------------------

DWORD GetTickCount() {
    // Keeps the low 32 bits and so returns to 0 after 4294967296 ms, about 49.7 days. Unsigned
    // differences stay right across one wrap.
    return static_cast<DWORD>(TicksNow());
}

ULONGLONG GetTickCount64() {
    return TicksNow();
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return Fail(ERROR_INVALID_PARAMETER);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Counts nanoseconds, which QueryPerformanceFrequency must match with its 1000000000 a second.
    // Neither the test clock nor the tick offset affects it.
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return Fail(ERROR_INVALID_PARAMETER);
    frequency->QuadPart = 1000000000LL;
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        // Never returns; a signal that cuts one nap short only starts the next.
        for (;;) {
            timespec day{86400, 0};
            nanosleep(&day, nullptr);
        }
    }
    // An absolute deadline, so that signals interrupting the wait do not
    // stretch it.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<LONGLONG>(milliseconds % 1000) * 1000000LL;
    // clock_nanosleep rejects a tv_nsec of a full second or more. Both addends are below one
    // second, so a single carry is enough: 0.7 s plus 1500 ms gives 1 s and 1.2e9 ns, then 2 s and
    // 0.2e9 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // clock_nanosleep returns the error itself instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// ---- for tests only -------------------------------------------------------

void SetTestClock(const FILETIME& utcNow) {
    // The time is stored before the flag: a thread that sees the flag on through its acquire load
    // then also sees this time or a later one, not a leftover.
    g_testClock.store(static_cast<LONGLONG>(FileTimeToQuad(utcNow)), std::memory_order_release);
    g_testClockOn.store(true, std::memory_order_release);
}

void AdvanceTestClock(LONGLONG milliseconds) {
    // Does not switch the test clock on, so it shows only after SetTestClock, which overwrites any
    // earlier advance. A negative value moves the clock back.
    g_testClock.fetch_add(milliseconds * 10000LL, std::memory_order_acq_rel);
}

void ClearTestClock() {
    g_testClockOn.store(false, std::memory_order_release);
}

bool IsTestClockSet() {
    return g_testClockOn.load(std::memory_order_acquire);
}

void SetTestTickOffset(LONGLONG milliseconds) {
    // Replaces the offset rather than adding to it, and 0 restores real ticks. Relaxed order is
    // enough because no other data is published with it.
    g_tickOffset.store(milliseconds, std::memory_order_relaxed);
}

LONGLONG GetTestTickOffset() {
    return g_tickOffset.load(std::memory_order_relaxed);
}
