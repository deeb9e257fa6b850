// printf-style formatting of UTF-16 text with the framework's wide rules:
//   %s  wide string (const WCHAR*), %S narrow string (const char*, ANSI code
//       page); the prefixes h (narrow) and l/w (wide) override either letter.
//       A null pointer prints "(null)". Precision counts UTF-16 units.
//   %c  WCHAR (promoted to int), %C narrow char; h and l/w as for strings.
//   %d %i %u %o %x %X  with the flags - + space # 0, width, precision and *;
//       the size prefixes hh, h, l (32 bits: Windows' long), ll, I64, I32,
//       I (pointer size), z, t, j.
//   %p  the pointer as 16 upper-case hexadecimal digits.
//   %f %F %e %E %g %G %a %A  doubles, as the C library prints them.
//   %%  a percent sign. Any other directive is copied through unchanged.
// The format is never caller text in the class code: callers pass their own
// format literals.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/wintypes.h"

std::u16string FormatStringV(const WCHAR* format, va_list args);
std::u16string FormatString(const WCHAR* format, ...);
