#include "host/pageguards.h"

#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/luacall.h"
#include "host/warmpool.h"

namespace {

// Registry keys (their addresses): the page's own registry, its hooks.
const char kPageRegistryKey = 0;
const char kPageHooksKey = 0;

// A function whose upvalues are the host's: a C function, or one of a
// chunk the host ran for itself.
bool HostFunction(lua_State* L, int idx) {
    if (lua_iscfunction(L, idx)) return true;
    lua_Debug ar;
    lua_pushvalue(L, idx);
    lua_getinfo(L, ">S", &ar);
    return std::strcmp(ar.source, kHostChunkName) == 0;
}

void CheckPageFunction(lua_State* L, int idx, const char* what) {
    luaL_checktype(L, idx, LUA_TFUNCTION);
    if (HostFunction(L, idx)) luaL_error(L, "%s: the host's functions are not open to pages", what);
}

int PageGetRegistry(lua_State* L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kPageRegistryKey) == LUA_TTABLE) return 1;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kPageRegistryKey);
    return 1;
}

int PageGetMetatable(lua_State* L) {
    luaL_checkany(L, 1);
    if (!lua_getmetatable(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    // The metatable of a kind of userdata (the automation objects', the
    // files') serves every page: its __metatable field is what a page gets.
    if (lua_type(L, 1) == LUA_TUSERDATA) {
        lua_pushliteral(L, "__metatable");
        if (lua_rawget(L, -2) != LUA_TNIL) return 1;
        lua_pop(L, 1);
    }
    return 1;
}

// A userdata whose metatable is protected keeps it: the standard files are
// the same userdata for every page.
int PageSetMetatable(lua_State* L) {
    const int type = lua_type(L, 2);
    luaL_argexpected(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table");
    if (lua_type(L, 1) == LUA_TUSERDATA && luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL)
        return luaL_error(L, "cannot change a protected metatable");
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

int PageGetUpvalue(lua_State* L) {
    CheckPageFunction(L, 1, "debug.getupvalue");
    const char* name = lua_getupvalue(L, 1, static_cast<int>(luaL_checkinteger(L, 2)));
    if (!name) return 0;
    lua_pushstring(L, name);
    lua_insert(L, -2);
    return 2;
}

int PageSetUpvalue(lua_State* L) {
    luaL_checkany(L, 3);
    CheckPageFunction(L, 1, "debug.setupvalue");
    const char* name = lua_setupvalue(L, 1, static_cast<int>(luaL_checkinteger(L, 2)));
    if (!name) return 0;
    lua_pushstring(L, name);
    return 1;
}

int PageUpvalueJoin(lua_State* L) {
    CheckPageFunction(L, 1, "debug.upvaluejoin");
    CheckPageFunction(L, 3, "debug.upvaluejoin");
    const int n1 = static_cast<int>(luaL_checkinteger(L, 2)), n2 = static_cast<int>(luaL_checkinteger(L, 4));
    luaL_argcheck(L, lua_upvalueid(L, 1, n1) != nullptr, 2, "invalid upvalue index");
    luaL_argcheck(L, lua_upvalueid(L, 3, n2) != nullptr, 4, "invalid upvalue index");
    lua_upvaluejoin(L, 1, n1, 3, n2);
    return 0;
}

// Instructions between two looks at the clock.
constexpr int kTimeTick = 10000;

// A page's own hook of a thread: {function, mask bits, count events
// between calls, count events left, mask text, count}.
enum { kHookFn = 1, kHookBits, kHookEvery, kHookLeft, kHookMask, kHookCount };

// The page's hook of L's thread (pushed), or false with nothing pushed.
bool PushPageHook(lua_State* L, int thread) {
    thread = lua_absindex(L, thread);
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kPageHooksKey) != LUA_TTABLE) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushvalue(L, thread);
    if (lua_rawget(L, -2) != LUA_TTABLE) {
        lua_pop(L, 2);
        return false;
    }
    lua_remove(L, -2);
    return true;
}

// The host's hook, in every thread of a page: ends the page once its time
// is up (and keeps ending it at every instruction, so that a pcall that
// catches the error does not run on), and calls the page's own hook.
void PageHook(lua_State* L, lua_Debug* ar) {
    WorkerLua& w = WorkerOf(L);
    if (ar->event == LUA_HOOKCOUNT && !w.endedFor) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= w.deadline) w.endedFor = "the page ran longer than its time-out";
        else if (w.stopAt && now.time_since_epoch().count() >= w.stopAt->load(std::memory_order_relaxed))
            w.endedFor = "the server is stopping";
    }
    if (w.endedFor) {
        lua_sethook(L, PageHook, LUA_MASKCOUNT, 1);
        luaL_error(L, "%s", w.endedFor);
        return;
    }
    lua_pushthread(L);
    if (!PushPageHook(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_remove(L, -2);
    const int record = lua_gettop(L);
    lua_rawgeti(L, record, kHookBits);
    const lua_Integer bits = lua_tointeger(L, -1);
    lua_pop(L, 1);
    const int event = ar->event;
    const int mask = event == LUA_HOOKTAILCALL ? LUA_MASKCALL : 1 << event;
    if (!(bits & mask)) {
        lua_settop(L, record - 1);
        return;
    }
    if (event == LUA_HOOKCOUNT) {
        lua_rawgeti(L, record, kHookLeft);
        const lua_Integer left = lua_tointeger(L, -1) - 1;
        lua_pop(L, 1);
        if (left > 0) {
            lua_pushinteger(L, left);
            lua_rawseti(L, record, kHookLeft);
            lua_settop(L, record - 1);
            return;
        }
        lua_rawgeti(L, record, kHookEvery);
        lua_rawseti(L, record, kHookLeft);
    }
    static constexpr const char* kEvents[] = {"call", "return", "line", "count", "tail call"};
    lua_rawgeti(L, record, kHookFn);
    lua_pushstring(L, kEvents[event]);
    if (event == LUA_HOOKLINE) lua_pushinteger(L, ar->currentline);
    else lua_pushnil(L);
    lua_call(L, 2, 0);
    lua_settop(L, record - 1);
}

// debug.sethook([thread,] [hook, mask [, count]]): the page's hook runs from
// the host's, which stays.
int PageSetHook(lua_State* L) {
    int arg = 0;
    lua_State* L1 = L;
    if (lua_type(L, 1) == LUA_TTHREAD) {
        L1 = lua_tothread(L, 1);
        arg = 1;
    }
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kPageHooksKey) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &kPageHooksKey);
    }
    const int hooks = lua_gettop(L);
    if (arg) lua_pushvalue(L, 1);
    else lua_pushthread(L);
    if (lua_isnoneornil(L, arg + 1)) {
        lua_pushnil(L);
        lua_rawset(L, hooks);
        lua_sethook(L1, PageHook, LUA_MASKCOUNT, kTimeTick);
        return 0;
    }
    luaL_checktype(L, arg + 1, LUA_TFUNCTION);
    const char* text = luaL_checkstring(L, arg + 2);
    const lua_Integer count = luaL_optinteger(L, arg + 3, 0);
    int bits = 0;
    if (std::strchr(text, 'c')) bits |= LUA_MASKCALL;
    if (std::strchr(text, 'r')) bits |= LUA_MASKRET;
    if (std::strchr(text, 'l')) bits |= LUA_MASKLINE;
    if (count > 0) bits |= LUA_MASKCOUNT;
    // The host looks at the clock at least every kTimeTick instructions;
    // a longer count of the page's is counted in those.
    const int tick = count > 0 && count < kTimeTick ? static_cast<int>(count) : kTimeTick;
    const lua_Integer every = count > 0 ? std::max<lua_Integer>(1, count / tick) : 0;
    lua_createtable(L, kHookCount, 0);
    lua_pushvalue(L, arg + 1);
    lua_rawseti(L, -2, kHookFn);
    lua_pushinteger(L, bits);
    lua_rawseti(L, -2, kHookBits);
    lua_pushinteger(L, every);
    lua_rawseti(L, -2, kHookEvery);
    lua_pushinteger(L, every);
    lua_rawseti(L, -2, kHookLeft);
    lua_pushvalue(L, arg + 2);
    lua_rawseti(L, -2, kHookMask);
    lua_pushinteger(L, count);
    lua_rawseti(L, -2, kHookCount);
    lua_rawset(L, hooks);
    lua_sethook(L1, PageHook, bits | LUA_MASKCOUNT, tick);
    return 0;
}

// debug.gethook([thread]): the page's hook, its mask and count; nil when
// the page set none.
int PageGetHook(lua_State* L) {
    if (lua_type(L, 1) == LUA_TTHREAD) lua_pushvalue(L, 1);
    else lua_pushthread(L);
    if (!PushPageHook(L, -1)) {
        lua_pushnil(L);
        return 1;
    }
    const int record = lua_gettop(L);
    lua_rawgeti(L, record, kHookFn);
    lua_rawgeti(L, record, kHookMask);
    lua_rawgeti(L, record, kHookCount);
    return 3;
}

// The locale is the process's, every page's and every thread's at once: a
// page may ask for it, not change it.
constexpr const char* kPageLocale = R"(
local setlocale = os.setlocale
os.setlocale = function(locale, category)
  if locale == nil then return setlocale(nil, category) end
  return nil
end
)";

}  // namespace

// What would let a page change the state or the process for every page:
// the page's debug functions take the library's place, the files'
// metatable is protected, and the locale can only be asked for.
void GuardSharedState(lua_State* L) {
    const luaL_Reg functions[] = {
        {"getregistry", PageGetRegistry}, {"getmetatable", PageGetMetatable}, {"setmetatable", PageSetMetatable},
        {"getupvalue", PageGetUpvalue},   {"setupvalue", PageSetUpvalue},     {"upvaluejoin", PageUpvalueJoin},
        {"sethook", PageSetHook},         {"gethook", PageGetHook},           {nullptr, nullptr},
    };
    lua_getglobal(L, "debug");
    luaL_setfuncs(L, functions, 0);
    lua_pop(L, 1);
    // The files' metatable and its methods serve every page.
    luaL_getmetatable(L, LUA_FILEHANDLE);
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
    if (luaL_loadbuffer(L, kPageLocale, std::strlen(kPageLocale), kHostChunkName) != LUA_OK) lua_error(L);
    lua_call(L, 0, 0);
}

void StartPageHook(lua_State* L) { lua_sethook(L, PageHook, LUA_MASKCOUNT, kTimeTick); }

void ForgetPageDebugState(lua_State* L) {
    lua_sethook(L, nullptr, 0, 0);
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kPageHooksKey);
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kPageRegistryKey);
}
