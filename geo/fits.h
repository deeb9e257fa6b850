// Least-squares fits of plane coordinate transformations to pairs of
// control points (a source point and the destination it must map to):
// Helmert (similarity), affine, bilinear, linearised projective and
// third-order polynomial; exact bilinear and projective solutions through
// four pairs; evaluation of a fitted transformation; and a key=value text
// report of the coefficients and the residual statistics.
#pragma once

#include <vector>

#include "geo/points.h"
#include "platform/cstring.h"

enum HxTransformType {
    HXTRANS_NONE = 0,
    HXTRANS_HELMERT = 1,   // X = a x + b y + x0, Y = -b x + a y + y0
    HXTRANS_AFFINE = 2,    // X = c0 x + c1 y + c2, Y = c3 x + c4 y + c5
    HXTRANS_BILINEAR = 3,  // X = k0 xy + k1 x + k2 y + k3, Y = k4 xy + k5 x + k6 y + k7
    HXTRANS_CUBIC = 4,     // X = k0 + k1 y + k2 x + k3 y2 + k4 xy + k5 x2 + k6 y3 + k7 x y2
                           //     + k8 x2 y + k9 x3; Y the same with k10..k19
};

// Fit flags.
constexpr unsigned HXFIT_WEIGHT = 1;       // each pair weighs the source point's z
constexpr unsigned HXFIT_UNIT_SCALE = 2;   // Helmert: scale 1 (rotation and shift)
constexpr unsigned HXFIT_NO_ROTATION = 4;  // Helmert: rotation 0 (scale and shift)

// The result of a fit.
class HxTransform {
public:
    HxTransform();

    // out.x and out.y by the model of the type (1, 2: c; 3, 4: k); out.z is
    // not touched. 0, nothing written, for any other type.
    int Apply(const _FPOINT& in, _FPOINT& out) const;
    // The coefficients and the residual statistics as key=value lines
    // (CR LF); empty for a type other than 1 to 3. Style 1 lists the
    // coefficients in the other axis order; style 2 gives s in
    // degrees:minutes:seconds.
    CString GetReport(int style) const;

    int type;
    double c[6];
    double rms;        // sqrt(sum of squared residuals / n)
    double s;          // sqrt(sum of squared residuals / (2n - parameters))
    double k[20];
    int n;             // pairs of the fit
    double weightSum;  // sum of their weights
};

// The compact form: bilinear (type 3) or linear coefficients.
class HxCompactTransform {
public:
    HxCompactTransform();
    HxCompactTransform& operator=(const HxTransform& t);

    // Type 3 by the bilinear model, any other by the linear one; out.z = in.z.
    void Apply(const _FPOINT& in, _FPOINT& out) const;

    double k[8];
    double c[6];
    int type;
};

// Each returns 1 on success; 0 when the counts differ, there are too few
// pairs (Helmert 2, affine 3, bilinear and projective 4, cubic 10) or the
// weights add up to nothing (then nothing is written), or when a system was
// singular (the coefficients are stored all the same; Helmert still
// returns 1). `residuals`, when given, receives predicted - destination per
// pair (x and y).
using HxPointArray = CArray<_FPOINT, const _FPOINT&>;
int FitHelmert(const HxPointArray& src, const HxPointArray& dst, HxTransform* result,
               HxPointArray* residuals, unsigned flags);
int FitAffine(const HxPointArray& src, const HxPointArray& dst, HxTransform* result,
              HxPointArray* residuals, unsigned flags);
int FitBilinear(const HxPointArray& src, const HxPointArray& dst, HxTransform* result,
                HxPointArray* residuals, unsigned flags);
int FitBilinear(const std::vector<_FPOINT>& src, const std::vector<_FPOINT>& dst,
                HxTransform* result, std::vector<_FPOINT>* residuals, unsigned flags);
// X = (k0 x + k1 y + k2) / (k6 x + k7 y + 1), Y = (k3 x + k4 y + k5) / (same);
// stored with type 3.
int FitProjective(const HxPointArray& src, const HxPointArray& dst, HxTransform* result,
                  HxPointArray* residuals, unsigned flags);
int FitCubic(const HxPointArray& src, const HxPointArray& dst, HxTransform* result,
             HxPointArray* residuals, unsigned flags);

// Exact coefficients through four pairs. SolveBilinear4 writes nothing and
// returns 0 for a singular system; SolveProjective4 always writes the
// solution and returns whether it was sound.
int SolveBilinear4(const _FPOINT src[4], const _FPOINT dst[4], double k[8]);
int SolveProjective4(const _FPOINT src[4], const _FPOINT dst[4], double k[8]);
