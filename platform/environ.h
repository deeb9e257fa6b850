// The process environment as Win32 reads it: variable references in text.
#pragma once

#include "platform/wintypes.h"

// Copies `source` into `dest` with every "%NAME%" replaced by the value of
// the environment variable NAME (the exact name first, else the first whose
// name matches without regard to ASCII case). A reference to a variable
// that does not exist, and a '%' without a closing one, stay as written.
// Returns the characters the result needs with its terminator; the result
// is written only when `size` (in characters) holds all of it. 0 and
// ERROR_INVALID_PARAMETER for a null source, or a null destination with a
// size above 0.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR dest, DWORD size);
