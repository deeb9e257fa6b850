// The page globals' Server.CreateObject: the objects it makes hear
// OnStartPage and OnEndPage by their own class's members (kept per class),
// and its failures say why.
#include "host/pageglobals.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/http_testsupport.h"
#include "host/pagehost.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/utf16.h"
#include "platform/web/asp.h"
#include "tests/support/tempdir.h"

using namespace httptest;

namespace {

std::mutex g_mu;
std::condition_variable g_changed;
std::vector<std::string> g_events;
int g_failingAlive = 0;       // objects of FailsToStart alive
bool g_lookUpsFail = false;   // Flaky's GetIDsOfNames fails (not for want of the name)

void Note(std::string e) {
    std::lock_guard lock(g_mu);
    g_events.push_back(std::move(e));
    g_changed.notify_all();
}

// The events once there are `count` of them (the bound only ends a hung
// test), taken.
std::vector<std::string> AwaitEvents(std::size_t count) {
    std::unique_lock lock(g_mu);
    g_changed.wait_for(lock, std::chrono::seconds(60), [&] { return g_events.size() >= count; });
    return std::exchange(g_events, {});
}

// Classes with the page's hooks at DISPIDs of their own, so that one
// class's DISPID used on the other calls the wrong member or none.
template <class Self>
class Hooked : public DispatchObject<Self> {
public:
    HRESULT OnStartPage(IUnknown* context) {
        if (!context) return E_POINTER;
        Note(std::string(Self::kName) + " start");
        return S_OK;
    }
    HRESULT OnEndPage() {
        Note(std::string(Self::kName) + " end");
        return S_OK;
    }
    std::u16string Name() { return Utf8ToUtf16(Self::kName); }
};

class First : public Hooked<First> {
public:
    static constexpr const char* kName = "first";
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<First>(u"IFirst", GUID{0x51, 1, 1, {1}})
            .Method(1, u"OnStartPage", VT_HRESULT, {{u"pUnk", VT_UNKNOWN}}, &First::OnStartPage)
            .Method(2, u"OnEndPage", VT_HRESULT, {}, &First::OnEndPage)
            .PropertyGet(3, u"Name", VT_BSTR, &First::Name)
            .PropertyGet(4, u"FailingAlive", VT_I4, [](First&) {
                std::lock_guard lock(g_mu);
                return LONG(g_failingAlive);
            })
            .Build();
    }
};

class Second : public Hooked<Second> {
public:
    static constexpr const char* kName = "second";
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<Second>(u"ISecond", GUID{0x52, 2, 2, {2}})
            .PropertyGet(1, u"Name", VT_BSTR, &Second::Name)
            .Method(2, u"Other", VT_I4, {}, [](Second&) { return LONG(2); })
            .Method(5, u"OnEndPage", VT_HRESULT, {}, &Second::OnEndPage)
            .Method(9, u"OnStartPage", VT_HRESULT, {{u"pUnk", VT_UNKNOWN}}, &Second::OnStartPage)
            .Build();
    }
};

// No hooks: its failed look-up must not stand for another class.
class Plain : public DispatchObject<Plain> {
public:
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<Plain>(u"IPlain", GUID{0x53, 3, 3, {3}})
            .PropertyGet(1, u"Name", VT_BSTR, [](Plain&) { return std::u16string(u"plain"); })
            .Build();
    }
};

// Its look-ups fail while g_lookUpsFail says so: a failure that is no
// answer about the class, and must not be kept as one.
class Flaky : public Hooked<Flaky> {
public:
    static constexpr const char* kName = "flaky";
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<Flaky>(u"IFlaky", GUID{0x54, 4, 4, {4}})
            .Method(1, u"OnStartPage", VT_HRESULT, {{u"pUnk", VT_UNKNOWN}}, &Flaky::OnStartPage)
            .Method(2, u"OnEndPage", VT_HRESULT, {}, &Flaky::OnEndPage)
            .PropertyGet(3, u"Name", VT_BSTR, &Flaky::Name)
            .Build();
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override {
        {
            std::lock_guard lock(g_mu);
            if (g_lookUpsFail) return E_OUTOFMEMORY;
        }
        return DispatchObject<Flaky>::GetIDsOfNames(riid, names, count, lcid, ids);
    }
};

// Without type information: asked by name each time.
class Untyped : public Hooked<Untyped> {
public:
    static constexpr const char* kName = "untyped";
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<Untyped>(u"IUntyped", GUID{0x55, 5, 5, {5}})
            .PropertyGet(7, u"Name", VT_BSTR, &Untyped::Name)
            .Method(8, u"OnEndPage", VT_HRESULT, {}, &Untyped::OnEndPage)
            .Method(6, u"OnStartPage", VT_HRESULT, {{u"pUnk", VT_UNKNOWN}}, &Untyped::OnStartPage)
            .Build();
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_INVALIDARG;
        *count = 0;
        return S_OK;
    }
};

class FailsToStart : public DispatchObject<FailsToStart> {
public:
    FailsToStart() {
        std::lock_guard lock(g_mu);
        ++g_failingAlive;
    }
    ~FailsToStart() override {
        std::lock_guard lock(g_mu);
        --g_failingAlive;
    }
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<FailsToStart>(u"IFailsToStart", GUID{0x56, 6, 6, {6}})
            .Method(1, u"OnStartPage", VT_HRESULT, {{u"pUnk", VT_UNKNOWN}}, [](FailsToStart&, IUnknown*) {
                return E_FAIL;
            })
            .Build();
    }
};

HRESULT Factory(const std::u16string& progId, IDispatch** object, std::string& why) {
    if (progId == u"T.First") *object = MakeCom<First>().Detach();
    else if (progId == u"T.Second") *object = MakeCom<Second>().Detach();
    else if (progId == u"T.Plain") *object = MakeCom<Plain>().Detach();
    else if (progId == u"T.Flaky") *object = MakeCom<Flaky>().Detach();
    else if (progId == u"T.Untyped") *object = MakeCom<Untyped>().Detach();
    else if (progId == u"T.FailsToStart") *object = MakeCom<FailsToStart>().Detach();
    else {
        why = "no such test class";
        return REGDB_E_CLASSNOTREG;
    }
    return S_OK;
}

class ServerObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        PageHostOptions o;
        o.pagesDir = dir_.path();
        o.createObject = Factory;
        host_ = std::make_unique<PageHost>(std::move(o));
        server_ = std::make_unique<HttpServer>([this](HttpExchange& ex) { host_->Handle(ex); }, HttpServerOptions{});
        std::string error;
        ASSERT_TRUE(server_->Listen("127.0.0.1", 0, error)) << error;
        server_->Start();
        AwaitEvents(0);
    }
    void TearDown() override {
        server_->Stop();
        std::lock_guard lock(g_mu);
        g_lookUpsFail = false;
    }
    void Page(const std::string& name, const std::string& source) {
        testsupport::WriteAll(dir_.path() + "/" + name + ".lua", source);
    }
    std::string Body(const std::string& page) {
        Client client(server_->Port());
        client.Send(Get("/" + page));
        std::optional<Reply> r = client.Read();
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, "200 OK") << r->body;
        return r->body;
    }

    testsupport::TempDir dir_{"pageglobals"};
    std::unique_ptr<PageHost> host_;
    std::unique_ptr<HttpServer> server_;
};

// Objects of classes whose hooks sit at other DISPIDs, of a class without
// them, and one without type information, made in turn page after page
// (a state meets each class again): each hears its own OnStartPage when
// made and its own OnEndPage at the page's end, in the order made, and
// reads its own members after.
TEST_F(ServerObjectTest, EachClassHearsItsOwnHooks) {
    Page("mixed", "local names = {}\n"
                  "for _, id in ipairs({'T.First', 'T.Plain', 'T.Second', 'T.First', 'T.Untyped', 'T.Second'}) do\n"
                  "  names[#names + 1] = Server.CreateObject(id).Name\n"
                  "end\n"
                  "Response.Write(table.concat(names, ','))");
    const std::vector<std::string> expected = {"first start",  "second start", "first start", "untyped start",
                                               "second start", "first end",    "second end",  "first end",
                                               "untyped end",  "second end"};
    for (int page = 0; page < 6; ++page) {
        SCOPED_TRACE(page);
        EXPECT_EQ(Body("mixed"), "first,plain,second,first,untyped,second");
        EXPECT_EQ(AwaitEvents(expected.size()), expected);
    }
}

// A look-up that failed for another reason than the name is no answer
// about the class: once the object answers, its class's hooks are called.
TEST_F(ServerObjectTest, AFailedLookUpIsNotKeptForTheClass) {
    Page("flaky", "local made = Server.CreateObject('T.Flaky')\nResponse.Write(made and 'made')");
    Page("first", "Response.Write(Server.CreateObject('T.First').Name)");
    {
        std::lock_guard lock(g_mu);
        g_lookUpsFail = true;
    }
    for (int page = 0; page < 3; ++page) EXPECT_EQ(Body("flaky"), "made");
    // Events come in order: had the flaky object been started, its events
    // would stand before the first object's.
    EXPECT_EQ(Body("first"), "first");
    EXPECT_EQ(AwaitEvents(2), (std::vector<std::string>{"first start", "first end"}));
    {
        std::lock_guard lock(g_mu);
        g_lookUpsFail = false;
    }
    for (int page = 0; page < 3; ++page) {
        EXPECT_EQ(Body("flaky"), "made");
        EXPECT_EQ(AwaitEvents(2), (std::vector<std::string>{"flaky start", "flaky end"}));
    }
}

// Server.CreateObject with '.' or ':', and its failures: what they say,
// and an object whose OnStartPage failed is let go at once.
TEST_F(ServerObjectTest, CreateObjectGivesTheObjectOrSaysWhy) {
    Page("forms", "Response.Write(Server.CreateObject('T.Plain').Name .. ' ' .. Server:CreateObject('T.Plain').Name)");
    EXPECT_EQ(Body("forms"), "plain plain");
    Page("failures",
         "local out = {}\n"
         "for _, args in ipairs({{}, {'No.Such'}, {'T.FailsToStart'}}) do\n"
         "  local ok, err = pcall(Server.CreateObject, table.unpack(args))\n"
         "  out[#out + 1] = tostring(ok) .. ': ' .. err\n"
         "end\n"
         "out[#out + 1] = 'alive ' .. Server.CreateObject('T.First').FailingAlive\n"
         "Response.Write(table.concat(out, '\\n'))");
    const std::string body = Body("failures");
    EXPECT_EQ(body, "false: Server.CreateObject: a string without NUL characters is expected\n"
                    "false: Server.CreateObject('No.Such') failed with 0x80040154: no such test class\n"
                    "false: Server.CreateObject('T.FailsToStart'): OnStartPage failed with 0x80004005\n"
                    "alive 0");
    AwaitEvents(2);
}

}  // namespace
