/*
 * Feeds the fits synthetic point pairs whose answer is known beforehand and checks the
 * coefficients, residuals, statistics and report text that come back. A typical test builds source
 * points, maps them through a chosen model to get the destinations, fits, and expects the model's
 * own coefficients within a small tolerance. Other tests add hand-computed noise or weights, so
 * that rms and s have known nonzero values. The rest cover refused input, singular systems and
 * degenerate Helmert cases, where what is left unwritten matters as much as what is written.
 */
#include "geo/fits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "util/sys/apiloader.h"

namespace {

// The order of the list is the pairing: entry i of a source list belongs to entry i of the
// destination list, and residual i refers to that pair.
HxPointArray Points(std::initializer_list<_FPOINT> list) {
    HxPointArray a;
    for (const auto& p : list) a.Add(p);
    return a;
}

// x runs fastest, so Grid(3, 3) gives (0,0), (1,0), (2,0), (0,1) and so on. z is 1, which makes
// each point count once if a fit is asked to weigh by z.
HxPointArray Grid(int nx, int ny) {
    HxPointArray a;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) a.Add(_FPOINT(i, j, 1));
    return a;
}

// Keeps the count and order of src, so the result can be passed straight to a fit as its
// destinations. The weights are read from the source points, so the z that f returns plays no part
// in them.
template <class F>
HxPointArray Map(const HxPointArray& src, F f) {
    HxPointArray dst;
    for (INT_PTR i = 0; i < src.GetSize(); ++i) dst.Add(f(src[i]));
    return dst;
}

// Turns the report into a standard string, so that it compares by content with u"" literals and
// offers find and rfind for checking only part of the text.
std::u16string Text(const CString& s) { return std::u16string(static_cast<LPCWSTR>(s)); }

// A new fixture is set up before each test, so the loader is reset however the tests are ordered
// or filtered.
class FitTest : public ::testing::Test {
protected:
    // The reports' number texts rely on the loader's defaults.
    void SetUp() override { theApiLoader.FreeAll(); }
};

TEST_F(FitTest, HelmertPureShiftFromTwoPairs) {
    HxPointArray src = Points({{0, 0}, {2, 0}});
    HxPointArray dst = Points({{10, 20}, {12, 20}});
    HxTransform t;
    HxPointArray residuals;
    ASSERT_EQ(FitHelmert(src, dst, &t, &residuals, 0), 1);
    EXPECT_EQ(t.type, HXTRANS_HELMERT);
    // Row by row: X = 1 x + 0 y + 10, then Y = 0 x + 1 y + 20. Small whole numbers allow exact
    // comparison here, where later tests need a tolerance.
    const double expected[6] = {1, 0, 10, 0, 1, 20};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t.c[i], expected[i]) << i;
    EXPECT_EQ(t.rms, 0);
    // Four parameters from two pairs leave 2 * 2 - 4 = 0 in the divisor of s, so it is reported as
    // 0 and not computed.
    EXPECT_EQ(t.s, 0);  // fewer than 3 pairs
    EXPECT_EQ(t.n, 2);
    EXPECT_EQ(t.weightSum, 2);
    ASSERT_EQ(residuals.GetSize(), 2);
    EXPECT_EQ(residuals[1].x, 0);

    EXPECT_EQ(Text(t.GetReport(0)),
              u"a=1\r\nb=0\r\nx0=10\r\ny0=20\r\nn=2\r\nsqrt(残差平方和/n)=0\r\n\r\n'残差標準偏差\r\ns=0\r\n\r\n");
    // Style 1 swaps the axes: the Y shift 20 is printed as x0 and the X shift 10 as y0, while a
    // and b trade their 1 and 0.
    EXPECT_EQ(Text(t.GetReport(1)),
              u"a=0\r\nb=1\r\nx0=20\r\ny0=10\r\nn=2\r\nsqrt(残差平方和/n)=0\r\n\r\n'残差標準偏差\r\ns=0\r\n\r\n");
    EXPECT_EQ(Text(t.GetReport(2)), u"a=1\r\nb=0\r\nx0=10\r\ny0=20\r\nn=2\r\nsqrt(残差平方和/n)=0\r\n\r\n"
                                    u"'残差標準偏差\r\ns=0:00:00.000\r\n\r\n");
}

TEST_F(FitTest, HelmertRotationAndScale) {
    const double a = std::sqrt(3.0), b = 1;  // scale 2, 30 degrees
    HxPointArray src = Points({{0, 0}, {4, 1}, {-2, 3}, {1, -5}});
    HxPointArray dst = Map(src, [&](const _FPOINT& p) { return _FPOINT(a * p.x + b * p.y + 5, -b * p.x + a * p.y - 3); });
    HxTransform t;
    ASSERT_EQ(FitHelmert(src, dst, &t, nullptr, 0), 1);
    const double expected[6] = {a, b, 5, -b, a, -3};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(t.c[i], expected[i], 1e-12) << i;
    EXPECT_NEAR(t.rms, 0, 1e-12);
    _FPOINT out(0, 0, 42);
    // The input z of 7 and the preset output z of 42 differ on purpose: this Apply must neither
    // copy the one nor clear the other.
    ASSERT_EQ(t.Apply(_FPOINT(10, 10, 7), out), 1);
    EXPECT_NEAR(out.x, 10 * a + 10 * b + 5, 1e-10);
    EXPECT_NEAR(out.y, -10 * b + 10 * a - 3, 1e-10);
    EXPECT_EQ(out.z, 42);  // untouched
}

TEST_F(FitTest, HelmertUnitScaleAndNoRotation) {
    // Source centroid (0, 0): the shift is not moved by the reduction.
    HxPointArray src = Points({{1, 0}, {-1, 0}, {0, 1}, {0, -1}});
    const double cs = std::sqrt(3.0) / 2, sn = 0.5;
    HxPointArray dst =
        Map(src, [&](const _FPOINT& p) { return _FPOINT(2 * (cs * p.x + sn * p.y) + 5, 2 * (-sn * p.x + cs * p.y) - 3); });
    HxTransform t;
    HxPointArray residuals;
    // The destinations lie at distance 2 from (5, -3) but a unit-scale fit can only reach distance
    // 1. The rotation and shift are still found exactly, and the whole misfit is in the scale.
    ASSERT_EQ(FitHelmert(src, dst, &t, &residuals, HXFIT_UNIT_SCALE), 1);
    const double expected[6] = {cs, sn, 5, -sn, cs, -3};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(t.c[i], expected[i], 1e-12) << i;
    // Each point lands one unit short of its destination.
    EXPECT_NEAR(t.rms, 1, 1e-12);
    // Four residuals of length 1 sum to 4 when squared. Holding the scale leaves rotation and two
    // shifts, so the divisor is 2 * 4 - 3 = 5.
    EXPECT_NEAR(t.s, std::sqrt(4.0 / 5.0), 1e-12);  // 3 parameters
    // Residuals are predicted minus destination: for source (1, 0) that is (cs + 5) - (2 cs + 5) =
    // -cs in X and (-sn - 3) - (-2 sn - 3) = sn in Y.
    EXPECT_NEAR(residuals[0].x, -cs, 1e-12);
    EXPECT_NEAR(residuals[0].y, sn, 1e-12);

    // Scale 3 and a shift, source off the origin.
    HxPointArray src2 = Points({{10, 10}, {12, 10}, {11, 14}});
    HxPointArray dst2 = Map(src2, [](const _FPOINT& p) { return _FPOINT(3 * p.x + 7, 3 * p.y + 1); });
    // With the source centroid away from the origin, the shift must be worked back from the
    // centroids using the fitted scale; a slip there would show in the 7 and the 1.
    ASSERT_EQ(FitHelmert(src2, dst2, &t, nullptr, HXFIT_NO_ROTATION), 1);
    const double expected2[6] = {3, 0, 7, 0, 3, 1};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(t.c[i], expected2[i], 1e-10) << i;
    // Both flags: the scale is forced to 1 first.
    ASSERT_EQ(FitHelmert(src2, dst2, &t, nullptr, HXFIT_UNIT_SCALE | HXFIT_NO_ROTATION), 1);
    EXPECT_NEAR(t.c[0], 1, 1e-12);
    EXPECT_NEAR(t.c[1], 0, 1e-12);
}

TEST_F(FitTest, AffineExactAndWithKnownNoise) {
    HxPointArray src = Grid(3, 3);
    HxPointArray dst = Map(src, [](const _FPOINT& p) { return _FPOINT(2 * p.x - p.y + 100, 0.5 * p.x + 3 * p.y - 50); });
    HxTransform t;
    ASSERT_EQ(FitAffine(src, dst, &t, nullptr, 0), 1);
    const double expected[6] = {2, -1, 100, 0.5, 3, -50};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(t.c[i], expected[i], 1e-10) << i;
    EXPECT_EQ(t.type, HXTRANS_AFFINE);

    // Noise +d, -d, -d, +d in X on the unit square is orthogonal to 1, x
    // and y: the fit stays the identity and the residuals are the noise.
    const double d = 0.1;
    HxPointArray s4 = Points({{0, 0}, {1, 0}, {0, 1}, {1, 1}});
    HxPointArray d4 = Points({{d, 0}, {1 - d, 0}, {-d, 1}, {1 + d, 1}});
    HxPointArray residuals;
    ASSERT_EQ(FitAffine(s4, d4, &t, &residuals, 0), 1);
    const double identity[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(t.c[i], identity[i], 1e-12) << i;
    // The signs are opposite to the noise, because a residual is predicted minus destination: the
    // first pair gives 0 - d.
    const double rx[4] = {-d, d, d, -d};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(residuals[i].x, rx[i], 1e-12) << i;
        EXPECT_NEAR(residuals[i].y, 0, 1e-12) << i;
    }
    EXPECT_NEAR(t.rms, d, 1e-12);
    // The squared residuals sum to 4 * 0.01 = 0.04. Divided by n = 4 that gives rms 0.1; divided
    // by 2 * 4 - 6 = 2 it gives s = 0.1414, printed below as 0.141.
    EXPECT_NEAR(t.s, std::sqrt(4 * d * d / 2), 1e-12);  // 2n - 6 = 2
    CString report = t.GetReport(0);
    EXPECT_NE(Text(report).find(u"\r\nn=4\r\nsqrt(残差平方和/n)=0.1\r\n\r\n'残差標準偏差\r\ns=0.141\r\n\r\n"),
              std::u16string::npos)
        << Text(report).size();
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test.
    // The coefficients are only near 1 and 0, yet they must print as plain whole numbers.
    EXPECT_EQ(Text(report).rfind(u"a=1\r\nb=0\r\nc=0\r\nd=0\r\ne=1\r\nf=0\r\n", 0), 0u);
}

TEST_F(FitTest, AffineReportStyleOneListsYFirst) {
    HxTransform t;
    t.type = HXTRANS_AFFINE;
    const double c[6] = {1, 2, 3, 4, 5, 6};
    for (int i = 0; i < 6; ++i) t.c[i] = c[i];
    // n and weightSum are set equal because a differing sum adds an nWeight line after n, which
    // the expected text does not have.
    t.n = 3;
    t.weightSum = 3;
    std::u16string r = Text(t.GetReport(1));
    EXPECT_EQ(r.rfind(u"a=4\r\nb=5\r\nc=6\r\nd=1\r\ne=2\r\nf=3\r\nn=3\r\n", 0), 0u) << std::string(r.begin(), r.end());
}

TEST_F(FitTest, WeightsCountPairsOver) {
    // The origin appears twice, mapped to X = 0 (weight 1) and X = 3
    // (weight 2); the other two pairs pin the slopes, so the constant term
    // is the weighted mean 2.
    HxPointArray src = Points({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}});
    HxPointArray dst = Points({{0, 0}, {1, 0}, {0, 1}, {3, 0}});
    HxTransform t;
    HxPointArray residuals;
    ASSERT_EQ(FitAffine(src, dst, &t, &residuals, HXFIT_WEIGHT), 1);
    // The constant is (1 * 0 + 2 * 3) / 3 = 2. The pair at (1, 0) then needs slope 1 - 2 = -1 and
    // the pair at (0, 1) needs 0 - 2 = -2. Y is matched exactly by y itself.
    const double expected[6] = {-1, -2, 2, 0, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(t.c[i], expected[i], 1e-12) << i;
    EXPECT_EQ(t.weightSum, 5);
    EXPECT_NEAR(residuals[0].x, 2, 1e-12);
    EXPECT_NEAR(residuals[3].x, -1, 1e-12);
    // Weights steer the fit but do not enter rms: the residuals 2, 0, 0 and -1 give (4 + 1) / 4.
    // Weighted squares would have summed to 6.
    EXPECT_NEAR(t.rms, std::sqrt(5.0 / 4.0), 1e-12);
    // The weights add up to 5 for 4 pairs, so the report carries the extra nWeight line. It is
    // absent further down, where the sum equals n.
    EXPECT_NE(Text(t.GetReport(0)).find(u"\r\nn=4\r\nnWeight=5\r\n"), std::u16string::npos);

    // Equal weights, whatever their size, give the unweighted fit.
    HxPointArray noisy = Points({{0.1, 0}, {0.9, 0.05}, {-0.1, 1}, {1.1, 0.95}});
    HxPointArray unitSrc = Points({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}});
    HxPointArray twoSrc = Points({{0, 0, 2}, {1, 0, 2}, {0, 1, 2}, {1, 1, 2}});
    HxTransform plain, unit, two;
    ASSERT_EQ(FitAffine(unitSrc, noisy, &plain, nullptr, 0), 1);
    ASSERT_EQ(FitAffine(unitSrc, noisy, &unit, nullptr, HXFIT_WEIGHT), 1);
    ASSERT_EQ(FitAffine(twoSrc, noisy, &two, nullptr, HXFIT_WEIGHT), 1);
    for (int i = 0; i < 6; ++i) {
        // Multiplying by a weight of 1 changes no bits, so the unit case must match exactly.
        // Weight 2 takes other intermediate values and gets a tolerance.
        EXPECT_EQ(unit.c[i], plain.c[i]) << i;
        EXPECT_NEAR(two.c[i], plain.c[i], 1e-12) << i;
    }
    EXPECT_EQ(Text(unit.GetReport(0)), Text(plain.GetReport(0)));
    EXPECT_EQ(Text(unit.GetReport(0)).find(u"nWeight="), std::u16string::npos);
    ASSERT_EQ(FitHelmert(twoSrc, noisy, &two, nullptr, HXFIT_WEIGHT), 1);
    ASSERT_EQ(FitHelmert(unitSrc, noisy, &plain, nullptr, 0), 1);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(two.c[i], plain.c[i], 1e-12) << i;
}

TEST_F(FitTest, BilinearExactInBothArrayForms) {
    const double k[8] = {0.5, 2, -1, 10, -0.25, 1, 3, -5};
    auto model = [&](const _FPOINT& p) {
        return _FPOINT(k[0] * p.x * p.y + k[1] * p.x + k[2] * p.y + k[3], k[4] * p.x * p.y + k[5] * p.x + k[6] * p.y + k[7]);
    };
    HxPointArray src = Grid(3, 3);
    HxPointArray dst = Map(src, model);
    HxTransform t;
    ASSERT_EQ(FitBilinear(src, dst, &t, nullptr, 0), 1);
    EXPECT_EQ(t.type, HXTRANS_BILINEAR);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(t.k[i], k[i], 1e-10) << i;
    EXPECT_NEAR(t.s, 0, 1e-10);

    std::vector<_FPOINT> vs(src.GetData(), src.GetData() + src.GetSize());
    std::vector<_FPOINT> vd(dst.GetData(), dst.GetData() + dst.GetSize());
    HxTransform tv;
    std::vector<_FPOINT> vr;
    ASSERT_EQ(FitBilinear(vs, vd, &tv, &vr, 0), 1);
    // Exact equality is intended: both overloads must do the same arithmetic in the same order, so
    // a change to one must be made to the other.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(tv.k[i], t.k[i]) << i;
    EXPECT_EQ(vr.size(), 9u);

    HxCompactTransform compact;
    // The default type is the linear one, so the bilinear result below also proves that the
    // assignment takes over the type and not just the coefficients.
    EXPECT_EQ(compact.type, HXTRANS_AFFINE);
    compact = t;
    _FPOINT out;
    compact.Apply(_FPOINT(5, 7, 9), out);
    // At (5, 7) the model gives X = 0.5 * 35 + 10 - 7 + 10 = 30.5 and Y = -0.25 * 35 + 5 + 21 - 5
    // = 12.25.
    _FPOINT want = model(_FPOINT(5, 7));
    EXPECT_NEAR(out.x, want.x, 1e-9);
    EXPECT_NEAR(out.y, want.y, 1e-9);
    EXPECT_EQ(out.z, 9);

    // 1 and 0.5 are exact in binary, so the start of the aa line does not depend on rounding left
    // by the fit.
    t.k[0] = 1;
    t.k[1] = 0.5;
    std::u16string report = Text(t.GetReport(0));
    EXPECT_EQ(report.rfind(u"aa=1,0.5,", 0), 0u);
    EXPECT_NE(report.find(u"\r\nn=9\r\n"), std::u16string::npos);
}

TEST_F(FitTest, ProjectiveExact) {
    const double k[8] = {1.2, 0.1, 5, -0.2, 0.9, 3, 0.01, -0.02};
    auto model = [&](const _FPOINT& p) {
        // Over the grid the denominator stays between 0.96 and 1.02, far from the zero at which
        // the model has no value.
        double den = k[6] * p.x + k[7] * p.y + 1;
        return _FPOINT((k[0] * p.x + k[1] * p.y + k[2]) / den, (k[3] * p.x + k[4] * p.y + k[5]) / den);
    };
    HxPointArray src = Grid(3, 3);
    HxPointArray dst = Map(src, model);
    HxTransform t;
    ASSERT_EQ(FitProjective(src, dst, &t, nullptr, 0), 1);
    // The stored type is the same as for a bilinear fit, so it does not tell the two models apart:
    // whoever reads k must know which fit filled it. The test therefore compares k directly and
    // does not go through Apply.
    EXPECT_EQ(t.type, HXTRANS_BILINEAR);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(t.k[i], k[i], 1e-10) << i;
    EXPECT_NEAR(t.rms, 0, 1e-10);

    double k4[8];
    const _FPOINT s4[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    _FPOINT d4[4];
    for (int i = 0; i < 4; ++i) d4[i] = model(s4[i]);
    ASSERT_EQ(SolveProjective4(s4, d4, k4), 1);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(k4[i], k[i], 1e-12) << i;
}

TEST_F(FitTest, ExactFourPointSolutions) {
    const double k[8] = {0.5, 2, -1, 10, -0.25, 1, 3, -5};
    const _FPOINT src[4] = {{0, 0}, {2, 0}, {2, 3}, {0, 3}};
    _FPOINT dst[4];
    for (int i = 0; i < 4; ++i) {
        const _FPOINT& p = src[i];
        dst[i] = _FPOINT(k[0] * p.x * p.y + k[1] * p.x + k[2] * p.y + k[3], k[4] * p.x * p.y + k[5] * p.x + k[6] * p.y + k[7]);
    }
    double out[8];
    ASSERT_EQ(SolveBilinear4(src, dst, out), 1);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(out[i], k[i], 1e-12) << i;

    // Collinear sources: singular. The bilinear form writes nothing, the
    // projective one writes what the elimination left.
    const _FPOINT line[4] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    // NaN marks entries that were not written. It compares unequal even to itself, hence isnan
    // below in place of an equality check.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double kept[8] = {nan, nan, nan, nan, nan, nan, nan, nan};
    EXPECT_EQ(SolveBilinear4(line, dst, kept), 0);
    for (double v : kept) EXPECT_TRUE(std::isnan(v));
    // Reuses the array that is still all NaN, so each of the eight entries must be overwritten for
    // the next loop to pass.
    EXPECT_EQ(SolveProjective4(line, dst, kept), 0);
    for (double v : kept) EXPECT_FALSE(std::isnan(v));
}

TEST_F(FitTest, CubicExactAndWithoutReport) {
    double k[20];
    // Repeats the seven values -0.5 to 1 in steps of 0.25. Since 7 does not divide 10, the X and Y
    // halves get different coefficients, and mixing them up would show.
    for (int i = 0; i < 20; ++i) k[i] = (i % 7) * 0.25 - 0.5;
    HxTransform model;
    model.type = HXTRANS_CUBIC;
    for (int i = 0; i < 20; ++i) model.k[i] = k[i];
    // Four distinct values per axis are needed: on 0, 1, 2 alone x^3 equals 3 x^2 - 2 x, and the
    // system would be singular even with enough pairs.
    HxPointArray src = Grid(4, 4);
    HxPointArray dst = Map(src, [&](const _FPOINT& p) {
        _FPOINT out;
        model.Apply(p, out);
        return out;
    });
    HxTransform t;
    ASSERT_EQ(FitCubic(src, dst, &t, nullptr, 0), 1);
    EXPECT_EQ(t.type, HXTRANS_CUBIC);
    for (int i = 0; i < 20; ++i) EXPECT_NEAR(t.k[i], k[i], 1e-8) << i;
    EXPECT_NEAR(t.s, 0, 1e-8);  // 16 pairs: s is computed
    EXPECT_EQ(Text(t.GetReport(0)), u"");
    // Spot check of the term order: X = k0 + k1 y + k2 x + ... + k9 x^3.
    HxTransform one;
    one.type = HXTRANS_CUBIC;
    one.k[9] = 1;   // x^3
    // The Y terms start at k[10], so k[16] is Y's seventh term, y^3. The exact 8 and 27 also
    // require the constructor to leave all other coefficients at 0.
    one.k[16] = 1;  // y^3 of Y
    _FPOINT out;
    one.Apply(_FPOINT(2, 3), out);
    EXPECT_EQ(out.x, 8);
    EXPECT_EQ(out.y, 27);
}

TEST_F(FitTest, FailuresLeaveTheResultAlone) {
    HxPointArray three = Points({{0, 0}, {1, 0}, {0, 1}});
    HxPointArray two = Points({{0, 0}, {1, 0}});
    HxPointArray nine = Grid(3, 3);
    struct Case {
        const char* name;
        // This signature also selects the array overload of FitBilinear over the vector one. Nine
        // pairs are enough for the other fits but one short for the cubic.
        int (*fit)(const HxPointArray&, const HxPointArray&, HxTransform*, HxPointArray*, unsigned);
        const HxPointArray* src;
        const HxPointArray* dst;
    } cases[] = {
        {"Helmert counts differ", FitHelmert, &three, &two},
        {"Affine too few", FitAffine, &two, &two},
        {"Bilinear too few", FitBilinear, &three, &three},
        {"Projective too few", FitProjective, &three, &three},
        {"Cubic too few", FitCubic, &nine, &nine},
        {"Affine counts differ", FitAffine, &nine, &three},
    };
    for (const auto& c : cases) {
        HxTransform t;
        // One marker entry shows whether a refused fit touched the caller's residuals: clearing or
        // refilling them would change the size from 1.
        HxPointArray residuals = Points({{7, 7, 7}});
        EXPECT_EQ(c.fit(*c.src, *c.dst, &t, &residuals, 0), 0) << c.name;
        EXPECT_EQ(t.type, 0) << c.name;
        EXPECT_EQ(t.n, 0) << c.name;
        EXPECT_EQ(residuals.GetSize(), 1) << c.name;
    }
    // No weight at all.
    HxPointArray weightless = Points({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
    for (auto fit : {FitAffine, FitBilinear, FitProjective}) {
        HxTransform t;
        EXPECT_EQ(fit(weightless, weightless, &t, nullptr, HXFIT_WEIGHT), 0);
        EXPECT_EQ(t.type, 0);
    }
    HxTransform t;
    EXPECT_EQ(FitHelmert(weightless, weightless, &t, nullptr, HXFIT_WEIGHT | HXFIT_UNIT_SCALE), 0);
    EXPECT_EQ(t.type, 0);
}

TEST_F(FitTest, CollinearAffineIsSingularButStored) {
    HxPointArray src = Points({{0, 0}, {1, 1}, {2, 2}});
    HxTransform t;
    HxPointArray residuals;
    // A return of 0 has two meanings. Here the input passed the checks and the elimination failed,
    // so type, n and residuals are filled in; with refused input they keep their old values.
    EXPECT_EQ(FitAffine(src, src, &t, &residuals, 0), 0);
    EXPECT_EQ(t.type, HXTRANS_AFFINE);
    EXPECT_EQ(t.n, 3);
    EXPECT_EQ(residuals.GetSize(), 3);
}

TEST_F(FitTest, ApplyNeedsAKnownType) {
    HxTransform t;
    _FPOINT out(1, 2, 3);
    EXPECT_EQ(t.Apply(_FPOINT(5, 5), out), 0);
    // 5 lies just past the last known type, while the first call tested 0, the constructor's
    // value. Both must leave out as it was.
    t.type = 5;
    EXPECT_EQ(t.Apply(_FPOINT(5, 5), out), 0);
    EXPECT_EQ(out.x, 1);
    EXPECT_EQ(out.y, 2);
    EXPECT_EQ(Text(t.GetReport(0)), u"");
}

}  // namespace

TEST_F(FitTest, HelmertOfSourcePointsInOnePlaceIsNotSolved) {
    // Every source point the same: no scale or rotation can be found.
    HxPointArray src = Points({{5, 5}, {5, 5}, {5, 5}});
    HxPointArray dst = Points({{1, 2}, {3, 4}, {5, 6}});
    HxTransform t;
    // Relative to their centroid (5, 5) all the source points are (0, 0), so nothing is left to
    // measure a rotation or scale against. Holding the scale at 1 does not help, as the rotation
    // stays open.
    EXPECT_EQ(FitHelmert(src, dst, &t, nullptr, 0), 0);
    EXPECT_EQ(FitHelmert(src, dst, &t, nullptr, HXFIT_UNIT_SCALE), 0);
}

TEST_F(FitTest, HelmertUnitScaleOntoOnePointKeepsNoRotation) {
    // Every destination the same: any rotation fits as well as another, and
    // with the scale held at 1 the fit takes none rather than dividing by a
    // zero scale; the shift carries the centroid (1, 0) onto (5, 5).
    HxPointArray src = Points({{0, 0}, {2, 0}});
    HxPointArray dst = Points({{5, 5}, {5, 5}});
    HxTransform t;
    HxPointArray residuals;
    ASSERT_EQ(FitHelmert(src, dst, &t, &residuals, HXFIT_UNIT_SCALE), 1);
    EXPECT_EQ(t.c[0], 1);
    EXPECT_EQ(t.c[1], 0);
    // The shift is the destination centroid minus the source centroid: 5 - 1 = 4 in X and 5 - 0 =
    // 5 in Y.
    EXPECT_EQ(t.c[2], 4);
    EXPECT_EQ(t.c[5], 5);
    EXPECT_DOUBLE_EQ(t.rms, 1);
    ASSERT_EQ(residuals.GetSize(), 2);
    // The sources land on (4, 5) and (6, 5), one unit either side of (5, 5), so rms is sqrt((1 +
    // 1) / 2) = 1.
    EXPECT_EQ(residuals[0].x, -1);
    EXPECT_EQ(residuals[1].x, 1);
}

TEST_F(FitTest, HelmertUnitScaleOntoOnePointWhereRoundingLeavesAScale) {
    // The same when the centroid's rounding leaves the fitted scale near, not
    // exactly, 0: the direction of that scale is noise and gives no rotation.
    // A real scale, however small beside the data, keeps its rotation.
    const double cs = std::sqrt(3.0) / 2, sn = 0.5;
    struct Case {
        const char* name;
        HxPointArray src;
        std::function<_FPOINT(const _FPOINT&)> map;
        unsigned flags;
        double c0, c1;
    };
    // The returned function outlives this call, so x and y must be captured by value.
    const auto onto = [](double x, double y) { return [=](const _FPOINT&) { return _FPOINT(x, y); }; };
    const Case cases[] = {
        {"triangle onto (3, 4)", Points({{0, 0}, {1, 0}, {0, 1}}), onto(3, 4), HXFIT_UNIT_SCALE, 1, 0},
        {"weighted", Points({{0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {0.7, 0.3, 0.1}}), onto(3, 4),
         HXFIT_UNIT_SCALE | HXFIT_WEIGHT, 1, 0},
        {"far from the origin", Points({{512345.1, 4012345.7}, {512445.3, 4012345.9}, {512395.2, 4012431.1}}),
         onto(139.7, 35.6), HXFIT_UNIT_SCALE, 1, 0},
        {"both flags", Points({{0, 0}, {1, 0}, {0, 1}}), onto(3, 4), HXFIT_UNIT_SCALE | HXFIT_NO_ROTATION, 1, 0},
        {"a small real scale", Points({{0, 0}, {1, 0}, {0, 1}}),
         [&](const _FPOINT& p) { return _FPOINT(1e-6 * (cs * p.x + sn * p.y) + 3, 1e-6 * (-sn * p.x + cs * p.y) + 4); },
         HXFIT_UNIT_SCALE, cs, sn},
    };
    for (const Case& c : cases) {
        HxPointArray dst = Map(c.src, c.map);
        HxTransform t;
        // Scaling to 1 divides by the fitted scale, so the cut-off for noise matters: set too high
        // it would drop the genuine 1e-6 rotation of the last case, set too low it would turn
        // rounding into a rotation.
        ASSERT_EQ(FitHelmert(c.src, dst, &t, nullptr, c.flags), 1) << c.name;
        EXPECT_NEAR(t.c[0], c.c0, 1e-9) << c.name;
        EXPECT_NEAR(t.c[1], c.c1, 1e-9) << c.name;
        // Unit scale: the source centroid lands on the destinations' centroid.
        double cx = 0, cy = 0, sw = 0, dx = 0, dy = 0;
        for (INT_PTR i = 0; i < c.src.GetSize(); ++i) {
            // Uses the same weights as the fit, since the shift joins the weighted centroids, not
            // the plain means.
            const double w = (c.flags & HXFIT_WEIGHT) ? c.src[i].z : 1;
            sw += w;
            cx += w * c.src[i].x;
            cy += w * c.src[i].y;
            dx += w * dst[i].x;
            dy += w * dst[i].y;
        }
        _FPOINT out;
        ASSERT_EQ(t.Apply(_FPOINT(cx / sw, cy / sw), out), 1);
        // The tolerance is wider than for the coefficients because doubles near 4,000,000 are
        // about 5e-10 apart, and the sums and products add to that error.
        EXPECT_NEAR(out.x, dx / sw, 1e-6) << c.name;
        EXPECT_NEAR(out.y, dy / sw, 1e-6) << c.name;
    }
}
