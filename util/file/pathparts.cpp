#include "util/file/pathparts.h"

#include <algorithm>
#include <string>

#include "platform/file.h"
#include "platform/winpath.h"
#include "util/text/textutil.h"

namespace {

constexpr int kPartMax = HXPATH_PART_SIZE - 1;

bool IsSurrogateUnit(WCHAR c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

std::size_t Length(LPCWSTR s) { return s ? std::char_traits<char16_t>::length(s) : 0; }

// Copies [first, last) into `out`, cut at `limit` units, and terminates.
void CopyPart(LPWSTR out, LPCWSTR first, LPCWSTR last, int limit) {
    if (!out) return;
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(last - first),
                                          static_cast<std::size_t>(limit));
    std::copy_n(first, n, out);
    out[n] = 0;
}

void Clear(LPWSTR out) {
    if (out) out[0] = 0;
}

// Where the UNC root of a path beginning with two backslashes ends, and
// where its rest begins. With `withShare` the share name belongs to the
// root; without it the rest begins at the backslash after the server.
void SplitUncRoot(LPCWSTR path, LPCWSTR end, bool withShare, LPCWSTR& rootEnd, LPCWSTR& rest) {
    LPCWSTR serverEnd = std::find(path + 2, end, u'\\');
    if (serverEnd == end) {
        // "\\server" alone: all of it is the root.
        rootEnd = end;
        rest = end;
        return;
    }
    rootEnd = serverEnd;
    rest = serverEnd;
    if (!withShare) return;
    LPCWSTR shareEnd = std::find(serverEnd + 1, end, u'\\');
    if (shareEnd != end) {
        rootEnd = shareEnd;
        rest = shareEnd;
    }
}

// Positions found by one scan of the text after the drive.
struct Division {
    LPCWSTR nameStart;  // after the last separator (the rest's start when none)
    LPCWSTR lastDot;    // null when there is none
};

Division Scan(LPCWSTR rest, LPCWSTR end, bool pairSurrogates) {
    Division d{rest, nullptr};
    for (LPCWSTR p = rest; p < end; ++p) {
        if (pairSurrogates && IsSurrogateUnit(*p)) {
            // A surrogate and the unit after it are one character that is
            // neither separator nor dot; one right before the end ends the scan.
            if (p + 1 >= end) break;
            ++p;
            continue;
        }
        if (IsSeparator(*p))
            d.nameStart = p + 1;
        else if (*p == u'.')
            d.lastDot = p;
    }
    if (d.lastDot && d.lastDot < d.nameStart) d.lastDot = nullptr;
    return d;
}

}  // namespace

void SplitPathEx(LPCWSTR path, LPWSTR drive, LPWSTR folder, LPWSTR title, LPWSTR ext) {
    if (!path) path = u"";
    LPCWSTR end = path + Length(path);
    LPCWSTR rest = path;
    if (path[0] != 0 && path[1] == u':') {
        CopyPart(drive, path, path + 2, kPartMax);
        rest = path + 2;
    } else if (end - path >= 3 && path[0] == u'\\' && path[1] == u'\\') {
        LPCWSTR rootEnd = nullptr;
        SplitUncRoot(path, end, drive != nullptr, rootEnd, rest);
        CopyPart(drive, path, rootEnd, kPartMax);
    } else {
        Clear(drive);
    }

    Division d = Scan(rest, end, true);
    CopyPart(folder, rest, d.nameStart, kPartMax);
    if (d.lastDot) {
        CopyPart(title, d.nameStart, d.lastDot, kPartMax);
        CopyPart(ext, d.lastDot, end, kPartMax);
    } else {
        CopyPart(title, d.nameStart, end, kPartMax);
        Clear(ext);
    }
}

void SplitPathCrt(LPCWSTR path, LPWSTR drive, LPWSTR folder, LPWSTR title, LPWSTR ext) {
    constexpr std::ptrdiff_t kDriveLimit = 3, kPartLimit = 256;  // with the terminating zero
    Clear(drive);
    Clear(folder);
    Clear(title);
    Clear(ext);
    if (!path) return;
    LPCWSTR end = path + Length(path);
    LPCWSTR rest = path;
    LPCWSTR driveEnd = path;
    if (path[0] != 0 && path[1] == u':') driveEnd = rest = path + 2;

    Division d = Scan(rest, end, false);
    LPCWSTR titleEnd = d.lastDot ? d.lastDot : end;
    LPCWSTR extStart = d.lastDot ? d.lastDot : end;
    bool fits = (!drive || driveEnd - path < kDriveLimit) &&
                (!folder || d.nameStart - rest < kPartLimit) &&
                (!title || titleEnd - d.nameStart < kPartLimit) &&
                (!ext || end - extStart < kPartLimit);
    if (!fits) return;
    CopyPart(drive, path, driveEnd, kPartMax);
    CopyPart(folder, rest, d.nameStart, kPartMax);
    CopyPart(title, d.nameStart, titleEnd, kPartMax);
    CopyPart(ext, extStart, end, kPartMax);
}

void SplitPathComponents(LPCWSTR folder, CStringArray& components) {
    components.RemoveAll();
    if (!folder || !*folder) return;
    LPCWSTR end = folder + Length(folder);
    LPCWSTR start = folder;
    while (start < end) {
        // The component runs to the next backslash after its first character.
        LPCWSTR p = start;
        p += (IsSurrogateUnit(*p) && p + 1 < end) ? 2 : 1;
        while (p < end && *p != u'\\') p += (IsSurrogateUnit(*p) && p + 1 < end) ? 2 : 1;
        p = std::min(p, end);
        int n = static_cast<int>(std::min<std::ptrdiff_t>(p - start, kPartMax));
        components.Add(CString(start, n));
        start = p;
    }
}

INT_PTR SplitPathToArray(LPCWSTR path, CStringArray& names) {
    if (!path) return names.GetSize();
    std::u16string copy(path);
    int mode = 0;
    for (LPWSTR token = StrTokQuotedR(copy.data(), u"\\", nullptr, &mode); token;
         token = StrTokQuotedR(nullptr, u"\\", nullptr, &mode)) {
        names.Add(CString(token));
    }
    return names.GetSize();
}

// ---- HxPathParts ---------------------------------------------------------------------

HxPathParts::HxPathParts(LPCWSTR path, BOOL classicSplitter)
    : drive(nullptr), folder(nullptr), title(nullptr), ext(nullptr),
      m_block(new WCHAR[4 * HXPATH_PART_SIZE]) {
    drive = m_block;
    folder = m_block + HXPATH_PART_SIZE;
    title = m_block + 2 * HXPATH_PART_SIZE;
    ext = m_block + 3 * HXPATH_PART_SIZE;
    // Every split writes all four parts whole; only a null path leaves them
    // as they are, empty. (Zeroing the whole block cost more than a split.)
    *drive = *folder = *title = *ext = 0;
    Set(path, classicSplitter);
}

HxPathParts::~HxPathParts() { delete[] m_block; }

BOOL HxPathParts::Set(LPCWSTR path, BOOL classicSplitter) {
    if (!path) return FALSE;
    if (classicSplitter)
        SplitPathCrt(path, drive, folder, title, ext);
    else
        SplitPathEx(path, drive, folder, title, ext);
    return TRUE;
}

CString HxPathParts::GetFolderPath() const { return CString(drive) + folder; }

CString HxPathParts::GetNameExt() const { return CString(title) + ext; }

CString HxPathParts::ReplaceTitle(LPCWSTR newTitle) const {
    return CString(drive) + folder + CString(newTitle) + ext;
}

CString HxPathParts::ReplaceExtension(LPCWSTR newExt) const {
    return CString(drive) + folder + title + CString(newExt);
}

// ---- closing backslash, long paths, kinds ---------------------------------------------

BOOL AddBackslash(CString& path) {
    if (path.IsEmpty() || path.GetAt(path.GetLength() - 1) == u'\\') return FALSE;
    path.AppendChar(u'\\');
    return TRUE;
}

LPWSTR AddBackslashBuffer(LPWSTR buffer) {
    if (!buffer || !*buffer) return buffer;
    std::size_t n = Length(buffer);
    if (buffer[n - 1] != u'\\') {
        buffer[n] = u'\\';
        buffer[n + 1] = 0;
    }
    return buffer;
}

CString MakeLongPath(LPCWSTR path) {
    if (!path || !*path) return CString();
    std::u16string_view p(path);
    if (p.starts_with(u"\\\\?") || p.starts_with(u"\\\\UNC")) return CString(p);

    // A long path is made full by the same rules as a short one before it
    // goes behind "\\?\", which takes names literally: the file opened is
    // then the file that a test of the path's full form ("." and "..",
    // repeated separators, closing dots and blanks) decided on.
    // On the stack: every open asks, and a heap block of this size would be
    // cleared and freed each time.
    WCHAR full[4096];
    DWORD n = GetFullPathNameW(path, 4096, full, nullptr);
    if (n == 0 || n >= 4096) return CString(p);
    if (n < MAX_PATH) return CString(std::u16string_view(full, n));
    std::u16string work(full, n);
    if (work.starts_with(u"\\\\")) return CString(u"\\\\?\\UNC" + work.substr(1));
    return CString(u"\\\\?\\" + work);
}

int GetPathKind(LPCWSTR path) {
    if (!path || !*path) return 0;
    auto hasPrefix = [path](std::u16string_view prefix) {
        std::size_t i = 0;
        for (; i < prefix.size(); ++i) {
            WCHAR c = path[i];
            if (c == 0) return false;
            if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c + 32);
            if (c != prefix[i]) return false;
        }
        return path[i] != 0;  // something must follow the prefix
    };
    if (hasPrefix(u"http:")) return 2;
    if (hasPrefix(u"ftp:")) return 3;
    if (hasPrefix(u"file:")) return 4;
    return 1;
}

BOOL IsDirectory(LPCWSTR path) {
    if (!path || !*path) return FALSE;
    std::u16string copy(path);
    if (copy.back() == u'\\') copy.pop_back();
    if (copy.empty()) return FALSE;
    return PathIsDirectoryW(copy.c_str()) ? TRUE : FALSE;
}

// ---- module-relative paths ---------------------------------------------------------------

namespace {
// The folder that module-relative paths are taken against (empty: the
// module's own). Written once at start-up, before any other thread reads it.
WCHAR g_baseFolder[HXPATH_PART_SIZE];
}  // namespace

void SetBaseFolder(LPCWSTR path) {
    CopyPart(g_baseFolder, path ? path : u"", (path ? path : u"") + Length(path), kPartMax);
}

CString GetModuleRelativePath(LPCWSTR name, LPCWSTR ext, BOOL useProcessImage) {
    std::u16string reference;
    if (!useProcessImage && g_baseFolder[0] != 0) {
        reference = g_baseFolder;
    } else {
        std::u16string image(HXPATH_PART_SIZE, u'\0');
        DWORD n = GetModuleFileNameW(nullptr, image.data(), HXPATH_PART_SIZE);
        image.resize(std::min<DWORD>(n, HXPATH_PART_SIZE - 1));
        reference = std::move(image);
    }
    HxPathParts parts(reference.c_str());
    CString result = parts.GetFolderPath();
    result += name ? CString(name) : CString(parts.title);
    if (ext) result += ext;
    return result;
}
