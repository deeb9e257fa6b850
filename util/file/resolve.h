// The moved-file resolver: finds a file again whose recorded path no longer
// exists, from the parts of that path (the target) and of a path whose
// location is known (the reference), trying candidates in a fixed order of
// strategies and returning the first that exists.
#pragma once

#include <cstddef>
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

// Bounds on one resolution, for paths that come from whoever sends them:
// the runs of folder names that the search recombines grow with the square
// of each path's folder count, so that a path of many folders would
// otherwise cost minutes and gigabytes.
struct ResolveLimits {
    std::size_t candidates;  // candidates built (each tested at most once)
    std::size_t characters;  // characters of every candidate and run of folder names built
};
// What one resolution used.
struct ResolveCounts {
    std::size_t candidates = 0;
    std::size_t characters = 0;
    std::size_t lookups = 0;  // tests of the file system (existence, drives)
};
enum class ResolveResult {
    Found,     // `out` is where the file was found
    NotFound,  // `out` is the fallback of ResolveFilePath
    TooLarge,  // the search would pass the limits: it stopped there, `out` is the target
};
// ResolveFilePath within `limits`: it stops as soon as one more candidate
// or run of names would pass them. `counts`, when given, receives what was
// used (also for a search that stopped).
ResolveResult ResolveFilePathWithin(LPCWSTR target, LPCWSTR reference, const ResolveLimits& limits, CString& out,
                                    ResolveCounts* counts = nullptr);
// What every resolution of the process has used so far, bounded or not
// (for tests and figures).
ResolveCounts ResolveTotals();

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
