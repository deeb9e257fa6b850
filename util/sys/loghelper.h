// Logging classes of the utility library, apart from the service's daily log:
//
// - AppLog: one log file per day in a folder, keeping up to 1,000 lines in
//   memory while the file cannot be opened;
// - HxLogHelper: a log text kept in memory (OEM code page), optionally
//   copied line by line to an AppLog and to the debug log (debuglog.h), with
//   a start banner and operations to save or show the text.
#pragma once

#include "platform/afxcoll.h"
#include "platform/cstring.h"
#include "platform/sync.h"
#include "platform/wintypes.h"
#include "util/file/hxmemfile.h"

// ---- daily log files ------------------------------------------------------------------

class AppLog {
public:
    // Each kept when not null or empty; the folder gets a closing '\'.
    AppLog(LPCWSTR folder, LPCWSTR prefix);
    virtual ~AppLog();
    AppLog(const AppLog&) = delete;
    AppLog& operator=(const AppLog&) = delete;

    // The text written before every message; with `withProcessId` it
    // becomes "[pid]tag". A null tag changes nothing.
    void SetTag(LPCWSTR tag, BOOL withProcessId);

    // One line "yyyy/mm/dd hh:mm:ss tag message" appended to the day's file
    // "<folder><prefix>yyyy-mm-dd.log" in the ANSI code page. While the file
    // cannot be opened the line is kept (at most 1,000, the oldest dropped
    // first) and written ahead of the next line that gets through. Does
    // nothing without a folder or a format.
    template <class... Args>
    void Print(LPCWSTR format, const Args&... args) {
        if (m_folder.IsEmpty() || !format) return;
        CString message;
        message.Format(format, args...);
        PrintMessage(message);
    }

    // The day's file name for the local date in `time`.
    CString GetFileName(const SYSTEMTIME& time) const;
    INT_PTR GetPendingCount() const { return m_pending.GetSize(); }

    static constexpr INT_PTR kMaxPending = 1000;

private:
    void PrintMessage(const CString& message);

    CString m_folder;
    CString m_prefix;
    CString m_tag;
    CStringArray m_pending;
};

// ---- the in-memory log ---------------------------------------------------------------

class HxLogHelper {
public:
    HxLogHelper(BOOL timeStamp, BOOL newLine);
    virtual ~HxLogHelper();
    HxLogHelper(const HxLogHelper&) = delete;
    HxLogHelper& operator=(const HxLogHelper&) = delete;

    // The start banner: the library's version, build number and file time,
    // a line of the system's name and memory, then "--- Log 開始 ---". With
    // a folder and a prefix, a daily log there receives every line from now on.
    void Start(LPCWSTR folder, LPCWSTR prefix);

    // One formatted line: copied to the debug log (debug-log flag) and to
    // the daily log, then appended with the time-stamp prefix and CR LF as
    // the flags say.
    template <class... Args>
    void Print(LPCWSTR format, const Args&... args) {
        if (!format) return;
        CString message;
        message.Format(format, args...);
        PrintMessage(message);
    }
    // The text as it stands: no time stamp, no CR LF; also to the daily log.
    void Write(LPCWSTR text);
    // Appends the other log's text.
    void Append(HxLogHelper& other);
    // "AvailPhys:n / TotalPhys:n / AvailPageFile:n  MB" in whole MiB.
    void PrintMemoryStatus();

    BOOL IsEmpty();
    void Clear();
    // Writes the text to `path`, opened with a runtime mode ("wb", "ab",
    // ...): into a file that already holds data, CR LF first. 1 when
    // written, 0 otherwise.
    int SaveTo(LPCWSTR path, LPCWSTR mode);
    CString GetText();
    // Saves a non-empty text to a new file "<prefix>-yyyymmdd-hhmmss-N.log"
    // in the temporary folder and opens it in the viewer of ".log" files,
    // where the system has one. Returns the saved file's path, or empty.
    CString Show(LPCWSTR prefix);

    BOOL m_timeStamp;
    BOOL m_newLine;
    BOOL m_debugLog = FALSE;

private:
    void PrintMessage(const CString& message);
    void AppendOem(const CString& text);
    CString MemoryLine();

    AppLog* m_daily = nullptr;
    HxMemFile m_text;
    CRITICAL_SECTION m_lock;
    SYSTEMTIME m_start;
};
