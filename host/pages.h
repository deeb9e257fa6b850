// The page host of `zelsv serve`: it plays the web server's page engine for
// the components. A request for /NAME runs the Lua page DIR/NAME.lua (NAME
// of letters, digits, '_', '-' and '.', not starting with '.'; anything
// else, or a missing page, is 404) in a fresh Lua state on the thread of its
// connection, from start to end, with these globals besides the standard
// libraries:
//
//   Server.CreateObject(progid)  an object, created late-bound. When it has
//                         OnStartPage, that is called at once with the
//                         page's scripting context, and OnEndPage when the
//                         page ends; objects live for one page.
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
//   Session.SessionID
//
// Functions may be called with '.' or ':'. Member names of the page objects
// are matched without regard to case. Pages load modules from DIR/lib
// (require "name"); os.exit raises an error instead of ending the server.
//
// The page objects that a component reaches through the scripting context
// (platform/web/asp.h) share the page's response and request with the
// script. When the page ends, the objects hear OnEndPage, the Lua state
// closes (releasing every object), and then the response ends: a buffered
// body goes out with Content-Length. A Lua error answers "500 Internal
// Server Error" when no header went out yet (else the connection is cut)
// and writes a line on stderr.
//
// Sessions: a random token in the cookie ZELSVSESSION names the session; its
// SessionID is a number of its own (the token is never shown to a page, so
// a log line of the identifier gives nothing away). A session is made when
// a page first asks for it and lapses after 20 minutes without a request;
// the store holds at most 100000, dropping the least recently used.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/httpserver.h"
#include "platform/wintypes.h"

struct IDispatch;

inline constexpr const char* kSessionCookie = "ZELSVSESSION";

class SessionStore {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kDefaultTimeout{20};
    // Every page of a client without the cookie makes a session when it
    // asks for one, so the store is bounded: beyond the limit the least
    // recently used session goes.
    static constexpr std::size_t kDefaultMaxSessions = 100000;

    explicit SessionStore(Clock::duration timeout = kDefaultTimeout, std::size_t maxSessions = kDefaultMaxSessions);

    // The SessionID of the session the token names when it is live; its
    // time-out starts anew at now.
    std::optional<std::string> Find(std::string_view token, Clock::time_point now);

    struct Session {
        std::string token;  // the cookie's value
        std::string id;     // SessionID
    };
    // A new session (lapsed ones are dropped on the way, and the least
    // recently used one when the store is full).
    Session Create(Clock::time_point now);

    std::size_t Size();

private:
    struct Entry {
        std::string token;
        std::string id;
        Clock::time_point lastUse;
    };
    std::mutex mu_;
    Clock::duration timeout_;
    std::size_t maxSessions_;
    std::list<Entry> byUse_;  // the most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> sessions_;  // by token
    unsigned long long nextId_;
};

// Makes the object a page asks for by ProgID (or a braced class
// identifier); why: the reason of a failure, in words.
using PageObjectFactory = std::function<HRESULT(const std::u16string& progId, IDispatch** object, std::string& why)>;

// The registry's class of the ProgID, activated in process.
HRESULT CreateRegisteredObject(const std::u16string& progId, IDispatch** object, std::string& why);

struct PageHostOptions {
    std::string pagesDir;
    PageObjectFactory createObject = CreateRegisteredObject;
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

class PageHost {
public:
    explicit PageHost(PageHostOptions options);

    // The HTTP handler.
    void Handle(HttpExchange& exchange);

    SessionStore& Sessions() { return sessions_; }

private:
    PageHostOptions options_;
    std::uint64_t id_;  // names the host to the workers' Lua states
    SessionStore sessions_;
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
