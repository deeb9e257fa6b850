// The system's temporary folder and unique temporary file names.
#pragma once

#include <string>

#include "platform/wintypes.h"

// The Linux path of the process's private temporary folder: `zelsv-<uid>`
// under $TMPDIR (else /tmp), made with mode 0700 when missing. False with
// the last error set when it cannot be made, or is a link or another
// user's.
bool PrivateTempFolderPath(std::string& folder);

// The temporary folder in Windows form, ending with a separator: a private
// folder "zelsv-<uid>" under $TMPDIR (when it is an absolute path) or /tmp,
// created with mode 0700 when missing. It is refused (ERROR_ACCESS_DENIED)
// when it is a symbolic link, not a folder, or owned by another user; wider
// permissions on our own folder are narrowed to 0700. A folder outside the
// drive map cannot be named and gives ERROR_PATH_NOT_FOUND. Returns the
// length without the terminator when it fits into `bufferLength`
// characters, else the size needed including the terminator (buffer
// untouched); 0 on failure.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);

// Writes into `tempFileName` (MAX_PATH characters) the path + separator +
// up to three characters of the prefix + the number in upper-case hex (up to
// four digits) + ".TMP", for example "ZEL1A2F.TMP". With `unique` 0 the
// numbers are tried in turn from a varying start, each candidate created
// exclusively (never through a symbolic link) with mode 0600 until one is
// new; that number is returned and the empty file stays. With `unique`
// nonzero, its low 16 bits name the file, nothing is created and `unique`
// is returned. 0 on failure: ERROR_BUFFER_OVERFLOW when the path is longer
// than MAX_PATH - 14 characters (so that every name fits MAX_PATH), ERROR_DIRECTORY for a missing folder, ERROR_FILE_EXISTS when
// every number is taken, or the mapping errors of MapWindowsPath.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName);
