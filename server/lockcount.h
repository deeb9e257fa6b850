// The object lock count: with the factories' own references, what decides
// whether the library may be unloaded (factories.h). The objects take and
// give back their units themselves, so they need nothing of the factories
// that make them.
#pragma once

#include "platform/wintypes.h"

// Every live automation object holds one unit (taken in its constructor,
// given back in its destructor); IClassFactory::LockServer adds units too.
void AfxOleLockApp();
void AfxOleUnlockApp();
LONG AfxOleGetLockCount();
