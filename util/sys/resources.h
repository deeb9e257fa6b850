// Small independent routines over string resources, windows, processes and
// raw memory: resource look-ups, the search of combo and list boxes and of
// a top-level window by its title, the foreground-process test, process
// counting by image name, processor-load sampling, a heap buffer holder, a
// block allocator, a checked array allocation and global memory handles.
#pragma once

#include <vector>

#include "platform/afxcoll.h"
#include "platform/afxfile.h"
#include "platform/cstring.h"
#include "platform/winuser.h"
#include "platform/wintypes.h"

// ---- resources ------------------------------------------------------------------

// The resource's bytes (they live as long as the module), or null; *size
// (may be null) receives their count. A null module is the framework's
// current resource module.
const void* LoadResourceData(LPCWSTR name, LPCWSTR type, DWORD* size = nullptr,
                             HMODULE module = nullptr);
// A new memory file over the resource's bytes (not copied; the caller
// deletes it), or null.
CMemFile* LoadResourceMemFile(LPCWSTR name, LPCWSTR type, HMODULE module = nullptr);
// The string resource, at most 16383 characters; empty when absent.
CString LoadResourceString(UINT id, HMODULE module = nullptr);
// The string resource when the argument's high 16 bits are 0 (an id made
// with MAKEINTRESOURCE), else a copy of the text.
CString GetResourceText(LPCWSTR idOrText);

// ---- windows ----------------------------------------------------------------------

// The index of the first item equal to `text` (exactly, or without regard to
// case), or -1 (also when the control is not a window).
int FindComboString(HWND combo, LPCWSTR text, BOOL caseSensitive);
int FindListString(HWND list, LPCWSTR text, BOOL caseSensitive);
// The first top-level window without owner (other than the application's
// main window) whose title begins with `text` ignoring case, or else
// contains it exactly; null when none.
HWND FindTopWindowByTitle(LPCWSTR text);
// -1 without a foreground window, 1 when it belongs to another process, 0
// when to this one.
int IsForegroundOtherProcess();

// ---- processes -------------------------------------------------------------------

// The program path of the process, empty on failure.
CString GetProcessImagePath(DWORD processId);
// The processes whose program path contains `text` (without regard to case).
int CountProcessesByName(LPCWSTR text);
// The busy percentage of each of the n processors and then of all of them
// (n + 1 values), measured over `milliseconds`; returns n.
int SampleProcessorLoad(CDWordArray& values, DWORD milliseconds);

// ---- memory ------------------------------------------------------------------------

// A heap block and its size; freed by Free and the destructor.
class HxBuffer {
public:
    HxBuffer() = default;
    HxBuffer(const HxBuffer&) = delete;
    HxBuffer& operator=(const HxBuffer&) = delete;
    ~HxBuffer() { Free(); }

    // Frees the old block first; size 0 gives null. Null when the
    // allocation fails.
    void* Alloc(DWORD size, BOOL zero);
    // count x size bytes, zero-filled (null when the product does not fit).
    void* AllocArray(DWORD count, DWORD size);
    // Keeps the contents; the added bytes are zeroed when asked. Null (the
    // old block kept) when the allocation fails.
    void* Realloc(DWORD size, BOOL zero);
    // A copy of the text with its terminator (a 2-byte zero block for a null
    // or empty text).
    void* SetText(LPCWSTR text);
    void Free();

    void* GetData() const { return m_data; }
    DWORD GetSize() const { return m_size; }

private:
    void* m_data = nullptr;
    DWORD m_size = 0;
};

// Allocations of any size out of large blocks, all given back together when
// the pool goes. Each allocation is preceded by its 32-bit length.
class HxBlockPool {
public:
    explicit HxBlockPool(DWORD blockSize = 16384);  // at least 16384
    HxBlockPool(const HxBlockPool&) = delete;
    HxBlockPool& operator=(const HxBlockPool&) = delete;
    ~HxBlockPool();

    void* Alloc(DWORD n);
    void* AllocZero(DWORD n);
    // A place of at least n bytes holding p's bytes (the rest zeroed): p
    // itself when it is long enough. The old place is not given back.
    void* Grow(void* p, DWORD n);

    DWORD GetBlockSize() const { return m_blockSize; }

private:
    DWORD m_blockSize;
    DWORD m_used = 0;
    BYTE* m_current = nullptr;
    std::vector<BYTE*> m_retired;
};

// count x size bytes (zero-filled when asked), or null when the product
// needs more than 31 bits or the allocation fails. Freed with free.
void* CheckedAlloc(DWORD count, DWORD size, BOOL zero);

// FALSE for null, for a handle the system does not know and for an empty block.
BOOL IsValidGlobal(HGLOBAL handle);
// A new zero-initialised block with the same bytes, or null.
HGLOBAL CopyGlobal(HGLOBAL handle);
// Unlocks the block as often as it is locked and frees it.
void FreeGlobal(HGLOBAL handle);
void FreeGlobalPtr(void* pointer);
// TRUE exactly for a non-null argument.
BOOL IsValidReadPtr(const void* pointer);
BOOL IsValidWritePtr(void* pointer);
