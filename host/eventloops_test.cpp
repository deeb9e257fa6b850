// The host's event loops: a loop per thread, and spare threads lent to a
// loop whose threads pages hold.
#include "host/eventloops.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Something that happens once, waited for without a time limit beyond the
// test's own (a missing spare shows as a hang, reported by the deadline).
class Event {
public:
    void Set() {
        std::lock_guard lock(mu_);
        set_ = true;
        cv_.notify_all();
    }
    bool WaitFor(std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return set_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Waits until `done` holds, looking again every millisecond.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A held handler waits for what the loop runs after it: only a spare can
// run that. With two spares a chain of three held handlers ends; each spare
// goes back once a thread of the loop is free again.
TEST(EventLoopsTest, HeldThreadsGetSparesThatGoBackOnceOneIsFree) {
    EventLoops loops(1, 3, 2ms);
    loops.Start();
    asio::io_context& loop = loops.At(0);
    Event third, secondDone, firstDone;
    asio::post(loop, [&] {
        const EventLoops::Held held;
        asio::post(loop, [&] {
            const EventLoops::Held held;
            asio::post(loop, [&] { third.Set(); });
            EXPECT_TRUE(third.WaitFor()) << "no second spare for a loop whose two threads are held";
            secondDone.Set();
        });
        EXPECT_TRUE(secondDone.WaitFor()) << "no spare for a loop whose thread is held";
        firstDone.Set();
    });
    ASSERT_TRUE(firstDone.WaitFor());
    EXPECT_TRUE(Eventually([&] { return loops.Lent() == 0; })) << "spares stay with a loop that has a free thread";
    // The loop still serves once the spares are back.
    Event again;
    asio::post(loop, [&] { again.Set(); });
    EXPECT_TRUE(again.WaitFor());
    loops.Stop();
}

// Each loop is served by its own thread, which knows its loop; new work
// goes to the loops in turn. Held on a thread of no loop does nothing.
TEST(EventLoopsTest, EachThreadKnowsItsLoopAndNewWorkGoesRoundTheLoops) {
    EventLoops loops(3, 3, 20ms);
    ASSERT_EQ(loops.Count(), 3u);
    std::set<asio::io_context*> turns;
    for (int i = 0; i < 3; ++i) turns.insert(&loops.Next());
    EXPECT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns.count(&loops.Here()), 1u) << "a thread of no loop is given one of the loops";
    { const EventLoops::Held nothing; }
    EXPECT_EQ(loops.Lent(), 0);

    loops.Start();
    std::mutex mu;
    std::vector<std::thread::id> threads(3);
    std::vector<bool> own(3, false);
    std::atomic<int> done{0};
    Event all;
    for (std::size_t i = 0; i < 3; ++i) {
        asio::post(loops.At(i), [&, i] {
            {
                std::lock_guard lock(mu);
                threads[i] = std::this_thread::get_id();
                own[i] = &loops.Here() == &loops.At(i);
            }
            if (++done == 3) all.Set();
        });
    }
    ASSERT_TRUE(all.WaitFor());
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 3u) << "two loops on one thread";
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(own[i]) << "loop " << i << " does not know itself";
    loops.Stop();
}

// Stop ends the loops with a spare parked, with one lent, and with work
// never run; a second Stop does nothing.
TEST(EventLoopsTest, StopEndsEveryThreadWhateverItIsDoing) {
    for (bool lend : {false, true}) {
        EventLoops loops(1, 2, 2ms);
        loops.Start();
        if (lend) {
            Event lent;
            asio::post(loops.At(0), [&] {
                const EventLoops::Held held;
                asio::post(loops.At(0), [&] { lent.Set(); });
                EXPECT_TRUE(lent.WaitFor());
            });
            ASSERT_TRUE(lent.WaitFor());
        }
        asio::post(loops.At(0), [] {});
        loops.Stop();
        loops.Stop();
        EXPECT_EQ(loops.Lent(), 0) << (lend ? "lent" : "parked");
    }
}

}  // namespace
