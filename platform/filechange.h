// The change time of a file: when its status last changed. Windows reports
// it beside the other times of a file (ChangeTime of FILE_BASIC_INFO); on
// Linux it is the inode's ctime. Every write sets it, and so do a rename of
// the file, a link made to it or removed, and a change of its permissions,
// attributes or times; no call sets it to a chosen value. So it tells when a
// file came to stand under its name, which the last-write time does not:
// `mv` and `ln` keep a file's write time.
#pragma once

#include "platform/wintypes.h"

// The change time of the open file `file` (whatever its name names by now).
// FALSE with the last error set when the handle names no open file.
BOOL GetFileChangeTime(HANDLE file, LPFILETIME changeTime);
