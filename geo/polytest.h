// Containment tests: a point against a polygon ring (crossings of a ray, with
// a tolerance of 1e-10 and special care for vertical edges and for rays
// through vertices, or winding angles), a segment against a polyline, and a
// polyline against a polygon with holes. Only x and y of the points are read.
//
// A ring's edges are (p[i], p[i+1]); the raw forms take the ring as given,
// the array and vector forms close it on a private copy (appending the first
// point when the last differs from it) and treat an empty ring as outside.
// Results: 1 inside, -1 outside, 0 on the boundary; the parity forms give 1
// inside and 0 outside; segment tests give -1 cross or overlap, 1 touch at
// ends, 0 apart.
#pragma once

#include <vector>

#include "geo/points.h"

// The list of ring ends of a polygon with holes: entry i is one past the
// last point of ring i; ring 0 is the outer boundary.
using PartEndArray = CArray<int, int>;

int PointInPolygon(const _FPOINT& p, const _FPOINT* ring, int n);
int PointInPolygon(const _FPOINT& p, const FPointArray& ring);
int PointInPolygon(const _FPOINT& p, const std::vector<_FPOINT>& ring);
// Exact comparisons instead of the tolerance.
int PointInPolygon(const _LPOINT& p, const LPointArray& ring);

// Parity of the crossings of the ray from p in direction (dx, dy); a ray
// through a vertex moves the point by a tenth of the perpendicular.
int PointInPolygonRay(const _FPOINT& p, double dx, double dy, const _FPOINT* ring, int n);
int PointInPolygonRay(const _FPOINT& p, double dx, double dy, const FPointArray& ring);
int PointInPolygonRay(const _FPOINT& p, double dx, double dy, const std::vector<_FPOINT>& ring);

// 1 inside, 0 outside or on a vertex; exact comparisons, consecutive
// duplicate points ignored.
int PointInRing(const _FPOINT& p, const FPointArray& ring);
// 1 when the winding angles around p add up to a full turn.
int PointInPolygonWinding(const _FPOINT& p, const FPointArray& ring);

int SegmentCrossesPolyline(const _FPOINT& a, const _FPOINT& b, const _FPOINT* line, int m);
// The line is closed as a ring on a copy.
int SegmentCrossesPolyline(const _FPOINT& a, const _FPOINT& b, const FPointArray& line);
int SegmentCrossesPolyline(const _FPOINT& a, const _FPOINT& b, const LPointArray& ring);

// anyMode 0: 1 when the whole line lies inside (boundaryFlag: the boundary
// counts as inside); otherwise 1 when any part of it meets the polygon.
int PolylineInPolygon(const _FPOINT* line, int n, const _FPOINT* ring, int m, int anyMode,
                      int boundaryFlag);
int PolylineInPolygon(const FPointArray& line, const FPointArray& polygon,
                      const PartEndArray& ends, int anyMode, int boundaryFlag);
int PolylineInPolygon(const FPointArray& line, const FPointArray& ring, int anyMode,
                      int boundaryFlag);

// 1 and the points of ring `index`; 0 and an empty `out` when the index or
// the ring's range is not valid or the ring is empty.
int GetPolygonPart(const FPointArray& polygon, const PartEndArray& ends, int index,
                   FPointArray& out);
