#include "platform/com/dispatch.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "platform/afxexcept.h"
#include "platform/winerror.h"

namespace dispatch_detail {

void ThrowBadDeclaration(std::u16string_view member, const char* what) {
    throw std::invalid_argument("dispatch member " + Utf16ToUtf8(member) + ": " + what);
}

}  // namespace dispatch_detail

namespace {

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && WCharUpper(a[i]) != WCharUpper(b[i])) return false;
    return true;
}

// Fills EXCEPINFO for an exception that a member threw.
// `text` gives the description; it may throw (out of memory), and then the
// code alone must do.
template <class Text>
void ReportException(const DispatchInterface& decl, EXCEPINFO* info, SCODE scode, Text text) {
    if (!info) return;
    *info = EXCEPINFO{};
    info->scode = scode;
    info->bstrSource = SysAllocStringView(decl.Name());
    try {
        info->bstrDescription = SysAllocStringView(text());
    } catch (...) {
    }
}

// The code a framework file exception stands for: its Win32 error when it
// has one.
SCODE ScodeOf(const CFileException& e) {
    return e.m_lOsError > 0 ? HRESULT_FROM_WIN32(static_cast<DWORD>(e.m_lOsError)) : E_FAIL;
}

// Arguments of most members fit here without an allocation.
constexpr std::size_t kArgsHere = 8;

// Empties the arguments whose value is the caller's own string or
// interface (they hold it without owning it) before they are destroyed.
struct BorrowedValues {
    DispArg* args;
    std::uint64_t which = 0;  // bit i: args[i]
    explicit BorrowedValues(DispArg* a) : args(a) {}
    BorrowedValues(const BorrowedValues&) = delete;
    BorrowedValues& operator=(const BorrowedValues&) = delete;
    ~BorrowedValues() {
        for (std::size_t i = 0; which >> i; ++i)
            if (which >> i & 1u) args[i].value.vt = VT_EMPTY;
    }
};

// Coerces one argument; the declared VT_VARIANT takes any value.
HRESULT Coerce(VARIANT* raw, VARTYPE want, VARIANT* out) {
    HRESULT hr = want == VT_VARIANT ? VariantCopyInd(out, raw) : VariantChangeType(out, raw, 0, want);
    if (SUCCEEDED(hr) || hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY) return hr;
    return DISP_E_TYPEMISMATCH;
}

}  // namespace

std::size_t DispNameHash::operator()(std::u16string_view name) const noexcept {
    // FNV-1a over the upper-case letters: names that compare equal hash alike.
    std::size_t h = 14695981039346656037ull;
    for (WCHAR c : name) {
        h ^= WCharUpper(c);
        h *= 1099511628211ull;
    }
    return h;
}

bool DispNameEqual::operator()(std::u16string_view a, std::u16string_view b) const noexcept {
    return SameName(a, b);
}

DispatchInterface::DispatchInterface(std::u16string name, const IID& iid, std::vector<DispMember> members)
    : name_(std::move(name)), iid_(iid), members_(std::move(members)) {
    byName_.reserve(members_.size());
    byId_.reserve(members_.size());
    for (std::size_t i = 0; i < members_.size(); ++i) {
        const DispMember& m = members_[i];
        if (!byId_.emplace(m.dispid, i).second) dispatch_detail::ThrowBadDeclaration(m.name, "DISPID used twice");
        // The key views the member's own name, which stays where it is:
        // members_ is never changed after this.
        if (!byName_.emplace(std::u16string_view(m.name), i).second)
            dispatch_detail::ThrowBadDeclaration(m.name, "name used twice");
        for (std::size_t p = 0; p < m.params.size(); ++p)
            for (std::size_t q = 0; q < p; ++q)
                if (SameName(m.params[p].name, m.params[q].name))
                    dispatch_detail::ThrowBadDeclaration(m.name, "parameter name used twice");
    }
    // DISPIDs of a declaration are mostly a short run of numbers: every
    // call finds its member by index there.
    if (members_.empty()) return;
    DISPID low = members_[0].dispid, high = low;
    for (const DispMember& m : members_) low = std::min(low, m.dispid), high = std::max(high, m.dispid);
    const std::int64_t span = std::int64_t(high) - low + 1;
    if (span > std::int64_t(members_.size()) * 4 + 16) return;
    firstId_ = low;
    byIdRun_.assign(static_cast<std::size_t>(span), kNoMember);
    for (std::size_t i = 0; i < members_.size(); ++i)
        byIdRun_[static_cast<std::size_t>(std::int64_t(members_[i].dispid) - low)] = static_cast<std::uint32_t>(i);
}

DispatchInterface::~DispatchInterface() {
    if (typeInfo_) destroyTypeInfo_(typeInfo_);
}

const DispMember* DispatchInterface::Find(DISPID id) const {
    if (!byIdRun_.empty()) {
        const std::uint64_t at = static_cast<std::uint64_t>(std::int64_t(id) - firstId_);
        if (at >= byIdRun_.size() || byIdRun_[at] == kNoMember) return nullptr;
        return &members_[byIdRun_[at]];
    }
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &members_[it->second];
}

const DispMember* DispatchInterface::Find(std::u16string_view name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &members_[it->second];
}

HRESULT DispatchInterface::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, DISPID* rgDispId) const {
    if (cNames == 0) return S_OK;
    if (!rgszNames || !rgDispId) return E_INVALIDARG;
    for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
    const DispMember* m = Find(WStrView(rgszNames[0]));
    if (!m) return DISP_E_UNKNOWNNAME;
    rgDispId[0] = m->dispid;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < cNames; ++i) {
        std::u16string_view wanted = WStrView(rgszNames[i]);
        for (std::size_t p = 0; p < m->params.size(); ++p)
            if (SameName(m->params[p].name, wanted)) rgDispId[i] = static_cast<DISPID>(p);
        if (rgDispId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT DispatchInterface::Invoke(void* self, DISPID id, WORD wFlags, DISPPARAMS* dp, VARIANT* result,
                                  EXCEPINFO* excep, UINT* argErr) const {
    const DispMember* m = Find(id);
    if (!m) return DISP_E_MEMBERNOTFOUND;
    if (!dp || dp->cNamedArgs > dp->cArgs || (dp->cArgs && !dp->rgvarg) ||
        (dp->cNamedArgs && !dp->rgdispidNamedArgs))
        return E_INVALIDARG;

    const bool put = (wFlags & DISPATCH_PROPERTYPUT) != 0;
    if (put) {
        if (!m->put) return DISP_E_MEMBERNOTFOUND;
    } else if (m->kind == DispKind::Method) {
        if (!(wFlags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    } else if (!m->call || !(wFlags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD))) {
        return DISP_E_MEMBERNOTFOUND;
    }

    // Which rgvarg entry feeds each declared parameter. Members have few
    // parameters: their slots and arguments live on the stack.
    const std::size_t count = put ? 1 : m->params.size();
    UINT slotsHere[kArgsHere];
    std::vector<UINT> slotsElsewhere;
    UINT* slot = slotsHere;
    if (count > kArgsHere) {
        slotsElsewhere.resize(count);
        slot = slotsElsewhere.data();
    }
    std::fill(slot, slot + count, UINT(-1));
    if (put) {
        if (dp->cNamedArgs != 1 || dp->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
        if (dp->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        slot[0] = 0;
    } else {
        if (dp->cArgs != count) return DISP_E_BADPARAMCOUNT;
        for (UINT k = 0; k < dp->cNamedArgs; ++k) {
            DISPID p = dp->rgdispidNamedArgs[k];
            if (p < 0 || std::size_t(p) >= count || slot[p] != UINT(-1)) {
                if (argErr) *argErr = k;
                return DISP_E_PARAMNOTFOUND;
            }
            slot[p] = k;
        }
        const UINT positional = dp->cArgs - dp->cNamedArgs;
        for (UINT i = 0; i < positional; ++i) {
            // A named argument for a position that is given positionally.
            if (slot[i] != UINT(-1)) {
                if (argErr) *argErr = slot[i];
                return DISP_E_PARAMNOTFOUND;
            }
            slot[i] = dp->cArgs - 1 - i;
        }
    }

    try {
        DispArg argsHere[kArgsHere];
        std::unique_ptr<DispArg[]> argsElsewhere;
        DispArg* args = argsHere;
        if (count > kArgsHere) {
            argsElsewhere.reset(new DispArg[count]);
            args = argsElsewhere.get();
        }
        // Declared before its arguments' values go: it gives the borrowed
        // strings and interfaces back to the caller first.
        BorrowedValues borrowed(args);
        for (std::size_t i = 0; i < count; ++i) {
            VARIANT* a = &dp->rgvarg[slot[i]];
            args[i].raw = (a->vt == (VT_BYREF | VT_VARIANT) && a->pvarVal) ? a->pvarVal : a;
            const VARTYPE want = put ? m->type : m->params[i].vt;
            const VARTYPE given = args[i].raw->vt;
            if (given == want && (want == VT_BSTR || want == VT_UNKNOWN || want == VT_DISPATCH) && i < 64) {
                // The caller's string or interface serves as it is, for the
                // call only, as a copy would (the member reads it, never
                // keeps or frees it without a copy or a reference of its
                // own).
                args[i].value.vt = want;
                args[i].value.byref = args[i].raw->byref;
                borrowed.which |= std::uint64_t{1} << i;
                continue;
            }
            HRESULT hr = Coerce(args[i].raw, want, &args[i].value);
            if (FAILED(hr)) {
                if (argErr) *argErr = slot[i];
                return hr;
            }
        }

        ComVariant value;
        HRESULT hr;
        try {
            hr = (put ? m->put : m->call)(self, args, &value);
        } catch (const CMemoryException& e) {
            ReportException(*this, excep, E_OUTOFMEMORY, [&] { return e.GetText().Str(); });
            return DISP_E_EXCEPTION;
        } catch (const CFileException& e) {
            ReportException(*this, excep, ScodeOf(e), [&] { return e.GetText().Str(); });
            return DISP_E_EXCEPTION;
        } catch (const CException& e) {
            ReportException(*this, excep, E_FAIL, [&] { return e.GetText().Str(); });
            return DISP_E_EXCEPTION;
        } catch (const std::bad_alloc& e) {
            ReportException(*this, excep, E_OUTOFMEMORY, [&] { return Utf8ToUtf16(e.what()); });
            return DISP_E_EXCEPTION;
        } catch (const std::exception& e) {
            ReportException(*this, excep, E_FAIL, [&] { return Utf8ToUtf16(e.what()); });
            return DISP_E_EXCEPTION;
        } catch (...) {
            ReportException(*this, excep, E_UNEXPECTED, [] { return std::u16string(u"unknown exception"); });
            return DISP_E_EXCEPTION;
        }
        if (FAILED(hr) || put || m->type == VT_EMPTY || m->type == VT_HRESULT) {
            if (result) VariantInit(result);
            return hr;
        }
        if (m->type != VT_VARIANT && value.vt != m->type) {
            HRESULT chg = VariantChangeType(&value, &value, 0, m->type);
            if (FAILED(chg)) return chg;
        }
        if (result) {
            VariantInit(result);
            value.Detach(result);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
