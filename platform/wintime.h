// Win32 time: the wall clock as FILETIME/SYSTEMTIME, local time, the tick
// count, the performance counter and Sleep; plus the conversions between
// FILETIME and Unix time that the file layer needs for stat times.
//
// FILETIME counts 100 ns intervals since 1601-01-01 00:00 UTC. Local time
// follows the process's TZ (re-read on every conversion, so a test or a
// service that changes TZ and calls tzset sees the new zone). A local
// conversion uses the zone's offset in force at the instant converted, so
// summer and winter dates each get their own offset.
#pragma once

#include <ctime>

#include "platform/wintypes.h"

// The system's seconds since 1970 UTC. time_t is already 64-bit here, so the
// two are one type and pass freely to the C library.
using __time64_t = time_t;
static_assert(sizeof(__time64_t) == 8, "time_t must be 64-bit");

// 100 ns intervals from 1601-01-01 to 1970-01-01 (both UTC).
constexpr LONGLONG kFileTimeUnixEpoch = 116444736000000000LL;
constexpr LONGLONG kFileTimePerSecond = 10000000LL;

// ---- the wall clock -------------------------------------------------------

void GetSystemTime(LPSYSTEMTIME utc);
void GetLocalTime(LPSYSTEMTIME local);
void GetSystemTimeAsFileTime(LPFILETIME utc);

// Seconds since 1970-01-01 UTC, also stored through `out` when it is given.
__time64_t _time64(__time64_t* out);

// ---- conversions ----------------------------------------------------------

// Rejects fields outside the calendar (month 13, 30 February, hour 24,
// year before 1601 or after 30827 ...) with ERROR_INVALID_PARAMETER.
// wDayOfWeek is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
// Fails with ERROR_INVALID_PARAMETER for values of 2^63 and above. Fills
// wDayOfWeek (0 = Sunday).
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local);
// A local time that a summer-time change skips is moved forward past the
// gap; one that occurs twice is taken as its first (summer) occurrence (see
// LocalSecondsToUnixTime).
BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc);

// The instant at which the current zone's clock shows `localSeconds` (local
// wall-clock seconds since 1970-01-01, counted as if they were UTC). A time
// that a change of offset skips is moved forward past the gap; one that
// occurs twice is its first (summer-time) occurrence. The answer depends on
// the zone only, never on earlier conversions. False when the zone's offset
// cannot be had for that time.
bool LocalSecondsToUnixTime(__time64_t localSeconds, __time64_t& utc);

// Only the current zone (a null zone) is supported; any other zone fails with
// ERROR_CALL_NOT_IMPLEMENTED.
struct TIME_ZONE_INFORMATION;
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                     LPSYSTEMTIME local);

// -1, 0 or 1 as `a` is earlier than, equal to or later than `b` (unsigned
// 64-bit comparison).
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// ---- FILETIME as numbers and Unix time ------------------------------------

inline ULONGLONG FileTimeToQuad(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME FileTimeFromQuad(ULONGLONG v) {
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Whole seconds, rounded toward the past (so 1969-12-31 23:59:59.5 is -1).
__time64_t FileTimeToUnixTime(const FILETIME& ft);
// Seconds before 1601-01-01 give the zero FILETIME, seconds past the last
// FILETIME (year 30828) the largest one.
FILETIME UnixTimeToFileTime(__time64_t t);
// Full precision for file times (stat's st_mtim and utimensat).
FILETIME TimespecToFileTime(const struct timespec& ts);
struct timespec FileTimeToTimespec(const FILETIME& ft);

// ---- proleptic Gregorian calendar arithmetic ------------------------------

// Days from 1970-01-01 to the given date (negative before it). The month and
// day must be valid; years may be any within ±5 million.
LONGLONG DaysFromCivil(int year, int month, int day);
void CivilFromDays(LONGLONG days, int& year, int& month, int& day);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12

// ---- ticks, performance counter, sleeping ---------------------------------

// Milliseconds since boot (CLOCK_BOOTTIME, so time asleep counts), wrapping
// to 0 after 2^32 ms (49.7 days) like the Win32 call.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// CLOCK_MONOTONIC in nanoseconds; the frequency is therefore 1e9.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
// Sleep(0) gives up the rest of the time slice; Sleep(INFINITE) never returns.
void Sleep(DWORD milliseconds);

// ---- for tests only -------------------------------------------------------
// A process-wide override that no production code calls. While a test clock
// is set, the wall clock (GetSystemTime, GetLocalTime, GetSystemTimeAsFileTime,
// _time64 and the date-time classes built on them) reads the chosen instant
// and stands still until AdvanceTestClock moves it. Ticks, the performance
// counter and Sleep are not affected by it.
void SetTestClock(const FILETIME& utcNow);
void AdvanceTestClock(LONGLONG milliseconds);
void ClearTestClock();
bool IsTestClockSet();
// Added to the tick count (GetTickCount and GetTickCount64), so that a test
// can bring the 32-bit count up to its wrap. 0 switches it off.
void SetTestTickOffset(LONGLONG milliseconds);
LONGLONG GetTestTickOffset();
