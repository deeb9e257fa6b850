// Confinement of the file layer to folders held open as descriptors.
//
// A web host serves one data folder: whatever path a page hands to the file
// layer, nothing outside that folder may be read, written, created, renamed,
// deleted, locked, looked at or listed, whatever links lie beneath it and
// whatever another process renames at the same moment. A name test before an
// open cannot give that (the name may lead elsewhere by the time it is
// opened), so the folder is opened once as a descriptor and every file-layer
// call made while it is the thread's root reaches its files from that
// descriptor, with the kernel refusing any way out at the moment of the call
// (openat2 with RESOLVE_BENEATH, *at calls on folder descriptors, the last
// name never followed where the call works on the entry itself).
//
// A root holds a few trees: the folder it was opened on, and the process's
// private temporary folder (where enciphered transfers and uploads are
// staged), which the platform made itself with mode 0700. A path is taken by
// the tree it lies in lexically (as the drive map made it, "." and ".."
// folded; the tree's path as named or as it really is); a path in no tree is
// refused with EACCES (ERROR_ACCESS_DENIED), as is a link or ".." that leads
// out of its tree. The kernel decides on the way, not on where a link ends:
// a link beneath the tree works when it is relative and climbs no higher
// than the tree's folder; an absolute link is refused even when it points
// back into the tree.
//
// Without a root (client programs, the service's own files) every call is
// the plain Linux call on the path.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class FileRoot {
public:
    // Opens `linuxFolder` (an absolute Linux path, "." and ".." folded) as a
    // root. Null with errno set when it cannot be opened as a folder.
    static std::shared_ptr<const FileRoot> Open(const std::string& linuxFolder);
    // A root without trees: every path is refused.
    static std::shared_ptr<const FileRoot> Nothing();

    ~FileRoot();
    FileRoot(const FileRoot&) = delete;
    FileRoot& operator=(const FileRoot&) = delete;

    struct Tree {
        std::string path;  // as named, without a closing "/" (but "/" itself)
        std::string real;  // as it really is (realpath when opened)
        int fd = -1;       // O_PATH descriptor of the folder
        // `path` and `real` with "." and ".." folded and repeated "/" taken
        // as one ("/" for the root): made once with the root, so that the
        // path layer places every path it maps by one comparison of text
        // instead of splitting both into names on every call.
        std::string pathNames;
        std::string realNames;
    };
    const std::vector<Tree>& Trees() const { return trees_; }

    // Tells this root from every other one made in the process, also from
    // one made later at the same address: what the path layer keeps of a
    // mapping under a root is kept for that root alone. A root never
    // changes once made, so the number stands for all it holds.
    std::uint64_t Serial() const { return serial_; }

    // The tree whose folder `linuxPath` names or lies below, by its names
    // alone; `rel` receives the rest (empty for the folder itself, no
    // leading or closing "/"). Null when the path lies in no tree.
    const Tree* Find(const std::string& linuxPath, std::string& rel) const;

private:
    FileRoot();
    std::vector<Tree> trees_;
    std::uint64_t serial_;
};

// Makes `root` the root of this thread's file-layer calls while it lives
// (null: none, for the service's own files during a page); the root that
// was current before comes back when it ends.
class ScopedFileRoot {
public:
    explicit ScopedFileRoot(std::shared_ptr<const FileRoot> root);
    ~ScopedFileRoot();
    ScopedFileRoot(const ScopedFileRoot&) = delete;
    ScopedFileRoot& operator=(const ScopedFileRoot&) = delete;

private:
    std::shared_ptr<const FileRoot> outer_;
};

// The root of this thread's calls, or null.
const std::shared_ptr<const FileRoot>& CurrentFileRoot();

// Tests: `observer` hears the Linux path of every call made under a root,
// on the calling thread, before the call looks at the path, so that a test
// can change the files at a chosen step of an operation. Empty: none.
void SetFileCallObserverForTest(std::function<void(const std::string& path)> observer);

// The calls of the file layer on Linux paths, each with the result and errno
// of the Linux call it stands for. Under a root the path must lie in one of
// its trees, and the kernel keeps the call beneath that tree.
namespace rooted {

void CloseKeepingErrno(int fd);

int Open(const std::string& path, int flags, mode_t mode = 0);
// stat(): a link at the end is followed (beneath the tree).
int Stat(const std::string& path, struct stat* st);
// lstat(): the entry itself.
int Lstat(const std::string& path, struct stat* st);
// statx() following links, as statx(AT_FDCWD, path, 0, mask, out).
int Statx(const std::string& path, unsigned mask, struct statx* out);
int Unlink(const std::string& path);
int Rmdir(const std::string& path);
int Mkdir(const std::string& path, mode_t mode);
// renameat2() of the entries themselves (flags: RENAME_NOREPLACE or 0).
int Rename(const std::string& from, const std::string& to, unsigned flags = 0);
// A hard link of the entry `from` (a link at `from` is not followed).
int Link(const std::string& from, const std::string& to);
ssize_t Readlink(const std::string& path, char* buffer, size_t size);
// realpath(): null with errno set.
bool RealPath(const std::string& path, std::string& real);
// A listing of the folder (closedir it).
DIR* OpenDir(const std::string& path);
int Statvfs(const std::string& path, struct statvfs* out);
// utimensat() on the entry; `follow` follows a link at the end.
int Utimens(const std::string& path, const struct timespec times[2], bool follow);

// The file at `path` for calls that take a name only (extended attributes,
// chmod): -2 without a root (call with the path itself); under a root an
// O_PATH descriptor of the file reached beneath it (the caller closes it),
// named to such calls as "/proc/self/fd/N"; -1 with errno set.
int OpenForName(const std::string& path, bool follow);

// Calls `call(name)` with a name of the file at `path` that leads nowhere
// else: the path without a root, the descriptor's name under one. -1 with
// errno when the file cannot be reached.
template <class Call>
int OnFile(const std::string& path, bool follow, Call&& call) {
    const int fd = OpenForName(path, follow);
    if (fd == -2) return call(path.c_str());
    if (fd < 0) return -1;
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    const int rc = call(name.c_str());
    CloseKeepingErrno(fd);
    return rc;
}

}  // namespace rooted
