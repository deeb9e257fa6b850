// The framework's application class as a library uses it: one object per
// loaded module, started once when the module is loaded (InitInstance) and
// ended once when it is unloaded (ExitInstance). The module's own entry code
// calls both; nothing else of the framework's message loop exists here.
#pragma once

#include "platform/wintypes.h"

class CWinApp {
public:
    // appName: the application's name, or null for the module's name.
    explicit CWinApp(LPCWSTR appName = nullptr) : m_pszAppName(appName) {}
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;
    virtual ~CWinApp() = default;

    // TRUE lets the module load; FALSE makes the load fail.
    virtual BOOL InitInstance() { return TRUE; }
    // The module's exit code (0).
    virtual int ExitInstance() { return 0; }

    // The module's instance handle: an address inside the loaded library (as
    // GetModuleFileNameW takes it), or null for the program itself.
    HINSTANCE m_hInstance = nullptr;
    LPCWSTR m_pszAppName = nullptr;
};
