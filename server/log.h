// The service's daily log: one text file per local calendar day, named
// LogFolder + "ZelSv2-YYYY-MM-DD.log", lines "YYYY/MM/DD hh:mm:ss  text" in
// the OEM code page, every line end stored as CR LF. One process-wide lock
// (LogLock) makes each line, and the change of file at a new day, one step.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/cstring.h"
#include "platform/timedmutex.h"
#include "platform/wintypes.h"

// A process-wide lock with a time-out.
class HxTimedLock {
public:
    HxTimedLock() = default;
    HxTimedLock(const HxTimedLock&) = delete;
    HxTimedLock& operator=(const HxTimedLock&) = delete;

    // timeoutMs: milliseconds, -1 waits without limit. Returns 1 when the
    // lock was free and is now held, 2 when it is held after waiting for
    // another holder, 0 when the time passed without it. A thread that
    // already holds the lock does not get it again (0 at once).
    DWORD Lock(LONG timeoutMs);
    // Releases the lock when the calling thread holds it; otherwise nothing.
    void Unlock();

private:
    // Set up without code, as the lock is a global that a line may need
    // before dynamic initialisation has run.
    TimedMutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
};

// Prefix of every log file name: a folder with its trailing backslash, or a
// folder and the front of the file name. Empty: nothing is logged. Set once
// at start-up.
extern CString LogFolder;
// Serialises the writers of the log (requested for 1000 ms per line).
extern HxTimedLock LogLock;

// Appends one line; a null text writes nothing. Written only when LogFolder
// is set and the day's file can be opened. Flushed at once while DebugLevel
// is above 2.
void LogWrite(LPCWSTR text);

// printf-style with the framework's wide rules (%s wide, %S narrow, %I64d);
// CString, std::u16string and std::atomic values may be passed directly.
// Does nothing while LogFolder is empty or for a null format. Caller text is
// never a format: log it through "%s".
void LogPrintRaw(LPCWSTR format, ...);

namespace log_detail {
inline LPCWSTR Arg(const CString& s) noexcept { return s.GetString(); }
inline LPCWSTR Arg(const std::u16string& s) noexcept { return s.c_str(); }
template <class T>
T Arg(const std::atomic<T>& v) noexcept {
    return v.load(std::memory_order_relaxed);
}
template <std::size_t N>
const WCHAR* Arg(const WCHAR (&s)[N]) noexcept {
    return s;
}
template <std::size_t N>
const char* Arg(const char (&s)[N]) noexcept {
    return s;
}
template <class T>
T Arg(const T& v) noexcept {
    static_assert(std::is_scalar_v<T>, "only scalars, CString, std::u16string and atomics can be logged");
    return v;
}
}  // namespace log_detail

template <class... Args>
void LogPrint(LPCWSTR format, const Args&... args) {
    LogPrintRaw(format, log_detail::Arg(args)...);
}

// 1 when a file can be created (opened for appending) in the log folder, 0
// when not. The probe file is deleted again; the day's log is not touched.
int CheckLogFolderWritable();

// Closes the day's log file if one is open (at the end of the library).
void CloseLogFile();
