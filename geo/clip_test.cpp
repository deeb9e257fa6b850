#include "geo/clip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

const _FRECT kBox(0, 0, 10, 10);

using Points = std::vector<_FPOINT>;

Points ToPoints(const FPointArray& a) { return Points(a.GetData(), a.GetData() + a.GetSize()); }

void ExpectPoints(const Points& got, const Points& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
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

struct RingCase {
    const char* what;
    Points ring;
    int count;
    Points clipped;
};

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
        out.Add(_FPOINT(99, 99));
        EXPECT_EQ(ClipPolygonToRect(c.ring.data(), int(c.ring.size()), kBox, out), c.count);
        ExpectPoints(ToPoints(out), c.clipped);

        FPointArray in;
        for (const auto& p : c.ring) in.Add(p);
        EXPECT_EQ(ClipPolygonToRect(in, kBox, in), c.count);  // in place
        ExpectPoints(ToPoints(in), c.clipped);
    }
}

TEST(ClipPolygonToRectTest, KeptPointsKeepZ) {
    Points ring = {{-5, -5, 1}, {5, -5, 2}, {5, 5, 7}, {-5, 5, 3}, {-5, -5, 1}};
    FPointArray out;
    ASSERT_EQ(ClipPolygonToRect(ring.data(), 5, kBox, out), 5);
    EXPECT_EQ(out[0].z, 0.0);  // (5, 0), a crossing
    EXPECT_EQ(out[1].z, 7.0);  // (5, 5), kept
}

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
    for (const LPointArray* out : {&a, &b, &c}) {
        ASSERT_EQ(out->GetSize(), 5);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ((*out)[i].x, want[i][0]) << i;
            EXPECT_EQ((*out)[i].y, want[i][1]) << i;
        }
    }
    const _LPOINT square[] = {_LPOINT(-5, -5), _LPOINT(5, -5), _LPOINT(5, 5), _LPOINT(-5, 5),
                              _LPOINT(-5, -5)};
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
    for (const auto& e : edges) {
        EXPECT_EQ(GetEdgeCode(e.a, e.b, kBox, 1e-13), e.code)
            << e.a.x << "," << e.a.y << " - " << e.b.x << "," << e.b.y;
    }
    struct Corner { _FPOINT p; int code; } corners[] = {
        {{0, 0}, 1}, {{0, 10}, 2}, {{10, 10}, 3}, {{10, 0}, 4}, {{5, 0}, 0}, {{1e-300, 0}, 0},
    };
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
    std::sort(v.begin(), v.end());
    const double want[][3] = {{4, 2, 0},  {4, 7, 0}, {3, 10, 4}, {2, 8, 10},
                              {2, 3, 10}, {1, 0, 8}, {1, 0, 2}};
    for (std::size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].edge, int(want[i][0])) << i;
        EXPECT_EQ(v[i].p0.x, want[i][1]) << i;
        EXPECT_EQ(v[i].p0.y, want[i][2]) << i;
    }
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
        FPointLists out;
        EXPECT_EQ(ClipSegmentToRect(c.a, c.b, kBox, out, 1e-9, c.flags), c.result);
        ExpectLists(out, c.lists);
    }
}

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

struct PartsCase {
    const char* what;
    Points ring;
    int result;
    FPointLists lists;
};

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
        FPointLists out = {{{1, 1}}};
        EXPECT_EQ(ClipPartsToRect(c.ring.data(), int(c.ring.size()), kBox, out), c.result);
        ExpectLists(out, c.lists);
    }
}

TEST(ClipPolygonPartsToRectTest, CounterClockwiseRings) {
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

}  // namespace
