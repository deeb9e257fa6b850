/*
 * Checks the containment functions against small shapes whose answers can be worked out by hand: a
 * square, a triangle, a U and a square with a hole. Most tests run a table of cases through
 * several overloads and expect the same answer from each, which also checks that open and closed
 * rings are treated alike. The raw forms get explicitly closed copies, except where the missing
 * closing edge is the point of the test. Boundary, tolerance, empty and invalid input are covered
 * besides the plain cases.
 */
#include "geo/polytest.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

FPointArray Array(std::initializer_list<_FPOINT> pts) {
    FPointArray a;
    for (const auto& p : pts) a.Add(p);
    return a;
}

// Supplies the closing point that the raw forms do not add. The array must be non-empty and still
// open, since the first point is appended unconditionally.
std::vector<_FPOINT> Closed(const FPointArray& a) {
    std::vector<_FPOINT> v(a.GetData(), a.GetData() + a.GetSize());
    v.push_back(v.front());
    return v;
}

// The unit shapes of these tests, listed without the closing point.
const FPointArray kSquare = Array({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
// A U open at the top: the notch spans 3 < x < 7, 3 < y <= 10.
const FPointArray kU =
    Array({{0, 0}, {10, 0}, {10, 10}, {7, 10}, {7, 3}, {3, 3}, {3, 10}, {0, 10}});

struct PipCase {
    _FPOINT p;
    int expected;
};

TEST(PointInPolygonTest, SquareInsideOutsideAndBoundary) {
    const PipCase cases[] = {
        {{5, 5}, 1},    {{15, 5}, -1},  {{10, 5}, 0},  {{0, 0}, 0},   {{10, 10}, 0},
        {{5, 0}, 0},    {{5, 10}, 0},   {{5, -5}, -1}, {{5, 15}, -1}, {{-1, 5}, -1},
        // A point on a left-hand vertical edge: the upward ray test comes
        // first and, through the vertex (0, 10), finds it inside.
        {{0, 5}, 1},
    };
    std::vector<_FPOINT> closed = Closed(kSquare);
    std::vector<_FPOINT> open(kSquare.GetData(), kSquare.GetData() + 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y);
        // The count of 5 includes the closing point. The array and open vector forms must reach
        // the same answers by closing a copy, and the closed vector must not gain another point.
        EXPECT_EQ(PointInPolygon(c.p, closed.data(), 5), c.expected);
        EXPECT_EQ(PointInPolygon(c.p, kSquare), c.expected);
        EXPECT_EQ(PointInPolygon(c.p, open), c.expected);
        EXPECT_EQ(PointInPolygon(c.p, closed), c.expected);
    }
}

TEST(PointInPolygonTest, ToleranceOnSlopedEdges) {
    // Triangle below the diagonal y = x; only where the edge's height at px
    // is computed does the tolerance of 1e-10 apply.
    const FPointArray tri = Array({{0, 0}, {10, 0}, {10, 10}});
    // At x = 5 the diagonal's height is 5. An offset of 1e-11 is within the tolerance and gives
    // the boundary; 1e-9 is beyond it, so the point falls to the inside or the outside.
    const PipCase cases[] = {
        {{5, 5 - 1e-11}, 0}, {{5, 5 + 1e-11}, 0}, {{5, 4.9}, 1}, {{5, 5.1}, -1},
        {{5, 5 - 1e-9}, 1},  {{5, 5 + 1e-9}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PointInPolygon(c.p, tri), c.expected) << c.p.x << "," << c.p.y;
    }
}

TEST(PointInPolygonTest, ConcaveRing) {
    // From (5, 5), in the notch, nothing lies above, so the count is 0. From (5, 1) the ray meets
    // only the notch floor at y = 3, an odd count, and (5, 3) lies on that floor.
    const PipCase cases[] = {
        {{5, 5}, -1}, {{5, 1}, 1}, {{8, 5}, 1}, {{2, 5}, 1},
        {{5, 3}, 0},  {{5, 12}, -1}, {{7, 10}, 0}, {{5, 9.999}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PointInPolygon(c.p, kU), c.expected) << c.p.x << "," << c.p.y;
    }
}

TEST(PointInPolygonTest, IntegerFormIsExact) {
    LPointArray sq;
    sq.Add(_LPOINT(0, 0));
    sq.Add(_LPOINT(10, 0));
    sq.Add(_LPOINT(10, 10));
    sq.Add(_LPOINT(0, 10));
    // (10, 12) is on the line of the right edge but above it: the ray probe hits nothing and 12 is
    // past the span 0 to 10, so the result is -1.
    struct Case { int x, y, expected; } cases[] = {
        {5, 5, 1}, {15, 5, -1}, {10, 5, 0}, {0, 0, 0}, {5, 0, 0}, {5, -5, -1}, {10, 12, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PointInPolygon(_LPOINT(c.x, c.y), sq), c.expected) << c.x << "," << c.y;
    }
    EXPECT_EQ(PointInPolygon(_LPOINT(5, 5), LPointArray()), -1);
}

TEST(PointInPolygonTest, EmptyRingsAreOutside) {
    _FPOINT p(1, 1);
    EXPECT_EQ(PointInPolygon(p, FPointArray()), -1);
    EXPECT_EQ(PointInPolygon(p, std::vector<_FPOINT>()), -1);
    // The parity and winding forms report outside as 0, where the others give -1.
    EXPECT_EQ(PointInPolygonRay(p, 1, 0, FPointArray()), 0);
    EXPECT_EQ(PointInPolygonRay(p, 1, 0, std::vector<_FPOINT>()), 0);
    EXPECT_EQ(PointInRing(p, FPointArray()), 0);
    EXPECT_EQ(PointInPolygonWinding(p, FPointArray()), 0);
}

TEST(PointInPolygonRayTest, ParityAndVertexHits) {
    struct Case { _FPOINT p; double dx, dy; int expected; } cases[] = {
        {{5, 5}, 1, 0, 1},
        {{5, 5}, 1, 1, 1},      // through the vertex (10, 10): moved to (5.1, 4.9)
        {{-5, -5}, 1, 1, 0},    // through (0, 0) and, moved, across two edges
        {{15, 5}, 1, 0, 0},
        {{15, 5}, -1, 0, 0},    // crosses both vertical edges
        {{-5, 5}, 1, 0, 0},
        {{5, 5}, 0, -1, 1},
    };
    std::vector<_FPOINT> closed = Closed(kSquare);
    std::vector<_FPOINT> open(kSquare.GetData(), kSquare.GetData() + 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y << " dir " << c.dx << "," << c.dy);
        EXPECT_EQ(PointInPolygonRay(c.p, c.dx, c.dy, closed.data(), 5), c.expected);
        EXPECT_EQ(PointInPolygonRay(c.p, c.dx, c.dy, kSquare), c.expected);
        EXPECT_EQ(PointInPolygonRay(c.p, c.dx, c.dy, open), c.expected);
    }
    // The raw form takes the ring as given: without the closing edge the
    // leftward ray from inside crosses nothing.
    EXPECT_EQ(PointInPolygonRay(_FPOINT(5, 5), -1, 0, kSquare.GetData(), 4), 0);
    // Closing the copy restores the left edge from (0, 10) to (0, 0), which the ray then crosses.
    EXPECT_EQ(PointInPolygonRay(_FPOINT(5, 5), -1, 0, kSquare), 1);
}

TEST(PointInRingTest, ExactParityWithDuplicates) {
    // Once consecutive duplicates are dropped this is the same ring as kSquare, so both must agree
    // on every case.
    FPointArray dup = Array({{0, 0}, {0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 10}});
    // (10, 5) lies on the right edge and is handed to the vertical ray test. The ray meets the
    // corner (10, 10), the point steps aside to x = 10.1, outside the square, and the parity stays
    // 0.
    const PipCase cases[] = {
        {{5, 5}, 1}, {{15, 5}, 0}, {{0, 0}, 0}, {{10, 10}, 0}, {{5, -5}, 0}, {{10, 5}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PointInRing(c.p, kSquare), c.expected) << c.p.x << "," << c.p.y;
        EXPECT_EQ(PointInRing(c.p, dup), c.expected) << c.p.x << "," << c.p.y;
    }
    const PipCase concave[] = {{{5, 5}, 0}, {{5, 1}, 1}, {{8, 5}, 1}, {{2, 9}, 1}};
    for (const auto& c : concave) {
        EXPECT_EQ(PointInRing(c.p, kU), c.expected) << c.p.x << "," << c.p.y;
    }
}

TEST(PointInPolygonWindingTest, EitherOrientation) {
    // The same square in the opposite order turns the sum from plus to minus a full turn; the
    // answer must not change.
    FPointArray reversed = Array({{0, 10}, {10, 10}, {10, 0}, {0, 0}});
    const PipCase cases[] = {{{5, 5}, 1}, {{15, 5}, 0}, {{5, -5}, 0}, {{0.001, 9.999}, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(PointInPolygonWinding(c.p, kSquare), c.expected) << c.p.x << "," << c.p.y;
        EXPECT_EQ(PointInPolygonWinding(c.p, reversed), c.expected) << c.p.x << "," << c.p.y;
    }
    // Inside the notch the angles cancel although the U surrounds the point on three sides; a
    // point in the base still sees a full turn.
    EXPECT_EQ(PointInPolygonWinding(_FPOINT(5, 5), kU), 0);
    EXPECT_EQ(PointInPolygonWinding(_FPOINT(5, 1), kU), 1);
}

TEST(SegmentCrossesPolylineTest, CrossTouchAndOverlap) {
    // An open polyline (0,0) - (10,0) - (10,10).
    const _FPOINT line[] = {{0, 0}, {10, 0}, {10, 10}};
    // (0, 5)-(5, 5) gives 0 because the raw form adds no edge from (10, 10) back to (0, 0), which
    // it would meet at (5, 5).
    struct Case { _FPOINT a, b; int expected; } cases[] = {
        {{5, -5}, {5, 5}, -1},     // proper crossing
        {{10, 0}, {15, -5}, 1},    // touches at the shared vertex
        {{5, 0}, {5, -5}, -1},     // its end lies inside an edge
        {{12, 5}, {10, 5}, -1},
        {{20, 20}, {30, 30}, 0},
        {{0, 5}, {5, 5}, 0},
        {{-5, 0}, {15, 0}, -1},    // an edge lies inside the segment
        {{0, 0}, {10, 0}, 1},      // an edge covers the segment end to end
        {{2, 0}, {4, 0}, 0},       // lying inside an edge is not counted
        {{3, 3}, {3, 3}, 0},       // a degenerate segment
        {{0, 10}, {0, 20}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SegmentCrossesPolyline(c.a, c.b, line, 3), c.expected)
            << c.a.x << "," << c.a.y << " - " << c.b.x << "," << c.b.y;
    }
}

TEST(SegmentCrossesPolylineTest, ArrayFormsCloseTheRing) {
    FPointArray tri = Array({{0, 0}, {10, 0}, {10, 10}});
    LPointArray ltri;
    ltri.Add(_LPOINT(0, 0));
    ltri.Add(_LPOINT(10, 0));
    ltri.Add(_LPOINT(10, 10));
    // (2,8)-(8,2) meets only the closing edge (10,10)-(0,0), at (5,5).
    _FPOINT a(2, 8), b(8, 2);
    EXPECT_EQ(SegmentCrossesPolyline(a, b, tri.GetData(), 3), 0);
    EXPECT_EQ(SegmentCrossesPolyline(a, b, tri), -1);
    EXPECT_EQ(SegmentCrossesPolyline(a, b, ltri), -1);
    // With no points there are no edges to meet, so the result is 0, apart.
    EXPECT_EQ(SegmentCrossesPolyline(a, b, FPointArray()), 0);
}

TEST(PolylineInPolygonTest, OneRing) {
    std::vector<_FPOINT> ring = Closed(kSquare);
    // Each row runs through the raw form with the closed ring and through the array form with the
    // open square. (-5, 5)-(15, 5) has both vertices outside, so only the segment check can find
    // it.
    struct Case {
        std::vector<_FPOINT> line;
        int anyMode, boundaryFlag, expected;
    } cases[] = {
        {{{2, 2}, {8, 8}}, 0, 0, 1},
        {{{2, 2}, {12, 8}}, 0, 0, 0},
        {{{2, 2}, {10, 10}}, 0, 0, 0},   // a vertex on the boundary
        {{{2, 2}, {10, 10}}, 0, 1, 1},   // allowed with the boundary flag
        {{{2, 2}, {10, 5}}, 0, 1, 0},    // its end lies inside an edge: a crossing
        {{{-5, 5}, {15, 5}}, 1, 0, 1},
        {{{20, 20}, {30, 30}}, 1, 0, 0},
        {{{5, 5}, {20, 20}}, 1, 0, 1},
        {{{-5, 12}, {12, -5}}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.anyMode << " flag " << c.boundaryFlag
                                        << " from " << c.line[0].x << "," << c.line[0].y);
        EXPECT_EQ(PolylineInPolygon(c.line.data(), int(c.line.size()), ring.data(),
                                    int(ring.size()), c.anyMode, c.boundaryFlag),
                  c.expected);
        FPointArray line;
        for (const auto& p : c.line) line.Add(p);
        EXPECT_EQ(PolylineInPolygon(line, kSquare, c.anyMode, c.boundaryFlag), c.expected);
    }
}

TEST(PolylineInPolygonTest, PolygonWithHole) {
    // Outer square 0..10, hole 4..6; each ring closed.
    FPointArray poly = Array({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0},
                              {4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}});
    PartEndArray ends;
    ends.Add(5);
    ends.Add(10);
    FPointArray beside = Array({{1, 2}, {3, 2}});
    FPointArray intoHole = Array({{1, 2}, {5, 5}});
    FPointArray aroundHole = Array({{3, 2}, {8, 2}, {8, 8}, {2, 8}, {2, 3}, {3, 2}});
    FPointArray withinHole = Array({{4.5, 4.5}, {5.5, 5.5}});
    FPointArray acrossHoleEdge = Array({{5, 5}, {5, 8}});

    // For (3, 2) the upward ray crosses the outer top edge once and the link between the rings
    // twice, out and back. Three crossings are odd, so the point is inside.
    EXPECT_EQ(PolylineInPolygon(beside, poly, ends, 0, 0), 1);
    // Above (5, 5) lie the hole's top edge and the outer top edge, an even count, so that vertex
    // is outside.
    EXPECT_EQ(PolylineInPolygon(intoHole, poly, ends, 0, 0), 0);
    // Every vertex is inside and no segment crosses; only the check for hole corners within the
    // line rejects it.
    EXPECT_EQ(PolylineInPolygon(aroundHole, poly, ends, 0, 0), 0);
    EXPECT_EQ(PolylineInPolygon(aroundHole, kSquare, 0, 0), 1);  // no hole: inside
    // Even in any mode a line wholly within the hole meets nothing: its vertices are outside and
    // its segment reaches no edge.
    EXPECT_EQ(PolylineInPolygon(withinHole, poly, ends, 1, 0), 0);
    EXPECT_EQ(PolylineInPolygon(acrossHoleEdge, poly, ends, 1, 0), 1);
    EXPECT_EQ(PolylineInPolygon(beside, poly, ends, 1, 0), 1);
}

TEST(GetPolygonPartTest, RangesOfTheEndList) {
    FPointArray pts;
    for (int i = 0; i < 10; ++i) pts.Add(_FPOINT(i, -i));
    PartEndArray ends;
    ends.Add(4);
    ends.Add(9);
    // Starts with a stray point to show that earlier contents of out are replaced, not appended
    // to.
    FPointArray out = Array({{99, 99}});

    ASSERT_EQ(GetPolygonPart(pts, ends, 1, out), 1);
    ASSERT_EQ(out.GetSize(), 5);
    // Each point's x equals its index, so the values 4 to 8 prove which range was copied.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i].x, 4.0 + i);

    ASSERT_EQ(GetPolygonPart(pts, ends, 0, out), 1);
    ASSERT_EQ(out.GetSize(), 4);
    EXPECT_EQ(out[3].y, -3.0);

    // In order: an index past the list, a negative index, an empty ring, an end before its start,
    // an end beyond the 10 points, an empty first ring, and no rings at all.
    struct Bad { std::vector<int> ends; int index; } bad[] = {
        {{4, 9}, 2}, {{4, 9}, -1}, {{4, 4}, 1}, {{4, 2}, 1}, {{4, 20}, 1}, {{0}, 0}, {{}, 0},
    };
    for (const auto& c : bad) {
        PartEndArray e;
        for (int v : c.ends) e.Add(v);
        // Puts a point back before each call, so the size check shows that a refusal clears out as
        // well.
        out.Add(_FPOINT(1, 1));
        EXPECT_EQ(GetPolygonPart(pts, e, c.index, out), 0) << c.index;
        EXPECT_EQ(out.GetSize(), 0);
    }
}

}  // namespace
