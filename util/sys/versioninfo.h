// Reader of a module's version resource: its fixed part, its first
// translation and the twelve standard strings of that translation's table.
#pragma once

#include "platform/afxobj.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

// Run-time typed (class name "COXVersionInfo"), not creatable by name.
class COXVersionInfo : public CObject {
    DECLARE_DYNAMIC(COXVersionInfo)

public:
    COXVersionInfo();
    ~COXVersionInfo() override;

    // All numbers 0, all strings empty, no version data.
    void ClearInfo();

    // Reads the version resource of `path` (null or empty: the program's own
    // file). TRUE when one was read; FALSE leaves everything cleared.
    BOOL LoadVersionResource(LPCWSTR path = nullptr);

    BOOL HasVersionData() const { return m_bValid; }

    // The target operating system as text, e.g. "Win32- Windows NT"; "None"
    // when no bit is known; empty without version data.
    CString FormatTargetOS() const;

    // The fixed part, in the order of VS_FIXEDFILEINFO. A file version
    // 1.2.3.4 is m_dwFileVersionMS 0x00010002 and m_dwFileVersionLS 0x00030004.
    DWORD m_dwSignature;
    DWORD m_dwStrucVersion;
    DWORD m_dwFileVersionMS;
    DWORD m_dwFileVersionLS;
    DWORD m_dwProductVersionMS;
    DWORD m_dwProductVersionLS;
    DWORD m_dwFileFlagsMask;
    DWORD m_dwFileFlags;
    DWORD m_dwFileOS;
    DWORD m_dwFileType;
    DWORD m_dwFileSubtype;
    DWORD m_dwFileDateMS;
    DWORD m_dwFileDateLS;

    // Language id in the high 16 bits, code page in the low 16 bits
    // (0x041104B0: Japanese, Unicode).
    DWORD m_dwLanguageCountryID;
    CString m_sLanguageCountry;   // the language's name

    CString m_sComments;
    CString m_sCompanyName;
    CString m_sFileDescription;
    CString m_sFileVersion;
    CString m_sInternalName;
    CString m_sLegalCopyright;
    CString m_sLegalTrademarks;
    CString m_sOriginalFilename;
    CString m_sPrivateBuild;
    CString m_sProductName;
    CString m_sProductVersion;
    CString m_sSpecialBuild;

    BOOL m_bValid;
};
