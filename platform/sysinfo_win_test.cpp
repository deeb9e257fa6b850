/*
 * Checks the version, token, processor and memory calls against known inputs and against figures
 * read directly from the system. The version tests install a record through
 * SetReportedVersionForTest, query it, and rely on the ReportedVersion fixture to restore the
 * built-in one, since that setting outlives a single call. Where an error code is checked, the
 * last error is first set to 0, so that a code left by an earlier call cannot satisfy the check.
 * The memory tests compare figures with one another, because absolute values differ between
 * machines.
 */
#include "platform/sysinfo_win.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// Serves both as the system to report and as the version to ask for. Fields without a parameter,
// such as the minor service pack, stay 0 from the value initialisation.
OSVERSIONINFOEXW Version(DWORD major, DWORD minor, WORD sp, BYTE productType, DWORD build = 7601) {
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof v;
    v.dwMajorVersion = major;
    v.dwMinorVersion = minor;
    v.dwBuildNumber = build;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    v.wServicePackMajor = sp;
    v.wProductType = productType;
    return v;
}

// "Is the system at least major.minor with service pack sp?"
BOOL AtLeast(DWORD major, DWORD minor, WORD sp) {
    // Product type 0 and the default build 7601 have no influence here: neither field is in the
    // type mask passed below.
    OSVERSIONINFOEXW want = Version(major, minor, sp, 0);
    ULONGLONG mask = 0;
    // Each call adds to the mask returned by the previous one, so the result has to be passed on;
    // starting again from 0 would lose the earlier conditions.
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
}

class ReportedVersion : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so a reported version cannot leak into the test that expects
    // build 19045.
    void TearDown() override { SetReportedVersionForTest(nullptr); }
};

TEST_F(ReportedVersion, VersionTestsCompareTheWholeVersionNumber) {
    // In the first case 10 against 6 settles the answer. Testing the fields one by one would fail
    // it, as minor 0 is below 1 and service pack 0 is below 1.
    struct Case {
        OSVERSIONINFOEXW system;
        DWORD major, minor;
        WORD sp;
        bool expected;
    } cases[] = {
        {Version(10, 0, 0, 1), 6, 1, 1, true},   // a higher major wins over a lower minor
        {Version(10, 0, 0, 1), 10, 0, 0, true},
        {Version(10, 0, 0, 1), 10, 1, 0, false},
        {Version(6, 1, 0, 3), 6, 1, 1, false},   // 6.1 without service pack 1
        {Version(6, 1, 1, 3), 6, 1, 1, true},
        {Version(6, 1, 1, 3), 6, 2, 0, false},
        {Version(6, 3, 0, 1), 6, 2, 0, true},
    };
    for (const Case& c : cases) {
        SetReportedVersionForTest(&c.system);
        SetLastError(0);
        EXPECT_EQ(AtLeast(c.major, c.minor, c.sp), c.expected ? TRUE : FALSE)
            << c.system.dwMajorVersion << "." << c.system.dwMinorVersion << " sp"
            << c.system.wServicePackMajor << " vs " << c.major << "." << c.minor << " sp" << c.sp;
        if (!c.expected) {
            EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
        }
    }
}

TEST_F(ReportedVersion, ProductTypeAndBadArguments) {
    const OSVERSIONINFOEXW server = Version(6, 1, 0, VER_NT_SERVER);
    SetReportedVersionForTest(&server);
    // The zero version numbers are not compared, since only VER_PRODUCT_TYPE is in the mask:
    // workstation (1) differs from server (3), then the changed record matches.
    OSVERSIONINFOEXW want = Version(0, 0, 0, VER_NT_WORKSTATION);
    const ULONGLONG equal = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_PRODUCT_TYPE, equal));
    want.wProductType = VER_NT_SERVER;
    EXPECT_TRUE(VerifyVersionInfoW(&want, VER_PRODUCT_TYPE, equal));

    SetLastError(0);
    // The type mask is empty although the condition mask does hold a condition; the former
    // decides.
    EXPECT_FALSE(VerifyVersionInfoW(&want, 0, equal));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_MAJORVERSION, equal));  // no condition for it
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ReportedVersion, GetVersionExFillsTheRecordItsSizeNames) {
    // No version is installed yet, so this reads the built-in one.
    OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_TRUE(GetVersionExW(&ex));
    EXPECT_EQ(ex.dwMajorVersion, 10u);
    EXPECT_EQ(ex.dwBuildNumber, 19045u);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);

    // A build other than 19045 shows that the installed record is also what the shorter, 276-byte
    // form reports.
    const OSVERSIONINFOEXW eleven = Version(10, 0, 0, 1, 22000);
    SetReportedVersionForTest(&eleven);
    OSVERSIONINFOW plain{};
    plain.dwOSVersionInfoSize = sizeof plain;
    ASSERT_TRUE(GetVersionExW(&plain));
    EXPECT_EQ(plain.dwBuildNumber, 22000u);
    EXPECT_EQ(plain.dwOSVersionInfoSize, sizeof plain);

    OSVERSIONINFOEXW bad{};
    // 100 is neither 276 nor 284, the two accepted sizes.
    bad.dwOSVersionInfoSize = 100;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExW(&bad));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(ProcessToken, ElevationFollowsTheEffectiveUser) {
    // Baseline for the check after CloseHandle that the token leaves no handle open.
    const std::size_t before = HandleCount();
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // 77 is neither 0 nor 1, so a call that succeeds without writing the field is caught.
    TOKEN_ELEVATION e{77};
    DWORD got = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &e, sizeof e, &got));
    EXPECT_EQ(got, sizeof e);
    EXPECT_EQ(e.TokenIsElevated, geteuid() == 0 ? 1u : 0u);

    // Two bytes cannot hold the 4-byte TOKEN_ELEVATION.
    BYTE small[2];
    SetLastError(0);
    EXPECT_FALSE(GetTokenInformation(token, TokenElevation, small, sizeof small, &got));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(GetTokenInformation(token, 1, &e, sizeof e, &got));
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_EQ(HandleCount(), before);

    // 0x1234 is not the pseudo-handle of the current process, the one process that has a token.
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &token));
    EXPECT_FALSE(GetTokenInformation(token, TokenElevation, &e, sizeof e, &got));
}

TEST(SystemFacts, ProcessorsAndWidth) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
#if defined(__x86_64__)
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
#endif
    // 5 is neither TRUE nor FALSE, so the check below fails if the result is never written.
    BOOL wow64 = 5;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    if (sizeof(void*) == 8) {
        EXPECT_EQ(wow64, FALSE);  // a 64-bit process is never WOW64
    }
    EXPECT_FALSE(IsWow64Process(reinterpret_cast<HANDLE>(0x1234), &wow64));
}

TEST(SystemFacts, MemoryFiguresAreConsistent) {
    MEMORYSTATUSEX ex{};
    SetLastError(0);
    EXPECT_FALSE(GlobalMemoryStatusEx(&ex));  // length not set
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ex.dwLength = sizeof ex;
    ASSERT_TRUE(GlobalMemoryStatusEx(&ex));
    EXPECT_GT(ex.ullTotalPhys, 0u);
    EXPECT_LE(ex.ullAvailPhys, ex.ullTotalPhys);
    // Equality is allowed because the page file counts physical memory plus swap, and a machine
    // may have no swap.
    EXPECT_GE(ex.ullTotalPageFile, ex.ullTotalPhys);
    EXPECT_LE(ex.dwMemoryLoad, 100u);
    // Strictly less, as the running process itself occupies part of its address space.
    EXPECT_LT(ex.ullAvailVirtual, ex.ullTotalVirtual);

    MEMORYSTATUS old{};
    GlobalMemoryStatus(&old);
    EXPECT_EQ(old.dwLength, sizeof old);
    // Only the totals are compared between the two calls; available memory may change from one to
    // the other.
    EXPECT_EQ(old.dwTotalPhys, ex.ullTotalPhys);
}

TEST(SystemFacts, WorkingSetGrowsWithTouchedMemory) {
    PROCESS_MEMORY_COUNTERS before{};
    ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before));
    EXPECT_EQ(before.cb, sizeof before);

    // 64 MiB, large enough to stand out from the other memory use of the process.
    const std::size_t size = 64u << 20;
    std::vector<unsigned char> block(size);
    // One write in every 4096 bytes makes the pages resident; reserved but untouched memory would
    // not count in the working set.
    for (std::size_t i = 0; i < size; i += 4096) block[i] = static_cast<unsigned char>(i);

    PROCESS_MEMORY_COUNTERS after{};
    ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after));
    // Allows 4 MiB of slack for pages released or reclaimed between the readings, so growth of at
    // least 60 MiB is required.
    EXPECT_GE(after.WorkingSetSize, before.WorkingSetSize + size - (4u << 20));
    EXPECT_GE(after.PeakWorkingSetSize, after.WorkingSetSize);
    EXPECT_GE(after.PagefileUsage, before.PagefileUsage + size - (4u << 20));
    EXPECT_GE(after.PeakPagefileUsage, after.PagefileUsage);
    EXPECT_EQ(block[4096], static_cast<unsigned char>(4096));

    SetLastError(0);
    // 40 bytes is less than the record, which takes 72 in a 64-bit build (two DWORDs and eight
    // 8-byte sizes).
    EXPECT_FALSE(K32GetProcessMemoryInfo(GetCurrentProcess(), &after, 40));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
