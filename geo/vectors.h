// Vectors in two and three dimensions, the meeting of a ray or a segment
// with a triangle in space, and HxPoleFinder, which finds the pole of
// inaccessibility of a polygon with holes (the interior point farthest from
// its boundary, the usual anchor of a label) by a priority search over
// square cells.
#pragma once

#include <vector>

#include "geo/points.h"

// |a - b| in x and y; (ux, uy) = (a - b) / |a - b|, or (0, 0) for length 0.
double UnitVector(const _LPOINT& a, const _LPOINT& b, double* ux, double* uy);
double UnitVector(const _FPOINT& a, const _FPOINT& b, double* ux, double* uy);
// The same in three dimensions.
double UnitVector3(const _FPOINT& a, const _FPOINT& b, double* ux, double* uy, double* uz);
// Cosine of the angle between a - b and c - d (x, y); 0 when either is zero.
double CosAngle(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c, const _FPOINT& d);
double Dot3(const _FPOINT& a, const _FPOINT& b);
void Cross3(const _FPOINT& a, const _FPOINT& b, _FPOINT& out);
// Determinant of the matrix whose rows are a, b and c.
double Det3(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c);
// n . (p - q): the signed distance of p from the plane through q with the
// unit normal n.
double PlaneDistance(const _FPOINT& n, _FPOINT q, const _FPOINT& p);

// The ray from p through q against the triangle a, b, c; only a ray that
// runs along the normal (b - a) x (c - a) can hit. 1 and the hit point in
// out, else 0.
int RayTriangleIntersect(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c, const _FPOINT& p,
                         const _FPOINT& q, _FPOINT& out);
// The segment p-q against the triangle a, b, c: 0 when it does not reach
// the triangle's plane; otherwise out is where it meets the plane (an end
// within tol of the plane is that point) and the result says where that
// lies: 2 within tol of a vertex, 1 inside, -1 outside the triangle.
int SegmentTriangleIntersect(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c,
                             const _FPOINT& p, const _FPOINT& q, _FPOINT& out, double tol);

using HxRingList = std::vector<std::vector<_FPOINT>>;

// One square cell of the pole search, in the scaled frame of the search.
struct HxPoleCell {
    _FPOINT centre;
    double half = 0;       // half the side
    double dist = 0;       // signed distance to the nearest boundary, > 0 inside
    double potential = 0;  // dist + half * sqrt(2): the best any point can reach
};

class HxPoleFinder {
public:
    HxPoleFinder() = default;

    // x and y are multiplied by these before the search (for coordinates
    // whose units differ, such as degrees of longitude and latitude).
    void SetScale(double sx, double sy) {
        scaleX = sx;
        scaleY = sy;
    }
    // Cells stop splitting at (cell side) / precision.
    void SetPrecision(double p) { precision = p; }

    int FindPole(const std::vector<_FPOINT>& ring, _FPOINT& pole, double* dist);
    // Ring 0 is the outer boundary, the others holes. Writes the pole and
    // (when asked) its distance from the boundary; 1 when the search found
    // a better point than the outer ring's centroid, 0 when it did not (the
    // centroid is then the pole written), when it ran out of room, or for
    // no rings or an outer ring without area (nothing written then).
    // `cells`, when given, receives the cells the last search made by
    // splitting.
    int FindPoleOfParts(const HxRingList& rings, _FPOINT& pole, double* dist,
                        std::vector<HxPoleCell>* cells);

private:
    int Search(const HxRingList& rings, _FPOINT& pole, double* dist,
               std::vector<HxPoleCell>* cells);
    bool Measure(HxPoleCell& cell) const;

    double scaleX = 1.0;
    double scaleY = 1.0;
    double precision = 1000.0;
    HxRingList scaled;
};
