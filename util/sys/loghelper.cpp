// Daily log files and the in-memory log.

#include "util/sys/loghelper.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/afxexcept.h"
#include "platform/codepage.h"
#include "platform/crtstdio.h"
#include "platform/datetime.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/procid.h"
#include "platform/wintime.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/pathutil.h"
#include "util/file/semaphore.h"
#include "util/file/textfiles.h"
#include "util/sys/debuglog.h"
#include "util/sys/logretry.h"
#include "util/sys/sysinfo.h"
#include "util/sys/timewait.h"
#include "util/sys/versioninfo.h"
#include "util/text/numtext.h"

namespace {

constexpr int kSaveLockAttempts = 100;

// The format must take exactly six integers, in the order year, month, day, hour, minute, second.
CString LocalStamp(const SYSTEMTIME& t, LPCWSTR format) {
    CString text;
    text.Format(format, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return text;
}

// The debug log's lock-file mode also guards SaveTo against other processes.
bool DebugLogLockFileMode() {
    DWORD flags = 0;
    GetDebugLogMode(nullptr, &flags);
    return (flags & 2) != 0;
}

}  // namespace

// ---- AppLog --------------------------------------------------------------------------

AppLog::AppLog(LPCWSTR folder, LPCWSTR prefix) {
    if (folder && *folder) {
        m_folder = folder;
        // GetFileName joins the folder and prefix without a separator, so the folder has to end in
        // one: "C:\logs" becomes "C:\logs\", and a folder that already ends in a backslash stays
        // as it is.
        if (m_folder[m_folder.GetLength() - 1] != u'\\') m_folder += u'\\';
    }
    if (prefix && *prefix) m_prefix = prefix;
}

AppLog::~AppLog() = default;

// The process id is put into the tag here and not per line: id 1234 and "svc" are stored as
// "[1234]svc". Null keeps the current tag, whereas an empty text clears it.
void AppLog::SetTag(LPCWSTR tag, BOOL withProcessId) {
    if (!tag) return;
    if (withProcessId)
        m_tag.Format(u"[%d]%s", static_cast<int>(GetCurrentProcessId()), tag);
    else
        m_tag = tag;
}

// The name depends on the given time alone, so the first line printed after midnight goes to the
// new day's file without any switching.
CString AppLog::GetFileName(const SYSTEMTIME& t) const {
    CString name;
    name.Format(u"%s%s%04d-%02d-%02d.log", m_folder, m_prefix, t.wYear, t.wMonth, t.wDay);
    return name;
}

void AppLog::PrintMessage(const CString& message) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    const CString fileName = GetFileName(now);
    CrtFile* file = log_retry::OpenAppendRetried(fileName, 0x1F);

    CString line;
    // Formatted even when the file did not open, so that a line that has to wait keeps the time of
    // its own call.
    line.Format(u"%04d/%02d/%02d %02d:%02d:%02d %s %s\n", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond, m_tag, message);
    if (!file) {
        m_pending.Add(line);
        // Beyond the limit the oldest lines are dropped from the front. Each call adds one line,
        // so normally one goes.
        if (m_pending.GetSize() > kMaxPending) m_pending.RemoveAt(0, m_pending.GetSize() - kMaxPending);
        return;
    }
    // Waiting lines go first to keep the order of the calls. They land in the file opened now,
    // even if they were printed on an earlier day.
    for (INT_PTR i = 0; i < m_pending.GetSize(); ++i)
        CrtPuts(WideToMultiByteString(m_pending[i], CP_THREAD_ACP).c_str(), file);
    m_pending.RemoveAll();
    CrtPuts(WideToMultiByteString(line, CP_THREAD_ACP).c_str(), file);
    CrtClose(file);
}

// ---- HxLogHelper -------------------------------------------------------------------

namespace {

// Holds a critical section for a scope.
class Hold {
public:
    // A critical section can be entered again by the thread that owns it. Start relies on this: it
    // holds the lock while its Print calls enter it once more through PrintMessage.
    explicit Hold(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
    ~Hold() { LeaveCriticalSection(m_cs); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    CRITICAL_SECTION* m_cs;
};

// Any address inside this library names it for GetModuleFileNameW.
void ModuleAnchor() {}

CString OwnModulePath() {
    // Filled with zeros, so the result is an empty text if the call below stores nothing.
    std::vector<WCHAR> path(4096, 0);
    GetModuleFileNameW(reinterpret_cast<HMODULE>(&ModuleAnchor), path.data(),
                       static_cast<DWORD>(path.size()));
    return CString(path.data());
}

CString MiB(ULONGLONG bytes) {
    // Integer division rounds down: 1,572,864 bytes (1.5 MiB) count as 1, and 1 GiB becomes
    // "1,024".
    return FormatNumberWithCommas(static_cast<double>(bytes / 1024 / 1024), 0);
}

}  // namespace

HxLogHelper::HxLogHelper(BOOL timeStamp, BOOL newLine) : m_timeStamp(timeStamp), m_newLine(newLine) {
    InitializeCriticalSection(&m_lock);
    // Show puts this time into its file names, so they tell when the log was created, not when it
    // was saved.
    GetLocalTime(&m_start);
}

HxLogHelper::~HxLogHelper() {
    delete m_daily;
    DeleteCriticalSection(&m_lock);
}

// Expects the caller to hold m_lock. The text is kept as OEM bytes, which GetText turns back into
// UTF-16, so a character that this code page lacks is not preserved.
void HxLogHelper::AppendOem(const CString& text) {
    const std::string bytes = WideToOemString(text);
    if (bytes.empty()) return;
    m_text.SeekToEnd();
    m_text.Write(bytes.data(), static_cast<UINT>(bytes.size()));
}

void HxLogHelper::PrintMessage(const CString& message) {
    // Held across all the targets, so that lines printed by several threads have the same order in
    // each. The debug and daily logs are given the bare message because they stamp lines
    // themselves; m_timeStamp and m_newLine shape only the text in memory.
    Hold hold(&m_lock);
    if (m_debugLog) DebugPrintText(message);
    // The message goes in as an argument, so a '%' in it is never read as a format.
    if (m_daily) m_daily->Print(u"%s", message);
    if (m_timeStamp) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        AppendOem(LocalStamp(now, u"%04d/%02d/%02d %02d:%02d:%02d  "));
    }
    AppendOem(message);
    if (m_newLine) AppendOem(u"\r\n");
}

// Adds the text to memory with neither stamp nor line end and leaves the debug log out. In the
// daily log it still becomes a line of its own.
void HxLogHelper::Write(LPCWSTR text) {
    if (!text) return;
    const CString message(text);
    Hold hold(&m_lock);
    if (m_daily) m_daily->Print(u"%s", message);
    AppendOem(message);
}

void HxLogHelper::Append(HxLogHelper& other) {
    std::string bytes;
    {
        // The bytes are copied out and the other log's lock is released before this log's own is
        // taken. Holding both could deadlock two threads that append two logs to each other. The
        // copy also lets a log be appended to itself.
        Hold hold(&other.m_lock);
        const ULONGLONG n = other.m_text.GetLength();
        if (n > 0) bytes.assign(reinterpret_cast<const char*>(other.m_text.GetBuffer()), static_cast<size_t>(n));
    }
    if (bytes.empty()) return;
    Hold hold(&m_lock);
    m_text.SeekToEnd();
    m_text.Write(bytes.data(), static_cast<UINT>(bytes.size()));
}

// Leaves the unit out; both callers add "MB" in their own format.
CString HxLogHelper::MemoryLine() {
    HxMemoryStatus status;
    CString line;
    line.Format(u"AvailPhys:%s / TotalPhys:%s / AvailPageFile:%s", MiB(status.GetAvailPhys()),
                MiB(status.GetTotalPhys()), MiB(status.GetAvailPageFile()));
    return line;
}

void HxLogHelper::PrintMemoryStatus() { Print(u"%s  MB", MemoryLine()); }

void HxLogHelper::Start(LPCWSTR folder, LPCWSTR prefix) {
    const CString module = OwnModulePath();

    // The build number counts quarter hours from 2006-01-01 to the module's
    // last write; without its directory entry both stay at zero.
    UINT build = 0;
    // The third field is the weekday, so this is 1899-12-30, the day that COleDateTime counts as
    // zero.
    SYSTEMTIME written = {1899, 12, 0, 30, 0, 0, 0, 0};
    WIN32_FIND_DATAW find;
    if (GetFileFindData(module, &find)) {
        FILETIME local;
        if (FileTimeToLocalFileTime(&find.ftLastWriteTime, &local) && FileTimeToSystemTime(&local, &written)) {
            // A quarter hour is 1/96 of a day, so a module written at midnight on 2006-01-02 has
            // build number 96.
            build = static_cast<UINT>(
                GetElapsedQuarterHours(COleDateTime(written), COleDateTime(2006, 1, 1, 0, 0, 0)));
        }
    }

    COXVersionInfo version;
    CString banner;
    if (version.LoadVersionResource(module)) {
        // Each half of the file version packs two numbers: 0x00010002 in the upper half prints as
        // "1.2".
        banner.Format(u"%s %d.%d.%d.%d  BN.%u %d/%02d/%02d %02d:%02d:%02d %s", version.m_sProductName,
                      HIWORD(version.m_dwFileVersionMS), LOWORD(version.m_dwFileVersionMS),
                      HIWORD(version.m_dwFileVersionLS), LOWORD(version.m_dwFileVersionLS), build,
                      written.wYear, written.wMonth, written.wDay, written.wHour, written.wMinute,
                      written.wSecond, module);
    } else {
        banner.Format(u"%s  %d/%02d/%02d %02d:%02d:%02d", module, written.wYear, written.wMonth,
                      written.wDay, written.wHour, written.wMinute, written.wSecond);
    }

    // The module lookups above run without the lock, so other threads can go on printing
    // meanwhile. From here on it stays held, so that no other line gets between the banner lines
    // or sees the changed flags.
    Hold hold(&m_lock);
    // Both parts are needed for a daily log; otherwise one from an earlier Start stays in use. It
    // is set up before the first Print so that the banner reaches it too.
    if (folder && *folder && prefix && *prefix) {
        delete m_daily;
        m_daily = new AppLog(folder, prefix);
    }
    const BOOL timeStamp = m_timeStamp;
    const BOOL newLine = m_newLine;
    // The banner and the memory line go out without a stamp and with a line end, whatever the
    // caller chose. The caller's flags return before the start mark, which is therefore shaped
    // like any later line.
    m_timeStamp = FALSE;
    m_newLine = TRUE;
    Print(u"%s", banner);
    Print(u"%s : %s MB", GetWindowsName(), MemoryLine());
    m_timeStamp = timeStamp;
    m_newLine = newLine;
    if (prefix && *prefix)
        Print(u"--- Log 開始 (%s) ---", prefix);
    else
        Print(u"--- Log 開始 ---");
}

BOOL HxLogHelper::IsEmpty() {
    Hold hold(&m_lock);
    return m_text.GetLength() == 0 ? TRUE : FALSE;
}

void HxLogHelper::Clear() {
    Hold hold(&m_lock);
    m_text.SetLength(0);
    // Moves the position back as well, so that it does not stay beyond the new end.
    m_text.SeekToBegin();
}

CString HxLogHelper::GetText() {
    Hold hold(&m_lock);
    const ULONGLONG n = m_text.GetLength();
    if (n == 0) return CString();
    // The buffer has no terminating zero, so the length has to be given.
    const std::string bytes(reinterpret_cast<const char*>(m_text.GetBuffer()), static_cast<size_t>(n));
    return CString(OemToWideString(bytes.c_str()).c_str());
}

// Returns 1 only when the text was written and the file closed; a refused path or mode, a failed
// opening and a write error all give 0.
int HxLogHelper::SaveTo(LPCWSTR path, LPCWSTR mode) {
    if (!path || !*path) return 0;
    // The runtime's open modes: "w..." replaces the file, "a..." appends to
    // it. The text is written as it stands (its lines already end in CR LF).
    UINT flags = 0;
    // Only the first letter counts, so "w" and "wb" do the same.
    const WCHAR kind = mode ? mode[0] : 0;
    if (kind == u'w')
        flags = CFile::modeCreate | CFile::modeWrite | CFile::shareDenyWrite;
    else if (kind == u'a')
        flags = CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite | CFile::shareDenyWrite;
    else
        return 0;

    // Keeps the text unchanged from here to the end, retries included, so other threads' prints
    // wait that long. `file` is declared after the lock files and is thus destroyed before they
    // are released.
    Hold hold(&m_lock);
    std::unique_ptr<HxSemaphore> lockFiles;
    if (DebugLogLockFileMode()) lockFiles = log_retry::TakeLockFiles(path, kSaveLockAttempts);

    HxFile file;
    bool opened = false;
    for (int i = 0; i < log_retry::kOpenAttempts && !opened; ++i) {
        opened = file.Open(path, flags) != FALSE;
        // Pauses between attempts but not after the last, when waiting would gain nothing.
        if (!opened && i + 1 < log_retry::kOpenAttempts) log_retry::Pause(0x3F);
    }
    if (!opened) return 0;
    try {
        // SeekToEnd returns the file's length, so the separating CR LF goes only into a file that
        // already has content; after a "w" mode the length is 0.
        if (file.SeekToEnd() > 0) file.Write("\r\n", 2);
        const ULONGLONG n = m_text.GetLength();
        if (n > 0) file.Write(m_text.GetBuffer(), static_cast<UINT>(n));
        // Inside the try block because closing can also throw, and that counts as a failed save.
        file.Close();
    } catch (const CException&) {
        file.Abort();
        return 0;
    }
    return 1;
}

CString HxLogHelper::Show(LPCWSTR prefix) {
    if (IsEmpty()) return CString();
    CString name;
    name.Format(u"%s-%04d%02d%02d-%02d%02d%02d-", prefix ? prefix : u"", m_start.wYear, m_start.wMonth,
                m_start.wDay, m_start.wHour, m_start.wMinute, m_start.wSecond);
    // The name up to here is the same for each call on one log; MakeUniqueFileName completes it,
    // so a repeated Show does not overwrite the earlier file.
    const CString path = MakeUniqueFileName(nullptr, name, u".log");
    if (path.IsEmpty() || !SaveTo(path, u"wb")) return CString();
    // No viewer is associated with ".log" files on this system: the saved
    // file is where the text can be read.
    return path;
}
