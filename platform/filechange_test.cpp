// The change time of a file: set by writes, renames, links and changes of
// mode or times, which `mv` and `ln` do not show in the write time; kept by
// reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/file.h"
#include "platform/filechange.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/wintime.h"
#include "tests/support/fileclock.h"
#include "tests/support/tempdir.h"

namespace {

// Each time as one 64-bit number, so that two readings compare as plain integers; both stay 0 when
// the file cannot be opened.
struct Times {
    ULONGLONG write = 0;
    ULONGLONG change = 0;
};

// The times of the file at `path`, read from a handle opened on it.
Times TimesOf(const std::string& path) {
    Times t;
    HANDLE h = CreateFileW(Utf8ToUtf16(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, h) << path;
    // EXPECT_NE only records the failure and goes on, so this return keeps the invalid handle away
    // from the calls below.
    if (h == INVALID_HANDLE_VALUE) return t;
    FILETIME write{}, change{};
    EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &write));
    EXPECT_TRUE(GetFileChangeTime(h, &change));
    CloseHandle(h);
    t.write = FileTimeToQuad(write);
    t.change = FileTimeToQuad(change);
    return t;
}

TEST(FileChangeTime, IsTheInodeChangeTime) {
    testsupport::TempDir dir("filechange");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.path() + "/f.dat";
    testsupport::WriteAll(path, "content");
    // Both sides go through TimespecToFileTime, so cutting nanoseconds down to the 100 ns units of
    // a FILETIME cannot make them differ.
    EXPECT_EQ(FileTimeToQuad(TimespecToFileTime(testsupport::ChangeTimeOf(path))), TimesOf(path).change);

    FILETIME out{};
    // A valid output pointer gets past the parameter check, so the error seen is the one for the
    // handle.
    EXPECT_FALSE(GetFileChangeTime(INVALID_HANDLE_VALUE, &out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(FileChangeTime, SetByEveryChangeOfTheFileButNotByReading) {
    struct Case {
        const char* name;
        // Changes (or reads) the file "f.dat" of `dir`; the file then stands
        // at the name returned.
        std::function<std::string(const std::string& dir)> act;
        // Compared for equality, not order, because one case moves the write time backwards.
        bool writeTimeKept;
        bool changed;
    } cases[] = {
        {"read",
         [](const std::string& d) {
             // Reading may move the access time, but that update leaves the ctime alone.
             EXPECT_EQ("content", testsupport::ReadAll(d + "/f.dat"));
             return std::string("/f.dat");
         },
         true, false},
        {"written",
         [](const std::string& d) {
             testsupport::WriteAll(d + "/f.dat", "other");
             return std::string("/f.dat");
         },
         false, true},
        {"renamed into place (mv)",
         [](const std::string& d) {
             EXPECT_EQ(0, rename((d + "/f.dat").c_str(), (d + "/g.dat").c_str()));
             return std::string("/g.dat");
         },
         true, true},
        {"linked into place (ln)",
         [](const std::string& d) {
             // The new name leads to the same inode, whose link count rises from 1 to 2: that sets
             // the ctime, while the data and its write time stay.
             EXPECT_EQ(0, link((d + "/f.dat").c_str(), (d + "/g.dat").c_str()));
             return std::string("/g.dat");
         },
         true, true},
        {"mode changed",
         [](const std::string& d) {
             EXPECT_EQ(0, chmod((d + "/f.dat").c_str(), 0640));
             return std::string("/f.dat");
         },
         true, true},
        {"write time set back",
         [](const std::string& d) {
             // 1000000 seconds after the epoch is 12 January 1970, far before the write, yet the
             // ctime still moves forward because the kernel stamps it with the present.
             const timespec times[2] = {{1000000, 0}, {1000000, 0}};
             EXPECT_EQ(0, utimensat(AT_FDCWD, (d + "/f.dat").c_str(), times, 0));
             return std::string("/f.dat");
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("filechange");
        ASSERT_TRUE(dir.ok());
        testsupport::WriteAll(dir.path() + "/f.dat", "content");
        const Times before = TimesOf(dir.path() + "/f.dat");
        // File times advance in coarse clock steps: a change within the same step as the first
        // write would get an equal ctime and fail the strict EXPECT_GT below.
        testsupport::WaitForFileClockPast(dir.path() + "/f.dat");
        // The action runs while the argument is built, so before TimesOf opens the file; after the
        // rename it returns "/g.dat", and the times are read there, as "/f.dat" is gone.
        const Times after = TimesOf(dir.path() + c.act(dir.path()));
        EXPECT_EQ(c.writeTimeKept, after.write == before.write);
        if (c.changed) {
            EXPECT_GT(after.change, before.change);
        } else {
            EXPECT_EQ(after.change, before.change);
        }
    }
}

}  // namespace
