// The host's event loops: a loop per thread, and spare threads lent to a
// loop whose threads pages hold.
#include "host/eventloops.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/support/waiting.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::Gate;

// A held handler waits for what the loop runs after it: only a spare can
// run that. With two spares a chain of three held handlers ends; each spare
// goes back once a thread of the loop is free again.
TEST(EventLoopsTest, HeldThreadsGetSparesThatGoBackOnceOneIsFree) {
    EventLoops loops(1, 3, 2ms);
    loops.Start();
    asio::io_context& loop = loops.At(0);
    Gate third, secondDone, firstDone;
    asio::post(loop, [&] {
        const EventLoops::Held held;
        asio::post(loop, [&] {
            const EventLoops::Held held;
            asio::post(loop, [&] { third.Open(); });
            EXPECT_TRUE(third.WaitFor()) << "no second spare for a loop whose two threads are held";
            secondDone.Open();
        });
        EXPECT_TRUE(secondDone.WaitFor()) << "no spare for a loop whose thread is held";
        firstDone.Open();
    });
    ASSERT_TRUE(firstDone.WaitFor());
    EXPECT_TRUE(Eventually([&] { return loops.Lent() == 0; })) << "spares stay with a loop that has a free thread";
    // The loop still serves once the spares are back.
    Gate again;
    asio::post(loop, [&] { again.Open(); });
    EXPECT_TRUE(again.WaitFor());
    loops.Stop();
}

// Each loop is served by its own thread, which knows its loop; new work
// goes to the loops in turn.
TEST(EventLoopsTest, EachThreadKnowsItsLoopAndNewWorkGoesRoundTheLoops) {
    EventLoops loops(3, 3, 20ms);
    ASSERT_EQ(loops.Count(), 3u);
    std::set<asio::io_context*> turns;
    for (int i = 0; i < 3; ++i) turns.insert(&loops.Next());
    EXPECT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns.count(&loops.Here()), 1u) << "a thread of no loop is given one of the loops";

    loops.Start();
    std::mutex mu;
    std::vector<std::thread::id> threads(3);
    std::vector<bool> own(3, false);
    std::atomic<int> done{0};
    Gate all;
    for (std::size_t i = 0; i < 3; ++i) {
        asio::post(loops.At(i), [&, i] {
            {
                std::lock_guard lock(mu);
                threads[i] = std::this_thread::get_id();
                own[i] = &loops.Here() == &loops.At(i);
            }
            if (++done == 3) all.Open();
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
            Gate lent;
            asio::post(loops.At(0), [&] {
                const EventLoops::Held held;
                asio::post(loops.At(0), [&] { lent.Open(); });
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
