// The handle component's deliveries into a caller's Win32 handle: whole
// files and byte ranges, 4 MiB blocks, compressed copies and their reuse,
// encipherment with the session key, locks kept after the call, and the
// outcome codes of the failures.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "server/zelsv2auto.h"
#include "tests/support/fileclock.h"
#include "tests/support/server/handle_testsupport.h"
#include "tests/support/server/page_testsupport.h"
#include "tests/support/server/transfer_testsupport.h"
#include "util/crypt/cryptex.h"

namespace {

using namespace pagetest;
using namespace transfertest;
using handletest::SessionKey;
using handletest::Sink;

constexpr size_t kBlock = 4 * 1024 * 1024;

// Deciphers what a client received: CryptoAPI RC4 (own == false) or the
// own stream cipher.
std::string Decipher(const std::string& data, const std::vector<BYTE>& key, bool own) {
    HxCryptEx cipher;
    const BOOL keyed = own ? cipher.InitScramble(key.data(), static_cast<DWORD>(key.size()))
                           : cipher.Init(key.data(), static_cast<DWORD>(key.size()));
    EXPECT_TRUE(keyed);
    std::string out(data.size(), '\0');
    EXPECT_EQ(cipher.Decrypt(data.data(), static_cast<DWORD>(data.size()), out.data(), static_cast<DWORD>(out.size())),
              data.size());
    return out;
}

struct Fetched {
    LONG result = 0;
    LONG status = 0;
    std::string bytes;
};

class HandleDeliveryTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        DebugLevel = 20;
    }
    static ComPtr<CZelSv2Auto> New(const char16_t* sessionId = u"SESSION-7") {
        return handletest::NewHandleObject(sessionId);
    }
    Fetched Fetch(CZelSv2Auto& obj, const std::u16string& path, LONG mode) {
        Sink sink(Path("received-" + std::to_string(++fetches_)));
        EXPECT_TRUE(sink.ok());
        Fetched f;
        f.result = obj.getFileData(sink.Value(), path.c_str(), mode, 0);
        f.status = obj.GetStatusValue();
        f.bytes = sink.Received();
        return f;
    }
    // The names of the range copies lying in the test's folder.
    std::vector<std::string> RangeCopies() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(Path("").c_str())) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.find('$') != std::string::npos && name.find("-cp") != std::string::npos) names.push_back(name);
            }
            closedir(dir);
        }
        return names;
    }
    static size_t Occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    int fetches_ = 0;
};

// ---- whole files and byte ranges ----------------------------------------------------------

TEST_F(HandleDeliveryTest, WholeFilesAndByteRanges) {
    const std::string content = Pattern(0x2000);
    Write("map.dat", content);
    ASSERT_EQ(mkdir(Path("da$ta").c_str(), 0700), 0);
    Write("da$ta/map.dat", content.substr(0, 100));
    struct Case {
        const char* request;
        std::string expected;
    } cases[] = {
        {"map.dat", content},
        {"map$1000$200.dat", content.substr(0x1000, 0x200)},
        {"map$0$10.dat", content.substr(0, 16)},
        {"MAP$1FF0$10.DAT", content.substr(0x1FF0, 16)},  // names without regard to case
        {"da$ta/map.dat", content.substr(0, 100)},        // a "$" of the folder does not count
    };
    auto obj = New();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        obj->SetStatusValue(77);
        Fetched f = Fetch(*obj.Get(), WPath(c.request), 0);
        EXPECT_EQ(f.result, static_cast<LONG>(c.expected.size()));
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.bytes, c.expected);
    }
    EXPECT_EQ(obj->LockFileList.GetSize(), 0) << "nothing stays open without a lock mode";
    EXPECT_TRUE(CanOpen("map.dat", GENERIC_WRITE));
    EXPECT_NE(Log().find(" PutData Partial " + Path("map$1000$200.dat") + " => " + Path("map.dat") + "  4096 512"),
              std::string::npos)
        << Log();
}

TEST_F(HandleDeliveryTest, CallsAppendToTheHandleAndUseItsLow32Bits) {
    Write("a.txt", "first;");
    Write("b.txt", "second");
    auto obj = New();
    Sink sink(Path("out"));
    ASSERT_TRUE(sink.ok());
    EXPECT_EQ(obj->getFileData(sink.Value(), WPath("a.txt").c_str(), 0, 0), 6);
    EXPECT_EQ(obj->getFileData(sink.Value() | (LONGLONG(0x5A) << 32), WPath("b.txt").c_str(), 0, 0), 6);
    EXPECT_EQ(sink.Received(), "first;second");
}

TEST_F(HandleDeliveryTest, LargeFilesGoInFourMiBBlocks) {
    struct Case {
        size_t size;
    } cases[] = {{kBlock}, {kBlock + 1}, {2 * kBlock + 3}};
    auto obj = New();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = Pattern(c.size);
        Write("big.dat", content);
        Fetched f = Fetch(*obj.Get(), WPath("big.dat"), 0);
        EXPECT_EQ(f.result, static_cast<LONG>(c.size));
        EXPECT_EQ(f.status, 0);
        EXPECT_TRUE(f.bytes == content);
    }
}

TEST_F(HandleDeliveryTest, RangePastTheEndWritesNothing) {
    const std::string content = Pattern(kBlock + 100);
    Write("big.dat", content);
    auto obj = New();
    // Length 0 stands for the whole file's length, which cannot be read from
    // offset 0x10: not even the first block goes out.
    Fetched f = Fetch(*obj.Get(), WPath("big$10$.dat"), 0);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.status, 931);
    EXPECT_EQ(f.bytes.size(), 0u);
    EXPECT_NE(Log().find("_WriteFile  Read FAILED! at 0 / 4194404 ; 4194304 / 4194304  POS:0"), std::string::npos)
        << Log();
}

// ---- compressed copies ----------------------------------------------------------------------

TEST_F(HandleDeliveryTest, WholeFileCopyIsBuiltReusedAndRebuilt) {
    const std::string first = Pattern(20000);
    Write("map.dat", first);
    SetWriteTime(Path("map.dat"), 1000000);
    // The copies are built after the file's last change, whatever the clock's grain.
    testsupport::WaitForFileClockPast(Path("map.dat"));
    auto obj = New();

    for (LONG mode : {0x01, 0x10, 0x11}) {
        SCOPED_TRACE(mode);
        std::remove(Path("map.dat-cpz").c_str());
        Fetched built = Fetch(*obj.Get(), WPath("map.dat"), mode);
        ASSERT_TRUE(Exists("map.dat-cpz")) << "a whole file's copy is always -cpz";
        EXPECT_FALSE(Exists("map.dat-cps"));
        const std::string copy = Read("map.dat-cpz");
        EXPECT_EQ(built.result, static_cast<LONG>(copy.size()));
        EXPECT_EQ(built.status, 0);
        EXPECT_EQ(built.bytes, copy);
        EXPECT_EQ(Inflate(copy), first);
        EXPECT_LT(copy.size(), first.size());
    }
    EXPECT_EQ(Occurrences(Log(), " Compress(" + Path("map.dat") + ") 20000 --> "), 3u);
    EXPECT_NE(Log().find(" _SendFile(" + Path("map.dat") + ") "), std::string::npos);

    // A copy newer than the file is sent as it stands, without compressing.
    Write("map.dat-cpz", "REUSED");
    Fetched reused = Fetch(*obj.Get(), WPath("map.dat"), 0x11);
    EXPECT_EQ(reused.bytes, "REUSED");
    EXPECT_EQ(reused.result, 6);
    EXPECT_NE(Log().find(" Use Compress File(" + Path("map.dat-cpz") + ")"), std::string::npos) << Log();
    EXPECT_EQ(Occurrences(Log(), " Compress(" + Path("map.dat") + ")"), 3u);

    // A copy as old as the file's last change is stale, and so is one later
    // than the file's write time but older than the change that set it.
    const timespec change = testsupport::ChangeTimeOf(Path("map.dat"));
    const timespec equal[2] = {change, change};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("map.dat-cpz").c_str(), equal, 0), 0);
    EXPECT_EQ(Inflate(Fetch(*obj.Get(), WPath("map.dat"), 0x11).bytes), first);
    SetWriteTime(Path("map.dat"), 1000000);
    Write("map.dat-cpz", "STALE");
    SetWriteTime(Path("map.dat-cpz"), 2000000);
    EXPECT_EQ(Inflate(Fetch(*obj.Get(), WPath("map.dat"), 0x11).bytes), first);
    EXPECT_EQ(Occurrences(Log(), " Compress(" + Path("map.dat") + ")"), 5u);

    // A rewritten file makes the copy anew.
    const std::string second = Pattern(30000).substr(100);
    Write("map.dat", second);
    EXPECT_EQ(Inflate(Fetch(*obj.Get(), WPath("map.dat"), 0x11).bytes), second);
    EXPECT_EQ(Inflate(Read("map.dat-cpz")), second);
}

// A file put in its place by a rename keeps its own write time, earlier
// than the copy of the file that stood there before: it is sent as itself,
// whole and by range (`mv t$1.dat t.dat` restores a kept version so).
TEST_F(HandleDeliveryTest, FileRenamedIntoPlaceIsNotSentAsTheOldCopy) {
    const std::string current = Pattern(20000), restored = Pattern(30000).substr(11);
    auto obj = New();
    for (bool range : {false, true}) {
        SCOPED_TRACE(range ? "range" : "whole file");
        const std::string request = range ? "t$100$2000.dat" : "t.dat";
        auto expected = [&](const std::string& content) { return range ? content.substr(0x100, 0x2000) : content; };
        Write("t$1.dat", restored);  // a version kept long ago
        SetWriteTime(Path("t$1.dat"), 1000000);
        Write("t.dat", current);
        testsupport::WaitForFileClockPast(Path("t.dat"));
        // A copy of the file as it stands: a whole file's is built and kept;
        // a range's, as the page component keeps them, lies beside it.
        if (range) {
            Write(request + "-cpz", Deflate(expected(current)));
        } else {
            ASSERT_EQ(Inflate(Fetch(*obj.Get(), WPath(request), 0x11).bytes), expected(current));
        }
        const size_t used = Occurrences(Log(), " Use Compress File(");
        ASSERT_EQ(Inflate(Fetch(*obj.Get(), WPath(request), 0x11).bytes), expected(current));
        ASSERT_EQ(Occurrences(Log(), " Use Compress File("), used + 1);

        ASSERT_EQ(rename(Path("t$1.dat").c_str(), Path("t.dat").c_str()), 0);
        EXPECT_EQ(Fetch(*obj.Get(), WPath(request), 0).bytes, expected(restored));
        Fetched compressed = Fetch(*obj.Get(), WPath(request), 0x11);
        EXPECT_EQ(compressed.status, 0);
        EXPECT_EQ(Inflate(compressed.bytes), expected(restored));
    }
}

TEST_F(HandleDeliveryTest, RangeCopiesAreNamedFromTheRequest) {
    const std::string content = Pattern(0x400);
    Write("map.dat", content);
    // The seeded copies are written after the file's last change.
    testsupport::WaitForFileClockPast(Path("map.dat"));
    const std::string range = content.substr(0x10, 0x20);
    struct Case {
        LONG mode;
        const char* seeded;  // a fresh copy lying next to the file, or null
        std::string expected;
        bool seededUsed;
    } cases[] = {
        {0x01, nullptr, range, false},
        {0x01, "map$10$20.dat-cps", "CPS", true},
        {0x11, "map$10$20.dat-cps", range, false},
        {0x10, "map$10$20.dat-cpz", "CPZ", true},
        {0x11, "map$10$20.dat-cpz", "CPZ", true},
        {0x01, "map$10$20.dat-cpz", range, false},
    };
    auto obj = New();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + (c.seeded ? c.seeded : "-"));
        std::remove(Path("map$10$20.dat-cps").c_str());
        std::remove(Path("map$10$20.dat-cpz").c_str());
        std::string seededContent;
        if (c.seeded) {
            seededContent = Deflate(std::string(c.seeded).substr(std::string(c.seeded).size() - 3) == "cps" ? "CPS"
                                                                                                            : "CPZ");
            Write(c.seeded, seededContent);
        }
        Fetched f = Fetch(*obj.Get(), WPath("map$10$20.dat"), c.mode);
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.result, static_cast<LONG>(f.bytes.size()));
        EXPECT_EQ(Inflate(f.bytes), c.expected);
        if (c.seeded) {
            EXPECT_TRUE(Exists(c.seeded)) << "a copy that was there stays";
            EXPECT_EQ(Read(c.seeded), seededContent);
        }
        // A copy built for the call serves it only.
        const char* built = (c.mode & 0x11) == 0x01 ? "map$10$20.dat-cps" : "map$10$20.dat-cpz";
        if (!c.seededUsed) {
            EXPECT_EQ(Exists(built), c.seeded && std::string(c.seeded) == built);
        }
    }
}

TEST_F(HandleDeliveryTest, CompressedRangePastTheEndIsCompletedWithZeros) {
    const std::string content = Pattern(0x100);
    Write("map.dat", content);
    auto obj = New();
    Fetched f = Fetch(*obj.Get(), WPath("map$F0$20.dat"), 0x10);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(Inflate(f.bytes), content.substr(0xF0) + std::string(0x10, '\0'));
    // Up to 4 MiB of zeros.
    Fetched most = Fetch(*obj.Get(), WPath("map$0$400100.dat"), 0x01);
    EXPECT_EQ(most.status, 0);
    EXPECT_TRUE(Inflate(most.bytes, 2 * kBlock) == content + std::string(kBlock, '\0'));
}

TEST_F(HandleDeliveryTest, RangesThatNameNoBytesOfTheFileWriteNothing) {
    Write("map.dat", Pattern(0x100));
    auto obj = New();
    // Negative offsets (also as counts from 0x8000000000000000 on) in every
    // mode, and plain ranges that start at or past the end of the file.
    struct Case {
        const char* name;
        std::vector<LONG> modes;
    } cases[] = {
        {"map$-10$10.dat", {0x00, 0x20, 0x40, 0x01, 0x10, 0x30}},
        {"map$8000000000000000$10.dat", {0x00, 0x20, 0x01, 0x10}},
        {"map$100$10.dat", {0x00, 0x20}},
        {"map$1000$80000000.dat", {0x00}},
        // Plain ranges whose end passes the end of the file.
        {"map$0$101.dat", {0x00, 0x20, 0x40}},
        {"map$F0$20.dat", {0x00}},
        {"map$10$.dat", {0x00}},
        {"map$0$-1.dat", {0x00, 0x01, 0x10}},
        // Compressed, zeros complete a range past the end up to 4 MiB only.
        {"map$0$400101.dat", {0x00, 0x01, 0x10, 0x30}},
        {"map$1000$400001.dat", {0x10}},
    };
    for (const Case& c : cases) {
        for (LONG mode : c.modes) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            Fetched f = Fetch(*obj.Get(), WPath(c.name), mode);
            EXPECT_EQ(f.result, 0);
            EXPECT_EQ(f.status, 931);
            EXPECT_EQ(f.bytes, "");
            EXPECT_EQ(RangeCopies(), std::vector<std::string>{});
        }
    }
    EXPECT_TRUE(CanOpen("map.dat", GENERIC_WRITE)) << "the source is closed";

    // A range of 2 GiB and more is a count like any other: past the end of
    // a small file its first block already comes short.
    Fetched longRange = Fetch(*obj.Get(), WPath("map$0$80000000.dat"), 0);
    EXPECT_EQ(longRange.status, 931);
    EXPECT_EQ(longRange.bytes, "");
    EXPECT_NE(Log().find("_WriteFile  Read FAILED! at 0 / 2147483648 ; 256 / 4194304"), std::string::npos);
}

TEST_F(HandleDeliveryTest, FilesOfAnySizeGoOutWhole) {
    // A sparse file of 2 GiB + 16 bytes, written into a pipe whose reader
    // counts what arrives and keeps its last bytes.
    const off_t end = 0x80000000LL;
    Write("huge.dat", "");
    const int fd = open(Path("huge.dat").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(16, pwrite(fd, "0123456789abcdef", 16, end));
    close(fd);
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    unsigned long long received = 0;
    std::string tail;
    std::thread reader([&] {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = read(pipeFds[0], buffer.data(), buffer.size());
            if (n <= 0) break;
            received += static_cast<unsigned long long>(n);
            tail.append(buffer.data(), static_cast<size_t>(n));
            if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        }
        close(pipeFds[0]);
    });
    HANDLE handle = WrapFileDescriptor(pipeFds[1], true);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    auto obj = New();
    const LONG result = obj->getFileData(HandleToValue(handle), WPath("huge.dat").c_str(), 0, 0);
    CloseHandle(handle);
    reader.join();
    EXPECT_EQ(result, 0x7FFFFFFF) << "a success never reads as 0";
    EXPECT_EQ(obj->GetStatusValue(), 0);
    EXPECT_EQ(received, static_cast<unsigned long long>(end) + 16);
    ASSERT_GE(tail.size(), 16u);
    EXPECT_EQ(tail.substr(tail.size() - 16), "0123456789abcdef");
}

TEST_F(HandleDeliveryTest, CopyFailures) {
    auto obj = New();
    // An empty file's copy is the empty stream, like any other copy.
    Write("empty.dat", "");
    const std::string emptyStream("\x78\x9C\x03\x00\x00\x00\x00\x01", 8);
    Fetched empty = Fetch(*obj.Get(), WPath("empty.dat"), 0x11 | 0x02);
    EXPECT_EQ(empty.result, 8);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.bytes, emptyStream);
    EXPECT_EQ(Read("empty.dat-cpz"), emptyStream);
    EXPECT_EQ(obj->LockFileList.GetSize(), 1);
    obj->UnlockAllFiles(0);

    // A stale copy that another program holds open cannot be replaced yet:
    // the stream built is sent all the same (no 922), the old copy stays
    // until the holder lets go, and the next call puts the new one in place.
    const std::string content = Pattern(500);
    Write("map.dat", content);
    Write("map.dat-cpz", "OLD");
    SetWriteTime(Path("map.dat-cpz"), 1000);
    HANDLE reader = CreateFileW(CString(WPath("map.dat-cpz")), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    Fetched held = Fetch(*obj.Get(), WPath("map.dat"), 0x11);
    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(held.result, static_cast<LONG>(held.bytes.size()));
    EXPECT_EQ(Inflate(held.bytes), content);
    EXPECT_EQ(Read("map.dat-cpz"), "OLD");
    CloseHandle(reader);
    EXPECT_TRUE(CanOpen("map.dat", GENERIC_WRITE)) << "the source is closed";
    Fetched freed = Fetch(*obj.Get(), WPath("map.dat"), 0x11);
    EXPECT_EQ(freed.status, 0);
    EXPECT_EQ(Inflate(freed.bytes), content);
    EXPECT_EQ(Inflate(Read("map.dat-cpz")), content);
}

// ---- encipherment ----------------------------------------------------------------------------

TEST_F(HandleDeliveryTest, EncipheredWithTheSessionKey) {
    const std::string content = Pattern(70000);
    Write("map.dat", content);
    struct Case {
        LONG mode;
        bool own;
        bool compressed;
    } cases[] = {
        {0x20, false, false},
        {0x40, true, false},
        {0x60, false, false},  // 0x20 wins over 0x40
        {0x31, false, true},
        {0x41, true, true},
    };
    auto obj = New(u"S-42");
    const std::vector<BYTE> key = SessionKey(u"S-42");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Fetched f = Fetch(*obj.Get(), WPath("map.dat"), c.mode);
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.result, static_cast<LONG>(f.bytes.size()));
        EXPECT_NE(f.bytes.substr(0, 100), content.substr(0, 100)) << "nothing plain goes out";
        const std::string plain = Decipher(f.bytes, key, c.own);
        EXPECT_TRUE((c.compressed ? Inflate(plain) : plain) == content);
        // The other cipher, or another session's key, does not read it.
        EXPECT_NE(Decipher(f.bytes, key, !c.own).substr(0, 100), plain.substr(0, 100));
        EXPECT_NE(Decipher(f.bytes, SessionKey(u"S-43"), c.own).substr(0, 100), plain.substr(0, 100));
    }

    // A byte range is enciphered as one stream of its own.
    Fetched range = Fetch(*obj.Get(), WPath("map$100$40.dat"), 0x40);
    EXPECT_EQ(Decipher(range.bytes, key, true), content.substr(0x100, 0x40));
}

TEST_F(HandleDeliveryTest, OwnCipherWithoutSessionSendsNothing) {
    Write("map.dat", Pattern(1000));
    auto obj = New(nullptr);
    Fetched own = Fetch(*obj.Get(), WPath("map.dat"), 0x40);
    EXPECT_EQ(own.result, 0);
    EXPECT_EQ(own.status, 931);
    EXPECT_EQ(own.bytes, "");
    EXPECT_TRUE(CanOpen("map.dat", GENERIC_WRITE));

    // The CryptoAPI cipher takes an empty key as a key.
    Fetched rc4 = Fetch(*obj.Get(), WPath("map.dat"), 0x20);
    EXPECT_EQ(rc4.result, 1000);
    EXPECT_EQ(Decipher(rc4.bytes, {}, false), Pattern(1000));
}

// ---- locks and failures ----------------------------------------------------------------------

TEST_F(HandleDeliveryTest, LockModesKeepTheFileHeld) {
    const std::string content = Pattern(3000);
    Write("map.dat", content);
    struct Case {
        LONG mode;
        bool othersRead;   // another object can still fetch it
        bool othersLock;   // another object can fetch it with a read lock
    } cases[] = {
        {0x02, true, false},
        {0x04, false, false},
        {0x06, false, false},  // 0x04 wins
        {0x13, true, false},   // a lock kept also when the copy is sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto holder = New();
        Fetched f = Fetch(*holder.Get(), WPath("map.dat"), c.mode);
        EXPECT_EQ(f.status, 0);
        EXPECT_GT(f.result, 0);
        ASSERT_EQ(holder->LockFileList.GetSize(), 1);
        EXPECT_FALSE(CanOpen("map.dat", GENERIC_WRITE));

        auto other = New();
        EXPECT_TRUE(other->IsLocked(WPath("map.dat").c_str(), 0));
        Fetched read = Fetch(*other.Get(), WPath("map.dat"), 0);
        EXPECT_EQ(read.bytes, c.othersRead ? content : "");
        EXPECT_EQ(read.status, c.othersRead ? 0 : 911);
        Fetched locked = Fetch(*other.Get(), WPath("map.dat"), 0x02);
        EXPECT_EQ(locked.result, 0);
        EXPECT_EQ(locked.status, 912);
        EXPECT_EQ(other->LockFileList.GetSize(), 0);

        EXPECT_TRUE(holder->UnlockFile(WPath("map.dat").c_str(), 0));
        EXPECT_FALSE(other->IsLocked(WPath("map.dat").c_str(), 0));
        std::remove(Path("map.dat-cpz").c_str());
    }
    // Whole files log the lock as a session line; a range's lock is the
    // real file's and logged as a plain line.
    CloseLogFile();
    std::remove(Path("map.dat-cpz").c_str());
    const size_t before = Log().size();
    auto whole = New();
    EXPECT_GT(Fetch(*whole.Get(), WPath("map.dat"), 0x04).result, 0);
    EXPECT_TRUE(whole->UnlockFile(WPath("map.dat").c_str(), 0));
    auto ranged = New();
    Fetched range = Fetch(*ranged.Get(), WPath("map$10$10.dat"), 0x04);
    EXPECT_EQ(range.bytes, content.substr(0x10, 0x10));
    EXPECT_TRUE(ranged->IsLocked(WPath("map.dat").c_str(), 0));
    EXPECT_TRUE(ranged->UnlockFile(WPath("map.dat").c_str(), 0));

    const std::string log = Log().substr(before);
    char wholeId[16], rangedId[16];
    std::snprintf(wholeId, sizeof wholeId, "ID:%05u", static_cast<unsigned>(whole->SessionSerial));
    std::snprintf(rangedId, sizeof rangedId, "ID:%05u", static_cast<unsigned>(ranged->SessionSerial));
    const std::string lockOk = " File(" + Path("map.dat") + ") Lock OK\r\n";
    EXPECT_EQ(Occurrences(log, std::string(wholeId) + " " + lockOk), 1u) << log;
    EXPECT_EQ(Occurrences(log, std::string(rangedId) + " " + lockOk), 0u) << log;
    EXPECT_EQ(Occurrences(log, "  " + lockOk), 1u) << "the range's plain line:\n" << log;
}

TEST_F(HandleDeliveryTest, FailuresBeforeSending) {
    Write("map.dat", Pattern(100));
    auto obj = New();

    // Held open for writing by another: 911 without a lock mode, 912 with one.
    HANDLE writer = CreateFileW(CString(WPath("map.dat")), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    struct Case {
        const char* request;
        LONG mode;
        LONG status;
    } cases[] = {
        {"missing.dat", 0, 903},   {"missing$0$10.dat", 0x02, 903}, {"map.dat", 0, 911},
        {"map$0$10.dat", 0, 911},  {"map.dat", 0x02, 912},          {"map.dat", 0x04, 912},
        {"map.dat", 0x11, 911},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + std::to_string(c.mode));
        Fetched f = Fetch(*obj.Get(), WPath(c.request), c.mode);
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.bytes, "");
        EXPECT_EQ(obj->LockFileList.GetSize(), 0);
    }
    CloseHandle(writer);

    // An empty path leaves Status as it was.
    obj->SetStatusValue(77);
    EXPECT_EQ(obj->getFileData(1, u"", 0, 0), 0);
    EXPECT_EQ(obj->getFileData(1, nullptr, 0, 0), 0);
    EXPECT_EQ(obj->GetStatusValue(), 77);
}

TEST_F(HandleDeliveryTest, HandleThatCannotBeWrittenGives930AndKeepsTheLock) {
    Write("map.dat", Pattern(100));
    Write("readonly.out", "");
    HANDLE readOnly = CreateFileW(CString(WPath("readonly.out")), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    struct Case {
        LONGLONG handle;
        LONG mode;
        INT_PTR held;
    } cases[] = {
        {HandleToValue(readOnly), 0, 0},
        {0x7FFFFF00, 0, 0},  // no such handle
        {HandleToValue(readOnly), 0x02, 1},
        {HandleToValue(readOnly), 0x22, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto obj = New();
        EXPECT_EQ(obj->getFileData(c.handle, WPath("map.dat").c_str(), c.mode, 0), 0);
        EXPECT_EQ(obj->GetStatusValue(), 930);
        EXPECT_EQ(obj->LockFileList.GetSize(), c.held) << "a lock is kept once the call reached the send";
    }
    CloseHandle(readOnly);
    EXPECT_NE(Log().find("_WriteFile Write 100 / 100  buf:100 FAILED!"), std::string::npos) << Log();
}

// Handles whose writes stop part-way: a pipe whose reader went away, a full
// device, a handle closed before the call. A send that could not put every
// byte into the handle is never a success.
TEST_F(HandleDeliveryTest, WritesThatStopPartWayGive930) {
    const std::string content = Pattern(kBlock + 100);
    Write("big.dat", content);
    Write("small.dat", Pattern(100));
    const auto pipeWithoutReader = [] {
        int fds[2];
        if (pipe(fds) != 0) return INVALID_HANDLE_VALUE;
        close(fds[0]);
        return WrapFileDescriptor(fds[1], true);
    };
    const auto fullDevice = [] {
        return CreateFileW(u"/dev/full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    struct Case {
        const char* name;
        std::function<HANDLE()> open;
        const char* request;
        LONG mode;
    } cases[] = {
        {"pipe without reader",
         pipeWithoutReader,
         "small.dat", 0},
        {"pipe without reader, enciphered range",
         pipeWithoutReader,
         "big$10$1000.dat", 0x20},
        {"full device",
         fullDevice,
         "big.dat", 0},
        {"full device, compressed",
         fullDevice,
         "big.dat", 0x11},
        {"closed handle",
         [this] {
             HANDLE h = CreateFileW(CString(WPath("closed.out")), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
             CloseHandle(h);
             return h;
         },
         "small.dat", 0},
        {"overlapped handle",
         [this] {
             return CreateFileW(CString(WPath("overlapped.out")), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
         },
         "small.dat", 0},
        {"invalid handle value", [] { return INVALID_HANDLE_VALUE; }, "small.dat", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool invalid = std::string(c.name) == "invalid handle value";
        HANDLE h = c.open();
        ASSERT_TRUE(invalid || h != INVALID_HANDLE_VALUE);
        auto obj = New();
        const size_t handlesBefore = HandleCount();
        EXPECT_EQ(obj->getFileData(HandleToValue(h), WPath(c.request).c_str(), c.mode, 0), 0);
        EXPECT_EQ(obj->GetStatusValue(), 930);
        EXPECT_EQ(HandleCount(), handlesBefore) << "nothing the call opened stays open";
        EXPECT_TRUE(CanOpen("big.dat", GENERIC_WRITE));
        if (!invalid && std::string(c.name) != "closed handle") CloseHandle(h);
    }

    // A reader that takes the first MiB and goes away: the bytes it took
    // stay taken, and the call fails all the same.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::string taken;
    std::thread reader([&] {
        std::vector<char> buffer(1 << 20);
        while (taken.size() < buffer.size()) {
            const ssize_t n = read(fds[0], buffer.data(), buffer.size() - taken.size());
            if (n <= 0) break;
            taken.append(buffer.data(), static_cast<size_t>(n));
        }
        close(fds[0]);
    });
    HANDLE h = WrapFileDescriptor(fds[1], true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto obj = New();
    EXPECT_EQ(obj->getFileData(HandleToValue(h), WPath("big.dat").c_str(), 0, 0), 0);
    EXPECT_EQ(obj->GetStatusValue(), 930);
    reader.join();
    CloseHandle(h);
    EXPECT_TRUE(taken == content.substr(0, 1 << 20));
}

}  // namespace
