// System error texts and the machine facts collected at start-up.

#include "util/sys/sysinfo.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/errtext.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/sysinfo_win.h"
#include "platform/version.h"
#include "platform/winerror.h"

// Gathers facts about the Windows version, processor, BIOS, .NET, Internet Explorer and memory
// from Win32 calls and the registry, and turns error codes into text. InitSystemInfo drives the
// start-up pass: it runs the version tests and the registry readers and stores their results in
// this one global record. ReadDotNetVersions writes to the record directly, while the other
// readers fill what their caller passes in. GetWindowsName tests the version afresh but takes the
// Windows 11 and WOW64 flags from the record, so InitSystemInfo has to run before it.
// HxMemoryStatus stands apart and keeps its own snapshot.
HxSystemInfoRecord HxSystemInfo;

namespace {

// The operating system's own version test: at least major.minor with
// service pack `sp`.
bool IsVersionOrGreater(DWORD major, DWORD minor, WORD sp) {
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof want;
    want.dwMajorVersion = major;
    want.dwMinorVersion = minor;
    want.wServicePackMajor = sp;
    ULONGLONG mask = 0;
    // The three conditions are weighed in order: a higher major version settles the test before
    // the minor version or service pack counts. So 6.2 without a service pack passes the test for
    // 6.1 SP 1, and 10.0 passes the one for 6.3.
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              mask) != FALSE;
}

// True when the system is not a workstation.
bool IsServerSystem() {
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof want;
    // Only the workstation type is compared, so domain controllers and plain servers both come out
    // as servers.
    want.wProductType = VER_NT_WORKSTATION;
    const ULONGLONG mask = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
    return !VerifyVersionInfoW(&want, VER_PRODUCT_TYPE, mask);
}

// Text of a registry buffer of `bytes` bytes, up to its first terminator.
CString BufferText(const WCHAR* buffer, std::size_t bytes) {
    // The division drops an odd trailing byte, and the scan below stops at `chars`, so a registry
    // text stored without a terminator is not read past its end. 100 bytes give at most 50
    // characters.
    const std::size_t chars = bytes / sizeof(WCHAR);
    std::size_t n = 0;
    while (n < chars && buffer[n] != 0) ++n;
    return CString(buffer, static_cast<int>(n));
}

// An open key of HKEY_LOCAL_MACHINE, closed when done.
class MachineKey {
public:
    // A key that cannot be opened leaves m_key null, so callers check ok() before they query.
    explicit MachineKey(LPCWSTR path) {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &m_key) != ERROR_SUCCESS)
            m_key = nullptr;
    }
    ~MachineKey() {
        if (m_key) RegCloseKey(m_key);
    }
    // A copy would close the same handle a second time in its destructor.
    MachineKey(const MachineKey&) = delete;
    MachineKey& operator=(const MachineKey&) = delete;

    bool ok() const { return m_key != nullptr; }

    // A text value into `buffer` of `*size` bytes (zero-filled first). A
    // failed query leaves *size 0.
    bool Text(LPCWSTR name, WCHAR* buffer, DWORD* size) const {
        // `*size` goes in as the capacity in bytes and comes back as the bytes stored, so it must
        // be set again before another query. The zero fill makes a missing value read as empty
        // text.
        std::memset(buffer, 0, *size);
        const LSTATUS status =
            RegQueryValueExW(m_key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), size);
        if (status != ERROR_SUCCESS) *size = 0;
        return status == ERROR_SUCCESS;
    }

    // `*value` is written only after a full four-byte read, so a missing value keeps what the
    // caller put there: 0 for "Install" and "SP", the old figure for "~MHz".
    bool Number(LPCWSTR name, DWORD* value) const {
        DWORD data = 0;
        DWORD size = sizeof data;
        DWORD type = 0;
        if (RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) !=
                ERROR_SUCCESS ||
            size != sizeof data)
            return false;
        *value = data;
        return true;
    }

private:
    HKEY m_key = nullptr;
};

}  // namespace

CString GetSystemErrorText(DWORD code) {
    // The last error first, before any other call can change it.
    if (code == 0) code = GetLastError();
    CString text;
    LPWSTR buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // `buffer`, which is why the pointer's own address is passed and the size is 0. The memory
    // must go back through LocalFree, after the text has been taken over.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                   code, MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT),
                                   reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (n != 0 && buffer) text = CString(buffer, static_cast<int>(n));
    if (buffer) LocalFree(buffer);
    return text;
}

BOOL IsProcessElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return FALSE;
    DWORD elevated = 0;
    DWORD size = 0;
    // TokenElevation fills a structure of a single DWORD, so a plain DWORD can receive it.
    const BOOL ok = GetTokenInformation(token, TokenElevation, &elevated, sizeof elevated, &size);
    // The token is closed whether or not the query worked; a failed query then counts as not
    // elevated.
    CloseHandle(token);
    return ok && elevated != 0 ? TRUE : FALSE;
}

DWORD GetProcessorCount() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
}

BOOL ReadFileFixedVersion(LPCWSTR moduleName, VS_FIXEDFILEINFO* info) {
    if (!moduleName || !info) return FALSE;
    std::u16string name(moduleName);
    // A longer name is cut to 4095 characters, and the lookup goes on with the cut name.
    if (name.size() > 4095) name.resize(4095);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &handle);
    if (size == 0) return FALSE;
    // Room for the resource plus 16 spare bytes, rounded up to whole DWORDs, which also aligns the
    // block: a size of 1001 gives (1001 + 16 + 3) / 4 = 255 DWORDs, or 1020 bytes.
    std::vector<DWORD> block((size + 16 + sizeof(DWORD) - 1) / sizeof(DWORD));
    if (!GetFileVersionInfoW(name.c_str(), handle, size, block.data())) return FALSE;
    LPVOID value = nullptr;
    UINT len = 0;
    // The root block "\" is the fixed part. `value` points into `block`, so the data is copied out
    // before the vector goes; until that copy *info is untouched, and the caller's values survive
    // a failure.
    if (!VerQueryValueW(block.data(), u"\\", &value, &len) || len < sizeof(VS_FIXEDFILEINFO))
        return FALSE;
    std::memcpy(info, value, sizeof(VS_FIXEDFILEINFO));
    return TRUE;
}

BOOL ReadDotNetSetup(LPCWSTR subKey, DWORD* install, DWORD* servicePack, LPWSTR version) {
    *install = 0;
    *servicePack = 0;
    CString path(u"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\");
    path += subKey;
    MachineKey key(path);
    if (!key.ok()) return FALSE;
    // The results of Number can be ignored here and for "SP": both outputs already hold 0 and
    // change only on success.
    key.Number(u"Install", install);
    if (version) {
        DWORD size = 100;
        key.Text(u"Version", version, &size);
        version[49] = 0;  // the buffer's 50th character always ends the text
    }
    key.Number(u"SP", servicePack);
    return TRUE;
}

void ReadDotNetVersions() {
    // The row number indexes both this list and the record, so the keys must keep the order of
    // HxDotNetRow.
    static const char16_t* const kKeys[DOTNET_4] = {u"v1.1.4322", u"v2.0.50727", u"v3.0", u"v3.5"};
    for (int row = 0; row < DOTNET_4; ++row)
        ReadDotNetSetup(kKeys[row], &HxSystemInfo.dotNet[row].install,
                        &HxSystemInfo.dotNet[row].servicePack);
    HxDotNetSetup& v4 = HxSystemInfo.dotNet[DOTNET_4];
    ReadDotNetSetup(u"v4\\Full", &v4.install, &v4.servicePack, HxSystemInfo.dotNet4Version);
    // The client profile is asked only when the full one shows no install. No version buffer is
    // passed, so dotNet4Version comes from the Full key alone.
    if (v4.install == 0) ReadDotNetSetup(u"v4\\client", &v4.install, &v4.servicePack);
}

void ReadIEVersion(CString& version) {
    MachineKey key(u"SOFTWARE\\Microsoft\\Internet Explorer");
    if (!key.ok()) return;
    WCHAR plain[50];
    WCHAR service[50];
    DWORD plainSize = sizeof plain;
    DWORD serviceSize = sizeof service;
    key.Text(u"Version", plain, &plainSize);
    key.Text(u"svcVersion", service, &serviceSize);
    // Text leaves the size 0 for a value that is missing or too long for its 50 characters. So
    // "svcVersion" wins when it can be read, then "Version"; with neither, the caller's text
    // stays.
    if (serviceSize != 0)
        version = BufferText(service, sizeof service);
    else if (plainSize != 0)
        version = BufferText(plain, sizeof plain);
}

void ReadBiosNames(CString& product, CString& maker) {
    MachineKey key(u"HARDWARE\\DESCRIPTION\\System\\BIOS");
    if (!key.ok()) return;
    WCHAR productName[50];
    WCHAR makerName[50];
    DWORD size = sizeof productName;
    key.Text(u"SystemProductName", productName, &size);
    // The first query overwrote the size, so the capacity is put back for the second.
    size = sizeof makerName;
    key.Text(u"SystemManufacturer", makerName, &size);
    // Both names are assigned without a test: once the key is open, a missing value clears the
    // caller's old text.
    product = BufferText(productName, sizeof productName);
    maker = BufferText(makerName, sizeof makerName);
}

void ReadProcessorInfo(CString& identifier, CString& vendor, CString& name, DWORD& mhz) {
    MachineKey key(u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
    if (!key.ok()) return;
    const struct {
        LPCWSTR value;
        CString* out;
    } texts[] = {{u"Identifier", &identifier}, {u"VendorIdentifier", &vendor},
                 {u"ProcessorNameString", &name}};
    for (const auto& t : texts) {
        WCHAR buffer[128];
        DWORD size = sizeof buffer;
        // Unlike the BIOS names, a text that cannot be read leaves its output alone.
        if (key.Text(t.value, buffer, &size) && size != 0) *t.out = BufferText(buffer, size);
    }
    key.Number(u"~MHz", &mhz);
}

void InitSystemInfo() {
    HxSystemInfoRecord& info = HxSystemInfo;
    // The flags are cumulative: version 6.3 sets the first four and leaves is10OrLater false.
    info.isVistaOrLater = IsVersionOrGreater(6, 0, 0);
    info.is7OrLater = IsVersionOrGreater(6, 1, 0);
    info.is8OrLater = IsVersionOrGreater(6, 2, 0);
    info.is81OrLater = IsVersionOrGreater(6, 3, 0);
    info.is10OrLater = IsVersionOrGreater(10, 0, 0);
    info.isServer = IsServerSystem();

    if (info.is10OrLater) {
        OSVERSIONINFOEXW v{};
        v.dwOSVersionInfoSize = sizeof v;
        // Windows 11 still reports major version 10, so the build decides: 22000 counts, 21999
        // does not. On an older system the flag is not assigned at all and keeps its earlier
        // value.
        if (GetVersionExW(&v)) info.isWindows11 = v.dwMajorVersion > 10 || v.dwBuildNumber > 21999;
    }

    // The platform always has IsWow64Process, so it is called directly.
    BOOL wow64 = FALSE;
    if (IsWow64Process(GetCurrentProcess(), &wow64)) info.isWow64 = wow64;

    info.isElevated = IsProcessElevated();
    ReadIEVersion(info.ieVersion);
    info.processorCount = GetProcessorCount();
    ReadProcessorInfo(info.cpuIdentifier, info.cpuVendor, info.cpuName, info.cpuMhz);

    VS_FIXEDFILEINFO fixed{};
    if (ReadFileFixedVersion(u"Shell32.dll", &fixed)) {
        // Each DWORD packs two parts, the leading one in its upper word: 0x000A0000 and 0x4A610001
        // give 10, 0, 19041, 1.
        info.shell32Version[0] = HIWORD(fixed.dwFileVersionMS);
        info.shell32Version[1] = LOWORD(fixed.dwFileVersionMS);
        info.shell32Version[2] = HIWORD(fixed.dwFileVersionLS);
        info.shell32Version[3] = LOWORD(fixed.dwFileVersionLS);
    }
    ReadDotNetVersions();
    ReadBiosNames(info.biosProduct, info.biosMaker);
}

CString GetWindowsName() {
    const bool server = IsServerSystem();
    const char16_t* name = u"unknown";
    if (IsVersionOrGreater(10, 0, 0))
        name = server ? u"WinServer2013R2 Or Greater"
                      : (HxSystemInfo.isWindows11 ? u"Windows11" : u"Windows10");
    else if (IsVersionOrGreater(6, 3, 0))
        name = server ? u"WinServer2012R2" : u"Windows8.1";
    else if (IsVersionOrGreater(6, 2, 0))
        name = server ? u"WinServer2012" : u"Windows8";
    else if (IsVersionOrGreater(6, 1, 1))
        name = server ? u"WinServer2008R2" : u"Windows7 SP1";
    else if (IsVersionOrGreater(6, 1, 0))
        name = server ? u"WinServer2008R2" : u"Windows7";
    else if (IsVersionOrGreater(6, 0, 0))
        name = u"Windows Vista";
    // A 64-bit process runs on a 64-bit system even though it is not WOW64.
    const bool wide = HxSystemInfo.isWow64 || sizeof(void*) == 8;
    CString text;
    text.Format(u"%s %s", name, wide ? u"x64" : u"x86");
    return text;
}

// ---- HxMemoryStatus ----------------------------------------------------------------------

HxMemoryStatus::HxMemoryStatus() {
    std::memset(&m_status, 0, sizeof m_status);
    std::memset(&m_statusEx, 0, sizeof m_statusEx);
    std::memset(&m_counters, 0, sizeof m_counters);
    // The result is dropped here; a caller that must know whether the figures could be had calls
    // Refresh itself.
    Refresh();
}

BOOL HxMemoryStatus::Refresh() {
    std::memset(&m_status, 0, sizeof m_status);
    std::memset(&m_statusEx, 0, sizeof m_statusEx);
    std::memset(&m_counters, 0, sizeof m_counters);
    // GlobalMemoryStatusEx needs the structure's size on entry, so this follows the clearing and
    // precedes the call.
    m_statusEx.dwLength = sizeof m_statusEx;
    GlobalMemoryStatus(&m_status);
    const BOOL ex = GlobalMemoryStatusEx(&m_statusEx);
    const BOOL process = K32GetProcessMemoryInfo(GetCurrentProcess(), &m_counters, sizeof m_counters);
    return ex && process ? TRUE : FALSE;
}

bool HxMemoryStatus::HasExtended() const { return m_statusEx.dwLength == sizeof m_statusEx; }

// This and the getters below read the stored snapshot, so figures read together stem from the same
// Refresh.
DWORD HxMemoryStatus::GetMemoryLoad() const {
    return HasExtended() ? m_statusEx.dwMemoryLoad : m_status.dwMemoryLoad;
}
ULONGLONG HxMemoryStatus::GetTotalPhys() const {
    return HasExtended() ? m_statusEx.ullTotalPhys : m_status.dwTotalPhys;
}
ULONGLONG HxMemoryStatus::GetAvailPhys() const {
    return HasExtended() ? m_statusEx.ullAvailPhys : m_status.dwAvailPhys;
}
ULONGLONG HxMemoryStatus::GetTotalPageFile() const {
    return HasExtended() ? m_statusEx.ullTotalPageFile : m_status.dwTotalPageFile;
}
ULONGLONG HxMemoryStatus::GetAvailPageFile() const {
    return HasExtended() ? m_statusEx.ullAvailPageFile : m_status.dwAvailPageFile;
}
ULONGLONG HxMemoryStatus::GetTotalVirtual() const {
    return HasExtended() ? m_statusEx.ullTotalVirtual : m_status.dwTotalVirtual;
}
ULONGLONG HxMemoryStatus::GetAvailVirtual() const {
    return HasExtended() ? m_statusEx.ullAvailVirtual : m_status.dwAvailVirtual;
}
ULONGLONG HxMemoryStatus::GetPeakWorkingSet() const { return m_counters.PeakWorkingSetSize; }
ULONGLONG HxMemoryStatus::GetWorkingSet() const { return m_counters.WorkingSetSize; }
ULONGLONG HxMemoryStatus::GetPeakPagefileUsage() const { return m_counters.PeakPagefileUsage; }
ULONGLONG HxMemoryStatus::GetPagefileUsage() const { return m_counters.PagefileUsage; }
