// Locale information and locale-formatted dates and times for the two
// locales this system meets: Japanese (0x0411) and U.S. English (0x0409).
//
// The user default locale (LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT and 0
// all name it) is Japanese unless the environment variable ZELSV_LOCALE
// names the other one by its LCID, in decimal ("1033") or hexadecimal
// ("0x0409"); a value that names neither is ignored. The variable is read at
// each call.
//
// Japanese has the Japanese era calendar (明治 from 1868, 大正, 昭和, 平成,
// 令和 from 2019-05-01) as its optional calendar: DATE_USE_ALT_CALENDAR
// formats its dates with era names and era years, by default in its own
// formats ("ggy/M/d" short, "ggy'年'M'月'd'日'" long). U.S. English has no
// optional calendar, so the flag changes nothing there.
#pragma once

#include "platform/nls.h"
#include "platform/wintypes.h"

using LCTYPE = DWORD;

constexpr LCTYPE LOCALE_SSHORTDATE = 0x001F;
constexpr LCTYPE LOCALE_SLONGDATE = 0x0020;
constexpr LCTYPE LOCALE_STIMEFORMAT = 0x1003;
constexpr LCTYPE LOCALE_ICALENDARTYPE = 0x1009;
// Accepted with any LCTYPE or format flags; there are no user overrides.
constexpr DWORD LOCALE_NOUSEROVERRIDE = 0x80000000u;

// Calendar identifiers; LOCALE_ICALENDARTYPE gives the locale's in decimal
// text.
constexpr DWORD CAL_GREGORIAN = 1;
constexpr DWORD CAL_JAPAN = 3;

constexpr DWORD DATE_SHORTDATE = 0x0001;
constexpr DWORD DATE_LONGDATE = 0x0002;
constexpr DWORD DATE_USE_ALT_CALENDAR = 0x0004;

// The user default locale (see above).
LCID GetUserDefaultLCID();

// The value of `type` for the locale into `data` (`size` characters): the
// count of characters written, terminator included; with `size` 0 the count
// needed. 0 on failure: ERROR_INVALID_PARAMETER (unknown locale, a null
// buffer with a size, a negative size), ERROR_INVALID_FLAGS (a type other
// than the four above), ERROR_INSUFFICIENT_BUFFER.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);

// The date of `date` (null: the local date now; its time and day of the week
// are not read) in the picture `format`, or with a null format in the
// locale's short (the default) or long date format:
//   d, dd      day of the month, without / with a leading zero
//   ddd, dddd  abbreviated / full name of the day of the week
//   M, MM      month, without / with a leading zero
//   MMM, MMMM  abbreviated / full month name
//   y, yy      the last two digits of the year without / with a leading zero;
//              in the era calendar the era year, without / with one
//   yyyy       the year in four digits; in the era calendar as yy
//   g, gg      the era name ("西暦" or "A.D." in the Gregorian calendar)
//   'text'     text as it stands ('' within it is one quote)
// Every other character stands for itself. Returns the characters written
// with the terminator (with `size` 0: needed); 0 on failure with
// ERROR_INVALID_PARAMETER (unknown locale, a date that is not a real day or
// lies before the first era of the era calendar, a bad buffer),
// ERROR_INVALID_FLAGS (flags other than those above, DATE_SHORTDATE with
// DATE_LONGDATE, either of them with a format), ERROR_INSUFFICIENT_BUFFER.
int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR buffer,
                   int size);

// The time of `time` (null: the local time now) in the picture `format` (null:
// the locale's time format):
//   h, hh      hour of 12 (12 for 0), without / with a leading zero
//   H, HH      hour of 24, without / with a leading zero
//   m, mm      minutes; s, ss seconds, likewise
//   t, tt      the first character of the morning / afternoon designator,
//              the whole designator ("午前" / "午後", "AM" / "PM")
//   'text'     text as it stands
// Results and failures as GetDateFormatW (a time beyond 23:59:59.999 is
// ERROR_INVALID_PARAMETER; flags other than LOCALE_NOUSEROVERRIDE,
// ERROR_INVALID_FLAGS).
int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer,
                   int size);
