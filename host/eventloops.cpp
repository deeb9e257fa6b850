/*
 * Runs each io_context on a thread of its own and lends parked threads to loops whose threads are
 * all busy for long. A Held stamps its thread's slot with a start time; the watch thread reads the
 * stamps and, through Lend, names a loop for a spare, which Serve picks up and leaves again. The
 * slots' atomics are read without a lock, while lending, parking and stopping go through mu_ and
 * the shared condition variable wake_. The loops and slots are made in the constructor and their
 * number stays fixed, so threads may index them freely.
 */
#include "host/eventloops.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct EventLoops::Loop {
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    // Keeps run() from returning while the loop has nothing to do. Declared after io so that it is
    // destroyed first.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
};

// One thread's state, read by the watch without a lock: the loop it serves
// (-1: a spare parked) and since when a page holds it (0: not held).
struct EventLoopSlot {
    EventLoops* owner = nullptr;
    bool spare = false;
    std::atomic<int> loop{-1};
    std::atomic<std::int64_t> heldSince{0};
    int lendTo = -1;  // a parked spare's next loop, under the owner's mutex
};

namespace {

// The slot of the calling thread, when it is one of the loops' threads.
thread_local EventLoopSlot* tlsSlot = nullptr;

// A steady clock, so setting the system time cannot make a hold look longer or shorter.
std::int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

}  // namespace

// Too small values are raised, not refused. With 2 loops and 5 threads, slots 0 and 1 serve loops
// 0 and 1 for good, and slots 2 to 4 are spares.
EventLoops::EventLoops(int loops, int threads, std::chrono::milliseconds lendAfter)
    : lendAfter_(std::max(lendAfter, std::chrono::milliseconds(1))) {
    loops = std::max(loops, 1);
    threads = std::max(threads, loops);
    for (int i = 0; i < loops; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        loops_.back()->keep.emplace(loops_.back()->io->get_executor());
    }
    for (int i = 0; i < threads; ++i) {
        slots_.push_back(std::make_unique<EventLoopSlot>());
        slots_.back()->owner = this;
        slots_.back()->spare = i >= loops;
        if (i < loops) slots_.back()->loop = i;
    }
}

EventLoops::~EventLoops() { Stop(); }

void EventLoops::Start() {
    {
        MutexLock lock(mu_);
        // Once stopped, the object cannot be started again.
        if (started_ || stopping_) return;
        started_ = true;
    }
    for (auto& slot : slots_) threads_.emplace_back([this, s = slot.get()] { Serve(*s); });
    watch_ = std::thread([this] { Watch(); });
}

void EventLoops::Stop() {
    {
        MutexLock lock(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& loop : loops_) {
        // Without stop(), run() would first work through the handlers still queued.
        loop->keep.reset();
        loop->io->stop();
    }
    // A lent spare finds its io_context stopped, sets its loop back to -1 and then sees stopping_,
    // so no spare counts as lent after the joins.
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (watch_.joinable()) watch_.join();
}

asio::io_context& EventLoops::At(std::size_t i) { return *loops_[i]->io; }

asio::io_context& EventLoops::Next() {
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io;
}

asio::io_context& EventLoops::Here() {
    // A thread of another EventLoops also has a slot, but its loop number would mean nothing here.
    // A lent spare gets the loop it is lent to.
    if (tlsSlot && tlsSlot->owner == this) {
        const int loop = tlsSlot->loop.load(std::memory_order_relaxed);
        if (loop >= 0) return *loops_[static_cast<std::size_t>(loop)]->io;
    }
    return Next();
}

int EventLoops::Lent() const {
    int lent = 0;
    for (const auto& slot : slots_)
        if (slot->spare && slot->loop.load() >= 0) ++lent;
    return lent;
}

EventLoops::Held::Held() : slot_(tlsSlot) {
    if (!slot_) return;
    slot_->heldSince.store(Now());
    // The watch sleeps while no thread is held: this one wakes it. (Both
    // sides store, then load: one of them sees the other.)
    EventLoops& owner = *slot_->owner;
    if (owner.watchIdle_.load()) {
        // The watch holds mu_ from setting watchIdle_ until it waits. Taking mu_ here means the
        // notification cannot fall into that gap and be lost.
        MutexLock lock(owner.mu_);
        owner.wake_.notify_all();
    }
}

EventLoops::Held::~Held() {
    // The mark is one time, not a count: the first Held to end on a thread clears it.
    if (slot_) slot_->heldSince.store(0);
}

void EventLoops::Serve(EventLoopSlot& slot) {
    tlsSlot = &slot;
    pthread_setname_np(pthread_self(), slot.spare ? "zelsv-spare" : "zelsv-loop");
    if (!slot.spare) {
        loops_[static_cast<std::size_t>(slot.loop.load())]->io->run();
        return;
    }
    for (;;) {
        int to;
        {
            MutexLock lock(mu_);
            while (!stopping_ && slot.lendTo < 0) lock.Wait(wake_);
            if (stopping_) return;
            // Taken and published under one lock, so Lend does not see this spare as parked in
            // between and give it a second loop.
            to = slot.lendTo;
            slot.lendTo = -1;
            slot.loop.store(to);
        }
        asio::io_context& io = *loops_[static_cast<std::size_t>(to)]->io;
        // Back to the spares once another thread of the loop is free: what
        // the loop has waiting is then that thread's to run.
        auto anotherFree = [&] {
            for (const auto& other : slots_)
                if (other.get() != &slot && other->loop.load() == to && other->heldSince.load() == 0) return true;
            return false;
        };
        while (!io.stopped()) {
            // The time limit lets a spare on a quiet loop look for a free thread again after 100
            // ms.
            io.run_one_for(std::chrono::milliseconds(100));
            if (anotherFree()) break;
        }
        slot.loop.store(-1);
    }
}

void EventLoops::Watch() {
    pthread_setname_np(pthread_self(), "zelsv-watch");
    // With lendAfter 20 ms the watch looks every 10 ms, so a long hold is noticed by about 30 ms.
    // Half of 1 ms rounds down to 0, hence the minimum.
    const auto tick = std::max(lendAfter_ / 2, std::chrono::milliseconds(1));
    MutexLock lock(mu_);
    while (!stopping_) {
        const std::int64_t now = Now(), longAgo = now - std::chrono::nanoseconds(lendAfter_).count();
        bool anyHeld = false;
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            bool serving = false, allHeldLong = true;
            for (const auto& slot : slots_) {
                if (slot->loop.load() != static_cast<int>(i)) continue;
                serving = true;
                const std::int64_t since = slot->heldSince.load();
                if (since != 0) anyHeld = true;
                // One thread that is free or only recently held is enough to keep the loop from
                // getting a spare. A spare that has joined counts too, so another follows only
                // once it is held as well.
                if (since == 0 || since > longAgo) allHeldLong = false;
            }
            if (serving && allHeldLong) Lend(i);
        }
        if (anyHeld) {
            lock.WaitFor(wake_, tick);
            continue;
        }
        // Nothing held: sleep until a page starts, then look again.
        watchIdle_.store(true);
        bool held = false;
        for (const auto& slot : slots_) held = held || slot->heldSince.load() != 0;
        // Any wake-up, even one meant for a spare, only leads to another round of checks.
        if (!held) lock.Wait(wake_);
        watchIdle_.store(false);
    }
}

void EventLoops::Lend(std::size_t loop) {
    for (auto& slot : slots_) {
        if (!slot->spare || slot->loop.load() >= 0 || slot->lendTo >= 0) continue;
        slot->lendTo = static_cast<int>(loop);
        // The watch and all parked spares wait on the same condition, so waking just one could
        // miss the chosen spare. With no spare parked nothing happens, and the watch tries again
        // on a later round.
        wake_.notify_all();
        return;
    }
}
