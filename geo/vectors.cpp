/*
 * Computes lengths, directions and products of vectors, meets rays and segments with triangles,
 * and searches a polygon for the interior point farthest from its boundary. The triangle routines
 * build on the vector functions: one solves a 3x3 system by determinants, the other compares
 * signed plane distances. The pole search lays a grid of squares over the outer ring and keeps
 * splitting the most promising one from a priority queue. FindPoleOfParts guards the input and
 * repeats Search with finer precision; Search must fill scaled before Measure reads it.
 */
#include "geo/vectors.h"

#include <cmath>
#include <queue>

#include "geo/polytest.h"
#include "geo/segments.h"

double UnitVector(const _LPOINT& a, const _LPOINT& b, double* ux, double* uy) {
    // The explicit conversions select the _FPOINT overload; passing a and b as they are would call
    // this function again.
    return UnitVector(_FPOINT(a), _FPOINT(b), ux, uy);
}

double UnitVector(const _FPOINT& a, const _FPOINT& b, double* ux, double* uy) {
    double dx = a.x - b.x;
    double dy = a.y - b.y;
    double length = std::sqrt(dx * dx + dy * dy);
    // Only an exact zero is caught, to avoid 0/0; a tiny but nonzero length is still divided by.
    if (length == 0) {
        *ux = 0;
        *uy = 0;
    } else {
        *ux = dx / length;
        *uy = dy / length;
    }
    return length;
}

double UnitVector3(const _FPOINT& a, const _FPOINT& b, double* ux, double* uy, double* uz) {
    double dx = a.x - b.x;
    double dy = a.y - b.y;
    double dz = a.z - b.z;
    double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (length == 0) {
        *ux = *uy = *uz = 0;
    } else {
        *ux = dx / length;
        *uy = dy / length;
        *uz = dz / length;
    }
    return length;
}

// A result of 0 means either a right angle or a vector without length, so the caller cannot tell
// the two apart from it. Rounding can leave the result slightly beyond 1 or -1, which matters
// before acos.
double CosAngle(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c, const _FPOINT& d) {
    double ux1, uy1, ux2, uy2;
    if (UnitVector(a, b, &ux1, &uy1) == 0) return 0;
    if (UnitVector(c, d, &ux2, &uy2) == 0) return 0;
    return ux1 * ux2 + uy1 * uy2;
}

double Dot3(const _FPOINT& a, const _FPOINT& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

void Cross3(const _FPOINT& a, const _FPOINT& b, _FPOINT& out) {
    // All three components are computed before out is written, so out may be the same object as a
    // or b.
    _FPOINT r(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    out = r;
}

double Det3(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c) {
    return a.x * b.y * c.z + a.y * b.z * c.x + a.z * b.x * c.y - a.x * b.z * c.y - a.y * b.x * c.z -
           a.z * b.y * c.x;
}

double PlaneDistance(const _FPOINT& n, _FPOINT q, const _FPOINT& p) {
    return n.x * (p.x - q.x) + n.y * (p.y - q.y) + n.z * (p.z - q.z);
}

namespace {

_FPOINT Sub(const _FPOINT& a, const _FPOINT& b) { return _FPOINT(a.x - b.x, a.y - b.y, a.z - b.z); }

// Each component is tested alone, so the zone this accepts is a box reaching tol to each side, not
// a ball.
bool AllBelow(const _FPOINT& v, double tol) {
    return std::fabs(v.x) < tol && std::fabs(v.y) < tol && std::fabs(v.z) < tol;
}

}  // namespace

int RayTriangleIntersect(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c, const _FPOINT& p,
                         const _FPOINT& q, _FPOINT& out) {
    _FPOINT d;
    UnitVector3(q, p, &d.x, &d.y, &d.z);
    _FPOINT e1 = Sub(b, a), e2 = Sub(c, a), s = Sub(p, a);
    _FPOINT nd(-d.x, -d.y, -d.z);
    // Cramer's rule for p - a = alpha * (c - a) + beta * (b - a) - t * d, where d is the unit
    // direction. This determinant equals d . ((b - a) x (c - a)), hence its sign tells which side
    // the ray comes from.
    double det = Det3(e2, e1, nd);
    // Written as a negation so that NaN is refused as well; p equal to q gives d = 0 and det = 0
    // and ends here too.
    if (!(det > 0)) return 0;
    double alpha = Det3(s, e1, nd) / det;
    if (alpha < 0 || alpha > 1) return 0;
    double beta = Det3(e2, s, nd) / det;
    if (beta < 0 || alpha + beta > 1) return 0;
    // As d has length 1, t is the distance from p. It has no upper limit: q gives only the
    // direction, and the hit may lie beyond it.
    double t = Det3(e2, e1, s) / det;
    if (t < 0) return 0;
    out = _FPOINT(p.x + t * d.x, p.y + t * d.y, p.z + t * d.z);
    return 1;
}

int SegmentTriangleIntersect(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c,
                             const _FPOINT& p, const _FPOINT& q, _FPOINT& out, double tol) {
    _FPOINT g((a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3);
    _FPOINT cross;
    Cross3(Sub(b, a), Sub(c, b), cross);
    _FPOINT n;
    UnitVector3(cross, _FPOINT(0, 0, 0), &n.x, &n.y, &n.z);
    double dp = PlaneDistance(n, g, p);
    double dq = PlaneDistance(n, g, q);
    // The ends are tried before the signs are compared, so an end that stops just short of the
    // plane still counts. When both ends are within tol, p is taken.
    if (std::fabs(dp) <= tol) {
        out = p;
    } else if (std::fabs(dq) <= tol) {
        out = q;
    } else {
        if (dp * dq > 0) return 0;
        // Share of the way from p to q: with dp = -1 and dq = 3, t = 1 / 4, a quarter of the
        // segment.
        double t = std::fabs(dp) / (std::fabs(dp) + std::fabs(dq));
        out = _FPOINT(p.x + t * (q.x - p.x), p.y + t * (q.y - p.y), p.z + t * (q.z - p.z));
    }
    _FPOINT va = Sub(a, out), vb = Sub(b, out), vc = Sub(c, out);
    if (AllBelow(va, tol) || AllBelow(vb, tol) || AllBelow(vc, tol)) return 2;
    _FPOINT c1, c2, c3;
    Cross3(va, vb, c1);
    Cross3(vb, vc, c2);
    Cross3(vc, va, c3);
    return Dot3(c1, c2) >= 0 && Dot3(c2, c3) >= 0 ? 1 : -1;
}

// ---- pole of inaccessibility -------------------------------------------------------

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr int kRadiusTries = 12;

struct ByPotential {
    // A less-than order makes std::priority_queue hand out the cell with the largest potential
    // first.
    bool operator()(const HxPoleCell& l, const HxPoleCell& r) const { return l.potential < r.potential; }
};

}  // namespace

// Fills dist and potential from the cell's centre and half, which must be set before. Returns
// false, leaving both as they were, when no edge lies within the largest radius tried.
bool HxPoleFinder::Measure(HxPoleCell& cell) const {
    const _FRECT centre(cell.centre.x, cell.centre.y, cell.centre.x, cell.centre.y);
    double radius = cell.half;
    // The radius runs from half to 2048 * half in 12 tries. It decides only whether an edge is
    // accepted, so a larger one finds the same nearest distance.
    for (int attempt = 0; attempt < kRadiusTries; ++attempt, radius *= 2) {
        double best = 1e30;
        int bestRing = -1;
        for (std::size_t r = 0; r < scaled.size(); ++r) {
            const std::vector<_FPOINT>& ring = scaled[r];
            const std::size_t n = ring.size();
            for (std::size_t i = 0; i < n; ++i) {
                _FPOINT off = OffsetFromBoxCentre(ring[i], ring[(i + 1) % n], centre, nullptr);
                double d = std::sqrt(off.x * off.x + off.y * off.y);
                if (d <= radius && d < best) {
                    best = d;
                    bestRing = static_cast<int>(r);
                }
            }
        }
        if (bestRing < 0) continue;
        // The sign comes from the nearest ring alone: outside the outer ring or inside a hole is
        // negative, and a point on the ring gets exactly 0.
        int where = PointInPolygon(cell.centre, scaled[bestRing]);
        if (where == 0) {
            best = 0;
        } else if ((bestRing == 0 && where < 0) || (bestRing > 0 && where > 0)) {
            best = -best;
        }
        cell.dist = best;
        // The farthest point of the square is a corner, half * sqrt(2) from the centre, and the
        // distance to the boundary can grow by no more than that on the way.
        cell.potential = best + cell.half * kSqrt2;
        return true;
    }
    return false;
}

int HxPoleFinder::Search(const HxRingList& rings, _FPOINT& pole, double* dist,
                         std::vector<HxPoleCell>* cells) {
    scaled = rings;
    for (auto& ring : scaled)
        for (auto& pt : ring) {
            pt.x *= scaleX;
            pt.y *= scaleY;
        }
    if (cells) cells->clear();
    const std::vector<_FPOINT>& outer = scaled[0];
    double minx = outer[0].x, maxx = outer[0].x, miny = outer[0].y, maxy = outer[0].y;
    for (const _FPOINT& pt : outer) {
        minx = std::fmin(minx, pt.x);
        maxx = std::fmax(maxx, pt.x);
        miny = std::fmin(miny, pt.y);
        maxy = std::fmax(maxy, pt.y);
    }
    const double w = maxx - minx, h = maxy - miny;
    // Long, thin outlines get cells larger than their width to bound the grid: 250 x 1 gives side
    // 2.5 and 100 cells, where half the width would give 1000. A 10 x 10 outline gives side 5 and
    // 4 cells.
    double side = w > 100 * h ? w / 100 : (h > 100 * w ? h / 100 : std::fmin(w, h) / 2);
    const double half = side / 2;
    const double eps = side / precision;

    std::priority_queue<HxPoleCell, std::vector<HxPoleCell>, ByPotential> queue;
    if (side > 0) {
        // Coordinates so large that a step does not move them end the rows.
        for (double x = minx; x < maxx && x + side != x; x += side)
            for (double y = miny; y < maxy && y + side != y; y += side) {
                HxPoleCell cell;
                cell.centre = _FPOINT(x + half, y + half);
                cell.half = half;
                // Cells with their centre outside the polygon are queued too, since another part
                // of the square may lie inside.
                if (Measure(cell)) queue.push(cell);
            }
    }

    HxPoleCell best;
    _FPOINT centroid;
    PolygonCentroid(outer, &centroid);
    best.centre = _FPOINT(centroid.x, centroid.y);
    best.half = half;
    // The centroid is the candidate to beat. If it cannot be measured, this value lets the first
    // cell taken from the queue replace it.
    if (!Measure(best)) best.dist = best.potential = -1e30;

    int count = 0;
    const std::size_t limit = queue.size() * 1000;
    while (!queue.empty()) {
        HxPoleCell cell = queue.top();
        queue.pop();
        if (cell.dist > best.dist) {
            best = cell;
            ++count;
        }
        // A cell is given up when it cannot beat the best by more than eps, or when it is small
        // enough. With precision 1000, 10 * eps is side / 100, so halving from side / 2 ends after
        // at most six splits.
        if (cell.potential - best.dist <= eps || cell.half <= 10 * eps) continue;
        const double h2 = cell.half / 2;
        const double offsets[4][2] = {{-h2, -h2}, {h2, -h2}, {-h2, h2}, {h2, h2}};
        for (const auto& o : offsets) {
            HxPoleCell child;
            child.centre = _FPOINT(cell.centre.x + o[0], cell.centre.y + o[1]);
            child.half = h2;
            // A cell too far from every boundary to be measured is dropped.
            if (!Measure(child)) continue;
            queue.push(child);
            if (cells) cells->push_back(child);
        }
        // The limit is 1000 times the number of starting cells, 4000 for a grid of 4. The best
        // point so far is still written, but the count of -1 marks the search as cut short.
        if (queue.size() > limit) {
            count = -1;
            break;
        }
    }
    pole = _FPOINT(best.centre.x / scaleX, best.centre.y / scaleY);
    if (dist) *dist = best.dist / scaleX;
    return count;
}

int HxPoleFinder::FindPole(const std::vector<_FPOINT>& ring, _FPOINT& pole, double* dist) {
    HxRingList rings(1, ring);
    return FindPoleOfParts(rings, pole, dist, nullptr);
}

int HxPoleFinder::FindPoleOfParts(const HxRingList& rings, _FPOINT& pole, double* dist,
                                  std::vector<HxPoleCell>* cells) {
    // Search reads the first ring and its first point without a check, so empty input has to end
    // here.
    if (rings.empty() || rings[0].empty() || std::fabs(PolygonArea(rings[0])) < 1e-15) return 0;
    int result = Search(rings, pole, dist, cells);
    if (result == 0) {
        const double saved = precision;
        // The centroid won, so finer cells get a chance to beat it: from 1000 the precision goes
        // to 4000, 16000 and 64000. A search cut short is not repeated.
        while (precision < 20 * saved) {
            precision *= 4;
            result = Search(rings, pole, dist, cells);
            if (result != 0) break;
        }
        // Restored so that the next call starts from the precision the caller set. As precision
        // and scaled change during a call, one finder must not serve two threads at once.
        precision = saved;
    }
    scaled.clear();
    return result > 0 ? 1 : 0;
}
