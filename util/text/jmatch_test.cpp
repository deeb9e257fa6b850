/*
 * Checks matching, comparison and Boyer-Moore search, mostly through tables of inputs and expected
 * results. Matching is tested once without an expression, where the mode picks the method, and
 * once with compiled expressions, where it only decides how much of the text must match.
 * Comparison results are reduced to their sign first. The byte search is also run against
 * std::string::find on random input, since errors in its shift tables can escape a handful of
 * chosen cases.
 */
#include "util/text/jmatch.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

namespace {

struct PlainCase {
    const char16_t* pattern;
    const char16_t* text;
    int mode;
    int expected;
};

TEST(MatchTextPlain, ModesWithoutExpression) {
    // The first member is the pattern and the second the text. An empty pattern is found by mode 0
    // only in an empty text. In mode 4 the half-width ｶﾞ is joined into the single unit ガ, so
    // neither ｶ nor its mark remains to be found; zab becomes ｚａｂ, which differs from ＡＢ in case.
    const PlainCase cases[] = {
        // 0: contains, without case
        {u"ABC", u"xxabcxx", 0, 1},
        {u"ABC", u"xxabxcx", 0, 0},
        {u"東京", u"東京都", 0, 1},
        {u"", u"abc", 0, 0},
        {u"", u"", 0, 1},
        // 1: the first occurrence is at the start
        {u"ABC", u"xxabcxx", 1, 0},
        {u"ABC", u"abcxx", 1, 1},
        {u"ab", u"xab ab", 1, 0},
        // 2: equal unit by unit
        {u"abc", u"abc", 2, 1},
        {u"abc", u"ABC", 2, 0},
        {u"abc", u"abcd", 2, 0},
        // 3: equal ignoring case, width, kana type and symbols
        {u"abc", u"ＡＢＣ", 3, 1},
        {u"か", u"カ", 3, 1},
        {u"かな", u"ｶﾅ", 3, 1},
        {u"abc", u"a-b.c", 3, 1},
        {u"abc", u"abd", 3, 0},
        {u"か", u"き", 3, 0},
        // 4: the text made full-width contains the pattern
        {u"ガギ", u"xｶﾞｷﾞy", 4, 1},
        {u"ＡＢ", u"zab", 4, 0},
        {u"ＡＢ", u"zAB", 4, 1},
        {u"ｶ", u"ｶﾞ", 4, 0},
        {u"パ", u"ﾊﾟ", 4, 1},
        // other modes never match
        {u"abc", u"abc", 5, 0},
        {u"abc", u"abc", -1, 0},
    };
    // The loop variable must be a reference: subtracting the array from its address gives the
    // index of the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(MatchText(nullptr, c.pattern, c.text, c.mode), c.expected)
            << "mode " << c.mode << " case " << (&c - cases);
}

TEST(MatchTextPlain, NullTextNeverMatches) {
    for (int mode = 0; mode <= 4; ++mode) EXPECT_EQ(MatchText(nullptr, u"a", nullptr, mode), 0) << mode;
}

// Has no pattern member, because the cases share one compiled expression.
struct RegexCase {
    const char16_t* text;
    int mode;
    int expected;
};

TEST(MatchTextRegex, ModesWithExpression) {
    HxRegex* re = CreateRegex(u"a.c");
    ASSERT_NE(re, nullptr);
    // With an expression, any mode other than 0 and 1 asks for a whole match, so mode 7 behaves
    // like 2. The text ac fails because the dot needs a character between a and c.
    const RegexCase cases[] = {
        {u"xxabc", 0, 1}, {u"xxabc", 1, 0}, {u"abcxx", 1, 1}, {u"abc", 2, 1},
        {u"abcx", 2, 0},  {u"xabc", 2, 0},  {u"abc", 7, 1},   {u"ac", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchText(re, u"ignored", c.text, c.mode), c.expected) << "case " << (&c - cases);
    // A null text is turned away before the expression is looked at.
    EXPECT_EQ(MatchText(re, u"abc", nullptr, 0), 0);
    DeleteRegex(re);
}

TEST(MatchTextRegex, JapaneseAndCharactersOutsideTheBasicPlane) {
    HxRegex* re = CreateRegex(u"^東京都.+区$");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(MatchText(re, nullptr, u"東京都千代田区", 2), 1);
    // Once 東京都 and 区 are matched nothing is left for .+, which needs at least one character.
    EXPECT_EQ(MatchText(re, nullptr, u"東京都区", 2), 0);
    DeleteRegex(re);

    // A surrogate pair is one character to the engine.
    HxRegex* one = CreateRegex(u"^.$");
    ASSERT_NE(one, nullptr);
    // U+20BB7 is stored as D842 DFB7. ToCodePoints joins them: 0x10000 + (0x42 << 10) + 0x3B7 =
    // 0x20BB7, one element for the dot to match.
    EXPECT_EQ(MatchText(one, nullptr, u"\U00020BB7", 2), 1);
    EXPECT_EQ(MatchText(one, nullptr, u"ab", 2), 0);
    DeleteRegex(one);

    // The range covers hiragana only, so かな1 matches and the katakana カナ1 does not.
    HxRegex* range = CreateRegex(u"[ぁ-ん]+\\d");
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(MatchText(range, nullptr, u"xかな1", 0), 1);
    EXPECT_EQ(MatchText(range, nullptr, u"xカナ1", 0), 0);
    DeleteRegex(range);
}

TEST(MatchTextRegex, LongTextsAndBackReferences) {
    // Long enough to exhaust the stack if the matcher recursed once per character.
    std::u16string longText(200000, u'a');
    HxRegex* re = CreateRegex(u"(a|b)*");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(MatchText(re, nullptr, longText.c_str(), 2), 1);
    longText += u'c';
    EXPECT_EQ(MatchText(re, nullptr, longText.c_str(), 2), 0);
    // Mode 1 accepts a match that stops before the final c, while mode 2 has to reach the end of
    // the text.
    EXPECT_EQ(MatchText(re, nullptr, longText.c_str(), 1), 1);
    DeleteRegex(re);

    // The breadth-first engine refuses \1, so under libstdc++ this expression comes from the
    // second attempt in CreateRegex.
    HxRegex* back = CreateRegex(u"^(\\w+)-\\1$");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(MatchText(back, nullptr, u"ab-ab", 2), 1);
    EXPECT_EQ(MatchText(back, nullptr, u"ab-ac", 2), 0);
    DeleteRegex(back);
}

TEST(CreateRegex, RejectedPatternsGiveNull) {
    // In order: an open bracket, an open group, a stray closing parenthesis, a star with nothing
    // to repeat, and a repeat range whose minimum exceeds its maximum.
    const char16_t* bad[] = {u"a[bc", u"(ab", u"a)", u"*a", u"a{2,1}"};
    for (size_t i = 0; i < std::size(bad); ++i) EXPECT_EQ(CreateRegex(bad[i]), nullptr) << i;
    EXPECT_EQ(CreateRegex(nullptr), nullptr);
    DeleteRegex(nullptr);  // ignored
}

struct CompareCase {
    const char16_t* a;
    const char16_t* b;
    DWORD flags;
    int expected;  // sign
};

// Only the sign of a comparison is promised, so results are reduced to -1, 0 or 1 before they are
// compared.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CompareTextEx, Table) {
    // Ignoring case, the ordinal comparison sees _ (0x5F) against a (0x61) and puts _ first;
    // against an upper-case A (0x41) it would come last. ab sorts before ABé because its
    // terminator meets é. ーabd and -abc each lose their dash, leaving abd against abc. In the last
    // case kCompareStringSort makes the hyphen sort as an ordinary symbol, ahead of letters.
    const CompareCase cases[] = {
        {nullptr, nullptr, 0, 0},
        {nullptr, u"", 0, -1},
        {u"", nullptr, 0, 1},
        {u"abc", u"ABC", kCompareIgnoreCase, 0},
        {u"abc", u"ABC", 0, -1},  // lower case sorts first
        {u"abc", u"ABC", kCompareOrdinal, 1},
        {u"abc", u"ABC", kCompareOrdinal | kCompareIgnoreCase, 0},
        {u"abc", u"abd", kCompareOrdinal | kCompareIgnoreCase, -1},
        {u"_", u"A", kCompareOrdinal | kCompareIgnoreCase, -1},  // compared in lower case
        {u"ab", u"ABé", kCompareOrdinal | kCompareIgnoreCase, -1},
        {u"ーabc", u"-abc", 0, 0},
        {u"ーabd", u"-abc", 0, 1},
        {u"‐x", u"−x", 0, 0},
        {u"かな", u"カナ", kCompareIgnoreKanaType, 0},
        {u"かな", u"カナ", 0, -1},
        {u"ａｂｃ", u"abc", kCompareIgnoreWidth, 0},
        {u"ａｂｃ", u"abc", 0, 1},
        {u"a.b", u"ab", kCompareIgnoreSymbols, 0},
        {u"abc", u"abd", 0, -1},
        {u"b", u"a", 0, 1},
        // a dash on one side only is not skipped
        {u"-b", u"b", kCompareStringSort, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sign(CompareTextEx(c.a, c.b, c.flags)), c.expected) << "case " << (&c - cases);
}

TEST(CompareNoCaseSkipDash, Table) {
    // The flags member stays 0, as this function takes none. In -b against a only one side has a
    // dash, so it is kept, and 0x2D sorts before 0x61. In -_x against -Ax both dashes go and _ is
    // compared with a.
    const CompareCase cases[] = {
        {u"-Abc", u"ーabc", 0, 0}, {u"Abc", u"abd", 0, -1}, {u"-b", u"a", 0, -1},
        {u"ｰb", u"‐a", 0, 1},
        {u"-_x", u"-Ax", 0, -1},
        // U+FF0D (full-width hyphen-minus) is no dash: nothing is skipped
        // and it sorts before U+FF70.
        {u"－b", u"ｰa", 0, -1},
        {nullptr, u"a", 0, -1},    {u"a", nullptr, 0, 1},   {nullptr, nullptr, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sign(CompareNoCaseSkipDash(c.a, c.b)), c.expected) << "case " << (&c - cases);
}

// ---- Boyer-Moore ----------------------------------------------------------

int SearchA(const std::string& text, const std::string& pattern) {
    return BoyerMooreSearch(reinterpret_cast<const BYTE*>(text.data()), static_cast<int>(text.size()),
                            reinterpret_cast<const BYTE*>(pattern.data()), static_cast<int>(pattern.size()));
}

TEST(BoyerMooreSearch, KnownCases) {
    // PAN in ANPANMAN: the first window ends at index 2, where P meets N. The good-suffix shift is
    // 1 and the bad-character shift for P is 2, so the window's end moves to 4 and the match at 2
    // is found. A pattern longer than the text ends at once, because its first window already ends
    // beyond the text.
    struct {
        const char* text;
        const char* pattern;
        int expected;
    } cases[] = {
        {"haystack with needle", "needle", 14},
        {"haystack with needle", "pin", -1},
        {"short", "longer pattern", -1},
        {"abcabcabd", "abcabd", 3},
        {"aaaaab", "aab", 3},
        {"ANPANMAN", "PAN", 2},
        {"xyz", "", 0},
        {"", "a", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(SearchA(c.text, c.pattern), c.expected) << c.text << " / " << c.pattern;
    EXPECT_EQ(BoyerMooreSearch(nullptr, 3, reinterpret_cast<const BYTE*>("a"), 1), -1);
}

// The shift tables are where such a search goes wrong: compare it with a
// plain search over many texts and patterns of a small alphabet, where
// repeated suffixes and prefixes are common.
TEST(BoyerMooreSearch, AgreesWithPlainSearch) {
    // A fixed seed repeats the same texts and patterns on each run, so a failure can be
    // reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> letter(0, 2);
    std::uniform_int_distribution<int> textLength(0, 40);
    // Patterns start at length 1; the empty one has its own case in KnownCases.
    std::uniform_int_distribution<int> patternLength(1, 7);
    for (int round = 0; round < 20000; ++round) {
        std::string text, pattern;
        for (int i = textLength(random); i > 0; --i) text += static_cast<char>('a' + letter(random));
        for (int i = patternLength(random); i > 0; --i) pattern += static_cast<char>('a' + letter(random));
        size_t at = text.find(pattern);
        int expected = at == std::string::npos ? -1 : static_cast<int>(at);
        ASSERT_EQ(SearchA(text, pattern), expected) << text << " / " << pattern;
    }
}

TEST(BoyerMooreSearch, BytesAboveSeventyFNeedNoSignFix) {
    // The bytes index the 256-entry shift table, so they must be read as unsigned: 0xA2 is entry
    // 162, where a signed char would give a negative index. The match starts on the second byte of
    // a double-byte character, as the search knows nothing of character boundaries.
    std::string text = "\x82\xa0\x82\xa2\x82\xa4", pattern = "\xa2\x82\xa4";
    EXPECT_EQ(SearchA(text, pattern), 3);
}

TEST(BoyerMooreSearchA, LengthBelowOneMeansWholePattern) {
    EXPECT_EQ(BoyerMooreSearchA("find the needle", 15, "needle", 0), 9);
    EXPECT_EQ(BoyerMooreSearchA("find the needle", 15, "needle", -5), 9);
    // A positive length is taken as given, so only the first six bytes of needlework are searched
    // for.
    EXPECT_EQ(BoyerMooreSearchA("find the needle", 15, "needlework", 6), 9);
    // Twelve bytes leave "find the nee", which no longer holds the whole pattern.
    EXPECT_EQ(BoyerMooreSearchA("find the needle", 12, "needle", 0), -1);  // cut by the text length
    EXPECT_EQ(BoyerMooreSearchA("text", 4, nullptr, 0), -1);
}

TEST(BoyerMooreSearchW, UnitIndexes) {
    // The bytes match at 6, which is returned as unit 6 / 2 = 3.
    EXPECT_EQ(BoyerMooreSearchW(u"東京都千代田区", u"千代田"), 3);
    EXPECT_EQ(BoyerMooreSearchW(u"haystack with needle", u"needle"), 14);
    EXPECT_EQ(BoyerMooreSearchW(u"haystack", u"needle"), -1);
    EXPECT_EQ(BoyerMooreSearchW(nullptr, u"a"), -1);
}

TEST(BoyerMooreSearchW, MatchesInsideUnitsDoNotCount) {
    // Little-endian bytes 00 61 62 00: "ab" (61 62) as bytes sits at byte 1,
    // across two units, and is no match of the unit U+6261.
    const char16_t text[] = {0x6100, 0x0062, 0};
    const char16_t pattern[] = {0x6261, 0};
    // The hit at byte 1 is odd, so the search resumes at byte 2 and finds nothing more.
    EXPECT_EQ(BoyerMooreSearchW(text, pattern), -1);
    // The same, followed by the unit itself at index 2.
    const char16_t later[] = {0x6100, 0x0062, 0x6261, 0};
    // After the hit at byte 1 the next one is at byte 4, which is even and gives unit 2.
    EXPECT_EQ(BoyerMooreSearchW(later, pattern), 2);
}

}  // namespace
