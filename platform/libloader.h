// Loading libraries by name at run time and finding their entry points.
//
// Two kinds of module:
// - System modules ("kernel32.dll", "user32.dll", "oleaut32.dll", ... any
//   case, with or without ".dll", no folder): their exports are the platform
//   functions that a platform unit has entered under that module and name
//   with ZELSV_SYSTEM_EXPORT. A system module loads even when nothing is
//   entered under it; GetProcAddress then finds nothing.
// - Any other name is a shared object loaded with dlopen: a name without a
//   folder is looked for in the program's folder and then the current
//   folder (".dll" is appended to a name without an extension, as Windows
//   does); a path goes through the drive map. A missing file gives
//   ERROR_MOD_NOT_FOUND; a file that is not a loadable shared object
//   ERROR_BAD_EXE_FORMAT. Its module handle is its load address (what
//   GetModuleFileNameW takes); GetProcAddress is dlsym.
// Each LoadLibraryW counts a reference that FreeLibrary drops.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

using FARPROC = INT_PTR (*)();

HMODULE LoadLibraryW(LPCWSTR fileName);
BOOL FreeLibrary(HMODULE module);
// The entry point or null (ERROR_PROC_NOT_FOUND; ERROR_INVALID_HANDLE for a
// handle that names no loaded module). A name whose address is below 0x10000
// is an ordinal, which no module here exports.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// Enters (or, with a null function, withdraws) `name` as an export of the
// system module `module` ("kernel32", "oleaut32", ... without ".dll"). Units
// enter their functions at start-up through ZELSV_SYSTEM_EXPORT; tests may
// withdraw one to stand for an older system that lacks it.
void SetSystemExport(LPCWSTR module, LPCSTR name, FARPROC function);

// Entry points travel as FARPROC and are cast back to their real type to be
// called (through the generic function type, which casts without loss).
template <class F>
FARPROC ToFarProc(F* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}
template <class F>
F FromFarProc(FARPROC function) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(function));
}

namespace zelsv::libloader {
struct ExportEntry {
    ExportEntry(LPCWSTR module, LPCSTR name, FARPROC function) {
        SetSystemExport(module, name, function);
    }
};
}  // namespace zelsv::libloader

#define ZELSV_EXPORT_CAT2(a, b) a##b
#define ZELSV_EXPORT_CAT(a, b) ZELSV_EXPORT_CAT2(a, b)
// Enters `function` as the export `name` of the system module `module` when
// the library that holds this line is loaded. `function` names one function
// (cast it first when it is overloaded).
#define ZELSV_SYSTEM_EXPORT(module, name, function)                                      \
    static const ::zelsv::libloader::ExportEntry ZELSV_EXPORT_CAT(zelsv_export_, __LINE__)( \
        module, name, ::ToFarProc(function))
