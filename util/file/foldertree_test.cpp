/*
 * Checks the folder functions against a real disk: making, copying, moving, deleting and listing
 * trees, matching files by expression, and unpacking shell drops. A base fixture gives a test its
 * own temporary folder and names places in it two ways, in Windows form for the functions under
 * test and in Linux form for looking at the disk directly. Derived fixtures lay out a tree in that
 * folder and therefore run the base SetUp first. Listings are compared after the test folder's
 * prefix is cut off.
 */
#include "util/file/foldertree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/file.h"
#include "platform/pathmap.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

class FolderTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        // The closing backslash lets W append a relative name directly and lets Rel cut exactly
        // root.GetLength() characters: root + sub\s.txt comes back as sub\s.txt.
        root = CString(WindowsPathFromLinux(dir.path())) + u"\\";
    }
    std::string L(const char* relative) const { return dir.path() + "/" + relative; }
    CString W(const char16_t* relative) const { return root + relative; }
    void MakeDir(const char* relative) { ASSERT_EQ(mkdir(L(relative).c_str(), 0700), 0); }
    // The array's entries from `from` on, with the test folder cut off.
    std::vector<std::u16string> Rel(const CStringArray& a, INT_PTR from = 0) const {
        std::vector<std::u16string> r;
        for (INT_PTR i = from; i < a.GetSize(); ++i) {
            EXPECT_EQ(a[i].Left(root.GetLength()), root) << a[i].ToUtf8();
            r.push_back(a[i].Mid(root.GetLength()).Str());
        }
        return r;
    }

    TempDir dir{"foldertree"};
    CString root;  // Windows form with a closing backslash
};

TEST_F(FolderTreeTest, CreateFolderPathMakesEveryMissingParent) {
    EXPECT_TRUE(CreateFolderPath(W(u"a\\b\\c")));
    struct stat st{};
    EXPECT_EQ(stat(L("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(CreateFolderPath(W(u"a\\b\\c")));      // exists already
    EXPECT_TRUE(CreateFolderPath(W(u"x\\y\\")));       // closing backslash
    EXPECT_TRUE(Exists(L("x/y")));
    WriteAll(L("file"), "f");
    EXPECT_FALSE(CreateFolderPath(W(u"file\\sub")));   // a file stands in the way
    EXPECT_FALSE(CreateFolderPath(u""));
    EXPECT_FALSE(CreateFolderPath(nullptr));
}

// Adds the tree src for copying, moving and deleting. Its b.txt lies between a.txt and c.txt in
// name order, so when BlockB makes that one file fail, the presence of c.txt shows whether the
// work went on.
class CopyTreeTest : public FolderTreeTest {
protected:
    void SetUp() override {
        FolderTreeTest::SetUp();
        MakeDir("src");
        MakeDir("src/sub");
        // A file's content is its own path, such as src/sub/s.txt, so a copy can be traced to the
        // file it came from.
        for (const char* f : {"src/a.txt", "src/b.txt", "src/c.txt", "src/sub/s.txt"}) WriteAll(L(f), f);
    }
    // b.txt already in the destination, read-only: replacing it fails.
    void BlockB(const char* destination) {
        MakeDir(destination);
        const std::string b = std::string(destination) + "/b.txt";
        WriteAll(L(b.c_str()), "old");
        ASSERT_TRUE(SetFileAttributesW(CString(WindowsPathFromLinux(L(b.c_str()))), FILE_ATTRIBUTE_READONLY));
    }
};

TEST_F(CopyTreeTest, CopiesWholeTree) {
    EXPECT_TRUE(CopyFolderTree(W(u"src"), W(u"dst\\new"), 0));
    for (const char* f : {"a.txt", "b.txt", "c.txt", "sub/s.txt"})
        EXPECT_EQ(ReadAll(L((std::string("dst/new/") + f).c_str())), std::string("src/") + f);
    // A source that does not exist copies nothing, successfully.
    EXPECT_TRUE(CopyFolderTree(W(u"none"), W(u"dst2"), 0));
    EXPECT_TRUE(Exists(L("dst2")));
}

// With flags 0 the copy goes on past the blocked b.txt and still returns FALSE at the end;
// HXTREE_STOP_ON_FAILURE leaves a.txt, copied before the failure, and does not reach c.txt.
TEST_F(CopyTreeTest, FailureGoesOnOrStops) {
    BlockB("go");
    EXPECT_FALSE(CopyFolderTree(W(u"src"), W(u"go"), 0));
    EXPECT_EQ(ReadAll(L("go/b.txt")), "old");
    EXPECT_TRUE(Exists(L("go/c.txt")));
    EXPECT_TRUE(Exists(L("go/sub/s.txt")));

    BlockB("stop");
    EXPECT_FALSE(CopyFolderTree(W(u"src"), W(u"stop"), HXTREE_STOP_ON_FAILURE));
    EXPECT_TRUE(Exists(L("stop/a.txt")));
    EXPECT_FALSE(Exists(L("stop/c.txt")));
}

// The second move depends on the first: that one fails at b.txt and must keep the source, which is
// then moved to a free destination.
TEST_F(CopyTreeTest, MoveDeletesOnlyAfterACompleteCopy) {
    BlockB("blocked");
    EXPECT_FALSE(MoveFolderTree(W(u"src"), W(u"blocked"), 0));
    EXPECT_TRUE(Exists(L("src/a.txt")));
    EXPECT_TRUE(MoveFolderTree(W(u"src"), W(u"moved"), 0));
    EXPECT_FALSE(Exists(L("src")));
    EXPECT_EQ(ReadAll(L("moved/sub/s.txt")), "src/sub/s.txt");
}

TEST_F(CopyTreeTest, DeleteLeavesReadOnlyFilesAndTheirFolders) {
    ASSERT_TRUE(SetFileAttributesW(W(u"src\\sub\\s.txt"), FILE_ATTRIBUTE_READONLY));
    DeleteFolderTree(W(u"src"));
    EXPECT_FALSE(Exists(L("src/a.txt")));
    EXPECT_TRUE(Exists(L("src/sub/s.txt")));
    ASSERT_TRUE(SetFileAttributesW(W(u"src\\sub\\s.txt"), FILE_ATTRIBUTE_NORMAL));
    DeleteFolderTree(W(u"src\\"));
    EXPECT_FALSE(Exists(L("src")));
}

class ListingTest : public FolderTreeTest {
protected:
    void SetUp() override {
        FolderTreeTest::SetUp();
        MakeDir("sub");
        MakeDir("sub/deep");
        for (const char* f : {"b.txt", "A.txt", "c.dat", "sub/s.txt", "sub/deep/d.txt"}) WriteAll(L(f), "x");
    }
};

TEST_F(ListingTest, ListFolderSortsByCodeUnit) {
    struct Case {
        const char16_t* pattern;
        BOOL folders;
        std::vector<std::u16string> expected;
    } cases[] = {
        {u"*.txt", FALSE, {u"A.txt", u"b.txt"}},
        {u"*.*", FALSE, {u"A.txt", u"b.txt", u"c.dat"}},
        {u"*.*", TRUE, {u"A.txt", u"b.txt", u"c.dat", u"sub"}},
        {u"none\\*.*", TRUE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CString(c.pattern).ToUtf8());
        CStringArray out;
        // An entry already in the array must survive in front, and the returned count leaves it
        // out: *.txt returns 2 while the array holds 3.
        out.Add(root + u"kept");
        EXPECT_EQ(ListFolder(W(c.pattern), out, c.folders), static_cast<int>(c.expected.size()));
        std::vector<std::u16string> expected = c.expected;
        expected.insert(expected.begin(), u"kept");
        EXPECT_EQ(Rel(out), expected);
    }
}

// The returned number counts the entries of the top folder, not the array: at depth 2 seven
// entries are added, yet A.txt, b.txt, c.dat and sub make 4. A folder is listed after its
// contents, and only while there is depth left to enter it, so depth 1 omits sub\deep and depth 0
// omits sub.
TEST_F(ListingTest, ListFolderTreePutsSubfoldersFirst) {
    CStringArray out;
    EXPECT_EQ(ListFolderTree(W(u"*.*"), out, 2), 4);
    EXPECT_EQ(Rel(out), (std::vector<std::u16string>{u"sub\\deep\\d.txt", u"sub\\deep", u"sub\\s.txt", u"A.txt",
                                                      u"b.txt", u"c.dat", u"sub"}));
    out.RemoveAll();
    EXPECT_EQ(ListFolderTree(W(u"*.*"), out, 1), 4);
    EXPECT_EQ(Rel(out), (std::vector<std::u16string>{u"sub\\s.txt", u"A.txt", u"b.txt", u"c.dat", u"sub"}));
    out.RemoveAll();
    EXPECT_EQ(ListFolderTree(W(u"*.*"), out, 0), 3);
    EXPECT_EQ(Rel(out), (std::vector<std::u16string>{u"A.txt", u"b.txt", u"c.dat"}));
}

// Unlike in ListFolderTree, a folder's own files come before those of its subfolders, no folders
// are listed, and the result counts earlier entries too: kept plus three files gives 4.
TEST_F(ListingTest, ListFilesRecursiveKeepsThePatternInSubfolders) {
    CStringArray out;
    out.Add(root + u"kept");
    EXPECT_EQ(ListFilesRecursive(W(u"*.txt"), out, 1), 4);  // the array's size
    EXPECT_EQ(Rel(out, 1), (std::vector<std::u16string>{u"A.txt", u"b.txt", u"sub\\s.txt"}));
    out.RemoveAll();
    EXPECT_EQ(ListFilesRecursive(W(u"*.txt"), out, 5), 4);
    EXPECT_EQ(Rel(out).back(), u"sub\\deep\\d.txt");
}

// `own` is the returned number, the matches lying directly in the start folder, while `expected`
// also holds those from subfolders: .*\.txt finds four files but returns 2. The expression must
// cover the path from the start folder on, with case respected, so [a-z]\.txt takes b.txt and
// neither A.txt nor sub\s.txt.
TEST_F(ListingTest, FindFilesMatchingMatchesTheWholeRelativePath) {
    struct Case {
        const char16_t* expression;
        int own;
        std::vector<std::u16string> expected;
    } cases[] = {
        {u".*\\.txt", 2, {u"sub\\deep\\d.txt", u"sub\\s.txt", u"A.txt", u"b.txt"}},
        {u"sub\\\\s\\.txt", 0, {u"sub\\s.txt"}},
        {u"[a-z]\\.txt", 1, {u"b.txt"}},
        {u"(", 0, {}},  // rejected by the engine
        {u"", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CString(c.expression).ToUtf8());
        CStringArray out;
        EXPECT_EQ(FindFilesMatching(root, u"", c.expression, out), c.own);
        EXPECT_EQ(Rel(out), c.expected);
    }
    CStringArray out;
    // The folder may come without its closing backslash.
    EXPECT_EQ(FindFilesMatching(root.Left(root.GetLength() - 1), u"", u"c\\.dat", out), 1);
    EXPECT_EQ(Rel(out), std::vector<std::u16string>{u"c.dat"});
}

// A drop block as the shell hands it over.
HDROP MakeDrop(const std::vector<CString>& items) {
    std::u16string list;
    // A NUL ends each name and one more ends the list: A.txt and sub become A.txt NUL sub NUL NUL.
    for (const CString& i : items) list += i.Str() + u'\0';
    list += u'\0';
    const SIZE_T bytes = sizeof(DROPFILES) + list.size() * 2;
    HGLOBAL mem = GlobalAlloc(GHND, bytes);
    auto* p = static_cast<BYTE*>(GlobalLock(mem));
    DROPFILES head{};
    // pFiles is the offset of the list from the start of the block, right behind the header; fWide
    // marks the names as two-byte characters.
    head.pFiles = sizeof(DROPFILES);
    head.fWide = TRUE;
    std::memcpy(p, &head, sizeof head);
    std::memcpy(p + sizeof head, list.data(), list.size() * 2);
    GlobalUnlock(mem);
    return mem;
}

TEST_F(ListingTest, DroppedItems) {
    HDROP drop = MakeDrop({W(u"A.txt"), W(u"sub")});
    CStringArray out;
    EXPECT_EQ(GetDroppedFiles(drop, out), 2);
    EXPECT_EQ(Rel(out), (std::vector<std::u16string>{u"A.txt", u"sub"}));
    EXPECT_EQ(GlobalSize(drop), 0u);  // released

    // A dropped folder is replaced by what lies in it down to `depth`, so sub itself is not in the
    // result and depth 0 yields nothing for it. The returned 2 counts dropped items, whatever the
    // number of entries.
    struct Case {
        int depth;
        std::vector<std::u16string> expected;
    } cases[] = {
        {0, {u"A.txt"}},
        {1, {u"A.txt", u"sub\\s.txt"}},
        {2, {u"A.txt", u"sub\\deep\\d.txt", u"sub\\deep", u"sub\\s.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        out.RemoveAll();
        EXPECT_EQ(GetDroppedFilesTree(MakeDrop({W(u"A.txt"), W(u"sub")}), out, c.depth), 2);
        EXPECT_EQ(Rel(out), c.expected);
    }
}

}  // namespace

// A tree copied or moved onto itself or into its own subfolder, or with one
// side missing, is refused before anything is written or deleted.
TEST_F(CopyTreeTest, OverlappingOrMissingSidesAreRefused) {
    struct Case {
        const char16_t* from;
        const char16_t* to;
    };
    // The cases point into these strings, which must outlive them.
    const CString src = W(u"src"), srcSlash = W(u"src\\"), inside = W(u"src\\sub\\inner"),
                  alias = W(u"src\\sub\\.."), out = W(u"out");
    // `alias` goes down into sub and back up, so it names src itself through a different string;
    // comparing the texts alone would miss it.
    const Case cases[] = {{src, src},    {src, srcSlash}, {srcSlash, alias}, {src, inside},
                          {src, u""},    {src, nullptr},  {u"", out},        {nullptr, out}};
    for (const Case& c : cases) {
        for (int move = 0; move < 2; ++move) {
            EXPECT_FALSE(move ? MoveFolderTree(c.from, c.to, 0) : CopyFolderTree(c.from, c.to, 0))
                << (c.to ? CString(c.to).ToUtf8() : "null") << " move " << move;
            for (const char* f : {"src/a.txt", "src/b.txt", "src/sub/s.txt"})
                ASSERT_EQ(ReadAll(L(f)), f) << (c.to ? CString(c.to).ToUtf8() : "null") << " move " << move;
            EXPECT_FALSE(Exists(L("src/sub/inner")));
            EXPECT_FALSE(Exists(L("out")));
        }
    }
    // A sibling whose name merely starts with the source's is no overlap.
    EXPECT_TRUE(CopyFolderTree(W(u"src"), W(u"src2"), 0));
    EXPECT_EQ(ReadAll(L("src2/sub/s.txt")), "src/sub/s.txt");
}

// A symbolic link inside a tree is removed as a link: what it points at lies
// outside the tree and is left alone.
TEST_F(CopyTreeTest, DeleteDoesNotFollowLinksOutOfTheTree) {
    MakeDir("outside");
    WriteAll(L("outside/keep.txt"), "keep");
    ASSERT_EQ(symlink(L("outside").c_str(), L("src/link").c_str()), 0);
    ASSERT_EQ(symlink(L("outside/keep.txt").c_str(), L("src/filelink").c_str()), 0);
    DeleteFolderTree(W(u"src"));
    EXPECT_EQ(ReadAll(L("outside/keep.txt")), "keep");
    struct stat st{};
    // lstat looks at the link itself; stat would follow it to the folder outside.
    EXPECT_NE(lstat(L("src/link").c_str(), &st), 0);
    EXPECT_FALSE(Exists(L("src")));
}

// A tree named by a link to a folder elsewhere is the link: deleting it
// removes the link and leaves what it points at.
TEST_F(CopyTreeTest, DeletingALinkedTreeRemovesOnlyTheLink) {
    MakeDir("outside");
    WriteAll(L("outside/keep.txt"), "keep");
    ASSERT_EQ(symlink(L("outside").c_str(), L("linked").c_str()), 0);
    // The closing backslash matters because a Linux path ending in a slash is resolved through the
    // link to the folder behind it.
    for (const char16_t* name : {u"linked", u"linked\\"}) {
        DeleteFolderTree(W(name));
        EXPECT_EQ(ReadAll(L("outside/keep.txt")), "keep") << CString(name).ToUtf8();
        struct stat st{};
        EXPECT_NE(lstat(L("linked").c_str(), &st), 0) << CString(name).ToUtf8();
        // Puts the link back for the next name; symlink would fail if the old one were still
        // there.
        ASSERT_EQ(symlink(L("outside").c_str(), L("linked").c_str()), 0);
    }
}

// A destination folder that cannot be made is a failure even when there is
// nothing to copy into it, and a move then keeps its source.
TEST_F(CopyTreeTest, ADestinationThatCannotBeMadeFails) {
    WriteAll(L("afile"), "x");
    MakeDir("empty");
    EXPECT_FALSE(CopyFolderTree(W(u"empty"), W(u"afile\\sub"), 0));
    EXPECT_FALSE(MoveFolderTree(W(u"empty"), W(u"afile\\sub"), 0));
    EXPECT_TRUE(Exists(L("empty")));
    EXPECT_EQ(ReadAll(L("afile")), "x");
}
