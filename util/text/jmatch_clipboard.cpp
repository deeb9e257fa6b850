// Text on the clipboard and in OLE data sources.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/afxole.h"
#include "platform/clipboard.h"
#include "platform/utf16.h"
#include "util/text/codepages.h"
#include "util/text/jmatch.h"

namespace {

// SetClipboardData wants memory allocated with GMEM_MOVEABLE, so GlobalAlloc returns a handle here
// and NewBlock must lock it to get an address.
constexpr UINT kTextBlockFlags = GMEM_MOVEABLE | GMEM_DDESHARE;

// A block holding `bytes` bytes of `data`; null when it cannot be had.
HGLOBAL NewBlock(const void* data, size_t bytes) {
    HGLOBAL mem = GlobalAlloc(kTextBlockFlags, bytes);
    if (!mem) return nullptr;
    void* p = GlobalLock(mem);
    if (!p) {
        GlobalFree(mem);
        return nullptr;
    }
    std::memcpy(p, data, bytes);
    // The clipboard expects a block that is no longer locked, so the lock ends before the handle
    // is passed on.
    GlobalUnlock(mem);
    return mem;
}

// The extra unit copies the terminator too: 日本a takes (3 + 1) * 2 = 8 bytes.
HGLOBAL WideBlock(LPCWSTR text) { return NewBlock(text, (WStrLen(text) + 1) * sizeof(WCHAR)); }

// The text in the narrow code page, terminated.
std::vector<char> NarrowText(LPCWSTR text) {
    int len = static_cast<int>(WStrLen(text));
    int needed = WcToMb(text, len, nullptr, 0);
    // The first bound keeps the buffer at 256 bytes or more even when WcToMb reports 0. For 日本a in
    // code page 932 the sizes are max(2 * 3 + 256, 5 + 1) = 262.
    std::vector<char> buffer(static_cast<size_t>(std::max(2 * len + 256, needed + 1)), 0);
    StringToAnsiBuf(text, buffer.data(), static_cast<int>(buffer.size()));
    return buffer;
}

// Puts the block on the clipboard under `format`; the block is freed when
// the clipboard does not take it.
bool PutOnClipboard(UINT format, HGLOBAL mem) {
    if (!OpenClipboard(nullptr)) {
        GlobalFree(mem);
        return false;
    }
    // Emptying drops the other formats as well, so an older CF_TEXT cannot remain beside a new
    // CF_UNICODETEXT.
    EmptyClipboard();
    bool taken = SetClipboardData(format, mem) != nullptr;
    CloseClipboard();
    // Once the clipboard has accepted the block the system owns it, and freeing it here would
    // destroy the clipboard's data.
    if (!taken) GlobalFree(mem);
    return taken;
}

}  // namespace

int SetClipboardText(LPCWSTR text) {
    if (!text) return 0;
    HGLOBAL mem = WideBlock(text);
    if (!mem) return 0;
    return PutOnClipboard(CF_UNICODETEXT, mem) ? 1 : 0;
}

int CopyTextToClipboard(LPCWSTR text) { return SetClipboardText(text); }

int SetClipboardTextA(LPCSTR text) {
    if (!text) return 0;
    HGLOBAL mem = NewBlock(text, std::strlen(text) + 1);
    if (mem) PutOnClipboard(CF_TEXT, mem);
    return 1;
}

int GetClipboardText(CString& text) {
    if (!OpenClipboard(nullptr)) return 0;
    bool wide = true;
    // The handle stays the clipboard's property: it is locked and read while the clipboard is
    // open, and not freed.
    HGLOBAL mem = GetClipboardData(CF_UNICODETEXT);
    if (!mem) {
        wide = false;
        mem = GetClipboardData(CF_TEXT);
    }
    if (!mem) {
        CloseClipboard();
        return 0;
    }
    SIZE_T size = GlobalSize(mem);
    const void* data = size > 0 ? GlobalLock(mem) : nullptr;
    if (data) {
        if (wide) {
            const auto* units = static_cast<const WCHAR*>(data);
            // The block may come from another program without a terminator, so the scan is also
            // bounded by its size. An odd size rounds down: 7 bytes give 3 units.
            size_t count = size / sizeof(WCHAR), len = 0;
            while (len < count && units[len]) ++len;
            text = CString(units, static_cast<int>(len));
        } else {
            const auto* bytes = static_cast<const char*>(data);
            size_t len = 0;
            while (len < size && bytes[len]) ++len;
            if (len == 0)
                text.Empty();
            else
                MbToString(bytes, static_cast<int>(len), text);
        }
        GlobalUnlock(mem);
    } else {
        // A block of size 0, or one that cannot be locked, still counts as text held: the caller
        // gets an empty string and 1.
        text.Empty();
    }
    CloseClipboard();
    return 1;
}

int CacheText(COleDataSource* source, LPCWSTR text) {
    if (!source || !text) return 0;
    // The data source takes over the block, so it is not freed here.
    if (HGLOBAL mem = WideBlock(text)) source->CacheGlobalData(CF_UNICODETEXT, mem);
    std::vector<char> narrow = NarrowText(text);
    // Measured with strlen because the buffer is larger than its text: 日本a needs 6 bytes of the
    // 262.
    if (HGLOBAL mem = NewBlock(narrow.data(), std::strlen(narrow.data()) + 1))
        source->CacheGlobalData(CF_TEXT, mem);
    return 1;
}
