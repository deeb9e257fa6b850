// Vector arithmetic on points, corners and growth of boxes, a bounds
// accumulator, and rectangles of any orientation.
#pragma once

#include <vector>

#include "geo/points.h"

// Component-wise on x, y and z.
_FPOINT operator+(const _FPOINT& a, const _FPOINT& b);
_FPOINT operator-(const _FPOINT& a, const _FPOINT& b);
_FPOINT operator*(const _FPOINT& p, float f);
_FPOINT operator*(float f, const _FPOINT& p);
// A divisor of 0 is taken as 1.
_FPOINT operator/(const _FPOINT& p, float f);

// Corners (minx, miny), (minx, maxy), (maxx, maxy), (maxx, miny); x and y
// written. The box form gives the four at minz, then the four at maxz.
void GetRectCorners(const _FRECT& r, _FPOINT out[4]);
void GetBoxCorners(const _FBOX& b, _FPOINT out[8]);

// Grow r to contain the point(s) or the other rectangle.
void ExtendRect(_FRECT& r, const _FPOINT& p);
void ExtendRect(const _FPOINT& p, _FRECT& r);
void ExtendRect(_FRECT& r, const _FPOINT* pts, int n);
void UnionRect(_FRECT& r, const _FRECT& other);
// (Both forms match two non-const rectangles; such a call must name the
// const one, e.g. with static_cast<const _FRECT&>.)
void UnionRect(const _FRECT& other, _FRECT& r);

// Bounds of the points, the first setting both ends; out untouched for none.
void GetPointsRect(const _FPOINT* pts, int n, _FRECT& out);
void GetPointsRect(const std::vector<_FPOINT>& pts, _FRECT& out);

// Bounds of points, rectangles and boxes added one at a time.
class HxBoundsAccumulator {
public:
    HxBoundsAccumulator() = default;

    void Reset();
    void AddPoint(const _FPOINT& p);
    void AddPoints(const _FPOINT* pts, int n);
    // x and y only; z is not touched.
    void AddRect(const _FRECT& r);
    void AddBox(const _FBOX& b);
    // Both return the number of items added.
    int GetRect(_FRECT& out) const;
    int GetBox(_FBOX& out) const;

    int count = 0;
    _FBOX box;
};

// A rectangle of any orientation: centre, size and angle in radians.
struct HxRotatedRect {
    double cx = 0;
    double cy = 0;
    double width = 0;
    double height = 0;
    double angle = 0;
};

// Corners in the order (-, -), (-, +), (+, +), (+, -) of the rectangle's own
// frame; x and y written.
void GetRotatedRectCorners(const HxRotatedRect& r, _FPOINT out[4]);
// Axis-parallel bounds.
void GetRotatedRectBounds(const HxRotatedRect& r, _FRECT& out);
// r grown to cover other; r keeps its angle.
void UnionRotatedRect(HxRotatedRect& r, const HxRotatedRect& other);
// The rectangle that best fits the quadrilateral q (corners in the order
// above).
void QuadToRotatedRect(const _FPOINT q[4], HxRotatedRect& out);
