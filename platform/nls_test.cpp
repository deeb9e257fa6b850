#include "platform/nls.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

int Cmp(const std::u16string& a, const std::u16string& b, DWORD flags = 0) {
    return CompareStringW(LOCALE_USER_DEFAULT, flags, a.c_str(), -1, b.c_str(), -1);
}

struct Case {
    std::u16string a;
    std::u16string b;
    DWORD flags;
    int result;
};

TEST(CompareStringW, OrdersLikeAWordSort) {
    const Case cases[] = {
        {u"abc", u"abc", 0, CSTR_EQUAL},
        {u"abc", u"abd", 0, CSTR_LESS_THAN},
        {u"ab", u"abc", 0, CSTR_LESS_THAN},
        {u"", u"a", 0, CSTR_LESS_THAN},
        {u"a", u"A", 0, CSTR_LESS_THAN},        // lower case first, at the last level only
        {u"A", u"b", 0, CSTR_LESS_THAN},        // ordinal would put b after A too,
        {u"B", u"a", 0, CSTR_GREATER_THAN},     // but not a after B
        {u"_", u"A", 0, CSTR_LESS_THAN},        // symbols before letters (ordinal: 0x5F > 0x41)
        {u"~", u"0", 0, CSTR_LESS_THAN},        // and before digits
        {u"9", u"a", 0, CSTR_LESS_THAN},
        {u"10", u"9", 0, CSTR_LESS_THAN},
        {u"e", u"\xE9", 0, CSTR_LESS_THAN},     // no accent before an accent
        {u"\xE9", u"f", 0, CSTR_LESS_THAN},     // the accent weighs less than the letter
        {u"\xC9", u"e", 0, CSTR_GREATER_THAN},
        {u"\xE9", u"\xC9", 0, CSTR_LESS_THAN},   // same accent: lower case first
        {u"\u00C9a", u"\u00E9b", 0, CSTR_LESS_THAN},
        {u"coop", u"co-op", 0, CSTR_LESS_THAN}, // the hyphen counts last
        {u"co-op", u"cop", 0, CSTR_LESS_THAN},
        {u"it's", u"its", 0, CSTR_GREATER_THAN},
        {u"co-op", u"coop", SORT_STRINGSORT, CSTR_LESS_THAN},  // a symbol like any other
        {u"\x304B", u"\x30AB", 0, CSTR_LESS_THAN},             // hiragana before katakana
        {u"\x30AB", u"\x304D", 0, CSTR_LESS_THAN},             // ka before ki whatever the type
        {u"z", u"\x304B", 0, CSTR_LESS_THAN},                  // letters before kana
        {u"\x304B", u"\x65E5", 0, CSTR_LESS_THAN},             // kana before ideographs
        {u"abc", u"\xFF21\xFF22\xFF23", 0, CSTR_LESS_THAN},    // narrow before full width
    };
    for (const Case& c : cases)
        EXPECT_EQ(Cmp(c.a, c.b, c.flags), c.result) << std::string(c.a.begin(), c.a.end());
}

TEST(CompareStringW, FlagsIgnoreTheirDifferences) {
    const Case cases[] = {
        {u"ABC", u"abc", NORM_IGNORECASE, CSTR_EQUAL},
        {u"ABC", u"abd", NORM_IGNORECASE, CSTR_LESS_THAN},
        {u"\xFF21\xFF22\xFF23", u"ABC", NORM_IGNOREWIDTH, CSTR_EQUAL},
        {u"\xFF21\xFF22\xFF23", u"abc", NORM_IGNOREWIDTH, CSTR_GREATER_THAN},
        {u"\xFF76", u"\x30AB", NORM_IGNOREWIDTH, CSTR_EQUAL},   // half-width katakana
        {u"\x3000", u" ", NORM_IGNOREWIDTH, CSTR_EQUAL},
        {u"\x30AB", u"\x304B", NORM_IGNOREKANATYPE, CSTR_EQUAL},
        {u"\x30AB", u"\x304B", NORM_IGNOREWIDTH, CSTR_GREATER_THAN},
        {u"\xE9", u"e", NORM_IGNORENONSPACE, CSTR_EQUAL},
        {u"\u00C9cole", u"\u00E9cole", NORM_IGNORECASE, CSTR_EQUAL},
        {u"\xC5\xD8", u"\xE5\xF8", NORM_IGNORECASE, CSTR_EQUAL},
        {u"e\x0301", u"e", NORM_IGNORENONSPACE, CSTR_EQUAL},
        {u"a-b c!", u"abc", NORM_IGNORESYMBOLS, CSTR_EQUAL},
        {u"a-b c!", u"abd", NORM_IGNORESYMBOLS, CSTR_LESS_THAN},
        {u"\xFF21-\xFF76", u"a\x304B", 0x30007, CSTR_EQUAL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Cmp(c.a, c.b, c.flags), c.result) << std::string(c.a.begin(), c.a.end()) << " " << c.flags;
}

TEST(CompareStringW, CountsAndErrors) {
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, u"abcdef", 3, u"abc", -1), CSTR_EQUAL);
    EXPECT_EQ(CompareStringW(LOCALE_SYSTEM_DEFAULT, 0, u"abx", 2, u"aby", 2), CSTR_EQUAL);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, nullptr, 0, u"", -1), CSTR_EQUAL);

    SetLastError(0);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, nullptr, 3, u"abc", -1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0x8, u"a", -1, u"a", -1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

}  // namespace
