// Win32 files on Linux: CreateFileW with share modes that really separate
// opens (between objects of one process and between processes), the
// delete/move/copy calls that respect them, file attributes, reads and
// writes (with an emulated OVERLAPPED), times and file handles.
//
// Share modes: every open of a regular file carries Linux OFD locks that say
// what it accesses and what it denies to others (sharelock.h). An open fails
// with ERROR_SHARING_VIOLATION when its access is not allowed by the share
// mode of an open already present, or when an open already present accesses
// what it does not share. DeleteFileW, MoveFileExW and CopyFileW take part
// in the same scheme. Programs that do not use this layer are not held back.
//
// Attributes: read-only, hidden, system, archive and temporary are kept in
// the extended attribute "user.zelsv.attributes" (decimal text of the bits).
// On a file system without user extended attributes only read-only is kept,
// as the absence of every write permission bit; the other bits are then
// dropped. A file without any write permission bit also reads as read-only.
// Read-only refuses write access and deletion with ERROR_ACCESS_DENIED, also
// for root.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

// ---- access, sharing, creation ---------------------------------------------

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD DELETE = 0x00010000u;
constexpr DWORD FILE_READ_DATA = 0x0001u;
constexpr DWORD FILE_WRITE_DATA = 0x0002u;
// Without GENERIC_WRITE or FILE_WRITE_DATA: every write goes to the end of
// the file in one step, whatever the file pointer (O_APPEND).
constexpr DWORD FILE_APPEND_DATA = 0x0004u;

constexpr DWORD FILE_SHARE_READ = 0x1u;
constexpr DWORD FILE_SHARE_WRITE = 0x2u;
constexpr DWORD FILE_SHARE_DELETE = 0x4u;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1u;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2u;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4u;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10u;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20u;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100u;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// WRITE_THROUGH opens with O_DSYNC. NO_BUFFERING, RANDOM_ACCESS and
// SEQUENTIAL_SCAN are accepted and change nothing.
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
// The name is taken as written: a name that differs only in case is
// another name (no look through the folder for one).
constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000u;

// ---- positions, sizes, moves -------------------------------------------------

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1u;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2u;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8u;

constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// ---- records -------------------------------------------------------------------

struct OVERLAPPED {
    ULONG_PTR Internal;      // status of the transfer (0 = success)
    ULONG_PTR InternalHigh;  // bytes transferred
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// Status words that Internal holds after a transfer: 0 success, STATUS_PENDING
// never (transfers complete at once), STATUS_END_OF_FILE for a read at or
// past the end, otherwise 0xC0070000 | the Win32 error.
constexpr ULONG_PTR STATUS_PENDING = 0x103;
constexpr ULONG_PTR STATUS_END_OF_FILE = 0xC0000011u;

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
using LPWIN32_FILE_ATTRIBUTE_DATA = WIN32_FILE_ATTRIBUTE_DATA*;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };

// The volume serial number is the low half of the device number, the file
// index the inode number: two handles name one file when both are equal.
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

// ---- opening and handles ---------------------------------------------------------

// Creation: CREATE_NEW on an existing file fails with ERROR_FILE_EXISTS;
// CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed and set
// ERROR_ALREADY_EXISTS (else the last error is 0). A truncating open takes
// its locks before it truncates, so a refused open never destroys a holder's
// data. A missing file gives ERROR_FILE_NOT_FOUND, a missing folder on the
// way ERROR_PATH_NOT_FOUND, a folder ERROR_ACCESS_DENIED. Symbolic links are
// followed, also one whose target is missing: OPEN_ALWAYS and CREATE_ALWAYS
// make the file where the links lead (CREATE_NEW finds the name taken by the
// link and fails with ERROR_FILE_EXISTS). Descriptors are
// close-on-exec whatever the security attributes say. The template is
// ignored. FILE_FLAG_DELETE_ON_CLOSE asks for delete access and removes the
// file when the handle's last reference closes, provided the name still
// names the same file.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// A handle over a descriptor that somebody else opened (a socket, a pipe, a
// host's output). Without ownership, CloseHandle leaves the descriptor open
// and no call seeks or flushes it. Writes always deliver every byte or fail:
// short writes are continued, a non-blocking descriptor is waited for, and a
// reader that went away gives ERROR_BROKEN_PIPE instead of SIGPIPE.
HANDLE WrapFileDescriptor(int fd, bool takeOwnership);

// The descriptor behind a file handle, or -1 (last error ERROR_INVALID_HANDLE).
int FileDescriptorOfHandle(HANDLE file);

// The descriptor of a file handle open for reading, for a sender that may
// keep a duplicate of it to send the file's bytes after the handle is
// closed: that close then drops the handle's share locks itself, so the
// duplicate holds none and nothing is kept locked by a send in progress.
// -1 for a handle of another kind (last error ERROR_INVALID_HANDLE).
int LendFileDescriptor(HANDLE file);

// Gives the open file `file` the permission bits of the open file `model`,
// whatever the umask; its owner keeps write permission (a file written by
// the system is never made one it cannot replace or remove). FALSE with the
// last error set when either handle is no open file or the change fails.
BOOL CopyFilePermissions(HANDLE model, HANDLE file);

// Descriptors 0, 1 and 2, wrapped without ownership the first time they are
// asked for (and again if somebody closed that handle).
HANDLE GetStdHandle(DWORD stdHandle);

DWORD GetFileType(HANDLE file);

// ---- transfers -------------------------------------------------------------------

// Synchronous handles read and write at the file position; with an
// OVERLAPPED they transfer at its offset instead. Handles opened with
// FILE_FLAG_OVERLAPPED need an OVERLAPPED: the transfer happens at once,
// Internal and InternalHigh are filled, the event (if any) is set and the
// call returns TRUE; an overlapped read at or past the end of the file
// returns FALSE with ERROR_HANDLE_EOF.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                         BOOL wait);

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD moveMethod);
DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD moveMethod);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);

// Write time is mtime, access time atime, creation time the birth time
// where the file system records one (else mtime). Setting a creation time
// is accepted and has no effect; a null or zero FILETIME leaves that time.
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);

// ---- names -----------------------------------------------------------------------

BOOL DeleteFileW(LPCWSTR fileName);
// Without MOVEFILE_REPLACE_EXISTING an existing destination gives
// ERROR_ALREADY_EXISTS. Across file systems the file is copied (write time
// and attributes kept) and the source deleted, only with
// MOVEFILE_COPY_ALLOWED (else ERROR_NOT_SAME_DEVICE).
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);
// A second name for an existing file, in the same file system. An existing
// new name gives ERROR_ALREADY_EXISTS, a folder as the existing name
// ERROR_ACCESS_DENIED, another file system ERROR_NOT_SAME_DEVICE, a file
// system without links ERROR_NOT_SUPPORTED. A symbolic link is linked
// itself, not followed.
BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName,
                     LPSECURITY_ATTRIBUTES securityAttributes);
// The source is read with reading and deleting shared, the destination
// written with nothing shared; the destination gets the source's write time
// and attributes. A failed copy removes the destination it made.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);

DWORD GetFileAttributesW(LPCWSTR fileName);
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel,
                          LPVOID fileInformation);
// Settable: read-only, hidden, system, archive, temporary; NORMAL alone
// clears them all.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
BOOL RemoveDirectoryW(LPCWSTR pathName);

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes);

// The Windows form of the program's path (null module) or of the library
// that contains the address `module` (a library's module handle is its load
// address, as dladdr reports it). A buffer too small receives the name cut to
// size - 1 characters and a terminator; the call then returns size and sets
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// ---- the system's own additions ----------------------------------------------------

// Takes the update lock of the folder that holds `path` (the path itself
// need not exist): an exclusive lock on the folder as a file-system object,
// so that every thread and every process that takes it for that folder,
// under whatever spelling, is shut out until CloseHandle of the returned
// handle; a process that dies lets go of its locks. With `wait` the call
// waits while another holds the lock; without, it fails at once with
// ERROR_LOCK_VIOLATION. INVALID_HANDLE_VALUE and the last error when the
// folder cannot be opened. The lock keeps nobody from using the folder: it
// orders only those who take it.
HANDLE LockFolderOfPath(LPCWSTR path, BOOL wait);
// The same, waiting at most `milliseconds` while another holds the lock (0:
// not at all; INFINITE: as LockFolderOfPath with `wait`); past it
// INVALID_HANDLE_VALUE with ERROR_TIMEOUT.
HANDLE LockFolderOfPathWithin(LPCWSTR path, DWORD milliseconds);

// Calls `found` with each name in the folder `folder` that begins with
// `prefix` (compared without regard to case), and whether it is a folder (a
// link counts as what it leads to). Only the folder's listing is read, no
// file is looked at (except a link or an entry whose kind the listing does
// not tell): a folder of many names costs one reading of it. FALSE with the
// last error when the folder cannot be read.
BOOL ListFolderNamesW(LPCWSTR folder, LPCWSTR prefix,
                      const std::function<void(std::u16string_view name, bool isFolder)>& found);

// ---- names of a file the caller holds for deletion ----------------------------------

// For a caller that holds the file at `heldName` with an open `held` that
// has DELETE access. While such an open stands nobody else can open the
// file without sharing deletion (an open on its way in sees it and gives
// up by itself), so these calls ask the share modes of that file nothing
// more, and an open that is merely on its way in or out never refuses them.
// Each fails with ERROR_FILE_NOT_FOUND when `heldName` (or `name`) no longer
// names the held file. New names are taken as written (no look for a name
// that differs in case): the caller has chosen them.
//
// A second name `newName` for the held file; ERROR_ALREADY_EXISTS when the
// name is taken, ERROR_NOT_SUPPORTED on a file system without hard links.
BOOL LinkHeldFileW(HANDLE held, LPCWSTR heldName, LPCWSTR newName);
// The file `replacement` takes the name `heldName` in one step, replacing
// the held file there; the replacement is opened for deletion first, as
// MoveFileExW does. MOVEFILE_WRITE_THROUGH puts the folder on disk.
BOOL ReplaceHeldFileW(HANDLE held, LPCWSTR heldName, LPCWSTR replacement, DWORD flags);
// Removes the name `name` of the held file.
BOOL DeleteHeldFileNameW(HANDLE held, LPCWSTR name);

// ---- locks and readers ----------------------------------------------------------------

// Marks the open file as one that its holder keeps as a lock, for as long
// as the handle stays open, visible to every process (QueryFileHolders).
// FALSE for a handle that carries no share locks.
BOOL MarkFileAsLock(HANDLE file);

// Who holds the file at `path` so that it cannot be deleted at this moment:
constexpr DWORD FILE_HOLDERS_NONE = 0;     // nobody (or the file cannot be looked at)
constexpr DWORD FILE_HOLDERS_READERS = 1;  // only opens that read it and are kept as no lock
constexpr DWORD FILE_HOLDERS_OTHER = 2;    // an open kept as a lock, or one that writes or denies reading
// Opens of `besides`, a handle of the same file that the caller holds
// itself, are not counted.
DWORD QueryFileHolders(LPCWSTR path, HANDLE besides = INVALID_HANDLE_VALUE);

// ---- for the other layers of the platform ------------------------------------------

// The attribute bits of a Linux file from its stat record and the attribute
// store (FindFirstFileW reports the same bits as GetFileAttributesW).
DWORD FileAttributesOfLinuxPath(const std::string& linuxPath, const struct stat& st);
