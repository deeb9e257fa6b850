/*
 * Decides how points, segments and polylines lie relative to polygon rings. The point tests walk
 * the edges of a closed ring and count ray crossings, or in one case add up the angles seen from
 * the point. The segment test solves for the intersection with each edge in turn, and the polyline
 * tests build on both: vertices first, then segments, then the cases those two cannot see. The
 * array and vector overloads mostly copy and close their ring and hand it to a raw pointer form,
 * so a caller of a raw form must supply the closing point itself. No state is kept between calls.
 */
#include "geo/polytest.h"

#include <cmath>
#include <utility>

namespace {

bool SameXY(const _FPOINT& a, const _FPOINT& b) { return a.x == b.x && a.y == b.y; }

bool NearPoint(const _FPOINT& p, const _FPOINT& q) {
    return NearlyEqual(p.x, q.x) && NearlyEqual(p.y, q.y);
}

// Converts each element to _FPOINT, so rings of either point type can share the same tests. The
// one extra reserved slot lets CloseRing append its point without a reallocation.
template <class Array>
std::vector<_FPOINT> CopyOf(const Array& ring) {
    std::vector<_FPOINT> v;
    v.reserve(static_cast<std::size_t>(ring.GetSize()) + 1);
    for (INT_PTR i = 0; i < ring.GetSize(); ++i) v.push_back(_FPOINT(ring[i]));
    return v;
}

void CloseRing(std::vector<_FPOINT>& v) {
    if (!v.empty() && !SameXY(v.back(), v.front())) v.push_back(v.front());
}

// Scanning from the end, a point equal to its predecessor is dropped.
void RemoveConsecutiveDuplicates(std::vector<_FPOINT>& v) {
    // Going backwards keeps the indices still to be visited valid after an erase. A, A, B, B, C
    // loses the second B, then the second A. Index 0 is never erased, and an empty vector or a
    // single point skips the loop.
    for (std::size_t i = v.size(); i-- > 1;) {
        if (SameXY(v[i], v[i - 1])) v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

int Count(const std::vector<_FPOINT>& v) { return static_cast<int>(v.size()); }

// The crossing test of an upward ray against an edge with x1 < x2. Returns
// 1 to count, 0 not to count, 2 when the point lies on the edge.
int UpwardCrossing(double px, double py, double x1, double y1, double x2, double y2,
                   bool tolerant) {
    // The range is half open, so a vertex shared by two edges running on in the same x direction
    // is counted once, not twice. It also guarantees x2 > x1 for the division below.
    if (!(x1 <= px && px < x2)) return 0;
    // A point above both ends cannot have the edge over it; one below both ends needs no
    // interpolation either. Only points between the two heights reach the computed y.
    if (!(py <= y1 || py <= y2)) return 0;
    if (py < y1 && py < y2) return 1;
    double y = (y2 - y1) * (px - x1) / (x2 - x1) + y1;
    if (tolerant ? NearlyEqual(y, py) : y == py) return 2;
    return y > py ? 1 : 0;
}

// Ray parameters against one edge: t along the edge, s along the ray.
void RayParams(double px, double py, double dx, double dy, double x1, double y1, double x2,
               double y2, double den, double& t, double& s) {
    // Solves p + s * (dx, dy) = (x1, y1) + t * (edge vector); den must not be 0. From (5, 5) in
    // direction (1, 0), the edge (10, 0)-(10, 10) has den 10, t = 0.5 and s = 5.
    t = ((py - y1) * dx - (px - x1) * dy) / den;
    s = ((x2 - x1) * (py - y1) - (y2 - y1) * (px - x1)) / den;
}

}  // namespace

// ---- point in polygon ------------------------------------------------------------

namespace {

// The crossing count of an upward ray over a closed ring of n points: 1
// inside, 0 on the boundary, -1 outside. `tolerant` compares coordinates
// within NearlyEqual (rings of doubles); otherwise exactly (integer rings).
int UpwardRayTest(const _FPOINT& p, const _FPOINT* ring, int n, bool tolerant) {
    const double px = p.x, py = p.y;
    const auto samePoint = tolerant ? NearPoint : SameXY;
    int count = 0;
    for (int i = 0; i + 1 < n; ++i) {
        // Vertices are checked before the ends are swapped and before any crossing is counted,
        // because the half-open range treats the two ends of an edge differently.
        if (samePoint(p, ring[i]) || samePoint(p, ring[i + 1])) return 0;
        double x1 = ring[i].x, y1 = ring[i].y, x2 = ring[i + 1].x, y2 = ring[i + 1].y;
        if (x1 > x2) {
            std::swap(x1, x2);
            std::swap(y1, y2);
        } else if (x1 == x2) {
            // Zero-length edges and vertical edges away from px cannot be crossed by an upward
            // ray, so they add nothing.
            if (y1 == y2 || !(tolerant ? NearlyEqual(px, x1) : px == x1)) continue;
            // On the line of a vertical edge: let an upward ray (a slightly
            // shifted one for the tolerant test) decide inside; otherwise the
            // edge's span or, tolerantly, a later vertex puts the point on the
            // boundary.
            const _FPOINT probe = tolerant ? _FPOINT(px + px * 1e-15, py) : p;
            // Once the point is on a vertical edge's line, this branch settles the result and
            // drops the count so far; the probe runs over the whole ring again. The tolerant shift
            // is proportional to px, so at x = 0 the probe equals p.
            if (PointInPolygonRay(probe, 0, 1, ring, n) & 1) return 1;
            if ((y1 <= py && py <= y2) || (y2 <= py && py <= y1)) return 0;
            if (tolerant) {
                // Vertices up to i + 1 were already compared by the loop, so only the later ones
                // remain.
                for (int k = i + 2; k < n; ++k) {
                    if (NearPoint(p, ring[k])) return 0;
                }
            }
            return -1;
        }
        int c = UpwardCrossing(px, py, x1, y1, x2, y2, tolerant);
        if (c == 2) return 0;
        count += c;
    }
    return count % 2 == 1 ? 1 : -1;
}

}  // namespace

// The ring must already repeat its first point, and n includes that point. With n below 2 there
// are no edges and the result is -1.
int PointInPolygon(const _FPOINT& p, const _FPOINT* ring, int n) { return UpwardRayTest(p, ring, n, true); }

int PointInPolygon(const _FPOINT& p, const FPointArray& ring) {
    std::vector<_FPOINT> v = CopyOf(ring);
    if (v.empty()) return -1;
    CloseRing(v);
    return PointInPolygon(p, v.data(), Count(v));
}

int PointInPolygon(const _FPOINT& p, const std::vector<_FPOINT>& ring) {
    if (ring.empty()) return -1;
    std::vector<_FPOINT> v = ring;
    CloseRing(v);
    return PointInPolygon(p, v.data(), Count(v));
}

int PointInPolygon(const _LPOINT& lp, const LPointArray& ring) {
    std::vector<_FPOINT> v = CopyOf(ring);
    if (v.empty()) return -1;
    CloseRing(v);
    return UpwardRayTest(_FPOINT(lp), v.data(), Count(v), false);
}

// Returns the parity of the edges hit in front of the point. From (5, 5) in direction (1, 1) in a
// square of side 10, the right edge gives t = 1, so the point moves to (5.1, 4.9) and t becomes
// 0.98, a hit. The top edge, tested from the moved point, gives t = -0.02 and is not counted
// again.
int PointInPolygonRay(const _FPOINT& p, double dx, double dy, const _FPOINT* ring, int n) {
    double px = p.x, py = p.y;
    int count = 0;
    for (int i = 0; i + 1 < n; ++i) {
        double x1 = ring[i].x, y1 = ring[i].y, x2 = ring[i + 1].x, y2 = ring[i + 1].y;
        double den = (y2 - y1) * dx - (x2 - x1) * dy;
        // The ray is parallel to the edge, or the edge has no length; dividing by den would be
        // meaningless.
        if (den == 0) continue;
        double t, s;
        RayParams(px, py, dx, dy, x1, y1, x2, y2, den, t, s);
        if (0 < t && t < 1 && s > 0) {
            ++count;
        } else if (s > 0 && (t == 0 || t == 1)) {
            // Through a vertex: step aside and keep the moved point from now on.
            px += 0.1 * dy;
            py -= 0.1 * dx;
            RayParams(px, py, dx, dy, x1, y1, x2, y2, den, t, s);
            if (0 < t && t < 1 && s > 0) ++count;
        }
    }
    return count % 2;
}

int PointInPolygonRay(const _FPOINT& p, double dx, double dy, const FPointArray& ring) {
    std::vector<_FPOINT> v = CopyOf(ring);
    if (v.empty()) return 0;
    CloseRing(v);
    return PointInPolygonRay(p, dx, dy, v.data(), Count(v));
}

int PointInPolygonRay(const _FPOINT& p, double dx, double dy, const std::vector<_FPOINT>& ring) {
    if (ring.empty()) return 0;
    std::vector<_FPOINT> v = ring;
    CloseRing(v);
    return PointInPolygonRay(p, dx, dy, v.data(), Count(v));
}

int PointInRing(const _FPOINT& p, const FPointArray& ring) {
    std::vector<_FPOINT> v = CopyOf(ring);
    if (v.empty()) return 0;
    // Removing duplicates before closing leaves no zero-length edge, so equal x values below
    // always mean a true vertical edge.
    RemoveConsecutiveDuplicates(v);
    CloseRing(v);
    const double px = p.x, py = p.y;
    int n = Count(v);
    int count = 0;
    for (int i = 0; i + 1 < n; ++i) {
        if (SameXY(p, v[i]) || SameXY(p, v[i + 1])) return 0;
        double x1 = v[i].x, y1 = v[i].y, x2 = v[i + 1].x, y2 = v[i + 1].y;
        if (x1 == x2) {
            // The vertical ray test answers for the whole ring, so the count gathered so far is
            // discarded.
            if (px == x1) return PointInPolygonRay(p, 0, 1, v.data(), n);
            continue;
        }
        if (x1 > x2) {
            std::swap(x1, x2);
            std::swap(y1, y2);
        }
        // Only a result of 1 is counted; a point exactly on a sloped edge yields 2 and adds
        // nothing.
        if (UpwardCrossing(px, py, x1, y1, x2, y2, false) == 1) ++count;
    }
    return count % 2;
}

int PointInPolygonWinding(const _FPOINT& p, const FPointArray& ring) {
    std::vector<_FPOINT> v = CopyOf(ring);
    if (v.empty()) return 0;
    RemoveConsecutiveDuplicates(v);
    CloseRing(v);
    double sum = 0;
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
        double ax = v[i].x - p.x, ay = v[i].y - p.y;
        double bx = v[i + 1].x - p.x, by = v[i + 1].y - p.y;
        // The signed angle from one vertex to the next as seen from p, taken from the cross and
        // dot products. Around an inside point of a simple ring these add up to plus or minus a
        // full turn; for an outside point they cancel.
        sum += std::atan2(ax * by - ay * bx, ax * bx + ay * by);
    }
    // The limit is 1e-10 below two pi, which leaves room for rounding in the sum. fabs makes the
    // ring's orientation irrelevant.
    return std::fabs(sum) < 6.283185307079586 ? 0 : 1;
}

// ---- segment against polyline ------------------------------------------------------

int SegmentCrossesPolyline(const _FPOINT& a, const _FPOINT& b, const _FPOINT* line, int m) {
    if (SameXY(a, b)) return 0;
    const _FRECT box(std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmax(a.x, b.x),
                     std::fmax(a.y, b.y));
    const double tol = 1e-13;
    int result = 0;
    for (int i = 0; i + 1 < m; ++i) {
        const _FPOINT& p = line[i];
        const _FPOINT& q = line[i + 1];
        if (SameXY(p, q)) continue;
        if (SegmentOutsideBox(p, q, box) != 0) continue;
        double dx = b.x - a.x, dy = b.y - a.y;
        double ex = q.x - p.x, ey = q.y - p.y;
        double den = dx * ey - dy * ex;
        // Dividing by den gives t, measured from a to b, and u, measured from q back to p. For (5,
        // -5)-(5, 5) against (0, 0)-(10, 0), den is -100 and both numerators are -50, so t = u =
        // 0.5: a crossing.
        double tnum = ey * (q.x - a.x) - ex * (q.y - a.y);
        double unum = dx * (q.y - a.y) - dy * (q.x - a.x);
        if (den == 0) {
            if (tnum != 0 || unum != 0) continue;  // parallel, apart
            double tp, tq;
            // On a common line, p and q are expressed as fractions of a-b. a and b differ, so when
            // dx is 0, dy is not.
            if (dx != 0) {
                tp = (p.x - a.x) / dx;
                tq = (q.x - a.x) / dx;
            } else {
                tp = (p.y - a.y) / dy;
                tq = (q.y - a.y) / dy;
            }
            double lo = std::fmin(tp, tq), hi = std::fmax(tp, tq);
            // Only an edge strictly within the segment, or one matching it end to end, counts
            // here. For (5, 0)-(15, 0) over (0, 0)-(10, 0) the fractions are -0.5 and 0.5, so
            // nothing is recorded, and a following edge that turns off at (10, 0) reports the
            // crossing instead.
            if (hi < 1 && lo > 0) return -1;
            if (WithinEps(hi, 1, tol) && WithinEps(lo, 0, tol)) result = 1;
            continue;
        }
        double t = tnum / den;
        double u = unum / den;
        if (0 <= t && t <= 1 && 0 <= u && u <= 1) {
            bool tEnd = WithinEps(t, 0, tol) || WithinEps(t, 1, tol);
            bool uEnd = WithinEps(u, 0, tol) || WithinEps(u, 1, tol);
            // Only an end meeting an end is a touch. An end of one resting inside the other counts
            // as a crossing.
            if (!tEnd || !uEnd) return -1;
            result = 1;
        }
    }
    return result;
}

int SegmentCrossesPolyline(const _FPOINT& a, const _FPOINT& b, const FPointArray& line) {
    std::vector<_FPOINT> v = CopyOf(line);
    if (v.empty()) return 0;
    CloseRing(v);
    return SegmentCrossesPolyline(a, b, v.data(), Count(v));
}

int SegmentCrossesPolyline(const _FPOINT& a, const _FPOINT& b, const LPointArray& ring) {
    FPointArray f;
    ConvertPointArray(ring, f);
    return SegmentCrossesPolyline(a, b, f);
}

// ---- polyline in polygon ------------------------------------------------------------

namespace {

_FPOINT Midpoint(const _FPOINT& a, const _FPOINT& b) {
    return _FPOINT((a.x + b.x) / 2, (a.y + b.y) / 2);
}

// With the flag set, only a vertex strictly outside or a true crossing fails; without it, a
// boundary vertex or a mere touch fails too.
bool VertexFails(int r, int boundaryFlag) { return boundaryFlag ? r < 0 : r <= 0; }
bool SegmentFails(int c, int boundaryFlag) { return boundaryFlag ? c == -1 : c != 0; }

}  // namespace

int PolylineInPolygon(const _FPOINT* line, int n, const _FPOINT* ring, int m, int anyMode,
                      int boundaryFlag) {
    if (anyMode != 0) {
        for (int i = 0; i < n; ++i) {
            if (PointInPolygon(line[i], ring, m) >= 0) return 1;
        }
        // A line can pass right through with every vertex outside, as (-5, 5)-(15, 5) does over a
        // square of side 10.
        for (int i = 0; i + 1 < n; ++i) {
            if (SegmentCrossesPolyline(line[i], line[i + 1], ring, m) != 0) return 1;
        }
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        if (VertexFails(PointInPolygon(line[i], ring, m), boundaryFlag)) return 0;
    }
    for (int i = 0; i + 1 < n; ++i) {
        if (SegmentFails(SegmentCrossesPolyline(line[i], line[i + 1], ring, m), boundaryFlag))
            return 0;
        // Two boundary vertices can be joined by a segment that runs outside yet only touches the
        // ring at its ends, as across the mouth of a U shape. Without the flag such vertices have
        // already failed.
        if (boundaryFlag && PointInPolygon(Midpoint(line[i], line[i + 1]), ring, m) < 0)
            return 0;
    }
    return 1;
}

int PolylineInPolygon(const FPointArray& line, const FPointArray& polygon,
                      const PartEndArray& ends, int anyMode, int boundaryFlag) {
    const INT_PTR n = line.GetSize();
    const int parts = static_cast<int>(ends.GetSize());
    std::vector<FPointArray> rings(static_cast<std::size_t>(parts));
    // A part that is refused comes back empty. An empty ring is crossed by nothing and contains
    // nothing, so it drops out of the tests below.
    for (int k = 0; k < parts; ++k) GetPolygonPart(polygon, ends, k, rings[static_cast<std::size_t>(k)]);

    if (anyMode != 0) {
        for (INT_PTR i = 0; i < n; ++i) {
            // The whole array is walked as one ring, links between parts included. With one hole
            // and both rings closed, the link to the hole and the closing edge back coincide, so
            // their crossings cancel in the parity. Segments are tested ring by ring, so a link
            // never counts as a crossing.
            if (PointInPolygon(line[i], polygon) >= 0) return 1;
        }
        for (INT_PTR i = 0; i + 1 < n; ++i) {
            for (const FPointArray& r : rings) {
                if (SegmentCrossesPolyline(line[i], line[i + 1], r) != 0) return 1;
            }
        }
        return 0;
    }
    for (INT_PTR i = 0; i < n; ++i) {
        if (VertexFails(PointInPolygon(line[i], polygon), boundaryFlag)) return 0;
    }
    for (INT_PTR i = 0; i + 1 < n; ++i) {
        for (const FPointArray& r : rings) {
            if (SegmentFails(SegmentCrossesPolyline(line[i], line[i + 1], r), boundaryFlag))
                return 0;
        }
    }
    // A hole inside the line's ring, or the line inside a hole, leaves part
    // of the line outside the polygon although no segment crosses.
    for (int k = 1; k < parts; ++k) {
        const FPointArray& hole = rings[static_cast<std::size_t>(k)];
        for (INT_PTR j = 0; j < hole.GetSize(); ++j) {
            // The line is closed into a ring here, so this also applies to a line that does not
            // end where it began. Corners on the line itself do not fail.
            if (PointInPolygon(hole[j], line) > 0) return 0;
        }
        for (INT_PTR i = 0; i < n; ++i) {
            if (PointInPolygon(line[i], hole) > 0) return 0;
        }
    }
    if (boundaryFlag) {
        for (INT_PTR i = 0; i + 1 < n; ++i) {
            if (PointInPolygon(Midpoint(line[i], line[i + 1]), polygon) < 0) return 0;
        }
    }
    return 1;
}

int PolylineInPolygon(const FPointArray& line, const FPointArray& ring, int anyMode,
                      int boundaryFlag) {
    PartEndArray ends;
    ends.Add(static_cast<int>(ring.GetSize()));
    return PolylineInPolygon(line, ring, ends, anyMode, boundaryFlag);
}

int GetPolygonPart(const FPointArray& polygon, const PartEndArray& ends, int index,
                   FPointArray& out) {
    // Clearing first means every refusal leaves out empty, so out must not be the polygon itself.
    // With ends 4 and 9, index 1 copies points 4 to 8.
    out.RemoveAll();
    if (index < 0 || index >= ends.GetSize()) return 0;
    int start = index > 0 ? ends[index - 1] : 0;
    int end = ends[index];
    // A list that points outside the point array is refused like an empty ring.
    if (start < 0 || end <= start || end > polygon.GetSize()) return 0;
    out.SetSize(end - start);
    for (int i = start; i < end; ++i) out[i - start] = polygon[i];
    return 1;
}
