// Full-width and half-width characters and kana with their voiced-sound
// marks. The width of a character is the national-language character type
// (C3_HALFWIDTH); the conversions follow the single-byte and double-byte
// forms of Shift_JIS (code page 932): printable ASCII and half-width
// katakana have full-width double-byte twins. They always use Shift_JIS,
// whatever narrow code page the process converts with; characters that
// Shift_JIS lacks are left as they are.
//
// The string functions take the caller's destination buffer, of the size
// each one states, and return it. Nothing here throws.
#pragma once

#include "platform/wintypes.h"

// 1 when `c` is not a half-width character, else 0.
int IsZenkaku(WCHAR c);
// 1 when `c` is a half-width character, else 0.
int IsHankaku(WCHAR c);

// The full-width form of `c` (ASCII and half-width katakana, marks
// included); other characters and those below U+0020 are returned as given.
WCHAR ToFullWidthChar(WCHAR c);
// The half-width form of `c`: full-width ASCII to ASCII, katakana (and
// hiragana when `convertHiragana` is non-zero) to half-width katakana, a
// voiced or semi-voiced kana to its base without the mark. Characters below
// U+0020, U+30FC and U+2010..U+2015 are returned as given, and so is any
// character without a half-width form.
WCHAR ToHalfWidthChar(WCHAR c, int convertHiragana);
// ToHalfWidthChar into out[0]; when that changed a voiced (semi-voiced)
// kana, the half-width mark U+FF9E (U+FF9F) follows in out[1]. Returns the
// units written, 1 or 2.
int ToHalfWidthKana(WCHAR c, int convertHiragana, WCHAR out[2]);

// Each full-width character of `src` replaced by ToHalfWidthKana's one or
// two units. `dst` holds 2 * length(src) + 1 units. A null or empty source
// gives an empty destination; a null destination gives null.
LPWSTR ToHalfWidthString(LPCWSTR src, LPWSTR dst, int convertHiragana);
// Each character of `src` through ToFullWidthChar, and a voiced or
// semi-voiced mark that follows the base of its kana joined to it (ｶﾞ gives
// ガ). `dst` holds length(src) + 1 units. Nulls as above.
LPWSTR ToFullWidthKana(LPCWSTR src, LPWSTR dst);
// The digits 0-9 made full-width, other characters copied; length(src) + 1.
LPWSTR DigitsToFullWidth(LPCWSTR src, LPWSTR dst);
// Full-width digits made 0-9, other characters copied; length(src) + 1.
LPWSTR DigitsToHalfWidth(LPCWSTR src, LPWSTR dst);

// Byte length of `text` in the process's narrow code page (WcToMb); 0 for a
// null or empty text.
int GetAnsiByteLength(LPCWSTR text);
// Characters of `text`, full-width ones counting twice; 0 for null.
int GetDisplayWidth(LPCWSTR text);
