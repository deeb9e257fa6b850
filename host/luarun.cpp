#include "host/luarun.h"

#include <lua.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/errtext.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

// Lua reports errors with longjmp, which skips C++ destructors. So the
// functions below never raise a Lua error while C++ objects are alive: each
// does its work in a "body" that returns a result count or, on failure, -1
// with a message, and the thin wrapper Guarded raises the error after the
// body's objects are gone. Whatever makes a new Lua value (a string, an
// object, a function) can itself raise one -- memory running out -- so
// bodies make them through Protected, which turns that error into a failure
// of the body like any other.

namespace {

constexpr const char* kObjectMeta = "zelsv.object";
constexpr const char* kFilesMeta = "zelsv.files";
constexpr const char* kFilesKey = "zelsv.openfiles";

struct LuaObject {
    IDispatch* disp;   // null once released
    ITypeInfo* info;   // the object's type information, fetched on first use
    bool infoTried;
    // The registry reference of its class's member table (see ClassMembers):
    // LUA_NOREF until looked up, LUA_REFNIL when its members are not kept.
    int members;
};

using OpenFiles = std::set<DWORD>;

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
// of kLiveKey; gone while the state closes).
using LiveObjects = std::unordered_set<LuaObject*>;
constexpr const char* kLiveMeta = "zelsv.liveobjects";
const char kLiveKey = 0;

LiveObjects* LiveObjectsOf(lua_State* L) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kLiveKey);
    auto* live = static_cast<LiveObjects*>(TestUdata(L, -1, &kLiveMetaKey));
    lua_pop(L, 1);
    return live;
}

using Body = int (*)(lua_State* L, std::string& error);

// Runs push(L) under lua_pcall, with the nargs values on top of the stack as
// its arguments (at 1..nargs of its own frame). push must hold no C++ object
// with a destructor: an error it raises leaves through it by longjmp. Returns
// the status of lua_pcall; on failure the error object stands on the stack
// instead of the results.
template <class Push>
int RunProtected(lua_State* L, int nargs, int results, const Push& push) {
    lua_pushcfunction(L, [](lua_State* L) -> int {
        const Push& p = *static_cast<const Push*>(lua_touserdata(L, 1));
        lua_remove(L, 1);
        return p(L);
    });
    lua_pushlightuserdata(L, const_cast<Push*>(&push));
    lua_rotate(L, -(nargs + 2), 2);  // below the arguments
    return lua_pcall(L, nargs + 1, results, 0);
}

// RunProtected for bodies: true with the results pushed, or false with the
// error's message.
template <class Push>
bool Protected(lua_State* L, int nargs, int results, const Push& push, std::string& error) {
    if (RunProtected(L, nargs, results, push) == LUA_OK) return true;
    error = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "error in the interpreter";
    lua_pop(L, 1);
    return false;
}

bool PushString(lua_State* L, std::string_view s, std::string& error) {
    return Protected(L, 0, 1, [&](lua_State* L) {
        lua_pushlstring(L, s.data(), s.size());
        return 1;
    }, error);
}

// Runs body and raises its error, if any, once the body's objects are gone.
int RunBody(lua_State* L, Body body) {
    int results = -1;
    {
        std::string error;
        try {
            results = body(L, error);
        } catch (const std::exception& e) {
            results = -1;
            error = e.what();
        } catch (...) {
            results = -1;
            error = "unexpected exception";
        }
        if (results < 0) {
            // The message with where the call came from (level 2 from the
            // protected function: above it this function, then its
            // caller). Should even that run out of memory, the memory
            // error's object stands there instead and is raised.
            RunProtected(L, 0, 1, [&](lua_State* L) {
                luaL_where(L, 2);
                lua_pushlstring(L, error.data(), error.size());
                lua_concat(L, 2);
                return 1;
            });
        }
    }
    if (results < 0) return lua_error(L);
    return results;
}

template <Body body>
int Guarded(lua_State* L) {
    return RunBody(L, body);
}

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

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

// The string at idx as a name or path: all of it, or false when it holds a
// NUL, which the wide C strings it goes on as would silently cut it at.
bool NameArg(lua_State* L, int idx, std::string& out) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    if (!s || std::memchr(s, '\0', len)) return false;
    out.assign(s, len);
    return true;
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

// Most strings a script passes are ASCII (paths, names, modes): they are
// widened straight into the BSTR, without a UTF-16 copy on the way.
BSTR BstrOfUtf8(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return SysAllocStringView(Utf8ToUtf16(s));
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(s.size()));
    if (!b) return nullptr;
    for (std::size_t i = 0; i < s.size(); ++i) b[i] = static_cast<unsigned char>(s[i]);
    return b;
}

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
        BSTR b = BstrOfUtf8(std::string_view(s, len));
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
        if (LiveObjects* live = LiveObjectsOf(L)) live->erase(o);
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

OpenFiles* FilesOf(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kFilesKey);
    auto* files = static_cast<OpenFiles*>(luaL_testudata(L, -1, kFilesMeta));
    lua_pop(L, 1);
    return files;
}

std::string SystemText(DWORD code) {
    char16_t buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             512, nullptr);
    std::u16string text(buf, n);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' ')) text.pop_back();
    std::string out = Utf16ToUtf8(text);
    out += (out.empty() ? "error " : " (error ") + std::to_string(code) + (out.empty() ? "" : ")");
    return out;
}

int OpenFileBody(lua_State* L, std::string& error) {
    if (lua_type(L, 1) != LUA_TSTRING) {
        error = "OpenFile: a path string is expected";
        return -1;
    }
    std::string path;
    if (!NameArg(L, 1, path)) {
        error = "OpenFile: the path holds a NUL character";
        return -1;
    }
    // Names reach the file layer as UTF-16: bytes that are no UTF-8 would
    // become U+FFFD there, and the name another file's (the case-blind
    // search takes any name that reads the same), which "w" would empty.
    if (Utf16ToUtf8(Utf8ToUtf16(path)) != path) {
        error = "OpenFile: the path is not valid UTF-8";
        return -1;
    }
    std::string mode = lua_isnoneornil(L, 2) ? "r" : "?";
    if (lua_type(L, 2) == LUA_TSTRING && !NameArg(L, 2, mode)) mode = "?";
    DWORD access, share = FILE_SHARE_READ, disposition;
    if (mode == "r") {
        access = GENERIC_READ;
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        disposition = OPEN_EXISTING;
    } else if (mode == "w") {
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
    } else if (mode == "a") {
        access = GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
    } else {
        error = "OpenFile: mode must be \"r\", \"w\" or \"a\"";
        return -1;
    }
    OpenFiles* files = FilesOf(L);
    if (!files) {
        error = "OpenFile: the bridge is not open";
        return -1;
    }
    // A Linux absolute path is named through the drive map, so that it
    // means the same file whatever the current drive is.
    const bool linuxAbsolute = path.size() >= 1 && path[0] == '/' && !(path.size() >= 2 && path[1] == '/');
    const std::u16string name = linuxAbsolute ? WindowsPathFromLinux(path) : Utf8ToUtf16(path);
    HANDLE h = CreateFileW(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = "OpenFile: cannot open '" + path + "': " + SystemText(GetLastError());
        return -1;
    }
    // The 64-bit move: the end of a file of 4 GiB or more lies beyond what
    // the 32-bit one can answer.
    LARGE_INTEGER zero{};
    if (mode == "a" && !SetFilePointerEx(h, zero, nullptr, FILE_END)) {
        const DWORD code = GetLastError();
        CloseHandle(h);
        error = "OpenFile: cannot append to '" + path + "': " + SystemText(code);
        return -1;
    }
    files->insert(HandleToValue(h));
    lua_pushinteger(L, HandleToValue(h));
    return 1;
}

int CloseFileBody(lua_State* L, std::string& error) {
    int isInteger = 0;
    const lua_Integer value = lua_tointegerx(L, 1, &isInteger);
    OpenFiles* files = FilesOf(L);
    if (!isInteger || !files || value < 0 || value > UINT32_MAX || !files->count(static_cast<DWORD>(value))) {
        error = "CloseFile: not a handle that OpenFile gave";
        return -1;
    }
    files->erase(static_cast<DWORD>(value));
    if (!CloseHandle(HandleFromValue(value))) {
        error = "CloseFile: " + SystemText(GetLastError());
        return -1;
    }
    return 0;
}

// The handles a script left open, closed when the state goes.
int CloseFilesBody(lua_State* L, std::string&) {
    auto* files = static_cast<OpenFiles*>(luaL_testudata(L, 1, kFilesMeta));
    if (!files) return 0;
    for (DWORD h : *files) CloseHandle(HandleFromValue(h));
    files->~OpenFiles();
    return 0;
}

// The message of an error, with a traceback (as the stand-alone
// interpreter reports it).
int MessageHandler(lua_State* L) {
    const char* msg = lua_tostring(L, 1);
    if (!msg) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
        msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, msg, 1);
    return 1;
}

}  // namespace

void PushAutomationObject(lua_State* L, IDispatch* obj) {
    auto* o = static_cast<LuaObject*>(lua_newuserdatauv(L, sizeof(LuaObject), 0));
    *o = LuaObject{nullptr, nullptr, false, LUA_NOREF};
    luaL_setmetatable(L, kObjectMeta);
    if (!obj) return;
    // Recorded before the reference is taken: should recording fail for
    // want of memory, the object is not held at all.
    bool recorded = true;
    if (LiveObjects* live = LiveObjectsOf(L)) {
        try {
            live->insert(o);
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
    LiveObjects held;
    held.swap(*live);
    for (LuaObject* o : held) ReleaseObject(o);
    // The record keeps its buckets for the next page's objects.
    held.clear();
    if (live->empty()) live->swap(held);
}

void OpenAutomationBridge(lua_State* L) {
    // The table of open files first: finalizers run in the reverse order of
    // creation, so it closes the handles after every object is released.
    if (luaL_newmetatable(L, kFilesMeta)) {
        lua_pushcfunction(L, Guarded<CloseFilesBody>);
        lua_setfield(L, -2, "__gc");
    }
    lua_pop(L, 1);
    void* mem = lua_newuserdatauv(L, sizeof(OpenFiles), 0);
    new (mem) OpenFiles();
    luaL_setmetatable(L, kFilesMeta);
    lua_setfield(L, LUA_REGISTRYINDEX, kFilesKey);
    // The record of live objects before any object: finalizers run in the
    // reverse order of creation, so it goes after every object.
    if (luaL_newmetatable(L, kLiveMeta)) {
        lua_pushcfunction(L, Guarded<DropLiveObjectsBody>);
        lua_setfield(L, -2, "__gc");
    }
    KeepMetatable(L, &kLiveMetaKey);
    lua_pop(L, 1);
    mem = lua_newuserdatauv(L, sizeof(LiveObjects), 0);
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
    lua_register(L, "OpenFile", Guarded<OpenFileBody>);
    lua_register(L, "CloseFile", Guarded<CloseFileBody>);
}

namespace {

// os.exit that always closes the state first, so the objects a script still
// holds are released (their destructors run) however the script ends.
int ExitReleasingObjects(lua_State* L) {
    int status = EXIT_SUCCESS;
    if (lua_isboolean(L, 1))
        status = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
    else
        status = static_cast<int>(luaL_optinteger(L, 1, EXIT_SUCCESS));
    std::fflush(stdout);
    lua_close(L);
    CoFreeUnusedLibraries();
    CoUninitialize();
    std::exit(status);
}

// The process's numbers are written and read in the "C" locale (the
// formatter and the variant coercions rely on it), so a script may query the
// locale and change other categories, but not the numeric one.
constexpr const char* kGuardLocale = R"(
local setlocale = os.setlocale
os.setlocale = function(locale, category)
  if locale == nil or locale == "C" or (category ~= nil and category ~= "all" and category ~= "numeric") then
    return setlocale(locale, category)
  end
  return nil
end
)";

void GuardProcessState(lua_State* L) {
    lua_getglobal(L, "os");
    lua_pushcfunction(L, ExitReleasingObjects);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);
    GuardNumericLocale(L);
}

}  // namespace

void GuardNumericLocale(lua_State* L) {
    if (luaL_loadbuffer(L, kGuardLocale, std::strlen(kGuardLocale), kHostChunkName) != LUA_OK ||
        lua_pcall(L, 0, 0, 0) != LUA_OK)
        lua_pop(L, 1);
}

bool RunningFinalizer(lua_State* L) { return lua_gc(L, LUA_GCCOUNT, 0) == -1; }

void RefuseObjectsInFinalizers(lua_State* L) {
    lua_pushboolean(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kRefuseInFinalizersKey);
}

int CallLuaBody(lua_State* L, LuaBody body) { return RunBody(L, body); }

bool PushStringChecked(lua_State* L, std::string_view s, std::string& error) { return PushString(L, s, error); }

bool PushAutomationObjectChecked(lua_State* L, IDispatch* obj, std::string& error) {
    return PushObject(L, obj, error);
}

bool IsAutomationObject(lua_State* L, int idx) { return TestObject(L, idx) != nullptr; }

IDispatch* AutomationObjectAt(lua_State* L, int idx, std::string& error) { return LiveObject(L, idx, error); }

int RunClientScript(const std::string& script, const std::vector<std::string>& args) {
    const char* consoleSetting = std::getenv("ZELSV_CONSOLECP");
    if (!consoleSetting || !*consoleSetting) SetProcessConsoleCodePage(GetOEMCP());
    CoInitialize(nullptr);

    lua_State* L = luaL_newstate();
    if (!L) {
        std::fputs("zelsv: cannot create the Lua state\n", stderr);
        CoUninitialize();
        return 1;
    }
    luaL_openlibs(L);
    GuardProcessState(L);
    OpenAutomationBridge(L);

    lua_createtable(L, static_cast<int>(args.size()), 1);
    lua_pushlstring(L, script.data(), script.size());
    lua_rawseti(L, -2, 0);
    for (std::size_t i = 0; i < args.size(); ++i) {
        lua_pushlstring(L, args[i].data(), args[i].size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setglobal(L, "arg");

    int status;
    lua_pushcfunction(L, MessageHandler);
    const int handler = lua_gettop(L);
    status = luaL_loadfile(L, script.c_str());
    if (status == LUA_OK) {
        for (const std::string& a : args) lua_pushlstring(L, a.data(), a.size());
        status = lua_pcall(L, static_cast<int>(args.size()), 0, handler);
    }
    if (status != LUA_OK) {
        const char* msg = lua_tostring(L, -1);
        std::fprintf(stderr, "zelsv: %s\n", msg ? msg : "(error object is not a string)");
    }
    std::fflush(stdout);
    lua_close(L);  // releases every object the script still held
    CoFreeUnusedLibraries();
    CoUninitialize();
    return status == LUA_OK ? 0 : 1;
}
