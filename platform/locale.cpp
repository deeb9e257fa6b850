/*
 * Answers locale queries and formats dates and times from two constant tables, one for each
 * supported locale. The query and formatting functions first resolve the LCID to a table, then
 * check flags and values, then choose a picture string. The formatters pass that picture to Expand
 * with a lambda that turns each run of letters into text. Results leave through CopyOut, so size
 * queries and buffer errors behave alike throughout. The default locale is not cached, and
 * failures return 0 with the last error set.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "platform/wintime.h"

namespace {

// The day arrays are indexed by the result of DayOfWeek, the month arrays by the month minus one.
struct LocaleData {
    LCID id;
    const char16_t* shortDate;
    const char16_t* longDate;
    const char16_t* timeFormat;
    const char16_t* calendarType;
    const char16_t* dayNames[7];  // Sunday first
    const char16_t* abbrevDayNames[7];
    const char16_t* monthNames[12];
    const char16_t* abbrevMonthNames[12];
    const char16_t* am;
    const char16_t* pm;
    const char16_t* gregorianEra;
    // The Japanese era calendar as the optional calendar, with its own short
    // and long date formats; null: none.
    const char16_t* eraShortDate;
    // GetDateFormatW tests this field alone to learn whether the locale has the optional calendar,
    // so the two era formats must be both set or both null.
    const char16_t* eraLongDate;
};

const LocaleData kJapanese{
    0x0411,
    u"yyyy/MM/dd",
    u"yyyy'年'M'月'd'日'",
    u"H:mm:ss",
    u"1",
    {u"日曜日", u"月曜日", u"火曜日", u"水曜日", u"木曜日", u"金曜日", u"土曜日"},
    {u"日", u"月", u"火", u"水", u"木", u"金", u"土"},
    {u"1月", u"2月", u"3月", u"4月", u"5月", u"6月", u"7月", u"8月", u"9月", u"10月", u"11月", u"12月"},
    {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10", u"11", u"12"},
    u"午前",
    u"午後",
    u"西暦",
    u"ggy/M/d",
    u"ggy'年'M'月'd'日'",
};

const LocaleData kEnglish{
    0x0409,
    u"M/d/yyyy",
    u"dddd, MMMM d, yyyy",
    u"h:mm:ss tt",
    u"1",
    {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"},
    {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"},
    {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August", u"September",
     u"October", u"November", u"December"},
    {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"},
    u"AM",
    u"PM",
    u"A.D.",
    nullptr,
    nullptr,
};

const LocaleData* KnownLocale(LCID id) {
    if (id == kJapanese.id) return &kJapanese;
    if (id == kEnglish.id) return &kEnglish;
    return nullptr;
}

// The locale an LCID names; null (ERROR_INVALID_PARAMETER) for none.
const LocaleData* Resolve(LCID locale) {
    // The default names are replaced before the lookup. GetUserDefaultLCID returns only ids that
    // have a table, so they cannot fail here.
    if (locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT || locale == 0)
        locale = GetUserDefaultLCID();
    const LocaleData* data = KnownLocale(locale);
    if (!data) SetLastError(ERROR_INVALID_PARAMETER);
    return data;
}

// Copies `text` out as the API functions do.
int CopyOut(const std::u16string& text, LPWSTR buffer, int size) {
    const int needed = static_cast<int>(text.size()) + 1;
    // Tested before the size query: a null buffer is accepted only together with size 0.
    if (size < 0 || (size > 0 && !buffer)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size == 0) return needed;
    // A short buffer is left untouched; no cut-off text is written.
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
    buffer[text.size()] = 0;
    return needed;
}

// Builds the digits from the lowest upwards. The loop runs at least once, so 0 gives "0".
// minDigits pads but never cuts: Number(5, 2) is "05", Number(31, 1) is "31".
std::u16string Number(unsigned value, int minDigits) {
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value);
    while (static_cast<int>(digits.size()) < minDigits) digits.insert(digits.begin(), u'0');
    return digits;
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// The month test must come before DaysInMonth, which uses the month as an index into its table.
bool ValidDate(const SYSTEMTIME& d) {
    return d.wYear >= 1601 && d.wYear <= 30827 && d.wMonth >= 1 && d.wMonth <= 12 && d.wDay >= 1 &&
           d.wDay <= DaysInMonth(d.wYear, d.wMonth);
}

// 0 = Sunday.
int DayOfWeek(int year, int month, int day) {
    static const int offsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as part of the year before, which puts the leap day at the end of
    // the counted year. For 2024-03-05 the sum is 2024 + 506 - 20 + 5 + 2 + 5 = 2522, and 2522 % 7
    // = 2, a Tuesday.
    if (month < 3) --year;
    return (year + year / 4 - year / 100 + year / 400 + offsets[month - 1] + day) % 7;
}

// No last day is stored: an era ends where the next newer entry begins, so the search depends on
// the order of the table.
struct Era {
    int year, month, day;  // first day
    const char16_t* name;
};

// Newest first.
const Era kEras[] = {
    {2019, 5, 1, u"令和"},
    {1989, 1, 8, u"平成"},
    {1926, 12, 25, u"昭和"},
    {1912, 7, 30, u"大正"},
    {1868, 1, 1, u"明治"},
};

const Era* EraOf(const SYSTEMTIME& d) {
    // Packing the date in decimal makes number order the same as date order. 2019-04-30 becomes
    // 20190430, which is below 20190501, so the search moves on to the era that began in 1989.
    const int key = d.wYear * 10000 + d.wMonth * 100 + d.wDay;
    for (const Era& era : kEras)
        if (key >= era.year * 10000 + era.month * 100 + era.day) return &era;
    return nullptr;
}

// Walks a picture: `field` gets each run of one letter of `letters` (the
// letter and its length); quoted text and every other character are copied.
template <class Field>
std::u16string Expand(const char16_t* picture, const char16_t* letters, Field field) {
    std::u16string out;
    for (const char16_t* p = picture; *p;) {
        if (*p == u'\'') {
            // A quote that is never closed runs to the end of the picture; the loop then stops at
            // the terminator and the outer loop ends too.
            for (++p; *p; ++p) {
                if (*p == u'\'') {
                    // A quote with no second quote behind it closes the text. Step past it, or the
                    // outer loop would take it for a new opening quote.
                    if (p[1] != u'\'') {
                        ++p;
                        break;
                    }
                    ++p;  // '' within quotes: one quote
                }
                out += *p;
            }
            continue;
        }
        // Only runs of the same letter are joined: "yyyy-MM" calls field with 'y' and 4, copies
        // the hyphen, then calls field with 'M' and 2. A run may be of any length, so field has to
        // cope with long ones.
        if (std::char_traits<char16_t>::find(letters, std::char_traits<char16_t>::length(letters), *p)) {
            const char16_t letter = *p;
            int count = 0;
            while (*p == letter) ++p, ++count;
            out += field(letter, count);
            continue;
        }
        out += *p++;
    }
    return out;
}

}  // namespace

LCID GetUserDefaultLCID() {
    if (const char* value = std::getenv("ZELSV_LOCALE"); value && *value) {
        char* end = nullptr;
        // The prefix is recognised here instead of passing base 0 to strtoull, so a leading zero
        // does not turn a decimal value into octal.
        const bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
        unsigned long long id = std::strtoull(hex ? value + 2 : value, &end, hex ? 16 : 10);
        // The whole text must be used up and hold at least one digit: "1033x" stops at the x, and
        // "0x" leaves end where it started.
        if (end && *end == 0 && end != (hex ? value + 2 : value) && KnownLocale(static_cast<LCID>(id)))
            return static_cast<LCID>(id);
    }
    return kJapanese.id;
}

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
    const LocaleData* l = Resolve(locale);
    if (!l) return 0;
    const char16_t* value = nullptr;
    switch (type & ~LOCALE_NOUSEROVERRIDE) {
        case LOCALE_SSHORTDATE: value = l->shortDate; break;
        case LOCALE_SLONGDATE: value = l->longDate; break;
        case LOCALE_STIMEFORMAT: value = l->timeFormat; break;
        case LOCALE_ICALENDARTYPE: value = l->calendarType; break;
        default:
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
    }
    return CopyOut(value, data, size);
}

int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR buffer,
                   int size) {
    const LocaleData* l = Resolve(locale);
    if (!l) return 0;
    const DWORD known = DATE_SHORTDATE | DATE_LONGDATE | DATE_USE_ALT_CALENDAR | LOCALE_NOUSEROVERRIDE;
    const DWORD choice = flags & (DATE_SHORTDATE | DATE_LONGDATE);
    if ((flags & ~known) || choice == (DATE_SHORTDATE | DATE_LONGDATE) || (format && choice)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    SYSTEMTIME d;
    if (date)
        d = *date;
    else
        GetLocalTime(&d);
    if (!ValidDate(d)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Era* era = nullptr;
    // era stays null when the flag is absent or the locale has no era formats. The code below
    // looks at era, not at the flag.
    if ((flags & DATE_USE_ALT_CALENDAR) && l->eraLongDate) {
        era = EraOf(d);
        if (!era) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    if (!format) {
        if (era)
            format = choice == DATE_LONGDATE ? l->eraLongDate : l->eraShortDate;
        else
            format = choice == DATE_LONGDATE ? l->longDate : l->shortDate;
    }

    const int weekday = DayOfWeek(d.wYear, d.wMonth, d.wDay);
    // The year in which an era begins is its year 1, whatever the day: 2024 - 2019 + 1 = 6, and
    // 1989-01-07 is still in year 1989 - 1926 + 1 = 64.
    const unsigned eraYear = era ? static_cast<unsigned>(d.wYear - era->year + 1) : 0;
    auto field = [&](char16_t letter, int count) -> std::u16string {
        switch (letter) {
            case u'd':
                if (count >= 4) return l->dayNames[weekday];
                if (count == 3) return l->abbrevDayNames[weekday];
                return Number(d.wDay, count);
            case u'M':
                if (count >= 4) return l->monthNames[d.wMonth - 1];
                if (count == 3) return l->abbrevMonthNames[d.wMonth - 1];
                return Number(d.wMonth, count);
            case u'y':
                // Two digits are the most padding an era year gets, so "yyyy" gives "06" for year
                // 6.
                if (era) return Number(eraYear, count >= 2 ? 2 : 1);
                if (count >= 3) return Number(d.wYear, 4);
                // count is 1 or 2 here: 2009 gives 9, shown as "9" or "09".
                return Number(d.wYear % 100, count);
            default:  // g
                return era ? era->name : l->gregorianEra;
        }
    };
    return CopyOut(Expand(format, u"dMyg", field), buffer, size);
}

int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer,
                   int size) {
    const LocaleData* l = Resolve(locale);
    if (!l) return 0;
    if (flags & ~LOCALE_NOUSEROVERRIDE) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    SYSTEMTIME t;
    if (time)
        t = *time;
    else
        GetLocalTime(&t);
    // The fields are unsigned, so upper bounds are enough. The date part of the structure is not
    // checked.
    if (t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 || t.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!format) format = l->timeFormat;
    const std::u16string designator = t.wHour < 12 ? l->am : l->pm;
    auto field = [&](char16_t letter, int count) -> std::u16string {
        const int digits = count >= 2 ? 2 : 1;
        switch (letter) {
            // Hours 0 and 12 both show as 12, and 13 shows as 1; the designator tells them apart.
            case u'h': return Number(t.wHour % 12 == 0 ? 12 : t.wHour % 12, digits);
            case u'H': return Number(t.wHour, digits);
            case u'm': return Number(t.wMinute, digits);
            case u's': return Number(t.wSecond, digits);
            default:  // t
                // One t takes the first character only. In Japanese that is the same character for
                // morning and afternoon.
                return count >= 2 ? designator : designator.substr(0, 1);
        }
    };
    return CopyOut(Expand(format, u"hHmst", field), buffer, size);
}
