// SAFEARRAY: a counted, bounds-checked array that automation passes inside a
// VARIANT (VT_ARRAY | element type). This system needs one dimension only --
// byte arrays for binary request and response data, arrays of VARIANT -- so
// arrays of more dimensions are refused (E_INVALIDARG / null).
//
// Element types: every scalar a VARIANT holds (I1 .. UI8, INT, UINT, R4, R8,
// DATE, BOOL, ERROR), BSTR, UNKNOWN, DISPATCH and VARIANT. The array owns its
// strings, interface references and variants and frees them when destroyed.
#pragma once

#include "platform/com/variant.h"
#include "platform/wintypes.h"

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

// A new array, elements zeroed (VT_EMPTY variants, null strings). Null with
// the last error set when the type or the dimension count is not supported
// or memory runs out.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// As SafeArrayCreateVector, but the elements of a scalar type are left as
// the allocator gives them, for a caller that fills them all at once (a
// read straight into the array): zeroing megabytes only to overwrite them
// costs as much as the read. Elements that own something are zeroed still.
// The memory may be that of an array of a scalar type the thread destroyed
// last (kept for this, so that an array made and destroyed per call costs
// no allocation): its old bytes show until they are overwritten.
SAFEARRAY* SafeArrayCreateVectorUnzeroed(VARTYPE vt, LONG lLbound, ULONG cElements);

// Frees the array and what its elements own. DISP_E_ARRAYISLOCKED (nothing
// freed) while the array is locked. Null is accepted.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);

// A deep copy (strings duplicated, interfaces AddRef'ed, variants copied).
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);

UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// nDim counts from 1; DISP_E_BADINDEX beyond the dimensions. An empty
// array's upper bound is one below its lower bound.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);

// Locks keep the data where it is and the array alive; every lock needs its
// unlock (E_UNEXPECTED for an unlock too many).
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
// Lock and hand out the data / unlock.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);

// One element by index (rgIndices[0]; DISP_E_BADINDEX outside the bounds).
// GetElement copies it out: pv points at storage of the element type (a
// VARIANT for VT_VARIANT, a BSTR the caller then frees, an interface pointer
// the caller then releases). PutElement copies in: pv is the BSTR itself for
// VT_BSTR, the interface pointer for VT_UNKNOWN / VT_DISPATCH, a pointer to
// the value otherwise; the element's old value is freed.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
