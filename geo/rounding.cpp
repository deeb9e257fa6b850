#include "geo/rounding.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/sys/apiloader.h"

namespace {

std::uint64_t Bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double FromBits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// x through DECIMAL and back; false when either conversion is missing or
// refuses the value.
bool DecimalRoundTrip(double x, double& result) {
    DECIMAL d{};
    if (theApiLoader.VarDecFromR8(x, &d) != 0) return false;
    double back = 0;
    if (theApiLoader.VarR8FromDec(&d, &back) != 0) return false;
    result = back;
    return true;
}

double AddToLow32(double x, std::uint32_t delta) {
    std::uint64_t b = Bits(x);
    std::uint32_t low = static_cast<std::uint32_t>(b) + delta;  // wraps within 32 bits
    return FromBits((b & 0xFFFFFFFF00000000ull) | low);
}

// The processor's truncation to a 32-bit integer: out of range (and NaN)
// gives the "integer indefinite" INT_MIN.
double TruncatedToInt32(double x) {
    if (x > -2147483649.0 && x < 2147483648.0) return static_cast<double>(static_cast<std::int32_t>(x));
    return static_cast<double>(INT_MIN);
}

double Scale(int digits) { return std::pow(10.0, static_cast<double>(digits)); }

// The nudge makes up for the representation error of a scaled value that
// should have been a half or a whole number. A scaled value that is whole
// already is left alone: from 2^52 on, one unit in the last place is a
// whole unit or more, and the nudge would round 4 to 15 decimals as
// 4.000000000000001.
double Nudged(double s, double (*nudge)(double)) { return s == std::trunc(s) ? s : nudge(s); }

}  // namespace

double NextAwayFromZero(double x) {
    constexpr std::uint64_t kLow48 = 0x0000FFFFFFFFFFFFull;
    std::uint64_t b = Bits(x);
    if ((b & kLow48) == kLow48) return x;
    return FromBits(b + 1);
}

double DecimalNudgeUp(double x) {
    double y;
    if (DecimalRoundTrip(x, y)) return y;
    return AddToLow32(x, 1u);
}

double DecimalNudgeDown(double x) {
    double y;
    if (DecimalRoundTrip(x, y)) return y;
    return AddToLow32(x, 0xFFFFFFFFu);
}

double SnapDoubleToDecimal(double x) {
    if (x == 0) return 0;
    if (x == TruncatedToInt32(x)) return x;
    double y;
    if (DecimalRoundTrip(x, y)) return y;
    y = NextAwayFromZero(x);
    return std::isnan(y) ? x : y;
}

double FloorSnapped(double x) {
    if (x == 0) return 0;
    double y = SnapDoubleToDecimal(x);
    if (std::isnan(y)) y = x;
    return std::floor(y);
}

namespace {

// x scaled by 10^digits, nudged by `nudge` (see Nudged), rounded by `round`,
// scaled back and snapped to its decimal value.
template <class Round>
double RoundScaled(double x, int digits, double (*nudge)(double), Round round) {
    double p = Scale(digits);
    double s = x * p;
    // A scale that takes a finite x out of the double range (or 0 times an
    // infinite scale) leaves no decimals to round: x is whole at that
    // scale. Dividing the overflowed value back would give inf or NaN.
    if (!std::isfinite(s) && std::isfinite(x)) return SnapDoubleToDecimal(x);
    return SnapDoubleToDecimal(round(Nudged(s, nudge)) / p);
}

}  // namespace

double RoundToDigitsNearest(double x, int digits) {
    return RoundScaled(x, digits, NextAwayFromZero, [](double s) { return std::round(s); });
}

double RoundToDigitsFloor(double x, int digits) {
    return RoundScaled(x, digits, DecimalNudgeUp, [](double s) { return std::floor(s); });
}

double RoundToDigitsCeil(double x, int digits) {
    return RoundScaled(x, digits, DecimalNudgeDown, [](double s) { return std::ceil(s); });
}

double RoundToDigitsTrunc(double x, int digits) {
    return RoundScaled(x, digits, DecimalNudgeUp, [](double s) {
        double r = std::floor(std::fabs(s));
        return s <= 0 ? -r : r;
    });
}

double RoundToDigitsEven(double x, int digits) {
    return RoundScaled(x, digits, DecimalNudgeUp, [](double s) { return std::rint(s); });
}

double RoundToDigits(double x, int digits, int mode) {
    switch (mode) {
    case 1: return RoundToDigitsFloor(x, digits);
    case 2: return RoundToDigitsCeil(x, digits);
    case 3: return RoundToDigitsTrunc(x, digits);
    case 4: return RoundToDigitsEven(x, digits);
    default: return RoundToDigitsNearest(x, digits);
    }
}
