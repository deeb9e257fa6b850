/*
 * Exercises HxDlgParser by binding local variables, running Parse over a short word list and
 * checking the returned count, the variables or both. The cases cover value conversion, case
 * folding, dash characters, skipped and consumed words, and precedence when one name sits in
 * several tables. Bindings never carry over between tests, since each one builds its own parsers.
 */
#include "util/sys/params.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

CStringArray Words(std::initializer_list<const char16_t*> list) {
    CStringArray words;
    for (const char16_t* w : list) words.Add(w);
    return words;
}

TEST(ParameterParserTest, IntegersSwitchesAndSkippedWords) {
    HxDlgParser parser;
    int width = -1, height = -1, verbose = 0, untouched = 7;
    parser.BindInt(u"W", &width);
    parser.BindInt(u"h", &height);
    parser.BindInt(u"v", &verbose, 1);
    parser.BindInt(u"q", &untouched, 1);
    // The count of 3 stands for width, height and verbose; "/x" does not begin with a dash, so it
    // is skipped without taking "-v" as its value.
    EXPECT_EQ(parser.Parse(Words({u"-w", u"640", u"-H", u"480", u"/x", u"-v"})), 3);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    EXPECT_EQ(verbose, 1);
    EXPECT_EQ(untouched, 7);
}

TEST(ParameterParserTest, EveryKindOfValue) {
    HxDlgParser parser;
    int i = 0;
    LONGLONG big = 0;
    LONG l = 0;
    COLORREF colour = 0xDEADBEEF;
    double d = 0;
    CString s;
    parser.BindInt(u"Int", &i);
    parser.BindInt64(u"Big", &big);
    parser.BindLong(u"Long", &l);
    parser.BindColor(u"Color", &colour);
    parser.BindDouble(u"Ratio", &d);
    parser.BindString(u"Name", &s);
    // "  -12abc" shows that leading blanks are passed over and the number ends at the first other
    // character; -9000000000 does not fit in 32 bits.
    const int n = parser.Parse(Words({u"-int", u"  -12abc", u"-BIG", u"-9000000000", u"-long", u"+77",
                                      u"-color", u"RGB(1,2,3)", u"-ratio", u"2.5e3", u"-name", u"-x y"}));
    EXPECT_EQ(n, 6);
    EXPECT_EQ(i, -12);
    EXPECT_EQ(big, -9000000000LL);
    EXPECT_EQ(l, 77);
    // A COLORREF keeps red in its lowest byte, so RGB(1,2,3) reads as 0x030201.
    EXPECT_EQ(colour, 0x030201u);
    EXPECT_EQ(d, 2500.0);
    EXPECT_EQ(s, CString(u"-x y"));  // a value word is taken even when it begins with a dash
}

// For "/color" and "color" both words are skipped; "--color" is an unbound name that consumes the
// "5". The variable stays 0 either way.
TEST(ParameterParserTest, NamesAndDashes) {
    struct Case {
        const char16_t* word;
        int expected;
    } cases[] = {
        {u"-Color", 5},  {u"-COLOR", 5},   {u"\u30FCcolor", 5}, {u"\uFF70color", 5},
        {u"\u2010color", 5}, {u"\u2212color", 5}, {u"/color", 0}, {u"color", 0}, {u"--color", 0},
    };
    for (const Case& c : cases) {
        HxDlgParser parser;
        int value = 0;
        parser.BindInt(u"color", &value);
        parser.Parse(Words({c.word, u"5"}));
        // The failure message gives the first character's code, which tells the dash variants
        // apart.
        EXPECT_EQ(value, c.expected) << static_cast<int>(c.word[0]);
    }
}

TEST(ParameterParserTest, MissingValuesAndUnboundNames) {
    HxDlgParser parser;
    int a = 1, b = 2;
    parser.BindInt(u"a", &a);
    parser.BindInt(u"b", &b);
    // An unbound name takes its value, which therefore never names a parameter.
    EXPECT_EQ(parser.Parse(Words({u"-zz", u"-a", u"-b", u"9"})), 1);
    // "-a" was consumed as the value of "-zz", so a keeps its starting value.
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 9);
    // A name as the last word: parsing ends without touching it.
    EXPECT_EQ(parser.Parse(Words({u"-b", u"4", u"-a"})), 1);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(parser.Parse(Words({})), 0);
    // The empty word is skipped before its first character is read; the lone dash is the last word
    // and has no value, so parsing ends.
    EXPECT_EQ(parser.Parse(Words({u"", u"-"})), 0);
}

TEST(ParameterParserTest, FirstBindingStaysAndTablesKeepTheirOrder) {
    HxDlgParser parser;
    int first = 0, second = 0;
    double asDouble = 0;
    CString asString;
    parser.BindInt(u"x", &first);
    parser.BindInt(u"X", &second);
    parser.BindDouble(u"x", &asDouble);  // another table: the integer wins
    parser.BindString(u"s", &asString);
    parser.BindDouble(u"s", &asDouble);  // the floating-point table comes first
    EXPECT_EQ(parser.Parse(Words({u"-x", u"3.75", u"-s", u"1.5"})), 2);
    // The integer conversion stops at the point of "3.75"; "X" folds to the key already bound to
    // first, so second is never reached.
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(asDouble, 1.5);
    EXPECT_TRUE(asString.IsEmpty());

    // A switch wins over every value table and takes no value.
    int flag = 0, value = 0, other = 0;
    HxDlgParser switches;
    switches.BindInt(u"f", &value);
    switches.BindInt(u"f", &flag, 1);
    switches.BindInt(u"o", &other);
    // Had "-f" taken a value, "-o" would have been consumed and other left at 0.
    EXPECT_EQ(switches.Parse(Words({u"-f", u"-o", u"8"})), 2);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(other, 8);
}

}  // namespace
