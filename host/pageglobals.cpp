#include "host/pageglobals.h"

#include <lua.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/httptext.h"
#include "host/luabridge.h"
#include "platform/com/activation.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/utf16.h"

using httptext::Hex;
using httptext::SameText;

HRESULT CreateRegisteredObject(const std::u16string& progId, IDispatch** object, std::string& why) {
    if (!object) return E_POINTER;
    *object = nullptr;
    HRESULT hr = CoCreateInstanceByProgID(progId.c_str(), nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                          reinterpret_cast<void**>(object));
    if (FAILED(hr)) why = CoGetActivationErrorText();
    return hr;
}

namespace {

// Upvalue 1 of the page objects' functions: the worker's slot of the page
// running now.
PageRun& RunOf(lua_State* L) { return **static_cast<PageRun**>(lua_touserdata(L, lua_upvalueindex(1))); }

// obj:F(...) and obj.F(...) alike: the table (upvalue 2) as first argument
// is dropped.
void DropSelf(lua_State* L) {
    if (lua_gettop(L) >= 1 && lua_rawequal(L, 1, lua_upvalueindex(2))) lua_remove(L, 1);
}

// The string at idx (a number is not taken for one), or null.
const char* StringArg(lua_State* L, int idx, std::size_t* len) {
    if (lua_type(L, idx) != LUA_TSTRING) return nullptr;
    return lua_tolstring(L, idx, len);
}

bool NameArg(lua_State* L, int idx, std::string& out, const char* what, std::string& error) {
    std::size_t len = 0;
    const char* s = StringArg(L, idx, &len);
    if (!s || std::memchr(s, '\0', len)) {
        error = std::string(what) + ": a string without NUL characters is expected";
        return false;
    }
    out.assign(s, len);
    return true;
}

// A number as Lua writes it, without making a Lua string.
std::string NumberText(lua_State* L, int idx) {
    if (lua_isinteger(L, idx)) return std::to_string(lua_tointeger(L, idx));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14g", static_cast<double>(lua_tonumber(L, idx)));
    std::string text = buf;
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";  // 1.0 stays a float, as Lua writes it
    return text;
}

std::string ResponseFailure(const char* what, HRESULT hr, const PageState& s) {
    std::string text = std::string("Response.") + what + ": ";
    if (hr == kClientGone) return text + "the client is gone";
    if (s.response.Ended()) return text + "the response has ended";
    if (hr == E_INVALIDARG) return text + "not a valid value";
    return text + "failed with " + Hex(hr);
}

// The function of the page object (upvalue 2) whose name is key without
// regard to case, or nil: Response.write finds Write.
void PushFoldedMember(lua_State* L, std::string_view key) {
    lua_pushnil(L);
    while (lua_next(L, lua_upvalueindex(2))) {
        std::size_t len = 0;
        if (lua_type(L, -2) == LUA_TSTRING) {
            const char* k = lua_tolstring(L, -2, &len);
            if (SameText(std::string_view(k, len), key)) {
                lua_remove(L, -2);
                return;
            }
        }
        lua_pop(L, 1);
    }
    lua_pushnil(L);
}

// The key of an __index call.
std::string_view KeyArg(lua_State* L) {
    std::size_t len = 0;
    const char* key = StringArg(L, 2, &len);
    return key ? std::string_view(key, len) : std::string_view();
}

template <LuaBody body>
int Lua(lua_State* L) {
    // A finalizer a page left behind may call in when no page runs (the
    // state closing between pages), or while another page runs (the
    // collector came to it then): either way there is no page of its own
    // to reach.
    if (!*static_cast<PageRun**>(lua_touserdata(L, lua_upvalueindex(1))) || RunningFinalizer(L))
        return luaL_error(L, "the page is over");
    return CallLuaBody(L, body);
}

int ResponseWriteBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    std::string number;
    std::size_t len = 0;
    const char* text = StringArg(L, 1, &len);
    if (!text && lua_type(L, 1) == LUA_TNUMBER) {
        number = NumberText(L, 1);
        text = number.data(), len = number.size();
    }
    if (!text) {
        error = "Response.Write: a string or a number is expected";
        return -1;
    }
    // Pages are UTF-8, and so is what Write sends.
    HRESULT hr = s.response.WriteBytes(reinterpret_cast<const BYTE*>(text), len);
    if (FAILED(hr)) {
        error = ResponseFailure("Write", hr, s);
        return -1;
    }
    return 0;
}

int ResponseBinaryWriteBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    std::size_t len = 0;
    const char* bytes = StringArg(L, 1, &len);
    if (!bytes) {
        error = "Response.BinaryWrite: a string of bytes is expected";
        return -1;
    }
    HRESULT hr = s.response.WriteBytes(reinterpret_cast<const BYTE*>(bytes), len);
    if (FAILED(hr)) {
        error = ResponseFailure("BinaryWrite", hr, s);
        return -1;
    }
    return 0;
}

int ResponseAddHeaderBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    std::string name, value;
    if (!NameArg(L, 1, name, "Response.AddHeader", error) || !NameArg(L, 2, value, "Response.AddHeader", error))
        return -1;
    HRESULT hr = s.response.AddHeader(Utf8ToUtf16(name), Utf8ToUtf16(value));
    if (hr == E_INVALIDARG) {
        error = "Response.AddHeader: '" + name + "' is not a valid header name, or its value holds control characters";
        return -1;
    }
    if (FAILED(hr)) {
        error = s.response.HeadSent() ? "Response.AddHeader: the headers have already been sent"
                                      : ResponseFailure("AddHeader", hr, s);
        return -1;
    }
    return 0;
}

int ResponseFlushBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    HRESULT hr = s.response.Flush();
    if (FAILED(hr)) {
        error = ResponseFailure("Flush", hr, s);
        return -1;
    }
    return 0;
}

int ResponseClearBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    HRESULT hr = s.response.Clear();
    if (FAILED(hr)) {
        error = s.response.Buffer() ? ResponseFailure("Clear", hr, s)
                                    : "Response.Clear: the response is not buffered, there is nothing to clear";
        return -1;
    }
    return 0;
}

// Stops the page: the host ends the response as at the page's end.
int ResponseEnd(lua_State* L) { return RaiseEndOfScript(L); }

// Response.Status, Response.Buffer.
int ResponseIndexBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    const std::string_view k = KeyArg(L);
    if (SameText(k, "Status")) return PushStringChecked(L, Utf16ToUtf8(s.response.Status()), error) ? 1 : -1;
    if (SameText(k, "Buffer")) {
        lua_pushboolean(L, s.response.Buffer());
        return 1;
    }
    PushFoldedMember(L, k);
    return 1;
}

int ResponseNewIndexBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    std::size_t len = 0;
    const char* key = StringArg(L, 2, &len);
    const std::string_view k = key ? std::string_view(key, len) : std::string_view("?");
    if (SameText(k, "Status")) {
        std::string status;
        if (!NameArg(L, 3, status, "Response.Status", error)) return -1;
        HRESULT hr = s.response.SetStatus(Utf8ToUtf16(status));
        if (hr == E_INVALIDARG) {
            error = "Response.Status: '" + status + "' is not a status line (three digits, a blank and a reason)";
            return -1;
        }
        if (FAILED(hr)) {
            error = s.response.HeadSent() ? "Response.Status: the status line has already been sent"
                                          : ResponseFailure("Status", hr, s);
            return -1;
        }
        return 0;
    }
    if (SameText(k, "Buffer")) {
        if (lua_type(L, 3) != LUA_TBOOLEAN) {
            error = "Response.Buffer: true or false is expected";
            return -1;
        }
        HRESULT hr = s.response.SetBuffer(lua_toboolean(L, 3));
        if (FAILED(hr)) {
            error = s.response.HeadSent() ? "Response.Buffer: the headers have already been sent"
                                          : ResponseFailure("Buffer", hr, s);
            return -1;
        }
        return 0;
    }
    error = "Response has no property '" + std::string(k) + "'";
    return -1;
}

int RequestQueryStringBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    const std::string& query = s.exchange->Request().query;
    if (lua_isnoneornil(L, 1)) return PushStringChecked(L, query, error) ? 1 : -1;
    std::string name;
    if (!NameArg(L, 1, name, "Request.QueryString", error)) return -1;
    std::optional<std::string> value = httptext::QueryValue(query, name);
    if (!value) {
        lua_pushnil(L);
        return 1;
    }
    return PushStringChecked(L, *value, error) ? 1 : -1;
}

std::optional<std::string> ServerVariable(const HttpRequest& r, std::string_view name) {
    if (SameText(name, "REQUEST_METHOD")) return r.method;
    if (SameText(name, "QUERY_STRING")) return r.query;
    if (SameText(name, "SCRIPT_NAME")) return r.path;
    if (SameText(name, "REMOTE_ADDR")) return r.remoteAddress;
    if (SameText(name, "CONTENT_LENGTH")) return std::to_string(r.contentLength);
    if (name.size() > 5 && SameText(name.substr(0, 5), "HTTP_")) {
        // HTTP_USER_AGENT: the header User-Agent.
        std::string header(name.substr(5));
        std::replace(header.begin(), header.end(), '_', '-');
        if (const std::string* v = r.Header(header)) return *v;
    }
    return std::nullopt;
}

int RequestServerVariablesBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    std::string name;
    if (!NameArg(L, 1, name, "Request.ServerVariables", error)) return -1;
    std::optional<std::string> value = ServerVariable(s.exchange->Request(), name);
    if (!value) {
        lua_pushnil(L);
        return 1;
    }
    return PushStringChecked(L, *value, error) ? 1 : -1;
}

int RequestBinaryReadBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageState& s = *RunOf(L).state;
    int isInteger = 0;
    const lua_Integer n = lua_tointegerx(L, 1, &isInteger);
    if (!isInteger || n < 0 || n > INT32_MAX) {
        error = "Request.BinaryRead: a byte count from 0 to 2147483647 is expected";
        return -1;
    }
    // Block after block until the count or the end of what the client sends.
    std::string gathered;
    while (gathered.size() < static_cast<std::size_t>(n)) {
        ComVariant count;
        count.vt = VT_I4;
        count.lVal = static_cast<LONG>(n - static_cast<lua_Integer>(gathered.size()));
        ComVariant bytes;
        HRESULT hr = PageBinaryRead(s, &count, &bytes);
        if (FAILED(hr) && !gathered.empty()) break;
        if (FAILED(hr)) {
            error = hr == kClientGone ? "Request.BinaryRead: the client is gone" : "Request.BinaryRead failed with " + Hex(hr);
            return -1;
        }
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(bytes.parray, &data))) {
            error = "Request.BinaryRead: cannot read the bytes";
            return -1;
        }
        gathered.append(static_cast<const char*>(data), static_cast<std::size_t>(count.lVal));
        SafeArrayUnaccessData(bytes.parray);
        if (count.lVal == 0) break;
    }
    return PushStringChecked(L, gathered, error) ? 1 : -1;
}

int RequestIndexBody(lua_State* L, std::string&) {
    PageState& s = *RunOf(L).state;
    if (SameText(KeyArg(L), "TotalBytes")) {
        lua_pushinteger(L, s.request.TotalBytes());
        return 1;
    }
    PushFoldedMember(L, KeyArg(L));
    return 1;
}

// Server.DataFolder, read-only as the other page objects' members.
int ServerIndexBody(lua_State* L, std::string& error) {
    if (SameText(KeyArg(L), "DataFolder")) {
        const std::string* folder = RunOf(L).dataFolder;
        if (!folder || folder->empty()) {
            lua_pushnil(L);
            return 1;
        }
        return PushStringChecked(L, *folder, error) ? 1 : -1;
    }
    PushFoldedMember(L, KeyArg(L));
    return 1;
}

// The DISPID of a member, when the object has it. (GetIDsOfNames only
// reads the names it is given.)
HRESULT LookUpMember(IDispatch* d, const char16_t* name, DISPID& id) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    id = DISPID_UNKNOWN;
    return d->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
}
bool FindMember(IDispatch* d, const char16_t* name, DISPID& id) { return SUCCEEDED(LookUpMember(d, name, id)); }

// ---- OnStartPage and OnEndPage of each class -------------------------------------
//
// Every object a page makes is asked for the two by name. Objects of one
// class answer alike, and a class is known by its type information (one
// for all its objects): so the answers are kept per class, in the state,
// with a reference to the type information, so that no other class can
// come to have its address while it is a key. Objects without type
// information are asked each time, and so is a class whose answer was a
// failure other than "no such name".

struct ClassHooks {
    ITypeInfo* info;  // held
    DISPID onStartPage;  // DISPID_UNKNOWN: none
    DISPID onEndPage;
};
using HookRecord = std::vector<ClassHooks>;
// Beyond this many classes the others are asked each time.
constexpr std::size_t kMaxHookClasses = 64;
const char kHookRecordKey = 0;
constexpr const char* kHookRecordMeta = "zelsv.pagehooks";

int DropHookRecord(lua_State* L) {
    auto* record = static_cast<HookRecord*>(luaL_testudata(L, 1, kHookRecordMeta));
    if (!record) return 0;
    for (const ClassHooks& c : *record) c.info->Release();
    record->~HookRecord();
    return 0;
}

HookRecord* HookRecordOf(lua_State* L) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kHookRecordKey);
    auto* record = static_cast<HookRecord*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return record;
}

// The object's type information, or null.
ComPtr<ITypeInfo> FetchTypeInfo(IDispatch* obj) {
    ComPtr<ITypeInfo> info;
    UINT count = 0;
    if (SUCCEEDED(obj->GetTypeInfoCount(&count)) && count > 0) obj->GetTypeInfo(0, 0, info.Put());
    return info;
}

// The hooks of obj's class (info): kept, or looked up and kept when the
// answers may be; null when obj is to be asked itself.
const ClassHooks* HooksOf(lua_State* L, IDispatch* obj, ITypeInfo* info) {
    if (!info) return nullptr;
    HookRecord* record = HookRecordOf(L);
    if (!record) return nullptr;
    for (const ClassHooks& c : *record)
        if (c.info == info) return &c;
    if (record->size() >= kMaxHookClasses) return nullptr;
    ClassHooks c{info, DISPID_UNKNOWN, DISPID_UNKNOWN};
    const HRESULT start = LookUpMember(obj, u"OnStartPage", c.onStartPage);
    const HRESULT end = LookUpMember(obj, u"OnEndPage", c.onEndPage);
    const auto settled = [](HRESULT hr) { return SUCCEEDED(hr) || hr == DISP_E_UNKNOWNNAME; };
    if (!settled(start) || !settled(end)) return nullptr;
    if (FAILED(start)) c.onStartPage = DISPID_UNKNOWN;
    if (FAILED(end)) c.onEndPage = DISPID_UNKNOWN;
    try {
        record->push_back(c);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    info->AddRef();
    return &record->back();
}

// As the web server does: an object with OnStartPage is handed the page's
// scripting context, and hears OnEndPage at the page's end. An object kept
// in the session hears it again on each page that takes it from there.
// what() names the call that made the object, for the error text.
// typeInfo: the object's type information, or null.
template <class What>
bool StartOnPage(lua_State* L, PageRun& run, IDispatch* obj, ITypeInfo* typeInfo, const What& what,
                 std::string& error) {
    for (const PageState::Started& started : run.state->startedObjects)
        if (started.object.Get() == obj) return true;
    DISPID id = DISPID_UNKNOWN;
    DISPID endId = DISPID_UNKNOWN;
    bool endKnown = false;
    if (const ClassHooks* hooks = HooksOf(L, obj, typeInfo)) {
        if (hooks->onStartPage == DISPID_UNKNOWN) return true;
        id = hooks->onStartPage;
        endId = hooks->onEndPage;
        endKnown = true;
    } else if (!FindMember(obj, u"OnStartPage", id)) {
        return true;
    }
    ComVariant arg;
    arg.vt = VT_UNKNOWN;
    arg.punkVal = run.context.Get();
    arg.punkVal->AddRef();
    DISPPARAMS params{&arg, nullptr, 1, 0};
    ComVariant result;
    EXCEPINFO info{};
    UINT argErr = 0;
    HRESULT hr = obj->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result.Out(), &info, &argErr);
    if (FAILED(hr)) {
        const std::string description = Utf16ToUtf8(BstrView(info.bstrDescription));
        error = what() + ": OnStartPage failed with " + Hex(hr) + (description.empty() ? "" : ": " + description);
    }
    ClearExcepInfo(&info);
    if (FAILED(hr)) return false;
    run.state->startedObjects.push_back(PageState::Started{ComPtr<IDispatch>(obj), endId, endKnown});
    return true;
}

int SessionIndexBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    if (SameText(KeyArg(L), "SessionID")) {
        const std::string* id = s.SessionId();
        if (!id) {
            error = "Session.SessionID: the page is over";
            return -1;
        }
        return PushStringChecked(L, *id, error) ? 1 : -1;
    }
    PushFoldedMember(L, KeyArg(L));
    return 1;
}

// Session(name) reads a value of the session, Session(name, value) keeps
// one (nil removes it).
int SessionCallBody(lua_State* L, std::string& error) {
    PageRun& run = RunOf(L);
    PageState& s = *run.state;
    const int args = lua_gettop(L);  // the Session table first
    std::string name;
    if (!NameArg(L, 2, name, "Session", error)) return -1;
    if (!s.SessionId()) {
        error = "Session: the page is over";
        return -1;
    }
    if (args < 3) {
        SessionValue v = s.sessions->Get(s.token, name);
        if (auto* b = std::get_if<bool>(&v)) lua_pushboolean(L, *b);
        else if (auto* i = std::get_if<long long>(&v)) lua_pushinteger(L, *i);
        else if (auto* d = std::get_if<double>(&v)) lua_pushnumber(L, *d);
        else if (auto* t = std::get_if<std::string>(&v)) return PushStringChecked(L, *t, error) ? 1 : -1;
        else if (auto* o = std::get_if<ComPtr<IDispatch>>(&v)) {
            const ComPtr<ITypeInfo> typeInfo = FetchTypeInfo((*o).Get());
            if (!StartOnPage(L, run, o->Get(), typeInfo.Get(), [&] { return "Session('" + name + "')"; }, error))
                return -1;
            return PushAutomationObjectChecked(L, o->Get(), typeInfo.Get(), error) ? 1 : -1;
        } else lua_pushnil(L);
        return 1;
    }
    SessionValue v;
    switch (lua_type(L, 3)) {
    case LUA_TNIL: break;
    case LUA_TBOOLEAN: v = lua_toboolean(L, 3) != 0; break;
    case LUA_TNUMBER:
        if (lua_isinteger(L, 3)) v = static_cast<long long>(lua_tointeger(L, 3));
        else v = static_cast<double>(lua_tonumber(L, 3));
        break;
    case LUA_TSTRING: {
        std::size_t len = 0;
        const char* text = lua_tolstring(L, 3, &len);
        v = std::string(text, len);
        break;
    }
    default:
        if (IsAutomationObject(L, 3)) {
            IDispatch* obj = AutomationObjectAt(L, 3, error);
            if (!obj) {
                error = "Session('" + name + "'): " + error;
                return -1;
            }
            v = ComPtr<IDispatch>(obj);
            break;
        }
        error = std::string("Session('") + name + "'): a " + luaL_typename(L, 3) + " cannot be kept in the session";
        return -1;
    }
    if (s.sessions->Set(SessionStore::Ticket{s.token, *s.sessionId}, name, std::move(v), SessionStore::Clock::now()))
        s.inStore = true;
    return 0;
}

// The session ends when the page does; its values are released then.
int SessionAbandonBody(lua_State* L, std::string& error) {
    PageState& s = *RunOf(L).state;
    if (!s.sessions) {
        error = "Session.Abandon: the page is over";
        return -1;
    }
    s.abandoned = true;
    return 0;
}

// The ProgID in UTF-16, in the thread's own string: it keeps its room from
// page to page (ProgIDs are ASCII, and widened as they are).
const std::u16string& WideProgId(std::string_view progId) {
    thread_local std::u16string wide;
    if (std::any_of(progId.begin(), progId.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        wide = Utf8ToUtf16(progId);
    } else {
        wide.resize(progId.size());
        std::transform(progId.begin(), progId.end(), wide.begin(), [](char c) { return static_cast<char16_t>(c); });
    }
    return wide;
}

int ServerCreateObjectBody(lua_State* L, std::string& error) {
    DropSelf(L);
    PageRun& run = RunOf(L);
    std::string progId;
    if (!NameArg(L, 1, progId, "Server.CreateObject", error)) return -1;
    auto what = [&] { return "Server.CreateObject('" + progId + "')"; };
    ComPtr<IDispatch> obj;
    std::string why;
    HRESULT hr = (*run.createObject)(WideProgId(progId), obj.Put(), why);
    if (SUCCEEDED(hr) && !obj) hr = E_NOINTERFACE;
    if (FAILED(hr)) {
        error = what() + " failed with " + Hex(hr) + (why.empty() ? "" : ": " + why);
        return -1;
    }
    // The type information serves the class's hooks here and the bridge's
    // member look-ups after.
    const ComPtr<ITypeInfo> typeInfo = FetchTypeInfo(obj.Get());
    if (!StartOnPage(L, run, obj.Get(), typeInfo.Get(), what, error)) return -1;
    return PushAutomationObjectChecked(L, obj.Get(), typeInfo.Get(), error) ? 1 : -1;
}

struct Member {
    const char* name;
    lua_CFunction fn;
};

// A global table of functions (each with the run and the table as
// upvalues) with __index / __newindex for its properties.
void MakeObject(lua_State* L, PageRun** run, const char* global, std::initializer_list<Member> functions,
                lua_CFunction index, lua_CFunction newindex, lua_CFunction call = nullptr) {
    lua_newtable(L);
    const int table = lua_gettop(L);
    for (const Member& m : functions) {
        lua_pushlightuserdata(L, run);
        lua_pushvalue(L, table);
        lua_pushcclosure(L, m.fn, 2);
        lua_setfield(L, table, m.name);
    }
    lua_newtable(L);  // metatable
    lua_pushlightuserdata(L, run);
    lua_pushvalue(L, table);
    lua_pushcclosure(L, index, 2);
    lua_setfield(L, -2, "__index");
    lua_pushlightuserdata(L, run);
    lua_pushvalue(L, table);
    lua_pushcclosure(L, newindex ? newindex : [](lua_State* L) -> int {
        return luaL_error(L, "page objects cannot be changed");
    }, 2);
    lua_setfield(L, -2, "__newindex");
    if (call) {
        lua_pushlightuserdata(L, run);
        lua_pushvalue(L, table);
        lua_pushcclosure(L, call, 2);
        lua_setfield(L, -2, "__call");
    }
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, table);
    lua_setglobal(L, global);
}

}  // namespace

void OpenPageGlobals(lua_State* L, PageRun** run) {
    // The record of the classes' hooks, its type information let go when
    // the state closes.
    if (luaL_newmetatable(L, kHookRecordMeta)) {
        lua_pushcfunction(L, DropHookRecord);
        lua_setfield(L, -2, "__gc");
    }
    lua_pop(L, 1);
    new (lua_newuserdatauv(L, sizeof(HookRecord), 0)) HookRecord();
    luaL_setmetatable(L, kHookRecordMeta);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kHookRecordKey);

    MakeObject(L, run, "Response",
               {{"Write", Lua<ResponseWriteBody>},
                {"BinaryWrite", Lua<ResponseBinaryWriteBody>},
                {"AddHeader", Lua<ResponseAddHeaderBody>},
                {"Flush", Lua<ResponseFlushBody>},
                {"Clear", Lua<ResponseClearBody>},
                {"End", ResponseEnd}},
               Lua<ResponseIndexBody>, Lua<ResponseNewIndexBody>);
    MakeObject(L, run, "Request",
               {{"QueryString", Lua<RequestQueryStringBody>},
                {"ServerVariables", Lua<RequestServerVariablesBody>},
                {"BinaryRead", Lua<RequestBinaryReadBody>}},
               Lua<RequestIndexBody>, nullptr);
    MakeObject(L, run, "Session", {{"Abandon", Lua<SessionAbandonBody>}}, Lua<SessionIndexBody>, nullptr,
               Lua<SessionCallBody>);
    MakeObject(L, run, "Server", {{"CreateObject", Lua<ServerCreateObjectBody>}}, Lua<ServerIndexBody>, nullptr);
}

// OnEndPage for every object that had OnStartPage, in the order created.
void EndPageObjects(PageState& s) {
    std::vector<PageState::Started> objects = std::move(s.startedObjects);
    for (const PageState::Started& started : objects) {
        const ComPtr<IDispatch>& obj = started.object;
        DISPID id = started.onEndPage;
        if (started.onEndPageKnown ? id == DISPID_UNKNOWN : !FindMember(obj.Get(), u"OnEndPage", id)) continue;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        ComVariant result;
        EXCEPINFO info{};
        UINT argErr = 0;
        obj->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, result.Out(), &info, &argErr);
        ClearExcepInfo(&info);
    }
}
