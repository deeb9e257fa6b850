/*
 * Deletes a list of files, either for good or by moving them to the user's trash. SHFileOperationW
 * walks the names and stops at the first failure; with undo allowed each name goes through
 * Recycle. That checks the file, makes the trash folders if needed, writes a restore record under
 * a free name and only then renames the file into place. The record comes first because creating
 * it is what claims the name, so each later failure has to remove it again.
 */
#include "platform/shellapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/file.h"
#include "platform/file_object.h"
#include "platform/fileroot.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/winerror.h"

namespace {

// The trash folder, or empty when the user has none that can be named.
std::string TrashFolder() {
    // A value that is unset, empty or relative is passed over in favour of HOME, which must be
    // absolute too.
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return std::string(data) + "/Trash";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/share/Trash";
    return {};
}

// An existing entry counts as success only if it is a folder, or a link to one; a plain file in
// the way gives false. New folders are open to their owner alone.
bool MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

bool MakeFolders(const std::string& path) {
    // The search starts at 1 to skip the leading slash. For "/a/b" this makes "/a", and the final
    // call makes "/a/b".
    for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (!MakeFolder(path.substr(0, slash))) return false;
    }
    return MakeFolder(path);
}

std::string EscapedPath(const std::string& path) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte, so a character of several UTF-8 bytes becomes several escapes, and "a b"
    // becomes "a%20b". The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127.
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    // With a null buffer getcwd allocates the result, which is why it is freed below; freeing null
    // after a failure does nothing.
    char* cwd = getcwd(nullptr, 0);
    std::string out = cwd ? std::string(cwd) + "/" + path : path;
    std::free(cwd);
    return out;
}

// Writes the restore record under a name not yet taken in the trash and
// returns that name (empty with errno set on failure).
std::string ReserveTrashName(const std::string& trash, const std::string& name,
                             const std::string& originalPath) {
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
        std::string info = trash + "/info/" + candidate + ".trashinfo";
        // O_EXCL makes the check and the creation one step, so two processes can't claim the same
        // name. The first try is the plain name, the next is "name.2".
        int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return {};
        }
        // A name taken in files/ without a record (left by another tool) is
        // skipped as well.
        struct stat st;
        if (lstat((trash + "/files/" + candidate).c_str(), &st) == 0) {
            close(fd);
            unlink(info.c_str());
            continue;
        }
        std::time_t now = std::time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
        std::string record = "[Trash Info]\nPath=" + EscapedPath(AbsolutePath(originalPath)) +
                             "\nDeletionDate=" + date + "\n";
        // A short write counts as a failure, since a partial record couldn't be used to restore
        // the file.
        bool ok = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
        ok = close(fd) == 0 && ok;
        if (!ok) {
            // Kept aside because unlink may overwrite the errno that the caller turns into an
            // error code.
            int err = errno;
            unlink(info.c_str());
            errno = err;
            return {};
        }
        return candidate;
    }
    errno = EEXIST;
    return {};
}

DWORD Recycle(LPCWSTR name) {
    // The trash lies outside any file root: under one, nothing is moved
    // out of it.
    if (CurrentFileRoot()) return ERROR_ACCESS_DENIED;
    std::string path;
    if (!MapWindowsPath(name, path)) return GetLastError();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    // The descriptor stays open until done() runs, so it spans the rename. Only -1 means failure;
    // done() closes nothing for other negative values.
    int fd = OpenForDeletion(path, st, true);
    if (fd == -1) return GetLastError();
    auto done = [&](DWORD code) {
        if (fd >= 0) close(fd);
        return code;
    };
    std::string trash = TrashFolder();
    if (trash.empty()) return done(ERROR_PATH_NOT_FOUND);
    if (!MakeFolders(trash + "/files") || !MakeFolders(trash + "/info"))
        return done(ErrorForPath(trash, errno));
    struct stat trashSt;
    if (stat((trash + "/files").c_str(), &trashSt) != 0) return done(ErrorForPath(trash, errno));
    // A rename can't cross file systems, so this is refused before any record is written.
    if (trashSt.st_dev != st.st_dev) return done(ERROR_NOT_SAME_DEVICE);

    std::string::size_type slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string stored = ReserveTrashName(trash, base, path);
    if (stored.empty()) return done(ErrorForPath(trash, errno));
    std::string target = trash + "/files/" + stored;
    // RENAME_NOREPLACE makes the call fail if something took the target name after it was checked,
    // instead of overwriting it.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        unlink((trash + "/info/" + stored + ".trashinfo").c_str());
        return done(ErrorForPath(path, err));
    }
    return done(ERROR_SUCCESS);
}

}  // namespace

int SHFileOperationW(LPSHFILEOPSTRUCTW operation) {
    if (!operation || !operation->pFrom) return static_cast<int>(ERROR_INVALID_PARAMETER);
    operation->fAnyOperationsAborted = FALSE;
    if (operation->wFunc != FO_DELETE) return static_cast<int>(ERROR_CALL_NOT_IMPLEMENTED);
    // Each step skips a name and its closing zero; an empty name ends the list. A list that is
    // empty from the start succeeds without doing anything.
    for (LPCWSTR name = operation->pFrom; *name; name += std::char_traits<char16_t>::length(name) + 1) {
        DWORD code;
        if (operation->fFlags & FOF_ALLOWUNDO) {
            code = Recycle(name);
        } else {
            code = DeleteFileW(name) ? ERROR_SUCCESS : GetLastError();
        }
        if (code != ERROR_SUCCESS) {
            SetLastError(code);
            return static_cast<int>(code);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return 0;
}
