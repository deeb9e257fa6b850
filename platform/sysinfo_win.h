// System facts in Windows' terms, answered from Linux: the version the
// platform reports (Windows 10.0 build 19045, a workstation), processor and
// memory figures (sysconf, /proc), the process token's elevation (an
// effective user id of 0 counts as elevated).
#pragma once

#include "platform/wintypes.h"

// ---- operating-system version ------------------------------------------------

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;

// Type-mask bits of VerifyVersionInfoW and VerSetConditionMask.
constexpr DWORD VER_MINORVERSION = 0x0000001;
constexpr DWORD VER_MAJORVERSION = 0x0000002;
constexpr DWORD VER_BUILDNUMBER = 0x0000004;
constexpr DWORD VER_PLATFORMID = 0x0000008;
constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
constexpr DWORD VER_SUITENAME = 0x0000040;
constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;

// Conditions.
constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;
constexpr BYTE VER_AND = 6;
constexpr BYTE VER_OR = 7;

// Fills a record of size 276 (OSVERSIONINFOW) or 284 (OSVERSIONINFOEXW), as
// its size field says; any other size gives FALSE and ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExW(OSVERSIONINFOW* info);
BOOL GetVersionExW(OSVERSIONINFOEXW* info);

// Adds the condition for the fields of `typeMask` to `conditionMask`.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);

// Compares the reported version with `info` for the fields of `typeMask`.
// Major version, minor version and service-pack major and minor form one
// number compared as a whole (the condition of the first of them in the mask
// applies), so 10.0 is greater than or equal to 6.1 with service pack 1.
// TRUE when every test holds; FALSE with ERROR_OLD_WIN_VERSION when one does
// not; ERROR_INVALID_PARAMETER for an empty mask or a field without condition.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG conditionMask);

// For tests: the version the calls above report from now on; null returns to
// the built-in one.
void SetReportedVersionForTest(const OSVERSIONINFOEXW* info);

// ---- process ----------------------------------------------------------------------

// The pseudo-handle of the current process (it needs no closing).
HANDLE GetCurrentProcess();

// TRUE in *wow64 when a 32-bit process runs on a 64-bit system.
BOOL IsWow64Process(HANDLE process, BOOL* wow64);

constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr int TokenElevation = 20;
struct TOKEN_ELEVATION {
    DWORD TokenIsElevated;
};

// Only the current process (its pseudo-handle) has a token; the handle is
// closed with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// Only the elevation class is answered; others give ERROR_INVALID_PARAMETER.
// A buffer smaller than 4 bytes: FALSE, ERROR_INSUFFICIENT_BUFFER, *returnLength 4.
BOOL GetTokenInformation(HANDLE token, int infoClass, LPVOID info, DWORD length,
                         DWORD* returnLength);

// ---- processor ----------------------------------------------------------------------

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

// Processors online (sysconf), page size, the machine's architecture.
void GetSystemInfo(SYSTEM_INFO* info);

// ---- memory ---------------------------------------------------------------------------

struct MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    SIZE_T dwTotalPhys;
    SIZE_T dwAvailPhys;
    SIZE_T dwTotalPageFile;
    SIZE_T dwAvailPageFile;
    SIZE_T dwTotalVirtual;
    SIZE_T dwAvailVirtual;
};

struct MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    DWORDLONG ullTotalPhys;
    DWORDLONG ullAvailPhys;
    DWORDLONG ullTotalPageFile;
    DWORDLONG ullAvailPageFile;
    DWORDLONG ullTotalVirtual;
    DWORDLONG ullAvailVirtual;
    DWORDLONG ullAvailExtendedVirtual;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);

struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};

// Physical memory is MemTotal / MemAvailable of /proc/meminfo; the page file
// is physical memory plus swap; virtual memory is the process's address
// space and what of it is not mapped. The load is the used share of
// physical memory in percent.
void GlobalMemoryStatus(MEMORYSTATUS* status);
// dwLength must be 64, else FALSE and ERROR_INVALID_PARAMETER.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

// The current process only (its pseudo-handle): working set from VmRSS and
// VmHWM, page-file usage from the private data (VmData + VmStk), page faults
// from getrusage. `size` smaller than the record: FALSE, ERROR_INSUFFICIENT_BUFFER.
BOOL K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD size);
