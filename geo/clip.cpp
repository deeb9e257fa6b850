#include "geo/clip.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "geo/segments.h"

namespace {

constexpr double kTol = 1e-13;

template <class P>
bool SameXY(const P& a, const P& b) {
    return a.x == b.x && a.y == b.y;
}

bool Meet(const _FPOINT& a, const _FPOINT& b) { return PointsNearlyEqual(a, b, kTol); }

// Scanning from the end, a point equal to its predecessor is removed.
template <class P>
void RemoveConsecutiveDuplicates(std::vector<P>& v) {
    for (std::size_t i = v.size(); i-- > 1;) {
        if (SameXY(v[i], v[i - 1])) v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

_FPOINT MakePoint(double x, double y, const _FPOINT*) { return _FPOINT(x, y, 0); }
_LPOINT MakePoint(double x, double y, const _LPOINT*) { return _LPOINT(x, y, 0); }

// One Sutherland-Hodgman pass against half-plane h: 0 x >= minx, 1 y >= miny,
// 2 x <= maxx, 3 y <= maxy (points on the line are inside).
template <class P>
std::vector<P> ClipHalfPlane(const std::vector<P>& in, int h, double c) {
    auto inside = [h, c](const P& p) {
        switch (h) {
            case 0: return static_cast<double>(p.x) >= c;
            case 1: return static_cast<double>(p.y) >= c;
            case 2: return static_cast<double>(p.x) <= c;
            default: return static_cast<double>(p.y) <= c;
        }
    };
    // i is the inside end of the edge, o the outside one.
    auto crossing = [h, c](const P& i, const P& o) {
        double ix = static_cast<double>(i.x), iy = static_cast<double>(i.y);
        double ox = static_cast<double>(o.x), oy = static_cast<double>(o.y);
        if (h == 0 || h == 2) {
            double t = (ix - c) / (ix - ox);
            return MakePoint(c, (1 - t) * iy + t * oy, static_cast<const P*>(nullptr));
        }
        double t = (iy - c) / (iy - oy);
        return MakePoint((1 - t) * ix + t * ox, c, static_cast<const P*>(nullptr));
    };
    std::vector<P> out;
    out.reserve(in.size() + 4);
    for (std::size_t k = 0; k < in.size(); ++k) {
        const P& cur = in[k];
        bool curIn = inside(cur);
        if (k == 0) {
            if (curIn) out.push_back(cur);
            continue;
        }
        const P& prev = in[k - 1];
        bool prevIn = inside(prev);
        if (prevIn && curIn) {
            out.push_back(cur);
        } else if (prevIn) {
            out.push_back(crossing(prev, cur));
        } else if (curIn) {
            out.push_back(crossing(cur, prev));
            out.push_back(cur);
        }
    }
    return out;
}

template <class P, class R>
int ClipRing(const P* pts, int n, const R& r, CArray<P, const P&>& out) {
    out.RemoveAll();
    std::vector<P> work;
    if (pts && n > 0) work.assign(pts, pts + n);
    RemoveConsecutiveDuplicates(work);
    if (work.size() < 2) return 0;
    const double bounds[4] = {static_cast<double>(r.minx), static_cast<double>(r.miny),
                              static_cast<double>(r.maxx), static_cast<double>(r.maxy)};
    for (int h = 0; h < 4; ++h) {
        std::vector<P> next = ClipHalfPlane(work, h, bounds[h]);
        RemoveConsecutiveDuplicates(next);
        if (next.size() < 2) {
            if (h == 3) {
                for (const P& p : next) out.Add(p);
            }
            return 0;
        }
        if (!SameXY(next.back(), next.front())) next.push_back(next.front());
        work.swap(next);
    }
    for (const P& p : work) out.Add(p);
    return static_cast<int>(out.GetSize());
}

// Joins lists whose ends meet: each list k from the last down to the second
// goes into the first list m before it (from k - 1 down) that it continues.
void JoinLists(FPointLists& out) {
    for (std::size_t k = out.size(); k-- > 1;) {
        for (std::size_t m = k; m-- > 0;) {
            std::vector<_FPOINT>& K = out[k];
            std::vector<_FPOINT>& M = out[m];
            if (K.empty() || M.empty()) continue;
            if (Meet(K.front(), M.front())) {
                M.insert(M.begin(), K.rbegin(), K.rend() - 1);
            } else if (Meet(K.front(), M.back())) {
                M.insert(M.end(), K.begin() + 1, K.end());
            } else if (Meet(K.back(), M.front())) {
                M.insert(M.begin(), K.begin(), K.end() - 1);
            } else if (Meet(K.back(), M.back())) {
                M.insert(M.end(), K.rbegin() + 1, K.rend());
            } else {
                continue;
            }
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(k));
            break;
        }
    }
}

// When the last chain runs into the first, the first is added to it.
void MergeFirstIntoLast(FPointLists& chains) {
    if (chains.size() > 1 && !chains.back().empty() && !chains.front().empty() &&
        Meet(chains.back().back(), chains.front().front())) {
        chains.back().insert(chains.back().end(), chains.front().begin() + 1,
                             chains.front().end());
        chains.erase(chains.begin());
    }
}

std::vector<_FPOINT> ToVector(const FPointArray& a) {
    return std::vector<_FPOINT>(a.GetData(), a.GetData() + a.GetSize());
}

// Walks along the rectangle's boundary in one turning sense: sense 1 runs
// counter-clockwise (y up), -1 clockwise. Positions along the boundary run
// counter-clockwise from the bottom-left corner; a corner belongs to the
// side that reaches it first.
class BoundaryWalk {
public:
    BoundaryWalk(const _FRECT& r, int sense)
        : m_r(r), m_w(r.maxx - r.minx), m_h(r.maxy - r.miny), m_sense(sense) {}

    // How far b lies ahead of a (0 when they meet).
    double Distance(const _FPOINT& a, const _FPOINT& b) const {
        if (Meet(a, b)) return 0;
        double d = (Position(b) - Position(a)) * m_sense;
        if (d < 0) d += 2 * (m_w + m_h);
        return d;
    }

    // Appends the corners passed on the way from a to b, in walking order.
    void AppendCorners(const _FPOINT& a, const _FPOINT& b, std::vector<_FPOINT>& ring) const {
        const double total = Distance(a, b);
        std::vector<std::pair<double, _FPOINT>> passed;
        const _FPOINT corners[4] = {_FPOINT(m_r.minx, m_r.miny), _FPOINT(m_r.maxx, m_r.miny),
                                    _FPOINT(m_r.maxx, m_r.maxy), _FPOINT(m_r.minx, m_r.maxy)};
        for (const _FPOINT& k : corners) {
            const double d = Distance(a, k);
            if (d > 0 && d < total && !Meet(k, b)) passed.emplace_back(d, k);
        }
        std::sort(passed.begin(), passed.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
        for (const auto& k : passed) ring.push_back(k.second);
    }

private:
    // The point is taken on the side nearest to it.
    double Position(const _FPOINT& p) const {
        const double bottom = std::fabs(p.y - m_r.miny), right = std::fabs(p.x - m_r.maxx);
        const double top = std::fabs(p.y - m_r.maxy), left = std::fabs(p.x - m_r.minx);
        const double nearest = std::fmin(std::fmin(bottom, right), std::fmin(top, left));
        auto along = [](double v, double length) { return std::clamp(v, 0.0, length); };
        if (bottom == nearest) return along(p.x - m_r.minx, m_w);
        if (right == nearest) return m_w + along(p.y - m_r.miny, m_h);
        if (top == nearest) return m_w + m_h + along(m_r.maxx - p.x, m_w);
        return 2 * m_w + m_h + along(m_r.maxy - p.y, m_h);
    }

    const _FRECT& m_r;
    double m_w, m_h;
    int m_sense;
};

}  // namespace

bool operator<(const _FEDGE& a, const _FEDGE& b) {
    if (a.edge != b.edge) return a.edge > b.edge;
    switch (a.edge) {
        case 4: return a.p0.x < b.p0.x;
        case 3: return a.p0.y < b.p0.y;
        case 2: return a.p0.x > b.p0.x;
        case 1: return a.p0.y > b.p0.y;
        default: return false;
    }
}

// ---- rings -------------------------------------------------------------------------

int ClipPolygonToRect(const _FPOINT* pts, int n, const _FRECT& r, FPointArray& out) {
    return ClipRing(pts, n, r, out);
}

int ClipPolygonToRect(const FPointArray& in, const _FRECT& r, FPointArray& out) {
    std::vector<_FPOINT> copy = ToVector(in);  // `in` may be `out`
    return ClipRing(copy.data(), static_cast<int>(copy.size()), r, out);
}

int ClipPolygonToRect(const _LPOINT* pts, int n, const _FRECT& r, LPointArray& out) {
    return ClipRing(pts, n, r, out);
}

int ClipPolygonToRect(const _LPOINT* pts, int n, const _LRECT& r, LPointArray& out) {
    return ClipRing(pts, n, r, out);
}

int ClipPolygonToRect(const LPointArray& in, const _LRECT& r, LPointArray& out) {
    std::vector<_LPOINT> copy(in.GetData(), in.GetData() + in.GetSize());
    return ClipRing(copy.data(), static_cast<int>(copy.size()), r, out);
}

int GetEdgeCode(const _FPOINT& a, const _FPOINT& b, const _FRECT& r, double tol) {
    if (WithinEps(a.x, r.minx, tol) && WithinEps(b.x, r.minx, tol)) return 1;
    if (WithinEps(a.y, r.maxy, tol) && WithinEps(b.y, r.maxy, tol)) return 2;
    if (WithinEps(a.x, r.maxx, tol) && WithinEps(b.x, r.maxx, tol)) return 3;
    if (WithinEps(a.y, r.miny, tol) && WithinEps(b.y, r.miny, tol)) return 4;
    return 0;
}

int GetCornerCode(const _FPOINT& p, const _FRECT& r) {
    if (p.x == r.minx && p.y == r.miny) return 1;
    if (p.x == r.minx && p.y == r.maxy) return 2;
    if (p.x == r.maxx && p.y == r.maxy) return 3;
    if (p.x == r.maxx && p.y == r.miny) return 4;
    return 0;
}

// ---- segments and polylines ------------------------------------------------------------

int ClipSegmentToRect(const _FPOINT& a, const _FPOINT& b, const _FRECT& r, FPointLists& out,
                      double tol, unsigned flags) {
    if (PointsNearlyEqual(a, b, tol)) return 0;
    _FPOINT p1 = a, p2 = b;
    int c1 = ComputeOutCode(p1, r), c2 = ComputeOutCode(p2, r);
    if (c1 & c2) return 0;
    bool accepted = (c1 | c2) == 0;
    int swaps = 0;
    for (int round = 0; !accepted && round < 5; ++round) {
        if (c1 == 0) {
            std::swap(p1, p2);
            std::swap(c1, c2);
            ++swaps;
        }
        if (c1 & 1) {
            p1.y = p1.y + (p2.y - p1.y) * (r.minx - p1.x) / (p2.x - p1.x);
            p1.x = r.minx;
        } else if (c1 & 2) {
            p1.y = p1.y + (p2.y - p1.y) * (r.maxx - p1.x) / (p2.x - p1.x);
            p1.x = r.maxx;
        } else if (c1 & 4) {
            p1.x = p1.x + (p2.x - p1.x) * (r.miny - p1.y) / (p2.y - p1.y);
            p1.y = r.miny;
        } else {
            p1.x = p1.x + (p2.x - p1.x) * (r.maxy - p1.y) / (p2.y - p1.y);
            p1.y = r.maxy;
        }
        c1 = ComputeOutCode(p1, r);
        if ((c1 | c2) == 0) {
            accepted = true;
        } else if (c1 & c2) {
            // Both ends now beyond one side: the segment passes the box by.
            // Going on would move an end onto the other and divide by zero.
            return 0;
        }
    }
    if (!accepted) return 0;
    if (swaps % 2 == 1) std::swap(p1, p2);

    int edge = GetEdgeCode(p1, p2, r, tol);
    if ((flags & 1) && (edge == 1 || edge == 4)) return 0;
    if ((flags & 2) && (edge == 2 || edge == 3)) return 0;
    if (!out.empty() && !out.back().empty() && PointsNearlyEqual(out.back().back(), p1, tol) &&
        GetCornerCode(out.back().back(), r) == 0) {
        out.back().push_back(p2);
    } else {
        out.push_back({p1, p2});
    }
    return 1;
}

int ClipPolylineToRect(const _FPOINT* pts, int n, const _FRECT& r, FPointLists& out,
                       double tol, unsigned flags) {
    for (int i = 0; i + 1 < n; ++i) ClipSegmentToRect(pts[i], pts[i + 1], r, out, tol, flags);
    return static_cast<int>(out.size());
}

// ---- rings rebuilt along the boundary -----------------------------------------------------

int ClipPartsToRect(const _FPOINT* ring, int n, const _FRECT& r, FPointLists& out) {
    out.clear();
    FPointArray clipped;
    ClipPolygonToRect(ring, n, r, clipped);
    const std::vector<_FPOINT> c = ToVector(clipped);
    const std::size_t m = c.size();

    // Split into chains off the boundary; the boundary edges become records.
    std::vector<_FEDGE> rec;
    std::vector<_FPOINT> chain;
    int onBoundary = 0, offBoundary = 0;
    for (std::size_t i = 0; i + 1 < m; ++i) {
        int code = GetEdgeCode(c[i], c[i + 1], r, kTol);
        if (code == 0) {
            ++offBoundary;
            chain.push_back(c[i]);
            if (i + 2 == m) {
                chain.push_back(c[i + 1]);
                out.push_back(chain);
                chain.clear();
            }
        } else {
            ++onBoundary;
            _FEDGE e;
            e.edge = code;
            e.p0 = c[i];
            e.p1 = c[i + 1];
            rec.push_back(e);
            if (!chain.empty()) {
                chain.push_back(c[i]);
                out.push_back(chain);
                chain.clear();
            }
        }
    }
    if (out.empty()) {
        if (onBoundary > 0 && offBoundary == 0) {
            out.push_back(c);
            return 1;
        }
        return 0;
    }

    // Trimming: a stretch of the boundary covered by two records (the ring
    // runs along it and back) is removed from both.
    auto horizontal = [](const _FEDGE& e) { return WithinEps(e.p0.y, e.p1.y, kTol); };
    for (std::size_t i = rec.size(); i-- > 0;) {
        const _FEDGE ri = rec[i];
        const bool h = horizontal(ri);
        const int k = h ? 0 : 1;  // the coordinate along the line
        for (std::size_t j = rec.size(); j-- > 0;) {
            if (j == i) continue;
            _FEDGE& rj = rec[j];
            if (horizontal(rj) != h) continue;
            if (!(h ? WithinEps(ri.p0.y, rj.p0.y, kTol) : WithinEps(ri.p0.x, rj.p0.x, kTol)))
                continue;
            double j0 = rj.p0[k];
            double dj = rj.p1[k] - j0;
            double t1 = (ri.p0[k] - j0) / dj;
            double t2 = (ri.p1[k] - j0) / dj;
            if (t1 > -kTol && t1 < 1 + kTol && t2 > -kTol && t2 < 1 + kTol &&
                std::fabs(t1 - t2) > 100 * kTol) {
                double tmin = std::fmin(t1, t2), tmax = std::fmax(t1, t2);
                rec[i].p0[k] = j0;
                rec[i].p1[k] = j0 + tmin * dj;
                rj.p0[k] = j0 + tmax * dj;
            }
        }
    }
    for (std::size_t i = rec.size(); i-- > 0;) {
        if (Meet(rec[i].p0, rec[i].p1)) rec.erase(rec.begin() + static_cast<std::ptrdiff_t>(i));
    }

    MergeFirstIntoLast(out);

    // Extension: each open chain takes the records that continue it.
    for (std::vector<_FPOINT>& ch : out) {
        while (!ch.empty() && !Meet(ch.back(), ch.front())) {
            bool found = false;
            for (std::size_t q = rec.size(); q-- > 0;) {
                const _FEDGE e = rec[q];
                if (Meet(ch.back(), e.p0)) {
                    ch.push_back(e.p1);
                } else if (Meet(ch.back(), e.p1)) {
                    ch.push_back(e.p0);
                } else if (Meet(ch.front(), e.p0)) {
                    ch.insert(ch.begin(), e.p1);
                } else if (Meet(ch.front(), e.p1)) {
                    ch.insert(ch.begin(), e.p0);
                } else {
                    continue;
                }
                rec.erase(rec.begin() + static_cast<std::ptrdiff_t>(q));
                found = true;
                break;
            }
            if (!found) break;
        }
    }
    JoinLists(out);
    return static_cast<int>(out.size());
}

int ClipPolygonPartsToRect(const FPointLists& parts, const _FRECT& r, FPointLists& out) {
    out.clear();

    // Each part is clipped on its own and split into chains: the runs of its
    // edges off the boundary, each starting and ending on the boundary. A
    // part with no edge on the boundary stays a closed ring; one with every
    // edge on the boundary adds nothing that the walk along the boundary
    // does not give again.
    enum Kind { kChain, kClosed, kOnBoundary };
    struct Item {
        Kind kind;
        std::vector<_FPOINT> pts;
        bool used = false;
    };
    std::vector<Item> items;
    std::vector<_FPOINT> c;  // every clipped point, for the all-boundary result
    double area = 0;         // positive for clockwise rings
    for (const std::vector<_FPOINT>& part : parts) {
        FPointArray clipped;
        ClipPolygonToRect(part.data(), static_cast<int>(part.size()), r, clipped);
        const std::vector<_FPOINT> p = ToVector(clipped);
        c.insert(c.end(), p.begin(), p.end());
        if (p.size() < 2) continue;
        area += PolygonArea(p);

        FPointLists chains;
        std::vector<_FPOINT> chain;
        bool anyOnBoundary = false, anyOff = false;
        for (std::size_t i = 0; i + 1 < p.size(); ++i) {
            if (GetEdgeCode(p[i], p[i + 1], r, kTol) == 0) {
                anyOff = true;
                chain.push_back(p[i]);
                continue;
            }
            anyOnBoundary = true;
            if (!chain.empty()) {
                chain.push_back(p[i]);
                chains.push_back(chain);
                chain.clear();
            }
        }
        if (!chain.empty()) {
            chain.push_back(p.back());
            chains.push_back(chain);
        }
        if (!anyOff) {
            items.push_back({kOnBoundary, p});
            continue;
        }
        if (!anyOnBoundary) {
            items.push_back({kClosed, p});
            continue;
        }
        // A run that goes on past the ring's closing point continues into
        // the run the ring began with.
        if (GetEdgeCode(p[0], p[1], r, kTol) == 0 && GetEdgeCode(p[p.size() - 2], p.back(), r, kTol) == 0)
            MergeFirstIntoLast(chains);
        for (std::vector<_FPOINT>& ch : chains) items.push_back({kChain, std::move(ch)});
    }

    const bool anyChain = std::any_of(items.begin(), items.end(),
                                      [](const Item& it) { return it.kind == kChain; });
    const bool anyClosed = std::any_of(items.begin(), items.end(),
                                       [](const Item& it) { return it.kind == kClosed; });
    if (!anyChain && !anyClosed) {
        // Every clipped edge lies on the boundary (or nothing is left).
        if (!c.empty()) out.push_back(c);
        return 0;
    }

    // The clipped area lies on the same side of every chain: on its left for
    // counter-clockwise rings, on its right for clockwise ones. A chain that
    // reaches the boundary is continued along the boundary in that turning
    // sense to the nearest chain start.
    const BoundaryWalk walk(r, area > 0 ? -1 : 1);
    for (std::size_t k = 0; k < items.size(); ++k) {
        Item& first = items[k];
        if (first.kind == kOnBoundary) {
            // A ring round the whole rectangle, unless chains cut into it.
            if (!anyChain && PolygonArea(first.pts) != 0) out.push_back(first.pts);
            continue;
        }
        if (first.kind == kClosed) {
            out.push_back(first.pts);
            continue;
        }
        if (first.used) continue;

        std::vector<_FPOINT> ring;
        std::size_t lastEnd = 0;  // where the walk back to the first chain begins
        std::size_t cur = k;
        for (;;) {
            Item& item = items[cur];
            item.used = true;
            for (const _FPOINT& q : item.pts) {
                if (ring.empty() || !Meet(ring.back(), q)) ring.push_back(q);
            }
            const _FPOINT end = ring.back();
            // The nearest start ahead: another chain not yet used, or the
            // first one, which closes the ring.
            std::size_t next = k;
            double best = walk.Distance(end, first.pts.front());
            for (std::size_t q = 0; q < items.size(); ++q) {
                if (items[q].kind != kChain || items[q].used) continue;
                const double d = walk.Distance(end, items[q].pts.front());
                if (d < best) {
                    best = d;
                    next = q;
                }
            }
            if (next == k) lastEnd = ring.size() - 1;
            walk.AppendCorners(end, items[next].pts.front(), ring);
            if (next == k) break;
            cur = next;
        }
        if (Meet(ring.back(), first.pts.front())) {
            ring.back() = first.pts.front();
        } else {
            ring.push_back(first.pts.front());
        }
        // The ring is given from the last chain's end, the walk into the
        // first chain leading it.
        std::vector<_FPOINT> rotated(ring.begin() + static_cast<std::ptrdiff_t>(lastEnd), ring.end() - 1);
        rotated.insert(rotated.end(), ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(lastEnd) + 1);
        out.push_back(std::move(rotated));
    }
    return static_cast<int>(out.size());
}

int ClipPolygonPartsToRect(const std::vector<_FPOINT>& ring, const _FRECT& r, FPointLists& out) {
    return ClipPolygonPartsToRect(FPointLists{ring}, r, out);
}

int ClipPolygonPartsToRect(const _FPOINT* ring, int n, const _FRECT& r, FPointLists& out) {
    std::vector<_FPOINT> v;
    if (ring && n > 0) v.assign(ring, ring + n);
    return ClipPolygonPartsToRect(FPointLists{v}, r, out);
}
