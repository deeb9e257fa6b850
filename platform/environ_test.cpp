/*
 * Checks the replacement of %NAME% references and the rules for the destination's size. Each test
 * first sets the variables it needs, since the environment belongs to the whole process.
 */
#include "platform/environ.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

std::u16string Expand(const char16_t* text) {
    char16_t buf[256];
    DWORD n = ExpandEnvironmentStringsW(text, buf, 256);
    EXPECT_GT(n, 0u);
    // The count includes the terminator, so the text is one shorter. An n of 0 is kept apart
    // because n - 1 would wrap around in the unsigned type.
    return std::u16string(buf, n ? n - 1 : 0);
}

TEST(ExpandEnvironmentStrings, ReplacesKnownReferencesOnly) {
    setenv("ZELSV_ENV_A", "alpha", 1);
    setenv("ZELSV_ENV_J", "\xE6\x97\xA5\xE6\x9C\xAC", 1);  // UTF-8 of two kanji
    unsetenv("ZELSV_ENV_MISSING");
    // In the fifth case the closing '%' of the missing name is read again and opens the reference
    // to ZELSV_ENV_A.
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"x%ZELSV_ENV_A%y", u"xalphay"},
        {u"%zelsv_env_a%", u"alpha"},  // a name in another case still finds it
        {u"%ZELSV_ENV_J%\\f", u"\u65E5\u672C\\f"},
        {u"%ZELSV_ENV_MISSING%", u"%ZELSV_ENV_MISSING%"},
        {u"%ZELSV_ENV_MISSING%ZELSV_ENV_A%", u"%ZELSV_ENV_MISSINGalpha"},
        {u"100% sure", u"100% sure"},
        {u"%%", u"%%"},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(Expand(c.in), c.out);
}

TEST(ExpandEnvironmentStrings, SizeRules) {
    setenv("ZELSV_ENV_A", "alpha", 1);
    // The filler ends in 0 so that it can be read back as a string.
    char16_t small[4] = {u'q', u'q', u'q', 0};
    // Needs "alpha" and its terminator: 6; a buffer of 4 is left as it was.
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%ZELSV_ENV_A%", small, 4), 6u);
    EXPECT_EQ(std::u16string(small), u"qqq");
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%ZELSV_ENV_A%", nullptr, 0), 6u);
    SetLastError(0);
    EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, small, 4), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
