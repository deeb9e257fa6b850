// The handle component's locks, paths, string ciphers and uploads.
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "server/app.h"
#include "server/transfer.h"
#include "server/zelsv2auto.h"
#include "tests/support/server/handle_testsupport.h"
#include "tests/support/server/page_testsupport.h"
#include "tests/support/server/service_testsupport.h"
#include "tests/support/server/transfer_testsupport.h"
#include "tests/support/server/upload_testsupport.h"
#include "util/crypt/base64.h"
#include "util/crypt/cryptex.h"

namespace {

using namespace handletest;
using namespace pagetest;
using uploadtest::UploadOf;

// Fixture for the tests of the handle component. It extends the page fixture so that handle
// objects and page objects can compete for the same files in one test, as the two-thread test
// does. Tests put files in place with Write, act through one or more objects, then judge the
// result from outside: by CanOpen, by the object's LockFileList and Status, and by the text of the
// log.
class HandleMiscTest : public PageTest {
protected:
    // The base set-up comes first, so the debug level set here is the one the test starts with,
    // whatever the base did to it.
    void SetUp() override {
        PageTest::SetUp();
        DebugLevel = 30;
    }
    // The default id matches the default of HandleUploadTest::Upload, so an upload written there
    // can be read by an object made here without naming a session. Passing nullptr gives an object
    // whose session was never set.
    static ComPtr<CZelSv2Auto> New(const char16_t* sessionId = u"SESSION-5") {
        return handletest::NewHandleObject(sessionId);
    }
    // Builds the prefix that marks a log line as belonging to one object: serial 7 gives
    // "ID:00007". Five digits are a minimum, not a cut; "ID:" with ten digits and the terminator
    // takes 14 bytes, which still fits.
    std::string Id(const CZelSv2Auto& obj) const {
        char id[16];
        std::snprintf(id, sizeof id, "ID:%05u", static_cast<unsigned>(obj.SessionSerial));
        return id;
    }
};

// ---- locks ---------------------------------------------------------------------------------

TEST_F(HandleMiscTest, LockModes) {
    // Mode 1 leaves the file readable for others, modes 2 and 7 shut out readers and writers, and
    // mode 0 is refused and must leave the file as open to others as before.
    Write("map.dat", "map");
    struct Case {
        LONG mode;
        bool granted;
        bool othersRead, othersWrite;
    } cases[] = {
        {1, true, true, false},
        {2, true, false, false},
        {7, true, false, false},  // any other value: exclusive
        {0, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto obj = New();
        // 77 is a marker that neither outcome produces. A grant must replace it with 0 and a
        // refusal with 912, so a call that forgot to set Status would show.
        obj->SetStatusValue(77);
        EXPECT_EQ(obj->LockFile(WPath("map.dat").c_str(), c.mode, 0), c.granted);
        EXPECT_EQ(obj->GetStatusValue(), c.granted ? 0 : 912);
        EXPECT_EQ(obj->LockFileList.GetSize(), c.granted ? 1 : 0);
        EXPECT_EQ(CanOpen("map.dat", GENERIC_READ), c.othersRead);
        EXPECT_EQ(CanOpen("map.dat", GENERIC_WRITE), c.othersWrite);
        EXPECT_EQ(obj->IsLocked(WPath("map.dat").c_str(), 0), c.granted) << "its own lock counts too";
    }
    // Each object lives for one round of the loop only. If its lock outlived it, the next case
    // would already be refused.
    EXPECT_TRUE(CanOpen("map.dat", GENERIC_WRITE)) << "every lock went with its object";
}

// A lock is granted only if the file can be opened with nobody else having it open, and the
// object's own earlier lock counts as somebody. Hence a second read lock is refused to the holder
// and to others alike, and a refusal adds nothing to either list.
TEST_F(HandleMiscTest, LocksAreGrantedOnlyWhileNobodyHasTheFileOpen) {
    Write("map.dat", "map");
    auto a = New();
    auto b = New();
    EXPECT_TRUE(b->IsLocked(WPath("missing.dat").c_str(), 0)) << "a missing file counts as locked";
    EXPECT_FALSE(a->LockFile(WPath("missing.dat").c_str(), 1, 0));
    EXPECT_EQ(a->GetStatusValue(), 912);

    // The question itself must leave nothing open, or the lock asked for on the next line would be
    // refused.
    EXPECT_FALSE(a->IsLocked(WPath("map.dat").c_str(), 0));
    ASSERT_TRUE(a->LockFile(WPath("map.dat").c_str(), 1, 0));
    EXPECT_FALSE(b->LockFile(WPath("map.dat").c_str(), 1, 0)) << "a read lock denies the exclusive test";
    EXPECT_EQ(b->GetStatusValue(), 912);
    EXPECT_FALSE(a->LockFile(WPath("map.dat").c_str(), 1, 0)) << "also for the holder itself";
    EXPECT_TRUE(a->IsLocked(WPath("map.dat").c_str(), 0));
    EXPECT_TRUE(b->IsLocked(WPath("map.dat").c_str(), 0));
    EXPECT_EQ(a->LockFileList.GetSize(), 1);
    EXPECT_EQ(b->LockFileList.GetSize(), 0);

    const std::string log = Log();
    // The grant is logged without an object prefix, so this search has none. A refusal writes two
    // lines, "Lock NG" and "LockFile: ... fail", both with the prefix of the object that was
    // refused.
    EXPECT_NE(log.find("   File(" + Path("map.dat") + ") Lock OK\r\n"), std::string::npos) << "a plain line:\n" << log;
    EXPECT_NE(log.find(Id(*b.Get()) + "  File(" + Path("map.dat") + ") Lock NG\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(Id(*b.Get()) + "  LockFile:" + Path("map.dat") + " fail\r\n"), std::string::npos) << log;
}

using servicetest::SavedLockLimits;

// One past the highest descriptor the process has open.
rlim_t DescriptorsInUse() {
    // Takes the highest number rather than a count, because RLIMIT_NOFILE bounds the descriptor
    // number itself: with 0, 1, 2 and 7 open the answer is 8, not 4. The descriptor that the
    // directory walk uses is listed too, so the result can be slightly high but not low.
    rlim_t highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max<rlim_t>(highest, std::stoul(e.path().filename().string()) + 1);
    return highest;
}

// However high the setting, the files held never take more than half the
// descriptors the process may have: the other half serves the other
// clients (and the holders' own releases).
TEST_F(HandleMiscTest, LocksNeverTakeMoreThanHalfTheProcesssDescriptors) {
    SavedLockLimits saved;
    struct rlimit original {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    const LONG before = HeldFilesInProcess();
    const rlim_t open = DescriptorsInUse();
    // Room for what is open now, and for twelve held files at the most.
    struct rlimit lowered = original;
    // With 10 descriptors in use and no files held, the limit becomes 2 * (10 + 0 + 12) = 44 and
    // the bound half of it, 22. The bound is therefore reached while descriptors are still free,
    // so a refusal comes from the bound and not from a failed open.
    lowered.rlim_cur = 2 * (open + static_cast<rlim_t>(before) + 12);
    // The soft limit may not exceed the hard one; setrlimit would refuse it.
    ASSERT_LE(lowered.rlim_cur, original.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Both settings are far above the bound, so neither can be what stops the loop below.
    LockLimit = 100000;
    LockLimitTotal = 100000;
    const LONG bound = static_cast<LONG>(lowered.rlim_cur / 2);
    auto holder = New();
    int held = 0;
    // Two tries more than the bound: if nothing refused them, the held count would come out too
    // high and the check after the loop would fail, instead of the loop running on until
    // descriptors are gone.
    for (int i = 0; i < bound + 2; ++i) {
        Write("h" + std::to_string(i) + ".dat", "data");
        if (!holder->LockFile(WPath("h" + std::to_string(i) + ".dat").c_str(), 1, 0)) {
            EXPECT_EQ(holder->GetStatusValue(), 912);
            break;
        }
        ++held;
    }
    // Files held in the process before the test use up places too, so the holder gets only what
    // remains of the bound.
    EXPECT_EQ(before + held, bound);
    // Another client still opens files.
    EXPECT_TRUE(CanOpen("h0.dat", GENERIC_READ, FILE_SHARE_READ));
    holder->UnlockAllFiles(0);
    EXPECT_EQ(before, HeldFilesInProcess());
    // The limit belongs to the whole process, so tests run later in it would otherwise inherit the
    // lowered one.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}

TEST_F(HandleMiscTest, LocksAreBoundedPerObjectAndInTheProcess) {
    SavedLockLimits saved;
    // Both the process limit and the final check are relative to this count, so files already held
    // elsewhere do not disturb the test.
    const LONG before = HeldFilesInProcess();
    LockLimit = 2;
    // Leaves three places in the process: the first object fills its own two, the second object
    // gets the last one and is then stopped by the total, not by its own limit.
    LockLimitTotal = before + 3;
    for (int i = 0; i < 5; ++i) Write("f" + std::to_string(i) + ".dat", "data");
    auto name = [&](int i) { return WPath("f" + std::to_string(i) + ".dat"); };
    // Fetches a file into a fresh sink and checks that the number returned is the number of bytes
    // that arrived. A refused delivery must therefore return 0 and also have sent nothing.
    auto fetch = [&](ComPtr<CZelSv2Auto>& obj, int i, LONG mode) {
        Sink sink(Path("received"));
        EXPECT_TRUE(sink.ok());
        const LONG result = obj->getFileData(sink.Value(), name(i).c_str(), mode, 0);
        EXPECT_EQ(sink.Received().size(), static_cast<size_t>(result));
        return result;
    };

    // A lock and a delivery that keeps its file count alike; past the
    // object's bound neither opens the file.
    auto a = New();
    EXPECT_TRUE(a->LockFile(name(0).c_str(), 1, 0));
    // The four bytes are "data". With mode 0x02 the delivered file stays in LockFileList, so
    // together with the lock above it fills the object's limit of two.
    EXPECT_EQ(fetch(a, 1, 0x02), 4);
    a->SetStatusValue(77);
    EXPECT_FALSE(a->LockFile(name(2).c_str(), 2, 0));
    EXPECT_EQ(a->GetStatusValue(), 912);
    // Status is set back to the marker so that the delivery has to report 912 itself, rather than
    // show what the refused lock left behind.
    a->SetStatusValue(77);
    EXPECT_EQ(fetch(a, 2, 0x04), 0);
    EXPECT_EQ(a->GetStatusValue(), 912);
    EXPECT_EQ(a->LockFileList.GetSize(), 2);
    // A share mode of 0 asks for the file alone, so this open would fail if either refused call
    // had left it open.
    EXPECT_TRUE(CanOpen("f2.dat", GENERIC_READ | GENERIC_WRITE, 0)) << "the refused file was never opened";
    EXPECT_NE(Log().find(Id(*a.Get()) + "  File(" + Path("f2.dat") +
                         ") Lock refused: this object holds 2 files (at most 2)\r\n"),
              std::string::npos)
        << Log();
    // An upload in the place of a file the object holds takes its lock again
    // at the bound too.
    Write("upload.bin", UploadOf("new data", SessionKey(u"SESSION-5")));
    // Returns the 8 bytes of "new data". The object is already at its limit of two, so taking the
    // lock again must reuse the place of the old file; counted as a third file it would be refused
    // and f0.dat would be left unheld.
    EXPECT_EQ(a->ProcUpload(WPath("upload.bin").c_str(), name(0).c_str(), 0), 8);
    EXPECT_EQ(a->GetStatusValue(), 0);
    EXPECT_EQ(a->LockFileList.GetSize(), 2);
    EXPECT_FALSE(CanOpen("f0.dat", GENERIC_WRITE)) << "held again";

    // Past the process's bound, for another object.
    auto b = New();
    EXPECT_TRUE(b->LockFile(name(2).c_str(), 1, 0));
    // This object holds one file of its permitted two, so only the process total can refuse it:
    // two files of the first object and one of this one make before + 3.
    EXPECT_FALSE(b->LockFile(name(3).c_str(), 1, 0));
    EXPECT_EQ(b->GetStatusValue(), 912);
    EXPECT_EQ(fetch(b, 3, 0x02), 0);
    EXPECT_EQ(b->GetStatusValue(), 912);
    EXPECT_NE(Log().find(") Lock refused: the process holds " + std::to_string(before + 3) + " files (at most " +
                         std::to_string(before + 3) + ")"),
              std::string::npos)
        << Log();

    // What is held can always be released, and its place serves another.
    EXPECT_TRUE(a->UnlockFile(name(0).c_str(), 0));
    EXPECT_TRUE(b->LockFile(name(3).c_str(), 1, 0));
    a->UnlockAllFiles(0);
    EXPECT_EQ(a->LockFileList.GetSize(), 0);
    // Logout must release both files the object holds, as the count on the next line shows.
    EXPECT_EQ(b->Logout(0), 1);
    EXPECT_EQ(before, HeldFilesInProcess());
}

// Release compares paths without case, while opening on Linux does not. The names given here in
// another case need not exist on disk; they only have to match an entry of the list.
TEST_F(HandleMiscTest, UnlockByPathWithoutRegardToCase) {
    ASSERT_EQ(mkdir(Path("Maps").c_str(), 0700), 0);
    Write("Maps/a.dat", "a");
    Write("Maps/b.dat", "b");
    auto obj = New();
    ASSERT_TRUE(obj->LockFile(WPath("Maps/a.dat").c_str(), 2, 0));
    ASSERT_TRUE(obj->LockFile(WPath("Maps/b.dat").c_str(), 2, 0));

    // The rows run in order on one object, and each depends on what the earlier ones released. The
    // first takes a.dat off the list, so the same call repeated finds nothing; the last empties
    // the list.
    struct Case {
        const char* path;
        LONG flags;
        bool released;
        LONG status;  // Status afterwards (set to 77 before)
        INT_PTR left;
    } cases[] = {
        {"maps/A.DAT", 0, true, 0, 1},
        {"maps/A.DAT", 0, false, 77, 1},          // not held any more
        {"Maps/c.dat", kUnlockSilent, false, 77, 1},
        {"MAPS/b.dat", kUnlockSilent, true, 77, 0},  // silent: Status untouched
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        obj->SetStatusValue(77);
        EXPECT_EQ(obj->UnlockFile(WPath(c.path).c_str(), c.flags), c.released);
        // Only a successful release without the silent flag sets Status to 0. One that finds
        // nothing leaves Status alone even when it is not silent, so callers must look at the
        // return value.
        EXPECT_EQ(obj->GetStatusValue(), c.status);
        EXPECT_EQ(obj->LockFileList.GetSize(), c.left);
    }
    EXPECT_TRUE(CanOpen("Maps/a.dat", GENERIC_WRITE));
    EXPECT_TRUE(CanOpen("Maps/b.dat", GENERIC_WRITE));

    const std::string log = Log();
    const std::string id = Id(*obj.Get());
    // Release lines carry the path as the caller spelled it, not as it was locked.
    EXPECT_NE(log.find(id + "  UnLockFile:" + Path("maps/A.DAT") + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(id + "  UnLockFile:" + Path("maps/A.DAT") + " no such file\r\n"), std::string::npos) << log;
    // Held files are named by the full path under which they were opened.
    EXPECT_NE(log.find(id + "   LockFileList[1]:" + U(WindowsPathFromLinux(Path("Maps/b.dat"))) + "\r\n"),
              std::string::npos)
        << log;
    // c.dat was named only in a silent call, so any trace of it would come from that call.
    EXPECT_EQ(log.find("c.dat"), std::string::npos) << "silent calls write nothing";
    EXPECT_EQ(log.find("UnLockFile:" + Path("MAPS/b.dat")), std::string::npos);
}

// Releases both kinds of lock in one call and, unlike UnlockFile, leaves Status untouched on
// success.
TEST_F(HandleMiscTest, UnlockAllFilesReleasesEverything) {
    Write("a.dat", "a");
    Write("b.dat", "b");
    auto obj = New();
    ASSERT_TRUE(obj->LockFile(WPath("a.dat").c_str(), 2, 0));
    ASSERT_TRUE(obj->LockFile(WPath("b.dat").c_str(), 1, 0));
    obj->SetStatusValue(77);
    obj->UnlockAllFiles(0);
    EXPECT_EQ(obj->LockFileList.GetSize(), 0);
    EXPECT_EQ(obj->GetStatusValue(), 77);
    EXPECT_TRUE(CanOpen("a.dat", GENERIC_WRITE));
    EXPECT_TRUE(CanOpen("b.dat", GENERIC_WRITE));
}

TEST_F(HandleMiscTest, UnlockReleasesTheFileOfThatNameBeforeOneDifferingInCase) {
    // Linux keeps both names, each a file of its own.
    Write("Map.dat", "1");
    Write("map.dat", "2");
    auto obj = New();
    // The capitalised name is locked first on purpose of the check: a search that settled for the
    // first match without case could release this file when the other one is named.
    ASSERT_TRUE(obj->LockFile(WPath("Map.dat").c_str(), 2, 0));
    ASSERT_TRUE(obj->LockFile(WPath("map.dat").c_str(), 2, 0));
    // The drive letter is no part of the name: written small, it still
    // names the same file.
    std::u16string windowsForm = WindowsPathFromLinux(Path("map.dat"));
    // Makes sure the path begins with a drive letter before its first character is changed.
    ASSERT_EQ(windowsForm[1], u':');
    // Bit 0x20 separates capital from small ASCII letters: 'C' is 0x43 and becomes 0x63, 'c'. A
    // letter that is already small stays as it is.
    windowsForm[0] = static_cast<char16_t>(windowsForm[0] | 0x20);
    EXPECT_TRUE(obj->UnlockFile(windowsForm.c_str(), 0));
    EXPECT_TRUE(CanOpen("map.dat", GENERIC_WRITE));
    EXPECT_FALSE(CanOpen("Map.dat", GENERIC_WRITE)) << "the other name stays held";
    // A spelling that matches no held name exactly still finds one without case.
    EXPECT_TRUE(obj->UnlockFile(WPath("MAP.DAT").c_str(), 0));
    EXPECT_TRUE(CanOpen("Map.dat", GENERIC_WRITE));
    EXPECT_EQ(obj->LockFileList.GetSize(), 0);
}

// Two objects on their own threads ask for a read lock of one file at the
// same moment, round after round: the handle component by LockFile, the page
// component by LockFile and by a download that keeps a read lock. Whatever
// the order of their opens, exactly one of them holds the file.
TEST_F(HandleMiscTest, OfTwoObjectsAskingForOneFileAtOnceExactlyOneHoldsIt) {
    // Set before the second thread starts, so the level does not change while both sides are at
    // work.
    DebugLevel = 0;
    Write("map.dat", "map");
    const std::u16string path = WPath("map.dat");
    constexpr int kRounds = 1000;
    // Both sides meet here twice a round. The first meeting lets the two requests go together; the
    // second holds back both releases until each side has asked and noted its result. Without the
    // second, a quick side could release early, the other be granted afterwards, and the round
    // would wrongly count as held by both. As each side releases before it arrives for the next
    // round, every round starts with the file free.
    std::barrier sync(2);
    // Each thread writes only its own vector, and both are read only after the join, so they need
    // no lock.
    std::vector<char> handleHeld(kRounds), pageHeld(kRounds);
    std::thread handleSide([&] {
        auto obj = New();
        for (int r = 0; r < kRounds; ++r) {
            sync.arrive_and_wait();
            handleHeld[r] = obj->LockFile(path.c_str(), 1, 0);
            sync.arrive_and_wait();
            obj->UnlockAllFiles(0);
        }
    });
    auto page = NewPage();
    for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        // Even rounds use the lock call and odd rounds the download, 500 of each.
        if (r % 2 == 0) {
            page->LockFile(path.c_str(), 1);
        } else {
            OnPage(*page.Get(), [&] { return page->PutFileData(path.c_str(), 2); });
        }
        // Both ways of asking are judged by the same sign, one entry in the page's list, so the
        // download counts as holding only if it really kept the file.
        pageHeld[r] = page->LockFileList.GetSize() == 1;
        sync.arrive_and_wait();
        page->UnlockAllFile();
    }
    handleSide.join();

    // Two different failures are counted. "Both" means that exclusion broke; "neither" means that
    // each side's attempt made the other's fail, so that nobody got a free file.
    int both = 0, neither = 0;
    for (int r = 0; r < kRounds; ++r) {
        both += handleHeld[r] && pageHeld[r];
        neither += !handleHeld[r] && !pageHeld[r];
    }
    EXPECT_EQ(both, 0) << "rounds in which both held the file";
    EXPECT_EQ(neither, 0) << "rounds in which neither did";
    EXPECT_TRUE(CanOpen("map.dat", GENERIC_WRITE));
}

// ---- paths -----------------------------------------------------------------------------------

TEST_F(HandleMiscTest, InsideFolder) {
    // Case and the kind of slash do not matter, a trailing backslash is optional, and a folder
    // counts as inside itself. A match must end at a separator: "C:\data" is the start of
    // "C:\database\x.txt" but not its folder. ".." is resolved before comparing, so
    // "C:\data\..\x.txt" is C:\x.txt and outside. A null path or an empty or null folder gives
    // false.
    struct Case {
        const char16_t* file;
        const char16_t* folder;
        bool inside;
    } cases[] = {
        {u"C:\\data\\x.txt", u"C:\\DATA", true},
        {u"C:\\data\\x.txt", u"C:\\data\\", true},
        {u"C:/data/sub/x.txt", u"c:\\data", true},
        {u"C:\\data", u"C:\\data", true},
        {u"C:\\database\\x.txt", u"C:\\data", false},
        {u"C:\\data\\..\\x.txt", u"C:\\data", false},
        {u"C:\\data\\x.txt", u"", false},
        {nullptr, u"C:\\data", false},
        {u"C:\\data\\x.txt", nullptr, false},
    };
    auto obj = New();
    for (const Case& c : cases) {
        EXPECT_EQ(obj->isInsideFolder(c.file, c.folder), c.inside)
            << CString(c.file ? c.file : u"(null)").ToUtf8() << " in " << CString(c.folder ? c.folder : u"(null)").ToUtf8();
    }
}

TEST_F(HandleMiscTest, MovedFilePathKeepsItsByteRange) {
    ASSERT_EQ(mkdir(Path("new").c_str(), 0700), 0);
    Write("new/map.dat", "map");
    Write("new/ref.txt", "ref");
    auto obj = New();
    // Neither request names an existing file and there is no reference to look beside, so both
    // must come back unchanged, byte range included.
    struct Case {
        std::u16string request;
        const char16_t* reference;
        std::u16string expected;
    } cases[] = {
        {WPath("old/map$100$20.dat"), nullptr, WPath("old/map$100$20.dat")},
        {u"nowhere$1$2.dat", nullptr, u"nowhere$1$2.dat"},
    };
    for (const Case& c : cases) EXPECT_EQ(obj->getFilePath(c.request.c_str(), c.reference, 0), c.expected);
    EXPECT_NE(Log().find(" GetFilePath nowhere$1$2.dat () ==> nowhere$1$2.dat"), std::string::npos) << Log();

    // Found beside the reference, with the range put back after the title.
    const std::u16string ref = WPath("new/ref.txt");
    // The file on disk is map.dat, without the range. The lookup therefore has to leave "$100$20"
    // out of the name and put it back into the result.
    const std::u16string moved = obj->getFilePath(u"C:\\gone\\map$100$20.dat", ref.c_str(), 0);
    const std::u16string plain = obj->getFilePath(u"C:\\gone\\map.dat", ref.c_str(), 0);
    // Without this check the comparison below could pass with both paths merely returned as they
    // were given.
    ASSERT_NE(plain, u"C:\\gone\\map.dat") << "the resolver finds the file beside the reference";
    // Keeps size() - 4 below from wrapping round, as it is unsigned.
    ASSERT_GE(plain.size(), 4u);
    // The four characters cut off are ".dat": a path ending in "map.dat" becomes one ending in
    // "map$100$20.dat".
    EXPECT_EQ(moved, plain.substr(0, plain.size() - 4) + u"$100$20.dat");
}

// ---- string ciphers ----------------------------------------------------------------------------

TEST_F(HandleMiscTest, TextCipherWithTheSessionKey) {
    auto a = New(u"S-1");
    struct Case {
        const char16_t* text;
    } cases[] = {{u"abc"}, {u"地図 2024/03"}, {u"x"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(CString(c.text).ToUtf8());
        const std::u16string enciphered = a->EnCrypt(c.text, 0);
        ASSERT_FALSE(enciphered.empty());
        EXPECT_EQ(a->DeCrypt(enciphered.c_str(), 0), c.text);

        // The format: base64 of the RC4-enciphered UTF-16LE units, no
        // terminator, keyed with the session key.
        CByteArray decoded;
        Base64Decode(CString(enciphered), decoded);
        const std::vector<BYTE> plain = Utf16Le(c.text);
        // "abc" is three UTF-16 units, so 6 bytes; an enciphered terminator would make it 8.
        ASSERT_EQ(static_cast<size_t>(decoded.GetSize()), plain.size());
        const std::vector<BYTE> key = SessionKey(u"S-1");
        // RC4 moves on through its key stream as it works, so each text needs a cipher started
        // afresh. That this reads the second and third text as well shows that EnCrypt also starts
        // anew on each call and carries nothing over.
        HxCryptEx cipher(key.data(), static_cast<DWORD>(key.size()));
        std::vector<BYTE> out(plain.size());
        cipher.Decrypt(decoded.GetData(), static_cast<DWORD>(decoded.GetSize()), out.data(),
                       static_cast<DWORD>(out.size()));
        EXPECT_EQ(out, plain);

        // Any object of the same session reads it, also through the password
        // form of the key; another session does not.
        auto b = New(u"S-1");
        EXPECT_EQ(b->DeCrypt(enciphered.c_str(), 0), c.text);
        // The session key is what the password form makes of the session id followed by the
        // suffix, so the two routes must derive their keys in the same way.
        const std::u16string password = std::u16string(u"S-1") + kSessionKeySuffix;
        EXPECT_EQ(b->DeCryptEx(enciphered.c_str(), password.c_str(), 0), c.text);
        // The same object has just read this text, so the failure to read it now shows that a new
        // session id replaces the key at once.
        b->SetSessionID(u"S-2");
        EXPECT_NE(b->DeCrypt(enciphered.c_str(), 0), c.text);
    }
    // Null, empty and undecodable input all give an empty string, so an empty result alone does
    // not tell a caller which it was.
    EXPECT_EQ(a->EnCrypt(u"", 0), u"");
    EXPECT_EQ(a->EnCrypt(nullptr, 0), u"");
    EXPECT_EQ(a->DeCrypt(u"", 0), u"");
    EXPECT_EQ(a->DeCrypt(u"!!!!", 0), u"") << "nothing of the alphabet";
}

TEST_F(HandleMiscTest, TextCipherWithAPassword) {
    auto obj = New(nullptr);
    const std::u16string enciphered = obj->EnCryptEx(u"secret text", u"pw", 0);
    EXPECT_EQ(obj->DeCryptEx(enciphered.c_str(), u"pw", 0), u"secret text");
    EXPECT_NE(obj->DeCryptEx(enciphered.c_str(), u"pW", 0), u"secret text");
    EXPECT_NE(obj->EnCryptEx(u"secret text", u"other", 0), enciphered);
    // An empty password is an empty key, as is the key of an object whose
    // session was never set.
    const std::u16string noKey = obj->EnCryptEx(u"abc", nullptr, 0);
    EXPECT_EQ(obj->EnCrypt(u"abc", 0), noKey);
    EXPECT_EQ(obj->DeCryptEx(noKey.c_str(), u"", 0), u"abc");
    EXPECT_EQ(Log().find("secret"), std::string::npos) << "texts and keys are never logged";
}

// ---- uploads --------------------------------------------------------------------------------------

class HandleUploadTest : public HandleMiscTest {
protected:
    // Puts the client's upload of `content` for session `id` next to the target.
    std::u16string Upload(const std::string& content, const std::u16string& id = u"SESSION-5") {
        // Every call overwrites the same upload.bin, so an upload must be processed before the
        // next is made. The id must be that of the object which will read it, since the content is
        // enciphered with that session's key.
        Write("upload.bin", UploadOf(content, SessionKey(id)));
        return WPath("upload.bin");
    }
};

// An older version gets the highest existing number plus one. With x$1 and x$3 present, the old
// file becomes x$4; the gap at 2 is not filled and x$3 is not overwritten. The result is the
// unpacked size, here 50000 + 11 = 50011 bytes.
TEST_F(HandleUploadTest, ReplacesTheFileAndKeepsItsOlderVersion) {
    Write("x.dat", "old x");
    Write("x$1.dat", "one");
    Write("x$3.dat", "three");
    const std::string content = std::string(50000, 'n') + "new content";
    auto obj = New();
    obj->SetStatusValue(77);
    EXPECT_EQ(obj->ProcUpload(Upload(content).c_str(), WPath("x.dat").c_str(), 0), static_cast<LONG>(content.size()));
    EXPECT_EQ(obj->GetStatusValue(), 0);
    EXPECT_EQ(Read("x.dat"), content);
    EXPECT_EQ(Read("x$4.dat"), "old x");
    EXPECT_EQ(Read("x$3.dat"), "three");
    // The object held no lock before the upload, so it gains none by it.
    EXPECT_EQ(obj->LockFileList.GetSize(), 0);
    EXPECT_TRUE(CanOpen("x.dat", GENERIC_WRITE)) << "nothing stays open";
    EXPECT_TRUE(CanOpen("upload.bin", GENERIC_WRITE));

    // nFlags 0x01: no older version.
    EXPECT_EQ(obj->ProcUpload(Upload("third").c_str(), WPath("x.dat").c_str(), kUploadNoVersion), 5);
    EXPECT_EQ(Read("x.dat"), "third");
    EXPECT_FALSE(Exists("x$5.dat"));

    // The stream of an empty file stores an empty file.
    EXPECT_EQ(obj->ProcUpload(Upload("").c_str(), WPath("x.dat").c_str(), 0), 0);
    EXPECT_EQ(obj->GetStatusValue(), 0);
    EXPECT_TRUE(Exists("x.dat"));
    EXPECT_EQ(Read("x.dat"), "");
    EXPECT_EQ(Read("x$5.dat"), "third");
}

// The lock taken again is always a read lock. The exclusive lock of mode 2 held before the upload
// comes back weaker, so others can read the new file though they still cannot write it or lock it.
TEST_F(HandleUploadTest, OwnLockIsTakenAgainOnTheNewFile) {
    Write("x.dat", "old");
    auto obj = New();
    ASSERT_TRUE(obj->LockFile(WPath("x.dat").c_str(), 2, 0));
    EXPECT_EQ(obj->ProcUpload(Upload("fresh").c_str(), WPath("x.dat").c_str(), 0), 5);
    EXPECT_EQ(obj->GetStatusValue(), 0);
    EXPECT_EQ(Read("x.dat"), "fresh");
    EXPECT_EQ(Read("x$1.dat"), "old");
    ASSERT_EQ(obj->LockFileList.GetSize(), 1);
    EXPECT_TRUE(CanOpen("x.dat", GENERIC_READ)) << "a read lock: others may read";
    EXPECT_FALSE(CanOpen("x.dat", GENERIC_WRITE));
    auto other = New();
    EXPECT_FALSE(other->LockFile(WPath("x.dat").c_str(), 2, 0));
    EXPECT_EQ(Log().find("UnLockFile"), std::string::npos) << "the lock gives way silently";
}

// The object's own lock gives way to the upload whatever spelling of the
// path either names: the Linux form, the long-path form, with "..".
TEST_F(HandleUploadTest, OwnLockUnderAnotherSpellingGivesWay) {
    // The dotted path goes through this folder, which has to exist for "sub/.." to lead anywhere
    // on Linux.
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
    Write("x.dat", "old");
    const std::u16string longForm = u"\\\\?\\" + WindowsPathFromLinux(Path("x.dat"));
    const std::u16string dotted = WPath("sub/../x.dat");
    struct Case {
        std::u16string locked, uploaded;
    } cases[] = {{WPath("x.dat"), longForm}, {longForm, dotted}, {dotted, WindowsPathFromLinux(Path("x.dat"))}};
    int n = 0;
    // The rounds build on each other: the first keeps "old" as x$1, the second keeps "new 1" as
    // x$2, the third "new 2" as x$3. Each object goes at the end of its round, which frees the
    // file for the next lock. The 5 returned is the length of "new 1".
    for (const Case& c : cases) {
        SCOPED_TRACE(U(c.locked) + " then " + U(c.uploaded));
        ++n;
        auto obj = New();
        ASSERT_TRUE(obj->LockFile(c.locked.c_str(), 2, 0));
        EXPECT_EQ(obj->ProcUpload(Upload("new " + std::to_string(n)).c_str(), c.uploaded.c_str(), 0), 5);
        EXPECT_EQ(obj->GetStatusValue(), 0);
        EXPECT_EQ(Read("x.dat"), "new " + std::to_string(n));
        EXPECT_EQ(Read("x$" + std::to_string(n) + ".dat"), n == 1 ? "old" : "new " + std::to_string(n - 1));
        EXPECT_EQ(obj->LockFileList.GetSize(), 1) << "held again";
        EXPECT_FALSE(CanOpen("x.dat", GENERIC_WRITE));
    }
}

// The holder's lock keeps the file its own from the start of its upload to
// the end: another object that asks for it at any step is refused, and the
// holder ends up holding the new file.
TEST_F(HandleUploadTest, NobodyTakesTheFileWhileItsHolderUploadsIt) {
    // The moments at which the file could slip away: as the temporary file appears, once it is
    // written, after the old version is set aside, and after the new file is in place.
    const ReplaceStep steps[] = {ReplaceStep::TempCreated, ReplaceStep::TempWritten, ReplaceStep::VersionKept,
                                 ReplaceStep::Replaced};
    int n = 0;
    for (const ReplaceStep step : steps) {
        for (const LONG mode : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(step) << ", mode " << mode);
            // Four steps by two modes use eight separate files, x1 to x8, so no round meets
            // versions or locks left by another and the old version is $1 each time.
            const std::string name = "x" + std::to_string(++n);
            const std::u16string target = WPath(name + ".dat");
            Write(name + ".dat", "old");
            auto holder = New();
            auto other = New();
            ASSERT_TRUE(holder->LockFile(target.c_str(), 1, 0));
            // The other object asks at that step, on a thread of its own.
            bool granted = false;
            LONG written = 0;
            // The expected 1 matters because granted starts as false: if the other object had
            // never asked, the check for a refusal would pass without testing anything.
            EXPECT_EQ(1, uploadtest::AskAtStep(
                             step, [&] { granted = other->LockFile(target.c_str(), mode, 0); },
                             [&] { written = holder->ProcUpload(Upload("new").c_str(), target.c_str(), 0); }));
            EXPECT_FALSE(granted) << "another object took the file in the middle of the upload";
            EXPECT_EQ(written, 3);
            EXPECT_EQ(holder->GetStatusValue(), 0);
            EXPECT_EQ(Read(name + ".dat"), "new");
            EXPECT_EQ(Read(name + "$1.dat"), "old");
            EXPECT_EQ(holder->LockFileList.GetSize(), 1) << "the holder holds the new file";
            EXPECT_EQ(other->LockFileList.GetSize(), 0);
            EXPECT_FALSE(CanOpen(name + ".dat", GENERIC_WRITE));
        }
    }
}

TEST_F(HandleUploadTest, FailedWriteKeepsTheOwnLockAndTheFile) {
    Write("x.dat", "old");
    auto obj = New();
    // A read lock, since an exclusive one would already refuse the reader opened below.
    ASSERT_TRUE(obj->LockFile(WPath("x.dat").c_str(), 1, 0));
    // Another reader still has the file open, past the time an upload waits
    // for its readers: it can be neither moved aside nor created anew.
    uploadtest::ScopedUploadWaits bounds(10, 0);
    // The reader shares the file for reading only, which agrees with the object's read lock but
    // blocks the upload from replacing the file.
    HANDLE reader = CreateFileW(CString(WPath("x.dat")), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(obj->ProcUpload(Upload("fresh").c_str(), WPath("x.dat").c_str(), 0), 0);
    // Closed before the checks, so that the refused write further down can only be due to the
    // object's own lock.
    CloseHandle(reader);

    EXPECT_EQ(obj->GetStatusValue(), 950);
    EXPECT_EQ(Read("x.dat"), "old");
    // Had the old file been set aside before the failure, it would show up here as a version.
    EXPECT_FALSE(Exists("x$1.dat"));
    ASSERT_EQ(obj->LockFileList.GetSize(), 1) << "the object still holds the file it held";
    EXPECT_FALSE(CanOpen("x.dat", GENERIC_WRITE));
    EXPECT_TRUE(CanOpen("x.dat", GENERIC_READ));
}

TEST_F(HandleUploadTest, Failures) {
    Write("x.dat", "old");
    auto holder = New();
    // The status tells the stage that failed: 948 when the source cannot be opened, 924 when its
    // content cannot be deciphered and unpacked, 911 when the target is missing or held by another
    // object. A source of no bytes at all is a 924, unlike the valid stream of an empty file.
    // Where logged is null, no log line is asked for.
    struct Case {
        const char* name;
        std::string source;  // bytes of the uploaded file; "-" for no file
        const char* target;
        bool holdTarget;     // another object holds the target
        LONG status;
        const char* logged;
    } cases[] = {
        {"missing source", "-", "x.dat", false, 948, "OpenSrc "},
        {"other session's key", UploadOf("abc", SessionKey(u"SESSION-6")), "x.dat", false, 924, "UncompressFile "},
        {"not compressed", "plain bytes", "x.dat", false, 924, "UncompressFile "},
        {"empty file", "", "x.dat", false, 924, "UncompressFile "},
        {"cut stream", UploadOf("abc", SessionKey(u"SESSION-5")).substr(0, 6), "x.dat", false, 924,
         "UncompressFile "},
        {"target missing", UploadOf("abc", SessionKey(u"SESSION-5")), "none.dat", false, 911, nullptr},
        {"target held by another", UploadOf("abc", SessionKey(u"SESSION-5")), "x.dat", true, 911, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, so that a case with "-" really has no source. The
        // result is ignored because there may be nothing to remove.
        std::remove(Path("upload.bin").c_str());
        if (c.source != "-") Write("upload.bin", c.source);
        if (c.holdTarget) {
            ASSERT_TRUE(holder->LockFile(WPath(c.target).c_str(), 1, 0));
        }
        // The log keeps growing over the cases and several expect the same words, so only the text
        // written after this point may count.
        const size_t before = Log().size();
        auto obj = New();
        EXPECT_EQ(obj->ProcUpload(WPath("upload.bin").c_str(), WPath(c.target).c_str(), 0), 0);
        EXPECT_EQ(obj->GetStatusValue(), c.status);
        EXPECT_EQ(obj->LockFileList.GetSize(), 0);
        // Released in every round, so that the target is free again for whatever case follows.
        holder->UnlockAllFiles(0);
        EXPECT_EQ(Read("x.dat"), "old") << "the target is untouched";
        EXPECT_FALSE(Exists("x$1.dat"));
        // An upload only replaces; a target that does not exist is not created.
        EXPECT_FALSE(Exists("none.dat"));
        if (c.source != "-") {
            EXPECT_TRUE(CanOpen("upload.bin", GENERIC_WRITE)) << "the source is closed";
        }
        const std::string log = Log().substr(before);
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            EXPECT_NE(log.find("FAILED!"), std::string::npos) << log;
        }
    }
}

}  // namespace
