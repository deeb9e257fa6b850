#include "util/text/codepages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iconv.h>
#include <string>

#include "platform/afxfile.h"
#include "platform/codepage.h"
#include "platform/utf16.h"

namespace {

// Each test starts from a process without a console, ANSI and OEM code page
// 932, and a conversion code page not yet chosen.
class CodePages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SetProcessCodePages(932, 932));
        ASSERT_TRUE(SetProcessConsoleCodePage(0));
        SetConversionCodePage(0);
    }
    void TearDown() override {
        SetConversionCodePage(0);
        SetProcessConsoleCodePage(0);
        SetProcessCodePages(932, 932);
    }
};

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

std::string ReadAllOf(CFile& f) {
    f.SeekToBegin();
    std::string out(static_cast<std::size_t>(f.GetLength()), '\0');
    if (!out.empty()) f.Read(out.data(), static_cast<UINT>(out.size()));
    return out;
}

void Fill(CMemFile& f, const void* data, std::size_t n) {
    f.Write(data, static_cast<UINT>(n));
    f.SeekToBegin();
}

// ---- code page selection ----

TEST_F(CodePages, WithoutAConsoleTheAnsiCodePageIsUsedAndAskedForAgain) {
    char buf[8];
    EXPECT_EQ(WcToMb(u"\x3042", 1, buf, 8), 2);   // hiragana a in 932
    EXPECT_EQ(std::string(buf), Bytes({0x82, 0xA0}));
    EXPECT_EQ(GetConversionCodePage(), 0u);

    // A console declared later is picked up by the next conversion.
    ASSERT_TRUE(SetProcessConsoleCodePage(65001));
    EXPECT_EQ(WcToMb(u"\x3042", 1, buf, 8), 3);
    EXPECT_EQ(std::string(buf), Bytes({0xE3, 0x81, 0x82}));
    EXPECT_EQ(GetConversionCodePage(), 65001u);
}

TEST_F(CodePages, SetConversionCodePageOverridesTheConsole) {
    SetConversionCodePage(65001);
    EXPECT_EQ(GetConversionCodePage(), 65001u);
    WCHAR w[8];
    EXPECT_EQ(MbToWc("\xC3\xA9", 2, w, 8), 1);
    EXPECT_EQ(w[0], u'\xE9');
    SetConversionCodePage(1252);
    EXPECT_EQ(MbToWc("\xE9", 1, w, 8), 1);
    EXPECT_EQ(w[0], u'\xE9');
}

// ---- core conversions ----

TEST_F(CodePages, MbToWcSizesAndFit) {
    WCHAR w[8];
    std::fill(std::begin(w), std::end(w), u'#');
    EXPECT_EQ(MbToWc("abc", 3, nullptr, 0), 3);       // size query
    EXPECT_EQ(MbToWc("abc", 3, w, 4), 3);
    EXPECT_EQ(WStrView(w), u"abc");
    std::fill(std::begin(w), std::end(w), u'#');
    EXPECT_EQ(MbToWc("abc", 3, w, 3), 0);              // no room for the terminator
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[3], u'#');
    std::fill(std::begin(w), std::end(w), u'#');
    EXPECT_EQ(MbToWc("abc", 3, w, 1), 0);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], u'#');
    EXPECT_EQ(MbToWc("abc", 3, w, 0), 3);              // 0: srcLen + 1
    EXPECT_EQ(WStrView(w), u"abc");
    EXPECT_EQ(MbToWc("\x82\xA0z", 3, w, 0), 2);        // a double-byte character
    EXPECT_EQ(WStrView(w), u"\x3042z");
    EXPECT_EQ(MbToWc(nullptr, 3, w, 4), 0);
    EXPECT_EQ(w[0], 0);
}

TEST_F(CodePages, WcToMbSizesAndFit) {
    char b[8];
    std::memset(b, '#', sizeof b);
    EXPECT_EQ(WcToMb(u"\x3042z", 2, nullptr, 0), 3);
    EXPECT_EQ(WcToMb(u"\x3042z", 2, b, 4), 3);
    EXPECT_EQ(std::string(b), Bytes({0x82, 0xA0, 'z'}));
    std::memset(b, '#', sizeof b);
    EXPECT_EQ(WcToMb(u"\x3042z", 2, b, 3), 0);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[3], '#');
    EXPECT_EQ(WcToMb(u"ab", 2, b, 0), 2);              // 0: 2 * srcLen + 2
    EXPECT_EQ(std::string(b), "ab");
}

// ---- strings ----

TEST_F(CodePages, StringToAnsiBufNeedsRoomForTheTerminator) {
    char b[8];
    std::memset(b, '#', sizeof b);
    EXPECT_EQ(StringToAnsiBuf(u"hello", b, 6), b);
    EXPECT_EQ(std::string(b), "hello");
    std::memset(b, '#', sizeof b);
    StringToAnsiBuf(u"hello", b, 5);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[5], '#');
    std::memset(b, '#', sizeof b);
    StringToAnsiBuf(nullptr, b, 6);
    EXPECT_EQ(b[0], 0);
    std::memset(b, '#', sizeof b);
    StringToAnsiBuf(u"hello", b, 0);                   // no room: untouched
    EXPECT_EQ(b[0], '#');
}

TEST_F(CodePages, AnsiToStringAndFriends) {
    EXPECT_EQ(AnsiToString(nullptr).Str(), u"");
    EXPECT_EQ(AnsiToString("").Str(), u"");
    EXPECT_EQ(AnsiToString("abc").Str(), u"abc");
    EXPECT_EQ(AnsiToString("\x93\xFA\x96\x7B").Str(), u"\x65E5\x672C");   // 日本 in 932

    CString s(u"old");
    EXPECT_EQ(MbToString("abcdef", 3, s), 3);
    EXPECT_EQ(s.Str(), u"abc");
    EXPECT_EQ(MbToString("xyz", 0, s), 3);
    EXPECT_EQ(s.Str(), u"xyz");

    WCHAR w[4];
    EXPECT_EQ(WStrView(AnsiToWideBuf(w, "abc", 8)), u"abc");
    EXPECT_EQ(WStrView(AnsiToWideBuf(w, "abcd", 8)), u"");   // 4 characters need 5
    EXPECT_EQ(WStrView(AnsiToWideBuf(w, nullptr, 8)), u"");

    WCHAR d[8] = {u'x', 0};
    EXPECT_EQ(WStrView(CopyWideN(u"abcdef", d, 4)), u"abc");
    EXPECT_EQ(WStrView(CopyWideN(u"abcdef", d, 0)), u"abcdef");
    EXPECT_EQ(CopyString(u"q").Str(), u"q");
    EXPECT_EQ(CopyString(nullptr).Str(), u"");
}

// ---- Japanese encodings ----

TEST(JisToSjis, MapsRowsAndRejectsOutOfRange) {
    struct Case {
        int j1, j2;
        WORD sjis;
    } cases[] = {
        {0x30, 0x21, 0x889F},   // first kanji row
        {0x24, 0x22, 0x82A0},   // hiragana a
        {0x21, 0x21, 0x8140},   // ideographic space
        {0x21, 0x60, 0x8180},   // odd row, second byte from 0x60 skips 0x7F
        {0x21, 0x5F, 0x817E},
        {0x5D, 0x21, 0x9F40},   // the last pair of rows below 0xA0
        {0x5E, 0x21, 0x9F9F},
        {0x5F, 0x21, 0xE040},   // rows past 0x9F move on at 0xE0
        {0x60, 0x7E, 0xE0FC},
        {0x7E, 0x7E, 0xEFFC},
        {0x20, 0x21, 0},
        {0x21, 0x7F, 0},
        {0x7F, 0x21, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(JisToSjis(c.j1, c.j2), c.sjis) << std::hex << c.j1 << " " << c.j2;
}

// Every code of the JIS X 0208 rows: the Shift_JIS code read as code page 932
// must be the character that the same code in EUC-JP (with Microsoft's
// mappings) is, as glibc's own tables give them.
TEST(JisToSjis, AgreesWithTheSystemTablesForEveryCode) {
    iconv_t cd = iconv_open("UTF-16LE", "EUC-JP-MS");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    int compared = 0;
    for (int j1 = 0x21; j1 <= 0x74; ++j1) {  // rows from 0x75 are user-defined
        for (int j2 = 0x21; j2 <= 0x7E; ++j2) {
            char euc[2] = {static_cast<char>(j1 | 0x80), static_cast<char>(j2 | 0x80)};
            char16_t u[4] = {};
            char* in = euc;
            char* out = reinterpret_cast<char*>(u);
            size_t inLeft = 2;
            size_t outLeft = sizeof u;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) continue;
            WORD sjis = JisToSjis(j1, j2);
            ASSERT_NE(sjis, 0);
            std::string bytes = Bytes({sjis >> 8, sjis & 0xFF});
            ASSERT_EQ(MultiByteToUtf16String(932, bytes), std::u16string(u, 1)) << std::hex << j1 << " " << j2;
            ++compared;
        }
    }
    iconv_close(cd);
    EXPECT_GT(compared, 6800);   // the whole of JIS X 0208 was compared
}

TEST(EucToSjis, EachKindOfSequence) {
    struct Case {
        std::string euc, sjis;
    } cases[] = {
        {Bytes({0xB0, 0xA1}), Bytes({0x88, 0x9F})},
        {Bytes({0x8E, 0xB1}), Bytes({0xB1})},                    // half-width katakana
        {Bytes({0x41}), Bytes({0x41})},
        {Bytes({0x41, 0xA4, 0xA2, 0x42}), Bytes({0x41, 0x82, 0xA0, 0x42})},
        // JIS X 0212 after 0x8F: the character where Shift_JIS holds it,
        // else the page's default character; never a JIS X 0208 one.
        {Bytes({0x8F, 0xB0, 0xA9}), Bytes({0xFA, 0x68})},        // U+4E28, an IBM extension kanji
        {Bytes({0x8F, 0xA2, 0xF1}), Bytes({0x87, 0x82})},        // U+2116 numero sign
        {Bytes({0x8F, 0xB0, 0xA1}), Bytes({0x3F})},              // U+4E02: no Shift_JIS code
        {Bytes({0x8F, 0xA1, 0xA1, 0x41}), Bytes({0x3F, 0x41})},  // an empty cell of the table
        {Bytes({0x8F, 0xA0, 0xA1, 0x41}), Bytes({0x41})},        // 0x20 row: nothing out, as above
        {Bytes({0xA0, 0xA1, 0x41}), Bytes({0x41})},              // 0x20 row is no JIS code: nothing out
        {Bytes({0x41, 0xB0}), Bytes({0x41})},                    // cut off by the end: dropped
        {Bytes({0x8F, 0xB0}), Bytes({})},
        {Bytes({0x8E}), Bytes({})},
    };
    for (const Case& c : cases) {
        BYTE out[16];
        std::memset(out, 0xEE, sizeof out);
        int n = EucToSjis(reinterpret_cast<const BYTE*>(c.euc.data()), static_cast<int>(c.euc.size()), out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)), c.sjis);
        EXPECT_EQ(out[n], 0xEE) << "no terminator is written";
    }
}

// Every three-byte code of JIS X 0212 becomes the character that glibc's
// EUC-JP table gives it, where Shift_JIS holds that character, and the
// default character "?" otherwise; never another character.
TEST_F(CodePages, EucJisX0212GivesItsOwnCharacterOrTheDefault) {
    iconv_t cd = iconv_open("UTF-16LE", "EUC-JP");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    int same = 0, replaced = 0;
    for (int j1 = 0x21; j1 <= 0x7E; ++j1) {
        for (int j2 = 0x21; j2 <= 0x7E; ++j2) {
            char euc[3] = {'\x8F', static_cast<char>(j1 | 0x80), static_cast<char>(j2 | 0x80)};
            char16_t u[4] = {};
            char* in = euc;
            char* out = reinterpret_cast<char*>(u);
            size_t inLeft = 3, outLeft = sizeof u;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            const bool inTable = iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1);
            WCHAR w[8] = {};
            ASSERT_EQ(EucToWide(euc, 3, w), 1) << std::hex << j1 << " " << j2;
            if (inTable && w[0] == u[0]) {
                ++same;
            } else {
                ASSERT_EQ(w[0], u'?') << std::hex << j1 << " " << j2;
                ++replaced;
            }
        }
    }
    iconv_close(cd);
    EXPECT_GT(same, 250);  // the IBM extension kanji and a few signs
    EXPECT_GT(replaced, 8000);
}

TEST_F(CodePages, EucToWideAndString) {
    std::string euc = Bytes({0xC6, 0xFC, 0xCB, 0xDC, 0x41});   // 日本A
    WCHAR w[16];
    EXPECT_EQ(EucToWide(euc.data(), static_cast<int>(euc.size()), w), 3);
    EXPECT_EQ(WStrView(w), u"\x65E5\x672C" u"A");
    CString s;
    EXPECT_EQ(EucToString(euc.c_str(), 0, s), 3);
    EXPECT_EQ(s.Str(), u"\x65E5\x672C" u"A");
}

// ---- own UTF-8 ----

TEST(OwnUtf8, EncodesAndDecodesEachLength) {
    struct Case {
        std::u16string wide;
        std::string utf8;
    } cases[] = {
        {u"A", "A"},
        {u"\xE9", Bytes({0xC3, 0xA9})},
        {u"\x3042", Bytes({0xE3, 0x81, 0x82})},
        {u"\xD83D\xDE00", Bytes({0xF0, 0x9F, 0x98, 0x80})},
        {u"\xFFFF", Bytes({0xEF, 0xBF, 0xBF})},
        {u"a\x07FF\x0800", Bytes({'a', 0xDF, 0xBF, 0xE0, 0xA0, 0x80})},
    };
    for (const Case& c : cases) {
        char out[32];
        int n = WideToUtf8(c.wide.data(), static_cast<int>(c.wide.size()), out);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.utf8);
        EXPECT_EQ(out[n], 0);
        WCHAR w[32];
        int units = Utf8ToWide(c.utf8.data(), static_cast<int>(c.utf8.size()), w);
        EXPECT_EQ(std::u16string(w, static_cast<std::size_t>(units)), c.wide);
        EXPECT_EQ(w[units], 0);
    }
}

TEST(OwnUtf8, CutSequencesAreDropped) {
    char out[8];
    std::u16string loneHigh = u"a\xD83D";
    EXPECT_EQ(WideToUtf8(loneHigh.data(), 2, out), 1);
    EXPECT_EQ(std::string(out), "a");
    WCHAR w[8];
    EXPECT_EQ(Utf8ToWide("a\xE3\x81", 3, w), 1);
    EXPECT_EQ(WStrView(w), u"a");
    EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98", 3, w), 0);
    EXPECT_EQ(w[0], 0);
}

TEST_F(CodePages, Utf8AndNarrowThroughTheConversionCodePage) {
    char out[32];
    // 日本 as UTF-8 into 932.
    EXPECT_EQ(Utf8ToMb("\xE6\x97\xA5\xE6\x9C\xAC", 6, out), 4);
    EXPECT_EQ(std::string(out), "\x93\xFA\x96\x7B");
    // The whole narrow text converts, up to its last byte.
    EXPECT_EQ(MbToUtf8("abc", 3, out), 3);
    EXPECT_EQ(std::string(out), "abc");
    EXPECT_EQ(MbToUtf8("\x82\xA0", 2, out), 3);
    EXPECT_EQ(std::string(out), "\xE3\x81\x82");
    CString s;
    EXPECT_EQ(Utf8ToString("x\xC3\xA9", 0, s), 2);
    EXPECT_EQ(s.Str(), u"x\xE9");
}

// With UTF-8 as the conversion code page a character can take three bytes
// from one unit: the room the caller gives (2 * len + 2) is what counts.
TEST_F(CodePages, Utf8ToMbInCodePage65001KeepsTheWholeText) {
    SetConversionCodePage(65001);
    const std::string text = "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86";  // あいう
    std::string out(2 * text.size() + 2, '#');
    EXPECT_EQ(Utf8ToMb(text.data(), static_cast<int>(text.size()), out.data()), 9);
    EXPECT_EQ(std::string(out.c_str()), text);
}

TEST(HasUtf8Sequence, LeadBytesAndTheirContinuations) {
    struct Case {
        std::string bytes;
        int len;
        BOOL result;
    } cases[] = {
        {"plain ascii", 11, FALSE},
        {Bytes({0xC3, 0xA9}), 2, TRUE},
        {Bytes({0xC3, 0xA9}), 1, FALSE},                 // only the length counts
        {Bytes({0xE3, 0x81, 0x82}), 3, TRUE},
        {Bytes({0xE3, 0x81, 0x41}), 3, FALSE},
        {Bytes({0x82, 0xA0, 0x82, 0xA2}), 4, FALSE},     // Shift_JIS
        // A failed lead byte skips the bytes it claimed: C3 41 skips the
        // 41, so the C3 A9 after it still counts.
        {Bytes({0xC3, 0x41, 0xC3, 0xA9}), 4, TRUE},
        // E3 41 is skipped with two bytes, so the A9 after the C3 it hid is
        // never seen as part of a pair.
        {Bytes({0xE3, 0x41, 0xC3, 0xA9}), 4, FALSE},
    };
    for (const Case& c : cases) EXPECT_EQ(HasUtf8Sequence(c.bytes.data(), c.len), c.result) << c.bytes;
    EXPECT_FALSE(HasUtf8Sequence(nullptr, 4));
}

// ---- streams and blocks ----

TEST_F(CodePages, StreamMbToWideKeepsADoubleByteCharacterWholeAcrossBlocks) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        // byte 8190 is the lead byte of 日 (93 FA)
        {"lead at 8190", std::string(8189, 'a') + "\x93\xFA" + "tail"},
        // byte 8190 is the trail byte 0x82 of ｂ (82 82), whose value is also a lead byte
        {"trail at 8190", std::string(8188, 'a') + "\x82\x82" + "tail"},
        {"short", std::string("\x82\xA0x")},
        {"lone lead at the end", std::string("ab\x82")},
    };
    for (const Case& c : cases) {
        CMemFile src;
        CMemFile dst;
        Fill(src, c.text.data(), c.text.size());
        ConvertStreamMbToWide(&src, nullptr, &dst);
        std::u16string expect = MultiByteToUtf16String(932, c.text);
        std::string got = ReadAllOf(dst);
        ASSERT_EQ(got.size() % 2, 0u) << c.name;
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(got.data()), got.size() / 2), expect) << c.name;

        CMemFile src2;
        CMemFile dst2;
        Fill(src2, c.text.data(), c.text.size());
        ConvertStreamMbToUtf8(&src2, nullptr, &dst2);
        EXPECT_EQ(ReadAllOf(dst2), Utf16ToUtf8(expect)) << c.name;
    }
}

TEST_F(CodePages, StreamMbToWideKeepsUtf8SequencesWholeInCodePage65001) {
    SetConversionCodePage(65001);
    std::string text = std::string(8189, 'a') + "\xE3\x81\x82" + "z";
    CMemFile src;
    CMemFile dst;
    Fill(src, text.data(), text.size());
    ConvertStreamMbToWide(&src, nullptr, &dst);
    std::u16string expect = std::u16string(8189, u'a') + u"\x3042z";
    std::string got = ReadAllOf(dst);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(got.data()), got.size() / 2), expect);
}

TEST(StreamWideToUtf8, SurrogatePairAcrossTheBlockBoundaryStaysWhole) {
    // 4095 units, then a pair whose high half is the block's last unit.
    std::u16string text = std::u16string(4095, u'x') + u"\xD83D\xDE00" + u"\x3042";
    CMemFile src;
    CMemFile dst;
    Fill(src, text.data(), text.size() * 2);
    ConvertStreamWideToUtf8(&src, nullptr, &dst);
    EXPECT_EQ(ReadAllOf(dst), Utf16ToUtf8(text));
}

std::string Narrow(UINT cp, std::u16string_view w) {
    int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

TEST_F(CodePages, BlockConvertersReadUpToTheCount) {
    std::string utf8 = "A\xE6\x97\xA5\xC3\xA9" "B";   // A日éB
    CMemFile src;
    CMemFile dst;
    Fill(src, utf8.data(), utf8.size());
    EXPECT_EQ(ConvertBlockUtf8ToMb(&src, 6, &dst), 6u);   // A日é
    EXPECT_EQ(ReadAllOf(dst), Narrow(932, u"A\x65E5\xE9"));
    EXPECT_EQ(src.GetPosition(), 6u);
    CMemFile empty;
    EXPECT_EQ(ConvertBlockUtf8ToMb(&empty, 6, &dst), 0u);

    std::u16string wide = u"x\x3042yz";
    CMemFile wsrc;
    CMemFile wdst;
    Fill(wsrc, wide.data(), wide.size() * 2);
    EXPECT_EQ(ConvertBlockWideToMb(&wsrc, 5, &wdst), 3u);   // two whole units: x and あ
    EXPECT_EQ(ReadAllOf(wdst), Bytes({'x', 0x82, 0xA0}));
    CMemFile wempty;
    EXPECT_EQ(ConvertBlockWideToMb(&wempty, 8, &wdst), 0u);
}

// ---- font records ----

TEST_F(CodePages, FontRecordsConvertTheFaceName) {
    LOGFONTW w{};
    w.lfHeight = -12;
    w.lfWeight = 700;
    w.lfCharSet = 128;
    w.lfPitchAndFamily = 0x31;
    std::u16string face = u"\xFF2D\xFF33 Gothic";   // ＭＳ Gothic
    std::copy(face.begin(), face.end(), w.lfFaceName);

    LOGFONTA a;
    std::memset(&a, 0xEE, sizeof a);
    LogFontWToA(&w, &a);
    EXPECT_EQ(std::memcmp(&a, &w, 28), 0);
    EXPECT_EQ(std::string(a.lfFaceName), "\x82\x6C\x82\x72 Gothic");

    LOGFONTW back;
    std::memset(&back, 0xEE, sizeof back);
    LogFontAToW(&a, &back);
    EXPECT_EQ(std::memcmp(&back, &w, 28), 0);
    EXPECT_EQ(WStrView(back.lfFaceName), face);

    // A face name of 32 full characters has no terminator; its narrow form
    // does not fit 31 bytes and comes out empty rather than cut mid-character.
    LOGFONTW full{};
    std::fill(std::begin(full.lfFaceName), std::end(full.lfFaceName), u'\x3042');
    LogFontWToA(&full, &a);
    EXPECT_EQ(a.lfFaceName[0], 0);

    LOGFONTW copy;
    CopyLogFont(w, copy);
    EXPECT_EQ(std::memcmp(&copy, &w, sizeof w), 0);
}

TEST_F(CodePages, FontRecordsThroughAFile) {
    LOGFONTW w{};
    w.lfHeight = 20;
    w.lfFaceName[0] = u'Z';
    CMemFile f;
    WriteLogFont(&f, &w);
    EXPECT_EQ(f.GetLength(), 92u);
    f.SeekToBegin();
    LOGFONTW r{};
    EXPECT_TRUE(ReadLogFont(&f, &r));
    EXPECT_EQ(std::memcmp(&r, &w, sizeof w), 0);

    CMemFile shortFile;
    Fill(shortFile, &w, 50);
    EXPECT_FALSE(ReadLogFont(&shortFile, &r));
}

}  // namespace
