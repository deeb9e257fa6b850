#include "platform/find.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/fileroot.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "platform/wintime.h"

namespace {

class FindSearch : public KernelObject {
public:
    explicit FindSearch(std::vector<WIN32_FIND_DATAW> records) : records_(std::move(records)) {}

    bool Next(WIN32_FIND_DATAW& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ >= records_.size()) return false;
        out = records_[next_++];
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<WIN32_FIND_DATAW> records_;
    std::size_t next_ = 0;
};

bool IsSep(WCHAR c) { return c == u'\\' || c == u'/'; }

// Windows' wildcard rules: '?' matches one character other than a dot, and
// nothing at a dot or at the end of the name; a dot followed by '*' or '?',
// or closing the pattern, matches a dot or the end of the name; '*' matches
// any run, except that a '*' followed by a dot never takes the name's last
// dot (so "*." is a name without a dot and "*.?" one whose extension has at
// most one character).
class Matcher {
public:
    Matcher(std::u16string_view pattern, std::u16string_view name)
        : p_(pattern), n_(name), lastDot_(name.rfind(u'.')),
          memo_((pattern.size() + 1) * (name.size() + 1), -1) {}

    bool Match() { return At(0, 0); }

private:
    bool At(std::size_t pi, std::size_t ni) {
        signed char& m = memo_[pi * (n_.size() + 1) + ni];
        if (m < 0) m = Compute(pi, ni) ? 1 : 0;
        return m == 1;
    }

    bool Compute(std::size_t pi, std::size_t ni) {
        if (pi == p_.size()) return ni == n_.size();
        const WCHAR c = p_[pi];
        const bool atEnd = ni == n_.size();
        if (c == u'*') {
            if (At(pi + 1, ni)) return true;
            if (atEnd) return false;
            const bool beforeDot = pi + 1 < p_.size() && p_[pi + 1] == u'.';
            if (beforeDot && ni == lastDot_) return false;
            return At(pi, ni + 1);
        }
        if (c == u'?') {
            if (!atEnd && n_[ni] != u'.') return At(pi + 1, ni + 1);
            std::size_t pj = pi;
            while (pj < p_.size() && p_[pj] == u'?') ++pj;
            return At(pj, ni);
        }
        if (c == u'.' && (pi + 1 == p_.size() || p_[pi + 1] == u'*' || p_[pi + 1] == u'?')) {
            if (atEnd) return At(pi + 1, ni);
            return n_[ni] == u'.' && At(pi + 1, ni + 1);
        }
        return !atEnd && WCharUpper(c) == WCharUpper(n_[ni]) && At(pi + 1, ni + 1);
    }

    std::u16string_view p_;
    std::u16string_view n_;
    std::size_t lastDot_;  // npos when the name has no dot
    std::vector<signed char> memo_;
};

bool HasWildcards(std::u16string_view s) { return s.find_first_of(u"*?") != std::u16string_view::npos; }

// The record of one entry; false when it vanished meanwhile. One statx
// gives what a stat and the birth time would.
bool MakeRecord(const std::string& folder, const std::string& name, const std::u16string& wideName,
                WIN32_FIND_DATAW& rec) {
    std::string path = folder.back() == '/' ? folder + name : folder + "/" + name;
    struct stat st {};
    struct statx sx;
    FILETIME birth;
    if (rooted::Statx(path, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        st.st_mode = sx.stx_mode;
        st.st_size = static_cast<off_t>(sx.stx_size);
        st.st_atim = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
        st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
        const struct timespec born = (sx.stx_mask & STATX_BTIME)
                                         ? timespec{static_cast<time_t>(sx.stx_btime.tv_sec),
                                                    static_cast<long>(sx.stx_btime.tv_nsec)}
                                         : st.st_mtim;
        birth = TimespecToFileTime(born);
    } else if (errno != EACCES && rooted::Lstat(path, &st) == 0) {
        // A dangling symbolic link is listed with the link's own data; a
        // link that a file root does not let lead out is not listed.
        birth = TimespecToFileTime(st.st_mtim);
    } else {
        return false;
    }
    std::memset(&rec, 0, sizeof rec);
    rec.dwFileAttributes = FileAttributesOfLinuxPath(path, st);
    rec.ftCreationTime = birth;
    rec.ftLastAccessTime = TimespecToFileTime(st.st_atim);
    rec.ftLastWriteTime = TimespecToFileTime(st.st_mtim);
    ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    rec.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    rec.nFileSizeLow = static_cast<DWORD>(size);
    std::size_t n = std::min<std::size_t>(wideName.size(), MAX_PATH - 1);
    std::memcpy(rec.cFileName, wideName.data(), n * sizeof(WCHAR));
    return true;
}

struct Entry {
    std::string name;
    std::u16string wide;
};

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
    if (fileName == nullptr || findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view path = WStrView(fileName);
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (IsSep(path.back())) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    WinPathParts parts;
    DWORD error = 0;
    if (!ResolveWindowsPath(path, parts, error)) {
        SetLastError(parts.longForm || path.substr(0, 4) == u"\\\\?\\" ? ERROR_PATH_NOT_FOUND : error);
        return INVALID_HANDLE_VALUE;
    }
    if (parts.names.empty() || parts.trailingSeparator) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string pattern = parts.names.back();
    parts.names.pop_back();
    // A pattern keeps the dots and spaces that close it, which other last
    // names lose: "*." asks for names without an extension.
    if (!parts.longForm) {
        std::size_t slash = path.find_last_of(u"\\/");
        std::size_t start = slash != std::u16string_view::npos ? slash + 1
                            : (path.size() >= 2 && path[1] == u':')  ? 2
                                                                      : 0;
        std::u16string_view raw = path.substr(start);
        if (HasWildcards(raw)) pattern = std::u16string(raw);
    }
    const bool folderIsRoot = parts.names.empty();
    error = CheckWindowsName(pattern, true);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<WIN32_FIND_DATAW> records;
    // A plain name that exists as written needs neither the folder's
    // mapping nor its check nor a reading of it: reaching the name proves
    // the folder, which the mapping would then take as written too.
    const bool plain = !HasWildcards(pattern);
    const std::string plainName = plain ? Utf16ToUtf8(pattern) : std::string();
    WIN32_FIND_DATAW exact;
    std::string asWritten, folder;
    bool found = plain && MapWindowsPathPartsAsWritten(parts, asWritten) &&
                 MakeRecord(asWritten, plainName, pattern, exact);
    if (!found) {
        if (!MapWindowsPathParts(parts, folder)) return INVALID_HANDLE_VALUE;
        // The folder in another case may hold the name as written.
        found = plain && folder != asWritten && MakeRecord(folder, plainName, pattern, exact);
    }
    if (found) {
        records.push_back(exact);
    } else {
        struct stat st;
        const int statError = rooted::Stat(folder, &st) != 0 ? errno : 0;
        if (statError != 0 || !S_ISDIR(st.st_mode)) {
            int err = statError != 0 ? statError : ENOTDIR;
            SetLastError(err == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        std::vector<Entry> entries;
        DIR* dir = rooted::OpenDir(folder);
        if (!dir) {
            SetLastErrorFromErrno(errno, true);
            return INVALID_HANDLE_VALUE;
        }
        while (struct dirent* e = readdir(dir)) {
            const bool dots = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
            if (dots && folderIsRoot) continue;  // a root has no "." or ".."
            std::u16string wide = Utf8ToUtf16(e->d_name);
            if (Matcher(pattern, wide).Match()) entries.push_back({e->d_name, std::move(wide)});
        }
        closedir(dir);
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            int c = WStrCompareNoCase(a.wide, b.wide);
            return c != 0 ? c < 0 : a.wide < b.wide;
        });
        records.reserve(entries.size());
        for (const auto& e : entries) {
            WIN32_FIND_DATAW rec;
            if (MakeRecord(folder, e.name, e.wide, rec)) records.push_back(rec);
        }
    }
    if (records.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_shared<FindSearch>(std::move(records));
    WIN32_FIND_DATAW first;
    search->Next(first);
    HANDLE h = InsertHandle(search);
    if (h == nullptr) return INVALID_HANDLE_VALUE;
    *findData = first;
    return h;
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData) {
    auto search = LookupHandleAs<FindSearch>(findFile);
    if (!search) return FALSE;
    if (findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!search->Next(*findData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE findFile) {
    if (!LookupHandleAs<FindSearch>(findFile)) return FALSE;
    return CloseHandle(findFile);
}
