// The framework's per-user registration mode: when it is on, registration
// code writes the classes it would put under HKEY_CLASSES_ROOT into the
// current user's "Software\Classes" instead. Off at start; process-wide.
#pragma once

#include "platform/wintypes.h"

BOOL AfxGetPerUserRegistration();
void AfxSetPerUserRegistration(BOOL perUser);
