/*
 * Exercises CString through its public interface with Google Test, mostly from tables whose rows
 * carry a text that names the case when it fails. Each test builds its own strings, runs one group
 * of operations and compares the result after turning it to UTF-8. The process code page is set in
 * the environment while the statics are initialized, ahead of the tests, because the narrow
 * literals below are Shift_JIS bytes. Where a test keeps editing one string, every step depends on
 * the one before it, so those lines can't be reordered.
 */
#include "platform/cstring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/afxexcept.h"
#include "platform/utf16.h"

namespace {

// Narrow text in these tests is Shift_JIS: the ANSI code page is 932.
const bool kAnsiIs932 = (setenv("ZELSV_ACP", "932", 1), true);

// UTF-8 lets results be compared with plain literals and printed readably on failure. The checks
// therefore lean on ToUtf8, which the last test covers by a round trip.
std::string U8(const CString& s) { return s.ToUtf8(); }

TEST(CString, Construction) {
    // The casts pick the two pointer constructors; a bare nullptr would take the nullptr_t one and
    // leave their null handling untested.
    EXPECT_TRUE(CString(static_cast<LPCWSTR>(nullptr)).IsEmpty());
    EXPECT_TRUE(CString(static_cast<LPCSTR>(nullptr)).IsEmpty());
    EXPECT_EQ(U8(CString(u"abc")), "abc");
    EXPECT_EQ(U8(CString(u"abcdef", 3)), "abc");
    EXPECT_EQ(U8(CString(u'z', 3)), "zzz");
    EXPECT_EQ(U8(CString(u'z', 0)), "");
    EXPECT_EQ(U8(CString("\x93\xfa\x96\x7b")), "日本");              // Shift_JIS
    // The count is in bytes, not characters: two bytes make one double-byte character.
    EXPECT_EQ(U8(CString("\x93\xfa\x96\x7b", 2)), "日");
    EXPECT_EQ(U8(CString::FromUtf8("Größe 日本")), "Größe 日本");
    // Embedded zero units are kept by the counted forms.
    EXPECT_EQ(CString(u"a\0b", 3).GetLength(), 3);
    // A negative length throws here, whereas Mid, Left and Right clamp a negative count to zero.
    EXPECT_THROW(CString(u"abc", -1), CInvalidArgException);
}

TEST(CString, MidLeftRightClamp) {
    const CString s(u"abcdef");
    // A negative first is raised to 0 without shortening the count, so Mid(-3, 2) gives "ab" and
    // not an empty string. With a count of INT32_MAX the sum first + count doesn't fit an int, so
    // clamping must not depend on it.
    struct {
        const char* what;
        CString got;
        const char* want;
    } cases[] = {
        {"Mid middle", s.Mid(2, 3), "cde"},
        {"Mid count past end", s.Mid(4, 10), "ef"},
        {"Mid negative first", s.Mid(-3, 2), "ab"},
        {"Mid negative count", s.Mid(1, -1), ""},
        {"Mid first at end", s.Mid(6, 1), ""},
        {"Mid first past end", s.Mid(9, 1), ""},
        {"Mid rest", s.Mid(3), "def"},
        {"Mid rest negative", s.Mid(-2), "abcdef"},
        {"Mid huge count", s.Mid(1, INT32_MAX), "bcdef"},
        {"Left", s.Left(2), "ab"},
        {"Left too many", s.Left(99), "abcdef"},
        {"Left negative", s.Left(-1), ""},
        {"Right", s.Right(2), "ef"},
        {"Right too many", s.Right(99), "abcdef"},
        {"Right negative", s.Right(-5), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(U8(c.got), c.want) << c.what;
}

TEST(CString, FindResults) {
    // Indexes for the table: a is 0, b is 2, c is 4, the dots are 1, 3, 5 and 6, d is 7, and the
    // length is 8. FindOneOf(u"dc") gives 4 because the earliest position in the text wins, not
    // the first unit of the set.
    const CString s(u"a.b.c..d");
    struct {
        const char* what;
        int got;
        int want;
    } cases[] = {
        {"char", s.Find(u'.'), 1},
        {"char from start", s.Find(u'.', 2), 3},
        {"char from a match", s.Find(u'.', 3), 3},
        {"char missing", s.Find(u'x'), -1},
        {"char start past end", s.Find(u'a', 8), -1},
        {"char negative start", s.Find(u'a', -1), -1},
        {"string", s.Find(u".."), 5},
        {"string from start", s.Find(u"c.", 4), 4},
        {"string missing after start", s.Find(u"a.", 1), -1},
        {"empty string finds the start", s.Find(u"", 3), 3},
        {"string start past end", s.Find(u"d", 9), -1},
        {"ReverseFind", s.ReverseFind(u'.'), 6},
        {"ReverseFind missing", s.ReverseFind(u'x'), -1},
        {"FindOneOf", s.FindOneOf(u"dc"), 4},
        {"FindOneOf none", s.FindOneOf(u"xyz"), -1},
        {"FindOneOf empty set", s.FindOneOf(u""), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Drives Tokenize the way callers do: start at 0, pass the same position back each time and stop
// when it becomes -1.
std::vector<std::string> Tokens(const CString& s, LPCWSTR delims) {
    std::vector<std::string> out;
    int pos = 0;
    // The cap turns a Tokenize that never reports the end into a failed test instead of a hang.
    for (int guard = 0; guard < 100; ++guard) {
        CString tok = s.Tokenize(delims, pos);
        // The end is tested before the token is stored. A last token that runs to the end of the
        // text must therefore leave pos other than -1; only the following call may set it, or
        // "one" would be lost.
        if (pos == -1) {
            EXPECT_TRUE(tok.IsEmpty());
            return out;
        }
        out.push_back(U8(tok));
    }
    ADD_FAILURE() << "Tokenize never ended";
    return out;
}

TEST(CString, Tokenize) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Tokens(u"a,b,c", u","), (V{"a", "b", "c"}));
    // Runs of delimiters give no empty tokens, and the blank stays in " b" because it isn't in the
    // set.
    EXPECT_EQ(Tokens(u",,a,, b;c,,", u",;"), (V{"a", " b", "c"}));
    EXPECT_EQ(Tokens(u",,,", u","), V{});
    EXPECT_EQ(Tokens(u"", u","), V{});
    EXPECT_EQ(Tokens(u"one", u","), V{"one"});
    // Without delimiters the rest is one token, and the next call ends.
    EXPECT_EQ(Tokens(u"x y", u""), V{"x y"});

    // Starting on the blank at 2, the call skips it, takes "cd" at 3 and 4, and leaves pos at 6,
    // just past the blank that ended the token.
    int pos = 2;
    CString s(u"ab cd ef");
    EXPECT_EQ(U8(s.Tokenize(u" ", pos)), "cd");
    EXPECT_EQ(pos, 6);
    pos = -1;
    // The -1 that marks the end is not a valid start, so a loop has to stop on it.
    EXPECT_THROW(s.Tokenize(u" ", pos), CInvalidArgException);
}

TEST(CString, ReplaceRemoveCounts) {
    struct {
        const char16_t* text;
        const char16_t* from;
        const char16_t* to;
        int count;
        const char* result;
    } cases[] = {
        {u"aaaa", u"aa", u"b", 2, "bb"},          // matches do not overlap
        {u"aaa", u"aa", u"b", 1, "ba"},
        {u"abcabc", u"bc", u"", 2, "aa"},
        {u"abc", u"x", u"y", 0, "abc"},
        {u"abc", u"", u"y", 0, "abc"},            // empty pattern replaces nothing
        {u"a.b", u".", u"...", 1, "a...b"},       // replacement is not rescanned
        {u"日本日本", u"本", u"本語", 2, "日本語日本語"},
    };
    // Each row gets a fresh string, since Replace edits in place; both the count and the text are
    // checked.
    for (const auto& c : cases) {
        CString s(c.text);
        EXPECT_EQ(s.Replace(c.from, c.to), c.count) << Utf16ToUtf8(c.text);
        EXPECT_EQ(U8(s), c.result) << Utf16ToUtf8(c.text);
    }

    CString s(u"a-b-c");
    EXPECT_EQ(s.Replace(u'-', u'+'), 2);
    EXPECT_EQ(U8(s), "a+b+c");
    EXPECT_EQ(s.Replace(u'q', u'r'), 0);
    EXPECT_EQ(s.Remove(u'+'), 2);
    EXPECT_EQ(U8(s), "abc");

    // The pattern may come from the string itself.
    CString self(u"xyxy");
    EXPECT_EQ(self.Replace(self.Mid(0, 2), u"z"), 2);
    EXPECT_EQ(U8(self), "zz");
}

TEST(CString, Trim) {
    // Trim returns a reference to the temporary it is called on; got copies the string before that
    // temporary is destroyed.
    struct {
        const char* what;
        CString got;
        const char* want;
    } cases[] = {
        {"whitespace both", CString(u" \t\r\n ab c \n").Trim(), "ab c"},
        {"ideographic space", CString(u"\u3000ab\u3000").Trim(), "ab"},
        {"left only", CString(u"  ab  ").TrimLeft(), "ab  "},
        {"right only", CString(u"  ab  ").TrimRight(), "  ab"},
        {"char", CString(u"xxabxx").Trim(u'x'), "ab"},
        {"char keeps others", CString(u"xyabyx").Trim(u'x'), "yaby"},
        {"set", CString(u"-=-ab=-").Trim(u"=-"), "ab"},
        {"set left", CString(u"-=ab=-").TrimLeft(u"-="), "ab=-"},
        {"set right", CString(u"-=ab=-").TrimRight(u"-="), "-=ab"},
        {"set trims all", CString(u"==").Trim(u"="), ""},
        {"empty set trims nothing", CString(u" a ").Trim(u""), " a "},
    };
    for (const auto& c : cases) EXPECT_EQ(U8(c.got), c.want) << c.what;
}

TEST(CString, GetBufferAndRelease) {
    CString s(u"hello");
    WCHAR* p = s.GetBuffer(20);
    ASSERT_NE(p, nullptr);
    const char16_t text[] = u"abc\0def";
    // The array has eight units, counting the zero in the middle and the one the literal adds, so
    // the first zero is at index 3.
    std::copy(std::begin(text), std::end(text), p);
    p[19] = u'!';  // the whole asked size is writable
    s.ReleaseBuffer();
    EXPECT_EQ(U8(s), "abc");  // up to the first zero unit

    p = s.GetBuffer(10);
    p[0] = u'x';
    p[1] = u'y';
    // The explicit length matters: the text was "abc", so a search for the first zero could also
    // take in the old c.
    s.ReleaseBuffer(2);
    EXPECT_EQ(U8(s), "xy");

    // A buffer smaller than the text keeps the text.
    CString t(u"abcdef");
    p = t.GetBuffer(2);
    p[1] = u'B';
    t.ReleaseBuffer();
    EXPECT_EQ(U8(t), "aBcdef");

    // GetBufferSetLength fixes the length until released.
    CString u;
    p = u.GetBufferSetLength(3);
    p[0] = u'1';
    p[1] = u'2';
    p[2] = u'3';
    // The unit after the requested length must already be the terminator, before any release.
    EXPECT_EQ(p[3], 0);
    u.ReleaseBufferSetLength(3);
    EXPECT_EQ(U8(u), "123");

    EXPECT_THROW(u.GetBuffer(-1), CInvalidArgException);
}

TEST(CString, Comparison) {
    struct {
        const char16_t* a;
        const char16_t* b;
        int compare;
        int noCase;
    } cases[] = {
        {u"abc", u"abc", 0, 0},
        {u"abc", u"ABC", 1, 0},
        {u"B", u"a", -1, 1},          // ordinal: 'B' < 'a', but B > A ignoring case
        {u"ab", u"abc", -1, -1},
        {u"", u"a", -1, -1},
        {u"Ä", u"ä", -1, 0},
        {u"ＡＢ", u"ａｂ", -1, 0},    // full-width letters
        // Case is folded to upper, not lower: '_' (0x5F) lies between the two.
        {u"a_", u"AB", 1, 1},
        {u"[", u"a", -1, 1},
    };
    // The results are compared with exactly -1, 0 and 1, not just by sign. Row "a_" against "AB"
    // shows the folding: in upper case '_' (0x5F) is above 'B' (0x42) and gives 1, while in lower
    // case it would be below 'b' (0x62) and give -1.
    for (const auto& c : cases) {
        CString a(c.a);
        EXPECT_EQ(a.Compare(c.b), c.compare) << Utf16ToUtf8(c.a) << " vs " << Utf16ToUtf8(c.b);
        EXPECT_EQ(a.CompareNoCase(c.b), c.noCase) << Utf16ToUtf8(c.a) << " vs " << Utf16ToUtf8(c.b);
    }
    CString x(u"x");
    EXPECT_TRUE(x == u"x");
    EXPECT_TRUE(u"x" == x);
    EXPECT_TRUE(x != CString(u"X"));
    EXPECT_TRUE(CString(u"B") < CString(u"a"));
    // A null pointer compares as an empty string, so it equals an empty CString and sorts before
    // "a".
    EXPECT_TRUE(CString() == static_cast<LPCWSTR>(nullptr));
    EXPECT_EQ(CString(u"a").Compare(nullptr), 1);

    // The set orders by operator<, which is ordinal: B (0x42), a (0x61), b (0x62). The second "b"
    // is dropped as a duplicate.
    std::set<CString> ordered{CString(u"b"), CString(u"B"), CString(u"a"), CString(u"b")};
    std::vector<std::string> seen;
    for (const auto& s : ordered) seen.push_back(U8(s));
    EXPECT_EQ(seen, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(CString, EditingInPlace) {
    CString s(u"abc");
    // Insert and Delete return the new length. The text goes "aXbc", "aXbcYZ", "<aXbcYZ".
    EXPECT_EQ(s.Insert(1, u'X'), 4);
    EXPECT_EQ(s.Insert(99, u"YZ"), 6);    // past the end appends
    EXPECT_EQ(s.Insert(-5, u"<"), 7);     // before the start prepends
    EXPECT_EQ(U8(s), "<aXbcYZ");
    EXPECT_EQ(s.Delete(1, 2), 5);
    EXPECT_EQ(U8(s), "<bcYZ");
    EXPECT_EQ(s.Delete(3, 99), 3);
    EXPECT_EQ(s.Delete(7, 1), 3);         // nothing past the end
    EXPECT_EQ(s.Delete(0, -1), 3);
    EXPECT_EQ(U8(s), "<bc");

    CString m(u"Straße Ä ｂ");
    // The sharp s stays as it is instead of growing to two letters. Each call works on a copy of m
    // because the Make methods change their own string.
    EXPECT_EQ(U8(CString(m).MakeUpper()), "STRAßE Ä Ｂ");
    EXPECT_EQ(U8(CString(m).MakeLower()), "straße ä ｂ");
    EXPECT_EQ(U8(CString(u"abc").MakeReverse()), "cba");

    EXPECT_EQ(U8(CString(u"123abc").SpanIncluding(u"0123456789")), "123");
    // Only a run at the very start counts, so digits further on give an empty result.
    EXPECT_EQ(U8(CString(u"abc123").SpanIncluding(u"0123456789")), "");
    EXPECT_EQ(U8(CString(u"key=value").SpanExcluding(u"=:")), "key");
    EXPECT_EQ(U8(CString(u"novalue").SpanExcluding(u"=")), "novalue");
}

TEST(CString, CharacterAccess) {
    CString s(u"ab");
    EXPECT_EQ(s[1], u'b');
    EXPECT_EQ(s.GetAt(2), 0);   // the terminator may be read
    s.SetAt(0, u'z');
    EXPECT_EQ(U8(s), "zb");
    EXPECT_THROW(s.GetAt(3), CInvalidArgException);
    EXPECT_THROW(s.GetAt(-1), CInvalidArgException);
    // Index 2 is the terminator: GetAt may read it, but SetAt must refuse it so that the string
    // stays terminated.
    EXPECT_THROW(s.SetAt(2, u'x'), CInvalidArgException);
    EXPECT_THROW(s[5], CInvalidArgException);
}

TEST(CString, ConcatenationAndAssignment) {
    CString a(u"ab");
    EXPECT_EQ(U8(a + u"cd"), "abcd");
    EXPECT_EQ(U8(u"<" + a), "<ab");
    EXPECT_EQ(U8(a + u'!'), "ab!");
    EXPECT_EQ(U8(u'!' + a), "!ab");
    EXPECT_EQ(U8(a + a), "abab");
    // The operand is the string being grown, so its text must survive the growth.
    a += a;
    a += u"x";
    a += u'y';
    a += "\x93\xfa";  // narrow text in the ANSI code page
    EXPECT_EQ(U8(a), "ababxy日");

    CString b;
    b = a.GetString() + 2;  // assigning a pointer into itself
    EXPECT_EQ(U8(b), "abxy日");
    // Here the source pointer lies inside b's own buffer, so the assignment has to cope with
    // overlapping text.
    b = b.GetString() + 1;
    EXPECT_EQ(U8(b), "bxy日");
    // There is no assignment from std::u16string; the implicit constructor makes a CString that is
    // then moved in.
    b = std::u16string(u"s");
    EXPECT_EQ(U8(b), "s");
    b = "\x96\x7b";
    EXPECT_EQ(U8(b), "本");
}

TEST(CString, Format) {
    CString name(u"日本");
    std::u16string other(u"語");
    CString s;
    // name and other reach the variadic core as pointers because FormatArg unwraps them; %S takes
    // the narrow string.
    s.Format(u"%s/%s/%d/%S", name, other, 42, "x");
    EXPECT_EQ(U8(s), "日本/語/42/x");
    s.AppendFormat(u"[%-4s]", u"ab");
    EXPECT_EQ(U8(s), "日本/語/42/x[ab  ]");

    // Formatting a string into itself reads the old text.
    s.Format(u"(%s)", s);
    EXPECT_EQ(U8(s), "(日本/語/42/x[ab  ])");

    // Caller text with a percent sign is data, never a format.
    CString text(u"100%s");
    CString out;
    out.Format(u"%s", text);
    EXPECT_EQ(U8(out), "100%s");
}

TEST(CString, Utf8AtTheEdges) {
    const std::string utf8 = "path/ファイル \xF0\x9F\x98\x80.txt";
    CString s = CString::FromUtf8(utf8);
    // Five units for "path/", four kana, one blank, two for the emoji and four for ".txt" make 16.
    EXPECT_EQ(s.GetLength(), 16);  // the emoji takes two units
    EXPECT_EQ(s.ToUtf8(), utf8);
}

}  // namespace
