// The colour notations of the settings store's colour values
// (HxProfile::GetProfileColor, util/sys/profile.h) and their conversions.
#pragma once

#include "platform/cstring.h"
#include "platform/wintypes.h"
#include "util/sys/profile.h"

// "RGB(r,g,b)", "#rrggbb", "ARGB(a,r,g,b)", "CMYK(c,m,y,k)", "CMY(c,m,y)"
// (percent) or a plain decimal number; 0 when none applies.
COLORREF ParseColorSpec(LPCWSTR text);
CString ToUpperCopy(LPCWSTR text);
// Percentages 0 to 100.
COLORREF CmykToRgb(int c, int m, int y, int k);
// Fractions 0 to 1: each channel 1 - min(1, x * (1 - k) + k).
void CmykToRgbUnit(double c, double m, double y, double k, double* r, double* g, double* b);
// fraction * 255 + 0.5, truncated; below 1 gives 0, above 254 gives 255.
BYTE UnitToByte(double fraction);
// The decimal value plus 0.5, truncated; no number gives 0.
int ParsePercent(LPCWSTR text);
