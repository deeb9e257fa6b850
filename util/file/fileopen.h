// Existence tests, file times and find records, and the open, move, recycle
// and delete functions through which the rest of the system reaches files.
//
// Every file object handed out here belongs to the caller, who closes and
// deletes it; deleting a lock object is what releases the lock. The open
// functions return null on every failure and pass no reason on.
#pragma once

#include "platform/cstring.h"
#include "platform/find.h"
#include "platform/wintypes.h"

class CFile;
class HxFile;

// ---- existence and drives ---------------------------------------------------

// The drive's availability (probed at most once a second per drive letter),
// then the system's existence test; files and folders both count.
BOOL FileExistsFast(LPCWSTR path);
// The same as FileExistsFast; the retry flag is accepted and changes nothing.
BOOL FileExistsEx(LPCWSTR path, BOOL retry);
// FALSE for a null or empty path; TRUE for any path that does not begin with
// a drive letter and a colon (UNC, relative, long-path form); for "X:..." the
// remembered result of the drive's last probe when it is younger than one
// second, else a fresh probe of "X:\".
BOOL IsDriveAvailable(LPCWSTR path);
// Process identifier plus thread identifier (wrapping 32-bit sum).
DWORD GetProcessThreadNumber();

// ---- find record and times ----------------------------------------------------

// The first find record of the long-path form of `path` (wildcards allowed;
// a folder path without a closing backslash gives the folder's own record).
// `data` may be null.
BOOL GetFileFindData(LPCWSTR path, WIN32_FIND_DATAW* data);
// The last-write time (UTC) from the find record.
BOOL GetFileWriteTime(LPCWSTR path, FILETIME* lastWrite);
BOOL GetLastWriteTime(LPCWSTR path, FILETIME* lastWrite);
// TRUE when `time` (as an unsigned 64-bit number) is before the file's
// last-write time; FALSE for a null, empty or missing path.
BOOL IsFileNewer(LPCWSTR path, const FILETIME* time);
BOOL IsFileNewerValue(LPCWSTR path, FILETIME time);
// Each time pointer may be null.
BOOL GetFileTimes(LPCWSTR path, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
BOOL SetFileTimes(LPCWSTR path, const FILETIME* creation, const FILETIME* lastAccess,
                  const FILETIME* lastWrite);
// Sets all three times to the current system time.
void TouchFile(LPCWSTR path);

// ---- opening ---------------------------------------------------------------------

// Mode 0: null, nothing opened. Mode 1: read, writing by others denied
// (0x8020). Any other mode: read and write, nothing shared (0x0012): a lock
// that stands while the caller keeps the object.
CFile* OpenFileForAccess(LPCWSTR path, int mode);
// An http/https URL, an ftp URL or a local file, tried in that order, open
// for reading; null when none gives a file.
CFile* OpenAnyForRead(LPCWSTR path);
// A local file opened for reading with writing by others denied; null when
// it does not exist or cannot be opened.
HxFile* OpenLocalForRead(LPCWSTR path);
// An existing file of that name is deleted first; the new, empty file is
// open for reading and writing with nothing shared (buffered while the
// process-wide buffering mode is 1). Null on failure.
HxFile* CreateFileForWrite(LPCWSTR path);
HxFile* CreateFileForWriteAlias(LPCWSTR path);
// A new file of that name, exclusive, hidden and deleted by the system when
// it is closed; null on failure.
HxFile* CreateTempNamedFile(LPCWSTR path);

// ---- moving and deleting -----------------------------------------------------------

// Replaces an existing destination; copies and deletes across volumes.
// FALSE for a null or empty path without asking the system.
BOOL MoveFileReplace(LPCWSTR source, LPCWSTR destination);
// Registers the move for the next system start.
BOOL MoveFileAtReboot(LPCWSTR source, LPCWSTR destination);

constexpr int RECYCLE_DELETE = 0;               // delete permanently
constexpr int RECYCLE_ONLY = 1;                 // recycle bin only
constexpr int RECYCLE_OR_DELETE = 2;            // recycle bin, else delete
constexpr int RECYCLE_CLEAR_ATTRIBUTES = 0x1000;  // first clear read-only and hidden

// 0 failure; 1 recycled (or deleted in mode 0); 2 the recycle bin refused and
// the file was deleted (mode 2 only).
int RecycleFile(LPCWSTR path, int mode);
// TRUE for an extension ".tmp" (any case) or a file directly in the system's
// temporary folder.
BOOL IsTempFile(LPCWSTR path);
// Closes and deletes `file` when given, then deletes the file named `path`
// when it is not empty (failure ignored).
void CloseAndDelete(CFile* file, LPCWSTR path);
