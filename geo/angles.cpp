/*
 * Turns vectors into directions in radians, and wraps, compares and folds angles in degrees.
 * AxisAngle, Atan2Guarded and NormalizeRadian start from Atan2Safe and so share its pi/2 for the
 * zero vector, where DirectionAngle, built on atan, gives 3pi/2. The degree functions first reduce
 * their input with WrapAngle, which keeps the sign, so they go on to handle both signs.
 */
#include "geo/angles.h"

#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kThreeHalfPi = 4.71238898038469;
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

double DirectionAngle(double dx, double dy) {
    if (dx == 0) return dy > 0 ? kHalfPi : kThreeHalfPi;
    double a = std::atan(dy / dx);
    // atan sees just the ratio dy / dx, so the left half-plane needs half a turn more: (-1, 1)
    // gives -pi/4, then 3pi/4.
    if (dx < 0) return a + kPi;
    if (dy < 0) return a + kTwoPi;
    return a;
}

double Atan2Safe(double dx, double dy) {
    if (dx == 0) return dy < 0 ? -kHalfPi : kHalfPi;
    return std::atan2(dy, dx);
}

double AxisAngle(double dx, double dy) {
    double a = Atan2Safe(dx, dy);
    if (a > kHalfPi) return a - kPi;
    if (a < -kHalfPi) return a + kPi;
    return a;
}

double Atan2Guarded(double dx, double dy) {
    double a = Atan2Safe(dx, dy);
    if (a > kPi) return a - kPi;
    if (a < -kPi) return a + kPi;
    return a;
}

double NormalizeRadian(double dx, double dy) {
    double a = Atan2Safe(dx, dy);
    if (a < 0) a += kTwoPi;
    return a;
}

double AngleAtVertex(const _FPOINT& p1, const _FPOINT& p2, const _FPOINT& p3) {
    double a1 = DirectionAngle(p2.x - p1.x, p2.y - p1.y);
    double a2 = DirectionAngle(p2.x - p3.x, p2.y - p3.y);
    double d = a2 - a1;
    if (d < 0) d += kTwoPi;
    if (d > kTwoPi) d -= kTwoPi;
    return d;
}

double WrapAngle(double x, double m) {
    if (m == 0) return x;
    // An exact negative multiple gives -0.0.
    if (x <= -m) return -std::fmod(std::fabs(x), m);
    if (x >= m) return std::fmod(x, m);
    return x;
}

double AngleDiffDeg(double a, double b) {
    double d = WrapAngle(a, 360) - WrapAngle(b, 360);
    if (d > 0) {
        double other = std::fabs(d - 360);
        return d <= other ? d : other;
    }
    double other = std::fabs(d + 360);
    return std::fabs(d) <= other ? std::fabs(d) : other;
}

double NormalizeDeg180(double x) {
    x = WrapAngle(x, 360);
    if (x > 180) return x - 360;
    if (x < -180) return x + 360;
    return x;
}

double FoldDeg90(double x) {
    x = WrapAngle(x, 360);
    if (x > 270) return x - 360;
    // Past a pole the value runs back: 100 becomes 80 and 190 becomes -10.
    if (x > 90) return 180 - x;
    if (x < -270) return x + 360;
    if (x < -90) return -180 - x;
    return x;
}
