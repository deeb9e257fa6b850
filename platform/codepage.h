// Code pages: narrow text in a Windows code page <-> UTF-16, with the
// semantics of the Win32 conversion functions (size queries, "does not fit",
// MB_ERR_INVALID_CHARS, Windows' substitution rules). Backed by glibc iconv.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_MACCP = 2;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF7 = 65000;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst,
                        int dstChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst,
                        int dstBytes, LPCSTR defaultChar, LPBOOL usedDefaultChar);

// The whole of `text` converted as MultiByteToWideChar converts it (flags 0:
// substitution, never failure, for bad bytes). Empty for empty text, and when
// the conversion fails (last error set as the Win32 call sets it; text longer
// than INT_MAX bytes: ERROR_ARITHMETIC_OVERFLOW).
std::u16string MultiByteToUtf16String(UINT codePage, std::string_view text);

// The process's ANSI and OEM code pages (settings ZELSV_ACP and ZELSV_OEMCP,
// default 932 for both). GetConsoleCP is 0 in a process without a console.
UINT GetACP();
UINT GetOEMCP();
UINT GetConsoleCP();
UINT GetConsoleOutputCP();

// Changes the ANSI and OEM code pages of the process (932, 437, 1252 or
// 65001). For tests and for the host; FALSE (ERROR_INVALID_PARAMETER) and no
// change for a code page that is not supported.
BOOL SetProcessCodePages(UINT acp, UINT oemcp);
// Declares the process's console code page (ZELSV_CONSOLECP, default 0);
// 0 means no console. The host's client-script runner declares one with the
// OEM code page. FALSE (ERROR_INVALID_PARAMETER) for an unsupported page.
BOOL SetProcessConsoleCodePage(UINT codePage);

BOOL IsValidCodePage(UINT codePage);
BOOL IsDBCSLeadByte(BYTE c);
BOOL IsDBCSLeadByteEx(UINT codePage, BYTE c);
