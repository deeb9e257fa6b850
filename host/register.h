// Self-registration of an in-process server: `zelsv register LIB` and
// `zelsv unregister LIB`.
#pragma once

#include <string>

// Loads the library (a path, taken relative to the working directory when
// it is not absolute), calls its DllRegisterServer (or DllUnregisterServer)
// and unloads it again. Returns the exit code: 0 when the call answered
// S_OK; 1 after a message on stderr when the library does not load, lacks
// the entry point, or the call answered anything else (its HRESULT as
// 0x%08X).
int RegisterServerCommand(const std::string& library, bool unregister);
