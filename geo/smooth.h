// Moving-average smoothing of a series of doubles and of a polyline with
// the fixed integer Savitzky-Golay weights (quadratic/cubic smoothing), the
// ends of an open series clamped and a closed series wrapped around; and a
// square Gaussian weight kernel for 2-D filtering.
#pragma once

#include "geo/points.h"
#include "platform/afxcoll.h"

// The series is closed: indices wrap around (else they are clamped).
constexpr unsigned HXSMOOTH_CLOSED = 1;
// SmoothPolyline: smooth z as well (else each point keeps its z).
constexpr unsigned HXSMOOTH_Z = 2;

// The 2h + 1 weights of half-width h (1..14) into w, the centre at w[h];
// returns their sum, or 0 (nothing written) for another h. h = 1 is the
// window 1, 2, 1; for larger h the weight at distance k is
// 3h^2 + 3h - 1 - 5k^2.
int SavitzkyGolayWeights(int h, int* w);

// The half-width used is min(h, n / 2, 14). Returns n, or 0 with `out`
// untouched when that half-width is 0 or less.
int SmoothSeries(const double* x, int n, CArray<double, double>& out, int h, unsigned flags);
int SmoothPolyline(const _FPOINT* p, int n, CArray<_FPOINT, const _FPOINT&>& out, int h,
                   unsigned flags);

// A (2r + 1) x (2r + 1) table of products of one-dimensional Gaussian
// weights of standard deviation 3, normalised to sum 1, for radius 1..10;
// any other radius has no table.
class HxGaussKernel {
public:
    explicit HxGaussKernel(int radius);
    ~HxGaussKernel();
    HxGaussKernel(const HxGaussKernel&) = delete;
    HxGaussKernel& operator=(const HxGaussKernel&) = delete;

    // Weight at offset (dx, dy) from the centre; 0 outside the kernel or
    // without a table.
    double GetAt(int dx, int dy) const;
    int Radius() const { return radius; }
    bool HasTable() const { return weights != nullptr; }

private:
    int radius;
    double* weights;
};
