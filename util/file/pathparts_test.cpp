/*
 * Exercises path splitting, joining, long forms and classification with UTF-16 literals whose
 * results can be worked out by hand, using tables of cases where one rule has many edges. Inputs
 * are in Windows syntax, while the tests that need real folders create them under a Linux path and
 * translate it with WindowsPathFromLinux. Two tests change process-wide state: one moves the
 * current directory and puts it back, the other sets the base folder and finishes with it empty.
 */
#include "util/file/pathparts.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"
#include "platform/pathmap.h"
#include "platform/winpath.h"
#include "tests/support/tempdir.h"

namespace {

// Turns results into std::string so that a failed comparison prints readable text. The surrogate
// cases compare UTF-16 directly instead, because a lone surrogate has no valid UTF-8 form.
std::string U8(const CString& s) { return s.ToUtf8(); }
std::string U8(LPCWSTR s) { return CString(s).ToUtf8(); }

// Input first, then the expected parts in the order of SplitPathEx's output arguments.
struct SplitCase {
    std::u16string path, drive, folder, title, ext;
};

// The least obvious row is "\\srv\share": with no separator after the share, the drive is just
// "\\srv", the folder "\" and the title "share". In "dir.old\name" the dot stands before the last
// separator, so it starts no extension, and ".profile" is all extension with an empty title.
TEST(SplitPathEx, DividesDriveFolderTitleExtension) {
    const SplitCase cases[] = {
        {u"C:\\dir\\file.txt", u"C:", u"\\dir\\", u"file", u".txt"},
        {u"\\\\srv\\share\\a\\b.c", u"\\\\srv\\share", u"\\a\\", u"b", u".c"},
        {u"\\\\srv\\share", u"\\\\srv", u"\\", u"share", u""},
        {u".profile", u"", u"", u"", u".profile"},
        {u"dir.old\\name", u"", u"dir.old\\", u"name", u""},
        {u"a/b/c.d", u"", u"a/b/", u"c", u".d"},
        {u"C:name.tar.gz", u"C:", u"", u"name.tar", u".gz"},
        {u"C:\\dir\\", u"C:", u"\\dir\\", u"", u""},
        {u"", u"", u"", u"", u""},
        // A surrogate swallows the unit after it: that backslash separates nothing.
        {u"a\xD83D\\b.c", u"", u"", u"a\xD83D\\b", u".c"},
        // Likewise a dot right after a surrogate is no extension dot.
        {u"x\\n\xD83D.e", u"", u"x\\", u"n\xD83D.e", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.path).ToUtf8());
        // SplitPathEx takes no buffer sizes, so every buffer has to have the full part size even
        // for short inputs.
        WCHAR d[HXPATH_PART_SIZE], f[HXPATH_PART_SIZE], t[HXPATH_PART_SIZE], e[HXPATH_PART_SIZE];
        SplitPathEx(c.path.c_str(), d, f, t, e);
        EXPECT_EQ(std::u16string(d), c.drive);
        EXPECT_EQ(std::u16string(f), c.folder);
        EXPECT_EQ(std::u16string(t), c.title);
        EXPECT_EQ(std::u16string(e), c.ext);
        // The parts put together give the path back.
        EXPECT_EQ(std::u16string(d) + f + t + e, c.path);
    }
}

// With a drive buffer this path would give "\\srv\share" and the folder "\". Without one the share
// moves into the folder and "\\srv" appears in no output, so the parts no longer rebuild the path.
TEST(SplitPathEx, UncShareStaysInFolderWithoutDriveBuffer) {
    WCHAR f[HXPATH_PART_SIZE], t[HXPATH_PART_SIZE], e[HXPATH_PART_SIZE];
    SplitPathEx(u"\\\\srv\\share\\x", nullptr, f, t, e);
    EXPECT_EQ(std::u16string(f), u"\\share\\");
    EXPECT_EQ(std::u16string(t), u"x");
    EXPECT_EQ(std::u16string(e), u"");
}

// The title loses 905 of its 5000 characters, yet the extension is still found at the real end of
// the path. The null folder shows that an output can be left out.
TEST(SplitPathEx, CutsEachPartAt4095Characters) {
    std::u16string longTitle(5000, u'n');
    std::u16string path = u"C:\\d\\" + longTitle + u".ext";
    WCHAR d[HXPATH_PART_SIZE], t[HXPATH_PART_SIZE], e[HXPATH_PART_SIZE];
    SplitPathEx(path.c_str(), d, nullptr, t, e);
    EXPECT_EQ(std::u16string(d), u"C:");
    EXPECT_EQ(std::u16string(t), longTitle.substr(0, 4095));
    EXPECT_EQ(std::u16string(e), u".ext");
}

TEST(SplitPathCrt, KeepsUncRootInFolderAndEmptiesAllWhenAPartIsTooLong) {
    WCHAR d[HXPATH_PART_SIZE], f[HXPATH_PART_SIZE], t[HXPATH_PART_SIZE], e[HXPATH_PART_SIZE];
    SplitPathCrt(u"\\\\srv\\share\\a.b", d, f, t, e);
    EXPECT_EQ(std::u16string(d), u"");
    EXPECT_EQ(std::u16string(f), u"\\\\srv\\share\\");
    EXPECT_EQ(std::u16string(t), u"a");
    EXPECT_EQ(std::u16string(e), u".b");

    // A title of 300 characters is over the limit of 255, and that empties even the drive "C:",
    // which would fit.
    std::u16string path = u"C:\\dir\\" + std::u16string(300, u't') + u".x";
    SplitPathCrt(path.c_str(), d, f, t, e);
    EXPECT_EQ(std::u16string(d) + f + t + e, u"");

    // 255 characters still fit a part of 256 with its terminator; only the
    // parts asked for count.
    std::u16string fits = u"C:\\dir\\" + std::u16string(255, u't') + u".x";
    SplitPathCrt(fits.c_str(), d, f, t, e);
    EXPECT_EQ(std::u16string(t).size(), 255u);
    // The same path with its 300-character title succeeds here, because a null title takes that
    // part out of the length check.
    SplitPathCrt(path.c_str(), d, f, nullptr, e);
    EXPECT_EQ(std::u16string(d), u"C:");
    EXPECT_EQ(std::u16string(f), u"\\dir\\");
}

TEST(SplitPathComponents, EachFurtherComponentBeginsWithItsBackslash) {
    struct Case {
        std::u16string folder;
        std::vector<std::u16string> parts;
    } cases[] = {
        {u"\\", {u"\\"}},
        {u"", {}},
        {u"\\a\\b\\", {u"\\a", u"\\b", u"\\"}},
        {u"a\\b\\", {u"a", u"\\b", u"\\"}},
        {u"C:\\x\\yy", {u"C:", u"\\x", u"\\yy"}},
        {u"\\\xD83D\\q\\r", {u"\\\xD83D\\q", u"\\r"}},
    };
    CStringArray out;
    // The array is not cleared between cases, so this entry and then the pieces of the previous
    // case show that the function empties it itself.
    out.Add(CString(u"left over"));
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.folder).ToUtf8());
        SplitPathComponents(c.folder.c_str(), out);
        // Must stop the test on a mismatch, since the loop below indexes c.parts by the array's
        // size.
        ASSERT_EQ(out.GetSize(), static_cast<INT_PTR>(c.parts.size()));
        std::u16string joined;
        for (INT_PTR i = 0; i < out.GetSize(); ++i) {
            EXPECT_EQ(out[i].Str(), c.parts[static_cast<std::size_t>(i)]);
            joined += out[i].Str();
        }
        EXPECT_EQ(joined, c.folder);
    }
}

TEST(SplitPathToArray, AppendsNamesSkippingEmptyOnesAndKeepsQuotedBackslashes) {
    CStringArray names;
    names.Add(CString(u"first"));
    // One name is there already and three are added: the doubled and the closing backslash give no
    // empty names, so the size is 4.
    EXPECT_EQ(SplitPathToArray(u"C:\\dir\\\\file.txt\\", names), 4);
    ASSERT_EQ(names.GetSize(), 4);
    EXPECT_EQ(U8(names[1]), "C:");
    EXPECT_EQ(U8(names[2]), "dir");
    EXPECT_EQ(U8(names[3]), "file.txt");

    names.RemoveAll();
    // The input is a\"b\c"\d. The backslash inside the quotes does not separate, and the quotes
    // themselves are dropped from the name.
    EXPECT_EQ(SplitPathToArray(u"a\\\"b\\c\"\\d", names), 3);
    EXPECT_EQ(U8(names[1]), "b\\c");
    EXPECT_EQ(U8(names[2]), "d");
    // A null path adds nothing and still returns the current size.
    EXPECT_EQ(SplitPathToArray(nullptr, names), 3);
}

TEST(HxPathParts, PartsAndReplacements) {
    HxPathParts p(u"C:\\svc\\lib.dll");
    EXPECT_EQ(U8(p.drive), "C:");
    EXPECT_EQ(U8(p.folder), "\\svc\\");
    EXPECT_EQ(U8(p.GetFolderPath()), "C:\\svc\\");
    EXPECT_EQ(U8(p.GetNameExt()), "lib.dll");
    // The Replace methods build new strings and leave the object alone: "lib" is still the title
    // in the ReplaceExtension checks after this one.
    EXPECT_EQ(U8(p.ReplaceTitle(u"other")), "C:\\svc\\other.dll");
    EXPECT_EQ(U8(p.ReplaceTitle(nullptr)), "C:\\svc\\.dll");
    EXPECT_EQ(U8(p.ReplaceExtension(u".ini")), "C:\\svc\\lib.ini");
    EXPECT_EQ(U8(p.ReplaceExtension(nullptr)), "C:\\svc\\lib");

    // A null path changes nothing.
    EXPECT_FALSE(p.Set(nullptr));
    EXPECT_EQ(U8(p.GetNameExt()), "lib.dll");
    EXPECT_TRUE(p.Set(u"\\\\s\\h\\x.y"));
    EXPECT_EQ(U8(p.drive), "\\\\s\\h");
    EXPECT_EQ(U8(p.GetNameExt()), "x.y");

    // The classic splitter leaves a UNC root in the folder.
    EXPECT_TRUE(p.Set(u"\\\\s\\h\\x.y", 1));
    EXPECT_EQ(U8(p.drive), "");
    EXPECT_EQ(U8(p.folder), "\\\\s\\h\\");
}

TEST(AddBackslash, OnlyABackslashCountsAsClosing) {
    struct Case {
        std::u16string in;
        BOOL appended;
        std::u16string out;
    } cases[] = {
        {u"C:/x/", TRUE, u"C:/x/\\"},
        {u"", FALSE, u""},
        {u"C:\\", FALSE, u"C:\\"},
        {u"dir", TRUE, u"dir\\"},
        {u"d\xD83D\xDE00", TRUE, u"d\xD83D\xDE00\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.in).ToUtf8());
        CString s(c.in);
        EXPECT_EQ(AddBackslash(s), c.appended);
        EXPECT_EQ(s.Str(), c.out);

        // std::copy writes no terminator; the zero-filled buffer supplies it. The longest input
        // has 5 characters, so the added backslash fits easily.
        WCHAR buf[16] = {};
        std::copy(c.in.begin(), c.in.end(), buf);
        // Compares addresses, not text: the caller's own buffer must come back.
        EXPECT_EQ(AddBackslashBuffer(buf), buf);
        EXPECT_EQ(std::u16string(buf), c.out);
    }
    EXPECT_EQ(AddBackslashBuffer(nullptr), nullptr);
}

TEST(MakeLongPath, LongFormsAndFullPaths) {
    EXPECT_EQ(U8(MakeLongPath(nullptr)), "");
    EXPECT_EQ(U8(MakeLongPath(u"")), "");
    // A path that already has the prefix is not folded, so its ".." stays.
    EXPECT_EQ(U8(MakeLongPath(u"\\\\?\\C:\\x\\..\\y")), "\\\\?\\C:\\x\\..\\y");
    EXPECT_EQ(U8(MakeLongPath(u"\\\\UNCthing")), "\\\\UNCthing");

    // 3 + 297 = 300 characters, past the 260 limit, so the prefix is due.
    std::u16string longDrive = u"C:\\" + std::u16string(297, u'a');
    ASSERT_EQ(longDrive.size(), 300u);
    EXPECT_EQ(MakeLongPath(longDrive.c_str()).Str(), u"\\\\?\\" + longDrive);

    // The root has 15 characters, and 15 + 285 = 300. Dropping the first backslash makes the
    // result begin "\\?\UNC\server\share\".
    std::u16string longUnc = u"\\\\server\\share\\" + std::u16string(285, u'b');
    ASSERT_EQ(longUnc.size(), 300u);
    EXPECT_EQ(MakeLongPath(longUnc.c_str()).Str(), u"\\\\?\\UNC" + longUnc.substr(1));

    // The expected text has no prefix, so this holds while the current directory plus the 10
    // characters of "\sub\f.txt" stays under 260.
    WCHAR cwd[4096];
    DWORD n = GetCurrentDirectoryW(4096, cwd);
    ASSERT_GT(n, 0u);
    CString expected(cwd);
    AddBackslash(expected);
    expected += u"sub\\f.txt";
    EXPECT_EQ(U8(MakeLongPath(u"sub/./f.txt")), U8(expected));

    // "." and ".." are folded on the way to the full path.
    std::u16string dotted = u"C:\\" + std::u16string(200, u'c') + u"\\x\\..\\" + std::u16string(50, u'e');
    // The length is 3 + 200 + 6 + 50 = 259, the longest that still counts as short.
    ASSERT_LT(dotted.size(), 260u);
    EXPECT_EQ(MakeLongPath(dotted.c_str()).Str(), u"C:\\" + std::u16string(200, u'c') + u"\\" + std::u16string(50, u'e'));

    // A long path is made full by the same rules before it takes the long
    // form: repeated separators and a closing dot reach the name that the
    // full path names, never a name "t1.dat." that only the long form keeps.
    std::u16string slashes = u"C:\\data\\sub" + std::u16string(300, u'\\') + u"t1.dat.";
    // The input has 318 characters but its full path has 18, so the result carries no prefix.
    EXPECT_EQ(MakeLongPath(slashes.c_str()).Str(), u"C:\\data\\sub\\t1.dat");
    std::u16string longDotted = u"C:\\" + std::u16string(297, u'a') + u"\\.\\b. ";
    // Folding "\.\" and dropping the closing dot and space leaves 302 characters, still long
    // enough for the prefix.
    EXPECT_EQ(MakeLongPath(longDotted.c_str()).Str(), u"\\\\?\\C:\\" + std::u16string(297, u'a') + u"\\b");
}

// The length that decides is that of the full path: "f.txt" has 5 characters, but the current
// directory adds over 300. Two names of 150 are used because a single file name that long would
// exceed the usual Linux limit of 255 bytes.
TEST(MakeLongPath, ShortRelativePathWithLongFullPathGetsLongForm) {
    testsupport::TempDir dir("pathparts");
    ASSERT_TRUE(dir.ok());
    std::string deep = dir.path() + "/" + std::string(150, 'k') + "/" + std::string(150, 'm');
    ASSERT_EQ(system(("mkdir -p " + deep).c_str()), 0);
    WCHAR saved[4096];
    ASSERT_GT(GetCurrentDirectoryW(4096, saved), 0u);
    std::u16string winDeep = WindowsPathFromLinux(deep);
    ASSERT_TRUE(SetCurrentDirectoryW(winDeep.c_str()));
    CString got = MakeLongPath(u"f.txt");
    // Restored before the check, so later tests start from the old directory whatever the result.
    SetCurrentDirectoryW(saved);
    EXPECT_EQ(got.Str(), u"\\\\?\\" + winDeep + u"\\f.txt");
}

TEST(GetPathKind, PrefixesNeedSomethingAfterThem) {
    struct Case {
        const char16_t* path;
        int kind;
    } cases[] = {
        {nullptr, 0},     {u"", 0},
        {u"http:", 1},    {u"http:x", 2},
        {u"HTTP://h/", 2}, {u"https://h/", 1},
        {u"FTP://h/f", 3}, {u"file:///c:/x", 4},
        {u"C:\\x", 1},    {u"ftp", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? CString(c.path).ToUtf8() : "null");
        EXPECT_EQ(GetPathKind(c.path), c.kind);
    }
}

TEST(IsDirectory, FoldersWithOrWithoutClosingBackslash) {
    testsupport::TempDir dir("pathparts");
    ASSERT_TRUE(dir.ok());
    testsupport::WriteAll(dir.path() + "/file", "x");
    std::u16string win = WindowsPathFromLinux(dir.path());
    EXPECT_TRUE(IsDirectory(win.c_str()));
    EXPECT_TRUE(IsDirectory((win + u"\\").c_str()));
    EXPECT_FALSE(IsDirectory((win + u"\\file").c_str()));
    EXPECT_FALSE(IsDirectory((win + u"\\missing").c_str()));
    EXPECT_FALSE(IsDirectory(u""));
    EXPECT_FALSE(IsDirectory(nullptr));
}

TEST(GetModuleRelativePath, BaseFolderOrProgramImage) {
    // The reference is a file path, not a folder: its title "lib" is the default name, while its
    // ".dll" is not carried over, even when no extension is passed.
    SetBaseFolder(u"C:\\svc\\lib.dll");
    EXPECT_EQ(U8(GetModuleRelativePath(nullptr, u".ini")), "C:\\svc\\lib.ini");
    EXPECT_EQ(U8(GetModuleRelativePath(u"a.txt", nullptr)), "C:\\svc\\a.txt");
    EXPECT_EQ(U8(GetModuleRelativePath(nullptr, nullptr)), "C:\\svc\\lib");

    WCHAR image[4096];
    ASSERT_GT(GetModuleFileNameW(nullptr, image, 4096), 0u);
    HxPathParts program(image);
    CString expected = program.GetFolderPath() + program.title + u".cfg";
    // The base folder is still set here, so this shows that the flag overrides it.
    EXPECT_EQ(U8(GetModuleRelativePath(nullptr, u".cfg", 1)), U8(expected));

    // An empty base folder falls back to the program's path, hence the same expected text. It also
    // leaves the process-wide setting empty for later tests.
    SetBaseFolder(nullptr);
    EXPECT_EQ(U8(GetModuleRelativePath(nullptr, u".cfg")), U8(expected));
}

}  // namespace
