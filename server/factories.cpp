#include "server/factories.h"

#include <atomic>
#include <new>

#include "platform/com/comobject.h"
#include "platform/winerror.h"
#include "server/zelsv20auto.h"
#include "server/zelsv2auto.h"

// ---- the classes -----------------------------------------------------------

const std::vector<ServiceClassInfo>& ServiceClasses() {
    // One line per class: its factory, its registration and its part of the
    // type library all come from here.
    static const std::vector<ServiceClassInfo> classes = {
        ServiceClassOf<CZelSv20Auto>(),
        ServiceClassOf<CZelSv2Auto>(),
    };
    return classes;
}

// ---- class factories -------------------------------------------------------

namespace {

// A factory lives as long as the library: its own reference is the one it
// starts with, so a count above 1 means that a client holds it.
class CServiceFactory final : public IClassFactory {
public:
    explicit CServiceFactory(const ServiceClassInfo& info) : m_info(info) {}
    CServiceFactory(const CServiceFactory&) = delete;
    CServiceFactory& operator=(const CServiceFactory&) = delete;
    ~CServiceFactory() = default;

    const ServiceClassInfo& Info() const { return m_info; }
    bool IsHeld() const { return m_refs.load() > 1; }
    std::atomic<bool> registered{false};

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!InterfaceChainHas<IClassFactory>(riid)) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_refs.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The factory's own reference is never given away.
        ULONG n = m_refs.load();
        while (n > 1 && !m_refs.compare_exchange_weak(n, n - 1)) {
        }
        return n > 1 ? n - 1 : 1;
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        try {
            return m_info.create(riid, ppv);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            AfxOleLockApp();
        else
            AfxOleUnlockApp();
        return S_OK;
    }

private:
    const ServiceClassInfo& m_info;
    std::atomic<ULONG> m_refs{1};
};

std::vector<std::unique_ptr<CServiceFactory>>& Factories() {
    static std::vector<std::unique_ptr<CServiceFactory>> factories = [] {
        std::vector<std::unique_ptr<CServiceFactory>> v;
        for (const ServiceClassInfo& c : ServiceClasses()) v.push_back(std::make_unique<CServiceFactory>(c));
        return v;
    }();
    return factories;
}

}  // namespace

void RegisterClassFactories() {
    for (auto& f : Factories()) f->registered.store(true);
}

void RevokeClassFactories() {
    for (auto& f : Factories()) f->registered.store(false);
}

HRESULT GetServiceClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (auto& f : Factories()) {
        if (f->registered.load() && IsEqualCLSID(f->Info().clsid, clsid)) return f->QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

namespace {

// Type information that a client holds keeps a class's dispatch declaration,
// whose code (down to its destructor) is this library's: while any is out,
// the library must stay, also after the last object went.
bool TypeInformationOut() {
    // The library's own references: the declaration's static and the type
    // library's two (its dispinterface and its coclass).
    constexpr long kOwnReferences = 3;
    ServiceTypeLibrary();
    for (const ServiceClassInfo& c : ServiceClasses())
        if (c.declaration().use_count() > kOwnReferences) return true;
    return false;
}

}  // namespace

HRESULT CanUnloadService() {
    if (AfxOleGetLockCount() != 0) return S_FALSE;
    for (auto& f : Factories())
        if (f->IsHeld()) return S_FALSE;
    return TypeInformationOut() ? S_FALSE : S_OK;
}
