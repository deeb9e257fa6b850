// Self-registration of an in-process server: `zelsv register LIB` and
// `zelsv unregister LIB`, and the checks that tell an operator which of the
// service's files cannot be written.
#pragma once

#include <string>

// Loads the library (a path, taken relative to the working directory when
// it is not absolute), calls its DllRegisterServer (or DllUnregisterServer)
// and unloads it again. Returns the exit code: 0 when the call answered
// S_OK; 1 after a message on stderr when the library does not load, lacks
// the entry point, or the call answered anything else (its HRESULT as
// 0x%08X, and what about the registry store is in the way).
int RegisterServerCommand(const std::string& library, bool unregister);

// The settings file of the library at `library`: ZelSv2.ini in
// ZELSV_SETTINGS_DIR when set, else beside the library.
std::string SettingsFilePath(const std::string& library);

// Empty when this user can write the library's settings file (and so its
// daily log beside it); else a message naming the file and how to move it.
std::string SettingsWriteProblem(const std::string& library);

// Empty when the registry store can be read (and, `forWriting`, written);
// else a message naming the store's file and the fix.
std::string RegistryStoreProblem(bool forWriting);
