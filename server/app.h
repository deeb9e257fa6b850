// The library's application object. Its start-up reads the process-wide
// settings values (settings.h) from the settings file next to the library
// (module base + ".ini").
#pragma once

#include "platform/afxwin.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"
#include "server/settings.h"

class CZelSv2App : public CWinApp {
public:
    CZelSv2App();
    ~CZelSv2App() override;

    // The whole start of the service: Windows Sockets 1.1 (FALSE when they
    // are not available: the load fails), the class factories, the system
    // information, then LoadSettings for the library file of m_hInstance.
    BOOL InitInstance() override;
    // Writes the release line and closes the log; the base class's result.
    int ExitInstance() override;

    // The start-up steps that follow the library's own path: remembers the
    // path and its base, sets the folder for module-relative paths, counts
    // the start in the settings file, builds the version banner, reads the
    // settings values and writes the start and settings lines.
    void LoadSettings(LPCWSTR modulePath);

    // The version banner for a file version (four parts, most significant
    // first) and the library file's last-write time.
    static CString FormatVersionBanner(const WORD fileVersion[4], const FILETIME& lastWriteUtc);

    CString m_strModulePath;  // the library file's full path
    CString m_strModuleBase;  // the same without its extension
    CString m_strVersion;     // "Plotwise SVX-QT2 Version ..." or empty

private:
    bool m_socketsStarted = false;
};

// The library's application object, started and ended with the module.
extern CZelSv2App theApp;
