// The shell's file operation, for sending files to the recycle bin.
//
// The recycle bin is the user's trash of the desktop (the freedesktop.org
// trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash, with "files" and
// "info" folders and a .trashinfo record per file that desktop trash tools
// can restore from). A file is moved there only within its own file system;
// a file elsewhere is refused, as a drive without a recycle bin refuses.
#pragma once

#include "platform/wintypes.h"

constexpr UINT FO_MOVE = 1;
constexpr UINT FO_COPY = 2;
constexpr UINT FO_DELETE = 3;
constexpr UINT FO_RENAME = 4;

using FILEOP_FLAGS = WORD;
constexpr FILEOP_FLAGS FOF_SILENT = 0x0004;
constexpr FILEOP_FLAGS FOF_NOCONFIRMATION = 0x0010;
constexpr FILEOP_FLAGS FOF_ALLOWUNDO = 0x0040;
constexpr FILEOP_FLAGS FOF_NOERRORUI = 0x0400;

struct SHFILEOPSTRUCTW {
    HWND hwnd;
    UINT wFunc;
    LPCWSTR pFrom;     // names, each closed by a zero, the list by a second zero
    LPCWSTR pTo;
    FILEOP_FLAGS fFlags;
    BOOL fAnyOperationsAborted;
    LPVOID hNameMappings;
    LPCWSTR lpszProgressTitle;
};
using LPSHFILEOPSTRUCTW = SHFILEOPSTRUCTW*;

// FO_DELETE only (other operations: ERROR_CALL_NOT_IMPLEMENTED). Each named
// file is moved to the recycle bin when FOF_ALLOWUNDO is set, else deleted.
// No dialog is ever shown. Returns 0 when every name was handled, else the
// Win32 error of the first name that failed (the names after it are left
// alone). Files held open without delete sharing, read-only files and
// folders are refused. Wildcards are not expanded.
int SHFileOperationW(LPSHFILEOPSTRUCTW operation);
