/*
 * Checks the rectangle clips of rings, segments, polylines and multi-part polygons against
 * hand-worked results, mostly on one shared box. Tables pair an input with its expected return
 * value and points, and the comparison helpers check the output. The multi-part clip is also
 * tested by properties: ExpectClippedRings compares its signed area with that of the single-ring
 * clip, and its coverage with the unclipped input at sample points. Fixed shapes and pseudo-random
 * rings go through that check in both orientations. The tests share only constants and helpers, so
 * no test depends on another having run.
 */
#include "geo/clip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// The arguments are minx, miny, maxx, maxy. The expected points in the tables below are worked out
// for this box, so changing it invalidates them.
const _FRECT kBox(0, 0, 10, 10);

using Points = std::vector<_FPOINT>;

Points ToPoints(const FPointArray& a) { return Points(a.GetData(), a.GetData() + a.GetSize()); }

// Looks at x and y only; z has its own test. Order and starting point count as well, so the same
// ring begun at another corner fails.
void ExpectPoints(const Points& got, const Points& want) {
    // Stops this helper before the loop could index past a shorter list. ASSERT returns from this
    // function only, so the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // EXPECT_DOUBLE_EQ allows four units in the last place, which leaves room for rounding in
        // a computed crossing.
        EXPECT_DOUBLE_EQ(got[i].x, want[i].x) << "point " << i;
        EXPECT_DOUBLE_EQ(got[i].y, want[i].y) << "point " << i;
    }
}

void ExpectLists(const FPointLists& got, const FPointLists& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "list " << i);
        ExpectPoints(got[i], want[i]);
    }
}

// A square around the box's bottom-left corner.
const Points kCornerSquare = {{-5, -5}, {5, -5}, {5, 5}, {-5, 5}, {-5, -5}};
// A diamond whose sides pass exactly through the box's four corners.
const Points kDiamond = {{5, -5}, {15, 5}, {5, 15}, {-5, 5}, {5, -5}};
// A band crossing the box from left to right.
const Points kBand = {{-5, 2}, {15, 2}, {15, 4}, {-5, 4}, {-5, 2}};
// Two bars joined outside the box, on its left (running clockwise).
const Points kTwoBars = {{5, 1}, {-5, 1}, {-5, 9}, {5, 9}, {5, 7},
                         {-5, 7}, {-5, 3}, {5, 3}, {5, 1}};

// The count is held apart from the points because they can disagree: a ring reduced to one point
// returns 0 while that point stays in the output.
struct RingCase {
    const char* what;
    Points ring;
    int count;
    Points clipped;
};

// An expected ring starts at its first surviving point. The corner square's (-5, -5) and (5, -5)
// are cut away, so its list begins and ends at (5, 0), where the edge from (5, -5) to (5, 5) meets
// the bottom side.
TEST(ClipPolygonToRectTest, RingsAgainstTheBox) {
    const RingCase cases[] = {
        {"corner square", kCornerSquare, 5, {{5, 0}, {5, 5}, {0, 5}, {0, 0}, {5, 0}}},
        {"diamond through the corners", kDiamond, 5,
         {{10, 0}, {10, 10}, {0, 10}, {0, 0}, {10, 0}}},
        {"band", kBand, 5, {{0, 2}, {10, 2}, {10, 4}, {0, 4}, {0, 2}}},
        {"inside", {{1, 1}, {2, 1}, {2, 2}, {1, 1}}, 4, {{1, 1}, {2, 1}, {2, 2}, {1, 1}}},
        {"inside, duplicates dropped", {{1, 1}, {1, 1}, {2, 1}, {2, 2}, {2, 2}, {1, 1}}, 4,
         {{1, 1}, {2, 1}, {2, 2}, {1, 1}}},
        {"outside", {{20, 20}, {30, 20}, {30, 30}, {20, 20}}, 0, {}},
        {"touching a corner from outside", {{10, 10}, {15, 10}, {15, 15}, {10, 10}}, 0, {}},
        {"empty", {}, 0, {}},
        {"one point repeated", {{3, 3}, {3, 3}, {3, 3}}, 0, {}},
        // Only the last half-plane reduces it to one point, which is kept.
        {"touching the top at a point", {{5, 10}, {6, 15}, {4, 15}, {5, 10}}, 0, {{5, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FPointArray out;
        // A leftover point shows whether the call replaces the output's contents; appending to
        // them would make the list one point too long.
        out.Add(_FPOINT(99, 99));
        EXPECT_EQ(ClipPolygonToRect(c.ring.data(), int(c.ring.size()), kBox, out), c.count);
        ExpectPoints(ToPoints(out), c.clipped);

        // One array is both input and output here, so the clip must not overwrite points it has
        // still to read.
        FPointArray in;
        for (const auto& p : c.ring) in.Add(p);
        EXPECT_EQ(ClipPolygonToRect(in, kBox, in), c.count);  // in place
        ExpectPoints(ToPoints(in), c.clipped);
    }
}

// One ring yields both kinds of point. (5, 5) is an input corner and keeps its z of 7; (5, 0) lies
// on the edge between z 2 and z 7 and gets 0, not an interpolated height.
TEST(ClipPolygonToRectTest, KeptPointsKeepZ) {
    Points ring = {{-5, -5, 1}, {5, -5, 2}, {5, 5, 7}, {-5, 5, 3}, {-5, -5, 1}};
    FPointArray out;
    ASSERT_EQ(ClipPolygonToRect(ring.data(), 5, kBox, out), 5);
    EXPECT_EQ(out[0].z, 0.0);  // (5, 0), a crossing
    EXPECT_EQ(out[1].z, 7.0);  // (5, 5), kept
}

// The edge from (1, 1) to (5, 2) meets x = 3 at y = 1.5, and the edge from (5, 2) to (1, 4) meets
// it at y = 3. The top side then cuts the edge from (1, 4) to (1, 1) at (1, 3), which gives the
// five points wanted.
TEST(ClipPolygonToRectTest, IntegerFormsRoundCrossings) {
    const _LPOINT ring[] = {_LPOINT(1, 1), _LPOINT(5, 2), _LPOINT(1, 4), _LPOINT(1, 1)};
    // The crossing (3, 1.5) rounds to (3, 2).
    const int want[][2] = {{1, 1}, {3, 2}, {3, 3}, {1, 3}, {1, 1}};
    LPointArray a, b, c;
    LPointArray in;
    for (const auto& p : ring) in.Add(p);
    EXPECT_EQ(ClipPolygonToRect(ring, 4, _FRECT(0, 0, 3, 3), a), 5);
    EXPECT_EQ(ClipPolygonToRect(ring, 4, _LRECT{0, 0, 3, 3}, b), 5);
    EXPECT_EQ(ClipPolygonToRect(in, _LRECT{0, 0, 3, 3}, c), 5);
    // The overloads differ only in how they take the ring and the rectangle, so their points must
    // be identical.
    for (const LPointArray* out : {&a, &b, &c}) {
        ASSERT_EQ(out->GetSize(), 5);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ((*out)[i].x, want[i][0]) << i;
            EXPECT_EQ((*out)[i].y, want[i][1]) << i;
        }
    }
    const _LPOINT square[] = {_LPOINT(-5, -5), _LPOINT(5, -5), _LPOINT(5, 5), _LPOINT(-5, 5),
                              _LPOINT(-5, -5)};
    // The array still holds five points from above, so these two calls also cover reuse: first
    // with new points, then with none left.
    EXPECT_EQ(ClipPolygonToRect(square, 5, _LRECT{0, 0, 10, 10}, a), 5);
    EXPECT_EQ(a[0].x, 5);
    EXPECT_EQ(a[0].y, 0);
    EXPECT_EQ(ClipPolygonToRect(square, 5, _LRECT{20, 20, 30, 30}, a), 0);
    EXPECT_EQ(a.GetSize(), 0);
}

TEST(BoundaryCodesTest, EdgesAndCorners) {
    struct Edge { _FPOINT a, b; int code; } edges[] = {
        {{0, 2}, {0, 8}, 1},     {{2, 10}, {8, 10}, 2},   {{10, 2}, {10, 8}, 3},
        {{2, 0}, {8, 0}, 4},     {{0, 0}, {0, 10}, 1},    {{0, 10}, {10, 10}, 2},
        {{10, 0}, {0, 0}, 4},    {{0, 0}, {10, 10}, 0},   {{1e-14, 3}, {0, 7}, 1},
        {{1e-12, 3}, {0, 7}, 0}, {{5, 5}, {5, 6}, 0},
    };
    // With a tolerance of 1e-13, an end at x = 1e-14 still lies on the left side and one at 1e-12
    // does not. Both ends must share a side: (0, 0) and (10, 10) touch two sides each but have
    // none in common, hence 0.
    for (const auto& e : edges) {
        EXPECT_EQ(GetEdgeCode(e.a, e.b, kBox, 1e-13), e.code)
            << e.a.x << "," << e.a.y << " - " << e.b.x << "," << e.b.y;
    }
    struct Corner { _FPOINT p; int code; } corners[] = {
        {{0, 0}, 1}, {{0, 10}, 2}, {{10, 10}, 3}, {{10, 0}, 4}, {{5, 0}, 0}, {{1e-300, 0}, 0},
    };
    // Corners get no tolerance, so even x = 1e-300 makes the point no corner.
    for (const auto& c : corners) EXPECT_EQ(GetCornerCode(c.p, kBox), c.code);
}

TEST(BoundaryCodesTest, CounterClockwiseOrderFromTheBottomLeft) {
    auto rec = [](int edge, double x, double y) {
        _FEDGE e;
        e.edge = edge;
        e.p0 = _FPOINT(x, y);
        return e;
    };
    std::vector<_FEDGE> v = {rec(2, 3, 10), rec(3, 10, 4), rec(4, 7, 0), rec(4, 2, 0),
                             rec(1, 0, 2),  rec(1, 0, 8),  rec(2, 8, 10)};
    // Bottom, top and left each enter with their two pieces the wrong way round, so a wrong
    // direction on one of these sides shows up as a swapped pair.
    std::sort(v.begin(), v.end());
    const double want[][3] = {{4, 2, 0},  {4, 7, 0}, {3, 10, 4}, {2, 8, 10},
                              {2, 3, 10}, {1, 0, 8}, {1, 0, 2}};
    for (std::size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].edge, int(want[i][0])) << i;
        EXPECT_EQ(v[i].p0.x, want[i][1]) << i;
        EXPECT_EQ(v[i].p0.y, want[i][2]) << i;
    }
    // Pieces alike in edge and p0 must compare false both ways, as std::sort demands of equivalent
    // elements.
    _FEDGE a = rec(4, 5, 0), b = rec(4, 5, 0);
    b.p1 = _FPOINT(9, 9);  // only edge and p0 are compared
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
}

struct SegmentCase {
    const char* what;
    _FPOINT a, b;
    unsigned flags;
    int result;
    FPointLists lists;
};

// The misses are found in different ways. Both ends of "both left" lie beyond the same side.
// "passing above" has one end to the left and one above, which share no side; only at x = 0, where
// y is 13, does the line prove to pass over the box. "degenerate" is 1e-12 long, below the
// tolerance of 1e-9.
TEST(ClipSegmentToRectTest, PiecesAndFlags) {
    const SegmentCase cases[] = {
        {"across", {-5, 5}, {15, 5}, 0, 1, {{{0, 5}, {10, 5}}}},
        {"across, backwards", {15, 5}, {-5, 5}, 0, 1, {{{10, 5}, {0, 5}}}},
        {"inside", {2, 2}, {8, 3}, 0, 1, {{{2, 2}, {8, 3}}}},
        {"through two corners", {-5, -5}, {15, 15}, 0, 1, {{{0, 0}, {10, 10}}}},
        {"passing above", {-5, 8}, {8, 21}, 0, 0, {}},
        {"passing a corner, meeting on the side's line", {-10, 10}, {0, 20}, 0, 0, {}},
        {"both left", {-1, 0}, {-2, 5}, 0, 0, {}},
        {"degenerate", {3, 3}, {3, 3 + 1e-12}, 0, 0, {}},
        {"on the top, flag 2", {2, 10}, {8, 10}, 2, 0, {}},
        {"on the top, flag 1", {2, 10}, {8, 10}, 1, 1, {{{2, 10}, {8, 10}}}},
        {"on the left, flag 1", {0, 2}, {0, 8}, 1, 0, {}},
        {"on the left, flag 2", {0, 2}, {0, 8}, 2, 1, {{{0, 2}, {0, 8}}}},
        {"clipped onto the bottom, flag 1", {-5, 0}, {15, 0}, 1, 0, {}},
        {"on the right, flag 3", {10, 2}, {10, 8}, 3, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh output for each case leaves no earlier list that the piece could extend.
        FPointLists out;
        EXPECT_EQ(ClipSegmentToRect(c.a, c.b, kBox, out, 1e-9, c.flags), c.result);
        ExpectLists(out, c.lists);
    }
}

// In "leaving and coming back" the first list ends at (5, 10) and the next piece starts at (8,
// 10), so it opens a second list. In "through a corner" the pieces do meet, but at (10, 10), and a
// corner ends a list.
TEST(ClipSegmentToRectTest, PolylinesContinueExceptAtCorners) {
    struct Case { const char* what; Points line; FPointLists lists; } cases[] = {
        {"entering and turning", {{-5, 5}, {5, 5}, {5, 15}}, {{{0, 5}, {5, 5}, {5, 10}}}},
        {"leaving and coming back",
         {{-5, 5}, {5, 5}, {5, 15}, {8, 15}, {8, 5}},
         {{{0, 5}, {5, 5}, {5, 10}}, {{8, 10}, {8, 5}}}},
        {"through a corner", {{5, 5}, {10, 10}, {10, 5}}, {{{5, 5}, {10, 10}}, {{10, 10}, {10, 5}}}},
        {"inside", {{5, 5}, {8, 8}, {8, 5}}, {{{5, 5}, {8, 8}, {8, 5}}}},
        {"outside", {{-5, -5}, {-5, 15}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FPointLists out;
        EXPECT_EQ(ClipPolylineToRect(c.line.data(), int(c.line.size()), kBox, out, 1e-9, 0),
                  int(c.lists.size()));
        ExpectLists(out, c.lists);
    }
}

// Serves the tests of both multi-part clips. The result is stored beside the lists because
// ClipPolygonPartsToRect can return 0 and still leave one list.
struct PartsCase {
    const char* what;
    Points ring;
    int result;
    FPointLists lists;
};

// Closing the corner square has to pass the corner (0, 0), which is no point of the input. A ring
// lying wholly on the boundary counts as 1 here, while ClipPolygonPartsToRect returns 0 for it.
TEST(ClipPartsToRectTest, RingsClosedAlongTheBoundary) {
    const PartsCase cases[] = {
        {"corner square", kCornerSquare, 1, {{{0, 0}, {5, 0}, {5, 5}, {0, 5}, {0, 0}}}},
        {"band", kBand, 1, {{{0, 4}, {0, 2}, {10, 2}, {10, 4}, {0, 4}}}},
        // The left side is crossed four times; the stretch between the bars
        // that both boundary edges cover is trimmed away.
        {"two bars", kTwoBars, 2,
         {{{0, 9}, {5, 9}, {5, 7}, {0, 7}, {0, 9}}, {{0, 3}, {5, 3}, {5, 1}, {0, 1}, {0, 3}}}},
        {"inside", {{1, 1}, {2, 1}, {2, 2}, {1, 1}}, 1, {{{1, 1}, {2, 1}, {2, 2}, {1, 1}}}},
        {"all on the boundary", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 1,
         {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}}},
        {"diamond through the corners", kDiamond, 1,
         {{{10, 0}, {10, 10}, {0, 10}, {0, 0}, {10, 0}}}},
        {"outside", {{20, 20}, {30, 20}, {30, 30}, {20, 20}}, 0, {}},
        {"empty", {}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The stale list must be gone afterwards, also in the cases that leave nothing.
        FPointLists out = {{{1, 1}}};
        EXPECT_EQ(ClipPartsToRect(c.ring.data(), int(c.ring.size()), kBox, out), c.result);
        ExpectLists(out, c.lists);
    }
}

TEST(ClipPolygonPartsToRectTest, CounterClockwiseRings) {
    // Reversed to turn counter-clockwise like the other rings of this table. The closing stretches
    // then run down the left side, from (0, 9) to (0, 7) and from (0, 3) to (0, 1).
    Points twoBarsCcw(kTwoBars.rbegin(), kTwoBars.rend());
    const PartsCase cases[] = {
        {"corner square", kCornerSquare, 1, {{{0, 5}, {0, 0}, {5, 0}, {5, 5}, {0, 5}}}},
        {"band", kBand, 1, {{{0, 4}, {0, 2}, {10, 2}, {10, 4}, {0, 4}}}},
        {"two bars", twoBarsCcw, 2,
         {{{0, 9}, {0, 7}, {5, 7}, {5, 9}, {0, 9}}, {{0, 3}, {0, 1}, {5, 1}, {5, 3}, {0, 3}}}},
        {"inside", {{1, 1}, {2, 1}, {2, 2}, {1, 1}}, 1, {{{1, 1}, {2, 1}, {2, 2}, {1, 1}}}},
        {"inside, left open", {{1, 1}, {2, 1}, {2, 2}}, 1, {{{1, 1}, {2, 1}, {2, 2}, {1, 1}}}},
        // Every clipped edge on the boundary: the clipped ring, and 0.
        {"all on the boundary", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 0,
         {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}}},
        {"diamond through the corners", kDiamond, 0,
         {{{10, 0}, {10, 10}, {0, 10}, {0, 0}, {10, 0}}}},
        {"outside", {{20, 20}, {30, 20}, {30, 30}, {20, 20}}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FPointLists out = {{{1, 1}}};
        EXPECT_EQ(ClipPolygonPartsToRect(FPointLists{c.ring}, kBox, out), c.result);
        ExpectLists(out, c.lists);
        // The two single-ring overloads must give what the list of one ring gave, including the
        // added closing point of the ring left open.
        FPointLists one, raw;
        EXPECT_EQ(ClipPolygonPartsToRect(c.ring, kBox, one), c.result);
        ExpectLists(one, c.lists);
        EXPECT_EQ(ClipPolygonPartsToRect(c.ring.data(), int(c.ring.size()), kBox, raw), c.result);
        ExpectLists(raw, c.lists);
    }
    FPointLists out = {{{1, 1}}};
    EXPECT_EQ(ClipPolygonPartsToRect(FPointLists{}, kBox, out), 0);
    EXPECT_TRUE(out.empty());
}

// Twice the signed area, positive counter-clockwise (y up); the ring's
// closing edge included.
double TwiceArea(const Points& ring) {
    // In a closed ring the last step pairs the final point with its equal at the start and adds 0,
    // so open and closed rings give the same sum. A counter-clockwise unit square gives 2.
    double sum = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const _FPOINT& p = ring[i];
        const _FPOINT& q = ring[(i + 1) % ring.size()];
        sum += p.x * q.y - q.x * p.y;
    }
    return sum;
}

// Even-odd crossing test.
bool Inside(const Points& ring, double x, double y) {
    bool in = false;
    // The index j trails i by one, starting at the last point, so the edge from last to first is
    // covered. For an empty ring j wraps round, but the body never runs.
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const _FPOINT& a = ring[i];
        const _FPOINT& b = ring[j];
        // Counting one end of an edge as above only when its y is strictly greater makes a corner
        // level with the point count once, not twice. It also skips horizontal edges, for which
        // the division would be by 0.
        if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
    }
    return in;
}

// No two edges of the closed ring meet except neighbours at their shared
// corner, and no corner repeats.
bool IsSimple(const Points& ring) {
    // The ring must repeat its first point at the end: n + 1 points make n edges, and ring[j + 1]
    // stays in range.
    const std::size_t n = ring.size() - 1;
    // Positive when b lies to the left of the line from o to a, negative to the right, 0 when the
    // three are in line.
    auto cross = [](const _FPOINT& o, const _FPOINT& a, const _FPOINT& b) {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    };
    auto onSegment = [&](const _FPOINT& a, const _FPOINT& b, const _FPOINT& p) {
        // Comparing with exactly 0 works because IsSimple is only given rings rounded to small
        // whole numbers, whose products a double holds exactly.
        return cross(a, b, p) == 0 && std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) &&
               std::min(a.y, b.y) <= p.y && p.y <= std::max(a.y, b.y);
    };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const _FPOINT &a = ring[i], &b = ring[i + 1], &c = ring[j], &d = ring[j + 1];
            // The first and the last edge are neighbours too; they share ring[0].
            const bool neighbours = j == i + 1 || (i == 0 && j == n - 1);
            if (neighbours) {
                // Only the shared corner: no folding back along each other.
                const _FPOINT& shared = j == i + 1 ? b : a;
                // The far ends of the two edges, seen from the shared corner.
                const _FPOINT& p = j == i + 1 ? a : b;
                const _FPOINT& q = j == i + 1 ? d : c;
                // Rounding can make two successive corners equal, which leaves an edge without
                // length.
                if (shared.x == p.x && shared.y == p.y) return false;
                // If one far end lies on the other edge, the ring doubles back on itself. Edges in
                // line that go on in the same direction pass.
                if (onSegment(shared, p, q) || onSegment(shared, q, p)) return false;
                continue;
            }
            // A proper crossing has each edge's ends strictly on opposite sides of the other edge.
            // Touching ends and overlaps in line give a 0 here and are left to the test below.
            const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
            if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0)))
                return false;
            if (onSegment(c, d, a) || onSegment(c, d, b) || onSegment(a, b, c) || onSegment(a, b, d))
                return false;
        }
    }
    return true;
}

// Even-odd over all rings of a polygon.
bool InsideAny(const FPointLists& rings, double x, double y) {
    bool in = false;
    // Exclusive or flips the answer for each ring round the point: inside an outer ring and its
    // hole gives true, then false again.
    for (const Points& ring : rings) in ^= Inside(ring, x, y);
    return in;
}

// The rings clipped by parts must be closed, each turn the way the input's
// outer rings turn or its holes, cover what the polygon covers inside the
// rectangle (checked at sample points) and together have the signed area of
// the parts clipped one by one.
void ExpectClippedRings(const FPointLists& parts, const _FRECT& r) {
    double wholeArea = 0, sense = 0;
    for (const Points& part : parts) {
        FPointArray whole;
        // The single-ring clip may join separate parts by edges running to and fro along the
        // boundary. Such edges enclose nothing, so its signed area still fits the sum over the
        // separate rings.
        ClipPolygonToRect(part.data(), int(part.size()), r, whole);
        wholeArea += TwiceArea(ToPoints(whole));
        // Taken from the unclipped rings, so the sign is known even where the clip leaves no area.
        sense += TwiceArea(part);
    }
    FPointLists out;
    const int n = ClipPolygonPartsToRect(parts, r, out);
    // 0 with one list: nothing but the boundary is left (the whole box, or
    // a ring touching it); the list is the clipped ring as it is.
    const bool onlyBoundary = n == 0 && out.size() == 1;
    if (!onlyBoundary) {
        ASSERT_EQ(n, int(out.size()));
    }
    double area = 0;
    for (const Points& list : out) {
        // Such a list may be a ring without area, so the tests for size and orientation below do
        // not apply to it.
        if (onlyBoundary) {
            area += TwiceArea(list);
            continue;
        }
        // Three corners and the repeated first point are the least that can enclose an area.
        ASSERT_GE(list.size(), 4u);
        EXPECT_EQ(list.front().x, list.back().x);
        EXPECT_EQ(list.front().y, list.back().y);
        const double a = TwiceArea(list);
        // With several parts the output may hold outer rings and holes, which turn opposite ways,
        // so only a single part settles the sign.
        if (parts.size() == 1) {
            EXPECT_GT(a * sense, 0) << "orientation";
        }
        area += a;
    }
    // The tolerance grows with the area, and the 1 keeps it above 0 when nothing is left.
    EXPECT_NEAR(area, wholeArea, 1e-9 * (1 + std::fabs(wholeArea)));
    const double w = r.maxx - r.minx, h = r.maxy - r.miny;
    for (int i = 0; i < 23; ++i) {
        for (int j = 0; j < 23; ++j) {
            // The skew shifts a sample by at most 0.42 of a cell beyond the middle, since 22 *
            // 0.0191 = 0.4202, so it stays within its own cell and inside the rectangle. It also
            // keeps a row or column of samples from sharing one coordinate.
            const double x = r.minx + w * (i + 0.5 + 0.0137 * j) / 23;
            const double y = r.miny + h * (j + 0.5 + 0.0191 * i) / 23;
            ASSERT_EQ(InsideAny(out, x, y), InsideAny(parts, x, y)) << "at " << x << ", " << y;
        }
    }
}

void ExpectClippedRings(const Points& ring, const _FRECT& r) { ExpectClippedRings(FPointLists{ring}, r); }

TEST(ClipPolygonPartsToRectTest, RingsOfBothOrientationsCloseWithTheirArea) {
    // The clockwise U whose prongs leave through the top, and a
    // counter-clockwise triangle whose clip turns the corner (-3, 5).
    const Points u = {{2, 2}, {2, 15}, {4, 15}, {4, 5}, {6, 5}, {6, 15}, {8, 15}, {8, 2}, {2, 2}};
    const Points triangle = {{1, 8}, {-3, 6}, {-5, -6}, {1, 8}};
    {
        SCOPED_TRACE("U");
        ExpectClippedRings(u, kBox);
        FPointLists out;
        EXPECT_EQ(ClipPolygonPartsToRect(u, kBox, out), 1);
    }
    {
        SCOPED_TRACE("triangle");
        const _FRECT r(-3, 0, 3, 5);
        ExpectClippedRings(triangle, r);
        FPointLists out;
        ASSERT_EQ(ClipPolygonPartsToRect(triangle, r, out), 1);
        // The long edge meets y = 0 at x = -17/7 and y = 5 at x = -2/7. With the side x = -3 that
        // leaves a trapezoid with parallel sides 4/7 and 19/7 and height 5, thus 115/14, about
        // 8.2143.
        EXPECT_NEAR(TwiceArea(out[0]) / 2, 8.2143, 1e-4);
    }

    // Star-shaped rings (simple by construction) of 3 to 14 points around
    // centres in and around the box, in both orientations.
    std::mt19937 random(20261217);
    // The generator's numbers are the same in each run, but the standard leaves the distributions'
    // method open, so another library may produce other rings from the same seed.
    std::uniform_real_distribution<double> centre(-4, 14), radius(1, 12), unit(0, 1);
    std::uniform_int_distribution<int> corners(3, 14);
    for (int k = 0; k < 400; ++k) {
        const double cx = centre(random), cy = centre(random);
        const int n = corners(random);
        Points ring;
        for (int i = 0; i < n; ++i) {
            // Corner i stays within the first nine tenths of its slot, so the angles strictly
            // ascend. From four corners on, the gap between two of them stays below 1.9 / 4 of a
            // turn, less than half; a triangle cannot cross itself anyway.
            const double angle = 2 * M_PI * (i + 0.9 * unit(random)) / n;
            const double rr = radius(random);
            ring.emplace_back(cx + rr * std::cos(angle), cy + rr * std::sin(angle));
        }
        ring.push_back(ring.front());
        if (k % 2 == 1) {
            // On a grid of whole units, so that corners fall on the sides
            // and edges run along them; kept only while still simple.
            for (_FPOINT& q : ring) q = _FPOINT(std::round(q.x), std::round(q.y));
            // Rounding can merge corners or make edges touch. The closing point rounds just as the
            // first does, so the ring is still closed, as IsSimple requires.
            if (!IsSimple(ring)) continue;
        }
        SCOPED_TRACE(testing::Message() << "ring " << k);
        ExpectClippedRings(ring, kBox);
        // Reversing a closed ring keeps it closed and only flips its turning sense.
        std::reverse(ring.begin(), ring.end());
        ExpectClippedRings(ring, kBox);
    }
}

TEST(ClipPolygonPartsToRectTest, HolesAreClippedWithTheirOuterRing) {
    // The outer rings here run clockwise and the holes counter-clockwise; the closing relies on
    // that contrast. The first hole leaves a notch, 100 - 4 * 3 = 88 of the box, and the last one
    // 50 - 3 * 3 = 41.
    Points outer = {{-5, -5}, {-5, 15}, {15, 15}, {15, -5}, {-5, -5}};  // round the box
    Points crossing = {{-2, 3}, {4, 3}, {4, 6}, {-2, 6}, {-2, 3}};       // through the left side
    Points within = {{6, 6}, {8, 6}, {8, 8}, {6, 6}};
    Points halfOuter = {{5, -5}, {5, 15}, {15, 15}, {15, -5}, {5, -5}};  // the box's right half
    Points halfHole = {{7, 3}, {12, 3}, {12, 6}, {7, 6}, {7, 3}};        // through its right side
    const struct {
        const char* what;
        FPointLists parts;
        int rings;
    } cases[] = {
        {"hole cutting the side", {outer, crossing}, 1},
        {"hole inside", {outer, within}, 2},
        {"both holes", {outer, crossing, within}, 2},
        {"hole cutting the side of a ring that crosses the box", {halfOuter, halfHole}, 1},
    };
    for (const auto& c : cases) {
        // Flipping all parts together keeps outer rings and holes opposite, so the number of rings
        // must not change.
        for (bool reversed : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (reversed ? ", reversed" : ""));
            FPointLists parts = c.parts;
            if (reversed) {
                for (Points& part : parts) std::reverse(part.begin(), part.end());
            }
            ExpectClippedRings(parts, kBox);
            FPointLists out;
            EXPECT_EQ(ClipPolygonPartsToRect(parts, kBox, out), c.rings);
        }
    }
}

}  // namespace
