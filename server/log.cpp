#include "server/log.h"

#include <algorithm>
#include <cstdarg>
#include <iterator>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/crtstdio.h"
#include "platform/file.h"
#include "platform/fileroot.h"
#include "platform/format.h"
#include "platform/wintime.h"
#include "server/settings.h"
#include "util/file/textfiles.h"

CString LogFolder;
HxTimedLock LogLock;

namespace {

// Room of the file-name buffers, terminator included: a longer name is
// never cut, the line (or the probe) is given up instead.
constexpr std::size_t kNameRoom = 260;
constexpr LONG kLockTimeoutMs = 1000;
// The permission bits of a log file made here, whatever the umask: written
// by the service's user alone, read by its group.
constexpr int kLogFileMode = 0640;

// Guarded by LogLock.
CrtFile* g_logFile = nullptr;
// The day's file's length as this process counted it when it opened the file
// and wrote to it: appends of other processes to the same file make it
// stale (low) until the file is opened again.
unsigned long long g_logLength = 0;
bool g_logFull = false;              // the day's file reached LogLimitMB: lines are dropped
int g_logYear = -1;  // local year and day of the year (1 to 366) of g_logFile
int g_logDay = -1;

int DayOfYear(const SYSTEMTIME& t) {
    return static_cast<int>(DaysFromCivil(t.wYear, t.wMonth, t.wDay) - DaysFromCivil(t.wYear, 1, 1)) + 1;
}

// Appends `value` in decimal with at least `width` digits.
char* PutDigits(char* at, unsigned value, int width) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) *at++ = digits[--n];
    return at;
}

// The line's time stamp "YYYY/MM/DD hh:mm:ss  " into `out` (room for 32);
// its length. Done while the lock is held, so it is kept to a few stores.
std::size_t FormatStamp(const SYSTEMTIME& t, char* out) {
    char* at = PutDigits(out, t.wYear, 4);
    *at++ = '/';
    at = PutDigits(at, t.wMonth, 2);
    *at++ = '/';
    at = PutDigits(at, t.wDay, 2);
    *at++ = ' ';
    at = PutDigits(at, t.wHour, 2);
    *at++ = ':';
    at = PutDigits(at, t.wMinute, 2);
    *at++ = ':';
    at = PutDigits(at, t.wSecond, 2);
    *at++ = ' ';
    *at++ = ' ';
    return static_cast<std::size_t>(at - out);
}

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The text with its control characters written out, so that a line stays
// one line whatever a logged value holds: CR, LF and TAB as \r, \n and
// \t, every other C0 character, DEL and the C1 characters as \xNN (two
// hex digits). Other characters, backslashes included, stay as they are.
// The text itself when it holds none; else `room` holds the escaped text.
LPCWSTR EscapeControls(LPCWSTR text, std::u16string& room) {
    const WCHAR* at = text;
    while (*at && !IsControl(*at)) ++at;
    if (!*at) return text;
    static constexpr char kHex[] = "0123456789ABCDEF";
    room.assign(text, at);
    for (; *at; ++at) {
        const char16_t c = *at;
        if (!IsControl(c)) {
            room += c;
        } else if (c == u'\r') {
            room += u"\\r";
        } else if (c == u'\n') {
            room += u"\\n";
        } else if (c == u'\t') {
            room += u"\\t";
        } else {
            room += u"\\x";
            room += static_cast<char16_t>(kHex[c >> 4]);
            room += static_cast<char16_t>(kHex[c & 15]);
        }
    }
    return room.c_str();
}

// Room before a line's text for its stamp (FormatStamp writes at most 31).
constexpr std::size_t kStampRoom = 32;

// Lines up to this size (stamp room and line end included) are made on
// the stack.
constexpr std::size_t kSmallLine = 512;

// A line made for writing: kStampRoom bytes of room, the text in the OEM
// code page, "\n".
struct LineText {
    char* data;
    std::size_t size;
};

// Every code page the platform offers keeps the characters below 0x80 as
// they are, so a line of those alone (nearly every line) is copied without
// asking the converter. Short lines go to `small`, others to `large`.
LineText MakeLine(LPCWSTR text, char (&small)[kSmallLine], std::string& large) {
    const WCHAR* at = text;
    while (*at && *at < 0x80) ++at;
    const std::size_t length = static_cast<std::size_t>(at - text);
    if (!*at && kStampRoom + length + 1 <= kSmallLine) {
        char* to = small + kStampRoom;
        for (const WCHAR* c = text; c != at; ++c) *to++ = static_cast<char>(*c);
        *to++ = '\n';
        return {small, static_cast<std::size_t>(to - small)};
    }
    large.assign(kStampRoom, ' ');
    if (!*at) {
        for (const WCHAR* c = text; c != at; ++c) large += static_cast<char>(*c);
    } else {
        large += WideToOemString(text);
    }
    large += '\n';
    return {large.data(), large.size()};
}

// True when the format holds a "%" (a directive, or "%%").
bool HasDirective(LPCWSTR format) {
    for (const WCHAR* at = format; *at; ++at)
        if (*at == u'%') return true;
    return false;
}

void CloseFileLocked() {
    if (g_logFile) {
        CrtClose(g_logFile);
        g_logFile = nullptr;
    }
}

// Opens the day's file; stays closed when the name does not fit or the file
// cannot be opened (the next line tries again).
void OpenFileLocked(const SYSTEMTIME& t) {
    if (LogFolder.IsEmpty()) return;
    const std::u16string name = FormatString(u"%sZelSv2-%04d-%02d-%02d.log", LogFolder.GetString(),
                                             int(t.wYear), int(t.wMonth), int(t.wDay));
    if (name.size() >= kNameRoom) return;
    // The log is the service's own file wherever its folder lies, also
    // while a page's file root keeps the page's files in its data folder.
    ScopedFileRoot ownFile(nullptr);
    g_logFile = CrtOpenAppend(name.c_str(), u"at", kLogFileMode);
    // Below DebugLevel 3 lines wait in the stream's buffer; a crash or an
    // abort runs no exit code, and the last lines are the ones that tell
    // what happened.
    if (g_logFile) CrtFlushAtFatalSignal(g_logFile);
    g_logLength = CrtLength(g_logFile);
    g_logFull = false;
}

}  // namespace

DWORD HxTimedLock::Lock(LONG timeoutMs) {
    const std::thread::id self = std::this_thread::get_id();
    if (m_owner.load() == self) return 0;
    if (m_mutex.TryLock()) {
        m_owner.store(self);
        return 1;
    }
    if (timeoutMs == 0 || !m_mutex.LockFor(timeoutMs)) return 0;
    m_owner.store(self);
    return 2;
}

void HxTimedLock::Unlock() {
    if (m_owner.load() != std::this_thread::get_id()) return;
    m_owner.store(std::thread::id());
    m_mutex.Unlock();
}

void LogWrite(LPCWSTR text) {
    if (!text) return;
    // The text is converted before the lock is taken: writers wait for one
    // another only for the clock, the stamp and the write.
    // One line per call: a value's line breaks and other control characters
    // are escaped; the line's own end is the only one.
    // The line is made behind room for its stamp, so that stamp and text
    // go out in one write; a short line needs no allocation for it.
    std::u16string escaped;
    char small[kSmallLine];
    std::string large;
    const LineText line = MakeLine(EscapeControls(text, escaped), small, large);
    const std::size_t bodySize = line.size - kStampRoom;

    const DWORD locked = LogLock.Lock(kLockTimeoutMs);
    // Without the lock the stream belongs to another writer: the line is
    // given up rather than written into a file that may be closing.
    if (!locked) return;

    SYSTEMTIME now = {};
    GetLocalTime(&now);
    const int day = DayOfYear(now);
    if (day != g_logDay || now.wYear != g_logYear) {
        CloseFileLocked();
        g_logYear = now.wYear;
        g_logDay = day;
    }
    if (!g_logFile) OpenFileLocked(now);
    if (g_logFile && !g_logFull) {
        char stamp[kStampRoom];
        const std::size_t stampLength = FormatStamp(now, stamp);
        // Clients can make lines: a day's file stops growing at its bound,
        // with one line that says so (CR LF counted as stored).
        const unsigned long long limit = static_cast<unsigned long long>(std::max<LONG>(LogLimitMB, 0)) << 20;
        const unsigned long long stored = (locked > 1 ? 20 : 0) + stampLength + bodySize + 1;
        if (limit > 0 && g_logLength + stored > limit) {
            g_logFull = true;
            static constexpr char kFull[] =
                "*** the log of this day reached its bound (LogLimitMB); later lines of the day are dropped ***\n";
            CrtWrite(stamp, stampLength, g_logFile);
            CrtWrite(kFull, sizeof kFull - 1, g_logFile);
        } else {
            if (locked > 1) CrtPuts("@@@ block-wait @@@\n", g_logFile);
            char* const start = line.data + (kStampRoom - stampLength);
            std::memcpy(start, stamp, stampLength);
            CrtWrite(start, stampLength + bodySize, g_logFile);
        }
        g_logLength += stored;
        if (g_logFull || DebugLevel.load(std::memory_order_relaxed) > 2) CrtFlush(g_logFile);
    }
    LogLock.Unlock();
}

void LogPrintRaw(LPCWSTR format, ...) {
    if (!format || LogFolder.IsEmpty()) return;
    // A format without a directive is its own text (" FinalRelease").
    if (!HasDirective(format)) {
        LogWrite(format);
        return;
    }
    va_list args;
    va_start(args, format);
    const std::u16string text = FormatStringV(format, args);
    va_end(args);
    LogWrite(text.c_str());
}

int CheckLogFolderWritable() {
    // Without a log folder nothing is logged; a probe would land in the
    // process's current folder instead.
    if (LogFolder.IsEmpty()) return 0;
    const std::u16string name =
        FormatString(u"%sZelSv2-%u.log", LogFolder.GetString(), static_cast<unsigned>(GetTickCount()));
    if (name.size() >= kNameRoom) return 0;
    ScopedFileRoot ownFile(nullptr);  // the log's folder, as for the log itself
    CrtFile* probe = CrtOpenAppend(name.c_str(), u"at", kLogFileMode);
    if (!probe) return 0;
    CrtClose(probe);
    DeleteFileW(name.c_str());
    return 1;
}

void CloseLogFile() {
    if (!LogLock.Lock(kLockTimeoutMs)) return;
    CrtFlushAtFatalSignal(nullptr);
    CloseFileLocked();
    LogLock.Unlock();
}
