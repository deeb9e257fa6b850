// For the handle component's tests: the session key as a client forms it,
// and objects of the component with their session set.
#pragma once

#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/cstring.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/wintypes.h"
#include "server/zelsv2auto.h"
#include "tests/support/tempdir.h"

namespace handletest {

// A file the caller opens for the handle component to write into.
class Sink {
public:
    explicit Sink(const std::string& path) : path_(path) {
        handle_ = CreateFileW(CString::FromUtf8(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() { Close(); }
    LONGLONG Value() const { return HandleToValue(handle_); }
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Closes the handle and returns what it received.
    std::string Received() {
        Close();
        return testsupport::ReadAll(path_);
    }

private:
    void Close() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    std::string path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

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
