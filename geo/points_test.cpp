/*
 * Pins down the edges of the point and box routines: which comparisons are strict, how rounding
 * treats halves, and what empty input does to a destination. Many tests run a small table through
 * a loop, and the outcode test sends one table through every 2-D overload so that the forms cannot
 * drift apart. Expected values are mostly compared exactly, which works because the inputs are
 * chosen to need no rounding. Where a function may leave its output alone, the output is preset to
 * a recognisable value first.
 */
#include "geo/points.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

namespace {

TEST(ToleranceTest, BoundsAreStrictOrInclusiveAsNamed) {
    // With 0 as one operand the difference is exactly 1e-10, so this fails only because the bound
    // is strict.
    EXPECT_FALSE(NearlyEqual(0, 1e-10));
    EXPECT_TRUE(NearlyEqual(0, 0.5e-10));
    // Near 3 a double is spaced about 4e-16 apart, far too fine to push a difference of 0.9e-10
    // over the bound.
    EXPECT_TRUE(NearlyEqual(-3, -3 - 0.9e-10));
    EXPECT_FALSE(NearlyEqualEps(0, 0.5, 0.5));
    EXPECT_TRUE(NearlyEqualEps(0, 0.25, 0.5));
    EXPECT_TRUE(WithinEps(0, 0.5, 0.5));
    EXPECT_FALSE(WithinEps(0, 0.75, 0.5));
    // Both x and y differ by exactly eps, which is allowed, and the z values 5 and 9 play no part.
    EXPECT_TRUE(PointsNearlyEqual(_FPOINT(0, 0, 5), _FPOINT(0.5, -0.5, 9), 0.5));
    EXPECT_FALSE(PointsNearlyEqual(_FPOINT(0, 0), _FPOINT(0.75, 0), 0.5));
    EXPECT_FALSE(PointsNearlyEqual(_FPOINT(0, 0), _FPOINT(0, -0.75), 0.5));
}

TEST(PointTest, EqualityIgnoresZ) {
    EXPECT_TRUE(_FPOINT(1, 2, 5) == _FPOINT(1, 2, 7));
    // Checked separately from == so that the two operators stay opposites when z differs.
    EXPECT_FALSE(_FPOINT(1, 2, 5) != _FPOINT(1, 2, 7));
    EXPECT_TRUE(_FPOINT(1, 2) != _FPOINT(1, 3));
    EXPECT_TRUE(_FPOINT(1, 2) != _FPOINT(0, 2));
}

TEST(PointTest, IntegerPointRoundsHalfAwayFromZero) {
    // Each row gives the input and then the rounded result. -1.4999 becomes -1.9999 and is cut to
    // -1, while -0.5 reaches -1.0 and stays -1.
    struct Case { double x, y, z; LONG ex, ey, ez; } cases[] = {
        {-2.5, 2.5, 0.49, -3, 3, 0},
        {1.4999, -1.4999, -0.5, 1, -1, -1},
        {0.5, -0.49, 7, 1, 0, 7},
        {-7.6, 7.6, 0, -8, 8, 0},
    };
    for (const auto& c : cases) {
        _LPOINT p(c.x, c.y, c.z);
        EXPECT_EQ(p.x, c.ex) << c.x;
        EXPECT_EQ(p.y, c.ey) << c.y;
        EXPECT_EQ(p.z, c.ez) << c.z;
        // Goes through the constructor that takes an _FPOINT, which must round the same way as the
        // one taking three doubles.
        _LPOINT q{_FPOINT(c.x, c.y, c.z)};
        EXPECT_EQ(q.x, c.ex);
        EXPECT_EQ(q.z, c.ez);
    }
    // 3e9 lies above the largest 32-bit value, about 2.147e9, yet the result is the minimum rather
    // than a value clamped to the top.
    EXPECT_EQ(RoundHalfAway(3e9), INT32_MIN);
    EXPECT_EQ(RoundHalfAway(NAN), INT32_MIN);
    // Adding 0.5 gives 2147483647.5, still under the exclusive limit of 2147483648, so the largest
    // LONG survives.
    EXPECT_EQ(RoundHalfAway(2147483647.0), 2147483647);
    // The way back from integers is exact, because a double holds each 32-bit value.
    _FPOINT back(_LPOINT(-4, 5, 6));
    EXPECT_EQ(back.x, -4.0);
    EXPECT_EQ(back.y, 5.0);
    EXPECT_EQ(back.z, 6.0);
}

TEST(PointTest, NewArrayElementsAndDefaultRecordsAreZero) {
    FPointArray a;
    // Elements created by SetSize must come out zeroed; ConvertPointArray relies on this for the z
    // of new elements.
    a.SetSize(2);
    EXPECT_EQ(a[1].x, 0.0);
    EXPECT_EQ(a[1].z, 0.0);
    LPointArray l;
    l.SetSize(1);
    EXPECT_EQ(l[0].y, 0);
    _FRECT r;
    EXPECT_EQ(r.maxy, 0.0);
    _FRECT s(1, 2, 4, 8);
    EXPECT_EQ(s.Width(), 3.0);
    EXPECT_EQ(s.Height(), 6.0);
    // Width is a plain maxx - minx, so a reversed box gives 1 - 5 = -4 instead of being put in
    // order.
    EXPECT_EQ(_FRECT(5, 0, 1, 0).Width(), -4.0);
}

// One table, run through every 2-D overload: they must agree.
struct OutCase {
    // Whole-number coordinates let one row be converted to LONG, LONGLONG and double without
    // changing its meaning.
    int x, y;
    int expected;
};
// Corner regions add two bits: (-1, 11) is left and above, 1 + 8 = 9, and (11, -1) is right and
// below, 2 + 4 = 6.
const OutCase kOutCases[] = {
    {5, 5, 0},  {0, 0, 0},  {10, 10, 0}, {0, 10, 0},  {10, 3, 0},  // inside and border
    {-1, 5, 1}, {11, 5, 2}, {5, -1, 4},  {5, 11, 8},
    {-1, 11, 9}, {11, -1, 6}, {-1, -1, 5}, {11, 11, 10},
};

TEST(OutCodeTest, EveryTwoDimensionalFormAgrees) {
    _LRECT lr{0, 0, 10, 10};
    _I64RECT ir{0, 0, 10, 10};
    _FRECT fr(0, 0, 10, 10);
    for (const auto& c : kOutCases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(ComputeOutCode(LONG(c.x), LONG(c.y), lr), c.expected);
        EXPECT_EQ(ComputeOutCode(_LPOINT2{c.x, c.y}, lr), c.expected);
        // The third value 99 lies far beyond the box on purpose: a 2-D outcode must not react to
        // it. The -99 and 1e9 below serve the same end.
        EXPECT_EQ(ComputeOutCode(_LPOINT(c.x, c.y, 99), lr), c.expected);
        EXPECT_EQ(ComputeOutCode(LONGLONG(c.x), LONGLONG(c.y), ir), c.expected);
        EXPECT_EQ(ComputeOutCode(_I64POINT{c.x, c.y}, ir), c.expected);
        EXPECT_EQ(ComputeOutCode(double(c.x), double(c.y), fr), c.expected);
        EXPECT_EQ(ComputeOutCode(_LPOINT2{c.x, c.y}, fr), c.expected);
        EXPECT_EQ(ComputeOutCode(_LPOINT(c.x, c.y, -99), fr), c.expected);
        EXPECT_EQ(ComputeOutCode(_FPOINT(c.x, c.y, 1e9), fr), c.expected);
        EXPECT_EQ(ComputeOutCode(_FPOINT2{double(c.x), double(c.y)}, fr), c.expected);
    }
}

TEST(OutCodeTest, WideAndFractionalCoordinates) {
    _I64RECT ir{0, 0, 5000000000LL, 10};
    // 4000000000 does not fit in 32 bits. Narrowed to a LONG it would wrap to -294967296 and come
    // out as 1, left of the box.
    EXPECT_EQ(ComputeOutCode(_I64POINT{4000000000LL, 5}, ir), 0);
    EXPECT_EQ(ComputeOutCode(_I64POINT{6000000000LL, 5}, ir), 2);
    _FRECT fr(0.5, 0.5, 9.5, 9.5);
    // Integer points are compared in double: 0 < 0.5 and 10 > 9.5 give 1 + 8 = 9. Cutting the box
    // to 0..9 would lose the left bit.
    EXPECT_EQ(ComputeOutCode(_LPOINT2{0, 10}, fr), 9);
    EXPECT_EQ(ComputeOutCode(0.5, 9.5, fr), 0);
    EXPECT_EQ(ComputeOutCode(0.49, 9.51, fr), 9);
}

TEST(OutCodeTest, ThreeDimensionalForms) {
    // The z range 0..10 is in the last two arguments, after the four x and y limits.
    _FBOX b(0, 0, 10, 10, 0, 10);
    struct Case { double x, y, z; int expected; } cases[] = {
        {5, 5, 5, 0}, {5, 5, 0, 0}, {5, 5, 10, 0}, {5, 5, -1, 16}, {5, 5, 11, 32},
        {-1, -1, 11, 1 | 4 | 32}, {11, 11, -1, 2 | 8 | 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ComputeOutCode(_FPOINT(c.x, c.y, c.z), b), c.expected) << c.x << "," << c.z;
        // The coordinates in the table are whole numbers, so the rounding in _LPOINT leaves them
        // as they are and both forms must agree.
        EXPECT_EQ(ComputeOutCode(_LPOINT(c.x, c.y, c.z), b), c.expected);
    }
}

TEST(SegmentOutsideBoxTest, SharedSideOnly) {
    _FRECT fr(0, 0, 10, 10);
    // Both ends left: outside. Left and right: 0, although the segment
    // passes above the box.
    EXPECT_EQ(SegmentOutsideBox(_FPOINT(-1, 2), _FPOINT(-3, 8), fr), 1);
    // The ends have codes 1 + 8 = 9 and 2 + 8 = 10; the left and right bits cancel and the shared
    // 8 remains.
    EXPECT_EQ(SegmentOutsideBox(_FPOINT(-1, 20), _FPOINT(11, 20), fr), 8);
    EXPECT_EQ(SegmentOutsideBox(_FPOINT(-1, 5), _FPOINT(11, 5), fr), 0);
    EXPECT_EQ(SegmentOutsideBox(_FPOINT(-1, 11), _FPOINT(-5, 12), fr), 9);
    EXPECT_EQ(SegmentOutsideBox(_FPOINT2{-1, 2}, _FPOINT2{-3, 8}, fr), 1);
    // Here _FRECT carries a segment from (-1, 2) to (-3, 8). Its first x is greater than its
    // second, which a segment may have.
    EXPECT_EQ(SegmentOutsideBox(_FRECT(-1, 2, -3, 8), fr), 1);
    EXPECT_EQ(SegmentOutsideBox(_FRECT(-1, 2, 3, 8), fr), 0);

    _LRECT lr{0, 0, 10, 10};
    EXPECT_EQ(SegmentOutsideBox(_LPOINT2{2, -1}, _LPOINT2{8, -5}, lr), 4);
    // The first end is below the box and the second is inside, so one code is 0 and the AND must
    // be 0.
    EXPECT_EQ(SegmentOutsideBox(_LRECT{2, -1, 8, 5}, lr), 0);
    EXPECT_EQ(SegmentOutsideBox(_LRECT{11, 2, 12, 3}, lr), 2);
    EXPECT_EQ(SegmentOutsideBox(_I64RECT{11, 2, 12, 3}, _I64RECT{0, 0, 10, 10}), 2);

    _FBOX b(0, 0, 10, 10, 0, 10);
    // The 3-D segment runs (x1, y1, z1) -> (x2, y2, z2): fields x1 y1 x2 y2 z1 z2.
    EXPECT_EQ(SegmentOutsideBox(_FBOX(1, 1, 9, 9, 11, 12), b), 32);
    // One end is under minz (16) and the other over maxz (32). They share no bit, so the segment
    // is not ruled out.
    EXPECT_EQ(SegmentOutsideBox(_FBOX(1, 1, 9, 9, -1, 12), b), 0);
}

TEST(SegmentOutsideBoxTest, MarginGrowsTheBox) {
    _FRECT fr(0, 0, 10, 10);
    // With m = 0.5 the left side moves to -0.5 and x = -1 is still beyond it. With m = 1 it moves
    // to -1, and a point on the border is inside.
    EXPECT_EQ(SegmentOutsideBox(_FPOINT(-1, 2), _FPOINT(-1, 8), fr, 0.5), 1);
    EXPECT_EQ(SegmentOutsideBox(_FPOINT(-1, 2), _FPOINT(-1, 8), fr, 1), 0);
    EXPECT_EQ(SegmentOutsideBox(_FPOINT2{2, 12}, _FPOINT2{8, 12}, fr, 1.5), 8);
    EXPECT_EQ(SegmentOutsideBox(_FPOINT2{2, 12}, _FPOINT2{8, 12}, fr, 2), 0);
    EXPECT_EQ(SegmentOutsideBox(_FRECT(11, 2, 12, 3), fr, 0.5), 2);
    EXPECT_EQ(SegmentOutsideBox(_FRECT(11, 2, 12, 3), fr, 1), 0);
    _FBOX b(0, 0, 10, 10, 0, 10);
    EXPECT_EQ(SegmentOutsideBox(_FBOX(1, 1, 9, 9, -2, -3), b, 1), 16);
    // minz becomes -2, so the end at z = -2 sits on the border with code 0. That clears the result
    // even though the other end, at -3, is still below.
    EXPECT_EQ(SegmentOutsideBox(_FBOX(1, 1, 9, 9, -2, -3), b, 2), 0);
}

TEST(PointBoundsTest, ResultNeedsWidthAndHeight) {
    FPointArray f;
    // The 9s must be replaced by zeros: an empty array still writes the box.
    _FRECT r(9, 9, 9, 9);
    EXPECT_EQ(GetPointBounds(f, r), 0);
    EXPECT_EQ(r.minx, 0.0);
    EXPECT_EQ(r.maxy, 0.0);

    f.Add(_FPOINT(3, 4, 100));
    // One point gives a box without width or height. The return value is 0, yet the coordinates
    // are filled in.
    EXPECT_EQ(GetPointBounds(f, r), 0);
    EXPECT_EQ(r.minx, 3.0);
    EXPECT_EQ(r.maxx, 3.0);
    EXPECT_EQ(r.miny, 4.0);
    EXPECT_EQ(r.maxy, 4.0);

    f.Add(_FPOINT(-2, 4, -100));  // a row parallel to the x axis
    EXPECT_EQ(GetPointBounds(f, r), 0);
    EXPECT_EQ(r.minx, -2.0);

    f.Add(_FPOINT(1, -6));
    // The third point brings the missing height: x now spans -2..3 and y spans -6..4.
    EXPECT_EQ(GetPointBounds(f, r), 1);
    EXPECT_EQ(r.minx, -2.0);
    EXPECT_EQ(r.miny, -6.0);
    EXPECT_EQ(r.maxx, 3.0);
    EXPECT_EQ(r.maxy, 4.0);

    LPointArray l;
    l.Add(_LPOINT(5, 1, 0));
    l.Add(_LPOINT(-5, 7, 0));
    _LRECT lr;
    EXPECT_EQ(GetPointBounds(l, lr), 1);
    EXPECT_EQ(lr.minx, -5);
    EXPECT_EQ(lr.miny, 1);
    EXPECT_EQ(lr.maxx, 5);
    EXPECT_EQ(lr.maxy, 7);

    LPoint2Array l2;
    l2.Add(_LPOINT2{2, 3});
    l2.Add(_LPOINT2{2, 9});
    EXPECT_EQ(GetPointBounds(l2, lr), 0);  // a column: no width
    EXPECT_EQ(lr.maxy, 9);
}

TEST(PointBoundsTest, ArrayBoundsPerCoordinate) {
    FPointArray f;
    _FPOINT mn(7, 7, 7), mx(8, 8, 8);
    GetPointArrayBounds(f, mn, mx);  // empty: untouched
    EXPECT_EQ(mn.x, 7.0);
    EXPECT_EQ(mx.z, 8.0);
    f.Add(_FPOINT(1, 5, -2));
    f.Add(_FPOINT(-3, 6, 4));
    f.Add(_FPOINT(2, -1, 0));
    // The expected minimum belongs to no single point: x comes from the second, y from the third
    // and z from the first, so each coordinate has to be widened separately.
    GetPointArrayBounds(f, mn, mx);
    EXPECT_EQ(mn.x, -3.0);
    EXPECT_EQ(mn.y, -1.0);
    EXPECT_EQ(mn.z, -2.0);
    EXPECT_EQ(mx.x, 2.0);
    EXPECT_EQ(mx.y, 6.0);
    EXPECT_EQ(mx.z, 4.0);

    LPointArray l;
    l.Add(_LPOINT(1, 5, -2));
    l.Add(_LPOINT(-3, 6, 4));
    _LPOINT lmn, lmx;
    GetPointArrayBounds(l, lmn, lmx);
    EXPECT_EQ(lmn.z, -2);
    EXPECT_EQ(lmx.z, 4);
    EXPECT_EQ(lmn.x, -3);

    LPoint2Array l2;
    l2.Add(_LPOINT2{4, -4});
    l2.Add(_LPOINT2{-1, 3});
    _LPOINT2 a{}, b{};
    // Points without z take the path in ArrayBounds where the z step is left out at compile time.
    GetPointArrayBounds(l2, a, b);
    EXPECT_EQ(a.x, -1);
    EXPECT_EQ(a.y, -4);
    EXPECT_EQ(b.x, 4);
    EXPECT_EQ(b.y, 3);

    FPoint2Array f2;
    f2.Add(_FPOINT2{0.5, 2});
    f2.Add(_FPOINT2{-0.5, 1});
    _FPOINT2 c{}, d{};
    GetPointArrayBounds(f2, c, d);
    EXPECT_EQ(c.x, -0.5);
    EXPECT_EQ(d.y, 2.0);
}

TEST(PointBoundsTest, CentroidAddsToCallersPoint) {
    FPointArray f;
    _FPOINT c(1, 1, 1);
    GetPointArrayCentroid(f, c);
    EXPECT_EQ(c.x, 1.0);  // empty: unchanged
    f.Add(_FPOINT(0, 0, 0));
    f.Add(_FPOINT(2, 4, 6));
    f.Add(_FPOINT(4, 2, 3));
    _FPOINT z;
    // The sums are 6, 6 and 9 over three points, which gives (2, 2, 3) from a zeroed start.
    GetPointArrayCentroid(f, z);
    EXPECT_EQ(z.x, 2.0);
    EXPECT_EQ(z.y, 2.0);
    EXPECT_EQ(z.z, 3.0);
    _FPOINT off(3, 0, 0);  // the caller's point is part of the sum
    // Starting at x = 3 gives (3 + 6) / 3 = 3 instead of 2, so a caller reusing a point must zero
    // it first.
    GetPointArrayCentroid(f, off);
    EXPECT_EQ(off.x, 3.0);

    FPoint2Array f2;
    f2.Add(_FPOINT2{1, 3});
    f2.Add(_FPOINT2{3, 7});
    _FPOINT2 c2{};
    GetPointArrayCentroid(f2, c2);
    EXPECT_EQ(c2.x, 2.0);
    EXPECT_EQ(c2.y, 5.0);
}

TEST(ConvertTest, ElementTypes) {
    FPointArray f;
    f.Add(_FPOINT(-2.5, 2.5, 0.49));
    f.Add(_FPOINT(1.25, -7.75, 3));
    LPointArray l;
    // The destination starts longer than the source, so the conversion has to shrink it to 2
    // rather than leave stale elements at the end.
    l.SetSize(5);
    ConvertPointArray(f, l);
    ASSERT_EQ(l.GetSize(), 2);
    EXPECT_EQ(l[0].x, -3);
    EXPECT_EQ(l[0].y, 3);
    EXPECT_EQ(l[0].z, 0);
    EXPECT_EQ(l[1].y, -8);
    EXPECT_EQ(l[1].z, 3);

    FPointArray back;
    ConvertPointArray(l, back);
    ASSERT_EQ(back.GetSize(), 2);
    // 1.25 was rounded to 1 on the way to integers, and converting back does not restore the
    // fraction.
    EXPECT_EQ(back[1].x, 1.0);
    EXPECT_EQ(back[1].z, 3.0);

    FPoint2Array f2;
    ConvertPointArray(f, f2);
    ASSERT_EQ(f2.GetSize(), 2);
    EXPECT_EQ(f2[1].y, -7.75);

    // z of existing destination elements survives, new ones are 0.
    FPointArray dst;
    dst.Add(_FPOINT(9, 9, 42));
    ConvertPointArray(f2, dst);
    ASSERT_EQ(dst.GetSize(), 2);
    EXPECT_EQ(dst[0].x, -2.5);
    EXPECT_EQ(dst[0].z, 42.0);
    EXPECT_EQ(dst[1].x, 1.25);
    EXPECT_EQ(dst[1].z, 0.0);

    // Seven elements must shrink to two, as with the array destinations.
    std::vector<_FPOINT> v(7);
    ConvertPointArray(f, v);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].z, 0.49);
    EXPECT_EQ(v[1].y, -7.75);
}

TEST(OffsetFromBoxCentreTest, NearestPointOfSegment) {
    _FRECT box(0, 0, 10, 10);  // centre (5, 5)
    // ox and oy are the expected offset from the centre; nx, ny and nz are the expected nearest
    // point. For the segment from (6, 6) to (10, 10), t is -8 / 32 = -0.25 and is clamped to 0;
    // with the ends swapped it is 40 / 32 = 1.25 and is clamped to 1. Both give (6, 6).
    struct Case {
        _FPOINT a, b;
        double ox, oy;
        double nx, ny, nz;
    } cases[] = {
        {{0, 0, 0}, {10, 0, 10}, 0, 5, 5, 0, 5},      // foot in the middle
        {{7, 8, 1}, {7, 8, 3}, 2, 3, 7, 8, 1},        // degenerate: first end
        {{6, 6, 0}, {10, 10, 4}, 1, 1, 6, 6, 0},      // t < 0 clamps to a
        {{10, 10, 4}, {6, 6, 0}, 1, 1, 6, 6, 0},      // t > 1 clamps to b
        {{2, 9, 0}, {2, -1, 10}, 3, 0, 2, 5, 4},      // vertical segment
    };
    for (const auto& c : cases) {
        // No expected coordinate is 99, so one that was never written would show up.
        _FPOINT n(99, 99, 99);
        _FPOINT off = OffsetFromBoxCentre(c.a, c.b, box, &n);
        EXPECT_DOUBLE_EQ(off.x, c.ox);
        EXPECT_DOUBLE_EQ(off.y, c.oy);
        EXPECT_EQ(off.z, 0.0);
        EXPECT_DOUBLE_EQ(n.x, c.nx);
        EXPECT_DOUBLE_EQ(n.y, c.ny);
        EXPECT_DOUBLE_EQ(n.z, c.nz);
        // Passing null for the nearest point is allowed and must not change the returned offset.
        _FPOINT again = OffsetFromBoxCentre(c.a, c.b, box, nullptr);
        EXPECT_EQ(again.x, off.x);
    }
}

TEST(KindedValueTest, KindsOneToSixLoseTheirThirdValue) {
    // 1 and 6 are the ends of the accepted range, and 0 and 7 lie just outside it. For a refused
    // kind the third value must still be the 3 set in the loop.
    struct Case { int kind; int result; double third; } cases[] = {
        {0, 0, 3}, {1, 1, 0}, {6, 1, 0}, {7, 0, 3}, {-1, 0, 3},
    };
    for (const auto& c : cases) {
        HxKindedValue v;
        v.kind = c.kind;
        v.value[0] = 1;
        v.value[1] = 2;
        v.value[2] = 3;
        EXPECT_EQ(ResetKindedValue(v), c.result) << c.kind;
        EXPECT_EQ(v.value[2], c.third);
        EXPECT_EQ(v.value[1], 2.0);
    }
}

}  // namespace
