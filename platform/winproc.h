// Other processes of the system, as the process-status functions see them
// (over /proc), and the processor times of the whole system (over
// /proc/stat).
#pragma once

#include <string>

#include "platform/wintypes.h"

constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

// A handle to the running process `processId` (closed with CloseHandle);
// null with ERROR_INVALID_PARAMETER when there is no such process.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);

// The ids of the running processes into `ids` (room for `bytes` / 4);
// *bytesReturned receives the bytes filled.
BOOL K32EnumProcesses(DWORD* ids, DWORD bytes, DWORD* bytesReturned);

// The Windows form of the process's program path (only the main module,
// `module` null), cut to size - 1 characters; the characters copied, or 0
// (ERROR_ACCESS_DENIED for a process of another user, ERROR_INVALID_HANDLE).
// The current process's pseudo-handle is accepted.
DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);

// The system's idle, kernel (idle included) and user times summed over all
// processors since boot, in 100-nanosecond units. Any output may be null.
BOOL GetSystemTimes(FILETIME* idleTime, FILETIME* kernelTime, FILETIME* userTime);

// For tests: the file read in place of /proc/stat (empty: /proc/stat again).
void SetProcStatPathForTest(const std::string& path);
// The file the processor times are read from.
std::string ProcStatPath();
