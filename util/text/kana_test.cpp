/*
 * Checks the width predicates, the single-character conversions and the string conversions against
 * tables of inputs and expected results. Failure messages print UTF-16 units in hex, because
 * full-width and half-width forms are hard to tell apart as glyphs. The string tests hand over a
 * buffer of the size the header promises, filled with a non-zero value, and compare the returned
 * pointer as well as the text. A round trip sends a run of katakana to half width and back, and
 * the byte-length test changes the process's narrow code page and restores it.
 */
#include "util/text/kana.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text/codepages.h"

namespace {

// Gives four hex digits and a space per UTF-16 unit, so ｶﾞ becomes "FF76 FF9E ". That is five
// characters and the NUL at most, which fits the 8-byte buffer.
std::string Hex(std::u16string_view s) {
    std::string out;
    char buf[8];
    for (char16_t c : s) {
        snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

TEST(KanaWidth, ZenkakuAndHankaku) {
    struct {
        char16_t c;
        int zenkaku;
    } cases[] = {
        {u'a', 0},    {u' ', 0},    {u'\t', 0},   {u'~', 0},    {u'ｶ', 0},    {u'ﾞ', 0},
        {u'é', 0},    {u'あ', 1},   {u'ア', 1},   {u'漢', 1},   {u'Ａ', 1},   {0x3000, 1},
        {u'゛', 1},   {u'ー', 1},   {u'α', 1},    {u'※', 1},    {0xAC00, 1},  {0xE000, 1},
    };
    for (const auto& c : cases) {
        // The explicit length 1 matters: the character sits in a struct with no terminator after
        // it.
        EXPECT_EQ(IsZenkaku(c.c), c.zenkaku) << Hex({&c.c, 1});
        // The two predicates have to be exact opposites on every row.
        EXPECT_EQ(IsHankaku(c.c), 1 - c.zenkaku) << Hex({&c.c, 1});
    }
}

TEST(KanaWidth, ToFullWidthChar) {
    struct {
        char16_t in, out;
    } cases[] = {
        {u'A', u'Ａ'}, {u'z', u'ｚ'}, {u'0', u'０'}, {u' ', 0x3000}, {u'~', u'～'}, {u'!', u'！'},
        {u'ｶ', u'カ'}, {u'ｦ', u'ヲ'}, {u'ｧ', u'ァ'}, {u'ｰ', u'ー'},  {u'ﾞ', 0x309B}, {u'ﾟ', 0x309C},
        {u'｡', u'。'}, {u'｢', u'「'}, {u'･', u'・'},
        // unchanged: controls, characters already full-width, others
        {u'\t', u'\t'}, {0x7F, 0x7F}, {u'あ', u'あ'}, {u'漢', u'漢'}, {u'é', u'é'}, {u'Ａ', u'Ａ'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToFullWidthChar(c.in), c.out) << Hex({&c.in, 1});
    }
}

// The single-character form drops a voiced mark, so ガ gives ｶ alone. The rows for か and が appear
// with the flag at 0, where they stay as they are, and at 1, where they become ｶ.
TEST(KanaWidth, ToHalfWidthChar) {
    struct {
        char16_t in;
        int hiragana;
        char16_t out;
    } cases[] = {
        {u'Ａ', 0, u'A'},   {u'９', 0, u'9'},   {0x3000, 0, u' '},   {u'～', 0, u'~'},
        {u'カ', 0, u'ｶ'},   {u'ガ', 0, u'ｶ'},   {u'パ', 0, u'ﾊ'},    {u'ヴ', 0, u'ｳ'},
        {u'ッ', 0, u'ｯ'},   {u'ヲ', 0, u'ｦ'},   {u'。', 0, u'｡'},    {0x309B, 0, u'ﾞ'},
        {u'か', 0, u'か'},  {u'か', 1, u'ｶ'},   {u'が', 0, u'が'},   {u'が', 1, u'ｶ'},
        {u'ぽ', 1, u'ﾎ'},   {u'ゃ', 1, u'ｬ'},   {u'ん', 1, u'ﾝ'},
        // no half-width form, or kept on purpose
        {u'ー', 1, u'ー'},  {0x2010, 0, 0x2010}, {0x2015, 0, 0x2015}, {u'漢', 1, u'漢'},
        {u'ヰ', 0, u'ヰ'},  {u'ゐ', 1, u'ゐ'},  {u'ヵ', 0, u'ヵ'},   {u'\n', 1, u'\n'},
        {u'a', 1, u'a'},    {u'ｶ', 1, u'ｶ'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToHalfWidthChar(c.in, c.hiragana), c.out) << Hex({&c.in, 1});
    }
}

TEST(KanaWidth, ToHalfWidthKanaAddsTheMark) {
    struct {
        char16_t in;
        int hiragana;
        std::u16string out;
    } cases[] = {
        {u'ガ', 0, u"ｶﾞ"}, {u'が', 0, u"が"}, {u'が', 1, u"ｶﾞ"}, {u'パ', 0, u"ﾊﾟ"},
        {u'ぴ', 1, u"ﾋﾟ"}, {u'ヴ', 0, u"ｳﾞ"}, {u'カ', 0, u"ｶ"},  {u'Ａ', 0, u"A"},
        {u'漢', 0, u"漢"},
    };
    for (const auto& c : cases) {
        WCHAR out[2] = {0, 0};
        int n = ToHalfWidthKana(c.in, c.hiragana, out);
        // The string is built from the returned count, not up to a NUL, so a wrong count fails
        // even when the units themselves are right.
        EXPECT_EQ(std::u16string(out, out + n), c.out) << Hex({&c.in, 1});
    }
}

TEST(KanaStrings, ToHalfWidthString) {
    struct {
        const char16_t* in;
        int hiragana;
        std::u16string out;
    } cases[] = {
        {u"ガッコウ１２３ａｂｃ　テスト", 0, u"ｶﾞｯｺｳ123abc ﾃｽﾄ"},
        {u"がっこう", 0, u"がっこう"},
        {u"がっこう", 1, u"ｶﾞｯｺｳ"},
        {u"プール－ー", 0, u"ﾌﾟーﾙ-ー"},  // the prolonged sound mark stays
        {u"東京タワー", 0, u"東京ﾀﾜー"},
        {u"abc", 0, u"abc"},
        {u"", 0, u""},
        {nullptr, 0, u""},
    };
    for (const auto& c : cases) {
        // Exactly the promised 2 * length + 1 units. The 0xFFFF fill means a forgotten terminator
        // is not hidden by zeros already there. The first row has 14 units, so it gets 29 and uses
        // 16 with the NUL.
        std::vector<WCHAR> dst(2 * (c.in ? std::u16string_view(c.in).size() : 0) + 1, 0xFFFF);
        EXPECT_EQ(ToHalfWidthString(c.in, dst.data(), c.hiragana), dst.data());
        EXPECT_EQ(std::u16string(dst.data()), c.out) << (c.in ? Hex(c.in) : "null");
    }
    // A null destination must come back as null even though the source has text.
    EXPECT_EQ(ToHalfWidthString(u"a", nullptr, 0), nullptr);
}

TEST(KanaStrings, ToFullWidthKanaJoinsMarks) {
    struct {
        const char16_t* in;
        std::u16string out;
    } cases[] = {
        {u"ﾊﾟ", u"パ"},
        {u"ｶﾞｷﾞｸﾞ", u"ガギグ"},
        {u"ｳﾞｧ", u"ヴァ"},
        {u"か゛", u"が"},
        {u"ほﾟ", u"ぽ"},
        {u"ｱﾞ", u"ア゛"},    // no voiced form
        {u"ｶﾟ", u"カ゜"},    // no semi-voiced form
        {u"ﾞｶ", u"゛カ"},    // a mark with nothing before it
        {u"abc 1", u"ａｂｃ　１"},
        {u"漢字ﾃｽﾄ", u"漢字テスト"},
        {u"", u""},
        {nullptr, u""},
    };
    for (const auto& c : cases) {
        // Joining marks only shortens a text, so length + 1 is enough: six units of ｶﾞｷﾞｸﾞ become
        // three. A null source still gets one unit for the terminator.
        std::vector<WCHAR> dst((c.in ? std::u16string_view(c.in).size() : 0) + 1, 0xFFFF);
        EXPECT_EQ(ToFullWidthKana(c.in, dst.data()), dst.data());
        EXPECT_EQ(std::u16string(dst.data()), c.out) << (c.in ? Hex(c.in) : "null");
    }
    EXPECT_EQ(ToFullWidthKana(u"a", nullptr), nullptr);
}

// Every katakana that has a half-width form, voiced and semi-voiced ones
// included, comes back unchanged from half width.
TEST(KanaStrings, KatakanaRoundTripThroughHalfWidth) {
    std::u16string all;
    // U+30A1 to U+30F4 is 84 characters, small kana and ヴ included.
    for (char16_t c = 0x30A1; c <= 0x30F4; ++c) all += c;
    std::vector<WCHAR> half(2 * all.size() + 1), full(2 * all.size() + 1);
    ToHalfWidthString(all.c_str(), half.data(), 0);
    // The voiced kana survive only if the marks written by the first call are joined again by this
    // one.
    ToFullWidthKana(half.data(), full.data());
    // ヮ ヰ ヱ have no half-width forms and pass through unchanged as well.
    EXPECT_EQ(std::u16string(full.data()), all) << Hex(half.data());
    // Without this check the round trip would also pass if both conversions simply copied their
    // input.
    for (const WCHAR* p = half.data(); *p; ++p)
        if (*p != u'ヮ' && *p != u'ヰ' && *p != u'ヱ') {
            EXPECT_TRUE(*p >= 0xFF61 && *p <= 0xFF9F) << Hex({p, 1});
        }
}

TEST(KanaStrings, Digits) {
    // Shared by the calls below, which overwrite it, so each result is copied into a string within
    // its own statement.
    WCHAR dst[32];
    EXPECT_EQ(std::u16string(DigitsToFullWidth(u"a1b29 ", dst)), u"a１b２９ ");
    // Only the digits change: the full-width Ａ and the half-width ｶ next to them stay.
    EXPECT_EQ(std::u16string(DigitsToHalfWidth(u"Ａ１２３ｶ４", dst)), u"Ａ123ｶ4");
    EXPECT_EQ(std::u16string(DigitsToHalfWidth(u"０ａ", dst)), u"0ａ");
    EXPECT_EQ(std::u16string(DigitsToFullWidth(nullptr, dst)), u"");
    EXPECT_EQ(DigitsToHalfWidth(u"1", nullptr), nullptr);
}

// Saves the conversion code page before a test and restores it afterwards, even when an
// expectation fails, because the setting is process-wide and would otherwise carry over into later
// tests.
class AnsiLength : public ::testing::Test {
protected:
    void SetUp() override { saved_ = GetConversionCodePage(); }
    void TearDown() override { SetConversionCodePage(saved_); }
    UINT saved_ = 0;
};

TEST_F(AnsiLength, CountsBytesInTheNarrowCodePage) {
    SetConversionCodePage(932);
    EXPECT_EQ(GetAnsiByteLength(u"aあｶ漢"), 1 + 2 + 1 + 2);
    EXPECT_EQ(GetAnsiByteLength(u""), 0);
    EXPECT_EQ(GetAnsiByteLength(nullptr), 0);
    // 65001 is UTF-8, where あ takes three bytes instead of the two it takes in code page 932.
    SetConversionCodePage(65001);
    EXPECT_EQ(GetAnsiByteLength(u"aあ"), 1 + 3);
}

// Half-width marks count as characters of their own, so ｶﾞ is 2 wide. ＡＢ c is 2 + 2 + 1 + 1 = 6.
TEST(KanaWidth, DisplayWidth) {
    struct {
        const char16_t* text;
        int width;
    } cases[] = {
        {u"aあ", 3}, {u"ｶﾞ", 2}, {u"漢字", 4}, {u"ＡＢ c", 6}, {u"", 0}, {nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetDisplayWidth(c.text), c.width) << (c.text ? Hex(c.text) : "null");
    }
}

}  // namespace
