// For the page component's tests: a temporary folder with the service's log
// in it, the service's settings put back after each test, and a call of the
// component on an in-memory page with what the client received.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/cstring.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/web/memorypage.h"
#include "server/app.h"
#include "server/log.h"
#include "server/zelsv20auto.h"
#include "tests/support/server/service_testsupport.h"
#include "tests/support/tempdir.h"

namespace pagetest {

inline std::u16string W(const std::string& utf8) { return CString::FromUtf8(utf8).Str(); }
inline std::string U(std::u16string_view text) { return CString(text).ToUtf8(); }

inline std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }
inline std::string Text(const std::vector<BYTE>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What one call on a page left with the client.
struct PageOutcome {
    LONG result = 0;
    std::u16string status;  // the status line the client received
    std::vector<BYTE> body;
    ULONGLONG bodyLength = 0;   // all body bytes (body may keep only the first ones)
    std::vector<BYTE> bodyTail;  // the last (up to) 64 body bytes
    std::vector<std::u16string> calls;  // the calls the page's objects received
    std::vector<PageHeader> headers;
    std::vector<std::size_t> flushPoints;

    std::optional<std::u16string> Header(std::u16string_view name) const {
        for (const PageHeader& h : headers) {
            if (h.name == name) return h.value;
        }
        return std::nullopt;
    }
    std::size_t Count(std::u16string_view prefix) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
        return n;
    }
    bool Called(std::u16string_view call) const {
        for (const auto& c : calls) {
            if (c == call) return true;
        }
        return false;
    }
};

// The settings values a test may change, and a folder of its own that
// also receives the day's log.
class PageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        savedLogFolder_ = LogFolder;
        savedDebugLevel_ = DebugLevel.load();
        savedBufferKB_ = BufferKB;
        savedBuffer_ = Buffer;
        CloseLogFile();
        LogFolder = CString::FromUtf8(dir_.path() + "/");
        DebugLevel = 2;
        BufferKB = 1024;
        Buffer = 0;
    }
    void TearDown() override {
        CloseLogFile();
        LogFolder = savedLogFolder_;
        DebugLevel = savedDebugLevel_;
        BufferKB = savedBufferKB_;
        Buffer = savedBuffer_;
    }

    // A path in the test's folder.
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    std::u16string WPath(const std::string& name) const { return W(Path(name)); }

    void Write(const std::string& name, const std::string& content) const {
        testsupport::WriteAll(Path(name), content);
    }
    std::string Read(const std::string& name) const { return testsupport::ReadAll(Path(name)); }
    bool Exists(const std::string& name) const { return testsupport::Exists(Path(name)); }

    // Whether the file could be opened now with that access, sharing `share`
    // with the opens that stand.
    bool CanOpen(const std::string& name, DWORD access,
                 DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) const {
        HANDLE h = CreateFileW(CString(WPath(name)), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }

    // Everything the log received so far (the day's file is closed first so
    // that nothing stays buffered).
    std::string Log() const {
        CloseLogFile();
        return servicetest::DailyLogs(dir_.path());
    }

    static ComPtr<CZelSv20Auto> NewPage() { return MakeCom<CZelSv20Auto>(); }

    // Runs `call` on `object` between OnStartPage and OnEndPage of a fresh
    // page with the given request body; `prepare` may arm the page's failure
    // switches first.
    static PageOutcome OnPage(CZelSv20Auto& object, const std::function<LONG()>& call,
                              std::vector<BYTE> requestBody = {},
                              const std::function<void(MemoryPage&)>& prepare = nullptr) {
        MemoryPage page(std::move(requestBody), u"SESSION-1");
        if (prepare) prepare(page);
        PageOutcome out;
        EXPECT_EQ(S_OK, object.OnStartPage(page.Context()));
        out.result = call();
        object.OnEndPage();
        page.EndPage();
        out.status = page.Client().status;
        out.body = page.Client().body;
        out.bodyLength = page.Client().bodyLength;
        out.bodyTail = page.Client().bodyTail;
        out.headers = page.Client().headers;
        out.calls = page.Calls();
        out.flushPoints = page.FlushPoints();
        return out;
    }

    testsupport::TempDir dir_{"pagetest"};

private:
    CString savedLogFolder_;
    LONG savedDebugLevel_ = 0;
    LONG savedBufferKB_ = 0;
    LONG savedBuffer_ = 0;
};

}  // namespace pagetest
