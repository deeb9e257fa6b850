// The page places without any socket: how many jobs run at once, the order
// of one key's jobs, the bounded queue, the stop and the poster. Jobs hold
// their place on gates the test opens; outcomes are read from events.
#include "host/scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/waiting.h"

namespace {

using testsupport::Gate;

// What ran, in the order it started, and a wait for a count of it.
class Log {
public:
    // Runs on whichever thread has the job. The notify comes before the lock is released, so a
    // waiter cannot see the new count, return and let the Log end while cv_ is still to be used.
    void Note(const std::string& what) {
        std::lock_guard lock(mu_);
        seen_.push_back(what);
        cv_.notify_all();
    }
    // The count is of everything noted since the Log was made, not since this call, so it returns
    // at once when that many are already there. There is no time limit: a job that never runs
    // leaves the test waiting here.
    void WaitFor(std::size_t count) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return seen_.size() >= count; });
    }
    // A copy taken under the lock, so jobs may go on noting while the test compares it.
    std::vector<std::string> Seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    bool Has(const std::string& what) {
        std::lock_guard lock(mu_);
        return std::find(seen_.begin(), seen_.end(), what) != seen_.end();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};


// Wraps a lambda as ScheduledWork and passes on which thread it runs on. The base's destructor is
// protected and not virtual, so a Work is destroyed as a Work, by the deleter that
// make_shared<Work> stores.
class Work final : public ScheduledWork {
public:
    explicit Work(std::function<void(bool)> body) : body_(std::move(body)) {}
    void RunInPlace(bool bySubmitter) override { body_(bySubmitter); }

private:
    std::function<void(bool)> body_;
};

// The threads launched jobs run on, as the event loop's are: more of them
// than any test has places.
class Runners {
public:
    explicit Runners(int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Loop(); });
    }
    // Setting end_ under the lock keeps a thread that has just found nothing to do from missing
    // the wake-up. Jobs still in queue_ are run before the threads end, so their schedulers must
    // be alive until the joins are done.
    ~Runners() {
        {
            std::lock_guard lock(mu_);
            end_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    // Only queues the job and returns, so the thread that hands it over never runs it here. The
    // scheduler is a plain pointer: it must outlive the job, which its Stop ensures by waiting.
    void Launch(PageScheduler* scheduler, PageScheduler::Job job) {
        std::lock_guard lock(mu_);
        queue_.emplace_back(scheduler, std::move(job));
        cv_.notify_one();
    }

private:
    void Loop() {
        for (;;) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return end_ || !queue_.empty(); });
            // Woken with an empty queue means end_ is set; with jobs left, the loop goes on even
            // after end_.
            if (queue_.empty()) return;
            auto [scheduler, job] = std::move(queue_.front());
            queue_.pop_front();
            // The job runs without the lock: it may block on a gate, and when it ends the next job
            // can come back through Launch, which takes mu_.
            lock.unlock();
            scheduler->RunInPlace(std::move(job));
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<PageScheduler*, PageScheduler::Job>> queue_;
    bool end_ = false;
    std::vector<std::thread> threads_;
};

class PageSchedulerTest : public ::testing::Test {
protected:
    // The old scheduler is stopped before raw_ changes, because the callback reads raw_ at each
    // launch and would otherwise give an old job to the new scheduler. raw_ is set before Start,
    // so no job is launched while it is still null.
    void Make(int places, int maxQueued = 100) {
        if (scheduler_) scheduler_->Stop();
        scheduler_ = PageScheduler::Create(maxQueued, [this](PageScheduler::Job job, bool) { runners_.Launch(raw_, std::move(job)); });
        raw_ = scheduler_.get();
        scheduler_->Start(places);
        post_ = scheduler_->MakePoster();
    }
    // Every gate opens first, so that a failed check does not leave a job
    // waiting for ever.
    void TearDown() override {
        for (Gate& gate : gates_) gate.Open();
        if (scheduler_) scheduler_->Stop();
    }
    Gate& NewGate() { return gates_.emplace_back(); }
    PageScheduler::Job JobOf(std::string key, std::function<void(bool)> body) {
        return {std::make_shared<Work>(std::move(body)), std::move(key), {}};
    }

    // Declared first and so destroyed last: the threads are still there while the scheduler goes.
    Runners runners_{8};
    // A deque, because adding a gate at its end leaves the references NewGate gave out earlier
    // valid.
    std::deque<Gate> gates_;
    std::shared_ptr<PageScheduler> scheduler_;
    PageScheduler* raw_ = nullptr;
    PageScheduler::Poster post_;
};

TEST_F(PageSchedulerTest, NeverRunsMoreJobsThanItHasPlaces) {
    Make(3);
    Gate& gate = NewGate();
    std::atomic<int> running{0}, most{0};
    Log started, ended;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(post_("", [&, i] {
            const int now = ++running;
            int seen = most.load();
            // Raises most to now unless another job has already stored as much; a failed exchange
            // reloads seen. With now 3 and seen 2 it stores 3; if another job got there first,
            // seen becomes 3 and the loop ends.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            started.Note(std::to_string(i));
            gate.Wait();
            --running;
            ended.Note(std::to_string(i));
        }));
    }
    // Three hold the places until the gate opens; the other seven wait.
    started.WaitFor(3);
    EXPECT_EQ(scheduler_->Queued(), 7u);
    EXPECT_EQ(started.Seen().size(), 3u);
    gate.Open();
    // Waits for the ends, not the starts: the jobs use the test's locals up to their last note.
    ended.WaitFor(10);
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(scheduler_->Queued(), 0u);
}

TEST_F(PageSchedulerTest, OneKeysJobsRunOneAtATimeInOrderWhileOtherKeysPass) {
    Make(4);
    Gate& gate = NewGate();
    std::atomic<int> inA{0};
    std::atomic<bool> overlap{false};
    Log order, others;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(post_("a", [&, i] {
            if (++inA > 1) overlap = true;
            order.Note("a" + std::to_string(i));
            if (i == 0) gate.Wait();
            --inA;
        }));
    }
    // While the first of "a" holds its place, another key and a job of no
    // key run beside it; the rest of "a" waits behind it.
    ASSERT_TRUE(post_("b", [&] { others.Note("b"); }));
    // a0 and "b" take two of the four places at most, so this job finds one free and runs within
    // Submit.
    ASSERT_EQ(scheduler_->Submit(JobOf("", [&](bool) { others.Note("none"); })), PageScheduler::Outcome::Ran);
    others.WaitFor(2);
    order.WaitFor(1);
    EXPECT_EQ(order.Seen(), std::vector<std::string>{"a0"});
    // a1 to a4 count as queued although places are free, since their key is busy.
    EXPECT_EQ(scheduler_->Queued(), 4u);
    gate.Open();
    order.WaitFor(5);
    EXPECT_EQ(order.Seen(), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
    EXPECT_FALSE(overlap.load());
}

TEST_F(PageSchedulerTest, AFullQueueRefusesRequestsButNeverTheHostsTasks) {
    // maxQueued below one counts as one.
    const struct {
        int maxQueued;
        int fit;
    } cases[] = {{0, 1}, {1, 1}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE("maxQueued " + std::to_string(c.maxQueued));
        Make(1, c.maxQueued);
        Gate& gate = NewGate();
        Log ran;
        std::atomic<bool> holderBySubmitter{false}, queuedBySubmitter{false};
        PageScheduler::Outcome holderOutcome{};
        // A thread of its own, because Submit runs the holder within the call and would block the
        // test at the gate. holderOutcome is a plain variable, read only after the join.
        std::thread holder([&] {
            holderOutcome = scheduler_->Submit(JobOf("", [&](bool bySubmitter) {
                holderBySubmitter = bySubmitter;
                ran.Note("holder");
                gate.Wait();
            }));
        });
        // The holder must have the only place first; otherwise a job below could take it and run
        // at once instead of being queued.
        ran.WaitFor(1);
        for (int i = 0; i < c.fit; ++i) {
            EXPECT_EQ(scheduler_->Submit(JobOf("", [&, i](bool bySubmitter) {
                          if (bySubmitter) queuedBySubmitter = true;
                          ran.Note("queued" + std::to_string(i));
                      })),
                      PageScheduler::Outcome::Queued);
        }
        EXPECT_EQ(scheduler_->Submit(JobOf("", [&](bool) { ran.Note("refused"); })), PageScheduler::Outcome::Full);
        EXPECT_EQ(scheduler_->Submit(JobOf("k", [&](bool) { ran.Note("refused"); })), PageScheduler::Outcome::Full);
        EXPECT_TRUE(post_("k", [&] { ran.Note("task"); }));
        // The task goes in beyond the bound: with maxQueued 3, three requests and the task make 4.
        EXPECT_EQ(scheduler_->Queued(), static_cast<std::size_t>(c.fit) + 1);
        gate.Open();
        holder.join();
        ran.WaitFor(static_cast<std::size_t>(c.fit) + 2);
        EXPECT_EQ(holderOutcome, PageScheduler::Outcome::Ran);
        EXPECT_TRUE(holderBySubmitter.load()) << "a job given a free place runs on the submitting thread";
        EXPECT_FALSE(queuedBySubmitter.load());
        // Once Stop returns nothing can run any more, so the check that no refused job ran is
        // final, and no job is left to use this round's locals.
        scheduler_->Stop();
        EXPECT_FALSE(ran.Has("refused"));
        EXPECT_TRUE(ran.Has("task"));
    }
}

TEST_F(PageSchedulerTest, WaitingJobsRunInTheOrderTheyBecameFreeToRun) {
    Make(1);
    Gate& gate = NewGate();
    Log order;
    ASSERT_TRUE(post_("x", [&] {
        order.Note("A");
        gate.Wait();
    }));
    order.WaitFor(1);
    ASSERT_TRUE(post_("x", [&] { order.Note("B"); }));
    ASSERT_EQ(scheduler_->Submit(JobOf("y", [&](bool) { order.Note("C"); })), PageScheduler::Outcome::Queued);
    ASSERT_TRUE(post_("", [&] { order.Note("D"); }));
    ASSERT_TRUE(post_("x", [&] { order.Note("E"); }));
    // At this point C and D are ready, with B and E behind A's key. A's end makes the queue C, D,
    // B; E joins only when B ends.
    gate.Open();
    order.WaitFor(5);
    // B waited for A's key, so it joins the queue's end when A ends.
    EXPECT_EQ(order.Seen(), (std::vector<std::string>{"A", "C", "D", "B", "E"}));
}

TEST_F(PageSchedulerTest, StopLetsWaitingJobsRunAndRefusesLaterOnes) {
    Make(1);
    Gate& gate = NewGate();
    Log ran;
    ASSERT_TRUE(post_("", [&] {
        ran.Note("holder");
        gate.Wait();
    }));
    ran.WaitFor(1);
    ASSERT_TRUE(post_("k", [&] { ran.Note("task"); }));
    ASSERT_EQ(scheduler_->Submit(JobOf("", [&](bool) { ran.Note("request"); })), PageScheduler::Outcome::Queued);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        scheduler_->Stop();
        stopped = true;
    });
    // Tasks are taken until the stop begins; from then on none.
    constexpr int kMost = 200000;
    int accepted = 0;
    // The stopper thread begins its stop at an unknown moment, and the first refused post shows
    // that it has. kMost only keeps the loop from running for ever if no refusal comes.
    while (accepted < kMost && post_("", [&] { ran.Note("polled"); })) {
        ++accepted;
        std::this_thread::yield();
    }
    EXPECT_LT(accepted, kMost) << "tasks were still taken while stopping";
    EXPECT_EQ(scheduler_->Submit(JobOf("", [&](bool) { ran.Note("late"); })), PageScheduler::Outcome::Stopped);
    // The holder still has the only place: nothing else ran, and Stop waits.
    EXPECT_EQ(ran.Seen(), std::vector<std::string>{"holder"});
    EXPECT_FALSE(stopped.load());
    gate.Open();
    stopper.join();
    const std::vector<std::string> seen = ran.Seen();
    // The holder, the task and the request, plus each accepted poll: with 5 accepted, 8 notes.
    EXPECT_EQ(seen.size(), 3u + static_cast<std::size_t>(accepted));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "task"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "request"), 1);
    EXPECT_FALSE(post_("", [&] { ran.Note("late"); }));
    EXPECT_FALSE(ran.Has("late"));
}

TEST_F(PageSchedulerTest, ThePosterRefusesBeforeTheStartAndAfterTheSchedulerIsGone) {
    Log ran;
    PageScheduler* raw = nullptr;
    // Made by hand, since Make starts its scheduler at once. raw is captured by reference because
    // it is set only after Create returns.
    auto scheduler = PageScheduler::Create(10, [&](PageScheduler::Job job, bool) { runners_.Launch(raw, std::move(job)); });
    raw = scheduler.get();
    const PageScheduler::Poster post = scheduler->MakePoster();
    EXPECT_FALSE(post("", [&] { ran.Note("early"); }));
    scheduler->Start(2);
    EXPECT_TRUE(post("", [&] { ran.Note("ran"); }));
    ran.WaitFor(1);
    // Drops the test's only owning pointer; the poster's weak one does not keep the scheduler
    // alive.
    scheduler.reset();
    EXPECT_FALSE(post("", [&] { ran.Note("late"); }));
    EXPECT_EQ(ran.Seen(), std::vector<std::string>{"ran"});
}

TEST_F(PageSchedulerTest, AFailingTaskKeepsNeitherItsPlaceNorItsKey) {
    Make(1);
    Log ran;
    ASSERT_TRUE(post_("k", [] { throw std::runtime_error("a failing release"); }));
    // Not a std::exception, so a handler for that type alone would let it through and end the
    // process.
    ASSERT_TRUE(post_("k", [] { throw 1; }));
    ASSERT_TRUE(post_("k", [&] { ran.Note("k"); }));
    ASSERT_TRUE(post_("", [&] { ran.Note("none"); }));
    ran.WaitFor(2);
    std::vector<std::string> seen = ran.Seen();
    // Sorted because the order depends on timing: "none" passes the last "k" job if posted while
    // that one still waits behind its key.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"k", "none"}));
}

}  // namespace
