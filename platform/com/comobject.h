// Base of the system's COM objects: one atomic reference count shared by all
// the interfaces the object implements, and QueryInterface answering every
// IID along each interface's chain of bases.
//
// A new object starts with one reference, owned by whoever called new (hand
// it to ComPtr::Adopt or MakeCom, or Release it). When the count reaches 0
// OnFinalRelease runs; by default it deletes the object.
#pragma once

#include <atomic>

#include "platform/com/unknwn.h"
#include "platform/winerror.h"

// True when riid names I or one of its bases.
template <class I>
constexpr bool InterfaceChainHas(REFIID riid) {
    if (IsEqualIID(riid, I::kIid)) return true;
    if constexpr (requires { typename I::Base; })
        return InterfaceChainHas<typename I::Base>(riid);
    else
        return false;
}

template <class First, class... Rest>
class ComObject : public First, public Rest... {
public:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        IUnknown* found = nullptr;
        if (InterfaceChainHas<First>(riid)) {
            found = static_cast<First*>(this);
        } else {
            ((found = found ? found : (InterfaceChainHas<Rest>(riid) ? static_cast<Rest*>(this) : nullptr)), ...);
        }
        if (!found) found = FindInterface(riid);
        if (!found) return E_NOINTERFACE;
        found->AddRef();
        *ppv = found;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) OnFinalRelease();
        return left;
    }

protected:
    virtual ~ComObject() = default;
    // Further IIDs the object answers to (for example a dispinterface's IID
    // that has no C++ interface of its own); the result is not yet counted.
    virtual IUnknown* FindInterface(REFIID) { return nullptr; }
    virtual void OnFinalRelease() { delete this; }
    // The IUnknown that identifies the object.
    IUnknown* Identity() { return static_cast<First*>(this); }

private:
    std::atomic<ULONG> refs_{1};
};
