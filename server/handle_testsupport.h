// For the handle component's tests: the session key as a client forms it,
// and objects of the component with their session set.
#pragma once

#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/wintypes.h"
#include "server/zelsv2auto.h"

namespace handletest {

// What a client appends to the session identifier to make the session key.
// Written out here, not taken from the component: the tests hold it to it.
inline constexpr char16_t kSessionKeySuffix[] = u"812kqwe703!!~~]#=RbnxKtLoop7319,,,68!!~!~%%*[]Z";

// The text as UTF-16LE bytes, without a terminator.
inline std::vector<BYTE> Utf16Le(const std::u16string& text) {
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

// The session key's bytes, as a client forms them: the identifier followed
// by the suffix.
inline std::vector<BYTE> SessionKey(const std::u16string& id) { return Utf16Le(id + kSessionKeySuffix); }

// A new object of the component, its session identifier set unless null.
inline ComPtr<CZelSv2Auto> NewHandleObject(const char16_t* sessionId) {
    ComPtr<CZelSv2Auto> obj = MakeCom<CZelSv2Auto>();
    if (sessionId) obj->SetSessionID(sessionId);
    return obj;
}

}  // namespace handletest
