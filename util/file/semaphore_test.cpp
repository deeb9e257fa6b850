/*
 * Exercises the two-file lock within one process, between processes through a helper program and
 * against lock files prepared by hand, and then the comparison of two paths for naming one file.
 * The fixture hands each test a temporary folder and the names of both lock files in it. A lock is
 * judged by what IsLocked() reports and by which files stand on disk. Several locks live in inner
 * scopes so that their destructors have run before the next check.
 */
#include "util/file/semaphore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/afxfile.h"
#include "platform/cstring.h"
#include "tests/support/helperprocess.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::ChildProcess;
using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

class SemaphoreTest : public ::testing::Test {
protected:
    // Must stay the first member: base is built from it, and sem1 and sem2 from base, in order of
    // declaration.
    TempDir dir{"semaphore"};
    std::string base = dir.path() + "/settings.ini";
    std::string sem1 = base + ".sem1";
    std::string sem2 = base + ".sem2";
    CString Base() const { return CString::FromUtf8(base); }
    size_t Entries() const {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
        return n;
    }
};

TEST_F(SemaphoreTest, HeldLockShowsInBothFilesAndLeavesNothingBehind) {
    {
        HxSemaphore lock(Base());
        ASSERT_TRUE(lock.IsLocked());
        EXPECT_EQ(ReadAll(sem1), std::string("\x5F\x73\x65\x6D\x61\x70\x68\x6F\x72\x65\x0D\x0A", 12));
        EXPECT_EQ(ReadAll(sem2), "_semaphore\r\n");

        // A second contender in this process fails at once and, giving up,
        // cannot delete the files the holder keeps open.
        {
            // The constructor stops at the first file, before the pause. Its name is already
            // stored, so the destructor still tries to delete that file; the second name is still
            // empty.
            HxSemaphore second(Base());
            EXPECT_FALSE(second.IsLocked());
        }
        EXPECT_TRUE(Exists(sem1));
        EXPECT_TRUE(Exists(sem2));
        EXPECT_TRUE(lock.IsLocked());

        lock.Release();
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_FALSE(Exists(sem1));
        EXPECT_FALSE(Exists(sem2));
        lock.Release();  // a second release is harmless
    }
    HxSemaphore again(Base());
    EXPECT_TRUE(again.IsLocked());
}

TEST_F(SemaphoreTest, ClosedLeftoverDoesNotBlock) {
    WriteAll(sem1, "_semaphore\r\n");
    WriteAll(sem2, "old");
    {
        HxSemaphore lock(Base());
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_EQ(ReadAll(sem2), "_semaphore\r\n");
    }
    EXPECT_FALSE(Exists(sem1));
    EXPECT_FALSE(Exists(sem2));
}

TEST_F(SemaphoreTest, SecondFileHeldElsewhereGivesTheFirstUp) {
    CFile holder;
    ASSERT_TRUE(holder.Open(CString::FromUtf8(sem2), CFile::modeReadWrite | CFile::modeCreate));
    {
        HxSemaphore lock(Base());
        EXPECT_FALSE(lock.IsLocked());
        // Checked while the object lives: the constructor itself gave the first file back, not the
        // destructor.
        EXPECT_FALSE(Exists(sem1));
    }
    EXPECT_TRUE(Exists(sem2));  // the other holder's file stays
}

TEST_F(SemaphoreTest, EmptyOrNullBaseTakesNothing) {
    HxSemaphore empty(u"");
    HxSemaphore none(nullptr);
    EXPECT_FALSE(empty.IsLocked());
    EXPECT_FALSE(none.IsLocked());
    EXPECT_EQ(Entries(), 0u);
}

TEST_F(SemaphoreTest, SeparatesProcesses) {
    ChildProcess child(testsupport::TestHelperPath("semaphore_testhelper"), {base}, true);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WriteLine("lock"));
    // Waiting for the answer makes sure that the child's attempt is over before this process makes
    // its own.
    ASSERT_EQ(child.ReadLine(), "1");
    {
        HxSemaphore mine(Base());
        EXPECT_FALSE(mine.IsLocked());
    }
    ASSERT_TRUE(child.WriteLine("release"));
    ASSERT_EQ(child.ReadLine(), "released");
    {
        HxSemaphore mine(Base());
        ASSERT_TRUE(mine.IsLocked());
        ASSERT_TRUE(child.WriteLine("lock"));
        EXPECT_EQ(child.ReadLine(), "0");
    }
    // A holder that dies leaves its files closed; they block nobody.
    ASSERT_TRUE(child.WriteLine("lock"));
    ASSERT_EQ(child.ReadLine(), "1");
    // A killed child runs no destructor, so its lock files are closed by the system but not
    // deleted.
    child.Kill();
    EXPECT_TRUE(Exists(sem1));
    HxSemaphore after(Base());
    EXPECT_TRUE(after.IsLocked());
}

TEST_F(SemaphoreTest, IsSameFile) {
    const std::string a = dir.path() + "/Data.txt";
    const std::string copy = dir.path() + "/copy.txt";
    const std::string link = dir.path() + "/link.txt";
    WriteAll(a, "same");
    WriteAll(copy, "same");
    // A hard link gives one file a second name, so both paths lead to the same volume and file
    // index; the copy has equal content but an index of its own.
    ASSERT_EQ(::link(a.c_str(), link.c_str()), 0);
    const CString pa = CString::FromUtf8(a);
    EXPECT_TRUE(IsSameFile(pa, pa));
    EXPECT_TRUE(IsSameFile(pa, CString::FromUtf8(dir.path() + "/DATA.TXT")));
    EXPECT_TRUE(IsSameFile(pa, CString::FromUtf8(link)));
    EXPECT_FALSE(IsSameFile(pa, CString::FromUtf8(copy)));
    EXPECT_FALSE(IsSameFile(pa, CString::FromUtf8(dir.path() + "/missing.txt")));
    EXPECT_FALSE(IsSameFile(CString::FromUtf8(dir.path() + "/missing.txt"), pa));
}

}  // namespace
