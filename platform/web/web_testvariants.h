// Byte arrays in variants, as the web page tests pass them in and read them
// out.
#pragma once

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/com/variant.h"

// A VT_ARRAY | VT_UI1 variant holding the bytes.
inline ComVariant ByteArray(const std::vector<BYTE>& bytes) {
    ComVariant v;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (!bytes.empty()) {
        void* data = nullptr;
        SafeArrayAccessData(sa, &data);
        std::memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(sa);
    }
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = sa;
    return v;
}

inline std::vector<BYTE> Bytes(std::string_view s) { return std::vector<BYTE>(s.begin(), s.end()); }

// The bytes of a one-dimensional byte array.
inline std::vector<BYTE> ArrayBytes(SAFEARRAY* sa) {
    std::vector<BYTE> out(sa->rgsabound[0].cElements);
    void* data = nullptr;
    SafeArrayAccessData(sa, &data);
    if (!out.empty()) std::memcpy(out.data(), data, out.size());
    SafeArrayUnaccessData(sa);
    return out;
}
