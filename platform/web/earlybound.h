// Base of the page objects (asp.h): COM identity and reference count from
// ComObject, and an IDispatch that offers no late-bound members. Page
// components call these objects through their vtables only, so a name
// lookup or an Invoke reaching one of them is answered as for an unknown
// member rather than half-served.
#pragma once

#include "platform/com/comobject.h"
#include "platform/winerror.h"

template <class Itf, class... More>
class EarlyBoundObject : public ComObject<Itf, More...> {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_INVALIDARG;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (!ppTInfo) return E_INVALIDARG;
        *ppTInfo = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT cNames, LCID, DISPID* rgDispId) override {
        if (rgDispId)
            for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

    // The current reference count (for tests and diagnostics).
    ULONG RefCount() {
        this->AddRef();
        return this->Release();
    }
};
