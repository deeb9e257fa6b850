#include "host/luacall.h"

#include <cstring>
#include <exception>

namespace {

// The error object of RaiseEndOfScript (its address).
const char kEndOfScript = 0;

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

}  // namespace

// Runs body and raises its error, if any, once the body's objects are gone.
int CallLuaBody(lua_State* L, LuaBody body) {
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

bool PushStringChecked(lua_State* L, std::string_view s, std::string& error) {
    return Protected(L, 0, 1, [&](lua_State* L) {
        lua_pushlstring(L, s.data(), s.size());
        return 1;
    }, error);
}

bool WholeString(lua_State* L, int idx, std::string& out) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    if (!s || std::memchr(s, '\0', len)) return false;
    out.assign(s, len);
    return true;
}

int MessageHandler(lua_State* L) {
    if (IsEndOfScript(L, 1)) return 1;
    const char* msg = lua_tostring(L, 1);
    if (!msg) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
        msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, msg, 1);
    return 1;
}

int RaiseEndOfScript(lua_State* L) {
    lua_pushlightuserdata(L, const_cast<char*>(&kEndOfScript));
    return lua_error(L);
}

bool IsEndOfScript(lua_State* L, int idx) { return lua_touserdata(L, idx) == &kEndOfScript; }

void GuardNumericLocale(lua_State* L) {
    if (luaL_loadbuffer(L, kGuardLocale, std::strlen(kGuardLocale), kHostChunkName) != LUA_OK ||
        lua_pcall(L, 0, 0, 0) != LUA_OK)
        lua_pop(L, 1);
}

bool RunningFinalizer(lua_State* L) { return lua_gc(L, LUA_GCCOUNT, 0) == -1; }
