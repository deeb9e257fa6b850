// Calling C++ from Lua, and what every host of scripts shares (`zelsv run`
// and the page host).
//
// Lua raises errors with longjmp, which skips C++ destructors. So the C++
// functions that Lua calls never raise a Lua error while C++ objects are
// alive: each does its work in a "body" that returns a result count or, on
// failure, -1 with a message, and the thin wrapper (Guarded, CallLuaBody)
// raises the error after the body's objects are gone. Whatever makes a new
// Lua value (a string, an object, a function) can itself raise one --
// memory running out -- so bodies make them through Protected, which turns
// that error into a failure of the body like any other.
#pragma once

#include <lua.hpp>

#include <string>
#include <string_view>

// The work of a Lua function done in C++: returns the number of results it
// pushed, or -1 with the message in error. Call it through CallLuaBody from
// the function Lua calls (or make that function Guarded<body>): the error
// is raised only after the body has returned, and an exception leaving the
// body becomes a Lua error too. The message is prefixed with where the call
// came from (luaL_where).
using LuaBody = int (*)(lua_State* L, std::string& error);
int CallLuaBody(lua_State* L, LuaBody body);

template <LuaBody body>
int Guarded(lua_State* L) {
    return CallLuaBody(L, body);
}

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

// Pushes a string from inside a body: the interpreter running out of memory
// gives false and the message instead of an error raised through the body.
bool PushStringChecked(lua_State* L, std::string_view s, std::string& error);

// The string at idx as a name or path: all of it, or false when it holds a
// NUL, which the wide C strings it goes on as would silently cut it at.
bool WholeString(lua_State* L, int idx, std::string& out);

// The message handler of a host's lua_pcall: the error's message with a
// traceback (as the stand-alone interpreter reports it); an error object
// without a string form is named by its type. The end of a script
// (RaiseEndOfScript) passes through as it is.
int MessageHandler(lua_State* L);

// Ends the running script as an error does, but as no failure: the object
// raised is one that IsEndOfScript knows (the page's Response.End).
int RaiseEndOfScript(lua_State* L);
bool IsEndOfScript(lua_State* L, int idx);

// os.setlocale may query the locale and change categories other than the
// numeric one: the process's numbers stay in the "C" form.
void GuardNumericLocale(lua_State* L);

// The name of the chunks a host runs in its states for its own ends: the
// page host keeps their functions' upvalues from its pages.
inline constexpr const char* kHostChunkName = "=zelsv";

// Whether L runs a finalizer now (the collector refuses every request
// while it does).
bool RunningFinalizer(lua_State* L);
