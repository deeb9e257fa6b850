/*
 * Takes both ids from the kernel; in the main thread they are equal.
 */
#include "platform/procid.h"

#include <unistd.h>

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }
