#include "host/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

std::shared_ptr<PageScheduler> PageScheduler::Create(int maxQueued, Launch launch) {
    return std::make_shared<PageScheduler>(Token{}, maxQueued, std::move(launch));
}

PageScheduler::PageScheduler(Token, int maxQueued, Launch launch)
    : maxQueued_(static_cast<std::size_t>(std::max(maxQueued, 1))), launch_(std::move(launch)) {}

PageScheduler::~PageScheduler() { Stop(); }

void PageScheduler::Start(int places) {
    MutexLock lock(mu_);
    if (started_ || stopped_) return;
    places_ = std::max(places, 1);
    started_ = true;
}

void PageScheduler::Stop() {
    MutexLock lock(mu_);
    stopped_ = true;
    // A place is given back only when nothing waits for it: with none
    // taken, nothing waits.
    while (running_ != 0) lock.Wait(idle_);
}

std::size_t PageScheduler::Queued() const {
    MutexLock lock(mu_);
    return queued_;
}

PageScheduler::Place PageScheduler::TakePlace(Job& job, bool mayRefuse) {
    const bool keyFree = job.key.empty() || !busyKeys_.contains(job.key);
    if (keyFree && running_ < places_) {
        ++running_;
        if (!job.key.empty()) busyKeys_.insert(job.key);
        return Place::Run;
    }
    if (mayRefuse && queued_ >= maxQueued_) return Place::Full;
    ++queued_;
    if (keyFree) {
        if (!job.key.empty()) busyKeys_.insert(job.key);
        ready_.push_back(std::move(job));
    } else {
        behind_[job.key].push_back(std::move(job));
    }
    return Place::Queued;
}

// The job runs here and now, on the thread that submits it, when a place is
// free: a request costs no hand-off between threads.
PageScheduler::Outcome PageScheduler::Submit(Job job) {
    {
        MutexLock lock(mu_);
        if (!started_ || stopped_) return Outcome::Stopped;
        switch (TakePlace(job, true)) {
        case Place::Run: break;
        case Place::Queued: return Outcome::Queued;
        case Place::Full: return Outcome::Full;
        }
    }
    RunInPlace(std::move(job), true);
    return Outcome::Ran;
}

bool PageScheduler::Post(const std::string& key, std::function<void()> task) {
    Job job{nullptr, key, std::move(task)};
    {
        MutexLock lock(mu_);
        if (!started_ || stopped_) return false;
        if (TakePlace(job, false) == Place::Queued) return true;
    }
    launch_(std::move(job), false);
    return true;
}

PageScheduler::Poster PageScheduler::MakePoster() {
    return [weak = weak_from_this()](const std::string& key, std::function<void()> task) {
        const std::shared_ptr<PageScheduler> scheduler = weak.lock();
        return scheduler && scheduler->Post(key, std::move(task));
    };
}

void PageScheduler::RunInPlace(Job job, bool bySubmitter) {
    if (job.task) {
        // The host's own work (a session's end): a failure must neither end
        // the process nor keep the place and the key.
        try {
            job.task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zelsv serve: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "zelsv serve: a task of the host failed\n");
        }
    } else {
        job.work->RunInPlace(bySubmitter);
    }
    job.work.reset();
    job.task = nullptr;
    Job next;
    {
        MutexLock lock(mu_);
        if (!job.key.empty()) {
            // The key's next job waits for a place like any other.
            auto it = behind_.find(job.key);
            if (it == behind_.end()) {
                busyKeys_.erase(job.key);
            } else {
                ready_.push_back(std::move(it->second.front()));
                it->second.pop_front();
                if (it->second.empty()) behind_.erase(it);
            }
        }
        if (ready_.empty()) {
            if (--running_ == 0) idle_.notify_all();
            return;
        }
        next = std::move(ready_.front());
        ready_.pop_front();
        --queued_;
    }
    // The place passes to the next job.
    launch_(std::move(next), true);
}
