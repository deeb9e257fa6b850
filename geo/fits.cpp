/*
 * Fits plane transforms to point pairs by least squares, applies them, solves two eight-parameter
 * forms exactly from four pairs, and writes a text report. A fit checks the pair count, sums
 * weighted normal equations, has GaussJordan solve them in place and stores the coefficients in
 * the caller's HxTransform. FinishFit then runs the source points through the new coefficients to
 * get the residuals and error measures, so it must come last. Helmert and affine fits use the
 * array c, the others k. Once a fit gets past its input checks it fills the result even if the
 * elimination failed, so callers must look at the return value.
 */
#include "geo/fits.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geo/solve.h"
#include "util/sys/regshell.h"
#include "util/text/numtext.h"

HxTransform::HxTransform() : type(0), c{}, rms(0), s(0), k{}, n(0), weightSum(0) {}

// Writes x and y only. Coordinates are read before the output is written, so both arguments may be
// the same point. For a type without a case it returns 0 and leaves the output alone. Helmert
// shares the affine formula because FitHelmert fills all six entries of c.
int HxTransform::Apply(const _FPOINT& in, _FPOINT& out) const {
    const double x = in.x, y = in.y;
    switch (type) {
    case HXTRANS_HELMERT:
    case HXTRANS_AFFINE:
        out.x = c[0] * x + c[1] * y + c[2];
        out.y = c[3] * x + c[4] * y + c[5];
        return 1;
    case HXTRANS_BILINEAR:
        out.x = k[0] * x * y + k[1] * x + k[2] * y + k[3];
        out.y = k[4] * x * y + k[5] * x + k[6] * y + k[7];
        return 1;
    case HXTRANS_CUBIC: {
        // The first ten entries belong to X and the next ten to Y, in the term order of
        // CubicBasis. The fit stores its solution unpermuted, so the two orders must stay the
        // same.
        const double* kx = k;
        const double* ky = k + 10;
        out.x = kx[0] + kx[1] * y + kx[2] * x + kx[3] * y * y + kx[4] * x * y + kx[5] * x * x +
                kx[6] * y * y * y + kx[7] * x * y * y + kx[8] * x * x * y + kx[9] * x * x * x;
        out.y = ky[0] + ky[1] * y + ky[2] * x + ky[3] * y * y + ky[4] * x * y + ky[5] * x * x +
                ky[6] * y * y * y + ky[7] * x * y * y + ky[8] * x * x * y + ky[9] * x * x * x;
        return 1;
    }
    default:
        return 0;
    }
}

HxCompactTransform::HxCompactTransform() : k{}, c{}, type(HXTRANS_AFFINE) {}

HxCompactTransform& HxCompactTransform::operator=(const HxTransform& t) {
    type = t.type;
    for (int i = 0; i < 6; ++i) c[i] = t.c[i];
    // Eight entries of k and six of c are what the bilinear and linear forms evaluated by this
    // class need.
    for (int i = 0; i < 8; ++i) k[i] = t.k[i];
    return *this;
}

// Unlike HxTransform::Apply this passes z through and reports nothing. Types other than bilinear
// take the linear form; a newly constructed object has zero coefficients and maps each point to
// (0, 0).
void HxCompactTransform::Apply(const _FPOINT& in, _FPOINT& out) const {
    const double x = in.x, y = in.y;
    if (type == HXTRANS_BILINEAR) {
        out.x = k[0] * x * y + k[1] * x + k[2] * y + k[3];
        out.y = k[4] * x * y + k[5] * x + k[6] * y + k[7];
    } else {
        out.x = c[0] * x + c[1] * y + c[2];
        out.y = c[3] * x + c[4] * y + c[5];
    }
    out.z = in.z;
}

namespace {

// Residual containers: the framework's array and the standard vector.
void Resize(HxPointArray& a, int n) { a.SetSize(n); }
// The overload pair lets FinishFit work with either container.
void Resize(std::vector<_FPOINT>& a, int n) { a.resize(static_cast<std::size_t>(n)); }

// A view that owns nothing: it holds as long as neither array is resized or destroyed.
struct Pairs {
    const _FPOINT* src;
    const _FPOINT* dst;
    int n;
};

// The count comes from the source array alone, so CountsUsable must have found the two sizes equal
// first.
Pairs MakePairs(const HxPointArray& src, const HxPointArray& dst) {
    return {src.GetData(), dst.GetData(), static_cast<int>(src.GetSize())};
}
Pairs MakePairs(const std::vector<_FPOINT>& src, const std::vector<_FPOINT>& dst) {
    return {src.data(), dst.data(), static_cast<int>(src.size())};
}

// The weight travels in the source point's z; without the flag each pair counts once.
double Weight(const _FPOINT& p, unsigned flags) { return (flags & HXFIT_WEIGHT) ? p.z : 1.0; }

// The pair count is usable when both arrays hold it and it reaches the
// fit's minimum.
template <class A>
bool CountsUsable(const A& src, const A& dst, std::size_t minimum) {
    auto ns = static_cast<std::size_t>(src.size());
    return ns == static_cast<std::size_t>(dst.size()) && ns >= minimum;
}
template <>
bool CountsUsable(const HxPointArray& src, const HxPointArray& dst, std::size_t minimum) {
    return src.GetSize() == dst.GetSize() && static_cast<std::size_t>(src.GetSize()) >= minimum;
}

double WeightSum(const Pairs& pairs, unsigned flags) {
    double w = 0;
    for (int i = 0; i < pairs.n; ++i) w += Weight(pairs.src[i], flags);
    return w;
}

// Predicts a destination point from an unweighted source point.
using Predictor = void (*)(const HxTransform&, const _FPOINT&, _FPOINT&);

// Apply chooses its formula by t.type, so the type must be set before this is called.
void PredictByModel(const HxTransform& t, const _FPOINT& in, _FPOINT& out) { t.Apply(in, out); }

void PredictProjective(const HxTransform& t, const _FPOINT& in, _FPOINT& out) {
    const double* k = t.k;
    // The constant of the denominator is fixed at 1, which leaves eight unknowns. Where the
    // denominator is 0 a point has no finite image.
    double den = k[6] * in.x + k[7] * in.y + 1;
    out.x = (k[0] * in.x + k[1] * in.y + k[2]) / den;
    out.y = (k[3] * in.x + k[4] * in.y + k[5]) / den;
}

// Records the fit's type, pair count and weight sum; then the residuals
// (predicted - destination) into `residuals` when given, and the rms and s
// of the fit with p parameters; s is 0 below sMinimum pairs.
template <class R>
void FinishFit(HxTransform& t, int type, double weightSum, const Pairs& pairs, R* residuals,
               Predictor predict, int p, int sMinimum) {
    // The type has to be stored before the loop, because PredictByModel depends on it.
    t.n = pairs.n;
    t.weightSum = weightSum;
    t.type = type;
    if (residuals) Resize(*residuals, pairs.n);
    double sum = 0;
    for (int i = 0; i < pairs.n; ++i) {
        _FPOINT predicted;
        predict(t, pairs.src[i], predicted);
        double ex = predicted.x - pairs.dst[i].x;
        double ey = predicted.y - pairs.dst[i].y;
        if (residuals) {
            (*residuals)[i].x = ex;
            (*residuals)[i].y = ey;
        }
        // The squares are summed without weights, also in a weighted fit.
        sum += ex * ex + ey * ey;
    }
    t.rms = std::sqrt(sum / pairs.n);
    // Each pair gives two equations, so 2n - p is the number of surplus ones, and sMinimum keeps
    // it above 0. An affine fit (p = 6) of 4 pairs with a sum of 0.08 has rms = sqrt(0.08 / 4),
    // about 0.141, and s = sqrt(0.08 / 2) = 0.2.
    t.s = pairs.n < sMinimum ? 0 : std::sqrt(sum / (2 * pairs.n - p));
}

// Basis functions of the linear-in-parameters models.
using Basis = void (*)(double x, double y, double* phi);
// The constant comes last, unlike in the other two bases, so that the solution goes straight into
// c in the order Apply reads it.
void AffineBasis(double x, double y, double* phi) {
    phi[0] = x;
    phi[1] = y;
    phi[2] = 1;
}
void BilinearBasis(double x, double y, double* phi) {
    phi[0] = 1;
    phi[1] = x;
    phi[2] = y;
    phi[3] = x * y;
}
void CubicBasis(double x, double y, double* phi) {
    phi[0] = 1;
    phi[1] = y;
    phi[2] = x;
    phi[3] = y * y;
    phi[4] = x * y;
    phi[5] = x * x;
    phi[6] = y * y * y;
    phi[7] = x * y * y;
    phi[8] = x * x * y;
    phi[9] = x * x * x;
}

// Builds and solves the two m x m weighted normal systems (X and Y) of a
// model whose basis has its constant at index `constant`: entry (i, j) is
// the sum of w * phi_i * phi_j (so the constant with itself is the sum of
// the weights), the right-hand side the sum of w * phi_i * X. A weight thus
// counts a pair w times over, and equal weights give the unweighted fit. solX and solY receive column
// m of the eliminations; returns 1 when both eliminations were sound.
int SolveNormal(const Pairs& pairs, unsigned flags, int m, int constant, Basis basis,
                double* solX, double* solY) {
    // Row by row, with the right-hand side as an extra column m. X and Y get a matrix each, though
    // their left sides are equal, because the elimination overwrites its matrix.
    const int w1 = m + 1;
    std::vector<double> ax(static_cast<std::size_t>(m) * w1, 0.0);
    std::vector<double> ay(static_cast<std::size_t>(m) * w1, 0.0);
    // Room for the cubic basis, the largest one; a model with more terms needs a longer array.
    double phi[10];
    for (int p = 0; p < pairs.n; ++p) {
        const _FPOINT& s = pairs.src[p];
        const _FPOINT& d = pairs.dst[p];
        double w = Weight(s, flags);
        basis(s.x, s.y, phi);
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < m; ++j) {
                double v = (i == constant && j == constant) ? w : w * phi[i] * phi[j];
                ax[i * w1 + j] += v;
                ay[i * w1 + j] += v;
            }
            ax[i * w1 + m] += w * phi[i] * d.x;
            ay[i * w1 + m] += w * phi[i] * d.y;
        }
    }
    // Both systems are eliminated before the results are judged, so both solutions are stored even
    // when one fails.
    int okX = GaussJordan(ax.data(), m);
    int okY = GaussJordan(ay.data(), m);
    for (int i = 0; i < m; ++i) {
        solX[i] = ax[i * w1 + m];
        solY[i] = ay[i * w1 + m];
    }
    return okX && okY ? 1 : 0;
}

template <class A, class R>
int FitBilinearOf(const A& src, const A& dst, HxTransform* result, R* residuals, unsigned flags) {
    if (!result || !CountsUsable(src, dst, 4)) return 0;
    Pairs pairs = MakePairs(src, dst);
    double weightSum = WeightSum(pairs, flags);
    // Written as a negation so that a NaN sum is refused as well as zero or negative ones.
    if (!(weightSum > 0)) return 0;
    double sx[4], sy[4];
    int ok = SolveNormal(pairs, flags, 4, 0, BilinearBasis, sx, sy);
    HxTransform& t = *result;
    // Basis order (1, x, y, xy) against X = k0 xy + k1 x + k2 y + k3.
    t.k[0] = sx[3];
    t.k[1] = sx[1];
    t.k[2] = sx[2];
    t.k[3] = sx[0];
    t.k[4] = sy[3];
    t.k[5] = sy[1];
    t.k[6] = sy[2];
    t.k[7] = sy[0];
    FinishFit(t, HXTRANS_BILINEAR, weightSum, pairs, residuals, PredictByModel, 8, 5);
    return ok;
}

}  // namespace

// The model is X = a x + b y + x0 and Y = -b x + a y + y0, so both axes share a and b and must be
// solved in one system. The flags fix the scale at 1 or the rotation at 0; these cases work on
// sources taken from their weighted centroid.
int FitHelmert(const HxPointArray& src, const HxPointArray& dst, HxTransform* result,
               HxPointArray* residuals, unsigned flags) {
    if (!result || !CountsUsable(src, dst, 2)) return 0;
    Pairs pairs = MakePairs(src, dst);
    // Measured from the centroid, the sums Su and Sv vanish and the shift no longer depends on a
    // and b. These can then be altered after the solve without fitting the shift anew.
    const bool reduce = (flags & (HXFIT_UNIT_SCALE | HXFIT_NO_ROTATION)) != 0;
    double cx = 0, cy = 0;
    if (reduce) {
        double sw = 0, swx = 0, swy = 0;
        for (int i = 0; i < pairs.n; ++i) {
            double w = Weight(pairs.src[i], flags);
            sw += w;
            swx += w * pairs.src[i].x;
            swy += w * pairs.src[i].y;
        }
        if (!(sw > 0)) return 0;
        cx = swx / sw;
        cy = swy / sw;
    }
    double W = 0, Su = 0, Sv = 0, Suu = 0, Svv = 0, SX = 0, SY = 0, SuX = 0, SuY = 0, SvX = 0, SvY = 0;
    double srcMax = 0, dstMax = 0;  // the largest coordinates, for the scale's rounding error
    for (int i = 0; i < pairs.n; ++i) {
        const _FPOINT& s = pairs.src[i];
        const _FPOINT& d = pairs.dst[i];
        double w = Weight(s, flags);
        double u = s.x - cx, v = s.y - cy, X = d.x, Y = d.y;
        srcMax = std::max({srcMax, std::fabs(s.x), std::fabs(s.y)});
        dstMax = std::max({dstMax, std::fabs(X), std::fabs(Y)});
        W += w;
        Su += w * u;
        Sv += w * v;
        Suu += w * u * u;
        Svv += w * v * v;
        SX += w * X;
        SY += w * Y;
        SuX += w * u * X;
        SuY += w * u * Y;
        SvX += w * v * X;
        SvY += w * v * Y;
    }
    // A pair contributes the rows (u, v, 1, 0 | X) and (v, -u, 0, 1 | Y). Their products u * v and
    // -v * u cancel, hence the zeros between a and b.
    double a[4 * 5] = {
        Suu + Svv, 0,         Su, Sv,  SuX + SvY,  //
        0,         Suu + Svv, Sv, -Su, SvX - SuY,  //
        Su,        Sv,        W,  0,   SX,         //
        Sv,        -Su,       0,  W,   SY,
    };
    // A singular system (all source points in one place) still stores what
    // the elimination left, like the other fits, but is not reported solved.
    const int solved = GaussJordan(a, 4);
    // The solution stands in the fifth column, one value at the end of each row of five.
    double ca = a[4], cb = a[9], x0 = a[14], y0 = a[19];
    if (flags & HXFIT_UNIT_SCALE) {
        // Example: (0, 0) and (1, 0) go to (0, 0) and (0, 2). The solve gives a = 0, b = -2, so r
        // = 2 and b becomes -1. With the centroid (0.5, 0) and the centred shift (0, 1) the final
        // shift is (0, 0.5), and the images (0, 0.5) and (0, 1.5) miss by half a unit each.
        double r = std::sqrt(ca * ca + cb * cb);
        // Destinations in one place: the scale is 0, and every rotation fits
        // alike. Rounding leaves a scale of the order of eps * D * C / S2
        // (D, C: the largest destination and source coordinate; S2: the
        // sources' weighted mean square distance from their centroid) whose
        // direction is noise; a scale within 16 * n times that counts as 0.
        const double spread = (Suu + Svv) / W;
        const double noise = 16.0 * pairs.n * std::numeric_limits<double>::epsilon() * dstMax * srcMax / spread;
        // The spread test keeps a noise bound that was divided by 0 from deciding.
        if (r == 0 || (spread > 0 && r <= noise)) {
            // Take no rotation rather than divide by the zero scale.
            ca = 1;
            cb = 0;
        } else if (r > 0) {
            // Dividing by the length keeps the direction, which is the best rotation for centred
            // sources. A NaN length fails both conditions and leaves a and b as they are.
            ca /= r;
            cb /= r;
        }
        // Turns the shift for centred sources into one for plain coordinates by subtracting the
        // image of the centroid. It must use the final a and b, so it follows their change.
        x0 = x0 - (ca * cx + cb * cy);
        y0 = y0 - (-cb * cx + ca * cy);
    } else if (flags & HXFIT_NO_ROTATION) {
        // With centred sources a and b are independent in the system, so dropping b leaves a as
        // the best scale.
        cb = 0;
        x0 = x0 - (ca * cx + cb * cy);
        y0 = y0 - (-cb * cx + ca * cy);
    }
    HxTransform& t = *result;
    t.c[0] = ca;
    t.c[1] = cb;
    t.c[2] = x0;
    t.c[5] = y0;
    // The second row follows from the first, so c[0] and c[1] must be stored before these lines.
    t.c[3] = -t.c[1];
    t.c[4] = t.c[0];
    // Fixing the scale or the rotation takes away one of the four parameters.
    FinishFit(t, HXTRANS_HELMERT, W, pairs, residuals, PredictByModel, reduce ? 3 : 4, 3);
    return solved ? 1 : 0;
}

int FitAffine(const HxPointArray& src, const HxPointArray& dst, HxTransform* result,
              HxPointArray* residuals, unsigned flags) {
    if (!result || !CountsUsable(src, dst, 3)) return 0;
    Pairs pairs = MakePairs(src, dst);
    double weightSum = WeightSum(pairs, flags);
    if (!(weightSum > 0)) return 0;
    double sx[3], sy[3];
    // The 2 is the place of the constant in AffineBasis.
    int ok = SolveNormal(pairs, flags, 3, 2, AffineBasis, sx, sy);
    HxTransform& t = *result;
    for (int i = 0; i < 3; ++i) {
        t.c[i] = sx[i];
        t.c[3 + i] = sy[i];
    }
    FinishFit(t, HXTRANS_AFFINE, weightSum, pairs, residuals, PredictByModel, 6, 4);
    return ok;
}

int FitBilinear(const HxPointArray& src, const HxPointArray& dst, HxTransform* result,
                HxPointArray* residuals, unsigned flags) {
    return FitBilinearOf(src, dst, result, residuals, flags);
}

int FitBilinear(const std::vector<_FPOINT>& src, const std::vector<_FPOINT>& dst,
                HxTransform* result, std::vector<_FPOINT>* residuals, unsigned flags) {
    return FitBilinearOf(src, dst, result, residuals, flags);
}

// Multiplying X = (k0 x + k1 y + k2) / (k6 x + k7 y + 1) by its denominator makes it linear in k.
// The solve therefore minimises the residuals times their denominators, while FinishFit reports
// the plain ones.
int FitProjective(const HxPointArray& src, const HxPointArray& dst, HxTransform* result,
                  HxPointArray* residuals, unsigned flags) {
    if (!result || !CountsUsable(src, dst, 4)) return 0;
    Pairs pairs = MakePairs(src, dst);
    double weightSum = WeightSum(pairs, flags);
    if (!(weightSum > 0)) return 0;
    constexpr int m = 8, w1 = 9;
    double a[m * w1] = {};
    for (int p = 0; p < pairs.n; ++p) {
        const _FPOINT& s = pairs.src[p];
        const _FPOINT& d = pairs.dst[p];
        double w = Weight(s, flags);
        double x = s.x, y = s.y, X = d.x, Y = d.y;
        const double r1[m] = {x, y, 1, 0, 0, 0, -x * X, -y * X};
        const double r2[m] = {0, 0, 0, x, y, 1, -x * Y, -y * Y};
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < m; ++j) {
                // These two entries pair a constant with itself, so the pair adds exactly its
                // weight.
                if ((i == 2 && j == 2) || (i == 5 && j == 5)) {
                    a[i * w1 + j] += w;
                } else {
                    a[i * w1 + j] += w * (r1[i] * r1[j] + r2[i] * r2[j]);
                }
            }
            a[i * w1 + m] += w * (r1[i] * X + r2[i] * Y);
        }
    }
    int ok = GaussJordan(a, m);
    HxTransform& t = *result;
    for (int i = 0; i < m; ++i) t.k[i] = a[i * w1 + m];
    FinishFit(t, HXTRANS_BILINEAR, weightSum, pairs, residuals, PredictProjective, 8, 5);
    return ok;
}

int FitCubic(const HxPointArray& src, const HxPointArray& dst, HxTransform* result,
             HxPointArray* residuals, unsigned flags) {
    if (!result || !CountsUsable(src, dst, 10)) return 0;
    Pairs pairs = MakePairs(src, dst);
    double weightSum = WeightSum(pairs, flags);
    if (!(weightSum > 0)) return 0;
    HxTransform& t = *result;
    // The two halves of k are filled directly, since basis and storage have the same order. Ten
    // pairs give as many equations per axis as there are terms, and an eleventh is needed before s
    // is computed.
    int ok = SolveNormal(pairs, flags, 10, 0, CubicBasis, t.k, t.k + 10);
    FinishFit(t, HXTRANS_CUBIC, weightSum, pairs, residuals, PredictByModel, 20, 11);
    return ok;
}

// Eight equations for eight unknowns, without weights or residuals. Sources such as (1, 0), (-1,
// 0), (0, 1) and (0, -1) make x * y zero throughout, so the first column is empty and there is no
// unique solution.
int SolveBilinear4(const _FPOINT src[4], const _FPOINT dst[4], double k[8]) {
    double a[8 * 9] = {};
    for (int i = 0; i < 4; ++i) {
        const double x = src[i].x, y = src[i].y;
        double* r0 = a + (2 * i) * 9;
        double* r1 = a + (2 * i + 1) * 9;
        r0[0] = x * y;
        r0[1] = x;
        r0[2] = y;
        r0[3] = 1;
        r0[8] = dst[i].x;
        r1[4] = x * y;
        r1[5] = x;
        r1[6] = y;
        r1[7] = 1;
        r1[8] = dst[i].y;
    }
    // On failure k keeps its former contents.
    if (!GaussJordan(a, 8)) return 0;
    for (int i = 0; i < 8; ++i) k[i] = a[i * 9 + 8];
    return 1;
}

int SolveProjective4(const _FPOINT src[4], const _FPOINT dst[4], double k[8]) {
    double a[8 * 9] = {};
    for (int i = 0; i < 4; ++i) {
        const double x = src[i].x, y = src[i].y, X = dst[i].x, Y = dst[i].y;
        // The X equations fill the first four rows and the Y equations the last four. Each is the
        // projective formula multiplied by its denominator, as in FitProjective.
        double* r0 = a + i * 9;
        double* r1 = a + (4 + i) * 9;
        r0[0] = x;
        r0[1] = y;
        r0[2] = 1;
        r0[6] = -X * x;
        r0[7] = -X * y;
        r0[8] = X;
        r1[3] = x;
        r1[4] = y;
        r1[5] = 1;
        r1[6] = -Y * x;
        r1[7] = -Y * y;
        r1[8] = Y;
    }
    // Here k is written whether or not the elimination succeeded, so only the return value tells
    // if it can be used.
    int ok = GaussJordan(a, 8);
    for (int i = 0; i < 8; ++i) k[i] = a[i * 9 + 8];
    return ok;
}

CString HxTransform::GetReport(int style) const {
    CString text;
    // Style 1 exchanges the coefficients of the two axes in the Helmert and affine reports; the
    // bilinear list is the same in each style.
    const bool swap = style == 1;
    switch (type) {
    case HXTRANS_HELMERT:
        SetTextKeyDouble(u"a=", swap ? c[1] : c[0], text);
        SetTextKeyDouble(u"b=", swap ? c[0] : c[1], text);
        SetTextKeyDouble(u"x0=", swap ? c[5] : c[2], text);
        SetTextKeyDouble(u"y0=", swap ? c[2] : c[5], text);
        break;
    case HXTRANS_AFFINE: {
        static const char16_t* const kKeys[6] = {u"a=", u"b=", u"c=", u"d=", u"e=", u"f="};
        // Swapped, the index runs 3, 4, 5, 0, 1, 2, so a= shows c[3] and d= shows c[0].
        for (int i = 0; i < 6; ++i) SetTextKeyDouble(kKeys[i], swap ? c[(i + 3) % 6] : c[i], text);
        break;
    }
    case HXTRANS_BILINEAR: {
        CString list;
        for (int i = 0; i < 8; ++i) {
            if (i) list += u",";
            list += FormatDouble(k[i], 20);
        }
        SetTextKeyString(u"aa=", list, text);
        break;
    }
    default:
        // Types without a case give an empty report, without the count and error lines.
        return text;
    }
    SetTextKeyInt(u"n=", n, text);
    // Without weights the sum equals the count and this line is left out; it is also left out when
    // the weights happen to add up to n.
    if (static_cast<double>(n) != weightSum) SetTextKeyDouble(u"nWeight=", weightSum, text);
    SetTextKeyString(u"sqrt(残差平方和/n)=", FormatDouble(rms, 3), text);
    text += u"\r\n'残差標準偏差\r\n";
    // Style 2 shows s as an angle; rms above stays a plain number.
    SetTextKeyString(u"s=", style == 2 ? FormatDMS(s, 3) : FormatDouble(s, 3), text);
    text += u"\r\n";
    return text;
}
