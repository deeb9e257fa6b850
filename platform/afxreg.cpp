/*
 * Holds the process-wide per-user flag in an atomic, storing any nonzero BOOL as true.
 */
#include "platform/afxreg.h"

#include <atomic>

namespace {
std::atomic<bool> g_perUser{false};
}

BOOL AfxGetPerUserRegistration() { return g_perUser.load() ? TRUE : FALSE; }

void AfxSetPerUserRegistration(BOOL perUser) { g_perUser.store(perUser != FALSE); }
