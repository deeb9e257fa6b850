// The framework's application class as a library uses it: one object per
// loaded module, started once when the module is loaded (InitInstance) and
// ended once when it is unloaded (ExitInstance). The module's own entry code
// calls both; nothing else of the framework's message loop exists here.
//
// The application's registry profile keeps values by section and entry as
// strings (REG_SZ) in the registry store, under
// HKEY_CURRENT_USER\Software\<application name>\<section>.
#pragma once

#include "platform/cstring.h"
#include "platform/wintypes.h"

class CWinApp {
public:
    // appName: the application's name, or null for the module's name. The
    // newest application object that still lives is the process's (AfxGetApp).
    explicit CWinApp(LPCWSTR appName = nullptr);
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;
    virtual ~CWinApp();

    // TRUE lets the module load; FALSE makes the load fail.
    virtual BOOL InitInstance() { return TRUE; }
    // The module's exit code (0).
    virtual int ExitInstance() { return 0; }

    // The string of `entry` in `section` of the registry profile; `def`
    // (empty when null) when there is none or it is no string.
    CString GetProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR def = nullptr);
    // Sets the string; a null value removes the entry, a null entry the
    // whole section. TRUE on success.
    BOOL WriteProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR value);

    // The name the registry profile is kept under: the application's name,
    // else the title of the module's file.
    CString GetProfileName() const;

    // The module's instance handle: an address inside the loaded library (as
    // GetModuleFileNameW takes it), or null for the program itself.
    HINSTANCE m_hInstance = nullptr;
    LPCWSTR m_pszAppName = nullptr;
};

// The process's application object, or null when there is none.
CWinApp* AfxGetApp();
