#include "platform/fileroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/tempfile.h"

namespace {

thread_local std::shared_ptr<const FileRoot> t_root;

std::atomic<bool> g_observed{false};
std::mutex g_observerMu;
std::function<void(const std::string&)> g_observer;

void Observe(const std::string& path) {
    if (!g_observed.load(std::memory_order_acquire)) return;
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard lock(g_observerMu);
        observer = g_observer;
    }
    if (observer) observer(path);
}

// How every name beneath a tree is resolved: no "..", absolute link or
// magic link of /proc leads out.
constexpr unsigned long long kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

int Openat2(int dir, const char* rel, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags) | O_CLOEXEC;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = kBeneath;
    for (int attempt = 0;; ++attempt) {
        const long fd = syscall(SYS_openat2, dir, rel, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere raced the resolution of ".."; EINTR.
        if ((errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
        // A way out of the tree is refused as an access beyond its rights;
        // a kernel without openat2 confines nothing, so it serves nothing.
        if (errno == EXDEV || errno == ENOSYS) errno = EACCES;
        return -1;
    }
}

std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// `path` names `folder` or lies below it: the rest after the folder.
bool Below(const std::string& path, const std::string& folder, std::string& rel) {
    if (folder == "/") {
        if (path.empty() || path[0] != '/') return false;
        rel = path.substr(1);
    } else {
        if (path.compare(0, folder.size(), folder) != 0) return false;
        if (path.size() > folder.size() && path[folder.size()] != '/') return false;
        rel = path.size() > folder.size() ? path.substr(folder.size() + 1) : std::string();
    }
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    return true;
}

// Where a call on `path` under the thread's root is made: the tree's
// descriptor and the rest (empty: the tree's folder itself).
struct Place {
    int dir = -1;
    std::string rel;
};

bool PlaceOf(const std::string& path, Place& place) {
    Observe(path);
    const FileRoot::Tree* tree = t_root->Find(path, place.rel);
    if (!tree) {
        errno = EACCES;
        return false;
    }
    place.dir = tree->fd;
    return true;
}

// An entry for the calls that work on the entry itself: its folder's
// descriptor and its last name.
struct Entry {
    int dir = -1;
    std::string name;
    int owned = -1;
    ~Entry() {
        if (owned >= 0) rooted::CloseKeepingErrno(owned);
    }
};

bool EntryAt(const Place& place, Entry& entry) {
    if (place.rel.empty()) {
        // The tree's folder itself is never an entry to change.
        errno = EACCES;
        return false;
    }
    const std::size_t slash = place.rel.rfind('/');
    entry.name = slash == std::string::npos ? place.rel : place.rel.substr(slash + 1);
    if (entry.name == "." || entry.name == "..") {
        errno = EACCES;
        return false;
    }
    if (slash == std::string::npos) {
        entry.dir = place.dir;
        return true;
    }
    entry.owned = Openat2(place.dir, place.rel.substr(0, slash).c_str(), O_PATH | O_DIRECTORY, 0);
    if (entry.owned < 0) return false;
    entry.dir = entry.owned;
    return true;
}

// Only under a root: the entry of `path` beneath its tree.
bool EntryOf(const std::string& path, Entry& entry) {
    Place place;
    return PlaceOf(path, place) && EntryAt(place, entry);
}

}  // namespace

namespace {

// `path` (absolute) by its names: "." and ".." folded, one "/" between two
// names, "/" alone for the root.
std::string FoldedNames(const std::string& path) {
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        const std::string_view name(path.data() + start, i - start);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            out.resize(out.empty() ? 0 : out.rfind('/'));
            continue;
        }
        out.push_back('/');
        out.append(name);
    }
    return out.empty() ? "/" : out;
}

std::atomic<std::uint64_t> g_rootSerial{0};

}  // namespace

FileRoot::FileRoot() : serial_(g_rootSerial.fetch_add(1, std::memory_order_relaxed) + 1) {}

std::shared_ptr<const FileRoot> FileRoot::Open(const std::string& linuxFolder) {
    std::shared_ptr<FileRoot> root(new FileRoot);
    auto add = [&](const std::string& folder) {
        Tree tree;
        tree.path = Trimmed(folder);
        tree.fd = open(tree.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (tree.fd < 0) return false;
        char* real = realpath(tree.path.c_str(), nullptr);
        tree.real = real ? real : tree.path;
        std::free(real);
        tree.pathNames = FoldedNames(tree.path);
        tree.realNames = FoldedNames(tree.real);
        root->trees_.push_back(std::move(tree));
        return true;
    };
    if (!add(linuxFolder)) return nullptr;
    // Encipherment and uploads stage their data in the private temporary
    // folder, which the platform keeps to itself (0700, ours, no link).
    std::string temp;
    if (PrivateTempFolderPath(temp)) add(temp);
    return root;
}

std::shared_ptr<const FileRoot> FileRoot::Nothing() {
    static const std::shared_ptr<const FileRoot> nothing(new FileRoot);
    return nothing;
}

FileRoot::~FileRoot() {
    for (const Tree& t : trees_) close(t.fd);
}

const FileRoot::Tree* FileRoot::Find(const std::string& linuxPath, std::string& rel) const {
    for (const Tree& t : trees_) {
        if (Below(linuxPath, t.path, rel) || (t.real != t.path && Below(linuxPath, t.real, rel))) return &t;
    }
    return nullptr;
}

void SetFileCallObserverForTest(std::function<void(const std::string& path)> observer) {
    std::lock_guard lock(g_observerMu);
    g_observer = std::move(observer);
    g_observed.store(static_cast<bool>(g_observer), std::memory_order_release);
}

ScopedFileRoot::ScopedFileRoot(std::shared_ptr<const FileRoot> root) : outer_(std::move(t_root)) {
    t_root = std::move(root);
}

ScopedFileRoot::~ScopedFileRoot() { t_root = std::move(outer_); }

const std::shared_ptr<const FileRoot>& CurrentFileRoot() { return t_root; }

namespace rooted {

void CloseKeepingErrno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
}

int Open(const std::string& path, int flags, mode_t mode) {
    if (!t_root) {
        int fd;
        do fd = open(path.c_str(), flags, mode);
        while (fd == -1 && errno == EINTR);
        return fd;
    }
    Place place;
    if (!PlaceOf(path, place)) return -1;
    return Openat2(place.dir, place.rel.empty() ? "." : place.rel.c_str(), flags, mode);
}

int OpenForName(const std::string& path, bool follow) {
    if (!t_root) return -2;
    return Open(path, O_PATH | (follow ? 0 : O_NOFOLLOW));
}

int Stat(const std::string& path, struct stat* st) {
    if (!t_root) return stat(path.c_str(), st);
    // An entry that is no link is what the name leads to: one call on its
    // folder's descriptor (none more for a name at the top of a tree).
    if (Lstat(path, st) == 0 && !S_ISLNK(st->st_mode)) return 0;
    const int fd = Open(path, O_PATH);
    if (fd < 0) return -1;
    const int rc = fstat(fd, st);
    CloseKeepingErrno(fd);
    return rc;
}

int Lstat(const std::string& path, struct stat* st) {
    if (!t_root) return lstat(path.c_str(), st);
    Place place;
    if (!PlaceOf(path, place)) return -1;
    if (place.rel.empty()) return fstatat(place.dir, "", st, AT_EMPTY_PATH);
    Entry entry;
    if (!EntryAt(place, entry)) return -1;
    return fstatat(entry.dir, entry.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int Statx(const std::string& path, unsigned mask, struct statx* out) {
    if (!t_root) return statx(AT_FDCWD, path.c_str(), 0, mask, out);
    const int fd = Open(path, O_PATH);
    if (fd < 0) return -1;
    const int rc = statx(fd, "", AT_EMPTY_PATH, mask, out);
    CloseKeepingErrno(fd);
    return rc;
}

int Unlink(const std::string& path) {
    if (!t_root) return unlink(path.c_str());
    Entry entry;
    return EntryOf(path, entry) ? unlinkat(entry.dir, entry.name.c_str(), 0) : -1;
}

int Rmdir(const std::string& path) {
    if (!t_root) return rmdir(path.c_str());
    Entry entry;
    return EntryOf(path, entry) ? unlinkat(entry.dir, entry.name.c_str(), AT_REMOVEDIR) : -1;
}

int Mkdir(const std::string& path, mode_t mode) {
    if (!t_root) return mkdir(path.c_str(), mode);
    Entry entry;
    return EntryOf(path, entry) ? mkdirat(entry.dir, entry.name.c_str(), mode) : -1;
}

int Rename(const std::string& from, const std::string& to, unsigned flags) {
    if (!t_root) return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
    Entry a, b;
    if (!EntryOf(from, a) || !EntryOf(to, b)) return -1;
    return renameat2(a.dir, a.name.c_str(), b.dir, b.name.c_str(), flags);
}

int Link(const std::string& from, const std::string& to) {
    if (!t_root) return link(from.c_str(), to.c_str());
    Entry a, b;
    if (!EntryOf(from, a) || !EntryOf(to, b)) return -1;
    return linkat(a.dir, a.name.c_str(), b.dir, b.name.c_str(), 0);
}

ssize_t Readlink(const std::string& path, char* buffer, size_t size) {
    if (!t_root) return readlink(path.c_str(), buffer, size);
    Entry entry;
    return EntryOf(path, entry) ? readlinkat(entry.dir, entry.name.c_str(), buffer, size) : -1;
}

bool RealPath(const std::string& path, std::string& real) {
    if (!t_root) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (!resolved) return false;
        real = resolved;
        std::free(resolved);
        return true;
    }
    // What the descriptor opened beneath the tree is: the kernel's own name
    // for it, which lies in the tree's real folder.
    const int fd = Open(path, O_PATH);
    if (fd < 0) return false;
    char buffer[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), buffer, sizeof buffer);
    CloseKeepingErrno(fd);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer) || buffer[0] != '/') {
        if (n >= 0) errno = ENAMETOOLONG;
        return false;
    }
    real.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

DIR* OpenDir(const std::string& path) {
    if (!t_root) return opendir(path.c_str());
    const int fd = Open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir) CloseKeepingErrno(fd);
    return dir;
}

int Statvfs(const std::string& path, struct statvfs* out) {
    if (!t_root) return statvfs(path.c_str(), out);
    const int fd = Open(path, O_PATH);
    if (fd < 0) return -1;
    const int rc = fstatvfs(fd, out);
    CloseKeepingErrno(fd);
    return rc;
}

int Utimens(const std::string& path, const struct timespec times[2], bool follow) {
    if (!t_root) return utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (follow) {
        // Times need more than an O_PATH descriptor: through its name.
        return OnFile(path, true, [&](const char* name) { return utimensat(AT_FDCWD, name, times, 0); });
    }
    Entry entry;
    return EntryOf(path, entry) ? utimensat(entry.dir, entry.name.c_str(), times, AT_SYMLINK_NOFOLLOW) : -1;
}

}  // namespace rooted
