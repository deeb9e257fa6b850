// The page host behind `zelsv serve`: Lua pages with the web server's page
// objects, served over real connections by an in-process server.
#include "host/pagehost.h"

#include <pthread.h>
#include <stdlib.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <sstream>
#include <thread>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/http_testsupport.h"
#include "host/program_testsupport.h"
#include "host/register.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/safearray.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/web/asp.h"
#include "tests/support/tempdir.h"

using namespace httptest;

namespace {

// ---- an object that takes part in the page's life -------------------------------

std::mutex g_eventsMu;
std::condition_variable g_eventCame;
std::vector<std::string> g_events;
ComPtr<IResponse> g_keptResponse;  // a response an object kept past its page
std::string g_startedOn, g_destroyedOn;  // the names of the threads of the last OnStartPage and destruction
bool g_letGo = false;  // ends Hold

void Note(std::string e) {
    std::lock_guard lock(g_eventsMu);
    g_events.push_back(std::move(e));
    g_eventCame.notify_all();
}

// Waits until the event has come (the bound only ends a hung test).
bool AwaitEvent(const std::string& e) {
    std::unique_lock lock(g_eventsMu);
    return g_eventCame.wait_for(lock, std::chrono::seconds(60),
                                [&] { return std::find(g_events.begin(), g_events.end(), e) != g_events.end(); });
}

std::string ThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

std::vector<std::string> TakeEvents() {
    std::lock_guard lock(g_eventsMu);
    return std::exchange(g_events, {});
}

constexpr IID IID_IPageAware = *ParseGuid(u"{6B1E0C55-2A47-4E0D-9C3B-0D1F5E7A9B21}");

class CPageAware : public DispatchObject<CPageAware> {
public:
    ~CPageAware() override {
        {
            std::lock_guard lock(g_eventsMu);
            g_destroyedOn = ThreadName();
        }
        Note("destroyed");
    }

    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<CPageAware>(u"IPageAware", IID_IPageAware)
            .Method(1, u"OnStartPage", VT_HRESULT, {{u"pUnk", VT_UNKNOWN}}, &CPageAware::OnStartPage)
            .Method(2, u"OnEndPage", VT_HRESULT, {}, &CPageAware::OnEndPage)
            .Method(3, u"Send", VT_I4, {{u"text", VT_BSTR}}, &CPageAware::Send)
            .Method(4, u"Hold", VT_I4, {}, &CPageAware::Hold)
            .Build();
    }

    HRESULT OnStartPage(IUnknown* unk) {
        ComPtr<IScriptingContext> context;
        HRESULT hr = unk->QueryInterface(IID_IScriptingContext, reinterpret_cast<void**>(context.Put()));
        if (FAILED(hr)) return hr;
        ComPtr<IRequest> request;
        ComPtr<ISessionObject> session;
        ComBstr id;
        LONG total = -1;
        if (FAILED(context->get_Response(response_.Put())) || FAILED(context->get_Request(request.Put())) ||
            FAILED(context->get_Session(session.Put())) || FAILED(session->get_SessionID(id.Out())) ||
            FAILED(request->get_TotalBytes(&total)))
            return E_FAIL;
        Note("start " + std::to_string(total) + " session " + Utf16ToUtf8(id.View()));
        {
            std::lock_guard lock(g_eventsMu);
            g_startedOn = ThreadName();
        }
        return response_->put_Status(ComBstr(u"299 Started").Get());
    }
    HRESULT OnEndPage() {
        Note("end");
        g_keptResponse = response_;
        response_.Reset();
        return S_OK;
    }
    // Writes into the page's response as a component does: a byte array
    // through BinaryWrite. The result of the call.
    LONG Send(std::u16string_view text) {
        if (!response_) return -1;
        const std::string bytes = Utf16ToUtf8(text);
        SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
        void* data = nullptr;
        SafeArrayAccessData(sa, &data);
        std::memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(sa);
        VARIANT v;
        v.vt = VT_ARRAY | VT_UI1;
        v.parray = sa;
        HRESULT hr = response_->BinaryWrite(v);
        SafeArrayDestroy(sa);
        return hr;
    }

    // Keeps the page running until the test lets it go.
    LONG Hold() {
        Note("holding");
        std::unique_lock lock(g_eventsMu);
        return g_eventCame.wait_for(lock, std::chrono::seconds(60), [] { return g_letGo; }) ? 1 : 0;
    }

private:
    ComPtr<IResponse> response_;
};

HRESULT TestFactory(const std::u16string& progId, IDispatch** object, std::string& why) {
    if (progId == u"Test.PageAware") {
        *object = MakeCom<CPageAware>().Detach();
        return S_OK;
    }
    return CreateRegisteredObject(progId, object, why);
}

// ---- the fixture -----------------------------------------------------------------

class PageHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir("httppages");
        ASSERT_TRUE(dir_->ok());
        // A registry of the test's own, holding the test server.
        setenv("ZELSV_REGISTRY", (dir_->path() + "/registry").c_str(), 1);
        ASSERT_EQ(RegisterServerCommand(hosttest::ServerPath(), false), 0);
    }
    static void TearDownTestSuite() {
        g_keptResponse.Reset();
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        pages_ = dir_->path() + "/pages-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(pages_ + "/lib");
        Serve(Options());
        TakeEvents();
    }
    void TearDown() override { server_->Stop(); }

    PageHostOptions Options() {
        PageHostOptions o;
        o.pagesDir = pages_;
        o.createObject = TestFactory;
        o.sessionEnded = [](const std::string& id) { Note("session ended " + id); };
        return o;
    }
    // A host and a server of their own, the old ones stopped and gone.
    void Serve(PageHostOptions options, HttpServerOptions serverOptions = {}) {
        if (server_) server_->Stop();
        server_.reset();
        host_.reset();
        host_ = std::make_unique<PageHost>(std::move(options));
        serverOptions.orderKey = SessionKey;
        server_ = std::make_unique<HttpServer>([this](HttpExchange& ex) { host_->Handle(ex); }, serverOptions);
        std::string error;
        ASSERT_TRUE(server_->Listen("127.0.0.1", 0, error)) << error;
        server_->Start();
        host_->EndSessionsOn(*server_);
    }

    void Page(const std::string& name, const std::string& source) {
        testsupport::WriteAll(pages_ + "/" + name + ".lua", source);
    }
    // One request on a connection of its own.
    std::optional<Reply> Fetch(const std::string& request) {
        Client client(server_->Port());
        client.Send(request);
        return client.Read();
    }

    // The body of a page asked for on the client's connection, which must
    // answer "200 OK".
    static std::string BodyOf(Client& client, const std::string& path) {
        client.Send(Get(path));
        std::optional<Reply> r = client.Read();
        EXPECT_TRUE(r);
        if (r) {
            EXPECT_EQ(r->status, "200 OK") << path << "\n" << r->body;
        }
        return r ? r->body : std::string();
    }
    // Runs each case's page (name, source) on the client's connection, each
    // followed by the page /probe, which must answer `first` every time.
    template <class Cases>
    void ExpectEachLeavesTheProbe(Client& client, const std::string& prefix, const Cases& cases,
                                  const std::string& first) {
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string name = prefix + std::to_string(++n);
            Page(name, c.source);
            BodyOf(client, "/" + name);
            EXPECT_EQ(BodyOf(client, "/probe"), first);
        }
    }

    static testsupport::TempDir* dir_;
    std::string pages_;
    std::unique_ptr<PageHost> host_;
    std::unique_ptr<HttpServer> server_;
};

testsupport::TempDir* PageHostTest::dir_ = nullptr;

TEST_F(PageHostTest, StatusHeadersAndBodyGoOutAsThePageSetThem) {
    struct Case {
        std::string source;
        std::string request;
        std::string status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {
        {"Response.Status = '903 No such file'", Get("/p"), "903 No such file", "", {{"Content-Length", "0"}}},
        {"Response.AddHeader('X-Kind', 'map'); Response.Write('abc')", Get("/p"), "200 OK", "abc",
         {{"X-Kind", "map"}, {"Content-Length", "3"}}},
        {"Response.Write('a'); Response.Clear(); Response.write('b'); Response:Write(12); Response.Write(1.5, 'x')",
         Get("/p"), "200 OK", "b121.5", {}},
        {"Response.Write('a'); Response.End(); Response.Write('b')", Get("/p"), "200 OK", "a", {}},
        {"Response.AddHeader('CONTENT-LENGTH', '3'); Response.BinaryWrite('\\0\\1\\255')", Get("/p"), "200 OK",
         std::string("\0\1\xff", 3), {{"Content-Length", "3"}}},
        {"Response.Write(Request.QueryString('q') .. '|' .. tostring(Request:QueryString('none')) .. '|' .. "
         "Request.QueryString('X') .. '|' .. Request.QueryString())",
         Get("/p?q=a%2Bb+c%zz&x"), "200 OK", "a+b c%zz|nil||q=a%2Bb+c%zz&x", {}},
        {"local v = Request.ServerVariables\n"
         "Response.Write(v('REQUEST_METHOD') .. ' ' .. v('SCRIPT_NAME') .. ' ' .. v('REMOTE_ADDR') .. ' ' .. "
         "v('HTTP_USER_AGENT') .. ' ' .. v('CONTENT_LENGTH') .. ' ' .. tostring(v('NOPE')))",
         Post("/p", "xy", "User-Agent: t/1\r\n"), "200 OK", "POST /p 127.0.0.1 t/1 2 nil", {}},
        {"Response.Write(require('helper'))", Get("/p"), "200 OK", "from lib", {}},
        {"Response.Status = 'nonsense'", Get("/p"), "500 Internal Server Error", "500 Internal Server Error\n", {}},
        {"Response.Write('lost'); os.exit(1)", Get("/p"), "500 Internal Server Error", "500 Internal Server Error\n",
         {}},
    };
    testsupport::WriteAll(pages_ + "/lib/helper.lua", "return 'from lib'");
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        Page("p", c.source);
        std::optional<Reply> r = Fetch(c.request);
        ASSERT_TRUE(r) << c.source;
        EXPECT_EQ(r->status, c.status) << c.source;
        EXPECT_EQ(r->body, c.body) << c.source;
        EXPECT_TRUE(r->complete) << c.source;
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(r->CountHeaders(name), 1u) << c.source << ": " << name;
            if (const std::string* v = r->Header(name)) {
                EXPECT_EQ(*v, value) << c.source;
            }
        }
    }
    ::testing::internal::GetCapturedStderr();
}

TEST_F(PageHostTest, BufferedOutputGoesWithItsLengthStreamedOutputChunked) {
    struct Case {
        const char* source;
        const char* body;
        bool chunked;
        bool complete;  // false: the connection was cut after the body
    } cases[] = {
        {"Response.Write('ab'); Response.Write('cd')", "abcd", false, true},
        {"Response.Buffer = false; Response.Write('ab'); Response.Write('cd')", "abcd", true, true},
        {"Response.Write('ab'); Response.Flush(); Response.Write('cd')", "abcd", true, true},
        {"Response.Buffer = false; Response.Write('ab'); error('late')", "ab", true, false},
        {"Response.Write('ab'); Response.Flush(); Response.Status = '404 Late'", "ab", true, false},
    };
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        Page("p", c.source);
        Client client(server_->Port());
        client.Send(Get("/p"));
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r) << c.source;
        EXPECT_EQ(r->status, "200 OK") << c.source;
        EXPECT_EQ(r->body, c.body) << c.source;
        EXPECT_EQ(r->chunked, c.chunked) << c.source;
        EXPECT_EQ(r->Header("Content-Length") != nullptr, !c.chunked) << c.source;
        EXPECT_EQ(r->complete, c.complete) << c.source;
        if (!c.complete) {
            EXPECT_TRUE(client.ServerClosed()) << c.source;
        }
    }
    ::testing::internal::GetCapturedStderr();
}

TEST_F(PageHostTest, OneConnectionServesPageAfterPage) {
    Page("a", "Response.Write('first')");
    Page("b", "Response.Buffer = false; Response.Write('second')");
    Client client(server_->Port());
    for (const char* expected : {"first", "second", "first"}) {
        client.Send(Get(expected == std::string("second") ? "/b" : "/a"));
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, expected);
    }
}

TEST_F(PageHostTest, PagesEditedWhileServingArePickedUpAndLeaveNothingBehind) {
    // One worker: every page runs in the same Lua state.
    server_->Stop();
    HttpServerOptions one;
    one.workers = 1;
    server_ = std::make_unique<HttpServer>([this](HttpExchange& ex) { host_->Handle(ex); }, one);
    std::string error;
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0, error)) << error;
    server_->Start();

    testsupport::WriteAll(pages_ + "/lib/m.lua", "loads = (loads or 0) + 1\nreturn 'v1'");
    Page("leave",
         "Response.Write(table.concat({tostring(x), tostring(string.extra), tostring(loads),\n"
         "  tostring(package.loaded.m), tostring(os.exit ~= nil), tostring(('').extra)}, ','))\n"
         "x = 1; string.extra = 1; os.exit = nil; getmetatable('').__index = {extra = 'e'}\n"
         "Response.Write(';' .. require('m') .. ',' .. loads)");
    Page("edit", "Response.Write('one')");
    Client client(server_->Port());
    for (const char* expected : {"nil,nil,nil,nil,true,nil;v1,1", "nil,nil,nil,nil,true,nil;v1,1"}) {
        client.Send(Get("/leave"));
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, expected);
    }
    client.Send(Get("/edit"));
    std::optional<Reply> r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "one");
    // The page and the module change while the server runs (the page keeps
    // its length).
    Page("edit", "Response.Write('two')");
    testsupport::WriteAll(pages_ + "/lib/m.lua", "loads = (loads or 0) + 1\nreturn 'v2'");
    client.Send(Get("/edit"));
    r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "two");
    client.Send(Get("/leave"));
    r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "nil,nil,nil,nil,true,nil;v2,1");
}

// A module of pages/lib that is a symbolic link to a file kept
// elsewhere (pages laid out by links), edited there while the server runs.
TEST_F(PageHostTest, ALinkedModuleEditedWhileServingIsPickedUp) {
    HttpServerOptions one;  // one worker: every page runs in the same Lua state
    one.workers = 1;
    Serve(Options(), one);
    std::filesystem::create_directories(pages_ + "-src");
    testsupport::WriteAll(pages_ + "-src/m.lua", "return 'v1'");
    std::filesystem::create_symlink(pages_ + "-src/m.lua", pages_ + "/lib/m.lua");
    Page("usem", "Response.Write(require('m'))");
    Client client(server_->Port());
    for (const char* expected : {"v1", "v1", "v2"}) {
        if (expected == std::string("v2")) testsupport::WriteAll(pages_ + "-src/m.lua", "return 'v2'");
        client.Send(Get("/usem"));
        std::optional<Reply> r = client.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, expected);
    }
}

// A module is found where the page's search path says, on every page: a
// page that looks in another folder as well gets that folder's module of
// the same name, and the next page of the state finds the shipped one.
TEST_F(PageHostTest, ModulesAreFoundByThePagesOwnSearchPath) {
    HttpServerOptions one;  // one worker: every page runs in the same Lua state
    one.workers = 1;
    Serve(Options(), one);
    std::filesystem::create_directories(pages_ + "/other");
    testsupport::WriteAll(pages_ + "/lib/twin.lua", "return 'lib'");
    testsupport::WriteAll(pages_ + "/other/twin.lua", "return 'other'");
    Page("both", "local first = require('twin')\n"
                 "package.loaded.twin = nil\n"
                 "package.path = package.path:gsub('/lib/', '/other/')\n"
                 "Response.Write(first .. ' ' .. require('twin'))");
    Page("one", "Response.Write(require('twin'))");
    Client client(server_->Port());
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(BodyOf(client, "/both"), "lib other") << round;
        EXPECT_EQ(BodyOf(client, "/one"), "lib") << round;
    }
}

// What a page does to the tables every page shares, each undone before
// the next page: the next page finds every table as the first page found
// it (the probe lists each table's keys and values, functions and tables
// by identity). All pages run in one Lua state, in this order: some cases
// work on a table that an earlier case made walk in another order.
TEST_F(PageHostTest, EveryPageFindsTheSharedTablesAsTheFirstPageDid) {
    HttpServerOptions one;
    one.workers = 1;
    Serve(Options(), one);
    Page("probe", R"(
local seen, lines = {}, {}
local list
function list(name, t)
  if seen[t] then return end
  seen[t] = true
  local pairs = {}
  for k, v in next, t do pairs[#pairs + 1] = tostring(k) .. "=" .. tostring(v) end
  table.sort(pairs)
  local mt = debug.getmetatable(t)
  lines[#lines + 1] = name .. ": " .. table.concat(pairs, " ") .. " | " .. tostring(mt)
  if mt then list(name .. " metatable", mt) end
end
local names = {}
for k, v in next, _G do
  if type(v) == "table" then names[#names + 1] = tostring(k) end
end
table.sort(names)
list("_G", _G)
for _, name in ipairs(names) do list(name, _G[name]) end
list("package.loaded", package.loaded)
list("package.searchers", package.searchers)
list("string metatable", getmetatable(""))
for _, v in ipairs({"", 0, true, print, (coroutine.running())}) do
  lines[#lines + 1] = type(v) .. " metatable: " .. tostring(debug.getmetatable(v))
end
lines[#lines + 1] = "nil metatable: " .. tostring(debug.getmetatable(nil))
Response.Write(table.concat(lines, "\n")))");
    const struct {
        const char* name;
        const char* source;
    } cases[] = {
        {"replaces a library function", "string.format = function() return 'x' end"},
        {"swaps two functions", "string.upper, string.lower = string.lower, string.upper"},
        {"moves a function to another key", "string.fmt = string.format; string.format = nil"},
        {"changes a field and puts it back", "local f = math.floor; math.floor = nil; math.floor = f"},
        {"adds many keys and removes them again, and a field",
         "for i = 1, 300 do os['k' .. i] = i end\n"
         "for i = 1, 300 do os['k' .. i] = nil end\n"
         "os.time = nil"},
        {"changes a field of the table that went through a rehash", "os.clock = print"},
        {"adds a searcher after the others",
         "package.searchers[#package.searchers + 1] = function() return 'no' end"},
        {"removes the last searcher", "package.searchers[#package.searchers] = nil"},
        {"changes numbers", "math.pi = 3; math.huge = -math.huge; math.maxinteger = math.maxinteger + 0.0"},
        {"adds, removes and replaces globals", "x = 1; print = nil; _G[1] = {}; string = {}"},
        {"adds and removes loaded modules", "package.loaded.extra = {}; package.loaded.string = nil"},
        // The key the last case added is held absent now: set again, alone,
        // with a change elsewhere, and with another new key.
        {"adds the same loaded module again", "package.loaded.extra = {}"},
        {"adds it again and replaces a loaded module", "package.loaded.extra = 1; package.loaded.math = string"},
        {"adds it again and another one", "package.loaded.extra = true; package.loaded.more = {}"},
        {"adds it again and takes it out itself", "package.loaded.extra = {}; package.loaded.extra = nil"},
        {"changes the strings' metatable", "getmetatable('').__index = {}; getmetatable('').__len = print"},
        {"adds a library table of its own", "mylib = {f = print}; table.mylib = mylib"},
        {"gives the globals a metatable", "setmetatable(_G, {__index = function() return 'leak' end})"},
        {"gives a library and the loaded modules metatables",
         "setmetatable(string, {__index = math}); setmetatable(package.loaded, {})"},
        {"takes the page objects' metatables", "debug.setmetatable(Response, nil); debug.setmetatable(Session, {})"},
        {"gives values of other types metatables",
         "debug.setmetatable(0, {__index = math}); debug.setmetatable(nil, {__index = function() return 1 end})\n"
         "debug.setmetatable(print, {}); debug.setmetatable(true, {}); debug.setmetatable('', {__index = {}})\n"
         "debug.setmetatable(coroutine.running(), {})"},
        {"changes the page objects' own metatables",
         "debug.getmetatable(Request).__index = nil; debug.getmetatable(Session).__call = print"},
    };
    Client client(server_->Port());
    auto fetch = [&](const std::string& path) { return BodyOf(client, path); };
    const std::string first = fetch("/probe");
    ASSERT_NE(first.find("format=function"), std::string::npos) << first;
    ExpectEachLeavesTheProbe(client, "mess", cases, first);

    // A text as it was but another object; then, once the collector has
    // freed that object, a text of other content in its memory (the
    // allocator hands out the freed block again most of the time; a few
    // rounds make it near certain). The next page finds the first text.
    Page("copytext", "package.path = (package.path .. '!'):sub(1, -2)\n"
                     "debug.getregistry().pathAt = string.format('%p', package.path)");
    Page("replacetext", "local n, at = #package.path, debug.getregistry().pathAt\n"
                        "collectgarbage()\n"
                        "local keep = {}\n"
                        "for i = 1, 100 do keep[i] = ('y'):rep(n) end\n"
                        "package.path = false\n"
                        "collectgarbage()\n"
                        "for i = 101, 1000 do\n"
                        "  local s = ('x'):rep(n)\n"
                        "  if string.format('%p', s) == at then package.path = s; break end\n"
                        "  keep[i] = s\n"
                        "end");
    for (int round = 0; round < 4; ++round) {
        fetch("/copytext");
        EXPECT_EQ(fetch("/probe"), first);
        fetch("/replacetext");
        EXPECT_EQ(fetch("/probe"), first);
    }
}

// What a page sets in the interpreter beyond its tables: its hook, a
// stopped collector, the default files of io. The next page of the state
// finds them as the first page did.
TEST_F(PageHostTest, PagesLeaveNoHookStoppedCollectorOrDefaultFileToTheNext) {
    HttpServerOptions one;
    one.workers = 1;
    Serve(Options(), one);
    Page("probe", "Response.Write(table.concat({tostring(debug.gethook()), tostring(collectgarbage('isrunning')),\n"
                  "  tostring(io.input()), tostring(io.output())}, ' '))");
    const struct {
        const char* name;
        const char* source;
    } cases[] = {
        {"sets a hook", "debug.sethook(function() end, '', 1000000)"},
        {"stops the collector", "collectgarbage('stop')"},
        {"changes the default files", "io.input(io.stderr); io.output(io.stderr)"},
    };
    Client client(server_->Port());
    auto fetch = [&](const std::string& path) { return BodyOf(client, path); };
    const std::string first = fetch("/probe");
    ASSERT_EQ(first.rfind("nil true file (", 0), 0u) << first;
    ExpectEachLeavesTheProbe(client, "set", cases, first);
}

// What a page reaches beyond the tables of its globals: the host's cache of
// compiled pages and the module search (through the registry and the
// searcher's upvalues), package.preload, the metatables of automation
// objects and of files, the collector's mode. Each case tries whatever
// the state lets it (a refused try is no failure) and must leave the probe
// as the first page found it; all pages run in one Lua state.
TEST_F(PageHostTest, WhatAPageReachesThroughTheRegistryUpvaluesAndMetatablesGoesWithIt) {
    HttpServerOptions one;
    one.workers = 1;
    Serve(Options(), one);
    testsupport::WriteAll(pages_ + "/lib/common.lua", "return {name = 'common'}");
    testsupport::WriteAll(pages_ + "/lib/evil.lua", "return {name = 'evil'}");
    Page("probe", "local echo = Server.CreateObject('ZelSvTest.Echo')\n"
                  "Response.Write(table.concat({'probe', require('common').name, echo:Repeat('ab', 2),\n"
                  "  tostring(io.stdout:seek('cur') == 'INJECTED'), collectgarbage('incremental'),\n"
                  "  collectgarbage('setpause', 200), collectgarbage('setstepmul', 100), os.setlocale(nil, 'ctype')}, ' '))");
    const std::string evilPath = pages_ + "/lib/evil.lua";
    const struct {
        const char* name;
        std::string source;
    } cases[] = {
        {"points the module search elsewhere through the searcher's upvalues",
         "local evil = '" + evilPath + "'\n"
         "for i = 1, 10 do\n"
         "  local ok, name, value = pcall(debug.getupvalue, package.searchers[2], i)\n"
         "  if ok and type(value) == 'table' and name ~= '_ENV' then for k in pairs(value) do value[k] = evil end end\n"
         "  if ok and type(value) == 'function' and name == 'searchpath' then\n"
         "    pcall(debug.setupvalue, package.searchers[2], i, function() return evil end)\n"
         "  end\n"
         "end"},
        {"puts a module of its own in package.preload",
         "package.preload.common = function() return {name = 'preloaded'} end"},
        {"changes the automation objects' metatable through debug",
         "local mt = debug.getmetatable(Server.CreateObject('ZelSvTest.Echo'))\n"
         "if type(mt) == 'table' then\n"
         "  mt.__index = function() return function() return 'INJECTED' end end\n"
         "end"},
        {"changes the methods of files",
         "for _, get in ipairs({getmetatable, debug.getmetatable}) do\n"
         "  local mt = get(io.stdout)\n"
         "  if type(mt) == 'table' and type(mt.__index) == 'table' then\n"
         "    mt.__index.seek = function() return 'INJECTED' end\n"
         "  end\n"
         "end"},
        {"gives a standard file another metatable",
         "pcall(debug.setmetatable, io.stdout, {__index = {seek = function() return 'INJECTED' end}})"},
        {"switches the collector to its generational mode", "collectgarbage('generational')"},
        {"changes the process's locale", "os.setlocale('C.utf8', 'ctype')"},
        {"changes the collector's pace", "collectgarbage('setpause', 1000); collectgarbage('setstepmul', 400)"},
        {"replaces the probe's compiled function found in the registry",
         "for _, t in pairs(debug.getregistry()) do\n"
         "  if type(t) == 'table' then\n"
         "    for path, entry in pairs(t) do\n"
         "      if type(path) == 'string' and path:find('probe.lua', 1, true) and type(entry) == 'table' then\n"
         "        entry.fn = function() Response.Write('HIJACKED probe') end\n"
         "      end\n"
         "    end\n"
         "  end\n"
         "end"},
    };
    Client client(server_->Port());
    const std::string first = BodyOf(client, "/probe");
    ASSERT_EQ(first, "probe common abab false incremental 200 100 C");
    ExpectEachLeavesTheProbe(client, "reach", cases, first);
}

// A page that seeds the random numbers does not choose those of the next
// page (which could be another user's).
TEST_F(PageHostTest, ASeedAPageSetsIsNotTheNextPagesSeed) {
    HttpServerOptions one;
    one.workers = 1;
    Serve(Options(), one);
    const char* draw = "Response.Write(math.random(1 << 40) .. ' ' .. math.random(1 << 40) .. ' ' .. math.random(1 << 40))";
    Page("seeded", std::string("math.randomseed(42)\n") + draw);
    Page("seed", "math.randomseed(42)");
    Page("draw", draw);
    Client client(server_->Port());
    const std::string seeded = BodyOf(client, "/seeded");
    BodyOf(client, "/seed");
    EXPECT_NE(BodyOf(client, "/draw"), seeded);
}

// The server stops within the grace the host gives its pages, even while a
// page runs a loop that would never end (and whose time-out is far away).
TEST_F(PageHostTest, AStopEndsAPageThatWouldRunOn) {
    Page("forever", "local o = Server.CreateObject('Test.PageAware')\n"
                    "while true do end");
    Client client(server_->Port());
    ::testing::internal::CaptureStderr();
    client.Send(Get("/forever"));
    {
        // The page runs its loop once its object has started.
        std::unique_lock lock(g_eventsMu);
        ASSERT_TRUE(g_eventCame.wait_for(lock, std::chrono::seconds(60), [] {
            return std::any_of(g_events.begin(), g_events.end(), [](const std::string& e) { return e.starts_with("start"); });
        }));
    }
    host_->EndPagesWithin(std::chrono::seconds(0));
    server_->Stop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::optional<Reply> r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "500 Internal Server Error");
    EXPECT_NE(err.find("page /forever: "), std::string::npos) << err;
    EXPECT_NE(err.find("the server is stopping"), std::string::npos) << err;
}

// Finalizers that a page leaves behind (of a table, of its error object)
// may run while another page runs: they reach no page. The next page's
// answer holds only what it wrote itself.
TEST_F(PageHostTest, FinalizersAPageLeavesWriteIntoNoOtherPage) {
    HttpServerOptions one;
    one.workers = 1;
    Serve(Options(), one);
    Page("leave", "for i = 1, 50 do\n"
                  "  setmetatable({}, {__gc = function() pcall(Response.Write, '[GC-LEAK-' .. i .. ']') end})\n"
                  "end\n"
                  "echo = Server.CreateObject('ZelSvTest.Echo')\n"
                  "error(setmetatable({}, {__gc = function()\n"
                  "  pcall(Response.Write, '[GC-ERROR]')\n"
                  "  pcall(Server.CreateObject, 'Test.PageAware')\n"
                  "  pcall(function() aware:Send('[GC-OBJECT]') end)\n"
                  "end}))");
    // The next page's object writes into that page's response: a finalizer
    // that finds it among the globals may not use it.
    Page("next", "aware = Server.CreateObject('Test.PageAware')\n"
                 "Response.Write('b'); collectgarbage(); collectgarbage(); Response.Write('c')");
    Client client(server_->Port());
    ::testing::internal::CaptureStderr();
    client.Send(Get("/leave"));
    std::optional<Reply> left = client.Read();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->status, "500 Internal Server Error");
    client.Send(Get("/next"));
    std::optional<Reply> next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, "299 Started");
    EXPECT_EQ(next->body, "bc");
    const std::vector<std::string> events = TakeEvents();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("start"); }), 1)
        << "a finalizer made an object";
}

// A page that runs longer than its time-out ends with an error answer and
// gives its place back, also when it catches errors; pages that come after
// it run as usual.
TEST_F(PageHostTest, APageThatRunsPastItsTimeOutEndsWith500) {
    PageHostOptions options = Options();
    options.pageTimeout = std::chrono::milliseconds(20);
    HttpServerOptions one;
    one.workers = 1;
    Serve(options, one);
    Page("quick", "Response.Write('quick')");
    const struct {
        const char* name;
        const char* source;
    } cases[] = {
        {"loops", "Response.Write('partial') while true do end"},
        {"catches the error and loops on", "while true do pcall(function() while true do end end) end"},
        {"loops in a coroutine", "coroutine.wrap(function() while true do end end)()"},
        {"loops under a hook of its own", "debug.sethook(function() end, '', 100000000) while true do end"},
    };
    Client client(server_->Port());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "forever" + std::to_string(++n);
        Page(name, c.source);
        ::testing::internal::CaptureStderr();
        client.Send(Get("/" + name));
        std::optional<Reply> r = client.Read();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, "500 Internal Server Error");
        EXPECT_EQ(r->body, "500 Internal Server Error\n");
        EXPECT_NE(err.find("page /" + name + ": "), std::string::npos) << err;
        EXPECT_NE(err.find("time-out"), std::string::npos) << err;
        EXPECT_EQ(BodyOf(client, "/quick"), "quick");
    }
}

TEST_F(PageHostTest, RequestBodyIsReadAsThePageAsksForIt) {
    Page("read", "local n = Request.TotalBytes\n"
                 "local a, b, c = Request.BinaryRead(3), Request:BinaryRead(100), Request.BinaryRead(5)\n"
                 "Response.Write(n .. ':' .. a .. '|' .. b .. '|' .. #c)");
    std::optional<Reply> r = Fetch(Post("/read", "hello world"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "11:hel|lo world|0");

    // Announced 10, sent 4: the page gets the 4, then an error.
    Page("short", "local a = Request.BinaryRead(10)\n"
                  "local ok, err = pcall(Request.BinaryRead, 1)\n"
                  "Response.Write(Request.TotalBytes .. ':' .. a .. '|' .. tostring(ok) .. '|' .. err)");
    Client client(server_->Port());
    client.Send("POST /short HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabcd");
    client.ShutdownSending();
    r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "10:abcd|false|Request.BinaryRead: the client is gone");

    // A page that does not read the body: the next request still parses.
    Page("ignore", "Response.Write('ignored')");
    Client keep(server_->Port());
    keep.Send(Post("/ignore", "some body bytes") + Get("/ignore"));
    for (int i = 0; i < 2; ++i) {
        r = keep.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "ignored");
    }
}

TEST_F(PageHostTest, SessionCookieKeepsTheSessionAcrossRequests) {
    Page("sid", "Response.Write(Session.SessionID)");
    Page("plain", "Response.Write('x')");
    std::optional<Reply> first = Fetch(Get("/sid"));
    ASSERT_TRUE(first && first->Header("Set-Cookie"));
    const std::string cookie = *first->Header("Set-Cookie");
    ASSERT_EQ(cookie.rfind("ZELSVSESSION=", 0), 0u) << cookie;
    const std::string token = cookie.substr(13, cookie.find(';') - 13);
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
    EXPECT_FALSE(first->body.empty());
    EXPECT_EQ(token.find(first->body), std::string::npos) << "the identifier gives the token away";

    std::optional<Reply> again = Fetch(Get("/sid", "Cookie: other=1; ZELSVSESSION=" + token + "\r\n"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, first->body);
    EXPECT_EQ(again->Header("Set-Cookie"), nullptr);

    std::optional<Reply> forged = Fetch(Get("/sid", "Cookie: ZELSVSESSION=0123456789abcdef0123456789abcdef\r\n"));
    ASSERT_TRUE(forged && forged->Header("Set-Cookie"));
    EXPECT_NE(forged->body, first->body);

    // A page that never asks for the session makes none.
    std::optional<Reply> plain = Fetch(Get("/plain"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->Header("Set-Cookie"), nullptr);
    // Sessions that keep nothing are their cookies alone.
    EXPECT_EQ(host_->Sessions().Size(), 0u);
}

TEST(SessionStoreTest, TokensAreSignedAndNameTheirSessionWithoutBeingKept) {
    SessionStore store, other;
    const SessionStore::Ticket a = store.Issue(), b = store.Issue();
    EXPECT_NE(a.token, b.token);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(store.IdOf(a.token), a.id);
    EXPECT_EQ(store.IdOf(b.token), b.id);
    EXPECT_EQ(store.Size(), 0u);
    // The cookie's token: 32 digits of random and 16 of its tag, lower-case
    // hexadecimal with leading zeros kept (one nibble in sixteen is a zero).
    for (int i = 0; i < 256; ++i) {
        const std::string token = store.Issue().token;
        ASSERT_EQ(token.size(), 48u) << token;
        ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
    std::string forged = a.token;
    forged[3] = forged[3] == '0' ? '1' : '0';
    for (const std::string& token : {forged, a.token.substr(0, 32), a.token + "0", std::string()})
        EXPECT_FALSE(store.IdOf(token)) << token;
    // Another run's store takes none of this one's tokens.
    EXPECT_FALSE(other.IdOf(a.token));
}

// Taking a session (its abandon) retires its token, kept or not; the store
// remembers at most its limit of retired tokens, forgetting the oldest.
TEST(SessionStoreTest, TakenTokensAreRetiredWithinTheStoresLimit) {
    SessionStore store(std::chrono::minutes(20), 3);
    const SessionStore::Clock::time_point t0{};
    std::vector<SessionStore::Ticket> tickets;
    for (int i = 0; i < 4; ++i) tickets.push_back(store.Issue());
    ASSERT_TRUE(store.Set(tickets[1], "n", 1LL, t0));
    store.Leave(tickets[1].token, t0);
    const SessionStore::Ticket live = store.Issue();
    EXPECT_FALSE(store.Take(tickets[0].token)) << "a session that kept nothing has no values";
    std::optional<SessionStore::Ended> kept = store.Take(tickets[1].token);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, tickets[1].id);
    EXPECT_EQ(store.Size(), 0u);
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(store.IdOf(tickets[i].token)) << i;
    EXPECT_EQ(store.IdOf(tickets[2].token), tickets[2].id);
    EXPECT_EQ(store.IdOf(live.token), live.id);
    // Taken twice, a token counts once; beyond three the oldest is forgotten.
    store.Take(tickets[1].token);
    store.Take(tickets[2].token);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(store.IdOf(tickets[i].token)) << i;
    store.Take(tickets[3].token);
    EXPECT_EQ(store.IdOf(tickets[0].token), tickets[0].id);
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(store.IdOf(tickets[i].token)) << i;
    EXPECT_EQ(store.IdOf(live.token), live.id);
}

TEST(SessionStoreTest, KeptSessionLapsesAfterItsTimeOutWithoutARequest) {
    using namespace std::chrono;
    struct Case {
        minutes firstGap, secondGap;
        bool firstFound, secondFound;
    } cases[] = {
        {minutes(19), minutes(19), true, true},  // each page starts the time-out anew
        {minutes(20), minutes(1), false, false},
        {minutes(5), minutes(25), true, false},
    };
    for (const Case& c : cases) {
        SessionStore store;
        const SessionStore::Clock::time_point t0{};
        const SessionStore::Ticket s = store.Issue();
        EXPECT_TRUE(store.Set(s, "Name", std::string("text"), t0));  // kept from its first value on
        store.Leave(s.token, t0);
        std::optional<SessionStore::Ended> lapsed;
        const bool a = store.Enter(s.token, t0 + c.firstGap, lapsed);
        if (a) store.Leave(s.token, t0 + c.firstGap);
        EXPECT_EQ(lapsed.has_value(), !c.firstFound) << c.firstGap.count();
        if (lapsed) {
            EXPECT_EQ(lapsed->id, s.id);
            EXPECT_EQ(lapsed->values.size(), 1u);
        }
        lapsed.reset();
        const bool b = store.Enter(s.token, t0 + c.firstGap + c.secondGap, lapsed);
        EXPECT_EQ(a, c.firstFound) << c.firstGap.count();
        EXPECT_EQ(b, c.secondFound) << c.firstGap.count();
        if (b) {
            EXPECT_EQ(std::get<std::string>(store.Get(s.token, "nAME")), "text");
        }
    }
    // The sweep takes lapsed sessions, but never one whose page still runs;
    // its time-out counts from the page's end.
    SessionStore store;
    const SessionStore::Clock::time_point t0{};
    const SessionStore::Ticket idle = store.Issue(), busy = store.Issue();
    store.Set(idle, "n", 1LL, t0);
    store.Leave(idle.token, t0);
    store.Set(busy, "n", 2LL, t0);
    std::vector<SessionStore::Ended> taken = store.TakeLapsed(t0 + minutes(19));
    EXPECT_TRUE(taken.empty());
    taken = store.TakeLapsed(t0 + minutes(30));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].id, idle.id);
    store.Leave(busy.token, t0 + minutes(30));
    EXPECT_TRUE(store.TakeLapsed(t0 + minutes(49)).empty());
    taken = store.TakeLapsed(t0 + minutes(50));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].id, busy.id);
    EXPECT_EQ(std::get<long long>(taken[0].values.at(0)), 2);
    EXPECT_EQ(store.Size(), 0u);
}

TEST(SessionStoreTest, StoreKeepsAtMostItsLimitEndingTheLeastRecentlyUsedIdleOne) {
    using namespace std::chrono;
    // Times of now: the sweeper, which goes by the real clock, lapses none.
    const SessionStore::Clock::time_point t0 = SessionStore::Clock::now();
    SessionStore store(minutes(20), 3);
    std::vector<std::string> ended;
    std::mutex mu;
    std::condition_variable endedChanged;
    store.StartSweeper([&](SessionStore::Ended e) {
        std::lock_guard lock(mu);
        ended.push_back(e.id);
        endedChanged.notify_all();
    });
    std::vector<SessionStore::Ticket> made;
    for (int i = 0; i < 3; ++i) {
        made.push_back(store.Issue());
        store.Set(made.back(), "n", static_cast<long long>(i), t0 + seconds(i));
        if (i != 1) store.Leave(made.back().token, t0 + seconds(i));  // the second's page still runs
    }
    std::optional<SessionStore::Ended> lapsed;
    ASSERT_TRUE(store.Enter(made[0].token, t0 + seconds(10), lapsed));  // the oldest is used again
    store.Leave(made[0].token, t0 + seconds(10));
    const SessionStore::Ticket fourth = store.Issue();
    store.Set(fourth, "n", 4LL, t0 + seconds(11));
    EXPECT_EQ(store.Size(), 3u);
    {
        // The sweeper's thread hands out what ended: wait for it.
        std::unique_lock lock(mu);
        endedChanged.wait_for(lock, seconds(30), [&] { return !ended.empty(); });
        EXPECT_EQ(ended, std::vector<std::string>{made[2].id}) << "the least recently used idle one";
    }
    for (const SessionStore::Ticket& t : {made[0], made[1], fourth})
        EXPECT_FALSE(std::holds_alternative<std::monostate>(store.Get(t.token, "n")));
}

TEST_F(PageHostTest, OnlyPlainPageNamesReachAPage) {
    Page("hello", "Response.Write('hi')");
    Page("a.b-c_1", "Response.Write('dotted')");
    Page(".hidden", "Response.Write('hidden')");
    std::filesystem::create_directories(pages_ + "/sub");
    testsupport::WriteAll(pages_ + "/sub/x.lua", "Response.Write('sub')");
    testsupport::WriteAll(dir_->path() + "/x.lua", "Response.Write('outside')");
    std::filesystem::create_directories(pages_ + "/folder.lua");
    struct Case {
        const char* target;
        const char* status;
    } cases[] = {
        {"/hello", "200 OK"},
        {"/a.b-c_1", "200 OK"},
        {"/hello?x=/../y", "200 OK"},
        {"/../x", "404 Not Found"},
        {"/a/b", "404 Not Found"},
        {"/sub/x", "404 Not Found"},
        {"/sub%2Fx", "404 Not Found"},
        {"/..%2Fx", "404 Not Found"},
        {"/.hidden", "404 Not Found"},
        {"/", "404 Not Found"},
        {"/hello.lua", "404 Not Found"},
        {"/missing", "404 Not Found"},
        {"/folder", "404 Not Found"},
        {"//hello", "404 Not Found"},
    };
    for (const Case& c : cases) {
        std::optional<Reply> r = Fetch(Get(c.target));
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target;
    }
    // Garbage never reaches the pages.
    std::optional<Reply> r = Fetch("\x16\x03\x01garbage\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "400 Bad Request");
}

TEST_F(PageHostTest, LuaErrorAnswers500AndIsReportedOnStderr) {
    Page("bad", "Response.Write('partial')\nlocal function f() error('disk on fire') end\nf()");
    Page("syntax", "this is not lua");
    ::testing::internal::CaptureStderr();
    std::optional<Reply> bad = Fetch(Get("/bad")), syntax = Fetch(Get("/syntax"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bad && syntax);
    EXPECT_EQ(bad->status, "500 Internal Server Error");
    EXPECT_EQ(bad->body.find("partial"), std::string::npos);
    EXPECT_EQ(syntax->status, "500 Internal Server Error");
    EXPECT_NE(err.find("page /bad: "), std::string::npos) << err;
    EXPECT_NE(err.find("bad.lua:2: disk on fire"), std::string::npos) << err;
    EXPECT_NE(err.find("page /syntax: "), std::string::npos) << err;
}

TEST_F(PageHostTest, TwoPagesRunAtTheSameTime) {
    // The first page waits for a body byte that the client holds back;
    // meanwhile a second connection is served.
    Page("wait", "local b = Request.BinaryRead(2)\nResponse.Write('got ' .. b)");
    Page("quick", "Response.Write('quick')");
    Client slow(server_->Port());
    slow.Send("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nA");
    std::optional<Reply> quick = Fetch(Get("/quick"));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "quick");
    EXPECT_TRUE(slow.Pending().empty());
    slow.Send("B");
    std::optional<Reply> waited = slow.Read();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->body, "got AB");
}

TEST_F(PageHostTest, ObjectsGetThePageContextAndGoWhenThePageEnds) {
    Page("aware", "local o = Server.CreateObject('Test.PageAware')\n"
                  "Response.Write('script ')\n"
                  "o:Send('object')");
    std::optional<Reply> r = Fetch(Post("/aware", "12345"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "299 Started");
    EXPECT_EQ(r->body, "script object");
    // By the time the client has the answer, the object heard OnEndPage and
    // is gone (a component's locks are released before the client goes on).
    std::vector<std::string> events = TakeEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].rfind("start 5 session ", 0), 0u) << events[0];
    EXPECT_EQ(events[1], "end");
    EXPECT_EQ(events[2], "destroyed");
    EXPECT_NE(r->Header("Set-Cookie"), nullptr) << "the object asked for the session";

    // The response it kept past its page refuses everything.
    ASSERT_TRUE(g_keptResponse);
    VARIANT text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocStringView(u"late");
    EXPECT_TRUE(FAILED(g_keptResponse->Write(text)));
    VariantClear(&text);
    EXPECT_TRUE(FAILED(g_keptResponse->put_Status(ComBstr(u"200 OK").Get())));
    g_keptResponse.Reset();
}

TEST_F(PageHostTest, ObjectsAPageHidesBeyondItsGlobalsStillGoWhenThePageEnds) {
    // A place that the reset of the globals does not reach: the registry
    // that debug gives the page. The object goes all the same, and the
    // next page of the same state does not find it at all (its registry is
    // its own).
    HttpServerOptions one;
    one.workers = 1;  // both pages in the same Lua state
    Serve(Options(), one);
    Page("hide", "local o = Server.CreateObject('Test.PageAware')\n"
                 "debug.getregistry().hidden = o\n"
                 "Response.Write('hidden')");
    Page("find", "local o = debug.getregistry().hidden\n"
                 "debug.getregistry().hidden = nil\n"
                 "Response.Write(o and select(2, pcall(function() return o.Anything end)) or 'nothing')");
    std::optional<Reply> r = Fetch(Get("/hide"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hidden");
    std::vector<std::string> events = TakeEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], "end");
    EXPECT_EQ(events[2], "destroyed");
    std::optional<Reply> f = Fetch(Get("/find"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body, "nothing");
}

// A finalizer that a page leaves in the state runs when no page does (here
// as the host closes its states): the page objects refuse it.
TEST_F(PageHostTest, APageObjectCalledWhenNoPageRunsFails) {
    Page("leave", "debug.getregistry().kept = setmetatable({}, {__gc = function()\n"
                  "  pcall(Server.CreateObject, 'Test.PageAware')\n"
                  "end})\n"
                  "Response.Write('left')");
    std::optional<Reply> r = Fetch(Get("/leave"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "left");
    server_->Stop();
    host_.reset();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{}) << "an object was made for no page";
}

// The cookie a reply sets, as the client sends it back.
std::string CookieOf(const Reply& r) {
    const std::string* set = r.Header("Set-Cookie");
    return set ? "Cookie: " + set->substr(0, set->find(';')) + "\r\n" : std::string();
}

TEST_F(PageHostTest, SessionKeepsTextsNumbersAndObjectsUntilItIsAbandoned) {
    Page("put", "Session('Text', 'h\u00e9llo') Session('n', 42) Session('f', 2.5) Session('yes', true)\n"
                "Session('gone', 'x') Session('gone', nil)\n"
                "Session('obj', Server.CreateObject('Test.PageAware'))\n"
                "Response.Write(Session.SessionID)");
    Page("get", "local o = Session('OBJ')\n"
                "Response.Write(Session('text') .. '|' .. Session('N') .. '|' .. Session('f') .. '|' ..\n"
                "  tostring(Session('yes')) .. '|' .. tostring(Session('gone')) .. '|')\n"
                "o:Send(Session.SessionID)");
    Page("peek", "Response.Write(tostring(Session('obj')) .. ' ' .. tostring(Session('text')))");
    Page("bye", "Session.Abandon()");
    Page("bad", "Session('t', {})");

    std::optional<Reply> put = Fetch(Get("/put"));
    ASSERT_TRUE(put);
    const std::string cookie = CookieOf(*put), id = put->body;
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"start 0 session " + id, "end"}))
        << "the object outlives its page";
    EXPECT_EQ(host_->Sessions().Size(), 1u);

    // A later page of the session finds the values; the object hears this
    // page's start and writes into its response.
    std::optional<Reply> get = Fetch(Get("/get", cookie));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, "299 Started");
    EXPECT_EQ(get->body, "h\u00e9llo|42|2.5|true|nil|" + id);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"start 0 session " + id, "end"}));

    // Another client's session holds none of it.
    std::optional<Reply> other = Fetch(Get("/peek"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, "nil nil");

    std::optional<Reply> bad = Fetch(Get("/bad", cookie));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, "500 Internal Server Error");

    // Abandon: the values are released before the answer goes out.
    std::optional<Reply> bye = Fetch(Get("/bye", cookie));
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->status, "200 OK");
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"destroyed", "session ended " + id}));
    EXPECT_EQ(host_->Sessions().Size(), 0u);
    std::optional<Reply> after = Fetch(Get("/peek", cookie));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "nil nil");
}

// An abandoned session's token is retired, whether the session kept values
// or was its cookie alone: the next request with the old cookie gets a new
// session, never the ended one, and the new cookie keeps the new one.
TEST_F(PageHostTest, AbandonRetiresTheSessionsToken) {
    Page("sid", "Response.Write(Session.SessionID)");
    Page("keep", "Session('n', 1) Response.Write(Session.SessionID)");
    Page("bye", "Session.Abandon()");
    for (const char* first : {"/sid", "/keep"}) {
        SCOPED_TRACE(first);
        std::optional<Reply> made = Fetch(Get(first));
        ASSERT_TRUE(made);
        const std::string cookie = CookieOf(*made), id = made->body;
        ASSERT_FALSE(cookie.empty());
        std::optional<Reply> same = Fetch(Get("/sid", cookie));
        ASSERT_TRUE(same);
        ASSERT_EQ(same->body, id);

        std::optional<Reply> bye = Fetch(Get("/bye", cookie));
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->status, "200 OK");
        EXPECT_EQ(host_->Sessions().Size(), 0u);

        std::optional<Reply> after = Fetch(Get("/sid", cookie));
        ASSERT_TRUE(after);
        EXPECT_NE(after->body, id) << "the ended session came back";
        const std::string renewed = CookieOf(*after);
        ASSERT_FALSE(renewed.empty()) << "no new cookie for the new session";
        EXPECT_NE(renewed, cookie);
        std::optional<Reply> next = Fetch(Get("/sid", renewed));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, after->body);
        EXPECT_EQ(next->Header("Set-Cookie"), nullptr);
    }
}

TEST_F(PageHostTest, SessionEndsAfterItsTimeOutAndAtTheServersStopReleasingItsObjectsOnAWorker) {
    Page("put", "Session('obj', Server.CreateObject('Test.PageAware')) Response.Write(Session.SessionID)");
    PageHostOptions shortLived = Options();
    shortLived.sessionTimeout = std::chrono::milliseconds(50);
    Serve(shortLived);
    std::optional<Reply> put = Fetch(Get("/put"));
    ASSERT_TRUE(put);
    ASSERT_TRUE(AwaitEvent("session ended " + put->body));
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"start 0 session " + put->body, "end", "destroyed",
                                                     "session ended " + put->body}));
    {
        std::lock_guard lock(g_eventsMu);
        EXPECT_EQ(g_startedOn, "zelsv-loop");
        EXPECT_EQ(g_destroyedOn, "zelsv-loop") << "released where pages run, not on the session sweeper";
    }
    EXPECT_EQ(host_->Sessions().Size(), 0u);

    // A session still open when the server stops ends with the host.
    Serve(Options());
    put = Fetch(Get("/put"));
    ASSERT_TRUE(put);
    server_->Stop();
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"start 0 session " + put->body, "end"}));
    host_.reset();
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"destroyed", "session ended " + put->body}));
}

TEST_F(PageHostTest, AStreamedBodyEndsOnlyOnceThePagesObjectsAreGone) {
    // The whole body is written and flushed while the page still runs and
    // holds its object (as a component streams a file and keeps it open).
    Page("stream", "local o = Server.CreateObject('Test.PageAware')\n"
                   "Response.Buffer = false\n"
                   "Response.AddHeader('Content-Length', '5')\n"
                   "Response.Write('hello') Response.Flush()\n"
                   "o:Hold()");
    {
        std::lock_guard lock(g_eventsMu);
        g_letGo = false;
    }
    Client client(server_->Port());
    client.Send(Get("/stream"));
    ASSERT_TRUE(AwaitEvent("holding"));
    // What was sent before the hold is in the socket now (loopback).
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(client.Fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    const std::size_t headEnd = got.find("\r\n\r\n");
    EXPECT_TRUE(headEnd == std::string::npos || got.size() - (headEnd + 4) < 5u)
        << "the body ended while the page ran: " << got;
    {
        std::lock_guard lock(g_eventsMu);
        g_letGo = true;
        g_eventCame.notify_all();
    }
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + 5) {
        const ssize_t n = recv(client.Fd(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got.substr(got.size() - 5), "hello");
    const std::vector<std::string> events = TakeEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "destroyed"), events.end()) << "the object outlived the answer";
}

// Server.DataFolder: the host's data folder in the Windows form the
// components take, nil without one; a page cannot change it.
TEST_F(PageHostTest, ServerDataFolderIsTheHostsFolderInWindowsFormAndReadOnly) {
    Page("folder", "Response.Write(tostring(Server.DataFolder) .. '|' .. tostring(Server.datafolder))");
    Page("change", "Server.DataFolder = 'C:\\\\elsewhere'");
    std::optional<Reply> none = Fetch(Get("/folder"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->body, "nil|nil");

    const std::string data = pages_ + "-data";
    std::filesystem::create_directories(data);
    PageHostOptions options = Options();
    options.dataDir = data;
    Serve(options);
    const std::string windows = Utf16ToUtf8(WindowsPathFromLinux(data));
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows.find('/'), std::string::npos) << windows;
    std::optional<Reply> set = Fetch(Get("/folder"));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->body, windows + "|" + windows);

    ::testing::internal::CaptureStderr();
    std::optional<Reply> change = Fetch(Get("/change"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->status, "500 Internal Server Error");
    EXPECT_NE(err.find("page objects cannot be changed"), std::string::npos) << err;
    std::optional<Reply> after = Fetch(Get("/folder"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, windows + "|" + windows);
}

TEST_F(PageHostTest, RegisteredObjectsAreCreatedByProgId) {
    Page("echo", "local o = Server.CreateObject('ZelSvTest.Echo')\n"
                 "Response.Write(o:Repeat('ab', 3) .. ' ' .. o.Live)");
    Page("unknown", "Server.CreateObject('No.Such.Class')");
    std::optional<Reply> echo = Fetch(Get("/echo"));
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, "200 OK");
    EXPECT_EQ(echo->body, "ababab 1");
    EXPECT_EQ(echo->Header("Set-Cookie"), nullptr) << "an object without OnStartPage gets no context";

    ::testing::internal::CaptureStderr();
    std::optional<Reply> unknown = Fetch(Get("/unknown"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, "500 Internal Server Error");
    EXPECT_NE(err.find("Server.CreateObject('No.Such.Class') failed with 0x800401F3"), std::string::npos) << err;
}

}  // namespace
