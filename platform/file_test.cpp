// The file layer apart from share modes: open results, attributes, delete on
// close, moves and copies, transfers, times, wrapped descriptors and names.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/filemode.h"
#include "tests/support/helperprocess.h"
#include "tests/support/openhandles.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

// The tables and tests write access rights as R and W so that a row fits on one line. An open with
// sAll forbids nothing to other handles of the same file, so two opens can stand side by side; the
// tests that pass 0 instead shut out a second open until the first handle closes.
constexpr DWORD R = GENERIC_READ;
constexpr DWORD W = GENERIC_WRITE;
constexpr DWORD sAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Joins the two halves of a FILETIME into one count of 100 ns units. The high half is widened
// before the shift, because shifting a 32-bit value by 32 places is undefined. A high half of 1
// and a low half of 5 give 4294967296 + 5 = 4294967301.
ULONGLONG quad(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The inverse of quad(): the cast to DWORD keeps the low 32 bits and the shift brings down the
// high ones, so quad(fileTime(v)) gives v back. The order of the initialisers follows FILETIME,
// low half first.
FILETIME fileTime(ULONGLONG v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

// Gives each test a fresh folder and two views of the names in it. Files are prepared and checked
// through Linux paths with plain system calls, while the file layer is called with the Windows
// form of the same path. A mistake in the layer therefore can't hide itself by being made again in
// the check.
class FileFixture : public ::testing::Test {
protected:
    // Runs before each test body. dir_ is set here and not again, so path() keeps pointing at this
    // folder even when a test asks makeDir() for a second one, as MoveTable does.
    void SetUp() override { dir_ = makeDir("/tmp"); }
    // The handles close, then the folders go (read-only files and all), when
    // the fixture goes.
    // A fresh folder under `under`, or "" when none can be made there.
    std::string makeDir(const std::string& under) {
        // The TempDir stays in dirs_ for as long as the fixture lives. The path goes back by
        // value, so the caller's string stays good when a later call makes the vector reallocate.
        dirs_.emplace_back("file", under);
        return dirs_.back().path();
    }
    // Joins without a check. A name may hold slashes, such as "sub/x" or "nofolder/b", and nothing
    // has to exist under it.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::u16string win(const std::string& linuxPath) { return WindowsPathFromLinux(linuxPath); }

    // Opens through the layer and hands the result to open_, failures included. Callers read
    // GetLastError() right after this returns, so nothing that runs after CreateFileW here may
    // change the last error. The path is converted while the arguments are built, ahead of the
    // call, and so can't disturb it.
    HANDLE open(const std::string& linuxPath, DWORD access, DWORD share, DWORD disposition,
                DWORD flags = FILE_ATTRIBUTE_NORMAL) {
        HANDLE h = CreateFileW(win(linuxPath).c_str(), access, share, nullptr, disposition, flags,
                               nullptr);
        return open_.Track(h);
    }
    // For a handle that came from open() and must go before the test ends. Handles that a test got
    // elsewhere, from CreateFileW directly, from a duplicate or from a folder lock, aren't known
    // to open_ and are closed with CloseHandle.
    void closeHandle(HANDLE h) { open_.Close(h); }

    std::string dir_;
    std::vector<testsupport::TempDir> dirs_;
    // Must stay the last member. Members are destroyed in reverse order of declaration, so the
    // open handles go first and the folders in dirs_ after them.
    testsupport::OpenHandles open_;
};

// ---- open results --------------------------------------------------------------------

struct OpenCase {
    // Becomes the last part of the test's name, so it has to be unique in its table and made of
    // letters, digits or underscores, as GoogleTest demands.
    const char* name;
    const char* target;  // relative to the test folder
    DWORD access;
    DWORD disposition;
    // Kept apart from `error`, since a successful open can leave a last error that isn't zero:
    // OPEN_ALWAYS and CREATE_ALWAYS on an existing file succeed with ERROR_ALREADY_EXISTS.
    bool succeeds;
    DWORD error;          // last error after the call
    long long sizeAfter;  // -1: not checked
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// "old.txt" exists with 10 bytes, "sub" is a folder.
const OpenCase kOpenCases[] = {
    {"MissingFile", "nothing.txt", R, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
    {"MissingFolder", "nofolder/nothing.txt", R, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND, -1},
    {"CreateInMissingFolder", "nofolder/new.txt", W, CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND, -1},
    {"Folder", "sub", R, OPEN_EXISTING, false, ERROR_ACCESS_DENIED, -1},
    {"CreateNewOnExisting", "old.txt", R | W, CREATE_NEW, false, ERROR_FILE_EXISTS, 10},
    {"CreateNewFresh", "new.txt", R | W, CREATE_NEW, true, ERROR_SUCCESS, 0},
    {"OpenAlwaysExisting", "old.txt", R | W, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, 10},
    {"OpenAlwaysFresh", "new.txt", R | W, OPEN_ALWAYS, true, ERROR_SUCCESS, 0},
    {"CreateAlwaysExisting", "old.txt", R | W, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, 0},
    {"CreateAlwaysFresh", "new.txt", W, CREATE_ALWAYS, true, ERROR_SUCCESS, 0},
    {"TruncateExisting", "old.txt", W, TRUNCATE_EXISTING, true, ERROR_SUCCESS, 0},
    {"TruncateWithoutWriteAccess", "old.txt", R, TRUNCATE_EXISTING, false, ERROR_INVALID_PARAMETER, 10},
    {"TruncateMissing", "nothing.txt", W, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
    {"OpenExistingKeepsContent", "old.txt", R | W, OPEN_EXISTING, true, ERROR_SUCCESS, 10},
    // Names are found without regard to case, for files that must exist too.
    {"OpenExistingInAnotherCase", "OLD.txt", R, OPEN_EXISTING, true, ERROR_SUCCESS, -1},
    {"TruncateInAnotherCase", "Old.TXT", W, TRUNCATE_EXISTING, true, ERROR_SUCCESS, -1},
    {"MissingFileInAFolderOfAnotherCase", "SUB/nothing.txt", R, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
    // A symbolic link whose target is missing is followed: the file is made
    // where it points, through a chain of links as well.
    {"OpenAlwaysThroughDanglingLink", "dangling.txt", R | W, OPEN_ALWAYS, true, ERROR_SUCCESS, 0},
    {"CreateAlwaysThroughDanglingLinks", "chain.txt", W, CREATE_ALWAYS, true, ERROR_SUCCESS, 0},
    {"OpenExistingThroughDanglingLink", "dangling.txt", R, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
};

// Each row runs in a fixture of its own, so a row that truncates "old.txt" or makes "sub/made.txt"
// leaves nothing behind for the next one.
class OpenTable : public FileFixture, public ::testing::WithParamInterface<OpenCase> {};

// Builds the same small folder for each row, makes one open with share mode 0 and compares
// success, last error and, where the row asks for it, the size on disk. The sizes are checked
// after failures too: CreateNewOnExisting and TruncateWithoutWriteAccess expect the old 10 bytes
// untouched.
TEST_P(OpenTable, ResultAndLastError) {
    const OpenCase& c = GetParam();
    WriteAll(path("old.txt"), "0123456789");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0777), 0);
    // A relative link target is resolved from the folder of the link, so this one points to
    // "sub/made.txt" in the test folder. "sub" exists and "made.txt" does not, which leaves the
    // link dangling but its target possible to create.
    ASSERT_EQ(symlink("sub/made.txt", path("dangling.txt").c_str()), 0);
    // An absolute target this time, and a second hop: chain.txt leads to dangling.txt, which leads
    // to sub/made.txt.
    ASSERT_EQ(symlink(path("dangling.txt").c_str(), path("chain.txt").c_str()), 0);
    // A value that no row expects. Rows with ERROR_SUCCESS thus show that a successful open sets
    // the last error to zero and doesn't just leave it as it was.
    SetLastError(0xDEAD);
    HANDLE h = open(path(c.target), c.access, 0, c.disposition);
    // Saved at once, before the checks and system calls below get a chance to change it.
    DWORD err = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.succeeds);
    EXPECT_EQ(err, c.error);
    // The rows that open a file under another case carry -1, because the stat below goes straight
    // to Linux, where "OLD.txt" is not "old.txt". For the link rows stat follows the links and
    // measures the file that was made at their end.
    if (c.sizeAfter >= 0) {
        struct stat st;
        ASSERT_EQ(stat(path(c.target).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.sizeAfter);
    }
    if (h != INVALID_HANDLE_VALUE) {
        int fd = FileDescriptorOfHandle(h);
        ASSERT_GE(fd, 0);
        // Without the close-on-exec flag, a program started from this process would inherit the
        // descriptor and keep the file open after the handle here was closed.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
}

// The last argument names the instances, so a failure reads
// Cases/OpenTable.ResultAndLastError/MissingFile and not by a bare index.
INSTANTIATE_TEST_SUITE_P(Cases, OpenTable, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds one file open twice, once for reading and once for writing, and tries on each handle what
// it was not opened for. Both opens share everything, otherwise the second would be refused before
// the test could begin.
TEST_F(FileFixture, AccessOfTheHandleIsEnforced) {
    WriteAll(path("a.txt"), "abc");
    HANDLE ro = open(path("a.txt"), R, sAll, OPEN_EXISTING);
    HANDLE wo = open(path("a.txt"), W, sAll, OPEN_EXISTING);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    ASSERT_NE(wo, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    char buf[4];
    EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ReadFile(wo, buf, 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The handle still stands at position 0, so a call that wrongly went through would cut the
    // file to nothing. The content check that follows covers this and the refused write together.
    EXPECT_FALSE(SetEndOfFile(ro));
    EXPECT_EQ(ReadAll(path("a.txt")), "abc");
}

// ---- read-only attribute ----------------------------------------------------------------

enum class RoOp { OpenWrite, OpenRead, OpenDeleteOnClose, CreateAlways, Delete, ReplaceByMove, MoveAway };

struct ReadOnlyCase {
    const char* name;
    RoOp op;
    // 0 stands for success here and in the move and copy tables; the tests turn a TRUE result into
    // 0 before they compare.
    DWORD expected;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

// Opening for writing, deleting and replacing are refused, while MoveAway expects 0: a rename
// changes the name of a read-only file but neither its content nor its existence.
const ReadOnlyCase kReadOnlyCases[] = {
    {"OpenForWriting", RoOp::OpenWrite, ERROR_ACCESS_DENIED},
    {"OpenForReading", RoOp::OpenRead, 0},
    {"OpenDeleteOnClose", RoOp::OpenDeleteOnClose, ERROR_ACCESS_DENIED},
    {"CreateAlways", RoOp::CreateAlways, ERROR_ACCESS_DENIED},
    {"Delete", RoOp::Delete, ERROR_ACCESS_DENIED},
    {"ReplaceByMove", RoOp::ReplaceByMove, ERROR_ACCESS_DENIED},
    {"MoveAway", RoOp::MoveAway, 0},
};

class ReadOnlyTable : public FileFixture, public ::testing::WithParamInterface<ReadOnlyCase> {};

// Root passes the kernel's permission checks, so when the tests run as root these refusals have to
// come from the layer's own look at the attribute. Each row tries one operation on ro.txt and then
// checks that its content survived, also when the operation was allowed to open it.
TEST_P(ReadOnlyTable, RefusesWritingAndDeletingEvenForRoot) {
    const ReadOnlyCase& c = GetParam();
    const std::string ro = path("ro.txt"), other = path("other.txt");
    WriteAll(ro, "keep me");
    WriteAll(other, "other");
    ASSERT_TRUE(SetFileAttributesW(win(ro).c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(GetFileAttributesW(win(ro).c_str()) & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);

    BOOL ok = FALSE;
    switch (c.op) {
    case RoOp::OpenWrite: ok = open(ro, W, sAll, OPEN_EXISTING) != INVALID_HANDLE_VALUE; break;
    case RoOp::OpenRead: ok = open(ro, R, sAll, OPEN_EXISTING) != INVALID_HANDLE_VALUE; break;
    case RoOp::OpenDeleteOnClose:
        // Asks for read access, which the OpenRead row is granted on the same file. The refusal
        // therefore comes from the delete flag alone.
        ok = open(ro, R, sAll, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE) != INVALID_HANDLE_VALUE;
        break;
    case RoOp::CreateAlways: ok = open(ro, W, 0, CREATE_ALWAYS) != INVALID_HANDLE_VALUE; break;
    case RoOp::Delete: ok = DeleteFileW(win(ro).c_str()); break;
    case RoOp::ReplaceByMove:
        // The replace flag is given so that the read-only attribute is what stops the move.
        // Without it, an existing destination is refused anyway, with ERROR_ALREADY_EXISTS.
        ok = MoveFileExW(win(other).c_str(), win(ro).c_str(), MOVEFILE_REPLACE_EXISTING);
        break;
    case RoOp::MoveAway: ok = MoveFileExW(win(ro).c_str(), win(path("moved.txt")).c_str(), 0); break;
    }
    // The last error is looked at after a failure and ignored after a success, where it needn't be
    // zero.
    EXPECT_EQ(ok ? 0 : GetLastError(), c.expected);
    // After MoveAway the old name is gone, so there is nothing to read under it.
    if (c.op != RoOp::MoveAway) {
        EXPECT_EQ(ReadAll(ro), "keep me");
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, ReadOnlyTable, ::testing::ValuesIn(kReadOnlyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Follows one file through setting, sharing and clearing its attributes, then does the same for a
// file whose read-only state comes from its permission bits and not from SetFileAttributesW.
TEST_F(FileFixture, AttributesSurviveAndClearing) {
    const std::string f = path("f.txt");
    WriteAll(f, "x");
    // FILE_ATTRIBUTE_NORMAL is what a file reports when no other attribute is set; it doesn't
    // appear together with the others.
    EXPECT_EQ(GetFileAttributesW(win(f).c_str()), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(SetFileAttributesW(win(f).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesW(win(f).c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    // Kept with the file, not in this process: a raw stat-only view through
    // another name (a hard link) sees the same bits.
    ASSERT_EQ(link(f.c_str(), path("link.txt").c_str()), 0);
    EXPECT_EQ(GetFileAttributesW(win(path("link.txt")).c_str()),
              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    // Setting NORMAL clears the bits that were there. The deletion two lines on depends on it,
    // since a read-only file can't be deleted. "link.txt" keeps the old file alive, so the file
    // written next under the name f is a new one.
    ASSERT_TRUE(SetFileAttributesW(win(f).c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(win(f).c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(win(f).c_str()));

    // A file without any write permission reads as read-only and becomes
    // writable when the attribute is cleared.
    WriteAll(f, "y");
    ASSERT_EQ(chmod(f.c_str(), 0444), 0);
    EXPECT_EQ(GetFileAttributesW(win(f).c_str()), FILE_ATTRIBUTE_READONLY);
    // The layer has to refuse this by itself when the test runs as root, because the kernel would
    // let root write to a file of mode 0444.
    EXPECT_EQ(open(f, W, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileAttributesW(win(f).c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_NE(open(f, W, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);

    // Masked, since a folder may report other attributes besides this one.
    EXPECT_EQ(GetFileAttributesW(win(dir_).c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    // The folder "missing" isn't there, so the error is about the path. With the folder present
    // and just the last name absent it would be ERROR_FILE_NOT_FOUND, as
    // AttributeDataMatchesTheFile expects for "none".
    EXPECT_EQ(GetFileAttributesW(win(path("missing/x")).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileFixture, AttributeDataMatchesTheFile) {
    const std::string f = path("f.bin");
    WriteAll(f, std::string(1234, 'z'));
    // utimensat takes the access time first and the modification time second. The two differ so
    // that a mix-up shows, and 500 ns is a multiple of the 100 ns step of FILETIME, so nothing is
    // lost in rounding.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(GetFileAttributesExW(win(f).c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 1234u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    // 1200000000 s after 1970 plus 500 ns, in 100 ns units after 1601.
    EXPECT_EQ(quad(data.ftLastWriteTime), 116444736000000000ull + 12000000000000000ull + 5);
    // 1000000000 s times 10000000 units per second is 10000000000000000; the first number is the
    // distance from 1601 to 1970 in the same units. The 500 ns of the write time above make the 5
    // at the end of its sum.
    EXPECT_EQ(quad(data.ftLastAccessTime), 116444736000000000ull + 10000000000000000ull);
    EXPECT_FALSE(GetFileAttributesExW(win(path("none")).c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Two names of one file must report the same identity, and a second file with equal bytes must
// not. The attribute is set through "a" and read through "alias", which shows that it belongs to
// the file and not to the name.
TEST_F(FileFixture, HandleInformationIdentifiesTheFile) {
    WriteAll(path("a"), "same bytes");
    WriteAll(path("copy"), "same bytes");
    ASSERT_EQ(link(path("a").c_str(), path("alias").c_str()), 0);
    ASSERT_TRUE(SetFileAttributesW(win(path("a")).c_str(), FILE_ATTRIBUTE_HIDDEN));
    // No access asked, everything shared: how a caller asks "same file?".
    auto info = [&](const std::string& name) {
        BY_HANDLE_FILE_INFORMATION i = {};
        // These handles stay open until the fixture ends. "a" and "alias" are the same file, so
        // the second open works only because the first one shares everything.
        HANDLE h = open(path(name), 0, sAll, OPEN_EXISTING);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << name;
        EXPECT_TRUE(GetFileInformationByHandle(h, &i)) << name;
        return i;
    };
    // The index is a 64-bit number in two halves and is unique within one volume, so all three
    // fields have to agree. Comparing the low half alone could call two different files the same.
    auto same = [](const BY_HANDLE_FILE_INFORMATION& x, const BY_HANDLE_FILE_INFORMATION& y) {
        return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
               x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
    };
    const auto a = info("a"), alias = info("alias"), copy = info("copy");
    EXPECT_TRUE(same(a, alias));
    EXPECT_FALSE(same(a, copy));
    // "a" and "alias" make two; the copy is a file of its own and doesn't count.
    EXPECT_EQ(a.nNumberOfLinks, 2u);
    EXPECT_EQ(a.nFileSizeLow, 10u);
    EXPECT_EQ(alias.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(copy.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
}

// ---- delete on close ---------------------------------------------------------------------

TEST_F(FileFixture, DeleteOnCloseTemporaryFile) {
    const std::string f = path("ZEL1.TMP");
    // One argument carries both kinds of bits. The attributes among them are stored with the file
    // and come back from GetFileAttributesW below, while the delete flag belongs to the open and
    // doesn't show up there.
    const DWORD flags = FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE;
    HANDLE h = open(f, R | W, 0, CREATE_ALWAYS, flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "temp", 4, &n, nullptr));
    EXPECT_EQ(GetFileAttributesW(win(f).c_str()), FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN);
    // Both handles now stand for one open of the file, so the deletion has to wait for the last of
    // them to close, not for the one that asked for it. A failed duplicate is null here, unlike a
    // failed open, which is INVALID_HANDLE_VALUE.
    HANDLE dup = DuplicateKernelHandle(h);
    ASSERT_NE(dup, nullptr);
    closeHandle(h);
    EXPECT_TRUE(Exists(f)) << "a second handle still holds the file";
    EXPECT_TRUE(CloseHandle(dup));
    EXPECT_FALSE(Exists(f));
}

// A delete on close that went by the name alone would remove a stranger's file. The layer must
// find out at closing time whether the name still leads to the file it opened, and leave it alone
// if not.
TEST_F(FileFixture, DeleteOnCloseSparesAFileThatTookTheName) {
    const std::string f = path("t.tmp"), aside = path("aside.tmp");
    HANDLE h = open(f, R | W, 0, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Another program renames ours away and puts its own file in place.
    ASSERT_EQ(rename(f.c_str(), aside.c_str()), 0);
    WriteAll(f, "someone else's");
    closeHandle(h);
    EXPECT_EQ(ReadAll(f), "someone else's");
}

// ---- moves and copies ------------------------------------------------------------------------

struct MoveCase {
    const char* name;
    bool destinationExists;
    DWORD flags;
    // True puts the destination under /dev/shm, where a plain rename can't reach when it is
    // another file system.
    bool crossDevice;
    DWORD expected;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

// A taken destination is reported as ERROR_ALREADY_EXISTS across devices as well, even with
// copying allowed. ERROR_NOT_SAME_DEVICE comes up where neither copying nor replacing was asked
// for.
const MoveCase kMoveCases[] = {
    {"ToNewName", false, 0, false, 0},
    {"OntoExistingWithoutReplace", true, 0, false, ERROR_ALREADY_EXISTS},
    {"OntoExistingWithReplace", true, MOVEFILE_REPLACE_EXISTING, false, 0},
    {"AcrossDevicesWithoutCopy", false, 0, true, ERROR_NOT_SAME_DEVICE},
    {"AcrossDevicesWithCopy", false, MOVEFILE_COPY_ALLOWED, true, 0},
    {"AcrossDevicesOntoExistingWithoutReplace", true, MOVEFILE_COPY_ALLOWED, true, ERROR_ALREADY_EXISTS},
    {"AcrossDevicesOntoExistingWithReplace", true, MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING, true, 0},
};

class MoveTable : public FileFixture, public ::testing::WithParamInterface<MoveCase> {};

// A refused move has to leave both sides as they were; a successful one removes the source and
// carries content, modification time and attributes along. The same checks serve renames and moves
// made by copying, so a caller can't tell the two apart by their result.
TEST_P(MoveTable, MovesOrLeavesBothFiles) {
    const MoveCase& c = GetParam();
    std::string targetDir = dir_;
    if (c.crossDevice) {
        targetDir = makeDir("/dev/shm");
        struct stat a, b;
        // The empty path is tested first, so stat isn't asked about a folder that was never made.
        // Equal device numbers skip the row too: a rename would then work and the row expecting
        // ERROR_NOT_SAME_DEVICE would fail for no fault of the layer.
        if (targetDir.empty() || stat(dir_.c_str(), &a) != 0 || stat(targetDir.c_str(), &b) != 0 ||
            a.st_dev == b.st_dev)
            GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const std::string from = path("from.txt"), to = targetDir + "/to.txt";
    WriteAll(from, "moving content");
    ASSERT_EQ(SetFileAttributesW(win(from).c_str(), FILE_ATTRIBUTE_HIDDEN), TRUE);
    // Set after the content is written, as writing would move the modification time to the
    // present.
    struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    if (c.destinationExists) WriteAll(to, "old target");

    BOOL ok = MoveFileExW(win(from).c_str(), win(to).c_str(), c.flags);
    EXPECT_EQ(ok ? 0 : GetLastError(), c.expected);
    if (c.expected != 0) {
        EXPECT_EQ(ReadAll(from), "moving content");
        if (c.destinationExists) {
            EXPECT_EQ(ReadAll(to), "old target");
        } else {
            EXPECT_FALSE(Exists(to));
        }
        return;
    }
    EXPECT_FALSE(Exists(from));
    EXPECT_EQ(ReadAll(to), "moving content");
    struct stat st;
    ASSERT_EQ(stat(to.c_str(), &st), 0);
    // A rename keeps this time by itself. A move by copying makes a new file, whose time would be
    // the present unless it was carried over.
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(GetFileAttributesW(win(to).c_str()), FILE_ATTRIBUTE_HIDDEN);
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveTable, ::testing::ValuesIn(kMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Tells the two kinds of "not found" apart: a missing source is ERROR_FILE_NOT_FOUND, a missing
// folder on the destination's side ERROR_PATH_NOT_FOUND. After each failure "a" is still in place
// and serves the next step.
TEST_F(FileFixture, MoveErrors) {
    WriteAll(path("a"), "a");
    EXPECT_FALSE(MoveFileExW(win(path("missing")).c_str(), win(path("b")).c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MoveFileExW(win(path("a")).c_str(), win(path("nofolder/b")).c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    WriteAll(path("b"), "b");
    EXPECT_FALSE(MoveFileW(win(path("a")).c_str(), win(path("b")).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Folders move by name as well.
    ASSERT_EQ(mkdir(path("d1").c_str(), 0777), 0);
    WriteAll(path("d1/inner"), "i");
    EXPECT_TRUE(MoveFileW(win(path("d1")).c_str(), win(path("d2")).c_str()));
    EXPECT_EQ(ReadAll(path("d2/inner")), "i");
}

// The destination names the source itself, in another case: the name takes
// the caller's spelling (a lookup without case must not turn the move into
// doing nothing). Two names of one file (hard links) are two files for a move.
TEST_F(FileFixture, MoveToTheSameNameInAnotherCaseRenames) {
    // The rows vary who differs from the disk: the destination alone, the source too, a folder,
    // and at last a source in another case whose destination is exactly the name already there.
    struct Case {
        const char* existing;  // on disk before the move
        const char* from;      // as the caller writes them
        const char* to;
        const char* after;     // on disk after it
    } cases[] = {
        {"low.txt", "low.txt", "Low.TXT", "Low.TXT"},
        {"Mixed.txt", "MIXED.TXT", "mixed.txt", "mixed.txt"},
        {"folder", "folder", "FOLDER", "FOLDER"},
        {"same.txt", "SAME.TXT", "same.txt", "same.txt"},
    };
    // The base names differ from row to row even without regard to case, so files left by earlier
    // rows can't get in the way of later ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + std::string(" -> ") + c.to);
        if (std::string(c.existing) == "folder") {
            ASSERT_EQ(mkdir(path(c.existing).c_str(), 0777), 0);
            WriteAll(path(std::string(c.existing) + "/inner"), "content");
        } else {
            WriteAll(path(c.existing), "content");
        }
        ASSERT_TRUE(MoveFileW(win(path(c.from)).c_str(), win(path(c.to)).c_str()));
        // In the last row the name before and the name after are both "same.txt", so asking for
        // its absence would contradict the check that follows. For the others the test needs a
        // folder where names of different case are different files.
        if (std::string(c.existing) != c.after) {
            EXPECT_FALSE(Exists(path(c.existing)));
        }
        EXPECT_TRUE(Exists(path(c.after)));
        EXPECT_EQ(ReadAll(path(c.after) + (std::string(c.existing) == "folder" ? "/inner" : "")), "content");
    }

    WriteAll(path("one"), "linked");
    ASSERT_EQ(link(path("one").c_str(), path("two").c_str()), 0);
    EXPECT_FALSE(MoveFileW(win(path("one")).c_str(), win(path("two")).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(Exists(path("one")));
    // The system's rename() does nothing and reports success when both names are links to one
    // file, which would leave "one" behind. The layer therefore has to see to it that the source
    // name disappears.
    EXPECT_TRUE(MoveFileExW(win(path("one")).c_str(), win(path("two")).c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(Exists(path("one")));
    EXPECT_EQ(ReadAll(path("two")), "linked");
}

// The new name comes first and the existing file second in this call, the reverse of the moves.
// The comparison of inode numbers is enough without the device, since both names are in one
// folder.
TEST_F(FileFixture, HardLinkNamesTheSameFileOrFails) {
    WriteAll(path("a"), "content");
    ASSERT_TRUE(CreateHardLinkW(win(path("b")).c_str(), win(path("a")).c_str(), nullptr));
    struct stat sa, sb;
    ASSERT_EQ(stat(path("a").c_str(), &sa), 0);
    ASSERT_EQ(stat(path("b").c_str(), &sb), 0);
    EXPECT_EQ(sa.st_ino, sb.st_ino);

    ASSERT_EQ(mkdir(path("d").c_str(), 0777), 0);
    WriteAll(path("c"), "other");
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        DWORD error;
    } cases[] = {
        {"new name taken", "a", "c", ERROR_ALREADY_EXISTS},
        {"missing", "nothing", "e", ERROR_FILE_NOT_FOUND},
        {"folder", "d", "e", ERROR_ACCESS_DENIED},
        {"missing folder", "a", "nofolder/e", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table lists `from` before `to`, so the arguments are turned round here to match the
        // call.
        EXPECT_FALSE(CreateHardLinkW(win(path(c.to)).c_str(), win(path(c.from)).c_str(), nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(ReadAll(path("c")), "other") << "a taken name is left alone";
    // Two of the failing rows aim at "e", one with a missing source and one with a folder as
    // source; neither may leave a name behind.
    EXPECT_FALSE(Exists(path("e")));
}

// The update lock of a folder shuts out other takers in this process and in
// others, whatever the spelling, and a holder that dies lets go.
TEST_F(FileFixture, FolderUpdateLockAcrossThreadsAndProcesses) {
    ASSERT_EQ(mkdir(path("Maps").c_str(), 0777), 0);
    // This file is never created. The lock belongs to the folder that the path lies in, so the
    // folder has to exist but the file doesn't.
    const std::u16string file = win(path("Maps/a.dat"));
    HANDLE mine = LockFolderOfPath(file.c_str(), FALSE);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    // Another spelling of the same folder, a path that names the folder
    // itself, and another thread: all shut out.
    for (const std::u16string& other :
         {win(path("MAPS/b.dat")), win(path("Maps")) + u"\\", win(path("Maps")) + u"\\..\\Maps\\c.dat"}) {
        SCOPED_TRACE(Utf16ToUtf8(other));
        HANDLE second = INVALID_HANDLE_VALUE;
        DWORD error = 0;
        // The last error belongs to the thread that made the call, so it is read inside the thread
        // and carried out in `error`. The join in the same statement makes the captured variables
        // ready to read on the next line.
        std::thread([&] {
            second = LockFolderOfPath(other.c_str(), FALSE);
            error = GetLastError();
        }).join();
        EXPECT_EQ(second, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, ERROR_LOCK_VIOLATION);
        // Should the lock be granted by mistake, it is given back, so that one failure doesn't
        // spoil the steps that follow.
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    }
    // "x" lies directly in the test folder, so this asks for the lock of that folder, the parent
    // of "Maps". Holding a folder's lock must not lock the folders around it.
    HANDLE parent = LockFolderOfPath(win(path("x")).c_str(), FALSE);
    EXPECT_NE(parent, INVALID_HANDLE_VALUE) << "the folder above is another folder";
    CloseHandle(parent);
    {
        // The helper answers with one line that holds its error number, here ERROR_LOCK_VIOLATION
        // because this process still has the lock. The braces end the child's life before the lock
        // is given up.
        testsupport::ChildProcess child(testsupport::TestHelperPath("file_testhelper"),
                                        {"lockfolder", path("Maps/z.dat"), "0"}, true);
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.ReadLine(), std::optional<std::string>(std::to_string(ERROR_LOCK_VIOLATION)));
    }
    // Must come before the second helper starts, which otherwise would be refused and couldn't
    // report "0".
    CloseHandle(mine);

    // A second process holds it now; when it is killed the lock is free.
    testsupport::ChildProcess holder(testsupport::TestHelperPath("file_testhelper"),
                                     {"lockfolder", path("Maps/z.dat"), "1"}, true);
    ASSERT_TRUE(holder.started());
    // Reading the "0" is also the signal that the helper has the lock by now. Trying before that
    // line arrived could win the lock in this process and fail the test by chance.
    ASSERT_EQ(holder.ReadLine(), std::optional<std::string>("0"));
    EXPECT_EQ(LockFolderOfPath(file.c_str(), FALSE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    // The helper gets no chance to clean up. The lock must therefore be of a kind that goes away
    // with its process, not a leftover such as a lock file.
    holder.Kill();
    mine = LockFolderOfPath(file.c_str(), TRUE);
    EXPECT_NE(mine, INVALID_HANDLE_VALUE);
    CloseHandle(mine);

    EXPECT_EQ(LockFolderOfPath(win(path("nofolder/a.dat")).c_str(), TRUE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A bounded wait for the update lock ends with ERROR_TIMEOUT while another
// holds it, and takes it as soon as the holder lets go.
TEST_F(FileFixture, BoundedWaitForTheFolderUpdateLock) {
    // First a free lock with no waiting time, then a held one with two limits, then a real
    // hand-over between threads, and last a folder that doesn't exist.
    ASSERT_EQ(mkdir(path("Maps").c_str(), 0777), 0);
    const std::u16string file = win(path("Maps/a.dat"));
    HANDLE free = LockFolderOfPathWithin(file.c_str(), 0);
    ASSERT_NE(free, INVALID_HANDLE_VALUE) << "a free lock is had at once";
    CloseHandle(free);

    HANDLE mine = LockFolderOfPath(file.c_str(), FALSE);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    // 0 and 30 must end alike. A held lock gives ERROR_TIMEOUT in this call, where
    // LockFolderOfPath with FALSE gives ERROR_LOCK_VIOLATION.
    for (DWORD wait : {0u, 30u}) {
        SCOPED_TRACE(wait);
        EXPECT_EQ(LockFolderOfPathWithin(win(path("MAPS/b.dat")).c_str(), wait), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    }
    HANDLE second = INVALID_HANDLE_VALUE;
    // The limit is so large that it won't be what ends the wait. The lock may be closed before or
    // after the thread first asks for it, and the thread has to get it in both orders. `second` is
    // read after the join, when the thread can no longer write to it.
    std::thread waiter([&] { second = LockFolderOfPathWithin(file.c_str(), 600000); });
    CloseHandle(mine);
    waiter.join();
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    CloseHandle(second);
    // A missing folder is reported as such, not as a timeout, since there is nothing to wait for.
    EXPECT_EQ(LockFolderOfPathWithin(win(path("nofolder/a.dat")).c_str(), 10), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The names of a folder that begin with a prefix, without regard to case
// (beyond ASCII too), each with whether it is a folder.
TEST_F(FileFixture, ListsTheNamesThatBeginWithAPrefix) {
    for (const char* name : {"map$1.dat", "MAP$2.DAT", "mapx.dat", "other", "map", "\xC3\x84rger$1.dat"})
        WriteAll(path(name), "x");
    ASSERT_EQ(mkdir(path("map$3").c_str(), 0777), 0);
    ASSERT_EQ(symlink(path("map$3").c_str(), path("map$4").c_str()), 0);
    ASSERT_EQ(symlink(path("missing").c_str(), path("map$5").c_str()), 0);
    // A folder is read in no promised order, so the names are sorted before they are compared; by
    // bytes, "MAP" comes before "map". A slash marks what the callback called a folder. The call
    // must report success even when no name matches.
    auto list = [&](const char16_t* prefix) {
        std::vector<std::string> names;
        EXPECT_TRUE(ListFolderNamesW(win(dir_).c_str(), prefix, [&](std::u16string_view name, bool isFolder) {
            names.push_back(Utf16ToUtf8(name) + (isFolder ? "/" : ""));
        }));
        std::sort(names.begin(), names.end());
        return names;
    };
    // "map" and "mapx.dat" lack the "$" and stay out. A link to a folder counts as a folder, and a
    // link whose target is missing is still listed, as something that is not a folder.
    EXPECT_EQ(list(u"map$"), (std::vector<std::string>{"MAP$2.DAT", "map$1.dat", "map$3/", "map$4/", "map$5"}));
    // The file on disk begins with the capital letter and the prefix with the small one, so
    // folding ASCII letters alone would miss it.
    EXPECT_EQ(list(u"\u00E4RGER$"), std::vector<std::string>{"\xC3\x84rger$1.dat"});
    EXPECT_EQ(list(u"nothing"), std::vector<std::string>{});
    // An empty prefix matches each name: six files, one folder and two links make 9. The entries
    // "." and ".." are not among them.
    EXPECT_EQ(list(u"").size(), 9u);
    EXPECT_FALSE(ListFolderNamesW(win(path("nofolder")).c_str(), u"", [](std::u16string_view, bool) {}));
}

// Names of a file held with delete access: a second name, the file
// replaced by another and a name removed, each only while the name still
// names the held file.
TEST_F(FileFixture, NamesOfAFileHeldForDeletion) {
    WriteAll(path("a"), "held");
    WriteAll(path("n1"), "first");
    WriteAll(path("n2"), "second");
    WriteAll(path("other"), "other");
    const std::u16string a = win(path("a"));
    // DELETE is the one right asked for, with neither reading nor writing. Everything is shared,
    // so the checks can read the file while the handle is open.
    HANDLE held = CreateFileW(a.c_str(), DELETE, sAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    EXPECT_TRUE(LinkHeldFileW(held, a.c_str(), win(path("b")).c_str()));
    EXPECT_EQ(ReadAll(path("b")), "held");
    EXPECT_FALSE(LinkHeldFileW(held, a.c_str(), win(path("b")).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // "other" exists but is a different file from the held one. The call answers
    // ERROR_FILE_NOT_FOUND, as if the name were missing, and makes no link.
    EXPECT_FALSE(LinkHeldFileW(held, win(path("other")).c_str(), win(path("c")).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Exists(path("c")));

    EXPECT_FALSE(DeleteHeldFileNameW(held, win(path("other")).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadAll(path("other")), "other");
    // Takes away one name of two. The file lives on under "a", which the next step needs.
    EXPECT_TRUE(DeleteHeldFileNameW(held, win(path("b")).c_str()));
    EXPECT_FALSE(Exists(path("b")));

    // "n1" moves onto "a". With "b" already removed, this takes the held file's last name, but the
    // handle stays open and lets the next call show what happens once the name leads elsewhere.
    EXPECT_TRUE(ReplaceHeldFileW(held, a.c_str(), win(path("n1")).c_str(), MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(ReadAll(path("a")), "first");
    EXPECT_FALSE(Exists(path("n1")));
    // "a" names another file now.
    EXPECT_FALSE(ReplaceHeldFileW(held, a.c_str(), win(path("n2")).c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadAll(path("n2")), "second");
    CloseHandle(held);

    // New names are taken as written, the folders on the way in any case.
    ASSERT_EQ(mkdir(path("Sub").c_str(), 0777), 0);
    WriteAll(path("Sub/a"), "sub");
    WriteAll(path("Sub/n"), "new");
    // The folder on disk is "Sub". The name is written differently from here on, to show that the
    // held file is recognised through a path in another case.
    const std::u16string spelled = win(path("SUB/a"));
    held = CreateFileW(spelled.c_str(), DELETE, sAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(LinkHeldFileW(held, spelled.c_str(), win(path("SUB/b")).c_str()));
    EXPECT_EQ(ReadAll(path("Sub/b")), "sub");
    EXPECT_TRUE(DeleteHeldFileNameW(held, win(path("SUB/b")).c_str()));
    EXPECT_TRUE(ReplaceHeldFileW(held, spelled.c_str(), win(path("SUB/n")).c_str(), 0));
    EXPECT_EQ(ReadAll(path("Sub/a")), "new");
    CloseHandle(held);
}

// Who holds a file so that it cannot be deleted: opens that only read it
// are told from those kept as a lock and from writers.
TEST_F(FileFixture, HoldersOfAFile) {
    WriteAll(path("f"), "data");
    const std::u16string f = win(path("f"));
    // What counts is whether the open keeps others from deleting: the row that shares deletion
    // gives FILE_HOLDERS_NONE. Among the rest, a reader that lets others read gives
    // FILE_HOLDERS_READERS, while write access, refusing to share reads or a mark as lock gives
    // FILE_HOLDERS_OTHER.
    struct Case {
        const char* name;
        DWORD access, share;
        bool lock;
        DWORD holders;
    } cases[] = {
        {"reader", R, FILE_SHARE_READ, false, FILE_HOLDERS_READERS},
        {"reader sharing writes", R, FILE_SHARE_READ | FILE_SHARE_WRITE, false, FILE_HOLDERS_READERS},
        {"reader sharing deletion", R, sAll, false, FILE_HOLDERS_NONE},
        {"read lock", R, FILE_SHARE_READ, true, FILE_HOLDERS_OTHER},
        {"writer", R | W, FILE_SHARE_READ, false, FILE_HOLDERS_OTHER},
        {"exclusive", R | W, 0, false, FILE_HOLDERS_OTHER},
        {"reader denying reads", R, 0, false, FILE_HOLDERS_OTHER},
    };
    EXPECT_EQ(QueryFileHolders(f.c_str()), FILE_HOLDERS_NONE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = CreateFileW(f.c_str(), c.access, c.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Without the mark this row would be the same open as "reader", so it shows that the mark
        // alone moves the answer from readers to other.
        if (c.lock) {
            EXPECT_TRUE(MarkFileAsLock(h));
        }
        EXPECT_EQ(QueryFileHolders(f.c_str()), c.holders);
        CloseHandle(h);
        EXPECT_EQ(QueryFileHolders(f.c_str()), FILE_HOLDERS_NONE) << "the mark goes with the handle";
    }
    // A missing file has no holders; the answer is the same as for a file that nobody has open.
    EXPECT_EQ(QueryFileHolders(win(path("missing")).c_str()), FILE_HOLDERS_NONE);
}

struct CopyCase {
    const char* name;
    bool destinationExists;
    BOOL failIfExists;
    DWORD expected;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// A taken destination is ERROR_FILE_EXISTS for a copy, whereas the moves above report
// ERROR_ALREADY_EXISTS.
const CopyCase kCopyCases[] = {
    {"FailIfExistsOnExisting", true, TRUE, ERROR_FILE_EXISTS},
    {"OverwriteExisting", true, FALSE, 0},
    {"FailIfExistsOnFresh", false, TRUE, 0},
};

class CopyTable : public FileFixture, public ::testing::WithParamInterface<CopyCase> {};

// The source is read-only, and the copy must end up read-only as well. The content and the time
// thus have to reach the destination even though its finished state forbids writing. A refused
// copy leaves both files as they were.
TEST_P(CopyTable, CopiesContentTimeAndAttributes) {
    const CopyCase& c = GetParam();
    const std::string from = path("from.txt"), to = path("to.txt");
    WriteAll(from, "copied content");
    struct timespec times[2] = {{1400000000, 0}, {1400000000, 700}};
    ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
    // Comes after the time was set, so the test also counts on this call leaving the modification
    // time alone.
    ASSERT_TRUE(SetFileAttributesW(win(from).c_str(), FILE_ATTRIBUTE_READONLY));
    if (c.destinationExists) WriteAll(to, "old target");

    BOOL ok = CopyFileW(win(from).c_str(), win(to).c_str(), c.failIfExists);
    EXPECT_EQ(ok ? 0 : GetLastError(), c.expected);
    EXPECT_EQ(ReadAll(from), "copied content");
    if (c.expected != 0) {
        EXPECT_EQ(ReadAll(to), "old target");
        return;
    }
    EXPECT_EQ(ReadAll(to), "copied content");
    struct stat st;
    ASSERT_EQ(stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 700);
    EXPECT_EQ(GetFileAttributesW(win(to).c_str()), FILE_ATTRIBUTE_READONLY);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyTable, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy that makes its destination gives it the source's permission bits,
// whatever the umask; a destination that exists keeps its own. Files that
// CreateFileW makes still take 0666 less the umask.
TEST_F(FileFixture, CopyMadeTakesItsSourcesMode) {
    struct Case {
        mode_t umask;
        int source;
        int destination;  // the destination's mode before; -1: none
        int copy;
    };
    // With umask 077 and a source of 0755, a file made in the ordinary way would lose the bits for
    // group and others and get 0700; the copy must get 0755. In the last row the destination
    // exists with 0644 and keeps that, although the source has 0600.
    const Case cases[] = {
        {0, 0600, -1, 0600}, {0, 0640, -1, 0640}, {022, 0664, -1, 0664},
        {077, 0755, -1, 0755}, {0, 0600, 0644, 0644},
    };
    const std::string from = path("from.dat"), to = path("to.dat");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " source " << c.source
                                        << " destination " << c.destination);
        // Removes the copy of the row before, so that a row with -1 really finds no destination.
        std::remove(to.c_str());
        WriteAll(from, "content");
        ASSERT_EQ(chmod(from.c_str(), static_cast<mode_t>(c.source)), 0);
        if (c.destination >= 0) {
            WriteAll(to, "old");
            ASSERT_EQ(chmod(to.c_str(), static_cast<mode_t>(c.destination)), 0);
        }
        // A named object, so that it lasts until the end of the loop's body; a temporary would be
        // gone before the copy. The files are prepared above it, outside its reach.
        testsupport::UmaskSwitch mask(c.umask);
        ASSERT_TRUE(CopyFileW(win(from).c_str(), win(to).c_str(), FALSE));
        EXPECT_EQ(ReadAll(to), "content");
        EXPECT_EQ(testsupport::PermissionsOf(to), c.copy);
    }
    for (const mode_t umask : {mode_t(0), mode_t(022), mode_t(077)}) {
        testsupport::UmaskSwitch mask(umask);
        const std::string made = path("made.dat");
        std::remove(made.c_str());
        HANDLE h = CreateFileW(win(made).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        // The three masks give 0666, 0644 and 0600.
        EXPECT_EQ(testsupport::PermissionsOf(made), static_cast<int>(0666 & ~umask)) << std::oct << umask;
    }
}

// A copy that made its destination before it opened the source would leave an empty file "to"
// here.
TEST_F(FileFixture, CopyOfMissingSourceMakesNothing) {
    EXPECT_FALSE(CopyFileW(win(path("none")).c_str(), win(path("to")).c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Exists(path("to")));
}

// ---- folders ------------------------------------------------------------------------------------

TEST_F(FileFixture, FolderCreationAndRemovalErrors) {
    const std::string d = path("d");
    ASSERT_TRUE(CreateDirectoryW(win(d).c_str(), nullptr));
    WriteAll(path("file"), "f");
    WriteAll(d + "/inside", "i");
    // The calls are wrapped so that they run in the loop and not while the table is built. That
    // way the last error read there belongs to the call just made.
    struct Step {
        const char* name;
        std::function<BOOL()> call;
        DWORD error;
    };
    const Step steps[] = {
        {"CreateExisting", [&] { return CreateDirectoryW(win(d).c_str(), nullptr); }, ERROR_ALREADY_EXISTS},
        {"CreateInMissing", [&] { return CreateDirectoryW(win(path("no/d")).c_str(), nullptr); },
         ERROR_PATH_NOT_FOUND},
        {"RemoveNotEmpty", [&] { return RemoveDirectoryW(win(d).c_str()); }, ERROR_DIR_NOT_EMPTY},
        {"RemoveFile", [&] { return RemoveDirectoryW(win(path("file")).c_str()); }, ERROR_DIRECTORY},
        {"RemoveMissing", [&] { return RemoveDirectoryW(win(path("none")).c_str()); }, ERROR_FILE_NOT_FOUND},
        {"DeleteFolder", [&] { return DeleteFileW(win(d).c_str()); }, ERROR_ACCESS_DENIED},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_FALSE(step.call());
        EXPECT_EQ(GetLastError(), step.error);
    }
    // The folder could not be removed while this file was in it, so the file goes first and the
    // same call on the folder then succeeds.
    EXPECT_TRUE(DeleteFileW(win(d + "/inside").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(win(d).c_str()));
    EXPECT_FALSE(Exists(d));
}

// ---- transfers ------------------------------------------------------------------------------------

TEST_F(FileFixture, OverlappedTransfersAtOffsets) {
    HANDLE h = open(path("ov.bin"), R | W, 0, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // An auto-reset event that starts unsignalled: a wait that succeeds also takes the signal
    // away.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);

    OVERLAPPED ov = {};
    ov.hEvent = ev;
    // The file is empty, so writing at 10 leaves bytes 0 to 9 as a gap that reads as zeros.
    ov.Offset = 10;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "tail", 4, nullptr, &ov));
    // The record holds the status in Internal and the byte count in InternalHigh. No count pointer
    // was passed, so this is where the 4 has to be found.
    EXPECT_EQ(ov.Internal, 0u);
    EXPECT_EQ(ov.InternalHigh, 4u);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    // Told to wait, although the wait above has already used up the event's signal. The call has
    // to see from the record that the transfer is over, or it would hang.
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(n, 4u);

    // Clearing the record sets its offset back to 0 and drops the event too, which is why the
    // event is put in again each time.
    ov = {};
    ov.hEvent = ev;
    ASSERT_TRUE(WriteFile(h, "head", 4, nullptr, &ov));
    // "head" fills 0 to 3, the gap 4 to 9 and "tail" 10 to 13, 14 bytes in all.
    EXPECT_EQ(ReadAll(path("ov.bin")), std::string("head") + std::string(6, '\0') + "tail");

    char buf[8] = {};
    ov = {};
    ov.hEvent = ev;
    ov.Offset = 11;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, nullptr, &ov));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
    // 8 bytes were asked for from offset 11, but the file ends at 14, so 3 arrive. A short read is
    // a success.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(buf, 3), "ail");

    // At the end of the file an overlapped read reports ERROR_HANDLE_EOF,
    // through the call and through the record.
    ov = {};
    ov.hEvent = ev;
    // Exactly the size of the file, the first offset at which nothing is left to read.
    ov.Offset = 14;
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_EQ(n, 0u);

    // An overlapped handle needs its record.
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(ev);
}

TEST_F(FileFixture, SynchronousReadsWritesAndPositions) {
    HANDLE h = open(path("s.bin"), R | W, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    char buf[16];
    // At the end: success with 0 bytes.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);

    // The file has 10 bytes, and 4 back from the end is position 6.
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "6789");
    // Before the start: refused, position unchanged.
    EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), 131u);
    LARGE_INTEGER pos = {}, zero = {};
    ASSERT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_CURRENT));
    // The read before went to the end, position 10. The refused step would have led to -10.
    EXPECT_EQ(pos.QuadPart, 10);

    // Beyond 4 GiB through the high half; the file grows sparse at SetEndOfFile.
    LONG high = 1;
    // The high half of 1 makes the target 4294967296 + 5. The low half is returned and the high
    // half written back through the pointer.
    EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
    EXPECT_EQ(high, 1);
    // A low half may happen to equal INVALID_SET_FILE_POINTER, so callers tell success from
    // failure by the last error, which a success must set to zero.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    ASSERT_TRUE(SetEndOfFile(h));
    DWORD sizeHigh = 0;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 5u);
    EXPECT_EQ(sizeHigh, 1u);
    // Without a high half the position must fit in 32 bits.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Also when only asked where the position is; asking moves nothing.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Asked twice, so that the second answer shows that the first question didn't move the
    // position.
    for (int ask = 0; ask < 2; ++ask) {
        ASSERT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_CURRENT));
        EXPECT_EQ(pos.QuadPart, (1LL << 32) + 5);
    }

    // Sets the end back to 3, which cuts the file from over 4 GiB to "012".
    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_BEGIN), 3u);
    ASSERT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size = {};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 3);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_EQ(ReadAll(path("s.bin")), "012");
}

TEST_F(FileFixture, FileTimesRoundTrip) {
    HANDLE h = open(path("t.bin"), R | W, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 2001-02-03 04:05:06.7890123 UTC and a second, earlier access time.
    const FILETIME write = fileTime(126256467067890123ull);
    // Ends in a single unit of 100 ns, so a conversion that rounds to microseconds would be
    // noticed.
    const FILETIME access = fileTime(126000000000000001ull);
    ASSERT_TRUE(SetFileTime(h, nullptr, &access, &write));
    FILETIME c = {}, a = {}, w = {};
    ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
    EXPECT_EQ(quad(w), quad(write));
    EXPECT_EQ(quad(a), quad(access));
    // The creation time was passed as null and isn't under the test's control, so it just has to
    // be there.
    EXPECT_NE(quad(c), 0u);

    // A null or zero time leaves that time alone.
    const FILETIME zero = {0, 0};
    // 10000000 units of 100 ns are one second.
    const FILETIME later = fileTime(quad(write) + 10000000);
    ASSERT_TRUE(SetFileTime(h, nullptr, &zero, &later));
    ASSERT_TRUE(GetFileTime(h, nullptr, &a, &w));
    EXPECT_EQ(quad(a), quad(access));
    EXPECT_EQ(quad(w), quad(later));

    struct stat st;
    ASSERT_EQ(stat(path("t.bin").c_str(), &st), 0);
    // 126256467067890123 less 116444736000000000 is 9811731067890123 units, that is 981173106 s
    // and 7890123 units, or 789012300 ns. The 1 is the second added for `later`.
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106 + 1);
    EXPECT_EQ(st.st_mtim.tv_nsec, 789012300);

    HANDLE ro = open(path("t.bin"), R, sAll, OPEN_EXISTING);
    ASSERT_EQ(ro, INVALID_HANDLE_VALUE) << "the writer shares nothing";
    closeHandle(h);
    ro = open(path("t.bin"), R, sAll, OPEN_EXISTING);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    // The handle was opened for reading, which isn't enough to change times.
    EXPECT_FALSE(SetFileTime(ro, nullptr, nullptr, &write));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// ---- wrapped descriptors -----------------------------------------------------------------------------

struct BrokenCase {
    const char* name;
    bool socket;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenReader : public FileFixture, public ::testing::WithParamInterface<BrokenCase> {};

// Writing to a pipe or socket whose other end is closed raises SIGPIPE, which by default ends the
// process. The layer has to turn that into ERROR_BROKEN_PIPE, for both kinds of descriptor.
TEST_P(BrokenReader, WriteFailsInsteadOfKillingTheProcess) {
    int fds[2];
    if (GetParam().socket)
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    else
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);  // the reader goes away
    HANDLE h = WrapFileDescriptor(fds[1], false);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(h), FILE_TYPE_PIPE);
    // Starts at a value that can't be the result, so the 0 checked below must have been written by
    // the failing call.
    DWORD n = 99;
    EXPECT_FALSE(WriteFile(h, "data", 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(n, 0u);
    // A layer that blocked the signal during the write, but didn't take it away, would leave it
    // pending, and it would strike as soon as it was unblocked.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE is left waiting";
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1) << "a borrowed descriptor stays open";
    close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BrokenReader,
                         ::testing::Values(BrokenCase{"Pipe", false}, BrokenCase{"Socket", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileFixture, WrappedNonBlockingPipeDeliversEveryByte) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    // One MiB is far more than a pipe holds by default, so the non-blocking write end fills up on
    // the way. WriteFile has to wait for room and go on, not report a short or failed write.
    std::string data(1 << 20, '\0');
    // i * 7 alone repeats after 256 bytes; i / 251 adds one more every 251 bytes, so lost or
    // swapped blocks change the content. Byte 251 is 1757 + 1 = 1758, which leaves 222 in one
    // byte.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    std::string received;
    std::thread reader([&] {
        int fl = fcntl(fds[0], F_GETFL);
        // The reader wants to block until data comes. The two ends of a pipe keep their flags
        // separately, so the write end stays non-blocking.
        fcntl(fds[0], F_SETFL, fl & ~O_NONBLOCK);
        char buf[4096];
        ssize_t r;
        while ((r = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(r));
    });
    HANDLE h = WrapFileDescriptor(fds[1], true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
    // Moving a pipe's position is refused; a borrowed one is never moved.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_TRUE(CloseHandle(h));  // owned: closes the write end, the reader ends
    // The reader must be done before `received` is looked at and its descriptor closed.
    reader.join();
    close(fds[0]);
    // Compared as a bool, so that a failure doesn't print two strings of a MiB each.
    EXPECT_TRUE(received == data);
}

// The borrowed descriptor's position belongs to its owner, so seeking through the handle is
// refused while asking for the position works. Reading does go through the descriptor and takes
// its position from 2 to 4, which the owner then sees.
TEST_F(FileFixture, BorrowedDescriptorIsNeitherMovedNorClosed) {
    const std::string f = path("b.txt");
    WriteAll(f, "abcdef");
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
    HANDLE h = WrapFileDescriptor(fd, false);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 2u);
    char buf[8];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, buf, 2, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "cd");
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
    close(fd);
}

// Asking for the same standard handle again must give the same value, so a caller that compares
// handles or asks many times doesn't pile up new ones. An unknown number gives
// INVALID_HANDLE_VALUE.
TEST_F(FileFixture, StandardHandlesAreWrappedOnce) {
    HANDLE out1 = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE out2 = GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(out1, INVALID_HANDLE_VALUE);
    EXPECT_EQ(out1, out2);
    EXPECT_NE(GetStdHandle(STD_ERROR_HANDLE), out1);
    EXPECT_EQ(FileDescriptorOfHandle(GetStdHandle(STD_INPUT_HANDLE)), 0);
    EXPECT_EQ(FileDescriptorOfHandle(out1), 1);
    EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    HANDLE h = WrapFileDescriptor(devnull, true);
    EXPECT_EQ(GetFileType(h), FILE_TYPE_CHAR);
    CloseHandle(h);
    EXPECT_EQ(fcntl(devnull, F_GETFD), -1) << "an owned descriptor is closed with its handle";
}

// ---- names of modules and free space ------------------------------------------------------------------

TEST_F(FileFixture, ModuleFileNames) {
    WCHAR buf[1024];
    DWORD n = GetModuleFileNameW(nullptr, buf, 1024);
    ASSERT_GT(n, 0u);
    std::u16string program(buf, n);
    char self[4096];
    // readlink doesn't terminate what it writes, so the string below is built from the returned
    // length.
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    EXPECT_EQ(program, WindowsPathFromLinux(std::string(self, static_cast<std::size_t>(len))));

    // Too small: cut to size - 1 characters plus a terminator; size returned.
    WCHAR small[6];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 6), 6u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(small), program.substr(0, 5));

    // A library named by an address inside it.
    void* inLibrary = reinterpret_cast<void*>(&CreateFileW);
    // The module is given as the address of a function in it, here CreateFileW, and the answer is
    // the path of the library that holds that address.
    n = GetModuleFileNameW(static_cast<HMODULE>(inLibrary), buf, 1024);
    ASSERT_GT(n, 0u);
    std::string library = Utf16ToUtf8(std::u16string(buf, n));
    EXPECT_NE(library.find("zelsv_platform"), std::string::npos) << library;
}

TEST_F(FileFixture, DiskFreeSpace) {
    ULARGE_INTEGER avail = {}, total = {}, free = {};
    ASSERT_TRUE(GetDiskFreeSpaceExW(win(dir_).c_str(), &avail, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    // What the caller may use can be less than what is free, because a file system may hold back a
    // part for privileged users.
    EXPECT_LE(avail.QuadPart, free.QuadPart);
    EXPECT_LE(free.QuadPart, total.QuadPart);
    EXPECT_FALSE(GetDiskFreeSpaceExW(win(path("no/such")).c_str(), &avail, &total, &free));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
