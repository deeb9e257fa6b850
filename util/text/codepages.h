// Text between UTF-16 and narrow bytes in the process's conversion code page
// (the console code page; 0, the ANSI code page, in a process without a
// console), EUC-JP and JIS to Shift_JIS, an own UTF-8 encoder and decoder,
// block and stream converters between two file objects, and the font record
// in its wide and narrow forms.
//
// No function throws. A conversion that fails or does not fit leaves an
// empty string in the destination and returns 0. Buffers are never written
// beyond the size given; where no size is taken the caller provides room as
// each function states.
#pragma once

#include <cstddef>

#include "platform/cstring.h"
#include "platform/wingdi.h"
#include "platform/wintypes.h"

class CFile;

// ---- Conversion code page ---------------------------------------------------

// 0 until first used; the first conversion that finds it 0 asks
// GetConsoleCP(), and keeps asking while that answers 0.
UINT GetConversionCodePage();
void SetConversionCodePage(UINT codePage);

// ---- Core conversions -------------------------------------------------------

// Narrow `src` of `srcLen` bytes into `dst` of `dstSize` characters (0:
// srcLen + 1), terminated. Returns the characters written, or needed when
// `dst` is null; 0 and an empty `dst` when the text does not fit.
int MbToWc(LPCSTR src, int srcLen, LPWSTR dst, int dstSize);
// Wide `src` of `srcLen` units into `dst` of `dstSize` bytes (0:
// 2 * srcLen + 2), terminated. Returns the bytes written or needed.
int WcToMb(LPCWSTR src, int srcLen, LPSTR dst, int dstSize);

// ---- Strings ----------------------------------------------------------------

// The whole text into `buf` of `bufSize` bytes; empty for null or empty text
// or when it does not fit with its terminator. Returns `buf`.
LPSTR StringToAnsiBuf(LPCWSTR text, LPSTR buf, int bufSize);
CString AnsiToString(LPCSTR text);
// `len` bytes (0: up to the terminator) into `str`; returns its length.
int MbToString(LPCSTR text, int len, CString& str);
// `text` into `buf` of `bufBytes` bytes (bufBytes / 2 characters). Returns buf.
LPWSTR AnsiToWideBuf(LPWSTR buf, LPCSTR text, int bufBytes);
// SetStringN of `src` into `dst` with `size` (below 1: source length + 1).
LPWSTR CopyWideN(LPCWSTR src, LPWSTR dst, int size);
CString CopyString(LPCWSTR text);

// ---- Japanese encodings -------------------------------------------------------

// JIS X 0208 code (two bytes 0x21..0x7E) to Shift_JIS, first byte in the
// high half; 0 when either byte is out of range.
WORD JisToSjis(int j1, int j2);
// EUC-JP bytes to Shift_JIS; `dst` holds at least `len` bytes. No
// terminator. Returns the bytes written. A JIS X 0212 code (0x8F and two
// bytes) gives its character where Shift_JIS holds it, else "?"; codes out
// of range and sequences cut off by the end give nothing.
int EucToSjis(const BYTE* src, int len, BYTE* dst);
// EUC-JP to UTF-16 in the conversion code page; `dst` holds at least
// len + 1 characters. Returns the characters written.
int EucToWide(LPCSTR src, int len, LPWSTR dst);
// `len` bytes (0: up to the terminator) into `str`; returns its length.
int EucToString(LPCSTR src, int len, CString& str);

// ---- Own UTF-8 conversion (independent of the code pages) -----------------------

// `units` UTF-16 units to UTF-8 into `dst` (room for 3 * units + 1 bytes),
// terminated. Returns the bytes written without the terminator.
int WideToUtf8(LPCWSTR text, int units, LPSTR dst);
// `len` UTF-8 bytes into `dst` (room for len + 1 units), terminated.
// Returns the units written.
int Utf8ToWide(LPCSTR src, int len, LPWSTR dst);
// UTF-8 to narrow text in the conversion code page; `dst` holds
// 2 * len + 2 bytes. Returns the bytes written.
int Utf8ToMb(LPCSTR src, int len, LPSTR dst);
// Narrow text in the conversion code page to UTF-8; `dst` holds 3 * len + 1
// bytes. Returns the bytes written without the terminator.
int MbToUtf8(LPCSTR src, int len, LPSTR dst);
// `len` bytes (0: up to the terminator) into `str`; returns its length.
int Utf8ToString(LPCSTR src, int len, CString& str);
// TRUE at the first well-formed two- or three-byte UTF-8 lead sequence.
BOOL HasUtf8Sequence(LPCSTR bytes, int len);

// ---- Block and stream converters between two file objects -------------------------

// The second argument of the stream converters is ignored.
void ConvertStreamWideToUtf8(CFile* src, void* unused, CFile* dst);
void ConvertStreamMbToWide(CFile* src, void* unused, CFile* dst);
void ConvertStreamMbToUtf8(CFile* src, void* unused, CFile* dst);
// Reads up to `count` bytes; returns the bytes read.
UINT ConvertBlockUtf8ToMb(CFile* src, UINT count, CFile* dst);
// Reads up to `count` bytes; returns the bytes written.
UINT ConvertBlockWideToMb(CFile* src, UINT count, CFile* dst);

// ---- Font records -------------------------------------------------------------------


void CopyLogFont(const LOGFONTW* src, LOGFONTW* dst);
void CopyLogFont(const LOGFONTW& src, LOGFONTW& dst);
void LogFontWToA(const LOGFONTW* src, LOGFONTA* dst);
void LogFontAToW(const LOGFONTA* src, LOGFONTW* dst);
// TRUE when the file's Read delivered all 92 bytes.
BOOL ReadLogFont(CFile* file, LOGFONTW* font);
void WriteLogFont(CFile* file, const LOGFONTW* font);
