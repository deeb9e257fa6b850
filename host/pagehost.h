// The page host of `zelsv serve`: it plays the web server's page engine for
// the components. A request for /NAME runs the Lua page DIR/NAME.lua (NAME
// of letters, digits, '_', '-' and '.', not starting with '.'; anything
// else, or a missing page, is 404) in a warm Lua state of the host's
// (warmpool.h), from start to end, with the globals of pageglobals.h besides
// the standard libraries. Pages load modules from DIR/lib (require "name");
// os.exit raises an error instead of ending the server, and os.setlocale
// only tells the locale (it is the whole process's). Nothing a page changes
// reaches the next page (pageguards.h, putback.h). A page that runs past
// its time-out ends as a Lua error does.
//
// When the page ends, the objects hear OnEndPage, the page's Lua state is
// put back as it was (releasing every object the script held; the
// session's stay), and then the response ends: a buffered body goes out
// with Content-Length. A Lua error answers "500 Internal Server Error" when
// no header went out yet (else the connection is cut) and writes a line on
// stderr.
//
// Sessions (sessions.h): the cookie ZELSVSESSION names the page's session.
// An object taken from the session hears OnStartPage with the page that
// takes it, and OnEndPage at that page's end; the session's values are
// released when it ends. Everything a host serves comes from its options:
// two hosts in one process serve their own pages and data folders.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/httpserver.h"
#include "host/pageglobals.h"
#include "host/sessions.h"
#include "host/warmpool.h"
#include "platform/changewatch.h"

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
    // The data folder (an absolute Linux path): while set, the file calls
    // of pages and of the objects they use reach nothing outside it (and
    // the service's private temporary folder), whatever links lie in it. It
    // is opened when the first page runs; until it exists, pages reach no
    // file. Pages read it as Server.DataFolder, in the Windows form the
    // components take (through the drive map as the host is made).
    std::string dataDir;
    // A page that runs longer ends with an error answer (500) and frees its
    // place. Checked between the script's instructions: a page that waits
    // in a component's call, a long call of a library function (a string
    // search) and code run as a finalizer or a hook end only once they
    // return.
    std::chrono::steady_clock::duration pageTimeout = kDefaultPageTimeout;
};

// Whether /NAME may name a page: letters, digits, '_', '-' and '.', not
// starting with '.', at most 200 characters.
bool IsValidPageName(std::string_view name);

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

    // The root of the pages' file calls, opened once the data folder
    // exists; null while no data folder is set.
    std::shared_ptr<const FileRoot> DataRoot();

    PageHostOptions options_;
    // Server.DataFolder: dataDir in Windows form (empty without one).
    std::string dataFolder_;
    // When every page must end (steady-clock ticks), once the server stops.
    std::atomic<std::chrono::steady_clock::rep> stopAt_{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    std::atomic<bool> dataRootOpened_{false};
    std::mutex dataRootMu_;
    std::shared_ptr<const FileRoot> dataRoot_;
    // The pages and their modules (DIR and DIR/lib): while it tells that
    // nothing there changed, a page's file and its modules are not looked
    // at again.
    ChangeWatch pagesWatch_;
    WarmPool lua_;
    std::mutex postMu_;
    HttpServer::Poster post_;
    SessionStore sessions_;  // last: its sweeper stops first
};

// The order key of a request for the server: its session's cookie value,
// empty without one.
std::string SessionKey(const HttpRequest& request);
