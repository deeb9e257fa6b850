/*
 * Converts GUIDs to and from braced text. Both parsing entry points end in ParseGuid and both
 * writers in GuidToString, so each direction has one definition of the format.
 */
#include "platform/com/guid.h"

#include "platform/lasterror.h"
#include "platform/winerror.h"

std::u16string GuidToString(REFGUID g) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string s;
    s.reserve(38);
    auto put = [&](std::uint64_t v, int n) {
        // Highest digit first, keeping leading zeros: put(0x1F, 4) writes 001F.
        for (int i = n - 1; i >= 0; --i) s.push_back(digits[(v >> (4 * i)) & 0xF]);
    };
    s.push_back(u'{');
    put(g.Data1, 8);
    s.push_back(u'-');
    put(g.Data2, 4);
    s.push_back(u'-');
    put(g.Data3, 4);
    s.push_back(u'-');
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    s.push_back(u'-');
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    s.push_back(u'}');
    return s;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID pclsid) {
    if (!pclsid) return E_INVALIDARG;
    *pclsid = GUID_NULL;
    // The output is already GUID_NULL here, so neither failure below leaves an old identifier
    // behind.
    if (!text) return E_INVALIDARG;
    auto g = ParseGuid(std::u16string_view(text, std::char_traits<char16_t>::length(text)));
    if (!g) {
        SetLastError(ERROR_INVALID_DATA);
        return CO_E_CLASSSTRING;
    }
    *pclsid = *g;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID piid) { return CLSIDFromString(text, piid); }

int StringFromGUID2(REFGUID g, LPOLESTR buffer, int cchMax) {
    // cchMax counts characters, not bytes; at 38 the terminator would not fit, and the buffer
    // stays untouched.
    if (!buffer || cchMax < 39) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::u16string s = GuidToString(g);
    s.copy(buffer, s.size());
    buffer[s.size()] = u'\0';
    return 39;
}
