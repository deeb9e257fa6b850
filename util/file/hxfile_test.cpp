// HxFile: opening (long paths, share modes, temporary files), the three
// storage types, retried writes and their reports, overlapped transfers and
// the scoped mode objects.
#include "util/file/hxfile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/errtext.h"
#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/sync.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

constexpr UINT kShared = 0x8020;      // read, others may read
constexpr UINT kLock = 0x0012;        // read and write, nobody else
constexpr UINT kCreate = 0x9012;      // created anew, exclusive
// This is kCreate with the top bit added (0x9012 | 0x80000000). The next constant adds 0x40000000
// in the same way, so all three create the file exclusively.
constexpr UINT kTemporary = 0x80009012;
constexpr UINT kOverlappedCreate = 0x40009012;

// Gives each test its own temporary folder. Linux() and Win() name the same file in the two path
// forms, so a test can prepare and check bytes on disk without going through the object under
// test.
class HxFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string Linux(const std::string& name) const { return dir.path() + "/" + name; }
    CString Win(const std::string& name) const { return CString(WindowsPathFromLinux(Linux(name))); }
    // Asks the file system, so bytes still held in an object's buffer are not counted; -1 means
    // that there is no such file.
    static off_t DiskSize(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    // The letters repeat every 26 bytes. 65536 leaves a remainder of 16 when divided by 26, so a
    // block that is lost or written twice at that boundary changes the content and shows up in a
    // comparison.
    static std::string Pattern(std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
        return s;
    }

    testsupport::TempDir dir{"hxfile"};
};

// ---- opening ----------------------------------------------------------------------

TEST_F(HxFileTest, AFailedOpenFillsTheRecordWithTheFullName) {
    HxFile f;
    CFileException e;
    EXPECT_FALSE(f.Open(Win("missing.dat"), kShared, &e));
    EXPECT_EQ(e.m_lOsError, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(e.m_cause, CFileException::fileNotFound);
    EXPECT_EQ(e.m_strFileName.ToUtf8(), Win("missing.dat").ToUtf8());
    // The path stays readable after the failure, although the object is not open.
    EXPECT_EQ(f.GetFilePath().ToUtf8(), Win("missing.dat").ToUtf8());
    EXPECT_FALSE(f.IsOpen());
}

TEST_F(HxFileTest, NamesAreOpenedInTheirLongPathForm) {
    // A relative name becomes the full path under the current folder.
    WCHAR saved[4096];
    ASSERT_GT(GetCurrentDirectoryW(4096, saved), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(Win("")));
    HxFile rel;
    BOOL opened = rel.Open(u"rel.txt", kCreate);
    // Restored before the result is asserted: a failing ASSERT leaves the test at once, and later
    // tests would then run inside this test's temporary folder.
    SetCurrentDirectoryW(saved);
    ASSERT_TRUE(opened);
    EXPECT_EQ(rel.GetFilePath().ToUtf8(), Win("rel.txt").ToUtf8());

    // A name of 260 characters or more gets the "\\?\" form and still opens.
    std::string deep = std::string(120, 'p') + "/" + std::string(120, 'q');
    // The part below the temporary folder is 120 + 1 + 120 + 9 = 250 characters, so the folder's
    // own path only has to supply the last ten. Each name stays short enough for the file system,
    // and the assertion on the length guards the sum.
    ASSERT_EQ(system(("mkdir -p " + Linux(deep)).c_str()), 0);
    CString longName = Win(deep + "/long.dat");
    ASSERT_GE(longName.GetLength(), 260);
    HxFile f;
    ASSERT_TRUE(f.Open(longName, kCreate));
    EXPECT_EQ(f.GetFilePath().ToUtf8(), "\\\\?\\" + longName.ToUtf8());
    f.Write("x", 1);
    f.Close();
    EXPECT_EQ(ReadAll(Linux(deep + "/long.dat")), "x");
}

// One pair of opens on the same file: `holder` is opened first and stays open while `second` is
// tried.
struct ShareCase {
    const char* name;
    UINT holder;
    UINT second;
    bool secondOpens;
};

class HxFileShare : public HxFileTest, public ::testing::WithParamInterface<ShareCase> {};

// Both objects live in one process, so sharing has to be enforced between objects and not merely
// between processes. The file exists beforehand, so a refusal can only be the sharing violation
// that is checked below.
TEST_P(HxFileShare, TheServiceFlagsSeparateObjects) {
    const ShareCase& c = GetParam();
    WriteAll(Linux("s.dat"), "content");
    HxFile holder;
    ASSERT_TRUE(holder.Open(Win("s.dat"), c.holder));
    HxFile second;
    CFileException e;
    EXPECT_EQ(second.Open(Win("s.dat"), c.second, &e) != FALSE, c.secondOpens);
    if (!c.secondOpens) {
        EXPECT_EQ(e.m_lOsError, static_cast<LONG>(ERROR_SHARING_VIOLATION));
    }
}

// Mixed pairs are listed in both orders, because the later open must respect what the earlier one
// denies and must also not deny what the earlier one already uses. The names become part of the
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Flags, HxFileShare,
    ::testing::Values(ShareCase{"readersShare", kShared, kShared, true},
                      ShareCase{"lockKeepsReadersOut", kLock, kShared, false},
                      ShareCase{"readerKeepsLockOut", kShared, kLock, false},
                      ShareCase{"lockKeepsLockOut", kLock, kLock, false},
                      ShareCase{"readerKeepsCreatorOut", kShared, kCreate, false},
                      ShareCase{"creatorKeepsReaderOut", kCreate, kShared, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HxFileTest, ALockHoldsAgainstAnotherProcess) {
    WriteAll(Linux("p.dat"), "content");
    HxFile holder;
    ASSERT_TRUE(holder.Open(Win("p.dat"), kLock));
    CString name = Win("p.dat");
    auto childOpens = [&](UINT flags) {
        pid_t pid = fork();
        if (pid == 0) {
            HxFile other;
            // _exit skips destructors and the test framework's shutdown, so the child cannot clean
            // up the fixture that the parent still uses. The exit code carries the answer: 0 for
            // opened, 1 for refused.
            _exit(other.Open(name, flags) ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_FALSE(childOpens(kShared));
    holder.Close();
    // The same open succeeds once the holder is closed, which shows that the refusal came from the
    // lock and not from the name or from running in a child.
    EXPECT_TRUE(childOpens(kShared));
}

TEST_F(HxFileTest, ATemporaryFileIsHiddenWhileOpenAndGoneAfterClose) {
    HxFile f;
    ASSERT_TRUE(f.Open(Win("t.tmp"), kTemporary));
    f.Write("abc", 3);
    DWORD attributes = GetFileAttributesW(Win("t.tmp"));
    // INVALID_FILE_ATTRIBUTES has every bit set, so without this check both flag tests below would
    // pass for a missing file.
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_TEMPORARY);
    f.Close();
    EXPECT_FALSE(testsupport::Exists(Linux("t.tmp")));
}

// ---- plain transfers and failures ------------------------------------------------------

TEST_F(HxFileTest, ReadsNeverThrowAndEmptyWritesDoNothing) {
    WriteAll(Linux("r.dat"), "12345");
    HxFile f;
    ASSERT_TRUE(f.Open(Win("r.dat"), kShared));
    char buf[8];
    EXPECT_EQ(f.Read(buf, 0), 0u);
    EXPECT_EQ(f.Read(buf, 8), 5u);
    EXPECT_EQ(f.Read(buf, 8), 0u);
    {
        HxFile::ThrowException quiet(0);  // also clears the record
        // The file is open for reading only, so a write that reached the system would leave an
        // error code. The code stays 0 because an empty write is dropped before that.
        f.Write(buf, 0);
        EXPECT_EQ(HxFile::GetLastErrorCode(), 0u);
    }
    // A seek to before the start is answered with all bits set instead of an exception.
    EXPECT_EQ(f.Seek(-1, CFile::begin), 0xFFFFFFFFFFFFFFFFull);
    f.Close();
    EXPECT_EQ(f.Read(buf, 8), 0u);  // closed: 0, no exception
}

TEST_F(HxFileTest, AWriteThatKeepsFailingThrowsOrIsRecorded) {
    WriteAll(Linux("ro.dat"), "keep");
    HxFile f;
    ASSERT_TRUE(f.Open(Win("ro.dat"), kShared));  // opened for reading only

    // The flag is static and shared by all objects, so this test depends on earlier ones having
    // put it back to 1.
    ASSERT_EQ(HxFile::ThrowFlag, 1);
    try {
        f.Write("data", 4);
        ADD_FAILURE() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, CFileException::genericException);
        // The exception carries only the general cause and -1; the system's own code is found in
        // the static record, which is checked in quiet mode below.
        EXPECT_EQ(e.m_lOsError, -1);
        EXPECT_EQ(e.m_strFileName.ToUtf8(), f.GetFilePath().ToUtf8());
    }

    // The error a write on this handle gives, as the system reports it.
    DWORD written = 0;
    ASSERT_FALSE(WriteFile(f.m_hFile, "d", 1, &written, nullptr));
    // Must directly follow the failed write, since another system call could replace the code.
    // Taking it from a real write saves the test from fixing one particular error number.
    DWORD osError = GetLastError();
    ASSERT_NE(osError, 0u);

    {
        HxFile::ThrowException quiet(0);
        std::time_t before = std::time(nullptr);
        EXPECT_NO_THROW(f.Write("data", 4));
        EXPECT_EQ(HxFile::GetLastErrorCode(), osError);
        EXPECT_EQ(HxFile::GetLastErrorFile().ToUtf8(), f.GetFilePath().ToUtf8());
        // Both clocks count whole seconds, so one second of slack on either side absorbs rounding.
        EXPECT_GE(HxFile::GetLastErrorTime(), static_cast<LONGLONG>(before) - 1);
        EXPECT_LE(HxFile::GetLastErrorTime(), static_cast<LONGLONG>(std::time(nullptr)) + 1);

        LPWSTR text = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer to a block of its own
        // in `text`, hence the cast; that block has to go back through LocalFree.
        DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, osError, 0,
                                 reinterpret_cast<LPWSTR>(&text), 0, nullptr);
        ASSERT_GT(n, 0u);
        EXPECT_EQ(HxFile::GetLastErrorText().ToUtf8(), CString(text).ToUtf8());
        LocalFree(text);
    }
    EXPECT_EQ(HxFile::ThrowFlag, 1);
    EXPECT_EQ(ReadAll(Linux("ro.dat")), "keep");
}

// The modes are static. Each scoped object puts back the value it found, not a fixed default, so
// nesting works only because C++ destroys locals in reverse order: BuffMode goes 0, 1, 5, 1, 0.
TEST_F(HxFileTest, ScopedModeObjectsRestoreInReverseOrder) {
    EXPECT_EQ(HxFile::BuffMode, 0);
    EXPECT_EQ(HxFile::RecycleMode, 0);
    {
        HxFile::OpenBuffMode outer(1);
        HxFile::OpenWriteMode recycle(2);
        EXPECT_EQ(HxFile::BuffMode, 1);
        EXPECT_EQ(HxFile::RecycleMode, 2);
        {
            HxFile::OpenBuffMode inner(5);
            HxFile::ThrowException quiet(0);
            EXPECT_EQ(HxFile::BuffMode, 5);
            EXPECT_EQ(HxFile::ThrowFlag, 0);
        }
        EXPECT_EQ(HxFile::BuffMode, 1);
        EXPECT_EQ(HxFile::ThrowFlag, 1);
    }
    EXPECT_EQ(HxFile::BuffMode, 0);
    EXPECT_EQ(HxFile::RecycleMode, 0);
    HxFile::SetThrowFlag(0);
    EXPECT_EQ(HxFile::ThrowFlag, 0);
    // SetThrowFlag has no scope that undoes it, so the flag is set back by hand for the tests that
    // expect exceptions.
    HxFile::SetThrowFlag(1);
}

// ---- buffered type --------------------------------------------------------------------

TEST_F(HxFileTest, BufferedWritesGoOutInWholeBlocks) {
    std::string data = Pattern(70000);
    HxFile f(HXFILE_TYPE_BUFFERED);
    ASSERT_TRUE(f.Open(Win("b.dat"), kCreate));
    f.Write(data.data(), 70000);
    // 70000 = 65536 + 4464: one full block has gone out, and the remaining 4464 bytes wait in
    // memory until Close. Length and position below already count them.
    EXPECT_EQ(DiskSize(Linux("b.dat")), 65536);
    EXPECT_EQ(f.GetLength(), 70000u);
    EXPECT_EQ(f.GetPosition(), 70000u);
    f.Close();
    EXPECT_EQ(ReadAll(Linux("b.dat")), data);
}

TEST_F(HxFileTest, BufferedReadAheadKeepsTheLogicalPosition) {
    std::string data = Pattern(100000);
    WriteAll(Linux("ra.dat"), data);
    HxFile f(HXFILE_TYPE_BUFFERED);
    // Opened for reading and writing, because the test later overwrites bytes in the middle of
    // what was read ahead.
    ASSERT_TRUE(f.Open(Win("ra.dat"), kLock));
    char buf[16];
    ASSERT_EQ(f.Read(buf, 10), 10u);
    EXPECT_EQ(f.GetPosition(), 10u);
    // Relative seeks count from the 10 bytes handed to the caller, not from where the read-ahead
    // left the handle.
    EXPECT_EQ(f.Seek(5, CFile::current), 15u);
    ASSERT_EQ(f.Read(buf, 1), 1u);
    EXPECT_EQ(buf[0], data[15]);

    // A write after reading lands at the logical position.
    f.Write("XY", 2);
    // One byte read at 15 moves the position to 16, and the two bytes written there move it to 18.
    EXPECT_EQ(f.GetPosition(), 18u);
    EXPECT_EQ(f.GetLength(), 100000u);  // overwriting does not lengthen the file
    ASSERT_EQ(f.Read(buf, 2), 2u);      // reading writes the pending bytes out first
    EXPECT_EQ(std::string(buf, 2), data.substr(18, 2));
    f.Close();
    std::string expected = data;
    expected.replace(16, 2, "XY");
    EXPECT_EQ(ReadAll(Linux("ra.dat")), expected);
}

TEST_F(HxFileTest, BufferedFlushSetLengthAndReopen) {
    HxFile f(HXFILE_TYPE_BUFFERED);
    ASSERT_TRUE(f.Open(Win("f.dat"), kCreate));
    f.Write("hello world", 11);
    EXPECT_EQ(DiskSize(Linux("f.dat")), 0);
    f.Flush();
    EXPECT_EQ(DiskSize(Linux("f.dat")), 11);
    f.Write("!!", 2);
    // The "!!" is still pending at offsets 11 and 12. It has to be dealt with before the cut, or
    // Close would write it afterwards and make the file longer than 5 bytes again.
    f.SetLength(5);
    EXPECT_EQ(f.GetLength(), 5u);
    f.Close();
    EXPECT_EQ(ReadAll(Linux("f.dat")), "hello");

    // The object opens again with its storage type.
    ASSERT_TRUE(f.Open(Win("f.dat"), kShared));
    char buf[8];
    EXPECT_EQ(f.Read(buf, 8), 5u);
    EXPECT_EQ(f.GetPosition(), 5u);
}

TEST_F(HxFileTest, BufferedWriteFailureIsReportedAndTheDestructorStaysQuiet) {
    WriteAll(Linux("bro.dat"), "keep");
    std::string data = Pattern(70000);
    {
        HxFile f(HXFILE_TYPE_BUFFERED);
        ASSERT_TRUE(f.Open(Win("bro.dat"), kShared));
        // 70000 bytes exceed one block, so a block must go out during this call and the failure
        // shows at once instead of at the next flush.
        EXPECT_FALSE(f.WriteNoThrow(data.data(), 70000));
        try {
            f.Flush();
            ADD_FAILURE() << "no exception";
        } catch (const CFileException& e) {
            EXPECT_EQ(e.m_cause, CFileException::genericException);
        }
        // Declared after `f` and therefore destroyed before it: the file's destructor runs with
        // ThrowFlag back at 1, so its silence does not come from this object.
        HxFile::ThrowException quiet(0);
        EXPECT_NO_THROW(f.Write(data.data(), 10));
        EXPECT_NE(HxFile::GetLastErrorCode(), 0u);
    }  // pending bytes that cannot be written: no exception from the destructor
    EXPECT_EQ(ReadAll(Linux("bro.dat")), "keep");
}

TEST_F(HxFileTest, BytesAQuietFlushCouldNotWriteDoNotFollowTheHandle) {
    WriteAll(Linux("moved.dat"), "keep");
    // Declared before `f`, unlike in the test above, so quiet mode also covers the file's
    // destructor.
    HxFile::ThrowException quiet(0);
    HxFile f(HXFILE_TYPE_BUFFERED);
    ASSERT_TRUE(f.Open(Win("moved.dat"), kShared));  // reading only: the flush fails
    f.Write("abc", 3);
    // Moving away flushes the three pending bytes first. That fails and is recorded, yet the seek
    // itself still takes effect.
    EXPECT_EQ(f.Seek(100, CFile::begin), 100u);
    EXPECT_NE(HxFile::GetLastErrorCode(), 0u);
    // The failed bytes are on record; they must not land wherever the
    // handle stands now.
    EXPECT_EQ(f.GetPosition(), 100u);
    // Had the three bytes stayed pending at offset 100, the length would come out as 103 instead
    // of the 4 bytes of "keep".
    EXPECT_EQ(f.GetLength(), 4u);
    f.Close();
    EXPECT_EQ(ReadAll(Linux("moved.dat")), "keep");
}

// ---- memory-backed and overlapped ------------------------------------------------------------

TEST(HxFileMemory, ACallersBufferIsReadButNeverOverrun) {
    BYTE block[16];
    for (int i = 0; i < 16; ++i) block[i] = static_cast<BYTE>(i);
    HxFile f(block, 16);
    EXPECT_TRUE(f.IsMemory());
    EXPECT_TRUE(f.IsOpen());
    // The object works directly on the caller's block and makes no copy.
    EXPECT_EQ(f.GetMemoryBuffer(), block);
    BYTE buf[4];
    ASSERT_EQ(f.Read(buf, 4), 4u);
    EXPECT_EQ(buf[3], 3);
    EXPECT_EQ(f.Seek(0, CFile::end), 16u);
    // The write would need 17 bytes. The memory file refuses to grow a block that it does not own
    // and throws before copying anything, so the bytes checked next are unchanged.
    EXPECT_THROW(f.Write("!", 1), CMemoryException);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], i);

    // A null block gives an object that is neither memory-backed nor open, whatever size is
    // passed.
    HxFile none(nullptr, 16);
    EXPECT_FALSE(none.IsMemory());
    EXPECT_FALSE(none.IsOpen());
}

TEST(HxFileMemory, TheMemoryTypeForwardsEveryOperation) {
    HxFile f(HXFILE_TYPE_MEMORY);
    // The memory type needs no Open; it is usable from construction until Close, which empties it.
    EXPECT_TRUE(f.IsOpen());
    char buf[8];
    EXPECT_EQ(f.Read(buf, 8), 0u);
    f.Write("abcdef", 6);
    EXPECT_EQ(f.GetLength(), 6u);
    EXPECT_EQ(f.Seek(0, CFile::current), 6u);
    EXPECT_EQ(f.Seek(-4, CFile::end), 2u);
    ASSERT_EQ(f.Read(buf, 8), 4u);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    f.SetLength(3);
    EXPECT_EQ(f.GetLength(), 3u);
    EXPECT_EQ(f.Seek(-1, CFile::begin), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_FALSE(f.WriteNoThrow("x", 1));  // no handle behind it
    f.Close();
    EXPECT_EQ(f.GetLength(), 0u);
}

TEST_F(HxFileTest, OverlappedTransfersFollowTheirOwnOffset) {
    HxFile f;
    ASSERT_TRUE(f.Open(Win("o.dat"), kOverlappedCreate));
    f.Write("hello", 5);
    f.Write(" world", 6);
    // An overlapped handle keeps no file position of its own, so the object counts it: 5 + 6 = 11.
    // Every transfer has to be given its offset from that count.
    EXPECT_EQ(f.GetPosition(), 11u);
    EXPECT_EQ(f.Seek(6, CFile::begin), 6u);
    char buf[16] = {};
    // Only 5 of the 16 bytes asked for lie between offset 6 and the end at 11. The zeroed buffer
    // supplies the terminator for the string comparison.
    EXPECT_EQ(f.Read(buf, 16), 5u);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(f.Read(buf, 16), 0u);
    EXPECT_EQ(f.Seek(-2, CFile::current), 9u);

    // The caller's own record and event.
    OVERLAPPED ov{};
    ov.Offset = 0;
    // A manual-reset event, initially unsignalled: it stays signalled after completion, so a wait
    // that begins late still returns.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char head[5] = {};
    // Reads from the record's offset 0, although the object's own position is 9 at this point.
    EXPECT_TRUE(f.ReadOverlapped(head, 5, &ov));
    DWORD n = 0;
    EXPECT_TRUE(f.WaitOverlapped(&ov, &n));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(head, 5), "hello");
    OVERLAPPED noEvent{};
    // Without an event there is nothing to wait on, so the call reports failure instead of
    // blocking.
    EXPECT_FALSE(f.WaitOverlapped(&noEvent, &n));
    CloseHandle(ov.hEvent);
    f.Close();
    EXPECT_EQ(ReadAll(Linux("o.dat")), "hello world");

    // Opened again without the bit, the object transfers at the handle's position.
    ASSERT_TRUE(f.Open(Win("o.dat"), kLock));
    // Neither the old offset nor the overlapped mode survives reopening, so "J" replaces the first
    // byte.
    EXPECT_EQ(f.GetPosition(), 0u);
    f.Write("J", 1);
    f.Close();
    EXPECT_EQ(ReadAll(Linux("o.dat")), "Jello world");
}

}  // namespace
