// The page component's smaller services: locks, the file-information
// record, texts, string ciphers, scrambled texts and paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "server/app.h"
#include "server/transfer.h"
#include "tests/support/server/page_testsupport.h"
#include "tests/support/server/service_testsupport.h"
#include "util/crypt/scramble.h"

namespace {

using namespace pagetest;

// The last byte is cast before its shift because a byte of 0x80 or more, moved 24 bits as an int,
// would reach the sign bit. Bytes 54 00 00 00 (hexadecimal) read as 84. The caller must leave four
// bytes from at onwards, since nothing here checks the size.
DWORD Le32(const std::vector<BYTE>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<DWORD>(b[at + 3]) << 24);
}

class PageMiscTest : public PageTest {};

// ---- locks ----------------------------------------------------------------------------------

TEST_F(PageMiscTest, LockFileModes) {
    Write("map.dat", "map");
    // The result column serves three checks: what LockFile returns, how many entries the holder's
    // list then has, and what IsLocked answers for the file. All three are 1 for a lock taken and
    // 0 for flag 0.
    struct Case {
        LONG flag;
        LONG result;
        std::u16string status;
        bool othersRead, othersWrite;
    } cases[] = {
        {1, 1, u"200 OK", true, false},
        {2, 1, u"200 OK", false, false},
        {7, 1, u"200 OK", false, false},  // any other value: exclusive
        {0, 0, u"912 FileLock Failed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        // A new holder for each case, destroyed at the end of the pass, so that its lock is gone
        // before the next flag is tried on the same file.
        auto holder = NewPage();
        PageOutcome out = OnPage(*holder.Get(), [&] { return holder->LockFile(WPath("map.dat").c_str(), c.flag); });
        EXPECT_EQ(c.result, out.result);
        EXPECT_EQ(c.status, out.status);
        EXPECT_EQ(c.result, holder->LockFileList.GetSize());
        auto other = NewPage();
        PageOutcome read = OnPage(*other.Get(), [&] { return other->PutFileData(WPath("map.dat").c_str(), 0); });
        // A successful download returns the bytes sent, here the 3 of "map"; a reader shut out by
        // the lock gets 0.
        EXPECT_EQ(c.othersRead ? 3 : 0, read.result);
        EXPECT_EQ(c.othersWrite, CanOpen("map.dat", GENERIC_WRITE));
        EXPECT_EQ(c.result, holder->IsLocked(WPath("map.dat").c_str()));
    }
    EXPECT_NE(std::string::npos, Log().find(" File(" + Path("map.dat") + ") Lock OK"));
    EXPECT_NE(std::string::npos, Log().find(" LockFile:" + Path("map.dat") + " fail"));
}

TEST_F(PageMiscTest, SecondLockOfTheSameFileFails) {
    Write("map.dat", "map");
    auto page = NewPage();
    EXPECT_EQ(1, OnPage(*page.Get(), [&] { return page->LockFile(WPath("map.dat").c_str(), 1); }).result);
    // Even the mode that lets others read refuses a second lock, also from the object that already
    // holds the first. The failed attempt leaves the list at its one entry.
    PageOutcome again = OnPage(*page.Get(), [&] { return page->LockFile(WPath("map.dat").c_str(), 1); });
    EXPECT_EQ(0, again.result);
    EXPECT_EQ(u"912 FileLock Failed", again.status);
    EXPECT_EQ(1, page->LockFileList.GetSize());
    EXPECT_NE(std::string::npos, Log().find(" File(" + Path("map.dat") + ") Lock NG"));
}

TEST_F(PageMiscTest, IsLocked) {
    Write("free.dat", "free");
    auto page = NewPage();
    // The answer 1 means more than a held lock: a file that does not exist and a null path give it
    // too, so 0 is the only answer that says a file is there and free.
    EXPECT_EQ(1, page->IsLocked(WPath("missing.dat").c_str()));
    EXPECT_EQ(1, page->IsLocked(nullptr));
    EXPECT_EQ(0, page->IsLocked(WPath("free.dat").c_str()));
    // This handle shares both reading and writing, the most permissive open there is, and IsLocked
    // still answers 1 while it exists. Closing it brings the answer back to 0.
    HANDLE reader = CreateFileW(CString(WPath("free.dat")), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    EXPECT_EQ(1, page->IsLocked(WPath("free.dat").c_str()));
    CloseHandle(reader);
    EXPECT_EQ(0, page->IsLocked(WPath("free.dat").c_str()));
}

TEST_F(PageMiscTest, UnlockFile) {
    Write("a.dat", "a");
    Write("b.dat", "b");
    auto page = NewPage();
    ASSERT_EQ(1, page->LockFile(WPath("a.dat").c_str(), 2));
    ASSERT_EQ(1, page->LockFile(WPath("b.dat").c_str(), 1));

    // Not held: 1 all the same, "903", and the held paths in the log.
    PageOutcome none = OnPage(*page.Get(), [&] { return page->UnlockFile(WPath("c.dat").c_str()); });
    EXPECT_EQ(1, none.result);
    EXPECT_EQ(u"903 No such file", none.status);
    // The log is copied once here, before the later unlock calls add lines, and all three searches
    // use that copy.
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find(" UnLockFile:" + Path("c.dat") + " no such file"));
    EXPECT_NE(std::string::npos, log.find("  LockFileList[1]:"));
    EXPECT_NE(std::string::npos, log.find("  LockFileList[2]:"));
    EXPECT_EQ(2, page->LockFileList.GetSize());

    // Held: found without regard to case.
    std::string upper = Path("A.DAT");
    PageOutcome released = OnPage(*page.Get(), [&] { return page->UnlockFile(W(upper).c_str()); });
    EXPECT_EQ(1, released.result);
    EXPECT_EQ(u"200 OK", released.status);
    EXPECT_EQ(1, page->LockFileList.GetSize());
    // Releasing one entry must free that file alone: a.dat can be written again while b.dat,
    // locked in the shared-read mode, still refuses writers.
    EXPECT_TRUE(CanOpen("a.dat", GENERIC_WRITE));
    EXPECT_FALSE(CanOpen("b.dat", GENERIC_WRITE));

    // Held: found under the long-path form of its path as well.
    const std::u16string longForm = u"\\\\?\\" + WindowsPathFromLinux(Path("b.dat"));
    EXPECT_EQ(u"200 OK", OnPage(*page.Get(), [&] { return page->UnlockFile(longForm.c_str()); }).status);
    EXPECT_EQ(0, page->LockFileList.GetSize());
    EXPECT_TRUE(CanOpen("b.dat", GENERIC_WRITE));
    // Locked once more so that UnlockAllFile has something to release; it also shows that a
    // released file can be taken again by the same object.
    ASSERT_EQ(1, page->LockFile(WPath("b.dat").c_str(), 1));

    EXPECT_EQ(1, page->UnlockAllFile());
    EXPECT_EQ(0, page->LockFileList.GetSize());
    EXPECT_TRUE(CanOpen("b.dat", GENERIC_WRITE));
    // With nothing held the call still returns 1, so callers need not look at the list first.
    EXPECT_EQ(1, page->UnlockAllFile());
}

using servicetest::SavedLockLimits;

TEST_F(PageMiscTest, LocksAreBoundedPerObjectAndInTheProcess) {
    SavedLockLimits saved;
    // Files that other objects of the process already hold count towards the total, so the bound
    // and the final check are relative to this number instead of assuming zero.
    const LONG before = HeldFilesInProcess();
    LockLimit = 3;
    // The numbers let each bound be met alone. Object a stops at its own 3; b then stops at 2,
    // below its own bound, because 3 + 2 uses up the 5 places of the process.
    LockLimitTotal = before + 5;
    // Each lock gets a file of its own, so a refusal can come only from a bound and not from a
    // file that is already held.
    for (int i = 0; i < 8; ++i) Write("f" + std::to_string(i) + ".dat", "data");
    auto name = [&](int i) { return WPath("f" + std::to_string(i) + ".dat"); };
    auto lock = [&](ComPtr<CZelSv20Auto>& page, int i) {
        return OnPage(*page.Get(), [&] { return page->LockFile(name(i).c_str(), 1); });
    };
    auto download = [&](ComPtr<CZelSv20Auto>& page, int i, LONG mode) {
        return OnPage(*page.Get(), [&] { return page->PutFileData(name(i).c_str(), mode); });
    };

    // A lock and a download that keeps its file count alike.
    auto a = NewPage();
    EXPECT_EQ(1, lock(a, 0).result);
    EXPECT_EQ(1, lock(a, 1).result);
    // The 4 is the length of "data": the download succeeds in full and also leaves its file in the
    // list, which takes a's third and last place.
    EXPECT_EQ(4, download(a, 2, 0x02).result);
    EXPECT_EQ(3, a->LockFileList.GetSize());

    // Past the object's bound nothing is opened, by either call.
    PageOutcome refused = lock(a, 3);
    EXPECT_EQ(0, refused.result);
    EXPECT_EQ(u"912 FileLock Failed", refused.status);
    // Mode 0x04 is refused at the bound just as 0x02 is for b below, and before any of the body
    // has been sent.
    PageOutcome refusedDownload = download(a, 3, 0x04);
    EXPECT_EQ(0, refusedDownload.result);
    EXPECT_EQ(u"912 FileLock Failed", refusedDownload.status);
    EXPECT_TRUE(refusedDownload.body.empty());
    EXPECT_EQ(3, a->LockFileList.GetSize());
    // Asking for read and write access with a share mode of 0 fails if anybody has the file open,
    // so success shows that neither refused call left a handle behind.
    EXPECT_TRUE(CanOpen("f3.dat", GENERIC_READ | GENERIC_WRITE, 0)) << "the refused file was never opened";
    EXPECT_EQ(4, download(a, 3, 0).result) << "a download without a lock is no lock";
    EXPECT_NE(std::string::npos,
              Log().find(" File(" + Path("f3.dat") + ") Lock refused: this object holds 3 files (at most 3)"))
        << Log();

    // Past the process's bound, for another object.
    auto b = NewPage();
    EXPECT_EQ(1, lock(b, 4).result);
    EXPECT_EQ(1, lock(b, 5).result);
    // b holds only 2 of its own 3 places here, so this refusal comes from the total of the
    // process, as the log line below confirms.
    EXPECT_EQ(u"912 FileLock Failed", lock(b, 6).status);
    EXPECT_EQ(u"912 FileLock Failed", download(b, 6, 0x02).status);
    EXPECT_EQ(2, b->LockFileList.GetSize());
    EXPECT_NE(std::string::npos, Log().find(" File(" + Path("f6.dat") + ") Lock refused: the process holds " +
                                            std::to_string(before + 5) + " files (at most " +
                                            std::to_string(before + 5) + ")"))
        << Log();

    // What is held can always be released, and its place serves another.
    EXPECT_EQ(u"200 OK", OnPage(*a.Get(), [&] { return a->UnlockFile(name(0).c_str()); }).status);
    // Releasing f0 takes the process from 5 places to 4, so b can now have f6, which was refused a
    // moment ago. That brings b to 3 and the total back to 5.
    EXPECT_EQ(1, lock(b, 6).result);
    EXPECT_EQ(1, a->UnlockAllFile());
    a.Reset();
    b.Reset();  // an object that goes gives its places back
    // a had already emptied its list, but b still held f4, f5 and f6 when it was reset, so the
    // count returns to its start only if destruction releases them.
    EXPECT_EQ(before, HeldFilesInProcess());
}

// ---- file information and text ------------------------------------------------------------

TEST_F(PageMiscTest, FileInfoRecord) {
    // A sparse file of 5,000,000,000 bytes.
    Write("big.dat", "");
    // Setting the length needs no data written, and a size above 4 GiB makes both halves of the
    // size field differ from zero.
    ASSERT_EQ(0, truncate(Path("big.dat").c_str(), 5000000000LL));
    timespec times[2] = {{1700000000, 500}, {1700000000, 500}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, Path("big.dat").c_str(), times, 0));
    // File times count 100-nanosecond units from 1601. The seconds are multiplied by 10,000,000,
    // the 500 nanoseconds make 5 units, and the last term is the distance from 1601 to 1970, which
    // gives 133444736000000005.
    const ULONGLONG fileTime = 1700000000ULL * 10000000ULL + 5ULL + 116444736000000000ULL;

    auto page = NewPage();
    // No file is called big$10$20.dat; the name has to lead to big.dat and give the same record.
    for (const char* name : {"big.dat", "big$10$20.dat"}) {
        SCOPED_TRACE(name);
        PageOutcome out = OnPage(*page.Get(), [&] { return page->PutFileInfo(WPath(name).c_str()); });
        ASSERT_EQ(84, out.result);
        ASSERT_EQ(84u, out.body.size());
        EXPECT_EQ(u"84", out.Header(u"CONTENT-LENGTH").value_or(u""));
        // The record opens with its own length, followed by the time with its low half first.
        EXPECT_EQ(84u, Le32(out.body, 0));
        EXPECT_EQ(static_cast<DWORD>(fileTime), Le32(out.body, 4));
        EXPECT_EQ(static_cast<DWORD>(fileTime >> 32), Le32(out.body, 8));
        EXPECT_EQ(1u, Le32(out.body, 12));           // size, high half first
        // 5,000,000,000 is 1 * 4,294,967,296 + 705,032,704. This order is the reverse of the
        // time's, so a reader cannot take both fields as plain 64-bit values.
        EXPECT_EQ(705032704u, Le32(out.body, 16));
        // Five fields of 4 bytes fill the first 20; the other 64 of the 84 are zero.
        EXPECT_EQ(std::vector<BYTE>(64, 0), std::vector<BYTE>(out.body.begin() + 20, out.body.end()));
    }
    PageOutcome missing = OnPage(*page.Get(), [&] { return page->PutFileInfo(WPath("none.dat").c_str()); });
    EXPECT_EQ(0, missing.result);
    EXPECT_EQ(u"903 No such file", missing.status);
}

TEST_F(PageMiscTest, PutText) {
    // The length is given because the text holds NUL bytes, at which a plain literal would end.
    // These are the two characters in UTF-16, low byte first, without a terminator.
    const std::string plain("A\0B\0", 4);
    auto page = NewPage();
    struct Case {
        LONG mode;
        bool compressed;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        PageOutcome out = OnPage(*page.Get(), [&] { return page->PutText(u"AB", c.mode); });
        // The return value counts the bytes that went out, so for a compressed text it is the
        // compressed size and not the 4 bytes of the original.
        EXPECT_EQ(static_cast<LONG>(out.body.size()), out.result);
        EXPECT_EQ(U(out.Header(u"CONTENT-LENGTH").value_or(u"")), std::to_string(out.body.size()));
        if (!c.compressed) {
            EXPECT_EQ(plain, Text(out.body));
        } else {
            char buffer[16] = {};
            // On entry size is the room in the buffer, and uncompress replaces it with the length
            // produced. The comparison below needs that length because of the NUL bytes.
            uLongf size = sizeof buffer;
            ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(buffer), &size, out.body.data(), out.body.size()));
            EXPECT_EQ(plain, std::string(buffer, size));
        }
    }
    // The logged text is padded with spaces to 32 characters: the two of "AB" and 30 more.
    EXPECT_NE(std::string::npos, Log().find(" PutText <AB" + std::string(30, ' ') + "...> Mode[1]"));
    EXPECT_EQ(0, page->PutText(u"AB", 0));  // no page
}

// ---- ciphers and scrambled text ----------------------------------------------------------------

TEST_F(PageMiscTest, CipherRoundTrip) {
    auto page = NewPage();
    std::u16string enciphered = page->Cipher(u"abc", u"k");
    EXPECT_EQ(12u, enciphered.size());  // 8 bytes: three characters and the NUL
    EXPECT_EQ(u"abc", page->Decipher(enciphered.c_str(), u"k"));
    // A wrong key is not reported as an error; it merely yields some other text.
    EXPECT_NE(u"abc", page->Decipher(enciphered.c_str(), u"j"));

    std::u16string japanese = W("地図データ 2024");
    EXPECT_EQ(japanese, page->Decipher(page->Cipher(japanese.c_str(), u"鍵").c_str(), u"鍵"));
    // A different key gives a different text.
    EXPECT_NE(page->Cipher(u"abc", u"k"), page->Cipher(u"abc", u"K"));
}

TEST_F(PageMiscTest, CipherOfNothingIsNothing) {
    auto page = NewPage();
    // Declared before the cases because one of them keeps a pointer into it.
    const std::u16string longKey(300, u'x');  // does not fit the narrow key buffer
    struct Case {
        const char16_t* text;
        const char16_t* key;
    } cases[] = {{u"abc", u""}, {u"abc", nullptr}, {u"", u"k"}, {nullptr, u"k"}, {u"abc", longKey.c_str()}};
    for (const Case& c : cases) {
        EXPECT_EQ(u"", page->Cipher(c.text, c.key));
        EXPECT_EQ(u"", page->Decipher(c.text, c.key));
    }
    EXPECT_EQ(u"", page->Decipher(u"!!!!", u"k"));  // nothing of the alphabet
}

TEST_F(PageMiscTest, ScrambledTextDecodes) {
    // The encoder is given the current setting, the same key block that CyriptoDecode reads, so
    // the test also holds when the setting differs from its default.
    const ScrambleKeyBlock key = ScrambleKey;
    char encoded[64] = {};
    EncodeScrambledText(encoded, "Plotwise", key);
    std::u16string text = W(encoded);
    auto page = NewPage();
    EXPECT_EQ(u"Plotwise", page->CyriptoDecode(text.c_str()));

    // A changed body letter fails the check sum; short and empty texts fail.
    std::u16string changed = text;
    // Picks a letter that surely differs from the one there: an A becomes B, anything else becomes
    // A.
    changed[0] = changed[0] == u'A' ? u'B' : u'A';
    EXPECT_EQ(u"", page->CyriptoDecode(changed.c_str()));
    EXPECT_EQ(u"", page->CyriptoDecode(u"ABC"));
    EXPECT_EQ(u"", page->CyriptoDecode(u""));
    EXPECT_EQ(u"", page->CyriptoDecode(nullptr));
}

// ---- paths ---------------------------------------------------------------------------------------

TEST_F(PageMiscTest, PathsThroughTheComponent) {
    DebugLevel = 3;
    auto page = NewPage();
    // A name that leads to no file comes back unchanged. The empty brackets in the log line stand
    // for the null second argument.
    EXPECT_EQ(u"nowhere$1$2.dat", page->getFilePath(u"nowhere$1$2.dat", nullptr));
    EXPECT_NE(std::string::npos, Log().find(" GetFilePath nowhere$1$2.dat () ==> nowhere$1$2.dat"));
    EXPECT_TRUE(page->isInsideFolder(u"C:\\data\\x.dat", u"c:\\DATA"));
    // The dots are resolved before the comparison: this path means C:\x.dat, which lies outside
    // although its text begins with the folder's name.
    EXPECT_FALSE(page->isInsideFolder(u"C:\\data\\..\\x.dat", u"C:\\data"));
    EXPECT_FALSE(page->isInsideFolder(nullptr, u"C:\\data"));
}

}  // namespace
