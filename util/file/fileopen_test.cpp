/*
 * Exercises the file helpers of fileopen.h against real files in a temporary folder: drive probes,
 * times, opening with sharing, moving, recycling and deleting. Each fixture-based test works on
 * two spellings of one file, a Linux path for preparing and inspecting the disk and a Windows path
 * for the call under test, so a result is checked by a route that bypasses the helper. Sharing is
 * tested by holding one open object while a second open is tried, which makes object lifetimes and
 * resets part of the test logic. Drive map, tick offset, test clock and environment variables
 * outlive a single call, so tests that change them must put them back.
 */
#include "util/file/fileopen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/fileroot.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/tempfile.h"
#include "platform/utf16.h"
#include "platform/wintime.h"
#include "tests/support/tempdir.h"
#include "util/file/hxfile.h"

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

class FileOpen : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    // The Linux spelling of a file in the test folder, for direct disk access; Win gives the same
    // file in the form the tested functions take. The file need not exist.
    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    std::u16string Win(const std::string& name) const { return WindowsPathFromLinux(Path(name)); }

    testsupport::TempDir dir_{"fileopen"};
};

// Splits a 64-bit tick count into the two halves of a FILETIME: 0x01D9000012345670 becomes high
// 0x01D90000 and low 0x12345670. The first cast drops the upper half on purpose.
FILETIME Time(ULONGLONG value) {
    return {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// The inverse of Time, so two FILETIMEs can be compared as one number. The high half is widened
// before the shift, since shifting a 32-bit value by 32 is undefined.
ULONGLONG Value(const FILETIME& t) {
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Reads from the file's current position to its end, in blocks of 256 bytes, and stops when Read
// returns 0. It neither rewinds nor closes, so a second call on the same object would give an
// empty string.
std::string Content(CFile* file) {
    std::string out;
    char block[256];
    for (UINT n; (n = file->Read(block, sizeof block)) > 0;) out.append(block, n);
    return out;
}

// ---- drives ---------------------------------------------------------------------

// Drive Y is a folder of the test's own that it can take away and bring back.
class DriveTable : public FileOpen {
protected:
    // The variable must be set before ReloadDriveMap, which is what makes the new mapping take
    // effect. Y points at the removable folder and Z at the root of the file system.
    void SetUp() override {
        FileOpen::SetUp();
        ASSERT_EQ(mkdir(Path("y").c_str(), 0700), 0);
        setenv("ZELSV_DRIVES", ("Y=" + Path("y") + ";Z=/").c_str(), 1);
        ReloadDriveMap();
    }
    // Undoes the process-wide changes for the tests that follow. The variable goes before the
    // reload, or the reload would pick up the test's drives again.
    void TearDown() override {
        SetTestTickOffset(0);
        unsetenv("ZELSV_DRIVES");
        ReloadDriveMap();
    }
    // Renaming the folder makes the drive vanish while keeping its files, so a.txt is there again
    // after BringBack.
    void TakeAway() { ASSERT_EQ(rename(Path("y").c_str(), Path("y-away").c_str()), 0); }
    void BringBack() { ASSERT_EQ(rename(Path("y-away").c_str(), Path("y").c_str()), 0); }
};

// Only a path that starts with a letter and a colon depends on the drive map; other non-empty
// forms count as available without a look at the disk. Thus Q: is refused, while the same unmapped
// letter behind the long-path prefix passes, as does the digit in 1:.
TEST_F(DriveTable, OnlyDriveLettersAreProbed) {
    struct Case {
        const char16_t* path;
        BOOL available;
    } cases[] = {
        {nullptr, FALSE},
        {u"", FALSE},
        {u"y:\\a.txt", TRUE},            // the letter in either case
        {u"Y:", TRUE},
        {u"Q:\\a.txt", FALSE},           // not mapped
        {u"\\\\srv\\share\\a", TRUE},    // UNC: not a drive letter
        {u"relative\\a.txt", TRUE},
        {u"\\\\?\\Q:\\a.txt", TRUE},     // long-path form
        {u"1:\\a", TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? Utf16ToUtf8(c.path) : "null");
        EXPECT_EQ(IsDriveAvailable(c.path), c.available);
    }
}

TEST_F(DriveTable, AProbeStandsForOneSecond) {
    // Tick offsets far apart from each other, so that the few milliseconds
    // the test itself takes never decide.
    constexpr LONGLONG base = 1'000'000;
    SetTestTickOffset(base);
    WriteAll(Path("y/a.txt"), "x");
    // This call also makes the first probe of Y, at base, and its success is what the next checks
    // rely on.
    EXPECT_TRUE(FileExistsFast(u"Y:\\a.txt"));
    TakeAway();
    // The drive's last probe succeeded: the file's own test answers.
    EXPECT_FALSE(FileExistsFast(u"Y:\\a.txt"));
    EXPECT_TRUE(IsDriveAvailable(u"Y:\\"));
    // 500 ms after the probe at base, so the stored success still answers although the folder is
    // gone.
    SetTestTickOffset(base + 500);
    EXPECT_TRUE(IsDriveAvailable(u"Y:\\"));
    SetTestTickOffset(base + 1500);  // past the second: probed again, and gone
    EXPECT_FALSE(IsDriveAvailable(u"Y:\\"));
    BringBack();
    // The failed probe stands: the file is not asked about.
    EXPECT_FALSE(FileExistsFast(u"Y:\\a.txt"));
    EXPECT_FALSE(FileExistsEx(u"Y:\\a.txt", TRUE));
    // Ticks that went back count as well as ticks that went on.
    SetTestTickOffset(base + 1000);
    EXPECT_FALSE(FileExistsFast(u"Y:\\a.txt"));
    // The failed probe was made at base + 1500. At base + 1000 the distance is 500 and the failure
    // stands; at base it is 1500, over a second in the other direction, so Y is probed again and
    // found.
    SetTestTickOffset(base);
    EXPECT_TRUE(FileExistsFast(u"Y:\\a.txt"));
}

TEST_F(DriveTable, ADriveWhoseRootLiesOutsideTheFileRootStaysAvailable) {
    // The table is shared by every thread: a probe made under a file root,
    // which may not look at the drive's root, must not take the drive away
    // from the root's own files (nor from other threads).
    ASSERT_EQ(mkdir(Path("y/data").c_str(), 0700), 0);
    WriteAll(Path("y/data/a.txt"), "inside");
    auto root = FileRoot::Open(Path("y/data"));
    ASSERT_TRUE(root);
    // The two ticks lie 2000 apart, more than the second a probe lasts, so the second round can't
    // live on the first round's result.
    for (LONGLONG tick : {3'000'000LL, 3'002'000LL}) {  // a fresh probe each time
        SetTestTickOffset(tick);
        ScopedFileRoot confined(root);
        EXPECT_TRUE(IsDriveAvailable(u"Y:\\data\\a.txt"));
        std::unique_ptr<HxFile> file(OpenLocalForRead(u"Y:\\data\\a.txt"));
        ASSERT_TRUE(file);
        EXPECT_EQ(Content(file.get()), "inside");
    }
    // The confinement has ended but the tick offset has not moved, so this answer rests on the
    // probe made under the root. A failure stored there would show here as a missing file.
    EXPECT_TRUE(FileExistsFast(u"Y:\\data\\a.txt"));
}

TEST_F(DriveTable, ThreadsShareTheTable) {
    // Moves the ticks well away from those the other drive tests use, so no probe of theirs can
    // still stand.
    SetTestTickOffset(2'000'000);
    WriteAll(Path("y/a.txt"), "x");
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Eight threads ask 200 times each, and all 1600 answers must be yes: one thread must
            // not see another's probe half recorded. The counter is atomic so that the sum itself
            // is exact.
            for (int k = 0; k < 200; ++k)
                if (FileExistsFast(u"Y:\\a.txt")) ++found;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(found.load(), 1600);
}

TEST(ProcessThreadNumber, DiffersBetweenThreads) {
    const DWORD here = GetProcessThreadNumber();
    EXPECT_EQ(GetProcessThreadNumber(), here);
    // Starting with the caller's own number makes the test fail if the thread stores nothing. The
    // join comes before the comparison, so the write is complete when it is read.
    DWORD there = here;
    std::thread([&] { there = GetProcessThreadNumber(); }).join();
    EXPECT_NE(there, here);
}

// ---- find records and times ---------------------------------------------------------

TEST_F(FileOpen, FindRecordsAndWriteTimes) {
    WriteAll(Path("a.txt"), "12345");
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
    const FILETIME written = Time(0x01D9000012345670ull);
    ASSERT_TRUE(SetFileTimes(Win("a.txt").c_str(), nullptr, nullptr, &written));

    WIN32_FIND_DATAW data{};
    ASSERT_TRUE(GetFileFindData(Win("a.txt").c_str(), &data));
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(Value(data.ftLastWriteTime), Value(written));
    // A wildcard gives the record of a match; a.txt is the only .txt file here, so the name is
    // certain.
    EXPECT_TRUE(GetFileFindData(Win("*.txt").c_str(), &data));
    EXPECT_EQ(std::u16string(data.cFileName), u"a.txt");
    // With no record to fill, the call serves as a plain existence test.
    EXPECT_TRUE(GetFileFindData(Win("a.txt").c_str(), nullptr));
    EXPECT_TRUE(GetFileFindData(Win("sub").c_str(), &data));  // the folder's own record
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(GetFileFindData(Win("missing").c_str(), &data));
    EXPECT_FALSE(GetFileFindData(nullptr, &data));

    FILETIME got{};
    EXPECT_TRUE(GetFileWriteTime(Win("a.txt").c_str(), &got));
    EXPECT_EQ(Value(got), Value(written));
    // Cleared so that the value left by the previous call can't pass for this one's result.
    got = {};
    EXPECT_TRUE(GetLastWriteTime(Win("a.txt").c_str(), &got));
    EXPECT_EQ(Value(got), Value(written));
    EXPECT_FALSE(GetFileWriteTime((Win("sub") + u"\\").c_str(), &got));  // a closing backslash
    EXPECT_FALSE(GetFileWriteTime(Win("missing").c_str(), &got));

    // Newer means strictly later than the given time: one tick earlier gives TRUE, the equal time
    // FALSE. Zero and the largest 64-bit value catch a comparison that is signed or looks at one
    // half only.
    struct Case {
        ULONGLONG given;
        BOOL newer;
    } cases[] = {{Value(written) - 1, TRUE}, {Value(written), FALSE}, {Value(written) + 1, FALSE},
                 {0, TRUE}, {0xFFFFFFFFFFFFFFFFull, FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const FILETIME t = Time(c.given);
        EXPECT_EQ(IsFileNewer(Win("a.txt").c_str(), &t), c.newer);
        EXPECT_EQ(IsFileNewerValue(Win("a.txt").c_str(), t), c.newer);
        // A file that can't be found is not newer than anything, not even than the given time 0,
        // which the existing file beats.
        EXPECT_FALSE(IsFileNewerValue(Win("missing").c_str(), t));
        EXPECT_FALSE(IsFileNewerValue(u"", t));
        EXPECT_FALSE(IsFileNewerValue(nullptr, t));
    }
}

TEST_F(FileOpen, FileTimesAndTouch) {
    WriteAll(Path("a.txt"), "x");
    // The two times differ by 16 ticks, so swapped arguments or results would be noticed.
    const FILETIME access = Time(0x01D8000000000010ull), write = Time(0x01D8000000000020ull);
    ASSERT_TRUE(SetFileTimes(Win("a.txt").c_str(), nullptr, &access, &write));
    FILETIME gotAccess{}, gotWrite{};
    ASSERT_TRUE(GetFileTimes(Win("a.txt").c_str(), nullptr, &gotAccess, &gotWrite));
    EXPECT_EQ(Value(gotAccess), Value(access));
    EXPECT_EQ(Value(gotWrite), Value(write));
    EXPECT_FALSE(GetFileTimes(Win("missing").c_str(), nullptr, nullptr, &gotWrite));
    EXPECT_FALSE(SetFileTimes(Win("missing").c_str(), nullptr, nullptr, &write));

    // Setting times needs the file without sharing: a reader that denies
    // writing stands in the way, and nothing changes.
    std::unique_ptr<CFile> reader(OpenFileForAccess(Win("a.txt").c_str(), 1));
    ASSERT_NE(reader, nullptr);
    const FILETIME other = Time(0x01D8000000000030ull);
    EXPECT_FALSE(SetFileTimes(Win("a.txt").c_str(), nullptr, nullptr, &other));
    EXPECT_TRUE(GetFileTimes(Win("a.txt").c_str(), nullptr, nullptr, &gotWrite));  // reading is shared
    EXPECT_EQ(Value(gotWrite), Value(write));
    // The reader must go before TouchFile, which would otherwise be refused like the call above.
    reader.reset();

    SYSTEMTIME st{2024, 5, 0, 17, 10, 20, 30, 0};
    FILETIME now;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &now));
    // A fixed clock lets the touched times be compared exactly. It is cleared before the next
    // assertion, so a failure there can't leave it set for other tests.
    SetTestClock(now);
    TouchFile(Win("a.txt").c_str());
    ClearTestClock();
    ASSERT_TRUE(GetFileTimes(Win("a.txt").c_str(), nullptr, &gotAccess, &gotWrite));
    EXPECT_EQ(Value(gotWrite), Value(now));
    EXPECT_EQ(Value(gotAccess), Value(now));
}

// ---- opening --------------------------------------------------------------------------

TEST_F(FileOpen, AccessModesShareAsTheServiceNeeds) {
    // Mode 0 opens nothing, mode 1 opens a shared reader, and the other modes tried here (2, -1
    // and 7) take an exclusive lock. None of the modes tried creates a missing file.
    WriteAll(Path("a.txt"), "content");
    const std::u16string a = Win("a.txt");
    EXPECT_EQ(OpenFileForAccess(a.c_str(), 0), nullptr);
    EXPECT_EQ(OpenFileForAccess(Win("missing").c_str(), 1), nullptr);
    EXPECT_EQ(OpenFileForAccess(Win("missing").c_str(), 2), nullptr);
    {
        std::unique_ptr<CFile> first(OpenFileForAccess(a.c_str(), 1));
        ASSERT_NE(first, nullptr);
        EXPECT_NE(dynamic_cast<HxFile*>(first.get()), nullptr);
        EXPECT_EQ(Content(first.get()), "content");
        std::unique_ptr<CFile> second(OpenFileForAccess(a.c_str(), 1));
        EXPECT_NE(second, nullptr);                        // readers share
        EXPECT_EQ(OpenFileForAccess(a.c_str(), 2), nullptr);  // no lock while anyone reads
        // A reader denies writing to everyone else.
        HANDLE writer = CreateFileW(a.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    }
    for (int mode : {2, -1, 7}) {
        SCOPED_TRACE(mode);
        // The lock is released at the end of each round; otherwise the next mode could not open
        // the file.
        std::unique_ptr<CFile> lock(OpenFileForAccess(a.c_str(), mode));
        ASSERT_NE(lock, nullptr);
        lock->Write("X", 1);  // the lock holder may write
        EXPECT_EQ(OpenFileForAccess(a.c_str(), 1), nullptr);
        EXPECT_EQ(OpenFileForAccess(a.c_str(), 2), nullptr);
        EXPECT_EQ(OpenAnyForRead(a.c_str()), nullptr);
    }
    // Opening for the lock keeps the content and starts at offset 0: each round overwrites the
    // first byte of "content" with X, and the other six stay.
    EXPECT_EQ(ReadAll(Path("a.txt")), "Xontent");
}

TEST_F(FileOpen, OpenAnyForRead) {
    WriteAll(Path("a.txt"), "local");
    std::unique_ptr<CFile> file(OpenAnyForRead(Win("a.txt").c_str()));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Content(file.get()), "local");
    // Reading is shared, writing denied.
    std::unique_ptr<CFile> second(OpenAnyForRead(Win("a.txt").c_str()));
    EXPECT_NE(second, nullptr);
    // The refusal also protects the content, as this function empties an existing file when it
    // succeeds.
    EXPECT_EQ(CreateFileForWrite(Win("a.txt").c_str()), nullptr);

    std::unique_ptr<HxFile> local(OpenLocalForRead(Win("a.txt").c_str()));
    EXPECT_NE(local, nullptr);
    // Bad addresses must end in null like a missing file does. The two complete ones point at port
    // 1 of the local machine, where no server is expected, so the test needs no network.
    for (const std::u16string& path : {Win("missing.txt"), std::u16string(u""), std::u16string(u"http:"),
                                       std::u16string(u"http://127.0.0.1:1/a.txt"),
                                       std::u16string(u"ftp://127.0.0.1:1/a.txt")}) {
        SCOPED_TRACE(Utf16ToUtf8(path));
        EXPECT_EQ(OpenAnyForRead(path.c_str()), nullptr);
    }
    EXPECT_EQ(OpenAnyForRead(nullptr), nullptr);
    EXPECT_EQ(OpenLocalForRead(Win("missing.txt").c_str()), nullptr);
}

TEST_F(FileOpen, CreateFileForWriteStartsEmptyAndExclusive) {
    WriteAll(Path("a.txt"), "old content");
    // The second round finds the "new" written by the first, so both functions have to empty a
    // file that has content.
    for (auto create : {CreateFileForWrite, CreateFileForWriteAlias}) {
        std::unique_ptr<HxFile> file(create(Win("a.txt").c_str()));
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->GetLength(), 0u);
        EXPECT_EQ(ReadAll(Path("a.txt")), "");
        EXPECT_EQ(OpenAnyForRead(Win("a.txt").c_str()), nullptr);  // nobody else while it is held
        file->Write("new", 3);
        file.reset();
        EXPECT_EQ(ReadAll(Path("a.txt")), "new");
    }
    // A missing parent folder is not created along the way.
    EXPECT_EQ(CreateFileForWrite(Win("no/folder.txt").c_str()), nullptr);
    {
        // While the buffering mode is 1 the new file is buffered: nothing
        // reaches the disk before it is flushed.
        HxFile::OpenBuffMode buffered(1);
        std::unique_ptr<HxFile> file(CreateFileForWrite(Win("b.txt").c_str()));
        ASSERT_NE(file, nullptr);
        file->Write("abc", 3);
        EXPECT_EQ(ReadAll(Path("b.txt")), "");
        // Destroying the object flushes the buffer: the three bytes missing from the disk a moment
        // ago are there now.
        file.reset();
        EXPECT_EQ(ReadAll(Path("b.txt")), "abc");
    }
}

TEST_F(FileOpen, TempNamedFileLivesWhileOpen) {
    WriteAll(Path("t.dat"), "old");
    // An existing file of that name is taken over and emptied. It is then hidden and closed to
    // others, and disappears with the object, so the old content is lost for good.
    std::unique_ptr<HxFile> file(CreateTempNamedFile(Win("t.dat").c_str()));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetLength(), 0u);
    EXPECT_TRUE(GetFileAttributesW(Win("t.dat").c_str()) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(OpenAnyForRead(Win("t.dat").c_str()), nullptr);
    file.reset();
    EXPECT_FALSE(Exists(Path("t.dat")));
    EXPECT_EQ(CreateTempNamedFile(Win("no/t.dat").c_str()), nullptr);
}

// ---- moving and deleting ---------------------------------------------------------------

TEST_F(FileOpen, MoveFileReplace) {
    WriteAll(Path("a.txt"), "new");
    WriteAll(Path("b.txt"), "old");
    EXPECT_TRUE(MoveFileReplace(Win("a.txt").c_str(), Win("b.txt").c_str()));
    EXPECT_FALSE(Exists(Path("a.txt")));
    EXPECT_EQ(ReadAll(Path("b.txt")), "new");

    // Missing names fail before the system is asked (its last error stays).
    for (auto [from, to] : {std::pair<const char16_t*, const char16_t*>{u"", u"x"}, {u"x", u""},
                            {nullptr, u"x"}, {u"x", nullptr}}) {
        // An arbitrary marker: if it is still there after the call, no system call has replaced
        // it.
        SetLastError(1234);
        EXPECT_FALSE(MoveFileReplace(from, to));
        EXPECT_EQ(GetLastError(), 1234u);
    }
    // A destination held open without delete sharing is not replaced.
    WriteAll(Path("c.txt"), "c");
    std::unique_ptr<CFile> held(OpenFileForAccess(Win("b.txt").c_str(), 1));
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(MoveFileReplace(Win("c.txt").c_str(), Win("b.txt").c_str()));
    // A refused move must leave both files as they were, with neither the source gone nor the
    // destination emptied.
    EXPECT_EQ(ReadAll(Path("b.txt")), "new");
    EXPECT_EQ(ReadAll(Path("c.txt")), "c");
}

TEST_F(FileOpen, MoveAtRebootMovesNothingNow) {
    WriteAll(Path("a.txt"), "x");
    // Only the immediate effect can be checked: both names stay as they were until a restart.
    MoveFileAtReboot(Win("a.txt").c_str(), Win("b.txt").c_str());
    EXPECT_TRUE(Exists(Path("a.txt")));
    EXPECT_FALSE(Exists(Path("b.txt")));
}

// The user's trash lies in the test's folder (one file system with the files).
class Recycle : public FileOpen {
protected:
    void SetUp() override {
        FileOpen::SetUp();
        const char* old = std::getenv("XDG_DATA_HOME");
        hadData_ = old != nullptr;
        // Copied at once, because the setenv below may invalidate the pointer getenv returned. The
        // separate flag tells a variable that was unset from one that was empty, so TearDown can
        // restore either state.
        if (old) oldData_ = old;
        setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
    }
    void TearDown() override {
        if (hadData_)
            setenv("XDG_DATA_HOME", oldData_.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }
    // The home trash keeps the files themselves in Trash/files under XDG_DATA_HOME. Looking the
    // file up by its own name works because the trash is emptied before each case.
    bool InTrash(const std::string& name) const { return Exists(Path("data/Trash/files/" + name)); }

    bool hadData_ = false;
    std::string oldData_;
};

TEST_F(Recycle, ModesAndResults) {
    struct Case {
        // 0 deletes, 1 uses the trash only, and 2 uses the trash but deletes if that is refused.
        // Adding 0x1000 lifts the read-only and hidden attributes first; without it a read-only
        // file stays, even where mode 2 falls back to deleting.
        int mode;
        DWORD attributes;  // of the file before
        bool trashUsable;
        // 0 means the file is still there, 1 that the mode's own way worked, and 2 that the file
        // was deleted because the trash refused it.
        int result;
        bool fileLeft, inTrash;
    } cases[] = {
        {0, 0, true, 1, false, false},                  // deleted for good
        {1, 0, true, 1, false, true},
        {2, 0, true, 1, false, true},
        {5, 0, true, 1, false, true},                   // other modes act as 1
        {1, FILE_ATTRIBUTE_READONLY, true, 0, true, false},
        {1 | 0x1000, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, true, 1, false, true},
        {0 | 0x1000, FILE_ATTRIBUTE_READONLY, true, 1, false, false},
        {1, 0, false, 0, true, false},                  // the recycle bin refuses
        {2, 0, false, 2, false, false},                 // refused: deleted for good
        {2, FILE_ATTRIBUTE_READONLY, false, 0, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // The number is raised here, after the trace has taken it, so the trace and the file name
        // show the same case index.
        const std::string name = "f" + std::to_string(n++) + ".txt";
        WriteAll(Path(name), "x");
        if (c.attributes) {
            ASSERT_TRUE(SetFileAttributesW(Win(name).c_str(), c.attributes));
        }
        // Clears the trash of the previous case, or the plain file that stood in its place, so
        // that each case starts without a data folder.
        testsupport::RemoveTree(Path("data"));
        // With a plain file named data, no Trash folder can be created below it, and the trash has
        // to refuse.
        if (!c.trashUsable) WriteAll(Path("data"), "a file where the trash would be");
        EXPECT_EQ(RecycleFile(Win(name).c_str(), c.mode), c.result);
        EXPECT_EQ(Exists(Path(name)), c.fileLeft);
        EXPECT_EQ(InTrash(name), c.inTrash);
        if (c.inTrash && (c.mode & 0x1000)) {
            const std::u16string trashed = WindowsPathFromLinux(Path("data/Trash/files/" + name));
            EXPECT_EQ(GetFileAttributesW(trashed.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u);
        }
        if (c.fileLeft) SetFileAttributesW(Win(name).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST_F(Recycle, MissingOrHeldFilesFail) {
    for (int mode : {0, 1, 2, 0x1002}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(RecycleFile(Win("missing.txt").c_str(), mode), 0);
    }
    EXPECT_EQ(RecycleFile(u"", 1), 0);
    EXPECT_EQ(RecycleFile(nullptr, 1), 0);
    WriteAll(Path("held.txt"), "x");
    std::unique_ptr<CFile> held(OpenFileForAccess(Win("held.txt").c_str(), 2));
    ASSERT_NE(held, nullptr);
    // Mode 2 would delete after a refusal by the trash, yet the lock stops that as well: the
    // result is 0, not 2, and the file stays.
    EXPECT_EQ(RecycleFile(Win("held.txt").c_str(), 2), 0);
    EXPECT_TRUE(Exists(Path("held.txt")));
}

TEST_F(FileOpen, IsTempFile) {
    WCHAR buffer[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, buffer), 0u);
    const std::u16string temp = buffer;
    // Only ASCII letters are raised, by the fixed distance of 32 between the cases, to show that
    // the temp folder is matched without regard to case.
    std::u16string upper = temp;
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    // Two things make a path temporary: the extension .tmp in any folder, or lying directly in the
    // temp folder. A subfolder of it doesn't count, nor does a longer extension such as .tmpl. The
    // paths needn't exist, as only the text is judged.
    struct Case {
        std::u16string path;
        BOOL temporary;
    } cases[] = {
        {u"C:\\data\\X.TMP", TRUE},
        {u"relative.tmp", TRUE},
        {u"C:\\data\\x.tmpl", FALSE},
        {temp + u"a.txt", TRUE},
        {upper + u"A.TXT", TRUE},
        {temp + u"sub\\a.txt", FALSE},
        {u"C:\\data\\a.txt", FALSE},
        {u"", FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.path));
        EXPECT_EQ(IsTempFile(c.path.c_str()), c.temporary);
    }
    EXPECT_FALSE(IsTempFile(nullptr));
}

TEST_F(FileOpen, CloseAndDelete) {
    WriteAll(Path("a.txt"), "x");
    WriteAll(Path("b.txt"), "x");
    // The open object is closed first, so that its file can go.
    CloseAndDelete(OpenFileForAccess(Win("a.txt").c_str(), 2), Win("a.txt").c_str());
    EXPECT_FALSE(Exists(Path("a.txt")));
    // Without a path the object is only closed. The function takes over the pointer, so the caller
    // must not delete it again.
    CloseAndDelete(OpenFileForAccess(Win("b.txt").c_str(), 2), nullptr);
    EXPECT_TRUE(Exists(Path("b.txt")));
    std::unique_ptr<CFile> again(OpenFileForAccess(Win("b.txt").c_str(), 2));
    EXPECT_NE(again, nullptr);  // the lock went with the object
    // Released before the next call, which has no object to close and would find the file locked.
    again.reset();
    CloseAndDelete(nullptr, Win("b.txt").c_str());
    EXPECT_FALSE(Exists(Path("b.txt")));
    // With neither an object nor a name there is nothing to do, and the call just has to return.
    CloseAndDelete(nullptr, u"");
}

}  // namespace
