/*
 * Runs the matcher, the dispatch drivers and the recursive file search against the real
 * "VBScript.RegExp" object. The fixtures initialise COM on the test's thread before anything is
 * created, and the file search tests add a small folder tree whose results are compared with the
 * starting folder cut off. The last test does the opposite and works on a thread without COM,
 * where the engine cannot be made.
 */
#include "util/file/regexsearch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/variant.h"
#include "platform/pathmap.h"
#include "platform/winerror.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteAll;

// COM is initialised per thread, and the framework runs SetUp, the body and TearDown on the same
// one. Objects local to a test body are gone before TearDown, so their references are released
// while COM is still up; engine objects kept as fixture members would break that order.
class ComThread : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
};

using HxRegExpTest = ComThread;

TEST_F(HxRegExpTest, SuccessiveMatchesReportPositionsInTheWholeText) {
    HxRegExp re;
    ASSERT_TRUE(re.IsValid());
    re.SetPattern(u"(\\d)(\\d)?");
    const char16_t* text = u"a1b22c3";
    struct Step {
        int found, start, end;
        const char16_t* first;
        const char16_t* second;
    } steps[] = {{1, 1, 2, u"1", u""}, {1, 3, 5, u"2", u"2"}, {1, 6, 7, u"3", u""}, {0, 0, 0, u"", u""}};
    // The hits are "1" at 1 to 2, "22" at 3 to 5 and "3" at 6 to 7. The fourth search fails and
    // sets both positions to 0.
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i == 0 ? re.FindFirst(text) : re.FindNext(), steps[i].found);
        EXPECT_EQ(re.GetStart(), steps[i].start);
        EXPECT_EQ(re.GetEnd(), steps[i].end);
        // Groups are checked for hits only, because a failed search leaves those of the last match
        // in place.
        if (steps[i].found) {
            EXPECT_EQ(re.GetSubMatch(0), steps[i].first);
            EXPECT_EQ(re.GetSubMatch(1), steps[i].second);
            EXPECT_EQ(re.GetSubMatch(2), u"");  // no such group
            EXPECT_EQ(re.GetSubMatch(-1), u"");
        }
    }
    // After a failed search nothing more is found, even where a match is.
    EXPECT_EQ(re.FindNext(), 0);
    // FindFirst lifts the block that the failed search left behind.
    EXPECT_EQ(re.FindFirst(u"9"), 1);
}

TEST_F(HxRegExpTest, CaseMultilineAndEmptyMatches) {
    HxRegExp re;
    ASSERT_TRUE(re.IsValid());
    re.SetPattern(u"^B");
    // Fails on case alone: the line break before b already lets ^ match there.
    EXPECT_EQ(re.FindFirst(u"a\nb"), 0);
    re.SetIgnoreCase(TRUE);
    ASSERT_EQ(re.FindFirst(u"a\nb"), 1);  // ^ also after a line break
    EXPECT_EQ(re.GetStart(), 2);

    re.SetPattern(u"x*");
    ASSERT_EQ(re.FindFirst(u"abc"), 1);
    // x* matches nothing at position 0, so the end stays 0 and the next search begins at the same
    // place.
    EXPECT_EQ(re.GetEnd(), 0);
    ASSERT_EQ(re.FindNext(), 1);  // the same empty match again
    EXPECT_EQ(re.GetStart(), 0);
    EXPECT_EQ(re.GetEnd(), 0);
}

using RegExpDriversTest = ComThread;

// What an enumerator the drivers hand out walks through: the number of
// items, each as the type it came as.
std::vector<VARTYPE> EnumeratedTypes(LPUNKNOWN unknown) {
    std::vector<VARTYPE> types;
    EXPECT_NE(unknown, nullptr);
    if (!unknown) return types;
    IEnumVARIANT* e = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
    // The function takes over the caller's reference and gives it back here, whether or not the
    // query succeeded.
    unknown->Release();
    if (!e) return types;
    // The bound keeps an enumerator that never reports its end from hanging the test.
    for (int guard = 0; guard < 100; ++guard) {
        // A fresh variant in each round, so that every item is cleared before the next is fetched.
        ComVariant item;
        if (e->Next(1, item.Out(), nullptr) != S_OK) break;
        types.push_back(item.vt);
    }
    e->Release();
    return types;
}

TEST_F(RegExpDriversTest, CollectionsHandOutTheirEnumerators) {
    CRegExpDriver re;
    ASSERT_TRUE(re.CreateDispatch(u"VBScript.RegExp"));
    re.SetPattern(u"(\\d)(x)?");
    // With Global on, one Execute returns all three matches of 1a2x3: "1", "2x" and "3".
    re.SetGlobal(TRUE);
    CMatchCollectionDriver matches(re.Execute(u"1a2x3"));
    ASSERT_EQ(matches.GetCount(), 3);
    EXPECT_EQ(EnumeratedTypes(matches.Get_NewEnum()), (std::vector<VARTYPE>{VT_DISPATCH, VT_DISPATCH, VT_DISPATCH}));
    CMatchDriver first(matches.GetItem(0));
    CSubMatchesDriver groups(first.GetSubMatches());
    // The first match is "1" with no x after it, so its second group took no part and comes as
    // VT_EMPTY, not as an empty string.
    EXPECT_EQ(EnumeratedTypes(groups.Get_NewEnum()), (std::vector<VARTYPE>{VT_BSTR, VT_EMPTY}));
}

class FindFilesTest : public ComThread {
protected:
    void SetUp() override {
        ComThread::SetUp();
        ASSERT_TRUE(dir.ok());
        // mkdir makes one level at a time, so the outer folder has to come first.
        for (const char* sub : {"/sub", "/sub/deeper"}) ASSERT_EQ(mkdir((dir.path() + sub).c_str(), 0700), 0);
        for (const char* f : {"/a.txt", "/b.TXT", "/other.dat", "/sub/c.txt", "/sub/deeper/d.txt"})
            WriteAll(dir.path() + f, "x");
        root = CString(WindowsPathFromLinux(dir.path()));
    }
    // Cuts the root and its backslash from each entry, after checking that they are there. `from`
    // skips entries that were in the array before the search.
    std::vector<std::u16string> Relative(const CStringArray& out, INT_PTR from = 0) {
        std::vector<std::u16string> r;
        for (INT_PTR i = from; i < out.GetSize(); ++i) {
            const CString& s = out[i];
            EXPECT_EQ(s.Left(root.GetLength() + 1), root + u"\\");
            r.push_back(s.Mid(root.GetLength() + 1).Str());
        }
        return r;
    }

    TempDir dir{"regexsearch"};
    CString root;  // no closing backslash
};

TEST_F(FindFilesTest, WholeRelativePathMustMatch) {
    struct Case {
        const char16_t* pattern;
        int own;  // matches of the starting folder itself
        std::vector<std::u16string> expected;
    } cases[] = {
        {u".*\\.txt", 1, {u"sub\\deeper\\d.txt", u"sub\\c.txt", u"a.txt"}},
        {u"sub\\\\c\\.txt", 0, {u"sub\\c.txt"}},
        {u"[a-d]\\.txt", 1, {u"a.txt"}},
        {u".*\\.TXT", 1, {u"b.TXT"}},
        {u"[^\\\\]*", 3, {u"a.txt", u"b.TXT", u"other.dat"}},
        {u"", 0, {}},
    };
    // For .*\.txt the deepest file comes first and the folder's own a.txt last, yet the count is
    // 1; b.TXT is left out because case matters. [^\\]* cannot cross a backslash, so it accepts
    // the three files at the top only.
    for (const Case& c : cases) {
        SCOPED_TRACE(CString(c.pattern).ToUtf8());
        CStringArray out;
        // An entry put in beforehand shows that the search appends and does not empty the array.
        out.Add(u"kept");
        EXPECT_EQ(FindFilesByRegExp(root, c.pattern, out), c.own);
        ASSERT_GE(out.GetSize(), 1);
        EXPECT_EQ(out[0], u"kept");
        EXPECT_EQ(Relative(out, 1), c.expected);
    }
}

TEST_F(FindFilesTest, PrefixAndClosingBackslash) {
    CStringArray out;
    // A prefix stands for the folders above; the folder may end in '\'.
    EXPECT_EQ(FindFilesRecursive(root + u"\\sub\\", u"sub", u"sub\\\\c\\.txt", out), 1);
    EXPECT_EQ(Relative(out), std::vector<std::u16string>{u"sub\\c.txt"});
    EXPECT_EQ(FindFilesRecursive(root + u"\\missing", u"", u".*", out), 0);
    EXPECT_EQ(FindFilesRecursive(u"", u"", u".*", out), 0);
    EXPECT_EQ(FindFilesRecursive(nullptr, u"", u".*", out), 0);
    // The one entry is from the first call; the three calls that found nothing left it alone.
    EXPECT_EQ(out.GetSize(), 1);
}

TEST_F(FindFilesTest, RejectedPatternThrows) {
    CStringArray out;
    // The group is never closed, so the engine refuses the pattern, and the exception passes
    // through the search before anything is appended.
    EXPECT_THROW(FindFilesByRegExp(root, u"(", out), COleDispatchException);
    EXPECT_EQ(out.GetSize(), 0);
}

TEST(FindFilesWithoutCom, NothingIsFound) {
    TempDir dir("regexsearch-nocom");
    ASSERT_TRUE(dir.ok());
    WriteAll(dir.path() + "/a.txt", "x");
    const CString root(WindowsPathFromLinux(dir.path()));
    // A thread that never initialised COM cannot make the engine.
    int found = -1;
    // This and `found` start at values the checks below reject, so they pass only if the thread
    // has set both.
    bool valid = true;
    CStringArray out;
    // The results are captured by reference, so the join has to finish before they are read. a.txt
    // would match .*, which leaves the absent engine as the reason for finding nothing.
    std::thread([&] {
        HxRegExp re;
        valid = re.IsValid() != 0;
        found = FindFilesByRegExp(root, u".*", out);
    }).join();
    EXPECT_FALSE(valid);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(out.GetSize(), 0);
}

}  // namespace
