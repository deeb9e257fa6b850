// Folder operations: creating a folder with its missing parents, copying,
// moving and deleting whole trees, and listings of a folder, of a tree, of
// the files whose relative path matches a regular expression and of the
// items the shell dropped onto a window.
//
// Listings append full paths to the caller's array (never clearing it), in
// name order per folder (code unit by code unit, so upper case sorts before
// lower case). "." and ".." are never listed, copied or entered. A search
// pattern is a folder path followed by a file pattern with wildcards
// (for example "C:\data\*.txt").
#pragma once

#include "platform/afxcoll.h"
#include "platform/shelldrop.h"
#include "platform/wintypes.h"

// ---- folders -------------------------------------------------------------------

// The system's folder creation on the long-path form of the path.
BOOL CreateFolder(LPCWSTR path);
// Creates every missing parent and then the folder; TRUE when the folder
// exists afterwards (at once when it existed before). FALSE for a null or
// empty path.
BOOL CreateFolderPath(LPCWSTR path);
// Copies every file (replacing existing ones) and subfolder of `source` into
// `destination`, which is created first. TRUE when nothing failed (a source
// that does not exist copies nothing and gives TRUE). Flag 0x1: stop at the
// first failure.
constexpr DWORD HXTREE_STOP_ON_FAILURE = 0x1;
BOOL CopyFolderTree(LPCWSTR source, LPCWSTR destination, DWORD flags);
// CopyFolderTree, then, only when that succeeded, DeleteFolderTree(source).
BOOL MoveFolderTree(LPCWSTR source, LPCWSTR destination, DWORD flags);
// Deletes the files, subfolders and the folder itself, going on past
// failures; read-only files are left, and so are the folders that hold them.
// Links are removed as links, the folder itself too when it is one: what
// they point at is left alone.
void DeleteFolderTree(LPCWSTR folder);

// ---- listings ------------------------------------------------------------------------

// The entries that match the pattern, folders only when `includeFolders`
// is nonzero, each appended as the pattern's drive and folder + the name.
// Returns the number of entries found.
int ListFolder(LPCWSTR pattern, CStringArray& names, BOOL includeFolders);
// The matching files and, when depth > 0, the matching folders; each such
// folder is first listed itself ("<folder>\*.*", depth - 1), then this
// level's files and folders are appended together in name order. Returns
// the number of entries of this level.
int ListFolderTree(LPCWSTR pattern, CStringArray& names, int depth);
// The matching files (no folders) in name order; then, when depth > 0, the
// same file pattern in every subfolder (in the order the system lists
// them) with depth - 1. Returns the array's new size.
int ListFilesRecursive(LPCWSTR pattern, CStringArray& names, int depth);
// Every file under `folder` whose path relative to it (`prefix` + name,
// subfolders joined with '\') the regular expression (ECMAScript grammar)
// matches as a whole: the matches of the subfolders first, then this
// folder's own in name order, each appended as folder + name. Returns the
// number of this folder's own matches; 0 for a null or empty folder or
// expression, or an expression the engine rejects.
int FindFilesMatching(LPCWSTR folder, LPCWSTR prefix, LPCWSTR expression, CStringArray& names);

// ---- dropped items ---------------------------------------------------------------------

// Appends the path of every dropped item and releases the drop handle.
// Returns the number of items.
int GetDroppedFiles(HDROP drop, CStringArray& names);
// Appends each dropped file; a dropped folder is, when depth > 0, listed
// with ListFolderTree("<folder>\*.*", depth - 1). Releases the drop handle
// and returns the number of items.
int GetDroppedFilesTree(HDROP drop, CStringArray& names, int depth);
