/*
 * Answers queries about the names in a drop block. Every query parses the whole block afresh into
 * UTF-16 strings, then takes the count, one length or one cut copy from that list, so no state is
 * kept between calls. The block stays allocated until DragFinish frees it.
 */
#include "platform/shelldrop.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/codepage.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The names of a drop block; false when the block is none.
bool ReadNames(HDROP drop, std::vector<std::u16string>& names) {
    const SIZE_T size = GlobalSize(drop);
    if (size < sizeof(DROPFILES)) return false;
    auto* base = static_cast<const BYTE*>(GlobalLock(drop));
    if (!base) return false;
    DROPFILES head;
    std::memcpy(&head, base, sizeof head);
    // An offset equal to the block size passes: the loop then finds nothing, and the result is a
    // valid drop with zero names.
    bool ok = head.pFiles >= sizeof(DROPFILES) && head.pFiles <= size;
    for (SIZE_T at = head.pFiles; ok;) {
        if (head.fWide) {
            std::u16string name;
            for (; at + 1 < size; at += 2) {
                char16_t c;
                // Copied bytewise because pFiles may be odd, which would leave the character
                // unaligned.
                std::memcpy(&c, base + at, 2);
                if (!c) break;
                name.push_back(c);
            }
            if (at + 1 >= size) break;  // a list without its closing zero ends here
            at += 2;
            if (name.empty()) break;
            names.push_back(std::move(name));
        } else {
            const char* p = reinterpret_cast<const char*>(base + at);
            const SIZE_T n = strnlen(p, size - at);
            if (n == 0 || at + n >= size) break;
            names.push_back(MultiByteToUtf16String(CP_ACP, std::string_view(p, n)));
            at += n + 1;
        }
    }
    GlobalUnlock(drop);
    return ok;
}

}  // namespace

UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size) {
    std::vector<std::u16string> names;
    if (!ReadNames(drop, names)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Must come before the range check, which would refuse this index as past the last name.
    if (index == 0xFFFFFFFFu) return static_cast<UINT>(names.size());
    if (index >= names.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string& name = names[index];
    if (!buffer) return static_cast<UINT>(name.size());
    if (size == 0) return 0;
    // One place is kept for the zero: a 15-character name with size 8 gives n = 7.
    const size_t n = std::min<size_t>(name.size(), size - 1);
    name.copy(buffer, n);
    buffer[n] = u'\0';
    return static_cast<UINT>(n);
}

void DragFinish(HDROP drop) { GlobalFree(drop); }
