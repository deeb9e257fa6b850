// System facts answered from Linux.

#include "platform/sysinfo_win.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// ---- version ------------------------------------------------------------------------

OSVERSIONINFOEXW BuiltInVersion() {
    // Fields not set below stay zero, so the built-in answer is 10.0.19045 with no service pack
    // and an empty suite mask.
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof v;
    v.dwMajorVersion = 10;
    v.dwMinorVersion = 0;
    v.dwBuildNumber = 19045;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    v.wProductType = VER_NT_WORKSTATION;
    return v;
}

// Guards g_testVersion, which a test may replace while another thread asks for the version.
std::mutex g_versionMutex;
// Null means the built-in version is reported; otherwise this owned copy takes its place.
std::unique_ptr<OSVERSIONINFOEXW> g_testVersion;

// Returns a copy made under the lock, so a caller works on one consistent version even if the
// override changes meanwhile.
OSVERSIONINFOEXW ReportedVersion() {
    std::lock_guard<std::mutex> lock(g_versionMutex);
    return g_testVersion ? *g_testVersion : BuiltInVersion();
}

// Bit position of a type-mask bit's 3-bit condition field.
int ConditionShift(DWORD typeBit) {
    // Halving until 1 is left counts the bit's position: 0x20 takes five steps, giving shift 15.
    // Expects a single set bit.
    int index = 0;
    while (typeBit > 1) {
        typeBit >>= 1;
        ++index;
    }
    return index * 3;
}

// A result of 0 means no condition was stored for the field, which VerifyVersionInfoW rejects.
BYTE ConditionOf(ULONGLONG mask, DWORD typeBit) {
    return static_cast<BYTE>((mask >> ConditionShift(typeBit)) & 7);
}

// The relation `cmp` (<0, 0, >0: system against asked) under `condition`.
bool Holds(int cmp, BYTE condition) {
    // VER_AND and VER_OR are not orderings, so they reach the default and never hold here; the
    // suite mask is tested separately.
    switch (condition) {
    case VER_EQUAL: return cmp == 0;
    case VER_GREATER: return cmp > 0;
    case VER_GREATER_EQUAL: return cmp >= 0;
    case VER_LESS: return cmp < 0;
    case VER_LESS_EQUAL: return cmp <= 0;
    default: return false;
    }
}

// Compares instead of subtracting, because a DWORD difference would wrap when a is smaller.
int Compare(DWORD a, DWORD b) { return a < b ? -1 : (a > b ? 1 : 0); }

// ---- Linux sources ----------------------------------------------------------------

std::string Machine() {
    // If uname fails, the empty string matches no known name: Is64BitMachine says false and
    // GetSystemInfo reports an unknown architecture.
    utsname u{};
    return uname(&u) == 0 ? std::string(u.machine) : std::string();
}

// Describes the machine as the kernel reports it, not the width of this process; IsWow64Process
// combines the two.
bool Is64BitMachine() {
    const std::string m = Machine();
    return m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "s390x" || m == "riscv64";
}

// "Name: value kB" lines of a /proc file, in bytes.
std::map<std::string, unsigned long long> ReadKbTable(const char* path) {
    // Lines without a colon or a leading number are skipped, and an unreadable file gives an empty
    // table. "MemTotal: 2048 kB" is stored as 2097152. The unit is never checked, so look up only
    // keys that are given in kB.
    std::map<std::string, unsigned long long> table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream rest(line.substr(colon + 1));
        unsigned long long value = 0;
        if (rest >> value) table[line.substr(0, colon)] = value * 1024;
    }
    return table;
}

// A missing key reads as 0, so callers that must tell the two apart check the table first.
unsigned long long Get(const std::map<std::string, unsigned long long>& t, const char* key) {
    auto it = t.find(key);
    return it == t.end() ? 0 : it->second;
}

// Windows reserves the lowest 64 KiB; the user half of a 47-bit address space.
constexpr ULONGLONG kMinAddress = 0x10000;
// In the 64-bit case this is 2^47 less the reserved 64 KiB.
constexpr ULONGLONG kTotalVirtual =
    sizeof(void*) == 8 ? 0x00007FFFFFFF0000ull : 0x7FFE0000ull;

// Sizes are in bytes and load is a percentage. Both GlobalMemoryStatus variants copy from this, so
// they derive their figures the same way.
struct MemoryFigures {
    DWORD load = 0;
    ULONGLONG totalPhys = 0, availPhys = 0, totalPage = 0, availPage = 0;
    ULONGLONG totalVirtual = 0, availVirtual = 0;
};

MemoryFigures ReadMemoryFigures() {
    MemoryFigures f;
    const auto mem = ReadKbTable("/proc/meminfo");
    f.totalPhys = Get(mem, "MemTotal");
    // Older kernels have no MemAvailable line; MemFree is then the nearest figure, though it
    // leaves out reclaimable cache.
    f.availPhys = mem.count("MemAvailable") ? Get(mem, "MemAvailable") : Get(mem, "MemFree");
    // Keeps the unsigned subtraction in the load formula from wrapping.
    if (f.availPhys > f.totalPhys) f.availPhys = f.totalPhys;
    // The page-file figures count RAM plus swap, as Windows does for its commit limit, not swap
    // alone.
    f.totalPage = f.totalPhys + Get(mem, "SwapTotal");
    f.availPage = f.availPhys + Get(mem, "SwapFree");
    // Adding half the divisor rounds to the nearest percent: 375 used of 1000 gives (37500 + 500)
    // / 1000 = 38. A total of 0, from an unreadable meminfo, gives 0 instead of a division by
    // zero.
    f.load = f.totalPhys ? static_cast<DWORD>(((f.totalPhys - f.availPhys) * 100 + f.totalPhys / 2) /
                                              f.totalPhys)
                         : 0;
    const auto self = ReadKbTable("/proc/self/status");
    f.totalVirtual = kTotalVirtual;
    const ULONGLONG used = Get(self, "VmSize");
    // Guards against wrapping below zero when the mapped size exceeds the nominal total.
    f.availVirtual = used < f.totalVirtual ? f.totalVirtual - used : 0;
    return f;
}

// The Windows pseudo-handle for the calling process. It is a constant that is never inserted in
// the handle table, so the process functions here compare against it directly.
HANDLE CurrentProcessHandle() {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

// Carries no data; its type alone lets GetTokenInformation tell a token handle from other kernel
// objects.
class TokenObject : public KernelObject {};

}  // namespace

// ---- version ----------------------------------------------------------------------------

BOOL GetVersionExW(OSVERSIONINFOW* info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size field, not the pointer type, decides which structure the caller really has. The
    // other overload accepts this size at once, so the two cannot call each other endlessly.
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW))
        return GetVersionExW(reinterpret_cast<OSVERSIONINFOEXW*>(info));
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const OSVERSIONINFOEXW v = ReportedVersion();
    // The short structure is a prefix of the extended one. The copy also overwrites the caller's
    // size field, hence the reset that follows.
    std::memcpy(info, &v, sizeof(OSVERSIONINFOW));
    info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    return TRUE;
}

BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A caller may pass a short structure through the extended pointer type; filling it as
    // extended would write past its end.
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOW))
        return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(info));
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *info = ReportedVersion();
    return TRUE;
}

// Stores the same condition for each field named in typeMask and leaves the other fields alone, so
// calls can be chained. For VER_MAJORVERSION (bit 2) and VER_GREATER_EQUAL (3) the shift is 3,
// which adds 0x18.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
    for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
        if (!(typeMask & bit)) continue;
        const int shift = ConditionShift(bit);
        // Clears the old condition first; a second call for the same field then replaces it
        // instead of mixing the bits.
        conditionMask &= ~(ULONGLONG{7} << shift);
        conditionMask |= ULONGLONG{static_cast<BYTE>(condition & 7)} << shift;
    }
    return conditionMask;
}

// Checks the arguments, then tests the version numbers as one combined value and the remaining
// fields one by one. All requested tests must pass. The last error separates a malformed request
// (ERROR_INVALID_PARAMETER) from a system that does not match (ERROR_OLD_WIN_VERSION).
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG conditionMask) {
    const DWORD known = VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_PLATFORMID |
                        VER_SERVICEPACKMINOR | VER_SERVICEPACKMAJOR | VER_SUITENAME |
                        VER_PRODUCT_TYPE;
    if (!info || typeMask == 0 || (typeMask & ~known)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Each requested field needs a stored condition, even a minor version whose condition is not
    // used later.
    for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
        if ((typeMask & bit) && ConditionOf(conditionMask, bit) == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    const OSVERSIONINFOEXW sys = ReportedVersion();
    bool ok = true;

    // Major, minor, service-pack major and minor: one number, most
    // significant first, under the condition of the first field asked for.
    const struct {
        DWORD bit;
        DWORD have;
        DWORD want;
    } parts[] = {
        {VER_MAJORVERSION, sys.dwMajorVersion, info->dwMajorVersion},
        {VER_MINORVERSION, sys.dwMinorVersion, info->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, sys.wServicePackMajor, info->wServicePackMajor},
        {VER_SERVICEPACKMINOR, sys.wServicePackMinor, info->wServicePackMinor},
    };
    // Stays 0 when none of the four version fields was asked for, and the combined test is then
    // skipped.
    BYTE versionCondition = 0;
    int cmp = 0;
    // The first unequal field settles the comparison. System 10.0 against 6.1 with
    // VER_GREATER_EQUAL gives cmp = 1 at the major number, so the minor pair 0 against 1 no longer
    // counts; field-by-field tests would wrongly fail it.
    for (const auto& p : parts) {
        if (!(typeMask & p.bit)) continue;
        if (versionCondition == 0) versionCondition = ConditionOf(conditionMask, p.bit);
        if (cmp == 0) cmp = Compare(p.have, p.want);
    }
    if (versionCondition != 0 && !Holds(cmp, versionCondition)) ok = false;

    if (typeMask & VER_BUILDNUMBER)
        ok = ok && Holds(Compare(sys.dwBuildNumber, info->dwBuildNumber),
                         ConditionOf(conditionMask, VER_BUILDNUMBER));
    if (typeMask & VER_PLATFORMID)
        ok = ok && Holds(Compare(sys.dwPlatformId, info->dwPlatformId),
                         ConditionOf(conditionMask, VER_PLATFORMID));
    if (typeMask & VER_PRODUCT_TYPE)
        ok = ok && Holds(Compare(sys.wProductType, info->wProductType),
                         ConditionOf(conditionMask, VER_PRODUCT_TYPE));
    // VER_OR needs at least one requested suite bit present; any other condition needs them all.
    if (typeMask & VER_SUITENAME) {
        const BYTE c = ConditionOf(conditionMask, VER_SUITENAME);
        const WORD common = sys.wSuiteMask & info->wSuiteMask;
        ok = ok && (c == VER_OR ? common != 0 : common == info->wSuiteMask);
    }
    if (!ok) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

// Stores a copy, so the caller's structure need not outlive the call. Null restores the built-in
// version. The setting is process-wide and lasts until changed.
void SetReportedVersionForTest(const OSVERSIONINFOEXW* info) {
    std::lock_guard<std::mutex> lock(g_versionMutex);
    if (info)
        g_testVersion = std::make_unique<OSVERSIONINFOEXW>(*info);
    else
        g_testVersion.reset();
}

// ---- process ----------------------------------------------------------------------------

HANDLE GetCurrentProcess() { return CurrentProcessHandle(); }

// True only for a 32-bit build on a 64-bit kernel. Only the current-process pseudo-handle is
// accepted, and a null result pointer is reported as an invalid handle too.
BOOL IsWow64Process(HANDLE process, BOOL* wow64) {
    if (process != CurrentProcessHandle() || !wow64) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *wow64 = (sizeof(void*) == 4 && Is64BitMachine()) ? TRUE : FALSE;
    return TRUE;
}

// The output is nulled before the process check, so later failures leave no stale handle behind.
// The requested access is ignored. On success the caller owns a new table handle.
BOOL OpenProcessToken(HANDLE process, DWORD /*desiredAccess*/, HANDLE* token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    if (process != CurrentProcessHandle()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    HANDLE h = InsertHandle(std::make_shared<TokenObject>());
    if (!h) return FALSE;
    *token = h;
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, int infoClass, LPVOID info, DWORD length,
                         DWORD* returnLength) {
    if (!LookupHandleAs<TokenObject>(token)) return FALSE;
    if (infoClass != TokenElevation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Written before the length check, so a caller can pass a null buffer to learn the size
    // needed.
    if (returnLength) *returnLength = sizeof(TOKEN_ELEVATION);
    if (!info || length < sizeof(TOKEN_ELEVATION)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // An effective user ID of 0 (root) counts as elevated.
    TOKEN_ELEVATION e{geteuid() == 0 ? 1u : 0u};
    std::memcpy(info, &e, sizeof e);
    return TRUE;
}

// ---- processor ----------------------------------------------------------------------------

void GetSystemInfo(SYSTEM_INFO* info) {
    if (!info) return;
    *info = SYSTEM_INFO{};
    const std::string m = Machine();
    if (m == "x86_64") {
        info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
        info->dwProcessorType = 8664;
    } else if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") {
        // The test above takes any four-character name of the form i?86, such as i386 or i686.
        info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
        info->dwProcessorType = 586;
    } else if (m == "aarch64") {
        // No processor type is set here or in the branches below, so it stays 0 from the reset.
        info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
    } else if (m.rfind("arm", 0) == 0) {
        info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM;
    } else {
        info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
    }
    const long page = sysconf(_SC_PAGESIZE);
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(kMinAddress);
    // Works out to kTotalVirtual - 1, an inclusive address.
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(kMinAddress + kTotalVirtual - 0x10001);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
    const DWORD maskBits = std::min<DWORD>(info->dwNumberOfProcessors, sizeof(DWORD_PTR) * 8);
    // Four processors give 0xF. The full-width case is separate because shifting by the type's
    // whole width is undefined.
    info->dwActiveProcessorMask =
        maskBits >= sizeof(DWORD_PTR) * 8 ? ~DWORD_PTR{0} : ((DWORD_PTR{1} << maskBits) - 1);
    info->dwAllocationGranularity = 0x10000;

    std::ifstream cpu("/proc/cpuinfo");
    std::string line;
    unsigned family = 0, model = 0, stepping = 0;
    // A blank line ends the first processor's block, so only that one is read.
    while (std::getline(cpu, line) && !line.empty()) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Trims the padding before the colon. Keys must then match exactly, which keeps "model
        // name" from being taken for "model".
        std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        const unsigned value = static_cast<unsigned>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
        if (key == "cpu family") family = value;
        else if (key == "model") model = value;
        else if (key == "stepping") stepping = value;
    }
    info->wProcessorLevel = static_cast<WORD>(family);
    // Model in the high byte, stepping in the low: model 0x9E with stepping 10 gives 0x9E0A.
    // Machines whose cpuinfo lacks these keys report 0.
    info->wProcessorRevision = static_cast<WORD>(((model & 0xFF) << 8) | (stepping & 0xFF));
}

// ---- memory -------------------------------------------------------------------------------

void GlobalMemoryStatus(MEMORYSTATUS* status) {
    if (!status) return;
    const MemoryFigures f = ReadMemoryFigures();
    // The length is filled in here, not checked; GlobalMemoryStatusEx instead requires the caller
    // to set it.
    status->dwLength = sizeof(MEMORYSTATUS);
    status->dwMemoryLoad = f.load;
    status->dwTotalPhys = static_cast<SIZE_T>(f.totalPhys);
    status->dwAvailPhys = static_cast<SIZE_T>(f.availPhys);
    status->dwTotalPageFile = static_cast<SIZE_T>(f.totalPage);
    status->dwAvailPageFile = static_cast<SIZE_T>(f.availPage);
    status->dwTotalVirtual = static_cast<SIZE_T>(f.totalVirtual);
    status->dwAvailVirtual = static_cast<SIZE_T>(f.availVirtual);
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const MemoryFigures f = ReadMemoryFigures();
    status->dwMemoryLoad = f.load;
    status->ullTotalPhys = f.totalPhys;
    status->ullAvailPhys = f.availPhys;
    status->ullTotalPageFile = f.totalPage;
    status->ullAvailPageFile = f.availPage;
    status->ullTotalVirtual = f.totalVirtual;
    status->ullAvailVirtual = f.availVirtual;
    status->ullAvailExtendedVirtual = 0;
    return TRUE;
}

BOOL K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD size) {
    if (process != CurrentProcessHandle()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!counters || size < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const auto self = ReadKbTable("/proc/self/status");
    // An empty table means the status file could not be read; failing is better than reporting
    // zero usage.
    if (self.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Built locally and copied out at the end, so the failure paths leave the caller's structure
    // untouched.
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof c;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0)
        c.PageFaultCount = static_cast<DWORD>(usage.ru_minflt + usage.ru_majflt);
    c.WorkingSetSize = Get(self, "VmRSS");
    // Keeps the peak from falling below the current figure, for instance when VmHWM is missing and
    // reads as 0.
    c.PeakWorkingSetSize = std::max<SIZE_T>(Get(self, "VmHWM"), c.WorkingSetSize);
    // Data plus stack stands in for committed private memory.
    c.PagefileUsage = Get(self, "VmData") + Get(self, "VmStk");
    const unsigned long long size_now = Get(self, "VmSize");
    const unsigned long long peak = Get(self, "VmPeak");
    // An estimate: the drop in address space since its peak is added to current usage. With VmSize
    // 80 MB, VmPeak 100 MB and usage 30 MB the result is 50 MB.
    c.PeakPagefileUsage = c.PagefileUsage + (peak > size_now ? peak - size_now : 0);
    *counters = c;
    return TRUE;
}
