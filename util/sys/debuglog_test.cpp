/*
 * Checks the debug log, the daily AppLog files and the in-memory HxLogHelper by comparing whole
 * files and texts byte for byte. That works because the shared fixture freezes the clock and the
 * time zone and gives each test a temporary folder, leaving the process id as the varying part of
 * a line head. The debug log's path, level and flags are process-wide, so the fixture resets them
 * before and after each test. HxLogHelper can feed both other logs, and its tests therefore read
 * their files as well.
 */
#include "util/sys/debuglog.h"
#include "util/sys/loghelper.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pathmap.h"
#include "platform/procid.h"
#include "platform/utf16.h"
#include "platform/wintime.h"
#include "tests/support/tempdir.h"
#include "tests/support/timezone.h"
#include "util/file/semaphore.h"
#include "util/sys/sysinfo.h"

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Builds the head as the debug log does, padded to at least five digits: process 42 gives
// "[00042]", and a longer id is not cut. AppLog tags use the id without padding.
std::string Pid5() {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "[%05u]", static_cast<unsigned>(GetCurrentProcessId()));
    return buffer;
}

// Every test runs at 2024-03-05 07:08:09 in UTC.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        // In UTC, local time equals the test clock, so the expected stamps hold on a machine in
        // any zone.
        testsupport::SetTimeZone("UTC");
        // The third field is the day of the week, 2 for Tuesday; the day of the month, 5, comes
        // fourth.
        SYSTEMTIME t = {2024, 3, 2, 5, 7, 8, 9, 0};
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&t, &ft));
        SetTestClock(ft);
        // The log's state outlives a test, so one that left it open or changed the level would
        // otherwise affect the next.
        CloseDebugLog();
        SetDebugLogMode(1, 1);
    }
    void TearDown() override {
        CloseDebugLog();
        SetDebugLogMode(1, 1);
        ClearTestClock();
    }
    std::string Path(const std::string& name) const { return m_dir.path() + "/" + name; }
    std::u16string WPath(const std::string& name) const { return U16(Path(name)); }

    testsupport::TimeZoneRestorer m_zone;
    testsupport::TempDir m_dir{"debuglog"};
};

// ---- debug log ----------------------------------------------------------------------

using DebugLogTest = LogTest;

// Opening and closing without a write leaves no file, because the file is first created by a
// written line.
TEST_F(DebugLogTest, ClosedLogWritesNothing) {
    EXPECT_EQ(DebugPrintf(u"never %d", 1), 0);
    EXPECT_EQ(DebugWrite("never"), 0);
    OpenDebugLog(WPath("d.log").c_str(), 1);
    CloseDebugLog();
    EXPECT_EQ(DebugPrintf(u"never %d", 2), 0);
    EXPECT_EQ(DebugPrintfA("never %d", 3), 0);
    EXPECT_EQ(DebugPrintText(u"never"), 0);
    EXPECT_FALSE(Exists(Path("d.log")));
}

// Sends one line through each of the printing functions and compares the whole file, so a wrong
// encoding, a missing line end or a '%' read as a format would all show. The '\n' that ends a line
// arrives in the file as CR LF.
TEST_F(DebugLogTest, LineFormatAndEncodings) {
    ASSERT_EQ(OpenDebugLog(WPath("d.log").c_str(), 1), 1);
    EXPECT_EQ(GetDebugLogPath(), CString(WPath("d.log").c_str()));
    EXPECT_EQ(DebugPrintf(u"%s CreateMutex NG", CString(u"C__data_app.ini")), 1);
    EXPECT_EQ(DebugPrintf(u"日本 %d", 7), 1);                 // stored as UTF-8
    EXPECT_EQ(DebugPrintfA("%s=%d", "\x93\xfa", 5), 1);       // narrow bytes as they are
    EXPECT_EQ(DebugPrintText(u"100%s"), 1);                    // a text is not a format
    const std::string stamp = Pid5() + " 2024/03/05 07:08:09  ";
    EXPECT_EQ(ReadAll(Path("d.log")), stamp + "C__data_app.ini CreateMutex NG\r\n" +
                                          stamp + "\xE6\x97\xA5\xE6\x9C\xAC 7\r\n" +
                                          stamp + "\x93\xfa=5\r\n" + stamp + "100%s\r\n");
}

// The fixture's level 1 is below the required 2, so the first call writes nothing. Levels 2 and 3
// both write, which shows that the level is a minimum and that it may change while the log is
// open.
TEST_F(DebugLogTest, RequiredLevelGatesWriting) {
    OpenDebugLog(WPath("d.log").c_str(), 2);
    EXPECT_FALSE(IsDebugLogActive());
    EXPECT_EQ(DebugPrintf(u"low"), 0);
    EXPECT_FALSE(Exists(Path("d.log")));
    SetDebugLogMode(2, 0);
    EXPECT_TRUE(IsDebugLogActive());
    EXPECT_EQ(DebugPrintf(u"high"), 1);
    SetDebugLogMode(3, 0);
    EXPECT_EQ(DebugPrintf(u"higher"), 1);
    const std::string stamp = Pid5() + " 2024/03/05 07:08:09  ";
    EXPECT_EQ(ReadAll(Path("d.log")), stamp + "high\r\n" + stamp + "higher\r\n");
}

// Levels come back unchanged, negative ones included, while only the two low flag bits survive:
// 0xFC has neither and reads as 0, 0xFF has both and reads as 3. The 99s prove that both outputs
// are really set.
TEST_F(DebugLogTest, ModeFlagsAreKept) {
    struct Case {
        int level;
        DWORD flags;
        DWORD reported;
    } cases[] = {{0, 0, 0}, {3, 1, 1}, {-2, 2, 2}, {5, 3, 3}, {1, 0xFC, 0}, {1, 0xFF, 3}};
    for (const Case& c : cases) {
        SetDebugLogMode(c.level, c.flags);
        int level = 99;
        DWORD flags = 99;
        GetDebugLogMode(&level, &flags);
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(flags, c.reported) << c.flags;
    }
}

// Flags value 2 sets the lock-file bit alone. The lock files are named after the log with ".sem1"
// and ".sem2" added, and they have to be gone once a write has returned.
TEST_F(DebugLogTest, LockFileModeHoldsAndReleasesTheLockFiles) {
    OpenDebugLog(WPath("d.log").c_str(), 1);
    SetDebugLogMode(1, 2);
    EXPECT_EQ(DebugPrintf(u"guarded"), 1);
    EXPECT_FALSE(Exists(Path("d.log.sem1")));
    EXPECT_FALSE(Exists(Path("d.log.sem2")));
    {
        // While another holder keeps them, the writer waits for them.
        HxSemaphore held(WPath("d.log").c_str());
        ASSERT_TRUE(held.IsLocked());
        // The release comes from a second thread because the write below blocks this one until the
        // lock files are free. The join stays inside the scope, since the thread uses `held` by
        // reference.
        std::thread releaser([&] {
            Sleep(150);
            held.Release();
        });
        EXPECT_EQ(DebugPrintf(u"after"), 1);
        releaser.join();
    }
    EXPECT_FALSE(Exists(Path("d.log.sem1")));
    const std::string stamp = Pid5() + " 2024/03/05 07:08:09  ";
    EXPECT_EQ(ReadAll(Path("d.log")), stamp + "guarded\r\n" + stamp + "after\r\n");
}

TEST_F(DebugLogTest, ConcurrentWritersKeepLinesWhole) {
    OpenDebugLog(WPath("d.log").c_str(), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // The line number is padded to two digits so that each message has the same length, on
            // which the size check below relies.
            for (int i = 0; i < 50; ++i) DebugPrintf(u"thread %d line %02d ----------", t, i);
        });
    for (auto& th : threads) th.join();
    const std::string all = ReadAll(Path("d.log"));
    const std::regex line("\\[\\d{5,}\\] 2024/03/05 07:08:09  thread [0-3] line \\d\\d ----------\r\n");
    int count = 0;
    for (std::sregex_iterator it(all.begin(), all.end(), line), end; it != end; ++it) ++count;
    EXPECT_EQ(count, 200);
    // Counting matches would miss stray bytes between the lines; the total size catches them.
    // After the process id, a line has 22 characters of date, time and spaces, 27 of message and 2
    // for CR LF. With a five-digit id that is 7 + 22 + 27 + 2 = 58 bytes, or 11,600 for 200 lines.
    EXPECT_EQ(all.size(), 200u * (Pid5().size() + 22 + 27 + 2));
}

// ---- AppLog --------------------------------------------------------------------------

using AppLogTest = LogTest;

// A null tag leaves the earlier one in place even when the process id is asked for, so the second
// line still says "plain". The file name comes from the frozen date.
TEST_F(AppLogTest, DailyFileNameTagAndLine) {
    AppLog log(U16(m_dir.path()).c_str(), u"app-");
    log.SetTag(u"svc", TRUE);
    log.Print(u"hello %d", 5);
    log.SetTag(u"plain", FALSE);
    log.SetTag(nullptr, TRUE);  // keeps the tag
    log.Print(u"%s", u"日本");
    const std::string tag = "[" + std::to_string(GetCurrentProcessId()) + "]svc";
    EXPECT_EQ(ReadAll(Path("app-2024-03-05.log")),
              "2024/03/05 07:08:09 " + tag + " hello 5\r\n" +
                  "2024/03/05 07:08:09 plain \x93\xfa\x96\x7b\r\n");  // ANSI (932)
}

// Without a folder the line is dropped at once rather than kept as pending, so the count stays 0.
// A null format does not even create the file.
TEST_F(AppLogTest, WithoutFolderOrFormatNothingHappens) {
    AppLog none(nullptr, u"x");
    none.Print(u"lost");
    EXPECT_EQ(none.GetPendingCount(), 0);
    AppLog log(U16(m_dir.path()).c_str(), u"x");
    log.Print(nullptr);
    EXPECT_FALSE(Exists(Path("x2024-03-05.log")));
}

TEST_F(AppLogTest, LinesWaitUntilTheFileCanBeOpened) {
    // The folder is missing first, so the file cannot be opened.
    AppLog log(WPath("later").c_str(), u"p");
    log.Print(u"one");
    log.Print(u"two");
    log.Print(u"three");
    EXPECT_EQ(log.GetPendingCount(), 3);
    ASSERT_EQ(mkdir(Path("later").c_str(), 0700), 0);
    // This is the first print that can open the file. It writes the three waiting lines before its
    // own, so the file keeps the order of the calls.
    log.Print(u"four");
    EXPECT_EQ(log.GetPendingCount(), 0);
    const std::string s = "2024/03/05 07:08:09  ";
    EXPECT_EQ(ReadAll(Path("later/p2024-03-05.log")),
              s + "one\r\n" + s + "two\r\n" + s + "three\r\n" + s + "four\r\n");
}

// ---- HxLogHelper -------------------------------------------------------------------

using LogHelperTest = LogTest;

// Runs all four combinations of the two flags. With both off, two prints run together as "a 1b 2",
// since nothing is put between them. Clear has to bring the log back to its initial state.
TEST_F(LogHelperTest, FlagsShapeEveryPrintedLine) {
    struct Case {
        BOOL timeStamp;
        BOOL newLine;
        const char16_t* text;
    } cases[] = {
        {FALSE, FALSE, u"a 1b 2"},
        {FALSE, TRUE, u"a 1\r\nb 2\r\n"},
        {TRUE, FALSE, u"2024/03/05 07:08:09  a 12024/03/05 07:08:09  b 2"},
        {TRUE, TRUE, u"2024/03/05 07:08:09  a 1\r\n2024/03/05 07:08:09  b 2\r\n"},
    };
    for (const Case& c : cases) {
        HxLogHelper log(c.timeStamp, c.newLine);
        EXPECT_TRUE(log.IsEmpty());
        log.Print(u"a %d", 1);
        log.Print(u"%s %d", CString(u"b"), 2);
        EXPECT_EQ(log.GetText(), CString(c.text));
        EXPECT_FALSE(log.IsEmpty());
        log.Clear();
        EXPECT_TRUE(log.IsEmpty());
        EXPECT_EQ(log.GetText(), CString());
    }
}

// Write and Append ignore the flags of the log they add to: although both are on, no stamp or line
// end is added, and "%s" stays as it is. Append copies, so the source keeps its text and can be
// appended twice.
TEST_F(LogHelperTest, WriteAppendAndOemText) {
    HxLogHelper log(TRUE, TRUE);
    log.Write(u"raw 日本 %s");
    log.Write(nullptr);
    HxLogHelper other(FALSE, TRUE);
    other.Print(u"other");
    log.Append(other);
    log.Append(other);
    EXPECT_EQ(log.GetText(), CString(u"raw 日本 %sother\r\nother\r\n"));
    EXPECT_EQ(other.GetText(), CString(u"other\r\n"));
}

// The debug log receives the bare message and adds its own head. The helper's time stamp is on as
// well, yet the line holds just one.
TEST_F(LogHelperTest, CopiesToTheDebugLogOnlyWhenAsked) {
    OpenDebugLog(WPath("d.log").c_str(), 1);
    HxLogHelper log(TRUE, TRUE);
    log.Print(u"not copied");
    log.m_debugLog = TRUE;
    log.Print(u"copied %d", 1);
    EXPECT_EQ(ReadAll(Path("d.log")), Pid5() + " 2024/03/05 07:08:09  copied 1\r\n");
}

TEST_F(LogHelperTest, StartBannerAndDailyCopy) {
    HxLogHelper log(TRUE, TRUE);
    log.Start(U16(m_dir.path()).c_str(), u"job");
    log.Print(u"%s", u"100%s done");
    const std::string text = log.GetText().ToUtf8();
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find("\r\n", pos);
        // A last line without CR LF would stop the test here, so this also checks that each line
        // is terminated.
        ASSERT_NE(end, std::string::npos) << text;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    // The banner, the memory line, the start mark and the one printed message.
    ASSERT_EQ(lines.size(), 4u) << text;
    // Banner without a version resource: the module path and its file time.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(".+  \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d")))
        << lines[0];
    EXPECT_NE(lines[0].find("debuglog_test"), std::string::npos) << lines[0];
    // Start switches the stamp off for its first two lines; the date that ends the banner is the
    // module's file time.
    EXPECT_EQ(lines[0].find("2024/03/05 07:08:09  "), std::string::npos);  // no time stamp
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(GetWindowsName().ToUtf8() +
                             " : AvailPhys:[0-9,]+ / TotalPhys:[0-9,]+ / AvailPageFile:[0-9,]+ MB")))
        << lines[1];
    EXPECT_EQ(lines[2], "2024/03/05 07:08:09  --- Log 開始 (job) ---");
    EXPECT_EQ(lines[3], "2024/03/05 07:08:09  100%s done");

    // The daily log got the same lines, the message written literally.
    const std::string daily = ReadAll(Path("job2024-03-05.log"));
    // The two spaces after the time come from the empty tag, which AppLog puts between two single
    // spaces.
    EXPECT_NE(daily.find("2024/03/05 07:08:09  --- Log \x8a\x4a\x8e\x6e (job) ---\r\n"), std::string::npos)
        << daily;
    EXPECT_NE(daily.find("2024/03/05 07:08:09  100%s done\r\n"), std::string::npos) << daily;

    HxLogHelper plain(FALSE, FALSE);
    plain.Start(nullptr, nullptr);
    // Even with line ends switched off, the start mark begins on a new line, because Start ends
    // the banner and the memory line itself. The mark follows the caller's flags again and so has
    // no CR LF after it.
    EXPECT_NE(plain.GetText().Find(u"\r\n--- Log 開始 ---"), -1);
    EXPECT_FALSE(Exists(Path("2024-03-05.log")));
}

// Two spaces stand before "MB" here, while the line that Start prints has one.
TEST_F(LogHelperTest, MemoryStatusLine) {
    HxLogHelper log(FALSE, TRUE);
    log.PrintMemoryStatus();
    const std::string text = log.GetText().ToUtf8();
    EXPECT_TRUE(std::regex_match(
        text, std::regex("AvailPhys:\\d{1,3}(,\\d{3})* / TotalPhys:\\d{1,3}(,\\d{3})* / "
                         "AvailPageFile:\\d{1,3}(,\\d{3})*  MB\r\n")))
        << text;
}

TEST_F(LogHelperTest, SaveToReplacesOrAppends) {
    HxLogHelper log(FALSE, TRUE);
    log.Print(u"line");
    WriteAll(Path("old.txt"), "old");
    // Appending to a file with content first adds CR LF, so "old" and the log's text do not share
    // a line. The cases below, a replaced and a new file, start empty and get no such separator.
    EXPECT_EQ(log.SaveTo(WPath("old.txt").c_str(), u"ab"), 1);
    EXPECT_EQ(ReadAll(Path("old.txt")), "old\r\nline\r\n");
    EXPECT_EQ(log.SaveTo(WPath("old.txt").c_str(), u"wb"), 1);
    EXPECT_EQ(ReadAll(Path("old.txt")), "line\r\n");
    EXPECT_EQ(log.SaveTo(WPath("new.txt").c_str(), u"ab"), 1);
    EXPECT_EQ(ReadAll(Path("new.txt")), "line\r\n");

    EXPECT_EQ(log.SaveTo(nullptr, u"wb"), 0);
    EXPECT_EQ(log.SaveTo(u"", u"wb"), 0);
    // A mode that begins with neither 'w' nor 'a' is refused before anything is opened, so "r.txt"
    // does not come into being.
    EXPECT_EQ(log.SaveTo(WPath("r.txt").c_str(), u"rb"), 0);
    EXPECT_EQ(log.SaveTo(WPath("missing/x.txt").c_str(), u"wb"), 0);
    EXPECT_FALSE(Exists(Path("r.txt")));
}

TEST_F(LogHelperTest, ShowSavesToANewTemporaryFile) {
    HxLogHelper empty(FALSE, TRUE);
    EXPECT_TRUE(empty.Show(u"job").IsEmpty());

    HxLogHelper log(FALSE, TRUE);
    log.Print(u"shown");
    const CString first = log.Show(u"job");
    // Both names carry the same start time, so they can only differ in the part that makes each
    // file unique.
    const CString second = log.Show(u"job");
    ASSERT_FALSE(first.IsEmpty());
    EXPECT_NE(first, second);
    for (const CString& path : {first, second}) {
        EXPECT_NE(path.Find(u"job-20240305-070809-"), -1) << path.ToUtf8();
        EXPECT_EQ(path.Right(4), CString(u".log"));
        std::string linux;
        ASSERT_TRUE(MapWindowsPath(path, linux));
        EXPECT_EQ(ReadAll(linux), "shown\r\n");
        // Show picks the folder itself and not m_dir, so the test has to delete these files.
        std::remove(linux.c_str());
    }
}

}  // namespace
