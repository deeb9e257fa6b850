/*
 * Implements two families of date classes: CTime and CTimeSpan count whole seconds, CTime from
 * 1970 UTC, and the OLE classes hold a double of days from 1899-12-30. CTime converts to local or
 * UTC fields when asked and throws CAtlException on failure, while the OLE classes don't throw but
 * record a status that their getters check. OLE values before day 0 write the time of day as a
 * negative fraction, so arithmetic and comparison first turn them into a linear day count with
 * OleDateToDays, and sums go back through DaysToOleDate. OLE fields are read by rounding to whole
 * seconds and then splitting those into day and time.
 */
#include "platform/datetime.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

constexpr LONGLONG kSecondsPerDay = 86400;
// 1899-12-30, the OLE day 0, counted from 1970-01-01.
constexpr LONGLONG kOleEpochDays = -25569;
// Seconds from 1899-12-30 to 100-01-01 and to 10000-01-01.
constexpr LONGLONG kOleFirstSecond = -657434LL * kSecondsPerDay;
// The end is exclusive: day 2958465 is 9999-12-31, so its last second is one below this value.
constexpr LONGLONG kOleEndSecond = 2958466LL * kSecondsPerDay;

// Division that rounds down, so that moments before an epoch fall on the earlier day: FloorDiv(-1,
// 86400) is -1, where plain division gives 0. b must not be zero.
LONGLONG FloorDiv(LONGLONG a, LONGLONG b) {
    LONGLONG q = a / b;
    // C++ truncates toward zero, which is already right for equal signs or no remainder. -7 / 2
    // gives -3 and is lowered to -4; -6 / 2 stays -3.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

[[noreturn]] void Throw(HRESULT hr) {
    throw CAtlException(hr);
}

// ---- strftime-style formatting over UTF-16 ---------------------------------

const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

// Copies up to the terminating zero or limit characters; a limit of 3 makes "Sun" out of "Sunday".
// The cast through unsigned char keeps a byte above 0x7F from being sign-extended into a different
// code unit.
void AppendAscii(std::u16string& out, const char* s, size_t limit = std::string::npos) {
    for (size_t i = 0; s[i] && i < limit; ++i) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(s[i])));
}

// Pads with zeros to width, or prints the bare number when dropZeros is set: 5 at width 2 gives
// "05" or "5".
void AppendNumber(std::u16string& out, int value, int width, bool dropZeros) {
    char buf[16];
    snprintf(buf, sizeof buf, "%0*d", dropZeros ? 1 : width, value);
    AppendAscii(out, buf);
}

// Declared ahead because the two functions call each other: %c, %x and %X expand into formats of
// their own. Those formats must not contain these three directives, or the recursion wouldn't end.
void AppendTm(std::u16string& out, const std::u16string_view format, const tm& t);

void AppendDirective(std::u16string& out, char16_t d, bool alt, const tm& t) {
    // The remainder of a negative number is negative, so 7 is added and the remainder taken again.
    // This keeps the index inside the name table: -1 becomes 6. The month is treated likewise.
    const int wday = (t.tm_wday % 7 + 7) % 7;
    const int mon = (t.tm_mon % 12 + 12) % 12;
    switch (d) {
    case u'a': AppendAscii(out, kDayNames[wday], 3); break;
    case u'A': AppendAscii(out, kDayNames[wday]); break;
    case u'b': AppendAscii(out, kMonthNames[mon], 3); break;
    case u'B': AppendAscii(out, kMonthNames[mon]); break;
    case u'c': AppendTm(out, alt ? u"%A, %B %#d, %Y %H:%M:%S" : u"%m/%d/%y %H:%M:%S", t); break;
    case u'x': AppendTm(out, alt ? u"%A, %B %#d, %Y" : u"%m/%d/%y", t); break;
    case u'X': AppendTm(out, u"%H:%M:%S", t); break;
    case u'd': AppendNumber(out, t.tm_mday, 2, alt); break;
    case u'H': AppendNumber(out, t.tm_hour, 2, alt); break;
    // The 12-hour clock has no hour 0: 0 and 12 both print 12, and 13 prints 01.
    case u'I': AppendNumber(out, t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12, 2, alt); break;
    case u'j': AppendNumber(out, t.tm_yday + 1, 3, alt); break;
    case u'm': AppendNumber(out, t.tm_mon + 1, 2, alt); break;
    case u'M': AppendNumber(out, t.tm_min, 2, alt); break;
    case u'S': AppendNumber(out, t.tm_sec, 2, alt); break;
    case u'p': AppendAscii(out, t.tm_hour < 12 ? "AM" : "PM"); break;
    // Weeks start on Sunday, and days before the year's first Sunday are in week 0. If 1 January
    // is a Wednesday (wday 3), it gives (0 + 7 - 3) / 7 = 0, and Sunday the 5th gives (4 + 7 - 0)
    // / 7 = 1.
    case u'U': AppendNumber(out, (t.tm_yday + 7 - wday) / 7, 2, alt); break;
    // The same count with weeks starting on Monday; (wday + 6) % 7 renumbers the days so that
    // Monday is 0 and Sunday 6.
    case u'W': AppendNumber(out, (t.tm_yday + 7 - (wday + 6) % 7) / 7, 2, alt); break;
    case u'w': AppendNumber(out, wday, 1, alt); break;
    case u'y': AppendNumber(out, (t.tm_year + 1900) % 100, 2, alt); break;
    case u'Y': AppendNumber(out, t.tm_year + 1900, 1, alt); break;
    case u'z': {
        const int off = static_cast<int>(t.tm_gmtoff);
        // The sign is taken off before dividing so that hours and minutes both come out positive:
        // -12600 seconds gives 3 and 30, printed as -0330.
        const int a = off < 0 ? -off : off;
        char buf[24];
        snprintf(buf, sizeof buf, "%c%02d%02d", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
        AppendAscii(out, buf);
        break;
    }
    case u'Z': AppendAscii(out, t.tm_zone ? t.tm_zone : ""); break;
    case u'%': out.push_back(u'%'); break;
    default:  // not a directive: keep the text as written
        out.push_back(u'%');
        if (alt) out.push_back(u'#');
        out.push_back(d);
        break;
    }
}

void AppendTm(std::u16string& out, const std::u16string_view format, const tm& t) {
    for (size_t i = 0; i < format.size(); ++i) {
        // A percent sign at the very end has no directive after it and is copied as text.
        if (format[i] != u'%' || i + 1 == format.size()) {
            out.push_back(format[i]);
            continue;
        }
        bool alt = false;
        ++i;
        // The # is a flag only when a character follows it. A format ending in "%#" passes # on as
        // an unknown directive, which writes both characters back.
        if (format[i] == u'#' && i + 1 < format.size()) {
            alt = true;
            ++i;
        }
        AppendDirective(out, format[i], alt, t);
    }
}

// ---- OLE date fields ---------------------------------------------------------

struct OleFields {
    // month, day and dayOfYear count from 1, and dayOfWeek runs from 1 for Sunday to 7 for
    // Saturday.
    int year, month, day, hour, minute, second, dayOfWeek, dayOfYear;
};

// Seconds since 1899-12-30 00:00 of a value, rounded to the nearest second;
// false when it lies outside 100-01-01 .. 9999-12-31 23:59:59.
bool OleSeconds(DATE value, LONGLONG& seconds) {
    // NaN would pass the range test below, since both of its comparisons are false, and then reach
    // the integer cast.
    if (!std::isfinite(value)) return false;
    // Rounding comes before the split into fields, so a value just short of midnight moves to the
    // next day: 0.999999 days is 86399.91 seconds, becomes 86400 and reads as 00:00:00 of day 1.
    const double s = std::round(OleDateToDays(value) * static_cast<double>(kSecondsPerDay));
    // The range is tested on the double because casting one that doesn't fit a LONGLONG is
    // undefined.
    if (s < static_cast<double>(kOleFirstSecond) || s >= static_cast<double>(kOleEndSecond)) return false;
    seconds = static_cast<LONGLONG>(s);
    return true;
}

// Splits a valid date into calendar fields for the getters and GetAsSystemTime. On failure it
// returns false with f untouched.
bool BreakOleDate(const COleDateTime& dt, OleFields& f) {
    LONGLONG seconds = 0;
    if (dt.m_status != COleDateTime::valid || !OleSeconds(dt.m_dt, seconds)) return false;
    // Rounding down keeps the second of the day in 0..86399 before day 0 too. -1.25 is 1899-12-29
    // 06:00: linear -0.75 days, -64800 seconds, day -1 and 21600 seconds left.
    const LONGLONG days = FloorDiv(seconds, kSecondsPerDay);
    const LONGLONG sod = seconds - days * kSecondsPerDay;
    const LONGLONG epochDays = days + kOleEpochDays;
    CivilFromDays(epochDays, f.year, f.month, f.day);
    f.hour = static_cast<int>(sod / 3600);
    f.minute = static_cast<int>(sod % 3600 / 60);
    f.second = static_cast<int>(sod % 60);
    // The offset 4 puts Thursday at 4 with Sunday at 0, and FloorDiv keeps the remainder positive
    // for days before 1970. Day 0 gives 4 + 1 = 5, and day -5 gives 6 + 1 = 7, a Saturday.
    f.dayOfWeek = static_cast<int>((epochDays + 4) - FloorDiv(epochDays + 4, 7) * 7) + 1;  // 1970-01-01 was a Thursday
    f.dayOfYear = static_cast<int>(epochDays - DaysFromCivil(f.year, 1, 1)) + 1;
    return true;
}

// Status of a result built from two operands.
template <class A, class B>
int CombinedStatus(A a, B b) {
    // Invalid outranks null, so it is tested first. The plain numbers serve both status enums,
    // which callers cast the result back to; both enums must keep these values.
    if (a == 1 || b == 1) return 1;  // invalid
    if (a == 2 || b == 2) return 2;  // null
    return 0;
}

}  // namespace

// The text is written into the member array here, so it needs no allocation. The cast to unsigned
// prints the usual hexadecimal form, such as 0x80004005 for E_FAIL.
CAtlException::CAtlException(HRESULT hr) noexcept : m_hr(hr) {
    snprintf(m_text, sizeof m_text, "framework exception 0x%08X", static_cast<unsigned>(hr));
}

// ---- CTimeSpan ---------------------------------------------------------------

CTimeSpan::CTimeSpan(LONG days, int hours, int minutes, int seconds) noexcept {
    SetDateTimeSpan(days, hours, minutes, seconds);
}

void CTimeSpan::SetDateTimeSpan(LONG days, int hours, int minutes, int seconds) noexcept {
    // Each part is widened before it is multiplied; in 32 bits the day product would overflow from
    // 24856 days on. Parts aren't limited to their usual range: 25 hours count as a day and an
    // hour, and negative parts subtract.
    m_span = static_cast<__time64_t>(days) * kSecondsPerDay + static_cast<__time64_t>(hours) * 3600 +
             static_cast<__time64_t>(minutes) * 60 + seconds;
}

// ---- CTime -------------------------------------------------------------------

CTime::CTime(int year, int month, int day, int hour, int minute, int second, int dst) {
    // The day is checked only against 31, so 30 February passes and becomes 1 or 2 March.
    if (year < 1970 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59)
        Throw(E_FAIL);
    if (dst < 0) {
        // The zone decides, the same way every time (mktime's answer for a
        // repeated hour would follow its previous call). A day past the
        // month's end counts on into the next month.
        const __time64_t local = (DaysFromCivil(year, month, 1) + day - 1) * kSecondsPerDay +
                                 hour * 3600LL + minute * 60LL + second;
        __time64_t t = 0;
        if (!LocalSecondsToUnixTime(local, t) || t < 0) Throw(E_FAIL);  // before 1970-01-01 00:00 UTC
        m_time = t;
        return;
    }
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // An explicit 0 or 1 tells mktime whether the clock time is standard or daylight time, which
    // settles an hour that occurs twice.
    fields.tm_isdst = dst > 0 ? 1 : 0;
    // mktime fills tm_wday on success, so a -1 still there afterwards means it failed.
    fields.tm_wday = -1;
    tzset();  // follow a TZ changed since the last conversion
    const time_t t = mktime(&fields);
    if (fields.tm_wday == -1 || t < 0) Throw(E_FAIL);  // before 1970-01-01 00:00 UTC
    m_time = t;
}

// The milliseconds and the day of the week in the structure are not used.
CTime::CTime(const SYSTEMTIME& local, int dst)
    : CTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, dst) {}

// The constructor this ends in expects local clock fields, so the UTC value is shifted to local
// time before it is split. A failed conversion throws, as does a year outside 1970 to 3000.
CTime::CTime(const FILETIME& utc, int dst) {
    FILETIME localFt{};
    SYSTEMTIME st{};
    if (!FileTimeToLocalFileTime(&utc, &localFt) || !FileTimeToSystemTime(&localFt, &st)) Throw(E_FAIL);
    *this = CTime(st, dst);
}

CTime CTime::GetCurrentTime() {
    return CTime(_time64(nullptr));
}

// Fills the caller's structure and returns the same pointer. A null pointer or failed conversion
// throws, which is why the getters below use the result unchecked.
struct tm* CTime::GetLocalTm(struct tm* out) const {
    tzset();  // follow a TZ changed since the last conversion
    const time_t t = m_time;
    if (!out || !localtime_r(&t, out)) Throw(E_INVALIDARG);
    return out;
}

// Works like GetLocalTm but needs no tzset, because UTC doesn't depend on the zone.
struct tm* CTime::GetGmtTm(struct tm* out) const {
    const time_t t = m_time;
    if (!out || !gmtime_r(&t, out)) Throw(E_INVALIDARG);
    return out;
}

// This and the following getters convert m_time anew on each call. tm counts years from 1900 and
// months from 0, hence the offsets.
int CTime::GetYear() const {
    tm t{};
    return GetLocalTm(&t)->tm_year + 1900;
}
int CTime::GetMonth() const {
    tm t{};
    return GetLocalTm(&t)->tm_mon + 1;
}
int CTime::GetDay() const {
    tm t{};
    return GetLocalTm(&t)->tm_mday;
}
int CTime::GetHour() const {
    tm t{};
    return GetLocalTm(&t)->tm_hour;
}
int CTime::GetMinute() const {
    tm t{};
    return GetLocalTm(&t)->tm_min;
}
int CTime::GetSecond() const {
    tm t{};
    return GetLocalTm(&t)->tm_sec;
}
// Sunday is 1 here, while tm counts it as 0.
int CTime::GetDayOfWeek() const {
    tm t{};
    return GetLocalTm(&t)->tm_wday + 1;
}

bool CTime::GetAsSystemTime(SYSTEMTIME& st) const {
    tm t{};
    GetLocalTm(&t);
    const LONGLONG year = static_cast<LONGLONG>(t.tm_year) + 1900;
    // The year must fit the WORD field. The test comes before anything is written, so st is
    // unchanged when false is returned; a failed local conversion throws instead.
    if (year < 1 || year > 0xFFFF) return false;
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(t.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(t.tm_wday);
    st.wDay = static_cast<WORD>(t.tm_mday);
    st.wHour = static_cast<WORD>(t.tm_hour);
    st.wMinute = static_cast<WORD>(t.tm_min);
    st.wSecond = static_cast<WORD>(t.tm_sec);
    st.wMilliseconds = 0;
    return true;
}

CString CTime::Format(LPCWSTR format) const {
    tm t{};
    GetLocalTm(&t);
    std::u16string out;
    AppendTm(out, WStrView(format), t);
    return CString(std::move(out));
}

// The fields come from gmtime_r, so %z prints +0000 whatever the local zone is.
CString CTime::FormatGmt(LPCWSTR format) const {
    tm t{};
    GetGmtTm(&t);
    std::u16string out;
    AppendTm(out, WStrView(format), t);
    return CString(std::move(out));
}

// ---- OLE day counts ------------------------------------------------------------

double OleDateToDays(DATE value) noexcept {
    // From day 0 on, the stored value is already a linear day count.
    if (value >= 0) return value;
    // Truncating toward zero yields the day number: -1.25 splits into day -1 and -0.25, which
    // gives -0.75. For -0.5 the day is 0, so it means the same moment as 0.5.
    const double day = std::trunc(value);
    return day - (value - day);  // the fraction counts forward from that day's midnight
}

DATE DaysToOleDate(double days) noexcept {
    if (days >= 0) return days;
    // The reverse of OleDateToDays: -0.75 has floor -1 and fraction 0.25, and is written as -1.25.
    const double day = std::floor(days);
    // The subtraction can round up to exactly 1: for -1e-20 the floor is -1 and the fraction comes
    // out as 1.0.
    const double fraction = days - day;
    if (fraction == 0) return day;
    const double encoded = day - fraction;
    // A fraction within rounding of a whole day is the next midnight: written
    // as day - fraction it would round onto the day before (two days early).
    if (fraction >= 1.0 || encoded <= day - 1) return day + 1;
    return encoded;
}

// ---- COleDateTimeSpan ------------------------------------------------------------

COleDateTimeSpan::COleDateTimeSpan(LONG days, int hours, int minutes, int seconds) noexcept {
    SetDateTimeSpan(days, hours, minutes, seconds);
}

void COleDateTimeSpan::SetDateTimeSpan(LONG days, int hours, int minutes, int seconds) noexcept {
    // The products are formed as doubles, so large hour or minute counts don't overflow an int.
    // One day and 12 hours gives 1.5.
    m_span = days + (static_cast<double>(hours) * 3600 + static_cast<double>(minutes) * 60 + seconds) /
                        static_cast<double>(kSecondsPerDay);
    m_status = valid;
}

namespace {
// Rounds to whole seconds before the getters split the span, because a day fraction seldom holds a
// second exactly and truncating could lose one. All four getters use it, so their parts belong to
// the same total.
LONGLONG SpanSeconds(double days) {
    return std::llround(days * static_cast<double>(kSecondsPerDay));
}
}  // namespace

// Division truncates toward zero, so the parts of a negative span carry its sign: -1.5 days is
// -129600 seconds, which gives -1 day and -12 hours.
LONG COleDateTimeSpan::GetDays() const noexcept {
    return static_cast<LONG>(SpanSeconds(m_span) / kSecondsPerDay);
}
LONG COleDateTimeSpan::GetHours() const noexcept {
    return static_cast<LONG>(SpanSeconds(m_span) / 3600 % 24);
}
LONG COleDateTimeSpan::GetMinutes() const noexcept {
    return static_cast<LONG>(SpanSeconds(m_span) / 60 % 60);
}
LONG COleDateTimeSpan::GetSeconds() const noexcept {
    return static_cast<LONG>(SpanSeconds(m_span) % 60);
}

COleDateTimeSpan COleDateTimeSpan::operator+(const COleDateTimeSpan& o) const noexcept {
    COleDateTimeSpan r(m_span + o.m_span);
    // Set after construction so that the operands decide the status of the sum.
    r.m_status = static_cast<DateTimeSpanStatus>(CombinedStatus(m_status, o.m_status));
    return r;
}

COleDateTimeSpan COleDateTimeSpan::operator-(const COleDateTimeSpan& o) const noexcept {
    COleDateTimeSpan r(m_span - o.m_span);
    r.m_status = static_cast<DateTimeSpanStatus>(CombinedStatus(m_status, o.m_status));
    return r;
}

COleDateTimeSpan COleDateTimeSpan::operator-() const noexcept {
    COleDateTimeSpan r(-m_span);
    r.m_status = m_status;
    return r;
}

// ---- COleDateTime ------------------------------------------------------------------

COleDateTime::COleDateTime(DATE value) noexcept : m_dt(value) {
    // An unusable value stays in m_dt and only the status marks it. The seconds are computed just
    // for the range test.
    LONGLONG seconds = 0;
    m_status = OleSeconds(value, seconds) ? valid : invalid;
}

// Fields out of range leave an invalid date here, where CTime would throw.
COleDateTime::COleDateTime(int year, int month, int day, int hour, int minute, int second) noexcept {
    SetDateTime(year, month, day, hour, minute, second);
}

COleDateTime::COleDateTime(const SYSTEMTIME& st) noexcept {
    SetDateTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

// The fields are taken as they stand in the FILETIME, with no shift to local time, unlike the
// constructor from __time64_t below.
COleDateTime::COleDateTime(const FILETIME& ft) noexcept {
    SYSTEMTIME st{};
    if (FileTimeToSystemTime(&ft, &st)) {
        SetDateTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    } else {
        m_dt = 0.0;
        m_status = invalid;
    }
}

COleDateTime::COleDateTime(__time64_t t) noexcept {
    tzset();
    const time_t tt = t;
    tm local{};
    // The fields are local time. A year past 9999 converts here but is then marked invalid by
    // SetDateTime.
    if (localtime_r(&tt, &local)) {
        SetDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec);
    } else {
        m_dt = 0.0;
        m_status = invalid;
    }
}

COleDateTime COleDateTime::GetCurrentTime() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    return COleDateTime(st);
}

// Returns 0 on success. Bad fields return 1 and leave day 0 with invalid status, so no earlier
// value survives.
int COleDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second) noexcept {
    // The month is tested before DaysInMonth is called with it. Unlike CTime, 30 February is
    // refused, not carried into March.
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        m_dt = 0.0;
        m_status = invalid;
        return 1;
    }
    // The epoch constant is negative, so subtracting it adds 25569: 1970-01-01 becomes day 25569.
    const LONGLONG days = DaysFromCivil(year, month, day) - kOleEpochDays;
    const double fraction = (hour * 3600 + minute * 60 + second) / static_cast<double>(kSecondsPerDay);
    // Before 1899-12-30 the time of day is written as a negative fraction.
    m_dt = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
    m_status = valid;
    return 0;
}

int COleDateTime::SetDate(int year, int month, int day) noexcept {
    return SetDateTime(year, month, day, 0, 0, 0);
}

// 1899-12-30 is day 0, so the value is the bare fraction of the day: 18:00 gives 0.75.
int COleDateTime::SetTime(int hour, int minute, int second) noexcept {
    return SetDateTime(1899, 12, 30, hour, minute, second);
}

// Like the getters after it, this breaks the date up anew and returns -1 unless the date is valid
// and in range.
int COleDateTime::GetYear() const noexcept {
    OleFields f{};
    return BreakOleDate(*this, f) ? f.year : -1;
}
int COleDateTime::GetMonth() const noexcept {
    OleFields f{};
    return BreakOleDate(*this, f) ? f.month : -1;
}
int COleDateTime::GetDay() const noexcept {
    OleFields f{};
    return BreakOleDate(*this, f) ? f.day : -1;
}
int COleDateTime::GetHour() const noexcept {
    OleFields f{};
    return BreakOleDate(*this, f) ? f.hour : -1;
}
int COleDateTime::GetMinute() const noexcept {
    OleFields f{};
    return BreakOleDate(*this, f) ? f.minute : -1;
}
int COleDateTime::GetSecond() const noexcept {
    OleFields f{};
    return BreakOleDate(*this, f) ? f.second : -1;
}
int COleDateTime::GetDayOfWeek() const noexcept {
    OleFields f{};
    return BreakOleDate(*this, f) ? f.dayOfWeek : -1;
}
int COleDateTime::GetDayOfYear() const noexcept {
    OleFields f{};
    return BreakOleDate(*this, f) ? f.dayOfYear : -1;
}

bool COleDateTime::GetAsSystemTime(SYSTEMTIME& st) const noexcept {
    OleFields f{};
    if (!BreakOleDate(*this, f)) return false;
    st.wYear = static_cast<WORD>(f.year);
    st.wMonth = static_cast<WORD>(f.month);
    // SYSTEMTIME counts Sunday as 0, OleFields as 1.
    st.wDayOfWeek = static_cast<WORD>(f.dayOfWeek - 1);
    st.wDay = static_cast<WORD>(f.day);
    st.wHour = static_cast<WORD>(f.hour);
    st.wMinute = static_cast<WORD>(f.minute);
    st.wSecond = static_cast<WORD>(f.second);
    st.wMilliseconds = 0;
    return true;
}

COleDateTime COleDateTime::operator+(const COleDateTimeSpan& span) const noexcept {
    // The sum has to be made on linear days. -1.25 (06:00 on the 29th) plus half a day is -0.75 +
    // 0.5 = -0.25, written as -1.75, or 18:00 that day; adding to the raw value would give -0.75,
    // which is 18:00 a day later.
    COleDateTime r(DaysToOleDate(OleDateToDays(m_dt) + span.m_span));
    const int status = CombinedStatus(m_status, span.m_status);
    // The constructor has already marked a sum outside the range as invalid, so a valid pair of
    // operands must not overwrite that.
    if (status != valid) r.m_status = static_cast<DateTimeStatus>(status);
    return r;
}

COleDateTime COleDateTime::operator-(const COleDateTimeSpan& span) const noexcept {
    // Negation keeps the span's status, so a null or invalid span still shows in the result.
    return *this + (-span);
}

COleDateTimeSpan COleDateTime::operator-(const COleDateTime& other) const noexcept {
    // From -1.25 to 0.25 is 0.25 - (-0.75), exactly one day; the raw values would give 1.5.
    COleDateTimeSpan r(OleDateToDays(m_dt) - OleDateToDays(other.m_dt));
    r.m_status = static_cast<COleDateTimeSpan::DateTimeSpanStatus>(CombinedStatus(m_status, other.m_status));
    return r;
}

bool COleDateTime::operator==(const COleDateTime& o) const noexcept {
    // The conversion makes -0.5 and 0.5 equal, as both are noon of day 0. The comparison is exact,
    // without rounding to seconds, and ignores the status.
    return OleDateToDays(m_dt) == OleDateToDays(o.m_dt);
}

bool COleDateTime::operator<(const COleDateTime& o) const noexcept {
    // Raw values would sort backwards within a day before day 0: -1.75 is 18:00 and -1.25 is
    // 06:00, but as linear days they are -0.25 and -0.75.
    return OleDateToDays(m_dt) < OleDateToDays(o.m_dt);
}
