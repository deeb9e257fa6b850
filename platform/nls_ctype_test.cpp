/*
 * Checks the CT_CTYPE3 answers of the character type functions, through both entry points. Single
 * characters go one at a time through a helper and are compared with a table of expected bits; a
 * second test covers a terminated string and the error codes of refused calls.
 */
#include <gtest/gtest.h>

#include "platform/lasterror.h"
#include "platform/nls.h"
#include "platform/winerror.h"

namespace {

WORD TypeOf(char16_t c) {
    // No expected value in the table equals 0xFFFF, so a call that leaves the output unwritten
    // fails the comparison too.
    WORD type = 0xFFFF;
    EXPECT_TRUE(GetStringTypeExW(LOCALE_SYSTEM_DEFAULT, CT_CTYPE3, &c, 1, &type));
    return type;
}

TEST(StringTypeCtype3, Table) {
    struct {
        char16_t c;
        WORD bits;
    } cases[] = {
        {u'a', C3_HALFWIDTH},
        {u'\0', C3_HALFWIDTH},
        {u'é', C3_HALFWIDTH},
        {0x0301, C3_HALFWIDTH | C3_NONSPACING},
        {u'ｶ', C3_HALFWIDTH | C3_KATAKANA},
        {u'ﾞ', C3_HALFWIDTH},
        {u'ｰ', C3_HALFWIDTH | C3_KATAKANA},
        {u'Ａ', C3_FULLWIDTH},
        {0x3000, C3_FULLWIDTH},
        {u'あ', C3_FULLWIDTH | C3_HIRAGANA},
        {u'ゞ', C3_FULLWIDTH | C3_HIRAGANA},
        {u'ア', C3_FULLWIDTH | C3_KATAKANA},
        {u'ー', C3_FULLWIDTH | C3_KATAKANA},
        {u'漢', C3_FULLWIDTH | C3_IDEOGRAPH},
        {u'々', C3_FULLWIDTH | C3_IDEOGRAPH},
        {0xF929, C3_FULLWIDTH | C3_IDEOGRAPH},
        {0x3099, C3_FULLWIDTH | C3_NONSPACING},
        {u'α', C3_FULLWIDTH},
        {u'Ж', C3_FULLWIDTH},
        {u'→', C3_FULLWIDTH},
        {u'┃', C3_FULLWIDTH},
        {0xAC00, C3_FULLWIDTH},
        {0xE000, C3_FULLWIDTH},
        {0xFFE5, C3_FULLWIDTH},
        {0xFFE8, C3_HALFWIDTH},
    };
    // The whole word must match, so an extra bit fails as well: U+0301 has to give exactly 0x0040
    // | 0x0001 = 0x0041. The cast to int makes the message show a hex number.
    for (const auto& c : cases) EXPECT_EQ(TypeOf(c.c), c.bits) << "U+" << std::hex << int(c.c);
}

TEST(StringTypeCtype3, LengthsAndErrors) {
    // Two characters and the terminator fill three words; the fourth keeps 0xEEEE unless the call
    // writes too far.
    WORD types[4] = {0, 0, 0, 0xEEEE};
    ASSERT_TRUE(GetStringTypeW(CT_CTYPE3, u"aあ", -1, types));
    EXPECT_EQ(types[0], C3_HALFWIDTH);
    EXPECT_EQ(types[1], C3_FULLWIDTH | C3_HIRAGANA);
    EXPECT_EQ(types[2], C3_HALFWIDTH);  // the terminator is typed too
    EXPECT_EQ(types[3], 0xEEEE);

    // Cleared before each refused call, so that a code left by an earlier one cannot satisfy the
    // check.
    SetLastError(0);
    EXPECT_FALSE(GetStringTypeExW(LOCALE_USER_DEFAULT, CT_CTYPE1, u"a", 1, types));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    SetLastError(0);
    EXPECT_FALSE(GetStringTypeExW(LOCALE_USER_DEFAULT, CT_CTYPE3, nullptr, 1, types));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_FALSE(GetStringTypeExW(LOCALE_USER_DEFAULT, CT_CTYPE3, u"a", 0, types));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_FALSE(GetStringTypeExW(LOCALE_USER_DEFAULT, CT_CTYPE3, u"a", 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
