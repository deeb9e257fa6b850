// The dispatch-table helper: a class declares each automation member once --
// DISPID, name, kind, parameter names and types, result type and the C++
// callable -- and gets IDispatch (GetIDsOfNames, Invoke) and its type
// information from that one declaration.
//
//   class CCounter : public DispatchObject<CCounter> {
//   public:
//       static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
//           return DispatchBuilder<CCounter>(u"ICounter", IID_ICounter)
//               .Method(1, u"Add", VT_I4, {{u"a", VT_I4}, {u"b", VT_I4}}, &CCounter::Add)
//               .Property(2, u"Name", VT_BSTR, &CCounter::GetName, &CCounter::SetName)
//               .Build();
//       }
//       LONG Add(LONG a, LONG b);
//       std::u16string GetName();
//       void SetName(LPCOLESTR name);
//   };
//
// Calls, as Invoke performs them:
// - Names match without regard to case. GetIDsOfNames resolves names after
//   the member's name to the positions (0, 1, ...) of the member's parameters,
//   which then serve as named-argument DISPIDs; an unknown name gets
//   DISPID_UNKNOWN and the call answers DISP_E_UNKNOWNNAME.
// - A method needs DISPATCH_METHOD in wFlags (DISPATCH_METHOD |
//   DISPATCH_PROPERTYGET, as scripting engines call, is fine). A property is
//   read with DISPATCH_PROPERTYGET or DISPATCH_METHOD and no arguments, and
//   written with DISPATCH_PROPERTYPUT and exactly one argument named
//   DISPID_PROPERTYPUT (else DISP_E_PARAMNOTFOUND). Anything else, and
//   DISPATCH_PROPERTYPUTREF, answers DISP_E_MEMBERNOTFOUND, as does an
//   unknown DISPID. riid must be IID_NULL (DISP_E_UNKNOWNINTERFACE).
// - Every parameter is required; another count answers DISP_E_BADPARAMCOUNT.
//   Arguments arrive last to first in rgvarg; named ones may come in any
//   order. Each is dereferenced (VT_BYREF) and coerced to its declared type
//   with VariantChangeType; when that fails Invoke answers
//   DISP_E_TYPEMISMATCH (DISP_E_OVERFLOW for a number out of range) and sets
//   *puArgErr to the argument's index in rgvarg. A string argument that
//   comes as a string, and an interface that comes as the declared
//   interface type, is lent to the member for the call, not copied: as
//   with any [in] BSTR or interface, a member that keeps it past the call
//   copies it (AddRef).
// - An exception thrown by the member never leaves Invoke: it answers
//   DISP_E_EXCEPTION with EXCEPINFO filled: bstrSource the interface's name,
//   bstrDescription the exception's text (a framework exception's GetText,
//   another std::exception's what() read as UTF-8), scode E_OUTOFMEMORY for
//   CMemoryException and std::bad_alloc, HRESULT_FROM_WIN32 of a
//   CFileException's Win32 error (E_FAIL when it has none), E_FAIL for any
//   other std::exception, E_UNEXPECTED for anything else.
// - The result is coerced to the declared result type and stored in
//   *pVarResult when that is given; *pVarResult is overwritten, not cleared,
//   so it must come in empty. Declared VT_EMPTY: no result (the callable
//   returns void). Declared VT_HRESULT: the callable returns an HRESULT that
//   becomes Invoke's own result, and there is no value.
//
// Parameter types and the C++ types a callable may take for them:
//   VT_BSTR      LPCOLESTR (null for a null BSTR; scripting engines pass ""
//                that way), BSTR, std::u16string_view, std::u16string; all stop
//                at the first NUL of the text (see bstr.h)
//   VT_I4/VT_INT LONG          VT_UI4/VT_UINT ULONG     VT_I8  LONGLONG
//   VT_I2        SHORT         VT_UI2 USHORT            VT_UI8 ULONGLONG
//   VT_I1        CHAR          VT_UI1 BYTE              VT_R8/VT_DATE double
//   VT_R4        float         VT_BOOL bool, VARIANT_BOOL, or BOOL (TRUE = 1)
//   VT_UNKNOWN   IUnknown*     VT_DISPATCH IDispatch*   (borrowed, may be null)
//   VT_ARRAY|vt  SAFEARRAY*    (borrowed copy of the caller's array)
//   VT_VARIANT   const VARIANT& (the value, dereferenced) or VARIANT* (the
//                caller's own variant, for in/out arguments passed by
//                reference)
// Result types a callable may return (converted, then coerced to the declared
// type): void, any of the integer and real types above, bool, BSTR
// (ownership passes to the caller), std::u16string, std::u16string_view,
// ComBstr, VARIANT or ComVariant (ownership passes), IDispatch* / IUnknown*
// (a reference the callable took for the caller), ComPtr<I>, SAFEARRAY*
// (ownership passes).
//
// A callable is a pointer to a member function of the class (or of a base),
// or a function or lambda whose first parameter is the object (T&).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/utf16.h"

enum class DispKind {
    Method,
    PropertyGet,  // read-only property
    PropertyPut,  // write-only property
    Property,     // read and write
};

struct DispParam {
    std::u16string name;
    VARTYPE vt;
};

// One argument as a member's callable receives it.
struct DispArg {
    VARIANT* raw = nullptr;  // the caller's variant, with one VT_BYREF | VT_VARIANT level removed
    ComVariant value;        // coerced to the declared type
};

struct DispMember {
    using Thunk = std::function<HRESULT(void* self, DispArg* args, VARIANT* result)>;
    DISPID dispid = DISPID_UNKNOWN;
    std::u16string name;
    DispKind kind = DispKind::Method;
    std::vector<DispParam> params;    // a method's parameters; none for properties
    std::vector<VARTYPE> paramTypes;  // their types, in the same order
    VARTYPE type = VT_EMPTY;          // a method's result, a property's type
    Thunk call;                       // the method, or the property's read
    Thunk put;                        // the property's write
};

// Hashes and compares member names without regard to case, as automation
// names are matched; usable with string views, so that a lookup of a
// caller's name needs no folded copy of it.
struct DispNameHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view name) const noexcept;
};
struct DispNameEqual {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept;
};

// One dispatch interface: its name, IID and members. Built once per class
// (DispatchBuilder) and shared by every object and by type information; so
// are its indexes by name and by DISPID, made with it, and its type
// information, made the first time it is asked for. After construction it
// is only read, so any number of threads may use it at once.
class DispatchInterface {
public:
    // Throws std::invalid_argument for two members with one DISPID or one
    // name, or a member with two parameters of one name.
    DispatchInterface(std::u16string name, const IID& iid, std::vector<DispMember> members);
    DispatchInterface(const DispatchInterface&) = delete;
    DispatchInterface& operator=(const DispatchInterface&) = delete;
    ~DispatchInterface();

    const std::u16string& Name() const { return name_; }
    const IID& Iid() const { return iid_; }
    const std::vector<DispMember>& Members() const { return members_; }
    const DispMember* Find(DISPID id) const;
    const DispMember* Find(std::u16string_view name) const;  // ignoring case

    // IDispatch::GetIDsOfNames and IDispatch::Invoke (without riid and lcid)
    // for the object self, as described at the top of this file.
    HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, DISPID* rgDispId) const;
    HRESULT Invoke(void* self, DISPID id, WORD wFlags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT* argErr) const;

private:
    friend HRESULT CreateDispatchTypeInfo(const std::shared_ptr<const DispatchInterface>& decl,
                                          ITypeInfo** ppTInfo);

    std::u16string name_;
    IID iid_;
    std::vector<DispMember> members_;
    // Positions in members_, by name (any case) and by DISPID.
    std::unordered_map<std::u16string_view, std::size_t, DispNameHash, DispNameEqual> byName_;
    std::unordered_map<DISPID, std::size_t> byId_;
    // By DISPID again, as positions indexed by DISPID - firstId_ (kNoMember
    // where there is none), when the DISPIDs are close together; empty
    // otherwise.
    static constexpr std::uint32_t kNoMember = UINT32_MAX;
    DISPID firstId_ = 0;
    std::vector<std::uint32_t> byIdRun_;
    // The one type information of the interface (typeinfo.cpp), and how it
    // is destroyed with the interface.
    mutable std::once_flag typeInfoOnce_;
    mutable ITypeInfo* typeInfo_ = nullptr;
    mutable void (*destroyTypeInfo_)(ITypeInfo*) = nullptr;
};

// The type information of a declaration (typeinfo.cpp): one object per
// declaration, the same for every caller and thread; a reference to it keeps
// the declaration alive.
HRESULT CreateDispatchTypeInfo(const std::shared_ptr<const DispatchInterface>& decl, ITypeInfo** ppTInfo);

// ---- conversions between arguments / results and C++ types --------------

template <class A>
struct DispArgTraits;

#define ZELSV_DISP_SCALAR_ARG(CType, field, ...)                                       \
    template <>                                                                        \
    struct DispArgTraits<CType> {                                                      \
        static bool Accepts(VARTYPE vt) {                                              \
            for (VARTYPE ok : {__VA_ARGS__})                                           \
                if (vt == ok) return true;                                             \
            return false;                                                              \
        }                                                                              \
        static CType Get(DispArg& a) { return static_cast<CType>(a.value.field); }     \
    };
ZELSV_DISP_SCALAR_ARG(ULONG, ulVal, VT_UI4, VT_UINT)
ZELSV_DISP_SCALAR_ARG(SHORT, iVal, VT_I2, VT_BOOL)
ZELSV_DISP_SCALAR_ARG(USHORT, uiVal, VT_UI2)
ZELSV_DISP_SCALAR_ARG(LONGLONG, llVal, VT_I8)
ZELSV_DISP_SCALAR_ARG(ULONGLONG, ullVal, VT_UI8)
ZELSV_DISP_SCALAR_ARG(CHAR, cVal, VT_I1)
ZELSV_DISP_SCALAR_ARG(BYTE, bVal, VT_UI1)
ZELSV_DISP_SCALAR_ARG(float, fltVal, VT_R4)
ZELSV_DISP_SCALAR_ARG(double, dblVal, VT_R8, VT_DATE)
ZELSV_DISP_SCALAR_ARG(IUnknown*, punkVal, VT_UNKNOWN)
ZELSV_DISP_SCALAR_ARG(IDispatch*, pdispVal, VT_DISPATCH)
#undef ZELSV_DISP_SCALAR_ARG

// LONG is also Win32's BOOL: declared VT_BOOL it receives TRUE (1) or FALSE.
template <>
struct DispArgTraits<LONG> {
    static bool Accepts(VARTYPE vt) { return vt == VT_I4 || vt == VT_INT || vt == VT_BOOL; }
    static LONG Get(DispArg& a) {
        return a.value.vt == VT_BOOL ? (a.value.boolVal != VARIANT_FALSE ? TRUE : FALSE) : a.value.lVal;
    }
};
template <>
struct DispArgTraits<bool> {
    static bool Accepts(VARTYPE vt) { return vt == VT_BOOL; }
    static bool Get(DispArg& a) { return a.value.boolVal != VARIANT_FALSE; }
};
template <>
struct DispArgTraits<LPCOLESTR> {
    static bool Accepts(VARTYPE vt) { return vt == VT_BSTR; }
    static LPCOLESTR Get(DispArg& a) { return a.value.bstrVal; }
};
template <>
struct DispArgTraits<BSTR> {
    static bool Accepts(VARTYPE vt) { return vt == VT_BSTR; }
    static BSTR Get(DispArg& a) { return a.value.bstrVal; }
};
template <>
struct DispArgTraits<std::u16string_view> {
    static bool Accepts(VARTYPE vt) { return vt == VT_BSTR; }
    static std::u16string_view Get(DispArg& a) { return WStrView(a.value.bstrVal); }
};
template <>
struct DispArgTraits<std::u16string> {
    static bool Accepts(VARTYPE vt) { return vt == VT_BSTR; }
    static std::u16string Get(DispArg& a) { return std::u16string(WStrView(a.value.bstrVal)); }
};
template <>
struct DispArgTraits<const std::u16string&> : DispArgTraits<std::u16string> {};
template <>
struct DispArgTraits<SAFEARRAY*> {
    static bool Accepts(VARTYPE vt) { return (vt & VT_ARRAY) != 0; }
    static SAFEARRAY* Get(DispArg& a) { return a.value.parray; }
};
template <>
struct DispArgTraits<const VARIANT&> {
    static bool Accepts(VARTYPE vt) { return vt == VT_VARIANT; }
    static const VARIANT& Get(DispArg& a) { return a.value; }
};
template <>
struct DispArgTraits<VARIANT*> {
    static bool Accepts(VARTYPE vt) { return vt == VT_VARIANT; }
    static VARIANT* Get(DispArg& a) { return a.raw; }
};

template <class R>
struct DispResultTraits;

#define ZELSV_DISP_SCALAR_RESULT(CType, tag, field)               \
    template <>                                                   \
    struct DispResultTraits<CType> {                              \
        static void Store(CType r, VARIANT& out) {                \
            out.vt = tag;                                         \
            out.field = r;                                        \
        }                                                         \
    };
ZELSV_DISP_SCALAR_RESULT(LONG, VT_I4, lVal)
ZELSV_DISP_SCALAR_RESULT(ULONG, VT_UI4, ulVal)
ZELSV_DISP_SCALAR_RESULT(SHORT, VT_I2, iVal)
ZELSV_DISP_SCALAR_RESULT(USHORT, VT_UI2, uiVal)
ZELSV_DISP_SCALAR_RESULT(LONGLONG, VT_I8, llVal)
ZELSV_DISP_SCALAR_RESULT(ULONGLONG, VT_UI8, ullVal)
ZELSV_DISP_SCALAR_RESULT(CHAR, VT_I1, cVal)
ZELSV_DISP_SCALAR_RESULT(BYTE, VT_UI1, bVal)
ZELSV_DISP_SCALAR_RESULT(float, VT_R4, fltVal)
ZELSV_DISP_SCALAR_RESULT(double, VT_R8, dblVal)
ZELSV_DISP_SCALAR_RESULT(BSTR, VT_BSTR, bstrVal)
ZELSV_DISP_SCALAR_RESULT(IDispatch*, VT_DISPATCH, pdispVal)
ZELSV_DISP_SCALAR_RESULT(IUnknown*, VT_UNKNOWN, punkVal)
#undef ZELSV_DISP_SCALAR_RESULT

template <>
struct DispResultTraits<bool> {
    static void Store(bool r, VARIANT& out) {
        out.vt = VT_BOOL;
        out.boolVal = r ? VARIANT_TRUE : VARIANT_FALSE;
    }
};
template <>
struct DispResultTraits<std::u16string_view> {
    static void Store(std::u16string_view r, VARIANT& out) {
        out.bstrVal = SysAllocStringView(r);
        if (!out.bstrVal) throw std::bad_alloc();
        out.vt = VT_BSTR;
    }
};
template <>
struct DispResultTraits<std::u16string> {
    static void Store(const std::u16string& r, VARIANT& out) { DispResultTraits<std::u16string_view>::Store(r, out); }
};
template <>
struct DispResultTraits<ComBstr> {
    static void Store(ComBstr& r, VARIANT& out) {
        out.vt = VT_BSTR;
        out.bstrVal = r.Detach();
    }
};
template <>
struct DispResultTraits<VARIANT> {
    static void Store(VARIANT& r, VARIANT& out) { out = r; }
};
template <>
struct DispResultTraits<ComVariant> {
    static void Store(ComVariant& r, VARIANT& out) { r.Detach(&out); }
};
template <>
struct DispResultTraits<SAFEARRAY*> {
    static void Store(SAFEARRAY* r, VARIANT& out) {
        VARTYPE vt = VT_UI1;
        if (r) SafeArrayGetVartype(r, &vt);
        out.vt = VT_ARRAY | vt;
        out.parray = r;
    }
};
template <class I>
struct DispResultTraits<ComPtr<I>> {
    static void Store(ComPtr<I>& r, VARIANT& out) {
        if constexpr (std::is_base_of_v<IDispatch, I>) {
            out.vt = VT_DISPATCH;
            out.pdispVal = r.Detach();
        } else {
            out.vt = VT_UNKNOWN;
            out.punkVal = r.Detach();
        }
    }
};

// ---- callables -----------------------------------------------------------

namespace dispatch_detail {

template <class Sig>
struct Signature;
template <class R, class... A>
struct Signature<R(A...)> {
    using Result = R;
    using Args = std::tuple<A...>;
    static constexpr std::size_t kArity = sizeof...(A);
};

// The signature of a callable with the object parameter taken away.
template <class F, class = void>
struct CallableSig;
template <class C, class R, class... A>
struct CallableSig<R (C::*)(A...)> { using type = R(A...); };
template <class C, class R, class... A>
struct CallableSig<R (C::*)(A...) const> { using type = R(A...); };
template <class C, class R, class... A>
struct CallableSig<R (C::*)(A...) noexcept> { using type = R(A...); };
template <class C, class R, class... A>
struct CallableSig<R (C::*)(A...) const noexcept> { using type = R(A...); };
template <class R, class S, class... A>
struct CallableSig<R (*)(S, A...)> { using type = R(A...); };

template <class M>
struct LambdaSig;
template <class L, class R, class S, class... A>
struct LambdaSig<R (L::*)(S, A...) const> { using type = R(A...); };
template <class L, class R, class S, class... A>
struct LambdaSig<R (L::*)(S, A...)> { using type = R(A...); };

template <class F>
struct CallableSig<F, std::void_t<decltype(&F::operator())>> : LambdaSig<decltype(&F::operator())> {};

template <class F>
using SigOf = Signature<typename CallableSig<std::decay_t<F>>::type>;

template <class Sig, std::size_t... I>
bool ParamsAccepted(const std::vector<VARTYPE>& types, std::index_sequence<I...>) {
    return (DispArgTraits<std::tuple_element_t<I, typename Sig::Args>>::Accepts(types[I]) && ...);
}

// Wraps a callable of T into a thunk that extracts the arguments, calls it
// and stores its result.
template <class T, class F, std::size_t... I>
DispMember::Thunk MakeThunk(F fn, std::index_sequence<I...>) {
    using Sig = SigOf<F>;
    using R = typename Sig::Result;
    return [fn](void* self, DispArg* args, VARIANT* result) -> HRESULT {
        T& obj = *static_cast<T*>(self);
        if constexpr (std::is_void_v<R>) {
            std::invoke(fn, obj, DispArgTraits<std::tuple_element_t<I, typename Sig::Args>>::Get(args[I])...);
            return S_OK;
        } else {
            R r = std::invoke(fn, obj, DispArgTraits<std::tuple_element_t<I, typename Sig::Args>>::Get(args[I])...);
            DispResultTraits<std::remove_cvref_t<R>>::Store(r, *result);
            return S_OK;
        }
    };
}

// VT_HRESULT: the callable's HRESULT is the call's result.
template <class T, class F, std::size_t... I>
DispMember::Thunk MakeHresultThunk(F fn, std::index_sequence<I...>) {
    using Sig = SigOf<F>;
    return [fn](void* self, DispArg* args, VARIANT*) -> HRESULT {
        T& obj = *static_cast<T*>(self);
        return std::invoke(fn, obj, DispArgTraits<std::tuple_element_t<I, typename Sig::Args>>::Get(args[I])...);
    };
}

[[noreturn]] void ThrowBadDeclaration(std::u16string_view member, const char* what);

}  // namespace dispatch_detail

// Collects the members of one class's dispatch interface. Every mismatch
// between a declaration and its callable (parameter count, a C++ type that
// cannot carry the declared type, a result where none is declared) throws
// std::invalid_argument from the builder, so it shows the first time the
// declaration is built.
template <class T>
class DispatchBuilder {
public:
    DispatchBuilder(std::u16string name, const IID& iid) : name_(std::move(name)), iid_(iid) {}

    template <class F>
    DispatchBuilder& Method(DISPID id, std::u16string name, VARTYPE result, std::vector<DispParam> params, F fn) {
        using Sig = dispatch_detail::SigOf<F>;
        DispMember m = Start(id, std::move(name), DispKind::Method, result);
        for (const DispParam& p : params) m.paramTypes.push_back(p.vt);
        m.params = std::move(params);
        if (Sig::kArity != m.params.size())
            dispatch_detail::ThrowBadDeclaration(m.name, "parameter count differs from the callable's");
        if (!dispatch_detail::ParamsAccepted<Sig>(m.paramTypes, std::make_index_sequence<Sig::kArity>()))
            dispatch_detail::ThrowBadDeclaration(m.name, "a parameter's C++ type cannot take its declared type");
        m.call = Getter<F>(m.name, result, std::move(fn));
        members_.push_back(std::move(m));
        return *this;
    }

    template <class G>
    DispatchBuilder& PropertyGet(DISPID id, std::u16string name, VARTYPE type, G getter) {
        DispMember m = Start(id, std::move(name), DispKind::PropertyGet, type);
        m.call = PropertyRead(m, std::move(getter));
        members_.push_back(std::move(m));
        return *this;
    }

    template <class P>
    DispatchBuilder& PropertyPut(DISPID id, std::u16string name, VARTYPE type, P setter) {
        DispMember m = Start(id, std::move(name), DispKind::PropertyPut, type);
        m.put = PropertyWrite(m, std::move(setter));
        members_.push_back(std::move(m));
        return *this;
    }

    template <class G, class P>
    DispatchBuilder& Property(DISPID id, std::u16string name, VARTYPE type, G getter, P setter) {
        DispMember m = Start(id, std::move(name), DispKind::Property, type);
        m.call = PropertyRead(m, std::move(getter));
        m.put = PropertyWrite(m, std::move(setter));
        members_.push_back(std::move(m));
        return *this;
    }

    std::shared_ptr<const DispatchInterface> Build() {
        return std::make_shared<const DispatchInterface>(name_, iid_, std::move(members_));
    }

private:
    static DispMember Start(DISPID id, std::u16string name, DispKind kind, VARTYPE type) {
        DispMember m;
        m.dispid = id;
        m.name = std::move(name);
        m.kind = kind;
        m.type = type;
        return m;
    }

    // A thunk for a callable whose result is declared as `result`.
    template <class F>
    static DispMember::Thunk Getter(std::u16string_view member, VARTYPE result, F fn) {
        using Sig = dispatch_detail::SigOf<F>;
        using R = typename Sig::Result;
        constexpr auto seq = std::make_index_sequence<Sig::kArity>();
        if (result == VT_HRESULT) {
            if constexpr (std::is_same_v<R, HRESULT>)
                return dispatch_detail::MakeHresultThunk<T>(std::move(fn), seq);
            else
                dispatch_detail::ThrowBadDeclaration(member, "VT_HRESULT needs a callable returning HRESULT");
        }
        if ((result == VT_EMPTY) != std::is_void_v<R>)
            dispatch_detail::ThrowBadDeclaration(member, "VT_EMPTY goes with a callable returning void, and only it");
        return dispatch_detail::MakeThunk<T>(std::move(fn), seq);
    }

    template <class G>
    static DispMember::Thunk PropertyRead(const DispMember& m, G getter) {
        if (dispatch_detail::SigOf<G>::kArity != 0)
            dispatch_detail::ThrowBadDeclaration(m.name, "a property read takes no arguments");
        if (m.type == VT_EMPTY || m.type == VT_HRESULT)
            dispatch_detail::ThrowBadDeclaration(m.name, "a property needs a value type");
        return Getter<G>(m.name, m.type, std::move(getter));
    }

    template <class P>
    static DispMember::Thunk PropertyWrite(const DispMember& m, P setter) {
        using Sig = dispatch_detail::SigOf<P>;
        if constexpr (Sig::kArity != 1) {
            dispatch_detail::ThrowBadDeclaration(m.name, "a property write takes one argument");
        } else {
            if (!dispatch_detail::ParamsAccepted<Sig>({m.type}, std::make_index_sequence<1>()))
                dispatch_detail::ThrowBadDeclaration(m.name, "the property write's C++ type cannot take its type");
            return dispatch_detail::MakeThunk<T>(std::move(setter), std::make_index_sequence<1>());
        }
    }

    std::u16string name_;
    IID iid_;
    std::vector<DispMember> members_;
};

// IDispatch for a class T that declares its interface with
//   static std::shared_ptr<const DispatchInterface> DeclareDispatch();
// Itf is the interface the object is reached through (IDispatch or an
// interface derived from it); More are further interfaces. QueryInterface
// also answers the declared interface's IID with the dispatch
// implementation.
template <class T, class Itf = IDispatch, class... More>
class DispatchObject : public ComObject<Itf, More...> {
public:
    // The declaration, built on first use and shared from then on (the type
    // library takes it from here too).
    static const std::shared_ptr<const DispatchInterface>& Declaration() {
        static const std::shared_ptr<const DispatchInterface> decl = T::DeclareDispatch();
        return decl;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_INVALIDARG;
        *pctinfo = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
        if (!ppTInfo) return E_INVALIDARG;
        *ppTInfo = nullptr;
        if (iTInfo != 0) return DISP_E_BADINDEX;
        return CreateDispatchTypeInfo(Declaration(), ppTInfo);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                                            DISPID* rgDispId) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        return Declaration()->GetIDsOfNames(rgszNames, cNames, rgDispId);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        return Declaration()->Invoke(static_cast<T*>(this), dispIdMember, wFlags, pDispParams, pVarResult,
                                     pExcepInfo, puArgErr);
    }

protected:
    IUnknown* FindInterface(REFIID riid) override {
        if (IsEqualIID(riid, Declaration()->Iid())) return static_cast<IDispatch*>(static_cast<Itf*>(this));
        return nullptr;
    }
};
