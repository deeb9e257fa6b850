// Global memory blocks and the clipboard, within the process.
//
// Global memory: a fixed block's handle is its address; a movable block's
// handle is a separate value that GlobalLock turns into the address and
// counts. Every block lives in one process-wide table, so a handle that was
// never allocated or is already freed is refused (ERROR_INVALID_HANDLE)
// instead of being touched.
//
// The clipboard is process-wide and holds one block per format (only
// CF_TEXT and CF_UNICODETEXT are kept). It is opened by one thread at a
// time; it takes ownership of the blocks put into it and frees them when
// they are replaced or emptied.
#pragma once

#include "platform/wintypes.h"

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_DDESHARE = 0x2000;
constexpr UINT GMEM_SHARE = 0x2000;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
// GlobalFlags' answer for a handle that names no block.
constexpr UINT GMEM_INVALID_HANDLE = 0x8000;
// GlobalFlags: the low byte is the lock count.
constexpr UINT GMEM_LOCKCOUNT = 0x00FF;

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;

// A block of `bytes` bytes (0 is allowed); null with ERROR_NOT_ENOUGH_MEMORY
// when it cannot be had, ERROR_INVALID_PARAMETER for unknown flags.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// The block's address; a movable block's lock count goes up by one. Null
// (ERROR_INVALID_HANDLE) for an unknown handle.
LPVOID GlobalLock(HGLOBAL mem);
// Lowers a movable block's lock count: TRUE while it stays locked; FALSE
// with the last error 0 when it reached 0, with ERROR_NOT_LOCKED (158) when
// it was not locked. Fixed blocks: TRUE.
BOOL GlobalUnlock(HGLOBAL mem);
// The block's size in bytes; 0 (ERROR_INVALID_HANDLE) for an unknown handle.
SIZE_T GlobalSize(HGLOBAL mem);
// Lock count in the low byte; GMEM_INVALID_HANDLE for an unknown handle.
UINT GlobalFlags(HGLOBAL mem);
// The handle of the block at address `pointer`; null when none.
HGLOBAL GlobalHandle(LPCVOID pointer);
// Frees the block: null on success, the handle itself on failure (unknown
// handle, or a block that the clipboard owns).
HGLOBAL GlobalFree(HGLOBAL mem);

// FALSE with ERROR_ACCESS_DENIED while another thread has it open.
BOOL OpenClipboard(HWND owner);
// Frees every block the clipboard holds. The clipboard must be open
// (ERROR_CLIPBOARD_NOT_OPEN, 1418, otherwise).
BOOL EmptyClipboard();
// Puts a block of GlobalAlloc under the format; the clipboard owns it from
// then on. Returns the handle, or null (not open, a format other than
// CF_TEXT / CF_UNICODETEXT, a null or unknown handle).
HANDLE SetClipboardData(UINT format, HANDLE mem);
// The block held under the format (still the clipboard's), or null.
HANDLE GetClipboardData(UINT format);
// FALSE with ERROR_CLIPBOARD_NOT_OPEN when the calling thread has not opened it.
BOOL CloseClipboard();
