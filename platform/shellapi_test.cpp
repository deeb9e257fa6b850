/*
 * Tests deleting through SHFileOperationW against real files, with the user's trash redirected
 * into a temporary tree. The fixture points XDG_DATA_HOME at that tree before each test and puts
 * the old value back afterwards, so the real trash isn't touched. Tests create files, run the
 * Delete helper with a set of flags and then look at the original place, the trash and its
 * records. They cover recycling, plain deletion, refused files, a trash that can't be created and
 * unsupported operations.
 */
#include "platform/shellapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Files and the user's trash in one temporary tree (one file system).
class ShellDelete : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        const char* old = std::getenv("XDG_DATA_HOME");
        // Kept apart from the value, because a variable that was unset must be removed again in
        // TearDown and not set to an empty string.
        hadData_ = old != nullptr;
        if (old) oldData_ = old;
        setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
    }
    void TearDown() override {
        if (hadData_)
            setenv("XDG_DATA_HOME", oldData_.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }

    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
    std::u16string Win(const std::string& name) const { return WindowsPathFromLinux(Path(name)); }
    std::string Trash(const std::string& sub) const { return dir_.path() + "/data/Trash/" + sub; }

    // Runs FO_DELETE on the names (each closed by a zero, then a second zero).
    int Delete(std::initializer_list<std::u16string> names, FILEOP_FLAGS flags) {
        // Two names "a" and "b" become a, zero, b, zero, zero. The string has to outlive the call,
        // since the structure only points into it.
        std::u16string list;
        for (const auto& n : names) list += n + u'\0';
        list += u'\0';
        SHFILEOPSTRUCTW op{};
        op.wFunc = FO_DELETE;
        op.pFrom = list.c_str();
        op.fFlags = flags;
        // Starts as TRUE so that the check after the call proves the function cleared it, on
        // refusals as well as on success.
        op.fAnyOperationsAborted = TRUE;
        int rc = SHFileOperationW(&op);
        EXPECT_FALSE(op.fAnyOperationsAborted);
        return rc;
    }

    testsupport::TempDir dir_{"shellapi"};
    bool hadData_ = false;
    std::string oldData_;
};

constexpr FILEOP_FLAGS kRecycle = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO | FOF_NOERRORUI;

TEST_F(ShellDelete, RecycledFilesGoToTheTrashWithARestoreRecord) {
    WriteAll(Path("a b.txt"), "first");
    WriteAll(Path("c.txt"), "second");
    EXPECT_EQ(Delete({Win("a b.txt"), Win("c.txt")}, kRecycle), 0);
    EXPECT_FALSE(Exists(Path("a b.txt")));
    EXPECT_FALSE(Exists(Path("c.txt")));
    EXPECT_EQ(ReadAll(Trash("files/a b.txt")), "first");
    EXPECT_EQ(ReadAll(Trash("files/c.txt")), "second");
    const std::string info = ReadAll(Trash("info/a b.txt.trashinfo"));
    // rfind with position 0 tests only for a prefix, which leaves out the deletion date that
    // differs on each run. The space in the file name must appear as %20.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + dir_.path() + "/a%20b.txt\nDeletionDate=", 0), 0u) << info;

    // A second file of the same name takes another name in the trash.
    WriteAll(Path("c.txt"), "third");
    EXPECT_EQ(Delete({Win("c.txt")}, kRecycle), 0);
    // The earlier file must keep its name and contents; the newcomer gets the suffix, in both the
    // files and the info folder.
    EXPECT_EQ(ReadAll(Trash("files/c.txt")), "second");
    EXPECT_EQ(ReadAll(Trash("files/c.txt.2")), "third");
    EXPECT_TRUE(Exists(Trash("info/c.txt.2.trashinfo")));
}

TEST_F(ShellDelete, WithoutUndoTheFileIsDeleted) {
    WriteAll(Path("a.txt"), "x");
    EXPECT_EQ(Delete({Win("a.txt")}, FOF_SILENT | FOF_NOCONFIRMATION), 0);
    EXPECT_FALSE(Exists(Path("a.txt")));
    // Shows that the file was removed outright, not moved to the trash without being asked.
    EXPECT_FALSE(Exists(Trash("files/a.txt")));
}

TEST_F(ShellDelete, RefusalsLeaveTheFileWhereItIs) {
    WriteAll(Path("held.txt"), "x");
    WriteAll(Path("ro.txt"), "x");
    ASSERT_TRUE(SetFileAttributesW(Win("ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    testsupport::RemoveTree(Path("folder"));
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
    // Shares reading but not deleting, which is what makes the recycling of this file fail. The
    // handle has to stay open until the loop is done.
    HANDLE held = CreateFileW(Win("held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    struct Case {
        std::string name;
        int code;
    } cases[] = {
        {"held.txt", static_cast<int>(ERROR_SHARING_VIOLATION)},   // open without delete sharing
        {"ro.txt", static_cast<int>(ERROR_ACCESS_DENIED)},
        {"folder", static_cast<int>(ERROR_ACCESS_DENIED)},
        {"missing.txt", static_cast<int>(ERROR_FILE_NOT_FOUND)},
    };
    // Each case runs alone, because a list stops at its first failure and the later names would
    // never be tried.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Delete({Win(c.name)}, kRecycle), c.code);
        // A refusal must leave no trace in the trash: neither a moved file nor a record for a file
        // that never arrived.
        EXPECT_FALSE(Exists(Trash("files/" + c.name)));
        EXPECT_FALSE(Exists(Trash("info/" + c.name + ".trashinfo")));
    }
    EXPECT_TRUE(Exists(Path("held.txt")));
    EXPECT_TRUE(Exists(Path("ro.txt")));
    EXPECT_TRUE(Exists(Path("folder")));
    CloseHandle(held);
    SetFileAttributesW(Win("ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(ShellDelete, NoTrashNoRecycling) {
    // The trash cannot be made where a file stands in its way.
    WriteAll(dir_.path() + "/data", "not a folder");
    WriteAll(Path("a.txt"), "x");
    // Only failure is required here, not a particular code; what matters is that the file isn't
    // deleted for good when it can't be recycled.
    EXPECT_NE(Delete({Win("a.txt")}, kRecycle), 0);
    EXPECT_TRUE(Exists(Path("a.txt")));
}

TEST_F(ShellDelete, OnlyDeletingIsOffered) {
    WriteAll(Path("a.txt"), "x");
    // The first added zero closes the name and the second closes the list.
    const std::u16string list = Win("a.txt") + u'\0' + u'\0';
    for (UINT func : {FO_MOVE, FO_COPY, FO_RENAME}) {
        SHFILEOPSTRUCTW op{};
        op.wFunc = func;
        op.pFrom = list.c_str();
        // Both lists are valid, so the operation code is the only reason left for the refusal.
        op.pTo = list.c_str();
        EXPECT_EQ(SHFileOperationW(&op), static_cast<int>(ERROR_CALL_NOT_IMPLEMENTED));
    }
    EXPECT_TRUE(Exists(Path("a.txt")));
    EXPECT_EQ(SHFileOperationW(nullptr), static_cast<int>(ERROR_INVALID_PARAMETER));
}

}  // namespace
