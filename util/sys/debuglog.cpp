// The debug log.

#include "util/sys/debuglog.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/codepage.h"
#include "platform/crtstdio.h"
#include "platform/format.h"
#include "platform/procid.h"
#include "platform/wintime.h"
#include "util/file/pathparts.h"
#include "util/file/semaphore.h"
#include "util/file/textfiles.h"
#include "util/sys/logretry.h"

namespace {

constexpr int kDebugPathSize = 4096;   // at most 4,095 characters
constexpr int kDebugLockAttempts = 200;

// The debug log's process-wide state. The level test reads the atomics
// without the lock, so that an inactive log costs nothing.
std::mutex g_debugLock;
std::u16string g_debugPath;                  // empty: closed
std::atomic<bool> g_debugOpen{false};        // g_debugPath not empty; set with it, under the lock
std::atomic<int> g_currentLevel{1};
std::atomic<int> g_requiredLevel{1};
std::atomic<DWORD> g_modeBit{1};
std::atomic<DWORD> g_lockFileMode{0};

// Casts each UTF-16 unit to one char, which keeps the text intact only while everything formatted
// is ASCII. The line head qualifies; message text does not go through here.
std::string Narrow(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::u16string text = FormatStringV(format, args);
    va_end(args);
    return std::string(text.begin(), text.end());  // digits and separators only
}

}  // namespace

// ---- debug log ------------------------------------------------------------------------

int OpenDebugLog(LPCWSTR path, int requiredLevel) {
    std::u16string name = (path && *path) ? std::u16string(path)
                                          : std::u16string(GetModuleRelativePath(nullptr, u".log").GetString());
    if (name.size() > kDebugPathSize - 1) name.resize(kDebugPathSize - 1);
    std::lock_guard<std::mutex> guard(g_debugLock);
    g_requiredLevel = requiredLevel;
    g_debugPath = name;
    g_debugOpen = !name.empty();
    return 1;
}

// Waits for a line being written, since DebugWrite keeps the lock until it returns. The levels and
// flags survive for the next OpenDebugLog.
int CloseDebugLog() {
    std::lock_guard<std::mutex> guard(g_debugLock);
    g_debugPath.clear();
    g_debugOpen = false;
    return 1;
}

void SetDebugLogMode(int level, DWORD flags) {
    g_currentLevel = level;
    // The two bits are stored apart and joined again by GetDebugLogMode; higher bits are dropped,
    // so 0xFF reads back as 3 and 0xFC as 0.
    g_modeBit = flags & 1;
    g_lockFileMode = (flags >> 1) & 1;
}

void GetDebugLogMode(int* level, DWORD* flags) {
    if (level) *level = g_currentLevel;
    if (flags) *flags = g_modeBit | (g_lockFileMode << 1);
}

BOOL IsDebugLogActive() {
    return g_debugOpen && g_currentLevel >= g_requiredLevel ? TRUE : FALSE;
}

CString GetDebugLogPath() {
    std::lock_guard<std::mutex> guard(g_debugLock);
    return CString(g_debugPath.c_str());
}

int DebugWrite(LPCSTR text) {
    if (!IsDebugLogActive()) return 0;
    SYSTEMTIME now;
    // Taken before waiting for the lock, so a line bears the time of the call and not that of the
    // write.
    GetLocalTime(&now);
    std::lock_guard<std::mutex> guard(g_debugLock);
    if (g_debugPath.empty()) return 0;  // closed meanwhile
    // The pointer stays valid because the path changes only under g_debugLock, which is held until
    // the return.
    const LPCWSTR path = g_debugPath.c_str();

    std::unique_ptr<HxSemaphore> lockFiles;
    // Held until the function returns, hence past CrtClose: another process that gets the lock
    // files next finds this line complete.
    if (g_lockFileMode) lockFiles = log_retry::TakeLockFiles(path, kDebugLockAttempts);

    CrtFile* file = log_retry::OpenAppendRetried(path, 0x3F);
    if (!file) return 0;
    std::string line = Narrow(u"[%05d] %04d/%02d/%02d %02d:%02d:%02d  ",
                              static_cast<int>(GetCurrentProcessId()), now.wYear, now.wMonth,
                              now.wDay, now.wHour, now.wMinute, now.wSecond);
    line += text ? text : "";
    line += '\n';
    const bool written = CrtPuts(line.c_str(), file) >= 0;
    // Closed in a statement of its own, so that a failed write cannot skip it. Closing can fail
    // too while flushing, and then the line does not count as written.
    const bool closed = CrtClose(file) == 0;
    return written && closed ? 1 : 0;
}

int DebugPrintText(LPCWSTR text) {
    if (!IsDebugLogActive()) return 0;
    // The text is handed on as data, so a '%' in it stays literal. A null text gives a line with
    // an empty message.
    return DebugWrite(WideToMultiByteString(text ? text : u"", CP_UTF8).c_str());
}

int DebugPrintfA(LPCSTR format, ...) {
    if (!IsDebugLogActive() || !format) return 0;
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up `args`, and the second pass needs the arguments once more. The
    // first pass only measures: "%s=%d" with a two-byte string and 5 gives n = 4, and the second
    // fills those 4 bytes plus the terminator. With n zero or negative the message stays empty,
    // but its line is still written.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(message.data(), message.size() + 1, format, again);
    va_end(again);
    return DebugWrite(message.c_str());
}
