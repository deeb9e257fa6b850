// Starting processes: CreateProcessW, the handles of a started process and
// of its main thread, their exit codes and priorities.
//
// The command line is read as Windows reads it: the program is its first
// item (in double quotes when it holds blanks), and the program's arguments
// follow by the C runtime's rules (blanks separate, double quotes group, a
// backslash escapes a double quote, 2n backslashes before a quote are n
// backslashes). The program is named by a path, absolute or relative to the
// current folder (or to `currentDirectory`), mapped through the drive map;
// there is no search along PATH. A program whose name ends in ".cmd" or
// ".bat" is a command script: it runs in the platform's command interpreter,
// the program zelsv-cmd beside the platform library (see cmdscript.h).
//
// A started process is a real Linux process in a session of its own, so it
// outlives its parent. It inherits no handles (nor any other descriptor of
// the caller); with CREATE_NO_WINDOW or DETACHED_PROCESS it has no console:
// its standard input, output and error are /dev/null; otherwise it shares
// the caller's. IDLE_PRIORITY_CLASS and BELOW_NORMAL_PRIORITY_CLASS lower its
// scheduling priority (nice 19 and 10) before the program runs; the classes
// above normal are accepted and left at normal, since raising a priority
// needs privileges.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// GetExitCodeProcess while the process runs.
constexpr DWORD STILL_ACTIVE = 259;

// Window placement fields are accepted and have no effect: there is no screen.
struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Starts the program of `commandLine` (`applicationName` must be null: the
// program is always the command line's first item). `environment` must be
// null (the caller's environment); `currentDirectory` null is the caller's
// current folder. The handles in `processInformation` are waitable
// (WaitForSingleObject ends when the process has ended) and are closed with
// CloseHandle; the process goes on when they are closed. The thread id is
// the process id (a process's main thread bears its id on Linux).
//
// Failures: ERROR_INVALID_PARAMETER (null command line or information, an
// application name, an environment block), ERROR_FILE_NOT_FOUND /
// ERROR_PATH_NOT_FOUND (no such program), ERROR_DIRECTORY (no such current
// directory), ERROR_ACCESS_DENIED (not executable), ERROR_BAD_EXE_FORMAT.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// STILL_ACTIVE while the process runs, then its exit status; a process ended
// by a signal reports 128 + the signal's number, as a shell does.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// The main thread of a process that CreateProcessW started: one of the
// THREAD_PRIORITY values above, applied to the thread's nice value on top of
// its process's class (idle: 19; lowest +4, below normal +2; the values above
// normal are accepted and leave it as it is). ERROR_INVALID_PARAMETER for
// another value, ERROR_INVALID_HANDLE for another handle.
BOOL SetThreadPriority(HANDLE thread, int priority);

// The items of a command line as CreateProcessW reads them: the program
// name first (up to the next blank, or within double quotes, with no
// escapes), then the arguments by the C runtime's rules.
std::vector<std::u16string> SplitCommandLine(LPCWSTR commandLine);
