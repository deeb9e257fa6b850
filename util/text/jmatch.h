// Japanese-aware text matching: a match function with several modes (the
// folder listings filter names with it), comparisons that can ignore case,
// kana type, width and a leading dash, a Boyer-Moore search, and putting
// text on the clipboard or into an OLE data source and taking it back.
//
// The width and kana conversions are in util/text/kana.h, the kanji variant
// table in util/text/kanji_variants.h; both are included here so that one
// header gives the whole set.
//
// All text is UTF-16 (narrow where a name ends in A). Nothing here throws.
#pragma once

#include "platform/cstring.h"
#include "platform/wintypes.h"
#include "util/text/kana.h"
#include "util/text/kanji_variants.h"

class COleDataSource;

// ---- Regular expressions ----------------------------------------------------

// A compiled regular expression in the ECMAScript grammar (opaque; made by
// CreateRegex, destroyed by DeleteRegex). A null pointer is "no expression".
struct HxRegex;

// Compiles `pattern`; null for a null pattern or one the engine rejects.
HxRegex* CreateRegex(LPCWSTR pattern);
// Destroys an expression of CreateRegex; null is ignored.
void DeleteRegex(HxRegex* expression);

// 1 when `text` matches, else 0 (also for a null text).
//
// Without an expression, by `mode`:
//   0  the text contains `pattern` without regard to case;
//   1  the first such occurrence is at the start of the text;
//   2  text and pattern are equal unit by unit;
//   3  CompareStringW (ignoring case, accents, symbols, kana type and width)
//      finds them equal;
//   4  the text made full-width by ToFullWidthKana contains the pattern unit
//      by unit;
//   other modes never match.
// With an expression `pattern` is not used: mode 0 finds a match anywhere,
// mode 1 a match that begins at the start, any other mode needs the whole
// text to match. An engine failure while matching gives 0.
int MatchText(const HxRegex* expression, LPCWSTR pattern, LPCWSTR text, int mode);

// ---- Comparison -------------------------------------------------------------

// Option flags of CompareTextEx.
constexpr DWORD kCompareIgnoreCase = 0x0001;
constexpr DWORD kCompareIgnoreNonSpace = 0x0002;
constexpr DWORD kCompareIgnoreSymbols = 0x0004;
constexpr DWORD kCompareIgnoreKanaType = 0x0008;
constexpr DWORD kCompareIgnoreWidth = 0x0010;
constexpr DWORD kCompareStringSort = 0x0020;
constexpr DWORD kCompareOrdinal = 0x8000;

// Negative, zero or positive as a is less than, equal to or greater than b.
// Null a: -1 (0 when b is null too); null b: 1. kCompareOrdinal compares
// unit values (without case when kCompareIgnoreCase is set too); otherwise
// a dash character (IsDashChar) that begins both strings is skipped in each
// and the linguistic comparison of CompareStringW decides, with the flags
// above translated to its own.
int CompareTextEx(LPCWSTR a, LPCWSTR b, DWORD flags);
// A dash that begins both strings is skipped in each; then a case-insensitive
// ordinal comparison. Nulls as in CompareTextEx.
int CompareNoCaseSkipDash(LPCWSTR a, LPCWSTR b);

// ---- Boyer-Moore search -----------------------------------------------------

// Index of the first byte of the first occurrence of `pattern` in `text`, or
// -1 (also for null pointers or a negative length). An empty pattern is found
// at 0.
int BoyerMooreSearch(const BYTE* text, int textLength, const BYTE* pattern, int patternLength);
// The same over narrow text; a pattern length below 1 means the pattern's
// whole length up to its terminator.
int BoyerMooreSearchA(LPCSTR text, int textLength, LPCSTR pattern, int patternLength);
// Unit index of the first occurrence of `pattern` in `text` (both
// NUL-terminated), or -1. Matches are searched over the bytes of both
// strings, and only those that begin on a unit boundary count.
int BoyerMooreSearchW(LPCWSTR text, LPCWSTR pattern);

// ---- Clipboard and data sources ---------------------------------------------

// Puts `text` on the clipboard as CF_UNICODETEXT, replacing what it held.
// 1 when the clipboard took it; 0 for a null text, a failed allocation, or a
// clipboard that could not be opened or refused the block.
int SetClipboardText(LPCWSTR text);
int CopyTextToClipboard(LPCWSTR text);
// The same with narrow text as CF_TEXT. 1 for any non-null text (the
// clipboard calls are not checked), 0 for null.
int SetClipboardTextA(LPCSTR text);
// The clipboard's CF_UNICODETEXT or, when absent, its CF_TEXT (converted
// from the process's narrow code page) into `text`, up to the first
// terminator within the block: 1 when it held either, else 0 (`text`
// unchanged).
int GetClipboardText(CString& text);
// Caches `text` in `source` as CF_UNICODETEXT and, converted to the narrow
// code page, as CF_TEXT; a format whose block cannot be allocated is left
// out. 1, or 0 when either argument is null.
int CacheText(COleDataSource* source, LPCWSTR text);
