#include "platform/com/safearray.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The element type and the bytes allocated for the data travel in front of
// the descriptor.
struct ArrayBlock {
    VARTYPE vt;
    std::size_t capacity;
    SAFEARRAY sa;
};

ArrayBlock* BlockOf(SAFEARRAY* psa) {
    return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(psa) - offsetof(ArrayBlock, sa));
}

ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}

bool OwnsResources(VARTYPE vt) {
    return vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH || vt == VT_VARIANT;
}

// A variant that views (without owning) the element at p.
VARIANT ElementView(VARTYPE vt, const void* p) {
    VARIANT v;
    VariantInit(&v);
    if (vt == VT_VARIANT) {
        std::memcpy(&v, p, sizeof v);
    } else {
        v.vt = vt;
        std::memcpy(&v.llVal, p, ElementSize(vt));
    }
    return v;
}

// Frees what the element at p owns and zeroes it.
void ClearElement(VARTYPE vt, void* p) {
    if (OwnsResources(vt)) {
        VARIANT v = ElementView(vt, p);
        VariantClear(&v);
    }
    std::memset(p, 0, ElementSize(vt));
}

// Deep copy of the element value `from` (a variant view) into the slot at p.
HRESULT StoreCopy(VARTYPE vt, const VARIANT& from, void* p) {
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = VariantCopy(&copy, &from);
    if (FAILED(hr)) return hr;
    if (vt == VT_VARIANT) std::memcpy(p, &copy, sizeof copy);
    else std::memcpy(p, &copy.llVal, ElementSize(vt));
    return S_OK;
}

bool ValidArray(SAFEARRAY* psa) { return psa && psa->cDims == 1; }

BYTE* ElementAt(SAFEARRAY* psa, const LONG* idx, HRESULT& hr) {
    if (!ValidArray(psa) || !idx) {
        hr = E_INVALIDARG;
        return nullptr;
    }
    const SAFEARRAYBOUND& b = psa->rgsabound[0];
    std::int64_t offset = std::int64_t(idx[0]) - b.lLbound;
    if (offset < 0 || offset >= std::int64_t(b.cElements)) {
        hr = DISP_E_BADINDEX;
        return nullptr;
    }
    hr = S_OK;
    return static_cast<BYTE*>(psa->pvData) + offset * psa->cbElements;
}

}  // namespace

namespace {

// The thread's kept array: the memory (descriptor and data) of an array of
// a scalar type that the thread destroyed, for its next array made for
// filling. A page that sends a file in chunks makes and destroys one such
// array per call; a block of a few kilobytes is beyond what the allocator
// keeps per thread, so each of them would cost a trip to the shared heap.
// Arrays made while the kept one is out (one inside the other's use) get
// memory of their own. Trivially destroyed, so that it may be used while
// the thread ends: KeptBlockRelease frees it then.
constexpr std::size_t kKeptDataBytes = 64 * 1024;
thread_local ArrayBlock* t_keptBlock = nullptr;
thread_local bool t_threadEnding = false;

void FreeBlock(ArrayBlock* block) {
    if (!block) return;
    std::free(block->sa.pvData);
    std::free(block);
}

struct KeptBlockRelease {
    ~KeptBlockRelease() {
        t_threadEnding = true;
        FreeBlock(t_keptBlock);
        t_keptBlock = nullptr;
    }
};
thread_local KeptBlockRelease t_keptRelease;

// Keeps the destroyed block of a scalar array, or frees it: the larger of
// it and the one kept stays, up to kKeptDataBytes.
void KeepOrFree(ArrayBlock* block) {
    if (t_threadEnding || block->capacity > kKeptDataBytes) return FreeBlock(block);
    if (t_keptBlock && t_keptBlock->capacity >= block->capacity) return FreeBlock(block);
    KeptBlockRelease& release = t_keptRelease;  // frees what is kept when the thread ends
    static_cast<void>(release);
    FreeBlock(t_keptBlock);
    t_keptBlock = block;
}

// The kept block when it holds `bytes` of data; null otherwise.
ArrayBlock* TakeKept(std::size_t bytes) {
    ArrayBlock* block = t_keptBlock;
    if (!block || block->capacity < bytes) return nullptr;
    t_keptBlock = nullptr;
    return block;
}

// Element storage is zeroed unless `zeroed` is false and the elements own
// nothing (a scalar type), so that destroying the array never frees garbage.
SAFEARRAY* CreateArray(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound, bool zeroed) {
    ULONG size = ElementSize(vt);
    if (size == 0 || cDims != 1 || !rgsabound) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ULONG count = rgsabound[0].cElements;
    const std::size_t elements = count ? count : 1;
    const bool fill = zeroed || OwnsResources(vt);
    ArrayBlock* block = fill ? nullptr : TakeKept(elements * size);
    if (!block) {
        block = static_cast<ArrayBlock*>(std::calloc(1, sizeof(ArrayBlock)));
        void* data = fill ? std::calloc(elements, size) : std::malloc(elements * size);
        if (!block || !data) {
            std::free(block);
            std::free(data);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        block->capacity = elements * size;
        block->sa.pvData = data;
    }
    block->vt = vt;
    SAFEARRAY& sa = block->sa;
    sa.cDims = 1;
    sa.fFeatures = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR) sa.fFeatures |= FADF_BSTR;
    if (vt == VT_UNKNOWN) sa.fFeatures |= FADF_UNKNOWN;
    if (vt == VT_DISPATCH) sa.fFeatures |= FADF_DISPATCH;
    if (vt == VT_VARIANT) sa.fFeatures |= FADF_VARIANT;
    sa.cbElements = size;
    sa.cLocks = 0;
    sa.rgsabound[0] = rgsabound[0];
    return &sa;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) {
    return CreateArray(vt, cDims, rgsabound, true);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return CreateArray(vt, 1, &bound, true);
}

SAFEARRAY* SafeArrayCreateVectorUnzeroed(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return CreateArray(vt, 1, &bound, false);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (!ValidArray(psa)) return E_INVALIDARG;
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    ArrayBlock* block = BlockOf(psa);
    if (OwnsResources(block->vt)) {
        auto* p = static_cast<BYTE*>(psa->pvData);
        for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) ClearElement(block->vt, p + i * psa->cbElements);
        FreeBlock(block);
        return S_OK;
    }
    KeepOrFree(block);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!ValidArray(psa)) return E_INVALIDARG;
    VARTYPE vt = BlockOf(psa)->vt;
    SAFEARRAY* copy = SafeArrayCreate(vt, 1, psa->rgsabound);
    if (!copy) return E_OUTOFMEMORY;
    auto* from = static_cast<const BYTE*>(psa->pvData);
    auto* to = static_cast<BYTE*>(copy->pvData);
    ULONG count = psa->rgsabound[0].cElements;
    if (!OwnsResources(vt)) {
        std::memcpy(to, from, std::size_t(count) * psa->cbElements);
    } else {
        for (ULONG i = 0; i < count; ++i) {
            HRESULT hr = StoreCopy(vt, ElementView(vt, from + i * psa->cbElements), to + i * psa->cbElements);
            if (FAILED(hr)) {
                SafeArrayDestroy(copy);
                return hr;
            }
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!ValidArray(psa) || !pvt) return E_INVALIDARG;
    *pvt = BlockOf(psa)->vt;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[0];
    *plUbound = static_cast<LONG>(std::int64_t(b.lLbound) + std::int64_t(b.cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks >= 0xFFFF) return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
    if (!pv) return E_INVALIDARG;
    HRESULT hr;
    BYTE* p = ElementAt(psa, rgIndices, hr);
    if (!p) return hr;
    VARTYPE vt = BlockOf(psa)->vt;
    if (!OwnsResources(vt)) {
        std::memcpy(pv, p, psa->cbElements);
        return S_OK;
    }
    // The caller's storage is raw (not a variant to be cleared).
    if (vt == VT_VARIANT) VariantInit(static_cast<VARIANT*>(pv));
    return StoreCopy(vt, ElementView(vt, p), pv);
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
    HRESULT hr;
    BYTE* p = ElementAt(psa, rgIndices, hr);
    if (!p) return hr;
    VARTYPE vt = BlockOf(psa)->vt;
    if (!OwnsResources(vt)) {
        if (!pv) return E_INVALIDARG;
        std::memcpy(p, pv, psa->cbElements);
        return S_OK;
    }
    VARIANT from;
    VariantInit(&from);
    if (vt == VT_VARIANT) {
        if (!pv) return E_INVALIDARG;
        from = *static_cast<const VARIANT*>(pv);
    } else {
        from.vt = vt;
        from.byref = pv;  // the string or interface pointer itself
    }
    // Copy first, so that pv may be the element's own value.
    BYTE fresh[sizeof(VARIANT)];
    hr = StoreCopy(vt, from, fresh);
    if (FAILED(hr)) return hr;
    ClearElement(vt, p);
    std::memcpy(p, fresh, psa->cbElements);
    return S_OK;
}
