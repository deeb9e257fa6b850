/*
 * Wraps Win32 resource, window, process, performance-counter and memory calls, mostly turning a
 * failed call into a null, empty, zero or -1 result. Higher helpers build on lower ones: the
 * memory file on the raw resource look-up, both item searches on one message-driven loop, the
 * process count on the image path. The title search hands its state to an enumeration callback
 * through the callback's LPARAM. The free functions keep nothing between calls; only the buffer
 * holder and the block pool own memory across them, and pointers they return die with that memory.
 */
#include "util/sys/resources.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "platform/afxwnd.h"
#include "platform/clipboard.h"
#include "platform/handles.h"
#include "platform/pdh.h"
#include "platform/procid.h"
#include "platform/utf16.h"
#include "platform/winproc.h"
#include "platform/winerror.h"
#include "platform/winres.h"
#include "platform/wintime.h"
#include "util/sys/sysinfo.h"

// ---- resources ------------------------------------------------------------------

const void* LoadResourceData(LPCWSTR name, LPCWSTR type, DWORD* size, HMODULE module) {
    // Cleared before any look-up, so both failure returns leave 0 rather than a count from the
    // caller's previous use of the variable.
    if (size) *size = 0;
    if (!module) module = AfxGetResourceHandle();
    HRSRC resource = FindResourceW(module, name, type);
    if (!resource) return nullptr;
    HGLOBAL loaded = LoadResource(module, resource);
    if (!loaded) return nullptr;
    if (size) *size = SizeofResource(module, resource);
    return LockResource(loaded);
}

CMemFile* LoadResourceMemFile(LPCWSTR name, LPCWSTR type, HMODULE module) {
    DWORD size = 0;
    const void* data = LoadResourceData(name, type, &size, module);
    if (!data) return nullptr;
    // The file only reads the module's bytes: with no growth it never writes
    // past them, and it never frees them.
    return new CMemFile(static_cast<BYTE*>(const_cast<void*>(data)), size, 0);
}

CString LoadResourceString(UINT id, HMODULE module) {
    if (!module) module = AfxGetResourceHandle();
    // LoadStringW counts the terminator in the size it is given, so 16384 units hold 16383
    // characters and a longer string is cut there.
    std::vector<WCHAR> buffer(16384, u'\0');
    int n = LoadStringW(module, id, buffer.data(), static_cast<int>(buffer.size()));
    return CString(buffer.data(), n > 0 ? n : 0);
}

CString GetResourceText(LPCWSTR idOrText) {
    // An id travels in the pointer value itself, so this test must come before anything reads
    // through the pointer.
    if (IS_INTRESOURCE(idOrText))
        return LoadResourceString(static_cast<UINT>(reinterpret_cast<std::uintptr_t>(idOrText)));
    return CString(idOrText);
}

// ---- windows ------------------------------------------------------------------------

namespace {

// The combo and list messages take the same arguments in the same places, so the callers differ
// only in the three message numbers they pass. The whole item must equal the text; a null text
// searches for an empty item.
int FindItem(HWND control, LPCWSTR text, BOOL caseSensitive, UINT countMessage, UINT lengthMessage,
             UINT textMessage) {
    if (!IsWindow(control)) return -1;
    std::u16string_view wanted(text ? text : u"");
    int count = static_cast<int>(SendMessageW(control, countMessage, 0, 0));
    for (int i = 0; i < count; ++i) {
        LRESULT length = SendMessageW(control, lengthMessage, static_cast<WPARAM>(i), 0);
        // A negative length is the control's error result; skipping the item keeps it out of the
        // size computed next.
        if (length < 0) continue;
        // The control also writes a terminator, hence the extra unit. The resize below drops it
        // again, or "Beta" would be compared as five units and never equal a four-unit text.
        std::u16string item(static_cast<size_t>(length) + 1, u'\0');
        LRESULT got = SendMessageW(control, textMessage, static_cast<WPARAM>(i),
                                   reinterpret_cast<LPARAM>(item.data()));
        item.resize(got < 0 ? 0 : static_cast<size_t>(got));
        bool equal = caseSensitive ? item == wanted : WStrCompareNoCase(item, wanted) == 0;
        if (equal) return i;
    }
    return -1;
}

struct TitleSearch {
    WCHAR pattern[512];
    HWND found;
};

std::u16string Upper(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = WCharUpper(c);
    return out;
}

// Returning TRUE goes on to the next window and FALSE ends the enumeration, so `found` holds the
// first match.
BOOL MatchWindowTitle(HWND window, LPARAM lParam) {
    auto* search = reinterpret_cast<TitleSearch*>(lParam);
    CWnd* main = AfxGetMainWnd();
    if (main && main->m_hWnd == window) return TRUE;
    WCHAR title[512] = {};
    GetWindowTextW(window, title, 512);
    std::u16string_view have(title), pattern(search->pattern);
    // A title shorter than the pattern can neither begin with it nor contain it. Owned windows,
    // such as dialogs, are passed over.
    if (have.size() < pattern.size() || GetWindow(window, GW_OWNER)) return TRUE;
    // One window passes by either test: pattern "alpha" matches "Alpha Report" at its beginning,
    // and "Report" matches by exact content, but "report" matches neither way.
    bool match = Upper(have.substr(0, pattern.size())) == Upper(pattern) ||
                 have.find(pattern) != std::u16string_view::npos;
    if (!match) return TRUE;
    search->found = window;
    return FALSE;
}

}  // namespace

int FindComboString(HWND combo, LPCWSTR text, BOOL caseSensitive) {
    return FindItem(combo, text, caseSensitive, CB_GETCOUNT, CB_GETLBTEXTLEN, CB_GETLBTEXT);
}

int FindListString(HWND list, LPCWSTR text, BOOL caseSensitive) {
    return FindItem(list, text, caseSensitive, LB_GETCOUNT, LB_GETTEXTLEN, LB_GETTEXT);
}

HWND FindTopWindowByTitle(LPCWSTR text) {
    if (!text || !*text) return nullptr;
    // The zero-initialised array supplies the terminator after at most 511 copied units; a longer
    // text is searched by its first 511.
    TitleSearch search{};
    std::u16string_view pattern(text);
    size_t n = std::min<size_t>(pattern.size(), 511);
    std::copy_n(pattern.begin(), n, search.pattern);
    EnumWindows(&MatchWindowTitle, reinterpret_cast<LPARAM>(&search));
    // The window may have been destroyed since the callback saw it, so the handle is tested again.
    return search.found && IsWindow(search.found) ? search.found : nullptr;
}

int IsForegroundOtherProcess() {
    HWND foreground = GetForegroundWindow();
    if (!foreground || !IsWindow(foreground)) return -1;
    DWORD process = 0;
    GetWindowThreadProcessId(foreground, &process);
    return process != GetCurrentProcessId() ? 1 : 0;
}

// ---- processes ------------------------------------------------------------------------

CString GetProcessImagePath(DWORD processId) {
    // K32GetModuleFileNameExW needs both rights. A process that cannot be opened with them yields
    // the empty string and is therefore not counted by CountProcessesByName.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process) return CString();
    WCHAR path[1024] = {};
    DWORD n = K32GetModuleFileNameExW(process, nullptr, path, 1024);
    CloseHandle(process);
    return CString(path, static_cast<int>(n));
}

int CountProcessesByName(LPCWSTR text) {
    if (!text || !*text) return 0;
    std::u16string wanted = Upper(text);
    std::vector<DWORD> ids(1024);
    DWORD bytes = 0;
    if (!K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * 4), &bytes)) return 0;
    int count = 0;
    // The call reports bytes, not ids: 400 bytes filled means 100 process ids.
    for (DWORD i = 0; i < bytes / 4; ++i) {
        // Id 0 is the system's idle entry, which has no program file.
        if (ids[i] == 0) continue;
        CString path = GetProcessImagePath(ids[i]);
        if (Upper(path.View()).find(wanted) != std::u16string::npos) ++count;
    }
    return count;
}

// Processor time is a rate, so PDH needs two samples: the first loop takes one, Sleep sets the
// interval, and the second loop takes the other and formats the difference. Each counter has its
// own query, so a failure in one does not stop the rest. The call blocks for the whole interval.
int SampleProcessorLoad(CDWordArray& values, DWORD milliseconds) {
    const int n = static_cast<int>(GetProcessorCount());
    values.SetSize(n + 1);
    std::vector<PDH_HQUERY> queries(static_cast<size_t>(n) + 1, nullptr);
    std::vector<PDH_HCOUNTER> counters(static_cast<size_t>(n) + 1, nullptr);
    for (int i = 0; i <= n; ++i) {
        if (PdhOpenQueryW(nullptr, 0, &queries[i]) != ERROR_SUCCESS) {
            queries[i] = nullptr;
            continue;
        }
        // Indexes 0 to n - 1 are single processors and n is the total. Format needs %% to produce
        // one percent sign; the plain assignment does not.
        CString path;
        if (i < n)
            path.Format(u"\\Processor(%d)\\%% Processor Time", i);
        else
            path = u"\\Processor(_Total)\\% Processor Time";
        // A counter that cannot be added reports 0, and its query stays open for the second loop
        // to close.
        if (PdhAddCounterW(queries[i], path, 0, &counters[i]) == ERROR_SUCCESS)
            PdhCollectQueryData(queries[i]);
        else
            counters[i] = nullptr;
        values[i] = 0;
    }
    Sleep(milliseconds);
    for (int i = 0; i <= n; ++i) {
        if (!queries[i]) continue;
        if (counters[i] && PdhCollectQueryData(queries[i]) == ERROR_SUCCESS) {
            PDH_FMT_COUNTERVALUE value{};
            if (PdhGetFormattedCounterValue(counters[i], PDH_FMT_LONG, nullptr, &value) == ERROR_SUCCESS)
                values[i] = static_cast<DWORD>(value.longValue);
        }
        PdhCloseQuery(queries[i]);
    }
    return n;
}

// ---- HxBuffer -----------------------------------------------------------------------------

void* HxBuffer::Alloc(DWORD size, BOOL zero) {
    // Pointers obtained earlier from this holder are invalid from here on, even if the new
    // allocation fails.
    Free();
    m_size = size;
    if (size == 0) return nullptr;
    m_data = std::malloc(size);
    if (!m_data) {
        m_size = 0;
        return nullptr;
    }
    if (zero) std::memset(m_data, 0, size);
    return m_data;
}

void* HxBuffer::AllocArray(DWORD count, DWORD size) {
    // The product is formed in 64 bits because 0x10000 x 0x10000 would wrap to 0 in 32.
    ULONGLONG bytes = static_cast<ULONGLONG>(count) * size;
    if (bytes > 0xFFFFFFFFull) {
        Free();
        return nullptr;
    }
    return Alloc(static_cast<DWORD>(bytes), TRUE);
}

void* HxBuffer::Realloc(DWORD size, BOOL zero) {
    if (size == 0) {
        Free();
        return nullptr;
    }
    // The result goes to a local first, so a failure leaves m_data and m_size still describing the
    // old block.
    void* grown = std::realloc(m_data, size);
    if (!grown) return nullptr;
    // m_size must still be the old size here: growing 16 to 32 clears 16 bytes from offset 16.
    if (zero && size > m_size) std::memset(static_cast<BYTE*>(grown) + m_size, 0, size - m_size);
    m_data = grown;
    m_size = size;
    return m_data;
}

void* HxBuffer::SetText(LPCWSTR text) {
    size_t length = text ? WStrLen(text) : 0;
    // "abc" takes (3 + 1) x 2 = 8 bytes. The text must not lie in this holder's own block, which
    // Alloc frees before the copy.
    if (!Alloc(static_cast<DWORD>((length + 1) * 2), TRUE)) return nullptr;
    if (length) std::memcpy(m_data, text, length * 2);
    return m_data;
}

void HxBuffer::Free() {
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
}

// ---- HxBlockPool ------------------------------------------------------------------------

HxBlockPool::HxBlockPool(DWORD blockSize) : m_blockSize(blockSize < 16384 ? 16384 : blockSize) {
    m_current = static_cast<BYTE*>(std::malloc(m_blockSize));
}

HxBlockPool::~HxBlockPool() {
    std::free(m_current);
    for (BYTE* block : m_retired) std::free(block);
}

void* HxBlockPool::Alloc(DWORD n) {
    // With 16384-byte blocks, requests up to 8191 share a block and 8192 or more get their own.
    if (n < m_blockSize / 2) {
        if (static_cast<ULONGLONG>(m_used) + 4 + n >= m_blockSize) {
            // A full block is retired, not freed, because places handed out from it stay in use
            // until the pool goes.
            if (m_current) m_retired.push_back(m_current);
            m_current = static_cast<BYTE*>(std::malloc(m_blockSize));
            m_used = 0;
        }
        if (!m_current) return nullptr;
        BYTE* place = m_current + m_used;
        // Places are packed without padding, so the length word may fall on an unaligned address;
        // memcpy copes with that.
        std::memcpy(place, &n, 4);
        m_used += n + 4;
        return place + 4;
    }
    auto* own = static_cast<BYTE*>(std::malloc(static_cast<size_t>(n) + 4));
    if (!own) return nullptr;
    std::memcpy(own, &n, 4);
    // Listed only for the destructor; the current block keeps filling where it was.
    m_retired.push_back(own);
    return own + 4;
}

void* HxBlockPool::AllocZero(DWORD n) {
    void* p = Alloc(n);
    if (p) std::memset(p, 0, n);
    return p;
}

void* HxBlockPool::Grow(void* p, DWORD n) {
    DWORD length;
    // Valid only for a non-null pointer returned by this pool, since the length is read from the
    // four bytes before it.
    std::memcpy(&length, static_cast<BYTE*>(p) - 4, 4);
    if (length >= n) return p;
    auto* place = static_cast<BYTE*>(Alloc(n));
    if (!place) return nullptr;
    std::memcpy(place, p, length);
    std::memset(place + length, 0, n - length);
    return place;
}

// ---- allocation helpers -------------------------------------------------------------------

void* CheckedAlloc(DWORD count, DWORD size, BOOL zero) {
    ULONGLONG bytes = static_cast<ULONGLONG>(count) * size;
    // 0x40000000 x 2 is 0x80000000, one above the limit, and is refused.
    if (bytes > 0x7FFFFFFFull) return nullptr;
    if (zero) return std::calloc(count, size);
    return std::malloc(static_cast<size_t>(bytes));
}

BOOL IsValidGlobal(HGLOBAL handle) {
    if (!handle) return FALSE;
    try {
        if (GlobalFlags(handle) == GMEM_INVALID_HANDLE) return FALSE;
        return GlobalSize(handle) != 0 ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

HGLOBAL CopyGlobal(HGLOBAL handle) {
    if (!IsValidGlobal(handle)) return nullptr;
    SIZE_T size = GlobalSize(handle);
    HGLOBAL copy = GlobalAlloc(GMEM_ZEROINIT, size);
    if (!copy) return nullptr;
    void* from = GlobalLock(handle);
    void* to = GlobalLock(copy);
    if (from && to) std::memcpy(to, from, size);
    if (to) GlobalUnlock(copy);
    if (from) GlobalUnlock(handle);
    return copy;
}

void FreeGlobal(HGLOBAL handle) {
    if (!handle) return;
    UINT flags = GlobalFlags(handle);
    if (flags == GMEM_INVALID_HANDLE) return;
    for (UINT locks = flags & GMEM_LOCKCOUNT; locks > 0; --locks) GlobalUnlock(handle);
    GlobalFree(handle);
}

void FreeGlobalPtr(void* pointer) {
    if (!pointer) return;
    // GlobalHandle maps the address back to its handle; FreeGlobal ignores a null result.
    FreeGlobal(GlobalHandle(pointer));
}

BOOL IsValidReadPtr(const void* pointer) { return pointer ? TRUE : FALSE; }

BOOL IsValidWritePtr(void* pointer) { return pointer ? TRUE : FALSE; }
