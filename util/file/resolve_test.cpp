#include "util/file/resolve.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Drives C: and D: and the share \\srv\share are folders of one temporary
// tree; Z: stays the whole file system for the temporary folder.
class Resolver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new testsupport::TempDir("resolve");
        ASSERT_TRUE(root_->ok());
        for (const char* drive : {"c", "d", "s"}) fs::create_directories(root_->path() + "/" + drive);
        const std::string map = "C=" + root_->path() + "/c;D=" + root_->path() + "/d;\\\\srv\\share=" +
                                root_->path() + "/s;Z=/";
        setenv("ZELSV_DRIVES", map.c_str(), 1);
        ReloadDriveMap();
    }
    static void TearDownTestSuite() {
        unsetenv("ZELSV_DRIVES");
        ReloadDriveMap();
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override {
        SetResolveStrategy(0xFFFFFFFFu);
        SetResolveFlags(0);
        SetSearchFolders(CStringArray());
        for (const char* drive : {"c", "d", "s"}) {
            fs::remove_all(root_->path() + "/" + drive);
            fs::create_directories(root_->path() + "/" + drive);
        }
    }
    void TearDown() override {
        SetResolveStrategy(0xFFFFFFFFu);
        SetResolveFlags(0);
        SetSearchFolders(CStringArray());
    }

    // Makes a file (and its folders) under a mapped drive: "D:\a\b.txt".
    static void Make(const std::u16string& windowsPath) {
        std::string linux;
        ASSERT_TRUE(MapWindowsPath(windowsPath.c_str(), linux)) << Utf16ToUtf8(windowsPath);
        fs::create_directories(fs::path(linux).parent_path());
        testsupport::WriteAll(linux, "x");
    }

    static testsupport::TempDir* root_;
};

testsupport::TempDir* Resolver::root_ = nullptr;

std::string U8(const CString& s) { return Utf16ToUtf8(s.Str()); }

TEST_F(Resolver, ExistingTargetsAndUrlsComeBackDirectly) {
    Make(u"C:\\maps\\town.prj");
    EXPECT_EQ(U8(ResolveFilePath(u"C:\\maps\\town.prj", u"D:\\x\\y.prj")), "C:\\maps\\town.prj");
    // A long path gains the long-path prefix.
    const std::u16string name(100, u'n');
    const std::u16string longPath = u"C:\\" + name + u"\\" + name + u"\\" + name + u".txt";
    Make(longPath);
    EXPECT_EQ(ResolveFilePath(longPath.c_str(), nullptr).Str(), u"\\\\?\\" + longPath);
    // URLs are not files; they come back as they are.
    for (const char16_t* url : {u"http://host/a.txt", u"ftp://host/a.txt", u"file://host/a.txt"})
        EXPECT_EQ(ResolveFilePath(url, u"D:\\proj\\town.prj").Str(), url);
}

TEST_F(Resolver, DoubleBackslashPathsSkipTheResolverUnlessAsked) {
    Make(u"D:\\proj\\a.txt");
    const char16_t* missing = u"\\\\srv\\share\\gone\\a.txt";
    EXPECT_EQ(ResolveFilePath(missing, u"D:\\proj\\town.prj").Str(), missing);
    CString out;
    EXPECT_FALSE(ResolveExistingFile(missing, u"D:\\proj\\town.prj", out));
    EXPECT_EQ(out.Str(), missing);
    Make(u"\\\\srv\\share\\here.txt");
    EXPECT_TRUE(ResolveExistingFile(u"\\\\srv\\share\\here.txt", nullptr, out));
    EXPECT_EQ(U8(out), "\\\\srv\\share\\here.txt");

    SetResolveFlags(RESOLVE_FLAG_UNC);
    EXPECT_EQ(U8(ResolveFilePath(missing, u"D:\\proj\\town.prj")), "D:\\proj\\a.txt");
}

TEST_F(Resolver, AResolvedShareKeepsItsShareNameInTheTargetFolder) {
    // Split without its drive, the target's folder begins with the share
    // name: \\srv\share\gone\ gives the folder \share\gone\.
    const char16_t* target = u"\\\\srv\\share\\gone\\a.txt";
    struct Case {
        DWORD strategy;
        const char16_t* file;
    } cases[] = {
        {RESOLVE_BELOW_REFERENCE, u"D:\\proj\\share\\gone\\a.txt"},
        {RESOLVE_REFERENCE_DRIVE, u"D:\\share\\gone\\a.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.file));
        SetUp();
        SetResolveFlags(RESOLVE_FLAG_UNC);
        SetResolveStrategy(c.strategy);
        Make(c.file);
        EXPECT_EQ(ResolveFilePath(target, u"D:\\proj\\town.prj").Str(), c.file);
    }
}

TEST_F(Resolver, QuotesAndTheFallback) {
    const char16_t* quoted = u"\"C:\\gone\\a.txt\"";
    // No search possible: the target without its quotes.
    EXPECT_EQ(U8(ResolveFilePath(quoted, nullptr)), "C:\\gone\\a.txt");
    EXPECT_EQ(U8(ResolveFilePath(quoted, u"")), "C:\\gone\\a.txt");
    SetResolveStrategy(0);
    EXPECT_EQ(U8(ResolveFilePath(quoted, u"D:\\proj\\town.prj")), "C:\\gone\\a.txt");
    SetResolveStrategy(0xFFFFFFFFu);
    // A search that finds nothing: the target as it was passed.
    EXPECT_EQ(ResolveFilePath(quoted, u"D:\\proj\\town.prj").Str(), quoted);
    // The candidates are built from the text inside the quotes.
    Make(u"D:\\proj\\a.txt");
    EXPECT_EQ(U8(ResolveFilePath(quoted, u"D:\\proj\\town.prj")), "D:\\proj\\a.txt");
}

TEST_F(Resolver, RelativeTargetsBelowTheReference) {
    Make(u"C:\\maps\\data\\roads.shp");
    Make(u"C:\\shared\\x.shp");
    EXPECT_EQ(U8(ResolveFilePath(u"data\\roads.shp", u"C:\\maps\\town.prj")), "C:\\maps\\data\\roads.shp");
    // The system folds the ".." of the first candidate.
    EXPECT_EQ(U8(ResolveFilePath(u"..\\shared\\x.shp", u"C:\\maps\\town.prj")), "C:\\maps\\..\\shared\\x.shp");
    EXPECT_EQ(U8(ResolveFilePath(u"data\\none.shp", u"C:\\maps\\town.prj")), "data\\none.shp");

    // Relative only: found as before, but an absolute target gets no
    // further strategy.
    SetResolveStrategy(RESOLVE_RELATIVE_ONLY);
    EXPECT_TRUE(IsRelativeOnlyStrategy());
    EXPECT_EQ(U8(ResolveFilePath(u"data\\roads.shp", u"C:\\maps\\town.prj")), "C:\\maps\\data\\roads.shp");
    Make(u"D:\\proj\\maps\\roads.shp");
    EXPECT_EQ(U8(ResolveFilePath(u"C:\\old\\roads.shp", u"D:\\proj\\maps\\town.prj")), "C:\\old\\roads.shp");
    SetResolveStrategy(RESOLVE_RELATIVE_ONLY | RESOLVE_BESIDE_REFERENCE);
    EXPECT_FALSE(IsRelativeOnlyStrategy());
    EXPECT_EQ(U8(ResolveFilePath(u"C:\\old\\roads.shp", u"D:\\proj\\maps\\town.prj")), "D:\\proj\\maps\\roads.shp");
}

TEST_F(Resolver, EachStrategyFindsItsOwnCandidate) {
    const char16_t* target = u"C:\\old\\maps\\data\\roads.shp";
    const char16_t* reference = u"D:\\proj\\maps\\town.prj";
    struct Case {
        DWORD strategy;
        const char16_t* file;
        const char* found;  // null: nothing found, the target comes back
    } cases[] = {
        {RESOLVE_BELOW_REFERENCE, u"D:\\proj\\maps\\old\\maps\\data\\roads.shp",
         "D:\\proj\\maps\\old\\maps\\data\\roads.shp"},
        {RESOLVE_REFERENCE_DRIVE, u"D:\\old\\maps\\data\\roads.shp", "D:\\old\\maps\\data\\roads.shp"},
        {RESOLVE_BESIDE_REFERENCE, u"D:\\proj\\maps\\roads.shp", "D:\\proj\\maps\\roads.shp"},
        {RESOLVE_RECOMBINE, u"D:\\proj\\maps\\data\\roads.shp", "D:\\proj\\maps\\data\\roads.shp"},
        {RESOLVE_RECOMBINE, u"C:\\maps\\data\\roads.shp", "C:\\maps\\data\\roads.shp"},  // target's drive
        // Each file is out of reach of the other strategies.
        {RESOLVE_REFERENCE_DRIVE | RESOLVE_BESIDE_REFERENCE, u"D:\\proj\\maps\\old\\maps\\data\\roads.shp", nullptr},
        {RESOLVE_BELOW_REFERENCE | RESOLVE_BESIDE_REFERENCE, u"D:\\old\\maps\\data\\roads.shp", nullptr},
        {RESOLVE_BELOW_REFERENCE | RESOLVE_REFERENCE_DRIVE, u"D:\\proj\\maps\\roads.shp", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.file));
        SetUp();
        SetResolveStrategy(c.strategy);
        Make(c.file);
        EXPECT_EQ(U8(ResolveFilePath(target, reference)), c.found ? c.found : U8(target));
    }
}

TEST_F(Resolver, StrategiesRunInTheirOrder) {
    Make(u"D:\\proj\\maps\\roads.shp");         // beside the reference (0x4)
    Make(u"D:\\old\\maps\\data\\roads.shp");    // on the reference drive (0x2)
    EXPECT_EQ(U8(ResolveFilePath(u"C:\\old\\maps\\data\\roads.shp", u"D:\\proj\\maps\\town.prj")),
              "D:\\old\\maps\\data\\roads.shp");
}

TEST_F(Resolver, AFolderCandidateEndsTheSearch) {
    fs::create_directories(root_->path() + "/d/proj/maps");
    SetResolveStrategy(RESOLVE_BESIDE_REFERENCE);
    EXPECT_EQ(U8(ResolveFilePath(u"C:\\gone\\", u"D:\\proj\\maps\\town.prj")), "D:\\proj\\maps\\");
}

TEST_F(Resolver, EachCandidateIsTestedOnce) {
    const char16_t* target = u"C:\\old\\maps\\data\\roads.shp";
    ResolveTriedSet tried;
    CString out;
    ASSERT_FALSE(FindMovedFile(target, u"D:\\proj\\maps\\town.prj", out, tried));
    EXPECT_EQ(out.Str(), target);
    EXPECT_EQ(tried.count(CString(u"D:\\proj\\maps\\roads.shp")), 1u);
    EXPECT_EQ(tried.count(CString(u"D:\\proj\\maps\\data\\roads.shp")), 1u);
    // A candidate in the set is not tested again, even when it exists now.
    Make(u"D:\\proj\\maps\\roads.shp");
    EXPECT_FALSE(FindMovedFile(target, u"D:\\proj\\maps\\town.prj", out, tried));
    ResolveTriedSet fresh;
    EXPECT_TRUE(FindMovedFile(target, u"D:\\proj\\maps\\town.prj", out, fresh));
    EXPECT_EQ(U8(out), "D:\\proj\\maps\\roads.shp");
}

TEST_F(Resolver, AMissingDriveGetsNoCandidates) {
    SetResolveStrategy(RESOLVE_RECOMBINE);
    ResolveTriedSet tried;
    CString out;
    EXPECT_FALSE(FindMovedFile(u"Q:\\old\\maps\\roads.shp", u"D:\\proj\\town.prj", out, tried));
    ASSERT_FALSE(tried.empty());
    for (const CString& candidate : tried) EXPECT_EQ(static_cast<int>(candidate[0]), 'D') << U8(candidate);
    // A drive that exists gets candidates of its own.
    ResolveTriedSet second;
    EXPECT_FALSE(FindMovedFile(u"C:\\old\\maps\\roads.shp", u"D:\\proj\\town.prj", out, second));
    EXPECT_TRUE(second.count(CString(u"C:\\proj\\old\\maps\\roads.shp")));
}

TEST_F(Resolver, SearchFoldersAreFurtherReferences) {
    EXPECT_EQ(AddSearchFolder(u"D:\\first\\"), 0);
    EXPECT_EQ(AddSearchFolder(u"D:\\second\\"), 1);
    CStringArray folders;
    ASSERT_EQ(GetSearchFolders(folders), 2);
    EXPECT_EQ(U8(folders[1]), "D:\\second\\");

    SetResolveStrategy(RESOLVE_BESIDE_REFERENCE);
    Make(u"D:\\second\\roads.shp");
    EXPECT_EQ(U8(ResolveFilePath(u"C:\\old\\roads.shp", u"C:\\proj\\town.prj")), "D:\\second\\roads.shp");
    Make(u"D:\\first\\roads.shp");
    EXPECT_EQ(U8(ResolveFilePath(u"C:\\old\\roads.shp", u"C:\\proj\\town.prj")), "D:\\first\\roads.shp");
    Make(u"C:\\proj\\roads.shp");
    EXPECT_EQ(U8(ResolveFilePath(u"C:\\old\\roads.shp", u"C:\\proj\\town.prj")), "C:\\proj\\roads.shp");

    CStringArray replaced;
    replaced.Add(CString(u"D:\\third\\"));
    SetSearchFolders(replaced);
    EXPECT_EQ(GetSearchFolders(folders), 1);
    EXPECT_EQ(U8(folders[0]), "D:\\third\\");
}

// `count` folders of distinct names ("f0\f1\..."): no run of them repeats another.
std::u16string Folders(const char16_t* prefix, int count) {
    std::u16string folders;
    for (int k = 0; k < count; ++k) folders += prefix + Utf8ToUtf16(std::to_string(k)) + u"\\";
    return folders;
}

TEST_F(Resolver, ABoundedSearchStopsAtItsLimits) {
    Make(u"D:\\proj\\maps\\data\\roads.shp");
    const char16_t* target = u"C:\\old\\maps\\data\\roads.shp";
    const char16_t* reference = u"D:\\proj\\maps\\town.prj";
    // Folders enough for some 10^5 candidates, on drives that exist.
    const std::u16string deepTarget = u"C:\\" + Folders(u"t", 12) + u"roads.shp";
    const std::u16string deepReference = u"D:\\" + Folders(u"r", 12) + u"town.prj";
    constexpr std::size_t kRoom = 1u << 30;
    struct Case {
        const char* name;
        std::u16string target, reference;
        ResolveLimits limits;
        ResolveResult result;
        std::u16string out;
    } cases[] = {
        // Within its limits a search finds what the unbounded one finds.
        {"found", target, reference, {100, kRoom}, ResolveResult::Found, u"D:\\proj\\maps\\data\\roads.shp"},
        {"not found", u"C:\\old\\maps\\data\\none.shp", reference, {1000, kRoom}, ResolveResult::NotFound,
         u"C:\\old\\maps\\data\\none.shp"},
        // Past them it stops, the target unchanged, also before a find.
        {"too many candidates", deepTarget, deepReference, {500, kRoom}, ResolveResult::TooLarge, deepTarget},
        {"too many characters", deepTarget, deepReference, {1u << 20, 4000}, ResolveResult::TooLarge, deepTarget},
        {"stopped before the find", target, reference, {3, kRoom}, ResolveResult::TooLarge, target},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CString out;
        ResolveCounts counts;
        const ResolveCounts before = ResolveTotals();
        EXPECT_EQ(c.result, ResolveFilePathWithin(c.target.c_str(), c.reference.c_str(), c.limits, out, &counts));
        EXPECT_EQ(counts.lookups, ResolveTotals().lookups - before.lookups);
        EXPECT_EQ(c.out, out.Str());
        if (c.result != ResolveResult::TooLarge) {
            EXPECT_EQ(U8(ResolveFilePath(c.target.c_str(), c.reference.c_str())), U8(out));
        }
        // One candidate or run past the limits at most; each lookup tests
        // a candidate, the name itself or a drive.
        EXPECT_LE(counts.candidates, c.limits.candidates + 1);
        EXPECT_LE(counts.characters, c.limits.characters + c.target.size() + c.reference.size() + 8);
        EXPECT_LE(counts.lookups, counts.candidates + 5);
        EXPECT_GT(counts.lookups, 0u);
    }
}

TEST_F(Resolver, NoUsableDriveBuildsNoRunsOfNames) {
    // Neither drive exists: the recombined runs could make no candidate.
    SetResolveStrategy(RESOLVE_RECOMBINE);
    const std::u16string target = u"Q:\\" + Folders(u"t", 40) + u"roads.shp";
    const std::u16string reference = u"R:\\" + Folders(u"r", 40) + u"town.prj";
    CString out;
    ResolveCounts counts;
    EXPECT_EQ(ResolveResult::NotFound,
              ResolveFilePathWithin(target.c_str(), reference.c_str(), {1000, 100000}, out, &counts));
    EXPECT_EQ(target, out.Str());
    EXPECT_EQ(0u, counts.candidates);
    EXPECT_EQ(0u, counts.characters);
}

TEST_F(Resolver, MakeAbsoluteFromReference) {
    struct Case {
        const char16_t* target;
        const char16_t* reference;
        const char* result;
    } cases[] = {
        {u"", u"C:\\maps\\town.prj", ""},
        {nullptr, u"C:\\maps\\town.prj", ""},
        {u"a.txt", nullptr, "a.txt"},
        {u"A.TXT", u"a.txt", "A.TXT"},                                  // the reference itself
        {u"C:\\x\\a.txt", u"D:\\maps\\town.prj", "C:\\x\\a.txt"},       // not relative
        {u"data\\a.txt", u"C:\\maps\\town.prj", "C:\\maps\\data\\a.txt"},
        {u"..\\a.txt", u"C:\\maps\\sub\\town.prj", "C:\\maps\\a.txt"},  // folded by the full path
        {u"a.txt", u"town.prj", "a.txt"},                               // a reference without folder
        // Neither has a drive: put together from folder names.
        {u"..\\x\\a.txt", u"\\maps\\sub\\town.prj", "Z:\\maps\\x\\a.txt"},
        {u"data\\a.txt", u"\\maps\\town.prj", "Z:\\maps\\data\\a.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(U8(MakeAbsoluteFromReference(c.target, c.reference)), c.result);
    }
}

TEST_F(Resolver, ResolveRelativeOrMoved) {
    Make(u"C:\\maps\\data\\a.txt");
    Make(u"C:\\maps\\a.txt");
    // The absolute form first when asked; else the resolver, which tries the
    // relative candidate (beside the reference's folder) as well.
    EXPECT_EQ(U8(ResolveRelativeOrMoved(u"data\\a.txt", u"C:\\maps\\town.prj", TRUE)), "C:\\maps\\data\\a.txt");
    EXPECT_EQ(U8(ResolveRelativeOrMoved(u"data\\a.txt", u"C:\\maps\\town.prj", FALSE)), "C:\\maps\\data\\a.txt");
    fs::remove(root_->path() + "/c/maps/data/a.txt");
    EXPECT_EQ(U8(ResolveRelativeOrMoved(u"data\\a.txt", u"C:\\maps\\town.prj", TRUE)), "C:\\maps\\a.txt");
}

}  // namespace
