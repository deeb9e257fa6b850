// Where the settings file and the daily log live when the library's own
// folder is not theirs: ZELSV_SETTINGS_DIR moves both, and a relative
// [SvApp] LogFile is taken from there.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/wintime.h"
#include "server/app.h"
#include "server/log.h"
#include "util/sys/profile.h"
#include "tests/support/filetime.h"
#include "tests/support/tempdir.h"
#include "tests/support/timezone.h"

using testsupport::LocalTimeToUtc;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

class SettingsDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(library_.ok() && settings_.ok());
        testsupport::SetTimeZone("JST-9");
        SetTestClock(LocalTimeToUtc(2024, 3, 5, 10, 20, 30));
    }
    void TearDown() override {
        theApp.ExitInstance();
        LogFolder.Empty();
        ClearTestClock();
        unsetenv("ZELSV_SETTINGS_DIR");
    }
    void Start() { theApp.LoadSettings(CString::FromUtf8(library_.path() + "/ZelSv2.so")); }

    testsupport::TimeZoneRestorer tz_;
    TempDir library_{"settingsdir-lib"};
    TempDir settings_{"settingsdir-set"};
};

TEST_F(SettingsDirTest, MovesTheSettingsFileAndTheLog) {
    struct Case {
        const char* dirSuffix;  // appended to the folder's path in the variable
        const char* logFile;    // [SvApp] LogFile, or null for none
        const char* logName;    // where the day's log is expected, below the settings folder
    } cases[] = {
        {"", nullptr, "ZelSv2-2024-03-05.log"},
        {"/", nullptr, "ZelSv2-2024-03-05.log"},
        {"", "logs/", "logs/ZelSv2-2024-03-05.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("suffix '") + c.dirSuffix + "' LogFile " + (c.logFile ? c.logFile : "(none)"));
        std::filesystem::remove_all(settings_.path());
        std::filesystem::create_directories(settings_.path() + "/logs");
        std::filesystem::remove_all(library_.path());
        std::filesystem::create_directories(library_.path());
        const std::string ini = settings_.path() + "/ZelSv2.ini";
        if (c.logFile) WriteAll(ini, std::string("[SvApp]\r\nLogFile=") + c.logFile + "\r\n");
        setenv("ZELSV_SETTINGS_DIR", (settings_.path() + c.dirSuffix).c_str(), 1);
        Start();
        theApp.ExitInstance();
        EXPECT_EQ(HxProfile::GetProfileInt(u"App", u"Count", -1, CString::FromUtf8(ini)), 1);
        EXPECT_NE(ReadAll(settings_.path() + "/" + c.logName).find("Plotwise SVX-QT2 Released"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(library_.path() + "/ZelSv2.ini"));
        EXPECT_FALSE(std::filesystem::exists(library_.path() + "/ZelSv2-2024-03-05.log"));
    }
}

}  // namespace
