// The Lua bridge in process: values in both directions, methods and
// properties told apart by type information, errors, object release and
// the file handles scripts open.
#include "host/luarun.h"
#include "host/luabridge.h"

#include <lua.hpp>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "host/program_testsupport.h"
#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

constexpr IID IID_ISample = *ParseGuid(u"{6B7E1D20-3C4F-4A5B-8C9D-0E1F2A3B4C5D}");
constexpr IID IID_IBare = *ParseGuid(u"{6B7E1D21-3C4F-4A5B-8C9D-0E1F2A3B4C5D}");
constexpr IID IID_IOther = *ParseGuid(u"{6B7E1D22-3C4F-4A5B-8C9D-0E1F2A3B4C5D}");

class Sample : public DispatchObject<Sample> {
public:
    Sample() { ++alive; }
    ~Sample() override { --alive; }
    static inline int alive = 0;
    // Allocations of the Lua state that are to fail from the next one on
    // (the test's allocator reads it).
    static inline int starve = 0;

    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<Sample>(u"ISample", IID_ISample)
            .Method(1, u"Echo", VT_VARIANT, {{u"v", VT_VARIANT}},
                    [](Sample&, const VARIANT& v) { return ComVariant(v); })
            .Method(2, u"Kind", VT_I4, {{u"v", VT_VARIANT}},
                    [](Sample&, const VARIANT& v) { return LONG(v.vt); })
            .Method(3, u"Bytes", VT_ARRAY | VT_UI1, {},
                    [](Sample&) {
                        SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 4);
                        const BYTE bytes[4] = {0x00, 0x41, 0xFF, 0x0A};
                        void* data = nullptr;
                        SafeArrayAccessData(sa, &data);
                        std::memcpy(data, bytes, 4);
                        SafeArrayUnaccessData(sa);
                        return sa;
                    })
            .Method(4, u"Big", VT_UI8, {}, [](Sample&) { return ULONGLONG(~0ull); })
            .Method(5, u"Child", VT_DISPATCH, {}, [](Sample&) { return MakeCom<Sample>(); })
            .Method(6, u"Nothing", VT_EMPTY, {}, [](Sample& s) { ++s.calls_; })
            .PropertyGet(7, u"Calls", VT_I4, [](Sample& s) { return s.calls_; })
            .Property(8, u"Count", VT_I4, [](Sample& s) { return s.count_; },
                      [](Sample& s, LONG v) { s.count_ = v; })
            .PropertyGet(9, u"ReadOnly", VT_BSTR, [](Sample&) { return std::u16string(u"fixed"); })
            .Method(10, u"Throw", VT_EMPTY, {{u"message", VT_BSTR}},
                    [](Sample&, std::u16string_view m) { throw std::runtime_error(Utf16ToUtf8(m)); })
            .Method(11, u"Write", VT_I4, {{u"hFile", VT_I8}, {u"text", VT_BSTR}},
                    [](Sample&, LONGLONG h, std::u16string_view text) {
                        const std::string bytes = Utf16ToUtf8(text);
                        DWORD written = 0;
                        if (!WriteFile(HandleFromValue(h), bytes.data(), DWORD(bytes.size()), &written, nullptr))
                            throw std::runtime_error("write failed");
                        return LONG(written);
                    })
            .Method(12, u"Starve", VT_VARIANT, {{u"v", VT_VARIANT}},
                    [](Sample&, const VARIANT& v) {
                        // The interpreter runs out of memory right after
                        // the call: twice, as Lua collects and retries once.
                        starve = 2;
                        return ComVariant(v);
                    })
            .Build();
    }

private:
    LONG calls_ = 0;
    LONG count_ = 0;
};

// An object that offers no type information: the bridge has to find out
// by calling whether a name is a property.
class Bare : public DispatchObject<Bare> {
public:
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<Bare>(u"IBare", IID_IBare)
            .Method(1, u"Twice", VT_I4, {{u"x", VT_I4}}, [](Bare&, LONG x) { return 2 * x; })
            .PropertyGet(2, u"Value", VT_I4, [](Bare&) { return LONG(17); })
            .Method(3, u"Throw", VT_EMPTY, {}, [](Bare&) { throw std::runtime_error("no"); })
            .Build();
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ti) override {
        *ti = nullptr;
        return E_NOTIMPL;
    }
};

// A class whose names are Sample's, each of another kind or DISPID: Count a
// method with Echo's DISPID, Echo a property with Count's, Kind a property
// with Sample's DISPID of the method Kind.
class Other : public DispatchObject<Other> {
public:
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<Other>(u"IOther", IID_IOther)
            .Method(1, u"Count", VT_I4, {}, [](Other&) { return LONG(99); })
            .PropertyGet(8, u"Echo", VT_BSTR, [](Other&) { return std::u16string(u"other"); })
            .Property(2, u"Kind", VT_I4, [](Other& o) { return o.kind_; }, [](Other& o, LONG v) { o.kind_ = v; })
            .Build();
    }

private:
    LONG kind_ = 7;
};

// Describes values as "type:text" (math.type for numbers, the interface
// name for objects).
constexpr const char* kDescribe = R"(
function describe(...)
  local out = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    local t = math.type(v) or type(v)
    if t == "userdata" then out[#out + 1] = "object:" .. tostring(v):match("^[^:]+")
    else out[#out + 1] = t .. ":" .. tostring(v) end
  end
  return table.concat(out, ",")
end
)";

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelsv-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        RegistrySetFile(dir_ + "/registry");
        L_ = luaL_newstate();
        luaL_openlibs(L_);
        OpenAutomationBridge(L_);
        ASSERT_EQ(luaL_dostring(L_, kDescribe), LUA_OK);
        sample_ = MakeCom<Sample>();
        PushAutomationObject(L_, sample_.Get());
        lua_setglobal(L_, "o");
        auto bare = MakeCom<Bare>();
        PushAutomationObject(L_, bare.Get());
        lua_setglobal(L_, "bare");
        auto other = MakeCom<Other>();
        PushAutomationObject(L_, other.Get());
        lua_setglobal(L_, "other");
    }
    void TearDown() override {
        if (L_) lua_close(L_);
        sample_.Reset();
        EXPECT_EQ(Sample::alive, 0) << "an object was never released";
        RegistrySetFile("");
        std::filesystem::remove_all(dir_);
    }

    // Runs a chunk; "" on success, else the error message.
    std::string Run(const std::string& chunk) {
        if (luaL_loadbuffer(L_, chunk.data(), chunk.size(), "=test") != LUA_OK ||
            lua_pcall(L_, 0, 0, 0) != LUA_OK) {
            std::string msg = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "(no message)";
            lua_pop(L_, 1);
            return msg;
        }
        return "";
    }
    // The description of an expression's values, or "error: ...".
    std::string Eval(const std::string& expr) {
        const std::string chunk = "result = describe(" + expr + ")";
        std::string err = Run(chunk);
        if (!err.empty()) return "error: " + err;
        lua_getglobal(L_, "result");
        std::string r = lua_tostring(L_, -1);
        lua_pop(L_, 1);
        return r;
    }

    std::string dir_;
    lua_State* L_ = nullptr;
    ComPtr<Sample> sample_;
};

TEST_F(BridgeTest, ValuesCrossInBothDirections) {
    struct Case {
        const char* expr;
        const char* expected;
    } cases[] = {
        // What an argument becomes (the VARTYPE the object receives).
        {"o:Kind(5)", "integer:3"},
        {"o:Kind(-2147483648)", "integer:3"},
        {"o:Kind(2147483648)", "integer:20"},
        {"o:Kind(-2147483649)", "integer:20"},
        {"o:Kind(1.5)", "integer:5"},
        {"o:Kind(2.0)", "integer:5"},
        {"o:Kind(true)", "integer:11"},
        {"o:Kind(nil)", "integer:0"},
        {"o:Kind('x')", "integer:8"},
        {"o:Kind(o)", "integer:9"},
        // And back.
        {"o:Echo(7)", "integer:7"},
        {"o:Echo(math.maxinteger)", "integer:9223372036854775807"},
        {"o:Echo(math.mininteger)", "integer:-9223372036854775808"},
        {"o:Echo(0.25)", "float:0.25"},
        {"o:Echo(false)", "boolean:false"},
        {"o:Echo(true)", "boolean:true"},
        {"o:Echo(nil)", "nil:nil"},
        {"o:Echo('grüße 日本 😀')", "string:grüße 日本 😀"},
        {"o:Echo('')", "string:"},
        {"o:Echo('a\\0b') == 'a\\0b'", "boolean:true"},  // NULs kept both ways
        {"o:Echo('\\255x')", "string:\xEF\xBF\xBDx"},     // not UTF-8: U+FFFD
        {"o:Echo(o)", "object:ISample"},
        {"o:Bytes() == '\\0A\\255\\n'", "boolean:true"},
        {"o:Big() == 2^64, math.type(o:Big())", "boolean:true,string:float"},
        {"o:Child():Kind(1)", "integer:3"},
    };
    for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.expected) << c.expr;
}

TEST_F(BridgeTest, TypeInformationTellsMethodsFromProperties) {
    struct Case {
        const char* expr;
        const char* expected;
    } cases[] = {
        {"type(o.Nothing)", "string:function"},
        {"o.Count", "integer:0"},
        {"o.ReadOnly", "string:fixed"},
        {"o.readonly", "string:fixed"},  // names without regard to case
        // Without type information, readable names are properties.
        {"bare.Value", "integer:17"},
        {"bare:Twice(21)", "integer:42"},
    };
    for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.expected) << c.expr;

    // Fetching a method does not call it; calling it does.
    EXPECT_EQ(Run("local f = o.Nothing; assert(o.Calls == 0); f(o); o:Nothing(); calls = o.Calls"), "");
    EXPECT_EQ(Eval("calls"), "integer:2");
    EXPECT_EQ(Run("o.Count = 41; o.Count = o.Count + 1"), "");
    EXPECT_EQ(Eval("o.Count, o:Echo(o).Count"), "integer:42,integer:42");
}

// Members are kept per class: a name means what it means on the object's
// own class, whatever another class made of it first.
TEST_F(BridgeTest, EachClassKeepsItsOwnMembers) {
    struct Case {
        const char* expr;
        const char* expected;
    } cases[] = {
        {"o.Count, other:Count()", "integer:0,integer:99"},
        {"other:Count(), o.Count", "integer:99,integer:0"},
        {"o:Echo(5), other.Echo", "integer:5,string:other"},
        {"other.Echo, o:Echo(6)", "string:other,integer:6"},
        {"o:Kind(5), other.Kind", "integer:3,integer:7"},
        {"other.Kind, o:Kind('x')", "integer:7,integer:8"},
        // A name in another case is the same member, on each class.
        {"o.count, o.COUNT, other:count(), other:COUNT()", "integer:0,integer:0,integer:99,integer:99"},
        {"o:echo(1), o:ECHO(2), other.echo, other.ECHO", "integer:1,integer:2,string:other,string:other"},
        // Objects of one class share the class's function of a method;
        // each spelling of the name has its own.
        {"rawequal(o.Echo, o:Child().Echo), rawequal(o.Echo, o.echo)", "boolean:true,boolean:false"},
        {"o.Calls", "integer:0"},
    };
    for (int round = 0; round < 2; ++round)  // learnt, then kept
        for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.expected) << c.expr << " (round " << round << ")";

    EXPECT_EQ(Run("o.count = 41; other.kind = 12; o.COUNT = o.Count + 1"), "");
    EXPECT_EQ(Eval("o.Count, other.Kind"), "integer:42,integer:12");
    struct Failure {
        const char* chunk;
        const char* errHas;
    } failures[] = {
        {"local x = other.Calls", "member 'Calls' failed with 0x80020006"},
        {"other.Count = 1", "setting property 'Count' failed with 0x80020003"},
        {"o.Echo = 1", "setting property 'Echo' failed with 0x80020003"},
        {"other.Echo = 1", "setting property 'Echo' failed with 0x80020003"},
        {"local x = o['Count\\0junk']", "member name holds a NUL character"},
    };
    for (int round = 0; round < 2; ++round)
        for (const Failure& f : failures) {
            const std::string err = Run(f.chunk);
            EXPECT_NE(err.find(f.errHas), std::string::npos) << f.chunk << "\n  gave: " << err;
        }
}

// A method's function serves every object of its class, and only them.
TEST_F(BridgeTest, AMethodsFunctionTakesOnlyObjectsOfItsClass) {
    EXPECT_EQ(Run("echo, twice = o.Echo, bare.Twice"), "");
    EXPECT_EQ(Eval("echo(o:Child(), 'x'), twice(bare, 4)"), "string:x,integer:8");
    struct Case {
        const char* chunk;
        const char* errHas;
    } cases[] = {
        {"echo(other, 1)", "method 'Echo' must be called on its object with ':' (obj:Echo(...)): the object is of another class"},
        {"echo(bare, 1)", "the object is of another class"},
        {"echo(1)", "method 'Echo' must be called on its object with ':'"},
        {"echo({}, 1)", "must be called on its object with ':'"},
        {"echo()", "must be called on its object with ':'"},
        {"other.Kind = 1; local c = other.count; c(o)", "method 'count' must be called on its object"},
        // Without type information a method's function is its object's.
        {"twice(o, 1)", "method 'Twice' must be called on its object with ':'"},
        {"local b = o:Child(); local t = bare.Twice; t(b, 1)", "must be called on its object"},
    };
    for (const Case& c : cases) {
        const std::string err = Run(c.chunk);
        EXPECT_NE(err.find(c.errHas), std::string::npos) << c.chunk << "\n  gave: " << err;
    }
    EXPECT_EQ(Eval("o:Echo('still'), other:Count()"), "string:still,integer:99");
}

// The class's function outlives the objects it was taken from: a released
// object is refused, the others of the class still served.
TEST_F(BridgeTest, ReleasedObjectsAreRefusedByTheirClassesFunctions) {
    EXPECT_EQ(Run("do local c <close> = o:Child(); echo = c.Echo; kept = c; assert(echo(c, 1) == 1) end"), "");
    EXPECT_EQ(Sample::alive, 1);
    const std::string err = Run("echo(kept, 2)");
    EXPECT_NE(err.find("the object has been released"), std::string::npos) << err;
    EXPECT_EQ(Eval("echo(o, 3), o:Child():Echo(4)"), "integer:3,integer:4");
    // Nor does the class keep its objects: dropped, each one goes.
    EXPECT_EQ(Run("kept = nil; for i = 1, 3 do local c = o:Child(); c:Echo(i); c.Count = i end; "
                  "collectgarbage(); collectgarbage()"),
              "");
    EXPECT_EQ(Sample::alive, 1);
    EXPECT_EQ(Eval("echo(o, 5)"), "integer:5");
}

TEST_F(BridgeTest, FailuresRaiseErrorsThatSayWhat) {
    const std::string file = dir_ + "/nofolder/x.txt";
    struct Case {
        std::string chunk;
        std::string errHas;
    } cases[] = {
        {"o:Throw('kaputt')", "test:1: method 'Throw' failed with 0x80020009: kaputt"},
        {"local x = o.Missing", "test:1: member 'Missing' failed with 0x80020006"},
        {"o.ReadOnly = 'x'", "setting property 'ReadOnly' failed with 0x80020003"},
        {"o.Count = 'many'", "setting property 'Count' failed with 0x80020005"},
        {"o:Kind(1, 2)", "method 'Kind' failed with 0x8002000E"},
        {"o:Write(0, {})", "method 'Write': argument 2: a table cannot be passed"},
        {"o:Kind(print)", "argument 1: a function cannot be passed"},
        {"o:Write('x', 'y')", "method 'Write' failed with 0x80020005: type mismatch in argument 1"},
        {"o.Kind(1)", "must be called on its object with ':'"},
        {"local x = o[1]", "members are named by strings"},
        {"bare:Throw()", "method 'Throw' failed with 0x80020009: no"},
        {"CreateObject('No.Such.Class')", "CreateObject('No.Such.Class') failed with 0x800401F3"},
        {"OpenFile('" + file + "', 'w')", "OpenFile: cannot open '" + file + "'"},
        {"OpenFile('x', 'rw')", "OpenFile: mode must be"},
        {"CloseFile(12345)", "CloseFile: not a handle that OpenFile gave"},
        {"local h = OpenFile('" + dir_ + "/twice.txt', 'w'); CloseFile(h); CloseFile(h)",
         "CloseFile: not a handle that OpenFile gave"},
        {"local h = OpenFile('" + dir_ + "/after.txt', 'w'); CloseFile(h); o:Write(h, 'x')", "write failed"},
    };
    for (const Case& c : cases) {
        const std::string err = Run(c.chunk);
        EXPECT_NE(err.find(c.errHas), std::string::npos) << c.chunk << "\n  gave: " << err;
    }
}

TEST_F(BridgeTest, NamesAndPathsWithANulAreRefusedNotCut) {
    // Every name below would mean something else cut at its NUL: an existing
    // member, a well-formed class identifier, a file that is there, a valid
    // mode.
    const std::string file = dir_ + "/there.txt";
    std::ofstream(file) << "x";
    lua_pushstring(L_, file.c_str());
    lua_setglobal(L_, "path");
    const std::size_t handlesBefore = HandleCount();
    struct Case {
        const char* chunk;
        const char* errHas;
    } cases[] = {
        {"local x = o['Count\\0junk']", "member name holds a NUL character"},
        {"o['Count\\0junk'] = 1", "member name holds a NUL character"},
        {"CreateObject('{6B7E1D20-3C4F-4A5B-8C9D-0E1F2A3B4C5D}\\0x')", "ProgID holds a NUL character"},
        {"OpenFile(path .. '\\0.lua')", "path holds a NUL character"},
        {"OpenFile(path, 'r\\0w')", "mode must be"},
    };
    for (const Case& c : cases) {
        const std::string err = Run(c.chunk);
        EXPECT_NE(err.find(c.errHas), std::string::npos) << c.chunk << "\n  gave: " << err;
    }
    EXPECT_EQ(HandleCount(), handlesBefore);
    EXPECT_EQ(Eval("o.Count"), "integer:0");
}

TEST_F(BridgeTest, PathsThatAreNotUtf8AreRefusedNotReplaced) {
    // The two names differ in one byte that is no UTF-8; with that byte
    // replaced by U+FFFD they would name one file, and opening either could
    // reach the other.
    const std::string named = dir_ + "/caf\xE9.txt", other = dir_ + "/caf\xE8.txt";
    std::ofstream(named) << "named";
    std::ofstream(other) << "other";
    const std::size_t handlesBefore = HandleCount();
    for (const char* mode : {"w", "a", "r"}) {
        lua_pushlstring(L_, named.data(), named.size());
        lua_setglobal(L_, "path");
        const std::string err = Run(std::string("local h = OpenFile(path, '") + mode + "'); CloseFile(h)");
        EXPECT_NE(err.find("OpenFile: the path is not valid UTF-8"), std::string::npos) << mode << "\n  gave: " << err;
    }
    EXPECT_EQ(hosttest::ReadFile(named), "named");
    EXPECT_EQ(hosttest::ReadFile(other), "other");
    EXPECT_EQ(HandleCount(), handlesBefore);
}

// Fails growing allocations while Sample::starve says so.
struct StarvingAllocator {
    lua_Alloc real;
    void* realData;
    static void* Alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
        auto* a = static_cast<StarvingAllocator*>(ud);
        if (Sample::starve > 0 && nsize > 0 && (!ptr || nsize > osize)) {
            --Sample::starve;
            return nullptr;
        }
        return a->real(a->realData, ptr, osize, nsize);
    }
};

TEST_F(BridgeTest, RunningOutOfMemoryWhileReturningLeaksNothing) {
    StarvingAllocator starving{};
    starving.real = lua_getallocf(L_, &starving.realData);
    lua_setallocf(L_, &StarvingAllocator::Alloc, &starving);
    const char* cases[] = {
        "o:Starve(o:Child())",              // a new object as the result
        "o:Starve(o)",                      // the object itself, also an argument
        "o:Starve(string.rep('x', 100))",  // a long string
        "local c <close> = o:Child(); c:Starve(c)",
    };
    for (const char* chunk : cases) {
        const std::string err = Run(chunk);
        Sample::starve = 0;
        EXPECT_NE(err.find("not enough memory"), std::string::npos) << chunk << "\n  gave: " << err;
        EXPECT_EQ(Run("collectgarbage(); collectgarbage()"), "");
        EXPECT_EQ(Sample::alive, 1) << chunk << ": a reference was lost on the way out";
    }
    lua_close(L_);
    L_ = nullptr;
    sample_.Reset();
    EXPECT_EQ(Sample::alive, 0);
}

TEST_F(BridgeTest, ObjectsAreReleasedWhenTheScriptDropsThem) {
    // Collection is stopped: only <close> can release the first child.
    EXPECT_EQ(Run("collectgarbage('stop'); do local c <close> = o:Child(); c.Count = 1 end"), "");
    EXPECT_EQ(Sample::alive, 1);
    EXPECT_EQ(Run("collectgarbage('restart'); local c = o:Child(); c = nil; collectgarbage(); collectgarbage()"), "");
    EXPECT_EQ(Sample::alive, 1);

    // A closed object refuses further use and says so.
    EXPECT_EQ(Run("do local c <close> = o:Child(); kept = c end"), "");
    EXPECT_EQ(Eval("tostring(kept)"), "string:automation object (released)");
    EXPECT_NE(Run("local x = kept.Count").find("the object has been released"), std::string::npos);

    // Objects still held are released with the state.
    EXPECT_EQ(Run("held = {o:Child(), o:Child(), o:Child()}"), "");
    EXPECT_EQ(Sample::alive, 4);
    lua_close(L_);
    L_ = nullptr;
    EXPECT_EQ(Sample::alive, 1);  // the test's own reference to o
}

// The host releases at once every object a script still holds, whatever
// the script closed or dropped before, in whatever order: each object goes
// once, and the ones gone are not touched again.
TEST_F(BridgeTest, ObjectsStillHeldAreReleasedAtOnceAfterOthersWentInAnyOrder) {
    EXPECT_EQ(Run("collectgarbage('stop'); held = {}\n"
                  "for i = 1, 6 do held[i] = o:Child() end"), "");
    EXPECT_EQ(Sample::alive, 7);
    // The first and the last made, then one from the middle, then the
    // one that took the first's place: closed one after the other, then
    // collected.
    const struct {
        int closed;
        int alive;
    } steps[] = {{1, 6}, {6, 5}, {3, 4}, {5, 3}};
    for (const auto& step : steps) {
        const std::string n = std::to_string(step.closed);
        EXPECT_EQ(Run("do local c <close> = held[" + n + "] end; held[" + n + "] = nil"), "") << n;
        EXPECT_EQ(Sample::alive, step.alive) << n;
    }
    EXPECT_EQ(Run("collectgarbage('restart'); collectgarbage(); collectgarbage()"), "");
    EXPECT_EQ(Sample::alive, 3);

    ReleaseAutomationObjects(L_);
    EXPECT_EQ(Sample::alive, 1);  // the test's own reference to o
    EXPECT_EQ(Eval("tostring(held[2]), tostring(held[4])"),
              "string:automation object (released),string:automation object (released)");
    EXPECT_NE(Run("local x = o.Count").find("the object has been released"), std::string::npos);

    // The record serves again: objects made afterwards go at the next call.
    auto again = MakeCom<Sample>();
    PushAutomationObject(L_, again.Get());
    lua_setglobal(L_, "again");
    EXPECT_EQ(Run("more = {again:Child(), again:Child()}; do local c <close> = more[1] end"), "");
    EXPECT_EQ(Sample::alive, 3);
    ReleaseAutomationObjects(L_);
    again.Reset();
    EXPECT_EQ(Sample::alive, 1);
}

// A finalizer calls an object as any code does, until the host says that
// finalizers act for no one (the page host: one page's finalizer may run
// while another page runs).
TEST_F(BridgeTest, FinalizersUseObjectsUntilTheHostRefusesThem) {
    const char* leave = "outcome = nil\n"
                        "setmetatable({}, {__gc = function()\n"
                        "  local ok, err = pcall(function() return o:Echo('called') end)\n"
                        "  outcome = ok and err or ('refused: ' .. err)\n"
                        "end})\n"
                        "collectgarbage(); collectgarbage()";
    EXPECT_EQ(Run(leave), "");
    EXPECT_EQ(Eval("outcome"), "string:called");
    RefuseObjectsInFinalizers(L_);
    EXPECT_EQ(Run(leave), "");
    const std::string outcome = Eval("outcome");
    EXPECT_NE(outcome.find("refused: "), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("finalizer"), std::string::npos) << outcome;
    // Outside a finalizer the object serves as before.
    EXPECT_EQ(Eval("o:Echo('still')"), "string:still");
}

TEST_F(BridgeTest, FilesOpenedForObjectsInEachMode) {
    struct Case {
        const char* mode;
        bool windowsPath;
        const char* before;  // null: no file
        const char* after;   // null: the write fails
    } cases[] = {
        {"w", false, nullptr, "new"},
        {"w", true, "old\n", "new"},
        {"a", false, "old\n", "old\nnew"},
        {"a", true, nullptr, "new"},
        {"r", false, "old\n", nullptr},
    };
    const std::size_t handlesBefore = HandleCount();
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = dir_ + "/f" + std::to_string(i++) + ".txt";
        if (c.before) std::ofstream(path, std::ios::binary) << c.before;
        const std::string name = c.windowsPath ? Utf16ToUtf8(WindowsPathFromLinux(path)) : path;
        lua_pushstring(L_, name.c_str());
        lua_setglobal(L_, "path");
        const std::string err =
            Run(std::string("local h = OpenFile(path, '") + c.mode + "'); local ok, e = pcall(o.Write, o, h, 'new'); "
                "CloseFile(h); assert(ok, e)");
        if (c.after) {
            EXPECT_EQ(err, "") << c.mode;
            EXPECT_EQ(hosttest::ReadFile(path), c.after) << c.mode;
        } else {
            EXPECT_NE(err.find("write failed"), std::string::npos) << err;
            EXPECT_EQ(hosttest::ReadFile(path), c.before);
        }
    }
    EXPECT_EQ(HandleCount(), handlesBefore);

    // A file beyond 4 GiB (sparse) is appended to at its end too.
    const std::string big = dir_ + "/big.dat";
    constexpr std::uintmax_t kBig = (std::uintmax_t{1} << 32) + 4;
    std::ofstream(big, std::ios::binary) << "";
    std::filesystem::resize_file(big, kBig);
    lua_pushstring(L_, big.c_str());
    lua_setglobal(L_, "path");
    EXPECT_EQ(Run("local h = OpenFile(path, 'a'); local ok, e = pcall(o.Write, o, h, 'new'); CloseFile(h); assert(ok, e)"),
              "");
    EXPECT_EQ(std::filesystem::file_size(big), kBig + 3);
    std::ifstream tail(big, std::ios::binary);
    tail.seekg(static_cast<std::streamoff>(kBig));
    std::string last(3, '\0');
    tail.read(last.data(), 3);
    EXPECT_EQ(last, "new");
    std::filesystem::remove(big);
    EXPECT_EQ(HandleCount(), handlesBefore);

    // A handle the script leaves open is closed with the state.
    lua_pushstring(L_, (dir_ + "/left.txt").c_str());
    lua_setglobal(L_, "path");
    EXPECT_EQ(Run("left = OpenFile(path, 'w')"), "");
    EXPECT_EQ(HandleCount(), handlesBefore + 1);
    lua_close(L_);
    L_ = nullptr;
    EXPECT_EQ(HandleCount(), handlesBefore);
}

}  // namespace
