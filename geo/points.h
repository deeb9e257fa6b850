// Points, boxes and segments of the geometry library, the tolerant
// comparisons used instead of ==, Cohen-Sutherland outcodes, and bounds,
// centroids and element conversions of point arrays.
//
// All records are plain values. The routines keep no state and allocate
// nothing except when they resize a destination array.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/afxcoll.h"
#include "platform/wintypes.h"

struct _FPOINT;

// Rounds half away from zero: a negative value has 0.5 subtracted, any other
// 0.5 added, then the fraction is cut off. A value outside the 32-bit range
// (or a NaN) gives INT32_MIN, the processor's "integer indefinite".
LONG RoundHalfAway(double v);

// Integer point; the third value travels along like the z of _FPOINT.
struct _LPOINT {
    LONG x = 0;
    LONG y = 0;
    LONG z = 0;

    _LPOINT() = default;
    // Each coordinate rounded half away from zero.
    _LPOINT(double x, double y, double z = 0);
    explicit _LPOINT(const _FPOINT& p);
};

// 2-D point with a third value: a weight in the transformation fits, a
// height in the 3-D code, 0 elsewhere.
struct _FPOINT {
    double x = 0;
    double y = 0;
    double z = 0;

    _FPOINT() = default;
    _FPOINT(double x, double y, double z = 0) : x(x), y(y), z(z) {}
    _FPOINT(const _LPOINT& p) : x(p.x), y(p.y), z(p.z) {}  // NOLINT: lossless

    // Exact comparison of x and y; z is ignored.
    bool operator==(const _FPOINT& o) const { return x == o.x && y == o.y; }
    bool operator!=(const _FPOINT& o) const { return !(*this == o); }

    // 0 -> x, 1 -> y, any other index -> z.
    double& operator[](int i) { return i == 0 ? x : i == 1 ? y : z; }
    double operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
};

// Plain 2-D points.
struct _FPOINT2 {
    double x = 0;
    double y = 0;
};

struct _LPOINT2 {
    LONG x = 0;
    LONG y = 0;
};

struct _I64POINT {
    LONGLONG x = 0;
    LONGLONG y = 0;
};

// Axis-parallel box; the same four doubles also serve as a segment
// {x1, y1, x2, y2}.
struct _FRECT {
    double minx = 0;
    double miny = 0;
    double maxx = 0;
    double maxy = 0;

    _FRECT() = default;
    _FRECT(double minx, double miny, double maxx, double maxy)
        : minx(minx), miny(miny), maxx(maxx), maxy(maxy) {}

    double Width() const { return maxx - minx; }
    double Height() const { return maxy - miny; }
};

// Integer box in the memory order of the Windows RECT (left, top, right,
// bottom); also an integer segment.
struct _LRECT {
    LONG minx = 0;
    LONG miny = 0;
    LONG maxx = 0;
    LONG maxy = 0;
};

struct _I64RECT {
    LONGLONG minx = 0;
    LONGLONG miny = 0;
    LONGLONG maxx = 0;
    LONGLONG maxy = 0;
};

// 3-D box; also a 3-D segment {x1, y1, x2, y2, z1, z2} with the ends
// (x1, y1, z1) and (x2, y2, z2).
struct _FBOX {
    double minx = 0;
    double miny = 0;
    double maxx = 0;
    double maxy = 0;
    double minz = 0;
    double maxz = 0;

    _FBOX() = default;
    _FBOX(double minx, double miny, double maxx, double maxy, double minz, double maxz)
        : minx(minx), miny(miny), maxx(maxx), maxy(maxy), minz(minz), maxz(maxz) {}
};

// A record that starts with a kind followed by three values.
struct HxKindedValue {
    int kind = 0;
    double value[3] = {0, 0, 0};
};

// The point arrays of the library (HxArray derives from CArray and is
// accepted wherever these are).
using FPointArray = CArray<_FPOINT, const _FPOINT&>;
using LPointArray = CArray<_LPOINT, const _LPOINT&>;
using FPoint2Array = CArray<_FPOINT2, const _FPOINT2&>;
using LPoint2Array = CArray<_LPOINT2, const _LPOINT2&>;

// ---- tolerant comparisons --------------------------------------------------

bool NearlyEqual(double a, double b);                       // |a-b| < 1e-10
bool NearlyEqualEps(double a, double b, double eps);        // |a-b| < eps
bool WithinEps(double a, double b, double eps);             // |a-b| <= eps
bool PointsNearlyEqual(const _FPOINT& p, const _FPOINT& q, double eps);  // x and y each <= eps

// ---- outcodes ----------------------------------------------------------------
// Bits: 1 left of minx, 2 right of maxx, 4 below miny, 8 above maxy, 16 below
// minz, 32 above maxz (3-D forms). Strict comparisons: the border is inside.

int ComputeOutCode(LONG x, LONG y, const _LRECT& r);
int ComputeOutCode(const _LPOINT2& p, const _LRECT& r);
int ComputeOutCode(const _LPOINT& p, const _LRECT& r);
int ComputeOutCode(LONGLONG x, LONGLONG y, const _I64RECT& r);
int ComputeOutCode(const _I64POINT& p, const _I64RECT& r);
int ComputeOutCode(double x, double y, const _FRECT& r);
int ComputeOutCode(const _LPOINT2& p, const _FRECT& r);
int ComputeOutCode(const _LPOINT& p, const _FRECT& r);
int ComputeOutCode(const _FPOINT& p, const _FRECT& r);
int ComputeOutCode(const _FPOINT2& p, const _FRECT& r);
int ComputeOutCode(const _FPOINT& p, const _FBOX& b);
int ComputeOutCode(const _LPOINT& p, const _FBOX& b);

// The AND of the two ends' outcodes: non-zero means the segment lies wholly
// beyond one side of the box (zero proves nothing). The margin forms grow
// the box by m on every side first.
int SegmentOutsideBox(const _LPOINT2& a, const _LPOINT2& b, const _LRECT& r);
int SegmentOutsideBox(const _LRECT& seg, const _LRECT& r);
int SegmentOutsideBox(const _I64RECT& seg, const _I64RECT& r);
int SegmentOutsideBox(const _FPOINT& a, const _FPOINT& b, const _FRECT& r);
int SegmentOutsideBox(const _FPOINT2& a, const _FPOINT2& b, const _FRECT& r);
int SegmentOutsideBox(const _FRECT& seg, const _FRECT& r);
int SegmentOutsideBox(const _FBOX& seg, const _FBOX& b);
int SegmentOutsideBox(const _FPOINT& a, const _FPOINT& b, const _FRECT& r, double m);
int SegmentOutsideBox(const _FPOINT2& a, const _FPOINT2& b, const _FRECT& r, double m);
int SegmentOutsideBox(const _FRECT& seg, const _FRECT& r, double m);
int SegmentOutsideBox(const _FBOX& seg, const _FBOX& b, double m);

// ---- point arrays ------------------------------------------------------------

// x/y bounds written in field order (all zero for an empty array); 1 only
// when the box has both a width and a height.
int GetPointBounds(const LPoint2Array& pts, _LRECT& out);
int GetPointBounds(const LPointArray& pts, _LRECT& out);
int GetPointBounds(const FPointArray& pts, _FRECT& out);

// Per-coordinate minimum and maximum; an empty array writes nothing.
void GetPointArrayBounds(const FPointArray& pts, _FPOINT& min, _FPOINT& max);
void GetPointArrayBounds(const LPointArray& pts, _LPOINT& min, _LPOINT& max);
void GetPointArrayBounds(const LPoint2Array& pts, _LPOINT2& min, _LPOINT2& max);
void GetPointArrayBounds(const FPoint2Array& pts, _FPOINT2& min, _FPOINT2& max);

// Adds every element to `centre` and divides by the count (pass a zeroed
// point); an empty array leaves it unchanged.
void GetPointArrayCentroid(const FPointArray& pts, _FPOINT& centre);
void GetPointArrayCentroid(const FPoint2Array& pts, _FPOINT2& centre);

// Destination resized to the source's size, then filled in index order.
void ConvertPointArray(const LPointArray& src, FPointArray& dst);
void ConvertPointArray(const FPointArray& src, LPointArray& dst);
void ConvertPointArray(const FPointArray& src, FPoint2Array& dst);
// z of the destination elements is kept (0 for elements the resize created).
void ConvertPointArray(const FPoint2Array& src, FPointArray& dst);
void ConvertPointArray(const FPointArray& src, std::vector<_FPOINT>& dst);

// Absolute x and y distances (z = 0) from the box's centre to the point of
// segment a-b nearest to it; `nearest`, when given, receives that point with
// its z interpolated between the ends.
_FPOINT OffsetFromBoxCentre(const _FPOINT& a, const _FPOINT& b, const _FRECT& box,
                            _FPOINT* nearest);

// Kinds 1 to 6 get their third value zeroed and return 1; others return 0.
int ResetKindedValue(HxKindedValue& record);
