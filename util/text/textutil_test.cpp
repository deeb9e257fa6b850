#include "util/text/textutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/utf16.h"

namespace {

// A writable copy of a text with room to spare, for the functions that cut
// their text in place.
struct Buf {
    explicit Buf(std::u16string_view text) : data(text) { data.resize(text.size() + 8, 0); }
    LPWSTR get() { return data.data(); }
    std::u16string data;
};

std::vector<std::u16string> Strings(const CStringArray& a) {
    std::vector<std::u16string> out;
    for (INT_PTR i = 0; i < a.GetSize(); ++i) out.push_back(a[i].Str());
    return out;
}

using V = std::vector<std::u16string>;

// ---- SetStringN ----

TEST(SetStringN, CopiesCutsAndReportsWhetherItWrote) {
    struct Case {
        std::u16string before;
        const char16_t* src;
        int size;
        std::u16string after;
        int result;
    } cases[] = {
        {u"old", u"abc", 10, u"abc", 1},
        {u"abc", u"abc", 10, u"abc", 0},   // already equal
        {u"xyz", u"abc", 3, u"ab", 1},     // cut to size - 1
        {u"ab", u"abc", 3, u"ab", 1},      // cut copy differs from the whole source
        {u"", u"", 5, u"", 0},
        {u"x", u"", 5, u"", 1},
        {u"x", nullptr, 5, u"", 1},
        {u"", nullptr, 5, u"", 0},
        {u"x", u"abc", 1, u"", 1},         // size 1 only empties
        {u"x", u"abc", 0, u"x", 0},        // size below 1 touches nothing
        {u"x", u"abc", -3, u"x", 0},
    };
    for (const Case& c : cases) {
        std::u16string buf = c.before;
        buf.resize(16, u'#');
        buf[c.before.size()] = 0;
        int r = SetStringN(buf.data(), c.src, c.size);
        EXPECT_EQ(r, c.result) << "size " << c.size;
        EXPECT_EQ(WStrView(buf.data()), c.after) << "size " << c.size;
        if (c.size > 0) {
            EXPECT_EQ(buf[std::max(c.size, 4) + 1], u'#') << "wrote past the buffer";
        }
    }
}

TEST(SetStringN, NeverWritesBeyondSize) {
    char16_t buf[6];
    std::fill(std::begin(buf), std::end(buf), u'#');
    buf[0] = 0;
    EXPECT_EQ(SetStringN(buf, u"abcdefgh", 4), 1);
    EXPECT_EQ(WStrView(buf), u"abc");
    EXPECT_EQ(buf[4], u'#');
    EXPECT_EQ(buf[5], u'#');
}

// ---- numbers ----

TEST(HexNumbers, WideAndNarrowFormsReadTheSameRule) {
    struct Case {
        const char* text;
        LONG v32;
        LONGLONG v64;
    } cases[] = {
        {"0000001000", 0x1000, 0x1000},
        {"-ff", -255, -255},
        {"$1A$2B", 26, 26},
        {"123456789", 0x23456789, 0x123456789LL},
        {"0x1f", 31, 31},          // the x is skipped while the value is zero
        {"  +7B", 123, 123},
        {"0-1", -1, -1},           // zeros do not start the number
        {"00 12", 0x12, 0x12},
        {"1F-3", 31, 31},          // a unit after a digit ends it
        {"--a", -10, -10},
        {"zzz", 0, 0},
        {"FFFFFFFF", -1, 0xFFFFFFFFLL},
        {"10000000000000001", 1, 1},  // wraps in both widths
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        std::u16string w = U16(c.text);
        EXPECT_EQ(HexToInt(w.c_str()), c.v32) << c.text;
        EXPECT_EQ(HexToInt64(w.c_str()), c.v64) << c.text;
        EXPECT_EQ(HexToIntA(c.text), c.v32) << c.text;
        EXPECT_EQ(HexToInt64A(c.text), c.v64) << c.text;
        EXPECT_EQ(HexToInt(CString(w)), c.v32) << c.text;
    }
    EXPECT_EQ(HexToInt64(static_cast<LPCWSTR>(nullptr)), 0);
    EXPECT_EQ(HexToIntA(nullptr), 0);
}

TEST(HexNumbers, LengthBoundsTheScanAndFullWidthDigitsAreNotDigits) {
    EXPECT_EQ(ParseHexN(u"12345", 3), 0x123);
    EXPECT_EQ(ParseHexN64(u"12345", 0), 0);
    EXPECT_EQ(ParseHexNA("12345", 4), 0x1234);
    EXPECT_EQ(ParseHexN64A("abcdef", 2), 0xab);
    // U+FF11 (full-width 1) is skipped like any other unit before a digit.
    EXPECT_EQ(HexToInt(u"\xFF11" u"2"), 2);
    EXPECT_EQ(HexToInt(u"2\xFF11" u"3"), 2);
}

TEST(HexNumbers, ByteRangeFieldsEndAtTheCutDollar) {
    // The service cuts a name "data$1000$200.bin" at both '$' and reads each
    // field from the unit after it.
    Buf name(u"data$1000$200.bin");
    LPWSTR first = name.get() + 4;
    LPWSTR second = name.get() + 9;
    *first = 0;
    *second = 0;
    EXPECT_EQ(HexToInt64(first + 1), 0x1000);
    EXPECT_EQ(HexToInt(second + 1), 0x200);
}

TEST(DecNumbers, SignAndSkippingRules) {
    struct Case {
        const char* text;
        int n;
        LONG v32;
        LONGLONG v64;
    } cases[] = {
        {" -42x", 5, -42, -42},
        {"0-7", 3, -7, -7},
        {"12-3", 4, 12, 12},       // a '-' after digits ends the number
        {"abc99", 5, 99, 99},
        {"123456", 3, 123, 123},
        {"7 8", 3, 7, 7},
        {"4294967297", 10, 1, 4294967297LL},
        // The 32-bit value 2147483648 reads as negative, so the 32-bit form
        // goes on skipping the blank and reads on; the 64-bit form stops.
        {"2147483648 1", 12, 1, 2147483648LL},  // (0x80000000 * 10 + 1) wraps to 1
    };
    for (const Case& c : cases) {
        std::u16string w = U16(c.text);
        EXPECT_EQ(ParseDecN(w.c_str(), c.n), c.v32) << c.text;
        EXPECT_EQ(ParseDecNA(c.text, c.n), c.v32) << c.text;
        EXPECT_EQ(ParseDecN64(w.c_str(), c.n), c.v64) << c.text;
        EXPECT_EQ(ParseDecN64A(c.text, c.n), c.v64) << c.text;
    }
}

TEST(FieldToDouble, ReadsOnlyTheFieldsUnits) {
    EXPECT_DOUBLE_EQ(FieldToDouble(u"12.5,99", 4), 12.5);
    EXPECT_DOUBLE_EQ(FieldToDouble(u" -1e3xyz", 8), -1000.0);
    EXPECT_DOUBLE_EQ(FieldToDouble(u"1234", 2), 12.0);
    EXPECT_DOUBLE_EQ(FieldToDouble(u"abc", 3), 0.0);
    EXPECT_DOUBLE_EQ(FieldToDouble(u"5", 10), 5.0);  // stops at the terminator
    EXPECT_DOUBLE_EQ(FieldToDoubleA("3.25;1", 4), 3.25);
    EXPECT_DOUBLE_EQ(FieldToDoubleA("-0.5", 2), -0.0);
    std::u16string longField(150, u'1');
    double v = FieldToDouble(longField.c_str(), 150);  // read as its first 99 units
    EXPECT_NEAR(v / 1.111111111111111e98, 1.0, 1e-12);
}

// ---- trimming ----

TEST(TrimRightBlanks, RemovesSpacesAndIdeographicSpacesAtTheEnd) {
    struct Case {
        std::u16string src;
        int n;
        std::u16string out;
    } cases[] = {
        {u"ab\x3000 ", 4, u"ab"},
        {u" a b  ", 6, u" a b"},
        {u"   ", 3, u""},
        {u"abc", 0, u""},
        {u"ab  cd", 4, u"ab"},   // only n units are taken
    };
    for (const Case& c : cases) {
        std::u16string dst(c.n + 1, u'#');
        EXPECT_EQ(WStrView(TrimRightBlanks(c.src.c_str(), c.n, dst.data())), c.out);
    }
    std::u16string same = u"xy  ";
    EXPECT_EQ(WStrView(TrimRightBlanks(same.c_str(), 4, same.data())), u"xy");
}

TEST(TrimRightBlanks, NarrowFormRemovesShiftJisIdeographicSpace) {
    struct Case {
        std::string src;
        std::string out;
    } cases[] = {
        {"ab \x81\x40 ", "ab"},
        {"ab\x81\x40\x81\x40", "ab"},
        {"\x40", "\x40"},         // a 0x40 alone is kept
        {"a\x40 ", "a\x40"},      // 0x40 without 0x81 before it is kept
        {"   ", ""},
        // 0x81 as the second byte of a double-byte character (82 81 is a
        // full-width a) followed by '@' is no ideographic space
        {"\x82\x81\x40", "\x82\x81\x40"},
        {"\x82\x81\x40 ", "\x82\x81\x40"},
        {"\x82\x81\x81\x40 ", "\x82\x81"},
        {"\x82 ", "\x82"},      // a space is no second byte: it is trimmed
    };
    for (const Case& c : cases) {
        std::string dst(c.src.size() + 1, '#');
        EXPECT_EQ(std::string(TrimRightBlanksA(c.src.c_str(), static_cast<int>(c.src.size()), dst.data())),
                  c.out);
    }
}

// ---- tokenizers ----

TEST(CsvTok, QuotedFieldsEmptyFieldsAndLineBreaks) {
    Buf line(u"a, \"b \"\"x\"\", c\",,d");
    V got;
    for (LPWSTR t = CsvTok(line.get()); t; t = CsvTok(nullptr)) got.push_back(t);
    EXPECT_EQ(got, (V{u"a", u"b \"x\", c", u"", u"d"}));

    Buf two(u"a,b\r\nc,d");
    got.clear();
    for (LPWSTR t = CsvTok(two.get()); t; t = CsvTok(nullptr)) got.push_back(t);
    EXPECT_EQ(got, (V{u"a", u"b"}));

    Buf trailing(u"a,");
    got.clear();
    for (LPWSTR t = CsvTok(trailing.get()); t; t = CsvTok(nullptr)) got.push_back(t);
    EXPECT_EQ(got, (V{u"a"}));   // no final empty field
}

TEST(CsvTok, SharesItsCursorWithStrTokQuoted) {
    Buf a(u"1,2,3");
    Buf b(u"x y");
    EXPECT_EQ(WStrView(CsvTok(a.get())), u"1");
    EXPECT_EQ(GetTokenCursor(), a.get() + 2);
    EXPECT_EQ(WStrView(StrTokQuoted(b.get(), u" ")), u"x");
    // The next CsvTok continues in the other text.
    EXPECT_EQ(WStrView(CsvTok(nullptr)), u"y");
    EXPECT_EQ(CsvTok(nullptr), nullptr);
}

TEST(CsvTokR, CallersCursorsAreIndependent) {
    Buf a(u"1,2");
    Buf b(u"x,y");
    LPWSTR ca = nullptr;
    LPWSTR cb = nullptr;
    EXPECT_EQ(WStrView(CsvTokR(a.get(), &ca)), u"1");
    EXPECT_EQ(WStrView(CsvTokR(b.get(), &cb)), u"x");
    EXPECT_EQ(WStrView(CsvTokR(nullptr, &ca)), u"2");
    EXPECT_EQ(WStrView(CsvTokR(nullptr, &cb)), u"y");
    EXPECT_EQ(CsvTokR(nullptr, &ca), nullptr);
    // Without a cursor, a default one of its own.
    Buf c(u"p,q");
    EXPECT_EQ(WStrView(CsvTokR(c.get(), nullptr)), u"p");
    EXPECT_EQ(WStrView(CsvTokR(nullptr, nullptr)), u"q");
}

TEST(StrTokQuoted, QuotedTokensAndTheFlag) {
    Buf text(u"\"x y\" z");
    int quoted = -1;
    EXPECT_EQ(WStrView(StrTokQuoted(text.get(), u" ", &quoted)), u"x y");
    EXPECT_EQ(quoted, 1);
    EXPECT_EQ(WStrView(StrTokQuoted(nullptr, u" ", &quoted)), u"z");
    EXPECT_EQ(quoted, 0);
    EXPECT_EQ(StrTokQuoted(nullptr, u" ", &quoted), nullptr);
}

TEST(StrTokQuoted, DoubledQuotesCollapseAndUnterminatedQuoteRunsToTheEnd) {
    struct Case {
        std::u16string text;
        const char16_t* delims;
        V tokens;
    } cases[] = {
        {u"a\"\"b c", u" ", {u"a\"b", u"c"}},           // collapsed in unquoted tokens too
        {u"\"say \"\"hi\"\"\";x", u";", {u"say \"hi\"", u"x"}},
        {u"\"open ended", u" ", {u"open ended"}},
        {u"  a   b  ", u" ", {u"a", u"b"}},             // runs of delimiters are skipped
        {u"a\"b c", u" ", {u"a\"b", u"c"}},             // a lone quote inside is ordinary
        {u";;", u";", {}},
    };
    for (const Case& c : cases) {
        Buf text(c.text);
        V got;
        for (LPWSTR t = StrTokQuoted(text.get(), c.delims); t; t = StrTokQuoted(nullptr, c.delims))
            got.push_back(t);
        EXPECT_EQ(got, c.tokens) << Utf16ToUtf8(c.text);
    }
}

TEST(StrTokQuoted, SurrogatePairDelimiterMatchesOnlyAWholePair) {
    // U+1F600 as delimiter; the text also holds U+1F601, which shares its
    // high surrogate and must not split.
    std::u16string delim = u"\xD83D\xDE00";
    Buf text(u"a\xD83D\xDE00" u"b\xD83D\xDE01" u"c");
    V got;
    for (LPWSTR t = StrTokQuoted(text.get(), delim.c_str()); t; t = StrTokQuoted(nullptr, delim.c_str()))
        got.push_back(t);
    EXPECT_EQ(got, (V{u"a", u"b\xD83D\xDE01" u"c"}));
    // A low surrogate alone as delimiter never matches the second unit of a pair.
    Buf text2(u"x\xD83D\xDE00y");
    std::u16string low = u"\xDE00";
    EXPECT_EQ(WStrView(StrTokQuoted(text2.get(), low.c_str())), u"x\xD83D\xDE00y");
}

TEST(StrTokQuotedR, EmptyFieldModeMustBeStoredBeforeEachCall) {
    Buf text(u"a,,b");
    LPWSTR cursor = nullptr;
    V got;
    int mode = kStrTokEmptyFields;
    for (LPWSTR t = StrTokQuotedR(text.get(), u",", &cursor, &mode); t;
         t = StrTokQuotedR(nullptr, u",", &cursor, &mode)) {
        got.push_back(t);
        mode = kStrTokEmptyFields;
    }
    EXPECT_EQ(got, (V{u"a", u"", u"b"}));

    Buf plain(u"a,,b");
    cursor = nullptr;
    got.clear();
    mode = 0;
    for (LPWSTR t = StrTokQuotedR(plain.get(), u",", &cursor, &mode); t;
         t = StrTokQuotedR(nullptr, u",", &cursor, &mode))
        got.push_back(t);
    EXPECT_EQ(got, (V{u"a", u"b"}));

    // The mode word is reset on entry: set once, it applies to one call only.
    Buf once(u",,x");
    cursor = nullptr;
    mode = kStrTokEmptyFields;
    EXPECT_EQ(WStrView(StrTokQuotedR(once.get(), u",", &cursor, &mode)), u"");
    EXPECT_EQ(WStrView(StrTokQuotedR(nullptr, u",", &cursor, &mode)), u"x");
}

TEST(StrTokQuotedR, ModeReportsQuotedTokens) {
    Buf text(u"\"q\" u");
    LPWSTR cursor = nullptr;
    int mode = 0;
    EXPECT_EQ(WStrView(StrTokQuotedR(text.get(), u" ", &cursor, &mode)), u"q");
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(WStrView(StrTokQuotedR(nullptr, u" ", &cursor, &mode)), u"u");
    EXPECT_EQ(mode, 0);
}

TEST(CollapseDoubledQuotes, PairsBecomeSingle) {
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"\"\"\"\"", u"\"\""},
        {u"\"\"\"", u"\"\""},
        {u"a\"\"b\"c", u"a\"b\"c"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        Buf b(c.in);
        EXPECT_EQ(WStrView(CollapseDoubledQuotes(b.get())), c.out);
    }
    EXPECT_EQ(CollapseDoubledQuotes(nullptr), nullptr);
}

// ---- splitting ----

TEST(TextSplit, CopyingFormsKeepTheCallersTextAndEmptyTheArray) {
    const char16_t* text = u"a, \"b,c\",,d";
    CStringArray arr;
    arr.Add(CString(u"old"));
    EXPECT_EQ(SplitText(text, arr), 4);
    EXPECT_EQ(Strings(arr), (V{u"a", u"b,c", u"", u"d"}));
    EXPECT_EQ(WStrView(text), u"a, \"b,c\",,d");

    std::vector<std::u16string> vec{u"old"};
    EXPECT_EQ(SplitTextToVector(u"x \"y z\"", vec, u" "), 2);
    EXPECT_EQ(vec, (V{u"x", u"y z"}));

    EXPECT_EQ(SplitTok(u"::a::b:", u":", arr), 2);
    EXPECT_EQ(Strings(arr), (V{u"a", u"b"}));
    EXPECT_EQ(SplitTokToVector(u"1 \"2 3\"", u" ", vec), 3);   // no quote handling
    EXPECT_EQ(vec, (V{u"1", u"\"2", u"3\""}));

    EXPECT_EQ(SplitText(u"", arr), 0);
    EXPECT_EQ(arr.GetSize(), 0);
    arr.Add(CString(u"old"));
    EXPECT_EQ(SplitTok(nullptr, u":", arr), 0);
    EXPECT_EQ(arr.GetSize(), 0);
}

TEST(TextSplit, CopyingFormsLeaveTheSharedCursorAlone) {
    Buf mine(u"1,2");
    EXPECT_EQ(WStrView(CsvTok(mine.get())), u"1");
    CStringArray arr;
    SplitText(u"p,q,r", arr);
    SplitText(u"p q", arr, u" ");
    EXPECT_EQ(WStrView(CsvTok(nullptr)), u"2");
}

TEST(TextSplit, InPlaceFormsPointIntoTheText) {
    Buf csv(u"a,b");
    HxTokenPtrArray ptrs;
    EXPECT_EQ(SplitCsvInPlace(csv.get(), ptrs), 2);
    EXPECT_EQ(ptrs[0], csv.get());
    EXPECT_EQ(ptrs[1], csv.get() + 2);

    Buf tok(u"  x  y ");
    EXPECT_EQ(SplitTokInPlace(tok.get(), u" ", ptrs), 2);
    EXPECT_EQ(WStrView(ptrs[0]), u"x");
    EXPECT_EQ(WStrView(ptrs[1]), u"y");
}

TEST(TextSplit, BarFieldsEndAtEachBar) {
    struct Case {
        std::u16string text;
        V fields;
    } cases[] = {
        {u"a|b|c", {u"a", u"b"}},          // text after the last bar is no field
        {u"a|b|c|", {u"a", u"b", u"c"}},
        {u"||", {u"", u""}},
        {u"abc", {}},
    };
    for (const Case& c : cases) {
        Buf b(c.text);
        CStringArray arr;
        arr.Add(CString(u"kept"));
        EXPECT_EQ(SplitBar(b.get(), arr), static_cast<int>(c.fields.size()));
        V expect{u"kept"};
        expect.insert(expect.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(Strings(arr), expect);   // appended to
    }
    Buf b(u"1|2|3|4|");
    LPWSTR ptrs[2] = {nullptr, nullptr};
    EXPECT_EQ(SplitBarInPlace(ptrs, 2, b.get()), 2);
    EXPECT_EQ(WStrView(ptrs[0]), u"1");
    EXPECT_EQ(WStrView(ptrs[1]), u"2");
    // A bar inside nothing else: a surrogate pair before it is stepped over whole.
    Buf s(u"\xD83D\xDE00|x|");
    CStringArray arr;
    EXPECT_EQ(SplitBar(s.get(), arr), 2);
    EXPECT_EQ(arr[0].Str(), u"\xD83D\xDE00");
}

TEST(TextSplit, LinesAtEachKindOfBreak) {
    struct Case {
        std::u16string text;
        V lines;
    } cases[] = {
        {u"a\nb\r\nc\rd", {u"a", u"b", u"c", u"d"}},
        {u"a\n", {u"a"}},
        {u"a\r\n\r\nb", {u"a", u"", u"b"}},   // a blank line is an empty element
        {u"\nx", {u"", u"x"}},
    };
    for (const Case& c : cases) {
        Buf b(c.text);
        CStringArray arr;
        EXPECT_EQ(SplitLines(b.get(), arr), static_cast<int>(c.lines.size())) << Utf16ToUtf8(c.text);
        EXPECT_EQ(Strings(arr), c.lines) << Utf16ToUtf8(c.text);
    }
    CStringArray arr;
    EXPECT_EQ(SplitLines(nullptr, arr), 0);
}

// ---- characters and search ----

TEST(IsDashChar, ExactlyTheDashes) {
    for (WCHAR c : {u'-', u'\x30FC', u'\x2010', u'\x2013', u'\x2015', u'\x2212', u'\xFF70'})
        EXPECT_EQ(IsDashChar(c), 1) << static_cast<int>(c);
    for (WCHAR c : {u'_', u'\x2016', u'\x200F', u'\x2211', u'\xFF0D', u'\x30FB', u'~', u'\0'})
        EXPECT_EQ(IsDashChar(c), 0) << static_cast<int>(c);
}

TEST(FindNoCase, FindsWithoutCaseAndNeverInsideAPair) {
    const char16_t* text = u"Hello World";
    EXPECT_EQ(FindNoCase(text, u"WORLD"), text + 6);
    EXPECT_EQ(FindNoCase(text, u"hello world!"), nullptr);
    EXPECT_EQ(FindNoCase(text, u""), nullptr);
    EXPECT_EQ(FindNoCase(text, nullptr), nullptr);
    const char16_t* abc = u"abcABC";
    EXPECT_EQ(FindNoCase(abc, u"Ca"), abc + 2);
    EXPECT_EQ(FindNoCase(abc, u"bc"), abc + 1);   // the first occurrence
    // U+1F600 followed by U+DE00 alone: searching for the lone low surrogate
    // must skip the pair and find the lone one.
    std::u16string pair = u"\xD83D\xDE00" u"a\xDE00";
    std::u16string low = u"\xDE00";
    EXPECT_EQ(FindNoCase(pair.c_str(), low.c_str()), pair.c_str() + 3);
}

TEST(FindText, WholeCaseAndEmptyPattern) {
    const char16_t* text = u"Tokyo";
    const char16_t* empty = u"";
    EXPECT_EQ(FindText(text, u"", FALSE, FALSE), nullptr);
    EXPECT_EQ(FindText(empty, u"", TRUE, TRUE), empty);
    EXPECT_EQ(FindText(text, u"KYO", FALSE, FALSE), text + 2);
    EXPECT_EQ(FindText(text, u"KYO", FALSE, TRUE), nullptr);
    EXPECT_EQ(FindText(text, u"kyo", FALSE, TRUE), text + 2);
    EXPECT_EQ(FindText(text, u"tokyo", TRUE, FALSE), text);
    EXPECT_EQ(FindText(text, u"tokyo", TRUE, TRUE), nullptr);
    EXPECT_EQ(FindText(text, u"Tok", TRUE, TRUE), nullptr);
    EXPECT_EQ(FindText(text, u"Tokyo", TRUE, TRUE), text);
}

}  // namespace
