// Paths in Windows syntax: splitting into drive, folder, title and
// extension; the closing backslash; the long-path form every open goes
// through; local-or-URL classification; module-relative paths.
#pragma once

#include "platform/afxcoll.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

// Characters of each part buffer of SplitPathEx and HxPathParts, with the
// terminating zero (so at most 4095 characters of a part are kept).
constexpr int HXPATH_PART_SIZE = 4096;

// Splits `path` into drive ("X:" or a UNC root "\\server\share"), folder (up
// to and including the last '\' or '/'), title and extension (from the last
// dot of the name). Any output may be null; the others must hold
// HXPATH_PART_SIZE characters. Each part is cut at 4095 characters. A null
// path gives empty parts.
void SplitPathEx(LPCWSTR path, LPWSTR drive, LPWSTR folder, LPWSTR title, LPWSTR ext);

// The classic splitter: only "X:" drives (a UNC root stays in the folder);
// limits drive 3, folder, title and extension 256 characters each with the
// terminating zero. When one requested part does not fit, every requested
// part comes out empty.
void SplitPathCrt(LPCWSTR path, LPWSTR drive, LPWSTR folder, LPWSTR title, LPWSTR ext);

// Clears `components` and fills it with the folder's pieces: the first up to
// the next backslash, each further one beginning with its backslash
// ("\a\b\" gives "\a", "\b", "\"). Joined they give the folder back.
void SplitPathComponents(LPCWSTR folder, CStringArray& components);

// Appends the names between backslashes (empty ones skipped, double quotes
// respected) to `names` and returns its new size. Goes through the text
// tokenizer's process-wide cursor: one thread at a time.
INT_PTR SplitPathToArray(LPCWSTR path, CStringArray& names);

// A path taken apart by SplitPathEx (or SplitPathCrt). Callers read the four
// parts directly; each points at HXPATH_PART_SIZE characters of one block
// that the object owns.
class HxPathParts {
public:
    explicit HxPathParts(LPCWSTR path, BOOL classicSplitter = 0);
    ~HxPathParts();
    HxPathParts(const HxPathParts&) = delete;
    HxPathParts& operator=(const HxPathParts&) = delete;

    // FALSE for a null path (the parts stay as they were); TRUE otherwise.
    BOOL Set(LPCWSTR path, BOOL classicSplitter = 0);

    CString GetFolderPath() const;                  // drive + folder
    CString GetNameExt() const;                     // title + extension
    CString ReplaceTitle(LPCWSTR newTitle) const;   // null counts as empty
    CString ReplaceExtension(LPCWSTR newExt) const; // null counts as empty

    LPWSTR drive;
    LPWSTR folder;
    LPWSTR title;
    LPWSTR ext;

private:
    WCHAR* m_block;  // 4 x HXPATH_PART_SIZE characters: drive, folder, title, extension
};

// Appends "\" to a non-empty string that does not end with one (a closing
// '/' does not count); TRUE when it appended.
BOOL AddBackslash(CString& path);

// The same in place in a character buffer with room for one more character;
// returns the buffer. Null is returned as it is.
LPWSTR AddBackslashBuffer(LPWSTR buffer);

// The long-path form: "\\?\" before a full drive path, "\\?\UNC" + the path
// without its first backslash for a UNC path. Paths under 260 characters
// are made full first, and returned as the full path when that stays under
// 260 characters. "\\?..." and "\\UNC..." come back unchanged, and so does a
// path whose full form cannot be had. Null or empty gives empty.
CString MakeLongPath(LPCWSTR path);

// 0 null or empty, 2 "http:...", 3 "ftp:...", 4 "file:..." (ASCII case
// ignored, something must follow the colon), 1 anything else ("https:"
// included).
int GetPathKind(LPCWSTR path);

// TRUE when the path (one closing backslash allowed) names an existing folder.
BOOL IsDirectory(LPCWSTR path);

// The reference path of GetModuleRelativePath (normally the full path of the
// library file, set once at start-up); null empties it. At most 4095
// characters are kept.
void SetBaseFolder(LPCWSTR path);

// Drive and folder of the reference path, then `name` (null: the reference's
// own title), then `ext` when not null. The reference is the base folder, or
// the program's own path when `useProcessImage` is nonzero or the base
// folder is empty.
CString GetModuleRelativePath(LPCWSTR name, LPCWSTR ext, BOOL useProcessImage = 0);
