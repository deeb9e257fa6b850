#include "server/lockcount.h"

#include <atomic>

namespace {
// Objects and locked factories alive in the process; while above 0 the
// library may not be unloaded.
std::atomic<LONG> g_lockCount{0};
}

void AfxOleLockApp() { g_lockCount.fetch_add(1); }
void AfxOleUnlockApp() { g_lockCount.fetch_sub(1); }
LONG AfxOleGetLockCount() { return g_lockCount.load(); }
