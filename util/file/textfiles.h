// Conversions between UTF-16 and narrow text in a Windows code page, tests
// and guesses on narrow text, surrogate-aware character counting, whole text
// files as strings with a byte-order mark, and URL escaping.
//
// Code pages are Windows code-page numbers: 0 ANSI, 1 OEM, 65001 UTF-8; a
// negative code page asks the string converters to guess from the text.
// Narrow strings are std::string, wide strings std::u16string. Nothing here
// throws or reports an error: a failed conversion gives an empty result or 0,
// buffers are never written beyond the size given and texts never read
// beyond the length given.
//
// The functions with the suffix Ex are twins for texts of any length: they
// convert through the chunked converters and take unsigned sizes.
#pragma once

#include <string>

#include "platform/wintypes.h"

class CFile;

// ---- buffer conversions (the terminator always fits) -------------------------

// Length in bytes, or <= 0 for the text up to its terminator; size in
// characters. Returns the characters written (terminator not counted); a
// failed or non-fitting conversion leaves an empty string.
int MultiByteToWideBuffer(LPCSTR text, int length, LPWSTR dest, int size, int codePage);
int OemToWideBuffer(LPCSTR text, int length, LPWSTR dest, int size);
// Length in characters, or <= 0 for the whole text; size in bytes.
int WideToMultiByteBuffer(LPCWSTR text, int length, LPSTR dest, int size, int codePage);
int WideToOemBuffer(LPCWSTR text, int length, LPSTR dest, int size);

// ---- string conversions -------------------------------------------------------

std::string WideToMultiByteString(LPCWSTR text, int codePage);
std::string WideToOemString(LPCWSTR text);
std::u16string MultiByteToWideString(LPCSTR text, int codePage);
std::u16string OemToWideString(LPCSTR text);

// ---- tests on narrow text (length < 0: the whole text) ---------------------------

BOOL IsUtf8Text(LPCSTR bytes, int length);
BOOL HasUtf8Error(LPCSTR bytes, int length);
// -1 / 1: a zero byte at an even / odd position (UTF-16BE / LE); 2: UTF-8;
// 0: nothing decided, or not UTF-8.
int GuessTextEncoding(LPCSTR bytes, int length);

// ---- UTF-16 units and characters -----------------------------------------------------

BOOL IsHighSurrogate(WCHAR unit);
BOOL IsLowSurrogate(WCHAR unit);
BOOL IsSurrogate(WCHAR unit);
// A surrogate unit and the unit after it count as one character.
int CountCharacters(LPCWSTR text);
std::u16string MidCharacters(LPCWSTR text, int first, int count);

// ---- whole text files as strings ----------------------------------------------------

// UTF-8 (EF BB BF), UTF-16LE (FF FE) or ANSI text; FALSE for a null or empty
// file.
BOOL LoadText(CFile* file, std::u16string& text);
// The file that OpenAnyForRead opens (a local file or a downloaded URL).
BOOL LoadTextFile(LPCWSTR path, std::u16string& text);
// Mode 1: UTF-8 with its mark; 2: UTF-16LE with its mark; other: ANSI.
void SaveText(CFile* file, const std::u16string& text, int mode);
void SaveTextFile(LPCWSTR path, const std::u16string& text, int mode);

// ---- URL escaping ------------------------------------------------------------------------

// Every byte of the converted text as "%XX"; with a null destination the size
// needed (3 x bytes + 1), else the number of bytes of the converted text.
int UrlEscapeToBuffer(LPCWSTR text, LPSTR dest, int size, int codePage);
int UrlEscapeToBufferW(LPCWSTR text, LPWSTR dest, int size, int codePage);
std::string UrlEscape(LPCWSTR text, int codePage);
std::u16string UrlEscapeW(LPCWSTR text, int codePage);
// "%XY" becomes a byte, "+" a space; an incomplete "%" at the end is dropped.
std::u16string UrlUnescape(LPCSTR text, int codePage);
// 0-9, A-F, a-f give 0 to 15; any other character 0.
int HexDigitValue(int ch);

// ---- the same for texts of any length -------------------------------------------------------

// Length 0: the whole text. Destination null or size 0: the size needed.
SIZE_T WideToMultiByteChunked(LPCWSTR text, SIZE_T length, LPSTR dest, SIZE_T size, int codePage);
SIZE_T WideToOemChunked(LPCWSTR text, SIZE_T length, LPSTR dest, SIZE_T size);
SIZE_T MultiByteToWideChunked(LPCSTR text, SIZE_T length, LPWSTR dest, SIZE_T size, int codePage);
SIZE_T OemToWideChunked(LPCSTR text, SIZE_T length, LPWSTR dest, SIZE_T size);

std::string WideToMultiByteStringEx(LPCWSTR text, int codePage);
std::string WideToOemStringEx(LPCWSTR text);
std::u16string MultiByteToWideStringEx(LPCSTR text, int codePage);
std::u16string OemToWideStringEx(LPCSTR text);

// Length 0: the whole text.
BOOL IsUtf8TextEx(LPCSTR bytes, SIZE_T length);
BOOL HasUtf8ErrorEx(LPCSTR bytes, SIZE_T length);
int GuessTextEncodingEx(LPCSTR bytes, SIZE_T length);

BOOL IsHighSurrogateEx(WCHAR unit);
BOOL IsLowSurrogateEx(WCHAR unit);
BOOL IsSurrogateEx(WCHAR unit);
SIZE_T CountCharactersEx(LPCWSTR text);
std::u16string MidCharactersEx(LPCWSTR text, INT_PTR first, SIZE_T count);

BOOL LoadTextEx(CFile* file, std::u16string& text);
BOOL LoadTextFileEx(LPCWSTR path, std::u16string& text);
void SaveTextEx(CFile* file, const std::u16string& text, int mode);
void SaveTextFileEx(LPCWSTR path, const std::u16string& text, int mode);

SIZE_T UrlEscapeToBufferEx(LPCWSTR text, LPSTR dest, SIZE_T size, int codePage);
SIZE_T UrlEscapeToBufferWEx(LPCWSTR text, LPWSTR dest, SIZE_T size, int codePage);
std::string UrlEscapeEx(LPCWSTR text, int codePage);
std::u16string UrlEscapeWEx(LPCWSTR text, int codePage);
