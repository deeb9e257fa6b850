// Kernel synchronisation objects: events, mutexes (named ones across
// processes), critical sections and the wait functions.
//
// Names: events and mutexes share one name space. A "Global\" or "Local\"
// prefix is accepted and ignored (the service runs in one session); any other
// backslash in a name fails with ERROR_PATH_NOT_FOUND, as a name that points
// into a missing object folder does. Names are case-sensitive.
//
// Named events are visible within the process only. Named mutexes are shared
// with other processes of the same user through a lock file per name in
// $XDG_RUNTIME_DIR/zelsv/mutex (or /tmp/zelsv-<uid>/mutex, mode 0700); a
// process that dies holding one frees it, and the next owner is told
// WAIT_ABANDONED. A mutex lives while some process has its name open: once
// none has, a create of the name makes a new mutex, never abandoned.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/handles.h"
#include "platform/wintypes.h"

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// WAIT_TIMEOUT (258) is in winerror.h.
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Access rights. There is no security model: every handle may do everything.
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the threads blocked on the event at this moment (all of them for
// a manual-reset event, at most one for an auto-reset event) and leaves the
// event reset. A thread that is not yet waiting misses the pulse.
BOOL PulseEvent(HANDLE event);

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds);

// A recursive lock owned by a thread, embedded by its user. Leaving a
// critical section that the calling thread does not hold does nothing.
struct CRITICAL_SECTION {
    alignas(8) unsigned char opaque[64];  // the lock itself; see sync.cpp
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
// The spin count is accepted and not used.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);

// ---------------------------------------------------------------------------
// What the wait functions wait on. Another layer makes its kernel objects
// waitable (a process handle, for instance) by deriving from WaitableObject.
//
// All waits of the process share one wait lock. TryTake and UndoTake are
// always called with it held; an object changes the state they read only
// through UpdateWaitable, which takes the lock and then wakes every waiter to
// look again.

// Identifies a thread as the owner of mutexes; never 0, never reused.
using WaiterId = std::uint64_t;
WaiterId CurrentWaiterId();

class WaitableObject : public KernelObject {
public:
    enum class Take { NotReady, Taken, Abandoned };

    // Satisfies a wait by `waiter` when the object is signalled for it,
    // applying the side effect of a successful wait (an auto-reset event
    // resets, a mutex becomes owned). Abandoned: taken, and the previous
    // owner ended without releasing it.
    virtual Take TryTake(WaiterId waiter) = 0;

    // Reverts the TryTake just made for `waiter` (which returned `how`) when
    // a wait for all of several objects cannot complete after all.
    virtual void UndoTake(WaiterId /*waiter*/, Take /*how*/) {}

    // True when the state may change without UpdateWaitable (it lives in
    // another process): blocked waiters then look again every few ms.
    virtual bool NeedsPolling() const { return false; }
};

// Runs `change` (may be empty) with the wait lock held, then wakes waiters.
void UpdateWaitable(const std::function<void()>& change);
