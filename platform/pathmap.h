// The boundary between Windows paths, which the system keeps inside, and the
// Linux paths that the kernel takes.
//
// The drive map comes from the environment variable ZELSV_DRIVES, read once
// (ReloadDriveMap reads it again): entries separated by ';', each a drive
// letter or a UNC share, '=', and an absolute Linux folder, for example
//   C=/srv/c;Z=/;\\maps\data=/mnt/maps
// Letters, servers and shares compare without case ("c:" and "C" are the
// same key; "//maps/data" is the same share). Entries that cannot be read are
// skipped. Unset, or without a usable entry, the map is "Z=/" alone, so a
// POSIX absolute path such as /srv/maps/a.dat (a rooted path on the current
// drive Z:) names the Linux file of that name.
//
// No host is ever contacted: a UNC path reaches only the shares in the map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/winpath.h"
#include "platform/wintypes.h"

// Maps a Windows path (drive, rooted, relative, UNC or "\\?\" form; "/" taken
// as a separator) onto a Linux path through the drive map (ZELSV_DRIVES).
// Relative paths are taken against the process's current folder. Returns
// false and sets the last error (ERROR_INVALID_NAME, ERROR_BAD_NETPATH,
// ERROR_PATH_NOT_FOUND, ERROR_FILENAME_EXCED_RANGE, ...) when the path cannot
// be mapped.
//
// ".." is folded before mapping and never climbs above the mapped root (a
// symbolic link inside a mapped tree is followed by the kernel as usual).
// A drive that is not mapped gives ERROR_PATH_NOT_FOUND, a share that is not
// mapped (or "\\server" without a share) ERROR_BAD_NETPATH. Names with
// characters Windows refuses (< > : " | ? * and 1-31) give ERROR_INVALID_NAME;
// a name over 255 UTF-16 units or 255 UTF-8 bytes, or a Linux path over 4095
// bytes, ERROR_FILENAME_EXCED_RANGE. In "\\?\" paths, "." and ".." are
// refused with ERROR_INVALID_NAME, and "\\?\" followed by anything but
// "X:\" or "UNC\server\share" with ERROR_PATH_NOT_FOUND, so the form that
// WindowsPathFromLinux gives a path outside the map cannot be opened: the
// map stays the only way onto the disk.
//
// Case: Linux names are case-sensitive, Windows opens them without case. When
// a name does not exist as written but its folder holds a name that differs
// only in case, that name is used (the folder is read only when the exact
// name is missing; among several such names the smallest in byte order wins).
// A folder's names are kept from one reading to the next while the folder
// stays unchanged (see FolderReadsForTest).
// A trailing separator is kept ("C:\dir\" maps to ".../dir/").
//
// What a mapping takes from the text alone (with the drive map, the current
// folder and the thread's file root) is kept on the thread for the next
// mapping of the same text; what it takes from the disk (whether a name
// exists as written, a name in another case) is looked at on every call.
bool MapWindowsPath(LPCWSTR windowsPath, std::string& linuxPath);

// The same with the names as written, without looking for a name that
// differs in case (no file-system call): for an open that needs an existing
// file, which maps again with MapWindowsPath only when this one is missing.
bool MapWindowsPathAsWritten(LPCWSTR windowsPath, std::string& linuxPath);

// The same for a path already resolved (see ResolveWindowsPath).
bool MapWindowsPathParts(const WinPathParts& parts, std::string& linuxPath);

// MapWindowsPathAsWritten for a path already resolved.
bool MapWindowsPathPartsAsWritten(const WinPathParts& parts, std::string& linuxPath);

// The Windows form of a Linux path (a relative one is taken against the Linux
// working directory; "." and ".." are folded): under the longest mapped root
// that contains it ("C:\x", "\\srv\share\x"; a root itself is "C:\" or
// "\\srv\share\"); when two entries map the same folder, a drive wins over a
// share and the lower letter over the higher. A path outside every mapped
// root gets the form "\\?\" + the Linux path with "\" separators (for
// example "\\?\\opt\x"), which names it in messages but maps nowhere.
std::u16string WindowsPathFromLinux(const std::string& linuxPath);

// Reads ZELSV_DRIVES again and forgets the current folder (it is taken again
// from the Linux working directory). For tests and for the host, before any
// other thread uses paths.
void ReloadDriveMap();

// How many times a folder has been read in this process to find a name in
// another case; tests tell by it whether a kept listing answered.
std::uint64_t FolderReadsForTest();

// The current folder a process starts with: the Linux working directory in
// Windows form; when the map does not reach it, the root of Z: when Z: is
// mapped, else of the lowest mapped drive, else of the first mapped share.
std::u16string InitialCurrentFolder();

// Win32 error for a Linux path that does not exist: ERROR_FILE_NOT_FOUND when
// its folder exists, ERROR_PATH_NOT_FOUND when the folder is missing too.
DWORD MissingPathError(const std::string& linuxPath);

// The Linux path that opening the Windows path really reaches: the path as
// MapWindowsPath maps it (a name missing as written taken in another case),
// with every symbolic link of its existing front resolved; names that do not
// exist yet follow as mapped. No trailing separator except for "/" itself.
// False when the path cannot be mapped (the last error as MapWindowsPath
// sets it: such a path reaches nothing), or with the last error
// ERROR_CANT_RESOLVE_FILENAME_LOOP when it maps but its existing front cannot
// be resolved (a dangling link, a folder that cannot be read, a file used as
// a folder): what such a path reaches is not known.
bool RealPathOfWindowsPath(LPCWSTR windowsPath, std::string& realPath);

// RealPathOfWindowsPath for several paths of one decision (a file and the
// folder it must lie in): the real path of a folder, once found, serves the
// later paths below it instead of being resolved again. What it keeps lives
// as long as the object, which is meant to live for one such decision only;
// a new object asks the file system afresh.
class RealPathResolver {
public:
    bool Resolve(LPCWSTR windowsPath, std::string& realPath);

private:
    // realpath() of an existing folder (errno set on failure); `real` is
    // left as it was on failure.
    bool RealFolder(std::string_view folder, std::string& real);

    std::vector<std::pair<std::string, std::string>> folders_;  // mapped, real
    std::string mapped_;  // room for the mapped path, kept between paths
};
