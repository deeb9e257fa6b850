/*
 * Smooths a sequence by sliding a symmetric integer window along it and dividing each weighted sum
 * by the weight total. Both smoothing functions build one window per call, give up before touching
 * the output if it is unusable, then let the window hand them weight and index pairs. The Gaussian
 * kernel is separate: its table is built once in the constructor and read by offset.
 */
#include "geo/smooth.h"

#include <cmath>
#include <vector>

namespace {

constexpr int kMaxHalfWidth = 14;

// Integer division makes n = 1 give 0, which leaves the window unusable, and n = 3 cut h = 5 to 1.
// With even n the window may hold n + 1 items: n = 4, h = 2 spans five, so a closed series meets
// one item twice.
int EffectiveHalfWidth(int h, int n) {
    int e = h < n / 2 ? h : n / 2;
    return e > kMaxHalfWidth ? kMaxHalfWidth : e;
}

// Index i + k of a series of n: clamped for an open one, wrapped for a
// closed one.
int SeriesIndex(int j, int n, bool closed) {
    // An offset is at most n / 2, so one step brings j back into range. With n = 0 the loops would
    // not end; the half-width check keeps such calls out.
    if (closed) {
        while (j < 0) j += n;
        while (j >= n) j -= n;
        return j;
    }
    return j < 0 ? 0 : (j >= n ? n - 1 : j);
}

// The weighted window run along a series of n items; unusable when the
// series is too short for any window.
class SmoothingWindow {
public:
    SmoothingWindow(int h, int n, unsigned flags)
        : m_n(n), m_hw(EffectiveHalfWidth(h, n)), m_closed((flags & HXSMOOTH_CLOSED) != 0) {
        if (m_hw > 0) m_sum = SavitzkyGolayWeights(m_hw, m_w);
    }
    bool Usable() const { return m_hw > 0 && m_sum > 0; }
    int Sum() const { return m_sum; }
    // Calls fn(weight, index) for each item of the window around item i.
    template <class Fn>
    void ForEach(int i, Fn fn) const {
        for (int k = -m_hw; k <= m_hw; ++k) fn(m_w[k + m_hw], SeriesIndex(i + k, m_n, m_closed));
    }

private:
    int m_n;
    int m_hw;
    bool m_closed;
    int m_w[2 * kMaxHalfWidth + 1] = {};
    int m_sum = 0;
};

}  // namespace

int SavitzkyGolayWeights(int h, int* w) {
    if (h < 1 || h > kMaxHalfWidth) return 0;
    int sum = 0;
    for (int k = -h; k <= h; ++k) {
        int d = k < 0 ? -k : k;
        // For h = 1 the general formula would give 0, 5, 0 and smooth nothing, hence the separate
        // 1, 2, 1.
        int weight = h == 1 ? (d == 0 ? 2 : 1) : 3 * h * h + 3 * h - 1 - 5 * d * d;
        w[k + h] = weight;
        sum += weight;
    }
    return sum;
}

int SmoothSeries(const double* x, int n, CArray<double, double>& out, int h, unsigned flags) {
    const SmoothingWindow window(h, n, flags);
    if (!window.Usable()) return 0;
    out.SetSize(n);
    for (int i = 0; i < n; ++i) {
        double acc = 0;
        // Reads neighbours that may already have been written to the output, so x must not point
        // into out.
        window.ForEach(i, [&](int weight, int j) { acc += weight * x[j]; });
        out[i] = acc / window.Sum();
    }
    return n;
}

int SmoothPolyline(const _FPOINT* p, int n, CArray<_FPOINT, const _FPOINT&>& out, int h,
                   unsigned flags) {
    const SmoothingWindow window(h, n, flags);
    if (!window.Usable()) return 0;
    const bool withZ = (flags & HXSMOOTH_Z) != 0;
    const int sum = window.Sum();
    out.SetSize(n);
    for (int i = 0; i < n; ++i) {
        double sx = 0, sy = 0, sz = 0;
        window.ForEach(i, [&](int weight, int j) {
            sx += weight * p[j].x;
            sy += weight * p[j].y;
            if (withZ) sz += weight * p[j].z;
        });
        out[i] = _FPOINT(sx / sum, sy / sum, withZ ? sz / sum : p[i].z);
    }
    return n;
}

HxGaussKernel::HxGaussKernel(int r) : radius(r), weights(nullptr) {
    if (r < 1 || r > 10) return;
    const int size = 2 * r + 1;
    std::vector<double> g(size);
    const double norm = 3.0 * std::sqrt(2.0 * 3.141592653589793);
    double total = 0;
    for (int i = 0; i < size; ++i) {
        double d = static_cast<double>(i - r);
        g[i] = std::exp(-(d * d) / 18.0) / norm;
        total += g[i];
    }
    // Scaling the one-dimensional weights to sum 1 makes their products sum to 1 too, and cancels
    // norm.
    for (double& v : g) v /= total;
    weights = new double[static_cast<std::size_t>(size) * size];
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j) weights[i * size + j] = g[i] * g[j];
}

HxGaussKernel::~HxGaussKernel() { delete[] weights; }

double HxGaussKernel::GetAt(int dx, int dy) const {
    if (!weights || dx < -radius || dx > radius || dy < -radius || dy > radius) return 0;
    const int size = 2 * radius + 1;
    // For radius 1, offset (1, -1) reads 2 * 3 + 0 = 6.
    return weights[(dx + radius) * size + (dy + radius)];
}
