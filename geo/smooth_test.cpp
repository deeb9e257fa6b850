/*
 * Checks the smoothing functions and the Gaussian kernel against values worked out by hand.
 * Impulses and small shapes are used because their smoothed results are simple fractions that show
 * which neighbours, and which end rule, took part. Rejected arguments are checked as well, with
 * marker values proving that the output was left alone.
 */
#include "geo/smooth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(SavitzkyGolayWeightsTest, KnownWeightSets) {
    struct Case {
        int h;
        // Weights from the centre outwards; the test mirrors them, since both sides must match.
        // For h = 2 the sum is 17 + 2 * (12 - 3) = 35.
        std::vector<int> fromCentre;
        int sum;
    } cases[] = {
        {1, {2, 1}, 4},
        {2, {17, 12, -3}, 35},
        {3, {35, 30, 15, -10}, 105},
        {4, {59, 54, 39, 14, -21}, 231},
        {14, {629, 624, 609, 584, 549, 504, 449, 384, 309, 224, 129, 24, -91, -216, -351}, 8091},
    };
    for (const auto& c : cases) {
        std::vector<int> w(2 * c.h + 1, 0);
        EXPECT_EQ(SavitzkyGolayWeights(c.h, w.data()), c.sum) << c.h;
        for (int k = 0; k <= c.h; ++k) {
            EXPECT_EQ(w[c.h + k], c.fromCentre[k]) << "h " << c.h << " k " << k;
            EXPECT_EQ(w[c.h - k], c.fromCentre[k]) << "h " << c.h << " k " << -k;
        }
    }
    // The sevens are markers: a rejected half-width must leave the buffer as it was.
    int w[3] = {7, 7, 7};
    EXPECT_EQ(SavitzkyGolayWeights(0, w), 0);
    EXPECT_EQ(SavitzkyGolayWeights(15, w), 0);
    EXPECT_EQ(w[0], 7);
}

// Copies the output array into a vector so that cases can compare sizes and values; the return
// count is passed on through result when the caller wants it.
std::vector<double> Smooth(std::vector<double> x, int h, unsigned flags, int* result = nullptr) {
    CArray<double, double> out;
    int r = SmoothSeries(x.data(), static_cast<int>(x.size()), out, h, flags);
    if (result) *result = r;
    return std::vector<double>(out.GetData(), out.GetData() + out.GetSize());
}

// The two cases starting with 10 differ in the end rule. Clamped, item 0 stands in for its missing
// left neighbour: (10 + 2 * 10 + 0) / 4 = 7.5. Wrapped, that neighbour is the last 0, giving 5,
// and the last item receives 2.5 in turn.
TEST(SmoothSeriesTest, OpenAndClosedSeries) {
    struct Case {
        const char* name;
        std::vector<double> in;
        int h;
        unsigned flags;
        std::vector<double> out;
    } cases[] = {
        {"open impulse", {0, 0, 10, 0, 0}, 1, 0, {0, 2.5, 5, 2.5, 0}},
        {"closed impulse", {0, 0, 10, 0, 0}, 1, HXSMOOTH_CLOSED, {0, 2.5, 5, 2.5, 0}},
        {"closed wraps the first value", {10, 0, 0, 0, 0}, 1, HXSMOOTH_CLOSED, {5, 2.5, 0, 0, 2.5}},
        {"open clamps the first value", {10, 0, 0, 0, 0}, 1, 0, {7.5, 2.5, 0, 0, 0}},
        {"three values, h cut to 1", {4, 0, 8}, 5, 0, {3, 3, 6}},
        {"h = 2 on a constant", {3, 3, 3, 3, 3}, 2, 0, {3, 3, 3, 3, 3}},
    };
    for (const auto& c : cases) {
        // Starts at -1, a value the function does not return, so a result that was not passed on
        // would show.
        int result = -1;
        std::vector<double> out = Smooth(c.in, c.h, c.flags, &result);
        EXPECT_EQ(result, static_cast<int>(c.in.size())) << c.name;
        ASSERT_EQ(out.size(), c.out.size()) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i], c.out[i]) << c.name << " [" << i << "]";
    }
}

// Half-width 20 passes the n / 2 limit of 40 items but is cut to 14. An impulse equal to the
// weight sum 8091 makes each output the bare weight at that distance, and distance 15 lies outside
// the window.
TEST(SmoothSeriesTest, WideWindowUsesTheLargestWeightSet) {
    std::vector<double> x(40, 0.0);
    x[20] = 8091;
    std::vector<double> out = Smooth(x, 20, 0);
    ASSERT_EQ(out.size(), 40u);
    EXPECT_DOUBLE_EQ(out[20], 629);
    EXPECT_DOUBLE_EQ(out[20 - 14], -351);
    EXPECT_DOUBLE_EQ(out[20 + 14], -351);
    EXPECT_DOUBLE_EQ(out[20 - 15], 0);
}

// One item gives n / 2 = 0, so even h = 3 has no window. The 42 already in the array must survive
// both calls.
TEST(SmoothSeriesTest, NothingToSmooth) {
    CArray<double, double> out;
    out.Add(42);
    double one = 5;
    EXPECT_EQ(SmoothSeries(&one, 1, out, 3, 0), 0);
    EXPECT_EQ(SmoothSeries(&one, 1, out, 0, 0), 0);
    ASSERT_EQ(out.GetSize(), 1);
    EXPECT_EQ(out[0], 42);
}

TEST(SmoothPolylineTest, XYAlwaysZOnRequest) {
    // A square of side 4 with differing z values, so that a kept z can be told from a smoothed
    // one.
    const _FPOINT p[4] = {{0, 0, 4}, {4, 0, 0}, {4, 4, 8}, {0, 4, 0}};
    CArray<_FPOINT, const _FPOINT&> out;
    ASSERT_EQ(SmoothPolyline(p, 4, out, 1, HXSMOOTH_CLOSED), 4);
    // Point 0 with its neighbours 3 and 1: (0,4)/4 + 2(0,0)/4 + (4,0)/4.
    EXPECT_DOUBLE_EQ(out[0].x, 1);
    EXPECT_DOUBLE_EQ(out[0].y, 1);
    EXPECT_DOUBLE_EQ(out[0].z, 4);  // kept
    EXPECT_DOUBLE_EQ(out[2].x, 3);
    EXPECT_DOUBLE_EQ(out[2].y, 3);
    EXPECT_DOUBLE_EQ(out[2].z, 8);

    ASSERT_EQ(SmoothPolyline(p, 4, out, 1, HXSMOOTH_CLOSED | HXSMOOTH_Z), 4);
    EXPECT_DOUBLE_EQ(out[0].z, 2);  // (0 + 8 + 0) / 4
    EXPECT_DOUBLE_EQ(out[1].z, 3);  // (4 + 0 + 8) / 4

    // Open again: point 0 also replaces its missing neighbour, so y is 0 here where the closed run
    // gave 1.
    ASSERT_EQ(SmoothPolyline(p, 4, out, 1, 0), 4);
    EXPECT_DOUBLE_EQ(out[0].x, 1);  // (0 + 0 + 4) / 4 with the end clamped
    EXPECT_DOUBLE_EQ(out[0].y, 0);
    EXPECT_DOUBLE_EQ(out[3].x, 1);  // (4 + 0 + 0) / 4
    EXPECT_DOUBLE_EQ(out[3].y, 4);
}

TEST(GaussKernelTest, TableOfRadiusOne) {
    HxGaussKernel k(1);
    ASSERT_TRUE(k.HasTable());
    double sum = 0;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) {
            sum += k.GetAt(dx, dy);
            if (dx || dy) {
                EXPECT_LT(k.GetAt(dx, dy), k.GetAt(0, 0));
            }
        }
    EXPECT_NEAR(sum, 1.0, 1e-15);
    // One-dimensional weights e^(-1/18), 1, e^(-1/18), normalised.
    double g1 = 1.0 / (1.0 + 2.0 * std::exp(-1.0 / 18.0));
    EXPECT_NEAR(k.GetAt(0, 0), g1 * g1, 1e-15);
    // The two outer weights share what the centre leaves of 1, so each is (1 - g1) / 2, and a
    // corner is the square of that.
    EXPECT_NEAR(k.GetAt(1, -1), (1 - g1) / 2 * (1 - g1) / 2, 1e-15);
    EXPECT_EQ(k.GetAt(2, 0), 0);
    EXPECT_EQ(k.GetAt(0, -2), 0);
}

TEST(GaussKernelTest, UnsupportedRadiiHaveNoTable) {
    // 0 and 11 sit just outside the supported range of 1 to 10.
    for (int r : {0, -1, 11}) {
        HxGaussKernel k(r);
        EXPECT_FALSE(k.HasTable()) << r;
        EXPECT_EQ(k.GetAt(0, 0), 0) << r;
    }
    HxGaussKernel k10(10);
    EXPECT_TRUE(k10.HasTable());
    // The farthest corner is tiny but must still be above zero, while one step beyond the radius
    // gives exactly 0.
    EXPECT_GT(k10.GetAt(10, 10), 0);
    EXPECT_EQ(k10.GetAt(11, 0), 0);
}

}  // namespace
