// The event loops the HTTP host runs on: one Boost.Asio io_context per CPU,
// each run by a thread of its own, as a server process per CPU would be. A
// connection lives on one loop, and the page its request asks for runs on
// that loop's thread: no queue or lock is shared between the loops, no
// thread waits for another's wake-up, and no more threads are runnable
// than there are CPUs, so that no answer waits for a time slice.
//
// A page may hold its thread for long (the disk, a slow script, the
// budgets): the loop's other connections would wait for it. A watch lends
// such a loop a spare thread once every thread serving it has been held
// longer than `lendAfter`; the spare serves the loop beside them and goes
// back as soon as one of them is free again. The threads in all, spares
// included, are bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "host/threadannotations.h"

struct EventLoopSlot;

class EventLoops {
public:
    // `loops` loops (at least one) and `threads` threads in all (at least
    // one per loop): the rest are the spares.
    EventLoops(int loops, int threads, std::chrono::milliseconds lendAfter);
    ~EventLoops();  // Stop()
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // The loops' threads start; handlers posted before run then.
    void Start() EXCLUDES(mu_);
    // The loops end (handlers not yet run are dropped) and every thread is
    // joined. Not from a loop's own thread.
    void Stop() EXCLUDES(mu_);

    std::size_t Count() const { return loops_.size(); }
    boost::asio::io_context& At(std::size_t i);
    // The loops in turn, for new connections.
    boost::asio::io_context& Next();
    // The loop the calling thread serves now; from another thread, Next().
    boost::asio::io_context& Here();

    // While one lives, the calling thread counts as held (by a page): when
    // every thread of its loop is held past `lendAfter`, a spare joins the
    // loop. Nothing on a thread that serves no loop.
    class Held {
    public:
        Held();
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        EventLoopSlot* slot_;
    };

    // Spares serving a loop now (for tests).
    int Lent() const;

private:
    struct Loop;
    void Serve(EventLoopSlot& slot) EXCLUDES(mu_);
    void Watch() EXCLUDES(mu_);
    void Lend(std::size_t loop) REQUIRES(mu_);

    const std::chrono::milliseconds lendAfter_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::unique_ptr<EventLoopSlot>> slots_;
    std::atomic<std::size_t> next_{0};
    // The watch sleeps until a page starts (a Held wakes it).
    std::atomic<bool> watchIdle_{false};

    Mutex mu_;
    std::condition_variable wake_;  // the watch and parked spares
    bool started_ GUARDED_BY(mu_) = false;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::vector<std::thread> threads_;
    std::thread watch_;
};
