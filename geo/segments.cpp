/*
 * Plane geometry on x and y, computed in double with no state kept between calls. The segment
 * routines first reject degenerate or separated input, then solve the two line equations through
 * Params. The signed area from PolygonArea doubles as a turn test: TriangleArea is negative for a
 * left turn, and the convexity test and the hull walk rely on that sign. The oriented rectangles
 * move the points into a frame aligned with the direction in Prepare, work with an upright box
 * there, and bring its corners back with PlaceBack.
 */
#include "geo/segments.h"

#include <algorithm>
#include <cmath>

#include "geo/angles.h"
#include "geo/polytest.h"

namespace {

bool SameXY(const _FPOINT& a, const _FPOINT& b) { return a.x == b.x && a.y == b.y; }

// Steps shared by the intersection and its parameters: degenerate segments
// and boxes that cannot meet.
bool CannotMeet(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c, const _FPOINT& d) {
    // A segment of no length would make den zero, and for ab Project would divide 0 by 0, so it
    // has to leave here.
    if (SameXY(a, b) || SameXY(c, d)) return true;
    double minx = std::fmin(a.x, b.x), maxx = std::fmax(a.x, b.x);
    double miny = std::fmin(a.y, b.y), maxy = std::fmax(a.y, b.y);
    // Strict comparisons let boxes that share an edge through, so touching segments still reach
    // the exact test.
    if (c.x < minx && d.x < minx) return true;
    if (c.x > maxx && d.x > maxx) return true;
    if (c.y < miny && d.y < miny) return true;
    if (c.y > maxy && d.y > maxy) return true;
    return false;
}

// Solves a + t(b - a) = d + u(c - d) with t = tnum / den and u = unum / den. den is the cross
// product of the two directions, 0 when they are parallel. For (0,0)-(10,10) and (0,10)-(10,0) the
// three values are -200, -100 and -100, so t = u = 0.5.
struct LineParams {
    double den, tnum, unum;
};

LineParams Params(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c, const _FPOINT& d) {
    LineParams p;
    p.den = (b.x - a.x) * (d.y - c.y) - (b.y - a.y) * (d.x - c.x);
    p.tnum = (d.y - c.y) * (d.x - a.x) - (d.x - c.x) * (d.y - a.y);
    p.unum = (b.x - a.x) * (d.y - a.y) - (b.y - a.y) * (d.x - a.x);
    return p;
}

// Position of q projected onto ab, by x unless ab is vertical.
double Project(const _FPOINT& a, const _FPOINT& b, const _FPOINT& q) {
    if (b.x != a.x) return (q.x - a.x) / (b.x - a.x);
    return (q.y - a.y) / (b.y - a.y);
}

_FPOINT At(const _FPOINT& a, const _FPOINT& b, double t) {
    return _FPOINT(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), 0);
}

void Put(_FPOINT* out, const _FPOINT& p) {
    if (out) *out = p;
}

}  // namespace

int SegmentIntersection(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c, const _FPOINT& d,
                        _FPOINT* out) {
    if (CannotMeet(a, b, c, d)) return 0;
    const _FPOINT mid((a.x + b.x) / 2, (a.y + b.y) / 2, 0);
    // When c is an end of ab, the segments count as meeting just when the other ends agree as
    // well, and the midpoint is the answer. A shared d alone takes the ordinary path below.
    if (SameXY(a, c)) {
        if (!SameXY(b, d)) return 0;
        Put(out, mid);
        return -1;
    }
    if (SameXY(b, c)) {
        if (!SameXY(a, d)) return 0;
        Put(out, mid);
        return -1;
    }
    LineParams p = Params(a, b, c, d);
    if (p.den == 0) {
        if (p.tnum != 0 || p.unum != 0) return 0;  // parallel, apart
        double tc = Project(a, b, c), td = Project(a, b, d);
        double lo = std::fmin(tc, td), hi = std::fmax(tc, td);
        if (lo == 1 || hi == 0) {
            Put(out, At(a, b, lo == 1 ? 1.0 : 0.0));
            return 1;
        }
        // What remains counts when cd lies within ab, and its end nearer a is returned:
        // (2,0)-(4,0) on (0,0)-(10,0) gives lo 0.2 and the point (2,0). Projections 0.5 and 1.5
        // give 0.
        if (hi > 1 || lo < 0) return 0;
        Put(out, At(a, b, lo));
        return -1;
    }
    double t = p.tnum / p.den;
    double u = p.unum / p.den;
    if (t < 0 || t > 1 || u < 0 || u > 1) return 0;
    Put(out, At(a, b, t));
    if (t == 0 || t == 1) return 1;
    return u == 0 || u == 1 ? 1 : -1;
}

int AddSegmentIntersection(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c,
                           const _FPOINT& d, FPointArray* list) {
    _FPOINT pt;
    int r = SegmentIntersection(a, b, c, d, &pt);
    if (r == -1 && list) list->Add(pt);
    return r;
}

int SegmentIntersectionParams(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c,
                              const _FPOINT& d, double* t, double* u) {
    if (CannotMeet(a, b, c, d)) return 0;
    // Neither shared ends nor the range 0 to 1 are checked, but the box test above still applies,
    // so segments lying apart give 0 even when their lines would cross.
    LineParams p = Params(a, b, c, d);
    double pt, pu;
    if (p.den == 0) {
        if (p.tnum != 0 || p.unum != 0) return 0;
        pt = Project(a, b, c);
        pu = Project(a, b, d);
    } else {
        pt = p.tnum / p.den;
        pu = p.unum / p.den;
    }
    if (t) *t = pt;
    if (u) *u = pu;
    return 1;
}

// t is the dot product of ab and ap over the squared length of ab, not clamped, so the foot may
// lie beyond the ends. For (0,0), (10,0) and p (3,4) it is 30 / 100 = 0.3, giving (3,0).
_FPOINT FootOfPerpendicular(const _FPOINT& a, const _FPOINT& b, const _FPOINT& p) {
    if (SameXY(a, b)) return b;
    double t = ((b.x - a.x) * (p.x - a.x) + (b.y - a.y) * (p.y - a.y)) /
               ((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
    return _FPOINT(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), b.z);
}

_LPOINT FootOfPerpendicular(const _LPOINT& a, const _LPOINT& b, const _LPOINT& p) {
    return _LPOINT(FootOfPerpendicular(_FPOINT(a), _FPOINT(b), _FPOINT(p)));
}

// When q lies on ab the move runs along the line, so p keeps its distance from it.
_FPOINT SlideAlongLine(const _FPOINT& a, const _FPOINT& b, const _FPOINT& p, const _FPOINT& q) {
    _FPOINT f = FootOfPerpendicular(a, b, p);
    return _FPOINT(p.x + (q.x - f.x), p.y + (q.y - f.y), 0);
}

void RotatePoints(_FPOINT* pts, int n, double angle) {
    double c = std::cos(angle), s = std::sin(angle);
    for (int i = 0; i < n; ++i) {
        // Both old coordinates go into both new ones, so they are read before x is overwritten.
        // The turn is about the origin; for another centre the caller shifts first.
        double x = pts[i].x, y = pts[i].y;
        pts[i].x = c * x - s * y;
        pts[i].y = s * x + c * y;
    }
}

// ---- areas ------------------------------------------------------------------------

double PolygonArea(const _FPOINT* pts, int n) {
    if (n < 3) return 0;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const _FPOINT& p = pts[i];
        const _FPOINT& q = pts[(i + 1) % n];
        sum += q.x * p.y - p.x * q.y;
    }
    return sum / 2;
}

double PolygonArea(const FPointArray& pts) {
    return PolygonArea(pts.GetData(), static_cast<int>(pts.GetSize()));
}

double PolygonArea(const std::vector<_FPOINT>& pts) {
    return PolygonArea(pts.data(), static_cast<int>(pts.size()));
}

double TriangleArea(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c) {
    const _FPOINT t[3] = {a, b, c};
    return PolygonArea(t, 3);
}

// cross has the opposite sign to the term in PolygonArea. The centre is the same for both
// orientations, because the sign cancels in the division: a counter-clockwise unit square at the
// origin has cx 3 and a2 2, so 3 / (3 * 2) = 0.5. With n = 0 the loop does not run and the
// zero-area branch answers.
int PolygonCentroid(const _FPOINT* pts, int n, _FPOINT* out) {
    double a2 = 0, cx = 0, cy = 0;
    for (int i = 0; i < n; ++i) {
        const _FPOINT& pj = pts[i == 0 ? n - 1 : i - 1];
        const _FPOINT& pi = pts[i];
        double cross = pj.x * pi.y - pi.x * pj.y;
        a2 += cross;
        cx += (pj.x + pi.x) * cross;
        cy += (pj.y + pi.y) * cross;
    }
    if (a2 == 0) {
        Put(out, _FPOINT(0, 0, 0));
        return 0;
    }
    Put(out, _FPOINT(cx / (3 * a2), cy / (3 * a2), a2 / 2));
    return 1;
}

int PolygonCentroid(const std::vector<_FPOINT>& pts, _FPOINT* out) {
    return PolygonCentroid(pts.data(), static_cast<int>(pts.size()), out);
}

// Convex means that no two corners turn opposite ways; corners of area 0 decide nothing. The walk
// does not test the corner at s itself: being leftmost, it lies on the hull and cannot be the dent
// of a simple ring.
int IsConvexPolygon(const _FPOINT* p, int n) {
    if (n > 1 && PointsNearlyEqual(p[0], p[n - 1], 1e-30)) --n;
    if (n <= 3) return 1;
    int s = 0;
    for (int i = 1; i < n; ++i) {
        if (p[i].x < p[s].x) s = i;
    }
    double first = 0;
    for (int k = 2; k <= n; ++k) {
        double area = TriangleArea(p[(s + k - 2) % n], p[(s + k - 1) % n], p[(s + k) % n]);
        if (area == 0) continue;
        if (first == 0) {
            first = area;
        } else if ((first > 0) != (area > 0)) {
            return 0;
        }
    }
    return 1;
}

int IsConvexPolygon(const FPointArray& pts) {
    return IsConvexPolygon(pts.GetData(), static_cast<int>(pts.GetSize()));
}

// ---- hull --------------------------------------------------------------------------

namespace {

// Points that all lie on one line: the hull is the segment between the two
// extremes (ordered by x, then y), or the single point when all coincide.
bool CollinearHull(const std::vector<_FPOINT>& p, FPointArray& out) {
    std::size_t lo = 0, hi = 0;
    auto less = [](const _FPOINT& a, const _FPOINT& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    };
    for (std::size_t i = 1; i < p.size(); ++i) {
        if (less(p[i], p[lo])) lo = i;
        if (less(p[hi], p[i])) hi = i;
    }
    for (const _FPOINT& q : p) {
        if (TriangleArea(p[lo], p[hi], q) != 0) return false;
    }
    out.RemoveAll();
    out.Add(p[lo]);
    if (!SameXY(p[lo], p[hi])) out.Add(p[hi]);
    return true;
}

}  // namespace

// Walks the ring from the leftmost point with a stack of indices and keeps left turns, so a ring
// passed without sorting has to run counter-clockwise. From four points on, the walk reads a copy,
// so emptying out does not disturb it.
int ConvexHull(const FPointArray& in, FPointArray& out, int sortFirst) {
    const int n = static_cast<int>(in.GetSize());
    if (n < 4) {
        out.Copy(in);
        return n;
    }
    std::vector<_FPOINT> p(in.GetData(), in.GetData() + n);
    // The walk below turns a line of points into a single point; such a set
    // has the segment between its ends as its hull.
    if (CollinearHull(p, out)) return static_cast<int>(out.GetSize());

    if (sortFirst) {
        double mx = 0, my = 0;
        for (const _FPOINT& q : p) {
            mx += q.x;
            my += q.y;
        }
        mx /= n;
        my /= n;
        std::stable_sort(p.begin(), p.end(), [mx, my](const _FPOINT& a, const _FPOINT& b) {
            return NormalizeRadian(a.x - mx, a.y - my) < NormalizeRadian(b.x - mx, b.y - my);
        });
    }
    int s = 0;
    for (int i = 1; i < n; ++i) {
        if (p[static_cast<std::size_t>(i)].x < p[static_cast<std::size_t>(s)].x) s = i;
    }
    auto P = [&p](int i) -> const _FPOINT& { return p[static_cast<std::size_t>(i)]; };
    std::vector<int> st{s, (s + 1) % n};
    // k reaches n, which brings in s once more: the last corner is then tested against the start,
    // and the repeated start is removed afterwards.
    for (int k = 2; k <= n; ++k) {
        int i = (s + k) % n;
        std::size_t z = st.size();
        // Without a left turn the top is no corner and i replaces it; >= also drops points on a
        // side. Over (10,10), (5,3), (0,10) the turn is right, so (5,3) goes.
        if (TriangleArea(P(st[z - 2]), P(st[z - 1]), P(i)) >= 0) {
            st[z - 1] = i;
            // The replacement can spoil the corner before it, so the entry below the top is
            // dropped until the last three turn left.
            while (st.size() > 2) {
                z = st.size();
                if (TriangleArea(P(st[z - 3]), P(st[z - 2]), P(st[z - 1])) < 0) break;
                st.erase(st.end() - 2);
            }
        } else {
            st.push_back(i);
        }
    }
    if (st.size() > 1 && SameXY(P(st.front()), P(st.back()))) st.pop_back();
    out.RemoveAll();
    for (int i : st) out.Add(P(i));
    return static_cast<int>(out.GetSize());
}

// ---- oriented rectangles ------------------------------------------------------------

namespace {

struct RotatedSet {
    double angle = 0, cx = 0, cy = 0;
    FPointArray pts;  // centred on the mean and turned by -angle
    _FPOINT min, max;
};

// r must be fresh, since cx and cy add onto their initial 0. The shift to the mean comes before
// the turn, which is about the origin.
int Prepare(const FPointArray& in, double dx, double dy, RotatedSet& r) {
    const INT_PTR n = in.GetSize();
    if (n == 0) return 0;
    // dx is tested first, so (0,0) counts as vertical and nothing is divided by 0. Opposite
    // directions such as (1,1) and (-1,-1) share one angle.
    r.angle = dx == 0 ? 1.5707963267948966 : dy == 0 ? 0 : std::atan(dy / dx);
    for (INT_PTR i = 0; i < n; ++i) {
        r.cx += in[i].x;
        r.cy += in[i].y;
    }
    r.cx /= static_cast<double>(n);
    r.cy /= static_cast<double>(n);
    r.pts.Copy(in);
    for (INT_PTR i = 0; i < n; ++i) {
        r.pts[i].x -= r.cx;
        r.pts[i].y -= r.cy;
    }
    RotatePoints(r.pts.GetData(), static_cast<int>(n), -r.angle);
    GetPointArrayBounds(r.pts, r.min, r.max);
    // The turn leaves a few units in the last place of noise across points
    // that lie on one line along the direction (even a quarter turn, whose
    // cosine is not exactly 0); a span that small beside the other spans
    // no area.
    const double w = r.max.x - r.min.x, h = r.max.y - r.min.y;
    const double noise = 1e-12 * std::fmax(w, h);
    return w > noise && h > noise ? 1 : 0;
}

void BoxCorners(const _FRECT& b, _FPOINT c[4]) {
    c[0] = _FPOINT(b.minx, b.miny);
    c[1] = _FPOINT(b.minx, b.maxy);
    c[2] = _FPOINT(b.maxx, b.maxy);
    c[3] = _FPOINT(b.maxx, b.miny);
}

// Undoes Prepare in reverse order: turn first, then shift.
void PlaceBack(const RotatedSet& r, _FPOINT c[4]) {
    RotatePoints(c, 4, r.angle);
    for (int i = 0; i < 4; ++i) {
        c[i].x += r.cx;
        c[i].y += r.cy;
    }
}

template <class Fn>
int IntegerForm(const LPointArray& pts, double dx, double dy, _LPOINT corners[4], Fn fn) {
    FPointArray f;
    ConvertPointArray(pts, f);
    _FPOINT c[4];
    if (!fn(f, dx, dy, c)) return 0;
    for (int i = 0; i < 4; ++i) corners[i] = _LPOINT(c[i]);
    return 1;
}

}  // namespace

int OrientedBoundingRect(const FPointArray& pts, double dx, double dy, _FPOINT corners[4]) {
    RotatedSet r;
    if (!Prepare(pts, dx, dy, r)) return 0;
    _FPOINT c[4];
    BoxCorners(_FRECT(r.min.x, r.min.y, r.max.x, r.max.y), c);
    PlaceBack(r, c);
    for (int i = 0; i < 4; ++i) corners[i] = c[i];
    return 1;
}

// Unlike the bounding rectangle, this needs pts in ring order, because PointInRing takes them as
// an outline.
int OrientedInscribedRect(const FPointArray& pts, double dx, double dy, _FPOINT corners[4]) {
    RotatedSet r;
    if (!Prepare(pts, dx, dy, r)) return 0;
    const _FRECT bounds(r.min.x, r.min.y, r.max.x, r.max.y);
    _FPOINT c[4];
    // Each try scales the original bounds, by 1.0 down to 0.1, so no error builds up from step to
    // step. The test stays in the turned frame, where box and points share axes.
    for (int k = 10; k >= 1; --k) {
        _FRECT box = bounds;
        ScaleRect(box, k / 10.0);
        BoxCorners(box, c);
        bool inside = true;
        for (int i = 0; i < 4 && inside; ++i) inside = PointInRing(c[i], r.pts) == 1;
        if (inside) break;  // when none fits, the last (0.1) box stays
    }
    PlaceBack(r, c);
    for (int i = 0; i < 4; ++i) corners[i] = c[i];
    return 1;
}

// The lambda picks the overload; a template parameter cannot be deduced from an overloaded name.
int OrientedBoundingRect(const LPointArray& pts, double dx, double dy, _LPOINT corners[4]) {
    return IntegerForm(pts, dx, dy, corners,
                       [](const FPointArray& f, double x, double y, _FPOINT c[4]) {
                           return OrientedBoundingRect(f, x, y, c);
                       });
}

int OrientedInscribedRect(const LPointArray& pts, double dx, double dy, _LPOINT corners[4]) {
    return IntegerForm(pts, dx, dy, corners,
                       [](const FPointArray& f, double x, double y, _FPOINT c[4]) {
                           return OrientedInscribedRect(f, x, y, c);
                       });
}

// Size and centre are read before r changes. An extent of 0 to 10 with f 0.5 has w 5 and centre 5,
// giving 2.5 to 7.5. f = 0 collapses r to its centre, and a negative f swaps min and max.
void ScaleRect(_FRECT& r, double f) {
    double w = (r.maxx - r.minx) * f;
    double h = (r.maxy - r.miny) * f;
    double cx = (r.minx + r.maxx) / 2;
    double cy = (r.miny + r.maxy) / 2;
    r.minx = cx - w / 2;
    r.maxx = r.minx + w;
    r.miny = cy - h / 2;
    r.maxy = r.miny + h;
}
