/*
 * Checks the text conversions for colours, numbers, angles and dates against tables of literal
 * inputs and expected results, then sends some formatted texts back through their parsers. The
 * rounding tests run twice, with the process-wide theApiLoader emptied and loaded, because the
 * same text is expected either way. The date tests pin the time zone and the clock, since local
 * time and missing fields depend on both. Tests that change such shared state undo it afterwards,
 * so the order in which they run does not matter.
 */
#include "util/text/numtext.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "geo/points.h"
#include "platform/datetime.h"
#include "platform/utf16.h"
#include "platform/wintime.h"
#include "tests/support/timezone.h"
#include "util/sys/apiloader.h"

namespace {

std::string U8(const CString& s) { return s.ToUtf8(); }

// ---- colours ----

TEST(ColorText, ParseAndFormat) {
    // Both parsers are compared on the same text. "#102030" has red 10 in front, which belongs in
    // the low byte, hence 0x302010. "#fff" is the number 0x000FFF, so red is 00, green 0F and blue
    // FF, giving 0xFF0F00 and not white.
    struct Case {
        const char16_t* text;
        COLORREF plain;
        COLORREF argb;
    } cases[] = {
        {u"#102030", 0x302010, 0xFF302010},
        {u"#80102030", 0x80302010, 0x80302010},
        {u"#fff", 0xFF0F00, 0xFFFF0F00},      // short texts are read as a number too
        {u"102030", 0x102030, 0xFF102030},    // no '#': the number unchanged
        {u"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // The label tests for null first, so that the null row never hands a null pointer to the
        // converter.
        EXPECT_EQ(ParseColor(c.text), c.plain) << (c.text ? Utf16ToUtf8(c.text) : "null");
        EXPECT_EQ(ParseColorArgb(c.text), c.argb) << (c.text ? Utf16ToUtf8(c.text) : "null");
    }
    EXPECT_EQ(U8(FormatColor(0x302010)), "#102030");
    EXPECT_EQ(U8(FormatColor(0xFF0A0B0C)), "#ff0c0b0a");
    EXPECT_EQ(U8(FormatColor(0)), "#000000");
    // Round trips in both forms.
    for (COLORREF c : {0x00ABCDEFu, 0x80123456u, 0xFF000001u})
        EXPECT_EQ(ParseColorArgb(FormatColor(c)), (c >> 24) ? c : (c | 0xFF000000u)) << std::hex << c;
}

// ---- numbers ----

TEST(NumberText, ParseNumberOrRatio) {
    // The comma goes before the division, so "1,234/2" is 1234 / 2 = 617. A denominator of 0 or -2
    // is not above zero and leaves the numerator alone, which also rules out a division by zero.
    struct Case {
        const char16_t* text;
        double value;
    } cases[] = {
        {u"1,234/2", 617},
        {u"3/0", 3},
        {u"3/-2", 3},
        {u"1/4", 0.25},
        {u"-1,000.5", -1000.5},
        {u"abc", 0},
        {u"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(ParseNumberOrRatio(c.text), c.value);
    // Only the first 990 characters are read.
    std::u16string longText = std::u16string(989, u'0') + u"12";
    // The text has 991 characters: 989 zeros, then '1' as the 990th and '2' as the 991st. Reading
    // one character too many would give 12, one too few 0.
    EXPECT_DOUBLE_EQ(ParseNumberOrRatio(longText.c_str()), 1);
}

TEST(NumberText, ParseFraction) {
    // A sign in the denominator flips the numerator, so "-3/-4" becomes 3/4. A lone "7" is {0, 0}
    // and not 7/1, while "x/2" does have a second part and keeps its 2 beside a numerator of 0.
    struct Case {
        const char16_t* text;
        INT n, d;
    } cases[] = {
        {u"3/-4", -3, 4},
        {u"-3/-4", 3, 4},
        {u" 5/ 8", 5, 8},
        {u"7", 0, 0},
        {u"", 0, 0},
        {nullptr, 0, 0},
        {u"x/2", 0, 2},
        {u"1/-2147483648", -1, INT_MIN},   // no positive counterpart: kept
    };
    for (const Case& c : cases) {
        HxFraction f = ParseFraction(c.text);
        EXPECT_EQ(f.numerator, c.n) << (c.text ? Utf16ToUtf8(c.text) : "null");
        EXPECT_EQ(f.denominator, c.d) << (c.text ? Utf16ToUtf8(c.text) : "null");
    }
}

TEST(NumberText, ClampedIntegers) {
    // The values sit on both sides of each limit. 2147483648 is one past INT_MAX, so the 64-bit
    // form returns it exactly and the 32-bit form stops at INT_MAX. In "- 5" the blank after the
    // sign already ends the number, before any digit.
    struct Case {
        const char16_t* text;
        LONGLONG value64;
        int value32;
    } cases[] = {
        {u" \t-42x7", -42, -42},
        {u"+17", 17, 17},
        {u"\n5", 0, 0},  // only blanks and tabs are skipped
        {u"- 5", 0, 0},
        {u"9223372036854775807", LLONG_MAX, INT_MAX},
        {u"9223372036854775808", LLONG_MAX, INT_MAX},
        {u"-9223372036854775808", LLONG_MIN, INT_MIN},
        {u"-99999999999999999999999", LLONG_MIN, INT_MIN},
        {u"2147483648", 2147483648LL, INT_MAX},
        {u"-2147483649", -2147483649LL, INT_MIN},
        {u"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string label = c.text ? Utf16ToUtf8(c.text) : "null";
        EXPECT_EQ(ParseClampedInt64(c.text), c.value64) << label;
        EXPECT_EQ(ParseClampedInt(c.text), c.value32) << label;
    }
}

// ---- degrees, minutes, seconds ----

TEST(DmsText, FormatWithCarry) {
    // 10.2575 leaves 0.2575 * 60 = 15.45 minutes, and 0.45 * 60 = 27 seconds. For 35.999999 the
    // seconds are 59.9964, which round to 60 and turn minute 59 into 60 and degree 35 into 36.
    // -0.25 has zero whole degrees, so its sign has to be written separately from the degree
    // number.
    struct Case {
        double x;
        int decimals;
        const char* text;
    } cases[] = {
        {-35.5, 1, "-35:30:00.0"},
        {35.999999, 0, "36:00:00"},      // the seconds round to 60 and carry twice
        {135.5083333333, 2, "135:30:30.00"},
        {0, 0, "0:00:00"},
        {1.0 / 3600, 3, "0:00:01.000"},
        {10.2575, 0, "10:15:27"},
        {-0.25, 1, "-0:15:00.0"},
        {12.5, -4, "12:30:00"},          // decimals clamped to 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(U8(FormatDMS(c.x, c.decimals)), c.text) << c.x;
        WCHAR buf[kNumTextBufferSize];
        EXPECT_EQ(Utf16ToUtf8(FormatDMSBuf(c.x, c.decimals, buf)), c.text);
    }
    // Without a buffer, the function's own.
    LPWSTR own = FormatDMSBuf(1.5, 0, nullptr);
    // The text is compared before the next call, because that call writes "2:30:00" into the same
    // buffer.
    EXPECT_EQ(Utf16ToUtf8(own), "1:30:00");
    EXPECT_EQ(FormatDMSBuf(2.5, 0, nullptr), own);
}

TEST(DmsText, HugeAndInvalidValuesStayBounded) {
    std::string huge = U8(FormatDMS(1e300, 2));
    // Written out in full, 1e300 would need 301 digits and overrun the 128-unit buffer; the
    // degrees are expected to stop at INT_MAX. rfind with position 0 tests only for a prefix.
    EXPECT_EQ(huge.rfind("2147483647:", 0), 0u) << huge;
    EXPECT_LT(huge.size(), static_cast<std::size_t>(kNumTextBufferSize));
    // For NaN only the length is fixed; the text itself is left open.
    EXPECT_LT(U8(FormatDMS(std::nan(""), 2)).size(), static_cast<std::size_t>(kNumTextBufferSize));
}

TEST(DmsText, PartsInThreeForms) {
    CStringArray parts;
    FormatDMSParts(-35.5083333333, 1, parts);
    ASSERT_EQ(parts.GetSize(), 9);
    // The sign of -35.508... is gone, as the parts describe the absolute value. With one decimal
    // the seconds widths are 4 and 3, and "30.0" already fills the wider one, so the three groups
    // look alike.
    const char* expect[9] = {"35", "30", "30.0", "35", "30", "30.0", "35", "30", "30.0"};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(U8(parts[i]), expect[i]) << i;

    FormatDMSParts(5.0 + 3.0 / 60 + 4.5 / 3600, 1, parts);
    // Small minutes and seconds tell the groups apart: 4.5 is "04.5" and " 4.5" at width 4, but
    // "4.5" at width 3.
    const char* padded[9] = {"5", "03", "04.5", "5", " 3", " 4.5", "5", "3", "4.5"};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(U8(parts[i]), padded[i]) << i;

    FormatDMSParts(35.999999, 0, parts);   // the carry first
    const char* carried[9] = {"36", "00", "00", "36", " 0", " 0", "36", "0", "0"};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(U8(parts[i]), carried[i]) << i;
}

TEST(DmText, FormatWithCarry) {
    // 0.5083 * 60 is 30.498 minutes, which gives 30.50, 30.5 or 30 depending on the decimals.
    // 0.99999 * 60 is 59.9994, which rounds to 60.0 and must become the next degree instead of
    // "10:60.0".
    struct Case {
        double x;
        int decimals;
        const char* text;
    } cases[] = {
        {35.5083, 2, "35:30.50"},
        {35.5083, 0, "35:30"},
        {-35.5083, 1, "-35:30.5"},
        {10.99999, 1, "11:00.0"},       // the fraction rounds to a whole minute
        {10.75, 3, "10:45.000"},
    };
    for (const Case& c : cases) EXPECT_EQ(U8(FormatDM(c.x, c.decimals)), c.text) << c.x;
    EXPECT_EQ(Utf16ToUtf8(FormatDMBuf(1.5, 0, nullptr)), "1:30");
}

TEST(DmsText, Parse) {
    // 35:30:36 is 35 + 0.5 + 0.01 = 35.51. The full-width colon literal is split in two because a
    // hexadecimal escape takes in every hex digit that follows, so an unsplit "30" would become
    // part of the escape.
    struct Case {
        const char16_t* text;
        double value;
    } cases[] = {
        {u"S35:30:36", -35.51},
        {u"35.30.36", 35.51},
        {u"-35:30:36.5", -(35 + 30 / 60.0 + 36.5 / 3600)},
        {u"E135:00:00", 135},
        {u"W135", -135},
        {u"35\xFF1A" u"30", 35.5},      // full-width colon
        {u"35:3036", 35.5},             // the minutes field is cut to two characters
        {u"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_NEAR(ParseDMS(c.text), c.value, 1e-12);
}

TEST(DmText, Parse) {
    EXPECT_NEAR(ParseDM(u"35:30.5"), 35 + 30.5 / 60, 1e-12);
    EXPECT_NEAR(ParseDM(u"S35:30.5"), -(35 + 30.5 / 60), 1e-12);
    EXPECT_NEAR(ParseDM(u"N10"), 10, 1e-12);
    EXPECT_EQ(ParseDM(nullptr), 0);
}

TEST(AngleText, ParseAngleChoosesTheForm) {
    EXPECT_NEAR(ParseAngle(u"35:30"), 35.5, 1e-12);
    EXPECT_NEAR(ParseAngle(u"35;30"), 35.5, 1e-12);
    // Two dots make this degrees, minutes and seconds, 35 + 30/60 + 36/3600; the single dot in the
    // next text makes it a decimal number. Both come to 35.51.
    EXPECT_NEAR(ParseAngle(u"N35.30.36"), 35.51, 1e-12);
    EXPECT_NEAR(ParseAngle(u"35.51"), 35.51, 1e-12);   // a plain decimal number
    EXPECT_NEAR(ParseAngle(u"-12.25"), -12.25, 1e-12);
    EXPECT_EQ(ParseAngle(u""), 0);
}

TEST(AngleText, LonLatPairs) {
    // Starting values that no row expects, so that an output left unwritten shows up.
    double lon = 99;
    double lat = 99;
    ParseLonLatDMSPair(u"E135:30:00 N35:15:00", lon, lat);
    EXPECT_NEAR(lon, 135.5, 1e-12);
    EXPECT_NEAR(lat, 35.25, 1e-12);
    ParseLonLatDMSPair(u"W135:30:00 S35:15:00", lon, lat);
    EXPECT_NEAR(lon, -135.5, 1e-12);
    EXPECT_NEAR(lat, -35.25, 1e-12);
    ParseLonLatDMSPair(u"-10:00:00 -20:30:00", lon, lat);
    EXPECT_NEAR(lon, -10, 1e-12);
    EXPECT_NEAR(lat, -20.5, 1e-12);
    // lat still holds -20.5 from the call before; the missing second angle must reset it to 0, not
    // leave it alone.
    ParseLonLatDMSPair(u"10:00:00", lon, lat);
    EXPECT_NEAR(lon, 10, 1e-12);
    EXPECT_EQ(lat, 0);

    // Degrees and minutes: letters place each angle; a first token without a
    // letter is the latitude, a second one the longitude.
    ParseLonLatDMPair(u"N35:15.0 E135:30.0", lon, lat);
    EXPECT_NEAR(lon, 135.5, 1e-12);
    EXPECT_NEAR(lat, 35.25, 1e-12);
    ParseLonLatDMPair(u"35:15.0 135:30.0", lon, lat);
    EXPECT_NEAR(lon, 135.5, 1e-12);
    EXPECT_NEAR(lat, 35.25, 1e-12);
    // Here the longitude comes first although an unlettered first token would be the latitude, so
    // the letters have to win over the position.
    ParseLonLatDMPair(u"W1:30.0 S2:30.0", lon, lat);
    EXPECT_NEAR(lon, -1.5, 1e-12);
    EXPECT_NEAR(lat, -2.5, 1e-12);
}

TEST(AngleText, FormatThenParseRoundTrips) {
    // Three decimals of a second are steps of 0.001 / 3600, about 2.8e-7 degrees, so rounding
    // stays within the 1e-6 tolerance. -0.001 becomes "-0:00:03.600" and checks that a sign before
    // zero degrees is read back.
    for (double x : {0.0, 12.345678, -45.5, 179.999, -0.001}) {
        EXPECT_NEAR(ParseDMS(FormatDMS(x, 3)), x, 1e-6) << x;
        EXPECT_NEAR(ParseDM(FormatDM(x, 6)), x, 1e-6) << x;
    }
}

// ---- general, fixed and grouped number text ----

// The number texts snap and round through the optional DECIMAL
// conversions; both with and without them the usual values read the same.
class NumberFormat : public ::testing::TestWithParam<bool> {
protected:
    // Emptying the loader first gives the false run a known start, whatever ran earlier in the
    // process.
    void SetUp() override {
        theApiLoader.FreeAll();
        if (GetParam()) theApiLoader.Load();
    }
    void TearDown() override { theApiLoader.FreeAll(); }
};

TEST_P(NumberFormat, FormatDouble) {
    // 1e16 and 5e-11 fall in the exponent ranges, while 1e-101 lies below them and rounds to zero
    // like any tiny value. 2.5 and 0.125 are exact halves in binary, so "3" and "0.13" show
    // rounding away from zero and not to even. 1 + 1/3 keeps 14 decimals, which with its integer
    // digit makes 15 significant digits.
    struct Case {
        double x;
        int digits;
        const char* text;
    } cases[] = {
        {0.1 + 0.2, 10, "0.3"},
        {1234.5, 2, "1234.5"},
        {2.0, 3, "2"},
        {1e16, 3, "1.000e+16"},
        {-0.0000001, 3, "0"},
        {5e-11, 2, "5.00e-11"},
        {1e-101, 3, "0"},
        {-1.5, 4, "-1.5"},
        {2.5, 0, "3"},
        {-0.4, 0, "0"},   // never "-0"
        {10.0, 20, "10"},
        {-4.0, 20, "-4"},
        // 15 significant digits at most, so that nothing of the binary
        // representation (or of the snap's nudge) shows.
        {12.5, 20, "12.5"},
        {1234.5, 20, "1234.5"},
        {-135.123456, 20, "-135.123456"},
        {3e9, 20, "3000000000"},
        {1.0 / 3.0 + 1, 20, "1.33333333333333"},
        {-12345678901234.5, 6, "-12345678901234.5"},
        {0.125, 2, "0.13"},
        {1.0 / 3.0, 5, "0.33333"},
    };
    for (const auto& c : cases) EXPECT_EQ(U8(FormatDouble(c.x, c.digits)), c.text) << c.x << " digits " << c.digits;
}

TEST_P(NumberFormat, FormatFixedKeepsTrailingZeros) {
    // The double nearest 2.675 lies slightly below the half, so rounding its binary value directly
    // would give 2.67; it has to be snapped to its decimal value first.
    struct Case {
        double x;
        int decimals;
        const char* text;
    } cases[] = {
        {2.675, 2, "2.68"}, {1.5, 0, "2"}, {-1.25, 1, "-1.3"}, {1, 3, "1.000"}, {0.1 + 0.2, 4, "0.3000"},
    };
    for (const auto& c : cases) EXPECT_EQ(U8(FormatFixed(c.x, c.decimals)), c.text) << c.x;
}

TEST_P(NumberFormat, ThousandsSeparators) {
    // In -123456 the minus sign must not count as a digit, or the text would start with "-,". For
    // 1e16 the requested 2 decimals are ignored in favour of the fixed 15.
    struct Case {
        double x;
        int decimals;
        const char* text;
    } cases[] = {
        {-1234567.25, 2, "-1,234,567.25"},
        {999, 0, "999"},
        {1000, 0, "1,000"},
        {-123456, 0, "-123,456"},
        {123456.789, 1, "123,456.8"},
        {12, 2, "12.00"},
        {1e-11, 2, "0.00"},
        {1e16, 2, "1.000000000000000e+16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(U8(FormatNumberWithCommas(c.x, c.decimals)), c.text) << c.x;
        WCHAR buffer[kNumTextBufferSize];
        EXPECT_EQ(FormatNumberWithCommasBuf(buffer, c.x, c.decimals), buffer);
        EXPECT_EQ(Utf16ToUtf8(buffer), c.text) << c.x;
    }
    LPWSTR shared = FormatNumberWithCommasBuf(nullptr, 1000, 0);
    EXPECT_EQ(Utf16ToUtf8(shared), "1,000");
    EXPECT_EQ(FormatNumberWithCommasBuf(nullptr, 5, 0), shared);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutDecimal, NumberFormat, ::testing::Bool());

TEST(NumberText, FormatDoubleWithDecimalConversions) {
    theApiLoader.Load();
    // 17 characters at most: 14 integer digits leave room for 3 decimals,
    // and the snap to 15 significant digits keeps the half exact.
    EXPECT_EQ(U8(FormatDouble(12345678901234.5, 6)), "12345678901234.5");
    // The binary sum is just below 0.8 (0.7999999999999999), and the snap to 15 significant digits
    // removes that error. The next value has 16 digits, whose last one is rounded into the 15th.
    EXPECT_EQ(U8(FormatDouble(0.1 + 0.7, 20)), "0.8");
    EXPECT_EQ(U8(FormatDouble(1.234567890123456, 20)), "1.23456789012346");
    // No fixture cleans up here. The checks above are EXPECT and not ASSERT, so a failed
    // comparison still reaches this call.
    theApiLoader.FreeAll();
}

// ---- hemisphere angle texts ----

TEST(AngleText, HemisphereLetters) {
    // Longitudes wrap by full turns: 190.5 - 360 = -169.5, hence W. Latitudes fold at the pole:
    // 100 becomes 180 - 100 = 80, and 300 becomes -60. The function pointer lets both formatters
    // share the table.
    struct Case {
        CString (*f)(double, int);
        double x;
        int decimals;
        const char* text;
    } cases[] = {
        {FormatLonDMS, 135.5, 0, "E135:30:00"},
        {FormatLonDMS, 190.5, 1, "W169:30:00.0"},   // brought into [-180, 180]
        {FormatLonDMS, -0.25, 0, "W0:15:00"},
        {FormatLatDMS, 100, 0, "N80:00:00"},        // folded like a latitude
        {FormatLatDMS, -35.5, 1, "S35:30:00.0"},
        {FormatLatDMS, 300, 0, "S60:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(U8(c.f(c.x, c.decimals)), c.text) << c.x;
    EXPECT_EQ(Utf16ToUtf8(FormatLatDMSBuf(-10, 0, nullptr)), "S10:00:00");
    EXPECT_EQ(Utf16ToUtf8(FormatLonDMSBuf(10, 0, nullptr)), "E10:00:00");
}

TEST(AngleText, LonLatPoints) {
    WCHAR buffer[kNumTextBufferSize];
    EXPECT_EQ(Utf16ToUtf8(FormatLonLatDMS(_FPOINT(135.5, 35.25), 1, buffer)), "E135:30:00.0 N35:15:00.0");
    EXPECT_EQ(Utf16ToUtf8(FormatLonLatDMS(_FPOINT(190, 100), 0, buffer)), "W170:00:00 N80:00:00");
    EXPECT_EQ(Utf16ToUtf8(FormatLonLatDMS(_FPOINT(190, 100), kLonLatRaw, buffer)), "E190:00:00 N100:00:00");
    // Only the low four bits of 0x12 count as decimals, giving 2 and not 18.
    EXPECT_EQ(Utf16ToUtf8(FormatLonLatDMS(_FPOINT(-1.5, -2.5), 0x12, nullptr)), "W1:30:00.00 S2:30:00.00");
    // Degrees and minutes, latitude first.
    EXPECT_EQ(Utf16ToUtf8(FormatLonLatDM(_FPOINT(139.5, 35.5083), 2, buffer)), "N35:30.50 E139:30.00");
    EXPECT_EQ(Utf16ToUtf8(FormatLonLatDM(_FPOINT(-190, -35.5), 0, nullptr)), "S35:30 E170:00");

    _FPOINT p = ParseLonLatDMS(u"E135:30:00 N35:15:00");
    EXPECT_DOUBLE_EQ(p.x, 135.5);
    EXPECT_DOUBLE_EQ(p.y, 35.25);
    EXPECT_EQ(p.z, 0);
    p = ParseLonLatDMS(u"W135:30:00 S35:15:00");
    EXPECT_DOUBLE_EQ(p.x, -135.5);
    EXPECT_DOUBLE_EQ(p.y, -35.25);
    p = ParseLonLatDM(u"N35:30.5 E139:30");
    EXPECT_DOUBLE_EQ(p.x, 139.5);
    EXPECT_NEAR(p.y, 35.5 + 0.5 / 60, 1e-12);
    p = ParseLonLatDMS(nullptr);
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    // What the formatter writes, the parser reads back.
    p = ParseLonLatDMS(FormatLonLatDMS(_FPOINT(-71.0625, 42.36), 2, buffer));
    // -71.0625 is 71:03:45 west and 42.36 is 42:21:36 north, both whole seconds, so two decimals
    // lose nothing.
    EXPECT_NEAR(p.x, -71.0625, 1e-6);
    EXPECT_NEAR(p.y, 42.36, 1e-6);
}

// ---- dates ----

// A zone without summer time, nine hours east of UTC, and a clock standing
// at 2010-07-08 09:10:11 JST.
class DateText : public ::testing::Test {
protected:
    void SetUp() override {
        // In this POSIX form the sign counts west of UTC as positive, so -9 means nine hours east.
        testsupport::SetTimeZone("JST-9");
        SetTestClock(UnixTimeToFileTime(kNow));
    }
    void TearDown() override { ClearTestClock(); }
    static constexpr DWORD kNow = 1278547811u;
    // As a member it is built before SetUp and destroyed after TearDown, so its lifetime encloses
    // the change of zone.
    testsupport::TimeZoneRestorer restoreZone;
};

TEST_F(DateText, FormatPadsWithSpaces) {
    // 2001-02-03 04:05:06 JST is 2001-02-02 19:05:06 UTC.
    EXPECT_EQ(U8(FormatDateTime(981140706u)), "2001/ 2/ 3  4:05:06");
    EXPECT_EQ(U8(FormatDateTime(1700000000u)), "2023/11/15  7:13:20");
    EXPECT_EQ(U8(FormatDateTime(0)), "2010/ 7/ 8  9:10:11");          // 0 is now
    // The count is above 2147483647 and would be negative if read as a signed 32-bit number.
    EXPECT_EQ(U8(FormatDateTime(2200000000u)), "2039/ 9/19  8:06:40");  // past 2038
}

TEST_F(DateText, ParseIsTheInverseOfFormat) {
    EXPECT_EQ(ParseDateTime(u"2001/ 2/ 3  4:05:06"), 981140706u);
    EXPECT_EQ(ParseDateTime(u"2001.2.3 4:5:6"), 981140706u);
    EXPECT_EQ(ParseDateTime(u"01/2/3\\4;5,6"), 981140706u);   // two-digit year, every separator
    // The values start at one day because 0 cannot make the trip: the formatter takes it for the
    // current time.
    for (DWORD t : {86400u, 981140706u, 1700000000u, 2200000000u})
        EXPECT_EQ(ParseDateTime(FormatDateTime(t)), t) << t;
}

TEST_F(DateText, MissingFieldsComeFromNowAndShortYearsAreCompleted) {
    EXPECT_EQ(ParseDateTime(u""), kNow);
    EXPECT_EQ(ParseDateTime(nullptr), kNow);
    EXPECT_EQ(U8(FormatDateTime(ParseDateTime(u"99/1/2"))), "1999/ 1/ 2  9:10:11");
    EXPECT_EQ(U8(FormatDateTime(ParseDateTime(u"2012"))), "2012/ 7/ 8  9:10:11");
    EXPECT_EQ(U8(FormatDateTime(ParseDateTime(u"39/6/1 0:0:0"))), "2039/ 6/ 1  0:00:00");
    // 100 is not below 40, so it gets 1900 added like 99 does and ends up as 2000.
    EXPECT_EQ(U8(FormatDateTime(ParseDateTime(u"100/6/1 0:0:0"))), "2000/ 6/ 1  0:00:00");
}

TEST_F(DateText, FieldsTheTimeClassRefusesThrow) {
    // 40 is the first short year completed to 19xx, and 1940 lies before the 1970 start of the
    // time count. The other rows go one past the last valid month, hour and minute.
    EXPECT_THROW(ParseDateTime(u"40/6/1"), CAtlException);      // 1940
    EXPECT_THROW(ParseDateTime(u"2001/13/1"), CAtlException);
    EXPECT_THROW(ParseDateTime(u"2001/1/1 24:00:00"), CAtlException);
    EXPECT_THROW(ParseDateTime(u"2001/1/1 0:60:00"), CAtlException);
}

}  // namespace
