// Clipping to an axis-parallel rectangle: rings by Sutherland-Hodgman for
// each point type, segments and polylines by Cohen-Sutherland outcodes, and
// two multi-part clips that rebuild closed rings by walking along the
// rectangle's boundary (counter-clockwise, y up, from the bottom-left
// corner). Pure functions; multi-part results are lists of point lists.
#pragma once

#include <vector>

#include "geo/points.h"

// Edge codes of a piece on the boundary: 1 left (x = minx), 2 top
// (y = maxy), 3 right (x = maxx), 4 bottom (y = miny), 0 none.
// Corner codes: 1 (minx, miny), 2 (minx, maxy), 3 (maxx, maxy),
// 4 (maxx, miny), 0 none.

// A boundary piece: p0-p1, or p0-p1-p2 when it turns a corner.
struct _FEDGE {
    int edge = 0;
    int hasCorner = 0;
    _FPOINT p0;
    _FPOINT p1;
    _FPOINT p2;
};

// Boundary order of pieces by edge and p0: the bottom side by ascending x,
// then the right side by ascending y, the top by descending x, the left by
// descending y.
bool operator<(const _FEDGE& a, const _FEDGE& b);

using FPointLists = std::vector<std::vector<_FPOINT>>;

// The clipped ring, closed, in `out`; returns its number of points, or 0
// when fewer than 2 points remain. The integer forms round crossing points
// half away from zero.
int ClipPolygonToRect(const _FPOINT* pts, int n, const _FRECT& r, FPointArray& out);
int ClipPolygonToRect(const FPointArray& in, const _FRECT& r, FPointArray& out);
int ClipPolygonToRect(const _LPOINT* pts, int n, const _FRECT& r, LPointArray& out);
int ClipPolygonToRect(const _LPOINT* pts, int n, const _LRECT& r, LPointArray& out);
int ClipPolygonToRect(const LPointArray& in, const _LRECT& r, LPointArray& out);

// Both ends within tol of the same side (tested left, top, right, bottom).
int GetEdgeCode(const _FPOINT& a, const _FPOINT& b, const _FRECT& r, double tol);
// Exact comparison with the four corners.
int GetCornerCode(const _FPOINT& p, const _FRECT& r);

// Flags: 1 drops a piece on the left or bottom side, 2 one on the top or
// right side. A piece that continues the last list of `out` (its start
// meets that list's last point, which is no corner) extends that list.
// Returns 1 when a piece was added.
int ClipSegmentToRect(const _FPOINT& a, const _FPOINT& b, const _FRECT& r, FPointLists& out,
                      double tol, unsigned flags);
// Every segment in order; returns the number of lists in out.
int ClipPolylineToRect(const _FPOINT* pts, int n, const _FRECT& r, FPointLists& out,
                       double tol, unsigned flags);

// The ring clipped and split into the pieces off the boundary, which are
// then closed again along the boundary. Returns the number of lists in out.
int ClipPartsToRect(const _FPOINT* ring, int n, const _FRECT& r, FPointLists& out);
// The rings of one polygon (outer rings turning one way, holes the other)
// clipped one by one; the pieces inside are closed along the boundary in the
// outer rings' turning sense, so a hole that cuts the boundary cuts into the
// ring round it. Rings keep their orientation. Returns the number of lists
// in out; 0 when every clipped edge lies on the boundary (out then holds the
// clipped points as one list).
int ClipPolygonPartsToRect(const FPointLists& parts, const _FRECT& r, FPointLists& out);
int ClipPolygonPartsToRect(const std::vector<_FPOINT>& ring, const _FRECT& r, FPointLists& out);
int ClipPolygonPartsToRect(const _FPOINT* ring, int n, const _FRECT& r, FPointLists& out);
