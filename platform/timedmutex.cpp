/*
 * Takes a pthread mutex at once, without limit, or until a deadline on the monotonic clock, which
 * changes to the system time do not move.
 */
#include "platform/timedmutex.h"

#include <ctime>

bool TimedMutex::TryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }

bool TimedMutex::LockFor(LONG timeoutMs) {
    if (timeoutMs < 0) return pthread_mutex_lock(&m_mutex) == 0;
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // Nanoseconds must stay below one second: 600000000 plus 700 ms gives 1300000000, carried as
    // one second and 300000000.
    if (deadline.tv_nsec >= 1000000000L) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_clocklock(&m_mutex, CLOCK_MONOTONIC, &deadline) == 0;
}

void TimedMutex::Unlock() { pthread_mutex_unlock(&m_mutex); }
