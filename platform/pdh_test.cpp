/*
 * Checks processor counters, system times and process queries against known input. The first two
 * groups run on a stat file written by the fixture, so their expected figures can be worked out by
 * hand; the last one uses the running test process itself. Counter tests rewrite the file between
 * two collections to imitate time passing.
 */
#include "platform/pdh.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/handles.h"
#include "platform/sysinfo_win.h"
#include "platform/winerror.h"
#include "platform/winproc.h"
#include "tests/support/tempdir.h"

namespace {

// Processor times from a stat file of the test's own.
class ProcStatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        // Set before each test body, since the code under test opens whatever stat path is in
        // force when it reads.
        SetProcStatPathForTest(Path());
    }
    void TearDown() override { SetProcStatPathForTest(""); }
    std::string Path() const { return m_dir.path() + "/stat"; }
    // user nice system idle iowait irq softirq steal, for all and for cpu0/cpu1
    void Write(const std::string& all, const std::string& cpu0, const std::string& cpu1) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything reads it. The two zeros added to each line are the guest columns, which the
        // counters skip.
        std::ofstream(Path()) << "cpu  " << all << " 0 0\ncpu0 " << cpu0 << " 0 0\ncpu1 " << cpu1
                              << " 0 0\nintr 1 2 3\n";
    }
    testsupport::TempDir m_dir{"pdh"};
};

TEST_F(ProcStatTest, BusySharesBetweenTwoSamples) {
    Write("100 0 100 800 0 0 0 0", "50 0 50 400 0 0 0 0", "50 0 50 400 0 0 0 0");
    PDH_HQUERY q = nullptr;
    ASSERT_EQ(PdhOpenQueryW(nullptr, 0, &q), ERROR_SUCCESS);
    PDH_HCOUNTER total = nullptr, cpu1 = nullptr, bad = nullptr;
    ASSERT_EQ(PdhAddCounterW(q, u"\\Processor(_Total)\\% Processor Time", 0, &total), ERROR_SUCCESS);
    ASSERT_EQ(PdhAddCounterW(q, u"\\Processor(1)\\% Processor Time", 0, &cpu1), ERROR_SUCCESS);
    // The file has only cpu0 and cpu1, so processor 7 has no line to be found.
    EXPECT_EQ(PdhAddCounterW(q, u"\\Processor(7)\\% Processor Time", 0, &bad), PDH_CSTATUS_NO_INSTANCE);
    EXPECT_EQ(PdhAddCounterW(q, u"\\Memory\\Available Bytes", 0, &bad), PDH_CSTATUS_NO_OBJECT);
    EXPECT_EQ(PdhAddCounterW(q, u"\\Processor(0)\\% Idle Time", 0, &bad), PDH_CSTATUS_NO_COUNTER);

    ASSERT_EQ(PdhCollectQueryData(q), ERROR_SUCCESS);
    PDH_FMT_COUNTERVALUE v{};
    // One sample gives no difference yet.
    EXPECT_EQ(PdhGetFormattedCounterValue(total, PDH_FMT_LONG, nullptr, &v), PDH_INVALID_DATA);

    // cpu1 busy 30 of 40 ticks (iowait counts as idle); all: 45 of 100.
    Write("140 0 105 850 5 0 0 0", "50 0 50 450 0 0 0 0", "80 0 50 400 10 0 0 0");
    // For all processors the total goes from 1000 to 1100 and busy from 200 to 245; for cpu1 from
    // 500 to 540 and from 100 to 130.
    ASSERT_EQ(PdhCollectQueryData(q), ERROR_SUCCESS);
    ASSERT_EQ(PdhGetFormattedCounterValue(total, PDH_FMT_LONG, nullptr, &v), ERROR_SUCCESS);
    EXPECT_EQ(v.longValue, 45);
    ASSERT_EQ(PdhGetFormattedCounterValue(cpu1, PDH_FMT_DOUBLE, nullptr, &v), ERROR_SUCCESS);
    EXPECT_DOUBLE_EQ(v.doubleValue, 75.0);
    ASSERT_EQ(PdhGetFormattedCounterValue(cpu1, PDH_FMT_LONG, nullptr, &v), ERROR_SUCCESS);
    EXPECT_EQ(v.longValue, 75);

    // Counted after the three refused adds, which must not have left handles behind.
    std::size_t handles = HandleCount();
    EXPECT_EQ(PdhCloseQuery(q), ERROR_SUCCESS);
    EXPECT_EQ(HandleCount(), handles - 3);  // the query and its two counters
    EXPECT_EQ(PdhCollectQueryData(q), PDH_INVALID_HANDLE);
}

TEST_F(ProcStatTest, SystemTimesInHundredsOfNanoseconds) {
    Write("10 2 3 40 5 1 1 0", "0 0 0 0 0 0 0 0", "0 0 0 0 0 0 0 0");
    FILETIME idle{}, kernel{}, user{};
    ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
    // Units of 100 ns in one clock tick: 100000 at 100 ticks per second.
    const ULONGLONG tick = 10000000ull / static_cast<ULONGLONG>(sysconf(_SC_CLK_TCK));
    auto count = [](const FILETIME& f) { return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    EXPECT_EQ(count(idle), 45 * tick);
    // Kernel time includes the idle time: system 3, irq 1, softirq 1 and idle with iowait 45.
    EXPECT_EQ(count(kernel), (3 + 1 + 1 + 45) * tick);
    EXPECT_EQ(count(user), 12 * tick);
    // Without a "cpu" line the call must fail, whichever outputs were asked for.
    std::ofstream(Path()) << "garbage\n";
    EXPECT_FALSE(GetSystemTimes(&idle, nullptr, nullptr));
}

TEST(Processes, OpenListAndName) {
    HANDLE self = OpenProcess(0x0410, FALSE, static_cast<DWORD>(getpid()));
    ASSERT_NE(self, nullptr);
    WCHAR a[1024] = {}, b[1024] = {};
    DWORD n = K32GetModuleFileNameExW(self, nullptr, a, 1024);
    ASSERT_GT(n, 0u);
    // The opened handle and the current-process handle must lead to the same file name.
    ASSERT_EQ(K32GetModuleFileNameExW(GetCurrentProcess(), nullptr, b, 1024), n);
    EXPECT_EQ(std::u16string(a), std::u16string(b));
    // Room for four characters holds three and the terminator.
    EXPECT_EQ(K32GetModuleFileNameExW(self, nullptr, a, 4), 3u);  // cut to the room
    EXPECT_EQ(std::u16string(a).size(), 3u);
    CloseHandle(self);
    EXPECT_EQ(OpenProcess(0x0410, FALSE, 0x7FFFFFF0), nullptr);

    DWORD ids[4096], bytes = 0;
    ASSERT_TRUE(K32EnumProcesses(ids, sizeof(ids), &bytes));
    bool seen = false;
    // The call reports bytes, and each id takes four.
    for (DWORD i = 0; i < bytes / 4; ++i) seen = seen || ids[i] == static_cast<DWORD>(getpid());
    EXPECT_TRUE(seen);
    // Expects at least two processes to be running, so that the 8 bytes are filled.
    ASSERT_TRUE(K32EnumProcesses(ids, 8, &bytes));
    EXPECT_EQ(bytes, 8u);  // room for two
}

}  // namespace
