// Rounding of doubles to a number of decimal places, made robust against
// the representation error of binary doubles: before rounding, the scaled
// value is nudged by one unit in the last place (or replaced by its round
// trip through the OLE DECIMAL type), and afterwards the result is snapped
// to the nearest DECIMAL-representable value.
//
// The DECIMAL conversions are reached through the optional-API loader
// (theApiLoader); while it has not provided them every routine falls back
// to nudging the double's bit pattern, without reporting an error.
#pragma once

// Each mode scales x by 10^digits, nudges a scaled value that is not whole
// yet (see above), rounds it, scales back and snaps the result. digits may
// be negative: -2 rounds to hundreds.
double RoundToDigitsNearest(double x, int digits);  // halves away from zero
double RoundToDigitsFloor(double x, int digits);    // toward -infinity
double RoundToDigitsCeil(double x, int digits);     // toward +infinity
double RoundToDigitsTrunc(double x, int digits);    // toward zero
// Nearest in the current rounding mode of the floating-point unit (halves
// to even by default).
double RoundToDigitsEven(double x, int digits);
// mode 1 floor, 2 ceil, 3 toward zero, 4 even, anything else nearest.
double RoundToDigits(double x, int digits, int mode);

// x snapped to its DECIMAL round trip; 0 and values that equal their 32-bit
// integer truncation are returned unchanged. Without the conversions: x one
// unit in the last place larger in magnitude (x itself when that is NaN).
double SnapDoubleToDecimal(double x);
// floor of the snapped value (of x when the snap gives NaN); 0 for 0.
double FloorSnapped(double x);
// One unit in the last place larger in magnitude: the low 48 bits of the
// bit pattern count up by one (nothing changes when they are all ones).
double NextAwayFromZero(double x);
// The DECIMAL round trip of x, else x with the low 32 bits of its pattern
// counted up (NudgeUp: larger in magnitude) or down (NudgeDown), the carry
// or borrow kept within those 32 bits.
double DecimalNudgeUp(double x);
double DecimalNudgeDown(double x);
