#include "server/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/codepage.h"
#include "platform/utf16.h"
#include "platform/wintime.h"
#include "server/app.h"
#include "tests/support/filemode.h"
#include "tests/support/filetime.h"
#include "tests/support/forked.h"
#include "tests/support/server/service_testsupport.h"
#include "tests/support/tempdir.h"
#include "tests/support/timezone.h"

using testsupport::Exists;
using testsupport::ReadAll;

namespace {

class LogTest : public servicetest::LoggingTest {
protected:
    static void SetClock(int y, int mo, int d, int h, int mi, int s) {
        SetTestClock(testsupport::UtcFileTime(y, mo, d, h, mi, s));
    }
    std::string File(const char* date) const { return dir_.path() + "/ZelSv2-" + date + ".log"; }
};

TEST_F(LogTest, OneFilePerDayClosedAtTheChange) {
    SetClock(2024, 3, 5, 23, 59, 59);
    LogWrite(u"before midnight");
    AdvanceTestClock(2000);
    LogWrite(u"after midnight");
    // The first day's file was closed (so written out) when the day changed,
    // although DebugLevel 1 does not flush line by line.
    EXPECT_EQ(ReadAll(File("2024-03-05")), "2024/03/05 23:59:59  before midnight\r\n");
    CloseLogFile();
    EXPECT_EQ(ReadAll(File("2024-03-06")), "2024/03/06 00:00:01  after midnight\r\n");

    // A day on which nothing is logged leaves no file.
    SetClock(2024, 3, 8, 8, 0, 0);
    LogPrint(u"%s=%d", CString(u"n"), 7);
    CloseLogFile();
    EXPECT_FALSE(Exists(File("2024-03-07")));
    EXPECT_EQ(ReadAll(File("2024-03-08")), "2024/03/08 08:00:00  n=7\r\n");

    // A year later on the same day of the year (the 65th) is another day.
    SetClock(2024, 3, 5, 12, 0, 0);
    LogWrite(u"this year");
    SetClock(2025, 3, 6, 12, 0, 0);
    LogWrite(u"next year");
    CloseLogFile();
    EXPECT_EQ(ReadAll(File("2024-03-05")), "2024/03/05 23:59:59  before midnight\r\n2024/03/05 12:00:00  this year\r\n");
    EXPECT_EQ(ReadAll(File("2025-03-06")), "2025/03/06 12:00:00  next year\r\n");
}

// A day's file stops at its bound with one line that says so, counted as
// stored (CR LF, stamp), also when it held lines before this process
// opened it; the next day's file takes lines again.
TEST_F(LogTest, ADaysFileStopsGrowingAtItsBound) {
    struct SavedLimit {
        LONG value = LogLimitMB;
        ~SavedLimit() { LogLimitMB = value; }
    } saved;
    LogLimitMB = 1;
    const std::string line(1000, 'x');
    const std::u16string wide(line.begin(), line.end());
    // Another process's lines already there.
    testsupport::WriteAll(File("2024-03-05"), std::string(300000, 'o'));
    for (int i = 0; i < 2000; ++i) LogWrite(wide.c_str());
    const std::string day = ReadAll(File("2024-03-05"));
    EXPECT_LE(day.size(), 1u << 20);
    EXPECT_GT(day.size(), (1u << 20) - 2000);
    const std::string last = day.substr(day.rfind('\n', day.size() - 2) + 1);
    EXPECT_EQ(last.substr(0, 21), "2024/03/05 10:20:30  ");
    EXPECT_NE(last.find("reached its bound (LogLimitMB)"), std::string::npos) << last;
    EXPECT_EQ(last.substr(last.size() - 2), "\r\n");
    LogWrite(u"dropped");
    CloseLogFile();
    EXPECT_EQ(ReadAll(File("2024-03-05")), day);

    SetClock(2024, 3, 6, 0, 0, 1);
    LogWrite(u"a new day");
    CloseLogFile();
    EXPECT_EQ(ReadAll(File("2024-03-06")), "2024/03/06 00:00:01  a new day\r\n");

    // 0: no bound.
    LogLimitMB = 0;
    SetClock(2024, 3, 7, 0, 0, 1);
    for (int i = 0; i < 1100; ++i) LogWrite(wide.c_str());
    CloseLogFile();
    EXPECT_EQ(ReadAll(File("2024-03-07")).size(), 1100u * (21 + 1000 + 2));
}

TEST_F(LogTest, LinesAreFlushedOnlyAboveLevelTwo) {
    struct Case {
        LONG level;
        bool onDiskAtOnce;
    };
    for (const Case c : {Case{1, false}, Case{2, false}, Case{3, true}, Case{5145, true}}) {
        DebugLevel = c.level;
        LogWrite(u"line");
        const std::string expected = c.onDiskAtOnce ? "2024/03/05 10:20:30  line\r\n" : "";
        EXPECT_EQ(ReadAll(File("2024-03-05")), expected) << "DebugLevel " << c.level;
        CloseLogFile();
        EXPECT_EQ(ReadAll(File("2024-03-05")), "2024/03/05 10:20:30  line\r\n");
        std::filesystem::remove(File("2024-03-05"));
    }
}

TEST_F(LogTest, TextIsLoggedInTheOemCodePage) {
    struct Case {
        UINT oem;
        const char16_t* text;
        const char* bytes;
    };
    const Case cases[] = {
        {932, u"日本語 \u0E01", "\x93\xFA\x96\x7B\x8C\xEA ?"},
        {437, u"\u00E9\u65E5", "\x82?"},
        {65001, u"\u00E9", "\xC3\xA9"},
    };
    const UINT acp = GetACP(), oem = GetOEMCP();
    for (const Case& c : cases) {
        ASSERT_TRUE(SetProcessCodePages(acp, c.oem));
        LogWrite(c.text);
        CloseLogFile();
        EXPECT_EQ(ReadAll(File("2024-03-05")), std::string("2024/03/05 10:20:30  ") + c.bytes + "\r\n")
            << "code page " << c.oem;
        std::filesystem::remove(File("2024-03-05"));
    }
    SetProcessCodePages(acp, oem);
}

TEST_F(LogTest, FormatsOnlyItsOwnFormat) {
    LogPrint(u"%s", u"100%s %d");
    LogPrint(nullptr);
    LogWrite(nullptr);
    LogPrint(u"a %I64d", LONGLONG(1) << 40);
    CloseLogFile();
    EXPECT_EQ(ReadAll(File("2024-03-05")),
              "2024/03/05 10:20:30  100%s %d\r\n"
              "2024/03/05 10:20:30  a 1099511627776\r\n");
}

// Lines of every length are written whole, plain text as it is and other
// text in the OEM code page, whether they are made on the stack or not:
// lengths around that bound, and a long line whose last character needs
// the converter. A format without a directive is logged as it stands; one
// with "%%" still goes through the formatter.
TEST_F(LogTest, LinesOfEveryLengthAreWrittenWhole) {
    const UINT acp = GetACP(), oem = GetOEMCP();
    ASSERT_TRUE(SetProcessCodePages(acp, 932));
    std::string expected;
    for (std::size_t length : {0u, 1u, 477u, 478u, 479u, 480u, 481u, 1000u, 5000u}) {
        std::u16string text;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char16_t>(u'a' + i % 26);
        LogWrite(text.c_str());
        expected += "2024/03/05 10:20:30  " + std::string(text.begin(), text.end()) + "\r\n";
        text += u"日";
        LogWrite(text.c_str());
        expected += "2024/03/05 10:20:30  " + std::string(text.begin(), text.end() - 1) + "\x93\xFA\r\n";
    }
    LogPrint(u" FinalRelease");
    expected += "2024/03/05 10:20:30   FinalRelease\r\n";
    LogPrint(u"100%% done");
    expected += "2024/03/05 10:20:30  100% done\r\n";
    CloseLogFile();
    SetProcessCodePages(acp, oem);
    EXPECT_EQ(ReadAll(File("2024-03-05")), expected);
}

// Every call writes one line: line breaks and the other control characters
// of a logged value are written out, so a value cannot end its line early
// or forge another one. Backslashes and other characters stay as they are.
TEST_F(LogTest, ControlCharactersAreEscapedOnTheirLine) {
    struct Case {
        const char16_t* value;
        const char* logged;
    };
    const Case cases[] = {
        {u"/a.dat\r\n2024/03/05 10:20:30  UploadFile[1] Password OK", "/a.dat\\r\\n2024/03/05 10:20:30  UploadFile[1] Password OK"},
        {u"x\ny", "x\\ny"},
        {u"x\ry", "x\\ry"},
        {u"\tx\x01\x1B[2J\x1F\x7F\u0085\u009F", "\\tx\\x01\\x1B[2J\\x1F\\x7F\\x85\\x9F"},
        {u"C:\\data\\n.dat \u00A0", "C:\\data\\n.dat \xA0"},
    };
    const UINT acp = GetACP(), oem = GetOEMCP();
    ASSERT_TRUE(SetProcessCodePages(acp, 1252));
    std::string expected;
    for (const Case& c : cases) {
        LogPrint(u"GET %s end", c.value);
        expected += std::string("2024/03/05 10:20:30  GET ") + c.logged + " end\r\n";
    }
    LogWrite(u"\n");
    expected += "2024/03/05 10:20:30  \\n\r\n";
    CloseLogFile();
    SetProcessCodePages(acp, oem);
    EXPECT_EQ(ReadAll(File("2024-03-05")), expected);
}

// The day's file is written by the service's user alone, whatever the
// umask; a file that exists keeps its mode.
TEST_F(LogTest, FileIsMadeWritableByItsOwnerAlone) {
    struct Case {
        mode_t umask;
        int before;  // -1: no file yet
        int after;
    };
    const Case cases[] = {{0, -1, 0640}, {022, -1, 0640}, {077, -1, 0640}, {0, 0600, 0600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " file " << c.before);
        std::filesystem::remove(File("2024-03-05"));
        if (c.before >= 0) {
            testsupport::WriteAll(File("2024-03-05"), "");
            ASSERT_EQ(::chmod(File("2024-03-05").c_str(), static_cast<mode_t>(c.before)), 0);
        }
        testsupport::UmaskSwitch mask(c.umask);
        LogWrite(u"line");
        CloseLogFile();
        EXPECT_EQ(testsupport::PermissionsOf(File("2024-03-05")), c.after);
        EXPECT_EQ(ReadAll(File("2024-03-05")), "2024/03/05 10:20:30  line\r\n");
    }
}

TEST_F(LogTest, NothingIsWrittenWithoutAUsableFolder) {
    LogFolder = CString::FromUtf8(dir_.path() + "/missing/");
    LogWrite(u"lost");
    EXPECT_EQ(CheckLogFolderWritable(), 0);
    LogFolder.Empty();
    LogWrite(u"lost too");
    EXPECT_EQ(CheckLogFolderWritable(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

    // The folder appears: the next line opens the file.
    LogFolder = CString::FromUtf8(dir_.path() + "/missing/");
    std::filesystem::create_directory(dir_.path() + "/missing");
    LogWrite(u"found");
    CloseLogFile();
    EXPECT_EQ(ReadAll(dir_.path() + "/missing/ZelSv2-2024-03-05.log"), "2024/03/05 10:20:30  found\r\n");
}

TEST_F(LogTest, LongNamesAreNeverCut) {
    // The file name must fit in 260 characters with its terminator; a longer
    // one is given up rather than shortened into another file's name.
    const std::string base = dir_.path() + "/";
    const std::size_t fixed = Utf8ToUtf16(base).size() + std::string("ZelSv2-2024-03-05.log").size();
    ASSERT_LT(fixed, 230u);
    const std::size_t fits = 259 - fixed, tooLong = 260 - fixed;
    for (std::size_t n : {fits, tooLong}) {
        const std::string prefix = base + std::string(n, 'p');
        LogFolder = CString::FromUtf8(prefix);
        LogWrite(u"x");
        CloseLogFile();
        EXPECT_EQ(Exists(prefix + "ZelSv2-2024-03-05.log"), n == fits) << n;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(LogTest, ProbeLeavesNoFile) {
    EXPECT_EQ(CheckLogFolderWritable(), 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    if (geteuid() != 0) {
        EXPECT_EQ(CheckLogFolderWritable(), 0);
    }
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
}

TEST_F(LogTest, WriterThatWaitedMarksItsLine) {
    ASSERT_EQ(LogLock.Lock(-1), 1u);
    std::atomic<bool> started{false};
    std::thread writer([&] {
        started = true;
        LogWrite(u"delayed");
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    LogLock.Unlock();
    writer.join();
    LogWrite(u"free");
    CloseLogFile();
    EXPECT_EQ(ReadAll(File("2024-03-05")),
              "@@@ block-wait @@@\r\n"
              "2024/03/05 10:20:30  delayed\r\n"
              "2024/03/05 10:20:30  free\r\n");
}

TEST_F(LogTest, LineIsDroppedWhenTheLockStaysTaken) {
    ASSERT_EQ(LogLock.Lock(-1), 1u);
    std::thread writer([] { LogWrite(u"given up"); });
    writer.join();
    LogLock.Unlock();
    LogWrite(u"kept");
    CloseLogFile();
    EXPECT_EQ(ReadAll(File("2024-03-05")), "2024/03/05 10:20:30  kept\r\n");
}

// Lines that are not flushed one by one go out as the buffer fills, and then
// only whole lines: what is on disk never ends inside a line.
TEST_F(LogTest, ABufferWrittenOutHoldsWholeLines) {
    std::string expected;
    for (int i = 0; ReadAll(File("2024-03-05")).empty(); ++i) {
        ASSERT_LT(i, 1000);
        LogPrint(u"line %d of the buffer", i);
        expected += "2024/03/05 10:20:30  line " + std::to_string(i) + " of the buffer\r\n";
    }
    const std::string onDisk = ReadAll(File("2024-03-05"));
    EXPECT_EQ(onDisk, expected.substr(0, onDisk.size()));
    EXPECT_EQ(onDisk.substr(onDisk.size() - 2), "\r\n");
    CloseLogFile();
    EXPECT_EQ(ReadAll(File("2024-03-05")), expected);
}

// Processes that load the library each keep their own stream on the day's
// file; their lines all arrive, each whole, whether flushed line by line or
// written a buffer at a time.
TEST_F(LogTest, LinesOfTwoProcessesAtOnceAreAllKeptWhole) {
    constexpr int kLines = 3000;
    for (const LONG level : {3, 1}) {
        DebugLevel = level;
        const std::vector<int> codes = testsupport::RunForkedAtOnce(2, [](int c) {
            for (int i = 0; i < kLines; ++i)
                LogPrint(u"process %d line %04d %s", c, i, u"....................................................");
            CloseLogFile();
            return 0;
        });
        ASSERT_EQ(codes, std::vector<int>({0, 0}));
        const std::string text = ReadAll(File("2024-03-05"));
        int next[2] = {0, 0};
        int count = 0;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << "DebugLevel " << level << ": a line without its end";
            const std::string line = text.substr(at, end - at);
            at = end + 2;
            int c = -1, i = -1;
            char tail[64] = {};
            ASSERT_EQ(std::sscanf(line.c_str(), "2024/03/05 10:20:30  process %d line %d %63s", &c, &i, tail), 3)
                << "DebugLevel " << level << ": " << line;
            ASSERT_TRUE(c == 0 || c == 1) << line;
            ASSERT_EQ(i, next[c]) << "DebugLevel " << level << ": " << line;
            ASSERT_EQ(std::string(tail), "....................................................") << line;
            ++next[c];
            ++count;
        }
        EXPECT_EQ(count, 2 * kLines) << "DebugLevel " << level;
        std::filesystem::remove(File("2024-03-05"));
    }
}

TEST(HxTimedLockTest, HolderAndOthers) {
    HxTimedLock lock;
    EXPECT_EQ(lock.Lock(0), 1u);
    EXPECT_EQ(lock.Lock(-1), 0u) << "the holder does not take it twice";

    DWORD other = 99;
    std::thread([&] {
        other = lock.Lock(10);
        lock.Unlock();  // not the holder: no effect
    }).join();
    EXPECT_EQ(other, 0u);
    std::thread([&] { other = lock.Lock(0); }).join();
    EXPECT_EQ(other, 0u) << "a stranger's Unlock left the lock held";

    lock.Unlock();
    std::thread([&] {
        other = lock.Lock(0);
        lock.Unlock();
    }).join();
    EXPECT_EQ(other, 1u);
}

}  // namespace
