/*
 * Checks the default locale, the locale queries and the date and time formatters, mostly through
 * tables of input and expected text. The helpers fold a failure into the text as "<error N>", so
 * good and bad input can share a table; 87 is ERROR_INVALID_PARAMETER and 1004 is
 * ERROR_INVALID_FLAGS. Tests that need another default locale set ZELSV_LOCALE themselves and
 * leave the clean-up to the fixture. Buffer limits are tested by direct calls, because the helpers
 * pass buffers with room to spare.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/wintime.h"
#include "tests/support/scopedenv.h"

namespace {

constexpr LCID kJapanese = 0x0411;
constexpr LCID kEnglish = 0x0409;

// Each test starts without the locale setting; whatever it sets goes again.
class LocaleTest : public ::testing::Test {
private:
    // googletest builds a new fixture object for each test, so this member takes effect before the
    // body runs and is undone after it, even when an ASSERT leaves the body early.
    testsupport::ScopedEnv locale_{"ZELSV_LOCALE", nullptr};
};

// Nothing is checked here, so the tables can also hold impossible values such as month 13 or hour
// 24.
SYSTEMTIME Date(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0) {
    SYSTEMTIME st{};
    st.wYear = year;
    st.wMonth = month;
    st.wDay = day;
    st.wHour = hour;
    st.wMinute = minute;
    st.wSecond = second;
    st.wDayOfWeek = 6;  // deliberately wrong: the functions work it out
    return st;
}

using DateTimeFormatter = int (*)(LCID, DWORD, const SYSTEMTIME*, LPCWSTR, LPWSTR, int);

// The text `formatter` makes, or "<error N>" with the last error. The count
// it returns is the text's length with its terminator, and asking for the
// size first gives the same count.
std::u16string Formatted(DateTimeFormatter formatter, LCID lcid, DWORD flags, const SYSTEMTIME& st,
                         const char16_t* format) {
    char16_t buffer[256];
    // Cleared first so that a code left by an earlier call cannot pass for this one's: a failure
    // that set no error would show as "<error 0>".
    SetLastError(0);
    int n = formatter(lcid, flags, &st, format, buffer, 256);
    // Zero can only mean failure, since even an empty text counts its terminator and returns 1.
    if (n == 0) return u"<error " + Utf8ToUtf16(std::to_string(GetLastError())) + u">";
    EXPECT_EQ(static_cast<size_t>(n), std::char_traits<char16_t>::length(buffer) + 1);
    EXPECT_EQ(formatter(lcid, flags, &st, format, nullptr, 0), n);
    return buffer;
}

std::u16string FormatDate(LCID lcid, DWORD flags, const SYSTEMTIME& st, const char16_t* format) {
    return Formatted(GetDateFormatW, lcid, flags, st, format);
}

std::u16string FormatTime(LCID lcid, DWORD flags, const SYSTEMTIME& st, const char16_t* format) {
    return Formatted(GetTimeFormatW, lcid, flags, st, format);
}

// Like Formatted, but without the checks on the count; BufferSizes covers those for this function.
// The longest format in the tables has 18 characters, well within 64.
std::u16string Info(LCID lcid, LCTYPE type) {
    char16_t buffer[64];
    SetLastError(0);
    if (GetLocaleInfoW(lcid, type, buffer, 64) == 0)
        return u"<error " + Utf8ToUtf16(std::to_string(GetLastError())) + u">";
    return buffer;
}

TEST_F(LocaleTest, UserDefaultIsJapaneseUnlessTheSettingNamesAnother) {
    EXPECT_EQ(GetUserDefaultLCID(), kJapanese);
    // "0X409" covers the capital prefix and a number without padding. "1033x" has something after
    // the number, and "0x" has no digits at all.
    const std::pair<const char*, LCID> cases[] = {
        {"1033", kEnglish}, {"0x0409", kEnglish}, {"0X409", kEnglish}, {"1041", kJapanese},
        {"0x0411", kJapanese},
        // Not a locale of this system, or not a number: ignored.
        {"1031", kJapanese}, {"0x0407", kJapanese}, {"en-US", kJapanese}, {"1033x", kJapanese},
        {"0x", kJapanese}, {"", kJapanese},
    };
    for (const auto& [value, expected] : cases) {
        // The last argument lets each case replace the one before it. That is enough because the
        // variable is read again at each call.
        setenv("ZELSV_LOCALE", value, 1);
        EXPECT_EQ(GetUserDefaultLCID(), expected) << value;
    }
}

TEST_F(LocaleTest, LocaleInformation) {
    struct Case {
        LCID lcid;
        LCTYPE type;
        const char16_t* value;
    } cases[] = {
        {kJapanese, LOCALE_SLONGDATE, u"yyyy'年'M'月'd'日'"},
        {kJapanese, LOCALE_SSHORTDATE, u"yyyy/MM/dd"},
        {kJapanese, LOCALE_STIMEFORMAT, u"H:mm:ss"},
        {kJapanese, LOCALE_ICALENDARTYPE, u"1"},
        {kEnglish, LOCALE_SLONGDATE, u"dddd, MMMM d, yyyy"},
        {kEnglish, LOCALE_SSHORTDATE, u"M/d/yyyy"},
        {kEnglish, LOCALE_STIMEFORMAT | LOCALE_NOUSEROVERRIDE, u"h:mm:ss tt"},
        {kEnglish, LOCALE_ICALENDARTYPE, u"1"},
        {LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, u"H:mm:ss"},
        {LOCALE_SYSTEM_DEFAULT, LOCALE_SLONGDATE, u"yyyy'年'M'月'd'日'"},
        {0x0407, LOCALE_SLONGDATE, u"<error 87>"},       // no such locale here
        {kJapanese, 0x0002 /* language name */, u"<error 1004>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Info(c.lcid, c.type), c.value) << c.lcid << " " << c.type;

    // The same query gave the Japanese "H:mm:ss" in the table above; only the setting has changed.
    setenv("ZELSV_LOCALE", "1033", 1);
    EXPECT_EQ(Info(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT), u"h:mm:ss tt");
}

TEST_F(LocaleTest, BufferSizes) {
    // "H:mm:ss" needs 8 characters with its terminator.
    EXPECT_EQ(GetLocaleInfoW(kJapanese, LOCALE_STIMEFORMAT, nullptr, 0), 8);
    char16_t buffer[8];
    // Filled with a visible character, so the comparison below can match only if the function
    // wrote its own terminator.
    std::char_traits<char16_t>::assign(buffer, 8, u'#');
    SetLastError(0);
    // Seven places would hold the characters but not the terminator, and that already counts as
    // too small.
    EXPECT_EQ(GetLocaleInfoW(kJapanese, LOCALE_STIMEFORMAT, buffer, 7), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetLocaleInfoW(kJapanese, LOCALE_STIMEFORMAT, buffer, 8), 8);
    EXPECT_EQ(std::u16string(buffer), u"H:mm:ss");

    SetLastError(0);
    // Eight would be enough, so the error comes from the null buffer and not from the size.
    EXPECT_EQ(GetLocaleInfoW(kJapanese, LOCALE_STIMEFORMAT, nullptr, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const SYSTEMTIME st = Date(2024, 3, 5);
    SetLastError(0);
    // Four digits need five places: size 4 fails and size 5 returns 5.
    EXPECT_EQ(GetDateFormatW(kJapanese, 0, &st, u"yyyy", buffer, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetDateFormatW(kJapanese, 0, &st, u"yyyy", buffer, 5), 5);
    SetLastError(0);
    // A negative size is refused even though the buffer itself is good.
    EXPECT_EQ(GetTimeFormatW(kJapanese, 0, &st, nullptr, buffer, -1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Besides the plain pictures, the dates try the weekday sum where it is easiest to get wrong: the
// earliest year accepted, the leap day of 2000, and 1 March 2100, which follows 28 February
// directly. Runs of three and of five y both give the full year. An empty picture is not a null
// one: it gives empty text, not the short date.
TEST_F(LocaleTest, DatePictures) {
    struct Case {
        LCID lcid;
        SYSTEMTIME date;
        const char16_t* format;
        const char16_t* text;
    } cases[] = {
        {kJapanese, Date(2024, 3, 5), u"yyyy'年'M'月'd'日'", u"2024年3月5日"},
        {kEnglish, Date(2024, 3, 5), u"dddd, MMMM d, yyyy", u"Tuesday, March 5, 2024"},
        {kEnglish, Date(2024, 3, 5), u"ddd dd MMM MM yy y", u"Tue 05 Mar 03 24 24"},
        {kJapanese, Date(2024, 12, 29), u"dddd ddd MMMM MMM", u"日曜日 日 12月 12"},
        {kEnglish, Date(2009, 11, 28), u"y yy yyy yyyyy", u"9 09 2009 2009"},
        {kEnglish, Date(1601, 1, 1), u"dddd yyyy", u"Monday 1601"},
        {kEnglish, Date(2000, 2, 29), u"dddd", u"Tuesday"},
        {kEnglish, Date(2100, 3, 1), u"dddd", u"Monday"},
        {kJapanese, Date(2024, 3, 5), u"gg yyyy", u"西暦 2024"},
        {kEnglish, Date(2024, 3, 5), u"g", u"A.D."},
        // Quoted text, a doubled quote within it, an unterminated quote, and
        // characters that are no date pictures.
        {kEnglish, Date(2024, 3, 5), u"'day' d, 'It''s' M'", u"day 5, It's 3"},
        {kEnglish, Date(2024, 3, 5), u"d 'ddd", u"5 ddd"},
        {kEnglish, Date(2024, 3, 5), u"hh:mm tt [d]", u"hh:mm tt [5]"},
        {kEnglish, Date(2024, 3, 5), u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatDate(c.lcid, 0, c.date, c.format), c.text) << Utf16ToUtf8(c.format);
}

TEST_F(LocaleTest, JapaneseEraCalendar) {
    // Shows the era year both ways, so each row checks the plain and the padded form.
    const char16_t* format = u"gg y'年'M'月'd'日' (yy)";
    // The rows sit on both sides of each change of era, the first day of the new one and the last
    // day of the old. 1989 is therefore both year 64 (1989 - 1926 + 1) and year 1.
    struct Case {
        SYSTEMTIME date;
        const char16_t* text;
    } cases[] = {
        {Date(2024, 3, 5), u"令和 6年3月5日 (06)"},
        {Date(2019, 5, 1), u"令和 1年5月1日 (01)"},
        {Date(2019, 4, 30), u"平成 31年4月30日 (31)"},
        {Date(1989, 1, 8), u"平成 1年1月8日 (01)"},
        {Date(1989, 1, 7), u"昭和 64年1月7日 (64)"},
        {Date(1926, 12, 25), u"昭和 1年12月25日 (01)"},
        {Date(1926, 12, 24), u"大正 15年12月24日 (15)"},
        {Date(1912, 7, 30), u"大正 1年7月30日 (01)"},
        {Date(1912, 7, 29), u"明治 45年7月29日 (45)"},
        {Date(1868, 1, 1), u"明治 1年1月1日 (01)"},
        {Date(1867, 12, 31), u"<error 87>"},  // before the first era
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatDate(kJapanese, DATE_USE_ALT_CALENDAR, c.date, format), c.text)
            << c.date.wYear << "-" << c.date.wMonth << "-" << c.date.wDay;
    // Four letters do not bring back the Gregorian year here; the era year is padded to two
    // digits.
    EXPECT_EQ(FormatDate(kJapanese, DATE_USE_ALT_CALENDAR, Date(2024, 3, 5), u"yyyy"), u"06");
    // English has no optional calendar: the flag changes nothing.
    EXPECT_EQ(FormatDate(kEnglish, DATE_USE_ALT_CALENDAR, Date(1867, 12, 31), u"g yyyy"), u"A.D. 1867");
}

TEST_F(LocaleTest, DateFlagsAndDefaultFormats) {
    const SYSTEMTIME st = Date(2024, 3, 5);
    EXPECT_EQ(FormatDate(kJapanese, 0, st, nullptr), u"2024/03/05");
    EXPECT_EQ(FormatDate(kJapanese, DATE_SHORTDATE, st, nullptr), u"2024/03/05");
    EXPECT_EQ(FormatDate(kJapanese, DATE_LONGDATE, st, nullptr), u"2024年3月5日");
    EXPECT_EQ(FormatDate(kEnglish, DATE_SHORTDATE | LOCALE_NOUSEROVERRIDE, st, nullptr), u"3/5/2024");
    // The era calendar has formats of its own.
    EXPECT_EQ(FormatDate(kJapanese, DATE_LONGDATE | DATE_USE_ALT_CALENDAR, st, nullptr), u"令和6年3月5日");
    // Without DATE_LONGDATE the short era format "ggy/M/d" is used, and its single y leaves year 6
    // without a zero.
    EXPECT_EQ(FormatDate(kJapanese, DATE_USE_ALT_CALENDAR, st, nullptr), u"令和6/3/5");
    // A picture and a choice of default format exclude each other, even when the picture is valid.
    EXPECT_EQ(FormatDate(kJapanese, DATE_LONGDATE, st, u"d"), u"<error 1004>");
    EXPECT_EQ(FormatDate(kJapanese, DATE_SHORTDATE | DATE_LONGDATE, st, nullptr), u"<error 1004>");
    // A bit outside the known flags is refused, not ignored.
    EXPECT_EQ(FormatDate(kJapanese, 0x0008, st, nullptr), u"<error 1004>");
    EXPECT_EQ(FormatDate(0x0407, 0, st, nullptr), u"<error 87>");

    setenv("ZELSV_LOCALE", "0x0409", 1);
    EXPECT_EQ(FormatDate(LOCALE_USER_DEFAULT, DATE_LONGDATE, st, nullptr), u"Tuesday, March 5, 2024");
}

TEST_F(LocaleTest, DatesThatAreNoRealDays) {
    // February 29 in a common year and in a century year that is no leap year, months and days
    // just outside their range, and the day before the earliest date accepted. The picture "d"
    // would print the day if the check let one through.
    for (const SYSTEMTIME& st : {Date(2023, 2, 29), Date(2100, 2, 29), Date(2024, 13, 1), Date(2024, 0, 1),
                                 Date(2024, 4, 31), Date(2024, 1, 0), Date(1600, 12, 31)})
        EXPECT_EQ(FormatDate(kEnglish, 0, st, u"d"), u"<error 87>") << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    // The counterpart to 2100: a year divisible by 400 does have the day.
    EXPECT_EQ(FormatDate(kEnglish, 0, Date(2000, 2, 29), u"d"), u"29");
}

// Midnight and noon both show as 12 and differ only in the designator. Hour 24 is an error, not
// another name for midnight. Letters that belong to dates, such as d, are copied as they stand.
TEST_F(LocaleTest, TimePictures) {
    struct Case {
        LCID lcid;
        SYSTEMTIME time;
        const char16_t* format;
        const char16_t* text;
    } cases[] = {
        {kJapanese, Date(2024, 3, 5, 0, 5, 9), nullptr, u"0:05:09"},
        {kEnglish, Date(2024, 3, 5, 0, 5, 9), nullptr, u"12:05:09 AM"},
        {kEnglish, Date(2024, 3, 5, 12, 0, 0), nullptr, u"12:00:00 PM"},
        {kEnglish, Date(2024, 3, 5, 13, 7, 0), u"hh:mm t", u"01:07 P"},
        {kJapanese, Date(2024, 3, 5, 13, 7, 0), u"tt h'時'm'分'", u"午後 1時7分"},
        {kJapanese, Date(2024, 3, 5, 11, 59, 59), u"t HH:mm:ss", u"午 11:59:59"},
        {kEnglish, Date(2024, 3, 5, 9, 3, 4), u"H HH m s ss 'h' d", u"9 09 3 4 04 h d"},
        {kEnglish, Date(2024, 3, 5, 24, 0, 0), nullptr, u"<error 87>"},
        {kEnglish, Date(2024, 3, 5, 10, 60, 0), nullptr, u"<error 87>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatTime(c.lcid, 0, c.time, c.format), c.text) << c.time.wHour;
    // The bit that means DATE_LONGDATE to the date function is unknown to the time function.
    EXPECT_EQ(FormatTime(kEnglish, 0x0002, Date(2024, 3, 5, 9, 3, 4), nullptr), u"<error 1004>");
    EXPECT_EQ(FormatTime(kEnglish, LOCALE_NOUSEROVERRIDE, Date(2024, 3, 5, 9, 3, 4), nullptr), u"9:03:04 AM");
}

TEST_F(LocaleTest, NoTimeGivenMeansNow) {
    FILETIME ft{};
    SYSTEMTIME at = Date(2024, 7, 8, 21, 4, 5);
    ASSERT_TRUE(SystemTimeToFileTime(&at, &ft));
    // With the clock fixed, the calls below see the same moment; on a running clock the second
    // could change between them.
    SetTestClock(ft);
    // The expected texts start from GetLocalTime and not from `at`, because the local time may
    // differ from it by the time zone.
    SYSTEMTIME local{};
    GetLocalTime(&local);
    char16_t expectedDate[64], expectedTime[64], date[64], time[64];
    ASSERT_GT(GetDateFormatW(kEnglish, 0, &local, u"yyyy-MM-dd", expectedDate, 64), 0);
    ASSERT_GT(GetTimeFormatW(kEnglish, 0, &local, u"HH:mm:ss", expectedTime, 64), 0);
    ASSERT_GT(GetDateFormatW(kEnglish, 0, nullptr, u"yyyy-MM-dd", date, 64), 0);
    ASSERT_GT(GetTimeFormatW(kEnglish, 0, nullptr, u"HH:mm:ss", time, 64), 0);
    ClearTestClock();
    // Wrapped in a string so that the characters are compared and not the addresses of the arrays.
    EXPECT_EQ(std::u16string(date), expectedDate);
    EXPECT_EQ(std::u16string(time), expectedTime);
}

}  // namespace
