/*
 * Maps class identifiers and ProgIDs to the functions that create the platform's own objects. Both
 * lookups scan kClasses and return a pointer into that static table, which callers do not free.
 * GetBuiltinClassObject goes from identifier to table entry to a new BuiltinFactory, whose
 * CreateInstance then calls the entry's create function.
 */
#include "platform/com/builtin.h"

#include <new>

#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/regexp.h"
#include "platform/shelllink.h"
#include "platform/winerror.h"

namespace {

// A null progId marks a class that can be found by identifier only; the ProgID lookup tests for it
// before comparing.
const BuiltinClass kClasses[] = {
    {CLSID_VBScriptRegExp, u"VBScript.RegExp", &CreateRegExpObject},
    {CLSID_ShellLink, nullptr, &CreateShellLinkObject},
};

char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}

class BuiltinFactory : public ComObject<IClassFactory> {
public:
    explicit BuiltinFactory(PFN_BUILTINCREATE create) : create_(create) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return create_(riid, ppv);
    }
    // The classes live in the platform library, which is never unloaded.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    PFN_BUILTINCREATE create_;
};

}  // namespace

const BuiltinClass* FindBuiltinClass(std::u16string_view progId) {
    for (const BuiltinClass& c : kClasses)
        if (c.progId && SameNoCase(progId, c.progId)) return &c;
    return nullptr;
}

const BuiltinClass* FindBuiltinClass(REFCLSID clsid) {
    for (const BuiltinClass& c : kClasses)
        if (IsEqualGUID(clsid, c.clsid)) return &c;
    return nullptr;
}

HRESULT GetBuiltinClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const BuiltinClass* c = FindBuiltinClass(clsid);
    if (!c) return CLASS_E_CLASSNOTAVAILABLE;
    BuiltinFactory* factory = new (std::nothrow) BuiltinFactory(c->create);
    if (!factory) return E_OUTOFMEMORY;
    // Adopt takes over the reference the factory was created with, and QueryInterface adds the
    // caller's. If riid is not supported, the factory is destroyed as owned goes out of scope.
    ComPtr<BuiltinFactory> owned = ComPtr<BuiltinFactory>::Adopt(factory);
    return owned->QueryInterface(riid, ppv);
}
