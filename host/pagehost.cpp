#include "host/pagehost.h"

#include <lua.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <utility>

#include "host/httptext.h"
#include "host/luabridge.h"
#include "host/pageguards.h"
#include "platform/com/activation.h"
#include "platform/fileroot.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"

bool IsValidPageName(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}


PageHost::PageHost(PageHostOptions options)
    : options_(std::move(options)),
      dataFolder_(options_.dataDir.empty() ? std::string() : Utf16ToUtf8(WindowsPathFromLinux(options_.dataDir))),
      sessions_(options_.sessionTimeout) {
    pagesWatch_.Add(options_.pagesDir);
    pagesWatch_.Add(options_.pagesDir + "/lib");
    sessions_.StartSweeper([this](SessionStore::Ended ended) { End(std::move(ended)); });
}

namespace {

// The stat of a page's file, a regular file, when there is one. With a
// mark of the pages' watch, the thread's record of the file serves while
// the mark is the one it was recorded under.
bool PageFileStat(const std::string& file, std::uint64_t mark, struct stat& st) {
    // Only files that exist are recorded: as many as there are pages.
    // The thread's stats of page files, each with the mark it was taken
    // under: stale once the watch's mark moves on (marks are unique across
    // watches, so hosts do not mix).
    thread_local std::unordered_map<std::string, std::pair<std::uint64_t, struct stat>> known;
    if (mark != 0) {
        if (auto it = known.find(file); it != known.end() && it->second.first == mark) {
            st = it->second.second;
            return true;
        }
    }
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A page that is a link: the watch does not see where it leads.
    if (mark != 0 && IsNoLink(file)) known[file] = {mark, st};
    return true;
}

// A page runs in its thread's apartment, which lasts as long as the thread:
// pages come and go on the thread, and an apartment that ended after every
// page would leave the class libraries (through their shared lock) only to
// enter them again for the next.
void KeepThreadApartment() {
    struct Apartment {
        Apartment() { CoInitialize(nullptr); }
        ~Apartment() { CoUninitialize(); }
    };
    // The thread's apartment, entered on its first page, left at its end.
    thread_local Apartment apartment;
    (void)apartment;
}

}  // namespace

void PageHost::Handle(HttpExchange& exchange) {
    const HttpRequest& request = exchange.Request();
    const std::string_view name = request.path.size() > 1 ? std::string_view(request.path).substr(1) : std::string_view();
    // The page's file, made in the thread's own string: it keeps its room
    // from page to page (a thread runs one page at a time).
    thread_local std::string file;
    file.assign(options_.pagesDir).append("/").append(name).append(".lua");
    // What changed among the pages and in the registry store before the
    // request came is seen by this page (one look at all the watches).
    ChangeWatch::Look look;
    const std::uint64_t mark = pagesWatch_.Mark();
    struct stat st {};
    const bool covered = IsValidPageName(name) && pagesWatch_.Covers(file);
    if (!IsValidPageName(name) || !PageFileStat(file, covered ? mark : 0, st)) {
        exchange.SendSimple("404 Not Found", "404 Not Found\n");
        return;
    }
    if (request.contentLength > static_cast<std::uint64_t>(INT32_MAX)) {
        exchange.SendSimple("413 Content Too Large", "413 Content Too Large\n");
        exchange.CloseAfter();
        return;
    }

    KeepThreadApartment();
    // Whatever path the page hands to a component, no file outside the
    // data folder is reached: the kernel keeps every call beneath it.
    ScopedFileRoot fileRoot(DataRoot());
    auto state = std::make_shared<PageState>(exchange, sessions_, static_cast<LONG>(request.contentLength));
    if (const std::string* cookies = request.Header("Cookie"))
        if (std::optional<std::string> token = httptext::CookieValue(*cookies, kSessionCookie))
            if ((state->sessionId = sessions_.IdOf(*token))) {
                state->token = *token;
                std::optional<SessionStore::Ended> lapsed;
                state->inStore = sessions_.Enter(state->token, SessionStore::Clock::now(), lapsed);
                // A session that lapsed before the sweeper came ends here,
                // before its next page runs.
                if (lapsed) End(std::move(*lapsed), true);
            }

    std::string failure;
    {
        PageRun run{state, MakeHostContext(state), &options_.createObject, &dataFolder_};
        std::unique_ptr<WorkerLua> worker = lua_.Take();
        WorkerLua& w = *worker;
        lua_State* L = WarmState(w, options_.pagesDir, failure);
        if (L) {
            w.current = &run;
            w.pagesWatch = &pagesWatch_;
            w.pagesMark = mark;
            lua_pushcfunction(L, MessageHandler);
            const int handler = lua_gettop(L);
            int status = LoadCached(L, file.c_str(), &st, &covered);
            // The host's hook ends the page at its time-out; the threads the
            // page makes take it over.
            w.stopAt = &stopAt_;
            w.endedFor = nullptr;
            w.deadline = std::chrono::steady_clock::now() + options_.pageTimeout;
            StartPageHook(L);
            if (status == LUA_OK) {
                ResetChunkEnv(L, -1);
                status = lua_pcall(L, 0, 0, handler);
            }
            if (status != LUA_OK && !IsEndOfScript(L, -1)) {
                const char* msg = lua_tostring(L, -1);
                failure = msg ? msg : "(error object is not a string)";
            }
            lua_settop(L, 0);
            // The page's end: its objects hear OnEndPage, then what the
            // page set goes and with it every object the script held,
            // released here and now (the memory itself is left to the
            // collector's own pace: a full collection per page would mark
            // the whole warm state each time).
            EndPageObjects(*state);
            // What the page set in the interpreter itself goes too: a hook
            // would run in the next pages, a stopped collector would let the
            // state grow from page to page.
            ForgetPageDebugState(L);
            if (!lua_gc(L, LUA_GCISRUNNING)) lua_gc(L, LUA_GCRESTART);
            // The collector's incremental mode with Lua's own settings
            // (a pause of 200 %, a step multiplier of 100, steps of 2^13
            // bytes), whatever mode and pace the page chose.
            lua_gc(L, LUA_GCINC, 200, 100, 13);
            lua_rawgeti(L, LUA_REGISTRYINDEX, w.restoreRef);
            const int restored = lua_pcall(L, 0, 0, 0);
            lua_settop(L, 0);
            ReleaseAutomationObjects(L);
            w.current = nullptr;
            w.pagesWatch = nullptr;
            // A state that ran out of memory or could not be put back is
            // not trusted with the next page.
            if (status == LUA_ERRMEM || restored != LUA_OK) w.Drop();
        }
        lua_.GiveBack(std::move(worker));
    }

    // An abandoned session ends with its page, before the answer goes
    // out: a client that has the answer finds its objects released.
    if (state->abandoned) {
        state->inStore = false;
        if (std::optional<SessionStore::Ended> ended = sessions_.Take(state->token)) End(std::move(*ended), true);
    }

    if (failure.empty()) {
        if (SUCCEEDED(state->response.End())) exchange.Finish();
    } else {
        std::fprintf(stderr, "zelsv serve: page /%.*s: %s\n", static_cast<int>(name.size()), name.data(), failure.c_str());
        if (!state->response.HeadSent()) {
            state->suppressed = true;
            state->response.End();
            exchange.SendSimple("500 Internal Server Error", "500 Internal Server Error\n");
        } else {
            // Part of the answer is out: what the page wrote goes too, and
            // the cut connection tells the client that it is incomplete.
            state->response.End();
            exchange.CloseAfter();
        }
    }
    state->exchange = nullptr;
    state->sessions = nullptr;
    if (state->inStore) sessions_.Leave(state->token, SessionStore::Clock::now());
}

PageHost::~PageHost() {
    {
        std::lock_guard lock(postMu_);
        post_ = nullptr;
    }
    sessions_.StopSweeper();
    if (std::vector<SessionStore::Ended> all = sessions_.TakeAll(); !all.empty()) {
        CoInitialize(nullptr);
        for (SessionStore::Ended& e : all) End(std::move(e), true);
        CoUninitialize();
    }
    CoInitialize(nullptr);
    lua_.Clear();
    CoUninitialize();
}

void PageHost::EndPagesWithin(std::chrono::steady_clock::duration grace) {
    stopAt_.store((std::chrono::steady_clock::now() + grace).time_since_epoch().count(), std::memory_order_relaxed);
}

std::shared_ptr<const FileRoot> PageHost::DataRoot() {
    if (options_.dataDir.empty()) return nullptr;
    if (dataRootOpened_.load(std::memory_order_acquire)) return dataRoot_;
    std::lock_guard lock(dataRootMu_);
    if (dataRootOpened_.load(std::memory_order_relaxed)) return dataRoot_;
    if (auto root = FileRoot::Open(options_.dataDir)) {
        dataRoot_ = std::move(root);
        dataRootOpened_.store(true, std::memory_order_release);
        return dataRoot_;
    }
    // No data folder yet: this page reaches no file at all.
    return FileRoot::Nothing();
}

void PageHost::EndSessionsOn(HttpServer& server) {
    std::lock_guard lock(postMu_);
    post_ = server.WorkerPoster();
}

// Releases the values of a session that ended. A page's objects are
// apartment objects of a page thread: they go on a worker, after the
// session's requests that came before (its order key is the token).
void PageHost::End(SessionStore::Ended ended, bool here) {
    const std::string key = ended.token;
    auto release = [this, ended = std::make_shared<SessionStore::Ended>(std::move(ended))] {
        ScopedFileRoot fileRoot(DataRoot());  // the objects' last calls, as in their pages
        CoInitialize(nullptr);
        ended->values.clear();
        CoUninitialize();
        if (options_.sessionEnded) options_.sessionEnded(ended->id);
    };
    HttpServer::Poster post;
    if (!here) {
        std::lock_guard lock(postMu_);
        post = post_;
    }
    if (!post || !post(key, release)) release();
}

std::string SessionKey(const HttpRequest& request) {
    if (const std::string* cookies = request.Header("Cookie"))
        if (std::optional<std::string> token = httptext::CookieValue(*cookies, kSessionCookie)) return *token;
    return {};
}

