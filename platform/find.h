// Folder searches: FindFirstFileW, FindNextFileW, FindClose.
//
// The pattern is the last name of the path; the folder before it goes
// through the drive map (pathmap.h). Matching ignores case; "*" stands for
// any run of characters, "?" for one character other than a dot (at a dot or
// at the end of the name a run of "?" stands for nothing, so "a?.txt" finds
// "a.txt"), a dot followed by "*" or "?" or closing the pattern also matches
// the end of a name, so "*.*" matches names without a dot too, and a "*"
// followed by a dot never takes the last dot of a name, so "*." matches only
// names without a dot, as on Windows. A pattern keeps the dots and spaces
// that close it. "." and ".." are reported in a folder below a root
// when the pattern matches them. Results come in the order NTFS gives:
// ordinal by the upper-cased UTF-16 name. The search reads the whole folder
// at FindFirstFileW; later changes to the folder are not seen by it.
//
// The record's times are FILETIMEs in UTC (creation is the birth time where
// the file system keeps one, else the last write), the attributes those of
// GetFileAttributesW (file.h); cAlternateFileName stays empty (no 8.3 names).
#pragma once

#include "platform/wintypes.h"

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
static_assert(sizeof(WIN32_FIND_DATAW) == 592);

// A search handle and the first match, or INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND (nothing matches, or the pattern is empty because the
// path ends with a separator), ERROR_PATH_NOT_FOUND (missing folder) or the
// mapping errors of MapWindowsPath.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);

// The next match; FALSE with ERROR_NO_MORE_FILES after the last.
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);

// Closes a search handle (ERROR_INVALID_HANDLE for any other handle).
BOOL FindClose(HANDLE findFile);
