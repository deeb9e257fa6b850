#include "platform/winpath.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/fileroot.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

constexpr DWORD kAttributeDirectory = 0x10;

bool IsSep(WCHAR c) { return c == u'\\' || c == u'/'; }

bool IsAsciiLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

WCHAR UpperAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }

bool HasDrive(std::u16string_view p) { return p.size() >= 2 && p[1] == u':' && IsAsciiLetter(p[0]); }

bool IsLongForm(std::u16string_view p) { return p.size() >= 4 && p.substr(0, 4) == u"\\\\?\\"; }

// Non-empty names between separators.
std::vector<std::u16string_view> SplitNames(std::u16string_view s) {
    std::vector<std::u16string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsSep(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !IsSep(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Reads up to the next separator from `pos`; leaves `pos` on that separator.
std::u16string_view TakeName(std::u16string_view s, std::size_t& pos) {
    std::size_t start = pos;
    while (pos < s.size() && !IsSep(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

// "\\?\C:\x" and "\\?\UNC\srv\share\x", `rest` being what follows "\\?\".
bool ParseLongForm(std::u16string_view rest, WinPathParts& out, DWORD& error) {
    out = WinPathParts();
    out.longForm = true;
    std::u16string_view tail;
    if (HasDrive(rest) && (rest.size() == 2 || IsSep(rest[2]))) {
        out.root = WinPathParts::Root::Drive;
        out.drive = UpperAscii(rest[0]);
        tail = rest.substr(2);
    } else if (rest.size() >= 4 && UpperAscii(rest[0]) == u'U' && UpperAscii(rest[1]) == u'N' &&
               UpperAscii(rest[2]) == u'C' && IsSep(rest[3])) {
        out.root = WinPathParts::Root::Unc;
        std::size_t pos = 4;
        out.server = std::u16string(TakeName(rest, pos));
        if (pos < rest.size()) ++pos;
        out.share = std::u16string(TakeName(rest, pos));
        if (out.server.empty() || out.share.empty()) {
            error = ERROR_INVALID_NAME;
            return false;
        }
        tail = rest.substr(pos);
    } else {
        error = ERROR_INVALID_NAME;
        return false;
    }
    for (auto name : SplitNames(tail)) out.names.emplace_back(name);
    out.trailingSeparator = !tail.empty() && IsSep(tail.back());
    return true;
}

// Folds the names of `rest` onto `base` (whose names are already folded).
// With `closed`, `rest` reads as if a separator closed it: its last name is
// kept whole.
void FoldNames(WinPathParts& base, std::u16string_view rest, bool closed = false) {
    const bool endsWithSep = closed || (!rest.empty() && IsSep(rest.back()));
    bool trailing = endsWithSep;
    // Paths are resolved on every file call: the names are taken where they
    // stand, and room for a usual depth is made once.
    if (base.names.capacity() < 8) base.names.reserve(8);
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && IsSep(rest[i])) ++i;
        const std::size_t start = i;
        while (i < rest.size() && !IsSep(rest[i])) ++i;
        if (i == start) break;
        std::u16string_view seg = rest.substr(start, i - start);
        if (seg == u".") {
            continue;
        }
        if (seg == u"..") {
            if (!base.names.empty()) base.names.pop_back();
            continue;
        }
        if (i == rest.size() && !endsWithSep) {
            // Windows drops trailing dots and spaces of the last name.
            std::size_t n = seg.size();
            while (n > 0 && (seg[n - 1] == u'.' || seg[n - 1] == u' ')) --n;
            if (n == 0) {
                trailing = true;
                continue;
            }
            seg = seg.substr(0, n);
        }
        base.names.emplace_back(seg);
    }
    base.trailingSeparator = trailing;
}

// The process's current folder, and the last folder made current on each
// drive (for "X:name").
struct CurrentFolderState {
    std::mutex mutex;
    bool known = false;
    WinPathParts current;
    std::optional<WinPathParts> perDrive[26];
};

CurrentFolderState& State() {
    static CurrentFolderState* state = new CurrentFolderState();
    return *state;
}

// Moved on, under the state's mutex, after every change of the state.
std::atomic<std::uint64_t> g_folderGeneration{1};

// Parses a full path that needs no current folder.
bool ParseAbsolute(std::u16string_view text, WinPathParts& out) {
    DWORD error = 0;
    if (IsLongForm(text)) return ParseLongForm(text.substr(4), out, error);
    out = WinPathParts();
    // A closing separator keeps the last name whole: a folder that exists
    // may end with a dot or a space on Linux.
    if (HasDrive(text) && text.size() >= 3 && IsSep(text[2])) {
        out.drive = UpperAscii(text[0]);
        FoldNames(out, text.substr(2), true);
        out.trailingSeparator = false;
        return true;
    }
    if (text.size() >= 3 && IsSep(text[0]) && IsSep(text[1])) {
        out.root = WinPathParts::Root::Unc;
        std::size_t pos = 2;
        out.server = std::u16string(TakeName(text, pos));
        if (pos < text.size()) ++pos;
        out.share = std::u16string(TakeName(text, pos));
        if (out.server.empty() || out.share.empty()) return false;
        FoldNames(out, text.substr(pos), true);
        out.trailingSeparator = false;
        return true;
    }
    return false;
}

WinPathParts CurrentFolder() {
    CurrentFolderState& st = State();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.known) return st.current;
    }
    WinPathParts initial;
    if (!ParseAbsolute(InitialCurrentFolder(), initial)) {
        initial = WinPathParts();  // Z:\ as the last resort
    }
    initial.longForm = false;
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.known) {
        st.current = initial;
        st.known = true;
    }
    return st.current;
}

// The root of the current folder (drive, or server and share) into `out`,
// without copying its names: a rooted path needs no more.
void CurrentFolderRoot(WinPathParts& out) {
    CurrentFolderState& st = State();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.known) {
            out.root = st.current.root;
            out.drive = st.current.drive;
            out.server = st.current.server;
            out.share = st.current.share;
            return;
        }
    }
    WinPathParts cur = CurrentFolder();
    out.root = cur.root;
    out.drive = cur.drive;
    out.server = std::move(cur.server);
    out.share = std::move(cur.share);
}

WinPathParts CurrentFolderOfDrive(WCHAR drive) {
    WinPathParts cur = CurrentFolder();
    if (cur.root == WinPathParts::Root::Drive && cur.drive == drive) return cur;
    CurrentFolderState& st = State();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.perDrive[drive - u'A']) return *st.perDrive[drive - u'A'];
    WinPathParts root;
    root.drive = drive;
    return root;
}

DWORD CopyOut(std::u16string_view text, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    const DWORD length = static_cast<DWORD>(text.size());
    if (buffer == nullptr || bufferLength < length + 1) return length + 1;
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[length] = 0;
    if (filePart) {
        if (length == 0 || IsSep(text.back())) {
            *filePart = nullptr;
        } else {
            std::size_t last = text.find_last_of(u"\\/");
            *filePart = buffer + (last == std::u16string_view::npos ? 0 : last + 1);
        }
    }
    return length;
}

// Root of a path for PathRelativePathToW: "X:", "\\SRV\SHARE" (upper-cased),
// "\" or "" (relative); `pos` is left after the root.
std::u16string RelativeRootOf(std::u16string_view p, std::size_t& pos) {
    pos = 0;
    std::u16string root;
    if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
        pos = 2;
        std::u16string_view server = TakeName(p, pos);
        if (pos < p.size()) ++pos;
        std::u16string_view share = TakeName(p, pos);
        root = u"\\\\";
        for (WCHAR c : server) root.push_back(WCharUpper(c));
        root.push_back(u'\\');
        for (WCHAR c : share) root.push_back(WCharUpper(c));
        return root;
    }
    if (HasDrive(p)) {
        root = {UpperAscii(p[0]), u':'};
        pos = 2;
    }
    if (pos < p.size() && IsSep(p[pos])) root.push_back(u'\\');
    return root;
}

}  // namespace

bool ResolveWindowsPath(std::u16string_view p, WinPathParts& out, DWORD& error) {
    if (p.empty()) {
        error = ERROR_INVALID_NAME;
        return false;
    }
    if (IsLongForm(p)) return ParseLongForm(p.substr(4), out, error);

    std::u16string_view rest;
    if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
        out = WinPathParts();
        out.root = WinPathParts::Root::Unc;
        std::size_t pos = 2;
        out.server = std::u16string(TakeName(p, pos));
        if (out.server.empty()) {
            error = ERROR_INVALID_NAME;
            return false;
        }
        if (pos < p.size()) {
            ++pos;
            out.share = std::u16string(TakeName(p, pos));
        }
        rest = p.substr(pos);
        if (out.share.empty()) {
            // "\\server" or "\\server\": nothing below it can be named.
            out.trailingSeparator = p.size() > 2 && IsSep(p.back());
            return true;
        }
    } else if (HasDrive(p)) {
        WCHAR drive = UpperAscii(p[0]);
        rest = p.substr(2);
        if (!rest.empty() && IsSep(rest[0])) {
            out = WinPathParts();
            out.drive = drive;
        } else {
            out = CurrentFolderOfDrive(drive);
        }
    } else if (IsSep(p[0])) {
        out = WinPathParts();
        CurrentFolderRoot(out);
        rest = p;
    } else {
        out = CurrentFolder();
        rest = p;
    }
    out.longForm = false;
    out.trailingSeparator = false;
    FoldNames(out, rest);
    return true;
}

std::u16string FormatWindowsPath(const WinPathParts& parts) {
    std::u16string s;
    std::size_t length = 4 + parts.server.size() + parts.share.size();
    for (const auto& name : parts.names) length += 1 + name.size();
    s.reserve(length);
    if (parts.root == WinPathParts::Root::Drive) {
        s.push_back(parts.drive);
        s.push_back(u':');
        if (parts.names.empty()) return s + u"\\";
    } else {
        s.append(u"\\\\").append(parts.server);
        if (!parts.share.empty()) s.append(u"\\").append(parts.share);
    }
    for (const auto& name : parts.names) {
        s.push_back(u'\\');
        s += name;
    }
    if (parts.trailingSeparator) s.push_back(u'\\');
    return s;
}

DWORD CheckWindowsName(std::u16string_view name, bool allowWildcards) {
    for (WCHAR c : name) {
        if (c < 32 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' ||
            c == u'\\' || c == u'/') {
            return ERROR_INVALID_NAME;
        }
        if ((c == u'*' || c == u'?') && !allowWildcards) return ERROR_INVALID_NAME;
    }
    // 255 is both NTFS's limit in UTF-16 units and Linux's in bytes. A unit
    // takes at most three bytes (a pair four), so only a name of more than
    // 85 units can be too long in bytes.
    if (name.size() > 255 || (name.size() > 85 && Utf16ToUtf8(name).size() > 255)) return ERROR_FILENAME_EXCED_RANGE;
    return ERROR_SUCCESS;
}

void ResetCurrentFolder() {
    CurrentFolderState& st = State();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.known = false;
    st.current = WinPathParts();
    for (auto& d : st.perDrive) d.reset();
    g_folderGeneration.fetch_add(1, std::memory_order_release);
}

std::uint64_t CurrentFolderGeneration() { return g_folderGeneration.load(std::memory_order_acquire); }

namespace {

// Full paths made on this thread, by the text asked for: one request asks
// for the same few paths again and again (for the size, then for the text,
// and again in each check on the way). A full path depends on the text and
// the current folder alone: an entry is stale once CurrentFolderGeneration
// has moved on from the value read before it was made.
struct FullPathEntry {
    std::u16string text;
    std::uint64_t generation = 0;  // 0: empty
    bool ok = false;
    DWORD error = 0;
    std::u16string full;
};

struct FullPathMemo {
    static constexpr unsigned kEntries = 4;
    FullPathEntry entries[kEntries];
    unsigned next = 0;
};

thread_local FullPathMemo t_fullPaths;

}  // namespace

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view name = WStrView(fileName);
    if (IsLongForm(name)) return CopyOut(name, bufferLength, buffer, filePart);
    const std::uint64_t generation = CurrentFolderGeneration();
    FullPathMemo& memo = t_fullPaths;
    const FullPathEntry* found = nullptr;
    for (const FullPathEntry& e : memo.entries) {
        if (e.generation == generation && e.text == name) {
            found = &e;
            break;
        }
    }
    if (!found) {
        FullPathEntry& e = memo.entries[memo.next];
        memo.next = (memo.next + 1) % FullPathMemo::kEntries;
        e.generation = 0;
        e.text.assign(name);
        WinPathParts parts;
        e.error = 0;
        e.ok = ResolveWindowsPath(name, parts, e.error);
        if (e.ok) {
            e.full = FormatWindowsPath(parts);
        } else {
            e.full.clear();
        }
        e.generation = generation;
        found = &e;
    }
    if (!found->ok) {
        SetLastError(found->error);
        return 0;
    }
    return CopyOut(found->full, bufferLength, buffer, filePart);
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
    return CopyOut(FormatWindowsPath(CurrentFolder()), bufferLength, buffer, nullptr);
}

BOOL SetCurrentDirectoryW(LPCWSTR pathName) {
    if (pathName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WinPathParts parts;
    DWORD error = 0;
    if (!ResolveWindowsPath(WStrView(pathName), parts, error)) {
        SetLastError(error);
        return FALSE;
    }
    std::string linuxPath;
    if (!MapWindowsPathParts(parts, linuxPath)) return FALSE;
    struct stat st;
    if (rooted::Stat(linuxPath, &st) != 0) {
        SetLastError(errno == ENOENT ? MissingPathError(linuxPath) : Win32ErrorFromErrno(errno, true));
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    parts.trailingSeparator = false;
    parts.longForm = false;
    CurrentFolder();  // take the initial folder first, so that it does not overwrite this one
    CurrentFolderState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.current = parts;
    state.known = true;
    if (parts.root == WinPathParts::Root::Drive) state.perDrive[parts.drive - u'A'] = parts;
    g_folderGeneration.fetch_add(1, std::memory_order_release);
    return TRUE;
}

BOOL PathIsRelativeW(LPCWSTR path) {
    std::u16string_view p = WStrView(path);
    if (p.empty()) return TRUE;
    if (IsSep(p[0]) || HasDrive(p)) return FALSE;
    // A URL ("http:", "file:", ...): a scheme of two or more characters.
    if (IsAsciiLetter(p[0])) {
        std::size_t i = 1;
        while (i < p.size() && (IsAsciiLetter(p[i]) || (p[i] >= u'0' && p[i] <= u'9') || p[i] == u'+' ||
                                p[i] == u'-' || p[i] == u'.')) {
            ++i;
        }
        if (i >= 2 && i < p.size() && p[i] == u':') return FALSE;
    }
    return TRUE;
}

namespace {

// stat through the drive map; sets the last error when the path is missing.
bool StatWindowsPath(LPCWSTR path, struct stat& st) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string linuxPath;
    if (!MapWindowsPath(path, linuxPath)) return false;
    if (rooted::Stat(linuxPath, &st) != 0) {
        SetLastError(errno == ENOENT ? MissingPathError(linuxPath) : Win32ErrorFromErrno(errno, true));
        return false;
    }
    return true;
}

}  // namespace

BOOL PathFileExistsW(LPCWSTR path) {
    struct stat st;
    return StatWindowsPath(path, st) ? TRUE : FALSE;
}

BOOL PathIsDirectoryW(LPCWSTR path) {
    struct stat st;
    if (!StatWindowsPath(path, st)) return FALSE;
    return S_ISDIR(st.st_mode) ? static_cast<BOOL>(kAttributeDirectory) : FALSE;
}

BOOL PathRelativePathToW(LPWSTR path, LPCWSTR from, DWORD attrFrom, LPCWSTR to, DWORD /*attrTo*/) {
    if (path == nullptr || from == nullptr || to == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    path[0] = 0;
    std::u16string_view f = WStrView(from);
    std::u16string_view t = WStrView(to);
    std::size_t fpos = 0, tpos = 0;
    std::u16string froot = RelativeRootOf(f, fpos);
    std::u16string troot = RelativeRootOf(t, tpos);
    if (froot != troot) {
        SetLastError(ERROR_NOT_SAME_DEVICE);
        return FALSE;
    }
    std::vector<std::u16string_view> fnames = SplitNames(f.substr(fpos));
    std::vector<std::u16string_view> tnames = SplitNames(t.substr(tpos));
    // A file's own name does not count; "C:\a\b\" already names a folder.
    if (!(attrFrom & kAttributeDirectory) && !fnames.empty() && !IsSep(f.back())) fnames.pop_back();

    std::size_t common = 0;
    while (common < fnames.size() && common < tnames.size() &&
           WStrCompareNoCase(fnames[common], tnames[common]) == 0) {
        ++common;
    }
    std::u16string result;
    if (common == fnames.size()) {
        result = u".";
    } else {
        for (std::size_t i = common; i < fnames.size(); ++i) {
            if (!result.empty()) result.push_back(u'\\');
            result += u"..";
        }
    }
    for (std::size_t i = common; i < tnames.size(); ++i) {
        result.push_back(u'\\');
        result += tnames[i];
    }
    if (result.size() >= MAX_PATH) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(path, result.data(), result.size() * sizeof(WCHAR));
    path[result.size()] = 0;
    return TRUE;
}
