// Folder creation, tree copies and deletion, and folder listings.
#include "util/file/foldertree.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/filedata.h"
#include "platform/find.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "util/file/fileopen.h"
#include "util/file/pathparts.h"
#include "util/text/jmatch.h"

namespace {

constexpr int kMaxPathChars = 4095;
constexpr UINT kDropPathChars = 260;

bool IsDotEntry(const WIN32_FIND_DATAW& d) {
    const WCHAR* n = d.cFileName;
    return n[0] == u'.' && (n[1] == 0 || (n[1] == u'.' && n[2] == 0));
}

bool IsFolder(const WIN32_FIND_DATAW& d) { return (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Adds the found names in name order, each after `folder`; their count.
int AddSortedNames(std::vector<WIN32_FIND_DATAW>& found, const CString& folder, CStringArray& names) {
    std::sort(found.begin(), found.end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
        return WStrView(a.cFileName) < WStrView(b.cFileName);
    });
    for (const WIN32_FIND_DATAW& d : found) names.Add(folder + d.cFileName);
    return static_cast<int>(found.size());
}

// Walks the entries of one search, "." and ".." left out; the handle is
// closed when the walk ends, also by an exception.
template <class Fn>
void ForEachEntry(const CString& pattern, Fn fn) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return;
    struct Closer {
        HANDLE h;
        ~Closer() { FindClose(h); }
    } closer{find};
    do {
        if (!IsDotEntry(data) && !fn(data)) break;
    } while (FindNextFileW(find, &data));
}

CString WithBackslash(LPCWSTR path) {
    CString s(path);
    AddBackslash(s);
    return s;
}

// A symbolic link is listed with what it points at; a tree walk that
// deletes must not enter it, or it would empty a folder outside the tree.
bool IsLink(const CString& path) { return IsSymbolicLinkPath(path) != FALSE; }

// The full form of a folder with a closing backslash; empty when it has none.
CString FullFolder(LPCWSTR path) {
    if (!path || !*path) return CString();
    WCHAR full[kMaxPathChars + 1] = {};
    const DWORD n = GetFullPathNameW(path, kMaxPathChars + 1, full, nullptr);
    if (n == 0 || n > kMaxPathChars) return CString();
    return WithBackslash(full);
}

// A copy needs both folders, and a destination that is the source or lies
// inside it would copy the tree into itself without end (and a move would
// then delete what it copied).
bool SidesAreSound(LPCWSTR source, LPCWSTR destination) {
    const CString from = FullFolder(source), to = FullFolder(destination);
    if (from.IsEmpty() || to.IsEmpty()) return false;
    return to.Left(from.GetLength()) != from;
}

}  // namespace

// ---- folders -------------------------------------------------------------------

BOOL CreateFolder(LPCWSTR path) { return CreateDirectoryW(MakeLongPath(path), nullptr); }

BOOL CreateFolderPath(LPCWSTR path) {
    if (!path || !*path) return FALSE;
    if (IsDirectory(path)) return TRUE;
    CString walk = CString(path).Left(kMaxPathChars);
    for (int i = 0; i < walk.GetLength(); ++i) {
        if (walk[i] != u'\\') continue;
        // Each parent in turn; one that exists already fails harmlessly.
        if (i > 0) CreateFolder(walk.Left(i));
    }
    CreateFolder(walk);
    return FileExistsEx(CString(path) + u"\\.", FALSE);
}

BOOL CopyFolderTree(LPCWSTR source, LPCWSTR destination, DWORD flags) {
    if (!SidesAreSound(source, destination)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const CString from = WithBackslash(source);
    const CString to = WithBackslash(destination);
    // Without its folder nothing can arrive, even from an empty source.
    if (!CreateFolderPath(to)) return FALSE;
    BOOL ok = TRUE;
    ForEachEntry(from + u"*.*", [&](const WIN32_FIND_DATAW& d) {
        const BOOL copied = IsFolder(d) ? CopyFolderTree(from + d.cFileName + u"\\", to + d.cFileName + u"\\", flags)
                                        : CopyFileW(from + d.cFileName, to + d.cFileName, FALSE);
        if (!copied) {
            ok = FALSE;
            if (flags & HXTREE_STOP_ON_FAILURE) return false;
        }
        return true;
    });
    return ok;
}

BOOL MoveFolderTree(LPCWSTR source, LPCWSTR destination, DWORD flags) {
    if (!CopyFolderTree(source, destination, flags)) return FALSE;
    DeleteFolderTree(source);
    return TRUE;
}

void DeleteFolderTree(LPCWSTR folder) {
    if (!folder || !*folder) return;
    const CString dir = WithBackslash(folder);
    // A tree named by a link lies elsewhere: only the link goes.
    if (IsLink(dir.Left(dir.GetLength() - 1))) {
        DeleteFileW(dir.Left(dir.GetLength() - 1));
        return;
    }
    ForEachEntry(dir + u"*.*", [&](const WIN32_FIND_DATAW& d) {
        if (IsFolder(d) && !IsLink(dir + d.cFileName))
            DeleteFolderTree(dir + d.cFileName + u"\\");
        else
            DeleteFileW(dir + d.cFileName);
        return true;
    });
    RemoveDirectoryW(dir.Left(dir.GetLength() - 1));
}

// ---- listings ------------------------------------------------------------------------

int ListFolder(LPCWSTR pattern, CStringArray& names, BOOL includeFolders) {
    HxPathParts parts(pattern);
    std::vector<WIN32_FIND_DATAW> found;
    ForEachEntry(CString(pattern), [&](const WIN32_FIND_DATAW& d) {
        if (includeFolders || !IsFolder(d)) found.push_back(d);
        return true;
    });
    return AddSortedNames(found, parts.GetFolderPath(), names);
}

int ListFolderTree(LPCWSTR pattern, CStringArray& names, int depth) {
    HxPathParts parts(pattern);
    std::vector<WIN32_FIND_DATAW> found;
    ForEachEntry(CString(pattern), [&](const WIN32_FIND_DATAW& d) {
        if (!IsFolder(d)) {
            found.push_back(d);
        } else if (depth > 0) {
            CString inner;
            inner.Format(u"%s%s%s\\*.*", parts.drive, parts.folder, d.cFileName);
            ListFolderTree(inner, names, depth - 1);
            found.push_back(d);
        }
        return true;
    });
    return AddSortedNames(found, parts.GetFolderPath(), names);
}

int ListFilesRecursive(LPCWSTR pattern, CStringArray& names, int depth) {
    ListFolder(pattern, names, FALSE);
    if (depth > 0) {
        HxPathParts parts(pattern);
        CString all;
        all.Format(u"%s%s*.*", parts.drive, parts.folder);
        ForEachEntry(all, [&](const WIN32_FIND_DATAW& d) {
            if (IsFolder(d)) {
                CString inner;
                inner.Format(u"%s%s%s\\%s%s", parts.drive, parts.folder, d.cFileName, parts.title, parts.ext);
                ListFilesRecursive(inner, names, depth - 1);
            }
            return true;
        });
    }
    return static_cast<int>(names.GetSize());
}

int FindFilesMatching(LPCWSTR folder, LPCWSTR prefix, LPCWSTR expression, CStringArray& names) {
    if (!folder || !*folder || !expression || !*expression) return 0;
    HxRegex* re = CreateRegex(expression);
    if (!re) return 0;
    const CString dir = WithBackslash(folder);
    const CString relative(prefix);
    std::vector<WIN32_FIND_DATAW> found;
    ForEachEntry(dir + u"*.*", [&](const WIN32_FIND_DATAW& d) {
        if (IsFolder(d))
            FindFilesMatching(dir + d.cFileName + u"\\", relative + d.cFileName + u"\\", expression, names);
        else if (MatchText(re, nullptr, relative + d.cFileName, 2))
            found.push_back(d);
        return true;
    });
    DeleteRegex(re);
    return AddSortedNames(found, dir, names);
}

// ---- dropped items ---------------------------------------------------------------------

namespace {

// The path of dropped item `index`, cut to the shell's path limit.
CString DroppedItem(HDROP drop, UINT index) {
    WCHAR path[kDropPathChars] = {};
    DragQueryFileW(drop, index, path, kDropPathChars);
    return CString(path);
}

}  // namespace

int GetDroppedFiles(HDROP drop, CStringArray& names) {
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
    for (UINT i = 0; i < count; ++i) names.Add(DroppedItem(drop, i));
    DragFinish(drop);
    return static_cast<int>(count);
}

int GetDroppedFilesTree(HDROP drop, CStringArray& names, int depth) {
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        const CString item = DroppedItem(drop, i);
        if (!IsDirectory(item))
            names.Add(item);
        else if (depth > 0)
            ListFolderTree(item + u"\\*.*", names, depth - 1);
    }
    DragFinish(drop);
    return static_cast<int>(count);
}
