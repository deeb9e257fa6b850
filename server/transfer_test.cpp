// The transfer machinery that both components share: byte-range names,
// copy names and freshness, chunk sizes, folder tests, the open step of a
// transfer, copies and held files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/afxfile.h"
#include "platform/changewatch.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "server/transfer.h"
#include "server/upload.h"
#include "tests/support/fileclock.h"
#include "tests/support/filemode.h"
#include "tests/support/inotifyflood.h"
#include "tests/support/server/page_testsupport.h"
#include "tests/support/server/transfer_testsupport.h"
#include "util/crypt/compress.h"
#include "util/crypt/cryptex.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"

namespace {

using transfertest::FailingFrom;

using pagetest::U;
using pagetest::W;

TEST(ByteRangeName, FieldsAndRealFile) {
    struct Case {
        const char16_t* request;
        const char16_t* real;
        const char16_t* offsetText;
        const char16_t* lengthText;
        LONGLONG offset;
        DWORD length;
    } cases[] = {
        {u"C:\\maps\\area$1F400$8000.dat", u"C:\\maps\\area.dat", u"1F400", u"8000", 128000, 32768},
        {u"C:\\maps\\area$0$10.dat", u"C:\\maps\\area.dat", u"0", u"10", 0, 16},
        // Only the first two "$" count; the length field ends at the third.
        {u"C:\\maps\\m$10$20$30.dat", u"C:\\maps\\m.dat", u"10", u"20$30", 16, 32},
        {u"C:\\maps\\m$$5.dat", u"C:\\maps\\m.dat", u"", u"5", 0, 5},
        {u"C:\\maps\\m$-10$ff.dat", u"C:\\maps\\m.dat", u"-10", u"ff", -16, 255},
        // The length keeps the low 32 bits of its number.
        {u"C:\\maps\\m$0$123456789.dat", u"C:\\maps\\m.dat", u"0", u"123456789", 0, 0x23456789u},
        {u"C:\\maps\\noext$1$2", u"C:\\maps\\noext", u"1", u"2", 1, 2},
        {u"/srv/maps/area$a$b.dat", u"/srv/maps/area.dat", u"a", u"b", 10, 11},
        {u"area$0$10.dat", u"area.dat", u"0", u"10", 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U(c.request));
        ByteRangeRequest r;
        ASSERT_TRUE(ParseByteRangeName(c.request, r));
        EXPECT_EQ(std::u16string(c.real), r.realPath.Str());
        EXPECT_EQ(std::u16string(c.offsetText), r.offsetText.Str());
        EXPECT_EQ(std::u16string(c.lengthText), r.lengthText.Str());
        EXPECT_EQ(c.offset, r.offset);
        EXPECT_EQ(c.length, r.length);
    }
}

TEST(ByteRangeName, OrdinaryNamesAndNamesLeavingTheirFolder) {
    const char16_t* names[] = {
        u"C:\\maps\\area.dat",
        u"C:\\da$ta\\map.dat",       // "$" in the folder
        u"C:\\d$1$2\\map.dat",       // two of them in the folder
        u"C:\\maps\\map$1.dat",      // one "$" only
        u"C:\\da$ta\\map$1.dat",     // two in the path, one in the title
        u"C:\\maps\\map.d$1$2",      // "$" in the extension
        // The real file would be "C:\maps\.. ." = the parent folder, or
        // "C:\maps\..." = the folder itself.
        u"C:\\maps\\.. $0$10.",
        u"C:\\maps\\..$0$10.",
        u"",
        nullptr,
    };
    for (const char16_t* name : names) {
        SCOPED_TRACE(name ? U(name) : "null");
        ByteRangeRequest r;
        r.realPath = u"untouched";
        EXPECT_FALSE(ParseByteRangeName(name, r));
        EXPECT_EQ(u"untouched", r.realPath.Str());
    }
}

TEST(CompressedCopy, SuffixAndName) {
    struct Mode {
        int mode;
        const char16_t* suffix;
    } modes[] = {{0x01, u"cps"}, {0x03, u"cps"}, {0x21, u"cps"}, {0x10, u"cpz"}, {0x11, u"cpz"}, {0x31, u"cpz"},
                 {0x00, u"cpz"}};
    for (const Mode& m : modes) EXPECT_EQ(std::u16string(m.suffix), CompressedCopySuffix(m.mode)) << m.mode;

    struct Name {
        const char16_t* request;
        const char16_t* suffix;
        const char16_t* copy;
    } names[] = {
        {u"C:\\maps\\area.dat", u"cpz", u"C:\\maps\\area.dat-cpz"},
        {u"C:\\maps\\area$1F400$8000.dat", u"cps", u"C:\\maps\\area$1F400$8000.dat-cps"},
        {u"C:\\maps\\readme", u"cpz", u"C:\\maps\\readme-cpz"},
        {u"C:/maps/a.b.c", u"cpz", u"C:/maps/a.b.c-cpz"},
        // A range is named by its numbers: uppercase, no leading zeros.
        {u"C:\\maps\\area$01f400$08000.dat", u"cps", u"C:\\maps\\area$1F400$8000.dat-cps"},
        {u"/srv/maps/area$a$b.dat", u"cpz", u"/srv/maps/area$A$B.dat-cpz"},
        {u"C:\\maps\\m$10$20$30.dat", u"cpz", u"C:\\maps\\m$10$20.dat-cpz"},
        {u"C:\\maps\\m$$5.dat", u"cpz", u"C:\\maps\\m$0$5.dat-cpz"},
        {u"C:\\maps\\m$0$123456789.dat", u"cpz", u"C:\\maps\\m$0$23456789.dat-cpz"},
        {u"C:\\maps\\noext$0001$2", u"cpz", u"C:\\maps\\noext$1$2-cpz"},
        // No name in the folder: no copy.
        {u"C:\\maps\\", u"cpz", u""},
        {u"", u"cpz", u""},
    };
    for (const Name& n : names) {
        EXPECT_EQ(std::u16string(n.copy), MakeCompressedCopyName(n.request, n.suffix).Str()) << U(n.request);
    }
}

TEST(ByteRangeName, WhatCanBeSent) {
    const ULONGLONG kZeros = kRangeZeroFillLimit;
    struct Case {
        ULONGLONG fileLength;
        LONGLONG offset;
        DWORD length;
        bool plain, compressed;
        ULONGLONG available;  // of the plain range
    } cases[] = {
        {100, 0, 100, true, true, 100},
        {100, 0, 0, true, true, 100},      // length 0: the whole file
        {100, 16, 0, false, true, 84},     // ... which cannot be read from 16
        {100, 99, 1, true, true, 1},
        {100, 0, 101, false, true, 100},   // past the end by a byte
        {100, 100, 1, false, true, 0},     // at the end
        {100, 0, 0xFFFFFFFF, false, false, 100},
        {100, -1, 1, false, false, 0},
        {0, 0, 0, false, true, 0},
        // Compressed, up to kZeros zero bytes past the end.
        {100, 0, static_cast<DWORD>(100 + kZeros), false, true, 100},
        {100, 0, static_cast<DWORD>(101 + kZeros), false, false, 100},
        {100, 1000, static_cast<DWORD>(kZeros), false, true, 0},
        {100, 1000, static_cast<DWORD>(kZeros + 1), false, false, 0},
        {0x200000000ULL, 0x100000000LL, 0xFFFFFFFF, true, true, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileLength) + " " + std::to_string(c.offset) + " " + std::to_string(c.length));
        ULONGLONG available = 12345;
        EXPECT_EQ(c.plain, IsRangeSendable(c.fileLength, c.offset, c.length, false, &available));
        EXPECT_EQ(c.available, available);
        EXPECT_EQ(c.compressed, IsRangeSendable(c.fileLength, c.offset, c.length, true, nullptr));
    }
}

TEST(TransferChunks, SizeAndBufferFlagFromTheSettings) {
    struct Case {
        LONG bufferKB, buffer, chunk, flag;
    } cases[] = {
        {-5, 1, 1048576, 1},   {0, 1, 1048576, 1},     {1, 0, 1024, 0},
        {1024, 7, 1048576, 7}, {1025, 1, 1049600, 0},  {65535, 1, 67107840, 0},
        {65536, 1, 67108864, 0}, {70000, 1, 67108864, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.chunk, TransferChunkSizeFor(c.bufferKB)) << c.bufferKB;
        EXPECT_EQ(c.flag, ResponseBufferFlagFor(c.bufferKB, c.buffer)) << c.bufferKB;
    }
}

TEST(TransferChunks, ResultOfACountIsNeverZeroOrNegative) {
    const struct {
        ULONGLONG count;
        LONG result;
    } cases[] = {
        {0, 0}, {1, 1}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x80000000, 0x7FFFFFFF},
        {0xFFFFFFFF, 0x7FFFFFFF}, {0x100000000, 0x7FFFFFFF}, {0x100000010, 0x7FFFFFFF},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, TransferResult(c.count)) << c.count;
}

TEST(FolderTest, InsideAndBelow) {
    struct Case {
        const char16_t* file;
        const char16_t* folder;
        BOOL inside;
        BOOL below;
    } cases[] = {
        {u"C:\\data\\x.dat", u"c:\\DATA", TRUE, TRUE},
        {u"C:\\data\\x.dat", u"C:\\data\\", TRUE, TRUE},
        {u"C:/data/sub/x.dat", u"C:\\data", TRUE, TRUE},
        {u"C:\\data", u"C:\\data", TRUE, FALSE},
        {u"C:\\data2\\x.dat", u"C:\\data", FALSE, FALSE},
        {u"C:\\database\\x.txt", u"C:\\data", FALSE, FALSE},
        {u"C:\\data\\..\\x.dat", u"C:\\data", FALSE, FALSE},
        {u"C:\\data\\.\\x.dat", u"C:\\data", TRUE, TRUE},
        {u"C:\\data\\..", u"C:\\data", FALSE, FALSE},
        {u"C:\\x.dat", u"C:\\", TRUE, TRUE},
        {u"", u"C:\\data", FALSE, FALSE},
        {u"C:\\data\\x", u"", FALSE, FALSE},
        {nullptr, u"C:\\data", FALSE, FALSE},
        {u"C:\\data\\x", nullptr, FALSE, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.file ? U(c.file) : "null") + " in " + (c.folder ? U(c.folder) : "null"));
        EXPECT_EQ(c.inside, IsPathInsideFolder(c.file, c.folder));
        EXPECT_EQ(c.below, IsPathBelowFolder(c.file, c.folder));
    }
}

// Files of a test's own folder.
class TransferFiles : public pagetest::PageTest {
protected:
    static FILETIME FileTimeOf(time_t seconds) {
        return FileTimeFromQuad(static_cast<ULONGLONG>(seconds) * 10000000ULL + 116444736000000000ULL);
    }
};

// The data folder "data" beside "Data", a folder whose name differs only in
// case: what a path really reaches decides, not how its letters compare.
TEST_F(TransferFiles, InsideFolderGoesByWhatThePathReaches) {
    ASSERT_EQ(0, mkdir(Path("data").c_str(), 0700));
    ASSERT_EQ(0, mkdir(Path("Data").c_str(), 0700));
    Write("data/in.dat", "in");
    Write("Data/secret.dat", "secret");
    ASSERT_EQ(0, symlink("../Data", Path("data/out").c_str()));
    ASSERT_EQ(0, symlink("../Data/new.dat", Path("data/dangling").c_str()));
    ASSERT_EQ(0, symlink("in.dat", Path("data/alias").c_str()));
    // Also with the folder spelled through a link in its front ("via" leads
    // back to the folder holding "data"): what lies in it is taken by where
    // it really leads, as for the folder spelled directly.
    ASSERT_EQ(0, symlink(".", Path("via").c_str()));
    struct Case {
        std::string file;
        BOOL inside, below;
    } cases[] = {
        {"data/in.dat", TRUE, TRUE},
        {"data/IN.DAT", TRUE, TRUE},     // the file layer opens data/in.dat
        {"data/new.dat", TRUE, TRUE},    // not there yet: created in data
        {"data/sub/new.dat", TRUE, TRUE},
        {"data/alias", TRUE, TRUE},      // a link that stays inside
        {"data", TRUE, FALSE},
        {"data/", TRUE, FALSE},
        {"data/../DATA/secret.dat", FALSE, FALSE},  // opens Data/secret.dat
        {"data/../Data/secret.dat", FALSE, FALSE},
        {"data/../DATA/new.dat", FALSE, FALSE},     // would be created in Data
        {"data/../DATA", FALSE, FALSE},
        {"DATA/in.dat", FALSE, FALSE},
        {"data/out/secret.dat", FALSE, FALSE},      // a link that leads out
        {"data/out/new.dat", FALSE, FALSE},         // would be created through it
        {"data/dangling", FALSE, FALSE},            // a create would follow it out
        {"data/in.dat/x", FALSE, FALSE},            // a file taken as a folder
        // A name no file can bear opens nothing itself, but its byte range's
        // file (Data/secret.dat) would be opened in its folder.
        {"data/../DATA/secret$\n$4.dat", FALSE, FALSE},
        {"data/in$\n$4.dat", TRUE, TRUE},
    };
    for (const std::string front : {"", "via/"}) {
        const std::u16string data = WPath(front + "data");
        for (const Case& c : cases) {
            SCOPED_TRACE(front + c.file);
            EXPECT_EQ(c.inside, IsPathInsideFolder(WPath(front + c.file).c_str(), data.c_str()));
            EXPECT_EQ(c.below, IsPathBelowFolder(WPath(front + c.file).c_str(), data.c_str()));
        }
    }
    // Spelled "DATA", the folder is the one the file layer opens: Data.
    EXPECT_TRUE(IsPathInsideFolder(WPath("Data/secret.dat").c_str(), WPath("DATA").c_str()));
    EXPECT_FALSE(IsPathInsideFolder(WPath("data/in.dat").c_str(), WPath("DATA").c_str()));
}

// What the folder's path reaches is asked afresh each time: a folder on
// its path put aside and replaced by a link shows in the very next test,
// and so does the folder put back. The file is spelled through a link of
// the data folder to itself ("sub"), so its own real path is always found
// afresh; only a folder's real path kept too long would tell them apart.
TEST_F(TransferFiles, InsideFolderSeesAFolderOnItsPathReplacedByALink) {
    for (const char* side : {"base", "other"}) {
        ASSERT_EQ(0, mkdir(Path(side).c_str(), 0700));
        ASSERT_EQ(0, mkdir(Path(std::string(side) + "/data").c_str(), 0700));
        ASSERT_EQ(0, symlink(".", Path(std::string(side) + "/data/sub").c_str()));
        Write(std::string(side) + "/data/x.dat", side);
    }
    const std::u16string folder = WPath("base/data");
    const std::u16string file = WPath("base/data/sub/x.dat");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(IsPathInsideFolder(file.c_str(), folder.c_str()));
        ASSERT_EQ(0, rename(Path("base").c_str(), Path("base.aside").c_str()));
        ASSERT_EQ(0, symlink("other", Path("base").c_str()));
        EXPECT_TRUE(IsPathInsideFolder(file.c_str(), folder.c_str())) << "base now leads to other";
        ASSERT_EQ(0, unlink(Path("base").c_str()));
        ASSERT_EQ(0, rename(Path("base.aside").c_str(), Path("base").c_str()));
    }
}

// The watch behind folders known free of links lost events to a full queue
// while the data folder was replaced; a link put later in place
// of a folder below it then goes unseen, and a file outside is taken as
// inside the data folder.
TEST_F(TransferFiles, InsideFolderSeesALinkAfterEventsLostToAFullQueue) {
    ASSERT_EQ(0, mkdir(Path("data").c_str(), 0700));
    ASSERT_EQ(0, mkdir(Path("data/sub").c_str(), 0700));
    ASSERT_EQ(0, mkdir(Path("outside").c_str(), 0700));
    Write("data/x", "x");
    Write("data/y", "y");
    Write("outside/secret.dat", "secret");
    const std::u16string folder = WPath("data"), file = WPath("data/sub/secret.dat");
    for (int again = 0; again < 2; ++again) EXPECT_TRUE(IsPathInsideFolder(file.c_str(), folder.c_str()));
    testsupport::OverflowInotifyQueue(Path("data/x"), Path("data/y"));
    ASSERT_EQ(0, rename(Path("data").c_str(), Path("data.old").c_str()));
    ASSERT_EQ(0, mkdir(Path("data").c_str(), 0700));
    ASSERT_EQ(0, mkdir(Path("data/sub").c_str(), 0700));
    EXPECT_TRUE(IsPathInsideFolder(file.c_str(), folder.c_str()));
    ASSERT_EQ(0, rename(Path("data/sub").c_str(), Path("data/sub.aside").c_str()));
    ASSERT_EQ(0, symlink("../outside", Path("data/sub").c_str()));
    EXPECT_EQ(Read("data/sub/secret.dat"), "secret");
    EXPECT_FALSE(IsPathInsideFolder(file.c_str(), folder.c_str())) << "data/sub leads to outside/";
}

// Within a page (a Look began), a folder below the data folder is
// replaced by a link leading out, and only then is the test made: the
// decision goes by what the watch held when the page began.
TEST_F(TransferFiles, InsideFolderWithinAPageSeesALinkMadeBeforeTheTest) {
    ASSERT_EQ(0, mkdir(Path("data").c_str(), 0700));
    ASSERT_EQ(0, mkdir(Path("data/sub").c_str(), 0700));
    ASSERT_EQ(0, mkdir(Path("outside").c_str(), 0700));
    Write("outside/secret.dat", "secret");
    const std::u16string folder = WPath("data"), file = WPath("data/sub/secret.dat");
    for (int again = 0; again < 2; ++again) EXPECT_TRUE(IsPathInsideFolder(file.c_str(), folder.c_str()));
    ChangeWatch::Look page;
    ASSERT_EQ(0, rename(Path("data/sub").c_str(), Path("data/sub.aside").c_str()));
    ASSERT_EQ(0, symlink("../outside", Path("data/sub").c_str()));
    EXPECT_EQ(Read("data/sub/secret.dat"), "secret");
    EXPECT_FALSE(IsPathInsideFolder(file.c_str(), folder.c_str())) << "data/sub leads to outside/";
}

TEST_F(TransferFiles, CopyFreshness) {
    Write("f.dat-cpz", "copy");
    transfertest::SetWriteTime(Path("f.dat-cpz"), 5000);
    struct Case {
        const char* copy;
        time_t fileTime;
        bool use;
    } cases[] = {
        {"f.dat-cpz", 4999, true},
        {"f.dat-cpz", 5000, false},  // equal times are stale
        {"f.dat-cpz", 5001, false},
        {"missing-cpz", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.copy) + " " + std::to_string(c.fileTime));
        bool unopenable = true;
        std::unique_ptr<CFile> copy = OpenFreshCompressedCopy(CString(WPath(c.copy)), FileTimeOf(c.fileTime),
                                                              &unopenable);
        EXPECT_EQ(c.use, copy != nullptr);
        EXPECT_FALSE(unopenable);
        if (copy) {
            char text[8] = {};
            EXPECT_EQ(4u, copy->Read(text, sizeof text));
            EXPECT_STREQ("copy", text);
        }
    }
    // A fresh copy that another holds without sharing reading is not sent,
    // and the caller learns why.
    HANDLE holder = CreateFileW(CString(WPath("f.dat-cpz")), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    bool unopenable = false;
    EXPECT_EQ(nullptr, OpenFreshCompressedCopy(CString(WPath("f.dat-cpz")), FileTimeOf(4999), &unopenable));
    EXPECT_TRUE(unopenable);
    EXPECT_EQ(nullptr, OpenFreshCompressedCopy(CString(WPath("f.dat-cpz")), FileTimeOf(5001), &unopenable));
    EXPECT_FALSE(unopenable) << "a stale copy is rebuilt whoever holds it";
    CloseHandle(holder);
}

// A copy must be later than the file's write time and than its change time,
// whichever is later: a file renamed or linked into its place keeps its
// write time, its change time is when it came there.
TEST_F(TransferFiles, CopyFreshnessTimeIsTheLaterOfWriteAndChangeTime) {
    auto timesOf = [&](const std::string& name, FILETIME& freshAfter, ULONGLONG& write, ULONGLONG& change) {
        struct stat st{};
        ASSERT_EQ(0, stat(Path(name).c_str(), &st));
        write = FileTimeToQuad(TimespecToFileTime(st.st_mtim));
        change = FileTimeToQuad(TimespecToFileTime(st.st_ctim));
        std::unique_ptr<CFile> file(OpenLocalForRead(CString(WPath(name))));
        ASSERT_NE(nullptr, file);
        ASSERT_TRUE(CopyFreshnessTimeOf(file.get(), freshAfter));
    };
    FILETIME freshAfter{};
    ULONGLONG write = 0, change = 0;

    Write("f.dat", "data");
    transfertest::SetWriteTime(Path("f.dat"), 1000000);  // its change time: now
    timesOf("f.dat", freshAfter, write, change);
    EXPECT_GT(change, write);
    EXPECT_EQ(change, FileTimeToQuad(freshAfter));

    // `mv` of a file written long ago.
    Write("old.dat", "old");
    transfertest::SetWriteTime(Path("old.dat"), 1000000);
    testsupport::WaitForFileClockPast(Path("old.dat"));
    ASSERT_EQ(0, rename(Path("old.dat").c_str(), Path("f.dat").c_str()));
    const ULONGLONG before = FileTimeToQuad(freshAfter);
    timesOf("f.dat", freshAfter, write, change);
    EXPECT_EQ(FileTimeToQuad(FileTimeOf(1000000)), write) << "mv keeps the write time";
    EXPECT_GT(FileTimeToQuad(freshAfter), before) << "but the file came to its name now";

    // A write time in the future is later than any change.
    transfertest::SetWriteTime(Path("f.dat"), 4000000000);
    timesOf("f.dat", freshAfter, write, change);
    EXPECT_EQ(write, FileTimeToQuad(freshAfter));

    // A file without a handle cannot tell.
    CMemFile memory;
    EXPECT_FALSE(CopyFreshnessTimeOf(&memory, freshAfter));
}

// The waits of replacements seen during a build.
std::atomic<int> g_replaceWaits{0};
void CountReplaceWaits(ReplaceStep step, LPCWSTR) {
    if (step == ReplaceStep::WaitingForReaders || step == ReplaceStep::WaitingForFolder) ++g_replaceWaits;
}

// A build whose old copy cannot be replaced, because a reader holds it
// without sharing its deletion, hands out the stream it built all the same,
// without waiting for the reader; the old copy stays as the reader has it,
// and no file is left behind. A reader that shares deletion, as a download
// sending a copy does, never stands in the way: the new copy takes the name,
// the reader goes on with the old one.
TEST_F(TransferFiles, CopyBuiltWhileTheOldOneIsReadIsHandedOutAside) {
    g_replaceWaits = 0;
    SetReplaceStepObserver(CountReplaceWaits);
    const std::string content = transfertest::Pattern(5000);
    Write("f.dat", content);
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Path(""))) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    struct Holder {
        const char* kind;
        bool download;  // held as a download sending the copy holds it
        DWORD share;
        CopyBuild outcome;
    } holders[] = {
        {"a download sending the old copy", true, 0, CopyBuild::Built},
        {"a reader sharing reading only", false, FILE_SHARE_READ, CopyBuild::BuiltAside},
        {"a reader sharing all but deletion", false, FILE_SHARE_READ | FILE_SHARE_WRITE, CopyBuild::BuiltAside},
    };
    for (bool range : {false, true}) {
        const std::string name = range ? "f$10$100.dat-cpz" : "f.dat-cpz";
        const std::string expected = range ? content.substr(0x10, 0x100) : content;
        for (const Holder& h : holders) {
            SCOPED_TRACE(std::string(h.kind) + (range ? ", range" : ", whole file"));
            Write(name, "OLD");
            const CString copyPath(WPath(name));
            std::unique_ptr<CFile> download;
            HANDLE reader = INVALID_HANDLE_VALUE;
            if (h.download) {
                download = OpenFreshCompressedCopy(copyPath, FileTimeOf(1000), nullptr);
                ASSERT_NE(nullptr, download);
            } else {
                reader = CreateFileW(copyPath, GENERIC_READ, h.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                     nullptr);
                ASSERT_NE(INVALID_HANDLE_VALUE, reader);
            }
            std::unique_ptr<CFile> source(new CFile(CString(WPath("f.dat")), CFile::modeRead | CFile::shareDenyWrite));
            CFile* made = nullptr;
            int code = 0;
            const CopyBuild built = range ? BuildCompressedRangeCopy(source.get(), 0x10, 0x100, copyPath, &made, &code)
                                          : BuildCompressedCopy(source.get(), copyPath, &made, &code);
            std::unique_ptr<CFile> copy(made);
            EXPECT_EQ(h.outcome, built);
            ASSERT_NE(nullptr, copy);
            EXPECT_EQ(0u, copy->GetPosition());
            std::string stream(static_cast<size_t>(copy->GetLength()), '\0');
            ASSERT_EQ(stream.size(), copy->Read(stream.data(), static_cast<UINT>(stream.size())));
            EXPECT_EQ(expected, transfertest::Inflate(stream));
            copy.reset();

            // What the reader has is the old copy, whole.
            char old[8] = {};
            if (download) {
                EXPECT_EQ(3u, download->Read(old, sizeof old));
            } else {
                DWORD got = 0;
                EXPECT_TRUE(ReadFile(reader, old, sizeof old, &got, nullptr));
                EXPECT_EQ(3u, got);
                CloseHandle(reader);
            }
            download.reset();
            EXPECT_STREQ("OLD", old);
            EXPECT_EQ(h.outcome == CopyBuild::Built ? stream : std::string("OLD"), Read(name));
            std::vector<std::string> left{"f.dat", name};
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, entries()) << "nothing else is left";
            std::remove(Path(name).c_str());
        }
    }
    SetReplaceStepObserver(nullptr);
    EXPECT_EQ(0, g_replaceWaits.load()) << "a build waited for the old copy's reader";
}

TEST_F(TransferFiles, RangeCopiesAreTrimmedOldestFirst) {
    // Copies of one block each, and names that are no range copies of a.dat.
    const char* copies[] = {"a$0$10.dat-cps", "a$10$10.dat-cpz", "a$20$10.dat-cps", "a$30$10.dat-cpz"};
    for (int i = 0; i < 4; ++i) {
        Write(copies[i], "copy");
        transfertest::SetWriteTime(Path(copies[i]), 1000 + i);
    }
    const char* others[] = {"a$0$10.dat", "a$0$10.txt-cps", "ab$0$10.dat-cps", "a$0$10.dat-cpx", "b$0$10.dat-cpz"};
    for (const char* name : others) Write(name, std::string(10000, 'x'));
    ASSERT_EQ(0, mkdir(Path("a$40$10.dat-cpz").c_str(), 0700));
    const CString real(WPath("a.dat"));

    EXPECT_EQ(4096u, RangeCopyCharge(1));
    EXPECT_EQ(4096u, RangeCopyCharge(4096));
    EXPECT_EQ(8192u, RangeCopyCharge(4097));

    // Within the limit nothing goes.
    EXPECT_TRUE(TrimRangeCopies(real, CString(WPath(copies[3])), 4 * 4096));
    for (const char* name : copies) EXPECT_TRUE(Exists(name)) << name;

    // The oldest goes first; one in use is passed over.
    HANDLE holder = CreateFileW(CString(WPath(copies[0])), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    EXPECT_TRUE(TrimRangeCopies(real, CString(WPath(copies[3])), 3 * 4096));
    EXPECT_TRUE(Exists(copies[0]));
    EXPECT_FALSE(Exists(copies[1]));
    EXPECT_TRUE(Exists(copies[2]));
    CloseHandle(holder);

    // A copy that alone passes the limit takes no other's place.
    Write("a$50$2000.dat-cpz", std::string(9000, 'z'));
    EXPECT_FALSE(TrimRangeCopies(real, CString(WPath("a$50$2000.dat-cpz")), 2 * 4096));
    EXPECT_TRUE(Exists(copies[0]));
    EXPECT_TRUE(Exists(copies[2]));

    // No disk: none is kept, and nothing else goes.
    EXPECT_FALSE(TrimRangeCopies(real, CString(WPath(copies[3])), 0));
    EXPECT_TRUE(Exists(copies[3]));
    for (const char* name : others) EXPECT_TRUE(Exists(name)) << name;

    // However small, at most kRangeCopyCountLimit copies of one file.
    std::remove(Path("a$50$2000.dat-cpz").c_str());
    for (size_t i = 0; i < kRangeCopyCountLimit; ++i) {
        const std::string name = "a$" + std::to_string(1000 + i) + "$1.dat-cps";
        Write(name, "c");
        transfertest::SetWriteTime(Path(name), 2000 + i);
    }
    EXPECT_TRUE(TrimRangeCopies(real, CString(WPath("a$1000$1.dat-cps")), 1ull << 30));
    size_t left = 0;
    for (size_t i = 0; i < kRangeCopyCountLimit; ++i) left += Exists("a$" + std::to_string(1000 + i) + "$1.dat-cps");
    EXPECT_EQ(kRangeCopyCountLimit, left);
    for (const char* name : copies) EXPECT_FALSE(Exists(name)) << name << ": the older copies went first";
}

TEST_F(TransferFiles, OpenStepReportsWhatItFound) {
    Write("f.dat", "data");
    CString path(WPath("f.dat"));

    TransferSource plain;
    ASSERT_EQ(SourceOpen::Opened, OpenTransferSource(path, 0x01, plain));
    EXPECT_FALSE(plain.lockRequested);
    plain.file.reset();

    TransferSource missing;
    EXPECT_EQ(SourceOpen::NoSuchFile, OpenTransferSource(CString(WPath("none.dat")), 0, missing));
    EXPECT_EQ(nullptr, missing.file);

    // A reader that shares everything: the probe passes, a lock does not.
    HANDLE reader = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    TransferSource shared;
    ASSERT_EQ(SourceOpen::Opened, OpenTransferSource(path, 0, shared));
    shared.file.reset();
    TransferSource refused;
    EXPECT_EQ(SourceOpen::LockFailed, OpenTransferSource(path, 0x02, refused));
    EXPECT_TRUE(refused.lockRequested);
    EXPECT_FALSE(refused.lockTestPassed);
    CloseHandle(reader);

    // A read lock lets others read; the exclusive lock does not.
    for (int mode : {0x02, 0x06}) {
        SCOPED_TRACE(mode);
        TransferSource lock;
        ASSERT_EQ(SourceOpen::Opened, OpenTransferSource(path, mode, lock));
        EXPECT_TRUE(lock.lockTestPassed);
        HANDLE other = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(mode == 0x02, other != INVALID_HANDLE_VALUE);
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
        lock.file.reset();
    }
}

// Every mode tells a missing name from one that is there but cannot be
// opened (a folder, a file another holds without sharing); a send through a
// compressed copy gets the write time a find of the file's name gives.
TEST_F(TransferFiles, OpenStepTellsMissingFromUnopenable) {
    Write("f.dat", "data");
    ASSERT_EQ(0, mkdir(Path("dir").c_str(), 0700));
    const struct timespec times[2] = {{1000000000, 0}, {1234567890, 123456700}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, Path("f.dat").c_str(), times, 0));
    const CString path(WPath("f.dat"));
    FILETIME found{};
    ASSERT_TRUE(GetFileWriteTime(path, &found));
    struct Case {
        int mode;
        SourceOpen unopenable;
    } cases[] = {
        {0x00, SourceOpen::OpenFailed},
        {kTransferCompressCpz, SourceOpen::OpenFailed},
        {kTransferLockRead, SourceOpen::LockFailed},
        {kTransferLockRead | kTransferLockExclusive, SourceOpen::LockFailed},
        {kTransferLockRead | kTransferCompressCps, SourceOpen::LockFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TransferSource opened;
        ASSERT_EQ(SourceOpen::Opened, OpenTransferSource(path, c.mode, opened));
        const bool throughCopy = (c.mode & kTransferCompressMask) != 0;
        if (throughCopy) {
            EXPECT_EQ(FileTimeToQuad(found), FileTimeToQuad(opened.writeTime));
            // The write time lies in the past; the file's change time is later.
            EXPECT_EQ(FileTimeToQuad(TimespecToFileTime(testsupport::ChangeTimeOf(Path("f.dat")))),
                      FileTimeToQuad(opened.copyFreshAfter));
        }
        opened.file.reset();

        TransferSource missing, folder, held;
        EXPECT_EQ(SourceOpen::NoSuchFile, OpenTransferSource(CString(WPath("none.dat")), c.mode, missing));
        EXPECT_EQ(SourceOpen::NoSuchFile, OpenTransferSource(CString(WPath("dir/none.dat")), c.mode, missing));
        EXPECT_EQ(c.unopenable, OpenTransferSource(CString(WPath("dir")), c.mode, folder));
        HANDLE holder = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, holder);
        EXPECT_EQ(c.unopenable, OpenTransferSource(path, c.mode, held));
        if (throughCopy) {
            EXPECT_EQ(FileTimeToQuad(found), FileTimeToQuad(held.writeTime));
        }
        CloseHandle(holder);
        for (TransferSource* s : {&missing, &folder, &held}) EXPECT_EQ(nullptr, s->file);
    }
}

TEST_F(TransferFiles, RangeCopyFailureRemovesTheCopy) {
    Write("f.dat", "0123456789");
    std::unique_ptr<CFile> source(new CFile(CString(WPath("f.dat")), CFile::modeRead | CFile::shareDenyWrite));
    CFile* copy = nullptr;
    int code = 99;
    // Length 0 compresses nothing: no copy is left.
    EXPECT_EQ(CopyBuild::CompressFailed,
              BuildCompressedRangeCopy(source.get(), 0, 0, CString(WPath("f$0$0.dat-cps")), &copy, &code));
    EXPECT_EQ(nullptr, copy);
    EXPECT_EQ(0, code);
    EXPECT_FALSE(Exists("f$0$0.dat-cps"));

    ASSERT_EQ(CopyBuild::Built,
              BuildCompressedRangeCopy(source.get(), 8, 4, CString(WPath("f$8$4.dat-cps")), &copy, &code));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(0u, copy->GetPosition());
    delete copy;
    std::string stream = Read("f$8$4.dat-cps");
    char out[16] = {};
    uLongf size = sizeof out;
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(out), &size, reinterpret_cast<const Bytef*>(stream.data()),
                               stream.size()));
    EXPECT_EQ(std::string("89\0\0", 4), std::string(out, size));
}

// A compressed copy, whole or of a range, takes its source's permission
// bits whatever the umask and whatever an old copy had; its owner may
// always write it, so that it can be built anew.
TEST_F(TransferFiles, CopiesTakeTheirSourcesMode) {
    struct Case {
        mode_t umask;
        int source;
        int oldCopy;  // -1: none
        int copy;
    };
    const Case cases[] = {
        {0, 0600, -1, 0600}, {0, 0640, 0666, 0640}, {022, 0660, -1, 0660}, {077, 0644, 0600, 0644}, {0, 0444, -1, 0644},
    };
    Write("f.dat", "0123456789");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " source " << c.source << " old copy "
                                        << c.oldCopy);
        ASSERT_EQ(0, chmod(Path("f.dat").c_str(), static_cast<mode_t>(c.source)));
        for (const char* name : {"f.dat-cpz", "f$2$4.dat-cps"}) {
            unlink(Path(name).c_str());
            if (c.oldCopy >= 0) {
                Write(name, "stale");
                ASSERT_EQ(0, chmod(Path(name).c_str(), static_cast<mode_t>(c.oldCopy)));
            }
        }
        testsupport::UmaskSwitch mask(c.umask);
        std::unique_ptr<CFile> source(new CFile(CString(WPath("f.dat")), CFile::modeRead | CFile::shareDenyWrite));
        CFile* copy = nullptr;
        int code = 0;
        ASSERT_EQ(CopyBuild::Built, BuildCompressedCopy(source.get(), CString(WPath("f.dat-cpz")), &copy, &code));
        delete copy;
        ASSERT_EQ(CopyBuild::Built,
                  BuildCompressedRangeCopy(source.get(), 2, 4, CString(WPath("f$2$4.dat-cps")), &copy, &code));
        delete copy;
        EXPECT_EQ(c.copy, testsupport::PermissionsOf(Path("f.dat-cpz")));
        EXPECT_EQ(c.copy, testsupport::PermissionsOf(Path("f$2$4.dat-cps")));
    }
}

TEST_F(TransferFiles, RangeCopyIsTheStreamOfTheZeroCompletedRange) {
    // The range is handed to the compressor a buffer at a time; the copy is
    // byte for byte the stream of the whole range taken at once.
    const std::string content = transfertest::Pattern(10000);
    Write("f.dat", content);
    struct Case {
        LONGLONG offset;
        DWORD length;
    } cases[] = {
        {0, 10000}, {100, 20000}, {0, 8192}, {9000, 4096}, {5000, 9000}, {12000, 5000}, {3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        std::string range(c.length, '\0');
        if (c.offset < static_cast<LONGLONG>(content.size())) {
            const std::string there = content.substr(static_cast<size_t>(c.offset), c.length);
            range.replace(0, there.size(), there);
        }
        std::vector<BYTE> expected(compressBound(c.length) + 64);
        const int size = CompressMemToMem(reinterpret_cast<const BYTE*>(range.data()), c.length, expected.data(),
                                          expected.size(), nullptr, nullptr);
        ASSERT_GT(size, 0);
        expected.resize(static_cast<size_t>(size));

        std::unique_ptr<CFile> source(new CFile(CString(WPath("f.dat")), CFile::modeRead | CFile::shareDenyWrite));
        CFile* copy = nullptr;
        int code = 0;
        ASSERT_EQ(CopyBuild::Built,
                  BuildCompressedRangeCopy(source.get(), c.offset, c.length, CString(WPath("f.cps")), &copy, &code));
        delete copy;
        EXPECT_EQ(std::string(expected.begin(), expected.end()), Read("f.cps"));
    }

    // A negative offset names nothing: no copy.
    std::unique_ptr<CFile> source(new CFile(CString(WPath("f.dat")), CFile::modeRead | CFile::shareDenyWrite));
    CFile* copy = nullptr;
    int code = 0;
    EXPECT_EQ(CopyBuild::CompressFailed,
              BuildCompressedRangeCopy(source.get(), -16, 16, CString(WPath("g.cps")), &copy, &code));
    EXPECT_EQ(Z_ERRNO, code);
    EXPECT_FALSE(Exists("g.cps"));
}

// A source whose every read fails as a disk error does.
class UnreadableFile : public CFile {
public:
    UINT Read(void*, UINT) override { throw CFileException(CFileException::hardIO, 5); }
};

TEST_F(TransferFiles, RangeCopyOfAnUnreadableSourceFailsAndLeavesNoCopy) {
    UnreadableFile source;
    CFile* copy = nullptr;
    int code = 0;
    CopyBuild built = CopyBuild::Built;
    EXPECT_NO_THROW(built = BuildCompressedRangeCopy(&source, 0, 16, CString(WPath("f$0$10.dat-cps")), &copy,
                                                     &code));
    EXPECT_EQ(CopyBuild::CompressFailed, built);
    EXPECT_EQ(nullptr, copy);
    EXPECT_NE(0, code);
    EXPECT_FALSE(Exists("f$0$10.dat-cps"));
}

TEST_F(TransferFiles, CopyOfASourceWhoseReadFailsMidwayFailsAndLeavesNoCopy) {
    // A read that fails is no end of the file: neither the stream of a part
    // of the file nor zeros in place of its bytes make a copy.
    Write("f.dat", transfertest::Pattern(200000));
    for (bool range : {false, true}) {
        SCOPED_TRACE(range ? "range" : "whole file");
        const CString copyPath(WPath(range ? "f$0$30000.dat-cpz" : "f.dat-cpz"));
        FailingFrom source(CString(WPath("f.dat")), 100000);
        ASSERT_TRUE(source.opened);
        CFile* copy = nullptr;
        int code = 0;
        const CopyBuild built = range ? BuildCompressedRangeCopy(&source, 0, 0x30000, copyPath, &copy, &code)
                                      : BuildCompressedCopy(&source, copyPath, &copy, &code);
        delete copy;
        EXPECT_EQ(CopyBuild::CompressFailed, built);
        EXPECT_EQ(Z_ERRNO, code);
        EXPECT_FALSE(Exists(range ? "f$0$30000.dat-cpz" : "f.dat-cpz"));
    }
}

// The file opened for reading that runs `change` as the first read of a
// build begins: another program changing the file while its copy is made.
class ChangedWhileRead : public HxFile {
public:
    ChangedWhileRead(const CString& path, std::function<void()> change) : change_(std::move(change)) {
        opened = Open(path, CFile::modeRead | CFile::shareDenyWrite);
    }
    UINT Read(void* buffer, UINT count) override {
        if (change_) std::exchange(change_, nullptr)();
        return HxFile::Read(buffer, count);
    }
    BOOL opened = FALSE;

private:
    std::function<void()> change_;
};

TEST_F(TransferFiles, CopyOfAFileChangedWhileItIsBuiltIsNotFresh) {
    // The copy holds what was read; a file that no longer is that must not
    // find it fresh, whatever time the change gave the file.
    auto replaceWith = [&](time_t seconds) {
        return [this, seconds] {
            Write("new.tmp", "new content");
            transfertest::SetWriteTime(Path("new.tmp"), seconds);
            ASSERT_EQ(0, rename(Path("new.tmp").c_str(), Path("f.dat").c_str()));
            // What the build writes from here on is later than the change.
            testsupport::WaitForFileClockPast(Path("f.dat"));
        };
    };
    auto rewriteInPlace = [this] {
        int fd = open(Path("f.dat").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(3, write(fd, "new", 3));
        close(fd);
        transfertest::SetWriteTime(Path("f.dat"), 2000000);
        testsupport::WaitForFileClockPast(Path("f.dat"));
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        BOOL fresh;
    } cases[] = {
        {"unchanged", [] {}, TRUE},
        {"replaced by a later file", replaceWith(2000000), FALSE},
        {"replaced by an earlier file", replaceWith(500000), FALSE},
        {"replaced by a file of the same write time", replaceWith(1000000), FALSE},
        {"rewritten in place", rewriteInPlace, FALSE},
    };
    for (const Case& c : cases) {
        for (bool range : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (range ? ", range" : ", whole file"));
            Write("f.dat", transfertest::Pattern(100000));
            transfertest::SetWriteTime(Path("f.dat"), 1000000);
            // The copy is written after that change, whatever the clock's grain.
            testsupport::WaitForFileClockPast(Path("f.dat"));
            const CString copyPath(WPath(range ? "f$0$10.dat-cpz" : "f.dat-cpz"));
            ChangedWhileRead source(CString(WPath("f.dat")), c.change);
            ASSERT_TRUE(source.opened);
            CFile* copy = nullptr;
            int code = 0;
            ASSERT_EQ(CopyBuild::Built, range ? BuildCompressedRangeCopy(&source, 0, 16, copyPath, &copy, &code)
                                              : BuildCompressedCopy(&source, copyPath, &copy, &code));
            delete copy;
            std::unique_ptr<CFile> file(OpenLocalForRead(CString(WPath("f.dat"))));
            ASSERT_NE(nullptr, file);
            FILETIME freshAfter{};
            ASSERT_TRUE(CopyFreshnessTimeOf(file.get(), freshAfter));
            EXPECT_EQ(c.fresh, OpenFreshCompressedCopy(copyPath, freshAfter, nullptr) != nullptr);
        }
    }
}

TEST_F(TransferFiles, HeldFilesAndLocks) {
    Write("a.dat", "a");
    Write("b.dat", "b");
    LockedFileArray held;

    BOOL passed = FALSE;
    EXPECT_EQ(nullptr, OpenFileLock(CString(WPath("a.dat")), 0, &passed));
    EXPECT_TRUE(passed);  // the test open succeeded, mode 0 holds nothing
    EXPECT_FALSE(IsFileLocked(CString(WPath("a.dat"))));

    CFile* a = OpenFileLock(CString(WPath("a.dat")), 1, &passed);
    ASSERT_NE(nullptr, a);
    held.Add(a);
    CFile* b = OpenFileLock(CString(WPath("b.dat")), 2, &passed);
    ASSERT_NE(nullptr, b);
    held.Add(b);
    EXPECT_TRUE(IsFileLocked(CString(WPath("a.dat"))));
    EXPECT_TRUE(IsFileLocked(CString(WPath("missing.dat"))));
    // A second lock of a held file fails at the test open.
    EXPECT_EQ(nullptr, OpenFileLock(CString(WPath("a.dat")), 1, &passed));
    EXPECT_FALSE(passed);

    // Found in any letter case, and under the long form it was opened with.
    std::string upper = Path("B.DAT");
    EXPECT_EQ(1, FindHeldFile(held, CString(W(upper))));
    EXPECT_EQ(0, FindHeldFile(held, CString(WPath("a.dat"))));
    EXPECT_EQ(0, FindHeldFile(held, a->GetFilePath()));
    EXPECT_EQ(-1, FindHeldFile(held, CString(WPath("c.dat"))));

    ReleaseHeldFile(held, 0);
    ASSERT_EQ(1, held.GetSize());
    EXPECT_EQ(b, held[0]);
    EXPECT_FALSE(IsFileLocked(CString(WPath("a.dat"))));
    ReleaseAllHeldFiles(held);
    EXPECT_EQ(0, held.GetSize());
    EXPECT_FALSE(IsFileLocked(CString(WPath("b.dat"))));
}

// A held file is found under any spelling of its path: Windows or Linux
// form, with "." and ".." segments, in the long-path form "\\?\...", and
// past 260 characters, where files are opened in the long-path form.
TEST_F(TransferFiles, HeldFileFoundUnderEverySpellingOfItsPath) {
    const std::string deep = "d/" + std::string(200, 'q') + "/" + std::string(40, 'r');
    for (const std::string& folder : {std::string("d"), std::string("d/s"), "d/" + std::string(200, 'q'), deep})
        ASSERT_EQ(0, mkdir(Path(folder).c_str(), 0700));
    Write("d/a.dat", "a");
    Write(deep + "/b.dat", "b");
    const std::string win = U(WindowsPathFromLinux(Path("d")));
    const std::string deepWin = U(WindowsPathFromLinux(Path(deep)));
    ASSERT_GT(deepWin.size(), 260u);

    LockedFileArray held;
    held.Add(OpenFileLock(CString(WPath("d/a.dat")), 1, nullptr));
    held.Add(OpenFileLock(CString(W(deepWin + "\\b.dat")), 1, nullptr));
    ASSERT_NE(nullptr, held[0]);
    ASSERT_NE(nullptr, held[1]);
    const std::string dotted = "d/s/../" + deep.substr(2);
    struct Case {
        std::string path;
        INT_PTR found;
    } cases[] = {
        {Path("d/s/../a.dat"), 0},
        {win + "\\s\\..\\A.DAT", 0},
        {"\\\\?\\" + win + "\\a.dat", 0},
        {Path(deep + "/b.dat"), 1},
        {Path(dotted + "/b.dat"), 1},
        {deepWin + "\\.\\b.dat", 1},
        {"\\\\?\\" + deepWin + "\\B.dat", 1},
        // In the long-path form "." and ".." are names, and name nothing.
        {"\\\\?\\" + win + "\\s\\..\\a.dat", -1},
        {Path("d/s/a.dat"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.found, FindHeldFile(held, CString(W(c.path))));
    }
    ReleaseAllHeldFiles(held);
}

// Encipherment reads from the source's position, whatever kind of file it
// is: the system's own file objects directly, any other after staging.
TEST(Encipherment, AnySourceFromItsPosition) {
    static const char key[] = "download key";
    std::string plain = "0123456789abcdefghijklmnopqrstuvwxyz";
    CMemFile foreign(reinterpret_cast<BYTE*>(plain.data()), static_cast<UINT>(plain.size()));
    HxFile own(reinterpret_cast<BYTE*>(plain.data()), static_cast<UINT>(plain.size()));
    std::string sent[2];
    int i = 0;
    for (CFile* source : {static_cast<CFile*>(&foreign), static_cast<CFile*>(&own)}) {
        source->Seek(4, CFile::begin);
        HxCryptEx cipher(key, sizeof key - 1);
        std::unique_ptr<HxFile> out(EncipherToTempFile(cipher, source, 10));
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(10u, out->GetLength());
        std::string bytes(16, '\0');
        bytes.resize(out->Read(bytes.data(), 16));
        sent[i++] = bytes;
    }
    EXPECT_EQ(sent[0], sent[1]);
    ASSERT_EQ(10u, sent[0].size());
    EXPECT_NE(plain.substr(4, 10), sent[0]);
    HxCryptEx decipher(key, sizeof key - 1);
    std::string back(10, '\0');
    EXPECT_EQ(10u, decipher.Decrypt(sent[0].data(), 10, back.data(), 10));
    EXPECT_EQ(plain.substr(4, 10), back);
    EXPECT_EQ(nullptr, EncipherToTempFile(decipher, nullptr, 10));
}

TEST_F(TransferFiles, ResolvedRequestPathKeepsItsRange) {
    // The file moved from old/ to new/, beside the reference.
    ASSERT_EQ(0, mkdir(Path("new").c_str(), 0700));
    Write("new/map.dat", "map");
    Write("new/ref.txt", "ref");
    CString resolved = ResolveRequestPath(CString(WPath("old/map$10$20.dat")), CString(WPath("new/ref.txt")));
    CString plain = ResolveRequestPath(CString(WPath("old/map.dat")), CString(WPath("new/ref.txt")));
    // Whatever form the resolver gives its result in, the range stands
    // between its title and its extension.
    ASSERT_TRUE(plain.Right(7).CompareNoCase(u"map.dat") == 0) << U(plain.View());
    EXPECT_EQ(plain.Left(plain.GetLength() - 4) + u"$10$20.dat", resolved);
    EXPECT_EQ(u"nowhere$1$2.dat", ResolveRequestPath(u"nowhere$1$2.dat", nullptr).Str());
}

}  // namespace
