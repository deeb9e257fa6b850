// The writers' marks on their temporary files, the test for such files and
// the removal of those whose writer is gone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file.h"
#include "platform/file_object.h"
#include "platform/fileroot.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/sharelock.h"
#include "platform/tempfile.h"
#include "platform/winerror.h"

namespace {

// A lock on the writer's byte: F_RDLCK is the writer's (any descriptor that
// can read may hold it), F_WRLCK a sweep's, which thereby knows that no
// writer holds the file and keeps one from marking it meanwhile.
int LockWriterByte(int fd, int cmd, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kTempWriterLockByte;
    fl.l_len = 1;
    fl.l_pid = 0;  // must be 0 for OFD locks
    int rc;
    do rc = fcntl(fd, cmd, &fl);
    while (rc == -1 && errno == EINTR);
    return rc;
}

template <class Char>
bool HasTempForm(std::basic_string_view<Char> name) {
    auto upper = [](Char c) { return (c >= 'a' && c <= 'z') ? static_cast<Char>(c - 'a' + 'A') : c; };
    auto startsWith = [&](std::size_t at, std::string_view text) {
        if (name.size() < at + text.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (upper(name[at + i]) != static_cast<Char>(text[i])) return false;
        return true;
    };
    if (name.size() < 8 || name.size() > 15 || !startsWith(0, "ZEL") || !startsWith(name.size() - 4, ".TMP"))
        return false;
    for (std::size_t i = 3; i + 4 < name.size(); ++i) {
        const Char c = upper(name[i]);
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The writer's side on a descriptor of the file it has just made.
bool MarkDescriptor(int fd, const std::string& linuxPath) {
    // Waits only while a sweep looks at the file, which lets go of a file
    // that carries no mark yet without removing it.
    if (LockWriterByte(fd, F_OFD_SETLKW, F_RDLCK) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    const DWORD bits = ReadStoredAttributes(fd, linuxPath);
    if (!(bits & FILE_ATTRIBUTE_TEMPORARY) && !WriteStoredAttributes(fd, linuxPath, bits | FILE_ATTRIBUTE_TEMPORARY)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

// Where each folder's bounded sweep goes on: the position after the last
// entry looked at, by the folder's device and inode. Bounded itself: past
// kMaxCursors folders it starts afresh (the sweeps then start at the top).
std::mutex g_cursorMutex;
std::map<std::pair<dev_t, ino_t>, long> g_cursors;
constexpr std::size_t kMaxCursors = 4096;

// Removes the entry `name` of the folder `dir` when it is an orphan.
bool RemoveIfOrphan(int dir, const char* name) {
    // Read and write: the sweep's lock on the writer's byte is a write lock.
    const int fd = openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    bool removed = false;
    struct stat st, named;
    // The attribute is asked first, so that a fresh file that its writer
    // is about to mark is never held up; and again under the lock, since a
    // writer takes it off before it lets go.
    // A read-only file is never deleted by the layer, also not for root.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !IsReadOnlyFile(fd, std::string(), st) &&
        (ReadStoredAttributes(fd, std::string()) & FILE_ATTRIBUTE_TEMPORARY) &&
        LockWriterByte(fd, F_OFD_SETLK, F_WRLCK) == 0 &&
        (ReadStoredAttributes(fd, std::string()) & FILE_ATTRIBUTE_TEMPORARY) &&
        fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino && AcquireShareLocks(fd, kShareKindDelete, kShareKindAll) == ERROR_SUCCESS) {
        removed = unlinkat(dir, name, 0) == 0;
    }
    close(fd);  // drops the sweep's locks
    return removed;
}

}  // namespace

BOOL IsTempFileName(LPCWSTR path) {
    if (!path) return FALSE;
    std::u16string_view name(path);
    const std::size_t sep = name.find_last_of(u"\\/");
    if (sep != std::u16string_view::npos) name.remove_prefix(sep + 1);
    return HasTempForm(name) ? TRUE : FALSE;
}

HANDLE OpenTempFileMark(LPCWSTR path) {
    std::string linuxPath;
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!MapWindowsPath(path, linuxPath)) return INVALID_HANDLE_VALUE;
    const int fd = rooted::Open(linuxPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        SetLastErrorForPath(linuxPath, errno);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (!MarkDescriptor(fd, linuxPath)) {
        const DWORD error = GetLastError();
        close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE mark = WrapFileDescriptor(fd, true);
    if (mark == INVALID_HANDLE_VALUE) close(fd);
    return mark;
}

BOOL CloseTempFileMark(HANDLE mark) {
    auto obj = LookupFile(mark);
    if (!obj) return FALSE;
    // The attribute goes first: a sweep that finds the byte free must find
    // no mark either.
    const DWORD bits = ReadStoredAttributes(obj->fd, std::string());
    bool cleared = true;
    if (bits & FILE_ATTRIBUTE_TEMPORARY)
        cleared = WriteStoredAttributes(obj->fd, std::string(), bits & ~FILE_ATTRIBUTE_TEMPORARY);
    const DWORD error = cleared ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
    obj.reset();
    CloseHandle(mark);
    if (!cleared) SetLastError(error);
    return cleared ? TRUE : FALSE;
}

BOOL IsTempFileInUseOrLeft(LPCWSTR path) {
    if (!IsTempFileName(path)) return FALSE;
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(path);
    SetLastError(error);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                   (attributes & FILE_ATTRIBUTE_TEMPORARY)
               ? TRUE
               : FALSE;
}

BOOL IsOpenTempFile(LPCWSTR path, HANDLE file) {
    if (!IsTempFileName(path)) return FALSE;
    const DWORD error = GetLastError();
    const std::shared_ptr<FileObject> obj = LookupFile(file);
    SetLastError(error);
    return obj && (ReadStoredAttributes(obj->fd, obj->linuxPath) & FILE_ATTRIBUTE_TEMPORARY) ? TRUE : FALSE;
}

DWORD RemoveOrphanTempFiles(LPCWSTR folder, DWORD batch) {
    std::string linuxFolder;
    if (!folder) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!MapWindowsPath(folder, linuxFolder)) return 0;
    while (linuxFolder.size() > 1 && linuxFolder.back() == '/') linuxFolder.pop_back();
    DIR* dir = rooted::OpenDir(linuxFolder);
    if (!dir) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            SetLastError(ERROR_PATH_NOT_FOUND);
        } else {
            SetLastErrorFromErrno(err);
        }
        return 0;
    }
    const int dirFd = dirfd(dir);
    struct stat st;
    const bool known = fstat(dirFd, &st) == 0;
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (batch != 0 && known) {
        std::lock_guard<std::mutex> guard(g_cursorMutex);
        auto at = g_cursors.find(key);
        if (at != g_cursors.end()) seekdir(dir, at->second);
    }
    DWORD removed = 0, seen = 0;
    long stoppedAt = -1;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) && HasTempForm(std::string_view(name)) &&
            RemoveIfOrphan(dirFd, name))
            ++removed;
        if (batch != 0 && ++seen == batch) {
            stoppedAt = telldir(dir);
            break;
        }
    }
    if (batch != 0 && known) {
        std::lock_guard<std::mutex> guard(g_cursorMutex);
        if (stoppedAt >= 0) {
            if (g_cursors.size() >= kMaxCursors && !g_cursors.count(key)) g_cursors.clear();
            g_cursors[key] = stoppedAt;
        } else {
            g_cursors.erase(key);  // the end was reached: the next sweep starts at the top
        }
    }
    closedir(dir);
    SetLastError(ERROR_SUCCESS);
    return removed;
}
