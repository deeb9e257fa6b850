// Internals shared by the file layer's sources: the kernel object behind a
// file handle, the open routine that CreateFileW and CopyFileW share, the
// attribute store and time conversions. Not for use outside file_*.cpp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/handles.h"
#include "platform/wintypes.h"

class FileRoot;

enum class FileKind { Disk, Char, Pipe, Socket, Other };

class FileObject : public KernelObject {
public:
    FileObject() = default;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;
    // Removes a delete-on-close file (when its name still names it), then
    // closes the descriptors this object owns; that drops its share locks.
    ~FileObject() override;

    int fd = -1;
    int lockFd = -1;           // extra descriptor carrying the share locks, or -1
    bool ownsFd = true;        // false for descriptors wrapped without ownership
    bool wrapped = false;      // came from WrapFileDescriptor / GetStdHandle
    bool overlapped = false;   // opened with FILE_FLAG_OVERLAPPED
    bool canRead = false;      // the access that the handle was granted
    bool canWrite = false;
    bool deleteOnClose = false;
    std::atomic<bool> lent{false};  // its descriptor lent to a sender (LendFileDescriptor)
    FileKind kind = FileKind::Other;
    std::string linuxPath;     // the name it was opened by; empty when wrapped
    std::shared_ptr<const FileRoot> root;  // the file root it was opened under, or null
    dev_t dev = 0;
    ino_t ino = 0;
};

// The handle's file object, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<FileObject> LookupFile(HANDLE h);

FileKind FileKindOfMode(mode_t mode);

// The permission bits of a file that an open creates: 0666 less the umask,
// as CreateFileW makes files.
constexpr mode_t kCreateModeUmask = static_cast<mode_t>(-1);

// Opens a Linux path the way CreateFileW does (access, share, disposition and
// flags as CreateFileW takes them). Null on failure with the last error set;
// on success the last error is 0 or ERROR_ALREADY_EXISTS. A file that the
// open creates gets the permission bits `createMode` whatever the umask
// (kCreateModeUmask: 0666 less the umask); a file that exists keeps its own.
std::shared_ptr<FileObject> OpenFileObject(const std::string& linuxPath, DWORD access,
                                           DWORD share, DWORD disposition,
                                           DWORD flagsAndAttributes,
                                           mode_t createMode = kCreateModeUmask);

// CreateFileW, with the permission bits of a file it creates as
// OpenFileObject takes them: for the service's own files, whose modes do not
// follow the umask.
HANDLE CreateFileWithMode(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          DWORD creationDisposition, DWORD flagsAndAttributes, mode_t createMode);

// The Win32 error for a failed call on `linuxPath` with errno `err`: ENOENT
// becomes ERROR_PATH_NOT_FOUND when the folder that should hold the last
// name is missing, else ERROR_FILE_NOT_FOUND.
DWORD ErrorForPath(const std::string& linuxPath, int err);
DWORD SetLastErrorForPath(const std::string& linuxPath, int err);

// ---- attribute store ----------------------------------------------------------

// Bits that the store keeps.
constexpr DWORD kStoredAttributeBits = 0x1u | 0x2u | 0x4u | 0x20u | 0x100u;

// Stored bits of a file (0 when none are stored or the store is missing).
// `fd` may be -1, then the path is read.
DWORD ReadStoredAttributes(int fd, const std::string& linuxPath);
// Stores the bits (only kStoredAttributeBits count) on an open descriptor or,
// with fd -1, on the path. Falls back to permission bits for read-only where
// the file system has no user extended attributes. False with errno set.
bool WriteStoredAttributes(int fd, const std::string& linuxPath, DWORD bits);
// Read-only by the store or by the absence of every write permission bit.
bool IsReadOnlyFile(int fd, const std::string& linuxPath, const struct stat& st);

// ---- times ------------------------------------------------------------------------

FILETIME FileTimeFromTimespec(const struct timespec& ts);
struct timespec TimespecFromFileTime(const FILETIME& ft);
// Creation time: statx birth time where the file system records it, else mtime.
FILETIME CreationTimeOf(int fd, const std::string& linuxPath, const struct stat& st);

// ---- deleting and renaming ----------------------------------------------------------

// Opens the regular file at `linuxPath` for deletion as Windows does it (delete
// access, everything shared), so that a handle that does not share deleting
// makes it fail with ERROR_SHARING_VIOLATION. Returns the descriptor holding
// the lock (the caller closes it after the unlink or rename), -2 when the file
// cannot carry locks (it is not readable; go ahead without), or -1 with the
// last error set. `st` receives the file's stat record.
int OpenForDeletion(const std::string& linuxPath, struct stat& st, bool refuseReadOnly);
