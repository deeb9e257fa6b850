// The system's text of a Win32 error code, and the facts about the machine
// collected once at start-up.
#pragma once

#include "platform/cstring.h"
#include "platform/sysinfo_win.h"
#include "platform/version.h"
#include "platform/wintypes.h"

// The system's text for `code` (0: the calling thread's last error, taken
// before any other call), exactly as the system gives it, CR LF included;
// empty for a code without a text.
CString GetSystemErrorText(DWORD code);

struct HxDotNetSetup {
    DWORD install;
    DWORD servicePack;
};

// Rows of HxSystemInfoRecord::dotNet.
enum HxDotNetRow { DOTNET_11 = 0, DOTNET_20, DOTNET_30, DOTNET_35, DOTNET_4, DOTNET_ROWS };

// What InitSystemInfo found out; zero and empty until it runs, read-only after.
struct HxSystemInfoRecord {
    bool isVistaOrLater = false;
    bool is7OrLater = false;
    bool is8OrLater = false;
    bool is81OrLater = false;
    bool is10OrLater = false;
    bool isServer = false;
    bool isWindows11 = false;
    BOOL isWow64 = FALSE;
    BOOL isElevated = FALSE;
    CString ieVersion;
    DWORD processorCount = 0;
    CString cpuIdentifier;
    CString cpuVendor;
    CString cpuName;
    DWORD cpuMhz = 0;
    DWORD shell32Version[4] = {0, 0, 0, 0};   // major, minor, build, revision
    HxDotNetSetup dotNet[DOTNET_ROWS] = {};   // 1.1, 2.0, 3.0, 3.5, 4
    WCHAR dotNet4Version[50] = {};            // at most 49 characters
    CString biosProduct;
    CString biosMaker;
};

extern HxSystemInfoRecord HxSystemInfo;

// Fills HxSystemInfo; run once at start-up, before other threads use it.
void InitSystemInfo();

// TRUE when the process's token says it runs elevated.
BOOL IsProcessElevated();

// The operating system's name, a blank and the width of the system ("x64"
// or "x86"), e.g. "Windows10 x64".
CString GetWindowsName();

// The fixed part of the version resource of `moduleName` into *info.
BOOL ReadFileFixedVersion(LPCWSTR moduleName, VS_FIXEDFILEINFO* info);

// Reads the setup key "SOFTWARE\Microsoft\NET Framework Setup\NDP\<subKey>"
// of HKEY_LOCAL_MACHINE: *install and *servicePack become 0 first, then its
// "Install" and "SP" values; `version` (may be null) is a buffer of 50
// characters for its "Version" text. TRUE when the key opened.
BOOL ReadDotNetSetup(LPCWSTR subKey, DWORD* install, DWORD* servicePack, LPWSTR version = nullptr);
void ReadDotNetVersions();
// Readers of HKEY_LOCAL_MACHINE that leave their outputs as they are when
// their key does not open.
void ReadIEVersion(CString& version);
void ReadBiosNames(CString& product, CString& maker);
void ReadProcessorInfo(CString& identifier, CString& vendor, CString& name, DWORD& mhz);
DWORD GetProcessorCount();

// A snapshot of the system's memory figures and the process's counters.
class HxMemoryStatus {
public:
    HxMemoryStatus();

    // A new snapshot; TRUE when the extended figures and the process
    // counters could both be had.
    BOOL Refresh();

    DWORD GetMemoryLoad() const;       // percent
    ULONGLONG GetTotalPhys() const;    // bytes from here on
    ULONGLONG GetAvailPhys() const;
    ULONGLONG GetTotalPageFile() const;
    ULONGLONG GetAvailPageFile() const;
    ULONGLONG GetTotalVirtual() const;
    ULONGLONG GetAvailVirtual() const;
    ULONGLONG GetPeakWorkingSet() const;
    ULONGLONG GetWorkingSet() const;
    ULONGLONG GetPeakPagefileUsage() const;
    ULONGLONG GetPagefileUsage() const;

private:
    bool HasExtended() const;

    MEMORYSTATUS m_status;
    MEMORYSTATUSEX m_statusEx;
    PROCESS_MEMORY_COUNTERS m_counters;
};
