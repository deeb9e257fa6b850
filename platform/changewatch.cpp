#include "platform/changewatch.h"

#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <shared_mutex>

namespace {

// Marks of every watch come from one counter: a mark kept from one watch
// never matches another's.
std::atomic<std::uint64_t> g_nextMark{2};

std::uint64_t NewMark() { return g_nextMark.fetch_add(2, std::memory_order_relaxed); }

// The watches alive, for a Look to ask them all at once.
std::shared_mutex g_liveMu;  // shared: a Look asking; alone: a watch made or gone
std::vector<ChangeWatch*>* g_live = new std::vector<ChangeWatch*>;  // never destroyed: watches may outlive exit
std::uint64_t g_lastSerial = 0;  // under g_liveMu

// The serial of the last watch made when this thread's Look began; 0: none.
thread_local std::uint64_t t_lookSerial = 0;

constexpr std::uint32_t kEntryChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
constexpr std::uint32_t kContentChanges = IN_MODIFY | IN_CLOSE_WRITE;
constexpr std::uint32_t kSelfChanges = IN_DELETE_SELF | IN_MOVE_SELF;

// The folder of `path` and its last name ("/" and "x" for "/x").
void SplitLast(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

// `folder` without a closing separator, when it is absolute and free of
// "." and ".." names and repeated separators; empty otherwise.
std::string PlainAbsolute(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || folder[0] != '/') return {};
    if (folder.find("//") != std::string::npos || folder.find("/./") != std::string::npos ||
        folder.find("/../") != std::string::npos || folder.ends_with("/.") || folder.ends_with("/.."))
        return {};
    return folder;
}

}  // namespace

bool OnLocalFileSystem(const std::string& path) {
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) return false;
    constexpr unsigned long kExt = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E, kTmpfs = 0x01021994;
    const unsigned long type = static_cast<unsigned long>(fs.f_type);
    return type == kExt || type == kXfs || type == kBtrfs || type == kTmpfs;
}

bool IsNoLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

ChangeWatch::ChangeWatch() {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state_.store(NewMark());
    std::unique_lock lock(g_liveMu);
    serial_ = ++g_lastSerial;
    g_live->push_back(this);
}

ChangeWatch::~ChangeWatch() {
    {
        std::unique_lock lock(g_liveMu);
        std::erase(*g_live, this);
    }
    if (fd_ >= 0) close(fd_);
}

bool ChangeWatch::AskedInLook() const { return t_lookSerial != 0 && serial_ <= t_lookSerial; }

ChangeWatch::Look::Look() : outer_(t_lookSerial) {
    if (outer_ != 0) return;  // an outer Look asked already
    // Kept by the thread: a page's look allocates nothing once warm.
    thread_local std::vector<ChangeWatch*> asked;
    thread_local std::vector<pollfd> fds;
    std::uint64_t serial = 0;
    {
        // Held through the poll: no watch goes meanwhile. The watches are
        // chosen in one pass, so that every one counted as asked is asked.
        std::shared_lock lock(g_liveMu);
        serial = g_lastSerial;
        asked.clear();
        fds.clear();
        for (ChangeWatch* w : *g_live) {
            if (w->fd_ < 0 || !w->watching_.load() || w->state_.load() == 1) continue;
            asked.push_back(w);
            fds.push_back({w->fd_, POLLIN, 0});
        }
        if (!fds.empty() && poll(fds.data(), fds.size(), 0) < 0) return;  // no Look: each watch asks itself
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents) asked[i]->TakeInChanges();
    }
    t_lookSerial = serial;
}

ChangeWatch::Look::~Look() { t_lookSerial = outer_; }

bool ChangeWatch::AddFilter(const std::string& folder, const std::string& name, std::uint32_t mask) {
    // A folder added twice (a folder above two watched ones) keeps the
    // events of both.
    const int wd = inotify_add_watch(fd_, folder.c_str(), mask | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD);
    if (wd < 0) return false;
    filters_.push_back({wd, name});
    return true;
}

bool ChangeWatch::Add(const std::string& folderPath, const std::string& name) {
    if (fd_ < 0) return false;
    const std::string folder = PlainAbsolute(folderPath);
    if (folder.empty()) return false;
    std::unique_ptr<char, decltype(&std::free)> real(realpath(folder.c_str(), nullptr), &std::free);
    if (!real || folder != real.get() || !OnLocalFileSystem(folder)) return false;

    // From the root down: each folder is watched through the path as it
    // is then, and a name on the path that changes after its folder is
    // watched is seen there. (Watched from the bottom up, a folder above
    // replaced before its own watch would go unseen.)
    std::vector<std::pair<std::string, std::string>> steps;  // a folder on the path, the next name
    for (std::string below = folder; below != "/";) {
        std::string above, step;
        SplitLast(below, above, step);
        steps.emplace_back(above, step);
        below = above;
    }
    std::lock_guard lock(drainMu_);
    const std::size_t before = filters_.size();
    bool ok = true;
    for (auto it = steps.rbegin(); ok && it != steps.rend(); ++it)
        ok = AddFilter(it->first, it->second, kEntryChanges | kSelfChanges);
    if (ok) ok = AddFilter(folder, name, kEntryChanges | kContentChanges | kSelfChanges);
    if (!ok) {
        filters_.resize(before);  // the watches added stay, but no event of theirs counts
        return false;
    }
    watching_.store(true);
    (name.empty() ? whole_ : named_).push_back(name.empty() ? folder : folder + "/" + name);
    return true;
}

bool ChangeWatch::AddEntry(const std::string& path) {
    const std::string plain = PlainAbsolute(path);
    if (plain.empty() || plain == "/") return false;
    std::string folder, name;
    SplitLast(plain, folder, name);
    return Add(folder, name);
}

bool ChangeWatch::Covers(const std::string& path) const {
    for (const std::string& file : named_)
        if (file == path) return true;
    std::string folder, name;
    if (path.find('/') == std::string::npos) return false;
    SplitLast(path, folder, name);
    if (name.empty() || name == "." || name == "..") return false;
    for (const std::string& f : whole_)
        if (f == folder) return true;
    return false;
}

void ChangeWatch::TakeInChanges() {
    std::lock_guard lock(drainMu_);
    const std::uint64_t was = state_.load();
    if (was == 1) return;  // ended for good
    // Odd before the first event is read: a caller that finds the events
    // gone (taken here) finds the mark unknown until they are weighed.
    state_.store(was | 1);
    bool changed = false, ended = false;
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) ended = true;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost, perhaps the one of a watched folder
                // renamed: what the path reaches may no longer be what is
                // watched.
                ended = true;
                continue;
            }
            const std::string name = e->len ? std::string(e->name) : std::string();
            for (const Filter& f : filters_) {
                if (f.wd != e->wd) continue;
                if (e->mask & (kSelfChanges | IN_IGNORED | IN_UNMOUNT)) {
                    // A watched folder itself went (one on the path, or the
                    // one watched): what the path reaches is no longer
                    // what is watched.
                    ended = true;
                } else if (f.name.empty() || f.name == name) {
                    changed = true;
                }
            }
        }
    }
    state_.store(ended ? 1 : changed ? NewMark() : (was & ~std::uint64_t{1}));
}

std::uint64_t ChangeWatch::Mark() { return MarkAsked(AskedInLook()); }

std::uint64_t ChangeWatch::MarkNow() { return MarkAsked(false); }

std::uint64_t ChangeWatch::MarkAsked(bool inLook) {
    if (fd_ < 0 || !watching_.load() || state_.load() == 1) return 0;
    if (!inLook) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, 0);
        if (ready != 0) {
            if (ready < 0) return 0;
            TakeInChanges();
        }
    }
    const std::uint64_t mark = state_.load();
    return (mark & 1) ? 0 : mark;
}
