#include "host/luabridge.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/httptext.h"
#include "host/luafiles.h"
#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

// Every function Lua calls here is a body (luacall.h), run through Guarded.

namespace {

using httptext::Hex;

constexpr const char* kObjectMeta = "zelsv.object";

struct LuaObject {
    IDispatch* disp;   // null once released
    ITypeInfo* info;   // the object's type information, fetched on first use
    bool infoTried;
    // The registry reference of its class's member table (see ClassMembers):
    // LUA_NOREF until looked up, LUA_REFNIL when its members are not kept.
    int members;
    // Its place in the state's record of live objects (kNotLive: none).
    std::size_t live;
};

constexpr std::size_t kNotLive = static_cast<std::size_t>(-1);


// The metatables the bridge tells its userdata by on every call are also
// kept under the addresses of these keys: found without a string to hash
// and compare, as luaL_testudata's look-up by name needs.
const char kObjectMetaKey = 0;
const char kLiveMetaKey = 0;
const char kClassHoldMetaKey = 0;

// luaL_testudata by a metatable kept under metaKey.
void* TestUdata(lua_State* L, int idx, const void* metaKey) {
    void* p = lua_touserdata(L, idx);
    if (!p || !lua_getmetatable(L, idx)) return nullptr;
    lua_rawgetp(L, LUA_REGISTRYINDEX, metaKey);
    const bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return same ? p : nullptr;
}

// Keeps the metatable on the top of the stack under metaKey too.
void KeepMetatable(lua_State* L, const void* metaKey) {
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, metaKey);
}

// The objects of a state that still hold their automation object, so that a
// host can release them all at once (kept in the registry under the address
// of kLiveKey; gone while the state closes). Each object knows its place:
// a page's objects come and go without an allocation of their own.
class LiveObjects {
public:
    // May throw bad_alloc: the object is then not recorded.
    void Add(LuaObject* o) {
        objects_.push_back(o);
        o->live = objects_.size() - 1;
    }
    void Remove(LuaObject* o) {
        if (o->live >= objects_.size() || objects_[o->live] != o) return;
        LuaObject* last = objects_.back();
        objects_[o->live] = last;
        last->live = o->live;
        objects_.pop_back();
        o->live = kNotLive;
    }
    // Hands every object over into `into` (which was empty): the record is
    // empty then.
    void TakeAll(std::vector<LuaObject*>& into) {
        into.swap(objects_);
        for (LuaObject* o : into) o->live = kNotLive;
    }
    bool Empty() const { return objects_.empty(); }
    std::vector<LuaObject*>& Objects() { return objects_; }

private:
    std::vector<LuaObject*> objects_;
};
constexpr const char* kLiveMeta = "zelsv.liveobjects";
const char kLiveKey = 0;

LiveObjects* LiveObjectsOf(lua_State* L) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kLiveKey);
    auto* live = static_cast<LiveObjects*>(TestUdata(L, -1, &kLiveMetaKey));
    lua_pop(L, 1);
    return live;
}

using Body = LuaBody;

bool PushString(lua_State* L, std::string_view s, std::string& error) { return PushStringChecked(L, s, error); }

bool NameArg(lua_State* L, int idx, std::string& out) { return WholeString(L, idx, out); }

// A few words on the results a late-bound call commonly meets.
const char* HresultWords(HRESULT hr) {
    switch (hr) {
    case DISP_E_UNKNOWNNAME: return "unknown name";
    case DISP_E_MEMBERNOTFOUND: return "member not found";
    case DISP_E_BADPARAMCOUNT: return "wrong number of arguments";
    case DISP_E_TYPEMISMATCH: return "type mismatch";
    case DISP_E_OVERFLOW: return "value out of range";
    case DISP_E_PARAMNOTFOUND: return "parameter not found";
    case E_NOINTERFACE: return "no such interface";
    case E_OUTOFMEMORY: return "out of memory";
    default: return nullptr;
    }
}

LuaObject* TestObject(lua_State* L, int idx) {
    return static_cast<LuaObject*>(TestUdata(L, idx, &kObjectMetaKey));
}

// Set in the registry (under its address) when objects refuse finalizers.
const char kRefuseInFinalizersKey = 0;

// The object at idx, or null with the reason.
IDispatch* LiveObject(lua_State* L, int idx, std::string& error) {
    if (RunningFinalizer(L)) {
        const bool refused = lua_rawgetp(L, LUA_REGISTRYINDEX, &kRefuseInFinalizersKey) != LUA_TNIL;
        lua_pop(L, 1);
        if (refused) {
            error = "an object cannot be used from a finalizer: it runs for no page";
            return nullptr;
        }
    }
    LuaObject* o = TestObject(L, idx);
    if (!o) {
        error = "an automation object is expected";
        return nullptr;
    }
    if (!o->disp) {
        error = "the object has been released";
        return nullptr;
    }
    return o->disp;
}

void ReleaseObject(LuaObject* o) {
    if (!o) return;
    if (ITypeInfo* ti = o->info) {
        o->info = nullptr;
        ti->Release();
    }
    if (IDispatch* d = o->disp) {
        o->disp = nullptr;
        d->Release();
    }
}

ITypeInfo* TypeInfoOf(LuaObject* o) {
    if (!o->infoTried && o->disp) {
        o->infoTried = true;
        UINT count = 0;
        if (SUCCEEDED(o->disp->GetTypeInfoCount(&count)) && count > 0) {
            ITypeInfo* ti = nullptr;
            if (SUCCEEDED(o->disp->GetTypeInfo(0, 0, &ti))) o->info = ti;
        }
    }
    return o->info;
}

std::u16string InterfaceName(LuaObject* o) {
    ITypeInfo* ti = TypeInfoOf(o);
    ComBstr name;
    if (ti && SUCCEEDED(ti->GetDocumentation(MEMBERID_NIL, name.Out())) && name.Length()) {
        return std::u16string(name.View());
    }
    return u"IDispatch";
}

// ---- values --------------------------------------------------------------------

// The most a thread keeps of a buffer for the next call.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

// Arguments of one call; Invoke wants them last to first. The few
// arguments of a common call stay in the list itself: no allocation per
// call.
class ArgList {
public:
    ArgList() = default;
    ArgList(const ArgList&) = delete;
    ArgList& operator=(const ArgList&) = delete;
    ~ArgList() {
        VARIANT* v = Data();
        for (UINT i = 0; i < count_; ++i) VariantClear(&v[i]);
    }
    VARIANT& Add() {
        if (count_ == kInline) more_.assign(inline_, inline_ + kInline);  // may throw: count_ stays
        VARIANT* slot;
        if (count_ < kInline) {
            slot = &inline_[count_];
        } else {
            more_.emplace_back();
            slot = &more_.back();
        }
        VariantInit(slot);
        ++count_;
        return *slot;
    }
    void Reverse() { std::reverse(Data(), Data() + count_); }
    VARIANT* Data() { return count_ == 0 ? nullptr : count_ <= kInline ? inline_ : more_.data(); }
    UINT Count() const { return count_; }

private:
    static constexpr UINT kInline = 8;
    VARIANT inline_[kInline];
    std::vector<VARIANT> more_;  // all of them, once there are more than kInline
    UINT count_ = 0;
};

bool ToVariant(lua_State* L, int idx, VARIANT& out, std::string& error) {
    switch (lua_type(L, idx)) {
    case LUA_TNONE:
    case LUA_TNIL:
        out.vt = VT_EMPTY;
        return true;
    case LUA_TBOOLEAN:
        out.vt = VT_BOOL;
        out.boolVal = lua_toboolean(L, idx) ? VARIANT_TRUE : VARIANT_FALSE;
        return true;
    case LUA_TNUMBER:
        if (lua_isinteger(L, idx)) {
            lua_Integer i = lua_tointeger(L, idx);
            if (i >= INT32_MIN && i <= INT32_MAX) {
                out.vt = VT_I4;
                out.lVal = static_cast<LONG>(i);
            } else {
                out.vt = VT_I8;
                out.llVal = static_cast<LONGLONG>(i);
            }
        } else {
            out.vt = VT_R8;
            out.dblVal = lua_tonumber(L, idx);
        }
        return true;
    case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, idx, &len);
        BSTR b = SysAllocStringUtf8(std::string_view(s, len));
        if (!b) throw std::bad_alloc();
        out.vt = VT_BSTR;
        out.bstrVal = b;
        return true;
    }
    case LUA_TUSERDATA:
        if (LuaObject* o = TestObject(L, idx)) {
            if (!o->disp) {
                error = "the object has been released";
                return false;
            }
            o->disp->AddRef();
            out.vt = VT_DISPATCH;
            out.pdispVal = o->disp;
            return true;
        }
        break;
    default:
        break;
    }
    error = std::string("a ") + luaL_typename(L, idx) + " cannot be passed to an object";
    return false;
}

bool PushObject(lua_State* L, IDispatch* obj, std::string& error) {
    return Protected(L, 0, 1, [&](lua_State* L) {
        PushAutomationObject(L, obj);
        return 1;
    }, error);
}

bool PushVariant(lua_State* L, const VARIANT& value, std::string& error) {
    ComVariant v;
    if (FAILED(VariantCopyInd(&v, &value))) {
        error = "cannot read a result of type " + std::to_string(value.vt);
        return false;
    }
    switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: lua_pushnil(L); return true;
    case VT_I1: lua_pushinteger(L, v.cVal); return true;
    case VT_I2: lua_pushinteger(L, v.iVal); return true;
    case VT_I4: lua_pushinteger(L, v.lVal); return true;
    case VT_INT: lua_pushinteger(L, v.intVal); return true;
    case VT_I8: lua_pushinteger(L, v.llVal); return true;
    case VT_UI1: lua_pushinteger(L, v.bVal); return true;
    case VT_UI2: lua_pushinteger(L, v.uiVal); return true;
    case VT_UI4: lua_pushinteger(L, v.ulVal); return true;
    case VT_UINT: lua_pushinteger(L, v.uintVal); return true;
    case VT_UI8:
        // Beyond the signed range an integer would change sign; a float
        // keeps the magnitude.
        if (v.ullVal > static_cast<ULONGLONG>(LUA_MAXINTEGER))
            lua_pushnumber(L, static_cast<lua_Number>(v.ullVal));
        else
            lua_pushinteger(L, static_cast<lua_Integer>(v.ullVal));
        return true;
    case VT_R4: lua_pushnumber(L, v.fltVal); return true;
    case VT_R8: lua_pushnumber(L, v.dblVal); return true;
    case VT_DATE: lua_pushnumber(L, v.date); return true;
    case VT_BOOL: lua_pushboolean(L, v.boolVal != VARIANT_FALSE); return true;
    case VT_BSTR: {
        // Converted in the thread's buffer, which keeps its room from call
        // to call (nothing runs between the conversion and the push).
        thread_local std::string utf8;
        utf8.clear();
        AppendUtf16AsUtf8(utf8, BstrView(v.bstrVal), false);
        const bool pushed = PushString(L, utf8, error);
        if (utf8.capacity() > kKeptBufferBytes) std::string().swap(utf8);  // a long text's room is not kept
        return pushed;
    }
    case VT_DISPATCH:
        if (!v.pdispVal) {
            lua_pushnil(L);
            return true;
        }
        return PushObject(L, v.pdispVal, error);
    case VT_UNKNOWN: {
        if (!v.punkVal) {
            lua_pushnil(L);
            return true;
        }
        ComPtr<IDispatch> d;
        if (FAILED(v.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(d.Put())))) {
            error = "a result object has no IDispatch";
            return false;
        }
        return PushObject(L, d.Get(), error);
    }
    case VT_ARRAY | VT_UI1: {
        SAFEARRAY* sa = v.parray;
        if (!sa) return PushString(L, "", error);
        LONG lo = 0, hi = -1;
        void* data = nullptr;
        if (FAILED(SafeArrayGetLBound(sa, 1, &lo)) || FAILED(SafeArrayGetUBound(sa, 1, &hi)) ||
            FAILED(SafeArrayAccessData(sa, &data))) {
            error = "cannot read a byte array result";
            return false;
        }
        std::string bytes(static_cast<const char*>(data), hi >= lo ? static_cast<std::size_t>(hi - lo + 1) : 0);
        SafeArrayUnaccessData(sa);
        return PushString(L, bytes, error);
    }
    default:
        char buf[64];
        std::snprintf(buf, sizeof buf, "a result of type 0x%04X cannot be converted", static_cast<unsigned>(v.vt));
        error = buf;
        return false;
    }
}

// ---- calls ---------------------------------------------------------------------

// What a call names in its error texts ("method 'Name'"), put into words
// only when the call fails.
struct What {
    const char* kind;  // "method", "property", "setting property", "member"
    std::string_view name;
    std::string Text() const { return std::string(kind) + " '" + std::string(name) + "'"; }
};

// The text of a failed call: what was called, the HRESULT, and the object's
// own words for an exception.
std::string CallFailure(const What& what, HRESULT hr, EXCEPINFO& info, UINT argErr, UINT argCount) {
    std::string text = what.Text() + " failed with " + Hex(hr);
    if (hr == DISP_E_EXCEPTION) {
        if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
        const std::string description = Utf16ToUtf8(BstrView(info.bstrDescription));
        if (!description.empty()) text += ": " + description;
        if (info.scode) text += " (" + Hex(info.scode) + ")";
    } else if (const char* words = HresultWords(hr)) {
        text += std::string(": ") + words;
    }
    if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) && argErr < argCount)
        text += " in argument " + std::to_string(argCount - argErr);
    return text;
}

// Invokes a member with the arguments in `args` (first to last); on success
// pushes the result (put: nothing) and returns the number pushed.
int InvokeAndPush(lua_State* L, IDispatch* d, DISPID id, WORD flags, ArgList& args, const What& what,
                  std::string& error, HRESULT* invokeResult = nullptr) {
    const UINT count = args.Count();
    args.Reverse();
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS dp{args.Data(), nullptr, count, 0};
    if (flags & DISPATCH_PROPERTYPUT) {
        dp.rgdispidNamedArgs = &named;
        dp.cNamedArgs = 1;
    }
    ComVariant result;
    EXCEPINFO info{};
    UINT argErr = UINT(-1);
    HRESULT hr = d->Invoke(id, IID_NULL, 0, flags, &dp, (flags & DISPATCH_PROPERTYPUT) ? nullptr : result.Out(),
                           &info, &argErr);
    if (invokeResult) *invokeResult = hr;
    if (FAILED(hr)) {
        error = CallFailure(what, hr, info, argErr, count);
        ClearExcepInfo(&info);
        return -1;
    }
    ClearExcepInfo(&info);
    if (flags & DISPATCH_PROPERTYPUT) return 0;
    if (!PushVariant(L, result, error)) {
        error = what.Text() + ": " + error;
        return -1;
    }
    return 1;
}

bool CollectArgs(lua_State* L, int first, ArgList& args, const What& what, std::string& error) {
    const int top = lua_gettop(L);
    for (int i = first; i <= top; ++i) {
        if (!ToVariant(L, i, args.Add(), error)) {
            error = what.Text() + ": argument " + std::to_string(i - first + 1) + ": " + error;
            return false;
        }
    }
    return true;
}

// The member name a method's function keeps (upvalue 3).
std::string_view UpvalueName(lua_State* L) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, lua_upvalueindex(3), &len);
    return s ? std::string_view(s, len) : std::string_view();
}

std::string NotOnItsObject(const What& what) {
    return what.Text() + " must be called on its object with ':' (obj:" + std::string(what.name) + "(...))";
}

// Invokes the method (DISPID in upvalue 2) on the object at 1 with the
// arguments after it.
int CallOn(lua_State* L, IDispatch* d, const What& what, std::string& error) {
    const DISPID id = static_cast<DISPID>(lua_tointeger(L, lua_upvalueindex(2)));
    ArgList args;
    if (!CollectArgs(L, 2, args, what, error)) return -1;
    return InvokeAndPush(L, d, id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, what, error);
}

// A method of an object without type information, called as
// obj:Name(...): upvalues the object, its DISPID and the member's name.
int CallMethodBody(lua_State* L, std::string& error) {
    const What what{"method", UpvalueName(L)};
    if (!lua_rawequal(L, 1, lua_upvalueindex(1))) {
        error = NotOnItsObject(what);
        return -1;
    }
    IDispatch* d = LiveObject(L, 1, error);
    if (!d) return -1;
    return CallOn(L, d, what, error);
}

// A method of a class, one function for every object of it, called as
// obj:Name(...): upvalues the class (its type information, as light
// userdata: compared, never used), the DISPID and the name.
int CallMemberBody(lua_State* L, std::string& error) {
    const What what{"method", UpvalueName(L)};
    LuaObject* o = TestObject(L, 1);
    if (!o) {
        error = NotOnItsObject(what);
        return -1;
    }
    IDispatch* d = LiveObject(L, 1, error);
    if (!d) return -1;
    // Another class may have a member of this name with another DISPID.
    if (TypeInfoOf(o) != lua_touserdata(L, lua_upvalueindex(1))) {
        error = NotOnItsObject(what) + ": the object is of another class";
        return -1;
    }
    return CallOn(L, d, what, error);
}

// The DISPID of a member name, or false with the message.
bool LookUp(IDispatch* d, std::string_view name, DISPID& id, std::string& error) {
    std::u16string wide = Utf8ToUtf16(name);
    LPOLESTR names[] = {wide.data()};
    HRESULT hr = d->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) {
        EXCEPINFO none{};
        error = CallFailure(What{"member", name}, hr, none, UINT(-1), 0);
        return false;
    }
    return true;
}

// The function that calls a method of the object at 1, which has no type
// information: bound to the object.
bool PushMethod(lua_State* L, DISPID id, std::string_view name, std::string& error) {
    lua_pushvalue(L, 1);
    return Protected(L, 1, 1, [&](lua_State* L) {
        lua_pushinteger(L, id);
        lua_pushlstring(L, name.data(), name.size());
        lua_pushcclosure(L, Guarded<CallMethodBody>, 3);
        return 1;
    }, error);
}

// The function that calls a method of the class ti, with the key at 2 as
// its name, on the top of the stack (unprotected: the caller protects).
void PushClassMethodUnprotected(lua_State* L, ITypeInfo* ti, DISPID id, int key) {
    lua_pushvalue(L, key);
    lua_pushlightuserdata(L, ti);
    lua_pushinteger(L, id);
    lua_rotate(L, -3, -1);  // ti, id, name
    lua_pushcclosure(L, Guarded<CallMemberBody>, 3);
}

// ---- the members of each class ---------------------------------------------------
//
// A member access is a table look-up once the object's class has met the
// name: each class (its type information, one for all objects of a class)
// has a table of the names scripts used, as they wrote them, each with the
// member's DISPID (a property) or the class's function for the method. A
// name not there takes the full way once (GetIDsOfNames, the member's
// description) and is kept. The tables are kept in the registry, where
// pages cannot reach them (their debug.getregistry() is a table of their
// own), and so is the record that holds the classes' type information until
// the state closes: a class's type information is not let go while its
// address is a key, so that no other class can come to have it.

const char kClassesKey = 0;  // type information (light userdata) -> reference of its table
const char kClassHoldKey = 0;
constexpr const char* kClassHoldMeta = "zelsv.classes";
// Beyond these no more is kept (a class whose objects each bring their own
// type information, a script that spells a name in every way): calls go
// the full way, as for objects without type information.
constexpr std::size_t kMaxClasses = 256;
constexpr lua_Integer kMaxNamesPerClass = 1024;
// Where a class's table counts its names (names are strings).
constexpr lua_Integer kNameCountSlot = 1;

enum class MemberKind { Method, Property, Unknown };

using ClassHold = std::vector<ITypeInfo*>;

int DropClassesBody(lua_State* L, std::string&) {
    auto* hold = static_cast<ClassHold*>(luaL_testudata(L, 1, kClassHoldMeta));
    if (!hold) return 0;
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kClassHoldKey);
    for (ITypeInfo* ti : *hold) ti->Release();
    hold->~ClassHold();
    return 0;
}

ClassHold* ClassHoldOf(lua_State* L) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kClassHoldKey);
    auto* hold = static_cast<ClassHold*>(TestUdata(L, -1, &kClassHoldMetaKey));
    lua_pop(L, 1);
    return hold;
}

// The reference of o's class's member table (LUA_REFNIL: not kept), made
// with the class's first object; false with the message when the
// interpreter runs out of memory.
bool ClassMembers(lua_State* L, LuaObject* o, int& ref, std::string& error) {
    if (o->members != LUA_NOREF) {
        ref = o->members;
        return true;
    }
    ref = LUA_REFNIL;
    ITypeInfo* ti = TypeInfoOf(o);
    ClassHold* hold = ti ? ClassHoldOf(L) : nullptr;
    if (!hold) {
        o->members = ref;
        return true;
    }
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kClassesKey);
    const bool known = lua_rawgetp(L, -1, ti) == LUA_TNUMBER;
    if (known) ref = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 2);
    if (known || hold->size() >= kMaxClasses) {
        o->members = ref;
        return true;
    }
    hold->reserve(hold->size() + 1);  // so that holding it cannot fail below
    int made = LUA_NOREF;
    if (!Protected(L, 0, 0, [&](lua_State* L) {
            lua_rawgetp(L, LUA_REGISTRYINDEX, &kClassesKey);
            lua_createtable(L, 1, 8);
            lua_pushinteger(L, 0);
            lua_rawseti(L, -2, kNameCountSlot);
            made = luaL_ref(L, LUA_REGISTRYINDEX);
            lua_pushinteger(L, made);
            lua_rawsetp(L, -2, ti);
            return 0;
        }, error))
        return false;
    ti->AddRef();
    hold->push_back(ti);
    ref = o->members = made;
    return true;
}

// Finds out what the key at 2 names on the object at 1 (the full way) and,
// when its class's members are kept (ref), keeps it there.
bool Learn(lua_State* L, LuaObject* o, IDispatch* d, int ref, DISPID& id, MemberKind& kind, std::string& error) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, 2, &len);
    const std::string_view name(s, len);
    if (std::memchr(s, '\0', len)) {
        error = "the member name holds a NUL character";
        return false;
    }
    if (!LookUp(d, name, id, error)) return false;
    kind = MemberKind::Unknown;
    ITypeInfo* ti = TypeInfoOf(o);
    MEMBERDESC desc{};
    if (ti && SUCCEEDED(ti->GetMemberDescOfId(id, &desc)))
        kind = (desc.invkind & INVOKE_FUNC) ? MemberKind::Method : MemberKind::Property;
    if (ref == LUA_REFNIL || kind == MemberKind::Unknown) return true;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_rawgeti(L, -1, kNameCountSlot);
    const lua_Integer names = lua_tointeger(L, -1);
    lua_pop(L, 2);
    if (names >= kMaxNamesPerClass) return true;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushvalue(L, 2);
    return Protected(L, 2, 0, [&](lua_State* L) {
        // 1: the class's table, 2: the name
        if (kind == MemberKind::Method) PushClassMethodUnprotected(L, ti, id, 2);
        else lua_pushinteger(L, id);
        lua_rawset(L, 1);
        lua_pushinteger(L, names + 1);
        lua_rawseti(L, 1, kNameCountSlot);
        return 0;
    }, error);
}

// The member the key at 2 names in the class's table (ref), when it is
// kept there: a method's function pushed, a property's DISPID.
bool LookUpKept(lua_State* L, int ref, DISPID& id, MemberKind& kind) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushvalue(L, 2);
    const int type = lua_rawget(L, -2);
    if (type == LUA_TFUNCTION) {
        lua_remove(L, -2);
        lua_getupvalue(L, -1, 2);
        id = static_cast<DISPID>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        kind = MemberKind::Method;
        return true;
    }
    const bool property = type == LUA_TNUMBER;
    if (property) {
        id = static_cast<DISPID>(lua_tointeger(L, -1));
        kind = MemberKind::Property;
    }
    lua_pop(L, 2);
    return property;
}

// What the key at 2 names on the object at 1: a method (its function
// pushed: its class's, or made for this access when not kept), a property
// or a member of unknown kind (nothing pushed), with its DISPID.
bool FindMember(lua_State* L, LuaObject* o, IDispatch* d, DISPID& id, MemberKind& kind, std::string& error) {
    if (lua_type(L, 2) != LUA_TSTRING) {
        error = "members are named by strings";
        return false;
    }
    int ref = LUA_REFNIL;
    if (!ClassMembers(L, o, ref, error)) return false;
    if (ref != LUA_REFNIL && LookUpKept(L, ref, id, kind)) return true;
    if (!Learn(L, o, d, ref, id, kind, error)) return false;
    if (ref != LUA_REFNIL && LookUpKept(L, ref, id, kind)) return true;
    if (kind != MemberKind::Method) return true;
    // A method not kept: a function for this access.
    ITypeInfo* ti = TypeInfoOf(o);
    if (!ti) return PushMethod(L, id, std::string_view(lua_tostring(L, 2), lua_rawlen(L, 2)), error);
    lua_pushvalue(L, 2);
    return Protected(L, 1, 1, [&](lua_State* L) {
        PushClassMethodUnprotected(L, ti, id, 1);
        return 1;
    }, error);
}

// obj.Name: a method gives a function, a property its value.
int IndexBody(lua_State* L, std::string& error) {
    IDispatch* d = LiveObject(L, 1, error);
    if (!d) return -1;
    DISPID id = DISPID_UNKNOWN;
    MemberKind kind = MemberKind::Unknown;
    if (!FindMember(L, TestObject(L, 1), d, id, kind, error)) return -1;
    if (kind == MemberKind::Method) return 1;  // its function
    const What what{"property", std::string_view(lua_tostring(L, 2), lua_rawlen(L, 2))};
    ArgList none;
    if (kind == MemberKind::Property) return InvokeAndPush(L, d, id, DISPATCH_PROPERTYGET, none, what, error);
    // Without type information: whatever reads without arguments is a
    // property; a member that cannot be read so is called as a method.
    HRESULT hr = S_OK;
    int n = InvokeAndPush(L, d, id, DISPATCH_PROPERTYGET, none, what, error, &hr);
    if (n >= 0 || (hr != DISP_E_MEMBERNOTFOUND && hr != DISP_E_BADPARAMCOUNT)) return n;
    error.clear();
    return PushMethod(L, id, what.name, error) ? 1 : -1;
}

// obj.Name = value.
int NewIndexBody(lua_State* L, std::string& error) {
    IDispatch* d = LiveObject(L, 1, error);
    if (!d) return -1;
    DISPID id = DISPID_UNKNOWN;
    MemberKind kind = MemberKind::Unknown;
    if (!FindMember(L, TestObject(L, 1), d, id, kind, error)) return -1;
    const What what{"setting property", std::string_view(lua_tostring(L, 2), lua_rawlen(L, 2))};
    ArgList args;
    if (!ToVariant(L, 3, args.Add(), error)) {
        error = what.Text() + ": " + error;
        return -1;
    }
    return InvokeAndPush(L, d, id, DISPATCH_PROPERTYPUT, args, what, error);
}

int ReleaseBody(lua_State* L, std::string&) {
    LuaObject* o = TestObject(L, 1);
    if (o && o->disp)
        if (LiveObjects* live = LiveObjectsOf(L)) live->Remove(o);
    ReleaseObject(o);
    return 0;
}

int DropLiveObjectsBody(lua_State* L, std::string&) {
    auto* live = static_cast<LiveObjects*>(luaL_testudata(L, 1, kLiveMeta));
    if (!live) return 0;
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kLiveKey);
    live->~LiveObjects();
    return 0;
}

int ToStringBody(lua_State* L, std::string& error) {
    LuaObject* o = TestObject(L, 1);
    if (!o || !o->disp) return PushString(L, "automation object (released)", error) ? 1 : -1;
    const std::string name = Utf16ToUtf8(InterfaceName(o));
    char buf[64];
    std::snprintf(buf, sizeof buf, ": %p", static_cast<void*>(o->disp));
    return PushString(L, name + buf, error) ? 1 : -1;
}

// ---- globals ---------------------------------------------------------------------

int CreateObjectBody(lua_State* L, std::string& error) {
    if (lua_type(L, 1) != LUA_TSTRING) {
        error = "CreateObject: a ProgID string is expected";
        return -1;
    }
    std::string progId;
    if (!NameArg(L, 1, progId)) {
        error = "CreateObject: the ProgID holds a NUL character";
        return -1;
    }
    const std::string what = "CreateObject('" + progId + "')";
    ComPtr<IDispatch> obj;
    HRESULT hr = CoCreateInstanceByProgID(Utf8ToUtf16(progId).c_str(), nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                          reinterpret_cast<void**>(obj.Put()));
    if (FAILED(hr)) {
        error = what + " failed with " + Hex(hr);
        const std::string why = CoGetActivationErrorText();
        if (!why.empty()) error += ": " + why;
        return -1;
    }
    return PushObject(L, obj.Get(), error) ? 1 : -1;
}
}  // namespace

void PushAutomationObject(lua_State* L, IDispatch* obj) {
    auto* o = static_cast<LuaObject*>(lua_newuserdatauv(L, sizeof(LuaObject), 0));
    *o = LuaObject{nullptr, nullptr, false, LUA_NOREF, kNotLive};
    // The metatable kept under its key's address: no name to hash.
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kObjectMetaKey);
    lua_setmetatable(L, -2);
    if (!obj) return;
    // Recorded before the reference is taken: should recording fail for
    // want of memory, the object is not held at all.
    bool recorded = true;
    if (LiveObjects* live = LiveObjectsOf(L)) {
        try {
            live->Add(o);
        } catch (const std::bad_alloc&) {
            recorded = false;
        }
    }
    if (!recorded) luaL_error(L, "not enough memory");
    obj->AddRef();
    o->disp = obj;
}

void ReleaseAutomationObjects(lua_State* L) {
    LiveObjects* live = LiveObjectsOf(L);
    if (!live) return;
    // Releasing runs the objects' own code: whatever that adds meanwhile
    // stays recorded for the next call.
    std::vector<LuaObject*> held;
    live->TakeAll(held);
    for (LuaObject* o : held) ReleaseObject(o);
    // The record keeps its room for the next page's objects.
    held.clear();
    if (live->Empty()) live->Objects().swap(held);
}

void OpenAutomationBridge(lua_State* L) {
    OpenFileHandleRecord(L);
    // The record of live objects before any object: finalizers run in the
    // reverse order of creation, so it goes after every object.
    if (luaL_newmetatable(L, kLiveMeta)) {
        lua_pushcfunction(L, Guarded<DropLiveObjectsBody>);
        lua_setfield(L, -2, "__gc");
    }
    KeepMetatable(L, &kLiveMetaKey);
    lua_pop(L, 1);
    void* mem = lua_newuserdatauv(L, sizeof(LiveObjects), 0);
    new (mem) LiveObjects();
    luaL_setmetatable(L, kLiveMeta);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kLiveKey);
    // The classes' members, and the hold on their type information, before
    // any object too: the classes are let go after every object.
    lua_newtable(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kClassesKey);
    if (luaL_newmetatable(L, kClassHoldMeta)) {
        lua_pushcfunction(L, Guarded<DropClassesBody>);
        lua_setfield(L, -2, "__gc");
    }
    KeepMetatable(L, &kClassHoldMetaKey);
    lua_pop(L, 1);
    mem = lua_newuserdatauv(L, sizeof(ClassHold), 0);
    new (mem) ClassHold();
    luaL_setmetatable(L, kClassHoldMeta);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kClassHoldKey);

    if (luaL_newmetatable(L, kObjectMeta)) {
        const luaL_Reg methods[] = {
            {"__index", Guarded<IndexBody>},
            {"__newindex", Guarded<NewIndexBody>},
            {"__gc", Guarded<ReleaseBody>},
            {"__close", Guarded<ReleaseBody>},
            {"__tostring", Guarded<ToStringBody>},
            {nullptr, nullptr},
        };
        luaL_setfuncs(L, methods, 0);
        lua_pushliteral(L, "automation object");
        lua_setfield(L, -2, "__name");
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");  // scripts cannot reach or change it
    }
    KeepMetatable(L, &kObjectMetaKey);
    lua_pop(L, 1);

    lua_register(L, "CreateObject", Guarded<CreateObjectBody>);
    RegisterFileFunctions(L);
}

void RefuseObjectsInFinalizers(lua_State* L) {
    lua_pushboolean(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kRefuseInFinalizersKey);
}

bool PushAutomationObjectChecked(lua_State* L, IDispatch* obj, std::string& error) {
    return PushObject(L, obj, error);
}

bool PushAutomationObjectChecked(lua_State* L, IDispatch* obj, ITypeInfo* typeInfo, std::string& error) {
    if (!PushObject(L, obj, error)) return false;
    auto* o = static_cast<LuaObject*>(lua_touserdata(L, -1));
    if (!o->disp) return true;
    // As TypeInfoOf would have fetched it on first use.
    o->infoTried = true;
    if (typeInfo) {
        typeInfo->AddRef();
        o->info = typeInfo;
    }
    return true;
}

bool IsAutomationObject(lua_State* L, int idx) { return TestObject(L, idx) != nullptr; }

IDispatch* AutomationObjectAt(lua_State* L, int idx, std::string& error) { return LiveObject(L, idx, error); }
