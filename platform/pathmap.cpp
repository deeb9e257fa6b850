#include "platform/pathmap.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/changewatch.h"
#include "platform/fileroot.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

constexpr std::size_t kLinuxPathMax = 4095;

std::atomic<std::uint64_t> g_folderReads{0};

struct ShareEntry {
    std::u16string server;
    std::u16string share;
    std::string root;
};

struct DriveMap {
    std::string drives[26];  // empty: not mapped
    std::vector<ShareEntry> shares;
};

// Splits a Linux path into names, folding "." and ".." lexically.
std::vector<std::string> LinuxNames(const std::string& path) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        if (i == start) continue;
        std::string name = path.substr(start, i - start);
        if (name == ".") continue;
        if (name == "..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.push_back(std::move(name));
    }
    return names;
}

std::string JoinLinux(const std::vector<std::string>& names) {
    if (names.empty()) return "/";
    std::string s;
    for (const auto& n : names) {
        s.push_back('/');
        s += n;
    }
    return s;
}

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

void ParseEntry(const std::string& entry, DriveMap& map) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) return;
    std::string key = Trim(entry.substr(0, eq));
    std::string value = Trim(entry.substr(eq + 1));
    if (value.empty() || value[0] != '/') return;
    std::string root = JoinLinux(LinuxNames(value));

    if ((key.size() == 1 || (key.size() == 2 && key[1] == ':')) && std::isalpha(static_cast<unsigned char>(key[0]))) {
        map.drives[std::toupper(static_cast<unsigned char>(key[0])) - 'A'] = root;
        return;
    }
    auto isSep = [](char c) { return c == '\\' || c == '/'; };
    if (key.size() >= 2 && isSep(key[0]) && isSep(key[1])) {
        std::vector<std::string> parts;
        std::size_t i = 2;
        while (i <= key.size()) {
            std::size_t j = i;
            while (j < key.size() && !isSep(key[j])) ++j;
            parts.push_back(key.substr(i, j - i));
            i = j + 1;
        }
        if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return;
        std::u16string server = Utf8ToUtf16(parts[0]);
        std::u16string share = Utf8ToUtf16(parts[1]);
        for (auto& s : map.shares) {
            if (WStrCompareNoCase(s.server, server) == 0 && WStrCompareNoCase(s.share, share) == 0) {
                s.root = root;
                return;
            }
        }
        map.shares.push_back({server, share, root});
    }
}

std::shared_ptr<const DriveMap> LoadDriveMap() {
    auto map = std::make_shared<DriveMap>();
    const char* env = std::getenv("ZELSV_DRIVES");
    if (env) {
        std::string text(env);
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find(';', start);
            if (end == std::string::npos) end = text.size();
            ParseEntry(text.substr(start, end - start), *map);
            start = end + 1;
        }
    }
    bool any = !map->shares.empty();
    for (const auto& d : map->drives) any = any || !d.empty();
    if (!any) map->drives['Z' - 'A'] = "/";
    return map;
}

std::mutex g_mapMutex;
std::shared_ptr<const DriveMap> g_map;
std::atomic<std::uint64_t> g_mapVersion{1};  // a new map, a new version

// The map as this thread last took it, while no new one was made: every
// path maps through it, from every thread at once, so the common case takes
// no lock and touches no shared count.
// `version`, when given, receives the version of the map returned.
const DriveMap& CurrentMap(std::uint64_t* version = nullptr) {
    thread_local std::uint64_t mineVersion = 0;
    thread_local std::shared_ptr<const DriveMap> mine;
    const std::uint64_t now = g_mapVersion.load(std::memory_order_acquire);
    if (mineVersion != now) {
        std::lock_guard<std::mutex> lock(g_mapMutex);
        if (!g_map) g_map = LoadDriveMap();
        mine = g_map;
        mineVersion = g_mapVersion.load(std::memory_order_relaxed);
    }
    if (version) *version = mineVersion;
    return *mine;
}

std::string JoinChild(const std::string& folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// The names of a folder by their form without case (each unit upper-cased,
// as WStrCompareNoCase compares), the smallest in byte order for each.
using FoldedNames = std::unordered_map<std::u16string, std::string>;

std::u16string FoldCase(std::u16string s) {
    for (char16_t& c : s) c = WCharUpper(c);
    return s;
}

bool ReadFolder(const std::string& folder, FoldedNames& names) {
    DIR* dir = rooted::OpenDir(folder);
    if (!dir) return false;
    g_folderReads.fetch_add(1, std::memory_order_relaxed);
    while (struct dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        auto [it, added] = names.try_emplace(FoldCase(Utf8ToUtf16(e->d_name)), e->d_name);
        if (!added && std::strcmp(e->d_name, it->second.c_str()) < 0) it->second = e->d_name;
    }
    closedir(dir);
    return true;
}

// Folder listings kept between lookups. A name missing as written makes the
// folder be read for a name in another case, on every lookup (a byte-range
// name of the file service never exists); a folder that did not change since
// it was read answers from its listing instead.
//
// Unchanged means: the same folder (device and inode) with the same change
// time. Every entry made, removed or renamed in a folder sets its change
// time, which no call can set back. A listing is kept only when the folder's
// change time is older than the clock (coarse, the one file times come from)
// when the folder was looked at before reading: a change after that look
// then gets a later change time, even one made in the same clock tick as the
// reading. Only file systems known to keep folder change times to the
// nanosecond (ext2/3/4, XFS, Btrfs, tmpfs) are trusted; elsewhere the folder
// is read every time.
struct FolderListing {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec changed {};
    FoldedNames names;
};

constexpr std::size_t kMaxListedNames = 100000;  // over all folders kept

std::mutex g_listingsMu;
std::unordered_map<std::string, FolderListing> g_listings;  // by folder path as looked up
std::atomic<std::size_t> g_listingCount{0};                // its size, read without the lock
std::unordered_map<dev_t, bool> g_trustedDevices;
std::size_t g_listedNames = 0;

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether a listing still tells what the folder holds, the folder being
// what `seen` shows now.
bool StillHolds(const FolderListing& l, const struct stat& seen) {
    return l.dev == seen.st_dev && l.ino == seen.st_ino && SameTime(l.changed, seen.st_ctim);
}

bool TrustedFileSystem(const std::string& folder, dev_t dev) {
    {
        std::lock_guard<std::mutex> lock(g_listingsMu);
        if (auto it = g_trustedDevices.find(dev); it != g_trustedDevices.end()) return it->second;
    }
    const bool trusted = OnLocalFileSystem(folder);
    std::lock_guard<std::mutex> lock(g_listingsMu);
    g_trustedDevices.emplace(dev, trusted);
    return trusted;
}

// A name in `folder` that equals `name` without regard to case; the smallest
// in byte order when there are several. `seen`, when given, is what lstat
// found at `folder` just before.
bool FindNameNoCase(const std::string& folder, const std::u16string& name, std::string& found,
                    const struct stat* seen = nullptr) {
    const std::u16string key = FoldCase(name);
    struct timespec lookedAt {};
    clock_gettime(CLOCK_REALTIME_COARSE, &lookedAt);
    struct stat st;
    if (!seen || !S_ISDIR(seen->st_mode)) {
        if (rooted::Stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        seen = &st;
    }
    {
        std::lock_guard<std::mutex> lock(g_listingsMu);
        auto it = g_listings.find(folder);
        if (it != g_listings.end()) {
            const FolderListing& l = it->second;
            if (StillHolds(l, *seen)) {
                auto name = l.names.find(key);
                if (name == l.names.end()) return false;
                found = name->second;
                return true;
            }
            g_listedNames -= l.names.size();
            g_listings.erase(it);
            g_listingCount.store(g_listings.size(), std::memory_order_relaxed);
        }
    }
    FolderListing listing;
    if (!ReadFolder(folder, listing.names)) return false;
    auto hit = listing.names.find(key);
    const bool have = hit != listing.names.end();
    if (have) found = hit->second;
    if (Before(seen->st_ctim, lookedAt) && TrustedFileSystem(folder, seen->st_dev)) {
        listing.dev = seen->st_dev;
        listing.ino = seen->st_ino;
        listing.changed = seen->st_ctim;
        std::lock_guard<std::mutex> lock(g_listingsMu);
        if (g_listedNames + listing.names.size() > kMaxListedNames) {
            g_listings.clear();
            g_listedNames = 0;
        }
        if (listing.names.size() <= kMaxListedNames) {
            g_listedNames += listing.names.size();
            auto [it, added] = g_listings.try_emplace(folder);
            if (!added) g_listedNames -= it->second.names.size();
            it->second = std::move(listing);
        }
        g_listingCount.store(g_listings.size(), std::memory_order_relaxed);
    }
    return have;
}

// Whether the listing kept of `folder` tells that the folder holds no name
// equal to `name` without regard to case (so none as written either), the
// folder unchanged since it was read: one look at the folder (which `seen`
// receives) instead of one at the missing name, which the kernel would
// remember, a new entry for every name asked for (a byte-range name is
// seldom asked for twice). False when no listing is kept, the name may be
// there (then it is looked up as usual, at no extra cost), or the folder
// is no folder as named or changed.
bool ListedAsMissing(const std::string& folder, std::string_view name, struct stat& seen) {
    if (g_listingCount.load(std::memory_order_relaxed) == 0) return false;
    const std::u16string key = FoldCase(Utf8ToUtf16(name));
    {
        std::lock_guard<std::mutex> lock(g_listingsMu);
        auto it = g_listings.find(folder);
        if (it == g_listings.end() || it->second.names.contains(key)) return false;
    }
    if (rooted::Lstat(folder, &seen) != 0 || !S_ISDIR(seen.st_mode)) return false;
    std::lock_guard<std::mutex> lock(g_listingsMu);
    auto it = g_listings.find(folder);
    if (it == g_listings.end()) return false;
    return StillHolds(it->second, seen) && !it->second.names.contains(key);
}

// What mapping a path gives before the file system is looked at: it
// depends on the path's text, the drive map, the current folder and the
// thread's file root, and on nothing else.
struct PureMap {
    bool ok = false;
    DWORD error = 0;        // when not ok
    bool trailing = false;  // the path ended with a separator
    // The folder the names lie below: a drive's or share's root, or the
    // folder of the file root's tree the path lies in, as that is named.
    std::string base;
    // `base` and the names, as written (UTF-8), one "/" before each name.
    std::string joined;
    // Where each name begins and ends in `joined`.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> names;

    std::string_view Name(std::size_t i) const {
        return std::string_view(joined).substr(names[i].first, names[i].second - names[i].first);
    }

    void Add(std::string_view name) {
        if (joined.empty() || joined.back() != '/') joined.push_back('/');
        const auto begin = static_cast<std::uint32_t>(joined.size());
        joined.append(name);
        names.emplace_back(begin, static_cast<std::uint32_t>(joined.size()));
    }
};

// Takes the mapped path of `map` into the tree of `fileRoot` whose folder
// it names or lies below: `base` becomes the tree's folder, the names what
// lies below it. False when the path lies in no tree. A tree's folder is
// named as it is written: a folder beside it whose name differs in case is
// another folder on Linux, and which of the two a spelling meant could only
// be told by looking beside the tree.
//
// `joined` has no "." or ".." and one "/" between names (the drive map's
// roots are kept so, and a Windows name holds no separator), as the tree's
// folded names have: a comparison of text stands for one of names.
bool PlaceInTree(const FileRoot& fileRoot, PureMap& map) {
    const std::string_view joined = map.joined;
    for (const FileRoot::Tree& tree : fileRoot.Trees()) {
        const std::pair<const std::string*, const std::string*> folders[] = {{&tree.path, &tree.pathNames},
                                                                             {&tree.real, &tree.realNames}};
        for (const auto& [folder, folded] : folders) {
            std::size_t restAt;
            if (*folded == "/") {
                restAt = 1;
            } else if (joined.starts_with(*folded) &&
                       (joined.size() == folded->size() || joined[folded->size()] == '/')) {
                restAt = folded->size() + 1;
            } else {
                continue;
            }
            const std::string_view rest = restAt < joined.size() ? joined.substr(restAt) : std::string_view();
            // The names are made again below the tree's folder, in a
            // buffer this thread keeps for it.
            thread_local PureMap placed;
            placed.joined.assign(*folder);
            placed.names.clear();
            std::size_t i = 0;
            while (i < rest.size()) {
                const std::size_t slash = std::min(rest.find('/', i), rest.size());
                placed.Add(rest.substr(i, slash - i));
                i = slash + 1;
            }
            map.base.assign(*folder);
            map.joined.swap(placed.joined);
            map.names.swap(placed.names);
            return true;
        }
    }
    return false;
}

// The pure part of mapping `parts` through `map` into `out`.
void MapPure(const WinPathParts& parts, const DriveMap& map, PureMap& out) {
    out.ok = false;
    out.names.clear();
    out.trailing = parts.trailingSeparator;
    const std::string* root = nullptr;
    if (parts.root == WinPathParts::Root::Drive) {
        WCHAR d = parts.drive;
        if (d >= u'a' && d <= u'z') d = static_cast<WCHAR>(d - 32);
        if (d < u'A' || d > u'Z' || map.drives[d - u'A'].empty()) {
            out.error = ERROR_PATH_NOT_FOUND;
            return;
        }
        root = &map.drives[d - u'A'];
    } else {
        for (const auto& s : map.shares) {
            if (!parts.share.empty() && WStrCompareNoCase(s.server, parts.server) == 0 &&
                WStrCompareNoCase(s.share, parts.share) == 0) {
                root = &s.root;
                break;
            }
        }
        if (!root) {
            out.error = ERROR_BAD_NETPATH;
            return;
        }
    }
    out.base.assign(*root);
    out.joined.assign(*root);
    if (out.names.capacity() < 8) out.names.reserve(8);
    for (const auto& name : parts.names) {
        if (parts.longForm && (name == u"." || name == u"..")) {
            out.error = ERROR_INVALID_NAME;
            return;
        }
        const DWORD error = CheckWindowsName(name, false);
        if (error != ERROR_SUCCESS) {
            out.error = error;
            return;
        }
        if (out.joined.empty() || out.joined.back() != '/') out.joined.push_back('/');
        const auto begin = static_cast<std::uint32_t>(out.joined.size());
        AppendUtf16AsUtf8(out.joined, name, false);
        out.names.emplace_back(begin, static_cast<std::uint32_t>(out.joined.size()));
    }
    // Under a file root the path must lie in one of its trees; what lies
    // above or beside a tree is never looked at.
    if (CurrentFileRoot() && !PlaceInTree(*CurrentFileRoot(), out)) {
        out.error = ERROR_ACCESS_DENIED;
        return;
    }
    out.ok = true;
}

// The pure part of mapping the text `path`.
void MapPureText(std::u16string_view path, const DriveMap& map, PureMap& out) {
    WinPathParts parts;
    DWORD error = 0;
    if (!ResolveWindowsPath(path, parts, error)) {
        // A long form that names no drive or share is outside the map.
        out.ok = false;
        out.error = path.substr(0, 4) == u"\\\\?\\" ? ERROR_PATH_NOT_FOUND : error;
        return;
    }
    MapPure(parts, map, out);
}

// Mappings made on this thread, by the text of the Windows path: one
// request maps the same few paths two or three times (the check that a
// file lies inside a folder, then the open), and the next request the same
// ones again. An entry holds only the pure part of a mapping, never what
// the file system said. It is stale, and made afresh, when any of these
// differs from what was read before it was made: the drive map's version
// (ReloadDriveMap), CurrentFolderGeneration (SetCurrentDirectoryW, or the
// current folder forgotten) or the serial of the thread's file root (none,
// or another root).
struct MapMemoEntry {
    bool used = false;
    std::u16string text;
    std::uint64_t mapVersion = 0;
    std::uint64_t folderGeneration = 0;
    std::uint64_t rootSerial = 0;
    PureMap map;
};

struct MapMemo {
    static constexpr unsigned kEntries = 8;
    MapMemoEntry entries[kEntries];
    unsigned next = 0;
    // Mappings under way on this thread: one asked for from within another
    // (a test's observer of file calls) is made aside, so that an entry the
    // outer one reads is not replaced under it.
    int busy = 0;
};

thread_local MapMemo t_mapMemo;

const PureMap& PureMapOf(std::u16string_view path, PureMap& aside) {
    MapMemo& memo = t_mapMemo;
    // Read before anything is resolved: a change meanwhile then shows as a
    // new value at the next look-up, never under this one.
    const std::uint64_t folderGeneration = CurrentFolderGeneration();
    std::uint64_t mapVersion = 0;
    const DriveMap& map = CurrentMap(&mapVersion);
    const FileRoot* root = CurrentFileRoot().get();
    const std::uint64_t rootSerial = root ? root->Serial() : 0;
    if (memo.busy > 0) {
        MapPureText(path, map, aside);
        return aside;
    }
    for (const MapMemoEntry& e : memo.entries) {
        if (e.used && e.mapVersion == mapVersion && e.folderGeneration == folderGeneration &&
            e.rootSerial == rootSerial && e.text == path) {
            return e.map;
        }
    }
    MapMemoEntry& e = memo.entries[memo.next];
    memo.next = (memo.next + 1) % MapMemo::kEntries;
    e.used = false;
    e.text.assign(path);
    MapPureText(path, map, e.map);
    e.mapVersion = mapVersion;
    e.folderGeneration = folderGeneration;
    e.rootSerial = rootSerial;
    e.used = true;
    return e.map;
}

// The mapped path, taking a differently cased existing name where the
// exact one is missing: `map.joined` itself when that is the one, else
// `other`, filled.
// `exactStat`, when given, receives what lstat found when the path exists
// as written (`*exactFound` true); `*exactMissing` tells that the path
// returned is the one as written and lstat found nothing there (ENOENT).
const std::string& JoinWithCaseFallback(const PureMap& map, std::string& other, struct stat* exactStat,
                                        bool* exactFound, bool* exactMissing) {
    const std::string& exact = map.joined;
    const std::size_t count = map.names.size();
    struct stat st;
    if (count == 0) return exact;
    // The folder of the last name, and what lstat found there when a kept
    // listing of it told that name missing.
    std::string parent = count > 1 ? exact.substr(0, map.names[count - 2].second) : map.base;
    struct stat parentStat {};
    const bool listedMissing = ListedAsMissing(parent, map.Name(count - 1), parentStat);
    if (!listedMissing && rooted::Lstat(exact, &st) == 0) {
        if (exactStat) *exactStat = st;
        if (exactFound) *exactFound = true;
        return exact;
    }
    const int exactError = listedMissing ? ENOENT : errno;

    std::string cur = map.base;
    // What lstat found at `cur`, when it was the last thing looked at.
    struct stat curStat {};
    bool curKnown = false;
    bool probing = true;
    std::size_t from = 0;
    if (listedMissing && count == 1) {
        curStat = parentStat;
        curKnown = true;
    }
    // Most often only the last name is missing (a file not made yet, a
    // name in another case): a folder that exists as written has every
    // name above it existing as written too.
    if (count > 1) {
        if (listedMissing || rooted::Lstat(parent, &curStat) == 0) {
            if (listedMissing) curStat = parentStat;
            cur = std::move(parent);
            curKnown = true;
            from = count - 1;
        }
    }
    for (std::size_t i = from; i < count; ++i) {
        const std::string_view n = map.Name(i);
        std::string candidate = JoinChild(cur, n);
        if (probing) {
            // The path as written was just tried.
            const bool tried = i + 1 == count && candidate == exact;
            int error = exactError;
            if (!tried) {
                if (rooted::Lstat(candidate, &st) == 0) {
                    cur = std::move(candidate);
                    curStat = st;
                    curKnown = true;
                    continue;
                }
                error = errno;
            }
            std::string found;
            if (error == ENOENT && FindNameNoCase(cur, Utf8ToUtf16(n), found, curKnown ? &curStat : nullptr)) {
                cur = JoinChild(cur, found);
                curKnown = false;
                continue;
            }
            probing = false;  // nothing below a missing name can exist
        }
        cur = std::move(candidate);
    }
    if (exactMissing) *exactMissing = exactError == ENOENT && cur == exact;
    other = std::move(cur);
    return other;
}

// The look at the file system that follows the pure part, made on every
// call: other clients and processes make, rename and remove files between
// two calls.
bool FinishMap(const PureMap& map, std::string& linuxPath, bool caseFallback, struct stat* exactStat,
               bool* exactFound, bool* exactMissing) {
    if (!map.ok) {
        SetLastError(map.error);
        return false;
    }
    std::string other;
    const std::string& result =
        caseFallback ? JoinWithCaseFallback(map, other, exactStat, exactFound, exactMissing) : map.joined;
    const bool addSeparator = map.trailing && result.back() != '/';
    if (result.size() + (addSeparator ? 1 : 0) > kLinuxPathMax) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (&result == &other) {
        linuxPath = std::move(other);
    } else {
        linuxPath.assign(result);
    }
    if (addSeparator) linuxPath.push_back('/');
    return true;
}

// Marks a mapping under way on this thread (see MapMemo::busy).
class Busy {
public:
    Busy() { ++t_mapMemo.busy; }
    ~Busy() { --t_mapMemo.busy; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

bool MapParts(const WinPathParts& parts, std::string& linuxPath, bool caseFallback) {
    thread_local PureMap scratch;
    PureMap local;
    // A mapping asked for from within another one must not take the buffer
    // the outer one reads.
    PureMap& map = t_mapMemo.busy > 0 ? local : scratch;
    const Busy busy;
    MapPure(parts, CurrentMap(), map);
    return FinishMap(map, linuxPath, caseFallback, nullptr, nullptr, nullptr);
}

bool MapPath(LPCWSTR windowsPath, std::string& linuxPath, bool caseFallback, struct stat* exactStat = nullptr,
             bool* exactFound = nullptr, bool* exactMissing = nullptr) {
    std::u16string_view path = WStrView(windowsPath);
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    PureMap aside;
    const PureMap& map = PureMapOf(path, aside);
    const Busy busy;
    return FinishMap(map, linuxPath, caseFallback, exactStat, exactFound, exactMissing);
}

}  // namespace

bool MapWindowsPathParts(const WinPathParts& parts, std::string& linuxPath) { return MapParts(parts, linuxPath, true); }

bool MapWindowsPathPartsAsWritten(const WinPathParts& parts, std::string& linuxPath) {
    return MapParts(parts, linuxPath, false);
}

bool MapWindowsPath(LPCWSTR windowsPath, std::string& linuxPath) { return MapPath(windowsPath, linuxPath, true); }

bool MapWindowsPathAsWritten(LPCWSTR windowsPath, std::string& linuxPath) {
    return MapPath(windowsPath, linuxPath, false);
}

std::u16string WindowsPathFromLinux(const std::string& linuxPath) {
    std::string absolute = linuxPath;
    if (absolute.empty() || absolute[0] != '/') {
        char buf[kLinuxPathMax + 1];
        std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
        absolute = cwd + "/" + absolute;
    }
    std::vector<std::string> names = LinuxNames(absolute);
    const DriveMap& map = CurrentMap();

    auto contains = [&](const std::string& root, std::size_t& depth) {
        std::vector<std::string> rootNames = LinuxNames(root);
        if (rootNames.size() > names.size()) return false;
        for (std::size_t i = 0; i < rootNames.size(); ++i) {
            if (rootNames[i] != names[i]) return false;
        }
        depth = rootNames.size();
        return true;
    };

    std::u16string best;
    std::size_t bestDepth = 0;
    bool have = false;
    for (int i = 0; i < 26; ++i) {
        std::size_t depth = 0;
        if (map.drives[i].empty() || !contains(map.drives[i], depth)) continue;
        if (!have || depth > bestDepth) {
            best = {static_cast<WCHAR>(u'A' + i), u':'};
            bestDepth = depth;
            have = true;
        }
    }
    for (const auto& s : map.shares) {
        std::size_t depth = 0;
        if (!contains(s.root, depth)) continue;
        if (!have || depth > bestDepth) {
            best = u"\\\\" + s.server + u"\\" + s.share;
            bestDepth = depth;
            have = true;
        }
    }
    std::u16string out;
    std::size_t first = 0;
    if (have) {
        out = best;
        first = bestDepth;
    } else {
        out = u"\\\\?\\";
    }
    if (first == names.size()) return out + u"\\";
    for (std::size_t i = first; i < names.size(); ++i) {
        out.push_back(u'\\');
        out += Utf8ToUtf16(names[i]);
    }
    return out;
}

void ReloadDriveMap() {
    auto fresh = LoadDriveMap();
    {
        std::lock_guard<std::mutex> lock(g_mapMutex);
        g_map = fresh;
        g_mapVersion.fetch_add(1, std::memory_order_release);
    }
    {
        std::lock_guard<std::mutex> lock(g_listingsMu);
        g_listings.clear();
        g_listedNames = 0;
        g_listingCount.store(0, std::memory_order_relaxed);
    }
    ResetCurrentFolder();
}

std::uint64_t FolderReadsForTest() { return g_folderReads.load(std::memory_order_relaxed); }

std::u16string InitialCurrentFolder() {
    char buf[kLinuxPathMax + 1];
    if (getcwd(buf, sizeof buf)) {
        std::u16string w = WindowsPathFromLinux(buf);
        if (w.substr(0, 4) != u"\\\\?\\") return w;
    }
    const DriveMap& map = CurrentMap();
    if (!map.drives['Z' - 'A'].empty()) return u"Z:\\";
    for (int i = 0; i < 26; ++i) {
        if (!map.drives[i].empty()) return std::u16string{static_cast<WCHAR>(u'A' + i), u':', u'\\'};
    }
    if (!map.shares.empty()) return u"\\\\" + map.shares[0].server + u"\\" + map.shares[0].share + u"\\";
    return u"Z:\\";
}

DWORD MissingPathError(const std::string& linuxPath) {
    std::string folder = linuxPath;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    struct stat st;
    if (rooted::Stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}


namespace {

// The real path of the folder of a tree of the thread's file root, when
// `folder` names one: the tree was resolved when the root was opened, and
// its descriptor, which every call under the root goes through, stays on
// that folder whatever is renamed since.
bool TreeRealPath(std::string_view folder, std::string& real) {
    const FileRoot* root = CurrentFileRoot().get();
    if (!root) return false;
    for (const FileRoot::Tree& tree : root->Trees()) {
        if (folder == tree.path || folder == tree.real) {
            real.assign(tree.real);
            return true;
        }
    }
    return false;
}

}  // namespace

bool RealPathResolver::RealFolder(std::string_view folder, std::string& real) {
    // A tree's folder is known without a call, and is not kept again.
    if (TreeRealPath(folder, real)) return true;
    for (const auto& [mapped, known] : folders_) {
        if (mapped == folder) {
            real.assign(known);
            return true;
        }
    }
    std::string resolved;
    if (!rooted::RealPath(std::string(folder), resolved)) return false;
    folders_.emplace_back(folder, resolved);
    real = std::move(resolved);
    return true;
}

bool RealPathResolver::Resolve(LPCWSTR windowsPath, std::string& realPath) {
    std::string& mapped = mapped_;
    struct stat st;
    bool mappedAsWritten = false;  // st then holds what lstat found for it
    bool missingAsWritten = false;  // mapped as written, where nothing is
    if (!MapPath(windowsPath, mapped, true, &st, &mappedAsWritten, &missingAsWritten)) return false;
    while (mapped.size() > 1 && mapped.back() == '/') mapped.pop_back();
    // The folder of a file root is known as it really is.
    if (TreeRealPath(mapped, realPath)) return true;

    // A last name that is no link (or is missing) adds nothing to resolve:
    // its folder's real path and the name, without resolving the whole
    // path (and, for a missing name, without trying it first).
    const std::size_t last = mapped.rfind('/');
    if (last != std::string::npos && last + 1 < mapped.size()) {
        const int leafError = missingAsWritten                                ? ENOENT
                              : mappedAsWritten || rooted::Lstat(mapped, &st) == 0 ? 0
                                                                                    : errno;
        const bool known = leafError == ENOENT || (leafError == 0 && !S_ISLNK(st.st_mode));
        const std::string_view folderPath = last == 0 ? std::string_view("/") : std::string_view(mapped).substr(0, last);
        if (known && RealFolder(folderPath, realPath)) {
            if (realPath.back() != '/') realPath.push_back('/');
            realPath.append(mapped, last + 1, std::string::npos);
            // A folder that is no link is a folder the next path may lie in.
            if (leafError == 0 && S_ISDIR(st.st_mode)) folders_.emplace_back(mapped, realPath);
            return true;
        }
    }

    // Resolve the longest front that exists; what follows does not exist
    // and is taken as it is.
    std::string front = mapped, rest;
    for (;;) {
        if (rooted::RealPath(front, realPath)) {
            if (!rest.empty()) {
                if (realPath.back() == '/') realPath.pop_back();
                realPath += rest;
            }
            return true;
        }
        struct stat st;
        // A name that exists but cannot be resolved (a link to nowhere,
        // which a create would follow) leaves the answer open.
        if (errno != ENOENT || rooted::Lstat(front, &st) == 0) break;
        const std::size_t slash = front.rfind('/');
        if (slash == std::string::npos || front == "/") break;
        rest = front.substr(slash) + rest;
        front = slash == 0 ? "/" : front.substr(0, slash);
    }
    SetLastError(ERROR_CANT_RESOLVE_FILENAME_LOOP);
    return false;
}

bool RealPathOfWindowsPath(LPCWSTR windowsPath, std::string& realPath) {
    return RealPathResolver().Resolve(windowsPath, realPath);
}
