/*
 * Checks the plane constructions against small hand-computed cases, mostly in tables with one loop
 * per routine. Inputs are chosen so that most expected values are simple numbers; absolute
 * tolerances appear where points are turned or boxes scaled. Several output arguments hold marker
 * values such as -99 or 7 before the call, which shows whether the call wrote them. Where a
 * routine has overloads for raw pointers, vectors or FPointArray, the same data goes through them
 * and must give the same answer.
 */
#include "geo/segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

const double kPi = 3.141592653589793;

FPointArray Array(std::initializer_list<_FPOINT> pts) {
    FPointArray a;
    for (const auto& p : pts) a.Add(p);
    return a;
}

// The order of the ends matters: sharing a and c is classified differently from sharing b and d. x
// and y are not looked at when expected is 0.
struct CrossCase {
    const char* what;
    _FPOINT a, b, c, d;
    int expected;
    double x, y;  // the meeting point, when there is one
};

// "second ends agree" has den -25, tnum -25 and unum 0, so t = 1, u = 0 and the result is a touch.
// "lines meet beyond cd" has 80, 40 and -20, so u = -0.25 and there is no meeting. The z of 5 in
// the first row must not reach the result.
const CrossCase kCrossCases[] = {
    {"diagonals cross", {0, 0, 5}, {10, 10}, {0, 10}, {10, 0}, -1, 5, 5},
    {"second ends agree", {0, 0}, {5, 0}, {5, 5}, {5, 0}, 1, 5, 0},
    {"b equals c", {0, 0}, {5, 0}, {5, 0}, {5, 5}, 0, 0, 0},
    {"a equals c", {0, 0}, {5, 0}, {0, 0}, {0, 5}, 0, 0, 0},
    {"cd inside ab", {0, 0}, {10, 0}, {2, 0}, {4, 0}, -1, 2, 0},
    {"cd beyond b", {0, 0}, {10, 0}, {5, 0}, {15, 0}, 0, 0, 0},
    {"same segment", {0, 0}, {10, 0}, {0, 0}, {10, 0}, -1, 5, 0},
    {"same, reversed", {0, 0}, {10, 0}, {10, 0}, {0, 0}, -1, 5, 0},
    {"collinear, touching b", {0, 0}, {10, 0}, {15, 0}, {10, 0}, 1, 10, 0},
    {"collinear, touching a", {0, 0}, {10, 0}, {-5, 0}, {0, 0}, 1, 0, 0},
    {"parallel, boxes apart", {0, 0}, {10, 0}, {0, 1}, {10, 1}, 0, 0, 0},
    {"parallel, boxes overlap", {0, 0}, {10, 10}, {0, 1}, {9, 10}, 0, 0, 0},
    {"d on the interior of ab", {0, 0}, {10, 0}, {5, 5}, {5, 0}, 1, 5, 0},
    {"a on the interior of cd", {0, 0}, {10, 0}, {0, 5}, {0, -5}, 1, 0, 0},
    {"lines meet beyond cd", {0, 0}, {10, 10}, {10, 0}, {6, 4}, 0, 0, 0},
    {"degenerate ab", {1, 1}, {1, 1}, {0, 0}, {2, 2}, 0, 0, 0},
};

TEST(SegmentIntersectionTest, Classification) {
    for (const auto& c : kCrossCases) {
        SCOPED_TRACE(c.what);
        _FPOINT out(-99, -99, -99);
        int r = SegmentIntersection(c.a, c.b, c.c, c.d, &out);
        EXPECT_EQ(r, c.expected);
        if (r != 0) {
            EXPECT_DOUBLE_EQ(out.x, c.x);
            EXPECT_DOUBLE_EQ(out.y, c.y);
            EXPECT_EQ(out.z, 0.0);
        }
        EXPECT_EQ(SegmentIntersection(c.a, c.b, c.c, c.d, nullptr), c.expected);

        // One point is in the list beforehand, so appending can be told from replacing.
        FPointArray list = Array({{7, 7}});
        EXPECT_EQ(AddSegmentIntersection(c.a, c.b, c.c, c.d, &list), c.expected);
        // Fatal on failure, because list[1] below exists only after an append.
        ASSERT_EQ(list.GetSize(), c.expected == -1 ? 2 : 1);
        if (c.expected == -1) {
            EXPECT_DOUBLE_EQ(list[1].x, c.x);
        }
        EXPECT_EQ(AddSegmentIntersection(c.a, c.b, c.c, c.d, nullptr), c.expected);
    }
}

// In the row with shared ends den is 25, tnum 0 and unum 25, so t = 0 at a and u = 1 at c. In the
// vertical row c lies above ab, but d at height 5 keeps the boxes from being apart.
TEST(SegmentIntersectionTest, ParametersAlsoOutsideTheSegments) {
    struct Case { _FPOINT a, b, c, d; int r; double t, u; } cases[] = {
        {{0, 0}, {10, 10}, {0, 10}, {10, 0}, 1, 0.5, 0.5},
        {{0, 0}, {10, 10}, {10, 0}, {6, 4}, 1, 0.5, -0.25},
        {{0, 0}, {10, 0}, {5, 0}, {15, 0}, 1, 0.5, 1.5},    // collinear: projections of c, d
        {{0, 0}, {5, 0}, {0, 0}, {0, 5}, 1, 0, 1},          // shared ends are not special here
        {{0, 0}, {0, 10}, {0, 20}, {0, 5}, 1, 2, 0.5},      // vertical: projected by y
    };
    for (const auto& c : cases) {
        double t = -99, u = -99;
        EXPECT_EQ(SegmentIntersectionParams(c.a, c.b, c.c, c.d, &t, &u), c.r);
        EXPECT_DOUBLE_EQ(t, c.t);
        EXPECT_DOUBLE_EQ(u, c.u);
    }
    double t = -99, u = -99;
    // Three ways to 0: parallel with overlapping boxes, boxes apart, and a degenerate ab. They
    // share t, so the single check afterwards shows that none of them wrote it.
    EXPECT_EQ(SegmentIntersectionParams({0, 0}, {10, 10}, {0, 1}, {9, 10}, &t, &u), 0);
    EXPECT_EQ(SegmentIntersectionParams({0, 0}, {10, 0}, {0, 1}, {10, 1}, &t, &u), 0);
    EXPECT_EQ(SegmentIntersectionParams({0, 0}, {0, 0}, {0, 1}, {10, 1}, &t, &u), 0);
    EXPECT_EQ(t, -99.0);
}

// In the first row z is 7 because it is copied from b, not interpolated. In the last row t is 5,
// which shows that the foot is not held to the segment.
TEST(FootOfPerpendicularTest, FloatIntegerAndSlide) {
    struct Case { _FPOINT a, b, p; double x, y, z; } cases[] = {
        {{0, 0, 1}, {10, 0, 7}, {3, 4, 100}, 3, 0, 7},
        {{2, 2, 1}, {2, 2, 9}, {5, 5, 5}, 2, 2, 9},       // degenerate line: b
        {{0, 0}, {10, 10}, {0, 10}, 5, 5, 0},
        {{0, 0}, {1, 0}, {5, 3}, 5, 0, 0},                // beyond the ends
    };
    for (const auto& c : cases) {
        _FPOINT f = FootOfPerpendicular(c.a, c.b, c.p);
        EXPECT_DOUBLE_EQ(f.x, c.x);
        EXPECT_DOUBLE_EQ(f.y, c.y);
        EXPECT_EQ(f.z, c.z);
    }
    // t = (3 * 1 + 1 * 2) / 10 = 0.5. The mirrored call below checks that negative halves also go
    // away from zero.
    _LPOINT f = FootOfPerpendicular(_LPOINT(0, 0, 0), _LPOINT(3, 1, 4), _LPOINT(1, 2, 0));
    EXPECT_EQ(f.x, 2);  // (1.5, 0.5) rounded away from zero
    EXPECT_EQ(f.y, 1);
    EXPECT_EQ(f.z, 4);
    f = FootOfPerpendicular(_LPOINT(0, 0), _LPOINT(-3, -1), _LPOINT(-1, -2));
    EXPECT_EQ(f.x, -2);
    EXPECT_EQ(f.y, -1);

    // The foot of (3,4) is (3,0), so the move is (2,0); the z of 9 is dropped.
    _FPOINT s = SlideAlongLine({0, 0}, {10, 0}, {3, 4, 9}, {5, 0});
    EXPECT_EQ(s.x, 5.0);
    EXPECT_EQ(s.y, 4.0);
    EXPECT_EQ(s.z, 0.0);
}

TEST(RotatePointsTest, CounterClockwiseKeepsZ) {
    _FPOINT pts[] = {{1, 0, 5}, {2, 1, -1}};
    RotatePoints(pts, 2, kPi / 2);
    // The cosine of kPi / 2 is about 6e-17, not 0. EXPECT_DOUBLE_EQ counts units in the last place
    // and would reject that against 0, hence the absolute tolerance.
    EXPECT_NEAR(pts[0].x, 0, 1e-15);
    EXPECT_DOUBLE_EQ(pts[0].y, 1);
    EXPECT_EQ(pts[0].z, 5.0);
    EXPECT_DOUBLE_EQ(pts[1].x, -1);
    EXPECT_DOUBLE_EQ(pts[1].y, 2);
    RotatePoints(pts, 1, kPi);
    EXPECT_NEAR(pts[0].x, 0, 1e-15);
    EXPECT_DOUBLE_EQ(pts[0].y, -1);
    EXPECT_DOUBLE_EQ(pts[1].x, -1);  // outside the count: untouched
}

// The U is a 10 by 10 square less a 4 by 7 notch, 100 - 28 = 72, negative because it runs
// counter-clockwise. Two points and the empty ring take the early return, so data() of an empty
// vector is not read.
TEST(PolygonAreaTest, SignFollowsOrientation) {
    struct Case { std::vector<_FPOINT> ring; double area; } cases[] = {
        {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}, 1},                 // clockwise
        {{{1, 0}, {1, 1}, {0, 1}, {0, 0}}, -1},
        {{{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}}, 1},         // closed: the same
        {{{0, 0}, {4, 0}, {0, 3}}, -6},
        {{{0, 0}, {10, 0}, {10, 10}, {7, 10}, {7, 3}, {3, 3}, {3, 10}, {0, 10}}, -72},
        {{{0, 0}, {5, 5}}, 0},
        {{}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(PolygonArea(c.ring), c.area) << c.ring.size();
        EXPECT_DOUBLE_EQ(PolygonArea(c.ring.data(), int(c.ring.size())), c.area);
        FPointArray a;
        for (const auto& p : c.ring) a.Add(p);
        EXPECT_DOUBLE_EQ(PolygonArea(a), c.area);
    }
    EXPECT_EQ(TriangleArea({0, 0}, {0, 3}, {4, 0}), 6.0);
    EXPECT_EQ(TriangleArea({0, 0}, {4, 0}, {0, 3}), -6.0);
    EXPECT_EQ(TriangleArea({0, 0}, {1, 1}, {3, 3}), 0.0);
}

// The L splits into a 2 by 1 block centred at (1, 0.5) and a unit square at (0.5, 1.5), so x = (2
// * 1 + 0.5) / 3. The first two rows are one square in both directions: equal centres, opposite
// areas.
TEST(PolygonCentroidTest, AreaWithOppositeSign) {
    struct Case { std::vector<_FPOINT> ring; int r; double x, y, area; } cases[] = {
        {{{1, 0}, {1, 1}, {0, 1}, {0, 0}}, 1, 0.5, 0.5, 1},
        {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}, 1, 0.5, 0.5, -1},
        {{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 1, 2.5 / 3, 2.5 / 3, 3},  // an L
        {{{0, 0}, {1, 1}, {2, 2}}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The 9s show that the zero point is really written when the ring has no area.
        _FPOINT out(9, 9, 9);
        EXPECT_EQ(PolygonCentroid(c.ring, &out), c.r);
        EXPECT_DOUBLE_EQ(out.x, c.x);
        EXPECT_DOUBLE_EQ(out.y, c.y);
        EXPECT_DOUBLE_EQ(out.z, c.area);
        EXPECT_EQ(PolygonCentroid(c.ring.data(), int(c.ring.size()), nullptr), c.r);
    }
}

// The bow tie turns right, right, then left, so it fails without a crossing test. The closed
// triangle has four entries and counts as three once the repeated point is dropped.
TEST(IsConvexPolygonTest, Shapes) {
    struct Case { const char* what; std::vector<_FPOINT> ring; int expected; } cases[] = {
        {"square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 1},
        {"closed square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 1},
        {"square, reversed", {{0, 10}, {10, 10}, {10, 0}, {0, 0}}, 1},
        {"collinear point on a side", {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, 1},
        {"L shape", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 0},
        {"U shape", {{0, 0}, {10, 0}, {10, 10}, {7, 10}, {7, 3}, {3, 3}, {3, 10}, {0, 10}}, 0},
        {"bow tie", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}, 0},
        {"triangle", {{3, 1}, {-4, 7}, {0, -2}}, 1},
        {"closed triangle", {{3, 1}, {-4, 7}, {0, -2}, {3, 1}}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsConvexPolygon(c.ring.data(), int(c.ring.size())), c.expected) << c.what;
        FPointArray a;
        for (const auto& p : c.ring) a.Add(p);
        EXPECT_EQ(IsConvexPolygon(a), c.expected) << c.what;
    }
}

// Exact, since hull points are copies of input points. A failed ASSERT leaves this helper, not the
// calling test, and keeps got from being indexed past its end.
void ExpectPoints(const FPointArray& got, std::initializer_list<_FPOINT> want) {
    ASSERT_EQ(got.GetSize(), INT_PTR(want.size()));
    INT_PTR i = 0;
    for (const auto& w : want) {
        EXPECT_EQ(got[i].x, w.x) << "point " << i;
        EXPECT_EQ(got[i].y, w.y) << "point " << i;
        ++i;
    }
}

TEST(ConvexHullTest, RingOrderSortedAndDegenerate) {
    FPointArray out;
    // In ring order, with a point on a side and a notch: both dropped.
    EXPECT_EQ(ConvexHull(Array({{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}), out, 0), 4);
    ExpectPoints(out, {{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    // On reaching (0,10) the turn over (5,3) is to the right, so (5,3) is replaced.
    EXPECT_EQ(ConvexHull(Array({{0, 0}, {10, 0}, {10, 10}, {5, 3}, {0, 10}}), out, 0), 4);
    ExpectPoints(out, {{0, 0}, {10, 0}, {10, 10}, {0, 10}});

    // Scattered, sorted by direction from the mean first; the walk starts
    // at the first point with the smallest x after sorting.
    EXPECT_EQ(ConvexHull(Array({{3, 5}, {10, 0}, {0, 0}, {10, 10}, {0, 10}}), out, 1), 4);
    // Sorting puts (3,5) between (0,10) and (0,0), where it makes a right turn and is dropped.
    ExpectPoints(out, {{0, 10}, {0, 0}, {10, 0}, {10, 10}});

    // Fewer than four points are copied as they are.
    EXPECT_EQ(ConvexHull(Array({{1, 1}, {1, 1}, {0, 5}}), out, 1), 3);
    ExpectPoints(out, {{1, 1}, {1, 1}, {0, 5}});

    // Points on one line: the segment between the ends.
    EXPECT_EQ(ConvexHull(Array({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), out, 0), 2);
    ExpectPoints(out, {{0, 0}, {3, 3}});
    EXPECT_EQ(ConvexHull(Array({{0, 3}, {0, 1}, {0, 2}, {0, 0}}), out, 1), 2);
    // x ties here, so y decides which points are the ends, whatever the input order.
    ExpectPoints(out, {{0, 0}, {0, 3}});
    EXPECT_EQ(ConvexHull(Array({{2, 2}, {2, 2}, {2, 2}, {2, 2}}), out, 0), 1);
    ExpectPoints(out, {{2, 2}});
}

void ExpectCorners(const _FPOINT* got, std::initializer_list<_FPOINT> want, double tol) {
    int i = 0;
    for (const auto& w : want) {
        EXPECT_NEAR(got[i].x, w.x, tol) << "corner " << i;
        EXPECT_NEAR(got[i].y, w.y, tol) << "corner " << i;
        ++i;
    }
}

TEST(OrientedRectTest, BoundingRectangles) {
    _FPOINT c[4];
    FPointArray rect = Array({{0, 0}, {4, 0}, {4, 2}, {0, 2}});
    ASSERT_EQ(OrientedBoundingRect(rect, 1, 0, c), 1);
    // With angle 0 the sine is 0 and the cosine 1, so these corners come out exactly and the
    // tolerance can be 0.
    ExpectCorners(c, {{0, 0}, {0, 2}, {4, 2}, {4, 0}}, 0);
    ASSERT_EQ(OrientedBoundingRect(rect, 0, 1, c), 1);  // turned a quarter
    // The first corner is the least x and y of the turned frame. Its x runs along the old y and
    // its y along the old negative x, which puts that corner at (4,0).
    ExpectCorners(c, {{4, 0}, {0, 0}, {0, 2}, {4, 2}}, 1e-12);

    FPointArray diamond = Array({{0, 0}, {1, 1}, {0, 2}, {-1, 1}});
    ASSERT_EQ(OrientedBoundingRect(diamond, 1, 1, c), 1);
    ExpectCorners(c, {{0, 0}, {-1, 1}, {0, 2}, {1, 1}}, 1e-12);

    // No area in the given direction: nothing written.
    _FPOINT keep[4] = {{7, 7}, {7, 7}, {7, 7}, {7, 7}};
    EXPECT_EQ(OrientedBoundingRect(Array({{0, 0}, {5, 0}, {2, 0}}), 1, 0, keep), 0);
    EXPECT_EQ(OrientedBoundingRect(FPointArray(), 1, 0, keep), 0);
    EXPECT_EQ(OrientedInscribedRect(Array({{0, 0}, {5, 0}, {2, 0}}), 1, 0, keep), 0);
    // Lines along a turned direction: the turn leaves only rounding noise
    // across them, which spans no area either.
    EXPECT_EQ(OrientedBoundingRect(Array({{0, 0}, {0, 5}, {0, 2}}), 0, 1, keep), 0);
    EXPECT_EQ(OrientedBoundingRect(Array({{0, 0}, {1, 1}, {2, 2}}), 1, 1, keep), 0);
    // With spans in the millions the rounding noise across the line grows too, so the limit has to
    // scale with the span.
    EXPECT_EQ(OrientedBoundingRect(Array({{1e6, 3e6}, {2e6, 6e6}, {4e6, 12e6}}), 1, 3, keep), 0);
    EXPECT_EQ(OrientedInscribedRect(Array({{3, 3}, {7, 7}, {5, 5}}), 2, 2, keep), 0);
    // One look at keep covers the failing calls above, as they share it.
    EXPECT_EQ(keep[0].x, 7.0);

    LPointArray lrect;
    lrect.Add(_LPOINT(0, 0));
    lrect.Add(_LPOINT(1, 1));
    lrect.Add(_LPOINT(0, 2));
    lrect.Add(_LPOINT(-1, 1));
    _LPOINT lc[4];
    ASSERT_EQ(OrientedBoundingRect(lrect, 1, 1, lc), 1);
    const int want[4][2] = {{0, 0}, {-1, 1}, {0, 2}, {1, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lc[i].x, want[i][0]);
        EXPECT_EQ(lc[i].y, want[i][1]);
    }
}

TEST(OrientedRectTest, InscribedRectangles) {
    _FPOINT c[4];
    // The full bounds touch the vertices; 0.9 of them fits.
    ASSERT_EQ(OrientedInscribedRect(Array({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), 1, 0, c), 1);
    ExpectCorners(c, {{0.5, 0.5}, {0.5, 9.5}, {9.5, 9.5}, {9.5, 0.5}}, 1e-12);

    // In a right triangle no centred box fits; the tenth-size box is taken.
    ASSERT_EQ(OrientedInscribedRect(Array({{0, 0}, {10, 0}, {0, 10}}), 1, 0, c), 1);
    // The long side x + y = 10 runs through the centre (5,5), so a centred box of any positive
    // size has its upper right corner outside.
    ExpectCorners(c, {{4.5, 4.5}, {4.5, 5.5}, {5.5, 5.5}, {5.5, 4.5}}, 1e-12);

    LPointArray sq;
    sq.Add(_LPOINT(0, 0));
    sq.Add(_LPOINT(10, 0));
    sq.Add(_LPOINT(10, 10));
    sq.Add(_LPOINT(0, 10));
    _LPOINT lc[4];
    ASSERT_EQ(OrientedInscribedRect(sq, 1, 0, lc), 1);
    EXPECT_EQ(lc[0].x, 1);  // 0.5 rounded away from zero
    EXPECT_EQ(lc[0].y, 1);
    // 9.5 rounds to 10, so this integer corner lands on a corner of the square itself.
    EXPECT_EQ(lc[2].x, 10);
    EXPECT_EQ(lc[2].y, 10);
}

// f = 2 gives a width of 20 about centre 5, from -5 to 15. The values are exact in binary, so no
// tolerance is needed.
TEST(ScaleRectTest, AboutTheCentre) {
    struct Case { double f, minx, miny, maxx, maxy; } cases[] = {
        {0.5, 2.5, 1, 7.5, 3}, {2, -5, -2, 15, 6}, {0, 5, 2, 5, 2}, {1, 0, 0, 10, 4},
    };
    for (const auto& c : cases) {
        _FRECT r(0, 0, 10, 4);
        ScaleRect(r, c.f);
        EXPECT_EQ(r.minx, c.minx) << c.f;
        EXPECT_EQ(r.miny, c.miny) << c.f;
        EXPECT_EQ(r.maxx, c.maxx) << c.f;
        EXPECT_EQ(r.maxy, c.maxy) << c.f;
    }
}

}  // namespace
