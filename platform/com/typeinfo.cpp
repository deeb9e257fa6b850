#include "platform/com/typeinfo.h"

#include "platform/com/comobject.h"
#include "platform/winerror.h"

namespace {

class DispatchTypeInfo final : public ComObject<ITypeInfo> {
public:
    explicit DispatchTypeInfo(std::shared_ptr<const DispatchInterface> decl) : decl_(std::move(decl)) {}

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

    std::shared_ptr<const DispatchInterface> decl_;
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

HRESULT CreateDispatchTypeInfo(std::shared_ptr<const DispatchInterface> decl, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (!decl) return E_INVALIDARG;
    try {
        *ppTInfo = new DispatchTypeInfo(std::move(decl));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
