/*
 * Gives a script Win32 files as plain integers and keeps, for each Lua state, a set of the handle
 * values it has open. The set lives in a userdata in the registry, where opening and closing both
 * look it up, so OpenFileHandleRecord must run on a state before either can succeed. Opening adds
 * a value, closing accepts only values found in the set, and the userdata's finalizer closes
 * whatever remains.
 */
#include "host/luafiles.h"

#include <cstdint>
#include <new>
#include <set>
#include <string>

#include "host/luacall.h"
#include "platform/errtext.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

constexpr const char* kFilesMeta = "zelsv.files";
constexpr const char* kFilesKey = "zelsv.openfiles";

using OpenFiles = std::set<DWORD>;

bool NameArg(lua_State* L, int idx, std::string& out) { return WholeString(L, idx, out); }

// Gives null, without raising an error, when the registry holds no record. The pointer outlives
// the pop because the registry still refers to the userdata.
OpenFiles* FilesOf(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kFilesKey);
    auto* files = static_cast<OpenFiles*>(luaL_testudata(L, -1, kFilesMeta));
    lua_pop(L, 1);
    return files;
}

// Trailing line breaks and spaces are dropped so that the number can follow on the same line: code
// 5 gives "<text> (error 5)", or just "error 5" when the system has no text for it.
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
    // "?" matches no mode, so a number, a table or a string holding a NUL all end in the mode
    // error below.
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
    // "/tmp/x" goes through the map, while "//server/share" starts with two slashes and is
    // converted as it stands.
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
        // Read before CloseHandle, which may set an error code of its own.
        const DWORD code = GetLastError();
        CloseHandle(h);
        error = "OpenFile: cannot append to '" + path + "': " + SystemText(code);
        return -1;
    }
    files->insert(HandleToValue(h));
    // Pushing an integer allocates nothing, so it needs no Protected although C++ strings are
    // alive here.
    lua_pushinteger(L, HandleToValue(h));
    return 1;
}

int CloseFileBody(lua_State* L, std::string& error) {
    int isInteger = 0;
    const lua_Integer value = lua_tointegerx(L, 1, &isInteger);
    OpenFiles* files = FilesOf(L);
    // The range is checked before the cast: 4294967300 would otherwise be cut to 4 and could match
    // another open handle.
    if (!isInteger || !files || value < 0 || value > UINT32_MAX || !files->count(static_cast<DWORD>(value))) {
        error = "CloseFile: not a handle that OpenFile gave";
        return -1;
    }
    // Removed before the close, so that even after a failed CloseHandle the finalizer does not try
    // this value again.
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
    // Lua frees only the raw block, so the set's own nodes must be destroyed here.
    files->~OpenFiles();
    return 0;
}

}  // namespace

void OpenFileHandleRecord(lua_State* L) {
    if (luaL_newmetatable(L, kFilesMeta)) {
        // __gc has to be in the metatable before luaL_setmetatable below: Lua marks an object for
        // finalization only if the field is there at that moment.
        lua_pushcfunction(L, Guarded<CloseFilesBody>);
        lua_setfield(L, -2, "__gc");
    }
    lua_pop(L, 1);
    void* mem = lua_newuserdatauv(L, sizeof(OpenFiles), 0);
    // Constructed before the metatable is attached, so the finalizer cannot meet raw memory.
    new (mem) OpenFiles();
    luaL_setmetatable(L, kFilesMeta);
    lua_setfield(L, LUA_REGISTRYINDEX, kFilesKey);
}

void RegisterFileFunctions(lua_State* L) {
    lua_register(L, "OpenFile", Guarded<OpenFileBody>);
    lua_register(L, "CloseFile", Guarded<CloseFileBody>);
}
