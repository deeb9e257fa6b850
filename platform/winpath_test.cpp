/*
 * Runs the Windows path functions against real folders and against plain text. The fixture builds
 * a temporary tree, maps parts of it as drives and a share through an environment variable, and
 * makes a known folder current, so that expected full paths can be written out as constants. Tests
 * of purely lexical functions do without the fixture. The environment variable, the drive map and
 * the current folder belong to the whole process, so a test that changes the variable must reload
 * the map afterwards and put both back before it ends.
 */
#include "platform/winpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// UTF-8 text lets a failed comparison print readable paths instead of lists of UTF-16 units.
std::string Narrow(std::u16string_view s) { return Utf16ToUtf8(s); }

// A sandbox mapped as C: (with C:\work\sub as the current folder), D: and
// the share \\srv\share.
class WinPathTest : public ::testing::Test {
protected:
    // The order matters: the folders must exist before SetCurrentDirectoryW, which stats its
    // target, and the map must be loaded before that call, because a reload forgets the current
    // folder and the folders remembered for each drive. That is also why "D:foo" starts out as
    // "D:\foo" in every fixture test.
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        fs::create_directories(root_ / "c/work/sub");
        fs::create_directories(root_ / "c/Maps");
        fs::create_directories(root_ / "d/dd");
        fs::create_directories(root_ / "share");
        std::ofstream(root_ / "c/Maps/Town.prj") << "x";
        std::string map = "C=" + (root_ / "c").string() + ";D=" + (root_ / "d").string() +
                          ";\\\\srv\\share=" + (root_ / "share").string();
        setenv("ZELSV_DRIVES", map.c_str(), 1);
        ReloadDriveMap();
        ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\work\\sub"));
    }
    // Removing the variable is not enough: without the reload, the next test would still see the
    // sandbox's drives and its current folder.
    void TearDown() override {
        unsetenv("ZELSV_DRIVES");
        ReloadDriveMap();
    }

    // The returned length leaves out the terminator, so buf and n together give exactly the
    // folder's text.
    static std::u16string Current() {
        WCHAR buf[MAX_PATH];
        DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
        EXPECT_GT(n, 0u);
        return std::u16string(buf, n);
    }

    // Must stay declared before root_, which is initialized from it; members are initialized in
    // order of declaration.
    testsupport::TempDir tmp_{"winpath"};
    const fs::path root_ = tmp_.path();
};

// The length of `expected` is also the return value the test demands.
struct FullPathCase {
    std::u16string input;
    std::u16string expected;
    const char16_t* filePart;  // null: the path ends with a separator
};

TEST_F(WinPathTest, FullPathGrammar) {
    // In "..\..\..\..\x" the first two ".." remove "sub" and "work" and the other two find nothing
    // left to remove, giving "C:\x". In "C:\a\..." the last name is trimmed to nothing, which
    // leaves "C:\a\" and no file part. For "\\srv\share\a\.." the file part is "share", since it
    // is simply the text after the last separator, even when that text belongs to the root.
    const FullPathCase cases[] = {
        // relative paths against the current folder C:\work\sub
        {u"a\\b.txt", u"C:\\work\\sub\\a\\b.txt", u"b.txt"},
        {u".", u"C:\\work\\sub", u"sub"},
        {u".\\", u"C:\\work\\sub\\", nullptr},
        {u"..\\x", u"C:\\work\\x", u"x"},
        {u"..\\..\\..\\..\\x", u"C:\\x", u"x"},
        {u"..\\..\\..\\x", u"C:\\x", u"x"},
        {u"C:\\..\\x", u"C:\\x", u"x"},
        // "." and ".." folded, clamped at the drive root
        {u"C:\\a\\.\\b\\..\\c", u"C:\\a\\c", u"c"},
        {u"C:\\a\\..\\..\\..", u"C:\\", nullptr},
        {u"C:\\a\\b\\..\\", u"C:\\a\\", nullptr},
        // "/" separators, repeated separators, drive letter case
        {u"c:/a//b///c", u"C:\\a\\b\\c", u"c"},
        {u"C:\\a\\b\\", u"C:\\a\\b\\", nullptr},
        // trailing dots and spaces: only the last name loses them
        {u"C:\\a\\name. . .", u"C:\\a\\name", u"name"},
        {u"C:\\a\\...", u"C:\\a\\", nullptr},
        {u"C:\\a.\\b", u"C:\\a.\\b", u"b"},
        {u"C:\\a\\b. \\", u"C:\\a\\b. \\", nullptr},
        // drive-relative and rooted forms
        {u"C:foo", u"C:\\work\\sub\\foo", u"foo"},
        {u"C:", u"C:\\work\\sub", u"sub"},
        {u"D:foo", u"D:\\foo", u"foo"},
        {u"\\root\\x", u"C:\\root\\x", u"x"},
        {u"/srv/maps/a.dat", u"C:\\srv\\maps\\a.dat", u"a.dat"},
        // UNC paths clamp at the share
        {u"\\\\srv\\share\\a\\..\\..\\..\\b", u"\\\\srv\\share\\b", u"b"},
        {u"\\\\srv\\share\\a\\..", u"\\\\srv\\share", u"share"},
        {u"//srv/share/x/", u"\\\\srv\\share\\x\\", nullptr},
        // the long form passes unchanged
        {u"\\\\?\\C:\\a\\..\\b. ", u"\\\\?\\C:\\a\\..\\b. ", u"b. "},
        {u"\\\\?\\UNC\\srv\\share\\x", u"\\\\?\\UNC\\srv\\share\\x", u"x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.input));
        WCHAR buf[MAX_PATH];
        // A start value that is not null: a null afterwards proves that the call wrote it.
        LPWSTR filePart = reinterpret_cast<LPWSTR>(1);
        DWORD n = GetFullPathNameW(c.input.c_str(), MAX_PATH, buf, &filePart);
        // Stops the test on a mismatch, because n is used below as an index into buf and as the
        // bound for filePart.
        ASSERT_EQ(n, c.expected.size());
        EXPECT_EQ(Narrow(std::u16string(buf, n)), Narrow(c.expected));
        EXPECT_EQ(buf[n], 0);
        if (c.filePart == nullptr) {
            EXPECT_EQ(filePart, nullptr);
        } else {
            // The pointer must lead into the caller's buffer, not into the cached text from which
            // the result was copied.
            ASSERT_NE(filePart, nullptr);
            ASSERT_GE(filePart, buf);
            ASSERT_LT(filePart, buf + n);
            EXPECT_EQ(Narrow(filePart), Narrow(c.filePart));
        }
    }
}

TEST_F(WinPathTest, FullPathSizeRules) {
    const std::u16string expected = u"C:\\work\\sub\\abc";  // 15 characters
    WCHAR buf[32];
    // Exactly enough room: the length without the terminator.
    EXPECT_EQ(GetFullPathNameW(u"abc", 16, buf, nullptr), 15u);
    // Read up to the terminator, so this also checks that the 16th unit was written as zero.
    EXPECT_EQ(std::u16string(buf), expected);
    // One short: the size needed with the terminator, buffer untouched.
    for (auto& c : buf) c = u'#';
    // The full path of "abc" is remembered from the call above, yet the size is judged anew on
    // each call: 15 < 15 + 1, so 16 is returned.
    EXPECT_EQ(GetFullPathNameW(u"abc", 15, buf, nullptr), 16u);
    // Units 0 and 14 are the first and last that a copy of the 15 characters would have
    // overwritten.
    EXPECT_EQ(buf[0], u'#');
    EXPECT_EQ(buf[14], u'#');
    EXPECT_EQ(GetFullPathNameW(u"abc", 0, nullptr, nullptr), 16u);

    // Cleared first, so that an error code left by an earlier call cannot pass for the expected
    // one.
    SetLastError(0);
    EXPECT_EQ(GetFullPathNameW(u"", MAX_PATH, buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    SetLastError(0);
    EXPECT_EQ(GetFullPathNameW(nullptr, MAX_PATH, buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WinPathTest, CurrentFolderFollowsSetCurrentDirectory) {
    EXPECT_EQ(Narrow(Current()), "C:\\work\\sub");
    ASSERT_TRUE(SetCurrentDirectoryW(u".."));
    EXPECT_EQ(Narrow(Current()), "C:\\work");

    // The folder of D: is remembered for "D:name" once D: was current; the
    // names keep the case they were given (the disk has "dd").
    ASSERT_TRUE(SetCurrentDirectoryW(u"d:/DD"));
    EXPECT_EQ(Narrow(Current()), "D:\\DD");
    // Leaves D: so that "D:x" below has to use the remembered folder; the closing separator is
    // dropped when the folder is stored.
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Maps\\"));
    EXPECT_EQ(Narrow(Current()), "C:\\Maps");
    WCHAR buf[MAX_PATH];
    ASSERT_GT(GetFullPathNameW(u"D:x", MAX_PATH, buf, nullptr), 0u);
    EXPECT_EQ(Narrow(buf), "D:\\DD\\x");

    ASSERT_TRUE(SetCurrentDirectoryW(u"\\\\SRV\\Share"));
    EXPECT_EQ(Narrow(Current()), "\\\\SRV\\Share");
    // A rooted path takes only the root of the current folder, which here is the server and share
    // instead of a drive.
    ASSERT_GT(GetFullPathNameW(u"\\x", MAX_PATH, buf, nullptr), 0u);
    EXPECT_EQ(Narrow(buf), "\\\\SRV\\Share\\x");

    // Root: no separator to strip.
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
    EXPECT_EQ(Narrow(Current()), "C:\\");
}

// A thread's later full paths of a text reuse the first one's: every text
// that needs the current folder must follow each change of it, also for a
// text asked for twice in a row, and across a forgotten folder.
TEST_F(WinPathTest, FullPathsFollowEveryChangeOfTheCurrentFolder) {
    // The steps build on one another and must keep their order. "C:x" in the third step uses the
    // folder that the second left for C:, and "D:x" in the fourth uses the one that the third left
    // for D:. The last step shows that a reload drops both.
    struct Step {
        std::u16string makeCurrent;  // empty: the drive map read again
        std::vector<std::pair<std::u16string, std::string>> full;
    } steps[] = {
        {u"C:\\work\\sub", {{u"x", "C:\\work\\sub\\x"}, {u"..\\x", "C:\\work\\x"}, {u"\\x", "C:\\x"},
                            {u"D:x", "D:\\x"}, {u"C:\\y", "C:\\y"}}},
        {u"C:\\Maps", {{u"x", "C:\\Maps\\x"}, {u"..\\x", "C:\\x"}, {u"\\x", "C:\\x"}, {u"D:x", "D:\\x"}}},
        {u"D:\\dd", {{u"x", "D:\\dd\\x"}, {u"..\\x", "D:\\x"}, {u"\\x", "D:\\x"}, {u"D:x", "D:\\dd\\x"},
                     {u"C:x", "C:\\Maps\\x"}}},
        {u"\\\\srv\\share", {{u"x", "\\\\srv\\share\\x"}, {u"\\x", "\\\\srv\\share\\x"}, {u"D:x", "D:\\dd\\x"}}},
        // The current folder forgotten: the working directory lies outside
        // the map, so the lowest mapped drive's root is current.
        {u"", {{u"x", "C:\\x"}, {u"D:x", "D:\\x"}, {u"C:\\y", "C:\\y"}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(Narrow(step.makeCurrent));
        // An empty path could not be passed on as a folder: SetCurrentDirectoryW refuses it with
        // ERROR_INVALID_NAME.
        if (step.makeCurrent.empty()) {
            ReloadDriveMap();
        } else {
            ASSERT_TRUE(SetCurrentDirectoryW(step.makeCurrent.c_str()));
        }
        // The second round asks for the same texts with the folder unchanged. A thread keeps four
        // full paths, replaced in turn: a step with up to four texts is answered from them in this
        // round, while a step with five has each text pushed out before it is asked for again and
        // resolves it anew. Both ways must give the same result.
        for (int again = 0; again < 2; ++again) {
            for (const auto& [input, expected] : step.full) {
                SCOPED_TRACE(Narrow(input));
                WCHAR buf[MAX_PATH];
                const DWORD n = GetFullPathNameW(input.c_str(), MAX_PATH, buf, nullptr);
                ASSERT_GT(n, 0u);
                EXPECT_EQ(Narrow(std::u16string_view(buf, n)), expected);
            }
        }
    }
}

TEST_F(WinPathTest, SetCurrentDirectoryRefusals) {
    // ResolveWindowsPath accepts all of these texts, so the refusals come from the later steps. A
    // missing last name and a missing folder on the way to it give different codes, and the file
    // is found by stat but turned down as not being a folder.
    struct Case {
        std::u16string path;
        DWORD error;
    } cases[] = {
        {u"C:\\nosuch", ERROR_FILE_NOT_FOUND},
        {u"C:\\nosuch\\deeper", ERROR_PATH_NOT_FOUND},
        {u"C:\\Maps\\Town.prj", ERROR_DIRECTORY},
        {u"Q:\\", ERROR_PATH_NOT_FOUND},
        {u"\\\\elsewhere\\x", ERROR_BAD_NETPATH},
        {u"C:\\a|b", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        SetLastError(0);
        EXPECT_FALSE(SetCurrentDirectoryW(c.path.c_str()));
        EXPECT_EQ(GetLastError(), c.error);
        // The state is stored only after every check has passed, so a refused call leaves no
        // trace.
        EXPECT_EQ(Narrow(Current()), "C:\\work\\sub");  // unchanged
    }
}

TEST(WinPathInitialFolder, StartsAtTheWorkingDirectoryOrAMappedRoot) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

    // Default map Z=/: the working directory on Z:.
    unsetenv("ZELSV_DRIVES");
    // The reload also forgets the current folder; the initial one is worked out at the next use,
    // in GetCurrentDirectoryW below.
    ReloadDriveMap();
    std::string expected = "Z:";
    // With Z: mapped to "/", a working directory "/home/x" becomes "Z:\home\x", and "/" alone
    // becomes "Z:\".
    for (const char* p = cwd; *p; ++p) expected.push_back(*p == '/' ? '\\' : *p);
    WCHAR buf[4096];
    DWORD n = GetCurrentDirectoryW(4096, buf);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(Narrow(buf), expected);

    // A map that does not reach the working directory: the lowest drive's root.
    const testsupport::TempDir elsewhere("winpath");
    ASSERT_TRUE(elsewhere.ok());
    // M is listed before K, so the expected "K:\" shows that the letter decides and not the order
    // in the map.
    std::string map = "M=" + elsewhere.path() + ";K=" + elsewhere.path();
    setenv("ZELSV_DRIVES", map.c_str(), 1);
    ReloadDriveMap();
    n = GetCurrentDirectoryW(4096, buf);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(Narrow(buf), "K:\\");
    unsetenv("ZELSV_DRIVES");
    ReloadDriveMap();
}

TEST(WinPathShell, PathIsRelative) {
    // "1:\x" counts as relative because a digit can neither name a drive nor begin a scheme. "C:x"
    // is caught by the drive test, while "ftp:x" gets past it and is recognized by its scheme of
    // three characters before the colon.
    struct Case {
        const char16_t* path;
        BOOL relative;
    } cases[] = {
        {u"a\\b", TRUE},       {u"..\\x", TRUE},          {u"name.txt", TRUE},
        {u"", TRUE},           {nullptr, TRUE},           {u"1:\\x", TRUE},
        {u"\\x", FALSE},       {u"/x", FALSE},            {u"C:x", FALSE},
        {u"c:\\x", FALSE},     {u"\\\\srv\\s\\x", FALSE}, {u"http://h/x", FALSE},
        {u"file:///x", FALSE}, {u"ftp:x", FALSE},
    };
    for (const auto& c : cases) {
        // The null case needs its own label, since a string view cannot be made from a null
        // pointer.
        SCOPED_TRACE(c.path ? Narrow(c.path) : "(null)");
        EXPECT_EQ(PathIsRelativeW(c.path), c.relative);
    }
}

TEST_F(WinPathTest, PathFileExistsAndIsDirectory) {
    struct Case {
        std::u16string path;
        BOOL exists;
        // 0x10 rather than TRUE for a folder: PathIsDirectoryW returns the attribute bit itself.
        BOOL directory;
        DWORD error;  // when it does not exist
    } cases[] = {
        {u"C:\\Maps\\Town.prj", TRUE, FALSE, 0},
        {u"c:\\MAPS\\town.PRJ", TRUE, FALSE, 0},  // case-insensitive, as Windows
        {u"C:\\Maps", TRUE, 0x10, 0},
        {u"C:\\Maps\\", TRUE, 0x10, 0},
        {u"C:\\Maps\\.", TRUE, 0x10, 0},
        {u"..\\..\\Maps", TRUE, 0x10, 0},
        {u"\\\\srv\\share", TRUE, 0x10, 0},
        {u"C:\\Maps\\none.prj", FALSE, FALSE, ERROR_FILE_NOT_FOUND},
        {u"C:\\none\\x.prj", FALSE, FALSE, ERROR_PATH_NOT_FOUND},
        {u"C:\\Maps\\*.prj", FALSE, FALSE, ERROR_INVALID_NAME},
        {u"\\\\nosrv\\share", FALSE, FALSE, ERROR_BAD_NETPATH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        SetLastError(0);
        EXPECT_EQ(PathFileExistsW(c.path.c_str()), c.exists);
        // Checked before PathIsDirectoryW runs, which sets the last error again for the same path;
        // a success does not touch the code, so it is not compared then.
        if (!c.exists) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(PathIsDirectoryW(c.path.c_str()), c.directory);
    }
}

TEST(WinPathShell, PathRelativePathTo) {
    constexpr DWORD kDir = 0x10, kFile = 0x80;
    // For the second case, "f.prj" is dropped as a file's name, leaving a, b against a, x, y.shp.
    // One name is shared, so one ".." leads out of b and "\x\y.shp" follows. "C:\a\b\" keeps b
    // despite the file attribute, because the closing separator marks it as a folder.
    struct Case {
        const char16_t* from;
        DWORD attrFrom;
        const char16_t* to;
        const char16_t* expected;  // null: no relative path
    } cases[] = {
        {u"C:\\a\\b", kDir, u"C:\\a\\b\\c\\d.txt", u".\\c\\d.txt"},
        {u"C:\\a\\b\\f.prj", kFile, u"C:\\a\\x\\y.shp", u"..\\x\\y.shp"},
        {u"C:\\a\\b\\f.prj", kFile, u"C:\\y.shp", u"..\\..\\y.shp"},
        {u"C:\\a\\b\\", kFile, u"C:\\a\\b\\c", u".\\c"},
        {u"c:\\A\\B", kDir, u"C:\\a\\b", u"."},
        {u"C:/a/b", kDir, u"C:\\a\\c", u"..\\c"},
        {u"\\\\srv\\share\\a", kDir, u"\\\\SRV\\SHARE\\b", u"..\\b"},
        {u"C:\\a", kDir, u"D:\\a", nullptr},
        {u"\\\\srv\\one\\a", kDir, u"\\\\srv\\two\\a", nullptr},
        {u"C:\\a", kDir, u"a\\b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.from) + " -> " + Narrow(c.to));
        WCHAR out[MAX_PATH];
        // Shows that a failing call still empties the output: the first unit is zeroed before the
        // roots are compared.
        out[0] = u'#';
        // The target's attribute is the same throughout, as the function ignores that argument.
        BOOL ok = PathRelativePathToW(out, c.from, c.attrFrom, c.to, kFile);
        if (c.expected == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(out[0], 0);
        } else {
            ASSERT_TRUE(ok);
            EXPECT_EQ(Narrow(out), Narrow(c.expected));
        }
    }
}

TEST(WinPathNames, CheckWindowsName) {
    // The long names test both limits. 255 letters n make 255 units and 255 bytes and just pass;
    // 128 letters of two bytes each are well under the unit limit but come to 256 bytes and fail.
    // The control character's literal is split in two because the hex escape would otherwise take
    // the following b as another digit.
    struct Case {
        std::u16string name;
        bool wildcards;
        DWORD error;
    } cases[] = {
        {u"plain name.txt", false, ERROR_SUCCESS},
        {u"a*b", true, ERROR_SUCCESS},
        {u"a?b", true, ERROR_SUCCESS},
        {u"a*b", false, ERROR_INVALID_NAME},
        {u"a?b", false, ERROR_INVALID_NAME},
        {u"a<b", true, ERROR_INVALID_NAME},
        {u"a>b", true, ERROR_INVALID_NAME},
        {u"a:b", true, ERROR_INVALID_NAME},
        {u"a\"b", true, ERROR_INVALID_NAME},
        {u"a|b", true, ERROR_INVALID_NAME},
        {u"a\x1f" u"b", true, ERROR_INVALID_NAME},
        {std::u16string(255, u'n'), false, ERROR_SUCCESS},
        {std::u16string(256, u'n'), false, ERROR_FILENAME_EXCED_RANGE},
        {std::u16string(127, u'\u00e9'), false, ERROR_SUCCESS},               // 254 bytes
        {std::u16string(128, u'\u00e9'), false, ERROR_FILENAME_EXCED_RANGE},  // 256 bytes
    };
    for (const auto& c : cases) {
        // Keeps the label short for the long names; substr stops at the end of shorter ones.
        SCOPED_TRACE(Narrow(c.name.substr(0, 20)));
        EXPECT_EQ(CheckWindowsName(c.name, c.wildcards), c.error);
    }
}

}  // namespace
