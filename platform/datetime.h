// The framework's date and time classes:
//  - CTime / CTimeSpan: whole seconds since 1970-01-01 UTC, shown in local
//    time (the process's TZ);
//  - COleDateTime / COleDateTimeSpan: the OLE automation DATE, days since
//    1899-12-30 as a double, holding local wall-clock fields without a zone.
//
// OLE dates before 1899-12-30 are encoded with a negative day part and a
// time-of-day fraction that still counts forward from midnight: -1.25 is
// 1899-12-29 06:00, not 1899-12-28 18:00. Every sum, difference and
// comparison here works on the continuous day count behind that encoding.
#pragma once

#include <exception>

#include "platform/cstring.h"
#include "platform/wintime.h"
#include "platform/wintypes.h"

// What the framework's time classes throw for fields they cannot represent
// (CTime of a year before 1970, of a month 13 ...). The result code is
// E_FAIL for bad fields and E_INVALIDARG for a time too large to show.
class CAtlException : public std::exception {
public:
    explicit CAtlException(HRESULT hr) noexcept;
    operator HRESULT() const noexcept { return m_hr; }
    const char* what() const noexcept override { return m_text; }

    HRESULT m_hr;

private:
    char m_text[48];
};

// ---- CTimeSpan --------------------------------------------------------------

class CTimeSpan {
public:
    CTimeSpan() noexcept = default;
    CTimeSpan(__time64_t seconds) noexcept : m_span(seconds) {}
    CTimeSpan(LONG days, int hours, int minutes, int seconds) noexcept;

    void SetDateTimeSpan(LONG days, int hours, int minutes, int seconds) noexcept;

    LONGLONG GetDays() const noexcept { return m_span / 86400; }
    LONGLONG GetTotalHours() const noexcept { return m_span / 3600; }
    LONG GetHours() const noexcept { return static_cast<LONG>(GetTotalHours() - GetDays() * 24); }
    LONGLONG GetTotalMinutes() const noexcept { return m_span / 60; }
    LONG GetMinutes() const noexcept { return static_cast<LONG>(GetTotalMinutes() - GetTotalHours() * 60); }
    LONGLONG GetTotalSeconds() const noexcept { return m_span; }
    LONG GetSeconds() const noexcept { return static_cast<LONG>(m_span - GetTotalMinutes() * 60); }
    __time64_t GetTimeSpan() const noexcept { return m_span; }

    CTimeSpan operator+(CTimeSpan o) const noexcept { return CTimeSpan(m_span + o.m_span); }
    CTimeSpan operator-(CTimeSpan o) const noexcept { return CTimeSpan(m_span - o.m_span); }
    CTimeSpan& operator+=(CTimeSpan o) noexcept { m_span += o.m_span; return *this; }
    CTimeSpan& operator-=(CTimeSpan o) noexcept { m_span -= o.m_span; return *this; }
    auto operator<=>(const CTimeSpan&) const noexcept = default;

private:
    __time64_t m_span = 0;
};

// ---- CTime ------------------------------------------------------------------

class CTime {
public:
    CTime() noexcept = default;
    CTime(__time64_t time) noexcept : m_time(time) {}
    // Local fields. dst: -1 lets the zone decide, 0 standard time, 1 summer
    // time. Throws CAtlException(E_FAIL) for a year outside 1970..3000, a
    // month outside 1..12, a day outside 1..31, an hour above 23, a minute or
    // second above 59, or fields before 1970-01-01 00:00 UTC. A day past the
    // month's end rolls into the next month (31 February is 2 or 3 March).
    CTime(int year, int month, int day, int hour, int minute, int second, int dst = -1);
    // The SYSTEMTIME is read as local fields, like the field constructor.
    CTime(const SYSTEMTIME& local, int dst = -1);
    // The FILETIME is UTC; it goes through local time like the framework's.
    CTime(const FILETIME& utc, int dst = -1);

    static CTime GetCurrentTime();

    __time64_t GetTime() const noexcept { return m_time; }

    // Broken-down local or UTC time; throw CAtlException(E_INVALIDARG) for a
    // time too far out to show.
    struct tm* GetLocalTm(struct tm* out) const;
    struct tm* GetGmtTm(struct tm* out) const;

    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetDayOfWeek() const;  // 1 = Sunday .. 7 = Saturday

    // Local fields; false when the year falls outside SYSTEMTIME.
    bool GetAsSystemTime(SYSTEMTIME& st) const;

    // strftime-style text of the local (Format) or UTC (FormatGmt) time:
    // %a %A %b %B %c %d %H %I %j %m %M %p %S %U %w %W %x %X %y %Y %z %Z %%,
    // English names; '#' after '%' drops leading zeros (%#d) or makes %c and
    // %x long. Anything else is copied as it stands.
    CString Format(LPCWSTR format) const;
    CString FormatGmt(LPCWSTR format) const;

    CTimeSpan operator-(CTime o) const noexcept { return CTimeSpan(m_time - o.m_time); }
    CTime operator+(CTimeSpan s) const noexcept { return CTime(m_time + s.GetTimeSpan()); }
    CTime operator-(CTimeSpan s) const noexcept { return CTime(m_time - s.GetTimeSpan()); }
    CTime& operator+=(CTimeSpan s) noexcept { m_time += s.GetTimeSpan(); return *this; }
    CTime& operator-=(CTimeSpan s) noexcept { m_time -= s.GetTimeSpan(); return *this; }
    auto operator<=>(const CTime&) const noexcept = default;

private:
    __time64_t m_time = 0;
};

// ---- COleDateTimeSpan -------------------------------------------------------

class COleDateTimeSpan {
public:
    enum DateTimeSpanStatus { valid = 0, invalid = 1, null = 2 };

    COleDateTimeSpan() noexcept = default;
    COleDateTimeSpan(double days) noexcept : m_span(days) {}
    COleDateTimeSpan(LONG days, int hours, int minutes, int seconds) noexcept;

    void SetDateTimeSpan(LONG days, int hours, int minutes, int seconds) noexcept;
    DateTimeSpanStatus GetStatus() const noexcept { return m_status; }
    void SetStatus(DateTimeSpanStatus s) noexcept { m_status = s; }

    double GetTotalDays() const noexcept { return m_span; }
    double GetTotalHours() const noexcept { return m_span * 24; }
    double GetTotalMinutes() const noexcept { return m_span * 24 * 60; }
    double GetTotalSeconds() const noexcept { return m_span * 24 * 60 * 60; }
    // Whole parts, rounded to the nearest second first; all carry the span's
    // sign (-1.5 days: days -1, hours -12).
    LONG GetDays() const noexcept;
    LONG GetHours() const noexcept;
    LONG GetMinutes() const noexcept;
    LONG GetSeconds() const noexcept;

    operator double() const noexcept { return m_span; }

    COleDateTimeSpan operator+(const COleDateTimeSpan& o) const noexcept;
    COleDateTimeSpan operator-(const COleDateTimeSpan& o) const noexcept;
    COleDateTimeSpan operator-() const noexcept;
    COleDateTimeSpan& operator+=(const COleDateTimeSpan& o) noexcept { return *this = *this + o; }
    COleDateTimeSpan& operator-=(const COleDateTimeSpan& o) noexcept { return *this = *this - o; }
    bool operator==(const COleDateTimeSpan& o) const noexcept { return m_span == o.m_span; }
    auto operator<=>(const COleDateTimeSpan& o) const noexcept { return m_span <=> o.m_span; }

    double m_span = 0.0;
    DateTimeSpanStatus m_status = valid;
};

// ---- COleDateTime -----------------------------------------------------------

class COleDateTime {
public:
    enum DateTimeStatus { error = -1, valid = 0, invalid = 1, null = 2 };

    COleDateTime() noexcept = default;  // 0.0 (1899-12-30 00:00), valid
    // Valid from 100-01-01 00:00:00 to 9999-12-31 23:59:59 (after rounding to
    // the second); any other value, NaN included, is kept but marked invalid.
    COleDateTime(DATE value) noexcept;
    COleDateTime(int year, int month, int day, int hour, int minute, int second) noexcept;
    COleDateTime(const SYSTEMTIME& st) noexcept;  // fields as they stand; milliseconds dropped
    COleDateTime(const FILETIME& ft) noexcept;    // the FILETIME's own fields, no zone applied
    COleDateTime(__time64_t t) noexcept;          // local fields of that instant

    static COleDateTime GetCurrentTime();  // local time now

    COleDateTime& operator=(DATE value) noexcept { return *this = COleDateTime(value); }
    COleDateTime& operator=(const SYSTEMTIME& st) noexcept { return *this = COleDateTime(st); }
    COleDateTime& operator=(const FILETIME& ft) noexcept { return *this = COleDateTime(ft); }

    DateTimeStatus GetStatus() const noexcept { return m_status; }
    void SetStatus(DateTimeStatus s) noexcept { m_status = s; }
    operator DATE() const noexcept { return m_dt; }

    // 0 on success; 1 with the status invalid (and the value 0.0) when a
    // field is out of range.
    int SetDateTime(int year, int month, int day, int hour, int minute, int second) noexcept;
    int SetDate(int year, int month, int day) noexcept;  // time 00:00:00
    int SetTime(int hour, int minute, int second) noexcept;  // date 1899-12-30

    // Fields, rounded to the nearest second; -1 unless the status is valid.
    int GetYear() const noexcept;
    int GetMonth() const noexcept;
    int GetDay() const noexcept;
    int GetHour() const noexcept;
    int GetMinute() const noexcept;
    int GetSecond() const noexcept;
    int GetDayOfWeek() const noexcept;  // 1 = Sunday .. 7 = Saturday
    int GetDayOfYear() const noexcept;  // 1 = 1 January
    // wDayOfWeek 0 = Sunday, milliseconds 0; false unless the status is valid.
    bool GetAsSystemTime(SYSTEMTIME& st) const noexcept;

    // Status: invalid if either side is invalid, else null if either is null.
    COleDateTime operator+(const COleDateTimeSpan& span) const noexcept;
    COleDateTime operator-(const COleDateTimeSpan& span) const noexcept;
    COleDateTime& operator+=(const COleDateTimeSpan& span) noexcept { return *this = *this + span; }
    COleDateTime& operator-=(const COleDateTimeSpan& span) noexcept { return *this = *this - span; }
    COleDateTimeSpan operator-(const COleDateTime& other) const noexcept;

    // Ordered by the instant, not by the raw double.
    bool operator==(const COleDateTime& o) const noexcept;
    bool operator<(const COleDateTime& o) const noexcept;
    bool operator>(const COleDateTime& o) const noexcept { return o < *this; }
    bool operator<=(const COleDateTime& o) const noexcept { return !(o < *this); }
    bool operator>=(const COleDateTime& o) const noexcept { return !(*this < o); }

    DATE m_dt = 0.0;
    DateTimeStatus m_status = valid;
};

// The continuous day count of an OLE date (-1.25 becomes -0.75) and back.
double OleDateToDays(DATE value) noexcept;
DATE DaysToOleDate(double days) noexcept;
