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
