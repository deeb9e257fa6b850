/*
 * Writes typed values through HxProfile, reads them back, and also compares the raw text left in
 * the settings file, so both the round trip and the stored format are pinned. The tests on the
 * fixture share one pattern: Store plants hand-made text, Stored shows what a typed writer
 * produced, and File names the temporary file that both use. Binary data appears as letters A to
 * P, one per half byte with the high half first. The settings file set by InitProfile is state
 * shared by the static functions, so it has to be set before anything is written. The plain colour
 * helpers need no file and are tested without the fixture.
 */
#include "util/sys/profilevalues.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/clipboard.h"
#include "platform/utf16.h"
#include "tests/support/tempdir.h"
#include "util/sys/profile.h"
#include "util/text/textutil.h"

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Googletest builds a new fixture object for each test, so each one starts with its own directory
// object and no values left over from another test.
class ProfileValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        // Writes are guarded by the settings mutex, named when the settings file opens.
        HxProfile::InitProfile(U16(Path("settings.ini")).c_str());
        // Kept as a member because File hands out a pointer into this string; a temporary would be
        // gone before the profile call read it.
        m_file = U16(Path("v.ini"));
    }
    std::string Path(const std::string& name) const { return m_dir.path() + "/" + name; }
    LPCWSTR File() const { return m_file.c_str(); }
    // The stored text, read as the profile functions give it.
    std::string Stored(LPCWSTR key, LPCWSTR section = u"S") const {
        return HxProfile::GetProfileString(section, key, u"<none>", File()).ToUtf8();
    }
    void Store(LPCWSTR key, LPCWSTR text) { HxProfile::WriteProfileString(u"S", key, text, File()); }

    testsupport::TempDir m_dir{"profilevalues"};
    std::u16string m_file;
};

// Copies the bytes of the double into an integer, so that comparison sees every bit. With == on
// doubles, -0.0 and 0.0 would count as equal and a lost sign would go unnoticed.
std::uint64_t Bits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

TEST_F(ProfileValuesTest, DoublesRoundTripBitForBit) {
    const double values[] = {0.1, -0.0, DBL_MAX, 1.5, -1.2345678901234567e-300, DBL_TRUE_MIN, 1e21};
    for (double v : values) {
        EXPECT_EQ(HxProfile::WriteProfileDouble(u"S", u"d", v, File()), 1);
        const double back = HxProfile::GetProfileDouble(u"S", u"d", 42.0, File());
        EXPECT_EQ(Bits(back), Bits(v)) << v;
    }
    // The loop left 1e21 under this key, so 0.1 is written again. Its bits are 0x3FB999999999999A;
    // stored lowest byte first, 9A becomes JK, each 99 becomes JJ, B9 becomes LJ and 3F becomes
    // DP.
    HxProfile::WriteProfileDouble(u"S", u"d", 0.1, File());
    EXPECT_EQ(Stored(u"d"), "0.1(JKJJJJJJJJJJLJDP)");

    // PIDP at the end of the letters is F8 3F, the top two bytes of 1.5, and the twelve A's are
    // six zero bytes. In the third row the letters therefore give 1.5 although the decimal text
    // says 7.
    struct Case {
        const char16_t* text;
        double value;
    } cases[] = {
        {u"2.5", 2.5},                     // edited by hand
        {u"2.5(AAAA)", 2.5},               // letters of the wrong length: the decimal text
        {u"7(AAAAAAAAAAAAPIDP)", 1.5},     // the letters win
        {u"-3e2(", -300.0},
        {u"(AAAAAAAAAAAAPIDP)", 0.0},      // the letters are the only part, read as decimal text
    };
    for (const Case& c : cases) {
        Store(u"h", c.text);
        EXPECT_EQ(HxProfile::GetProfileDouble(u"S", u"h", 42.0, File()), c.value) << Utf16ToUtf8(c.text);
    }
    // An empty value counts as missing and gives the default 42, whereas the last row above, which
    // has text but no leading number, gives 0.
    Store(u"h", u"");
    EXPECT_EQ(HxProfile::GetProfileDouble(u"S", u"h", 42.0, File()), 42.0);
    EXPECT_EQ(HxProfile::GetProfileDouble(u"S", u"missing", 42.0, File()), 42.0);
}

TEST_F(ProfileValuesTest, IntegersAsDecimalAndHexadecimalText) {
    HxProfile::WriteProfileInt64(u"S", u"big", -9000000000000000000LL, File());
    EXPECT_EQ(Stored(u"big"), "-9000000000000000000");
    EXPECT_EQ(HxProfile::GetProfileInt64(u"S", u"big", 0, File()), -9000000000000000000LL);
    HxProfile::WriteProfileHex(u"S", u"hex", 0x1A2B, File());
    EXPECT_EQ(Stored(u"hex"), "1A2B");
    EXPECT_EQ(HxProfile::GetProfileHex(u"S", u"hex", 0, File()), 0x1A2B);
    // A negative number is written as its 32-bit two's complement pattern, so the reader must
    // accept all eight digits and return -1 rather than clamp at the largest positive int.
    HxProfile::WriteProfileHex(u"S", u"hex", -1, File());
    EXPECT_EQ(Stored(u"hex"), "FFFFFFFF");
    EXPECT_EQ(HxProfile::GetProfileHex(u"S", u"hex", 0, File()), -1);

    // Reading skips leading blanks and stops at the first character that is not a digit. Text
    // without a number gives 0, not the default; only the empty value gives the default 5. A
    // number too large for 64 bits stops at LLONG_MAX.
    struct Case {
        const char16_t* text;
        LONGLONG value;
    } cases[] = {{u"12abc", 12}, {u"  -7", -7}, {u"abc", 0}, {u"99999999999999999999", LLONG_MAX}, {u"", 5}};
    for (const Case& c : cases) {
        Store(u"i", c.text);
        EXPECT_EQ(HxProfile::GetProfileInt64(u"S", u"i", 5, File()), c.value) << Utf16ToUtf8(c.text);
    }
    EXPECT_EQ(HxProfile::GetProfileHex(u"S", u"missing", 77, File()), 77);
}

TEST_F(ProfileValuesTest, ColoursWrittenAndRead) {
    // All bits set is stored as "-1" instead of an RGB text. In other colours red is the low byte,
    // so 0x030201 is written as RGB(1,2,3).
    HxProfile::WriteProfileColor(u"S", u"c", 0xFFFFFFFFu, File());
    EXPECT_EQ(Stored(u"c"), "-1");
    EXPECT_EQ(HxProfile::GetProfileColor(u"S", u"c", 5, File()), 0xFFFFFFFFu);
    HxProfile::WriteProfileColor(u"S", u"c", 0x030201u, File());
    EXPECT_EQ(Stored(u"c"), "RGB(1,2,3)");
    EXPECT_EQ(HxProfile::GetProfileColor(u"S", u"c", 5, File()), 0x030201u);

    // For CMYK(50,0,0,0) red is 1 - 0.5 = 0.5, and 0.5 * 255 + 0.5 truncates to 128, hence 0x80 in
    // the low byte. Without rounding 49.6 to 50 first, the grey row would come out as 0x81. In the
    // last four rows the two readers differ: GetProfileColor takes a leading number or falls back
    // to its default, while ParseColorSpec gives 0.
    struct Case {
        const char16_t* text;
        COLORREF stored;  // GetProfileColor with the default 0x123456
        COLORREF spec;    // ParseColorSpec
    } cases[] = {
        {u"rgb(1,2,3)", 0x030201, 0x030201},
        {u"RGB(300,2,3)", 0x03022C, 0x03022C},     // low byte of each
        {u"#00AA00", 0x00AA00, 0x00AA00},
        {u"CMYK(0,0,0,100)", 0x000000, 0x000000},
        {u"cmy(0,0,0)", 0xFFFFFF, 0xFFFFFF},
        {u"CMYK(50,0,0,0)", 0xFFFF80, 0xFFFF80},
        {u"CMYK(0,0,0,49.6)", 0x808080, 0x808080},  // percentages are rounded: 50
        {u"ARGB(128,1,2,3)", 0x80030201, 0x80030201},
        {u"12345", 12345, 0},
        {u"RGB(1,2)", 1, 0},
        {u"RGB()", 0x123456, 0},
        {u"", 0x123456, 0},
    };
    for (const Case& c : cases) {
        Store(u"c", c.text);
        EXPECT_EQ(HxProfile::GetProfileColor(u"S", u"c", 0x123456, File()), c.stored) << Utf16ToUtf8(c.text);
        EXPECT_EQ(ParseColorSpec(c.text), c.spec) << Utf16ToUtf8(c.text);
    }
    EXPECT_EQ(ParseColorSpec(nullptr), 0u);
}

TEST(ColourHelpersTest, UnitsPercentagesAndUpperCase) {
    // The values sit on both sides of the rounding steps: 0.001 * 255 + 0.5 is 0.755 and gives 0,
    // 0.002 gives 1.01 and so 1, 0.998 gives 254.99 and so 254. Fractions outside 0 to 1 are
    // clamped, not wrapped.
    struct Case {
        double fraction;
        BYTE byte;
    } units[] = {{0.0, 0}, {0.001, 0}, {0.002, 1}, {0.5, 128}, {0.998, 254}, {0.999, 255}, {1.0, 255}, {2.0, 255},
                 {-1.0, 0}};
    for (const auto& u : units) EXPECT_EQ(UnitToByte(u.fraction), u.byte) << u.fraction;
    struct PercentCase {
        const char16_t* text;
        int value;
    } percents[] = {{u"12.5", 13}, {u"12.4", 12}, {u"100", 100}, {u"abc", 0}, {u"", 0}};
    for (const auto& p : percents) EXPECT_EQ(ParsePercent(p.text), p.value) << Utf16ToUtf8(p.text);
    EXPECT_EQ(ParsePercent(nullptr), 0);
    // The outputs start at -1, which no expected channel equals, so a pointer that is never
    // written through shows up as a failure.
    double r = -1, g = -1, b = -1;
    // Red is 1 - (0.2 * 0.5 + 0.5) = 0.4, green 1 - (0.4 * 0.5 + 0.5) = 0.3, and blue reaches full
    // ink and gives 0.
    CmykToRgbUnit(0.2, 0.4, 1.0, 0.5, &r, &g, &b);
    EXPECT_DOUBLE_EQ(r, 0.4);
    EXPECT_DOUBLE_EQ(g, 0.3);
    EXPECT_DOUBLE_EQ(b, 0.0);
    EXPECT_EQ(CmykToRgb(0, 100, 100, 0), 0x0000FFu);  // red
    // The ä shows that letters beyond ASCII are raised too.
    EXPECT_EQ(ToUpperCopy(u"rgb(ä)"), CString(u"RGB(Ä)"));
    EXPECT_EQ(ToUpperCopy(nullptr), CString());
}

TEST_F(ProfileValuesTest, BytesAndFonts) {
    const BYTE five[5] = {0, 1, 0x7F, 0x80, 0xFF};
    EXPECT_EQ(HxProfile::WriteProfileBinary(u"S", u"b", five, 5, File()), 1);
    EXPECT_EQ(Stored(u"b"), "AAABHPIAPP");
    // Filled with 9 so that the failed read below can be seen to write nothing: five stored bytes
    // do not fit in four, and the reader returns 0 instead of a partial copy.
    BYTE buffer[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(HxProfile::GetProfileBinary(u"S", u"b", buffer, 4, File()), 0);
    EXPECT_EQ(buffer[0], 9);  // left alone
    EXPECT_EQ(HxProfile::GetProfileBinary(u"S", u"b", buffer, 5, File()), 5);
    EXPECT_EQ(std::memcmp(buffer, five, 5), 0);
    EXPECT_EQ(HxProfile::GetProfileBinary(u"S", u"missing", buffer, 5, File()), 0);

    // Zeroed first because the structure is later compared with memcmp, which also looks at the
    // unused characters after the face name.
    LOGFONTW font = {};
    font.lfHeight = -16;
    font.lfWeight = 700;
    font.lfItalic = 1;
    SetStringN(font.lfFaceName, u"MS Gothic", LF_FACESIZE);
    HxProfile::WriteProfileFont(u"S", u"f", &font, File());
    // Two letters for each of the 92 bytes of LOGFONTW.
    EXPECT_EQ(Stored(u"f").size(), 184u);
    LOGFONTW def = {};
    def.lfHeight = 3;
    const LOGFONTW back = HxProfile::GetProfileLogFont(u"S", u"f", def, File());
    EXPECT_EQ(std::memcmp(&back, &font, sizeof font), 0);

    // The short form: face and height, width 0, everything else kept.
    Store(u"g", u"Arial,12");
    LOGFONTW edited = font;
    // A nonzero width, so that the reset to 0 by the short form is visible.
    edited.lfWidth = 8;
    // GetProfileFont changes the font passed in and returns the same contents; the fields that the
    // text does not name keep the values they had in the argument.
    const LOGFONTW result = HxProfile::GetProfileFont(u"S", u"g", edited, File());
    EXPECT_EQ(CString(edited.lfFaceName), CString(u"Arial"));
    EXPECT_EQ(edited.lfHeight, 12);
    EXPECT_EQ(edited.lfWidth, 0);
    EXPECT_EQ(edited.lfWeight, 700);
    EXPECT_EQ(edited.lfItalic, 1);
    EXPECT_EQ(std::memcmp(&result, &edited, sizeof edited), 0);
    EXPECT_EQ(HxProfile::GetProfileLogFont(u"S", u"g", def, File()).lfHeight, 3);  // not 92 bytes

    // Without a comma there is no height, so the 12 from the previous read stays. The face is cut
    // to LF_FACESIZE - 1 characters to leave room for the terminator.
    Store(u"g", u"A very long face name that does not fit");
    HxProfile::GetProfileFont(u"S", u"g", edited, File());
    EXPECT_EQ(CString(edited.lfFaceName), CString(u"A very long face name that does"));  // 31 characters
    EXPECT_EQ(edited.lfHeight, 12);
    LOGFONTW full = {};
    HxProfile::GetProfileFont(u"S", u"f", full, File());
    EXPECT_EQ(std::memcmp(&full, &font, sizeof font), 0);
}

TEST_F(ProfileValuesTest, MovableBlocks) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 300);
    auto* p = static_cast<BYTE*>(GlobalLock(block));
    // The cast keeps the low byte of i * 7; 7 is odd, so the first 256 bytes are all different and
    // a shifted or reordered byte would be noticed.
    for (int i = 0; i < 300; ++i) p[i] = static_cast<BYTE>(i * 7);
    GlobalUnlock(block);
    EXPECT_EQ(HxProfile::WriteProfileGlobal(u"S", u"g", block, File()), 1);
    HGLOBAL back = HxProfile::GetProfileGlobal(u"S", u"g", File());
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back, block);
    ASSERT_EQ(GlobalSize(back), 300u);
    EXPECT_EQ(std::memcmp(GlobalLock(back), GlobalLock(block), 300), 0);
    EXPECT_EQ(GlobalFlags(block), 1u);  // the writer left its own lock balanced
    GlobalUnlock(back);
    GlobalUnlock(block);
    GlobalFree(back);
    GlobalFree(block);

    // Writing a null handle removes the key. Reading a missing key then yields a real block of
    // size 0, which the caller must still free; a null handle comes back only for the "@None" file
    // here.
    EXPECT_EQ(HxProfile::WriteProfileGlobal(u"S", u"g", nullptr, File()), 1);
    EXPECT_EQ(Stored(u"g"), "<none>");
    HGLOBAL empty = HxProfile::GetProfileGlobal(u"S", u"g", File());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(GlobalSize(empty), 0u);
    GlobalFree(empty);
    EXPECT_EQ(HxProfile::GetProfileGlobal(u"S", u"g", u"@None"), nullptr);
}

TEST_F(ProfileValuesTest, Sections) {
    WriteAll(Path("s.ini"), "[A]\r\nk1=v1\r\nk2=v 2\r\n[B]\r\nx=y\r\n");
    EXPECT_EQ(HxProfile::GetProfileSection(u"A", U16(Path("s.ini")).c_str()), CString(u"k1=v1\r\nk2=v 2\r\n"));
    EXPECT_EQ(HxProfile::GetProfileSection(u"missing", U16(Path("s.ini")).c_str()), CString());
    EXPECT_EQ(HxProfile::GetProfileSection(u"A", u"@none"), CString());

    // More than the first buffer's 1,048,576 characters.
    std::string big = "[Big]\r\n";
    // Gathers the same lines as the file but without the section header, since GetProfileSection
    // returns only the lines below it.
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        const std::string line = "key" + std::to_string(i) + "=" + std::string(60, 'a' + i % 26);
        big += line + "\r\n";
        expected += line + "\r\n";
    }
    // Guards the test itself: the lines come to 1,408,890 characters, and with shorter ones the
    // path past the first buffer would no longer be exercised.
    ASSERT_GT(expected.size(), 1048576u);
    WriteAll(Path("big.ini"), big);
    EXPECT_EQ(HxProfile::GetProfileSection(u"Big", U16(Path("big.ini")).c_str()).ToUtf8(), expected);
}

TEST_F(ProfileValuesTest, EscapedAndScrambledStrings) {
    // Blanks are stored as \t, which keeps leading and trailing ones visible in the file; a
    // backslash is doubled so that it cannot be taken for the start of an escape.
    struct Case {
        const char16_t* value;
        const char* stored;
    } cases[] = {
        {u"a b\\c\r\n", "a\\tb\\\\c\\r\\n"},
        {u"  two  ", "\\t\\ttwo\\t\\t"},
        {u"日本語", "日本語"},
    };
    for (const Case& c : cases) {
        HxProfile::WriteProfileStringEx(u"S", u"e", c.value, FALSE, File());
        EXPECT_EQ(Stored(u"e"), c.stored);
        EXPECT_EQ(HxProfile::GetProfileStringEx(u"S", u"e", FALSE, u"def", File()), CString(c.value));

        HxProfile::WriteProfileStringEx(u"S", u"x", c.value, TRUE, File());
        const std::string scrambled = Stored(u"x");
        // Counted in UTF-16 units, two bytes each and two letters per byte: the three Japanese
        // characters give 12 letters, though they take nine bytes in UTF-8.
        EXPECT_EQ(scrambled.size(), 4 * U16(c.stored).size()) << "4 letters per unit of the escaped text";
        EXPECT_EQ(scrambled.find_first_not_of("ABCDEFGHIJKLMNOP"), std::string::npos);
        EXPECT_EQ(HxProfile::GetProfileStringEx(u"S", u"x", TRUE, u"def", File()), CString(c.value));
    }

    // A backslash at the end or before an unknown letter is kept as it stands, \t reads back as a
    // blank, and an empty value gives the default.
    struct Read {
        const char16_t* stored;
        const char16_t* value;
    } reads[] = {{u"ends\\", u"ends\\"}, {u"x\\qy", u"x\\qy"}, {u"\\t", u" "}, {u"", u"def"}};
    for (const Read& r : reads) {
        Store(u"r", r.stored);
        EXPECT_EQ(HxProfile::GetProfileStringEx(u"S", u"r", FALSE, u"def", File()), CString(r.value))
            << Utf16ToUtf8(r.stored);
    }
    EXPECT_EQ(HxProfile::GetProfileStringEx(u"S", u"missing", TRUE, u"def", File()), CString(u"def"));
    HxProfile::WriteProfileStringEx(u"S", u"e", nullptr, FALSE, File());
    EXPECT_EQ(Stored(u"e"), "<none>");
}

// The file name "@None", in any of the letter cases tried here, means no store: writes report
// success without creating a file, and reads give the caller's default.
TEST_F(ProfileValuesTest, NoStore) {
    const BYTE byte = 1;
    EXPECT_EQ(HxProfile::WriteProfileInt64(u"S", u"k", 1, u"@none"), 1);
    EXPECT_EQ(HxProfile::WriteProfileDouble(u"S", u"k", 1, u"@NONE"), 1);
    EXPECT_EQ(HxProfile::WriteProfileBinary(u"S", u"k", &byte, 1, u"@None"), 1);
    EXPECT_EQ(HxProfile::WriteProfileStringEx(u"S", u"k", u"v", TRUE, u"@None"), 1);
    EXPECT_FALSE(Exists("@None"));
    EXPECT_EQ(HxProfile::GetProfileInt64(u"S", u"k", 3, u"@None"), 3);
    EXPECT_EQ(HxProfile::GetProfileColor(u"S", u"k", 4, u"@None"), 4u);
    EXPECT_EQ(HxProfile::GetProfileDouble(u"S", u"k", 0.5, u"@None"), 0.5);
    EXPECT_EQ(HxProfile::GetProfileStringEx(u"S", u"k", TRUE, u"d", u"@None"), CString(u"d"));
    LOGFONTW def = {};
    def.lfHeight = 9;
    EXPECT_EQ(HxProfile::GetProfileLogFont(u"S", u"k", def, u"@None").lfHeight, 9);
}

TEST_F(ProfileValuesTest, SettingsFileSiblingsAndObjectForm) {
    HxProfile::InitProfile(U16(Path("app.ini")).c_str());
    const std::string folder = m_dir.path() + "/";
    // A null name takes the base name of the settings file and a null extension takes its
    // extension; the folder is that of the settings file in each case.
    struct Case {
        const char16_t* name;
        const char16_t* ext;
        std::string path;
    } cases[] = {
        {nullptr, nullptr, folder + "app.ini"},
        {u"other", u".log", folder + "other.log"},
        {nullptr, u".bak", folder + "app.bak"},
        {u"x", nullptr, folder + "x.ini"},
    };
    for (const Case& c : cases) EXPECT_EQ(HxProfile::GetProfileSiblingPath(c.name, c.ext).ToUtf8(), c.path);

    // The object holds a section and a default key. A null key in its calls means that default
    // key, and with no file named the value goes to the settings file, where the static function
    // finds it.
    HxProfile bound(u"Sec", u"Key");
    bound.WriteString(u"value", nullptr);
    bound.WriteString(u"other", u"Second");
    EXPECT_EQ(HxProfile::GetProfileString(u"Sec", u"Key"), CString(u"value"));
    EXPECT_EQ(bound.GetString(nullptr, u"d"), CString(u"value"));
    EXPECT_EQ(bound.m_lastValue, CString(u"value"));
    EXPECT_EQ(bound.GetString(u"Second", u"d"), CString(u"other"));
    EXPECT_EQ(bound.GetString(u"Missing", u"d"), CString(u"d"));

    // With a null section a write is dropped and a read gives the default, or an empty string when
    // the default is null as well.
    HxProfile unbound(nullptr, u"Key");
    unbound.WriteString(u"lost", nullptr);
    EXPECT_EQ(unbound.GetString(nullptr, u"d"), CString(u"d"));
    EXPECT_EQ(unbound.GetString(nullptr, nullptr), CString());
    // Moves the shared settings file away from app.ini, so later calls that name no file do not
    // reach the values written here.
    HxProfile::InitProfile(U16(Path("reset.ini")).c_str());
}

}  // namespace
