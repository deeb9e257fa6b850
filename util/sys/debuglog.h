// The debug log of the utility library, apart from the service's daily log
// and from the logging classes of loghelper.h: one process-wide text file to
// which DebugPrintf appends a line "[pid] yyyy/mm/dd hh:mm:ss  message" (the
// message in UTF-8). It stays closed until OpenDebugLog, and while it is
// closed (or the current level is below the required one) every call returns
// 0 at once, before formatting anything.
//
// The settings store and its locks report through it, so it stands on the
// file and text helpers only: the logging classes, with their banners and
// number texts, are kept out of everything that merely reports.
#pragma once

#include <cstdarg>

#include "platform/cstring.h"
#include "platform/wintypes.h"

// ---- debug log ------------------------------------------------------------------------

// Opens the debug log at `path` (null or empty: the library's own path with
// the extension ".log"), cut to 4,095 characters; a line is written only
// while the current level is at least `requiredLevel`. Returns 1.
int OpenDebugLog(LPCWSTR path, int requiredLevel);
// Empties the path: nothing is written any more. Returns 1.
int CloseDebugLog();
// Current level; bit 0 of `flags` is kept and reported only; bit 1 makes
// every write also hold the lock files of the log path (against other
// processes).
void SetDebugLogMode(int level, DWORD flags);
void GetDebugLogMode(int* level, DWORD* flags);
// TRUE while the log is open and the current level reaches the required one.
BOOL IsDebugLogActive();
// The open log's path, empty while it is closed.
CString GetDebugLogPath();

// Appends one line of narrow text, as it stands. 1 when it was written;
// 0 while the log is inactive or when the file could not be opened.
int DebugWrite(LPCSTR text);
// The text converted to UTF-8, then DebugWrite.
int DebugPrintText(LPCWSTR text);
// A narrow message formatted with the C library's narrow rules.
int DebugPrintfA(LPCSTR format, ...);
// A wide message (format.h rules; CString arguments may be passed for %s),
// converted to UTF-8. The arguments are not looked at while the log is
// inactive.
template <class... Args>
int DebugPrintf(LPCWSTR format, const Args&... args) {
    if (!IsDebugLogActive() || !format) return 0;
    CString message;
    message.Format(format, args...);
    return DebugPrintText(message);
}
