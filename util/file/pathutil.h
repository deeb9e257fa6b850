// Names for new files that do not collide with existing ones.
#pragma once

#include "platform/cstring.h"
#include "platform/wintypes.h"

// A name in `folder` (a closing backslash is added when missing) made of
// the current local date and time, "YYYYMMDD-hhmmss-<n><extension>", with
// the first counter n from 0 whose name does not exist; after 10,000 taken
// counters, up to 10,000 random four-digit ones. FALSE when none was free
// (`name` then holds the last name tried).
BOOL MakeDatedName(CString& name, LPCWSTR folder, LPCWSTR extension);
