// The script's globals of a page: Response, Request, Session and Server,
// tables whose functions reach the page running now.
//
//   Server.CreateObject(progid)  an object, created late-bound. When it has
//                         OnStartPage, that is called at once with the
//                         page's scripting context, and OnEndPage when the
//                         page ends (EndPageObjects); objects live for one
//                         page unless the session keeps them.
//   Server.DataFolder      the host's data folder in the Windows form the
//                         components take; nil when the host has none
//   Request.QueryString(name)    the first value of name in the query,
//                         decoded, or nil; without a name the raw query
//   Request.ServerVariables(name)  REQUEST_METHOD, QUERY_STRING, SCRIPT_NAME,
//                         REMOTE_ADDR, CONTENT_LENGTH, HTTP_<HEADER>; nil
//                         for others
//   Request.TotalBytes     the body's announced length
//   Request.BinaryRead(n)  the next body bytes (at most n, fewer when the
//                         client sends fewer) as a string
//   Response.Write(text), .BinaryWrite(bytes), .AddHeader(name, value),
//   .Flush(), .Clear(), .End() (ends the page: RaiseEndOfScript), .Status,
//   .Buffer
//   Session.SessionID, Session(name) (a value the session keeps, nil when
//                         none), Session(name, value) (keeps a text, number,
//                         boolean or object; nil removes; names compare
//                         without case), Session.Abandon() (the session ends
//                         with the page)
//
// Functions may be called with '.' or ':'. Member names of the page objects
// are matched without regard to case; the objects themselves cannot be
// changed. A function called when no page runs (a finalizer a page left)
// raises "the page is over".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/pageobjects.h"
#include "platform/com/comptr.h"
#include "platform/wintypes.h"

struct lua_State;

// Makes the object a page asks for by ProgID (or a braced class
// identifier); why: the reason of a failure, in words.
using PageObjectFactory = std::function<HRESULT(const std::u16string& progId, IDispatch** object, std::string& why)>;

// The registry's class of the ProgID, activated in process.
HRESULT CreateRegisteredObject(const std::u16string& progId, IDispatch** object, std::string& why);

// What the script's functions reach of the page running now and of its
// host (for the length of the page).
struct PageRun {
    std::shared_ptr<PageState> state;
    ComPtr<IScriptingContext> context;
    const PageObjectFactory* createObject;
    const std::string* dataFolder;  // Server.DataFolder; empty: none
};

// Makes the four globals in L. Their functions find the page running now
// in *run, which the host sets for each page (null between pages).
void OpenPageGlobals(lua_State* L, PageRun** run);

// OnEndPage for every object that had OnStartPage, in the order created.
void EndPageObjects(PageState& s);
