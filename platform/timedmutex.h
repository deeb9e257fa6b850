// A process-wide mutex whose waiters may give up after a time.
#pragma once

#include <pthread.h>

#include "platform/wintypes.h"

class TimedMutex {
public:
    // Set up without code, so that a global one may be taken before dynamic
    // initialisation has run.
    TimedMutex() = default;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    // true when the mutex was free and is now held.
    bool TryLock();
    // Waits `timeoutMs` milliseconds at most (less than 0: without limit);
    // true when it is now held.
    bool LockFor(LONG timeoutMs);
    void Unlock();

private:
    // Spins a little before it sleeps: its holders keep it for a few stores,
    // and a waiter would otherwise go to sleep and need a wake-up from the
    // holder almost every time.
    pthread_mutex_t m_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};
