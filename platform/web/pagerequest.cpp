#include "platform/web/pagerequest.h"

#include <algorithm>
#include <cstring>

#include "platform/com/safearray.h"
#include "platform/winerror.h"

HRESULT PageRequestCore::BinaryRead(VARIANT* pvarCountToRead, VARIANT* pvarReturn) {
    if (!pvarReturn) return E_POINTER;
    VariantInit(pvarReturn);
    if (!pvarCountToRead) return E_POINTER;

    ComVariant asked;
    HRESULT hr = VariantChangeType(&asked, pvarCountToRead, 0, VT_I4);
    if (FAILED(hr)) return hr;
    if (asked.lVal < 0) return E_INVALIDARG;

    ULONG want = static_cast<ULONG>(std::min(asked.lVal, total_ - consumed_));
    // The bytes land in the array handed out, straight from the source; the
    // array is not zeroed first, since the read fills it (a shorter read
    // hands out a copy of the bytes read).
    SAFEARRAY* sa = SafeArrayCreateVectorUnzeroed(VT_UI1, 0, want);
    if (!sa) return E_OUTOFMEMORY;
    ULONG got = 0;
    if (want > 0) {
        void* data = nullptr;
        SafeArrayAccessData(sa, &data);
        hr = source_.ReadBody(static_cast<BYTE*>(data), want, &got);
        got = std::min(got, want);
        if (SUCCEEDED(hr) && got < want) {
            // Fewer came: an array of the count read.
            SAFEARRAY* shorter = SafeArrayCreateVector(VT_UI1, 0, got);
            void* to = nullptr;
            if (shorter && got > 0) {
                SafeArrayAccessData(shorter, &to);
                std::memcpy(to, data, got);
                SafeArrayUnaccessData(shorter);
            }
            SafeArrayUnaccessData(sa);
            SafeArrayDestroy(sa);
            sa = shorter;
            if (!sa) return E_OUTOFMEMORY;
        } else {
            SafeArrayUnaccessData(sa);
        }
        if (FAILED(hr)) {
            SafeArrayDestroy(sa);
            return hr;
        }
    }
    consumed_ += static_cast<LONG>(got);

    // The count is in/out: a caller that passed its variable by reference
    // finds the count read in that variable.
    VARIANT* count = pvarCountToRead;
    if (count->vt == (VT_BYREF | VT_VARIANT) && count->pvarVal) count = count->pvarVal;
    if (count->vt == (VT_BYREF | VT_I4) && count->plVal) {
        *count->plVal = static_cast<LONG>(got);
    } else {
        VariantClear(count);
        count->vt = VT_I4;
        count->lVal = static_cast<LONG>(got);
    }
    pvarReturn->vt = VT_ARRAY | VT_UI1;
    pvarReturn->parray = sa;
    return S_OK;
}
