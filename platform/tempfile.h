// The system's temporary folder and unique temporary file names.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/sharelock.h"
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

// ---- the writers' temporary files --------------------------------------------------
//
// A temporary file is a file whose name has the temporary form (below) and
// that carries FILE_ATTRIBUTE_TEMPORARY. Its writer shows that it lives in
// one of two ways, both gone with its process: a file it writes through one
// handle is open with nothing shared (as HxFile::OpenTemp opens it); a file
// it closes and reopens while it writes, and renames into place at last, is
// marked (OpenTempFileMark): the writer holds a lock on a byte of the file
// (an OFD lock at kTempWriterLockByte, apart from the share modes' bytes, so
// that it neither conflicts with them nor outlives the open file
// description), taken before the attribute is set and held until the file
// is removed or has lost the attribute again. A temporary file whose byte
// nobody holds and that no open keeps from deletion is an orphan: its
// writer is gone. A file of the temporary form without the attribute (a
// user's file of that name) is neither.

// The byte of a temporary file that its writer holds (see sharelock.h for
// the share modes' six bytes from kShareLockBase).
constexpr off_t kTempWriterLockByte = kShareLockBase + 0x100;

// Whether the last name of `path` has the temporary form: "ZEL", one to
// eight hexadecimal digits and ".TMP", without regard to case (what
// GetTempFileNameW makes from the prefix "ZEL", and the names of the files
// that uploads and copies are written into beside their targets).
BOOL IsTempFileName(LPCWSTR path);

// Marks the file at `path`, which the caller has just made under a name of
// its own, as its temporary file, through a descriptor of its own that
// carries no share locks (so that the writer's own opens, the rename that
// puts the file in place and its deletion are never refused for it, and the
// writer may close and reopen the file while it writes): the writer's byte
// is taken (waiting while a sweep looks at the file), then the attribute is
// set. Returns the handle that holds the mark, or INVALID_HANDLE_VALUE with
// the last error set. The mark lasts until CloseTempFileMark, or until the
// writer's process ends.
HANDLE OpenTempFileMark(LPCWSTR path);

// Takes the attribute off the file that `mark` holds, wherever it stands
// now (a file put in place under another name becomes a plain file), and
// only then lets go of the writer's byte and closes the handle. FALSE when
// the attribute could not be taken off (the handle is closed all the same).
BOOL CloseTempFileMark(HANDLE mark);

// Whether the file at `path` is a temporary file, whether its writer still
// writes it or is gone: the name has the temporary form and the file the
// attribute. FALSE for any other name without a look at the disk, and for a
// file that cannot be looked at.
BOOL IsTempFileInUseOrLeft(LPCWSTR path);
// The same for the file open at `file` that was opened by the name `path`:
// the decision on the file really opened (a file renamed into that name
// after a look at the name is still seen).
BOOL IsOpenTempFile(LPCWSTR path, HANDLE file);

// Removes the orphans among the files of the folder `folder` (a Windows
// path, with or without a closing separator): files of the temporary form
// whose name still leads to them, that carry the attribute, whose writer's
// byte nobody holds and that no open keeps from deletion (share modes).
// A file being written is never removed, nor a file without the attribute.
// With `batch` 0 the whole folder is looked at; otherwise at most `batch`
// of its entries, going on where the previous call for the same folder
// stopped (and from the start once the end was reached), so that the work
// of one call is bounded whatever the folder's size and every entry is
// looked at within a few calls. Renames onto names of the temporary form
// must not run meanwhile (the caller holds the folder's update lock).
// Returns the count of files removed; 0 with the last error set when the
// folder cannot be read.
DWORD RemoveOrphanTempFiles(LPCWSTR folder, DWORD batch);
