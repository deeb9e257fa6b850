// DATE <-> SYSTEMTIME.
#include <cmath>
#include <cstdint>

#include "platform/com/variant.h"
#include "platform/wintime.h"

namespace {

constexpr std::int64_t kEpoch = -25569;  // 1899-12-30 counted from 1970-01-01
constexpr double kMinDate = -657434.0;   // 0100-01-01
constexpr double kMaxDate = 2958466.0;   // 10000-01-01 (exclusive)

}  // namespace

INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* st) {
    // The lower bound sits a day below kMinDate because fractions count forward: -657434.75 is
    // still 0100-01-01, at 18:00.
    if (!st || !std::isfinite(date) || date <= kMinDate - 1.0 || date >= kMaxDate) return FALSE;
    double whole = std::trunc(date);
    std::int64_t day = static_cast<std::int64_t>(whole);
    // The fraction is the time of day even when the day number is negative.
    std::int64_t secs = std::llround(std::fabs(date - whole) * 86400.0);
    // Rounding can reach a full day: 1.999999 gives 86400 seconds and becomes midnight of day 2.
    // Adding a day also holds for negative dates, where -1.999999 becomes day 0.
    if (secs >= 86400) {
        secs -= 86400;
        ++day;
    }
    int y, m, d;
    CivilFromDays(day + kEpoch, y, m, d);
    // Needed after the rounding, since a date just below kMaxDate can carry into year 10000.
    if (y < 100 || y > 9999) return FALSE;
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    std::int64_t dow = (day + kEpoch + 4) % 7;  // 1970-01-01 was a Thursday
    // The % operator keeps the sign of its left operand, so a negative remainder is moved into 0
    // to 6, with Sunday as 0.
    st->wDayOfWeek = static_cast<WORD>(dow < 0 ? dow + 7 : dow);
    st->wHour = static_cast<WORD>(secs / 3600);
    st->wMinute = static_cast<WORD>(secs / 60 % 60);
    st->wSecond = static_cast<WORD>(secs % 60);
    st->wMilliseconds = 0;
    return TRUE;
}

INT SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date) {
    if (!st || !date) return FALSE;
    if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12) return FALSE;
    if (st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59)
        return FALSE;
    double day = static_cast<double>(DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kEpoch);
    // Below day 0 the time is subtracted: 1899-12-29 06:00 is day -1 and becomes -1.25.
    double time = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
    *date = day < 0 ? day - time : day + time;
    return TRUE;
}
