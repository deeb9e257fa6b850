#include "platform/codepage_jisx0212.h"

#include <gtest/gtest.h>

namespace {

TEST(JisX0212Test, CodesOfTheTableAndOutsideIt) {
    struct Case {
        int j1, j2;
        WCHAR wide;
    } cases[] = {
        {0x30, 0x21, 0x4E02},  // the first kanji
        {0x30, 0x29, 0x4E28},
        {0x22, 0x71, 0x2116},  // numero sign
        {0x21, 0x21, 0},       // an empty cell
        {0x20, 0x21, 0},       // out of range
        {0x30, 0x7F, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(JisX0212ToUnicode(c.j1, c.j2), c.wide) << std::hex << c.j1 << " " << c.j2;
}

}  // namespace
