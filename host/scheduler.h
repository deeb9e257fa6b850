// The places where pages run: at most `places` jobs at once; the jobs of one
// order key (the page host's session) one at a time, in the order they came;
// the jobs that find every place taken wait in a bounded queue, and a job
// that finds the queue full is refused (the caller answers "busy").
//
// The scheduler owns no thread. A job that finds a free place runs at once
// on the thread that submits it; a job that waited, and a task posted from
// elsewhere, is handed to the caller's Launch, which gives it a thread and
// calls RunInPlace there. When a job ends, its place passes to the job that
// waited longest (in the order jobs became free to run: a key's next job
// joins the queue's end when the one before it ends).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "host/threadannotations.h"

// What runs in a place when it is not a task: the page host's request.
class ScheduledWork {
public:
    // bySubmitter: on the thread that submitted it, within Submit.
    virtual void RunInPlace(bool bySubmitter) = 0;

protected:
    ~ScheduledWork() = default;
};

class PageScheduler : public std::enable_shared_from_this<PageScheduler> {
public:
    struct Job {
        std::shared_ptr<ScheduledWork> work;
        std::string key;             // empty: in no order
        std::function<void()> task;  // in place of work
    };
    // Gives a job a thread that calls RunInPlace(job). handOn: the place
    // passes from a job that just ended on the calling thread; else a task
    // posted from any thread.
    using Launch = std::function<void(Job job, bool handOn)>;

    // The scheduler is shared: its poster holds it weakly. maxQueued below
    // 1 counts as 1.
    static std::shared_ptr<PageScheduler> Create(int maxQueued, Launch launch);
    ~PageScheduler();  // Stop()
    PageScheduler(const PageScheduler&) = delete;
    PageScheduler& operator=(const PageScheduler&) = delete;

    // Jobs run from here on, in `places` places at most.
    void Start(int places) EXCLUDES(mu_);
    // Refuses what is submitted or posted from now on and waits until the
    // jobs running or waiting have run.
    void Stop() EXCLUDES(mu_);

    enum class Outcome {
        Ran,      // in a place free at once, on this thread, within Submit
        Queued,   // it runs later, through Launch
        Full,     // the queue is full: it does not run
        Stopped,  // not started, or stopped: it does not run
    };
    Outcome Submit(Job job) EXCLUDES(mu_);

    // Runs the task after the jobs of key (when not empty) that came before
    // and before those that come after. Tasks are the host's own (few, and
    // what they release must be released): a full queue takes them all the
    // same. false when the scheduler is not started, stopped, or gone: the
    // task does not run.
    using Poster = std::function<bool(const std::string& key, std::function<void()> task)>;
    Poster MakePoster();

    // Runs a job that Launch was given, then hands its place on.
    void RunInPlace(Job job, bool bySubmitter = false) EXCLUDES(mu_);

    // Jobs waiting for a place now (for tests and figures).
    std::size_t Queued() const EXCLUDES(mu_);

private:
    struct Token {};

public:
    PageScheduler(Token, int maxQueued, Launch launch);

private:
    enum class Place { Run, Queued, Full };
    // Gives the job a place (Run: the caller runs it) or puts it in the
    // queue (Queued: `job` is moved from); a full queue refuses it when the
    // job may be refused.
    Place TakePlace(Job& job, bool mayRefuse) REQUIRES(mu_);
    bool Post(const std::string& key, std::function<void()> task) EXCLUDES(mu_);

    const std::size_t maxQueued_;
    const Launch launch_;

    mutable Mutex mu_;
    std::condition_variable idle_;  // the last place given back: Stop waits for it
    // A key is busy while one of its jobs runs or waits in ready_; the key's
    // later jobs wait in behind_ until it ends.
    std::deque<Job> ready_ GUARDED_BY(mu_);
    std::unordered_map<std::string, std::deque<Job>> behind_ GUARDED_BY(mu_);
    std::unordered_set<std::string> busyKeys_ GUARDED_BY(mu_);
    std::size_t queued_ GUARDED_BY(mu_) = 0;  // jobs in ready_ and behind_
    int places_ GUARDED_BY(mu_) = 0;
    int running_ GUARDED_BY(mu_) = 0;  // places taken
    bool started_ GUARDED_BY(mu_) = false;
    bool stopped_ GUARDED_BY(mu_) = false;
};
