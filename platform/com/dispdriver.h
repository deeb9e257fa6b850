// The framework's late-bound caller of automation objects: a holder of one
// IDispatch pointer with typed Invoke helpers, and the exceptions its
// failures throw.
#pragma once

#include "platform/afxexcept.h"
#include "platform/com/guid.h"
#include "platform/com/unknwn.h"
#include "platform/com/variant.h"
#include "platform/cstring.h"
#include "platform/wintypes.h"

// A failed OLE call (creation, a type change): its SCODE.
class COleException : public CException {
public:
    explicit COleException(SCODE sc = S_OK) : m_sc(sc) {}
    CString GetText() const override;
    SCODE m_sc;
};

// A dispatch call that failed: the object's own report (DISP_E_EXCEPTION:
// its code, source and description), or the SCODE of Invoke.
class COleDispatchException : public CException {
public:
    CString GetText() const override;
    WORD m_wCode = 0;
    SCODE m_scError = S_OK;
    CString m_strSource;
    CString m_strDescription;
};

[[noreturn]] void AfxThrowOleException(SCODE sc);
[[noreturn]] void AfxThrowOleDispatchException(WORD code, LPCWSTR description);

class COleDispatchDriver {
public:
    COleDispatchDriver() = default;
    // Takes the pointer (and, with autoRelease, its reference).
    explicit COleDispatchDriver(LPDISPATCH dispatch, BOOL autoRelease = TRUE);
    COleDispatchDriver(const COleDispatchDriver&) = delete;
    COleDispatchDriver& operator=(const COleDispatchDriver&) = delete;
    virtual ~COleDispatchDriver();

    // Creates the object by ProgID (or braced class identifier) and takes
    // its IDispatch. FALSE, and the SCODE in `error` when given, on failure.
    BOOL CreateDispatch(LPCWSTR progId, COleException* error = nullptr);
    BOOL CreateDispatch(REFCLSID clsid, COleException* error = nullptr);
    // Releases what is held, then holds `dispatch`.
    void AttachDispatch(LPDISPATCH dispatch, BOOL autoRelease = TRUE);
    // Hands the pointer (and its reference) to the caller.
    LPDISPATCH DetachDispatch();
    // Releases the pointer when auto-release is set; holds nothing after.
    void ReleaseDispatch();

    // Calls member `id` with `flags` and the arguments in their natural
    // order (first argument first). The result is converted to vtRet and
    // stored at pvRet: VT_BSTR into a CString, VT_BOOL into a BOOL, VT_I4 into
    // a LONG, VT_DISPATCH / VT_UNKNOWN into a pointer that the caller
    // releases, VT_VARIANT into a VARIANT that the caller clears; VT_EMPTY
    // stores nothing. Throws COleDispatchException when the call fails and
    // COleException when the result cannot be converted; with no object held
    // it throws COleException(E_UNEXPECTED).
    void InvokeHelper(DISPID id, WORD flags, VARTYPE vtRet, void* pvRet, const VARIANT* args = nullptr,
                      UINT argCount = 0);
    void GetProperty(DISPID id, VARTYPE vtProp, void* pvProp);
    void SetProperty(DISPID id, const VARIANT& value);

    LPDISPATCH m_lpDispatch = nullptr;
    BOOL m_bAutoRelease = TRUE;
};
