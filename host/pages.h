// The page host of `zelsv serve`: it plays the web server's page engine for
// the components. A request for /NAME runs the Lua page DIR/NAME.lua (NAME
// of letters, digits, '_', '-' and '.', not starting with '.'; anything
// else, or a missing page, is 404) in a warm Lua state of the host's, from
// start to end, with these globals besides the standard libraries:
//
//   Server.CreateObject(progid)  an object, created late-bound. When it has
//                         OnStartPage, that is called at once with the
//                         page's scripting context, and OnEndPage when the
//                         page ends; objects live for one page unless the
//                         session keeps them.
//   Request.QueryString(name)    the first value of name in the query,
//                         decoded, or nil; without a name the raw query
//   Request.ServerVariables(name)  REQUEST_METHOD, QUERY_STRING, SCRIPT_NAME,
//                         REMOTE_ADDR, CONTENT_LENGTH, HTTP_<HEADER>; nil
//                         for others
//   Request.TotalBytes     the body's announced length
//   Request.BinaryRead(n)  the next body bytes (at most n, fewer when the
//                         client sends fewer) as a string
//   Response.Write(text), .BinaryWrite(bytes), .AddHeader(name, value),
//   .Flush(), .Clear(), .End() (ends the page), .Status, .Buffer
//   Session.SessionID, Session(name) (a value the session keeps, nil when
//                         none), Session(name, value) (keeps a text, number,
//                         boolean or object; nil removes; names compare
//                         without case), Session.Abandon() (the session ends
//                         with the page)
//
// Functions may be called with '.' or ':'. Member names of the page objects
// are matched without regard to case. Pages load modules from DIR/lib
// (require "name"); os.exit raises an error instead of ending the server,
// and os.setlocale only tells the locale (it is the whole process's).
// Nothing a page changes reaches the next page: debug.getregistry() gives
// it a table of its own, and debug leaves the host's functions' upvalues
// and the shared metatables of userdata alone. A page that runs past its
// time-out ends as a Lua error does.
//
// The page objects that a component reaches through the scripting context
// (platform/web/asp.h) share the page's response and request with the
// script. When the page ends, the objects hear OnEndPage, the page's Lua
// state is put back as it was (releasing every object the script held; the
// session's stay), and then the response ends: a buffered
// body goes out with Content-Length. A Lua error answers "500 Internal
// Server Error" when no header went out yet (else the connection is cut)
// and writes a line on stderr.
//
// Sessions: a signed random token in the cookie ZELSVSESSION names the
// session; its SessionID follows from the token but never shows it, so a log
// line of the identifier gives nothing away. A page that asks for the
// session and keeps nothing in it costs only the cookie. An object taken
// from the session hears OnStartPage with the page that takes it, and
// OnEndPage at that page's end; the session's values are released when it
// ends (SessionStore).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "host/httpserver.h"
#include "platform/changewatch.h"
#include "platform/com/comptr.h"
#include "platform/wintypes.h"

inline constexpr const char* kSessionCookie = "ZELSVSESSION";

// What a page keeps in its session: a text, a number, a boolean or an
// object (monostate: nothing).
using SessionValue = std::variant<std::monostate, bool, long long, double, std::string, ComPtr<IDispatch>>;

// The sessions of the page host. A session's token (the cookie's value) is
// signed by the store, so that its SessionID follows from it: a session
// that holds no value is nothing but its cookie, and the store keeps only
// sessions that hold values. A kept session lapses after its time-out
// without a request (counted from the end of its last page; never while a
// page of it runs); then, or when it is abandoned or the store is full, its
// values go to the end handler, whose thread releases them.
class SessionStore {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kDefaultTimeout{20};
    // Beyond this many kept sessions the least recently used idle one ends.
    static constexpr std::size_t kDefaultMaxSessions = 100000;

    struct Ended {
        std::string token;
        std::string id;
        std::vector<SessionValue> values;
    };
    using EndHandler = std::function<void(Ended)>;

    explicit SessionStore(Clock::duration timeout = kDefaultTimeout, std::size_t maxSessions = kDefaultMaxSessions);
    // Stops the sweeper; values still kept are released on this thread.
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    Clock::duration Timeout() const { return timeout_; }

    // Sessions that end (lapsed, or dropped from a full store) go to onEnd;
    // a thread of the store ends lapsed sessions when their time comes.
    void StartSweeper(EndHandler onEnd);
    void StopSweeper();

    struct Ticket {
        std::string token;  // the cookie's value
        std::string id;     // SessionID
    };
    // A new session's token; nothing is kept.
    Ticket Issue();
    // The SessionID of a token this store issued; nullopt for any other.
    std::optional<std::string> IdOf(std::string_view token) const;

    // A page of the session starts: a kept session is in use until Leave
    // (true). One that lapsed before the sweeper came is handed back in
    // `lapsed` to be ended by the caller.
    bool Enter(const std::string& token, Clock::time_point now, std::optional<Ended>& lapsed);
    // The page ends; the time-out starts anew at now.
    void Leave(const std::string& token, Clock::time_point now);
    // The value of name (names compare without case); monostate when none.
    SessionValue Get(const std::string& token, std::string_view name);
    // Keeps the value (monostate removes it). The first value keeps the
    // session, in use by the calling page: returns true when it made it so
    // (the page then calls Leave).
    bool Set(const Ticket& session, std::string_view name, SessionValue value, Clock::time_point now);
    // Abandon: the session leaves the store now; its values for the caller.
    // Its token is retired: IdOf takes it no more, so the next request with
    // it gets a new session. The store remembers the last maxSessions
    // retired tokens (8 bytes each and their place in the set).
    std::optional<Ended> Take(const std::string& token);
    // Kept sessions lapsed at now and not in use, taken out.
    std::vector<Ended> TakeLapsed(Clock::time_point now);
    std::vector<Ended> TakeAll();

    std::size_t Size();

private:
    struct Entry {
        std::string token;
        std::string id;
        Clock::time_point lastUse;
        int inUse = 0;
        std::vector<std::pair<std::string, SessionValue>> values;  // names in lower case
    };
    using Iterator = std::list<Entry>::iterator;
    Ended TakeEntry(Iterator entry);
    void Sweep();
    void Hand(std::vector<Ended> ended);
    std::uint64_t TagOf(std::string_view random) const;
    std::string IdOfRandom(std::string_view random) const;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    Clock::duration timeout_;
    std::size_t maxSessions_;
    std::list<Entry> byUse_;  // the most recently used first
    std::unordered_map<std::string, Iterator> sessions_;  // by token
    // The tags of retired tokens, the oldest first in retiredOrder_.
    std::unordered_set<std::uint64_t> retired_;
    std::deque<std::uint64_t> retiredOrder_;
    std::uint64_t keys_[4];   // signing the tokens, deriving the identifiers
    EndHandler onEnd_;
    std::thread sweeper_;
    bool stopping_ = false;
};

// Makes the object a page asks for by ProgID (or a braced class
// identifier); why: the reason of a failure, in words.
using PageObjectFactory = std::function<HRESULT(const std::u16string& progId, IDispatch** object, std::string& why)>;

// The registry's class of the ProgID, activated in process.
HRESULT CreateRegisteredObject(const std::u16string& progId, IDispatch** object, std::string& why);

// The classic time-out of server script pages.
inline constexpr std::chrono::seconds kDefaultPageTimeout{90};

struct PageHostOptions {
    std::string pagesDir;
    PageObjectFactory createObject = CreateRegisteredObject;
    // A kept session ends after this long without a request.
    std::chrono::steady_clock::duration sessionTimeout = SessionStore::kDefaultTimeout;
    // Told the SessionID of each session whose values were released, on
    // the thread that released them.
    std::function<void(const std::string& id)> sessionEnded;
    // The data folder (a Linux path): while set, the file calls of pages
    // and of the objects they use reach nothing outside it (and the
    // service's private temporary folder), whatever links lie in it. It is
    // opened when the first page runs; until it exists, pages reach no file.
    std::string dataDir;
    // A page that runs longer ends with an error answer (500) and frees its
    // place. Checked between the script's instructions: a page that waits
    // in a component's call, a long call of a library function (a string
    // search) and code run as a finalizer or a hook end only once they
    // return.
    std::chrono::steady_clock::duration pageTimeout = kDefaultPageTimeout;
};

bool IsValidPageName(std::string_view name);

// One part of a query ("a%20b+c" -> "a b c"); a '%' not followed by two hex
// digits stays as it is.
std::string DecodeQueryPart(std::string_view part);
// The first value of name (compared without case) in a query
// "a=1&b=2&flag"; a name without '=' has the empty value.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);
// The value of a cookie in a Cookie header.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

struct WorkerLua;
class FileRoot;

class PageHost {
public:
    explicit PageHost(PageHostOptions options);

    // Ends the sessions still kept (server stop): their values are
    // released on this thread.
    ~PageHost();

    // The HTTP handler.
    void Handle(HttpExchange& exchange);

    // Sessions that lapse are released in the server's page places, in
    // the order of the session's requests; until then (and once the
    // server has stopped) on the store's own thread. The server stops
    // before the host goes (its queued releases reach the host).
    void EndSessionsOn(HttpServer& server);

    SessionStore& Sessions() { return sessions_; }

    // The server stops: the pages that run now, and those that start from
    // now on, end at the latest after `grace` (as at their time-out).
    void EndPagesWithin(std::chrono::steady_clock::duration grace);

private:
    // here: on this thread, a page's or the host's last.
    void End(SessionStore::Ended ended, bool here = false);

    // Warm Lua states, one for each page running at once. A thread takes
    // first the state it gave back last, from a place of its own without a
    // lock (its memory is the warmest there); the shared list behind the
    // places, and then the other places, serve when that is empty.
    std::unique_ptr<WorkerLua> TakeLua();
    void GiveBackLua(std::unique_ptr<WorkerLua> w);

    struct alignas(64) LuaPlace {
        std::atomic<WorkerLua*> state{nullptr};
    };
    static constexpr std::size_t kLuaPlaces = 64;

    // The root of the pages' file calls, opened once the data folder
    // exists; null while no data folder is set.
    std::shared_ptr<const FileRoot> DataRoot();

    PageHostOptions options_;
    // When every page must end (steady-clock ticks), once the server stops.
    std::atomic<std::chrono::steady_clock::rep> stopAt_{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    std::atomic<bool> dataRootOpened_{false};
    std::mutex dataRootMu_;
    std::shared_ptr<const FileRoot> dataRoot_;
    // The pages and their modules (DIR and DIR/lib): while it tells that
    // nothing there changed, a page's file and its modules are not looked
    // at again.
    ChangeWatch pagesWatch_;
    LuaPlace luaPlaces_[kLuaPlaces];
    std::mutex luaMu_;
    std::vector<std::unique_ptr<WorkerLua>> idleLua_;
    std::mutex postMu_;
    HttpServer::Poster post_;
    SessionStore sessions_;  // last: its sweeper stops first
};

// The order key of a request for the server: its session's cookie value,
// empty without one.
std::string SessionKey(const HttpRequest& request);

// The "pages" folder beside the program.
std::string DefaultPagesDir();

// `zelsv serve [--listen HOST:PORT] [--pages DIR] | --help`: serves until
// SIGINT or SIGTERM. ZELSV_DATA (the shipped pages' data folder, default "data" under
// the current folder) is made absolute for the pages. Returns the exit code.
int ServeCommand(const std::vector<std::string>& args);
