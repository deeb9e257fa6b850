/*
 * Allocates, measures and frees length-prefixed UTF-16 strings. Allocation goes through
 * AllocBytes, which builds the block and hands out the address just past the four-byte prefix;
 * freeing and measuring step back over that prefix with BlockOf. Hence a pointer that was moved
 * inside the text, or that came from another allocator, must not be passed to them. A failed
 * allocation gives null.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>

#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// Layout of one block: [DWORD byte count][characters][two zero bytes]. The
// block starts 8-aligned so the characters (at +4) are 2-aligned.
constexpr UINT kMaxBytes = 0x7FFFFFF0u;

BSTR AllocBytes(const void* src, UINT bytes) {
    // The cap keeps prefix, text and terminator together, at most 0x7FFFFFF0 + 6 bytes, within a
    // 32-bit size.
    if (bytes > kMaxBytes) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* block = static_cast<BYTE*>(std::malloc(sizeof(DWORD) + bytes + sizeof(OLECHAR)));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD count = bytes;
    std::memcpy(block, &count, sizeof count);
    BYTE* chars = block + sizeof(DWORD);
    if (src) std::memcpy(chars, src, bytes);
    else std::memset(chars, 0, bytes);
    // Two single-byte writes, since with an odd byte count the terminator starts at an odd
    // address: 3 bytes of text put it at chars[3] and chars[4].
    chars[bytes] = 0;
    chars[bytes + 1] = 0;
    return reinterpret_cast<BSTR>(chars);
}

BYTE* BlockOf(BSTR s) { return reinterpret_cast<BYTE*>(s) - sizeof(DWORD); }

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT len) {
    // Checked before the multiplication, which would wrap in 32 bits: 0x80000001 characters times
    // 2 would come out as 2 bytes.
    if (len > kMaxBytes / sizeof(OLECHAR)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return AllocBytes(text, len * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT len) { return AllocBytes(bytes, len); }

INT SysReAllocString(BSTR* pbstr, const OLECHAR* text) {
    UINT len = text ? static_cast<UINT>(std::char_traits<char16_t>::length(text)) : 0;
    return SysReAllocStringLen(pbstr, text, len);
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* text, UINT len) {
    if (!pbstr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The new copy is made before the old string goes, so text may point
    // into it.
    BSTR fresh = SysAllocStringLen(text, len);
    if (!fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstr) {
    if (bstr) std::free(BlockOf(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    DWORD count;
    std::memcpy(&count, BlockOf(bstr), sizeof count);
    return count;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

BSTR SysAllocStringUtf8(std::string_view s) {
    // One byte of 0x80 or above sends the whole text through the UTF-8 conversion; otherwise bytes
    // and characters correspond one to one, so s.size() is the length.
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return SysAllocStringView(Utf8ToUtf16(s));
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(s.size()));
    if (!b) return nullptr;
    for (std::size_t i = 0; i < s.size(); ++i) b[i] = static_cast<unsigned char>(s[i]);
    return b;
}
