/*
 * Checks what a start leaves behind: the process-wide settings, the start count in the settings
 * file and the text of the log. The tests call LoadSettings on theApp directly, with a library
 * path in a temporary folder, so each can write its own settings file beside that path first.
 * Clock and time zone are fixed, which makes log names and timestamps predictable. Since theApp
 * and the settings are shared by all tests, each start is paired with ExitInstance, in the test or
 * in TearDown. The banner is tested separately through its static method.
 */
#include "server/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/wintime.h"
#include "server/log.h"
#include "util/file/pathparts.h"
#include "util/sys/profile.h"
#include "tests/support/filetime.h"
#include "tests/support/tempdir.h"
#include "tests/support/timezone.h"

using testsupport::LocalTimeToUtc;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

namespace {

class AppStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // The zone comes before the clock because LocalTimeToUtc converts by it. In POSIX notation
        // "JST-9" is nine hours ahead of UTC, so 10:20:30 local is 01:20:30 UTC.
        testsupport::SetTimeZone("JST-9");
        SetTestClock(LocalTimeToUtc(2024, 3, 5, 10, 20, 30));
    }
    // Runs while dir_ still exists, so the log is closed before its folder goes. LogFolder is
    // process-wide and would otherwise go on naming this test's folder. Tests that already ended
    // the application get a second ExitInstance here.
    void TearDown() override {
        theApp.ExitInstance();
        LogFolder.Empty();
        ClearTestClock();
    }
    // No test creates this file; only its path matters, for the folder and the title "ZelSv2".
    // That is why the banner stays empty in these tests.
    std::string Module() const { return dir_.path() + "/ZelSv2.so"; }
    std::string Ini() const { return dir_.path() + "/ZelSv2.ini"; }
    void Start() { theApp.LoadSettings(CString::FromUtf8(Module())); }
    // Names the file explicitly instead of relying on the profile set by LoadSettings. The default
    // of -1 tells a missing count from a stored one.
    int Count() const { return HxProfile::GetProfileInt(u"App", u"Count", -1, CString::FromUtf8(Ini())); }
    static std::string Line(const std::string& text) { return "2024/03/05 10:20:30  " + text + "\r\n"; }

    testsupport::TimeZoneRestorer tz_;
    TempDir dir_{"app"};
};

TEST_F(AppStartTest, DefaultsWithoutSettings) {
    Start();
    EXPECT_EQ(theApp.m_strModulePath, CString::FromUtf8(Module()));
    EXPECT_EQ(theApp.m_strModuleBase, CString::FromUtf8(dir_.path() + "/ZelSv2"));
    EXPECT_EQ(LogFolder, CString::FromUtf8(dir_.path() + "/"));
    EXPECT_EQ(DebugLevel.load(), 1);
    EXPECT_EQ(BufferKB, 1024);
    EXPECT_EQ(Buffer, 0);
    EXPECT_EQ(FileTxMode, 1);
    // The defaults are written out here rather than taken from the constants, so that a changed
    // constant fails the test.
    EXPECT_EQ(DownloadPassPhrase, "KtRivQuel19x73");
    EXPECT_EQ(UploadHeaderKey, "Dwoq8r1547");
    EXPECT_EQ(SessionKeySuffix, CString(u"812kqwe703!!~~]#=RbnxKtLoop7319,,,68!!~!~%%*[]Z"));
    EXPECT_EQ(theApp.m_strVersion, CString()) << "a file without a version resource has no banner";
    // Module-relative paths of the utility library are taken from here.
    EXPECT_EQ(GetModuleRelativePath(u"x", u".dat"), CString::FromUtf8(dir_.path() + "/x.dat"));

    // Ends the application before the log is read, so that the release line is in the file and the
    // whole content can be compared.
    theApp.ExitInstance();
    // The two spaces before "Start" are the place of the empty version string.
    EXPECT_EQ(ReadAll(dir_.path() + "/ZelSv2-2024-03-05.log"),
              Line(">>>>>>>>>>  Start <<<<<<<<<<<<<") +
                  Line(">>> DEBUGLEVEL:1 BufferKB:1024 BufferMode:0 FileTxMode:1 <<") +
                  Line(">>>>>>>>>> Plotwise SVX-QT2 Released <<<<<<<<<<<<<"));
    EXPECT_EQ(Count(), 1);
}

TEST_F(AppStartTest, LogFileSetting) {
    std::filesystem::create_directories(dir_.path() + "/logs");
    std::filesystem::create_directories(dir_.path() + "/abs");
    struct Case {
        std::string value;   // [SvApp] LogFile
        std::string folder;  // LogFolder expected
        std::string file;    // where the day's log lands
    };
    // In order: a relative folder with a backslash, which still reaches the folder on disk; an
    // absolute value without a closing slash, whose last part becomes the start of the file name;
    // a path with a drive letter, kept in LogFolder as written; and an empty value, which means
    // the library's folder.
    const Case cases[] = {
        {"logs\\", dir_.path() + "/logs\\", dir_.path() + "/logs/ZelSv2-2024-03-05.log"},
        {dir_.path() + "/abs/base", dir_.path() + "/abs/base", dir_.path() + "/abs/baseZelSv2-2024-03-05.log"},
        {"Z:" + dir_.path() + "/abs/", "Z:" + dir_.path() + "/abs/", dir_.path() + "/abs/ZelSv2-2024-03-05.log"},
        {"", dir_.path() + "/", dir_.path() + "/ZelSv2-2024-03-05.log"},
    };
    for (const Case& c : cases) {
        WriteAll(Ini(), "[SvApp]\r\nLogFile=" + c.value + "\r\n");
        Start();
        EXPECT_EQ(LogFolder, CString::FromUtf8(c.folder)) << c.value;
        theApp.ExitInstance();
        // Looks for the settings line, which LoadSettings writes, so the release line alone would
        // not satisfy the check.
        EXPECT_NE(ReadAll(c.file).find("FileTxMode:1 <<"), std::string::npos) << c.value;
        std::filesystem::remove(c.file);
    }
}

TEST_F(AppStartTest, ValuesAndKeysAreReadButKeysNeverLogged) {
    // One file mixes accepted and rejected values: the empty UploadHeaderKey and the ScrambleKey1
    // of 70000, above the WORD limit of 65535, must fall back alone, without disturbing their
    // neighbours.
    WriteAll(Ini(),
             "[App]\r\nCount=41\r\n"
             "[SvApp]\r\nDebugLevel=3\r\nBufferKB=70000\r\nBuffer=1\r\nFileTxMode=0\r\n"
             "DownloadPassPhrase=PhraseXY\r\nUploadHeaderKey=\r\nSessionKeySuffix=SuffixQ\r\n"
             "ScrambleKey0=12\r\nScrambleKey1=70000\r\nScrambleKey2=9\r\n");
    Start();
    EXPECT_EQ(DebugLevel.load(), 3);
    EXPECT_EQ(BufferKB, 70000);
    EXPECT_EQ(Buffer, 1);
    EXPECT_EQ(FileTxMode, 0);
    EXPECT_EQ(DownloadPassPhrase, "PhraseXY");
    EXPECT_EQ(UploadHeaderKey, "Dwoq8r1547") << "an empty key keeps the default";
    EXPECT_EQ(SessionKeySuffix, CString(u"SuffixQ"));
    EXPECT_EQ(ScrambleKey.k0, 12);
    EXPECT_EQ(ScrambleKey.k1, kDefaultScrambleKey.k1) << "out of range keeps the default";
    EXPECT_EQ(ScrambleKey.k2, 9);
    EXPECT_EQ(Count(), 42);

    theApp.ExitInstance();
    const std::string log = ReadAll(dir_.path() + "/ZelSv2-2024-03-05.log");
    EXPECT_NE(log.find(">>> DEBUGLEVEL:3 BufferKB:70000 BufferMode:1 FileTxMode:0 <<"), std::string::npos);
    // Default keys are searched for as well as configured ones, because UploadHeaderKey runs on
    // its default here and must stay out of the log just the same.
    for (const char* secret : {"PhraseXY", "SuffixQ", "Dwoq8r1547", "KtRivQuel19x73"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(AppStartTest, EmptyValuesGiveTheirDefaults) {
    // Here the names are present with nothing after the sign, unlike the first test, where there
    // is no file at all. ScrambleKey1 is -1 to cover the lower end of the range, and the empty
    // Count is taken as 0, so the start stores 1.
    WriteAll(Ini(),
             "[App]\r\nCount=\r\n"
             "[SvApp]\r\nLogFile=\r\nDebugLevel=\r\nBufferKB=\r\nBuffer=\r\nFileTxMode=\r\n"
             "DownloadPassPhrase=\r\nSessionKeySuffix=\r\nScrambleKey0=\r\nScrambleKey1=-1\r\nScrambleKey2=\r\n");
    Start();
    EXPECT_EQ(LogFolder, CString::FromUtf8(dir_.path() + "/"));
    EXPECT_EQ(DebugLevel.load(), 1);
    EXPECT_EQ(BufferKB, 1024);
    EXPECT_EQ(Buffer, 0);
    EXPECT_EQ(FileTxMode, 1);
    EXPECT_EQ(DownloadPassPhrase, "KtRivQuel19x73");
    EXPECT_EQ(SessionKeySuffix, CString(kDefaultSessionKeySuffix));
    EXPECT_EQ(ScrambleKey.k0, kDefaultScrambleKey.k0);
    EXPECT_EQ(ScrambleKey.k1, kDefaultScrambleKey.k1);
    EXPECT_EQ(ScrambleKey.k2, kDefaultScrambleKey.k2);
    EXPECT_EQ(Count(), 1);
    theApp.ExitInstance();
    EXPECT_NE(ReadAll(dir_.path() + "/ZelSv2-2024-03-05.log").find(">>> DEBUGLEVEL:1 BufferKB:1024 BufferMode:0 FileTxMode:1 <<"),
              std::string::npos);
}

TEST_F(AppStartTest, EveryStartCountsAndReadsTheFileAgain) {
    // Each start adds one to the number the previous one wrote, so the file holds 1, 2 and 3 in
    // turn.
    for (int i = 1; i <= 3; ++i) {
        Start();
        theApp.ExitInstance();
        EXPECT_EQ(Count(), i);
    }
    // A change of the file shows at the next start only.
    Start();
    EXPECT_EQ(DebugLevel.load(), 1);
    // Written straight to the file while the application is running; the value in memory changes
    // only when LoadSettings reads it again.
    HxProfile::WriteProfileInt(u"SvApp", u"DebugLevel", 4, CString::FromUtf8(Ini()));
    EXPECT_EQ(DebugLevel.load(), 1);
    theApp.ExitInstance();
    Start();
    EXPECT_EQ(DebugLevel.load(), 4);
}

TEST(VersionBannerTest, FileVersionAndQuarterHoursSince2004) {
    testsupport::TimeZoneRestorer tz;
    // Must precede the table below, whose times are converted from local time while it is being
    // built.
    testsupport::SetTimeZone("JST-9");
    struct Case {
        WORD version[4];
        FILETIME written;
        const char16_t* banner;
    };
    // The first time is 30 hours after the base, or 120 quarters. The second is one second short
    // of a full quarter and rounds down to 0. The third is 7369 days and 12 hours after it: 7369 *
    // 96 + 48 = 707472. Its version part of 10 shows that parts are printed whole, not cut to one
    // digit.
    const Case cases[] = {
        {{8, 0, 0, 2}, LocalTimeToUtc(2004, 1, 2, 6, 0, 0), u"Plotwise SVX-QT2 Version 8.002 (Build 120)"},
        {{7, 1, 2, 3}, LocalTimeToUtc(2004, 1, 1, 0, 14, 59), u"Plotwise SVX-QT2 Version 7.123 (Build 0)"},
        {{1, 10, 0, 0}, LocalTimeToUtc(2024, 3, 5, 12, 0, 0), u"Plotwise SVX-QT2 Version 1.1000 (Build 707472)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CZelSv2App::FormatVersionBanner(c.version, c.written), CString(c.banner));
}

}  // namespace
