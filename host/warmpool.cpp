#include "host/warmpool.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "host/luabridge.h"
#include "host/pageglobals.h"
#include "host/pageguards.h"
#include "host/putback.h"
#include "platform/changewatch.h"

WorkerLua& WorkerOf(lua_State* L) { return **static_cast<WorkerLua**>(lua_getextraspace(L)); }

namespace {

constexpr const char* kChunksKey = "zelsv.chunks";

// What tells a file apart from the one compiled: its inode, size and time
// of change.
struct FileStamp {
    unsigned long long dev, ino, size;
    long long sec;
    long nsec;
};

FileStamp StampOf(const struct stat& st) {
    FileStamp stamp{};  // the padding too: stamps are compared as bytes
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = static_cast<unsigned long long>(st.st_size);
    stamp.sec = st.st_mtim.tv_sec;
    stamp.nsec = st.st_mtim.tv_nsec;
    return stamp;
}

}  // namespace

int LoadCached(lua_State* L, const char* path, const struct stat* known, const bool* covered) {
    const WorkerLua& w = WorkerOf(L);
    const bool watched = w.pagesWatch && (covered ? *covered : w.pagesWatch->Covers(path));
    const std::uint64_t mark = watched ? w.pagesMark : 0;
    lua_getfield(L, LUA_REGISTRYINDEX, kChunksKey);
    const int chunks = lua_gettop(L);
    const bool cached = lua_getfield(L, chunks, path) == LUA_TTABLE;  // chunks + 1
    if (cached && !known && mark != 0) {
        lua_getfield(L, chunks + 1, "mark");
        const bool unchanged = lua_tointeger(L, -1) == static_cast<lua_Integer>(mark);
        lua_pop(L, 1);
        if (unchanged) {
            lua_getfield(L, chunks + 1, "fn");
            lua_replace(L, chunks);
            lua_settop(L, chunks);
            return LUA_OK;
        }
    }
    struct stat st {};
    if (!known) {
        if (stat(path, &st) != 0) {
            lua_settop(L, chunks - 1);
            return luaL_loadfile(L, path);
        }
        known = &st;
    }
    const FileStamp stamp = StampOf(*known);
    // The mark stands for the file from now on, unless the file is a link
    // (the watch does not see where it leads): asked once per mark.
    std::uint64_t keptMark = mark;
    if (cached && keptMark != 0) {
        lua_getfield(L, chunks + 1, "mark");
        const bool vetted = lua_tointeger(L, -1) == static_cast<lua_Integer>(mark);
        lua_pop(L, 1);
        if (!vetted && !IsNoLink(path)) keptMark = 0;
    } else if (keptMark != 0 && !IsNoLink(path)) {
        keptMark = 0;
    }
    if (cached) {
        lua_getfield(L, chunks + 1, "stamp");
        std::size_t length = 0;
        const char* was = lua_tolstring(L, -1, &length);
        const bool same = was && length == sizeof stamp && std::memcmp(was, &stamp, sizeof stamp) == 0;
        lua_pop(L, 1);
        if (same) {
            lua_pushinteger(L, static_cast<lua_Integer>(keptMark));
            lua_setfield(L, chunks + 1, "mark");
            lua_getfield(L, chunks + 1, "fn");
            lua_replace(L, chunks);
            lua_settop(L, chunks);
            return LUA_OK;
        }
    }
    lua_settop(L, chunks);
    const int status = luaL_loadfile(L, path);
    if (status != LUA_OK) {
        lua_replace(L, chunks);
        return status;
    }
    lua_createtable(L, 0, 3);
    lua_pushlstring(L, reinterpret_cast<const char*>(&stamp), sizeof stamp);
    lua_setfield(L, -2, "stamp");
    lua_pushinteger(L, static_cast<lua_Integer>(keptMark));
    lua_setfield(L, -2, "mark");
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "fn");
    lua_setfield(L, chunks, path);
    lua_replace(L, chunks);
    return LUA_OK;
}

void ResetChunkEnv(lua_State* L, int fn) {
    fn = lua_absindex(L, fn);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    if (!lua_setupvalue(L, fn, 1)) lua_pop(L, 1);
}

namespace {

// loadcached(path): the module loader for require, from the cache.
int LoadCachedLua(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    if (LoadCached(L, path) != LUA_OK) return lua_error(L);
    ResetChunkEnv(L, -1);
    return 1;
}

// Modules of DIR/lib come through the cache; and the tables that
// RestorePristine puts back after each page.
constexpr const char* kWarmSetUp = R"(
local loadcached = ...
local searchpath = package.searchpath
-- Where each module was found (by search path, then name): a page's require
-- does not search (open and close) it again; a module that went is searched anew.
local found = {}
package.searchers[2] = function(name)
  local path = package.path .. ""  -- a string joined with "" is itself: none made
  local inPath = found[path]
  local file = inPath and inPath[name]
  if file then
    local ok, fn = pcall(loadcached, file)
    if ok then return fn, file end
    inPath[name] = nil
  end
  local err
  file, err = searchpath(name, path)
  if not file then return err end
  local fn = loadcached(file)
  if not inPath then inPath = {}; found[path] = inPath end
  inPath[name] = file
  return fn, file
end
-- The tables whose keys a page may change: the globals, the libraries'
-- tables, the loaded modules, the searchers and the strings' metatable.
local tables = {[_G] = true}
for _, v in next, _G do
  if type(v) == "table" then tables[v] = true end
end
tables[package.loaded] = true
tables[package.searchers] = true
tables[package.preload] = true
tables[getmetatable("")] = true
-- and their metatables (the page objects' own among them)
local metatables = {}
for t in next, tables do metatables[#metatables + 1] = debug.getmetatable(t) end
for _, mt in ipairs(metatables) do tables[mt] = true end
return tables
)";

int DisabledExit(lua_State* L) { return luaL_error(L, "os.exit is not available in a page"); }

// The page's globals, in a fresh state (run under lua_pcall, with the
// worker's state as light userdata and the pages folder).
int SetUpPage(lua_State* L) {
    WorkerLua* worker = static_cast<WorkerLua*>(lua_touserdata(L, 1));
    const char* pagesDir = lua_tostring(L, 2);
    PageRun** run = &worker->current;
    luaL_openlibs(L);
    GuardNumericLocale(L);
    lua_getglobal(L, "os");
    lua_pushcfunction(L, DisabledExit);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);

    GuardSharedState(L);
    OpenAutomationBridge(L);
    RefuseObjectsInFinalizers(L);
    // The page has Server.CreateObject, which gives objects their page;
    // the client script's globals are not a page's.
    for (const char* name : {"CreateObject", "OpenFile", "CloseFile"}) {
        lua_pushnil(L);
        lua_setglobal(L, name);
    }
    lua_getglobal(L, "package");
    lua_pushfstring(L, "%s/lib/?.lua", pagesDir);
    lua_setfield(L, -2, "path");
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);

    OpenPageGlobals(L, run);

    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kChunksKey);
    if (luaL_loadbuffer(L, kWarmSetUp, std::strlen(kWarmSetUp), kHostChunkName) != LUA_OK) return lua_error(L);
    lua_pushcfunction(L, LoadCachedLua);
    lua_call(L, 1, 1);
    PushRestore(L);
    worker->restoreRef = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

}  // namespace

// The state's Lua, made on first use; null with the reason.
lua_State* WarmState(WorkerLua& w, const std::string& pagesDir, std::string& failure) {
    if (w.L) return w.L;
    lua_State* L = luaL_newstate();
    if (!L) {
        failure = "cannot create the Lua state";
        return nullptr;
    }
    // The host's hook finds the worker there, in every thread of the state.
    *static_cast<WorkerLua**>(lua_getextraspace(L)) = &w;
    lua_pushcfunction(L, SetUpPage);
    lua_pushlightuserdata(L, &w);
    lua_pushlstring(L, pagesDir.data(), pagesDir.size());
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
        const char* msg = lua_tostring(L, -1);
        failure = msg ? msg : "cannot set up the Lua state";
        lua_close(L);
        return nullptr;
    }
    w.L = L;
    return L;
}

namespace {

// A number of the calling thread's own, which picks its warm Lua place.
std::size_t ThreadNumber() {
    static std::atomic<std::size_t> threads{0};
    // The thread's number, drawn on its first page; never changes.
    thread_local const std::size_t mine = threads.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // namespace

std::unique_ptr<WorkerLua> WarmPool::Take() {
    if (WorkerLua* own = places_[ThreadNumber() % kPlaces].state.exchange(nullptr, std::memory_order_acquire))
        return std::unique_ptr<WorkerLua>(own);
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            std::unique_ptr<WorkerLua> w = std::move(idle_.back());
            idle_.pop_back();
            return w;
        }
    }
    // A state idle in another thread's place serves before a new one is
    // made: there are never more states than pages that ran at once.
    for (Place& place : places_)
        if (WorkerLua* other = place.state.exchange(nullptr, std::memory_order_acquire))
            return std::unique_ptr<WorkerLua>(other);
    return std::make_unique<WorkerLua>();
}

void WarmPool::GiveBack(std::unique_ptr<WorkerLua> w) {
    WorkerLua* empty = nullptr;
    if (places_[ThreadNumber() % kPlaces].state.compare_exchange_strong(empty, w.get(), std::memory_order_release)) {
        w.release();
        return;
    }
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(w));
}

void WarmPool::Clear() {
    for (Place& place : places_) delete place.state.exchange(nullptr);
    std::lock_guard lock(mu_);
    idle_.clear();
}
