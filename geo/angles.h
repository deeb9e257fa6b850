// Angle arithmetic: directions of vectors in radians, the angle at a polygon
// vertex, and wrapping, differences and folds of angles in degrees.
// Pure functions of doubles.
#pragma once

#include "geo/points.h"

// Direction of (dx, dy) in [0, 2pi); dx = 0 gives pi/2 for dy > 0 and 3pi/2
// otherwise (also for the zero vector).
double DirectionAngle(double dx, double dy);
// atan2(dy, dx) in [-pi, pi]; dx = 0 gives -pi/2 for dy < 0, pi/2 otherwise.
double Atan2Safe(double dx, double dy);
// Direction of the line through (dx, dy), folded into [-pi/2, pi/2].
double AxisAngle(double dx, double dy);
// The same value as Atan2Safe.
double Atan2Guarded(double dx, double dy);
// Direction in [0, 2pi).
double NormalizeRadian(double dx, double dy);
// Angle at p2 between the directions p1->p2 and p3->p2, in [0, 2pi].
double AngleAtVertex(const _FPOINT& p1, const _FPOINT& p2, const _FPOINT& p3);

// x reduced by the period m, keeping its sign; m = 0 returns x.
double WrapAngle(double x, double m);
// Smallest absolute difference of two angles in degrees, in [0, 180].
double AngleDiffDeg(double a, double b);
// Degrees into [-180, 180].
double NormalizeDeg180(double x);
// Degrees folded into [-90, 90] like a latitude.
double FoldDeg90(double x);
