/*
 * Calls automation objects through IDispatch and turns failed calls into C++ exceptions. A driver
 * holds one pointer, set by its constructor, AttachDispatch or CreateDispatch and given up through
 * ReleaseDispatch or DetachDispatch. Property reads and writes both go through InvokeHelper, which
 * lays out the arguments, makes the call and converts the result. Creation reports failure by its
 * return value, while calls throw.
 */
#include "platform/com/dispdriver.h"

#include <vector>

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/errtext.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

CString COleException::GetText() const {
    CString text;
    text.Format(u"OLE error 0x%08X", static_cast<unsigned>(m_sc));
    return text;
}

CString COleDispatchException::GetText() const {
    // The object's own description wins; the bare code is shown only when there is none.
    if (!m_strDescription.IsEmpty()) return m_strDescription;
    CString text;
    text.Format(u"dispatch call failed (0x%08X)", static_cast<unsigned>(m_scError));
    return text;
}

void AfxThrowOleException(SCODE sc) { throw COleException(sc); }

void AfxThrowOleDispatchException(WORD code, LPCWSTR description) {
    COleDispatchException e;
    e.m_wCode = code;
    e.m_strDescription = description;
    throw e;
}

COleDispatchDriver::COleDispatchDriver(LPDISPATCH dispatch, BOOL autoRelease)
    : m_lpDispatch(dispatch), m_bAutoRelease(autoRelease) {}

COleDispatchDriver::~COleDispatchDriver() { ReleaseDispatch(); }

namespace {

// Hands the driver what an activation made, or the error the reason.
BOOL TakeCreated(COleDispatchDriver& driver, HRESULT hr, IDispatch* dispatch, COleException* error) {
    if (FAILED(hr)) {
        if (error) error->m_sc = hr;
        return FALSE;
    }
    // The old object is released only here, so a failed creation leaves the driver holding what it
    // held before.
    driver.AttachDispatch(dispatch, TRUE);
    return TRUE;
}

}  // namespace

BOOL COleDispatchDriver::CreateDispatch(LPCWSTR progId, COleException* error) {
    IDispatch* dispatch = nullptr;
    HRESULT hr =
        CoCreateInstanceByProgID(progId, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    return TakeCreated(*this, hr, dispatch, error);
}

BOOL COleDispatchDriver::CreateDispatch(REFCLSID clsid, COleException* error) {
    IDispatch* dispatch = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    return TakeCreated(*this, hr, dispatch, error);
}

void COleDispatchDriver::AttachDispatch(LPDISPATCH dispatch, BOOL autoRelease) {
    // Must run before the flag changes: whether the old pointer is released depends on the old
    // m_bAutoRelease.
    ReleaseDispatch();
    m_lpDispatch = dispatch;
    m_bAutoRelease = autoRelease;
}

LPDISPATCH COleDispatchDriver::DetachDispatch() {
    LPDISPATCH d = m_lpDispatch;
    // Without this the destructor could release the reference just handed out.
    m_lpDispatch = nullptr;
    return d;
}

void COleDispatchDriver::ReleaseDispatch() {
    if (m_lpDispatch && m_bAutoRelease) m_lpDispatch->Release();
    m_lpDispatch = nullptr;
}

void COleDispatchDriver::InvokeHelper(DISPID id, WORD flags, VARTYPE vtRet, void* pvRet, const VARIANT* args,
                                      UINT argCount) {
    if (!m_lpDispatch) AfxThrowOleException(E_UNEXPECTED);
    // Invoke takes the arguments last to first.
    std::vector<VARIANT> reversed(argCount);
    // With three arguments, args[0] lands in reversed[2]. These are plain copies that are not
    // cleared here; the contents stay the caller's.
    for (UINT i = 0; i < argCount; ++i) reversed[argCount - 1 - i] = args[i];
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, argCount, 0};
    // A property put must name its new value DISPID_PROPERTYPUT. Named arguments come first in the
    // array, so after the reversal the value is the last entry of args, behind any index
    // arguments.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        params.rgdispidNamedArgs = &putId;
        params.cNamedArgs = 1;
    }
    ComVariant result;
    EXCEPINFO info{};
    UINT argErr = 0;
    HRESULT hr = m_lpDispatch->Invoke(id, IID_NULL, 0, flags, &params, vtRet == VT_EMPTY ? nullptr : &result, &info,
                                      &argErr);
    if (FAILED(hr)) {
        COleDispatchException e;
        e.m_scError = hr;
        if (hr == DISP_E_EXCEPTION) {
            // An object may put off filling in the details; they have to be fetched before the
            // fields are read.
            if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
            e.m_wCode = info.wCode;
            // An object that reports through wCode leaves scode zero; DISP_E_EXCEPTION then stands
            // in, so the error never reads as success.
            e.m_scError = info.scode ? info.scode : hr;
            e.m_strSource = CString(WStrView(info.bstrSource));
            e.m_strDescription = CString(WStrView(info.bstrDescription));
        }
        // Comes after the strings have been copied into the exception, since it clears the
        // structure that holds them.
        ClearExcepInfo(&info);
        throw e;
    }
    // A null pvRet with another vtRet still asks the object for a result, then drops it.
    if (vtRet == VT_EMPTY || !pvRet) return;
    if (vtRet == VT_VARIANT) {
        // Handed over unconverted, in whatever type the object returned.
        result.Detach(static_cast<VARIANT*>(pvRet));
        return;
    }
    hr = result.ChangeType(vtRet);
    if (FAILED(hr)) AfxThrowOleException(hr);
    switch (vtRet) {
    case VT_BSTR:
        *static_cast<CString*>(pvRet) = CString(WStrView(result.bstrVal));
        break;
    case VT_BOOL:
        *static_cast<BOOL*>(pvRet) = result.boolVal != VARIANT_FALSE ? TRUE : FALSE;
        break;
    case VT_I4:
        *static_cast<LONG*>(pvRet) = result.lVal;
        break;
    case VT_DISPATCH:
        *static_cast<IDispatch**>(pvRet) = result.pdispVal;
        result.vt = VT_EMPTY;  // the reference goes to the caller
        break;
    case VT_UNKNOWN:
        *static_cast<IUnknown**>(pvRet) = result.punkVal;
        result.vt = VT_EMPTY;
        break;
    // VT_R8, for one, ends here even when the conversion worked, and by then the object has
    // already carried out the call.
    default:
        AfxThrowOleException(DISP_E_BADVARTYPE);
    }
}

void COleDispatchDriver::GetProperty(DISPID id, VARTYPE vtProp, void* pvProp) {
    InvokeHelper(id, DISPATCH_PROPERTYGET, vtProp, pvProp);
}

void COleDispatchDriver::SetProperty(DISPID id, const VARIANT& value) {
    // The single value is passed as an array of one, which makes it the named argument of the put.
    InvokeHelper(id, DISPATCH_PROPERTYPUT, VT_EMPTY, nullptr, &value, 1);
}
