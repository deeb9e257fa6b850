/*
 * Does arithmetic on points and derives bounds from them, for plain rectangles, for items fed one
 * by one to an accumulator, and for rotated rectangles. The overloads forward to one worker, a
 * point is accumulated as a box without extent, and the bounds of a turned rectangle are those of
 * its four corners. The quadrilateral fit depends on the corner order to tell width sides from
 * height sides.
 */
#include "geo/pointmath.h"

#include <cmath>

_FPOINT operator+(const _FPOINT& a, const _FPOINT& b) {
    return _FPOINT(a.x + b.x, a.y + b.y, a.z + b.z);
}

_FPOINT operator-(const _FPOINT& a, const _FPOINT& b) {
    return _FPOINT(a.x - b.x, a.y - b.y, a.z - b.z);
}

_FPOINT operator*(const _FPOINT& p, float f) { return _FPOINT(p.x * f, p.y * f, p.z * f); }

_FPOINT operator*(float f, const _FPOINT& p) { return p * f; }

_FPOINT operator/(const _FPOINT& p, float f) {
    if (f == 0) f = 1;
    return _FPOINT(p.x / f, p.y / f, p.z / f);
}

void GetRectCorners(const _FRECT& r, _FPOINT out[4]) {
    out[0].x = r.minx;
    out[0].y = r.miny;
    out[1].x = r.minx;
    out[1].y = r.maxy;
    out[2].x = r.maxx;
    out[2].y = r.maxy;
    out[3].x = r.maxx;
    out[3].y = r.miny;
}

void GetBoxCorners(const _FBOX& b, _FPOINT out[8]) {
    const _FRECT r(b.minx, b.miny, b.maxx, b.maxy);
    GetRectCorners(r, out);
    GetRectCorners(r, out + 4);
    // Entries i and i + 4 share x and y, one at the bottom and one at the top.
    for (int i = 0; i < 4; ++i) {
        out[i].z = b.minz;
        out[i + 4].z = b.maxz;
    }
}

void ExtendRect(_FRECT& r, const _FPOINT& p) {
    // Separate tests rather than else branches let one point move both ends of an inverted r; a
    // NaN compares false and changes nothing.
    if (p.x < r.minx) r.minx = p.x;
    if (p.x > r.maxx) r.maxx = p.x;
    if (p.y < r.miny) r.miny = p.y;
    if (p.y > r.maxy) r.maxy = p.y;
}

void ExtendRect(const _FPOINT& p, _FRECT& r) { ExtendRect(r, p); }

void ExtendRect(_FRECT& r, const _FPOINT* pts, int n) {
    for (int i = 0; i < n; ++i) ExtendRect(r, pts[i]);
}

void UnionRect(_FRECT& r, const _FRECT& o) {
    if (o.minx < r.minx) r.minx = o.minx;
    if (o.miny < r.miny) r.miny = o.miny;
    if (o.maxx > r.maxx) r.maxx = o.maxx;
    if (o.maxy > r.maxy) r.maxy = o.maxy;
}

// Here other is const, so only the form with the target first fits and the call does not come back
// to this one.
void UnionRect(const _FRECT& other, _FRECT& r) { UnionRect(r, other); }

void GetPointsRect(const _FPOINT* pts, int n, _FRECT& out) {
    if (n <= 0) return;
    // Seeding from the first point keeps the old contents of out from counting: (5, 5) alone gives
    // a rectangle of no size at (5, 5).
    out = _FRECT(pts[0].x, pts[0].y, pts[0].x, pts[0].y);
    ExtendRect(out, pts + 1, n - 1);
}

void GetPointsRect(const std::vector<_FPOINT>& pts, _FRECT& out) {
    GetPointsRect(pts.data(), static_cast<int>(pts.size()), out);
}

// ---- accumulator -------------------------------------------------------------------

namespace {

void Widen(double lo, double hi, double& min, double& max) {
    if (lo < min) min = lo;
    if (hi > max) max = hi;
}

}  // namespace

void HxBoundsAccumulator::Reset() {
    count = 0;
    box = _FBOX();
}

void HxBoundsAccumulator::AddPoint(const _FPOINT& p) {
    AddBox(_FBOX(p.x, p.y, p.x, p.y, p.z, p.z));
}

void HxBoundsAccumulator::AddPoints(const _FPOINT* pts, int n) {
    for (int i = 0; i < n; ++i) AddPoint(pts[i]);
}

void HxBoundsAccumulator::AddRect(const _FRECT& r) {
    // The first item replaces x and y instead of being merged, because merging would keep the
    // values the empty box started with. The test reads the count before this item is added.
    if (count++ == 0) {
        box.minx = r.minx;
        box.miny = r.miny;
        box.maxx = r.maxx;
        box.maxy = r.maxy;
        return;
    }
    Widen(r.minx, r.maxx, box.minx, box.maxx);
    Widen(r.miny, r.maxy, box.miny, box.maxy);
}

void HxBoundsAccumulator::AddBox(const _FBOX& b) {
    if (count++ == 0) {
        box = b;
        return;
    }
    Widen(b.minx, b.maxx, box.minx, box.maxx);
    Widen(b.miny, b.maxy, box.miny, box.maxy);
    Widen(b.minz, b.maxz, box.minz, box.maxz);
}

// A return of 0 tells the caller that out holds only the starting box.
int HxBoundsAccumulator::GetRect(_FRECT& out) const {
    out = _FRECT(box.minx, box.miny, box.maxx, box.maxy);
    return count;
}

int HxBoundsAccumulator::GetBox(_FBOX& out) const {
    out = box;
    return count;
}

// ---- rotated rectangles ----------------------------------------------------------------

void GetRotatedRectCorners(const HxRotatedRect& r, _FPOINT out[4]) {
    const double c = std::cos(r.angle), s = std::sin(r.angle);
    const double w = r.width / 2, h = r.height / 2;
    const double d[4][2] = {{-w, -h}, {-w, h}, {w, h}, {w, -h}};
    for (int i = 0; i < 4; ++i) {
        out[i].x = r.cx + c * d[i][0] + s * d[i][1];
        out[i].y = r.cy - s * d[i][0] + c * d[i][1];
    }
}

void GetRotatedRectBounds(const HxRotatedRect& r, _FRECT& out) {
    // Without a turn the edges follow directly from centre and size, with no rounding from sine
    // and cosine.
    if (r.angle == 0) {
        out = _FRECT(r.cx - r.width / 2, r.cy - r.height / 2, r.cx + r.width / 2,
                     r.cy + r.height / 2);
        return;
    }
    _FPOINT c[4];
    GetRotatedRectCorners(r, c);
    GetPointsRect(c, 4, out);
}

void UnionRotatedRect(HxRotatedRect& r, const HxRotatedRect& o) {
    if (r.angle == o.angle) {
        double lo = std::fmin(r.cx - r.width / 2, o.cx - o.width / 2);
        double hi = std::fmax(r.cx + r.width / 2, o.cx + o.width / 2);
        // Both ends are read before the centre changes, and the width uses the new centre: ends -1
        // and 5 give centre 2 and width 6.
        r.cx = (lo + hi) / 2;
        r.width = (hi - r.cx) * 2;
        lo = std::fmin(r.cy - r.height / 2, o.cy - o.height / 2);
        hi = std::fmax(r.cy + r.height / 2, o.cy + o.height / 2);
        r.cy = (lo + hi) / 2;
        r.height = (hi - r.cy) * 2;
        return;
    }
    _FRECT a, b;
    GetRotatedRectBounds(r, a);
    GetRotatedRectBounds(o, b);
    UnionRect(a, static_cast<const _FRECT&>(b));
    r.cx = (a.minx + a.maxx) / 2;
    r.cy = (a.miny + a.maxy) / 2;
    r.width = a.maxx - a.minx;
    r.height = a.maxy - a.miny;
}

namespace {

double Length(const _FPOINT& a, const _FPOINT& b) {
    double dx = b.x - a.x, dy = b.y - a.y;
    return std::sqrt(dx * dx + dy * dy);
}

double Direction(const _FPOINT& from, const _FPOINT& to) {
    return std::atan2(to.y - from.y, to.x - from.x);
}

// One added turn brings a negative angle into the range 0 to 2 pi. The near-zero test comes first
// so that -1e-12 becomes 0 and not almost a full turn.
double FoldAngle(double a) {
    if (std::fabs(a) < 1e-10) return 0;
    if (a < 0) a += 6.283185307179586;
    return a;
}

}  // namespace

void QuadToRotatedRect(const _FPOINT q[4], HxRotatedRect& out) {
    out.cx = (q[0].x + q[1].x + q[2].x + q[3].x) / 4;
    out.cy = (q[0].y + q[1].y + q[2].y + q[3].y) / 4;
    out.width = (Length(q[0], q[3]) + Length(q[1], q[2])) / 2;
    out.height = (Length(q[0], q[1]) + Length(q[3], q[2])) / 2;
    // Two estimates of one angle follow: the mean direction of the width sides, and that of the
    // height sides less a quarter turn.
    double a1 = FoldAngle((Direction(q[0], q[3]) + Direction(q[1], q[2])) / 2);
    double a2 = FoldAngle((Direction(q[0], q[1]) + Direction(q[3], q[2])) / 2 - 1.5707963267948966);
    // Angles on either side of zero fold far apart: the mean of 0.01 and 6.27 is 3.14, facing the
    // opposite way, so the smaller is taken.
    if (std::fabs(a1 - a2) < 1.5707963267948966)
        out.angle = (a1 + a2) / 2;
    else
        out.angle = std::fabs(a1) < std::fabs(a2) ? a1 : a2;
}
