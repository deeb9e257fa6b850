// For the tests: what a client of registered COM classes sees, the entries
// below HKEY_CLASSES_ROOT and late-bound calls of an object's members by name.
#pragma once

#include <string>
#include <vector>

#include "platform/com/unknwn.h"
#include "platform/com/variant.h"
#include "platform/registry.h"

namespace testsupport {

// The default value (or a named one) of a key below HKEY_CLASSES_ROOT:
// "<no key>" when the key is missing, "<no value>" when the value is.
inline std::u16string ClassesValue(const std::u16string& key, const char16_t* name = nullptr) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"<no key>";
    char16_t buf[1024] = {};
    DWORD size = sizeof buf - 2, type = 0;
    const LSTATUS err = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    return err == ERROR_SUCCESS ? std::u16string(buf) : u"<no value>";
}

inline bool ClassesKeyExists(const std::u16string& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// Calls a member by name with the arguments in their written order (a
// property put passes its value as the named DISPID_PROPERTYPUT argument);
// the HRESULT of GetIDsOfNames when the name is unknown, else of Invoke.
inline HRESULT CallByName(IDispatch* obj, const char16_t* name, WORD flags, std::vector<ComVariant> args,
                          VARIANT* result) {
    std::u16string n(name);
    LPOLESTR names[] = {n.data()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {reversed.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                         static_cast<UINT>(reversed.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    EXCEPINFO excep = {};
    UINT argErr = 0;
    hr = obj->Invoke(id, IID_NULL, 0, flags, &params, result, &excep, &argErr);
    ClearExcepInfo(&excep);
    return hr;
}

}  // namespace testsupport
