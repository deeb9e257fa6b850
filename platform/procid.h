// Identifiers of the calling process and thread.
#pragma once

#include "platform/wintypes.h"

DWORD GetCurrentProcessId();
// The kernel's thread id: unique among the running threads of the system.
DWORD GetCurrentThreadId();
