// The COM interfaces the system's objects speak: IUnknown, IDispatch,
// IClassFactory and the type information that IDispatch hands out. Methods
// keep the COM order. Each interface names its own IID as kIid and its base
// as Base, so object and pointer helpers (comobject.h, comptr.h) can answer
// QueryInterface for a whole inheritance chain.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/wintypes.h"

#define STDMETHODCALLTYPE

using SCODE = LONG;
using DISPID = LONG;
using MEMBERID = DISPID;
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;

struct VARIANT;
using VARIANTARG = VARIANT;
struct SAFEARRAY;

struct IUnknown {
    static constexpr IID kIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    // Objects go away through Release, never through an interface pointer.
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    static constexpr IID kIid = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    using Base = IUnknown;
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};

// ---- dispatch ------------------------------------------------------------

constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;  // a collection's enumerator, "_NewEnum"
constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

// Arguments of one call: rgvarg holds them last to first; the first
// cNamedArgs entries of rgvarg are the named ones, whose DISPIDs stand in
// rgdispidNamedArgs in the same order.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

// What an object reports when Invoke answers DISP_E_EXCEPTION. The caller
// frees the strings.
struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

// Frees the strings of an EXCEPINFO and zeroes it.
inline void ClearExcepInfo(EXCEPINFO* info) {
    if (!info) return;
    SysFreeString(info->bstrSource);
    SysFreeString(info->bstrDescription);
    SysFreeString(info->bstrHelpFile);
    *info = EXCEPINFO{};
}

// Member kinds as type information reports them. A property that can be
// read and written is INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT.
enum INVOKEKIND : int {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8,
};

// One member as type information describes it. rgvtParams points into the
// declaration and stays valid while the ITypeInfo that filled it lives.
struct MEMBERDESC {
    MEMBERID memid;
    int invkind;        // INVOKEKIND bits
    VARTYPE vtResult;   // VT_EMPTY: no result; a property: its type
    SHORT cParams;      // a property: 0
    const VARTYPE* rgvtParams;
};

// Type information of one dispatch interface: a reduced set of the
// operations a late-bound caller needs (what a name is, what it takes).
struct ITypeInfo : IUnknown {
    static constexpr IID kIid = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    using Base = IUnknown;
    // The interface's name (memid MEMBERID_NIL) or a member's name.
    virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGuid(GUID* pGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMemberCount(UINT* pcMembers) = 0;
    // By position 0..count-1, or by DISPID; TYPE_E_ELEMENTNOTFOUND beyond.
    virtual HRESULT STDMETHODCALLTYPE GetMemberDesc(UINT index, MEMBERDESC* pDesc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMemberDescOfId(MEMBERID memid, MEMBERDESC* pDesc) = 0;
    // The member's name followed by its parameter names, at most cMaxNames.
    virtual HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
    // As IDispatch::GetIDsOfNames.
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;

protected:
    ~ITypeInfo() = default;
};

struct IDispatch : IUnknown {
    static constexpr IID kIid = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    using Base = IUnknown;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                                    DISPID* rgDispId) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                             DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                             UINT* puArgErr) = 0;

protected:
    ~IDispatch() = default;
};
using LPDISPATCH = IDispatch*;

// Walks a collection's items. Next fills up to celt variants, which the
// caller clears (pCeltFetched may be null only when celt is 1), and answers
// S_FALSE when fewer were left; Skip passes items over (S_FALSE when fewer
// were left); Clone makes an enumerator that goes on from the same place.
struct IEnumVARIANT : IUnknown {
    static constexpr IID kIid = {0x00020404, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    using Base = IUnknown;
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** ppEnum) = 0;

protected:
    ~IEnumVARIANT() = default;
};

constexpr IID IID_IUnknown = IUnknown::kIid;
constexpr IID IID_IDispatch = IDispatch::kIid;
constexpr IID IID_IClassFactory = IClassFactory::kIid;
constexpr IID IID_ITypeInfo = ITypeInfo::kIid;
constexpr IID IID_IEnumVARIANT = IEnumVARIANT::kIid;
