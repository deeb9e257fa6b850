// For the service's tests: where the built library and programs are, the
// daily logs the service writes into a folder, and a fixture whose log goes
// into a folder of the test's own at a stopped clock.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/cstring.h"
#include "platform/wintime.h"
#include "server/app.h"
#include "server/log.h"
#include "tests/support/filetime.h"
#include "tests/support/helperprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/timezone.h"

namespace servicetest {

// Saves and puts back the bounds on held files.
class SavedLockLimits {
public:
    SavedLockLimits() : perObject_(LockLimit), total_(LockLimitTotal) {}
    ~SavedLockLimits() {
        LockLimit = perObject_;
        LockLimitTotal = total_;
    }
    SavedLockLimits(const SavedLockLimits&) = delete;
    SavedLockLimits& operator=(const SavedLockLimits&) = delete;

private:
    LONG perObject_, total_;
};

// The build's folder of the library and programs: bin/ beside the tests'
// folder.
inline std::string BuiltBinDir() {
    const std::filesystem::path tests = std::filesystem::path(testsupport::TestHelperPath("zelsv")).parent_path();
    return (tests.parent_path() / "bin").string();
}

// Every day's log ("ZelSv2-<date>.log") in the folder, one after another in
// the folder's order (a test's folder holds the days it wrote, usually one).
inline std::string DailyLogs(const std::string& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("ZelSv2-") && name.ends_with(".log")) all += testsupport::ReadAll(e.path().string());
    }
    return all;
}

// The texts of a log's lines without their time stamps
// ("2024/03/05 10:20:30  " is 21 characters).
inline std::vector<std::string> LogTexts(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find("\r\n", at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        lines.push_back(line.size() >= 21 ? line.substr(21) : line);
        at = end + 2;
    }
    return lines;
}

// The service's log goes into a folder of the test's own ("/" ended), the
// clock stands at 2024/03/05 10:20:30 UTC (TZ "UTC0") and DebugLevel is 1
// (lines are not flushed one by one). Afterwards the day's file is closed,
// the log folder forgotten, the clock runs again and DebugLevel is 10.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        testsupport::SetTimeZone("UTC0");
        SetTestClock(testsupport::UtcFileTime(2024, 3, 5, 10, 20, 30));
        DebugLevel = 1;
        LogFolder = CString::FromUtf8(dir_.path() + "/");
    }
    void TearDown() override {
        CloseLogFile();
        LogFolder.Empty();
        ClearTestClock();
        DebugLevel = 10;
    }

    testsupport::TimeZoneRestorer tz_;
    testsupport::TempDir dir_{"log"};
};

}  // namespace servicetest
