/*
 * Manages what a VARIANT owns, with the type tag deciding how its payload is released or
 * duplicated. VariantCopy builds a complete copy first, then empties the destination through
 * VariantClear and moves the copy in, so a failure on the way leaves the destination's value in
 * place. VariantCopyInd strips the reference, reads the value behind it into a temporary and
 * leaves the deep copy to VariantCopy.
 */
#include "platform/com/variant.h"

#include <cstring>

#include "platform/com/safearray.h"
#include "platform/winerror.h"

namespace {

// Types a variant may hold by value (and, all but EMPTY and NULL, by
// reference).
bool IsValueType(VARTYPE t) {
    switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_I1:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Accepts a base type with VT_BYREF, VT_ARRAY, both or neither. VT_VARIANT needs at least one of
// the flags, while VT_EMPTY and VT_NULL allow none, so a bare VT_ARRAY (base 0) is refused.
bool IsValidVarType(VARTYPE vt) {
    VARTYPE base = vt & VT_TYPEMASK;
    VARTYPE extra = vt & ~VT_TYPEMASK;
    if (extra & ~(VT_BYREF | VT_ARRAY)) return false;
    if (extra & VT_ARRAY) return base == VT_VARIANT || (IsValueType(base) && base != VT_EMPTY && base != VT_NULL);
    if (extra & VT_BYREF) return base == VT_VARIANT || (IsValueType(base) && base != VT_EMPTY && base != VT_NULL);
    return IsValueType(base);
}

// Bytes a by-reference variant points at.
std::size_t ReferencedSize(VARTYPE base) {
    switch (base) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: return 8;
    default: return sizeof(void*);  // BSTR, interfaces, arrays
    }
}

}  // namespace

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (!IsValidVarType(v->vt)) return DISP_E_BADVARTYPE;
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            if (v->parray) {
                HRESULT hr = SafeArrayDestroy(v->parray);
                // Returns before the reset below, so v keeps its type and its array and can be
                // cleared again later.
                if (FAILED(hr)) return hr;
            }
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) {
            if (v->punkVal) v->punkVal->Release();
        }
    }
    // Also drops the stale pointer, so a second VariantClear finds VT_EMPTY and releases nothing
    // twice.
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (!IsValidVarType(src->vt)) return DISP_E_BADVARTYPE;
    if (dest == src) return S_OK;
    // The copy is made before dest is cleared, so src may live inside dest
    // (an element of its array, the string it owns...).
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            if (src->parray) {
                HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
                if (FAILED(hr)) return hr;
            }
        } else if (src->vt == VT_BSTR) {
            if (src->bstrVal) {
                // Copies by byte count, which preserves embedded nulls and odd lengths. A null
                // BSTR skips this and stays null.
                copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal),
                                                     SysStringByteLen(src->bstrVal));
                if (!copy.bstrVal) return E_OUTOFMEMORY;
            }
        } else if (src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) {
            if (src->punkVal) src->punkVal->AddRef();
        }
    }
    // Clearing dest may free src when src lives inside it, so nothing after this call reads src.
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        // Gives back the duplicate or the added reference, which no one else would release.
        VariantClear(&copy);
        return hr;
    }
    *dest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
    if (!IsValidVarType(src->vt)) return DISP_E_BADVARTYPE;
    if (!src->byref) return E_INVALIDARG;
    VARTYPE target = src->vt & ~VT_BYREF;
    if (target == VT_VARIANT) {
        const VARIANT* inner = src->pvarVal;
        // A reference to a reference to a variant is not a value.
        if (inner->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
        // Recurses once at most, because the inner variant can no longer be a reference to a
        // variant. It may still be, say, a VT_BYREF | VT_I4, which the nested call resolves.
        return VariantCopyInd(dest, inner);
    }
    // A shallow value read through the reference; VariantCopy makes it deep.
    VARIANT shallow;
    VariantInit(&shallow);
    shallow.vt = target;
    // Reads only as many bytes as the target type has: a VT_I2 reference may point at just two.
    // The rest of the payload stays zero from VariantInit.
    std::memcpy(&shallow.llVal, src->byref, (target & VT_ARRAY) ? sizeof(SAFEARRAY*) : ReferencedSize(target));
    // shallow is never cleared, because it only borrows the string, array or interface that the
    // reference leads to.
    return VariantCopy(dest, &shallow);
}
