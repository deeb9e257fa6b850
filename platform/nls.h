// National-language functions: CompareStringW, a linguistic comparison in
// the manner of the system's word sort. Every locale compares alike.
//
// Levels, compared in turn: the characters themselves (symbols before
// digits before letters before kana before everything else; letters without
// their case, width, accent or kana type), then accents (none before any),
// then case, width and kana type (lower case before upper case, the narrow
// form before the full-width one, hiragana before katakana), and last the
// characters that the word sort passes over (hyphen and apostrophe) in
// their order.
#pragma once

#include "platform/wintypes.h"

constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_INVARIANT = 0x007F;

constexpr DWORD NORM_IGNORECASE = 0x00000001;
constexpr DWORD NORM_IGNORENONSPACE = 0x00000002;
constexpr DWORD NORM_IGNORESYMBOLS = 0x00000004;
constexpr DWORD SORT_STRINGSORT = 0x00001000;
constexpr DWORD NORM_IGNOREKANATYPE = 0x00010000;
constexpr DWORD NORM_IGNOREWIDTH = 0x00020000;

constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;

// Lengths in units; -1 (any negative value) reads up to the terminator.
// Returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; 0 on failure
// with the last error ERROR_INVALID_PARAMETER (a null string with a length
// other than 0) or ERROR_INVALID_FLAGS (a flag outside those above).
int CompareStringW(LCID locale, DWORD flags, LPCWSTR string1, int count1, LPCWSTR string2, int count2);

// ---- Character types --------------------------------------------------------

constexpr DWORD CT_CTYPE1 = 0x0001;
constexpr DWORD CT_CTYPE2 = 0x0002;
constexpr DWORD CT_CTYPE3 = 0x0004;

constexpr WORD C3_NONSPACING = 0x0001;
constexpr WORD C3_KATAKANA = 0x0010;
constexpr WORD C3_HIRAGANA = 0x0020;
constexpr WORD C3_HALFWIDTH = 0x0040;
constexpr WORD C3_FULLWIDTH = 0x0080;
constexpr WORD C3_IDEOGRAPH = 0x0100;

// Types of `count` units of `src` (-1: up to the terminator, which is typed
// too) into `charType`, one word per unit. Only CT_CTYPE3 is answered, with
// the bits above: each unit is half-width or full-width (full-width: East
// Asian wide and full-width characters, and the ambiguous ones outside the
// Latin letters, as a Japanese system shows them), kana and ideographs as
// their blocks say, combining marks non-spacing. Every locale answers alike.
// FALSE with ERROR_INVALID_FLAGS for another type, ERROR_INVALID_PARAMETER
// for null pointers or a count of 0.
BOOL GetStringTypeExW(LCID locale, DWORD infoType, LPCWSTR src, int count, WORD* charType);
BOOL GetStringTypeW(DWORD infoType, LPCWSTR src, int count, WORD* charType);
