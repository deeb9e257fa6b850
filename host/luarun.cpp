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
};

using OpenFiles = std::set<DWORD>;

// The objects of a state that still hold their automation object, so that a
// host can release them all at once (kept in the registry under the address
// of kLiveKey; gone while the state closes).
using LiveObjects = std::unordered_set<LuaObject*>;
constexpr const char* kLiveMeta = "zelsv.liveobjects";
const char kLiveKey = 0;

LiveObjects* LiveObjectsOf(lua_State* L) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kLiveKey);
    auto* live = static_cast<LiveObjects*>(luaL_testudata(L, -1, kLiveMeta));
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
    return static_cast<LuaObject*>(luaL_testudata(L, idx, kObjectMeta));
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

// Arguments of one call; Invoke wants them last to first.
class ArgList {
public:
    ~ArgList() {
        for (VARIANT& v : args_) VariantClear(&v);
    }
    VARIANT& Add() {
        args_.emplace_back();
        VariantInit(&args_.back());
        return args_.back();
    }
    void Reverse() { std::reverse(args_.begin(), args_.end()); }
    VARIANT* Data() { return args_.empty() ? nullptr : args_.data(); }
    UINT Count() const { return static_cast<UINT>(args_.size()); }

private:
    std::vector<VARIANT> args_;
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
        BSTR b = SysAllocStringView(Utf8ToUtf16(std::string_view(s, len)));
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
    case VT_BSTR:
        return PushString(L, Utf16ToUtf8(BstrView(v.bstrVal)), error);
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

// The text of a failed call: what was called, the HRESULT, and the object's
// own words for an exception.
std::string CallFailure(const std::string& what, HRESULT hr, EXCEPINFO& info, UINT argErr, UINT argCount) {
    std::string text = what + " failed with " + Hex(hr);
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
int InvokeAndPush(lua_State* L, IDispatch* d, DISPID id, WORD flags, ArgList& args, const std::string& what,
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
        error = what + ": " + error;
        return -1;
    }
    return 1;
}

bool CollectArgs(lua_State* L, int first, ArgList& args, const std::string& what, std::string& error) {
    const int top = lua_gettop(L);
    for (int i = first; i <= top; ++i) {
        if (!ToVariant(L, i, args.Add(), error)) {
            error = what + ": argument " + std::to_string(i - first + 1) + ": " + error;
            return false;
        }
    }
    return true;
}

// A method, called as obj:Name(...): upvalues the object, its DISPID and
// the member's name.
int CallMethodBody(lua_State* L, std::string& error) {
    const std::string name = lua_tostring(L, lua_upvalueindex(3));
    const std::string what = "method '" + name + "'";
    if (!lua_rawequal(L, 1, lua_upvalueindex(1))) {
        error = what + " must be called on its object with ':' (obj:" + name + "(...))";
        return -1;
    }
    IDispatch* d = LiveObject(L, 1, error);
    if (!d) return -1;
    const DISPID id = static_cast<DISPID>(lua_tointeger(L, lua_upvalueindex(2)));
    ArgList args;
    if (!CollectArgs(L, 2, args, what, error)) return -1;
    return InvokeAndPush(L, d, id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, what, error);
}

// The DISPID of a member name, or -1 results with the message.
bool LookUp(IDispatch* d, const std::string& name, DISPID& id, std::string& error) {
    std::u16string wide = Utf8ToUtf16(name);
    LPOLESTR names[] = {wide.data()};
    HRESULT hr = d->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) {
        EXCEPINFO none{};
        error = CallFailure("member '" + name + "'", hr, none, UINT(-1), 0);
        return false;
    }
    return true;
}

// The function that calls a method of the object at 1.
bool PushMethod(lua_State* L, DISPID id, const std::string& name, std::string& error) {
    lua_pushvalue(L, 1);
    return Protected(L, 1, 1, [&](lua_State* L) {
        lua_pushinteger(L, id);
        lua_pushlstring(L, name.data(), name.size());
        lua_pushcclosure(L, Guarded<CallMethodBody>, 3);
        return 1;
    }, error);
}

// The object at 1 and the member named by the key at 2, for obj.Name and
// obj.Name = value.
bool MemberOfKey(lua_State* L, IDispatch*& d, std::string& name, DISPID& id, std::string& error) {
    d = LiveObject(L, 1, error);
    if (!d) return false;
    if (lua_type(L, 2) != LUA_TSTRING) {
        error = "members are named by strings";
        return false;
    }
    if (!NameArg(L, 2, name)) {
        error = "the member name holds a NUL character";
        return false;
    }
    return LookUp(d, name, id, error);
}

// obj.Name: a method gives a function, a property its value.
int IndexBody(lua_State* L, std::string& error) {
    IDispatch* d = nullptr;
    std::string name;
    DISPID id;
    if (!MemberOfKey(L, d, name, id, error)) return -1;

    LuaObject* o = TestObject(L, 1);
    ITypeInfo* ti = TypeInfoOf(o);
    MEMBERDESC desc{};
    if (ti && SUCCEEDED(ti->GetMemberDescOfId(id, &desc))) {
        if (desc.invkind & INVOKE_FUNC) return PushMethod(L, id, name, error) ? 1 : -1;
        ArgList none;
        return InvokeAndPush(L, d, id, DISPATCH_PROPERTYGET, none, "property '" + name + "'", error);
    }
    // Without type information: whatever reads without arguments is a
    // property; a member that cannot be read so is called as a method.
    ArgList none;
    HRESULT hr = S_OK;
    int n = InvokeAndPush(L, d, id, DISPATCH_PROPERTYGET, none, "property '" + name + "'", error, &hr);
    if (n >= 0 || (hr != DISP_E_MEMBERNOTFOUND && hr != DISP_E_BADPARAMCOUNT)) return n;
    error.clear();
    return PushMethod(L, id, name, error) ? 1 : -1;
}

// obj.Name = value.
int NewIndexBody(lua_State* L, std::string& error) {
    IDispatch* d = nullptr;
    std::string name;
    DISPID id;
    if (!MemberOfKey(L, d, name, id, error)) return -1;
    const std::string what = "setting property '" + name + "'";
    ArgList args;
    if (!ToVariant(L, 3, args.Add(), error)) {
        error = what + ": " + error;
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
    *o = LuaObject{nullptr, nullptr, false};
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
    lua_pop(L, 1);
    mem = lua_newuserdatauv(L, sizeof(LiveObjects), 0);
    new (mem) LiveObjects();
    luaL_setmetatable(L, kLiveMeta);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kLiveKey);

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
