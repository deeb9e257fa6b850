/*
 * Checks the angle functions against tables of inputs and expected results, one loop per table.
 * The radian tables cover the quadrants, the axes and the zero vector, and the degree tables
 * concentrate on values at and just past the limits where a wrap or fold changes branch.
 */
#include "geo/angles.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const double kPi = 3.141592653589793;

TEST(DirectionAngleTest, QuadrantsAndAxes) {
    // The zero vector shares the result of (0, -1), since dx = 0 without a positive dy gives
    // 3pi/2.
    struct Case { double dx, dy, expected; } cases[] = {
        {1, 0, 0},           {1, 1, kPi / 4},       {0, 1, kPi / 2},
        {-1, 1, 3 * kPi / 4}, {-1, 0, kPi},          {-1, -1, 5 * kPi / 4},
        {0, -1, 3 * kPi / 2}, {1, -1, 7 * kPi / 4},  {0, 0, 3 * kPi / 2},
        {2, 2 * std::sqrt(3.0), kPi / 3},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(DirectionAngle(c.dx, c.dy), c.expected) << c.dx << "," << c.dy;
    }
}

TEST(DirectionAngleTest, SignedFormsAndLineFolds) {
    // For (-1, -1) the signed angle is -3pi/4; adding pi gives the axis pi/4, and adding 2pi gives
    // the normalized 5pi/4.
    struct Case { double dx, dy, safe, axis, normalized; } cases[] = {
        {0, 0, kPi / 2, kPi / 2, kPi / 2},
        {0, -3, -kPi / 2, -kPi / 2, 3 * kPi / 2},
        {0, 3, kPi / 2, kPi / 2, kPi / 2},
        {-1, 0, kPi, 0, kPi},
        {-1, -1, -3 * kPi / 4, kPi / 4, 5 * kPi / 4},
        {-1, 1, 3 * kPi / 4, -kPi / 4, 3 * kPi / 4},
        {1, -1, -kPi / 4, -kPi / 4, 7 * kPi / 4},
        {2, 1, std::atan2(1.0, 2.0), std::atan2(1.0, 2.0), std::atan2(1.0, 2.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
        EXPECT_DOUBLE_EQ(Atan2Safe(c.dx, c.dy), c.safe);
        EXPECT_DOUBLE_EQ(Atan2Guarded(c.dx, c.dy), c.safe);
        EXPECT_DOUBLE_EQ(AxisAngle(c.dx, c.dy), c.axis);
        EXPECT_DOUBLE_EQ(NormalizeRadian(c.dx, c.dy), c.normalized);
    }
}

TEST(AngleAtVertexTest, TurnsBetweenIncomingDirections) {
    // In the second row the directions into p2 are 3pi/2 and 0; their difference -3pi/2 is
    // negative, so 2pi is added and pi/2 remains. The last row has third coordinates that must not
    // affect the angle.
    struct Case { _FPOINT p1, p2, p3; double expected; } cases[] = {
        {{0, 0}, {1, 0}, {1, 1}, 3 * kPi / 2},
        {{1, 1}, {1, 0}, {0, 0}, kPi / 2},
        {{0, 0}, {1, 0}, {2, 0}, kPi},
        {{0, 0}, {1, 0}, {0, 0}, 0},
        {{0, 0, 50}, {1, 1, -7}, {2, 0, 3}, kPi / 2},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(AngleAtVertex(c.p1, c.p2, c.p3), c.expected);
    }
}

TEST(WrapAngleTest, KeepsSignAndPeriod) {
    struct Case { double x, m, expected; } cases[] = {
        {725, 360, 5},   {-725, 360, -5}, {360, 360, 0},   {359, 360, 359},
        {-359.5, 360, -359.5}, {1080.25, 360, 0.25}, {12.5, 0, 12.5}, {-12.5, 0, -12.5},
        {7, 2, 1},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(WrapAngle(c.x, c.m), c.expected) << c.x << " mod " << c.m;
    }
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign has to be checked through signbit.
    double negZero = WrapAngle(-360, 360);
    EXPECT_EQ(negZero, 0.0);
    EXPECT_TRUE(std::signbit(negZero));
    EXPECT_FALSE(std::signbit(WrapAngle(360, 360)));
}

TEST(DegreeFoldTest, DifferencesAndRanges) {
    // 350 against 10 differs by 340, and the way round through 360 is the shorter one, 20.
    struct Diff { double a, b, expected; } diffs[] = {
        {350, 10, 20}, {10, 350, 20}, {90, -90, 180}, {0, 0, 0},
        {-10, 10, 20}, {750, 15, 15}, {-170, 170, 20}, {100, 30, 70},
    };
    for (const auto& c : diffs) {
        EXPECT_DOUBLE_EQ(AngleDiffDeg(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
    // 540 wraps to 180, which stays as it is because the limit is inclusive, and folds to 0.
    struct One { double x, normalized, folded; } ones[] = {
        {190, -170, -10},  {-180, -180, 0},  {540, 180, 0},    {-190, 170, 10},
        {45, 45, 45},      {100, 100, 80},   {-100, -100, -80}, {300, -60, -60},
        {-300, 60, 60},    {90, 90, 90},     {270, -90, -90},  {-270, 90, 90},
        {450, 90, 90},     {-90, -90, -90},
    };
    for (const auto& c : ones) {
        EXPECT_DOUBLE_EQ(NormalizeDeg180(c.x), c.normalized) << c.x;
        EXPECT_DOUBLE_EQ(FoldDeg90(c.x), c.folded) << c.x;
    }
}

}  // namespace
