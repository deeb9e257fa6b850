// The C runtime's wide-string routines that the text utilities are built
// on, over the system's UTF-16 text (the C library's own wide functions work
// on 32-bit wchar_t). Numbers are read as in the "C" locale.
#pragma once

#include "platform/wintypes.h"

// wcstok with an explicit position: skips leading delimiters, cuts the next
// token in place. A null `text` continues at *context.
LPWSTR WcsTokR(LPWSTR text, LPCWSTR delimiters, LPWSTR* context);
// wcstok with the calling thread's own position.
LPWSTR WcsTok(LPWSTR text, LPCWSTR delimiters);

// wcstod: leading white space, optional sign, digits, decimal point and
// exponent (also "inf", "nan" and hexadecimal forms); stops at the first
// unit that does not fit; no number gives 0.0 and *end = text. A value out
// of range gives +-HUGE_VAL or 0 as strtod does.
double WcsToD(LPCWSTR text, LPCWSTR* end = nullptr);

// _wtoi: leading white space, optional sign, decimal digits; clamped to the
// 32-bit range. Null or no digits give 0.
INT WcsToI(LPCWSTR text);
