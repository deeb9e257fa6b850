// The system's message texts for Win32 error codes (FormatMessageW from the
// system table, in English), and the local-memory allocator whose blocks
// FormatMessageW hands out with FORMAT_MESSAGE_ALLOCATE_BUFFER.
#pragma once

#include <cstdarg>

#include "platform/wintypes.h"

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
#ifndef MAKELANGID
#define MAKELANGID(p, s) (static_cast<WORD>((static_cast<WORD>(s) << 10) | static_cast<WORD>(p)))
#endif

// Writes the system's text for `messageId` (a Win32 code, an HRESULT of the
// Win32 facility, or one of the COM codes of winerror.h), ending in CR LF as
// Windows' texts do, and returns its length in characters (terminator not
// counted).
// - flags: FORMAT_MESSAGE_FROM_SYSTEM is required; FORMAT_MESSAGE_ALLOCATE_BUFFER
//   makes `buffer` the address of an LPWSTR that receives a LocalAlloc block
//   of at least `size` characters (free it with LocalFree); without it the
//   text and its terminator must fit into `size` characters
//   (ERROR_INSUFFICIENT_BUFFER). FORMAT_MESSAGE_IGNORE_INSERTS is accepted; a
//   non-zero width (FORMAT_MESSAGE_MAX_WIDTH_MASK bits) turns the text's line
//   breaks into blanks (lines are not wrapped at a smaller width). Any other
//   flag: ERROR_INVALID_PARAMETER.
// - source is not used; languageId 0, 0x0400, 0x0800 or 0x0409, else
//   ERROR_RESOURCE_LANG_NOT_FOUND.
// - Inserts such as %1 stay in the text as they are: `arguments` is never read.
// - A code without a text: 0 and ERROR_MR_MID_NOT_FOUND.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, va_list* arguments);

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Fixed blocks only (the handle is the block's address): flags LMEM_FIXED and
// LMEM_ZEROINIT; other flags give null and ERROR_INVALID_PARAMETER, an
// exhausted heap null and ERROR_NOT_ENOUGH_MEMORY.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Frees a block of LocalAlloc (null is allowed) and returns null.
HLOCAL LocalFree(HLOCAL mem);
