/*
 * Pins the rounding routines to exact doubles, with the DECIMAL conversions absent and then with
 * them loaded. Which path runs depends on global state, theApiLoader and VarDecTable, so each
 * fixture sets that state in SetUp before the test body runs. Fallback results that are not whole
 * sit one unit in the last place off the neat decimal, and the comparisons are exact so that this
 * offset is proved. The DECIMAL tests repeat several of the same inputs and get the neat decimal
 * back.
 */
#include "geo/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "util/sys/apiloader.h"

namespace {

// memcpy is the defined way to reread the bytes; a pointer cast would break the aliasing rules.
double FromBits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

std::uint64_t Bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Toward +infinity, so for a negative value the neighbour larger in magnitude is Down(x), not
// Up(x).
double Up(double x) { return std::nextafter(x, INFINITY); }
double Down(double x) { return std::nextafter(x, -INFINITY); }

// Without the loader's DECIMAL conversions: the bit-pattern fallbacks.
class FallbackRounding : public ::testing::Test {
protected:
    void SetUp() override { theApiLoader.FreeAll(); }
};

// With the DECIMAL conversions loaded.
class DecimalRounding : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, so missing conversions cannot be mistaken for
    // wrong rounding.
    void SetUp() override {
        theApiLoader.Load();
        ASSERT_NE(VarDecTable[VARDEC_FROM_R8], nullptr);
        ASSERT_NE(VarDecTable[VAR_R8_FROM_DEC], nullptr);
    }
    void TearDown() override { theApiLoader.FreeAll(); }
};

// 0x3FF00000FFFFFFFF tells the two counter widths apart: the 48-bit count carries and gives
// 0x3FF0000100000000, the 32-bit one wraps to 0x3FF0000000000000. The sign bit lies outside both
// counters, so counting up enlarges negative values too.
TEST_F(FallbackRounding, BitPatternNudges) {
    struct Case {
        const char* name;
        double (*f)(double);
        std::uint64_t in;
        std::uint64_t out;
    } cases[] = {
        {"away from zero, 1.0", NextAwayFromZero, 0x3FF0000000000000ull, 0x3FF0000000000001ull},
        {"away from zero, -1.0", NextAwayFromZero, 0xBFF0000000000000ull, 0xBFF0000000000001ull},
        {"away from zero, carry", NextAwayFromZero, 0x3FF00000FFFFFFFFull, 0x3FF0000100000000ull},
        {"away from zero, low 48 all ones", NextAwayFromZero, 0x3FF0FFFFFFFFFFFFull, 0x3FF0FFFFFFFFFFFFull},
        {"nudge up", DecimalNudgeUp, 0x3FF0000000000000ull, 0x3FF0000000000001ull},
        {"nudge up wraps in 32 bits", DecimalNudgeUp, 0x3FF00000FFFFFFFFull, 0x3FF0000000000000ull},
        {"nudge down", DecimalNudgeDown, 0x3FF0000000000001ull, 0x3FF0000000000000ull},
        {"nudge down wraps in 32 bits", DecimalNudgeDown, 0x3FF0000000000000ull, 0x3FF00000FFFFFFFFull},
        {"nudge down negative", DecimalNudgeDown, 0xBFF0000000000002ull, 0xBFF0000000000001ull},
    };
    for (const auto& c : cases) EXPECT_EQ(Bits(c.f(FromBits(c.in))), c.out) << c.name;
}

TEST_F(FallbackRounding, SnapAndFloor) {
    EXPECT_EQ(SnapDoubleToDecimal(7.0), 7.0);
    EXPECT_EQ(SnapDoubleToDecimal(0.0), 0.0);
    EXPECT_EQ(SnapDoubleToDecimal(-2147483648.0), -2147483648.0);
    EXPECT_EQ(SnapDoubleToDecimal(0.1), Up(0.1));
    EXPECT_EQ(SnapDoubleToDecimal(-0.1), Down(-0.1));
    // Whole, but beyond 32 bits: snapped like any other value.
    EXPECT_EQ(SnapDoubleToDecimal(3e9), Up(3e9));
    EXPECT_TRUE(std::isnan(SnapDoubleToDecimal(std::numeric_limits<double>::quiet_NaN())));

    EXPECT_EQ(FloorSnapped(Down(1025.0)), 1025.0);  // the snap lifts it to 1025
    // Just below 3 the low 48 bits are all ones: the nudge cannot move it.
    EXPECT_EQ(FloorSnapped(Down(3.0)), 2.0);
    EXPECT_EQ(FloorSnapped(-0.5), -1.0);
    EXPECT_EQ(FloorSnapped(0.0), 0.0);
    EXPECT_EQ(FloorSnapped(2.5), 2.0);
}

struct RoundCase {
    double x;
    int digits;
    int mode;
    double expected;
};

template <std::size_t N>
void ExpectRounding(const RoundCase (&cases)[N]) {
    for (const RoundCase& c : cases)
        EXPECT_EQ(RoundToDigits(c.x, c.digits, c.mode), c.expected)
            << c.x << " digits " << c.digits << " mode " << c.mode;
}

// An exact half is nudged past the half before rounding, so even mode turns 2.5 into 3, not 2.
// 1.25 at one digit goes 12.5, 13, 1.3, then Up(1.3) from the final snap; 1200 and 3 are 32-bit
// whole numbers, which the snap leaves alone.
TEST_F(FallbackRounding, RoundingModes) {
    const RoundCase cases[] = {
        {2.675, 2, 0, 2.6800000000000006},
        {-2.5, 0, 0, -3.0},
        {1234.5, -2, 0, 1200.0},
        {1.25, 1, 0, Up(1.3)},
        {-1.25, 1, 0, Down(-1.3)},
        {-1.25, 1, 1, -1.3000000000000003},
        {1.25, 1, 1, Up(1.2)},
        {1.21, 1, 2, 1.3000000000000003},
        {-1.25, 1, 2, Down(-1.2)},
        {-1.29, 1, 3, -1.2000000000000002},
        {1.29, 1, 3, Up(1.2)},
        {2.5, 0, 4, 3.0},
        {3.5, 0, 4, 4.0},
        {1.25, 1, 9, Up(1.3)},  // unknown mode: nearest
    };
    ExpectRounding(cases);
    // The named functions must agree with the mode numbers; these calls repeat rows of the table.
    EXPECT_EQ(RoundToDigitsNearest(2.675, 2), 2.6800000000000006);
    EXPECT_EQ(RoundToDigitsFloor(-1.25, 1), -1.3000000000000003);
    EXPECT_EQ(RoundToDigitsCeil(1.21, 1), 1.3000000000000003);
    EXPECT_EQ(RoundToDigitsTrunc(-1.29, 1), -1.2000000000000002);
    EXPECT_EQ(RoundToDigitsEven(2.5, 0), 3.0);
}

// 4.0 scaled is 4e15, where doubles lie 0.5 apart. A nudge would give 4e15 + 0.5 and ceil would go
// on to the next integer, so a value already whole must not be nudged.
TEST_F(FallbackRounding, WholeValuesStayWhole) {
    // Scaled past 2^52 the values are whole already; rounding keeps them.
    for (int mode = 0; mode <= 4; ++mode) {
        EXPECT_EQ(RoundToDigits(4.0, 15, mode), 4.0) << mode;
        EXPECT_EQ(RoundToDigits(10.0, 15, mode), 10.0) << mode;
        EXPECT_EQ(RoundToDigits(-10.0, 15, mode), -10.0) << mode;
        EXPECT_EQ(RoundToDigits(1e6, 12, mode), 1e6) << mode;
    }
}

TEST_F(FallbackRounding, ScaleBeyondTheDoubleRangeKeepsTheValue) {
    // x * 10^digits overflows (or is 0 * inf): there is nothing left to
    // round, and the value comes back snapped like any rounded value.
    for (int mode = 0; mode <= 4; ++mode) {
        EXPECT_EQ(RoundToDigits(1e300, 20, mode), Up(1e300)) << mode;
        EXPECT_EQ(RoundToDigits(-1.7e308, 1, mode), Down(-1.7e308)) << mode;
        EXPECT_EQ(RoundToDigits(0.0, 400, mode), 0.0) << mode;
    }
    EXPECT_TRUE(std::isnan(RoundToDigitsNearest(std::numeric_limits<double>::quiet_NaN(), 2)));
}

TEST_F(DecimalRounding, RoundTripReplacesTheNudges) {
    EXPECT_EQ(SnapDoubleToDecimal(0.1 + 0.2), 0.3);
    EXPECT_EQ(SnapDoubleToDecimal(Down(3.0) * 10), 30.0);
    // Up and down agree here, because a successful round trip replaces the nudge.
    EXPECT_EQ(DecimalNudgeUp(0.30000000000000004), 0.3);
    EXPECT_EQ(DecimalNudgeDown(0.30000000000000004), 0.3);
    const RoundCase cases[] = {
        {2.5, 0, 4, 2.0},  // rint sees the exact half now
        {3.5, 0, 4, 4.0},
        {2.675, 2, 0, 2.68},
        {-1.25, 1, 1, -1.3},
        {1.21, 1, 2, 1.3},
        {-1.29, 1, 3, -1.2},
        {0.285, 2, 1, 0.28},
    };
    ExpectRounding(cases);
}

// The fallback is chosen per value, so it still applies with the conversions loaded.
TEST_F(DecimalRounding, ValuesBeyondTheDecimalRangeFallBack) {
    // 1e30 does not fit a DECIMAL: the bit nudge is used instead.
    EXPECT_EQ(SnapDoubleToDecimal(1e30), Up(1e30));
}

}  // namespace
