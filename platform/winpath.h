// Windows path grammar as the system keeps it inside: drive paths ("C:\x"),
// drive-relative ("C:x"), rooted ("\x", on the current drive), relative,
// UNC ("\\server\share\x") and the literal long form ("\\?\C:\x",
// "\\?\UNC\server\share\x"). "/" is taken as a separator everywhere.
//
// Everything here is lexical except the existence tests and
// SetCurrentDirectoryW; the mapping onto Linux paths lives in pathmap.h.
//
// The current folder is the process's own Windows folder: it starts as the
// Linux working directory in Windows form (or, when no mapped root contains
// it, the root of the Z: drive, else of the first mapped drive or share) and
// is changed only by SetCurrentDirectoryW. The Linux working directory is
// never changed, so code that works with Linux paths is not disturbed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

// A full Windows path taken apart.
struct WinPathParts {
    enum class Root { Drive, Unc };
    Root root = Root::Drive;
    WCHAR drive = u'Z';           // upper-case letter, for Root::Drive
    std::u16string server;        // for Root::Unc
    std::u16string share;         // for Root::Unc; empty for "\\server" alone
    std::vector<std::u16string> names;  // folders and the last name, below the root
    bool trailingSeparator = false;     // the path ends with a separator
    bool longForm = false;              // came as "\\?\...": names taken literally
};

// Resolves a path against the current folder by the Win32 full-path rules:
// "." and ".." folded (never above the drive root or the UNC share),
// repeated separators folded, trailing dots and spaces of the last name
// removed. A "\\?\" path is split as it stands (no folding, no trimming).
// Returns false with a Win32 error code in `error` (ERROR_INVALID_NAME for
// an empty path, an empty server name or a malformed long form).
bool ResolveWindowsPath(std::u16string_view path, WinPathParts& out, DWORD& error);

// The text of a full path: "C:\a\b", "C:\" for a drive root, "\\srv\share\a";
// a trailing separator is kept. Long forms are written without "\\?\".
std::u16string FormatWindowsPath(const WinPathParts& parts);

// Win32 error for a name that cannot exist on a Windows volume: characters
// < > : " | and control characters 1-31 (ERROR_INVALID_NAME), and "*" "?"
// unless `allowWildcards`; over 255 UTF-16 units or 255 UTF-8 bytes
// (ERROR_FILENAME_EXCED_RANGE). ERROR_SUCCESS for a valid name.
DWORD CheckWindowsName(std::u16string_view name, bool allowWildcards);

// Forgets the current folder so that the next use takes it again from the
// Linux working directory (the drive map was reloaded).
void ResetCurrentFolder();

// Changes whenever the current folder may have changed (SetCurrentDirectoryW,
// ResetCurrentFolder): what was made of a relative, rooted or drive-relative
// path under one value holds while the value stays. Read it before the path
// is resolved, so that a change on another thread meanwhile gives a new
// value at the next reading.
std::uint64_t CurrentFolderGeneration();

// ---- Win32 ---------------------------------------------------------------

// Full path of `fileName` into `buffer`. Returns the length without the
// terminator when it fits into `bufferLength` characters, else the size
// needed including the terminator (buffer untouched); 0 on failure with the
// last error set. `filePart` (optional) receives the last name in the buffer,
// or null when the path ends with a separator. "\\?\" paths are copied
// unchanged.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);

// The current folder, without a trailing separator except at a root; same
// size rules as GetFullPathNameW.
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);

// Makes an existing folder the current one (ERROR_DIRECTORY for a file,
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing one). The drive's
// folder is remembered for later "X:name" paths.
BOOL SetCurrentDirectoryW(LPCWSTR pathName);

// ---- shell path functions ------------------------------------------------

// FALSE for a rooted path ("\x", "/x", "\\srv\x"), a path with a drive ("C:",
// "C:x") and a URL ("scheme:..."); TRUE otherwise (also for null or empty).
BOOL PathIsRelativeW(LPCWSTR path);

// TRUE when the path names an existing file or folder.
BOOL PathFileExistsW(LPCWSTR path);

// FILE_ATTRIBUTE_DIRECTORY (0x10) when the path names an existing folder,
// else FALSE.
BOOL PathIsDirectoryW(LPCWSTR path);

// Writes into `path` (MAX_PATH characters) the relative path that leads from
// `from` to `to`: ".\x" below `from`, "..\x" above it. `from` names a folder
// when `attrFrom` has FILE_ATTRIBUTE_DIRECTORY, else a file whose folder
// counts; likewise `to` (its last name is kept either way). Names compare
// without case; both paths must share their root (drive or UNC share, or
// both rooted or both relative), else FALSE. Purely lexical.
BOOL PathRelativePathToW(LPWSTR path, LPCWSTR from, DWORD attrFrom, LPCWSTR to, DWORD attrTo);
