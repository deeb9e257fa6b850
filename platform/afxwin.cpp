/*
 * Tracks living application objects and reads and writes their string settings in the registry.
 * Constructors and destructors keep a list under one mutex, and AfxGetApp returns its last
 * element. Profile calls build a key path from the application's name and the section, open that
 * key, work on it and close it again.
 */
#include "platform/afxwin.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/file.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// Living application objects, oldest first.
std::mutex g_appsLock;
std::vector<CWinApp*>& Apps() {
    static std::vector<CWinApp*>* apps = new std::vector<CWinApp*>();  // outlives every static object
    return *apps;
}

// The key of `section` in the profile of `app`: created for writing, opened
// for reading. Null when it is not there or cannot be made.
HKEY SectionKey(const CWinApp& app, LPCWSTR section, bool create) {
    if (!section) return nullptr;
    CString path(u"Software\\");
    path += app.GetProfileName();
    path += u"\\";
    path += section;
    HKEY key = nullptr;
    // Writing creates a missing key, while reading leaves the registry unchanged, so asking for an
    // absent section adds nothing.
    const LSTATUS status = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_WRITE | KEY_READ,
                                                    nullptr, &key, nullptr)
                                  : RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key);
    return status == ERROR_SUCCESS ? key : nullptr;
}

}  // namespace

CWinApp::CWinApp(LPCWSTR appName) : m_pszAppName(appName) {
    std::lock_guard<std::mutex> lock(g_appsLock);
    Apps().push_back(this);
}

CWinApp::~CWinApp() {
    std::lock_guard<std::mutex> lock(g_appsLock);
    auto& apps = Apps();
    // Erasing by value keeps the others in order, so the last element stays the newest living
    // object even when an older one goes first.
    apps.erase(std::remove(apps.begin(), apps.end(), this), apps.end());
}

CWinApp* AfxGetApp() {
    std::lock_guard<std::mutex> lock(g_appsLock);
    return Apps().empty() ? nullptr : Apps().back();
}

CString CWinApp::GetProfileName() const {
    if (m_pszAppName && *m_pszAppName) return CString(m_pszAppName);
    WCHAR path[1024];
    const DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(m_hInstance), path, 1024);
    // A count of 1024 means the path filled the buffer and was cut, so the title starts empty, as
    // it does when the call fails with 0.
    CString title(path, n < 1024 ? static_cast<int>(n) : 0);
    const int slash = std::max(title.ReverseFind(u'\\'), title.ReverseFind(u'/'));
    // For /opt/app/tool.so the last slash is at 8 and the title becomes tool.so; its dot is at 4,
    // giving tool. With no slash, -1 + 1 keeps the whole text, and a dot at 0 is not taken for an
    // extension.
    title = title.Mid(slash + 1);
    const int dot = title.ReverseFind(u'.');
    return dot > 0 ? title.Left(dot) : title;
}

CString CWinApp::GetProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR def) {
    CString value(def ? def : u"");
    HKEY key = SectionKey(*this, section, false);
    if (!key) return value;
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, entry, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_SZ) {
        // One spare character leaves room for a terminator the stored data may lack: 8 bytes give
        // 5 characters, and the last is set to 0 below.
        std::vector<WCHAR> text(bytes / sizeof(WCHAR) + 1, 0);
        DWORD room = static_cast<DWORD>(text.size() * sizeof(WCHAR));
        if (RegQueryValueExW(key, entry, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &room) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            text.back() = 0;
            value = CString(text.data());
        }
    }
    RegCloseKey(key);
    return value;
}

BOOL CWinApp::WriteProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR value) {
    if (!section) return FALSE;
    if (!entry) {
        CString path(u"Software\\");
        path += GetProfileName();
        HKEY app = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_WRITE | KEY_READ, &app) != ERROR_SUCCESS) return FALSE;
        const LSTATUS status = RegDeleteKeyW(app, section);
        RegCloseKey(app);
        return status == ERROR_SUCCESS ? TRUE : FALSE;
    }
    HKEY key = SectionKey(*this, section, true);
    if (!key) return FALSE;
    LSTATUS status;
    if (!value) {
        status = RegDeleteValueW(key, entry);
    } else {
        // The size counts the terminator: abc takes 8 bytes, and an empty string still stores 2.
        const DWORD bytes = static_cast<DWORD>((WStrLen(value) + 1) * sizeof(WCHAR));
        status = RegSetValueExW(key, entry, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? TRUE : FALSE;
}
