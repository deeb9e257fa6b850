// Operations on names: delete, move, copy, folders, free space. Deleting and
// moving take part in the share modes: they open the file for deletion with
// everything shared, so a handle that does not share deleting refuses them.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/file_object.h"
#include "platform/fileroot.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/sharelock.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void closeIfOpen(int fd) {
    if (fd >= 0) close(fd);
}

bool mapPath(LPCWSTR windowsPath, std::string& linuxPath) {
    if (!windowsPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return MapWindowsPath(windowsPath, linuxPath);
}

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastNameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when two existing paths are one entry of one folder: the same file
// under names that differ at most in case (the lookup without case led both
// there). Two hard links of a file are two entries.
bool sameEntry(const std::string& a, const struct stat& aSt, const std::string& b,
               const struct stat& bSt) {
    if (!sameFile(aSt, bSt)) return false;
    struct stat fa, fb;
    if (rooted::Stat(folderOf(a), &fa) != 0 || rooted::Stat(folderOf(b), &fb) != 0 ||
        !sameFile(fa, fb))
        return false;
    return WStrCompareNoCase(Utf8ToUtf16(lastNameOf(a)), Utf8ToUtf16(lastNameOf(b))) == 0;
}

// The last name of a Windows path as the caller spelled it (trailing dots
// and spaces dropped as usual); empty when the path names a root.
std::string spelledLastName(LPCWSTR windowsPath) {
    WinPathParts parts;
    DWORD error = 0;
    if (!ResolveWindowsPath(WStrView(windowsPath), parts, error) || parts.names.empty()) return {};
    return Utf16ToUtf8(parts.names.back());
}

void syncFolderOf(const std::string& path) {
    int dfd = rooted::Open(folderOf(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

// Copies the content of an open source into an open destination.
bool copyContent(int from, int to) {
    bool useRange = true;
    std::vector<char> buf;
    for (;;) {
        if (useRange) {
            ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return true;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return false;
            useRange = false;
            buf.resize(1 << 20);
        }
        ssize_t n = read(from, buf.data(), buf.size());
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            ssize_t w = write(to, buf.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
    }
}

// The copy that CopyFileW and a move across file systems make: the source
// read with reading and deleting shared, the destination written with
// nothing shared; write time and attributes follow. Sets the last error.
bool copyFile(const std::string& from, const std::string& to, bool failIfExists, bool writeThrough) {
    auto src = OpenFileObject(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              OPEN_EXISTING, 0);
    if (!src) return false;
    struct stat st;
    if (fstat(src->fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    DWORD attributes = ReadStoredAttributes(src->fd, from);
    if (IsReadOnlyFile(src->fd, from, st)) attributes |= FILE_ATTRIBUTE_READONLY;

    // A new destination takes the source's permission bits, whatever the
    // umask; one that exists keeps its own.
    auto dst = OpenFileObject(to, GENERIC_WRITE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS, 0,
                              st.st_mode & 0777);
    if (!dst) return false;
    // From here a failure removes the half-made destination.
    dst->deleteOnClose = true;
    if (!copyContent(src->fd, dst->fd)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1] = st.st_mtim;
    if (futimens(dst->fd, times) != 0 || (writeThrough && fsync(dst->fd) != 0) ||
        !WriteStoredAttributes(dst->fd, to, attributes)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    dst->deleteOnClose = false;
    SetLastError(ERROR_SUCCESS);
    return true;
}

}  // namespace

int OpenForDeletion(const std::string& linuxPath, struct stat& st, bool refuseReadOnly) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        struct stat named;
        if (rooted::Lstat(linuxPath, &named) != 0) {
            SetLastErrorForPath(linuxPath, errno);
            return -1;
        }
        if (S_ISDIR(named.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return -1;
        }
        st = named;
        if (!S_ISREG(named.st_mode)) return -2;  // links, pipes, sockets carry no locks
        int fd = rooted::Open(linuxPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            if (errno == EACCES) {
                if (refuseReadOnly && IsReadOnlyFile(-1, linuxPath, named)) {
                    SetLastError(ERROR_ACCESS_DENIED);
                    return -1;
                }
                return -2;
            }
            if (errno == ELOOP || errno == ENOENT) continue;  // changed under us
            SetLastErrorForPath(linuxPath, errno);
            return -1;
        }
        if (fstat(fd, &st) != 0 || !sameFile(st, named)) {
            close(fd);
            continue;
        }
        if (refuseReadOnly && IsReadOnlyFile(fd, linuxPath, st)) {
            close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return -1;
        }
        if (AcquireShareLocks(fd, kShareKindDelete, kShareKindAll) != ERROR_SUCCESS) {
            close(fd);
            return -1;
        }
        if (rooted::Lstat(linuxPath, &named) != 0 || !sameFile(st, named)) {
            close(fd);
            continue;
        }
        return fd;
    }
    SetLastError(ERROR_SHARING_VIOLATION);
    return -1;
}

BOOL DeleteFileW(LPCWSTR fileName) {
    std::string path;
    if (!mapPath(fileName, path)) return FALSE;
    struct stat st;
    int fd = OpenForDeletion(path, st, true);
    if (fd == -1) return FALSE;
    if (rooted::Unlink(path) != 0) {
        SetLastErrorForPath(path, errno);
        closeIfOpen(fd);
        return FALSE;
    }
    closeIfOpen(fd);
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string from, to;
    if (!mapPath(existingFileName, from) || !mapPath(newFileName, to)) return FALSE;
    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;

    struct stat fromSt;
    if (rooted::Lstat(from, &fromSt) != 0) {
        SetLastErrorForPath(from, errno);
        return FALSE;
    }
    const bool isDir = S_ISDIR(fromSt.st_mode);
    int fromFd = -2;
    if (!isDir) {
        fromFd = OpenForDeletion(from, fromSt, false);
        if (fromFd == -1) return FALSE;
    }
    int toFd = -2;
    auto fail = [&](DWORD code) {
        if (code) SetLastError(code);
        closeIfOpen(fromFd);
        closeIfOpen(toFd);
        return FALSE;
    };

    struct stat toSt;
    bool toExists = rooted::Lstat(to, &toSt) == 0;
    // The caller may name the source itself, perhaps in another case (the
    // lookup without case led both names to one entry): the entry then takes
    // the new name's spelling.
    const bool caseOnly = toExists && sameEntry(from, fromSt, to, toSt);
    if (caseOnly) {
        std::string spelled = spelledLastName(newFileName);
        if (spelled.empty()) return fail(ERROR_ACCESS_DENIED);
        to = folderOf(to) + "/" + spelled;
        toExists = false;
    }
    const bool hardLinks = toExists && sameFile(toSt, fromSt);
    if (toExists) {
        if (!replace) return fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(toSt.st_mode) || isDir) return fail(ERROR_ACCESS_DENIED);
        toFd = OpenForDeletion(to, toSt, true);
        if (toFd == -1) return fail(0);
    }

    int rc;
    if (caseOnly) {
        rc = rooted::Rename(from, to, RENAME_NOREPLACE);
        struct stat now;
        // Taken by the entry itself (a file system without case, or the
        // spelling it has already): an ordinary rename changes the case.
        if ((rc != 0 && (errno == EINVAL || errno == ENOSYS)) ||
            (rc != 0 && errno == EEXIST && rooted::Lstat(to, &now) == 0 && sameFile(now, fromSt)))
            rc = rooted::Rename(from, to);
    } else if (replace) {
        rc = rooted::Rename(from, to);
        // Renaming one link of a file onto another changes nothing; the
        // source name must still go.
        if (rc == 0 && hardLinks) rc = rooted::Unlink(from);
    } else {
        rc = rooted::Rename(from, to, RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a hard link
            // refuses an existing name just as well.
            rc = isDir ? -1 : rooted::Link(from, to);
            if (rc == 0) {
                rc = rooted::Unlink(from);
            } else if (isDir || errno == EPERM) {
                // No hard links either: test and rename, which leaves a
                // short window for a name that appears in between.
                if (rooted::Lstat(to, &toSt) == 0) {
                    errno = EEXIST;
                    rc = -1;
                } else {
                    rc = rooted::Rename(from, to);
                }
            }
        }
    }
    if (rc != 0) {
        int err = errno;
        if (err == EEXIST) return fail(ERROR_ALREADY_EXISTS);
        if (err != EXDEV) return fail(ErrorForPath(to, err));
        if (!(flags & MOVEFILE_COPY_ALLOWED) || isDir) return fail(ERROR_NOT_SAME_DEVICE);
        // The copy opens the destination itself, exclusively: our own
        // deletion lock on it would stand in its way.
        closeIfOpen(toFd);
        toFd = -2;
        if (!copyFile(from, to, !replace, flags & MOVEFILE_WRITE_THROUGH)) return fail(0);
        if (rooted::Unlink(from) != 0) return fail(ErrorForPath(from, errno));
    }
    if (flags & MOVEFILE_WRITE_THROUGH) syncFolderOf(to);
    closeIfOpen(fromFd);
    closeIfOpen(toFd);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
    return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

namespace {

// A second name `to` for the file `from`, with hard links' own errors.
BOOL LinkAsHardLink(const std::string& from, const std::string& to) {
    if (rooted::Link(from, to) != 0) {
        const int err = errno;
        SetLastError(err == EEXIST                       ? ERROR_ALREADY_EXISTS
                     : err == EXDEV                      ? ERROR_NOT_SAME_DEVICE
                     : err == EPERM || err == EOPNOTSUPP ? ERROR_NOT_SUPPORTED
                                                         : ErrorForPath(to, err));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName, LPSECURITY_ATTRIBUTES) {
    std::string from, to;
    if (!mapPath(existingFileName, from) || !mapPath(fileName, to)) return FALSE;
    struct stat st;
    if (rooted::Lstat(from, &st) != 0) {
        SetLastErrorForPath(from, errno);
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return LinkAsHardLink(from, to);
}

namespace {

// The folder that holds `path` opened for its update lock, or -1 with the
// last error set.
int openFolderForLock(LPCWSTR path) {
    std::string linuxPath;
    if (!mapPath(path, linuxPath)) return -1;
    // A path with a closing separator names the folder itself.
    const std::string folder = !linuxPath.empty() && linuxPath.back() == '/' ? linuxPath : folderOf(linuxPath);
    int fd = rooted::Open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            SetLastError(ERROR_PATH_NOT_FOUND);
        } else {
            SetLastErrorForPath(folder, err);
        }
    }
    return fd;
}

// flock belongs to the open file description: two opens of the folder
// exclude each other also within one process.
int flockRetry(int fd, int operation) {
    int rc;
    do rc = flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

HANDLE folderLockHandle(int fd) {
    HANDLE h = WrapFileDescriptor(fd, true);
    if (h == INVALID_HANDLE_VALUE) close(fd);
    return h;
}

}  // namespace

HANDLE LockFolderOfPath(LPCWSTR path, BOOL wait) {
    const int fd = openFolderForLock(path);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    if (flockRetry(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            SetLastError(ERROR_LOCK_VIOLATION);
        } else {
            SetLastErrorFromErrno(err);
        }
        return INVALID_HANDLE_VALUE;
    }
    return folderLockHandle(fd);
}

HANDLE LockFolderOfPathWithin(LPCWSTR path, DWORD milliseconds) {
    const int fd = openFolderForLock(path);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    // Gives the folder back with the error of the last try.
    const auto fail = [fd](int err) {
        close(fd);
        if (err) SetLastErrorFromErrno(err);
        else SetLastError(ERROR_TIMEOUT);
        return INVALID_HANDLE_VALUE;
    };
    if (flockRetry(fd, LOCK_EX | LOCK_NB) == 0) return folderLockHandle(fd);
    if (errno != EWOULDBLOCK) return fail(errno);
    if (milliseconds == 0) return fail(0);
    if (milliseconds == INFINITE) return flockRetry(fd, LOCK_EX) == 0 ? folderLockHandle(fd) : fail(errno);
    // flock cannot wait for a time: the lock is asked for again and again,
    // at first soon (an update holds it for a few milliseconds), then every
    // 16 ms, until it is had or the time is up.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long deadline = now.tv_sec * 1000000000LL + now.tv_nsec + milliseconds * 1000000LL;
    long long pause = 250000;  // ns
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = deadline - (now.tv_sec * 1000000000LL + now.tv_nsec);
        if (left <= 0) break;
        const long long nap = std::min(pause, left);
        struct timespec ts{static_cast<time_t>(nap / 1000000000LL), static_cast<long>(nap % 1000000000LL)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        pause = std::min(pause * 2, 16000000LL);
        if (flockRetry(fd, LOCK_EX | LOCK_NB) == 0) return folderLockHandle(fd);
        if (errno != EWOULDBLOCK) return fail(errno);
    }
    return fail(0);
}

BOOL ListFolderNamesW(LPCWSTR folderName, LPCWSTR prefixName,
                      const std::function<void(std::u16string_view name, bool isFolder)>& found) {
    std::string folder;
    if (!mapPath(folderName, folder)) return FALSE;
    const std::u16string prefix(prefixName ? prefixName : u"");
    bool asciiPrefix = true;
    for (char16_t c : prefix) asciiPrefix = asciiPrefix && c < 0x80;
    DIR* dir = rooted::OpenDir(folder);
    if (!dir) {
        SetLastErrorForPath(folder, errno);
        return FALSE;
    }
    auto upper = [](unsigned c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    std::u16string wide;
    while (struct dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // Most names of a large folder differ from the prefix in their first
        // bytes: those are passed over without being converted. A byte
        // beyond ASCII may still match without case: such a name is
        // converted and compared whole.
        bool maybe = true, decided = false;
        if (asciiPrefix) {
            std::size_t i = 0;
            for (; i < prefix.size(); ++i) {
                const auto b = static_cast<unsigned char>(name[i]);
                if (b == 0 || b >= 0x80) break;
                if (upper(b) != upper(prefix[i])) {
                    maybe = false;
                    break;
                }
            }
            decided = !maybe || i == prefix.size();
        }
        if (!maybe) continue;
        wide = Utf8ToUtf16(name);
        if (!decided) {
            if (wide.size() < prefix.size()) continue;
            bool same = true;
            for (std::size_t i = 0; same && i < prefix.size(); ++i) same = WCharUpper(wide[i]) == WCharUpper(prefix[i]);
            if (!same) continue;
        }
        bool isFolder = e->d_type == DT_DIR;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st;
            std::string path = folder;
            if (path.empty() || path.back() != '/') path.push_back('/');
            path += name;
            isFolder = rooted::Stat(path, &st) == 0 && S_ISDIR(st.st_mode);
        }
        found(wide, isFolder);
    }
    closedir(dir);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// Maps a path whose last name is taken as written (no look through its
// folder for a name in another case); the folders on the way are found in
// another case as always.
bool mapLastNameAsWritten(LPCWSTR windowsPath, std::string& linuxPath) {
    if (!windowsPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!MapWindowsPathAsWritten(windowsPath, linuxPath)) return false;
    struct stat st;
    if (rooted::Stat(folderOf(linuxPath), &st) == 0) return true;
    std::string folded;
    if (!MapWindowsPath(windowsPath, folded)) return false;
    linuxPath = folderOf(folded) + "/" + lastNameOf(linuxPath);
    return true;
}

// The file object of a handle that holds a regular file with DELETE access
// asked for, or null with the last error set.
std::shared_ptr<FileObject> heldForDeletion(HANDLE held) {
    auto obj = LookupFile(held);
    if (!obj) return nullptr;
    if (obj->kind != FileKind::Disk || obj->wrapped) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return obj;
}

// Whether the entry at `linuxPath` is the held file; sets the last error
// when it is not.
bool namesHeldFile(const std::string& linuxPath, const FileObject& obj) {
    struct stat st;
    if (rooted::Lstat(linuxPath, &st) != 0) {
        SetLastErrorForPath(linuxPath, errno);
        return false;
    }
    if (st.st_dev != obj.dev || st.st_ino != obj.ino) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

}  // namespace

BOOL LinkHeldFileW(HANDLE held, LPCWSTR heldName, LPCWSTR newName) {
    auto obj = heldForDeletion(held);
    if (!obj) return FALSE;
    std::string from, to;
    if (!mapPath(heldName, from) || !mapLastNameAsWritten(newName, to)) return FALSE;
    if (!namesHeldFile(from, *obj)) return FALSE;
    return LinkAsHardLink(from, to);
}

BOOL ReplaceHeldFileW(HANDLE held, LPCWSTR heldName, LPCWSTR replacement, DWORD flags) {
    if (flags & ~MOVEFILE_WRITE_THROUGH) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto obj = heldForDeletion(held);
    if (!obj) return FALSE;
    std::string to, from;
    if (!mapPath(heldName, to) || !mapLastNameAsWritten(replacement, from)) return FALSE;
    if (!namesHeldFile(to, *obj)) return FALSE;
    struct stat fromSt;
    const int fromFd = OpenForDeletion(from, fromSt, false);
    if (fromFd == -1) return FALSE;
    if (S_ISDIR(fromSt.st_mode) || (fromSt.st_dev == obj->dev && fromSt.st_ino == obj->ino)) {
        closeIfOpen(fromFd);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (rooted::Rename(from, to) != 0) {
        const int err = errno;
        closeIfOpen(fromFd);
        SetLastError(err == EXDEV ? ERROR_NOT_SAME_DEVICE : ErrorForPath(to, err));
        return FALSE;
    }
    if (flags & MOVEFILE_WRITE_THROUGH) syncFolderOf(to);
    closeIfOpen(fromFd);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteHeldFileNameW(HANDLE held, LPCWSTR name) {
    auto obj = heldForDeletion(held);
    if (!obj) return FALSE;
    std::string path;
    if (!mapLastNameAsWritten(name, path)) return FALSE;
    if (!namesHeldFile(path, *obj)) return FALSE;
    if (rooted::Unlink(path) != 0) {
        SetLastErrorForPath(path, errno);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL MarkFileAsLock(HANDLE file) {
    auto obj = LookupFile(file);
    if (!obj) return FALSE;
    if (obj->lockFd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return MarkShareLocksAsLock(obj->lockFd) == ERROR_SUCCESS ? TRUE : FALSE;
}

DWORD QueryFileHolders(LPCWSTR path, HANDLE besides) {
    std::string linuxPath;
    if (!mapPath(path, linuxPath)) return FILE_HOLDERS_NONE;
    const int fd = rooted::Open(linuxPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return FILE_HOLDERS_NONE;
    struct stat st;
    DWORD holders = FILE_HOLDERS_NONE;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Asked through the caller's own open, whose locks the answer leaves out.
        int asking = fd;
        if (besides != INVALID_HANDLE_VALUE && besides != nullptr) {
            const DWORD error = GetLastError();
            auto own = LookupFile(besides);
            SetLastError(error);
            if (own && own->lockFd >= 0 && own->dev == st.st_dev && own->ino == st.st_ino) asking = own->lockFd;
        }
        constexpr unsigned kDeniesDelete = 1u << kShareDenyByte[2];
        constexpr unsigned kNoReader = 1u << kShareLockMarkByte | 1u << kShareAccessByte[1] | 1u << kShareDenyByte[0];
        const unsigned others = ShareBytesHeldByOthers(asking, kDeniesDelete | kNoReader);
        if (others & kNoReader) {
            holders = FILE_HOLDERS_OTHER;
        } else if (others & kDeniesDelete) {
            holders = FILE_HOLDERS_READERS;
        }
    }
    close(fd);
    SetLastError(ERROR_SUCCESS);
    return holders;
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    std::string from, to;
    if (!mapPath(existingFileName, from) || !mapPath(newFileName, to)) return FALSE;
    return copyFile(from, to, failIfExists, false) ? TRUE : FALSE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    std::string path;
    if (!mapPath(pathName, path)) return FALSE;
    if (rooted::Mkdir(path, 0777) != 0) {
        int err = errno;
        SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS
                     : err == ENOENT ? ERROR_PATH_NOT_FOUND
                                     : ErrorForPath(path, err));
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    std::string path;
    if (!mapPath(pathName, path)) return FALSE;
    if (rooted::Rmdir(path) != 0) {
        int err = errno;
        SetLastError(err == ENOTDIR  ? ERROR_DIRECTORY
                     : err == EEXIST ? ERROR_DIR_NOT_EMPTY
                                     : ErrorForPath(path, err));
        return FALSE;
    }
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes) {
    std::string path = ".";
    if (directoryName && !MapWindowsPath(directoryName, path)) return FALSE;
    struct statvfs vfs;
    if (rooted::Statvfs(path, &vfs) != 0) {
        SetLastErrorForPath(path, errno);
        return FALSE;
    }
    ULONGLONG unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (freeBytesAvailableToCaller) freeBytesAvailableToCaller->QuadPart = unit * vfs.f_bavail;
    if (totalNumberOfBytes) totalNumberOfBytes->QuadPart = unit * vfs.f_blocks;
    if (totalNumberOfFreeBytes) totalNumberOfFreeBytes->QuadPart = unit * vfs.f_bfree;
    return TRUE;
}
