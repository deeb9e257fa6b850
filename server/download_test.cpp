// Downloads of the page component through an in-memory page: whole files,
// byte ranges, compressed copies and their reuse, locks, encipherment,
// chunking and the failure statuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "server/app.h"
#include "server/transfer.h"
#include "tests/support/fileclock.h"
#include "tests/support/helperprocess.h"
#include "tests/support/server/page_testsupport.h"
#include "tests/support/server/transfer_testsupport.h"
#include "util/crypt/cryptex.h"

namespace {

using namespace pagetest;
using namespace transfertest;

class DownloadTest : public PageTest {
protected:
    static size_t Occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    PageOutcome Get(CZelSv20Auto& page, const std::u16string& path, LONG mode,
                    const std::function<void(MemoryPage&)>& prepare = nullptr) {
        return OnPage(page, [&] { return page.PutFileData(path.c_str(), mode); }, {}, prepare);
    }
};

TEST_F(DownloadTest, WholeFileIsSentWithItsLengthAndStatus) {
    std::string content = Pattern(5000);
    Write("map.dat", content);
    auto page = NewPage();
    PageOutcome out = Get(*page.Get(), WPath("map.dat"), 0);
    EXPECT_EQ(5000, out.result);
    EXPECT_EQ(content, Text(out.body));
    EXPECT_EQ(u"5000", out.Header(u"CONTENT-LENGTH").value_or(u"<none>"));
    EXPECT_TRUE(out.Called(u"put_Status(200 OK)"));
    EXPECT_EQ(0, page->LockFileList.GetSize());
}

// The length header is the count in decimal at every size, none and one
// past a power of ten alike.
TEST_F(DownloadTest, LengthHeaderAtEverySize) {
    auto page = NewPage();
    for (std::size_t size : {0u, 1u, 9u, 10u, 999u, 1000u, 65536u}) {
        SCOPED_TRACE(size);
        Write("sized.dat", Pattern(size));
        PageOutcome out = Get(*page.Get(), WPath("sized.dat"), 0);
        EXPECT_EQ(static_cast<LONG>(size), out.result);
        EXPECT_EQ(size, out.body.size());
        EXPECT_EQ(U(out.Header(u"CONTENT-LENGTH").value_or(u"<none>")), std::to_string(size));
        EXPECT_TRUE(out.Called(u"put_Status(200 OK)"));
    }
}

TEST_F(DownloadTest, FailuresBeforeSendingSetTheirStatus) {
    Write("held.dat", "held");
    Write("free.dat", "free");
    // Another writer keeps held.dat open (shared for everything).
    HANDLE writer = CreateFileW(CString(WPath("held.dat")), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);

    struct Case {
        const char* name;
        LONG mode;
        std::u16string status;
    } cases[] = {
        {"missing.dat", 0, u"903 No such file"},
        {"missing.dat", 0x02, u"903 No such file"},
        {"held.dat", 0, u"911 File Locked"},
        {"held.dat", 0x11, u"911 File Locked"},
        {"held.dat", 0x02, u"912 FileLock Failed"},
        {"held.dat", 0x04, u"912 FileLock Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
        auto page = NewPage();
        PageOutcome out = Get(*page.Get(), WPath(c.name), c.mode);
        EXPECT_EQ(0, out.result);
        EXPECT_EQ(c.status, out.status);
        EXPECT_TRUE(out.body.empty());
        EXPECT_EQ(0, page->LockFileList.GetSize());
    }
    CloseHandle(writer);
    EXPECT_FALSE(Exists("held.dat-cpz"));
}

TEST_F(DownloadTest, NoPageNoDownload) {
    Write("map.dat", "abc");
    auto page = NewPage();
    EXPECT_EQ(0, page->PutFileData(WPath("map.dat").c_str(), 0));
    MemoryPage memory;
    ASSERT_EQ(S_OK, page->OnStartPage(memory.Context()));
    page->OnEndPage();
    EXPECT_EQ(0, page->PutFileData(WPath("map.dat").c_str(), 0));
    EXPECT_EQ(0u, memory.CountCalls(u"put_Status("));
    EXPECT_EQ(0u, memory.CountCalls(u"BinaryWrite("));
}

TEST_F(DownloadTest, CompressedCopyIsBuiltReusedAndRebuilt) {
    std::string first = Pattern(20000);
    Write("map.dat", first);
    SetWriteTime(Path("map.dat"), 1000000);
    // The copy is built after the file's last change, whatever the clock's grain.
    testsupport::WaitForFileClockPast(Path("map.dat"));
    auto page = NewPage();

    PageOutcome built = Get(*page.Get(), WPath("map.dat"), 0x01);
    ASSERT_TRUE(Exists("map.dat-cps"));
    std::string copy = Read("map.dat-cps");
    EXPECT_EQ(static_cast<LONG>(copy.size()), built.result);
    EXPECT_EQ(copy, Text(built.body));
    EXPECT_EQ(U(built.Header(u"CONTENT-LENGTH").value_or(u"")), std::to_string(copy.size()));
    EXPECT_EQ(first, Inflate(copy));
    EXPECT_LT(copy.size(), first.size());

    // A copy newer than the file is sent as it stands: the built copy, and
    // one written over it later still.
    const std::string useLine = " Use Compress File(" + U(CString(WPath("map.dat-cps")).View());
    PageOutcome again = Get(*page.Get(), WPath("map.dat"), 0x01);
    EXPECT_EQ(copy, Text(again.body));
    EXPECT_EQ(1u, Occurrences(Log(), useLine)) << Log();
    Write("map.dat-cps", "REUSED");
    PageOutcome reused = Get(*page.Get(), WPath("map.dat"), 0x01);
    EXPECT_EQ("REUSED", Text(reused.body));
    EXPECT_EQ(2u, Occurrences(Log(), useLine)) << Log();

    // A rewritten file makes the next call rebuild the copy.
    std::string second = Pattern(30000).substr(100);
    Write("map.dat", second);
    PageOutcome rebuilt = Get(*page.Get(), WPath("map.dat"), 0x01);
    EXPECT_EQ(second, Inflate(Text(rebuilt.body)));
    EXPECT_EQ(second, Inflate(Read("map.dat-cps")));

    // A copy written before the file's last change is stale, and so is one
    // of the same time, whether that change wrote the file or not (here its
    // write time was set back: the change is now, the write time long ago).
    struct Case {
        const char* name;
        time_t fileWriteTime;  // 0: left as written
        time_t copyTime;       // 0: the file's change time
    } cases[] = {
        {"copy older than the file", 0, 500000},
        {"copy as old as the file's change", 0, 0},
        {"copy later than the write time set back, older than that change", 1000000, 2000000},
        {"copy as old as that change", 1000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("map.dat-cps", "STALE");
        if (c.fileWriteTime) SetWriteTime(Path("map.dat"), c.fileWriteTime);
        if (c.copyTime) {
            SetWriteTime(Path("map.dat-cps"), c.copyTime);
        } else {
            const timespec change = testsupport::ChangeTimeOf(Path("map.dat"));
            const timespec times[2] = {change, change};
            ASSERT_EQ(0, utimensat(AT_FDCWD, Path("map.dat-cps").c_str(), times, 0));
        }
        PageOutcome stale = Get(*page.Get(), WPath("map.dat"), 0x01);
        EXPECT_EQ(second, Inflate(Text(stale.body)));
        EXPECT_EQ(second, Inflate(Read("map.dat-cps")));
    }
}

// One who still reads the old compressed copy of a changed file: the
// request sends the new content's stream all the same (200 OK), never 922.
// A download that is sending the old copy lets the new one take its name at
// once; another program that holds the old copy without sharing its
// deletion keeps it there until it lets go, and the next request then puts
// the new copy in its place. The reader has the old copy whole throughout.
TEST_F(DownloadTest, FileChangedWhileItsOldCopyIsReadIsSentAnew) {
    const std::string first = Pattern(20000), second = Pattern(30000).substr(7);
    struct Reader {
        const char* name;
        bool download;  // the copy open as a download sending it has it
    } readers[] = {{"a download sending the old copy", true}, {"a program not sharing its deletion", false}};
    for (bool range : {false, true}) {
        const std::string request = range ? "map$10$1000.dat" : "map.dat";
        const std::string copyName = request + "-cpz";
        auto expected = [&](const std::string& content) { return range ? content.substr(0x10, 0x1000) : content; };
        for (const Reader& r : readers) {
            SCOPED_TRACE(std::string(r.name) + (range ? ", range" : ", whole file"));
            std::remove(Path(copyName).c_str());
            Write("map.dat", first);
            auto page = NewPage();
            PageOutcome built = Get(*page.Get(), WPath(request), 0x10);
            ASSERT_EQ(u"200 OK", built.status);
            const std::string old = Read(copyName);
            ASSERT_EQ(expected(first), Inflate(old));

            std::unique_ptr<CFile> download;
            HANDLE holder = INVALID_HANDLE_VALUE;
            if (r.download) {
                download = OpenFreshCompressedCopy(CString(WPath(copyName)), FILETIME{}, nullptr);
                ASSERT_NE(nullptr, download);
            } else {
                holder = CreateFileW(CString(WPath(copyName)), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
                ASSERT_NE(INVALID_HANDLE_VALUE, holder);
            }
            Write("map.dat", second);
            // Copies built from here on are later than that change.
            testsupport::WaitForFileClockPast(Path("map.dat"));
            for (int again = 0; again < 2; ++again) {
                PageOutcome out = Get(*page.Get(), WPath(request), 0x10);
                EXPECT_EQ(u"200 OK", out.status);
                EXPECT_EQ(static_cast<LONG>(out.body.size()), out.result);
                EXPECT_EQ(expected(second), Inflate(Text(out.body)));
            }
            EXPECT_EQ(r.download ? expected(second) : expected(first), Inflate(Read(copyName)));

            std::string held(old.size() + 1, '\0');
            if (download) {
                held.resize(download->Read(held.data(), static_cast<UINT>(held.size())));
                download.reset();
            } else {
                DWORD got = 0;
                EXPECT_TRUE(ReadFile(holder, held.data(), static_cast<DWORD>(held.size()), &got, nullptr));
                held.resize(got);
                CloseHandle(holder);
            }
            EXPECT_TRUE(held == old) << "the reader's copy changed under it";

            // Let go of: the next request puts the new copy in place (if it
            // is not there yet), and the one after sends it as it stands.
            const size_t used = Occurrences(Log(), " Use Compress File(");
            for (int again = 0; again < 2; ++again) {
                PageOutcome out = Get(*page.Get(), WPath(request), 0x10);
                EXPECT_EQ(u"200 OK", out.status);
                EXPECT_EQ(expected(second), Inflate(Text(out.body)));
                EXPECT_EQ(expected(second), Inflate(Read(copyName)));
            }
            EXPECT_EQ(used + (r.download ? 2 : 1), Occurrences(Log(), " Use Compress File("));
        }
    }
    EXPECT_FALSE(Log().find("922") != std::string::npos) << Log();
}

// A file put in its place by a rename or a link keeps its own write time,
// earlier than the copy of the file that stood there before: it is sent as
// itself, plainly and through a copy, whole and by range (`mv t$1.dat t.dat`
// restores a kept version so).
TEST_F(DownloadTest, FileRenamedOrLinkedIntoPlaceIsNotSentAsTheOldCopy) {
    const std::string current = Pattern(20000), restored = Pattern(30000).substr(11);
    struct Case {
        const char* how;
        std::function<int(const std::string& from, const std::string& to)> put;
    } cases[] = {
        {"renamed", [](const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()); }},
        {"linked",
         [](const std::string& from, const std::string& to) {
             return unlink(to.c_str()) == 0 ? link(from.c_str(), to.c_str()) : -1;
         }},
    };
    for (bool range : {false, true}) {
        const std::string request = range ? "t$100$2000.dat" : "t.dat";
        auto expected = [&](const std::string& content) { return range ? content.substr(0x100, 0x2000) : content; };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.how) + (range ? ", range" : ", whole file"));
            std::remove(Path(request + "-cpz").c_str());
            Write("t$1.dat", restored);  // a version kept long ago
            SetWriteTime(Path("t$1.dat"), 1000000);
            Write("t.dat", current);
            testsupport::WaitForFileClockPast(Path("t.dat"));
            auto page = NewPage();
            PageOutcome before = Get(*page.Get(), WPath(request), 0x10);
            ASSERT_EQ(expected(current), Inflate(Text(before.body)));
            // The copy stands, fresh: the next request sends it as it stands.
            const size_t used = Occurrences(Log(), " Use Compress File(");
            ASSERT_EQ(expected(current), Inflate(Text(Get(*page.Get(), WPath(request), 0x10).body)));
            ASSERT_EQ(used + 1, Occurrences(Log(), " Use Compress File("));

            ASSERT_EQ(0, c.put(Path("t$1.dat"), Path("t.dat")));
            PageOutcome plain = Get(*page.Get(), WPath(request), 0);
            EXPECT_EQ(expected(restored), Text(plain.body));
            PageOutcome compressed = Get(*page.Get(), WPath(request), 0x10);
            EXPECT_EQ(u"200 OK", compressed.status);
            EXPECT_EQ(expected(restored), Inflate(Text(compressed.body)));
            EXPECT_EQ(expected(restored), Inflate(Read(request + "-cpz")));
            std::remove(Path("t$1.dat").c_str());
        }
    }
}

TEST_F(DownloadTest, CopyOfAProcessKilledWhileBuildingItIsNeverSent) {
    // Bytes that do not compress, so that the stopped build has written
    // part of its stream.
    std::string content(512 * 1024, '\0');
    std::mt19937 random(7);
    for (char& c : content) c = static_cast<char>(random());
    Write("map.dat", content);
    SetWriteTime(Path("map.dat"), 1000000);
    {
        testsupport::ChildProcess child(testsupport::TestHelperPath("transfer_testhelper"),
                                        {"build", Path("map.dat"), Path("map.dat-cpz"), "262144"}, true);
        ASSERT_TRUE(child.started());
        ASSERT_EQ("stopped", child.ReadLine().value_or("<ended>"));
        child.Kill();
    }
    auto page = NewPage();
    PageOutcome out = Get(*page.Get(), WPath("map.dat"), 0x10);
    EXPECT_EQ(u"200 OK", out.status);
    // (Compared as a whole: half a megabyte of noise is no message.)
    EXPECT_TRUE(Inflate(Text(out.body)) == content) << out.body.size() << " bytes sent are not the file's stream";
    EXPECT_TRUE(Inflate(Read("map.dat-cpz")) == content) << "the copy left is not the file's stream";
}

TEST_F(DownloadTest, CopySuffixFollowsTheCompressionBits) {
    std::string content = Pattern(3000);
    Write("a.dat", content);
    auto page = NewPage();
    struct Case {
        LONG mode;
        const char* copy;
    } cases[] = {{0x01, "a.dat-cps"}, {0x10, "a.dat-cpz"}, {0x11, "a.dat-cpz"}, {0x31, "a.dat-cpz"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::remove(Path("a.dat-cps").c_str());
        std::remove(Path("a.dat-cpz").c_str());
        Get(*page.Get(), WPath("a.dat"), c.mode);
        EXPECT_TRUE(Exists(c.copy));
        EXPECT_EQ(content, Inflate(Read(c.copy)));
        EXPECT_EQ(1, Exists("a.dat-cps") + Exists("a.dat-cpz"));
    }
}

TEST_F(DownloadTest, EmptyFileIsSentAsTheEmptyStream) {
    Write("empty.dat", "");
    const std::string emptyStream("\x78\x9C\x03\x00\x00\x00\x00\x01", 8);
    auto page = NewPage();
    for (LONG mode : {0x10, 0x10}) {  // built, then reused
        PageOutcome out = Get(*page.Get(), WPath("empty.dat"), mode);
        EXPECT_EQ(8, out.result);
        EXPECT_EQ(u"200 OK", out.status);
        EXPECT_EQ(emptyStream, Text(out.body));
        EXPECT_EQ(emptyStream, Read("empty.dat-cpz"));
    }
}

TEST_F(DownloadTest, CopyThatCannotBeCreatedGives922) {
    Write("map.dat", "content");
    // A folder stands where the copy would go.
    ASSERT_EQ(0, mkdir(Path("map.dat-cpz").c_str(), 0700));
    auto page = NewPage();
    PageOutcome out = Get(*page.Get(), WPath("map.dat"), 0x10);
    EXPECT_EQ(0, out.result);
    EXPECT_EQ(u"922 CacheFileOpenWrite Failed", out.status);
}

TEST_F(DownloadTest, LockModesKeepTheFileHeld) {
    Write("map.dat", "locked content");
    auto holder = NewPage();
    auto other = NewPage();

    PageOutcome locked = Get(*holder.Get(), WPath("map.dat"), 0x02);
    EXPECT_EQ(14, locked.result);
    ASSERT_EQ(1, holder->LockFileList.GetSize());

    // Another object's lock fails, its plain read does not: reading is shared.
    EXPECT_EQ(u"912 FileLock Failed", Get(*other.Get(), WPath("map.dat"), 0x02).status);
    EXPECT_EQ("locked content", Text(Get(*other.Get(), WPath("map.dat"), 0).body));
    // A writer is refused while the read lock stands.
    HANDLE writer = CreateFileW(CString(WPath("map.dat")), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, writer);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

    holder->UnlockAllFile();
    PageOutcome exclusive = Get(*other.Get(), WPath("map.dat"), 0x06);
    EXPECT_EQ(14, exclusive.result);
    ASSERT_EQ(1, other->LockFileList.GetSize());
    // The exclusive lock shuts out readers too.
    EXPECT_EQ(u"911 File Locked", Get(*holder.Get(), WPath("map.dat"), 0).status);
    // The same object cannot lock again what it holds.
    EXPECT_EQ(u"912 FileLock Failed", Get(*other.Get(), WPath("map.dat"), 0x02).status);
    EXPECT_EQ(1, other->LockFileList.GetSize());
}

TEST_F(DownloadTest, LockIsKeptOnlyWhenTheCallReachedASend) {
    Write("map.dat", "content");
    // A folder stands where the copy would go.
    ASSERT_EQ(0, mkdir(Path("map.dat-cpz").c_str(), 0700));
    auto page = NewPage();
    PageOutcome out = Get(*page.Get(), WPath("map.dat"), 0x12);
    EXPECT_EQ(u"922 CacheFileOpenWrite Failed", out.status);
    EXPECT_EQ(0, page->LockFileList.GetSize());
}

TEST_F(DownloadTest, ByteRanges) {
    std::string content = Pattern(100);
    Write("area.dat", content);
    auto page = NewPage();
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"area$0$10.dat", content.substr(0, 16)},
        {"area$1e$8.dat", content.substr(30, 8)},
        {"area$50$14.dat", content.substr(80, 20)},  // up to the last byte
        {"area$0$0.dat", content},                   // length 0: the whole length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageOutcome out = Get(*page.Get(), WPath(c.name), 0);
        EXPECT_EQ(static_cast<LONG>(c.body.size()), out.result);
        EXPECT_EQ(c.body, Text(out.body));
        EXPECT_EQ(U(out.Header(u"CONTENT-LENGTH").value_or(u"")), std::to_string(c.body.size()));
        EXPECT_EQ(u"200 OK", out.status);
    }
    EXPECT_NE(std::string::npos,
              Log().find(" PutData Partial " + Path("area$1e$8.dat") + " => " + Path("area.dat") + "  30 8"));
}

// The names of the range copies lying in the test's folder.
std::vector<std::string> RangeCopies(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.find('$') != std::string::npos && name.find("-cp") != std::string::npos) names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DownloadTest, RangesThatCannotBeSentWholeSendNothing) {
    const std::string content = Pattern(100);
    Write("area.dat", content);
    BufferKB = 1;  // chunks of 1 KiB: a range longer than one is refused before its first chunk too
    Write("big.dat", Pattern(2500));
    auto page = NewPage();
    struct Case {
        const char* name;
        bool compressedToo;  // refused through a compressed copy as well
    } cases[] = {
        // Negative offsets (also as 64-bit counts from 0x8000000000000000 on).
        {"area$-10$10.dat", true},
        {"area$8000000000000000$10.dat", true},
        {"area$FFFFFFFFFFFFFFF0$10.dat", true},
        // Plain ranges that start at or past the end of the file...
        {"area$64$10.dat", false},
        {"area$1000$10.dat", false},
        // ... or whose end passes it: by a byte, by a chunk, by 0xFFFFFFFF.
        {"area$0$65.dat", false},
        {"area$5A$10.dat", false},
        {"area$10$0.dat", false},  // length 0 is the whole length, from 0x10
        {"big$0$1000.dat", false},
        {"area$0$-1.dat", true},
        // Compressed, zeros complete a range past the end up to 4 MiB only.
        {"area$0$400065.dat", true},
        {"area$1000$400001.dat", true},
    };
    for (const Case& c : cases) {
        for (LONG mode : {0x00, 0x20, 0x01, 0x11}) {
            if (!c.compressedToo && (mode & 0x11)) continue;
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            PageOutcome out = Get(*page.Get(), WPath(c.name), mode);
            EXPECT_EQ(0, out.result);
            EXPECT_EQ(u"931 BinaryRead failed", out.status);
            EXPECT_TRUE(out.body.empty());
            EXPECT_FALSE(out.Header(u"CONTENT-LENGTH").has_value());
            EXPECT_EQ(std::vector<std::string>{}, RangeCopies(Path("")));
        }
    }
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find(": _Put File Read FAILED! at 0 / 16 ; 0 / 16 ")) << log;
    EXPECT_NE(std::string::npos, log.find(": _Put File Read FAILED! at 0 / 101 ; 100 / 101 ")) << log;
    EXPECT_NE(std::string::npos, log.find(": _Put File Read FAILED! at 0 / 4294967295 ; 100 / 1024 ")) << log;
    EXPECT_TRUE(CanOpen("area.dat", GENERIC_WRITE)) << "the source is closed";
}

TEST_F(DownloadTest, CompressedRangeIsCompletedWithZeros) {
    std::string content = Pattern(10);
    Write("area.dat", content);
    auto page = NewPage();
    PageOutcome out = Get(*page.Get(), WPath("area$4$10.dat"), 0x01);
    std::string expected = content.substr(4) + std::string(10, '\0');
    EXPECT_EQ(expected, Inflate(Text(out.body)));
    EXPECT_TRUE(Exists("area$4$10.dat-cps"));
    EXPECT_EQ(expected, Inflate(Read("area$4$10.dat-cps")));
    EXPECT_FALSE(Exists("area.dat-cps"));

    // A block read that runs past the end, and one wholly past it, up to
    // 4 MiB of zeros.
    const size_t fill = 4 * 1024 * 1024;
    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"area$0$400000.dat", content + std::string(fill - 10, '\0')},
        {"area$0$40000A.dat", content + std::string(fill, '\0')},
        {"area$1000$400000.dat", std::string(fill, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageOutcome zeros = Get(*page.Get(), WPath(c.name), 0x01);
        EXPECT_EQ(u"200 OK", zeros.status);
        EXPECT_TRUE(Inflate(Text(zeros.body), fill + 16) == c.expected);
    }
}

// Saves and puts back the settings of range copies and locks.
class SavedSettings {
public:
    SavedSettings() : rangeCopyKB_(RangeCopyKB), lockLimit_(LockLimit), lockLimitTotal_(LockLimitTotal) {}
    ~SavedSettings() {
        RangeCopyKB = rangeCopyKB_;
        LockLimit = lockLimit_;
        LockLimitTotal = lockLimitTotal_;
    }

private:
    LONG rangeCopyKB_, lockLimit_, lockLimitTotal_;
};

TEST_F(DownloadTest, EverySpellingOfARangeSharesOneCopy) {
    const std::string content = Pattern(100);
    Write("area.dat", content);
    SetWriteTime(Path("area.dat"), 1000000);
    auto page = NewPage();
    // Leading zeros, letter case of the digits and of the name: one range.
    struct Case {
        const char* copy;
        std::vector<const char*> names;
        std::string range;
    } cases[] = {
        {"area$10$8.dat-cps", {"area$10$8.dat", "area$0010$8.dat", "area$10$0008.dat", "area$00010$08.dat",
                               "AREA$10$8.DAT"},
         content.substr(16, 8)},
        {"area$1E$20.dat-cps", {"area$1e$20.dat", "area$1E$20.dat", "area$01e$020.dat"}, content.substr(30, 32)},
    };
    for (const Case& c : cases) {
        const size_t used = Occurrences(Log(), " Use Compress File(");
        for (const char* name : c.names) {
            SCOPED_TRACE(name);
            PageOutcome out = Get(*page.Get(), WPath(name), 0x01);
            EXPECT_EQ(u"200 OK", out.status);
            EXPECT_EQ(c.range, Inflate(Text(out.body)));
        }
        // Built by the first name, sent as it stands to the others.
        EXPECT_EQ(c.names.size() - 1, Occurrences(Log(), " Use Compress File(") - used);
        EXPECT_TRUE(Exists(c.copy));
    }
    EXPECT_EQ((std::vector<std::string>{"area$10$8.dat-cps", "area$1E$20.dat-cps"}), RangeCopies(Path("")));
}

TEST_F(DownloadTest, RangeCopiesOfAFileStayWithinTheirDisk) {
    SavedSettings saved;
    RangeCopyKB = 16;  // four copies of a block each
    // Letters in a pattern that compresses little: a copy of 0x3000 bytes
    // takes more than 4 blocks.
    std::string content(0x10000, '\0');
    std::mt19937 random(11);
    for (char& ch : content) ch = static_cast<char>(random());
    Write("map.dat", content);
    SetWriteTime(Path("map.dat"), 1000000);
    auto page = NewPage();

    // Five copies of a block each: the oldest goes when the fifth comes.
    const char* names[] = {"map$0$100.dat", "map$100$100.dat", "map$200$100.dat", "map$300$100.dat",
                           "map$400$100.dat"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        PageOutcome out = Get(*page.Get(), WPath(names[i]), 0x10);
        EXPECT_EQ(u"200 OK", out.status);
        EXPECT_TRUE(Inflate(Text(out.body)) == content.substr(0x100 * i, 0x100));
        // Their times tell their order, whatever the clock's grain.
        SetWriteTime(Path(std::string(names[i]) + "-cpz"), 2000000 + i);
    }
    EXPECT_EQ((std::vector<std::string>{"map$100$100.dat-cpz", "map$200$100.dat-cpz", "map$300$100.dat-cpz",
                                        "map$400$100.dat-cpz"}),
              RangeCopies(Path("")));

    // A copy larger than the whole allowance is sent and not kept; the
    // others stay.
    PageOutcome large = Get(*page.Get(), WPath("map$1000$5000.dat"), 0x10);
    EXPECT_EQ(u"200 OK", large.status);
    EXPECT_TRUE(Inflate(Text(large.body)) == content.substr(0x1000, 0x5000));
    EXPECT_EQ(4u, RangeCopies(Path("")).size());
    EXPECT_FALSE(Exists("map$1000$5000.dat-cpz"));

    // Copies of another file count for that file only.
    Write("other.dat", content);
    EXPECT_EQ(u"200 OK", Get(*page.Get(), WPath("other$0$100.dat"), 0x10).status);
    EXPECT_EQ(5u, RangeCopies(Path("")).size());

    // With no disk for range copies none is kept.
    RangeCopyKB = 0;
    PageOutcome unkept = Get(*page.Get(), WPath("map$500$100.dat"), 0x10);
    EXPECT_TRUE(Inflate(Text(unkept.body)) == content.substr(0x500, 0x100));
    EXPECT_FALSE(Exists("map$500$100.dat-cpz"));
}

TEST_F(DownloadTest, EncipheredDownloadKeepsItsLengthAndDeciphers) {
    std::string content = Pattern(70000);
    Write("map.dat", content);
    auto page = NewPage();
    PageOutcome out = Get(*page.Get(), WPath("map.dat"), 0x20);
    ASSERT_EQ(70000, out.result);
    ASSERT_EQ(content.size(), out.body.size());
    EXPECT_NE(content, Text(out.body));

    HxCryptEx cipher(DownloadPassPhrase.data(), static_cast<DWORD>(DownloadPassPhrase.size()));
    std::vector<BYTE> plain(out.body.size());
    ASSERT_EQ(plain.size(), cipher.Decrypt(out.body.data(), static_cast<DWORD>(out.body.size()), plain.data(),
                                           static_cast<DWORD>(plain.size())));
    EXPECT_EQ(content, Text(plain));
}

TEST_F(DownloadTest, ChunksFollowTheBufferSettings) {
    std::string content = Pattern(2500);
    Write("map.dat", content);
    struct Case {
        LONG bufferKB, buffer;
        const char16_t* putBuffer;
        size_t writes;
        std::vector<size_t> flushes;
    } cases[] = {
        {1, 1, u"put_Buffer(TRUE)", 3, {1024, 2048, 2500}},
        {2, 0, u"put_Buffer(FALSE)", 2, {}},
        {0, 1, u"put_Buffer(TRUE)", 1, {2500}},
        {2000, 1, u"put_Buffer(FALSE)", 1, {}},   // above 1024: unbuffered, no flushes
        {70000, 1, u"put_Buffer(FALSE)", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bufferKB);
        BufferKB = c.bufferKB;
        Buffer = c.buffer;
        auto page = NewPage();
        PageOutcome out = Get(*page.Get(), WPath("map.dat"), 0);
        EXPECT_EQ(content, Text(out.body));
        EXPECT_TRUE(out.Called(c.putBuffer));
        EXPECT_EQ(c.writes, out.Count(u"BinaryWrite("));
        EXPECT_EQ(c.flushes, out.flushPoints);
    }
}

TEST_F(DownloadTest, FilesOfAnySizeGoOutWhole) {
    // A sparse file of 4 GiB + 16 bytes whose last 16 bytes are known: its
    // length fits no 32-bit count.
    auto page = NewPage();
    {
        const LONGLONG end = 0x100000000LL;
        Write("huge.dat", "");
        int fd = open(Path("huge.dat").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(16, pwrite(fd, "0123456789abcdef", 16, end));
        close(fd);

        PageOutcome whole = Get(*page.Get(), WPath("huge.dat"), 0,
                                [](MemoryPage& p) { p.KeepBodyBytes(16); });
        EXPECT_EQ(0x7FFFFFFF, whole.result) << "a success never reads as 0";
        EXPECT_EQ(u"200 OK", whole.status);
        EXPECT_EQ(std::to_string(end + 16), U(whole.Header(u"CONTENT-LENGTH").value_or(u"")));
        EXPECT_EQ(static_cast<ULONGLONG>(end + 16), whole.bodyLength);
        EXPECT_EQ(std::string(16, '\0'), Text(whole.body));
        ASSERT_GE(whole.bodyTail.size(), 16u);
        EXPECT_EQ("0123456789abcdef", Text(std::vector<BYTE>(whole.bodyTail.end() - 16, whole.bodyTail.end())));
    }

    // Its ranges are served.
    PageOutcome range = Get(*page.Get(), WPath("huge$100000008$8.dat"), 0);
    EXPECT_EQ(8, range.result);
    EXPECT_EQ("89abcdef", Text(range.body));
    EXPECT_EQ(u"200 OK", range.status);
}

TEST_F(DownloadTest, FailedBinaryWriteClearsTheResponse) {
    Write("map.dat", Pattern(3000));
    BufferKB = 1;
    Buffer = 1;
    auto page = NewPage();
    PageOutcome out = Get(*page.Get(), WPath("map.dat"), 0,
                          [](MemoryPage& p) { p.Failures().binaryWriteFailAt = 2; });
    EXPECT_EQ(0, out.result);
    EXPECT_TRUE(out.Called(u"Clear()"));
    EXPECT_TRUE(out.Called(u"put_Status(930 BinaryWrite failed)"));
    EXPECT_NE(std::string::npos, Log().find(": _Put 2048 / 3000  buf:1024 FAILED!"));
}

}  // namespace
