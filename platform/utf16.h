// UTF-16 text at the edges: the system keeps its text as char16_t; Linux
// speaks UTF-8. These helpers are lossless for valid input and replace
// malformed sequences (lone surrogates, bad UTF-8) with U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// The pieces the code-page functions build their UTF-8 page from.
// UTF-16 text appended as UTF-8, as Utf16ToUtf8 converts it; with `strict` a
// lone surrogate ends the conversion with false instead (`out` then holds
// what came before it).
bool AppendUtf16AsUtf8(std::string& out, std::u16string_view utf16, bool strict);
// One code point (at most U+10FFFF, no surrogate) appended as one UTF-16
// unit or a surrogate pair.
void AppendUtf16(std::u16string& out, char32_t cp);

// Length of a NUL-terminated UTF-16 string; 0 for null.
std::size_t WStrLen(const WCHAR* s);

// A null pointer reads as an empty string.
inline std::u16string_view WStrView(const WCHAR* s) {
    return s ? std::u16string_view(s, WStrLen(s)) : std::u16string_view();
}

// Simple case mapping of one UTF-16 unit (ASCII, Latin-1, Greek, Cyrillic and
// the full-width Latin letters), as the system's case-insensitive comparisons
// need it.
// (ASCII inline: names and keys nearly always are.)
WCHAR WCharUpperBeyondAscii(WCHAR c);
inline WCHAR WCharUpper(WCHAR c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c;
    return WCharUpperBeyondAscii(c);
}
WCHAR WCharLower(WCHAR c);

// Ordinal comparison ignoring case (by upper-cased units): <0, 0, >0.
int WStrCompareNoCase(std::u16string_view a, std::u16string_view b);

// u"..." literals in tests and code read naturally; this makes a UTF-16 copy
// of a UTF-8 literal where that is handier.
inline std::u16string U16(std::string_view utf8) { return Utf8ToUtf16(utf8); }
