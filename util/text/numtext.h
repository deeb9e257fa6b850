// Numbers, angles, colours and dates as text and back, for display and
// settings. All text is UTF-16.
//
// The forms with a buffer argument write into the caller's buffer (room for
// kNumTextBufferSize units is always enough) or, given none, into a
// process-wide buffer of their own that stays valid until the next call of
// the same function. Those buffers are not guarded: call these functions
// from one thread at a time.
#pragma once

#include "platform/afxcoll.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

constexpr int kNumTextBufferSize = 128;

// A longitude (x) and latitude (y) pair; the geometry library's point.
struct _FPOINT;

// ---- Colours (COLORREF layout: red in the low byte, alpha in the top) ----

// "#rrggbb" gives the COLORREF of that colour; text without '#' is read as a
// hexadecimal number unchanged. Null or empty: 0.
COLORREF ParseColor(LPCWSTR text);
// As ParseColor; a text shorter than 7 digits also gets the alpha 0xFF, so
// "#aarrggbb" keeps its alpha and "#rrggbb" becomes opaque.
COLORREF ParseColorArgb(LPCWSTR text);
// "#rrggbb" when the top byte is 0, else "#aarrggbb" (lower case).
CString FormatColor(COLORREF color);

// ---- Numbers ----

// "a/b" is a / b when b > 0, else a; without '/' the number itself. ','
// characters are dropped first (at most 990 characters are read). Null or
// empty: 0.0.
double ParseNumberOrRatio(LPCWSTR text);

struct HxFraction {
    INT numerator;
    INT denominator;
};
static_assert(sizeof(HxFraction) == 8);

// Blanks and tabs, an optional sign, then decimal digits up to the first
// other character. Values past the type's range are clamped to its ends
// instead of wrapping; no digits (or null) give 0.
LONGLONG ParseClampedInt64(LPCWSTR text);
int ParseClampedInt(LPCWSTR text);

// "n/d" as two decimal integers; a negative denominator moves the sign to
// the numerator. No second part, null or empty: {0, 0}.
HxFraction ParseFraction(LPCWSTR text);

// The general number text: x snapped to its decimal value; magnitudes above
// 1e15 or between 1e-100 and 1e-10 in exponent form with `digits` decimals;
// else rounded to at most `digits` (at most 15) decimals, the integer part
// and the decimals together at most 17 characters unless the integer part
// alone is longer and at most 15 significant digits, trailing zeros (and a
// bare '.') cut, and "0" for any text that reads back as zero (never "-0").
CString FormatDouble(double x, int digits);
// Exactly `decimals` decimals (0..20; outside is clamped), rounded halves
// away from zero, trailing zeros kept.
CString FormatFixed(double x, int decimals);
// Fixed decimals (0..20) with ',' between groups of three integer digits:
// -1234567.25 with 2 decimals is "-1,234,567.25". Magnitudes above 1e15 are
// written as "%20.15e"; below 1e-10 as zero.
LPWSTR FormatNumberWithCommasBuf(LPWSTR out, double x, int decimals);
CString FormatNumberWithCommas(double x, int decimals);

// ---- Angles in degrees, as degrees:minutes:seconds ----

// "[-]d:mm:ss.s" with `decimals` decimals of a second (0..20; outside is
// clamped), seconds that round to 60 carried into the minutes and degrees.
LPWSTR FormatDMSBuf(double x, int decimals, LPWSTR out);
CString FormatDMS(double x, int decimals);
// Nine texts of |x|: degrees, minutes and seconds zero-padded ("%d",
// "%02d", width W), space-padded ("%d", "%2d", width W), and space-padded
// with the narrower width V (W = D + 3 for D >= 1, else D + 2; V = W - 1).
CStringArray& FormatDMSParts(double x, int decimals, CStringArray& parts);
// "[-]d:mm.mm": degrees and minutes with `decimals` decimals of a minute.
LPWSTR FormatDMBuf(double x, int decimals, LPWSTR out);
CString FormatDM(double x, int decimals);

// A hemisphere letter and the degrees:minutes:seconds of the absolute
// value: a longitude brought into [-180, 180] ('W' below zero, else 'E'), a
// latitude folded into [-90, 90] ('S' below zero, else 'N').
LPWSTR FormatLonDMSBuf(double x, int decimals, LPWSTR out);
CString FormatLonDMS(double x, int decimals);
LPWSTR FormatLatDMSBuf(double x, int decimals, LPWSTR out);
CString FormatLatDMS(double x, int decimals);
// "E135:30:00.0 N35:00:00.0": longitude (point x) first. The low 4 bits of
// flags are the decimals of the seconds; flag 0x100 leaves the angles as
// they are instead of normalising them.
constexpr int kLonLatRaw = 0x100;
LPWSTR FormatLonLatDMS(const _FPOINT& point, int flags, LPWSTR out);
// "N35:00.00 E135:30.00": latitude first, degrees and decimal minutes,
// always normalised.
LPWSTR FormatLonLatDM(const _FPOINT& point, int decimals, LPWSTR out);

// Degrees from "d:m:s" text with an optional sign or hemisphere letter
// (S and W negative), or from a plain decimal number.
double ParseAngle(LPCWSTR text);
double ParseDMS(LPCWSTR text);
double ParseDM(LPCWSTR text);
// The two angles of "lon lat" text (hemisphere letters or signs allowed);
// what is missing stays 0.
void ParseLonLatDMSPair(LPCWSTR text, double& longitude, double& latitude);
void ParseLonLatDMPair(LPCWSTR text, double& longitude, double& latitude);
// The same as a point {longitude, latitude, 0}.
_FPOINT ParseLonLatDMS(LPCWSTR text);
_FPOINT ParseLonLatDM(LPCWSTR text);

// ---- Dates ----

// Local time of `seconds` since 1970-01-01 UTC (0: now) as
// "yyyy/mm/dd hh:mm:ss" with month, day and hour padded by spaces. The count
// is read as unsigned 32 bits (to 2106).
CString FormatDateTime(DWORD seconds);
// "y/m/d h:m:s" (separators / space : \ ; , .) as local time; missing fields
// are the current time's; two-digit years below 40 are 20xx, others 19xx.
// Fields CTime refuses throw its exception (E_FAIL).
DWORD ParseDateTime(LPCWSTR text);
