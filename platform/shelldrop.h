// Files that the shell dropped onto a window: the drop handle is a global
// memory block (GlobalAlloc) that begins with DROPFILES, followed at pFiles
// by the names, each closed by a zero and the list by a second zero, in
// UTF-16 when fWide is set, else in the ANSI code page.
#pragma once

#include "platform/winuser.h"
#include "platform/wintypes.h"

struct DROPFILES {
    DWORD pFiles;  // offset of the name list from the block's start
    POINT pt;
    BOOL fNC;
    BOOL fWide;
};

using HDROP = void*;

// index 0xFFFFFFFF: the number of names. A null buffer: the length of name
// `index` without its terminator. Otherwise the name, cut to fit `size`
// characters with its terminator, and the characters copied. 0 with
// ERROR_INVALID_HANDLE for a handle that is no drop block, or
// ERROR_INVALID_PARAMETER for an index past the last name.
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size);
// Frees the drop block.
void DragFinish(HDROP drop);
