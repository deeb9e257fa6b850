// CreateFileW and file handles.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/file_object.h"
#include "platform/fileroot.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/sharelock.h"
#include "platform/winerror.h"

FileObject::~FileObject() {
    if (deleteOnClose && !linuxPath.empty()) {
        // Only the file this handle opened: somebody may have put another
        // file under the name since. The name is taken where the file was
        // opened, whichever thread closes it.
        ScopedFileRoot where(root);
        struct stat now;
        if (rooted::Lstat(linuxPath, &now) == 0 && now.st_dev == dev && now.st_ino == ino)
            rooted::Unlink(linuxPath);
    }
    // A duplicate lent to a sender keeps the description, and with it the
    // locks, open after this close: they are dropped here.
    if (lent.load(std::memory_order_relaxed) && lockFd >= 0 && lockFd == fd) {
        struct flock all {};
        all.l_type = F_UNLCK;
        all.l_whence = SEEK_SET;
        fcntl(fd, F_OFD_SETLK, &all);
    }
    if (lockFd >= 0 && lockFd != fd) close(lockFd);
    if (fd >= 0 && ownsFd) close(fd);
}

std::shared_ptr<FileObject> LookupFile(HANDLE h) { return LookupHandleAs<FileObject>(h); }

FileKind FileKindOfMode(mode_t mode) {
    if (S_ISREG(mode) || S_ISDIR(mode) || S_ISBLK(mode)) return FileKind::Disk;
    if (S_ISCHR(mode)) return FileKind::Char;
    if (S_ISFIFO(mode)) return FileKind::Pipe;
    if (S_ISSOCK(mode)) return FileKind::Socket;
    return FileKind::Other;
}

DWORD ErrorForPath(const std::string& linuxPath, int err) {
    if (err != ENOENT) return Win32ErrorFromErrno(err);
    std::string folder;
    auto slash = linuxPath.find_last_of('/');
    if (slash == std::string::npos)
        folder = ".";
    else if (slash == 0)
        folder = "/";
    else
        folder = linuxPath.substr(0, slash);
    struct stat st;
    bool folderThere = rooted::Stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
    return folderThere ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD SetLastErrorForPath(const std::string& linuxPath, int err) {
    DWORD code = ErrorForPath(linuxPath, err);
    SetLastError(code);
    return code;
}

namespace {

int openRetry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

// Where a chain of symbolic links at `path` ends: the first name that is not
// a link (or cannot be read as one). `path` itself when it is no link.
std::string endOfLinks(const std::string& path) {
    std::string cur = path;
    for (int hop = 0; hop < 40; ++hop) {
        char buf[4096];
        ssize_t n = rooted::Readlink(cur, buf, sizeof buf);
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) break;
        std::string target(buf, static_cast<std::size_t>(n));
        if (target[0] != '/') {
            auto slash = cur.find_last_of('/');
            target = (slash == std::string::npos ? std::string() : cur.substr(0, slash + 1)) + target;
        }
        cur = std::move(target);
    }
    return cur;
}

// The kinds of access (sharelock.h) that a Win32 access mask asks for.
unsigned accessKinds(DWORD access, DWORD flags) {
    unsigned kinds = 0;
    if (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) kinds |= kShareKindRead;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA))
        kinds |= kShareKindWrite;
    if ((access & (DELETE | GENERIC_ALL)) || (flags & FILE_FLAG_DELETE_ON_CLOSE))
        kinds |= kShareKindDelete;
    return kinds;
}

}  // namespace

std::shared_ptr<FileObject> OpenFileObject(const std::string& linuxPath, DWORD access,
                                           DWORD share, DWORD disposition,
                                           DWORD flagsAndAttributes, mode_t createMode) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING || (share & ~7u)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const unsigned kinds = accessKinds(access, flagsAndAttributes);
    const bool wantRead = kinds & kShareKindRead;
    const bool wantWrite = kinds & kShareKindWrite;
    if (disposition == TRUNCATE_EXISTING && !wantWrite) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) base |= O_DSYNC;
    // Append access alone: every write lands at the end of the file as one
    // step, so writers in several processes never write over each other.
    if ((access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)))
        base |= O_APPEND;
    const bool mayTruncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    // A descriptor that can read is also the one that carries the share
    // locks, so write-only opens are made read-write where permitted.
    int modes[2] = {O_RDONLY, -1};
    if (wantWrite || mayTruncate) {
        modes[0] = O_RDWR;
        if (!wantRead) modes[1] = O_WRONLY;
    } else if (!wantRead) {
        modes[1] = O_PATH;  // no data access asked: an unreadable file still opens
    }

    const bool explicitMode = createMode != kCreateModeUmask;
    const mode_t createPerm = explicitMode ? (createMode & 07777) : 0666;

    constexpr int kAttempts = 10;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool existed = true;
        int fd = -1;
        int usedMode = modes[0];
        auto openWith = [&](int extra, mode_t perm, const std::string& where) {
            for (int m : modes) {
                if (m == -1) break;
                int flags = (m == O_PATH) ? (O_PATH | O_CLOEXEC) : (base | m | extra);
                if ((extra & O_CREAT) && m == O_PATH) continue;
                fd = rooted::Open(where, flags, perm);
                usedMode = m;
                if (fd >= 0 || errno != EACCES) return;
            }
        };
        switch (disposition) {
        case CREATE_NEW:
            openWith(O_CREAT | O_EXCL, createPerm, linuxPath);
            existed = false;
            if (fd < 0 && errno == EEXIST) {
                SetLastError(ERROR_FILE_EXISTS);
                return nullptr;
            }
            break;
        case OPEN_EXISTING:
        case TRUNCATE_EXISTING:
            openWith(0, 0, linuxPath);
            break;
        default:  // OPEN_ALWAYS, CREATE_ALWAYS
            openWith(0, 0, linuxPath);
            if (fd < 0 && errno == ENOENT) {
                // A link whose target is missing is followed: the file is
                // made where the chain of links ends (an exclusive create
                // never follows a link itself).
                openWith(O_CREAT | O_EXCL, createPerm, endOfLinks(linuxPath));
                existed = false;
                if (fd < 0 && errno == EEXIST) continue;  // appeared meanwhile
            }
            break;
        }
        if (fd < 0) {
            int err = errno;
            SetLastError(err == EISDIR ? ERROR_ACCESS_DENIED : ErrorForPath(linuxPath, err));
            return nullptr;
        }
        // The umask took its bits from the mode asked for; they are put back
        // (a file system without modes keeps what it has).
        if (!existed && explicitMode) fchmod(fd, createPerm);

        auto obj = std::make_shared<FileObject>();
        obj->fd = fd;
        obj->linuxPath = linuxPath;
        obj->root = CurrentFileRoot();
        obj->canRead = wantRead;
        obj->canWrite = wantWrite;
        obj->overlapped = flagsAndAttributes & FILE_FLAG_OVERLAPPED;
        obj->deleteOnClose = flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE;

        struct stat st;
        if (fstat(fd, &st) != 0) {
            int err = errno;
            obj->deleteOnClose = false;
            SetLastErrorFromErrno(err);
            return nullptr;
        }
        obj->dev = st.st_dev;
        obj->ino = st.st_ino;
        obj->kind = FileKindOfMode(st.st_mode);
        if (S_ISDIR(st.st_mode)) {
            obj->deleteOnClose = false;
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }

        if (S_ISREG(st.st_mode)) {
            if (existed && (kinds & (kShareKindWrite | kShareKindDelete) || mayTruncate) &&
                IsReadOnlyFile(usedMode == O_PATH ? -1 : fd, linuxPath, st)) {
                obj->deleteOnClose = false;
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            // The share locks need a descriptor open for reading.
            if (usedMode == O_RDONLY || usedMode == O_RDWR) {
                obj->lockFd = fd;
            } else if (usedMode == O_WRONLY) {
                std::string self = "/proc/self/fd/" + std::to_string(fd);
                obj->lockFd = openRetry(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            }
            // An O_PATH open, or a write-only file that may not be read,
            // carries no locks: such an open neither blocks nor is blocked.
            if (obj->lockFd >= 0) {
                if (AcquireShareLocks(obj->lockFd, kinds, share) != ERROR_SUCCESS) {
                    obj->deleteOnClose = false;
                    return nullptr;  // last error set
                }
            }
            // The name must still lead to the file we locked; a rename or
            // delete in between means we locked a file that has left.
            struct stat named;
            if (rooted::Stat(linuxPath, &named) != 0 || named.st_dev != st.st_dev ||
                named.st_ino != st.st_ino) {
                obj->deleteOnClose = false;
                continue;
            }
            // Truncate whatever the size seen before the locks: another open
            // that shares writing may have grown the file since.
            if (mayTruncate && existed) {
                int rc;
                do {
                    rc = ftruncate(fd, 0);
                } while (rc == -1 && errno == EINTR);
                if (rc != 0) {
                    int err = errno;
                    obj->deleteOnClose = false;
                    SetLastErrorFromErrno(err);
                    return nullptr;
                }
            }
            bool replaced = disposition == CREATE_ALWAYS && existed;
            if (!existed || replaced) {
                DWORD bits = flagsAndAttributes & kStoredAttributeBits;
                if ((bits || replaced) && !WriteStoredAttributes(fd, linuxPath, bits) && bits) {
                    int err = errno;
                    obj->deleteOnClose = false;
                    SetLastErrorFromErrno(err);
                    return nullptr;
                }
            }
        }

        // O_NONBLOCK kept a FIFO's open from waiting; reads and writes of a
        // regular file ignore it, so only other kinds of file lose it.
        if (usedMode != O_PATH && !S_ISREG(st.st_mode)) {
            int fl = fcntl(fd, F_GETFL);
            if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        }
        bool reportExisting =
            existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS);
        SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return obj;
    }
    // The name kept changing under us.
    SetLastError(ERROR_SHARING_VIOLATION);
    return nullptr;
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE) {
    return CreateFileWithMode(fileName, desiredAccess, shareMode, creationDisposition, flagsAndAttributes,
                              kCreateModeUmask);
}

HANDLE CreateFileWithMode(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          DWORD creationDisposition, DWORD flagsAndAttributes, mode_t createMode) {
    std::string linuxPath;
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A file that must exist is opened by its name as written first; only
    // when that is missing is its folder searched for the name in another
    // case (one call fewer for every open of a file named as it lies).
    const bool mustExist = creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING;
    const bool asWritten = flagsAndAttributes & FILE_FLAG_POSIX_SEMANTICS;
    if (!(mustExist || asWritten ? MapWindowsPathAsWritten(fileName, linuxPath) : MapWindowsPath(fileName, linuxPath)))
        return INVALID_HANDLE_VALUE;
    auto obj = OpenFileObject(linuxPath, desiredAccess, shareMode, creationDisposition,
                              flagsAndAttributes, createMode);
    // The last name alone is taken as written: folders on the way are found
    // in another case as always.
    if (!obj && (asWritten ? GetLastError() == ERROR_PATH_NOT_FOUND : mustExist)) {
        const DWORD missing = GetLastError();
        std::string folded;
        if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND) return INVALID_HANDLE_VALUE;
        if (!MapWindowsPath(fileName, folded)) return INVALID_HANDLE_VALUE;
        if (folded == linuxPath) {
            SetLastError(missing);
            return INVALID_HANDLE_VALUE;
        }
        linuxPath = std::move(folded);
        obj = OpenFileObject(linuxPath, desiredAccess, shareMode, creationDisposition, flagsAndAttributes,
                             createMode);
    }
    if (!obj) return INVALID_HANDLE_VALUE;
    DWORD outcome = GetLastError();
    HANDLE h = InsertHandle(obj);
    if (!h) {
        obj->deleteOnClose = false;
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(outcome);
    return h;
}

HANDLE WrapFileDescriptor(int fd, bool takeOwnership) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    int fl = fcntl(fd, F_GETFL);
    auto obj = std::make_shared<FileObject>();
    obj->fd = fd;
    obj->ownsFd = takeOwnership;
    obj->wrapped = true;
    obj->kind = FileKindOfMode(st.st_mode);
    obj->dev = st.st_dev;
    obj->ino = st.st_ino;
    int acc = fl == -1 ? O_RDWR : (fl & O_ACCMODE);
    obj->canRead = acc == O_RDONLY || acc == O_RDWR;
    obj->canWrite = acc == O_WRONLY || acc == O_RDWR;
    HANDLE h = InsertHandle(obj);
    if (!h) {
        obj->ownsFd = false;  // the caller keeps its descriptor on failure
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

int FileDescriptorOfHandle(HANDLE file) {
    auto obj = LookupFile(file);
    return obj ? obj->fd : -1;
}

int LendFileDescriptor(HANDLE file) {
    auto obj = LookupFile(file);
    if (!obj) return -1;
    if (!obj->canRead || obj->fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    obj->lent.store(true, std::memory_order_relaxed);
    return obj->fd;
}

HANDLE GetStdHandle(DWORD stdHandle) {
    int fd;
    switch (stdHandle) {
    case STD_INPUT_HANDLE: fd = 0; break;
    case STD_OUTPUT_HANDLE: fd = 1; break;
    case STD_ERROR_HANDLE: fd = 2; break;
    default: SetLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
    }
    static std::mutex mu;
    static HANDLE handles[3] = {nullptr, nullptr, nullptr};
    std::lock_guard<std::mutex> lock(mu);
    HANDLE& h = handles[fd];
    if (h) {
        auto obj = LookupFile(h);
        if (obj && obj->fd == fd && obj->wrapped) return h;
    }
    h = WrapFileDescriptor(fd, false);
    if (h == INVALID_HANDLE_VALUE) {
        h = nullptr;
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

DWORD GetFileType(HANDLE file) {
    auto obj = LookupFile(file);
    if (!obj) return FILE_TYPE_UNKNOWN;
    struct stat st;
    FileKind kind = obj->kind;
    if (fstat(obj->fd, &st) == 0) kind = FileKindOfMode(st.st_mode);
    SetLastError(ERROR_SUCCESS);
    switch (kind) {
    case FileKind::Disk: return FILE_TYPE_DISK;
    case FileKind::Char: return FILE_TYPE_CHAR;
    case FileKind::Pipe:
    case FileKind::Socket: return FILE_TYPE_PIPE;
    default: return FILE_TYPE_UNKNOWN;
    }
}
