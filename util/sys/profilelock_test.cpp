/*
 * Checks the three scopes that protect the settings store: the named mutex between processes, the
 * recursive lock between threads and the nesting read-only flag. A second thread stands in for
 * another process, since mutex ownership belongs to a thread. Atomic flags fix the order of the
 * steps, so a check runs while the lock is known to be held or released.
 */
#include "util/sys/profilelock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/handles.h"
#include "platform/sync.h"
#include "util/sys/profile.h"

namespace {

// A settings path no other test process uses.
CString UniquePath(const char* tag) {
    CString path;
    // The process id keeps test runs going on at the same time from sharing one named mutex.
    path.Format(u"C:\\zelsv-locktest\\%S-%d.ini", tag, static_cast<int>(getpid()));
    return path;
}

TEST(SettingsMutex, NameComesFromTheFirstPath) {
    _csMutex mutex;
    // Without a handle from Create, Wait fails at once and opens nothing, so the Release after it
    // has nothing to do.
    EXPECT_FALSE(mutex.Wait());  // not created yet
    mutex.Release();
    mutex.Create(u"C:\\data\\app.ini");
    EXPECT_EQ(mutex.GetName().ToUtf8(), "C__data_app.ini");
    const HANDLE created = mutex.m_hCreated;
    ASSERT_NE(created, nullptr);
    mutex.Create(u"D:\\other\\b.ini");
    EXPECT_EQ(mutex.GetName().ToUtf8(), "C__data_app.ini");
    // Both name and handle stay: a second Create must not move the process to a different mutex.
    EXPECT_EQ(mutex.m_hCreated, created);
}

TEST(SettingsMutex, SeparatesHoldersOfTheSameName) {
    const CString path = UniquePath("sep");
    _csMutex mine;
    mine.Create(path);
    ASSERT_TRUE(mine.Wait());

    // Another holder of the same name (as another process would be) cannot
    // have it within the wait, and can once it is released.
    BOOL whileHeld = TRUE, afterRelease = FALSE;
    std::atomic<bool> firstDone{false}, released{false};
    std::thread other([&] {
        _csMutex theirs;
        // Creating a mutex under an existing name yields a handle to the same mutex, although the
        // two objects share no memory.
        theirs.Create(path);
        // This wait runs its full 3 seconds, because the main thread releases after firstDone is
        // set.
        whileHeld = theirs.Wait();
        // Needed even after a failed wait: Wait has opened a handle by then, and the next Wait
        // would overwrite it unclosed.
        theirs.Release();
        firstDone = true;
        while (!released) std::this_thread::yield();
        afterRelease = theirs.Wait();
        theirs.Release();
    });
    while (!firstDone) std::this_thread::yield();
    mine.Release();
    released = true;
    other.join();
    EXPECT_FALSE(whileHeld);
    EXPECT_TRUE(afterRelease);
}

TEST(SettingsMutex, ManyWaitsLeaveNoHandles) {
    _csMutex mutex;
    mutex.Create(UniquePath("count"));
    // Counted after Create, whose handle stays open for the object's life.
    const std::size_t before = HandleCount();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(mutex.Wait());
        mutex.Release();
    }
    EXPECT_EQ(HandleCount(), before);
    EXPECT_EQ(mutex.m_hOpened, nullptr);
}

TEST(SettingsMutex, AutoLockReleasesWhetherOrNotItLocked) {
    g_csMutex.Create(UniquePath("global"));
    // An earlier Create in this process would have fixed another name, so the actual one is read
    // back.
    const CString name = g_csMutex.GetName();
    {
        _autoLock unlocked;  // never locked: its release changes nothing
        EXPECT_FALSE(unlocked.m_locked);
    }
    {
        _autoLock lock;
        ASSERT_TRUE(lock.Lock());
        EXPECT_TRUE(lock.m_locked);
    }
    // Released: another thread takes it at once.
    BOOL taken = FALSE;
    std::thread other([&] {
        HANDLE h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
        // A wait of 0 ms succeeds only if the mutex is free at this moment.
        taken = h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        if (taken) ReleaseMutex(h);
        if (h) CloseHandle(h);
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST(SettingsLock, RecursiveWithinAThreadExclusiveAcrossThreads) {
    std::atomic<int> stage{0};
    std::thread other;
    {
        _csLock outer(u"Profile");
        {
            _csLock inner(u"Profile");  // the same thread enters again
        }
        other = std::thread([&] {
            stage = 1;
            _csLock lock(u"Profile");
            stage = 2;
        });
        while (stage == 0) std::this_thread::yield();
        // Gives the other thread time to get past the lock if it wrongly could.
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        EXPECT_EQ(stage.load(), 1);  // still waiting for the lock this thread holds
    }
    // The join stands outside the block because the other thread cannot finish until outer is
    // gone.
    other.join();
    EXPECT_EQ(stage.load(), 2);
}

TEST(SettingsReadOnly, ScopesNest) {
    ASSERT_EQ(HxProfile::GetProfileReadOnly(), 0);
    {
        _csReadOnly outer(1);
        EXPECT_EQ(HxProfile::GetProfileReadOnly(), 1);
        {
            _csReadOnly inner(0);
            EXPECT_EQ(HxProfile::GetProfileReadOnly(), 0);
        }
        // The inner scope restores the value it found, 1, and does not simply clear the flag.
        EXPECT_EQ(HxProfile::GetProfileReadOnly(), 1);
    }
    EXPECT_EQ(HxProfile::GetProfileReadOnly(), 0);
}

}  // namespace
