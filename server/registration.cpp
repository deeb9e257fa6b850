// Self-registration: the type library's entries, then the standard entries
// of an in-process automation class for every class of the library.
#include <string>
#include <string_view>

#include "platform/com/guid.h"
#include "platform/com/typelib.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "server/app.h"
#include "server/factories.h"

namespace {

// The registry sink of the type library's registration: keys below
// HKEY_CLASSES_ROOT.
class ClassesRootSink final : public TypeLibRegistry {
public:
    // The views need not end in a NUL, which the registry calls require, so they are copied into
    // strings first. An empty value name means the key's default value and is passed as null. The
    // data size is in bytes and includes the terminator: "Apartment" takes (9 + 1) * 2 = 20.
    HRESULT SetString(std::u16string_view keyPath, std::u16string_view valueName,
                      std::u16string_view data) override {
        const std::u16string path(keyPath), name(valueName), value(data);
        HKEY key = nullptr;
        LSTATUS err = RegCreateKeyW(HKEY_CLASSES_ROOT, path.c_str(), &key);
        if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
        err = RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);
        return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(err);
    }
    HRESULT DeleteTree(std::u16string_view keyPath) override {
        const std::u16string path(keyPath);
        const LSTATUS err = SHDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
        // A key that is already gone counts as deleted, so unregistering twice, or after a partial
        // registration, still succeeds.
        return err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(err);
    }
    // A key that cannot be opened or queried is reported as having no subkeys; the caller cannot
    // tell that from an empty key.
    bool HasSubkeys(std::u16string_view keyPath) override {
        const std::u16string path(keyPath);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        DWORD subkeys = 0;
        const LSTATUS err = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
        return err == ERROR_SUCCESS && subkeys > 0;
    }
};

// The library file as the start-up found it, else as the system reports it.
std::u16string ModulePath() {
    if (!theApp.m_strModulePath.IsEmpty()) return theApp.m_strModulePath.Str();
    WCHAR path[512] = {};
    const DWORD n = GetModuleFileNameW(theApp.m_hInstance, path, 512);
    // GetModuleFileNameW returns the buffer's size when the path does not fit, so 512 means a cut
    // path. That and a failure both give an empty string, which RegisterService refuses.
    return n > 0 && n < 512 ? std::u16string(path, n) : std::u16string();
}

bool RegisterClass(const ServiceClassInfo& c, const std::u16string& modulePath, TypeLibRegistry& reg) {
    const std::u16string progId = c.progId;
    const std::u16string clsid = GuidToString(c.clsid);
    const std::u16string classKey = u"CLSID\\" + clsid;
    // The chain stops at the first write that fails and leaves the entries before it in place.
    return SUCCEEDED(reg.SetString(progId, u"", progId)) && SUCCEEDED(reg.SetString(progId + u"\\CLSID", u"", clsid)) &&
           SUCCEEDED(reg.SetString(classKey, u"", progId)) &&
           SUCCEEDED(reg.SetString(classKey + u"\\ProgID", u"", progId)) &&
           SUCCEEDED(reg.SetString(classKey + u"\\InprocServer32", u"", modulePath)) &&
           SUCCEEDED(reg.SetString(classKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"));
}

bool UnregisterClass(const ServiceClassInfo& c, TypeLibRegistry& reg) {
    // Both deletions run before their results are combined, so a failure on the first key does not
    // keep the second.
    const bool progIdGone = SUCCEEDED(reg.DeleteTree(c.progId));
    const bool classGone = SUCCEEDED(reg.DeleteTree(u"CLSID\\" + GuidToString(c.clsid)));
    return progIdGone && classGone;
}

}  // namespace

HRESULT RegisterService() {
    ClassesRootSink reg;
    const std::u16string modulePath = ModulePath();
    // Checked before anything is written, since both the type library and each InprocServer32
    // entry need the path.
    if (modulePath.empty()) return SELFREG_E_TYPELIB;
    if (FAILED(RegisterTypeLibrary(ServiceTypeLibrary(), modulePath, u"", reg))) return SELFREG_E_TYPELIB;
    for (const ServiceClassInfo& c : ServiceClasses())
        if (!RegisterClass(c, modulePath, reg)) return SELFREG_E_CLASS;
    return S_OK;
}

HRESULT UnregisterService() {
    ClassesRootSink reg;
    // A failure here returns before any class entry is touched.
    if (FAILED(UnregisterTypeLibrary(ServiceTypeLibrary(), reg))) return SELFREG_E_TYPELIB;
    bool ok = true;
    // The call stands to the left of && so that it runs for every class, even after an earlier one
    // has failed.
    for (const ServiceClassInfo& c : ServiceClasses()) ok = UnregisterClass(c, reg) && ok;
    return ok ? S_OK : SELFREG_E_CLASS;
}
