// The framework's file classes: CFile over CreateFileW (flags, share modes,
// errors as exceptions) and CMemFile (growth, a caller's block, detaching).
#include "platform/afxfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "platform/winerror.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

// Each test gets its own temporary directory and names a file in two ways: Linux gives the path
// for WriteAll and ReadAll, which work beside CFile, and Win the same path in Windows form for the
// opens under test.
class CFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    std::string Linux(const char* name) const { return dir.path() + "/" + name; }
    CString Win(const char* name) const { return CString(WindowsPathFromLinux(Linux(name))); }

    testsupport::TempDir dir{"afxfile"};
};

TEST_F(CFileTest, OpenOfAMissingFileFillsTheRecordAndStaysClosed) {
    CFile f;
    CFileException e;
    EXPECT_FALSE(f.Open(Win("missing.dat"), CFile::modeRead | CFile::shareDenyWrite, &e));
    EXPECT_EQ(e.m_cause, CFileException::fileNotFound);
    EXPECT_EQ(e.m_lOsError, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(e.m_strFileName.ToUtf8(), Win("missing.dat").ToUtf8());
    EXPECT_EQ(f.m_hFile, CFile::hFileNull);

    // typeText is refused before CreateFileW is reached, hence ERROR_INVALID_PARAMETER although
    // modeCreate is set.
    EXPECT_FALSE(f.Open(Win("x.txt"), CFile::modeCreate | CFile::modeWrite | CFile::typeText, &e));
    EXPECT_EQ(e.m_lOsError, static_cast<LONG>(ERROR_INVALID_PARAMETER));

    try {
        CFile thrown(Win("missing.dat"), CFile::modeRead);
        ADD_FAILURE() << "no exception";
    } catch (const CFileException& ex) {
        EXPECT_EQ(ex.m_cause, CFileException::fileNotFound);
    }
}

// One pair of opens: the flags of the first and second, and whether the second succeeds. name
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct ShareCase {
    const char* name;
    UINT first;
    UINT second;
    bool secondOpens;
};

class CFileShare : public CFileTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(CFileShare, SecondOpenIsAllowedOrRefusedByTheFirstOpensSharing) {
    const ShareCase& c = GetParam();
    // The flags in the table lack modeCreate, so the file must exist before the first open.
    WriteAll(Linux("s.dat"), "abc");
    CFile a;
    ASSERT_TRUE(a.Open(Win("s.dat"), c.first));
    CFile b;
    CFileException e;
    EXPECT_EQ(b.Open(Win("s.dat"), c.second, &e) != FALSE, c.secondOpens);
    if (!c.secondOpens) {
        EXPECT_EQ(e.m_cause, CFileException::sharingViolation);
    }
}

// Sharing is checked in both directions: the second open's access must be allowed by the first's
// sharing, and the first's access by the second's. The last row fails on the second count: the
// first open holds write access, which shareDenyWrite of the second does not allow.
INSTANTIATE_TEST_SUITE_P(
    Modes, CFileShare,
    ::testing::Values(
        ShareCase{"readersTogether", CFile::modeRead | CFile::shareDenyWrite, CFile::modeRead | CFile::shareDenyWrite, true},
        ShareCase{"denyWriteRefusesWriter", CFile::modeRead | CFile::shareDenyWrite, CFile::modeWrite | CFile::shareDenyNone, false},
        ShareCase{"exclusiveRefusesReader", CFile::modeReadWrite | CFile::shareExclusive, CFile::modeRead | CFile::shareDenyNone, false},
        ShareCase{"compatIsExclusive", CFile::modeRead | CFile::shareCompat, CFile::modeRead | CFile::shareDenyNone, false},
        ShareCase{"denyNoneLetsWriterIn", CFile::modeRead | CFile::shareDenyNone, CFile::modeWrite | CFile::shareDenyNone, true},
        ShareCase{"denyReadRefusesReader", CFile::modeWrite | CFile::shareDenyRead, CFile::modeRead | CFile::shareDenyNone, false},
        ShareCase{"denyReadLetsWriterIn", CFile::modeWrite | CFile::shareDenyRead, CFile::modeWrite | CFile::shareDenyNone, true},
        ShareCase{"writerRefusesDenyWrite", CFile::modeWrite | CFile::shareDenyNone, CFile::modeRead | CFile::shareDenyWrite, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The inner blocks matter: without a share flag each open is exclusive, so one must be closed by
// its destructor before the next opens c.dat. The order matters too, as the second open empties
// the 11 bytes the first still has to find.
TEST_F(CFileTest, CreationFlags) {
    WriteAll(Linux("c.dat"), "old content");
    {
        CFile keep;
        ASSERT_TRUE(keep.Open(Win("c.dat"), CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite));
        EXPECT_EQ(keep.GetLength(), 11u);
    }
    {
        CFile trunc;
        ASSERT_TRUE(trunc.Open(Win("c.dat"), CFile::modeCreate | CFile::modeWrite | CFile::typeBinary));
        EXPECT_EQ(trunc.GetLength(), 0u);
    }
    CFile fresh;
    ASSERT_TRUE(fresh.Open(Win("new.dat"), CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite));
    EXPECT_EQ(fresh.GetFilePath().ToUtf8(), Win("new.dat").ToUtf8());
    EXPECT_EQ(fresh.GetFileName().ToUtf8(), "new.dat");
    EXPECT_EQ(fresh.GetFileTitle().ToUtf8(), "new");
}

TEST_F(CFileTest, TransfersPositionsAndLength) {
    CFile f;
    ASSERT_TRUE(f.Open(Win("t.dat"), CFile::modeCreate | CFile::modeReadWrite));
    f.Write("hello world", 11);
    EXPECT_EQ(f.GetPosition(), 11u);
    EXPECT_EQ(f.Seek(6, CFile::begin), 6u);
    char buf[16] = {};
    // 16 bytes are asked for but only 5 remain after position 6; the next read, at the end, gives
    // 0.
    EXPECT_EQ(f.Read(buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
    // Offsets count from the end and then from the current position: 11 - 5 is 6, and 6 - 1 is 5.
    EXPECT_EQ(f.Seek(-5, CFile::end), 6u);
    EXPECT_EQ(f.Seek(-1, CFile::current), 5u);
    f.SetLength(5);
    EXPECT_EQ(f.GetLength(), 5u);
    EXPECT_EQ(f.GetPosition(), 5u);
    EXPECT_THROW(f.Seek(-10, CFile::begin), CFileException);
    f.Close();
    EXPECT_EQ(f.m_hFile, CFile::hFileNull);
    EXPECT_TRUE(f.GetFilePath().IsEmpty());
    EXPECT_EQ(ReadAll(Linux("t.dat")), "hello");
    f.Close();  // a second close does nothing
}

TEST_F(CFileTest, WriteToAReadOnlyOpenThrowsAndClosedFilesThrow) {
    WriteAll(Linux("r.dat"), "x");
    CFile f;
    ASSERT_TRUE(f.Open(Win("r.dat"), CFile::modeRead | CFile::shareDenyNone));
    try {
        f.Write("y", 1);
        ADD_FAILURE() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_NE(e.m_lOsError, 0);
        EXPECT_EQ(e.m_strFileName.ToUtf8(), Win("r.dat").ToUtf8());
    }
    f.Write("y", 0);  // nothing to write: no failure
    f.Close();
    char c;
    // After Close the handle is hFileNull, so the system calls fail and their errors come back as
    // exceptions.
    EXPECT_THROW(f.Read(&c, 1), CFileException);
    EXPECT_THROW(f.GetLength(), CFileException);
    EXPECT_EQ(ReadAll(Linux("r.dat")), "x");
}

// HandleCount is compared with its value at the start, so a handle left open or closed too often
// shows up as a difference.
TEST_F(CFileTest, DestructorClosesWhatItOpenedButNotAForeignHandle) {
    std::size_t before = HandleCount();
    {
        CFile f;
        ASSERT_TRUE(f.Open(Win("d.dat"), CFile::modeCreate | CFile::modeWrite));
        EXPECT_EQ(HandleCount(), before + 1);
    }
    EXPECT_EQ(HandleCount(), before);

    HANDLE h = CreateFileW(Win("d.dat"), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    { CFile wrapped(h); }
    // wrapped is gone, but h still counts as open: the constructor from a handle leaves
    // m_bCloseOnDelete FALSE.
    EXPECT_EQ(HandleCount(), before + 1);
    EXPECT_TRUE(CloseHandle(h));

    CFile aborted;
    ASSERT_TRUE(aborted.Open(Win("d.dat"), CFile::modeRead));
    aborted.Abort();
    // Checked while aborted still exists, so it is Abort and not the destructor that released the
    // handle.
    EXPECT_EQ(HandleCount(), before);
    EXPECT_TRUE(aborted.GetFilePath().IsEmpty());
}

// ---- CMemFile --------------------------------------------------------------------

class InspectMem : public CMemFile {
public:
    using CMemFile::CMemFile;
    // Opens the protected buffer size and block to the tests, which check growth and ownership
    // through them.
    SIZE_T BufferSize() const { return m_nBufferSize; }
    BYTE* Block() const { return m_lpBuffer; }
};

// The first write needs 10 bytes and gets one increment of 1024; the second ends at 1510, which
// takes a second one, 2048 in all.
TEST(CMemFile, GrowsInWholeIncrementsAndReadsBack) {
    InspectMem m(1024);
    std::string data(1500, 'q');
    m.Write(data.data(), 10);
    EXPECT_EQ(m.BufferSize(), 1024u);
    m.Write(data.data(), 1500);
    EXPECT_EQ(m.BufferSize(), 2048u);
    EXPECT_EQ(m.GetLength(), 1510u);
    m.SeekToBegin();
    std::string back(1510, '\0');
    EXPECT_EQ(m.Read(back.data(), 2000), 1510u);
    EXPECT_EQ(back, std::string(1510, 'q'));
    EXPECT_EQ(m.Read(back.data(), 1), 0u);
}

TEST(CMemFile, SeekingPastTheEndLeavesZerosAndNegativeSeeksThrow) {
    CMemFile m;
    m.Write("ab", 2);
    // 2 + 3 gives 5, past the end; the length stays 2 until the write at 5 makes it 6 and clears
    // bytes 2 to 4.
    EXPECT_EQ(m.Seek(3, CFile::current), 5u);
    m.Write("z", 1);
    EXPECT_EQ(m.GetLength(), 6u);
    char buf[6];
    m.SeekToBegin();
    ASSERT_EQ(m.Read(buf, 6), 6u);
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0z", 6));
    try {
        // 6 - 7 is -1, a position before the start.
        m.Seek(-7, CFile::end);
        ADD_FAILURE() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, CFileException::badSeek);
    }
    // Extending from 6 to 8 must clear bytes 6 and 7, which the read below checks.
    m.SetLength(8);
    m.Seek(6, CFile::begin);
    ASSERT_EQ(m.Read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), std::string("\0\0", 2));
    m.SetLength(1);
    EXPECT_EQ(m.GetPosition(), 1u);
}

TEST(CMemFile, ACallersBlockIsNeverReallocatedOrFreed) {
    BYTE block[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    {
        InspectMem fixed(block, 8, 0);
        EXPECT_EQ(fixed.GetLength(), 8u);
        char four[4];
        ASSERT_EQ(fixed.Read(four, 4), 4u);
        EXPECT_EQ(std::string(four, 4), "1234");
        fixed.Seek(6, CFile::begin);
        // Position 6 plus 3 bytes needs 9, the buffer has 8 and the increment is 0, so GrowFile
        // throws before anything is copied.
        EXPECT_THROW(fixed.Write("xyz", 3), CMemoryException);
        EXPECT_EQ(fixed.Block(), block);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 8), "12345678");
    {
        // With a grow increment the content starts empty and moves into a
        // block of its own when it must grow; the caller's stays as it was.
        InspectMem growing(block, 8, 16);
        EXPECT_EQ(growing.GetLength(), 0u);
        growing.Write("abcdefghij", 10);
        EXPECT_NE(growing.Block(), block);
        EXPECT_EQ(growing.BufferSize(), 24u);
        growing.SeekToBegin();
        char back[10];
        ASSERT_EQ(growing.Read(back, 10), 10u);
        EXPECT_EQ(std::string(back, 10), "abcdefghij");
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 8), "12345678");
}

TEST(CMemFile, DetachHandsOutTheBlockAndLeavesTheFileEmpty) {
    CMemFile m(64);
    m.Write("data", 4);
    // After this the block belongs to the test; Alloc uses malloc, so free releases it.
    BYTE* block = m.Detach();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, "data", 4), 0);
    EXPECT_EQ(m.GetLength(), 0u);
    EXPECT_EQ(m.GetPosition(), 0u);
    std::free(block);
    m.Write("more", 4);  // usable again, with a block of its own
    EXPECT_EQ(m.GetLength(), 4u);
    BYTE* second = m.Detach();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::memcmp(second, "more", 4), 0);
    std::free(second);
    CMemFile empty;
    // No block is allocated until the first write or extension, so there is none to hand out.
    EXPECT_EQ(empty.Detach(), nullptr);
}

TEST(CMemFile, CannotBeOpenedByName) {
    CMemFile m;
    CFileException e;
    EXPECT_FALSE(m.Open(u"Z:\\tmp\\x", CFile::modeRead, &e));
    EXPECT_EQ(e.m_lOsError, static_cast<LONG>(ERROR_INVALID_PARAMETER));
}

}  // namespace
