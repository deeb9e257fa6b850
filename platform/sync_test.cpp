/*
 * Checks the events, mutexes, critical sections and wait functions by calling them from several
 * threads and, for named mutexes, from helper processes. A global environment points
 * XDG_RUNTIME_DIR at a temporary folder before the tests run, and the mutex lock files land there.
 * Ownership belongs to a thread, so many checks run through OnOtherThread, and promises keep an
 * owning thread alive while the test looks at what it holds. Cross-process tests send a helper one
 * command line and compare its one-line answer. Time-outs of 20 seconds end a blocked waiter when
 * a check has failed, so that its thread can still be joined.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "tests/support/helperprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/waiting.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

namespace {

// Every test process gets a runtime folder of its own for the mutex lock
// files, so that test processes running side by side never share a name.
class RuntimeFolder : public ::testing::Environment {
public:
    // gtest calls this once before the first test. The last argument of setenv overwrites a value
    // inherited from the user's session, so the tests do not touch the user's real mutex folder.
    void SetUp() override {
        folder_.emplace("sync-test");
        ASSERT_TRUE(folder_->ok());
        path = folder_->path();
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    // Destroying the TempDir here, after the last test, rather than in a static destructor keeps
    // the folder in place for as long as tests use it.
    void TearDown() override { folder_.reset(); }
    // Static, because tests read it without an instance: one to look into the lock folder, another
    // to restore the environment variable after unsetting it.
    static inline std::string path;

private:
    std::optional<testsupport::TempDir> folder_;
};

// Registration runs during static initialisation, before the tests start. gtest takes ownership of
// the object, so nothing here deletes it, and the pointer exists only to give the call a place at
// namespace scope.
[[maybe_unused]] auto* const runtimeFolder = ::testing::AddGlobalTestEnvironment(new RuntimeFolder);

// Closes handles at the end of a test.
struct Handles {
    // Handles still to be closed. A test that closes one of them by hand must also clear it from
    // the list, or the destructor closes the same value a second time.
    std::vector<HANDLE> list;
    // Passes the handle through so that a create call can be wrapped in place. Tests read
    // GetLastError after the wrapped call, so nothing in here may change the last error. A null
    // from a failed create is not stored.
    HANDLE operator()(HANDLE h) {
        if (h) list.push_back(h);
        return h;
    }
    ~Handles() {
        for (HANDLE h : list) CloseHandle(h);
    }
};

// Runs `f` on a new thread and waits for it: the thread's own identity is
// what mutex and critical-section ownership is about.
template <class F>
auto OnOtherThread(F f) {
    // The launch policy matters: a deferred call would run on the calling thread, which may
    // already own the lock under test. When this returns the new thread has finished, so a mutex
    // it still owned has lost its owner.
    return std::async(std::launch::async, f).get();
}

// Joins stem, process id and a counter, as in "ev-4711-1" and then "ev-4711-2". The process id
// keeps helpers and parallel test runs apart. The counter is a plain int, so call this from the
// test's own thread.
std::u16string UniqueName(const char* stem) {
    static int n = 0;
    return Utf8ToUtf16(std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n));
}

// A non-waitable kernel object, as a file handle would be.
struct PlainObject : KernelObject {};

}  // namespace

// ---------------------------------------------------------------------------
// Events

TEST(SyncEvent, SetReleasesAllWaitersOrExactlyOne) {
    struct Case {
        BOOL manual;
    };
    for (Case c : {Case{TRUE}, Case{FALSE}}) {
        SCOPED_TRACE(c.manual ? "manual reset" : "auto reset");
        Handles hs;
        HANDLE ev = hs(CreateEventW(nullptr, c.manual, FALSE, nullptr));
        ASSERT_NE(ev, nullptr);
        constexpr int kWaiters = 4;
        // Counts successful waits only. A waiter that times out leaves it unchanged, so a lost
        // wake-up shows as a count that stays too low.
        std::atomic<int> woken{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kWaiters; ++i)
            threads.emplace_back([&] {
                if (WaitForSingleObject(ev, 20000) == WAIT_OBJECT_0) ++woken;
            });
        // The waiters need not be blocked yet. The event stays set until a wait consumes it, so a
        // thread that arrives late still gets through.
        ASSERT_TRUE(SetEvent(ev));
        if (c.manual) {
            EXPECT_TRUE(Eventually([&] { return woken == kWaiters; }));
            EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0) << "stays set";
        } else {
            // Each set lets exactly one waiter through and resets the event.
            for (int released = 1; released <= kWaiters; ++released) {
                // (On failure, stop setting: the waiters then time out.)
                if (!Eventually([&] { return woken >= released; })) {
                    ADD_FAILURE() << "a set released no waiter";
                    break;
                }
                // Reaching the count proves that at least one waiter was released. The pause gives
                // a second one, let through by mistake, time to show up before the exact
                // comparison.
                std::this_thread::sleep_for(30ms);
                if (woken != released) {
                    // Earlier sets account for released - 1 waiters. With released = 2 and woken =
                    // 3, this set let 3 - 2 + 1 = 2 threads through.
                    ADD_FAILURE() << "a set released " << woken - released + 1 << " waiters";
                    break;
                }
                // The set before the loop served the first waiter, so four waiters need three
                // more. A set after the last waiter would find nobody to consume it and leave the
                // event signalled, failing the check below.
                if (released < kWaiters) {
                    EXPECT_TRUE(SetEvent(ev));
                }
            }
            EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "consumed by the waiter";
        }
        for (auto& t : threads) t.join();
    }
}

TEST(SyncEvent, InitialStateResetAndWaitByTheSetter) {
    struct Case {
        BOOL manual, initial;
        DWORD first, second;  // two zero-time waits in a row
    };
    // The first two rows differ in the second wait. A manual-reset event stays set, while the
    // first wait on an auto-reset event resets it, so the second returns WAIT_TIMEOUT.
    const Case cases[] = {
        {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
        Handles hs;
        HANDLE ev = hs(CreateEventW(nullptr, c.manual, c.initial, nullptr));
        EXPECT_EQ(WaitForSingleObject(ev, 0), c.first);
        EXPECT_EQ(WaitForSingleObject(ev, 0), c.second);
        ASSERT_TRUE(SetEvent(ev));
        ASSERT_TRUE(ResetEvent(ev));
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "reset undoes set";
    }
}

TEST(SyncEvent, NamedEventsAreSharedWithinTheProcess) {
    Handles hs;
    const std::u16string name = UniqueName("ev");
    HANDLE a = hs(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The second create finds the first object: its own arguments (auto
    // reset, initially set) do not apply.
    SetLastError(1234);
    // The 1234 stored just before differs from the expected code, so ERROR_ALREADY_EXISTS must
    // come from this call. The create still succeeds and returns a handle.
    HANDLE b = hs(CreateEventW(nullptr, FALSE, TRUE, name.c_str()));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(a, b);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(a));
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0) << "manual reset, as first created";

    const std::u16string global = u"Global\\" + name, local = u"Local\\" + name;
    // The event is set when the loop starts, and each round sets it again at its end. Without
    // that, the reset in the next round would change nothing and could not show that the opened
    // handle reaches the same event.
    for (const std::u16string& n : {name, global, local}) {
        HANDLE o = hs(OpenEventW(EVENT_ALL_ACCESS, FALSE, n.c_str()));
        ASSERT_NE(o, nullptr) << Utf16ToUtf8(n);
        ASSERT_TRUE(ResetEvent(o));
        EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
        ASSERT_TRUE(SetEvent(a));
    }
    // Names are case-sensitive, and a mutex cannot take an event's name.
    std::u16string upper = name;
    // Changes "ev-..." to "Ev-...", a name that differs in case alone. This relies on UniqueName
    // putting the stem first.
    upper[0] = u'E';
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, upper.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The name exists but belongs to another kind of object, so the error is ERROR_INVALID_HANDLE
    // and not ERROR_FILE_NOT_FOUND. The same holds for the open below.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(SyncEvent, BadNamesAndMissingObjects) {
    struct Case {
        std::u16string name;
        DWORD error;
    };
    // The prefix is removed before the rest is judged. "Global\a\b" leaves "a\b", which still has
    // a backslash, and "Global\" leaves no name at all. The last row is one character longer than
    // MAX_PATH.
    const Case cases[] = {
        {u"folder\\name", ERROR_PATH_NOT_FOUND},
        {u"Global\\a\\b", ERROR_PATH_NOT_FOUND},
        {u"Global\\", ERROR_INVALID_NAME},
        {std::u16string(MAX_PATH + 1, u'x'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.name.substr(0, 20)));
        EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(CreateMutexW(nullptr, FALSE, c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A well-formed name that nobody created gives ERROR_FILE_NOT_FOUND. A null name is a wrong
    // argument for an open, although a create accepts null and makes an unnamed object.
    const std::u16string never = UniqueName("never");
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, never.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, never.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SyncEvent, ObjectLivesWhileAHandleRemains) {
    // This test closes its handles by hand instead of using Handles, because the count must be
    // back at this value before the test body ends.
    const std::size_t before = HandleCount();
    const std::u16string name = UniqueName("life");
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    HANDLE b = DuplicateKernelHandle(a);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(CloseHandle(a));
    // The object and its name survive through b.
    EXPECT_TRUE(SetEvent(b));
    HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(CloseHandle(b));
    ASSERT_TRUE(CloseHandle(c));
    // With the last handle the object and its name are gone.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // This check has to come before the create below. No handle has been opened since b was
    // closed, so its old value cannot have been given to a new object yet.
    EXPECT_FALSE(SetEvent(b));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE d = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new object under the old name";
    // The old event was manual-reset and set when its last handle closed. Finding this one unset
    // shows that no state was carried over with the name.
    EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_TIMEOUT);
    CloseHandle(d);
    EXPECT_EQ(HandleCount(), before);
}

TEST(SyncEvent, PulseReleasesOnlyThreadsAlreadyWaiting) {
    Handles hs;
    // Nobody waits: the pulse leaves the event reset, also when it was set.
    for (BOOL manual : {TRUE, FALSE}) {
        HANDLE ev = hs(CreateEventW(nullptr, manual, TRUE, nullptr));
        ASSERT_TRUE(PulseEvent(ev));
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    }
    struct Case {
        BOOL manual;
    };
    for (Case c : {Case{TRUE}, Case{FALSE}}) {
        SCOPED_TRACE(c.manual ? "manual reset" : "auto reset");
        HANDLE ev = hs(CreateEventW(nullptr, c.manual, FALSE, nullptr));
        constexpr int kWaiters = 3;
        std::atomic<int> woken{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kWaiters; ++i)
            threads.emplace_back([&] {
                if (WaitForSingleObject(ev, 20000) == WAIT_OBJECT_0) ++woken;
            });
        // Threads may not be blocked yet when a pulse comes, so pulse until
        // all are through; an auto-reset pulse never releases more than one.
        int pulses = 0;
        // The polled condition has a side effect: each look sends one more pulse. For auto reset
        // the bound is "at most", since a pulse may find no thread blocked. After two pulses woken
        // may be 0, 1 or 2, but not 3. A manual-reset pulse may release all three at once, so no
        // bound applies there.
        EXPECT_TRUE(Eventually([&] {
            ++pulses;
            EXPECT_TRUE(PulseEvent(ev));
            std::this_thread::sleep_for(5ms);
            if (!c.manual) {
                EXPECT_LE(woken, pulses);
            }
            return woken == kWaiters;
        }));
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "left reset";
        for (auto& t : threads) t.join();
    }
}

// ---------------------------------------------------------------------------
// Time-outs and invalid waits

TEST(SyncWait, TimeOutsOnObjectsThatStayUnsignalled) {
    Handles hs;
    HANDLE ev = hs(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE mx = hs(CreateMutexW(nullptr, FALSE, nullptr));
    HANDLE named = hs(CreateMutexW(nullptr, FALSE, UniqueName("busy").c_str()));
    // Another thread holds both mutexes for the length of the test.
    std::promise<void> held, done;
    // The two promises fix the order: held is fulfilled once both mutexes are owned, and done
    // keeps the thread alive until the checks are over. If the thread ended earlier, the mutexes
    // would be abandoned and the waits would succeed with WAIT_ABANDONED instead of timing out.
    std::thread holder([&] {
        WaitForSingleObject(mx, INFINITE);
        WaitForSingleObject(named, INFINITE);
        held.set_value();
        done.get_future().wait();
        ReleaseMutex(named);
        ReleaseMutex(mx);
    });
    held.get_future().wait();
    struct Case {
        const char* what;
        HANDLE h;
    };
    const Case objects[] = {{"event", ev}, {"mutex", mx}, {"named mutex", named}};
    for (const Case& c : objects) {
        // Zero tests the state without blocking, and 40 ms goes through the blocking path, which
        // for the named mutex includes polling for other processes.
        for (DWORD ms : {0u, 40u}) {
            SCOPED_TRACE(testing::Message() << c.what << " " << ms << " ms");
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(WaitForSingleObject(c.h, ms), WAIT_TIMEOUT);
            // Only a lower bound is checked. A busy machine may return late, but a wait must not
            // give up before its time.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
        }
    }
    HANDLE all[] = {ev, mx, named};
    EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_TIMEOUT);
    // Let the holder go only after the last wait. The join then makes sure that it has released
    // both mutexes before hs closes their handles.
    done.set_value();
    holder.join();
}

TEST(SyncWait, InvalidHandlesAndArguments) {
    Handles hs;
    HANDLE ev = hs(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    // A valid, open handle whose object does not derive from WaitableObject. It must be refused
    // because of its type and not because the lookup fails.
    HANDLE plain = hs(InsertHandle(std::make_shared<PlainObject>()));
    // Keeps the value of a handle that is no longer open. The mutex below is created before the
    // last use of this value, so the test relies on new handles not taking it over at once.
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);

    for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE, plain, closed}) {
        // Every round expects the same error. Without this reset, a value left by the round before
        // could hide a wait that fails without setting one.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Events and mutexes refuse each other's operations.
    HANDLE mx = hs(CreateMutexW(nullptr, FALSE, nullptr));
    EXPECT_FALSE(SetEvent(mx));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseMutex(ev));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // 65 copies of one signalled event. Repeats are allowed in a wait for any, so the same array
    // serves for the refused count of 65 and the accepted count of 64.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, ev);
    struct Case {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    };
    HANDLE twice[] = {ev, ev};
    HANDLE withPlain[] = {ev, plain};
    HANDLE withClosed[] = {ev, closed};
    // Each row breaks one rule. In the "not waitable" row the first handle is already signalled,
    // yet the call must fail: the handles are checked before a wait is satisfied, not one by one
    // until something is ready.
    const Case cases[] = {
        {"no handles", 0, many.data(), FALSE, ERROR_INVALID_PARAMETER},
        {"too many", MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, ERROR_INVALID_PARAMETER},
        {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {"one object twice, wait for all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
        {"not waitable", 2, withPlain, FALSE, ERROR_INVALID_HANDLE},
        {"closed", 2, withClosed, TRUE, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Twice in a wait for any is fine, and so is the largest count.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
}

// ---------------------------------------------------------------------------
// Waiting for several objects

TEST(SyncWait, AnyTakesOnlyTheLowestSignalledObject) {
    Handles hs;
    HANDLE ev[3];
    const BOOL initial[3] = {FALSE, TRUE, TRUE};
    // Auto-reset events make a take visible, because the event taken is reset. With events 1 and 2
    // set, three waits in a row return index 1, then index 2, then a time-out.
    for (int i = 0; i < 3; ++i) ev[i] = hs(CreateEventW(nullptr, FALSE, initial[i], nullptr));
    EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(ev[1], 0), WAIT_TIMEOUT) << "the one taken is reset";
    EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 2) << "the other kept its state";
    EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_TIMEOUT);

    // A thread blocked on all three is woken by whichever is set.
    auto result = std::async(std::launch::async, [&] { return WaitForMultipleObjects(3, ev, FALSE, 20000); });
    ASSERT_TRUE(SetEvent(ev[2]));
    EXPECT_EQ(result.get(), WAIT_OBJECT_0 + 2);
}

TEST(SyncWait, AllIsAllOrNothing) {
    Handles hs;
    HANDLE a = hs(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    HANDLE b = hs(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE mx = hs(CreateMutexW(nullptr, FALSE, nullptr));
    // The event that is not ready stands last. An implementation that takes objects in array order
    // has already taken a and mx when b fails, and must give both back through UndoTake.
    HANDLE set[] = {a, mx, b};
    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "a failed wait for all took nothing";
    ASSERT_TRUE(SetEvent(a));
    // Asked from another thread because mutexes are recursive: if the failed wait had kept mx,
    // this thread could still take it again and notice nothing. The lambda releases mx before its
    // thread ends, so that it is not left abandoned for the next part.
    EXPECT_EQ(OnOtherThread([&] {
                  DWORD r = WaitForSingleObject(mx, 0);
                  ReleaseMutex(mx);
                  return r;
              }),
              WAIT_OBJECT_0)
        << "nor kept the mutex";

    // A blocked wait for all completes once the last object is signalled,
    // and then owns the mutex and has reset both events.
    std::atomic<bool> through{false};
    // Holds the waiter between its successful wait and its release. If its thread ended as owner,
    // the check on mx below would see WAIT_ABANDONED rather than a busy mutex.
    std::promise<void> checked;
    auto waiter = std::async(std::launch::async, [&] {
        DWORD r = WaitForMultipleObjects(3, set, TRUE, 20000);
        through = true;
        checked.get_future().wait();
        ReleaseMutex(mx);
        return r;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(SetEvent(b));
    EXPECT_TRUE(Eventually([&] { return through.load(); }));
    // The future is not ready yet, so the waiter has not ended and still owns mx during the three
    // checks that follow.
    EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(mx, 0), WAIT_TIMEOUT) << "the waiter owns the mutex";
    checked.set_value();
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
}

// ---------------------------------------------------------------------------
// Critical sections

TEST(SyncCriticalSection, RecursiveAndOwnedByOneThread) {
    CRITICAL_SECTION cs;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 0));
    // Uses the non-blocking try, so a busy lock cannot hang the test, and leaves again on the
    // thread that entered. A probe therefore changes nothing about the lock.
    auto otherCanEnter = [&] {
        return OnOtherThread([&] {
            BOOL got = TryEnterCriticalSection(&cs);
            if (got) LeaveCriticalSection(&cs);
            return got != 0;
        });
    };
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs)) << "the holder enters again";
    EnterCriticalSection(&cs);
    EXPECT_FALSE(otherCanEnter());
    // A thread that does not hold it cannot leave it for the holder.
    OnOtherThread([&] {
        LeaveCriticalSection(&cs);
        return 0;
    });
    // Two enters and one successful try make three entries. Had the other thread's leave counted,
    // the lock would be free after two leaves and the probe with one entry left would succeed.
    for (int leftToLeave = 3; leftToLeave > 0; --leftToLeave) {
        EXPECT_FALSE(otherCanEnter()) << leftToLeave << " entries left";
        LeaveCriticalSection(&cs);
    }
    EXPECT_TRUE(otherCanEnter());
    DeleteCriticalSection(&cs);
}

TEST(SyncCriticalSection, EnterBlocksUntilTheHolderLeaves) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    std::atomic<bool> inside{false};
    std::thread t([&] {
        EnterCriticalSection(&cs);
        inside = true;
        LeaveCriticalSection(&cs);
    });
    // Gives the thread time to reach the lock. If it starts late, the check below passes without
    // having tested much, but slowness alone cannot make it fail.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(inside);
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(Eventually([&] { return inside.load(); }));
    t.join();
    DeleteCriticalSection(&cs);
}

// ---------------------------------------------------------------------------
// Mutexes within the process

TEST(SyncMutex, RecursiveOwnershipAndReleaseByOthers) {
    struct Case {
        const char* what;
        std::u16string name;
    };
    const Case cases[] = {{"unnamed", u""}, {"named", UniqueName("rec")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handles hs;
        // Initial ownership counts as one entry. The two waits below add two more, which is why
        // the loop expects three releases.
        HANDLE mx = hs(CreateMutexW(nullptr, TRUE, c.name.c_str()));
        ASSERT_NE(mx, nullptr);
        EXPECT_EQ(WaitForSingleObject(mx, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(mx, 0), WAIT_OBJECT_0);
        auto otherThread = [&] {
            return OnOtherThread([&] {
                BOOL released = ReleaseMutex(mx);
                // Read at once and on the same thread, because the last error is kept per thread
                // and the wait that follows may change it.
                DWORD err = GetLastError();
                return std::make_tuple(released, err, WaitForSingleObject(mx, 0));
            });
        };
        for (int held = 3; held > 0; --held) {
            auto [released, err, wait] = otherThread();
            EXPECT_FALSE(released) << held;
            EXPECT_EQ(err, ERROR_NOT_OWNER);
            EXPECT_EQ(wait, WAIT_TIMEOUT) << "still owned " << held << " times";
            EXPECT_TRUE(ReleaseMutex(mx));
        }
        EXPECT_FALSE(ReleaseMutex(mx)) << "released once too often";
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
        // This time the wait succeeds and the thread ends as owner. That does no harm to later
        // checks, as nothing waits on this mutex again and the name is unique. The release comes
        // before the wait, so it still fails and its result is ignored.
        auto [released, err, wait] = otherThread();
        EXPECT_EQ(wait, WAIT_OBJECT_0) << "free now";
        (void)released;
        (void)err;
    }
}

TEST(SyncMutex, ThreadEndingAsOwnerAbandonsIt) {
    struct Case {
        const char* what;
        std::u16string name;
    };
    const Case cases[] = {{"unnamed", u""}, {"named", UniqueName("aband")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handles hs;
        HANDLE mx = hs(CreateMutexW(nullptr, FALSE, c.name.c_str()));
        // The thread takes the mutex and ends without releasing it. OnOtherThread returns after
        // the thread has finished, so the owner is gone by the next wait.
        EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(mx, 0); }), WAIT_OBJECT_0);
        // The abandoned mutex is handed over once with WAIT_ABANDONED; the
        // new owner holds it as after any successful wait.
        EXPECT_EQ(WaitForSingleObject(mx, 5000), WAIT_ABANDONED);
        EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(mx, 0); }), WAIT_TIMEOUT);
        EXPECT_TRUE(ReleaseMutex(mx));
        // Shows that the abandoned mark was used up: after a normal release the mutex is taken
        // with WAIT_OBJECT_0.
        EXPECT_EQ(WaitForSingleObject(mx, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mx));
    }
}

TEST(SyncMutex, BlockedWaiterGetsTheMutexOnRelease) {
    Handles hs;
    const std::u16string name = UniqueName("handover");
    for (const std::u16string& n : {std::u16string(), name}) {
        SCOPED_TRACE(n.empty() ? "unnamed" : "named");
        HANDLE mx = hs(CreateMutexW(nullptr, TRUE, n.c_str()));
        std::atomic<bool> through{false};
        std::promise<void> checked;
        // The waiter stops on the promise while it owns the mutex, so the test can see it busy. It
        // then releases before ending, and the last wait below returns WAIT_OBJECT_0 and not
        // WAIT_ABANDONED.
        auto waiter = std::async(std::launch::async, [&] {
            DWORD r = WaitForSingleObject(mx, 20000);
            through = true;
            checked.get_future().wait();
            ReleaseMutex(mx);
            return r;
        });
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(through) << "got it while this thread owned it";
        EXPECT_TRUE(ReleaseMutex(mx));
        EXPECT_TRUE(Eventually([&] { return through.load(); }));
        EXPECT_EQ(WaitForSingleObject(mx, 0), WAIT_TIMEOUT) << "the waiter owns it now";
        checked.set_value();
        EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(mx, 0), WAIT_OBJECT_0);
        ReleaseMutex(mx);
    }
}

TEST(SyncMutex, NamedMutexIsOneObjectPerName) {
    Handles hs;
    const std::u16string name = UniqueName("one");
    HANDLE a = hs(CreateMutexW(nullptr, TRUE, name.c_str()));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // A second create (with initial ownership asked for) finds the first
    // object and does not take it.
    const std::u16string global = u"Global\\" + name;
    // Runs on another thread because this one already owns the mutex, and its own release would
    // succeed whatever the create did. The failing release proves that ownership was not given.
    // The handle is added to hs back on this thread, as the list has no lock.
    auto [b, err, owned] = OnOtherThread([&] {
        HANDLE h = CreateMutexW(nullptr, TRUE, global.c_str());
        DWORD e = GetLastError();
        return std::make_tuple(h, e, ReleaseMutex(h));
    });
    hs(b);
    EXPECT_EQ(err, ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(owned);
    HANDLE c = hs(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, (u"Local\\" + name).c_str()));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(ReleaseMutex(c)) << "the owner releases through any handle";
    // Ownership was taken once through a and given up through c. A successful wait through b shows
    // that the three handles reach one mutex.
    EXPECT_EQ(OnOtherThread([&] {
                  DWORD r = WaitForSingleObject(b, 0);
                  ReleaseMutex(b);
                  return r;
              }),
              WAIT_OBJECT_0);
}

TEST(SyncMutex, NamesBecomeSeparateLockFilesInThePrivateFolder) {
    Handles hs;
    const std::u16string tag = UniqueName("f");
    // The names are chosen to collide or escape if mapped carelessly. Some climb out of the
    // folder, and some contain a literal "%" sequence that an escape scheme might also produce for
    // "/" or for a non-ASCII character. The two long ones take 400 bytes each in UTF-8, more than
    // the 255 bytes that common file systems allow in a file name.
    const std::u16string names[] = {
        tag + u"/../x", tag + u"..", u".", u"..", u"%2F" + tag, u"/" + tag,
        tag + u"\u65E5\u672C", tag + u"%65E5%672C", tag + std::u16string(200, u'\u00E9'),
        tag + std::u16string(200, u'\u00E8'),
    };
    const fs::path folder = fs::path(RuntimeFolder::path) / "zelsv" / "mutex";
    const auto countFiles = [&] {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    std::vector<HANDLE> mutexes;
    for (const auto& n : names) {
        HANDLE h = hs(CreateMutexW(nullptr, TRUE, n.c_str()));
        ASSERT_NE(h, nullptr) << Utf16ToUtf8(n);
        // The mutexes made so far are all still open, so two names sharing one lock file would
        // show here as ERROR_ALREADY_EXISTS.
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << Utf16ToUtf8(n) << " taken for another name";
        mutexes.push_back(h);
    }
    const auto before = countFiles();
    // A lower bound, because earlier tests in the same process may have left lock files in this
    // folder.
    EXPECT_GE(before, static_cast<long>(std::size(names)));
    // Every name is its own object: another thread finds each one busy.
    for (HANDLE h : mutexes) EXPECT_EQ(OnOtherThread([&] { return WaitForSingleObject(h, 0); }), WAIT_TIMEOUT);
    for (HANDLE h : mutexes) ReleaseMutex(h);
    // Nothing landed outside the folder, and the folders are private.
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_TRUE(e.is_regular_file()) << e.path();
    for (const auto& e : fs::directory_iterator(RuntimeFolder::path)) EXPECT_EQ(e.path().filename(), "zelsv");
    // This is where the first name would land if its "/../x" were followed as a path.
    EXPECT_FALSE(fs::exists(folder / "x"));
    for (const fs::path& p : {folder.parent_path(), folder}) {
        struct stat sb;
        ASSERT_EQ(stat(p.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0700u) << p;
    }
}

TEST(SyncMutex, FallbackFolderUnderTmpIsPrivate) {
    // Kept for restoring the variable, since the other tests and their lock files depend on the
    // private folder.
    const std::string saved = RuntimeFolder::path;
    unsetenv("XDG_RUNTIME_DIR");
    const std::u16string name = UniqueName("tmp");  // letters, digits and '-' only
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    // Restored before the first assertion. A failing ASSERT returns from the test at once and
    // would leave the variable unset for the tests that follow.
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    ASSERT_NE(h, nullptr);
    CloseHandle(h);
    const std::string base = "/tmp/zelsv-" + std::to_string(getuid());
    // Closing the handle leaves the lock file behind, and a name of plain characters is used as
    // the file name unchanged. The successful removal proves where the file was and also cleans
    // up, as this folder lies outside the temporary one.
    EXPECT_TRUE(fs::remove(base + "/mutex/" + Utf16ToUtf8(name)));
    for (const std::string& p : {base, base + "/mutex"}) {
        struct stat sb;
        // lstat does not follow symbolic links, so a link standing in for the folder fails the
        // directory check even when its target is a directory.
        ASSERT_EQ(lstat(p.c_str(), &sb), 0) << p;
        EXPECT_TRUE(S_ISDIR(sb.st_mode)) << p;
        EXPECT_EQ(sb.st_uid, getuid()) << p;
        EXPECT_EQ(sb.st_mode & 077, 0u) << p;
    }
}

TEST(SyncMutex, ManyLockCyclesLeaveNoHandles) {
    // The pattern of a guarded settings write: one handle kept for the life
    // of the process, a fresh open, wait and release around each write.
    const std::u16string name = UniqueName("cycles");
    HANDLE created = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(created, nullptr);
    // Taken while the outer handle is open, so that handle is part of both counts. One handle lost
    // per round would leave the count 1000 too high.
    const std::size_t before = HandleCount();
    for (int i = 0; i < 1000; ++i) {
        HANDLE h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(WaitForSingleObject(h, 3000), WAIT_OBJECT_0);
        ASSERT_TRUE(ReleaseMutex(h));
        ASSERT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(HandleCount(), before);
    CloseHandle(created);
}

// ---------------------------------------------------------------------------
// Named mutexes across processes

namespace {

// The helper process, driven one command line at a time.
class Helper {
public:
    // The mutex name goes to the helper as a command-line argument, so one Helper works on one
    // name throughout. Check started() before sending commands.
    explicit Helper(const std::u16string& name)
        : child_(testsupport::TestHelperPath("sync_testhelper"), {Utf16ToUtf8(name)}, true) {}
    // A test that stops at a failed assertion still ends its helper here, so no process stays
    // behind holding the mutex.
    ~Helper() { Kill(); }
    bool started() const { return child_.started(); }

    // Sends one command and takes one answer, which keeps both processes in step. Answers to
    // create, open and release start with 1 or 0 for success; create and a failed open or release
    // add the last error, so "0 2" is ERROR_FILE_NOT_FOUND. Without an answer a text comes back
    // that matches no expected value.
    std::string Ask(const std::string& command) {
        child_.WriteLine(command);
        return child_.ReadLine().value_or("<no answer>");
    }
    void Kill() { child_.Kill(); }
    // Ends the helper in the normal way, without releasing what it owns. Nothing is read back for
    // this command, and the call returns after the process has ended.
    void Exit() {
        child_.WriteLine("exit");
        child_.Wait();
    }

private:
    testsupport::ChildProcess child_;
};

// A helper answers a wait with the return value in decimal, so a time-out reads "258" and success
// "0".
const std::string kBusy = std::to_string(WAIT_TIMEOUT);
const std::string kGot = std::to_string(WAIT_OBJECT_0);

}  // namespace

TEST(SyncMutexAcrossProcesses, FreedByReleaseOrByTheHoldersEnd) {
    struct Case {
        const char* how;
        DWORD expected;
    };
    const Case cases[] = {
        {"release", WAIT_OBJECT_0},
        {"kill", WAIT_ABANDONED},
        {"exit", WAIT_ABANDONED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Handles hs;
        const std::u16string name = UniqueName("xproc");
        Helper helper(name);
        ASSERT_TRUE(helper.started());
        ASSERT_EQ(helper.Ask("create 1"), "1 0") << "the helper created and owns it";

        // Seen from here: it exists and is busy, and creating it again with
        // initial ownership does not make this thread an owner.
        HANDLE h = hs(CreateMutexW(nullptr, TRUE, name.c_str()));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        // The thread asked for initial ownership, but the mutex already existed. A failing release
        // is how the test sees that the request was ignored.
        EXPECT_FALSE(ReleaseMutex(h));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);

        // A thread blocks on it while the helper lets go.
        auto waiter = std::async(std::launch::async, [&] {
            DWORD r = WaitForSingleObject(h, 20000);
            // Must happen on the waiting thread, which is the owner. If the thread ended first,
            // the mutex would be abandoned again and the final wait in this test would not return
            // WAIT_OBJECT_0.
            BOOL released = ReleaseMutex(h);
            return std::make_pair(r, released);
        });
        if (std::string(c.how) == "release") {
            EXPECT_EQ(helper.Ask("release"), "1");
        } else if (std::string(c.how) == "kill") {
            helper.Kill();
        } else {
            helper.Exit();
        }
        // Another process's release is seen by polling, well within this.
        EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
        // In the kill and exit cases this process had the mutex open when its owner died, so it
        // lives on and the waiter is told WAIT_ABANDONED. The next test covers an owner that
        // nobody else shared the mutex with.
        auto [r, released] = waiter.get();
        EXPECT_EQ(r, c.expected);
        EXPECT_TRUE(released);
        // The abandonment is reported once only.
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(h));
    }
}

// A process that dies owning a mutex nobody else has open takes the mutex
// with it: a later create of the name makes a new mutex, which is not
// abandoned, in this process and in another.
TEST(SyncMutexAcrossProcesses, AnOwnerThatDiedAloneLeavesNoAbandonedMutex) {
    for (const char* how : {"kill", "exit"}) {
        SCOPED_TRACE(how);
        Handles hs;
        const std::u16string name = UniqueName("alone");
        {
            Helper owner(name);
            ASSERT_TRUE(owner.started());
            ASSERT_EQ(owner.Ask("create 1"), "1 0");
            if (std::string(how) == "kill") {
                owner.Kill();
            } else {
                owner.Exit();
            }
        }
        HANDLE h = hs(CreateMutexW(nullptr, FALSE, name.c_str()));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new mutex";
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(h));
        CloseHandle(h);
        // The handle is closed above so that this process no longer keeps the mutex alive;
        // otherwise the second half would find an existing mutex. Clearing the list stops hs from
        // closing the same value again.
        hs.list.clear();

        // The same once more, seen by another process this time.
        {
            Helper owner(name);
            ASSERT_TRUE(owner.started());
            ASSERT_EQ(owner.Ask("create 1"), "1 0");
            owner.Kill();
        }
        Helper next(name);
        ASSERT_TRUE(next.started());
        EXPECT_EQ(next.Ask("create 0"), "1 0");
        // A mutex left over from the killed owner would answer 128, the value of WAIT_ABANDONED,
        // instead of 0.
        EXPECT_EQ(next.Ask("wait 0"), kGot);
    }
}

TEST(SyncMutexAcrossProcesses, OtherProcessesShareTheNameAndTheOwnership) {
    Handles hs;
    const std::u16string name = UniqueName("shared");
    Helper first(name);
    ASSERT_TRUE(first.started());
    EXPECT_EQ(first.Ask("open"), "0 2") << "nobody has created it yet";
    EXPECT_EQ(first.Ask("create 0"), "1 0");

    // It exists, unowned, in the first helper: a create here that asks for
    // initial ownership finds it and is not given ownership.
    HANDLE h = hs(CreateMutexW(nullptr, TRUE, name.c_str()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // Takes the mutex for this thread, so that the second helper finds it busy in the checks
    // below.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);

    Helper second(name);
    ASSERT_TRUE(second.started());
    // Compares the success flag alone and leaves open which last error a successful open reports.
    EXPECT_EQ(second.Ask("open").substr(0, 1), "1") << "opened by name from another process";
    EXPECT_EQ(second.Ask("wait 0"), kBusy);
    EXPECT_EQ(second.Ask("wait 30"), kBusy);
    // 288 is ERROR_NOT_OWNER: having the mutex open in a process gives no right to release it.
    EXPECT_EQ(second.Ask("release"), "0 288") << "not the owner";
    EXPECT_TRUE(ReleaseMutex(h));
    EXPECT_EQ(second.Ask("wait 5000"), kGot);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT) << "now the second helper holds it";
    EXPECT_EQ(second.Ask("release"), "1");
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(h));

    // Once every process has closed it, the name is gone again.
    first.Exit();
    second.Exit();
    // This process counts as well. While h stayed open the name would still exist, and the third
    // helper's open would succeed.
    CloseHandle(h);
    hs.list.clear();
    // A fresh process has no earlier state of its own for this name, so its failed open shows that
    // the name is gone for newcomers too.
    Helper third(name);
    ASSERT_TRUE(third.started());
    EXPECT_EQ(third.Ask("open"), "0 2");
}
