// What writers of large files and walkers of folder trees ask of the disk
// beyond the Win32 calls: starting the write-back of a range, flushing a
// file's data alone, and whether a path names a symbolic link itself.
#pragma once

#include "platform/wintypes.h"

// Starts writing `count` bytes from `offset` of the open file to disk,
// without waiting for them: only a hint that lets a later flush find less to
// do. Nothing for a count of 0 or a handle without a descriptor.
void StartFileWriteBack(HANDLE file, ULONGLONG offset, ULONGLONG count);

// Puts the data written to the open file so far on disk (not its times and
// other information), and waits for it. Nothing for a handle without a
// descriptor.
void FlushFileData(HANDLE file);

// TRUE when `path` maps to a symbolic link (the link itself, not followed).
BOOL IsSymbolicLinkPath(LPCWSTR path);
