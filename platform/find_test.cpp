#include "platform/find.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

std::string Narrow(std::u16string_view s) { return Utf16ToUtf8(s); }

class FindTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        const std::string dir = sb_ + "/c/dir";
        fs::create_directories(dir + "/sub");
        for (const char* name : {"b.txt", "A.txt", "a1.txt", "_u.dat", "Zeta", "noext", "Readme.MD"}) {
            std::ofstream(dir + "/" + name) << "12345";
        }
        std::string map = "C=" + sb_ + "/c";
        setenv("ZELSV_DRIVES", map.c_str(), 1);
        ReloadDriveMap();
    }
    void TearDown() override {
        unsetenv("ZELSV_DRIVES");
        ReloadDriveMap();
    }

    // Every name a search reports, in order; checks the end of the search.
    static std::vector<std::string> Names(const std::u16string& pattern) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(pattern.c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return names;
        do {
            names.push_back(Narrow(data.cFileName));
        } while (FindNextFileW(h, &data));
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(h));
        return names;
    }

    testsupport::TempDir tmp_{"find"};
    const std::string sb_ = tmp_.path();
};

using V = std::vector<std::string>;

TEST_F(FindTest, OrderIsByUpperCasedName) {
    // Upper-cased, '_' (0x5F) sorts after the letters; ". " and ".." first.
    EXPECT_EQ(Names(u"C:\\dir\\*"),
              (V{".", "..", "A.txt", "a1.txt", "b.txt", "noext", "Readme.MD", "sub", "Zeta", "_u.dat"}));
}

TEST_F(FindTest, Wildcards) {
    struct Case {
        std::u16string pattern;
        V expected;
    } cases[] = {
        {u"C:\\dir\\*.*",
         {".", "..", "A.txt", "a1.txt", "b.txt", "noext", "Readme.MD", "sub", "Zeta", "_u.dat"}},
        {u"C:\\dir\\*.txt", {"A.txt", "a1.txt", "b.txt"}},
        {u"C:\\dir\\*.TXT", {"A.txt", "a1.txt", "b.txt"}},
        {u"C:\\dir\\?.txt", {"A.txt", "b.txt"}},
        {u"C:\\dir\\a?.txt", {"A.txt", "a1.txt"}},  // '?' may stand for nothing before a dot
        {u"C:\\dir\\?", {}},                        // no one-letter names, "." is not one
        {u"C:\\dir\\????", {"sub", "Zeta"}},
        {u"C:\\dir\\noext.*", {"noext"}},
        {u"C:\\dir\\*.md", {"Readme.MD"}},
        {u"C:\\dir\\*u*", {"sub", "_u.dat"}},
        {u"C:/dir/ZETA", {"Zeta"}},
        {u"c:\\DIR\\B.TXT", {"b.txt"}},
        {u"C:\\dir\\b.txt", {"b.txt"}},
        {u"C:\\dir\\sub", {"sub"}},
        {u"C:\\*", {"dir"}},  // a root has no "." or ".."
        {u"C:\\dir\\sub\\..\\*.md", {"Readme.MD"}},
        {u"\\\\?\\C:\\dir\\*.md", {"Readme.MD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.pattern));
        EXPECT_EQ(Names(c.pattern), c.expected);
    }
}

// A star right before a dot never takes the last dot of a name, and a dot at
// the end of a pattern (kept, not trimmed as in other names) matches a dot or
// the end of the name: "*." finds the names without an extension, "*.?" those
// whose extension has at most one character.
TEST_F(FindTest, StarBeforeADotAndAClosingDot) {
    const std::string dir = sb_ + "/c/dots";
    fs::create_directories(dir);
    for (const char* name : {"abc", "a.txt", "b.c", "x.y.z", "t.tar.gz"}) std::ofstream(dir + "/" + name) << "1";
    struct Case {
        std::u16string pattern;
        V expected;
    } cases[] = {
        {u"C:\\dots\\*.", {".", "..", "abc"}},
        {u"C:\\dots\\a*.", {"abc"}},
        {u"C:\\dots\\*.?", {".", "..", "abc", "b.c", "x.y.z"}},
        {u"C:\\dots\\*.??", {".", "..", "abc", "b.c", "t.tar.gz", "x.y.z"}},
        {u"C:\\dots\\*.???", {".", "..", "a.txt", "abc", "b.c", "t.tar.gz", "x.y.z"}},
        {u"C:\\dots\\*.gz", {"t.tar.gz"}},
        {u"C:\\dots\\t*.gz", {"t.tar.gz"}},
        {u"C:\\dots\\x*.z", {"x.y.z"}},
        {u"C:\\dots\\*.*", {".", "..", "a.txt", "abc", "b.c", "t.tar.gz", "x.y.z"}},
        {u"\\\\?\\C:\\dots\\*.", {".", "..", "abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.pattern));
        EXPECT_EQ(Names(c.pattern), c.expected);
    }
}

TEST_F(FindTest, Failures) {
    struct Case {
        std::u16string pattern;
        DWORD error;
    } cases[] = {
        {u"C:\\dir\\", ERROR_FILE_NOT_FOUND},
        {u"C:\\dir/", ERROR_FILE_NOT_FOUND},
        {u"C:\\", ERROR_FILE_NOT_FOUND},
        {u"C:\\dir\\*.xyz", ERROR_FILE_NOT_FOUND},
        {u"C:\\dir\\none", ERROR_FILE_NOT_FOUND},
        {u"C:\\nodir\\*", ERROR_PATH_NOT_FOUND},
        {u"C:\\dir\\b.txt\\*", ERROR_PATH_NOT_FOUND},
        {u"E:\\*", ERROR_PATH_NOT_FOUND},
        {u"\\\\nosrv\\s\\*", ERROR_BAD_NETPATH},
        {u"C:\\dir\\a|b*", ERROR_INVALID_NAME},
        {u"C:\\d*r\\*", ERROR_INVALID_NAME},  // wildcards only in the last name
        {u"", ERROR_PATH_NOT_FOUND},
    };
    const std::size_t handles = HandleCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.pattern));
        WIN32_FIND_DATAW data;
        SetLastError(0);
        EXPECT_EQ(FindFirstFileW(c.pattern.c_str(), &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A file where the folder should be: the answer does not depend on an
    // errno left over from an earlier call.
    for (int leftover : {0, EACCES}) {
        WIN32_FIND_DATAW data;
        errno = leftover;
        EXPECT_EQ(FindFirstFileW(u"C:\\dir\\b.txt\\*", &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << leftover;
    }
    EXPECT_EQ(HandleCount(), handles);
}

TEST_F(FindTest, RecordContents) {
    const std::string dir = sb_ + "/c/dir";
    // A 5 GiB sparse file: the size needs the high word.
    {
        int fd = open((dir + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 0x140000123LL), 0);
        close(fd);
    }
    // Known times: 10^9 s after 1970 and half a second.
    struct timespec times[2];
    times[0] = {1000000000, 250000000};  // access
    times[1] = {1000000000, 500000000};  // write
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/big.bin").c_str(), times, 0), 0);
    ASSERT_EQ(chmod((dir + "/b.txt").c_str(), 0444), 0);

    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(u"C:\\dir\\BIG.BIN", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Narrow(data.cFileName), "big.bin");
    EXPECT_EQ(data.nFileSizeHigh, 1u);
    EXPECT_EQ(data.nFileSizeLow, 0x40000123u);
    const ULONGLONG write = 116444736000000000ULL + 1000000000ULL * 10000000ULL + 5000000ULL;
    const ULONGLONG access = write - 2500000ULL;
    EXPECT_EQ((ULONGLONG(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime,
              write);
    EXPECT_EQ((ULONGLONG(data.ftLastAccessTime.dwHighDateTime) << 32) | data.ftLastAccessTime.dwLowDateTime,
              access);
    EXPECT_EQ(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY), 0u);
    EXPECT_EQ(data.cAlternateFileName[0], 0);
    EXPECT_TRUE(FindClose(h));

    h = FindFirstFileW(u"C:\\dir\\sub", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(data.nFileSizeHigh | data.nFileSizeLow, 0u);
    EXPECT_TRUE(FindClose(h));

    h = FindFirstFileW(u"C:\\dir\\b.txt", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_TRUE(FindClose(h));
}

TEST_F(FindTest, HandlesAndEndOfSearch) {
    const std::size_t handles = HandleCount();
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(u"C:\\dir\\?.txt", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(HandleCount(), handles + 1);
    EXPECT_EQ(Narrow(data.cFileName), "A.txt");
    ASSERT_TRUE(FindNextFileW(h, &data));
    EXPECT_EQ(Narrow(data.cFileName), "b.txt");
    // At the end, and again: no more files, the record untouched.
    for (int i = 0; i < 2; ++i) {
        SetLastError(0);
        EXPECT_FALSE(FindNextFileW(h, &data));
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_EQ(Narrow(data.cFileName), "b.txt");
    }
    // The search was read at the start: a file made now is not seen.
    std::ofstream(sb_ + "/c/dir/c.txt") << "x";
    EXPECT_FALSE(FindNextFileW(h, &data));

    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(HandleCount(), handles);
    SetLastError(0);
    EXPECT_FALSE(FindClose(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Another kind of handle is not a search and stays open.
    struct Other : KernelObject {};
    HANDLE other = InsertHandle(std::make_shared<Other>());
    SetLastError(0);
    EXPECT_FALSE(FindNextFileW(other, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(other));
    EXPECT_NE(LookupHandle(other), nullptr);
    EXPECT_TRUE(CloseHandle(other));
}

}  // namespace
