/*
 * Rounds points to integers, compares values within a tolerance, sorts points into outcodes
 * against a box, and computes bounds, centroids and conversions of point arrays. The public
 * overloads are mostly thin: the outcode forms pass to OutCode2 or OutCode3, and the bounds forms
 * to Bounds2 or ArrayBounds, so a rule changed in a template changes for the overloads that use
 * it. Segment tests combine two outcodes, and their margin forms first build a grown copy of the
 * box. Nothing is shared between calls; results go to return values or to the caller's references.
 */
#include "geo/points.h"

#include <cmath>
#include <cstdint>

// -2.5 becomes -3.0 and then -3, while -0.49 becomes -0.99 and is cut to 0. The limits are tested
// after the 0.5 is applied, and they are exclusive because anything between -2147483649 and
// -2147483648 still truncates to a value that fits. A NaN fails both comparisons, so the negated
// test catches it too.
LONG RoundHalfAway(double v) {
    double r = v < 0 ? v - 0.5 : v + 0.5;
    // Truncation of a value that does not fit is undefined in C++; give the
    // value the x86 conversion gives instead of relying on it.
    if (!(r > -2147483649.0 && r < 2147483648.0)) return INT32_MIN;
    return static_cast<LONG>(r);
}

// Inside the parentheses x, y and z are the parameters, which hide the members of the same names.
_LPOINT::_LPOINT(double x, double y, double z)
    : x(RoundHalfAway(x)), y(RoundHalfAway(y)), z(RoundHalfAway(z)) {}

_LPOINT::_LPOINT(const _FPOINT& p) : _LPOINT(p.x, p.y, p.z) {}

// ---- tolerant comparisons ----------------------------------------------------

bool NearlyEqual(double a, double b) { return std::fabs(a - b) < 1e-10; }

// Being strict, this is false for eps 0 even when a equals b; WithinEps accepts that case. A NaN
// operand makes both false.
bool NearlyEqualEps(double a, double b, double eps) { return std::fabs(a - b) < eps; }

bool WithinEps(double a, double b, double eps) { return std::fabs(a - b) <= eps; }

// The tolerance is a square, not a circle: with eps 0.5 an offset of (0.5, 0.5) passes although
// the distance is about 0.71.
bool PointsNearlyEqual(const _FPOINT& p, const _FPOINT& q, double eps) {
    return std::fabs(p.x - q.x) <= eps && std::fabs(p.y - q.y) <= eps;
}

// ---- outcodes ------------------------------------------------------------------

namespace {

// Both coordinates share one type T, and the callers pair it with a box of the same type, so
// 64-bit coordinates are never rounded through double. In a box with minx 5 and maxx 1, x = 3 sets
// both 1 and 2, since the box is not put in order first.
template <class T, class R>
int OutCode2(T x, T y, const R& r) {
    int code = 0;
    if (x < r.minx) code |= 1;
    if (x > r.maxx) code |= 2;
    if (y < r.miny) code |= 4;
    if (y > r.maxy) code |= 8;
    return code;
}

// The x and y bits match those of OutCode2; z adds 16 and 32.
int OutCode3(double x, double y, double z, const _FBOX& b) {
    int code = 0;
    if (x < b.minx) code |= 1;
    if (x > b.maxx) code |= 2;
    if (y < b.miny) code |= 4;
    if (y > b.maxy) code |= 8;
    if (z < b.minz) code |= 16;
    if (z > b.maxz) code |= 32;
    return code;
}

// Returns a copy, so the caller's box keeps its size. A negative m shrinks the box.
_FRECT Grown(const _FRECT& r, double m) {
    return _FRECT(r.minx - m, r.miny - m, r.maxx + m, r.maxy + m);
}

_FBOX Grown(const _FBOX& b, double m) {
    return _FBOX(b.minx - m, b.miny - m, b.maxx + m, b.maxy + m, b.minz - m, b.maxz + m);
}

}  // namespace

int ComputeOutCode(LONG x, LONG y, const _LRECT& r) { return OutCode2(x, y, r); }
int ComputeOutCode(const _LPOINT2& p, const _LRECT& r) { return OutCode2(p.x, p.y, r); }
int ComputeOutCode(const _LPOINT& p, const _LRECT& r) { return OutCode2(p.x, p.y, r); }
int ComputeOutCode(LONGLONG x, LONGLONG y, const _I64RECT& r) { return OutCode2(x, y, r); }
int ComputeOutCode(const _I64POINT& p, const _I64RECT& r) { return OutCode2(p.x, p.y, r); }
int ComputeOutCode(double x, double y, const _FRECT& r) { return OutCode2(x, y, r); }
int ComputeOutCode(const _LPOINT2& p, const _FRECT& r) {
    return OutCode2(static_cast<double>(p.x), static_cast<double>(p.y), r);
}
int ComputeOutCode(const _LPOINT& p, const _FRECT& r) {
    return OutCode2(static_cast<double>(p.x), static_cast<double>(p.y), r);
}
int ComputeOutCode(const _FPOINT& p, const _FRECT& r) { return OutCode2(p.x, p.y, r); }
int ComputeOutCode(const _FPOINT2& p, const _FRECT& r) { return OutCode2(p.x, p.y, r); }
int ComputeOutCode(const _FPOINT& p, const _FBOX& b) { return OutCode3(p.x, p.y, p.z, b); }
int ComputeOutCode(const _LPOINT& p, const _FBOX& b) {
    return OutCode3(static_cast<double>(p.x), static_cast<double>(p.y),
                    static_cast<double>(p.z), b);
}

// A shared bit means both ends lie beyond the same side. Codes 9 and 1 give 1, outside on the
// left; codes 1 and 8 give 0, although such a segment may still pass the corner without touching
// the box.
int SegmentOutsideBox(const _LPOINT2& a, const _LPOINT2& b, const _LRECT& r) {
    return ComputeOutCode(a, r) & ComputeOutCode(b, r);
}
// s is a segment, not a box: (minx, miny) is one end and (maxx, maxy) the other, and they need not
// be in ascending order.
int SegmentOutsideBox(const _LRECT& s, const _LRECT& r) {
    return ComputeOutCode(s.minx, s.miny, r) & ComputeOutCode(s.maxx, s.maxy, r);
}
int SegmentOutsideBox(const _I64RECT& s, const _I64RECT& r) {
    return ComputeOutCode(s.minx, s.miny, r) & ComputeOutCode(s.maxx, s.maxy, r);
}
int SegmentOutsideBox(const _FPOINT& a, const _FPOINT& b, const _FRECT& r) {
    return ComputeOutCode(a.x, a.y, r) & ComputeOutCode(b.x, b.y, r);
}
int SegmentOutsideBox(const _FPOINT2& a, const _FPOINT2& b, const _FRECT& r) {
    return ComputeOutCode(a.x, a.y, r) & ComputeOutCode(b.x, b.y, r);
}
int SegmentOutsideBox(const _FRECT& s, const _FRECT& r) {
    return ComputeOutCode(s.minx, s.miny, r) & ComputeOutCode(s.maxx, s.maxy, r);
}
// minz belongs to the first end and maxz to the second, although the fields are stored after the
// four x and y values.
int SegmentOutsideBox(const _FBOX& s, const _FBOX& b) {
    return OutCode3(s.minx, s.miny, s.minz, b) & OutCode3(s.maxx, s.maxy, s.maxz, b);
}
// The comparisons stay strict after growing, so a point exactly m beyond a side counts as inside.
int SegmentOutsideBox(const _FPOINT& a, const _FPOINT& b, const _FRECT& r, double m) {
    return SegmentOutsideBox(a, b, Grown(r, m));
}
int SegmentOutsideBox(const _FPOINT2& a, const _FPOINT2& b, const _FRECT& r, double m) {
    return SegmentOutsideBox(a, b, Grown(r, m));
}
int SegmentOutsideBox(const _FRECT& s, const _FRECT& r, double m) {
    return SegmentOutsideBox(s, Grown(r, m));
}
int SegmentOutsideBox(const _FBOX& s, const _FBOX& b, double m) {
    return SegmentOutsideBox(s, Grown(b, m));
}

// ---- point arrays ----------------------------------------------------------------

namespace {

template <class Array, class Rect>
int Bounds2(const Array& pts, Rect& out) {
    using C = decltype(out.minx);
    // C is the field type of the box, so integer bounds are computed without passing through
    // double. The zeros survive only for an empty array.
    C minx = 0, miny = 0, maxx = 0, maxy = 0;
    for (INT_PTR i = 0; i < pts.GetSize(); ++i) {
        const auto& p = pts[i];
        // The first point seeds both ends of each range. Starting from the zeros instead would
        // pull 0 into the bounds of points that are all positive or all negative.
        if (i == 0) {
            minx = maxx = p.x;
            miny = maxy = p.y;
            continue;
        }
        if (p.x < minx) minx = p.x;
        if (p.x > maxx) maxx = p.x;
        if (p.y < miny) miny = p.y;
        if (p.y > maxy) maxy = p.y;
    }
    out.minx = minx;
    out.miny = miny;
    out.maxx = maxx;
    out.maxy = maxy;
    // A single point, a row or a column returns 0, but its bounds have been written by then.
    return maxx > minx && maxy > miny ? 1 : 0;
}

template <class T>
void Widen(T v, T& lo, T& hi) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
}

// The least and greatest coordinates of the points, z included for points
// that have one; min and max are left alone for no points.
template <class Array, class P>
void ArrayBounds(const Array& pts, P& min, P& max) {
    // Must come before pts[0] is read, which an empty array does not have.
    if (pts.GetSize() == 0) return;
    min = max = pts[0];
    for (INT_PTR i = 1; i < pts.GetSize(); ++i) {
        Widen(pts[i].x, min.x, max.x);
        Widen(pts[i].y, min.y, max.y);
        // Resolved at compile time: for the two point types without z the statement is dropped,
        // and as a plain if it would not compile for them.
        if constexpr (requires { min.z; }) Widen(pts[i].z, min.z, max.z);
    }
}

}  // namespace

int GetPointBounds(const LPoint2Array& pts, _LRECT& out) { return Bounds2(pts, out); }
int GetPointBounds(const LPointArray& pts, _LRECT& out) { return Bounds2(pts, out); }
int GetPointBounds(const FPointArray& pts, _FRECT& out) { return Bounds2(pts, out); }

void GetPointArrayBounds(const FPointArray& pts, _FPOINT& min, _FPOINT& max) {
    ArrayBounds(pts, min, max);
}
void GetPointArrayBounds(const LPointArray& pts, _LPOINT& min, _LPOINT& max) {
    ArrayBounds(pts, min, max);
}
void GetPointArrayBounds(const LPoint2Array& pts, _LPOINT2& min, _LPOINT2& max) {
    ArrayBounds(pts, min, max);
}
void GetPointArrayBounds(const FPoint2Array& pts, _FPOINT2& min, _FPOINT2& max) {
    ArrayBounds(pts, min, max);
}

void GetPointArrayCentroid(const FPointArray& pts, _FPOINT& centre) {
    INT_PTR n = pts.GetSize();
    // Without this return a zeroed centre would be divided 0 by 0 and turn into NaN.
    if (n == 0) return;
    for (INT_PTR i = 0; i < n; ++i) {
        // The sum starts from what the caller passed in. For x values 0, 2 and 4 a start of 0
        // gives 2, but a start of 3 gives (3 + 6) / 3 = 3.
        centre.x += pts[i].x;
        centre.y += pts[i].y;
        centre.z += pts[i].z;
    }
    centre.x /= static_cast<double>(n);
    centre.y /= static_cast<double>(n);
    centre.z /= static_cast<double>(n);
}

void GetPointArrayCentroid(const FPoint2Array& pts, _FPOINT2& centre) {
    INT_PTR n = pts.GetSize();
    if (n == 0) return;
    for (INT_PTR i = 0; i < n; ++i) {
        centre.x += pts[i].x;
        centre.y += pts[i].y;
    }
    centre.x /= static_cast<double>(n);
    centre.y /= static_cast<double>(n);
}

void ConvertPointArray(const LPointArray& src, FPointArray& dst) {
    dst.SetSize(src.GetSize());
    for (INT_PTR i = 0; i < src.GetSize(); ++i) dst[i] = _FPOINT(src[i]);
}

void ConvertPointArray(const FPointArray& src, LPointArray& dst) {
    dst.SetSize(src.GetSize());
    // The _LPOINT constructor rounds each coordinate, and one that does not fit 32 bits becomes
    // INT32_MIN.
    for (INT_PTR i = 0; i < src.GetSize(); ++i) dst[i] = _LPOINT(src[i]);
}

void ConvertPointArray(const FPointArray& src, FPoint2Array& dst) {
    dst.SetSize(src.GetSize());
    for (INT_PTR i = 0; i < src.GetSize(); ++i) dst[i] = _FPOINT2{src[i].x, src[i].y};
}

void ConvertPointArray(const FPoint2Array& src, FPointArray& dst) {
    dst.SetSize(src.GetSize());
    for (INT_PTR i = 0; i < src.GetSize(); ++i) {
        // Assigning the fields one by one is what keeps z; assigning a whole _FPOINT built from x
        // and y would reset it to 0.
        dst[i].x = src[i].x;
        dst[i].y = src[i].y;
    }
}

void ConvertPointArray(const FPointArray& src, std::vector<_FPOINT>& dst) {
    dst.resize(static_cast<std::size_t>(src.GetSize()));
    for (INT_PTR i = 0; i < src.GetSize(); ++i) dst[static_cast<std::size_t>(i)] = src[i];
}

// Projects the box centre onto the line through a and b, with t as the fraction of the way from a
// to b. For a = (2, 9, 0), b = (2, -1, 10) and centre (5, 5), t = (-4 * -10) / 100 = 0.4, so the
// nearest point is (2, 5, 4) and the offset (3, 0).
_FPOINT OffsetFromBoxCentre(const _FPOINT& a, const _FPOINT& b, const _FRECT& box,
                            _FPOINT* nearest) {
    double cx = (box.minx + box.maxx) / 2;
    double cy = (box.miny + box.maxy) / 2;
    _FPOINT n = a;
    // Equal ends would make the divisor 0. Ends that differ in z alone also skip this block, and
    // the result is then a with its own z.
    if (!(a.x == b.x && a.y == b.y)) {
        double dx = b.x - a.x;
        double dy = b.y - a.y;
        double t = ((cy - a.y) * dy + (cx - a.x) * dx) / (dx * dx + dy * dy);
        // Clamping keeps the point on the segment when the foot of the perpendicular falls beyond
        // an end.
        if (t < 0) t = 0;
        if (t > 1) t = 1;
        n.x = a.x + t * dx;
        n.y = a.y + t * dy;
        n.z = a.z + t * (b.z - a.z);
    }
    if (nearest) *nearest = n;
    return _FPOINT(std::fabs(n.x - cx), std::fabs(n.y - cy), 0);
}

int ResetKindedValue(HxKindedValue& record) {
    if (record.kind < 1 || record.kind > 6) return 0;
    record.value[2] = 0;
    return 1;
}
