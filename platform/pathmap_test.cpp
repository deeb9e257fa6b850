#include "platform/pathmap.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/fileroot.h"
#include "platform/lasterror.h"
#include "platform/realplace.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

std::string Narrow(std::u16string_view s) { return Utf16ToUtf8(s); }

void SetMap(const std::string& value) {
    setenv("ZELSV_DRIVES", value.c_str(), 1);
    ReloadDriveMap();
}

class PathMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        fs::create_directories(sb_ + "/c/Maps/Data");
        fs::create_directories(sb_ + "/c/deep/er");
        fs::create_directories(sb_ + "/share");
        fs::create_directories(sb_ + "/cx");
        std::ofstream(sb_ + "/c/Maps/Town.PRJ") << "x";
        std::ofstream(sb_ + "/share/x.txt") << "x";
        SetMap("C=" + sb_ + "/c;D=" + sb_ + "/c/deep;\\\\srv\\share=" + sb_ + "/share;Z=/");
        ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Maps"));
    }
    void TearDown() override {
        unsetenv("ZELSV_DRIVES");
        ReloadDriveMap();
    }

    testsupport::TempDir tmp_{"pathmap"};
    const std::string sb_ = tmp_.path();
};

struct MapCase {
    std::u16string windows;
    std::string linux;  // "@" stands for the sandbox
    DWORD error;        // 0: the mapping succeeds
};

void RunMapCases(const std::string& sb, const std::vector<MapCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.windows.substr(0, 60)));
        std::string out = "untouched";
        SetLastError(0);
        bool ok = MapWindowsPath(c.windows.c_str(), out);
        if (c.error == 0) {
            ASSERT_TRUE(ok) << "error " << GetLastError();
            std::string expected = c.linux;
            if (!expected.empty() && expected[0] == '@') expected = sb + expected.substr(1);
            EXPECT_EQ(out, expected);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(out, "untouched");
        }
    }
}

TEST_F(PathMapTest, DrivesSharesAndNames) {
    RunMapCases(sb_, {
        // drive paths, existing names as written
        {u"C:\\Maps\\Town.PRJ", "@/c/Maps/Town.PRJ", 0},
        {u"C:\\", "@/c/", 0},
        {u"C:\\Maps\\", "@/c/Maps/", 0},
        {u"D:\\er", "@/c/deep/er", 0},
        // relative to the current folder C:\Maps, rooted on its drive
        {u"Town.PRJ", "@/c/Maps/Town.PRJ", 0},
        {u"/tmp/x", "@/c/tmp/x", 0},
        // ".." never climbs above the mapped root
        {u"C:\\..\\..\\etc\\passwd", "@/c/etc/passwd", 0},
        {u"C:\\..\\etc\\passwd", "@/c/etc/passwd", 0},
        {u"\\\\srv\\share\\..\\c", "@/share/c", 0},
        {u"..\\..\\..\\share", "@/c/share", 0},
        {u"D:\\er\\..\\..\\..\\Maps", "@/c/deep/Maps", 0},
        // shares: server and share compare without case
        {u"\\\\SRV\\Share\\x.txt", "@/share/x.txt", 0},
        {u"//srv/share/../../x.txt", "@/share/x.txt", 0},
        {u"\\\\srv\\share", "@/share", 0},
        {u"\\\\other\\share\\x", "", ERROR_BAD_NETPATH},
        {u"\\\\srv\\nosuch\\x", "", ERROR_BAD_NETPATH},
        {u"\\\\srv", "", ERROR_BAD_NETPATH},
        // an unmapped drive is a missing path
        {u"E:\\x", "", ERROR_PATH_NOT_FOUND},
        {u"", "", ERROR_PATH_NOT_FOUND},
        // names Windows refuses
        {u"C:\\a<b", "", ERROR_INVALID_NAME},
        {u"C:\\a>b", "", ERROR_INVALID_NAME},
        {u"C:\\a|b", "", ERROR_INVALID_NAME},
        {u"C:\\a\"b", "", ERROR_INVALID_NAME},
        {u"C:\\a?b", "", ERROR_INVALID_NAME},
        {u"C:\\dir*\\b", "", ERROR_INVALID_NAME},
        {u"C:\\sub\\a:b", "", ERROR_INVALID_NAME},
        {u"C:\\a\tb", "", ERROR_INVALID_NAME},
        {u"C:\\" + std::u16string(255, u'n'), "@/c/" + std::string(255, 'n'), 0},
        {u"C:\\" + std::u16string(256, u'n') + u"\\x", "", ERROR_FILENAME_EXCED_RANGE},
        {u"C:\\" + std::u16string(128, u'\u00e9'), "", ERROR_FILENAME_EXCED_RANGE},
        {u"C:\\" + std::u16string(85, u'\u3042'), "@/c/" + Utf16ToUtf8(std::u16string(85, u'\u3042')), 0},
        {u"C:\\" + std::u16string(86, u'\u3042'), "", ERROR_FILENAME_EXCED_RANGE},
        // the long form: taken literally, no "." or ".."
        {u"\\\\?\\C:\\Maps\\Town.PRJ", "@/c/Maps/Town.PRJ", 0},
        {u"\\\\?\\UNC\\srv\\share\\x.txt", "@/share/x.txt", 0},
        {u"\\\\?\\C:\\Maps\\..\\x", "", ERROR_INVALID_NAME},
        {u"\\\\?\\\\etc\\passwd", "", ERROR_PATH_NOT_FOUND},
    });
}

TEST_F(PathMapTest, LinuxPathLengthLimit) {
    // 20 names of 250 characters: each name is valid, the whole is too long.
    std::u16string longPath = u"C:";
    for (int i = 0; i < 20; ++i) longPath += u"\\" + std::u16string(250, u'a');
    std::string out;
    EXPECT_FALSE(MapWindowsPath(longPath.c_str(), out));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(PathMapTest, CaseInsensitiveFallbackToExistingNames) {
    // A second name differing only in case: the smaller in byte order wins.
    std::ofstream(sb_ + "/c/Maps/town.prj") << "y";
    RunMapCases(sb_, {
        {u"c:\\maps\\TOWN.prj", "@/c/Maps/Town.PRJ", 0},
        {u"C:\\Maps\\town.prj", "@/c/Maps/town.prj", 0},  // exact name wins
        {u"C:\\MAPS\\data\\", "@/c/Maps/Data/", 0},
        // a missing name keeps its case; nothing below it is looked up
        {u"C:\\maps\\New.txt", "@/c/Maps/New.txt", 0},
        {u"C:\\maps\\Missing\\data", "@/c/Maps/Missing/data", 0},
        {u"\\\\srv\\share\\X.TXT", "@/share/x.txt", 0},
    });
}

// The second and later mappings of a text on a thread reuse what the first
// made of it without the file system. Each step changes one thing a mapping
// depends on and maps texts that thread already mapped (each twice, the
// second from what the first kept): a change the kept mapping missed shows
// as the old answer.
TEST_F(PathMapTest, TheSameTextMapsAfreshAfterEachChange) {
    struct Step {
        const char* change;
        std::function<void()> make;
        std::vector<MapCase> cases;
    };
    const std::vector<Step> steps = {
        {"none", [] {},
         {{u"C:\\Maps\\Town.PRJ", "@/c/Maps/Town.PRJ", 0},
          {u"C:\\maps\\NEW.txt", "@/c/Maps/NEW.txt", 0},
          {u"Town.PRJ", "@/c/Maps/Town.PRJ", 0},
          {u"E:\\x", "", ERROR_PATH_NOT_FOUND}}},
        {"a file made in another case",
         [&] { std::ofstream(sb_ + "/c/Maps/new.TXT") << "n"; },
         {{u"C:\\maps\\NEW.txt", "@/c/Maps/new.TXT", 0}}},
        {"its folder renamed to another case",
         [&] { fs::rename(sb_ + "/c/Maps", sb_ + "/c/MAPS"); },
         {{u"C:\\Maps\\Town.PRJ", "@/c/MAPS/Town.PRJ", 0},
          {u"C:\\maps\\NEW.txt", "@/c/MAPS/new.TXT", 0},
          {u"Town.PRJ", "@/c/MAPS/Town.PRJ", 0}}},
        {"the file removed",
         [&] { fs::remove(sb_ + "/c/MAPS/new.TXT"); },
         {{u"C:\\maps\\NEW.txt", "@/c/MAPS/NEW.txt", 0}}},
        {"the current folder changed",
         [&] { ASSERT_TRUE(SetCurrentDirectoryW(u"D:\\er")); },
         {{u"Town.PRJ", "@/c/deep/er/Town.PRJ", 0},
          {u"C:\\Maps\\Town.PRJ", "@/c/MAPS/Town.PRJ", 0}}},
        {"the drive map read again",
         [&] { SetMap("C=" + sb_ + "/share;E=" + sb_ + "/c"); },
         {{u"C:\\Maps\\Town.PRJ", "@/share/Maps/Town.PRJ", 0},
          {u"E:\\x", "@/c/x", 0},
          {u"\\\\srv\\share\\x.txt", "", ERROR_BAD_NETPATH}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        for (int again = 0; again < 2; ++again) RunMapCases(sb_, step.cases);
    }
}

// A file root decides which paths map at all: a mapping kept under one root
// is not the answer under another, nor under a new root made where an old
// one was, nor without a root.
TEST_F(PathMapTest, TheSameTextMapsAfreshUnderAnotherFileRoot) {
    const std::u16string inC = u"C:\\Maps\\Town.PRJ", inShare = u"\\\\srv\\share\\x.txt";
    struct Case {
        const char* root;  // "": none
        DWORD inC, inShare;  // 0: maps as without a root
    } cases[] = {
        {"", 0, 0},
        {"/c", 0, ERROR_ACCESS_DENIED},
        {"/share", ERROR_ACCESS_DENIED, 0},
        {"/c/Maps", 0, ERROR_ACCESS_DENIED},
        {"/c/deep", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"/share", ERROR_ACCESS_DENIED, 0},
        {"", 0, 0},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("root ") + c.root);
            // Each root goes before the next is made: the next may take its
            // place in memory.
            std::shared_ptr<const FileRoot> root;
            if (*c.root) {
                root = FileRoot::Open(sb_ + c.root);
                ASSERT_TRUE(root);
            }
            ScopedFileRoot scope(root);
            for (int again = 0; again < 2; ++again) {
                RunMapCases(sb_, {{inC, c.inC ? "" : "@/c/Maps/Town.PRJ", c.inC},
                                  {inShare, c.inShare ? "" : "@/share/x.txt", c.inShare}});
            }
        }
    }
}

// A mapping asked for while another is under way on the same thread (here
// by an observer of file calls) leaves the outer one's answer whole, however
// many paths it maps.
TEST_F(PathMapTest, AMappingWithinAMappingLeavesTheOuterOneWhole) {
    auto root = FileRoot::Open(sb_ + "/c");
    ASSERT_TRUE(root);
    ScopedFileRoot scope(root);
    int inner = 0;
    SetFileCallObserverForTest([&](const std::string&) {
        if (inner > 0) return;
        ++inner;
        for (int i = 0; i < 20; ++i) {
            std::string out;
            const std::u16string other = u"C:\\deep\\n" + Utf8ToUtf16(std::to_string(i)) + u".dat";
            EXPECT_TRUE(MapWindowsPath(other.c_str(), out));
            EXPECT_EQ(out, sb_ + "/c/deep/n" + std::to_string(i) + ".dat");
        }
        --inner;
    });
    for (int again = 0; again < 3; ++again) {
        RunMapCases(sb_, {{u"c:\\maps\\TOWN.prj", "@/c/Maps/Town.PRJ", 0},
                          {u"C:\\Maps\\Data\\..\\Town.PRJ", "@/c/Maps/Town.PRJ", 0}});
        std::string real;
        ASSERT_TRUE(RealPathOfWindowsPath(u"C:\\MAPS\\town.prj", real)) << GetLastError();
        EXPECT_EQ(real, fs::canonical(sb_).string() + "/c/Maps/Town.PRJ");
    }
    SetFileCallObserverForTest(nullptr);
}

// Waits until the coarse clock, the one file times come from, has passed
// the folder's change time: only then may a listing of it be kept.
void WaitUntilSettled(const std::string& folder) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    for (;;) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(PathMapListingTest, KeptListingAnswersOnlyWhileTheFolderIsUnchanged) {
    // tmpfs keeps folder times to the nanosecond, so listings there are kept.
    testsupport::TempDir tmp("pathmap-list", "/dev/shm");
    struct statfs where {};
    if (!tmp.ok() || statfs(tmp.path().c_str(), &where) != 0 || where.f_type != 0x01021994)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    const std::string dir = tmp.path() + "/Maps";
    fs::create_directories(dir);
    std::ofstream(dir + "/Town.PRJ") << "x";
    SetMap("C=" + tmp.path());
    auto map = [](const std::u16string& windows) {
        std::string out;
        EXPECT_TRUE(MapWindowsPath(windows.c_str(), out)) << GetLastError();
        return out;
    };
    const std::u16string missing = u"C:\\Maps\\Range$1$2.dat";

    WaitUntilSettled(dir);
    const std::uint64_t reads = FolderReadsForTest();
    EXPECT_EQ(map(missing), dir + "/Range$1$2.dat");
    EXPECT_EQ(map(u"C:\\Maps\\TOWN.prj"), dir + "/Town.PRJ");
    EXPECT_EQ(map(missing), dir + "/Range$1$2.dat");
    EXPECT_EQ(FolderReadsForTest(), reads + 1) << "the folder was read again though unchanged";

    // Whatever changes the folder shows at once, in the same clock tick too.
    std::ofstream(dir + "/RANGE$1$2.DAT") << "y";
    EXPECT_EQ(map(missing), dir + "/RANGE$1$2.DAT");
    fs::rename(dir + "/RANGE$1$2.DAT", dir + "/range$1$2.DAT");
    EXPECT_EQ(map(missing), dir + "/range$1$2.DAT");
    fs::remove(dir + "/range$1$2.DAT");
    EXPECT_EQ(map(missing), dir + "/Range$1$2.dat");
    fs::remove(dir + "/Town.PRJ");
    EXPECT_EQ(map(u"C:\\Maps\\TOWN.prj"), dir + "/TOWN.prj");

    // A link put in a name the listing lacks is seen for where it leads,
    // the folder once read and unchanged before.
    fs::create_directories(tmp.path() + "/Outside");
    WaitUntilSettled(dir);
    EXPECT_EQ(map(missing), dir + "/Range$1$2.dat");
    RealPathResolver before;
    EXPECT_EQ(RealPlaceOf(before, missing.c_str(), u"C:\\Maps"), RealPlace::Below);
    fs::create_directory_symlink(tmp.path() + "/Outside", dir + "/Range$1$2.dat");
    RealPathResolver after;
    EXPECT_EQ(RealPlaceOf(after, missing.c_str(), u"C:\\Maps"), RealPlace::Outside);
    fs::remove(dir + "/Range$1$2.dat");

    // Another folder in the same place is read, not taken for the old one.
    WaitUntilSettled(dir);
    EXPECT_EQ(map(missing), dir + "/Range$1$2.dat");
    fs::rename(dir, tmp.path() + "/Old");
    fs::create_directories(dir);
    std::ofstream(dir + "/RANGE$1$2.dat") << "z";
    EXPECT_EQ(map(missing), dir + "/RANGE$1$2.dat");
    unsetenv("ZELSV_DRIVES");
    ReloadDriveMap();
}

TEST_F(PathMapTest, DriveMapFromTheEnvironment) {
    struct Case {
        std::string env;  // "@" stands for the sandbox; nullptr-like "-" unsets
        std::u16string windows;
        std::string linux;
        DWORD error;
    } cases[] = {
        // unset: Z=/ alone, and a POSIX path is a rooted path on Z:
        {"-", u"Z:\\etc\\passwd", "/etc/passwd", 0},
        {"-", u"/etc/passwd", "/etc/passwd", 0},
        {"-", u"C:\\x", "", ERROR_PATH_NOT_FOUND},
        // letters without case, with or without the colon, trailing slashes
        {"c:=@/c/;z=/", u"C:\\Maps", "@/c/Maps", 0},
        {"c:=@/c/;z=/", u"z:\\etc", "/etc", 0},
        {" C = @/c ; ", u"C:\\Maps", "@/c/Maps", 0},
        // the last entry for a key wins; unreadable entries are skipped
        {"C=/nowhere;C=@/c;Q=relative;junk;=;7=/x", u"c:\\Maps", "@/c/Maps", 0},
        {"C=@/c;Q=relative", u"Q:\\x", "", ERROR_PATH_NOT_FOUND},
        // no usable entry at all: the default
        {"Q=relative;junk", u"Z:\\etc", "/etc", 0},
        // shares written with either separator
        {"//Srv/Sh=@/share", u"\\\\srv\\SH\\x.txt", "@/share/x.txt", 0},
        {"\\\\srv\\sh\\extra=@/share", u"\\\\srv\\sh\\x", "", ERROR_BAD_NETPATH},
        // without Z:, a POSIX path is rooted on the current drive
        {"C=@/c", u"/Maps", "@/c/Maps", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env + " " + Narrow(c.windows));
        if (c.env == "-") {
            unsetenv("ZELSV_DRIVES");
            ReloadDriveMap();
        } else {
            std::string env = c.env;
            for (std::size_t p; (p = env.find('@')) != std::string::npos;) env.replace(p, 1, sb_);
            SetMap(env);
        }
        RunMapCases(sb_, {{c.windows, c.linux, c.error}});
    }
}

TEST_F(PathMapTest, WindowsFormOfLinuxPaths) {
    struct Case {
        std::string linux;  // "@" stands for the sandbox
        std::string windows;
    } cases[] = {
        {"@/c/Maps/Town.PRJ", "C:\\Maps\\Town.PRJ"},
        {"@/c", "C:\\"},
        {"@/c/deep/er", "D:\\er"},  // the longest mapped root wins
        {"@/c/deep", "D:\\"},
        {"@/share/x.txt", "\\\\srv\\share\\x.txt"},
        {"@/share/", "\\\\srv\\share\\"},
        {"@/c/./Maps/../../share//x.txt", "\\\\srv\\share\\x.txt"},
        {"/etc/passwd", "Z:\\etc\\passwd"},
        {"/", "Z:\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linux);
        std::string linux = c.linux[0] == '@' ? sb_ + c.linux.substr(1) : c.linux;
        EXPECT_EQ(Narrow(WindowsPathFromLinux(linux)), c.windows);
    }
    // A sibling folder whose name only begins like a root is not under it.
    std::string sibling = Narrow(WindowsPathFromLinux(sb_ + "/cx/y"));
    EXPECT_EQ(sibling.substr(0, 3), "Z:\\");
    EXPECT_EQ(sibling.substr(sibling.size() - 5), "\\cx\\y");

    // Two entries for one folder: a drive before a share, A before Z.
    SetMap("\\\\srv\\share=" + sb_ + "/c;E=" + sb_ + "/c;C=" + sb_ + "/c");
    EXPECT_EQ(Narrow(WindowsPathFromLinux(sb_ + "/c/Maps")), "C:\\Maps");
    SetMap("\\\\srv\\share=" + sb_ + "/c;E=" + sb_ + "/c");
    EXPECT_EQ(Narrow(WindowsPathFromLinux(sb_ + "/c/Maps")), "E:\\Maps");

    // Relative Linux paths are taken against the Linux working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(WindowsPathFromLinux("rel/x"), WindowsPathFromLinux(std::string(cwd) + "/rel/x"));
}

TEST_F(PathMapTest, RoundTripAndPathsOutsideTheMap) {
    for (const std::string& linux : {sb_ + "/c/Maps/Town.PRJ", sb_ + "/share/x.txt", sb_ + "/cx"}) {
        SCOPED_TRACE(linux);
        std::u16string windows = WindowsPathFromLinux(linux);
        std::string back;
        ASSERT_TRUE(MapWindowsPath(windows.c_str(), back));
        EXPECT_EQ(back, linux);
    }
    // Without a drive for "/", a path outside the map gets the long form,
    // which names it but does not lead back onto the disk.
    SetMap("C=" + sb_ + "/c");
    std::u16string outside = WindowsPathFromLinux("/etc/passwd");
    EXPECT_EQ(Narrow(outside), "\\\\?\\\\etc\\passwd");
    std::string back = "untouched";
    EXPECT_FALSE(MapWindowsPath(outside.c_str(), back));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(back, "untouched");
}

TEST_F(PathMapTest, MissingPathError) {
    EXPECT_EQ(MissingPathError(sb_ + "/c/Maps/none"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(MissingPathError(sb_ + "/c/Maps/none/"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(MissingPathError(sb_ + "/c/none/x"), ERROR_PATH_NOT_FOUND);
    // A file where a folder should be.
    EXPECT_EQ(MissingPathError(sb_ + "/c/Maps/Town.PRJ/x"), ERROR_PATH_NOT_FOUND);
}

// A folder's real path found once is used again only while nothing on its
// path changed: the folder put aside and a link put in its place shows at
// once, and so does the folder put back.
TEST(PathMapRealPathTest, AFolderReplacedByALinkShowsAtOnce) {
    // tmpfs is a local file system on every machine, so the folder is
    // watched and its real path kept.
    testsupport::TempDir tmp("pathmap-real", "/dev/shm");
    struct statfs where {};
    if (!tmp.ok() || statfs(tmp.path().c_str(), &where) != 0 || where.f_type != 0x01021994)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    const std::string root = fs::canonical(tmp.path()).string();
    fs::create_directories(root + "/data");
    fs::create_directories(root + "/other");
    SetMap("C=" + root);
    auto real = [](const std::u16string& windows) {
        std::string out;
        EXPECT_TRUE(RealPathOfWindowsPath(windows.c_str(), out)) << GetLastError();
        return out;
    };
    const std::u16string file = u"C:\\data\\x.dat", folder = u"C:\\data";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(real(file), root + "/data/x.dat");
            EXPECT_EQ(real(folder), root + "/data");
        }
        fs::rename(root + "/data", root + "/data.aside");
        fs::create_directory_symlink("other", root + "/data");
        EXPECT_EQ(real(file), root + "/other/x.dat");
        EXPECT_EQ(real(folder), root + "/other");
        fs::remove(root + "/data");
        fs::rename(root + "/data.aside", root + "/data");
    }
    unsetenv("ZELSV_DRIVES");
    ReloadDriveMap();
}

}  // namespace
