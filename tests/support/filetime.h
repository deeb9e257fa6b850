// For the tests: a FILETIME for a date and time written out in its fields.
#pragma once

#include "platform/wintime.h"

namespace testsupport {

// The FILETIME of that date and time read as UTC; all zero for a date the
// system cannot represent.
inline FILETIME UtcFileTime(int year, int month, int day, int hour, int minute, int second) {
    SYSTEMTIME t = {};
    t.wYear = WORD(year);
    t.wMonth = WORD(month);
    t.wDay = WORD(day);
    t.wHour = WORD(hour);
    t.wMinute = WORD(minute);
    t.wSecond = WORD(second);
    FILETIME ft = {};
    if (!SystemTimeToFileTime(&t, &ft)) ft = FILETIME{};
    return ft;
}

// The same date and time read as local time (TZ), as UTC.
inline FILETIME LocalTimeToUtc(int year, int month, int day, int hour, int minute, int second) {
    const FILETIME local = UtcFileTime(year, month, day, hour, minute, second);
    FILETIME utc = {};
    LocalFileTimeToFileTime(&local, &utc);
    return utc;
}

}  // namespace testsupport
