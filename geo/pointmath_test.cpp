/*
 * Checks the helpers that work on points, boxes and rotated rectangles by comparing their results
 * with values worked out by hand. Most tests call a free function and then compare single fields,
 * through ExpectXY or ExpectRect where x and y suffice. Destinations are often filled beforehand
 * with odd values such as 7 or 9, so that a field the function leaves alone can be told from one
 * it writes. The accumulator test is the one where call order matters: each count and box depends
 * on what was added since the last Reset.
 */
#include "geo/pointmath.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const double kPi = 3.141592653589793;

// With the default tolerance of 0, EXPECT_NEAR passes for a difference of exactly 0, so callers
// that omit tol demand exact results. z is not looked at; callers check it separately.
void ExpectXY(const _FPOINT& p, double x, double y, double tol = 0) {
    EXPECT_NEAR(p.x, x, tol);
    EXPECT_NEAR(p.y, y, tol);
}

void ExpectRect(const _FRECT& r, double minx, double miny, double maxx, double maxy,
                double tol = 0) {
    EXPECT_NEAR(r.minx, minx, tol);
    EXPECT_NEAR(r.miny, miny, tol);
    EXPECT_NEAR(r.maxx, maxx, tol);
    EXPECT_NEAR(r.maxy, maxy, tol);
}

TEST(PointArithmeticTest, ComponentWise) {
    const _FPOINT a(1, 2, 3), b(0.5, -1, 4);
    struct Case { _FPOINT got; double x, y, z; } cases[] = {
        {a + b, 1.5, 1, 7},       {a - b, 0.5, 3, -1},     {a * 2, 2, 4, 6},
        {2 * a, 2, 4, 6},         {a * 0.5, 0.5, 1, 1.5},  {a / 2, 0.5, 1, 1.5},
        {a / 0.5, 2, 4, 6},       {a / 0, 1, 2, 3},        // a divisor of 0 counts as 1
    };
    // Exact comparison works here because the operands and results are halves or whole numbers,
    // which binary doubles hold without rounding.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.x, c.x);
        EXPECT_EQ(c.got.y, c.y);
        EXPECT_EQ(c.got.z, c.z);
    }
    // The scalar is single precision: 0.1 becomes 0.100000001490116...
    EXPECT_DOUBLE_EQ((_FPOINT(10, 0) * 0.1).x, 1.0000000149011612);
}

TEST(PointArithmeticTest, IndexedAccess) {
    _FPOINT p(1, 2, 3);
    // Reading through a const reference picks the operator[] that returns a value; the writes
    // through p below use the one that returns a reference.
    const _FPOINT& cp = p;
    EXPECT_EQ(cp[0], 1.0);
    EXPECT_EQ(cp[1], 2.0);
    EXPECT_EQ(cp[2], 3.0);
    // Index 7 and index -1 both fall through to z, so neither reads outside the point.
    EXPECT_EQ(cp[7], 3.0);
    EXPECT_EQ(cp[-1], 3.0);
    p[0] = 10;
    p[1] = 20;
    p[5] = 30;
    EXPECT_EQ(p.x, 10.0);
    EXPECT_EQ(p.y, 20.0);
    EXPECT_EQ(p.z, 30.0);
}

TEST(BoxCornersTest, RectanglesAndBoxes) {
    _FPOINT c[4] = {{0, 0, 9}, {0, 0, 9}, {0, 0, 9}, {0, 0, 9}};
    GetRectCorners(_FRECT(1, 2, 3, 4), c);
    // The corner order goes round the rectangle: (minx, miny), (minx, maxy), (maxx, maxy), (maxx,
    // miny).
    const double want[4][2] = {{1, 2}, {1, 4}, {3, 4}, {3, 2}};
    for (int i = 0; i < 4; ++i) {
        ExpectXY(c[i], want[i][0], want[i][1]);
        EXPECT_EQ(c[i].z, 9.0);  // not written
    }
    _FPOINT b[8];
    // The constructor takes minz and maxz last, so z runs from 5 to 6. The first four corners lie
    // at minz, the other four repeat the same x/y order at maxz.
    GetBoxCorners(_FBOX(1, 2, 3, 4, 5, 6), b);
    for (int i = 0; i < 8; ++i) {
        ExpectXY(b[i], want[i % 4][0], want[i % 4][1]);
        EXPECT_EQ(b[i].z, i < 4 ? 5.0 : 6.0) << i;
    }
}

TEST(BoxGrowthTest, ExtendUnionAndBounds) {
    _FRECT r(0, 0, 1, 1);
    ExtendRect(r, _FPOINT(-1, 3));
    ExpectRect(r, -1, 0, 1, 3);
    // With the point first, the rectangle is still the argument that gets changed.
    ExtendRect(_FPOINT(0.5, 0.5), r);  // inside: unchanged
    ExpectRect(r, -1, 0, 1, 3);
    const _FPOINT pts[] = {{5, -2}, {0.5, 0.5}};
    // (5, -2) moves maxx to 5 and miny to -2; the second point already lies inside.
    ExtendRect(r, pts, 2);
    ExpectRect(r, -1, -2, 5, 3);

    _FRECT u(0, 0, 1, 1);
    UnionRect(u, _FRECT(-1, 0.5, 0.5, 2));
    ExpectRect(u, -1, 0, 1, 2);
    _FRECT v(0, 0, 1, 1);
    // The second argument is the destination here, while the call above grows its first.
    UnionRect(_FRECT(0.5, -3, 4, 0.5), v);
    ExpectRect(v, 0, -3, 4, 1);

    _FRECT out(7, 7, 7, 7);
    // A count of 0 leaves the 7s in place, unlike GetPointBounds, which writes zeros for an empty
    // array.
    GetPointsRect(pts, 0, out);
    ExpectRect(out, 7, 7, 7, 7);
    // The bounds start from the points themselves, so the old 7s must not survive as a maximum.
    GetPointsRect(pts, 2, out);
    ExpectRect(out, 0.5, -2, 5, 0.5);
    GetPointsRect(std::vector<_FPOINT>{{3, 3}}, out);
    ExpectRect(out, 3, 3, 3, 3);
}

TEST(BoundsAccumulatorTest, PointsRectsAndBoxes) {
    HxBoundsAccumulator acc;
    _FBOX box(9, 9, 9, 9, 9, 9);
    // An empty accumulator reports 0 items and still overwrites the 9s with zeros.
    EXPECT_EQ(acc.GetBox(box), 0);
    EXPECT_EQ(box.minx, 0.0);
    EXPECT_EQ(box.maxz, 0.0);

    acc.AddPoint(_FPOINT(1, 2, 3));
    acc.AddPoint(_FPOINT(-1, 5, 0));
    EXPECT_EQ(acc.GetBox(box), 2);
    const double want[6] = {-1, 2, 1, 5, 0, 3};
    const double got[6] = {box.minx, box.miny, box.maxx, box.maxy, box.minz, box.maxz};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], want[i]) << i;
    _FRECT r;
    EXPECT_EQ(acc.GetRect(r), 2);
    ExpectRect(r, -1, 2, 1, 5);

    acc.Reset();
    EXPECT_EQ(acc.GetBox(box), 0);
    EXPECT_EQ(box.maxy, 0.0);

    // A rectangle first sets x and y only; z starts from the zeroed box.
    acc.AddRect(_FRECT(0, 0, 2, 2));
    // z grows from the zeroed range to 0..5 here, and the box added next lowers minz to -2.
    acc.AddPoint(_FPOINT(3, -1, 5));
    acc.AddBox(_FBOX(1, 1, 1, 1, -2, -1));
    EXPECT_EQ(acc.GetBox(box), 3);
    EXPECT_EQ(box.minx, 0.0);
    EXPECT_EQ(box.miny, -1.0);
    EXPECT_EQ(box.maxx, 3.0);
    EXPECT_EQ(box.maxy, 2.0);
    EXPECT_EQ(box.minz, -2.0);
    EXPECT_EQ(box.maxz, 5.0);

    HxBoundsAccumulator acc2;
    const _FPOINT pts[] = {{4, 4, 4}, {-4, 0, 1}};
    // The count rises by one per point, so two points and one rectangle give 3.
    acc2.AddPoints(pts, 2);
    acc2.AddRect(_FRECT(0, -9, 1, 0));
    EXPECT_EQ(acc2.GetRect(r), 3);
    ExpectRect(r, -4, -9, 4, 4);
}

TEST(RotatedRectTest, CornersAndBounds) {
    HxRotatedRect r{0, 0, 4, 2, 0};
    _FPOINT c[4];
    GetRotatedRectCorners(r, c);
    ExpectXY(c[0], -2, -1);
    ExpectXY(c[1], -2, 1);
    ExpectXY(c[2], 2, 1);
    ExpectXY(c[3], 2, -1);
    _FRECT b;
    GetRotatedRectBounds(r, b);
    ExpectRect(b, -2, -1, 2, 1);

    // The quarter turn takes an offset (x, y) from the centre to (y, -x): corner (-2, -1) becomes
    // (-1, 2). The cosine of kPi / 2 is about 6e-17 rather than 0, hence the tolerance from here
    // on.
    r.angle = kPi / 2;
    GetRotatedRectCorners(r, c);
    ExpectXY(c[0], -1, 2, 1e-15);
    ExpectXY(c[1], 1, 2, 1e-15);
    ExpectXY(c[2], 1, -2, 1e-15);
    ExpectXY(c[3], -1, -2, 1e-15);
    GetRotatedRectBounds(r, b);
    ExpectRect(b, -1, -2, 1, 2, 1e-15);

    HxRotatedRect moved{10, 20, 4, 2, 0};
    GetRotatedRectBounds(moved, b);
    ExpectRect(b, 8, 19, 12, 21);
}

TEST(RotatedRectTest, Union) {
    HxRotatedRect r{0, 0, 4, 2, 0};
    // The spans are x -2..2 and 4..6, y -1..1 and 0..2. Together they give x -2..6 and y -1..2, so
    // the centre is (2, 0.5) and the size 8 by 3.
    UnionRotatedRect(r, HxRotatedRect{5, 1, 2, 2, 0});
    EXPECT_EQ(r.cx, 2.0);
    EXPECT_EQ(r.width, 8.0);
    EXPECT_EQ(r.cy, 0.5);
    EXPECT_EQ(r.height, 3.0);
    EXPECT_EQ(r.angle, 0.0);

    HxRotatedRect s{0, 0, 4, 2, 0};
    // Turned by a quarter, the 4 by 2 rectangle covers 2 by 4, so the union is 4 by 4. The result
    // is axis-parallel, with an angle of exactly 0.
    UnionRotatedRect(s, HxRotatedRect{0, 0, 4, 2, kPi / 2});
    EXPECT_NEAR(s.cx, 0, 1e-15);
    EXPECT_NEAR(s.cy, 0, 1e-15);
    EXPECT_NEAR(s.width, 4, 1e-15);
    EXPECT_NEAR(s.height, 4, 1e-15);
    EXPECT_EQ(s.angle, 0.0);
}

TEST(RotatedRectTest, FittedToQuadrilaterals) {
    struct Case {
        const char* what;
        // Corners follow the order of GetRectCorners, so width is measured from corner 0 to corner
        // 3 and height from corner 0 to corner 1.
        _FPOINT q[4];
        double cx, cy, w, h, angle;
    } cases[] = {
        {"axis-parallel", {{0, 0}, {0, 2}, {4, 2}, {4, 0}}, 2, 1, 4, 2, 0},
        {"quarter turn", {{0, 0}, {-2, 0}, {-2, 4}, {0, 4}}, -1, 2, 4, 2, kPi / 2},
        {"slightly tilted sides: the mean", {{0, 0}, {0, 2}, {4, 2.2}, {4, 0.2}}, 2, 1.1,
         4.0049968789001573, 2, 0.024979197860971383},
        // The ends' direction folds to nearly 2pi; the smaller angle wins.
        {"skewed ends", {{0, 0}, {0.2, 2}, {4.2, 2}, {4, 0}}, 2.1, 1, 4, 2.009975124224178, 0},
    };
    // In the tilted case the long sides rise 0.2 over 4, an angle of 0.04996, while the ends are
    // upright. The expected angle is the mean of 0.04996 and 0, and the width is the side length,
    // sqrt(16.04).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HxRotatedRect r;
        QuadToRotatedRect(c.q, r);
        EXPECT_NEAR(r.cx, c.cx, 1e-12);
        EXPECT_NEAR(r.cy, c.cy, 1e-12);
        EXPECT_NEAR(r.width, c.w, 1e-12);
        EXPECT_NEAR(r.height, c.h, 1e-12);
        EXPECT_NEAR(r.angle, c.angle, 1e-12);
    }
}

}  // namespace
