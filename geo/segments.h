// 2-D constructions: intersection of two segments and its classification,
// the foot of a perpendicular, rotation of point arrays, signed polygon and
// triangle areas, the area centroid, a convexity test, a convex hull, and the
// rectangle of a given direction that bounds a point set or fits inside it.
//
// Areas are half the sum over the closed ring of x[i+1]*y[i] - x[i]*y[i+1]:
// positive for a ring running clockwise in a y-up frame. Segment results:
// -1 they cross inside both, overlap or are the same segment; 1 they touch at
// an end; 0 they do not meet.
#pragma once

#include <vector>

#include "geo/points.h"

// `out`, when given, receives the meeting point (z = 0).
int SegmentIntersection(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c, const _FPOINT& d,
                        _FPOINT* out);
// As SegmentIntersection; the point is appended to `list` only for -1.
int AddSegmentIntersection(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c,
                           const _FPOINT& d, FPointArray* list);
// Positions t on ab and u on cd (0 at d, 1 at c) of the meeting point of the
// two lines, also outside [0, 1]; for collinear segments the projections of c
// and d onto ab. 0 when the segments are degenerate, their boxes are apart or
// they are parallel.
int SegmentIntersectionParams(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c,
                              const _FPOINT& d, double* t, double* u);

// Foot of the perpendicular from p on the line ab, with z taken from b.
_FPOINT FootOfPerpendicular(const _FPOINT& a, const _FPOINT& b, const _FPOINT& p);
_LPOINT FootOfPerpendicular(const _LPOINT& a, const _LPOINT& b, const _LPOINT& p);
// p moved by the vector from its foot on ab to q; z = 0.
_FPOINT SlideAlongLine(const _FPOINT& a, const _FPOINT& b, const _FPOINT& p, const _FPOINT& q);

// Counter-clockwise rotation of x and y in place; z unchanged.
void RotatePoints(_FPOINT* pts, int n, double angle);

// 0 for fewer than 3 points.
double PolygonArea(const _FPOINT* pts, int n);
double PolygonArea(const FPointArray& pts);
double PolygonArea(const std::vector<_FPOINT>& pts);
double TriangleArea(const _FPOINT& a, const _FPOINT& b, const _FPOINT& c);

// out = (Cx, Cy, area) with the area positive for counter-clockwise rings;
// 0 and a zero point for a ring without area.
int PolygonCentroid(const _FPOINT* pts, int n, _FPOINT* out);
int PolygonCentroid(const std::vector<_FPOINT>& pts, _FPOINT* out);

int IsConvexPolygon(const _FPOINT* pts, int n);
int IsConvexPolygon(const FPointArray& pts);

// Hull of points given in ring order (or sorted by direction from their mean
// when sortFirst is set), counter-clockwise from the leftmost point. Returns
// the number of points written to out.
int ConvexHull(const FPointArray& in, FPointArray& out, int sortFirst);

// The rectangle of direction (dx, dy) around the points, or the largest
// centred, scaled-down one that fits inside them; corners in the order
// (minx, miny), (minx, maxy), (maxx, maxy), (maxx, miny) of its own frame.
// 0, with nothing written, when the points span no area.
int OrientedBoundingRect(const FPointArray& pts, double dx, double dy, _FPOINT corners[4]);
int OrientedInscribedRect(const FPointArray& pts, double dx, double dy, _FPOINT corners[4]);
int OrientedBoundingRect(const LPointArray& pts, double dx, double dy, _LPOINT corners[4]);
int OrientedInscribedRect(const LPointArray& pts, double dx, double dy, _LPOINT corners[4]);

// r scaled by f about its centre.
void ScaleRect(_FRECT& r, double f);
