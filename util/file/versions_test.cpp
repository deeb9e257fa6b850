#include "util/file/versions.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "platform/wintime.h"
#include "tests/support/helperprocess.h"
#include "tests/support/tempdir.h"
#include "util/file/pathutil.h"

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

CString W(const std::string& utf8) {
    return CString::FromUtf8(utf8);
}

// How the temporary folder names a Linux path: drive Z, backslashes.
std::string WindowsForm(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return "Z:" + path;
}

class VersionsTest : public ::testing::Test {
protected:
    TempDir dir{"versions"};
    std::string P(const std::string& name) const { return dir.path() + "/" + name; }
    void Touch(const std::string& name, time_t writeTime = 0) {
        WriteAll(P(name), name);
        if (writeTime) {
            struct timespec times[2] = {{writeTime, 0}, {writeTime, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, P(name).c_str(), times, 0), 0);
        }
    }
};

TEST_F(VersionsTest, NextNumberIsOneAboveTheHighestRealVersion) {
    for (const char* name : {"map.dat", "map$1.dat", "map$2.dat", "map$10.dat", "map$x.dat", "map$0.dat",
                             "map$-4.dat", "other$50.dat", "map$60.txt"})
        Touch(name);
    std::filesystem::create_directory(P("map$5.dat"));
    const CString path = W(P("map.dat"));

    EXPECT_EQ(GetNextGeneration(path), 11u);
    HxFindDataArray list;
    ListGenerations(path, list);
    std::vector<std::u16string> names;
    for (INT_PTR i = 0; i < list.GetSize(); ++i) names.emplace_back(list[i].cFileName);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"map$1.dat", u"map$10.dat", u"map$2.dat"}));

    // The Windows form of the same path numbers the same way.
    CString windowsForm = u"Z:" + W(P("map.dat"));
    windowsForm.Replace(u'/', u'\\');
    EXPECT_EQ(GetNextGeneration(windowsForm), 11u);
}

// A byte range's compressed copy ("area$10$40-cps", "map$10$40.dat-cpz")
// and other names that merely begin like a version are no versions, with
// or without an extension: the next version stays one above the real ones.
TEST_F(VersionsTest, OnlyNamesOfAVersionsOwnFormAreVersions) {
    struct Case {
        const char* file;
        std::vector<const char*> beside;
        UINT next;
    } cases[] = {
        {"area", {"area$1", "area$10$40", "area$10$40-cps", "area$1$2000000001", "area$5.bak", "area$ 7"}, 2},
        {"map.dat", {"map$2.dat", "map$10$40.dat", "map$2.x.dat", "map$ 9.dat", "map$3a.dat"}, 3},
        {"map.dat", {"map$4.DAT"}, 5},
    };
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string in = std::to_string(++folder) + "/";
        std::filesystem::create_directories(P(in));
        Touch(in + c.file);
        for (const char* name : c.beside) Touch(in + name);
        EXPECT_EQ(GetNextGeneration(W(P(in + c.file))), c.next);
    }
}

// The highest version and the name it stands under as the folder spells
// it; folders and names of other forms do not count.
TEST_F(VersionsTest, HighestVersionAndItsName) {
    for (const char* name : {"map.dat", "map$1.dat", "MAP$7.DAT", "map$9.txt", "map$8x.dat", "map$0.dat"})
        Touch(name);
    std::filesystem::create_directory(P("map$12.dat"));
    CString name;
    EXPECT_EQ(GetHighestGeneration(W(P("map.dat")), &name), 7u);
    EXPECT_EQ(name, W(P("MAP$7.DAT")));
    EXPECT_EQ(GetHighestGeneration(W(P("other.dat")), &name), 0u);
    EXPECT_TRUE(name.IsEmpty());
    EXPECT_EQ(GetHighestGeneration(nullptr), 0u);
}

TEST_F(VersionsTest, NoVersionsPresent) {
    Touch("map.dat");
    const CString path = W(P("map.dat"));
    EXPECT_EQ(GetNextGeneration(path), 1u);
    EXPECT_EQ(MakeGenerationName(path, 1, FALSE), W(P("map$1.dat")));
    HxFindDataArray list;
    list.Add(WIN32_FIND_DATAW{});
    ListGenerations(path, list);
    EXPECT_EQ(list.GetSize(), 0);
    ListGenerations(nullptr, list);
    EXPECT_EQ(list.GetSize(), 0);
    EXPECT_EQ(GetNextGeneration(W(P("missing/map.dat"))), 1u);
}

TEST_F(VersionsTest, ListIsOldestFirst) {
    Touch("a.txt");
    Touch("a$1.txt", 3000000);
    Touch("a$2.txt", 1000000);
    Touch("a$3.txt", 2000000);
    HxFindDataArray list;
    ListGenerations(W(P("a.txt")), list);
    ASSERT_EQ(list.GetSize(), 3);
    EXPECT_EQ(std::u16string(list[0].cFileName), u"a$2.txt");
    EXPECT_EQ(std::u16string(list[1].cFileName), u"a$3.txt");
    EXPECT_EQ(std::u16string(list[2].cFileName), u"a$1.txt");
}

WIN32_FIND_DATAW Record(DWORD write, DWORD create, DWORD access, const char16_t* name, DWORD writeHigh = 0) {
    WIN32_FIND_DATAW r{};
    r.ftLastWriteTime = {write, writeHigh};
    r.ftCreationTime = {create, 0};
    r.ftLastAccessTime = {access, 0};
    std::char_traits<char16_t>::copy(r.cFileName, name, std::char_traits<char16_t>::length(name) + 1);
    return r;
}

TEST(CompareFindData, OrderOfTheKeys) {
    struct Case {
        WIN32_FIND_DATAW a, b;
        int expected;
    };
    const Case cases[] = {
        {Record(1, 9, 9, u"b"), Record(2, 0, 0, u"a"), -1},             // write time first
        {Record(5, 1, 9, u"b"), Record(5, 2, 0, u"a"), -1},             // then creation
        {Record(5, 2, 1, u"b"), Record(5, 2, 2, u"a"), -1},             // then access
        {Record(5, 2, 2, u"B"), Record(5, 2, 2, u"a"), -1},             // then names, case-sensitive
        {Record(5, 2, 2, u"a"), Record(5, 2, 2, u"a"), 0},
        {Record(0, 0, 0, u"x", 1), Record(0xFFFFFFFF, 0, 0, u"x"), 1},  // 64-bit, unsigned
        {Record(0x80000000, 0, 0, u"x"), Record(1, 0, 0, u"x"), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareFindData(&c.a, &c.b), c.expected) << CString(c.a.cFileName).ToUtf8();
        EXPECT_EQ(CompareFindData(&c.b, &c.a), -c.expected) << CString(c.a.cFileName).ToUtf8();
    }
}

TEST(GenerationNumbers, NumberOfAName) {
    const std::pair<const char16_t*, int> cases[] = {
        {u"map$3.dat", 3},        {u"map.dat", 0},         {u"a$b$ 7x.dat", 7},
        {u"m$-2.dat", -2},        {u"m$+5", 5},            {u"C:\\d$9\\file.dat", 0},
        {u"C:\\d\\v$12.x.y", 12}, {u"m$.dat", 0},          {u"m$99999999999.dat", 2147483647},
    };
    for (const auto& [name, number] : cases) EXPECT_EQ(GetGenerationNumber(name), number) << CString(name).ToUtf8();
    EXPECT_EQ(GetGenerationNumber(nullptr), 0);
}

TEST(GenerationNumbers, NamesAndStripping) {
    EXPECT_EQ(MakeGenerationName(u"C:\\data\\map.dat", 3, FALSE), CString(u"C:\\data\\map$3.dat"));
    EXPECT_EQ(MakeGenerationName(u"C:\\data\\readme", 2, FALSE), CString(u"C:\\data\\readme$2"));
    EXPECT_EQ(MakeGenerationName(u"\\\\srv\\share\\a\\b.c", 7, FALSE), CString(u"\\\\srv\\share\\a\\b$7.c"));
    EXPECT_EQ(MakeGenerationName(u"C:\\data\\map.dat", 0, FALSE), CString(u"C:\\data\\map.dat"));
    EXPECT_EQ(MakeGenerationName(u"", 3, FALSE), CString());
    EXPECT_EQ(MakeGenerationName(nullptr, 3, FALSE), CString());

    const std::pair<const char16_t*, const char16_t*> strip[] = {
        {u"C:\\data\\map$12.dat", u"C:\\data\\map.dat"},
        {u"C:\\data\\a$b$3.dat", u"C:\\data\\a$b.dat"},
        {u"C:\\data\\$3.dat", u"C:\\data\\$3.dat"},
        {u"C:\\data\\map$x.dat", u"C:\\data\\map$x.dat"},
        {u"C:\\data\\map$0.dat", u"C:\\data\\map$0.dat"},
        {u"C:\\d$4\\map.dat", u"C:\\d$4\\map.dat"},
        {u"readme$2", u"readme"},
    };
    for (const auto& [in, out] : strip) EXPECT_EQ(StripGenerationNumber(in), CString(out)) << CString(in).ToUtf8();
    EXPECT_EQ(StripGenerationNumber(u""), CString());
    EXPECT_EQ(StripGenerationNumber(nullptr), CString());
}

TEST_F(VersionsTest, FindExistingLooksUpToTheNextNumber) {
    Touch("map.dat");
    Touch("map$4.dat");
    const CString path = W(P("map.dat"));
    EXPECT_EQ(MakeGenerationName(path, 2, TRUE), W(P("map$4.dat")));
    EXPECT_EQ(MakeGenerationName(path, 4, TRUE), W(P("map$4.dat")));
    EXPECT_EQ(MakeGenerationName(path, 2, FALSE), W(P("map$2.dat")));
    EXPECT_EQ(MakeGenerationName(path, 5, TRUE), path);
    std::filesystem::remove(P("map$4.dat"));
    EXPECT_EQ(MakeGenerationName(path, 2, TRUE), path);
}

// Numbers far apart are found without counting through the gap between them,
// and names that only look like versions are passed over.
TEST_F(VersionsTest, FindExistingCrossesAWideGap) {
    for (const char* name : {"map.dat", "map$1.dat", "map$0002000000000.dat", "map$2000000000.dat", "map$3x.dat"})
        Touch(name);
    const CString path = W(P("map.dat"));
    ASSERT_EQ(GetNextGeneration(path), 2000000001u);
    EXPECT_EQ(MakeGenerationName(path, 2, TRUE), W(P("map$2000000000.dat")));
    EXPECT_EQ(MakeGenerationName(path, 1, TRUE), W(P("map$1.dat")));
    std::filesystem::remove(P("map$2000000000.dat"));
    EXPECT_EQ(MakeGenerationName(path, 2, TRUE), path);
}

// ---- deferred replacement scripts ------------------------------------------------

class ScriptTest : public VersionsTest {
protected:
    TempDir tmp{"scripttmp"};
    std::string oldTmp;
    bool hadTmp = false;
    void SetUp() override {
        if (const char* t = getenv("TMPDIR")) {
            hadTmp = true;
            oldTmp = t;
        }
        setenv("TMPDIR", tmp.path().c_str(), 1);
        FILETIME ft{};
        SYSTEMTIME st{2024, 3, 2, 5, 7, 8, 9, 0};
        SystemTimeToFileTime(&st, &ft);
        SetTestClock(ft);
    }
    void TearDown() override {
        ClearTestClock();
        if (hadTmp)
            setenv("TMPDIR", oldTmp.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // Opens the file for reading with read and write shared, delete not.
    static HANDLE Hold(const std::string& path) {
        return CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }
    // Waits until the file is gone. Scripts run at idle priority, which a
    // busy machine may starve for a long while: the bound (5 minutes) is
    // only there so that a script that never ends fails the test.
    static bool WaitGone(const std::string& path) {
        for (int i = 0; i < 60000; ++i) {
            if (!Exists(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::vector<std::string> Scripts() const {
        std::vector<std::string> found;
        for (auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
            if (e.path().extension() == ".cmd") found.push_back(e.path().string());
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST_F(ScriptTest, DeferredReplacementOfAHeldFile) {
    Touch("a$1.txt");
    Touch("a$2.txt");
    WriteAll(P("a.txt"), "old");
    WriteAll(P("a.txt-"), "new");
    WriteAll(P("flag"), "");
    const std::string p = P("a.txt");
    // Held open by this process without delete sharing, as a program that
    // still uses the file holds it: the script can neither rename nor
    // delete it until it is closed.
    HANDLE held = Hold(p);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string follow = "RENAME \"" + P("flag") + "\" \"flag.done\"";
    ASSERT_TRUE(ReplaceFileDeferred(W(p), W(follow), TRUE));
    auto scripts = Scripts();
    ASSERT_EQ(scripts.size(), 1u);
    const std::string& s = scripts[0];
    EXPECT_NE(s.find("-0.cmd"), std::string::npos);
    EXPECT_EQ(ReadAll(s), ":Keep1\r\nRENAME \"" + p + "\" \"a$3.txt\"\r\n"
                          "IF EXIST \"" + p + "\" IF NOT EXIST \"" + P("a$3.txt") + "\" GOTO Keep1\r\n"
                          "IF EXIST \"" + p + "\" GOTO Kept1\r\n"
                          ":Repeat1\r\nATTRIB -R -S -H \"" + p + "\"\r\nDEL \"" + p + "\"\r\nIF EXIST \"" + p +
                              "\" GOTO Repeat1\r\n"
                              "RENAME \"" + p + "-\" \"a.txt\"\r\n"
                              ":Kept1\r\n" +
                              follow + "\r\n"
                              "DEL \"" + WindowsForm(s) + "\"\r\n");
    // While the file is held, the script waits and nothing changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadAll(p), "old");
    EXPECT_FALSE(Exists(P("a$3.txt")));
    EXPECT_TRUE(Exists(s));

    CloseHandle(held);
    EXPECT_TRUE(WaitGone(s));
    EXPECT_EQ(ReadAll(P("a$3.txt")), "old");
    EXPECT_EQ(ReadAll(p), "new");
    EXPECT_FALSE(Exists(P("a.txt-")));
    EXPECT_TRUE(Exists(P("flag.done")));
}

TEST_F(ScriptTest, DeleteSeveralFilesInOneScript) {
    for (const char* name : {"x.dat", "y", "z.dat"}) WriteAll(P(name), name);
    HANDLE heldX = Hold(P("x.dat")), heldZ = Hold(P("z.dat"));
    CStringArray paths;
    paths.Add(W(P("x.dat")));
    paths.Add(W(P("y")));
    EXPECT_TRUE(DeleteFilesDeferred(paths));
    EXPECT_TRUE(DeleteFileDeferred(W(P("z.dat"))));
    auto scripts = Scripts();
    ASSERT_EQ(scripts.size(), 2u);  // the second in the same second gets the next counter
    EXPECT_NE(scripts[1].find("-1.cmd"), std::string::npos);
    const std::string x = P("x.dat"), y = P("y");
    EXPECT_EQ(ReadAll(scripts[0]),
              ":Repeat1\r\nATTRIB -R -S -H \"" + x + "\"\r\nDEL \"" + x + "\"\r\nIF EXIST \"" + x +
                  "\" GOTO Repeat1\r\n"
                  ":Repeat2\r\nATTRIB -R -S -H \"" + y + "\"\r\nDEL \"" + y + "\"\r\nIF EXIST \"" + y +
                  "\" GOTO Repeat2\r\n"
                  "DEL \"" + WindowsForm(scripts[0]) + "\"\r\n");
    CloseHandle(heldX);
    CloseHandle(heldZ);
    for (const std::string& script : scripts) EXPECT_TRUE(WaitGone(script));
    EXPECT_FALSE(Exists(x));
    EXPECT_FALSE(Exists(y));
    EXPECT_FALSE(Exists(P("z.dat")));
}

TEST_F(ScriptTest, ReplaceWithoutCommandDoesNothing) {
    EXPECT_FALSE(ReplaceFileDeferred(W(P("a.txt")), u"", TRUE));
    EXPECT_FALSE(ReplaceFileDeferred(W(P("a.txt")), nullptr, FALSE));
    EXPECT_TRUE(Scripts().empty());
    // The list form has no such check.
    WriteAll(P("a.txt"), "old");
    WriteAll(P("a.txt-"), "new");
    HANDLE held = Hold(P("a.txt"));
    CStringArray paths;
    paths.Add(W(P("a.txt")));
    EXPECT_TRUE(ReplaceFilesDeferred(paths, nullptr, FALSE));
    auto scripts = Scripts();
    ASSERT_EQ(scripts.size(), 1u);
    const std::string a = P("a.txt");
    EXPECT_NE(ReadAll(scripts[0]).find("RENAME \"" + a + "-\" \"a.txt\"\r\nDEL \""), std::string::npos);
    CloseHandle(held);
    EXPECT_TRUE(WaitGone(scripts[0]));
    EXPECT_EQ(ReadAll(a), "new");  // no version kept
    EXPECT_FALSE(Exists(P("a$1.txt")));
}

TEST_F(ScriptTest, NamesAreWrittenForTheCommandInterpreter) {
    // A percent sign would be read as a variable: it is doubled, and the
    // interpreter reads the name back as it was.
    const std::string percent = P("50%off%TEMP%.txt");
    WriteAll(percent, "");
    HANDLE held = Hold(percent);
    EXPECT_TRUE(DeleteFileDeferred(W(percent)));
    auto scripts = Scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(ReadAll(scripts[0]).find("DEL \"" + P("50%%off%%TEMP%%.txt") + "\""), std::string::npos);
    CloseHandle(held);
    EXPECT_TRUE(WaitGone(scripts[0]));
    EXPECT_FALSE(Exists(percent));

    // A double quote or a line break would end the quoted name: refused.
    EXPECT_FALSE(DeleteFileDeferred(W(P("a\" & del x & \".txt"))));
    EXPECT_FALSE(DeleteFileDeferred(W(P("a\r\ndel x"))));
    EXPECT_TRUE(Scripts().empty());

    // Lines are in the OEM code page of the interpreter (here and in the
    // process that runs the script).
    const char* oldOem = getenv("ZELSV_OEMCP");
    const std::string savedOem = oldOem ? oldOem : "";
    setenv("ZELSV_OEMCP", "932", 1);
    UINT acp = GetACP(), oem = GetOEMCP();
    SetProcessCodePages(932, 932);
    const std::string kanji = P("\xE8\xA1\xA8.txt");  // its second byte in code page 932 is a backslash
    WriteAll(kanji, "");
    held = Hold(kanji);
    EXPECT_TRUE(DeleteFileDeferred(W(kanji)));
    SetProcessCodePages(acp, oem);
    if (oldOem)
        setenv("ZELSV_OEMCP", savedOem.c_str(), 1);
    else
        unsetenv("ZELSV_OEMCP");
    scripts = Scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(ReadAll(scripts[0]).find("DEL \"" + P("\x95\x5C.txt") + "\""), std::string::npos);
    CloseHandle(held);
    EXPECT_TRUE(WaitGone(scripts[0]));
    EXPECT_FALSE(Exists(kanji));
}

// A name the OEM code page cannot hold would be written as another name:
// "?" (a wildcard to the interpreter) or a look-alike ("\" for the yen sign in
// code page 932). Such a name, or such a command, is refused: no script.
TEST_F(ScriptTest, NamesTheOemCodePageCannotHoldAreRefused) {
    const UINT acp = GetACP(), oem = GetOEMCP();
    ASSERT_TRUE(SetProcessCodePages(acp, 932));
    WriteAll(P("cafe.txt"), "cafe");
    WriteAll(P("kept.txt"), "kept");
    for (const char* name : {"caf\xC3\xA9.txt", "\xC4\x81.txt", "x\xF0\x9F\x98\x80.txt", "a\xC2\xA5" "b.txt"}) {
        SCOPED_TRACE(name);
        const std::string path = P(name);
        WriteAll(path, "mine");
        CStringArray both;
        both.Add(W(P("kept.txt")));
        both.Add(W(path));
        EXPECT_FALSE(DeleteFileDeferred(W(path)));
        EXPECT_FALSE(DeleteFilesDeferred(both));
        EXPECT_FALSE(ReplaceFileDeferred(W(path), u"REM", TRUE));
        EXPECT_FALSE(ReplaceFileDeferred(W(P("kept.txt")), W("DEL \"" + path + "\""), FALSE));
        EXPECT_TRUE(Scripts().empty());
        EXPECT_EQ(ReadAll(path), "mine");
    }
    SetProcessCodePages(acp, oem);
    EXPECT_EQ(ReadAll(P("cafe.txt")), "cafe");
    EXPECT_EQ(ReadAll(P("kept.txt")), "kept");
}

TEST_F(ScriptTest, RunHiddenStartsAndDoesNotWait) {
    WriteAll(P("run.cmd"), ":Again\r\nRENAME \"" + P("a") + "\" \"b\"\r\nIF EXIST \"" + P("a") + "\" GOTO Again\r\n");
    WriteAll(P("a"), "");
    HANDLE held = Hold(P("a"));
    // Back at once, although the script cannot get on while the file is held.
    EXPECT_TRUE(RunHidden(W("\"" + P("run.cmd") + "\"")));
    EXPECT_TRUE(Exists(P("a")));
    CloseHandle(held);
    EXPECT_TRUE(WaitGone(P("a")));
    EXPECT_TRUE(Exists(P("b")));

    SetLastError(0);
    EXPECT_FALSE(RunHidden(W("\"" + P("missing.cmd") + "\"")));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(RunHidden(nullptr));
}

TEST_F(ScriptTest, TheScriptOutlivesTheProcessThatStartedIt) {
    const std::string victim = P("victim.dat");
    WriteAll(victim, "v");
    HANDLE held = Hold(victim);
    {
        testsupport::ChildProcess caller(testsupport::TestHelperPath("versions_testhelper"), {victim}, false);
        ASSERT_TRUE(caller.started());
        EXPECT_EQ(caller.Wait(), 0);
    }
    // The process that asked for it has ended; its script waits on.
    auto scripts = Scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(Exists(victim));
    CloseHandle(held);
    EXPECT_TRUE(WaitGone(victim));
    EXPECT_TRUE(WaitGone(scripts[0]));
}

TEST_F(ScriptTest, DatedNamesCountUpInTheSameSecond) {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", local.wYear, local.wMonth, local.wDay, local.wHour,
             local.wMinute, local.wSecond);
    const std::string folder = dir.path();
    CString name;
    ASSERT_TRUE(MakeDatedName(name, W(folder), u".log"));
    EXPECT_EQ(name, W(folder + "\\" + stamp + "-0.log"));
    ASSERT_TRUE(MakeDatedName(name, W(folder + "/"), u".log"));
    EXPECT_EQ(name, W(folder + "/\\" + stamp + "-0.log"));  // a slash is no closing backslash
    WriteAll(folder + "/" + stamp + "-0.log", "");
    WriteAll(folder + "/" + stamp + "-1.log", "");
    ASSERT_TRUE(MakeDatedName(name, W(folder + "\\"), u".log"));
    EXPECT_EQ(name, W(folder + "\\" + stamp + "-2.log"));
}

}  // namespace

// A version name taken by something that is no version (here a folder) is
// stepped over: the rename to it would fail, and the delete that follows
// would then remove the only copy of the old content.
TEST_F(ScriptTest, KeptVersionStepsOverATakenName) {
    Touch("a$1.txt");
    Touch("a$2.txt");
    ASSERT_TRUE(std::filesystem::create_directory(P("a$3.txt")));
    WriteAll(P("a.txt"), "old");
    WriteAll(P("a.txt-"), "new");
    ASSERT_EQ(GetNextGeneration(W(P("a.txt"))), 3u);  // folders are no versions
    WriteAll(P("flag"), "");
    // Held until the script has been seen, so that it cannot finish first.
    HANDLE held = Hold(P("a.txt"));
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string follow = "RENAME \"" + P("flag") + "\" \"flag.done\"";
    ASSERT_TRUE(ReplaceFileDeferred(W(P("a.txt")), W(follow), TRUE));
    auto scripts = Scripts();
    CloseHandle(held);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(WaitGone(scripts[0]));
    EXPECT_EQ(ReadAll(P("a$4.txt")), "old");
    EXPECT_EQ(ReadAll(P("a.txt")), "new");
    EXPECT_TRUE(std::filesystem::is_directory(P("a$3.txt")));
    EXPECT_TRUE(Exists(P("flag.done")));
}

// The version name worked out when the script was written may be taken by
// someone else before the script gets to the file (here while the file is
// still held open): the file is then neither deleted nor replaced, as
// deleting it would lose its content, which no version holds.
TEST_F(ScriptTest, AVersionNameTakenMeanwhileKeepsTheFile) {
    Touch("a$1.txt");
    WriteAll(P("a.txt"), "old");
    WriteAll(P("a.txt-"), "new");
    WriteAll(P("flag"), "");
    HANDLE held = Hold(P("a.txt"));
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string follow = "RENAME \"" + P("flag") + "\" \"flag.done\"";
    ASSERT_TRUE(ReplaceFileDeferred(W(P("a.txt")), W(follow), TRUE));
    auto scripts = Scripts();
    ASSERT_EQ(scripts.size(), 1u);
    WriteAll(P("a$2.txt"), "other");  // taken by another writer of versions
    CloseHandle(held);
    EXPECT_TRUE(WaitGone(scripts[0]));
    EXPECT_EQ(ReadAll(P("a$2.txt")), "other");
    EXPECT_EQ(ReadAll(P("a.txt")), "old");
    EXPECT_EQ(ReadAll(P("a.txt-")), "new");
    EXPECT_TRUE(Exists(P("flag.done")));
}

// Scripts asked for by several threads in the same second each get a name
// of their own: one that took a name another had just found free would
// replace that script, whose files would then never be deleted.
TEST_F(ScriptTest, ScriptsAskedForAtOnceAllRun) {
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::string> victims;
    std::vector<HANDLE> held;
    for (int i = 0; i < kThreads * kEach; ++i) {
        victims.push_back(P("v" + std::to_string(i)));
        WriteAll(victims.back(), "v");
        held.push_back(Hold(victims.back()));
        ASSERT_NE(held.back(), INVALID_HANDLE_VALUE);
    }
    std::vector<std::thread> threads;
    std::vector<int> started(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) started[t] += DeleteFileDeferred(W(victims[t * kEach + k])) ? 1 : 0;
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(started[t], kEach);
    EXPECT_EQ(Scripts().size(), static_cast<size_t>(kThreads * kEach));
    const std::vector<std::string> scripts = Scripts();
    for (HANDLE h : held) CloseHandle(h);
    // Each script removes itself when it is done.
    for (const std::string& script : scripts) ASSERT_TRUE(WaitGone(script)) << script;
    for (const std::string& v : victims) EXPECT_FALSE(Exists(v)) << v;
}
