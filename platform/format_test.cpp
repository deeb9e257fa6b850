/*
 * Checks FormatString and FormatStringV against fixed expected text. Most tests build a table of
 * labelled results and hand it to Check, which compares the rows one by one. The formatting runs
 * while the table is being built, so a crash inside a directive happens before any row of that
 * table is reported. The narrow-string rows rely on the code page being set to 932 during static
 * initialization, before the test bodies run.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/utf16.h"

namespace {

// Narrow text in these tests is Shift_JIS: the ANSI code page is 932.
const bool kAnsiIs932 = (setenv("ZELSV_ACP", "932", 1), true);

// One row of a table. The formatted text is computed when the row is constructed; the label
// appears only in the failure message.
struct Case {
    const char* what;
    std::u16string got;
    std::u16string want;
};

// Both sides are converted to UTF-8 before comparing, so a failure message shows ordinary text.
// EXPECT_EQ does not stop the test, so one bad row does not hide the rows after it.
void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(Utf16ToUtf8(c.got), Utf16ToUtf8(c.want)) << c.what;
}

// Size prefixes cut the argument before printing: 70000 under %hu keeps its low 16 bits, 70000 -
// 65536 = 4464, and 65535 under %hd has all 16 bits set and prints -1. Width includes the sign, so
// %05d of -42 gives two zeros, not three.
TEST(FormatString, Integers) {
    // The rows for I, z and I64 use values above 32 bits on purpose. The low half of 1 << 40 is
    // zero, so a formatter that read only 32 bits would print 0 instead of 1099511627776.
    Check({
        {"plain", FormatString(u"%d", 42), u"42"},
        {"negative", FormatString(u"%d", -42), u"-42"},
        {"%i", FormatString(u"%i", -7), u"-7"},
        {"width", FormatString(u"[%5d]", 42), u"[   42]"},
        {"left", FormatString(u"[%-5d]", 42), u"[42   ]"},
        {"zero pad", FormatString(u"%05d", -42), u"-0042"},
        {"plus", FormatString(u"%+d %+d", 5, -5), u"+5 -5"},
        {"space", FormatString(u"[% d]", 5), u"[ 5]"},
        {"precision", FormatString(u"%.3d", 7), u"007"},
        {"star width", FormatString(u"[%*d]", 6, 42), u"[    42]"},
        {"negative star width is left", FormatString(u"[%*d]", -4, 42), u"[42  ]"},
        {"star precision", FormatString(u"%.*d", 4, 3), u"0003"},
        {"negative star precision is none", FormatString(u"%.*d", -1, 3), u"3"},
        {"unsigned of -1", FormatString(u"%u", -1), u"4294967295"},
        {"hex", FormatString(u"%x %X", 255, 255), u"ff FF"},
        {"hex alternate", FormatString(u"%#x %#X", 255, 255), u"0xff 0XFF"},
        {"octal", FormatString(u"%o %#o", 8, 8), u"10 010"},
        {"short", FormatString(u"%hd %hu", 65535, 70000), u"-1 4464"},
        {"char size", FormatString(u"%hhd %hhu", 255, 257), u"-1 1"},
        {"long is 32 bits", FormatString(u"%lu %lx", LONG(-1), LONG(-2)), u"4294967295 fffffffe"},
        {"long signed", FormatString(u"%ld", LONG(INT32_MIN)), u"-2147483648"},
        {"ll", FormatString(u"%lld", -9000000000LL), u"-9000000000"},
        {"I64d", FormatString(u"%I64d", 0x123456789ALL), u"78187493530"},
        {"I64d negative", FormatString(u"%I64d", -0x123456789ALL), u"-78187493530"},
        {"I64u max", FormatString(u"%I64u", UINT64_MAX), u"18446744073709551615"},
        {"I64X", FormatString(u"%I64X", 0x123456789ABCDEF0ULL), u"123456789ABCDEF0"},
        {"I64x padded", FormatString(u"%016I64x", 0xABCDEF012ULL), u"0000000abcdef012"},
        {"I32", FormatString(u"%I32d %I32u", -3, -3), u"-3 4294967293"},
        {"I is pointer size", FormatString(u"%Id %Iu", INT_PTR(1) << 40, SIZE_T(1) << 41),
         u"1099511627776 2199023255552"},
        {"z", FormatString(u"%zu", SIZE_T(5000000000ULL)), u"5000000000"},
        // A 64-bit argument must be consumed whole, or the next one is wrong.
        {"64 then 32", FormatString(u"%I64d %d %I64u", 1LL << 33, 7, 1ULL << 40),
         u"8589934592 7 1099511627776"},
    });
}

TEST(FormatString, Strings) {
    // Longer than the 32 units that %-32.32s allows, so this value is cut to 32, while the four
    // units of "name" are padded with 28 spaces.
    const std::u16string forty(40, u'x');
    // Precision is applied before width: %6.2s cuts "abcdef" to "ab" and then adds four spaces.
    // For narrow text both count converted units, not bytes: the six Shift_JIS bytes are three
    // characters, %.2S keeps two of them, and %4S pads one two-byte character with three spaces.
    Check({
        {"wide", FormatString(u"<%s>", u"abc"), u"<abc>"},
        {"width", FormatString(u"[%5s]", u"ab"), u"[   ab]"},
        {"left", FormatString(u"[%-5s]", u"ab"), u"[ab   ]"},
        {"precision cuts", FormatString(u"[%.2s]", u"abcdef"), u"[ab]"},
        {"width and precision", FormatString(u"[%6.2s]", u"abcdef"), u"[    ab]"},
        {"-32.32 pads", FormatString(u"[%-32.32s]", u"name"),
         u"[name" + std::u16string(28, u' ') + u"]"},
        {"-32.32 cuts", FormatString(u"[%-32.32s]", forty.c_str()),
         u"[" + std::u16string(32, u'x') + u"]"},
        {"null wide", FormatString(u"%s", static_cast<const WCHAR*>(nullptr)), u"(null)"},
        {"null narrow", FormatString(u"%S", static_cast<const char*>(nullptr)), u"(null)"},
        {"narrow", FormatString(u"%S|%hs", "abc", "def"), u"abc|def"},
        {"explicit wide", FormatString(u"%ls|%ws|%lS", u"a", u"b", u"c"), u"a|b|c"},
        {"non-ASCII wide", FormatString(u"%s", u"日本語"), u"日本語"},
        {"Shift_JIS narrow", FormatString(u"%S", "\x93\xfa\x96\x7b\x8c\xea"), u"日本語"},
        {"narrow precision counts units", FormatString(u"%.2S", "\x93\xfa\x96\x7b\x8c\xea"),
         u"日本"},
        {"narrow width", FormatString(u"[%4S]", "\x93\xfa"), u"[   日]"},
        // Precision counts UTF-16 units, so a surrogate pair takes two.
        {"precision in units", FormatString(u"%.2s", u"\U0001F600xyz"), u"\U0001F600"},
    });
}

// None of these arrays has a terminator. The precision must therefore limit the search for the end
// of the text; measuring the whole string first and cutting it later would read beyond the array.
TEST(FormatString, PrecisionNeverReadsPastIt) {
    // An unterminated buffer is safe with a precision.
    const WCHAR wide[3] = {u'a', u'b', u'c'};
    const char narrow[3] = {'d', 'e', 'f'};
    // Precision 2 means two converted units, which here take all four bytes. Stopping after two
    // bytes would lose the second character, and looking for a fifth would leave the array.
    const char shiftJis[4] = {'\x93', '\xfa', '\x96', '\x7b'};  // 日本, two bytes each
    EXPECT_EQ(FormatString(u"%.3s%.3S", wide, narrow), u"abcdef");
    EXPECT_EQ(FormatString(u"%.2S", shiftJis), u"日本");
}

// Characters arrive as int through the variable arguments. The letter and its prefix decide
// whether the value is taken as a UTF-16 unit or as a byte to convert through the code page.
TEST(FormatString, Characters) {
    Check({
        {"wide", FormatString(u"%c%c", u'A', u'日'), u"A日"},
        {"narrow", FormatString(u"%C%hc", 'b', 'c'), u"bc"},
        {"explicit wide", FormatString(u"%lc%wC", u'x', u'y'), u"xy"},
        {"width", FormatString(u"[%3c][%-3c]", u'A', u'B'), u"[  A][B  ]"},
        {"Latin-1 narrow byte in 932 is half-width katakana", FormatString(u"%C", 0xB1), u"ｱ"},
    });
}

// 2.675 has no exact binary form and is stored slightly below that value, so two decimals give
// 2.67, not 2.68. In %010.2f the width of 10 covers sign, zeros, point and decimals. %g drops
// trailing zeros, and # keeps them up to six significant digits.
TEST(FormatString, PointersAndFloatingPoint) {
    Check({
        {"pointer", FormatString(u"%p", reinterpret_cast<void*>(0x1234ABCD)), u"000000001234ABCD"},
        {"f", FormatString(u"%f", 3.14159), u"3.141590"},
        {"f precision", FormatString(u"%.2f", 2.675), u"2.67"},
        {"f width", FormatString(u"[%8.3f]", 3.14159), u"[   3.142]"},
        {"f zero pad", FormatString(u"%010.2f", -3.5), u"-000003.50"},
        {"f plus", FormatString(u"%+.1f", 2.0), u"+2.0"},
        {"e", FormatString(u"%e", 12345.678), u"1.234568e+04"},
        {"E", FormatString(u"%.2E", 0.000123), u"1.23E-04"},
        {"g small", FormatString(u"%g", 0.0001), u"0.0001"},
        {"G exponent", FormatString(u"%G", 1e-10), u"1E-10"},
        {"g trailing zeros", FormatString(u"%g %#g", 2.5, 2.5), u"2.5 2.50000"},
        {"a", FormatString(u"%a", 1.0), u"0x1p+0"},
        {"float is promoted", FormatString(u"%.1f", 1.5f), u"1.5"},
        {"lf", FormatString(u"%lf", 0.5), u"0.500000"},
    });
}

// An unknown directive must leave the arguments alone: in "%y %d" the 5 belongs to %d. Its flags
// and width are copied along with it, and a directive cut off by the end of the format is copied
// as it stands.
TEST(FormatString, PercentAndUnknownDirectives) {
    Check({
        {"percent", FormatString(u"100%% sure"), u"100% sure"},
        {"unknown is copied and takes no argument", FormatString(u"%y %d", 5), u"%y 5"},
        {"unknown with width", FormatString(u"%-5y|%d", 5), u"%-5y|5"},
        {"percent at the end", FormatString(u"50%"), u"50%"},
        {"cut-off directive", FormatString(u"x%5"), u"x%5"},
        {"empty", FormatString(u""), u""},
        {"null format", FormatString(nullptr), u""},
        {"no directive", FormatString(u"plain text"), u"plain text"},
    });
}

TEST(FormatString, VaListCoreCanBeCalledTwiceWithOneList) {
    // FormatStringV copies the list, so a caller may format twice.
    auto twice = [](const WCHAR* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        // Without a copy inside FormatStringV, this call would use up the 3 and the string, and
        // the list could not be read again by the next call.
        std::u16string a = FormatStringV(fmt, ap);
        std::u16string b = FormatStringV(fmt, ap);
        va_end(ap);
        return a + u"/" + b;
    };
    EXPECT_EQ(twice(u"%d-%s", 3, u"q"), u"3-q/3-q");
}

}  // namespace
