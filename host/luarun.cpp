/*
 * Runs one script from an empty Lua state to a process exit code. Teardown has a fixed order:
 * closing the state releases the script's objects, so it comes before unused libraries are freed
 * and COM is shut down. A script that calls os.exit goes through the same steps in the replacement
 * function and does not return to RunClientScript.
 */
#include "host/luarun.h"

#include <cstdio>
#include <cstdlib>

#include "host/luabridge.h"
#include "platform/codepage.h"
#include "platform/com/activation.h"

namespace {

// os.exit that always closes the state first, so the objects a script still
// holds are released (their destructors run) however the script ends.
int ExitReleasingObjects(lua_State* L) {
    // The status is worked out while the stack still exists; true gives 0, false 1, no argument 0.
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

// Needs the standard libraries open, since it replaces a field of the os table.
void GuardProcessState(lua_State* L) {
    lua_getglobal(L, "os");
    lua_pushcfunction(L, ExitReleasingObjects);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);
    GuardNumericLocale(L);
}

}  // namespace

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
    // The handler sits below the chunk and its arguments, so its absolute index stays valid for
    // lua_pcall.
    lua_pushcfunction(L, MessageHandler);
    const int handler = lua_gettop(L);
    status = luaL_loadfile(L, script.c_str());
    if (status == LUA_OK) {
        for (const std::string& a : args) lua_pushlstring(L, a.data(), a.size());
        status = lua_pcall(L, static_cast<int>(args.size()), 0, handler);
    }
    if (status != LUA_OK) {
        // The message belongs to the state, so it is printed before lua_close.
        const char* msg = lua_tostring(L, -1);
        std::fprintf(stderr, "zelsv: %s\n", msg ? msg : "(error object is not a string)");
    }
    std::fflush(stdout);
    lua_close(L);  // releases every object the script still held
    CoFreeUnusedLibraries();
    CoUninitialize();
    return status == LUA_OK ? 0 : 1;
}
