// Global memory blocks over malloc, kept in a process-wide table, and the
// process-wide clipboard.
#include "platform/clipboard.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/lasterror.h"
#include "platform/procid.h"
#include "platform/winerror.h"

namespace {

constexpr DWORD kErrorNotLocked = 158;
constexpr DWORD kErrorClipboardNotOpen = 1418;

struct Block {
    // For a fixed block this is also its handle.
    void* data = nullptr;
    // The bytes asked for, so 0 for an empty block although one byte is allocated.
    SIZE_T size = 0;
    bool movable = false;
    UINT locks = 0;
    bool onClipboard = false;
};

// A movable block's handle is the address of this tag, which the table owns.
struct MovableTag {
    // Not read anywhere: only the address counts. It differs from the data's address, so a movable
    // block's data has to be reached through GlobalLock.
    char unused;
};

struct State {
    // Guards every member below. It is not recursive, so the helpers that take a State expect the
    // caller to hold it already.
    std::mutex mutex;
    std::map<HGLOBAL, Block> blocks;
    DWORD clipboardThread = 0;            // 0: the clipboard is closed
    std::map<UINT, HGLOBAL> clipboard;    // format -> block
};

State& Global() {
    static State* state = new State;  // lives to the end of the process
    return *state;
}

Block* Find(State& s, HGLOBAL mem) {
    auto it = s.blocks.find(mem);
    return it == s.blocks.end() ? nullptr : &it->second;
}

// Leaves s.clipboard alone: a caller that releases a block held there must also drop or replace
// its entry. For a fixed block the handle is the data pointer, so there is no tag to delete.
void Release(State& s, HGLOBAL mem) {
    auto it = s.blocks.find(mem);
    if (it == s.blocks.end()) return;
    std::free(it->second.data);
    if (it->second.movable) delete static_cast<MovableTag*>(mem);
    s.blocks.erase(it);
}

// `use` applied to the block under the table's lock; a handle that names no
// block gives `fail` with ERROR_INVALID_HANDLE.
template <class R, class Use>
R WithBlock(HGLOBAL mem, R fail, Use use) {
    State& s = Global();
    std::lock_guard<std::mutex> guard(s.mutex);
    Block* block = Find(s, mem);
    if (!block) {
        SetLastError(ERROR_INVALID_HANDLE);
        return fail;
    }
    // Runs with the mutex held, so `use` must not call any function here that locks it again.
    return use(*block);
}

bool OpenedHere(const State& s) {
    return s.clipboardThread != 0 && s.clipboardThread == GetCurrentThreadId();
}

}  // namespace

// ---- global memory ---------------------------------------------------------------

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    // GMEM_DDESHARE is accepted but changes nothing; any flag beyond these three is refused.
    if (flags & ~(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A block of 0 bytes still has an address of its own.
    void* data = (flags & GMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1)
                                          : std::malloc(bytes ? bytes : 1);
    if (!data) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Block block;
    block.data = data;
    block.size = bytes;
    block.movable = (flags & GMEM_MOVEABLE) != 0;
    HGLOBAL handle = block.movable ? static_cast<HGLOBAL>(new MovableTag) : data;
    State& s = Global();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.blocks[handle] = block;
    return handle;
}

LPVOID GlobalLock(HGLOBAL mem) {
    return WithBlock<LPVOID>(mem, nullptr, [](Block& block) {
        // Fixed blocks keep a count of 0. The count stops at GMEM_LOCKCOUNT, so it stays within
        // the mask GlobalFlags applies. Data never moves, locked or not, and the pointer holds
        // until the block is freed.
        if (block.movable && block.locks < GMEM_LOCKCOUNT) ++block.locks;
        return block.data;
    });
}

// FALSE has two meanings, told apart by the last error. After two locks on a movable block, the
// first unlock (2 to 1) gives TRUE, the second (1 to 0) gives FALSE with ERROR_SUCCESS, and a
// third gives FALSE with kErrorNotLocked.
BOOL GlobalUnlock(HGLOBAL mem) {
    return WithBlock<BOOL>(mem, FALSE, [](Block& block) -> BOOL {
        if (!block.movable) return TRUE;
        if (block.locks == 0) {
            SetLastError(kErrorNotLocked);
            return FALSE;
        }
        if (--block.locks > 0) return TRUE;
        // Without this, an error left by an earlier call would make the final unlock look like a
        // failure.
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    });
}

// An unknown handle also gives 0, but with ERROR_INVALID_HANDLE set.
SIZE_T GlobalSize(HGLOBAL mem) {
    return WithBlock<SIZE_T>(mem, 0, [](const Block& block) { return block.size; });
}

UINT GlobalFlags(HGLOBAL mem) {
    return WithBlock<UINT>(mem, GMEM_INVALID_HANDLE,
                           [](const Block& block) { return block.locks & GMEM_LOCKCOUNT; });
}

HGLOBAL GlobalHandle(LPCVOID pointer) {
    State& s = Global();
    std::lock_guard<std::mutex> guard(s.mutex);
    // A linear search that matches only the start of a block; a pointer into its middle is not
    // found.
    for (const auto& [handle, block] : s.blocks)
        if (block.data == pointer) return handle;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
    State& s = Global();
    std::lock_guard<std::mutex> guard(s.mutex);
    Block* block = Find(s, mem);
    // A block on the clipboard belongs to it, and freeing it here would leave the clipboard with a
    // dead handle. Failure returns the handle itself, success null.
    if (!block || block->onClipboard) {
        SetLastError(ERROR_INVALID_HANDLE);
        return mem;
    }
    Release(s, mem);
    return nullptr;
}

// ---- clipboard -------------------------------------------------------------------

BOOL OpenClipboard(HWND /*owner*/) {
    State& s = Global();
    std::lock_guard<std::mutex> guard(s.mutex);
    // The thread that has it open may open it again. Opens are not counted, so a single
    // CloseClipboard closes it.
    if (s.clipboardThread != 0 && !OpenedHere(s)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    s.clipboardThread = GetCurrentThreadId();
    return TRUE;
}

BOOL EmptyClipboard() {
    State& s = Global();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!OpenedHere(s)) {
        SetLastError(kErrorClipboardNotOpen);
        return FALSE;
    }
    // A block set under both formats is freed at its first entry; Release finds nothing at the
    // second and does nothing.
    for (const auto& entry : s.clipboard) Release(s, entry.second);
    s.clipboard.clear();
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE mem) {
    State& s = Global();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!OpenedHere(s)) {
        SetLastError(kErrorClipboardNotOpen);
        return nullptr;
    }
    if (format != CF_TEXT && format != CF_UNICODETEXT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Block* block = Find(s, mem);
    if (!block) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // From here the clipboard owns the block and GlobalFree refuses it. On the failures above, it
    // stays with the caller.
    block->onClipboard = true;
    auto it = s.clipboard.find(format);
    // Setting the same handle again under its format must not free the block about to be stored.
    if (it != s.clipboard.end() && it->second != mem) Release(s, it->second);
    s.clipboard[format] = mem;
    return mem;
}

HANDLE GetClipboardData(UINT format) {
    State& s = Global();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!OpenedHere(s)) {
        SetLastError(kErrorClipboardNotOpen);
        return nullptr;
    }
    auto it = s.clipboard.find(format);
    if (it == s.clipboard.end()) {
        SetLastError(ERROR_NOT_FOUND);
        return nullptr;
    }
    // The clipboard keeps ownership: the caller may lock and read the block but not free it.
    return it->second;
}

BOOL CloseClipboard() {
    State& s = Global();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!OpenedHere(s)) {
        SetLastError(kErrorClipboardNotOpen);
        return FALSE;
    }
    // The contents stay, so another thread can open the clipboard and read them.
    s.clipboardThread = 0;
    return TRUE;
}
