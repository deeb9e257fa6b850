// Automation strings. A BSTR points at UTF-16 characters that are preceded by
// a 32-bit count of their bytes and followed by a terminator, so the text may
// hold NULs and still be read as a C string. A null BSTR is the empty string:
// every function here that reads one treats null as "".
//
// Members declared with the dispatch helper (dispatch.h) that take a string
// receive it as LPCOLESTR or std::u16string_view: such a parameter stops at
// its first NUL, so text after an embedded NUL never reaches the member.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/wintypes.h"

using BSTR = OLECHAR*;
using LPBSTR = BSTR*;

// Copies of a NUL-terminated text (null gives null), of len characters (null
// text: len uninitialised characters, here zeros), of len bytes (the byte
// count may be odd; two zero bytes follow). Null when memory runs out or the
// length is beyond what the 32-bit prefix can count (last error set).
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT len);
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT len);

// Replace *pbstr with a copy of text (which may lie inside *pbstr). TRUE on
// success; on failure *pbstr is unchanged.
INT SysReAllocString(BSTR* pbstr, const OLECHAR* text);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* text, UINT len);

void SysFreeString(BSTR bstr);

// Characters (bytes / 2, rounded down) and bytes; 0 for null.
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

// The whole text, embedded NULs included; empty for null.
inline std::u16string_view BstrView(const OLECHAR* bstr) {
    return bstr ? std::u16string_view(bstr, SysStringLen(const_cast<BSTR>(bstr)))
                : std::u16string_view();
}

// A BSTR holding exactly the given characters.
inline BSTR SysAllocStringView(std::u16string_view s) {
    return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

// A BSTR of UTF-8 text. Most such text is ASCII (paths, names, digits): it
// is widened straight into the BSTR, without a UTF-16 copy on the way.
BSTR SysAllocStringUtf8(std::string_view s);

// Owner of one BSTR: frees it when destroyed. Out() hands the slot to a
// function that fills a BSTR (freeing what was held).
class ComBstr {
public:
    ComBstr() = default;
    explicit ComBstr(std::u16string_view s) : s_(SysAllocStringView(s)) {}
    ComBstr(const ComBstr& o) : s_(o.s_ ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(o.s_), SysStringByteLen(o.s_)) : nullptr) {}
    ComBstr(ComBstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    ComBstr& operator=(ComBstr o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~ComBstr() { SysFreeString(s_); }

    BSTR Get() const { return s_; }
    std::u16string_view View() const { return BstrView(s_); }
    UINT Length() const { return SysStringLen(s_); }
    void Attach(BSTR s) {
        SysFreeString(s_);
        s_ = s;
    }
    BSTR Detach() { return std::exchange(s_, nullptr); }
    BSTR* Out() {
        Attach(nullptr);
        return &s_;
    }

private:
    BSTR s_ = nullptr;
};
