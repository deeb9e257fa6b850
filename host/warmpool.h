// The warm Lua states of the page host: the pool that lends one to each
// page running at once, the compiled-page cache of each state, and the
// state's setting up (the standard libraries, the guards of pageguards.h,
// the automation bridge, the page globals, the snapshot of putback.h).
//
// A caller may rely on: a state taken from the pool runs one page at a time
// (it is the caller's until given back); a page's file or module is
// compiled again only when it changed (by the pages' watch, else by its
// inode, size and time of change); a state that WarmState made holds the
// globals of pageglobals.h and the snapshot that its restoreRef puts back.
#pragma once

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct PageRun;
class ChangeWatch;
struct stat;

// A warm Lua state of the host's pool, lent to one page at a time: each page
// file is compiled once and its function reused until the file changes, and
// what a page leaves in the globals, the standard libraries' tables or the
// loaded modules is put back as it was when the state was made.
struct WorkerLua {
    lua_State* L = nullptr;
    PageRun* current = nullptr;  // the page running now
    int restoreRef = LUA_NOREF;
    // When the page running now must end: its time-out, and the host's stop
    // (steady-clock ticks; the host's, shared by every worker).
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<std::chrono::steady_clock::rep>* stopAt = nullptr;
    std::chrono::steady_clock::duration timeout{};
    const char* endedFor = nullptr;  // why the page was ended, once it was
    // The watch over the pages of the page running now, and its mark read
    // when the page began (null: the files are looked at).
    ChangeWatch* pagesWatch = nullptr;
    std::uint64_t pagesMark = 0;
    WorkerLua() = default;
    WorkerLua(const WorkerLua&) = delete;
    WorkerLua& operator=(const WorkerLua&) = delete;
    ~WorkerLua() { Drop(); }
    void Drop() {
        if (L) lua_close(L);
        L = nullptr;
    }
};

// The worker whose state (or a thread of it) L is.
WorkerLua& WorkerOf(lua_State* L);

// The compiled function of a Lua file, from the worker's cache while the
// file is the one compiled. Pushes the function, or the error message with
// the status of luaL_loadfile. `known`: the file's stat, just made. Without
// it, a file that the pages' watch covers is taken as it was compiled while
// the watch's mark is the one under which it was last found unchanged.
// `covered`: whether the watch covers the file, when the caller knows.
int LoadCached(lua_State* L, const char* path, const struct stat* known = nullptr, const bool* covered = nullptr);

// A compiled page or module is one function for every page of the state:
// its globals are set anew before each run, whatever a page made of them
// (debug.setupvalue on its own function).
void ResetChunkEnv(lua_State* L, int fn);

// The state's Lua, made on first use; null with the reason.
lua_State* WarmState(WorkerLua& w, const std::string& pagesDir, std::string& failure);

// Warm Lua states, one for each page running at once. A thread takes
// first the state it gave back last, from a place of its own without a
// lock (its memory is the warmest there); the shared list behind the
// places, and then the other places, serve when that is empty. There are
// never more states than pages that ran at once.
class WarmPool {
public:
    WarmPool() = default;
    ~WarmPool() { Clear(); }
    WarmPool(const WarmPool&) = delete;
    WarmPool& operator=(const WarmPool&) = delete;

    std::unique_ptr<WorkerLua> Take();
    void GiveBack(std::unique_ptr<WorkerLua> w);
    // Closes every state given back, here (the objects their finalizers
    // release go in the caller's apartment).
    void Clear();

private:
    struct alignas(64) Place {
        std::atomic<WorkerLua*> state{nullptr};
    };
    static constexpr std::size_t kPlaces = 64;

    Place places_[kPlaces];
    std::mutex mu_;
    std::vector<std::unique_ptr<WorkerLua>> idle_;
};
