// The OLE automation conversions between doubles and DECIMAL values.
//
// A double becomes the DECIMAL of its value rounded to 15 significant
// digits (halves away from zero), with at most 28 decimals and the fewest
// decimals that hold it: 0.1 + 0.2 becomes 0.3, 1e20 the integer
// 100000000000000000000, 1.5e-30 zero. Values beyond the 96-bit range
// (about 7.92e28) and non-finite doubles give DISP_E_OVERFLOW.
//
// A DECIMAL becomes the double nearest to its exact value. A scale above
// 28 or a sign byte other than 0 and DECIMAL_NEG is E_INVALIDARG.
//
// Both are also exports of the system module "oleaut32", so the optional-API
// loader finds them by name.
#pragma once

#include "platform/com/decimal.h"
#include "platform/wintypes.h"

HRESULT VarDecFromR8(double value, DECIMAL* out);
HRESULT VarR8FromDec(const DECIMAL* in, double* out);
