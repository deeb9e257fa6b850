/*
 * Checks the code-page conversions in both directions against tables of literal bytes and UTF-16
 * text. ToWide and ToNarrow turn one table row into two calls, a size query and a conversion into
 * a buffer of just that size, and require the two to agree. The code pages are process-wide state,
 * so the tests that change them run under the CodePage fixture, which puts the former values back.
 * The environment is read once per process, so the last test starts a new process for each
 * combination of variables.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

struct Wide {
    int result;
    DWORD error;  // last error when result is 0
    std::u16string text;
};

// Converts with a size query first, then into a buffer of exactly that size,
// and checks that both calls agree.
Wide ToWide(UINT cp, const std::string& bytes, DWORD flags = 0) {
    // Cleared first, so that an error read below comes from this conversion; a successful call
    // leaves the last error as it is.
    SetLastError(0);
    // The explicit length keeps the terminator out of the count. Empty bytes would be refused as a
    // wrong parameter, so a row needs at least one byte.
    int needed = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    // Bad input shows up here already: the size query converts the whole text into a temporary
    // string before it counts.
    if (needed == 0) return {0, GetLastError(), {}};
    std::u16string out(static_cast<std::size_t>(needed), u'#');
    int written = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), needed);
    EXPECT_EQ(written, needed);
    return {written, GetLastError(), out};
}

struct Narrow {
    int result;
    DWORD error;
    std::string bytes;
    BOOL usedDefault;
};

// UTF-8 refuses a pointer for the used-default flag, so callers converting to it pass false for
// askUsed.
Narrow ToNarrow(UINT cp, const std::u16string& text, DWORD flags = 0, const char* defaultChar = nullptr,
                bool askUsed = true) {
    SetLastError(0);
    // -1 is neither TRUE nor FALSE, which tells a flag that was never written from one set to
    // FALSE. With askUsed false both stay -1, and the comparison at the end still holds.
    BOOL usedQuery = -1, used = -1;
    int needed = WideCharToMultiByte(cp, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, defaultChar,
                                     askUsed ? &usedQuery : nullptr);
    if (needed == 0) return {0, GetLastError(), {}, used};
    std::string out(static_cast<std::size_t>(needed), '#');
    int written = WideCharToMultiByte(cp, flags, text.data(), static_cast<int>(text.size()), out.data(), needed,
                                      defaultChar, askUsed ? &used : nullptr);
    EXPECT_EQ(written, needed);
    // The size query reports the flag too, because it goes through the same substitutions as the
    // real conversion.
    EXPECT_EQ(used, usedQuery);
    return {written, GetLastError(), out, used};
}

class CodePage : public ::testing::Test {
protected:
    void SetUp() override {
        savedAcp_ = GetACP();
        savedOem_ = GetOEMCP();
        // GetConsoleOutputCP reads the same setting, so one saved value covers both.
        savedConsole_ = GetConsoleCP();
    }
    void TearDown() override {
        // The setters accept the saved values: the ANSI and OEM pages were supported when they
        // were stored, and the console setter also takes 0. TearDown runs even when a failed
        // ASSERT leaves the test body early.
        SetProcessCodePages(savedAcp_, savedOem_);
        SetProcessConsoleCodePage(savedConsole_);
    }
    UINT savedAcp_ = 0, savedOem_ = 0, savedConsole_ = 0;
};

// Narrow -> UTF-16, with Windows' substitutions and where MB_ERR_INVALID_CHARS
// makes them fail.
TEST_F(CodePage, NarrowToWideTable) {
    struct Case {
        UINT cp;
        // Built from a plain literal, so it ends at the first 0 byte; a row with an embedded 0
        // would need an explicit length.
        std::string bytes;
        std::u16string lenient;  // flags 0
        bool strictFails;        // MB_ERR_INVALID_CHARS gives 1113
    };
    // Two rows traced: in E3 81 82 read as 932, E3 81 is a mapped pair and gives U+7E3A, while 82
    // is a lead byte at the end and gives U+30FB. In ED A0 80 read as UTF-8, the byte after ED may
    // be at most 9F, so ED stands alone, and A0 and 80 cannot start a character: three U+FFFD.
    const Case cases[] = {
        // Japanese text, and the bytes where Shift_JIS variants disagree.
        {932, "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67", u"日本語のテキスト", false},
        {932, "\\~", u"\\~", false},
        {932, "\x81\x60\x81\x5F\x81\x7C\x81\x61", u"\uFF5E\uFF3C\uFF0D\u2225", false},
        {932, "\x95\x5C\x83\x5C", u"表ソ", false},  // 0x5C as a trail byte
        {932, "\xB1\xB2\xB3\xDE", u"\uFF71\uFF72\uFF73\uFF9E", false},
        {932, "\x87\x40\xFA\x40\xF0\x40", u"\u2460\u2170\uE000", false},
        // Windows' table has these single bytes; glibc's has not.
        {932, "\x80\xA0\xFD\xFE\xFF", u"\u0080\uF8F0\uF8F1\uF8F2\uF8F3", false},
        // A lead byte cut off at the end; an unmapped pair; a lead byte whose
        // next byte cannot be a trail byte (that byte survives on its own).
        {932, "a\x82", u"a\u30FB", true},
        {932, "\x85\x40z", u"\u30FBz", true},
        {932, "\x81\nx", u"\u30FB\nx", true},
        {932, "\x81\"", u"\u30FB\"", true},
        {932, "\x81\x45", u"\u30FB", false},  // the real KATAKANA MIDDLE DOT
        // UTF-8 あ read as 932 must fail when strict, so that readers can fall
        // back to UTF-8.
        {932, "\xE3\x81\x82", u"\u7E3A\u30FB", true},
        {437, "\xC9\xCD\xBB\xB0\xB3", u"╔═╗░│", false},
        {437, "\x82\x01\x7F", u"é\u0001\u007F", false},
        {1252, "\x80\xE9\x9F", u"€éŸ", false},
        {1252, "\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D", false},
        {CP_UTF8, "\xF0\x9F\x98\x80", u"\U0001F600", false},
        {CP_UTF8, "a\xC3\xA9\xE3\x81\x82", u"aéあ", false},
        // Invalid UTF-8: one U+FFFD per maximal invalid subpart.
        {CP_UTF8, "a\xFF" "b", u"a\uFFFDb", true},
        {CP_UTF8, "\xE3\x81", u"\uFFFD", true},
        {CP_UTF8, "\xE3\x81z", u"\uFFFDz", true},
        {CP_UTF8, "\xF0\x9F\x98", u"\uFFFD", true},
        {CP_UTF8, "\xC0\xAF", u"\uFFFD\uFFFD", true},
        {CP_UTF8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", true},
        {CP_UTF8, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", true},
        {CP_UTF8, "\x80\xBF", u"\uFFFD\uFFFD", true},
    };
    for (const Case& c : cases) {
        // The pointer difference is the zero-based index of the row in the table.
        SCOPED_TRACE(::testing::Message() << "cp " << c.cp << " case " << (&c - cases));
        Wide lenient = ToWide(c.cp, c.bytes);
        EXPECT_EQ(lenient.text, c.lenient);
        // The strict run separates a real mapping from a substitution with the same result: 81 45
        // and a cut-off lead byte both give U+30FB, but the first must succeed and the second must
        // fail.
        Wide strict = ToWide(c.cp, c.bytes, MB_ERR_INVALID_CHARS);
        if (c.strictFails) {
            EXPECT_EQ(strict.result, 0);
            EXPECT_EQ(strict.error, ERROR_NO_UNICODE_TRANSLATION);
        } else {
            // The flag must not change text that converts. A failed call would leave the text
            // empty, which matches no row.
            EXPECT_EQ(strict.text, c.lenient);
        }
    }
}

// UTF-16 -> narrow: the default character and whether it was used.
TEST_F(CodePage, WideToNarrowTable) {
    struct Case {
        UINT cp;
        std::u16string text;
        DWORD flags;
        // Null stands for the page's ordinary '?'.
        const char* defaultChar;
        std::string bytes;
        BOOL usedDefault;
    };
    const Case cases[] = {
        {932, u"日本語のテキスト", 0, nullptr, "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67",
         FALSE},
        {932, u"\\~\uFF5E\uFF71\uFF9E", 0, nullptr, "\\~\x81\x60\xB1\xDE", FALSE},
        {932, u"\u0080\uF8F0\uF8F3", 0, nullptr, "\x80\xA0\xFF", FALSE},
        {932, u"aé", 0, nullptr, "a?", TRUE},
        {932, u"aé", 0, "*", "a*", TRUE},
        {932, u"é", 0, "\x81\x45", "\x81\x45", TRUE},  // a double-byte default
        {932, u"a\U0001F600b", 0, nullptr, "a?b", TRUE},  // the pair is one character
        {932, std::u16string{u'a', char16_t(0xD800), u'b'}, 0, nullptr, "a?b", TRUE},
        {932, std::u16string{char16_t(0xDC00)}, 0, nullptr, "?", TRUE},
        // Near-equivalents: taken by default, refused without best fit.
        {932, u"\u00A5", 0, nullptr, "\\", FALSE},
        {932, u"\u00A5日", WC_NO_BEST_FIT_CHARS, nullptr, "?\x93\xFA", TRUE},
        {437, u"é╔", 0, nullptr, "\x82\xC9", FALSE},
        {437, u"あ", 0, nullptr, "?", TRUE},
        {1252, u"€\u0081\u009D", 0, nullptr, "\x80\x81\x9D", FALSE},
        {1252, u"é\u3042", WC_NO_BEST_FIT_CHARS, nullptr, "\xE9?", TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cp " << c.cp << " case " << (&c - cases));
        Narrow n = ToNarrow(c.cp, c.text, c.flags, c.defaultChar);
        EXPECT_EQ(n.bytes, c.bytes);
        EXPECT_EQ(n.usedDefault, c.usedDefault);
    }
}

TEST_F(CodePage, AsciiIsTheSameBytesOnEveryPage) {
    // Plain ASCII is copied without a converter; this holds only because
    // every page maps it to itself, which the converter must agree with.
    std::u16string ascii;
    std::string bytes;
    // Starts at 1 and gives 127 characters, up to and including 7F.
    for (char16_t c = 1; c < 0x80; ++c) {
        ascii.push_back(c);
        bytes.push_back(static_cast<char>(c));
    }
    // The three pages that go through iconv. UTF-8 has its own encoder and would refuse the flag
    // pointer that ToNarrow passes by default.
    for (const auto& [cp, name] : {std::pair<UINT, const char*>{932, "CP932"}, {437, "CP437"}, {1252, "CP1252"}}) {
        SCOPED_TRACE(name);
        Narrow n = ToNarrow(cp, ascii, 0, nullptr);
        EXPECT_EQ(n.bytes, bytes);
        EXPECT_FALSE(n.usedDefault);
        // Goes to iconv directly, since WideCharToMultiByte never opens a converter for pure ASCII
        // and so could not show a difference. UTF-16LE is the layout of char16_t in memory on a
        // little-endian machine.
        iconv_t h = iconv_open(name, "UTF-16LE");
        // ASSERT, because the calls below must not be given an invalid handle.
        ASSERT_NE(h, reinterpret_cast<iconv_t>(-1));
        // Four bytes for each character, 508 in total, leave ample room, so a failure below cannot
        // come from a full buffer.
        std::string out(ascii.size() * 4, '\0');
        char* in = const_cast<char*>(reinterpret_cast<const char*>(ascii.data()));
        std::size_t inLeft = ascii.size() * 2, outLeft = out.size();
        char* at = out.data();
        // Compared with -1 and not 0: on success iconv returns the number of irreversible
        // conversions.
        EXPECT_NE(iconv(h, &in, &inLeft, &at, &outLeft), static_cast<std::size_t>(-1));
        iconv_close(h);
        // outLeft is the unused part: with one byte per character 381 of the 508 are left, and 127
        // remain.
        out.resize(out.size() - outLeft);
        EXPECT_EQ(out, bytes);
    }
}

TEST_F(CodePage, Utf8FromWide) {
    struct Case {
        std::u16string text;
        std::string bytes;
    };
    // A pair needs the high surrogate first. DE00 followed by D83D is therefore two lone
    // surrogates and gives EF BF BD twice.
    const Case cases[] = {
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"aé日", "a\xC3\xA9\xE6\x97\xA5"},
        {std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx"},
        {std::u16string{u'x', char16_t(0xDE00)}, "x\xEF\xBF\xBD"},
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        Narrow lenient = ToNarrow(CP_UTF8, c.text, 0, nullptr, false);
        EXPECT_EQ(lenient.bytes, c.bytes);
        Narrow strict = ToNarrow(CP_UTF8, c.text, WC_ERR_INVALID_CHARS, nullptr, false);
        // The strict outcome is derived from the expected bytes: no source text here holds a real
        // U+FFFD, so EF BF BD can only stand for a lone surrogate. A row with a genuine U+FFFD
        // would need a field of its own for this.
        if (c.bytes.find("\xEF\xBF\xBD") != std::string::npos) {
            EXPECT_EQ(strict.result, 0);
            EXPECT_EQ(strict.error, ERROR_NO_UNICODE_TRANSLATION);
        } else {
            EXPECT_EQ(strict.bytes, c.bytes);
        }
    }
    // UTF-8 has no default character: asking for one is a wrong parameter.
    BOOL used = FALSE;
    char out[8];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 8, "?", nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    // The flag pointer alone is refused as well, even without a default character.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 8, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Lengths, terminators, size queries and "does not fit", both directions.
TEST_F(CodePage, LengthsAndBufferSizes) {
    // The array has a seventh byte, the terminator, which the wide rows below use when they expect
    // it in the output.
    const char kanji[] = "\x93\xFA\x96\x7B\x8C\xEA";  // 日本語: 6 bytes, 3 characters
    struct MbCase {
        const char* src;
        int srcLen;
        int dstSize;
        int result;
        DWORD error;
        std::u16string text;  // what the destination holds on success
    };
    // With length -1 the six kanji bytes and the terminator give 3 + 1 = 4 units, so a buffer of 3
    // is too small although the visible text would fit. Expected text with a terminator needs an
    // explicit length, or the string would stop at the 0. Rows with size 0 are queries and compare
    // no text.
    const MbCase mb[] = {
        {"abc", -1, 0, 4, 0, u""},  // the terminator is counted
        {"abc", -1, 4, 4, 0, std::u16string(u"abc\0", 4)},
        {"abc", -1, 3, 0, ERROR_INSUFFICIENT_BUFFER, u""},
        {"abc", 3, 3, 3, 0, u"abc"},  // an explicit length brings no terminator
        {"abc", 2, 0, 2, 0, u""},
        {kanji, 6, 0, 3, 0, u""},
        {kanji, 6, 3, 3, 0, u"日本語"},
        {kanji, 6, 2, 0, ERROR_INSUFFICIENT_BUFFER, u""},
        {kanji, -1, 3, 0, ERROR_INSUFFICIENT_BUFFER, u""},
        {kanji, -1, 4, 4, 0, std::u16string(u"日本語\0", 4)},
    };
    for (const MbCase& c : mb) {
        SCOPED_TRACE(::testing::Message() << "narrow case " << (&c - mb));
        // The longest result is 4 units, so 8 leave at least one '#' behind it for the overrun
        // check.
        std::u16string dst(8, u'#');
        SetLastError(0);
        // A null destination is accepted when the size is 0, as here for the queries.
        int r = MultiByteToWideChar(932, 0, c.src, c.srcLen, c.dstSize ? dst.data() : nullptr, c.dstSize);
        EXPECT_EQ(r, c.result);
        if (r == 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        if (r > 0 && c.dstSize > 0) {
            EXPECT_EQ(dst.substr(0, static_cast<std::size_t>(r)), c.text);
            EXPECT_EQ(dst[static_cast<std::size_t>(r)], u'#');  // nothing written past the result
        }
    }

    struct WcCase {
        const char16_t* src;
        int srcLen;
        int dstSize;
        int result;
        DWORD error;
        std::string bytes;
    };
    // Three characters of two bytes plus the terminator make 7. With room for 5 the call fails as
    // a whole and does not deliver the two characters that would fit.
    const WcCase wc[] = {
        {u"日本語", -1, 0, 7, 0, ""},
        {u"日本語", -1, 7, 7, 0, std::string(kanji, 7)},
        {u"日本語", -1, 6, 0, ERROR_INSUFFICIENT_BUFFER, ""},
        {u"日本語", 3, 6, 6, 0, std::string(kanji, 6)},
        {u"日本語", 3, 5, 0, ERROR_INSUFFICIENT_BUFFER, ""},  // would split a character
        {u"ab", 1, 1, 1, 0, "a"},
    };
    for (const WcCase& c : wc) {
        SCOPED_TRACE(::testing::Message() << "wide case " << (&c - wc));
        // The longest result is 7 bytes, so a filler byte always follows it.
        std::string dst(10, '#');
        SetLastError(0);
        int r = WideCharToMultiByte(932, 0, c.src, c.srcLen, c.dstSize ? dst.data() : nullptr, c.dstSize, nullptr,
                                    nullptr);
        EXPECT_EQ(r, c.result);
        if (r == 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        if (r > 0 && c.dstSize > 0) {
            EXPECT_EQ(dst.substr(0, static_cast<std::size_t>(r)), c.bytes);
            EXPECT_EQ(dst[static_cast<std::size_t>(r)], '#');
        }
    }
}

TEST_F(CodePage, WrongParametersAndFlags) {
    char16_t w[8];
    char n[8];
    struct Case {
        int result;
        DWORD error;
    };
    // The error is taken together with the result, because the calls run one after another while
    // the table below is built and the next one overwrites it.
    auto mb = [&](UINT cp, DWORD flags, const char* src, int len, LPWSTR dst, int size) {
        SetLastError(0);
        int r = MultiByteToWideChar(cp, flags, src, len, dst, size);
        return Case{r, GetLastError()};
    };
    // Passes null for both default-character arguments. Otherwise the UTF-8 row would stop at that
    // check with ERROR_INVALID_PARAMETER and never reach the test of its flags.
    auto wc = [&](UINT cp, DWORD flags, LPCWSTR src, int len, LPSTR dst, int size) {
        SetLastError(0);
        int r = WideCharToMultiByte(cp, flags, src, len, dst, size, nullptr, nullptr);
        return Case{r, GetLastError()};
    };
    const struct {
        const char* what;
        Case got;
        DWORD error;
    } cases[] = {
        {"empty source", mb(932, 0, "a", 0, w, 8), ERROR_INVALID_PARAMETER},
        {"length below -1", mb(932, 0, "a", -2, w, 8), ERROR_INVALID_PARAMETER},
        {"null source", mb(932, 0, nullptr, 1, w, 8), ERROR_INVALID_PARAMETER},
        {"null destination with a size", mb(932, 0, "a", 1, nullptr, 8), ERROR_INVALID_PARAMETER},
        {"negative size", mb(932, 0, "a", 1, w, -1), ERROR_INVALID_PARAMETER},
        {"unknown code page", mb(850, 0, "a", 1, w, 8), ERROR_INVALID_PARAMETER},
        {"Mac code page", mb(CP_MACCP, 0, "a", 1, w, 8), ERROR_INVALID_PARAMETER},
        {"UTF-8 takes no MB_PRECOMPOSED", mb(CP_UTF8, MB_PRECOMPOSED, "a", 1, w, 8), ERROR_INVALID_FLAGS},
        {"unknown flag", mb(932, 0x8000, "a", 1, w, 8), ERROR_INVALID_FLAGS},
        {"wide: empty source", wc(932, 0, u"a", 0, n, 8), ERROR_INVALID_PARAMETER},
        {"wide: null source", wc(932, 0, nullptr, 1, n, 8), ERROR_INVALID_PARAMETER},
        {"wide: null destination with a size", wc(932, 0, u"a", 1, nullptr, 8), ERROR_INVALID_PARAMETER},
        {"wide: unknown code page", wc(20127, 0, u"a", 1, n, 8), ERROR_INVALID_PARAMETER},
        {"wide: WC_ERR_INVALID_CHARS is for UTF-8 only", wc(932, WC_ERR_INVALID_CHARS, u"a", 1, n, 8),
         ERROR_INVALID_FLAGS},
        {"wide: UTF-8 takes no best-fit flag", wc(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", 1, n, 8),
         ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.result, 0) << c.what;
        EXPECT_EQ(c.got.error, c.error) << c.what;
    }
    // MB_PRECOMPOSED is harmless on the other pages.
    EXPECT_EQ(mb(932, MB_PRECOMPOSED, "a", 1, w, 8).result, 1);
}

// Long text crosses the internal chunks of the converter; a bad byte after the
// first chunk is still replaced in place.
TEST_F(CodePage, LongTextAcrossChunks) {
    std::string bytes;
    std::u16string text;
    // 5000 rounds give 15000 bytes and 10000 units, well over the decoder's chunk of 2048 units
    // and the encoder's of 4096 bytes.
    for (int i = 0; i < 5000; ++i) {
        // The literal is split because 'a' is a hex digit and would otherwise be read as part of
        // the \xA0 escape.
        bytes += "\x82\xA0" "a";  // あa
        text += u"あa";
    }
    // A lead byte with a proper trail byte but no mapping: both bytes go, and a single U+30FB
    // comes out. The text after it shows that decoding resumes at the right place.
    bytes += "\x85\x40";
    text += u"\u30FB";
    for (int i = 0; i < 3000; ++i) {
        bytes += "\xB1";
        text += u"\uFF71";
    }
    Wide w = ToWide(932, bytes);
    EXPECT_EQ(w.text, text);
    // Drops the 3000 katakana and the substitute, 3001 units or 3002 bytes. The substitute cannot
    // make the way back: U+30FB encodes as 81 45, not as the original 85 40.
    text.resize(text.size() - 3001);  // back to valid text for the other way
    bytes.resize(bytes.size() - 3002);
    Narrow n = ToNarrow(932, text);
    EXPECT_EQ(n.bytes, bytes);
}

// The whole-string form gives what the two calls give, substitutions and a
// 0 byte included; the pseudo pages follow the settings.
TEST_F(CodePage, WholeStringConversion) {
    // Empty text returns before the Win32 call, which would refuse a length of 0.
    EXPECT_EQ(MultiByteToUtf16String(932, ""), u"");
    // Five bytes become four units: 'a', the 0, the pair 82 A0, and U+30FB for the lead byte 82
    // cut off at the end.
    EXPECT_EQ(MultiByteToUtf16String(932, std::string("a\0\x82\xA0\x82", 5)),
              std::u16string(u"a\0\u3042\u30FB", 4));
    EXPECT_EQ(MultiByteToUtf16String(CP_UTF8, "x\xE3\x81\x82\xFFy"), u"x\u3042\uFFFDy");
    ASSERT_TRUE(SetProcessCodePages(1252, 437));
    EXPECT_EQ(MultiByteToUtf16String(CP_ACP, "\x80\x81"), u"\u20AC\u0081");
    EXPECT_EQ(MultiByteToUtf16String(CP_OEMCP, "\x80"), u"\u00C7");
    SetLastError(0);
    // An unsupported page also gives an empty string; the last error is what tells it from empty
    // input.
    EXPECT_EQ(MultiByteToUtf16String(50220, "abc"), u"");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Several threads converting in different pages at once get their own
// converter state.
TEST_F(CodePage, ThreadsConvertIndependently) {
    struct Job {
        UINT cp;
        std::string bytes;
        std::u16string text;
    };
    // Page 932 appears twice, so two threads use the same page at once as well as different ones.
    const Job pieces[] = {
        {932, "\x93\xFA\x96\x7B\x8C\xEA", u"日本語"},
        {437, "\xC9\xCD\xBB", u"╔═╗"},
        {1252, "\x80\xE9", u"€é"},
        {932, "\xB1\xB2\xB3", u"\uFF71\uFF72\uFF73"},
    };
    std::vector<Job> jobs;
    for (const Job& p : pieces) {
        Job j{p.cp, {}, {}};
        // Repeating the piece makes longer conversions; the first job grows to 1800 bytes and 900
        // units.
        for (int i = 0; i < 300; ++i) {
            j.bytes += p.bytes;
            j.text += p.text;
        }
        jobs.push_back(j);
    }
    // Each thread writes its own element, so no lock is needed, and the counts are read after the
    // threads have been joined.
    std::vector<int> failures(jobs.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < jobs.size(); ++t) {
        // t is captured by value because the loop goes on changing it. The other captures are
        // references, which stay valid because the threads are joined before the test ends.
        threads.emplace_back([&, t] {
            const Job& j = jobs[t];
            std::u16string w(j.text.size(), u'#');
            std::string n(j.bytes.size(), '#');
            for (int i = 0; i < 300; ++i) {
                int wn = MultiByteToWideChar(j.cp, 0, j.bytes.data(), static_cast<int>(j.bytes.size()), w.data(),
                                             static_cast<int>(w.size()));
                int nn = WideCharToMultiByte(j.cp, 0, j.text.data(), static_cast<int>(j.text.size()), n.data(),
                                             static_cast<int>(n.size()), nullptr, nullptr);
                // The counts are checked besides the text: after the first good round the buffers
                // already hold the right content, so a later call that failed without writing
                // would go unnoticed.
                if (wn != static_cast<int>(w.size()) || w != j.text || nn != static_cast<int>(n.size()) ||
                    n != j.bytes)
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < jobs.size(); ++t) EXPECT_EQ(failures[t], 0) << "job " << t;
}

// CP_ACP, CP_THREAD_ACP and CP_OEMCP follow the process settings.
TEST_F(CodePage, PseudoCodePagesFollowTheSettings) {
    ASSERT_TRUE(SetProcessCodePages(1252, 437));
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 437u);
    EXPECT_EQ(ToWide(CP_ACP, "\x82").text, u"\u201A");  // 1252: low quotation mark
    EXPECT_EQ(ToWide(CP_THREAD_ACP, "\x82").text, u"\u201A");
    EXPECT_EQ(ToWide(CP_OEMCP, "\x82").text, u"é");  // 437
    EXPECT_EQ(ToNarrow(CP_OEMCP, u"é").bytes, "\x82");
    // IsDBCSLeadByte goes by the ANSI page. 1252 has no lead bytes, while the same 0x82 is one
    // once the page is 932.
    EXPECT_FALSE(IsDBCSLeadByte(0x82));

    ASSERT_TRUE(SetProcessCodePages(932, CP_UTF8));
    EXPECT_EQ(ToWide(CP_ACP, "\x82\xA0").text, u"あ");
    EXPECT_EQ(ToWide(CP_OEMCP, "\xE3\x81\x82").text, u"あ");
    EXPECT_TRUE(IsDBCSLeadByte(0x82));

    // A page that is not supported changes nothing.
    SetLastError(0);
    // Both pages are checked before either is stored, so the valid 437 must not take effect
    // either; the OEM page is still 65001 at the end.
    EXPECT_FALSE(SetProcessCodePages(850, 437));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The pseudo pages stand for the settings and cannot themselves be stored as one.
    EXPECT_FALSE(SetProcessCodePages(CP_ACP, 437));
    EXPECT_EQ(GetACP(), 932u);
    EXPECT_EQ(GetOEMCP(), static_cast<UINT>(CP_UTF8));
}

TEST_F(CodePage, ConsoleCodePage) {
    ASSERT_TRUE(SetProcessConsoleCodePage(437));
    EXPECT_EQ(GetConsoleCP(), 437u);
    EXPECT_EQ(GetConsoleOutputCP(), 437u);
    // 0 is accepted for the console but not for the ANSI and OEM pages.
    ASSERT_TRUE(SetProcessConsoleCodePage(0));  // no console again
    EXPECT_EQ(GetConsoleCP(), 0u);
    EXPECT_EQ(GetConsoleOutputCP(), 0u);
    SetLastError(0);
    EXPECT_FALSE(SetProcessConsoleCodePage(850));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetConsoleCP(), 0u);
}

// Needs no fixture: the pages are named explicitly and no setting is changed.
TEST(CodePageTests, LeadBytesAndValidPages) {
    struct Case {
        UINT cp;
        BYTE c;
        BOOL lead;
    };
    // The rows sit on both sides of the edges of the two lead-byte ranges, 81..9F and E0..FC.
    // UTF-8 has no lead bytes in this sense, although E3 starts a three-byte character there.
    const Case cases[] = {
        {932, 0x40, FALSE}, {932, 0x80, FALSE}, {932, 0x81, TRUE},  {932, 0x9F, TRUE},
        {932, 0xA0, FALSE}, {932, 0xB1, FALSE}, {932, 0xDF, FALSE}, {932, 0xE0, TRUE},
        {932, 0xFC, TRUE},  {932, 0xFD, FALSE}, {437, 0x81, FALSE}, {1252, 0xE0, FALSE},
        {CP_UTF8, 0xE3, FALSE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsDBCSLeadByteEx(c.cp, c.c), c.lead) << "cp " << c.cp << " byte " << int(c.c);
    SetLastError(0);
    // FALSE also means "not a lead byte", so the last error is needed to recognise an unsupported
    // page.
    EXPECT_FALSE(IsDBCSLeadByteEx(850, 0x81));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    for (UINT cp : {932u, 437u, 1252u, 65001u}) EXPECT_TRUE(IsValidCodePage(cp)) << cp;
    // 0, 1 and 3 are accepted by the conversions, which resolve them first, but IsValidCodePage
    // looks the number up as it is.
    for (UINT cp : {0u, 1u, 3u, 850u, 20127u, 65000u}) EXPECT_FALSE(IsValidCodePage(cp)) << cp;
}

// The settings come from the environment once, at first use: each case runs
// in a fresh process.
struct EnvCase {
    const char* acp;  // null: unset
    const char* oemcp;
    const char* console;
    UINT wantAcp, wantOem, wantConsole;
};

// Unsetting matters as much as setting, since the child process inherits the environment of the
// test run.
void SetOrUnset(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Runs in the child process of the death test and reports its verdict through the exit code: 0
// when the settings are as wanted, 1 otherwise.
[[noreturn]] void CheckSettingsAndExit(const EnvCase& c) {
    SetOrUnset("ZELSV_ACP", c.acp);
    SetOrUnset("ZELSV_OEMCP", c.oemcp);
    SetOrUnset("ZELSV_CONSOLECP", c.console);
    // The first of these calls reads the three variables together, so they must be in place before
    // it.
    UINT acp = GetACP(), oem = GetOEMCP(), console = GetConsoleCP();
    setenv("ZELSV_ACP", "437", 1);  // read once: a later change does not count
    bool ok = acp == c.wantAcp && oem == c.wantOem && console == c.wantConsole && GetACP() == acp;
    std::fprintf(stderr, "acp %u oem %u console %u\n", acp, oem, console);
    // Ends the process at once, without running destructors or exit handlers.
    std::_Exit(ok ? 0 : 1);
}

TEST(CodePageDeathTest, SettingsFromTheEnvironment) {
    // In this style the child runs the test program anew. A plainly forked child would inherit
    // settings that earlier tests had already caused to be read, and the variables would have no
    // effect.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A value must be a whole decimal number and name a supported page: "850" parses but is not
    // supported, "932x" has a character left over, and "-5" wraps round to a huge number. "1" is a
    // pseudo page and falls back too, whereas "0" is valid for the console.
    const EnvCase cases[] = {
        {nullptr, nullptr, nullptr, 932, 932, 0},
        {"1252", "437", "437", 1252, 437, 437},
        {"65001", "65001", "0", 65001, 65001, 0},
        {"850", "abc", "850", 932, 932, 0},  // unsupported or malformed: defaults
        {"1", "932x", "-5", 932, 932, 0},
    };
    for (const EnvCase& c : cases) {
        EXPECT_EXIT(CheckSettingsAndExit(c), ::testing::ExitedWithCode(0), "")
            << "ZELSV_ACP=" << (c.acp ? c.acp : "(unset)");
    }
}

}  // namespace
