/*
 * Checks the error texts, the start-up record, the registry readers, the Windows names and the
 * memory snapshot against known input. The SystemInfoTest fixture gives its tests a registry file
 * in a temporary folder and lets them report a Windows version of their choice. Its tests first
 * write values and a version with SetText, SetNumber and Report, then call the code and look at
 * HxSystemInfo or at the returned text. Because that record is global, it is reset around each
 * fixture test, and within a test wherever earlier results could hide a wrong one. The remaining
 * tests need no such set-up and ask the running system itself.
 */
#include "util/sys/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/sysinfo_win.h"
#include "platform/utf16.h"
#include "platform/versionres.h"
#include "platform/winerror.h"
#include "tests/support/tempdir.h"

// Gives the test program a version resource of its own, which FixedVersionOfAModule reads back.
ZELSV_VERSION_RESOURCE({.fileVersion = {7, 0, 12, 345}, .fileType = VFT_APP})

namespace {

// Turns the text into UTF-8 so that it can be compared with plain string literals.
std::string U8(const CString& s) { return s.ToUtf8(); }

TEST(SystemErrorText, TextsOfCodesAndOfTheLastError) {
    EXPECT_EQ(U8(GetSystemErrorText(2)), "The system cannot find the file specified.\r\n");
    // No system text belongs to this code, so the result has to be empty rather than some
    // substitute wording.
    EXPECT_EQ(U8(GetSystemErrorText(0x1234567)), "");

    // Code 0: the error of the call just made.
    HANDLE h = CreateFileW(u"/nonexistent-zelsv-folder/x", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_EQ(h, INVALID_HANDLE_VALUE);
    // Reading the last error does not change it, so the same code is still there for the call with
    // 0 below.
    ASSERT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(U8(GetSystemErrorText(0)), "The system cannot find the path specified.\r\n");
    // A second, different error shows that code 0 follows the current value and not an earlier
    // one.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(U8(GetSystemErrorText(0)), "Access is denied.\r\n");
}

// A registry of the test's own, and the record and reported version back to
// their start values afterwards.
class SystemInfoTest : public ::testing::Test {
protected:
    // The folder is checked first, since the registry file is to lie inside it. The record is
    // cleared as well, because a test outside this fixture may have left values in it.
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        RegistrySetFile(m_dir.path() + "/registry");
        HxSystemInfo = HxSystemInfoRecord{};
    }
    void TearDown() override {
        SetReportedVersionForTest(nullptr);
        RegistrySetFile("");
        HxSystemInfo = HxSystemInfoRecord{};
    }

    // Creates the key when needed, so a test can add several values one by one. An ASSERT in here
    // leaves only this helper, not the calling test, though the failure is still recorded.
    static void SetText(const char16_t* key, const char16_t* name, const std::u16string& value) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                  nullptr),
                  ERROR_SUCCESS);
        // The byte count covers the terminator at two bytes a character: "9.11.1" is stored as (6
        // + 1) * 2 = 14 bytes.
        RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2));
        RegCloseKey(h);
    }
    static void SetNumber(const char16_t* key, const char16_t* name, DWORD value) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                  nullptr),
                  ERROR_SUCCESS);
        // A REG_DWORD of exactly four bytes, the one size that MachineKey::Number accepts.
        RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(h);
    }
    // Makes the given version the one that the version tests see, until the next Report or
    // TearDown.
    static void Report(DWORD major, DWORD minor, WORD sp, BYTE type, DWORD build) {
        OSVERSIONINFOEXW v{};
        v.dwOSVersionInfoSize = sizeof v;
        v.dwMajorVersion = major;
        v.dwMinorVersion = minor;
        v.wServicePackMajor = sp;
        v.wProductType = type;
        v.dwBuildNumber = build;
        v.dwPlatformId = VER_PLATFORM_WIN32_NT;
        SetReportedVersionForTest(&v);
    }

    testsupport::TempDir m_dir{"sysinfo"};
};

// These paths must match the ones the readers open. kNdp ends in a backslash because the tests
// append a subkey such as "v3.5" to it.
constexpr const char16_t* kIE = u"SOFTWARE\\Microsoft\\Internet Explorer";
constexpr const char16_t* kCpu = u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const char16_t* kBios = u"HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr const char16_t* kNdp = u"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\";

TEST_F(SystemInfoTest, StartUpCollectsVersionTestsAndRegistryFacts) {
    // 22000 is the lowest build that counts as Windows 11 under major version 10.
    Report(10, 0, 0, VER_NT_WORKSTATION, 22000);
    SetText(kCpu, u"Identifier", u"Intel64 Family 6 Model 85 Stepping 7");
    SetText(kCpu, u"VendorIdentifier", u"GenuineIntel");
    SetNumber(kCpu, u"~MHz", 2394);
    // Only the maker is written, so the BIOS key exists while the product name is missing.
    SetText(kBios, u"SystemManufacturer", u"Plotwise");
    SetText(kIE, u"Version", u"9.11.19041.0");
    // Both Internet Explorer values are present, so the expected text below also shows which one
    // wins.
    SetText(kIE, u"svcVersion", u"11.789.19041.0");
    SetNumber((std::u16string(kNdp) + u"v3.5").c_str(), u"Install", 1);
    SetNumber((std::u16string(kNdp) + u"v3.5").c_str(), u"SP", 1);

    InitSystemInfo();
    const HxSystemInfoRecord& i = HxSystemInfo;
    EXPECT_TRUE(i.isVistaOrLater && i.is7OrLater && i.is8OrLater && i.is81OrLater && i.is10OrLater);
    EXPECT_FALSE(i.isServer);
    EXPECT_TRUE(i.isWindows11);
    // On this platform, elevated means running with effective user id 0.
    EXPECT_EQ(i.isElevated, geteuid() == 0 ? TRUE : FALSE);
    EXPECT_EQ(i.processorCount, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(U8(i.cpuIdentifier), "Intel64 Family 6 Model 85 Stepping 7");
    EXPECT_EQ(U8(i.cpuVendor), "GenuineIntel");
    EXPECT_EQ(U8(i.cpuName), "");  // value missing: stays empty
    EXPECT_EQ(i.cpuMhz, 2394u);
    EXPECT_EQ(U8(i.biosMaker), "Plotwise");
    EXPECT_EQ(U8(i.biosProduct), "");
    EXPECT_EQ(U8(i.ieVersion), "11.789.19041.0");
    EXPECT_EQ(i.dotNet[DOTNET_35].install, 1u);
    EXPECT_EQ(i.dotNet[DOTNET_35].servicePack, 1u);
    // No key was written for 2.0, so its row shows the 0 that ReadDotNetSetup stores before it
    // tries to open the key.
    EXPECT_EQ(i.dotNet[DOTNET_20].install, 0u);
    // No "Shell32.dll" on this system: its version stays zero.
    EXPECT_EQ(i.shell32Version[0] + i.shell32Version[1] + i.shell32Version[2] + i.shell32Version[3], 0u);
}

// Runs the whole start-up pass for each case. The pair 21999 and 22000 brackets the build limit,
// and 11.0.100 passes through its major version alone despite the low build.
TEST_F(SystemInfoTest, Windows11FromBuild22000) {
    const struct {
        DWORD major, minor, build;
        bool eleven;
    } cases[] = {
        {10, 0, 19045, false},
        {10, 0, 21999, false},
        {10, 0, 22000, true},
        {11, 0, 100, true},
        {6, 3, 99999, false},  // older than 10: the build is not looked at
    };
    for (const auto& c : cases) {
        // InitSystemInfo assigns isWindows11 only from version 10 on. Without this reset the 6.3
        // case would still show the true left by the 11.0 case before it.
        HxSystemInfo = HxSystemInfoRecord{};
        Report(c.major, c.minor, 0, VER_NT_WORKSTATION, c.build);
        InitSystemInfo();
        EXPECT_EQ(HxSystemInfo.isWindows11, c.eleven) << c.major << "." << c.minor << "." << c.build;
    }
}

TEST_F(SystemInfoTest, RegistryReadersKeepOutputsWhenTheKeyIsMissing) {
    // Distinct start values make an output that was wrongly cleared or swapped show up in the
    // joined texts below.
    CString ie(u"before"), product(u"p"), maker(u"m"), id(u"i"), vendor(u"v"), name(u"n");
    DWORD mhz = 7;
    ReadIEVersion(ie);
    ReadBiosNames(product, maker);
    ReadProcessorInfo(id, vendor, name, mhz);
    EXPECT_EQ(U8(ie), "before");
    EXPECT_EQ(U8(product) + U8(maker), "pm");
    EXPECT_EQ(U8(id) + U8(vendor) + U8(name), "ivn");
    EXPECT_EQ(mhz, 7u);
    // The .NET reader differs from the others: it zeroes its outputs even when the key is missing,
    // so the two fives must be gone afterwards.
    DWORD install = 5, sp = 5;
    EXPECT_FALSE(ReadDotNetSetup(u"v9", &install, &sp));
    EXPECT_EQ(install + sp, 0u);

    // With the key present but empty, the BIOS names are set (to empty) and
    // the version stays.
    SetText(kBios, u"Other", u"x");
    // A value under an unrelated name is enough to create the key while the values that are asked
    // for stay missing.
    SetText(kIE, u"Other", u"x");
    ReadBiosNames(product, maker);
    ReadIEVersion(ie);
    EXPECT_EQ(U8(product) + U8(maker), "");
    EXPECT_EQ(U8(ie), "before");
}

TEST_F(SystemInfoTest, InternetExplorerVersionPrefersTheServiceVersion) {
    const struct {
        const char16_t* version;
        const char16_t* service;
        const char* expected;
    } cases[] = {
        {u"9.11.1", u"11.0.2", "11.0.2"},
        {u"9.11.1", nullptr, "9.11.1"},
        {nullptr, u"11.0.2", "11.0.2"},
        // A service version too long for its buffer counts as missing.
        {u"9.11.1", u"11.0.2.333333333333333333333333333333333333333333333333333333", "9.11.1"},
    };
    for (const auto& c : cases) {
        // Removes the values of the case before, so that a null entry in the table really means a
        // missing value. In the first round there is nothing to delete, and the result is not
        // looked at.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kIE);
        if (c.version) SetText(kIE, u"Version", c.version);
        if (c.service) SetText(kIE, u"svcVersion", c.service);
        CString ie;
        ReadIEVersion(ie);
        EXPECT_EQ(U8(ie), c.expected);
    }
}

// First only the client key exists, then the full key joins it and has to take over completely,
// without mixing in the client's service pack 2.
TEST_F(SystemInfoTest, DotNetFourFallsBackToTheClientProfile) {
    const std::u16string client = std::u16string(kNdp) + u"v4\\client";
    const std::u16string full = std::u16string(kNdp) + u"v4\\Full";
    SetNumber(client.c_str(), u"Install", 1);
    SetNumber(client.c_str(), u"SP", 2);
    SetText(client.c_str(), u"Version", u"4.0.30319");
    ReadDotNetVersions();
    EXPECT_EQ(HxSystemInfo.dotNet[DOTNET_4].install, 1u);
    EXPECT_EQ(HxSystemInfo.dotNet[DOTNET_4].servicePack, 2u);
    // The client key does hold a version text, but the fallback call passes no buffer for it, so
    // the record's text stays empty.
    EXPECT_EQ(std::u16string(HxSystemInfo.dotNet4Version), u"");

    SetNumber(full.c_str(), u"Install", 1);
    SetText(full.c_str(), u"Version", u"4.8.09037");
    // Clears the first round's results, so that the install flag of 1 expected below can only come
    // from the second read.
    HxSystemInfo = HxSystemInfoRecord{};
    ReadDotNetVersions();
    EXPECT_EQ(HxSystemInfo.dotNet[DOTNET_4].install, 1u);
    EXPECT_EQ(HxSystemInfo.dotNet[DOTNET_4].servicePack, 0u);  // "SP" only under client
    EXPECT_EQ(std::u16string(HxSystemInfo.dotNet4Version), u"4.8.09037");
}

// Covers each branch of the name list for workstations and, where the names differ, for servers.
// Version 6.0 has one name for both, and 5.1 lies below the lowest test.
TEST_F(SystemInfoTest, WindowsNames) {
    const struct {
        DWORD major, minor;
        WORD sp;
        BYTE type;
        bool eleven;
        const char* name;
    } cases[] = {
        {10, 0, 0, VER_NT_WORKSTATION, false, "Windows10"},
        {10, 0, 0, VER_NT_WORKSTATION, true, "Windows11"},
        {10, 0, 0, VER_NT_SERVER, false, "WinServer2013R2 Or Greater"},
        {6, 3, 0, VER_NT_WORKSTATION, false, "Windows8.1"},
        {6, 3, 0, VER_NT_DOMAIN_CONTROLLER, false, "WinServer2012R2"},
        {6, 2, 0, VER_NT_WORKSTATION, false, "Windows8"},
        {6, 2, 0, VER_NT_SERVER, false, "WinServer2012"},
        {6, 1, 1, VER_NT_WORKSTATION, false, "Windows7 SP1"},
        {6, 1, 0, VER_NT_WORKSTATION, false, "Windows7"},
        {6, 1, 1, VER_NT_SERVER, false, "WinServer2008R2"},
        {6, 1, 0, VER_NT_SERVER, false, "WinServer2008R2"},
        {6, 0, 2, VER_NT_SERVER, false, "Windows Vista"},
        {5, 1, 3, VER_NT_WORKSTATION, false, "unknown"},
    };
    // A 64-bit build expects " x64" throughout; a 32-bit one depends on the WOW64 flag, which is
    // false here because SetUp cleared the record.
    const std::string width = sizeof(void*) == 8 ? " x64" : (HxSystemInfo.isWow64 ? " x64" : " x86");
    for (const auto& c : cases) {
        // The build number has no influence on the name, so one fixed figure serves all cases.
        Report(c.major, c.minor, c.sp, c.type, 9999);
        // Set by hand, because GetWindowsName reads this flag from the record and InitSystemInfo
        // does not run in this test.
        HxSystemInfo.isWindows11 = c.eleven;
        EXPECT_EQ(U8(GetWindowsName()), c.name + width);
    }
}

TEST(SystemInfo, ElevationFollowsTheEffectiveUser) {
    EXPECT_EQ(IsProcessElevated(), geteuid() == 0 ? TRUE : FALSE);
}

TEST(SystemInfo, FixedVersionOfAModule) {
    char16_t self[1024];
    // A null module means the running program, so the path leads to the file that carries the
    // version resource declared above.
    ASSERT_GT(GetModuleFileNameW(nullptr, self, 1024), 0u);
    VS_FIXEDFILEINFO fixed{};
    ASSERT_TRUE(ReadFileFixedVersion(self, &fixed));
    EXPECT_EQ(fixed.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00070000u);
    EXPECT_EQ(fixed.dwFileVersionLS, 0x000C0159u);
    EXPECT_EQ(fixed.dwFileType, VFT_APP);

    fixed = VS_FIXEDFILEINFO{};
    // An arbitrary mark that must survive the failed call, showing that the output is written only
    // on success.
    fixed.dwSignature = 42;
    EXPECT_FALSE(ReadFileFixedVersion(u"/nonexistent-zelsv/x.so", &fixed));
    EXPECT_EQ(fixed.dwSignature, 42u);
}

TEST(MemoryStatus, SnapshotHoldsTheSystemAndProcessFigures) {
    HxMemoryStatus status;
    // The constructor has already taken a snapshot but does not report whether it worked, so a
    // second one is taken for its result.
    EXPECT_TRUE(status.Refresh());
    EXPECT_GT(status.GetTotalPhys(), 0u);
    EXPECT_LE(status.GetAvailPhys(), status.GetTotalPhys());
    // The page file total counts physical memory together with the paging space, so it cannot be
    // the smaller one.
    EXPECT_GE(status.GetTotalPageFile(), status.GetTotalPhys());
    EXPECT_LE(status.GetAvailPageFile(), status.GetTotalPageFile());
    EXPECT_LE(status.GetAvailVirtual(), status.GetTotalVirtual());
    EXPECT_LE(status.GetMemoryLoad(), 100u);
    EXPECT_GT(status.GetWorkingSet(), 0u);
    // Both counters come from the same snapshot; read at different moments, the current figure
    // could have outgrown the peak.
    EXPECT_GE(status.GetPeakWorkingSet(), status.GetWorkingSet());
    EXPECT_GE(status.GetPeakPagefileUsage(), status.GetPagefileUsage());
}

}  // namespace
