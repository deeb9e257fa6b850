#include "platform/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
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

}  // namespace
