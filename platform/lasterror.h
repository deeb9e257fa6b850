// The calling thread's last Win32 error, and the map from errno onto it.
#pragma once

#include "platform/wintypes.h"

DWORD GetLastError();
void SetLastError(DWORD code);

// Win32 code for an errno value. `missingFolder` tells ENOENT apart: 3 when a
// folder on the way is missing, 2 when only the last name is.
DWORD Win32ErrorFromErrno(int err, bool missingFolder = false);

// Sets the last error from errno (see above) and returns the code set.
DWORD SetLastErrorFromErrno(int err, bool missingFolder = false);
