// Small text jobs over NUL-terminated UTF-16 strings (and narrow strings
// where a name ends in A): bounded copy, hexadecimal and decimal number
// parsing, tokenizers that understand double-quoted fields, splitting into
// arrays, dash characters, case-insensitive search, trimming of trailing
// blanks.
//
// Lengths and sizes count code units (bytes for narrow strings). None of
// these functions reports errors; the copying split functions throw the
// framework's memory exception (std::bad_alloc for the vector forms) when an
// allocation fails.
//
// The tokenizers cut the caller's text in place (they write 0 units into it)
// and return pointers into it. StrTokQuoted and CsvTok share ONE process-wide
// cursor; StrTokQuotedR and CsvTokR called without a cursor each use a
// process-wide default cursor of their own. Those cursors are not guarded:
// use them from one thread at a time. The forms with a caller's cursor are
// safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/afxcoll.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

// Array of pointers into a text cut in place.
using HxTokenPtrArray = CArray<LPWSTR, LPWSTR>;

// ---- Bounded copy ---------------------------------------------------------

// Copies `src` into the buffer `dst` of `size` units (terminator included),
// cutting it to size - 1 units when it is longer. Returns 1 when it wrote
// into `dst`, 0 when it left it as it was (size below 1; empty or null source
// on an already empty buffer; `dst` already equal to the whole source).
int SetStringN(LPWSTR dst, LPCWSTR src, int size);

// ---- Hexadecimal and decimal numbers -------------------------------------

// Reads at most `n` units. Units before the first non-zero digit are
// skipped ('-' among them sets the sign); after it, the first unit that is
// not a digit ends the number. Values wrap to 32 or 64 bits.
LONG ParseHexN(LPCWSTR text, int n);
LONGLONG ParseHexN64(LPCWSTR text, int n);
LONG ParseHexNA(LPCSTR text, int n);
LONGLONG ParseHexN64A(LPCSTR text, int n);

// The whole text; null or empty gives 0.
LONG HexToInt(LPCWSTR text);
LONGLONG HexToInt64(LPCWSTR text);
LONG HexToInt(const CString& text);
LONGLONG HexToInt64(const CString& text);
LONG HexToIntA(LPCSTR text);
LONGLONG HexToInt64A(LPCSTR text);

// Decimal digits by the same rule (multiplied by 10).
LONG ParseDecN(LPCWSTR text, int n);
LONGLONG ParseDecN64(LPCWSTR text, int n);
LONG ParseDecNA(LPCSTR text, int n);
LONGLONG ParseDecN64A(LPCSTR text, int n);

// The first `n` units (at most 99; more are cut to 99) converted like the
// runtime's text-to-double conversion; no number gives 0.0.
double FieldToDouble(LPCWSTR text, int n);
double FieldToDoubleA(LPCSTR text, int n);

// ---- Trimming -------------------------------------------------------------

// Copies `n` units of `src` to `dst` (which may overlap it), removes trailing
// U+0020 and U+3000 and terminates; `dst` holds at least n + 1 units.
LPWSTR TrimRightBlanks(LPCWSTR src, int n, LPWSTR dst);
// Narrow form: trailing 0x20 bytes and Shift_JIS ideographic spaces 81 40.
LPSTR TrimRightBlanksA(LPCSTR src, int n, LPSTR dst);

// ---- Tokenizers -----------------------------------------------------------

// Like wcstok, over the shared cursor, with double-quoted tokens. Each
// delimiter entry is one unit, or a whole surrogate pair. `quoted` (may be
// null) is set to 1 when the token was quoted, else 0.
LPWSTR StrTokQuoted(LPWSTR text, LPCWSTR delimiters, int* quoted = nullptr);

// The empty-field mode: store this in *mode before each call.
constexpr int kStrTokEmptyFields = 999;

// Same with the caller's cursor (null: a process-wide default). `mode` (may
// be null) is read and reset to 0 on entry; 999 selects the empty-field
// mode; on return it is 1 for a quoted token.
LPWSTR StrTokQuotedR(LPWSTR text, LPCWSTR delimiters, LPWSTR* cursor, int* mode);

// Next field of a comma-separated line, over the shared cursor; a line break
// ends the record.
LPWSTR CsvTok(LPWSTR text);
LPWSTR CsvTokR(LPWSTR text, LPWSTR* cursor);

// Where the next StrTokQuoted / CsvTok call with a null text continues.
LPWSTR GetTokenCursor();

// Replaces each pair of consecutive quote characters by one, in place.
LPWSTR CollapseDoubledQuotes(LPWSTR text);

// ---- Splitting into arrays ------------------------------------------------

// Fields by CsvTok, cut in place; the array is emptied first. Returns its size.
int SplitCsvInPlace(LPWSTR text, HxTokenPtrArray& fields);
// Fields by CsvTok (null delimiters) or StrTokQuoted over a private copy;
// emptied first. 0 for a null or empty text.
int SplitText(LPCWSTR text, CStringArray& fields, LPCWSTR delimiters = nullptr);
int SplitTextToVector(LPCWSTR text, std::vector<std::u16string>& fields,
                      LPCWSTR delimiters = nullptr);
// Fields as wcstok gives them (runs of delimiters count as one, no quotes).
int SplitTokInPlace(LPWSTR text, LPCWSTR delimiters, HxTokenPtrArray& fields);
int SplitTok(LPCWSTR text, LPCWSTR delimiters, CStringArray& fields);
int SplitTokToVector(LPCWSTR text, LPCWSTR delimiters, std::vector<std::u16string>& fields);
// Fields each ended by '|' (text after the last bar is no field), cut in
// place. The in-place form stores at most `maxCount` pointers; SplitBar
// appends. Both return the number of fields stored.
int SplitBarInPlace(LPWSTR* fields, int maxCount, LPWSTR text);
int SplitBar(LPWSTR text, CStringArray& fields);
// Lines ended by LF, CR or CR LF, cut in place and appended; returns the
// array's size (0 for a null or empty text).
int SplitLines(LPWSTR text, CStringArray& lines);

// ---- Characters and search ------------------------------------------------

// 1 for '-', U+30FC, U+2010..U+2015, U+2212 and U+FF70; else 0.
int IsDashChar(WCHAR c);

// First case-insensitive occurrence of `pattern` that does not begin inside
// a surrogate pair; null when none or for an empty pattern.
LPCWSTR FindNoCase(LPCWSTR text, LPCWSTR pattern);
inline LPWSTR FindNoCase(LPWSTR text, LPCWSTR pattern) {
    return const_cast<LPWSTR>(FindNoCase(static_cast<LPCWSTR>(text), pattern));
}
// `whole`: the whole text must equal the pattern; `matchCase`: ordinal.
LPCWSTR FindText(LPCWSTR text, LPCWSTR pattern, BOOL whole, BOOL matchCase);
