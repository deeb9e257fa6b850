// The moved-file resolver: finds a file again whose recorded path no longer
// exists, from the parts of that path (the target) and of a path whose
// location is known (the reference), trying candidates in a fixed order of
// strategies and returning the first that exists.
#pragma once

#include <set>

#include "platform/afxcoll.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

// Strategy bits (all set initially).
constexpr DWORD RESOLVE_BELOW_REFERENCE = 0x1;   // target folder below the reference folder
constexpr DWORD RESOLVE_REFERENCE_DRIVE = 0x2;   // target folder on the reference drive
constexpr DWORD RESOLVE_BESIDE_REFERENCE = 0x4;  // target file beside the reference
constexpr DWORD RESOLVE_RECOMBINE = 0x8;         // recombined runs of folder names
// Exactly this value: only the relative step, then stop.
constexpr DWORD RESOLVE_RELATIVE_ONLY = 0x100;
// Resolver flag: paths beginning with two backslashes are resolved too.
constexpr DWORD RESOLVE_FLAG_UNC = 0x1;

// Candidates already tested during one resolution (compared with case).
using ResolveTriedSet = std::set<CString>;

// The path where the file was found, or the target when nothing was found.
CString ResolveFilePath(LPCWSTR target, LPCWSTR reference);
// TRUE and the found path in `out`, or FALSE and the fallback in `out`.
BOOL FindMovedFile(LPCWSTR target, LPCWSTR reference, CString& out, ResolveTriedSet& tried);
BOOL ResolveExistingFile(LPCWSTR target, LPCWSTR reference, CString& out);

BOOL IsRelativeOnlyStrategy();
void SetResolveStrategy(DWORD strategy);
DWORD GetResolveStrategy();
void SetResolveFlags(DWORD flags);

// Further references tried in order when the given one yields nothing; an
// entry that names a folder must end with a backslash.
INT_PTR AddSearchFolder(LPCWSTR path);
void SetSearchFolders(const CStringArray& folders);
INT_PTR GetSearchFolders(CStringArray& folders);

// The target completed with the reference's drive and folder.
CString MakeAbsoluteFromReference(LPCWSTR target, LPCWSTR reference);
// With the flag set, MakeAbsoluteFromReference when that file exists;
// otherwise ResolveFilePath.
CString ResolveRelativeOrMoved(LPCWSTR target, LPCWSTR reference, BOOL tryAbsoluteFirst);
