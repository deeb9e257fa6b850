// Numbered older versions of a file, and deferred replacement scripts.
//
// Version N of D F T E (drive, folder, title, extension) is D F T$N E: the
// title followed by "$" and N in decimal, before the extension. A title may
// itself hold "$"; the number is the text after its last "$".
#pragma once

#include "platform/afxcoll.h"
#include "platform/cstring.h"
#include "platform/find.h"
#include "platform/wintypes.h"

using HxFindDataArray = CArray<WIN32_FIND_DATAW, const WIN32_FIND_DATAW&>;

// Fills `list` (emptied first) with the find records of the numbered
// versions of `path` (files only, numbers above 0), sorted by
// CompareFindData: oldest first.
void ListGenerations(LPCWSTR path, HxFindDataArray& list);
// Order of two find records: last-write time, then creation time, then
// last-access time, then the names code unit by code unit. -1, 0 or 1.
int CompareFindData(const WIN32_FIND_DATAW* a, const WIN32_FIND_DATAW* b);
// The number after the last "$" of the name's title; 0 without "$".
int GetGenerationNumber(LPCWSTR fileName);
// One above the highest version present; 1 when there is none.
UINT GetNextGeneration(LPCWSTR path);
// The highest version number present, 0 when there is none; `name`, when
// given, receives the path of that version as its folder spells it (the
// letters of a version may differ in case from the path's). Only the
// folder's listing is read, whatever the number of files in it.
UINT GetHighestGeneration(LPCWSTR path, CString* name = nullptr);
// Version `number` of `path`: the path itself for 0, empty for an empty
// path. With `findExisting`, the first existing version from `number` up
// to the highest present, else the path itself.
CString MakeGenerationName(LPCWSTR path, UINT number, BOOL findExisting);
// The path without the version number of its title.
CString StripGenerationNumber(LPCWSTR path);

// Flags of WriteReplaceScript.
constexpr int HXREPLACE_RENAME_PREPARED = 0x1;  // "<path>-" takes the file's name
constexpr int HXREPLACE_KEEP_VERSION = 0x2;     // first move the file aside as its next version

// Writes a command script into the temporary folder that deletes each path
// (retrying until it is gone), optionally keeping it as its next version
// first (retrying while the file is held open and that name is free; a file
// whose version name was taken meanwhile is left, neither deleted nor
// replaced) and putting the prepared "<path>-" in its place, runs `command`, deletes
// itself; then starts it hidden at idle priority. TRUE when it was started.
// A path or command that the script's OEM code page cannot hold unchanged
// (it would name other files) is refused: FALSE, nothing written.
BOOL WriteReplaceScript(const CStringArray& paths, int flags, LPCWSTR command);
BOOL DeleteFileDeferred(LPCWSTR path);
BOOL DeleteFilesDeferred(const CStringArray& paths);
BOOL ReplaceFileDeferred(LPCWSTR path, LPCWSTR command, BOOL keepVersion);
BOOL ReplaceFilesDeferred(const CStringArray& paths, LPCWSTR command, BOOL keepVersion);
// Starts a command line hidden, at idle priority, without waiting; the
// process goes on after the caller has ended.
BOOL RunHidden(LPCWSTR commandLine);

