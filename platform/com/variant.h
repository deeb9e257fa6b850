// VARIANT: the self-describing value that automation passes around, its life
// (init, clear, copy) and the coercions between its types.
#pragma once

#include <string_view>
#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/unknwn.h"
#include "platform/winerror.h"
#include "platform/wintypes.h"

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_HRESULT = 25,  // only as a declared result type (dispatch.h)
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        float* pfltVal;
        double* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
    };
};
using LPVARIANT = VARIANT*;
using LPVARIANTARG = VARIANT*;
static_assert(sizeof(VARIANT) == 16);

// Flags of VariantChangeType(Ex).
constexpr USHORT VARIANT_NOVALUEPROP = 0x1;  // never ask an object for its value property
constexpr USHORT VARIANT_ALPHABOOL = 0x2;    // BOOL to text as "True"/"False" (else "-1"/"0")

// Sets vt to VT_EMPTY (the rest is zeroed too). Inline: every owner of a
// variant starts with it.
inline void VariantInit(VARIANT* v) {
    if (v) *v = VARIANT{};
}

// Frees what the variant owns -- its string, its array, its reference to an
// interface -- and leaves it VT_EMPTY. A VT_BYREF variant owns nothing.
// DISP_E_BADVARTYPE for a type it does not know (the variant is left as it
// was), DISP_E_ARRAYISLOCKED when its array is locked.
HRESULT VariantClear(VARIANT* v);

// Deep copy into dest (which is cleared first): strings and arrays are
// duplicated, interfaces AddRef'ed. A VT_BYREF source is copied as the same
// reference; VariantCopyInd copies the value referred to instead.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);

// Coerces src into dest (which may be src) as type vt, the way automation
// coerces arguments. A VT_BYREF source is dereferenced first. Among the
// rules: text is parsed as a decimal number after blanks around it are
// dropped ("True"/"False" count for BOOL); reals become integers by rounding
// half to even (2.5 -> 2, 3.5 -> 4); nonzero becomes VARIANT_TRUE; EMPTY
// becomes 0, "" or FALSE; numbers become text in the "C" locale (a real as
// the shortest text that reads back to it); an object gives the value of its
// DISPID_VALUE property. Failures leave dest untouched: DISP_E_TYPEMISMATCH
// (text that is no number, NULL to anything but NULL or EMPTY, arrays of
// another type), DISP_E_OVERFLOW (out of the target's range),
// DISP_E_BADVARTYPE (a type this system does not have). Text is not read as
// a date (DISP_E_TYPEMISMATCH); a date becomes "M/D/YYYY h:mm:ss AM" text.
// LCID: every locale is treated as "C" (English, United States).
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt);

// DATE: days since 1899-12-30 00:00 as a double, the time of day as the
// fraction (for dates before 1899-12-30 the fraction still counts forward
// from midnight). Both give FALSE for dates outside 100-01-01 .. 9999-12-31.
INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* st);
INT SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date);

// Owner of one VARIANT: cleared when destroyed, deep-copied when copied.
class ComVariant : public VARIANT {
public:
    ComVariant() { VariantInit(this); }
    ComVariant(const VARIANT& v) {
        VariantInit(this);
        VariantCopy(this, &v);
    }
    ComVariant(const ComVariant& v) : ComVariant(static_cast<const VARIANT&>(v)) {}
    ComVariant(ComVariant&& v) noexcept : VARIANT(v) { VariantInit(&v); }
    ComVariant(LONG v) : ComVariant() { vt = VT_I4, lVal = v; }
    ComVariant(SHORT v) : ComVariant() { vt = VT_I2, iVal = v; }
    ComVariant(LONGLONG v) : ComVariant() { vt = VT_I8, llVal = v; }
    ComVariant(double v) : ComVariant() { vt = VT_R8, dblVal = v; }
    ComVariant(bool v) : ComVariant() { vt = VT_BOOL, boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; }
    ComVariant(std::u16string_view s) : ComVariant() { vt = VT_BSTR, bstrVal = SysAllocStringView(s); }
    ComVariant(const char16_t* s) : ComVariant(std::u16string_view(s ? s : u"")) {}
    // Shares the object (AddRef); null gives a null object reference.
    ComVariant(IDispatch* p) : ComVariant() {
        vt = VT_DISPATCH, pdispVal = p;
        if (p) p->AddRef();
    }
    ComVariant(IUnknown* p) : ComVariant() {
        vt = VT_UNKNOWN, punkVal = p;
        if (p) p->AddRef();
    }
    // An empty variant owns nothing: most that go out of scope are.
    ~ComVariant() {
        if (vt != VT_EMPTY) VariantClear(this);
    }

    ComVariant& operator=(ComVariant v) noexcept {
        std::swap(static_cast<VARIANT&>(*this), static_cast<VARIANT&>(v));
        return *this;
    }

    HRESULT Clear() { return VariantClear(this); }
    HRESULT ChangeType(VARTYPE to, const VARIANT* src = nullptr) {
        return VariantChangeType(this, src ? src : this, 0, to);
    }
    // Hands the value over to a plain VARIANT, leaving this one empty.
    HRESULT Detach(VARIANT* dest) {
        if (!dest) return E_POINTER;
        *dest = *this;
        VariantInit(this);
        return S_OK;
    }
    // Slot for an out parameter; clears what was held first.
    VARIANT* Out() {
        VariantClear(this);
        return this;
    }
};
