/*
 * Checks text conversions, encoding tests, URL escaping and whole-file text reading and writing
 * against tables of exact expected values. Many tests walk a local table and run a plain function
 * and its Ex twin on the same row, so that both must agree. Tests in the TextEncoding fixture
 * depend on process-wide code pages, which it sets before the body and puts back afterwards;
 * inside them page 0 converts as Shift_JIS and page 1 as 437. Later tests move from buffers to
 * memory files and then to real files in a temporary directory.
 */
#include "util/file/textfiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/pathmap.h"
#include "tests/support/tempdir.h"
#include "util/file/hxfile.h"
#include "util/file/hxmemfile.h"
#include "util/file/textfiles_detail.h"

namespace {

// The ANSI code page Shift_JIS and the OEM code page 437, so that each code
// page number converts differently.
class TextEncoding : public ::testing::Test {
protected:
    // The old pages are read before they are replaced, because TearDown puts back whatever the two
    // fields hold. A failed ASSERT_TRUE here makes gtest skip the test body, but TearDown still
    // runs.
    void SetUp() override {
        acp_ = GetACP();
        oemcp_ = GetOEMCP();
        ASSERT_TRUE(SetProcessCodePages(932, 437));
    }
    // The code pages belong to the process, so without this later tests in the same program would
    // convert with 932 and 437.
    void TearDown() override { SetProcessCodePages(acp_, oemcp_); }

private:
    // The pages in force before the test, written by SetUp and read back by TearDown.
    UINT acp_ = 0, oemcp_ = 0;
};

// Takes ints so that values such as 0xE3 can stand in braces without a narrowing error. A zero
// byte would be kept, since the string grows by count and does not stop at a terminator.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// ---- buffer conversions --------------------------------------------------------

TEST_F(TextEncoding, NarrowToWideBufferFitsOrLeavesEmpty) {
    // A length of -1 means text up to its terminator, and size counts destination units with the
    // terminator included. The result leaves the terminator out: "abc" returns 3 but needs a size
    // of 4.
    struct Case {
        std::string text;
        int length;
        int size;
        int cp;
        int result;
        std::u16string stored;
    } cases[] = {
        {"\xC3\xA9", -1, 2, 65001, 1, u"\u00E9"},   // fits with its terminator
        {"\xC3\xA9", 0, 1, 65001, 0, u""},          // room for the terminator only
        {"abc", -1, 3, 65001, 0, u""},              // one character short: nothing
        {"abc", -1, 4, 65001, 3, u"abc"},
        {"abc", 2, 8, 65001, 2, u"ab"},             // a length counts bytes
        {"\x82\xA0", -1, 4, 0, 1, u"\u3042"},       // ANSI is Shift_JIS here
        {"\x82", -1, 4, 1, 1, u"\u00E9"},           // OEM is 437 here
        {"", -1, 4, 65001, 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " size " + std::to_string(c.size));
        // The buffer is two units longer than the size passed on and filled with '#', so
        // dest[size] is a guard that any write past the end would change.
        std::vector<WCHAR> dest(static_cast<size_t>(c.size) + 2, u'#');
        EXPECT_EQ(MultiByteToWideBuffer(c.text.c_str(), c.length, dest.data(), c.size, c.cp), c.result);
        EXPECT_EQ(std::u16string(dest.data()), c.stored);
        EXPECT_EQ(dest[static_cast<size_t>(c.size)], u'#');  // nothing written past the size
    }
    WCHAR untouched[4] = {u'x', u'y', 0, 0};
    // A null source differs from text that does not fit: it returns 0 and leaves the destination
    // alone, so the 'x' must survive instead of becoming an empty string.
    EXPECT_EQ(MultiByteToWideBuffer(nullptr, -1, untouched, 4, 65001), 0);
    EXPECT_EQ(untouched[0], u'x');
    // The Oem form takes no page number and must agree with page 1, where 0x82 is U+00E9.
    EXPECT_EQ(OemToWideBuffer("\x82", -1, untouched, 4), 1);
    EXPECT_EQ(untouched[0], u'\u00E9');
}

TEST_F(TextEncoding, WideToNarrowBufferFitsOrLeavesEmpty) {
    struct Case {
        std::u16string text;
        int length;
        int size;
        int cp;
        int result;
        std::string stored;
    } cases[] = {
        {u"\u00E9a", -1, 4, 65001, 3, "\xC3\xA9" "a"},
        {u"\u00E9a", -1, 3, 65001, 0, ""},          // three bytes need four
        {u"\u00E9a", 1, 3, 65001, 2, "\xC3\xA9"},   // a length counts characters
        {u"\u00E9", -1, 2, 1, 1, "\x82"},
        {u"\u3042", -1, 3, 0, 2, "\x82\xA0"},
        {u"abc", -1, 1, 65001, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        // The size counts bytes here, so the guard stands at the byte just after the room the
        // function was told about.
        std::vector<char> dest(static_cast<size_t>(c.size) + 2, '#');
        EXPECT_EQ(WideToMultiByteBuffer(c.text.c_str(), c.length, dest.data(), c.size, c.cp), c.result);
        EXPECT_EQ(std::string(dest.data()), c.stored);
        EXPECT_EQ(dest[static_cast<size_t>(c.size)], '#');
    }
    // Left uninitialised, so the string comparison below holds only if a terminator was stored
    // right after the 0x82.
    char oem[4];
    EXPECT_EQ(WideToOemBuffer(u"\u00E9", -1, oem, 4), 1);
    EXPECT_EQ(std::string(oem), "\x82");
    EXPECT_EQ(WideToMultiByteBuffer(nullptr, -1, oem, 4, 65001), 0);
}

// ---- string conversions, both sets ---------------------------------------------------

TEST_F(TextEncoding, WideToNarrowStrings) {
    // The text is a raw pointer, not a std::u16string as in the buffer tests, because one row
    // passes null. Null, empty text and a page that does not exist all give an empty string.
    struct Case {
        const char16_t* text;
        int cp;
        std::string bytes;
    } cases[] = {
        {u"\u00E9a", 65001, "\xC3\xA9" "a"},
        {u"", 65001, ""},
        {nullptr, 65001, ""},
        {u"\u00E9", 1, "\x82"},
        {u"\u3042\u3044", 0, "\x82\xA0\x82\xA2"},
        {u"\U0001F600", 65001, "\xF0\x9F\x98\x80"},
        {u"x", 12345, ""},  // a code page that does not exist
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(WideToMultiByteString(c.text, c.cp), c.bytes);
        EXPECT_EQ(WideToMultiByteStringEx(c.text, c.cp), c.bytes);
        // The Oem forms have no page argument, so only rows for page 1 can be compared with them.
        if (c.cp == 1) {
            EXPECT_EQ(WideToOemString(c.text), c.bytes);
            EXPECT_EQ(WideToOemStringEx(c.text), c.bytes);
        }
    }
}

TEST_F(TextEncoding, NarrowToWideStringsAndTheGuess) {
    // The literal is split before abc because a hex escape swallows every hex digit after it, and
    // a, b and c are hex digits.
    const std::string hiraganaUtf8 = "\xE3\x81\x82\xE3\x81\x84" "abc";
    // Page -1 lets the function pick a page from the bytes, and these rows pin its choice. The
    // three-byte sequences are read as UTF-8, while the Shift_JIS row and the two-byte row go
    // through page 437, where C3 A9 becomes the two characters U+251C U+2310.
    struct Case {
        std::string bytes;
        int cp;
        std::u16string text;
    } cases[] = {
        {"\xC3\xA9", 65001, u"\u00E9"},
        {"\x82\xA0", 0, u"\u3042"},
        {"\x82", 1, u"\u00E9"},
        {"", 65001, u""},
        {hiraganaUtf8, -1, u"\u3042\u3044abc"},        // three-byte sequences: UTF-8
        {"\x82\xA0\x82\xA2", -1, u"\u00E9\u00E1\u00E9\u00F3"},  // Shift_JIS bytes: the OEM page (437)
        {"plain ascii text", -1, u"plain ascii text"},
        {"\xC3\xA9t\xC3\xA9 ok", -1, u"\u251C\u2310t\u251C\u2310 ok"},  // two-byte UTF-8 first: 0, the OEM page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(MultiByteToWideString(c.bytes.c_str(), c.cp), c.text);
        EXPECT_EQ(MultiByteToWideStringEx(c.bytes.c_str(), c.cp), c.text);
    }
    EXPECT_EQ(MultiByteToWideString(nullptr, 65001), u"");
    EXPECT_EQ(OemToWideString("\x82"), u"\u00E9");
    EXPECT_EQ(OemToWideStringEx("\x82"), u"\u00E9");
}

// ---- tests on narrow text -----------------------------------------------------------

TEST_F(TextEncoding, Utf8TestsDecideAtTheFirstTellingByte) {
    // The two answers are independent, not opposites: the Shift_JIS bytes 83 41 give FALSE for
    // both, and the last row gives TRUE for both.
    struct Case {
        std::string bytes;
        BOOL isUtf8;
        BOOL hasError;
    } cases[] = {
        {Bytes({0xE3, 0x81, 0x82, 0x20}), TRUE, FALSE},
        {Bytes({0x83, 0x41, 0x20, 0x20}), FALSE, FALSE},  // Shift_JIS: a lead byte below 0xC2
        {Bytes({0xE3, 0x81}), FALSE, FALSE},              // too short to decide, and complete as far as it goes
        {Bytes({0xF0, 0x20, 0x20}), TRUE, FALSE},         // a four-byte lead decides alone
        {Bytes({0x41, 0x42, 0x43, 0x44}), FALSE, FALSE},
        {Bytes({0x41, 0x81, 0x20}), FALSE, TRUE},         // a continuation byte after ASCII
        {Bytes({0x20, 0x20, 0xC3}), FALSE, TRUE},         // a lead byte in the last position
        {Bytes({0xC3, 0x41, 0x20, 0x20}), FALSE, TRUE},   // a two-byte lead without its continuation
        // Shift_JIS double-byte characters whose lead is above 0xC1: the trail
        // byte is stepped over and the E3 81 82 after them decides.
        {Bytes({0xE0, 0x41, 0xE3, 0x81, 0x82}), TRUE, TRUE},
    };
    for (const Case& c : cases) {
        // PrintToString escapes the bytes, which are not valid text to print as they are.
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const int n = static_cast<int>(c.bytes.size());
        EXPECT_EQ(IsUtf8Text(c.bytes.data(), n), c.isUtf8);
        EXPECT_EQ(HasUtf8Error(c.bytes.data(), n), c.hasError);
        EXPECT_EQ(IsUtf8TextEx(c.bytes.data(), c.bytes.size()), c.isUtf8);
        EXPECT_EQ(HasUtf8ErrorEx(c.bytes.data(), c.bytes.size()), c.hasError);
    }
    // The length bounds the scan: the bytes after it are never looked at.
    const std::string cut = Bytes({0x20, 0xC3, 0xA9, 0x20});
    // With a length of 2 the scan ends on C3, a lead byte in the last position, which is an error.
    // With 4 it sees C3 A9 as a whole sequence followed by a space.
    EXPECT_TRUE(HasUtf8Error(cut.data(), 2));
    EXPECT_FALSE(HasUtf8Error(cut.data(), 4));
    EXPECT_FALSE(IsUtf8Text(nullptr, -1));
    EXPECT_FALSE(HasUtf8Error("", -1));
    // A negative length (an Ex length of 0) means the text up to its terminator.
    EXPECT_TRUE(IsUtf8Text("\xE3\x81\x82 ", -1));
    EXPECT_TRUE(IsUtf8TextEx("\xE3\x81\x82 ", 0));
    // The plain form takes a length of 0 literally, so there is no byte to decide on; the Ex form
    // above reads the same 0 as the whole text.
    EXPECT_FALSE(IsUtf8Text("\xE3\x81\x82 ", 0));
}

TEST_F(TextEncoding, GuessTextEncoding) {
    // Guess 0 is code-page text and 2 is UTF-8. Guess 1 is UTF-16 with the low byte first, where
    // the zeros of plain letters come second in each pair, and -1 is the reverse order. These rows
    // give std::string an explicit length, as their zero bytes would otherwise end the text.
    struct Case {
        std::string bytes;
        int guess;
    } cases[] = {
        {"abcdefg", 0},
        {std::string("a\0b\0c\0d\0", 8), 1},
        {std::string("\0a\0b\0c\0d", 8), -1},
        {"\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86   ", 2},
        {"\xC3\xA9      ", 0},   // the continuation byte is met first: not UTF-8
        {"\xC3\xA9     ", 0},    // and too short anyway
        {"\xF0\x9F\x98\x80   ", 2},
        {"\x82\xA0\x82\xA2   ", 0},
        {"abcdef", 0},           // six bytes or fewer decide nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(GuessTextEncoding(c.bytes.data(), static_cast<int>(c.bytes.size())), c.guess);
        EXPECT_EQ(GuessTextEncodingEx(c.bytes.data(), c.bytes.size()), c.guess);
    }
    // A negative length measures the text first: two three-byte characters and three spaces make 9
    // bytes, which is above the limit of six.
    EXPECT_EQ(GuessTextEncoding("\xE3\x81\x82\xE3\x81\x84   ", -1), 2);
    EXPECT_EQ(GuessTextEncodingEx("\xE3\x81\x82\xE3\x81\x84   ", 0), 0);  // no whole-text default
    EXPECT_EQ(GuessTextEncoding(nullptr, 10), 0);
}

// ---- characters ------------------------------------------------------------------------

TEST(TextCharacters, SurrogateUnits) {
    // The rows stand on both sides of each boundary: high surrogates run from D800 to DBFF and low
    // ones from DC00 to DFFF, with an ordinary unit just outside either end.
    struct Case {
        WCHAR unit;
        BOOL high, low;
    } cases[] = {{0xD7FF, FALSE, FALSE}, {0xD800, TRUE, FALSE}, {0xDBFF, TRUE, FALSE},
                 {0xDC00, FALSE, TRUE},  {0xDFFF, FALSE, TRUE}, {0xE000, FALSE, FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.unit));
        EXPECT_EQ(IsHighSurrogate(c.unit), c.high);
        EXPECT_EQ(IsLowSurrogate(c.unit), c.low);
        EXPECT_EQ(IsSurrogate(c.unit), c.high || c.low);
        EXPECT_EQ(IsHighSurrogateEx(c.unit), c.high);
        EXPECT_EQ(IsLowSurrogateEx(c.unit), c.low);
        EXPECT_EQ(IsSurrogateEx(c.unit), c.high || c.low);
    }
}

TEST(TextCharacters, CountAndMidKeepPairsTogether) {
    // Four UTF-16 units but three characters, since D83D DE00 is one pair. The literal is split
    // because the b would otherwise be read as a further digit of the escape.
    const char16_t pair[] = u"a\xD83D\xDE00" "b";
    EXPECT_EQ(CountCharacters(pair), 3);
    EXPECT_EQ(CountCharactersEx(pair), 3u);
    EXPECT_EQ(CountCharacters(u"ab\xD83D"), 3);  // a lone surrogate before the end
    EXPECT_EQ(CountCharacters(nullptr), 0);

    // Both first and count are in characters, not units. Starting at 2 steps over the pair as a
    // whole and gives "b", which is the unit with index 3.
    struct Case {
        int first, count;
        std::u16string mid;
    } cases[] = {
        {1, 1, u"\xD83D\xDE00"},
        {0, 2, u"a\xD83D\xDE00"},
        {2, 5, u"b"},
        {3, 1, u""},     // past the end
        {-4, 1, u"a"},   // a negative start counts as 0
        {0, 0, u"a"},    // one character at least
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.count));
        EXPECT_EQ(MidCharacters(pair, c.first, c.count), c.mid);
        EXPECT_EQ(MidCharactersEx(pair, c.first, static_cast<SIZE_T>(c.count)), c.mid);
    }
    // The same -1 has opposite effects in the two forms. As a signed count it is below the minimum
    // and is raised to one character; as a SIZE_T it is the largest count and takes the text to
    // its end.
    EXPECT_EQ(MidCharacters(pair, 0, -1), u"a");                          // signed count
    EXPECT_EQ(MidCharactersEx(pair, 0, static_cast<SIZE_T>(-1)), pair);  // unsigned count
    EXPECT_EQ(MidCharacters(nullptr, 0, 3), u"");
}

// ---- chunked conversions --------------------------------------------------------------

TEST_F(TextEncoding, ChunkedConversionsSizeAndFill) {
    // The text mixes sequence lengths so that bytes and units cannot be confused: 2 + 1 + 2 + 1 +
    // 4 + 1 makes 11 bytes from 7 UTF-16 units.
    const std::u16string wide = u"\u00E9t\u00E9 \U0001F600!";
    const std::string utf8 = WideToMultiByteString(wide.c_str(), 65001);
    ASSERT_EQ(utf8.size(), 11u);

    // A length of 0 stands for the whole text here, and a null destination asks for the size. That
    // size leaves the terminator out, which is why the buffer below is one byte longer.
    EXPECT_EQ(WideToMultiByteChunked(wide.c_str(), 0, nullptr, 0, 65001), utf8.size());
    std::vector<char> narrow(utf8.size() + 1, '#');
    EXPECT_EQ(WideToMultiByteChunked(wide.c_str(), 0, narrow.data(), narrow.size(), 65001), utf8.size());
    EXPECT_EQ(std::string(narrow.data()), utf8);
    // One byte short: the only piece does not fit and nothing is converted.
    std::vector<char> shortNarrow(utf8.size(), '#');
    EXPECT_EQ(WideToMultiByteChunked(wide.c_str(), 0, shortNarrow.data(), shortNarrow.size(), 65001), 0u);
    // The failed call still terminates the buffer, so a caller finds an empty string and not the
    // '#' filler.
    EXPECT_EQ(shortNarrow[0], 0);
    // A length takes part of the text; a size of 0 asks for the size only.
    EXPECT_EQ(WideToMultiByteChunked(wide.c_str(), 2, narrow.data(), 0, 65001), 3u);

    // The way back counts UTF-16 units, so the surrogate pair adds two to the size.
    EXPECT_EQ(MultiByteToWideChunked(utf8.c_str(), 0, nullptr, 0, 65001), wide.size());
    std::vector<WCHAR> back(wide.size() + 1, u'#');
    EXPECT_EQ(MultiByteToWideChunked(utf8.c_str(), 0, back.data(), back.size(), 65001), wide.size());
    EXPECT_EQ(std::u16string(back.data()), wide);
    EXPECT_EQ(OemToWideChunked("\x82", 0, back.data(), back.size()), 1u);
    EXPECT_EQ(back[0], u'\u00E9');
    // Room for exactly one OEM byte and its terminator.
    char oem[2];
    EXPECT_EQ(WideToOemChunked(u"\u00E9", 0, oem, 2), 1u);
    EXPECT_EQ(oem[0], '\x82');
}

TEST_F(TextEncoding, ChunkPiecesNeverCutACharacter) {
    using textfiles_detail::MultiByteToWideChunkedPieces;
    using textfiles_detail::WideToMultiByteChunkedPieces;
    // These entry points take the piece size as an argument, so a short text is enough to put a
    // boundary at each awkward place. With a piece of 3, the first cut would fall after a, b and
    // the high half of the first pair.
    const std::u16string wide = u"ab\U0001F600cd\U0001F601e";
    const std::string utf8 = WideToMultiByteString(wide.c_str(), 65001);
    // Every piece size splits the text somewhere else, among others between
    // the halves of a pair and inside a four-byte sequence.
    for (SIZE_T piece = 2; piece <= 8; ++piece) {
        SCOPED_TRACE(piece);
        std::vector<char> narrow(64, '#');
        SIZE_T n = WideToMultiByteChunkedPieces(wide.c_str(), 0, narrow.data(), narrow.size(), 65001, piece);
        EXPECT_EQ(std::string(narrow.data(), n), utf8);
        EXPECT_EQ(narrow[n], 0);
        // The size-only call has to cut in the same way as the filling call, otherwise a buffer
        // allocated from its answer could be too small.
        EXPECT_EQ(WideToMultiByteChunkedPieces(wide.c_str(), 0, nullptr, 0, 65001, piece), utf8.size());
    }
    // The smallest piece is 4 bytes here and 2 units above, because the longest UTF-8 sequence has
    // four bytes and a surrogate pair has two units; a smaller piece could not hold such a
    // character whole.
    for (SIZE_T piece = 4; piece <= 12; ++piece) {
        SCOPED_TRACE(piece);
        std::vector<WCHAR> back(64, u'#');
        SIZE_T n = MultiByteToWideChunkedPieces(utf8.c_str(), 0, back.data(), back.size(), 65001, piece);
        EXPECT_EQ(std::u16string(back.data(), n), wide);
        EXPECT_EQ(MultiByteToWideChunkedPieces(utf8.c_str(), 0, nullptr, 0, 65001, piece), wide.size());
    }
    // The destination fills up: the pieces that fit stay, with a terminator.
    std::vector<char> small(6, '#');
    // With pieces of two, "ab" and "cd" use four of the six bytes. "ef" would take the last two
    // and leave no room for the terminator, so the result stops at 4.
    SIZE_T n = WideToMultiByteChunkedPieces(u"abcdefgh", 0, small.data(), small.size(), 65001, 2);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(small.data()), "abcd");
}

// ---- URL escaping ------------------------------------------------------------------------

TEST_F(TextEncoding, UrlEscapeEveryByte) {
    // Letters are escaped too, so the output is always three characters for each converted byte,
    // and the code page decides which bytes those are: U+3042 is two bytes in Shift_JIS and would
    // be three in UTF-8.
    struct Case {
        const char16_t* text;
        int cp;
        std::string escaped;
    } cases[] = {
        {u"a b", 65001, "%61%20%62"},
        {u"\u00E9", 65001, "%C3%A9"},
        {u"\u3042", 0, "%82%A0"},
        {u"", 65001, ""},
        {nullptr, 65001, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(UrlEscape(c.text, c.cp), c.escaped);
        EXPECT_EQ(UrlEscapeEx(c.text, c.cp), c.escaped);
        // Escaped text is pure ASCII, so widening it one char at a time gives the expected UTF-16
        // form.
        std::u16string wide(c.escaped.begin(), c.escaped.end());
        EXPECT_EQ(UrlEscapeW(c.text, c.cp), wide);
        EXPECT_EQ(UrlEscapeWEx(c.text, c.cp), wide);
        const int bytes = static_cast<int>(c.escaped.size() / 3);
        // With a null destination the result is the size to allocate, terminator included: 3 * 3 +
        // 1 = 10 for "a b", and 1 for an empty or null text.
        EXPECT_EQ(UrlEscapeToBuffer(c.text, nullptr, 0, c.cp), 3 * bytes + 1);
        EXPECT_EQ(UrlEscapeToBufferEx(c.text, nullptr, 0, c.cp), static_cast<SIZE_T>(3 * bytes + 1));
    }
}

TEST_F(TextEncoding, UrlEscapeToBufferWritesWholeGroupsOnly) {
    // Two groups and a terminator need 3 + 3 + 1 = 7, so sizes 7 to 9 store the same two groups,
    // while size 6 falls back to one group instead of cutting the second.
    struct Case {
        int size;
        std::string stored;
    } cases[] = {{10, "%61%20%62"}, {9, "%61%20"}, {7, "%61%20"}, {6, "%61"}, {4, "%61"}, {3, ""}, {1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> dest(static_cast<size_t>(c.size) + 1, '#');
        // The result stays 3 even where the stored text is cut, so it does not tell a caller how
        // much was written.
        EXPECT_EQ(UrlEscapeToBuffer(u"a b", dest.data(), c.size, 65001), 3);  // bytes of the text
        EXPECT_EQ(std::string(dest.data()), c.stored);
        EXPECT_EQ(dest[static_cast<size_t>(c.size)], '#');
        std::vector<WCHAR> wdest(static_cast<size_t>(c.size) + 1, u'#');
        EXPECT_EQ(UrlEscapeToBufferW(u"a b", wdest.data(), c.size, 65001), 3);
        EXPECT_EQ(std::u16string(wdest.data()), std::u16string(c.stored.begin(), c.stored.end()));
        std::vector<char> exdest(static_cast<size_t>(c.size) + 1, '#');
        EXPECT_EQ(UrlEscapeToBufferEx(u"a b", exdest.data(), static_cast<SIZE_T>(c.size), 65001), 3u);
        EXPECT_EQ(std::string(exdest.data()), c.stored);
        std::vector<WCHAR> wexdest(static_cast<size_t>(c.size) + 1, u'#');
        EXPECT_EQ(UrlEscapeToBufferWEx(u"a b", wexdest.data(), static_cast<SIZE_T>(c.size), 65001), 3u);
        EXPECT_EQ(wexdest[static_cast<size_t>(c.size)], u'#');
    }
    char untouched = '#';
    // A size of 0 with a real pointer still returns the byte count but stores nothing, not even a
    // terminator.
    EXPECT_EQ(UrlEscapeToBuffer(u"a", &untouched, 0, 65001), 1);
    EXPECT_EQ(untouched, '#');
}

TEST_F(TextEncoding, UrlUnescape) {
    // A wrong digit still uses up its place in the escape: "%4g%41" gives 4 * 16 + 0 = 0x40, which
    // is '@', and then 0x41, which is 'A'.
    struct Case {
        const char* text;
        int cp;
        std::u16string result;
    } cases[] = {
        {"%41+%4", 65001, u"A "},          // an incomplete escape at the end is dropped
        {"%41%", 65001, u"A"},
        {"%c3%A9", 65001, u"\u00E9"},      // either case of digit
        {"%4g%41", 65001, u"@A"},           // a non-digit counts as 0
        {"%82%A0", 0, u"\u3042"},
        {"%E3%81%82%E3%81%84%20ok", -1, u"\u3042\u3044 ok"},  // the guess
        {"a+b", 65001, u"a b"},
        {"", 65001, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UrlUnescape(c.text, c.cp), std::u16string(c.result.c_str()));
    }
    EXPECT_EQ(UrlUnescape(nullptr, 65001), u"");
    // The round trip keeps the space because escaping writes it as %20, and a real '+' would come
    // out as %2B, so unescaping cannot mistake one for the other.
    EXPECT_EQ(UrlUnescape(UrlEscape(u"\u3042 x\u00E9", 65001).c_str(), 65001), u"\u3042 x\u00E9");
}

TEST(TextHexDigits, Values) {
    const std::string digits = "0123456789ABCDEFabcdef";
    // Matched to digits by index: the sixteen values in order, then 10 to 15 again for the
    // lower-case letters.
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexDigitValue(digits[i]), values[i]) << digits[i];
    // Mostly the direct neighbours of the valid ranges: '/' and ':' around 0-9, '@' and 'G' around
    // A-F, '`' and 'g' around a-f. A comparison that is off by one would show up here.
    for (int other : std::initializer_list<int>{'g', 'G', '/', ':', '@', '`', ' ', 0, 0x80}) EXPECT_EQ(HexDigitValue(other), 0) << other;
}


// ---- whole text files ------------------------------------------------------------------

// A memory file holding `bytes`, positioned at its end.
std::unique_ptr<CFile> MemoryFile(const std::string& bytes) {
    auto file = std::make_unique<HxMemFile>(TRUE);
    file->Write(bytes.data(), static_cast<UINT>(bytes.size()));
    return file;
}

// Rewinds first, since a file that was just written stands after its last byte. An empty file
// skips the read and gives an empty string.
std::string Bytes(CFile* file) {
    file->SeekToBegin();
    std::string out(static_cast<size_t>(file->GetLength()), '\0');
    if (!out.empty()) file->Read(out.data(), static_cast<UINT>(out.size()));
    return out;
}

TEST_F(TextEncoding, LoadTextByItsMark) {
    // A file that holds only a mark loads as empty text and counts as loaded, whereas a file with
    // no bytes counts as not loaded, although both leave the text empty.
    struct Case {
        std::string bytes;
        BOOL loaded;
        std::u16string text;
    } cases[] = {
        {std::string("\xFF\xFE" "a\0b\0", 6), TRUE, u"ab"},
        {"\xEF\xBB\xBF" "a", TRUE, u"a"},
        {"ab", TRUE, u"ab"},
        {"\x82\xA0", TRUE, u"\u3042"},                     // no mark: the ANSI page (Shift_JIS)
        {"\xEF\xBB\xBF\xE3\x81\x82", TRUE, u"\u3042"},
        {std::string("\xFF\xFE" "a\0b", 5), TRUE, u"a"},    // a trailing odd byte is dropped
        {"\xFF\xFE", TRUE, u""},
        {"\xEF\xBB\xBF", TRUE, u""},
        {"", FALSE, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        for (auto load : {LoadText, LoadTextEx}) {
            // The old content shows that the text is replaced on failure too: the row without
            // bytes expects an empty string, not "previous".
            std::u16string text = u"previous";
            // MemoryFile leaves the position at the end, so the loader has to go back to the start
            // by itself. Each loader gets a fresh file.
            auto file = MemoryFile(c.bytes);
            EXPECT_EQ(load(file.get(), text), c.loaded);
            EXPECT_EQ(text, c.text);
        }
    }
    std::u16string text = u"previous";
    EXPECT_FALSE(LoadText(nullptr, text));
    EXPECT_EQ(text, u"");
}

TEST_F(TextEncoding, SaveTextInEachMode) {
    const std::u16string text = u"a\u3042";
    // Modes 1 and 2 put a mark in front, modes 0 and 3 do not. In the UTF-16 row U+3042 is stored
    // low byte first, as 42 30.
    struct Case {
        int mode;
        std::string bytes;
    } cases[] = {
        {1, "\xEF\xBB\xBF" "a\xE3\x81\x82"},
        {2, std::string("\xFF\xFE" "a\0\x42\x30", 6)},
        {0, "a\x82\xA0"},   // the ANSI page
        {3, "a\x82\xA0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        for (auto save : {SaveText, SaveTextEx}) {
            auto file = MemoryFile("");
            save(file.get(), text, c.mode);
            EXPECT_EQ(Bytes(file.get()), c.bytes);
        }
    }
    // A null file is ignored; the check is simply that the call returns.
    SaveText(nullptr, text, 1);
    // A file that cannot take the bytes swallows the failure.
    BYTE small[2];
    // Two bytes are too few for either save: mode 1 needs 3 + 1 + 3 = 7 bytes with its mark, and
    // mode 2 needs 2 + 4 = 6.
    HxFile fixed(small, sizeof small);
    EXPECT_NO_THROW(SaveText(&fixed, text, 1));
    EXPECT_NO_THROW(SaveTextEx(&fixed, text, 2));
}

TEST_F(TextEncoding, TextFilesRoundTrip) {
    testsupport::TempDir dir("textfiles");
    ASSERT_TRUE(dir.ok());
    // The functions under test take Windows-style paths while the test helpers take Linux ones, so
    // the same file is named in both ways.
    const std::u16string path = WindowsPathFromLinux(dir.path() + "/t.txt");
    // These 26 bytes exceed the 19 that the first save writes, so a save that did not cut the file
    // would leave a tail and break the comparison.
    testsupport::WriteAll(dir.path() + "/t.txt", "old content that is longer");
    const std::u16string text = u"line \u3042\r\n\u00E9 end";
    // Only the modes with a mark are tried, as they can restore this text. Without a mark the
    // loader uses the ANSI page, and Shift_JIS has no place for U+00E9.
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        SaveTextFile(path.c_str(), text, mode);
        std::u16string back;
        EXPECT_TRUE(LoadTextFile(path.c_str(), back));
        EXPECT_EQ(back, text);
        SaveTextFileEx(path.c_str(), text, mode);
        // Cleared so that the result of the plain loader cannot pass for that of the Ex loader.
        back.clear();
        EXPECT_TRUE(LoadTextFileEx(path.c_str(), back));
        EXPECT_EQ(back, text);
    }
    // Read back as raw bytes, which also shows that the longer file from the loop was cut down to
    // two.
    SaveTextFile(path.c_str(), u"\u3042", 0);
    EXPECT_EQ(testsupport::ReadAll(dir.path() + "/t.txt"), "\x82\xA0");
    std::u16string back = u"previous";
    EXPECT_FALSE(LoadTextFile(WindowsPathFromLinux(dir.path() + "/missing.txt").c_str(), back));
    EXPECT_EQ(back, u"");
    EXPECT_FALSE(LoadTextFileEx(u"", back));
    // A file held without shared reading gives nothing.
    std::unique_ptr<HxFile> held(HxFile::CreateWrite(path.c_str(), HXFILE_TYPE_PLAIN, 0));
    // If this open failed, nothing would hold the file and the check below would fail for a
    // misleading reason.
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(LoadTextFile(path.c_str(), back));
}

}  // namespace
