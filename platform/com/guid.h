// Globally unique identifiers: the names of interfaces (IID), classes (CLSID)
// and type libraries (LIBID). Text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
#pragma once

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;

constexpr bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
constexpr bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
constexpr bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_NULL = GUID_NULL;
constexpr CLSID CLSID_NULL = GUID_NULL;

// Parses the braced text form (hex digits in either case). Anything else --
// missing braces or dashes, wrong digit counts, trailing text -- gives nothing.
// constexpr, so identifiers can be written down in the form they are published
// in: constexpr CLSID CLSID_X = *ParseGuid(u"{...}");
constexpr std::optional<GUID> ParseGuid(std::u16string_view s) {
    if (s.size() != 38 || s[0] != u'{' || s[37] != u'}') return std::nullopt;
    for (std::size_t dash : {9u, 14u, 19u, 24u})
        if (s[dash] != u'-') return std::nullopt;
    auto hex = [&](std::size_t pos, std::size_t n, std::uint64_t& out) {
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            char16_t c = s[i];
            unsigned d;
            if (c >= u'0' && c <= u'9') d = c - u'0';
            else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
            else return false;
            out = out * 16 + d;
        }
        return true;
    };
    GUID g{};
    std::uint64_t v = 0;
    if (!hex(1, 8, v)) return std::nullopt;
    g.Data1 = static_cast<DWORD>(v);
    if (!hex(10, 4, v)) return std::nullopt;
    g.Data2 = static_cast<WORD>(v);
    if (!hex(15, 4, v)) return std::nullopt;
    g.Data3 = static_cast<WORD>(v);
    // Data4: two bytes before the last dash, six after it.
    const std::size_t at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!hex(at[i], 2, v)) return std::nullopt;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    return g;
}

// Text form in upper case, with braces.
std::u16string GuidToString(REFGUID g);

// Win32 forms. CLSIDFromString and IIDFromString accept only the braced text
// (looking a ProgID up in the registry is activation's business); bad text
// gives CO_E_CLASSSTRING and GUID_NULL. StringFromGUID2 writes the 38
// characters and a terminator and returns 39, or 0 when cchMax is too small.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID pclsid);
HRESULT IIDFromString(LPCOLESTR text, LPIID piid);
int StringFromGUID2(REFGUID g, LPOLESTR buffer, int cchMax);

template <>
struct std::hash<GUID> {
    std::size_t operator()(const GUID& g) const noexcept {
        std::uint64_t a, b;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
        return std::hash<std::uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
    }
};
