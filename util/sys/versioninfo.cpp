// Reader of a module's version resource.

#include "util/sys/versioninfo.h"

#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/version.h"

namespace {

// The U.S. English, Windows Latin-1 table that a resource without a
// translation keeps its strings under.
constexpr DWORD kDefaultTranslation = 0x040904E4;

}  // namespace

// Defines the run-time class object that DECLARE_DYNAMIC declares in the class. This form of the
// macro registers no creation function.
IMPLEMENT_DYNAMIC(COXVersionInfo, CObject)

COXVersionInfo::COXVersionInfo() { ClearInfo(); }

COXVersionInfo::~COXVersionInfo() = default;

// Run by the constructor, since the numeric members have no initializers, and again at the start
// of each load, so nothing of an earlier file survives a failed one. A member added to the class
// must be reset here too.
void COXVersionInfo::ClearInfo() {
    m_dwSignature = m_dwStrucVersion = 0;
    m_dwFileVersionMS = m_dwFileVersionLS = 0;
    m_dwProductVersionMS = m_dwProductVersionLS = 0;
    m_dwFileFlagsMask = m_dwFileFlags = 0;
    m_dwFileOS = m_dwFileType = m_dwFileSubtype = 0;
    m_dwFileDateMS = m_dwFileDateLS = 0;
    m_dwLanguageCountryID = 0;
    m_sLanguageCountry.Empty();
    m_sComments.Empty();
    m_sCompanyName.Empty();
    m_sFileDescription.Empty();
    m_sFileVersion.Empty();
    m_sInternalName.Empty();
    m_sLegalCopyright.Empty();
    m_sLegalTrademarks.Empty();
    m_sOriginalFilename.Empty();
    m_sPrivateBuild.Empty();
    m_sProductName.Empty();
    m_sProductVersion.Empty();
    m_sSpecialBuild.Empty();
    m_bValid = FALSE;
}

BOOL COXVersionInfo::LoadVersionResource(LPCWSTR path) {
    ClearInfo();
    // Paths are taken whole, however long: a cut path could name another file.
    CString file;
    if (path && *path) {
        file = path;
    } else {
        WCHAR own[1024];
        const DWORD n = GetModuleFileNameW(nullptr, own, 1024);
        // A name that does not fit fills the buffer and returns its size, so a count of 1024 means
        // a cut path and is refused like 0.
        if (n == 0 || n >= 1024) return FALSE;
        file = CString(own, static_cast<int>(n));
    }

    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file, &handle);
    if (size == 0) return FALSE;
    // Whole DWORDs keep the block aligned for the structures in it. The size plus one is rounded
    // up, so at least one zero byte follows the resource: 92 bytes give (92 + 1 + 3) / 4 = 24
    // DWORDs, or 96 bytes.
    std::vector<DWORD> block((size + 1 + sizeof(DWORD) - 1) / sizeof(DWORD));
    if (!GetFileVersionInfoW(file, handle, size, block.data())) return FALSE;

    LPVOID value = nullptr;
    UINT len = 0;
    // The query returns a pointer into block, so the part is copied out before block goes away. A
    // missing or short part leaves these numbers 0 and does not fail the load.
    if (VerQueryValueW(block.data(), u"\\", &value, &len) && len >= sizeof(VS_FIXEDFILEINFO)) {
        VS_FIXEDFILEINFO fixed;
        std::memcpy(&fixed, value, sizeof fixed);
        m_dwSignature = fixed.dwSignature;
        m_dwStrucVersion = fixed.dwStrucVersion;
        m_dwFileVersionMS = fixed.dwFileVersionMS;
        m_dwFileVersionLS = fixed.dwFileVersionLS;
        m_dwProductVersionMS = fixed.dwProductVersionMS;
        m_dwProductVersionLS = fixed.dwProductVersionLS;
        m_dwFileFlagsMask = fixed.dwFileFlagsMask;
        m_dwFileFlags = fixed.dwFileFlags;
        m_dwFileOS = fixed.dwFileOS;
        m_dwFileType = fixed.dwFileType;
        m_dwFileSubtype = fixed.dwFileSubtype;
        m_dwFileDateMS = fixed.dwFileDateMS;
        m_dwFileDateLS = fixed.dwFileDateLS;
    }

    if (VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &len) &&
        len >= sizeof(DWORD)) {
        DWORD entry = 0;  // language id in the low half, code page in the high half
        std::memcpy(&entry, value, sizeof entry);
        WCHAR name[512];
        const DWORD n = VerLanguageNameW(entry, name, 512);
        m_sLanguageCountry = CString(name, static_cast<int>(n));
        // Swaps the halves into the order that string table names use, language first: 0x04B00411
        // becomes 0x041104B0.
        m_dwLanguageCountryID = (entry << 16) | (entry >> 16);
    }

    CString key;
    // The table name is eight upper-case hex digits with leading zeros, such as 041104B0. Without
    // a translation the default table is searched, but m_dwLanguageCountryID stays 0.
    key.Format(u"%08.8lX", m_dwLanguageCountryID ? m_dwLanguageCountryID : kDefaultTranslation);
    const struct {
        const char16_t* name;
        CString* out;
    } strings[] = {
        {u"Comments", &m_sComments},
        {u"CompanyName", &m_sCompanyName},
        {u"FileDescription", &m_sFileDescription},
        {u"FileVersion", &m_sFileVersion},
        {u"InternalName", &m_sInternalName},
        {u"LegalCopyright", &m_sLegalCopyright},
        {u"LegalTrademarks", &m_sLegalTrademarks},
        {u"OriginalFilename", &m_sOriginalFilename},
        {u"PrivateBuild", &m_sPrivateBuild},
        {u"ProductName", &m_sProductName},
        {u"ProductVersion", &m_sProductVersion},
        {u"SpecialBuild", &m_sSpecialBuild},
    };
    // Queries read like \StringFileInfo\041104B0\CompanyName. A string the table lacks just leaves
    // its member empty.
    for (const auto& s : strings) {
        CString query(u"\\StringFileInfo\\");
        query += key;
        query += u"\\";
        query += s.name;
        if (VerQueryValueW(block.data(), query, &value, &len) && value) {
            // The length counts the terminator; a text never runs past it.
            const auto* text = static_cast<const WCHAR*>(value);
            int n = 0;
            while (n < static_cast<int>(len) && text[n] != 0) ++n;
            *s.out = CString(text, n);
        }
    }

    // Set last, once the block has been read; it does not promise that the fixed part, translation
    // or strings were found.
    m_bValid = TRUE;
    return TRUE;
}

CString COXVersionInfo::FormatTargetOS() const {
    if (!m_bValid) return CString();
    DWORD os = m_dwFileOS;
    CString text;
    const struct {
        DWORD bits;
        const char16_t* name;
    } tests[] = {
        {0x00000003, u"- 32-bit PM"},   {0x00000001, u"- 16-bit Windows"},
        {0x00000002, u"- 16-bit PM"},   {0x00000004, u"- Win32"},
        {0x00030000, u"- 32-bit OS/2"}, {0x00010000, u"- MS-DOS"},
        {0x00020000, u"- 16-bit OS/2"}, {0x00040000, u"- Windows NT"},
    };
    // Matched bits are removed, so the two-bit values must precede their single bits: 3 gives
    // "32-bit PM", where the other order would give "16-bit Windows- 16-bit PM". For 0x00040104,
    // Win32 takes 0x4, Windows NT takes 0x40000, and the remaining 0x100 adds Unknown.
    for (const auto& t : tests) {
        if ((os & t.bits) == t.bits) {
            text += t.name;
            os &= ~t.bits;
        }
    }
    if (os != 0) text += u"- Unknown";
    // Each name carries its own leading "- ", which Mid(2) cuts from the first. The text is empty
    // only when m_dwFileOS is 0, as leftover bits have already added Unknown.
    return text.IsEmpty() ? CString(u"None") : text.Mid(2);
}
