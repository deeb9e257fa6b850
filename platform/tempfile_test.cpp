#include "platform/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/helperprocess.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

std::string Narrow(std::u16string_view s) { return Utf16ToUtf8(s); }

// TMPDIR points into a sandbox; the default drive map (Z=/) applies.
class TempFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        setenv("TMPDIR", sb_.c_str(), 1);
        unsetenv("ZELSV_DRIVES");
        ReloadDriveMap();
        private_ = sb_ + "/zelsv-" + std::to_string(geteuid());
        windowsSb_ = "Z:";
        for (char c : sb_) windowsSb_.push_back(c == '/' ? '\\' : c);
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        unsetenv("ZELSV_DRIVES");
        ReloadDriveMap();
    }

    testsupport::TempDir tmp_{"tempfile"};
    const std::string sb_ = tmp_.path();
    std::string private_;    // the Linux path of the private folder
    std::string windowsSb_;  // the sandbox on Z:
};

TEST_F(TempFileTest, TempPathIsAPrivateFolder) {
    WCHAR buf[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, buf);
    const std::string expected = windowsSb_ + "\\zelsv-" + std::to_string(geteuid()) + "\\";
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(Narrow(buf), expected);
    struct stat st;
    ASSERT_EQ(lstat(private_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Size rules: too small gives the size needed, buffer untouched.
    WCHAR small[8];
    for (auto& c : small) c = u'#';
    EXPECT_EQ(GetTempPathW(8, small), expected.size() + 1);
    EXPECT_EQ(small[0], u'#');
    EXPECT_EQ(GetTempPathW(static_cast<DWORD>(expected.size()), buf), expected.size() + 1);
    EXPECT_EQ(GetTempPathW(static_cast<DWORD>(expected.size() + 1), buf), expected.size());
}

TEST_F(TempFileTest, TempPathRefusesWhatIsNotOurs) {
    WCHAR buf[MAX_PATH];
    // Our own folder opened up by someone: narrowed back to 0700.
    ASSERT_EQ(mkdir(private_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(private_.c_str(), 0777), 0);
    EXPECT_GT(GetTempPathW(MAX_PATH, buf), 0u);
    struct stat st;
    ASSERT_EQ(lstat(private_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(rmdir(private_.c_str()), 0);

    // A symbolic link planted in its place (even to a folder of ours).
    ASSERT_EQ(mkdir((sb_ + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((sb_ + "/elsewhere").c_str(), private_.c_str()), 0);
    SetLastError(0);
    EXPECT_EQ(GetTempPathW(MAX_PATH, buf), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_EQ(unlink(private_.c_str()), 0);

    // A file in its place.
    std::ofstream(private_) << "x";
    SetLastError(0);
    EXPECT_EQ(GetTempPathW(MAX_PATH, buf), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(TempFileTest, TempPathOutsideTheMapOrWithoutTmpdir) {
    WCHAR buf[MAX_PATH];
    // A drive map that does not reach the folder cannot name it.
    std::string map = "C=" + sb_ + "/c";
    setenv("ZELSV_DRIVES", map.c_str(), 1);
    ReloadDriveMap();
    SetLastError(0);
    EXPECT_EQ(GetTempPathW(MAX_PATH, buf), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // Mapped through a drive of its own.
    map = "T=" + sb_;
    setenv("ZELSV_DRIVES", map.c_str(), 1);
    ReloadDriveMap();
    ASSERT_GT(GetTempPathW(MAX_PATH, buf), 0u);
    EXPECT_EQ(Narrow(buf), "T:\\zelsv-" + std::to_string(geteuid()) + "\\");

    // A relative TMPDIR is ignored: /tmp is used.
    unsetenv("ZELSV_DRIVES");
    ReloadDriveMap();
    setenv("TMPDIR", "relative/dir", 1);
    ASSERT_GT(GetTempPathW(MAX_PATH, buf), 0u);
    EXPECT_EQ(Narrow(buf), "Z:\\tmp\\zelsv-" + std::to_string(geteuid()) + "\\");
}

TEST_F(TempFileTest, TempFileNamesAreCreatedUnique) {
    WCHAR folder[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
    const std::regex form(R"(ZEL([0-9A-F]{1,4})\.TMP)");

    std::string names[2];
    for (auto& name : names) {
        WCHAR buf[MAX_PATH];
        UINT number = GetTempFileNameW(folder, u"ZEL4711", 0, buf);
        ASSERT_NE(number, 0u);
        ASSERT_LE(number, 0xFFFFu);
        name = Narrow(buf);
        ASSERT_EQ(name.substr(0, WStrLen(folder)), Narrow(folder));
        std::string file = name.substr(WStrLen(folder));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(file, m, form)) << file;
        EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), number);
        // The empty file exists, readable and writable by us alone.
        struct stat st;
        ASSERT_EQ(lstat((private_ + "/" + file).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    EXPECT_NE(names[0], names[1]);
}

TEST_F(TempFileTest, GivenNumberNamesWithoutCreating) {
    struct Case {
        std::u16string path;
        const char16_t* prefix;
        UINT unique;
        std::string expected;  // after the sandbox's Windows form
    } cases[] = {
        {u"\\x\\", u"ZEL", 0x1A2F, "\\x\\ZEL1A2F.TMP"},
        {u"\\x", u"ZELSV", 0x1A2F, "\\x\\ZEL1A2F.TMP"},  // separator added, prefix cut
        {u"/x/", u"ab", 0x12345, "/x/ab2345.TMP"},       // low 16 bits only
        {u"\\x\\", nullptr, 7, "\\x\\7.TMP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::u16string path = Utf8ToUtf16(windowsSb_) + c.path;
        WCHAR buf[MAX_PATH];
        EXPECT_EQ(GetTempFileNameW(path.c_str(), c.prefix, c.unique, buf), c.unique);
        EXPECT_EQ(Narrow(buf), windowsSb_ + c.expected);
    }
    EXPECT_FALSE(fs::exists(sb_ + "/x"));
    EXPECT_TRUE(fs::is_empty(sb_));
}

TEST_F(TempFileTest, TempFileNameFailures) {
    WCHAR buf[MAX_PATH];
    struct Case {
        std::u16string path;
        DWORD error;
    } cases[] = {
        {Utf8ToUtf16(windowsSb_) + u"\\missing\\", ERROR_DIRECTORY},
        {u"Q:\\", ERROR_PATH_NOT_FOUND},
        {u"Z:\\" + std::u16string(MAX_PATH - 14, u'a') + u"\\", ERROR_BUFFER_OVERFLOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.path.substr(0, 40)));
        SetLastError(0);
        EXPECT_EQ(GetTempFileNameW(c.path.c_str(), u"ZEL", 0, buf), 0u);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The longest folder allowed leaves room for the longest name.
    std::u16string longest = u"Z:\\" + std::u16string(MAX_PATH - 14 - 3, u'a');
    UINT number = GetTempFileNameW(longest.c_str(), u"ZEL", 0xFFFF, buf);
    EXPECT_EQ(number, 0xFFFFu);
    EXPECT_EQ(WStrLen(buf), MAX_PATH - 2);
    longest.push_back(u'a');
    SetLastError(0);
    EXPECT_EQ(GetTempFileNameW(longest.c_str(), u"ZEL", 1, buf), 0u);
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
}

// ---- the writers' temporary files --------------------------------------------------

TEST(TempFileNameForm, OnlyTheNamesThatWritersMake) {
    struct Case {
        const char16_t* path;
        BOOL form;
    } cases[] = {
        {u"ZEL1.TMP", TRUE},
        {u"ZEL1A2F.TMP", TRUE},                // GetTempFileNameW's names
        {u"ZELB92BA656.TMP", TRUE},            // uploads' names beside their targets
        {u"zelb92ba656.tmp", TRUE},            // names open without case
        {u"Z:\\data\\ZEL1A2F.TMP", TRUE},
        {u"/data/sub/ZEL0.TMP", TRUE},
        {u"ZEL.TMP", FALSE},                   // no digits
        {u"ZEL123456789.TMP", FALSE},          // nine digits
        {u"ZELG1.TMP", FALSE},                 // not hexadecimal
        {u"XZEL1.TMP", FALSE},
        {u"ZEL1.TMP.dat", FALSE},
        {u"ZEL1.TMP$0$10.TMP", FALSE},
        {u"Z:\\ZEL1.TMP\\map.dat", FALSE},     // the form in a folder's name only
        {u"map.dat", FALSE},
        {u"", FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        EXPECT_EQ(IsTempFileName(c.path), c.form);
    }
    EXPECT_FALSE(IsTempFileName(nullptr));
}

class TempFileSweepTest : public TempFileTest {
protected:
    void SetUp() override {
        TempFileTest::SetUp();
        folder_ = sb_ + "/data";
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    }
    std::u16string Win(const std::string& name) const {
        std::string path = windowsSb_ + "\\data\\" + name;
        return Utf8ToUtf16(path);
    }
    std::u16string Folder() const { return Utf8ToUtf16(windowsSb_ + "\\data\\"); }
    bool Exists(const std::string& name) const { return fs::exists(folder_ + "/" + name); }
    // A file with `content`, carrying the temporary attribute when asked.
    void Make(const std::string& name, bool temporary, const std::string& content = "partial") const {
        std::ofstream(folder_ + "/" + name) << content;
        if (temporary) {
            ASSERT_TRUE(SetFileAttributesW(Win(name).c_str(), FILE_ATTRIBUTE_TEMPORARY));
        }
    }
    std::string folder_;
};

TEST_F(TempFileSweepTest, RemovesOnlyTemporaryFilesNobodyWrites) {
    Make("ZEL1A2F.TMP", true);      // orphans: the attribute, nobody's byte
    Make("ZELB92BA656.TMP", true);
    Make("zel77.tmp", true);
    Make("ZEL1A2E.TMP", false);     // a user's file of that name
    Make("map.dat", true);          // the attribute on another name
    Make("ZEL123456789.TMP", true);
    Make("ZEL3.TMP", false);        // read-only: the layer never deletes it
    ASSERT_TRUE(SetFileAttributesW(Win("ZEL3.TMP").c_str(), FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(mkdir((folder_ + "/ZEL9.TMP").c_str(), 0700), 0);
    // Written by this process, through a mark of its own: alive.
    Make("ZEL7.TMP", false);
    HANDLE mark = OpenTempFileMark(Win("ZEL7.TMP").c_str());
    ASSERT_NE(mark, INVALID_HANDLE_VALUE);
    // An orphan that somebody holds open without sharing deletion.
    Make("ZEL8.TMP", true);
    HANDLE reader = CreateFileW(Win("ZEL8.TMP").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);

    EXPECT_EQ(RemoveOrphanTempFiles(Folder().c_str(), 0), 3u);
    for (const char* gone : {"ZEL1A2F.TMP", "ZELB92BA656.TMP", "zel77.tmp"}) EXPECT_FALSE(Exists(gone)) << gone;
    for (const char* kept : {"ZEL1A2E.TMP", "map.dat", "ZEL123456789.TMP", "ZEL3.TMP", "ZEL9.TMP", "ZEL7.TMP", "ZEL8.TMP"})
        EXPECT_TRUE(Exists(kept)) << kept;

    // Once the reader has gone, the orphan goes too; the writer's file stays.
    CloseHandle(reader);
    EXPECT_EQ(RemoveOrphanTempFiles(Folder().c_str(), 0), 1u);
    EXPECT_FALSE(Exists("ZEL8.TMP"));
    EXPECT_TRUE(Exists("ZEL7.TMP"));
    EXPECT_TRUE(CloseTempFileMark(mark));
    EXPECT_EQ(RemoveOrphanTempFiles(Folder().c_str(), 0), 0u);
    EXPECT_TRUE(Exists("ZEL7.TMP")) << "a file that lost its mark is a plain file";
}

// The test on an open file looks at the file that opened, not at what the
// name holds now: an orphan renamed into a user's file's name after the
// open leaves that open a plain file, and the other way round.
TEST_F(TempFileSweepTest, AnOpenFileIsJudgedByWhatOpened) {
    Make("ZEL1234.TMP", false, "user's");
    Make("ZELBEEF.TMP", true);
    const auto open = [&](const char* name) {
        return CreateFileW(Win(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE user = open("ZEL1234.TMP");
    HANDLE orphan = open("ZELBEEF.TMP");
    ASSERT_NE(user, INVALID_HANDLE_VALUE);
    ASSERT_NE(orphan, INVALID_HANDLE_VALUE);
    ASSERT_EQ(std::rename((folder_ + "/ZELBEEF.TMP").c_str(), (folder_ + "/ZEL1234.TMP").c_str()), 0);
    EXPECT_TRUE(IsTempFileInUseOrLeft(Win("ZEL1234.TMP").c_str())) << "the name now holds the orphan";
    EXPECT_FALSE(IsOpenTempFile(Win("ZEL1234.TMP").c_str(), user));
    EXPECT_TRUE(IsOpenTempFile(Win("ZEL1234.TMP").c_str(), orphan));
    // Only names of the temporary form are ever temporary files.
    EXPECT_FALSE(IsOpenTempFile(Win("map.dat").c_str(), orphan));
    EXPECT_FALSE(IsOpenTempFile(Win("ZEL1234.TMP").c_str(), INVALID_HANDLE_VALUE));
    CloseHandle(user);
    CloseHandle(orphan);
}

TEST_F(TempFileSweepTest, AWritersFileStaysUntilItsProcessDies) {
    const std::u16string path = Win("ZEL5E1.TMP");
    testsupport::ChildProcess writer(testsupport::TestHelperPath("tempfile_testhelper"), {Narrow(path)}, true);
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(writer.ReadLine(), std::optional<std::string>("marked"));

    EXPECT_TRUE(IsTempFileInUseOrLeft(path.c_str()));
    EXPECT_EQ(RemoveOrphanTempFiles(Folder().c_str(), 0), 0u);
    EXPECT_TRUE(Exists("ZEL5E1.TMP"));

    writer.Kill();
    EXPECT_TRUE(IsTempFileInUseOrLeft(path.c_str())) << "an orphan is still a temporary file";
    EXPECT_EQ(RemoveOrphanTempFiles(Folder().c_str(), 0), 1u);
    EXPECT_FALSE(Exists("ZEL5E1.TMP"));
}

TEST_F(TempFileSweepTest, AWriterThatEndsLeavesAPlainFile) {
    const std::u16string path = Win("ZEL5E2.TMP");
    testsupport::ChildProcess writer(testsupport::TestHelperPath("tempfile_testhelper"), {Narrow(path)}, true);
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(writer.ReadLine(), std::optional<std::string>("marked"));
    ASSERT_TRUE(writer.WriteLine("go"));
    ASSERT_EQ(writer.ReadLine(), std::optional<std::string>("released"));
    EXPECT_EQ(writer.Wait(), 0);

    EXPECT_FALSE(IsTempFileInUseOrLeft(path.c_str()));
    EXPECT_EQ(RemoveOrphanTempFiles(Folder().c_str(), 0), 0u);
    EXPECT_TRUE(Exists("ZEL5E2.TMP"));
}

TEST_F(TempFileSweepTest, TheMarkEndsWhereverTheFileWasPut) {
    Make("ZEL42.TMP", false);
    HANDLE mark = OpenTempFileMark(Win("ZEL42.TMP").c_str());
    ASSERT_NE(mark, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileAttributesW(Win("ZEL42.TMP").c_str()), FILE_ATTRIBUTE_TEMPORARY);
    EXPECT_TRUE(IsTempFileInUseOrLeft(Win("ZEL42.TMP").c_str()));
    // The mark keeps nobody from renaming the file into its place, or from
    // opening it without sharing.
    HANDLE exclusive = CreateFileW(Win("ZEL42.TMP").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    CloseHandle(exclusive);
    ASSERT_TRUE(MoveFileExW(Win("ZEL42.TMP").c_str(), Win("ZEL43.TMP").c_str(), 0));
    EXPECT_TRUE(CloseTempFileMark(mark));
    EXPECT_EQ(GetFileAttributesW(Win("ZEL43.TMP").c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(IsTempFileInUseOrLeft(Win("ZEL43.TMP").c_str()));
}

TEST_F(TempFileSweepTest, ABatchGoesOnWhereTheLastStopped) {
    constexpr int kOrphans = 10;
    for (int i = 0; i < kOrphans; ++i) Make("ZEL" + std::to_string(100 + i) + ".TMP", true);
    // Three entries a call: 3, 3, 3, then the last one and the end.
    DWORD total = 0;
    for (DWORD expected : {3u, 3u, 3u, 1u}) {
        const DWORD removed = RemoveOrphanTempFiles(Folder().c_str(), 3);
        EXPECT_EQ(removed, expected);
        total += removed;
    }
    EXPECT_EQ(total, static_cast<DWORD>(kOrphans));
    // Past the end, the next call starts at the top again.
    Make("ZEL200.TMP", true);
    EXPECT_EQ(RemoveOrphanTempFiles(Folder().c_str(), 3), 1u);
    EXPECT_FALSE(Exists("ZEL200.TMP"));
}

TEST_F(TempFileSweepTest, AFolderThatCannotBeReadRemovesNothing) {
    SetLastError(0);
    EXPECT_EQ(RemoveOrphanTempFiles(Utf8ToUtf16(windowsSb_ + "\\missing\\").c_str(), 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
