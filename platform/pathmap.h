// The boundary between Windows paths, which the system keeps inside, and the
// Linux paths that the kernel takes.
#pragma once

#include <string>

#include "platform/wintypes.h"

// Maps a Windows path (drive, rooted, relative, UNC or "\\?\" form; "/" taken
// as a separator) onto a Linux path through the drive map (ZELSV_DRIVES).
// Relative paths are taken against the process's current folder. Returns
// false and sets the last error (ERROR_INVALID_NAME, ERROR_BAD_NETPATH,
// ERROR_INVALID_DRIVE, ERROR_FILENAME_EXCED_RANGE, ...) when the path cannot
// be mapped.
bool MapWindowsPath(LPCWSTR windowsPath, std::string& linuxPath);

// The Windows form of an absolute Linux path: under the longest mapped root
// that contains it, else under the drive that maps "/" (Z: by default).
std::u16string WindowsPathFromLinux(const std::string& linuxPath);
