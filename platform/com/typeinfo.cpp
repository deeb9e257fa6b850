#include "platform/com/typeinfo.h"

#include <atomic>
#include <mutex>

#include "platform/com/comobject.h"
#include "platform/winerror.h"

namespace {

// The one type information of a declaration, made with its first request
// and owned by the declaration. Its references do not own it; they keep the
// declaration alive instead: the first reference taken holds the
// declaration, the last one let go drops that hold. So one object serves
// every caller, callers may keep it as long as they like, and a declaration
// that nobody uses any more goes with its type information.
class DispatchTypeInfo final : public ComObject<ITypeInfo> {
public:
    explicit DispatchTypeInfo(const std::shared_ptr<const DispatchInterface>& decl) : decl_(decl.get()), owner_(decl) {}

    static void Destroy(ITypeInfo* info) { delete static_cast<DispatchTypeInfo*>(info); }

    ULONG STDMETHODCALLTYPE AddRef() override {
        const ULONG refs = users_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (refs == 1) Hold();
        return refs;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG refs = users_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (refs == 0) LetGo();
        return refs;
    }

    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pName) override {
        if (!pName) return E_INVALIDARG;
        *pName = nullptr;
        std::u16string_view name;
        if (memid == MEMBERID_NIL) {
            name = decl_->Name();
        } else {
            const DispMember* m = decl_->Find(memid);
            if (!m) return TYPE_E_ELEMENTNOTFOUND;
            name = m->name;
        }
        *pName = SysAllocStringView(name);
        return *pName ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT STDMETHODCALLTYPE GetGuid(GUID* pGuid) override {
        if (!pGuid) return E_INVALIDARG;
        *pGuid = decl_->Iid();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetMemberCount(UINT* pcMembers) override {
        if (!pcMembers) return E_INVALIDARG;
        *pcMembers = static_cast<UINT>(decl_->Members().size());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetMemberDesc(UINT index, MEMBERDESC* pDesc) override {
        if (!pDesc) return E_INVALIDARG;
        if (index >= decl_->Members().size()) return TYPE_E_ELEMENTNOTFOUND;
        Describe(decl_->Members()[index], *pDesc);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetMemberDescOfId(MEMBERID memid, MEMBERDESC* pDesc) override {
        if (!pDesc) return E_INVALIDARG;
        const DispMember* m = decl_->Find(memid);
        if (!m) return TYPE_E_ELEMENTNOTFOUND;
        Describe(*m, *pDesc);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override {
        if (!pcNames || (cMaxNames && !rgBstrNames)) return E_INVALIDARG;
        *pcNames = 0;
        const DispMember* m = decl_->Find(memid);
        if (!m) return TYPE_E_ELEMENTNOTFOUND;
        UINT n = 0;
        auto add = [&](std::u16string_view s) {
            if (n >= cMaxNames) return true;
            rgBstrNames[n] = SysAllocStringView(s);
            if (!rgBstrNames[n]) return false;
            ++n;
            return true;
        };
        bool ok = add(m->name);
        for (std::size_t i = 0; ok && i < m->params.size(); ++i) ok = add(m->params[i].name);
        if (!ok) {
            for (UINT i = 0; i < n; ++i) SysFreeString(rgBstrNames[i]);
            return E_OUTOFMEMORY;
        }
        *pcNames = n;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override {
        return decl_->GetIDsOfNames(rgszNames, cNames, pMemId);
    }

private:
    static void Describe(const DispMember& m, MEMBERDESC& d) {
        d.memid = m.dispid;
        d.invkind = InvokeKindOf(m.kind);
        d.vtResult = m.type;
        d.cParams = static_cast<SHORT>(m.paramTypes.size());
        d.rgvtParams = m.paramTypes.empty() ? nullptr : m.paramTypes.data();
    }

    // A reference was taken while none was held. Whoever took it reached
    // this object through the declaration (there was no other reference to
    // copy), so the declaration is alive.
    void Hold() {
        std::lock_guard<std::mutex> lock(holdLock_);
        if (users_.load(std::memory_order_acquire) > 0 && !hold_) hold_ = owner_.lock();
    }
    // The last reference went. A reference taken again meanwhile keeps the
    // hold. The hold is dropped after the lock is left: it may be the last
    // owner of the declaration, and this object goes with it.
    void LetGo() {
        std::shared_ptr<const DispatchInterface> drop;
        {
            std::lock_guard<std::mutex> lock(holdLock_);
            if (users_.load(std::memory_order_acquire) == 0) drop = std::move(hold_);
        }
    }

    const DispatchInterface* decl_;
    const std::weak_ptr<const DispatchInterface> owner_;
    std::atomic<ULONG> users_{0};
    std::mutex holdLock_;
    std::shared_ptr<const DispatchInterface> hold_;  // while references are out
};

}  // namespace

int InvokeKindOf(DispKind kind) {
    switch (kind) {
    case DispKind::Method: return INVOKE_FUNC;
    case DispKind::PropertyGet: return INVOKE_PROPERTYGET;
    case DispKind::PropertyPut: return INVOKE_PROPERTYPUT;
    case DispKind::Property: return INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT;
    }
    return 0;
}

HRESULT CreateDispatchTypeInfo(const std::shared_ptr<const DispatchInterface>& decl, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (!decl) return E_INVALIDARG;
    try {
        std::call_once(decl->typeInfoOnce_, [&] {
            decl->typeInfo_ = new DispatchTypeInfo(decl);
            decl->destroyTypeInfo_ = &DispatchTypeInfo::Destroy;
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;  // the next request tries again
    }
    decl->typeInfo_->AddRef();
    *ppTInfo = decl->typeInfo_;
    return S_OK;
}
