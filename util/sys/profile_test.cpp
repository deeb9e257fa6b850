/*
 * Exercises the static settings store HxProfile against real files in a temporary folder. A test
 * writes a file byte for byte, opens it through InitProfile, which creates or converts it and
 * picks up its guard mode, then compares typed reads and the raw bytes on disk. The store's path,
 * guard mode, maps, override file and default file are process-wide, so the fixture resets them
 * around a test. Storage failures and competing writers are staged with forked processes and
 * threads, because a file-size limit belongs to a process and mutex ownership to a thread.
 */
#include "util/sys/profile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "platform/afxwin.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/pathmap.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/winpath.h"
#include "util/file/semaphore.h"
#include "util/sys/profilelock.h"
#include "tests/support/forked.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/support/bytes.h"

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

std::string Utf16File(const std::u16string& text) { return testsupport::Utf16LeFile(text); }

std::string U8(const CString& s) { return s.ToUtf8(); }

// Every test opens a settings file of its own in a fresh folder; the guard
// mode goes back to the settings mutex afterwards.
class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        // The byte literals below are Shift-JIS, so both code pages are fixed at 932 instead of
        // depending on the machine.
        SetProcessCodePages(932, 932);
        // The maps are static and outlive a test; an entry left by an earlier one would hide the
        // values in this test's file.
        HxProfile::ClearProfileMaps();
    }
    void TearDown() override {
        HxProfile::ClearProfileMaps();
        // A null path switches the override file off, and the next line does the same for the
        // default file.
        HxProfile::SetOverrideProfile(nullptr);
        HxProfile::SetDefaultProfile(nullptr);
        const std::string reset = Path("reset.ini");
        // The file has to be on disk before InitProfile runs, because the guard mode is taken from
        // its Semaphore entry.
        WriteAll(reset, "[Profile]\r\nSemaphore=2\r\n");
        HxProfile::InitProfile(U16(reset).c_str());
    }
    std::string Path(const std::string& name) const { return m_dir.path() + "/" + name; }
    // Creation of a missing file and conversion to UTF-16 happen inside this call, so a test can
    // check the disk right after it.
    void Open(const std::string& name) { HxProfile::InitProfile(U16(Path(name)).c_str()); }

    testsupport::TempDir m_dir{"profile"};
};

TEST_F(Profile, MissingFileIsCreatedAsUtf16) {
    Open("app.ini");
    // The six bytes are the UTF-16LE mark FF FE and one line end, 0D 00 0A 00. The length is
    // passed explicitly because the literal contains zero bytes.
    EXPECT_EQ(ReadAll(Path("app.ini")), std::string("\xFF\xFE\r\0\n\0", 6));
    EXPECT_FALSE(Exists(Path("app.ini.bak")));

    // A start counter as the service keeps it.
    for (int i = 0; i < 3; ++i)
        HxProfile::WriteProfileInt(u"App", u"Count", HxProfile::GetProfileInt(u"App", u"Count", 0) + 1);
    // The three rounds read 0, 1 and 2 and store 1, 2 and 3. The blank first line is the line end
    // written when the file was created.
    EXPECT_EQ(ReadAll(Path("app.ini")), Utf16File(u"\r\n[App]\r\nCount=3\r\n"));
    EXPECT_EQ(U8(HxProfile::GetProfilePath(0)), Path("app.ini"));
}

TEST_F(Profile, AnsiFileIsConvertedWhenAsked) {
    // 83 8D 83 4F is ログ in code page 932. The value ends in a backslash followed by a bare line
    // feed, which must end the line and not be joined to the next one.
    const std::string ansi = "[Profile]\r\nUTF16=1\r\n[SvApp]\r\nLogFile=\x83\x8D\x83\x4F\\\nDebugLevel=3\r\n";
    WriteAll(Path("a.ini"), ansi);
    const std::u16string path = U16(Path("a.ini"));
    // Naming the path reads the file before it is opened as the store, so this checks the ANSI
    // decoding on its own, without a conversion.
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"SvApp", u"LogFile", nullptr, path.c_str())), "ログ\\");

    Open("a.ini");
    // The backup must hold the original bytes, while the converted file gains a mark and a blank
    // first line and has its bare line feed turned into CR LF.
    EXPECT_EQ(ReadAll(Path("a.ini.bak")), ansi);
    EXPECT_EQ(ReadAll(Path("a.ini")),
              Utf16File(u"\r\n[Profile]\r\nUTF16=1\r\n[SvApp]\r\nLogFile=ログ\\\r\nDebugLevel=3\r\n"));
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"SvApp", u"LogFile")), "ログ\\");
    EXPECT_EQ(HxProfile::GetProfileInt(u"SvApp", u"DebugLevel", 1), 3);
}

TEST_F(Profile, Utf8FileWithoutMarkKeepsEveryKeyWhenConverted) {
    // The last byte of a UTF-8 character can lead a double-byte character
    // of the OEM code page; the line feed after it still ends the line.
    WriteAll(Path("u.ini"), "[Profile]\r\nUTF16=1\r\n[S]\nk=\xE3\x81\x82\nj=1\n");
    // あ is E3 81 82, and 82 is a lead byte in code page 932. Pairing it with the following 0A
    // would swallow the line end and merge j=1 into k; the default of 5 in the last check would
    // then show up.
    Open("u.ini");
    EXPECT_EQ(ReadAll(Path("u.ini")), Utf16File(u"\r\n[Profile]\r\nUTF16=1\r\n[S]\r\nk=あ\r\nj=1\r\n"));
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"k")), "あ");
    EXPECT_EQ(HxProfile::GetProfileInt(u"S", u"j", 5), 1);
}

// A conversion that cannot be written whole (a full disk, here a file-size
// limit) leaves the settings file as it was, with every value.
TEST_F(Profile, ConversionThatCannotBeWrittenWholeLeavesTheFile) {
    // The text comes to 25 + 10 * 47 + 30 * 48 = 1,935 bytes.
    std::string ansi = "[Profile]\r\nUTF16=1\r\n[S]\r\n";
    for (int i = 0; i < 40; ++i) ansi += "key" + std::to_string(i) + "=" + std::string(40, 'v') + "\r\n";
    WriteAll(Path("full.ini"), ansi);
    // The limit is set in a child because a lowered hard limit cannot be raised again by an
    // ordinary process and would affect the tests that follow.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for the copy kept as ".bak", not for the file in UTF-16.
        signal(SIGXFSZ, SIG_IGN);
        // With 1,935 bytes of text the limit is 2,447: enough for the byte-for-byte backup, too
        // little for UTF-16, which needs about twice the text, some 3,900 bytes.
        const rlimit limit{ansi.size() + 512, ansi.size() + 512};
        // _exit ends the child without running the exit handlers and buffered output it inherited
        // from the test runner. Status 2 tells a failed setup from a finished run.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        Open("full.ini");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadAll(Path("full.ini")), ansi);
    const std::u16string path = U16(Path("full.ini"));
    // key39 is the last entry, so a file cut short anywhere would lose it or part of it.
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"key39", nullptr, path.c_str())), std::string(40, 'v'));

    // Written whole once there is room.
    Open("full.ini");
    EXPECT_EQ(ReadAll(Path("full.ini")).substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"key39")), std::string(40, 'v'));
    // A temporary file left behind by the failed attempt would be counted here as a third entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.path()), {}), 2) << "only the file and its .bak";
}

// A write that cannot be stored whole (a full disk, here a file-size limit)
// reports 0 and leaves the file as it was, the keys after the changed one
// included.
TEST_F(Profile, WriteThatCannotBeStoredWholeLeavesTheFile) {
    // The changed key stands in front of section B, so a rewrite that stops halfway would damage
    // the twenty keys after it.
    std::string text = "[Profile]\r\nSemaphore=0\r\n[A]\r\nk=short\r\n[B]\r\n";
    for (int i = 0; i < 20; ++i) text += "key" + std::to_string(i) + "=value\r\n";
    WriteAll(Path("w.ini"), text);
    // The store is opened before the fork, so the child inherits it and only the write itself runs
    // under the limit.
    Open("w.ini");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ kills the process; once it is ignored, the write that passes the
        // limit fails with an error the store can report.
        signal(SIGXFSZ, SIG_IGN);
        // The text is 293 bytes and the limit 393. Replacing the 5 characters of "short" by 400
        // would need 688.
        const rlimit limit{text.size() + 100, text.size() + 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        const std::u16string value(400, u'x');
        // The child's status is 0 when the write returned 0, as it should here, and 1 when it
        // claimed success.
        _exit(HxProfile::WriteProfileString(u"A", u"k", value.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was reported as done";
    EXPECT_EQ(ReadAll(Path("w.ini")), text);
    EXPECT_EQ(HxProfile::GetProfileString(u"B", u"key19"), CString(u"value"));
}

// "@Reg" names the application object's registry profile; while there is
// no application object, a file of that name in the current folder.
TEST_F(Profile, RegStoreIsTheApplicationsRegistryProfile) {
    testsupport::ScopedEnv registry("ZELSV_REGISTRY", Path("registry"));
    std::u16string saved(4096, u'\0');
    // The call returns the length without the terminator, so the resize trims the buffer to the
    // path itself.
    saved.resize(GetCurrentDirectoryW(4096, saved.data()));
    // Without an application object "@Reg" is a relative file name, so the current folder is moved
    // to where the checks on Path("@Reg") look.
    ASSERT_TRUE(SetCurrentDirectoryW(WindowsPathFromLinux(m_dir.path()).c_str()));
    Open("app.ini");
    {
        // The block limits the application object's lifetime; its end is what turns "@Reg" from a
        // registry profile into a file name.
        CWinApp app(u"ProfileTestApp");
        // The store's name is matched without regard to case: three spellings are used for writing
        // and the values are found again under "@Reg".
        EXPECT_EQ(HxProfile::WriteProfileString(u"S", u"k", u"v", u"@reg"), 1);
        EXPECT_EQ(HxProfile::WriteProfileInt(u"S", u"n", 12, u"@Reg"), 1);
        EXPECT_EQ(HxProfile::WriteProfileDouble(u"S", u"d", 0.1, u"@REG"), 1);
        EXPECT_EQ(U8(app.GetProfileString(u"S", u"k")), "v");
        EXPECT_EQ(U8(app.GetProfileString(u"S", u"n")), "12");

        EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"k", u"def", u"@Reg")), "v");
        EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"missing", u"def", u"@Reg")), "def");
        EXPECT_EQ(HxProfile::GetProfileInt(u"S", u"n", 5, u"@Reg"), 12);
        EXPECT_EQ(HxProfile::GetProfileInt(u"S", u"missing", 5, u"@Reg"), 5);
        // Exact equality is right here: the writer stores the value's 8 bytes beside the decimal
        // text, and the reader takes those.
        EXPECT_EQ(HxProfile::GetProfileDouble(u"S", u"d", 5, u"@Reg"), 0.1);
        // Reading a whole section works on settings files alone, so the registry profile gives an
        // empty text although it has keys.
        EXPECT_EQ(U8(HxProfile::GetProfileSection(u"S", u"@Reg")), "");
        EXPECT_EQ(HxProfile::WriteProfileString(u"S", u"k", nullptr, u"@Reg"), 1);
        EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"k", u"def", u"@Reg")), "def");
        EXPECT_FALSE(Exists(Path("@Reg")));
    }
    EXPECT_EQ(HxProfile::WriteProfileString(u"S", u"k", u"in a file", u"@Reg"), 1);
    EXPECT_TRUE(Exists(Path("@Reg")));
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"k", u"def", u"@Reg")), "in a file");
    // n was written to the registry profile above. The default shows that the file and the
    // registry profile share nothing.
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"n", u"def", u"@Reg")), "def");
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    SetCurrentDirectoryW(saved.c_str());
}

TEST_F(Profile, FilesLeftAsTheyAre) {
    // Three reasons not to convert: the file is already UTF-16, the entry is 0, or the entry is
    // missing.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"utf16.ini", Utf16File(u"[Profile]\r\nUTF16=1\r\n")},
        {"plain.ini", "[Profile]\r\nUTF16=0\r\n[App]\r\nCount=4\r\n"},
        {"nokey.ini", "[App]\r\nCount=4\r\n"},
    };
    for (const auto& c : cases) {
        WriteAll(Path(c.name), c.content);
        Open(c.name);
        EXPECT_EQ(ReadAll(Path(c.name)), c.content) << c.name;
        EXPECT_FALSE(Exists(Path(c.name) + ".bak")) << c.name;
    }
}

TEST_F(Profile, IntegersAsDecimalText) {
    WriteAll(Path("n.ini"),
             "[N]\r\na=12abc\r\nb=abc\r\nc=-7\r\nd=\r\ne= +42\r\nf=99999999999\r\ng=-99999999999\r\n");
    Open("n.ini");
    // Reading stops at the first character that is no digit, so 12abc is 12 and abc is 0. The
    // default of 55 is for a missing or empty value, not for unreadable text, and numbers beyond
    // the range of int are clamped to its ends.
    const struct {
        const char16_t* key;
        int expected;
    } cases[] = {
        {u"a", 12}, {u"b", 0}, {u"c", -7}, {u"d", 55}, {u"missing", 55},
        {u"e", 42}, {u"f", INT_MAX}, {u"g", INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HxProfile::GetProfileInt(u"N", c.key, 55), c.expected) << Utf16ToUtf8(c.key);
}

TEST_F(Profile, NoStoreReadsDefaultsAndWritesNothing) {
    Open("s.ini");
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"A", u"k", u"def", u"@none")), "def");
    EXPECT_EQ(HxProfile::GetProfileInt(u"A", u"k", 9, u"@NONE"), 9);
    // A write to "@none" reports success although nothing is stored, so callers need no special
    // case for it.
    EXPECT_EQ(HxProfile::WriteProfileInt(u"A", u"k", 5, u"@none"), 1);
    EXPECT_EQ(GetFileAttributesW(u"@none"), INVALID_FILE_ATTRIBUTES);
    // The opened file still has just the six bytes of its creation, so the write was not
    // redirected there either.
    EXPECT_EQ(ReadAll(Path("s.ini")), std::string("\xFF\xFE\r\0\n\0", 6));
}

TEST_F(Profile, ReadOnlyFlagStopsEveryWrite) {
    WriteAll(Path("r.ini"), "[A]\r\nk=1\r\n");
    Open("r.ini");
    {
        _csReadOnly readOnly(1);
        // A write stopped by the flag returns 2, which differs from the 0 of a failure; a caller
        // testing for nonzero takes it as done.
        EXPECT_EQ(HxProfile::WriteProfileString(u"A", u"k", u"2"), 2);
        EXPECT_EQ(HxProfile::WriteProfileInt(u"A", u"n", 3), 2);
        EXPECT_EQ(HxProfile::WriteProfileString(u"A", u"k", nullptr), 2);
    }
    EXPECT_EQ(ReadAll(Path("r.ini")), "[A]\r\nk=1\r\n");
    EXPECT_NE(HxProfile::WriteProfileString(u"A", u"k", nullptr), 0);  // a null value removes the key
    // Removing the last key leaves the section header in place.
    EXPECT_EQ(ReadAll(Path("r.ini")), "[A]\r\n");
}

TEST_F(Profile, LockFileGuardHoldsTheTargetsLockFiles) {
    WriteAll(Path("g.ini"), "[Profile]\r\nSemaphore=1\r\n");
    Open("g.ini");
    const std::u16string target = U16(Path("g.ini"));
    {
        // The block ends this hold before the second write; the same write that returns 0 here
        // must then succeed.
        HxSemaphore other(target.c_str());  // another writer holds the file
        ASSERT_TRUE(other.IsLocked());
        EXPECT_EQ(HxProfile::WriteProfileString(u"A", u"k", u"1"), 0);
    }
    EXPECT_EQ(ReadAll(Path("g.ini")), "[Profile]\r\nSemaphore=1\r\n");
    EXPECT_NE(HxProfile::WriteProfileString(u"A", u"k", u"1"), 0);
    EXPECT_EQ(HxProfile::GetProfileString(u"A", u"k"), CString(u"1"));
    // The store's own successful write must also take its lock files away again, or the next
    // writer would be refused.
    EXPECT_FALSE(Exists(Path("g.ini.sem1")));
    EXPECT_FALSE(Exists(Path("g.ini.sem2")));
}

TEST_F(Profile, MutexGuardSkipsTheWriteWhileAnotherHoldsIt) {
    WriteAll(Path("m.ini"), "[Profile]\r\nSemaphore=2\r\n");
    Open("m.ini");
    // The mutex keeps the name of the first path it was created with in this process, so the name
    // is asked for and not derived from m.ini.
    const CString name = g_csMutex.GetName();
    ASSERT_FALSE(name.IsEmpty());

    std::atomic<int> stage{0};
    // The holder must be another thread, since a mutex lets its owning thread in again and the
    // write would not be stopped. stage runs from 0 to 1 once the mutex is held and to 2 when it
    // may be released; -1 means it was not obtained.
    std::thread holder([&] {
        HANDLE h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
        if (h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
            stage = 1;
            while (stage != 2) std::this_thread::yield();
            // The release has to come from this thread, because a mutex can be given up by its
            // owner alone.
            ReleaseMutex(h);
        } else {
            stage = -1;
        }
        if (h) CloseHandle(h);
    });
    while (stage == 0) std::this_thread::yield();
    ASSERT_EQ(stage.load(), 1);
    EXPECT_EQ(HxProfile::WriteProfileString(u"A", u"k", u"1"), 0);  // after the 3 s wait
    stage = 2;
    holder.join();
    EXPECT_EQ(ReadAll(Path("m.ini")), "[Profile]\r\nSemaphore=2\r\n");
    EXPECT_NE(HxProfile::WriteProfileString(u"A", u"k", u"1"), 0);
}

// Two processes writing one settings file at once: under either guard every
// write that reports success is in the file, and none is lost to the other.
TEST_F(Profile, WritesOfTwoProcessesAtOnceAreKept) {
    constexpr int kKeys = 30;
    for (const int guard : {2, 1}) {
        const std::string name = "two" + std::to_string(guard) + ".ini";
        WriteAll(Path(name), "[Profile]\r\nSemaphore=" + std::to_string(guard) + "\r\n");
        Open(name);
        const std::vector<int> codes = testsupport::RunForkedAtOnce(2, [&](int c) {
            // A process of its own opens the settings mutex itself: the one
            // copied from the parent would be shared with the sibling.
            CloseHandle(g_csMutex.m_hCreated);
            // Create returns at once while a handle is set, so the field must be cleared for the
            // next line to make a new one.
            g_csMutex.m_hCreated = nullptr;
            // Both children pass the same path and so get the same mutex name, which is what makes
            // them wait for each other.
            g_csMutex.Create(U16(Path(name)).c_str());
            int failed = 0;
            for (int i = 0; i < kKeys; ++i) {
                // The child's number is part of the key, p0k0 or p1k0, so the two never write the
                // same entry and a missing one is a lost write.
                const std::u16string key = U16("p" + std::to_string(c) + "k" + std::to_string(i));
                if (HxProfile::WriteProfileInt(u"S", key.c_str(), i) == 0) {
                    // A refused write is reported; it must then be missing.
                    ++failed;
                    // A set flag would make later writes return 2, which this loop would count as
                    // stored although nothing reached the file.
                    HxProfile::SetProfileReadOnly(0);
                }
            }
            // The count becomes the child's exit code; at most 30, it fits.
            return failed;
        });
        int failed = 0;
        for (const int code : codes) {
            ASSERT_TRUE(code >= 0 && code <= kKeys) << code;
            failed += code;
        }
        int present = 0;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kKeys; ++i) {
                const std::u16string key = U16("p" + std::to_string(c) + "k" + std::to_string(i));
                // The default of -1 equals no stored number, so a missing key is not counted, not
                // even the one holding 0.
                if (HxProfile::GetProfileInt(u"S", key.c_str(), -1) == i) ++present;
            }
        // 60 writes were tried. A shortfall beyond the reported failures would be a write
        // overwritten by the other process.
        EXPECT_EQ(present, 2 * kKeys - failed) << "guard " << guard;
        if (guard == 2) {
            // Writers wait for the mutex, so neither may be refused; under the lock files a
            // refusal is allowed as long as it is reported.
            EXPECT_EQ(failed, 0);
        }
    }
}

TEST_F(Profile, CacheEntriesAreFoundByTheFilesTitle) {
    WriteAll(Path("cached.ini"), "[S]\r\nk=file\r\n");
    Open("cached.ini");
    HxProfile::SetProfileCacheValue(u"S", u"k", u"by title", u"cached");
    HxProfile::SetProfileCacheValue(u"S", u"k", u"second", u"cached");  // the first stays
    // A cache entry is looked up by title, here "cached", so one stored under the full path is not
    // found and the next read of j gives its default.
    HxProfile::SetProfileCacheValue(u"S", u"j", u"by path", U16(Path("cached.ini")).c_str());
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"k")), "by title");
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"j", u"none")), "none");
    // Any file of that title, in whatever folder, and even when named.
    const std::string elsewhere = Path("sub");
    ASSERT_TRUE(CreateDirectoryW(U16(elsewhere).c_str(), nullptr));
    WriteAll(elsewhere + "/cached.ini", "[S]\r\nk=other\r\n");
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"k", nullptr, U16(elsewhere + "/cached.ini").c_str())),
              "by title");
    HxProfile::ClearProfileMaps();
    // Clearing the maps drops the cached entry, and the value on disk shows again.
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"k")), "file");
}

TEST_F(Profile, OverrideAndDefaultStores) {
    WriteAll(Path("main.ini"), "[S]\r\na=main\r\nb=main\r\n");
    WriteAll(Path("over.ini"), "[S]\r\na=over\r\nempty=\r\n");
    WriteAll(Path("def.ini"), "[S]\r\nc=def\r\n");
    Open("main.ini");
    HxProfile::SetOverrideProfile(U16(Path("over.ini")).c_str());
    HxProfile::SetDefaultProfile(U16(Path("def.ini")).c_str());
    // TRUE puts the value in the map that overrides files, FALSE in the map that supplies
    // defaults.
    HxProfile::SetProfileValue(u"S", u"b", u"map", TRUE);
    HxProfile::SetProfileValue(u"S", u"d", u"default map", FALSE);
    HxProfile::SetProfileValue(u"S", u"c", u"default map", FALSE);  // the map's default wins over the file's

    // The cases trace the order of the sources. The override file beats the main file for a, and
    // the override map beats the main file for b. The default map beats the default file for c. An
    // empty value in the override file counts as no value, so "empty" ends at the caller's default
    // like the unknown z.
    const struct {
        const char16_t* key;
        const char* expected;
    } cases[] = {
        {u"a", "over"}, {u"b", "map"}, {u"c", "default map"}, {u"d", "default map"},
        {u"empty", "x"}, {u"z", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", c.key, u"x")), c.expected) << Utf16ToUtf8(c.key);

    // A caller that names the file itself gets that file's values only.
    const std::u16string main = U16(Path("main.ini"));
    // Overrides and defaults are skipped for a named file, unlike the cache entries of the test
    // above, which apply even then.
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"a", u"x", main.c_str())), "main");
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"d", u"x", main.c_str())), "x");

    HxProfile::SetOverrideProfile(U16(Path("missing.ini")).c_str());  // not a file: cleared
    EXPECT_EQ(U8(HxProfile::GetProfileString(u"S", u"a", u"x")), "main");
}

TEST_F(Profile, LongValuesAreCut) {
    const std::string value(9000, 'v');
    WriteAll(Path("l.ini"), "[S]\r\nk=" + value + "\r\n");
    Open("l.ini");
    // Values are read into 8,192 characters including the terminator, so 8,191 of the 9,000
    // remain.
    EXPECT_EQ(HxProfile::GetProfileString(u"S", u"k").GetLength(), 8191);
}

}  // namespace
