/*
 * Checks the vector functions, both triangle tests and the pole finder against values worked out
 * by hand. Small whole numbers are compared exactly, rounded results within a tolerance. Outputs
 * are often preset to values no correct answer has, so a result that was not written shows. The
 * pole tests cover a centroid that is already best, one outside the shape, one inside a hole, and
 * input that ends before any search.
 */
#include "geo/vectors.h"

#include <gtest/gtest.h>

#include <cmath>

#include "geo/polytest.h"

namespace {

TEST(VectorTest, ProductsAndDeterminants) {
    EXPECT_EQ(Det3({1, 0, 0}, {0, 1, 0}, {0, 0, 1}), 1);
    // The positive products give 50 + 84 + 96 = 230, the negative ones 48 + 80 + 105 = 233.
    EXPECT_EQ(Det3({1, 2, 3}, {4, 5, 6}, {7, 8, 10}), -3);
    // The second row is twice the first, so the rows are dependent and the determinant vanishes.
    EXPECT_EQ(Det3({1, 2, 3}, {2, 4, 6}, {0, 1, 5}), 0);
    _FPOINT out;
    Cross3({1, 0, 0}, {0, 1, 0}, out);
    EXPECT_EQ(out.x, 0);
    EXPECT_EQ(out.y, 0);
    EXPECT_EQ(out.z, 1);
    Cross3({1, 2, 3}, {4, 5, 6}, out);
    EXPECT_EQ(out.x, -3);
    EXPECT_EQ(out.y, 6);
    EXPECT_EQ(out.z, -3);
    // 4 - 10 + 18; the negative component catches a lost sign.
    EXPECT_EQ(Dot3({1, 2, 3}, {4, -5, 6}), 12);
    // Unit normal (0,0,1) through (0,0,2): (5,5,7) lies 5 above.
    EXPECT_EQ(PlaneDistance({0, 0, 1}, {0, 0, 2}, {5, 5, 7}), 5);
    EXPECT_EQ(PlaneDistance({0, 0, 1}, {0, 0, 2}, {5, 5, -1}), -3);
}

TEST(VectorTest, UnitVectorsAndCosines) {
    double ux = -9, uy = -9, uz = -9;
    EXPECT_EQ(UnitVector(_FPOINT(4, 6), _FPOINT(1, 2), &ux, &uy), 5);
    EXPECT_DOUBLE_EQ(ux, 0.6);
    EXPECT_DOUBLE_EQ(uy, 0.8);
    // The same 3-4-5 triangle with the ends swapped: the length stays and both signs turn, which
    // fixes the direction as from b to a.
    EXPECT_EQ(UnitVector(_LPOINT(1, 2, 0), _LPOINT(4, 6, 0), &ux, &uy), 5);
    EXPECT_DOUBLE_EQ(ux, -0.6);
    EXPECT_DOUBLE_EQ(uy, -0.8);
    // ux and uy still hold the values of the call before, so this shows that a zero length
    // overwrites them.
    EXPECT_EQ(UnitVector(_FPOINT(1, 1), _FPOINT(1, 1), &ux, &uy), 0);
    EXPECT_EQ(ux, 0);
    EXPECT_EQ(uy, 0);
    // 4 + 9 + 36 = 49, so the length is exactly 7.
    EXPECT_EQ(UnitVector3({2, 3, 6}, {0, 0, 0}, &ux, &uy, &uz), 7);
    EXPECT_DOUBLE_EQ(uz, 6.0 / 7.0);

    struct Case {
        _FPOINT a, b, c, d;
        double cosine;
    } cases[] = {
        {{1, 0}, {0, 0}, {0, 1}, {0, 0}, 0},
        {{2, 0}, {0, 0}, {5, 0}, {1, 0}, 1},
        {{2, 0}, {0, 0}, {-3, 0}, {0, 0}, -1},
        {{1, 1}, {0, 0}, {1, 0}, {0, 0}, std::sqrt(0.5)},
        {{1, 1}, {1, 1}, {1, 0}, {0, 0}, 0},  // zero length
    };
    for (const auto& k : cases) EXPECT_NEAR(CosAngle(k.a, k.b, k.c, k.d), k.cosine, 1e-15);
}

// A right triangle in the plane z = 0 whose normal (b - a) x (c - a) is (0, 0, 1), so only rays
// going up can hit it.
const _FPOINT kA(0, 0, 0), kB(1, 0, 0), kC(0, 1, 0);

// In the slanted case q is halfway up to the plane, so the hit lies at p + 2 * (q - p) = (0.2,
// 0.6, 0), beyond q.
TEST(TriangleTest, RayAlongTheNormalOnly) {
    struct Case {
        const char* name;
        _FPOINT p, q;
        int hit;
        _FPOINT at;
    } cases[] = {
        {"from below, upwards", {0.2, 0.2, -1}, {0.2, 0.2, 0}, 1, {0.2, 0.2, 0}},
        {"slanted", {0, 0, -1}, {0.1, 0.3, -0.5}, 1, {0.2, 0.6, 0}},
        {"from above, downwards", {0.2, 0.2, 1}, {0.2, 0.2, 0}, 0, {}},
        {"beside the triangle", {0.8, 0.8, -1}, {0.8, 0.8, 0}, 0, {}},
        {"pointing away", {0.2, 0.2, -1}, {0.2, 0.2, -2}, 0, {}},
        {"starting past the triangle", {0.2, 0.2, 1}, {0.2, 0.2, 2}, 0, {}},
    };
    for (const auto& c : cases) {
        _FPOINT out(-9, -9, -9);
        EXPECT_EQ(RayTriangleIntersect(kA, kB, kC, c.p, c.q, out), c.hit) << c.name;
        if (c.hit) {
            EXPECT_NEAR(out.x, c.at.x, 1e-12) << c.name;
            EXPECT_NEAR(out.y, c.at.y, 1e-12) << c.name;
            EXPECT_NEAR(out.z, c.at.z, 1e-12) << c.name;
        }
    }
}

TEST(TriangleTest, SegmentAgainstTriangle) {
    struct Case {
        const char* name;
        _FPOINT p, q;
        int result;
        _FPOINT at;
    } cases[] = {
        {"through the inside", {0.2, 0.2, -1}, {0.2, 0.2, 3}, 1, {0.2, 0.2, 0}},
        {"downwards too", {0.25, 0.5, 2}, {0.25, 0.5, -2}, 1, {0.25, 0.5, 0}},
        {"outside", {2, 2, -1}, {2, 2, 1}, -1, {2, 2, 0}},
        {"at a vertex", {1, 0, -1}, {1, 0, 1}, 2, {1, 0, 0}},
        {"both ends above", {0.2, 0.2, 1}, {0.2, 0.2, 2}, 0, {}},
        // An end on the plane is where the segment meets it.
        {"ending on the plane outside", {5, 5, 0}, {5, 5, 1}, -1, {5, 5, 0}},
        {"starting on the plane inside", {0.1, 0.3, 1}, {0.1, 0.3, 0}, 1, {0.1, 0.3, 0}},
    };
    for (const auto& c : cases) {
        _FPOINT out(-9, -9, -9);
        EXPECT_EQ(SegmentTriangleIntersect(kA, kB, kC, c.p, c.q, out, 1e-9), c.result) << c.name;
        // A result of -1 also passes: the meeting point is written even when it lies outside the
        // triangle.
        if (c.result) {
            EXPECT_NEAR(out.x, c.at.x, 1e-12) << c.name;
            EXPECT_NEAR(out.y, c.at.y, 1e-12) << c.name;
            EXPECT_NEAR(out.z, c.at.z, 1e-12) << c.name;
        }
    }
}

// Corners run counterclockwise with y upwards, and the first is not repeated at the end; the
// finder closes the ring itself.
std::vector<_FPOINT> Square(double x0, double y0, double side) {
    return {{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
}

// The first cells have their centres at 2.5 and 7.5 with distance 2.5. Splitting brings centres
// closer to (5, 5), but none can exceed the centroid's distance of 5, so the finer searches also
// end with 0.
TEST(PoleFinderTest, SquareKeepsItsCentroid) {
    HxPoleFinder finder;
    _FPOINT pole(-1, -1);
    double dist = -1;
    // The centroid is the pole already, so no search improves on it.
    EXPECT_EQ(finder.FindPole(Square(0, 0, 10), pole, &dist), 0);
    EXPECT_NEAR(pole.x, 5, 1e-12);
    EXPECT_NEAR(pole.y, 5, 1e-12);
    EXPECT_NEAR(dist, 5, 1e-12);

    // Scaled: x counts twice, and the distance is given in units of x.
    finder.SetScale(2, 1);
    // The search sees a 20 x 10 rectangle with distance 5 at its centre; divided by the x scale of
    // 2 that is 2.5.
    EXPECT_EQ(finder.FindPole(Square(0, 0, 10), pole, &dist), 0);
    EXPECT_NEAR(pole.x, 5, 1e-12);
    EXPECT_NEAR(pole.y, 5, 1e-12);
    EXPECT_NEAR(dist, 2.5, 1e-12);
}

TEST(PoleFinderTest, LShapeMovesAwayFromItsCentroid) {
    // The centroid (3.22, 3.22) lies in the notch, outside the ring; the
    // largest inscribed circle sits in the corner with radius
    // 2 sqrt(2) / (1 + sqrt(2)) = 1.1716.
    const std::vector<_FPOINT> l = {{0, 0}, {10, 0}, {10, 2}, {2, 2}, {2, 10}, {0, 10}};
    HxPoleFinder finder;
    _FPOINT pole;
    double dist = 0;
    std::vector<HxPoleCell> cells;
    HxRingList rings(1, l);
    ASSERT_EQ(finder.FindPoleOfParts(rings, pole, &dist, &cells), 1);
    // Cells stop splitting at a half of about 0.04 here, so the centre found is near the true
    // pole, not on it.
    EXPECT_NEAR(dist, 1.1716, 0.02);
    EXPECT_EQ(PointInPolygon(pole, l), 1);
    EXPECT_LT(pole.x, 2);
    EXPECT_LT(pole.y, 2);
    EXPECT_FALSE(cells.empty());
    // The cells come from splitting, and their stored bound must match their own dist and half.
    for (const auto& cell : cells) EXPECT_NEAR(cell.potential, cell.dist + cell.half * std::sqrt(2.0), 1e-12);
}

TEST(PoleFinderTest, HolesPushThePoleAside) {
    // A 10 x 10 square with a 2 x 2 hole in the middle: the best circles sit
    // on the diagonals with radius 4 sqrt(2) / (1 + sqrt(2)) = 2.343.
    HxRingList rings = {Square(0, 0, 10), Square(4, 4, 2)};
    HxPoleFinder finder;
    _FPOINT pole;
    double dist = 0;
    // The centroid comes from the outer ring alone and falls on (5, 5), inside the hole, where its
    // distance is -1. A cell in the solid part therefore beats it.
    ASSERT_EQ(finder.FindPoleOfParts(rings, pole, &dist, nullptr), 1);
    EXPECT_NEAR(dist, 2.343, 0.03);
    EXPECT_EQ(PointInPolygon(pole, rings[1]), -1);
    EXPECT_EQ(PointInPolygon(pole, rings[0]), 1);
}

TEST(PoleFinderTest, NothingToSearch) {
    HxPoleFinder finder;
    _FPOINT pole(7, 7);
    double dist = 7;
    // No rings at all: the call ends before anything is written.
    EXPECT_EQ(finder.FindPoleOfParts({}, pole, &dist, nullptr), 0);
    // Three points on one line have no area, so this ends at the area check; pole and dist keep
    // their 7.
    const std::vector<_FPOINT> flat = {{0, 0}, {5, 0}, {10, 0}};
    EXPECT_EQ(finder.FindPole(flat, pole, &dist), 0);
    EXPECT_EQ(pole.x, 7);
    EXPECT_EQ(dist, 7);
}

}  // namespace
